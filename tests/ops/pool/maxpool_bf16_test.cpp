// Bfloat16 valid max pooling through the exported interface: every path
// against a model written here, the refusals, the registered signatures.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <set>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace maxpool_bf16_test {
namespace {

using namespace fp16_values;

// A bfloat16 is the upper half of a binary32, so the shift rebuilds the value exactly: 0x3F80
// becomes 0x3F800000, which is 1.0.
double wide(uint16_t h) {
  const float f = std::bit_cast<float>(uint32_t{h} << 16);
  return f;
}
// The mask drops the sign and infinity is 0x7F80, so a larger remainder is a NaN of either sign:
// 0x7FC0 and 0xFFC0 count, 0xFF80 does not.
bool is_nan(uint16_t h) { return (h & 0x7FFF) > 0x7F80; }

// From -inf in row order; the running maximum stays only when strictly
// greater (so equal values and NaNs let the later one in).
std::vector<uint16_t> model(Dims const& in, std::vector<uint16_t> const& v, uint32_t wh, uint32_t ww, uint32_t sh,
                            uint32_t sw) {
  // Seven rows under a window of 3 at stride 2 give (7 - 3) / 2 + 1 = 3. The arithmetic is
  // unsigned, so callers must pass nonzero strides and windows that fit, or the subtraction wraps.
  const uint32_t oh = (in[1] - wh) / sh + 1, ow = (in[2] - ww) / sw + 1;
  std::vector<uint16_t> r;
  for (uint32_t b = 0; b < in[0]; ++b)
    for (uint32_t y = 0; y < oh; ++y)
      for (uint32_t x = 0; x < ow; ++x)
        for (uint32_t c = 0; c < in[3]; ++c) {
          uint16_t m = 0xFF80;
          for (uint32_t i = 0; i < wh; ++i)
            for (uint32_t j = 0; j < ww; ++j) {
              const uint16_t h = v[((size_t{b} * in[1] + y * sh + i) * in[2] + x * sw + j) * in[3] + c];
              // A NaN on either side makes this false, so a NaN replaces the maximum and is itself
              // replaced by the next value: 1.0, NaN, 0.5 ends at 0.5. The result therefore
              // depends on the scan order, and loops in another order would no longer match.
              const bool greater = !is_nan(m) && !is_nan(h) && wide(m) > wide(h);
              if (!greater) m = h;
            }
          r.push_back(m);
        }
  return r;
}

// Ordered bfloat16 values: both zeros, infinities, repeats.
std::vector<uint16_t> values(size_t n, uint32_t seed, bool nans = false) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  // The NaN must stay last: without nans the index is taken modulo 5 and cannot reach it.
  const uint16_t special[] = {0x0000, 0x8000, 0x7F80, 0xFF80, 0x3F80, 0x7FC0};
  for (auto& h : v) {
    if (rng() % 6 == 0) h = special[rng() % (nans ? 6 : 5)];
    else h = uint16_t((0x3C00 + rng() % 0x0800) | ((rng() & 1) << 15));
  }
  return v;
}

std::string path_of(zp_test::LogCapture const& log) {
  const std::string key = "maxpool bf16 path: ";
  // Stays empty when no message holds the key, so a run that logs no path fails the comparison.
  // With several matches the last one wins.
  std::string r;
  for (auto const& m : log.messages()) {
    const size_t p = m.text.find(key);
    if (p == std::string::npos) continue;
    r = m.text.substr(p + key.size());
    while (!r.empty() && r.back() == '\n') r.pop_back();
  }
  return r;
}

TEST(Bf16MaxPool, TheRegisteredSignaturesAreTheDerivedOnes) {
  // Comparing whole sets makes an extra registration fail as well as a missing one.
  EXPECT_EQ(registered_in("pool/maxpool_bf16.cpp"),
            (std::set<std::string>{"q::MaxPool_valid.bf16 MaxPool_valid.bf16@cg*2.s4*2",
                                   "q::MaxPool_valid.bf16.tcm MaxPool_valid.bf16.tcm@Cg*2.s4*2"}));
}

struct Case {
  std::string what;
  Dims in;
  uint32_t wh, ww, sh, sw;
  std::vector<uint32_t> pad;
  std::string path;
  bool nans;
};

