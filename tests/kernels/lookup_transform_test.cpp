/*
 * Runs the table-lookup, Hadamard, box-decoding and GELU kernels and compares their output with
 * scalar models or hand-worked values. The usual path is to fill seeded inputs, write the model's
 * results into the output buffer's expected image, call the kernel, then compare whole buffers, so
 * a write outside the intended region shows up too. Integer kernels must match bit for bit, while
 * the floating-point ones get a small tolerance. For in-place kernels the expected image has to be
 * built before the call, because the call overwrites the inputs the model reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "lookup_transform.h"
#include "tests/kernels/canary.h"
#include "tests/kernels/crouton_fixture.h"

namespace lookup_transform_test {
namespace {

using kernels_test::CanaryBuffer;
using kernels_test::Crouton;
using kernels_test::FlatOut;

// Has 256 entries, so a uint8_t index cannot run past the end. The fixed seed makes a failure
// repeatable.
std::vector<uint8_t> random_table(uint32_t seed) {
  std::vector<uint8_t> t(256);
  std::mt19937 rng(seed);
  for (auto& b : t) b = uint8_t(rng());
  return t;
}

// ---- Table lookup ------------------------------------------------------------------

TEST(TableLookup, FlatWritesExactlyNBytesAtAnyAlignment) {
  const auto table = random_table(3);
  // The lengths sit on and either side of 128 and 256, plus an empty call and a longer run with a
  // tail (1000 = 7 * 128 + 104).
  for (int32_t n : {0, 1, 127, 128, 129, 255, 256, 257, 1000}) {
    for (uint32_t at : {0u, 1u, 77u}) {
      const auto in = kernels_test::random_bytes(size_t(n), uint32_t(n) + at);
      FlatOut out(size_t(n), at, 11);
      for (int32_t i = 0; i < n; ++i) out.expected()[i] = table[in[i]];
      sarn_table_lookup_flat_u8(out.data(), in.data(), table.data(), n);
      EXPECT_EQ(out.diff(), -1) << "n=" << n << " at=" << at;
    }
  }
}

TEST(TableLookup, FlatInPlace) {
  const auto table = random_table(4);
  auto buf = kernels_test::random_bytes(300, 5);
  // The wanted bytes are computed first, since source and destination are the same buffer and the
  // call replaces the indices.
  std::vector<uint8_t> want(300);
  for (int i = 0; i < 300; ++i) want[i] = table[buf[i]];
  sarn_table_lookup_flat_u8(buf.data(), buf.data(), table.data(), 300);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
}

// Each valid element through the table, checked against the flat lookup of the
// same bytes; whole rows of every block for the general path, the valid depth
// lanes only for the shallow one.
void check_crouton_lookup(uint32_t h, uint32_t w, uint32_t d, int32_t flag, int32_t rows) {
  const auto table = random_table(h * 100 + w * 10 + d);
  Crouton in(1, 1, h, w, d, 21 + d), out(1, 1, h, w, d, 40 + h);
  // Decides which bytes may change. With flag 0, h a multiple of 8 and d at most 4, just the first
  // d of each 32 depth lanes are expected to be written. In the other cases all 32 lanes are,
  // padding included.
  const bool shallow = flag == 0 && h % 8 == 0 && d <= 4;
  // Block counts round up: h=9, w=17, d=70 gives 2 * 3 * 3 = 18 blocks.
  const uint32_t rb = (h + 7) / 8, cb = (w + 7) / 8, ch = (d + 31) / 32;
  for (uint32_t i = 0; i < rb * cb * ch; ++i) {
    const uint8_t* s = in.data() + in.block_offset(i);
    uint8_t* e = out.expected() + out.block_offset(i);
    // One block row is 8 columns of 32 depth bytes, 256 in all, so j % 32 is the depth lane. Bytes
    // past the given rows keep their original expected value.
    for (uint32_t j = 0; j < uint32_t(rows) * 256; ++j)
      if (!shallow || j % 32 < d) e[j] = table[s[j]];
  }
  const CroutonBatchDesc od = out.desc(), id = in.desc();
  sarn_table_lookup_crouton_u8(&od, &id, table.data(), flag, rows);
  EXPECT_CROUTON_OK(out, "h=" << h << " w=" << w << " d=" << d << " flag=" << flag);

  // Second check, independent of the block layout arithmetic above: gather the valid elements in
  // y, x, c order, look them up with the flat kernel and compare one by one.
  std::vector<uint8_t> flat_in, flat_out;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < d; ++c) flat_in.push_back(in.get(0, y, x, c));
  flat_out.resize(flat_in.size());
  sarn_table_lookup_flat_u8(flat_out.data(), flat_in.data(), table.data(), int32_t(flat_in.size()));
  size_t k = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < d; ++c, ++k)
        if (y % 8 < uint32_t(rows)) {
          // k advances for skipped rows as well, which keeps it in step with the order the
          // elements were gathered in.
          ASSERT_EQ(out.get(0, y, x, c), flat_out[k]) << y << "," << x << "," << c;
        }
}

TEST(TableLookup, CroutonShallowDepthsEqualThePlainLookup) {
  for (uint32_t d = 1; d <= 4; ++d)
    for (uint32_t h : {8u, 16u, 5u})
      for (uint32_t w : {3u, 8u, 13u}) {
        // Height 5 is not a multiple of 8, so flag 0 still expects whole rows there; heights 8 and
        // 16 expect the shallow form.
        check_crouton_lookup(h, w, d, 0, 8);
        check_crouton_lookup(h, w, d, 1, 8);
      }
}

TEST(TableLookup, CroutonDeepAndPartialRows) {
  check_crouton_lookup(9, 17, 70, 0, 8);
  // Two rows of a height of 3: row y=2 must stay untouched, and the flat comparison skips it.
  check_crouton_lookup(3, 5, 33, 1, 2);
}

// ---- Hadamard -----------------------------------------------------------------------

int16_t sat16(int v) { return int16_t(std::clamp(v, -32768, 32767)); }

// A run of 2048-byte blocks in one canary buffer, with the pointer table the kernels take. Each
// block holds 1024 uint16_t elements, or 16 vectors of 64. The table points into buf, so it is
// valid only as long as that storage stays in place.
struct Blocks {
  CanaryBuffer buf;
  std::vector<uint16_t*> table;
  explicit Blocks(uint32_t n, uint32_t seed) : buf(size_t(n) * 2048, seed) {
    for (uint32_t i = 0; i < n; ++i) table.push_back(reinterpret_cast<uint16_t*>(buf.data() + 2048 * i));
  }
  uint16_t* block(uint32_t i) { return table[i]; }
  // Reads the live bytes, not the expected ones: the input before a kernel call, the result after
  // it.
  uint16_t get(uint32_t i, uint32_t e) const {
    uint16_t v;
    std::memcpy(&v, const_cast<CanaryBuffer&>(buf).data() + 2048 * i + 2 * e, 2);
    return v;
  }
  // Writes both images, so an input the kernel is not meant to change is already expected to
  // survive.
  void set(uint32_t i, uint32_t e, uint16_t v) {
    std::memcpy(buf.data() + 2048 * i + 2 * e, &v, 2);
    std::memcpy(buf.expected() + 2048 * i + 2 * e, &v, 2);
  }
  // Changes the expected image alone, so the model can record results while get() still returns
  // the original inputs.
  void expect(uint32_t i, uint32_t e, uint16_t v) { std::memcpy(buf.expected() + 2048 * i + 2 * e, &v, 2); }
};

void model_butterfly(const uint16_t in[4], uint16_t out[4], bool offset, uint16_t off) {
  int a[4];
  // The offset is removed modulo 65536 and the result is then read as signed, so it wraps and does
  // not saturate.
  for (int k = 0; k < 4; ++k) a[k] = offset ? int16_t(uint16_t(in[k] - off)) : int16_t(in[k]);
  // Sums are halved rounding up and differences rounding down, so {1, 0, 0, 0} gives u=1, v=0,
  // w=0, z=0 and the output {1, 0, 1, 0}. Working in int keeps these steps from overflowing;
  // saturation comes only in the last additions.
  const int u = (a[0] + a[1] + 1) >> 1, v = (a[0] - a[1]) >> 1, w = (a[2] + a[3] + 1) >> 1, z = (a[2] - a[3]) >> 1;
  out[0] = uint16_t(sat16(u + w));
  out[1] = uint16_t(sat16(v + z));
  out[2] = uint16_t(sat16(u - w));
  out[3] = uint16_t(sat16(v - z));
}

TEST(Hadamard, KnownButterflies) {
  const struct {
    int a[4];
    int want[4];
    // A negative value selects the signed kernel, which takes no offset.
    int offset;
  } cases[] = {
      {{100, 100, 100, 100}, {200, 0, 0, 0}, -1},
      {{20000, 20000, 20000, 20000}, {32767, 0, 0, 0}, -1},
      {{-20000, -20000, -20000, -20000}, {-32768, 0, 0, 0}, -1},
      {{1, 0, 0, 0}, {1, 0, 1, 0}, -1},
      {{1500, 1500, 1500, 1500}, {1000, 0, 0, 0}, 1000},       // offset removed first
      {{1001, 1000, 1000, 1000}, {1, 0, 1, 0}, 1000},
      {{10, 10, 10, 10}, {1092, 0, 0, 0}, 65000},               // 10 - 65000 wraps to 546
      {{20000, 20000, 20000, 20000}, {-32768, 0, 0, 0}, 50000},  // each -30000 after the offset
      {{0, 0, 0, 0}, {-32768, 0, 0, 0}, 32768},                 // 0 - 32768 wraps to -32768
  };
  for (const auto& c : cases) {
    Blocks b(4, 1);
    for (int k = 0; k < 4; ++k) {
      b.set(k, 0, uint16_t(c.a[k]));
      b.expect(k, 0, uint16_t(c.want[k]));
    }
    if (c.offset < 0)
      fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_h1w1_q16_q16(b.table.data(), 1, 1, 1, 4);
    else
      fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_h1w1_qu16_q16(b.table.data(), 1, 1, 1, 4,
                                                                                   c.offset);
    // The rest of the first vector holds canary values; take whatever they became.
    for (int k = 0; k < 4; ++k)
      for (uint32_t e = 1; e < 64; ++e) b.expect(k, e, b.get(k, e));
    // Every byte past the first vector must still be its canary.
    EXPECT_MATCHES_REFERENCE(b.buf, c.a[0] << "," << c.a[1] << "," << c.a[2] << "," << c.a[3]);
  }
}

void check_walk(bool offset, bool h1w1, int32_t stride, int32_t entries, int32_t vectors, int32_t limit) {
  const uint32_t n = 24;
  Blocks b(n, uint32_t(stride * 100 + entries * 10 + vectors));
  const uint16_t off = 31000;
  const uint32_t elems = (h1w1 ? 1 : vectors) * 64;
  std::vector<int> done(n, 0);
  // The limit counts 4 bytes per table entry, and each base covers four groups of stride blocks.
  // Stride 2 with limit 33 visits base 0 (byte 0) and base 8 (byte 32), then stops at base 16
  // (byte 64).
  for (int64_t base = 0; 4 * base < limit; base += 4 * stride)
    for (int64_t j = base; j < base + entries; ++j) {
      for (uint32_t e = 0; e < elems; ++e) {
        uint16_t in[4], out[4];
        for (int k = 0; k < 4; ++k) in[k] = b.get(uint32_t(j + k * stride), e);
        model_butterfly(in, out, offset, off);
        for (int k = 0; k < 4; ++k) b.expect(uint32_t(j + k * stride), e, out[k]);
      }
      for (int k = 0; k < 4; ++k) ++done[j + k * stride];
    }
  // The model takes every input from the original data, whereas an in-place kernel would feed a
  // first result into a second pass. The two agree only if no block is visited twice, which
  // requires entries to be at most stride.
  for (uint32_t i = 0; i < n; ++i) ASSERT_LE(done[i], 1) << "test walk names block " << i << " twice";
  if (offset && h1w1)
    fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_h1w1_qu16_q16(b.table.data(), stride, entries, 1,
                                                                                 limit, off);
  else if (h1w1)
    fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_h1w1_q16_q16(b.table.data(), stride, entries, 1,
                                                                                limit);
  else if (offset)
    fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_qu16_q16(b.table.data(), stride, entries, vectors,
                                                                            limit, off);
  else
    fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_q16_q16(b.table.data(), stride, entries, vectors,
                                                                           limit);
  EXPECT_MATCHES_REFERENCE(b.buf, "stride " << stride << " entries " << entries << " vectors " << vectors << " limit "
                                            << limit);
}

TEST(Hadamard, WalksBasesEntriesAndVectorsOnly) {
  for (bool offset : {false, true})
    for (bool h1w1 : {false, true}) {
      check_walk(offset, h1w1, 2, 2, 6, 24 * 4);  // bases 0, 8, 16
      check_walk(offset, h1w1, 2, 2, 16, 33);     // bases 0 and 8 (byte 32 < 33)
      check_walk(offset, h1w1, 3, 3, 5, 12 * 4);  // one base: 12 is not below 12
      check_walk(offset, h1w1, 1, 1, 1, 4);
      check_walk(offset, h1w1, 2, 1, 4, 0);       // nothing below a zero limit
    }
}

// ---- Boxes --------------------------------------------------------------------------

int64_t ulps(float a, double ref) {
  const float r = float(ref);
  int32_t ia, ir;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ir, &r, 4);
  // Maps the sign-magnitude bit patterns onto one ordered line, so neighbouring floats differ by 1
  // even across zero, and -0.0 and +0.0 both become 0.
  if (ia < 0) ia = INT32_MIN - ia;
  if (ir < 0) ir = INT32_MIN - ir;
  // Widened to 64 bits because the distance between two values of opposite sign may not fit in 32.
  return std::abs(int64_t(ia) - ir);
}

TEST(Boxes, ExpWithinAFewUlps) {
  std::mt19937 rng(8);
  // Within this range the exact result is a finite, normal float; overflow, underflow and the
  // special values are checked separately below.
  std::uniform_real_distribution<float> u(-87.0f, 88.0f);
  for (int i = 0; i < 200000; ++i) {
    // The first 1000 inputs step by 1/64 from -7.8125 and hit 0 at i=500; the rest are random.
    const float v = i < 1000 ? float(i - 500) / 64 : u(rng);
    ASSERT_LE(ulps(sarn::box_exp(v), std::exp(double(v))), 3) << v;
  }
  EXPECT_EQ(sarn::box_exp(0.0f), 1.0f);
  EXPECT_EQ(sarn::box_exp(-0.0f), 1.0f);
  EXPECT_EQ(sarn::box_exp(1e-30f), 1.0f);
  EXPECT_EQ(sarn::box_exp(200.0f), INFINITY);
  EXPECT_EQ(sarn::box_exp(-200.0f), 0.0f);
  EXPECT_EQ(sarn::box_exp(INFINITY), INFINITY);
  EXPECT_EQ(sarn::box_exp(-INFINITY), 0.0f);
  EXPECT_TRUE(std::isnan(sarn::box_exp(NAN)));
}

TEST(Boxes, ZeroDeltasGiveTheAnchorCorners) {
  // Anchors are centre y, centre x, height, width. Zero deltas make the exponential 1, and the
  // halves 2.0 and 3.5 are exact in float, so exact equality can be asked for.
  const float deltas[4] = {0, 0, 0, 0}, anchors[4] = {10.5f, -3.25f, 4.0f, 7.0f}, scale[4] = {0.1f, 0.1f, 0.2f, 0.2f};
  float out[4];
  decode_center_size_boxes_sarn(out, deltas, anchors, scale, 1);
  EXPECT_EQ(out[0], 10.5f - 2.0f);
  EXPECT_EQ(out[1], -3.25f - 3.5f);
  EXPECT_EQ(out[2], 10.5f + 2.0f);
  EXPECT_EQ(out[3], -3.25f + 3.5f);
}

TEST(Boxes, RandomDeltasNearTheReferenceAndExactCounts) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> dt(-3.0f, 3.0f), pos(-50.0f, 50.0f), sz(0.5f, 40.0f);
  const float scale[4] = {0.1f, 0.1f, 0.2f, 0.2f};
  for (int32_t count : {0, 1, 15, 16, 17, 33, 100}) {
    // The spare four floats keep the vectors non-empty when count is 0.
    std::vector<float> d(4 * size_t(count) + 4), a(4 * size_t(count) + 4);
    for (int32_t i = 0; i < count; ++i) {
      d[4 * i] = dt(rng), d[4 * i + 1] = dt(rng), d[4 * i + 2] = dt(rng), d[4 * i + 3] = dt(rng);
      a[4 * i] = pos(rng), a[4 * i + 1] = pos(rng), a[4 * i + 2] = sz(rng), a[4 * i + 3] = sz(rng);
    }
    FlatOut out(16 * size_t(count), 4, 13);
    decode_center_size_boxes_sarn(reinterpret_cast<float*>(out.data()), d.data(), a.data(), scale, count);
    for (int32_t i = 0; i < count; ++i) {
      const double yc = double(d[4 * i]) * scale[0] * a[4 * i + 2] + a[4 * i];
      const double xc = double(d[4 * i + 1]) * scale[1] * a[4 * i + 3] + a[4 * i + 1];
      const double h2 = std::exp(double(d[4 * i + 2]) * scale[2]) * a[4 * i + 2] / 2;
      const double w2 = std::exp(double(d[4 * i + 3]) * scale[3]) * a[4 * i + 3] / 2;
      const double ref[4] = {yc - h2, xc - w2, yc + h2, xc + w2};
      for (int k = 0; k < 4; ++k) {
        float got;
        std::memcpy(&got, out.data() + 16 * i + 4 * k, 4);
        // A few ulps of the larger of the two terms.
        const double mag = std::max(std::fabs(k % 2 ? xc : yc), k % 2 ? w2 : h2);
        // The error is measured against the larger term, not the result, because centre minus
        // half-size can cancel to almost nothing and make a relative bound meaningless.
        ASSERT_LE(std::fabs(got - ref[k]), mag * 6e-7) << "box " << i << " word " << k;
        // Once a value is within tolerance it becomes the expected one, so the final comparison
        // reports only writes outside the boxes.
        std::memcpy(out.expected() + 16 * i + 4 * k, &got, 4);
      }
    }
    EXPECT_EQ(out.diff(), -1) << "count " << count << " wrote outside its 16 bytes per box";
  }
}

// ---- GELU ---------------------------------------------------------------------------

int64_t cl(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
// Right shift that rounds half up: rsh(5, 1) is 3. Zero is handled apart, since the rounding term
// would otherwise shift by -1.
int64_t rsh(int64_t v, int64_t s) { return s == 0 ? v : (v + (int64_t(1) << (s - 1))) >> s; }

// Works on the distance from zi and mirrors the result for inputs below it. Each scale word holds
// a multiplier in the low 16 bits, a right shift in the next 8 and a left shift in the top 8. The
// left shift must not exceed 15, or the shift by 15 minus it would be negative.
uint16_t model_gelu(int x, uint32_t w1, uint32_t w2, int zi, int zo) {
  static const int c3[4] = {int16_t(0xB1FD), int16_t(0x4AFF), 0x0328, 0x0008};
  static const int c2[4] = {0x2A4A, 0xD9B9, 0x0D84, 0x002C}, c1[4] = {0x4A2E, 0x6B91, 0x09AB, 0x002A},
                   c0[4] = {0x022B, 0x0001, 0x0FDD, 0x121E};
  const bool neg = x < zi;
  const int64_t d = std::abs(x - zi);
  const int64_t m2 = w2 & 0xFFFF, s12 = (w2 >> 16) & 0xFF, s22 = w2 >> 24;
  const int64_t z = cl(rsh((d * m2) >> (15 - s22), s12 + 1), 0, 65535);
  // The top two bits of z choose one of four coefficient sets. With multiplier 0x7FFF and shifts 0
  // and 6, a distance of 512 gives z = 16384, the first value of segment 1.
  const int seg = int(z >> 14);
  int64_t p = c3[seg];
  // Horner steps, each clamped to 16 bits before the next; the c2 term is subtracted while c1 and
  // c0 are added.
  p = cl((p * z - int64_t(c2[seg]) * 32768) >> 16, -32768, 32767);
  p = cl((p * z + int64_t(c1[seg]) * 32768) >> 16, -32768, 32767);
  p = cl((p * z + int64_t(c0[seg]) * 32768) >> 16, -32768, 32767);
  p = cl(p - 277, -32768, 32767);
  // phi is a fraction of 4096. Below the offset p is taken away from one half, clamped so that it
  // cannot go negative.
  const int64_t phi = neg ? cl(2048 - p, 0, 65535) : 2048 + p;
  const int64_t g = cl((d * phi + 2048) / 4096, 0, 65535);
  const int64_t m1 = w1 & 0xFFFF, s11 = (w1 >> 16) & 0xFF, s21 = w1 >> 24;
  const int64_t y = cl(rsh((g * m1) >> (15 - s21), s11), 0, 65535);
  // y is a magnitude, so the side of the offset decides its sign. At x == zi the distance is 0 and
  // the result is exactly zo.
  return uint16_t(cl(neg ? zo - y : zo + y, 0, 65535));
}

TEST(Gelu, MatchesTheStepsAndWritesItsVectors) {
  // The last two cases sit at the ends of the range: zi = 65535 with zo = 0 clamps every output to
  // 0, and zi = 0 leaves no input on the negative side.
  const struct {
    uint32_t w1, w2;
    int zi, zo, rows;
  } cases[] = {
      {sarn::pack_scale_word(0x4000, 0, 1), sarn::pack_scale_word(0x4000, 0, 0), 32768, 32768, 8},
      {sarn::pack_scale_word(0x7FFF, 3, 2), sarn::pack_scale_word(0x5555, 2, 6), 1000, 60000, 1},
      {sarn::pack_scale_word(0x4321, 1, 0), sarn::pack_scale_word(0x7000, 5, 3), 65535, 0, 3},
      {sarn::pack_scale_word(0x6000, 0, 0), sarn::pack_scale_word(0x4000, 7, 0), 0, 123, 5},
  };
  for (const auto& c : cases) {
    Blocks in(3, uint32_t(c.zi + 1)), out(3, uint32_t(c.zo + 2));
    // Two vectors per row, at least 3 and at most 16: rows of 8, 1, 3 and 5 give 16, 3, 6 and 10.
    // Later vectors in each block must keep their canary.
    const uint32_t vectors = std::max(3, std::min(16, 2 * c.rows));
    for (uint32_t b = 0; b < 3; ++b)
      for (uint32_t e = 0; e < vectors * 64; ++e) out.expect(b, e, model_gelu(in.get(b, e), c.w1, c.w2, c.zi, c.zo));
    // A uint16_t** does not convert to const uint16_t**, so the pointers are copied into a table
    // of const ones.
    std::vector<const uint16_t*> itab(in.table.begin(), in.table.end());
    gelu_u16_crouton(out.table.data(), itab.data(), 3, c.rows, c.w1, c.w2, c.zi, c.zo);
    EXPECT_MATCHES_REFERENCE(out.buf, "rows " << c.rows);
  }
}

TEST(Gelu, AtTheOffsetFarPositiveAndFarNegative) {
  // z = 32 |x - zi| (saturating far from the offset), factor 1 on the way out.
  const uint32_t w2 = sarn::pack_scale_word(0x7FFF, 0, 6), w1 = sarn::pack_scale_word(0x4000, 0, 1);
  // Chosen so that zi - 30000 = 0, zi + 30000 = 60000 and zo + 30000 = 50000 all fit in 16 bits,
  // and no output clamp hides the result.
  const int zi = 30000, zo = 20000;
  Blocks in(1, 3), out(1, 4);
  in.set(0, 0, uint16_t(zi));
  in.set(0, 1, uint16_t(zi + 30000));
  in.set(0, 2, uint16_t(zi - 30000));
  std::vector<const uint16_t*> itab(in.table.begin(), in.table.end());
  gelu_u16_crouton(out.table.data(), itab.data(), 1, 8, w1, w2, zi, zo);
  EXPECT_EQ(out.get(0, 0), zo);
  EXPECT_NEAR(out.get(0, 1), zo + 30000, 16);  // phi near 4096
  EXPECT_NEAR(out.get(0, 2), zo, 16);          // phi near 0
  for (uint32_t e = 0; e < 3; ++e) EXPECT_EQ(out.get(0, e), model_gelu(in.get(0, e), w1, w2, zi, zo));
}

}  // namespace
}  // namespace lookup_transform_test
