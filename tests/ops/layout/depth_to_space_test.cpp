// Depth to space and depth to frame: every registered form built from its
// signature into a serialized graph and run through the exported interface,
// against the element mappings written here; the kernel paths against the
// references; the checks, their lines, and the refusals that keep the
// output untouched.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/layout/depth_to_space.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace depth_to_space_test {
namespace {

// Collects the distinct signatures that the source path registered, and its op names when the
// caller passes a set. Signatures and names are stored as offsets into one string table per
// record, hence the pointer additions. A path that no record carries yields an empty set, so the
// callers' comparison with a filled list fails.
std::set<std::string> signatures_of(std::string const& file, std::set<std::string>* names = nullptr) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path carries its own length, so the string is built from pointer and length and does not
    // rely on a terminator.
    if (std::string(rec->short_path, rec->short_path_len) != file) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      // EXPECT and not ASSERT: an ASSERT macro returns without a value, which does not compile in
      // a function that returns a set.
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x52u) << rec->sigs + rec->impls[i].sig_off;
      got.insert(rec->sigs + rec->impls[i].sig_off);
      if (names) names->insert(rec->names + rec->impls[i].name_off);
    }
  }
  return got;
}

TEST(DepthToSpaceSignatures, TheRegisteredTableHasItsSixtyOneForms) {
  std::set<std::string> names;
  const auto got = signatures_of("layout/depth_to_space.cpp", &names);
  // The 61 forms add up from four groups: 9 listed here, 9 tags in two cases (18), 7 tags in two
  // cases for two ops (28), and 3 flat-output pairs in two cases (6).
  std::set<std::string> want = {"DepthToSpace@t*3",      "DepthToSpace_crd@t*3",          "d2s_crd_opt@t*2.fi",
                                "d2s_dcr_opt@t*2.fi",    "d2s_crd.shortD.flatout@t*2.fi", "DepthToSpace@cf*2.t",
                                "DepthToSpace@Cf*2.t",   "d2s_dcr_opt@cH*2.fi",           "d2s_dcr_opt@CH*2.fi"};
  for (std::string t : {"ff", "fB", "cB", "fH", "cH", "ce", "cg", "fe", "fg"}) {
    want.insert("DepthToSpace@" + t + "*2.t");
    want.insert("DepthToSpace@" + upper(t) + "*2.t");
  }
  // Shorter than the list above: cg and fg have a DepthToSpace form but none for DepthToSpace_crd
  // or d2s_crd_opt.
  for (std::string t : {"ff", "fB", "cB", "fH", "cH", "ce", "fe"}) {
    want.insert("DepthToSpace_crd@" + t + "*2.t");
    want.insert("DepthToSpace_crd@" + upper(t) + "*2.t");
    want.insert("d2s_crd_opt@" + t + "*2.fi");
    want.insert("d2s_crd_opt@" + upper(t) + "*2.fi");
  }
  // DERIVED from the flat-output implementations' operand types.
  for (auto [o, i] : {std::pair{"fB", "cB"}, {"fH", "cH"}, {"fe", "ce"}}) {
    want.insert(std::string("d2s_crd.shortD.flatout@") + o + "." + i + ".fi");
    want.insert(std::string("d2s_crd.shortD.flatout@") + upper(o) + "." + upper(i) + ".fi");
  }
  // Inserting a duplicate into a set changes nothing, so a tag written twice above would show up
  // here as a smaller count, before the comparison with the registry.
  EXPECT_EQ(want.size(), 61u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(names, (std::set<std::string>{"q::DepthToSpace", "q::DepthToSpace_crd", "q::d2s_crd_opt", "q::d2s_dcr_opt",
                                          "q::d2s_crd.shortD.flatout"}));
}

// Six tags, each in lower and upper case, give the twelve.
TEST(DepthToFrameSignatures, TwelveForms) {
  std::set<std::string> want;
  for (std::string t : {"fB", "cB", "fH", "cH", "fe", "ce"}) {
    want.insert("DepthToFrame@" + t + "*2.fi");
    want.insert("DepthToFrame@" + upper(t) + "*2.fi");
  }
  EXPECT_EQ(signatures_of("layout/depth_to_frame.cpp"), want);
}

OpTensor blocks(std::string tag, float bh, float bw) {
  OpTensor t;
  t.tag = tag;
  t.dims = {1, 1, 1, 2};
  t.elements = tag == "fi" ? bytes_of(std::vector<int32_t>{int32_t(bh), int32_t(bw)})
                           : bytes_of(std::vector<float>{bh, bw});
  t.constant = true;
  return t;
}

// The mapping: output (b, oh, ow, od) from input (b, oh / bh, ow / bw, id).
std::vector<uint8_t> expected_d2s(OpTensor const& in, OpTensor const& out, uint32_t bh, uint32_t bw, bool crd) {
  std::vector<uint8_t> r;
  auto const& o = out.dims;
  for (uint32_t b = 0; b < o[0]; ++b)
    for (uint32_t oh = 0; oh < o[1]; ++oh)
      for (uint32_t ow = 0; ow < o[2]; ++ow)
        for (uint32_t od = 0; od < o[3]; ++od) {
          // The position inside the block selects the channel group, while oh / bh and ow / bw
          // select the input pixel.
          const uint32_t dh = oh % bh, dw = ow % bw;
          // CRD keeps the block positions of one output channel next to each other; DCR keeps the
          // output channels of one block position together. With a 2x2 block, two output channels,
          // dh = 1, dw = 0 and od = 1, CRD reads channel 1 * 4 + 2 = 6 and DCR reads (1 * 2 + 0) *
          // 2 + 1 = 5.
          const uint32_t id = crd ? od * bh * bw + dh * bw + dw : (dh * bw + dw) * o[3] + od;
          // The element goes through converted with both tensors, so the same model serves equal
          // and differing quantization. Bytes are appended in b, h, w, d order, the order in which
          // the runner's elements are compared.
          const auto e = converted(in, out, index_of(in.dims, b, oh / bh, ow / bw, id));
          r.insert(r.end(), e.begin(), e.end());
        }
  return r;
}

TEST(DepthToSpaceReference, TheWorkedExampleInBothOrders) {
  OpRunner runner;
  OpTensor in;
  in.tag = "ff";
  in.dims = {1, 1, 1, 8};
  // Each channel holds its own index, so the expected outputs can be read as lists of source
  // channels.
  in.elements = bytes_of(std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7});
  for (std::string op : {"DepthToSpace@ff*2.t", "DepthToSpace@t*3"}) {
    auto r = runner.run(op, {in, blocks("fi", 2, 2)}, out_of("ff", {1, 2, 2, 2}));
    ASSERT_EQ(r.status, 0) << op;
    // DCR takes channels 0-1, 2-3, 4-5 and 6-7 for the four block positions in row order, so the
    // flattened output looks the same as the input.
    EXPECT_EQ(r.elements, bytes_of(std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7})) << op;
  }
  for (std::string op : {"DepthToSpace_crd@ff*2.t", "DepthToSpace_crd@t*3", "d2s_crd_opt@ff*2.fi"}) {
    auto r = runner.run(op, {in, blocks("fi", 2, 2)}, out_of("ff", {1, 2, 2, 2}));
    ASSERT_EQ(r.status, 0) << op;
    // CRD takes channels d * 4 + position: the first position gets 0 and 4, the second 1 and 5,
    // and so on.
    EXPECT_EQ(r.elements, bytes_of(std::vector<float>{0, 4, 1, 5, 2, 6, 3, 7})) << op;
  }
}

