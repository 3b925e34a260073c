// The stride-1 Tolm kernels for larger filters on the host unit, against a
// direct convolution plus bias converted in the test, at the valid output
// positions; every other byte either is padding of a written tile or stays as
// it was. Operands as the convolution op builds them: weights by the
// weight-layout kernel (columns descending, packed taps below 32 channels),
// the record by set_tolm_params_stride1 with the builder's s and column
// argument.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/test_tolm.h"
#include "tests/kernels/tolm_fixture.h"
#include "tolm_kernels.h"
#include "tolm_params.h"
#include "weight_layout.h"

namespace {

using tolm_test::TolmTensor;
using tolm_test::up;

struct Case {
  uint32_t fh = 3, fw = 3, in_d = 32, out_d = 32, h = 8, w = 8;
  uint32_t y0 = 0, x0 = 0;  // the input region's first row and column in its tile
  uint32_t n = 1;
  bool grouped = false;  // flags bit 31: output chunk g reads input chunk g only
  bool sparse0 = false;  // the runs' range words in the compressed form, code 0
  uint32_t seed = 1;
};

std::string name_of(const Case& s) {
  return std::to_string(s.fh) + "x" + std::to_string(s.fw) + " in " + std::to_string(s.in_d) + " out " +
         std::to_string(s.out_d) + " " + std::to_string(s.h) + "x" + std::to_string(s.w) + " y0 " +
         std::to_string(s.y0) + " x0 " + std::to_string(s.x0) + " n " + std::to_string(s.n) + (s.grouped ? " grouped" : "") +
         (s.sparse0 ? " sparse" : "");
}

struct alignas(256) Block {
  uint32_t scale[32];
  int32_t bias[32];
};

class Problem {
 public:
  explicit Problem(const Case& s) : s_(s) {
    in_ = std::make_unique<TolmTensor>(1, s.h + s.fh - 1, s.w + s.fw - 1, s.in_d, s.seed * 11 + 1, s.y0, s.x0);
    in_->fill_random(s.seed * 13 + 2);
    out_ = std::make_unique<TolmTensor>(1, s.h, s.w, s.out_d, s.seed * 17 + 3);
    out_->padding_open();
    make_weights();
    make_bias();
    make_params();
    expect();
  }

  template <typename K>
  void run(K k) {
    const CroutonBatchDesc od = out_->out_desc(), id = in_->in_desc();
    k(&od, &id, wbytes_.data() + wpad_, blocks_.data(), &params_, conv_.data());
  }
  void check(const std::string& what) {
    EXPECT_TOLM_OK(*out_, what);
    EXPECT_TOLM_OK(*in_, what + " (input)");
    EXPECT_GT(distinct_, 16u) << what << ": the case checks arithmetic, not clamping";
  }
  TolmTensor& out() { return *out_; }
  const tolm_params& params() const { return params_; }

 private:
  bool used(uint32_t i, uint32_t o) const { return !s_.grouped || i / 32 == o / 32; }
  int32_t W(uint32_t r, uint32_t c, uint32_t i, uint32_t o) const {
    return wt_[((size_t(r) * s_.fw + c) * s_.in_d + i) * outP_ + o];
  }

  // u8 = 128 + v with multiplier 1.0 gives v back exactly. With grouping each
  // output chunk's runs are those of its own 32 input channels.
  void make_weights() {
    outP_ = up(s_.out_d, 32);
    const size_t taps = size_t(s_.fh) * s_.fw;
    wt_.assign(taps * s_.in_d * outP_, 0);
    std::mt19937 rng(s_.seed * 19 + 5);
    for (size_t t = 0; t < taps; ++t)
      for (uint32_t i = 0; i < s_.in_d; ++i)
        for (uint32_t o = 0; o < s_.out_d; ++o)
          if (used(i, o)) wt_[(t * s_.in_d + i) * outP_ + o] = int32_t(rng() % 256) - 128;
    const uint32_t nc = up(s_.in_d, 32) / 32;
    wbytes_.assign(taps * nc * 1024 * (outP_ / 32) + 8192, 0);
    wpad_ = uint32_t((2048 - (reinterpret_cast<uintptr_t>(wbytes_.data()) & 2047)) & 2047);
    uint8_t* dst = wbytes_.data() + wpad_;
    const std::vector<int32_t> mult(outP_, 65536);
    auto prepare = [&](uint32_t i0, uint32_t in, uint32_t o0, uint32_t out, uint8_t* d) {
      std::vector<uint8_t> src(taps * in * out + 256, 0);
      const uint32_t pad = uint32_t((128 - (reinterpret_cast<uintptr_t>(src.data()) & 127)) & 127);
      for (size_t t = 0; t < taps; ++t)
        for (uint32_t i = 0; i < in; ++i)
          for (uint32_t o = 0; o < out; ++o)
            src[pad + (t * in + i) * out + o] = uint8_t(128 + wt_[(t * s_.in_d + i0 + i) * outP_ + o0 + o]);
      w2h_rearrange_sweights(src.data() + pad, d, int32_t(s_.fh), int32_t(s_.fw), int32_t(in), int32_t(out), 128,
                             in < 32 ? 1 : 0, mult.data(), 0);
    };
    if (!s_.grouped) {
      prepare(0, s_.in_d, 0, outP_, dst);
      return;
    }
    for (uint32_t g = 0; g < outP_ / 32; ++g) prepare(32 * g, 32, 32 * g, 32, dst + g * taps * 1024);
  }

