// The Tolm convolution kernels for filters larger than 1x1, stride 1 and
// stride 2 (second generation). The unit convolves a whole filter window per
// load pair (platform/tolm_unit.h, filter windows), so a kernel walks output
// chunks, row blocks, column windows and input chunks, and per input chunk a
// short plan of load pairs: the walks of a stride-1 filter (b in the tile
// above, a below; c and d for a second column part), or the phases of a
// stride-2 input (four, or two for 1xN and Nx1 filters), each with its own
// weight run. Results leave the unit k windows late (the store's column shift,
// and the input's own column offset), and a row ends with one more conversion
// when its last outputs are still inside the unit.
#include <algorithm>
#include <array>

#include "platform/tolm_unit.h"
#include "tolm_kernels.h"
#include "tolm_walk.h"

namespace {

using Desc = CroutonBatchDesc;

constexpr uint32_t kRowBits = 0x700;  // in-tile row field of a start word (8 x 8 tiles)

using tolm_walk::addr;
using tolm_walk::ceil_div;
using tolm_walk::entry;

uint32_t smc_inverse(uint32_t v) { return ((v & 3) << 5) | ((v >> 2) & 31) | (v & ~0x7Fu); }

// Filters wider than four taps with 16-bit activations come in two column
// parts: part 1 (walks b, a) the last four filter columns, read from this
// column tile, part 2 (walks d, c) the rest, read from the tile before, so
// that both land on the same results; the 5x5 kernels collect them in the two
// accumulator sets (swaps), the NxN kernels in one. Their results leave the
// unit ceil((fw - 1 + x0) / 4) windows late for a region starting at column
// x0, which the record gives (fw from part 2's start column, x0 from the
// store's column shift).
enum class Parts { One, Swap, NoSwap };
// Stride-2 inputs: phase entries per depth chunk (the 1xN and Nx1 filters
// have two).
enum class Shape { Stride1, Stride2, S2Row, S2Col };

struct Kernel {
  Shape shape;
  bool two_walks;  // stride 1: the walks in the tile above (b, and d for two parts)
  bool sparse;     // compressed weight range words
  bool h16;        // 16-bit activations and outputs, spatial-major
  bool w16;        // 16-bit weights: 16 output channels per pass
  Parts parts;
  bool bit7;     // flags bit 7 picks two 2x2 conversions (set) or one 2x1 (clear); else always 2x2
  bool builtin;  // the built-in words 0x401 and 0x120C when the pass count is 1
  bool f16 = false;  // float16 activations, weights (2,048-byte blocks per tap) and outputs
  uint32_t wbits = 8;  // 8-bit weights, or 4-bit row pairs and 2-bit blocks (16-bit activations)
  bool gen1 = false;   // first generation: accumulator stores, no conversions
  // 8-bit activations with 4-bit 2x weights: output chunk pairs (64 outputs a
  // load), each chunk converted with its own bias blocks (the second with
  // blocks n to 2n - 1 of the pair) and stored; sc1 (second chunk) first when
  // set, else sc0 first.
  bool pair = false;
  bool upper_first = false;
  // One filter row split at the input's column offset (the 8-bit record of
  // set_tolm_params_convw4b_stride1): walk b, the taps after the split, in
  // the after form over the next column tile, then walk a; single-row windows.
  bool row_split = false;
};

// One load pair of the plan: which entry of the chunk (the phase), the column
// tile and row block relative to the window's, the record words, and whether
// the window continues into the row block below.
struct Step {
  uint32_t entry = 0;
  int32_t col = 0;
  uint32_t row = 0;
  bool above = false;
  uint32_t start = 0, range = 0, wt = 0;
  bool cross_always = false;
  uint32_t cross_word = 0;  // the start word whose row bits make the window cross
  bool swap_after = false;
  bool after = false;  // weights in the after form (single-row windows)
  // Float16 walks: the filter rows and columns the window's taps are, read
  // in place from the stored filter (tolm_wt_load_f16_taps): the filter (or
  // stride-2 parity sub-filter) at wbase, oc_pitch a chunk of outputs,
  // ic_pitch a chunk of inputs, row_pitch a filter row.
  uint32_t wrow = 0, wcol = 0, nr = 0, nc = 0;
  uint32_t wbase = 0, oc_pitch = 0, ic_pitch = 0, row_pitch = 0;
};

// What follows a window's loads: the pass's bias blocks, the conversions (8-bit;
// 16-bit one 2x1 or two 2x2 per pass; float16) and the store of one output
// tile (16-bit weights: 16 channels, the second half at tile + 64).
class Stage {
 public:
  Stage(const Kernel& k, const Desc* od, const void* bias, const tolm_params& p, const uint32_t* conv)
      : k_(k), od_(od), b_(static_cast<const uint8_t*>(bias)), p_(p), conv_(conv),
        n_(std::max<uint32_t>(conv[0], 1)),
        two_by_two_(k.h16 && !k.f16 && (!k.bit7 || (p.flags & 0x80) != 0)) {}

  // One pass's bias blocks: per 32 channels one (8-bit, or 16-bit 2x1) or two
  // (16-bit 2x2), per 16 channels one for 16-bit weights.
  uint32_t bias_bytes() const { return 256 * n_ * (two_by_two_ && !k_.w16 ? 2 : 1); }

  // Bias blocks resident for the whole pass when the pass count is 1.
  void preload(const uint8_t* bp) const {
    if (n_ != 1) return;
    const uint32_t b = addr(bp);
    tolm_bias_load(b);
    if (two_by_two_) tolm_bias_load((k_.w16 ? b : b + 256) + 1);
  }

  void convert(const uint8_t* bp) const {
    const uint32_t b = addr(bp);
    if (!two_by_two_) {
      const uint32_t form = k_.f16 ? TOLM_CV_F16 : k_.h16 ? TOLM_CV_U16_2X1 : TOLM_CV_U8;
      if (n_ == 1) {
        tolm_convert(conv_[1] & ~0x3000u, form);
        return;
      }
      for (uint32_t i = 1; i <= n_; ++i) {
        tolm_bias_load(b + 256 * (i - 1));
        tolm_convert(conv_[i] & ~0x3000u, form | (i > 1 ? TOLM_CV_ACCUM : 0));
      }
      return;
    }
    if (n_ == 1) {
      const uint32_t lo = k_.builtin ? 0x401u : conv_[1], hi = k_.builtin ? 0x120Cu : conv_[2];
      tolm_convert(lo & ~0x3000u, TOLM_CV_U16_LO);
      tolm_convert((hi & ~0x3000u) | 0x1000, TOLM_CV_U16_HI);
      return;
    }
    for (uint32_t i = 1; i <= n_; ++i) {
      const uint32_t blk = b + (k_.w16 ? 256 : 512) * (i - 1);
      tolm_bias_load(blk);
      tolm_bias_load((k_.w16 ? blk : blk + 256) + 1);
      const uint32_t acc = i > 1 ? TOLM_CV_ACCUM : 0;
      tolm_convert(conv_[2 * i - 1] & ~0x3000u, TOLM_CV_U16_LO | acc);
      tolm_convert((conv_[2 * i] & ~0x3000u) | 0x1000, TOLM_CV_U16_HI | acc);
    }
  }

  // The conversion that brings a row's last outputs out: the float16 kernels
  // issue one with control 0, whose own result lands only past the output's
  // last column (the store takes the valid ones from the previous result).
  void flush(const uint8_t* bp) const {
    if (k_.f16) tolm_convert(0, TOLM_CV_F16);
    else convert(bp);
  }

  // Chunk q of an output pair: n passes, each with its bias block of the
  // pair (q n + i) and the record word, bit 0 naming the chunk.
  void convert_chunk(const uint8_t* bp, uint32_t q) const {
    const uint32_t b = addr(bp);
    for (uint32_t i = 1; i <= n_; ++i) {
      tolm_bias_load(b + 256 * (q * n_ + i - 1));
      tolm_convert((conv_[i] & ~0x3000u) | q, TOLM_CV_U8 | TOLM_CV_CHUNK(q) | (i > 1 ? TOLM_CV_ACCUM : 0));
    }
  }
  void store_chunk(uint32_t rb, uint32_t col, uint32_t oc, uint32_t q) const {
    const uint32_t tile = entry(od_, rb * od_->row_blocks + col * od_->depth_blocks + oc + q);
    tolm_cvt_store(tile | (p_.out_start & 2047), p_.out_range, TOLM_CS_CM | TOLM_CS_CHUNK(q));
  }
  uint32_t pair_bias_bytes() const { return 512 * n_; }

  // First generation: the chunk's bias block (float16: 128 bytes) for the
  // accumulator stores.
  void gen1_bias(uint32_t oc) const {
    if (k_.f16) tolm_bias_load_f16(addr(b_) + 128 * oc);
    else tolm_bias_load(addr(b_) + 256 * oc);
  }
  // An accumulator store (saturated u8, u16 2x1, or float16 clamped at zero
  // with flags bit 4) into output tile (rb, col) with the given placement.
  void acc_store(uint32_t rb, uint32_t col, uint32_t oc, uint32_t placement) const {
    uint32_t kind = k_.h16 ? TOLM_ST_U16_2X1 : TOLM_ST_U8;
    if (k_.f16) kind = (p_.flags & 16) ? TOLM_ST_F16_CLAMP : TOLM_ST_F16;
    const uint32_t tile = entry(od_, rb * od_->row_blocks + col * od_->depth_blocks + oc);
    tolm_acc_store(tile | (p_.out_start & 2047), p_.out_range, kind | TOLM_ST_CHUNK(0) | placement);
  }

