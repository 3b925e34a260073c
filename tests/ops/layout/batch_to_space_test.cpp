// Batch to space, x2s_opt, short-depth depth to space and D2sConvPad: every
// registered form through the exported interface against the mappings
// written here, the vector paths on shapes, blocks and start offsets across
// their cases, the refusals and their lines, and the row split on three
// threads at once.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/layout/batch_to_space.h"
#include "ops/layout/batch_to_space_opt.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace batch_to_space_test {
namespace {

// Gathers the signatures that one source file registers under one op name, checking each one's
// size code on the way. A multiset keeps duplicates, so a form registered twice fails the
// comparison, and an unknown file or name gives an empty set.
std::multiset<std::string> signatures_of(std::string const& file, std::string const& name, unsigned code) {
  trisk::register_builtin_ops();
  std::multiset<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from an explicit length, while names and signatures are read as
    // null-terminated strings at offsets into the record's pools.
    if (std::string(rec->short_path, rec->short_path_len) != file) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      if (name != rec->names + rec->impls[i].name_off) continue;
      // Only the low byte is compared. EXPECT_EQ is needed because ASSERT_EQ returns without a
      // value and would not compile in a function that returns one.
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, code) << rec->sigs + rec->impls[i].sig_off;
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  return got;
}

TEST(BatchToSpaceSignatures, BothFilesRegisterTheirTables) {
  std::multiset<std::string> b2s = {"BatchToSpace@t*3", "BatchToSpace@cf*2.t", "BatchToSpace@Cf*2.t"};
  // Five type tags with two forms each, added to the three listed above, make 13 signatures.
  for (std::string t : {"ff", "fB", "fH", "fe", "fg"}) {
    b2s.insert("BatchToSpace@" + t + "*2.t");
    b2s.insert("BatchToSpace@" + upper(t) + "*2.t");
  }
  EXPECT_EQ(signatures_of("layout/batch_to_space.cpp", "q::BatchToSpace", 0x52), b2s);
  EXPECT_EQ(signatures_of("layout/batch_to_space.cpp", "q::BatchToSpace_ref", 0x52),
            (std::multiset<std::string>{"BatchToSpace_ref@t*3"}));

  std::multiset<std::string> x2s = {"x2s_opt@t*2.fi.t", "x2s_opt@cf*2.fi.t", "x2s_opt@Cf*2.fi.t"};
  std::multiset<std::string> shortd = {"d2s.shortD@t*2.fi"};
  // Nine tags with two forms each give 18, so x2s_opt ends with 21 signatures and d2s.shortD with
  // 19.
  for (std::string t : {"ff", "fB", "fH", "fe", "fg", "cB", "cH", "ce", "cg"}) {
    x2s.insert("x2s_opt@" + t + "*2.fi.t");
    x2s.insert("x2s_opt@" + upper(t) + "*2.fi.t");
    shortd.insert("d2s.shortD@" + t + "*2.fi");
    shortd.insert("d2s.shortD@" + upper(t) + "*2.fi");
  }
  EXPECT_EQ(signatures_of("layout/batch_to_space_opt.cpp", "q::x2s_opt", 0x62), x2s);
  EXPECT_EQ(signatures_of("layout/batch_to_space_opt.cpp", "q::d2s.shortD", 0x52), shortd);
  // DERIVED from the flat-output implementations' operand types.
  std::multiset<std::string> flat = {"d2s.shortD.flatout@t*2.fi"};
  for (auto [o, i] : {std::pair{"fB", "cB"}, {"fH", "cH"}, {"fe", "ce"}, {"fg", "cg"}}) {
    // o and i are plain character pointers here, so the sum has to start from a std::string; a
    // literal plus a pointer would not compile.
    flat.insert(std::string("d2s.shortD.flatout@") + o + "." + i + ".fi");
    flat.insert("d2s.shortD.flatout@" + upper(o) + "." + upper(i) + ".fi");
  }
  EXPECT_EQ(signatures_of("layout/batch_to_space_opt.cpp", "q::d2s.shortD.flatout", 0x52), flat);
  EXPECT_EQ(signatures_of("layout/batch_to_space_opt.cpp", "q::D2sConvPad", 0x62),
            (std::multiset<std::string>{"D2sConvPad@t*4"}));
}

// Builds the two-element block operand, height first and width second. Tag "fi" stores int32
// values, cutting a fraction toward zero; any other tag stores the floats unchanged, which lets a
// test pass a block such as 2.9.
OpTensor pair(std::string tag, float a, float b) {
  OpTensor t;
  t.tag = tag;
  t.dims = {1, 1, 1, 2};
  t.elements = tag == "fi" ? bytes_of(std::vector<int32_t>{int32_t(a), int32_t(b)}) : bytes_of(std::vector<float>{a, b});
  t.constant = true;
  return t;
}