TEST(DepthToSpaceReference, EveryTypeAndBlockShapeFollowsTheMapping) {
  OpRunner runner;
  struct Block {
    float bh, bw;
    uint32_t h, w;  // as truncated
  } shapes[] = {{1, 1, 1, 1}, {1, 2, 1, 2}, {2, 1, 2, 1}, {2, 2, 2, 2}, {2.7f, 3.2f, 2, 3}, {3, 2, 3, 2}};
  for (std::string tag : {"ff", "fB", "cB", "fH", "cH", "ce", "cg", "fe", "fg", "cf", "FB", "CH", "Cf", "Fg"}) {
    for (auto const& s : shapes) {
      const uint32_t OD = 5;
      // Input and output differ in offset and step, so for the quantized tags each element is both
      // moved and converted.
      auto in = tensor_of(tag, {2, 3, 4, s.h * s.w * OD}, 7 + s.h * 3 + s.w, 17, 0.75f);
      auto out = out_of(tag, {2, 3 * s.h, 4 * s.w, OD}, 100, 0.5f);
      for (bool crd : {false, true}) {
        // Skips the CRD run for cg, fg, cf, Cf and Fg, which have no DepthToSpace_crd form in the
        // registered table. The tag ff also ends in f but does have one.
        if (crd && (tag.back() == 'g' || tag.back() == 'f') && tag != "ff" && tag != "Ff") continue;
        const std::string sig = std::string(crd ? "DepthToSpace_crd@" : "DepthToSpace@") + tag + "*2.t";
        auto r = runner.run(sig, {in, blocks("ff", s.bh, s.bw)}, out);
        // Loading the graph and running it report separately; a load failure stops the test before
        // its status is read.
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig << " block " << s.bh << "x" << s.bw;
        EXPECT_EQ(r.elements, expected_d2s(in, out, s.h, s.w, crd)) << sig << " block " << s.bh << "x" << s.bw;
      }
    }
  }
}

