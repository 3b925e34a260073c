// Every optimized reduction from its computed signature in a serialized graph,
// run through the exported interface, against the models of its rule. The
// 5-D forms: reduce_5d_graph_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/reduce/reduce_models.h"

namespace ops_int_test {
namespace reduce_opt_graph_test {
namespace {

// Runs reductions by signature string through OpRunner and compares the returned output bytes with
// codes worked out on the host. A test builds an input tensor, usually a vector of reduction
// words, and for sums and means an axes list; helpers fold the input's raw codes over the reduced
// axes, and a model or a direct formula turns each total into the expected code. Expected values
// are listed in batch, height, width, depth order, the order in which the helpers visit the kept
// positions. In the axis masks bit 0 stands for batch, 1 for height, 2 for width and 3 for depth,
// which matches the crouton case numbers in word 5 of the vector.
OpTensor words_of(std::vector<int32_t> w) {
  OpTensor t;
  t.tag = "fi";
  t.dims = {1, 1, 1, uint32_t(w.size())};
  t.elements = bytes_of(w);
  t.constant = true;
  return t;
}
// The axes fill the front of a five-float tensor and their number goes into the last slot, so {1,
// 2} becomes {1, 2, 0, 0, 2}. At most four axes fit, because the count overwrites slot 4.
OpTensor axes_of(std::vector<float> list) {
  std::vector<float> v(5, 0.0f);
  for (size_t i = 0; i < list.size(); ++i) v[i] = list[i];
  v[4] = float(list.size());
  OpTensor t;
  t.tag = "ff";
  t.dims = {1, 1, 1, 5};
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}

// Reads one raw code, without offset or step. The bytes land in a zeroed word, so 8-bit and 16-bit
// codes come back zero-extended on a little-endian host; a 32-bit signed element comes back as its
// bit pattern and the caller has to cast it.
uint32_t code(OpTensor const& t, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
  const unsigned es = element_bytes(t.tag);
  uint32_t v = 0;
  std::memcpy(&v, &t.elements[index_of(t.dims, b, h, w, d) * es], es);
  return v;
}

// Keeps the low es bytes of each value, so a negative int64 ends up as its two's complement bits.
// Nothing is clamped here: a value too wide for es bytes would be cut, so the models must deliver
// codes already in range.
std::vector<uint8_t> pack(std::vector<int64_t> const& v, unsigned es) {
  std::vector<uint8_t> r(v.size() * es);
  for (size_t i = 0; i < v.size(); ++i) {
    const uint32_t x = static_cast<uint32_t>(v[i]);
    std::memcpy(&r[i * es], &x, es);
  }
  return r;
}

// The output offset takes the high half and the input offset the low half. The masks keep a
// negative offset from spilling its sign bits into the other half.
uint32_t offsets_of(OpTensor const& out, OpTensor const& in) {
  return (uint32_t(out.offset) & 0xFFFF) << 16 | (uint32_t(in.offset) & 0xFFFF);
}

// The sum of the codes over the axes of mask for every kept position.
std::vector<uint32_t> sums(OpTensor const& in, unsigned mask) {
  // For a reduced axis the outer loop runs once at 0 and the inner loop covers the extent; for a
  // kept axis it is the other way round, so b + ib and its siblings address each element exactly
  // once. Mask 6 on 2x9x11x40 gives 2 x 40 = 80 sums of 99 codes each.
  auto const& d = in.dims;
  std::vector<uint32_t> r;
  for (uint32_t b = 0; b < (mask & 1 ? 1 : d[0]); ++b)
    for (uint32_t h = 0; h < (mask & 2 ? 1 : d[1]); ++h)
      for (uint32_t w = 0; w < (mask & 4 ? 1 : d[2]); ++w)
        for (uint32_t k = 0; k < (mask & 8 ? 1 : d[3]); ++k) {
          uint32_t s = 0;
          for (uint32_t ib = 0; ib < (mask & 1 ? d[0] : 1); ++ib)
            for (uint32_t ih = 0; ih < (mask & 2 ? d[1] : 1); ++ih)
              for (uint32_t iw = 0; iw < (mask & 4 ? d[2] : 1); ++iw)
                for (uint32_t ik = 0; ik < (mask & 8 ? d[3] : 1); ++ik) s += code(in, b + ib, h + ih, w + iw, k + ik);
          r.push_back(s);
        }
  return r;
}

// Same traversal as sums, with a maximum or minimum in place of the addition. The comparison is
// unsigned, so it holds for quantized codes but not for signed 32-bit elements, whose negative
// values would rank as the largest.
std::vector<uint32_t> folds(OpTensor const& in, unsigned mask, bool max) {
  auto const& d = in.dims;
  std::vector<uint32_t> r;
  for (uint32_t b = 0; b < (mask & 1 ? 1 : d[0]); ++b)
    for (uint32_t h = 0; h < (mask & 2 ? 1 : d[1]); ++h)
      for (uint32_t w = 0; w < (mask & 4 ? 1 : d[2]); ++w)
        for (uint32_t k = 0; k < (mask & 8 ? 1 : d[3]); ++k) {
          // The starting value is neutral for its fold: 0 can't raise an unsigned maximum and
          // 0xFFFFFFFF can't lower a minimum.
          uint32_t acc = max ? 0 : 0xFFFFFFFFu;
          for (uint32_t ib = 0; ib < (mask & 1 ? d[0] : 1); ++ib)
            for (uint32_t ih = 0; ih < (mask & 2 ? d[1] : 1); ++ih)
              for (uint32_t iw = 0; iw < (mask & 4 ? d[2] : 1); ++iw)
                for (uint32_t ik = 0; ik < (mask & 8 ? d[3] : 1); ++ik) {
                  const uint32_t v = code(in, b + ib, h + ih, w + iw, k + ik);
                  acc = max ? std::max(acc, v) : std::min(acc, v);
                }
          r.push_back(acc);
        }
  return r;
}

std::string op_tag(std::string t, bool tcm) { return tcm ? upper(t) : t; }

TEST(ReduceOptGraphs, SumAndMeanFlatCroutonAndDepth) {
  OpRunner runner;
  for (bool tcm : {false, true})
    for (bool mean : {false, true})
      for (std::string t : {"fB", "fH", "cB", "cH"}) {
        // The TCM variants carry the same tag in upper case, so fB becomes FB both in the tensor
        // and in the signature.
        const std::string tag = op_tag(t, tcm);
        const bool crouton = is_crouton(tag);
        // Flat: the innermost axis summed (buffered); crouton: case 6.
        const std::vector<uint32_t> dims = crouton ? std::vector<uint32_t>{2, 9, 11, 40} : std::vector<uint32_t>{1, 2, 6, 70};
        const OpTensor in = tensor_of(tag, dims, 40 + unsigned(tag[1]), 9, 0.25f);
        // Mask 6 sums height and width, hence n = 9 x 11 = 99 below; mask 8 sums the 70 channels.
        // In the flat vector the leading 12 is the number of kept positions, 1 x 2 x 6.
        const unsigned mask = crouton ? 6 : 8;
        std::vector<uint32_t> od = dims;
        for (unsigned k = 0; k < 4; ++k)
          if (mask & (1u << k)) od[k] = 1;
        // The sum needs the larger output step to stay in range: 99 codes of 255 with input offset
        // 9 give 99 x 246 x 0.25 / 30 + 3, about 206, which still fits 8 bits.
        const OpTensor out = out_of(tag, od, 3, mean ? 0.3f : 30.0f);
        const uint32_t n = crouton ? 99 : 70;
        const std::vector<int32_t> vec =
            crouton ? std::vector<int32_t>{2, 9, 1, 11, 40, 6, 1} : std::vector<int32_t>{12, 1, 1, 70, 1, 8, 1};
        const uint32_t scale = model_scale(model_ratio(in.step, out.step, mean, float(n)), n, false);
        std::vector<int64_t> want;
        const auto S = sums(in, mask);
        for (uint32_t s : S) want.push_back(model_requant(s, n, offsets_of(out, in), scale, element_bytes(tag) == 1));
        const std::string sig = std::string(mean ? "Mean@" : "Sum@") + tag + "*2.fi.t";
        // The axes list names 1 and 2 in the flat runs as well, although those reduce axis 3. The
        // expected values follow the word vector, so a kernel branch that took its axes from this
        // list would fail here.
        auto r = runner.run(sig, {in, words_of(vec), axes_of({1.0f, 2.0f})}, out);
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig;
        EXPECT_EQ(r.elements, pack(want, element_bytes(tag))) << sig;
        const unsigned es = element_bytes(tag);
        const float ratio = model_ratio(in.step, out.step, mean, float(n));
        // A second check on the same output: the returned code itself is tested against the exact
        // value, so an error shared by the kernel and the integer model does not pass on equality
        // alone.
        for (size_t i = 0; i < S.size(); ++i) {
          uint32_t y = 0;
          std::memcpy(&y, &r.elements[i * es], es);
          ASSERT_TRUE(exact_reduce(S[i], n, in.offset, out.offset, ratio, es == 1, scale).accepts(y)) << sig << " " << i;
        }
      }
  // Depth: a flat 8-bit output of the channels' sums.
  for (bool tcm : {false, true})
    for (bool mean : {false, true}) {
      const OpTensor in = tensor_of(op_tag("cB", tcm), {2, 9, 11, 3}, 77, 5, 0.5f);
      const OpTensor out = out_of(op_tag("fB", tcm), {2, 9, 11, 1}, 2, 0.75f);
      // The mean divides the input step by the 3 channels before multiplying by the reciprocal of
      // the output step. The order matters, as each float operation rounds and the scale word is
      // derived from the rounded result.
      const float r0 = mean ? (in.step / 3.0f) * (1.0f / out.step) : in.step * (1.0f / out.step);
      const uint32_t scale = model_scale(r0, 3, true);
      std::vector<int64_t> want;
      // The depth path has its own model and its own scale rule, selected by the true passed to
      // model_scale above; the requantization used for the other layouts does not apply here.
      for (uint32_t s : sums(in, 8)) want.push_back(model_depth(int32_t(s), 3, offsets_of(out, in), scale));
      const std::string sig = std::string(mean ? "Mean@" : "Sum@") + out.tag + "." + in.tag + ".fi.t";
      auto r = runner.run(sig, {in, words_of({1, 1, 1, 1, 1, 8, 1}), axes_of({3.0f})}, out);
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(r.elements, pack(want, 1)) << sig;
    }
}

// Sums and means of ordinary 16-bit codes (and their 8-bit twins) against
// the exact value: z_out + (S - N z_in) x s_in / (N s_out) x (1 - 2^-15),
// the ratio exact in 15 bits for these steps, rounded half up.
TEST(ReduceOptGraphs, SumsAndMeansOfOrdinaryCodesAreTheExactValues) {
  OpRunner runner;
  struct Case {
    std::string sig;
    std::vector<uint32_t> in_dims, out_dims;
    std::vector<int32_t> vec;
    // One raw code fills the whole input, so a sum is simply n times that code and the expected
    // result needs no model of the kernel.
    uint32_t code;
    int32_t zin, zout;
    float sin, sout;
    uint32_t n;
  };
  const std::vector<Case> cases = {
      // Four codes of 1000, steps 1, offsets 0: the mean 1000.
      {"Mean@fH*2.fi.t", {1, 1, 1, 4}, {1, 1, 1, 1}, {1, 1, 1, 4, 1, 8, 1}, 1000, 0, 0, 1.0f, 1.0f, 4},
      {"Mean@FH*2.fi.t", {1, 1, 1, 4}, {1, 1, 1, 1}, {1, 1, 1, 4, 1, 8, 1}, 1000, 0, 0, 1.0f, 1.0f, 4},
      // A constant-1000 1x4x4x32 crouton over height and width.
      {"Mean@cH*2.fi.t", {1, 4, 4, 32}, {1, 1, 1, 32}, {1, 4, 1, 4, 1, 6, 1}, 1000, 0, 0, 1.0f, 1.0f, 16},
      // Input step 0.25: the sum of four 1000s is 1000.
      {"Sum@fH*2.fi.t", {1, 1, 1, 4}, {1, 1, 1, 1}, {1, 1, 1, 4, 1, 8, 1}, 1000, 0, 0, 0.25f, 1.0f, 4},
      // Offsets and other steps.
      {"Mean@fH*2.fi.t", {1, 1, 6, 64}, {1, 1, 6, 1}, {6, 1, 1, 64, 1, 8, 1}, 40000, 32768, 30000, 0.5f, 0.25f, 64},
      {"Sum@cH*2.fi.t", {2, 3, 5, 40}, {2, 1, 1, 40}, {2, 3, 1, 5, 40, 6, 1}, 33000, 32768, 1000, 1.0f, 8.0f, 15},
      {"Mean@cH*2.fi.t", {4, 8, 4, 32}, {1, 8, 4, 32}, {1, 4, 1, 1, 1, 1, 1}, 65535, 101, 7, 1.0f, 2.0f, 4},
      {"Sum@fH*2.fi.t", {1, 1, 1, 300}, {1, 1, 1, 1}, {1, 1, 1, 300, 1, 8, 1}, 20000, 0, 0, 1.0f, 256.0f, 300},
      {"Mean@fB*2.fi.t", {1, 1, 3, 64}, {1, 1, 3, 1}, {3, 1, 1, 64, 1, 8, 1}, 200, 128, 3, 0.5f, 0.5f, 64},
      {"Sum@cB*2.fi.t", {1, 9, 11, 40}, {1, 1, 11, 40}, {1, 9, 1, 1, 1, 2, 1}, 9, 5, 10, 1.0f, 2.0f, 9},
  };
  for (auto const& c : cases) {
    // The two characters after the @ are the tensor tag, which gives the element width and the
    // type of both input and output.
    const std::string t = c.sig.substr(c.sig.find('@') + 1, 2);
    const unsigned es = element_bytes(t);
    OpTensor in;
    in.tag = t;
    in.dims = c.in_dims;
    in.offset = c.zin;
    in.step = c.sin;
    in.constant = true;
    // Writes the code low byte first, es bytes per element: 1000 is 0x03E8 and goes in as E8 03.
    for (uint32_t i = 0; i < in.count(); ++i)
      for (unsigned b = 0; b < es; ++b) in.elements.push_back(uint8_t(c.code >> (8 * b)));
    const OpTensor out = out_of(t, c.out_dims, c.zout, c.sout);
    auto r = runner.run(c.sig, {in, words_of(c.vec), axes_of({1.0f, 2.0f})}, out);
    ASSERT_EQ(r.load, 0) << c.sig;
    ASSERT_EQ(r.status, 0) << c.sig;
    // The exact rational value, with the ratio's factor 32767/32768.
    const double v = double(c.zout) + double(int64_t(c.code) - c.zin) * c.n * double(c.sin) /
                                          (double(c.sout) * (c.sig[0] == 'M' ? c.n : 1)) * 32767.0 / 32768.0;
    // The factor can change the result. For codes of 65535 with offset 101 and steps 1 and 2, the
    // mean is 32717 steps; times 32767/32768 that is 32716.0016, plus the output offset 7 gives
    // 32723, where the unscaled ratio would give 32724.
    const int64_t want = std::clamp<int64_t>(int64_t(std::floor(v + 0.5)), 0, es == 1 ? 255 : 65535);
    // Must hold before the loop copies bytes out of the result, or the reads could run past its
    // end.
    ASSERT_EQ(r.elements.size(), out.count() * es);
    for (uint32_t i = 0; i < out.count(); ++i) {
      uint32_t y = 0;
      std::memcpy(&y, &r.elements[i * es], es);
      ASSERT_EQ(int64_t(y), want) << c.sig << " element " << i << " (exact " << v << ")";
    }
  }
}

TEST(ReduceOptGraphs, RawSumMinMaxAndTheFusedMax) {
  OpRunner runner;
  for (bool tcm : {false, true}) {
    // The input has offset 100 and step 0.5, yet the expected words are plain sums of the codes:
    // this op ignores the quantization. Its vector has six words, without the seventh that the
    // sums and means above receive.
    const OpTensor in = tensor_of(op_tag("fB", tcm), {1, 1, 3, 150}, 5, 100, 0.5f);
    std::vector<int64_t> want;
    for (uint32_t s : sums(in, 8)) want.push_back(s);
    const std::string sig = "Sum.qu8.to.i32@" + op_tag("fi", tcm) + "." + in.tag + ".fi";
    auto r = runner.run(sig, {in, words_of({3, 1, 1, 150, 1, 8})}, out_of(op_tag("fi", tcm), {1, 1, 3, 1}));
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.elements, pack(want, 4)) << sig;
  }
  for (bool tcm : {false, true})
    for (bool max : {false, true})
      for (std::string t : {"fB", "fH", "fi", "cB", "cH"}) {
        const std::string tag = op_tag(t, tcm);
        const bool crouton = is_crouton(tag);
        const std::vector<uint32_t> dims = crouton ? std::vector<uint32_t>{2, 9, 13, 40} : std::vector<uint32_t>{1, 1, 4, 200};
        OpTensor in = tensor_of(tag, dims, 90 + unsigned(tag[1]) + (max ? 1 : 0));
        const unsigned mask = crouton ? 4 : 8;
        std::vector<uint32_t> od = dims;
        od[crouton ? 2 : 3] = 1;
        std::vector<int64_t> want;
        for (uint32_t v : folds(in, mask, max)) want.push_back(v);
        // folds compares unsigned, so the 32-bit results are replaced by a signed fold over the 4
        // rows of 200 elements. Testing t rather than tag covers the TCM variant too.
        if (t == "fi") {
          // Signed words: fold them as such.
          want.clear();
          for (uint32_t c = 0; c < 4; ++c) {
            int32_t acc = max ? INT32_MIN : INT32_MAX;
            for (uint32_t k = 0; k < 200; ++k) {
              const int32_t v = int32_t(code(in, 0, 0, c, k));
              acc = max ? std::max(acc, v) : std::min(acc, v);
            }
            want.push_back(acc);
          }
        }
        const std::string op = std::string("reduce.") + (max ? "Max" : "Min") + (crouton ? ".crouton.exe@" : ".exe@");
        // With the tag fi the output, the input and the word vector share one type, hence fi*3. In
        // TCM the vector stays fi while the other two are Fi, which gives Fi*2.fi.
        const std::string sig = op + (tag == "fi" ? "fi*3" : tag + "*2.fi");
        // The crouton vector names just the case and leaves the extents at 0, so the op must take
        // them from the tensors. The flat vector spells them out as 4 slices of 200.
        const std::vector<int32_t> vec =
            crouton ? std::vector<int32_t>{0, 0, 0, 0, 0, 4, 1} : std::vector<int32_t>{4, 1, 1, 200, 1, 8};
        auto r = runner.run(sig, {in, words_of(vec)}, out_of(tag, od));
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig;
        EXPECT_EQ(r.elements, pack(want, element_bytes(tag))) << sig;
        if (crouton && !tcm) {
          // Another case fails the execution with the op's status.
          r = runner.run(sig, {in, words_of({0, 0, 0, 0, 0, 2, 1})}, out_of(tag, od));
          EXPECT_NE(r.status, 0) << sig;
        }
      }
  for (bool tcm : {false, true})
    for (int v : {0, 1}) {
      OpTensor in = tensor_of(op_tag("cB", tcm), {2, 5, 13, 40}, 17 + v);
      // 40 channels leave 24 padding lanes in the second group of 32. Filling them with 0xFF tells
      // the two variants apart: the one without ^010 must return 255 everywhere, the other the
      // maximum of the 40 real channels.
      in.pad_fill = 0xFF;
      std::vector<int64_t> want;
      for (uint32_t b = 0; b < 2; ++b)
        for (uint32_t h = 0; h < 5; ++h)
          for (uint32_t w = 0; w < 13; ++w) {
            uint32_t m = v == 0 ? 0xFF : 0;  // variant 0 folds the padding channels too
            for (uint32_t k = 0; k < 40; ++k) m = std::max(m, code(in, b, h, w, k));
            want.push_back(m);
          }
      const std::string sig = std::string("reduce.Max.fusetrans0312.crt2flat.exe") + (tcm ? ".tcm" : "") +
                              (v ? "^010" : "") + "@" + op_tag("fB", tcm) + "." + in.tag;
      // The output is laid out as 2x1x5x13, so its element order is batch, height, width, the
      // order in which the loops above collect the maxima.
      auto r = runner.run(sig, {in}, out_of(op_tag("fB", tcm), {2, 1, 5, 13}));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(r.elements, pack(want, 1)) << sig;
    }
}

}  // namespace
}  // namespace reduce_opt_graph_test
}  // namespace ops_int_test

