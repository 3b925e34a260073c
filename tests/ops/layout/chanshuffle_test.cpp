// The shuffles: every registered form through the exported interface
// against the group mapping written here, the vector paths on depths,
// batches and pads, the checks and their lines; the four-group block kernel
// against the mapping, with the table ending where the depth does.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "kernels/include/channel_shuffle.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace chanshuffle_test {
namespace {

// Walks the registered records of the shuffle source file and compares the whole set of
// signatures, so an added form fails as surely as a lost one.
TEST(ShuffleSignatures, FifteenForms) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "layout/chanshuffle.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      // rfind with position 0 matches only at the start of the string, so it serves as a prefix
      // test. The expected size code depends on the op's name.
      const unsigned code = sig.rfind("AxisShuffle", 0) == 0 ? 0x62 : sig.rfind("EvenOdd", 0) == 0 ? 0x42 : 0x52;
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, code) << sig;
      got.insert(sig);
    }
  }
  // The two mixed 16-bit forms are DERIVED from channelShuffleOpt's operand types.
  EXPECT_EQ(got, (std::set<std::string>{
                     "AxisShuffle@t*4", "ChannelShuffle@t*3", "ChannelShuffle.opt@t*3", "ChannelShuffle.opt@fB*2.t",
                     "ChannelShuffle.opt@FB*2.t", "ChannelShuffle.opt@cB*2.t", "ChannelShuffle.opt@CB*2.t",
                     "ChannelShuffle.opt@CH*2.t", "ChannelShuffle.opt@CH.cH.t", "ChannelShuffle.opt@cH.CH.t",
                     "ChannelShuffle.opt@cH*2.t", "EvenOddShuffle.deal@cH*2", "EvenOddShuffle.deal.tcm@CH*2",
                     "EvenOddShuffle.shuffle@cH*2", "EvenOddShuffle.shuffle.tcm@CH*2"}));
}

// Passes group counts and axes as floats, which lets the tests use fractions and negative values.
OpTensor scalar(float v) {
  OpTensor t;
  t.tag = "ff";
  t.dims = {1, 1, 1, 1};
  t.elements = bytes_of(std::vector<float>{v});
  t.constant = true;
  return t;
}

// Output entry j G + g along `axis` from input entry g gs + j; `from` maps
// channels instead when given.
std::vector<uint8_t> shuffled(OpTensor const& in, unsigned axis, uint32_t G) {
  auto const& d = in.dims;
  const unsigned es = element_bytes(in.tag);
  // Entries per group. The callers choose G so that it divides the extent; a remainder would leave
  // some input entries unused.
  const uint32_t gs = d[axis] / G;
  std::vector<uint8_t> r(in.elements.size());
  for (uint32_t b = 0; b < d[0]; ++b)
    for (uint32_t h = 0; h < d[1]; ++h)
      for (uint32_t w = 0; w < d[2]; ++w)
        for (uint32_t c = 0; c < d[3]; ++c) {
          uint32_t o[4] = {b, h, w, c}, i[4] = {b, h, w, c};
          // Six entries in two groups give gs = 3: output 1 reads 1 * 3 + 0 = 3 and output 2 reads
          // 0 * 3 + 1 = 1, so the order becomes 0, 3, 1, 4, 2, 5.
          i[axis] = (o[axis] % G) * gs + o[axis] / G;
          const uint32_t oi = ((o[0] * d[1] + o[1]) * d[2] + o[2]) * d[3] + o[3];
          const uint32_t ii = ((i[0] * d[1] + i[1]) * d[2] + i[2]) * d[3] + i[3];
          // Raw bytes are copied with no conversion, so the result holds only where input and
          // output share offset and step.
          std::memcpy(&r[oi * es], &in.elements[ii * es], es);
        }
  return r;
}

