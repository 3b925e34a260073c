// OneHot: the reference's one-hot extents and positions, the vector form
// against the reference for axis positions 1 to 3 (a depth and last dimension
// off the powers of two) and all off at position 0, indices outside the
// depth, invalid axes, the refusals, and the ops run from their computed
// signatures.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/gather/onehot.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace onehot_test {
namespace {

// Checks one-hot expansion by calling the reference, the vector form and the pack directly, and by
// running the same ops as graphs named by signature. Expected arrays come from model(), which
// works out the place of an on value with plain index arithmetic, while onehot_dims() gives the
// matching output extents. The helpers return references to tensors made by the Tensors object
// passed in, so that object has to outlive them. Fresh storage holds kCanary, which the tests use
// to see what a kernel left unwritten. The graph tests wrap the same kinds of values in OpTensor
// records and hand them to OpRunner.
template <class T>
T& scalar(Tensors& ts, typename T::element_type v) {
  auto& t = ts.make<T>({1, 1, 1, 1});
  // The bits are copied as they are, so v must already have the tensor's element type; a Float16
  // or a quantized code goes in without conversion.
  std::memcpy(t.raw_data(), &v, sizeof v);
  return t;
}

Int32Tensor& indices_of(Tensors& ts, std::vector<uint32_t> dims, std::vector<int32_t> const& v) {
  auto& t = ts.make<Int32Tensor>(dims);
  // Nothing compares v with dims: the caller passes as many values as the dims multiply to. A
  // longer list would write past the tensor, and a shorter one would leave its tail unset.
  std::memcpy(t.raw_data(), v.data(), 4 * v.size());
  return t;
}

// The one-hot array of the model: (H, W, D) with depth inserted at p.
std::vector<int32_t> model(unsigned H, unsigned W, unsigned D, unsigned depth, unsigned p,
                           std::vector<int32_t> const& idx, int32_t on, int32_t off) {
  // Widening H first makes the whole product 64-bit. Every element starts as off, so an index
  // skipped below needs no further work.
  std::vector<int32_t> out(uint64_t{H} * W * D * depth, off);
  for (unsigned h = 0; h < H; ++h)
    for (unsigned w = 0; w < W; ++w)
      for (unsigned d = 0; d < D; ++d) {
        const int32_t k = idx[(h * W + w) * D + d];
        // The sign test comes first because the cast would turn a negative index into a large
        // unsigned number. An index equal to depth is skipped too, as the valid ones end at depth
        // - 1.
        if (k < 0 || unsigned(k) >= depth) continue;
        uint64_t e;
        // Each case is the row-major offset with k put in as coordinate p. For H, W, D = 1, 2, 3
        // and depth 5, the index 4 at w 0, d 1 sets element (0 * 3 + 1) * 5 + 4 = 9 when p is 3,
        // and (4 * 2 + 0) * 3 + 1 = 25 when p is 0.
        switch (p) {
          case 0: e = ((uint64_t(k) * H + h) * W + w) * D + d; break;
          case 1: e = ((uint64_t(h) * depth + k) * W + w) * D + d; break;
          case 2: e = ((uint64_t(h) * W + w) * depth + k) * D + d; break;
          default: e = ((uint64_t(h) * W + w) * D + d) * depth + k; break;
        }
        out[e] = on;
      }
  return out;
}

// p runs from 0 to 3, and 3 inserts at the end. Extents 2, 1, 3 with depth 4 and p 1 give 2, 4, 1,
// 3. The batch extent does not appear, so the result has four dimensions like any other tensor
// here.
std::vector<uint32_t> onehot_dims(unsigned H, unsigned W, unsigned D, unsigned depth, unsigned p) {
  std::vector<uint32_t> d = {H, W, D};
  d.insert(d.begin() + p, depth);
  return d;
}

TEST(OneHotSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  // Registration comes before the walk over builtin_op_files(), which reads the records.
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from a pointer and a length, whereas names and signatures are found by
    // offset in the record's string areas and read up to their terminating zero.
    if (std::string(rec->short_path, rec->short_path_len) != "gather/onehot.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off) + " " +
                 std::to_string(rec->impls[i].size_align_code & 0xFF));
  }
  // Sets are compared, so the order of registration does not matter and two identical entries
  // would count as one. The number closing each text is the low byte of size_align_code in
  // decimal: 130 is 0x82 and 66 is 0x42. The higher bits are masked off and not checked.
  EXPECT_EQ(got, (std::set<std::string>{
                     // Each vector form writes a VTCM output (its scatter stores
                     // reach VTCM only), its indices in VTCM or in DDR.
                     "q::Onehot.opt Onehot.opt@FH.Fi.fi*2.fB*2 130", "q::Onehot.opt Onehot.opt@FH.fi*3.fB*2 130",
                     "q::Onehot.opt Onehot.opt@FH.Fi.fi*2.fH*2 130", "q::Onehot.opt Onehot.opt@FH.fi*3.fH*2 130",
                     "q::Onehot.opt Onehot.opt@Fh.Fi.fi*2.fh*2 130", "q::Onehot.opt Onehot.opt@Fh.fi*3.fh*2 130",
                     "q::Onehot.opt.fp16.tcm Onehot.opt.fp16.tcm@Fe.Fi.fi*2.fe*2 130",
                     "q::Onehot.opt.pack Onehot.opt.pack@fB.fH 66", "q::Zelto_OneHot Zelto_OneHot@fi*2.t*4 130",
                     "q::Zelto_OneHot Zelto_OneHot@Fi.fi.t*4 130", "q::Zelto_OneHot Zelto_OneHot@t.fi.t*4 130",
                     "q::Zelto_OneHot Zelto_OneHot@t.Fi.t*4 130"}));
}

