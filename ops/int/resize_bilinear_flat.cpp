// Bilinear resize slices of flat 8-bit tensors on the fixed-factor flat
// kernels, and the resizes that write straight into a window of a graph
// output or persistent state tensor.
#include <cstdint>

#include "engine/graph/ops/graph_handle.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "engine/tensor/tile_store_window_tensor.h"
#include "kernels/include/conversion_kernels.h"
#include "kernels/include/resize_kernels.h"
#include "ops/int/op_util.h"
#include "ops/int/resize_bilinear_general.h"
#include "ops/int/scalar_operand.h"

namespace {

constexpr char kLogFile[] = "resize_bilinear_flat";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::resize_bilinear::AxisRecord;

// The flat body; false when no kernel fits (the caller runs the tile path).
bool flat_kernel(uint8_t* out, uint8_t const* in, dims4 const& e, AxisRecord const& h, AxisRecord const& w) {
  const int32_t args[] = {int32_t(e[0]), int32_t(h.out_size), int32_t(w.out_size), int32_t(e[1]), int32_t(e[2]),
                          int32_t(e[3]), int32_t(uint64_t(h.offset) >> 32)};
  const uint32_t hlo = uint32_t(uint64_t(h.offset));
  if (h.scale == 0x80000000LL && w.scale == 0x80000000LL && hlo == 0xC0000000u && w.offset == -0x40000000LL) {
    resizebilin_b_hpc_x2_flat(out, in, args[0], args[1], args[2], args[3], args[4], args[5], args[6]);
    return true;
  }
  if (h.scale == 0x40000000LL && w.scale == 0x40000000LL && hlo == 0 && w.offset == 0) {
    resizebilin_b_x4_flat(out, in, args[0], args[1], args[2], args[3], args[4], args[5], args[6]);
    return true;
  }
  return false;
}

}  // namespace

template <class T>
int resize_bilinear_slice_flat_impl(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params) {
  const auto q = trisk::resize_bilinear::requant_params(in.interface_offset(), in.interface_scale(),
                                                        out.interface_offset(), out.interface_scale_recip());
  AxisRecord h, w;
  if (!trisk::resize_bilinear::read_record(h_params, 5, h) || !trisk::resize_bilinear::read_record(w_params, 5, w))
    return 1;
  const dims4 e = dims_of(in), want = {e[0], h.out_size, w.out_size, e[3]};
  auto tile_path = [&] {
    return resize_bilinear_slice_qu8_impl(out, in, h_params, w_params, q.need, q.scale_word, q.offsets_word);
  };
  // The kernels write the whole slice densely: only an output of its extent.
  if (dims_of(out) != want || !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in))
    return tile_path();  // which refuses such an output with its line
  auto* o = static_cast<uint8_t*>(out.raw_data());
  if (trisk::ops_int::count_of(e) == 0 || trisk::ops_int::count_of(want) == 0) return 0;
  if (!flat_kernel(o, static_cast<uint8_t const*>(const_cast<T&>(in).raw_data()), e, h, w))
    return tile_path();
  if (q.need) requantize_flat_u8(o, o, int32_t(trisk::ops_int::count_of(want)), q.scale_word, q.offsets_word);
  return 0;
}

template <class T>
int resize_bilinear_slice_flat(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params) {
  return resize_bilinear_slice_flat_impl(out, in, h_params, w_params);
}

