// Placeholders and the tensor dumps: the placeholder leaves its output alone,
// PPrint's lines by log level, PPrint_id's pieces byte for byte (rows,
// wrapping, the header by level) and its clamps, and the ops run from their
// computed signatures.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/io/placeholder.h"
#include "ops/control/pprint.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace pprint_test {
namespace {

// Keeps each captured message's text in logging order and drops its level. A dump can then be
// compared with one vector, where a missing, extra or reordered piece shows.
std::vector<std::string> texts(zp_test::LogCapture const& log) {
  std::vector<std::string> r;
  for (auto const& m : log.messages()) r.push_back(m.text);
  return r;
}

// Packs the operand PPrint_id reads: printed number, log level, values per wrapped line and
// decimals, four 32-bit integers in that order along the last extent. ts has to outlive the
// returned reference.
Int32Tensor& pparams(Tensors& ts, int32_t id, int32_t level, int32_t wrap, int32_t dec) {
  auto& t = ts.make<Int32Tensor>({1, 1, 1, 4});
  const int32_t p[4] = {id, level, wrap, dec};
  std::memcpy(t.raw_data(), p, 16);
  return t;
}

// v must hold no more values than dims multiply out to, since its length alone decides how much is
// copied.
PlainFloatTensor& reals(Tensors& ts, std::vector<uint32_t> dims, std::vector<float> const& v) {
  auto& t = ts.make<PlainFloatTensor>(dims);
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes. The
  // tensor with a zero extent comes this way.
  if (!v.empty()) std::memcpy(t.raw_data(), v.data(), 4 * v.size());
  return t;
}

TEST(PlaceholderOps, ExecutionLeavesTheOutputAlone) {
  Tensors ts;
  auto& t = ts.make<QuantUint8Tensor>({1, 1, 2, 8});
  // 1x1x2x8 makes 16 one-byte elements. The pattern is set before the call, so clearing or filling
  // the output would show.
  std::memset(t.raw_data(), 0x5C, 16);
  EXPECT_EQ(get_placeholder_impl(t), 0);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(t.raw_data()), static_cast<uint8_t*>(t.raw_data()) + 16),
            std::vector<uint8_t>(16, 0x5C));
}

TEST(PPrintLines, NothingAtLevelZeroOneLineAtOneHeadersAboveTen) {
  Tensors ts;
  auto& in = reals(ts, {1, 1, 2, 2}, {1.5f, -2.0f, 0.25f, 3.0f});
  {
    zp_test::LogCapture log(0);
    EXPECT_EQ(pprint_impl(in), 0);
    EXPECT_TRUE(log.messages().empty());
  }
  {
    zp_test::LogCapture log(1);
    EXPECT_EQ(pprint_impl(in), 0);
    EXPECT_EQ(texts(log), (std::vector<std::string>{"pprint:28:[0x0x0x0]: 1.500000\n", "pprint:28:[0x0x0x1]: -2.000000\n",
                                                    "pprint:28:[0x0x1x0]: 0.250000\n", "pprint:28:[0x0x1x1]: 3.000000\n"}));
  }
  zp_test::LogCapture log(11);
  EXPECT_EQ(pprint_impl(in), 0);
  auto t = texts(log);
  // Three header lines, then the four values. ASSERT stops a short log here, because t[0] to t[2]
  // are read next.
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t[0], "pprint:20:pprint execute\n");
  char addr[64];
  // The printed address is that of the tensor object, not of its element storage.
  std::snprintf(addr, sizeof addr, "pprint:21:in addr=%p\n", static_cast<void*>(&in));
  EXPECT_EQ(t[1], addr);
  EXPECT_EQ(t[2], "pprint:22:in rank=4 1x1x2x2\n");
}

