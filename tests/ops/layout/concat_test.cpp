// Concat: flat, packed-weight and crouton joins through the exported
// interface against an element join computed here, the axis and the checks
// with their lines, the DMA words and a DMA fault, the reference
// conversions, and the depth interleave kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/concat_interleave.h"
#include "ops/layout/concat.h"
#include "platform/test_dma.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"
#include "tests/support/graph_fuzz.h"

namespace ops_int_test {
namespace concat_test {
namespace {

// The bytes come from a generator seeded by the caller, so a tag, a shape and a seed give the same
// tensor in each run. Elements lie in (b, h, w, d) order without padding, which is the order
// joined() reads them back in.
OpTensor filled(std::string tag, std::vector<uint32_t> dims, uint32_t seed, bool constant = false) {
  OpTensor t;
  t.tag = std::move(tag);
  t.dims = std::move(dims);
  t.constant = constant;
  const unsigned es = element_bytes(t.tag);
  std::mt19937 rng(seed);
  t.elements.resize(size_t{t.count()} * es);
  for (auto& b : t.elements) b = static_cast<uint8_t>(rng());
  // The search for 'f' starts at index 1, so the leading letter of "fB" does not mark it as real
  // while the second letter of "ff" does. The mask hits the last, most significant byte of an
  // element on a little-endian machine: 0xFF becomes 0x3F, which clears the sign and the top
  // exponent bit, so the exponent cannot be all ones.
  if (t.tag.find('e') != std::string::npos || t.tag.find('g') != std::string::npos ||
      t.tag.find('f', 1) != std::string::npos) {
    // Real values without NaN patterns: a byte join must equal a copy through real values.
    for (size_t i = 0; i + 1 < t.elements.size(); i += es) t.elements[i + es - 1] &= 0x3F;
  }
  return t;
}

// The operators take the axis as a 1x1x1x1 float tensor, not as an integer, so callers can also
// pass fractions, negative values and NaN to test the conversion.
OpTensor axis_of(float v) {
  OpTensor t;
  t.tag = "nf";
  t.dims = {1, 1, 1, 1};
  t.elements.resize(4);
  std::memcpy(t.elements.data(), &v, 4);
  t.constant = true;
  return t;
}

// The element bytes stay empty here. The tests use the result as the description of an output, or
// as an input whose elements, offset and step they fill in afterwards.
OpTensor out_of(std::string tag, std::vector<uint32_t> dims) {
  OpTensor t;
  t.tag = std::move(tag);
  t.dims = std::move(dims);
  return t;
}

// The inputs joined along the axis, element bytes unchanged, (b, h, w, d) order.
std::vector<uint8_t> joined(std::vector<OpTensor> const& ins, unsigned axis, unsigned es, std::vector<uint32_t>* dims) {
  // The extents are summed and handed out before the mismatch check, so a caller gets the joined
  // dims even where the returned bytes are empty.
  std::vector<uint32_t> o = ins[0].dims;
  o[axis] = 0;
  for (auto const& t : ins) o[axis] += t.dims[axis];
  if (dims) *dims = o;
  std::vector<uint8_t> r(size_t{o[0]} * o[1] * o[2] * o[3] * es);
  for (auto const& t : ins)
    for (unsigned k = 0; k < 4; ++k)
      if (k != axis && t.dims[k] != o[k]) return {};  // not a join: no expectation
  // The running start of the current input on the joined axis. An input of extent 0 runs no loop
  // and adds nothing, so its neighbours meet directly.
  uint32_t off = 0;
  for (auto const& t : ins) {
    // The source is read strictly in sequence, and just the destination coordinate on the axis is
    // shifted. With {2,3,4,5} and {2,3,4,3} on axis 3 the output depth is 8, and element (0,0,1,2)
    // of the second input goes to depth 2 + 5 = 7, index 1 * 8 + 7 = 15.
    size_t src = 0;
    for (uint32_t b = 0; b < t.dims[0]; ++b)
      for (uint32_t h = 0; h < t.dims[1]; ++h)
        for (uint32_t w = 0; w < t.dims[2]; ++w)
          for (uint32_t d = 0; d < t.dims[3]; ++d, src += es) {
            uint32_t c[4] = {b, h, w, d};
            c[axis] += off;
            const size_t at = ((size_t{c[0]} * o[1] + c[1]) * o[2] + c[2]) * o[3] + c[3];
            std::memcpy(&r[at * es], &t.elements[src], es);
          }
    off += t.dims[axis];
  }
  return r;
}

// The first index where two byte vectors differ, -1 when they are equal.
long first_difference(std::vector<uint8_t> const& a, std::vector<uint8_t> const& b) {
  // Different sizes give -2, so a comparison with -1 also fails when the output has the wrong
  // length or when joined() returned no expectation.
  if (a.size() != b.size()) return -2;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return long(i);
  return -1;
}

// The list is taken by value, so the caller's inputs stay as they are and can be given to joined()
// or run again. The axis goes in front because it is the first operand of these signatures.
std::vector<OpTensor> with_axis(float axis, std::vector<OpTensor> ins) {
  ins.insert(ins.begin(), axis_of(axis));
  return ins;
}

std::string sig_of(std::string const& tag) { return "Concat@" + tag + ".t." + tag + "*2"; }

// DERIVED from the implementation functions' operand types: what a graph
// producer writes. Signature -> (op name, registration tag).
TEST(ConcatSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  using Row = std::pair<std::string, std::string>;
  // Signatures are the keys, so the comparison at the end finds a missing row, an extra row and a
  // row with another name or tag in one step.
  std::map<std::string, Row> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "layout/concat.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x52u);
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      // The assignment below would silently replace an earlier row of the same signature, so a
      // double registration has to be caught before it.
      EXPECT_EQ(got.count(sig), 0u) << sig;
      got[sig] = {rec->names + rec->impls[i].name_off, std::string(rec->impls[i].tag, rec->impls[i].tag_len)};
    }
  }
  // Just the first letter is raised: "f5B" becomes "F5B" and "cb" becomes "Cb". The arithmetic
  // needs a lower-case ASCII letter there, which the lists below keep to.
  auto upper = [](std::string t) {
    t[0] = static_cast<char>(t[0] - 'a' + 'A');
    return t;
  };
  std::map<std::string, Row> want = {{"Concat@t*4", {"q::Concat", "core"}},
                                     {"Concat@Xpe.t.Xpe*2", {"q::Concat", "core"}},
                                     {"ConcatDim@t*4", {"q::ConcatDim", "core"}}};
  for (std::string t : {"ff", "fi", "fe", "ce", "fg", "cg", "fB", "fb", "fH", "fh", "fs", "ci", "fl", "cB", "cb", "cH"})
    for (std::string x : {t, upper(t)}) want[sig_of(x)] = {"q::Concat", "core"};
  for (std::string t : {"f5B", "f5H", "f5f", "f5e", "f5g"})
    for (std::string x : {t, upper(t)}) want[sig_of(x)] = {"q::Concat", "core"};
  for (std::string t : {"B", "H", "e", "g"})
    for (std::string f : {"f", "F"}) want["ConcatDim@" + f + "5" + t + ".t." + f + t + "*2"] = {"q::ConcatDim", "core"};
  for (std::string x : {"w1H", "W1H"}) {
    want[sig_of(x)] = {"q::Concat", "Qu16_h1w32d32"};
    want["Concat_1h@" + x + ".t." + x + "*2"] = {"q::Concat", "Qu16_h1w32d32"};
  }
  // The single-height form has its own, shorter list of tags, written out in both cases, so a
  // crouton type added to plain Concat does not appear here by itself.
  for (std::string x : {"CB", "cB", "CH", "cH", "Ci", "ci", "Ce", "ce"})
    want["Concat_1h@" + x + ".t." + x + "*2"] = {"q::Concat", "core"};
  EXPECT_EQ(got, want);
}

// ---- Flat ---------------------------------------------------------------

struct FlatCase {
  // One shape per input. They agree except on the axis, otherwise joined() would return nothing to
  // compare with.
  std::vector<std::vector<uint32_t>> dims;
  unsigned axis;
};

// Each tag runs through the whole list of shapes, so a type with 1-, 2- or 4-byte elements meets
// the same row lengths, empty inputs and one-plane joins. The expected bytes come from joined(),
// which shares no code with the operator.
TEST(ConcatFlat, EveryTypeAndAxisEqualsTheElementJoin) {
  OpRunner runner;
  runner.variadic = true;
  const std::vector<FlatCase> cases = {
      {{{2, 3, 4, 5}, {1, 3, 4, 5}, {3, 3, 4, 5}}, 0},
      {{{2, 3, 4, 5}, {2, 1, 4, 5}, {2, 2, 4, 5}}, 1},
      {{{2, 3, 4, 5}, {2, 3, 2, 5}, {2, 3, 7, 5}}, 2},
      {{{2, 3, 4, 5}, {2, 3, 4, 3}, {2, 3, 4, 1}}, 3},
      {{{2, 3, 4, 5}, {2, 3, 4, 0}, {2, 3, 4, 2}}, 3},  // a zero-extent middle input
      {{{2, 3, 4, 5}, {2, 0, 4, 5}, {2, 2, 4, 5}}, 1},
      {{{2, 3, 4, 5}}, 2},                              // one input
      {{{2, 3, 4, 1}}, 3},                              // one plane: the interleave kernel copies it
      {{{2, 3, 4, 1}, {2, 3, 4, 1}}, 3},                // interleave, 2 to 4
      {{{1, 5, 7, 1}, {1, 5, 7, 1}, {1, 5, 7, 1}}, 3},
      {{{2, 3, 3, 1}, {2, 3, 3, 1}, {2, 3, 3, 1}, {2, 3, 3, 1}}, 3},
      {{{2, 3, 3, 1}, {2, 3, 3, 1}, {2, 3, 3, 1}, {2, 3, 3, 1}, {2, 3, 3, 1}}, 3},  // five: one element a row
  };
  // The seed grows with each input built, so the inputs of one join hold different bytes and a
  // swapped or repeated input shows up as a difference.
  uint32_t seed = 1;
  for (char const* tag : {"fB", "fh", "ff", "fg", "FB", "fb", "fH", "fe", "fi", "fs", "Ff", "Fi", "Fe", "Fg", "Fb", "FH",
                          "Fh", "Fs"}) {
    for (auto const& c : cases) {
      std::vector<OpTensor> ins;
      for (auto const& d : c.dims) ins.push_back(filled(tag, d, seed++));
      std::vector<uint32_t> od;
      const auto want = joined(ins, c.axis, element_bytes(tag), &od);
      // The output is declared with the dims that joined() worked out. The operator checks the
      // output's shape, so a shape from elsewhere could fail the run before a byte is compared.
      auto r = runner.run(sig_of(tag), with_axis(float(c.axis), ins), out_of(tag, od));
      const std::string what = std::string(tag) + " axis " + std::to_string(c.axis) + " inputs " +
                               std::to_string(c.dims.size()) + " first " + std::to_string(c.dims[0][3]);
      // Load is asserted before status, because a signature that does not load leaves no run whose
      // status or elements would mean anything.
      ASSERT_EQ(r.load, 0) << what;
      ASSERT_EQ(r.status, 0) << what;
      EXPECT_EQ(r.elements, want) << what;
    }
  }
}

TEST(ConcatFlat, TheAxisIsTruncatedAndOtherAxesAreRefused) {
  OpRunner runner;
  runner.variadic = true;
  // The tests that look just for ERROR lines capture at 0. Those that look for the reference
  // path's WARNING line capture at 1.
  zp_test::LogCapture cap(0);
  auto a = filled("fB", {2, 3, 4, 5}, 7), b = filled("fB", {2, 3, 4, 5}, 8);
  std::vector<uint32_t> od;
  // Truncation goes toward zero: 3.9 is axis 3 and 1.99 is axis 1, and -0.4 becomes 0 and is
  // accepted although it is negative.
  for (auto [value, axis] : {std::pair{3.9f, 3u}, {-0.4f, 0u}, {1.99f, 1u}}) {
    const auto want = joined({a, b}, axis, 1, &od);
    auto r = runner.run(sig_of("fB"), with_axis(value, {a, b}), out_of("fB", od));
    EXPECT_EQ(r.status, 0) << value;
    EXPECT_EQ(r.elements, want) << value;
  }
  // The first two values truncate to 4 and -1, just outside the range. The last two have no usable
  // integer value, so they must be refused and not converted to some valid axis by chance.
  for (float value : {4.0f, -1.0f, 1e10f, NAN}) {
    cap.clear();
    auto r = runner.run(sig_of("fB"), with_axis(value, {a, b}), out_of("fB", {4, 3, 4, 5}));
    EXPECT_NE(r.status, 0) << value;
    EXPECT_TRUE(cap.contains("concat axis")) << value;
  }
}

// Direct calls with tensors over test storage (canaries behind them).
template <class T>
Vector<T const*> further(std::vector<Tensor const*> const& v) {
  // T cannot be deduced from the argument, so the caller names it. The list holds base pointers,
  // which means that each tensor put into it must really be of type T.
  return Vector<T const*>(v.data(), v.size());
}

// The second tensor is valid and the third has height 5 against the output's 4. The inputs count
// from 0 with the first operand, hence "tensor 2" in the line.
TEST(ConcatFlat, TheMismatchLineOfTheExampleAndNothingCopied) {
  Tensors ts;
  auto& axis = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(axis.raw_data()) = 3.0f;
  auto& i0 = ts.make<QuantUint8Tensor>({1, 4, 5, 2});
  auto& i1 = ts.make<QuantUint8Tensor>({1, 4, 5, 3});
  auto& i2 = ts.make<QuantUint8Tensor>({1, 5, 5, 1});
  auto& out = ts.make<QuantUint8Tensor>({1, 4, 5, 6});
  std::vector<Tensor const*> more = {&i1, &i2};
  zp_test::LogCapture cap(0);
  EXPECT_EQ(concat_va_impl(out, axis, i0, further<QuantUint8Tensor>(more)), 2);
  EXPECT_TRUE(cap.contains("concat:374::ERROR:Oops, tensor 2 has mismatched dim 1 (indim=5 outdim=4)"));
  // The output has 4 * 5 * 6 = 120 one-byte elements. With all of them still canaries, the check
  // of the last input must have come before the copy of the first two, which fit.
  auto const* o = static_cast<uint8_t const*>(out.raw_data());
  for (unsigned i = 0; i < 120; ++i) ASSERT_EQ(o[i], kCanary) << i;
}

TEST(ConcatFlat, TheGenericInstanceRefusesRanksAboveFour) {
  Tensors ts;
  auto& axis = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& i0 = ts.make<QuantUint8Tensor_5D>({1, 2, 3, 4, 5});
  auto& out = ts.make<QuantUint8Tensor_5D>({2, 2, 3, 4, 5});
  std::vector<Tensor const*> more = {&i0};
  zp_test::LogCapture cap(0);
  // The explicit <Tensor> picks the generic instance, as deduction would pick the concrete 5-D
  // one. The shapes do form a join on the first axis (1 + 1 = 2), so the rank is what causes the
  // refusal.
  EXPECT_EQ(concat_va_impl<Tensor>(out, axis, i0, further<Tensor>(more)), 2);
  EXPECT_TRUE(cap.contains("concat of tensors above rank 4"));
  EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[0], kCanary);
}

