// The float16 wide-filter kernels (5x5, NxN and its above variant, stride 1)
// and the float16 1xN and Nx1 stride-2 kernels, both generations, on the host
// unit. Operands are laid out here from the layout rules: weights in
// 2,048-byte blocks per tap (at stride 1 the stored layout, taps in row-major
// order, read in place; the four row and column parities at stride 2), the bias words
// in the compact form (first generation) or 256-byte scale and bias blocks per
// pass (v73), the phase-split input of the stride-2 kernels, and the record as
// the float16 convolution ops fill it. Expected values: a direct convolution
// summed in float32 in the order the unit header states, bias added, rounded
// once, at every valid output position.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/aligned_bytes.h"
#include "platform/test_tolm.h"
#include "tests/kernels/tolm_fixture.h"
#include "tolm_kernels.h"
#include "tolm_params.h"
#include "weight_layout.h"

namespace tolm_f16_wide_test {
namespace {

using tolm_test::from_half;
using tolm_test::to_half;
using tolm_test::TolmTensor;
using tolm_test::up;
using tolm_test::write_f16_weight_blocks;
using zp_platform::TolmOp;

enum class Entry { Auto, Above };

struct Case {
  uint32_t stride = 1, fh = 5, fw = 5;
  uint32_t din = 40;  // the filter's input depth
  uint32_t groups = 0;  // > 0: the input holds this many depth blocks, group g reading block g (din 32)
  uint32_t dout = 32, h = 9, w = 6;  // output
  uint32_t h_off = 0, w_off = 0;     // stride 1: the input's first element inside its block
  bool v73 = false;
  uint32_t n = 1;       // v73 conversion passes
  uint32_t option = 0;  // the ops' option word: bit 0 positive-only, bit 1 (stride 2) grouping
  uint32_t low = 0;     // the compact bias words' low code
  uint32_t seed = 1;
};

std::string name_of(const Case& s) {
  return std::string(s.v73 ? "v73 " : "gen1 ") + "stride " + std::to_string(s.stride) + " " + std::to_string(s.fh) +
         "x" + std::to_string(s.fw) + " in " + std::to_string(s.din) + " out " + std::to_string(s.dout) + " " +
         std::to_string(s.h) + "x" + std::to_string(s.w) + " h_off " + std::to_string(s.h_off) + " w_off " +
         std::to_string(s.w_off) + " n " + std::to_string(s.n) + " option " + std::to_string(s.option) +
         " groups " + std::to_string(s.groups);
}

struct alignas(256) Block {
  uint32_t scale[32];
  uint32_t bias[32];
};

// Weight blocks: value (i, o) of a 32 x 32 block at byte
// 128 ((i mod 32) / 2) + 4 (o mod 32) + 2 (i mod 2), the stored layout's
// block (((o / 32) (din / 32) + i / 32) fh + h) fw + w of a filter; stride 2
// the four parity sub-filters (even rows x even columns, even x odd, odd x
// even, odd x odd) one after another, each such a filter of its own.
// The taps of a filter (or sub-filter) in row-major order.
std::vector<std::pair<uint32_t, uint32_t>> taps_of(uint32_t fh, uint32_t fw, uint32_t r0, uint32_t c0, uint32_t step) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  for (uint32_t i = r0; i < fh; i += step)
    for (uint32_t j = c0; j < fw; j += step) v.push_back({i, j});
  return v;
}
std::vector<std::vector<std::pair<uint32_t, uint32_t>>> filters_of(uint32_t stride, uint32_t fh, uint32_t fw) {
  if (stride == 1) return {taps_of(fh, fw, 0, 0, 1)};
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> v;
  for (uint32_t pr = 0; pr < 2; ++pr)
    for (uint32_t pc = 0; pc < 2; ++pc) v.push_back(taps_of(fh, fw, pr, pc, 2));
  return v;
}
// A stride-2 window's taps in the order the unit adds them: phase by phase,
// rows in order, columns ascending.
std::vector<std::pair<uint32_t, uint32_t>> tap_order(uint32_t fh, uint32_t fw) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  for (const auto& f : filters_of(2, fh, fw)) v.insert(v.end(), f.begin(), f.end());
  return v;
}

class Problem {
 public:
  // unit_order false: the plain order (input chunk, row, column descending,
  // channel in one sum), which the kernels do not follow.
  explicit Problem(const Case& s, bool unit_order = true) : s_(s), unit_order_(unit_order) {
    in_d_ = s.groups ? 32 * s.groups : s.din;
    const uint32_t hin = s.stride * (s.h - 1) + s.fh, win = s.stride * (s.w - 1) + s.fw;
    hin_ = hin, win_ = win;
    in_ = std::make_unique<TolmTensor>(2, hin, win, in_d_, s.seed * 11 + 1, s.stride == 1 ? s.h_off : 0,
                                       s.stride == 1 ? s.w_off : 0);
    std::mt19937 rng(s.seed * 13 + 2);
    auto rnd = [&](float span) { return to_half(span * (float(rng() % 2000001) / 1000000.0f - 1.0f)); };
    // Channels past the depth hold zeros, as a crouton's padding does.
    for (uint32_t r = 0; r < hin; ++r)
      for (uint32_t c = 0; c < win; ++c)
        for (uint32_t k = 0; k < up(in_d_, 32); ++k) in_->set(r, c, k, k < in_d_ ? rnd(4.0f) : 0);
    out_ = std::make_unique<TolmTensor>(2, s.h, s.w, s.dout, s.seed * 17 + 3);
    out_->padding_open();
    wt_.assign(size_t(s.fh) * s.fw * s.din * s.dout, 0);
    for (auto& w : wt_) w = rnd(1.0f);
    pack_weights();
    const uint32_t groups = up(s.dout, 32) / 32;
    bias_.assign(size_t(groups) * s.n + 2, Block{});
    for (uint32_t g = 0; g < groups; ++g)
      for (uint32_t k = 0; k < 32; ++k) {
        const uint16_t b = rnd(6.0f);
        if (!s.v73) {
          // Compact: 32 words per group, the float16 bias in the high half.
          reinterpret_cast<uint32_t*>(bias_.data())[32 * g + k] = uint32_t(b) << 16 | s.low;
          continue;
        }
        for (uint32_t pass = 0; pass < s.n; ++pass) {
          Block& B = bias_[g * s.n + pass];
          B.scale[k] = pass ? to_half(-0.25f) : 0x3C00;
          B.bias[k] = uint32_t(pass ? rnd(1.0f) : b) << 16;
        }
      }
    if (s.stride == 2) split_phases();
    fill_params();
    conv_ = {s.n};
    for (uint32_t i = 0; i < s.n; ++i) conv_.push_back(0x400 + i);
    expect();
  }

