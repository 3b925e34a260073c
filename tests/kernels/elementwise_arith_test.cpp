// The elementwise arithmetic kernels against references written in exact
// integer arithmetic (floor divisions of whole products, no split multipliers,
// no lane tricks), over random operands and tables of parameters inside the
// ranges the ops guarantee. Outputs live in canary buffers: a byte written
// outside the stated elements or vectors shows as a changed canary.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "canary.h"
#include "elementwise_kernels.h"
#include "sarn_conventions.h"
#include "tests/kernels/add_u8_model.h"

namespace elementwise_arith_test {
namespace {

using kernels_test::CanaryBuffer;
using kernels_test::SourceBuffer;

// ---- exact references ----

template <typename T>
T sat(int64_t v) {
  // Clamps while still in 64 bits, so the narrowing cast cannot wrap.
  return static_cast<T>(std::clamp<int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}
// Floors for negative x too, where the built-in division would truncate: x = -3 and d = 2 give -(4
// / 2) = -2. d must be positive.
int64_t floor_div(int64_t x, int64_t d) { return x >= 0 ? x / d : -((-x + d - 1) / d); }
// Rounding right shift with halves upward: 3 by 1 gives 2 and -3 by 1 gives -1. A shift of 0 is
// taken apart because its half would need a shift by -1.
int64_t rsh(int64_t x, unsigned s) { return s == 0 ? x : floor_div(x + (int64_t{1} << (s - 1)), int64_t{1} << s); }
// Reads the low 32 bits as two's complement, the way a 32-bit lane that wrapped would be read.
int64_t as_signed32(int64_t v) {
  v &= 0xFFFFFFFFll;
  return v >= 0x80000000ll ? v - 0x100000000ll : v;
}
int64_t as_signed16(int64_t v) {
  v &= 0xFFFF;
  return v >= 0x8000 ? v - 0x10000 : v;
}

// Output is about (a A + b B) / 256 plus bias, over 2^s. Of bias the low 16 bits count, read as
// signed.
struct AddU8P {
  int32_t A, B, s, bias;
};
// With A = B = 4096, s = 4 and bias 0, the operands 100 and 50 give t = 2400 and then 150. The
// int16 saturation comes before the rounding shift, and swapping the two would change results at
// large biases.
uint8_t ref_add_u8(unsigned a, unsigned b, AddU8P p) {
  const int64_t t = floor_div(int64_t{a} * p.A + int64_t{b} * p.B, 256);
  return sat<uint8_t>(rsh(sat<int16_t>(t + as_signed16(p.bias)), static_cast<unsigned>(p.s)));
}

// The 16-bit weights A and B are unsigned, and the weighted sum is halved before a 32-bit bias is
// added.
struct AddU16P {
  int32_t A, B, s, bias;
};
// The tail shared by the add, subtract and masked references: saturate to int32 after the bias,
// shift with rounding, saturate to the output range.
uint16_t finish_u16(int64_t t, AddU16P p) {
  return sat<uint16_t>(rsh(sat<int32_t>(t + p.bias), static_cast<unsigned>(p.s)));
}
uint16_t ref_add_u16(unsigned a, unsigned b, AddU16P p) {
  return finish_u16(floor_div(int64_t{a} * p.A + int64_t{b} * p.B, 2), p);
}
// Each product is wrapped to a signed 32-bit value before the subtraction, so it is not simply a A
// - b B: 65535 * 65535 counts as -131071.
uint16_t ref_sub_u16(unsigned a, unsigned b, AddU16P p) {
  return finish_u16(floor_div(as_signed32(int64_t{a} * p.A) - as_signed32(int64_t{b} * p.B), 2), p);
}
// Operands already complemented where masked.
uint16_t ref_masked_u16(unsigned a, unsigned b, AddU16P p) {
  // The sum wraps modulo 2^32 and is halved as unsigned, whereas ref_add_u16 keeps the carry. The
  // forms part ways once the weighted sum reaches 2^32.
  return finish_u16(((int64_t{a} * p.A + int64_t{b} * p.B) & 0xFFFFFFFFll) / 2, p);
}

// M and off are read through their low 16 bits. The low byte of offsets multiplies a and the next
// byte multiplies b.
struct MulU8P {
  int32_t M;
  uint32_t offsets;
  int32_t kc, off, s;
};
// The two forms round in different places: rsh0 rounds the multiplication and truncates the final
// shift, the other floors the multiplication and rounds the shift. With t = 15, M = 0x4000, off =
// 0 and s = 0 that gives 8 against 7.
uint8_t ref_mul_u8(unsigned a, unsigned b, MulU8P p, bool rsh0) {
  // t = kc + a b - (a byte0 + b byte1) modulo 2^16, read as signed.
  const int64_t t = as_signed16(int64_t{p.kc} + int64_t{a} * b - int64_t{a} * (p.offsets & 0xFF) -
                                int64_t{b} * ((p.offsets >> 8) & 0xFF));
  const int64_t m = as_signed16(p.M);
  // The saturation acts at t = M = -32768, where the quotient is 32768 and becomes 32767.
  const int64_t y = sat<int16_t>(rsh0 ? floor_div(t * m + (1 << 14), 1 << 15) : floor_div(t * m, 1 << 15));
  const int64_t x = sat<int16_t>(y + as_signed16(p.off));
  // A negative s counts as no shift.
  const unsigned s = p.s > 0 ? static_cast<unsigned>(p.s) : 0u;
  return sat<uint8_t>(rsh0 ? floor_div(x, int64_t{1} << s) : rsh(x, s));
}

// wb is multiplied by b and wa by a, each through its low 16 bits. With kc = wa * wb the sum
// becomes (a - wb)(b - wa), so wb is the zero point of a and wa that of b.
struct MulU16P {
  int32_t M;
  uint32_t wb, wa;
  int32_t kc, off;
};
uint16_t ref_mul_u16(unsigned a, unsigned b, MulU16P p) {
  // t = a b + kc - (b wb + a wa) modulo 2^32, read as signed.
  const int64_t t = as_signed32(int64_t{a} * b + p.kc - int64_t{b} * (p.wb & 0xFFFF) - int64_t{a} * (p.wa & 0xFFFF));
  // The product of two 32-bit values fits int64. INT_MIN times INT_MIN gives 2^31 after the
  // division, which saturates to INT_MAX.
  const int64_t y = sat<int32_t>(floor_div(t * p.M, int64_t{1} << 31));
  return sat<uint16_t>(rsh(sat<int32_t>(y + p.off), 3));
}

// ---- parameter tables ----

std::vector<AddU8P> add_u8_params() {
  std::vector<AddU8P> v = {{4096, 4096, 4, 0},     {0, 0, 3, 0x7FFF0123}, {8191, -8191, 0, -32768},
                           {-8191, 8191, 7, 32767}, {16383, 0, 7, -1},     {-3000, 5000, 5, 1234},
                           {127, 128, 1, -77},      {-16383, 0, 2, 500}};
  std::mt19937 rng(11);
  for (int i = 0; i < 24; ++i) {
    // A lies in -8191..8191 and B fills what is left, so |A| + |B| stays within 16383. The
    // weighted sum is then at most 255 * 16383 / 256, about 16319, which fits int16 before the
    // bias.
    const int32_t A = static_cast<int32_t>(rng() % 16383) - 8191;
    const int32_t room = 16383 - std::abs(A);
    const int32_t B = static_cast<int32_t>(rng() % static_cast<uint32_t>(2 * room + 1)) - room;
    // The whole random word is passed as bias, so its high half must be ignored by the kernel.
    v.push_back({A, B, static_cast<int32_t>(rng() % 8), static_cast<int32_t>(rng())});
  }
  return v;
}

std::vector<AddU16P> add_u16_params() {
  std::vector<AddU16P> v = {{32767, 32767, 15, 0}, {0, 0, 4, -5}, {65535, 65535, 0, INT_MIN}, {1, 65535, 15, INT_MAX},
                            {20000, 20000, 0, -1000000}};
  std::mt19937 rng(12);
  // Shifting the random bias by 0 to 15 mixes small biases, which leave the output in range, with
  // large ones that saturate.
  for (int i = 0; i < 24; ++i)
    v.push_back({static_cast<int32_t>(rng() & 0xFFFF), static_cast<int32_t>(rng() & 0xFFFF),
                 static_cast<int32_t>(rng() % 16), static_cast<int32_t>(rng()) >> (rng() % 16)});
  return v;
}

std::vector<MulU8P> mul_u8_params() {
  std::vector<MulU8P> v = {{0x4000, 0, 0, 0, 0},          {-32768, 0x8080, 16384, 0, 7}, {32767, 0xFF01, -1, 200, 1},
                           {-32768, 0, 0, -32768, 3},     {12345, 0x1234, 4660, -9, 5}};
  std::mt19937 rng(13);
  for (int i = 0; i < 24; ++i)
    v.push_back({static_cast<int32_t>(rng()), static_cast<uint32_t>(rng()), static_cast<int32_t>(rng()),
                 static_cast<int32_t>(rng()) >> 20, static_cast<int32_t>(rng() % 8)});
  return v;
}

std::vector<MulU16P> mul_u16_params() {
  std::vector<MulU16P> v = {{INT_MIN, 0, 0, INT_MIN, 0},   {INT_MAX, 0x8000, 0x8000, 0x40000000, 4},
                            {0x40000000, 0, 0, 0, 3},     {-0x40000000, 65535, 1, 123456, -77},
                            {1 << 20, 0x00010001u * 300, 0x00010001u * 7, 2100, 32768}};
  std::mt19937 rng(14);
  for (int i = 0; i < 24; ++i) {
    // The random zero points are repeated in both halves of the word, as in the last row of the
    // table, while the reference reads one half.
    const uint32_t wb = rng() & 0xFFFF, wa = rng() & 0xFFFF;
    v.push_back({static_cast<int32_t>(rng()), wb | wb << 16, wa | wa << 16, static_cast<int32_t>(rng()),
                 static_cast<int32_t>(rng()) >> (rng() % 20)});
  }
  return v;
}

// ---- flat harness ----

// Lengths: every tail below one vector of 128 bytes, and a few whole-vector runs.
std::vector<int32_t> flat_lengths(unsigned elem) {
  // For 16-bit elements this is 0 to 64 and then 133, 197 and 453; the extra 5 leaves a short tail
  // after the whole vectors.
  std::vector<int32_t> n;
  for (int32_t i = 0; i <= static_cast<int32_t>(128 / elem); ++i) n.push_back(i);
  for (int32_t k : {2, 3, 7}) n.push_back(k * static_cast<int32_t>(128 / elem) + 5);
  return n;
}

// Runs kernel(out, a, b, n) for every length with the output at byte offset
// out_at of a canary buffer; ref(i, a, b) gives output element i.
template <typename T, typename In, typename K, typename R>
void check_flat(char const* what, unsigned out_at, K kernel, R ref, uint32_t seed) {
  for (int32_t n : flat_lengths(sizeof(T))) {
    const size_t bytes = size_t(n) * sizeof(T);
    // The four extra bytes keep the sources non-empty at n = 0. Changing the seeds with n gives
    // different operands for each length.
    SourceBuffer sa(size_t(n) * sizeof(In) + 4, 0, seed + 1 + n), sb(size_t(n) * sizeof(In) + 4, 0, seed + 2 + n);
    // 256 spare bytes follow the output, room for two whole vectors of overrun to be seen.
    CanaryBuffer out(out_at + bytes + 256, seed + 3 + n);
    auto const* a = reinterpret_cast<In const*>(sa.data());
    auto const* b = reinterpret_cast<In const*>(sb.data());
    for (int32_t i = 0; i < n; ++i) {
      const T v = ref(a[i], b[i]);
      // Copied byte by byte, because out_at may put the element at an address its type is not
      // aligned to.
      std::memcpy(out.expected() + out_at + size_t(i) * sizeof(T), &v, sizeof v);
    }
    kernel(reinterpret_cast<T*>(out.data() + out_at), a, b, n);
    EXPECT_MATCHES_REFERENCE(out, what << " n=" << n << " at " << out_at);
    // Stops at the first failing length, since the longer ones would mostly repeat the same
    // mismatch.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ElementwiseFlat, AddU8MatchesExactWeightedSum) {
  for (AddU8P p : add_u8_params()) {
    SCOPED_TRACE(::testing::Message() << "A=" << p.A << " B=" << p.B << " s=" << p.s << " bias=" << p.bias);
    check_flat<uint8_t, uint8_t>(
        "add_flat_u8", 0,
        [&](uint8_t* o, uint8_t const* a, uint8_t const* b, int32_t n) {
          elementwise_add_flat_u8(o, a, b, n, p.A, p.B, p.s, p.bias);
        },
        [&](unsigned a, unsigned b) { return ref_add_u8(a, b, p); }, static_cast<uint32_t>(p.A * 7 + p.B));
  }
}

TEST(ElementwiseFlat, AddU8WithZeroMultipliersGivesTheShiftedBiasOnly) {
  // Several of these differ from their low halfword: 0x12340100 must act as 256, and 0xFFFF8000 as
  // -32768.
  for (int32_t bias : {0, 0x12340100, -300, 0x00007FFF, static_cast<int32_t>(0xFFFF8000u), 2000}) {
    for (int32_t s = 0; s < 8; ++s) {
      // With both multipliers 0 the operands drop out. A bias of 256 and s = 4 give 16 for
      // whatever is in a and b.
      const uint8_t want = sat<uint8_t>(rsh(as_signed16(bias), static_cast<unsigned>(s)));
      check_flat<uint8_t, uint8_t>(
          "add_flat_u8 A=B=0", 0,
          [&](uint8_t* o, uint8_t const* a, uint8_t const* b, int32_t n) {
            elementwise_add_flat_u8(o, a, b, n, 0, 0, s, bias);
          },
          [&](unsigned, unsigned) { return want; }, static_cast<uint32_t>(s));
    }
  }
}

TEST(ElementwiseFlat, AddAndSubU16MatchExactFormulasAtAnyAlignment) {
  for (AddU16P p : add_u16_params()) {
    SCOPED_TRACE(::testing::Message() << "A=" << p.A << " B=" << p.B << " s=" << p.s << " bias=" << p.bias);
    // 126 puts the first halfword just before a 128-byte boundary counted from the start of the
    // buffer, so the rest begins on the next vector.
    for (unsigned at : {0u, 2u, 6u, 126u}) {
      check_flat<uint16_t, uint16_t>(
          "add_flat_u16", at,
          [&](uint16_t* o, uint16_t const* a, uint16_t const* b, int32_t n) {
            elementwise_add_flat_u16(o, a, b, n, p.A, p.B, p.s, p.bias);
          },
          [&](unsigned a, unsigned b) { return ref_add_u16(a, b, p); }, at);
      check_flat<uint16_t, uint16_t>(
          "sub_flat_u16", at,
          [&](uint16_t* o, uint16_t const* a, uint16_t const* b, int32_t n) {
            elementwise_sub_flat_u16(o, a, b, n, p.A, p.B, p.s, p.bias);
          },
          [&](unsigned a, unsigned b) { return ref_sub_u16(a, b, p); }, at + 1);
    }
  }
}

TEST(ElementwiseFlat, MulU8ChoosesItsRoundingByTheShift) {
  for (MulU8P p : mul_u8_params()) {
    SCOPED_TRACE(::testing::Message() << "M=" << p.M << " offsets=" << p.offsets << " s=" << p.s);
    // 0 and -2 both select the rounding in the multiplication, which the reference receives as q.s
    // <= 0. The output offset s & 3 moves along with it: -2 gives 2.
    for (int32_t s : {p.s, 0, -2}) {
      MulU8P q = p;
      q.s = s;
      check_flat<uint8_t, uint8_t>(
          "mul_flat_u8", static_cast<unsigned>(s & 3),
          [&](uint8_t* o, uint8_t const* a, uint8_t const* b, int32_t n) {
            elementwise_mul_flat_u8(o, a, b, n, q.M, q.offsets, q.kc, q.off, q.s);
          },
          [&](unsigned a, unsigned b) { return ref_mul_u8(a, b, q, q.s <= 0); }, static_cast<uint32_t>(q.M));
    }
  }
}

TEST(ElementwiseFlat, MulU16AndItsScalarFormMatchTheLaneProduct) {
  for (MulU16P p : mul_u16_params()) {
    SCOPED_TRACE(::testing::Message() << "M=" << p.M << " wb=" << p.wb << " wa=" << p.wa << " kc=" << p.kc);
    check_flat<uint16_t, uint16_t>(
        "mul_flat_u16", 2,
        [&](uint16_t* o, uint16_t const* a, uint16_t const* b, int32_t n) {
          elementwise_mul_flat_u16(o, a, b, n, p.M, p.wb, p.wa, p.kc, p.off);
        },
        [&](unsigned a, unsigned b) { return ref_mul_u16(a, b, p); }, static_cast<uint32_t>(p.kc));
    // The reference uses the low halfword, while the kernel gets it with 0xABCD above, so a kernel
    // that let the high half in would fail.
    const uint32_t scalar = static_cast<uint32_t>(p.kc) & 0xFFFF;
    check_flat<uint16_t, uint16_t>(
        "mul1111_flat_u16", 0,
        [&](uint16_t* o, uint16_t const* a, uint16_t const*, int32_t n) {
          elementwise_mul1111_flat_u16(o, a, scalar | 0xABCD0000u, n, p.M, p.wb, p.wa, p.kc, p.off);
        },
        [&](unsigned a, unsigned) { return ref_mul_u16(a, scalar, p); }, static_cast<uint32_t>(p.M));
  }
}

TEST(ElementwiseFlat, MulU16OutputIsAlwaysDividedByEightWithRounding) {
  // a = b = 0 and kc = 0: t = 0, so x is the offset alone.
  const uint16_t zeros[4] = {0, 0, 0, 0};
  // (off + 4) >> 3 decides the result: 4 gives 1, 3 gives 0, -4 gives 0 and 524283 gives 65535.
  // INT_MAX shows that adding the rounding term must not wrap.
  for (auto [off, want] : std::vector<std::pair<int32_t, uint16_t>>{{4, 1}, {3, 0}, {12, 2}, {11, 1}, {-4, 0},
                                                                    {524283, 65535}, {INT_MAX, 65535}}) {
    uint16_t out[4] = {7, 7, 7, 7};
    elementwise_mul_flat_u16(out, zeros, zeros, 3, 0x40000000, 0, 0, 0, off);
    EXPECT_EQ(out[0], want) << "x=" << off;
    EXPECT_EQ(out[2], want);
    EXPECT_EQ(out[3], 7) << "nothing after n";
  }
}

TEST(ElementwiseFlat, Int32KernelsMatchExactArithmetic) {
  std::vector<int32_t> shifts = {0, 1, 2, 15, 16, 30, 31};
  // Half the operands are edge values, so pairs whose sum or product leaves int32 are common;
  // 46341 is the least positive integer whose square exceeds INT_MAX.
  auto edge = [](std::mt19937& r) {
    static const int32_t v[] = {0, 1, -1, 2, INT_MAX, INT_MIN, 65536, -65536, 46341, -46341, 3, -3};
    return (r() & 1) ? v[r() % 12] : static_cast<int32_t>(r());
  };
  for (int32_t n : flat_lengths(4)) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    // One element more than n, so the vectors are not empty at n = 0.
    std::vector<int32_t> a(size_t(n) + 1), b(size_t(n) + 1);
    for (int32_t i = 0; i < n; ++i) a[size_t(i)] = edge(rng), b[size_t(i)] = edge(rng);
    using K = void (*)(int32_t*, const int32_t*, const int32_t*, int32_t);
    using Ref = std::function<int64_t(int64_t, int64_t)>;
    // The references compute in 64 bits, where no sum, difference or product of two int32 values
    // can overflow, and saturate afterwards. The min and max results fit as they are.
    const std::vector<std::tuple<char const*, K, Ref>> kernels = {
        {"add", &elementwise_add_flat_i32, [](int64_t x, int64_t y) { return sat<int32_t>(x + y); }},
        {"sub", &elementwise_sub_flat_i32, [](int64_t x, int64_t y) { return sat<int32_t>(x - y); }},
        {"max", &elementwise_max_flat_i32, [](int64_t x, int64_t y) { return std::max(x, y); }},
        {"min", &elementwise_min_flat_i32, [](int64_t x, int64_t y) { return std::min(x, y); }},
        {"mul", &elementwise_mul_flat_i32, [](int64_t x, int64_t y) { return sat<int32_t>(x * y); }}};
    for (auto const& [name, k, ref] : kernels) {
      CanaryBuffer out(size_t(n) * 4 + 256, 5);
      for (int32_t i = 0; i < n; ++i) {
        const int32_t v = static_cast<int32_t>(ref(a[size_t(i)], b[size_t(i)]));
        std::memcpy(out.expected() + 4 * i, &v, 4);
      }
      k(reinterpret_cast<int32_t*>(out.data()), a.data(), b.data(), n);
      EXPECT_MATCHES_REFERENCE(out, name << " n=" << n);
    }
    for (int32_t s : shifts) {
      CanaryBuffer out(size_t(n) * 4 + 256, 6);
      for (int32_t i = 0; i < n; ++i) {
        // -7 with s = 1 must give -3, where an arithmetic shift would give -4, hence the division
        // of the magnitude. The largest product, 2^62, still fits when negated.
        const int64_t p = int64_t{a[size_t(i)]} * b[size_t(i)];
        // Toward zero, on the magnitude.
        const int64_t q = p >= 0 ? p / (int64_t{1} << s) : -((-p) / (int64_t{1} << s));
        const int32_t v = sat<int32_t>(q);
        std::memcpy(out.expected() + 4 * i, &v, 4);
      }
      elementwise_mul_flat_i32_with_scaling(reinterpret_cast<int32_t*>(out.data()), a.data(), b.data(), n, s);
      EXPECT_MATCHES_REFERENCE(out, "mul_with_scaling n=" << n << " s=" << s);
    }
  }
}

TEST(ElementwiseFlat, Int32EdgeCases) {
  int32_t out[3] = {9, 9, 9};
  const int32_t m3[2] = {-3, 3}, one[2] = {1, 1};
  elementwise_mul_flat_i32_with_scaling(out, m3, one, 2, 1);
  EXPECT_EQ(out[0], -1) << "toward zero, not -2";
  EXPECT_EQ(out[1], 1);
  // 65536 * 65536 is 2^32, whose low 32 bits are 0: a kernel that kept the low half would return 0
  // instead of saturating.
  const int32_t big[2] = {65536, -65536}, big2[2] = {65536, 65536};
  elementwise_mul_flat_i32(out, big, big2, 2);
  EXPECT_EQ(out[0], INT_MAX);
  EXPECT_EQ(out[1], INT_MIN);
  elementwise_mul_flat_i32_with_scaling(out, big, big2, 2, 0);
  EXPECT_EQ(out[0], INT_MAX);
  EXPECT_EQ(out[1], INT_MIN);
  EXPECT_EQ(out[2], 9);
  // out[0] still holds INT_MAX from the scaled product above, so a store at n = 0 would show.
  elementwise_add_flat_i32(out, big, big2, 0);
  EXPECT_EQ(out[0], INT_MAX) << "n = 0 writes nothing";
}

// ---- crouton harness ----

// n blocks of 2,048 bytes placed in shuffled order; an output set lives in a
// canary buffer, an input set holds random bytes.
class Blocks {
 public:
  // The data and the expected image use the same shuffled order, so block i stands at the same
  // place in both. Shuffling makes a kernel that steps from one block to the next in memory,
  // rather than through the table, read or write the wrong block. n = 0 gives empty tables.
  Blocks(unsigned n, uint32_t seed) : n_(n), buf_(size_t(n) * 2048 + 128, seed) {
    std::vector<unsigned> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    for (unsigned i = 0; i < n; ++i) {
      ptrs_.push_back(buf_.data() + size_t(order[i]) * 2048);
      expected_.push_back(buf_.expected() + size_t(order[i]) * 2048);
    }
  }
  // The same pointers serve as an output table here and as an input table in in(), which is how a
  // test can run a kernel in place.
  void* const* table() const { return reinterpret_cast<void* const*>(ptrs_.data()); }
  const void* const* in() const { return reinterpret_cast<const void* const*>(ptrs_.data()); }
  uint8_t* block(unsigned i) { return ptrs_[i]; }
  uint8_t* expected(unsigned i) { return expected_[i]; }
  // Takes the byte offset of the low byte, as off16 returns it, and not an element index. Values
  // are stored low byte first.
  uint16_t get16(unsigned blk, unsigned byte) const { return uint16_t(ptrs_[blk][byte] | ptrs_[blk][byte + 1] << 8); }
  void expect16(unsigned blk, unsigned byte, uint16_t v) {
    expected_[blk][byte] = uint8_t(v);
    expected_[blk][byte + 1] = uint8_t(v >> 8);
  }
  CanaryBuffer& buffer() { return buf_; }
  unsigned size() const { return n_; }

 private:
  unsigned n_;
  CanaryBuffer buf_;
  // Addresses inside buf_, of the live data and of the expected image; they are valid as long as
  // this object is.
  std::vector<uint8_t*> ptrs_, expected_;
};

// Offsets come from the library's own layout function, so the tests follow the crouton order
// without spelling it out. off16 also returns bytes.
constexpr uint32_t off8(uint32_t r, uint32_t c, uint32_t k) { return sarn::crouton_byte_offset(1, r, c, k); }
constexpr uint32_t off16(uint32_t r, uint32_t c, uint32_t k) { return sarn::crouton_byte_offset(2, r, c, k); }

// f(row, column, channel) over the positions of an 8-bit (8 x 8 x 32) or
// 16-bit (8 x 4 x 32) block whose rows are below `rows` and columns below `cols`.
template <class F>
void each8(unsigned rows, unsigned cols, F f) {
  for (unsigned r = 0; r < rows; ++r)
    for (unsigned c = 0; c < cols; ++c)
      for (unsigned k = 0; k < 32; ++k) f(r, c, k);
}
template <class F>
void each16(unsigned rows, unsigned cols, F f) { each8(rows, cols, f); }

TEST(ElementwiseCrouton, AddU8WholeBlocksAndHeightOne) {
  for (AddU8P p : add_u8_params()) {
    // Height 1 is the one value here that shortens the output, to row 0 of each block; for 8, 5
    // and 2 all eight rows are expected.
    for (int32_t height : {8, 5, 2, 1}) {
      Blocks a(5, 1), b(5, 2), o(5, 3);
      for (unsigned i = 0; i < 5; ++i)
        each8(height == 1 ? 1 : 8, 8, [&](unsigned r, unsigned c, unsigned k) {
          o.expected(i)[off8(r, c, k)] = ref_add_u8(a.block(i)[off8(r, c, k)], b.block(i)[off8(r, c, k)], p);
        });
      elementwise_add_crouton_u8(o.table(), a.in(), b.in(), 5, p.A, p.B, p.s, p.bias, height);
      EXPECT_MATCHES_REFERENCE(o.buffer(), "add_crouton_u8 A=" << p.A << " B=" << p.B << " h=" << height);
    }
  }
  // A block count of 0 must leave the output canary as it was.
  Blocks a(2, 1), b(2, 2), o(2, 3);
  elementwise_add_crouton_u8(o.table(), a.in(), b.in(), 0, 4096, 4096, 4, 0, 8);
  EXPECT_MATCHES_REFERENCE(o.buffer(), "no blocks");
}

TEST(ElementwiseCrouton, AddU8PerChannelOperands) {
  // Blocks run over the 32-channel groups first and then over the spatial positions, so block i is
  // s * nd32 + c. The b operand has one block per channel group, shared by all positions.
  const unsigned nd32 = 3, nspatial = 2, nb = nd32 * nspatial;
  for (AddU8P p : add_u8_params()) {
    // Split multipliers as the op packs them.
    const uint32_t lo = uint32_t(p.A & 127) | uint32_t(p.B & 127) << 8, hi = uint32_t((p.A >> 7) & 0xFF) |
                                                                            uint32_t((p.B >> 7) & 0xFF) << 8;
    // The multipliers are split as A = 128 * hi + lo with hi signed: -3000 is -24 * 128 + 72, so
    // lo is 72 and hi is 0xE8. A takes the low byte and B the next one, and the pair is repeated
    // in both halfwords.
    const uint32_t mulLo = lo | lo << 16, mulHi = hi | hi << 16;
    // A block is sixteen 128-byte vectors, two to a row, and nvec limits how many are written.
    for (int32_t nvec : {16, 7, 2}) {
      Blocks a(nb, 4), b(nd32, 5), o(nb, 6);
      for (unsigned s = 0; s < nspatial; ++s)
        for (unsigned c = 0; c < nd32; ++c) {
          const unsigned i = s * nd32 + c;
          each8(8, 8, [&](unsigned r, unsigned col, unsigned k) {
            // The left four columns of row r are vector 2 r and the right four are 2 r + 1. With
            // nvec = 7, rows 0 to 2 and the left half of row 3 are expected, and the rest keeps
            // its canary.
            if (r * 2 + col / 4 >= unsigned(nvec)) return;
            // The per-channel value is read from the first 32 bytes of the b block; what follows
            // there must not matter.
            o.expected(i)[off8(r, col, k)] = ref_add_u8(a.block(i)[off8(r, col, k)], b.block(c)[k], p);
          });
        }
      elementwise_add111d_crouton_u8(o.table(), a.in(), b.in(), nb, nd32, p.bias, p.s, mulLo, mulHi, nvec);
      EXPECT_MATCHES_REFERENCE(o.buffer(), "add111d_crouton_u8 A=" << p.A << " nvec=" << nvec);
    }
    for (auto [height, width] : std::vector<std::pair<int32_t, int32_t>>{{8, 8}, {12, 5}, {3, 8}, {3, 4}, {1, 2}, {8, 4}}) {
      Blocks a(nb, 7), o(nb, 8);
      SourceBuffer flat(128, 0, 9);  // 96 channels in one aligned vector
      const unsigned rows = unsigned(std::min(height, 8));
      // Up to a width of 4 just the left half-rows are written and the row count is rounded up to
      // even: height 3 gives 4 rows and height 1 gives 2. Wider shapes write exactly min(height,
      // 8) rows, so height 3 stays 3.
      const unsigned nrows = width > 4 ? rows : std::min(8u, (rows + 1) & ~1u);
      for (unsigned s = 0; s < nspatial; ++s)
        for (unsigned c = 0; c < nd32; ++c) {
          const unsigned i = s * nd32 + c;
          each8(nrows, width > 4 ? 8 : 4, [&](unsigned r, unsigned col, unsigned k) {
            o.expected(i)[off8(r, col, k)] = ref_add_u8(a.block(i)[off8(r, col, k)], flat.data()[32 * c + k], p);
          });
        }
      elementwise_addflat111d_crouton_u8(o.table(), a.in(), flat.data(), nb, nd32, p.bias, p.s, mulLo, mulHi, height,
                                         width);
      EXPECT_MATCHES_REFERENCE(o.buffer(), "addflat111d h=" << height << " w=" << width);
    }
  }
}

TEST(ElementwiseCrouton, AddU16PlainAndMaskedForms) {
  for (AddU16P p : add_u16_params()) {
    SCOPED_TRACE(::testing::Message() << "A=" << p.A << " B=" << p.B << " s=" << p.s << " bias=" << p.bias);
    {
      Blocks a(3, 1), b(3, 2), o(3, 3);
      for (unsigned i = 0; i < 3; ++i)
        each16(8, 4, [&](unsigned r, unsigned c, unsigned k) {
          const unsigned at = off16(r, c, k);
          o.expect16(i, at, ref_add_u16(a.get16(i, at), b.get16(i, at), p));
        });
      elementwise_add_crouton_u16(o.table(), a.in(), b.in(), 3, p.A, p.B, p.s, p.bias);
      EXPECT_MATCHES_REFERENCE(o.buffer(), "add_crouton_u16");
    }
    for (uint32_t mask : {0u, 0xFFFFu}) {
      for (int32_t nvec : {16, 5, 1}) {
        Blocks a(3, 4), b(3, 5), o(3, 6);
        // This kernel writes vectors in pairs, that is whole rows: nvec = 5 fills 6 and 1 fills 2.
        const unsigned nv = unsigned(nvec + 1) & ~1u;
        for (unsigned i = 0; i < 3; ++i)
          each16(8, 4, [&](unsigned r, unsigned c, unsigned k) {
            // A 16-bit vector holds two columns of 32 channels, so the four columns of a row make
            // vectors 2 r and 2 r + 1.
            if (2 * r + c / 2 >= nv) return;
            const unsigned at = off16(r, c, k);
            // XOR with 0xFFFF turns b into 65535 - b, which is how one addition kernel also serves
            // subtraction; the constant this brings in is left to the bias.
            o.expect16(i, at, ref_masked_u16(a.get16(i, at), b.get16(i, at) ^ mask, p));
          });
        elementwise_addsub_crouton_u16(o.table(), a.in(), b.in(), 3, p.A, p.B, p.s, p.bias, mask, nvec);
        EXPECT_MATCHES_REFERENCE(o.buffer(), "addsub_crouton_u16 mask=" << mask << " nvec=" << nvec);
      }
      {
        Blocks a(3, 7), o(3, 8);
        // The bias's low half doubles as the scalar, which varies it from case to case. The kernel
        // receives it with 0x5555 above and must use the low 16 bits alone.
        const uint32_t scalar = uint32_t(p.bias) & 0xFFFF;
        for (unsigned i = 0; i < 3; ++i)
          each16(8, 4, [&](unsigned r, unsigned c, unsigned k) {
            const unsigned at = off16(r, c, k);
            o.expect16(i, at, ref_masked_u16(a.get16(i, at), scalar ^ mask, p));
          });
        elementwise_add1111_crouton_u16(o.table(), a.in(), scalar | 0x55550000u, 3, p.A, p.B, p.s, p.bias, mask);
        EXPECT_MATCHES_REFERENCE(o.buffer(), "add1111_crouton_u16 mask=" << mask);
      }
    }
  }
}

TEST(ElementwiseCrouton, AddU16PerChannelAndDepthOneOperands) {
  const unsigned nd32 = 2, nspatial = 3, nb = nd32 * nspatial;
  for (AddU16P p : add_u16_params()) {
    SCOPED_TRACE(::testing::Message() << "A=" << p.A << " B=" << p.B << " s=" << p.s);
    // Neither operand complemented, a alone, b alone.
    for (auto [ma, mb] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {0xFFFF, 0}, {0, 0xFFFF}}) {
      {
        Blocks a(nb, 1), b(nd32, 2), o(nb, 3);
        for (unsigned s = 0; s < nspatial; ++s)
          for (unsigned c = 0; c < nd32; ++c)
            each16(8, 4, [&](unsigned r, unsigned col, unsigned k) {
              const unsigned i = s * nd32 + c, at = off16(r, col, k);
              // b is read at row 0 and column 0 for each channel, whatever the position in a.
              o.expect16(i, at, ref_masked_u16(a.get16(i, at) ^ ma, b.get16(c, off16(0, 0, k)) ^ mb, p));
            });
        elementwise_add111d_crouton_u16(o.table(), a.in(), b.in(), nb, nd32, p.bias, p.s, p.A, p.B, ma, mb);
        EXPECT_MATCHES_REFERENCE(o.buffer(), "add111d_crouton_u16");
      }
      // The count is used as it is here: 3 means three vectors, not rounded up to four as in the
      // addsub kernel.
      for (int32_t nvec : {16, 3}) {
        // a has one block for each spatial position and supplies a single channel, b one block for
        // each channel group; the output is their combination.
        Blocks a(nspatial, 4), b(nd32, 5), o(nb, 6);
        for (unsigned s = 0; s < nspatial; ++s)
          for (unsigned c = 0; c < nd32; ++c)
            each16(8, 4, [&](unsigned r, unsigned col, unsigned k) {
              if (2 * r + col / 2 >= unsigned(nvec)) return;
              const unsigned i = s * nd32 + c, at = off16(r, col, k);
              // The depth-1 operand: channel 0 at this row and column.
              o.expect16(i, at, ref_masked_u16(a.get16(s, off16(r, col, 0)) ^ ma, b.get16(c, off16(0, 0, k)) ^ mb, p));
            });
        elementwise_add_bhw1_111d_crouton_u16(o.table(), a.in(), b.in(), nb, nd32, p.bias, p.s, p.A, p.B, ma, mb, nvec);
        EXPECT_MATCHES_REFERENCE(o.buffer(), "add_bhw1_111d nvec=" << nvec);
      }
    }
  }
}

// ---- the masked 16-bit crouton adds against their scalar forms ----

// The element-by-element bodies the two kernels had before they were worked
// in lanes, kept as they were.
namespace scalar_u16 {
// A rounding right shift on 64 bits. The callers pass x within int32, so adding the half cannot
// overflow.
int64_t rshift(int64_t x, uint32_t s) {
  s &= 63;
  return s == 0 ? x : (x + (int64_t{1} << (s - 1))) >> s;
}
// Cuts the parameters to what the kernel uses: the low 16 bits of A and B and the low five bits of
// s. A shift word of 32 acts as 0 and -1 as 31.
struct AddU16 {
  uint32_t A, B;
  int32_t bias;
  uint32_t s;
  AddU16(int32_t a, int32_t b, int32_t s_, int32_t bias_)
      : A(static_cast<uint32_t>(a) & 0xFFFF), B(static_cast<uint32_t>(b) & 0xFFFF), bias(bias_),
        s(static_cast<uint32_t>(s_) & 31u) {}
  // The int32 saturation comes first, so the shift works on the clamped value even when t + bias
  // needs more than 32 bits.
  uint16_t finish(int64_t t) const {
    const int32_t x = sat<int32_t>(t + bias);
    return sat<uint16_t>(rshift(x, s));
  }
  // Unsigned 32-bit arithmetic, so the sum wraps and the shift brings in a zero at the top. The
  // largest t is therefore 2^31 - 1.
  uint16_t masked(uint32_t a, uint32_t b) const { return finish((a * A + b * B) >> 1); }
  uint16_t sub(uint16_t a, uint16_t b) const {
    // Each product wraps to 32 bits and is then read as signed. The difference of the two may need
    // 33 bits, hence int64, and its halving floors.
    const int64_t d = int64_t{static_cast<int32_t>(a * A)} - int64_t{static_cast<int32_t>(b * B)};
    return finish(d >> 1);
  }
};
// Indexes by element, unlike Blocks::get16, which takes a byte offset.
uint16_t get16(const uint8_t* p, unsigned i) { return uint16_t(p[2 * i] | p[2 * i + 1] << 8); }
void put16(uint8_t* p, unsigned i, uint16_t v) {
  p[2 * i] = uint8_t(v);
  p[2 * i + 1] = uint8_t(v >> 8);
}
uint8_t* blk(void* const* t, int32_t i) { return static_cast<uint8_t*>(t[i]); }
const uint8_t* blk(const void* const* t, int32_t i) { return static_cast<const uint8_t*>(t[i]); }

// Walks the halfwords of each block in storage order, which is enough because both operands share
// the layout and no row or column is needed.
void addsub(void* const* outT, const void* const* aT, const void* const* bT, int32_t nblocks, int32_t A, int32_t B,
            int32_t s, int32_t bias, uint32_t mask, int32_t nvec) {
  const AddU16 f(A, B, s, bias);
  const uint32_t mb = mask & 0xFFFF;
  // Clamping comes before the rounding to even, so nvec = INT_MAX cannot overflow and a negative
  // nvec means no vectors.
  const unsigned clamped = nvec <= 0 ? 0u : nvec >= 16 ? 16u : unsigned(nvec);
  const unsigned nv = (clamped + 1) & ~1u;
  for (int32_t k = 0; k < nblocks; ++k)
    for (unsigned i = 0; i < nv * 64; ++i)
      put16(blk(outT, k), i, f.masked(get16(blk(aT, k), i), get16(blk(bT, k), i) ^ mb));
}

// The scalar form of the per-channel add, in which the first 64 halfwords of a b block supply the
// values for the 16 vectors of each matching a block.
void add111d(void* const* outT, const void* const* aT, const void* const* bT, int32_t nblocks, int32_t nd32,
             int32_t bias, int32_t s, int32_t A, int32_t B, uint32_t maskA, uint32_t maskB) {
  // Must come before the division by nd32 below.
  if (nd32 <= 0) return;
  const AddU16 f(A, B, s, bias);
  const uint32_t ma = maskA & 0xFFFF, mb = maskB & 0xFFFF;
  // Truncates, so blocks beyond the last whole group are left alone: 7 blocks with nd32 = 3 give 2
  // positions, and block 6 is not written.
  const int32_t nspatial = nblocks / nd32;
  uint16_t bv[64];
  for (int32_t c = 0; c < nd32; ++c) {
    // Both halfwords of a pair take the even one, so the odd halfwords of b have no influence.
    for (unsigned i = 0; i < 64; ++i) bv[i] = get16(blk(bT, c), i & ~1u);
    for (int32_t p = 0; p < nspatial; ++p) {
      const int32_t k = p * nd32 + c;
      for (unsigned v = 0; v < 16; ++v)
        for (unsigned i = 0; i < 64; ++i) {
          const unsigned e = v * 64 + i;
          put16(blk(outT, k), e, f.masked(get16(blk(aT, k), e) ^ ma, bv[i] ^ mb));
        }
    }
  }
}

// A zero or negative n writes nothing. a, b and out are plain arrays of n halfwords.
void sub_flat(uint16_t* out, const uint16_t* a, const uint16_t* b, int32_t n, int32_t A, int32_t B, int32_t s,
              int32_t bias) {
  const AddU16 f(A, B, s, bias);
  for (int32_t i = 0; i < n; ++i) out[i] = f.sub(a[i], b[i]);
}

// The element-by-element 16-bit multiply the crouton kernel was before its
// lanes: t = a b + kc - (b wb + a wa) modulo 2^32, read as signed.
struct MulU16 {
  // wb and wa must already be cut to 16 bits, which mul() does when it builds this. M and off are
  // full signed words.
  int32_t M;
  uint32_t wb, wa;
  int32_t kc, off;
  uint16_t operator()(uint32_t a, uint32_t b) const {
    // The sum is formed in 64 bits, where it cannot overflow, and the two casts then take it
    // modulo 2^32 and read it as signed.
    const int64_t t = static_cast<int32_t>(static_cast<uint32_t>(
        int64_t{a} * b + kc - int64_t{b} * static_cast<int64_t>(wb) - int64_t{a} * static_cast<int64_t>(wa)));
    // The arithmetic shift floors: t = -1 and M = 1 give -1, not 0. Saturation acts just when t
    // and M are both INT_MIN.
    const int32_t y = sat<int32_t>((t * M) >> 31);
    // This second saturation must come before the rounding shift; y and off together can pass the
    // int32 range.
    const int32_t x = sat<int32_t>(int64_t{y} + off);
    return sat<uint16_t>(rshift(x, 3));
  }
};
// Writes vectors v0 up to v1 of each block and leaves the others as they were, so the canary
// around the range shows a wrong start or end.
void mul(void* const* outT, const void* const* aT, const void* const* bT, int32_t nblocks, int32_t M, uint32_t wb,
         uint32_t wa, int32_t kc, int32_t off, int32_t nvec, int32_t start) {
  const MulU16 f{M, wb & 0xFFFF, wa & 0xFFFF, kc, off};
  // start counts in steps of four vectors, or two rows, and from 4 up nothing remains to be
  // written.
  const unsigned v0 = start <= 0 ? 0u : start >= 4 ? 16u : 4u * unsigned(start);
  const unsigned clamped = nvec <= 0 ? 0u : nvec >= 16 ? 16u : unsigned(nvec);
  // nvec is counted from v0 and cut at the end of the block: start = 3 with nvec = 16 gives
  // vectors 12 to 15.
  const unsigned v1 = std::min(16u, v0 + ((clamped + 1) & ~1u));
  for (int32_t k = 0; k < nblocks; ++k)
    for (unsigned i = v0 * 64; i < v1 * 64; ++i)
      put16(blk(outT, k), i, f(get16(blk(aT, k), i), get16(blk(bT, k), i)));
}
}  // namespace scalar_u16

uint32_t fuzz_seed() {
  // Base 0 lets the variable hold a decimal, octal or hexadecimal seed. Without it the seed is
  // fixed, so ordinary runs repeat.
  const char* s = std::getenv("ZP_FUZZ_SEED");
  return s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 0)) : 20261231u;
}
int fuzz_iterations(int fallback) {
  const char* s = std::getenv("ZP_FUZZ_ITERATIONS");
  // At least one random case runs, even when the variable holds 0 or text that is not a number.
  return s ? std::max(1, std::atoi(s)) : fallback;
}