// One-element counterpart of pair, used for the mode of x2s_opt and for the block size and fill of
// D2sConvPad.
OpTensor scalar(std::string tag, float v) {
  OpTensor t;
  t.tag = tag;
  t.dims = {1, 1, 1, 1};
  t.elements = tag == "fi" ? bytes_of(std::vector<int32_t>{int32_t(v)}) : bytes_of(std::vector<float>{v});
  t.constant = true;
  return t;
}

// Both modes' mappings for every output element: batch to space takes
// input batch p OB + b, depth to space input channel p OD + c.
std::vector<uint8_t> expected_x2s(OpTensor const& in, OpTensor const& out, uint32_t bh, uint32_t bw, bool b2s) {
  // Bytes are appended in output order with depth varying fastest, so the result compares directly
  // with the elements of a run. Walking the output rather than the input lets the same code serve
  // outputs that are cut short.
  std::vector<uint8_t> r;
  auto const& o = out.dims;
  for (uint32_t b = 0; b < o[0]; ++b)
    for (uint32_t oh = 0; oh < o[1]; ++oh)
      for (uint32_t ow = 0; ow < o[2]; ++ow)
        for (uint32_t c = 0; c < o[3]; ++c) {
          // Position inside the block, row by row. With a 2 x 3 block, output (3, 4) gives p = 1 *
          // 3 + 1 = 4 and reads input row 1, column 1.
          const uint32_t p = (oh % bh) * bw + ow % bw;
          // p varies slowest in both modes. With two output batches, p = 3 and b = 1 read input
          // batch 7; with output depth 8, p = 3 and c = 2 read input channel 26.
          const uint32_t i = b2s ? index_of(in.dims, p * o[0] + b, oh / bh, ow / bw, c)
                                 : index_of(in.dims, b, oh / bh, ow / bw, p * o[3] + c);
          const auto e = converted(in, out, i);
          r.insert(r.end(), e.begin(), e.end());
        }
  return r;
}

// Runs the typed, generic and reference forms on the same data, then several output batches, then
// other types, blocks and quantizations. The 2 x 2 blocks come first because their expected order
// is easy to follow by hand.
TEST(BatchToSpaceReference, TheBlockPositionVariesSlowestInTheInputBatch) {
  OpRunner runner;
  OpTensor in = tensor_of("fB", {4, 2, 2, 1}, 1);
  for (std::string sig : {"BatchToSpace@fB*2.t", "BatchToSpace@t*3", "BatchToSpace_ref@t*3", "BatchToSpace@FB*2.t"}) {
    OpTensor x = in;
    // Only the operand's tag changes for the upper-case form; the expected bytes still come from
    // the fB tensor, as the elements are the same.
    if (sig.find("FB") != std::string::npos) x.tag = "FB";
    auto r = runner.run(sig, {x, pair("ff", 2, 2)}, out_of(x.tag, {1, 4, 4, 1}));
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.elements, expected_x2s(in, out_of("fB", {1, 4, 4, 1}), 2, 2, true)) << sig;
    // Batch 1 fills (even row, odd column).
    EXPECT_EQ(r.elements[0 * 4 + 1], in.elements[4 * 1 + 0]) << sig;
  }
  // Two output batches: input batches 6 and 7 at offset (1, 1).
  in = tensor_of("ff", {8, 1, 1, 3}, 2);
  auto out = out_of("ff", {2, 2, 2, 3});
  for (std::string tag : {"ff", "Ff"}) {
    OpTensor x = in;
    x.tag = tag;
    out.tag = tag;
    auto r = runner.run("BatchToSpace@" + tag + "*2.t", {x, pair("fi", 2, 2)}, out);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, expected_x2s(in, out, 2, 2, true)) << tag;
  }
  // Every type, block shapes, a cut output, a block of 2.9.
  for (std::string tag : {"ff", "fB", "fH", "fe", "fg", "cf", "Cf", "FH", "Fg"}) {
    for (auto [bh, bw] : {std::pair<uint32_t, uint32_t>{1, 1}, {1, 3}, {2, 1}, {3, 2}}) {
      auto x = tensor_of(tag, {2 * bh * bw, 3, 4, 5}, bh * 10 + bw, 7, 0.5f);
      // The last row and column are dropped wherever the block is larger than 1 in that direction:
      // a 3 x 2 block gives 8 rows of 9 and 7 columns of 8. Offset and step also differ from the
      // input's, so quantized types must be requantized.
      auto o = out_of(tag, {2, 3 * bh - (bh > 1), 4 * bw - (bw > 1), 5}, 9, 0.25f);
      // The extra 0.9 must be cut off, not rounded: 3.9 has to act as 3, since the expected
      // mapping uses the whole numbers.
      auto r = runner.run("BatchToSpace@" + tag + "*2.t", {x, pair("ff", float(bh) + 0.9f, float(bw) + 0.9f)}, o);
      ASSERT_EQ(r.status, 0) << tag;
      EXPECT_EQ(r.elements, expected_x2s(x, o, bh, bw, true)) << tag << " " << bh << "x" << bw;
    }
  }
}

