// The dilated convolution's weight packer: the blocks byte for byte against
// the layout written here (columns reversed, channel pairs interleaved,
// partial blocks zero), float16 and bfloat16, and the refusals. The dilated
// convolution: compiled, kernel and single-precision paths against a direct
// dilated convolution written here (weights from the packer), float16 and
// bfloat16 (rounded once by the tests' own narrowing), the record, the
// refused dilations and operands.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/include/float16.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/tolm_params.h"
#include "ops/conv/fp16_dilated_conv.h"
#include "ops/conv_prep/fp16_conv_weights.h"
#include "platform/test_tolm.h"
#include "tests/ops/common/loaded_op.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/common/float_bits.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_dilated_conv_test {
namespace {

constexpr uint32_t up(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }
uint32_t ad(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The halfwords of the packed blocks, from the filter (fh, fw, din, dout).
std::vector<uint16_t> packed_model(uint32_t fh, uint32_t fw, uint32_t din, uint32_t dout,
                                   std::vector<uint16_t> const& w) {
  const uint32_t nci = up(din, 32) / 32, nco = up(dout, 32) / 32;
  std::vector<uint16_t> v(size_t(nco) * nci * fh * fw * 1024, 0);
  for (uint32_t fy = 0; fy < fh; ++fy)
    for (uint32_t fx = 0; fx < fw; ++fx)
      for (uint32_t ci = 0; ci < din; ++ci)
        for (uint32_t co = 0; co < dout; ++co) {
          const size_t block = ((size_t(co / 32) * nci + ci / 32) * fh + fy) * fw + (fw - 1 - fx);
          v[block * 1024 + (ci % 32) / 2 * 64 + 2 * (co % 32) + ci % 2] = w[((size_t(fy) * fw + fx) * din + ci) * dout + co];
        }
  return v;
}

template <class WT, class FT>
void expect_packing(uint32_t fh, uint32_t fw, uint32_t din, uint32_t dout, uint32_t seed) {
  Tensors t;
  const std::vector<uint16_t> w = fp16_values::noise(fh * fw * din * dout, seed);
  auto& src = t.make<FT>({fh, fw, din, dout});
  std::memcpy(src.raw_data(), w.data(), 2 * w.size());
  auto& out = t.make<WT>({fh, fw, up(din, 32), up(dout, 32)});
  std::memset(out.raw_data(), 0xA5, out.total_storage_bytes());
  auto& unused = t.make<Int32Tensor>({1, 1, 1, 1});
  ASSERT_EQ(dilated_weights_prepare_chunks(out, src, unused), 0);
  const std::vector<uint16_t> want = packed_model(fh, fw, din, dout, w);
  ASSERT_LE(want.size() * 2, out.total_storage_bytes());
  std::vector<uint16_t> got(want.size());
  std::memcpy(got.data(), out.raw_data(), 2 * got.size());
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); ++i) bad += got[i] != want[i];
  EXPECT_EQ(bad, 0u) << fh << "x" << fw << "x" << din << "x" << dout;
}

TEST(Fp16DilatedWeights, BlocksWithReversedColumnsAndZeroedPartialBlocks) {
  struct S {
    uint32_t fh, fw, din, dout;
  };
  uint32_t seed = 1;
  for (S s : {S{2, 3, 5, 40}, S{3, 3, 32, 32}, S{1, 1, 5, 40}, S{3, 2, 70, 33}, S{1, 5, 64, 64}}) {
    expect_packing<WeightsF16Tensor, PlainFloat16Tensor>(s.fh, s.fw, s.din, s.dout, seed++);
    expect_packing<WeightsB16Tensor, PlainBFloat16Tensor>(s.fh, s.fw, s.din, s.dout, seed++);
  }
}

// din = 5, dout = 40: two output blocks per (ci block, row, column); channels
// 5..31 and 40..63 read zero.
TEST(Fp16DilatedWeights, FiveInFortyOutLeavesThePadChannelsZero) {
  Tensors t;
  const uint32_t fh = 2, fw = 3, din = 5, dout = 40;
  std::vector<uint16_t> w(fh * fw * din * dout, 0x3C00);
  auto& src = t.make<PlainFloat16Tensor>({fh, fw, din, dout});
  std::memcpy(src.raw_data(), w.data(), 2 * w.size());
  auto& out = t.make<WeightsF16Tensor>({fh, fw, 32, 64});
  std::memset(out.raw_data(), 0xA5, out.total_storage_bytes());
  ASSERT_EQ(dilated_weights_prepare_chunks(out, src, t.make<Int32Tensor>({1, 1, 1, 1})), 0);
  auto const* h = static_cast<uint16_t const*>(out.raw_data());
  for (uint32_t block = 0; block < 2 * fh * fw; ++block)
    for (uint32_t ci = 0; ci < 32; ++ci)
      for (uint32_t co = 0; co < 32; ++co) {
        const uint32_t oc = 32 * (block / (fh * fw)) + co;
        const uint16_t want = ci < din && oc < dout ? 0x3C00 : 0;
        ASSERT_EQ(h[block * 1024 + ci / 2 * 64 + 2 * co + ci % 2], want) << block << " " << ci << " " << co;
      }
}

TEST(Fp16DilatedWeights, NoRowsWriteNothingAndAShortOutputIsRefused) {
  Tensors t;
  auto& unused = t.make<Int32Tensor>({1, 1, 1, 1});
  auto& empty = t.make<PlainFloat16Tensor>({0, 3, 5, 40});
  auto& out = t.make<WeightsF16Tensor>({1, 3, 32, 64});
  std::memset(out.raw_data(), 0xA5, out.total_storage_bytes());
  EXPECT_EQ(dilated_weights_prepare_chunks(out, empty, unused), 0);
  auto& src = t.make<PlainFloat16Tensor>({2, 3, 5, 40});
  std::memset(src.raw_data(), 0, src.total_storage_bytes());
  zp_test::LogCapture log;
  EXPECT_EQ(dilated_weights_prepare_chunks(out, src, unused), 2);  // needs two rows of blocks
  EXPECT_TRUE(log.contains("pack_fp16_dilated_weights: 2x3x5x40 weights need"));
  auto const* b = static_cast<uint8_t const*>(out.raw_data());
  for (uint32_t i = 0; i < out.total_storage_bytes(); ++i) ASSERT_EQ(b[i], 0xA5) << i;
}

