// Float16 input staging through the exported interface: im2col of flat
// float16 and float32 images against a patch model written here (each kernel
// of the table, the row-pair split of the larger filters), first-layer
// convolutions as im2col + a 1x1 Tolm convolution and stride-2 ones as
// space-to-depth + a stride-2 convolution against a direct convolution, and
// the float32 to float16 crouton kernel.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "kernels/include/crouton_f16_staging.h"
#include "kernels/include/im2col_cast.h"
#include "ops/conv/conv_tpl.h"
#include "ops/conv_prep/fp16_conv_weights.h"
#include "platform/test_tolm.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_conv_staging_test {
namespace {

using fp16_values::round16;
using fp16_values::value16;

// Rounds n up to the next multiple of m, which must not be zero: up(40, 32) is 71 / 32 * 32 = 64,
// while up(64, 32) stays 64 and up(0, 32) stays 0.
constexpr uint32_t up(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }

// One im2col case: an fh x fw filter over d channels, strides sh and sw, on an h x w image. The
// table fills it by position, so the field order matters. There is no padding, and the image must
// be at least as large as the filter, or the unsigned subtractions in oh() and ow() wrap.
struct Geo {
  uint32_t fh, fw, d, sh, sw, h, w;
  char const* kernel;  // the kernel the shape takes (for the reader)
  // The strip: the whole patch when it fits 32 channels, else two rows of
  // fw (d fw <= 16) or 16 / d columns.
  uint32_t ph() const { return fh * fw * d <= 32 ? fh : 2; }
  // Worked widths: 3x3x3 is 27 channels, so the strip is 3 wide; 5x5x3 is 75 channels with 15 a
  // row, so it stays 5 wide; 7x7x3 has 21 a row, so the width is cut to 16 / 3 = 5.
  uint32_t pw() const { return fh * fw * d <= 32 ? fw : (d * fw <= 16 ? fw : 16 / d); }
  // Whole patches only: 11 rows under a 3-row filter at stride 2 give (11 - 3) / 2 + 1 = 5 output
  // rows.
  uint32_t oh() const { return (h - fh) / sh + 1; }
  uint32_t ow() const { return (w - fw) / sw + 1; }
  std::string name() const {
    return std::to_string(fh) + "x" + std::to_string(fw) + "x" + std::to_string(d) + " s" + std::to_string(sh) +
           "," + std::to_string(sw) + " (" + kernel + ")";
  }
};

// Each strip here holds at most 32 channels (27 for 3x3x3, 30 for the 2x5 strips, 16 for 2x8), and
// the tests below rely on that when they declare outputs 32 deep. The kernel text up to a comma is
// compared with the selector's answer; what follows the comma is a note for the reader.
const Geo kGeos[] = {
    {3, 3, 3, 2, 2, 11, 13, "im2col_h_3x3x3_stride2"}, {3, 3, 3, 1, 1, 9, 10, "im2col_h_3x3x3_stride1"},
    {3, 3, 1, 1, 1, 10, 9, "im2col_h_3x3x1_stride1"},  {4, 4, 1, 4, 4, 12, 16, "im2col_h_4x4x1_stride4"},
    {2, 2, 1, 2, 2, 10, 12, "im2col_h_2x2x1_stride2"}, {3, 3, 3, 2, 1, 11, 9, "im2col_u16"},
    {2, 2, 3, 1, 1, 6, 7, "im2col_u16"},               {5, 5, 3, 1, 1, 9, 11, "im2col_u16, 2x5 strips"},
    {7, 7, 3, 2, 2, 13, 15, "im2col_u16, 2x5 strips"}, {8, 8, 1, 8, 8, 16, 24, "im2col_h_8x8x1_stride8"},
};

// The 16-bit 8x8 kernel writes the 2x8 strips of the weights' taps, one per
// two input rows (output height h / 2: the convolution over the strips takes
// rows 2a and 2a + 1 of the filter from strip a); the cast path's general
// kernel writes the 2x8 strips at the stride.
bool eight_strips(Geo const& g) { return g.fh == 8 && g.fw == 8 && g.d == 1 && g.sh == 8 && g.sw == 8; }
// For the 16 x 24 image under the 8x8 filter this is 8 strip rows, against the 2 rows that oh()
// gives.
uint32_t out_h(Geo const& g, bool eight) { return eight ? g.h / 2 : g.oh(); }

// im2col of a flat (h, w, d) image: position (y, x), channel (r pw + c) d + ch.
std::vector<uint16_t> im2col_model(Geo const& g, std::vector<uint16_t> const& img, bool eight = false) {
  std::vector<uint16_t> out;
  // With eight strips, output row y starts at input row 2y, so the 8 strips of a 16-row image
  // cover every row once; otherwise the row step is the stride.
  const uint32_t ph = g.ph(), pw = g.pw(), row_step = eight ? 2 : g.sh;
  // The patch is padded to whole 32-channel chunks: 27 channels become 32, and the last five stay
  // zero.
  const uint32_t depth = up(ph * pw * g.d, 32);
  for (uint32_t y = 0; y < out_h(g, eight); ++y)
    for (uint32_t x = 0; x < g.ow(); ++x)
      for (uint32_t k = 0; k < depth; ++k) {
        // Zero is the value of the padding channels and of a tap that would fall outside the
        // image.
        uint16_t v = 0;
        if (k < ph * pw * g.d) {
          // Undoes the channel formula. For a 3x3x3 patch, k = 14 gives r = 14 / 9 = 1, c = 14 / 3
          // % 3 = 1 and ch = 14 % 3 = 2, and (1 * 3 + 1) * 3 + 2 is 14 again.
          const uint32_t r = k / (pw * g.d), c = k / g.d % pw, ch = k % g.d;
          const uint32_t iy = y * row_step + r, ix = x * g.sw + c;
          if (iy < g.h && ix < g.w) v = img[(size_t(iy) * g.w + ix) * g.d + ch];
        }
        out.push_back(v);
      }
  return out;
}

// The filter shape travels in the tensor's dimensions alone; the element bytes stay empty.
OpTensor shape_t(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return OpTensor{"s4", {a, b, c, d}, 0, 1.0f, {}, true}; }
// Dimension 1 carries the row stride and dimension 2 the column stride, again with no element
// bytes.
OpTensor stride_t(uint32_t sh, uint32_t sw) { return OpTensor{"s4", {1, sh, sw, 1}, 0, 1.0f, {}, true}; }

// Float16 images of few mantissa bits (exact products and sums), and float32
// images that round on narrowing.
std::vector<uint16_t> small_halves(size_t n, uint32_t seed, int span, double div) {
  // The generator is seeded by the caller, so a failing case repeats with the same data.
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  // The remainder lies in 0..2 span, and the cast to int before the subtraction lets the result go
  // negative. Span 2 and divisor 4 give -0.5, -0.25, 0, 0.25 and 0.5.
  for (auto& h : v) h = round16(double(int(rng() % (2 * span + 1)) - span) / div);
  return v;
}
std::vector<float> rounding_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  // The edges of narrowing: negative zero, overflow to infinity, the largest value that still
  // rounds to a finite one, the tie at -65520 that goes to infinity, underflow to zero, a
  // subnormal result, a tie to even, and a value just above a tie.
  const float special[] = {-0.0f, 70000.0f, 65519.0f, -65520.0f, 1e-9f, 3.0e-6f, 1.00048828125f, 1.000732421875f};
  for (auto& f : v) {
    const uint32_t k = rng() % 16;
    // About one value in sixteen is special. The others are integers of up to 20 bits scaled by
    // 2^-19, so they lie within about ±1.91 and often carry more than float16's 11 significant
    // bits, which forces rounding.
    f = k == 0 ? special[rng() % std::size(special)] : std::ldexp(float(int32_t(rng() % 2000001) - 1000000), -19);
  }
  return v;
}
// Single precision to float16, nearest even (finite inputs).
uint16_t half_of(float f) { return round16(double(f)); }