TEST(OneHotAxis, PositionIsTheTruncatedShiftedAxis) {
  struct Case {
    float a;
    int p;
  } cases[] = {{1.0f, 0}, {2.0f, 1}, {3.0f, 2}, {4.0f, 3}, {4.9f, 3}, {0.5f, 0}, {0.0f, -1},
               {5.0f, -1}, {-3.0f, -1}, {1e30f, -1}, {__builtin_nanf(""), -1}};
  // The shift by one comes before the truncation, which 0.5 shows: 0.5 - 1 = -0.5 truncates to 0,
  // a valid position, while truncating first would give -1. Likewise 4.9 becomes 3.9 and then 3.
  // Whatever falls outside 0 to 3, NaN and 1e30 included, gives -1.
  for (auto const& c : cases) EXPECT_EQ(onehot_axis_position(c.a), c.p) << c.a;
}

TEST(OneHotReference, AxisFourGivesTheDepthLast) {
  Tensors ts;
  auto& idx = indices_of(ts, {1, 1, 2, 3}, {0, 4, 2, 1, 3, 0});
  // The four output dimensions are H, W, D and the depth, here 1, 2, 3, 5. The leading 1 is the
  // indices' H, not their batch.
  auto& out = ts.make<Int32Tensor>({1, 2, 3, 5});
  ASSERT_EQ(onehot_ref_impl(out, idx, scalar<Int32Tensor>(ts, 5), scalar<Int32Tensor>(ts, 4),
                            scalar<Int32Tensor>(ts, 7), scalar<Int32Tensor>(ts, -2)),
            0);
  auto const* o = static_cast<int32_t const*>(out.raw_data());
  EXPECT_EQ(std::vector<int32_t>(o, o + 30), model(1, 2, 3, 5, 3, {0, 4, 2, 1, 3, 0}, 7, -2));
  // All six indices lie below 5, so each run of five elements has to hold exactly one on value.
  // This check does not depend on model().
  for (unsigned r = 0; r < 6; ++r) {
    unsigned ons = 0;
    for (unsigned k = 0; k < 5; ++k) ons += o[r * 5 + k] == 7;
    EXPECT_EQ(ons, 1u) << r;
  }
}