TEST(ConcatFlat, AnOutputOfOtherDimsIsRefused) {
  Tensors ts;
  auto& axis = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(axis.raw_data()) = 2.0f;
  auto& i0 = ts.make<QuantInt16Tensor>({1, 2, 3, 4});
  auto& i1 = ts.make<QuantInt16Tensor>({1, 2, 3, 4});
  std::vector<Tensor const*> more = {&i1};
  // The inputs make 1x2x6x4. The first output is too short on the joined axis, the second has a
  // wrong extent on another axis and the third has one batch too many.
  for (std::vector<uint32_t> od : {std::vector<uint32_t>{1, 2, 5, 4}, {1, 2, 6, 3}, {2, 2, 6, 4}}) {
    auto& out = ts.make<QuantInt16Tensor>(od);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(concat_va_impl(out, axis, i0, further<QuantInt16Tensor>(more)), 2);
    EXPECT_TRUE(cap.contains("the inputs make 1x2x6x4"));
    // The first two outputs hold 40 and 36 elements where the join has 48, so a copy made in spite
    // of the mismatch would run past the end and change this byte.
    EXPECT_EQ(after_storage(out)[0], kCanary);
  }
}

// Words 1-7 of the descriptors a 2-D (axis 3) and a 1-D (axis 1) join queue.
TEST(ConcatFlat, TheQueuedDescriptorWords) {
  Tensors ts;
  auto& axis = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& i0 = ts.make<QuantUint16Tensor>({2, 3, 4, 5});
  auto& i1 = ts.make<QuantUint16Tensor>({2, 3, 4, 7});
  auto& out = ts.make<QuantUint16Tensor>({2, 3, 4, 12});
  std::vector<Tensor const*> more = {&i1};
  // Descriptor words are 32 bits wide, so the pointers are narrowed to the same width before the
  // comparison.
  auto addr = [](void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
  // The descriptors are read from the first one on, so those queued earlier by other work have to
  // be dropped before the join starts.
  zp_test_dma_reset();
  *static_cast<float*>(axis.raw_data()) = 3.0f;
  ASSERT_EQ(concat_va_impl(out, axis, i0, further<QuantUint16Tensor>(more)), 0);
  // Room for 16 descriptors of seven words each; word j + 1 of descriptor k is at 7 * k + j.
  std::vector<uint32_t> w(7 * 16);
  // Four descriptors are two inputs times two batches, queued input by input with the batches
  // inside, which is the order in which k counts below.
  ASSERT_EQ(zp_test_dma_started(w.data(), 16), 4u);
  // Input e, batch b: h*w rows of 2e bytes, source pitch 2e, destination pitch 24.
  unsigned k = 0;
  for (auto [in, e, off] : {std::tuple{&i0, 5u, 0u}, {&i1, 7u, 5u}})
    for (uint32_t b = 0; b < 2; ++b, ++k) {
      // One output batch is 3 * 4 * 12 = 144 elements. For the second input in batch 1 the source
      // moves by 12 * 7 * 2 = 168 bytes and the destination by (144 + 5) * 2 = 298 bytes.
      const uint32_t src = addr(in->raw_data()) + b * 12 * e * 2, dst = addr(out.raw_data()) + (b * 144 + off) * 2;
      const uint32_t rows = 12;
      const uint32_t want[7] = {24u | (1u << 24), src, dst, 9, (rows << 24) | (2 * e), (2 * e) << 8, 0};
      for (unsigned j = 0; j < 7; ++j) EXPECT_EQ(w[7 * k + j], want[j]) << k << " word " << j + 1;
    }
  // The second join is checked from descriptor 0 again, so the four of the first join must be
  // gone.
  zp_test_dma_reset();
  auto& j1 = ts.make<QuantUint16Tensor>({2, 2, 4, 5});
  auto& out1 = ts.make<QuantUint16Tensor>({2, 5, 4, 5});
  std::vector<Tensor const*> more1 = {&j1};
  *static_cast<float*>(axis.raw_data()) = 1.0f;
  ASSERT_EQ(concat_va_impl(out1, axis, i0, further<QuantUint16Tensor>(more1)), 0);
  ASSERT_EQ(zp_test_dma_started(w.data(), 16), 4u);
  k = 0;
  for (auto [in, e, off] : {std::tuple{&i0, 3u, 0u}, {&j1, 2u, 3u}})
    for (uint32_t b = 0; b < 2; ++b, ++k) {
      // On axis 1 an input's part of a batch is one unbroken run, so a single length is enough: 3
      // * 20 * 2 = 120 bytes for the first input and 80 for the second. In batch 1 the second
      // input lands at (5 + 3) * 40 = 320 bytes.
      const uint32_t len = e * 20 * 2;
      EXPECT_EQ(w[7 * k + 0], len) << k;
      EXPECT_EQ(w[7 * k + 1], addr(in->raw_data()) + b * len) << k;
      EXPECT_EQ(w[7 * k + 2], addr(out1.raw_data()) + (b * 5 + off) * 20 * 2) << k;
    }
}

// Copies past 0xFFFFFF bytes: a batch in pieces of exactly 0xFFFFFF, a whole
// input in pieces of 0xFFFFC0.
TEST(ConcatFlat, LongCopiesAreQueuedInPieces) {
  Tensors ts;
  auto& axis = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  // d is 0x100001, so 16 rows are 0x1000010 bytes, just over the largest length of one descriptor,
  // while a single row fits in one.
  const uint32_t d = 0x1000010 / 16;  // one batch of 16 rows: 0x1000010 bytes
  auto& i0 = ts.make<QuantUint8Tensor>({1, 16, 1, d});
  auto& i1 = ts.make<QuantUint8Tensor>({1, 1, 1, d});
  std::vector<Tensor const*> more = {&i1};
  std::vector<uint32_t> w(7 * 16);
  // Axis 1: the first input's batch is 0x1000010 bytes, the second's 0x100001.
  auto& out = ts.make<QuantUint8Tensor>({1, 17, 1, d});
  zp_test_dma_reset();
  *static_cast<float*>(axis.raw_data()) = 1.0f;
  ASSERT_EQ(concat_va_impl(out, axis, i0, further<QuantUint8Tensor>(more)), 0);
  // The first input splits into 0xFFFFFF bytes and the remaining 0x1000010 - 0xFFFFFF = 0x11, and
  // the second goes in one piece. The lengths are at words 0, 7 and 14, the first word of each
  // descriptor.
  ASSERT_EQ(zp_test_dma_started(w.data(), 16), 3u);
  EXPECT_EQ(w[0], 0xFFFFFFu);
  EXPECT_EQ(w[7], 0x11u);
  EXPECT_EQ(w[14], d);
  EXPECT_EQ(std::memcmp(out.raw_data(), i0.raw_data(), 16 * d), 0);
  // Axis 0: each input whole.
  auto& j1 = ts.make<QuantUint8Tensor>({1, 16, 1, d});
  auto& out0 = ts.make<QuantUint8Tensor>({2, 16, 1, d});
  std::vector<Tensor const*> more0 = {&j1};
  zp_test_dma_reset();
  *static_cast<float*>(axis.raw_data()) = 0.0f;
  ASSERT_EQ(concat_va_impl(out0, axis, i0, further<QuantUint8Tensor>(more0)), 0);
  // Both inputs are of the long size here, so each gives two pieces. The larger one is a multiple
  // of 64 bytes on this path, which leaves 0x1000010 - 0xFFFFC0 = 0x50 for the second.
  ASSERT_EQ(zp_test_dma_started(w.data(), 16), 4u);
  EXPECT_EQ(w[0], 0xFFFFC0u);
  EXPECT_EQ(w[7], 0x50u);
  EXPECT_EQ(w[14], 0xFFFFC0u);
  EXPECT_EQ(w[21], 0x50u);
  zp_test_dma_reset();
}

TEST(ConcatFlat, ADmaFaultFailsTheOp) {
  Tensors ts;
  auto& axis = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(axis.raw_data()) = 2.0f;
  auto& i0 = ts.make<QuantUint8Tensor>({2, 3, 4, 5});
  auto& i1 = ts.make<QuantUint8Tensor>({2, 3, 4, 5});
  auto& out = ts.make<QuantUint8Tensor>({2, 3, 8, 5});
  std::vector<Tensor const*> more = {&i1};
  // The number is how many descriptors pass before the fault, so the op has to report a failure
  // that comes at its first copy as well as one after several good copies.
  for (uint32_t n : {0u, 1u, 3u}) {
    zp_test_dma_reset();
    zp_test_dma_fail_after(n);
    zp_test::LogCapture cap(0);
    // A transfer fault returns 255, which keeps it apart from the 2 that the shape and axis checks
    // return.
    EXPECT_EQ(concat_va_impl(out, axis, i0, further<QuantUint8Tensor>(more)), 255) << n;
    zp_test_dma_reset();
  }
  // The same tensors join normally once the fault is cleared, so the failed calls above must leave
  // nothing behind that blocks the next one.
  EXPECT_EQ(concat_va_impl(out, axis, i0, further<QuantUint8Tensor>(more)), 0);
}

// The load and the graph's own copies use the engine too: a fault on each
// descriptor in turn; those of the op's two copies fail it with the frame's line.
TEST(ConcatFlat, ADmaFaultFailsTheOpThroughTheInterface) {
  OpRunner runner;
  runner.variadic = true;
  auto a = filled("fB", {1, 4, 4, 4}, 3), b = filled("fB", {1, 4, 4, 4}, 4);
  zp_test_dma_reset();
  ASSERT_EQ(runner.run(sig_of("fB"), with_axis(2.0f, {a, b}), out_of("fB", {1, 4, 8, 4})).status, 0);
  // The count is taken from a run without a fault and before the next reset. It bounds the loop
  // below, which makes each descriptor of such a run fail once.
  const uint64_t total = zp_test_dma_completed();
  unsigned op_failures = 0;
  for (uint32_t k = 0; k < total; ++k) {
    zp_test::LogCapture cap(0);
    zp_test_dma_reset();
    zp_test_dma_fail_after(k);
    auto r = runner.run(sig_of("fB"), with_axis(2.0f, {a, b}), out_of("fB", {1, 4, 8, 4}));
    zp_test_dma_reset();
    // A fault may already hit the load, and then the status says nothing about the op. The load's
    // result is therefore looked at first, and either one being nonzero is enough.
    EXPECT_NE(r.load == 0 ? r.status : r.load, 0) << k;
    if (cap.contains(":471::ERROR:Fatal error in call_with_parms function")) {
      ++op_failures;
      EXPECT_TRUE(cap.contains("concat DMA failed")) << k;
    }
  }
  // One batch with two inputs on axis 2 needs one descriptor per input. Faults on the other
  // descriptors fail the load or the graph's own copies and do not write the op's line.
  EXPECT_EQ(op_failures, 2u);
}

// The expected result is the stored bytes of the three inputs one after the other, with no element
// order worked out: for this packed form a join on axis 3 appends whole storages.
TEST(ConcatWeights, ThreePackedWeightInputsLieEndToEnd) {
  Tensors ts;
  auto& axis = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(axis.raw_data()) = 3.0f;
  auto& i0 = ts.make<PkWeightsF16Tensor_TCM>({1, 1, 32, 32});
  auto& i1 = ts.make<PkWeightsF16Tensor_TCM>({1, 1, 32, 64});
  auto& i2 = ts.make<PkWeightsF16Tensor_TCM>({1, 1, 32, 32});
  auto& out = ts.make<PkWeightsF16Tensor_TCM>({1, 1, 32, 128});
  std::vector<uint8_t> want;
  uint8_t v = 1;
  for (auto* t : {&i0, &i1, &i2}) {
    auto* p = static_cast<uint8_t*>(t->raw_data());
    const unsigned n = t->total_storage_elements() * 2;
    // The assignment writes the input and records the expected byte at once. The counter is 8 bits
    // wide and wraps, which unsigned arithmetic allows.
    for (unsigned i = 0; i < n; ++i) want.push_back(p[i] = v += 7);
  }
  std::vector<Tensor const*> more = {&i1, &i2};
  ASSERT_EQ(concat_va_impl(out, axis, i0, further<PkWeightsF16Tensor_TCM>(more)), 0);
  EXPECT_EQ(std::memcmp(out.raw_data(), want.data(), want.size()), 0);
}

// ---- Reference conversions ----------------------------------------------

TEST(ConcatReference, TheConversionTable) {
  using trisk::concat_detail::bf16_bits;
  using trisk::concat_detail::fp16_bits;
  // A signalling NaN is checked on its bits: a float argument can pass the x87
  // stack on this 32-bit image (unoptimized builds), which quiets it.
  EXPECT_EQ(bf16_bits(std::bit_cast<float>(uint32_t{0x7FC00000})), 0x7FC0);  // a NaN with an empty low half keeps its top bits
  // This check goes in and out as integer bits. The low half of the pattern is zero, so the result
  // is simply its upper 16 bits, signalling NaN and sign included.
  EXPECT_EQ(BFloat16::from_float_bits(0xFF810000u), 0xFF81);
  // A NaN with any bit set in its low half gives the fixed code 0x7FA0. The next line shows that
  // its sign is dropped as well.
  EXPECT_EQ(bf16_bits(std::bit_cast<float>(uint32_t{0x7FC00001})), 0x7FA0);
  EXPECT_EQ(bf16_bits(std::bit_cast<float>(uint32_t{0xFFFFFFFF})), 0x7FA0);
  // 0x3F808000 lies exactly between 0x3F80 and 0x3F81 and goes to the even one. 0x3F818000 lies
  // between 0x3F81 and 0x3F82, so there the even one is above. One bit more than a half always
  // goes up.
  EXPECT_EQ(bf16_bits(std::bit_cast<float>(uint32_t{0x3F808000})), 0x3F80);  // tie to even
  EXPECT_EQ(bf16_bits(std::bit_cast<float>(uint32_t{0x3F818000})), 0x3F82);
  EXPECT_EQ(bf16_bits(std::bit_cast<float>(uint32_t{0x3F808001})), 0x3F81);
  EXPECT_EQ(fp16_bits(std::bit_cast<float>(uint32_t{0x7FC00000})), 0x7E00);
  // The fraction 0x43E000 shifted right by 13 is 0x21F. Its bit 0x200 is already part of 0x7E00,
  // so 0x1F is what gets added, and the sign makes it 0xFE1F.
  EXPECT_EQ(fp16_bits(std::bit_cast<float>(uint32_t{0xFFC3E000})), 0xFE00 | 0x1F);  // sign, 0x7E00 and fraction bits 13-21
  // 65520 is halfway between the largest finite half, 65504, and 65536. The tie goes to the even
  // code, which is infinity.
  EXPECT_EQ(fp16_bits(65520.0f), 0x7C00);              // overflow: infinity
  EXPECT_EQ(fp16_bits(1.0f + 0x1p-11f), 0x3C00);       // tie to even
  // 3 * 2^-11 is one and a half steps of 2^-10 above 1, a tie between 0x3C01 and 0x3C02.
  EXPECT_EQ(fp16_bits(1.0f + 3 * 0x1p-11f), 0x3C02);
  // 2^-25 is half of the smallest subnormal, 2^-24, so the tie goes to zero and the negative one
  // keeps its sign. The slightly larger value two lines below rounds up to code 1.
  EXPECT_EQ(fp16_bits(0x1p-25f), 0x0000);
  EXPECT_EQ(fp16_bits(-0x1p-25f), 0x8000);
  EXPECT_EQ(fp16_bits(0x1.000002p-25f), 0x0001);
  EXPECT_EQ(fp16_bits(0x1p-24f * 2.5f), 0x0002);  // subnormal tie to even
}

// Int64 and Int32 crouton joins go through single precision; the generic
// instance requantizes into the output's offset and step.
TEST(ConcatReference, IntegersPassThroughSinglePrecisionAndTheGenericInstanceRequantizes) {
  OpRunner runner;
  runner.variadic = true;
  zp_test::LogCapture cap(1);
  {
    // The first two values need 25 bits and are ties: 16777217 becomes 16777216 and -16777219
    // becomes -16777220. 2^40 is a power of two and passes unchanged, as do the small ones.
    std::vector<int64_t> v = {(1 << 24) + 1, -((1 << 24) + 3), 5, int64_t{1} << 40, 7, -7};
    OpTensor a = out_of("fl", {1, 1, 2, 3});
    a.elements = bytes_of(v);
    std::vector<int64_t> want;
    // Both inputs are the same tensor with height 1 and one batch, so the joined elements are the
    // converted list twice in a row.
    for (int k = 0; k < 2; ++k)
      for (auto x : v) {
        // The volatile variable forces the value through a real 32-bit float. Kept in a wider
        // register, 16777217 would survive and the expectation would be wrong.
        volatile float f = static_cast<float>(x);  // no excess precision
        want.push_back(static_cast<int64_t>(f));
      }
    auto r = runner.run(sig_of("fl"), with_axis(1.0f, {a, a}), out_of("fl", {1, 2, 2, 3}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, bytes_of(want));
    EXPECT_TRUE(cap.contains(
        "concat:295:WARNING:Concat using reference.... out: (1, 2, 2 3) axis: 1 GraphStatus concat_va_reference(TType "
        "&, size_t, const TType &, const Vector<const TType *> &) [TType = ConcreteTensor<Tdefs::Int64>] "));
  }
  {
    OpTensor a = out_of("fB", {1, 1, 1, 4}), b = a;
    a.elements = {0, 10, 11, 255};
    a.offset = 10;
    a.step = 0.5f;
    b.elements = {1, 2, 3, 4};
    b.offset = 0;
    b.step = 1.0f;
    OpTensor o = out_of("fB", {1, 1, 1, 8});
    o.offset = 3;
    o.step = 2.0f;
    // The first element is (0 - 10) * 0.5 / 2 + 3 = 0.5, which rounds to the even 0, and the last
    // of the first input is 122.5 / 2 + 3 = 64.25, so 64. From the second input, 1 gives 3.5 and 3
    // gives 4.5, and both round to 4.
    auto r = runner.run("Concat@t*4", with_axis(3.0f, {a, b}), o);
    ASSERT_EQ(r.status, 0);
    // (q - z) s / 2 + 3, ties to even, saturated.
    EXPECT_EQ(r.elements, (std::vector<uint8_t>{0, 3, 3, 64, 4, 4, 4, 5}));
    // The flat instance copies the bytes unchanged.
    r = runner.run(sig_of("fB"), with_axis(3.0f, {a, b}), o);
    EXPECT_EQ(r.elements, (std::vector<uint8_t>{0, 10, 11, 255, 1, 2, 3, 4}));
  }
}

// A NaN real (step inf, code at the offset) stores -1 before the saturation in
// the signed 8-bit crouton, as the generic instance's write_float does; the
// infinities saturate.
TEST(ConcatReference, ANanRealStoresMinusOneInTheSigned8BitCrouton) {
  OpRunner runner;
  runner.variadic = true;
  OpTensor a = out_of("cb", {1, 1, 1, 3}), b = a;
  a.elements = {5, 6, 4};
  a.offset = 5;
  // With offset 5 and an infinite step, code 5 is 0 * inf, a NaN, while 6 and 4 become plus and
  // minus infinity. These give 0xFF, 0x7F and 0x80 in the output.
  a.step = std::numeric_limits<float>::infinity();
  a.constant = b.constant = true;
  b.elements = {0xFE, 3, 0x80};  // -2, 3, -128 with offset 0 and step 1
  b.offset = 0;
  b.step = 1.0f;
  OpTensor o = out_of("cb", {2, 1, 1, 3});
  o.offset = 0;
  o.step = 1.0f;
  auto r = runner.run(sig_of("cb"), with_axis(0.0f, {a, b}), o);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, (std::vector<uint8_t>{0xFF, 0x7F, 0x80, 0xFE, 3, 0x80}));
}

// The 32- and 64-bit integer rows (reference after the check): values exact
// in single precision come through unchanged, on every axis.
TEST(ConcatReference, EveryIntegerRowThroughTheInterface) {
  OpRunner runner;
  runner.variadic = true;
  for (std::string tag : {"fl", "Fl", "ci", "Ci"}) {
    const unsigned es = element_bytes(tag);
    for (unsigned axis = 0; axis < 4; ++axis) {
      std::vector<OpTensor> ins;
      for (uint32_t e : {2u, 3u}) {
        std::vector<uint32_t> d = {2, 3, 4, 5};
        d[axis] = e;
        OpTensor t = out_of(tag, d);
        t.constant = tag[0] == 'c' || tag[0] == 'C';
        for (uint32_t i = 0; i < t.count(); ++i) {
          // The extent e is added so that the two inputs hold different values. The product stays
          // well below the modulus for these sizes, so the values run upwards from -16777213.
          const int64_t v = (int64_t(i) * 7919 % 33554431) - 16777215 + e;  // |v| < 2^24
          // Only the low es bytes of the 64-bit value are kept. For the 4-byte types this is the
          // low half on a little-endian machine, and the value fits there with its sign.
          t.elements.insert(t.elements.end(), reinterpret_cast<uint8_t const*>(&v),
                            reinterpret_cast<uint8_t const*>(&v) + es);
        }
        ins.push_back(t);
      }
      std::vector<uint32_t> od;
      const auto want = joined(ins, axis, es, &od);
      auto r = runner.run(sig_of(tag), with_axis(float(axis), ins), out_of(tag, od));
      ASSERT_EQ(r.status, 0) << tag << " " << axis;
      EXPECT_EQ(first_difference(r.elements, want), -1) << tag << " " << axis;
    }
  }
}

// ---- Croutons -------------------------------------------------------------

struct CroutonCase {
  std::vector<std::vector<uint32_t>> dims;
  std::vector<std::vector<uint32_t>> pads;  // per input, empty for none
  unsigned axis;
  // More than a label: the test searches it for "reference" to decide whether the element walk's
  // warning is expected, so that word must appear in exactly the cases that take the walk.
  char const* what;
};

// The shapes are chosen by where an input starts in the output's blocks and in its own. In
// "misaligned at 16 and 36" the inputs of depth 16, 20 and 7 start at depths 0, 16 and 36, and the
// last two also start inside their own first block because of their pads.
TEST(ConcatCrouton, EveryPathEqualsTheElementJoinAtEveryValidElement) {
  OpRunner runner;
  runner.variadic = true;
  const std::vector<CroutonCase> cases = {
      {{{1, 3, 5, 8}, {1, 3, 5, 8}}, {}, 3, "8+8: two equal inputs"},
      {{{2, 9, 10, 16}, {2, 9, 10, 16}}, {}, 3, "16+16 two batches"},
      {{{1, 3, 5, 1}, {1, 3, 5, 1}}, {}, 3, "1+1"},
      {{{1, 3, 5, 8}, {1, 3, 5, 24}}, {}, 3, "8+24"},
      {{{1, 3, 5, 12}, {1, 3, 5, 12}}, {}, 3, "12+12"},
      {{{2, 9, 5, 16}, {2, 9, 5, 40}, {2, 9, 5, 8}}, {}, 3, "16+40+8"},
      {{{1, 9, 9, 16}, {1, 9, 9, 20}, {1, 9, 9, 7}}, {{}, {0, 1, 2, 3}, {0, 3, 5, 1}}, 3, "misaligned at 16 and 36"},
      {{{1, 9, 9, 40}, {1, 9, 9, 33}}, {{}, {0, 2, 1, 5}}, 3, "misaligned at 40"},
      {{{1, 9, 9, 32}, {1, 9, 9, 33}}, {{}, {0, 2, 1, 5}}, 3, "misaligned at 32"},
      {{{1, 4, 6, 40}, {1, 5, 6, 40}}, {{}, {0, 3, 5, 0}}, 1, "height, start code 29"},
      {{{2, 3, 6, 20}, {2, 13, 6, 20}, {2, 2, 6, 20}}, {}, 1, "height three inputs"},
      {{{1, 4, 6, 40}, {1, 5, 6, 40}}, {{}, {0, 3, 5, 3}}, 1, "height, channels misaligned"},
      {{{2, 5, 3, 40}, {2, 5, 9, 40}, {2, 5, 4, 40}}, {}, 2, "width tiles"},
      {{{1, 5, 3, 20}, {1, 5, 9, 20}}, {{0, 1, 1, 1}, {0, 2, 3, 0}}, 2, "width tiles, padded"},
      {{{1, 3, 5, 20}, {2, 3, 5, 20}}, {}, 0, "batch: reference"},
      {{{1, 3, 5, 8}, {1, 3, 5, 8}}, {{0, 8, 8, 0}, {}}, 3, "whole-block pads, two equal inputs"},
      {{{1, 9, 5, 40}, {1, 9, 5, 8}}, {{0, 8, 4, 32}, {0, 9, 0, 0}}, 3, "whole-block pads, depth"},
      // Tiles of the last input inside one block from row 3 (its last block
      // ends its storage): the depth walk reads only their rows.
      {{{1, 5, 8, 32}, {1, 5, 8, 32}}, {{}, {0, 3, 0, 0}}, 3, "depth, rows 3 to 7 of one block row"},
      {{{1, 4, 6, 40}, {1, 5, 6, 40}}, {{0, 16, 8, 0}, {0, 11, 13, 0}}, 1, "height, whole-block pads"},
      {{{1, 5, 6, 40}, {1, 5, 3, 40}}, {{0, 16, 8, 0}, {0, 11, 13, 0}}, 2, "width, whole-block pads"},
  };
  uint32_t seed = 100;
  zp_test::LogCapture cap(1);
  for (char const* tag : {"cB", "cH", "cb", "ce", "cg", "CB", "CH", "Cb", "Ce", "Cg"}) {
    for (auto const& c : cases) {
      cap.clear();
      std::vector<OpTensor> ins;
      for (size_t i = 0; i < c.dims.size(); ++i) {
        ins.push_back(filled(tag, c.dims[i], seed++, true));
        // The list of pads may be shorter than the list of inputs, or empty. Inputs beyond its end
        // have no pad.
        if (i < c.pads.size()) ins.back().pad = c.pads[i];
        // Padding gets a recognisable byte, so a copy that starts too early or runs too far brings
        // 0xEE into the elements instead of something that could pass unnoticed.
        ins.back().pad_fill = 0xEE;
      }
      std::vector<uint32_t> od;
      const auto want = joined(ins, c.axis, element_bytes(tag), &od);
      auto r = runner.run(sig_of(tag), with_axis(float(c.axis), ins), out_of(tag, od));
      const std::string what = std::string(tag) + ": " + c.what;
      ASSERT_EQ(r.load, 0) << what;
      ASSERT_EQ(r.status, 0) << what;
      // Comparing the index of the first difference keeps a failure readable. A direct comparison
      // of the vectors would print their contents.
      EXPECT_EQ(first_difference(r.elements, want), -1) << what;
      // Only the cases named so take the element path.
      EXPECT_EQ(cap.contains("concat:295:WARNING:Concat using reference"),
                std::string(c.what).find("reference") != std::string::npos)
          << what;
    }
  }
}

// Depth joins whose inputs start inside their first block: every depth pad
// 0-31 (the 8-bit block kernel told the element's lane, the 16-bit tile
// walk), random height and width pads (whole blocks and more included),
// depths with tails, offsets from the inputs before, one or two batches,
// against the element join at every valid element. Seed and count from
// ZP_FUZZ_SEED / ZP_FUZZ_ITERATIONS.
TEST(ConcatCrouton, DepthInputsInsideTheirFirstBlockEqualTheElementJoin) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(117u, 96);
  const int count = static_cast<int>(plan.iterations);
  const uint32_t seed = plan.seed;
  std::mt19937 rng(seed);
  // Both ends are included, so hi must not be below lo: pick(0, n - 1) can return n - 1.
  auto pick = [&](uint32_t lo, uint32_t hi) { return lo + uint32_t(rng() % (hi - lo + 1)); };
  OpRunner runner;
  runner.variadic = true;
  zp_test::LogCapture cap(1);
  const char* tags[] = {"cB", "Cb", "cb", "cH"};
  for (int it = 0; it < count; ++it) {
    const char* tag = tags[rng() % 4];
    // Each draw has its own declarator, and declarators are evaluated in order. Put together as
    // arguments of one call, the draws could come in another order, and the printed seed would no
    // longer lead to the same case everywhere.
    const uint32_t batches = pick(1, 2), h = pick(1, 19), w = pick(1, 19), n = pick(2, 4);
    const uint32_t misaligned = pick(0, n - 1);  // this one's depth pad is it % 32
    std::vector<OpTensor> ins;
    std::string what = std::string(tag) + " seed " + std::to_string(seed) + " case " + std::to_string(it) + ":";
    for (uint32_t i = 0; i < n; ++i) {
      // Three out of four depths are 1 to 75 and mostly end inside a chunk; the rest are exactly
      // 32 or 64, so the next input starts on a chunk boundary.
      const uint32_t depth = rng() % 4 ? pick(1, 75) : 32 * pick(1, 2);
      // The factor 10 is larger than the number of inputs in a case, so no two inputs of a run get
      // the same seed.
      ins.push_back(filled(tag, {batches, h, w, depth}, seed + 10 * uint32_t(it) + i, true));
      // The chosen input takes its depth pad from the iteration number and not from the generator,
      // so 32 iterations in a row cover the pads 0 to 31 without a gap.
      const uint32_t pd = i == misaligned ? uint32_t(it) % 32 : rng() % 2 ? pick(0, 40) : 0;
      const uint32_t ph = rng() % 2 ? pick(0, 12) : 0, pw = rng() % 2 ? pick(0, 12) : 0;
      if (pd + ph + pw != 0) ins.back().pad = {0, ph, pw, pd};
      ins.back().pad_fill = 0xEE;
      what += " " + std::to_string(depth) + " pads (" + std::to_string(ph) + "," + std::to_string(pw) + "," +
              std::to_string(pd) + ")";
    }
    what += " " + std::to_string(batches) + "x" + std::to_string(h) + "x" + std::to_string(w);
    std::vector<uint32_t> od;
    const auto want = joined(ins, 3, element_bytes(tag), &od);
    cap.clear();
    auto r = runner.run(sig_of(tag), with_axis(3.0f, ins), out_of(tag, od));
    ASSERT_EQ(r.load, 0) << what;
    ASSERT_EQ(r.status, 0) << what;
    EXPECT_EQ(first_difference(r.elements, want), -1) << what;
    EXPECT_FALSE(cap.contains("Concat using reference")) << what;
    // The loop ends after the first failing case, whose description already holds the seed, the
    // depths and the pads needed to repeat it.
    if (HasFailure()) break;
  }
}