// A word over its whole range, or (one time in three) a boundary value.
uint32_t fuzz_word(std::mt19937& rng) {
  // Holds the ends of the signed and unsigned 16-bit and 32-bit ranges, and small values that
  // matter when the word is used as a shift.
  static const uint32_t kEdges[] = {0u,          1u,          2u,          0x7FFFu,     0x8000u,    0xFFFFu,
                                    0x10000u,    0x1FFFFu,    0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFF0000u,
                                    0x40000000u, 0xC0000000u, 15u,         16u,         31u,         32u};
  return rng() % 3 == 0 ? kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])] : static_cast<uint32_t>(rng());
}

// Operand halfwords: random, or the ends and middle of the 16-bit range.
void fill_operands(Blocks& b, std::mt19937& rng) {
  static const uint16_t kEdges[] = {0, 1, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
  // Chosen once per call: a quarter of the calls make about half of the halfwords edge values, the
  // rest are fully random.
  const bool edges = rng() % 4 == 0;
  for (unsigned i = 0; i < b.size(); ++i)
    for (unsigned e = 0; e < 1024; ++e) {
      const uint16_t v = edges && rng() % 2 ? kEdges[rng() % 6] : static_cast<uint16_t>(rng());
      b.block(i)[2 * e] = uint8_t(v);
      b.block(i)[2 * e + 1] = uint8_t(v >> 8);
    }
}

// Lets a scalar form write its result straight into the expected image through the same kind of
// table the kernel gets. The pointers belong to o and are good just while it exists.
std::vector<void*> expected_table(Blocks& o) {
  std::vector<void*> t;
  for (unsigned i = 0; i < o.size(); ++i) t.push_back(o.expected(i));
  return t;
}

// ma complements a and mb complements b, both through their low 16 bits. Tests of kernels without
// one of the masks ignore it.
struct MaskedCase {
  int32_t A, B, s, bias;
  uint32_t ma, mb;
};

// Multipliers at 0, 1 and the 16-bit ends (and above them, where the kernel
// keeps the low half); shifts 0, 1, 15, 16 and 31 (and words whose low five
// bits those are); biases at both ends of int32 (the int32 saturation of a
// large sum, the unsigned 16-bit one at both ends); masks 0 and 0xFFFF. With
// A = 2, B = 0 and bias 0 the shifted value is the operand itself, so odd
// operands under s = 1 are rounding ties.
std::vector<MaskedCase> masked_boundary_cases() {
  // The product of the lists is 8 * 4 * 7 * 6 * 3 = 4032 cases, which is why the callers keep
  // their buffers small for these.
  std::vector<MaskedCase> v;
  for (int32_t A : {0, 1, 2, 0x7FFF, 0x8000, 0xFFFF, 0x1FFFF, -1})
    for (int32_t B : {0, 1, 0xFFFF, 0x18000})
      for (int32_t s : {0, 1, 15, 16, 31, 32, -1})
        for (int32_t bias : {0, 1, -1, INT_MAX, INT_MIN, 0x40000000})
          for (auto [ma, mb] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {0xFFFF, 0xFFFF}, {0xFFFF, 0}})
            v.push_back({A, B, s, bias, ma, mb});
  return v;
}