TEST(OneHotReference, IndicesOutsideTheDepthAreSkipped) {
  Tensors ts;
  auto& idx = indices_of(ts, {1, 1, 1, 4}, {-1, 3, 2, INT32_MIN});
  auto& out = ts.make<Int32Tensor>({1, 1, 4, 3});
  ASSERT_EQ(onehot_ref_impl(out, idx, scalar<Int32Tensor>(ts, 3), scalar<Int32Tensor>(ts, 4),
                            scalar<Int32Tensor>(ts, 1), scalar<Int32Tensor>(ts, 0)),
            0);
  auto const* o = static_cast<int32_t const*>(out.raw_data());
  // Only the third index, 2, lies below depth 3. It sets element 2 * 3 + 2 = 8, and the other
  // three rows keep the off value.
  EXPECT_EQ(std::vector<int32_t>(o, o + 12), (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(OneHotReference, RealOutputTakesTheExtentsAndTheRealValues) {
  Tensors ts;
  auto& idx = indices_of(ts, {1, 2, 1, 2}, {1, 0, 2, 1});
  auto& out = ts.make<PlainFloatTensor>({3, 2, 1, 2});
  // The first template argument is named so that the output is taken as the base Tensor and not as
  // its concrete float type.
  const GraphStatus st = onehot_ref_impl<Tensor, Int32Tensor>(
      out, idx, scalar<PlainFloatTensor>(ts, 3.7f), scalar<PlainFloatTensor>(ts, 1.0f),
      scalar<PlainFloatTensor>(ts, 2.5f), scalar<PlainFloatTensor>(ts, -0.5f));
  ASSERT_EQ(st, 0);
  // Depth 3.7 counts 3; axis 1 puts it first.
  auto const* o = static_cast<float const*>(out.raw_data());
  std::vector<float> got(o, o + 12), want(12, -0.5f);
  // With the depth first, index k at position i lands on element k * 4 + i. The indices 1, 0, 2, 1
  // therefore set elements 4, 1, 10 and 7.
  for (unsigned i = 0; i < 4; ++i) want[unsigned(std::vector<int>{1, 0, 2, 1}[i]) * 4 + i] = 2.5f;
  EXPECT_EQ(got, want);
}

TEST(OneHotReference, InvalidAxisWithAnIndexInRangeWarnsAndLeavesAllOff) {
  for (int32_t axis : {0, 5, -7}) {
    zp_test::LogCapture log(1);
    Tensors ts;
    // With depth 2 the index 9 is outside and 1 and 0 are inside. Two indices could raise the
    // warning, yet one message is expected, so it comes once per call and not once per index.
    auto& idx = indices_of(ts, {1, 1, 1, 3}, {9, 1, 0});
    auto& out = ts.make<Int32Tensor>({1, 1, 3, 2});
    ASSERT_EQ(onehot_ref_impl(out, idx, scalar<Int32Tensor>(ts, 2), scalar<Int32Tensor>(ts, axis),
                              scalar<Int32Tensor>(ts, 1), scalar<Int32Tensor>(ts, 6)),
              0);
    auto const* o = static_cast<int32_t const*>(out.raw_data());
    EXPECT_EQ(std::vector<int32_t>(o, o + 6), std::vector<int32_t>(6, 6)) << axis;
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].text, "onehot:87:WARNING:Invalid axis, setting all values to off_value\n");
  }
  // No index in range: no message.
  zp_test::LogCapture log(1);
  Tensors ts;
  auto& idx = indices_of(ts, {1, 1, 1, 2}, {9, -1});
  auto& out = ts.make<Int32Tensor>({1, 1, 2, 2});
  ASSERT_EQ(onehot_ref_impl(out, idx, scalar<Int32Tensor>(ts, 2), scalar<Int32Tensor>(ts, 0),
                            scalar<Int32Tensor>(ts, 1), scalar<Int32Tensor>(ts, 6)),
            0);
  EXPECT_TRUE(log.messages().empty());
}

TEST(OneHotReference, MoreThanOneBatchOrTooSmallAnOutputIsRefused) {
  zp_test::LogCapture log(0);
  Tensors ts;
  auto& idx2 = indices_of(ts, {2, 1, 1, 2}, {0, 1, 1, 0});
  auto& out = ts.make<Int32Tensor>({2, 1, 2, 2});
  // The 32 bytes are the whole output, 8 elements of 4 bytes. The pattern is set once and read
  // back after both refused calls, so neither may write before its checks are done.
  std::memset(out.raw_data(), 0x33, 32);
  auto& depth = scalar<Int32Tensor>(ts, 2);
  auto& axis = scalar<Int32Tensor>(ts, 4);
  auto& on = scalar<Int32Tensor>(ts, 1);
  auto& off = scalar<Int32Tensor>(ts, 0);
  EXPECT_EQ(onehot_ref_impl(out, idx2, depth, axis, on, off), -1);
  EXPECT_TRUE(log.contains(":ERROR:"));
  // Depth 3 needs (1, 1, 2, 3): the output's last extent is 2.
  log.clear();
  auto& idx = indices_of(ts, {1, 1, 1, 2}, {0, 1});
  EXPECT_EQ(onehot_ref_impl(out, idx, scalar<Int32Tensor>(ts, 3), axis, on, off), -1);
  EXPECT_TRUE(log.contains(":ERROR:"));
  auto const* o = static_cast<uint8_t const*>(out.raw_data());
  EXPECT_EQ(std::vector<uint8_t>(o, o + 32), std::vector<uint8_t>(32, 0x33));
}

struct FlatCase {
  unsigned H, W, D, depth;
};

// The vector form writes no on value for axis position 0: its output is the
// off code throughout, where the reference inserts the depth first.
TEST(OneHotVector, EqualsTheReferenceButLeavesPositionZeroAllOff) {
  const FlatCase cases[] = {{1, 1, 7, 5}, {3, 5, 7, 6}, {2, 9, 13, 3}, {1, 4, 100, 2}, {4, 1, 1, 11}};
  std::mt19937 rng(101);
  for (auto const& c : cases)
    for (unsigned p = 0; p < 4; ++p) {
      const unsigned n = c.H * c.W * c.D;
      std::vector<int32_t> v(n);
      // The remainder covers depth + 2 values, so for depth 5 the indices run from -1 to 5, with
      // one invalid value at each end.
      for (auto& k : v) k = int32_t(rng() % (c.depth + 2)) - 1;  // -1 and depth included
      Tensors ts;
      auto& idx = indices_of(ts, {1, c.H, c.W, c.D}, v);
      auto& depth = scalar<Int32Tensor>(ts, int32_t(c.depth));
      auto& axis = scalar<Int32Tensor>(ts, int32_t(p + 1));
      const auto od = onehot_dims(c.H, c.W, c.D, c.depth, p);
      auto& ref = ts.make<Int32Tensor>(od);
      ASSERT_EQ(onehot_ref_impl(ref, idx, depth, axis, scalar<Int32Tensor>(ts, 200), scalar<Int32Tensor>(ts, 3)), 0);
      auto& vec = ts.make<QuantUint16Tensor_TCM>(od);
      // The output has 16-bit elements but the on and off scalars are 8-bit codes. 200 and 3 have
      // to arrive with the same numeric value, which lets one model serve both this output and the
      // Int32 reference.
      ASSERT_EQ(onehot_flat_impl(vec, idx, depth, axis, scalar<QuantUint8Tensor>(ts, 200), scalar<QuantUint8Tensor>(ts, 3)),
                0);
      auto const* r = static_cast<int32_t const*>(ref.raw_data());
      auto const* q = static_cast<uint16_t const*>(vec.raw_data());
      const auto want = model(c.H, c.W, c.D, c.depth, p, v, 200, 3);
      const auto want_vec = p == 0 ? std::vector<int32_t>(want.size(), 3) : want;
      // The reference is held against the model before the vector form is, so a failure here
      // points at the reference or the model and not at the vector code.
      ASSERT_EQ(std::vector<int32_t>(r, r + want.size()), want) << c.H << "x" << c.W << "x" << c.D << " p " << p;
      ASSERT_EQ(std::vector<int32_t>(q, q + want.size()), want_vec) << c.H << "x" << c.W << "x" << c.D << " p " << p;
      // Nothing past the allocation.
      EXPECT_EQ(reinterpret_cast<uint8_t const*>(q)[2 * want.size()], kCanary);
    }
}

TEST(OneHotVector, TheQuotientStaysExactOverEveryPosition) {
  // 32767 positions, last dimensions that are no powers of two; depth 1 keeps
  // the output within 65,536 bytes.
  for (unsigned D : {3u, 7u, 127u, 255u, 1000u, 32767u}) {
    // Takes the largest multiple of D that does not exceed 32767: 32000 for D = 1000, and 32767
    // itself for D = 7. The largest output is then 32767 * 2 = 65,534 bytes.
    const unsigned n = 32767 / D * D;
    std::vector<int32_t> v(n, 0);
    Tensors ts;
    auto& idx = indices_of(ts, {1, 1, n / D, D}, v);
    auto& out = ts.make<QuantInt16Tensor>({1, n / D, 1, D});
    ASSERT_EQ(onehot_flat_impl(out, idx, scalar<Int32Tensor>(ts, 1), scalar<Int32Tensor>(ts, 3),
                               scalar<QuantInt16Tensor>(ts, -5), scalar<QuantInt16Tensor>(ts, 9)),
              0);
    auto const* o = static_cast<int16_t const*>(out.raw_data());
    // Every index is 0 and the depth is 1, so every element must be on. A position split wrongly
    // into quotient and remainder would send its store elsewhere and leave a 9 behind.
    for (unsigned i = 0; i < n; ++i) ASSERT_EQ(o[i], -5) << D << " " << i;
  }
}

TEST(OneHotVector, InvalidAxisLeavesAllOffAndLargeOutputsAreRefused) {
  zp_test::LogCapture log(0);
  Tensors ts;
  auto& idx = indices_of(ts, {1, 1, 1, 3}, {0, 1, 2});
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 3, 3});
  // These are the half-precision bit patterns of 1.0 and -1.0. The results are compared as bits.
  const uint16_t on = 0x3C00, off = 0xBC00;
  for (int32_t axis : {0, 5, INT32_MIN}) {
    ASSERT_EQ(onehot_flat_impl(out, idx, scalar<Int32Tensor>(ts, 3), scalar<Int32Tensor>(ts, axis),
                               scalar<PlainFloat16Tensor>(ts, Float16::from_bits(on)),
                               scalar<PlainFloat16Tensor>(ts, Float16::from_bits(off))),
              0);
    auto const* o = static_cast<uint16_t const*>(out.raw_data());
    EXPECT_EQ(std::vector<uint16_t>(o, o + 9), std::vector<uint16_t>(9, off)) << axis;
  }
  // The depth is the low 16 bits of its word.
  ASSERT_EQ(onehot_flat_impl(out, idx, scalar<Int32Tensor>(ts, 0x70003), scalar<Int32Tensor>(ts, 4),
                             scalar<PlainFloat16Tensor>(ts, Float16::from_bits(on)),
                             scalar<PlainFloat16Tensor>(ts, Float16::from_bits(off))),
            0);
  auto const* o = static_cast<uint16_t const*>(out.raw_data());
  EXPECT_EQ(std::vector<uint16_t>(o, o + 9), (std::vector<uint16_t>{on, off, off, off, on, off, off, off, on}));
  // Unlike the reference, the vector form reports nothing for an invalid axis, even though all
  // three indices are in range.
  EXPECT_TRUE(log.messages().empty());
  // 2 * 16385 elements of 2 bytes make 65,540 bytes, just over 65,536. The first bytes are marked
  // so that a write before the refusal would show.
  auto& big = ts.make<QuantUint16Tensor_TCM>({1, 1, 2, 16385});
  std::memset(big.raw_data(), 0x44, 4);
  EXPECT_EQ(onehot_flat_impl(big, idx, scalar<Int32Tensor>(ts, 3), scalar<Int32Tensor>(ts, 4),
                             scalar<QuantUint8Tensor>(ts, 1), scalar<QuantUint8Tensor>(ts, 0)),
            -1);
  EXPECT_TRUE(log.contains(":ERROR:"));
  EXPECT_EQ(static_cast<uint8_t const*>(big.raw_data())[0], 0x44);
}

