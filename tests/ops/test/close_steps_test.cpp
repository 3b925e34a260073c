// The step closeness tests: every registered instance as a serialized graph
// through the exported interface, the layouts' raw reads (croutons with start
// offsets and padded extents against flat references), the lines and caps.
// Signatures: Close_Steps_Quant@f5B*2.t, Close_Steps_Quant@F5B.f5B.t, Close_Steps_Quant@f5H*2.t,
// Close_Steps_Quant@F5H.f5H.t, Close_Steps_Quant@fB*2.t, Close_Steps_Quant@FB.fB.t, Close_Steps_Quant@fH*2.t,
// Close_Steps_Quant@FH.fH.t, Close_Steps_Quant@cB*2.t, Close_Steps_Quant@cB.fB.t, Close_Steps_Quant@CB.cB.t,
// Close_Steps_Quant@CB.fB.t, Close_Steps_Quant@cH*2.t, Close_Steps_Quant@cH.fH.t, Close_Steps_Quant@CH.fH.t,
// Close_Steps_Quant@fb*2.t, Close_Steps_Quant@fh*2.t, Close_Steps_Quant@fs*2.t, Close_Steps_Quant@fs.fi.t,
// Close_Steps_Quant@Ci.fi.t, Close_Steps_Quant@ci.fi.t, Close_Steps_Quant@Fi.fi.t, Close_Steps_Plain@t*3.
#include "ops/test/close_steps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/ops/common/op_graph.h"
#include "tests/ops/test/verify_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace close_steps_test {
namespace {

using namespace trisk::verify;

// Exercises the comparison of two tensors by raw integer steps, and of real values by plain
// difference, checking both the status and the log text. The instance table drives a sweep: each
// entry becomes a signature, the same 24 numbers are packed into the element type of each tag, and
// OpRunner loads and runs a one-op graph. Other tests call the comparison functions directly on
// tensors made by a Tensors object. Log checks need a LogCapture created before the call; level 11
// records the detail lines and level 10 does not.
unsigned low_byte(int status) { return static_cast<uint8_t>(status); }

// A message counts once however often the needle occurs in it, so a prefix such as
// "close_impl:57:" gives the number of lines of that kind.
unsigned count_with(zp_test::LogCapture const& cap, std::string const& needle) {
  unsigned n = 0;
  for (auto const& m : cap.messages()) n += m.text.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// The two tags form the signature and choose the element types. The printed names are kept apart
// from the tags because they cannot be derived from them: FB and fB print the same text. The flag
// selects rank 5 data and the 5-D function, whose lines start with "close:" instead of
// "close_impl:".
struct Instance {
  char const* dut;
  char const* ref;
  char const* text_dut;  // the Tdefs names the instance's lines print
  char const* text_ref;
  bool five;
};
// Every registered instance, in the record's order.
const Instance kInstances[] = {
    {"f5B", "f5B", "QuantUint8_5D", "QuantUint8_5D", true},
    {"F5B", "f5B", "QuantUint8_5D_TCM", "QuantUint8_5D", true},
    {"f5H", "f5H", "QuantUint16_5D", "QuantUint16_5D", true},
    {"F5H", "f5H", "QuantUint16_5D_TCM", "QuantUint16_5D", true},
    {"fB", "fB", "QuantUint8", "QuantUint8", false},
    {"FB", "fB", "QuantUint8", "QuantUint8", false},  // prints the main-memory instance's text
    {"fH", "fH", "QuantUint16", "QuantUint16", false},
    {"FH", "fH", "QuantUint16_TCM", "QuantUint16", false},
    {"cB", "cB", "QUint8Crouton", "QUint8Crouton", false},
    {"cB", "fB", "QUint8Crouton", "QuantUint8", false},
    {"CB", "cB", "QUint8Crouton_TCM", "QUint8Crouton", false},
    {"CB", "fB", "QUint8Crouton_TCM", "QuantUint8", false},
    {"cH", "cH", "QUint16Crouton", "QUint16Crouton", false},
    {"cH", "fH", "QUint16Crouton", "QuantUint16", false},
    {"CH", "fH", "QUint16Crouton_TCM", "QuantUint16", false},
    {"fb", "fb", "QuantInt8", "QuantInt8", false},
    {"fh", "fh", "QuantInt16", "QuantInt16", false},
    {"fs", "fs", "QuantInt32", "QuantInt32", false},
    {"fs", "fi", "QuantInt32", "Int32", false},
    {"Ci", "fi", "Int32Crouton_TCM", "Int32", false},
    {"ci", "fi", "Int32Crouton", "Int32", false},
    {"Fi", "fi", "Int32_TCM", "Int32", false},
};

std::string signature_of(Instance const& in) {
  const std::string d = in.dut, r = in.ref;
  return "Close_Steps_Quant@" + (d == r ? d + "*2" : d + "." + r) + ".t";
}

// Looks at the last letter alone, so fi, Fi, ci and Ci all match. The tag must not be empty, since
// back() has no value then.
bool plain_int(std::string const& tag) { return tag.back() == 'i'; }

// A tensor of the tag holding the raw values (row-major), its quantization
// (plain integer tags carry none).
OpTensor raw_tensor(std::string const& tag, std::vector<uint32_t> dims, std::vector<int64_t> const& v,
                    int32_t offset = 3, float step = 0.5f) {
  OpTensor t;
  t.tag = tag;
  t.dims = std::move(dims);
  if (!plain_int(tag)) {
    t.offset = offset;
    t.step = step;
  }
  const unsigned es = element_bytes(tag);
  // The buffer is sized from the values and not from the dims, so the caller has to pass as many
  // values as the dims describe.
  t.elements.resize(v.size() * es);
  for (size_t i = 0; i < v.size(); ++i) {
    // The cast keeps the low 32 bits and the copy takes the first es bytes of them, so -3 becomes
    // 0xFFFFFFFD and is stored as 0xFD in an 8-bit element. An element may be at most 4 bytes
    // wide, or the copy would read past u.
    const uint32_t u = static_cast<uint32_t>(v[i]);
    std::memcpy(&t.elements[i * es], &u, es);  // little-endian low bytes
  }
  t.constant = true;
  return t;
}

OpTensor scalar(float v) { return const_floats({v}); }

// Both shapes hold 24 elements and have 2 as their second dim. The sweep depends on this for its
// fixed list of 24 values and for halving the tensor later.
std::vector<uint32_t> dims_of(Instance const& in) {
  return in.five ? std::vector<uint32_t>{1, 2, 1, 3, 4} : std::vector<uint32_t>{1, 2, 3, 4};
}

TEST(CloseStepsQuant, EveryInstanceThroughTheExportedInterface) {
  OpRunner runner;
  for (Instance const& in : kInstances) {
    const std::string sig = signature_of(in);
    const std::vector<uint32_t> d = dims_of(in);
    std::vector<int64_t> v(24);
    // The values run from 10 to 79, so they fit every element type down to signed 8 bits, also
    // after the changes of up to 3 steps made below.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int64_t>(10 + 3 * i);
    const OpTensor ref = raw_tensor(in.ref, d, v);
    // A quantized DUT against a plain reference needs offset 0 and step 1.
    const bool mixed = !plain_int(in.dut) && plain_int(in.ref);
    const int32_t off = mixed ? 0 : 3;
    const float step = mixed ? 1.0f : 0.5f;
    auto run = [&](std::vector<int64_t> const& dv, float limit) {
      return runner.run(sig, {raw_tensor(in.dut, d, dv, off, step), ref, scalar(limit)}, OpTensor{});
    };
    // Works on a copy, so each case differs from the reference in one element only.
    auto with = [&](size_t at, int64_t delta) {
      std::vector<int64_t> w = v;
      w[at] += delta;
      return w;
    };
    {
      zp_test::LogCapture cap(11);
      auto r = run(v, 0.0f);
      ASSERT_EQ(r.load, 0) << sig;
      EXPECT_EQ(r.status, 0) << sig;
      const std::string unit = in.five ? "close:431:" : "close_impl:67:";
      EXPECT_TRUE(cap.contains(unit + "maximum step difference: 0\n")) << sig;
      // The line names the function and both tensor classes, so it shows which instance ran and
      // not merely that one of them passed.
      const std::string text =
          std::string(in.five ? "GraphStatus close_steps_5D_quant" : "GraphStatus close_steps_quant") +
          "(const TType &, const RType &, const Tensor &) [TType = ConcreteTensor<Tdefs::" + in.text_dut +
          ">, RType = ConcreteTensor<Tdefs::" + in.text_ref + ">]";
      const std::string dims_line = in.five ? "close:398:" + text + ", dut rank=5 dims=1x2x1x3x4\n"
                                            : "close_impl:30:" + text + ", dut rank=4 dims=1x2x3x4\n";
      EXPECT_TRUE(cap.contains(dims_line)) << dims_line;
    }
    // The limit is cut toward zero before the comparison, and only a larger difference fails.
    // Element 7 goes from 31 to 33, which 2 steps allow, and then to 34, which they do not.
    EXPECT_EQ(run(with(7, 2), 2.9f).status, 0) << sig << ": 2.9 allows 2";
    EXPECT_EQ(low_byte(run(with(7, 3), 2.9f).status), 3u) << sig;
    // The difference is taken without its sign: 25 lowered to 23 is 2 steps away, just as a raised
    // value would be.
    EXPECT_EQ(run(with(5, -2), 2.0f).status, 0) << sig << ": the limit itself passes";
    EXPECT_EQ(low_byte(run(with(5, -3), 2.0f).status), 3u) << sig;
    EXPECT_EQ(low_byte(run(with(0, 1), 0.9f).status), 3u) << sig << ": 0.9 allows 0";
    // -1.5 is cut to -1, and even a difference of 0 is greater than that. -0.5 is cut to 0, so
    // equal tensors pass again.
    EXPECT_EQ(low_byte(run(v, -1.5f).status), 3u) << sig << ": -1.5 fails equal tensors";
    EXPECT_EQ(run(v, -0.5f).status, 0) << sig << ": -0.5 truncates to 0";
    // Dims that differ: the dims check's status before any line of the test.
    {
      zp_test::LogCapture cap(11);
      std::vector<uint32_t> other = d;
      // Going from 2 to 1 in this dim halves the tensor to 12 elements, which is why the DUT takes
      // only the first half of the values.
      other[1] = 1;
      auto r = runner.run(
          sig,
          {raw_tensor(in.dut, other, std::vector<int64_t>(v.begin(), v.begin() + 12), off, step), ref, scalar(1.0f)},
          OpTensor{});
      EXPECT_EQ(low_byte(r.status), 2u) << sig;
      EXPECT_FALSE(cap.contains("dut rank=")) << sig;
    }
    // Steps 0.5 against 0.5000001: only the mismatch lines; none for plain integer pairs.
    {
      zp_test::LogCapture cap(11);
      // The steps are compared exactly, with no tolerance. They differ only in the seventh
      // decimal, so the expected lines show 0.500000 for both although the check fails.
      const OpTensor dut = raw_tensor(in.dut, d, v, 3, 0.5000001f);
      auto r = runner.run(sig, {dut, ref, scalar(0.0f)}, OpTensor{});
      // The DUT alone decides this, because the table pairs no plain integer DUT with a quantized
      // reference.
      const bool checked = !plain_int(in.dut);
      EXPECT_EQ(low_byte(r.status), checked ? 3u : 0u) << sig;
      const std::string n24 = in.five ? "close:394:" : "close_impl:24:";
      EXPECT_EQ(cap.contains(n24 + "quantized tensors have scale or offset mismatch\n"), checked) << sig;
      // A mismatch ends the test before the dims line is written, so no element is compared.
      EXPECT_EQ(cap.contains("dut rank="), !checked) << sig;
      if (checked && !in.five) {
        EXPECT_TRUE(cap.contains("close_impl:25:dut offset and scale: 3.000000, 0.500000\n")) << sig;
        // A plain integer reference reports offset 0 and scale 1, which is why the matching runs
        // above give fs exactly these values against fi.
        const std::string ref_line = plain_int(in.ref) ? "close_impl:26:ref offset and scale: 0.000000, 1.000000\n"
                                                       : "close_impl:26:ref offset and scale: 3.000000, 0.500000\n";
        EXPECT_TRUE(cap.contains(ref_line)) << sig;
      }
    }
  }
}

TEST(CloseStepsQuant, RawValuesInTheLines) {
  Tensors ts;
  const std::vector<uint32_t> d = {1, 1, 1, 2};
  auto& dut = make_filled<QuantInt8Tensor>(ts, d, std::vector<int8_t>{-1, 5}, 0, 1.0f);
  auto& ref = make_filled<QuantInt8Tensor>(ts, d, std::vector<int8_t>{1, 5}, 0, 1.0f);
  auto& zero = make_filled<PlainFloatTensor>(ts, {1, 1, 1, 1}, std::vector<float>{0.0f});
  zp_test::LogCapture cap(11);
  EXPECT_EQ(close_steps_quant(dut, ref, zero), 3);
  // The 4-D line writes raw values in hex, extended with their sign to 32 bits, so an 8-bit -1
  // appears as ffffffff. The difference itself uses the signed values: 1 - (-1) = 2.
  EXPECT_TRUE(
      cap.contains("close_impl:57:difference=2, steps allowed=0, at index [0,0,0,0], dut val: ffffffff, ref "
                   "val: 1\n"));
  EXPECT_TRUE(cap.contains("close_impl:66:total number of elements that are further than 0 steps: 1\n"));
  // SNR = 10·log10(S/N): S = 1 + 25, N = 4.
  EXPECT_TRUE(cap.contains("close_impl:68:SNR=" + f6(10.0 * std::log10(26.0 / 4.0)).substr(0, 6)));
  // The 5-D test prints decimal values.
  auto& d5 = make_filled<QuantUint16Tensor_5D>(ts, {1, 1, 1, 1, 2}, std::vector<uint16_t>{65535, 0}, 0, 1.0f);
  auto& r5 = make_filled<QuantUint16Tensor_5D>(ts, {1, 1, 1, 1, 2}, std::vector<uint16_t>{0, 0}, 0, 1.0f);
  EXPECT_EQ(close_steps_5D_quant(d5, r5, zero), 3);
  // The 16-bit values are taken as unsigned over their full range, so 65535 is that many steps
  // from 0 and not one step below it.
  EXPECT_TRUE(
      cap.contains("close:420:difference=65535, steps allowed=0, at index [0,0,0,0,0], dut val: 65535, ref "
                   "val: 0\n"));
  EXPECT_TRUE(cap.contains("close:430:total number of elements that are further than 0 steps: 1\n"));
  // 32-bit raw values 2^32 - 1 apart: no wrap, the difference fails any limit.
  auto& a = make_filled<QuantInt32Tensor>(ts, d, std::vector<int32_t>{INT32_MAX, 0}, 0, 1.0f);
  auto& b = make_filled<QuantInt32Tensor>(ts, d, std::vector<int32_t>{INT32_MIN, 0}, 0, 1.0f);
  // This limit is itself above INT32_MAX, yet the difference of 4294967295 still exceeds it. In
  // wrapping 32-bit arithmetic the two values would look one step apart and pass.
  auto& huge = make_filled<PlainFloatTensor>(ts, {1, 1, 1, 1}, std::vector<float>{3e9f});
  EXPECT_EQ(close_steps_quant(a, b, huge), 3);
  // The printed maximum stops at INT32_MAX, although the real difference is about twice that.
  EXPECT_TRUE(cap.contains("close_impl:67:maximum step difference: 2147483647\n"));
  // A NaN limit fails; an empty one is not read.
  auto& nan = make_filled<PlainFloatTensor>(ts, {1, 1, 1, 1}, std::vector<float>{NAN});
  // The tensor is compared with itself, so the limit is the only possible cause of the failure.
  // The plain form at the end does the opposite and passes with a NaN limit.
  EXPECT_EQ(close_steps_quant(ref, ref, nan), 3);
  EXPECT_TRUE(cap.contains("close_impl:44::ERROR:steps limit is not a number\n"));
  // With no element to read there is no limit, and that is a failure even for equal tensors.
  EXPECT_EQ(close_steps_quant(ref, ref, ts.make<PlainFloatTensor>({1, 1, 1, 0})), 3);
  // The maximum counts passing elements too.
  auto& five = make_filled<PlainFloatTensor>(ts, {1, 1, 1, 1}, std::vector<float>{5.0f});
  auto& m1 = make_filled<QuantUint8Tensor>(ts, {1, 1, 1, 4}, std::vector<uint8_t>{0, 1, 2, 3});
  auto& m2 = make_filled<QuantUint8Tensor>(ts, {1, 1, 1, 4}, std::vector<uint8_t>{0, 0, 0, 0});
  // Clearing drops the lines of the earlier calls, so the checks below can only be met by the next
  // one.
  cap.clear();
  EXPECT_EQ(close_steps_quant(m1, m2, five), 0);
  // The differences are 0, 1, 2 and 3, all within the limit of 5, and the largest is still
  // reported.
  EXPECT_TRUE(cap.contains("close_impl:67:maximum step difference: 3\n"));
  EXPECT_TRUE(cap.contains("close_impl:66:total number of elements that are further than 5 steps: 0\n"));
}

// Equal tensors: maximum 0, no failure, and the SNR line carries +inf (a
// non-zero signal over no noise) or NaN (0/0: every ref value zero, or no
// element at all); an empty tensor passes with totals 0.
TEST(CloseStepsQuant, EqualAndEmptyTensorsAndTheirSnr) {
  Tensors ts;
  auto& zero = make_filled<PlainFloatTensor>(ts, {1, 1, 1, 1}, std::vector<float>{0.0f});
  // The sign printed for the NaN of 0/0 depends on the platform, so both spellings are accepted.
  auto nan_line = [](zp_test::LogCapture const& cap) {
    return cap.contains("close_impl:68:SNR=nan maximum step difference: 0\n") ||
           cap.contains("close_impl:68:SNR=-nan maximum step difference: 0\n");
  };
  // Raw 7 with offset 3: real value (7 - 3)·0.5 = 2, not zero.
  auto& a = make_filled<QuantUint8Tensor>(ts, {1, 1, 2, 2}, std::vector<uint8_t>{7, 7, 3, 7}, 3, 0.5f);
  {
    zp_test::LogCapture cap(11);
    EXPECT_EQ(close_steps_quant(a, a, zero), 0);
    // Three elements have the real value 2 and one has 0, so the signal is 3 · 4 = 12 over a noise
    // of 0, which gives +inf.
    EXPECT_TRUE(cap.contains("close_impl:68:SNR=inf maximum step difference: 0\n"));
    EXPECT_TRUE(cap.contains("close_impl:66:total number of elements that are further than 0 steps: 0\n"));
  }
  // Raw values all equal to the offset: every real value is 0.
  auto& z = make_filled<QuantUint8Tensor>(ts, {1, 1, 2, 2}, std::vector<uint8_t>{3, 3, 3, 3}, 3, 0.5f);
  {
    zp_test::LogCapture cap(11);
    EXPECT_EQ(close_steps_quant(z, z, zero), 0);
    EXPECT_TRUE(nan_line(cap));
  }
  auto& e = ts.make<QuantUint8Tensor>({1, 0, 2, 2});
  {
    zp_test::LogCapture cap(11);
    EXPECT_EQ(close_steps_quant(e, e, zero), 0);
    EXPECT_TRUE(cap.contains("close_impl:66:total number of elements that are further than 0 steps: 0\n"));
    EXPECT_TRUE(cap.contains("close_impl:67:maximum step difference: 0\n"));
    EXPECT_TRUE(nan_line(cap));
    // With a zero dim the element loop has nothing to visit, so no difference line may appear, and
    // the verdict is a pass.
    EXPECT_EQ(count_with(cap, "close_impl:57:"), 0u);
  }
  auto& e5 = ts.make<QuantUint16Tensor_5D>({1, 1, 0, 1, 2});
  {
    zp_test::LogCapture cap(11);
    EXPECT_EQ(close_steps_5D_quant(e5, e5, zero), 0);
    EXPECT_TRUE(cap.contains("close:430:total number of elements that are further than 0 steps: 0\n"));
    EXPECT_TRUE(cap.contains("close:431:maximum step difference: 0\n"));
  }
}

// The zero offsets are compared, and printed, as single-precision values:
// 16777217 and 16777216 are one float (2^24), so they match, and a step
// mismatch prints both offsets as 16777216.
TEST(CloseStepsQuant, OffsetsAreComparedAndPrintedInSinglePrecision) {
  Tensors ts;
  auto& zero = make_filled<PlainFloatTensor>(ts, {1, 1, 1, 1}, std::vector<float>{0.0f});
  const std::vector<uint32_t> d = {1, 1, 1, 2};
  auto& dut = make_filled<QuantInt32Tensor>(ts, d, std::vector<int32_t>{5, -7}, 16777217, 0.5f);
  auto& same = make_filled<QuantInt32Tensor>(ts, d, std::vector<int32_t>{5, -7}, 16777216, 0.5f);
  auto& other = make_filled<QuantInt32Tensor>(ts, d, std::vector<int32_t>{5, -7}, 16777216, 0.25f);
  zp_test::LogCapture cap(11);
  // The raw values are equal and the limit is 0, so the pass rests on the two offsets being
  // treated as the same.
  EXPECT_EQ(close_steps_quant(dut, same, zero), 0);
  EXPECT_EQ(count_with(cap, "close_impl:24:"), 0u);
  EXPECT_TRUE(cap.contains("close_impl:66:total number of elements that are further than 0 steps: 0\n"));
  cap.clear();
  EXPECT_EQ(close_steps_quant(dut, other, zero), 3);
  EXPECT_TRUE(cap.contains("close_impl:24:quantized tensors have scale or offset mismatch\n"));
  EXPECT_TRUE(cap.contains("close_impl:25:dut offset and scale: 16777216.000000, 0.500000\n"));
  EXPECT_TRUE(cap.contains("close_impl:26:ref offset and scale: 16777216.000000, 0.250000\n"));
  // The missing dims line shows that the step mismatch returned before the elements were looked
  // at, even though the raw values agree.
  EXPECT_EQ(count_with(cap, "close_impl:30:"), 0u);
}

TEST(CloseStepsQuant, LinesStopAt20000AndTheTotalGoesOn) {
  Tensors ts;
  const unsigned n = 20005;
  // Every element is 9 against 1, so all 20005 differences are 8 steps and fail the limit of 1.
  auto& dut = make_filled<QuantUint8Tensor>(ts, {1, 1, 1, n}, std::vector<uint8_t>(n, 9));
  auto& ref = make_filled<QuantUint8Tensor>(ts, {1, 1, 1, n}, std::vector<uint8_t>(n, 1));
  auto& lim = make_filled<PlainFloatTensor>(ts, {1, 1, 1, 1}, std::vector<float>{1.0f});
  {
    zp_test::LogCapture cap(11);
    EXPECT_EQ(close_steps_quant(dut, ref, lim), 3);
    // Five failing elements come after the last line written. They must still be counted, so the
    // total below is higher than the number of lines.
    EXPECT_EQ(count_with(cap, "close_impl:57:"), 20000u);
    EXPECT_TRUE(cap.contains("close_impl:66:total number of elements that are further than 1 steps: 20005\n"));
  }
  zp_test::LogCapture quiet(10);
  // The verdict must not depend on the log level: nothing is recorded at level 10, but the status
  // is the same.
  EXPECT_EQ(close_steps_quant(dut, ref, lim), 3);
  EXPECT_TRUE(quiet.messages().empty());
}

// A crouton DUT with start offsets and padded extents against a flat
// reference: read by logical coordinates. One element changed at the first
// row, column and depth of a padded block is found there.
TEST(CloseStepsQuant, CroutonsWithStartOffsetsAgainstFlat) {
  OpRunner runner;
  const std::vector<uint32_t> d = {1, 9, 6, 40}, pad = {0, 3, 5, 7};
  struct Case {
    char const* dut;
    char const* ref;
    unsigned k;  // w per block column
  } cases[] = {{"cB", "fB", 8}, {"CB", "fB", 8}, {"cH", "fH", 4}, {"CH", "fH", 4}, {"ci", "fi", 2}, {"Ci", "fi", 2}};
  std::vector<int64_t> v(9 * 6 * 40);
  // The values stay within 0 to 250, so adding 4 later cannot wrap in an 8-bit element. Neighbours
  // differ, so reading at a wrong coordinate shows up as a difference.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int64_t>((i * 37) % 251);
  for (auto const& c : cases) {
    const std::string sig = std::string("Close_Steps_Quant@") + c.dut + "." + c.ref + ".t";
    OpTensor dut = raw_tensor(c.dut, d, v);
    dut.pad = pad;
    // The padding holds a fixed non-zero pattern, so taking padding for data would give values
    // unrelated to the reference.
    dut.pad_fill = 0x5A;
    const OpTensor ref = raw_tensor(c.ref, d, v);
    EXPECT_EQ(runner.run(sig, {dut, ref, scalar(0.0f)}, OpTensor{}).status, 0) << sig;
    // The first logical element of the second padded block in h, in w and in d.
    const unsigned h = 8 - pad[1], w = c.k * ((pad[2] + c.k) / c.k) - pad[2], dd = 32 - pad[3];
    std::vector<int64_t> changed = v;
    // Row-major index into h, w and d with extents 6 and 40: for w = 3 it is (5 · 6 + 3) · 40 + 25
    // = 1345.
    changed[(h * 6 + w) * 40 + dd] += 4;
    // Building the tensor again drops the padding settings, so both have to be set a second time.
    dut = raw_tensor(c.dut, d, changed);
    dut.pad = pad;
    dut.pad_fill = 0x5A;
    zp_test::LogCapture cap(11);
    EXPECT_EQ(low_byte(runner.run(sig, {dut, ref, scalar(1.0f)}, OpTensor{}).status), 3u) << sig;
    const std::string at =
        "at index [0," + std::to_string(h) + "," + std::to_string(w) + "," + std::to_string(dd) + "]";
    EXPECT_EQ(count_with(cap, "close_impl:57:difference=4, steps allowed=1, " + at), 1u) << sig << " " << at;
    // Exactly one line in all: the changed element is found at its logical index, and no other
    // element is misread.
    EXPECT_EQ(count_with(cap, "close_impl:57:"), 1u) << sig;
  }
}

TEST(CloseStepsPlain, RealDifferencesAgainstARealLimit) {
  Tensors ts;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The casts give both branches the common type Tensor&, which the conditional needs. Every dim
  // list that does not have 5 entries goes to the 4-D class, so lists of other lengths must not be
  // passed here.
  auto floats = [&](std::vector<uint32_t> dims, std::vector<float> v) -> Tensor& {
    return dims.size() == 5 ? static_cast<Tensor&>(make_filled<PlainFloat5DTensor>(ts, dims, v))
                            : static_cast<Tensor&>(make_filled<PlainFloatTensor>(ts, dims, v));
  };
  auto lim = [&](float v) -> Tensor& { return floats({1, 1, 1, 1}, {v}); };
  Tensor& a = floats({1, 1, 1, 3}, {1.0f, 2.0f, 3.0f});
  Tensor& b = floats({1, 1, 1, 3}, {1.5f, 2.0f, 3.0f});
  // 1.0, 1.5 and 0.5 are exact in binary, so the difference equals the limit without rounding and
  // tests the boundary itself.
  EXPECT_EQ(close_steps_plain(a, b, lim(0.5f)), 0) << "a difference of the limit passes";
  zp_test::LogCapture cap(11);
  EXPECT_EQ(close_steps_plain(a, b, lim(0.25f)), 3);
  EXPECT_TRUE(
      cap.contains("close:1401:difference=0.500000, steps allowed=0.250000, at index [0,0,0,0], dut val: "
                   "1.000000, ref val: 1.500000\n"));
  EXPECT_TRUE(cap.contains("close:1413:total number of elements that are further than 0.250000 steps: 1\n"));
  // NaN on either side never fails that element (the comparison is ordered);
  // the other elements still count.
  EXPECT_EQ(close_steps_plain(floats({1, 1, 1, 2}, {nan, 1}), floats({1, 1, 1, 2}, {nan, 1}), lim(0.0f)), 0);
  EXPECT_EQ(close_steps_plain(floats({1, 1, 1, 2}, {nan, 1}), floats({1, 1, 1, 2}, {1, 1}), lim(100.0f)), 0);
  EXPECT_EQ(close_steps_plain(floats({1, 1, 1, 2}, {1, 1}), floats({1, 1, 1, 2}, {1, nan}), lim(0.0f)), 0);
  // The NaN in element 0 does not hide element 1, where |1 - 3| = 2 is greater than 1.
  EXPECT_EQ(close_steps_plain(floats({1, 1, 1, 2}, {nan, 1}), floats({1, 1, 1, 2}, {1, 3}), lim(1.0f)), 3);
  // A NaN limit: no difference is greater than it, so every element passes,
  // also differences far apart, and the total is written with the NaN.
  cap.clear();
  EXPECT_EQ(close_steps_plain(a, a, lim(nan)), 0);
  EXPECT_EQ(close_steps_plain(a, b, lim(nan)), 0);
  // The values lie about 6e38 apart, more than a float can hold, and even that is not greater than
  // a NaN limit.
  EXPECT_EQ(close_steps_plain(floats({1, 1, 1, 2}, {-3e38f, 0}), floats({1, 1, 1, 2}, {3e38f, 1}), lim(-nan)), 0);
  // The needle does not match the negative form, because "than nan" is not contained in "than
  // -nan". The two calls with a positive NaN and the one with a negative NaN are therefore counted
  // apart.
  EXPECT_EQ(count_with(cap, "close:1413:total number of elements that are further than nan steps: 0\n"), 2u);
  EXPECT_EQ(count_with(cap, "close:1413:total number of elements that are further than -nan steps: 0\n"), 1u);
  EXPECT_EQ(count_with(cap, ":ERROR:"), 0u);
  EXPECT_EQ(count_with(cap, "close:1401:"), 0u);
  // Rank 5 and its line; other ranks 31.
  cap.clear();
  EXPECT_EQ(close_steps_plain(floats({1, 1, 1, 1, 2}, {0, 4}), floats({1, 1, 1, 1, 2}, {0, 1}), lim(1.0f)), 3);
  EXPECT_TRUE(
      cap.contains("close:1385:difference=3.000000, steps allowed=1.000000, at index [0,0,0,0,1], dut val: "
                   "4.000000, ref val: 1.000000\n"));
  RankFloats r3({1, 2, 2}, {0, 0, 0, 0});
  EXPECT_EQ(close_steps_plain(r3, r3, lim(1.0f)), 31);
  // Different dims: 2; an empty tensor passes.
  EXPECT_EQ(close_steps_plain(a, floats({1, 1, 3, 1}, {1, 2, 3}), lim(1.0f)), 2);
  Tensor& e = ts.make<PlainFloatTensor>({1, 0, 1, 1});
  EXPECT_EQ(close_steps_plain(e, e, lim(0.0f)), 0);

  OpRunner runner;
  // A quantized DUT against a float reference: the comparison uses real values. Raw 14 is (14 -
  // 10) · 0.25 = 1.0, which is 0.5 away from 1.5, so a limit of 0.5 passes and 0.4 fails.
  OpTensor q;
  q.tag = "fB";
  q.dims = {1, 1, 1, 2};
  q.offset = 10;
  q.step = 0.25f;
  q.elements = {14, 10};  // 1.0, 0.0
  q.constant = true;
  const OpTensor f = const_floats({1.5f, 0.0f});
  EXPECT_EQ(runner.run("Close_Steps_Plain@t*3", {q, f, scalar(0.5f)}, OpTensor{}).status, 0);
  EXPECT_EQ(low_byte(runner.run("Close_Steps_Plain@t*3", {q, f, scalar(0.4f)}, OpTensor{}).status), 3u);
}

}  // namespace
}  // namespace close_steps_test
}  // namespace ops_int_test