template <class Run>
void fuzz_masked_u16(Run run) {
  const uint32_t seed = fuzz_seed();
  const int iterations = fuzz_iterations(300);
  // One generator feeds the parameters and the run callback, so a case depends on all the draws
  // before it. Repeating a failure means running from the start with the printed seed.
  std::mt19937 rng(seed);
  const std::vector<MaskedCase> table = masked_boundary_cases();
  const size_t total = table.size() + size_t(iterations);
  // Each boundary case once (on small block counts), then random cases.
  for (size_t n = 0; n < total; ++n) {
    MaskedCase c = n < table.size() ? table[n]
                                    : MaskedCase{int32_t(fuzz_word(rng)), int32_t(fuzz_word(rng)), int32_t(fuzz_word(rng)),
                                                 int32_t(fuzz_word(rng)), fuzz_word(rng), fuzz_word(rng)};
    // A random mask word is rarely 0 or 0xFFFF, the plain and complemented forms, so a quarter of
    // the random cases are set to one of them.
    if (n >= table.size() && rng() % 4 == 0) c.ma = rng() % 2 ? 0u : 0xFFFFu;
    if (n >= table.size() && rng() % 4 == 0) c.mb = rng() % 2 ? 0u : 0xFFFFu;
    run(c, rng, n < table.size());
    // The parameters are printed and the loop ends at the first failure, so the log names the case
    // that began it.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed << " case " << n << ": A=" << c.A << " B=" << c.B << " s=" << c.s
                    << " bias=" << c.bias << " ma=" << c.ma << " mb=" << c.mb;
      return;
    }
  }
}