// Depth joins where an 8-bit input inside its first block follows one from a
// chunk of the output in its block grid (no pads or whole blocks of them),
// mostly with a depth that ends inside a chunk (the two meet there), the
// next with any depth pad (0 with row or column pads too), widths
// of whole vectors and not, several inputs around them, one to three
// batches; against the element join at every valid element. Seed and count
// from ZP_FUZZ_SEED / ZP_FUZZ_ITERATIONS.
TEST(ConcatCrouton, DepthInputsSharingAChunkEqualTheElementJoin) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1171u, 96);
  const int count = static_cast<int>(plan.iterations);
  const uint32_t seed = plan.seed;
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t lo, uint32_t hi) { return lo + uint32_t(rng() % (hi - lo + 1)); };
  OpRunner runner;
  runner.variadic = true;
  zp_test::LogCapture cap(1);
  const char* tags[] = {"cB", "Cb", "cb"};
  for (int it = 0; it < count; ++it) {
    const char* tag = tags[rng() % 3];
    // Inputs k - 1 and k are the pair under test. Starting k at 1 makes sure that the earlier one
    // exists.
    const uint32_t batches = pick(1, 3), h = pick(1, 19), n = pick(2, 5), k = pick(1, n - 1);
    const uint32_t w = rng() % 2 ? 4 * pick(1, 5) : pick(1, 19);
    std::vector<OpTensor> ins;
    std::string what = std::string(tag) + " seed " + std::to_string(seed) + " case " + std::to_string(it) + ":";
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t depth = rng() % 4 ? pick(1, 75) : 32 * pick(1, 2), pd = 0, ph = 0, pw = 0;
      if (i + 1 < k) {
        // Mostly whole chunks before, so that input k - 1 starts at one.
        if (rng() % 4) depth = 32 * pick(1, 2);
        if (rng() % 3 == 0) pd = pick(0, 40);
      } else if (i + 1 == k) {
        // The pair's first input mostly has 0, 32 or 64 plus 1 to 31 levels. After whole chunks, a
        // depth of 32 + 7 = 39 leaves 7 levels in the last chunk, and the next input continues at
        // level 7 of it.
        depth = rng() % 4 ? 32 * pick(0, 2) + pick(1, 31) : 32 * pick(1, 2);
        if (rng() % 3 == 0) {
          // These pads are 0 or whole blocks on each axis, so the input still starts at a block
          // origin and can share its last chunk.
          ph = 8 * pick(0, 1), pw = 8 * pick(0, 1), pd = 32 * pick(0, 1);
        } else if (rng() % 6 == 0) {
          pd = pick(1, 40);  // not at a block origin: no sharing
        }
      } else if (i == k) {
        pd = pick(0, 31);
        if (rng() % 2) ph = pick(0, 12);
        if (rng() % 2) pw = pick(0, 12);
        // If the pads drawn so far are whole blocks on all three axes, the input would start at a
        // block origin and the case would not be the intended one. A depth pad of 1 to 31 then
        // moves it inside its first block.
        if (pd % 32 == 0 && ph % 8 == 0 && pw % 8 == 0) pd = pick(1, 31);
      } else if (rng() % 2) {
        pd = pick(0, 40), ph = rng() % 2 ? pick(0, 12) : 0, pw = rng() % 2 ? pick(0, 12) : 0;
      }
      ins.push_back(filled(tag, {batches, h, w, depth}, seed + 10 * uint32_t(it) + i, true));
      if (pd + ph + pw != 0) ins.back().pad = {0, ph, pw, pd};
      ins.back().pad_fill = 0xEE;
      what += " " + std::to_string(depth) + " pads (" + std::to_string(ph) + "," + std::to_string(pw) + "," +
              std::to_string(pd) + ")";
    }
    what += " " + std::to_string(batches) + "x" + std::to_string(h) + "x" + std::to_string(w);
    std::vector<uint32_t> od;
    const auto want = joined(ins, 3, element_bytes(tag), &od);
    cap.clear();
    auto r = runner.run(sig_of(tag), with_axis(3.0f, ins), out_of(tag, od));
    ASSERT_EQ(r.load, 0) << what;
    ASSERT_EQ(r.status, 0) << what;
    EXPECT_EQ(first_difference(r.elements, want), -1) << what;
    EXPECT_FALSE(cap.contains("Concat using reference")) << what;
    if (HasFailure()) break;
  }
}

