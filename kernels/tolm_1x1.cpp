// The 1x1 Tolm kernels. One walk serves the family: output passes of 16, 32,
// 64 or 128 channels, row blocks, column windows and the input chunks of each
// window, then the family's conversions (or first-generation accumulator
// stores) and stores. The members differ in operand widths, weight forms and
// walks, conversion words and entry hand-overs, given by a small description.
#include <algorithm>

#include "platform/tolm_unit.h"
#include "tolm_kernels.h"
#include "tolm_walk.h"

namespace {

using Desc = CroutonBatchDesc;

// Moves the two bits 5-6 down to bits 0-1 and the five bits 0-4 up to bits 2-6; bits 7 and above
// stay. So smc(16) = 64 and smc(0x60) = 3. smc_inverse undoes it exactly, which lets the column
// and row tests in Walk read a 16-bit start or range word in the bit order of the 8-bit form.
uint32_t smc(uint32_t v) { return ((v >> 5) & 3) | ((v << 2) & 0x7C) | (v & ~0x7Fu); }
uint32_t smc_inverse(uint32_t v) { return ((v & 3) << 5) | ((v >> 2) & 31) | (v & ~0x7Fu); }
using tolm_walk::addr;
using tolm_walk::ceil_div;
using tolm_walk::entry;

enum class Wt { W8, W4RowPair, W4BlockPair, W2, W16, F16 };
// F16Gen1: float16 accumulator stores; F16: float16 conversions.
enum class Cv { Gen1, U8, U16, U16x1, Planes, F16Gen1, F16 };

// The descriptions below fill this struct by position, and several neighbouring fields are bools.
// Moving or inserting a field therefore changes the meaning of each such list without a compile
// error, so change the lists together with the struct.
struct Kernel {
  Cv cv;
  bool h16;           // 16-bit activations, spatial-major
  Wt wt;
  bool deep;          // 64 outputs per pass, input-chunk-major weights
  bool sparse;        // compressed weight range words
  bool unaligned;     // input rows / shifted output columns
  bool every_a;       // every block with wt_range_a
  bool builtin;       // built-in 16-bit words when n = 1
  uint32_t act_form;  // extra activation form bits (trace only)
};

// Length in bytes of a weight run given its range word.
uint32_t run_len(uint32_t range, bool sparse) { return sparse ? (range & ~127u) + 128 : range + 1; }

// deep_load is passed apart from k.deep because a deep kernel whose last pass holds a single
// output chunk must load that chunk with the plain form. W16 and F16 have one form each and ignore
// the argument. The return after the switch is reached only by a value outside the enumerators.
uint32_t wt_kind(const Kernel& k, bool deep_load) {
  switch (k.wt) {
    case Wt::W8: return deep_load ? TOLM_WT_8_DEEP : TOLM_WT_8;
    case Wt::W4RowPair: return deep_load ? TOLM_WT_4_DEEP : TOLM_WT_4;
    case Wt::W4BlockPair: return deep_load ? TOLM_WT_4X2_DEEP : TOLM_WT_4X2;
    case Wt::W2: return deep_load ? TOLM_WT_2_DEEP : TOLM_WT_2;
    case Wt::W16: return TOLM_WT_16;
    case Wt::F16: return TOLM_WT_F16;
  }
  return TOLM_WT_8;
}

// Runs one kernel: the constructor turns the parameter record into tile sizes, counts and range
// words, and run() then walks the passes. Only the reference to the Kernel is kept, so the
// description must outlive the walk. The parameter record is copied, because the constructor may
// move its column offset. Use an object for one run.
class Walk {
 public:
  Walk(const Kernel& k, const Desc* od, const Desc* id, const void* w, const void* b, const tolm_params* p,
       const uint32_t* conv)
      : k_(k), od_(od), id_(id), w_(tolm_walk::weight_base(w, k.sparse)), b_(static_cast<const uint8_t*>(b)), p_(*p),
        conv_(conv) {
    // The later tile arithmetic works on the 8-bit bit order, so a 16-bit range word is turned
    // back with smc_inverse first.
    const uint32_t ra = k.h16 ? smc_inverse(p_.in_range_a & 2047) : p_.in_range_a;
    if (k.h16) {
      tw_ = 4;
      th_ = 8;
    } else {
      // The lowest set bit among bits 5-10 of the range word splits the six spatial bits into
      // columns below it and rows from it up, so width times height stays 64. For example 0x700
      // has lowest bit 8 and gives 8 by 8, while 0x400 has lowest bit 10 and gives 32 wide by 2
      // high. No bit set falls back to 8 by 8, and also keeps __builtin_ctz from being called on
      // zero.
      const uint32_t m = ra & 0x7E0;
      const uint32_t z = m ? uint32_t(__builtin_ctz(m)) : 8;
      tw_ = 1u << (z - 5);
      th_ = 1u << (11 - z);
    }
    nc_ = id->depth_blocks;
    ochunks_ = ceil_div(od->depth, 32);
    rows_ = ceil_div(od->height, th_);
    out_cols_ = ceil_div(od->width, tw_);
    // An unaligned walk counts windows over the input, since one window's result can fall in two
    // output tiles and the number of windows can differ from the number of output columns.
    // finish_window and do_pass settle the difference at the row ends.
    wins_ = k.unaligned ? ceil_div(id->width, tw_) : out_cols_;
    const uint32_t low = p_.in_range_a & 2047;
    // Input chunks before the last are taken with their upper three channel bits all set, and only
    // the last one keeps the caller's own limit. The two constants are the same channel bits in
    // the two bit orders: smc(0x1C) = 0x70.
    full_range_ = low | (k.h16 ? 0x70u : 0x1Cu);
    last_range_ = low;
    if (k.unaligned && !k.h16 && k.wt == Wt::W4BlockPair) {
      // The 4-bit record carries the input's column offset in the start word
      // (cx = columns from the region's first column to the next tile); walk
      // whole input tiles and move the offset to the output side instead, so
      // every window's result straddles two output tiles as in the 8-bit form.
      const uint32_t cm = 32 * (tw_ - 1);
      const uint32_t cx = p_.in_start_a & cm;
      p_.in_start_a &= ~cm;
      // The sum wraps inside the column bits, so rows and channels of out_start are untouched. An
      // input offset of 0x40 with an output offset of 0 leaves 0 and 0x40; with an output offset
      // of 0xC0 the sum 0x100 wraps to 0. This has to happen before the shift test below, which
      // reads the new out_start.
      p_.out_start = (p_.out_start & ~cm) | ((p_.out_start + cx) & cm);
    }
    const uint32_t os = k.h16 ? smc_inverse(p_.out_start & 2047) : p_.out_start & 2047;
    const uint32_t orng = k.h16 ? smc_inverse(p_.out_range & 2047) : p_.out_range & 2047;
    // Spatial bits that the output range leaves clear are the column bits. With a range of 0x71C,
    // orng >> 5 is 0x38 and the mask is 7; an out_start of 0x40 then has column 2, so the walk is
    // shifted. A start that differs only in its row bits does not set shifted_.
    const uint32_t cmask = ~(orng >> 5) & 63;
    shifted_ = k.unaligned && (((os >> 5) & cmask) != 0);
    // First-generation entries pass a null conv, so the gen1() test must come before the read of
    // conv[0]. For the others conv[0] is the number of conversion steps, with 0 treated as 1, and
    // the words themselves begin at conv[1].
    n_ = gen1() ? 1 : std::max<uint32_t>(conv[0], 1);
    clamp_ = k.cv == Cv::F16Gen1 && (p_.flags & 16);
    width_ = k.wt == Wt::W4BlockPair ? (k.deep ? 4 : 2) : 1;
    act_form_ = (k.h16 ? TOLM_ACT_SM : TOLM_ACT_CM) | k.act_form | (k.unaligned ? TOLM_ACT_SINGLE : 0) |
                (k.wt == Wt::F16 ? TOLM_ACT_F16 : 0);
    // Must stay after the range words are set, because it may replace last_range_ with
    // full_range_.
    if (k.wt == Wt::F16) stored_layout();
  }