// ---- im2col ----

TEST(Fp16ConvStaging, TheCasesCoverEveryKernelOfTheTable) {
  for (Geo const& g : kGeos) {
    const std::string k = g.kernel;
    // When the text has no comma, find returns npos and substr keeps the whole name; "im2col_u16,
    // 2x5 strips" is cut to "im2col_u16".
    EXPECT_EQ(conv_tpl::im2col_kernel(true, g.fh, g.fw, g.d, g.sh, g.sw), k.substr(0, k.find(','))) << g.name();
  }
}

// Runs each shape through four signatures, the two 16-bit formats each with and without the tcm
// form. The same model serves both formats because it only moves patterns.
TEST(Fp16ConvStaging, Im2colOfFloat16AndBfloat16ImagesEqualsThePatchModel) {
  OpRunner runner;
  uint32_t seed = 1;
  for (Geo const& g : kGeos)
    for (auto [sig, in_tag, out_tag] :
         {std::tuple{"ConvLayer.opt.inconv_im2col.tcm@Ce.Fe.s4.t", "Fe", "Ce"},
          {"ConvLayer.opt.inconv_im2col.tcm@Cg.Fg.s4.t", "Fg", "Cg"},
          {"ConvLayer.opt.inconv_im2col@ce.fe.s4.t", "fe", "ce"},
          {"ConvLayer.opt.inconv_im2col@cg.fg.s4.t", "fg", "cg"}}) {
      // Any patterns: the kernels move bits.
      const std::vector<uint16_t> img = fp16_values::noise(g.h * g.w * g.d, seed++);
      const auto r = runner.run(sig, {fp16_values::halves_t(in_tag, {1, g.h, g.w, g.d}, img), shape_t(g.fh, g.fw, g.d, 32),
                                      stride_t(g.sh, g.sw)},
                                fp16_values::out_t(out_tag, {1, out_h(g, eight_strips(g)), g.ow(), 32u}));
      ASSERT_EQ(r.load, 0) << g.name() << " " << sig;
      ASSERT_EQ(r.status, 0) << g.name() << " " << sig;
      // The comparison is on integer patterns, so noise that happens to encode a NaN still equals
      // itself.
      EXPECT_EQ(fp16_values::decode(r.elements), im2col_model(g, img, eight_strips(g))) << g.name() << " " << sig;
    }
}

