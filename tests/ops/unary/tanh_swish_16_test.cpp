// The 16-bit tanh, sigmoid, swish and SwiGLU against a scalar model of the
// cubic written here from its coefficient rows: every code for several
// parameter sets in every walk, the stated edges, the flat tail, the rows of
// the crouton blocks, the large multiplier and the swish sums, and every
// signature through the interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/quant_activation.h"
#include "ops/unary/swish_16.h"
#include "ops/unary/tanh_16.h"
#include "tests/ops/common/op_flags.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace tanh_swish_16_test {
namespace {

// Cubic coefficients, one row per power from the cube in row 0 down to the constant in row 3, with
// one column per segment of 4096 in u, the squared distance from the top of the range. Column 0
// therefore serves the largest magnitudes, where the constant is already 32766, and column 15 the
// ones near zero. int64_t keeps the model's products from overflowing.
constexpr int64_t C[4][16] = {
    {-1125, -742, -1192, -1725, -2424, -3266, -4178, -5006, -5405, -4952, -3158, 262, 4941, 9594, 12789, 13087},
    {-36, -390, -672, -1115, -1760, -2667, -3894, -5465, -7354, -9406, -11296, -12509, -12443, -10586, -6953, -2101},
    {-58, -117, -250, -475, -837, -1392, -2214, -3385, -4987, -7078, -9658, -12622, -15726, -18595, -20788, -21927},
    {32766, 32746, 32702, 32613, 32453, 32179, 31735, 31044, 30007, 28509, 26426, 23647, 20101, 15800, 10858, 5494}};

// The four saturating helpers below take a 64-bit value, so a sum or product is formed exactly
// first and clamped once afterwards.
int64_t clampv(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
int64_t s16(int64_t v) { return clampv(v, -32768, 32767); }
int64_t s32(int64_t v) { return clampv(v, INT32_MIN, INT32_MAX); }
int64_t u16(int64_t v) { return clampv(v, 0, 65535); }
// Floor division by 2^k.
int64_t floor_shift(int64_t v, unsigned k) {
  // C++ division truncates toward zero, so negative values are rounded away by hand: v = -5 with k
  // = 1 gives -((5 + 1) / 2) = -3, where plain division would give -2.
  const int64_t d = int64_t{1} << k;
  return v >= 0 ? v / d : -((-v + d - 1) / d);
}
// Rounded Q15 product: 16384 x 16384 gives 8192. The saturation matters for one pair, -32768 x
// -32768, which rounds to 32768 and is held at 32767.
int64_t q15(int64_t x, int64_t y) { return s16(floor_shift(x * y * 2 + 0x8000, 16)); }
// Both operands signed 32-bit: the product fits 63 bits.
int64_t q31(int64_t x, int64_t y) { return s32(floor_shift(x * y + (int64_t{1} << 30), 31)); }

// Magnitude to tanh; m M, the product of the 16-bit values, read as a signed
// 32-bit value (2^31 or more is negative and gives a = 0).
int64_t cubic_a(int64_t a) {
  // The polynomial runs in u, the square of the distance from 65535, scaled back to 16 bits. The
  // top 4 bits of u pick the segment and the low 12 are the position f in it. a = 65535 gives u =
  // 0, and a = 0 gives u = 65534, segment 15 with f = 4094.
  const int64_t u = ((65535 - a) * (65535 - a)) / 65536;
  const int i = static_cast<int>(u / 4096);
  const int64_t f = u % 4096;
  // Horner's scheme from the cube down, saturating at each sum; the last product uses 2 f, so the
  // linear row weighs double. For a = 0: q15(13087, 4094) = 1635, less 2101 is -466; q15(-466,
  // 4094) = -58, less 21927 is -21985; q15(-21985, 8188) = -5494, and 5494 - 5494 = 0.
  return s16(C[3][i] + q15(s16(C[2][i] + q15(s16(C[1][i] + q15(C[0][i], f)), f)), 2 * f));
}
// Turns the distance m from the centre into the tanh magnitude. Just the low 16 bits of M take
// part, so 0x12345 multiplies as 0x2345 = 9029.
int64_t tanh_mag(uint32_t m, uint32_t M, uint32_t S) {
  const int64_t prod = static_cast<int32_t>(static_cast<uint32_t>(uint64_t{m} * (M % 65536)));
  // A shift of 64 or more is undefined in C++, so it is answered with a = 0 directly. A negative
  // product stays negative under the shift and u16 lifts it to 0, while a result above 65535 is
  // held there and gives the flat top of the curve.
  return cubic_a(S >= 64 ? 0 : u16(prod >> S));
}

// The parameter words of tanh and sigmoid in tensor order. A nonzero p3 selects the sigmoid form,
// and z is the centre for unsigned input; the signed model does not read it.
struct P16 {
  uint32_t M, S;
  int32_t z;
  int32_t p3;
};
// The curve for unsigned codes, mirrored around z, with the output centred on 32768.
uint16_t model_u(P16 const& p, int64_t x) {
  const bool neg = x < p.z;
  // z may be any 32-bit value in the fuzz test, so the distance is taken in 64 bits and capped at
  // 65535 before it is narrowed.
  const int64_t y = tanh_mag(static_cast<uint32_t>(std::min<int64_t>(neg ? p.z - x : x - p.z, 65535)), p.M, p.S);
  // The lower side is the complement -y - 1, not -y: a code just below z with y = 0 gives -1,
  // which becomes 32767 in the tanh form.
  const int64_t yy = neg ? -y - 1 : y;
  // The sigmoid form clears the lowest bit by halving and doubling: y = 32766 below the centre
  // gives -32767 + 32768 = 1 in the tanh form and 0 in the sigmoid form.
  return static_cast<uint16_t>(p.p3 ? floor_shift(yy + 32768, 1) * 2 : (yy + 32768) % 65536);
}
// The curve for signed codes, centred on 0. The negative side is a plain -y here, so -32768 gives
// -32766, and the sigmoid form halves without doubling back: (-32766 + 32768) / 2 = 1.
int16_t model_s(P16 const& p, int64_t x) {
  const int64_t y = tanh_mag(static_cast<uint32_t>(x < 0 ? -x : x), p.M, p.S);
  const int64_t yy = x < 0 ? s16(-y) : y;
  return static_cast<int16_t>(p.p3 ? floor_shift(yy + 32768, 1) : yy);
}

// True when the 256 entries behind the tensor's storage still hold the canary, meaning that no
// store ran past the end.
template <class T>
bool canaries_ok(T& t) {
  for (unsigned k = 0; k < 256; ++k)
    if (after_storage(t)[k] != kCanary) return false;
  return true;
}

TEST(Tanh16Table, TheStoredOrderAndTheCubicStaysNearTanh) {
  // The stored table interleaves rows 0 and 2 in its first 32 entries and rows 1 and 3 in the next
  // 32. Row 2, column 3 is at 0 + 6 + 1 = 7 and holds -475.
  for (int s = 0; s < 4; ++s)
    for (int j = 0; j < 16; ++j)
      EXPECT_EQ(trisk::tanh16::tanh_q15_table[32 * (s & 1) + 2 * j + (s >> 1)], C[s][j]) << s << " " << j;
  // Comparing addresses, not contents, pins that both names refer to one table.
  EXPECT_EQ(&trisk::tanh16::tanh_q15_table[0], &sarn_swish_sigmoid_table[0]);
  EXPECT_EQ(cubic_a(0), 0);
  EXPECT_EQ(cubic_a(65535), 32766);
  // The 16-bit magnitude spans arguments from 0 up to 16/3, and the bound of 3 is in units of
  // 1/32768.
  for (int64_t a = 0; a < 65536; ++a)
    ASSERT_LE(std::fabs(double(cubic_a(a)) - 32768.0 * std::tanh(16.0 / 3.0 * double(a) / 65536.0)), 3.0) << a;
}

// Must keep the word order the op reads: M, S, z, p3. The casts to int32_t keep the bit patterns,
// so a large M survives the trip through the tensor.
std::vector<int32_t> words(P16 const& p) { return {int32_t(p.M), int32_t(p.S), p.z, p.p3}; }

// The sets cover both forms, centres at both ends of the range, a multiplier with bits above the
// low 16 (0x12345), a shift of 0, and multipliers such as 40000 and 65535 whose products pass 2^31
// for large distances.
const P16 kSets[] = {{32767, 15, 32768, 0}, {32767, 15, 32768, 1}, {32768, 16, 30000, 0}, {40000, 16, 1000, 1},
                     {65535, 20, 65535, 0}, {0x12345, 0, 32768, 1}, {1000, 3, 0, 0},     {20000, 13, 12345, 1},
                     {32769, 7, 40000, 0}};

// Runs each parameter set through the flat unsigned, flat signed, crouton and wide crouton forms
// and compares every output with the scalar models.
TEST(Tanh16, EveryCodeInEveryWalkForSeveralParameterSets) {
  for (P16 const& p : kSets) {
    Tensors ts;
    auto& pw = ts.make<Int32Tensor>({1, 1, 1, 4});
    std::memcpy(pw.raw_data(), words(p).data(), 16);
    // Unsigned flat.
    auto& fi = ts.make<QuantUint16Tensor>({1, 4, 128, 128});
    auto& fo = ts.make<QuantUint16Tensor>({1, 4, 128, 128});
    auto* s = static_cast<uint16_t*>(fi.raw_data());
    // 4 x 128 x 128 is 65536 elements, so each unsigned code appears exactly once.
    for (unsigned k = 0; k < 65536; ++k) s[k] = static_cast<uint16_t>(k);
    ASSERT_EQ(tanh_16_impl(fo, fi, pw), 0);
    auto const* o = static_cast<uint16_t const*>(fo.raw_data());
    for (unsigned k = 0; k < 65536; ++k) ASSERT_EQ(o[k], model_u(p, k)) << p.M << " " << p.S << " " << k;
    // Signed flat by tiles (dims not whole tiles).
    auto& si = ts.make<QuantInt16Tensor>({1, 13, 63, 80});
    auto& so = ts.make<QuantInt16Tensor>({1, 13, 63, 80});
    auto* ss = static_cast<int16_t*>(si.raw_data());
    for (unsigned k = 0; k < 13 * 63 * 80; ++k) ss[k] = static_cast<int16_t>(k * 1 - 32768);
    // The ramp above ends at 65519 - 32768 = 32751; this write takes the top code through this
    // walk as well.
    ss[1] = 32767;
    ASSERT_EQ(tanh_16_impl(so, si, pw), 0);
    auto const* sq = static_cast<int16_t const*>(so.raw_data());
    for (unsigned k = 0; k < 13 * 63 * 80; ++k) ASSERT_EQ(sq[k], model_s(p, ss[k])) << p.M << " " << k;
    for (unsigned k = 0; k < 64; ++k) ASSERT_EQ(after_storage(so)[k], kCanary);
    // The rest of the signed codes.
    auto& si2 = ts.make<QuantInt16Tensor>({1, 1, 1, 65536 - 13 * 63 * 80});
    auto& so2 = ts.make<QuantInt16Tensor>({1, 1, 1, 65536 - 13 * 63 * 80});
    auto* ss2 = static_cast<int16_t*>(si2.raw_data());
    // 13 x 63 x 80 is 65520, which leaves 16 elements here: 32752 at k = 0 up to 32767 at k = 15.
    for (unsigned k = 0; k < 65536 - 13 * 63 * 80; ++k) ss2[k] = static_cast<int16_t>(k + 13 * 63 * 80 - 32768);
    ASSERT_EQ(tanh_16_impl(so2, si2, pw), 0);
    auto const* sq2 = static_cast<int16_t const*>(so2.raw_data());
    for (unsigned k = 0; k < 65536 - 13 * 63 * 80; ++k) ASSERT_EQ(sq2[k], model_s(p, ss2[k])) << k;
    // Crouton and wide crouton: every halfword of every block, padding included.
    auto& ci = ts.make<QUint16CroutonTensor>({1, 5, 63, 128});  // 64 blocks
    auto& co = ts.make<QUint16CroutonTensor>({1, 5, 63, 128});
    auto& wi = ts.make<QUint16H1WideCroutonTensor>({2, 1, 60, 512});  // 64 blocks
    auto& wo = ts.make<QUint16H1WideCroutonTensor>({2, 1, 60, 512});
    // The fills below index 64 blocks of 1024 halfwords, together exactly 65536 codes. Another
    // block count would leave codes out or index past the table, so the test stops here if the
    // dims stop giving 64.
    ASSERT_EQ(ci.blocktab_len(), 64u);
    ASSERT_EQ(wi.blocktab_len(), 64u);
    for (unsigned i = 0; i < 64; ++i)
      for (unsigned k = 0; k < 1024; ++k) {
        static_cast<uint16_t*>(*ci.blocktab_at(i))[k] = static_cast<uint16_t>(i * 1024 + k);
        // The wide tensor gets the codes in falling order, from 65535 in the first halfword of
        // block 0 to 0 in the last of block 63, so the two layouts place each code differently.
        static_cast<uint16_t*>(*wi.blocktab_at(i))[k] = static_cast<uint16_t>(65535 - i * 1024 - k);
      }
    ASSERT_EQ(tanh_16_impl(co, ci, pw), 0);
    ASSERT_EQ(tanh_16_impl(wo, wi, pw), 0);
    for (unsigned i = 0; i < 64; ++i)
      for (unsigned k = 0; k < 1024; ++k) {
        ASSERT_EQ(static_cast<uint16_t const*>(*co.blocktab_at(i))[k], model_u(p, i * 1024 + k)) << i << " " << k;
        ASSERT_EQ(static_cast<uint16_t const*>(*wo.blocktab_at(i))[k], model_u(p, 65535 - i * 1024 - k));
      }
  }
}

TEST(Tanh16, TheStatedEdgesAndTheLargeMultiplier) {
  Tensors ts;
  // One element of type T through the op.
  auto run = [&]<class T>(P16 const& p, typename T::element_type x) {
    auto& pw = ts.make<Int32Tensor>({1, 1, 1, 4});
    std::memcpy(pw.raw_data(), words(p).data(), 16);
    auto& i = ts.make<T>({1, 1, 1, 1});
    auto& o = ts.make<T>({1, 1, 1, 1});
    at(i, 0, 0, 0, 0) = x;
    EXPECT_EQ(tanh_16_impl(o, i, pw), 0);
    return at(o, 0, 0, 0, 0);
  };
  auto run_u = [&](P16 const& p, uint16_t x) { return run.template operator()<QuantUint16Tensor>(p, x); };
  auto run_s = [&](P16 const& p, int16_t x) { return run.template operator()<QuantInt16Tensor>(p, x); };
  const P16 t{32767, 10, 30000, 0}, sg{32767, 10, 30000, 1};
  // The centre code has distance 0, so y = 0 and the output is 32768 in both forms.
  EXPECT_EQ(run_u(t, 30000), 32768);
  // The distance 35535 times 32767, shifted by 10, is 1137085, which is capped at 65535; the cubic
  // then gives 32766, and 32766 + 32768 = 65534.
  EXPECT_EQ(run_u(t, 65535), 65534);
  EXPECT_EQ(run_u(t, 0), 1);
  EXPECT_EQ(run_u(sg, 30000), 32768);
  EXPECT_EQ(run_u(sg, 65535), 65534);
  EXPECT_EQ(run_u(sg, 0), 0);
  const P16 st{32767, 10, 0, 0}, ss{32767, 10, 0, 1};
  EXPECT_EQ(run_s(st, 0), 0);
  EXPECT_EQ(run_s(st, 32767), 32766);
  EXPECT_EQ(run_s(st, -32768), -32766);
  // The signed sigmoid halves the offset value: input 0 gives (0 + 32768) / 2 = 16384, and the top
  // gives (32766 + 32768) / 2 = 32767.
  EXPECT_EQ(run_s(ss, 0), 16384);
  EXPECT_EQ(run_s(ss, 32767), 32767);
  EXPECT_EQ(run_s(ss, -32768), 1);
  // A multiplier of 32768 or more: the product 65535 x 65535 (2^32 - 131071)
  // reads as negative, so the largest magnitude gives a = 0 (the centre).
  const P16 big{65535, 16, 0, 0};
  EXPECT_EQ(run_u(big, 65535), 32768);
  EXPECT_EQ(run_u(P16{40000, 15, 0, 1}, 65535), 32768);
  EXPECT_EQ(run_u(P16{40000, 15, 0, 1}, 53688), 32768);  // 53688 x 40000 = 2,147,520,000: past 2^31
  EXPECT_EQ(run_u(P16{40000, 15, 0, 1}, 53687), 65534);  // 2,147,480,000: below it, the top
  // Below 32768 the same values as a signed product would give.
  EXPECT_EQ(run_u(P16{32767, 15, 0, 0}, 40000), model_u(P16{32767, 15, 0, 0}, 40000));
}

// 100 halfwords are one 64-halfword vector and a tail of 36, so a full-vector store for the tail
// would damage the canaries behind the tensor.
TEST(Tanh16, AFlatTailOf100StoresExactly100) {
  Tensors ts;
  auto& pw = ts.make<Int32Tensor>({1, 1, 1, 4});
  const P16 p{25000, 14, 31000, 0};
  std::memcpy(pw.raw_data(), words(p).data(), 16);
  auto& i = ts.make<QuantUint16Tensor>({1, 1, 1, 100});
  auto& o = ts.make<QuantUint16Tensor>({1, 1, 1, 100});
  std::mt19937 rng(2);
  for (unsigned k = 0; k < 100; ++k) at(i, 0, 0, 0, k) = static_cast<uint16_t>(rng());
  ASSERT_EQ(tanh_16_impl(o, i, pw), 0);
  for (unsigned k = 0; k < 100; ++k) EXPECT_EQ(at(o, 0, 0, 0, k), model_u(p, at(i, 0, 0, 0, k)));
  for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(after_storage(o)[k], kCanary) << k;
}

// ---- swish and SwiGLU

struct PSw {
  // The parameter words of swish in tensor order. The first three mean the same as in P16, but
  // word 3 is the multiplier K1 here, not the form switch.
  uint32_t M, S;
  int32_t z, K1, A1, B1;
};
// Models swish as sigmoid(x) times (x - z), rescaled by K1 and offset by B1. With saturate_v false
// the 32-bit sum wraps instead, which lets a test show that the two readings differ.
uint16_t model_swish(PSw const& p, int64_t x, bool saturate_v = true) {
  // The sigmoid comes from the unsigned tanh model with its form switch fixed at 1.
  const int64_t s = model_u(P16{p.M, p.S, p.z, 1}, x);
  // s (x - z) + A1 is formed in 64 bits, so the exact sum is known before it is reduced to 32.
  int64_t V = s * x + p.A1 - s * int64_t{p.z};
  V = saturate_v ? s32(V) : static_cast<int32_t>(static_cast<uint32_t>(V));
  const int64_t W = s32(q31(V, p.K1) + p.B1);
  // Adding 4 before the shift by 3 rounds to nearest with halves upward: W = 20 gives 24 / 8 = 3.
  // Negative results end at 0.
  return static_cast<uint16_t>(u16(floor_shift(W + 4, 3)));
}
std::vector<int32_t> words(PSw const& p) { return {int32_t(p.M), int32_t(p.S), p.z, p.K1, p.A1, p.B1}; }

const PSw kSwish[] = {{32767, 15, 32768, 0x40000000, 1000, -50},        // the kernel's range
                      {20000, 14, 40000, 0x7FFFFFFF, -100000, 3000},    // the kernel's range
                      {32768, 16, 1000, 0x20000000, 5, 7},              // large s (x - z): saturated sums
                      {65535, 18, 0, 0x7FFFFFFF, 0, 0},                 // the same, and M above 32767
                      {0x7FFF1234, 12, 30000, -0x30000000, 1 << 20, -9}};

// Checks which halfwords the op writes as well as their values, since the crouton form handles a
// limited run of each block while the wide form covers all of it.
TEST(Swish16, FlatCroutonAndWideAgainstTheModelWithTheirRows) {
  for (PSw const& p : kSwish) {
    Tensors ts;
    auto& pw = ts.make<Int32Tensor>({1, 1, 1, 6});
    std::memcpy(pw.raw_data(), words(p).data(), 24);
    std::mt19937 rng(p.M);
    auto& fi = ts.make<QuantUint16Tensor>({1, 1, 1, 100});
    auto& fo = ts.make<QuantUint16Tensor>({1, 1, 1, 100});
    for (unsigned k = 0; k < 100; ++k) at(fi, 0, 0, 0, k) = static_cast<uint16_t>(rng());
    // Both ends of the code range are planted, because a random fill of 100 codes would rarely hit
    // them.
    at(fi, 0, 0, 0, 0) = 65535;
    at(fi, 0, 0, 0, 1) = 0;
    ASSERT_EQ(Swish_16_impl(fo, fi, pw), 0);
    for (unsigned k = 0; k < 100; ++k) ASSERT_EQ(at(fo, 0, 0, 0, k), model_swish(p, at(fi, 0, 0, 0, k))) << k;
    for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(after_storage(fo)[k], kCanary);
    // Crouton blocks: the first clamp(2 h, 3, 16) vectors of each block.
    for (uint32_t h : {1u, 3u, 8u, 16u}) {
      auto& ci = ts.make<QUint16CroutonTensor>({1, h, 8, 64});
      auto& co = ts.make<QUint16CroutonTensor>({1, h, 8, 64});
      for (unsigned i = 0; i < ci.blocktab_len(); ++i)
        for (unsigned k = 0; k < 1024; ++k) static_cast<uint16_t*>(*ci.blocktab_at(i))[k] = uint16_t(rng());
      ASSERT_EQ(Swish_16_impl(co, ci, pw), 0);
      // Halfwords written per block at 64 to a vector: h = 1 gives 3 vectors or 192, h = 3 gives 6
      // or 384, and h = 8 and h = 16 both give the whole 1024.
      const unsigned n = std::clamp(2 * h, 3u, 16u) * 64;
      for (unsigned i = 0; i < ci.blocktab_len(); ++i) {
        auto const* s = static_cast<uint16_t const*>(*ci.blocktab_at(i));
        auto const* o = static_cast<uint16_t const*>(*co.blocktab_at(i));
        // Past the first n halfwords the block must still hold the fill pattern 0xA5A5. Within
        // them padding lanes are computed like elements.
        for (unsigned k = 0; k < 1024; ++k)
          ASSERT_EQ(o[k], k < n ? model_swish(p, s[k]) : 0xA5A5) << h << " " << i << " " << k;
      }
    }
    auto& wi = ts.make<QUint16H1WideCroutonTensor>({1, 2, 40, 64});
    auto& wo = ts.make<QUint16H1WideCroutonTensor>({1, 2, 40, 64});
    for (unsigned i = 0; i < wi.blocktab_len(); ++i)
      for (unsigned k = 0; k < 1024; ++k) static_cast<uint16_t*>(*wi.blocktab_at(i))[k] = uint16_t(rng());
    ASSERT_EQ(Swish_16_impl(wo, wi, pw), 0);
    for (unsigned i = 0; i < wi.blocktab_len(); ++i)
      for (unsigned k = 0; k < 1024; ++k)
        ASSERT_EQ(static_cast<uint16_t const*>(*wo.blocktab_at(i))[k],
                  model_swish(p, static_cast<uint16_t const*>(*wi.blocktab_at(i))[k]));
  }
}

TEST(Swish16, LargeSumsSaturateAndTheUnitMultiplierScalesByAnEighth) {
  // z = 0, x = 65535: s (x - z) is about 2^32; wrapped it would give 0.
  const PSw big{32767, 13, 0, 0x7FFFFFFF, 0, 0};
  // Here s = 65534, so the exact sum is 65534 x 65535 = 4294770690. Saturated to 2^31 - 1 it ends
  // at 65535; wrapped it is -196606 and ends at 0.
  EXPECT_EQ(model_swish(big, 65535), 65535);
  EXPECT_EQ(model_swish(big, 65535, false), 0);
  Tensors ts;
  auto& pw = ts.make<Int32Tensor>({1, 1, 1, 6});
  std::memcpy(pw.raw_data(), words(big).data(), 24);
  auto& ci = ts.make<QUint16CroutonTensor>({1, 8, 4, 32});
  auto& co = ts.make<QUint16CroutonTensor>({1, 8, 4, 32});
  auto& fi = ts.make<QuantUint16Tensor>({1, 1, 1, 1});
  auto& fo = ts.make<QuantUint16Tensor>({1, 1, 1, 1});
  static_cast<uint16_t*>(*ci.blocktab_at(0))[5] = 65535;
  at(fi, 0, 0, 0, 0) = 65535;
  ASSERT_EQ(Swish_16_impl(co, ci, pw), 0);
  ASSERT_EQ(Swish_16_impl(fo, fi, pw), 0);
  EXPECT_EQ(static_cast<uint16_t const*>(*co.blocktab_at(0))[5], 65535);
  EXPECT_EQ(at(fo, 0, 0, 0, 0), 65535);
  // A1 = B1 = 0, K1 = 2^31 - 1: s (x - z) / 8 within a unit, 0 at or below z.
  const PSw unit{30000, 15, 40000, 0x7FFFFFFF, 0, 0};
  // The largest sum in this sweep is about 65534 x 25535 = 1673410690, below 2^31, so no
  // saturation enters the comparison with the floating-point value.
  for (int64_t x = 0; x < 65536; x += 7) {
    const int64_t s = model_u(P16{unit.M, unit.S, unit.z, 1}, x);
    const double want = std::min(65535.0, std::max(0.0, double(s) * double(x - unit.z) / 8.0));
    ASSERT_LE(std::fabs(model_swish(unit, x) - want), 1.0) << x;
    // At or below z the sum is not positive, so after rounding and clamping the answer is exactly
    // 0 and the tolerance of one unit does not apply.
    if (x <= unit.z) {
      ASSERT_EQ(model_swish(unit, x), 0) << x;
    }
  }
}

// SwiGLU's eleven words: the six swish words, then zg, K2, A2, B2 and zb.
struct PGlu {
  PSw sw;
  int32_t zg, K2, A2, B2, zb;
};
// Passes a through a swish-like gate g, then multiplies the gate with b. The stages differ from
// model_swish in overflow and rounding, so that model cannot be reused for the gate.
uint16_t model_glu(PGlu const& p, int64_t a, int64_t b) {
  const uint32_t s = model_u(P16{p.sw.M, p.sw.S, p.sw.z, 1}, a);
  // The sum is taken in uint32_t and wraps modulo 2^32, where the swish model saturates. Unsigned
  // arithmetic is needed because signed overflow is undefined.
  const int32_t V1 = static_cast<int32_t>(s * uint32_t(a) + uint32_t(p.sw.A1) - s * uint32_t(p.sw.z));
  const int64_t W1 = s32(q31(V1, p.sw.K1) + p.sw.B1);
  // No rounding term here: W1 = 15 gives g = 1, while adding 4 first would give 2.
  const int64_t g = u16(floor_shift(W1, 3));
  // Expanded form of (g - zb)(b - zg) + A2 - zg zb, again modulo 2^32. The final shift further
  // down does round.
  const int32_t V2 = static_cast<int32_t>(uint32_t(g) * uint32_t(b) + uint32_t(p.A2) -
                                          (uint32_t(g) * uint32_t(p.zg) + uint32_t(b) * uint32_t(p.zb)));
  const int64_t W2 = s32(q31(V2, p.K2) + p.B2);
  return static_cast<uint16_t>(u16(floor_shift(W2 + 4, 3)));
}
std::vector<int32_t> words(PGlu const& p) {
  std::vector<int32_t> w = words(p.sw);
  for (int32_t v : {p.zg, p.K2, p.A2, p.B2, p.zb}) w.push_back(v);
  return w;
}
const PGlu kGlu[] = {{{32767, 15, 32768, 0x40000000, 100, -5}, 200, 0x30000000, 3000, 40, 32768},
                     {{50000, 17, 20000, 0x7FFFFFFF, -7, 9}, 0, 0x7FFFFFFF, 0, 0, 0},
                     {{1234, 4, 0, -0x40000000, 1 << 24, 3}, 65535, 0x01000000, -5, 1 << 16, 100}};

TEST(SwiGLU16, RowsPerBlockAgainstTheModel) {
  for (PGlu const& p : kGlu)
    for (uint32_t h : {1u, 3u, 8u, 16u}) {
      Tensors ts;
      auto& pw = ts.make<Int32Tensor>({1, 1, 1, 11});
      std::memcpy(pw.raw_data(), words(p).data(), 44);
      auto& a = ts.make<QUint16CroutonTensor>({1, h, 8, 64});
      auto& b = ts.make<QUint16CroutonTensor>({1, h, 8, 64});
      auto& o = ts.make<QUint16CroutonTensor>({1, h, 8, 64});
      std::mt19937 rng(h);
      for (unsigned i = 0; i < a.blocktab_len(); ++i)
        for (unsigned k = 0; k < 1024; ++k) {
          static_cast<uint16_t*>(*a.blocktab_at(i))[k] = uint16_t(rng());
          static_cast<uint16_t*>(*b.blocktab_at(i))[k] = uint16_t(rng());
        }
      ASSERT_EQ(swiglu_16_impl(o, a, b, pw), 0);
      // Here a row is 128 halfwords, with no minimum of three vectors as in swish: h = 1 writes
      // 128 and h = 8 or more writes all 1024.
      const unsigned n = std::min(h, 8u) * 128;
      for (unsigned i = 0; i < a.blocktab_len(); ++i) {
        auto const* x = static_cast<uint16_t const*>(*a.blocktab_at(i));
        auto const* y = static_cast<uint16_t const*>(*b.blocktab_at(i));
        auto const* r = static_cast<uint16_t const*>(*o.blocktab_at(i));
        for (unsigned k = 0; k < 1024; ++k)
          ASSERT_EQ(r[k], k < n ? model_glu(p, x[k], y[k]) : 0xA5A5) << h << " " << i << " " << k;
      }
    }
}

// The line appears at log level 11 and not at 10, one per call. The text is compared whole, so the
// number after the file name and the spelling of the function signature are part of the
// expectation.
TEST(Swish16, TheDebugLineCarriesTheSignatureAndTheDims) {
  Tensors ts;
  auto& pw = ts.make<Int32Tensor>({1, 1, 1, 6});
  std::memcpy(pw.raw_data(), words(kSwish[0]).data(), 24);
  auto& fi = ts.make<QuantUint16Tensor>({1, 2, 3, 5});
  auto& fo = ts.make<QuantUint16Tensor>({1, 2, 3, 5});
  auto& wi = ts.make<QUint16H1WideCroutonTensor>({2, 1, 40, 64});
  auto& wo = ts.make<QUint16H1WideCroutonTensor>({2, 1, 40, 64});
  {
    zp_test::LogCapture log(10);
    ASSERT_EQ(Swish_16_impl(fo, fi, pw), 0);
    EXPECT_TRUE(log.messages().empty());
  }
  zp_test::LogCapture log(11);
  ASSERT_EQ(Swish_16_impl(fo, fi, pw), 0);
  ASSERT_EQ(Swish_16_impl(wo, wi, pw), 0);
  ASSERT_EQ(log.messages().size(), 2u);
  EXPECT_EQ(log.messages()[0].level, 11);
  EXPECT_EQ(log.messages()[0].text,
            "swish_16.cpp:82:GraphStatus Swish_16_impl(TType &, const TType &, const Int32Tensor &) [TType = "
            "ConcreteTensor<Tdefs::QuantUint16>], dims=1x2x3x5\n");
  EXPECT_EQ(log.messages()[1].text,
            "swish_16.cpp:82:GraphStatus Swish_16_impl(TType &, const TType &, const Int32Tensor &) [TType = "
            "ConcreteTensor<Tdefs::QUint16H1WideCrouton>], dims=2x1x40x64\n");
}

// A boundary value (its low or high word) or a random word.
int32_t fuzz_word(std::mt19937& rng) {
  // The modulus requires at least five entries in the boundary table. The draw happens even when
  // the random word is returned, so changing it shifts the sequence for a given seed.
  const uint64_t b = zp_test::kBoundaryValues[rng() % 5];
  switch (rng() % 3) {
    case 0:
      return static_cast<int32_t>(b);
    case 1:
      return static_cast<int32_t>(b >> 32);
    default:
      return static_cast<int32_t>(rng());
  }
}

// Feeds the same eleven words to all the ops and compares each with its model. The trace prints
// the iteration and the seed, so a failure can be repeated.
TEST(Activation16Fuzz, BoundaryParameterWordsAgainstTheModels) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x131, 200);
  std::mt19937 rng(plan.seed);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    SCOPED_TRACE(::testing::Message() << "iteration " << it << " seed " << plan.seed);
    zp_test::FuzzInputScope bound("the op", it);
    std::vector<int32_t> w(11);
    for (auto& v : w) v = rng() % 2 ? fuzz_word(rng) : static_cast<int32_t>(rng() % 65536);
    // Most shifts stay below 24, where the curve has shape; about one in three is a fuzz word,
    // which reaches the very large shifts that give a = 0.
    w[1] = rng() % 3 == 0 ? fuzz_word(rng) : static_cast<int32_t>(rng() % 24);
    Tensors ts;
    auto& pw = ts.make<Int32Tensor>({1, 1, 1, 11});
    std::memcpy(pw.raw_data(), w.data(), 44);
    // One tensor is read in three ways: word 3 is the form switch for tanh and K1 for swish, and
    // SwiGLU continues the swish words with words 6 to 10.
    const P16 pt{uint32_t(w[0]), uint32_t(w[1]), w[2], w[3]};
    const PSw ps{uint32_t(w[0]), uint32_t(w[1]), w[2], w[3], w[4], w[5]};
    const PGlu pg{ps, w[6], w[7], w[8], w[9], w[10]};
    auto& ui = ts.make<QuantUint16Tensor>({1, 1, 1, 200});
    auto& uo = ts.make<QuantUint16Tensor>({1, 1, 1, 200});
    auto& si = ts.make<QuantInt16Tensor>({1, 2, 5, 20});
    auto& so = ts.make<QuantInt16Tensor>({1, 2, 5, 20});
    auto& a = ts.make<QUint16CroutonTensor>({1, 8, 4, 32});
    auto& b = ts.make<QUint16CroutonTensor>({1, 8, 4, 32});
    auto& o = ts.make<QUint16CroutonTensor>({1, 8, 4, 32});
    auto& o2 = ts.make<QUint16CroutonTensor>({1, 8, 4, 32});
    const uint16_t edge[] = {0, 1, 32767, 32768, 65534, 65535};
    // About a quarter of the codes come from the edge list, which holds the ends and the middle of
    // both the signed and unsigned ranges.
    auto code = [&] { return rng() % 4 == 0 ? edge[rng() % 6] : static_cast<uint16_t>(rng()); };
    for (unsigned k = 0; k < 200; ++k) at(ui, 0, 0, 0, k) = code();
    for (unsigned k = 0; k < 200; ++k) static_cast<int16_t*>(si.raw_data())[k] = static_cast<int16_t>(code());
    auto* pa = static_cast<uint16_t*>(*a.blocktab_at(0));
    auto* pb = static_cast<uint16_t*>(*b.blocktab_at(0));
    for (unsigned k = 0; k < 1024; ++k) {
      pa[k] = code();
      pb[k] = code();
    }
    ASSERT_EQ(tanh_16_impl(uo, ui, pw), 0);
    ASSERT_EQ(tanh_16_impl(so, si, pw), 0);
    for (unsigned k = 0; k < 200; ++k) {
      ASSERT_EQ(at(uo, 0, 0, 0, k), model_u(pt, at(ui, 0, 0, 0, k))) << k;
      ASSERT_EQ(static_cast<int16_t*>(so.raw_data())[k], model_s(pt, static_cast<int16_t*>(si.raw_data())[k])) << k;
    }
    // Reuses uo, so this call has to come after the tanh results in it have been compared.
    ASSERT_EQ(Swish_16_impl(uo, ui, pw), 0);
    ASSERT_EQ(Swish_16_impl(o, a, pw), 0);
    for (unsigned k = 0; k < 200; ++k) ASSERT_EQ(at(uo, 0, 0, 0, k), model_swish(ps, at(ui, 0, 0, 0, k))) << k;
    // With height 8 the row rule gives 16 vectors, so all 1024 halfwords of the single block are
    // computed.
    for (unsigned k = 0; k < 1024; ++k) ASSERT_EQ(static_cast<uint16_t*>(*o.blocktab_at(0))[k], model_swish(ps, pa[k]));
    ASSERT_EQ(swiglu_16_impl(o2, a, b, pw), 0);
    for (unsigned k = 0; k < 1024; ++k)
      ASSERT_EQ(static_cast<uint16_t*>(*o2.blocktab_at(0))[k], model_glu(pg, pa[k], pb[k])) << k;
    ASSERT_TRUE(canaries_ok(uo) && canaries_ok(so));
  }
}