TEST(OneHotPack, KeepsTheLowBytesAndRefusesASmallOutput) {
  zp_test::LogCapture log(0);
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 1, 3, 70});
  auto* s = static_cast<uint16_t*>(in.raw_data());
  // As 257 is 0x101, the high byte is i and the low byte i + 3 for the 210 values used. The two
  // always differ, so a pack that took the high byte would fail.
  for (unsigned i = 0; i < 210; ++i) s[i] = uint16_t(i * 257 + 3);
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 3, 70});
  ASSERT_EQ(onehot_pack(out, in), 0);
  auto const* o = static_cast<uint8_t const*>(out.raw_data());
  for (unsigned i = 0; i < 210; ++i) ASSERT_EQ(o[i], uint8_t(i * 257 + 3)) << i;
  EXPECT_EQ(o[210], kCanary);
  auto& small = ts.make<QuantUint8Tensor>({1, 1, 3, 69});
  EXPECT_EQ(onehot_pack(small, in), -1);
  EXPECT_TRUE(log.contains(":ERROR:"));
  EXPECT_EQ(static_cast<uint8_t const*>(small.raw_data())[0], kCanary);
}

OpTensor int_scalar(int32_t v) {
  OpTensor t;
  t.tag = "fi";
  t.dims = {1, 1, 1, 1};
  t.constant = true;
  t.elements = bytes_of(std::vector<int32_t>{v});
  return t;
}