// Checks the cast op in two ways: against the 16-bit im2col op fed with halves narrowed
// beforehand, and against the patch model. Agreement with the model shows that both ops are not
// merely wrong alike.
TEST(Fp16ConvStaging, TheCastPathEqualsNarrowingThenIm2colBitForBit) {
  OpRunner runner;
  uint32_t seed = 40;
  for (Geo const& g : kGeos)
    for (uint32_t batches : {1u, 2u})
      for (bool tcm : {true, false}) {
        const std::vector<float> img = rounding_floats(size_t(batches) * g.h * g.w * g.d, seed++);
        std::vector<uint16_t> halves;
        for (float f : img) halves.push_back(half_of(f));
        const std::string sig = tcm ? "ConvLayer.opt.inconv_im2col_cast.tcm@Ce.Ff.s4.t"
                                    : "ConvLayer.opt.inconv_im2col_cast@ce.ff.s4.t";
        const OpTensor in{tcm ? "Ff" : "ff", {batches, g.h, g.w, g.d}, 0, 1.0f, bytes_of(img), true};
        // The height is oh() even for the 8x8 filter, since the cast path steps by the stride: 2
        // rows for the 16-row image.
        const OpTensor out = fp16_values::out_t(tcm ? "Ce" : "ce", {batches, g.oh(), g.ow(), 32});
        const auto r = runner.run(sig, {in, shape_t(g.fh, g.fw, g.d, 32), stride_t(g.sh, g.sw)}, out);
        ASSERT_EQ(r.status, 0) << g.name();
        // For the 8x8 filter the 16-bit op has 8 output rows and the cast op 2, so the two outputs
        // cannot be compared; the model below still checks that shape.
        if (!eight_strips(g)) {
        const auto h = runner.run(
            tcm ? "ConvLayer.opt.inconv_im2col.tcm@Ce.Fe.s4.t" : "ConvLayer.opt.inconv_im2col@ce.fe.s4.t",
            {fp16_values::halves_t(tcm ? "Fe" : "fe", {batches, g.h, g.w, g.d}, halves), shape_t(g.fh, g.fw, g.d, 32),
             stride_t(g.sh, g.sw)},
            out);
        ASSERT_EQ(h.status, 0) << g.name();
        EXPECT_EQ(r.elements, h.elements) << g.name() << " batches " << batches;
        }
        std::vector<uint16_t> want;
        const size_t image = size_t(g.h) * g.w * g.d;
        for (uint32_t b = 0; b < batches; ++b) {
          // The model takes one image, so each batch is cut out of the narrowed data, and the
          // results are joined in batch order to match the decoded output.
          const std::vector<uint16_t> one(halves.begin() + b * image, halves.begin() + (b + 1) * image);
          const std::vector<uint16_t> m = im2col_model(g, one);
          want.insert(want.end(), m.begin(), m.end());
        }
        EXPECT_EQ(fp16_values::decode(r.elements), want) << g.name() << " batches " << batches;
      }
}

