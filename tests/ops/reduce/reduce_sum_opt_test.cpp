// Quantized Sum and Mean against an integer model of the kernels' exact sums
// and requantization steps, per dispatch branch (flat buffered and plain, 5-D,
// every crouton case, depth), with the scale words computed here from the
// ratio rule; the reference fallbacks; the raw-code sum into Int32; every
// signature through the exported interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/reduce/reduce.h"
#include "ops/reduce/reduce_opt.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/reduce/reduce_models.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace reduce_sum_opt_test {
namespace {

using trisk::reduce_opt::ScaleRule;

// Calls the typed reduction functions directly on tensors from a Tensors pool and compares every
// output code with a model computed from the same input codes. The first tests pin down the packed
// scale word, on which the later expected values rest; the check_ templates then fill an input,
// run one op, derive ratio, scale word and offsets word from the same quantization, and compare
// code by code. Canary values around or in the output show whether an op wrote where it must not,
// and captured log lines show which branch ran or why a call was refused. The last test compares
// the registered signatures with a full list built by hand.
TEST(ReduceScaleWord, TheWorkedWords) {
  struct Case {
    float r;
    uint32_t P;
    ScaleRule rule;
    uint32_t m, L, R;
  };
  // The expected fields read as m / 32768 x 2^(L - R). A mean over 16 has 32767, 18 and 22:
  // clz(16) - 9 = 18, and 2^(18 - 22) = 1/16. The depth rule writes a ratio of 1 as 16384 with L =
  // 1, so 0.5 x 2, where the flat rule uses 32767 with no shift.
  const std::vector<Case> cases = {
      {trisk::reduce_opt::sum_ratio(1.0f, 1.0f, false, 1.0f), 7, ScaleRule::flat4d, 32767, 0, 0},
      {trisk::reduce_opt::sum_ratio(1.0f, 1.0f, true, 16.0f), 16, ScaleRule::flat4d, 32767, 18, 22},
      {trisk::reduce_opt::depth_ratio(1.0f, 1.0f, false, 3.0f), 3, ScaleRule::depth, 16384, 1, 0},
      {trisk::reduce_opt::depth_ratio(1.0f, 1.0f, true, 4.0f), 4, ScaleRule::depth, 16384, 20, 21},
      // From 2^23 elements clz(P) - 9 would be negative: the pre-shift is 0.
      {trisk::reduce_opt::sum_ratio(1.0f, 1.0f, true, 8388608.0f), 8388608, ScaleRule::flat5d, 32767, 0, 23},
      {trisk::reduce_opt::sum_ratio(1.0f, 1.0f, true, 16777216.0f), 16777216, ScaleRule::flat5d, 32767, 0, 24},
  };
  for (auto const& c : cases) {
    // Unpacks the word as the low 16 bits, the top byte and the byte between them. All three are
    // compared, since different combinations can stand for nearly the same ratio.
    const uint32_t w = trisk::reduce_opt::scale_word(c.r, c.P, c.rule);
    EXPECT_EQ(w & 0xFFFF, c.m) << c.r;
    EXPECT_EQ(w >> 24, c.L) << c.r;
    EXPECT_EQ(w >> 16 & 0xFF, c.R) << c.r;
  }
  // Just the low 16 bits of each offset survive: -3 becomes 0xFFFD in the high half, and 70000,
  // which is 0x11170, becomes 0x1170 in the low half.
  EXPECT_EQ(trisk::reduce_opt::offsets_word(-3, 70000), 0xFFFD0000u | (70000u & 0xFFFF));
}

TEST(ReduceScaleWord, EveryRuleAgainstTheWrittenOutRule) {
  std::mt19937 rng(2);
  for (int i = 0; i < 20000; ++i) {
    // Steps run from 2^-20 to just under 2^20, so the ratios reach far above and far below 1 and
    // both shift directions occur. The fixed seed makes a failure repeatable.
    const float s_in = std::ldexp(1.0f + float(rng() % 1000) / 1000.0f, int(rng() % 40) - 20);
    const float s_out = std::ldexp(1.0f + float(rng() % 1000) / 1000.0f, int(rng() % 40) - 20);
    // A third of the rounds draw counts up to 100 million, which passes 2^23, where the pre-shift
    // bottoms out at 0; the rest stay within 5000.
    const uint32_t P = 1 + rng() % (i % 3 == 0 ? 100000000u : 5000u);
    const bool mean = i % 2 == 0;
    const float r = model_ratio(s_in, s_out, mean, float(P));
    // Compared for exact float equality. sum_ratio receives the reciprocal of the output step
    // while the model receives the step itself, so both must round in the same order.
    ASSERT_EQ(trisk::reduce_opt::sum_ratio(s_in, 1.0f / s_out, mean, float(P)), r);
    ASSERT_EQ(trisk::reduce_opt::scale_word(r, P, ScaleRule::flat4d), model_scale(r, P, false)) << r << " " << P;
    // The 4-D and 5-D flat rules are held to one model; the depth rule below has both its own
    // ratio and its own scale.
    ASSERT_EQ(trisk::reduce_opt::scale_word(r, P, ScaleRule::flat5d), model_scale(r, P, false)) << r << " " << P;
    const float rd = mean ? (s_in / float(P)) * (1.0f / s_out) : s_in * (1.0f / s_out);
    ASSERT_EQ(trisk::reduce_opt::scale_word(rd, P, ScaleRule::depth), model_scale(rd, P, true)) << rd << " " << P;
  }
}

// Filled by position throughout, so the order counts: input offset, input step, output offset,
// output step.
struct Quant {
  int32_t zin;
  float sin;
  int32_t zout;
  float sout;
};

// Writes n random elements straight into the storage in linear order, which suits flat tensors.
// Crouton inputs are filled through at() instead, because their storage order differs from their
// coordinates.
template <class T>
void fill(T& t, uint32_t n, std::mt19937& rng) {
  auto* p = static_cast<typename T::element_type*>(t.raw_data());
  for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<typename T::element_type>(rng());
}

// The tensor belongs to the pool, so the reference is good for as long as ts lives. Words are
// signed, which lets the tests pass negative extents.
Int32Tensor& vector_of(Tensors& ts, std::vector<int32_t> w) {
  auto& t = ts.make<Int32Tensor>({1, 1, 1, uint32_t(w.size())});
  for (size_t i = 0; i < w.size(); ++i) at(t, 0, 0, 0, unsigned(i)) = w[i];
  return t;
}
// Slot 4 holds the number of axes, so at most four can be listed. An empty list yields five zeros;
// the kernel branches get that, since their reduction comes from the word vector.
PlainFloatTensor& axes_of(Tensors& ts, std::vector<float> list) {
  auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 5});
  for (unsigned i = 0; i < 5; ++i) at(t, 0, 0, 0, i) = i < list.size() ? list[i] : 0.0f;
  at(t, 0, 0, 0, 4) = float(list.size());
  return t;
}

