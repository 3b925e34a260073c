// The lane form of the scale-offset code write (the typed rows' output step
// for 8- and 16-bit codes) against the tensor interface's element write,
// which is the model: ties of the rounding (exact halves and their float
// neighbours), sums whose double rounding would tie, NaNs of both signs,
// infinities, zeros, both ends of the code range and of the 32-bit range,
// offsets at their ends and beyond float precision, reciprocals of zero and
// subnormal steps, and random bits; run lengths with every tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "engine/tensor/interface.h"
#include "kernels/include/conversion_kernels.h"
#include "tests/support/graph_fuzz.h"

namespace scale_offset_codes_test {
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

// ---- the lane forms against the former scalar forms, on random runs ----

// The former scalar form of the code write, kept here as it was: the
// one-rounding product-sum (the library's fmaf), rint with the 32-bit ends (a
// NaN is -1), then the code range.
template <int32_t Hi>
int32_t sotest_former_code(float x, float r, float c) {
  const float t = std::fmaf(x, r, c);
  int32_t q;
  if (t != t) {
    q = -1;
  } else if (t >= 2147483648.0f) {
    q = INT32_MAX;
  } else if (t <= -2147483648.0f) {
    q = INT32_MIN;
  } else {
    q = static_cast<int32_t>(std::nearbyint(t));
  }
  return q < 0 ? 0 : q > Hi ? Hi : q;
}

// The former scalar read of a code: the code less the offset wrapped to 32
// bits, to float, times the scale.
template <class S>
float sotest_former_value(S q, int32_t offset, float scale) {
  return static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(q) - static_cast<uint32_t>(offset))) * scale;
}

// A reciprocal: a power of two (the float lanes' exact case), random bits of
// a usual magnitude, or an end (zero, subnormal, infinite, huge).
float sotest_recip(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0:
    case 1:
    case 2: return std::ldexp(1.0f, int(rng() % 41) - 20);
    case 3: {
      const float ends[] = {0.0f, std::numeric_limits<float>::denorm_min(), 0x1p-130f,
                            std::numeric_limits<float>::infinity(), 0x1p100f, 0x1p126f, 1.0f};
      return ends[rng() % 7];
    }
    default: return std::bit_cast<float>((rng() & 0x07FFFFFFu) | (rng() % 2 ? 0x38000000u : 0x40000000u));
  }
}

int32_t sotest_offset(std::mt19937& rng) {
  const int32_t ends[] = {0, 1, -1, 128, 255, 256, 32768, 65535, 65536, 16777217, INT32_MAX, INT32_MIN};
  switch (rng() % 3) {
    case 0: return ends[rng() % 12];
    case 1: return int32_t(rng() % 66000) - 200;
    default: return int32_t(rng());
  }
}

// A value for the sum x r + c: a code's half (a tie when x r is exact) or a
// neighbour, past either end of the code range, an end of the 32-bit range
// (2^31, 2^32 - 1, 2^62), a NaN or infinity, or random bits.
template <int32_t Hi>
float sotest_value(std::mt19937& rng, float r, float c) {
  const float inf = std::numeric_limits<float>::infinity();
  const uint32_t kind = rng() % 10;
  if (kind <= 4) {
    const double k = kind == 4 ? double(rng() % 4 == 0 ? -3 : Hi + 3) : double(int64_t(rng() % (Hi + 4)) - 2);
    float x = static_cast<float>((k + 0.5 - double(c)) / double(r));
    if (kind == 1) x = std::nextafter(x, inf);
    if (kind == 2) x = std::nextafter(x, -inf);
    return x;
  }
  if (kind == 5) {
    const float big[] = {2147483648.0f, -2147483648.0f, 4294967295.0f, 0x1p62f, -0x1p62f, 1e30f, -1e30f};
    return big[rng() % 7] / (rng() % 2 ? 1.0f : r);
  }
  if (kind == 6) {
    const float odd[] = {inf, -inf, std::bit_cast<float>(0x7FC00000u), std::bit_cast<float>(0xFFC00001u), 0.0f,
                         -0.0f, std::numeric_limits<float>::denorm_min()};
    return odd[rng() % 7];
  }
  if (kind == 7) return static_cast<float>(int64_t(rng() % (4 * Hi + 8)) - 2 * Hi) / r;
  return std::bit_cast<float>(rng());
}

