// The fully connected layer on the vector unit: the derived registrations,
// the Q31 multiplier, whole layers (pad, repack, offset vector, bias, matmul,
// rescale) run op by op through the exported interface against an int64
// reference, and the refusals with their outputs left as they were.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/matmul/matmul_opt.h"
#include "ops/common/q31_multiplier.h"
#include "ops/common/scalar_operand.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace matmul_opt_test {
namespace {

using namespace trisk::matmul_opt;

// ---- Registrations ------------------------------------------------------------

// A signature from its operand codes: runs of equal codes as "code*N".
std::string signature(std::string const& name, std::vector<std::string> const& codes) {
  std::string s = name + "@";
  for (size_t i = 0; i < codes.size();) {
    size_t j = i;
    while (j < codes.size() && codes[j] == codes[i]) ++j;
    if (i != 0) s += ".";
    s += codes[i];
    if (j - i > 1) s += "*" + std::to_string(j - i);
    i = j;
  }
  return s;
}

// Every DDR/VTCM mix of the flat codes ("t" has no twin).
std::vector<std::string> mixes(std::string const& name, std::vector<std::string> const& codes) {
  // n flat codes give 2^n signatures, so fs, fB, t gives four.
  std::vector<std::string> out;
  std::vector<size_t> flat;
  for (size_t i = 0; i < codes.size(); ++i)
    if (codes[i][0] == 'f') flat.push_back(i);
  // Bit k of m moves the k-th flat operand to its capital form. The text is rebuilt from the codes
  // each time because a move can break or create a run: fB*2 becomes fB.FB when only the second
  // one moves.
  for (uint32_t m = 0; m < (1u << flat.size()); ++m) {
    auto c = codes;
    for (size_t k = 0; k < flat.size(); ++k)
      if (m >> k & 1) c[flat[k]][0] = 'F';
    out.push_back(signature(name, c));
  }
  return out;
}

// Collects the signatures of one source file by operator name. A multiset keeps duplicates, so a
// row registered twice shows up as a difference.
std::map<std::string, std::multiset<std::string>> registered(std::string const& file) {
  trisk::register_builtin_ops();
  std::map<std::string, std::multiset<std::string>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != file) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got[rec->names + rec->impls[i].name_off].insert(rec->sigs + rec->impls[i].sig_off);
  }
  return got;
}

// DERIVED: the rows whose signatures were lost hold every placement mix of
// their flat operands (a superset of every visible tail); the repacking and
// the 64-bit bias rows are the listed ones.
TEST(MatmulOptSignatures, TheRegistryHoldsTheDerivedTable) {
  // An operator may appear in several rows, which are merged below. q::MatMul_u8_x8 has one row
  // for each weight type, sixteen placements each and 32 in all.
  struct Row {
    std::string op;
    std::vector<std::string> sigs;
  };
  auto M = [](std::string n, std::vector<std::string> c) { return mixes(n, c); };
  const std::vector<Row> rows = {
      {"q::MatMul_u8_x8", M("MatMul_u8_x8", {"fs", "fB", "fb", "fs"})},
      {"q::MatMul_u8_x8", M("MatMul_u8_x8", {"fs", "fB", "fB", "fs"})},
      {"q::MatMul_u16_x8", M("MatMul_u16_x8", {"fs", "fH", "fB", "fs"})},
      {"q::MatMul_SARN_weight_pad", M("MatMul_SARN_weight_pad", {"fi", "fb"})},
      {"q::MatMul_SARN_weight_pad", M("MatMul_SARN_weight_pad", {"fi", "fB"})},
      {"q::MatMul_SARN_gemmsumA_pad", M("MatMul_SARN_gemmsumA_pad", {"fi", "fb"})},
      {"q::MatMul_SARN_gemmsumA_pad", M("MatMul_SARN_gemmsumA_pad", {"fi", "fB"})},
      {"q::MatMul_SARN_bias_pad", M("MatMul_SARN_bias_pad", {"fi", "fs"})},
      {"q::MatMul_SARN_weight_repacking",
       {"MatMul_SARN_weight_repacking@fB*2", "MatMul_SARN_weight_repacking@FB*2", "MatMul_SARN_weight_repacking@fb*2",
        "MatMul_SARN_weight_repacking@Fb*2"}},
      {"q::MatMul_SARN_in_offset_vec", M("MatMul_SARN_in_offset_vec", {"fs", "fB", "t"})},
      {"q::MatMul_SARN_in_offset_vec", M("MatMul_SARN_in_offset_vec", {"fs", "fb", "t"})},
      {"q::MatMul_SARN_in_offset_vec_alt", M("MatMul_SARN_in_offset_vec_alt", {"fs", "fB", "t"})},
      {"q::MatMul_SARN_in_offset_vec_alt", M("MatMul_SARN_in_offset_vec_alt", {"fs", "fb", "t"})},
      {"q::MatMul_SARN_in_offset_vec_i64", M("MatMul_SARN_in_offset_vec_i64", {"fs", "fB", "t"})},
      // fs*3, Fs*3 and a lost text, which alternates (else its "*2" stays).
      {"q::MatMul_add_bias_to_weight_sum",
       {"MatMul_add_bias_to_weight_sum@fs*3", "MatMul_add_bias_to_weight_sum@Fs*3",
        "MatMul_add_bias_to_weight_sum@fs.Fs.fs", "MatMul_add_bias_to_weight_sum@Fs.fs.Fs"}},
      {"q::MatMul_add_bias_to_weight_sum_i64",
       {"MatMul_add_bias_to_weight_sum_i64@fs*3", "MatMul_add_bias_to_weight_sum_i64@Fs*3",
        "MatMul_add_bias_to_weight_sum_i64@Fs*2.fs"}},
      {"q::MatMul_SARN_qu8_rescale", M("MatMul_SARN_qu8_rescale", {"fB", "fs"})},
      {"q::MatMul_SARN_qi16_rescale", M("MatMul_SARN_qi16_rescale", {"fh", "fs"})},
      {"q::MatMul_SARN_qu16_rescale", M("MatMul_SARN_qu16_rescale", {"fH", "fs"})},
      {"q::MatMul_SARN_qu8_per_channel_rescale",
       M("MatMul_SARN_qu8_per_channel_rescale", {"fB", "fs", "fi", "ff"})},
      {"q::MatMul_SARN_qu16_rescale_i64_acc", M("MatMul_SARN_qu16_rescale_i64_acc", {"fH", "fs"})},
  };
  std::map<std::string, std::multiset<std::string>> want;
  for (Row const& r : rows) want[r.op].insert(r.sigs.begin(), r.sigs.end());
  // Whole maps are compared, so a surplus registration fails just as a lost one does. A row added
  // to that source file needs its signatures added here.
  EXPECT_EQ(registered("matmul/matmul_opt.cpp"), want);
  // The visible tails of the damaged texts are among them.
  auto const& u8 = want["q::MatMul_u8_x8"];
  EXPECT_EQ(u8.count("MatMul_u8_x8@Fs.FB.Fb.Fs"), 1u);
  EXPECT_EQ(u8.count("MatMul_u8_x8@fs.fB*2.Fs"), 1u);
  EXPECT_EQ(want["q::MatMul_SARN_in_offset_vec"].count("MatMul_SARN_in_offset_vec@fs.fB.t"), 1u);
}

// Equality again covers the entire table of each file, including the operator names. An operator
// newly registered in one of these files fails here until it is listed.
TEST(MatmulFamilySignatures, TheOtherFilesHoldTheirTables) {
  EXPECT_EQ(registered("matmul/matmul.cpp"),
            (std::map<std::string, std::multiset<std::string>>{
                {"q::Batch_MatMul", {"Batch_MatMul@t*3", "Batch_MatMul@ff*3"}},
                {"q::MatMul", {"MatMul@t*3", "MatMul@ff*3"}},
                {"q::MatMul_bias", {"MatMul_bias@t*4", "MatMul_bias@ff*4", "MatMul_bias@fe*4", "MatMul_bias@fH*2.fB.t"}},
                {"q::MatMul_bias.const", {"MatMul_bias.const@t*4", "MatMul_bias.const@ff*4"}}}));
  EXPECT_EQ(registered("conv/grouped_conv.cpp"),
            (std::map<std::string, std::multiset<std::string>>{{"q::zero_group_weights", {"zero_group_weights@t*3"}}}));
  const std::string d = "decompress_convert_mxfp4_weights_to_pc_quant";
  EXPECT_EQ(registered("matmul/mxfp4_weights.cpp"),
            (std::map<std::string, std::multiset<std::string>>{
                {"q::" + d, {d + "@Xsb*2.Fh.fi", d + "@xsb*2.fh.fi", d + "@Xsb*2.Fb.fi"}},
                {"q::" + d + "^010", {d + "^010@Xsb*2.Fh.fi"}}}));
}

// ---- Q31 ------------------------------------------------------------------------

// (x 2^s q + 2^30) >> 31 for products that fit 63 bits.
int64_t q31_ref(int64_t x, int64_t q, int s) { return ((x << s) * q + (int64_t{1} << 30)) >> 31; }