  // The kernel the float16 convolution ops choose for this filter.
  void run(Entry e = Entry::Auto) {
    const CroutonBatchDesc od = out_->out_desc(), id = in_desc();
    const void* w = wbytes_.data();
    const void* b = bias_.data();
    if (s_.stride == 2) {
      if (s_.v73) (s_.fh == 1 ? tolm_v73_convf16_1xN_stride2 : tolm_v73_convf16_Nx1_stride2)(&od, &id, w, b, &p_, conv_.data());
      else (s_.fh == 1 ? tolm_convf16_1xN_stride2 : tolm_convf16_Nx1_stride2)(&od, &id, w, b, &p_);
      return;
    }
    const bool five = s_.fw == 5 && rows_before() != 0;
    if (e == Entry::Above) {
      if (s_.v73) tolm_v73_convf16_NxN_stride1_above(&od, &id, w, b, &p_, conv_.data());
      else tolm_convf16_NxN_stride1_above(&od, &id, w, b, &p_);
    } else if (s_.v73) {
      (five ? tolm_v73_convf16_5x5_stride1 : tolm_v73_convf16_NxN_stride1)(&od, &id, w, b, &p_, conv_.data());
    } else {
      (five ? tolm_convf16_5x5_stride1 : tolm_convf16_NxN_stride1)(&od, &id, w, b, &p_);
    }
  }
  void check(const std::string& what) {
    EXPECT_TOLM_OK(*out_, what);
    EXPECT_TOLM_OK(*in_, what + " (input)");
    if (phases_) EXPECT_TOLM_OK(*phases_, what + " (phases)");
  }

  CroutonBatchDesc in_desc() const {
    CroutonBatchDesc d = phases_ ? phases_->out_desc() : in_->in_desc();
    d.depth = up(d.depth, 32);
    return d;
  }
  uint32_t rows_before() const { return s_.stride == 1 ? (8 - s_.h_off) % 8 : 0; }
  TolmTensor& out() { return *out_; }
  TolmTensor& in() { return *in_; }
  tolm_params& params() { return p_; }
  const zp_test::BlockBytes& weights() const { return wbytes_; }
  const std::vector<uint16_t>& flat_weights() const { return wt_; }
  const void* bias() const { return bias_.data(); }
  uint32_t negatives() const { return negatives_; }
  // The output bytes of the valid region, in (row, column, channel) order.
  std::vector<uint32_t> result() const {
    std::vector<uint32_t> v;
    for (uint32_t r = 0; r < s_.h; ++r)
      for (uint32_t c = 0; c < s_.w; ++c)
        for (uint32_t o = 0; o < s_.dout; ++o) v.push_back(out_->get(r, c, o));
    return v;
  }
  // Sets input element (r, c, k) (a stride-1 problem) and recomputes the expected output.
  void set_input(uint32_t r, uint32_t c, uint32_t k, uint16_t v) {
    in_->set(r, c, k, v);
    expect();
  }

 private:
  void pack_weights() {
    const uint32_t nic = up(s_.din, 32) / 32, noc = up(s_.dout, 32) / 32;
    wbytes_.assign(size_t(noc) * nic * s_.fh * s_.fw * 2048 + 4096, 0);
    write_f16_weight_blocks(wbytes_.data(), wt_, s_.fw, s_.din, s_.dout, filters_of(s_.stride, s_.fh, s_.fw));
  }

  // The phase split of a stride-2 input: 1xN pairs columns (rows at stride 2),
  // phase j of chunk k at depth chunk 2k + j, an odd filter's odd-column phase
  // one column shifted (column 0 zero); Nx1 pairs rows (columns at stride 2).
  void split_phases() {
    const uint32_t hp = (hin_ + 1) / 2, e = s_.fh == 1 ? s_.fw % 2 : 0, wp = (win_ + 1 + e) / 2;
    const uint32_t chunks = up(in_d_, 32) / 32;
    phases_ = std::make_unique<TolmTensor>(2, hp, wp, 2 * 32 * chunks, s_.seed * 19 + 5);
    for (uint32_t y = 0; y < hp; ++y)
      for (uint32_t x = 0; x < wp; ++x)
        for (uint32_t k = 0; k < chunks; ++k)
          for (uint32_t ph = 0; ph < 2; ++ph)
            for (uint32_t c = 0; c < 32; ++c) {
              int64_t r = 2 * int64_t{y}, col = 2 * int64_t{x};
              if (s_.fh == 1) col += ph == 0 ? 0 : (e ? -1 : 1);
              else r += ph;
              const uint32_t ch = 32 * k + c;
              const bool inside = r >= 0 && col >= 0 && r < hin_ && col < win_ && ch < in_d_;
              phases_->set(y, x, (2 * k + ph) * 32 + c, inside ? in_->get(uint32_t(r), uint32_t(col), ch) : 0);
            }
  }

