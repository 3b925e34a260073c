// The one-op float layer normalizations: their derived signatures, each
// through a serialized graph against a float model of its steps (float and
// 8-bit tensors), the all-zero entry, depth 1, per-position gamma, and the
// refusals that leave the output alone.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/norm/layernorm_ref.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace layernorm_ref_test {
namespace {

// The byte count must be a multiple of 4, because the copy takes b.size() bytes while v is sized
// by the rounded-down quotient. An empty buffer skips the copy.
std::vector<float> floats(std::vector<uint8_t> const& b) {
  std::vector<float> v(b.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), b.data(), b.size());
  return v;
}

TEST(LayerNormRefSignatures, TheRegisteredSignaturesAndSizeCodesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "norm/layernorm_ref.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      got[sig] = rec->impls[i].size_align_code & 0xFF;
      // The registered name is the part before '@' behind "q::", so LayerNorm@t*2 and
      // LayerNorm@t*4.ff.fi are two signatures of the one name q::LayerNorm.
      EXPECT_EQ("q::" + sig.substr(0, sig.find('@')), std::string(rec->names + rec->impls[i].name_off));
    }
  }
  const std::map<std::string, uint32_t> want = {
      {"LayerNorm@t*2", 0x42},
      {"LayerNormConst@t*5", 0x72},
      {"LayerNormMult@t*5", 0x72},
      {"LayerNorm@t*4.ff.fi", 0x82},
  };
  // Comparing whole maps makes an additional signature fail as well as a missing one.
  EXPECT_EQ(got, want);
}

// Plain and Mult take one mean and variance over a batch entry's H * W * D values. Const and
// Running take them over the depth of each position, Const with two passes and Running with an
// incremental mean.
enum class Form { Plain, Const, Mult, Running };

// The float model of each form over x [B, H, W, D] (b, h, w, d order).
std::vector<float> model(Form f, std::vector<float> const& x, uint32_t B, uint32_t H, uint32_t W, uint32_t D,
                         std::vector<float> const& g, std::vector<float> const& be, float eps) {
  std::vector<float> out(x.size());
  // Row-major offset, widened to size_t at the first factor. With H, W, D = 3, 4, 5 the position
  // (1, 2, 3, 4) gives ((3 + 2) * 4 + 3) * 5 + 4 = 119, the last of the 120 values of two batches.
  auto at = [&](uint32_t b, uint32_t h, uint32_t w, uint32_t d) { return ((size_t(b) * H + h) * W + w) * D + d; };
  if (f == Form::Plain || f == Form::Mult) {
    // Plain has no epsilon operand, so its constant is fixed here by its bits and the eps argument
    // is ignored.
    const float e = f == Form::Plain ? std::bit_cast<float>(0x322bcc77u) : eps;
    for (uint32_t b = 0; b < B; ++b) {
      const float n = float(H) * float(W) * float(D);
      float sum = 0;
      // Values are added in memory order. The float results are later compared for equality, so
      // another summation order could fail through rounding alone.
      for (uint32_t i = 0; i < H * W * D; ++i) sum += x[size_t(b) * H * W * D + i];
      const float mean = sum / n;
      float ss = 0;
      for (uint32_t i = 0; i < H * W * D; ++i) {
        const float v = x[size_t(b) * H * W * D + i] - mean;
        ss += v * v;
      }
      // The epsilon sits inside the root. An all-zero batch has ss = 0, so inv stays finite and
      // each x - mean of 0 gives an output of 0.
      const float inv = 1.0f / std::sqrt(ss / n + e);
      for (uint32_t i = 0; i < H * W * D; ++i) {
        const size_t k = size_t(b) * H * W * D + i;
        // Gamma and beta are indexed by i, the place inside one batch entry, so the batches share
        // them.
        out[k] = f == Form::Plain ? inv * (x[k] - mean) : be[i] + (inv * (x[k] - mean)) * g[i];
      }
    }
    return out;
  }
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w) {
        float mean = 0, var = 0;
        if (f == Form::Const) {
          float sum = 0;
          for (uint32_t d = 0; d < D; ++d) sum += x[at(b, h, w, d)];
          mean = sum / float(D);
          float ss = 0;
          for (uint32_t d = 0; d < D; ++d) ss += (x[at(b, h, w, d)] - mean) * (x[at(b, h, w, d)] - mean);
          const float inv = 1.0f / std::sqrt(ss / float(D) + eps);
          // Here gamma multiplies before inv, while Mult applies inv first. The two can round
          // differently, so the grouping has to stay as it is.
          for (uint32_t d = 0; d < D; ++d) out[at(b, h, w, d)] = be[d] + (g[d] * (x[at(b, h, w, d)] - mean)) * inv;
        } else {
          float k = 0, m2 = 0;
          for (uint32_t d = 0; d < D; ++d) {
            k += 1;
            // delta uses the mean before its update, and m2 multiplies it by the distance from the
            // mean after it. For depth values 1 and 3 the mean goes 1, 2 and m2 goes 0, (3 - 2) *
            // 2 = 2, so var = 2 / 2 = 1.
            const float delta = x[at(b, h, w, d)] - mean;
            mean += delta / k;
            m2 += (x[at(b, h, w, d)] - mean) * delta;
          }
          var = m2 / float(D);
          const float sd = std::sqrt(eps + var);
          // This form divides by the deviation instead of multiplying by a reciprocal, which can
          // differ in the last bit.
          for (uint32_t d = 0; d < D; ++d) out[at(b, h, w, d)] = ((x[at(b, h, w, d)] - mean) * g[d]) / sd + be[d];
        }
      }
  return out;
}