  void store(uint32_t rb, uint32_t col, uint32_t oc, uint32_t half) const {
    const uint32_t tile = entry(od_, rb * od_->row_blocks + col * od_->depth_blocks + oc);
    uint32_t start = p_.out_start & 2047;
    if (half) start |= 64;  // channels 16-31 of a spatial-major tile
    const uint32_t form = (k_.h16 ? TOLM_CS_SM : TOLM_CS_CM) | (k_.w16 ? TOLM_CS_HALF : 0);
    tolm_cvt_store(tile | start, p_.out_range, form);
  }

 private:
  const Kernel& k_;
  const Desc* od_;
  const uint8_t* b_;
  const tolm_params& p_;
  const uint32_t* conv_;
  uint32_t n_;
  bool two_by_two_;
};

// The record of the first-generation kernels, which take none.
constexpr uint32_t kOnePass[1] = {1};

class Conv {
 public:
  Conv(const Kernel& k, TOLM_ARGS6)
      : k_(k), od_(out), id_(in), w_(tolm_walk::weight_base(weights, k.sparse)),
        b_(static_cast<const uint8_t*>(bias)), p_(*params), conv_(conv), out_(k_, od_, b_, p_, conv_) {
    tw_ = k_.h16 ? 4 : 8;
    plan();
    grouped_ = (p_.flags & 0x80000000u) != 0;
    const uint32_t per_chunk = k_.shape == Shape::Stride2 ? 4 : k_.shape == Shape::Stride1 ? 1 : 2;
    entries_ = per_chunk;
    nc_ = grouped_ ? 1 : id_->depth_blocks / per_chunk;
    ochunks_ = ceil_div(od_->depth, 32);
    if (k_.f16 && !k_.row_split) {
      if (k_.shape == Shape::Stride1) place_taps();
      else place_parities();
    }
    orows_ = ceil_div(od_->height, 8);
    ocols_ = ceil_div(od_->width, tw_);
    irows_ = ceil_div(id_->height, 8);
    icols_ = ceil_div(id_->width, tw_);
    const bool col_bits = (p_.out_start & (k_.h16 ? 0x83u : 0xE0u)) != 0;
    if (k_.shape != Shape::Stride1) {
      // Stride 2: windows over the output, or over the input when the store
      // shifts the columns (the first window then produces no store).
      wins_ = ceil_div(col_bits && k_.shape != Shape::S2Col ? id_->width : od_->width, tw_);
      lag_ = col_bits && k_.shape != Shape::S2Col ? 1 : 0;
      return;
    }
    // Bit 1 skips a first column tile that lies before the region. When the
    // region starts inside that tile (bit 2: the builder sets bit 1 there
    // too when the input's zero offset is 0) the tile holds the region's
    // first columns, so it is walked and bit 2 keeps its window. Bit 0 takes
    // the last tile off, but never a tile whose columns a valid output reads.
    const bool inside = (p_.flags & 4) != 0;
    const bool skip = (p_.flags & 2) != 0 && !inside;
    colskip_ = skip ? 1 : 0;
    uint32_t w = id_->width;
    if (skip) w = w > tw_ ? w - tw_ : 0;
    const uint32_t region = w;
    if (p_.flags & 1) w = w > tw_ ? w - tw_ : 0;
    wins_ = ceil_div(w, tw_);
    lag_ = (col_bits ? 1 : 0) + (inside ? 1 : 0);
    uint32_t fw = 1, x0 = 0;  // the filter width and the region's first column in its tile
    if (k_.parts != Parts::One) {
      fw = (((smc_inverse(p_.in_start_c & 2047) >> 5) & 7) + 9) / 2;
      const uint32_t shift = ((smc_inverse(p_.out_start & 2047) >> 5) & 7) / 2;
      x0 = (1 - fw - shift) & 3;
      lag_ = (fw - 1 + x0 + 3) / 4;
    } else if (!k_.row_split) {
      // A window for column bits and one for bit 2 is the lag only when the
      // first output's window crosses its tile; for a region starting at x0
      // the results leave ceil((fw - 1 + x0) / tw) windows late (x0 from the
      // store's column shift, fw from the start's column field), one fewer
      // when bit 1 skips the first tile of a region starting inside it (both
      // generations).
      const bool h = k_.h16;
      const uint32_t col = ((h ? smc_inverse(p_.in_start_a & 2047) : p_.in_start_a) >> 5) & 7;
      fw = h ? (col + 1) / 2 : col + 1;
      const uint32_t c0 = ((h ? smc_inverse(p_.out_start & 2047) : p_.out_start) >> 5) & 7;
      x0 = (1 - fw - (h ? c0 / 2 : c0)) & (tw_ - 1);
      lag_ = ceil_div(fw - 1 + x0, tw_) - (skip && x0 != 0 ? 1 : 0);
    } else {
      // One filter row split at cx = (-x0) mod 8: cx + 1 taps in walk a's
      // run, the rest in walk b's.
      const uint32_t cx = (p_.in_start_a >> 5) & 7;
      x0 = (0 - cx) & 7;
      const uint32_t T = run_len(p_.wt_range_a) / (cx + 1);
      const int64_t m = int64_t{cx} + 1 + (T ? int64_t{static_cast<int32_t>(run_len(p_.wt_range_b))} / T : 0);
      fw = uint32_t(std::clamp<int64_t>((p_.flags & 64) ? std::min<int64_t>(m, cx + 1) : m, 1, 64));
    }
    // The column tiles the valid outputs read, from the region's first.
    const uint64_t last = uint64_t{x0} + od_->width + fw - 2;
    const uint32_t needed = od_->width == 0 ? 0 : uint32_t(std::min<uint64_t>(last / tw_ + 1, ceil_div(region, tw_)));
    wins_ = std::max(wins_, needed);
  }

  void run() {
    if (k_.gen1) return run_gen1();
    // Float16 kernels clear at entry.
    if (k_.f16) tolm_clear();
    const uint8_t* wp = w_;
    const uint8_t* bp = b_;
    const uint32_t halves = k_.w16 ? 2 : 1, step = k_.pair ? 2 : 1;
    for (uint32_t oc = 0; oc < ochunks_; oc += step)
      for (uint32_t half = 0; half < halves; ++half) {
        const uint32_t chunks = std::min(step, ochunks_ - oc);
        if (!k_.pair) out_.preload(bp);
        for (uint32_t rb = 0; rb < orows_; ++rb) {
          if (primes()) {
            // The after walk of the window before the first one: its carried
            // sums are the first window's taps in its own tile; the rest is
            // converted (sc0) and not stored.
            loads(rb, -1, oc, wp);
            out_.convert_chunk(bp, 0);
          }
          for (uint32_t t = 0; t < wins_; ++t) {
            loads(rb, int32_t(t), oc, wp);
            finish(rb, t >= lag_ && t - lag_ < ocols_, t - lag_, oc, chunks, half, bp);
          }
          // The outputs of the last columns are still in the unit.
          if (od_->width + tw_ * lag_ > tw_ * wins_ && wins_ >= lag_) {
            // A split row's last outputs are all carried sums: a run shorter
            // than a tap adds nothing and starts the drained set from them.
            if (k_.row_split) tolm_wt_load(addr(wp), 0, wt_form());
            finish(rb, wins_ - lag_ < ocols_, wins_ - lag_, oc, chunks, half, bp, true);
          }
          tolm_clear();
        }
        if (!pitched_) wp += nc_ * chunk_bytes();
        bp += k_.pair ? out_.pair_bias_bytes() : out_.bias_bytes();
      }
  }

  // A window's conversions and, when it has an output tile, its stores.
  void finish(uint32_t rb, bool stores, uint32_t col, uint32_t oc, uint32_t chunks, uint32_t half,
              const uint8_t* bp, bool last = false) const {
    if (!k_.pair) {
      if (last) out_.flush(bp);
      else out_.convert(bp);
      if (stores) out_.store(rb, col, oc, half);
      return;
    }
    for (uint32_t i = 0; i < chunks; ++i) {
      const uint32_t q = k_.upper_first ? chunks - 1 - i : i;
      out_.convert_chunk(bp, q);
    }
    if (stores)
      for (uint32_t q = 0; q < chunks; ++q) out_.store_chunk(rb, col, oc, q);
  }

  // First generation: accumulator stores at the same lag, split between two
  // tiles when out_start has column bits (after with retain into the earlier
  // tile, before into the later one). A window whose store would fall before
  // the first tile stores into it anyway, to drain the accumulators: the
  // window owning those columns overwrites them later.
  void run_gen1() {
    const bool split = (p_.out_start & (k_.h16 ? 0x83u : 0xE0u)) != 0 && k_.shape != Shape::S2Col;
    const uint8_t* wp = w_;
    tolm_clear();
    for (uint32_t oc = 0; oc < ochunks_; ++oc) {
      out_.gen1_bias(oc);
      for (uint32_t rb = 0; rb < orows_; ++rb) {
        tolm_clear();
        for (uint32_t t = 0; t < wins_; ++t) {
          loads(rb, int32_t(t), oc, wp);
          const int32_t a = int32_t(t) - int32_t(lag_);
          if (!split) {
            if (a < int32_t(ocols_)) out_.acc_store(rb, uint32_t(std::max(a, 0)), oc, TOLM_ST_AFTER);
            continue;
          }
          if (a >= 0 && a < int32_t(ocols_)) out_.acc_store(rb, uint32_t(a), oc, TOLM_ST_AFTER | TOLM_ST_RETAIN);
          if (a + 1 < int32_t(ocols_)) out_.acc_store(rb, uint32_t(std::max(a + 1, 0)), oc, TOLM_ST_BEFORE);
        }
      }
      if (!pitched_) wp += nc_ * chunk_bytes();
    }
    // Also clear at exit: a later-generation kernel called next relies on
    // clear accumulators at entry.
    tolm_clear();
  }