// Pins the narrowing helper to literal patterns, because the expected values of the cast tests are
// computed with it.
TEST(Fp16ConvStaging, NarrowingNamedValues) {
  // 65520 is halfway between the largest finite float16, 65504, and the next step, 65536; at or
  // above it the result is infinity, and 65519 just below it gives 65504.
  EXPECT_EQ(half_of(70000.0f), 0x7C00);
  EXPECT_EQ(half_of(65519.0f), 0x7BFF);
  EXPECT_EQ(half_of(-0.0f), 0x8000);
  // Less than half the smallest subnormal, 2^-24, so it rounds to zero.
  EXPECT_EQ(half_of(1e-9f), 0x0000);
  EXPECT_EQ(half_of(1.00048828125f), 0x3C00);  // a tie to even
  // This is 1 plus three quarters of a float16 step (2^-10), so it rounds up to the next pattern.
  EXPECT_EQ(half_of(1.000732421875f), 0x3C01);
}

// The cast kernels read nothing outside the image: here an exact-size heap
// copy, which the address-checking build watches.
TEST(Fp16ConvStaging, CastKernelsReadOnlyTheImage) {
  Tensors t;
  for (Geo const& g : kGeos) {
    auto& out = t.make<F16CroutonTensor_TCM>({1, g.oh(), g.ow(), 32});
    const std::vector<float> img = rounding_floats(size_t(g.h) * g.w * g.d, 3);
    std::vector<float> exact(img);  // no slack after the last element
    // The words are block table address, depth blocks, blocks in one row of blocks (the padded
    // width over 4), width, height and depth. The address is held in 32 bits, so the block table
    // must lie where 32 bits reach it.
    const CroutonBatchDesc d{uint32_t(reinterpret_cast<uintptr_t>(out.blocktab_ptr())), 1,
                             out.shape_ptr()->max_dims[2] / 4, g.ow(), g.oh(), 32};
    im2col_cast_general(&d, exact.data(), int32_t(g.h), int32_t(g.w), int32_t(g.d), int32_t(g.ph()),
                        int32_t(g.pw()), int32_t(g.sh), int32_t(g.sw));
    std::vector<uint16_t> halves;
    for (float f : img) halves.push_back(half_of(f));
    const std::vector<uint16_t> want = im2col_model(g, halves);
    // The index i advances in the model's row, column, channel order, so these loops must keep
    // that nesting. Differences are counted, which gives one message a shape instead of one an
    // element.
    size_t i = 0, bad = 0;
    for (uint32_t y = 0; y < g.oh(); ++y)
      for (uint32_t x = 0; x < g.ow(); ++x)
        for (uint32_t k = 0; k < 32; ++k) bad += at(out, 0, y, x, k).bits() != want[i++];
    EXPECT_EQ(bad, 0u) << g.name();
  }
}