TEST(ElementwiseCrouton, MaskedAddSubU16MatchesItsScalarForm) {
  fuzz_masked_u16([](MaskedCase const& c, std::mt19937& rng, bool boundary) {
    // Counts below 0, odd ones and ones past 16 check that the kernel clamps to a block and rounds
    // up to even.
    static const int32_t kNvec[] = {-5, 0, 1, 2, 3, 7, 8, 15, 16, 17, 1000, INT_MIN, INT_MAX};
    // Random cases go from 0 to 5 blocks, so the empty call is covered.
    const unsigned nb = boundary ? 1 + rng() % 2 : rng() % 6;
    const int32_t nvec = kNvec[rng() % (sizeof kNvec / sizeof kNvec[0])];
    Blocks a(nb, rng()), b(nb, rng()), o(nb, rng());
    fill_operands(a, rng);
    fill_operands(b, rng);
    // The reference is written into o's expected image before the kernel runs, and the buffer
    // check then compares the whole allocation, untouched vectors included.
    const std::vector<void*> want = expected_table(o);
    scalar_u16::addsub(want.data(), a.in(), b.in(), int32_t(nb), c.A, c.B, c.s, c.bias, c.mb, nvec);
    elementwise_addsub_crouton_u16(o.table(), a.in(), b.in(), int32_t(nb), c.A, c.B, c.s, c.bias, c.mb, nvec);
    EXPECT_MATCHES_REFERENCE(o.buffer(), "addsub_crouton_u16 nblocks=" << nb << " nvec=" << nvec);
  });
}