// Flat [R][O][A][M][B][I]: the exact sum of every output.
template <class E>
std::vector<uint64_t> flat_sums(std::vector<E> const& in, std::vector<uint32_t> const& w) {
  // Words 1 and 3, and word 6 where there is one, are summed over; words 0, 2 and 4 are kept. Word
  // 5 is the case number and takes no part in the shape.
  const uint32_t O = w[0], A = w[1], M = w[2], B = w[3], I = w[4], R = w.size() > 6 ? w[6] : 1;
  std::vector<uint64_t> r;
  for (uint32_t o = 0; o < O; ++o)
    for (uint32_t m = 0; m < M; ++m)
      for (uint32_t k = 0; k < I; ++k) {
        // For {1, 2, 3, 5, 3, 5} there are 90 codes and 9 outputs of 10 codes each. The second
        // output, m = 0 and k = 1, adds the codes at 1, 4, 7, 10, 13 and then at 46, 49, 52, 55,
        // 58.
        uint64_t S = 0;
        for (uint32_t x = 0; x < R; ++x)
          for (uint32_t a = 0; a < A; ++a)
            for (uint32_t b = 0; b < B; ++b) S += in[((((x * O + o) * A + a) * M + m) * B + b) * I + k];
        r.push_back(S);
      }
  return r;
}

// Runs one flat reduction and checks it twice. Input and output are single rows whose lengths are
// the products of the words, so the vector alone gives the data its shape. With FIVE set, w must
// have seven words, because word 6 is read as the outermost group.
template <class T, bool MEAN, bool FIVE>
void check_flat(std::vector<uint32_t> w, Quant q) {
  using E = typename T::element_type;
  Tensors ts;
  std::mt19937 rng(w[1] * 31 + w[3]);
  const uint32_t R = FIVE ? w[6] : 1;
  const uint32_t n = R * w[0] * w[1] * w[2] * w[3] * w[4], no = w[0] * w[2] * w[4];
  auto& in = FIVE ? ts.make<T>({1, 1, 1, 1, n}, q.zin, q.sin) : ts.make<T>({1, 1, 1, n}, q.zin, q.sin);
  fill(in, n, rng);
  auto& out = FIVE ? ts.make<T>({1, 1, 1, 1, no}, q.zout, q.sout) : ts.make<T>({1, 1, 1, no}, q.zout, q.sout);
  std::vector<int32_t> words(w.begin(), w.end());
  if (!FIVE) words.push_back(1);  // word 6 is not read by the 4-D ops
  int rc;
  if constexpr (FIVE) {
    rc = reduce_sum_5D_opt<T, T, MEAN>(out, in, vector_of(ts, words), axes_of(ts, {}));
  } else {
    rc = reduce_sum_opt<T, T, MEAN>(out, in, vector_of(ts, words), axes_of(ts, {}));
  }
  ASSERT_EQ(rc, 0);
  // N is the product of the three summed extents as a float and feeds the ratio; P is the same
  // count as an integer and feeds the scale word and the model.
  const float N = float(w[1]) * float(w[3]) * float(R);
  const uint32_t P = w[1] * w[3] * R;
  const float ratio = model_ratio(q.sin, q.sout, MEAN, N);
  const uint32_t scale = model_scale(ratio, P, false);
  const uint32_t offsets = (uint32_t(q.zout) & 0xFFFF) << 16 | (uint32_t(q.zin) & 0xFFFF);
  std::vector<E> codes(static_cast<E*>(in.raw_data()), static_cast<E*>(in.raw_data()) + n);
  const auto S = flat_sums(codes, w);
  // The first check demands the very code the integer model gives, the second that this code is
  // acceptable as the exact value. The model receives the sum as 32 bits; the largest group used
  // here, 280 codes of 16 bits, stays far below that limit.
  for (uint32_t i = 0; i < no; ++i) {
    const E y = static_cast<E*>(out.raw_data())[i];
    ASSERT_EQ(y, model_requant(uint32_t(S[i]), P, offsets, scale, sizeof(E) == 1))
        << (MEAN ? "Mean " : "Sum ") << sizeof(E) * 8 << "-bit at " << i;
    ASSERT_TRUE(exact_reduce(S[i], P, q.zin, q.zout, ratio, sizeof(E) == 1, scale).accepts(y))
        << (MEAN ? "Mean " : "Sum ") << sizeof(E) * 8 << "-bit at " << i << ": " << y << " is not the exact value";
  }
  EXPECT_EQ(*after_storage(out), kCanary) << "nothing past the output";
}