 private:
  void add(Step s) { steps_[nsteps_++] = s; }

  void plan() {
    const tolm_params& p = p_;
    auto walk_a = [&](uint32_t start, uint32_t wt, int32_t col, uint32_t row) {
      Step s;
      s.col = col, s.row = row, s.start = start, s.range = p.in_range_a, s.wt = wt, s.cross_word = start;
      return s;
    };
    auto walk_b = [&](uint32_t start, uint32_t wt, int32_t col) {
      Step s;
      s.col = col, s.above = true, s.start = start, s.range = p.in_range_b, s.wt = wt, s.cross_always = true;
      return s;
    };
    if (k_.row_split && k_.shape == Shape::Stride2) {
      // The record of set_tolm_params_convw4b_stride2 (8-bit activations):
      // per row parity C = ceil(w / 2) tap positions of the half-resolution
      // phases, C - 1 of them (positions C - 1 down to 1) in the after walk
      // over the next column tile (a: even rows, b: odd rows, start column 9
      // - C), position 0 in the plain walk (c: even rows, d: odd rows);
      // T = 128 (G + 1) bytes a tap. The row fields of walks c and d give
      // the rows of each parity (walk d's column, w AND 1, is not read:
      // position 0 of both parities is at column 0; it is the filter
      // width's parity). Every phase entry of the chunk takes its parity's
      // walks row by row, filter row k reading phase row k further down; its
      // weights are the after run (rows in order, each C - 1 taps), then the
      // plain run (one tap a row). An odd filter's odd-column phases, shifted
      // one column by the space-to-depth kernels, hold only the C - 1 taps
      // of the after run: their weight regions have no position-0 taps.
      const uint32_t T = 128 * (((p.in_range_a >> 2) & 7) + 1);
      const uint32_t rows[2] = {((p.in_start_c & kRowBits) >> 8) + 1,
                                k_.sparse || p.wt_range_d + 1 != 0 ? ((p.in_start_d & kRowBits) >> 8) + 1 : 0};
      const uint32_t after[2] = {p.in_start_a, p.in_start_b};
      const uint32_t col = (p.in_start_a >> 5) & 7;
      const uint32_t taps = col == 0 ? 1 : 9 - col;  // C, up to 8
      const bool odd_width = ((p.in_start_d >> 5) & 7) == 1;
      for (uint32_t e = 0; e < 4; ++e) {
        const uint32_t par = e / 2, n = std::min<uint32_t>(rows[par], 8);
        for (uint32_t pass = 0; pass < (odd_width && e % 2 == 1 ? 1u : 2u); ++pass)
          for (uint32_t k = 0; k < n; ++k) {
            const uint32_t field = (k & 7) << 8;
            const uint32_t bytes = T * (pass == 0 ? taps - 1 : 1);
            if (bytes == 0) continue;
            const uint32_t wr = k_.sparse ? (bytes - 128) & ~127u : bytes - 1;
            Step st = walk_a(((pass == 0 ? after[par] : p.in_start_c) & ~kRowBits) | field, wr, pass == 0 ? 1 : 0, 0);
            st.entry = e;
            st.range = p.in_range_a;
            st.after = pass == 0;
            add(st);
          }
      }
      return;
    }
    if (k_.row_split) {
      // Walk a's run holds the taps up to the split column cx, walk b's the
      // rest (T bytes a tap); with bit 6 there is no rest, and walk a reads
      // the row's own taps, fewer than cx + 1 when the row is shorter.
      const uint32_t cx = (p.in_start_a >> 5) & 7;
      uint32_t wa = p.wt_range_a;
      if (p.flags & 64) {
        const uint32_t T = run_len(p.wt_range_a) / (cx + 1);
        const int64_t m = int64_t{cx} + 1 + (T ? int64_t{static_cast<int32_t>(run_len(p.wt_range_b))} / T : 0);
        const uint32_t bytes = uint32_t(T * uint64_t(std::clamp<int64_t>(m, 1, cx + 1)));
        wa = k_.sparse ? (bytes - 128) & ~127u : bytes - 1;
      }
      // The record's runs are one filter row's; the filter's rows are the
      // rows from walk a's start row (the region's first) to walk b's (the
      // last filter row's input row), each row's walks reading one input row
      // further down (the next row block past the tile's last row).
      const uint32_t rowa = (p.in_start_a & kRowBits) >> 8, rowb = (p.in_start_b & kRowBits) >> 8;
      const uint32_t fh = ((rowb - rowa) & 7) + 1;
      for (uint32_t k = 0; k < fh; ++k) {
        const uint32_t rr = rowa + k, field = (rr & 7) << 8;
        if (!(p.flags & 64)) {
          Step b = walk_a((p.in_start_b & ~kRowBits) | field, p.wt_range_b, 1, rr / 8);
          b.range = p.in_range_b;
          b.after = true;
          add(b);
        }
        add(walk_a((p.in_start_a & ~kRowBits) | field, wa, 0, rr / 8));
      }
      return;
    }
    switch (k_.shape) {
      case Shape::Stride1: {
        const uint32_t below = k_.two_walks ? 1 : 0;
        if (k_.two_walks) add(walk_b(p.in_start_b, p.wt_range_b, 0));
        add(walk_a(p.in_start_a, p.wt_range_a, 0, below));
        if (k_.parts == Parts::One) break;
        steps_[nsteps_ - 1].swap_after = k_.parts == Parts::Swap;
        if (k_.two_walks) add(walk_b(p.in_start_d, p.wt_range_d, -1));
        add(walk_a(p.in_start_c, p.wt_range_c, -1, below));
        steps_[nsteps_ - 1].swap_after = k_.parts == Parts::Swap;
        break;
      }
      case Shape::Stride2: {
        // (even, even), (even, odd), (odd, even), (odd, odd).
        const uint32_t start[4] = {p.in_start_a, p.in_start_b, p.in_start_c, p.in_start_d};
        const uint32_t wt[4] = {p.wt_range_a, p.wt_range_b, p.wt_range_c, p.wt_range_d};
        for (uint32_t ph = 0; ph < 4; ++ph) {
          Step s = walk_a(start[ph], wt[ph], 0, 0);
          s.entry = ph;
          s.range = ph & 1 ? p.in_range_b : p.in_range_a;
          s.cross_word = ph < 2 ? p.in_start_a : p.in_start_c;
          add(s);
        }
        break;
      }
      case Shape::S2Row: {  // 1xN: even columns, odd columns; a single filter row
        Step e = walk_a(p.in_start_a, p.wt_range_a, 0, 0), o = walk_a(p.in_start_b, p.wt_range_b, 0, 0);
        o.entry = 1, o.range = p.in_range_b;
        e.cross_word = o.cross_word = 0;
        add(e);
        add(o);
        break;
      }
      case Shape::S2Col: {  // Nx1: even rows, odd rows
        Step o = walk_a(p.in_start_c, p.wt_range_c, 0, 0);
        o.entry = 1;
        add(walk_a(p.in_start_a, p.wt_range_a, 0, 0));
        add(o);
        break;
      }
    }
  }

  // The float16 stride-1 kernels read the stored filter where it lies: each
  // walk's window covers filter rows [wrow, wrow + nr) and columns [wcol,
  // wcol + nc) (walk b the rows in the block row above, walk a the rest; for
  // filters wider than 4 the last four columns in walks a and b, the others
  // in c and d), and tap (h, w) of input chunk c of output chunk g is read
  // at g oc_pitch + c ic_pitch + h row_pitch + w col_pitch. Plain weights
  // hold one 2,048-byte block per chunk and tap, taps in row-major order;
  // packed ones (flags bit 30, the tap's channel pairs in bits 13-29) hold
  // a tap's channels together, 128 bytes a pair, 2,048 bytes a chunk.
  void place_taps() {
    auto rc = [](uint32_t start) {
      const uint32_t v = smc_inverse(start & 2047);
      return std::pair<uint32_t, uint32_t>{(v >> 8) & 7, (v >> 5) & 7};
    };
    uint32_t fw = 0, rows_b = 0;
    for (uint32_t i = 0; i < nsteps_; ++i) {
      Step& st = steps_[i];
      const auto [r0, c0] = rc(st.start);
      // A walk with an empty run has no rows (walk a when every filter row
      // lies in the block row above).
      st.nr = run_len(st.wt) == 0 ? 0 : st.above ? 8 - r0 : r0 + 1;
      st.nc = c0 / 2 + 1;
      if (st.above && st.col == 0) rows_b = st.nr;
    }
    for (uint32_t i = 0; i < nsteps_; ++i) {
      Step& st = steps_[i];
      st.wrow = st.above ? 0 : rows_b;
      if (st.col == 0) fw = std::max(fw, st.nc);
    }
    uint32_t fh = rows_b;
    for (uint32_t i = 0; i < nsteps_; ++i)
      if (!steps_[i].above && steps_[i].col == 0) fh += steps_[i].nr;
    for (uint32_t i = 0; i < nsteps_; ++i)
      if (steps_[i].col != 0) fw = std::max(fw, 4 + steps_[i].nc);
    // Part 1 (col 0) holds the last columns, part 2 (col -1) the first.
    for (uint32_t i = 0; i < nsteps_; ++i) steps_[i].wcol = steps_[i].col == 0 ? fw - steps_[i].nc : 0;
    const uint32_t taps = fh * fw;
    tap_pitches();
    for (uint32_t i = 0; i < nsteps_; ++i) pitch(steps_[i], 0, fw, taps);
    pitched_ = true;
  }

