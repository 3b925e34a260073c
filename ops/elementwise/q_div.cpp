// Div and FloorDiv ("q::Div.exe", "q::FloorDiv.exe") over the division
// kernels, flat and tiled.
#include "ops/elementwise/q_div.h"

#include <cstring>
#include <vector>

#include "division_kernels.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_copy.h"
#include "ops/common/op_util.h"
#include "ops/common/tablegen_lut.h"
#include "kernels/include/multiplier_word.h"
#include "ops/common/value_tensor.h"

namespace trisk {

namespace {

// Quantized division folds the three scales and offsets into a few integer words and hands whole
// vectors to the division kernels. q_div_flat_v makes one run over contiguous 8-bit storage and
// needs three equal shapes; q_div_opt_v walks the output in 2048-byte tiles, so its inputs may
// differ in layout and broadcast. q_div_flat and q_div_opt are the registered entries and forward
// to these bodies with memory-class-free types. div_tablegen_divisor_impl stands apart: it fills a
// 256-byte table for a constant dividend.
constexpr char kLogFile[] = "q_div";

// The integer form of the three quantizations: offsets packs a's offset above b's, zo is the
// output's offset, s1 and s2 are scale words. Without Floor s2 stays 0 and kernel does not pass it
// on.
struct Folded {
  uint32_t offsets;
  int32_t zo;
  uint32_t s1, s2;
};

template <class TOut, class TA, class TB, bool Floor>
Folded fold(TOut const& out, TA const& a, TB const& b) {
  Folded f{};
  // The masks keep the sign bits of a negative offset out of the other half.
  f.offsets = (static_cast<uint32_t>(a.interface_offset()) & 0xFFFF) << 16 |
              (static_cast<uint32_t>(b.interface_offset()) & 0xFFFF);
  f.zo = out.interface_offset();
  if constexpr (Floor) {
    f.s1 = div_scale_word(a.interface_scale() * b.interface_scale_recip());
    f.s2 = div_scale_word(out.interface_scale_recip());
  } else {
    f.s1 = div_scale_word(a.interface_scale() * b.interface_scale_recip() * out.interface_scale_recip());
  }
  return f;
}

// nbytes bytes; the kernels work whole 128-byte vectors.
template <class E, bool Floor>
void kernel(E* o, E const* a, E const* b, int32_t nbytes, Folded const& f) {
  // The element type picks the kernel, but the length stays in bytes for both widths: 2048 means
  // 2048 8-bit or 1024 16-bit elements.
  if constexpr (sizeof(E) == 1) {
    if constexpr (Floor) {
      sarn_floor_divide_u8(o, a, b, nbytes, f.offsets, f.zo, f.s1, f.s2);
    } else {
      sarn_divide_u8(o, a, b, nbytes, f.offsets, f.zo, f.s1);
    }
  } else {
    if constexpr (Floor) {
      sarn_floor_divide_u16(o, a, b, nbytes, f.offsets, f.zo, f.s1, f.s2);
    } else {
      sarn_divide_u16(o, a, b, nbytes, f.offsets, f.zo, f.s1);
    }
  }
}

// Tile access for every layout: the wide crouton offers no tile moves, so
// its tiles are gathered and scattered by element address (8-bit tile order:
// row 256 bytes, column 32, channel 1).
template <class T>
void const* read_tile_any(T const& t, unsigned flags, void* buf, unsigned b, int h, int w, int d) {
  // Callers must read through the returned pointer, not through buf: a layout with tile moves
  // decides itself where the tile can be read.
  if constexpr (T::layout::tile_support_bits != 0) {
    return t.read_tile(flags, buf, b, h, w, d);
  } else {
    // The gather below copies single bytes with strides 256, 32 and 1, which holds for 8-bit tiles
    // alone.
    static_assert(T::element_size == 1);
    const ops_int::dims4 e = ops_int::dims_of(t);
    auto* o = static_cast<uint8_t*>(buf);
    const bool bc = (flags & 0x80u) != 0;
    for (unsigned r = 0; r < 8; ++r)
      for (unsigned c = 0; c < 8; ++c)
        for (unsigned k = 0; k < 32; ++k) {
          int64_t x[4] = {b, h + int64_t{r}, w + int64_t{c}, d + int64_t{k}};
          bool in = true;
          for (unsigned i = 0; i < 4; ++i) {
            // With flag 0x80 an axis of extent 1 is read at index 0 throughout, so a 1x1x1x32
            // input repeats its 32 values over all 64 columns of the tile.
            if (bc && e[i] == 1) x[i] = 0;
            if (x[i] < 0 || x[i] >= e[i]) in = false;
          }
          // Positions outside the dims leave buf as it was: with a depth of 40, the tile at
          // channel 32 fills channels 0 to 7.
          if (!in) continue;
          InterfaceRef ref;
          o[r * 256 + c * 32 + k] = *static_cast<uint8_t const*>(
              ops_int::element_at(t, unsigned(x[0]), unsigned(x[1]), unsigned(x[2]), unsigned(x[3]), &ref));
        }
    return buf;
  }
}

// The counterpart of read_tile_any. It takes no broadcast flag, since each output position is its
// own element, and in the scatter path it drops positions outside the dims so that nothing beyond
// them is written.
template <class T>
void write_tile_any(T& t, void const* buf, unsigned b, int h, int w, int d) {
  if constexpr (T::layout::tile_support_bits != 0) {
    t.write_tile(0, buf, b, h, w, d);
  } else {
    const ops_int::dims4 e = ops_int::dims_of(t);
    auto const* in = static_cast<uint8_t const*>(buf);
    for (unsigned r = 0; r < 8; ++r)
      for (unsigned c = 0; c < 8; ++c)
        for (unsigned k = 0; k < 32; ++k) {
          const int64_t x[4] = {b, h + int64_t{r}, w + int64_t{c}, d + int64_t{k}};
          bool ok = true;
          for (unsigned i = 0; i < 4; ++i) ok = ok && x[i] >= 0 && x[i] < e[i];
          if (!ok) continue;
          InterfaceRef ref;
          *static_cast<uint8_t*>(ops_int::element_at(t, unsigned(x[0]), unsigned(x[1]), unsigned(x[2]),
                                                     unsigned(x[3]), &ref)) = in[r * 256 + c * 32 + k];
        }
  }
}

// Converts a data channel to the depth that the tile moves count by. Indirect layouts with tile
// moves include the left depth padding: with a padding of 8, channel 0 lies at tile depth 8.
template <class T>
int tile_depth(T const& t, int d) {
  if constexpr (T::layout::is_indirect && T::layout::tile_support_bits != 0) {
    return d + static_cast<int>(t.shape_ptr()->pad[3]);
  } else {
    return d;
  }
}

// Absent storage or too short a tensor reads as 0, which q_div_opt_v takes as no broadcasting.
int32_t flag_at(Int32Tensor const& f, unsigned i) {
  auto const* p = static_cast<int32_t const*>(const_cast<Int32Tensor&>(f).raw_data());
  if (p == nullptr || f.total_storage_elements() <= i) return 0;
  return p[i];
}


// element_at has to run first, because it sets up r, through which the stored code is then read as
// a real value. has_element0 is the precondition.
float element0(Tensor const& t) {
  InterfaceRef r;
  void const* p = ops_int::element_at(t, 0, 0, 0, 0, &r);
  return r.read_float(p);
}

bool has_element0(Tensor const& t) {
  return ops_int::count_of(ops_int::dims_of(t)) != 0 && ops_int::holds_elements(t);
}

}  // namespace

int div_tablegen_divisor_impl(QuantUint8Tensor& out, Tensor const& c_t, Tensor const& step, Tensor const& offset) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:354:===>using q_div table gen implementation\n", kLogFile);
  // The table is 256 bytes and each input gives one element.
  if (out.raw_data() == nullptr || out.total_storage_bytes() < 256 || !has_element0(c_t) || !has_element0(step) ||
      !has_element0(offset)) {
    OPLOG_ERROR("divisor table: a table of %u bytes or an input without elements", out.total_storage_bytes());
    return -1;
  }
  const float c = element0(c_t);
  // At x = 0 the quotient is infinite, or NaN if c is 0 too, and it reaches the table builder in
  // that form.
  tablegen_build_u8_lut(out, step, offset, [c](float x) { return c / x; });
  return 0;
}