  // Splits the output chunks into passes and carries the weight and bias pointers from one to the
  // next. An output depth of 0 runs no pass but still reaches the final clear.
  void run() {
    // Float16 kernels of either generation clear at entry.
    if (gen1() || k_.wt == Wt::F16) tolm_clear();
    uint32_t oc = 0, pass = 0;
    const uint8_t* wp = w_;
    const uint8_t* bp = b_;
    // Output chunks per pass: 4 for deep block pairs, 2 for plain block pairs and for the other
    // deep forms, else 1. With 6 chunks and a width of 4 the passes take 4 and then 2.
    const uint32_t width = k_.wt == Wt::W4BlockPair && k_.deep ? 4 : k_.deep || k_.wt == Wt::W4BlockPair ? 2 : 1;
    while (oc < ochunks_) {
      const uint32_t chunks = std::min(width, ochunks_ - oc);
      // 16-bit weights give 16 channels at a time, so one output chunk takes two half passes, each
      // with its own weight runs and 256 bytes of bias per step. Both halves store into the same
      // output tile; store() moves the second one to the upper channels.
      if (k_.wt == Wt::W16) {
        for (uint32_t half = 0; half < 2; ++half) {
          wp = do_pass(oc, 1, half, pass, wp, bp);
          bp += 256 * n_;
        }
      } else {
        // For deep kernels do_pass returns the pointer unchanged, because weight() finds their
        // runs from the pass number. For the others it returns the end of the runs just used.
        wp = do_pass(oc, chunks, 0, pass, wp, bp);
        bp += bias_step(chunks);
      }
      // pass counts passes, not chunks, and weight() uses it as the index of a run or of a stored
      // output chunk. It must therefore advance once per turn of this loop, whatever the pass's
      // width.
      oc += chunks;
      ++pass;
    }
    // Every generation clears at exit (the first also at entry): a
    // later-generation kernel called next relies on clear accumulators.
    tolm_clear();
  }

 private:
  bool gen1() const { return k_.cv == Cv::Gen1 || k_.cv == Cv::F16Gen1; }

  // Float16 weights whose record names them in flags bits 13-29 are read
  // where their stored layout puts them: output chunk g's blocks g times the
  // weights' own output-chunk size on (plain: 2,048 bytes per input chunk
  // the weights hold; packed, bit 30: 128 bytes per channel pair), input
  // chunk c 2,048 bytes into them. An input of fewer chunks than the weights
  // then walks only its own, each a whole chunk; its last is the weights'
  // last only when they end together. Without the field the runs follow one
  // another, sized by the input's chunks.
  void stored_layout() {
    // The field is 17 bits wide. Zero means the runs simply follow one another, and oc_pitch_
    // stays 0, which is what weight() tests.
    const uint32_t field = (p_.flags >> 13) & 0x1FFFF;
    if (field == 0) return;
    const bool packed = (p_.flags & (1u << 30)) != 0;
    // A packed field of 24 pairs gives a pitch of 3,072 bytes and 24 / 16 rounded up = 2 weight
    // chunks. A plain field of 2 gives 4,096 bytes and also 2 chunks.
    oc_pitch_ = packed ? 128 * field : 2048 * field;
    const uint32_t wchunks = packed ? ceil_div(field, 16) : field;
    // Both changes belong together: with last_wt_ false the input's final chunk reads a whole
    // 2,048-byte weight run, so its activation range must be whole as well.
    if (nc_ < wchunks) last_range_ = full_range_, last_wt_ = false;
  }

  // Returns the bias bytes a pass uses, and has to match the offsets in preload() and convert().
  // Where several conversion steps accumulate, each step has its own blocks, hence the factor n_;
  // planes() uses a single word, so its size has no such factor. For U16 with 2 chunks and n_ = 2
  // the step is 512 * 2 * 2 = 2,048 bytes. 16-bit weights do not come here, since run() steps
  // their bias per half pass.
  uint32_t bias_step(uint32_t chunks) const {
    switch (k_.cv) {
      case Cv::Gen1: return 256 * chunks;
      case Cv::U8: return 256 * (k_.wt == Wt::W4BlockPair ? width_ : chunks) * n_;
      case Cv::U16: return 512 * chunks * n_;
      case Cv::U16x1: return 256 * chunks * n_;
      case Cv::Planes: return 512 * chunks;
      case Cv::F16Gen1: return 128 * chunks;
      case Cv::F16: return 256 * chunks * n_;
    }
    return 0;
  }

  // Weight address and range of input chunk ic of the pass; advances `seq`
  // over output-chunk-major runs.
  struct Load {
    uint32_t addr, range, form;
  };
  // Deep weights are addressed outright from pass and ic, and seq is left alone. The other forms
  // take their address from seq, or from the stored layout, and move seq past the run. Callers
  // must therefore ask for the chunks in order, starting from the pass's own pointer.
  Load weight(uint32_t ic, uint32_t chunks, uint32_t pass, const uint8_t*& seq) const {
    const uint32_t a = p_.wt_range_a;
    const uint32_t sp = k_.sparse ? TOLM_WT_SPARSE : 0;
    const uint32_t dil = k_.h16 ? TOLM_WT_DILATE : 0;
    if (k_.deep && k_.wt == Wt::W4BlockPair) {
      // 2x deep 4-bit units of 128 outputs, input chunks one unit per 128 apart.
      const uint32_t len = run_len(a, k_.sparse);
      // S is the distance between input chunks, one unit for each started group of 4 output
      // chunks. With 6 output chunks and 2,048-byte units S is 4,096, so pass 1 and input chunk 2
      // lie at 2,048 + 8,192 = 10,240.
      const uint32_t S = len * ceil_div(ochunks_, 4);
      return {addr(w_) + pass * len + ic * S, a, TOLM_WT_4X2_DEEP | sp};
    }
    if (k_.deep) {
      // Input-chunk-major: chunks S apart, pairs one run apart.
      const uint32_t r = a;
      const uint32_t len = run_len(r, k_.sparse);
      // The range word describes a pair of output chunks, so one chunk is half a run and an odd
      // count ends in half a run. With 3 chunks and 2,048-byte pairs S is 3,072: pass 0 takes the
      // first 2,048 bytes of each input chunk and pass 1 the remaining 1,024.
      const uint32_t S = (len / 2) * ochunks_;
      const uint32_t base = addr(w_) + pass * len;
      if (chunks == 2) return {base + ic * S, r, wt_kind(k_, true) | sp | dil};
      // A single last chunk needs the range word of half a run. For 2,048 bytes the plain word is
      // 1,023 and the sparse one 896, and run_len turns either back into 1,024.
      const uint32_t half = k_.sparse ? ((len / 2 - 128) & ~127u) : len / 2 - 1;
      return {base + ic * S, half, wt_kind(k_, false) | sp | dil};
    }
    uint32_t r;
    const bool last = ic + 1 == nc_ && last_wt_;
    if (k_.every_a) {
      r = a;
    } else if (k_.sparse) {
      const uint32_t c = a & 127;
      // The last chunk uses the caller's range. Earlier ones keep its low seven bits and get a
      // length derived from them: low bits of 31 give (32 >> 4) * 128 | 31 = 0x11F, which run_len
      // counts as 384 bytes. Low bits of 0 give 0x380, a run of 1,024 bytes.
      r = last ? a : c == 0 ? 0x380 : (128 * ((c + 1) >> 4)) | c;
    } else if (last) {
      r = a;
    } else if (k_.wt == Wt::F16) {
      // A whole chunk of 32 by 32 float16 weights is 2,048 bytes, so the range is one less.
      r = 0x7FF;
    } else {
      // Whole runs are 512 bytes for first-generation 4-bit row pairs and 1,024 bytes for the
      // remaining forms that get here.
      r = k_.cv == Cv::Gen1 && k_.wt == Wt::W4RowPair ? 0x1FF : 0x3FF;
    }
    // In the stored layout the address does not depend on seq, which still advances below but has
    // no effect on it.
    const uint32_t at = oc_pitch_ != 0 ? addr(w_) + pass * oc_pitch_ + 2048 * ic : addr(seq);
    const Load l{at, r, wt_kind(k_, false) | sp | (k_.wt == Wt::F16 ? 0 : dil)};
    seq += run_len(r, k_.sparse);
    return l;
  }

