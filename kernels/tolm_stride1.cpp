// The stride-1 Tolm kernels for filters larger than 1x1. The unit convolves a
// whole filter window per load pair (platform/tolm_unit.h, filter windows), so
// the walk is output chunks, row blocks, column windows and input chunks; the
// taps only show in the weight runs. Results leave the unit k windows late
// (the store's column shift, and the input's own column offset), and a row
// ends with one more conversion when its last outputs are still inside the
// unit.
#include <algorithm>

#include "platform/tolm_unit.h"
#include "tolm_kernels.h"
#include "tolm_walk.h"

namespace {

using Desc = CroutonBatchDesc;

constexpr uint32_t kRowBits = 0x700;  // in-tile row field of a start word (8 x 8 tiles)
constexpr uint32_t kColBits = 0xE0;   // in-tile column field

using tolm_walk::addr;
using tolm_walk::ceil_div;
using tolm_walk::entry;

struct Kernel {
  bool two_walks;  // the general entry's walks b (above) and a
  bool sparse;     // compressed weight range words
};

class Stride1 {
 public:
  Stride1(const Kernel& k, TOLM_ARGS6)
      : k_(k), od_(out), id_(in), w_(static_cast<const uint8_t*>(weights)),
        b_(static_cast<const uint8_t*>(bias)), p_(*params), conv_(conv) {
    grouped_ = (p_.flags & 0x80000000u) != 0;
    nc_ = grouped_ ? 1 : id_->depth_blocks;
    ochunks_ = ceil_div(od_->depth, 32);
    orows_ = ceil_div(od_->height, 8);
    ocols_ = ceil_div(od_->width, 8);
    irows_ = ceil_div(id_->height, 8);
    colskip_ = (p_.flags & 2) ? 1 : 0;
    uint32_t w = id_->width;
    if (p_.flags & 2) w = w > 8 ? w - 8 : 0;
    if (p_.flags & 1) w = w > 8 ? w - 8 : 0;
    wins_ = ceil_div(w, 8);
    lag_ = ((p_.out_start & kColBits) != 0 ? 1 : 0) + ((p_.flags & 4) && !(p_.flags & 2) ? 1 : 0);
    n_ = std::max<uint32_t>(conv_[0], 1);
  }

  void run() {
    const uint8_t* wp = w_;
    for (uint32_t oc = 0; oc < ochunks_; ++oc) {
      const uint8_t* bp = b_ + 256 * n_ * oc;
      if (n_ == 1) tolm_bias_load(addr(bp));
      for (uint32_t rb = 0; rb < orows_; ++rb) {
        for (uint32_t t = 0; t < wins_; ++t) {
          loads(rb, t, oc, wp);
          convert(bp);
          if (t >= lag_ && t - lag_ < ocols_) store(rb, t - lag_, oc);
        }
        // The outputs of the last columns are still in the unit.
        if (od_->width + 8 * lag_ > 8 * wins_ && wins_ >= lag_) {
          convert(bp);
          if (wins_ - lag_ < ocols_) store(rb, wins_ - lag_, oc);
        }
        tolm_clear();
      }
      wp += nc_ * chunk_bytes();
    }
  }

 private:
  uint32_t run_len(uint32_t range) const { return k_.sparse ? (range & ~127u) + 128 : range + 1; }
  uint32_t chunk_bytes() const { return (k_.two_walks ? run_len(p_.wt_range_b) : 0) + run_len(p_.wt_range_a); }
  uint32_t wt_form() const { return TOLM_WT_8 | (k_.sparse ? TOLM_WT_SPARSE : 0); }

  // With channel grouping the input chunk is the output chunk's.
  uint32_t in_tile(uint32_t rb, uint32_t t, uint32_t ic) const {
    return entry(id_, rb * id_->row_blocks + (colskip_ + t) * id_->depth_blocks + ic);
  }
  // The range word, crossing into the row block below when the window
  // continues there and the input has rows in it.
  uint32_t range(uint32_t word, bool crosses, uint32_t rb, uint32_t t, uint32_t ic) const {
    const uint32_t low = word & 2047;
    if (!crosses || rb + 1 >= irows_) return low;
    return low | (in_tile(rb + 1, t, ic) - in_tile(rb, t, ic));
  }

