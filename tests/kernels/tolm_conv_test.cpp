// The Tolm kernels for filters larger than 1x1, stride 1 and stride 2, on the
// host unit against a direct convolution plus bias converted in the test, at
// the valid output positions; every other byte either is padding of a written
// tile or stays as it was. Operands as the convolution ops build them: weights
// by the weight-layout kernels (columns descending, packed taps below 32
// channels, the four-phase form for stride 2), stride-2 inputs split into
// phases by the space-to-depth kernels, the record by set_tolm_params_stride1
// (the builder's s and column argument) or set_tolm_params_stride2 (the column
// offset -((fw - 1) div 2)).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <thread>
#include <tuple>

#include "platform/test_tolm.h"
#include "space_depth.h"
#include "tests/kernels/tolm_fixture.h"
#include "tolm_kernels.h"
#include "tolm_params.h"
#include "weight_layout.h"

namespace tolm_conv_test {
namespace {

using tolm_test::Block;
using tolm_test::TolmTensor;
using tolm_test::up;

// 16-bit outputs: one 2x1 conversion per pass, or a 2x2 pair (flags bit 7).
enum class Cv { U8, X1, X2 };

// Stride-2 filter classes: the four phases, or two for 1xN and Nx1.
enum class S2 { None, General, Row, Col };

struct Case {
  S2 s2 = S2::None;
  uint32_t bits = 8;     // activation and output width
  bool w16 = false;      // 16-bit weights, 16 output channels per pass
  uint32_t wbits = 8;    // 4: row pairs, 2: 2-bit blocks (16-bit activations)
  bool pair = false;     // 8-bit activations, 4-bit 2x weights: output chunk pairs in one load
  bool split_row = false;  // with pair: the record of set_tolm_params_convw4b_stride1 (one filter row)
  bool gen1 = false;     // first generation: saturated sums plus bias, no conversion
  Cv cv = Cv::U8;
  uint32_t fh = 3, fw = 3, in_d = 32, out_d = 32, h = 8, w = 8;
  uint32_t y0 = 0, x0 = 0;  // the input region's first row and column in its tile
  uint32_t dh = 0, dw = 0;  // dilations (0: not dilated)
  uint32_t n = 1;
  bool grouped = false;  // flags bit 31: output chunk g reads input chunk g only
  bool sparse0 = false;  // the runs' range words in the compressed form, code 0
  uint32_t seed = 1;
  uint32_t flag_bits = 0;  // more control bits (0, 1: the column windows)
  uint32_t in_extra = 0;   // input columns past the last one the outputs read
  bool lead_tile = false;  // a column tile before the region's (its values unused)
  bool zero_head = false;  // the region's columns in its first tile are zero (padding)
};

std::string name_of(const Case& s) {
  return std::to_string(s.bits) + "-bit" + (s.w16 ? " w16 " : " ") + (s.pair ? "2x " : "") + (s.wbits < 8 ? "w" + std::to_string(s.wbits) + " " : "") + (s.s2 != S2::None ? "stride 2 " : "") + (s.dh ? "dilated " + std::to_string(s.dh) + "x" + std::to_string(s.dw) + " " : "") +
         std::to_string(s.fh) + "x" + std::to_string(s.fw) + " in " + std::to_string(s.in_d) + " out " +
         std::to_string(s.out_d) + " " + std::to_string(s.h) + "x" + std::to_string(s.w) + " y0 " +
         std::to_string(s.y0) + " x0 " + std::to_string(s.x0) + " n " + std::to_string(s.n) + (s.grouped ? " grouped" : "") +
         (s.sparse0 ? " sparse" : "") + (s.cv == Cv::X1 ? " 2x1" : s.cv == Cv::X2 ? " 2x2" : "") + (s.gen1 ? " gen1" : "");
}

class Problem {
 public:
  explicit Problem(const Case& s) : s_(s) {
    const uint32_t e = s.bits / 8, st = s.s2 == S2::None ? 1 : 2;
    const uint32_t dh = s.dh ? s.dh : 1, dw = s.dw ? s.dw : 1;
    in_ = std::make_unique<TolmTensor>(e, st * (s.h - 1) + dh * (s.fh - 1) + 1,
                                       st * (s.w - 1) + dw * (s.fw - 1) + 1 + s.in_extra, s.in_d, s.seed * 11 + 1, s.y0,
                                       s.x0 + (s.lead_tile ? 32 / (4 * e) : 0));
    in_->fill_random(s.seed * 13 + 2);
    if (s.zero_head)
      for (uint32_t r = 0; r < st * (s.h - 1) + dh * (s.fh - 1) + 1; ++r)
        for (uint32_t c = 0; c < 32 / (4 * e) - s.x0; ++c)
          for (uint32_t k = 0; k < s.in_d; ++k) in_->set(r, c, k, 0);
    if (st == 2) split_phases();
    out_ = std::make_unique<TolmTensor>(e, s.h, s.w, s.out_d, s.seed * 17 + 3);
    out_->padding_open();
    make_weights();
    make_bias();
    make_params();
    expect();
  }