// Covers rounding and clamping first, then each refusal together with the line it logs.
TEST(BatchToSpaceReference, RequantizationAndTheChecks) {
  OpRunner runner;
  OpTensor in;
  in.tag = "fB";
  in.dims = {1, 1, 1, 3};
  in.offset = 128;
  in.step = 0.5f;
  in.elements = {131, 133, 0};
  auto r = runner.run("BatchToSpace@fB*2.t", {in, pair("fi", 1, 1)}, out_of("fB", {1, 1, 1, 3}, 0, 1.0f));
  ASSERT_EQ(r.status, 0);
  // The input codes stand for 1.5, 2.5 and -64. With step 1 and offset 0, both halves round to the
  // even value 2, and the negative value clamps to 0.
  EXPECT_EQ(r.elements, (std::vector<uint8_t>{2, 2, 0}));

  zp_test::LogCapture cap(1);
  // Six batches do not divide by a 2 x 2 block, since 6 % 4 is 2.
  auto six = tensor_of("fB", {6, 1, 1, 2}, 3);
  r = runner.run("BatchToSpace@fB*2.t", {six, pair("fi", 2, 2)}, out_of("fB", {1, 2, 2, 2}));
  EXPECT_EQ(r.status, -1);
  EXPECT_TRUE(cap.contains(
      "batch_to_space:32::ERROR:The batch size of the input tensor 6 must be divisible by block_size 2 * block_size 2"));
  // The divisibility check has to come before the reference warning, so a refused call must not
  // log that warning.
  EXPECT_FALSE(cap.contains("BatchToSpace use reference codes"));
  // A zero block refuses with the same line, not a division by zero.
  cap.clear();
  r = runner.run("BatchToSpace@t*3", {six, pair("ff", 0, 3)}, out_of("fB", {1, 2, 2, 2}));
  EXPECT_EQ(r.status, -1);
  EXPECT_TRUE(cap.contains("must be divisible by block_size 0 * block_size 3"));
  // An empty input: 0 after the warning.
  cap.clear();
  auto none = tensor_of("fB", {0, 1, 1, 2}, 3);
  // Zero batches pass the divisibility check, as 0 % 4 is 0, so the call gets as far as the
  // warning and succeeds.
  r = runner.run("BatchToSpace@fB*2.t", {none, pair("fi", 2, 2)}, out_of("fB", {1, 2, 2, 2}));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(cap.contains("batch_to_space:35:WARNING:BatchToSpace use reference codes"));
  // An output depth other than the input's, or no output batch.
  auto four = tensor_of("fB", {4, 1, 1, 2}, 3);
  // Four batches and a 2 x 2 block do give one output batch, so the depth of 3 against 2 is the
  // only thing wrong here.
  EXPECT_EQ(runner.run("BatchToSpace@fB*2.t", {four, pair("fi", 2, 2)}, out_of("fB", {1, 2, 2, 3})).status, -1);
  EXPECT_EQ(runner.run("BatchToSpace@t*3", {four, pair("fi", 2, 2)}, out_of("fB", {0, 2, 2, 2})).status, -1);
}

// Calls the implementation directly on tensors, because the check depends on what the output held
// before the call. A fresh output is expected to hold kCanary throughout.
TEST(BatchToSpaceReference, OutputPositionsNoInputReachesKeepTheirContents) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({4, 2, 2, 1});
  for (unsigned i = 0; i < 16; ++i) static_cast<uint8_t*>(in.raw_data())[i] = static_cast<uint8_t>(i + 1);
  auto& block = ts.make<Int32Tensor>({1, 1, 1, 2});
  at(block, 0, 0, 0, 0) = at(block, 0, 0, 0, 1) = 2;
  // Two input rows and a block height of 2 reach output rows 0 to 3 only; rows 4 and 5 must stay
  // as they were.
  auto& out = ts.make<QuantUint8Tensor>({1, 6, 4, 1});
  ASSERT_EQ(batch_to_space_ref_impl(out, in, block), 0);
  for (unsigned h = 0; h < 6; ++h)
    for (unsigned w = 0; w < 4; ++w) {
      // The input is read only for h < 4. At h = 4 the index h / 2 would be 2, beyond the input's
      // two rows.
      const uint8_t want = h < 4 ? at(in, ((h % 2) * 2 + w % 2), h / 2, w / 2, 0) : kCanary;
      EXPECT_EQ(at(out, 0, h, w, 0), want) << h << " " << w;
    }
}