TEST(Fp16DilatedWeights, RunsThroughTheGraph) {
  OpRunner runner;
  const std::vector<uint16_t> w = fp16_values::noise(2 * 3 * 5 * 40, 9);
  const auto r = runner.run("pack_fp16_dilated_weights@xwe.fe.t",
                            {fp16_values::halves_t("fe", {2, 3, 5, 40}, w), fp16_values::float_t(0.0f)},
                            fp16_values::out_t("xwe", {2, 3, 32, 64}));
  ASSERT_EQ(r.load, 0);
  EXPECT_EQ(r.status, 0);
}

TEST(Fp16DilatedWeightsSignatures, ThePackersAndTheConvolutions) {
  const char* const rows[] = {
      "q::pack_fp16_dilated_weights pack_fp16_dilated_weights@xwe.fe.t",
      "q::pack_fp16_dilated_weights pack_fp16_dilated_weights@xwf.fg.t",
      "q::DilatedConvLayer_s1.fp16 DilatedConvLayer_s1.fp16@Ce*2.Xwe.Fi.t*2",
      "q::DilatedConvLayer_s1.fp16 DilatedConvLayer_s1.fp16@Ce*2.Xwe.Fi.t*2.fi",
      "q::DilatedConvLayer_s1.fp16 DilatedConvLayer_s1.fp16@Cg*2.Xwf.Fi.t*2.fi",
  };
  EXPECT_EQ(registered_in("conv/fp16_dilated_conv.cpp"), row_set(rows));
}


// ---- the convolution ----

struct Conv {
  uint32_t fh = 3, fw = 3, dh = 1, dw = 1, din = 32, dout = 32, oh = 5, ow = 7, h_off = 0, w_off = 0;
  bool v73 = false, relu = false, bf16 = false;
  uint32_t batches = 1, seed = 1;
  uint32_t ih() const { return oh + (fh - 1) * dh; }
  uint32_t iw() const { return ow + (fw - 1) * dw; }
};

std::string name_of(Conv const& c) {
  return std::to_string(c.fh) + "x" + std::to_string(c.fw) + " dil " + std::to_string(c.dh) + "," +
         std::to_string(c.dw) + " in " + std::to_string(c.din) + " out " + std::to_string(c.dout) + " " +
         std::to_string(c.oh) + "x" + std::to_string(c.ow) + " off " + std::to_string(c.h_off) + "," +
         std::to_string(c.w_off) + " b" + std::to_string(c.batches) + (c.v73 ? " v73" : "") + (c.relu ? " relu" : "") +
         (c.bf16 ? " bf16" : "");
}

// Values of few mantissa bits: every sum is exact in single precision, so
// the direct model (in double, rounded once) is the result in any order.
// The bfloat16 cases take wider values, so that many sums need more than
// its 8 bits and their one rounding is compared too.
struct Values {
  std::vector<float> in, wt, bias;  // in (b, h, w, c); wt (fh, fw, din, dout); bias (dout)
};

Values values_of(Conv const& c) {
  std::mt19937 rng(c.seed * 7919 + 3);
  auto pick = [&](int span, float div) { return float(int(rng() % (2 * span + 1)) - span) / div; };
  Values v;
  v.in.resize(size_t(c.batches) * c.ih() * c.iw() * c.din);
  for (auto& x : v.in) x = c.bf16 ? pick(8, 2.0f) : pick(2, 2.0f);
  v.wt.resize(size_t(c.fh) * c.fw * c.din * c.dout);
  for (auto& x : v.wt) x = c.bf16 ? pick(4, 8.0f) : pick(2, 4.0f);
  v.bias.resize(c.dout);
  for (auto& x : v.bias) x = pick(16, 8.0f);
  return v;
}

// bfloat16 by the tests' own narrowing (nearest even).
uint16_t bits_of(Conv const& c, double x) {
  if (c.bf16) return float_bits::to_bf16(float(x));
  return Float16::from_float_bits(std::bit_cast<uint32_t>(float(x)));
}

// The direct dilated convolution: out(n, y, x, o) = bias(o) + sum over the
// taps (i, j) and channels k of in(n, y + i dh, x + j dw, k) w(i, j, k, o).
std::vector<uint16_t> direct(Conv const& c, Values const& v, std::vector<double>* exact = nullptr) {
  std::vector<uint16_t> out;
  for (uint32_t n = 0; n < c.batches; ++n)
    for (uint32_t y = 0; y < c.oh; ++y)
      for (uint32_t x = 0; x < c.ow; ++x)
        for (uint32_t o = 0; o < c.dout; ++o) {
          double s = v.bias[o];
          for (uint32_t i = 0; i < c.fh; ++i)
            for (uint32_t j = 0; j < c.fw; ++j)
              for (uint32_t k = 0; k < c.din; ++k)
                s += double(v.in[((size_t(n) * c.ih() + y + i * c.dh) * c.iw() + x + j * c.dw) * c.din + k]) *
                     v.wt[((size_t(i) * c.fw + j) * c.din + k) * c.dout + o];
          if (c.relu && !(s > 0)) s = 0;
          // The single-precision sum is this one, in any order.
          EXPECT_EQ(double(float(s)), s) << "a sum not exact in single precision";
          out.push_back(bits_of(c, s));
          if (exact) exact->push_back(s);
        }
  return out;
}