TEST(Fp16ConvStaging, FlatFloatToCroutonLeavesChannelsPastTheDepthZero) {
  Tensors t;
  const uint32_t H = 10, W = 7;
  // Depths 3 and 1 leave part of the 32-channel block to be cleared; depth 32 fills it and leaves
  // nothing to clear.
  for (uint32_t D : {3u, 1u, 32u}) {
    auto& out = t.make<F16CroutonTensor_TCM>({1, H, W, 32});
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x)
        for (uint32_t k = 0; k < 32; ++k) at(out, 0, y, x, k) = Float16::from_bits(0x5B5B);
    const std::vector<float> img = rounding_floats(size_t(H) * W * D, D);
    // The descriptor carries the image's real depth D, although the tensor behind it is 32
    // channels deep.
    const CroutonBatchDesc d{uint32_t(reinterpret_cast<uintptr_t>(out.blocktab_ptr())), 1,
                             out.shape_ptr()->max_dims[2] / 4, W, H, D};
    flat_f32_to_crouton_f16(&d, img.data(), int32_t(H), int32_t(W), int32_t(D));
    size_t bad = 0;
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x)
        for (uint32_t k = 0; k < 32; ++k) {
          // The depth test comes first because index k >= D would land on the next pixel's
          // channels, or past the end of the image at the last pixel.
          const uint16_t want = k < D ? half_of(img[(size_t(y) * W + x) * D + k]) : 0;
          bad += at(out, 0, y, x, k).bits() != want;
        }
    EXPECT_EQ(bad, 0u) << "D " << D;
  }
}

TEST(Fp16ConvStaging, MisfitOperandsAreRefused) {
  OpRunner runner;
  const std::vector<float> img(9 * 9 * 3, 1.0f);
  const OpTensor in{"Ff", {1, 9, 9, 3}, 0, 1.0f, bytes_of(img), true};
  struct M {
    OpTensor filter, stride, out;
  };
  // A 3x3x3 filter at stride 1 over the 9x9x3 image fits a 7x7 output, and each case breaks one
  // part of that. In the last one, 8 output columns would need 8 - 1 + 3 = 10 input columns.
  const M cases[] = {
      {shape_t(3, 3, 4, 32), stride_t(1, 1), fp16_values::out_t("Ce", {1, 7, 7, 32})},   // depth differs
      {shape_t(3, 3, 3, 32), stride_t(0, 1), fp16_values::out_t("Ce", {1, 7, 7, 32})},   // stride 0
      {shape_t(3, 3, 3, 32), stride_t(1, 1), fp16_values::out_t("Ce", {1, 7, 8, 32})},   // patches pass the width
  };
  for (M const& m : cases) {
    // A new capture for each case, so a message logged by an earlier refusal cannot satisfy this
    // one.
    zp_test::LogCapture log;
    const auto r = runner.run("ConvLayer.opt.inconv_im2col_cast.tcm@Ce.Ff.s4.t", {in, m.filter, m.stride}, m.out);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(log.contains("inconv_im2col_cast: "));
    EXPECT_TRUE(log.contains("failed: 255"));
  }
}

// ---- convolutions over the staged inputs ----

struct Conv {
  Geo g;
  uint32_t dout;
};

// The direct convolution with bias, exact in double (few-bit values).
std::vector<uint16_t> direct(Geo const& g, uint32_t dout, std::vector<uint16_t> const& img,
                             std::vector<uint16_t> const& wt, std::vector<uint16_t> const& bias) {
  std::vector<uint16_t> out;
  for (uint32_t y = 0; y < g.oh(); ++y)
    for (uint32_t x = 0; x < g.ow(); ++x)
      for (uint32_t o = 0; o < dout; ++o) {
        // The sum starts from the bias and is rounded once, at the end. With the data used here,
        // products and bias are multiples of 1/8; the largest case, 5x5x16, stays within 400 * 0.5
        // + 2 = 202, or 1616 eighths, which fits float16's 11 bits.
        double s = value16(bias[o]);
        for (uint32_t i = 0; i < g.fh; ++i)
          for (uint32_t j = 0; j < g.fw; ++j)
            for (uint32_t k = 0; k < g.d; ++k)
              s += value16(img[((size_t(y) * g.sh + i) * g.w + x * g.sw + j) * g.d + k]) *
                   value16(wt[((size_t(i) * g.fw + j) * g.d + k) * dout + o]);
        out.push_back(round16(s));
      }
  return out;
}