  void fill_params() {
    std::memset(&p_, 0, sizeof p_);
    if (s_.stride == 2) {
      set_tolm_params_stride2(&p_, 0x70D, s_.fh, s_.fw, s_.din, (0u - ((s_.fw - 1) & 6)) & 6, 0);
      p_.flags |= ((s_.option & 2) ? 1u << 31 : 0) | ((s_.option & 1) ? 16u : 0);
      return;
    }
    const uint32_t rb = rows_before();
    const uint32_t ph = 2 * ((1u - s_.fw - s_.w_off) & 3);
    uint32_t f = ((s_.option & 1) ? 16u : 0) | (rb ? 8u : 0) | (s_.w_off ? 4u : 0);
    if (!(s_.option & 4)) {
      const int64_t edge = up(s_.w, 4) + (4 - s_.w_off) % 4, rem = int64_t{win_} - edge;
      f |= s_.w_off == 0 ? 0 : (rem > 0 && rem < s_.fw ? 3 : 2);
    }
    if (in_d_ > s_.din) f |= 1u << 31;
    set_tolm_params_stride1(&p_, 0x70F, s_.fh, s_.fw, s_.din, ph, rb, f | (s_.option & 0x1F00));
  }

  float act(uint32_t r, uint32_t c, uint32_t k) const { return xf_[(size_t(r) * win_ + c) * in_d_ + k]; }
  float wt(uint32_t i, uint32_t j, uint32_t ci, uint32_t o) const {
    return wf_[((size_t(i) * s_.fw + j) * s_.din + ci) * s_.dout + o];
  }

  // Output (r, c, o)'s sum. Stride 1: the unit takes the last four filter
  // columns from the window's column tile (part 1) and the rest from the tile
  // before (part 2), so a product of input column X (from the tile origin)
  // lands in the window of column tile X / 4 (part 1) or X / 4 + 1 (part 2);
  // the output's own window is that of its last tap. Products of the window
  // before come first (the carried sums), then the window's own, each in
  // issue order: input chunk, part, filter row, column ascending (the taps
  // read in place), channel.
  // The 5x5 kernels sum each part on its own (two sets) and add the two.
  // Stride 2: phase tile, input chunk, phase, row, column ascending, channel.
  float sum(uint32_t r, uint32_t c, uint32_t o) const {
    const uint32_t g = o / 32, nic = up(s_.din, 32) / 32;
    if (!unit_order_) {
      float x = 0;
      for (uint32_t ch = 0; ch < nic; ++ch)
        for (uint32_t i = 0; i < s_.fh; ++i)
          for (uint32_t j = s_.fw; j-- > 0;)
            for (uint32_t ci = 32 * ch; ci < std::min(32 * ch + 32, s_.din); ++ci)
              x += act(s_.stride * r + i, s_.stride * c + j, s_.groups ? 32 * g + ci : ci) * wt(i, j, ci, o);
      return x;
    }
    if (s_.stride == 1) {
      const bool two_sets = s_.fw == 5 && rows_before() != 0;
      const uint32_t own = (s_.w_off + c + s_.fw - 1) / 4;
      auto part_of = [&](uint32_t j) { return s_.fw > 4 && j < s_.fw - 4 ? 2u : 1u; };
      auto carried = [&](uint32_t j) {
        const uint32_t tile = (s_.w_off + c + j) / 4;
        return (part_of(j) == 1 ? tile : tile + 1) < own;
      };
      float set[2] = {0, 0};
      for (uint32_t st = 1; st <= (two_sets ? 2u : 1u); ++st)
        for (uint32_t late = 0; late < 2; ++late)
          for (uint32_t ch = 0; ch < nic; ++ch)
            for (uint32_t part = 1; part <= 2; ++part) {
              if (two_sets && part != st) continue;
              for (uint32_t i = 0; i < s_.fh; ++i)
                for (uint32_t j = 0; j < s_.fw; ++j) {
                  if (part_of(j) != part || carried(j) != (late == 0)) continue;
                  for (uint32_t ci = 32 * ch; ci < std::min(32 * ch + 32, s_.din); ++ci)
                    set[st - 1] += act(r + i, c + j, s_.groups ? 32 * g + ci : ci) * wt(i, j, ci, o);
                }
            }
      return two_sets ? set[0] + set[1] : set[0];
    }
    const auto order = tap_order(s_.fh, s_.fw);
    float x = 0;
    const uint32_t tiles[2] = {c / 4, c / 4 + 1};
    for (uint32_t tile : tiles)
      for (uint32_t ch = 0; ch < nic; ++ch)
        for (auto [i, j] : order) {
          const uint32_t pc = c + j / 2 + ((j % 2) && (s_.fw % 2) ? 1 : 0);
          if (pc / 4 != tile) continue;
          for (uint32_t ci = 32 * ch; ci < std::min(32 * ch + 32, s_.din); ++ci)
            x += act(2 * r + i, 2 * c + j, (s_.option & 2) ? 32 * g + ci : ci) * wt(i, j, ci, o);
        }
    return x;
  }