  void make_bias() {
    const uint32_t ochunks = outP_ / 32;
    blocks_.assign(size_t(ochunks) * s_.n + 4, Block{});
    std::mt19937 rng(s_.seed * 23 + 7);
    const uint32_t k_in = s_.grouped ? 32 : s_.in_d;
    const double sigma = std::sqrt(double(k_in) * s_.fh * s_.fw) * 147.0 * 128.0 / std::sqrt(3.0);
    for (auto& b : blocks_)
      for (uint32_t k = 0; k < 32; ++k) {
        const float scale = float(60.0 / sigma * (0.6 + 0.8 * double(rng() % 1000) / 1000.0));
        int32_t bias = int32_t(120.0 / scale) + int32_t(rng() % 1000) - 500;
        b.scale[k] = tolm::scale_word(compute_scale(scale, &bias), rng() & 1);
        b.bias[k] = bias;
      }
    // Centre the outputs: the mean activation's sum off each channel's bias.
    for (uint32_t o = 0; o < s_.out_d; ++o) {
      double m = 0;
      for (uint32_t r = 0; r < s_.fh; ++r)
        for (uint32_t c = 0; c < s_.fw; ++c)
          for (uint32_t i = 0; i < s_.in_d; ++i) m += 127.5 * W(r, c, i, o);
      for (uint32_t pass = 0; pass < s_.n; ++pass) {
        int32_t& b = blocks_[(o / 32) * s_.n + pass].bias[o % 32];
        b = int32_t(std::clamp<int64_t>(int64_t(b) - std::llround(m), INT32_MIN, INT32_MAX));
      }
    }
  }

  // As the convolution op's builder: s = (-(pt mod 8)) mod 8, column argument
  // (1 - fw - p) mod 8, control bits 3 and 2 for a region starting at a row
  // or a column inside its tile.
  void make_params() {
    std::memset(&params_, 0, sizeof params_);
    const uint32_t s = (8 - s_.y0) & 7, cc = (1 - s_.fw - 8 * s_.y0 - s_.x0) & 7;
    const uint32_t flags = (s_.y0 ? 8u : 0u) | (s_.x0 ? 4u : 0u) | (s_.grouped ? 0x80000000u : 0u);
    set_tolm_params_stride1(&params_, 0x700, s_.fh, s_.fw, s_.in_d, cc, s, flags);
    if (s_.sparse0) {
      for (uint32_t* r : {&params_.wt_range_a, &params_.wt_range_b})
        if (*r != 0) *r = (*r + 1 - 128) & ~127u;
    }
    conv_ = {s_.n};
    for (uint32_t i = 0; i < s_.n; ++i) conv_.push_back(0x55u << 16);
  }

  void expect() {
    std::vector<uint32_t> seen;
    for (uint32_t r = 0; r < s_.h; ++r)
      for (uint32_t c = 0; c < s_.w; ++c)
        for (uint32_t o = 0; o < s_.out_d; ++o) {
          int64_t S = 0;
          for (uint32_t i = 0; i < s_.fh; ++i)
            for (uint32_t j = 0; j < s_.fw; ++j)
              for (uint32_t ci = 0; ci < s_.in_d; ++ci)
                if (used(ci, o)) S += int64_t(in_->get(r + i, c + j, ci)) * W(i, j, ci, o);
          int64_t v = 0;
          for (uint32_t pass = 0; pass < s_.n; ++pass) {
            const Block& B = blocks_[(o / 32) * s_.n + pass];
            const int64_t x = mxconvert_to_u8(int32_t(S), B.bias[o % 32], B.scale[o % 32]);
            v = pass ? std::max(v, x) : x;
          }
          out_->expect(r, c, o, uint32_t(v));
          if (seen.size() < 64 && std::find(seen.begin(), seen.end(), uint32_t(v)) == seen.end())
            seen.push_back(uint32_t(v));
        }
    distinct_ = uint32_t(seen.size());
  }

