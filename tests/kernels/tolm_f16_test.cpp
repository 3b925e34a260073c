// The float16 Tolm kernels on the host unit against a direct convolution
// summed in float32 in the unit's order (1x1: input chunk, channel; larger
// filters: the taps on the column tile before first, then input chunk, tap in
// weight order, channel), bias added, rounded once to float16, at the valid
// output positions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "tests/support/aligned_bytes.h"
#include "platform/test_tolm.h"
#include "space_depth.h"
#include "tests/kernels/tolm_fixture.h"
#include "tolm_kernels.h"
#include "tolm_params.h"
#include "weight_layout.h"

namespace tolm_f16_test {
namespace {

using tolm_test::TolmTensor;
using tolm_test::up;
using tolm_test::write_f16_weight_blocks;
using zp_platform::TolmOp;

using tolm_test::from_half;
using tolm_test::to_half;

enum class Gen { First, Second };

struct Case {
  Gen gen = Gen::First;
  uint32_t in_d = 32, out_d = 32, h = 8, w = 4, y0 = 0, px = 0;
  uint32_t flags = 0;  // bit 4: clamp (first generation)
  uint32_t n = 1;      // conversion passes (second generation)
  float scale = 1.0f;
  uint32_t seed = 1;
  // Weights of w_d input channels (0: in_d), named in the record's flags
  // bits 13-29 when set; channels past in_d meet no input. Plain weights
  // take 2,048-byte blocks of 32 x 32 channels, else the packed rows.
  uint32_t w_d = 0;
  bool plain = false;
};

std::string name_of(const Case& s) {
  return std::string(s.gen == Gen::First ? "gen1" : "v73") + " in " + std::to_string(s.in_d) + " out " +
         std::to_string(s.out_d) + " " + std::to_string(s.h) + "x" + std::to_string(s.w) + " y0 " +
         std::to_string(s.y0) + " px " + std::to_string(s.px) + " flags " + std::to_string(s.flags) + " n " +
         std::to_string(s.n) + (s.w_d ? " weights in " + std::to_string(s.w_d) : "") + (s.plain ? " plain" : "");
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
    // whole input chunk is one 2,048-byte block. Plain ones: block
    // (o / 32) ceil(D / 32) + i / 32, value (i, o) at 128 ((i mod 32) / 2) +
    // 4 (o mod 32) + 2 (i mod 2).
    const uint32_t D = wdepth(), nc = up(D, 32) / 32, oc = up(s.out_d, 32) / 32;
    wt_.assign(size_t(D) * s.out_d, 0);
    wbytes_.assign(size_t(nc) * oc * 2048 + 4096, 0);
    for (uint32_t i = 0; i < D; ++i)
      for (uint32_t o = 0; o < s.out_d; ++o) {
        const uint16_t h = rnd(256, 256.0f);
        wt_[size_t(i) * s.out_d + o] = h;
        const size_t at = s.plain ? (size_t(o / 32) * nc + i / 32) * 2048 + 128 * ((i % 32) / 2) + 4 * (o % 32) +
                                        2 * (i % 2)
                                  : (size_t(o / 32) * (D / 2) + i / 2) * 128 + 4 * (o % 32) + 2 * (i % 2);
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
    set_tolm_params_conv1x1(&params_, 0x70F, D, ox, srow, s.flags);
    if (s.w_d != 0) params_.flags |= s.plain ? nc << 13 : (1u << 30) | (D / 2) << 13;
    conv_ = {s.n};
    for (uint32_t i = 0; i < s.n; ++i) conv_.push_back(0x400 + i);
    expect();
  }

  uint32_t wdepth() const { return s_.w_d != 0 ? s_.w_d : s_.in_d; }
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
  zp_test::BlockBytes wbytes_;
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

// Weights deeper than the input, named in the record (plain: their input
// chunks; packed, bit 30: their channel pairs): each output chunk's weights
// lie where the stored layout puts them, the input's chunks at their places
// among the weights' own, each a whole chunk (packed 40 over 32 too: the
// input's last chunk is not the weights' last). Both generations, two
// output chunks, aligned and shifted positions.
TEST_F(TolmF16, WeightsDeeperThanTheInputAreReadAtTheirStoredPlaces) {
  const struct {
    uint32_t in_d, w_d;
    bool plain;
  } cases[] = {{32, 64, true}, {32, 96, true}, {64, 96, true}, {32, 64, false}, {64, 96, false}, {32, 40, false}};
  uint32_t seed = 70;
  for (auto const& c : cases)
    for (Gen gen : {Gen::First, Gen::Second})
      for (auto [y0, px] : {std::pair{0u, 0u}, {3u, 1u}}) {
        Case s{gen, c.in_d, 64, 8, 8, y0, px};
        s.w_d = c.w_d, s.plain = c.plain, s.seed = seed++;
        Problem p(s);
        if (gen == Gen::First) p.run(gen1_entry);
        else p.run(tolm_v73_convf16_1x1_stride1);
        p.check(name_of(s));
      }
}

// Larger filters: stride 1 (fw up to 4, one column part) and stride 2 over
// phases from the space-to-depth kernel, weights by the float16 weight-layout
// kernels, second generation. Values carry full float16 mantissas so that the
// order of the float32 sum shows.
struct WinCase {
  uint32_t stride = 1;  // 2: four phases, or two for 1xN (fh 1) and Nx1 (fw 1)
  uint32_t fh = 3, fw = 3, in_d = 32, out_d = 32, h = 8, w = 5, y0 = 0, x0 = 0, n = 1;
  uint32_t dh = 0, dw = 0;  // dilations (0: not dilated)
  bool gen1 = false;        // first generation: 128-byte bias blocks, stores clamped with flags bit 4
  uint32_t flags = 0;
  uint32_t seed = 1;
  uint32_t w_d = 0;  // the weights' input depth (0: in_d); channels past in_d meet no input
};

uint32_t weight_depth(const WinCase& s) { return s.w_d != 0 ? s.w_d : s.in_d; }

std::string win_name(const WinCase& s) {
  return "stride " + std::to_string(s.stride) + " " + std::to_string(s.fh) + "x" + std::to_string(s.fw) + " in " +
         std::to_string(s.in_d) + " out " + std::to_string(s.out_d) + " " + std::to_string(s.h) + "x" +
         std::to_string(s.w) + " y0 " + std::to_string(s.y0) + " x0 " + std::to_string(s.x0) + " n " +
         std::to_string(s.n) + (s.w_d ? " weights in " + std::to_string(s.w_d) : "") + " flags " +
         std::to_string(s.flags);
}

class WinProblem {
 public:
  explicit WinProblem(const WinCase& s, bool unit_order = true) : s_(s), unit_order_(unit_order) {
    const uint32_t st = s.stride;
    in_ = std::make_unique<TolmTensor>(2, in_h(), in_w(), s.in_d, s.seed * 11 + 1, s.y0, s.x0);
    std::mt19937 rng(s.seed * 13 + 2);
    auto rnd = [&](float span) { return to_half(span * (float(rng() % 2000001) / 1000000.0f - 1.0f)); };
    // The channels past the depth hold zeros, as a crouton's padding does (a
    // float16 pattern there could be a NaN that a zero weight keeps).
    for (uint32_t r = 0; r < in_h(); ++r)
      for (uint32_t c = 0; c < in_w(); ++c)
        for (uint32_t k = 0; k < up(s.in_d, 32); ++k) in_->set(r, c, k, k < s.in_d ? rnd(4.0f) : 0);
    out_ = std::make_unique<TolmTensor>(2, s.h, s.w, s.out_d, s.seed * 17 + 3);
    out_->padding_open();
    const size_t taps = size_t(s.fh) * s.fw;
    const uint32_t wd = weight_depth(s);
    wt_.assign(taps * wd * s.out_d, 0);
    for (auto& w : wt_) w = rnd(1.0f);
    const uint32_t nc = up(wd, 32) / 32, oc = up(s.out_d, 32) / 32;
    wbytes_.assign(taps * nc * oc * 2048 + 4096, 0);
    // The stored layout; at stride 2 each parity sub-filter a filter of its own.
    write_f16_weight_blocks(wbytes_.data(), wt_, s.fw, wd, s.out_d, filters());
    if (st != 1) split_phases();
    bias_.assign(size_t(oc) * s.n + 4, Block{});
    for (uint32_t g = 0; g < oc; ++g)
      for (uint32_t pass = 0; pass < s.n; ++pass)
        for (uint32_t k = 0; k < 32; ++k) {
          Block& B = bias_[g * s.n + pass];
          B.scale[k] = to_half(pass ? 0.5f : 1.0f);
          B.bias[k] = uint32_t(rnd(6.0f)) << 16;
          // First generation: 128-byte blocks of 32 bias words per chunk.
          if (s.gen1) reinterpret_cast<uint32_t*>(bias_.data())[32 * g + k] = uint32_t(rnd(6.0f)) << 16 | 0x380;
        }
    std::memset(&params_, 0, sizeof params_);
    if (s.dh) {
      set_tolm_params_dilatedConv(&params_, 0x70F, s.fh, s.fw, s.in_d, 0, s.flags);
      make_taps();
    } else if (st == 1) {
      const uint32_t cc = 2 * ((1 - s.fw - 4 * s.y0 - s.x0) & 3);
      set_tolm_params_stride1(&params_, 0x70F, s.fh, s.fw, wd, cc, (8 - s.y0) & 7,
                              (s.y0 ? 8u : 0u) | (s.x0 ? 4u : 0u) | s.flags);
    } else {
      set_tolm_params_stride2(&params_, 0x70F, s.fh, s.fw, wd, 2 * ((0u - (s.fw - 1) / 2) & 3), s.flags);
    }
    conv_ = {s.n};
    for (uint32_t i = 0; i < s.n; ++i) conv_.push_back(0x400 + i);
    expect();
  }

  template <typename K>
  void run(K k) {
    const CroutonBatchDesc od = out_->out_desc(), id = phases_ ? phases_->out_desc() : in_->in_desc();
    k(&od, &id, wbytes_.data(), bias_.data(), &params_, conv_.data());
  }
  void run_dilated() {
    const CroutonBatchDesc od = out_->out_desc(), id = in_->in_desc();
    if (s_.gen1) tolm_convf16_dilate_stride1(&od, &id, wbytes_.data(), bias_.data(), &params_, taps_.data());
    else tolm_v73_convf16_dilate_stride1(&od, &id, wbytes_.data(), bias_.data(), &params_, taps_.data(), conv_.data());
  }
  void check(const std::string& what) {
    EXPECT_TOLM_OK(*out_, what);
    EXPECT_TOLM_OK(*in_, what + " (input)");
  }
  TolmTensor& out() { return *out_; }
  uint32_t negatives() const { return negatives_; }

 private:
  uint32_t dh() const { return s_.dh ? s_.dh : 1; }
  uint32_t dw() const { return s_.dw ? s_.dw : 1; }
  uint32_t in_h() const { return s_.stride * (s_.h - 1) + dh() * (s_.fh - 1) + 1; }
  uint32_t in_w() const { return s_.stride * (s_.w - 1) + dw() * (s_.fw - 1) + 1; }
  // The 16-bit tap table of the dilated op (4-column tiles).
  void make_taps() {
    const CroutonBatchDesc id = in_->in_desc();
    taps_ = {s_.fw, s_.fh};
    uint32_t prev = 0;
    for (uint32_t e = 0; e < s_.fw; ++e) {
      const uint32_t c = s_.dw * (s_.fw - 1 - e) + s_.x0;
      const uint32_t code = ((2 * c) & 2) | ((0u - 64 * c) & 128);
      taps_.push_back((c + 3) / 4 * id.depth_blocks);
      taps_.push_back(code ^ prev);
      prev = code;
    }
    for (uint32_t i = 0; i < s_.fh; ++i) {
      const uint32_t r = s_.y0 + s_.dh * i;
      taps_.push_back(r / 8 * id.row_blocks);
      taps_.push_back(r % 8);
    }
  }
  uint32_t phase_count() const { return s_.fh == 1 || s_.fw == 1 ? 2 : 4; }
  // Odd filter widths take the odd-column phases one column shifted.
  void split_phases() {
    const uint32_t ra = (s_.fh + 1) / 2, a = (s_.fw + 1) / 2;
    phases_ = std::make_unique<TolmTensor>(2, s_.h + ra - 1, s_.w + a, phase_count() * up(s_.in_d, 32), 99);
    const CroutonBatchDesc dst = phases_->out_desc(), src = in_->in_desc();
    const int32_t shift = s_.fw % 2;
    if (s_.fh == 1) space1x2todepth_h_stride2(&dst, &src, 0, shift);
    else if (s_.fw == 1) space2x1todepth_h_stride2(&dst, &src, 0, 0);
    else space2x2todepth_h_stride2(&dst, &src, 0, shift);
  }
  float act(uint32_t r, uint32_t c, uint32_t i) const { return from_half(uint16_t(in_->get(r, c, i))); }
  float wt(uint32_t i, uint32_t j, uint32_t ci, uint32_t o) const {
    return from_half(wt_[((size_t(i) * s_.fw + j) * weight_depth(s_) + ci) * s_.out_d + o]);
  }

  struct Term {
    uint32_t tile;  // the column tile of the input element
    float x, w;
  };
  // The taps (i, j) in weight order: the stored layout's at stride 1 (rows,
  // then columns ascending: block (h fw + w) of an input chunk); the dilated
  // packer's, columns reversed; at stride 2 the parity sub-filters (even
  // rows by even columns, even by odd, odd by even, odd by odd), each rows
  // ascending, columns ascending.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> filters() const {
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> v;
    if (s_.stride == 1) {
      v.emplace_back();
      for (uint32_t i = 0; i < s_.fh; ++i)
        for (uint32_t k = 0; k < s_.fw; ++k) v.back().push_back({i, s_.dh ? s_.fw - 1 - k : k});
      return v;
    }
    for (uint32_t pi = 0; pi < 2; ++pi)
      for (uint32_t pj = 0; pj < 2; ++pj) {
        v.emplace_back();
        for (uint32_t i = pi; i < s_.fh; i += 2)
          for (uint32_t j = pj; j < s_.fw; j += 2) v.back().push_back({i, j});
      }
    return v;
  }
  std::vector<std::pair<uint32_t, uint32_t>> weight_order() const {
    std::vector<std::pair<uint32_t, uint32_t>> order;
    for (const auto& f : filters()) order.insert(order.end(), f.begin(), f.end());
    return order;
  }

  // Output (r, c)'s products in the unit's order before the sort by tile: input
  // chunk, then the runs (walks or phases) in weight order, then channel.
  std::vector<Term> terms(uint32_t r, uint32_t c, uint32_t o) const {
    std::vector<Term> v;
    const uint32_t nc = up(s_.in_d, 32) / 32;
    const std::vector<std::pair<uint32_t, uint32_t>> order = weight_order();
    if (s_.dh) {
      // Dilated: tap in table order, input chunk, channel.
      for (auto [i, j] : order)
        for (uint32_t ci = 0; ci < s_.in_d; ++ci)
          v.push_back({0, act(r + s_.dh * i, c + s_.dw * j, ci), wt(i, j, ci, o)});
      return v;
    }
    for (uint32_t ch = 0; ch < nc; ++ch)
      for (auto [i, j] : order)
        for (uint32_t ci = 32 * ch; ci < std::min(32 * ch + 32, s_.in_d); ++ci) {
          // The element's column in its (phase) region, from the tile origin.
          const uint32_t pc = s_.stride == 1 ? s_.x0 + c + j : c + j / 2 + ((j % 2) && (s_.fw % 2) ? 1 : 0);
          v.push_back({pc / 4, act(s_.stride * r + i, s_.stride * c + j, ci), wt(i, j, ci, o)});
        }
    return v;
  }

  void expect() {
    for (uint32_t r = 0; r < s_.h; ++r)
      for (uint32_t c = 0; c < s_.w; ++c)
        for (uint32_t o = 0; o < s_.out_d; ++o) {
          std::vector<Term> t = terms(r, c, o);
          if (unit_order_)
            std::stable_sort(t.begin(), t.end(), [](Term const& a, Term const& b) { return a.tile < b.tile; });
          float sum = 0;
          for (auto const& e : t) sum += e.x * e.w;
          uint16_t v = 0;
          if (s_.gen1) {
            float x = sum + from_half(uint16_t(reinterpret_cast<const uint32_t*>(bias_.data())[o] >> 16));
            if ((s_.flags & 16) && x < 0) x = 0;
            v = to_half(x);
            negatives_ += from_half(v) < 0;
          }
          for (uint32_t pass = 0; pass < (s_.gen1 ? 0 : s_.n); ++pass) {
            const Block& B = bias_[(o / 32) * s_.n + pass];
            const uint16_t x = to_half(sum * from_half(uint16_t(B.scale[o % 32])) +
                                       from_half(uint16_t(B.bias[o % 32] >> 16)));
            if (pass == 0 || from_half(x) > from_half(v)) v = x;
          }
          out_->expect(r, c, o, v);
        }
  }

  WinCase s_;
  bool unit_order_;
  std::unique_ptr<TolmTensor> in_, out_, phases_;
  std::vector<uint16_t> wt_;
  zp_test::BlockBytes wbytes_;
  std::vector<Block> bias_;
  tolm_params params_{};
  std::vector<uint32_t> conv_, taps_;
  uint32_t negatives_ = 0;
};

TEST_F(TolmF16, LargerFiltersStrideOneEqualTheFloat32SumInTheUnitsOrder) {
  uint32_t seed = 1;
  for (auto [fh, fw] : {std::pair{3u, 3u}, {1u, 3u}, {3u, 1u}, {4u, 4u}, {2u, 2u}})
    for (uint32_t y0 : {0u, 7u, 8u - (fh > 1 ? fh - 1 : 1), 8u - fh})
      for (uint32_t x0 : {0u, 3u, 4u - (fw > 1 ? fw - 1 : 1)}) {
        if ((y0 && fh == 1) || (x0 && fw == 1)) continue;
        for (uint32_t n : {1u, 2u}) {
          WinCase s;
          s.fh = fh, s.fw = fw, s.y0 = y0, s.x0 = x0 % 4, s.n = n, s.in_d = seed % 2 ? 64 : 40;
          s.out_d = seed % 3 ? 32 : 48, s.h = 9, s.w = 6, s.seed = seed++;
          WinProblem p(s);
          p.run(tolm_v73_convf16_stride1);
          p.check(win_name(s));
        }
      }
}

// The order is what the header states: the sum in plain chunk-major order
// differs in some outputs.
TEST_F(TolmF16, TheStatedOrderIsTheOneThatMatches) {
  WinCase s;
  s.fh = 3, s.fw = 3, s.in_d = 64, s.h = 8, s.w = 8, s.x0 = 3;
  WinProblem plain(s, false);
  plain.run(tolm_v73_convf16_stride1);
  EXPECT_NE(plain.out().diff(), -1) << "the case does not tell the orders apart";
}

TEST_F(TolmF16, LargerFiltersStrideTwoOverPhases) {
  uint32_t seed = 1;
  const struct {
    uint32_t fh, fw;
    void (*k)(TOLM_ARGS6);
  } cases[] = {{3, 3, tolm_v73_convf16_stride2}, {2, 2, tolm_v73_convf16_stride2}, {4, 3, tolm_v73_convf16_stride2},
               {1, 3, tolm_v73_convf16_1xN_stride2}, {3, 1, tolm_v73_convf16_Nx1_stride2}};
  for (auto const& c : cases) {
    WinCase s;
    s.stride = 2, s.fh = c.fh, s.fw = c.fw, s.in_d = 64, s.h = 7, s.w = 6, s.seed = seed++;
    WinProblem p(s);
    p.run(c.k);
    p.check(win_name(s));
  }
}

// A first-generation kernel in the later one's call form.
template <void (*K)(TOLM_ARGS5)>
void first_generation(TOLM_ARGS6) {
  (void)conv;
  K(out, in, weights, bias, params);
}

// Plain weights deeper than the input, their input chunks named in flags
// bits 13-29: each output chunk's blocks (at stride 2 each parity
// sub-filter's) lie where the weights' chunks put them, and the channels
// past the input's add nothing; both generations, two output chunks.
TEST_F(TolmF16, PlainWeightsDeeperThanTheInputAreReadByTheirOwnChunks) {
  using K6 = void (*)(TOLM_ARGS6);
  const struct {
    uint32_t stride, fh, fw, in_d, w_d;
    K6 v73, gen1;
  } cases[] = {
      {2, 3, 3, 32, 96, tolm_v73_convf16_stride2, first_generation<tolm_convf16_stride2>},
      {2, 5, 5, 64, 96, tolm_v73_convf16_stride2, first_generation<tolm_convf16_stride2>},
      {2, 4, 3, 40, 96, tolm_v73_convf16_stride2, first_generation<tolm_convf16_stride2>},
      {2, 1, 3, 32, 64, tolm_v73_convf16_1xN_stride2, first_generation<tolm_convf16_1xN_stride2>},
      {2, 3, 1, 32, 96, tolm_v73_convf16_Nx1_stride2, first_generation<tolm_convf16_Nx1_stride2>},
      {1, 3, 3, 32, 64, tolm_v73_convf16_stride1, first_generation<tolm_convf16_stride1>},
  };
  uint32_t seed = 40;
  for (auto const& c : cases)
    for (bool gen1 : {false, true}) {
      WinCase s;
      s.stride = c.stride, s.fh = c.fh, s.fw = c.fw, s.in_d = c.in_d, s.w_d = c.w_d, s.out_d = 48, s.h = 7, s.w = 6;
      s.gen1 = gen1, s.flags = (up(c.w_d, 32) / 32) << 13, s.seed = seed++;
      WinProblem p(s);
      p.run(gen1 ? c.gen1 : c.v73);
      p.check(win_name(s) + (gen1 ? " gen1" : ""));
    }
}

// The add kernel: per position exactly two table entries, each at its
// address OR 0x78 (channels 30 and 31) against 128-byte blocks at w and
// w + 128; the same positions for every output chunk.
TEST_F(TolmF16, AddIsTwoChunksAgainstTheirBlocksReadingTwoEntriesPerPosition) {
  const uint32_t h = 9, w = 6, out_d = 64, n = 2;
  TolmTensor in(2, h, w, 64, 5), out(2, h, w, out_d, 6);
  out.padding_open();
  std::mt19937 rng(8);
  auto rnd = [&](float span) { return to_half(span * (float(rng() % 2000001) / 1000000.0f - 1.0f)); };
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t c = 0; c < w; ++c)
      for (uint32_t k = 0; k < 64; ++k) in.set(r, c, k, rnd(4.0f));
  // Per output chunk two blocks of 2 inputs x 32 outputs, value (j, o) at 4 o + 2 j.
  zp_test::BlockBytes wbytes(256 * (out_d / 32) + 256, 0);
  std::vector<uint16_t> W(2 * 2 * out_d);  // [block][j][o]
  for (uint32_t g = 0; g < out_d / 32; ++g)
    for (uint32_t blk = 0; blk < 2; ++blk)
      for (uint32_t j = 0; j < 2; ++j)
        for (uint32_t o = 0; o < 32; ++o) {
          const uint16_t v = rnd(1.0f);
          W[(blk * 2 + j) * out_d + 32 * g + o] = v;
          const size_t at = 256 * g + 128 * blk + 4 * o + 2 * j;
          wbytes[at] = uint8_t(v);
          wbytes[at + 1] = uint8_t(v >> 8);
        }
  std::vector<Block> bias(size_t(out_d / 32) * n + 2, Block{});
  for (auto& B : bias)
    for (uint32_t k = 0; k < 32; ++k) {
      B.scale[k] = to_half(0.75f);
      B.bias[k] = uint32_t(rnd(3.0f)) << 16;
    }
  tolm_params p{};
  set_tolm_params_conv1x1(&p, 0x70F, 64, 0, 0, 0x20);
  p.wt_range_a = 127;
  const std::vector<uint32_t> conv = {n, 0x400, 0x401};
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t c = 0; c < w; ++c)
      for (uint32_t o = 0; o < out_d; ++o) {
        float sum = 0;
        for (uint32_t blk = 0; blk < 2; ++blk)
          for (uint32_t j = 0; j < 2; ++j)
            sum += from_half(uint16_t(in.get(r, c, 32 * blk + 30 + j))) * from_half(W[(blk * 2 + j) * out_d + o]);
        uint16_t v = 0;
        for (uint32_t pass = 0; pass < n; ++pass) {
          const Block& B = bias[(o / 32) * n + pass];
          const uint16_t x = to_half(sum * from_half(uint16_t(B.scale[o % 32])) + from_half(uint16_t(B.bias[o % 32] >> 16)));
          if (pass == 0 || from_half(x) > from_half(v)) v = x;
        }
        out.expect(r, c, o, v);
      }
  const CroutonBatchDesc od = out.out_desc(), id = in.in_desc();
  zp_platform::tolm_trace_enable(true);
  tolm_v73_add(&od, &id, wbytes.data(), bias.data(), &p, conv.data());
  EXPECT_TOLM_OK(out, "add");
  EXPECT_TOLM_OK(in, "add (input)");
  // Two activation loads per position and output chunk: the position's two
  // entries, the same for both output chunks.
  std::vector<uint32_t> loads;
  for (const auto& e : zp_platform::tolm_trace())
    if (e.op == TolmOp::ActLoad) loads.push_back(e.a);
  const uint32_t positions = 2 * 2;  // row blocks x 4-column windows (9 x 6)
  ASSERT_EQ(loads.size(), 2u * positions * (out_d / 32));
  for (size_t i = 0; i < loads.size(); ++i) {
    const size_t k = i % (2 * positions), pos = k / 2;
    const uint32_t at = uint32_t(pos / 2) * id.row_blocks + 2 * uint32_t(pos % 2) + uint32_t(k % 2);
    EXPECT_EQ(loads[i], in.entry(at) | 0x78u) << i;
  }
}