  void expect() {
    xf_.resize(size_t(hin_) * win_ * in_d_);
    for (uint32_t r = 0; r < hin_; ++r)
      for (uint32_t c = 0; c < win_; ++c)
        for (uint32_t k = 0; k < in_d_; ++k) xf_[(size_t(r) * win_ + c) * in_d_ + k] = from_half(uint16_t(in_->get(r, c, k)));
    wf_.resize(wt_.size());
    for (size_t i = 0; i < wt_.size(); ++i) wf_[i] = from_half(wt_[i]);
    negatives_ = 0;
    for (uint32_t r = 0; r < s_.h; ++r)
      for (uint32_t c = 0; c < s_.w; ++c)
        for (uint32_t o = 0; o < s_.dout; ++o) {
          const float x = sum(r, c, o);
          uint16_t v = 0;
          if (!s_.v73) {
            float y = x + from_half(uint16_t(reinterpret_cast<const uint32_t*>(bias_.data())[o] >> 16));
            if ((s_.option & 1) && y < 0) y = 0;
            v = to_half(y);
          }
          for (uint32_t pass = 0; s_.v73 && pass < s_.n; ++pass) {
            const Block& B = bias_[(o / 32) * s_.n + pass];
            const uint16_t y =
                to_half(x * from_half(uint16_t(B.scale[o % 32])) + from_half(uint16_t(B.bias[o % 32] >> 16)));
            if (pass == 0 || from_half(y) > from_half(v)) v = y;
          }
          negatives_ += from_half(v) < 0;
          out_->expect(r, c, o, v);
        }
  }

  Case s_;
  bool unit_order_;
  uint32_t in_d_ = 0, hin_ = 0, win_ = 0;
  std::unique_ptr<TolmTensor> in_, out_, phases_;
  std::vector<uint16_t> wt_;
  std::vector<float> xf_, wf_;
  zp_test::BlockBytes wbytes_;
  std::vector<Block> bias_;
  tolm_params p_{};
  std::vector<uint32_t> conv_;
  uint32_t negatives_ = 0;
};

class TolmF16Wide : public ::testing::Test {
 protected:
  void SetUp() override { zp_platform::tolm_reset(); }
  void TearDown() override {
    zp_platform::tolm_trace_enable(false);
    zp_platform::tolm_reset();
  }
};

// The rows of the block row above that a filter of fh rows can use: h_off
// values whose rows above do not exceed the filter.
bool fits(uint32_t fh, uint32_t h_off) { return (8 - h_off) % 8 <= fh; }

TEST_F(TolmF16Wide, StrideOneEqualsTheDirectConvolutionAtEveryOffset) {
  uint32_t seed = 1;
  const uint32_t dins[] = {40, 64, 32}, douts[] = {32, 64, 96};
  for (uint32_t v73 : {0u, 1u})
    for (uint32_t fw : {5u, 6u, 7u})
      for (uint32_t h_off = 0; h_off < 8; ++h_off) {
        if (!fits(fw, h_off)) continue;
        for (uint32_t w_off = 0; w_off < 4; ++w_off) {
          Case s;
          s.fh = fw, s.fw = fw, s.h_off = h_off, s.w_off = w_off, s.v73 = v73 != 0;
          s.din = dins[seed % 3], s.dout = douts[(seed / 3) % 3];
          s.h = 9 + seed % 3, s.w = 5 + seed % 5;  // widths 5-9
          s.n = v73 ? 1 + seed % 2 : 1;
          s.low = seed % 2 ? 0x380 : 0;
          s.seed = seed++;
          Problem p(s);
          p.run();
          p.check(name_of(s));
        }
      }
}

// The order matters: the same sums in the plain order differ in some outputs.
TEST_F(TolmF16Wide, TheStatedOrderIsTheOneThatMatches) {
  for (Case s : {Case{1, 5, 5, 64, 0, 32, 9, 8, 5, 3, true}, Case{1, 7, 7, 64, 0, 32, 9, 8, 2, 1}}) {
    Problem plain(s, false);
    plain.run();
    EXPECT_NE(plain.out().diff(), -1) << name_of(s) << ": the case does not tell the orders apart";
  }
}

TEST_F(TolmF16Wide, NxNWithBitThreeGivesTheAboveVariantsBytes) {
  uint32_t seed = 50;
  for (uint32_t v73 : {0u, 1u})
    for (uint32_t fw : {6u, 7u})
      for (uint32_t h_off : {1u, 4u, 7u}) {
        if (!fits(fw, h_off)) continue;
        Case s;
        s.fh = fw, s.fw = fw, s.h_off = h_off, s.w_off = seed % 4, s.v73 = v73 != 0, s.din = 40, s.dout = 64;
        s.seed = seed++;
        Problem entry(s), above(s);
        ASSERT_NE(entry.params().flags & 8, 0u);
        entry.run();
        above.run(Entry::Above);
        entry.check(name_of(s) + " entry");
        above.check(name_of(s) + " above");
        EXPECT_EQ(entry.result(), above.result()) << name_of(s);
      }
}