// The pair stands for r = q 2^s / 2^31. 1.5 is stored as 0.75 times 2, so q is 1610612736 and s is
// 1. Factors below one keep s = 0 and let q shrink: 2^-10 is q = 2^21. For 1.0 the table expects
// the largest q with no shift.
TEST(Q31Multiplier, TheEncodingTable) {
  struct Case {
    float r;
    uint32_t q;
    int32_t s;
  };
  for (Case c : {Case{0.5f, 1u << 30, 0}, Case{1.0f, 0x7FFFFFFFu, 0}, Case{1.5f, 1610612736u, 1},
                 Case{2.0f, 1u << 30, 2}, Case{0x1p-10f, 1u << 21, 0}, Case{3.0f, 1610612736u, 2},
                 Case{0.1f, 214748368u, 0}}) {
    const auto m = trisk::ops_int::q31_encode(c.r);
    EXPECT_EQ(m.q, c.q) << c.r;
    EXPECT_EQ(m.s, c.s) << c.r;
  }
  // Equal steps: |x| < 2^30 comes out unchanged.
  const auto one = trisk::ops_int::q31_encode(1.0f);
  // Although q is 2^31 - 1, the rounding repairs the result: x q + 2^30 equals x 2^31 + (2^30 -
  // x), and for |x| < 2^30 the bracket lies between 0 and 2^31, so the shift gives x back.
  for (int32_t x : {0, 1, -1, 12345, -12345, (1 << 30) - 1, -(1 << 30) + 1})
    EXPECT_EQ(trisk::ops_int::q31_scale(x, one.q, one.s), x);
  // Half rounds up: 1 -> 1, -1 -> 0.
  EXPECT_EQ(trisk::ops_int::q31_scale(1, 1 << 30, 0), 1);
  EXPECT_EQ(trisk::ops_int::q31_scale(-1, 1 << 30, 0), 0);
  // 2^40 at 2^-10 is 2^30 exactly in the 64-bit form.
  const auto tiny = trisk::ops_int::q31_encode(0x1p-10f);
  // The product is 2^40 times 2^21 = 2^61, which still fits 64 bits, and the shift by 31 leaves
  // 2^30.
  EXPECT_EQ(trisk::ops_int::q31_scale_i64(int64_t{1} << 40, tiny.q, tiny.s), 1 << 30);
  EXPECT_EQ(trisk::ops_int::q31_scale_i64(-(int64_t{1} << 40), tiny.q, tiny.s), -(1 << 30));
}

TEST(Q31Multiplier, NoWrapForLargeFactorsAndTheSplitFormIsExact) {
  std::mt19937 rng(11);
  for (float r : {1.5f, 2.0f, 3.75f, 100.0f, 0.3f, 0x1p-20f}) {
    const auto m = trisk::ops_int::q31_encode(r);
    for (int i = 0; i < 2000; ++i) {
      // The random right shift by 0 to 30 spreads the values over all magnitudes; plain draws
      // would nearly all be close to the 32-bit limits.
      const int32_t x = static_cast<int32_t>(rng()) >> (rng() % 31);
      const long double exact = std::floor((static_cast<long double>(x) * m.q * std::ldexp(1.0L, m.s) + 0x1p30L) / 0x1p31L);
      // Clamped before the conversion, since turning a floating value outside int64 into an
      // integer is undefined. With the largest factor, 100, results stay below 2^38, so the bound
      // does not alter them.
      const int64_t want = exact > 0x1p40L ? (int64_t{1} << 40) : exact < -0x1p40L ? -(int64_t{1} << 40) : int64_t(exact);
      // The scaled value saturates at the 32-bit limits; it does not wrap. Factors of 1.5 and more
      // reach this for large x.
      const int32_t sat = want > INT32_MAX ? INT32_MAX : want < INT32_MIN ? INT32_MIN : int32_t(want);
      ASSERT_EQ(trisk::ops_int::q31_scale(x, m.q, m.s), sat) << r << " " << x;
      // The 64-bit form agrees (x 2^s fits 64 bits here).
      ASSERT_EQ(trisk::ops_int::q31_scale_i64(x, m.q, m.s), sat) << r << " " << x;
    }
  }
  // Beyond 32 bits: a product that would wrap in 32 bits keeps its sign.
  EXPECT_EQ(trisk::ops_int::q31_scale(1 << 29, 1 << 30, 2), 1 << 30);
  // -(2^30) times 4 is -2^32, already outside 32 bits. Times 2^30 and shifted by 31 it is exactly
  // INT32_MIN, so this case reaches the limit without passing it. The next one, with a shift of
  // 40, saturates.
  EXPECT_EQ(trisk::ops_int::q31_scale(-(1 << 30), 1 << 30, 2), INT32_MIN);
  EXPECT_EQ(trisk::ops_int::q31_scale(INT32_MAX, 0x7FFFFFFF, 40), INT32_MAX);
}

// ---- Whole layers through the interface ------------------------------------------

