// GatherNd: the reference (any type, requantizing) and the two row copies
// through the exported interface against an index model written here: the
// Parts' examples, wraps, shifts, bounds at the last element, and every
// status with its line.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Runs the GatherNd variants by signature and compares their output with slices that run() cuts
// from the input at offsets worked out in each test. Operands go in as input, indices and
// batch_dims, followed for the ranked rows by the input rank and the index rank. The tests go
// family by family: the reference, the row copies with and without rank operands, the transposed
// form whose tuple components lie in separate rows, and the constant-index form. Refusals are
// checked by status and line, mainly 2 for ranks that do not fit and 10 for a tuple outside the
// input. One test calls the transposed body directly, so it can prefill the output and see which
// slices were written before a failure.
template <class T, class TIdx>
GraphStatus gather_nd_idxT_sarn(T& out, T const& in, TIdx const& idx, Int32Tensor const& batch_dims,
                                Int32Tensor const& in_rank, Int32Tensor const& idx_rank);

namespace ops_int_test {
namespace gather_nd_test {
namespace {

TEST(GatherNdSignatures, TheReferenceAndRowCopyRows) {
  trisk::register_builtin_ops();
  // A multiset keeps duplicates, so a signature registered twice is reported as a difference.
  std::multiset<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "gather/gather_nd.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) got.insert(rec->sigs + rec->impls[i].sig_off);
  }
  std::multiset<std::string> want = {
      "GatherNd@t*2.fB.fi*3", "GatherNd@t*2.fi*4", "GatherNd@t*2.fB.fi", "GatherNd@t*2.FB.fi", "GatherNd@t*2.fi*2",
      "GatherNd@t*2.Fi.fi", "GatherNd@fB*3.fi*3", "GatherNd.tcm@FB*2.fB.fi*3", "GatherNd@fB*2.fi*4",
      "GatherNd.tcm@FB*2.fi*4", "GatherNd@fH*2.fi*4", "GatherNd.tcm@FH*2.fi*4", "GatherNd@fe*2.fi*4",
      "GatherNd.tcm@Fe*2.fi*4", "GatherNd@ff*2.fi*4", "GatherNd.tcm@Ff*2.fi*4", "GatherNd@fi*6",
      "GatherNd.tcm@Fi*2.fi*4", "GatherNd@fB*3.fi", "GatherNd@FB*2.fB.fi", "GatherNd.tcm@FB*2.fB.fi"};
  for (std::string e : {"B", "H"})
    for (std::string s : {"GatherNd@f" + e + "*2.fi*2", "GatherNd@f" + e + "*2.Fi.fi", "GatherNd@F" + e + "*2.fi*2",
                          "GatherNd@F" + e + "*2.Fi.fi", "GatherNd.tcm@F" + e + "*2.fi*2", "GatherNd.tcm@F" + e + "*2.Fi.fi"})
      want.insert(s);
  // B and H have an F form under both GatherNd and GatherNd.tcm. The e and f tags have it under
  // GatherNd.tcm alone, hence four strings here instead of six.
  for (std::string e : {"e", "f"})
    for (std::string s : {"GatherNd@f" + e + "*2.fi*2", "GatherNd.tcm@F" + e + "*2.fi*2", "GatherNd@f" + e + "*2.Fi.fi",
                          "GatherNd.tcm@F" + e + "*2.Fi.fi"})
      want.insert(s);
  // Int32 data merges with int32 indices in the folded form: what is "fB*2.fi*2" for bytes becomes
  // "fi*4", and "FB*2.Fi.fi" becomes "Fi*3.fi". The generic loops above cannot produce these, so
  // they are listed by hand.
  for (std::string s : {"GatherNd@fi*4", "GatherNd@fi*2.Fi.fi", "GatherNd@Fi*2.fi*2", "GatherNd@Fi*3.fi",
                        "GatherNd.tcm@Fi*2.fi*2", "GatherNd.tcm@Fi*3.fi"})
    want.insert(s);
  for (std::string e : {"B", "H", "e", "f"}) {
    want.insert("GatherNd.idxT@f" + e + "*2.fi*4");
    want.insert("GatherNd.idxT@F" + e + "*2.Fi.fi*3");
    want.insert("GatherNd.constIdx@f" + e + "*2.fi*2");
    want.insert("GatherNd.constIdx.tcm@F" + e + "*2.fi*2");
  }
  for (std::string s : {"GatherNd.idxT@fi*6", "GatherNd.idxT@Fi*3.fi*3", "GatherNd.constIdx@fi*4",
                        "GatherNd.constIdx.tcm@Fi*2.fi*2"})
    want.insert(s);
  // DERIVED from the crouton-row bodies' operand types.
  for (std::string v : {"", ".aligned"}) {
    want.insert("GatherNd.constIdx_crt2flat" + v + "@fi.ci.fi*2");
    want.insert("GatherNd.constIdx_crt2flat" + v + ".tcm@Fi.Ci.fi*2");
    want.insert("GatherNd.constIdx_crt2flat" + v + ".tcm@fi.Ci.fi*2");
  }
  // 21 listed first, then 12, 8 and 6 for the two-operand copies, 16 and 4 for the transposed and
  // constant forms, and 6 crouton rows.
  EXPECT_EQ(want.size(), 73u);
  EXPECT_EQ(got, want);
}

// Indices and scalars are marked constant. The product of dims must equal the number of values;
// nothing here checks it.
OpTensor ints(std::vector<int32_t> v, std::vector<uint32_t> dims, std::string tag = "fi") {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}
OpTensor one(int32_t v) { return ints({v}, {1, 1, 1, 1}); }
// Takes the tensor by value, so the caller's copy keeps its tag and can be used for the flat form
// as well.
OpTensor as_tag(OpTensor t, std::string tag) {
  t.tag = tag;
  return t;
}

// The elements [first, first + n) of a tensor's bytes.
std::vector<uint8_t> run(OpTensor const& t, uint64_t first, uint64_t n) {
  // The range is counted in elements and scaled to bytes here, so callers use the same offsets for
  // each element type. The range has to lie inside the tensor: there is no check, and an index the
  // op wraps or fills must be resolved before the call.
  const unsigned es = element_bytes(t.tag);
  return std::vector<uint8_t>(t.elements.begin() + first * es, t.elements.begin() + (first + n) * es);
}

TEST(GatherNdReference, SubTensorsSingleElementsAndQuantizedIndices) {
  OpRunner runner;
  // Int32, depth 1: three whole sub-tensors.
  auto in = tensor_of("fi", {4, 2, 3, 5}, 1);
  auto r = runner.run("GatherNd@t*2.fi*4", {in, ints({3, 0, 2}, {1, 1, 3, 1}), one(0), one(4), one(3)},
                      out_of("fi", {3, 2, 3, 5}));
  ASSERT_EQ(r.status, 0);
  std::vector<uint8_t> want;
  for (uint64_t k : {3, 0, 2}) {
    // One entry of the first axis has 2 * 3 * 5 = 30 elements, so entry 3 starts at element 90.
    auto s = run(in, k * 30, 30);
    want.insert(want.end(), s.begin(), s.end());
  }
  EXPECT_EQ(r.elements, want);
  // depth 4: one element per tuple at (0, i0, i1, i2).
  r = runner.run("GatherNd@t*2.fi*2", {in, ints({1, 1, 2, 4, 3, 0, 0, 0}, {1, 1, 2, 4}), one(0)},
                 out_of("fi", {1, 1, 1, 2}));
  ASSERT_EQ(r.status, 0);
  // The tuple (1, 1, 2, 4) gives element 59 and the tuple (3, 0, 0, 0) gives element 90.
  want = run(in, ((1 * 2 + 1) * 3 + 2) * 5 + 4, 1);
  auto second = run(in, ((3 * 2 + 0) * 3 + 0) * 5 + 0, 1);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(r.elements, want);
  // QuantUint8 indices through their own quantization: offset 10, code 12 selects entry 2.
  OpTensor q = tensor_of("fB", {1, 1, 1, 1}, 0);
  q.elements = {12};
  q.offset = 10;
  q.constant = true;
  r = runner.run("GatherNd@t*2.fB.fi", {in, q, one(0)}, out_of("fi", {1, 2, 3, 5}));
  // Entry 2 starts at 2 * 30 = 60. Used as a raw byte, 12 would lie outside the four entries.
  EXPECT_EQ(r.elements, run(in, 60, 30));
  // Requantized into 16 bits.
  auto b = tensor_of("fB", {3, 1, 2, 4}, 2, 5, 0.5f);
  r = runner.run("GatherNd@t*2.fi*2", {b, ints({2, 0}, {1, 1, 2, 1}), one(0)}, out_of("fH", {2, 1, 2, 4}, 100, 0.25f));
  ASSERT_EQ(r.status, 0);
  for (uint32_t k = 0; k < 2; ++k)
    for (uint32_t j = 0; j < 8; ++j) {
      uint16_t got;
      std::memcpy(&got, &r.elements[2 * (k * 8 + j)], 2);
      // Each entry has 8 elements, and the indices 2 and 0 reverse the order. The step ratio is 2,
      // so code 9 becomes 100 + (9 - 5) * 2 = 108; no byte code leaves the 16-bit range.
      const uint32_t src = (k == 0 ? 2 : 0) * 8 + j;
      EXPECT_EQ(got, uint16_t(100 + (int(b.elements[src]) - 5) * 2)) << k << " " << j;
    }
}

TEST(GatherNdReference, StatusesAndLines) {
  OpRunner runner;
  zp_test::LogCapture cap;
  auto in = tensor_of("fi", {4, 2, 3, 5}, 1);
  // Slice rank below 0 (depth 3 with batch_dims 2): 2, no line.
  auto r = runner.run("GatherNd@t*2.fi*2", {in, ints({0, 0, 0}, {1, 1, 1, 3}), one(2)}, out_of("fi", {1, 1, 1, 1}));
  // Rank 4 less batch_dims 2 less depth 3 is -1. This form gives the status alone, whereas the row
  // copies log a line for such a combination.
  EXPECT_EQ(low_byte(r.status), 2u);
  EXPECT_FALSE(cap.contains("gather_nd:"));
  // A coordinate outside the input: 10 with a line, nothing read there.
  for (int32_t bad : {4, -1}) {
    // The captured lines are dropped each time, so both bad values must log for themselves. This
    // form does not wrap: -1 is refused just like 4, the first entry past the end.
    cap.clear();
    r = runner.run("GatherNd@t*2.fi*2", {in, ints({bad}, {1, 1, 1, 1}), one(0)}, out_of("fi", {1, 2, 3, 5}));
    EXPECT_EQ(low_byte(r.status), 10u) << bad;
    EXPECT_TRUE(cap.contains("gather_nd:")) << bad;
  }
}

// The slice rank R - bd - depth of a batch_dims word at either end of the
// int32 range lies far outside 0..4: 2, no line (the rank is not wrapped
// into range on the way).
TEST(GatherNdReference, BatchDimsAtTheInt32EndsGiveTwo) {
  OpRunner runner;
  zp_test::LogCapture cap;
  auto in = tensor_of("fi", {4, 2, 3, 5}, 1);
  struct Row {
    // The slice rank is 4 - bd - depth. INT32_MIN with depth 1 gives 2147483651, and INT32_MAX
    // with depth 6 gives -2147483649. Neither fits in 32 bits, so the sum needs a wider type.
    int32_t bd;
    uint32_t depth;
  } const rows[] = {{INT32_MIN, 1}, {INT32_MIN + 1, 4}, {INT32_MAX, 6}, {INT32_MAX - 2, 6}};
  for (Row const& row : rows) {
    cap.clear();
    auto r = runner.run("GatherNd@t*2.fi*2", {in, ints(std::vector<int32_t>(row.depth, 0), {1, 1, 1, row.depth}), one(row.bd)},
                        out_of("fi", {1, 1, 1, 1}));
    EXPECT_EQ(r.load, 0) << row.bd;
    EXPECT_EQ(low_byte(r.status), 2u) << row.bd;
    EXPECT_FALSE(cap.contains("gather_nd:")) << row.bd;
  }
}

TEST(GatherNdRows, TheRankedCopyWrapsOnceAndStopsAtTheBound) {
  OpRunner runner;
  zp_test::LogCapture cap;
  auto in = tensor_of("fB", {5, 2, 3, 4}, 3);
  // R 4, Q 2, depth 1: [4], [-1], [0] give entries 4, 4 and 0.
  for (std::string sig : {"GatherNd@fB*2.fi*4", "GatherNd.tcm@FB*2.fi*4"}) {
    // The F form gets the same bytes and indices under the other tag, so one expectation serves
    // both signatures.
    OpTensor x = in;
    if (sig.find("tcm") != std::string::npos) x.tag = "FB";
    auto r = runner.run(sig, {x, ints({4, -1, 0}, {1, 1, 3, 1}), one(0), one(4), one(2)},
                        out_of(x.tag, {3, 2, 3, 4}));
    ASSERT_EQ(r.status, 0) << sig;
    std::vector<uint8_t> want;
    // The index -1 counts from the end, -1 + 5 = 4, so the first two slices are the same 24
    // elements starting at 96.
    for (uint64_t k : {4, 4, 0}) {
      auto s = run(in, k * 24, 24);
      want.insert(want.end(), s.begin(), s.end());
    }
    EXPECT_EQ(r.elements, want) << sig;
  }
  // depth 4, r = 0: the last element is copied, one past it is 10 with line 258.
  auto r = runner.run("GatherNd@fB*2.fi*4", {in, ints({4, 1, 2, 3}, {1, 1, 1, 4}), one(0), one(4), one(2)},
                      out_of("fB", {1, 1, 1, 1}));
  ASSERT_EQ(r.status, 0);
  // ((4 * 2 + 1) * 3 + 2) * 4 + 3 = 119 is the last of 120 elements. Raising the final coordinate
  // to 4 gives 120, the first one refused.
  EXPECT_EQ(r.elements, run(in, 119, 1));
  cap.clear();
  r = runner.run("GatherNd@fB*2.fi*4", {in, ints({4, 1, 2, 4}, {1, 1, 1, 4}), one(0), one(4), one(2)},
                 out_of("fB", {1, 1, 1, 1}));
  EXPECT_EQ(low_byte(r.status), 10u);
  EXPECT_TRUE(cap.contains("gather_nd:258::ERROR:Index set at b: 0, h: 0, w: 0 access data out-of-bound of input! Try to access [4, 1, 2, 4] with in_shape: [5, 2, 3, 4]"));
  // Index 65536 with a stride of 65536 is out of bounds, not offset 0.
  auto wide = tensor_of("fB", {1, 1, 1, 65536}, 4);
  cap.clear();
  r = runner.run("GatherNd@fB*2.fi*4", {wide, ints({65536}, {1, 1, 1, 1}), one(0), one(2), one(2)},
                 out_of("fB", {1, 1, 1, 65536}));
  // 65536 * 65536 is 2^32, which is 0 in 32 bits. An offset computed in that width would pass the
  // bound check and copy entry 0.
  EXPECT_EQ(low_byte(r.status), 10u);
  // Rank 5 with depth 1: r = 4, line 434 and 2.
  cap.clear();
  r = runner.run("GatherNd@fB*2.fi*4", {in, ints({0}, {1, 1, 1, 1}), one(0), one(5), one(2)}, out_of("fB", {1, 1, 1, 1}));
  EXPECT_EQ(low_byte(r.status), 2u);
  EXPECT_TRUE(cap.contains("gather_nd:434::ERROR:invalid combination of indices and input rank! Exiting..."));
  // QuantUint8 indices as their bytes: zero offset 3 ignored, byte 5... within d0 = 5 take 4.
  OpTensor q = tensor_of("fB", {1, 1, 1, 1}, 0);
  q.elements = {4};
  q.offset = 3;
  q.constant = true;
  r = runner.run("GatherNd@fB*3.fi*3", {in, q, one(0), one(4), one(2)}, out_of("fB", {1, 2, 3, 4}));
  // Byte 4 taken as it stands gives 4 * 24 = 96. Had the offset 3 been subtracted, entry 1 at 24
  // would have been copied, so this form differs from the reference in how it reads quantized
  // indices.
  EXPECT_EQ(r.elements, run(in, 96, 24));
  // R 3, Q 3, batch_dims 1, depth 1: batch from position axis 1, tuple at input axis 2.
  auto in3 = tensor_of("fH", {1, 2, 6, 5}, 5);
  r = runner.run("GatherNd@fH*2.fi*4", {in3, ints({4, 1, 0, 5}, {1, 2, 2, 1}), one(1), one(3), one(3)},
                 out_of("fH", {1, 2, 2, 5}));
  ASSERT_EQ(r.status, 0);
  std::vector<uint8_t> want;
  // One row of selections per batch coordinate. For i1 = 1 and i2 = 1 the slice starts at (1 * 6 +
  // 5) * 5 = 55; leaving out the batch part would read from the first batch.
  const uint32_t sel[2][2] = {{4, 1}, {0, 5}};
  for (uint32_t i1 = 0; i1 < 2; ++i1)
    for (uint32_t i2 = 0; i2 < 2; ++i2) {
      auto s = run(in3, (i1 * 6 + sel[i1][i2]) * 5, 5);
      want.insert(want.end(), s.begin(), s.end());
    }
  EXPECT_EQ(r.elements, want);
  // depth 5 (input rank 5, slice rank 0): 0, nothing written.
  EXPECT_EQ(runner.run("GatherNd@fB*2.fi*4", {in, ints({0, 0, 0, 0, 0}, {1, 1, 1, 5}), one(0), one(5), one(2)},
                       out_of("fB", {1, 1, 1, 1}))
                .status,
            0);
}

TEST(GatherNdRows, TheOldCopyInfersTheShiftAndZeroFillsBadTuples) {
  OpRunner runner;
  zp_test::LogCapture cap(1);
  auto in = tensor_of("fB", {1, 6, 7, 8}, 6);
  for (std::string sig : {"GatherNd@fB*2.fi*2", "GatherNd@FB*2.Fi.fi", "GatherNd.tcm@FB*2.fi*2"}) {
    OpTensor x = in;
    // Decided by the operand tag and not by the op name, because "GatherNd@FB*2.Fi.fi" takes F
    // tensors without having tcm in its name.
    const bool tcm = sig.find("@FB") != std::string::npos;
    if (tcm) x.tag = "FB";
    // No rank operands go with these indices. They apply to the axis of extent 6, behind the
    // leading 1, so index k selects the 56 elements from k * 56.
    OpTensor idx = ints({4, 1, 6, 0}, {4, 1, 1, 1});
    if (sig.find("Fi") != std::string::npos) idx.tag = "Fi";
    cap.clear();
    auto r = runner.run(sig, {x, idx, one(0)}, out_of(x.tag, {1, 4, 7, 8}));
    ASSERT_EQ(r.status, 0) << sig;
    std::vector<uint8_t> want;
    for (int k : {4, 1, 6, 0}) {
      // Index 6 is the first past the extent. This copy writes a zero slice, warns and goes on to
      // the next tuple, where the ranked copy stops with status 10.
      auto s = k < 6 ? run(in, uint64_t(k) * 56, 56) : std::vector<uint8_t>(56, 0);
      want.insert(want.end(), s.begin(), s.end());
    }
    EXPECT_EQ(r.elements, want) << sig;
    unsigned warnings = 0;
    // The bad index is tuple 2, which the line reports as b: 2. Exactly one such line is expected,
    // so the valid tuples must not log it.
    for (auto const& m : cap.messages()) warnings += m.text.find(":200:WARNING:Index set at b: 2, h: 0, w: 0") != std::string::npos;
    EXPECT_EQ(warnings, 1u) << sig;
  }
  // d + k outside 1..4: line 384 and 2.
  cap.clear();
  auto r = runner.run("GatherNd@fB*2.fi*2", {in, ints({0, 0, 0}, {1, 1, 1, 3}), one(2)}, out_of("fB", {1, 1, 1, 1}));
  // Three components and batch_dims 2 make 5, more than the four axes of the input.
  EXPECT_EQ(low_byte(r.status), 2u);
  EXPECT_TRUE(cap.contains("gather_nd:384::ERROR:invalid combination of indices and input rank! Exiting..."));
}

TEST(GatherNdTransposed, BlocksOfSixtyFourAndTheirTails) {
  OpRunner runner;
  zp_test::LogCapture cap;
  auto in = tensor_of("fB", {5, 2, 3, 4}, 7);
  // 64 is one full block, 65 and 100 add a tail to it, and 7 has no block at all.
  for (uint32_t K : {64u, 65u, 100u, 7u}) {
    std::mt19937 rng(K);
    std::vector<int32_t> v(K);
    for (auto& x : v) x = int32_t(rng() % 5);
    // Both placed values wrap to entry 4. Position 3 lies in the block, or in the tail when K is
    // 7.
    v[3] = -1;
    v[K - 1] = -1;  // in the tail (or the block when K = 64)
    for (std::string sig : {"GatherNd.idxT@fB*2.fi*4", "GatherNd.idxT@FB*2.Fi.fi*3"}) {
      const bool tcm = sig.find("FB") != std::string::npos;
      OpTensor x = in;
      if (tcm) x.tag = "FB";
      OpTensor idx = ints(v, {1, 1, 1, K}, tcm ? "Fi" : "fi");
      auto r = runner.run(sig, {x, idx, one(0), one(4), one(2)}, out_of(x.tag, {K, 2, 3, 4}));
      ASSERT_EQ(r.status, 0) << sig << " K " << K;
      std::vector<uint8_t> want;
      for (int32_t e : v) {
        // The model wraps by adding the extent once, so -1 reads the 24 elements from 96.
        auto sl = run(in, uint64_t(e < 0 ? e + 5 : e) * 24, 24);
        want.insert(want.end(), sl.begin(), sl.end());
      }
      EXPECT_EQ(r.elements, want) << sig << " K " << K;
    }
  }
  // batch_dims 1 with Q 2: the tuple number is the batch coordinate.
  auto in3 = tensor_of("fH", {1, 70, 3, 5}, 8);
  // Each tuple selects inside its own batch entry of 3 * 5 elements: k = 5 has index 2 and starts
  // at (5 * 3 + 2) * 5 = 85.
  std::vector<int32_t> v(70);
  for (uint32_t k = 0; k < 70; ++k) v[k] = int32_t(k % 3);
  auto r = runner.run("GatherNd.idxT@fH*2.fi*4", {in3, ints(v, {1, 1, 1, 70}), one(1), one(3), one(2)},
                      out_of("fH", {1, 70, 1, 5}));
  ASSERT_EQ(r.status, 0);
  std::vector<uint8_t> want;
  for (uint32_t k = 0; k < 70; ++k) {
    auto sl = run(in3, (uint64_t{k} * 3 + uint64_t(v[k])) * 5, 5);
    want.insert(want.end(), sl.begin(), sl.end());
  }
  EXPECT_EQ(r.elements, want);
  // depth 4, r = 0: the last element (offset B) is copied; B + 1 fails at lane 5 of a block's first vector.
  std::vector<int32_t> t(4 * 64, 0);
  // Components of one tuple are a whole row apart: component m of tuple k sits at m * 64 + k, so
  // the last component of tuple 5 is word 197. Tuples that are not set stay (0, 0, 0, 0), which is
  // valid.
  auto set = [&](uint32_t k, std::vector<int32_t> c) {
    for (uint32_t m = 0; m < 4; ++m) t[m * 64 + k] = c[m];
  };
  set(2, {4, 1, 2, 3});
  r = runner.run("GatherNd.idxT@fB*2.fi*4", {in, ints(t, {1, 1, 4, 64}), one(0), one(4), one(2)},
                 out_of("fB", {1, 1, 1, 64}));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements[2], in.elements[119]);
  set(5, {4, 1, 2, 4});
  cap.clear();
  r = runner.run("GatherNd.idxT@fB*2.fi*4", {in, ints(t, {1, 1, 4, 64}), one(0), one(4), one(2)},
                 out_of("fB", {1, 1, 1, 64}));
  EXPECT_EQ(low_byte(r.status), 10u);
  EXPECT_TRUE(cap.contains("gather_nd:613::ERROR:Index set at b: 0, h: 0, w: 5 access data out-of-bound of input! Try to access data with (offset, length) = (120, 1), max access bound: 120"));
  cap.clear();
  r = runner.run("GatherNd.idxT@fB*2.fi*4", {in, ints({0}, {1, 1, 1, 1}), one(0), one(5), one(2)}, out_of("fB", {1, 1, 1, 1}));
  EXPECT_EQ(low_byte(r.status), 2u);
  EXPECT_TRUE(cap.contains("gather_nd:485::ERROR:invalid combination of indices and input rank! Exiting..."));
}

// Transposed indices, 100 tuples: one block of 64 (first and second vector
// of 32), then a tail of 32 and 4. A bad tuple names its part by its line,
// fails with 10, and the tuples copied before it in copy order (first vector
// j, second vector j, then the tail in order) keep their slices; no other.
TEST(GatherNdTransposed, EachPartOfTheCopyHasItsOwnOutOfBoundsLine) {
  constexpr uint32_t K = 100;
  struct Case {
    // The tuple made invalid, followed by the number that its error line has to carry.
    uint32_t bad;
    int line;
  };
  // Tuple 37 is lane 5 of the second vector, 70 is in the tail of 32, 98 in the last four, and 5
  // in the first vector.
  for (Case c : {Case{37, 620}, Case{70, 710}, Case{98, 719}, Case{5, 613}}) {
    SCOPED_TRACE(c.line);
    ops_int_test::Tensors ts;
    auto& in = ts.make<QuantUint8Tensor>({5, 2, 3, 4});
    // The values run from 1 to 120, so none equals the 0xEE that marks an untouched output byte.
    for (uint32_t o = 0; o < 120; ++o) static_cast<uint8_t*>(in.raw_data())[o] = uint8_t(o + 1);
    auto& idx = ts.make<Int32Tensor>({1, 1, 4, K});
    for (uint32_t k = 0; k < K; ++k) {
      // 7 and 120 have no common factor, so the 100 tuples select 100 different elements and a
      // slice written to the wrong place cannot match by chance.
      const uint32_t o = (k * 7) % 120;  // element o at (o / 24, o / 12 % 2, o / 4 % 3, o % 4)
      const int32_t co[4] = {int32_t(o / 24), int32_t(o / 12 % 2), int32_t(o / 4 % 3), int32_t(o % 4)};
      for (uint32_t m = 0; m < 4; ++m) ops_int_test::at(idx, 0, 0, m, k) = co[m];
    }
    ops_int_test::at(idx, 0, 0, 0, c.bad) = 5;  // batch 5 of 5: past the last element (119)
    auto scalar = [&](int32_t v) -> Int32Tensor& {
      auto& t = ts.make<Int32Tensor>({1, 1, 1, 1});
      ops_int_test::at(t, 0, 0, 0, 0) = v;
      return t;
    };
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, K});
    // Must be done before the call. What still holds 0xEE afterwards was not written.
    std::memset(out.raw_data(), 0xEE, K);
    zp_test::LogCapture cap(0);
    EXPECT_EQ((gather_nd_idxT_sarn<QuantUint8Tensor, Int32Tensor>(out, in, idx, scalar(0), scalar(4), scalar(2))),
              10);
    // Only the first coordinate was changed, so the rest of the offset remains: tuple 37 had
    // element 19 (259 % 120), and 5 * 24 + 19 = 139 is the offset reported.
    const uint32_t o = (c.bad * 7) % 120 % 24 + 120;
    EXPECT_TRUE(cap.contains("gather_nd:" + std::to_string(c.line) + "::ERROR:Index set at b: 0, h: 0, w: " +
                             std::to_string(c.bad) +
                             " access data out-of-bound of input! Try to access data with (offset, length) = (" +
                             std::to_string(o) + ", 1), max access bound: 120\n"));
    std::vector<bool> before(K, false);
    if (c.bad < 64) {
      // The two vectors of a block are copied in step: 0, 32, 1, 33 and so on. If tuple 37 is bad,
      // 0 to 5 and 32 to 36 are already written; lane 5 of the first vector comes just before it.
      // If tuple 5 is bad, neither 5 nor 37 is written.
      const uint32_t j = c.bad % 32;
      for (uint32_t i = 0; i < j; ++i) before[i] = before[32 + i] = true;
      if (c.bad >= 32) before[j] = true;
    } else {
      // The block is finished before the tail starts, and the tail runs in order, so everything
      // below the bad tuple is present.
      for (uint32_t k = 0; k < c.bad; ++k) before[k] = true;
    }
    auto const* got = static_cast<uint8_t const*>(out.raw_data());
    for (uint32_t k = 0; k < K; ++k) EXPECT_EQ(got[k], before[k] ? uint8_t((k * 7) % 120 + 1) : 0xEE) << k;
  }
}