// Vectors: w0 w1 w2 w3 w4 w5 [w6]; partial vectors (w3 = 200) and more than
// 32 outputs per flush.
TEST(ReduceSumFlat, BufferedAndPlainBranchesAgainstTheIntegerModel) {
  // These vectors have w4 = 1 and case 8 or 10. {2, 3, 40, 5, 1, 10} yields 2 x 40 = 80 outputs of
  // 15 codes, more than two full rounds of 32.
  const std::vector<std::vector<uint32_t>> buffered = {{1, 1, 1, 200, 1, 8}, {2, 3, 40, 5, 1, 10}, {3, 1, 70, 129, 1, 8},
                                                       {1, 4, 1, 4, 1, 10}};
  // With w4 above 1 the summed codes are no longer adjacent but w4 elements apart, which is the
  // plain branch.
  const std::vector<std::vector<uint32_t>> plain = {{1, 2, 3, 5, 3, 5}, {1, 7, 2, 1, 130, 1}, {1, 1, 1, 9, 33, 4}};
  // The last entry scales up by 0.02 / 0.001 = 20 onto an output offset of 200, so many 8-bit
  // results hit the clamp.
  const std::vector<Quant> quants = {{0, 1.0f, 0, 1.0f}, {128, 0.05f, 3, 0.4f}, {17, 0.02f, 200, 0.001f}};
  for (auto const& q : quants) {
    for (auto const& w : buffered) {
      check_flat<QuantUint8Tensor, false, false>(w, q);
      check_flat<QuantUint8Tensor, true, false>(w, q);
      // The offsets are stretched for 16 bits, for instance 128 to 25600 and 200 to 20000, so that
      // they take up a real part of the wider code range.
      check_flat<QuantUint16Tensor, false, false>(w, {q.zin * 200, q.sin, q.zout * 100, q.sout});
      check_flat<QuantUint16Tensor, true, false>(w, {q.zin * 200, q.sin, q.zout * 100, q.sout});
    }
    for (auto const& w : plain) {
      check_flat<QuantUint8Tensor, false, false>(w, q);
      check_flat<QuantUint8Tensor, true, false>(w, q);
      check_flat<QuantUint16Tensor, false, false>(w, q);
      check_flat<QuantUint16Tensor, true, false>(w, q);
    }
  }
}

TEST(ReduceSumFlat, FiveDimensionalBranches) {
  // {2, 3, 4, 5, 1, 0, 3} has 360 codes and 8 outputs of 3 x 3 x 5 = 45 codes. The two vectors
  // with w4 above 1 keep word 6 at 1, because the plain 5-D kernel rejects an outermost group.
  const std::vector<std::vector<uint32_t>> vectors = {
      {2, 3, 4, 5, 1, 0, 3}, {1, 2, 3, 70, 1, 0, 2}, {3, 2, 5, 3, 4, 0, 1}, {1, 1, 2, 1, 200, 0, 1}};
  for (auto const& w : vectors)
    for (Quant q : {Quant{0, 1.0f, 0, 1.0f}, Quant{99, 0.1f, 7, 0.35f}}) {
      check_flat<QuantUint8Tensor_5D, false, true>(w, q);
      check_flat<QuantUint8Tensor_5D, true, true>(w, q);
      check_flat<QuantUint16Tensor_5D, false, true>(w, q);
      check_flat<QuantUint16Tensor_5D, true, true>(w, q);
    }
}

TEST(ReduceSumFlat, UnsupportedVectorsFailWithTheirLines) {
  struct Case {
    std::vector<int32_t> w;
    bool five, sixteen;
    std::string line;
  };
  // The tensors below hold six elements. The vectors with an unknown case multiply out to exactly
  // six, so it is the case that gets refused and not the size; {1, 2, 1, 4, 1, 8} needs eight
  // codes and trips the storage check instead.
  const std::vector<Case> cases = {
      {{2, 1, 1, 1, 3, 9}, false, false,
       "reduce_opt:145::ERROR:ReduceSum: reduction case 9 in uint8 flat layout not yet supported and needs to be added!\n"},
      {{2, 1, 1, 1, 3, 9}, false, true,
       "reduce_opt:161::ERROR:ReduceSum: reduction case 9 in uint16 flat layout not yet supported and needs to be added!\n"},
      // The plain 5-D kernel has no outermost group.
      {{1, 1, 1, 1, 3, 4, 2}, true, false, "reduce_opt:145::ERROR:ReduceSum: reduction case 4 in uint8"},
      {{1, 1, 1, 1, 3, 4, 2}, true, true, "reduce_opt:161::ERROR:ReduceSum: reduction case 4 in uint16"},
      // Past the storage, short, negative, and a group without elements.
      {{1, 2, 1, 4, 1, 8}, false, false, "pass the tensors' storage"},
      {{1, 2, 1, 4, 1, 8, 1}, true, false, "pass the tensors' storage"},
      {{1, 2, 1}, false, false, "fewer than 6 words"},
      {{1, 2, 1, 3, 1, 8}, true, false, "fewer than 7 words"},
      {{1, -2, 1, 3, 1, 8}, false, true, "word 1 is negative"},
      {{1, 0, 1, 3, 1, 8}, false, false, "without elements"},
  };
  for (auto const& c : cases) {
    Tensors ts;
    Tensor* out;
    int rc;
    // Errors are captured at level 0 here; the tests that look for warnings use 1 and the one for
    // debug lines uses 11.
    zp_test::LogCapture log(0);
    auto& axes = axes_of(ts, {});
    if (c.five) {
      if (c.sixteen) {
        auto& i = ts.make<QuantUint16Tensor_5D>({1, 1, 1, 1, 6});
        auto& o = ts.make<QuantUint16Tensor_5D>({1, 1, 1, 1, 6});
        rc = reduce_sum_5D_opt<QuantUint16Tensor_5D, QuantUint16Tensor_5D, false>(o, i, vector_of(ts, c.w), axes);
        out = &o;
      } else {
        auto& i = ts.make<QuantUint8Tensor_5D>({1, 1, 1, 1, 6});
        auto& o = ts.make<QuantUint8Tensor_5D>({1, 1, 1, 1, 6});
        rc = reduce_sum_5D_opt<QuantUint8Tensor_5D, QuantUint8Tensor_5D, true>(o, i, vector_of(ts, c.w), axes);
        out = &o;
      }
    } else if (c.sixteen) {
      auto& i = ts.make<QuantUint16Tensor>({1, 1, 1, 6});
      auto& o = ts.make<QuantUint16Tensor>({1, 1, 1, 6});
      rc = reduce_sum_opt<QuantUint16Tensor, QuantUint16Tensor, true>(o, i, vector_of(ts, c.w), axes);
      out = &o;
    } else {
      auto& i = ts.make<QuantUint8Tensor>({1, 1, 1, 6});
      auto& o = ts.make<QuantUint8Tensor>({1, 1, 1, 6});
      rc = reduce_sum_opt<QuantUint8Tensor, QuantUint8Tensor, false>(o, i, vector_of(ts, c.w), axes);
      out = &o;
    }
    EXPECT_EQ(rc, -1) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    auto const* p = static_cast<uint8_t const*>(out->raw_data());
    // The whole output storage must still hold the canary, so an op has to validate its vector
    // before the first write.
    for (uint32_t k = 0; k < out->total_storage_bytes(); ++k) ASSERT_EQ(p[k], kCanary) << c.line;
  }
}

