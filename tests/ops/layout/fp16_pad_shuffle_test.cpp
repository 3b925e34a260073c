// Float16 MirrorPad and ChannelShuffle through the exported interface: the
// worked cases of both modes and of the group order, a mapping model over
// shapes, two-batch shuffles against a per-batch model, and the refusals.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_pad_shuffle_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch

// Holds eight amounts as a constant 4 by 2 table: one row per axis in the order batch, height,
// width, depth, with before then after in each row. So {0, 0, 0, 0, 2, 2, 0, 0} pads only the
// width, by 2 on both sides. The vector must have exactly eight entries to match the dims.
OpTensor pads_t(std::vector<int32_t> w) {
  OpTensor t;
  t.tag = "fi";
  t.dims = {1, 1, 4, 2};
  t.elements = bytes_of(w);
  t.constant = true;
  return t;
}

// Input index of output index i: symmetric repeats the edge, reflect not.
uint32_t src(uint32_t i, uint32_t before, uint32_t L, bool reflect) {
  // The subtraction is signed because a leading pad element gives a negative k, which would wrap
  // in uint32_t.
  int64_t k = int64_t(i) - before;
  // With before = 2, indices 0 and 1 give k = -2 and -1, which become 1 and 0 in symmetric mode
  // and 2 and 1 in reflect mode.
  if (k < 0) k = -k - 1 + (reflect ? 1 : 0);
  else if (k >= L) k = 2 * int64_t(L) - 1 - (reflect ? 1 : 0) - k;
  // Only one fold is made, so the result stays below L only while each pad is at most L, or L - 1
  // for reflect. Callers must keep to that, since pad_model indexes with the result unchecked.
  return uint32_t(k);
}

// Builds the expected output by appending in batch, height, width, channel order, the same
// row-major order in which v is read. Batch and channel indices pass through unchanged; only y and
// x go through src.
std::vector<uint16_t> pad_model(Dims const& in, std::vector<uint16_t> const& v, uint32_t hb, uint32_t ha, uint32_t wb,
                                uint32_t wa, bool reflect) {
  std::vector<uint16_t> r;
  for (uint32_t b = 0; b < in[0]; ++b)
    for (uint32_t y = 0; y < in[1] + hb + ha; ++y)
      for (uint32_t x = 0; x < in[2] + wb + wa; ++x)
        for (uint32_t c = 0; c < in[3]; ++c)
          r.push_back(v[((b * in[1] + src(y, hb, in[1], reflect)) * in[2] + src(x, wb, in[2], reflect)) * in[3] + c]);
  return r;
}

// Output channel i g + j from input channel j k + i, every batch.
std::vector<uint16_t> shuffle_model(Dims const& d, std::vector<uint16_t> const& v, uint32_t g) {
  std::vector<uint16_t> r(v.size());
  // g must divide D. With D = 6 and g = 2, k is 3 and the inner loops write all six channels; a
  // remainder would leave the last channels at zero.
  const uint32_t D = d[3], k = D / g;
  // p counts pixels across batches, rows and columns together, so no batch is treated differently.
  for (uint32_t p = 0; p < v.size() / D; ++p)
    for (uint32_t i = 0; i < k; ++i)
      for (uint32_t j = 0; j < g; ++j) r[p * D + i * g + j] = v[p * D + j * k + i];
  return r;
}

// Consecutive bit patterns starting at 1.0 make every element distinct, so a wrong source position
// shows up as a wrong value. They stay finite half floats up to n = 0x4000.
std::vector<uint16_t> ramp(size_t n) {
  std::vector<uint16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint16_t(0x3C00 + i);
  return v;
}

