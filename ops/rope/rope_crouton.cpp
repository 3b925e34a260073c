// Rotary position embedding on crouton tensors: half-split pairs (x in the
// first rotated depth blocks, y in the next ones) from cos and sin tables,
// interleaved pairs from packed coefficient tables, and the depth blocks past
// the rotated ones requantized with the record's integer fields. Every batch
// uses the tables' batch 0.
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/rope/rope.h"
#include "ops/common/scalar_operand.h"

using namespace trisk;
using ops_int::dims4;

namespace {

// Validates the operands of each rotary operator, then rotates the leading channels and
// requantizes the remaining ones. The registered entry points only forward to half_split, intrl16
// or intrl8, which share one order: read the parameter operands, return early on a zero height,
// check the extents, copy the record, check the tables, and only then write output. The pair loops
// write the channels below the rotary dimension and pass16 or pass8 writes those from it on, so
// together they cover the depth once. A failed check logs and returns 255 before any output
// element is written, and nothing is kept between calls.
constexpr char kLogFile[] = "rope_crouton";
using rope::Blocks;
using rope::has_blocks;

// Copies the first N bytes of the tensor's raw storage into r. Storage longer than N is accepted
// and its tail ignored; a null pointer or shorter storage fails and leaves r as the caller set it.
// The caller must pass an r of at least N bytes that can be filled bytewise.
template <size_t N>
bool read_record(Tensor const& t, void* r) {
  auto& tt = const_cast<Tensor&>(t);
  void const* p = tt.raw_data();
  if (p == nullptr || t.total_storage_bytes() < N) {
    OPLOG_ERROR("RoPE crouton: a quantization record of %u bytes, %u needed",
                p == nullptr ? 0u : t.total_storage_bytes(), static_cast<unsigned>(N));
    return false;
  }
  // A copy, not a cast of the pointer, so the record needs no particular alignment in the tensor's
  // storage.
  std::memcpy(r, p, N);
  return true;
}

// First element as float, truncated toward zero.
bool param_int(Tensor const& t, int32_t* v) {
  // The value travels through a float, which holds integers exactly up to 2^24 in magnitude. On
  // failure v is not written.
  float f;
  if (!ops_int::scalar_value(t, &f)) return false;
  *v = ops_int::truncated_int(f);
  return true;
}

// Output and input of the same extents, every block present, the rotary
// dimension a multiple of `unit` inside the depth.
template <class T>
bool check_io(T const& out, T const& in, uint32_t rot, uint32_t unit) {
  const dims4 d = ops_int::dims_of(in);
  // Equal extents let the loops index input and output with the same coordinates, so no later step
  // checks the output again.
  if (ops_int::dims_of(out) != d || !has_blocks(out) || !has_blocks(in)) {
    ZP_OPINT_SMALL_OUTPUT(ops_int::dims_of(out), d);
    return false;
  }
  // The callers pass 64 for half-split and 32 for interleaved pairs. A rotary dimension of 96
  // therefore passes for interleaved data of depth 128 but fails for half-split, where 96 / 64
  // would leave 32 channels without a partner. Zero passes in both cases and sends the whole depth
  // through the requantization.
  if (rot % unit != 0 || rot > d[3]) {
    OPLOG_ERROR("RoPE crouton: rotary dimension %u is not a multiple of %u inside the depth %u", rot, unit, d[3]);
    return false;
  }
  return true;
}

// A table read at rows 0 .. rows - 1, the input's columns and `depth`
// channels.
template <class T>
bool check_table(T const& t, unsigned rows, unsigned width, unsigned depth, char const* which) {
  // This test must come first: depth - 1 and width - 1 are unsigned and would wrap at zero. With
  // nothing to read, a table without blocks is accepted too. The callers keep rows at 1 or more,
  // so rows - 1 needs no such test.
  if (depth == 0 || width == 0) return true;
  Blocks<T> tb(t);
  if (has_blocks(t) && tb.d[0] != 0 && tb.reaches(0, rows - 1, width - 1, depth - 1)) return true;
  OPLOG_ERROR("RoPE crouton: the %s table does not hold %u rows, %u columns and %u channels", which, rows, width,
              depth);
  return false;
}

// Channels from `from` on, through the 16-bit pass-through of variant V.
template <int V, class T>
void pass16(Blocks<T> const& o, Blocks<T> const& x, rope::Record16 const& r, unsigned from) {
  const int64_t zx = r.z_in;
  // The cast through uint32_t keeps the bit pattern, so a low half of 0x8000 means 32768, a factor
  // of exactly 1 in Q15: code 1000 with pass_add 0 gives (32768000 + 16384) >> 15 = 1000.
  const int64_t m16 = static_cast<uint16_t>(static_cast<uint32_t>(r.pass_mult));
  for (unsigned b = 0; b < x.d[0]; ++b)
    for (unsigned h = 0; h < x.d[1]; ++h)
      for (unsigned w = 0; w < x.d[2]; ++w)
        for (unsigned c = from; c < x.d[3]; ++c) {
          // Widened to 64 bits before the multiplication, so neither product can overflow. In
          // variant 1 a pass_mult of 2^30 halves: v - zx = 100 gives 50, and -1 gives -1 because
          // the shift floors.
          const int64_t v = *x.at(b, h, w, c);
          int64_t q;
          if constexpr (V == 0)
            q = (v * m16 + r.pass_add + (1 << 14)) >> 15;
          else
            q = sarn::saturate<int32_t>(((v - zx) * r.pass_mult >> 31) + r.pass_add);
          *o.at(b, h, w, c) = sarn::saturate<uint16_t>(q);
        }
}

// The 8-bit counterpart of pass16, with a single form: subtract z_in, scale in Q15, add z_out. The
// 16-bit saturation comes before z_out is added, and the final one clips to 0 .. 255.
template <class T>
void pass8(Blocks<T> const& o, Blocks<T> const& x, rope::Record8 const& r, unsigned from) {
  for (unsigned b = 0; b < x.d[0]; ++b)
    for (unsigned h = 0; h < x.d[1]; ++h)
      for (unsigned w = 0; w < x.d[2]; ++w)
        for (unsigned c = from; c < x.d[3]; ++c) {
          const int64_t v = int64_t{*x.at(b, h, w, c)} - r.z_in;
          // Adding 2^14 rounds halves upward. With pass_mult 16384 (one half), v = 3 gives 65536
          // >> 15 = 2 and v = -3 gives -32768 >> 15 = -1.
          const int32_t q = sarn::saturate<int16_t>(static_cast<int32_t>(sarn::saturate<int32_t>((v * r.pass_mult + (1 << 14)) >> 15)));
          *o.at(b, h, w, c) = sarn::saturate<uint8_t>(int64_t{q} + r.z_out);
        }
}

// Wide selects the 16-bit record, pair function and pass-through together, so a record type can
// never meet the other width's arithmetic. V reaches only pass16 and has no effect when Wide is
// false.
template <class TIO, class TTab, bool Wide, int V>
GraphStatus half_split(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Tensor const& rot_t,
                       Tensor const& record) {
  using Rec = std::conditional_t<Wide, rope::Record16, rope::Record8>;
  const dims4 d = ops_int::dims_of(in);
  uint32_t rot = 0;
  if (!rope::param_word(rot_t, &rot)) {
    OPLOG_ERROR("RoPE crouton: the rotary dimension operand holds no element");
    return 255;
  }
  // A zero height succeeds before the extents, record or tables are looked at. An empty batch or
  // width is caught later, so those operands must still pass the extent and record checks.
  if (d[1] == 0) return 0;
  if (!check_io(out, in, rot, 64)) return 255;
  Rec r{};
  if (!read_record<sizeof(Rec)>(record, &r)) return 255;
  // P counts pairs of 32-channel blocks. With a rotary dimension of 128, P is 2: channels 0 .. 63
  // hold x, 64 .. 127 hold y, and each table needs 64 channels.
  const unsigned P = rot / 64;
  const unsigned hc = ops_int::dims_of(cos)[1];
  // The cos table's height alone decides how both tables are read. If it equals the input's height
  // and that is above 1, each row has its own coefficients; otherwise row 0 serves all rows. The
  // sin table is then checked against the same row count.
  const bool per_row = hc == d[1] && d[1] > 1;
  const unsigned rows = per_row ? d[1] : 1;
  if (!check_table(cos, rows, d[2], P * 32, "cos") || !check_table(sin, rows, d[2], P * 32, "sin")) return 255;
  Blocks<TIO> o(out), x(in);
  Blocks<TTab> tc(cos), ts(sin);
  if (d[0] != 0 && d[2] != 0) {
    for (unsigned b = 0; b < d[0]; ++b)
      for (unsigned h = 0; h < d[1]; ++h) {
        const unsigned th = per_row ? h : 0;
        for (unsigned w = 0; w < d[2]; ++w)
          for (unsigned c = 0; c < P * 32; ++c) {
            const unsigned cy = c + P * 32;
            // Both inputs are loaded before either output is stored, because each output of the
            // pair depends on both.
            const uint32_t xv = *x.at(b, h, w, c), yv = *x.at(b, h, w, cy);
            const uint32_t cv = *tc.at(0, th, w, c), sv = *ts.at(0, th, w, c);
            if constexpr (Wide) {
              rope::pair16(r, xv, yv, cv, sv, false, o.at(b, h, w, c), o.at(b, h, w, cy));
            } else {
              rope::pair8_vector(r, xv, yv, cv, sv, c, o.at(b, h, w, c), o.at(b, h, w, cy));
            }
          }
      }
    // Starts at rot, exactly where the y half ends, since P * 64 equals rot after check_io.
    if constexpr (Wide)
      pass16<V>(o, x, r, rot);
    else
      pass8(o, x, r, rot);
  }
  return 0;
}

// x' of one interleaved 16-bit pair: the dot product on codes less 32768,
// corrected by (32768 - zx)(a0 + a1), biased, shifted with rounding.
uint16_t dot16(int64_t a0, int64_t a1, uint32_t x, uint32_t y, uint32_t zx, int32_t bias, int32_t shift) {
  // Subtracting 32768 centres the codes, and the later correction moves the centre to zx: a0 (x -
  // 32768) + (32768 - zx) a0 = a0 (x - zx). For a0 = 16384, a1 = 0, x = 31000 and zx = 30000 that
  // is -28966912 + 45350912 = 16384000, or 1000 * 16384.
  const int64_t sx = int64_t{x} - 32768, sy = int64_t{y} - 32768;
  // The saturation after each step is part of the result, so steps cannot be merged or reordered
  // freely. Two products of -32768 * -32768 add to 2^31, which clips to 2147483647 here, before
  // the correction is applied.
  const int64_t dot = sarn::saturate<int32_t>(a0 * sx + a1 * sy);
  const int64_t fixed = sarn::saturate<int32_t>(dot + (32768 - int64_t{zx}) * (a0 + a1));
  const int n = rope::clamp_shift(shift);
  // A zero shift gets no rounding term, since 1 << (n - 1) needs n of at least 1.
  const int64_t rnd = n > 0 ? int64_t{1} << (n - 1) : 0;
  // The bias is added before the shift, so it must hold the output offset scaled by 2^n. With
  // fixed = 16384000, n = 14 and bias = 32768 * 16384, the code is 33768.
  return sarn::saturate<uint16_t>(sarn::saturate<int32_t>(sarn::saturate<int32_t>(fixed + bias) + rnd) >> n);
}

// Pairs are neighbouring channels (c, c + 1). The tables carry two coefficients per output: xrot
// gives those of x' and yrot those of y'. Only row 0 of the tables is read, for all rows and
// batches.
template <class TIO, class TTab>
GraphStatus intrl16(TIO& out, TIO const& in, TTab const& xrot, TTab const& yrot, Tensor const& rot_t,
                    Tensor const& record, Tensor const& bx_t, Tensor const& by_t, Tensor const& sh_t) {
  const dims4 d = ops_int::dims_of(in);
  uint32_t rot = 0;
  int32_t bx = 0, by = 0, shift = 0;
  // The four parameters are read before the zero-height return, so an empty one fails even when
  // there is no data to process.
  if (!rope::param_word(rot_t, &rot) || !param_int(bx_t, &bx) || !param_int(by_t, &by) || !param_int(sh_t, &shift)) {
    OPLOG_ERROR("RoPE crouton: a parameter operand holds no element");
    return 255;
  }
  if (d[1] == 0) return 0;
  if (!check_io(out, in, rot, 32)) return 255;
  rope::Record16 r{};
  if (!read_record<sizeof r>(record, &r)) return 255;
  if (!check_table(xrot, 1, d[2], rot, "xrot") || !check_table(yrot, 1, d[2], rot, "yrot")) return 255;
  Blocks<TIO> o(out), x(in);
  Blocks<TTab> ta(xrot), tb(yrot);
  if (d[0] != 0 && d[2] != 0) {
    for (unsigned b = 0; b < d[0]; ++b)
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w)
          for (unsigned c = 0; c < rot; c += 2) {
            const uint32_t xv = *x.at(b, h, w, c), yv = *x.at(b, h, w, c + 1);
            // The coefficients are signed values in the tables' codes.
            const int64_t a0 = static_cast<int16_t>(*ta.at(0, 0, w, c)), a1 = static_cast<int16_t>(*ta.at(0, 0, w, c + 1));
            // Going through int16_t restores the sign: table code 49152 is the coefficient -16384.
            const int64_t b0 = static_cast<int16_t>(*tb.at(0, 0, w, c)), b1 = static_cast<int16_t>(*tb.at(0, 0, w, c + 1));
            const uint16_t xo = dot16(a0, a1, xv, yv, r.z_in, bx, shift);
            const uint16_t yo = dot16(b0, b1, xv, yv, r.z_in, by, shift);
            *o.at(b, h, w, c) = xo;
            *o.at(b, h, w, c + 1) = yo;
          }
    // Variant 1 is fixed here, so the record's pass fields must be in the Q31 form.
    pass16<1>(o, x, r, rot);
  }
  return 0;
}