// Each parameter tensor is one word short of what its op needs. The op must return an error, log
// both counts and leave the output as it was.
TEST(Activation16, ShortParameterTensorsAreRefused) {
  zp_test::LogCapture log(0);
  Tensors ts;
  auto& pw = ts.make<Int32Tensor>({1, 1, 1, 3});
  auto& i = ts.make<QuantUint16Tensor>({1, 1, 1, 10});
  auto& o = ts.make<QuantUint16Tensor>({1, 1, 1, 10});
  EXPECT_NE(tanh_16_impl(o, i, pw), 0);
  auto& pw5 = ts.make<Int32Tensor>({1, 1, 1, 5});
  EXPECT_NE(Swish_16_impl(o, i, pw5), 0);
  // One check covers both refused calls, since tanh and swish were given the same output.
  EXPECT_TRUE(untouched(o));
  auto& pw10 = ts.make<Int32Tensor>({1, 1, 1, 10});
  auto& c = ts.make<QUint16CroutonTensor>({1, 8, 4, 32});
  auto& co = ts.make<QUint16CroutonTensor>({1, 8, 4, 32});
  EXPECT_NE(swiglu_16_impl(co, c, c, pw10), 0);
  EXPECT_TRUE(blocks_untouched(co));
  EXPECT_TRUE(log.contains("tanh_16: the parameter tensor holds 3 words, not 4"));
  EXPECT_TRUE(log.contains("Swish_16: the parameter tensor holds 5 words, not 6"));
  EXPECT_TRUE(log.contains("SwiGLU_16: the parameter tensor holds 10 words, not 11"));
}