template <class E>
void sotest_codes_round(std::mt19937& rng) {
  constexpr int32_t Hi = sizeof(E) == 1 ? 255 : 65535;
  const float r = sotest_recip(rng);
  const int32_t offset = sotest_offset(rng);
  const float c = static_cast<float>(offset);
  const size_t n = rng() % 70, lead = rng() % 4;
  std::vector<float> x(lead + n);
  for (float& v : x) v = sotest_value<Hi>(rng, r, c);
  std::vector<E> got(lead + n + 1, E(0x5A));
  write_codes<E>(got.data() + lead, x.data() + lead, int32_t(n), r, offset);
  for (size_t i = 0; i < lead; ++i) ASSERT_EQ(got[i], E(0x5A)) << "wrote before the run";
  ASSERT_EQ(got[lead + n], E(0x5A)) << "wrote past the run";
  for (size_t i = lead; i < lead + n; ++i)
    ASSERT_EQ(int32_t(got[i]), sotest_former_code<Hi>(x[i], r, c))
        << "x " << x[i] << " (bits " << std::hex << std::bit_cast<uint32_t>(x[i]) << std::dec << ") r " << r
        << " (bits " << std::hex << std::bit_cast<uint32_t>(r) << std::dec << ") offset " << offset << " at "
        << i - lead << " of " << n;
}

TEST(ScaleOffsetCodes, LanesEqualTheFormerScalarFormOnRandomRuns) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(117, 4000);
  std::mt19937 rng(plan.seed);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    if (it % 2 == 0) {
      ASSERT_NO_FATAL_FAILURE(sotest_codes_round<uint8_t>(rng)) << "iteration " << it;
    } else {
      ASSERT_NO_FATAL_FAILURE(sotest_codes_round<uint16_t>(rng)) << "iteration " << it;
    }
  }
}

// The u8 code write on strided runs (floats into an 8-bit crouton's depth
// runs): random run counts, lengths (every tail) and strides, the values of
// the runs above, against the former scalar form; the bytes between runs
// untouched.
void sotest_codes_runs_round(std::mt19937& rng) {
  const float r = sotest_recip(rng);
  const int32_t offset = sotest_offset(rng);
  const float c = static_cast<float>(offset);
  const int32_t runs = 1 + int32_t(rng() % 9), n = int32_t(rng() % 41);
  const int32_t in_run = n + int32_t(rng() % 5), out_run = n + int32_t(rng() % 7);
  std::vector<float> x(size_t(runs) * size_t(in_run) + 1);
  for (float& v : x) v = sotest_value<255>(rng, r, c);
  std::vector<uint8_t> got(size_t(runs) * size_t(out_run) + 8, 0x5A), want = got;
  for (int32_t j = 0; j < runs; ++j)
    for (int32_t i = 0; i < n; ++i)
      want[size_t(j * out_run + i)] = uint8_t(sotest_former_code<255>(x[size_t(j * in_run + i)], r, c));
  scale_offset_codes_u8_runs(got.data(), out_run, x.data(), in_run, runs, n, r, offset);
  ASSERT_EQ(got, want) << runs << " runs of " << n << " (strides " << in_run << ", " << out_run << "), r " << r
                       << " (bits " << std::hex << std::bit_cast<uint32_t>(r) << std::dec << ") offset " << offset;
}

TEST(ScaleOffsetCodes, RunsEqualTheFormerScalarForm) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1171, 1500);
  std::mt19937 rng(plan.seed);
  for (uint64_t it = 0; it < plan.iterations; ++it) ASSERT_NO_FATAL_FAILURE(sotest_codes_runs_round(rng)) << "iteration " << it;
}

