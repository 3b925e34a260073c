// The vector comparison ops: 8- and 16-bit quantized and 32-bit integer
// inputs, flat or crouton, walked a 2048-byte tile at a time through the tile
// interface; every output byte is 1 or 0 whatever the output's quantization.
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/compare_tiles.h"
#include "ops/common/op_util.h"
#include "ops/common/value_tensor.h"

namespace {

// Compares two tensors element by element, with broadcasting, into bytes of 1 or 0. The quantized
// walk derives a pair of multipliers from the two input scales and hands whole tiles to the vector
// kernels, while the 32-bit walk compares the stored integers directly in a scalar loop. Both
// first check the shapes, then turn them into read flags, fetch input tiles, and fill an output
// tile that is either the tensor's own memory or a scratch buffer written back afterwards. No
// state outlives a call, since the scratch tiles are locals.
constexpr char kLogFile[] = "compare_opt";
// The first two values are ORed into tile flags next to a row count of 1 to 7, so they must stay
// clear of the low three bits. The third is only tested against the output's support bits.
constexpr unsigned kBroadcast = 0x80, kProbe = 0x100, kInPlace = 0x20;

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// The output must be the broadcast shape and every input extent 1 or the
// output's (a 0 against 1 gives 0); 2 after the line otherwise.
bool shapes_fit(dims4 const& o, dims4 const& a, dims4 const& b) {
  for (unsigned i = 0; i < 4; ++i) {
    // The zero case comes first because a plain maximum of 0 and 1 would give 1. Testing the
    // output against this value also rejects extents 1 and 1 with an output of 4, which the two
    // input tests alone would accept.
    const unsigned want = a[i] == 0 || b[i] == 0 ? 0 : (a[i] > b[i] ? a[i] : b[i]);
    const bool ok = (a[i] == o[i] || a[i] == 1) && (b[i] == o[i] || b[i] == 1) && o[i] == want;
    if (!ok) {
      OPLOG_ERROR("inputs %ux%ux%ux%u and %ux%ux%ux%u do not broadcast to the output %ux%ux%ux%u", a[0], a[1], a[2],
                  a[3], b[0], b[1], b[2], b[3], o[0], o[1], o[2], o[3]);
      return false;
    }
  }
  return true;
}

// Flag 0x80 for an input smaller than the other in some dimension.
unsigned broadcast_flag(dims4 const& x, dims4 const& y) {
  for (unsigned i = 0; i < 4; ++i) {
    // Both inputs can get the flag: 1x8x8x1 against 1x1x8x32 is smaller in depth on one side and
    // in height on the other.
    if (x[i] < y[i]) return kBroadcast;
  }
  return 0;
}

int32_t q31_of(double p) {
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined. Values in between are truncated toward zero.
  if (p >= 2147483647.0) return INT32_MAX;
  if (p <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(p);
}

// The multipliers of the two steps: both 1 for equal steps, else mB from the
// quotient sB / sA against mA = 2147451392. Where that quotient would
// saturate (input 1's step the larger), the roles swap, so that equal real
// values still compare equal.
void multipliers(float s_a, float s_b, int32_t& m_a, int32_t& m_b) {
  if (s_a == s_b) {
    m_a = m_b = 1;
    return;
  }
  // With steps 0.5 and 0.25 the quotient is 0.5, giving m_a = 2147451392 and m_b = 1073725696.
  // With 0.25 and 0.5 the product is 4294902784, too large for 32 bits, so the swapped branch
  // gives m_a = 1073725696 and m_b = 2147451392. A quotient only slightly above 1, up to about
  // 1.000015, still fits and stays in the second branch.
  const double p = static_cast<double>(s_b / s_a) * static_cast<double>(sarn::kCompareUnitMultiplier);
  if (p > 2147483647.0) {
    m_a = q31_of(static_cast<double>(s_a / s_b) * static_cast<double>(sarn::kCompareUnitMultiplier));
    m_b = sarn::kCompareUnitMultiplier;
  } else {
    m_a = sarn::kCompareUnitMultiplier;
    m_b = q31_of(p);
  }
}

// Bundles what the two walks need for one comparison: the byte and halfword kernels for quantized
// tiles, and a signed scalar test for 32-bit integers. The kernels are found by name, so a new
// comparison needs functions ending in _tile_func_b and _tile_func_h.
#define ZP_COMPARE_TILE_TYPE(op, cmp)                                                      \
  struct op##_tile_func {                                                                  \
    static constexpr auto bytes = &op##_tile_func_b;                                       \
    static constexpr auto halves = &op##_tile_func_h;                                      \
    static bool test(int32_t a, int32_t b) { return cmp; }                                 \
  };
ZP_COMPARE_TILE_TYPE(Equal, a == b)
ZP_COMPARE_TILE_TYPE(NotEqual, a != b)
ZP_COMPARE_TILE_TYPE(Less, a < b)
ZP_COMPARE_TILE_TYPE(LessEqual, a <= b)
ZP_COMPARE_TILE_TYPE(Greater, a > b)
ZP_COMPARE_TILE_TYPE(GreaterEqual, a >= b)
#undef ZP_COMPARE_TILE_TYPE

struct alignas(128) Tile {
  // Eight rows of 256 bytes, each row holding 32 channels for 8 columns of bytes, 4 of halfwords
  // or 2 of 32-bit integers. The column steps of the walks follow from this.
  uint8_t bytes[2048] = {};  // scratch starts zeroed
};

}  // namespace