TEST_F(TolmF16Wide, StrideTwoOneRowAndOneColumnFilters) {
  uint32_t seed = 80;
  for (uint32_t v73 : {0u, 1u})
    for (auto [fh, fw] : {std::pair{1u, 3u}, {1u, 5u}, {3u, 1u}, {5u, 1u}})
      for (uint32_t dout : {32u, 96u}) {
        Case s;
        s.stride = 2, s.fh = fh, s.fw = fw, s.v73 = v73 != 0, s.din = seed % 2 ? 40 : 64, s.dout = dout;
        s.h = 9, s.w = 5 + seed % 4, s.n = v73 ? 1 + seed % 2 : 1, s.option = v73 ? 0 : seed % 2;
        s.seed = seed++;
        Problem p(s);
        p.run();
        p.check(name_of(s));
      }
}

// The packers write the model's weight layout (the stored layout at stride
// 1, the four parities at stride 2).
TEST_F(TolmF16Wide, TheWeightLayoutIsThePackersOutput) {
  for (Case s : {Case{1, 5, 5, 40, 0, 64}, Case{1, 7, 7, 32, 0, 32}, Case{2, 1, 5, 40, 0, 64},
                 Case{2, 5, 1, 64, 0, 32}, Case{2, 1, 3, 32, 0, 96}}) {
    Problem p(s);
    std::vector<uint8_t> packed(p.weights().size(), 0);
    if (s.stride == 1)
      w2h_prepare_weight_chunks_16(p.flat_weights().data(), packed.data(), int32_t(s.fh), int32_t(s.fw),
                                   int32_t(s.din), int32_t(s.dout), 0, s.fw > 4 ? 4 : 0);
    else
      w2h_prepare_weight_chunks_16_split(p.flat_weights().data(), packed.data(), int32_t(s.fh), int32_t(s.fw),
                                         int32_t(s.din), int32_t(s.dout), 0);
    EXPECT_EQ(packed, std::vector<uint8_t>(p.weights().begin(), p.weights().end())) << name_of(s);
  }
}

TEST_F(TolmF16Wide, BitFourStoresNoNegativeValueAndTheV73FormIgnoresIt) {
  uint32_t seed = 120;
  for (auto [stride, fh, fw, h_off] :
       {std::tuple{1u, 5u, 5u, 5u}, {1u, 6u, 6u, 0u}, {1u, 7u, 7u, 3u}, {2u, 1u, 3u, 0u}, {2u, 3u, 1u, 0u}}) {
    Case s;
    s.stride = stride, s.fh = fh, s.fw = fw, s.h_off = h_off, s.w_off = seed % 4, s.din = 64, s.dout = 32;
    s.seed = seed++;
    Problem plain(s);
    EXPECT_GT(plain.negatives(), 100u) << name_of(s);
    plain.run();
    plain.check(name_of(s));
    s.option = 1;
    Problem clamped(s);
    EXPECT_EQ(clamped.negatives(), 0u) << name_of(s);
    clamped.run();
    clamped.check(name_of(s));
    // v73: the activation comes from the conversion words, not the flags.
    s.v73 = true;
    Problem a(s);
    s.option = 0;
    Problem b(s);
    a.run();
    b.run();
    a.check(name_of(s) + " v73 bit 4");
    EXPECT_GT(a.negatives(), 100u);
    EXPECT_EQ(a.result(), b.result()) << name_of(s);
  }
}

// Flags bit 31: output group g reads input depth block g only.
TEST_F(TolmF16Wide, BitThirtyOneGivesEachGroupItsOwnInputBlock) {
  uint32_t seed = 160;
  for (auto [stride, fh, fw, h_off] : {std::tuple{1u, 5u, 5u, 6u}, {1u, 6u, 6u, 0u}, {2u, 1u, 5u, 0u}, {2u, 3u, 1u, 0u}})
    for (uint32_t v73 : {0u, 1u}) {
      Case s;
      s.stride = stride, s.fh = fh, s.fw = fw, s.h_off = h_off, s.w_off = stride == 1 ? 2 : 0, s.din = 32;
      s.groups = 2, s.dout = 64, s.v73 = v73 != 0, s.option = stride == 2 ? 2 : 0, s.seed = seed++;
      Problem p(s);
      ASSERT_NE(p.params().flags & 0x80000000u, 0u);
      p.run();
      p.check(name_of(s));
      if (stride != 1) continue;
      // One element of input block 1 changes: group 0 keeps its bytes.
      const std::vector<uint32_t> before = p.result();
      p.set_input(2, 3, 40, 0x4500);
      p.run();
      p.check(name_of(s) + " changed");
      const std::vector<uint32_t> after = p.result();
      uint32_t changed1 = 0;
      for (size_t i = 0; i < before.size(); ++i) {
        const uint32_t o = uint32_t(i % 64);
        if (o < 32) ASSERT_EQ(before[i], after[i]) << name_of(s) << " group 0 element " << i;
        else changed1 += before[i] != after[i];
      }
      EXPECT_GT(changed1, 0u) << name_of(s);
    }
}

struct Counts {
  uint32_t act = 0, above = 0, wt = 0, swaps = 0;
  std::vector<uint32_t> ranges, addrs, forms;
};
// The loads of the first window with loads of every walk.
Counts first_full_window(const std::vector<zp_platform::TolmTraceEntry>& tr, uint32_t per_window) {
  Counts c;
  for (const auto& e : tr) {
    if (e.op == TolmOp::ActLoad) {
      ++c.act;
      c.above += (e.form & TOLM_ACT_ABOVE) != 0;
    }
    if (e.op == TolmOp::WtLoad) {
      ++c.wt;
      c.ranges.push_back(e.b);
      c.addrs.push_back(e.a);
      c.forms.push_back(e.form);
    }
    if (e.op == TolmOp::Swap) ++c.swaps;
    if ((e.op == TolmOp::AccStore || e.op == TolmOp::Convert) && c.act > 0) {
      if (c.act == per_window) return c;
      c = Counts{};
    }
  }
  return c;
}