// M stays below 0x8000, so it cannot reach into the exponent's half. 1.0 is 0.5 x 2^1 and gives
// 0x00014000; 0.25 is 0.5 x 2^-1 and gives 0xFFFF4000.
uint32_t div_scale_word(float f) {
  const MantissaSplit s = split_mantissa(f);
  return (static_cast<uint32_t>(s.e) & 0xFFFF) << 16 | static_cast<uint32_t>(s.m);
}

// The unnamed last parameter keeps the signature in line with the tiled form; broadcast flags have
// no effect here.
template <class TOut, class TA, class TB, bool Floor>
int q_div_flat_v(TOut& out, TA const& a, TB const& b, Int32Tensor const&) {
  const ops_int::dims4 ea = ops_int::dims_of(a), eb = ops_int::dims_of(b);
  ops_int::dims4 e;
  for (unsigned i = 0; i < 4; ++i) e[i] = ea[i] > eb[i] ? ea[i] : eb[i];
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:141: Div (flat) execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, ops_int::zd(e[0]),
                 ops_int::zd(e[1]), ops_int::zd(e[2]), ops_int::zd(e[3]));
  // One run over all three: their shapes must agree (the count would
  // otherwise come from the inputs alone).
  if (const int st = check_dims(out, a); st != 0) return st;
  if (const int st = check_dims(out, b); st != 0) return st;
  const uint64_t n = ops_int::count_of(e);
  // An empty division succeeds before the pointer test, as empty tensors may have no storage.
  if (n == 0) return 0;
  auto* po = static_cast<uint8_t*>(out.raw_data());
  auto const* pa = static_cast<uint8_t const*>(const_cast<TA&>(a).raw_data());
  auto const* pb = static_cast<uint8_t const*>(const_cast<TB&>(b).raw_data());
  if (po == nullptr || pa == nullptr || pb == nullptr || n > out.total_storage_elements() ||
      n > a.total_storage_elements() || n > b.total_storage_elements()) {
    OPLOG_ERROR("flat division of %llu elements without their storage", static_cast<unsigned long long>(n));
    return -1;
  }
  const Folded f = fold<TOut, TA, TB, Floor>(out, a, b);
  // Whole vectors in place, the last partial one through staged copies.
  const uint64_t whole = n / 128 * 128;
  if (whole != 0) kernel<uint8_t, Floor>(po, pa, pb, static_cast<int32_t>(whole), f);
  if (whole != n) {
    // A kernel call covers 128 bytes, so running it directly on the tail would read and write past
    // the tensors. The zero fill gives the unused lanes defined input, and their results are not
    // copied back.
    alignas(128) uint8_t sa[128] = {}, sb[128] = {}, so[128];
    std::memcpy(sa, pa + whole, n - whole);
    std::memcpy(sb, pb + whole, n - whole);
    kernel<uint8_t, Floor>(so, sa, sb, 128, f);
    std::memcpy(po + whole, so, n - whole);
  }
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TOut, class TA, class TB, bool Floor>
[[gnu::used]] int q_div_flat(TOut& out, TA const& a, TB const& b, Int32Tensor const& a3) {
  return q_div_flat_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TA>, trisk::value_tensor_t<TB>, Floor>(out, a,
                                                                                                                b, a3);
}