  // The input's table runs over depth first, then columns, then rows of tiles. With row_blocks =
  // 12 and depth_blocks = 3, row 1, column 2, chunk 1 is entry 12 + 6 + 1 = 19. out_tile follows
  // the same order on the output's table.
  uint32_t in_tile(uint32_t rb, uint32_t col, uint32_t ic) const {
    return entry(id_, rb * id_->row_blocks + col * id_->depth_blocks + ic);
  }
  uint32_t out_tile(uint32_t rb, uint32_t col, uint32_t oc) const {
    return entry(od_, rb * od_->row_blocks + col * od_->depth_blocks + oc);
  }

  // Loads all input chunks of one window, each activation load followed by its weight load. The
  // weights are read again for every window, so seq starts over from ws each time.
  void loads(uint32_t rb, uint32_t col, uint32_t chunks, uint32_t pass, const uint8_t* ws) const {
    const uint8_t* seq = ws;
    const uint32_t start = p_.in_start_a & 2047;
    for (uint32_t ic = 0; ic < nc_; ++ic) {
      const uint32_t tile = in_tile(rb, col, ic);
      uint32_t range = ic + 1 == nc_ ? last_range_ : full_range_;
      // An unaligned window also reads the tile row below, so the distance to that tile goes into
      // the upper bits of the range word. This works only while tiles are 2,048-byte aligned,
      // which leaves the low 11 bits of the distance free. The height test keeps the bottom row
      // from looking up a table entry past the input: with height 16 and 8-row tiles, row 0 passes
      // (16 > 8) and row 1 does not (16 > 16).
      if (k_.unaligned && id_->height > rb * th_ + th_) range |= in_tile(rb + 1, col, ic) - tile;
      tolm_act_load(tile | start, range, act_form_);
      const Load l = weight(ic, chunks, pass, seq);
      tolm_wt_load(l.addr, l.range, l.form);
    }
  }

  // Bias blocks resident for the whole pass (n = 1).
  void preload(const uint8_t* bp, uint32_t chunks) const {
    // The small number added to each block address is the bank that receives the block. convert()
    // and planes() name the same bank in bits 12-13 of the conversion word, so the numbering here
    // and there must change together. The addition relies on bias blocks whose low address bits
    // are clear.
    const uint32_t b = addr(bp);
    switch (k_.cv) {
      case Cv::Gen1:
        for (uint32_t q = 0; q < chunks; ++q) tolm_bias_load(b + 256 * q + q);
        break;
      case Cv::U8:
        // Block pairs are left out because convert() loads their bias itself before each
        // conversion, even when n_ is 1.
        if (n_ == 1 && k_.wt != Wt::W4BlockPair)
          for (uint32_t q = 0; q < chunks; ++q) tolm_bias_load(b + 256 * q + q);
        break;
      case Cv::U16:
        if (n_ == 1) {
          if (k_.wt == Wt::W16) {
            // 16-bit weights feed the low and the high conversion from one and the same 256-byte
            // block, so it is loaded into banks 0 and 1.
            tolm_bias_load(b);
            tolm_bias_load(b + 1);
          } else {
            // Blocks 2q and 2q + 1 go to the banks of the same numbers; chunk 1 thus finds its low
            // block at 512 and its high block at 768.
            for (uint32_t i = 0; i < 2 * chunks; ++i) tolm_bias_load(b + 256 * i + i);
          }
        }
        break;
      case Cv::U16x1:
        if (n_ == 1)
          for (uint32_t q = 0; q < chunks; ++q) tolm_bias_load(b + 256 * q + q);
        break;
      case Cv::Planes:
        for (uint32_t i = 0; i < 2 * chunks; ++i) tolm_bias_load(b + 256 * i + i);
        break;
      case Cv::F16Gen1:
        tolm_bias_load_f16(b);
        break;
      case Cv::F16:
        if (n_ == 1) tolm_bias_load(b);
        break;
    }
  }

  // Conversions of one output chunk q of the pass (after its window's loads).
  void convert(uint32_t q, uint32_t chunks, const uint8_t* bp) const {
    // With n_ = 1 the bias is normally resident and the word's bits 12-13 pick its bank. With more
    // steps each one loads its bias just before converting, and every step after the first adds
    // TOLM_CV_ACCUM. The caller must store chunk q before converting the next one.
    const uint32_t b = addr(bp);
    const uint32_t chunk = TOLM_CV_CHUNK(q);
    switch (k_.cv) {
      case Cv::Gen1:
        break;
      case Cv::U8:
        if (k_.wt == Wt::W4BlockPair) {
          // Upper 32 with bias blocks n .. 2n - 1, lower with 0 .. n - 1.
          for (uint32_t i = 1; i <= n_; ++i) {
            // Chunk q owns n_ consecutive blocks: with n_ = 2, chunk 1 uses offsets 512 and 768.
            // The lowest bit of the word carries the parity of q, which tells the two chunks of a
            // pair apart.
            tolm_bias_load(b + 256 * (q * n_ + i - 1));
            tolm_convert((conv_[i] & ~0x3000u) | (q & 1), TOLM_CV_U8 | chunk | (i > 1 ? TOLM_CV_ACCUM : 0));
          }
        } else if (n_ == 1) {
          // The word's own bank bits are cleared before q is put in, or a leftover bit would
          // select another chunk's bias.
          tolm_convert((conv_[1] & ~0x3000u) | (q << 12), TOLM_CV_U8 | chunk);
        } else {
          for (uint32_t i = 1; i <= n_; ++i) {
            tolm_bias_load(b + 256 * (q * n_ + i - 1));
            tolm_convert(conv_[i] & ~0x3000u, TOLM_CV_U8 | chunk | (i > 1 ? TOLM_CV_ACCUM : 0));
          }
        }
        break;
      case Cv::U16: {
        const uint32_t sel = q << 13;
        // 4-bit row-pair weights over 128-word tables (flag 0x80): the tables
        // of the MoE bias and scale shuffle, scale pairs channel by channel.
        const uint32_t pairs = k_.wt == Wt::W4RowPair && (p_.flags & 0x80) ? TOLM_CV_PAIRS : 0;
        if (n_ == 1) {
          // The built-in words replace conv_[1] and conv_[2] only on this single-step path; with
          // more steps the caller's words are used whatever builtin says.
          const uint32_t lo = k_.builtin ? 0x401u : conv_[1];
          const uint32_t hi = k_.builtin ? 0x120Cu : conv_[2];
          const uint32_t bank = k_.wt == Wt::W16 ? 0 : sel;
          tolm_convert((lo & ~0x3000u) | bank, TOLM_CV_U16_LO | chunk | pairs);
          tolm_convert((hi & ~0x3000u) | bank | 0x1000, TOLM_CV_U16_HI | chunk | pairs);
        } else {
          for (uint32_t i = 1; i <= n_; ++i) {
            // Each step has a low and a high block, 512 bytes in all. Chunk 1, step 2 of n_ = 2
            // starts at 512 * (2 + 1) = 1,536. 16-bit weights have a single 256-byte block per
            // step instead.
            const uint32_t blk = k_.wt == Wt::W16 ? b + 256 * (i - 1) : b + 512 * (q * n_ + i - 1);
            tolm_bias_load(blk);
            tolm_bias_load((k_.wt == Wt::W16 ? blk : blk + 256) + 1);
            const uint32_t acc = i > 1 ? TOLM_CV_ACCUM : 0;
            // Step i uses words 2i - 1 and 2i, so step 2 reads conv_[3] and conv_[4]. The low
            // conversion takes bank 0 and the high one bank 1, as loaded just above.
            tolm_convert(conv_[2 * i - 1] & ~0x3000u, TOLM_CV_U16_LO | chunk | acc | pairs);
            tolm_convert((conv_[2 * i] & ~0x3000u) | 0x1000, TOLM_CV_U16_HI | chunk | acc | pairs);
          }
        }
        break;
      }
      case Cv::U16x1:
        if (n_ == 1) {
          tolm_convert((conv_[1] & ~0x3000u) | (q << 12), TOLM_CV_U16_2X1 | chunk);
        } else {
          for (uint32_t i = 1; i <= n_; ++i) {
            tolm_bias_load(b + 256 * (q * n_ + i - 1));
            tolm_convert(conv_[i] & ~0x3000u, TOLM_CV_U16_2X1 | chunk | (i > 1 ? TOLM_CV_ACCUM : 0));
          }
        }
        break;
      case Cv::F16:
        for (uint32_t i = 1; i <= n_; ++i) {
          // The block offset has no q in it, since the float16 kernels here are not deep and their
          // passes hold one output chunk.
          if (n_ > 1) tolm_bias_load(b + 256 * (i - 1));
          tolm_convert(conv_[i] & ~0x3000u, TOLM_CV_F16 | chunk | (i > 1 ? TOLM_CV_ACCUM : 0));
        }
        break;
      case Cv::Planes:
      case Cv::F16Gen1:
        break;
    }
    (void)chunks;
  }

