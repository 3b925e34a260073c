// Bfloat16 MirrorPad through the exported interface: the worked rows of both
// modes, a mapping model over shapes, and the refusals with the caller's
// buffer as it was.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace mirrorpad_bf16_test {
namespace {

using namespace fp16_values;

// Rows batch, height, width, depth of (before, after).
OpTensor pads_t(std::vector<int32_t> w, Dims dims = {1, 1, 4, 2}) {
  // The words run in row order: batch before, batch after, height before, height after, then width
  // and depth. So {0, 0, 0, 0, 3, 3, 0, 0} asks for three on each side of the width. The dims must
  // match the word count, which is why the six-word table below passes its own.
  OpTensor t;
  t.tag = "fi";
  t.dims = dims;
  t.elements = bytes_of(w);
  t.constant = true;
  return t;
}

OpTensor mode_t(float m) {
  OpTensor t;
  t.tag = "ff";
  t.dims = {1, 1, 1, 1};
  t.elements = bytes_of(std::vector<float>{m});
  t.constant = true;
  return t;
}

// Input index of output index i: symmetric repeats the edge, reflect not.
uint32_t src(uint32_t i, uint32_t before, uint32_t L, bool reflect) {
  // A single fold covers amounts up to L - r per side; beyond that the result leaves 0..L-1.
  // Symmetric with L = 3 and before = 3: i = 0 gives k = -3, then 2, and i = 6 gives k = 3, then 6
  // - 1 - 3 = 2. The signed 64-bit k lets the left border go negative before it is folded back.
  const int64_t r = reflect ? 1 : 0;
  int64_t k = int64_t(i) - before;
  if (k < 0) k = -k - 1 + r;
  else if (k >= L) k = 2 * int64_t(L) - 1 - r - k;
  return uint32_t(k);
}

// Builds the result densely in batch, height, width, depth order, mapping height and width through
// src and taking batch and depth straight across. The input v must be dense in the same order.
std::vector<uint16_t> model(Dims const& in, std::vector<uint16_t> const& v, uint32_t hb, uint32_t ha, uint32_t wb,
                            uint32_t wa, bool reflect) {
  std::vector<uint16_t> r;
  for (uint32_t b = 0; b < in[0]; ++b)
    for (uint32_t y = 0; y < in[1] + hb + ha; ++y)
      for (uint32_t x = 0; x < in[2] + wb + wa; ++x)
        for (uint32_t c = 0; c < in[3]; ++c)
          r.push_back(v[((size_t{b} * in[1] + src(y, hb, in[1], reflect)) * in[2] + src(x, wb, in[2], reflect)) *
                            in[3] +
                        c]);
  return r;
}

// Codes are consecutive, so they stay distinct for any n up to 65536 and an element copied from
// the wrong place shows up as a different code. The largest case here has 2940 elements, which
// stays below the infinity and NaN patterns at 0x7F80.
std::vector<uint16_t> ramp(size_t n) {
  std::vector<uint16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint16_t(0x3F80 + i);
  return v;
}

// Exact set equality: a signature that is added, dropped or renamed in that source has to be
// changed here as well.
TEST(Bf16MirrorPad, TheRegisteredSignaturesAreTheDerivedOnes) {
  EXPECT_EQ(registered_in("layout/mirrorpad_bf16.cpp"),
            (std::set<std::string>{"q::MirrorPad.bf16 MirrorPad.bf16@cg*2.fi.t",
                                   "q::MirrorPad.bf16.tcm MirrorPad.bf16.tcm@Cg*2.fi.t"}));
}

TEST(Bf16MirrorPad, AThreeWideRowInBothModes) {
  OpRunner runner;
  const uint16_t a = 0x3F80, b = 0x4000, c = 0x4040;
  const std::vector<uint16_t> row = {a, b, c};
  {
    // Symmetric may pad by the full width, since the edge itself is repeated: 3 + 3 + 3 = 9.
    auto r = runner.run("MirrorPad.bf16@cg*2.fi.t",
                        {halves_t("cg", {1, 1, 3, 1}, row), pads_t({0, 0, 0, 0, 3, 3, 0, 0}), mode_t(0)},
                        out_t("cg", {1, 1, 9, 1}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(decode(r.elements), (std::vector<uint16_t>{c, b, a, a, b, c, c, b, a}));
  }
  {
    // Reflect skips the edge, so a width of 3 offers only two elements to mirror and an amount of
    // 3 is refused with status 2. The refusal must also stay silent; searching for "irror" catches
    // either case of the first letter.
    zp_test::LogCapture log(0);
    auto r = runner.run("MirrorPad.bf16@cg*2.fi.t",
                        {halves_t("cg", {1, 1, 3, 1}, row), pads_t({0, 0, 0, 0, 3, 3, 0, 0}), mode_t(1)},
                        out_t("cg", {1, 1, 9, 1}));
    EXPECT_EQ(static_cast<uint8_t>(r.status), 2u);
    for (auto const& m : log.messages()) EXPECT_EQ(m.text.find("irror"), std::string::npos) << m.text;
    EXPECT_EQ(decode(r.elements), std::vector<uint16_t>(9, 0xEEEE));
  }
  {
    // Two is the largest reflect amount for width 3. Output 0 has k = -2 and reads index 2, which
    // is c; output 6 has k = 4 and reads 6 - 1 - 1 - 4 = 0, which is a.
    auto r = runner.run("MirrorPad.bf16@cg*2.fi.t",
                        {halves_t("cg", {1, 1, 3, 1}, row), pads_t({0, 0, 0, 0, 2, 2, 0, 0}), mode_t(1)},
                        out_t("cg", {1, 1, 7, 1}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(decode(r.elements), (std::vector<uint16_t>{c, b, a, b, c, b, a}));
  }
}

TEST(Bf16MirrorPad, ShapesAndPadsEqualTheMappingModel) {
  OpRunner runner;
  struct Case {
    Dims in;
    uint32_t hb, ha, wb, wa;
    // Leading pads of the input's storage, unrelated to the mirror amounts; the model ignores
    // them, so the result may not depend on them.
    std::vector<uint32_t> pad;
  } cases[] = {
      {{1, 5, 6, 40}, 0, 0, 0, 0, {}}, {{2, 5, 6, 40}, 0, 0, 2, 3, {}}, {{1, 9, 8, 32}, 1, 2, 1, 1, {}},
      {{2, 4, 5, 33}, 3, 3, 4, 4, {}}, {{1, 3, 1, 8}, 0, 0, 0, 0, {}},  {{1, 6, 7, 70}, 2, 1, 3, 2, {0, 3, 2, 0}},
  };
  for (auto const& c : cases)
    for (bool reflect : {false, true})
      for (std::string tag : {"cg", "Cg"}) {
        // Keeps the model inside its single fold. The 4x5 case sits exactly on the reflect limit,
        // 3 + 1 = 4 and 4 + 1 = 5, and therefore still runs.
        const uint32_t lim = reflect ? 1 : 0;
        if (c.hb + lim > c.in[1] || c.ha + lim > c.in[1] || c.wb + lim > c.in[2] || c.wa + lim > c.in[2]) continue;
        SCOPED_TRACE(tag + " " + std::to_string(c.in[1]) + "x" + std::to_string(c.in[2]) + " reflect " +
                     std::to_string(reflect));
        const auto v = ramp(count(c.in));
        const std::string sig = tag == "cg" ? "MirrorPad.bf16@cg*2.fi.t" : "MirrorPad.bf16.tcm@Cg*2.fi.t";
        auto r = runner.run(sig,
                            {halves_t(tag, c.in, v, c.pad),
                             pads_t({0, 0, int32_t(c.hb), int32_t(c.ha), int32_t(c.wb), int32_t(c.wa), 0, 0}),
                             mode_t(reflect ? 1.0f : 0.0f)},
                            out_t(tag, {c.in[0], c.in[1] + c.hb + c.ha, c.in[2] + c.wb + c.wa, c.in[3]}));
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(decode(r.elements), model(c.in, v, c.hb, c.ha, c.wb, c.wa, reflect));
        // With no padding the answer is the input itself, checked here without relying on the
        // model.
        if (c.hb + c.ha + c.wb + c.wa == 0) {
          EXPECT_EQ(decode(r.elements), v);
        }
      }
}

TEST(Bf16MirrorPad, RefusalsGiveTheirStatusAndWriteNothing) {
  OpRunner runner;
  const Dims in = {2, 3, 4, 8};
  const auto v = ramp(count(in));
  struct Case {
    std::string what;
    // Except in the two width cases, the output below has the shape these amounts would give, so
    // the refusal comes from the table and not from a shape mismatch.
    OpTensor pads;
    Dims out;
    unsigned status;
    std::string line;
  } cases[] = {
      {"batch pad 1", pads_t({1, 0, 0, 0, 0, 0, 0, 0}), {3, 3, 4, 8}, 7,
       "mirror_pad_sarn_16b batch/depth padding not supported"},
      {"depth pad 2", pads_t({0, 0, 0, 0, 0, 0, 0, 2}), {2, 3, 4, 10}, 7,
       "mirror_pad_sarn_16b batch/depth padding not supported"},
      {"table of six", pads_t({0, 0, 0, 0, 1, 1}, {1, 1, 3, 2}), {2, 3, 6, 8}, 7, "fewer than four rows of two"},
      {"output one too narrow", pads_t({0, 0, 0, 0, 1, 1, 0, 0}), {2, 3, 5, 8}, 7, "is not the padded"},
      {"output one too wide", pads_t({0, 0, 0, 0, 1, 1, 0, 0}), {2, 3, 7, 8}, 7, "is not the padded"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture per case: the first two cases expect the same line, and a shared log would
    // let the first satisfy the second.
    zp_test::LogCapture log(0);
    auto r = runner.run("MirrorPad.bf16@cg*2.fi.t", {halves_t("cg", in, v), c.pads, mode_t(0)}, out_t("cg", c.out));
    EXPECT_EQ(static_cast<uint8_t>(r.status), c.status);
    EXPECT_TRUE(log.contains(c.line));
    for (auto h : decode(r.elements)) ASSERT_EQ(h, 0xEEEEu);
  }
}

}  // namespace
}  // namespace mirrorpad_bf16_test
}  // namespace ops_int_test