TEST(ElementwiseCrouton, MaskedAdd111dU16MatchesItsScalarForm) {
  fuzz_masked_u16([](MaskedCase const& c, std::mt19937& rng, bool boundary) {
    // -1 and 0 must return without writing; 1 is listed twice to make it more frequent.
    static const int32_t kNd32[] = {-1, 0, 1, 1, 2, 3, 4};
    const int32_t nd32 = boundary ? 1 + int32_t(rng() % 2) : kNd32[rng() % (sizeof kNd32 / sizeof kNd32[0])];
    // Block counts that are whole multiples of nd32, and ones with a tail the kernel leaves alone.
    const unsigned nb = boundary ? unsigned(nd32) : rng() % 9;
    // At least one b block even for nd32 <= 0, so the table has an entry.
    Blocks a(nb, rng()), b(std::max<int32_t>(nd32, 1), rng()), o(nb, rng());
    fill_operands(a, rng);
    fill_operands(b, rng);
    const std::vector<void*> want = expected_table(o);
    scalar_u16::add111d(want.data(), a.in(), b.in(), int32_t(nb), nd32, c.bias, c.s, c.A, c.B, c.ma, c.mb);
    elementwise_add111d_crouton_u16(o.table(), a.in(), b.in(), int32_t(nb), nd32, c.bias, c.s, c.A, c.B, c.ma, c.mb);
    EXPECT_MATCHES_REFERENCE(o.buffer(), "add111d_crouton_u16 nblocks=" << nb << " nd32=" << nd32);
  });
}

// The 16-bit flat subtraction: the boundary table's parameters, then random
// words, over lengths with every tail of eight and outputs at other halfword
// alignments.
TEST(ElementwiseFlat, SubU16MatchesItsScalarForm) {
  fuzz_masked_u16([](MaskedCase const& c, std::mt19937& rng, bool boundary) {
    // The table repeats each parameter set with three mask pairs, and without masks two of them
    // would be the same case again.
    if (boundary && (c.ma != 0 || c.mb != 0)) return;  // no masks here
    // Random lengths run from -4 to 295, and a negative one must write nothing.
    const int32_t n = boundary ? int32_t(rng() % 40) : int32_t(rng() % 300) - 4;
    const unsigned at = 2 * (rng() % 8);
    const size_t count = n > 0 ? size_t(n) : 0;
    static const uint16_t kEdges[] = {0, 1, 2, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
    std::vector<uint16_t> a(count + 1), b(count + 1);
    const bool edges = rng() % 3 == 0;
    for (size_t i = 0; i < count; ++i) {
      a[i] = edges && rng() % 2 ? kEdges[rng() % 7] : uint16_t(rng());
      b[i] = edges && rng() % 2 ? kEdges[rng() % 7] : uint16_t(rng());
    }
    // Starts at a halfword offset of 0 to 14 bytes and keeps 64 bytes past the end, where a store
    // of a whole vector for the tail would show.
    CanaryBuffer out(at + 2 * count + 64, rng());
    scalar_u16::sub_flat(reinterpret_cast<uint16_t*>(out.expected() + at), a.data(), b.data(), n, c.A, c.B, c.s,
                         c.bias);
    elementwise_sub_flat_u16(reinterpret_cast<uint16_t*>(out.data() + at), a.data(), b.data(), n, c.A, c.B, c.s,
                             c.bias);
    EXPECT_MATCHES_REFERENCE(out, "sub_flat_u16 n=" << n << " at " << at);
  });
}

// The 8-bit flat depth-vector add against a crouton as it was element by
// element, and the per-byte rule it used.
namespace scalar_u8 {

// The split multipliers stay packed here and go to the shared byte model as they are; this
// function decides which bytes are written and which channel value goes with each.
void addflat111d(void* const* outT, const void* const* aT, const uint8_t* b, int32_t nblocks, int32_t nd32,
                 int32_t bias, int32_t s, uint32_t mulLo, uint32_t mulHi, int32_t height, int32_t width) {
  // Guards the division by nd32 and the cast of height to unsigned below.
  if (nd32 <= 0 || height <= 0) return;
  const kernels_test::AddU8Model f(mulLo, mulHi, s, bias);
  const unsigned rows = height < 8 ? static_cast<unsigned>(height) : 8u;
  const bool both = width > 4;
  // In the narrow case just the left half of each row is written and rows go in pairs. The
  // rounding stops at 8, since 7 and 8 both give 8.
  const unsigned nrows = both ? rows : ((rows + 1) & ~1u);
  const int32_t nspatial = nblocks / nd32;
  uint8_t bv[128];
  for (int32_t c = 0; c < nd32; ++c) {
    // Repeats the group's 32 channel values four times, one for each column of a 128-byte vector.
    // b must hold 32 * nd32 bytes.
    for (unsigned i = 0; i < 128; ++i) bv[i] = b[32 * c + (i & 31)];
    for (int32_t p = 0; p < nspatial; ++p) {
      const int32_t k = p * nd32 + c;
      uint8_t* o = static_cast<uint8_t*>(outT[k]);
      const uint8_t* a = static_cast<const uint8_t*>(aT[k]);
      // Row r owns vectors 2 r and 2 r + 1. The second is written just when the width passes 4.
      for (unsigned r = 0; r < nrows; ++r)
        for (unsigned v = 2 * r; v < 2 * r + (both ? 2u : 1u); ++v)
          for (unsigned i = 0; i < 128; ++i) o[v * 128 + i] = f(a[v * 128 + i], bv[i]);
    }
  }
}
}  // namespace scalar_u8

// Bytes at random, or (a quarter of the time) mostly the ends and middle of the range.
void fill_bytes(uint8_t* p, size_t n, std::mt19937& rng) {
  static const uint8_t kEdges[] = {0, 1, 0x7F, 0x80, 0xFE, 0xFF};
  // Decided once for the whole range, so a quarter of the fills are rich in edge values and the
  // others are uniform.
  const bool edges = rng() % 4 == 0;
  for (size_t i = 0; i < n; ++i) p[i] = edges && rng() % 2 ? kEdges[rng() % 6] : uint8_t(rng());
}

// Split multipliers whose bytes sit at 0, 1 and the ends of the unsigned low
// and signed high halves; shifts 0, 1, 7, 8, 15, 16, 31 and words whose low
// five bits those are; biases whose low halfword is at the int16 ends. Each
// case takes the next height and width of 1..9 in turn (row and half-row
// coverage), then random whole words, shapes and chunk counts.
TEST(ElementwiseCrouton, AddFlat111dU8MatchesItsScalarForm) {
  // lo and hi are the packed multiplier words, with the halfword pattern repeated in the table
  // cases and any bits at all in the random ones.
  struct Case {
    uint32_t lo, hi;
    int32_t s, bias;
  };
  std::vector<Case> table;
  for (uint32_t lo : {0x0000u, 0x7F7Fu, 0xFF80u, 0x01FFu, 0x8001u, 0x4050u})
    for (uint32_t hi : {0x0000u, 0x7F80u, 0x807Fu, 0xFFFFu, 0x0101u, 0x7F7Fu, 0x8080u})
      for (int32_t s : {0, 1, 7, 8, 15, 16, 31, 32, -1})
        for (int32_t bias : {0, -1, 32767, -32768, 0x12348000, INT_MAX})
          table.push_back({lo | lo << 16, hi | hi << 16, s, bias});
  static const int32_t kHeight[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 100, INT_MAX, INT_MIN};
  static const int32_t kWidth[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, INT_MAX, INT_MIN};
  static const int32_t kNd32[] = {-1, 0, 1, 1, 2, 3, 4};
  const uint32_t seed = fuzz_seed();
  std::mt19937 rng(seed);
  const size_t total = table.size() + size_t(fuzz_iterations(300));
  for (size_t n = 0; n < total; ++n) {
    const bool boundary = n < table.size();
    const Case c = boundary ? table[n] : Case{fuzz_word(rng), fuzz_word(rng), int32_t(fuzz_word(rng)),
                                              int32_t(fuzz_word(rng))};
    // n % 9 drives the height and n / 9 % 9 the width, so 81 cases in a row cover all pairs from 1
    // to 9. The table has 6 * 7 * 9 * 6 = 2268 cases, exactly 28 such rounds.
    const int32_t height = boundary ? int32_t(1 + n % 9) : kHeight[rng() % (sizeof kHeight / sizeof kHeight[0])];
    const int32_t width = boundary ? int32_t(1 + (n / 9) % 9) : kWidth[rng() % (sizeof kWidth / sizeof kWidth[0])];
    const int32_t nd32 = boundary ? 1 + int32_t(rng() % 2) : kNd32[rng() % (sizeof kNd32 / sizeof kNd32[0])];
    // Whole multiples of nd32, and counts with a tail the kernel leaves alone.
    const unsigned nb = boundary ? unsigned(nd32) * (1 + rng() % 2) : rng() % 10;
    // In these cases the output blocks hold the input too, and the a blocks go unused.
    const bool in_place = !boundary && rng() % 4 == 0;
    Blocks a(nb, rng()), o(nb, rng());
    for (unsigned i = 0; i < nb; ++i) fill_bytes(a.block(i), 2048, rng);
    const size_t vbytes = 32 * size_t(std::max<int32_t>(nd32, 1));
    // Places the channel vector at an arbitrary byte address, so the kernel cannot count on
    // alignment.
    const unsigned vat = rng() % 32;
    std::vector<uint8_t> vmem(vat + vbytes);
    fill_bytes(vmem.data() + vat, vbytes, rng);
    const uint8_t* vec = vmem.data() + vat;
    const std::vector<void*> want = expected_table(o);
    // The scalar form has to run first: in place it still reads the live blocks, which the kernel
    // overwrites, while its own results go to the expected image.
    const void* const* in = in_place ? o.in() : a.in();
    scalar_u8::addflat111d(want.data(), in, vec, int32_t(nb), nd32, c.bias, c.s, c.lo, c.hi, height, width);
    elementwise_addflat111d_crouton_u8(o.table(), in, vec, int32_t(nb), nd32, c.bias, c.s, c.lo, c.hi, height, width);
    EXPECT_MATCHES_REFERENCE(o.buffer(), "addflat111d_crouton_u8 nblocks=" << nb << " nd32=" << nd32 << " h="
                                                                           << height << " w=" << width
                                                                           << (in_place ? " in place" : ""));
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed << " case " << n << ": lo=" << c.lo << " hi=" << c.hi << " s=" << c.s
                    << " bias=" << c.bias;
      return;
    }
  }
}