  // Merges the tile address and the start offset with an OR, which needs 2,048-byte aligned tiles.
  // Both halves of a 16-bit-weight chunk use the same range word and differ only in their start.
  void store(uint32_t tile, uint32_t q, uint32_t half) const {
    const uint32_t form = (k_.h16 ? TOLM_CS_SM : TOLM_CS_CM) | TOLM_CS_CHUNK(q) | (k_.wt == Wt::W16 ? TOLM_CS_HALF : 0);
    uint32_t start = p_.out_start & 2047;
    if (k_.wt == Wt::W16 && half) start |= smc(16);  // channels 16-31: tile offset 64
    tolm_cvt_store(tile | start, p_.out_range, form);
  }

  // 8-bit activations, 16-bit outputs: per chunk two conversions to byte
  // planes P entries apart, each plane in the 4x1 block form of the batched
  // output type (the spatial-major store).
  void planes(uint32_t rb, uint32_t col, uint32_t oc, uint32_t chunks) const {
    // The output table holds the whole low plane first and then the whole high plane. With height
    // 20 and row_blocks = 6, P is 3 * 6 = 18, so the high plane of entry 5 is entry 23, and the
    // table needs 2P entries.
    const uint32_t P = ceil_div(od_->height, 8) * od_->row_blocks;
    const uint32_t w = conv_[1] | 3;
    for (uint32_t q = 0; q < chunks; ++q) {
      for (uint32_t plane = 0; plane < 2; ++plane) {
        // Plane in bit 12 and chunk in bit 13 give bank 2q + plane, the one preload() filled with
        // block 2q + plane.
        const uint32_t word = (w & ~0x3000u) | (plane << 12) | (q << 13);
        tolm_convert(word, (plane ? TOLM_CV_PLANE_HI : TOLM_CV_PLANE_LO) | TOLM_CV_CHUNK(q));
        const uint32_t t = entry(od_, plane * P + rb * od_->row_blocks + col * od_->depth_blocks + oc + q);
        tolm_cvt_store(t | (p_.out_start & 2047), p_.out_range, TOLM_CS_SM | TOLM_CS_CHUNK(q));
      }
    }
  }

  // Builds the form word for storing accumulators directly. placement says which side of the start
  // offset is written, and whether the accumulators are kept for a second store.
  void gen1_store(uint32_t tile, uint32_t q, uint32_t placement) const {
    uint32_t kind = k_.h16 ? TOLM_ST_U16_2X1 : TOLM_ST_U8;
    if (k_.cv == Cv::F16Gen1) kind = clamp_ ? TOLM_ST_F16_CLAMP : TOLM_ST_F16;
    const uint32_t form = kind | TOLM_ST_CHUNK(q) | placement;
    tolm_acc_store(tile | (p_.out_start & 2047), p_.out_range, form);
  }

  // Converts and stores window `col` of chunk set [oc, oc + chunks).
  void finish_window(uint32_t rb, uint32_t col, uint32_t oc, uint32_t chunks, uint32_t half, const uint8_t* bp,
                     bool is_extra) const {
    // Block pairs are converted and stored from the highest chunk of the pass down to the lowest;
    // the other weight forms go upward.
    const bool upper_first = k_.wt == Wt::W4BlockPair;
    if (gen1()) {
      for (uint32_t q = 0; q < chunks; ++q) {
        if (!shifted_) {
          gen1_store(out_tile(rb, col, oc + q), q, TOLM_ST_AFTER);
          continue;
        }
        const bool before = col < out_cols_;
        // A shifted window ends the tile to its left and begins its own. With 3 windows and 2
        // output columns: window 0 begins tile 0, window 1 ends tile 0 and begins tile 1, window 2
        // ends tile 1. The first of two stores must retain the accumulators, because the second
        // still reads them; without a second store they are released.
        if (col >= 1) gen1_store(out_tile(rb, col - 1, oc + q), q, TOLM_ST_AFTER | (before ? TOLM_ST_RETAIN : 0));
        if (before) gen1_store(out_tile(rb, col, oc + q), q, TOLM_ST_BEFORE);
      }
      return;
    }
    if (k_.cv == Cv::Planes) {
      planes(rb, col, oc, chunks);
      return;
    }
    for (uint32_t i = 0; i < chunks; ++i) {
      const uint32_t q = upper_first ? chunks - 1 - i : i;
      // Window 0 of a shifted row converts without storing, since its result can fill only part of
      // tile 0. Window 1 converts again and then stores tile 0, so this conversion must not be
      // skipped even though no store follows it directly.
      convert(q, chunks, bp);
      if (!shifted_) {
        store(out_tile(rb, col, oc + q), q, half);
      } else if (is_extra) {
        store(out_tile(rb, col, oc + q), q, half);
      } else if (col >= 1) {
        store(out_tile(rb, col - 1, oc + q), q, half);
      }
    }
  }

