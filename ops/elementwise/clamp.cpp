// Clamp: every element limited to [lo, hi], the first elements of two more
// operands; a generic form over real values and a flat float form.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "clamp";

}  // namespace

template <class T>
struct clamp_operation {
  T lo, hi;
  // lo when lo > v, else the smaller of v and hi (a NaN v gives hi).
  T operator()(T v) const { return lo > v ? lo : std::fmin(v, hi); }
};

template <class T, class Op>
GraphStatus clamp_impl(T& out, T const& in, T const& lo_t, T const& hi_t) {
  using namespace trisk::ops_int;
  const dims4 e = dims_of(in);
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:24:%s execute... dims=%zdx%zdx%zdx%zd \n", kLogFile, "clamp", zd(e[0]), zd(e[1]), zd(e[2]),
                 zd(e[3]));
    zeltodsp_log(11, "%s:26:ins=%p out=%p\n", kLogFile, static_cast<void const*>(&in), static_cast<void const*>(&out));
  }
  float lo, hi;
  if constexpr (std::is_same_v<T, Tensor>) {
    trisk::InterfaceRef rl, rh;
    void const* pl = element_at(lo_t, 0, 0, 0, 0, &rl);
    void const* ph = element_at(hi_t, 0, 0, 0, 0, &rh);
    lo = rl.read_float(pl);
    hi = rh.read_float(ph);
  } else {
    lo = *static_cast<float const*>(lo_t.storage_word());
    hi = *static_cast<float const*>(hi_t.storage_word());
  }
  if (!(hi > lo)) {
    zeltodsp_log(0, "%s:32::ERROR:clamp: lo %f not < hi %f\n", kLogFile, static_cast<double>(lo),
                 static_cast<double>(hi));
    return -1;
  }
  const Op op{lo, hi};
  if constexpr (std::is_same_v<T, Tensor>) {
    out.set_dims(in);
    // A layout tensor keeps its own dims: they must be the input's.
    if (dims_of(out) != e || !storage_covers_dims(out) || !storage_covers_dims(in)) {
      ZP_OPINT_SMALL_OUTPUT(dims_of(out), e);
      return -1;
    }
    for_each_element(e, [&](unsigned n, unsigned y, unsigned x, unsigned c) {
      trisk::InterfaceRef ri, ro;
      void const* pi = element_at(in, n, y, x, c, &ri);
      void* po = element_at(out, n, y, x, c, &ro);
      ro.write_float(po, op(ri.read_float(pi)));
    });
  } else {
    // The output is indexed by its own dims: they must reach every element written.
    const dims4 o = dims_of(out);
    if (!covers(o, e)) {
      ZP_OPINT_SMALL_OUTPUT(o, e);
      return -1;
    }
    float const* src = static_cast<float const*>(in.storage_word());
    float* dst = static_cast<float*>(out.raw_data());
    for_each_element(e, [&](unsigned n, unsigned y, unsigned x, unsigned c) {
      dst[((n * o[1] + y) * o[2] + x) * o[3] + c] = op(src[((n * e[1] + y) * e[2] + x) * e[3] + c]);
    });
  }
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::Clamp", &clamp_impl<Tensor, clamp_operation<float>>, 4>,
                trisk::op<"q::Clamp", &clamp_impl<PlainFloatTensor, clamp_operation<float>>, 4>);