  // Stride 2: the four parity sub-filters (even rows by even columns, even
  // by odd, odd by even, odd by odd), each a filter of its own in the
  // stored layout, one after another; a phase entry's window takes its
  // sub-filter's taps (the record's start word gives its rows and columns,
  // the plan lists the phases in that order, and a phase the filter lacks
  // has no run and no taps). Each sub-filter is as large as the weights'
  // own chunks make it, which an input of fewer chunks does not change.
  void place_parities() {
    tap_pitches();
    uint32_t base = 0;
    for (uint32_t i = 0; i < nsteps_; ++i) {
      Step& st = steps_[i];
      const uint32_t v = smc_inverse(st.start & 2047);
      const bool empty = run_len(st.wt) == 0;
      st.nr = empty ? 0 : ((v >> 8) & 7) + 1;
      st.nc = empty ? 0 : ((v >> 5) & 7) / 2 + 1;
      st.wrow = st.wcol = 0;
      pitch(st, base, st.nc, st.nr * st.nc);
      base += ochunks_ * st.oc_pitch;
    }
    pitched_ = true;
  }

  // Plain weights hold one 2,048-byte block per chunk and tap, an output
  // chunk's blocks for the weights' input chunks: bits 13-29 of the flags
  // word when set, else the chunks the kernel walks. Packed ones (flags bit
  // 30, the tap's channel pairs in bits 13-29) a tap's channels together,
  // 128 bytes a pair, 2,048 bytes a chunk.
  void tap_pitches() {
    const uint32_t field = (p_.flags >> 13) & 0x1FFFF;
    wchunks_ = nc_;
    if ((p_.flags & (1u << 30)) != 0) {
      pk_tap_ = 128 * field;
      col_pitch_ = pk_tap_;
    } else {
      col_pitch_ = 2048;
      if (field != 0) wchunks_ = field;
    }
  }
  // A filter of fw columns and the given taps at byte base.
  void pitch(Step& st, uint32_t base, uint32_t fw, uint32_t taps) const {
    st.wbase = base;
    st.row_pitch = fw * col_pitch_;
    st.ic_pitch = pk_tap_ != 0 ? 2048 : taps * 2048;
    st.oc_pitch = pk_tap_ != 0 ? taps * pk_tap_ : wchunks_ * st.ic_pitch;
  }

  uint32_t run_len(uint32_t range) const { return k_.sparse ? (range & ~127u) + 128 : range + 1; }
  uint32_t chunk_bytes() const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < nsteps_; ++i) n += run_len(steps_[i].wt);
    return n;
  }
  uint32_t wt_form() const {
    if (k_.f16) return TOLM_WT_F16 | (k_.sparse ? TOLM_WT_SPARSE : 0);
    const uint32_t kind = k_.w16     ? TOLM_WT_16
                          : k_.pair  ? TOLM_WT_4X2
                          : k_.wbits == 4 ? TOLM_WT_4
                          : k_.wbits == 2 ? TOLM_WT_2
                                          : TOLM_WT_8;
    return kind | (k_.h16 ? TOLM_WT_DILATE : 0) | (k_.sparse ? TOLM_WT_SPARSE : 0);
  }
  uint32_t act_form() const {
    return (k_.h16 ? TOLM_ACT_SM : TOLM_ACT_CM) | (k_.f16 ? TOLM_ACT_F16 : 0) | TOLM_ACT_WINDOW |
           (k_.row_split ? TOLM_ACT_SINGLE : 0);
  }

  uint32_t in_tile(uint32_t rb, uint32_t t, uint32_t e) const {
    return entry(id_, rb * id_->row_blocks + (colskip_ + t) * id_->depth_blocks + e);
  }
  // The range word, crossing into the row block below when the window
  // continues there and the input has rows in it.
  uint32_t range(uint32_t word, bool crosses, uint32_t rb, uint32_t t, uint32_t e) const {
    const uint32_t low = word & 2047;
    if (!crosses || rb + 1 >= irows_) return low;
    return low | (in_tile(rb + 1, t, e) - in_tile(rb, t, e));
  }

  bool primes() const {
    for (uint32_t i = 0; i < nsteps_; ++i)
      if (steps_[i].after) return true;
    return false;
  }

  void loads(uint32_t rb, int32_t t, uint32_t oc, const uint8_t* wp) const {
    const uint8_t* seq = wp;
    for (uint32_t c = 0; c < nc_; ++c) {
      const uint32_t ic = grouped_ ? oc : c;
      for (uint32_t i = 0; i < nsteps_; ++i) {
        const Step& s = steps_[i];
        const int32_t col = t + s.col;
        const uint32_t row = rb + s.row;
        // A walk below the input, before its first column or past its last
        // has nothing to read.
        if (col >= 0 && colskip_ + uint32_t(col) < icols_ && row < irows_) {
          const uint32_t e = ic * entries_ + s.entry;
          const bool crosses = s.cross_always || (s.cross_word & kRowBits) != 0;
          tolm_act_load(in_tile(row, uint32_t(col), e) | (s.start & 2047), range(s.range, crosses, row, uint32_t(col), e),
                        act_form() | (s.above ? TOLM_ACT_ABOVE : 0));
          if (pitched_) tap_load(oc, c, s);
          else tolm_wt_load(addr(seq), s.wt, wt_form() | (s.after ? TOLM_WT_AFTER : 0));
        }
        seq += run_len(s.wt);
        if (s.swap_after) tolm_swap();
      }
    }
  }

  // One walk's taps of output chunk oc and input chunk c, in place
  // (place_taps, place_parities): B bytes a tap, as the record's run gives
  // them, fewer for the last chunk of a packed tap (the bytes past its
  // channels read as 0).
  void tap_load(uint32_t oc, uint32_t c, const Step& s) const {
    const uint32_t taps = s.nr * s.nc;
    uint32_t B = taps != 0 ? run_len(s.wt) / taps : 0;
    if (pk_tap_ != 0) B = std::min<uint32_t>(B, pk_tap_ > c * 2048 ? pk_tap_ - c * 2048 : 0);
    const uint8_t* at = w_ + s.wbase + size_t{oc} * s.oc_pitch + size_t{c} * s.ic_pitch + size_t{s.wrow} * s.row_pitch +
                        size_t{s.wcol} * col_pitch_;
    tolm_wt_load_f16_taps(addr(at), B, col_pitch_, s.row_pitch, wt_form());
  }

  const Kernel k_;
  const Desc* od_;
  const Desc* id_;
  const uint8_t* w_;
  const uint8_t* b_;
  const tolm_params p_;
  const uint32_t* conv_;
  const Stage out_;
  std::array<Step, 64> steps_{};
  uint32_t nsteps_ = 0, entries_ = 1;
  bool grouped_ = false;
  uint32_t tw_ = 8, nc_ = 0, ochunks_ = 0, orows_ = 0, ocols_ = 0, irows_ = 0, icols_ = 0, colskip_ = 0, wins_ = 0;
  uint32_t lag_ = 0;
  bool pitched_ = false;
  uint32_t col_pitch_ = 0, pk_tap_ = 0, wchunks_ = 0;
};

void walk(const Kernel& k, TOLM_ARGS6) { Conv(k, out, in, weights, bias, params, conv).run(); }

bool rows_inside(const tolm_params* p) { return (p->flags & 8) != 0; }

// The members: 8-bit (bbb), 16-bit activations with 8-bit (hbh) or 16-bit
// (hhh) weights; stride 1 in one column part, or two (5x5 with swaps, NxN
// without); stride 2 over four or two phases.
constexpr Kernel bbb(bool walks, bool sparse) {
  return {Shape::Stride1, walks, sparse, false, false, Parts::One, false, false};
}
constexpr Kernel hbh(bool walks, bool sparse, Parts parts, bool bit7, bool builtin = false) {
  return {Shape::Stride1, walks, sparse, true, false, parts, bit7, builtin};
}
constexpr Kernel hhh(bool walks, bool sparse, Parts parts) {
  return {Shape::Stride1, walks, sparse, true, true, parts, false, false};
}
constexpr Kernel s2(Shape shape, bool sparse, bool h16, bool w16, bool bit7 = false, bool builtin = false) {
  return {shape, false, sparse, h16, w16, Parts::One, bit7, builtin};
}
// 16-bit activations with 4-bit (hnh) or 2-bit (hch) weights: two 2x2
// conversions per pass (the 4-bit sparse stride-1 pair honours bit 7).
constexpr Kernel hxh(uint32_t bits, Shape shape, bool walks, bool sparse, Parts parts, bool bit7 = false) {
  return {shape, walks, sparse, true, false, parts, bit7, false, false, bits};
}
// First generation.
Kernel g1(Kernel k) {
  k.gen1 = true;
  return k;
}
// Float16: filters wider than 4 taps in two column parts when the record has
// a second part's run.
Kernel f16(Shape shape, bool walks, const tolm_params* p) {
  const Parts parts = shape == Shape::Stride1 && p->wt_range_c != 0 ? Parts::NoSwap : Parts::One;
  return {shape, walks, false, true, false, parts, false, false, true};
}

}  // namespace

#define TOLM_FWD out, in, weights, bias, params, conv