// Six tags, seven widths, three heights, two modes and two start settings make 504 runs. Each must
// match the mapping and must also avoid the reference code, so a fallback that is correct but slow
// still fails.
TEST(X2sOpt, EveryVectorTypeBlockAndModeEqualsTheMapping) {
  OpRunner runner;
  zp_test::LogCapture cap(1);
  for (std::string tag : {"cB", "cH", "ce", "cg", "CB", "CH"}) {
    for (uint32_t bw : {1u, 2u, 3u, 4u, 5u, 8u, 16u}) {
      for (uint32_t bh : {1u, 2u, 3u}) {
        for (bool b2s : {true, false}) {
          for (bool start : {false, true}) {
            const uint32_t prod = bh * bw;
            // In batch to space, depth 40 fills one 32-channel chunk and part of a second. In
            // depth to space the input is 32 * prod deep, which leaves exactly one full chunk of
            // output depth.
            auto in = b2s ? tensor_of(tag, {2 * prod, 3, 3, 40}, prod + bw) : tensor_of(tag, {2, 3, 2, 32 * prod}, prod);
            // Only the input is shifted, by 3 rows and 2 columns; the output keeps its default
            // placement.
            if (start) in.pad = {0, 3, 2, 0};
            auto out = b2s ? out_of(tag, {2, 3 * bh, 3 * bw, 40}) : out_of(tag, {2, 3 * bh, 2 * bw, 32});
            // The log is cleared for each run because the checks below look for missing lines as
            // well as present ones.
            cap.clear();
            // The mode operand selects batch to space when nonzero, and -1 counts as nonzero. 0.7
            // must select depth to space, so the value is cut to a whole number before it is
            // tested.
            auto r = runner.run("x2s_opt@" + tag + "*2.fi.t", {in, pair("fi", bh, bw), scalar("ff", b2s ? -1.0f : 0.7f)},
                                out);
            const std::string what = tag + " " + std::to_string(bh) + "x" + std::to_string(bw) + (b2s ? " b2s" : " d2s") +
                                     (start ? " start" : "");
            ASSERT_EQ(r.status, 0) << what;
            EXPECT_EQ(r.elements, expected_x2s(in, out, bh, bw, b2s)) << what;
            // The vector paths: no reference warning; the start warning only for bw 2.
            EXPECT_FALSE(cap.contains("reference code")) << what;
            EXPECT_EQ(cap.contains("batch_to_space_opt:505:WARNING:FIXME: x2s has start!=0"),
                      start && bw == 2)
                << what;
          }
        }
      }
    }
  }
}