// With no batches there is nothing to copy, yet the other extents still have to agree with the
// join, so the output's extent on the axis is doubled as for a real one. The result must be
// success, not a refusal of the empty shape.
TEST(ConcatCrouton, BatchCountZeroCopiesNothing) {
  Tensors ts;
  auto& axis = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  for (float a : {1.0f, 2.0f, 3.0f}) {
    *static_cast<float*>(axis.raw_data()) = a;
    auto& i0 = ts.make<QUint8CroutonTensor>({0, 8, 8, 32});
    auto& i1 = ts.make<QUint8CroutonTensor>({0, 8, 8, 32});
    std::vector<uint32_t> od = {0, 8, 8, 32};
    od[unsigned(a)] *= 2;
    auto& out = ts.make<QUint8CroutonTensor>(od);
    std::vector<Tensor const*> more = {&i1};
    EXPECT_EQ(concat_va_impl(out, axis, i0, further<QUint8CroutonTensor>(more)), 0) << a;
  }
}

// The generic signature over inputs and an output of one stored form (the
// graph's tensors of one concrete type and quantization): the typed copies,
// no element walk, and the elements of the join.
TEST(ConcatGenericSignature, OneStoredFormJoinsWithoutTheElementWalk) {
  OpRunner runner;
  runner.variadic = true;
  const std::vector<CroutonCase> cases = {
      {{{2, 3, 4, 5}, {1, 3, 4, 5}, {3, 3, 4, 5}}, {}, 0, "flat batch"},
      {{{2, 3, 4, 5}, {2, 1, 4, 5}, {2, 0, 4, 5}}, {}, 1, "flat height, an empty input"},
      {{{2, 3, 4, 5}, {2, 3, 7, 5}}, {}, 2, "flat width"},
      {{{2, 3, 4, 5}, {2, 3, 4, 3}, {2, 3, 4, 9}}, {}, 3, "flat depth"},
      // Outputs of whole blocks (the block path writes whole chunks and tiles).
      {{{1, 8, 8, 16}, {1, 8, 8, 9}, {1, 8, 8, 39}}, {{}, {0, 1, 2, 3}, {0, 3, 5, 1}}, 3, "crouton depth, pads"},
      {{{2, 3, 8, 32}, {2, 13, 8, 32}}, {{}, {0, 3, 5, 3}}, 1, "crouton height, pads"},
      {{{1, 8, 3, 64}, {1, 8, 13, 64}}, {{0, 1, 1, 1}, {0, 2, 3, 0}}, 2, "crouton width, pads"},
  };
  uint32_t seed = 700;
  zp_test::LogCapture cap(1);
  // Each pair names the type for the flat shapes and the one for the crouton shapes. The two are
  // independent, as in "ff" with "Cb", which lets one pass over the cases cover more types.
  for (auto const& flat_crouton : {std::pair<char const*, char const*>{"fB", "cB"}, {"fH", "cH"}, {"fe", "ce"},
                                   {"Fg", "Cg"}, {"ff", "Cb"}, {"fi", "CB"}}) {
    for (auto const& c : cases) {
      // The layout is read from the case's label, so a new case for croutons must contain that
      // word or it runs with the flat type.
      const bool crouton = std::string(c.what).find("crouton") != std::string::npos;
      const char* tag = crouton ? flat_crouton.second : flat_crouton.first;
      cap.clear();
      std::vector<OpTensor> ins;
      for (size_t i = 0; i < c.dims.size(); ++i) {
        ins.push_back(filled(tag, c.dims[i], seed++, true));
        if (i < c.pads.size()) ins.back().pad = c.pads[i];
        ins.back().pad_fill = 0xEE;
      }
      std::vector<uint32_t> od;
      const auto want = joined(ins, c.axis, element_bytes(tag), &od);
      auto r = runner.run("Concat@t*4", with_axis(float(c.axis), ins), out_of(tag, od));
      const std::string what = std::string(tag) + ": " + c.what;
      ASSERT_EQ(r.load, 0) << what;
      ASSERT_EQ(r.status, 0) << what;
      EXPECT_EQ(first_difference(r.elements, want), -1) << what;
      // Equal elements alone would not prove the typed path, as the element walk gives the same
      // result for one stored form. The absence of its warning is what tells them apart.
      EXPECT_FALSE(cap.contains("concat:295:WARNING:Concat using reference")) << what;
    }
  }
}