  // Runs every window of one pass over the same weights and bias. ws and bp stay fixed throughout;
  // only the returned pointer moves on.
  const uint8_t* do_pass(uint32_t oc, uint32_t chunks, uint32_t half, uint32_t pass, const uint8_t* ws,
                         const uint8_t* bp) {
    // Bias that serves the whole pass is loaded once, ahead of the windows. Later-generation
    // kernels with several steps reuse their bank for each step, so convert() loads their bias
    // instead.
    if (n_ == 1 || gen1() || k_.cv == Cv::Planes) preload(bp, chunks);
    const uint8_t* after = ws;
    for (uint32_t rb = 0; rb < rows_; ++rb) {
      for (uint32_t col = 0; col < wins_; ++col) {
        loads(rb, col, chunks, pass, ws);
        finish_window(rb, col, oc, chunks, half, bp, false);
      }
      // One more conversion and store end a shifted row.
      if (shifted_ && !gen1() && out_cols_ > wins_ - 1 && wins_ > 0)
        finish_window(rb, wins_ - 1, oc, chunks, half, bp, true);
    }
    // Run lengths can differ between the last input chunk and the others, so the end is found by
    // asking weight() for each chunk again without loading. With 3 input chunks, 8-bit weights and
    // a last range of 511, the pointer moves 1,024 + 1,024 + 512 = 2,560 bytes.
    if (!k_.deep) {
      // The weight pointer is left after the pass's last block.
      const uint8_t* seq = ws;
      for (uint32_t ic = 0; ic < nc_; ++ic) (void)weight(ic, chunks, pass, seq);
      after = seq;
    }
    return after;
  }

  const Kernel& k_;
  const Desc* od_;
  const Desc* id_;
  const uint8_t* w_;
  const uint8_t* b_;
  tolm_params p_;
  const uint32_t* conv_;
  uint32_t tw_ = 8, th_ = 8, nc_ = 0, ochunks_ = 0, rows_ = 0, out_cols_ = 0, wins_ = 0;
  uint32_t full_range_ = 0, last_range_ = 0, n_ = 1, act_form_ = 0, width_ = 1;
  uint32_t oc_pitch_ = 0;  // float16 weights in their stored layout: an output chunk's bytes
  bool shifted_ = false, clamp_ = false, last_wt_ = true;
};

// Builds and runs the walk in one expression, so a Kernel made in the caller's argument list lives
// long enough for the reference inside Walk.
void walk(const Kernel& k, TOLM_ARGS6) { Walk(k, out, in, weights, bias, params, conv).run(); }

// Bits 5-10 are the row and column bits of an 8-bit start word. The mask in unaligned_16 is the
// same six bits in the 16-bit order, smc(0x7E0) = 0x783. A start in either the input or the output
// is enough to need the unaligned walk.
bool unaligned_8(const tolm_params* p) { return ((p->in_start_a | p->out_start) & 0x7E0) != 0; }
bool unaligned_16(const tolm_params* p) { return ((p->in_start_a | p->out_start) & 0x783) != 0; }
bool deep_flag(const tolm_params* p) { return (p->flags & 0x20) != 0; }

constexpr Kernel kGen1b{Cv::Gen1, false, Wt::W8, false, false, false, false, false, 0};
constexpr Kernel kGen1h{Cv::Gen1, true, Wt::W8, false, false, false, false, false, 0};
constexpr Kernel kGen1hn{Cv::Gen1, true, Wt::W4RowPair, false, false, false, false, false, 0};

// Takes the description by value, so the shared constants stay as they are.
Kernel with(Kernel k, bool unaligned, bool deep) {
  k.unaligned = unaligned;
  k.deep = deep;
  return k;
}

// Second-generation 8-bit-output kernels with 8-bit weights.
Kernel v73b(bool sparse, bool unaligned, bool deep) {
  return {Cv::U8, false, Wt::W8, deep, sparse, unaligned, false, false, sparse ? 0u : TOLM_ACT_DEEP};
}
Kernel v73bn(bool sparse, bool unaligned, bool deep) {
  return {Cv::U8, false, Wt::W4BlockPair, deep, sparse, unaligned, false, false, 0};
}
Kernel v73h(Wt wt, bool sparse, bool unaligned, bool deep, bool builtin, bool every_a) {
  return {Cv::U16, true, wt, deep, sparse, unaligned, every_a, builtin, 0};
}

// Single-tile walk: one output tile per output chunk (or pair), the listed
// input chunks against the base tile.
void lp_walk(Wt wt, bool deep, Cv cv, TOLM_ARGS7) {
  // The base is an element's address (inside its tile when the tensor has
  // leading pads); the start word and the chunk distances count from its tile.
  const uint32_t B = addr(base) & ~2047u;
  // Unlike the deep weights of Walk, the runs here are stored pass by pass: all input chunks of
  // one pass follow one another, and wp just moves forward through them.
  const uint32_t nc = in->depth_blocks;
  const uint32_t ochunks = ceil_div(out->depth, 32);
  const uint32_t start = (params->in_start_a & 2047) | B;
  const uint32_t n = std::max<uint32_t>(conv[0], 1);
  const uint32_t a = params->wt_range_a;
  const uint32_t r = a;
  const uint8_t* wp = static_cast<const uint8_t*>(weights);
  const uint8_t* bp = static_cast<const uint8_t*>(bias);
  Kernel k{cv, true, wt, deep, false, false, true, false, 0};
  for (uint32_t g = 0; g < ochunks;) {
    const uint32_t chunks = deep ? std::min<uint32_t>(2, ochunks - g) : 1;
    uint32_t range = r, kind = wt_kind(k, chunks == 2);
    // The range word covers a pair, so a final single chunk loads half of it: 2,047 becomes 1,023.
    if (deep && chunks == 1) range = (r + 1) / 2 - 1;
    for (uint32_t ic = 0; ic < nc; ++ic) {
      const uint32_t chunk = entry(in, ic);
      // The start word always names the base tile, and the input chunk is reached through the
      // distance in the range word. The subtraction is unsigned, so a chunk below the base wraps
      // modulo 2^32.
      tolm_act_load(start, (params->in_range_a & 2047) | (chunk - B), TOLM_ACT_SM | TOLM_ACT_SINGLE | TOLM_ACT_REBASE);
      tolm_wt_load(addr(wp), range, kind | TOLM_WT_DILATE | TOLM_WT_SINGLE);
      wp += r + 1;  // deep units stay whole for a final single chunk
    }
    for (uint32_t q = 0; q < chunks; ++q) {
      const uint32_t cq = TOLM_CV_CHUNK(q);
      for (uint32_t i = 1; i <= n; ++i) {
        const uint32_t acc = i > 1 ? TOLM_CV_ACCUM : 0;
        if (cv == Cv::U16x1) {
          tolm_bias_load(addr(bp));
          bp += 256;
          tolm_convert(conv[i] & ~0x3000u, TOLM_CV_U16_2X1 | cq | acc);
        } else {
          // Two blocks per step go to banks 0 and 1, for the low and the high conversion. bp moves
          // on with each step, so the bias must be laid out by output chunk and then by step.
          tolm_bias_load(addr(bp));
          tolm_bias_load(addr(bp) + 256 + 1);
          bp += 512;
          tolm_convert(conv[2 * i - 1] & ~0x3000u, TOLM_CV_U16_LO | cq | acc);
          tolm_convert((conv[2 * i] & ~0x3000u) | 0x1000, TOLM_CV_U16_HI | cq | acc);
        }
      }
      tolm_cvt_store(entry(out, g + q) | (params->out_start & 2047), params->out_range, TOLM_CS_SM | TOLM_CS_CHUNK(q));
    }
    g += chunks;
  }
  tolm_clear();
}

// Block-quantized walk: blocks of k input chunks, each block's partial sum
// converted with its own two bias blocks and added; one store per window.
void lpbq_walk(Wt wt, uint32_t kq, TOLM_ARGS6) {
  (void)conv;
  // nc has to be a multiple of kq, since the block count rounds down and only whole blocks are
  // loaded. The bias then holds 512 bytes per block and output chunk: nc = 4 with kq = 2 makes 2
  // blocks and 1,024 bytes.
  const uint32_t nc = in->depth_blocks;
  const uint32_t ochunks = ceil_div(out->depth, 32);
  const uint32_t rows = ceil_div(out->height, 8), cols = ceil_div(out->width, 4);
  const uint32_t blocks = nc / kq;
  const uint32_t a = params->wt_range_a;
  const uint32_t low = params->in_range_a & 2047;
  const uint32_t kind = (wt == Wt::W2 ? TOLM_WT_2 : TOLM_WT_4) | TOLM_WT_DILATE;
  const uint8_t* wp = static_cast<const uint8_t*>(weights);
  const uint8_t* bp = static_cast<const uint8_t*>(bias);
  for (uint32_t g = 0; g < ochunks; ++g) {
    for (uint32_t rb = 0; rb < rows; ++rb)
      for (uint32_t col = 0; col < cols; ++col) {
        // Every window reads the output chunk's weights from the start; wp itself moves only after
        // the last window.
        const uint8_t* w = wp;
        for (uint32_t blk = 0; blk < blocks; ++blk) {
          for (uint32_t j = 0; j < kq; ++j) {
            const uint32_t ic = blk * kq + j;
            const uint32_t tile = entry(in, rb * in->row_blocks + col * in->depth_blocks + ic);
            // Only the very last input chunk keeps the caller's channel limit, not the last chunk
            // of each block.
            tolm_act_load(tile | (params->in_start_a & 2047), ic + 1 == nc ? low : low | 0x70, TOLM_ACT_SM);
            tolm_wt_load(addr(w), a, kind);
            w += a + 1;
          }
          const uint32_t b = addr(bp) + 512 * blk;
          tolm_bias_load(b);
          tolm_bias_load(b + 256 + 1);
          // The first block starts a new sum and the later ones are added to it, so the blocks
          // must be converted in order, and the store comes only after the last one. The
          // conversion words are fixed here and conv is not read.
          const uint32_t add = blk ? TOLM_CV_ADD : 0;
          tolm_convert(blk ? 0x425 : 0x421, TOLM_CV_U16_LO | add);
          tolm_convert(blk ? 0x224 : 0x22C, TOLM_CV_U16_HI | add);
        }
        const uint32_t t = entry(out, rb * out->row_blocks + col * out->depth_blocks + g);
        tolm_cvt_store(t | (params->out_start & 2047), params->out_range, TOLM_CS_SM);
      }
    wp += size_t{nc} * (a + 1);
    bp += 512 * blocks;
  }
  tolm_clear();
}

}  // namespace