// Checks when x2s_opt leaves its vector paths and that the results still follow the mapping when
// it does.
TEST(X2sOpt, FallbacksAndTheReferenceOnlyTypes) {
  OpRunner runner;
  zp_test::LogCapture cap(1);
  // Depth to space with OD 48: the reference; OD 64: the vector path.
  for (uint32_t od : {48u, 64u}) {
    auto in = tensor_of("cB", {1, 2, 3, 4 * od}, od);
    auto out = out_of("cB", {1, 4, 6, od});
    cap.clear();
    // The mode is an int32 here and a float in other runs; both must be read correctly.
    auto r = runner.run("x2s_opt@cB*2.fi.t", {in, pair("fi", 2, 2), scalar("fi", 0)}, out);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, expected_x2s(in, out, 2, 2, false)) << od;
    // Checked in both directions. Depth 48 is not a whole number of 32-channel chunks and must log
    // the reference warning; depth 64 is two chunks and must not.
    EXPECT_EQ(cap.contains("depth_to_space:29:WARNING"), od == 48) << od;
  }
  // A cut output goes to the reference body, which keeps to it.
  auto in = tensor_of("cH", {4, 3, 3, 40}, 5);
  // A full output would be 6 x 6, so this one loses one row and two columns.
  auto out = out_of("cH", {1, 5, 4, 40});
  cap.clear();
  auto r = runner.run("x2s_opt@cH*2.fi.t", {in, pair("fi", 2, 2), scalar("ff", 1)}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, expected_x2s(in, out, 2, 2, true));
  EXPECT_TRUE(cap.contains("BatchToSpace use reference codes"));
  // A zero block: the reference refuses it.
  r = runner.run("x2s_opt@cB*2.fi.t", {tensor_of("cB", {4, 3, 3, 40}, 5), pair("fi", 0, 2), scalar("ff", 1)},
                 out_of("cB", {1, 6, 6, 40}));
  EXPECT_EQ(r.status, -1);
  // A negative block width is refused too, this time in depth to space mode.
  r = runner.run("x2s_opt@cB*2.fi.t", {tensor_of("cB", {1, 3, 3, 64}, 5), pair("fi", 2, -2), scalar("ff", 0)},
                 out_of("cB", {1, 6, 6, 32}));
  EXPECT_EQ(r.status, -1);
  // The reference-only types in both modes.
  for (std::string tag : {"ff", "fB", "fH", "fe", "fg", "cf", "Cf", "FB"}) {
    // One input serves both modes: its four batches become one with the depth kept at 8, or the
    // batches stay and depth 8 becomes 2. Input and output share offset and step.
    auto x = tensor_of(tag, {4, 2, 3, 8}, 6, 3, 0.5f);
    auto b = out_of(tag, {1, 4, 6, 8}, 3, 0.5f);
    r = runner.run("x2s_opt@" + tag + "*2.fi.t", {x, pair("fi", 2, 2), scalar("ff", 1)}, b);
    ASSERT_EQ(r.status, 0) << tag;
    EXPECT_EQ(r.elements, expected_x2s(x, b, 2, 2, true)) << tag;
    auto d = out_of(tag, {4, 4, 6, 2}, 3, 0.5f);
    r = runner.run("x2s_opt@" + tag + "*2.fi.t", {x, pair("fi", 2, 2), scalar("ff", 0)}, d);
    ASSERT_EQ(r.status, 0) << tag;
    EXPECT_EQ(r.elements, expected_x2s(x, d, 2, 2, false)) << tag;
  }
  auto g = tensor_of("fB", {4, 2, 3, 8}, 6);
  r = runner.run("x2s_opt@t*2.fi.t", {g, pair("fi", 2, 2), scalar("ff", 1)}, out_of("fB", {1, 4, 6, 8}));
  EXPECT_EQ(r.elements, expected_x2s(g, out_of("fB", {1, 4, 6, 8}), 2, 2, true));
}

// Runs d2s.shortD over the limits of its vector path and tells by the log which path was taken.
TEST(ShortDepth, CroutonOutputsEqualTheMapping) {
  OpRunner runner;
  zp_test::LogCapture cap(1);
  // The vector path is expected while k * k * od stays within 32 channels: 3 * 3 * 3 = 27 does, 3
  // * 3 * 4 = 36 does not. The 16-bit case with k = 4 takes the reference although 4 * 4 * 2 = 32
  // would fit.
  struct Case {
    std::string tag;
    // k is both height and width of the block; od is the output depth, so the input is k * k * od
    // deep.
    uint32_t k, od;
    bool vector;
  } cases[] = {
      {"cB", 2, 1, true},  {"cB", 2, 8, true},  {"cB", 3, 3, true},  {"cB", 3, 4, false}, {"cB", 4, 2, true},
      {"CB", 2, 4, true},  {"cH", 2, 5, true},  {"ce", 2, 8, true},  {"cg", 2, 3, true},  {"CH", 2, 2, true},
      {"cH", 4, 2, false}, {"cB", 4, 4, false},  // beyond one depth chunk
  };
  for (auto const& c : cases) {
    auto in = tensor_of(c.tag, {2, 4, 5, c.k * c.k * c.od}, c.k * 9 + c.od);
    auto out = out_of(c.tag, {2, 4 * c.k, 5 * c.k, c.od});
    cap.clear();
    auto r = runner.run("d2s.shortD@" + c.tag + "*2.fi", {in, pair("fi", c.k, c.k)}, out);
    ASSERT_EQ(r.status, 0) << c.tag << " " << c.k << " " << c.od;
    EXPECT_EQ(r.elements, expected_x2s(in, out, c.k, c.k, false)) << c.tag << " " << c.k << " " << c.od;
    EXPECT_EQ(cap.contains("29:WARNING"), !c.vector) << c.tag << " " << c.k << " " << c.od;
  }
  // 16-bit with a 2 x 3 block: the reference.
  auto in = tensor_of("cH", {1, 2, 2, 12}, 4);
  // Twelve input channels over a block of six positions leave an output depth of 2.
  auto out = out_of("cH", {1, 4, 6, 2});
  cap.clear();
  auto r = runner.run("d2s.shortD@cH*2.fi", {in, pair("fi", 2, 3)}, out);
  EXPECT_EQ(r.elements, expected_x2s(in, out, 2, 3, false));
  EXPECT_TRUE(cap.contains("29:WARNING"));
  // The reference-only types.
  for (std::string tag : {"ff", "fB", "fH", "fe", "fg", "Fg"}) {
    auto x = tensor_of(tag, {1, 2, 3, 8}, 6, 2, 0.5f);
    auto o = out_of(tag, {1, 4, 6, 2}, 2, 0.5f);
    r = runner.run("d2s.shortD@" + tag + "*2.fi", {x, pair("fi", 2, 2)}, o);
    EXPECT_EQ(r.elements, expected_x2s(x, o, 2, 2, false)) << tag;
  }
}

