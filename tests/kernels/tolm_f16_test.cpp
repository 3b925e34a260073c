// The float16 1x1 Tolm kernels on the host unit against a direct convolution
// summed in float32 in the unit's order (input chunk, channel), bias added,
// rounded once to float16, at the valid output positions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "platform/test_tolm.h"
#include "tests/kernels/tolm_fixture.h"
#include "tolm_kernels.h"
#include "tolm_params.h"

namespace {

using tolm_test::TolmTensor;
using tolm_test::up;
using zp_platform::TolmOp;

uint16_t to_half(float f) {
  if (f == 0) return std::signbit(f) ? 0x8000 : 0;
  const uint16_t sign = f < 0 ? 0x8000 : 0;
  const double a = std::fabs(double(f));
  int e = 0;
  const double m = std::frexp(a, &e);
  if (e - 1 < -14) {  // subnormal: multiples of 2^-24
    const double q = std::nearbyint(std::ldexp(a, 24));
    return uint16_t(sign | uint32_t(q));
  }
  double r = std::nearbyint(std::ldexp(m, 11));
  if (r == 2048) {
    r = 1024;
    ++e;
  }
  if (e - 1 > 15) return sign | 0x7C00;
  return uint16_t(sign | ((e - 1 + 15) << 10) | (uint32_t(r) & 1023));
}
float from_half(uint16_t h) {
  const int e = (h >> 10) & 31, m = h & 1023;
  if (e == 31) return m ? NAN : (h & 0x8000 ? -INFINITY : INFINITY);
  const double v = e ? std::ldexp(1024 + m, e - 25) : std::ldexp(m, -24);
  return float(h & 0x8000 ? -v : v);
}

enum class Gen { First, Second };

struct Case {
  Gen gen = Gen::First;
  uint32_t in_d = 32, out_d = 32, h = 8, w = 4, y0 = 0, px = 0;
  uint32_t flags = 0;  // bit 4: clamp (first generation)
  uint32_t n = 1;      // conversion passes (second generation)
  float scale = 1.0f;
  uint32_t seed = 1;
};

std::string name_of(const Case& s) {
  return std::string(s.gen == Gen::First ? "gen1" : "v73") + " in " + std::to_string(s.in_d) + " out " +
         std::to_string(s.out_d) + " " + std::to_string(s.h) + "x" + std::to_string(s.w) + " y0 " +
         std::to_string(s.y0) + " px " + std::to_string(s.px) + " flags " + std::to_string(s.flags) + " n " +
         std::to_string(s.n);
}

struct alignas(256) Block {
  uint32_t scale[32];
  uint32_t bias[32];
};

class Problem {
 public:
  explicit Problem(const Case& s) : s_(s) {
    in_ = std::make_unique<TolmTensor>(2, s.h, s.w, s.in_d, s.seed * 11 + 1, s.y0, s.px);
    out_ = std::make_unique<TolmTensor>(2, s.h, s.w, s.out_d, s.seed * 17 + 3);
    out_->padding_open();
    std::mt19937 rng(s.seed * 13 + 2);
    auto rnd = [&](int span, float div) { return to_half(float(int(rng() % (2 * span + 1)) - span) / div); };
    for (uint32_t r = 0; r < s.h; ++r)
      for (uint32_t c = 0; c < s.w; ++c)
        for (uint32_t k = 0; k < s.in_d; ++k) in_->set(r, c, k, rnd(1000, 256.0f));
    // Packed weights: 128-byte rows of 32 outputs x 2 inputs, row
    // (o / 32) (D / 2) + i / 2, value (i, o) at 4 (o mod 32) + 2 (i mod 2); a
    // whole input chunk is one 2,048-byte block.
    const uint32_t nc = up(s.in_d, 32) / 32, oc = up(s.out_d, 32) / 32;
    wt_.assign(size_t(s.in_d) * s.out_d, 0);
    wbytes_.assign(size_t(nc) * oc * 2048 + 4096, 0);
    for (uint32_t i = 0; i < s.in_d; ++i)
      for (uint32_t o = 0; o < s.out_d; ++o) {
        const uint16_t h = rnd(256, 256.0f);
        wt_[size_t(i) * s.out_d + o] = h;
        const size_t at = (size_t(o / 32) * (s.in_d / 2) + i / 2) * 128 + 4 * (o % 32) + 2 * (i % 2);
        wbytes_[at] = uint8_t(h);
        wbytes_[at + 1] = uint8_t(h >> 8);
      }
    // First generation: 128-byte blocks of bias words; later: per chunk and pass
    // 32 scale words (float16 in the low half), 32 bias words (high half).
    bias_.assign(size_t(oc) * std::max<uint32_t>(s.n, 1) + 4, Block{});
    for (uint32_t g = 0; g < oc; ++g)
      for (uint32_t pass = 0; pass < s.n; ++pass)
        for (uint32_t k = 0; k < 32; ++k) {
          const uint16_t b = rnd(400, 64.0f);
          if (s.gen == Gen::First) {
            reinterpret_cast<uint32_t*>(bias_.data())[32 * g + k] = uint32_t(b) << 16 | 0x380;
          } else {
            Block& B = bias_[g * s.n + pass];
            B.scale[k] = to_half(pass ? s.scale * 0.5f : s.scale);
            B.bias[k] = uint32_t(b) << 16;
          }
        }
    std::memset(&params_, 0, sizeof params_);
    const uint32_t srow = (8 - s.y0) & 7;
    const uint32_t ox = 2 * ((4 - s.px) & 3);
    // The float16 ops' layout code: 16-bit elements, two-byte weights.
    set_tolm_params_conv1x1(&params_, 0x70F, s.in_d, ox, srow, s.flags);
    conv_ = {s.n};
    for (uint32_t i = 0; i < s.n; ++i) conv_.push_back(0x400 + i);
    expect();
  }