template <class T>
std::vector<uint8_t> bytes(std::vector<T> const& v) {
  return bytes_of(v);
}
// Reinterprets raw result bytes as T; a remainder smaller than one element is dropped. An empty
// input skips the copy, because the pointers of empty vectors may be null.
template <class T>
std::vector<T> values(std::vector<uint8_t> const& b) {
  std::vector<T> v(b.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

// The final true marks the operand as a constant of the graph; activations are built with false so
// that they arrive at run time.
OpTensor constant(std::string tag, std::vector<uint32_t> dims, std::vector<uint8_t> el, int32_t off = 0,
                  float step = 1.0f) {
  return OpTensor{std::move(tag), std::move(dims), off, step, std::move(el), true};
}
// Describes only what the result should look like. It carries no elements, since the op produces
// them.
OpTensor output(std::string tag, std::vector<uint32_t> dims, int32_t off = 0, float step = 1.0f) {
  return OpTensor{std::move(tag), std::move(dims), off, step, {}, false};
}
OpTensor real_scalar(float v) { return constant("ff", {1, 1, 1, 1}, bytes(std::vector<float>{v})); }

// Runs single ops through the exported interface. Each result comes back as bytes and is fed by
// the caller into the next op, so a layer is a chain of separate one-op runs.
struct Layer {
  OpRunner runner;
  // A failed load or run is recorded but does not stop the test, so what comes back may be too
  // short. Callers assert the size before they index into it.
  std::vector<uint8_t> run(std::string const& sig, std::vector<OpTensor> const& in, OpTensor const& out) {
    auto r = runner.run(sig, in, out);
    EXPECT_EQ(r.load, 0) << sig;
    EXPECT_EQ(r.status, 0) << sig;
    return r.elements;
  }
  // A padding record applied to a [1, 1, rows, cols] matrix (zeros added).
  template <class T>
  static std::vector<T> padded(std::vector<T> const& m, uint32_t rows, uint32_t cols, std::vector<int32_t> const& pad,
                               uint32_t* prow, uint32_t* pcol) {
    // The record holds a before and an after count for each of the four dimensions, rows in words
    // 4 and 5, columns in 6 and 7. The first five words must be zero: growth is allowed only after
    // the last row or at the columns.
    EXPECT_EQ(pad[0] + pad[1] + pad[2] + pad[3] + pad[4], 0);
    *prow = rows + pad[4] + pad[5];
    *pcol = cols + pad[6] + pad[7];
    std::vector<T> r(size_t{*prow} * *pcol, T(0));
    // {0, 0, 0, 0, 0, 31, 0, 3} turns 33 x 5 into 64 x 8, with the old matrix in the top left
    // corner. The target stride is the padded width, not cols.
    for (uint32_t i = 0; i < rows; ++i)
      for (uint32_t j = 0; j < cols; ++j) r[size_t(i + pad[4]) * *pcol + j + pad[6]] = m[size_t{i} * cols + j];
    return r;
  }
};

// One 8-bit layer: weights [1, 1, N, K] (int8 symmetric or uint8 with zw),
// R activation rows at zx, an int32 bias at the accumulator step (or at
// another step, rescaled), then the 8-bit rescale.
template <class W>
void run_8bit_layer(uint32_t N, uint32_t K, uint32_t R, uint32_t seed, bool at_zero_point) {
  // Signed weights are symmetric here, so zw is 0 for them. Unsigned ones use 131, which brings
  // the weight offset terms into play.
  constexpr bool sgn = std::is_signed_v<W>;
  const std::string wt = sgn ? "fb" : "fB";
  SCOPED_TRACE(wt + " N " + std::to_string(N) + " K " + std::to_string(K));
  std::mt19937 rng(seed);
  // The offset op later receives zx as 37.7 and must cut it to 37; a rounded 38 would shift each
  // accumulator by a sum of weights.
  const int32_t zx = 37, zw = sgn ? 0 : 131;
  // The bias step differs from the accumulator step by a factor of four, so adding the bias has to
  // go through its rescaling path.
  const float sx = 0.05f, sw = 0.02f, acc_step = sx * sw, bias_step = acc_step * 4.0f;
  std::vector<W> w(size_t{N} * K);
  // With at_zero_point both weights and activations stand for real zero, so each product vanishes
  // and the accumulator must be the rescaled bias alone.
  for (auto& v : w) v = static_cast<W>(at_zero_point ? zw : int32_t(rng()));
  std::vector<uint8_t> x(size_t{R} * K);
  for (auto& v : x) v = at_zero_point ? uint8_t(zx) : static_cast<uint8_t>(rng());
  std::vector<int32_t> bias(N);
  for (auto& b : bias) b = static_cast<int32_t>(rng() % 200001) - 100000;

  Layer L;
  // Paddings, applied here as a padding op would.
  const OpTensor W0 = constant(wt, {1, 1, N, K}, bytes(w), zw, sw);
  auto wpad = values<int32_t>(L.run("MatMul_SARN_weight_pad@fi." + wt, {W0}, output("fi", {1, 1, 4, 2})));
  uint32_t Np, Kp;
  const auto wp = Layer::padded(w, N, K, wpad, &Np, &Kp);
  ASSERT_EQ(Np % 32, 0u);
  ASSERT_EQ(Kp % 4, 0u);
  // Padding goes to the next multiple of 32 and no further: a matrix that already fits must not
  // gain a tile.
  ASSERT_LT(Np - N, 32u);
  const auto rep = L.run("MatMul_SARN_weight_repacking@" + wt + "*2", {constant(wt, {1, 1, Np, Kp}, bytes(wp), zw, sw)},
                         output(wt, {Np / 32, Kp / 4, 32, 4}, zw, sw));
  ASSERT_EQ(rep.size(), size_t{Np} * Kp);
  // Offset vector at the accumulator step, then its padding and the bias's.
  auto off = values<int32_t>(L.run("MatMul_SARN_in_offset_vec@fs." + wt + ".t", {W0, real_scalar(float(zx) + 0.7f)},
                                   output("fs", {1, 1, 1, N}, 0, acc_step)));
  // This record comes from the row count of the weights, the next one from the length of the bias.
  // Both describe the same N channels, so they must agree, or the two vectors could not be added.
  auto spad = values<int32_t>(L.run("MatMul_SARN_gemmsumA_pad@fi." + wt, {W0}, output("fi", {1, 1, 4, 2})));
  auto bpad = values<int32_t>(L.run("MatMul_SARN_bias_pad@fi.fs", {constant("fs", {1, 1, 1, N}, bytes(bias))},
                                    output("fi", {1, 1, 4, 2})));
  EXPECT_EQ(spad, bpad);
  uint32_t one, Ns, Nb;
  // Both vectors are single rows, so only the column words of their records are passed on; the row
  // words are set to zero to keep the one row.
  const auto offp = Layer::padded(off, 1, N, std::vector<int32_t>{0, 0, 0, 0, 0, 0, spad[6], spad[7]}, &one, &Ns);
  const auto biasp = Layer::padded(bias, 1, N, std::vector<int32_t>{0, 0, 0, 0, 0, 0, bpad[6], bpad[7]}, &one, &Nb);
  ASSERT_EQ(Ns, Np);
  ASSERT_EQ(Nb, Np);
  auto ws = values<int32_t>(L.run("MatMul_add_bias_to_weight_sum@fs*3",
                                  {constant("fs", {1, 1, 1, Np}, bytes(offp), 0, acc_step),
                                   constant("fs", {1, 1, 1, Np}, bytes(biasp), 0, bias_step)},
                                  output("fs", {1, 1, 1, Np}, 0, acc_step)));
  // The matmul on activations given at run time.
  OpTensor act{"fB", {1, 1, R, K}, zx, sx, x, false};
  auto acc = values<int32_t>(L.run(signature("MatMul_u8_x8", {"fs", "fB", wt, "fs"}),
                                   {act, constant(wt, {Np / 32, Kp / 4, 32, 4}, rep, zw, sw),
                                    constant("fs", {1, 1, 1, Np}, bytes(ws), 0, acc_step)},
                                   output("fs", {1, 1, R, Np}, 0, acc_step)));
  ASSERT_EQ(acc.size(), size_t{R} * Np);
  // The bias at 4 times the step: q = 2^30, s = 3 (r = 4).
  const auto bm = trisk::ops_int::q31_encode(4.0f);
  ASSERT_EQ(bm.s, 3);
  // The expected value is built from the unpadded x, w and bias in 64 bits. Padded columns
  // therefore must add nothing: with K = 5 the weights have 8 columns but the activations still 5.
  for (uint32_t r = 0; r < R; ++r)
    for (uint32_t n = 0; n < N; ++n) {
      int64_t want = q31_ref(bias[n], bm.q, bm.s);
      for (uint32_t k = 0; k < K; ++k) want += int64_t{x[r * K + k] - zx} * (int32_t{w[n * K + k]} - zw);
      // Rows are Np apart although only the first N columns are compared. The others belong to
      // weight rows that padding added.
      ASSERT_EQ(acc[r * Np + n], want) << "row " << r << " column " << n;
      // The factor 4 is exact: b 2^3 2^30 / 2^31 = 4b, and the rounding half is cut off by the
      // shift.
      if (at_zero_point) {
        ASSERT_EQ(acc[r * Np + n], 4 * bias[n]);
      }
    }
  // Rescale to 8 bits: r = acc_step / out_step.
  const float so = 0.7f;
  const int32_t zo = 120;
  auto y = L.run("MatMul_SARN_qu8_rescale@fB.fs", {constant("fs", {1, 1, R, Np}, bytes(acc), 0, acc_step)},
                 output("fB", {1, 1, R, Np}, zo, so));
  // Rounding happens before the output offset is added, and the clamp to 0 to 255 comes last. In
  // another order the values near the limits would differ.
  const auto m = trisk::ops_int::q31_encode(acc_step / so);
  for (size_t i = 0; i < acc.size(); ++i) {
    const int64_t v = q31_ref(acc[i], m.q, m.s) + zo;
    ASSERT_EQ(y[i], v < 0 ? 0 : v > 255 ? 255 : v) << i;
  }
  // And to 16 bits, zero points 0 and 32768.
  auto y16 = values<int16_t>(L.run("MatMul_SARN_qi16_rescale@fh.fs",
                                   {constant("fs", {1, 1, R, Np}, bytes(acc), 0, acc_step)},
                                   output("fh", {1, 1, R, Np}, 99, 0.01f)));
  // The outputs carry an offset of 99 that the expected values leave out: the 16-bit forms work
  // with fixed zero points and do not read it.
  auto u16 = values<uint16_t>(L.run("MatMul_SARN_qu16_rescale@fH.fs",
                                    {constant("fs", {1, 1, R, Np}, bytes(acc), 0, acc_step)},
                                    output("fH", {1, 1, R, Np}, 99, 0.01f)));
  const auto m16 = trisk::ops_int::q31_encode(acc_step / 0.01f);
  for (size_t i = 0; i < acc.size(); ++i) {
    // Both outputs share this signed clamp; the unsigned one is then moved up by 32768, so its
    // range ends fall on 0 and 65535.
    const int64_t v = q31_ref(acc[i], m16.q, m16.s), c = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
    ASSERT_EQ(y16[i], c) << i;
    ASSERT_EQ(u16[i], c + 32768) << i;
  }
}

TEST(MatmulLayers, EightBitLayersAreBitExact) {
  // 33 x 5 is padded both ways, to 64 x 8. 64 x 130 grows only in its columns, to 132, and is
  // longer than one 128-byte vector, so its last two indices form a tail.
  for (auto [N, K] : {std::pair{33u, 5u}, {64u, 130u}}) {
    run_8bit_layer<int8_t>(N, K, 3, N + K, false);
    run_8bit_layer<uint8_t>(N, K, 3, N * K, false);
    run_8bit_layer<int8_t>(N, K, 2, 7, true);
    run_8bit_layer<uint8_t>(N, K, 2, 8, true);
  }
}

// The 16-bit layer: weights [1, 1, 64, 256]; accumulators that cross 2^32
// (through the 64-bit start zw K zx and the bias) and partial sums
// sum x (w - zw) below zero. The kernel forms each 256-index partial in 32
// bits, so the activations stay small where the weights are far from zw.
TEST(MatmulLayers, SixteenBitLayerCarriesAcrossTheWord) {
  const uint32_t N = 64, K = 256, R = 3;
  std::mt19937 rng(21);
  // The start value zw K zx is 255 * 256 * 60000 = 3916800000. With a bias of at least 10^9 the
  // total passes 2^32 = 4294967296, so a carry into the high word is needed.
  const int32_t zx = 60000, zw = 255;
  const float sx = 0.001f, sw = 0.01f, acc_step = sx * sw;
  std::vector<uint8_t> w(N * K);
  // The first tile is all zeros, 255 below zw and as far away as a byte can be. It gives the most
  // negative partial sums, while the second tile holds random weights.
  for (uint32_t n = 0; n < N; ++n)
    for (uint32_t k = 0; k < K; ++k) w[n * K + k] = n < 32 ? 0 : uint8_t(rng());
  std::vector<uint16_t> x(R * K);
  // Row 0 is all zeros, so its accumulators keep the full start value and cross 2^32. The other
  // rows stay below 4000: 3999 * 255 * 256 is about 2.6 * 10^8, well within 32 bits.
  for (uint32_t i = 0; i < R * K; ++i) x[i] = i < K ? 0 : uint16_t(rng() % 4000);
  std::vector<int32_t> bias(N);
  for (auto& b : bias) b = 1000000000 + static_cast<int32_t>(rng() % 100000000);
  Layer L;
  const OpTensor W0 = constant("fB", {1, 1, N, K}, w, zw, sw);
  const auto rep = L.run("MatMul_SARN_weight_repacking@fB*2", {W0}, output("fB", {N / 32, K / 4, 32, 4}, zw, sw));
  auto off = values<uint32_t>(L.run("MatMul_SARN_in_offset_vec_i64@fs.fB.t", {W0, real_scalar(float(zx))},
                                    output("fs", {1, 1, 1, 2 * N}, 0, acc_step)));
  auto ws = L.run("MatMul_add_bias_to_weight_sum_i64@fs*3",
                  {constant("fs", {1, 1, 1, 2 * N}, bytes(off), 0, acc_step), constant("fs", {1, 1, 1, N}, bytes(bias))},
                  output("fs", {1, 1, 1, 2 * N}, 0, acc_step));
  OpTensor act{"fH", {1, 1, R, K}, zx, sx, bytes(x), false};
  auto acc = values<uint32_t>(L.run("MatMul_u16_x8@fs.fH.fB.fs",
                                    {act, constant("fB", {N / 32, K / 4, 32, 4}, rep, zw, sw),
                                     constant("fs", {1, 1, 1, 2 * N}, ws, 0, acc_step)},
                                    output("fs", {1, 1, R, 2 * N}, 0, acc_step)));
  ASSERT_EQ(acc.size(), size_t{R} * 2 * N);
  std::vector<int64_t> want(R * N);
  bool crossed = false, negative = false;
  for (uint32_t r = 0; r < R; ++r)
    for (uint32_t n = 0; n < N; ++n) {
      // v is the true accumulator that the op must match. partial repeats the sum without zx, the
      // quantity the kernel reduces; it serves only to show that this data reaches negative
      // partials.
      int64_t v = bias[n], partial = 0;
      for (uint32_t k = 0; k < K; ++k) v += int64_t{x[r * K + k] - zx} * (int32_t{w[n * K + k]} - zw);
      for (uint32_t k = 0; k < K; ++k) partial += int64_t{x[r * K + k]} * (int32_t{w[n * K + k]} - zw);
      negative |= partial < 0;
      want[r * N + n] = v;
      // A tile takes 64 words: 32 low halves, then 32 high halves. Channel 40 is in the second
      // tile, with its low half at word 72 of the row and its high half at word 104.
      const uint32_t* tile = &acc[r * 2 * N + 64 * (n / 32)];
      const int64_t got = static_cast<int64_t>(uint64_t{tile[32 + n % 32]} << 32 | tile[n % 32]);
      ASSERT_EQ(got, v) << "row " << r << " column " << n;
      crossed |= v > (int64_t{1} << 32);
    }
  // These guard the test data, not the op. If someone changes the constants so that no carry or no
  // negative partial occurs, the comparison above would still pass but prove little.
  EXPECT_TRUE(crossed);
  EXPECT_TRUE(negative);
  // The 64-bit rescale against (acc q + 2^30) >> 31 (q below 2^22: exact in int64).
  const float so = 150000.0f * acc_step;
  const int32_t zo = 1000;
  auto y = values<uint16_t>(L.run("MatMul_SARN_qu16_rescale_i64_acc@fH.fs",
                                  {constant("fs", {1, 1, R, 2 * N}, bytes(acc), 0, acc_step)},
                                  output("fH", {1, 1, R, N}, zo, so)));
  const auto m = trisk::ops_int::q31_encode(acc_step / so);
  ASSERT_EQ(m.s, 0);
  // The ratio is 1 / 150000, so q is near 14316. Accumulators stay below 2^33, and even a q of
  // 2^22 would keep the product under 2^55.
  ASSERT_LT(m.q, 1u << 22);
  for (uint32_t i = 0; i < R * N; ++i) {
    const int64_t v = ((want[i] * m.q + (int64_t{1} << 30)) >> 31) + zo;
    ASSERT_EQ(y[i], v < 0 ? 0 : v > 65535 ? 65535 : v) << i;
  }
}

// ---- Direct calls: edge cases and refusals --------------------------------------

template <class T>
typename T::element_type* el(T& t) {
  return static_cast<typename T::element_type*>(t.raw_data());
}
// True if the storage and the 64 bytes after it still hold the canary. It only means something for
// an output that nothing has filled since it was made, and it covers stray writes past the end as
// well.
template <class T>
bool untouched(T& t) {
  auto const* b = static_cast<uint8_t const*>(t.raw_data());
  for (unsigned i = 0; i < t.total_storage_bytes() + 64; ++i)
    if (b[i] != kCanary) return false;
  return true;
}

TEST(MatmulOps, ShapeRefusalsLeaveTheOutputUntouched) {
  zp_test::LogCapture cap;
  Tensors ts;
  // Two rows of 8 inputs, so fitting weights have 2 groups of 4. The 32 weight sums allow for
  // exactly one tile.
  auto& act = ts.make<QuantUint8Tensor>({1, 1, 2, 8});
  auto& ws = ts.make<QuantInt32Tensor>({1, 1, 1, 32});
  std::memset(act.raw_data(), 1, 16);
  std::memset(ws.raw_data(), 0, 128);
  struct Case {
    std::vector<uint32_t> wdims;
    std::vector<uint32_t> odims;
    int status;
    char const* line;
  };
  for (Case c : {Case{{1, 2, 16, 4}, {1, 1, 2, 32}, 2, "matmul_opt:714::ERROR:matmul_qu8xqx8_sarn_impl got invalid weight shape: [1,2,16,4]\n"},
                 Case{{1, 2, 32, 8}, {1, 1, 2, 32}, 2, "weight shape: [1,2,32,8]"},
                 // Two tiles need 64 weight sums and 64 output columns.
                 Case{{2, 2, 32, 4}, {1, 1, 2, 64}, 2, "weight sums: 32 elements, 64 needed"},
                 Case{{1, 2, 32, 4}, {1, 1, 1, 32}, 2, "output: 32 elements, 64 needed"}}) {
    // Cleared for each case, so that a message left by an earlier case cannot satisfy the check
    // for this one.
    cap.clear();
    auto& wi = ts.make<QuantInt8Tensor>(c.wdims);
    auto& wu = ts.make<QuantUint8Tensor>(c.wdims);
    std::memset(wi.raw_data(), 0, wi.total_storage_bytes());
    std::memset(wu.raw_data(), 0, wu.total_storage_bytes());
    auto& o1 = ts.make<QuantInt32Tensor>(c.odims);
    auto& o2 = ts.make<QuantInt32Tensor>(c.odims);
    // The signed and unsigned overloads run on the same shapes, each with its own output, so a
    // write by one cannot hide behind the other.
    EXPECT_EQ(matmul_qu8xqx8_32_sarn_wrapper(o1, act, wi, ws), c.status);
    EXPECT_EQ(matmul_qu8xqx8_32_sarn_wrapper(o2, act, wu, ws), c.status);
    EXPECT_TRUE(untouched(o1));
    EXPECT_TRUE(untouched(o2));
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
  }
  // u8 x u8: tiles that do not split into the batches.
  auto& act3 = ts.make<QuantUint8Tensor>({3, 1, 1, 8});
  // Unsigned weights may carry separate tiles for each batch, which requires the tile count to be
  // a multiple of the batch count; 2 tiles over 3 batches is not.
  auto& w2 = ts.make<QuantUint8Tensor>({2, 2, 32, 4});
  auto& o3 = ts.make<QuantInt32Tensor>({3, 1, 1, 64});
  cap.clear();
  EXPECT_EQ(matmul_qu8xqx8_32_sarn_wrapper(o3, act3, w2, ws), 2);
  EXPECT_TRUE(untouched(o3));
  EXPECT_TRUE(cap.contains("2 tiles do not split into 3 batches"));
  // No rows: nothing written, success.
  auto& none = ts.make<QuantUint8Tensor>({1, 1, 0, 8});
  auto& w1 = ts.make<QuantInt8Tensor>({1, 2, 32, 4});
  auto& o4 = ts.make<QuantInt32Tensor>({1, 1, 1, 32});
  EXPECT_EQ(matmul_qu8xqx8_32_sarn_wrapper(o4, none, w1, ws), 0);
  EXPECT_TRUE(untouched(o4));
}

// u8 x u8 with K = 130: one block, no whole group, a tail of 2; batches of
// two tiles each (w0 > B); u16 with K = 200 reads the first 128 indices.
TEST(MatmulOps, ReductionTailsAndBatchesOfSeveralTiles) {
  Tensors ts;
  std::mt19937 rng(5);
  // 33 groups of 4 hold 132 indices, two more than K. Those two weights are random too, so a
  // kernel that read past the activation's 130 would give a different sum.
  const uint32_t B = 2, K = 130, G = 33, tpb = 2;
  auto& act = ts.make<QuantUint8Tensor>({B, 1, 2, K}, 9);
  auto& w = ts.make<QuantUint8Tensor>({B * tpb, G, 32, 4}, 200);
  auto& ws = ts.make<QuantInt32Tensor>({B, 1, 1, 32 * tpb});
  auto& out = ts.make<QuantInt32Tensor>({B, 1, 2, 32 * tpb});
  for (unsigned i = 0; i < B * 2 * K; ++i) el(act)[i] = uint8_t(rng());
  for (unsigned i = 0; i < B * tpb * G * 128; ++i) el(w)[i] = uint8_t(rng());
  for (unsigned i = 0; i < B * 32 * tpb; ++i) el(ws)[i] = int32_t(rng() % 1000);
  ASSERT_EQ(matmul_qu8xqx8_32_sarn_wrapper(out, act, w, ws), 0);
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t j = 0; j < 2; ++j)
      for (uint32_t n = 0; n < 32 * tpb; ++n) {
        // Each batch owns tpb consecutive tiles, and column n picks one of them and a lane within
        // it. Index k lies in group k / 4, byte k % 4: the last one, 129, is byte 1 of group 32.
        const uint32_t t = b * tpb + n / 32, l = n % 32;
        // With the 9 w terms added back below, v equals ws + sum x (w - 200) + 9 * 200 * 130. So
        // the kernel itself contributes the constant 234000, and only the term in sum w is left to
        // the weight sums.
        int64_t v = el(ws)[b * 32 * tpb + n];
        for (uint32_t k = 0; k < K; ++k)
          v += int64_t{el(act)[(b * 2 + j) * K + k] - 9} * (int32_t{el(w)[((t * G + k / 4) * 32 + l) * 4 + k % 4]} - 200);
        // The weights' own offset term -zx sum w is the weight sums' business.
        for (uint32_t k = 0; k < K; ++k) v += int64_t{9} * el(w)[((t * G + k / 4) * 32 + l) * 4 + k % 4];
        // Compared modulo 2^32, as the accumulator is a 32-bit word.
        ASSERT_EQ(el(out)[(b * 2 + j) * 32 * tpb + n], int32_t(uint32_t(v))) << b << " " << j << " " << n;
      }
  EXPECT_EQ(after_storage(out)[0], kCanary);

  auto& a16 = ts.make<QuantUint16Tensor>({1, 1, 1, 200}, 5);
  auto& w16 = ts.make<QuantUint8Tensor>({1, 50, 32, 4}, 2);
  auto& s16 = ts.make<QuantInt32Tensor>({1, 1, 1, 64});
  auto& o16 = ts.make<QuantInt32Tensor>({1, 1, 1, 64});
  for (unsigned i = 0; i < 200; ++i) el(a16)[i] = uint16_t(rng());
  for (unsigned i = 0; i < 50 * 128; ++i) el(w16)[i] = uint8_t(rng());
  // The first 32 words are low halves and the other 32 high halves, so each lane starts from the
  // 64-bit value i.
  for (unsigned i = 0; i < 64; ++i) el(s16)[i] = i < 32 ? int32_t(i) : 0;
  ASSERT_EQ(matmul_qu16xqx8_64_sarn_wrapper(o16, a16, w16, s16), 0);
  for (uint32_t l = 0; l < 32; ++l) {
    // The constant zw K zx counts all 200 indices, 2 * 200 * 5 = 2000, although the sum below
    // covers only 128.
    int64_t v = l + int64_t{2} * 200 * 5;
    for (uint32_t k = 0; k < 128; ++k) v += int64_t{el(a16)[k]} * (int32_t{el(w16)[(k / 4 * 32 + l) * 4 + k % 4]} - 2);
    EXPECT_EQ(static_cast<int64_t>(uint64_t(uint32_t(el(o16)[32 + l])) << 32 | uint32_t(el(o16)[l])), v) << l;
  }
}

TEST(MatmulPrep, PaddingsRepackingAndOffsets) {
  Tensors ts;
  // 33 rows need 31 more to reach 64, and 5 columns need 3 to reach 8. The record for the weight
  // sums takes the same 31 but places it on the last dimension, where a vector has its channels.
  auto& w = ts.make<QuantInt8Tensor>({1, 1, 33, 5});
  auto& rec = ts.make<Int32Tensor>({1, 1, 4, 2});
  ASSERT_EQ(gen_weight_paddings(rec, w), 0);
  EXPECT_EQ(std::vector<int32_t>(el(rec), el(rec) + 8), (std::vector<int32_t>{0, 0, 0, 0, 0, 31, 0, 3}));
  ASSERT_EQ(gen_gemmsumA_paddings(rec, w), 0);
  EXPECT_EQ(std::vector<int32_t>(el(rec), el(rec) + 8), (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 31}));
  auto& whole = ts.make<QuantUint8Tensor>({1, 1, 64, 12});
  ASSERT_EQ(gen_weight_paddings(rec, whole), 0);
  EXPECT_EQ(std::vector<int32_t>(el(rec), el(rec) + 8), std::vector<int32_t>(8, 0));
  // Four words instead of the eight a record has, so the op must refuse before it stores the first
  // one.
  auto& small = ts.make<Int32Tensor>({1, 1, 1, 4});
  EXPECT_EQ(gen_weight_paddings(small, w), 2);
  EXPECT_TRUE(untouched(small));

  // Repacking [1, 1, 64, 12] into [2, 3, 32, 4]: [1][2][5][3] is row 37, column 11.
  for (unsigned i = 0; i < 64 * 12; ++i) el(whole)[i] = uint8_t(i * 7 + 3);
  auto& rep = ts.make<QuantUint8Tensor>({2, 3, 32, 4});
  ASSERT_EQ(repack_matmul_weights(rep, whole), 0);
  EXPECT_EQ(el(rep)[((1 * 3 + 2) * 32 + 5) * 4 + 3], el(whole)[37 * 12 + 11]);
  for (unsigned i = 0; i < 2 * 3 * 128; ++i) {
    // Undoes the repacked order: 384 bytes a tile, 128 a group, 4 a lane. Byte 663 is tile 1,
    // group 2, lane 5, byte 3, which comes from row 37 and column 11.
    const unsigned t = i / 384, g = i / 128 % 3, l = i / 4 % 32, q = i % 4;
    ASSERT_EQ(el(rep)[i], el(whole)[(32 * t + l) * 12 + 4 * g + q]) << i;
  }
  // Requantizing: step 0.5 offset 10 to step 1 offset 0, ties to even.
  auto& wq = ts.make<QuantInt8Tensor>({1, 1, 32, 4}, 10, 0.5f);
  auto& rq = ts.make<QuantInt8Tensor>({1, 1, 32, 4}, 0, 1.0f);
  // With one tile of one group the repacked order equals the source order, so this case checks the
  // change of scale alone.
  for (int i = 0; i < 128; ++i) el(wq)[i] = int8_t(i - 64);
  ASSERT_EQ(repack_matmul_weights(rq, wq), 0);
  // Ties matter for each odd difference: i = 1 gives -73 * 0.5 = -36.5, which goes to the even
  // -36. The default floating-point rounding mode is assumed by nearbyint.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(el(rq)[(i % 4) + 4 * (i / 4)], std::nearbyint((i - 64 - 10) * 0.5f)) << i;
  zp_test::LogCapture cap;
  auto& bad = ts.make<QuantUint8Tensor>({2, 3, 16, 4});
  EXPECT_EQ(repack_matmul_weights(bad, whole), 2);
  EXPECT_TRUE(untouched(bad));
  EXPECT_TRUE(cap.contains("matmul_opt:171::ERROR:matmul weight repack got invalid weight repack shape: [2,3,16,4]\n"));

  // Offsets: -0.7 truncates to 0; int8 weights sum with their sign in both forms.
  auto& wi = ts.make<QuantInt8Tensor>({1, 1, 32, 4});
  // The parity pattern separates the two forms that follow. A row of four holds 3, -100, 3, -100
  // and sums to -194, while bytes 32 apart share their parity and sum to 12 or -400.
  for (int i = 0; i < 128; ++i) el(wi)[i] = int8_t(i % 2 ? -100 : 3);
  auto& zoff = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& o = ts.make<QuantInt32Tensor>({1, 1, 1, 32});
  el(zoff)[0] = -0.7f;
  ASSERT_EQ(matmul_SARN_compute_in_offset_vec(o, wi, zoff), 0);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(el(o)[i], 0);
  el(zoff)[0] = 5.9f;
  ASSERT_EQ(matmul_SARN_compute_in_offset_vec(o, wi, zoff), 0);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(el(o)[i], -5 * (2 * 3 - 2 * 100)) << i;
  ASSERT_EQ(matmul_SARN_compute_in_offset_vec_alt(o, wi, zoff), 0);
  // Lane i: bytes i, i + 32, i + 64, i + 96 (a 128-byte block of 32-column rows).
  for (int i = 0; i < 32; ++i) ASSERT_EQ(el(o)[i], -5 * 4 * (i % 2 ? -100 : 3)) << i;
  auto& wu = ts.make<QuantUint8Tensor>({1, 1, 32, 4});
  for (int i = 0; i < 128; ++i) el(wu)[i] = uint8_t(i);
  el(zoff)[0] = 261.0f;  // the low byte, 5
  ASSERT_EQ(matmul_SARN_compute_in_offset_vec_alt(o, wu, zoff), 0);
  // Lane i sums i, i + 32, i + 64 and i + 96, which is 4 i + 192. The factor is 5 because 261 is
  // 256 + 5 and only the low byte takes part.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(el(o)[i], -5 * (4 * i + 192)) << i;
  // Two batches of output for weights with one batch. Both forms refuse, each with a message under
  // its own name.
  auto& o2 = ts.make<QuantInt32Tensor>({2, 1, 1, 32});
  cap.clear();
  EXPECT_EQ(matmul_SARN_compute_in_offset_vec(o2, wu, zoff), 2);
  EXPECT_EQ(matmul_SARN_compute_in_offset_vec_alt(o2, wu, zoff), 2);
  EXPECT_TRUE(untouched(o2));
  EXPECT_TRUE(cap.contains("matmul_opt:210::ERROR:matmul_SARN_compute_in_offset_vec got invalid weight shape: [1,1,32,4]\n"));
  EXPECT_TRUE(cap.contains("matmul_opt:267::ERROR:matmul_SARN_compute_in_offset_vec_alt got invalid weight shape"));
}