// Follows intrl16 without biases and shift, since pair8_vector_split takes its arithmetic from the
// record.
template <class TIO, class TTab>
GraphStatus intrl8(TIO& out, TIO const& in, TTab const& xrot, TTab const& yrot, Tensor const& rot_t,
                   Tensor const& record) {
  const dims4 d = ops_int::dims_of(in);
  uint32_t rot = 0;
  if (!rope::param_word(rot_t, &rot)) {
    OPLOG_ERROR("RoPE crouton: the rotary dimension operand holds no element");
    return 255;
  }
  if (d[1] == 0) return 0;
  if (!check_io(out, in, rot, 32)) return 255;
  rope::Record8 r{};
  if (!read_record<sizeof r>(record, &r)) return 255;
  // The tables must span all rot channels although the loop reads only the entries at even c, one
  // per table and pair.
  if (!check_table(xrot, 1, d[2], rot, "xrot") || !check_table(yrot, 1, d[2], rot, "yrot")) return 255;
  Blocks<TIO> o(out), x(in);
  Blocks<TTab> ta(xrot), tb(yrot);
  if (d[0] != 0 && d[2] != 0) {
    for (unsigned b = 0; b < d[0]; ++b)
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w)
          for (unsigned c = 0; c < rot; c += 2) {
            const uint32_t xv = *x.at(b, h, w, c), yv = *x.at(b, h, w, c + 1);
            rope::pair8_vector_split(r, xv, yv, *ta.at(0, 0, w, c), *tb.at(0, 0, w, c), c, c + 1, o.at(b, h, w, c),
                                     o.at(b, h, w, c + 1));
          }
    pass8(o, x, r, rot);
  }
  return 0;
}

}  // namespace