TEST(ReduceSumFlat, DebugLinesCarryTheSignatureText) {
  Tensors ts;
  auto& i = ts.make<QuantUint8Tensor>({1, 2, 3, 4});
  auto& o = ts.make<QuantUint8Tensor>({1, 2, 3, 1});
  // The execute lines contain the function's signature text with its template arguments spelled
  // out, so renaming a tensor definition or a parameter type changes the log and breaks these
  // matches.
  zp_test::LogCapture log(11);
  ASSERT_EQ((reduce_sum_opt<QuantUint8Tensor, QuantUint8Tensor, false>(o, i, vector_of(ts, {1, 1, 6, 4, 1, 8}),
                                                                         axes_of(ts, {3.0f}))),
            0);
  EXPECT_TRUE(log.contains(
      "reduce_opt:107:===> Reduce Sum execute... dims=1x2x3x4 out=1x2x3x1 (int reduce_sum_opt(OutType &, const InType "
      "&, const Int32Tensor &, const Tensor &) [OutType = ConcreteTensor<Tdefs::QuantUint8>, InType = "
      "ConcreteTensor<Tdefs::QuantUint8>, MEAN = false])\n"));
  auto& ci = ts.make<QUint16CroutonTensor_TCM>({1, 2, 3, 4});
  auto& co = ts.make<QUint16CroutonTensor_TCM>({1, 2, 3, 1});
  // Without clearing, the next match could be satisfied by a line from the previous call.
  log.clear();
  ASSERT_EQ((reduce_sum_opt<QUint16CroutonTensor_TCM, QUint16CroutonTensor_TCM, true>(
                co, ci, vector_of(ts, {1, 1, 6, 4, 1, 8}), axes_of(ts, {3.0f}))),
            0);
  EXPECT_TRUE(log.contains("[OutType = ConcreteTensor<Tdefs::QUint16Crouton_TCM>, InType = "
                           "ConcreteTensor<Tdefs::QUint16Crouton_TCM>, MEAN = true]"));
  auto& fi = ts.make<QuantUint8Tensor_5D>({1, 2, 3, 4, 5});
  auto& fo = ts.make<QuantUint8Tensor_5D>({1, 2, 3, 4, 1});
  log.clear();
  // 24 is the number of kept positions, 1 x 2 x 3 x 4, and 5 the summed depth. The adj value
  // expected in the log is the count of codes per output, 1 x 5 x 1.
  ASSERT_EQ((reduce_sum_5D_opt<QuantUint8Tensor_5D, QuantUint8Tensor_5D, true>(
                fo, fi, vector_of(ts, {24, 1, 1, 5, 1, 8, 1}), axes_of(ts, {}))),
            0);
  EXPECT_TRUE(log.contains("reduce_opt:247:reduce_sum_5D_opt execute... in_dims=1x2x3x4x5\n"));
  EXPECT_TRUE(log.contains("reduce_opt:249:reduce_sum_5D_opt execute... out_dims=1x2x3x4x1\n"));
  EXPECT_TRUE(log.contains("reduce_opt:265:adj is 5.000000, outer_reduction 1, inner_reduction 5, outermost_reductions 1\n"));
}

// Crouton: the reduced extents of a case and the count the kernels sum.
std::vector<uint32_t> reduced(std::vector<uint32_t> d, uint32_t c) {
  // Bits 1, 2, 4 and 8 of the case collapse batch, height, width and depth to 1. Case 6 turns
  // 3x9x11x40 into 3x1x1x40.
  if (c & 1) d[0] = 1;
  if (c & 2) d[1] = 1;
  if (c & 4) d[2] = 1;
  if (c & 8) d[3] = 1;
  return d;
}