TEST_F(TolmF16, DilatedSumsByTapChunkAndChannel) {
  uint32_t seed = 1;
  for (uint32_t d = 1; d <= 4; ++d)
    for (uint32_t pad : {0u, 1u, 3u})
      for (uint32_t gen1 : {0u, 1u}) {
        WinCase s;
        s.dh = d, s.dw = 5 - d, s.y0 = pad + 4, s.x0 = pad, s.in_d = 40, s.out_d = 32, s.h = 9, s.w = 6;
        s.n = 1 + d % 2, s.gen1 = gen1 != 0, s.flags = gen1 && d % 2 ? 16 : 0;
        s.seed = seed++;
        WinProblem p(s);
        p.run_dilated();
        p.check(win_name(s) + " dilated " + std::to_string(d) + (gen1 ? " gen1" : ""));
      }
}

// First generation: float16 accumulator stores, clamped at zero with flags
// bit 4 and negatives kept without it.
TEST_F(TolmF16, FirstGenerationLargerFiltersClampWithBitFour) {
  uint32_t seed = 1;
  for (uint32_t flags : {0u, 16u})
    for (uint32_t stride : {1u, 2u})
      for (uint32_t x0 : {0u, 2u, 3u}) {
        if (stride == 2 && x0) continue;
        WinCase s;
        s.gen1 = true, s.flags = flags, s.stride = stride, s.x0 = x0, s.y0 = x0 ? 7 : 0, s.in_d = 64, s.h = 9, s.w = 6;
        s.seed = seed++;
        WinProblem p(s);
        if (flags) EXPECT_EQ(p.negatives(), 0u);
        else EXPECT_GT(p.negatives(), 50u);
        if (stride == 1) {
          p.run([](TOLM_ARGS6) { (void)conv; tolm_convf16_stride1(out, in, weights, bias, params); });
        } else {
          p.run([](TOLM_ARGS6) { (void)conv; tolm_convf16_stride2(out, in, weights, bias, params); });
        }
        p.check(win_name(s) + " gen1 flags " + std::to_string(flags));
      }
}

