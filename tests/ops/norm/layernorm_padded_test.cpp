// The layer normalization passes over crouton inputs whose elements start
// inside a block (leading pads) take the element-by-element path; their
// tokens' results must be those of the block path over the same elements.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ops/common/norm_rsqrt.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"

namespace ops_int_test {
namespace layernorm_padded_test {
namespace {

// Calls f for index 0 upward, once each. The callers' lambdas draw from the shared generator, so
// this order fixes the data.
template <class T>
std::vector<uint8_t> words(size_t n, std::function<T(size_t)> f) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = f(i);
  return bytes_of(v);
}

struct Case {
  std::string name, signature;
  std::vector<OpTensor> inputs;  // input 0 is the crouton
  OpTensor output;
  // The output words to compare (all when empty).
  std::vector<uint32_t> compared;
  unsigned word_bytes = 4;
};

TEST(LayernormPadded, ElementPathsGiveTheBlockPathsResults) {
  OpRunner runner;
  std::mt19937 rng(77);
  // None of the sizes fills its blocks: 3 rows, 11 columns and 45 channels all leave a partial
  // block at the end, even before padding is added.
  const uint32_t H = 3, W = 11, D = 45;
  std::vector<uint8_t> x8(H * W * D);
  for (auto& q : x8) q = uint8_t(rng());
  std::vector<uint16_t> x16(H * W * D);
  for (auto& q : x16) q = uint16_t(20000 + rng() % 30000);
  // Takes the first h rows of the same random data, so the height-1 input of the plain ops is row
  // 0 of the input the reshaped ops get.
  auto in8 = [&](uint32_t h) {
    return konst("cB", {1, h, W, D}, std::vector<uint8_t>(x8.begin(), x8.begin() + h * W * D));
  };
  auto in16 = [&](uint32_t h) {
    return konst("cH", {1, h, W, D}, bytes_of(std::vector<uint16_t>(x16.begin(), x16.begin() + h * W * D)));
  };
  // Tokens of the plain (columns) and the 8- and 16-bit reshaped orders.
  std::vector<uint32_t> plain_t, r8_t, r16_t;
  // The plain moments run on a single row, so a token's slot is simply its column.
  for (uint32_t w = 0; w < W; ++w) plain_t.push_back(w);
  for (uint32_t h = 0; h < H; ++h)
    for (uint32_t w = 0; w < W; ++w) {
      // The 8-bit order goes by groups of 8 columns with 8 slots per row, the 16-bit order by
      // groups of 4 with 4 per row. Token h = 2, w = 9 is slot 64 + 16 + 1 = 81 in the first and
      // 64 + 8 + 1 = 73 in the second.
      r8_t.push_back(64 * (w / 8) + 8 * h + w % 8);
      r16_t.push_back(32 * (w / 4) + 4 * h + w % 4);
    }
  // Lists the word index of each token in each table row of length R. With R = 128, slot 81 gives
  // word 81 in row 0 and 209 in row 1.
  auto rows_of = [](std::vector<uint32_t> const& t, uint32_t R, unsigned rows) {
    std::vector<uint32_t> v;
    for (unsigned r = 0; r < rows; ++r)
      for (uint32_t k : t) v.push_back(r * R + k);
    return v;
  };
  // 8-bit fixed values: A of a mean near 128, M, e of 0 or 1 (slots or words).
  auto nv8 = [&](uint32_t R, uint32_t per) {
    // Three rows of R words hold A, M and e. With per = 32 a token's word is repeated 32 times, so
    // R = 512 serves 16 tokens; with per = 1 there is one word per slot.
    std::vector<uint32_t> v(3 * R);
    for (uint32_t t = 0; t < R / per; ++t) {
      // A is -64 times the mean in 16 bits, repeated in both halves of the word: a mean of 100
      // gives -6400, or 0xE700.
      const uint32_t a = uint16_t(-int32_t(64 * (100 + rng() % 50))), M = 20000 + rng() % 40000, e = rng() % 2;
      for (uint32_t k = 0; k < per; ++k) {
        v[per * t + k] = a | (a << 16);
        v[R + per * t + k] = M;
        v[2 * R + per * t + k] = e;
      }
    }
    return konst("fi", {1, 1, 3, R}, bytes_of(v));
  };
  auto nv16 = [&](uint32_t R) {
    std::vector<int32_t> v(3 * R);
    for (uint32_t t = 0; t < R; ++t) {
      // A mean of at most 39999 keeps -32768 * mean inside int32_t.
      v[t] = -32768 * int32_t(30000 + rng() % 10000);
      v[R + t] = int32_t(30000 + rng() % 30000);
      v[2 * R + t] = -int32_t(rng() % 6);
    }
    return konst("fi", {1, 1, 3, R}, bytes_of(v));
  };
  // The 45 channels round up to 64, hence 128 gamma halfwords and 64 beta words in a row.
  const OpTensor g8 = konst("fh", {1, 1, 2, 128}, words<int16_t>(256, [&](size_t) { return int16_t(rng() % 64) - 32; }));
  const OpTensor b8 = konst("fi", {1, 1, 4, 64}, words<int32_t>(256, [&](size_t) { return int32_t(100 + rng() % 50); }));
  const OpTensor g16 = konst("fh", {1, 1, 1, 128}, words<int16_t>(128, [&](size_t) { return int16_t(rng() % 200) - 100; }));
  const OpTensor b16 = konst("fi", {1, 1, 1, 64}, words<int32_t>(64, [&](size_t) { return int32_t(30000 + rng() % 900); }));
  const OpTensor gq = konst("fi", {1, 1, 1, 64}, words<uint32_t>(64, [&](size_t) {
                              return trisk::ops_int::qf32_encode(float(int(rng() % 4000) - 2000));
                            }));
  const OpTensor bq = konst("fi", {1, 1, 1, 64}, words<uint32_t>(64, [&](size_t) {
                              return trisk::ops_int::qf32_encode(float(30000 + rng() % 900) + 0.5f);
                            }));
  // Two rows, the mean and the factor that multiplies the centred code. The flag qf picks both the
  // value range and the encoding: qf32 words for the 8-bit op, plain float bits for the 16-bit
  // one.
  auto nvf = [&](uint32_t R, uint32_t per, bool qf) {
    std::vector<uint32_t> v(2 * R);
    for (uint32_t t = 0; t < R / per; ++t) {
      const float mean = float(qf ? 100 + rng() % 50 : 30000 + rng() % 10000), r = 1.0f / float(qf ? 40 : 3000 + rng() % 100);
      for (uint32_t k = 0; k < per; ++k) {
        v[per * t + k] = qf ? trisk::ops_int::qf32_encode(mean) : trisk::ops_int::float_bits(mean);
        v[R + per * t + k] = qf ? trisk::ops_int::qf32_encode(r) : trisk::ops_int::float_bits(r);
      }
    }
    return konst("fi", {1, 1, 2, R}, bytes_of(v));
  };
  // The part of the signature after @ starts with the output, followed by the inputs in order.
  // Moments cases list the words to compare, because their rows have more slots than there are
  // tokens; normalize cases leave the list empty.
  std::vector<Case> cases = {
      {"8-bit moments", "layernorm_2d_moments@fi.cB", {in8(1)}, result("fi", {1, 1, 2, 32}), rows_of(plain_t, 32, 2)},
      {"8-bit reshaped moments", "layernorm_2d_moments_reshaped@fi.cB", {in8(H)}, result("fi", {1, 1, 2, 128}),
       rows_of(r8_t, 128, 2)},
      {"8-bit normalize", "layernorm_2d_normalize_fixedpoint@cB*2.fi.fh.fi", {in8(1), nv8(512, 32), g8, b8},
       result("cB", {1, 1, W, D}), {}, 1},
      {"8-bit reshaped normalize", "layernorm_2d_normalize_reshaped_fixedpoint@cB*2.fi.fh.fi",
       {in8(H), nv8(128, 1), g8, b8}, result("cB", {1, H, W, D}), {}, 1},
      {"16-bit moments", "layernorm_q16_2d_moments@fi.cH", {in16(1)}, result("fi", {1, 1, 3, 32}),
       rows_of(plain_t, 32, 3)},
      {"16-bit reshaped moments", "layernorm_q16_2d_moments_reshaped@fi.cH", {in16(H)}, result("fi", {1, 1, 3, 96}),
       rows_of(r16_t, 96, 3)},
      {"16-bit normalize", "layernorm_q16_2d_normalize_fixedpoint@cH*2.fi.fh.fi", {in16(H), nv16(96), g16, b16},
       result("cH", {1, H, W, D}), {}, 2},
      {"compat 8-bit normalize", "layernorm_2d_normalize@cB*2.fi*3", {in8(1), nvf(512, 32, true), gq, bq},
       result("cB", {1, 1, W, D}), {}, 1},
      {"compat 16-bit reshaped normalize", "layernorm_q16_2d_normalize_reshaped@cH*2.fi*3",
       {in16(H), nvf(96, 1, false), gq, bq}, result("cH", {1, H, W, D}), {}, 2},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = runner.run(c.signature, c.inputs, c.output);
    ASSERT_EQ(plain.status, 0);
    // A copy, so that only this run sees the padding and the other inputs stay identical.
    auto padded_in = c.inputs;
    // Leading pads of 1 row, 3 columns and 5 channels move the first element off the block start.
    // The nonzero fill makes a pad byte counted as an element show up in the sums.
    padded_in[0].pad = {0, 1, 3, 5};
    padded_in[0].pad_fill = 0x5A;
    auto padded = runner.run(c.signature, padded_in, c.output);
    ASSERT_EQ(padded.status, 0);
    // Also guards the memcmp below, which indexes both buffers with the same offsets.
    ASSERT_EQ(plain.elements.size(), padded.elements.size());
    if (c.compared.empty()) {
      EXPECT_EQ(plain.elements, padded.elements);
      continue;
    }
    // Moments are 32-bit words, hence the factor 4. Slots that belong to no token are left out of
    // the comparison.
    for (uint32_t w : c.compared)
      ASSERT_EQ(0, std::memcmp(&plain.elements[4 * w], &padded.elements[4 * w], 4)) << "word " << w;
  }
}

}  // namespace
}  // namespace layernorm_padded_test
}  // namespace ops_int_test
