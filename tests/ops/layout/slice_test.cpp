// Batch-reducing and contiguous slices: the registered table, the worked
// examples of each form, the contiguous slice over one and three batches,
// and the windows and runs refused with the output unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/layout/slice.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"


namespace ops_int_test {
namespace slice_test {
namespace {

// Checks the slice ops in two ways: by signature string through OpRunner, and by direct calls to
// the implementations on operands built here. Expected bytes come from index arithmetic on the
// input (at5 or index_of, then slice_of), so they don't depend on how an op does its copy. Direct
// calls take outputs from Tensors and start and size operands from Shapes, which keeps these alive
// for the length of a test. Refusal tests run the failing calls before a succeeding call on the
// same output, because untouched can hold just as long as nothing has been written to it.
TEST(SliceSignatures, TheRegisteredTable) {
  std::set<std::string> want;
  // Six element letters in two memory forms give 12 rows; with the 2 any-axis rows and the 8
  // contiguous ones below that makes the 22 expected from the count.
  for (std::string e : {"B", "H", "e", "g", "f", "i"}) {
    want.insert("Slice_reduce_batch@f" + e + ".f5" + e + ".s5.s4");
    want.insert("Slice_reduce_batch@F" + e + ".F5" + e + ".s5.s4");
  }
  want.insert("Slice_any_axis_reduce_batch@fB.f5B.s5.s4");
  want.insert("Slice_any_axis_reduce_batch@FB.F5B.s5.s4");
  for (std::string e : {"B", "b", "H", "h", "e", "g", "f", "i"}) want.insert("Slice_contig.tcm@F" + e + "*2.s4*2");
  trisk::register_builtin_ops();
  std::set<std::string> got;
  // n counts rows while got is a set, so a signature registered twice raises n to 23 but leaves
  // got equal to want. Both comparisons at the end are needed to notice it.
  unsigned n = 0;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path comes with a length, so the string is built from both rather than read up to a
    // terminator.
    if (std::string(rec->short_path, rec->short_path_len) != "layout/slice.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i, ++n) {
      auto const& e = rec->impls[i];
      // sig_off and name_off are offsets into the character pools of this record, and each string
      // is read up to its terminating zero; the tag below has an explicit length instead.
      const std::string sig = rec->sigs + e.sig_off, name = rec->names + e.name_off;
      got.insert(sig);
      // Just the low byte is compared, so the remaining bits of the field may change without
      // failing here.
      EXPECT_EQ(e.size_align_code & 0xFF, 0x62u) << sig;
      // The name is the signature up to the '@' behind "q::": "Slice_contig.tcm@FB*2.s4*2" must be
      // named "q::Slice_contig.tcm".
      EXPECT_EQ(name, "q::" + sig.substr(0, sig.find('@'))) << sig;
      EXPECT_EQ(std::string(e.tag, e.tag_len), "core") << sig;
    }
  }
  EXPECT_EQ(n, 22u);
  EXPECT_EQ(got, want);
}

// Start and size operands carry their values as the dims of a constant, not as element data.
OpTensor shape(std::string tag, std::vector<uint32_t> dims) { return konst(tag, dims); }

// Row-major index of an element in a 5D input. D[0] plays no part, so a batch past the end isn't
// noticed here. For D = 2x3x4x5x6 and (1, 1, 2, 0, 3) the steps are 4, 18, 90 and then 90 * 6 + 3
// = 543.
uint32_t at5(std::vector<uint32_t> const& D, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  return (((a * D[1] + b) * D[2] + c) * D[3] + d) * D[4] + e;
}

// first and n count elements and es is the bytes in one. The iterators aren't checked, so first +
// n must stay within the input: with es = 2, first = 120 and n = 120 the bytes are 240 to 479.
std::vector<uint8_t> slice_of(std::vector<uint8_t> const& in, unsigned es, uint32_t first, uint32_t n) {
  return {in.begin() + first * es, in.begin() + (first + n) * es};
}

// The window starts inside each of the last four axes or at 0 and ends exactly at their limits: 1
// + 2 = 3, 2 + 2 = 4, 0 + 5 = 5 and 3 + 3 = 6. It takes 3 of the 6 elements in a row, so a single
// contiguous copy could not produce it.
TEST(SliceReduceBatch, TheReferenceTakesAnyWindow) {
  OpRunner runner;
  const std::vector<uint32_t> D = {2, 3, 4, 5, 6};
  OpTensor in = tensor_of("f5i", D, 11);
  for (char const* tags : {"fi.f5i", "Fi.F5i"}) {
    const std::string t = tags;
    // Both tags are cut from one string: "fi.f5i" gives "f5i" for the input here and "fi" for the
    // output below.
    in.tag = t.substr(3);
    auto r = runner.run("Slice_reduce_batch@" + t + ".s5.s4", {in, shape("s5", {1, 1, 2, 0, 3}), shape("s4", {2, 2, 5, 3})},
                        out_of(t.substr(0, 2), {2, 2, 5, 3}));
    ASSERT_EQ(r.load, 0) << t;
    ASSERT_EQ(r.status, 0) << t;
    std::vector<uint8_t> want;
    for (uint32_t i0 = 0; i0 < 2; ++i0)
      for (uint32_t i1 = 0; i1 < 2; ++i1)
        for (uint32_t i2 = 0; i2 < 5; ++i2)
          for (uint32_t i3 = 0; i3 < 3; ++i3) {
            // Batch 1 is fixed by the first start word; the four output axes run over input axes 1
            // to 4, each shifted by its start.
            const auto e = slice_of(in.elements, 4, at5(D, 1, 1 + i0, 2 + i1, i2, 3 + i3), 1);
            want.insert(want.end(), e.begin(), e.end());
          }
    EXPECT_EQ(r.elements, want) << t;
  }
}

TEST(SliceReduceBatch, TheTypedFormsCopyFromTheStartOfTheBatch) {
  OpRunner runner;
  const std::vector<uint32_t> D = {3, 2, 3, 4, 5};
  uint32_t seed = 20;
  // The letter i is left out because its signature honours the full window, as the test before
  // shows.
  for (std::string e : {"B", "H", "e", "g", "f"}) {
    for (std::string m : {"f", "F"}) {
      OpTensor in = tensor_of(m + "5" + e, D, seed++);
      for (auto s1 : {0u, 1u}) {  // s1 takes no part in the typed copy
        auto r = runner.run("Slice_reduce_batch@" + m + e + "." + m + "5" + e + ".s5.s4",
                            {in, shape("s5", {1, s1, 0, 0, 0}), shape("s4", {2, 3, 4, 5})}, out_of(m + e, {2, 3, 4, 5}));
        ASSERT_EQ(r.load, 0) << e << m;
        ASSERT_EQ(r.status, 0) << e << m;
        const unsigned es = element_bytes(in.tag);
        // One batch is 2 * 3 * 4 * 5 = 120 elements, so batch 1 starts at element 120. With s1 = 1
        // the full offset would be 180, yet the same 120 elements from 120 on are expected.
        EXPECT_EQ(r.elements, slice_of(in.elements, es, at5(D, 1, 0, 0, 0, 0), 120)) << e << m << s1;
      }
    }
  }
}

TEST(SliceReduceBatch, TheAnyAxisFormCopiesOneRunFromTheFullOffset) {
  OpRunner runner;
  const std::vector<uint32_t> D = {2, 3, 4, 5, 6};
  for (char const* m : {"f", "F"}) {
    OpTensor in = tensor_of(std::string(m) + "5B", D, 31);
    auto r = runner.run(std::string("Slice_any_axis_reduce_batch@") + m + "B." + m + "5B.s5.s4",
                        {in, shape("s5", {0, 1, 0, 0, 0}), shape("s4", {1, 4, 5, 6})}, out_of(std::string(m) + "B", {1, 4, 5, 6}));
    ASSERT_EQ(r.status, 0);
    // Start (0, 1, 0, 0, 0) is element 1 * 4 * 5 * 6 = 120, and the run of 120 covers exactly
    // index 1 of axis 1.
    EXPECT_EQ(r.elements, slice_of(in.elements, 1, at5(D, 0, 1, 0, 0, 0), 120));
    // A run from the middle of a row.
    r = runner.run(std::string("Slice_any_axis_reduce_batch@") + m + "B." + m + "5B.s5.s4",
                   {in, shape("s5", {1, 2, 3, 1, 4}), shape("s4", {1, 1, 2, 5})}, out_of(std::string(m) + "B", {1, 1, 2, 5}));
    ASSERT_EQ(r.status, 0);
    // Start (1, 2, 3, 1, 4) is element 116 * 6 + 4 = 700, so the output holds 700 to 709: two
    // elements ending one row, a full row of 6, and two of the next. A window of 2 rows by 5 would
    // hold other elements.
    EXPECT_EQ(r.elements, slice_of(in.elements, 1, at5(D, 1, 2, 3, 1, 4), 10));
  }
}

TEST(SliceContig, OneCopyPerOutputBatch) {
  OpRunner runner;
  struct C {
    std::vector<uint32_t> in, start, out;
  };
  // In each case the part taken from a batch is one unbroken run. In the second, a run is 2 * 3 *
  // 4 = 24 elements beginning 24 into its batch, and the next one begins a whole input batch of 72
  // further on.
  const std::vector<C> cases = {
      {{5, 2, 3, 4}, {1, 0, 0, 0}, {3, 2, 3, 4}},  // batches 1, 2 and 3
      {{4, 6, 3, 4}, {1, 2, 0, 0}, {3, 2, 3, 4}},  // rows 2 and 3 of batches 1 to 3
      {{4, 6, 3, 4}, {2, 3, 0, 0}, {1, 3, 3, 4}},  // one batch: one copy
      {{2, 3, 4, 5}, {1, 2, 3, 0}, {1, 1, 1, 5}},
  };
  uint32_t seed = 50;
  for (std::string e : {"B", "b", "H", "h", "e", "g", "f", "i"}) {
    const std::string tag = "F" + e;
    const unsigned es = element_bytes(tag);
    for (auto const& c : cases) {
      OpTensor in = tensor_of(tag, c.in, seed++);
      // The second shape operand is 9x9x9x9 for all cases, larger than the inputs, while the
      // result follows the output's own dims. The size operand therefore has no effect on this
      // form.
      auto r = runner.run("Slice_contig.tcm@" + tag + "*2.s4*2", {in, shape("s4", c.start), shape("s4", {9, 9, 9, 9})},
                          out_of(tag, c.out));
      ASSERT_EQ(r.load, 0) << tag;
      ASSERT_EQ(r.status, 0) << tag;
      std::vector<uint8_t> want;
      for (uint32_t b = 0; b < c.out[0]; ++b)
        for (uint32_t h = 0; h < c.out[1]; ++h)
          for (uint32_t w = 0; w < c.out[2]; ++w)
            for (uint32_t d = 0; d < c.out[3]; ++d) {
              // The expectation is gathered element by element over all four axes, so it assumes
              // nothing about runs.
              const auto x = slice_of(in.elements, es,
                                      index_of(c.in, c.start[0] + b, c.start[1] + h, c.start[2] + w, c.start[3] + d), 1);
              want.insert(want.end(), x.begin(), x.end());
            }
      EXPECT_EQ(r.elements, want) << tag << " " << c.out[0];
    }
  }
}

// ---- Refusals --------------------------------------------------------------

// Shape operands for direct calls.
class Shapes {
 public:
  Shapes() : g_(std::make_unique<Graph>(7)) {}
  template <unsigned N>
  TensorShape<N>& make(std::vector<uint32_t> dims) {
    // The definition starts zeroed and gets the first N entries of dims, which must have at least
    // that many because the access is unchecked.
    OutputDef def{};
    def.rank = N;
    for (unsigned i = 0; i < N; ++i) def.max_sizes[i] = dims[i];
    auto t = std::make_unique<TensorShape<N>>(nullptr, def, *g_);
    // The reference is taken before the pointer moves into held_. It stays valid when the vector
    // grows, since that relocates the pointers and not the shapes.
    TensorShape<N>& r = *t;
    held_.push_back(std::move(t));
    return r;
  }