// The u8 code write into the chunks of a crouton block row: random column
// counts (1 to 8), first depths in the chunk (every offset), depths (every
// tail, none to five chunks, and ends on a chunk's end), source strides and row places, the chunks'
// blocks in a shuffled order, against the former scalar form; every other
// byte of the blocks untouched.
void sotest_codes_chunks_round(std::mt19937& rng) {
  const float r = sotest_recip(rng);
  const int32_t offset = sotest_offset(rng);
  const float c = static_cast<float>(offset);
  const int32_t cols = 1 + int32_t(rng() % 8), first = rng() % 3 == 0 ? 0 : int32_t(rng() % 32);
  const int32_t n = rng() % 4 == 0 ? 32 * (1 + int32_t(rng() % 4)) - first : int32_t(rng() % 130);
  const int32_t in_run = n + int32_t(rng() % 3 == 0 ? 0 : rng() % 40);
  const int32_t at = 256 * int32_t(rng() % 8) + 32 * int32_t(rng() % (9 - cols));
  const int32_t nchunks = (first + n + 31) / 32 + 1;  // one past the last: untouched
  std::vector<uint8_t> arena(size_t(nchunks) * 2048);
  for (uint8_t& b : arena) b = static_cast<uint8_t>(rng());
  std::vector<int32_t> order(static_cast<size_t>(nchunks));
  for (int32_t q = 0; q < nchunks; ++q) order[size_t(q)] = q;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<void*> chunks(static_cast<size_t>(nchunks));
  for (int32_t q = 0; q < nchunks; ++q) chunks[size_t(q)] = arena.data() + size_t(order[size_t(q)]) * 2048;
  std::vector<float> x(size_t(cols) * size_t(in_run) + 1);
  for (float& v : x) v = sotest_value<255>(rng, r, c);
  std::vector<uint8_t> want = arena;
  for (int32_t j = 0; j < cols; ++j)
    for (int32_t k = 0; k < n; ++k) {
      const int32_t d = first + k;
      want[size_t(order[size_t(d / 32)]) * 2048 + size_t(at + 32 * j + d % 32)] =
          uint8_t(sotest_former_code<255>(x[size_t(j) * size_t(in_run) + size_t(k)], r, c));
    }
  scale_offset_codes_u8_chunks(chunks.data(), at, first, x.data(), in_run, cols, n, r, offset);
  ASSERT_EQ(arena, want) << cols << " columns, depth " << n << " from " << first << " (stride " << in_run
                         << ", at " << at << "), r " << r << " (bits " << std::hex << std::bit_cast<uint32_t>(r)
                         << std::dec << ") offset " << offset;
}

TEST(ScaleOffsetCodes, ChunksEqualTheFormerScalarForm) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1172, 1500);
  std::mt19937 rng(plan.seed);
  for (uint64_t it = 0; it < plan.iterations; ++it)
    ASSERT_NO_FATAL_FAILURE(sotest_codes_chunks_round(rng)) << "iteration " << it;
}

template <class E, class S>
void sotest_recode(E* out, S const* in, int32_t n, int32_t in_offset, float in_scale, float r, int32_t offset) {
  if constexpr (sizeof(S) == 1 && sizeof(E) == 1) scale_offset_recode_u8_u8(out, in, n, in_offset, in_scale, r, offset);
  if constexpr (sizeof(S) == 2 && sizeof(E) == 1) scale_offset_recode_u16_u8(out, in, n, in_offset, in_scale, r, offset);
  if constexpr (sizeof(S) == 1 && sizeof(E) == 2) scale_offset_recode_u8_u16(out, in, n, in_offset, in_scale, r, offset);
  if constexpr (sizeof(S) == 2 && sizeof(E) == 2)
    scale_offset_recode_u16_u16(out, in, n, in_offset, in_scale, r, offset);
}