// ---- First generation ----

void tolm_convbbb1x1_stride1(TOLM_ARGS5) {
  // The start offsets are tested before anything else, as the aligned walk does not set up loads
  // that reach into neighbouring tiles.
  if (unaligned_8(params)) return tolm_convbbb1x1_stride1_unaligned(out, in, weights, bias, params);
  walk(kGen1b, out, in, weights, bias, params, nullptr);
}
void tolm_convbbb1x1_stride1_unaligned(TOLM_ARGS5) { walk(with(kGen1b, true, false), out, in, weights, bias, params, nullptr); }

void tolm_convhbh1x1_stride1(TOLM_ARGS5) {
  // Alignment is tested before the deep flag, so a record with both goes to the unaligned kernel,
  // which reads the weights in their plain layout.
  if (unaligned_16(params)) return tolm_convhbh1x1_stride1_unaligned(out, in, weights, bias, params);
  if (deep_flag(params)) return tolm_convhbh1x1deep_stride1(out, in, weights, bias, params);
  walk(kGen1h, out, in, weights, bias, params, nullptr);
}
void tolm_convhnh1x1_stride1(TOLM_ARGS5) {
  if (unaligned_16(params)) return tolm_convhnh1x1_stride1_unaligned(out, in, weights, bias, params);
  if (deep_flag(params)) return tolm_convhnh1x1deep_stride1(out, in, weights, bias, params);
  walk(kGen1hn, out, in, weights, bias, params, nullptr);
}
void tolm_convhbh1x1_stride1_unaligned(TOLM_ARGS5) { walk(with(kGen1h, true, false), out, in, weights, bias, params, nullptr); }
void tolm_convhnh1x1_stride1_unaligned(TOLM_ARGS5) { walk(with(kGen1hn, true, false), out, in, weights, bias, params, nullptr); }
void tolm_convhbh1x1deep_stride1(TOLM_ARGS5) { walk(with(kGen1h, false, true), out, in, weights, bias, params, nullptr); }
void tolm_convhnh1x1deep_stride1(TOLM_ARGS5) { walk(with(kGen1hn, false, true), out, in, weights, bias, params, nullptr); }

// ---- 8-bit activations, 8-bit outputs ----

void tolm_v73_convbbb1x1_stride1(TOLM_ARGS6) {
  if (unaligned_8(params)) return tolm_v73_convbbb1x1_stride1_unaligned(out, in, weights, bias, params, conv);
  if (deep_flag(params)) return tolm_v73_convbbb1x1deep_stride1(out, in, weights, bias, params, conv);
  walk(v73b(false, false, false), out, in, weights, bias, params, conv);
}
void tolm_v73_convbbb1x1_stride1_sparsity(TOLM_ARGS6) {
  if (unaligned_8(params))
    return tolm_v73_convbbb1x1_stride1_unaligned_sparsity(out, in, weights, bias, params, conv);
  if (deep_flag(params)) return tolm_v73_convbbb1x1deep_stride1_sparsity(out, in, weights, bias, params, conv);
  walk(v73b(true, false, false), out, in, weights, bias, params, conv);
}
void tolm_v73_convbbb1x1_stride1_unaligned(TOLM_ARGS6) {
  // Here the deep flag still counts in the unaligned walk, so weights stored in the deep layout
  // are read as such.
  walk(v73b(false, true, deep_flag(params)), out, in, weights, bias, params, conv);
}
void tolm_v73_convbbb1x1_stride1_unaligned_sparsity(TOLM_ARGS6) {
  walk(v73b(true, true, deep_flag(params)), out, in, weights, bias, params, conv);
}
void tolm_v73_convbbb1x1deep_stride1(TOLM_ARGS6) { walk(v73b(false, false, true), out, in, weights, bias, params, conv); }
void tolm_v73_convbbb1x1deep_stride1_sparsity(TOLM_ARGS6) {
  walk(v73b(true, false, true), out, in, weights, bias, params, conv);
}

void tolm_v73_convbcb1x1_stride1(TOLM_ARGS6) {
  if (deep_flag(params)) return tolm_v73_convbcb1x1deep_stride1(out, in, weights, bias, params, conv);
  walk({Cv::U8, false, Wt::W2, false, false, false, true, false, TOLM_ACT_DEEP}, out, in, weights, bias, params, conv);
}
void tolm_v73_convbcb1x1deep_stride1(TOLM_ARGS6) {
  walk({Cv::U8, false, Wt::W2, true, false, false, true, false, TOLM_ACT_DEEP}, out, in, weights, bias, params, conv);
}

void tolm_v73_convbnb1x1_stride1(TOLM_ARGS6) {
  // For these weights the flags bits decide on the unaligned walk, not the start words, and they
  // win over the deep flag.
  if (params->flags & 0xC) return tolm_v73_convbnb1x1_stride1_unaligned(out, in, weights, bias, params, conv);
  if (deep_flag(params)) return tolm_v73_convbnb1x1deep_stride1(out, in, weights, bias, params, conv);
  walk(v73bn(false, false, false), out, in, weights, bias, params, conv);
}
void tolm_v73_convbnb1x1_stride1_sparsity(TOLM_ARGS6) {
  if (params->flags & 0xC)
    return tolm_v73_convbnb1x1_stride1_unaligned_sparsity(out, in, weights, bias, params, conv);
  if (deep_flag(params)) return tolm_v73_convbnb1x1deep_stride1_sparsity(out, in, weights, bias, params, conv);
  walk(v73bn(true, false, false), out, in, weights, bias, params, conv);
}
void tolm_v73_convbnb1x1_stride1_unaligned(TOLM_ARGS6) { walk(v73bn(false, true, false), out, in, weights, bias, params, conv); }
void tolm_v73_convbnb1x1_stride1_unaligned_sparsity(TOLM_ARGS6) {
  walk(v73bn(true, true, false), out, in, weights, bias, params, conv);
}
// The deep 4-bit weights: block pairs of 64 outputs, input-chunk-major.
void tolm_v73_convbnb1x1deep_stride1(TOLM_ARGS6) {
  walk(v73bn(false, false, true), out, in, weights, bias, params, conv);
}
void tolm_v73_convbnb1x1deep_stride1_sparsity(TOLM_ARGS6) {
  walk(v73bn(true, false, true), out, in, weights, bias, params, conv);
}

