// Batch-reducing and contiguous slices: a rank-4 window of one batch of a
// rank-5 input (the Int32 reference over any window, the typed forms one run
// from the start of the batch, the 8-bit any-axis form one run from the full
// offset), and the VTCM contiguous slice, one run per output batch.
//
// Starts and extents come from the graph: every window is checked against the
// input, and every run against both storages, before anything is copied.
#include <array>
#include <cstddef>
#include <cstdint>

#include "ops/layout/slice.h"

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/null_blocks.h"
#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "slice";

using trisk::ops_int::zd;

struct Lines {
  int input, start, size;
};

void log_shapes(Lines l, uint32_t const* D, uint32_t const* s, std::array<unsigned, 4> const& z) {
  if (zeltodsp_log_level() <= 10) return;
  // One text per line number: the formats stay literal.
  switch (l.input) {
    case 30:
      zeltodsp_log(11, "%s:30:input shape %zdx%zdx%zdx%zdx%zd\n", kLogFile, zd(D[0]), zd(D[1]), zd(D[2]), zd(D[3]), zd(D[4]));
      zeltodsp_log(11, "%s:31:start shape %zdx%zdx%zdx%zdx%zd\n", kLogFile, zd(s[0]), zd(s[1]), zd(s[2]), zd(s[3]), zd(s[4]));
      zeltodsp_log(11, "%s:32:output size shape %zdx%zdx%zdx%zd\n", kLogFile, zd(z[0]), zd(z[1]), zd(z[2]), zd(z[3]));
      break;
    case 62:
      zeltodsp_log(11, "%s:62:input shape %zdx%zdx%zdx%zdx%zd\n", kLogFile, zd(D[0]), zd(D[1]), zd(D[2]), zd(D[3]), zd(D[4]));
      zeltodsp_log(11, "%s:63:start shape %zdx%zdx%zdx%zdx%zd\n", kLogFile, zd(s[0]), zd(s[1]), zd(s[2]), zd(s[3]), zd(s[4]));
      zeltodsp_log(11, "%s:64:output size shape %zdx%zdx%zdx%zd\n", kLogFile, zd(z[0]), zd(z[1]), zd(z[2]), zd(z[3]));
      break;
    default:
      zeltodsp_log(11, "%s:88:input shape %zdx%zdx%zdx%zdx%zd\n", kLogFile, zd(D[0]), zd(D[1]), zd(D[2]), zd(D[3]), zd(D[4]));
      zeltodsp_log(11, "%s:89:start shape %zdx%zdx%zdx%zdx%zd\n", kLogFile, zd(s[0]), zd(s[1]), zd(s[2]), zd(s[3]), zd(s[4]));
      zeltodsp_log(11, "%s:90:output size shape %zdx%zdx%zdx%zd\n", kLogFile, zd(z[0]), zd(z[1]), zd(z[2]), zd(z[3]));
      break;
  }
}

// The window's extents and one dense run: z0 z1 z2 z3 elements, 0 when an
// extent is 0 and saturated past 32 bits (no product wraps back into range).
uint64_t run_of(std::array<unsigned, 4> const& z) {
  if (z[0] == 0 || z[1] == 0 || z[2] == 0 || z[3] == 0) return 0;
  uint64_t n = 1;
  for (unsigned e : z) n = n > 0xFFFFFFFFu ? n : n * e;
  return n;
}

int refused(char const* what) {
  OPLOG_ERROR("Slice: %s", what);
  return -1;
}

// A run of n elements at element `first` of a tensor of `have` elements.
bool run_inside(uint64_t first, uint64_t n, uint64_t have) { return first <= have && n <= have - first; }

}  // namespace