TEST(DepthToSpaceReference, TheGenericFormConvertsThroughRealValues) {
  OpRunner runner;
  // Both sides share offset 3 and step 0.25, so the trip through real values has to give back the
  // same bytes: (q - 3) * 0.25 / 0.25 + 3 = q. The block operand is passed once as floats and once
  // as integers.
  auto in = tensor_of("fB", {1, 2, 2, 12}, 5, 3, 0.25f);
  auto out = out_of("fB", {1, 4, 4, 3}, 3, 0.25f);
  auto r = runner.run("DepthToSpace@t*3", {in, blocks("ff", 2, 2)}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, expected_d2s(in, out, 2, 2, false));
  r = runner.run("DepthToSpace_crd@t*3", {in, blocks("fi", 2, 2)}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, expected_d2s(in, out, 2, 2, true));
}

TEST(DepthToSpaceReference, RequantizationSaturatesAndRoundsTiesToEven) {
  OpRunner runner;
  OpTensor in;
  in.tag = "fB";
  in.dims = {1, 1, 1, 4};
  in.offset = 0;
  in.step = 1.0f;
  // Output step 2: 1 -> 0.5 (ties to 0), 3 -> 1.5 (ties to 2); offset 250:
  // 255 -> 377.5 saturates; step 0.5 with offset 0 would double.
  in.elements = {1, 3, 5, 255};
  // A 1x1 block leaves each element in its place, so only the requantization is under test.
  auto r = runner.run("DepthToSpace@fB*2.t", {in, blocks("fi", 1, 1)}, out_of("fB", {1, 1, 1, 4}, 250, 2.0f));
  ASSERT_EQ(r.status, 0);
  // The input 5 becomes 2.5 + 250 = 252.5 and ties down to the even 252, the same byte that 3
  // reaches by tying up from 251.5.
  EXPECT_EQ(r.elements, (std::vector<uint8_t>{250, 252, 252, 255}));
  // With the input offset at 200 and the output offset at 0, inputs below 200 are negative real
  // values and saturate to 0, while 201 gives 1. The step stays 1 from the first half.
  in.offset = 200;
  in.elements = {0, 100, 199, 201};
  r = runner.run("DepthToSpace_crd@fB*2.t", {in, blocks("fi", 1, 1)}, out_of("fB", {1, 1, 1, 4}, 0, 1.0f));
  EXPECT_EQ(r.elements, (std::vector<uint8_t>{0, 0, 0, 1}));
}