OpTensor code_scalar(std::string tag, uint16_t v) {
  OpTensor t;
  t.tag = tag;
  t.dims = {1, 1, 1, 1};
  t.constant = true;
  // An fB code takes one byte; the other tags used here, fH, fh and fe, take two. For fe the
  // number is the raw bit pattern and not a real value.
  t.elements = tag == "fB" ? std::vector<uint8_t>{uint8_t(v)} : bytes_of(std::vector<uint16_t>{v});
  return t;
}

TEST(OneHotGraphs, EveryOpRunsFromItsSignature) {
  OpRunner runner;
  const std::vector<int32_t> v = {2, 0, 4, 1, -1, 3};  // (1, 2, 1, 3)
  OpTensor idx;
  idx.tag = "fi";
  idx.dims = {1, 2, 1, 3};
  idx.elements = bytes_of(v);
  for (unsigned p = 0; p < 4; ++p) {
    const auto want = model(2, 1, 3, 4, p, v, 9, 1);
    const auto od = onehot_dims(2, 1, 3, 4, p);
    OpTensor ref_out;
    ref_out.tag = "fi";
    ref_out.dims = od;
    for (std::string sig :
         {"Zelto_OneHot@fi*2.t*4", "Zelto_OneHot@Fi.fi.t*4", "Zelto_OneHot@t.fi.t*4", "Zelto_OneHot@t.Fi.t*4"}) {
      // "Zelto_OneHot@" is 13 characters long, so sig[13] opens the output tag. ref_out is shared
      // by the signatures, which is why its tag is set back to fi at the end of each pass.
      if (sig[13] == 'F') ref_out.tag = "Fi";
      OpTensor indices = idx;
      if (sig.find("t.Fi") != std::string::npos) indices.tag = "Fi";
      auto r =
          runner.run(sig, {indices, int_scalar(4), int_scalar(int32_t(p + 1)), int_scalar(9), int_scalar(1)}, ref_out);
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(r.elements, bytes_of(want)) << sig << " p " << p;
      ref_out.tag = "fi";
    }
    // The vector forms leave axis position 0 all off.
    std::vector<uint16_t> want16(want.begin(), want.end());
    if (p == 0) want16.assign(want.size(), 1);
    for (std::string const& sig : {std::string("Onehot.opt@FH.Fi.fi*2.fH*2"), std::string("Onehot.opt@FH.fi*3.fH*2"),
                                   std::string("Onehot.opt@Fh.Fi.fi*2.fh*2"), std::string("Onehot.opt@Fh.fi*3.fh*2"),
                                   std::string("Onehot.opt.fp16.tcm@Fe.Fi.fi*2.fe*2")}) {
      // The tags are cut out by position. The last four characters are the code tag with its *2,
      // the two after '@' are the output tag, and the two after the next dot are the indices' tag.
      const std::string code_tag = sig.substr(sig.size() - 4, 2);
      OpTensor out;
      out.tag = sig.substr(sig.find('@') + 1, 2);
      out.dims = od;
      OpTensor in = idx;
      in.tag = sig.substr(sig.find('@') + 4, 2);
      auto r = runner.run(sig, {in, int_scalar(4), int_scalar(int32_t(p + 1)), code_scalar(code_tag, 9),
                                code_scalar(code_tag, 1)},
                          out);
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(r.elements, bytes_of(want16)) << sig << " p " << p;
    }
  }
}