// The operands of one case over test-owned tensors: the input with its
// leading pads (noise around the elements, channels past din zero), the
// weights packed by the packer, the bias words (compact from the bias op;
// with the conversion record 32 scale and 32 bias words a group and pass).
template <class T, class WT>
struct Operands {
  explicit Operands(Conv const& c) : c_(c), v_(values_of(c)) {
    in_ = &pc_.make<T>({c.batches, c.ih(), c.iw(), c.din}, {0, uint8_t(c.h_off), uint8_t(c.w_off), 0});
    for (uint32_t n = 0; n < c.batches; ++n)
      for (uint32_t y = 0; y < c.ih(); ++y)
        for (uint32_t x = 0; x < c.iw(); ++x)
          for (uint32_t k = 0; k < up(c.din, 32); ++k) {
            const float f = k < c.din ? v_.in[((size_t(n) * c.ih() + y) * c.iw() + x) * c.din + k] : 0.0f;
            reinterpret_cast<uint16_t&>(at(*in_, n, y, x, k)) = bits_of(c, f);
          }
    out_ = &t_.make<T>({c.batches, c.oh, c.ow, c.dout});
    fill_output(0x7E01);
    pack_weights();
    bias_words();
    dil_ = &t_.make<PlainFloatTensor>({1, 1, 1, 2});
    set_dilation(float(c.dh), float(c.dw));
    opt_ = &t_.make<PlainFloatTensor>({1, 1, 1, 1});
    set_option(c.relu ? 1.0f : 0.0f);
    // Two passes with ReLU: the second (scale and bias 0) clamps at zero.
    const std::vector<uint32_t> cw = c.relu ? std::vector<uint32_t>{2, 0x400, 0x401} : std::vector<uint32_t>{1, 0x400};
    cvt_ = &t_.make<Int32Tensor>({1, 1, 1, uint32_t(cw.size())});
    std::memcpy(cvt_->raw_data(), cw.data(), 4 * cw.size());
  }
  void pack_weights() {
    Tensors t;
    using PT = std::conditional_t<std::is_same_v<WT, WeightsB16Tensor_TCM>, PlainBFloat16Tensor, PlainFloat16Tensor>;
    using PW = std::conditional_t<std::is_same_v<WT, WeightsB16Tensor_TCM>, WeightsB16Tensor, WeightsF16Tensor>;
    auto& src = t.make<PT>({c_.fh, c_.fw, c_.din, c_.dout});
    auto* h = static_cast<uint16_t*>(src.raw_data());
    for (size_t i = 0; i < v_.wt.size(); ++i) h[i] = bits_of(c_, v_.wt[i]);
    const std::vector<uint32_t> wd = {c_.fh, c_.fw, up(c_.din, 32), up(c_.dout, 32)};
    auto& packed = t.make<PW>(wd);
    EXPECT_EQ(dilated_weights_prepare_chunks(packed, src, t.make<Int32Tensor>({1, 1, 1, 1})), 0);
    w_ = &t_.make<WT>(wd);
    ASSERT_EQ(w_->total_storage_bytes(), packed.total_storage_bytes());
    std::memcpy(w_->raw_data(), packed.raw_data(), packed.total_storage_bytes());
  }
  void bias_words() {
    const uint32_t groups = up(c_.dout, 32) / 32;
    std::vector<uint32_t> words;
    Tensors t;
    const uint32_t n = c_.dout, count = c_.v73 ? 64 * groups : up(n, 32);
    auto& out = t.make<Int32Tensor>({1, 1, 1, count});
    auto& s = t.make<PlainFloatTensor>({1, 1, 1, n});
    for (uint32_t j = 0; j < n; ++j) static_cast<float*>(s.raw_data())[j] = 1.0f;
    auto bias_op = [&](auto& b) {
      for (uint32_t j = 0; j < n; ++j) static_cast<uint16_t*>(b.raw_data())[j] = bits_of(c_, v_.bias[j]);
      EXPECT_EQ(fp16_biasscale_to_int32(out, b, s), 0);
    };
    if (c_.bf16) bias_op(t.make<PlainBFloat16Tensor>({1, 1, 1, n}));
    else bias_op(t.make<PlainFloat16Tensor>({1, 1, 1, n}));
    // The single-precision loop reads the one-pass interleaved table, so the
    // bfloat16 cases give the ReLU pass only to the kernel paths.
    const bool relu_pass = c_.relu && (!c_.bf16 || c_.fh + c_.fw <= 129);
    auto const* w = static_cast<uint32_t const*>(out.raw_data());
    for (uint32_t g = 0; g < (c_.v73 ? groups : 1); ++g) {
      if (!c_.v73) {
        words.assign(w, w + count);
        break;
      }
      words.insert(words.end(), w + 64 * g, w + 64 * g + 64);
      if (relu_pass) words.insert(words.end(), 64, 0u);
    }
    bias_ = &t_.make<Int32Tensor_TCM>({1, 1, 1, uint32_t(words.size())});
    std::memcpy(bias_->raw_data(), words.data(), 4 * words.size());
  }
  void set_dilation(float h, float w) {
    static_cast<float*>(dil_->raw_data())[0] = h;
    static_cast<float*>(dil_->raw_data())[1] = w;
  }
  void set_option(float v) { *static_cast<float*>(opt_->raw_data()) = v; }
  void fill_output(uint16_t v) {
    for (uint32_t n = 0; n < c_.batches; ++n)
      for (uint32_t y = 0; y < c_.oh; ++y)
        for (uint32_t x = 0; x < c_.ow; ++x)
          for (uint32_t k = 0; k < c_.dout; ++k) reinterpret_cast<uint16_t&>(at(*out_, n, y, x, k)) = v;
  }
  std::vector<uint16_t> output() {
    std::vector<uint16_t> v;
    for (uint32_t n = 0; n < c_.batches; ++n)
      for (uint32_t y = 0; y < c_.oh; ++y)
        for (uint32_t x = 0; x < c_.ow; ++x)
          for (uint32_t k = 0; k < c_.dout; ++k) v.push_back(reinterpret_cast<uint16_t&>(at(*out_, n, y, x, k)));
    return v;
  }
  std::vector<uint16_t> expected() const { return direct(c_, v_); }
  std::vector<Tensor const*> inputs() const {
    std::vector<Tensor const*> v = {in_, w_, bias_, dil_, opt_};
    if (c_.v73) v.push_back(cvt_);
    return v;
  }
  GraphStatus run() {
    if (c_.v73) return conv_dilated_layer_fp16_v73(*out_, *in_, *w_, *bias_, *dil_, *opt_, *cvt_);
    if constexpr (std::is_same_v<T, F16CroutonTensor_TCM>) return conv_dilated_layer_fp16(*out_, *in_, *w_, *bias_, *dil_, *opt_);
    return 255;
  }