// The compact bias words of the bias op, unit scales.
std::vector<uint8_t> bias_words(std::vector<uint16_t> const& bias) {
  Tensors t;
  const uint32_t n = uint32_t(bias.size());
  // The word count is padded to whole groups of 32: 40 biases give 64 words, so 256 bytes are
  // returned.
  auto& out = t.make<Int32Tensor>({1, 1, 1, up(n, 32)});
  auto& b = t.make<PlainFloat16Tensor>({1, 1, 1, n});
  std::memcpy(b.raw_data(), bias.data(), 2 * n);
  auto& s = t.make<PlainFloatTensor>({1, 1, 1, n});
  for (uint32_t j = 0; j < n; ++j) static_cast<float*>(s.raw_data())[j] = 1.0f;
  EXPECT_EQ(fp16_biasscale_to_int32(out, b, s), 0);
  auto const* w = static_cast<uint8_t const*>(out.raw_data());
  // The words are copied out because the tensors belong to t and end with this function.
  return std::vector<uint8_t>(w, w + 4 * up(n, 32));
}

// Resets the Tolm unit around each test, so that a graph neither starts from state left by another
// test nor leaves its own behind.
class Fp16ConvStagingGraph : public ::testing::Test {
 protected:
  void SetUp() override { zp_platform::tolm_reset(); }
  void TearDown() override { zp_platform::tolm_reset(); }
};

// im2col (or its cast form) then the 1x1 convolution over the patch depth,
// with the weights from the im2col weight op and the packer, all in one graph.
TEST_F(Fp16ConvStagingGraph, FirstLayerConvolutionsAsIm2colAndOneByOne) {
  OpRunner runner;
  uint32_t seed = 70;
  for (Geo const& g : kGeos) {
    if (g.fh * g.fw * g.d > 32) continue;  // the split strips need a row-pair convolution
    for (bool cast : {false, true}) {
      // 40 is not a multiple of 32, so the second output chunk is partial: weights and bias are
      // padded to 64 channels while the output keeps 40.
      const uint32_t dout = 40;
      std::vector<uint16_t> img = small_halves(size_t(g.h) * g.w * g.d, seed++, 2, 2.0);
      const std::vector<uint16_t> wt = small_halves(size_t(g.fh) * g.fw * g.d * dout, seed++, 2, 4.0);
      const std::vector<uint16_t> bias = small_halves(dout, seed++, 16, 8.0);
      std::vector<float> fimg;
      // Widening float16 to single precision is exact, so the cast op narrows back to the same
      // patterns and the direct convolution over img is the right answer for both forms.
      for (uint16_t h : img) fimg.push_back(float(value16(h)));
      // The operations below name these tensors by position, so inserting one shifts the indices
      // they use.
      const std::vector<OpTensor> in = {
          cast ? OpTensor{"Ff", {1, g.h, g.w, g.d}, 0, 1.0f, bytes_of(fimg), true}
               : fp16_values::halves_t("Fe", {1, g.h, g.w, g.d}, img),  // 0
          shape_t(g.fh, g.fw, g.d, dout),                               // 1
          stride_t(g.sh, g.sw),                                         // 2
          fp16_values::halves_t("fe", {g.fh, g.fw, g.d, dout}, wt),      // 3
          OpTensor{"fi", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<int32_t>{1}), true},  // 4: packer stride
          OpTensor{"Fi", {1, 1, 1, up(dout, 32)}, 0, 1.0f, bias_words(bias), true},      // 5
          fp16_values::float_t(0.0f),                                                    // 6: option
      };
      // Plain numbers refer to the inputs above and output_of(i) to the result of operation i. The
      // filter becomes a 1x1 one of 32 input channels, whose channel order has to match the patch
      // channels that im2col writes; the last operation joins the two branches.
      const std::vector<ChainOp> ops = {
          {cast ? "ConvLayer.opt.inconv_im2col_cast.tcm@Ce.Ff.s4.t" : "ConvLayer.opt.inconv_im2col.tcm@Ce.Fe.s4.t",
           {0, 1, 2},
           fp16_values::out_t("Ce", {1, g.oh(), g.ow(), 32})},
          {"ConvLayer.opt.weights_for_im2col@fe*2", {3}, fp16_values::out_t("fe", {1, 1, 32, dout})},
          {"pack_fp16_weights.tcm@Xwe.fe.t", {output_of(1), 4}, fp16_values::out_t("Xwe", {1, 1, 32, up(dout, 32)})},
          {"ConvLayer.fp16.s1.tcm@Ce*2.Xwe.Fi.t", {output_of(0), output_of(2), 5, 6},
           fp16_values::out_t("Ce", {1, g.oh(), g.ow(), dout})},
      };
      const auto r = runner.run_chain(in, ops);
      ASSERT_EQ(r.load, 0) << g.name();
      ASSERT_EQ(r.status, 0) << g.name() << " cast " << cast;
      const std::vector<uint16_t> got = fp16_values::decode(r.elements), want = direct(g, dout, img, wt, bias);
      // The sizes must agree before the loop, which indexes both vectors by the length of one.
      ASSERT_EQ(got.size(), want.size());
      size_t bad = 0, first = 0;
      for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i] && bad++ == 0) first = i;
      EXPECT_EQ(bad, 0u) << g.name() << " cast " << cast << ": first at " << first << " got " << got[first]
                         << " want " << want[first];
    }
  }
}