TEST(MatmulPrep, AddingTheBias) {
  Tensors ts;
  zp_test::LogCapture cap;
  // Fills each element, so tensors from this helper no longer hold canaries and cannot be used
  // with untouched().
  auto make = [&](std::vector<uint32_t> d, int32_t off, float step, int32_t fill) -> QuantInt32Tensor& {
    auto& t = ts.make<QuantInt32Tensor>(d, off, step);
    for (unsigned i = 0; i < t.total_storage_elements(); ++i) el(t)[i] = fill;
    return t;
  };
  struct Case {
    float bias_step;
    int32_t bias_value;
    int32_t want;
  };
  // Direct path within 1e-5; rescaled beyond; 1 at step 0.5 adds 1.
  for (Case c : {Case{1.0f + 1e-6f, 7, 107}, Case{1.0f + 1e-4f, 7, 107}, Case{0.5f, 1, 101}, Case{0.25f, 1, 100},
                 Case{2.0f, -3, 94}}) {
    // 40 columns are one group of 32 and a tail of 8. Of the rescaled cases, half a unit rounds up
    // to 1, a quarter falls to 0, and -3 at twice the step becomes -6.
    auto& s = make({1, 1, 1, 40}, 0, 1.0f, 100);
    auto& b = make({1, 1, 1, 40}, 0, c.bias_step, c.bias_value);
    auto& o = make({1, 1, 1, 40}, 0, 1.0f, 0);
    ASSERT_EQ(matmul_add_bias_to_weight_sum_impl(o, s, b), 0);
    // Every column, also those past the last whole group of 32.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(el(o)[i], c.want) << c.bias_step << " " << i;
  }
  // Bias rows: row j of the bias when it has one per row, else row 0.
  auto& s2 = make({2, 1, 1, 32}, 0, 1.0f, 10);
  auto& b2 = make({2, 1, 1, 32}, 0, 1.0f, 0);
  auto& b1 = make({1, 1, 1, 32}, 0, 1.0f, 5);
  // Row 0 of the bias holds ones and row 1 twos, so element 33 tells which row was used: 12 with a
  // row of its own, 15 when the single row of fives is shared.
  for (int i = 0; i < 64; ++i) el(b2)[i] = i / 32 + 1;
  auto& o2 = make({2, 1, 1, 32}, 0, 1.0f, 0);
  ASSERT_EQ(matmul_add_bias_to_weight_sum_impl(o2, s2, b2), 0);
  EXPECT_EQ(el(o2)[0], 11);
  EXPECT_EQ(el(o2)[33], 12);
  ASSERT_EQ(matmul_add_bias_to_weight_sum_impl(o2, s2, b1), 0);
  EXPECT_EQ(el(o2)[33], 15);
  // Saturation.
  auto& sbig = make({1, 1, 1, 32}, 0, 1.0f, INT32_MAX - 1);
  ASSERT_EQ(matmul_add_bias_to_weight_sum_impl(o2, sbig, b1), 255);  // rows differ: refused
  auto& o1 = make({1, 1, 1, 32}, 0, 1.0f, 0);
  // INT32_MAX - 1 plus 5 would wrap to a negative number; the sum has to stop at the maximum
  // instead.
  ASSERT_EQ(matmul_add_bias_to_weight_sum_impl(o1, sbig, b1), 0);
  EXPECT_EQ(el(o1)[0], INT32_MAX);
  // Refusals in order: shapes, steps, offsets; nothing written.
  struct Bad {
    std::vector<uint32_t> sdims;
    float out_step;
    int32_t bias_off, out_off;
    char const* line;
  };
  for (Bad c : {Bad{{1, 1, 1, 33}, 1.0f, 3, 3, "matmul_opt:328::ERROR:matmul_add_bias_to_weight_sum got invalid shapes!\n"},
                Bad{{1, 1, 1, 32}, 0.5f, 3, 3, "matmul_opt:336::ERROR:matmul_add_bias_to_weight_sum weight sum scale: 1.000000 != output scale: 0.500000\n"},
                Bad{{1, 1, 1, 32}, 1.0f, 3, 0, "matmul_opt:344::ERROR:matmul_add_bias_to_weight_sum 0!= bias_offset: 3 or 0!= out_offset: 0\n"},
                Bad{{1, 1, 1, 32}, 1.0f, 0, 3, "0!= bias_offset: 0 or 0!= out_offset: 3\n"}}) {
    cap.clear();
    // The first case breaks the shape and the offsets, and the second the step and the offsets,
    // yet only the earlier complaint is expected. This pins the order of the checks, not just
    // their presence.
    auto& s = make(c.sdims, 0, 1.0f, 1);
    auto& b = make({1, 1, 1, 32}, c.bias_off, 1.0f, 1);
    // Made directly and not through the helper, so that the canaries are still there for
    // untouched().
    auto& o = ts.make<QuantInt32Tensor>({1, 1, 1, 32}, c.out_off, c.out_step);
    EXPECT_EQ(matmul_add_bias_to_weight_sum_impl(o, s, b), 255);
    EXPECT_TRUE(untouched(o));
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
  }
}