  Conv c_;
  Values v_;
  PaddedCroutons pc_;
  Tensors t_;
  T* in_ = nullptr;
  T* out_ = nullptr;
  WT* w_ = nullptr;
  Int32Tensor_TCM* bias_ = nullptr;
  PlainFloatTensor* dil_ = nullptr;
  PlainFloatTensor* opt_ = nullptr;
  Int32Tensor* cvt_ = nullptr;
};

using F16 = Operands<F16CroutonTensor_TCM, WeightsF16Tensor_TCM>;
using B16 = Operands<BFloat16CroutonTensor_TCM, WeightsB16Tensor_TCM>;

std::string signature_of(Conv const& c) {
  if (c.bf16) return "DilatedConvLayer_s1.fp16@Cg*2.Xwf.Fi.t*2.fi";
  return c.v73 ? "DilatedConvLayer_s1.fp16@Ce*2.Xwe.Fi.t*2.fi" : "DilatedConvLayer_s1.fp16@Ce*2.Xwe.Fi.t*2";
}

size_t differences(std::vector<uint16_t> const& got, std::vector<uint16_t> const& want, size_t* first) {
  size_t bad = 0;
  *first = 0;
  if (got.size() != want.size()) return got.size() + want.size();
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i] && bad++ == 0) *first = i;
  return bad;
}

#define EXPECT_SAME_OUTPUT(got, want, what)                                                                 \
  do {                                                                                                      \
    size_t first_ = 0;                                                                                      \
    const auto g_ = (got);                                                                                  \
    const auto w_ = (want);                                                                                 \
    const size_t bad_ = differences(g_, w_, &first_);                                                       \
    EXPECT_EQ(bad_, 0u) << (what) << ": first difference at " << first_ << " got 0x" << std::hex           \
                        << (first_ < g_.size() ? g_[first_] : 0) << " want 0x" << (first_ < w_.size() ? w_[first_] : 0); \
  } while (0)

class Fp16DilatedConv : public ::testing::Test {
 protected:
  void SetUp() override { zp_platform::tolm_reset(); }
  void TearDown() override { zp_platform::tolm_reset(); }
};

// Compiles the case's op over its tensors and runs what the compile hands
// out; the path taken.
template <class Case>
std::string compile_and_run(Case& t) {
  LoadedOp l(signature_of(t.c_).c_str(), *t.out_, t.inputs());
  Graph g(7);
  const trisk::exec_pair e = l.as<::Op>().compile(g);
  const bool compiled = e.second != static_cast<void const*>(&l.as<::Op>());
  EXPECT_EQ(e.first(e.second, &g, trisk::OsS{}), 0) << name_of(t.c_);
  char const* path = fp16_dilated::last_path();
  if (compiled) {
    EXPECT_STREQ(path, "compiled") << name_of(t.c_);
  }
  return path != nullptr ? path : "";
}

// 3x3 filters at dilations 1 to 3 (and mixed), 24, 33 and 64 channels, the
// input starting inside its first block, both generations, ReLU: compiled
// (one image) equals the direct convolution bit for bit.
TEST_F(Fp16DilatedConv, ThreeByThreeAtDilationsOneToThreeEqualsTheDirectConvolution) {
  struct D {
    uint32_t dh, dw;
  };
  struct Ch {
    uint32_t din, dout;
  };
  uint32_t seed = 10;
  for (D d : {D{1, 1}, D{2, 2}, D{3, 3}, D{2, 3}, D{3, 1}})
    for (Ch ch : {Ch{24, 24}, Ch{33, 33}, Ch{64, 64}, Ch{24, 64}, Ch{64, 33}})
      for (bool v73 : {false, true}) {
        Conv c;
        c.dh = d.dh, c.dw = d.dw, c.din = ch.din, c.dout = ch.dout, c.v73 = v73, c.seed = seed++;
        c.relu = seed % 3 == 0;
        c.h_off = seed % 8, c.w_off = (seed / 2) % 4;
        F16 t(c);
        EXPECT_EQ(compile_and_run(t), "compiled") << name_of(c);
        EXPECT_SAME_OUTPUT(t.output(), t.expected(), name_of(c));
      }
}

