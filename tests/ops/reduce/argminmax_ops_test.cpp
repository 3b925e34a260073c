// Arg-min/max in every form, built from the signatures into serialized graphs
// and run through the exported interface, against an index search written
// here (ties to the lowest index).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/ops/common/op_graph.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace argminmax_ops_test {
namespace {

// A failed run may report -1 or 255; keeping the low byte makes both read 255.
unsigned low_byte(int status) { return static_cast<uint8_t>(status); }

// Codes with many ties: a few levels spread over the type's range.
OpTensor input_of(std::string tag, std::vector<uint32_t> dims, uint32_t seed, std::vector<uint32_t> pad = {}) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.offset = 3;
  t.step = 0.5f;
  t.constant = is_crouton(tag);
  t.pad = pad;
  // The largest 8-bit code made below is 250 and the largest 16-bit one 65001, so a padding
  // element that is read by mistake would win an Argmax and show up.
  t.pad_fill = 0xFF;  // what lies outside the elements must never win
  std::mt19937 rng(seed);
  const unsigned es = element_bytes(tag);
  t.elements.resize(t.count() * es);
  for (uint32_t i = 0; i < t.count(); ++i) {
    const uint32_t level = rng() % 6;
    // The added low bit gives 16-bit neighbours such as 13000 and 13001, which share their high
    // byte; a search that compares high bytes alone would pick the wrong index.
    const uint32_t v = es == 1 ? level * 50 : level * 13000 + (rng() % 2);
    // Copies the low es bytes of v, which counts on a little-endian host; code_at reads them back
    // the same way.
    std::memcpy(&t.elements[i * es], &v, es);
  }
  return t;
}

uint32_t code_at(OpTensor const& t, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
  const uint32_t i = ((b * t.dims[1] + h) * t.dims[2] + w) * t.dims[3] + d;
  // Starting from zero widens an 8-bit code without stray upper bytes, so codes compare as
  // unsigned numbers.
  uint32_t v = 0;
  std::memcpy(&v, &t.elements[i * element_bytes(t.tag)], element_bytes(t.tag));
  return v;
}

std::vector<uint32_t> keep_dims(std::vector<uint32_t> d, unsigned axis) {
  d[axis] = 1;
  return d;
}

// The indices, one per keep-dims position.
std::vector<int32_t> expected(OpTensor const& in, unsigned axis, bool max) {
  // The size along the axis becomes 1, so the loops below visit one position per result and hold
  // the index on that axis at 0.
  const auto k = keep_dims(in.dims, axis);
  std::vector<int32_t> r;
  for (uint32_t b = 0; b < k[0]; ++b)
    for (uint32_t h = 0; h < k[1]; ++h)
      for (uint32_t w = 0; w < k[2]; ++w)
        for (uint32_t d = 0; d < k[3]; ++d) {
          uint32_t c[4] = {b, h, w, d};
          int32_t best = 0;
          // The search starts from index 0 and therefore needs at least one element along the
          // axis; the empty axis has its own test with a written-out result.
          uint32_t bv = code_at(in, b, h, w, d);
          for (uint32_t i = 1; i < in.dims[axis]; ++i) {
            c[axis] = i;
            const uint32_t v = code_at(in, c[0], c[1], c[2], c[3]);
            // The strict comparison keeps the first of equal values: for 9, 200, 200, 3 the
            // maximum stays at index 1.
            if (max ? v > bv : v < bv) bv = v, best = static_cast<int32_t>(i);
          }
          r.push_back(best);
        }
  return r;
}

std::vector<int32_t> words(std::vector<uint8_t> const& b) {
  std::vector<int32_t> r(b.size() / 4);
  // An empty vector may have a null data pointer, which memcpy must not be given. The byte count
  // has to be a multiple of 4, since b.size() bytes are copied into b.size() / 4 words.
  if (!r.empty()) std::memcpy(r.data(), b.data(), b.size());
  return r;
}

OpTensor scalar(std::string tag, float v) {
  OpTensor t;
  t.tag = tag;
  t.dims = {1, 1, 1, 1};
  // An int32 axis is stored as an integer, truncated toward zero; with other tags the float's own
  // bits are stored.
  if (tag == "fi") {
    t.elements = bytes_of(std::vector<int32_t>{static_cast<int32_t>(v)});
  } else {
    t.elements = bytes_of(std::vector<float>{v});
  }
  t.constant = true;
  return t;
}

OpTensor out_of(std::string tag, std::vector<uint32_t> dims, int32_t offset = 0, float step = 1.0f) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.offset = offset;
  t.step = step;
  return t;
}

std::string tcm(std::string tag) {
  // Raising the first letter turns a tag into its VTCM form, as fB into FB. The tag must not be
  // empty.
  tag[0] = static_cast<char>(std::toupper(tag[0]));
  return tag;
}