TEST(DepthToSpaceReference, ChecksComeInOrderWithTheirLines) {
  OpRunner runner;
  zp_test::LogCapture cap(1);
  // Depth 10 is no multiple of 4, so a 2x2 block passes the size check and fails the depth check.
  // The block-size cases keep the input's own shape, which leaves the size as the reason for the
  // refusal.
  auto in = tensor_of("fB", {1, 2, 2, 10}, 1);
  struct Case {
    std::string sig;
    OpTensor block;
    std::vector<uint32_t> out;
    std::string line;
  } cases[] = {
      {"DepthToSpace@fB*2.t", blocks("ff", 0.5f, 1), {1, 2, 2, 10}, "depth_to_space:33::ERROR:Block size must be greater than or equal to 1."},
      {"DepthToSpace_crd@fB*2.t", blocks("ff", 1, -1), {1, 2, 2, 10}, "depth_to_space:71::ERROR:Block size must be greater than or equal to 1."},
      {"DepthToSpace@fB*2.t", blocks("fi", 2, 2), {1, 4, 4, 2},
       "depth_to_space:38::ERROR:The depth size of the input tensor 10 must be divisible by block_size 2 * block_size 2"},
      {"DepthToSpace_crd@t*3", blocks("fi", 2, 2), {1, 4, 4, 2},
       "depth_to_space:76::ERROR:The depth size of the input tensor 10 must be divisible by block_size 2 * block_size 2"},
      // A block product that wraps in 32 bits is still not a divisor.
      {"DepthToSpace@fB*2.t", blocks("fi", 65536, 65536), {1, 2, 2, 10}, "must be divisible by block_size 65536 * block_size 65536"},
  };
  for (auto const& c : cases) {
    cap.clear();
    auto r = runner.run(c.sig, {in, c.block}, out_of("fB", c.out));
    EXPECT_EQ(r.status, -1) << c.line;
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
    // The warning comes first, before any check.
    EXPECT_TRUE(cap.contains("WARNING:Depth to space using reference code! in(b x h x w x d)=1x2x2x10, out(b x h x w x d)="))
        << c.line;
  }
  // D = 12 with a 2 x 2 block is accepted (OD 3).
  auto in12 = tensor_of("fB", {1, 2, 2, 12}, 1);
  EXPECT_EQ(runner.run("DepthToSpace@fB*2.t", {in12, blocks("fi", 2, 2)}, out_of("fB", {1, 4, 4, 3})).status, 0);
  // A scalar block operand answers both coordinates with its value.
  OpTensor scalar_block;
  scalar_block.tag = "nf";
  scalar_block.dims = {1, 1, 1, 1};
  scalar_block.elements = bytes_of(std::vector<float>{2.0f});
  scalar_block.constant = true;
  EXPECT_EQ(runner.run("DepthToSpace@fB*2.t", {in12, scalar_block}, out_of("fB", {1, 4, 4, 3})).elements,
            expected_d2s(in12, out_of("fB", {1, 4, 4, 3}), 2, 2, false));
  // A block operand of one value is refused.
  OpTensor one = blocks("fi", 2, 2);
  // The same 1x1x1x1 shape as the scalar above but in the fi format, which has no second
  // coordinate to give for the width. The data is cut to four bytes to match the single value.
  one.dims = {1, 1, 1, 1};
  one.elements.resize(4);
  EXPECT_EQ(runner.run("DepthToSpace@fB*2.t", {in12, one}, out_of("fB", {1, 4, 4, 3})).status, -1);
}

TEST(DepthToSpaceReference, AnOutputPastTheMappingIsRefusedAndSmallerOnesAreFilled) {
  zp_test::LogCapture cap;
  Tensors ts;
  // With a 2x2 block this input maps to 2x4x6x2. Its 96 bytes are all different, so a wrongly
  // chosen source element shows up.
  auto& in = ts.make<QuantUint8Tensor>({2, 2, 3, 8});
  for (unsigned i = 0; i < 2 * 2 * 3 * 8; ++i) static_cast<uint8_t*>(in.raw_data())[i] = static_cast<uint8_t>(i);
  auto& block = ts.make<Int32Tensor>({1, 1, 1, 2});
  at(block, 0, 0, 0, 0) = 2;
  at(block, 0, 0, 0, 1) = 2;
  // Too few batches, too tall, too wide, too deep.
  for (std::vector<uint32_t> d : std::vector<std::vector<uint32_t>>{{1, 4, 6, 2}, {2, 5, 6, 2}, {2, 4, 7, 2}, {2, 4, 6, 3}}) {
    auto& out = ts.make<QuantUint8Tensor>(d);
    EXPECT_EQ(depth_to_space_ref_impl(out, in, block), -1);
    EXPECT_EQ(depth_to_space_crd_ref_impl(out, in, block), -1);
    auto const* b = static_cast<uint8_t const*>(out.raw_data());
    for (unsigned k = 0; k < d[0] * d[1] * d[2] * d[3]; ++k) ASSERT_EQ(b[k], kCanary);
  }
  auto& small = ts.make<QuantUint8Tensor>({3, 3, 5, 1});
  EXPECT_EQ(depth_to_space_ref_impl(small, in, block), 0);
  // The DCR group stride is the output's own depth, here 1 and not the 2 that the input could
  // fill. Row 2 is block row 0 of input row 1, and column 3 is block column 1 of input column 1,
  // which gives channel (0 * 2 + 1) * 1 + 0 = 1.
  EXPECT_EQ(at(small, 1, 2, 3, 0), at(in, 1, 1, 1, (0 * 2 + 1) * 1 + 0));
  EXPECT_EQ(at(small, 2, 0, 0, 0), kCanary);  // batches past the input's stay
}