TEST(Activation16Signatures, TheRegisteredSignaturesPackagesAndOpFlags) {
  using Row = RegisteredRow;
  const std::set<Row> got = registered_rows({"unary/tanh_16.cpp", "unary/swish_16.cpp", "unary/swiglu.cpp"});
  std::set<Row> want;
  for (std::string op : {"tanh_16", "sigmoid_16"}) {
    // The tags with h are the signed forms and those with H the unsigned ones. Swish and SwiGLU
    // below have no signed form, and the wide layouts belong to a package of their own.
    for (std::string c : {"fh", "Fh", "fH", "FH", "cH", "CH"}) want.insert({"q::" + op, op + "@" + c + "*2.fi", "core", 0x52});
    for (std::string c : {"w1H", "W1H"}) want.insert({"q::" + op, op + "@" + c + "*2.fi", "Qu16_h1w32d32", 0x52});
  }
  for (std::string c : {"fH", "FH", "cH", "CH"}) want.insert({"q::Swish_16", "Swish_16@" + c + "*2.fi", "core", 0x52});
  for (std::string c : {"w1H", "W1H"})
    want.insert({"q::Swish_16", "Swish_16@" + c + "*2.fi", "Qu16_h1w32d32", 0x52});
  for (std::string c : {"cH", "CH"}) want.insert({"q::SwiGLU_16", "SwiGLU_16@" + c + "*3.fi", "core", 0x62});
  EXPECT_EQ(got, want);
  for (auto const& r : want) {
    const std::string& sig = std::get<1>(r);
    const bool wide = sig.find("w1H") != std::string::npos || sig.find("W1H") != std::string::npos;
    // Every swish signature and every wide one carries the larger flag word; the remaining tanh
    // and sigmoid forms and SwiGLU carry 0x4.
    const uint32_t f = sig.starts_with("Swish_16") || wide ? 0x400004u : 0x4u;
    // The second argument matches the input count: SwiGLU has two data inputs and the parameters,
    // the others one and the parameters.
    EXPECT_EQ(op_flags_of(sig, sig.starts_with("SwiGLU") ? 3 : 2), f) << sig;
  }
}