// Input chunk g alone feeds output chunk g, so the walk has no loop over input chunks and each
// output chunk has one weight run. With one conversion step the bias is loaded once per chunk and
// stays for all windows; with more it is loaded again before every step of every window.
void tolm_v73_dwconvbbb1x1_stride1(TOLM_ARGS6) {
  const uint32_t ochunks = ceil_div(out->depth, 32);
  const uint32_t rows = ceil_div(out->height, 8), cols = ceil_div(out->width, 8);
  const uint32_t n = std::max<uint32_t>(conv[0], 1);
  const uint8_t* wp = static_cast<const uint8_t*>(weights);
  const uint8_t* bp = static_cast<const uint8_t*>(bias);
  for (uint32_t g = 0; g < ochunks; ++g) {
    if (n == 1) tolm_bias_load(addr(bp));
    for (uint32_t rb = 0; rb < rows; ++rb)
      for (uint32_t col = 0; col < cols; ++col) {
        const uint32_t tile = entry(in, rb * in->row_blocks + col * in->depth_blocks + g);
        tolm_act_load(tile | (params->in_start_a & 2047), params->in_range_a & 2047, TOLM_ACT_CM);
        tolm_wt_load(addr(wp), params->wt_range_a, TOLM_WT_8);
        if (n == 1) {
          tolm_convert(conv[1] & ~0x3000u, TOLM_CV_U8);
        } else {
          for (uint32_t i = 1; i <= n; ++i) {
            tolm_bias_load(addr(bp) + 256 * (i - 1));
            tolm_convert(conv[i] & ~0x3000u, TOLM_CV_U8 | (i > 1 ? TOLM_CV_ACCUM : 0));
          }
        }
        const uint32_t t = entry(out, rb * out->row_blocks + col * out->depth_blocks + g);
        tolm_cvt_store(t | (params->out_start & 2047), params->out_range, TOLM_CS_CM);
      }
    // Both pointers move once per output chunk: one weight run, and one 256-byte bias block for
    // each conversion step.
    wp += params->wt_range_a + 1;
    bp += 256 * n;
  }
  tolm_clear();
}

// ---- 8-bit activations, 16-bit outputs ----

void tolm_v75_convbbh1x1_stride1(TOLM_ARGS6) {
  walk({Cv::Planes, false, Wt::W8, true, false, false, false, false, TOLM_ACT_DEEP}, out, in, weights, bias, params, conv);
}
void tolm_v73_convbnh1x1_stride1(TOLM_ARGS6) {
  // Four output chunks per pass from 2x deep 4-bit loads, 128 outputs one run.
  const uint32_t ochunks = ceil_div(out->depth, 32);
  // The walk assumes tiles of 8 by 8 on the input side, and does not derive them from the range
  // word as Walk does.
  const uint32_t rows = ceil_div(out->height, 8), cols = ceil_div(out->width, 8);
  const uint32_t nc = in->depth_blocks;
  const uint32_t a = params->wt_range_a, len = a + 1;
  // Each input chunk holds one run per started group of 4 output chunks. With 5 output chunks that
  // is 2 runs, so input chunk 1 begins 2 * len after input chunk 0.
  const uint32_t S = len * ceil_div(ochunks, 4);
  const uint32_t P = ceil_div(out->height, 8) * out->row_blocks;
  const uint32_t low = params->in_range_a & 2047;
  const uint8_t* bp = static_cast<const uint8_t*>(bias);
  for (uint32_t pass = 0; pass * 4 < ochunks; ++pass) {
    const uint32_t chunks = std::min<uint32_t>(4, ochunks - 4 * pass);
    const uint32_t base = addr(weights) + pass * len;
    for (uint32_t rb = 0; rb < rows; ++rb)
      for (uint32_t col = 0; col < cols; ++col) {
        for (uint32_t ic = 0; ic < nc; ++ic) {
          const uint32_t tile = entry(in, rb * in->row_blocks + col * in->depth_blocks + ic);
          tolm_act_load(tile | (params->in_start_a & 2047), ic + 1 == nc ? low : low | 0x1C, TOLM_ACT_CM);
          tolm_wt_load(base + ic * S, a, TOLM_WT_4X2_DEEP);
        }
        for (uint32_t q = 0; q < chunks; ++q)
          for (uint32_t plane = 0; plane < 2; ++plane) {
            // Bias is loaded right before each conversion. Chunk 1's high plane takes block 3, at
            // offset 768, into bank 1.
            tolm_bias_load(addr(bp) + 256 * (2 * q + plane) + plane);
            const uint32_t word = ((conv[1] & ~3u) | (plane ? 2u : 1u) | (q & 1)) & ~0x3000u;
            tolm_convert(word, (plane ? TOLM_CV_PLANE_HI : TOLM_CV_PLANE_LO) | TOLM_CV_CHUNK(q));
            const uint32_t t =
                entry(out, plane * P + rb * out->row_blocks + col * out->depth_blocks + 4 * pass + q);
            // The two planes of a chunk go to table entries P apart, the low plane first, so the
            // output table needs 2P entries.
            tolm_cvt_store(t | (params->out_start & 2047), params->out_range, TOLM_CS_SM | TOLM_CS_CHUNK(q));
          }
      }
    bp += 512 * chunks;
  }
  tolm_clear();
}

// ---- 16-bit activations ----

void tolm_v73_convhbh1x1_stride1_sparsity(TOLM_ARGS6) {
  if (unaligned_16(params))
    return tolm_v73_convhbh1x1_stride1_unaligned_sparsity(out, in, weights, bias, params, conv);
  if (deep_flag(params)) return tolm_v73_convhbh1x1deep_stride1_sparsity(out, in, weights, bias, params, conv);
  walk(v73h(Wt::W8, true, false, false, false, false), out, in, weights, bias, params, conv);
}
void tolm_v75_convhbh1x1_stride1(TOLM_ARGS6) {
  if (unaligned_16(params)) return tolm_v73_convhbh1x1_stride1_unaligned(out, in, weights, bias, params, conv);
  if (deep_flag(params)) return tolm_v75_convhbh1x1deep_stride1(out, in, weights, bias, params, conv);
  // The built-in words are chosen only when conv[0] is exactly 1. A count of 0 also runs one step,
  // but with the caller's words.
  walk(v73h(Wt::W8, false, false, false, conv[0] == 1, false), out, in, weights, bias, params, conv);
}
void tolm_v73_convhbh1x1_stride1_unaligned(TOLM_ARGS6) {
  walk(v73h(Wt::W8, false, true, false, false, false), out, in, weights, bias, params, conv);
}
void tolm_v73_convhbh1x1_stride1_unaligned_sparsity(TOLM_ARGS6) {
  walk(v73h(Wt::W8, true, true, false, false, false), out, in, weights, bias, params, conv);
}
void tolm_v73_convhbh1x1deep_stride1(TOLM_ARGS6) {
  // act_form alone is set apart from the other 8-bit-weight descriptions; it goes into the
  // activation form word and alters no address or range.
  Kernel k = v73h(Wt::W8, false, false, true, false, false);
  k.act_form = TOLM_ACT_DEEP;
  walk(k, out, in, weights, bias, params, conv);
}
void tolm_v73_convhbh1x1deep_stride1_sparsity(TOLM_ARGS6) {
  walk(v73h(Wt::W8, true, false, true, false, false), out, in, weights, bias, params, conv);
}
void tolm_v75_convhbh1x1deep_stride1(TOLM_ARGS6) {
  walk(v73h(Wt::W8, false, false, true, conv[0] == 1, false), out, in, weights, bias, params, conv);
}