// The kernel paths against the reference of the same order: equal bytes for
// equal quantization, and which path ran from the warning.
TEST(DepthToSpaceKernels, CrdOptEqualsTheReferenceWhereTheKernelRuns) {
  OpRunner runner;
  zp_test::LogCapture cap(1);
  // pad holds the leading padding of the input for each dimension, empty for none; kernel tells
  // whether the fast path is expected to take the case.
  struct Case {
    std::string tag;
    std::vector<uint32_t> in;
    std::vector<uint32_t> pad;
    bool kernel;
  } cases[] = {
      {"cB", {1, 8, 8, 128}, {}, true},       {"cB", {2, 8, 8, 80}, {}, true},  // OD 20
      {"cB", {1, 5, 11, 64}, {}, true},       {"cH", {2, 8, 4, 128}, {}, true},
      {"ce", {1, 3, 6, 128}, {}, true},       {"CB", {1, 8, 8, 128}, {}, true},
      {"cH", {1, 8, 8, 80}, {}, false},  // 16-bit: fewer than four input chunks per output chunk
      {"cB", {1, 8, 8, 128}, {0, 0, 4, 0}, false},  // width offset 4: the 8-bit kernel cannot start there
      {"cH", {1, 8, 8, 128}, {0, 0, 4, 0}, true},
  };
  for (auto const& c : cases) {
    auto in = tensor_of(c.tag, c.in, 11, 9, 0.5f);
    in.pad = c.pad;
    // The output has the same offset and step as the input, because these cases compare a path
    // that moves bytes with the mapping.
    auto out = out_of(c.tag, {c.in[0], 2 * c.in[1], 2 * c.in[2], c.in[3] / 4}, 9, 0.5f);
    cap.clear();
    auto r = runner.run("d2s_crd_opt@" + c.tag + "*2.fi", {in, blocks("fi", 2, 2)}, out);
    ASSERT_EQ(r.status, 0) << c.tag;
    EXPECT_EQ(r.elements, expected_d2s(in, out, 2, 2, true)) << c.tag << " depth " << c.in[3];
    // Both paths give the same elements, so the warning is what tells them apart. The prefix 67
    // belongs to the CRD reference; the DCR reference warns with 29.
    EXPECT_EQ(cap.contains("67:WARNING:Depth to space using reference code!"), !c.kernel) << c.tag << " " << c.in[3];
  }
  // Other blocks take the reference.
  auto in = tensor_of("cB", {1, 4, 4, 60}, 2);
  auto out = out_of("cB", {1, 8, 12, 10});
  cap.clear();
  auto r = runner.run("d2s_crd_opt@cB*2.fi", {in, blocks("fi", 2, 3)}, out);
  EXPECT_EQ(r.elements, expected_d2s(in, out, 2, 3, true));
  EXPECT_TRUE(cap.contains("67:WARNING"));
}

TEST(DepthToSpaceKernels, TheEightBitKernelZeroesTheChannelsPastAPartialOutputChunk) {
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({1, 8, 8, 80});
  for (unsigned h = 0; h < 8; ++h)
    for (unsigned w = 0; w < 8; ++w)
      for (unsigned d = 0; d < 80; ++d) at(in, 0, h, w, d) = static_cast<uint8_t>(1 + (h * 7 + w * 3 + d) % 200);
  auto& out = ts.make<QUint8CroutonTensor>({1, 16, 16, 20});
  auto& block = ts.make<Int32Tensor>({1, 1, 1, 2});
  at(block, 0, 0, 0, 0) = at(block, 0, 0, 0, 1) = 2;
  ASSERT_EQ(d2s_crd_opt_impl(out, in, block), 0);
  for (unsigned h = 0; h < 16; ++h)
    for (unsigned w = 0; w < 16; ++w) {
      for (unsigned d = 0; d < 20; ++d)
        ASSERT_EQ(at(out, 0, h, w, d), at(in, 0, h / 2, w / 2, 4 * d + 2 * (h % 2) + w % 2));
      // Output depth 20 fills part of a 32-channel chunk. Channels 20 to 31 lie past the tensor's
      // depth but inside its storage, and the kernel must leave zeros there.
      for (unsigned d = 20; d < 32; ++d) ASSERT_EQ(at(out, 0, h, w, d), 0) << h << " " << w << " " << d;
    }
}