// Reads a lane straight from its block, padding lanes included, so a test can look past the
// logical depth. The grid finds the block for the padded coordinate, and the remainders by 8 rows,
// the layout's columns and 32 channels give the byte offset inside it. A 16-bit lane is put
// together low byte first.
template <class T>
uint32_t lane_at(T& t, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
  trisk::ops_int::CroutonGrid<T> g(t);
  auto const* blk = static_cast<uint8_t const*>(*g.entry_padded(b, h, w, d));
  auto const* p = blk + sarn::crouton_byte_offset(T::element_size, h % 8, w % T::layout::block_cols, d % 32);
  return T::element_size == 1 ? *p : uint32_t(p[0] | p[1] << 8);
}

// Runs one crouton case and compares all lanes of the output blocks, not just the logical
// channels. Besides the values this fixes what the kernels leave in the padding.
template <class T, bool MEAN>
void check_crouton(uint32_t c, std::vector<uint32_t> d, Quant q) {
  Tensors ts;
  std::mt19937 rng(c * 7 + d[3]);
  auto& in = ts.make<T>(d, q.zin, q.sin);
  for (uint32_t b = 0; b < d[0]; ++b)
    for (uint32_t h = 0; h < d[1]; ++h)
      for (uint32_t w = 0; w < d[2]; ++w)
        for (uint32_t k = 0; k < d[3]; ++k) at(in, b, h, w, k) = static_cast<typename T::element_type>(rng());
  const auto od = reduced(d, c);
  auto& out = ts.make<T>(od, q.zout, q.sout);
  // The number of codes behind one output. For case 6 it is split into height and width for words
  // 1 and 3; the other cases put it all into word 1.
  const uint32_t n = (c & 1 ? d[0] : 1) * (c & 2 ? d[1] : 1) * (c & 4 ? d[2] : 1) * (c & 8 ? d[3] : 1);
  // The vector: the count as w1 x w3.
  const uint32_t w1 = c == 6 ? d[1] : n, w3 = c == 6 ? d[2] : 1;
  // Words 1, 3 and 5 are read; the others may hold anything.
  ASSERT_EQ((reduce_sum_opt<T, T, MEAN>(out, in, vector_of(ts, {-5, int32_t(w1), -1, int32_t(w3), INT32_MIN, int32_t(c), -3}),
                                        axes_of(ts, {}))),
            0);
  const float ratio = model_ratio(q.sin, q.sout, MEAN, float(w1) * float(w3));
  const uint32_t scale = model_scale(ratio, w1 * w3, false);
  const uint32_t offsets = (uint32_t(q.zout) & 0xFFFF) << 16 | (uint32_t(q.zin) & 0xFFFF);
  // Rounds the depth up to whole groups of 32, so 40 becomes 64 and 7 becomes 32. Lanes from od[3]
  // on are padding and must read as zero, except for the lanes that the depth case repeats.
  const uint32_t lanes = (od[3] + 31) / 32 * 32;
  for (uint32_t b = 0; b < od[0]; ++b)
    for (uint32_t h = 0; h < od[1]; ++h)
      for (uint32_t w = 0; w < od[2]; ++w)
        for (uint32_t k = 0; k < lanes; ++k) {
          int64_t want = 0;
          if (k < od[3]) {
            uint32_t S = 0;
            for (uint32_t ib = 0; ib < d[0]; ++ib)
              for (uint32_t ih = 0; ih < d[1]; ++ih)
                for (uint32_t iw = 0; iw < d[2]; ++iw)
                  for (uint32_t ik = 0; ik < d[3]; ++ik) {
                    // The loops visit the whole input and drop the elements whose kept coordinates
                    // differ from this output's. Slower than direct indexing, but one piece of
                    // code serves every case.
                    if (!(c & 1) && ib != b) continue;
                    if (!(c & 2) && ih != h) continue;
                    if (!(c & 4) && iw != w) continue;
                    if (!(c & 8) && ik != k) continue;
                    S += at(in, ib, ih, iw, ik);
                  }
            want = model_requant(S, n, offsets, scale, T::element_size == 1);
            ASSERT_TRUE(exact_reduce(S, n, q.zin, q.zout, ratio, T::element_size == 1, scale)
                            .accepts(lane_at(out, b, h, w, k)))
                << "case " << c << (MEAN ? " Mean " : " Sum ") << T::element_size * 8 << "-bit: "
                << lane_at(out, b, h, w, k) << " is not the exact value";
          } else if (c == 8 && k % 4 == 0) {
            continue;  // the depth case repeats its result in lanes 4, 8, ...
          }
          ASSERT_EQ(lane_at(out, b, h, w, k), uint32_t(want))
              << "case " << c << (MEAN ? " Mean " : " Sum ") << T::element_size * 8 << "-bit at " << b << "," << h
              << "," << w << "," << k;
        }
}

TEST(ReduceSumCrouton, EveryKernelCaseAgainstTheIntegerModel) {
  // The first shape spills over a block in height (9 rows against 8) and in depth (40 channels
  // against 32); the second stays within one block in both.
  const std::vector<std::vector<uint32_t>> shapes = {{3, 9, 11, 40}, {2, 5, 3, 7}};
  // These are the cases with a kernel of their own. Other combinations go to the reference
  // reduction and are covered by check_fallback.
  for (uint32_t c : {1u, 2u, 4u, 6u, 8u})
    for (auto const& d : shapes)
      for (Quant q : {Quant{0, 1.0f, 0, 1.0f}, Quant{30, 0.2f, 4, 0.9f}}) {
        check_crouton<QUint8CroutonTensor, false>(c, d, q);
        check_crouton<QUint8CroutonTensor_TCM, true>(c, d, q);
        check_crouton<QUint16CroutonTensor, false>(c, d, {q.zin * 100, q.sin, q.zout * 100, q.sout});
        check_crouton<QUint16CroutonTensor, true>(c, d, {q.zin * 100, q.sin, q.zout * 100, q.sout});
      }
}