// The expected orders are written out as literals here, independent of the shuffled helper. A
// group count of 3.9 must act as 3.
TEST(ChannelShuffle, TheGroupOrderInEveryReferenceForm) {
  OpRunner runner;
  OpTensor in;
  in.tag = "ff";
  in.dims = {1, 1, 1, 6};
  in.elements = bytes_of(std::vector<float>{0, 1, 2, 3, 4, 5});
  struct Case {
    float G;
    std::vector<float> want;
  } cases[] = {{2, {0, 3, 1, 4, 2, 5}}, {3, {0, 2, 4, 1, 3, 5}}, {1, {0, 1, 2, 3, 4, 5}}, {3.9f, {0, 2, 4, 1, 3, 5}}};
  for (auto const& c : cases) {
    for (auto [sig, extra] : {std::pair<std::string, bool>{"ChannelShuffle@t*3", false},
                              {"ChannelShuffle.opt@t*3", false},
                              {"AxisShuffle@t*4", true}}) {
      std::vector<OpTensor> ops = {in, scalar(c.G)};
      // AxisShuffle takes the axis as an extra operand; -1 names the depth, which makes it
      // comparable with the channel forms.
      if (extra) ops.push_back(scalar(-1));
      auto r = runner.run(sig, ops, like(in));
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(r.elements, bytes_of(c.want)) << sig << " G " << c.G;
    }
  }
  // Scalar operands.
  OpTensor g3;
  g3.tag = "nf";
  g3.dims = {1, 1, 1, 1};
  g3.elements = bytes_of(std::vector<float>{3.0f});
  g3.constant = true;
  EXPECT_EQ(runner.run("ChannelShuffle@t*3", {in, g3}, like(in)).elements, bytes_of(std::vector<float>{0, 2, 4, 1, 3, 5}));
  // Axis -3 is axis 1, on every extent.
  auto x = tensor_of("fB", {2, 6, 3, 4}, 3, 5, 0.5f);
  for (float axis : {1.0f, -3.0f}) {
    auto r = runner.run("AxisShuffle@t*4", {x, scalar(3), scalar(axis)}, like(x));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, shuffled(x, 1, 3)) << axis;
  }
  // Two batches in two groups make each group one entry long, so the expected order along axis 0
  // is unchanged.
  auto r = runner.run("AxisShuffle@t*4", {x, scalar(2), scalar(0)}, like(x));
  EXPECT_EQ(r.elements, shuffled(x, 0, 2));
}

// Each refusal is checked by the low byte of its status and by its log line: 10 for an axis out of
// range, 255 for a bad group count.
TEST(ChannelShuffle, ChecksAndTheirLines) {
  OpRunner runner;
  zp_test::LogCapture cap;
  auto x = tensor_of("fB", {1, 2, 2, 6}, 1);
  for (float axis : {4.0f, -5.0f}) {
    cap.clear();
    auto r = runner.run("AxisShuffle@t*4", {x, scalar(2), scalar(axis)}, like(x));
    EXPECT_EQ(low_byte(r.status), 10u) << axis;
    EXPECT_TRUE(cap.contains("chanshuffle:12::ERROR:Axis value " + std::to_string(int(axis)) +
                             " is out of range. Must be in the range -4 < axis < 4"));
  }
  // Not divisible, and group counts of 0 and below: the divisibility line.
  for (auto [sig, G] : {std::pair<std::string, float>{"ChannelShuffle@t*3", 4}, {"ChannelShuffle.opt@fB*2.t", 4},
                        {"ChannelShuffle@t*3", 0}, {"ChannelShuffle.opt@fB*2.t", -2}, {"ChannelShuffle.opt@cB*2.t", 0}}) {
    cap.clear();
    OpTensor y = x;
    // The signature fixes the operand type, so the cB form needs its input retagged before the
    // run.
    if (sig.find("cB") != std::string::npos) {
      y.tag = "cB";
      y.constant = true;
    }
    auto r = runner.run(sig, {y, scalar(G)}, like(y));
    // 6 % 4 leaves 2, but 6 % -2 is 0 and 6 % 0 is undefined. Counts below 1 therefore need a test
    // of their own ahead of the remainder, though they report the same line.
    EXPECT_EQ(low_byte(r.status), 255u) << sig << " " << G;
    EXPECT_TRUE(cap.contains("chanshuffle:89::ERROR:Input axis 6 isn't divisible by number of groups " +
                             std::to_string(int(G))))
        << sig << " " << G;
  }
  // No batch: nothing to do.
  auto none = tensor_of("fB", {0, 2, 2, 6}, 1);
  EXPECT_EQ(runner.run("ChannelShuffle.opt@fB*2.t", {none, scalar(2)}, like(none)).status, 0);
  // An output of other dims is refused.
  auto out = like(x);
  // Only the width differs, 1 against 2; the depth still divides by the group count.
  out.dims = {1, 2, 1, 6};
  EXPECT_EQ(low_byte(runner.run("ChannelShuffle@t*3", {x, scalar(2)}, out).status), 255u);
}