TEST(DepthToSpaceKernels, DcrOptChecksItsBlockAndServesSixteenAndWholeChunks) {
  OpRunner runner;
  zp_test::LogCapture cap(1);
  auto in = tensor_of("cH", {1, 4, 4, 128}, 3);
  // The two wrong blocks are caught at different levels: a width of 3 by d2s_dcr_opt_impl itself,
  // a height of 3 only after that, in d2s_dcr_bsw2. The log lines pin down which one spoke.
  auto r = runner.run("d2s_dcr_opt@cH*2.fi", {in, blocks("fi", 2, 3)}, out_of("cH", {1, 8, 12, 32}));
  EXPECT_EQ(r.status, -1);
  EXPECT_TRUE(cap.contains("depth_to_space:237::ERROR:Fatal error in d2s_dcr_opt_impl function"));
  cap.clear();
  r = runner.run("d2s_dcr_opt@cH*2.fi", {in, blocks("fi", 3, 2)}, out_of("cH", {1, 12, 8, 32}));
  EXPECT_EQ(r.status, -1);
  EXPECT_TRUE(cap.contains("depth_to_space:190::ERROR:Fatal error in d2s_dcr_bsw2 function"));
  // OD 16, 32, 64 by the kernel; 24 takes the DCR reference.
  for (uint32_t od : {16u, 32u, 64u, 24u}) {
    for (std::string tag : {"cH", "CH"}) {
      auto x = tensor_of(tag, {2, 5, 6, 4 * od}, od, 4, 2.0f);
      auto out = out_of(tag, {2, 10, 12, od}, 4, 2.0f);
      cap.clear();
      r = runner.run("d2s_dcr_opt@" + tag + "*2.fi", {x, blocks("fi", 2, 2)}, out);
      ASSERT_EQ(r.status, 0) << od;
      EXPECT_EQ(r.elements, expected_d2s(x, out, 2, 2, false)) << tag << " OD " << od;
      // Depth 24 is served as well, but through the reference, so its elements must match and the
      // warning must be there. The other three depths must leave no warning.
      EXPECT_EQ(cap.contains("29:WARNING"), od == 24) << od;
    }
  }
  // The catch-all is the DCR reference.
  auto f = tensor_of("ff", {1, 2, 2, 12}, 4);
  auto out = out_of("ff", {1, 2, 6, 4});
  r = runner.run("d2s_dcr_opt@t*2.fi", {f, blocks("fi", 1, 3)}, out);
  EXPECT_EQ(r.elements, expected_d2s(f, out, 1, 3, false));
}

TEST(DepthToSpaceKernels, DcrSixteenClearsTheUpperHalfOfTheChunk) {
  Tensors ts;
  auto& in = ts.make<QUint16CroutonTensor>({1, 4, 4, 64});
  for (unsigned h = 0; h < 4; ++h)
    for (unsigned w = 0; w < 4; ++w)
      for (unsigned d = 0; d < 64; ++d) at(in, 0, h, w, d) = static_cast<uint16_t>(1000 + h * 300 + w * 70 + d);
  auto& out = ts.make<QUint16CroutonTensor>({1, 8, 8, 16});
  auto& block = ts.make<Int32Tensor>({1, 1, 1, 2});
  at(block, 0, 0, 0, 0) = at(block, 0, 0, 0, 1) = 2;
  ASSERT_EQ(d2s_dcr_opt_impl(out, in, block), 0);
  for (unsigned h = 0; h < 8; ++h)
    for (unsigned w = 0; w < 8; ++w) {
      for (unsigned d = 0; d < 16; ++d)
        ASSERT_EQ(at(out, 0, h, w, d), at(in, 0, h / 2, w / 2, (2 * (h % 2) + w % 2) * 16 + d));
      for (unsigned d = 16; d < 32; ++d) ASSERT_EQ(at(out, 0, h, w, d), 0);
    }
}