// Multipliers at both int32 ends, 0, +-1 and the halves; zero points at the
// ends and middle of 16 bits (and words above them, of which the low half
// counts); offsets at both int32 ends (the saturations of y + off in each
// direction) and around the rounding of the division by eight.
TEST(ElementwiseCrouton, MulU16MatchesItsScalarForm) {
  // kc is not part of a case; the loop below tries two values of it for each.
  struct Case {
    int32_t M;
    uint32_t wb, wa;
    int32_t off;
  };
  std::vector<Case> table;
  for (int32_t M : {INT_MIN, INT_MIN + 1, -1, 0, 1, 0x40000000, INT_MAX})
    for (uint32_t wb : {0u, 1u, 0x8000u, 0xFFFFu, 0x17FFFu})
      for (uint32_t wa : {0u, 0x7FFFu, 0xFFFFu})
        for (int32_t off : {0, 3, 4, -4, -5, 524283, INT_MAX, INT_MIN, INT_MIN + 1})
          table.push_back({M, wb, wa, off});
  // Both sides of where the kernel changes form: |M| at 2^14 - 9 and 2^14 -
  // 8, at 2^29 and past it (where large products are cut short), M at 0 and
  // next to INT_MIN; off at +-2^29 and one past, 2^15 and 2^17 from the
  // int32 ends and one nearer; and for small M, off + 4 at 2^15 - 2 - 2|M|
  // either way and one past.
  for (int32_t M : {0x7FFF, -0x7FFF, 0x8000, -0x8000, (1 << 14) - 9, (1 << 14) - 8, -(1 << 14) + 9, -(1 << 14) + 8,
                    1 << 29, (1 << 29) + 1, -(1 << 29) - 1, INT_MAX - 1, INT_MIN + 2, 0, 48}) {
    // In 32-bit wrap: for the large multipliers 2|M| leaves int.
    const uint32_t mag = static_cast<uint32_t>(M < 0 ? -static_cast<int64_t>(M) : M);
    // For M = 48 the edge is 32768 - 2 - 96 = 32670, and the offsets edge - 4 and edge - 3 put off
    // + 4 exactly on it and one past. For large |M| the value wraps and is just another offset.
    const int32_t edge = static_cast<int32_t>((1u << 15) - 2u - 2u * mag);
    for (uint32_t wb : {0u, 0x8000u, 0xFFFFu})
      for (uint32_t wa : {0u, 0xFFFFu})
        for (int32_t off : {0, -4, 524283, 1 << 29, (1 << 29) + 1, -(1 << 29), -(1 << 29) - 1, INT_MIN + (1 << 15),
                            INT_MIN + (1 << 15) - 1, INT_MAX - (1 << 15), INT_MAX - (1 << 15) + 1, INT_MIN + (1 << 17),
                            INT_MIN + (1 << 17) - 1, INT_MAX - (1 << 17), INT_MAX - (1 << 17) + 1, edge - 4, edge - 3,
                            -edge - 4, -edge - 5})
          table.push_back({M, wb, wa, off});
  }
  static const int32_t kNvec[] = {-5, 0, 1, 2, 3, 7, 8, 15, 16, 17, 1000, INT_MIN, INT_MAX};
  static const int32_t kStart[] = {-1, 0, 1, 2, 3, 4, 5, INT_MIN, INT_MAX};
  const uint32_t seed = fuzz_seed();
  std::mt19937 rng(seed);
  const size_t total = table.size() + size_t(fuzz_iterations(300));
  for (size_t n = 0; n < total; ++n) {
    const bool boundary = n < table.size();
    const Case c = boundary ? table[n]
                            : Case{int32_t(fuzz_word(rng)), fuzz_word(rng), fuzz_word(rng), int32_t(fuzz_word(rng))};
    const unsigned nb = boundary ? 1 + rng() % 2 : rng() % 6;
    // Table cases write whole blocks, so the arithmetic is seen in all lanes; partial ranges are
    // left to the random cases.
    const int32_t nvec = boundary ? 16 : kNvec[rng() % (sizeof kNvec / sizeof kNvec[0])];
    const int32_t start = boundary ? 0 : kStart[rng() % (sizeof kStart / sizeof kStart[0])];
    Blocks a(nb, rng()), b(nb, rng()), o(nb, rng());
    fill_operands(a, rng);
    fill_operands(b, rng);
    // Or, half the time, operands within a few codes of their zero points:
    // small products, where the floor of negative ones and the rounding of
    // the division by eight show.
    if (rng() % 2)
      for (auto [x, z] : {std::pair<Blocks*, uint32_t>{&a, c.wb}, {&b, c.wa}})
        for (unsigned i = 0; i < nb; ++i)
          for (unsigned e = 0; e < 1024; ++e) {
            // Each operand is centred on its own zero point, wb for a and wa for b, within 4
            // codes. The cast wraps, so around 0 this also gives codes near 65535.
            const uint16_t v = uint16_t(z + rng() % 9 - 4);
            x->block(i)[2 * e] = uint8_t(v);
            x->block(i)[2 * e + 1] = uint8_t(v >> 8);
          }
    // kc 0, and kc the zero points' product (as the ops set it).
    for (const int32_t kc : {0, int32_t((c.wa & 0xFFFF) * (c.wb & 0xFFFF))}) {
      // o is used for both values of kc without a reset, because nvec and start are unchanged and
      // the same positions are written again.
      const std::vector<void*> want = expected_table(o);
      scalar_u16::mul(want.data(), a.in(), b.in(), int32_t(nb), c.M, c.wb, c.wa, kc, c.off, nvec, start);
      elementwise_mul_crouton_u16(o.table(), a.in(), b.in(), int32_t(nb), c.M, c.wb, c.wa, kc, c.off, nvec, start);
      EXPECT_MATCHES_REFERENCE(o.buffer(), "mul_crouton_u16 nblocks=" << nb << " nvec=" << nvec << " start=" << start
                                                                      << " kc=" << kc);
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed << " case " << n << ": M=" << c.M << " wb=" << c.wb << " wa=" << c.wa
                    << " off=" << c.off;
      return;
    }
  }
}

// The multipliers between the small form's end and 2^15: |M| at 2^14 - 8 and
// 2^15 - 9 and past either end; off + 4 odd and even, at the edge where it
// stops fitting the high halves either way, and 2^16 from the int32 ends
// and one nearer. Then random M of that range with random offsets.
TEST(ElementwiseCrouton, MulU16MidMultipliersMatchTheScalarForm) {
  // The same shape of case as in the previous test, but M stays near or between 2^14 and 2^15 in
  // magnitude.
  struct Case {
    int32_t M;
    uint32_t wb, wa;
    int32_t off;
  };
  std::vector<Case> table;
  for (int32_t M : {(1 << 14) - 8, (1 << 14) - 7, (1 << 15) - 9, (1 << 15) - 8, (1 << 15) - 7, -(1 << 14) + 8,
                    -(1 << 15) + 9, -(1 << 15) + 8, 20000, -20001, 0x7FFF, -0x7FFF, 0x8000, -0x8000}) {
    const int32_t mag = M < 0 ? -M : M;
    // For M = 20000 this is 2 * 12765 = 25530. The offsets around it cross the limit by one step
    // of off and by one step of (off + 4) >> 1, in both directions.
    const int32_t edge = 2 * ((1 << 15) - 3 - mag);  // (off + 4) >> 1 at +-edge / 2 still fits
    for (uint32_t wb : {0u, 0x8000u, 0xFFFFu})
      for (uint32_t wa : {0u, 0x7FFFu, 0xFFFFu})
        for (int32_t off : {0, 1, -4, -5, 3, 524283, 524284, edge - 4, edge - 3, edge - 2, edge - 1, -edge - 4,
                            -edge - 5, -edge - 6, -edge - 7, edge + 8, edge + 9, -edge - 16, -edge - 17,
                            INT_MIN + (1 << 15), INT_MAX - (1 << 15), INT_MIN + (1 << 16), INT_MIN + (1 << 16) - 1,
                            INT_MIN + (1 << 16) + 1, INT_MAX - (1 << 16), INT_MAX - (1 << 16) + 1,
                            INT_MAX - (1 << 16) - 1, INT_MAX, INT_MIN})
          table.push_back({M, wb, wa, off});
  }
  const uint32_t seed = fuzz_seed();
  std::mt19937 rng(seed);
  const size_t total = table.size() + size_t(fuzz_iterations(300));
  for (size_t n = 0; n < total; ++n) {
    const bool boundary = n < table.size();
    Case c;
    if (boundary) {
      c = table[n];
    } else {
      // Runs from 2^14 - 8 to 2^15 - 8 with both ends possible: the remainder goes up to 16384,
      // and 16376 + 16384 = 32760.
      const int32_t mag = (1 << 14) - 8 + int32_t(rng() % ((1 << 14) + 1));
      const uint32_t r = fuzz_word(rng);
      // A quarter of the offsets are raw words, which mostly saturate the output; the rest stay
      // within a million of zero, where more outputs fall inside the range.
      c = {rng() % 2 ? -mag : mag, fuzz_word(rng), fuzz_word(rng),
           r % 4 == 0 ? int32_t(r) : int32_t(r % 2000001) - 1000000};
    }
    const unsigned nb = 1 + rng() % 3;
    Blocks a(nb, rng()), b(nb, rng()), o(nb, rng());
    fill_operands(a, rng);
    fill_operands(b, rng);
    // Or operands within a few codes of their zero points (small products),
    // or of 0 and 0xFFFF (with zero points there, products near 2^32).
    const unsigned mode = rng() % 3;
    if (mode != 0)
      for (auto [x, z] : {std::pair<Blocks*, uint32_t>{&a, c.wb}, {&b, c.wa}})
        for (unsigned i = 0; i < nb; ++i)
          for (unsigned e = 0; e < 1024; ++e) {
            // Mode 1 stays near the zero points; mode 2 picks codes 0 to 4 or 65531 to 65535.
            const uint16_t v = mode == 1 ? uint16_t(z + rng() % 9 - 4)
                                         : uint16_t(rng() % 2 ? rng() % 5 : 0xFFFF - rng() % 5);
            x->block(i)[2 * e] = uint8_t(v);
            x->block(i)[2 * e + 1] = uint8_t(v >> 8);
          }
    for (const int32_t kc : {0, int32_t((c.wa & 0xFFFF) * (c.wb & 0xFFFF))}) {
      const std::vector<void*> want = expected_table(o);
      scalar_u16::mul(want.data(), a.in(), b.in(), int32_t(nb), c.M, c.wb, c.wa, kc, c.off, 16, 0);
      elementwise_mul_crouton_u16(o.table(), a.in(), b.in(), int32_t(nb), c.M, c.wb, c.wa, kc, c.off, 16, 0);
      EXPECT_MATCHES_REFERENCE(o.buffer(), "mul_crouton_u16 nblocks=" << nb << " kc=" << kc);
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed << " case " << n << ": M=" << c.M << " wb=" << c.wb << " wa=" << c.wa
                    << " off=" << c.off;
      return;
    }
  }
}