void tolm_v73_convbbb_stride1_aligned(TOLM_ARGS6) { walk(bbb(false, false), TOLM_FWD); }
void tolm_v73_convbbb_stride1_aligned_sparsity(TOLM_ARGS6) { walk(bbb(false, true), TOLM_FWD); }
void tolm_v73_convbbb_stride1(TOLM_ARGS6) {
  if (!rows_inside(params)) return tolm_v73_convbbb_stride1_aligned(TOLM_FWD);
  walk(bbb(true, false), TOLM_FWD);
}
void tolm_v73_convbbb_stride1_sparsity(TOLM_ARGS6) {
  if (!rows_inside(params)) return tolm_v73_convbbb_stride1_aligned_sparsity(TOLM_FWD);
  walk(bbb(true, true), TOLM_FWD);
}

// 16-bit activations, 8-bit weights.
void tolm_v75_convhbh_stride1_aligned(TOLM_ARGS6) { walk(hbh(false, false, Parts::One, true, true), TOLM_FWD); }
void tolm_v73_convhbh_stride1_aligned_sparsity(TOLM_ARGS6) { walk(hbh(false, true, Parts::One, true), TOLM_FWD); }
void tolm_v73_convhbh_stride1(TOLM_ARGS6) {
  if (!rows_inside(params)) return tolm_v75_convhbh_stride1_aligned(TOLM_FWD);
  walk(hbh(true, false, Parts::One, true), TOLM_FWD);
}
void tolm_v73_convhbh_stride1_sparsity(TOLM_ARGS6) {
  if (!rows_inside(params)) return tolm_v73_convhbh_stride1_aligned_sparsity(TOLM_FWD);
  walk(hbh(true, true, Parts::One, true), TOLM_FWD);
}
void tolm_v73_convhbh_5x5_stride1(TOLM_ARGS6) { walk(hbh(rows_inside(params), false, Parts::Swap, true), TOLM_FWD); }
void tolm_v73_convhbh_5x5_stride1_sparsity(TOLM_ARGS6) {
  walk(hbh(rows_inside(params), true, Parts::Swap, false), TOLM_FWD);
}
void tolm_v73_convhbh_NxN_stride1_unaligned(TOLM_ARGS6) { walk(hbh(true, false, Parts::NoSwap, false), TOLM_FWD); }
void tolm_v73_convhbh_NxN_stride1_unaligned_sparsity(TOLM_ARGS6) {
  walk(hbh(true, true, Parts::NoSwap, false), TOLM_FWD);
}
void tolm_v73_convhbh_NxN_stride1(TOLM_ARGS6) {
  if (rows_inside(params)) return tolm_v73_convhbh_NxN_stride1_unaligned(TOLM_FWD);
  walk(hbh(false, false, Parts::NoSwap, false), TOLM_FWD);
}
void tolm_v73_convhbh_NxN_stride1_sparsity(TOLM_ARGS6) {
  if (rows_inside(params)) return tolm_v73_convhbh_NxN_stride1_unaligned_sparsity(TOLM_FWD);
  walk(hbh(false, true, Parts::NoSwap, false), TOLM_FWD);
}

// 16-bit activations and weights.
void tolm_v73_convhhh_stride1_aligned(TOLM_ARGS6) { walk(hhh(false, false, Parts::One), TOLM_FWD); }
void tolm_v73_convhhh_stride1_aligned_sparsity(TOLM_ARGS6) { walk(hhh(false, true, Parts::One), TOLM_FWD); }
void tolm_v73_convhhh_stride1(TOLM_ARGS6) {
  if (!rows_inside(params)) return tolm_v73_convhhh_stride1_aligned(TOLM_FWD);
  walk(hhh(true, false, Parts::One), TOLM_FWD);
}
void tolm_v73_convhhh_stride1_sparsity(TOLM_ARGS6) {
  if (!rows_inside(params)) return tolm_v73_convhhh_stride1_aligned_sparsity(TOLM_FWD);
  walk(hhh(true, true, Parts::One), TOLM_FWD);
}
void tolm_v73_convhhh_5x5_stride1(TOLM_ARGS6) { walk(hhh(rows_inside(params), false, Parts::Swap), TOLM_FWD); }
void tolm_v73_convhhh_5x5_stride1_sparsity(TOLM_ARGS6) {
  walk(hhh(rows_inside(params), true, Parts::Swap), TOLM_FWD);
}
// Reached only through the NxN entries' hand-over.
namespace {
void convhhh_NxN_unaligned(TOLM_ARGS6) { walk(hhh(true, false, Parts::NoSwap), TOLM_FWD); }
void convhhh_NxN_unaligned_sparsity(TOLM_ARGS6) { walk(hhh(true, true, Parts::NoSwap), TOLM_FWD); }
}  // namespace
void tolm_v73_convhhh_NxN_stride1(TOLM_ARGS6) {
  if (rows_inside(params)) return convhhh_NxN_unaligned(TOLM_FWD);
  walk(hhh(false, false, Parts::NoSwap), TOLM_FWD);
}
void tolm_v73_convhhh_NxN_stride1_sparsity(TOLM_ARGS6) {
  if (rows_inside(params)) return convhhh_NxN_unaligned_sparsity(TOLM_FWD);
  walk(hhh(false, true, Parts::NoSwap), TOLM_FWD);
}

// Stride 2 over phase-split inputs.
void tolm_v73_convbbb_stride2(TOLM_ARGS6) { walk(s2(Shape::Stride2, false, false, false), TOLM_FWD); }
void tolm_v73_convbbb_stride2_sparsity(TOLM_ARGS6) { walk(s2(Shape::Stride2, true, false, false), TOLM_FWD); }
void tolm_v73_convbbb1xN_stride2(TOLM_ARGS6) { walk(s2(Shape::S2Row, false, false, false), TOLM_FWD); }
void tolm_v73_convbbb1xN_stride2_sparsity(TOLM_ARGS6) { walk(s2(Shape::S2Row, true, false, false), TOLM_FWD); }
void tolm_v73_convbbbNx1_stride2(TOLM_ARGS6) { walk(s2(Shape::S2Col, false, false, false), TOLM_FWD); }
void tolm_v73_convbbbNx1_stride2_sparsity(TOLM_ARGS6) { walk(s2(Shape::S2Col, true, false, false), TOLM_FWD); }
void tolm_v75_convhbh_stride2(TOLM_ARGS6) { walk(s2(Shape::Stride2, false, true, false, true, true), TOLM_FWD); }
void tolm_v73_convhbh_stride2_sparsity(TOLM_ARGS6) { walk(s2(Shape::Stride2, true, true, false), TOLM_FWD); }
void tolm_v73_convhbh1xN_stride2(TOLM_ARGS6) { walk(s2(Shape::S2Row, false, true, false), TOLM_FWD); }
void tolm_v73_convhbh1xN_stride2_sparsity(TOLM_ARGS6) { walk(s2(Shape::S2Row, true, true, false), TOLM_FWD); }
void tolm_v73_convhbhNx1_stride2(TOLM_ARGS6) { walk(s2(Shape::S2Col, false, true, false), TOLM_FWD); }
void tolm_v73_convhbhNx1_stride2_sparsity(TOLM_ARGS6) { walk(s2(Shape::S2Col, true, true, false), TOLM_FWD); }
void tolm_v73_convhhh_stride2(TOLM_ARGS6) { walk(s2(Shape::Stride2, false, true, true), TOLM_FWD); }
void tolm_v73_convhhh_stride2_sparsity(TOLM_ARGS6) { walk(s2(Shape::Stride2, true, true, true), TOLM_FWD); }
void tolm_v73_convhhh1xN_stride2(TOLM_ARGS6) { walk(s2(Shape::S2Row, false, true, true), TOLM_FWD); }
void tolm_v73_convhhh1xN_stride2_sparsity(TOLM_ARGS6) { walk(s2(Shape::S2Row, true, true, true), TOLM_FWD); }
void tolm_v73_convhhhNx1_stride2(TOLM_ARGS6) { walk(s2(Shape::S2Col, false, true, true), TOLM_FWD); }
void tolm_v73_convhhhNx1_stride2_sparsity(TOLM_ARGS6) { walk(s2(Shape::S2Col, true, true, true), TOLM_FWD); }

// Float16.
void tolm_v73_convf16_stride1_aligned(TOLM_ARGS6) { walk(f16(Shape::Stride1, false, params), TOLM_FWD); }
void tolm_v73_convf16_stride1(TOLM_ARGS6) {
  if (!rows_inside(params)) return tolm_v73_convf16_stride1_aligned(TOLM_FWD);
  walk(f16(Shape::Stride1, true, params), TOLM_FWD);
}
void tolm_v73_convf16_stride2(TOLM_ARGS6) { walk(f16(Shape::Stride2, false, params), TOLM_FWD); }
void tolm_v73_convf16_1xN_stride2(TOLM_ARGS6) { walk(f16(Shape::S2Row, false, params), TOLM_FWD); }
void tolm_v73_convf16_Nx1_stride2(TOLM_ARGS6) { walk(f16(Shape::S2Col, false, params), TOLM_FWD); }

