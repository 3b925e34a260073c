// Short-depth grid sampling with a working tensor: the scratch form gathers
// each group's four taps into its first four vectors (over DDR types it is the
// plain short-depth op), the double-buffered form alternates between two
// blocks of four so the next group's gathers need not wait for this blend.
#include "ops/resize/grid_sample.h"
#include "ops/common/op_util.h"

using namespace trisk;
using ops_int::dims4;
using ops_int::dims_of;

namespace {

constexpr char kLogFile[] = "grid_sample";
constexpr GraphStatus kRefused = 2;
constexpr unsigned kVector = 128;

// The working tensor's bytes for `vectors` vectors, or null after the error line.
template <class T>
uint8_t* work_of(T& work, unsigned vectors) {
  if (work.total_storage_bytes() < vectors * kVector || !ops_int::storage_covers_dims(work) ||
      work.raw_data() == nullptr) {
    OPLOG_ERROR("GridSample: working tensor of %u bytes, %u vectors used", unsigned(work.total_storage_bytes()),
                vectors);
    return nullptr;
  }
  return static_cast<uint8_t*>(work.raw_data());
}

}  // namespace

template <class T, bool EarlyExit>
GraphStatus gridsample_scratch_shortd_impl(T& out, T& work, T const& in, T const& grid, Tensor const& align,
                                           Int32Tensor const& mode, Int32Tensor const& padding,
                                           Int32Tensor const& ctl, Int32Tensor const& coef) {
  if constexpr (T::memclass != MemoryClass::TCM) {
    // DDR tensors: the short-depth op itself, without the working tensor.
    return gridsample_shortd_impl<T, EarlyExit>(out, in, grid, align, mode, padding, ctl, coef);
  } else {
    const dims4 di = dims_of(in), dg = dims_of(grid), dq = dims_of(out);
    if (dq[0] != dg[0] || dq[1] != dg[1] || dq[2] != dg[2] || dq[3] != di[3]) {
      zeltodsp_log(0,
                   "%s:1064::ERROR:Wrong dimensions. Input size is [%zu, %zu, %zu, %zu], Grid size is [%zu, %zu, "
                   "%zu, %zu] and Output size is [%zu, %zu, %zu, %zu]\n",
                   kLogFile, size_t(di[0]), size_t(di[1]), size_t(di[2]), size_t(di[3]), size_t(dg[0]),
                   size_t(dg[1]), size_t(dg[2]), size_t(dg[3]), size_t(dq[0]), size_t(dq[1]), size_t(dq[2]),
                   size_t(dq[3]));
      return kRefused;
    }
    uint8_t* w = work_of(work, 4);
    if (w == nullptr) return kRefused;
    return grid_sample::shortd_gathered<T, EarlyExit>(out, in, grid, align, padding, ctl, coef, w, 1);
  }
}

template <class T, bool EarlyExit>
GraphStatus gridsample_double_buffer_shortd(T& out, T& work, T const& in, T const& grid, Tensor const& align,
                                            Int32Tensor const&, Int32Tensor const& padding, Int32Tensor const& ctl,
                                            Int32Tensor const& coef) {
  uint8_t* w = work_of(work, 8);
  if (w == nullptr) return kRefused;
  return grid_sample::shortd_gathered<T, EarlyExit>(out, in, grid, align, padding, ctl, coef, w, 2);
}

#define ZP_GRIDSAMPLE_WORK_INSTANCE(FN, T, EE)                                                                  \
  template GraphStatus FN<T, EE>(T&, T&, T const&, T const&, Tensor const&, Int32Tensor const&, Int32Tensor const&, \
                                 Int32Tensor const&, Int32Tensor const&)
#define ZP_GRIDSAMPLE_WORK_TYPES(FN, EE)                     \
  ZP_GRIDSAMPLE_WORK_INSTANCE(FN, QuantUint8Tensor, EE);     \
  ZP_GRIDSAMPLE_WORK_INSTANCE(FN, QuantUint8Tensor_TCM, EE); \
  ZP_GRIDSAMPLE_WORK_INSTANCE(FN, QuantUint16Tensor, EE);    \
  ZP_GRIDSAMPLE_WORK_INSTANCE(FN, QuantUint16Tensor_TCM, EE)
ZP_GRIDSAMPLE_WORK_TYPES(gridsample_scratch_shortd_impl, false);
ZP_GRIDSAMPLE_WORK_TYPES(gridsample_scratch_shortd_impl, true);
ZP_GRIDSAMPLE_WORK_TYPES(gridsample_double_buffer_shortd, false);
ZP_GRIDSAMPLE_WORK_TYPES(gridsample_double_buffer_shortd, true);