// Space-to-depth then the stride-2 convolution over the phases, the weights
// split by the stride-2 packer, in one graph.
TEST_F(Fp16ConvStagingGraph, StrideTwoConvolutionsAsSpaceToDepthAndSplitWeights) {
  OpRunner runner;
  struct S {
    uint32_t fh, fw, din;
  };
  uint32_t seed = 200;
  for (S s : {S{3, 3, 32}, S{3, 3, 20}, S{2, 2, 32}, S{5, 5, 16}, S{1, 3, 32}, S{3, 1, 32}, S{4, 3, 8}}) {
    const uint32_t oh = 5, ow = 6, dout = 32;
    // The input is just large enough for a 5 x 6 output: a 3x3 filter needs 2 * 4 + 3 = 11 rows
    // and 2 * 5 + 3 = 13 columns.
    const Geo g{s.fh, s.fw, s.din, 2, 2, 2 * (oh - 1) + s.fh, 2 * (ow - 1) + s.fw, "space to depth"};
    const bool one_row = s.fh == 1, one_col = s.fw == 1;
    // One column more than the halved input needs: 13 columns halve to 7, and 6 + (3 + 1) / 2
    // gives 8.
    const uint32_t pw = ow + (s.fw + 1) / 2;
    // Half the input rows, rounded up: 11 rows give 5 + 2 - 1 = 6. A one-row filter at stride 2
    // meets the even rows only, so the output height is enough.
    const uint32_t ph = one_row ? oh : oh + (s.fh + 1) / 2 - 1;
    // Row and column parity make four phases, or two when the filter has a single row or column.
    // Each phase is padded to whole chunks: 20 input channels give 4 * 32 = 128.
    const uint32_t pd = (one_row || one_col ? 2 : 4) * up(s.din, 32);
    const std::vector<uint16_t> img = small_halves(size_t(g.h) * g.w * g.d, seed++, 2, 2.0);
    const std::vector<uint16_t> wt = small_halves(size_t(s.fh) * s.fw * s.din * dout, seed++, 2, 4.0);
    const std::vector<uint16_t> bias = small_halves(dout, seed++, 16, 8.0);
    const std::vector<OpTensor> in = {
        fp16_values::halves_t("Ce", {1, g.h, g.w, s.din}, img),  // 0
        shape_t(s.fh, s.fw, s.din, dout),                        // 1
        fp16_values::halves_t("fe", {s.fh, s.fw, s.din, dout}, wt),
        OpTensor{"fi", {1, 2, 2, 1}, 0, 1.0f, bytes_of(std::vector<int32_t>(4, 2)), true},  // 3: stride 2
        OpTensor{"Fi", {1, 1, 1, up(dout, 32)}, 0, 1.0f, bias_words(bias), true},
        fp16_values::float_t(0.0f),
    };
    // The first two operations are independent, and the convolution takes both results. The
    // weights keep their fh x fw shape here, with the input depth padded to whole chunks as in
    // each phase.
    const std::vector<ChainOp> ops = {
        {"ConvLayer_SpaceToDepth_stride2.tcm@Ce*2.s4", {0, 1}, fp16_values::out_t("Ce", {1, ph, pw, pd})},
        {"pack_fp16_weights.tcm@Xwe.fe.t", {2, 3}, fp16_values::out_t("Xwe", {s.fh, s.fw, up(s.din, 32), dout})},
        {"ConvLayer.fp16.s2.tcm@Ce*2.Xwe.Fi.t", {output_of(0), output_of(1), 4, 5},
         fp16_values::out_t("Ce", {1, oh, ow, dout})},
    };
    const auto r = runner.run_chain(in, ops);
    ASSERT_EQ(r.load, 0) << g.name();
    ASSERT_EQ(r.status, 0) << s.fh << "x" << s.fw << "x" << s.din;
    const std::vector<uint16_t> got = fp16_values::decode(r.elements), want = direct(g, dout, img, wt, bias);
    ASSERT_EQ(got.size(), want.size());
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); ++i) bad += got[i] != want[i];
    EXPECT_EQ(bad, 0u) << s.fh << "x" << s.fw << "x" << s.din;
  }
}