 private:
  // Declared before held_ so that it is destroyed after it: the shapes were constructed with a
  // reference to this graph.
  std::unique_ptr<Graph> g_;
  std::vector<std::unique_ptr<Tensor>> held_;
};

TEST(SliceRefusals, WindowsPastTheInputLeaveTheOutputUnchanged) {
  zp_test::LogCapture cap(0);
  Tensors ts;
  Shapes sh;
  auto& in5 = ts.make<Int32Tensor_5D>({2, 3, 4, 5, 6});
  auto& out = ts.make<Int32Tensor>({2, 2, 5, 3});
  auto& size = sh.make<4>({2, 2, 5, 3});
  // Each start breaks one axis of an otherwise fitting window. In the last, 0xFFFFFFFF + 3 wraps
  // to 2 in 32 bits, which would pass as being within 6, so the refusal must not rest on a wrapped
  // sum.
  for (std::vector<uint32_t> s : std::vector<std::vector<uint32_t>>{{2, 1, 2, 0, 3},      // batch 2 of 2
                                                                    {1, 2, 2, 0, 3},      // rows 2..3 of 3
                                                                    {1, 1, 3, 0, 3},      // 3 + 2 > 4
                                                                    {1, 1, 2, 1, 3},      // 1 + 5 > 5
                                                                    {1, 1, 2, 0, 4},      // 4 + 3 > 6
                                                                    {1, 1, 2, 0, 0xFFFFFFFFu}}) {
    auto& start = sh.make<5>(s);
    // Cleared for each start, so the message found below belongs to this call and not to an
    // earlier one.
    cap.clear();
    EXPECT_NE(slice_shape_reduce_batch_impl_ref(out, in5, start, size), 0) << s[1];
    EXPECT_TRUE(untouched(out));
    EXPECT_TRUE(cap.contains("the window leaves"));
  }
  // The window fits the input here, but its third extent of 5 exceeds the output's 4.
  auto& small = ts.make<Int32Tensor>({2, 2, 4, 3});
  EXPECT_NE(slice_shape_reduce_batch_impl_ref(small, in5, sh.make<5>({1, 1, 2, 0, 3}), size), 0);
  EXPECT_TRUE(untouched(small));
  // A zero extent copies nothing and succeeds.
  EXPECT_EQ(slice_shape_reduce_batch_impl_ref(out, in5, sh.make<5>({9, 9, 9, 9, 9}),
                                              sh.make<4>({0, 2, 5, 3})),
            0);
  // The start of 9s lies outside the input, so the zero extent decides the result before the
  // bounds do.
  EXPECT_TRUE(untouched(out));
}

TEST(SliceRefusals, RunsPastEitherStorageLeaveTheOutputUnchanged) {
  zp_test::LogCapture cap(0);
  Tensors ts;
  Shapes sh;
  auto& in = ts.make<QuantUint16Tensor_5D>({3, 2, 3, 4, 5});
  auto& out = ts.make<QuantUint16Tensor>({2, 3, 4, 5});
  auto& whole = sh.make<4>({2, 3, 4, 5});
  // Batch 3 of 3, and a run of two batches from batch 2.
  EXPECT_NE(slice_shape_reduce_batch_impl(out, in, sh.make<5>({3, 0, 0, 0, 0}), whole), 0);
  // The input holds 360 elements and this run is 240. From batch 2 it would end at 240 + 240 = 480
  // and is refused; from batch 1 it ends at exactly 360 and is taken.
  auto& twice = ts.make<QuantUint16Tensor>({4, 3, 4, 5});
  EXPECT_NE(slice_shape_reduce_batch_impl(twice, in, sh.make<5>({2, 0, 0, 0, 0}), sh.make<4>({4, 3, 4, 5})), 0);
  EXPECT_TRUE(untouched(twice));
  EXPECT_EQ(slice_shape_reduce_batch_impl(twice, in, sh.make<5>({1, 0, 0, 0, 0}), sh.make<4>({4, 3, 4, 5})), 0);
  // A run longer than the output.
  EXPECT_NE(slice_shape_reduce_batch_impl(out, in, sh.make<5>({0, 0, 0, 0, 0}),
                                          sh.make<4>({3, 3, 4, 5})),
            0);
  // Covers both refused calls on out: the start at batch 3, and the run of 180 elements for an
  // output of 120.
  EXPECT_TRUE(untouched(out));
  EXPECT_TRUE(cap.contains("the run leaves the input or exceeds the output"));
  EXPECT_EQ(slice_shape_reduce_batch_impl(out, in, sh.make<5>({1, 0, 0, 0, 0}), whole), 0);

  auto& in8 = ts.make<QuantUint8Tensor_5D>({2, 3, 4, 5, 6});
  auto& o8 = ts.make<QuantUint8Tensor>({1, 1, 2, 6});
  auto& z = sh.make<4>({1, 1, 2, 6});
  // The first start is element 715, and 715 + 12 passes the 720 in the input. The second is
  // element 360, whose run would fit the storage, but index 3 is outside an axis of 3: coordinates
  // count as well as the run's end.
  for (std::vector<uint32_t> s : std::vector<std::vector<uint32_t>>{{1, 2, 3, 4, 1},  // runs past the end
                                                                    {0, 3, 0, 0, 0},
                                                                    {0, 0, 0, 0, 6},
                                                                    {0xFFFFFFFFu, 0, 0, 0, 0}}) {
    EXPECT_NE(slice_any_axis_shape_reduce_batch_impl(o8, in8, sh.make<5>(s), z), 0) << s[1];
    EXPECT_TRUE(untouched(o8));
  }
  // Element 118 * 6 = 708 plus 12 ends at exactly 720, the last start at which this run fits.
  EXPECT_EQ(slice_any_axis_shape_reduce_batch_impl(o8, in8, sh.make<5>({1, 2, 3, 3, 0}), z), 0);
}

TEST(SliceRefusals, ContiguousWindowsPastTheInputAndBatchZero) {
  zp_test::LogCapture cap(0);
  Tensors ts;
  Shapes sh;
  auto& in = ts.make<QuantUint8Tensor_TCM>({4, 6, 3, 4});
  // The copy in fill stays at hand as the reference for the bytes compared further down.
  const auto fill = noise(in.total_storage_bytes(), 4);
  std::memcpy(in.raw_data(), fill.data(), fill.size());
  auto& out = ts.make<QuantUint8Tensor_TCM>({3, 2, 3, 4});
  auto& size = sh.make<4>({3, 2, 3, 4});
  // One axis fails in each: 2 + 3 > 4, 5 + 2 > 6, 1 + 3 > 3, and a start that wraps to 3 when 4 is
  // added in 32 bits.
  for (std::vector<uint32_t> s : std::vector<std::vector<uint32_t>>{{2, 0, 0, 0},  // batches 2..4 of 4
                                                                    {0, 5, 0, 0},
                                                                    {0, 0, 1, 0},
                                                                    {0, 0, 0, 0xFFFFFFFFu}}) {
    EXPECT_NE(slice_contiguous_impl(out, in, sh.make<4>(s), size), 0) << s[1];
    EXPECT_TRUE(untouched(out));
  }
  EXPECT_TRUE(cap.contains("the window leaves the input"));
  // An output of two batches over storage for three: each batch's share is
  // floor(3 / 2) = 1 byte, from the start of input batches 0 and 1; the
  // third byte is left as it was.
  auto& uneven = ts.make<QuantUint8Tensor_TCM>({3, 1, 1, 1});
  // The dims change after the tensor was made for three batches, which is what separates the batch
  // count from the storage size.
  const_cast<Shape<4>*>(uneven.shape_ptr())->dims[0] = 2;
  EXPECT_EQ(slice_contiguous_impl(uneven, in, sh.make<4>({0, 0, 0, 0}), size), 0);
  auto const* ub = static_cast<uint8_t const*>(uneven.raw_data());
  EXPECT_EQ(ub[0], fill[0]);
  EXPECT_EQ(ub[1], fill[6 * 3 * 4]);
  EXPECT_EQ(ub[2], kCanary);
  // With zero output batches the call succeeds even for a start outside the input.
  auto& none = ts.make<QuantUint8Tensor_TCM>({0, 2, 3, 4});
  EXPECT_EQ(slice_contiguous_impl(none, in, sh.make<4>({9, 9, 9, 9}), size), 0);
  // The window ends exactly at the input's limits, 1 + 3 = 4 and 4 + 2 = 6. The check after it
  // also shows that untouched does notice a write.
  EXPECT_EQ(slice_contiguous_impl(out, in, sh.make<4>({1, 4, 0, 0}), size), 0);
  EXPECT_FALSE(untouched(out));
}

TEST(SliceLog, TheReferenceWarnsAndEachFormTracesItsShapes) {
  Tensors ts;
  Shapes sh;
  auto& in5 = ts.make<Int32Tensor_5D>({2, 3, 4, 5, 6});
  auto& out = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& in8 = ts.make<QuantUint8Tensor_5D>({2, 3, 4, 5, 6});
  auto& o8 = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
  // This is the last element of the input, so a window of extent 1 on each axis still fits.
  auto& start = sh.make<5>({1, 2, 3, 4, 5});
  auto& one = sh.make<4>({1, 1, 1, 1});
  {
    // At level 1 the warning is captured and the shape traces are not; level 11 below brings them
    // in. The braces end this capture before the next one begins.
    zp_test::LogCapture cap(1);
    EXPECT_EQ(slice_shape_reduce_batch_impl_ref(out, in5, start, one), 0);
    EXPECT_TRUE(cap.contains("slice:29:WARNING:Slice_shape uses reference codes\n"));
    EXPECT_FALSE(cap.contains("input shape"));
  }
  zp_test::LogCapture cap(11);
  EXPECT_EQ(slice_shape_reduce_batch_impl_ref(out, in5, start, one), 0);
  EXPECT_TRUE(cap.contains("slice:30:input shape 2x3x4x5x6\n"));
  EXPECT_TRUE(cap.contains("slice:31:start shape 1x2x3x4x5\n"));
  EXPECT_TRUE(cap.contains("slice:32:output size shape 1x1x1x1\n"));
  EXPECT_EQ(slice_any_axis_shape_reduce_batch_impl(o8, in8, start, one), 0);
  // Both inputs have the same dims, so the number after "slice:" is what tells this form's trace
  // from the reference's. It is part of the matched text, and a changed number fails the test even
  // when the shapes are right.
  EXPECT_TRUE(cap.contains("slice:88:input shape 2x3x4x5x6\n"));
  EXPECT_TRUE(cap.contains("slice:90:output size shape 1x1x1x1\n"));
}

}  // namespace
}  // namespace slice_test
}  // namespace ops_int_test