TEST(OneHotGraphs, EightBitCodesThroughTheVectorFormAndThePack) {
  OpRunner runner;
  const std::vector<int32_t> v = {1, 0, 2, 2, 5, 0, 1};
  OpTensor idx;
  idx.tag = "fi";
  idx.dims = {1, 1, 1, 7};
  idx.elements = bytes_of(v);
  // The indices (1, 1, 1, 7) are modelled as H 1, W 7, D 1, which gives the same flat order as the
  // output (1, 1, 7, 3). Both codes are above 0x7F, so a sign extension would show as 0xFFFE in
  // place of 0x00FE. The index 5 is outside the depth and leaves its row at 0x80.
  const auto codes = model(1, 7, 1, 3, 3, v, 0xFE, 0x80);
  OpTensor wide;
  wide.tag = "fH";
  wide.dims = {1, 1, 7, 3};
  OpTensor narrow;
  narrow.tag = "fB";
  narrow.dims = {1, 1, 7, 3};
  std::vector<OpTensor> ins = {idx, int_scalar(3), int_scalar(4), code_scalar("fB", 0xFE), code_scalar("fB", 0x80)};
  // The on-chip output: the 8-bit codes zero-extended in 16-bit elements,
  // with the indices in DDR and in VTCM.
  wide.tag = "FH";
  const auto wide_codes = bytes_of(std::vector<uint16_t>(codes.begin(), codes.end()));
  for (char const* sig : {"Onehot.opt@FH.fi*3.fB*2", "Onehot.opt@FH.Fi.fi*2.fB*2"}) {
    ins[0].tag = std::string(sig).substr(std::string(sig).find('@') + 4, 2);
    auto r = runner.run(sig, ins, wide);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.elements, wide_codes) << sig;
  }
  // The pack narrows them to the 8-bit codes.
  OpTensor in16;
  // The pack is fed the expected wide codes and not the previous run's output, so its result does
  // not hang on that run.
  in16.tag = "fH";
  in16.dims = wide.dims;
  in16.elements = wide_codes;
  auto r = runner.run("Onehot.opt.pack@fB.fH", {in16}, narrow);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  std::vector<uint8_t> want;
  for (auto k : codes) want.push_back(uint8_t(k));
  EXPECT_EQ(r.elements, want);
}

}  // namespace
}  // namespace onehot_test
}  // namespace ops_int_test