TEST(MatmulRescale, CountsTailsAndZeroPoints) {
  Tensors ts;
  // 130 elements: 130 bytes written, the canaries after them kept.
  auto& in = ts.make<QuantInt32Tensor>({1, 1, 1, 130}, 0, 1.0f);
  // Values run from -200 to 187 and are halved by the step ratio. Odd ones land on a half and
  // round up: 1 becomes 1, and with the offset 8.
  for (int i = 0; i < 130; ++i) el(in)[i] = i * 3 - 200;
  auto& o8 = ts.make<QuantUint8Tensor>({1, 1, 1, 130}, 7, 2.0f);
  ASSERT_EQ(rescale_matmul_wrapper(o8, in), 0);
  for (int i = 0; i < 130; ++i) {
    const int64_t v = q31_ref(i * 3 - 200, 1 << 30, 0) + 7;
    ASSERT_EQ(el(o8)[i], v < 0 ? 0 : v > 255 ? 255 : v) << i;
  }
  EXPECT_EQ(after_storage(o8)[0], kCanary);
  // A zero accumulator: z_out, 0 and 32768; 300 and -5 clamp.
  auto& z = ts.make<QuantInt32Tensor>({1, 1, 1, 3}, 0, 1.0f);
  el(z)[0] = 0;
  // 280 plus the offset 20 is 300, and -25 plus 20 is -5, so the 8-bit output meets both clamps.
  // The 16-bit outputs leave the offset out and give 280 and -25, or 33048 and 32743.
  el(z)[1] = 300 - 20;
  el(z)[2] = -25;
  auto& u8 = ts.make<QuantUint8Tensor>({1, 1, 1, 3}, 20, 1.0f);
  auto& i16 = ts.make<QuantInt16Tensor>({1, 1, 1, 3}, 20, 1.0f);
  auto& u16 = ts.make<QuantUint16Tensor>({1, 1, 1, 3}, 20, 1.0f);
  ASSERT_EQ(rescale_matmul_wrapper(u8, z), 0);
  ASSERT_EQ(rescale_matmul_wrapper(i16, z), 0);
  ASSERT_EQ(rescale_matmul_wrapper(u16, z), 0);
  EXPECT_EQ(std::vector<int>(el(u8), el(u8) + 3), (std::vector<int>{20, 255, 0}));
  EXPECT_EQ(std::vector<int>(el(i16), el(i16) + 3), (std::vector<int>{0, 280, -25}));
  EXPECT_EQ(std::vector<int>(el(u16), el(u16) + 3), (std::vector<int>{32768, 33048, 32743}));
  // r = 4 (s = 3): x 2^s is formed within 32 bits, so 2^28 · 8 = 2^31 reads
  // as -2^31 (y = -2^30) and -2^29 · 8 = -2^32 as 0.
  auto& big = ts.make<QuantInt32Tensor>({1, 1, 1, 2}, 0, 4.0f);
  el(big)[0] = 1 << 28;
  el(big)[1] = -(1 << 29);
  auto& b16 = ts.make<QuantInt16Tensor>({1, 1, 1, 2}, 0, 1.0f);
  ASSERT_EQ(rescale_matmul_wrapper(b16, big), 0);
  EXPECT_EQ(el(b16)[0], -32768);
  EXPECT_EQ(el(b16)[1], 0);
  // An output smaller than the input's storage is refused.
  zp_test::LogCapture cap;
  auto& small = ts.make<QuantUint8Tensor>({1, 1, 1, 129}, 0, 1.0f);
  EXPECT_EQ(rescale_matmul_wrapper(small, in), 255);
  EXPECT_TRUE(untouched(small));
  EXPECT_TRUE(cap.contains("output: 129 elements, 130 needed"));
}