// out[i0, i1, i2, i3] = in[s0, s1 + i0, s2 + i1, s3 + i2, s4 + i3].
template <class In, class Out>
int slice_shape_reduce_batch_impl_ref(Out& out, In const& in, TensorShape<5u> const& start,
                                      TensorShape<4u> const& size) {
  const auto z = size.get_dims_4d();
  uint32_t const* s = start.get_dims().first;
  uint32_t const* D = in.shape_ptr()->dims;
  uint32_t const* d = out.shape_ptr()->dims;
  if (zeltodsp_log_level() > 0) zeltodsp_log(1, "%s:29:WARNING:Slice_shape uses reference codes\n", kLogFile);
  log_shapes({30, 31, 32}, D, s, z);
  if (run_of(z) == 0) return 0;
  // The window inside the input on every axis, and inside the output.
  bool inside = s[0] < D[0];
  for (unsigned i = 0; i < 4; ++i) inside = inside && s[i + 1] <= D[i + 1] && z[i] <= D[i + 1] - s[i + 1] && z[i] <= d[i];
  if (!inside) return refused("the window leaves the input or the output");
  if (!trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out))
    return refused("a tensor has no storage for its elements");
  auto const* src = static_cast<int32_t const*>(in.storage_word());
  auto* dst = static_cast<int32_t*>(out.raw_data());
  for (uint32_t i0 = 0; i0 < z[0]; ++i0)
    for (uint32_t i1 = 0; i1 < z[1]; ++i1)
      for (uint32_t i2 = 0; i2 < z[2]; ++i2) {
        const size_t o = ((size_t{i0} * d[1] + i1) * d[2] + i2) * d[3];
        const size_t x = (((size_t{s[0]} * D[1] + s[1] + i0) * D[2] + s[2] + i1) * D[3] + s[3] + i2) * D[4] + s[4];
        for (uint32_t i3 = 0; i3 < z[3]; ++i3) dst[o + i3] = src[x + i3];
      }
  return 0;
}

// One run of n elements from element `first` of the input, once the window
// is inside it and the run inside both storages.
template <class In, class Out>
int copy_one_run(Out& out, In const& in, bool inside, uint64_t first, uint64_t n) {
  if (!inside || !run_inside(first, n, in.total_storage_elements()) || n > out.total_storage_elements())
    return refused("the run leaves the input or exceeds the output");
  if (trisk::has_null_block(in) || trisk::has_null_block(out)) return refused("a tensor has no storage");
  constexpr unsigned E = In::element_size;
  vmemcpy_h(out.raw_data(), static_cast<uint8_t const*>(in.storage_word()) + first * E, int32_t(n * E));
  return 0;
}

// One run of z0 z1 z2 z3 elements from the start of batch s0; s1 to s4 and
// the output's extents take no part in it.
template <class In, class Out>
int slice_shape_reduce_batch_impl(Out& out, In const& in, TensorShape<5u> const& start, TensorShape<4u> const& size) {
  const auto z = size.get_dims_4d();
  uint32_t const* s = start.get_dims().first;
  uint32_t const* D = in.shape_ptr()->dims;
  log_shapes({62, 63, 64}, D, s, z);
  const uint64_t n = run_of(z);
  if (n == 0) return 0;
  return copy_one_run(out, in, s[0] < D[0], uint64_t{s[0]} * D[1] * D[2] * D[3] * D[4], n);
}

// One run of z0 z1 z2 z3 bytes from the full offset (s0, ..., s4).
template <class In, class Out>
int slice_any_axis_shape_reduce_batch_impl(Out& out, In const& in, TensorShape<5u> const& start,
                                           TensorShape<4u> const& size) {
  const auto z = size.get_dims_4d();
  uint32_t const* s = start.get_dims().first;
  uint32_t const* D = in.shape_ptr()->dims;
  log_shapes({88, 89, 90}, D, s, z);
  const uint64_t n = run_of(z);
  if (n == 0) return 0;
  bool inside = true;
  for (unsigned i = 0; i < 5; ++i) inside = inside && s[i] < D[i];
  return copy_one_run(out, in, inside, (((uint64_t{s[0]} * D[1] + s[1]) * D[2] + s[2]) * D[3] + s[3]) * D[4] + s[4], n);
}

