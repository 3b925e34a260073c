// The lane form of the scale-offset code write (the typed rows' output step
// for 8- and 16-bit codes) against the tensor interface's element write,
// which is the model: ties of the rounding (exact halves and their float
// neighbours), sums whose double rounding would tie, NaNs of both signs,
// infinities, zeros, both ends of the code range and of the 32-bit range,
// offsets at their ends and beyond float precision, reciprocals of zero and
// subnormal steps, and random bits; run lengths with every tail.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "engine/tensor/interface.h"
#include "kernels/include/conversion_kernels.h"

namespace {

template <class E>
void write_codes(E* y, float const* v, int32_t n, float r, int32_t offset) {
  if constexpr (sizeof(E) == 1) {
    scale_offset_codes_u8(y, v, n, r, offset);
  } else {
    scale_offset_codes_u16(y, v, n, r, offset);
  }
}

// Values around the ties of x r + offset for a step that is a power of two
// (x r exact): k + 1/2 for k across the code range and beyond, and their
// neighbours.
std::vector<float> tie_values(float step, int32_t offset) {
  std::vector<float> v;
  for (int64_t k = -70000; k <= 70000; k += 997) {
    for (int64_t kk : {k, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{254}, int64_t{255}, int64_t{65534},
                       int64_t{65535}}) {
      const float x = static_cast<float>((static_cast<double>(kk) - offset + 0.5) * step);
      v.push_back(x);
      v.push_back(std::nextafter(x, INFINITY));
      v.push_back(std::nextafter(x, -INFINITY));
      v.push_back(-x);
    }
  }
  return v;
}

std::vector<float> special_values() {
  const float inf = std::numeric_limits<float>::infinity();
  return {0.0f,
          -0.0f,
          inf,
          -inf,
          std::bit_cast<float>(0x7FC00000u),
          std::bit_cast<float>(0xFFC00000u),
          std::bit_cast<float>(0x7F800001u),
          std::bit_cast<float>(0xFFBFFFFFu),
          std::numeric_limits<float>::max(),
          -std::numeric_limits<float>::max(),
          std::numeric_limits<float>::denorm_min(),
          -std::numeric_limits<float>::denorm_min(),
          std::numeric_limits<float>::min(),
          2147483648.0f,
          -2147483648.0f,
          2147483520.0f,
          -2147483520.0f,
          1e30f,
          -1e30f,
          0.5f,
          -0.5f,
          1.5f,
          2.5f,
          65535.5f,
          255.5f};
}

template <class E>
void check_all(std::vector<float> const& values, int32_t offset, float scale) {
  const ScaleOffsetInterface<E> model(offset, scale);
  std::vector<E> got(values.size() + 1, E(0xA5)), want(values.size());
  for (size_t i = 0; i < values.size(); ++i) want[i] = model.convert_from_float(values[i]);
  // The whole run, then short runs from every start (every tail length).
  write_codes<E>(got.data(), values.data(), static_cast<int32_t>(values.size()), model.scale_recip, offset);
  ASSERT_EQ(got[values.size()], E(0xA5)) << "wrote past the run";
  for (size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(got[i], want[i]) << "x " << values[i] << " (bits " << std::hex << std::bit_cast<uint32_t>(values[i])
                               << std::dec << ") offset " << offset << " scale " << scale << " at " << i;
  for (int32_t n = 0; n <= 19 && size_t(n) <= values.size(); ++n) {
    std::vector<E> part(size_t(n) + 1, E(0x5A));
    write_codes<E>(part.data(), values.data(), n, model.scale_recip, offset);
    ASSERT_EQ(part[size_t(n)], E(0x5A)) << "wrote past a run of " << n;
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(part[size_t(i)], want[size_t(i)]) << "run of " << n << " at " << i;
  }
}

const int32_t kOffsets[] = {0,      1,      -1,        128,       255,         32768,       65535,
                            65536,  -65536, 16777217,  -16777217, 2147483647,  -2147483647 - 1};

template <class E>
void run_tables() {
  for (int32_t offset : kOffsets) {
    for (float step : {1.0f, 0.0625f, 0.5f, 4.0f, 1.0f / 1024})
      check_all<E>(tie_values(step, offset), offset, step);
    check_all<E>(special_values(), offset, 0.0625f);
    check_all<E>(special_values(), offset, 0.0f);  // infinite reciprocal
    check_all<E>(special_values(), offset, std::numeric_limits<float>::denorm_min());
  }
}

TEST(ScaleOffsetCodes, U16TiesSpecialsAndEnds) { run_tables<uint16_t>(); }
TEST(ScaleOffsetCodes, U8TiesSpecialsAndEnds) { run_tables<uint8_t>(); }

// Steps that are not powers of two, so that x r + offset carries bits past
// a double and only the one-rounding sum gives the model's float; values
// near the code range and random bits.
template <class E>
void run_random() {
  std::mt19937 rng(117);
  std::uniform_real_distribution<float> near(-70000.0f, 70000.0f);
  for (int round = 0; round < 40; ++round) {
    const float scale = std::bit_cast<float>((rng() & 0x07FFFFFFu) | 0x38000000u);  // about 2^-15 to 2^1
    const int32_t offset = round % 3 == 0 ? int32_t(rng()) : int32_t(rng() % 70000) - 2000;
    std::vector<float> v;
    for (int i = 0; i < 3000; ++i) {
      const uint32_t kind = rng() % 4;
      if (kind == 0) {
        v.push_back(std::bit_cast<float>(rng()));
      } else {
        // A value whose product lands near a half of a code.
        const float k = std::floor(near(rng)) + 0.5f - static_cast<float>(offset);
        const float x = k * scale;
        v.push_back(kind == 1 ? x : kind == 2 ? std::nextafter(x, INFINITY) : std::nextafter(x, -INFINITY));
      }
    }
    check_all<E>(v, offset, scale);
  }
}

// Sums whose rounding to double lands on a midpoint between two floats while
// the exact sum lies just off it (x r = frac + e, |e| below half a double
// unit at the offset): rounding the double to float would give the other
// neighbour, and the code of the neighbour differs. Found by a search over
// x near 1 with r the float nearest frac / x.
template <class E>
void run_double_rounding_ties(int32_t offset, double frac, bool e_positive, size_t want) {
  const double bound = std::ldexp(1.0, std::ilogb(double(offset)) - 53);
  std::vector<std::pair<float, float>> found;
  for (uint32_t j = 1; j < (1u << 23) && found.size() < want; ++j) {
    const float x = 1.0f + float(j) * 0x1p-23f;
    const float r = static_cast<float>(frac / x);
    const double e = double(x) * double(r) - frac;  // exact: both near frac
    if (e != 0.0 && (e > 0.0) == e_positive && std::fabs(e) < bound) found.push_back({x, r});
  }
  ASSERT_EQ(found.size(), want) << "the search found too few cases";
  for (auto const& [x, r] : found) {
    ScaleOffsetInterface<E> model(offset, 1.0f);
    model.scale_recip = r;
    // The case among ordinary values, each group of eight once with it.
    std::vector<float> v(24, 0.25f);
    v[3] = x;
    v[13] = x;
    v[23] = -x;
    std::vector<E> got(v.size());
    write_codes<E>(got.data(), v.data(), int32_t(v.size()), r, offset);
    for (size_t i = 0; i < v.size(); ++i)
      ASSERT_EQ(got[i], model.convert_from_float(v[i])) << "x " << v[i] << " r " << r << " offset " << offset;
    // The double rounded to float would have given another code.
    const double s = double(x) * double(r) + double(float(offset));
    const int32_t naive = static_cast<int32_t>(std::nearbyint(static_cast<float>(s)));
    EXPECT_NE(int32_t(model.convert_from_float(x)), naive) << "not a case that tells the roundings apart";
  }
}

TEST(ScaleOffsetCodes, DoubleRoundingTiesTakeTheOneRounding) {
  // Offset odd: the midpoint below k + 1/2, the exact sum under it.
  run_double_rounding_ties<uint16_t>(40001, 0.5 - 0x1p-9, false, 6);
  // Offset even: the midpoint above k + 1/2, the exact sum over it.
  run_double_rounding_ties<uint16_t>(40000, 0.5 + 0x1p-9, true, 6);
  run_double_rounding_ties<uint8_t>(201, 0.5 - 0x1p-17, false, 2);
  run_double_rounding_ties<uint8_t>(200, 0.5 + 0x1p-17, true, 2);
}

TEST(ScaleOffsetCodes, U16RandomStepsAndBits) { run_random<uint16_t>(); }
TEST(ScaleOffsetCodes, U8RandomStepsAndBits) { run_random<uint8_t>(); }

}  // namespace