TEST(Fp16PadShuffleSignatures, TheRegisteredRowsAreTheDerivedOnes) {
  EXPECT_EQ(registered_in("layout/fp16_pad_shuffle.cpp"),
            (std::set<std::string>{"q::MirrorPad.fp16 MirrorPad.fp16@ce*2.fi.t",
                                   "q::MirrorPad.fp16.tcm MirrorPad.fp16.tcm@Ce*2.fi.t",
                                   "q::ChannelShuffle.fp16 ChannelShuffle.fp16@ce*2.t",
                                   // candidates for the damaged mixed rows
                                   "q::ChannelShuffle.fp16 ChannelShuffle.fp16@ce.Ce.t",
                                   "q::ChannelShuffle.fp16 ChannelShuffle.fp16@Ce.ce.t",
                                   "q::ChannelShuffle.fp16.tcm ChannelShuffle.fp16.tcm@Ce*2.t",
                                   "q::ChannelShuffle.fp16.tcm ChannelShuffle.fp16.tcm@Ce.ce.t",
                                   "q::ChannelShuffle.fp16.tcm ChannelShuffle.fp16.tcm@ce.Ce.t"}));
}

TEST(Fp16MirrorPad, TheWorkedCases) {
  OpRunner runner;
  const uint16_t a = 0x3C00, b = 0x4000;
  {  // symmetric 2 on a width of 2 repeats both columns
    auto r = runner.run("MirrorPad.fp16@ce*2.fi.t", {halves_t("ce", {1, 1, 2, 1}, {a, b}), pads_t({0, 0, 0, 0, 2, 2, 0, 0}), float_t(0)},
                        out_t("ce", {1, 1, 6, 1}));
    ASSERT_EQ(r.status, 0);
    // Output columns 0 and 1 map to inputs 1 and 0; columns 4 and 5 have k = 2 and 3, which fold
    // back to 1 and 0.
    EXPECT_EQ(decode(r.elements), (std::vector<uint16_t>{b, a, a, b, b, a}));
  }
  {  // reflect 2 on a width of 2: status 2, no line
    zp_test::LogCapture log(0);
    auto r = runner.run("MirrorPad.fp16@ce*2.fi.t", {halves_t("ce", {1, 1, 2, 1}, {a, b}), pads_t({0, 0, 0, 0, 2, 2, 0, 0}), float_t(1)},
                        out_t("ce", {1, 1, 6, 1}));
    // Reflect skips the edge column, so a width of 2 can supply only one mirrored column per side.
    // Only the low byte of the status is compared.
    EXPECT_EQ(r.status & 0xFF, 2);
    // Leaving off the first letter matches both "Mirror" and "mirror".
    EXPECT_FALSE(log.contains("irror"));
  }
  {  // reflect, W = 5, pl = 2: columns 0 and 1 from input columns 2 and 1
    const auto v = ramp(5);
    auto r = runner.run("MirrorPad.fp16.tcm@Ce*2.fi.t", {halves_t("Ce", {1, 1, 5, 1}, v), pads_t({0, 0, 0, 0, 2, 0, 0, 0}), float_t(1)},
                        out_t("Ce", {1, 1, 7, 1}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(decode(r.elements), (std::vector<uint16_t>{v[2], v[1], v[0], v[1], v[2], v[3], v[4]}));
  }
  {  // a batch pad of 1 alone: 7 and the error
    zp_test::LogCapture log(0);
    auto r = runner.run("MirrorPad.fp16@ce*2.fi.t", {halves_t("ce", {1, 2, 2, 4}, ramp(16)), pads_t({1, 0, 0, 0, 0, 0, 0, 0}), float_t(0)},
                        out_t("ce", {2, 2, 2, 4}));
    EXPECT_EQ(r.status & 0xFF, 7);
    EXPECT_TRUE(log.contains("mirror_pad_sarn_16b batch/depth padding not supported"));
  }
}

TEST(Fp16MirrorPad, ShapesAndPadsEqualTheMappingModel) {
  OpRunner runner;
  struct Case {
    Dims in;
    uint32_t hb, ha, wb, wa;
  } cases[] = {{{1, 5, 6, 40}, 0, 0, 2, 3}, {{2, 9, 8, 32}, 1, 2, 1, 1}, {{2, 4, 5, 33}, 3, 3, 4, 4}, {{1, 6, 7, 70}, 2, 1, 3, 2}};
  for (auto const& c : cases)
    for (bool reflect : {false, true})
      for (std::string tag : {"ce", "Ce"}) {
        const uint32_t lim = reflect ? 1 : 0;
        // Drops combinations that a single fold cannot serve. The third case sits exactly on the
        // reflect bound: 3 + 1 = 4 rows and 4 + 1 = 5 columns.
        if (c.hb + lim > c.in[1] || c.ha + lim > c.in[1] || c.wb + lim > c.in[2] || c.wa + lim > c.in[2]) continue;
        const auto v = noise(count(c.in), c.in[2]);
        auto r = runner.run(tag == "ce" ? "MirrorPad.fp16@ce*2.fi.t" : "MirrorPad.fp16.tcm@Ce*2.fi.t",
                            {halves_t(tag, c.in, v), pads_t({0, 0, int32_t(c.hb), int32_t(c.ha), int32_t(c.wb), int32_t(c.wa), 0, 0}),
                             float_t(reflect ? 1.0f : 0.0f)},
                            out_t(tag, {c.in[0], c.in[1] + c.hb + c.ha, c.in[2] + c.wb + c.wa, c.in[3]}));
        ASSERT_EQ(r.status, 0) << tag << " " << reflect;
        EXPECT_EQ(decode(r.elements), pad_model(c.in, v, c.hb, c.ha, c.wb, c.wa, reflect)) << tag << " " << reflect;
      }
}

TEST(Fp16ChannelShuffle, TheGroupOrderAndEveryBatch) {
  OpRunner runner;
  {
    const auto v = ramp(6);
    auto r = runner.run("ChannelShuffle.fp16@ce*2.t", {halves_t("ce", {1, 1, 1, 6}, v), float_t(2)}, out_t("ce", {1, 1, 1, 6}));
    ASSERT_EQ(r.status, 0);
    // With k = 3, outputs 0 and 1 take channel 0 of each group, v[0] and v[3]; the next pairs take
    // channels 1 and 2.
    EXPECT_EQ(decode(r.elements), (std::vector<uint16_t>{v[0], v[3], v[1], v[4], v[2], v[5]}));
  }
  const char* sigs[] = {"ChannelShuffle.fp16@ce*2.t", "ChannelShuffle.fp16@ce.Ce.t", "ChannelShuffle.fp16@Ce.ce.t",
                        "ChannelShuffle.fp16.tcm@Ce*2.t", "ChannelShuffle.fp16.tcm@Ce.ce.t",
                        "ChannelShuffle.fp16.tcm@ce.Ce.t"};
  for (std::string sig : sigs)
    for (Dims d : {Dims{1, 9, 6, 48}, Dims{2, 9, 6, 48}, Dims{2, 3, 5, 384}, Dims{1, 8, 4, 768}})
      for (uint32_t g : {2u, 3u, 4u}) {
        // The first tag is the output's and the second the input's, which matters for the
        // signatures that mix ce and Ce.
        const auto tags = tags_of(sig);
        const auto v = noise(count(d), d[3] + g);
        auto r = runner.run(sig, {halves_t(tags[1], d, v), float_t(float(g))}, out_t(tags[0], d));
        ASSERT_EQ(r.status, 0) << sig << " g " << g;
        EXPECT_EQ(decode(r.elements), shuffle_model(d, v, g)) << sig << " g " << g << " b " << d[0];
      }
  // On a depth of 8 these are one group, groups of a single channel, and a zero count; each must
  // be refused with 7.
  for (float g : {1.0f, 8.0f, 0.0f}) {
    zp_test::LogCapture log(0);
    auto r = runner.run("ChannelShuffle.fp16@ce*2.t", {halves_t("ce", {1, 1, 1, 8}, ramp(8)), float_t(g)}, out_t("ce", {1, 1, 1, 8}));
    EXPECT_EQ(r.status & 0xFF, 7) << g;
    for (auto const& m : log.messages()) EXPECT_EQ(m.text.find("chanshuffle"), std::string::npos) << m.text;  // no line of its own
  }
  {
    zp_test::LogCapture log(11);
    auto r = runner.run("ChannelShuffle.fp16@ce*2.t", {halves_t("ce", {1, 2, 3, 64}, ramp(384)), float_t(2)}, out_t("ce", {1, 2, 3, 64}));
    ASSERT_EQ(r.status, 0);
    // This block checks the status and the logged message only; shuffled values are compared in
    // the loops above.
    EXPECT_TRUE(log.contains("Using native channel shuffle!"));
  }
}

}  // namespace
}  // namespace fp16_pad_shuffle_test
}  // namespace ops_int_test