// Depthwise dilated: every tap of the table, the column codes not chained;
// an output region starting inside its tile keeps the columns before it.
TEST_F(TolmF16, DepthwiseDilatedKeepsTheColumnsBeforeTheOutputRegion) {
  uint32_t seed = 1;
  for (uint32_t d = 1; d <= 3; ++d)
    for (uint32_t ox : {0u, 1u, 3u})
      for (uint32_t flags : {0u, 16u}) {
        const uint32_t kh = 3, kw = 3, dh = d, dw = 4 - d, h = 9, w = 7, depth = 64, x0 = (ox + d) % 4, y0 = 5;
        TolmTensor in(2, h + dh * (kh - 1), w + dw * (kw - 1), depth, seed * 7 + 1, y0, x0);
        TolmTensor out(2, h, w, depth, seed * 7 + 2, 0, ox);
        out.padding_open();
        std::mt19937 rng(seed * 7 + 3);
        auto rnd = [&](float span) { return to_half(span * (float(rng() % 2000001) / 1000000.0f - 1.0f)); };
        for (uint32_t r = 0; r < h + dh * (kh - 1); ++r)
          for (uint32_t c = 0; c < w + dw * (kw - 1); ++c)
            for (uint32_t k = 0; k < depth; ++k) in.set(r, c, k, rnd(4.0f));
        // Per chunk, tap after tap in table order (rows, then columns rightmost
        // first), a 2,048-byte block holding the channel's weight on the diagonal.
        std::vector<uint16_t> wv(size_t(kh) * kw * depth);
        for (auto& x : wv) x = rnd(1.0f);
        zp_test::BlockBytes wb(size_t(depth / 32) * kh * kw * 2048 + 2048, 0);
        for (uint32_t g = 0; g < depth / 32; ++g)
          for (uint32_t i = 0; i < kh; ++i)
            for (uint32_t e = 0; e < kw; ++e)
              for (uint32_t o = 0; o < 32; ++o) {
                const uint16_t v = wv[(size_t(i) * kw + (kw - 1 - e)) * depth + 32 * g + o];
                const size_t at = (size_t(g) * kh * kw + i * kw + e) * 2048 + ((o / 2) % 16) * 128 + 4 * o + 2 * (o % 2);
                wb[at] = uint8_t(v);
                wb[at + 1] = uint8_t(v >> 8);
              }
        std::vector<uint32_t> bias(depth);
        for (auto& b : bias) b = uint32_t(rnd(6.0f)) << 16;
        const CroutonBatchDesc od = out.out_desc(), id = in.in_desc();
        std::vector<uint32_t> taps = {kw, kh};
        for (uint32_t e = 0; e < kw; ++e) {
          const uint32_t c = dw * (kw - 1 - e) + x0;
          taps.push_back((c + 3) / 4 * id.depth_blocks);
          taps.push_back(((2 * c) & 2) | ((0u - 64 * c) & 128));
        }
        for (uint32_t i = 0; i < kh; ++i) {
          const uint32_t r = y0 + dh * i;
          taps.push_back(r / 8 * id.row_blocks);
          taps.push_back(r % 8);
        }
        tolm_params p{};
        set_tolm_params_dilatedConv(&p, 0x70F, kh, kw, 32, 2 * ox, flags);
        for (uint32_t r = 0; r < h; ++r)
          for (uint32_t c = 0; c < w; ++c)
            for (uint32_t o = 0; o < depth; ++o) {
              float sum = 0;
              for (uint32_t i = 0; i < kh; ++i)
                for (uint32_t j = kw; j-- > 0;)
                  sum += from_half(uint16_t(in.get(r + dh * i, c + dw * j, o))) * from_half(wv[(size_t(i) * kw + j) * depth + o]);
              float x = sum + from_half(uint16_t(bias[o] >> 16));
              if ((flags & 16) && x < 0) x = 0;
              out.expect(r, c, o, to_half(x));
            }
        // The columns before the region in its first tiles.
        std::vector<std::pair<size_t, uint8_t>> before;
        for (uint32_t r = 0; r < h; ++r)
          for (uint32_t b = 0; b < ox; ++b)
            for (uint32_t k = 0; k < depth; ++k) {
              const size_t o0 = out.off(r, 0, k) - (128 * (ox / 2) + 2 * (ox % 2)) + 128 * (b / 2) + 2 * (b % 2);
              before.push_back({o0, uint8_t(out.value_at(o0))});
              before.push_back({o0 + 1, uint8_t(out.value_at(o0 + 1))});
            }
        tolm_dwconvf16_dilate_stride1(&od, &id, wb.data(), bias.data(), &p, taps.data());
        const std::string what = "d " + std::to_string(d) + " ox " + std::to_string(ox) + " flags " + std::to_string(flags);
        EXPECT_TOLM_OK(out, what);
        EXPECT_TOLM_OK(in, what + " (input)");
        for (auto [o0, v] : before) ASSERT_EQ(out.value_at(o0), v) << what << " byte " << o0;
        ++seed;
      }
}

}  // namespace
}  // namespace tolm_f16_test