// Products right around the least |t| whose product with a large |M| gives
// |y| >= 2^30: for M = INT_MAX that is 2^30 + 1 = 54161 x 19825, here with
// factors a few codes either side, both signs and offsets at both ends of
// the output's reach.
TEST(ElementwiseCrouton, MulU16NearTheProductClamp) {
  // Both signs of M pair with both signs of t, so the clamp is approached from above and below.
  for (int32_t M : {INT_MAX, INT_MAX - 1, -INT_MAX, INT_MIN + 2, (1 << 30) + 3})
    for (int32_t off : {0, -(1 << 29), 1 << 29, -(1 << 30) + 524280, (1 << 29) - 524287})
      for (uint32_t wb : {0u, 0xFFFFu}) {
        // A zero point in the middle leaves room on both sides of it: 32768 - 19829 and 32768 +
        // 19829 are both valid codes.
        const uint32_t wa = 0x8000;
        Blocks a(1, 1), b(1, 2), o(1, 3);
        for (unsigned e = 0; e < 1024; ++e) {
          // e % 9 and e / 9 % 9 go through all 81 pairs of deviations from -4 to 4, and e / 81 % 2
          // below repeats them with the other sign of b's factor.
          const int32_t da = 54161 + int32_t(e % 9) - 4, db = 19825 + int32_t(e / 9 % 9) - 4;
          // With wb = 0 the factor of a is da, with wb = 0xFFFF it is -da, so the code stays
          // inside 16 bits.
          const uint16_t va = uint16_t(wb == 0 ? da : int32_t(wb) - da);
          const uint16_t vb = uint16_t(e / 81 % 2 ? int32_t(wa) + db : int32_t(wa) - db);
          a.block(0)[2 * e] = uint8_t(va), a.block(0)[2 * e + 1] = uint8_t(va >> 8);
          b.block(0)[2 * e] = uint8_t(vb), b.block(0)[2 * e + 1] = uint8_t(vb >> 8);
        }
        // The factors give the aimed product just for kc = wa * wb; kc = 0 moves t away from it
        // and serves as another set of values.
        for (const int32_t kc : {0, int32_t(wa * wb)}) {
          const std::vector<void*> want = expected_table(o);
          scalar_u16::mul(want.data(), a.in(), b.in(), 1, M, wb, wa, kc, off, 16, 0);
          elementwise_mul_crouton_u16(o.table(), a.in(), b.in(), 1, M, wb, wa, kc, off, 16, 0);
          EXPECT_MATCHES_REFERENCE(o.buffer(), "mul_crouton_u16 M=" << M << " off=" << off << " wb=" << wb
                                                                    << " kc=" << kc);
        }
      }
}

// Operands with (a - wb)(b - wa) near t: the factor of a of magnitude 1 to
// lim, that of b the nearest to t over it and up to two codes either side;
// false where the zero points leave no room.
bool aim(double t, uint32_t lim, uint32_t wb, uint32_t wa, std::mt19937& rng, uint16_t& a, uint16_t& b) {
  // The magnitude of a's factor, at least 1, so the division by da below cannot be by zero.
  const int64_t m = 1 + int64_t(rng() % lim);
  // Goes below the zero point when there is no room above, and otherwise at random if there is
  // room below.
  const bool down = int64_t(wb) + m > 0xFFFF || (int64_t(wb) >= m && rng() % 2);
  const int64_t da = down ? -m : m;
  // Fails when neither side has room: wb = 0x8000 with m = 40000 would need 72768 or -7232.
  if (int64_t(wb) + da < 0 || int64_t(wb) + da > 0xFFFF) return false;
  // For t = 1000 and da = 3 the nearest factor is 333, and the draw moves it by -2 to 2, so the
  // product lands on both sides of t.
  const int64_t db = std::llround(t / double(da)) + int64_t(rng() % 5) - 2;
  if (int64_t(wa) + db < 0 || int64_t(wa) + db > 0xFFFF) return false;
  // a and b are written just on success, so after a failure the caller keeps the random operands
  // it passed in.
  a = uint16_t(int64_t(wb) + da), b = uint16_t(int64_t(wa) + db);
  return true;
}

// Multipliers from 2^15 - 8 up, both signs, against the scalar form: offsets
// at and just past +-2^21 and +-2^29, at +-2^30 and near the int32 ends, and
// spread over those ranges; operands random, near their zero points or the
// ends of the range, or aimed at products whose t M / 2^34 + (off + 4) / 8
// is near 0, near 65536 or near a random code, or whose |t M| is near 2^53
// or 2^61 (|y| near 2^22, 2^30).
// Each case runs under one of the four rounding modes, with flush-to-zero
// and denormals-are-zero off or on: no result may depend on them.
TEST(ElementwiseCrouton, MulU16LargeMultipliersMatchTheScalarForm) {
  // M is non-zero in all table and random cases here, and the operand aiming below relies on that
  // when it divides by it.
  struct Case {
    int32_t M;
    uint32_t wb, wa;
    int32_t off;
  };
  std::vector<Case> table;
  for (int32_t M : {(1 << 15) - 9, (1 << 15) - 8, -(1 << 15) + 8, (1 << 15) - 7, 1 << 15, 300000, -300000, 1 << 21,
                    (1 << 30) + 3, -(1 << 30), INT_MAX, -INT_MAX, INT_MAX - 1, INT_MIN + 2, INT_MIN})
    for (uint32_t wb : {0u, 0x8000u, 0xFFFFu})
      for (uint32_t wa : {0u, 0x7FFFu, 0xFFFFu})
        for (int32_t off : {0, 3, 4, -4, -5, 524283, 524284, -524292, 1 << 21, (1 << 21) + 1, (1 << 21) - 1,
                            -(1 << 21), -(1 << 21) - 1, -(1 << 21) + 1, (1 << 21) - 4, -(1 << 21) - 4, 1 << 29,
                            (1 << 29) + 1, -(1 << 29), -(1 << 29) - 1, 1 << 30, -(1 << 30), INT_MAX, INT_MIN})
          table.push_back({M, wb, wa, off});
  static const int32_t kOffEdges[] = {0, -4, -5, 3, 4, 524283, 524284, -524292, 1 << 21, (1 << 21) + 1, -(1 << 21),
                                      -(1 << 21) - 1, 1 << 29, (1 << 29) + 1, -(1 << 29), -(1 << 29) - 1, 1 << 30,
                                      -(1 << 30), INT_MAX - 524283, INT_MIN + 524292, INT_MAX, INT_MIN};
  static const unsigned kCsr[] = {0x0000u, 0x2000u, 0x4000u, 0x6000u};  // nearest, down, up, toward zero
  const uint32_t seed = fuzz_seed();
  std::mt19937 rng(seed);
  const size_t total = table.size() + size_t(fuzz_iterations(300));
  for (size_t n = 0; n < total; ++n) {
    const bool boundary = n < table.size();
    Case c;
    if (boundary) {
      c = table[n];
    } else {
      // |M| spread over every power of two from 2^15 to 2^31.
      const int64_t mag = std::min<int64_t>(INT_MAX, (1 << 15) - 8 + int64_t(rng() >> (rng() % 17)));
      // Eighths: two take a listed edge, two spread over about +-2^21, two over about +-2^29, one
      // over +-600000 and one is a fuzz word.
      const uint32_t r = rng() % 8;
      // INT_MIN has its own chance of one in sixteen, because the magnitude is capped at INT_MAX
      // and its negation cannot reach it.
      c = {rng() % 16 == 0 ? INT_MIN : int32_t(rng() % 2 ? -mag : mag), fuzz_word(rng), fuzz_word(rng),
           r < 2   ? kOffEdges[rng() % (sizeof kOffEdges / sizeof kOffEdges[0])]
           : r < 4 ? int32_t(rng() % ((1u << 22) + 33)) - (1 << 21) - 16
           : r < 6 ? int32_t(int64_t(rng() % ((1u << 30) + 33)) - (1 << 29) - 16)
           : r < 7 ? int32_t(rng() % 1200001) - 600000
                   : int32_t(fuzz_word(rng))};
    }
    const uint32_t wb = c.wb & 0xFFFF, wa = c.wa & 0xFFFF;
    // The rounding term and offset after the division by eight, so the value before the final
    // floor is about t M / 2^34 + k.
    const double k = (double(c.off) + 4) / 8;
    // Taken in double, where INT_MIN has a magnitude. For |M| = 2^21 the limit below is 2^34 /
    // 2^21 = 8192.
    const double mag = std::fabs(double(c.M));
    // Below this |t| a step of one code of b moves t M / 2^34 by at most 1.
    const uint32_t fine = uint32_t(std::clamp(std::ldexp(1.0, 34) / mag, 1.0, 65535.0));
    const unsigned nb = 1 + rng() % 3;
    Blocks a(nb, rng()), b(nb, rng()), o(nb, rng());
    fill_operands(a, rng);
    fill_operands(b, rng);
    // 0 keeps the random operands, 1 stays near the zero points, 2 near the ends of the range, and
    // 3 aims at chosen products.
    const unsigned mode = rng() % 4;
    for (unsigned i = 0; i < nb && mode != 0; ++i)
      for (unsigned e = 0; e < 1024; ++e) {
        uint16_t va = a.get16(i, 2 * e), vb = b.get16(i, 2 * e);
        if (mode == 1) {
          va = uint16_t(wb + rng() % 9 - 4), vb = uint16_t(wa + rng() % 9 - 4);
        } else if (mode == 2) {
          va = uint16_t(rng() % 2 ? rng() % 5 : 0xFFFF - rng() % 5);
          vb = uint16_t(rng() % 2 ? rng() % 5 : 0xFFFF - rng() % 5);
        } else {
          // 0 to 2 aim at an output value: around zero, around the upper saturation, or at a
          // random code. 3 to 6 aim at a magnitude of t M, with 3 and 4 at 2^53, 5 and 6 at 2^61,
          // and odd ones positive.
          const unsigned what = rng() % 7;
          const double target = what == 0   ? double(rng() % 4) - 2 + double(rng() % 8) / 8
                                : what == 1 ? 65535.0 + double(rng() % 4) - 1 + double(rng() % 8) / 8
                                : what == 2 ? double(rng() % 65536)
                                            : 0;
          // Solves t M / 2^34 + k = target for t. With M = 2^21, off = 0 and target 2 that is 1.5
          // * 8192 = 12288.
          const double t = what < 3 ? (target - k) * std::ldexp(1.0, 34) / double(c.M)
                                    : (what % 2 ? 1 : -1) * std::ldexp(1.0, what < 5 ? 53 : 61) / mag;
          // 4294836225 is 65535 squared, the largest magnitude two factors can reach; targets
          // beyond it keep the random operands. Three out of four output targets limit a's factor
          // to fine, so that b can be stepped in small enough moves to hit them.
          if (std::fabs(t) < 4294836225.0) aim(t, what < 3 && rng() % 4 ? fine : 65535u, wb, wa, rng, va, vb);
        }
        a.block(i)[2 * e] = uint8_t(va), a.block(i)[2 * e + 1] = uint8_t(va >> 8);
        b.block(i)[2 * e] = uint8_t(vb), b.block(i)[2 * e + 1] = uint8_t(vb >> 8);
      }
    // n % 4 selects the rounding mode and n / 4 % 2 sets flush-to-zero and denormals-are-zero
    // together, so eight cases in a row cover all combinations.
    const unsigned csr = _mm_getcsr(), csr_mode = kCsr[n % 4] | (n / 4 % 2 ? 0x8040u : 0u);
    for (const int32_t kc : {0, int32_t(wa * wb)}) {
      const std::vector<void*> want = expected_table(o);
      scalar_u16::mul(want.data(), a.in(), b.in(), int32_t(nb), c.M, c.wb, c.wa, kc, c.off, 16, 0);
      // The mask clears the two rounding bits and the two denormal bits and keeps the rest,
      // exception masks included. The mode is set after the scalar form has run, so just the
      // kernel works under it.
      _mm_setcsr((csr & ~0xE040u) | csr_mode);
      elementwise_mul_crouton_u16(o.table(), a.in(), b.in(), int32_t(nb), c.M, c.wb, c.wa, kc, c.off, 16, 0);
      // Restored at once, since the register belongs to the thread and would affect the
      // floating-point work of later cases.
      _mm_setcsr(csr);
      EXPECT_MATCHES_REFERENCE(o.buffer(), "mul_crouton_u16 nblocks=" << nb << " operands " << mode << " kc=" << kc);
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed << " case " << n << ": M=" << c.M << " wb=" << c.wb << " wa=" << c.wa
                    << " off=" << c.off << " mxcsr=" << std::hex << csr_mode;
      return;
    }
  }
}