TEST(LayerNormRef, EachFormThroughAGraphAgainstItsModel) {
  OpRunner runner;
  std::mt19937 rng(22);
  struct Case {
    Form f;
    uint32_t B, H, W, D;
    bool zero_entry;  // batch 0 all zero
    bool tiny;        // a spread near epsilon
  };
  for (Case c : {Case{Form::Plain, 2, 3, 4, 5, true, false}, {Form::Plain, 1, 2, 2, 2, false, true},
                 {Form::Const, 2, 3, 4, 5, false, false}, {Form::Const, 1, 3, 4, 1, false, false},
                 {Form::Mult, 2, 3, 4, 5, false, false}, {Form::Running, 2, 3, 4, 6, false, false},
                 {Form::Running, 1, 2, 3, 1, false, false}}) {
    SCOPED_TRACE(int(c.f));
    const uint32_t B = c.B, H = c.H, W = c.W, D = c.D;
    std::vector<float> x(size_t(B) * H * W * D);
    // The tiny pattern alternates 0 and 1e-4, a mean of 5e-5 and a variance of 2.5e-9. The other
    // inputs lie within about 3.33 of zero.
    for (size_t i = 0; i < x.size(); ++i)
      x[i] = c.tiny ? (i % 2 ? 1e-4f : 0.0f) : (float(rng() % 2001) - 1000.0f) / 300.0f;
    if (c.zero_entry) std::fill(x.begin(), x.begin() + H * W * D, 0.0f);
    // Mult reads one gamma and beta per value of a batch entry; the other forms that use them read
    // one per depth index.
    const uint32_t gd = c.f == Form::Mult ? H * W * D : D;
    std::vector<float> g(gd), be(gd);
    for (uint32_t i = 0; i < gd; ++i) {
      g[i] = 0.5f + float(rng() % 100) / 100.0f;
      be[i] = float(rng() % 100) / 50.0f - 1.0f;
    }
    const std::vector<uint32_t> gdims = c.f == Form::Mult ? std::vector<uint32_t>{1, H, W, D}
                                                          : std::vector<uint32_t>{1, 1, 1, D};
    const float eps = 1e-3f;
    const std::vector<float> want = model(c.f, x, B, H, W, D, g, be, eps);
    // Float in and out, then 8-bit codes in and out.
    for (bool codes : {false, true}) {
      SCOPED_TRACE(codes);
      const float s_in = 0.05f, s_out = 0.02f;
      const int32_t off = 128;
      std::vector<float> xr = x;
      OpTensor in = konst("ff", {B, H, W, D}, bytes_of(x));
      if (codes) {
        std::vector<uint8_t> q(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
          // An input of 1.0 becomes 20 + 128 = 148 and decodes back to 1.0. Inputs up to 3.33 use
          // codes 61 to 195, so the clamp does not act. The tiny pattern rounds to code 128
          // throughout and decodes to zeros.
          q[i] = uint8_t(std::clamp<long>(std::lrint(x[i] / s_in) + off, 0, 255));
          xr[i] = (float(q[i]) - off) * s_in;
        }
        in = konst("fB", {B, H, W, D}, q, off, s_in);
      }
      // The expected values are recomputed from the decoded inputs, so the input's own
      // quantization error is not charged to the op.
      const std::vector<float> w2 = codes ? model(c.f, xr, B, H, W, D, g, be, eps) : want;
      OpTensor gt = konst("ff", gdims, bytes_of(g)), bt = konst("ff", gdims, bytes_of(be));
      OpTensor et = konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{eps}));
      OpTensor out = codes ? result("fB", {B, H, W, D}, off, s_out) : result("ff", {B, H, W, D});
      OpRunner::Result r;
      if (c.f == Form::Plain) r = runner.run("LayerNorm@t*2", {in}, out);
      if (c.f == Form::Const) r = runner.run("LayerNormConst@t*5", {in, gt, bt, et}, out);
      if (c.f == Form::Mult) r = runner.run("LayerNormMult@t*5", {in, gt, bt, et}, out);
      if (c.f == Form::Running)
        r = runner.run("LayerNorm@t*4.ff.fi", {in, gt, bt, et, konst("fi", {1, 1, 1, 1})}, out);
      ASSERT_EQ(r.status, 0);
      if (!codes) {
        EXPECT_EQ(floats(r.elements), want);
      } else {
        ASSERT_EQ(r.elements.size(), x.size());
        for (size_t i = 0; i < x.size(); ++i) {
          const double q = std::clamp(double(w2[i]) / s_out + off, 0.0, 255.0);
          // Half a code is the most that rounding to nearest can cost, with ties allowed either
          // way. The extra 1e-3 covers the float arithmetic before it.
          EXPECT_LE(std::fabs(r.elements[i] - q), 0.5 + 1e-3) << i;
        }
      }
    }
    if (c.zero_entry) {
      for (size_t i = 0; i < H * W * D; ++i) EXPECT_EQ(want[i], 0.0f);
    }
    if (c.f == Form::Const && D == 1) {
      // With one value the mean equals it, so the gamma term is 0 whatever the epsilon, and beta
      // alone remains.
      for (float v : want) EXPECT_EQ(v, be[0]);
    }
  }
}