// ---- The interleave kernel -------------------------------------------------

TEST(ConcatInterleave, EveryCountAndSizeWithCanariesAfterTheTail) {
  // Five planes are one more than the kernel handles, and the counts 63, 64 and 65 lie around a
  // power of two, where a loop over blocks hands over to its tail.
  for (unsigned n = 1; n <= 5; ++n)
    for (unsigned s : {1u, 2u, 4u})
      for (unsigned count : {0u, 1u, 3u, 63u, 64u, 65u, 1000u}) {
        std::vector<std::vector<uint8_t>> in(n, std::vector<uint8_t>(size_t{count} * s));
        std::vector<void const*> p;
        for (unsigned k = 0; k < n; ++k) {
          for (size_t i = 0; i < in[k].size(); ++i) in[k][i] = static_cast<uint8_t>(k * 37 + i * 11 + 1);
          p.push_back(in[k].data());
        }
        std::vector<uint8_t> out(size_t{n} * count * s + 256, kCanary);
        concat_depth_interleave(n, s, count, out.data(), p.data());
        const std::string what = std::to_string(n) + " " + std::to_string(s) + " " + std::to_string(count);
        // With more than four planes the kernel must leave the output alone, so the expected
        // length is 0 and the canary check below covers the whole buffer.
        const size_t written = n <= 4 ? size_t{n} * count * s : 0;
        for (size_t i = 0; i < written; ++i) {
          const size_t e = i / s, byte = i % s;
          // Output element e comes from plane e % n at position e / n. With n = 3 and s = 2,
          // output byte 15 is byte 1 of element 7, which is element 2 of plane 1, so in[1][5].
          ASSERT_EQ(out[i], in[e % n][(e / n) * s + byte]) << what << " at " << i;
        }
        for (size_t i = written; i < out.size(); ++i) ASSERT_EQ(out[i], kCanary) << what << " at " << i;
      }
}

}  // namespace
}  // namespace concat_test
}  // namespace ops_int_test