// Operands: output, input, cos, sin, an unread parameter, the rotary
// dimension, the record.
template <class TIO, class TTab, int V>
GraphStatus rope_crouton_impl_u16(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const&,
                                  Int32Tensor const& rot, Int32Tensor const& record) {
  return half_split<TIO, TTab, true, V>(out, in, cos, sin, rot, record);
}

// The 0 only fills half_split's variant parameter, which the 8-bit path does not use.
template <class TIO, class TTab>
GraphStatus rope_crouton_impl_u8(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const&,
                                 Int32Tensor const& rot, Int32Tensor const& record) {
  return half_split<TIO, TTab, false, 0>(out, in, cos, sin, rot, record);
}

// Operands: output, input, xrot, yrot, rotary dimension, record, x and y
// biases, right shift.
template <class TIO, class TTab, int V>
GraphStatus rope_crouton_intrl_impl_u16(TIO& out, TIO const& in, TTab const& xrot, TTab const& yrot,
                                        Int32Tensor const& rot, Int32Tensor const& record, Int32Tensor const& bias_x,
                                        Int32Tensor const& bias_y, Int32Tensor const& shift) {
  return intrl16(out, in, xrot, yrot, rot, record, bias_x, bias_y, shift);
}

template <class TIO, class TTab>
GraphStatus rope_crouton_intrl_impl_u8(TIO& out, TIO const& in, TTab const& xrot, TTab const& yrot,
                                       Int32Tensor const& rot, Int32Tensor const& record) {
  return intrl8(out, in, xrot, yrot, rot, record);
}