// One tile is 8 rows by 32 channels by 8 columns for 8-bit or 4 columns for 16-bit elements, 2048
// bytes either way. Each tile is read from both inputs, divided, and written unless the kernel
// could work in the output itself.
template <class TOut, class TA, class TB, bool Floor>
int q_div_opt_v(TOut& out, TA const& a, TB const& b, Int32Tensor const& flags) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:42:===>using q_div vectorized implementation\n", kLogFile);
  const Folded f = fold<TOut, TA, TB, Floor>(out, a, b);
  const unsigned fa = flag_at(flags, 0) != 0 ? 0x80u : 0u, fb = flag_at(flags, 1) != 0 ? 0x80u : 0u;
  // With this bit set the output may hand out its own tile memory, which saves the write-back.
  const bool in_place = (out.tile_support_bits() & 0x20u) != 0;
  const ops_int::dims4 e = ops_int::dims_of(out);
  if (e[0] == 0) return 0;
  constexpr unsigned cols = TOut::element_size == 2 ? 4u : 8u;
  using E = typename TOut::element_type;
  alignas(128) uint8_t buf_a[2048] = {}, buf_b[2048] = {}, buf_o[2048] = {};
  const int pad_o = tile_depth(out, 0);
  // d counts the output's tile depth, padding included, and data_d turns it back into a data
  // channel, which can be negative in the first tile. A padding of 8 and a depth of 40 give tiles
  // at d = 0 and 32, with data_d = -8 and 24.
  const int d_first = pad_o / 32 * 32, d_end = pad_o + static_cast<int>(e[3]);
  for (unsigned n = 0; n < e[0]; ++n)
    for (unsigned h = 0; h < e[1]; h += 8)
      for (unsigned w = 0; w < e[2]; w += cols)
        for (int d = d_first; d < d_end; d += 32) {
          const int hi = static_cast<int>(h), wi = static_cast<int>(w), data_d = d - pad_o;
          void const* pa = read_tile_any(a, fa, buf_a, n, hi, wi, tile_depth(a, data_d));
          void const* pb = read_tile_any(b, fb, buf_b, n, hi, wi, tile_depth(b, data_d));
          void* po = buf_o;
          if constexpr (TOut::layout::tile_support_bits != 0) {
            if (in_place) po = out.read_tile(0x100, buf_o, n, hi, wi, d);
          }
          kernel<E, Floor>(static_cast<E*>(po), static_cast<E const*>(pa), static_cast<E const*>(pb), 2048, f);
          // read_tile may still have answered with buf_o, so the pointer and not in_place decides
          // whether the result must be stored.
          if (po == buf_o) write_tile_any(out, buf_o, n, hi, wi, d);
        }
  return 0;
}
template <class TOut, class TA, class TB, bool Floor>
[[gnu::used]] int q_div_opt(TOut& out, TA const& a, TB const& b, Int32Tensor const& flags) {
  return q_div_opt_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TA>, trisk::value_tensor_t<TB>, Floor>(
      out, a, b, flags);
}

}  // namespace trisk