// Other filter shapes and output sizes that straddle the tiles.
TEST_F(Fp16DilatedConv, OtherFiltersAndOutputSizes) {
  struct S {
    uint32_t fh, fw, dh, dw, oh, ow;
  };
  uint32_t seed = 70;
  for (S s : {S{1, 1, 1, 1, 9, 5}, S{2, 3, 2, 3, 3, 6}, S{1, 5, 1, 4, 2, 9}, S{5, 1, 2, 1, 12, 3}, S{4, 4, 4, 4, 8, 8},
              S{3, 2, 1, 2, 1, 1}, S{3, 3, 2, 2, 17, 13}})
    for (bool v73 : {false, true}) {
      Conv c;
      c.fh = s.fh, c.fw = s.fw, c.dh = s.dh, c.dw = s.dw, c.oh = s.oh, c.ow = s.ow, c.v73 = v73, c.seed = seed++;
      c.din = 33, c.dout = 40, c.h_off = seed % 8, c.w_off = seed % 4;
      F16 t(c);
      EXPECT_EQ(compile_and_run(t), "compiled") << name_of(c);
      EXPECT_SAME_OUTPUT(t.output(), t.expected(), name_of(c));
    }
}

// fh + fw = 9 and 64: compiled; 65 and 129: the kernel at each execution;
// 130: the single-precision loop with its warning. All equal the direct
// convolution (exact sums, so the loop's rounding agrees too).
TEST_F(Fp16DilatedConv, TapCountsChooseTheCompiledKernelAndReferencePaths) {
  struct P {
    uint32_t fh, fw, dw;
    char const* path;
  };
  uint32_t seed = 100;
  for (P p : {P{3, 6, 1, "compiled"}, P{2, 62, 1, "compiled"}, P{1, 64, 2, "kernel"}, P{2, 127, 1, "kernel"},
              P{1, 129, 1, "reference"}, P{3, 127, 2, "reference"}})
    for (bool v73 : {false, true}) {
      Conv c;
      c.fh = p.fh, c.fw = p.fw, c.dh = 2, c.dw = p.dw, c.oh = 3, c.ow = 5, c.din = 32, c.dout = 32;
      c.v73 = v73, c.seed = seed++, c.h_off = 1, c.w_off = 2;
      F16 t(c);
      zp_test::LogCapture log(2);
      EXPECT_EQ(compile_and_run(t), p.path) << name_of(c);
      EXPECT_EQ(log.contains("DilatedConvLayer using reference code ("), std::string(p.path) == "reference")
          << name_of(c);
      EXPECT_SAME_OUTPUT(t.output(), t.expected(), name_of(c));
    }
}

// ReLU by options 1.0 on both paths: every negative sum stores +0, and on
// the reference path so does a NaN sum; options NaN reads as all ones.
TEST_F(Fp16DilatedConv, ReluOnBothPathsNaNSumsStorePositiveZero) {
  for (uint32_t fw : {3u, 129u}) {
    Conv c;
    c.fh = 1, c.fw = fw, c.oh = 2, c.ow = 3, c.relu = true, c.seed = fw;
    F16 t(c);
    t.set_option(std::nanf(""));
    ASSERT_EQ(t.run(), 0) << fw;
    const std::vector<uint16_t> got = t.output();
    EXPECT_SAME_OUTPUT(got, t.expected(), name_of(c));
    for (uint16_t h : got) ASSERT_FALSE(h & 0x8000) << std::hex << h;
  }
  // A NaN input element: every output it reaches is +0 with ReLU.
  Conv c;
  c.fh = 1, c.fw = 130, c.oh = 1, c.ow = 1, c.relu = true;
  F16 t(c);
  reinterpret_cast<uint16_t&>(at(*t.in_, 0, 0, 5, 0)) = 0x7E00;
  ASSERT_EQ(t.run(), 0);
  for (uint16_t h : t.output()) ASSERT_EQ(h, 0u);
  t.set_option(0.0f);
  ASSERT_EQ(t.run(), 0);
  for (uint16_t h : t.output()) ASSERT_EQ(h & 0x7C00, 0x7C00u) << "a NaN without ReLU";
}

TEST_F(Fp16DilatedConv, BatchTwoRunsTheKernelPerImageAndBatchZeroNothing) {
  for (bool v73 : {false, true}) {
    Conv c;
    c.batches = 2, c.dh = 2, c.dw = 3, c.din = 64, c.dout = 33, c.v73 = v73, c.h_off = 6, c.w_off = 3, c.seed = 7;
    F16 t(c);
    EXPECT_EQ(compile_and_run(t), "kernel") << name_of(c);
    EXPECT_SAME_OUTPUT(t.output(), t.expected(), name_of(c));
  }
  Conv c;
  c.batches = 0;
  F16 t(c);
  zp_platform::tolm_reset();
  EXPECT_EQ(t.run(), 0);
}

// The reference path of the bfloat16 op: bfloat16 elements, weights and
// bias half, the bias words of the interleaved table.
TEST_F(Fp16DilatedConv, BfloatReferencePathEqualsTheDirectConvolution) {
  for (bool relu : {false, true}) {
    Conv c;
    c.fh = 2, c.fw = 128, c.dh = 3, c.dw = 1, c.oh = 2, c.ow = 3, c.din = 33, c.dout = 40, c.v73 = true;
    c.bf16 = true, c.relu = relu, c.seed = 40 + relu, c.h_off = 2, c.w_off = 1;
    B16 t(c);
    zp_test::LogCapture log(2);
    ASSERT_EQ(t.run(), 0);
    EXPECT_TRUE(log.contains("DilatedConvLayer using reference code ("));
    EXPECT_SAME_OUTPUT(t.output(), t.expected(), name_of(c));
  }
}

// The bfloat16 op's kernel path: the float16 kernel told by bit 6 of the
// weight address, bias words from the bfloat16 bias op (1.0 as 0x3F80).
// 3x3 filters at dilations 1 to 3 (and mixed), 24, 33 and 64 channels, with
// and without ReLU, compiled (one image) and at each execution (two
// images, and a filter of 65 taps): bit for bit the direct convolution,
// exact sums rounded once to bfloat16.
// Results whose bfloat16 pattern is not the exact sum.
size_t bf16_rounded(Conv const& c, Values const& v) {
  std::vector<double> exact;
  const std::vector<uint16_t> got = direct(c, v, &exact);
  size_t n = 0;
  for (size_t i = 0; i < got.size(); ++i) n += float_bits::bf(got[i]) != exact[i] ? 1 : 0;
  return n;
}