// These instantiations emit the main-memory forms for callers that link against them. The TCM
// forms are instantiated by the registrations, which take their addresses.
template GraphStatus rope_crouton_impl_u16<QUint16CroutonTensor, QUint16CroutonTensor, 0>(
    QUint16CroutonTensor&, QUint16CroutonTensor const&, QUint16CroutonTensor const&, QUint16CroutonTensor const&,
    Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template GraphStatus rope_crouton_impl_u16<QUint16CroutonTensor, QUint16CroutonTensor, 1>(
    QUint16CroutonTensor&, QUint16CroutonTensor const&, QUint16CroutonTensor const&, QUint16CroutonTensor const&,
    Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template GraphStatus rope_crouton_impl_u8<QUint8CroutonTensor, QUint8CroutonTensor>(
    QUint8CroutonTensor&, QUint8CroutonTensor const&, QUint8CroutonTensor const&, QUint8CroutonTensor const&,
    Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template GraphStatus rope_crouton_intrl_impl_u16<QUint16CroutonTensor, QUint16CroutonTensor, 1>(
    QUint16CroutonTensor&, QUint16CroutonTensor const&, QUint16CroutonTensor const&, QUint16CroutonTensor const&,
    Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template GraphStatus rope_crouton_intrl_impl_u8<QUint8CroutonTensor, QUint8CroutonTensor>(
    QUint8CroutonTensor&, QUint8CroutonTensor const&, QUint8CroutonTensor const&, QUint8CroutonTensor const&,
    Int32Tensor const&, Int32Tensor const&);

namespace {

using CH = QUint16CroutonTensor;
using CHT = QUint16CroutonTensor_TCM;
using CB = QUint8CroutonTensor;
using CBT = QUint8CroutonTensor_TCM;

// The operator class is derived from the function's own type, so a registration needs only the
// name and the function.
template <fixed_string Name, auto F, bool Flag = false>
using reg = op_impl<Name, "", op_class_for_t<F, 0>, nullptr, Flag>;

}  // namespace

// Each name is registered for main-memory and TCM tensors. The plain 16-bit half-split name maps
// to variant 0 and its "^010" twin to variant 1; swapping them would change how pass_add is read.
ZP_REGISTER_OPS(reg<"q::rope.crouton", &rope_crouton_impl_u16<CH, CH, 0>, true>,
                reg<"q::rope.crouton", &rope_crouton_impl_u16<CHT, CHT, 0>, true>,
                reg<"q::rope.crouton^010", &rope_crouton_impl_u16<CH, CH, 1>>,
                reg<"q::rope.crouton^010", &rope_crouton_impl_u16<CHT, CHT, 1>>,
                reg<"q::rope.crouton.intrl^010", &rope_crouton_intrl_impl_u16<CH, CH, 1>>,
                reg<"q::rope.crouton.intrl^010", &rope_crouton_intrl_impl_u16<CHT, CHT, 1>>,
                reg<"q::rope.crouton.u8", &rope_crouton_impl_u8<CB, CB>>,
                reg<"q::rope.crouton.u8", &rope_crouton_impl_u8<CBT, CBT>>,
                reg<"q::rope.crouton.intrl.u8", &rope_crouton_intrl_impl_u8<CB, CB>>,
                reg<"q::rope.crouton.intrl.u8", &rope_crouton_intrl_impl_u8<CBT, CBT>>);