  float act(uint32_t r, uint32_t c, uint32_t i) const { return from_half(uint16_t(in_->get(r, c, i))); }
  float wt(uint32_t i, uint32_t o) const { return from_half(wt_[size_t(i) * s_.out_d + o]); }
  uint32_t bias_word(uint32_t o, uint32_t pass) const {
    if (s_.gen == Gen::First) return reinterpret_cast<const uint32_t*>(bias_.data())[o];
    return bias_[(o / 32) * s_.n + pass].bias[o % 32];
  }

  void expect() {
    for (uint32_t r = 0; r < s_.h; ++r)
      for (uint32_t c = 0; c < s_.w; ++c)
        for (uint32_t o = 0; o < s_.out_d; ++o) {
          float sum = 0;
          for (uint32_t i = 0; i < s_.in_d; ++i) sum += act(r, c, i) * wt(i, o);
          uint16_t v = 0;
          if (s_.gen == Gen::First) {
            float x = sum + from_half(uint16_t(bias_word(o, 0) >> 16));
            if ((s_.flags & 16) && x < 0) x = 0;
            v = to_half(x);
          } else {
            for (uint32_t pass = 0; pass < s_.n; ++pass) {
              const float sc = from_half(uint16_t(bias_[(o / 32) * s_.n + pass].scale[o % 32]));
              const uint16_t x = to_half(sum * sc + from_half(uint16_t(bias_word(o, pass) >> 16)));
              if (pass == 0 || from_half(x) > from_half(v)) v = x;
            }
          }
          if (from_half(v) < 0) ++negatives_;
          out_->expect(r, c, o, v);
        }
  }

  template <typename K>
  void run(K k) {
    const CroutonBatchDesc od = out_->out_desc();
    const CroutonBatchDesc id = in_->in_desc();
    k(&od, &id, wbytes_.data(), bias_.data(), &params_, conv_.data());
  }
  void check(const std::string& what) {
    EXPECT_TOLM_OK(*out_, what);
    EXPECT_TOLM_OK(*in_, what + " (input)");
  }
  uint32_t negatives() const { return negatives_; }
  TolmTensor& out() { return *out_; }
  const tolm_params& params() const { return params_; }