TEST_F(Fp16DilatedConv, BfloatKernelPathEqualsTheDirectConvolution) {
  struct D {
    uint32_t dh, dw;
  };
  struct Ch {
    uint32_t din, dout;
  };
  uint32_t seed = 200;
  size_t rounded = 0;
  for (D d : {D{1, 1}, D{2, 2}, D{3, 3}, D{2, 3}})
    for (Ch ch : {Ch{24, 24}, Ch{33, 33}, Ch{64, 64}, Ch{24, 64}, Ch{64, 33}})
      for (bool relu : {false, true}) {
        Conv c;
        c.dh = d.dh, c.dw = d.dw, c.din = ch.din, c.dout = ch.dout, c.v73 = true, c.bf16 = true, c.relu = relu;
        c.seed = seed++, c.h_off = seed % 8, c.w_off = (seed / 2) % 4;
        B16 t(c);
        EXPECT_EQ(compile_and_run(t), "compiled") << name_of(c);
        EXPECT_SAME_OUTPUT(t.output(), t.expected(), name_of(c));
        rounded += bf16_rounded(c, t.v_);
      }
  EXPECT_GT(rounded, 5000u) << "results that bfloat16 rounds";
  struct K {
    uint32_t fh, fw, dh, dw, batches;
  };
  for (K k : {K{3, 3, 2, 3, 2}, K{1, 64, 1, 2, 1}})
    for (bool relu : {false, true}) {
      Conv c;
      c.fh = k.fh, c.fw = k.fw, c.dh = k.dh, c.dw = k.dw, c.batches = k.batches, c.oh = 3, c.ow = 5;
      c.din = 64, c.dout = 33, c.v73 = true, c.bf16 = true, c.relu = relu, c.seed = seed++, c.h_off = 6, c.w_off = 3;
      B16 t(c);
      EXPECT_EQ(compile_and_run(t), "kernel") << name_of(c);
      EXPECT_SAME_OUTPUT(t.output(), t.expected(), name_of(c));
    }
}

// The record the compile stores: the parts in order, the register image of
// the setter (layout 1807, column shift 0), the bfloat16 mark on the weight
// address, and the tap part of the example dw = 2, fw = 3, no pad: taps at
// columns 4, 2, 0 (the last first) start in column tiles 1, 1, 0 (rounded
// up) at in-tile codes 0, 2 and 0 columns back (0, 128, 0), chained: 0,
// 128, 128.
TEST_F(Fp16DilatedConv, TheCompiledRecord) {
  for (bool bf16 : {false, true}) {
    Conv c;
    c.fh = 2, c.fw = 3, c.dh = 5, c.dw = 2, c.din = 64, c.dout = 32, c.v73 = true, c.bf16 = bf16;
    c.h_off = 3;
    std::vector<uint32_t> w;
    auto record = [&](auto& t) {
      t.set_option(1.0f);
      LoadedOp l(signature_of(c).c_str(), *t.out_, t.inputs());
      Graph g(7);
      zp_test::LogCapture log(11);
      const trisk::exec_pair e = l.as<::Op>().compile(g);
      ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>()));
      EXPECT_TRUE(log.contains(">>>>>>>>>>>>>>>>>>> HEY HEY compiler for "));
      EXPECT_TRUE(log.contains("DilatedConvLayer execute... outdims=1x5x7x32 dims=1x10x11x64 weights=2x3x64x32 "
                               "dilation=5x2, ("));
      EXPECT_EQ(l.as<::Op>().op_flags(nullptr), 0x953u);
      auto const* r = static_cast<uint32_t const*>(e.second);
      w.assign(r, r + 30 + 2 + 2 * 5);
      auto const* is = t.in_->shape_ptr();
      auto const* os = t.out_->shape_ptr();
      const uint32_t ib = is->max_dims[3] / 32, irb = is->max_dims[2] / 4 * ib;
      const uint32_t ob = os->max_dims[3] / 32, orb = os->max_dims[2] / 4 * ob;
      std::vector<uint32_t> want(42, 0);
      want[0] = ad(t.w_->raw_data()) | (bf16 ? 0x40u : 0u);
      want[1] = ad(t.bias_->raw_data());
      const uint32_t in_words[6] = {ad(t.in_->blocktab_ptr()), ib, irb, 11, 3 + 10, 64};
      const uint32_t out_words[6] = {ad(t.out_->blocktab_ptr()), ob, orb, 7, 5, 32};
      std::copy(in_words, in_words + 6, want.begin() + 2);
      std::copy(out_words, out_words + 6, want.begin() + 8);
      tolm_params tp{};
      set_tolm_params_dilatedConv(&tp, 1807, 2, 3, 64, 0, 0x10);
      std::memcpy(&want[14], &tp, sizeof tp);
      want[28] = ad(t.cvt_->raw_data());
      const uint32_t taps[] = {3, 2, 1 * ib, 0, 1 * ib, 128, 0, 128, 0, 3, 1 * irb, 0};
      std::copy(std::begin(taps), std::end(taps), want.begin() + 30);
      EXPECT_EQ(w, want) << "bf16 " << bf16;
    };
    if (bf16) {
      B16 t(c);
      record(t);
    } else {
      F16 t(c);
      record(t);
    }
  }
}