// Looks beyond the output's depth of 5 into the rest of its 32-channel chunk, which the exported
// interface does not show; hence the direct call.
TEST(ShortDepth, TheSixteenBitBodyZeroesTheRestOfTheFirstChunk) {
  Tensors ts;
  auto& in = ts.make<QUint16CroutonTensor>({1, 4, 4, 20});
  // Each element gets its own value, because w * 25 + d is at most 94 and never reaches the next
  // row's 100. The smallest value is 500, so a zero in the output cannot be copied input.
  for (unsigned h = 0; h < 4; ++h)
    for (unsigned w = 0; w < 4; ++w)
      for (unsigned d = 0; d < 20; ++d) at(in, 0, h, w, d) = static_cast<uint16_t>(500 + h * 100 + w * 25 + d);
  auto& out = ts.make<QUint16CroutonTensor>({1, 8, 8, 5});
  auto& block = ts.make<Int32Tensor>({1, 1, 1, 2});
  at(block, 0, 0, 0, 0) = at(block, 0, 0, 0, 1) = 2;
  ASSERT_EQ(d2s_shortd_impl(out, in, block), 0);
  for (unsigned h = 0; h < 8; ++h)
    for (unsigned w = 0; w < 8; ++w) {
      // Output (3, 2) lies at block position 2 and so takes channels 10 to 14 of input (1, 1).
      for (unsigned d = 0; d < 5; ++d)
        ASSERT_EQ(at(out, 0, h, w, d), at(in, 0, h / 2, w / 2, ((h % 2) * 2 + w % 2) * 5 + d));
      // Channels 5 to 31 lie past the tensor's depth but inside its stored chunk, and the 16-bit
      // body must leave them zero.
      for (unsigned d = 5; d < 32; ++d) ASSERT_EQ(at(out, 0, h, w, d), 0);
    }
}

// Each flat-output case is checked for its result and for whether a kernel or the general loop
// produced it.
TEST(ShortDepth, FlatOutputsByKernelOrByTheLoop) {
  OpRunner runner;
  zp_test::LogCapture cap(1);
  struct Case {
    std::string o, i;
    uint32_t k, od, iw;
    // Whether a kernel is expected. The cases sit on either side of its limits: an 8 x 8 block on
    // 8-bit input needs width 16, as width 15 goes to the loop, and 16-bit input with k = 4 is
    // handled at depth 4 but not at 5.
    bool kernel;
  } cases[] = {
      {"fB", "cB", 2, 4, 5, true},  {"fB", "cB", 3, 3, 5, true},   {"fB", "cB", 4, 2, 5, true},
      {"fB", "cB", 8, 1, 16, true}, {"fB", "cB", 8, 1, 15, false}, {"FB", "CB", 2, 1, 3, true},
      {"fH", "cH", 2, 4, 5, true},  {"fH", "cH", 4, 2, 3, true},   {"fH", "cH", 4, 4, 3, true},
      {"fH", "cH", 4, 5, 3, false}, {"fe", "ce", 8, 1, 8, true},   {"fg", "cg", 2, 3, 4, true},
      {"Fg", "Cg", 2, 2, 4, true},  {"fH", "cH", 3, 2, 4, false},  {"fB", "cB", 2, 8, 4, false},
  };
  for (auto const& c : cases) {
    // Input and output use the same offset and step, so a kernel that copies codes and a loop that
    // requantizes must give equal bytes.
    auto in = tensor_of(c.i, {2, 3, c.iw, c.k * c.k * c.od}, c.k + c.od, 4, 0.5f);
    auto out = out_of(c.o, {2, 3 * c.k, c.iw * c.k, c.od}, 4, 0.5f);
    cap.clear();
    auto r = runner.run("d2s.shortD.flatout@" + c.o + "." + c.i + ".fi", {in, pair("fi", c.k, c.k)}, out);
    const std::string what = c.o + " " + std::to_string(c.k) + " OD " + std::to_string(c.od);
    ASSERT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.elements, expected_x2s(in, out, c.k, c.k, false)) << what;
    EXPECT_EQ(cap.contains("batch_to_space_opt:1314:WARNING:d2s.shortD.flatout using reference codes"), !c.kernel)
        << what;
  }
  // The loop requantizes (the kernels copy codes), and its generic form reads
  // through real values.
  auto in = tensor_of("cB", {1, 2, 2, 8}, 9, 10, 1.0f);
  // Halving the step and moving the offset from 10 to 0 turns code 12, which is 2.0, into 4; codes
  // below 10 are negative and clamp to 0.
  auto out = out_of("fB", {1, 2, 2, 8}, 0, 0.5f);
  auto r = runner.run("d2s.shortD.flatout@fB.cB.fi", {in, pair("fi", 1, 1)}, out);
  EXPECT_EQ(r.elements, expected_x2s(in, out, 1, 1, false));
  auto g = tensor_of("fB", {1, 2, 2, 8}, 9, 10, 1.0f);
  out = out_of("fB", {1, 4, 4, 2}, 0, 0.5f);
  r = runner.run("d2s.shortD.flatout@t*2.fi", {g, pair("fi", 2, 2)}, out);
  EXPECT_EQ(r.elements, expected_x2s(g, out, 2, 2, false));
  // A zero block is refused, not divided by.
  r = runner.run("d2s.shortD.flatout@fB.cB.fi", {in, pair("fi", 0, 2)}, out);
  EXPECT_EQ(r.status, -1);
}