 private:
  Case s_;
  std::unique_ptr<TolmTensor> in_, out_;
  std::vector<uint16_t> wt_;
  std::vector<uint8_t> wbytes_;
  std::vector<Block> bias_;
  tolm_params params_{};
  std::vector<uint32_t> conv_;
  uint32_t negatives_ = 0;
};

void gen1_entry(const CroutonBatchDesc* o, const CroutonBatchDesc* i, const void* w, const void* b,
                const tolm_params* p, const uint32_t*) {
  tolm_convf16_1x1_stride1(o, i, w, b, p);
}
void gen1_unaligned(const CroutonBatchDesc* o, const CroutonBatchDesc* i, const void* w, const void* b,
                    const tolm_params* p, const uint32_t*) {
  tolm_convf16_1x1_stride1_unaligned(o, i, w, b, p);
}

class TolmF16 : public ::testing::Test {
 protected:
  void SetUp() override { zp_platform::tolm_reset(); }
  void TearDown() override {
    zp_platform::tolm_trace_enable(false);
    zp_platform::tolm_reset();
  }
};

std::vector<Case> shapes(Case base) {
  std::vector<Case> v;
  const uint32_t dims[][4] = {{32, 32, 8, 4}, {64, 32, 8, 8}, {40, 64, 11, 7}, {36, 48, 5, 9}, {96, 40, 16, 3}};
  uint32_t seed = base.seed;
  for (const auto& d : dims)
    for (uint32_t y0 : {0u, 3u})
      for (uint32_t px : {0u, 1u, 2u, 3u}) {
        Case c = base;
        c.in_d = d[0];
        c.out_d = d[1];
        c.h = d[2];
        c.w = d[3];
        c.y0 = y0;
        c.px = px;
        c.seed = ++seed;
        v.push_back(c);
      }
  return v;
}

TEST_F(TolmF16, FirstGenerationEqualsTheFloat32SumRoundedOnce) {
  for (uint32_t flags : {0u, 16u})
    for (const Case& s : shapes(Case{Gen::First, 32, 32, 8, 4, 0, 0, flags})) {
      Problem p(s);
      const bool unaligned = ((p.params().in_start_a | p.params().out_start) & 0x783) != 0;
      p.run(gen1_entry);
      p.check(name_of(s) + " entry");
      if (unaligned) {
        Problem q(s);
        q.run(gen1_unaligned);
        q.check(name_of(s) + " unaligned");
      }
    }
}

TEST_F(TolmF16, ClampBitWritesNoNegativeValueAndKeepsThemWithoutIt) {
  Case s{Gen::First, 64, 32, 8, 8, 2, 1, 0};
  Problem plain(s);
  ASSERT_GT(plain.negatives(), 100u);  // the case has negative results to keep
  plain.run(gen1_entry);
  plain.check("no clamp");
  s.flags = 16;
  Problem clamped(s);
  EXPECT_EQ(clamped.negatives(), 0u);
  clamped.run(gen1_entry);
  clamped.check("clamp");
}

TEST_F(TolmF16, SecondGenerationConvertsWithThePasses) {
  for (uint32_t n : {1u, 2u})
    for (float scale : {1.0f, 0.5f})
      for (const Case& s : shapes(Case{Gen::Second, 32, 32, 8, 4, 0, 0, 0, n, scale, 40})) {
        Problem p(s);
        p.run(tolm_v73_convf16_1x1_stride1);
        p.check(name_of(s));
        Problem q(s);
        q.run(tolm_v73_convf16_1x1_stride1_unaligned);
        q.check(name_of(s) + " unaligned");
      }
}

TEST_F(TolmF16, WeightsStepByWholeBlocksAndBiasOneBlockPerChunk) {
  Case s{Gen::First, 72, 64, 8, 4, 0, 0, 0};
  Problem p(s);
  zp_platform::tolm_trace_enable(true);
  p.run(gen1_entry);
  p.check("trace");
  std::vector<uint32_t> ranges, bias;
  for (const auto& e : zp_platform::tolm_trace()) {
    if (e.op == TolmOp::WtLoad) ranges.push_back(e.b);
    if (e.op == TolmOp::BiasLoad) bias.push_back(e.a);
  }
  // Per window three chunks: two full blocks, the last with wt_range_a.
  ASSERT_GE(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], 0x7FFu);
  EXPECT_EQ(ranges[1], 0x7FFu);
  EXPECT_EQ(ranges[2], p.params().wt_range_a);
  ASSERT_EQ(bias.size(), 2u);
  EXPECT_EQ(bias[1] - bias[0], 128u);
}

}  // namespace