// Deeper input than the weights (64 against 32): the channel-grouped flag,
// output chunk g reading input chunk g.
TEST_F(Fp16DilatedConv, ShallowWeightsOverADeeperInputSetTheGroupedFlag) {
  Conv c;
  c.din = 64, c.dout = 64, c.dh = 2, c.dw = 2;
  F16 t(c);
  Conv narrow = c;
  narrow.din = 32;
  F16 w32(narrow);
  t.w_ = w32.w_;
  LoadedOp l(signature_of(c).c_str(), *t.out_, t.inputs());
  Graph g(7);
  const trisk::exec_pair e = l.as<::Op>().compile(g);
  ASSERT_NE(e.second, static_cast<void const*>(&l.as<::Op>()));
  auto const* r = static_cast<uint32_t const*>(e.second);
  EXPECT_EQ(r[fp16_dilated::kUnit + 12], 0x80000000u);
  ASSERT_EQ(e.first(e.second, &g, trisk::OsS{}), 0);
  // Output channel o of group g: the 32 weights' channels against input
  // channels 32 g .. 32 g + 31.
  std::vector<uint16_t> want;
  for (uint32_t y = 0; y < c.oh; ++y)
    for (uint32_t x = 0; x < c.ow; ++x)
      for (uint32_t o = 0; o < c.dout; ++o) {
        double s = t.v_.bias[o];
        for (uint32_t i = 0; i < c.fh; ++i)
          for (uint32_t j = 0; j < c.fw; ++j)
            for (uint32_t k = 0; k < 32; ++k)
              s += double(t.v_.in[((size_t(y) + i * c.dh) * c.iw() + x + j * c.dw) * c.din + 32 * (o / 32) + k]) *
                   w32.v_.wt[((size_t(i) * c.fw + j) * 32 + k) * c.dout + o];
        want.push_back(bits_of(c, s));
      }
  EXPECT_SAME_OUTPUT(t.output(), want, "grouped");
}

// Dilations of 0 (either), NaN (all ones) and those whose last taps pass
// the input's valid rows or columns by one are refused with status 2 and a
// line on every path, the output untouched; the compile hands out the plain
// execution for them.
TEST_F(Fp16DilatedConv, OutOfRangeDilationsAreRefusedUntouched) {
  struct Bad {
    float dh, dw;
    uint32_t fw;
    char const* line;
  };
  const float nan = std::nanf("");
  for (Bad b : {Bad{0, 1, 3, "a dilation is 0"}, Bad{1, 0, 3, "a dilation is 0"}, Bad{0, 0, 130, "a dilation is 0"},
                Bad{nan, 1, 3, "the taps pass the input's valid extent"},
                Bad{1, nan, 130, "the taps pass the input's valid extent"},
                Bad{3, 2, 3, "the taps pass the input's valid extent"},
                Bad{2, 3, 3, "the taps pass the input's valid extent"},
                Bad{2, 3, 130, "the taps pass the input's valid extent"},
                Bad{-2, 2, 3, "a dilation is 0"}})
    for (bool v73 : {false, true}) {
      Conv c;
      c.fh = 3, c.fw = b.fw, c.dh = 2, c.dw = 2, c.oh = 2, c.ow = 3, c.v73 = v73;
      F16 t(c);
      t.set_dilation(b.dh, b.dw);
      const std::string what = std::to_string(b.dh) + "x" + std::to_string(b.dw) + " fw " + std::to_string(b.fw);
      {
        zp_test::LogCapture log;
        EXPECT_EQ(t.run(), 2) << what;
        EXPECT_TRUE(log.contains(std::string("DilatedConvLayer_s1.fp16: ") + b.line)) << what;
      }
      for (uint16_t h : t.output()) ASSERT_EQ(h, 0x7E01) << what;
      LoadedOp l(signature_of(c).c_str(), *t.out_, t.inputs());
      Graph g(7);
      const trisk::exec_pair e = l.as<::Op>().compile(g);
      EXPECT_EQ(e.second, static_cast<void const*>(&l.as<::Op>())) << what;
      EXPECT_EQ(e.first(e.second, &g, trisk::OsS{}), 2) << what;
      for (uint16_t h : t.output()) ASSERT_EQ(h, 0x7E01) << what;
    }
}