// The column-pair kernel (16-bit crouton rows into 8-bit crouton rows) on the
// same codes: random rows, pairs, depths (every tail up to 32) and row
// strides; the code at each pair place (row i, pair j, depth k, column c)
// against the former two steps, every other output byte untouched.
void sotest_pair_rows(std::mt19937& rng, std::vector<uint16_t> const& q, std::vector<uint8_t> const& want,
                      int32_t in_offset, float in_scale, float r, int32_t offset) {
  for (int round = 0; round < 8; ++round) {
    const int32_t rows = 1 + int32_t(rng() % 3), pairs = 1 + int32_t(rng() % 3);
    const int32_t n = round == 0 ? 32 : round == 1 ? 1 : int32_t(rng() % 33);
    const int32_t in_row = 64 * pairs + int32_t(rng() % 3) * 8, out_row = 64 * pairs + int32_t(rng() % 3) * 16;
    const size_t base = rng() % q.size();
    std::vector<uint16_t> in(size_t(rows) * size_t(in_row));
    for (size_t i = 0; i < in.size(); ++i) in[i] = q[(base + i) % q.size()];
    std::vector<uint8_t> got(size_t(rows) * size_t(out_row) + 16, 0x5A), expect = got;
    for (int32_t i = 0; i < rows; ++i)
      for (int32_t j = 0; j < pairs; ++j)
        for (int32_t k = 0; k < n; ++k)
          for (int32_t c = 0; c < 2; ++c)
            expect[size_t(i * out_row + 64 * j + 32 * c + k)] =
                want[(base + size_t(i * in_row + 64 * j + 2 * k + c)) % q.size()];
    scale_offset_recode_u16_pairs_u8(got.data(), out_row, in.data(), in_row, rows, pairs, n, in_offset, in_scale, r,
                                     offset);
    ASSERT_EQ(got, expect) << rows << " rows of " << pairs << " pairs, depth " << n << ", from (" << in_offset << ", "
                           << in_scale << ") with reciprocal " << r << " and offset " << offset;
  }
}

// Every source code, shuffled, recoded whole and in short runs from random
// starts (every tail), against the former two steps and the interfaces.
template <class E, class S>
void sotest_recode_all(std::mt19937& rng, int32_t in_offset, float in_scale, int32_t offset, float scale) {
  constexpr int32_t Hi = sizeof(E) == 1 ? 255 : 65535;
  const ScaleOffsetInterface<S> src(in_offset, in_scale);
  const ScaleOffsetInterface<E> dst(offset, scale);
  const float r = dst.scale_recip, c = static_cast<float>(offset);
  std::vector<S> q(size_t{1} << (8 * sizeof(S)));
  for (size_t i = 0; i < q.size(); ++i) q[i] = static_cast<S>(i);
  std::shuffle(q.begin(), q.end(), rng);
  std::vector<E> want(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    want[i] = static_cast<E>(sotest_former_code<Hi>(sotest_former_value(q[i], in_offset, in_scale), r, c));
    ASSERT_EQ(want[i], dst.convert_from_float(src.convert_to_float(q[i])));
  }
  std::vector<E> got(q.size() + 1, E(0xA5));
  sotest_recode(got.data(), q.data(), int32_t(q.size()), in_offset, in_scale, r, offset);
  ASSERT_EQ(got[q.size()], E(0xA5)) << "wrote past the run";
  for (size_t i = 0; i < q.size(); ++i)
    ASSERT_EQ(got[i], want[i]) << "code " << uint32_t(q[i]) << " from (" << in_offset << ", " << in_scale << ") to ("
                               << offset << ", " << scale << ")";
  for (int32_t n = 0; n <= 19; ++n) {
    const size_t at = rng() % (q.size() - 20);
    std::vector<E> part(size_t(n) + 1, E(0x5A));
    sotest_recode(part.data(), q.data() + at, n, in_offset, in_scale, r, offset);
    ASSERT_EQ(part[size_t(n)], E(0x5A)) << "wrote past a run of " << n;
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(part[size_t(i)], want[at + size_t(i)]) << "run of " << n;
  }
  if constexpr (sizeof(S) == 2 && sizeof(E) == 1) {
    ASSERT_NO_FATAL_FAILURE(sotest_pair_rows(rng, q, want, in_offset, in_scale, r, offset));
  }
}