namespace {

// The output-fused ops' target and requantization words.
struct Fused {
  Tensor* target = nullptr;
  uint8_t* base = nullptr;  // the target's first element
  uint32_t target_dims[4], window_dims[4], window_start[4];
  bool need = false;
  uint32_t scale_word = 0, offsets_word = 0;
};

unsigned dims_word(TensorShape<4> const& s, unsigned i) { return s.dim(i); }

// The target named by target_ref, checked to be a dense tensor of E-byte
// elements with target_dims, holding the window: else status 10.
template <unsigned E>
int fused_setup(Fused& f, TensorShape<4> const& window_dims, TensorShape<4> const& target_dims,
                TensorShape<4> const& window_start, TensorShape<4> const& target_ref, Tensor const& ratio,
                Tensor const& in_zero, Tensor const& out_zero, Zunt::gX graph, uint64_t extent_bytes) {
  f.target = runtime_graph2::output_select(graph, target_ref);
  if (f.target == nullptr) return 10;
  for (unsigned i = 0; i < 4; ++i) {
    f.target_dims[i] = dims_word(target_dims, i);
    f.window_dims[i] = dims_word(window_dims, i);
    f.window_start[i] = dims_word(window_start, i);
  }
  Tensor& t = *f.target;
  const dims4 td = dims_of(t);
  bool ok = t.rank() <= 4;
  uint64_t n = 1;
  for (unsigned i = 0; i < 4; ++i) {
    ok = ok && td[i] == f.target_dims[i] && uint64_t{f.window_start[i]} + f.window_dims[i] <= f.target_dims[i];
    n *= td[i];
  }
  ok = ok && n * E <= t.total_storage_bytes();
  uint64_t start = 0;
  if (ok) {
    // Dense with E-byte elements: element (0, 0, 0, 0) first, a unit step on
    // each axis the expected stride.
    const uint64_t strides[4] = {uint64_t{td[1]} * td[2] * td[3] * E, uint64_t{td[2]} * td[3] * E,
                                 uint64_t{td[3]} * E, E};
    auto* raw = static_cast<uint8_t*>(t.raw_data());
    long zero[4] = {0, 0, 0, 0};
    ok = raw != nullptr && t.element_addr(4, zero, nullptr) == raw;
    for (unsigned i = 0; i < 4 && ok; ++i) {
      if (td[i] < 2) continue;
      long idx[4] = {0, 0, 0, 0};
      idx[i] = 1;
      ok = static_cast<uint8_t*>(t.element_addr(4, idx, nullptr)) == raw + strides[i];
    }
    for (unsigned i = 0; i < 4; ++i) start += f.window_start[i] * strides[i];
    ok = ok && start + extent_bytes <= n * E;
  }
  const uint64_t a = ok ? runtime_graph2::decode_farvm_io_tensor_addr(graph, t.raw_data()).address : 0;
  if (!ok || a == 0 || (a >> 32) != 0) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bilinear: target %ux%ux%ux%u does not hold the window %ux%ux%ux%u at %u,%u,%u,%u\n",
                 kLogFile, f.target_dims[0], f.target_dims[1], f.target_dims[2], f.target_dims[3], f.window_dims[0],
                 f.window_dims[1], f.window_dims[2], f.window_dims[3], f.window_start[0], f.window_start[1],
                 f.window_start[2], f.window_start[3]);
    return 10;
  }
  f.base = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(a));
  float r = 0, zi = 0, zo = 0;
  if (!trisk::ops_int::scalar_value(ratio, &r) || !trisk::ops_int::scalar_value(in_zero, &zi) ||
      !trisk::ops_int::scalar_value(out_zero, &zo)) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bilinear: requantization scalar without a value\n", kLogFile);
    return 10;
  }
  const uint32_t in_off = static_cast<uint32_t>(trisk::ops_int::truncated_int(zi));
  const uint32_t out_off = static_cast<uint32_t>(trisk::ops_int::truncated_int(zo));
  f.need = !(in_off == out_off && r > 0.995f && r < 1.005f);
  f.scale_word = trisk::resize_bilinear::scale_word(r);
  f.offsets_word = (out_off & 0xFFFFu) << 16 | (in_off & 0xFFFFu);
  return 0;
}

template <unsigned E, class T>
int output_slice(T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params,
                 TensorShape<4> const& window_dims, TensorShape<4> const& target_dims,
                 TensorShape<4> const& window_start, TensorShape<4> const& target_ref, Tensor const& ratio,
                 Tensor const& in_zero, Tensor const& out_zero, Zunt::gX graph) {
  Fused f;
  if (const int s = fused_setup<E>(f, window_dims, target_dims, window_start, target_ref, ratio, in_zero, out_zero,
                                   graph, 0);
      s != 0)
    return s;
  uint32_t full[4], win[4], at[4];
  for (unsigned i = 0; i < 4; ++i) full[i] = f.target_dims[i], win[i] = f.window_dims[i], at[i] = f.window_start[i];
  tileExt::TileStoreWindowTensor<E> window(*f.target, tileExt::TileStoreWindow<E, 4>::dense(f.base, full, win, at));
  if constexpr (E == 1)
    return resize_bilinear_slice_qu8_impl(window, in, h_params, w_params, f.need, f.scale_word, f.offsets_word);
  else
    return resize_bilinear_slice_qu16_impl(window, in, h_params, w_params, f.need, f.scale_word, f.offsets_word);
}

}  // namespace

template <class T>
int resize_bilinear_output_slice_qu8(T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params,
                                     TensorShape<4> const& window_dims, TensorShape<4> const& target_dims,
                                     TensorShape<4> const& window_start, TensorShape<4> const& target_ref,
                                     Tensor const& ratio, Tensor const& in_zero, Tensor const& out_zero,
                                     Zunt::gX graph) {
  return output_slice<1>(in, h_params, w_params, window_dims, target_dims, window_start, target_ref, ratio, in_zero,
                         out_zero, graph);
}

template <class T>
int resize_bilinear_output_slice_qu16(T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params,
                                      TensorShape<4> const& window_dims, TensorShape<4> const& target_dims,
                                      TensorShape<4> const& window_start, TensorShape<4> const& target_ref,
                                      Tensor const& ratio, Tensor const& in_zero, Tensor const& out_zero,
                                      Zunt::gX graph) {
  return output_slice<2>(in, h_params, w_params, window_dims, target_dims, window_start, target_ref, ratio, in_zero,
                         out_zero, graph);
}