// Float16 1x1 over exactly two input chunks: per position the two table
// entries after each other (the chunk count is not read), each loaded at its
// address OR 0x78 against its own block of the chunk's weights (w, w + 128).
void tolm_v73_add(TOLM_ARGS6) {
  const tolm_params p = *params;
  const uint32_t range = p.in_range_a & 2047, wr = p.wt_range_a, n = std::max<uint32_t>(conv[0], 1);
  const uint32_t ochunks = ceil_div(out->depth, 32), rows = ceil_div(out->height, 8), cols = ceil_div(out->width, 4);
  tolm_clear();
  uint32_t w = addr(weights);
  for (uint32_t oc = 0; oc < ochunks; ++oc) {
    const uint32_t b = addr(bias) + 256 * n * oc;
    for (uint32_t rb = 0; rb < rows; ++rb)
      for (uint32_t col = 0; col < cols; ++col) {
        const uint32_t at = rb * in->row_blocks + 2 * col;
        for (uint32_t c = 0; c < 2; ++c) {
          tolm_act_load(entry(in, at + c) | 0x78, range, TOLM_ACT_SM | TOLM_ACT_F16);
          tolm_wt_load(w + 128 * c, wr, TOLM_WT_F16);
        }
        for (uint32_t i = 1; i <= n; ++i) {
          tolm_bias_load(b + 256 * (i - 1));
          tolm_convert(conv[i] & ~0x3000u, TOLM_CV_F16 | (i > 1 ? TOLM_CV_ACCUM : 0));
        }
        tolm_cvt_store(entry(out, rb * out->row_blocks + col * out->depth_blocks + oc) | (p.out_start & 2047),
                       p.out_range, TOLM_CS_SM);
      }
    w += 128 + wr + 1;
  }
  // A later-generation kernel leaves the accumulators clear.
  tolm_clear();
}

// 16-bit activations, 4-bit and 2-bit weights.
void tolm_v73_convhnh_stride1_aligned(TOLM_ARGS6) { walk(hxh(4, Shape::Stride1, false, false, Parts::One), TOLM_FWD); }
void tolm_v73_convhnh_stride1_aligned_sparsity(TOLM_ARGS6) {
  walk(hxh(4, Shape::Stride1, false, true, Parts::One, true), TOLM_FWD);
}
void tolm_v73_convhnh_stride1(TOLM_ARGS6) {
  if (!rows_inside(params)) return tolm_v73_convhnh_stride1_aligned(TOLM_FWD);
  walk(hxh(4, Shape::Stride1, true, false, Parts::One), TOLM_FWD);
}
void tolm_v73_convhnh_stride1_sparsity(TOLM_ARGS6) {
  if (!rows_inside(params)) return tolm_v73_convhnh_stride1_aligned_sparsity(TOLM_FWD);
  walk(hxh(4, Shape::Stride1, true, true, Parts::One, true), TOLM_FWD);
}
void tolm_v73_convhch_stride1_aligned(TOLM_ARGS6) { walk(hxh(2, Shape::Stride1, false, false, Parts::One), TOLM_FWD); }
void tolm_v73_convhch_stride1(TOLM_ARGS6) {
  if (!rows_inside(params)) return tolm_v73_convhch_stride1_aligned(TOLM_FWD);
  walk(hxh(2, Shape::Stride1, true, false, Parts::One), TOLM_FWD);
}
void tolm_v73_convhnh_5x5_stride1(TOLM_ARGS6) {
  walk(hxh(4, Shape::Stride1, rows_inside(params), false, Parts::Swap), TOLM_FWD);
}
void tolm_v73_convhnh_5x5_stride1_sparsity(TOLM_ARGS6) {
  walk(hxh(4, Shape::Stride1, rows_inside(params), true, Parts::Swap), TOLM_FWD);
}
void tolm_v73_convhch_5x5_stride1(TOLM_ARGS6) {
  walk(hxh(2, Shape::Stride1, rows_inside(params), false, Parts::Swap), TOLM_FWD);
}
void tolm_v73_convhnh_NxN_stride1_unaligned(TOLM_ARGS6) {
  walk(hxh(4, Shape::Stride1, true, false, Parts::NoSwap), TOLM_FWD);
}
void tolm_v73_convhnh_NxN_stride1_unaligned_sparsity(TOLM_ARGS6) {
  walk(hxh(4, Shape::Stride1, true, true, Parts::NoSwap), TOLM_FWD);
}
void tolm_v73_convhch_NxN_stride1_unaligned(TOLM_ARGS6) {
  walk(hxh(2, Shape::Stride1, true, false, Parts::NoSwap), TOLM_FWD);
}
void tolm_v73_convhnh_NxN_stride1(TOLM_ARGS6) {
  if (rows_inside(params)) return tolm_v73_convhnh_NxN_stride1_unaligned(TOLM_FWD);
  walk(hxh(4, Shape::Stride1, false, false, Parts::NoSwap), TOLM_FWD);
}
void tolm_v73_convhnh_NxN_stride1_sparsity(TOLM_ARGS6) {
  if (rows_inside(params)) return tolm_v73_convhnh_NxN_stride1_unaligned_sparsity(TOLM_FWD);
  walk(hxh(4, Shape::Stride1, false, true, Parts::NoSwap), TOLM_FWD);
}
void tolm_v73_convhch_NxN_stride1(TOLM_ARGS6) {
  if (rows_inside(params)) return tolm_v73_convhch_NxN_stride1_unaligned(TOLM_FWD);
  walk(hxh(2, Shape::Stride1, false, false, Parts::NoSwap), TOLM_FWD);
}
// 8-bit activations, 4-bit 2x weights (64 outputs a load): the v79 kernels
// take the 8-bit record (set_tolm_params_stride1, set_tolm_params_stride2)
// and convert sc0 then sc1.
namespace {
Kernel bnb79(Shape shape, bool walks, bool sparse) {
  Kernel k{shape, walks, sparse, false, false, Parts::One, false, false};
  k.wbits = 4;
  k.pair = true;
  return k;
}

// The v73 kernels over the 8-bit record of set_tolm_params_convw4b_stride1:
// a filter row split at the input's column offset, sc1 then sc0.
Kernel bnb73(bool sparse) {
  Kernel k = bnb79(Shape::Stride1, false, sparse);
  k.row_split = true;
  k.upper_first = true;
  return k;
}
Kernel bnb73_s2(bool sparse) {
  Kernel k = bnb73(sparse);
  k.shape = Shape::Stride2;
  return k;
}
}  // namespace

void tolm_v73_convbnb_stride1(TOLM_ARGS6) { walk(bnb73(false), TOLM_FWD); }
// Stride 2 over the four phase entries, the record of
// set_tolm_params_convw4b_stride2: each row block starts with the after
// walks of the window before the first, converted (sc0) and not stored.
void tolm_v73_convbnb_stride2(TOLM_ARGS6) { walk(bnb73_s2(false), TOLM_FWD); }
void tolm_v73_convbnb_stride2_sparsity(TOLM_ARGS6) { walk(bnb73_s2(true), TOLM_FWD); }
void tolm_v73_convbnb_stride1_sparsity(TOLM_ARGS6) { walk(bnb73(true), TOLM_FWD); }

void tolm_v79_convbnb_stride1_aligned(TOLM_ARGS6) { walk(bnb79(Shape::Stride1, false, false), TOLM_FWD); }
void tolm_v79_convbnb_stride1_aligned_sparsity(TOLM_ARGS6) { walk(bnb79(Shape::Stride1, false, true), TOLM_FWD); }
void tolm_v79_convbnb_stride1(TOLM_ARGS6) {
  if (!rows_inside(params)) return tolm_v79_convbnb_stride1_aligned(TOLM_FWD);
  walk(bnb79(Shape::Stride1, true, false), TOLM_FWD);
}
void tolm_v79_convbnb_stride1_sparsity(TOLM_ARGS6) {
  if (!rows_inside(params)) return tolm_v79_convbnb_stride1_aligned_sparsity(TOLM_FWD);
  walk(bnb79(Shape::Stride1, true, true), TOLM_FWD);
}
void tolm_v79_convbnb_stride2(TOLM_ARGS6) { walk(bnb79(Shape::Stride2, false, false), TOLM_FWD); }
void tolm_v79_convbnb_stride2_sparsity(TOLM_ARGS6) { walk(bnb79(Shape::Stride2, false, true), TOLM_FWD); }

void tolm_v73_convhnh_stride2(TOLM_ARGS6) { walk(hxh(4, Shape::Stride2, false, false, Parts::One), TOLM_FWD); }
void tolm_v73_convhnh_stride2_sparsity(TOLM_ARGS6) { walk(hxh(4, Shape::Stride2, false, true, Parts::One), TOLM_FWD); }
void tolm_v73_convhnh1xN_stride2(TOLM_ARGS6) { walk(hxh(4, Shape::S2Row, false, false, Parts::One), TOLM_FWD); }
void tolm_v73_convhnh1xN_stride2_sparsity(TOLM_ARGS6) { walk(hxh(4, Shape::S2Row, false, true, Parts::One), TOLM_FWD); }
void tolm_v73_convhnhNx1_stride2(TOLM_ARGS6) { walk(hxh(4, Shape::S2Col, false, false, Parts::One), TOLM_FWD); }
void tolm_v73_convhnhNx1_stride2_sparsity(TOLM_ARGS6) { walk(hxh(4, Shape::S2Col, false, true, Parts::One), TOLM_FWD); }
void tolm_v73_convhch_stride2(TOLM_ARGS6) { walk(hxh(2, Shape::Stride2, false, false, Parts::One), TOLM_FWD); }
void tolm_v73_convhch1xN_stride2(TOLM_ARGS6) { walk(hxh(2, Shape::S2Row, false, false, Parts::One), TOLM_FWD); }
void tolm_v73_convhchNx1_stride2(TOLM_ARGS6) { walk(hxh(2, Shape::S2Col, false, false, Parts::One), TOLM_FWD); }