TEST_F(TolmF16Wide, LoadsPerInputBlockAndWeightChunkOrder) {
  struct {
    Case s;
    uint32_t act, above, swaps;
  } cases[] = {
      {Case{1, 5, 5, 32, 0, 32, 9, 6, 4, 0}, 4, 2, 2},  // 5x5: b, a, swap, d, c, swap
      {Case{1, 6, 6, 32, 0, 32, 9, 6, 0, 0}, 2, 0, 0},  // NxN: a, c
      {Case{1, 7, 7, 32, 0, 32, 9, 6, 3, 1}, 4, 2, 0},  // above: b, a, d, c
      {Case{2, 1, 3, 32, 0, 32, 9, 6}, 2, 0, 0},        // 1xN: even, odd columns
      {Case{2, 3, 1, 32, 0, 32, 9, 6}, 2, 0, 0},        // Nx1: even, odd rows
  };
  for (auto& c : cases)
    for (uint32_t v73 : {0u, 1u})
      for (uint32_t din : {32u, 64u}) {
        Case s = c.s;
        s.v73 = v73 != 0, s.din = din;
        Problem p(s);
        zp_platform::tolm_reset();
        zp_platform::tolm_trace_enable(true);
        p.run();
        zp_platform::tolm_trace_enable(false);
        p.check(name_of(s));
        const uint32_t blocks = din / 32;
        const Counts n = first_full_window(zp_platform::tolm_trace(), c.act * blocks);
        EXPECT_EQ(n.act, c.act * blocks) << name_of(s);
        EXPECT_EQ(n.above, c.above * blocks) << name_of(s);
        EXPECT_EQ(n.wt, c.act * blocks) << name_of(s);
        EXPECT_EQ(n.swaps, c.swaps * blocks) << name_of(s);
        const tolm_params& t = p.params();
        std::vector<uint32_t> order;
        if (s.stride == 2) order = {t.wt_range_a, s.fh == 1 ? t.wt_range_b : t.wt_range_c};
        else if (c.act == 2) order = {t.wt_range_a, t.wt_range_c};
        else order = {t.wt_range_b, t.wt_range_a, t.wt_range_d, t.wt_range_c};  // words 7, 6, 9, 8
        ASSERT_EQ(n.ranges.size(), order.size() * blocks) << name_of(s);
        // Stride 1 reads each walk's taps in place: walk b rows 0 .. s - 1,
        // a the rest; the last four columns in b and a, the others in d and
        // c; input chunk k's taps after chunk k - 1's fh x fw blocks.
        const uint32_t base = uint32_t(reinterpret_cast<uintptr_t>(p.weights().data()));
        const uint32_t rb = p.rows_before(), fw4 = s.fw > 4 ? s.fw - 4 : 0;
        std::vector<std::pair<uint32_t, uint32_t>> at;  // (first row, first column) per load
        if (c.act == 2) at = {{0, fw4}, {0, 0}};
        else at = {{0, fw4}, {rb, fw4}, {0, 0}, {rb, 0}};
        for (size_t i = 0; i < n.ranges.size(); ++i) {
          EXPECT_EQ(n.ranges[i], order[i % order.size()]) << name_of(s) << " load " << i;
          if (s.stride == 1) {
            const auto [r0, c0] = at[i % at.size()];
            const uint32_t chunk = uint32_t(i / order.size());
            EXPECT_EQ(n.addrs[i], base + 2048 * (chunk * s.fh * s.fw + r0 * s.fw + c0)) << name_of(s) << " load " << i;
            EXPECT_NE(n.forms[i] & TOLM_WT_PITCHED, 0u) << name_of(s) << " load " << i;
          } else {
            // Stride 2: each phase's taps in its parity sub-filter, input
            // chunk k after chunk k - 1's taps; the second phase's
            // sub-filter after the first's (one output chunk here).
            const uint32_t phase = uint32_t(i % 2), chunk = uint32_t(i / 2);
            const uint32_t t0 = (s.fh == 1 ? (s.fw + 1) / 2 : (s.fh + 1) / 2), t1 = s.fh == 1 ? s.fw / 2 : s.fh / 2;
            EXPECT_EQ(n.addrs[i], base + 2048 * (phase == 0 ? chunk * t0 : blocks * t0 + chunk * t1))
                << name_of(s) << " load " << i;
            EXPECT_NE(n.forms[i] & TOLM_WT_PITCHED, 0u) << name_of(s) << " load " << i;
          }
        }
      }
}