// The per-tensor rescale over the whole int32 range, ratios on both sides of
// every shift, every count up to 40 (vector groups and tails); x 2^s is formed
// within 32 bits (wrapping), the rest exactly.
TEST(MatmulRescale, AgainstTheExactFormulaForEveryOutputType) {
  Tensors ts;
  std::mt19937 rng(17);
  // The reference for all three output types. x 2^s is reduced modulo 2^32 and folded back to a
  // signed word, and from there on the arithmetic is done in long double. A shift of 32 or more
  // pushes out each bit, so the word is 0.
  auto exact = [](int32_t x, trisk::ops_int::Q31Multiplier m) {
    const int64_t xs = m.s >= 32 ? 0 : int64_t(x) * (int64_t{1} << m.s) % 0x100000000LL;
    const int64_t xw = xs >= 0x80000000LL ? xs - 0x100000000LL : xs < -0x80000000LL ? xs + 0x100000000LL : xs;
    const long double v = std::floor((static_cast<long double>(xw) * m.q + 0x1p30L) / 0x1p31L);
    return v > 0x1p40L ? (int64_t{1} << 40) : v < -0x1p40L ? -(int64_t{1} << 40) : int64_t(v);
  };
  for (float r : {1.0f, 0.5f, 0.3f, 1e-6f, 1.5f, 2.0f, 7.0f, 1000.0f, 3e9f})
    for (uint32_t n = 1; n <= 40; n += (n < 10 ? 1 : 7)) {
      // n runs from 1 to 10, then takes 17, 24, 31 and 38. The input step is r and the output
      // steps are 1, so the ratio under test is r itself.
      auto& in = ts.make<QuantInt32Tensor>({1, 1, 1, n}, 0, r);
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t k = rng() % 6;
        // Each 32-bit limit comes up about once in six draws. The rest are shifted by a random
        // amount, so that small values, which survive large ratios without wrapping, appear as
        // well.
        el(in)[i] = k == 0 ? INT32_MAX : k == 1 ? INT32_MIN : static_cast<int32_t>(rng()) >> (rng() % 32);
      }
      auto& u8 = ts.make<QuantUint8Tensor>({1, 1, 1, n}, 77, 1.0f);
      auto& i16 = ts.make<QuantInt16Tensor>({1, 1, 1, n}, 77, 1.0f);
      auto& u16 = ts.make<QuantUint16Tensor>({1, 1, 1, n}, 77, 1.0f);
      ASSERT_EQ(rescale_matmul_wrapper(u8, in), 0);
      ASSERT_EQ(rescale_matmul_wrapper(i16, in), 0);
      ASSERT_EQ(rescale_matmul_wrapper(u16, in), 0);
      const auto m = trisk::ops_int::q31_encode(r);
      for (uint32_t i = 0; i < n; ++i) {
        // y is the scaled value before any offset. The 8-bit output adds 77 and then clamps; the
        // 16-bit ones clamp first and ignore the 77.
        const int64_t y = exact(el(in)[i], m), c = y < -32768 ? -32768 : y > 32767 ? 32767 : y;
        ASSERT_EQ(el(u8)[i], y + 77 < 0 ? 0 : y + 77 > 255 ? 255 : y + 77) << r << " " << n << " " << el(in)[i];
        ASSERT_EQ(el(i16)[i], c) << r << " " << el(in)[i];
        ASSERT_EQ(el(u16)[i], c + 32768) << r << " " << el(in)[i];
      }
      EXPECT_EQ(after_storage(u8)[0], kCanary);
      EXPECT_EQ(after_storage(i16)[0], kCanary);
      EXPECT_EQ(after_storage(u16)[0], kCanary);
    }
}