TEST(ArgminmaxOps, EveryFormOnEveryAxisFindsTheFirstExtremum) {
  // The sizes 5, 11 and 70 are no multiples of 8 or 32, so croutons end in partly used blocks.
  const std::vector<uint32_t> dims = {2, 5, 11, 70};
  OpRunner runner;
  uint32_t seed = 10;
  for (std::string tag : {"fB", "cB", "fH", "cH"}) {
    // Start padding is tried only with crouton tags; flat inputs run once, without it.
    const std::vector<std::vector<uint32_t>> pads =
        is_crouton(tag) ? std::vector<std::vector<uint32_t>>{{}, {0, 3, 5, 7}} : std::vector<std::vector<uint32_t>>{{}};
    for (auto const& pad : pads) {
      const OpTensor in = input_of(tag, dims, seed++, pad);
      for (bool max : {true, false}) {
        const std::string word = max ? "Argmax" : "Argmin";
        for (int axis : {0, 1, 2, 3, -1, -4, -2}) {
          // Negative axes count from the end: -1 is 3, -2 is 2 and -4 is 0.
          const unsigned ax = static_cast<unsigned>(axis < 0 ? axis + 4 : axis);
          const auto want = expected(in, ax, max);
          const auto k = keep_dims(dims, ax);
          const std::string what = word + " " + tag + (pad.empty() ? "" : " with pads") + " axis " + std::to_string(axis);
          // Any axis, with an int32 axis.
          auto r = runner.run(word + "@fi." + tag + ".fi", {in, scalar("fi", float(axis))}, out_of("fi", k));
          ASSERT_EQ(r.load, 0) << what;
          EXPECT_EQ(r.status, 0) << what;
          EXPECT_EQ(words(r.elements), want) << what;
          // The reference form, with a float axis.
          r = runner.run(word + "@t*3", {in, scalar("ff", float(axis))}, out_of("fi", k));
          EXPECT_EQ(r.status, 0) << what;
          EXPECT_EQ(words(r.elements), want) << what << " (reference)";
        }
        // The depth forms: int32 and quantized int32 outputs (whose
        // quantization is not applied), and the VTCM forms.
        const auto want = expected(in, 3, max);
        const auto k = keep_dims(dims, 3);
        struct Depth {
          std::string signature, in_tag, out_tag;
        };
        std::vector<Depth> forms = {{word + ".depth@fi." + tag + ".t", tag, "fi"},
                                    {word + ".depth@fs." + tag + ".t", tag, "fs"},
                                    {word + ".depth.tcm@Fi." + tcm(tag) + ".t", tcm(tag), "Fi"},
                                    {word + ".depth.tcm@Fs." + tcm(tag) + ".t", tcm(tag), "Fs"}};
        // The 8-bit inputs have one more signature, with a VTCM output under the plain depth name.
        if (tag.back() == 'B') forms.push_back({word + ".depth@Fi." + tcm(tag) + ".t", tcm(tag), "Fi"});
        for (auto const& f : forms) {
          OpTensor x = in;
          x.tag = f.in_tag;
          // The axis operand holds 123, which is no valid axis, to show that the depth forms do
          // not use its value. Offset 5 and step 0.25 would change the result if they were applied
          // to the index.
          auto r = runner.run(f.signature, {x, scalar("ff", 123.0f)}, out_of(f.out_tag, k, 5, 0.25f));
          ASSERT_EQ(r.load, 0) << f.signature;
          EXPECT_EQ(r.status, 0) << f.signature;
          EXPECT_EQ(words(r.elements), want) << f.signature << (pad.empty() ? "" : " with pads");
        }
      }
    }
  }
}

TEST(ArgminmaxOps, TheWorkedExamples) {
  OpRunner runner;
  OpTensor in;
  in.tag = "fB";
  in.dims = {1, 1, 1, 4};
  in.elements = {9, 200, 200, 3};
  in.step = 1.0f;
  auto r = runner.run("Argmax.depth@fi.fB.t", {in, scalar("ff", 0.0f)}, out_of("fi", {1, 1, 1, 1}));
  EXPECT_EQ(words(r.elements), (std::vector<int32_t>{1}));
  r = runner.run("Argmin.depth@fi.fB.t", {in, scalar("ff", 0.0f)}, out_of("fi", {1, 1, 1, 1}));
  EXPECT_EQ(words(r.elements), (std::vector<int32_t>{3}));
  // Float ties: 3, 7, 7, 1 gives 1 for Argmax; 5, 1, 1 gives 1 for Argmin.
  OpTensor f;
  f.tag = "ff";
  f.dims = {1, 1, 1, 4};
  f.elements = bytes_of(std::vector<float>{3, 7, 7, 1});
  r = runner.run("Argmax@t.ff.t", {f, scalar("ff", 3.0f)}, out_of("ff", {1, 1, 1, 1}));
  // With a float output the index is stored as a float, so the bytes are compared with those of
  // 1.0f and not with an integer 1.
  EXPECT_EQ(r.elements, bytes_of(std::vector<float>{1.0f}));
  f.dims = {1, 1, 1, 3};
  f.elements = bytes_of(std::vector<float>{5, 1, 1});
  r = runner.run("Argmin@t.ff.t", {f, scalar("ff", -1.0f)}, out_of("ff", {1, 1, 1, 1}));
  EXPECT_EQ(r.elements, bytes_of(std::vector<float>{1.0f}));
}