// Splits the work by input rows. Each part is first run alone to see which rows it writes, then
// all three run together on one output.
TEST(ShortDepth, TheRowSplitCoversTheTensorOnceFromThreeThreads) {
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({2, 10, 6, 8});
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned h = 0; h < 10; ++h)
      for (unsigned w = 0; w < 6; ++w)
        for (unsigned d = 0; d < 8; ++d) at(in, b, h, w, d) = static_cast<uint8_t>(b * 97 + h * 13 + w * 5 + d);
  auto& block = ts.make<Int32Tensor>({1, 1, 1, 2});
  at(block, 0, 0, 0, 0) = at(block, 0, 0, 0, 1) = 2;
  // Compares the whole output in both batches: rows owned by the given input range must hold the
  // mapping, and the others must still hold kCanary. This catches a part that writes too much as
  // well as one that writes too little.
  auto check = [&](QuantUint8Tensor& out, unsigned row_begin, unsigned row_end) {
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned h = 0; h < 20; ++h)
        for (unsigned w = 0; w < 12; ++w)
          for (unsigned c = 0; c < 2; ++c) {
            // Each input row yields two output rows, so ownership is decided on h / 2.
            const bool mine = h / 2 >= row_begin && h / 2 < row_end;
            const uint8_t want = mine ? at(in, b, h / 2, w / 2, ((h % 2) * 2 + w % 2) * 2 + c) : kCanary;
            ASSERT_EQ(at(out, b, h, w, c), want) << b << " " << h << " " << w << " " << c;
          }
  };
  // One part alone writes its input rows only: 0-2, 3-5, 6-9.
  const unsigned parts[3][2] = {{0, 3}, {3, 6}, {6, 10}};
  for (unsigned t = 0; t < 3; ++t) {
    // Each part gets a fresh output, since rows left by an earlier part would hide a stray write.
    auto& out = ts.make<QuantUint8Tensor>({2, 20, 12, 2});
    // The slice word carries the part index in its upper 16 bits and the number of parts in the
    // lower 16.
    ASSERT_EQ(d2s_shortd_flatout_impl(out, in, block, trisk::OsS((t << 16) | 3)), 0);
    check(out, parts[t][0], parts[t][1]);
  }
  auto& out = ts.make<QuantUint8Tensor>({2, 20, 12, 2});
  std::vector<std::thread> threads;
  // The start value -2 differs from success, so a thread that never stored its status would be
  // noticed. Each thread writes its own entry, so no lock is needed.
  int status[3] = {-2, -2, -2};
  // t is captured by value because the loop changes it while the threads run; everything else is
  // captured by reference and outlives the joins.
  for (unsigned t = 0; t < 3; ++t)
    threads.emplace_back([&, t] { status[t] = d2s_shortd_flatout_impl(out, in, block, trisk::OsS((t << 16) | 3)); });
  // All threads must be joined before the statuses and the output are read, or those reads would
  // race with the writes.
  for (auto& th : threads) th.join();
  for (int s : status) EXPECT_EQ(s, 0);
  check(out, 0, 10);
}