// Cases without a kernel take the reference reduction, 8-bit and 16-bit.
template <class T, bool MEAN>
void check_fallback(uint32_t c, std::vector<float> axes) {
  // Runs a case without a kernel, then the reference itself on the same input, and demands
  // identical codes. The case number and the axes list must name the same axes, because the output
  // shape comes from the first and the reference reduces by the second.
  Tensors ts;
  const std::vector<uint32_t> d = {2, 9, 11, 40};
  std::mt19937 rng(c);
  auto& in = ts.make<T>(d, 11, 0.5f);
  for (uint32_t b = 0; b < d[0]; ++b)
    for (uint32_t h = 0; h < d[1]; ++h)
      for (uint32_t w = 0; w < d[2]; ++w)
        for (uint32_t k = 0; k < d[3]; ++k) at(in, b, h, w, k) = static_cast<typename T::element_type>(rng());
  const auto od = reduced(d, c);
  // An output step that keeps the results inside the codes' range.
  const float n = float(d[0] * d[1] * d[2] * d[3]) / float(od[0] * od[1] * od[2] * od[3]);
  // For case 3, n is 18 and the sum's step 10.8: eighteen codes of 255 give 18 x 244 x 0.5 / 10.8
  // + 5, about 208, so 8-bit results do not clamp.
  const float sout = MEAN ? 1.0f : 0.6f * n;
  auto& out = ts.make<T>(od, 5, sout);
  auto& ref = ts.make<T>(od, 5, sout);
  auto& ax = axes_of(ts, axes);
  zp_test::LogCapture log(1);
  // Apart from the case, the words are all 1 and do not describe the shape; the reference gets by
  // without them.
  ASSERT_EQ((reduce_sum_opt<T, T, MEAN>(out, in, vector_of(ts, {1, 1, 1, 1, 1, int32_t(c), 1}), ax)), 0);
  EXPECT_TRUE(log.contains("reduce_opt:235:WARNING:Reduce Sum/Mean using reference code!\n")) << c;
  if constexpr (MEAN) {
    ASSERT_EQ((reduce_impl<Tensor, Tensor, Mean_operation<float const>>(ref, in, ax)), 0);
  } else {
    ASSERT_EQ((reduce_impl<Tensor, Tensor, Sum_operation<float const>>(ref, in, ax)), 0);
  }
  // Guards against an empty comparison: if all results had clamped to one code, out and ref would
  // agree whatever the reduction did.
  bool varied = false;
  for (uint32_t b = 0; b < od[0]; ++b)
    for (uint32_t h = 0; h < od[1]; ++h)
      for (uint32_t w = 0; w < od[2]; ++w)
        for (uint32_t k = 0; k < od[3]; ++k) {
          ASSERT_EQ(at(out, b, h, w, k), at(ref, b, h, w, k)) << "case " << c;
          varied |= at(out, b, h, w, k) != at(out, 0, 0, 0, 0);
        }
  EXPECT_TRUE(varied) << "case " << c << ": the results are not all one code";
}

TEST(ReduceSumCrouton, CasesWithoutAKernelTakeTheReference) {
  check_fallback<QUint8CroutonTensor, false>(3, {0.0f, 1.0f});
  // The axes are listed out of order on purpose of coverage here and in the next call, so the
  // result may not depend on ascending axes.
  check_fallback<QUint8CroutonTensor, true>(5, {2.0f, 0.0f});
  check_fallback<QUint8CroutonTensor_TCM, false>(12, {3.0f, 2.0f});
  // 16-bit croutons take the same road instead of writing nothing.
  check_fallback<QUint16CroutonTensor, false>(3, {0.0f, 1.0f});
  check_fallback<QUint16CroutonTensor, true>(10, {1.0f, 3.0f});
  check_fallback<QUint16CroutonTensor_TCM, true>(14, {1.0f, 2.0f, 3.0f});
}

TEST(ReduceSumCrouton, AnOutputOfAnotherShapeIsRefused) {
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({2, 9, 11, 40});
  // The output keeps the input's shape although case 2 reduces the height to 1. The call has to
  // return -1 and leave the first element at the canary.
  auto& out = ts.make<QUint8CroutonTensor>({2, 9, 11, 40});
  zp_test::LogCapture log(0);
  EXPECT_EQ((reduce_sum_opt<QUint8CroutonTensor, QUint8CroutonTensor, false>(
                out, in, vector_of(ts, {1, 9, 1, 1, 1, 2, 1}), axes_of(ts, {1.0f}))),
            -1);
  EXPECT_TRUE(log.contains("is not the reduced shape 2x1x11x40"));
  EXPECT_EQ(at(out, 0, 0, 0, 0), kCanary);
}