// Quantization pairs: powers of two whose ratio makes every other code a tie
// (the float lanes' exact case), ratios that saturate at both ends, random
// scales and offsets (the in-doubt groups), and the ends of the offsets.
template <class E, class S>
void sotest_recode_pairs(std::mt19937& rng, uint64_t rounds) {
  struct Q {
    int32_t in_offset;
    float in_scale;
    int32_t offset;
    float scale;
  };
  std::vector<Q> pairs = {{100, 0x1p-5f, 128, 0x1p-4f},   {-1048576, 0x1p-7f, 65536, 1.0f},
                          {1048576, 0x1p-7f, -65536, 1.0f}, {1048577, 0x1p-7f, -65537, 1.0f},
                          {0, 0x1p-3f, 65536, 0x1p-1f},  {65535, 0x1p-9f, -300, 0x1p-2f},
                          {100, 0x1p-5f, 32768, 0x1p-4f}, {3, 0.25f, -5, 0x1p-10f},   {-70000, 1.0f, 65536, 1.0f},
                          {1048576, 4.0f, 65536, 0.5f},  {70000, 0x1p-4f, 200, 0x1p-4f},   {0, 1.0f, 0, 2.0f},          {32768, 0x1p-8f, 128, 0.5f},
                          {128, 0.0625f, 100, 0.03125f}, {0, 1.0f, 0, 0x1p-10f},      {65535, 1.0f, 0, 1.0f},
                          {7, 0.1f, 130, 0.3f},          {-1, 3.0f, INT32_MAX, 1.0f}, {INT32_MIN, 1.0f, 0, 0x1p20f},
                          {200, 1.0f / 3, 5, 1.0f / 7},  {0, 0.0f, 3, 1.0f},          {0, 1.0f, 0, 0.0f},
                          // Ratios near 1/2 and 3/2 that are not exact: every other value lies next to a half,
                          // where the float sum alone may round either way.
                          {0, 0.1f, 0, 0.2f},            {5, 0.3f, 17, 0.2f},         {30000, 0.7f, 40, 1.4f},
                          {65535, 0.1f, 30000, 0.2f},    {65535, 0.3f, 29000, 0.2f},  {255, 0.1f, 100, 0.2f},
                          // Right shifts by 1 to 7 with a sum added and with one taken away (the 16-bit lanes).
                          {100, 0x1p-5f, 128, 0x1p-4f},  {40000, 0x1p-5f, 3, 0x1p-3f},  {7, 0x1p-4f, 9, 0x1p-1f},
                          {60000, 0x1p-2f, 0, 0x1p2f},   {1, 0x1p-6f, 40, 0x1p-1f},     {65000, 0x1p-6f, -2, 0x1p-1f},
                          {0, 0x1p-7f, 250, 0x1p-1f},    {50000, 0x1p-7f, 100, 0x1p-1f}, {5, 0x1p-8f, 1, 0x1p-1f},
                          {65535, 0x1p-8f, -7, 0x1p-1f}, {2, 1.0f, 255, 0x1p7f},        {3000, 1.0f, 0, 0x1p7f},
                          {10, 0x1p-3f, 60, 0x1p-1f}};
  for (uint64_t k = 0; k < rounds; ++k) {
    // Powers of two 2^-9 to 2^8 apart (finer steps make every code a tie or near one), offsets of
    // every size.
    const float in_pow = std::ldexp(1.0f, int(rng() % 17) - 12);
    pairs.push_back({rng() % 2 ? sotest_offset(rng) : int32_t(rng() % 70000) - 3000, in_pow,
                     rng() % 2 ? sotest_offset(rng) : int32_t(rng() % 600) - 200,
                     in_pow * std::ldexp(1.0f, int(rng() % 18) - 9)});
    const float in_scale = std::bit_cast<float>((rng() & 0x07FFFFFFu) | 0x38000000u);
    const float ratio = rng() % 2 ? 0.5f : 1.5f;
    pairs.push_back({sotest_offset(rng), in_scale, sotest_offset(rng), in_scale / ratio});
    // A large offset less a large product (the sum near the low codes for source codes near q0): the
    // product's rounding is far coarser than the sum's, so the float product alone often gives the
    // other integer.
    const float any_ratio = std::bit_cast<float>((rng() & 0x007FFFFFu) | (0x3C000000u + (rng() % 7) * 0x00800000u));
    const int32_t offset = int32_t(rng() % 59000) + 1000, q0 = int32_t(rng() % (sizeof(S) == 1 ? 256 : 65536));
    pairs.push_back({q0 + int32_t(float(offset - 100) / any_ratio), in_scale, offset, in_scale / any_ratio});
    pairs.push_back({sotest_offset(rng), std::bit_cast<float>((rng() & 0x07FFFFFFu) | 0x38000000u), sotest_offset(rng),
                     rng() % 2 ? std::ldexp(1.0f, int(rng() % 21) - 10)
                               : std::bit_cast<float>((rng() & 0x07FFFFFFu) | 0x38000000u)});
  }
  for (Q const& p : pairs) ASSERT_NO_FATAL_FAILURE((sotest_recode_all<E, S>(rng, p.in_offset, p.in_scale, p.offset, p.scale)));
}