TEST(GatherNdConstant, PreparedOffsetsAndCroutonRows) {
  OpRunner runner;
  zp_test::LogCapture cap;
  auto h = tensor_of("fe", {1, 1, 1, 10}, 9);
  auto r = runner.run("GatherNd.constIdx@fe*2.fi*2", {h, ints({0, 6, 3}, {1, 1, 1, 3}), one(3)}, out_of("fe", {1, 1, 1, 9}));
  ASSERT_EQ(r.status, 0);
  std::vector<uint8_t> want;
  for (uint64_t o : {0, 6, 3}) {
    // The indices are element offsets already, and the scalar operand 3 is the slice length. No
    // multiplication by a stride takes place, so slices may overlap or start anywhere.
    auto sl = run(h, o, 3);
    want.insert(want.end(), sl.begin(), sl.end());
  }
  EXPECT_EQ(r.elements, want);
  r = runner.run("GatherNd.constIdx.tcm@Fe*2.fi*2", {as_tag(h, "Fe"), ints({0, 8, 3}, {1, 1, 1, 3}), one(3)},
                 out_of("Fe", {1, 1, 1, 9}));
  EXPECT_EQ(low_byte(r.status), 255u);  // 8 + 3 passes the input
  // Crouton rows: D 64 and 40, a record at h 9, w 3.
  for (uint32_t D : {64u, 40u}) {
    OpTensor c = tensor_of("ci", {2, 12, 5, D}, D);
    c.constant = true;
    // Each record has four words, and the first three are the coordinates used below. Record (1,
    // 9, 3) selects row (1 * 12 + 9) * 5 + 3 = 108, and (1, 11, 4) selects row 119, the last of
    // 120.
    std::vector<int32_t> recs = {0, 0, 0, 0, 1, 9, 3, 0, 1, 11, 4, 0};
    for (std::string sig : {"GatherNd.constIdx_crt2flat@fi.ci.fi*2", "GatherNd.constIdx_crt2flat.aligned@fi.ci.fi*2"}) {
      r = runner.run(sig, {c, ints(recs, {1, 1, 3, 4}), one(int32_t(D))}, out_of("fi", {1, 1, 3, D}));
      // 40 leaves a remainder of 8, so the aligned form must refuse it while the plain form copies
      // it. At 64 both have to give the same rows.
      if (sig.find("aligned") != std::string::npos && D % 32 != 0) {
        EXPECT_EQ(low_byte(r.status), 255u) << sig;  // aligned rows need D a multiple of 32
        continue;
      }
      ASSERT_EQ(r.status, 0) << sig << " D " << D;
      std::vector<uint8_t> w;
      for (int i = 0; i < 3; ++i) {
        // Offsets are computed as if the input were stored row after row, in the order the test
        // supplies its elements. The last factor D turns a row number into an element offset.
        auto sl = run(c, ((uint64_t(recs[4 * i]) * 12 + uint64_t(recs[4 * i + 1])) * 5 + uint64_t(recs[4 * i + 2])) * D, D);
        w.insert(w.end(), sl.begin(), sl.end());
      }
      EXPECT_EQ(r.elements, w) << sig << " D " << D;
    }
  }
  OpTensor c = tensor_of("ci", {1, 2, 2, 64}, 3);
  c.constant = true;
  cap.clear();
  r = runner.run("GatherNd.constIdx_crt2flat@fi.ci.fi*2", {c, ints({0, 0, 0, 0}, {1, 1, 1, 4}), one(48)},
                 out_of("fi", {1, 1, 1, 64}));
  // The length operand is 48 while the rows of the input have 64 elements. This mismatch has its
  // own status, 7, and its own line.
  EXPECT_EQ(low_byte(r.status), 7u);
  EXPECT_TRUE(cap.contains("gather_nd:349::ERROR:Unsupported configuration for crouton2flat gatherND"));
}

}  // namespace
}  // namespace gather_nd_test
}  // namespace ops_int_test