void tolm_v73_convhnh1x1_stride1(TOLM_ARGS6) {
  if (deep_flag(params)) return tolm_v73_convhnh1x1deep_stride1(out, in, weights, bias, params, conv);
  // Every input chunk, the last included, is loaded with wt_range_a, so the record's range must
  // describe a run that fits them all.
  walk(v73h(Wt::W4RowPair, false, false, false, false, true), out, in, weights, bias, params, conv);
}
void tolm_v73_convhnh1x1deep_stride1(TOLM_ARGS6) {
  walk(v73h(Wt::W4RowPair, false, false, true, false, true), out, in, weights, bias, params, conv);
}
// Its body is the 64-wide deep form.
void tolm_v73_convhnh1x1_stride1_sparsity(TOLM_ARGS6) {
  walk(v73h(Wt::W4RowPair, true, false, true, false, true), out, in, weights, bias, params, conv);
}
void tolm_v73_convhch1x1_stride1(TOLM_ARGS6) {
  if (deep_flag(params)) return tolm_v73_convhch1x1deep_stride1(out, in, weights, bias, params, conv);
  walk(v73h(Wt::W2, false, false, false, false, true), out, in, weights, bias, params, conv);
}
void tolm_v73_convhch1x1deep_stride1(TOLM_ARGS6) {
  walk(v73h(Wt::W2, false, false, true, false, true), out, in, weights, bias, params, conv);
}

void tolm_v73_convhhh1x1_stride1(TOLM_ARGS6) {
  if (unaligned_16(params)) return tolm_v73_convhhh1x1_stride1_unaligned(out, in, weights, bias, params, conv);
  if (deep_flag(params)) return tolm_v73_convhhh1x1deep_stride1(out, in, weights, bias, params, conv);
  walk(v73h(Wt::W16, false, false, false, false, false), out, in, weights, bias, params, conv);
}
void tolm_v73_convhhh1x1_stride1_sparsity(TOLM_ARGS6) {
  if (unaligned_16(params))
    return tolm_v73_convhhh1x1_stride1_unaligned_sparsity(out, in, weights, bias, params, conv);
  // No deep test is needed for 16-bit weights, whose deep entry walks the same way as the plain
  // one.
  walk(v73h(Wt::W16, true, false, false, false, false), out, in, weights, bias, params, conv);
}
void tolm_v73_convhhh1x1_stride1_unaligned(TOLM_ARGS6) {
  walk(v73h(Wt::W16, false, true, false, false, false), out, in, weights, bias, params, conv);
}
void tolm_v73_convhhh1x1_stride1_unaligned_sparsity(TOLM_ARGS6) {
  walk(v73h(Wt::W16, true, true, false, false, false), out, in, weights, bias, params, conv);
}
// 16 outputs per pass already; the deep entry walks the same half-blocks.
void tolm_v73_convhhh1x1deep_stride1(TOLM_ARGS6) {
  walk(v73h(Wt::W16, false, false, false, false, false), out, in, weights, bias, params, conv);
}

void tolm_v73_convhbh1x1_lp_stride1(TOLM_ARGS7) {
  if (deep_flag(params)) return tolm_v73_convhbh1x1deep_lp_stride1(out, in, weights, bias, params, conv, base);
  lp_walk(Wt::W8, false, Cv::U16, out, in, weights, bias, params, conv, base);
}
void tolm_v73_convhnh1x1_lp_stride1(TOLM_ARGS7) {
  if (deep_flag(params)) return tolm_v73_convhnh1x1deep_lp_stride1(out, in, weights, bias, params, conv, base);
  lp_walk(Wt::W4RowPair, false, Cv::U16, out, in, weights, bias, params, conv, base);
}
void tolm_v73_convhbh1x1deep_lp_stride1(TOLM_ARGS7) {
  lp_walk(Wt::W8, true, Cv::U16, out, in, weights, bias, params, conv, base);
}
void tolm_v73_convhnh1x1deep_lp_stride1(TOLM_ARGS7) {
  lp_walk(Wt::W4RowPair, true, Cv::U16, out, in, weights, bias, params, conv, base);
}
void tolm_v85_convhbh1x1deep_lp_stride1(TOLM_ARGS7) {
  // This output form takes one word and one 256-byte bias block per step, where the other
  // single-tile entries take two of each.
  lp_walk(Wt::W8, true, Cv::U16x1, out, in, weights, bias, params, conv, base);
}

// The number after the weight form counts 32-channel input chunks per block, so 1, 2 and 4 chunks
// make blocks of 32, 64 and 128 channels.
void tolm_v81_convhch1x1_stride1_lpbq_bs32(TOLM_ARGS6) { lpbq_walk(Wt::W2, 1, out, in, weights, bias, params, conv); }
void tolm_v81_convhch1x1_stride1_lpbq_bs64(TOLM_ARGS6) { lpbq_walk(Wt::W2, 2, out, in, weights, bias, params, conv); }
void tolm_v81_convhch1x1_stride1_lpbq_bs128(TOLM_ARGS6) { lpbq_walk(Wt::W2, 4, out, in, weights, bias, params, conv); }
void tolm_v81_convhnh1x1_stride1_lpbq_bs32(TOLM_ARGS6) {
  lpbq_walk(Wt::W4RowPair, 1, out, in, weights, bias, params, conv);
}
void tolm_v81_convhnh1x1_stride1_lpbq_bs64(TOLM_ARGS6) {
  lpbq_walk(Wt::W4RowPair, 2, out, in, weights, bias, params, conv);
}
void tolm_v81_convhnh1x1_stride1_lpbq_bs128(TOLM_ARGS6) {
  lpbq_walk(Wt::W4RowPair, 4, out, in, weights, bias, params, conv);
}

// ---- Float16 ----

namespace {
constexpr Kernel kF16Gen1{Cv::F16Gen1, true, Wt::F16, false, false, false, false, false, 0};
constexpr Kernel kF16{Cv::F16, true, Wt::F16, false, false, false, false, false, 0};
}  // namespace

void tolm_convf16_1x1_stride1(TOLM_ARGS5) {
  // conv is null in this generation, and its bias is loaded once per pass by preload().
  if (unaligned_16(params)) return tolm_convf16_1x1_stride1_unaligned(out, in, weights, bias, params);
  walk(kF16Gen1, out, in, weights, bias, params, nullptr);
}
void tolm_convf16_1x1_stride1_unaligned(TOLM_ARGS5) {
  walk(with(kF16Gen1, true, false), out, in, weights, bias, params, nullptr);
}
void tolm_v73_convf16_1x1_stride1(TOLM_ARGS6) {
  // Float16 has no deep form, so alignment is the only choice made. Both walks honour the stored
  // weight layout named in the flags.
  if (unaligned_16(params)) return tolm_v73_convf16_1x1_stride1_unaligned(out, in, weights, bias, params, conv);
  walk(kF16, out, in, weights, bias, params, conv);
}
void tolm_v73_convf16_1x1_stride1_unaligned(TOLM_ARGS6) {
  walk(with(kF16, true, false), out, in, weights, bias, params, conv);
}