// Wraps parameter words as a constant 1 x 1 x 1 x N operand, so N follows from the words function
// used.
OpTensor params(std::vector<int32_t> const& w) {
  OpTensor t{"fi", {1, 1, 1, uint32_t(w.size())}, 0, 1.0f, bytes_of(w)};
  t.constant = true;
  return t;
}

TEST(Activation16Graphs, EverySignatureFromItsSignatureThroughTheInterface) {
  OpRunner runner;
  const std::vector<std::vector<uint32_t>> shapes = {{1, 3, 40, 70}, {2, 9, 5, 33}};
  for (std::string op : {"tanh_16", "sigmoid_16"})
    for (std::string tag : {"fh", "Fh", "fH", "FH", "cH", "CH", "w1H", "W1H"})
      for (int p3 : {0, 1}) {
        // The form follows P3, not the op's name.
        const P16 p{30000, 14, tag[1] == 'h' ? 0 : 31000, p3};
        for (auto const& dims : shapes) {
          OpTensor in = tensor_of(tag, dims, 4);
          auto r = runner.run(op + "@" + tag + "*2.fi", {in, params(words(p))}, like(in));
          ASSERT_EQ(r.load, 0) << op << tag;
          ASSERT_EQ(r.status, 0) << op << tag;
          ASSERT_EQ(r.elements.size(), in.elements.size());
          for (uint32_t k = 0; k < in.count(); ++k) {
            uint16_t x, y;
            std::memcpy(&x, &in.elements[2 * k], 2);
            std::memcpy(&y, &r.elements[2 * k], 2);
            // The second letter of the tag picks the model. For the wide tags it is the digit 1,
            // so they go to the unsigned model, as they should.
            const uint16_t want = tag[1] == 'h' ? uint16_t(model_s(p, int16_t(x))) : model_u(p, x);
            ASSERT_EQ(y, want) << op << tag << " " << k;
          }
        }
      }
  for (std::string tag : {"fH", "FH", "cH", "CH", "w1H", "W1H"})
    for (auto const& dims : shapes) {
      OpTensor in = tensor_of(tag, dims, 5);
      // Set 2 has z = 1000, so large codes saturate the sum and this path is covered through the
      // interface too.
      auto r = runner.run("Swish_16@" + tag + "*2.fi", {in, params(words(kSwish[2]))}, like(in));
      ASSERT_EQ(r.load, 0) << tag;
      ASSERT_EQ(r.status, 0) << tag;
      for (uint32_t k = 0; k < in.count(); ++k) {
        uint16_t x, y;
        std::memcpy(&x, &in.elements[2 * k], 2);
        std::memcpy(&y, &r.elements[2 * k], 2);
        ASSERT_EQ(y, model_swish(kSwish[2], x)) << tag << " " << k;
      }
    }
  for (std::string tag : {"cH", "CH"})
    for (auto const& dims : shapes) {
      OpTensor a = tensor_of(tag, dims, 6), b = tensor_of(tag, dims, 7);
      auto r = runner.run("SwiGLU_16@" + tag + "*3.fi", {a, b, params(words(kGlu[0]))}, like(a));
      ASSERT_EQ(r.load, 0) << tag;
      ASSERT_EQ(r.status, 0) << tag;
      for (uint32_t k = 0; k < a.count(); ++k) {
        uint16_t x, y, z;
        std::memcpy(&x, &a.elements[2 * k], 2);
        std::memcpy(&y, &b.elements[2 * k], 2);
        // Elements are stored as bytes, two per code, so each code is copied out rather than read
        // through a cast pointer.
        std::memcpy(&z, &r.elements[2 * k], 2);
        ASSERT_EQ(z, model_glu(kGlu[0], x, y)) << tag << " " << k;
      }
    }
}

}  // namespace
}  // namespace tanh_swish_16_test
}  // namespace ops_int_test