// Bias: first generation one 128-byte block per group; v73 ncvt 256-byte
// blocks per group, each pass loading its block after every column window
// (a single pass keeps its block for the group's whole walk).
TEST_F(TolmF16Wide, BiasBlocksPerGroupAndPass) {
  for (uint32_t v73 : {0u, 1u})
    for (uint32_t n : {1u, 2u}) {
      if (!v73 && n == 2) continue;
      Case s{1, 5, 5, 32, 0, 96, 9, 6, 4, 1};
      s.v73 = v73 != 0, s.n = n;
      Problem p(s);
      zp_platform::tolm_reset();
      zp_platform::tolm_trace_enable(true);
      p.run();
      zp_platform::tolm_trace_enable(false);
      p.check(name_of(s));
      const uint32_t base = uint32_t(reinterpret_cast<uintptr_t>(p.bias()));
      uint32_t group = 0, converts = 0;
      std::vector<uint32_t> bias;
      for (const auto& e : zp_platform::tolm_trace()) {
        if (e.op == TolmOp::BiasLoad) {
          bias.push_back(e.a - base);
          if (!v73) {
            EXPECT_EQ(e.b, 1u) << "the float16 bias load";
          }
        }
        if (e.op == TolmOp::Convert && e.a != 0) ++converts;
      }
      if (!v73 || n == 1) {
        ASSERT_EQ(bias.size(), 3u) << name_of(s);
        for (group = 0; group < 3; ++group) EXPECT_EQ(bias[group], (v73 ? 256u : 128u) * group);
        continue;
      }
      // n = 2: per conversion of a window, blocks 2g and 2g + 1 of group g.
      ASSERT_EQ(bias.size(), converts) << name_of(s);
      ASSERT_EQ(bias.size() % 6, 0u);
      const size_t per_group = bias.size() / 3;
      for (size_t i = 0; i < bias.size(); ++i)
        EXPECT_EQ(bias[i], 256u * (2 * (i / per_group) + i % 2)) << name_of(s) << " load " << i;
    }
}

// v73: the stores trail the column windows; a row whose last outputs are
// still in the unit ends with one conversion of control 0 and its store.
TEST_F(TolmF16Wide, TheLastOutputsOfARowLeaveWithAConversionOfControlZero) {
  Case s{1, 5, 5, 32, 0, 32, 9, 6, 4, 1};  // 5x5, the input's first column at 1: results two windows late
  s.v73 = true, s.n = 2;
  Problem p(s);
  zp_platform::tolm_trace_enable(true);
  p.run();
  zp_platform::tolm_trace_enable(false);
  p.check(name_of(s));
  const auto& tr = zp_platform::tolm_trace();
  uint32_t flushes = 0, stores_after = 0;
  for (size_t i = 0; i < tr.size(); ++i)
    if (tr[i].op == TolmOp::Convert && tr[i].a == 0) {
      ++flushes;
      EXPECT_EQ(tr[i].form, uint32_t(TOLM_CV_F16));
      ASSERT_LT(i + 1, tr.size());
      stores_after += tr[i + 1].op == TolmOp::CvtStore;
      // Before it the last window's store, after its passes (the last word 0x401).
      EXPECT_TRUE(i >= 2 && tr[i - 1].op == TolmOp::CvtStore && tr[i - 2].op == TolmOp::Convert &&
                  tr[i - 2].a == 0x401)
          << i;
    }
  EXPECT_EQ(flushes, 2u);  // one per band of 8 output rows
  EXPECT_EQ(stores_after, flushes);
  // Each output tile is stored once, in order, none before the first: the
  // stores start once the windows have brought the first tile's outputs.
  const CroutonBatchDesc od = p.out().out_desc();
  std::vector<uint32_t> stores, tiles;
  for (const auto& e : tr)
    if (e.op == TolmOp::CvtStore) stores.push_back(e.a & ~2047u);
  for (uint32_t rb = 0; rb < 2; ++rb)
    for (uint32_t col = 0; col < 2; ++col) tiles.push_back(p.out().entry(rb * od.row_blocks + col * od.depth_blocks));
  EXPECT_EQ(stores, tiles);
}

// First generation: with column bits in the output position code, each window
// stores after-retain into the earlier tile and before into the later one;
// without them (and always for Nx1) plain after stores; bit 4 the clamped
// form.
TEST_F(TolmF16Wide, FirstGenerationStoreForms) {
  const struct {
    Case s;
    bool split;
  } cases[] = {{Case{1, 5, 5, 32, 0, 32, 9, 6, 4, 0}, false}, {Case{1, 5, 5, 32, 0, 32, 9, 6, 4, 1}, true},
               {Case{1, 6, 6, 32, 0, 32, 9, 6, 0, 1}, true},  {Case{1, 7, 7, 32, 0, 32, 9, 7, 2, 2}, false},
               {Case{2, 1, 3, 32, 0, 32, 9, 6}, true},        {Case{2, 3, 1, 32, 0, 32, 9, 6}, false}};
  for (auto const& c : cases)
    for (uint32_t option : {0u, 1u}) {
      Case s = c.s;
      s.option = option;
      Problem p(s);
      const uint32_t col_bits = p.params().out_start & 0x83u;
      EXPECT_EQ(col_bits != 0, c.split) << name_of(s);
      zp_platform::tolm_reset();
      zp_platform::tolm_trace_enable(true);
      p.run();
      zp_platform::tolm_trace_enable(false);
      p.check(name_of(s));
      uint32_t retain = 0, before = 0, plain = 0;
      for (const auto& e : zp_platform::tolm_trace()) {
        if (e.op != TolmOp::AccStore) continue;
        EXPECT_EQ(e.form & 15, option ? uint32_t(TOLM_ST_F16_CLAMP) : uint32_t(TOLM_ST_F16)) << name_of(s);
        if (e.form & TOLM_ST_RETAIN) ++retain;
        else if (e.form & TOLM_ST_BEFORE) ++before;
        else ++plain;
        if (e.form & TOLM_ST_RETAIN) {
          EXPECT_EQ(e.form & TOLM_ST_BEFORE, 0u);
        }
      }
      if (c.split) {
        EXPECT_EQ(plain, 0u) << name_of(s);
        EXPECT_GT(retain, 0u) << name_of(s);
        EXPECT_GT(before, 0u) << name_of(s);
      } else {
        EXPECT_EQ(retain + before, 0u) << name_of(s);
        EXPECT_GT(plain, 0u) << name_of(s);
      }
    }
}