TEST(LayerNormRef, RefusalsLeaveTheOutputAlone) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in = ts.make<PlainFloatTensor>({1, 2, 3, 4});
  auto& out = ts.make<PlainFloatTensor>({1, 2, 3, 4});
  auto& small = ts.make<PlainFloatTensor>({1, 2, 3, 3});
  auto& g4 = ts.make<PlainFloatTensor>({1, 1, 1, 4});
  auto& g3 = ts.make<PlainFloatTensor>({1, 1, 1, 3});
  auto& ghw = ts.make<PlainFloatTensor>({1, 2, 3, 4});
  auto& e = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& e0 = ts.make<PlainFloatTensor>({1, 1, 1, 0});
  auto& unused = ts.make<Int32Tensor>({1, 1, 1, 1});
  EXPECT_EQ(layernorm_impl<Tensor>(small, in), 255);
  EXPECT_EQ(layernorm_const_impl<Tensor>(out, in, g3, g4, e), 255);
  EXPECT_EQ(layernorm_const_impl<Tensor>(out, in, g4, g3, e), 255);
  // The epsilon tensor has a zero extent, so it holds no element to read.
  EXPECT_EQ(layernorm_const_impl<Tensor>(out, in, g4, g4, e0), 255);
  EXPECT_EQ(layernorm_mult_impl<Tensor>(out, in, g4, ghw, e), 255);  // gamma without [0, h, w, d]
  EXPECT_EQ(layernorm_mult_impl<Tensor>(small, in, ghw, ghw, e), 255);
  EXPECT_EQ(layernorm_q16_impl_ref<Tensor>(out, in, g3, g4, e, unused), 255);
  EXPECT_EQ(layernorm_q16_impl_ref<Tensor>(small, in, g4, g4, e, unused), 255);
  // One check at the end covers the calls above because they share these two outputs; a write by
  // an earlier refusal would still show.
  EXPECT_TRUE(untouched(out));
  EXPECT_TRUE(untouched(small));
  EXPECT_TRUE(cap.contains("layernorm_ref:"));
}

}  // namespace
}  // namespace layernorm_ref_test
}  // namespace ops_int_test