// Runs first with equal quantization, where the codes only move, then with another offset and
// step, where they must also be converted.
TEST(ChannelShuffle, FlatEightBitRequantizes) {
  OpRunner runner;
  auto x = tensor_of("fB", {2, 3, 5, 12}, 4, 100, 0.5f);
  for (std::string tag : {"fB", "FB"}) {
    x.tag = tag;
    auto r = runner.run("ChannelShuffle.opt@" + tag + "*2.t", {x, scalar(4)}, like(x));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, shuffled(x, 3, 4)) << tag;  // equal quantization: the bytes
  }
  x.tag = "fB";
  OpTensor out = like(x);
  out.offset = 50;
  out.step = 0.25f;
  auto r = runner.run("ChannelShuffle.opt@fB*2.t", {x, scalar(3)}, out);
  auto want = shuffled(x, 3, 3);
  for (auto& q : want) {
    // Dividing by the new step of 0.25 is the factor 4. Code 101 is 0.5 and becomes 52; code 0 is
    // -50 and gives -150, clamped to 0; code 255 is 77.5 and gives 360, clamped to 255.
    const float v = std::nearbyint(std::fmaf(0.5f * float(int(q) - 100), 4.0f, 50.0f));
    q = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  EXPECT_EQ(r.elements, want);
}

// Compares the 8-bit and 16-bit crouton forms with the mapping, with and without padding, then the
// mixed forms and a group count of five.
TEST(ChannelShuffle, CroutonPathsOnDepthsBatchesAndPads) {
  OpRunner runner;
  for (std::string tag : {"cB", "CB", "cH", "CH"}) {
    // The depths cover less than one 32-channel chunk (6, 12), a partly filled last chunk (40,
    // 100) and whole chunks (96, 128, 256).
    for (uint32_t D : {6u, 12u, 40u, 96u, 100u, 128u, 256u}) {
      for (uint32_t G : {2u, 3u, 4u}) {
        // Skips pairs the op would refuse, such as depth 40 with three groups or depth 6 with
        // four.
        if (D % G != 0) continue;
        for (bool padded : {false, true}) {
          auto x = tensor_of(tag, {padded ? 2u : 1u, 9, 6, D}, D + G);
          // The padded variant has two batches and pads in height, width and depth, so data
          // placement and batch stepping are tested together.
          if (padded) x.pad = {0, 3, 1, 5};
          auto r = runner.run("ChannelShuffle.opt@" + tag + "*2.t", {x, scalar(float(G))}, like(x));
          ASSERT_EQ(r.status, 0) << tag << " D " << D << " G " << G;
          EXPECT_EQ(r.elements, shuffled(x, 3, G)) << tag << " D " << D << " G " << G << (padded ? " padded" : "");
        }
      }
    }
  }
  // The mixed 16-bit forms.
  auto x = tensor_of("CH", {1, 8, 8, 128}, 9);
  auto out = like(x);
  // Only the output's tag changes, so input and output differ in type but not in dims or
  // quantization.
  out.tag = "cH";
  auto r = runner.run("ChannelShuffle.opt@cH.CH.t", {x, scalar(4)}, out);
  EXPECT_EQ(r.elements, shuffled(x, 3, 4));
  // Five groups: the 8-bit path takes the reference, the 16-bit one answers 7.
  auto b = tensor_of("cB", {1, 3, 3, 40}, 2);
  r = runner.run("ChannelShuffle.opt@cB*2.t", {b, scalar(5)}, like(b));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, shuffled(b, 3, 5));
  auto h = tensor_of("cH", {1, 3, 3, 40}, 2);
  EXPECT_EQ(low_byte(runner.run("ChannelShuffle.opt@cH*2.t", {h, scalar(5)}, like(h)).status), 7u);
}