namespace ops_int_test {
namespace reduce_opt_graph_test {
namespace {

// A crouton case without a kernel runs the float reference inside the graph.
TEST(ReduceOptGraphs, CroutonFallbackThroughTheInterface) {
  OpRunner runner;
  for (std::string tag : {"cB", "cH"}) {
    const OpTensor in = tensor_of(tag, {2, 3, 5, 7}, 61, 4, 0.5f);
    // The steps keep the sums of six codes in range: for 8 bits, 6 x (255 - 4) x 0.5 / 4 + 6 is
    // about 194.
    const OpTensor out = out_of(tag, {1, 1, 5, 7}, 6, element_bytes(tag) == 1 ? 4.0f : 16.0f);
    std::vector<int64_t> want;
    for (uint32_t w = 0; w < 5; ++w)
      for (uint32_t k = 0; k < 7; ++k) {
        float acc = 0.0f;
        bool first = true;
        for (uint32_t b = 0; b < 2; ++b)
          for (uint32_t h = 0; h < 3; ++h) {
            const float x = float(int32_t(code(in, b, h, w, k)) - in.offset) * in.step;
            acc = first ? x : acc + x;
            first = false;
          }
        // This path is modelled in float, not with the integer requantization: one fused
        // multiply-add, then nearbyint, which rounds ties to even in the default mode, and the
        // clamp last.
        const float q = std::nearbyint(std::fmaf(acc, 1.0f / out.step, float(out.offset)));
        want.push_back(int64_t(std::clamp(q, 0.0f, element_bytes(tag) == 1 ? 255.0f : 65535.0f)));
      }
    const std::string sig = "Sum@" + tag + "*2.fi.t";
    // Case 3 and the axes {0, 1} name the same batch and height. They have to agree here, because
    // the reference reduction takes its axes from the list.
    auto r = runner.run(sig, {in, words_of({1, 2, 1, 3, 1, 3, 1}), axes_of({0.0f, 1.0f})}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.elements, pack(want, element_bytes(tag))) << sig;
  }
}

}  // namespace
}  // namespace reduce_opt_graph_test
}  // namespace ops_int_test