TEST(Bf16MaxPool, EveryPathOnEveryBatchEqualsTheModel) {
  OpRunner runner;
  // The pairs sit on the limits of the paths: at stride 1 width 31 has its own path and 32 falls
  // to general, at stride 2 the same happens between 9 and 10. NaNs are fed to the general rows
  // alone, so a new row on another path should keep nans false.
  const std::vector<Case> cases = {
      {"7x7 3x3/2 at the block origin", {2, 7, 7, 40}, 3, 3, 2, 2, {}, "3x3 stride 2", false},
      {"7x7 3x3/2 off the origin", {2, 7, 7, 40}, 3, 3, 2, 2, {0, 1, 1, 0}, "stride 2", false},
      {"2x2/2 at the origin", {2, 8, 10, 33}, 2, 2, 2, 2, {}, "2x2 stride 2", false},
      {"window 1 copies", {2, 5, 6, 40}, 1, 1, 1, 1, {}, "stride 1", false},
      {"stride 1 3x3", {2, 6, 7, 40}, 3, 3, 1, 1, {0, 2, 3, 0}, "stride 1", false},
      {"stride 1 width 31", {1, 3, 33, 32}, 2, 31, 1, 1, {}, "stride 1", false},
      {"stride 1 width 32", {2, 3, 33, 32}, 1, 32, 1, 1, {}, "general", true},
      {"stride 2 width 9", {2, 5, 20, 32}, 2, 9, 2, 2, {}, "stride 2", false},
      {"stride 2 width 10", {2, 4, 21, 32}, 2, 10, 2, 2, {}, "general", true},
      {"3x3/3", {2, 9, 9, 32}, 3, 3, 3, 3, {}, "general", true},
      {"depth start inside a chunk", {2, 6, 6, 40}, 2, 2, 2, 2, {0, 0, 0, 3}, "general", true},
  };
  uint32_t seed = 900;
  for (auto const& c : cases)
    for (std::string tag : {"cg", "Cg"}) {
      SCOPED_TRACE(c.what + " " + tag);
      const auto v = values(count(c.in), seed++, c.nans);
      const uint32_t oh = (c.in[1] - c.wh) / c.sh + 1, ow = (c.in[2] - c.ww) / c.sw + 1;
      zp_test::LogCapture log(11);
      const std::string sig = tag == "cg" ? "MaxPool_valid.bf16@cg*2.s4*2" : "MaxPool_valid.bf16.tcm@Cg*2.s4*2";
      auto r = runner.run(sig, {halves_t(tag, c.in, v, c.pad), shape4({1, c.wh, c.ww, 1}), shape4({1, c.sh, c.sw, 1})},
                          out_t(tag, {c.in[0], oh, ow, c.in[3]}));
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(path_of(log), c.path);
      const auto got = decode(r.elements);
      const auto want = model(c.in, v, c.wh, c.ww, c.sh, c.sw);
      ASSERT_EQ(got.size(), want.size());
      // Bit patterns are compared, not values, so +0 against -0 or a different NaN payload is a
      // mismatch.
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
      if (c.wh == 1 && c.ww == 1) {
        EXPECT_EQ(got, v);
      }
      if (c.in[0] == 2) {
        // The second batch pooled on its own gives the second half.
        const auto second = model({1, c.in[1], c.in[2], c.in[3]},
                                  std::vector<uint16_t>(v.begin() + v.size() / 2, v.end()), c.wh, c.ww, c.sh, c.sw);
        EXPECT_EQ(std::vector<uint16_t>(got.begin() + got.size() / 2, got.end()), second);
      }
    }
}

TEST(Bf16MaxPool, BothThreeByThreeRoutesAgreeOnASevenBySeven) {
  OpRunner runner;
  const Dims in = {1, 7, 7, 32};
  const auto v = values(count(in), 77);
  std::vector<std::vector<uint16_t>> outs;
  // In the test above an empty pad takes the "3x3 stride 2" path and a nonzero height and width
  // start the "stride 2" one, so the same data goes through two routes.
  for (auto const& pad : {std::vector<uint32_t>{}, std::vector<uint32_t>{0, 3, 1, 0}}) {
    auto r = runner.run("MaxPool_valid.bf16@cg*2.s4*2",
                        {halves_t("cg", in, v, pad), shape4({1, 3, 3, 1}), shape4({1, 2, 2, 1})},
                        out_t("cg", {1, 3, 3, 32}));
    ASSERT_EQ(r.status, 0);
    outs.push_back(decode(r.elements));
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(outs[0].size(), 9u * 32u);
}

TEST(Bf16MaxPool, ZeroStridesAndWindowsPastTheInputAreRefusedWithNothingWritten) {
  OpRunner runner;
  const Dims in = {1, 4, 5, 32};
  const auto v = values(count(in), 5);
  // Stride 0 would divide by zero in the extent, a window of 5 on 4 rows or 6 on 5 columns would
  // wrap it, and window 0 covers no value.
  for (auto const& [wh, ww, s] : std::vector<std::array<uint32_t, 3>>{{2, 2, 0}, {5, 2, 1}, {2, 6, 1}, {0, 2, 1}}) {
    SCOPED_TRACE(std::to_string(wh) + "x" + std::to_string(ww) + "/" + std::to_string(s));
    zp_test::LogCapture log(0);
    OpTensor o = out_t("cg", {1, 4, 5, 32});
    auto r = runner.run("MaxPool_valid.bf16@cg*2.s4*2",
                        {halves_t("cg", in, v), shape4({1, wh, ww, 1}), shape4({1, s, s, 1})}, o);
    EXPECT_EQ(static_cast<uint8_t>(r.status), 7u);
    EXPECT_TRUE(log.contains("does not fit the input"));
    for (auto h : decode(r.elements)) ASSERT_EQ(h, 0xEEEEu);  // the caller's buffer as it was
  }
}

}  // namespace
}  // namespace maxpool_bf16_test
}  // namespace ops_int_test