// One copy per output batch from src(s0 + i); the size operand is not read.
template <class T>
GraphStatus slice_contiguous_impl(T& out, T const& in, TensorShape<4u> const& start, TensorShape<4u> const&) {
  constexpr unsigned E = T::element_size;
  uint32_t const* s = start.get_dims().first;
  uint32_t const* di = in.shape_ptr()->dims;
  uint32_t const* dout = out.shape_ptr()->dims;
  uint32_t const* mo = out.shape_ptr()->max_dims;
  const uint64_t total = uint64_t{mo[0]} * mo[1] * mo[2] * mo[3] * E;
  const uint32_t d0 = dout[0];
  // No output batch: nothing to copy (the per-batch share is undefined).
  if (d0 == 0 || total == 0) return 0;
  // Each batch's share of the storage, rounded down; a remainder is left.
  const uint64_t per = total / d0;
  bool inside = true;
  for (unsigned i = 0; i < 4; ++i) inside = inside && s[i] <= di[i] && dout[i] <= di[i] - s[i];
  if (!inside) return refused("the window leaves the input");
  auto src = [&](uint64_t b) { return (((b * di[1] + s[1]) * di[2] + s[2]) * di[3] + s[3]) * E; };
  const uint64_t have = in.total_storage_bytes();
  for (uint32_t i = 0; i < d0; ++i)
    if (!run_inside(src(s[0] + i), per, have)) return refused("a batch's run leaves the input's storage");
  if (trisk::has_null_block(in) || trisk::has_null_block(out)) return refused("a tensor has no storage");
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  auto const* base = static_cast<uint8_t const*>(in.storage_word());
  if (d0 == 1) {
    vmemcpy_h(dst, base + src(s[0]), int32_t(total));
  } else {
    for (uint32_t i = 0; i < d0; ++i) vmemcpy_h(dst + i * per, base + src(s[0] + i), int32_t(per));
  }
  return 0;
}

namespace {

template <class In, class Out>
using ref = trisk::op<"q::Slice_reduce_batch", &slice_shape_reduce_batch_impl_ref<In, Out>, 0x4>;
template <class In, class Out>
using typed = trisk::op<"q::Slice_reduce_batch", &slice_shape_reduce_batch_impl<In, Out>, 0x4>;
template <class In, class Out>
using any_axis = trisk::op<"q::Slice_any_axis_reduce_batch", &slice_any_axis_shape_reduce_batch_impl<In, Out>, 0x4>;
template <class T>
using contig = trisk::op<"q::Slice_contig.tcm", &slice_contiguous_impl<T>, 0x4>;

constexpr auto kF5eTcm = &trisk::register_tensor_type<PlainFloat16Tensor_5D_TCM>;

}  // namespace

ZP_REGISTER_OPS(ref<Int32Tensor_5D, Int32Tensor>, ref<Int32Tensor_5D_TCM, Int32Tensor_TCM>,
                typed<QuantUint8Tensor_5D, QuantUint8Tensor>, typed<QuantUint8Tensor_5D_TCM, QuantUint8Tensor_TCM>,
                typed<QuantUint16Tensor_5D, QuantUint16Tensor>, typed<QuantUint16Tensor_5D_TCM, QuantUint16Tensor_TCM>,
                typed<PlainFloat16Tensor_5D, PlainFloat16Tensor>,
                trisk::op_impl<"q::Slice_reduce_batch", "",
                               trisk::op_class_for_t<&slice_shape_reduce_batch_impl<PlainFloat16Tensor_5D_TCM,
                                                                                    PlainFloat16Tensor_TCM>,
                                                     0x4>,
                               kF5eTcm>,
                typed<PlainBFloat16Tensor_5D, PlainBFloat16Tensor>,
                typed<PlainBFloat16Tensor_5D_TCM, PlainBFloat16Tensor_TCM>, typed<PlainFloat5DTensor, PlainFloatTensor>,
                typed<PlainFloatTensor_5D_TCM, PlainFloatTensor_TCM>, any_axis<QuantUint8Tensor_5D, QuantUint8Tensor>,
                any_axis<QuantUint8Tensor_5D_TCM, QuantUint8Tensor_TCM>, contig<QuantUint8Tensor_TCM>,
                contig<QuantInt8Tensor_TCM>, contig<QuantUint16Tensor_TCM>, contig<QuantInt16Tensor_TCM>,
                contig<PlainFloat16Tensor_TCM>, contig<PlainBFloat16Tensor_TCM>, contig<PlainFloatTensor_TCM>,
                contig<Int32Tensor_TCM>);

#define ZP_SLICE_ARGS(In, Out) Out&, In const&, TensorShape<5u> const&, TensorShape<4u> const&
template int slice_shape_reduce_batch_impl_ref(ZP_SLICE_ARGS(Int32Tensor_5D, Int32Tensor));
template int slice_shape_reduce_batch_impl(ZP_SLICE_ARGS(QuantUint16Tensor_5D, QuantUint16Tensor));
template int slice_any_axis_shape_reduce_batch_impl(ZP_SLICE_ARGS(QuantUint8Tensor_5D, QuantUint8Tensor));
#undef ZP_SLICE_ARGS
template GraphStatus slice_contiguous_impl(QuantUint8Tensor_TCM&, QuantUint8Tensor_TCM const&, TensorShape<4u> const&,
                                           TensorShape<4u> const&);