namespace {

using fB = QuantUint8Tensor;
using FB = QuantUint8Tensor_TCM;
using cB = QUint8CroutonTensor;
using CB = QUint8CroutonTensor_TCM;
using wB = QUint8WideCroutonTensor;
using WB = QUint8WideCroutonTensor_TCM;
using fH = QuantUint16Tensor;
using FH = QuantUint16Tensor_TCM;
using cH = QUint16CroutonTensor;
using CH = QUint16CroutonTensor_TCM;

template <trisk::fixed_string Op, trisk::fixed_string Impl, bool Floor, class O, class A, class B>
using flat = trisk::op_as<Op, Impl, &trisk::q_div_flat<O, A, B, Floor>>;
template <trisk::fixed_string Op, bool Floor, class O, class A, class B>
using tiled = trisk::op<Op, &trisk::q_div_opt<O, A, B, Floor>>;

}  // namespace

// The flat body computes on bytes, so its entries are 8-bit ones; 16-bit tensors, flat ones
// included, use the tiled form.
#define ZP_DIV_OPS(OP, FLAT, FL)                                                                                     \
  flat<OP, FLAT, FL, fB, fB, fB>, flat<OP, FLAT, FL, FB, FB, FB>, flat<OP, FLAT, FL, FB, FB, fB>,                  \
      flat<OP, FLAT, FL, FB, fB, FB>, tiled<OP, FL, fB, fB, fB>, tiled<OP, FL, fB, cB, fB>,                        \
      tiled<OP, FL, fB, fB, cB>, tiled<OP, FL, cB, cB, cB>, tiled<OP, FL, cB, fB, fB>, tiled<OP, FL, cB, cB, fB>,  \
      tiled<OP, FL, cB, fB, cB>,                                                                                   \
      tiled<OP, FL, CB, CB, CB>, tiled<OP, FL, CB, CB, cB>, tiled<OP, FL, CB, CB, fB>, tiled<OP, FL, FB, FB, FB>,  \
      tiled<OP, FL, FB, FB, fB>, tiled<OP, FL, FB, fB, FB>, tiled<OP, FL, fB, wB, fB>, tiled<OP, FL, fB, fB, wB>,  \
      tiled<OP, FL, wB, wB, wB>, tiled<OP, FL, wB, fB, fB>, tiled<OP, FL, wB, wB, fB>, tiled<OP, FL, wB, fB, wB>,  \
      tiled<OP, FL, WB, WB, WB>,                                                                                   \
      tiled<OP, FL, fH, fH, fH>, tiled<OP, FL, cH, cH, cH>, tiled<OP, FL, FH, FH, FH>, tiled<OP, FL, CH, CH, CH>,  \
      tiled<OP, FL, CH, CH, fH>, tiled<OP, FL, CH, fH, CH>

ZP_REGISTER_OPS(trisk::op<"q::Div_TableGen_Divisor", &trisk::div_tablegen_divisor_impl>);
ZP_REGISTER_OPS(ZP_DIV_OPS("q::Div.exe", "Div.exe_flat", false));
ZP_REGISTER_OPS(ZP_DIV_OPS("q::FloorDiv.exe", "FloorDiv.exe_flat", true));
#undef ZP_DIV_OPS

// The bodies tests and other families call directly.
#define ZP_DIV_INST(O, A, B)                                                     \
  template int trisk::q_div_opt<O, A, B, false>(O&, A const&, B const&, Int32Tensor const&); \
  template int trisk::q_div_opt<O, A, B, true>(O&, A const&, B const&, Int32Tensor const&);
// The templates are defined in a source file, so callers in other translation units link against
// these explicit instantiations.
ZP_DIV_INST(fB, fB, fB)
ZP_DIV_INST(cB, cB, cB)
ZP_DIV_INST(cB, cB, fB)
ZP_DIV_INST(wB, wB, wB)
ZP_DIV_INST(wB, wB, fB)
ZP_DIV_INST(fH, fH, fH)
ZP_DIV_INST(cH, cH, cH)
ZP_DIV_INST(CH, CH, fH)
#undef ZP_DIV_INST
template int trisk::q_div_flat<fB, fB, fB, false>(fB&, fB const&, fB const&, Int32Tensor const&);
template int trisk::q_div_flat<fB, fB, fB, true>(fB&, fB const&, fB const&, Int32Tensor const&);
