// The weight expansion kernels against references that compute each output
// byte from its position (block, vector, lane) and the code formulas; all
// destinations sit in canary buffers so that a byte past the last block shows.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tests/kernels/canary.h"
#include "weight_expand.h"

namespace kernels_test {
namespace weight_expand_test {
namespace {

int8_t sat8(int64_t v) { return static_cast<int8_t>(v < -128 ? -128 : v > 127 ? 127 : v); }
// Sign-extends the low four bits and ignores the rest: 7 stays 7, 8 gives -8, 15 gives -1.
int s4(uint32_t nib) { return (nib & 8) ? int(nib & 15) - 16 : int(nib & 15); }
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(ExpandBq, PackedWeightsTimesScales) {
  for (int32_t in_ch : {8, 12, 32, 64}) {
    for (int32_t blocks : {0, 1, 3}) {
      // Input channels round up to groups of eight, so 12 takes two code vectors, as 16 would. The
      // scale step of 40 exceeds the 32 scales a block uses, so a kernel that assumed 32 would
      // pick wrong scales from block 1 on.
      const int32_t vecs = (in_ch + 7) / 8, step = 40;
      const auto codes = random_bytes(size_t(blocks) * vecs * 128, 1 + in_ch);
      const auto scales = random_bytes(size_t(step) * 3 + 32, 2);
      CanaryBuffer out(size_t(blocks) * vecs * 256 + 384, 3);
      for (int32_t b = 0; b < blocks; ++b)
        for (int32_t v = 0; v < vecs; ++v)
          for (int half = 0; half < 2; ++half)
            for (int k = 0; k < 128; ++k) {
              const uint8_t code = codes[(size_t(b) * vecs + v) * 128 + k];
              const int w = s4(half ? code >> 4 : code & 15);
              // Four neighbouring bytes share a scale: byte 5 of a vector in block 1 uses
              // scales[40 + 1].
              out.expected()[((size_t(b) * vecs + v) * 2 + half) * 128 + k] =
                  static_cast<uint8_t>(sat8(int(scales[b * step + k / 4]) * w));
            }
      expand_bq_pkweights_s8(reinterpret_cast<int8_t*>(out.data()), codes.data(), scales.data(), step, blocks, in_ch);
      EXPECT_MATCHES_REFERENCE(out, "in " << in_ch << " blocks " << blocks);
    }
  }
}

TEST(ExpandBq, EdgeValuesAndNonPositiveCounts) {
  std::vector<uint8_t> codes(512, 0x18);  // low nibble -8, high 1
  // Scales are unsigned; read as a signed byte, 255 would be -1 and out[0] would come out as 8.
  std::vector<uint8_t> scales(32, 255);
  scales[1] = 1;
  std::vector<int8_t> out(1024, 0);
  expand_bq_pkweights_s8(out.data(), codes.data(), scales.data(), 32, 1, 32);
  EXPECT_EQ(out[0], -128);   // 255 x -8 saturates
  EXPECT_EQ(out[4], -8);     // scale 1 gives the weight
  EXPECT_EQ(out[128], 127);  // 255 x 1
  EXPECT_EQ(out[132], 1);
  for (int32_t blocks : {0, -1, INT32_MIN}) {
    CanaryBuffer buf(2048, 9);
    expand_bq_pkweights_s8(reinterpret_cast<int8_t*>(buf.data()), codes.data(), scales.data(), 32, blocks, 32);
    EXPECT_MATCHES_REFERENCE(buf, "blocks " << blocks);
  }
}

TEST(ExpandBq, ShuffledTiles) {
  for (int32_t outputs : {32, 96})
    for (int32_t rows : {1, 2})
      for (int32_t block : {32, 64}) {
        const int32_t tiles = rows * (block / 32) * (outputs / 32);
        const auto codes = random_bytes(size_t(tiles) * 512, 5);
        const auto scales = random_bytes(size_t(rows) * outputs, 6);
        CanaryBuffer out(size_t(tiles) * 1024 + 256, 7);
        for (int32_t r = 0; r < rows; ++r)
          for (int32_t c = 0; c < block / 32; ++c)
            for (int32_t g = 0; g < outputs / 32; ++g) {
              // Tiles run over output groups first, then over the 32-wide pieces of the block,
              // then over rows: with 96 outputs and block 64, row 1, piece 0, group 2 is tile 8.
              const int32_t t = (r * (block / 32) + c) * (outputs / 32) + g;
              for (int pos = 0; pos < 1024; ++pos) {
                // Each 256 bytes of a tile come from one code vector. Position 700 falls in vec 2,
                // upper half, k 60, so it takes the high nibble of the tile's code byte 316.
                const int vec = pos / 256, half = (pos / 128) % 2, k = pos % 128;
                const uint8_t code = codes[size_t(t) * 512 + vec * 128 + k];
                const int w = s4(half ? code >> 4 : code & 15);
                out.expected()[size_t(t) * 1024 + pos] =
                    static_cast<uint8_t>(sat8(int(scales[r * outputs + 32 * g + k / 4]) * w));
              }
            }
        expand_bq_shflweights_s8(reinterpret_cast<int8_t*>(out.data()), codes.data(), scales.data(), outputs, rows,
                                 block);
        EXPECT_MATCHES_REFERENCE(out, "O " << outputs << " rows " << rows << " block " << block);
      }
}

TEST(ExpandVq, GridAndCodebookVectors) {
  // A group of 384 bytes holds 512 six-bit codes; each picks a halfword from a codebook of 64,
  // which makes 1024 output bytes.
  for (uint32_t n1 = 1; n1 <= 3; ++n1)
    for (uint32_t n2 = 1; n2 <= 3; ++n2)
      for (uint32_t n3 = 1; n3 <= 3; ++n3)
        for (uint32_t n4 = 1; n4 <= 3; n4 += 2) {
          const uint32_t groups = n1 * n2 * n3 * n4;
          const auto codes = random_bytes(384 * groups, groups + n1);
          const auto book = random_bytes(128 * n1 * n2, 17);
          CanaryBuffer out(1024 * groups + 128, 19);
          for (uint32_t b = 0; b < n2; ++b)
            for (uint32_t d = 0; d < n4; ++d)
              for (uint32_t a = 0; a < n1; ++a)
                for (uint32_t c = 0; c < n3; ++c) {
                  // Place of the group in input and output: c varies fastest, then a, d and b.
                  // Only a and b choose the codebook, so groups that differ just in c or d share
                  // one.
                  const uint32_t g = ((b * n4 + d) * n1 + a) * n3 + c;
                  const uint8_t* in = &codes[384 * g];
                  const uint8_t* cb = &book[128 * (b * n1 + a)];
                  for (uint32_t pos = 0; pos < 1024; ++pos) {
                    // Even code bytes feed the first 128 bytes of each quarter and odd ones the
                    // second: pos 130 has odd 1 and reads j = 3.
                    const uint32_t q = pos / 256, odd = (pos / 128) % 2, j = 2 * ((pos % 128) / 2) + odd;
                    uint32_t code;
                    // The first three quarters use the low six bits of their own code vector. The
                    // last one gathers the spare top two bits of all three: 3, 1 and 2 give 3 + 4
                    // + 32 = 39.
                    if (q < 3) code = in[128 * q + j] % 64;
                    else code = in[j] / 64 + 4 * (in[128 + j] / 64) + 16 * (in[256 + j] / 64);
                    // Codes below 32 address the even halfwords and the others the odd ones, so 39
                    // becomes halfword 15, bytes 30 and 31 of the codebook.
                    const uint32_t halfword = code < 32 ? 2 * code : 2 * (code - 32) + 1;
                    out.expected()[1024 * g + pos] = cb[2 * halfword + pos % 2];
                  }
                }
          expand_vq_shffldweights_s8(reinterpret_cast<int8_t*>(out.data()), codes.data(), book.data(), n1 | n2 << 16,
                                     n3 | n4 << 16, 12345);
          EXPECT_MATCHES_REFERENCE(out, "n " << n1 << n2 << n3 << n4);
        }
}

// Biased E2M1 table, twice: 64 + 8 x value.
std::vector<uint8_t> mx_table() {
  const double e2m1[16] = {0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0, -0.5, -1, -1.5, -2, -3, -4, -6};
  std::vector<uint8_t> t(32);
  // Sixteen values stored twice let a lookup by the low five bits of a code byte ignore bit 4,
  // which belongs to the high nibble. The value 6 becomes 112, -6 becomes 16, and both zeros 64.
  for (int i = 0; i < 32; ++i) t[i] = static_cast<uint8_t>(64 + 8 * e2m1[i % 16]);
  return t;
}

int8_t mx_ref(int64_t T, int64_t m, int s) {
  // Half of the divisor rounds to nearest; a shift of 0 needs none, and 1 << -1 would be
  // undefined.
  const int64_t r = s > 0 ? int64_t{1} << (s - 1) : 0;
  // The m / 4 term takes out the table's bias of 64. Both terms are cut to whole numbers before
  // the subtraction, which can differ by one from scaling T - 64 directly: T 65 and m 255 give 64
  // - 63 = 1, while 255 / 256 would give 0.
  int64_t x = (T * 256 * m) / 65536 - m / 4 + r;
  // A negative x is rounded down by shifting its positive counterpart with a round-up: -5 with s 1
  // gives -((5 + 1) >> 1) = -3.
  x = x >= 0 ? x >> s : -((-x + (int64_t{1} << s) - 1) >> s);
  return sat8(x);
}

struct MxInputs {
  std::vector<uint8_t> codes;
  std::vector<uint16_t> scales, shifts;
  // Room for count + 1 units is made, more than the blocks need, so count 0 still passes pointers
  // to real elements.
  MxInputs(int count, uint32_t seed) : codes(random_bytes(1024 * size_t(count + 1), seed)) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 64 * (count + 1); ++i) scales.push_back(static_cast<uint16_t>(i % 7 == 0 ? 65535 : rng()));
    for (int i = 0; i < count + 1; ++i) shifts.push_back(static_cast<uint16_t>(i % 9));
  }
};

void mx_pair_reference(uint8_t* out, const MxInputs& in, const std::vector<uint8_t>& table, int count) {
  for (int blk = 0; blk < count; ++blk) {
    const int pair = blk / 2, hi = blk % 2;
    for (int pos = 0; pos < 1024; ++pos) {
      const uint8_t code = in.codes[1024 * pair + pos];
      const int o = (pos % 128) / 4;
      // Scales interleave the two blocks of a pair: block 3 at position 10 has o 2 and uses scale
      // 64 + 5. Shifts are one per block.
      out[1024 * blk + pos] = static_cast<uint8_t>(
          mx_ref(table[hi ? code >> 4 : code & 31], in.scales[64 * pair + 2 * o + hi], in.shifts[blk]));
    }
  }
}

TEST(DecompressMxfp4, PairAndFourAtATimeFormsOverCounts) {
  const auto table = mx_table();
  for (int count = 0; count <= 9; ++count) {
    const MxInputs in(count, 30 + count);
    CanaryBuffer pair(1024 * size_t(count) + 2048, 31), quad(1024 * size_t(count) + 2048, 31);
    mx_pair_reference(pair.expected(), in, table, count);
    // The copy includes the bytes past the blocks, so both buffers must be made with the same size
    // and the same seed.
    std::memcpy(quad.expected(), pair.expected(), quad.size());
    decompress_mxfp4_shffl_weights_to_int8_pcq(reinterpret_cast<int8_t*>(pair.data()), in.codes.data(),
                                               in.scales.data(), in.shifts.data(), table.data(), count);
    decompress_mxfp4_shffl_weights_to_int8_pcq_4x(reinterpret_cast<int8_t*>(quad.data()), in.codes.data(),
                                                  in.scales.data(), in.shifts.data(), table.data(), count);
    EXPECT_MATCHES_REFERENCE(pair, "pair form, count " << count);
    EXPECT_MATCHES_REFERENCE(quad, "4x form, count " << count);
  }
}

TEST(DecompressMxfp4, ThreeBlocksWriteThreeKilobytes) {
  const auto table = mx_table();
  const MxInputs in(3, 40);
  CanaryBuffer out(4096 + 128, 41);
  // Taken before the call, since 3072 is where a fourth block would start: the second pair has
  // codes for it, but count 3 ends at that pair's first block.
  const std::vector<uint8_t> tail(out.data() + 3072, out.data() + 4096 + 128);
  decompress_mxfp4_shffl_weights_to_int8_pcq(reinterpret_cast<int8_t*>(out.data()), in.codes.data(),
                                             in.scales.data(), in.shifts.data(), table.data(), 3);
  EXPECT_EQ(std::vector<uint8_t>(out.data() + 3072, out.data() + 4096 + 128), tail);
}

TEST(DecompressMxfp4, EightBitScaleGroups) {
  std::vector<uint8_t> table(32);
  // This table holds signed bytes without a bias, so the reference needs no m / 4 term: entry 3 is
  // 6 and entry 11 is -6.
  for (int i = 0; i < 32; ++i) table[i] = static_cast<uint8_t>(int8_t((i % 16 < 8 ? 1 : -1) * 2 * (i % 8)));
  for (int count = 0; count <= 9; ++count) {
    // Whole groups of four are converted and the rest is left alone: count 7 gives one step, and
    // blocks 4 to 6 of the buffer must keep their bytes. Below 4 the input vectors are empty and
    // data() may be null.
    const int steps = count / 4;
    const auto codes = random_bytes(2048 * size_t(steps), 50 + count);
    const auto scales = random_bytes(128 * size_t(steps), 51);
    std::vector<uint8_t> shifts(4 * size_t(steps));
    for (size_t i = 0; i < shifts.size(); ++i) shifts[i] = static_cast<uint8_t>((i * 3) % 8);
    CanaryBuffer out(1024 * size_t(count) + 1024, 52);
    // Order of the four scales inside a lane's four bytes: block 1 uses byte 2 and block 2 uses
    // byte 1.
    static const int kByte[4] = {0, 2, 1, 3};
    for (int st = 0; st < steps; ++st)
      for (int j = 0; j < 4; ++j)
        for (int pos = 0; pos < 1024; ++pos) {
          const uint8_t code = codes[2048 * st + 1024 * (j / 2) + pos];
          const int v = int8_t(table[j % 2 ? code >> 4 : code & 31]);
          const int m = scales[128 * st + 4 * ((pos % 128) / 4) + kByte[j]];
          const int s = shifts[4 * st + j];
          int64_t x = int64_t{v} * m + (s > 0 ? 1 << (s - 1) : 0);
          x = x >= 0 ? x >> s : -((-x + (1 << s) - 1) >> s);
          out.expected()[4096 * st + 1024 * j + pos] = static_cast<uint8_t>(sat8(x));
        }
    decompress_mxfp4_shffl_weights_to_int8_pcq_sg8bit(reinterpret_cast<int8_t*>(out.data()), codes.data(),
                                                      scales.data(), shifts.data(), table.data(), count);
    EXPECT_MATCHES_REFERENCE(out, "count " << count);
  }
}

// The rounding shift by s of a value |x| < 2^40, written with exact floor
// division: s = 0 keeps x, and from s = 41 on x + 2^(s - 1) lies strictly
// between 0 and 2^s, so the result is 0.
int64_t round_shift_exact(int64_t x, uint32_t s) {
  if (s == 0) return x;
  // The cutoff also keeps the shift below legal limits for 64 bits: 1 << 65535 would be undefined.
  if (s > 40) return 0;
  const int64_t d = int64_t{1} << s, y = x + d / 2;
  // Division truncates toward zero, so a negative y with a remainder goes one lower: x -7 with s 2
  // gives y -5, and -5 / 4 is taken as -2.
  return y / d - ((y % d != 0) && y < 0);
}

// Every table byte (the high half too) and block shifts of the whole 16-bit
// word: 15 and 16 sit at the working width's edge, the others far past it.
TEST(DecompressMxfp4, FullByteTablesAndShiftsPastTheWidth) {
  std::vector<uint8_t> table(32);
  const uint8_t edge[] = {0, 1, 63, 64, 65, 127, 128, 129, 191, 254, 255};
  std::mt19937 rng(90);
  for (int i = 0; i < 32; ++i) table[i] = i < 11 ? edge[i] : static_cast<uint8_t>(rng());
  const uint16_t shift_set[] = {0, 1, 7, 14, 15, 16, 17, 31, 40, 41, 63, 64, 65535, 2, 9, 15};
  for (const bool small : {false, true}) {
    // The small table (every value below 128) takes the vector form.
    std::vector<uint8_t> t = table;
    // With table bytes of at most 127 the scaled value stays at or below 16128 and fits 16 signed
    // bits; a byte of 255 with scale 65535 reaches 48896.
    if (small)
      for (auto& v : t) v &= 127;
    for (int count : {1, 2, 5, 8}) {
      const int pairs = (count + 1) / 2;
      const auto codes = random_bytes(1024 * size_t(pairs), 91 + count);
      std::vector<uint16_t> scales(64 * size_t(pairs)), shifts(2 * size_t(pairs));
      const uint16_t sc_edge[] = {0, 1, 255, 256, 32767, 32768, 65535};
      for (size_t i = 0; i < scales.size(); ++i) scales[i] = i % 5 == 0 ? sc_edge[(i / 5) % 7] : uint16_t(rng());
      for (size_t i = 0; i < shifts.size(); ++i) shifts[i] = shift_set[(i + (small ? 3 : 0)) % 16];
      CanaryBuffer pair(1024 * size_t(count) + 1024, 92), quad(1024 * size_t(count) + 1024, 92);
      for (int blk = 0; blk < count; ++blk)
        for (int pos = 0; pos < 1024; ++pos) {
          const int p = blk / 2, hi = blk % 2;
          const uint8_t code = codes[1024 * size_t(p) + pos];
          const int64_t v = t[hi ? code >> 4 : code & 31];
          const int64_t m = scales[64 * size_t(p) + 2 * ((pos % 128) / 4) + hi];
          // (256 v m) >> 16 and (16384 m) >> 16 of non-negative products.
          const int64_t x = (256 * v * m) / 65536 - (16384 * m) / 65536;
          pair.expected()[1024 * size_t(blk) + pos] = static_cast<uint8_t>(sat8(round_shift_exact(x, shifts[blk])));
        }
      std::memcpy(quad.expected(), pair.expected(), quad.size());
      decompress_mxfp4_shffl_weights_to_int8_pcq(reinterpret_cast<int8_t*>(pair.data()), codes.data(), scales.data(),
                                                 shifts.data(), t.data(), count);
      decompress_mxfp4_shffl_weights_to_int8_pcq_4x(reinterpret_cast<int8_t*>(quad.data()), codes.data(),
                                                    scales.data(), shifts.data(), t.data(), count);
      EXPECT_MATCHES_REFERENCE(pair, "pair form, small " << small << " count " << count);
      EXPECT_MATCHES_REFERENCE(quad, "4x form, small " << small << " count " << count);
    }
  }
}

// The 8-bit-scale form with shifts at and past the 16-bit products' width.
TEST(DecompressMxfp4, EightBitScaleGroupsShiftsPastTheWidth) {
  std::vector<uint8_t> table(32);
  const uint8_t edge[] = {0x80, 0x81, 0xFF, 0x00, 0x01, 0x7F, 0x40, 0xC0};
  // The exclusive or makes the four runs of eight differ, so entries 16 to 31 are no copy of 0 to
  // 15 and a lookup that dropped the fifth bit would show.
  for (int i = 0; i < 32; ++i) table[i] = edge[i % 8] ^ static_cast<uint8_t>(i / 8);
  const auto codes = random_bytes(2048 * 2, 95);
  auto scales = random_bytes(128 * 2, 96);
  for (size_t i = 0; i < scales.size(); i += 7) scales[i] = 255;
  const std::vector<uint8_t> shifts = {13, 14, 15, 16, 17, 255, 0, 8};
  CanaryBuffer out(4096 * 2 + 1024, 97);
  static const int kByte[4] = {0, 2, 1, 3};
  for (int st = 0; st < 2; ++st)
    for (int j = 0; j < 4; ++j)
      for (int pos = 0; pos < 1024; ++pos) {
        const uint8_t code = codes[2048 * st + 1024 * (j / 2) + pos];
        const int64_t v = int8_t(table[j % 2 ? code >> 4 : code & 31]);
        const int64_t m = scales[128 * st + 4 * ((pos % 128) / 4) + kByte[j]];
        // The product spans -32640 to 32385, and a shift of 16 or more rounds each such value to
        // 0.
        out.expected()[4096 * st + 1024 * j + pos] =
            static_cast<uint8_t>(sat8(round_shift_exact(v * m, shifts[4 * st + j])));
      }
  decompress_mxfp4_shffl_weights_to_int8_pcq_sg8bit(reinterpret_cast<int8_t*>(out.data()), codes.data(),
                                                    scales.data(), shifts.data(), table.data(), 8);
  EXPECT_MATCHES_REFERENCE(out, "shifts 13 to 255");
}

// Half-precision references through float with one rounding per operation.
uint16_t to_half(float f) {
  // The conversion rounds to the nearest half and turns values that are too large into infinity;
  // memcpy takes the bits without breaking aliasing rules.
  const _Float16 h = static_cast<_Float16>(f);
  uint16_t b;
  std::memcpy(&b, &h, 2);
  return b;
}
float from_half(uint16_t b) {
  _Float16 h;
  std::memcpy(&h, &b, 2);
  return static_cast<float>(h);
}

TEST(ExpandBqFp16, TwoBitOffsetAndFourBitTableCodes) {
  std::mt19937 rng(80);
  for (int32_t blocks : {0, 1, 2})
    for (int32_t groups : {1, 3}) {
      const auto codes = random_bytes(128 * size_t(blocks * groups), 81);
      // One spare element lets scales[0] be set even when blocks is 0.
      std::vector<uint16_t> scales(64 * size_t(blocks) + 1), offsets(64 * size_t(blocks) + 1), table(16);
      for (auto& v : scales) v = to_half(float(int(rng() % 2000) - 1000) / 64.0f);
      for (auto& v : offsets) v = to_half(float(int(rng() % 200) - 100) / 32.0f);
      for (int i = 0; i < 16; ++i) table[i] = to_half(float(i - 8) * 0.75f);
      scales[0] = to_half(65504.0f);  // products overflow to infinity as the unit's do
      CanaryBuffer s2(1024 * size_t(blocks * groups) + 256, 82), s4(512 * size_t(blocks * groups) + 256, 83);
      const float kValue[4] = {0, 1, -2, -1};
      for (int32_t b = 0; b < blocks; ++b)
        for (int32_t g = 0; g < groups; ++g)
          for (int l = 0; l < 64; ++l) {
            const size_t cv = size_t(b * groups + g);
            // A halfword, low byte first; its sixteen bits hold eight two-bit codes or four
            // four-bit ones, and code k goes to output vector k.
            const unsigned lane = codes[128 * cv + 2 * l] | codes[128 * cv + 2 * l + 1] << 8;
            const float sc = from_half(scales[64 * b + l]);
            for (int k = 0; k < 8; ++k) {
              // The difference is rounded to half before it is multiplied; keeping it in float
              // would round once instead of twice and could change the last bit.
              const float d = from_half(to_half(kValue[(lane >> (2 * k)) & 3] - from_half(offsets[64 * b + l])));
              const uint16_t h = to_half(d * sc);
              std::memcpy(s2.expected() + 1024 * cv + 128 * k + 2 * l, &h, 2);
            }
            for (int k = 0; k < 4; ++k) {
              const uint16_t h = to_half(from_half(table[(lane >> (4 * k)) & 15]) * sc);
              std::memcpy(s4.expected() + 512 * cv + 128 * k + 2 * l, &h, 2);
            }
          }
      expand_bq_s2_offset_to_pkweights_fp16(reinterpret_cast<uint16_t*>(s2.data()), codes.data(), scales.data(),
                                            offsets.data(), blocks, groups);
      expand_bq_s4_to_pkweights_fp16(reinterpret_cast<uint16_t*>(s4.data()), codes.data(), scales.data(),
                                     table.data(), blocks, groups);
      EXPECT_MATCHES_REFERENCE(s2, "s2 blocks " << blocks << " groups " << groups);
      EXPECT_MATCHES_REFERENCE(s4, "s4 blocks " << blocks << " groups " << groups);
    }
}

TEST(SarnUnpack, NibblesOfTwoBitCodes) {
  // Codes 3, 2, 1, 0 from the low bits up.
  const uint8_t byte = 3 | 2 << 2 | 1 << 4 | 0 << 6;
  std::vector<uint8_t> src(1, byte), out(256, 0xEE);
  sarn_unpack_weights(out.data(), src.data(), 1);
  EXPECT_EQ(out[0] & 15, 12);
  EXPECT_EQ(out[0] >> 4, 4);
  EXPECT_EQ(out[128] & 15, 8);
  EXPECT_EQ(out[128] >> 4, 0);
  EXPECT_EQ(out[1], 0xEE);
  sarn_unpack_custom_weights(out.data(), src.data(), 1);
  // The custom form adds 2 to each nibble: 0x4C becomes 0x6E, and 0x08 becomes 0x2A.
  EXPECT_EQ(out[0], 0x6E);
  EXPECT_EQ(out[128], 0x2A);
}

TEST(SarnUnpack, GroupsAndTailsAgainstPositions) {
  for (int32_t n : {0, 1, 127, 128, 129, 2048, 2049, 2048 + 300, 4096 + 128}) {
    for (int custom = 0; custom < 2; ++custom) {
      const auto src = random_bytes(size_t(n), uint32_t(n));
      const size_t groups = size_t(n) / 2048, rest = size_t(n) % 2048;
      CanaryBuffer out(4096 * groups + 2 * ((rest + 127) / 128) * 128 + 256, 60);
      const uint8_t add = custom ? 0x22 : 0;
      for (size_t i = 0; i < size_t(n); ++i) {
        size_t a, b;
        if (i < 2048 * groups) {
          a = 4096 * (i / 2048) + i % 2048;
          b = a + 2048;
        } else {
          // The tail works in pieces of 128 bytes with the two results 128 apart, not 2048: with n
          // 2348, byte 2180 has t 132 and lands at 4356 and 4484.
          const size_t t = i - 2048 * groups;
          a = 4096 * groups + 256 * (t / 128) + t % 128;
          b = a + 128;
        }
        // The first and third codes go to a, the second and fourth to b, each times four in its
        // nibble. A nibble reaches 12 at most, so adding 2 cannot carry into the next.
        out.expected()[a] = static_cast<uint8_t>((((src[i] >> 0) & 3) << 2 | ((src[i] >> 4) & 3) << 6) + add);
        out.expected()[b] = static_cast<uint8_t>((((src[i] >> 2) & 3) << 2 | ((src[i] >> 6) & 3) << 6) + add);
      }
      (custom ? sarn_unpack_custom_weights : sarn_unpack_weights)(out.data(), src.data(), n);
      EXPECT_MATCHES_REFERENCE(out, "bytes " << n << " custom " << custom);
    }
  }
}

TEST(LpbqScaleBias, ClearsTheFieldAndFoldsItIntoTheBias) {
  const int32_t outer = 2, inner = 3;
  std::mt19937 rng(70);
  std::vector<uint32_t> packed(32 * outer * inner);
  for (auto& w : packed) w = rng();
  packed[0] = 0x200u << 15;  // field -512
  packed[1] = 0x1FFu << 15;  // field 511
  std::vector<int32_t> bias(32 * outer);
  // Biases keep 24 bits, so adding q, at most 3858 in size, stays within int32_t.
  for (auto& b : bias) b = static_cast<int32_t>(rng()) >> 8;
  const int32_t mult = -123457;
  CanaryBuffer out(256 * outer * inner + 128, 71);
  auto* exp = reinterpret_cast<uint32_t*>(out.expected());
  for (int o = 0; o < outer; ++o)
    for (int i = 0; i < inner; ++i)
      for (int k = 0; k < 32; ++k) {
        const uint32_t w = packed[32 * (o * inner + i) + k];
        int32_t field = int32_t((w >> 15) & 1023);
        if (field >= 512) field -= 1024;
        const int64_t prod = int64_t{mult} * field;
        // Rounds down for both signs: field 1 gives -123457 / 16384, about -7.5, which becomes -8
        // and not the -7 of plain division.
        const int64_t q = prod >= 0 ? prod / 16384 : -((-prod + 16383) / 16384);
        // Each 256-byte entry holds 32 words with the field cleared, then 32 bias words. The
        // source biases go by outer index alone, so the inner entries start from the same ones.
        exp[64 * (o * inner + i) + k] = w & ~(1023u << 15);
        exp[64 * (o * inner + i) + 32 + k] = static_cast<uint32_t>(bias[32 * o + k] + int32_t(q));
      }
  conv_lpbq_create_scale_bias_v85_sarn(reinterpret_cast<uint32_t*>(out.data()), packed.data(), bias.data(), mult,
                                       outer, inner);
  EXPECT_MATCHES_REFERENCE(out, "lpbq");
}

}  // namespace
}  // namespace weight_expand_test
}  // namespace kernels_test