TEST(PPrintIdPieces, RowsWithoutWrapping) {
  zp_test::LogCapture log(3);
  Tensors ts;
  auto& in = reals(ts, {1, 1, 2, 3}, {1.0f, -22.5f, 3.125f, 0.0f, 100.0f, -0.5f});
  // Number 7 at level 2, which the capture's level 3 admits, so the header comes first. A wrap of
  // 0 keeps a row on one line, and two decimals turn the exact tie 3.125 into 3.12.
  EXPECT_EQ(pprint_id_impl(in, pparams(ts, 7, 2, 0, 2)), 0);
  // Widest value "100.00" and "-22.50": 6 characters, width 8.
  EXPECT_EQ(texts(log), (std::vector<std::string>{"pprint:50:printing #7 (rank=4 1x1x2x3)\n", "\n[", "\n  [", "\n    ",
                                                  "    1.00", "  -22.50", "    3.12", "\n    ", "    0.00", "  100.00",
                                                  "   -0.50", "\n  ]", "\n]", "\n\n"}));
  // The pieces, header included, carry the level from the parameters, not the current one.
  for (auto const& m : log.messages()) EXPECT_EQ(m.level, 2);
}

TEST(PPrintIdPieces, WrappingBreaksEveryP2Values) {
  zp_test::LogCapture log(0);
  Tensors ts;
  auto& in = reals(ts, {1, 1, 1, 5}, {1, 2, 3, 4, 5});
  // Level 4 above the current 0: no header, the dump all the same.
  EXPECT_EQ(pprint_id_impl(in, pparams(ts, 1, 4, 2, 0)), 0);
  // Five values at two a line give lines of 2, 2 and 1. Wrapping adds one bracket pair around the
  // row and indents the values by two more spaces.
  EXPECT_EQ(texts(log), (std::vector<std::string>{"\n[", "\n  [", "\n    [", "\n      ", "  1", "  2", "\n      ", "  3",
                                                  "  4", "\n      ", "  5", "\n    ]", "\n  ]", "\n]", "\n\n"}));
  // p2 equal to the last extent: no wrapping.
  log.clear();
  EXPECT_EQ(pprint_id_impl(in, pparams(ts, 1, 4, 5, 0)), 0);
  EXPECT_EQ(texts(log), (std::vector<std::string>{"\n[", "\n  [", "\n    ", "  1", "  2", "  3", "  4", "  5", "\n  ]",
                                                  "\n]", "\n\n"}));
  // A negative p2 compares as a large unsigned one: no wrapping either.
  log.clear();
  EXPECT_EQ(pprint_id_impl(in, pparams(ts, 1, 4, -1, 0)), 0);
  // The same count as the unwrapped dump above: two opening brackets, a row start, five values,
  // two closing brackets and the final blank line.
  EXPECT_EQ(log.messages().size(), 11u);
}

TEST(PPrintIdPieces, EmptyFirstExtentAndClampedPieces) {
  zp_test::LogCapture log(5);
  Tensors ts;
  auto& empty = reals(ts, {0, 1, 1, 1}, {});
  EXPECT_EQ(pprint_id_impl(empty, pparams(ts, 3, 1, 0, 1)), 0);
  EXPECT_EQ(texts(log), (std::vector<std::string>{"pprint:50:printing #3 (rank=4 0x1x1x1)\n", "\n\n"}));
  // 100,000 decimals of the largest real: every piece within the 1,023-character line.
  log.clear();
  auto& big = reals(ts, {1, 1, 1, 2}, {3.4e38f, -3.4e38f});
  EXPECT_EQ(pprint_id_impl(big, pparams(ts, 3, 1, 0, 100000)), 0);
  for (auto const& m : log.messages()) EXPECT_LE(m.text.size(), 1023u);
  // Header, two brackets and the row start come before the first value, which is therefore piece
  // 4.
  ASSERT_GE(log.messages().size(), 5u);
  // 900 decimals kept: the widest value's length plus 2.
  const int widest = std::snprintf(nullptr, 0, "%.900f", double(-3.4e38f));
  // 3.4e38 has 39 digits before the point, so the negative value takes 1 + 39 + 1 + 900 = 941
  // characters. The positive one is padded to the same width of 943, still within the line limit.
  EXPECT_EQ(log.messages()[4].text.size(), size_t(widest + 2));
  // The parameters pass through single precision: 16777217 prints as #16777216.
  log.clear();
  auto& one = reals(ts, {1, 1, 1, 1}, {1.0f});
  // 16777217 is 2^24 + 1, halfway between two floats, and rounds to the even one.
  EXPECT_EQ(pprint_id_impl(one, pparams(ts, 16777217, 1, 0, 0)), 0);
  EXPECT_EQ(log.messages()[0].text, "pprint:50:printing #16777216 (rank=4 1x1x1x1)\n");
  // Fewer than four parameters are refused.
  log.clear();
  auto& short_p = ts.make<Int32Tensor>({1, 1, 1, 3});
  EXPECT_EQ(pprint_id_impl(one, short_p), -1);
  EXPECT_TRUE(log.contains(":ERROR:"));
}