// Crouton input, flat output with one code per position. The same codes are summed over the
// channels as a signed 32-bit total and passed through the depth model.
template <bool MEAN>
void check_depth(std::vector<uint32_t> d, Quant q) {
  Tensors ts;
  std::mt19937 rng(d[3] * 5 + d[1]);
  auto& in = ts.make<QUint8CroutonTensor>(d, q.zin, q.sin);
  for (uint32_t b = 0; b < d[0]; ++b)
    for (uint32_t h = 0; h < d[1]; ++h)
      for (uint32_t w = 0; w < d[2]; ++w)
        for (uint32_t k = 0; k < d[3]; ++k) at(in, b, h, w, k) = uint8_t(rng());
  auto& out = ts.make<QuantUint8Tensor>({d[0], d[1], d[2], 1}, q.zout, q.sout);
  ASSERT_EQ((reducesum_depth_impl<QuantUint8Tensor, QUint8CroutonTensor, MEAN>(
                out, in, vector_of(ts, {1, 1, 1, 1, 1, 8, 1}), axes_of(ts, {3.0f}))),
            0);
  // Step over depth first, then times the reciprocal of the output step: the same order of
  // rounding as the depth part of the scale sweep.
  const float r = MEAN ? (q.sin / float(d[3])) * (1.0f / q.sout) : q.sin * (1.0f / q.sout);
  const uint32_t scale = model_scale(r, d[3], true);
  const uint32_t offsets = (uint32_t(q.zout) & 0xFFFF) << 16 | (uint32_t(q.zin) & 0xFFFF);
  for (uint32_t b = 0; b < d[0]; ++b)
    for (uint32_t h = 0; h < d[1]; ++h)
      for (uint32_t w = 0; w < d[2]; ++w) {
        int32_t S = 0;
        for (uint32_t k = 0; k < d[3]; ++k) S += at(in, b, h, w, k);
        ASSERT_EQ(at(out, b, h, w, 0), model_depth(S, d[3], offsets, scale))
            << (MEAN ? "Mean" : "Sum") << " depth " << d[3] << " at " << b << "," << h << "," << w;
      }
  EXPECT_EQ(*after_storage(out), kCanary);
}

TEST(ReduceSumDepth, DepthsUpToFourOnTheKernel) {
  // Four is the largest depth the kernel takes; an input five channels deep goes to the reference,
  // as the next test shows. Depth 1 covers the sum of a single code.
  for (uint32_t D : {1u, 2u, 3u, 4u})
    for (Quant q : {Quant{0, 1.0f, 0, 1.0f}, Quant{20, 0.3f, 9, 0.5f}, Quant{128, 0.01f, 250, 0.02f}}) {
      check_depth<false>({2, 9, 11, D}, q);
      check_depth<true>({2, 9, 11, D}, q);
    }
}

TEST(ReduceSumDepth, DeeperInputsTakeTheReferenceAndBatchZeroWritesNothing) {
  Tensors ts;
  const std::vector<uint32_t> d = {2, 3, 9, 5};
  auto& in = ts.make<QUint8CroutonTensor>(d, 7, 0.25f);
  std::mt19937 rng(4);
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t h = 0; h < 3; ++h)
      for (uint32_t w = 0; w < 9; ++w)
        for (uint32_t k = 0; k < 5; ++k) at(in, b, h, w, k) = uint8_t(rng());
  auto& out = ts.make<QuantUint8Tensor>({2, 3, 9, 1}, 3, 0.5f);
  auto& ref = ts.make<QuantUint8Tensor>({2, 3, 9, 1}, 3, 0.5f);
  auto& ax = axes_of(ts, {3.0f});
  zp_test::LogCapture log(1);
  // Five channels are too many for the kernel, so the warning must appear and the result must
  // equal a direct call of the reference.
  ASSERT_EQ((reducesum_depth_impl<QuantUint8Tensor, QUint8CroutonTensor, true>(out, in, vector_of(ts, {0, 0, 0, 0, 0, 8}),
                                                                               ax)),
            0);
  EXPECT_TRUE(log.contains("reduce_opt:235:WARNING:Reduce Sum/Mean using reference code!\n"));
  ASSERT_EQ((reduce_impl<Tensor, Tensor, Mean_operation<float const>>(ref, in, ax)), 0);
  // 54 bytes are the whole output, 2 x 3 x 9 x 1 codes of one byte.
  EXPECT_EQ(std::memcmp(out.raw_data(), ref.raw_data(), 54), 0);
  // A batch of zero is a success, not an error: the call returns 0 and the byte at the start of
  // the output storage stays untouched.
  auto& empty_in = ts.make<QUint8CroutonTensor>({0, 3, 9, 2});
  auto& empty_out = ts.make<QuantUint8Tensor>({0, 3, 9, 1});
  EXPECT_EQ((reducesum_depth_impl<QuantUint8Tensor, QUint8CroutonTensor, false>(empty_out, empty_in,
                                                                                vector_of(ts, {0, 0, 0, 0, 0, 8}), ax)),
            0);
  EXPECT_EQ(*static_cast<uint8_t*>(empty_out.raw_data()), kCanary);
}

TEST(ReduceSumToInt32, RawCodesBothBranchesEveryOuterSlice) {
  {
    Tensors ts;
    // Two codes of 255 must give 510. If the offset of 200 were subtracted, the result would be
    // 110.
    auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 2}, 200, 0.1f);
    at(in, 0, 0, 0, 0) = 255;
    at(in, 0, 0, 0, 1) = 255;
    auto& out = ts.make<Int32Tensor>({1, 1, 1, 1});
    ASSERT_EQ((reduce_sum_qu8_to_i32_opt<Int32Tensor, QuantUint8Tensor>(out, in, vector_of(ts, {1, 1, 1, 2, 1, 8}))), 0);
    EXPECT_EQ(at(out, 0, 0, 0, 0), 510) << "the input offset plays no part";
  }
  // The first vector has w4 = 1 and sums 600 codes per output; the others keep 200 and 130 inner
  // elements, which covers the branch where the summed codes lie apart. Word 5 is passed as 0 in
  // all of them.
  const std::vector<std::vector<uint32_t>> vectors = {{3, 2, 5, 300, 1}, {1, 3, 2, 4, 200}, {2, 2, 3, 3, 130}};
  for (auto const& w : vectors) {
    Tensors ts;
    const uint32_t n = w[0] * w[1] * w[2] * w[3] * w[4], no = w[0] * w[2] * w[4];
    auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, n});
    std::mt19937 rng(n);
    fill(in, n, rng);
    auto& out = ts.make<Int32Tensor>({1, 1, 1, no});
    ASSERT_EQ((reduce_sum_qu8_to_i32_opt<Int32Tensor, QuantUint8Tensor>(
                  out, in, vector_of(ts, {int32_t(w[0]), int32_t(w[1]), int32_t(w[2]), int32_t(w[3]), int32_t(w[4]), 0}))),
              0);
    auto const* c = static_cast<uint8_t const*>(in.raw_data());
    for (uint32_t a = 0; a < w[0]; ++a)
      for (uint32_t m = 0; m < w[2]; ++m)
        for (uint32_t k = 0; k < w[4]; ++k) {
          int32_t s = 0;
          for (uint32_t i = 0; i < w[1]; ++i)
            for (uint32_t j = 0; j < w[3]; ++j) s += c[((((a * w[1] + i) * w[2] + m) * w[3] + j) * w[4]) + k];
          // The output index drops the two summed extents: (a x w2 + m) x w4 + k. With several
          // outer slices, a kernel that failed to advance its output between them would be caught.
          ASSERT_EQ(at(out, 0, 0, 0, (a * w[2] + m) * w[4] + k), s) << w[0] << "x" << w[4];
        }
    EXPECT_EQ(*after_storage(out), kCanary);
  }
}