namespace {

// One dilated tap's load pairs: its column tile from the in-tile column
// field on, then the part before the field from the column tile before (none
// for a field of 0); nothing below the input or past its last column.
struct TapLoad {
  uint32_t row_block, col_tile, chunk;  // the tap's tile position and depth entry
  uint32_t offset, field;               // in-tile offset (row and column fields), its column field
  bool crosses;                         // the window continues into the row block below
  uint32_t act, weights, wrange, wform;
};
void tap_loads(const Desc* in, uint32_t range_word, TapLoad const& t) {
  const uint32_t irows = ceil_div(in->height, 8), icols = ceil_div(in->width, (t.act & TOLM_ACT_SM) ? 4 : 8);
  for (uint32_t part = 0; part < 2; ++part) {
    if (part == 1 && (t.field == 0 || t.col_tile == 0)) break;
    const uint32_t col = part ? t.col_tile - 1 : t.col_tile;
    if (col >= icols || t.row_block >= irows) continue;
    const uint32_t e0 = t.row_block * in->row_blocks + col * in->depth_blocks + t.chunk;
    uint32_t range = range_word & 2047;
    if (t.crosses) range |= entry(in, e0 + in->row_blocks) - entry(in, e0);
    tolm_act_load(entry(in, e0) | t.offset, range, t.act | (part ? TOLM_ACT_LEFT : 0));
    tolm_wt_load(t.weights, t.wrange, t.wform);
  }
}

// Dilated stride-1 kernels, one output tile at a time over the tap table
// (sixth argument): word 0 the column taps cw, word 1 the row taps ch, then cw
// column pairs (entry offset of the tap's column tile, column code chained by
// exclusive-or) and ch row pairs (entry offset of the tap's row block, in-tile
// row code). Every tap issues its loads, a tap whose in-tile column field is 0
// too (the field is 0 for every tap on a tile's first column). A tap whose
// window starts inside its tile also reads the part before it from the column
// tile before (TOLM_ACT_LEFT), so that each output tile gets all its taps.
// Float16 sums run tap (table order), input chunk, channel.
class Dilated {
 public:
  Dilated(const Kernel& k, TOLM_ARGS5, const uint32_t* taps, const uint32_t* conv)
      : k_(k), od_(out), id_(in), w_(static_cast<const uint8_t*>(weights)),
        b_(static_cast<const uint8_t*>(bias)), p_(*params), taps_(taps), conv_(conv), out_(k_, od_, b_, p_, conv_) {}

  void run() {
    const uint32_t tw = k_.h16 ? 4 : 8;
    const bool grouped = (p_.flags & 0x80000000u) != 0;
    const uint32_t nc = grouped ? 1 : id_->depth_blocks;
    const uint32_t ochunks = ceil_div(od_->depth, 32), orows = ceil_div(od_->height, 8);
    const uint32_t ocols = ceil_div(od_->width, tw), irows = ceil_div(id_->height, 8);
    const uint32_t chunk = p_.wt_range_a + 1, tap = p_.wt_range_b + 1;
    const uint32_t cw = taps_[0], ch = taps_[1];
    const uint32_t* cols = taps_ + 2;
    const uint32_t* rows = cols + 2 * cw;
    const uint32_t act =
        (k_.h16 ? TOLM_ACT_SM : TOLM_ACT_CM) | (k_.f16 ? TOLM_ACT_F16 : 0) | TOLM_ACT_SINGLE | TOLM_ACT_TAP;
    const uint32_t kind = k_.f16 ? TOLM_WT_F16 : k_.w16 ? TOLM_WT_16 : k_.wbits == 4 ? TOLM_WT_4 : TOLM_WT_8;
    const uint32_t wt = kind | (k_.h16 && !k_.f16 ? TOLM_WT_DILATE : 0) | TOLM_WT_SINGLE;
    if (k_.f16 || k_.gen1) tolm_clear();
    const uint32_t halves = k_.w16 ? 2 : 1;
    const uint8_t* wbase = w_;
    const uint8_t* bp = b_;
    for (uint32_t oc = 0; oc < ochunks; ++oc)
      for (uint32_t half = 0; half < halves; ++half) {
        if (k_.gen1) out_.gen1_bias(oc);
        else out_.preload(bp);
        for (uint32_t rb = 0; rb < orows; ++rb)
          for (uint32_t ct = 0; ct < ocols; ++ct) {
            for (uint32_t i = 0; i < ch; ++i) {
              const uint32_t rowpos = rb * id_->row_blocks + rows[2 * i];
              const uint32_t row_block = rowpos / id_->row_blocks;
              // The row code into the tile offset's row field.
              const uint32_t row_field = (k_.h16 ? rows[2 * i + 1] << 8 : rows[2 * i + 1] << 5) & 0x700;
              const bool crosses = rows[2 * i + 1] != 0 && row_block + 1 < irows;
              uint32_t code = 0;
              for (uint32_t e = 0; e < cw; ++e) {
                code ^= cols[2 * e + 1];
                const uint32_t col_tile = ct + cols[2 * e] / id_->depth_blocks;
                const uint32_t field = code & (k_.h16 ? 0x83u : 0xE0u);
                for (uint32_t c = 0; c < nc; ++c) {
                  const uint32_t wa = addr(wbase + c * chunk + (i * cw + e) * tap);
                  tap_loads(id_, p_.in_range_a,
                            {row_block, col_tile, grouped ? oc : c, row_field | field, field, crosses, act, wa,
                             p_.wt_range_b, wt});
                }
              }
            }
            if (k_.gen1) {
              out_.acc_store(rb, ct, oc, TOLM_ST_AFTER);
            } else {
              out_.convert(bp);
              out_.store(rb, ct, oc, half);
            }
          }
        tolm_clear();
        wbase += chunk * nc;
        bp += out_.bias_bytes();
      }
  }

 private:
  const Kernel k_;
  const Desc* od_;
  const Desc* id_;
  const uint8_t* w_;
  const uint8_t* b_;
  const tolm_params p_;
  const uint32_t* taps_;
  const uint32_t* conv_;
  const Stage out_;
};

}  // namespace

void tolm_v73_convbbb_dilate_stride1(TOLM_ARGS5, const uint32_t* taps, const uint32_t* conv) {
  Dilated(bbb(false, false), out, in, weights, bias, params, taps, conv).run();
}
void tolm_v75_convhbh_dilate_stride1(TOLM_ARGS5, const uint32_t* taps, const uint32_t* conv) {
  Dilated(hbh(false, false, Parts::One, false, true), out, in, weights, bias, params, taps, conv).run();
}
void tolm_v73_convhhh_dilate_stride1(TOLM_ARGS5, const uint32_t* taps, const uint32_t* conv) {
  Dilated(hhh(false, false, Parts::One), out, in, weights, bias, params, taps, conv).run();
}
void tolm_v73_convhnh_dilate_stride1(TOLM_ARGS5, const uint32_t* taps, const uint32_t* conv) {
  Dilated(hxh(4, Shape::Stride1, false, false, Parts::One), out, in, weights, bias, params, taps, conv).run();
}
// 8-bit activations, 4-bit row-pair weights (512 bytes a tap), 32 outputs a pass.
void tolm_v73_convbnb_dilate_stride1(TOLM_ARGS5, const uint32_t* taps, const uint32_t* conv) {
  Kernel k = bbb(false, false);
  k.wbits = 4;
  Dilated(k, out, in, weights, bias, params, taps, conv).run();
}
void tolm_v73_convf16_dilate_stride1(TOLM_ARGS5, const uint32_t* taps, const uint32_t* conv) {
  Dilated({Shape::Stride1, false, false, true, false, Parts::One, false, false, true}, out, in, weights, bias, params,
          taps, conv)
      .run();
}

// First generation: accumulator stores (u8, u16 2x1, float16), clear at entry
// and at every row block.
#define TOLM_FWD5 out, in, weights, bias, params, kOnePass