template <class TOut, class TA, class TB, class F>
GraphStatus compare_opt_wrapper_v(TOut& out, TA const& a, TB const& b) {
  static_assert(TA::element_size == TB::element_size, "both inputs have one element size");
  const dims4 o = dims_of(out), ea = dims_of(a), eb = dims_of(b);
  if (!shapes_fit(o, ea, eb)) return 2;
  unsigned fa = broadcast_flag(ea, eb), fb = broadcast_flag(eb, ea);
  int32_t m_a, m_b;
  multipliers(a.interface_scale(), b.interface_scale(), m_a, m_b);
  const uint32_t z_a = static_cast<uint32_t>(a.interface_offset()) & 0xFFFF;
  const uint32_t z_b = static_cast<uint32_t>(b.interface_offset()) & 0xFFFF;
  const unsigned B = o[0], H = o[1], W = o[2], D = o[3];
  int32_t vectors = 16;
  unsigned row_flag = 0;
  if (H <= 7) {
    if (H == 0) return 0;
    // A 256-byte row is two 128-byte vectors, so H = 5 gives 10 instead of the full 16. The same
    // row count goes into the flags of the inputs and the output, so that reads, kernel and writes
    // agree. This applies only below 8 rows: with H = 12 the tile at h = 8 is still handled as
    // eight rows.
    vectors = static_cast<int32_t>(2 * H);
    row_flag = H;
    fa |= H;
    fb |= H;
  }
  const bool in_place = (out.tile_support_bits() & kInPlace) != 0;
  constexpr unsigned cols = TA::element_size == 1 ? 8 : 4;
  Tile s0, s1, so;
  for (unsigned n = 0; n < B; ++n)
    for (unsigned h = 0; h < H; h += 8)
      for (unsigned w = 0; w < W; w += cols)
        for (unsigned d = 0; d < D; d += 32) {
          void const* t0 = a.read_tile(fa, s0.bytes, n, int(h), int(w), int(d));
          void const* t1 = b.read_tile(fb, s1.bytes, n, int(h), int(w), int(d));
          auto* ot = static_cast<uint8_t*>(in_place ? out.read_tile(row_flag | kProbe, so.bytes, n, int(h), int(w), int(d))
                                                    : so.bytes);
          if constexpr (TA::element_size == 1) {
            F::bytes(ot, static_cast<uint8_t const*>(t0), static_cast<uint8_t const*>(t1), vectors, m_a, z_a, m_b, z_b);
          } else {
            F::halves(ot, static_cast<uint16_t const*>(t0), static_cast<uint16_t const*>(t1), vectors, m_a, z_a, m_b,
                      z_b);
          }
          // The test is on the pointer, not on in_place, because the in-place read is also given
          // the scratch buffer and may return it. The result must then still be stored.
          if (ot == so.bytes) out.write_tile(row_flag, so.bytes, n, int(h), int(w), int(d));
        }
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TOut, class TA, class TB, class F>
[[gnu::used]] GraphStatus compare_opt_wrapper(TOut& out, TA const& a, TB const& b) {
  return compare_opt_wrapper_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TA>, trisk::value_tensor_t<TB>,
                               trisk::value_tensor_t<F>>(out, a, b);
}

template <class TOut, class TIn, class F>
GraphStatus compare_opt_v(TOut& out, TIn const& a, TIn const& b) {
  // Both inputs share one type on this path; a mix of layouts has to name compare_opt_wrapper
  // itself.
  return compare_opt_wrapper<TOut, TIn, TIn, F>(out, a, b);
}
template <class TOut, class TIn, class F>
[[gnu::used]] GraphStatus compare_opt(TOut& out, TIn const& a, TIn const& b) {
  return compare_opt_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>, trisk::value_tensor_t<F>>(out, a, b);
}

namespace {

// One output row of four columns from the two-column tiles of each input:
// columns c0 .. c0 + 3 are (p0 col 0, p0 col 1, p1 col 0, p1 col 1).
template <class F>
void compare_i32_row(uint8_t* dst, int32_t const* a0, int32_t const* a1, int32_t const* b0, int32_t const* b1) {
  for (unsigned c = 0; c < 4; ++c) {
    // Column c = 3 reads from the second tile at integer 32 and fills output bytes 96 to 127.
    int32_t const* pa = (c < 2 ? a0 : a1) + 32 * (c % 2);
    int32_t const* pb = (c < 2 ? b0 : b1) + 32 * (c % 2);
    for (unsigned k = 0; k < 32; ++k) dst[32 * c + k] = F::test(pa[k], pb[k]) ? 1 : 0;
  }
}

}  // namespace

template <class TOut, class TIn, class F>
GraphStatus compare_opt_i32_v(TOut& out, TIn const& a, TIn const& b) {
  const dims4 o = dims_of(out), ea = dims_of(a), eb = dims_of(b);
  if (!shapes_fit(o, ea, eb)) return 2;
  unsigned fa = broadcast_flag(ea, eb), fb = broadcast_flag(eb, ea);
  const unsigned B = o[0], H = o[1], W = o[2], D = o[3];
  unsigned rows = 8, row_flag = 0;
  if (H < 8) {
    if (H == 0) return 0;
    rows = row_flag = H;
    fa |= H;
    fb |= H;
  }
  const bool in_place = (out.tile_support_bits() & kInPlace) != 0;
  Tile sa0, sa1, sb0, sb1, so;
  // A row is 64 integers, two columns of 32 channels, which matches the 256-byte row stride.
  auto i32 = [](void const* p, unsigned r) { return static_cast<int32_t const*>(p) + 64 * r; };
  for (unsigned n = 0; n < B; ++n)
    for (unsigned h = 0; h < H; h += 8)
      for (unsigned d = 0; d < D; d += 32) {
        // Declared outside the column loop because one output tile is filled over two passes: the
        // pass at w = 0 fetches it and the pass at w = 4 continues in it.
        uint8_t* ot = so.bytes;
        for (unsigned w = 0; w < (W & ~1u); w += 4) {
          void const* ta0 = a.read_tile(fa, sa0.bytes, n, int(h), int(w), int(d));
          void const* tb0 = b.read_tile(fb, sb0.bytes, n, int(h), int(w), int(d));
          // When only two columns remain, the first tile is used twice so that nothing is read
          // past W. For W = 6 at w = 4, output columns 6 and 7 just repeat 4 and 5.
          void const* ta1 = W > w + 2 ? a.read_tile(fa, sa1.bytes, n, int(h), int(w + 2), int(d)) : ta0;
          void const* tb1 = W > w + 2 ? b.read_tile(fb, sb1.bytes, n, int(h), int(w + 2), int(d)) : tb0;
          if (w % 8 == 0) {
            ot = in_place ? static_cast<uint8_t*>(out.read_tile(row_flag | kProbe, so.bytes, n, int(h), int(w), int(d)))
                          : so.bytes;
          }
          const unsigned half = w % 8 == 4 ? 128 : 0;
          for (unsigned r = 0; r < rows; ++r)
            compare_i32_row<F>(ot + 256 * r + half, i32(ta0, r), i32(ta1, r), i32(tb0, r), i32(tb1, r));
          // Stored after each half rather than after the second only, since W = 4 or 12 ends on a
          // first half. The second store goes to the same tile origin, w rounded down to a
          // multiple of 8, and carries both halves.
          if (ot == so.bytes) out.write_tile(row_flag, so.bytes, n, int(h), int(w & ~7u), int(d));
        }
        if (W % 2 == 1) {
          // The last column on its own: columns W - 1 and W, twice over.
          const unsigned w = W - 1;
          void const* ta = a.read_tile(fa, sa0.bytes, n, int(h), int(w), int(d));
          void const* tb = b.read_tile(fb, sb0.bytes, n, int(h), int(w), int(d));
          ot = in_place ? static_cast<uint8_t*>(out.read_tile(row_flag | kProbe, so.bytes, n, int(h), int(w), int(d)))
                        : so.bytes;
          for (unsigned r = 0; r < rows; ++r) compare_i32_row<F>(ot + 256 * r, i32(ta, r), i32(ta, r), i32(tb, r), i32(tb, r));
          if (ot == so.bytes) out.write_tile(row_flag, so.bytes, n, int(h), int(w), int(d));
        }
      }
  return 0;
}
template <class TOut, class TIn, class F>
[[gnu::used]] GraphStatus compare_opt_i32(TOut& out, TIn const& a, TIn const& b) {
  return compare_opt_i32_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>, trisk::value_tensor_t<F>>(out, a,
                                                                                                              b);
}

using CB = QUint8CroutonTensor;
using CBT = QUint8CroutonTensor_TCM;
using FB = QuantUint8Tensor;
using FBT = QuantUint8Tensor_TCM;

// Expands to twelve entries for one comparison: 8-bit, 16-bit and 32-bit inputs, each as crouton
// and flat in both memory classes. The output is 8-bit throughout and shares the inputs' layout
// and memory class.
#define ZP_COMPARE_OPT(opname, F)                                                             \
  trisk::op<"q::" #opname, &compare_opt<CB, CB, F>>, trisk::op<"q::" #opname, &compare_opt<CBT, CBT, F>>, \
      trisk::op<"q::" #opname, &compare_opt<FB, FB, F>>, trisk::op<"q::" #opname, &compare_opt<FBT, FBT, F>>, \
      trisk::op<"q::" #opname, &compare_opt<CB, QUint16CroutonTensor, F>>,                     \
      trisk::op<"q::" #opname, &compare_opt<CBT, QUint16CroutonTensor_TCM, F>>,                \
      trisk::op<"q::" #opname, &compare_opt<FB, QuantUint16Tensor, F>>,                        \
      trisk::op<"q::" #opname, &compare_opt<FBT, QuantUint16Tensor_TCM, F>>,                   \
      trisk::op<"q::" #opname, &compare_opt_i32<CB, Int32CroutonTensor, F>>,                   \
      trisk::op<"q::" #opname, &compare_opt_i32<CBT, Int32CroutonTensor_TCM, F>>,              \
      trisk::op<"q::" #opname, &compare_opt_i32<FB, Int32Tensor, F>>,                          \
      trisk::op<"q::" #opname, &compare_opt_i32<FBT, Int32Tensor_TCM, F>>

// The extra Equal entry takes a crouton first input and a flat second one. Both have one-byte
// elements, as the wrapper's static assertion requires.
ZP_REGISTER_OPS(ZP_COMPARE_OPT(Equal, Equal_tile_func),
                trisk::op<"q::Equal", &compare_opt_wrapper<CB, CB, FB, Equal_tile_func>>,
                ZP_COMPARE_OPT(NotEqual, NotEqual_tile_func), ZP_COMPARE_OPT(Less, Less_tile_func),
                ZP_COMPARE_OPT(LessEqual, LessEqual_tile_func), ZP_COMPARE_OPT(Greater, Greater_tile_func),
                ZP_COMPARE_OPT(GreaterEqual, GreaterEqual_tile_func));