  void loads(uint32_t rb, uint32_t t, uint32_t oc, const uint8_t* wp) const {
    const uint8_t* seq = wp;
    const uint32_t form = TOLM_ACT_CM | TOLM_ACT_WINDOW;
    for (uint32_t c = 0; c < nc_; ++c) {
      const uint32_t ic = grouped_ ? oc : c;
      uint32_t arb = rb;
      if (k_.two_walks) {
        const uint32_t tile = in_tile(rb, t, ic);
        tolm_act_load(tile | (p_.in_start_b & 2047), range(p_.in_range_b, true, rb, t, ic), form | TOLM_ACT_ABOVE);
        tolm_wt_load(addr(seq), p_.wt_range_b, wt_form());
        seq += run_len(p_.wt_range_b);
        arb = rb + 1;
      }
      // Walk a of the last row block may lie below the input: nothing to read.
      if (arb < irows_) {
        const uint32_t tile = in_tile(arb, t, ic);
        const bool crosses = (p_.in_start_a & kRowBits) != 0;
        tolm_act_load(tile | (p_.in_start_a & 2047), range(p_.in_range_a, crosses, arb, t, ic), form);
        tolm_wt_load(addr(seq), p_.wt_range_a, wt_form());
      }
      seq += run_len(p_.wt_range_a);
    }
  }

  void convert(const uint8_t* bp) const {
    if (n_ == 1) {
      tolm_convert(conv_[1] & ~0x3000u, TOLM_CV_U8);
      return;
    }
    for (uint32_t i = 1; i <= n_; ++i) {
      tolm_bias_load(addr(bp + 256 * (i - 1)));
      tolm_convert(conv_[i] & ~0x3000u, TOLM_CV_U8 | (i > 1 ? TOLM_CV_ACCUM : 0));
    }
  }

  void store(uint32_t rb, uint32_t col, uint32_t oc) const {
    const uint32_t tile = entry(od_, rb * od_->row_blocks + col * od_->depth_blocks + oc);
    tolm_cvt_store(tile | (p_.out_start & 2047), p_.out_range, TOLM_CS_CM);
  }

  const Kernel k_;
  const Desc* od_;
  const Desc* id_;
  const uint8_t* w_;
  const uint8_t* b_;
  const tolm_params p_;
  const uint32_t* conv_;
  bool grouped_ = false;
  uint32_t nc_ = 0, ochunks_ = 0, orows_ = 0, ocols_ = 0, irows_ = 0, colskip_ = 0, wins_ = 0, lag_ = 0, n_ = 1;
};

void walk(const Kernel& k, TOLM_ARGS6) { Stride1(k, out, in, weights, bias, params, conv).run(); }

bool rows_inside(const tolm_params* p) { return (p->flags & 8) != 0; }

}  // namespace

void tolm_v73_convbbb_stride1_aligned(TOLM_ARGS6) { walk({false, false}, out, in, weights, bias, params, conv); }
void tolm_v73_convbbb_stride1_aligned_sparsity(TOLM_ARGS6) {
  walk({false, true}, out, in, weights, bias, params, conv);
}
void tolm_v73_convbbb_stride1(TOLM_ARGS6) {
  if (!rows_inside(params)) return tolm_v73_convbbb_stride1_aligned(out, in, weights, bias, params, conv);
  walk({true, false}, out, in, weights, bias, params, conv);
}
void tolm_v73_convbbb_stride1_sparsity(TOLM_ARGS6) {
  if (!rows_inside(params)) return tolm_v73_convbbb_stride1_aligned_sparsity(out, in, weights, bias, params, conv);
  walk({true, true}, out, in, weights, bias, params, conv);
}