void tolm_convbbb_stride1_aligned(TOLM_ARGS5) { walk(g1(bbb(false, false)), TOLM_FWD5); }
void tolm_convbbb_stride1(TOLM_ARGS5) {
  if (!rows_inside(params)) return tolm_convbbb_stride1_aligned(out, in, weights, bias, params);
  walk(g1(bbb(true, false)), TOLM_FWD5);
}
void tolm_convhbh_stride1_aligned(TOLM_ARGS5) { walk(g1(hbh(false, false, Parts::One, false)), TOLM_FWD5); }
void tolm_convhbh_stride1(TOLM_ARGS5) {
  if (!rows_inside(params)) return tolm_convhbh_stride1_aligned(out, in, weights, bias, params);
  walk(g1(hbh(true, false, Parts::One, false)), TOLM_FWD5);
}
void tolm_convhnh_stride1_aligned(TOLM_ARGS5) { walk(g1(hxh(4, Shape::Stride1, false, false, Parts::One)), TOLM_FWD5); }
void tolm_convhnh_stride1(TOLM_ARGS5) {
  if (!rows_inside(params)) return tolm_convhnh_stride1_aligned(out, in, weights, bias, params);
  walk(g1(hxh(4, Shape::Stride1, true, false, Parts::One)), TOLM_FWD5);
}
void tolm_convhbh_5x5_stride1(TOLM_ARGS5) {
  walk(g1(hbh(rows_inside(params), false, Parts::Swap, false)), TOLM_FWD5);
}
void tolm_convhnh_5x5_stride1(TOLM_ARGS5) {
  walk(g1(hxh(4, Shape::Stride1, rows_inside(params), false, Parts::Swap)), TOLM_FWD5);
}
void tolm_convhbh_NxN_stride1(TOLM_ARGS5) {
  walk(g1(hbh(rows_inside(params), false, Parts::NoSwap, false)), TOLM_FWD5);
}
void tolm_convhnh_NxN_stride1(TOLM_ARGS5) {
  walk(g1(hxh(4, Shape::Stride1, rows_inside(params), false, Parts::NoSwap)), TOLM_FWD5);
}
void tolm_convbbb_stride2(TOLM_ARGS5) { walk(g1(s2(Shape::Stride2, false, false, false)), TOLM_FWD5); }
void tolm_convbbb1xN_stride2(TOLM_ARGS5) { walk(g1(s2(Shape::S2Row, false, false, false)), TOLM_FWD5); }
void tolm_convbbbNx1_stride2(TOLM_ARGS5) { walk(g1(s2(Shape::S2Col, false, false, false)), TOLM_FWD5); }
void tolm_convhbh_stride2(TOLM_ARGS5) { walk(g1(s2(Shape::Stride2, false, true, false)), TOLM_FWD5); }
void tolm_convhbh1xN_stride2(TOLM_ARGS5) { walk(g1(s2(Shape::S2Row, false, true, false)), TOLM_FWD5); }
void tolm_convhbhNx1_stride2(TOLM_ARGS5) { walk(g1(s2(Shape::S2Col, false, true, false)), TOLM_FWD5); }
void tolm_convhnh_stride2(TOLM_ARGS5) { walk(g1(hxh(4, Shape::Stride2, false, false, Parts::One)), TOLM_FWD5); }
void tolm_convhnh1xN_stride2(TOLM_ARGS5) { walk(g1(hxh(4, Shape::S2Row, false, false, Parts::One)), TOLM_FWD5); }
void tolm_convhnhNx1_stride2(TOLM_ARGS5) { walk(g1(hxh(4, Shape::S2Col, false, false, Parts::One)), TOLM_FWD5); }
void tolm_convf16_stride1_aligned(TOLM_ARGS5) { walk(g1(f16(Shape::Stride1, false, params)), TOLM_FWD5); }
void tolm_convf16_stride1(TOLM_ARGS5) {
  if (!rows_inside(params)) return tolm_convf16_stride1_aligned(out, in, weights, bias, params);
  walk(g1(f16(Shape::Stride1, true, params)), TOLM_FWD5);
}
void tolm_convf16_stride2(TOLM_ARGS5) { walk(g1(f16(Shape::Stride2, false, params)), TOLM_FWD5); }

// Float16 filters wider than four taps, in two column parts (the last four
// filter columns from the window's column tile, the rest from the tile
// before): the 5x5 kernels collect the parts in the two accumulator sets
// (walks b, a, swap, d, c, swap per input chunk; the stores and conversions
// read both), the NxN kernels in one (walks a, c; the above variants, on
// flags bit 3, b, a, d, c). One load pair per walk: this unit's window load
// takes a part's whole window, reaching into the row block below through the
// range word, so no walk needs a load of its own for that row block. 1xN and
// Nx1 at stride 2 over two phase entries per depth chunk. An output of depth
// 0 returns at once.
namespace {
Kernel f16_wide(Parts parts, bool walks) {
  return {Shape::Stride1, walks, false, true, false, parts, false, false, true};
}
Kernel f16_s2(Shape shape) { return {shape, false, false, true, false, Parts::One, false, false, true}; }
}  // namespace

void tolm_convf16_5x5_stride1(TOLM_ARGS5) {
  if (out->depth == 0) return;
  walk(g1(f16_wide(Parts::Swap, rows_inside(params))), TOLM_FWD5);
}
void tolm_convf16_NxN_stride1_above(TOLM_ARGS5) {
  if (out->depth == 0) return;
  walk(g1(f16_wide(Parts::NoSwap, true)), TOLM_FWD5);
}
void tolm_convf16_NxN_stride1(TOLM_ARGS5) {
  if (rows_inside(params)) return tolm_convf16_NxN_stride1_above(out, in, weights, bias, params);
  if (out->depth == 0) return;
  walk(g1(f16_wide(Parts::NoSwap, false)), TOLM_FWD5);
}
void tolm_convf16_1xN_stride2(TOLM_ARGS5) {
  if (out->depth == 0) return;
  walk(g1(f16_s2(Shape::S2Row)), TOLM_FWD5);
}
void tolm_convf16_Nx1_stride2(TOLM_ARGS5) {
  if (out->depth == 0) return;
  walk(g1(f16_s2(Shape::S2Col)), TOLM_FWD5);
}
void tolm_v73_convf16_5x5_stride1(TOLM_ARGS6) {
  if (out->depth == 0) return;
  walk(f16_wide(Parts::Swap, rows_inside(params)), TOLM_FWD);
}
void tolm_v73_convf16_NxN_stride1_above(TOLM_ARGS6) {
  if (out->depth == 0) return;
  walk(f16_wide(Parts::NoSwap, true), TOLM_FWD);
}
void tolm_v73_convf16_NxN_stride1(TOLM_ARGS6) {
  if (rows_inside(params)) return tolm_v73_convf16_NxN_stride1_above(TOLM_FWD);
  if (out->depth == 0) return;
  walk(f16_wide(Parts::NoSwap, false), TOLM_FWD);
}

// First-generation dilated kernels (the tap table sixth).
void tolm_convbbb_dilate_stride1(TOLM_ARGS5, const uint32_t* taps) {
  Dilated(g1(bbb(false, false)), out, in, weights, bias, params, taps, kOnePass).run();
}
void tolm_convhbh_dilate_stride1(TOLM_ARGS5, const uint32_t* taps) {
  Dilated(g1(hbh(false, false, Parts::One, false)), out, in, weights, bias, params, taps, kOnePass).run();
}
void tolm_convhnh_dilate_stride1(TOLM_ARGS5, const uint32_t* taps) {
  Dilated(g1(hxh(4, Shape::Stride1, false, false, Parts::One)), out, in, weights, bias, params, taps, kOnePass).run();
}
void tolm_convf16_dilate_stride1(TOLM_ARGS5, const uint32_t* taps) {
  Dilated(g1({Shape::Stride1, false, false, true, false, Parts::One, false, false, true}), out, in, weights, bias,
          params, taps, kOnePass)
      .run();
}

// Depthwise float16 dilated (first generation): input chunk = output chunk,
// per output row block and 4-column position every tap of the table (row
// code into the row field, the column code as the offset's low byte, no
// chaining, no skipped taps; the part before a tap's column offset from the
// column tile before), one 2,048-byte block per tap restarting at the chunk's
// weights for every position, then the position's store: after form into its
// tile at out_start, and with a column offset after-retain there and the part
// before the offset into the next tile, so that the first tile keeps its
// columns before the region.
void tolm_dwconvf16_dilate_stride1(TOLM_ARGS5, const uint32_t* taps) {
  const tolm_params p = *params;
  const uint32_t cw = taps[0], ch = taps[1];
  const uint32_t* cols = taps + 2;
  const uint32_t* rows = cols + 2 * cw;
  const uint32_t ochunks = ceil_div(out->depth, 32), orows = ceil_div(out->height, 8);
  // The output region starts at the element column of out_start.
  const uint32_t first = (smc_inverse(p.out_start & 2047) & 0xE0) / 64;
  const uint32_t positions = ceil_div(out->width, 4), ocols = ceil_div(out->width + first, 4);
  const uint32_t irows = ceil_div(in->height, 8);
  const bool shifted = (p.out_start & 0x83u) != 0;
  const uint32_t kind = (p.flags & 16) ? TOLM_ST_F16_CLAMP : TOLM_ST_F16;
  const uint32_t act = TOLM_ACT_SM | TOLM_ACT_F16 | TOLM_ACT_SINGLE | TOLM_ACT_TAP;
  tolm_clear();
  uint32_t wbase = addr(weights);
  for (uint32_t oc = 0; oc < ochunks; ++oc) {
    tolm_bias_load_f16(addr(bias) + 128 * oc);
    for (uint32_t rb = 0; rb < orows; ++rb) {
      tolm_clear();
      for (uint32_t pos = 0; pos < positions; ++pos) {
        uint32_t w = wbase;
        for (uint32_t i = 0; i < ch; ++i) {
          const uint32_t row_block = rb + rows[2 * i] / in->row_blocks;
          const uint32_t row_field = (rows[2 * i + 1] << 8) & 0x700;
          const bool crosses = rows[2 * i + 1] != 0 && row_block + 1 < irows;
          for (uint32_t e = 0; e < cw; ++e, w += 2048) {
            const uint32_t code = cols[2 * e + 1] & 0xFF, field = code & 0x83u;
            const uint32_t col_tile = pos + cols[2 * e] / in->depth_blocks;
            tap_loads(in, p.in_range_a,
                      {row_block, col_tile, oc, row_field | code, field, crosses, act, w, 0x7FF,
                       TOLM_WT_F16 | TOLM_WT_SINGLE});
          }
        }
        auto tile = [&](uint32_t col) { return entry(out, rb * out->row_blocks + col * out->depth_blocks + oc); };
        const uint32_t start = p.out_start & 2047;
        if (!shifted) {
          tolm_acc_store(tile(pos) | start, p.out_range, kind | TOLM_ST_AFTER);
          continue;
        }
        tolm_acc_store(tile(pos) | start, p.out_range, kind | TOLM_ST_AFTER | TOLM_ST_RETAIN);
        if (pos + 1 < ocols) tolm_acc_store(tile(pos + 1) | start, p.out_range, kind | TOLM_ST_BEFORE);
        else tolm_acc_store(tile(pos) | start, p.out_range, kind | TOLM_ST_AFTER);
      }
    }
    wbase += p.wt_range_a + 1;
  }
  // Also clear at exit, for a later-generation kernel called next.
  tolm_clear();
}