TEST(ElementwiseCrouton, MulU8AndItsRsh0Twin) {
  const unsigned nd32 = 2, nspatial = 2, nb = nd32 * nspatial;
  for (MulU8P p : mul_u8_params()) {
    SCOPED_TRACE(::testing::Message() << "M=" << p.M << " offsets=" << p.offsets << " kc=" << p.kc << " s=" << p.s);
    // In the crouton kernels the function called decides the rounding, not the shift as in the
    // flat one, so both forms run with the same p.s, zero or not.
    for (bool rsh0 : {false, true}) {
      {
        Blocks a(3, 1), b(3, 2), o(3, 3);
        for (unsigned i = 0; i < 3; ++i)
          each8(8, 8, [&](unsigned r, unsigned c, unsigned k) {
            o.expected(i)[off8(r, c, k)] = ref_mul_u8(a.block(i)[off8(r, c, k)], b.block(i)[off8(r, c, k)], p, rsh0);
          });
        (rsh0 ? elementwise_mul_crouton_u8_rsh0 : elementwise_mul_crouton_u8)(o.table(), a.in(), b.in(), 3, p.M,
                                                                              p.offsets, p.kc, p.off, p.s);
        EXPECT_MATCHES_REFERENCE(o.buffer(), "mul_crouton_u8 rsh0=" << rsh0);
      }
      // 9 vectors are rows 0 to 3 and the left half of row 4; this count is not rounded up.
      for (int32_t nvec : {16, 9}) {
        // As in the per-channel add, b has one block per channel group, but the kernel is given
        // nspatial and nd32 instead of the total block count.
        Blocks a(nb, 4), b(nd32, 5), o(nb, 6);
        for (unsigned s = 0; s < nspatial; ++s)
          for (unsigned c = 0; c < nd32; ++c)
            each8(8, 8, [&](unsigned r, unsigned col, unsigned k) {
              if (2 * r + col / 4 >= unsigned(nvec)) return;
              const unsigned i = s * nd32 + c;
              o.expected(i)[off8(r, col, k)] = ref_mul_u8(a.block(i)[off8(r, col, k)], b.block(c)[k], p, rsh0);
            });
        (rsh0 ? elementwise_mul111d_crouton_u8_rsh0 : elementwise_mul111d_crouton_u8)(
            o.table(), a.in(), b.in(), nspatial, p.M, p.offsets, p.kc, p.off, p.s, nd32, nvec);
        EXPECT_MATCHES_REFERENCE(o.buffer(), "mul111d_crouton_u8 rsh0=" << rsh0 << " nvec=" << nvec);
      }
    }
  }
}

TEST(ElementwiseCrouton, MulU16Forms) {
  const unsigned nd32 = 2, nspatial = 3, nb = nd32 * nspatial;
  for (MulU16P p : mul_u16_params()) {
    SCOPED_TRACE(::testing::Message() << "M=" << p.M << " wb=" << p.wb << " wa=" << p.wa << " kc=" << p.kc);
    // The last pair starts in the middle: start = 2 skips eight vectors and nvec = 8 fills the
    // other eight.
    for (auto [nvec, start] : std::vector<std::pair<int32_t, int32_t>>{{16, 0}, {5, 0}, {2, 0}, {8, 2}}) {
      Blocks a(3, 1), b(3, 2), o(3, 3);
      // An odd nvec is rounded up to whole rows, so 5 writes vectors 0 to 5.
      const unsigned v0 = unsigned(start) * 4, v1 = std::min(16u, v0 + (unsigned(nvec + 1) & ~1u));
      for (unsigned i = 0; i < 3; ++i)
        each16(8, 4, [&](unsigned r, unsigned c, unsigned k) {
          const unsigned v = 2 * r + c / 2;
          if (v < v0 || v >= v1) return;
          const unsigned at = off16(r, c, k);
          o.expect16(i, at, ref_mul_u16(a.get16(i, at), b.get16(i, at), p));
        });
      elementwise_mul_crouton_u16(o.table(), a.in(), b.in(), 3, p.M, p.wb, p.wa, p.kc, p.off, nvec, start);
      EXPECT_MATCHES_REFERENCE(o.buffer(), "mul_crouton_u16 nvec=" << nvec << " start=" << start);
    }
    // The per-channel form takes the count literally: 7 leaves the right half of row 3 untouched.
    for (int32_t nvec : {16, 7}) {
      Blocks a(nb, 4), b(nd32, 5), o(nb, 6);
      for (unsigned s = 0; s < nspatial; ++s)
        for (unsigned c = 0; c < nd32; ++c)
          each16(8, 4, [&](unsigned r, unsigned col, unsigned k) {
            if (2 * r + col / 2 >= unsigned(nvec)) return;
            const unsigned i = s * nd32 + c, at = off16(r, col, k);
            o.expect16(i, at, ref_mul_u16(a.get16(i, at), b.get16(c, off16(0, 0, k)), p));
          });
      elementwise_mul111d_crouton_u16(o.table(), a.in(), b.in(), nspatial, p.M, p.wb, p.wa, p.kc, p.off, nd32, nvec);
      EXPECT_MATCHES_REFERENCE(o.buffer(), "mul111d_crouton_u16 nvec=" << nvec);
    }
    {
      Blocks a(3, 7), o(3, 8);
      // Taken from the offset to vary with the case; its high half is already clear.
      const uint32_t scalar = uint32_t(p.off) & 0xFFFF;
      for (unsigned i = 0; i < 3; ++i)
        each16(8, 4, [&](unsigned r, unsigned c, unsigned k) {
          const unsigned at = off16(r, c, k);
          o.expect16(i, at, ref_mul_u16(a.get16(i, at), scalar, p));
        });
      elementwise_mul1111_crouton_u16(o.table(), a.in(), scalar, 3, p.M, p.wb, p.wa, p.kc, p.off);
      EXPECT_MATCHES_REFERENCE(o.buffer(), "mul1111_crouton_u16");
    }
    // Here b has depth one: a block per spatial position whose channel 0 is spread over all
    // channels of a. Heights past 8 act as 8, and smaller ones write exactly that many rows, with
    // no rounding to even.
    for (int32_t height : {8, 11, 3, 1}) {
      Blocks a(nb, 9), b(nspatial, 10), o(nb, 11);
      for (unsigned s = 0; s < nspatial; ++s)
        for (unsigned c = 0; c < nd32; ++c)
          each16(unsigned(std::min(height, 8)), 4, [&](unsigned r, unsigned col, unsigned k) {
            const unsigned i = s * nd32 + c, at = off16(r, col, k);
            o.expect16(i, at, ref_mul_u16(a.get16(i, at), b.get16(s, off16(r, col, 0)), p));
          });
      elementwise_mulbcd1_crouton_u16(o.table(), a.in(), b.in(), nb, p.M, p.wb, p.wa, p.kc, p.off, nd32, height);
      EXPECT_MATCHES_REFERENCE(o.buffer(), "mulbcd1_crouton_u16 height=" << height);
    }
  }
}

TEST(ElementwiseCrouton, MulBroadcastDepthFromFlatRows) {
  // An output of 2 x 16 rows x 12 columns (3 width blocks): spatial blocks in
  // table order, b one value per row and column, as the op passes it.
  const int32_t nd32 = 2, wblocks = 3, hblocks = 2, nspatial = wblocks * hblocks, bw = 4 * wblocks;
  // Twelve blocks, with the two channel groups of one spatial position next to each other in the
  // table.
  const unsigned nb = unsigned(nd32 * nspatial);
  for (MulU16P p : mul_u16_params()) {
    SCOPED_TRACE(::testing::Message() << "M=" << p.M << " kc=" << p.kc);
    // The first two fields hold marks that the expected output does not depend on. The zero points
    // go in as halfwords.
    MulBcastDRecord rec{0xDEAD, 0xBEEF, p.M, uint16_t(p.wb), uint16_t(p.wa), p.kc, p.off};
    // The work may be cut into pieces: all six positions, three that cross from the first row of
    // blocks into the second (2, 3 and 4), and a single one in the middle of the second row.
    for (auto [start_spatial, count] : std::vector<std::pair<int32_t, int32_t>>{{0, 6}, {2, 3}, {4, 1}}) {
      Blocks a(nb, 1), o(nb, 2);
      // 16 rows of 12 values, and 64 more halfwords so that reading a whole vector at the end
      // stays inside the array.
      std::vector<uint16_t> b(size_t(8 * hblocks * bw) + 64);
      std::mt19937 rng(3);
      for (auto& v : b) v = uint16_t(rng());
      for (int32_t sp = start_spatial; sp < start_spatial + count; ++sp) {
        const int32_t hb = sp / wblocks, wb = sp % wblocks;
        for (int32_t c = 0; c < nd32; ++c)
          each16(8, 4, [&](unsigned r, unsigned col, unsigned k) {
            const unsigned i = unsigned(sp * nd32 + c), at = off16(r, col, k);
            // For position 4, row 2 and column 3: hb = 1 and wb = 1, so the index is (8 + 2) * 12
            // + 4 + 3 = 127.
            const uint16_t bv = b[size_t((hb * 8 + int32_t(r)) * bw + wb * 4 + int32_t(col))];
            o.expect16(i, at, ref_mul_u16(a.get16(i, at), bv, p));
          });
      }
      const int32_t hb0 = start_spatial / wblocks, wb0 = start_spatial % wblocks;
      // 8 * bw - 4 * wblocks = 84 takes the b pointer from the end of one row of blocks to the
      // start of the next, 96 values on from where the row began. The last argument is the first b
      // index, 100 for position 4, and start_spatial * nd32 is the first block in the tables. The
      // result does not depend on 0x7777.
      EXPECT_EQ(mul_op_bcast_d_impl_asm(o.table(), a.in(), b.data(), &rec, nd32, wblocks, count, bw, 0x7777, 4,
                                        8 * bw - 4 * wblocks, start_spatial * nd32, wb0, hb0 * 8 * bw + wb0 * 4),
                0);
      EXPECT_MATCHES_REFERENCE(o.buffer(), "mul_op_bcast_d from " << start_spatial << " x" << count);
    }
  }
}

}  // namespace
}  // namespace elementwise_arith_test