// Three channels packed from the byte after the window's start; the window's
// own extent does not shape the result.
template <class T>
int output_slice_resize_bilinear_flat_pack3(T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params,
                                            TensorShape<4> const& window_dims, TensorShape<4> const& target_dims,
                                            TensorShape<4> const& window_start, TensorShape<4> const& target_ref,
                                            Tensor const& ratio, Tensor const& in_zero, Tensor const& out_zero,
                                            Zunt::gX graph) {
  AxisRecord h, w;
  if (!trisk::resize_bilinear::read_record(h_params, 5, h) || !trisk::resize_bilinear::read_record(w_params, 5, w))
    return 10;
  const dims4 e = dims_of(in);
  const uint64_t bytes = 3ull * e[0] * h.out_size * w.out_size;
  const uint64_t in_bytes = 3ull * e[0] * e[1] * e[2];
  Fused f;
  // The written bytes start one past the window's start.
  if (const int s = fused_setup<1>(f, window_dims, target_dims, window_start, target_ref, ratio, in_zero, out_zero,
                                   graph, bytes + 1);
      s != 0)
    return s;
  if (in_bytes > in.total_storage_bytes() || !trisk::ops_int::storage_covers_dims(in)) {
    zeltodsp_log(0, "%s:0::ERROR:resize_bilinear: input holds %u bytes, three channels need %llu\n", kLogFile,
                 in.total_storage_bytes(), static_cast<unsigned long long>(in_bytes));
    return 10;
  }
  if (bytes == 0 || in_bytes == 0) return 0;
  uint64_t start = 0;
  for (unsigned i = 0; i < 4; ++i) {
    uint64_t s = f.window_start[i];
    for (unsigned j = i + 1; j < 4; ++j) s *= f.target_dims[j];
    start += s;
  }
  uint8_t* dst = f.base + start + 1;
  resizebilin_b_x4_flat_pack3(dst, static_cast<uint8_t const*>(const_cast<T&>(in).raw_data()), int32_t(e[0]),
                              int32_t(h.out_size), int32_t(w.out_size), int32_t(e[1]), int32_t(e[2]), int32_t(e[3]),
                              int32_t(uint64_t(h.offset) >> 32));
  if (f.need) requantize_flat_u8(dst, dst, int32_t(bytes), f.scale_word, f.offsets_word);
  return 0;
}

ZP_REGISTER_OPS(
    trisk::op<"q::ResizeBilinear_slice_flat", &resize_bilinear_slice_flat<QuantUint8Tensor>>,
    trisk::op<"q::ResizeBilinear_slice_flat", &resize_bilinear_slice_flat<QuantUint8Tensor_TCM>>,
    trisk::op<"q::*OutputResizeBilinear_slice", &resize_bilinear_output_slice_qu8<QuantUint8Tensor>>,
    trisk::op<"q::*OutputResizeBilinear_slice", &resize_bilinear_output_slice_qu8<QuantUint8Tensor_TCM>>,
    trisk::op<"q::*OutputResizeBilinear_slice", &resize_bilinear_output_slice_qu8<QUint8CroutonTensor>>,
    trisk::op<"q::*OutputResizeBilinear_slice", &resize_bilinear_output_slice_qu8<QUint8CroutonTensor_TCM>>,
    trisk::op<"q::*OutputResizeBilinear_slice", &resize_bilinear_output_slice_qu16<QuantUint16Tensor>>,
    trisk::op<"q::*OutputResizeBilinear_slice", &resize_bilinear_output_slice_qu16<QuantUint16Tensor_TCM>>,
    trisk::op<"q::*OutputResizeBilinear_slice", &resize_bilinear_output_slice_qu16<QUint16CroutonTensor>>,
    trisk::op<"q::*OutputResizeBilinear_slice", &resize_bilinear_output_slice_qu16<QUint16CroutonTensor_TCM>>,
    trisk::op<"q::*OutputSliceResizeBilinear_flat.pack3", &output_slice_resize_bilinear_flat_pack3<QuantUint8Tensor>>);

// Named instances for direct callers.
#define ZP_FUSED_ARGS                                                                                            \
  Int32Tensor const&, Int32Tensor const&, TensorShape<4> const&, TensorShape<4> const&, TensorShape<4> const&, \
      TensorShape<4> const&, Tensor const&, Tensor const&, Tensor const&, Zunt::gX
template int resize_bilinear_slice_flat<QuantUint8Tensor>(QuantUint8Tensor&, QuantUint8Tensor const&,
                                                          Int32Tensor const&, Int32Tensor const&);
template int resize_bilinear_output_slice_qu8<QuantUint8Tensor>(QuantUint8Tensor const&, ZP_FUSED_ARGS);
template int resize_bilinear_output_slice_qu8<QUint8CroutonTensor>(QUint8CroutonTensor const&, ZP_FUSED_ARGS);
template int resize_bilinear_output_slice_qu8<QUint8CroutonTensor_TCM>(QUint8CroutonTensor_TCM const&, ZP_FUSED_ARGS);
template int resize_bilinear_output_slice_qu16<QuantUint16Tensor>(QuantUint16Tensor const&, ZP_FUSED_ARGS);
template int resize_bilinear_output_slice_qu16<QUint16CroutonTensor>(QUint16CroutonTensor const&, ZP_FUSED_ARGS);
template int output_slice_resize_bilinear_flat_pack3<QuantUint8Tensor>(QuantUint8Tensor const&, ZP_FUSED_ARGS);
#undef ZP_FUSED_ARGS