  Case s_;
  std::unique_ptr<TolmTensor> in_, out_;
  std::vector<int32_t> wt_;
  uint32_t outP_ = 32, wpad_ = 0;
  std::vector<uint8_t> wbytes_;
  std::vector<Block> blocks_;
  tolm_params params_{};
  std::vector<uint32_t> conv_;
  uint32_t distinct_ = 0;
};

class TolmStride1 : public ::testing::Test {
 protected:
  void SetUp() override { zp_platform::tolm_reset(); }
  void TearDown() override {
    zp_platform::tolm_trace_enable(false);
    zp_platform::tolm_reset();
  }
};

// The first rows (columns) the kernels take for a filter of n rows (columns):
// on a tile row, or within the last n - 1 rows of the tile (8 - s for s below
// n), where the window of the first output crosses into the next tile.
std::vector<uint32_t> first_rows(uint32_t n) {
  std::vector<uint32_t> v = {0};
  for (uint32_t s = 1; s < n && s < 8; ++s) v.push_back(8 - s);
  return v;
}

TEST_F(TolmStride1, SecondGenerationEightBitFiltersFirstRowsAndColumns) {
  const struct {
    uint32_t fh, fw, in_d, out_d, h, w;
  } shapes[] = {
      {3, 3, 32, 32, 8, 8},   {1, 3, 32, 64, 9, 13}, {3, 1, 36, 32, 11, 6}, {3, 3, 64, 96, 13, 10},
      {4, 4, 20, 32, 7, 17},  {5, 5, 32, 32, 10, 9}, {7, 7, 8, 32, 9, 12},  {2, 8, 32, 32, 6, 5},
  };
  uint32_t seed = 1;
  for (auto const& sh : shapes)
    for (uint32_t y0 : first_rows(sh.fh))
      for (uint32_t x0 : first_rows(sh.fw)) {
        Case s;
        s.fh = sh.fh, s.fw = sh.fw, s.in_d = sh.in_d, s.out_d = sh.out_d, s.h = sh.h, s.w = sh.w;
        s.y0 = y0, s.x0 = x0;
        s.seed = seed++;
        Problem p(s);
        p.run(tolm_v73_convbbb_stride1);
        p.check("tolm_v73_convbbb_stride1 " + name_of(s));
      }
}

TEST_F(TolmStride1, SeveralPassesTheSparseTwinsAndChannelGrouping) {
  Case s;
  s.fh = 3, s.fw = 3, s.in_d = 64, s.out_d = 64, s.h = 9, s.w = 11;
  for (uint32_t y0 : {0u, 7u}) {
    s.y0 = y0;
    s.n = 3;
    {
      Problem p(s);
      p.run(tolm_v73_convbbb_stride1);
      p.check("passes " + name_of(s));
    }
    s.n = 1;
    s.sparse0 = true;
    {
      Problem p(s);
      p.run(tolm_v73_convbbb_stride1_sparsity);
      p.check("sparse " + name_of(s));
    }
    s.sparse0 = false;
    s.grouped = true;
    {
      Problem p(s);
      p.run(tolm_v73_convbbb_stride1);
      p.check("grouped " + name_of(s));
    }
    s.grouped = false;
  }
}

// Bit 3 clear: the general entry hands over, byte for byte the aligned
// kernel's output and the same unit operations.
TEST_F(TolmStride1, TheGeneralEntryWithBitThreeClearIsTheAlignedKernel) {
  Case s;
  s.fh = 5, s.fw = 5, s.in_d = 32, s.out_d = 64, s.h = 10, s.w = 9;
  for (bool sparse : {false, true}) {
    s.sparse0 = sparse;
    Problem a(s), b(s);
    zp_platform::tolm_reset();
    zp_platform::tolm_trace_enable(true);
    a.run(sparse ? tolm_v73_convbbb_stride1_sparsity : tolm_v73_convbbb_stride1);
    const auto general = zp_platform::tolm_trace();
    zp_platform::tolm_reset();
    zp_platform::tolm_trace_enable(true);
    b.run(sparse ? tolm_v73_convbbb_stride1_aligned_sparsity : tolm_v73_convbbb_stride1_aligned);
    const auto aligned = zp_platform::tolm_trace();
    a.check("general");
    b.check("aligned");
    ASSERT_EQ(general.size(), aligned.size());
    for (size_t i = 0; i < general.size(); ++i) {
      EXPECT_EQ(general[i].op, aligned[i].op) << i;
      EXPECT_EQ(general[i].form, aligned[i].form) << i;
      EXPECT_EQ(general[i].b, aligned[i].b) << i;
    }
  }
}

}  // namespace