// ---- 5-D, stacking, wide and single height --------------------------------

namespace ops_int_test {
namespace concat_test {
namespace {

// The whole storage is filled, counted in bytes and not in elements, so 16-bit tensors get a
// pattern in both halves. The values repeat after 256 bytes; different seeds keep the inputs
// apart.
template <class T>
void fill_bytes(T& t, uint8_t seed) {
  auto* p = static_cast<uint8_t*>(t.raw_data());
  for (unsigned i = 0; i < t.total_storage_bytes(); ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
}

// The five-axis element join of the inputs' bytes.
template <class T>
std::vector<uint8_t> joined5(std::vector<T*> const& ins, unsigned axis) {
  constexpr unsigned es = sizeof(typename T::element_type);
  std::array<unsigned, 5> o;
  // The extents off the axis are taken from the first input without comparing the others, so
  // callers must pass shapes that really join.
  for (unsigned k = 0; k < 5; ++k) o[k] = ins[0]->dim(k);
  o[axis] = 0;
  for (auto* t : ins) o[axis] += t->dim(axis);
  std::vector<uint8_t> r(size_t{o[0]} * o[1] * o[2] * o[3] * o[4] * es);
  unsigned off = 0;
  for (auto* t : ins) {
    auto const* src = static_cast<uint8_t const*>(t->raw_data());
    std::array<unsigned, 5> d;
    for (unsigned k = 0; k < 5; ++k) d[k] = t->dim(k);
    size_t i = 0;
    for (unsigned a = 0; a < d[0]; ++a)
      for (unsigned b = 0; b < d[1]; ++b)
        for (unsigned c = 0; c < d[2]; ++c)
          for (unsigned e = 0; e < d[3]; ++e)
            for (unsigned f = 0; f < d[4]; ++f, i += es) {
              // Same scheme as the four-axis join: the source runs in sequence and one coordinate
              // is shifted. The index is built from the outermost axis inwards, so the last axis
              // is contiguous.
              unsigned x[5] = {a, b, c, e, f};
              x[axis] += off;
              const size_t at = (((size_t{x[0]} * o[1] + x[1]) * o[2] + x[2]) * o[3] + x[3]) * o[4] + x[4];
              std::memcpy(&r[at * es], src + i, es);
            }
    off += d[axis];
  }
  return r;
}

TEST(Concat5D, EveryAxisEqualsTheElementJoin) {
  Tensors ts;
  auto& axis = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  for (unsigned a = 0; a < 5; ++a) {
    std::vector<uint32_t> d0 = {2, 3, 2, 4, 5}, d1 = d0, d2 = d0;
    // The inputs have extents 1, 2 and 1 on the axis, which makes the output 4. The unequal middle
    // one would expose offsets computed as input number times extent.
    d0[a] = 1, d1[a] = 2, d2[a] = 1;
    auto& i0 = ts.make<QuantUint8Tensor_5D>(d0);
    auto& i1 = ts.make<QuantUint8Tensor_5D>(d1);
    auto& i2 = ts.make<QuantUint8Tensor_5D>(d2);
    fill_bytes(i0, 1), fill_bytes(i1, 50), fill_bytes(i2, 99);
    std::vector<uint32_t> od = d0;
    od[a] = 4;
    auto& out = ts.make<QuantUint8Tensor_5D>(od);
    *static_cast<float*>(axis.raw_data()) = float(a) + 0.5f;
    std::vector<Tensor const*> more = {&i1, &i2};
    ASSERT_EQ(concat_va_impl_5D(out, axis, i0, further<QuantUint8Tensor_5D>(more)), 0) << a;
    const auto want = joined5<QuantUint8Tensor_5D>({&i0, &i1, &i2}, a);
    EXPECT_EQ(std::memcmp(out.raw_data(), want.data(), want.size()), 0) << a;
    // The first byte after the joined data must still be a canary, so the last copy did not run
    // long.
    EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[want.size()], kCanary) << a;
  }
}

TEST(Concat5D, TheMismatchLineAndAxesOutsideTheFive) {
  Tensors ts;
  auto& axis = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& i0 = ts.make<PlainFloat5DTensor>({1, 2, 3, 8, 2});
  auto& i1 = ts.make<PlainFloat5DTensor>({1, 2, 3, 7, 2});
  auto& out = ts.make<PlainFloat5DTensor>({2, 2, 3, 8, 2});
  std::vector<Tensor const*> more = {&i1};
  zp_test::LogCapture cap(0);
  *static_cast<float*>(axis.raw_data()) = 0.0f;
  // The output would fit two inputs on axis 0, so the extent 7 against 8 in dim 3 of the second
  // tensor is the one thing wrong here.
  EXPECT_EQ(concat_va_impl_5D(out, axis, i0, further<PlainFloat5DTensor>(more)), 2);
  EXPECT_TRUE(cap.contains("concat:970::ERROR:Oops, tensor 1 has mismatched dim 3 (indim=7 outdim=8)"));
  for (float a : {5.0f, -1.0f}) {
    cap.clear();
    *static_cast<float*>(axis.raw_data()) = a;
    // The first input joined with itself has valid shapes for this output, so the refusal can come
    // just from the axis value.
    EXPECT_EQ(concat_va_impl_5D(out, axis, i0, further<PlainFloat5DTensor>({&i0})), 2) << a;
    EXPECT_TRUE(cap.contains("concat axis")) << a;
  }
  *static_cast<float*>(axis.raw_data()) = 3.0f;  // an output of other dims
  // On axis 3 the same two inputs would need 1x2x3x16x2, which this output is not. Its first byte
  // shows that none of the calls above copied anything.
  EXPECT_EQ(concat_va_impl_5D(out, axis, i0, further<PlainFloat5DTensor>({&i0})), 2);
  EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[0], kCanary);
}

TEST(ConcatDim, StackedInputsAndEveryCheck) {
  Tensors ts;
  auto& axis = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& i0 = ts.make<QuantUint16Tensor>({2, 3, 4, 5});
  auto& i1 = ts.make<QuantUint16Tensor>({2, 3, 4, 5});
  fill_bytes(i0, 3), fill_bytes(i1, 77);
  auto& out = ts.make<QuantUint16Tensor_5D>({2, 2, 3, 4, 5});
  std::vector<Tensor const*> more = {&i1};
  // The output has one dimension more than the inputs, and its leading extent is their number.
  // Each input is therefore one unbroken piece of 2 * 3 * 4 * 5 * 2 = 240 bytes.
  ASSERT_EQ(concat_batch_va_impl(out, axis, i0, further<QuantUint16Tensor>(more)), 0);
  auto const* o = static_cast<uint8_t const*>(out.raw_data());
  EXPECT_EQ(std::memcmp(o, i0.raw_data(), 240), 0);
  EXPECT_EQ(std::memcmp(o + 240, i1.raw_data(), 240), 0);  // input 1 at 120 elements
  EXPECT_EQ(o[480], kCanary);
  auto& odd = ts.make<QuantUint16Tensor>({2, 3, 4, 4});
  auto& wrong_out = ts.make<QuantUint16Tensor_5D>({3, 2, 3, 4, 5});
  zp_test::LogCapture cap(0);
  // One input has depth 4 instead of 5, and then an output has a leading extent of 3 for two
  // inputs. Both must return 2, the second without touching the output.
  std::vector<Tensor const*> bad = {&odd};
  EXPECT_EQ(concat_batch_va_impl(out, axis, i0, further<QuantUint16Tensor>(bad)), 2);
  EXPECT_EQ(concat_batch_va_impl(wrong_out, axis, i0, further<QuantUint16Tensor>(more)), 2);
  EXPECT_EQ(static_cast<uint8_t const*>(wrong_out.raw_data())[0], kCanary);
}

TEST(ConcatDim, TheReferenceRequantizesIntoTheOutput) {
  Tensors ts;
  auto& axis = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  std::vector<QuantUint8Tensor*> in;
  for (int i = 0; i < 3; ++i) {
    in.push_back(&ts.make<QuantUint8Tensor>({1, 2, 3, 4}, 10 * i, 0.5f));
    fill_bytes(*in.back(), uint8_t(i * 40));
  }
  auto& out = ts.make<QuantUint8Tensor_5D>({3, 1, 2, 3, 4}, 7, 0.25f);
  std::vector<Tensor const*> more = {in[1], in[2]};
  zp_test::LogCapture cap(1);
  // The extra parentheses are needed because the comma between the template arguments would
  // otherwise split the macro's argument in two.
  ASSERT_EQ((concat_batch_va_impl_reference<Tensor, Tensor>(out, axis, *in[0], further<Tensor>(more))), 0);
  EXPECT_TRUE(cap.contains("concat:895:WARNING:concat_batch using reference.... out: (3, 1, 2, 3, 4) "));
  auto const* o = static_cast<uint8_t const*>(out.raw_data());
  for (int i = 0; i < 3; ++i)
    for (unsigned k = 0; k < 24; ++k) {
      const uint8_t q = static_cast<uint8_t const*>(in[i]->raw_data())[k];
      // The factor 4 is one over the output step 0.25. Code 40 of the second input (offset 10)
      // gives 30 * 0.5 * 4 + 7 = 67, and code 241 of the third gives 449 and saturates at 255.
      const float v = std::nearbyint(std::fmaf((float(q) - 10.0f * i) * 0.5f, 4.0f, 7.0f));
      ASSERT_EQ(o[i * 24 + k], uint8_t(v < 0 ? 0 : v > 255 ? 255 : v)) << i << " " << k;
    }
  // An input of other dims: 2.
  auto& odd = ts.make<QuantUint8Tensor>({1, 2, 3, 5});
  std::vector<Tensor const*> bad = {&odd};
  EXPECT_EQ((concat_batch_va_impl_reference<Tensor, Tensor>(out, axis, *in[0], further<Tensor>(bad))), 2);
}

TEST(ConcatWide, TheElementStepsWithTheirWarning) {
  OpRunner runner;
  runner.variadic = true;
  // The log is captured at the warning level because this type joins through the element steps,
  // and the test wants to see the warning that names it.
  zp_test::LogCapture cap(1);
  auto a = filled("w1H", {1, 1, 40, 20}, 5, true), b = filled("w1H", {1, 1, 30, 20}, 6, true);
  std::vector<uint32_t> od;
  const auto want = joined({a, b}, 2, 2, &od);
  auto r = runner.run(sig_of("w1H"), with_axis(2.0f, {a, b}), out_of("w1H", od));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, want);
  EXPECT_TRUE(cap.contains("[TType = ConcreteTensor<Tdefs::QUint16H1WideCrouton>] "));
  cap.clear();
  // The inputs and the output are those of the join that just succeeded, so the axis value 4 is
  // the sole reason for the failure.
  r = runner.run(sig_of("w1H"), with_axis(4.0f, {a, b}), out_of("w1H", od));
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(cap.contains("concat axis 4 is outside 0..3"));
}

struct SingleHCase {
  // An offset is the row inside the block at which that input's rows start; the test passes it as
  // the height pad. Heights and offsets must have the same length.
  std::vector<uint32_t> heights, offsets;
  // The test uses this just as zero or nonzero: the runner's status for a refused case is not
  // compared with the number given.
  int status;
};

// Each input gives consecutive rows from its offset on. For heights 2, 0, 3 with offsets 6, 0, 0
// the output rows are 6 and 7 of the first input, then 0 to 2 of the third. Heights 2, 1 with
// offsets 7, 0 are refused, since row 8 is outside an eight-row block.
TEST(ConcatSingleH, RowsOfEveryBlockFromEachInputAndTheChecks) {
  OpRunner runner;
  runner.variadic = true;
  const std::vector<SingleHCase> cases = {
      {{1, 1}, {0, 3}, 0},        // the two-row path
      {{1, 2, 1}, {0, 3, 1}, 0},  // rows 0 | 3, 4 | 1
      {{2, 0, 3}, {6, 0, 0}, 0},
      {{1, 1, 1, 1, 1, 1, 1, 1}, {7, 6, 5, 4, 3, 2, 1, 0}, 0},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 2},  // nine records
      {{2, 1}, {7, 0}, 2},                                            // past the block
      {{1, 1}, {0, 1}, 2},                                            // a column offset of its own (below)
  };
  uint32_t seed = 900;
  for (char const* tag : {"cB", "cH", "ci", "ce", "CB"}) {
    for (auto const& c : cases) {
      std::vector<OpTensor> ins;
      uint32_t total = 0;
      for (size_t i = 0; i < c.heights.size(); ++i) {
        // Two batches, width 9 and depth 40 make the inputs span several blocks in width and
        // depth, with partly filled ones at the end, so the row selection has to hold for each of
        // them.
        ins.push_back(filled(tag, {2, c.heights[i], 9, 40}, seed++, true));
        ins.back().pad = {0, c.offsets[i], 0, 0};
        // The refused case with offsets {0, 1} has rows that would fit. It is recognised by those
        // offsets and gets a width pad of 2 on its second input, which then no longer lines up
        // with the first.
        if (c.status != 0 && c.offsets == std::vector<uint32_t>{0, 1} && i == 1) ins.back().pad = {0, 1, 2, 0};
        total += c.heights[i];
      }
      std::vector<uint32_t> od;
      const auto want = joined(ins, 1, element_bytes(tag), &od);
      const std::string sig = std::string("Concat_1h@") + tag + ".t." + tag + "*2";
      zp_test::LogCapture cap(0);
      // The axis operand is 7, which plain Concat refuses. The single-height form still joins on
      // the height, so its result does not depend on that value.
      auto r = runner.run(sig, with_axis(7.0f, ins), out_of(tag, od));
      const std::string what = std::string(tag) + " inputs " + std::to_string(c.heights.size());
      ASSERT_EQ(r.load, 0) << what;
      if (c.status != 0) {
        EXPECT_NE(r.status, 0) << what;
        EXPECT_TRUE(cap.contains("Concat_1h")) << what;
        // A refused case has no output to compare, so it ends once the message has been found.
        continue;
      }
      ASSERT_EQ(r.status, 0) << what;
      EXPECT_EQ(first_difference(r.elements, want), -1) << what;
    }
  }
  // The H1 wide form holds one record.
  auto a = filled("w1H", {1, 1, 40, 20}, 5, true), b = a;
  // With one input the output is the input itself, which is the one case this form accepts. The
  // second run adds another record and must fail although its shapes add up to the output's height
  // of 2.
  auto r = runner.run("Concat_1h@w1H.t.w1H*2", with_axis(1.0f, {a}), out_of("w1H", {1, 1, 40, 20}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, a.elements);
  zp_test::LogCapture cap(0);
  r = runner.run("Concat_1h@w1H.t.w1H*2", with_axis(1.0f, {a, b}), out_of("w1H", {1, 2, 40, 20}));
  EXPECT_NE(r.status, 0);
}

}  // namespace
}  // namespace concat_test
}  // namespace ops_int_test