// The widest filter the record's two column parts hold.
TEST_F(TolmF16Wide, EightByEight) {
  uint32_t seed = 200;
  for (uint32_t v73 : {0u, 1u})
    for (uint32_t h_off : {0u, 5u})
      for (uint32_t w_off : {0u, 3u}) {
        Case s;
        s.fh = 8, s.fw = 8, s.h_off = h_off, s.w_off = w_off, s.v73 = v73 != 0, s.din = 40, s.dout = 32;
        s.h = 9, s.w = 7, s.n = 1 + seed % 2, s.seed = seed++;
        Problem p(s);
        p.run();
        p.check(name_of(s));
      }
}

TEST_F(TolmF16Wide, EmptyOutputsReturnAtOnceAndHeightZeroLoadsOnlyTheBias) {
  for (uint32_t v73 : {0u, 1u})
    for (auto [stride_, fh_, fw_, h_off_] : {std::tuple{1u, 5u, 5u, 4u}, {1u, 6u, 6u, 0u}, {1u, 6u, 6u, 2u},
                                             {2u, 1u, 3u, 0u}, {2u, 3u, 1u, 0u}}) {
      const uint32_t stride = stride_, fh = fh_, fw = fw_;
      if (stride == 2 && v73) continue;  // the v73 stride-2 kernels belong to the general family
      Case s;
      s.stride = stride, s.fh = fh, s.fw = fw, s.h_off = h_off_, s.v73 = v73 != 0, s.din = 32, s.dout = 64;
      Problem p(s);
      const CroutonBatchDesc id = p.in_desc();
      CroutonBatchDesc od = p.out().out_desc();
      const std::vector<uint32_t> conv = {1, 0x400};
      auto call = [&](const CroutonBatchDesc* o) {
        const void* w = p.weights().data();
        const tolm_params* tp = &p.params();
        if (stride == 2) (fh == 1 ? tolm_convf16_1xN_stride2 : tolm_convf16_Nx1_stride2)(o, &id, w, p.bias(), tp);
        else if (v73) (fw == 5 ? tolm_v73_convf16_5x5_stride1 : tolm_v73_convf16_NxN_stride1)(o, &id, w, p.bias(), tp, conv.data());
        else (fw == 5 ? tolm_convf16_5x5_stride1 : tolm_convf16_NxN_stride1)(o, &id, w, p.bias(), tp);
      };
      const std::vector<uint8_t> before(p.out().bytes(), p.out().bytes() + p.out().size());
      auto untouched = [&] { return std::equal(before.begin(), before.end(), p.out().bytes()); };
      // Depth 0: nothing issued, nothing written.
      od.depth = 0;
      zp_platform::tolm_reset();
      zp_platform::tolm_trace_enable(true);
      call(&od);
      EXPECT_TRUE(zp_platform::tolm_trace().empty()) << name_of(s);
      EXPECT_TRUE(untouched()) << name_of(s) << " depth 0";
      // Height 0: per group its bias, no other load, no store.
      zp_platform::tolm_reset();
      zp_platform::tolm_trace_enable(true);
      od = p.out().out_desc();
      od.height = 0;
      call(&od);
      std::vector<uint32_t> bias;
      for (const auto& e : zp_platform::tolm_trace()) {
        if (e.op == TolmOp::BiasLoad) bias.push_back(e.a - uint32_t(reinterpret_cast<uintptr_t>(p.bias())));
        else EXPECT_TRUE(e.op == TolmOp::Clear) << name_of(s) << " op " << int(e.op);
      }
      EXPECT_EQ(bias, (std::vector<uint32_t>{0, v73 ? 256u : 128u})) << name_of(s);
      EXPECT_TRUE(untouched()) << name_of(s) << " height 0";
      zp_platform::tolm_trace_enable(false);
    }
}

// Each thread has its own unit: four threads convolving at once give the
// single-thread bytes.
TEST_F(TolmF16Wide, FourThreadsGiveTheSingleThreadResults) {
  const Case cases[4] = {Case{1, 5, 5, 40, 0, 64, 10, 7, 5, 2},
                         Case{1, 7, 7, 64, 0, 32, 9, 9, 0, 3, true, 2},
                         Case{2, 1, 5, 40, 0, 96, 9, 6, 0, 0},
                         Case{1, 6, 6, 32, 0, 64, 9, 6, 3, 1, true, 1}};
  std::vector<std::vector<uint32_t>> single;
  for (const Case& s : cases) {
    Problem p(s);
    p.run();
    p.check(name_of(s));
    single.push_back(p.result());
  }
  std::vector<std::unique_ptr<Problem>> probs;
  for (int round = 0; round < 2; ++round)
    for (const Case& s : cases) probs.push_back(std::make_unique<Problem>(s));
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      probs[t]->run();
      probs[t + 4]->run();
    });
  for (auto& th : threads) th.join();
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(probs[i]->result(), single[i % 4]) << name_of(cases[i % 4]);
    probs[i]->check(name_of(cases[i % 4]) + " threaded");
  }
}

}  // namespace
}  // namespace tolm_f16_wide_test