TEST(ReduceSumToInt32, PastTheInt32RangeWarnsAndWraps) {
  // The two counts straddle the limit: 8421504 x 255 = 2147483520 still fits a signed 32-bit word,
  // while one more code gives 2147483775, which is 128 past the maximum.
  for (uint32_t n : {8421504u, 8421505u}) {
    Tensors ts;
    auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, n});
    std::memset(in.raw_data(), 255, n);
    auto& out = ts.make<Int32Tensor>({1, 1, 1, 1});
    zp_test::LogCapture log(1);
    ASSERT_EQ((reduce_sum_qu8_to_i32_opt<Int32Tensor, QuantUint8Tensor>(
                  out, in, vector_of(ts, {1, 1, 1, int32_t(n), 1, 8}))),
              0);
    const bool warned =
        log.contains("reduce_opt:488:WARNING:The result of Sum.qu8.to.i32 might exceed the range of int32.\n");
    EXPECT_EQ(warned, n > 8421504) << n;
    // Compared as unsigned words, so the wrapped total has a defined value. Overflow draws a
    // warning, yet the op still returns 0 and stores the low 32 bits.
    EXPECT_EQ(uint32_t(at(out, 0, 0, 0, 0)), uint32_t(uint64_t{n} * 255)) << n;
  }
}

// Every signature of reduce_opt.cpp: the set, the size codes and the plain
// fused twins' entry flag.
TEST(ReduceOptSignatures, TheRegisteredSignaturesSizeCodesAndFlags) {
  // Registration has to come first, as the loop below walks the table of built-in files.
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> codes;
  std::map<std::string, uint32_t> flags;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "reduce/reduce_opt.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      // A record keeps its signatures in one text block, and each implementation holds the offset
      // of its own.
      const std::string s = rec->sigs + rec->impls[i].sig_off;
      // Assigning to the map would silently replace a duplicate, so repeated signatures are caught
      // before the assignment.
      EXPECT_EQ(codes.count(s), 0u) << s;
      codes[s] = rec->impls[i].size_align_code & 0xFF;
      flags[s] = rec->impls[i].flag;
    }
  }
  std::map<std::string, uint32_t> want;
  for (std::string t : {"fi.fB.fi", "Fi.FB.fi"}) want["Sum.qu8.to.i32@" + t] = 0x52;
  for (std::string op : {"Sum", "Mean"}) {
    for (std::string t : {"f5B", "F5B", "f5H", "F5H", "fB", "FB", "cB", "CB", "cH", "CH", "fH", "FH"})
      want[op + "@" + t + "*2.fi.t"] = 0x62;
    want[op + "@fB.cB.fi.t"] = 0x62;
    want[op + "@FB.CB.fi.t"] = 0x62;
  }
  for (std::string op : {"Min", "Max"}) {
    for (std::string t : {"fB*2.fi", "FB*2.fi", "fH*2.fi", "FH*2.fi", "fi*3", "Fi*2.fi"})
      want["reduce." + op + ".exe@" + t] = 0x52;
    for (std::string t : {"cB", "CB", "cH", "CH"}) want["reduce." + op + ".crouton.exe@" + t + "*2.fi"] = 0x52;
    for (std::string t : {"f5B", "f5H"}) want[op + "_5D@" + t + "*2.fi.t"] = 0x62;
  }
  want["reduce.Max.fusetrans0312.crt2flat.exe@fB.cB"] = 0x42;
  want["reduce.Max.fusetrans0312.crt2flat.exe.tcm@FB.CB"] = 0x42;
  want["reduce.Max.fusetrans0312.crt2flat.exe^010@fB.cB"] = 0x42;
  want["reduce.Max.fusetrans0312.crt2flat.exe.tcm^010@FB.CB"] = 0x42;
  EXPECT_EQ(codes, want);
  // The count adds up as 2 raw sums, 28 for Sum and Mean, 24 for Min and Max, and 4 fused entries.
  EXPECT_EQ(codes.size(), 58u);
  for (auto const& [s, f] : flags) {
    // The flag is expected to be 1 for the fused entries without ^010 and 0 for all the others, so
    // a new signature needs both a size code above and the right flag.
    const bool plain_fused = s.find("fusetrans") != std::string::npos && s.find("^010") == std::string::npos;
    EXPECT_EQ(f, plain_fused ? 1u : 0u) << s;
  }
}

}  // namespace
}  // namespace reduce_sum_opt_test
}  // namespace ops_int_test