// D2sConvPad splits the input channels into bs groups and starts each group at a multiple of 32 in
// the output; whatever no group covers takes the fill value.
TEST(D2sConvPad, GroupsMoveToChunkStartsAndTheRestIsFilled) {
  OpRunner runner;
  auto expect = [](OpTensor const& in, std::vector<uint32_t> const& od, uint32_t bs, float fill) {
    // Integer division sets the group width, and leftover channels are lost: 10 channels in 4
    // groups give g = 2, so channels 8 and 9 never appear.
    const uint32_t g = in.dims[3] / bs;
    std::vector<float> r;
    for (uint32_t b = 0; b < od[0]; ++b)
      for (uint32_t h = 0; h < od[1]; ++h)
        for (uint32_t w = 0; w < od[2]; ++w)
          for (uint32_t c = 0; c < od[3]; ++c) {
            float v = fill;
            const uint32_t k = c / 32, d = c % 32;
            // The fill stays wherever any index leaves the input, the chunk number reaches the
            // group count, or the slot in the chunk lies past the group width.
            if (b < in.dims[0] && h < in.dims[1] && w < in.dims[2] && k < bs && d < g) {
              // The elements are raw bytes, so the index is scaled by 4 and the float is copied
              // out; this lambda therefore fits float tensors only.
              std::memcpy(&v, &in.elements[4 * index_of(in.dims, b, h, w, k * g + d)], 4);
            }
            r.push_back(v);
          }
    return bytes_of(r);
  };
  struct Case {
    std::vector<uint32_t> in, out;
    uint32_t bs;
    float fill;
  } cases[] = {
      {{1, 2, 2, 12}, {1, 2, 2, 128}, 4, 0.0f},   // channels 0-2, 32-34, 64-66, 96-98
      {{2, 1, 3, 20}, {2, 1, 3, 32}, 1, 7.0f},    // 0-19 copied, 20-31 filled
      {{1, 2, 2, 10}, {1, 2, 2, 98}, 4, -1.5f},   // g = 2: channels 8 and 9 dropped
      {{1, 2, 2, 12}, {1, 4, 3, 128}, 4, 2.5f},   // extra rows and columns hold the fill
  };
  for (auto const& c : cases) {
    auto in = tensor_of("ff", c.in, c.bs);
    auto r = runner.run("D2sConvPad@t*4", {in, scalar("fi", float(c.bs)), scalar("ff", c.fill)}, out_of("ff", c.out));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, expect(in, c.out, c.bs, c.fill)) << c.in[3] << " " << c.bs;
  }
  // A quantized output stores the code of the fill: 0.0 is its offset.
  auto q = tensor_of("fB", {1, 1, 1, 4}, 1, 128, 1.0f);
  auto r = runner.run("D2sConvPad@t*4", {q, scalar("ff", 2), scalar("ff", 0.0f)}, out_of("fB", {1, 1, 1, 40}, 128));
  ASSERT_EQ(r.status, 0);
  for (uint32_t c = 0; c < 40; ++c) {
    // Four channels in two groups: channels 0 and 1 stay in place, and 2 and 3 move to 32 and 33.
    const uint8_t want = c < 2 ? q.elements[c] : (c >= 32 && c < 34) ? q.elements[2 + c - 32] : 128;
    EXPECT_EQ(r.elements[c], want) << c;
  }
  // Refused: no groups, groups wider than a chunk, an output too shallow or smaller.
  zp_test::LogCapture cap;
  // In order: zero groups, a negative count, 66 / 2 = 33 channels per group, a depth of 98 where
  // the fourth group of 3 ends at 99, too few rows, and too few batches. The count is a float so
  // that it can be negative.
  struct Bad {
    std::vector<uint32_t> in, out;
    float bs;
  } bad[] = {{{1, 1, 1, 8}, {1, 1, 1, 64}, 0},   {{1, 1, 1, 8}, {1, 1, 1, 64}, -2}, {{1, 1, 1, 66}, {1, 1, 1, 96}, 2},
             {{1, 1, 1, 12}, {1, 1, 1, 98}, 4},  {{1, 2, 2, 4}, {1, 1, 2, 32}, 1},  {{2, 1, 1, 4}, {1, 1, 1, 32}, 1}};
  for (auto const& c : bad) {
    auto in = tensor_of("ff", c.in, 3);
    cap.clear();
    r = runner.run("D2sConvPad@t*4", {in, scalar("ff", c.bs), scalar("ff", 1.0f)}, out_of("ff", c.out));
    // The refusal is -1, which reads as 255 once only the low byte is kept.
    EXPECT_EQ(low_byte(r.status), 255u) << c.in[3] << " " << c.bs;
    EXPECT_TRUE(cap.contains("D2sConvPad cannot spread")) << c.in[3] << " " << c.bs;
  }
}

}  // namespace
}  // namespace batch_to_space_test
}  // namespace ops_int_test