// What the kernel or the loop would read past: short weights, bias or
// conversion record, weights of another depth, a padded output, options or
// dilation tensors without their values; and for the kernel, weights that
// start 64 bytes past a 128-byte boundary (their address would carry the
// bfloat16 mark, or lose it), float16 and bfloat16.
TEST_F(Fp16DilatedConv, MisfitOperandsAreRefusedUntouched) {
  enum class What { Weights, Bias, Record, WeightDepth, OutputPads, NoDilationW, NoOptions, BiasRef };
  for (What what : {What::Weights, What::Bias, What::Record, What::WeightDepth, What::OutputPads, What::NoDilationW,
                    What::NoOptions, What::BiasRef}) {
    Conv c;
    c.din = 64, c.dout = 64, c.v73 = what == What::Record || what == What::BiasRef, c.oh = 2, c.ow = 3;
    if (what == What::BiasRef) c.fh = 1, c.fw = 130;
    F16 t(c);
    PaddedCroutons more;
    Tensors extra;
    if (what == What::Weights) t.w_ = &extra.make<WeightsF16Tensor_TCM>({3, 3, 64, 32});
    if (what == What::Bias) t.bias_ = &extra.make<Int32Tensor_TCM>({1, 1, 1, 48});
    if (what == What::Record) {
      t.cvt_ = &extra.make<Int32Tensor>({1, 1, 1, 2});
      static_cast<uint32_t*>(t.cvt_->raw_data())[0] = 3;
    }
    if (what == What::WeightDepth) t.w_ = &extra.make<WeightsF16Tensor_TCM>({3, 3, 96, 64});
    if (what == What::OutputPads) t.out_ = &more.make<F16CroutonTensor_TCM>({1, c.oh, c.ow, c.dout}, {0, 1, 0, 0});
    if (what == What::NoDilationW) t.dil_ = &extra.make<PlainFloatTensor>({1, 1, 1, 1});
    if (what == What::NoOptions) t.opt_ = &extra.make<PlainFloatTensor>({1, 1, 1, 0});
    if (what == What::BiasRef) t.bias_ = &extra.make<Int32Tensor_TCM>({1, 1, 1, 64 + 32 + 31});
    const std::vector<uint16_t> before = t.output();
    zp_test::LogCapture log;
    EXPECT_EQ(t.run(), 2) << int(what);
    EXPECT_TRUE(log.contains("DilatedConvLayer_s1.fp16: ")) << int(what);
    EXPECT_EQ(t.output(), before) << int(what);
  }
  auto unaligned = [](auto& t) {
    auto* base = static_cast<uint8_t*>(t.w_->raw_data());
    const uint32_t bytes = t.w_->total_storage_bytes();
    std::memmove(base + 64, base, bytes);  // the storage has room past its end
    t.w_->set_raw_data_despite_danger(base + 64);
    const std::vector<uint16_t> before = t.output();
    zp_test::LogCapture log;
    EXPECT_EQ(t.run(), 2) << name_of(t.c_);
    EXPECT_TRUE(log.contains("DilatedConvLayer_s1.fp16: the weights do not start on a 128-byte boundary"))
        << name_of(t.c_);
    EXPECT_EQ(t.output(), before) << name_of(t.c_);
    LoadedOp l(signature_of(t.c_).c_str(), *t.out_, t.inputs());
    Graph g(7);
    const trisk::exec_pair e = l.as<::Op>().compile(g);
    EXPECT_EQ(e.second, static_cast<void const*>(&l.as<::Op>())) << name_of(t.c_);
    EXPECT_EQ(e.first(e.second, &g, trisk::OsS{}), 2) << name_of(t.c_);
    EXPECT_EQ(t.output(), before) << name_of(t.c_);
    t.w_->set_raw_data_despite_danger(base);
  };
  for (bool bf16 : {false, true}) {
    Conv c;
    c.dh = 2, c.dw = 2, c.din = 33, c.dout = 40, c.v73 = true, c.bf16 = bf16, c.relu = true;
    if (bf16) {
      B16 t(c);
      unaligned(t);
    } else {
      F16 t(c);
      unaligned(t);
      t.c_.v73 = false;
      unaligned(t);
    }
  }
}

// One graph through the exported interface: the packer's output feeding the
// convolution, against the direct model; float16 on both generations and
// bfloat16 (its kernel told by bit 6 of the weight address the engine's
// placement leaves free).
template <class Case>
void expect_graph_run(Conv const& c) {
  Case t(c);
  std::vector<uint16_t> in;
  for (float f : t.v_.in) in.push_back(bits_of(c, f));
  const std::vector<uint32_t> wd = {c.fh, c.fw, up(c.din, 32), up(c.dout, 32)};
  OpTensor w{c.bf16 ? "Xwf" : "Xwe", wd, 0, 1.0f, {}, true};
  w.elements = weight_storage(w.tag, wd, [&] {
    // Elements in (h, w, c, k) order, read back through the layout.
    std::vector<uint8_t> el;
    for (uint32_t h = 0; h < wd[0]; ++h)
      for (uint32_t x = 0; x < wd[1]; ++x)
        for (uint32_t k = 0; k < wd[2]; ++k)
          for (uint32_t o = 0; o < wd[3]; ++o) {
            auto const* p = reinterpret_cast<uint8_t const*>(&at(*t.w_, h, x, k, o));
            el.push_back(p[0]);
            el.push_back(p[1]);
          }
    return el;
  }());
  std::vector<uint8_t> bb(t.bias_->total_storage_bytes());
  std::memcpy(bb.data(), t.bias_->raw_data(), bb.size());
  OpTensor bias{"Fi", {1, 1, 1, uint32_t(bb.size() / 4)}, 0, 1.0f, bb, true};
  OpTensor dil{"ff", {1, 1, 1, 2}, 0, 1.0f, bytes_of(std::vector<float>{float(c.dh), float(c.dw)}), true};
  const std::string act = c.bf16 ? "Cg" : "Ce";
  std::vector<OpTensor> ins = {fp16_values::halves_t(act, {1, c.ih(), c.iw(), c.din}, in, {0, c.h_off, c.w_off, 0}),
                               w, bias, dil, fp16_values::float_t(c.relu ? 1.0f : 0.0f)};
  if (c.v73) {
    std::vector<uint32_t> cw = c.relu ? std::vector<uint32_t>{2, 0x400, 0x401} : std::vector<uint32_t>{1, 0x400};
    ins.push_back(OpTensor{"fi", {1, 1, 1, uint32_t(cw.size())}, 0, 1.0f, bytes_of(cw), true});
  }
  OpRunner runner;
  const auto r = runner.run(signature_of(c), ins, fp16_values::out_t(act, {1, c.oh, c.ow, c.dout}));
  ASSERT_EQ(r.load, 0) << name_of(c);
  ASSERT_EQ(r.status, 0) << name_of(c);
  EXPECT_SAME_OUTPUT(fp16_values::decode(r.elements), t.expected(), name_of(c));
}

TEST_F(Fp16DilatedConv, RunsThroughTheGraph) {
  for (bool v73 : {false, true}) {
    Conv c;
    c.dh = 2, c.dw = 3, c.din = 33, c.dout = 24, c.v73 = v73, c.seed = 77, c.h_off = 5, c.w_off = 1, c.relu = v73;
    expect_graph_run<F16>(c);
  }
  for (bool relu : {false, true}) {
    Conv c;
    c.dh = 2, c.dw = 3, c.din = 64, c.dout = 33, c.v73 = true, c.bf16 = true, c.seed = 78 + relu, c.h_off = 3;
    c.w_off = 2, c.relu = relu;
    expect_graph_run<B16>(c);
  }
}

}  // namespace
}  // namespace fp16_dilated_conv_test
}  // namespace ops_int_test
