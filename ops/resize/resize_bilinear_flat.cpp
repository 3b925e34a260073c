// Bilinear resize slices of flat 8-bit tensors on the fixed-factor flat
// kernels, and the resizes that write straight into a window of a graph
// output or persistent state tensor.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/graph/ops/graph_handle.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "engine/tensor/tile_store_window_tensor.h"
#include "kernels/include/conversion_kernels.h"
#include "kernels/include/memory_movers.h"
#include "kernels/include/resize_kernels.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/op_util.h"
#include "ops/resize/resize_bilinear_general.h"
#include "ops/common/scalar_operand.h"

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
// elements with target_dims, holding the window (extent_bytes given: the
// start inside the target and that many bytes from it): else status 10.
template <unsigned E>
int fused_setup(Fused& f, TensorShape<4> const& window_dims, TensorShape<4> const& target_dims,
                TensorShape<4> const& window_start, TensorShape<4> const& target_ref, Tensor const& ratio,
                Tensor const& in_zero, Tensor const& out_zero, Zunt::gX graph, uint64_t extent_bytes) {
  const bool by_bytes = extent_bytes != 0;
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
    const uint64_t extent = by_bytes ? 1 : f.window_dims[i];
    ok = ok && td[i] == f.target_dims[i] && uint64_t{f.window_start[i]} + extent <= f.target_dims[i];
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

namespace {

// The sampling tables: two halves of K words each, read as 2K 16-bit
// entries. Height: half 0 the Q15 weight of the next row, half 1 the table
// row (plus record word 5; rows are counted from record word 7, word 9 the
// last input row); width: half 0 the Q15 weight of the next column, half 1
// the byte offset of the column in a source row.
struct Table {
  uint16_t const* weight = nullptr;
  uint16_t const* entry = nullptr;
  uint32_t n = 0;  // entries per half
};

bool table_of(Int32Tensor const& t, Table& r) {
  const dims4 d = dims_of(t);
  const uint32_t k = d[3];
  const uint64_t words = trisk::ops_int::count_of(d);
  if (!trisk::ops_int::storage_covers_dims(t) || k == 0 || words < 2ull * k) return false;
  auto const* base = static_cast<uint16_t const*>(const_cast<Int32Tensor&>(t).raw_data());
  if (base == nullptr) return false;
  r.weight = base;
  r.entry = base + 2 * k;
  r.n = 2 * k;
  return true;
}

int table_error(char const* what) {
  zeltodsp_log(0, "%s:0::ERROR:resize_bilinear gather: %s\n", kLogFile, what);
  return 255;
}

// One output row's source pair and weight.
struct RowTap {
  uint32_t r0, r1, w;
};

}  // namespace

// The table-driven flat resize. `work` null: the work area lies in the
// output's own storage, from its middle. Everything is checked before the
// first byte is written.
template <class T>
int resize_bilinear_general_slice_flat_run(T& out, T const& in, Int32Tensor const& h_params,
                                           Int32Tensor const& w_params, Int32Tensor const& h_table,
                                           Int32Tensor const& w_table, uint8_t* work, uint64_t work_bytes) {
  const auto q = trisk::resize_bilinear::requant_params(in.interface_offset(), in.interface_scale(),
                                                        out.interface_offset(), out.interface_scale_recip());
  int32_t hw[10] = {}, ww[6] = {};
  if (!trisk::ops_int::holds_elements(h_params) || trisk::ops_int::count_of(dims_of(h_params)) < 10 ||
      !trisk::ops_int::holds_elements(w_params) || trisk::ops_int::count_of(dims_of(w_params)) < 6)
    return table_error("height record needs 10 words, width record 6");
  trisk::resize_bilinear::read_words(h_params, 10, hw);
  trisk::resize_bilinear::read_words(w_params, 6, ww);
  const dims4 e = dims_of(in);
  const uint32_t oh = uint32_t(hw[1]), ow = uint32_t(ww[1]), D = e[3];
  const dims4 want = {e[0], oh, ow, D};
  if (dims_of(out) != want || !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(in))
    return table_error("output is not the slice's extent");
  if (trisk::ops_int::count_of(want) == 0 || trisk::ops_int::count_of(e) == 0) return 0;
  Table ht, wt;
  if (!table_of(h_table, ht) || !table_of(w_table, wt)) return table_error("table without its two halves");
  const uint32_t first = uint32_t(hw[8]);
  if (uint64_t{first} + oh > ht.n || ow > wt.n) return table_error("tables hold fewer entries than the slice");
  const int64_t row_base = int64_t{hw[5]} - hw[7], last = int64_t{hw[9]} - hw[7];
  if (last < 0 || last >= int64_t{e[1]}) return table_error("last row outside the input");
  std::vector<RowTap> rows(oh);
  for (uint32_t y = 0; y < oh; ++y) {
    const int64_t r = int64_t{ht.entry[first + y]} + row_base;
    const uint32_t w = ht.weight[first + y];
    if (r < 0 || r > last || w > 0x8000) return table_error("row entry outside the input");
    rows[y] = {uint32_t(r), r < last ? uint32_t(r + 1) : uint32_t(r), w};
  }
  const uint64_t row_bytes = uint64_t{e[2]} * D;
  for (uint32_t j = 0; j < ow; ++j) {
    if (wt.weight[j] > 0x8000 || uint64_t{wt.entry[j]} + D > row_bytes || wt.entry[j] % D != 0)
      return table_error("column entry outside a source row");
  }
  // Work: the gathered pixel pairs of one output row, 4 bytes per element.
  const uint64_t out_row = uint64_t{ow} * D, need = 4 * out_row;
  auto* o = static_cast<uint8_t*>(out.raw_data());
  uint64_t work_at = 0;
  if (work == nullptr) {
    work_at = (out_row * (oh / 2)) / 64 * 64 + 64;
    work = o + work_at;
    work_bytes = out.total_storage_bytes() > work_at ? out.total_storage_bytes() - work_at : 0;
  }
  if (need > work_bytes) return table_error("work area too small");
  // Rows whose bytes the work area covers are kept on the stack until the
  // last gather is done.
  const uint64_t image = uint64_t{oh} * out_row;
  auto in_work = [&](uint64_t from, uint64_t to) {
    return work == o + work_at && work_at != 0 ? from < work_at + need && to > work_at : false;
  };
  std::vector<uint8_t> held;
  std::vector<uint64_t> held_at;
  auto const* src = static_cast<uint8_t const*>(const_cast<T&>(in).raw_data());
  for (uint32_t b = 0; b < e[0]; ++b) {
    uint8_t const* plane = src + uint64_t{b} * e[1] * row_bytes;
    for (uint32_t y = 0; y < oh; ++y) {
      const RowTap t = rows[y];
      uint8_t const* s0 = plane + t.r0 * row_bytes;
      uint8_t const* s1 = plane + t.r1 * row_bytes;
      for (uint32_t j = 0; j < ow; ++j) {
        const uint32_t c0 = wt.entry[j];
        const uint32_t c1 = uint64_t{c0} + 2ull * D <= row_bytes ? c0 + D : c0;
        uint8_t* g = work + 4ull * j * D;
        std::memcpy(g, s0 + c0, D);
        std::memcpy(g + D, s0 + c1, D);
        std::memcpy(g + 2 * D, s1 + c0, D);
        std::memcpy(g + 3 * D, s1 + c1, D);
      }
      const uint64_t at = uint64_t{b} * image + uint64_t{y} * out_row;
      const bool hold = in_work(at, at + out_row);
      uint8_t* dst;
      if (hold) {
        held_at.push_back(at);
        held.resize(held.size() + out_row);
        dst = held.data() + held.size() - out_row;
      } else {
        dst = o + at;
      }
      for (uint32_t j = 0; j < ow; ++j) {
        uint8_t const* g = work + 4ull * j * D;
        const uint64_t wc = wt.weight[j], wr = t.w;
        for (uint32_t k = 0; k < D; ++k) {
          const uint64_t top = g[k] * (0x8000 - wc) + g[D + k] * wc;
          const uint64_t bot = g[2 * D + k] * (0x8000 - wc) + g[3 * D + k] * wc;
          const uint64_t v = (top * (0x8000 - wr) + bot * wr + (1u << 29)) >> 30;
          dst[uint64_t{j} * D + k] = sarn::saturate<uint8_t>(v);
        }
      }
    }
  }
  for (size_t i = 0; i < held_at.size(); ++i)
    vmemcpy_2d_asm(int32_t(out_row), 1, o + held_at[i], int32_t(out_row), held.data() + i * out_row, int32_t(out_row));
  if (q.need)
    requantize_flat_u8(o, o, int32_t(trisk::ops_int::count_of(want)), q.scale_word, q.offsets_word);
  return 0;
}

template <class T, bool NON_TCM>
int resize_bilinear_general_slice_flat_impl(T& out, T const& in, Int32Tensor const& h_params,
                                            Int32Tensor const& w_params, Int32Tensor const& h_table,
                                            Int32Tensor const& w_table) {
  if constexpr (NON_TCM) {
    (void)h_table;
    (void)w_table;
    return resize_bilinear_slice_flat_impl(out, in, h_params, w_params);
  } else {
    return resize_bilinear_general_slice_flat_run(out, in, h_params, w_params, h_table, w_table, nullptr, 0);
  }
}

template <class T>
int resize_bilinear_general_slice_flat(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params,
                                       Int32Tensor const& h_table, Int32Tensor const& w_table) {
  return resize_bilinear_general_slice_flat_impl<T, false>(out, in, h_params, w_params, h_table, w_table);
}

template <class T, bool NON_TCM>
int resize_bilinear_general_slice_flat_impl_scratch(T& out, T& scratch, T const& in, Int32Tensor const& h_params,
                                                    Int32Tensor const& w_params, Int32Tensor const& h_table,
                                                    Int32Tensor const& w_table) {
  static_assert(!NON_TCM);
  auto* work = static_cast<uint8_t*>(scratch.raw_data());
  if (work == nullptr) return table_error("scratch without storage");
  return resize_bilinear_general_slice_flat_run(out, in, h_params, w_params, h_table, w_table, work,
                                                scratch.total_storage_bytes());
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
    trisk::op<"q::*OutputSliceResizeBilinear_flat.pack3", &output_slice_resize_bilinear_flat_pack3<QuantUint8Tensor>>,
    trisk::op<"q::ResizeBilinear_general_slice_flat", &resize_bilinear_general_slice_flat<QuantUint8Tensor>>,
    trisk::op<"q::ResizeBilinear_general_slice_flat", &resize_bilinear_general_slice_flat<QuantUint8Tensor_TCM>>,
    trisk::op<"q::ResizeBilinear_general_slice_flat_scratch",
              &resize_bilinear_general_slice_flat_impl_scratch<QuantUint8Tensor_TCM, false>>,
    trisk::op<"q::ResizeBilinear_general_slice_flat.non.tcm",
              &resize_bilinear_general_slice_flat_impl<QuantUint8Tensor, true>>,
    trisk::op<"q::ResizeBilinear_general_slice_flat.non.tcm",
              &resize_bilinear_general_slice_flat_impl<QuantUint8Tensor_TCM, true>>);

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
#define ZP_TABLE_ARGS Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&
template int resize_bilinear_general_slice_flat<QuantUint8Tensor>(QuantUint8Tensor&, QuantUint8Tensor const&,
                                                                  ZP_TABLE_ARGS);
template int resize_bilinear_general_slice_flat<QuantUint8Tensor_TCM>(QuantUint8Tensor_TCM&, QuantUint8Tensor_TCM const&,
                                                                      ZP_TABLE_ARGS);
template int resize_bilinear_general_slice_flat_impl<QuantUint8Tensor, true>(QuantUint8Tensor&,
                                                                             QuantUint8Tensor const&, ZP_TABLE_ARGS);
template int resize_bilinear_general_slice_flat_impl_scratch<QuantUint8Tensor_TCM, false>(
    QuantUint8Tensor_TCM&, QuantUint8Tensor_TCM&, QuantUint8Tensor_TCM const&, ZP_TABLE_ARGS);
#undef ZP_TABLE_ARGS
#undef ZP_FUSED_ARGS