  // `mark` is added to the weight word (the builder's sparsity bit 4).
  template <typename K>
  void run(K k, uint32_t mark = 0) {
    const CroutonBatchDesc od = out_->out_desc(), id = phases_ ? phases_->out_desc() : in_->in_desc();
    k(&od, &id, wbytes_.data() + wpad_ + mark, blocks_.data(), &params_, conv_.data());
  }
  // The dilated kernels: the tap table sixth, the conversion record seventh.
  template <typename K>
  void run_dilated(K k) {
    const CroutonBatchDesc od = out_->out_desc(), id = in_->in_desc();
    k(&od, &id, wbytes_.data() + wpad_, blocks_.data(), &params_, taps_.data(), conv_.data());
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
  uint32_t stride() const { return s_.s2 == S2::None ? 1 : 2; }

  // The phase regions (half resolution, phase entries after each other per
  // depth chunk) by the space-to-depth kernels; odd filter widths shift the
  // odd-column phases by one column.
  void split_phases() {
    const uint32_t e = s_.bits / 8, n = s_.s2 == S2::General ? 4 : 2;
    const uint32_t ra = s_.s2 == S2::Row ? 1 : (s_.fh + 1) / 2, a = s_.s2 == S2::Col ? 1 : (s_.fw + 1) / 2;
    phases_ = std::make_unique<TolmTensor>(e, s_.h + ra - 1, s_.w + a, n * up(s_.in_d, 32), s_.seed * 29 + 3);
    const CroutonBatchDesc dst = phases_->out_desc(), src = in_->in_desc();
    const int32_t shift = s_.fw % 2;
    const bool h = s_.bits == 16;
    switch (s_.s2) {
      case S2::General:
        h ? space2x2todepth_h_stride2(&dst, &src, 0, shift) : space2x2todepth_b_stride2(&dst, &src, 0, shift);
        break;
      case S2::Row:
        h ? space1x2todepth_h_stride2(&dst, &src, 0, shift) : space1x2wtTodepth_b_stride2(&dst, &src, 0, shift, 8);
        break;
      case S2::Col:
        h ? space2x1todepth_h_stride2(&dst, &src, 0, 0) : space2x1wtTodepth_b_stride2(&dst, &src, 0, 0, 8);
        break;
      case S2::None:
        break;
    }
  }
  int32_t W(uint32_t r, uint32_t c, uint32_t i, uint32_t o) const {
    return wt_[((size_t(r) * s_.fw + c) * s_.in_d + i) * outP_ + o];
  }

  // u8 = 128 + v with multiplier 1.0 gives v back exactly; u16 weights are
  // 32768 + v without a table. Filters wider than 4 with 16-bit activations
  // are prepared in column passes of 4 from the last column back. With
  // grouping each output chunk's runs are those of its own 32 input channels.
  void make_weights() {
    outP_ = up(s_.out_d, 32);
    const size_t taps = size_t(s_.fh) * s_.fw;
    wt_.assign(taps * s_.in_d * outP_, 0);
    std::mt19937 rng(s_.seed * 19 + 5);
    const int32_t range = weight_range();
    // First generation: about one weight of +-1 per output, so that the
    // saturated sums stay apart.
    const uint32_t sparse = uint32_t(taps) * s_.in_d;
    for (size_t t = 0; t < taps; ++t)
      for (uint32_t i = 0; i < s_.in_d; ++i)
        for (uint32_t o = 0; o < s_.out_d; ++o) {
          if (!used(i, o)) continue;
          int32_t& w = wt_[(t * s_.in_d + i) * outP_ + o];
          if (s_.gen1) w = rng() % sparse == 0 ? (rng() & 1 ? 1 : -1) : 0;
          else w = int32_t(rng() % uint32_t(2 * range)) - range;
        }
    if (s_.split_row && stride() == 2) return phase_split_weights();
    const uint32_t nc = up(s_.in_d, 32) / 32;
    const uint32_t per_chunk = s_.w16 ? 2048 : 1024;  // weight bytes per tap, 32 x 32
    wbytes_.assign(taps * nc * per_chunk * (outP_ / 32) + 8192, 0);
    wpad_ = uint32_t((2048 - (reinterpret_cast<uintptr_t>(wbytes_.data()) & 2047)) & 2047);
    uint8_t* dst = wbytes_.data() + wpad_;
    const std::vector<int32_t> mult(outP_, 65536);
    const int32_t chunk = s_.bits == 16 && s_.fw > 4 ? 4 : 0;
    auto prepare = [&](uint32_t i0, uint32_t in, uint32_t o0, uint32_t out, uint8_t* d) {
      const size_t n = taps * in * out;
      std::vector<uint8_t> src(2 * n + 256, 0);
      const uint32_t pad = uint32_t((128 - (reinterpret_cast<uintptr_t>(src.data()) & 127)) & 127);
      auto* s16 = reinterpret_cast<uint16_t*>(src.data() + pad);
      for (size_t t = 0; t < taps; ++t)
        for (uint32_t i = 0; i < in; ++i)
          for (uint32_t o = 0; o < out; ++o) {
            const int32_t v = wt_[(t * s_.in_d + i0 + i) * outP_ + o0 + o];
            const size_t k = (t * in + i) * out + o;
            if (s_.w16) s16[k] = uint16_t(32768 + v);
            else src[pad + k] = uint8_t(128 + v);
          }
      if (stride() == 2)
        w2h_rearrange_sweights_pair(src.data() + pad, d, int32_t(s_.fh), int32_t(s_.fw), int32_t(in), int32_t(out),
                                    128, 0, mult.data());
      else if (s_.w16)
        w2h_rearrange_pksweights(s16, d, int32_t(s_.fh), int32_t(s_.fw), int32_t(in), int32_t(out), 32768, 0,
                                 nullptr, chunk);
      else
        w2h_rearrange_sweights(src.data() + pad, d, int32_t(s_.fh), int32_t(s_.fw), int32_t(in), int32_t(out), 128,
                               in < 32 ? 1 : 0, mult.data(), chunk);
    };
    if (!s_.grouped) {
      prepare(0, s_.in_d, 0, outP_, dst);
    } else {
      for (uint32_t g = 0; g < outP_ / 32; ++g) prepare(32 * g, 32, 32 * g, 32, dst + g * taps * per_chunk);
    }
    // Taps of fewer than 32 channels are packed: the groups of 4 they need.
    const size_t per_tap = s_.in_d < 32 && stride() == 1 ? 128 * (1 + (s_.in_d - 1) / 4) : 1024;
    if (s_.pair) pack_pairs(dst, taps * nc * per_tap);
    else if (s_.wbits < 8) pack(dst, taps * nc * (outP_ / 32));
  }

  // The v73 4-bit stride-2 runs: per output chunk pair, input chunk and
  // phase entry e (row parity e / 2, column phase e % 2) its parity's rows
  // k, first each row's taps at half-resolution positions C - 1 down to 1,
  // then each row's position 0 (C = ceil(fw / 2)), 2x blocks of T = 128
  // ceil(min(d, 32) / 4) bytes. Position i of row k is filter row 2k + e / 2
  // and column 2i (even-column phase), 2i - 1 (odd-column phase of an odd
  // filter, shifted one column, which has no position 0) or 2i + 1. The
  // sizes are those the weight-packing op's stride form writes: H W taps
  // per input chunk and output chunk pair.
  void phase_split_weights() {
    const uint32_t nc = up(s_.in_d, 32) / 32, C = (s_.fw + 1) / 2, pairs = up(outP_, 64) / 64;
    const uint32_t T = 128 * ((std::min<uint32_t>(s_.in_d, 32) + 3) / 4);
    const uint32_t rows[2] = {(s_.fh + 1) / 2, s_.fh / 2};
    wbytes_.assign(size_t(pairs) * nc * s_.fh * s_.fw * T + 8192, 0);
    wpad_ = uint32_t((2048 - (reinterpret_cast<uintptr_t>(wbytes_.data()) & 2047)) & 2047);
    uint8_t* d = wbytes_.data() + wpad_;
    auto tap = [&](uint32_t g, uint32_t ic, uint32_t r, int32_t c) {
      for (uint32_t j = 0; j < 32 && 32 * ic + j < s_.in_d; ++j)
        for (uint32_t o = 0; o < 32; ++o) {
          auto w = [&](uint32_t oc) -> uint8_t {
            if (r >= s_.fh || c < 0 || uint32_t(c) >= s_.fw || oc >= outP_) return 0;
            return uint8_t(W(r, uint32_t(c), 32 * ic + j, oc) & 15);
          };
          d[128 * (j / 4) + 4 * o + j % 4] = uint8_t(w(64 * g + o) | w(64 * g + 32 + o) << 4);
        }
      d += T;
    };
    for (uint32_t g = 0; g < pairs; ++g)
      for (uint32_t ic = 0; ic < nc; ++ic)
        for (uint32_t e = 0; e < 4; ++e) {
          const uint32_t dy = e / 2, dx = e % 2;
          auto col = [&](uint32_t i) { return dx == 0 ? int32_t(2 * i) : s_.fw % 2 ? int32_t(2 * i) - 1 : int32_t(2 * i + 1); };
          for (uint32_t k = 0; k < rows[dy]; ++k)
            for (uint32_t i = C - 1; i >= 1; --i) tap(g, ic, 2 * k + dy, col(i));
          // An odd filter's odd-column phase has no position 0 (column -1).
          if (dx == 1 && s_.fw % 2 == 1) continue;
          for (uint32_t k = 0; k < rows[dy]; ++k) tap(g, ic, 2 * k + dy, col(0));
        }
  }

  // The 2x form of output chunks 2g and 2g + 1 (spans of `span` bytes each):
  // chunk 2g's values in the low nibbles, 2g + 1's in the high ones (zero
  // past the last chunk).
  void pack_pairs(uint8_t* d, size_t span) const {
    const uint32_t chunks = outP_ / 32;
    const std::vector<uint8_t> src(d, d + span * chunks);
    for (uint32_t g = 0; 2 * g < chunks; ++g)
      for (size_t k = 0; k < span; ++k) {
        const uint8_t lo = src[2 * g * span + k] & 15;
        const uint8_t hi = 2 * g + 1 < chunks ? src[(2 * g + 1) * span + k] & 15 : 0;
        d[g * span + k] = uint8_t(lo | hi << 4);
      }
  }

  int32_t weight_range() const { return s_.w16 ? 3000 : s_.wbits == 4 ? 8 : s_.wbits == 2 ? 2 : 128; }

  // Each 1,024-byte 8-bit tap block (rows of 4 inputs x 32 outputs) packed
  // in place as the weight-packing ops do: 4-bit row pairs (row 2k low
  // nibble, 2k + 1 high) or 2-bit (row 4k + q in bits 2q).
  void pack(uint8_t* d, size_t blocks) const {
    const uint32_t out = s_.wbits == 4 ? 512 : 256;
    std::vector<uint8_t> b(1024);
    for (size_t k = 0; k < blocks; ++k) {
      std::memcpy(b.data(), d + k * 1024, 1024);
      uint8_t* o = d + k * out;
      for (uint32_t r = 0; r < out / 128; ++r)
        for (uint32_t l = 0; l < 128; ++l) {
          uint8_t v = 0;
          if (s_.wbits == 4) {
            v = uint8_t((b[256 * r + l] & 15) | (b[256 * r + 128 + l] & 15) << 4);
          } else {
            for (uint32_t q = 0; q < 4; ++q) v |= uint8_t((b[128 * (4 * r + q) + l] & 3) << (2 * q));
          }
          o[128 * r + l] = v;
        }
    }
  }

  // The block of output channel o's pass: per 32 channels n blocks (8-bit, or
  // 16-bit 2x1), n pairs (2x2: the two parts, equal here), per 16 channels n
  // blocks for 16-bit weights.
  uint32_t block_of(uint32_t o, uint32_t pass) const {
    if (s_.w16) return (o / 16) * s_.n + pass;
    if (s_.cv == Cv::X2) return 2 * ((o / 32) * s_.n + pass);
    return (o / 32) * s_.n + pass;
  }
  uint32_t slot_of(uint32_t o) const { return s_.w16 ? o % 16 : o % 32; }

  void make_bias() {
    blocks_.assign(size_t(outP_ / 16) * s_.n * 2 + 4, Block{});
    if (s_.gen1) {
      // One block per output chunk: the biases added before saturation.
      std::mt19937 rng(s_.seed * 23 + 7);
      for (uint32_t o = 0; o < outP_; ++o)
        blocks_[o / 32].bias[o % 32] = int32_t(rng() % 200) + (s_.bits == 16 ? 20000 : 40);
      return;
    }
    std::mt19937 rng(s_.seed * 23 + 7);
    const bool u16 = s_.bits == 16;
    const uint32_t k_in = s_.grouped ? 32 : s_.in_d;
    const double act = u16 ? 37800.0 : 147.0, wt = weight_range() / std::sqrt(3.0);
    const double sigma = std::sqrt(double(k_in) * s_.fh * s_.fw) * act * wt;
    for (auto& b : blocks_)
      for (uint32_t k = 0; k < 32; ++k) {
        const float scale = float((u16 ? 20000.0 : 60.0) / sigma * (0.6 + 0.8 * double(rng() % 1000) / 1000.0));
        // Held in the 32-bit bias word (wide 16-bit sums need the largest).
        int32_t bias = int32_t(std::clamp<double>(std::nearbyint((u16 ? 30000.0 : 120.0) / scale) +
                                                      double(rng() % 1000) - 500.0,
                                                  INT32_MIN, INT32_MAX));
        // The 16-bit conversion applies the code's value times 2^8.
        b.scale[k] = tolm::scale_word(compute_scale(u16 ? scale / 256 : scale, &bias), rng() & 1);
        b.bias[k] = bias;
      }
    // Centre the outputs: the mean activation's sum off each channel's bias.
    const double mean = u16 ? 32767.5 : 127.5;
    for (uint32_t o = 0; o < s_.out_d; ++o) {
      double m = 0;
      for (uint32_t r = 0; r < s_.fh; ++r)
        for (uint32_t c = 0; c < s_.fw; ++c)
          for (uint32_t i = 0; i < s_.in_d; ++i) m += mean * W(r, c, i, o);
      for (uint32_t pass = 0; pass < s_.n; ++pass) {
        int32_t& b = blocks_[block_of(o, pass)].bias[slot_of(o)];
        b = int32_t(std::clamp<int64_t>(int64_t(b) - std::llround(m), INT32_MIN, INT32_MAX));
      }
    }
    // The two parts of a 2x2 result read the same values.
    if (s_.cv == Cv::X2 && !s_.w16)
      for (size_t b = 0; b + 1 < blocks_.size(); b += 2) blocks_[b + 1] = blocks_[b];
  }

  // As the convolution op's builder: s = (-(pt mod 8)) mod 8, column argument
  // (1 - fw - p) mod 8, control bits 3 and 2 for a region starting at a row
  // or a column inside its tile.
  // 16-bit: p = 4 (pt mod 8) + (pl mod 4), W = 4, the column argument doubled.
  void make_params() {
    std::memset(&params_, 0, sizeof params_);
    const bool h = s_.bits == 16;
    const uint32_t s = (8 - s_.y0) & 7;
    const uint32_t cc = h ? 2 * ((1 - s_.fw - 4 * s_.y0 - s_.x0) & 3) : (1 - s_.fw - 8 * s_.y0 - s_.x0) & 7;
    const uint32_t flags = (s_.y0 ? 8u : 0u) | (s_.x0 ? 4u : 0u) | (s_.grouped ? 0x80000000u : 0u) |
                           (s_.cv == Cv::X2 && !s_.w16 ? 0x80u : 0u) | s_.flag_bits;
    const uint32_t mode = h ? 0x70b : 0x700;
    if (s_.dh) {
      if (s_.wbits == 4)
        set_tolm_params_convw4b_dilatedConv(&params_, h ? 1801 : 1792, s_.fh, s_.fw, s_.in_d, 0, 0);
      else
        set_tolm_params_dilatedConv(&params_, h ? 1801 : 1792, s_.fh, s_.fw, s_.in_d, 0,
                                    s_.cv == Cv::X2 && !s_.w16 ? 0x80u : 0u);
      make_taps();
    } else if (stride() == 2) {
      const uint32_t cs = (0u - (s_.fw - 1) / 2) & (h ? 3 : 7), ox = h ? 2 * cs : cs;
      if (s_.wbits == 4 && (!s_.pair || s_.split_row))
        set_tolm_params_convw4b_stride2(&params_, mode, s_.fh, s_.fw, s_.in_d, ox);
      else if (s_.wbits == 2) set_tolm_params_convw2b_stride2(&params_, mode, s_.fh, s_.fw, s_.in_d, ox);
      else set_tolm_params_stride2(&params_, mode, s_.fh, s_.fw, s_.in_d, ox, flags & 0x80000080u);
    } else if (s_.split_row) {
      // The builder's c4 for 8-bit activations: c1 = (-p) mod 8.
      set_tolm_params_convw4b_stride1(&params_, mode, s_.fh, s_.fw, s_.in_d, (8 - s_.x0) & 7, s, flags);
    } else if (s_.wbits == 4 && !s_.pair) {
      set_tolm_params_convw4b_stride1(&params_, mode, s_.fh, s_.fw, s_.in_d, cc, s, flags);
    } else if (s_.wbits == 2) {
      set_tolm_params_convw2b_stride1(&params_, mode, s_.fh, s_.fw, s_.in_d, cc, s, flags);
    } else {
      set_tolm_params_stride1(&params_, mode, s_.fh, s_.fw, s_.in_d, cc, s, flags);
    }
    if (s_.sparse0) {
      for (uint32_t* r : {&params_.wt_range_a, &params_.wt_range_b, &params_.wt_range_c, &params_.wt_range_d})
        if (*r != 0) *r = (*r + 1 - 128) & ~127u;
    }
    conv_ = {s_.n};
    for (uint32_t i = 0; i < s_.n; ++i) {
      if (s_.cv == Cv::U8) conv_.push_back(0x55u << 16);
      if (s_.cv == Cv::X1) conv_.push_back(0x401);
      if (s_.cv == Cv::X2) conv_.insert(conv_.end(), {0x401u, 0x120Cu});
    }
  }

  // The dilated op's tap table: columns rightmost first, c_e = dw (kw - 1 - e)
  // + c0, tile ceil(c_e / W) and the in-tile code of -c_e chained by
  // exclusive-or; rows r_i = r0 + dh i.
  void make_taps() {
    const bool h = s_.bits == 16;
    const CroutonBatchDesc id = in_->in_desc();
    taps_ = {s_.fw, s_.fh};
    uint32_t prev = 0;
    for (uint32_t e = 0; e < s_.fw; ++e) {
      const uint32_t c = s_.dw * (s_.fw - 1 - e) + s_.x0;
      const uint32_t code = h ? (((2 * c) & 2) | ((0u - 64 * c) & 128)) : (0u - 32 * c) & 255;
      taps_.push_back((h ? (c + 3) / 4 : (c + 7) / 8) * id.depth_blocks);
      taps_.push_back(code ^ prev);
      prev = code;
    }
    for (uint32_t i = 0; i < s_.fh; ++i) {
      const uint32_t r = s_.y0 + s_.dh * i;
      taps_.push_back(r / 8 * id.row_blocks);
      taps_.push_back(h ? r % 8 : r % 8 * 8);
    }
  }

  void expect() {
    const uint32_t dh = s_.dh ? s_.dh : 1, dw = s_.dw ? s_.dw : 1;
    std::vector<uint32_t> seen;
    for (uint32_t r = 0; r < s_.h; ++r)
      for (uint32_t c = 0; c < s_.w; ++c)
        for (uint32_t o = 0; o < s_.out_d; ++o) {
          int64_t S = 0;
          for (uint32_t i = 0; i < s_.fh; ++i)
            for (uint32_t j = 0; j < s_.fw; ++j)
              for (uint32_t ci = 0; ci < s_.in_d; ++ci)
                if (used(ci, o))
                  S += int64_t(in_->get(stride() * r + dh * i, stride() * c + dw * j, ci)) * W(i, j, ci, o);
          int64_t v = 0;
          if (s_.gen1) v = std::clamp<int64_t>(S + blocks_[o / 32].bias[o % 32], 0, s_.bits == 16 ? 65535 : 255);
          for (uint32_t pass = 0; pass < (s_.gen1 ? 0 : s_.n); ++pass) {
            const Block& B = blocks_[block_of(o, pass)];
            const uint32_t k = slot_of(o);
            const int64_t x = s_.bits == 16 ? mxconvert_to_u16(S * 256, B.bias[k], B.scale[k])
                                            : mxconvert_to_u8(int32_t(S), B.bias[k], B.scale[k]);
            v = pass ? std::max(v, x) : x;
          }
          out_->expect(r, c, o, uint32_t(v));
          if (seen.size() < 64 && std::find(seen.begin(), seen.end(), uint32_t(v)) == seen.end())
            seen.push_back(uint32_t(v));
        }
    distinct_ = uint32_t(seen.size());
  }

  Case s_;
  std::unique_ptr<TolmTensor> in_, out_, phases_;
  std::vector<int32_t> wt_;
  uint32_t outP_ = 32, wpad_ = 0;
  std::vector<uint8_t> wbytes_;
  std::vector<Block> blocks_;
  tolm_params params_{};
  std::vector<uint32_t> conv_, taps_;
  uint32_t distinct_ = 0;
};

class TolmConv : public ::testing::Test {
 protected:
  void SetUp() override { zp_platform::tolm_reset(); }
  void TearDown() override {
    zp_platform::tolm_trace_enable(false);
    zp_platform::tolm_reset();
  }
};

// The first rows (columns) the kernels take for a filter of n rows (columns)
// and tiles of `tile`: on a tile row, or within the last n - 1 rows of the tile
// (tile - s for s below n), where the window of the first output crosses into
// the next tile. A 16-bit filter in two column parts takes every column.
std::vector<uint32_t> first_rows(uint32_t n, uint32_t tile = 8) {
  std::vector<uint32_t> v = {0};
  for (uint32_t s = 1; s < n && s < tile; ++s) v.push_back(tile - s);
  return v;
}
uint32_t part_width(uint32_t fw) { return fw > 4 ? 5 : fw; }

using Entry = void (*)(TOLM_ARGS6);
using Entry5 = void (*)(TOLM_ARGS5);
template <Entry5 F>
void gen1(TOLM_ARGS5, const uint32_t*) {
  F(out, in, weights, bias, params);
}

// Every first row and column of the shapes through one entry.
void sweep(Case base, std::vector<std::array<uint32_t, 6>> const& shapes, Entry k, std::string const& what) {
  uint32_t seed = 1;
  for (auto const& sh : shapes) {
    Case s = base;
    s.fh = sh[0], s.fw = sh[1], s.in_d = sh[2], s.out_d = sh[3], s.h = sh[4], s.w = sh[5];
    const uint32_t tile = s.bits == 16 ? 4 : 8;
    for (uint32_t y0 : first_rows(s.fh))
      for (uint32_t x0 : first_rows(s.bits == 16 ? part_width(s.fw) : s.fw, tile)) {
        s.y0 = y0, s.x0 = x0;
        s.seed = seed++;
        Problem p(s);
        p.run(k);
        p.check(what + " " + name_of(s));
      }
  }
}

TEST_F(TolmConv, SecondGenerationEightBitFiltersFirstRowsAndColumns) {
  sweep(Case{}, {{3, 3, 32, 32, 8, 8}, {1, 3, 32, 64, 9, 13}, {3, 1, 36, 32, 11, 6}, {3, 3, 64, 96, 13, 10},
                 {4, 4, 20, 32, 7, 17}, {5, 5, 32, 32, 10, 9}, {7, 7, 8, 32, 9, 12}, {2, 8, 32, 32, 6, 5}},
        tolm_v73_convbbb_stride1, "tolm_v73_convbbb_stride1");
}

// 4x4 is one column part; bit 7 picks the 2x2 pair, clear the 2x1 form.
TEST_F(TolmConv, SixteenBitActivationsEightBitWeights) {
  const std::vector<std::array<uint32_t, 6>> shapes = {
      {3, 3, 32, 32, 8, 7}, {1, 3, 32, 64, 9, 6}, {3, 1, 36, 32, 10, 5}, {4, 4, 64, 32, 9, 9}, {2, 2, 8, 32, 5, 11}};
  for (Cv cv : {Cv::X1, Cv::X2}) {
    Case base;
    base.bits = 16, base.cv = cv;
    sweep(base, shapes, tolm_v73_convhbh_stride1, "tolm_v73_convhbh_stride1");
  }
}

// Two column parts: 5x5 in the two accumulator sets, 7x7 and 6x6 NxN in one.
TEST_F(TolmConv, SixteenBitFiltersInTwoColumnParts) {
  for (Cv cv : {Cv::X1, Cv::X2}) {
    Case base;
    base.bits = 16, base.cv = cv;
    sweep(base, {{5, 5, 32, 32, 9, 7}, {5, 5, 40, 64, 6, 10}}, tolm_v73_convhbh_5x5_stride1,
          "tolm_v73_convhbh_5x5_stride1");
  }
  Case base;
  base.bits = 16, base.cv = Cv::X2;
  sweep(base, {{7, 7, 32, 32, 9, 6}, {6, 6, 32, 32, 10, 9}}, tolm_v73_convhbh_NxN_stride1,
        "tolm_v73_convhbh_NxN_stride1");
}

TEST_F(TolmConv, SixteenBitWeightsSixteenChannelsPerPass) {
  Case base;
  base.bits = 16, base.w16 = true, base.cv = Cv::X2;
  sweep(base, {{3, 3, 32, 32, 8, 7}, {4, 4, 64, 48, 9, 5}}, tolm_v73_convhhh_stride1, "tolm_v73_convhhh_stride1");
  sweep(base, {{5, 5, 32, 32, 9, 6}}, tolm_v73_convhhh_5x5_stride1, "tolm_v73_convhhh_5x5_stride1");
  sweep(base, {{7, 7, 32, 32, 10, 5}}, tolm_v73_convhhh_NxN_stride1, "tolm_v73_convhhh_NxN_stride1");
}

TEST_F(TolmConv, SeveralPassesTheSparseTwinsAndChannelGrouping) {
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
TEST_F(TolmConv, TheGeneralEntryWithBitThreeClearIsTheAlignedKernel) {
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

// Bit 7 clear: one 2x1 conversion, one record word and one bias block per
// pass; set: two 2x2 conversions, two words, two blocks.
TEST_F(TolmConv, BitSevenTakesOneOrTwoWordsAndBiasBlocksPerPass) {
  struct Count {
    size_t converts = 0, bias = 0;
    std::vector<uint32_t> words;
  };
  auto count = [](Cv cv) {
    Case s;
    s.bits = 16, s.cv = cv, s.n = 2, s.h = 8, s.w = 4, s.fh = 3, s.fw = 2, s.y0 = 7;
    Problem p(s);
    zp_platform::tolm_reset();
    zp_platform::tolm_trace_enable(true);
    p.run(tolm_v73_convhbh_stride1);
    p.check(name_of(s));
    Count c;
    for (auto const& e : zp_platform::tolm_trace()) {
      if (e.op == zp_platform::TolmOp::Convert) {
        ++c.converts;
        c.words.push_back(e.a);
      }
      if (e.op == zp_platform::TolmOp::BiasLoad) ++c.bias;
    }
    zp_platform::tolm_trace_enable(false);
    return c;
  };
  const Count one = count(Cv::X1), two = count(Cv::X2);
  ASSERT_GT(one.converts, 0u);
  EXPECT_EQ(two.converts, 2 * one.converts);
  EXPECT_EQ(two.bias, 2 * one.bias);
  EXPECT_EQ(one.bias, one.converts) << "a block per conversion of a pass";
  for (uint32_t w : one.words) EXPECT_EQ(w, 0x401u);
  for (size_t i = 0; i < two.words.size(); ++i) EXPECT_EQ(two.words[i], i % 2 ? 0x120Cu : 0x401u) << i;
}

TEST_F(TolmConv, SixteenBitSparseTwins) {
  Case base;
  base.bits = 16, base.sparse0 = true, base.cv = Cv::X2;
  sweep(base, {{3, 3, 32, 32, 9, 5}}, tolm_v73_convhbh_stride1_sparsity, "tolm_v73_convhbh_stride1_sparsity");
  sweep(base, {{5, 5, 32, 32, 6, 6}}, tolm_v73_convhbh_5x5_stride1_sparsity, "tolm_v73_convhbh_5x5_stride1_sparsity");
  sweep(base, {{6, 6, 32, 32, 6, 6}}, tolm_v73_convhbh_NxN_stride1_sparsity, "tolm_v73_convhbh_NxN_stride1_sparsity");
  base.w16 = true;
  sweep(base, {{3, 3, 32, 32, 9, 5}}, tolm_v73_convhhh_stride1_sparsity, "tolm_v73_convhhh_stride1_sparsity");
  sweep(base, {{5, 5, 32, 32, 6, 6}}, tolm_v73_convhhh_5x5_stride1_sparsity, "tolm_v73_convhhh_5x5_stride1_sparsity");
  sweep(base, {{7, 7, 32, 32, 6, 5}}, tolm_v73_convhhh_NxN_stride1_sparsity, "tolm_v73_convhhh_NxN_stride1_sparsity");
}

// Stride 2: odd and even filters (the odd ones one tap more in the even
// phases), 1xN and Nx1 with two phases, widths not multiples of 8.
TEST_F(TolmConv, StrideTwoOverPhasesMadeBySpaceToDepth) {
  for (bool sparse : {false, true}) {
    Case s;
    s.sparse0 = sparse;
    const struct {
      S2 cls;
      uint32_t fh, fw, in_d, out_d, h, w;
      Entry k;
    } cases[] = {
        {S2::General, 3, 3, 32, 32, 8, 8, sparse ? tolm_v73_convbbb_stride2_sparsity : tolm_v73_convbbb_stride2},
        {S2::General, 2, 2, 64, 32, 9, 11, sparse ? tolm_v73_convbbb_stride2_sparsity : tolm_v73_convbbb_stride2},
        {S2::General, 5, 4, 32, 64, 7, 10, sparse ? tolm_v73_convbbb_stride2_sparsity : tolm_v73_convbbb_stride2},
        {S2::General, 4, 7, 32, 32, 6, 13, sparse ? tolm_v73_convbbb_stride2_sparsity : tolm_v73_convbbb_stride2},
        {S2::Row, 1, 3, 32, 32, 10, 9, sparse ? tolm_v73_convbbb1xN_stride2_sparsity : tolm_v73_convbbb1xN_stride2},
        {S2::Row, 1, 4, 64, 32, 5, 17, sparse ? tolm_v73_convbbb1xN_stride2_sparsity : tolm_v73_convbbb1xN_stride2},
        {S2::Col, 3, 1, 32, 32, 9, 7, sparse ? tolm_v73_convbbbNx1_stride2_sparsity : tolm_v73_convbbbNx1_stride2},
        {S2::Col, 4, 1, 32, 64, 12, 10, sparse ? tolm_v73_convbbbNx1_stride2_sparsity : tolm_v73_convbbbNx1_stride2},
    };
    uint32_t seed = 1;
    for (auto const& c : cases) {
      s.s2 = c.cls, s.fh = c.fh, s.fw = c.fw, s.in_d = c.in_d, s.out_d = c.out_d, s.h = c.h, s.w = c.w;
      s.seed = seed++;
      Problem p(s);
      p.run(c.k);
      p.check(name_of(s));
    }
  }
  Case g;
  g.s2 = S2::General, g.in_d = 64, g.out_d = 64, g.h = 9, g.w = 9, g.grouped = true;
  Problem p(g);
  p.run(tolm_v73_convbbb_stride2);
  p.check(name_of(g));
}

TEST_F(TolmConv, SixteenBitStrideTwo) {
  const struct {
    S2 cls;
    uint32_t fh, fw;
    Cv cv;
    Entry k;
  } cases[] = {
      {S2::General, 3, 3, Cv::X2, tolm_v75_convhbh_stride2},    {S2::General, 3, 3, Cv::X1, tolm_v75_convhbh_stride2},
      {S2::General, 4, 5, Cv::X2, tolm_v75_convhbh_stride2},    {S2::General, 2, 2, Cv::X2, tolm_v73_convhbh_stride2_sparsity},
      {S2::Row, 1, 3, Cv::X2, tolm_v73_convhbh1xN_stride2},     {S2::Col, 3, 1, Cv::X2, tolm_v73_convhbhNx1_stride2},
      {S2::Row, 1, 2, Cv::X2, tolm_v73_convhbh1xN_stride2_sparsity},
      {S2::Col, 2, 1, Cv::X2, tolm_v73_convhbhNx1_stride2_sparsity},
  };
  uint32_t seed = 1;
  for (auto const& c : cases) {
    Case s;
    s.bits = 16, s.s2 = c.cls, s.fh = c.fh, s.fw = c.fw, s.cv = c.cv, s.h = 9, s.w = 7, s.seed = seed++;
    s.sparse0 = c.k == tolm_v73_convhbh_stride2_sparsity || c.k == tolm_v73_convhbh1xN_stride2_sparsity ||
                c.k == tolm_v73_convhbhNx1_stride2_sparsity;
    Problem p(s);
    p.run(c.k);
    p.check(name_of(s));
  }
}

// 4-bit and 2-bit weights against 16-bit activations, stride 1 (one and two
// column parts) and stride 2.
TEST_F(TolmConv, SixteenBitActivationsFourAndTwoBitWeights) {
  for (uint32_t wbits : {4u, 2u}) {
    Case base;
    base.bits = 16, base.wbits = wbits, base.cv = Cv::X2;
    sweep(base, {{3, 3, 32, 32, 9, 6}, {1, 3, 64, 32, 5, 7}},
          wbits == 4 ? tolm_v73_convhnh_stride1 : tolm_v73_convhch_stride1, "stride 1");
    sweep(base, {{5, 5, 32, 32, 6, 6}}, wbits == 4 ? tolm_v73_convhnh_5x5_stride1 : tolm_v73_convhch_5x5_stride1,
          "5x5");
    sweep(base, {{7, 7, 32, 32, 6, 5}}, wbits == 4 ? tolm_v73_convhnh_NxN_stride1 : tolm_v73_convhch_NxN_stride1,
          "NxN");
    Case s = base;
    s.h = 7, s.w = 6;
    const struct {
      S2 cls;
      uint32_t fh, fw;
      Entry k;
    } s2[] = {{S2::General, 3, 3, wbits == 4 ? tolm_v73_convhnh_stride2 : tolm_v73_convhch_stride2},
              {S2::Row, 1, 3, wbits == 4 ? tolm_v73_convhnh1xN_stride2 : tolm_v73_convhch1xN_stride2},
              {S2::Col, 3, 1, wbits == 4 ? tolm_v73_convhnhNx1_stride2 : tolm_v73_convhchNx1_stride2}};
    for (auto const& c : s2) {
      s.s2 = c.cls, s.fh = c.fh, s.fw = c.fw;
      Problem p(s);
      p.run(c.k);
      p.check("stride 2 " + name_of(s));
    }
  }
  Case sp;
  sp.bits = 16, sp.wbits = 4, sp.cv = Cv::X1, sp.sparse0 = true;
  sweep(sp, {{3, 3, 32, 32, 9, 6}}, tolm_v73_convhnh_stride1_sparsity, "4-bit sparse, bit 7 clear");
}

// 8-bit activations with 4-bit 2x weights, the v79 kernels: one chunk, a
// pair, a pair and a single chunk; several passes, the sparse twins, the
// general entry handing over, stride 2.
TEST_F(TolmConv, EightBitActivationsFourBitPairWeights) {
  Case base;
  base.wbits = 4, base.pair = true;
  sweep(base, {{3, 3, 32, 32, 8, 8}, {1, 3, 32, 64, 9, 13}, {3, 1, 36, 96, 11, 6}, {4, 4, 64, 64, 7, 17},
               {5, 5, 20, 64, 10, 9}},
        tolm_v79_convbnb_stride1, "tolm_v79_convbnb_stride1");
  Case s = base;
  s.fh = 3, s.fw = 3, s.in_d = 64, s.out_d = 96, s.h = 9, s.w = 11, s.y0 = 7, s.x0 = 6, s.n = 3;
  {
    Problem p(s);
    p.run(tolm_v79_convbnb_stride1);
    p.check("passes " + name_of(s));
  }
  s.n = 1, s.sparse0 = true;
  {
    Problem p(s);
    p.run(tolm_v79_convbnb_stride1_sparsity);
    p.check("sparse " + name_of(s));
  }
  s.y0 = 0;
  {
    Problem p(s);
    p.run(tolm_v79_convbnb_stride1_aligned_sparsity);
    p.check("sparse aligned " + name_of(s));
  }
  s.sparse0 = false;
  {
    Problem a(s), b(s);
    a.run(tolm_v79_convbnb_stride1);
    b.run(tolm_v79_convbnb_stride1_aligned);
    a.check("general, bit 3 clear " + name_of(s));
    b.check("aligned " + name_of(s));
  }
  uint32_t seed = 40;
  for (bool sparse : {false, true})
    for (auto sh : std::vector<std::array<uint32_t, 4>>{{3, 3, 32, 64}, {2, 4, 64, 96}, {5, 4, 32, 32}}) {
      Case t = base;
      t.s2 = S2::General, t.sparse0 = sparse, t.fh = sh[0], t.fw = sh[1], t.in_d = sh[2], t.out_d = sh[3];
      t.h = 7, t.w = 10, t.seed = seed++;
      Problem p(t);
      p.run(sparse ? tolm_v79_convbnb_stride2_sparsity : tolm_v79_convbnb_stride2);
      p.check(name_of(t));
    }
}

// The v73 4-bit kernels for 8-bit activations: each filter row split at the
// input's column offset, the taps after it in the after form over the next
// column tile (none with bit 6: the first output's taps inside one tile);
// filters 1xN, Nx1, 3x3 to 8x2; every first column, rows 0, 3 and 7.
TEST_F(TolmConv, EightBitActivationsFourBitRowSplitAtTheColumnOffset) {
  uint32_t seed = 80;
  const std::vector<std::array<uint32_t, 5>> shapes = {{1, 3, 32, 64, 11}, {1, 5, 20, 32, 9}, {1, 2, 64, 96, 13},
                                                       {1, 8, 32, 64, 6},  {1, 9, 32, 32, 7}, {3, 1, 32, 64, 10},
                                                       {3, 3, 32, 64, 11}, {4, 4, 64, 32, 9}, {5, 5, 20, 64, 8},
                                                       {7, 7, 32, 32, 7},  {8, 2, 32, 32, 9}};
  for (auto const& sh0 : shapes)
    for (uint32_t y0 : {0u, 3u, 7u})
      for (uint32_t x0 = 0; x0 < 8; ++x0) {
        const uint32_t* sh = sh0.data() + 1;
        Case s;
        s.wbits = 4, s.pair = true, s.split_row = true, s.fh = sh0[0], s.fw = sh[0], s.in_d = sh[1], s.out_d = sh[2];
        s.h = 9, s.w = sh[3], s.y0 = y0, s.x0 = x0, s.seed = seed++, s.n = x0 == 3 ? 2 : 1;
        Problem p(s);
        p.run(tolm_v73_convbnb_stride1);
        p.check("tolm_v73_convbnb_stride1 " + name_of(s));
        EXPECT_EQ((p.params().flags & 64) != 0, ((8 - x0) & 7) + 1 >= s.fw) << name_of(s);
      }
  for (uint32_t x0 : {0u, 2u, 7u}) {
    Case s;
    s.wbits = 4, s.pair = true, s.split_row = true, s.fh = 3, s.fw = 4, s.in_d = 64, s.out_d = 64, s.h = 10, s.w = 12;
    s.x0 = x0, s.y0 = 5, s.sparse0 = true, s.seed = seed++;
    Problem p(s);
    p.run(tolm_v73_convbnb_stride1_sparsity);
    p.check("tolm_v73_convbnb_stride1_sparsity " + name_of(s));
  }
}

// The v73 4-bit stride-2 kernels over the record of
// set_tolm_params_convw4b_stride2 (ceil(w / 2) taps per row parity), the
// phases by the space-to-depth kernels: odd and even filters, one chunk, a
// pair, a pair and a single chunk, several passes, the sparse twin.
TEST_F(TolmConv, EightBitActivationsFourBitStrideTwoRowParities) {
  const std::vector<std::array<uint32_t, 6>> shapes = {{3, 3, 32, 64, 8, 8},  {2, 2, 32, 32, 9, 11}, {3, 2, 64, 96, 7, 10},
                                                       {2, 3, 20, 64, 9, 9},  {4, 4, 32, 64, 6, 13}, {5, 5, 32, 32, 7, 9},
                                                       {4, 7, 64, 64, 5, 12}, {7, 6, 32, 64, 9, 7}};
  uint32_t seed = 700;
  for (bool sparse : {false, true})
    for (auto const& sh : shapes) {
      Case s;
      s.s2 = S2::General, s.wbits = 4, s.pair = true, s.split_row = true, s.sparse0 = sparse;
      s.fh = sh[0], s.fw = sh[1], s.in_d = sh[2], s.out_d = sh[3], s.h = sh[4], s.w = sh[5], s.seed = seed++;
      s.n = sh[0] == 3 && !sparse ? 2 : 1;
      Problem p(s);
      p.run(sparse ? tolm_v73_convbnb_stride2_sparsity : tolm_v73_convbnb_stride2);
      p.check(std::string(sparse ? "tolm_v73_convbnb_stride2_sparsity " : "tolm_v73_convbnb_stride2 ") + name_of(s));
    }
  // Per row block: one first conversion (sc0) before any load of the first
  // window and not stored; then per window sc1, sc0 and the two stores.
  Case s;
  s.s2 = S2::General, s.wbits = 4, s.pair = true, s.split_row = true, s.fh = 3, s.fw = 3, s.out_d = 64, s.h = 12;
  s.w = 13;
  Problem p(s);
  zp_platform::tolm_reset();
  zp_platform::tolm_trace_enable(true);
  p.run(tolm_v73_convbnb_stride2);
  p.check("traced " + name_of(s));
  std::string seq;
  for (auto const& e : zp_platform::tolm_trace()) {
    if (e.op == zp_platform::TolmOp::Convert) seq += (e.form >> 8) & 3 ? 'U' : 'L';
    if (e.op == zp_platform::TolmOp::CvtStore) seq += 'S';
    if (e.op == zp_platform::TolmOp::Clear) seq += '|';
  }
  zp_platform::tolm_trace_enable(false);
  EXPECT_EQ(seq, "LULSSULSS|LULSSULSS|") << "two row blocks of two windows";
}

// Every first column (0-7, 16-bit 0-3), not only those whose first window
// crosses its tile: the one-part stride-1 kernels of each weight form.
TEST_F(TolmConv, EveryFirstColumnOfTheOnePartKernels) {
  const struct {
    uint32_t bits, wbits, fh, fw;
    bool w16, pair;
    Cv cv;
    Entry k;
  } cases[] = {{8, 8, 3, 3, false, false, Cv::U8, tolm_v73_convbbb_stride1},
               {8, 8, 2, 5, false, false, Cv::U8, tolm_v73_convbbb_stride1},
               {8, 8, 1, 2, false, false, Cv::U8, tolm_v73_convbbb_stride1_aligned},
               {8, 4, 3, 3, false, true, Cv::U8, tolm_v79_convbnb_stride1},
               {16, 8, 3, 3, false, false, Cv::X2, tolm_v73_convhbh_stride1},
               {16, 8, 2, 2, false, false, Cv::X1, tolm_v73_convhbh_stride1},
               {16, 8, 3, 4, true, false, Cv::X2, tolm_v73_convhhh_stride1},
               {16, 4, 3, 3, false, false, Cv::X2, tolm_v73_convhnh_stride1},
               {16, 2, 2, 3, false, false, Cv::X2, tolm_v73_convhch_stride1}};
  uint32_t seed = 90;
  for (auto const& c : cases)
    for (uint32_t y0 : {0u, 6u})
      for (uint32_t x0 = 0; x0 < (c.bits == 16 ? 4u : 8u); ++x0) {
        Case s;
        s.bits = c.bits, s.wbits = c.wbits, s.fh = c.fh, s.fw = c.fw, s.w16 = c.w16, s.pair = c.pair, s.cv = c.cv;
        s.h = 9, s.w = c.bits == 16 ? 7 : 11, s.out_d = c.pair ? 64 : 32, s.y0 = y0, s.x0 = x0, s.seed = seed++;
        if (c.k == tolm_v73_convbbb_stride1_aligned && y0 != 0) continue;
        Problem p(s);
        p.run(c.k);
        p.check(name_of(s));
      }
  // First generation: the after-retain / before stores at the same lag.
  for (uint32_t bits : {8u, 16u})
    for (uint32_t x0 = 0; x0 < (bits == 16 ? 4u : 8u); ++x0) {
      Case s;
      s.gen1 = true, s.bits = bits, s.fh = 3, s.fw = 3, s.h = 9, s.w = bits == 16 ? 7 : 11, s.x0 = x0;
      s.y0 = x0 % 2 ? 7 : 0, s.seed = seed++;
      Problem p(s);
      p.run(bits == 16 ? gen1<tolm_convhbh_stride1> : gen1<tolm_convbbb_stride1>);
      p.check(name_of(s));
    }
}

// Flags bit 1: the first input column tile is skipped and bit 2 ignored: a
// whole tile before the region (its values would change the results), or the
// region's columns in its first tile when they are padding (zeros); bit 0:
// the last input column tile,
// which no output reads, is no window of its own. Both against the direct
// convolution, with the windows counted in the trace.
TEST_F(TolmConv, FlagsBitsZeroAndOneTakeAColumnTileOff) {
  auto act_loads = [](Problem& p, Entry k) {
    zp_platform::tolm_reset();
    zp_platform::tolm_trace_enable(true);
    p.run(k);
    size_t n = 0;
    for (auto const& e : zp_platform::tolm_trace()) n += e.op == zp_platform::TolmOp::ActLoad;
    zp_platform::tolm_trace_enable(false);
    return n;
  };
  const struct {
    uint32_t bits, fh, fw, y0, x0;
    Entry k;
  } cases[] = {{8, 3, 3, 0, 0, tolm_v73_convbbb_stride1}, {8, 3, 3, 7, 6, tolm_v73_convbbb_stride1},
               {8, 2, 4, 0, 5, tolm_v73_convbbb_stride1}, {16, 3, 3, 0, 0, tolm_v73_convhbh_stride1},
               {16, 3, 2, 6, 3, tolm_v73_convhbh_stride1}};
  uint32_t seed = 60;
  for (auto const& c : cases) {
    Case s;
    s.bits = c.bits, s.cv = c.bits == 16 ? Cv::X2 : Cv::U8, s.fh = c.fh, s.fw = c.fw, s.y0 = c.y0, s.x0 = c.x0;
    s.h = 9, s.w = 11, s.seed = seed++;
    const uint32_t tw = c.bits == 16 ? 4 : 8;
    {
      Case b = s;
      b.flag_bits = 2;
      (b.x0 == 0 ? b.lead_tile : b.zero_head) = true;
      Problem p(b);
      p.run(c.k);
      p.check("bit 1 " + name_of(b));
    }
    // Input columns into one more tile: with bit 0 that tile makes no window.
    s.in_extra = tw - (s.x0 + s.w + s.fw - 1) % tw + 1;
    Problem with(s);
    Case b = s;
    b.flag_bits = 1;
    Problem without(b);
    const size_t all = act_loads(with, c.k), fewer = act_loads(without, c.k);
    with.check("bit 0 clear " + name_of(s));
    without.check("bit 0 " + name_of(b));
    EXPECT_LT(fewer, all) << name_of(b);
    EXPECT_EQ((all - fewer) % 2, 0u) << "one window per row block and chunk, two walks when rows cross";
  }
}

// The stride-1 builder with the input's zero offset 0 and a region starting
// inside its tile: control bits 0-1 carry its padding mode, 2 (bit 1), or 3
// (bits 0 and 1) when the input runs 0 < e < fw columns past the output's
// tiles and the first tile's columns; the first tile holds the region's
// first columns and the last tile its last, and every valid output is that
// of the plain convolution.
uint32_t padding_mode(const Case& s) {
  const uint32_t tw = s.bits == 16 ? 4 : 8;
  const int64_t in_w = int64_t{s.w} + s.fw - 1 + s.in_extra, c1 = (tw - s.x0) & (tw - 1);
  const int64_t e = in_w - (int64_t{up(s.w, tw)} + c1);
  return e > 0 && e < int64_t{s.fw} ? 3 : 2;
}

TEST_F(TolmConv, ZeroOffsetPaddingModesKeepTheRegionsTiles) {
  const struct {
    uint32_t bits, wbits, fh, fw;
    bool w16, pair, split, gen1;
    Cv cv;
    Entry k;
  } cases[] = {{8, 8, 3, 3, false, false, false, false, Cv::U8, tolm_v73_convbbb_stride1},
               {8, 8, 2, 5, false, false, false, false, Cv::U8, tolm_v73_convbbb_stride1},
               {8, 8, 1, 3, false, false, false, false, Cv::U8, tolm_v73_convbbb_stride1_aligned},
               {8, 4, 3, 3, false, true, false, false, Cv::U8, tolm_v79_convbnb_stride1},
               {8, 4, 3, 3, false, true, true, false, Cv::U8, tolm_v73_convbnb_stride1},
               {8, 4, 1, 5, false, true, true, false, Cv::U8, tolm_v73_convbnb_stride1},
               {8, 8, 3, 3, false, false, false, true, Cv::U8, gen1<tolm_convbbb_stride1>},
               {16, 8, 3, 3, false, false, false, false, Cv::X2, tolm_v73_convhbh_stride1},
               {16, 8, 2, 2, false, false, false, false, Cv::X1, tolm_v73_convhbh_stride1},
               {16, 8, 3, 4, true, false, false, false, Cv::X2, tolm_v73_convhhh_stride1},
               {16, 4, 3, 3, false, false, false, false, Cv::X2, tolm_v73_convhnh_stride1},
               {16, 8, 5, 5, false, false, false, false, Cv::X2, tolm_v73_convhbh_5x5_stride1},
               {16, 8, 7, 7, false, false, false, false, Cv::X2, tolm_v73_convhbh_NxN_stride1},
               {16, 8, 3, 3, false, false, false, true, Cv::U8, gen1<tolm_convhbh_stride1>}};
  uint32_t seed = 500;
  for (auto const& c : cases)
    for (uint32_t x0 = 1; x0 < (c.bits == 16 ? 4u : 8u); ++x0)
      for (uint32_t extra : {0u, 1u, 2u, 5u}) {
        Case s;
        s.bits = c.bits, s.wbits = c.wbits, s.fh = c.fh, s.fw = c.fw, s.w16 = c.w16, s.pair = c.pair;
        s.split_row = c.split, s.gen1 = c.gen1, s.cv = c.cv;
        s.h = 9, s.w = c.bits == 16 ? 6 : 11, s.out_d = c.pair ? 64 : 32, s.x0 = x0, s.in_extra = extra;
        s.y0 = c.k == tolm_v73_convbbb_stride1_aligned ? 0 : (x0 % 2 ? 6 : 0);
        s.seed = seed++;
        s.flag_bits = padding_mode(s);
        Problem p(s);
        p.run(c.k);
        p.check("padding mode " + std::to_string(s.flag_bits) + " " + name_of(s));
      }
}

// The builder's weight word of sparse weights has bit 4 set: the kernels
// take their runs from the 128-byte line it marks.
TEST_F(TolmConv, SparseKernelsTakeTheMarkedWeightWord) {
  const struct {
    S2 s2;
    uint32_t bits, wbits, fh, fw;
    bool pair, split;
    Cv cv;
    Entry k;
  } cases[] = {{S2::None, 8, 8, 3, 3, false, false, Cv::U8, tolm_v73_convbbb_stride1_sparsity},
               {S2::None, 8, 4, 3, 3, true, false, Cv::U8, tolm_v79_convbnb_stride1_sparsity},
               {S2::None, 8, 4, 3, 4, true, true, Cv::U8, tolm_v73_convbnb_stride1_sparsity},
               {S2::None, 16, 8, 5, 5, false, false, Cv::X2, tolm_v73_convhbh_5x5_stride1_sparsity},
               {S2::General, 8, 8, 3, 3, false, false, Cv::U8, tolm_v73_convbbb_stride2_sparsity},
               {S2::Row, 8, 8, 1, 3, false, false, Cv::U8, tolm_v73_convbbb1xN_stride2_sparsity},
               {S2::General, 16, 8, 3, 3, false, false, Cv::X2, tolm_v73_convhbh_stride2_sparsity},
               {S2::General, 8, 4, 3, 3, true, true, Cv::U8, tolm_v73_convbnb_stride2_sparsity}};
  uint32_t seed = 600;
  for (auto const& c : cases) {
    Case s;
    s.s2 = c.s2, s.bits = c.bits, s.wbits = c.wbits, s.fh = c.fh, s.fw = c.fw, s.pair = c.pair, s.split_row = c.split;
    s.cv = c.cv, s.sparse0 = true, s.in_d = 64, s.out_d = 64, s.h = 9, s.w = c.bits == 16 ? 6 : 10, s.seed = seed++;
    s.y0 = c.s2 == S2::None ? 5 : 0, s.x0 = c.s2 == S2::None ? 3 : 0;
    Problem p(s);
    p.run(c.k, 16);
    p.check("marked " + name_of(s));
  }
}

// Dilations 1 to 4 with leading pads 0 to 7 (0 to 3 columns for 16-bit):
// taps on a tile's first column (in-tile field 0) count too.
TEST_F(TolmConv, DilatedKernelsOverTheTapTable) {
  uint32_t seed = 1;
  for (uint32_t d = 1; d <= 4; ++d)
    for (uint32_t pad : {0u, 1u, 5u, 7u}) {
      Case s;
      s.fh = 3, s.fw = 3, s.dh = d, s.dw = 5 - d, s.y0 = pad, s.x0 = pad, s.h = 9, s.w = 10, s.seed = seed++;
      s.in_d = d % 2 ? 32 : 64;
      Problem p(s);
      p.run_dilated(tolm_v73_convbbb_dilate_stride1);
      p.check(name_of(s));
      Case n4 = s;
      n4.wbits = 4;
      Problem p4(n4);
      p4.run_dilated(tolm_v73_convbnb_dilate_stride1);
      p4.check(name_of(n4));
      Case h = s;
      h.bits = 16, h.cv = Cv::X2, h.x0 = pad % 4, h.w = 6;
      Problem q(h);
      q.run_dilated(tolm_v75_convhbh_dilate_stride1);
      q.check(name_of(h));
      h.w16 = true;
      h.in_d = 32;
      Problem r(h);
      r.run_dilated(tolm_v73_convhhh_dilate_stride1);
      r.check(name_of(h));
      h.w16 = false, h.wbits = 4;
      Problem q4(h);
      q4.run_dilated(tolm_v73_convhnh_dilate_stride1);
      q4.check(name_of(h));
    }
}


// First generation: accumulator stores at the same lag, after-retain and
// before when the store shifts columns; every first row and column.
TEST_F(TolmConv, FirstGenerationStoresTheSaturatedSums) {
  Case b;
  b.gen1 = true;
  sweep(b, {{3, 3, 32, 32, 9, 10}, {1, 3, 64, 32, 5, 9}, {5, 5, 32, 64, 6, 7}}, gen1<tolm_convbbb_stride1>,
        "tolm_convbbb_stride1");
  Case h = b;
  h.bits = 16;
  sweep(h, {{3, 3, 32, 32, 9, 6}, {3, 1, 32, 32, 5, 5}}, gen1<tolm_convhbh_stride1>, "tolm_convhbh_stride1");
  sweep(h, {{5, 5, 32, 32, 6, 6}}, gen1<tolm_convhbh_5x5_stride1>, "tolm_convhbh_5x5_stride1");
  sweep(h, {{6, 6, 32, 32, 6, 5}}, gen1<tolm_convhbh_NxN_stride1>, "tolm_convhbh_NxN_stride1");
  h.wbits = 4;
  sweep(h, {{3, 3, 32, 32, 9, 6}}, gen1<tolm_convhnh_stride1>, "tolm_convhnh_stride1");
  sweep(h, {{5, 5, 32, 32, 6, 6}}, gen1<tolm_convhnh_5x5_stride1>, "tolm_convhnh_5x5_stride1");
  sweep(h, {{7, 7, 32, 32, 6, 5}}, gen1<tolm_convhnh_NxN_stride1>, "tolm_convhnh_NxN_stride1");
}

TEST_F(TolmConv, FirstGenerationStrideTwo) {
  const struct {
    uint32_t bits, wbits;
    S2 cls;
    uint32_t fh, fw;
    Entry k;
  } cases[] = {
      {8, 8, S2::General, 3, 3, gen1<tolm_convbbb_stride2>},   {8, 8, S2::General, 2, 4, gen1<tolm_convbbb_stride2>},
      {8, 8, S2::Row, 1, 3, gen1<tolm_convbbb1xN_stride2>},    {8, 8, S2::Col, 3, 1, gen1<tolm_convbbbNx1_stride2>},
      {16, 8, S2::General, 3, 3, gen1<tolm_convhbh_stride2>},  {16, 8, S2::Row, 1, 4, gen1<tolm_convhbh1xN_stride2>},
      {16, 8, S2::Col, 2, 1, gen1<tolm_convhbhNx1_stride2>},   {16, 4, S2::General, 3, 3, gen1<tolm_convhnh_stride2>},
      {16, 4, S2::Row, 1, 3, gen1<tolm_convhnh1xN_stride2>},   {16, 4, S2::Col, 3, 1, gen1<tolm_convhnhNx1_stride2>},
  };
  uint32_t seed = 1;
  for (auto const& c : cases) {
    Case s;
    s.gen1 = true, s.bits = c.bits, s.wbits = c.wbits, s.s2 = c.cls, s.fh = c.fh, s.fw = c.fw, s.h = 9, s.w = 7;
    s.seed = seed++;
    Problem p(s);
    p.run(c.k);
    p.check(name_of(s));
  }
}

// Several input and several output chunks at once: the next output chunk's
// runs follow the last input chunk's (every chunk's runs walked once per
// output chunk).
TEST_F(TolmConv, FirstGenerationSeveralInputAndOutputChunks) {
  Case b;
  b.gen1 = true;
  sweep(b, {{3, 3, 64, 64, 9, 10}, {2, 2, 96, 64, 5, 9}}, gen1<tolm_convbbb_stride1>, "tolm_convbbb_stride1");
  Case h = b;
  h.bits = 16;
  sweep(h, {{3, 3, 64, 64, 9, 6}}, gen1<tolm_convhbh_stride1>, "tolm_convhbh_stride1");
  uint32_t seed = 90;
  for (auto [bits, cls, fh, fw] : {std::tuple{8u, S2::General, 3u, 3u}, std::tuple{8u, S2::Col, 3u, 1u},
                                   std::tuple{16u, S2::General, 3u, 3u}}) {
    Case s = b;
    s.bits = bits, s.s2 = cls, s.fh = fh, s.fw = fw, s.in_d = 64, s.out_d = 64, s.h = 9, s.w = 7, s.seed = seed++;
    Problem p(s);
    p.run(bits == 16 ? gen1<tolm_convhbh_stride2> : cls == S2::Col ? gen1<tolm_convbbbNx1_stride2>
                                                                   : gen1<tolm_convbbb_stride2>);
    p.check(name_of(s));
  }
}

// Dilated: output chunk g's weights begin (wt_range_a + 1) x input chunks
// after chunk g - 1's.
TEST_F(TolmConv, DilatedSeveralInputAndOutputChunks) {
  uint32_t seed = 120;
  for (uint32_t pad : {0u, 5u}) {
    Case s;
    s.fh = 3, s.fw = 2, s.dh = 2, s.dw = 3, s.y0 = pad, s.x0 = pad, s.h = 9, s.w = 10, s.in_d = 64, s.out_d = 96;
    s.seed = seed++;
    Problem p(s);
    p.run_dilated(tolm_v73_convbbb_dilate_stride1);
    p.check(name_of(s));
    Case h = s;
    h.bits = 16, h.cv = Cv::X2, h.x0 = pad % 4, h.w = 6, h.out_d = 64;
    Problem q(h);
    q.run_dilated(tolm_v75_convhbh_dilate_stride1);
    q.check(name_of(h));
  }
}

// Rows of five and more output tiles: each window's store goes to the tile
// one column step after the previous stored one.
TEST_F(TolmConv, RowsOfManyTiles) {
  sweep(Case{}, {{3, 3, 32, 32, 3, 40}, {1, 5, 32, 32, 2, 45}}, tolm_v73_convbbb_stride1, "tolm_v73_convbbb_stride1");
  Case h;
  h.bits = 16, h.cv = Cv::X2;
  sweep(h, {{3, 3, 32, 32, 3, 21}}, tolm_v73_convhbh_stride1, "tolm_v73_convhbh_stride1");
  Case g;
  g.gen1 = true;
  sweep(g, {{3, 3, 32, 32, 3, 40}}, gen1<tolm_convbbb_stride1>, "tolm_convbbb_stride1");
}

// A sequence of kernel calls on one unit starts from clear accumulators
// whichever generation ran before: a second-generation kernel after a
// first-generation one gives its own results.
TEST_F(TolmConv, ASecondGenerationKernelAfterAFirstGenerationOne) {
  uint32_t seed = 140;
  for (int pre = 0; pre < 3; ++pre)
    for (uint32_t fh : {2u, 3u}) {
      zp_platform::tolm_reset();
      Case g;
      g.gen1 = true, g.h = 3, g.w = 40, g.seed = seed++;
      if (pre == 1) g.s2 = S2::General, g.w = 13;
      if (pre == 2) g.bits = 16, g.w = 21;
      Problem q(g);
      q.run(pre == 0 ? gen1<tolm_convbbb_stride1> : pre == 1 ? gen1<tolm_convbbb_stride2> : gen1<tolm_convhbh_stride1>);
      q.check("first " + name_of(g));
      Case s;
      s.s2 = S2::General, s.h = 3, s.w = 8, s.fw = 2, s.fh = fh, s.seed = seed++;
      Problem p(s);
      p.run(tolm_v73_convbbb_stride2);
      p.check("then " + name_of(s));
      Case t;
      t.h = 5, t.w = 9, t.seed = seed++;
      Problem r(t);
      r.run(tolm_v73_convbbb_stride1);
      r.check("then " + name_of(t));
    }
}

TEST_F(TolmConv, FirstGenerationDilated) {
  uint32_t seed = 1;
  for (uint32_t d = 1; d <= 4; ++d)
    for (uint32_t pad : {0u, 3u, 7u}) {
      Case s;
      s.gen1 = true, s.fh = 3, s.fw = 3, s.dh = 5 - d, s.dw = d, s.y0 = pad, s.x0 = pad, s.h = 9, s.w = 10;
      s.seed = seed++;
      Problem p(s);
      p.run_dilated([](TOLM_ARGS5, const uint32_t* taps, const uint32_t*) {
        tolm_convbbb_dilate_stride1(out, in, weights, bias, params, taps);
      });
      p.check(name_of(s));
      Case h = s;
      h.bits = 16, h.x0 = pad % 4, h.w = 6;
      for (uint32_t wb : {8u, 4u}) {
        h.wbits = wb;
        Problem q(h);
        q.run_dilated([wb](TOLM_ARGS5, const uint32_t* taps, const uint32_t*) {
          if (wb == 8) tolm_convhbh_dilate_stride1(out, in, weights, bias, params, taps);
          else tolm_convhnh_dilate_stride1(out, in, weights, bias, params, taps);
        });
        q.check(name_of(h));
      }
    }
}

// Each thread has its unit: four threads at once give the one-thread results
// (carried sums, both accumulator sets and the latched windows are the unit's).
TEST_F(TolmConv, FourThreadsRunKernelsAtOnceWithSingleThreadResults) {
  std::vector<std::unique_ptr<Problem>> probs;
  const Entry k[4] = {tolm_v73_convbbb_stride1, tolm_v73_convhbh_5x5_stride1, tolm_v73_convbbb_stride2,
                      tolm_v73_convhhh_stride1};
  for (uint32_t t = 0; t < 4; ++t) {
    Case s;
    s.fh = t == 1 ? 5 : 3, s.fw = s.fh, s.in_d = 64, s.out_d = 64, s.h = 10, s.w = 9, s.seed = 700 + t;
    s.bits = t % 2 ? 16 : 8, s.cv = t % 2 ? Cv::X2 : Cv::U8, s.w16 = t == 3, s.s2 = t == 2 ? S2::General : S2::None;
    s.y0 = t == 0 ? 7 : 0, s.x0 = t == 0 ? 6 : 0;
    probs.push_back(std::make_unique<Problem>(s));
  }
  std::vector<std::thread> th;
  for (uint32_t t = 0; t < 4; ++t)
    th.emplace_back([&, t] {
      for (int rep = 0; rep < 2; ++rep) probs[t]->run(k[t]);
    });
  for (auto& x : th) x.join();
  for (uint32_t t = 0; t < 4; ++t) probs[t]->check("thread " + std::to_string(t));
}

}  // namespace
}  // namespace tolm_conv_test