// Ties the log to the path taken: two groups log the strides and sizes, while four groups must not
// log the stride line.
TEST(ChannelShuffle, SixteenBitLogsAtDebugLevel) {
  OpRunner runner;
  zp_test::LogCapture cap(11);
  auto x = tensor_of("cH", {1, 16, 8, 64}, 9);
  runner.run("ChannelShuffle.opt@cH*2.t", {x, scalar(2)}, like(x));
  EXPECT_TRUE(cap.contains("chanshuffle:859:Using native channel shuffle!"));
  EXPECT_TRUE(cap.contains("chanshuffle:170:channelShuffle in.tile_strides: [8,4,2,1]"));
  EXPECT_TRUE(cap.contains("chanshuffle:172:channelShuffle max_sizes: [1,16,8,64]"));
  // Without this, the stride line of the first run would still be held and the check for its
  // absence would fail.
  cap.clear();
  runner.run("ChannelShuffle.opt@cH*2.t", {x, scalar(4)}, like(x));
  EXPECT_FALSE(cap.contains("channelShuffle in.tile_strides"));
}

// Expected result of both directions on 16-bit elements. For D = 6, deal gives 0, 2, 4, 1, 3, 5,
// with the even channels first, and shuffle gives 0, 3, 1, 4, 2, 5, so each undoes the other.
std::vector<uint8_t> even_odd(OpTensor const& in, bool deal) {
  auto const& d = in.dims;
  const uint32_t D = d[3], half = D / 2;
  std::vector<uint8_t> r(in.elements.size());
  // Batch, height and width are flattened into one position p, since only the channels within a
  // position move.
  for (uint32_t p = 0; p < d[0] * d[1] * d[2]; ++p)
    for (uint32_t c = 0; c < D; ++c) {
      const uint32_t from = deal ? (c < half ? 2 * c : 2 * (c - half) + 1) : (c % 2 == 0 ? c / 2 : half + c / 2);
      std::memcpy(&r[2 * (p * D + c)], &in.elements[2 * (p * D + from)], 2);
    }
  return r;
}

// Checks each direction against even_odd, then feeds the dealt result back through shuffle, which
// must restore the input.
TEST(EvenOddShuffle, DealAndShuffleOnEveryPathAndTheirRoundTrip) {
  OpRunner runner;
  for (std::string tag : {"cH", "CH"}) {
    const std::string tcm = tag == "CH" ? ".tcm" : "";
    // At 64, 128 and 192 half the depth is a whole number of 32-channel chunks; at 40 and 2 it is
    // not.
    for (uint32_t D : {64u, 128u, 192u, 40u, 2u}) {
      for (bool padded : {false, true}) {
        auto x = tensor_of(tag, {padded ? 2u : 1u, 9, 7, D}, D);
        if (padded) x.pad = {0, 2, 3, 0};
        auto dealt = runner.run("EvenOddShuffle.deal" + tcm + "@" + tag + "*2", {x}, like(x));
        ASSERT_EQ(dealt.status, 0) << tag << " " << D;
        EXPECT_EQ(dealt.elements, even_odd(x, true)) << tag << " D " << D << (padded ? " padded" : "");
        auto sh = runner.run("EvenOddShuffle.shuffle" + tcm + "@" + tag + "*2", {x}, like(x));
        EXPECT_EQ(sh.elements, even_odd(x, false)) << tag << " D " << D;
        // Copying x keeps its dims and pads, so only the element bytes are those of the dealt
        // result.
        OpTensor y = x;
        y.elements = dealt.elements;
        EXPECT_EQ(runner.run("EvenOddShuffle.shuffle" + tcm + "@" + tag + "*2", {y}, like(x)).elements, x.elements)
            << tag << " D " << D;
      }
    }
  }
  // Depth 33 cannot be split into two equal halves, so the op must refuse it.
  auto odd = tensor_of("cH", {1, 2, 2, 33}, 1);
  EXPECT_EQ(low_byte(runner.run("EvenOddShuffle.deal@cH*2", {odd}, like(odd)).status), 255u);
}