TEST(DepthToSpaceKernels, TheFlatOutputPathEqualsTheMappingForEachDepth) {
  OpRunner runner;
  zp_test::LogCapture cap(1);
  for (auto [o, i] : {std::pair<std::string, std::string>{"fB", "cB"}, {"fH", "cH"}, {"fe", "ce"}, {"FB", "CB"}}) {
    const bool b8 = element_bytes(o) == 1;
    // Two-byte types start at depth 2, bytes at 1. At depth 8 the input has 4 * 8 = 32 channels,
    // exactly one chunk, which is the most that this path takes.
    for (uint32_t od = b8 ? 1 : 2; od <= 8; ++od) {
      auto in = tensor_of(i, {2, 3, 5, 4 * od}, od, 6, 0.5f);
      auto out = out_of(o, {2, 6, 10, od}, 6, 0.5f);
      cap.clear();
      auto r = runner.run("d2s_crd.shortD.flatout@" + o + "." + i + ".fi", {in, blocks("fi", 2, 2)}, out);
      ASSERT_EQ(r.status, 0) << o << " OD " << od;
      EXPECT_EQ(r.elements, expected_d2s(in, out, 2, 2, true)) << o << " OD " << od;
      EXPECT_FALSE(cap.contains("284:WARNING")) << o << " OD " << od;
    }
  }
  // Other blocks: the reference loop with its warning, requantizing.
  auto in = tensor_of("cB", {1, 3, 3, 3}, 8, 10, 1.0f);
  auto out = out_of("fB", {1, 3, 3, 3}, 0, 0.5f);
  cap.clear();
  auto r = runner.run("d2s_crd.shortD.flatout@fB.cB.fi", {in, blocks("fi", 1, 1)}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(cap.contains("depth_to_space:284:WARNING:d2s_crd.shortD.flatout using reference codes"));
  EXPECT_EQ(r.elements, expected_d2s(in, out, 1, 1, true));
  // A depth beyond one chunk, or an OD the kernel does not serve: the loop.
  in = tensor_of("cB", {1, 2, 2, 48}, 9);
  out = out_of("fB", {1, 4, 4, 12});
  cap.clear();
  r = runner.run("d2s_crd.shortD.flatout@fB.cB.fi", {in, blocks("fi", 2, 2)}, out);
  EXPECT_EQ(r.elements, expected_d2s(in, out, 2, 2, true));
  EXPECT_TRUE(cap.contains("284:WARNING"));
  // The loop checks the block.
  cap.clear();
  r = runner.run("d2s_crd.shortD.flatout@fB.cB.fi", {in, blocks("fi", 0, 2)}, out);
  EXPECT_EQ(r.status, -1);
  EXPECT_TRUE(cap.contains("depth_to_space:71::ERROR:Block size must be greater than or equal to 1."));
  // The generic form is always the loop.
  auto g = tensor_of("fB", {1, 2, 2, 8}, 10);
  out = out_of("fB", {1, 4, 4, 2});
  r = runner.run("d2s_crd.shortD.flatout@t*2.fi", {g, blocks("fi", 2, 2)}, out);
  EXPECT_EQ(r.elements, expected_d2s(g, out, 2, 2, true));
}

// Depth to frame.

std::vector<uint8_t> expected_d2f(OpTensor const& in, OpTensor const& out, uint32_t F) {
  std::vector<uint8_t> r;
  auto const& o = out.dims;
  for (uint32_t n = 0; n < o[0]; ++n)
    for (uint32_t y = 0; y < o[1]; ++y)
      for (uint32_t x = 0; x < o[2]; ++x)
        for (uint32_t c = 0; c < o[3]; ++c) {
          const auto e = converted(in, out, index_of(in.dims, n / F, y, x, (n % F) * o[3] + c));
          r.insert(r.end(), e.begin(), e.end());
        }
  return r;
}

OpTensor frames(int32_t f) {
  OpTensor t;
  t.tag = "fi";
  t.dims = {1, 1, 1, 1};
  t.elements = bytes_of(std::vector<int32_t>{f});
  t.constant = true;
  return t;
}

TEST(DepthToFrame, SlicesFollowEachOtherAsFramesInEveryType) {
  OpRunner runner;
  OpTensor in;
  in.tag = "fB";
  in.dims = {1, 2, 3, 8};
  for (uint32_t i = 0; i < 48; ++i) in.elements.push_back(static_cast<uint8_t>(i));
  auto r = runner.run("DepthToFrame@fB*2.fi", {in, frames(4)}, out_of("fB", {4, 2, 3, 2}));
  ASSERT_EQ(r.status, 0);
  // Output batch 2 holds input channels 4 and 5.
  EXPECT_EQ(r.elements[2 * 12 + 0], 4);
  EXPECT_EQ(r.elements[2 * 12 + 1], 5);
  for (std::string tag : {"fB", "FB", "cB", "CB", "fH", "FH", "cH", "CH", "fe", "Fe", "ce", "Ce"}) {
    for (auto [F, dims] : {std::pair<uint32_t, std::vector<uint32_t>>{3, {2, 1, 1, 6}}, {4, {2, 9, 5, 40}}, {1, {1, 3, 3, 33}}}) {
      auto x = tensor_of(tag, dims, F, 20, 0.5f);
      // With more than one frame the quantization changes as well. With a single frame it stays
      // equal and the shape does not change, which is what allows the direct comparison with the
      // input bytes below.
      auto out = out_of(tag, {dims[0] * F, dims[1], dims[2], dims[3] / F}, F == 1 ? 20 : 3, F == 1 ? 0.5f : 0.25f);
      r = runner.run("DepthToFrame@" + tag + "*2.fi", {x, frames(int32_t(F))}, out);
      ASSERT_EQ(r.status, 0) << tag;
      EXPECT_EQ(r.elements, expected_d2f(x, out, F)) << tag << " F " << F;
      if (F == 1) {
        EXPECT_EQ(r.elements, x.elements) << tag;  // equal quantization passes unchanged
      }
    }
  }
  // Half the step around the same offset doubles the distance, saturating.
  in.dims = {1, 1, 1, 4};
  in.offset = 100;
  in.elements = {0, 90, 150, 200};
  r = runner.run("DepthToFrame@fB*2.fi", {in, frames(1)}, out_of("fB", {1, 1, 1, 4}, 100, 0.5f));
  // Each distance from 100 doubles: 0 would be -100 and becomes 0, 90 gives 80, 150 gives 200, and
  // 200 would be 300 and becomes 255.
  EXPECT_EQ(r.elements, (std::vector<uint8_t>{0, 80, 200, 255}));
}

TEST(DepthToFrame, TheChecksInOrderAndACountBelowOne) {
  OpRunner runner;
  zp_test::LogCapture cap;
  auto in = tensor_of("fB", {2, 2, 3, 8}, 1);
  struct Case {
    std::vector<uint32_t> out;
    int32_t F;
    std::string line;
  } cases[] = {
      {{8, 3, 4, 3}, 4, "depth_to_frame:29::ERROR:Expected matching in and out height"},
      {{8, 2, 4, 3}, 4, "depth_to_frame:31::ERROR:Expected matching in and out width"},
      {{7, 2, 3, 3}, 4, "depth_to_frame:34::ERROR:Expected out batch to be 8 got 7"},
      {{8, 2, 3, 3}, 4, "depth_to_frame:38::ERROR:Expected out depth to be 2 got 3"},
      {{0, 2, 3, 8}, 0, "frame count of at least 1 got 0"},
      {{2, 2, 3, 8}, -1, "frame count of at least 1 got -1"},
  };
  for (auto const& c : cases) {
    cap.clear();
    auto r = runner.run("DepthToFrame@fB*2.fi", {in, frames(c.F)}, out_of("fB", c.out));
    // The status is compared as one byte, so -1 counts as 255.
    EXPECT_EQ(static_cast<uint8_t>(r.status), 255u) << c.line;
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
    unsigned lines = 0;  // the first failing check only
    for (auto const& m : cap.messages()) lines += m.text.find("depth_to_frame:") != std::string::npos;
    EXPECT_EQ(lines, 1u) << c.line;
  }
}

}  // namespace
}  // namespace depth_to_space_test
}  // namespace ops_int_test