TEST(PPrintSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    const std::string path(rec->short_path, rec->short_path_len);
    if (path != "control/pprint.cpp" && path != "io/placeholder.cpp") continue;
    // Names and signatures are read from offsets up to their terminator, whereas the path comes
    // with a length. The set comparison finds missing and extra rows, but a row registered twice
    // counts once.
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off) + " " +
                 std::to_string(rec->impls[i].size_align_code & 0xFF));
  }
  EXPECT_EQ(got, (std::set<std::string>{
                     "q::modified_placeholder modified_placeholder@fi 50", "q::modified_placeholder modified_placeholder@ff 50",
                     "q::modified_placeholder modified_placeholder@fe 50", "q::modified_placeholder modified_placeholder@fg 50",
                     "q::modified_placeholder modified_placeholder@fB 50", "q::modified_placeholder modified_placeholder@fH 50",
                     "q::modified_placeholder_sh modified_placeholder_sh@xsb 50",
                     "q::modified_placeholder_dp modified_placeholder_dp@xdb 50", "q::PPrint PPrint@t 34",
                     "q::PPrint_id PPrint_id@t.fi 50"}));
}

TEST(PPrintGraphs, TheOpsRunFromTheirSignatures) {
  OpRunner runner;
  for (std::string tag : {"fi", "ff", "fe", "fg", "fB", "fH", "xsb", "xdb"}) {
    OpTensor out;
    out.tag = tag;
    out.dims = tag[0] == 'x' ? std::vector<uint32_t>{1, 1, 32, 32} : std::vector<uint32_t>{1, 1, 2, 4};
    // The tag xsb gives modified_placeholder_sh@xsb; the six tags without a leading x keep the
    // plain name.
    const std::string sig = std::string("modified_placeholder") + (tag == "xsb" ? "_sh" : tag == "xdb" ? "_dp" : "") +
                            "@" + tag;
    auto r = runner.run(sig, {}, out);
    ASSERT_EQ(r.load, 0) << sig;
    EXPECT_EQ(r.status, 0) << sig;
  }
  OpTensor in;
  in.tag = "ff";
  in.dims = {1, 1, 1, 2};
  in.elements = bytes_of(std::vector<float>{0.5f, 4.0f});
  OpTensor p;
  p.tag = "fi";
  p.dims = {1, 1, 1, 4};
  p.constant = true;
  // Number 9 at level 1, no wrapping, one decimal: 4.0 takes three characters and is padded to a
  // width of 5.
  p.elements = bytes_of(std::vector<int32_t>{9, 1, 0, 1});
  OpTensor none;  // no outputs
  zp_test::LogCapture log(1);
  auto r = runner.run("PPrint_id@t.fi", {in, p}, none);
  ASSERT_EQ(r.load, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(log.contains("pprint:50:printing #9 (rank=4 1x1x1x2)\n"));
  EXPECT_TRUE(log.contains("  4.0"));
  log.clear();
  // PPrint takes no parameter operand; its value lines appear because the capture is at level 1.
  r = runner.run("PPrint@t", {in}, none);
  ASSERT_EQ(r.load, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(log.contains("pprint:28:[0x0x0x1]: 4.000000\n"));
}

}  // namespace
}  // namespace pprint_test
}  // namespace ops_int_test