TEST(ArgminmaxOps, NaNsAfterTheFirstAreNeverChosenAndAFirstNaNKeepsIndexZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  OpRunner runner;
  OpTensor f;
  f.tag = "ff";
  f.dims = {1, 1, 1, 5};
  struct Case {
    std::vector<float> v;
    float max_index, min_index;
  } cases[] = {
      {{1, nan, 5, nan, 2}, 2, 0},
      // The first is NaN: the running value becomes 4, then only a larger
      // (smaller) element moves the index.
      {{nan, 4, 9, 2, nan}, 2, 3},
      {{nan, 4, 4, 4, 4}, 0, 0},
  };
  // Comparisons with a NaN are false, so a later one cannot win. In the third case 4 replaces the
  // leading NaN without moving the index, no later 4 is larger or smaller, and the result stays 0.
  // The indices are written by hand because expected() compares integer codes.
  for (auto const& c : cases) {
    f.elements = bytes_of(c.v);
    for (std::string form : {"@t.ff.t", "@t*3"}) {
      auto r = runner.run("Argmax" + form, {f, scalar("ff", 3.0f)}, out_of("ff", {1, 1, 1, 1}));
      EXPECT_EQ(r.elements, bytes_of(std::vector<float>{c.max_index})) << form;
      r = runner.run("Argmin" + form, {f, scalar("ff", 3.0f)}, out_of("ff", {1, 1, 1, 1}));
      EXPECT_EQ(r.elements, bytes_of(std::vector<float>{c.min_index})) << form;
    }
  }
}

TEST(ArgminmaxOps, AxesAreTruncatedNormalizedAndChecked) {
  OpRunner runner;
  const OpTensor in = input_of("fB", {2, 3, 4, 5}, 7);
  // Reference forms: 2.7 is axis 2, -0.5 axis 0; 4, -5 and 7 are refused.
  for (float axis : {2.7f, -0.5f, -1.0f, -4.0f}) {
    // Truncation comes before the negative axis is raised by 4. -0.5 becomes 0 and stays axis 0;
    // adding 4 first would give 3.5 and axis 3.
    const unsigned ax = static_cast<unsigned>(static_cast<int>(axis) < 0 ? static_cast<int>(axis) + 4 : static_cast<int>(axis));
    auto r = runner.run("Argmax@t*3", {in, scalar("ff", axis)}, out_of("fi", keep_dims(in.dims, ax)));
    EXPECT_EQ(r.status, 0) << axis;
    EXPECT_EQ(words(r.elements), expected(in, ax, true)) << axis;
  }
  for (float axis : {4.0f, -5.0f, 7.0f}) {
    for (std::string word : {"Argmax", "Argmin"}) {
      zp_test::LogCapture cap(0);
      auto r = runner.run(word + "@t*3", {in, scalar("ff", axis)}, out_of("fi", in.dims));
      EXPECT_EQ(low_byte(r.status), 255u) << word << " " << axis;
      EXPECT_TRUE(cap.contains("argminmax:81::ERROR:" + word + " axis is out of range\n")) << word << " " << axis;
      // The runner hands back 0xEE where an op wrote nothing, so a uniform result proves that the
      // refusal came first.
      EXPECT_EQ(r.elements, std::vector<uint8_t>(r.elements.size(), 0xEE)) << "nothing written";
    }
  }
  // The fast forms: -4..3, else the axis routine's line and -1.
  for (int axis : {4, 7, -5}) {
    zp_test::LogCapture cap(0);
    auto r = runner.run("Argmin@fi.fB.fi", {in, scalar("fi", float(axis))}, out_of("fi", in.dims));
    EXPECT_EQ(low_byte(r.status), 255u) << axis;
    // The line is matched in full, down to its two newlines, so a change of wording in the axis
    // routine shows up here.
    EXPECT_TRUE(cap.contains("nn_axis:12::ERROR:Axis value " + std::to_string(axis) +
                             " is out of range. Must be in the range -4 < axis < 4\n\n"))
        << axis;
  }
}