TEST(ScaleOffsetCodes, RecodesEqualTheFormerTwoStepsOverEveryCode) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1170, 12);
  std::mt19937 rng(plan.seed);
  sotest_recode_pairs<uint8_t, uint16_t>(rng, plan.iterations);
  sotest_recode_pairs<uint8_t, uint8_t>(rng, plan.iterations);
  sotest_recode_pairs<uint16_t, uint8_t>(rng, plan.iterations);
  sotest_recode_pairs<uint16_t, uint16_t>(rng, plan.iterations);
}

// Every code of 8 and 16 bits read as a value by the lane kernel and by the
// interface's own element rule, offsets and scales at their ends included
// (the wrapped difference, a scale that overflows to infinity, a zero).
template <class S>
void check_values(void (*kernel)(float*, S const*, int32_t, int32_t, float)) {
  constexpr uint32_t kCodes = uint32_t{std::numeric_limits<S>::max()} + 1;
  std::vector<S> codes(kCodes + 5);
  for (uint32_t c = 0; c < codes.size(); ++c) codes[c] = static_cast<S>(c * 2654435761u >> (c < kCodes ? 0 : 7));
  for (uint32_t c = 0; c < kCodes; ++c) codes[c] = static_cast<S>(c);
  const int32_t offsets[] = {0, 1, 128, 32768, -7, std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max()};
  const float scales[] = {1.0f, 0.0078125f, 0.1f, 3.3e-5f, -2.5f, 0.0f, 3.0e38f, 1.0e-38f};
  std::vector<float> got(codes.size());
  for (const int32_t offset : offsets) {
    for (const float scale : scales) {
      const ScaleOffsetInterface<S> model(offset, scale);
      // Every length to 9 for the tails, then the whole run.
      for (const size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, codes.size()}) {
        std::fill(got.begin(), got.end(), -1.0f);
        kernel(got.data(), codes.data(), static_cast<int32_t>(n), offset, scale);
        for (size_t i = 0; i < (n < 16 ? 16 : codes.size()); ++i) {
          const float want = i < n ? model.convert_to_float(codes[i]) : -1.0f;
          ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want))
              << "code " << uint32_t{codes[i]} << " at " << i << " of " << n << ", offset " << offset << ", scale "
              << scale;
        }
      }
    }
  }
}

TEST(ScaleOffsetValues, EveryCodeEqualsTheInterfacesElementRule) {
  check_values<uint8_t>(&scale_offset_values_u8);
  check_values<uint16_t>(&scale_offset_values_u16);
}

}  // namespace
}  // namespace scale_offset_codes_test