TEST(MatmulRescale, PerChannelAndSixtyFourBit) {
  Tensors ts;
  // 40 channels still need a full 128 multipliers, as the refusal further down shows: with 64 the
  // op asks for 128.
  const uint32_t C = 40;
  auto& in = ts.make<QuantInt32Tensor>({1, 1, 3, C}, 0, 0.5f);
  auto& m = ts.make<Int32Tensor>({1, 1, 1, 128});
  auto& f = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& o = ts.make<QuantUint8Tensor>({1, 1, 3, C}, 3, 1.0f);
  // The ratio is the input step 0.5 times this factor over the output step 1. Only its shift
  // enters the expected values; the multiplier of the ratio gives way to the one of each channel.
  el(f)[0] = 6.0f;  // r = 3: s = 2
  std::mt19937 rng(3);
  for (uint32_t i = 0; i < 3 * C; ++i) el(in)[i] = int32_t(rng() % 4001) - 2000;
  // Channel multipliers range over -2^30 to 2^30 - 1, so negative ones are covered. Columns past C
  // get the largest value, which would stand out if one of them were used.
  for (uint32_t c = 0; c < 128; ++c) el(m)[c] = c < C ? int32_t(rng() >> 1) - (1 << 30) : 0x7FFFFFFF;
  ASSERT_EQ(rescale_per_channel_matmul_wrapper(o, in, m, f), 0);
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < C; ++c) {
      // The multiplier follows the column c and is the same in each row. A kernel that ran on
      // through the table across rows would fail from row 1 on.
      const int64_t v = q31_ref(el(in)[r * C + c], el(m)[c], 2) + 3;
      ASSERT_EQ(el(o)[r * C + c], v < 0 ? 0 : v > 255 ? 255 : v) << r << " " << c;
    }
  // Accumulators whose x 2^s passes 32 bits wrap before the product.
  auto& wide = ts.make<QuantInt32Tensor>({1, 1, 1, 4}, 0, 0.5f);
  auto& ow = ts.make<QuantUint8Tensor>({1, 1, 1, 4}, 3, 1.0f);
  // Times 4 these become 2^31, -2^31, 2^32 + 20 and -2^33 + 28. As signed words they read -2^31,
  // -2^31, 20 and 28.
  const int32_t xs[4] = {1 << 29, -(1 << 29), (1 << 30) + 5, INT32_MIN + 7};
  for (unsigned c = 0; c < 4; ++c) el(wide)[c] = xs[c];
  ASSERT_EQ(rescale_per_channel_matmul_wrapper(ow, wide, m, f), 0);
  for (unsigned c = 0; c < 4; ++c) {
    // x 4 modulo 2^32, as a signed word.
    int64_t w4 = (int64_t{xs[c]} * 4) % 0x100000000LL;
    if (w4 >= 0x80000000LL) w4 -= 0x100000000LL;
    if (w4 < -0x80000000LL) w4 += 0x100000000LL;
    // The multipliers stay below 2^30 in size and w4 within 2^31, so this product fits 64 bits
    // without care.
    const int64_t v = ((w4 * el(m)[c] + (int64_t{1} << 30)) >> 31) + 3;
    EXPECT_EQ(el(ow)[c], v < 0 ? 0 : v > 255 ? 255 : v) << c;
  }
  zp_test::LogCapture cap;
  auto& m32 = ts.make<Int32Tensor>({1, 1, 1, 64});
  auto& o2 = ts.make<QuantUint8Tensor>({1, 1, 3, C}, 3, 1.0f);
  EXPECT_EQ(rescale_per_channel_matmul_wrapper(o2, in, m32, f), 255);
  EXPECT_TRUE(untouched(o2));
  EXPECT_TRUE(cap.contains("multipliers: 64 elements, 128 needed"));

  // 64-bit: 2^40 at r = 2^-10 is 2^30, saturated to 65535; D = 96 (a tile past the pairs).
  auto& acc = ts.make<QuantInt32Tensor>({1, 1, 1, 192}, 0, 0x1p-10f);
  auto& y = ts.make<QuantUint16Tensor>({1, 1, 1, 96}, -5, 1.0f);
  // The accumulator tensor has signed 32-bit elements, but each 64-bit value is written as two
  // unsigned halves, low words first in a tile and high words 32 places later.
  auto* w = reinterpret_cast<uint32_t*>(el(acc));
  for (unsigned t = 0; t < 3; ++t)
    for (unsigned l = 0; l < 32; ++l) {
      // Tile 1 scales back to l and tile 2 to 7 l. With the offset -5 the first lanes fall below
      // zero and clamp: lanes 0 to 4 in tile 1, only lane 0 in tile 2.
      const int64_t v = t == 0 ? (int64_t{1} << 40) : int64_t(l) * 1024 * (t == 1 ? 1 : 7);
      w[64 * t + l] = uint32_t(uint64_t(v));
      w[64 * t + 32 + l] = uint32_t(uint64_t(v) >> 32);
    }
  ASSERT_EQ(rescale_matmul_i64_wrapper(y, acc), 0);
  for (unsigned l = 0; l < 32; ++l) {
    EXPECT_EQ(el(y)[l], 65535);
    EXPECT_EQ(el(y)[32 + l], l < 5 ? 0 : l - 5);
    EXPECT_EQ(el(y)[64 + l], 7 * l < 5 ? 0 : 7 * l - 5);
  }
  EXPECT_EQ(after_storage(y)[0], kCanary);
  // 40 outputs do not match 192 accumulator words, which are 96 values, so the op must refuse
  // without writing.
  auto& odd = ts.make<QuantUint16Tensor>({1, 1, 1, 40}, 0, 1.0f);
  EXPECT_EQ(rescale_matmul_i64_wrapper(odd, acc), 255);
  EXPECT_TRUE(untouched(odd));
}