TEST(ArgminmaxOps, OutputsMustBeTheKeepDimsShape) {
  OpRunner runner;
  const OpTensor in = input_of("cB", {1, 4, 6, 40}, 8);
  struct Case {
    std::string signature;
    OpTensor axis;
    std::string out_tag;
  } cases[] = {{"Argmax@fi.cB.fi", scalar("fi", 1.0f), "fi"},
               {"Argmax@t*3", scalar("ff", 1.0f), "fi"},
               {"Argmax.depth@fi.cB.t", scalar("ff", 1.0f), "fi"},
               {"Argmax.depth.short@cB*2", {}, "cB"}};
  for (auto const& c : cases) {
    std::vector<OpTensor> ins = {in};
    // The short form takes no axis operand; an empty tag in the table marks that.
    if (!c.axis.tag.empty()) ins.push_back(c.axis);
    // The depth of 2 is wrong in both cases: reducing axis 1 needs {1, 1, 6, 40} and reducing the
    // depth needs {1, 4, 6, 1}.
    auto r = runner.run(c.signature, ins, out_of(c.out_tag, {1, 4, 6, 2}));
    EXPECT_EQ(low_byte(r.status), 255u) << c.signature;
  }
}

TEST(ArgminmaxOps, AnEmptyAxisGivesIndexZero) {
  OpRunner runner;
  OpTensor in;
  in.tag = "fB";
  // The width is 0 and axis 2 is reduced, so there is no input element, yet the output still has 2
  // * 3 = 6 positions to fill.
  in.dims = {1, 2, 0, 3};
  for (std::string sig : {"Argmax@t*3", "Argmax@fi.fB.fi"}) {
    // The last character of the signature tells the axis type: i for the int32 form, 3 for the
    // form with a float axis.
    auto r = runner.run(sig, {in, scalar(sig.back() == 'i' ? "fi" : "ff", 2.0f)}, out_of("fi", {1, 2, 1, 3}));
    EXPECT_EQ(r.status, 0) << sig;
    EXPECT_EQ(words(r.elements), std::vector<int32_t>(6, 0)) << sig;
  }
}

TEST(ArgminmaxOps, DepthsBeyondTheKernelIndexTakeTheElementWalk) {
  OpRunner runner;
  // A 16-bit depth of 2^16 + 1: beyond the depth kernel's index field.
  OpTensor wide;
  wide.tag = "fH";
  wide.dims = {1, 1, 2, 65537};
  std::vector<uint16_t> v(2 * 65537, 7);
  // Index 65536 needs 17 bits; cut to 16 it would read 0.
  v[65536] = 9;          // row 0: the last index
  v[65537 + 4463] = 9;  // row 1: index 4463
  v[65537 + 65536] = 9;  // and a tie after it
  wide.elements = bytes_of(v);
  auto r = runner.run("Argmax.depth@fi.fH.t", {wide, scalar("ff", 0.0f)}, out_of("fi", {1, 1, 2, 1}));
  EXPECT_EQ(r.status, 0);
  // Row 1 has its maximum twice, at 4463 and 65536, so the element walk has to keep the lower
  // index as well.
  EXPECT_EQ(words(r.elements), (std::vector<int32_t>{65536, 4463}));
}

TEST(ArgminmaxOps, ShortDepthWritesTheIndexByteAtDepthZero) {
  OpRunner runner;
  for (std::string tag : {"cB", "CB"}) {
    for (auto dims : {std::vector<uint32_t>{1, 9, 10, 5}, std::vector<uint32_t>{2, 3, 17, 32}}) {
      // Lanes 5 to 31 hold 0xFF: they never win.
      OpTensor in = input_of(tag, dims, 21);
      // The output has the same type as the input, so one type written *2 covers both operands.
      auto r = runner.run("Argmax.depth.short" + std::string(tag == "CB" ? ".tcm@CB*2" : "@cB*2"), {in},
                          out_of(tag, keep_dims(dims, 3)));
      ASSERT_EQ(r.load, 0);
      EXPECT_EQ(r.status, 0);
      std::vector<uint8_t> want;
      // The output byte is the plain index, not a quantized value; with at most 32 depths it fits.
      for (int32_t i : expected(in, 3, true)) want.push_back(static_cast<uint8_t>(i));
      EXPECT_EQ(r.elements, want) << tag << " D = " << dims[3];
    }
  }
  // With start offsets the element walk serves.
  OpTensor in = input_of("cB", {1, 5, 6, 7}, 22, {0, 2, 3, 4});
  auto r = runner.run("Argmax.depth.short@cB*2", {in}, out_of("cB", {1, 5, 6, 1}));
  std::vector<uint8_t> want;
  for (int32_t i : expected(in, 3, true)) want.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(r.elements, want);
}

}  // namespace
}  // namespace argminmax_ops_test
}  // namespace ops_int_test