// Block kernel: D channels in ceil(D / 32) blocks of 16 vectors; entries past
// them are null, so a read of a block at or past D faults.
TEST(ChannelShuffleBlock4, FollowsTheMappingAndNeverReadsPastTheDepth) {
  // Depths 128 and 256 fill their blocks, while 100 and 36 end inside one: they need 4 and 2
  // blocks after rounding up.
  for (uint32_t D : {128u, 100u, 36u, 256u}) {
    const uint32_t nb = (D + 31) / 32;
    // A block is 16 positions * 32 channels * 2 columns * 2 bytes = 2048 bytes. Outputs start as
    // 0xA5, so data the kernel never wrote does not pass for zeros.
    std::vector<std::vector<uint8_t>> in(nb, std::vector<uint8_t>(2048)), out(nb + 4, std::vector<uint8_t>(2048, 0xA5));
    std::vector<uint8_t const*> it(nb + 4, nullptr);
    std::vector<uint8_t*> ot(nb + 4, nullptr);
    // Position and column add at most 31, less than the 100 between channels, so each element's
    // value names its source. The largest, 255 * 100 + 31 = 25531, fits in 16 bits.
    auto value = [](uint32_t ch, uint32_t pos, uint32_t col) { return uint16_t(ch * 100 + pos * 2 + col); };
    for (uint32_t b = 0; b < nb; ++b) {
      it[b] = in[b].data();
      ot[b] = out[b].data();
      for (uint32_t pos = 0; pos < 16; ++pos)
        for (uint32_t c = 0; c < 32; ++c)
          for (uint32_t col = 0; col < 2; ++col) {
            const uint16_t v = value(32 * b + c, pos, col);
            // Each vector is 128 bytes and holds one position; the two columns of a channel sit
            // side by side, 4 bytes per channel.
            std::memcpy(&in[b][128 * pos + 4 * c + 2 * col], &v, 2);
          }
    }
    const uint32_t gs = D / 4;
    // One call handles up to 128 output channels, that is four blocks. Depth 256 takes two calls;
    // depths 100 and 36 take one, and there D tells the kernel where the table ends.
    for (uint32_t d0 = 0; d0 < D; d0 += 128) channelShuffleBlock4(it.data(), ot.data(), d0, gs, D);
    for (uint32_t b = 0; b < nb; ++b)
      for (uint32_t pos = 0; pos < 16; ++pos)
        for (uint32_t c = 0; c < 32; ++c)
          for (uint32_t col = 0; col < 2; ++col) {
            const uint32_t oc = 32 * b + c;
            uint16_t got;
            std::memcpy(&got, &out[b][128 * pos + 4 * c + 2 * col], 2);
            if (oc >= D) continue;  // the tail of the last stored vector is not defined
            // With D = 100 a group has 25 channels, so output channel 5 comes from 1 * 25 + 1 =
            // 26.
            const uint32_t ic = (oc % 4) * gs + oc / 4;
            ASSERT_EQ(got, value(ic, pos, col)) << "D " << D << " channel " << oc;
          }
  }
}

}  // namespace
}  // namespace chanshuffle_test
}  // namespace ops_int_test