TEST(ScalarOperands, TruncatedSaturatingNanIsMinusOne) {
  // Conversion from a float that does not fit is undefined in C++, so the helper has to decide
  // each such case itself: beyond either limit it saturates, infinities included, and NaN gives
  // -1.
  struct Case {
    float v;
    int32_t want;
  };
  for (Case c : {Case{2.9f, 2}, Case{-2.9f, -2}, Case{-0.7f, 0}, Case{0.0f, 0}, Case{3.0e9f, INT32_MAX},
                 Case{-3.0e9f, INT32_MIN}, Case{2147483648.0f, INT32_MAX}, Case{-2147483648.0f, INT32_MIN},
                 Case{INFINITY, INT32_MAX}, Case{-INFINITY, INT32_MIN}, Case{NAN, -1}})
    EXPECT_EQ(trisk::ops_int::truncated_int(c.v), c.want) << c.v;
  // Element (0, 0, 0, 0) through the value interface: a quantized tensor's real value.
  Tensors ts;
  auto& q = ts.make<QuantUint8Tensor>({1, 1, 1, 2}, 10, 0.5f);
  // Read as a real value, (17 - 10) * 0.5 = 3.5, not as the stored 17.
  static_cast<uint8_t*>(q.raw_data())[0] = 17;
  float v = 0;
  ASSERT_TRUE(trisk::ops_int::scalar_value(q, &v));
  EXPECT_EQ(v, 3.5f);
  // No element to read, so the helper reports failure instead of returning a value.
  auto& empty = ts.make<QuantUint8Tensor>({1, 1, 1, 0});
  EXPECT_FALSE(trisk::ops_int::scalar_value(empty, &v));
}

// Debug lines only above level 10, each with its file, line and, for the
// matmuls, the instance's function signature.
TEST(MatmulOps, DebugLinesOnlyAboveLevelTen) {
  Tensors ts;
  auto& act = ts.make<QuantUint8Tensor>({1, 1, 2, 8});
  auto& w = ts.make<QuantInt8Tensor>({1, 2, 32, 4});
  auto& ws = ts.make<QuantInt32Tensor>({1, 1, 1, 32});
  auto& out = ts.make<QuantInt32Tensor>({1, 1, 2, 32});
  auto& s = ts.make<QuantInt32Tensor>({1, 1, 1, 32}, 0, 1.0f);
  // At half the output step the bias takes the rescaling path. With equal steps the lines about
  // requantizing, demanded below, would not be expected.
  auto& b = ts.make<QuantInt32Tensor>({1, 1, 1, 32}, 0, 0.5f);
  auto& o = ts.make<QuantInt32Tensor>({1, 1, 1, 32}, 0, 1.0f);
  auto& rec = ts.make<Int32Tensor>({1, 1, 4, 2});
  auto& o8 = ts.make<QuantUint8Tensor>({1, 1, 1, 32});
  for (auto* t : {&act}) std::memset(t->raw_data(), 1, 16);
  std::memset(w.raw_data(), 1, 256);
  std::memset(ws.raw_data(), 0, 128);
  std::memset(s.raw_data(), 0, 128);
  std::memset(b.raw_data(), 0, 128);
  for (int level : {10, 11}) {
    // A fresh capture for each level, so the lines logged at one level are not counted at the
    // other.
    zp_test::LogCapture cap(level);
    ASSERT_EQ(matmul_qu8xqx8_32_sarn_wrapper(out, act, w, ws), 0);
    ASSERT_EQ(matmul_add_bias_to_weight_sum_impl(o, s, b), 0);
    ASSERT_EQ(gen_weight_paddings(rec, w), 0);
    ASSERT_EQ(rescale_matmul_wrapper(o8, s), 0);
    // Used as the expected value of contains(), so the same lines must be present at 11 and absent
    // at 10.
    const bool on = level > 10;
    EXPECT_EQ(cap.contains("matmul_opt:721:matmul_qu8xqx8_sarn execute... a_dims=1x1x2x8 b_dims=1x2x32x4 "
                           "ws_dims=1x1x1x32 out_dims=1x1x2x32, ("),
              on);
    EXPECT_EQ(cap.contains("matmul_qu8xqx8_32_sarn_wrapper"), on);
    EXPECT_EQ(cap.contains("matmul_opt:364:MatMul_add_bias_to_weight_sum execute! will requantize bias"), on);
    EXPECT_EQ(cap.contains("matmul_opt:370:MatMul_add_bias_to_weight_sum bias scale: 0.500000, out scale: 1.000000, "
                           "will use q_scale: 1073741824 to represent real scale: 0.50000000000000000000000"),
              on);
    EXPECT_EQ(cap.contains("matmul_opt:99:gen_weight_paddings: outdepth: 32 pad by 0, in depth: 4 pad by 0"), on);
    EXPECT_EQ(cap.contains("matmul_opt:617:matmul_rescale_32_to_8_sarn execute... in_dims=1x1x1x32 out_dims=1x1x1x32"),
              on);
    // Each captured message must itself be at level 11. A warning or an error from one of these
    // successful calls would fail here, at either level.
    for (auto const& m : cap.messages()) EXPECT_EQ(m.level, 11) << m.text;
  }
}

// The forms the layers above do not take, each through the interface, and
// VTCM placements of the matmul.
TEST(MatmulLayers, TheOtherFormsAndPlacementsThroughTheInterface) {
  Layer L;
  std::vector<uint8_t> w(128);
  for (int i = 0; i < 128; ++i) w[i] = uint8_t(i * 5);
  auto alt = values<int32_t>(L.run("MatMul_SARN_in_offset_vec_alt@fs.fB.t",
                                   {constant("fB", {1, 1, 32, 4}, w), real_scalar(3.0f)}, output("fs", {1, 1, 1, 32})));
  // Lane i takes the bytes i, i + 32, i + 64 and i + 96, read as unsigned, and the result is their
  // sum times -3.
  for (int i = 0; i < 32; ++i) {
    int32_t sum = 0;
    for (int k = i; k < 128; k += 32) sum += w[k];
    EXPECT_EQ(alt[i], -3 * sum) << i;
  }
  // The step ratio is 1, but the channel multiplier 2^30 takes its place and halves the values.
  // -300 gives -150 + 100, clamped to 0, and 330 gives 165 + 100, clamped to 255.
  std::vector<int32_t> acc(64), mult(128, 1 << 30);
  for (int i = 0; i < 64; ++i) acc[i] = i * 10 - 300;
  auto y = L.run("MatMul_SARN_qu8_per_channel_rescale@fB.fs.fi.ff",
                 {constant("fs", {1, 1, 2, 32}, bytes(acc), 0, 1.0f), constant("fi", {1, 1, 1, 128}, bytes(mult)),
                  constant("ff", {1, 1, 1, 1}, bytes(std::vector<float>{1.0f}))},
                 output("fB", {1, 1, 2, 32}, 100, 1.0f));
  for (int i = 0; i < 64; ++i) {
    const int64_t v = q31_ref(acc[i], 1 << 30, 0) + 100;
    EXPECT_EQ(y[i], v < 0 ? 0 : v > 255 ? 255 : v) << i;
  }
  // The u8 x i8 matmul with every operand in VTCM, and a mixed placement.
  std::vector<uint8_t> x(8, 2), wr(256, 1);
  // With zero offsets each of the 32 columns is 5 plus eight products of 2 and 1, that is 21. The
  // same number in each placement shows that the memory chosen does not affect the result.
  std::vector<int32_t> ws(32, 5);
  for (std::vector<std::string> tags : {std::vector<std::string>{"Fs", "FB", "Fb", "Fs"}, {"fs", "FB", "fb", "Fs"}}) {
    auto r = L.run(signature("MatMul_u8_x8", tags),
                   {OpTensor{tags[1], {1, 1, 1, 8}, 0, 1.0f, x, false}, constant(tags[2], {1, 2, 32, 4}, wr),
                    constant(tags[3], {1, 1, 1, 32}, bytes(ws))},
                   output(tags[0], {1, 1, 1, 32}));
    EXPECT_EQ(values<int32_t>(r), std::vector<int32_t>(32, 5 + 8 * 2)) << tags[0] << tags[1];
  }
}

}  // namespace
}  // namespace matmul_opt_test
}  // namespace ops_int_test