TEST(Fp16ConvStagingSignatures, TheRegisteredSignatures) {
  const char* const rows[] = {
      "q::ConvLayer_SpaceToDepth_stride2.tcm ConvLayer_SpaceToDepth_stride2.tcm@Ce*2.s4",
      "q::ConvLayer_SpaceToDepth_stride2 ConvLayer_SpaceToDepth_stride2@Ce*2.s4",
      "q::ConvLayer_SpaceToDepth_stride2.tcm ConvLayer_SpaceToDepth_stride2.tcm@Ce*2.s4.t",
      "q::ConvLayer_SpaceToDepth_stride2.tcm ConvLayer_SpaceToDepth_stride2.tcm@Cg*2.s4",
      "q::ConvLayer_SpaceToDepth_stride2 ConvLayer_SpaceToDepth_stride2@Cg*2.s4",
      "q::ConvLayer_SpaceToDepth_stride2.tcm ConvLayer_SpaceToDepth_stride2.tcm@Cg*2.s4.t",
      "q::ConvLayer.opt.inconv_im2col.tcm ConvLayer.opt.inconv_im2col.tcm@Ce.Fe.s4.t",
      "q::ConvLayer.opt.inconv_im2col.tcm ConvLayer.opt.inconv_im2col.tcm@Cg.Fg.s4.t",
      "q::ConvLayer.opt.inconv_im2col ConvLayer.opt.inconv_im2col@ce.fe.s4.t",
      "q::ConvLayer.opt.inconv_im2col ConvLayer.opt.inconv_im2col@cg.fg.s4.t",
      "q::ConvLayer.opt.inconv_im2col_cast.tcm ConvLayer.opt.inconv_im2col_cast.tcm@Ce.Ff.s4.t",
      "q::ConvLayer.opt.inconv_im2col_cast ConvLayer.opt.inconv_im2col_cast@ce.ff.s4.t",
  };
  // Equality works in both directions: a signature dropped from the registration fails, and so
  // does one added there without a row here.
  EXPECT_EQ(registered_in("conv/fp16_conv_staging.cpp"), row_set(rows));
}

}  // namespace
}  // namespace fp16_conv_staging_test
}  // namespace ops_int_test
