// Tolm parameter setters and the scalar routines of the same unit. All
// arithmetic is 32-bit two's complement: negative rows and columns wrap into the
// tile through the masks of P.
#include <cmath>
#include <cstring>

#include "kernel_log.h"
#include "tolm_params.h"

namespace {

constexpr const char* kFile = "tolm";

// Splits a tile of 64 positions, 32 bytes each, into rows and columns. M, taken from mode bits 5
// to 10, masks the row bits, X masks the column bits and k is the number of column bits. With M =
// 56, row 2 and column 5 give 32 * (16 | 5) = 672, while row -1 and column 7 give 32 * 63 = 2016.
struct Geometry {
  uint32_t M, k, X;
  explicit Geometry(uint32_t mode) : M((mode >> 5) & 63) {
    // For the masks named here k is the number of zero bits below the ones in M. Other masks, 56
    // and 0 among them, take k = 3, which is 8 columns.
    k = M == 32 ? 5 : M == 48 ? 4 : M == 60 ? 2 : M == 62 ? 1 : 3;
    X = (1u << k) - 1;
  }
  // In-tile offset of row r, column c.
  uint32_t P(uint32_t r, uint32_t c) const { return 32 * ((M & (r << k)) | (c & X)); }
  // Equals smc(32 * M): bits 5 and 6 move to bits 0 and 1, and bits 7 to 10 stay. M = 62 gives 2 |
  // 1920 = 1922.
  uint32_t out_smc_range() const { return (M & 3) | ((32 * M) & 1920); }
};

// Rotates the low seven bits left by two, so the channel moves from bits 0-4 to bits 2-6 and the
// two lowest position bits drop to bits 0-1. For example, 163 (128 + 32 + 3) becomes 128 + 12 + 1
// = 141. A second call rotates again, so a field must be converted exactly once.
uint32_t smc(uint32_t v) { return ((v >> 5) & 3) | ((v << 2) & 0x7C) | (v & ~0x7Fu); }
void smc_in_place(uint32_t& v) { v = smc(v); }

// Index of the last group of 4 channels within the last block of 32: d = 5 gives 1, d = 32 gives 7
// and d = 33 starts over at 0.
uint32_t group_c(uint32_t d) { return ((d + 31) >> 2) & 7; }
// Unlike group_c this saturates: d = 40 gives 7 here but 1 there. A result in 0..7 needs d of at
// least 1.
uint32_t group_s(uint32_t d) { return d > 31 ? 7u : static_cast<uint32_t>(static_cast<int32_t>(d - 1) >> 2); }
uint32_t shallow(uint32_t flags) { return (flags >> 8) & 31; }
constexpr uint32_t kShallowBits = 31u << 8;

// Replaces the channel in bits 0-4, so it has to run before smc moves those bits.
uint32_t with_channel(uint32_t v, uint32_t ch) { return (v & ~31u) | (ch & 31); }

}  // namespace

// Fills the weight, input and output ranges of a 1x1 filter. Ranges are stored as size minus one
// or as masks. For d = 20 and no special flags, gc is 4, the weights take 640 bytes (1280 with
// mode bit 2) and the low five bits of in_range_a are 4 * 4 + 3 = 19, the last channel.
void set_tolm_params_conv1x1(tolm_params* p, uint32_t mode, uint32_t d, uint32_t ox, uint32_t s, uint32_t flags) {
  const Geometry g(mode);
  const uint32_t e = (mode & 4) ? 2 : 1;
  uint32_t gc = group_c(d);
  const uint32_t D = shallow(flags);
  uint32_t c = 31;
  uint32_t bytes = (128 + 128 * gc) * e;
  if (D > 2) {
    c = D - 1;
    bytes = 32 * D * e;
  } else {
    // Flag 32 doubles the weight bytes, and a depth above 32 takes a fixed 2048. The D == 2 case
    // below overrides either result.
    if (flags & 32) bytes = d > 32 ? 2048 : 2 * (128 + 128 * gc) * e;
    if (D == 2 && (mode & 4)) {
      c = 1;
      bytes = 64 * e;
    }
  }
  // gc is raised after the byte count has used it, so this affects the channel part of in_range_a
  // alone.
  if ((flags & 32) && d > 32) gc = 7;
  p->wt_range_a = bytes - 1;
  p->in_start_a = g.P((0u - s) & 7, 0);
  p->in_range_a = 32 * g.M + 4 * gc + 3;
  if (D > 2 || (D == 2 && (mode & 4))) {
    p->in_range_a = c | 32 * g.M;
    // The start had channel 0, so the OR and XOR leave 31 - c there. D = 4 gives c = 3 and start
    // channel 28, from which four channels reach 31.
    p->in_start_a = (p->in_start_a | c) ^ 31;
    // The shallow depth now sits in the ranges, so its flag bits are cleared. A D that did not
    // take this form stays in the flags.
    flags &= ~kShallowBits;
  }
  p->flags = flags;
  p->out_start = (32 * ox) & 2047;
  p->out_range = 32 * g.M;
  // Bit 0 of mode converts the input fields and bit 1 the output fields, independently of each
  // other.
  if (mode & 1) {
    smc_in_place(p->in_start_a);
    smc_in_place(p->in_range_a);
  }
  if (mode & 2) {
    p->out_start = ((32 * ox) & 1920) | (ox & 3);
    p->out_range = g.out_smc_range();
  }
}

// The depth argument is ignored: the input range spans channels 0 to 31 and the weight range is
// 256 or 512 bytes, depending on flag 32.
void set_tolm_params_convw2b1x1(tolm_params* p, uint32_t mode, uint32_t, uint32_t cx, uint32_t s, uint32_t flags) {
  const Geometry g(mode);
  p->out_range = 32 * g.M;
  p->out_start = 0;
  const uint32_t u = (g.M & (((0u - s) & 7) << g.k)) | (cx & g.X);
  p->in_start_a = 32 * u;
  p->flags = flags;
  p->wt_range_a = (flags & 32) ? 511 : 255;
  p->in_range_a = 32 * g.M | 31;
  if (mode & 3) {
    p->out_range = g.out_smc_range();
    p->in_start_a = ((32 * u) & 0x7F80) | (u & 3);
    // Same value as smc(32 * M | 31). The OR with 124 already covers bits 5 and 6, so they need
    // not be masked out of 32 * M.
    p->in_range_a = (g.M & 3) | 32 * g.M | 124;
  }
}

void set_tolm_params_convw4b1x1(tolm_params* p, uint32_t mode, uint32_t d, uint32_t ox, uint32_t cx, uint32_t s,
                                uint32_t flags) {
  const Geometry g(mode);
  const uint32_t e = (mode & 4) ? 2 : 1;
  // Set when flag bits 18 and 19 read binary 10. The depth then counts double, and the weight
  // ranges take the special forms further down.
  const bool q = (flags & 0xC0000) == 0x80000;
  const uint32_t dd = q ? 2 * d : d;
  uint32_t gc, bytes;
  // This case fixes the sizes without looking at the depth. Flag 64 forces the depth-based
  // computation even when mode bit 3 is set.
  if ((mode & 8) && !(flags & 64)) {
    gc = 7;
    bytes = (flags & 32) ? 1024 : 512;
  } else {
    gc = ((dd + 31) >> 2) & 7;
    bytes = (128 + 128 * gc) * e;
    if (flags & 32) {
      if (dd > 32) {
        bytes = 2048;
        gc = 7;
      } else {
        bytes *= 2;
      }
    }
  }
  const bool variant = flags & (1u << 20);
  if (q) {
    p->wt_range_b = variant ? 410 : 408;
    // Halves the byte count, rounds the last offset down to a 128-byte boundary and puts a fixed
    // value in the low bits. With bytes = 1024, 511 becomes 384, and 384 | 24 = 408.
    p->wt_range_a = ((bytes / 2 - 1) & ~127u) | (variant ? 26 : 24);
  } else {
    p->wt_range_b = 1023;
    p->wt_range_a = bytes - 1;
  }
  p->flags = flags;
  p->out_start = (32 * ox) & 2047;
  p->out_range = 32 * g.M;
  const uint32_t u = (g.M & (((0u - s) & 7) << g.k)) | (cx & g.X);
  p->in_start_a = 32 * u;
  p->in_range_a = 32 * g.M | 4 * gc | 3;
  if (mode & 1) {
    p->in_start_a = ((32 * u) & 0x7F80) + (u & 3);
    smc_in_place(p->in_range_a);
  }
  if (mode & 2) {
    p->out_start = ((32 * ox) & 1920) | (ox & 3);
    p->out_range = (g.M & 3) + ((32 * g.M) & 1920);
  }
}

// Splits the filter's fh rows into h rows for part a and s rows for part b; s must not exceed fh,
// since h is unsigned. With mode bit 2 or 3 set and more than 4 columns, parts a and b keep 4
// columns and parts c and d take the rest. Fields of a part that is not used keep their earlier
// contents.
void set_tolm_params_stride1(tolm_params* p, uint32_t mode, uint32_t fh, uint32_t fw, uint32_t d, uint32_t ox,
                             uint32_t s, uint32_t flags) {
  const Geometry g(mode);
  const uint32_t e = (mode & 4) ? 2 : 1;
  const uint32_t D = shallow(flags);
  const uint32_t gs = group_s(d);
  const uint32_t h = fh - s;
  const uint32_t A = 32 * g.M | 4 * gs | 3;
  uint32_t b = 128 + 128 * gs, c = 31;
  if (D >= 3) {
    b = 32 * D;
    c = D - 1;
  } else if (D == 2 && e == 2) {
    b = 64;
    c = 1;
  }
  const uint32_t B = b * e;
  const bool split = (mode & 12) && fw > 4;
  if (split) {
    p->wt_range_a = 4 * h * B - 1;
    // Starts are the last row and column of a part. Four columns at two positions each end at 2 *
    // 4 - 1 = 7.
    p->in_start_a = g.P(h - 1, 7);
    p->in_range_a = A;
    if (s) {
      p->wt_range_b = 4 * s * B - 1;
      // Row 8 - s is -s modulo 8, so part b starts s rows before the tile's end and wraps from
      // there.
      p->in_start_b = g.P(8 - s, 7);
      p->in_range_b = A;
    }
    // The remaining fw - 4 columns end at 2 * (fw - 4) - 1 = 2 * fw - 9, so fw = 5 gives column 1.
    p->in_start_c = g.P(h - 1, 2 * fw - 9);
    p->wt_range_c = h * (fw - 4) * B - 1;
    if (s) {
      p->in_start_d = g.P(8 - s, 2 * fw - 9);
      p->wt_range_d = (fw - 4) * s * B - 1;
    }
  } else {
    const uint32_t t = (mode & 12) ? 2 * fw : fw;
    p->wt_range_a = h * fw * B - 1;
    p->in_start_a = g.P(h - 1, t - 1);
    p->in_range_a = A;
    if (s) {
      p->in_start_b = g.P(8 - s, t - 1);
      p->in_range_b = A;
      p->wt_range_b = s * fw * B - 1;
    }
  }
  // Must precede the smc step, because with_channel expects the channel in bits 0-4. D = 4 gives
  // range channel 3 and start channel 28, as in the 1x1 setter.
  if (D >= 3 || (D == 2 && e == 2)) {
    const uint32_t start_ch = c ^ 31;
    p->in_start_a = with_channel(p->in_start_a, start_ch);
    p->in_range_a = with_channel(p->in_range_a, c);
    if (s) {
      p->in_start_b = with_channel(p->in_start_b, start_ch);
      p->in_range_b = with_channel(p->in_range_b, c);
    }
    if (split) {
      p->in_start_c = with_channel(p->in_start_c, start_ch);
      if (s) p->in_start_d = with_channel(p->in_start_d, start_ch);
    }
    flags &= ~kShallowBits;
  }
  p->flags = flags;
  p->out_start = (32 * ox) & 2047;
  p->out_range = 32 * g.M;
  // Either layout bit converts both input and output here. The s and split conditions match those
  // under which the fields were written, so no old value is rotated.
  if (mode & 3) {
    smc_in_place(p->in_start_a);
    smc_in_place(p->in_range_a);
    if (s) {
      smc_in_place(p->in_start_b);
      smc_in_place(p->in_range_b);
    }
    if (split) {
      smc_in_place(p->in_start_c);
      if (s) smc_in_place(p->in_start_d);
    }
    p->out_start = ((32 * ox) & 1920) | (ox & 3);
    p->out_range = (g.M & 3) + ((32 * g.M) & 1920);
  }
}

namespace {
// Stride-1 filter ranges: part a holds the h rows left after the s rows of
// part b; filters wider than 4 columns carry their remaining columns in parts c
// and d. unit is the weight bytes of 4 columns of one filter row.
void stride1_ranges(tolm_params* p, const Geometry& g, uint32_t h, uint32_t s, uint32_t fw, uint32_t unit) {
  // Bytes of one filter column in one row. With unit = 2048, fw = 5 and h = 3, part a covers 6144
  // bytes and part c (2560 - 2048) * 3 = 1536, each stored minus one.
  const uint32_t col = unit / 4, R = 32 * g.M | 31;
  if (fw > 4) {
    p->in_start_a = g.P(h - 1, 7);
    p->in_range_a = R;
    p->wt_range_a = unit * h - 1;
    if (s) {
      p->wt_range_b = unit * s - 1;
      p->in_start_b = g.P(8 - s, 7);
      p->in_range_b = R;
    }
    p->wt_range_c = (col * fw - unit) * h - 1;
    p->in_start_c = g.P(h - 1, 2 * fw - 9);
    if (s) {
      p->wt_range_d = (col * fw - unit) * s - 1;
      p->in_start_d = g.P(8 - s, 2 * fw - 9);
    }
  } else {
    p->in_start_a = g.P(h - 1, 2 * fw - 1);
    p->in_range_a = R;
    p->wt_range_a = col * fw * h - 1;
    if (s) {
      p->wt_range_b = col * fw * s - 1;
      p->in_start_b = g.P(8 - s, 2 * fw - 1);
      p->in_range_b = R;
    }
  }
}
}  // namespace

void set_tolm_params_convw4b_stride1(tolm_params* p, uint32_t mode, uint32_t fh, uint32_t fw, uint32_t d, uint32_t cx,
                                     uint32_t s, uint32_t flags) {
  const Geometry g(mode);
  const uint32_t h = fh - s;
  const bool split = (mode & 12) && fw > 4;
  // The two branches read cx differently: here it gives the output start, below it is the column
  // where the filter row is split.
  if (mode & 12) {
    stride1_ranges(p, g, h, s, fw, 2048);
    p->flags = flags;
    p->out_start = (32 * cx) & 2016;
  } else {
    // One filter row in two column parts split at column cx.
    const uint32_t gs = group_s(d);
    const uint32_t A = 32 * g.M | 4 * gs | 3;
    const uint32_t T = 128 + 128 * gs;
    p->in_start_a = g.P((0u - s) & 7, cx);
    p->in_range_a = A;
    // Part a takes columns 0 to cx and part b the other fw - 1 - cx. With d = 32, T is 1024, so fw
    // = 3 and cx = 0 give ranges 1023 and 2047.
    p->wt_range_a = T * (cx + 1) - 1;
    p->wt_range_b = T * (fw - 1 - cx) - 1;
    // When cx is the last column, part b has no columns: its range wraps to all ones and flag 64
    // is set.
    p->flags = cx + 1 < fw ? flags : flags | 64;
    // The column is cx + 1 - fw modulo 8; fw = 3 and cx = 0 give 6, which is -2.
    p->in_start_b = g.P(h - 1, cx + 9 - fw);
    p->in_range_b = A;
    p->out_start = 0;
  }
  p->out_range = 32 * g.M;
  if (mode & 3) {
    smc_in_place(p->in_start_b);
    smc_in_place(p->in_start_a);
    smc_in_place(p->in_range_a);
    if (s) smc_in_place(p->in_range_b);
    if (split) {
      smc_in_place(p->in_start_c);
      if (s) smc_in_place(p->in_start_d);
    }
    // out_start has zero channel bits in both branches, so moving bits 5 and 6 down is the whole
    // conversion.
    p->out_start = ((p->out_start >> 5) & 3) | (p->out_start & 1920);
    p->out_range = (g.M & 3) | ((32 * g.M) & 1920);
  }
}

void set_tolm_params_convw2b_stride1(tolm_params* p, uint32_t mode, uint32_t fh, uint32_t fw, uint32_t, uint32_t ox,
                                     uint32_t s, uint32_t flags) {
  const Geometry g(mode);
  const uint32_t h = fh - s;
  // Half the weight bytes per column of the convw4b setter: 256 instead of 512. The depth argument
  // is not used.
  stride1_ranges(p, g, h, s, fw, 1024);
  p->flags = flags;
  p->out_start = (32 * ox) & 2047;
  p->out_range = 32 * g.M;
  if (mode & 3) {
    smc_in_place(p->in_start_b);
    smc_in_place(p->in_start_a);
    p->in_range_a = ((32 * g.M) & ~127u) | (g.M & 3) | 124;
    if (s) smc_in_place(p->in_range_b);
    if ((mode & 12) && fw > 4) {
      smc_in_place(p->in_start_c);
      if (s) smc_in_place(p->in_start_d);
    }
    p->out_start = ((32 * ox) & 1920) | (ox & 3);
    p->out_range = ((32 * g.M) & ~127u) | (g.M & 3);
  }
}

namespace {
// Column counts of the two column phases of a stride-2 filter of width w.
void phase_columns(uint32_t r, uint32_t w, uint32_t& a, uint32_t& b) {
  // Callers subtract one more to get the last column. For w = 3 the pairs are 3 and 1 here, 4 and
  // 2 for r == 8, and 2 and 1 otherwise.
  if (r == 12) {
    a = ((w + 1) & ~1u) - 1;
    b = (w & ~1u) - 1;
  } else if (r == 8) {
    a = (w + 1) & ~1u;
    b = w & ~1u;
  } else {
    a = (w + 1) >> 1;
    b = w >> 1;
  }
}
}  // namespace

// Splits the filter by row and column parity: part a holds even rows and even columns, b even rows
// and odd columns, c odd rows and even columns, d odd rows and odd columns. A 3x3 filter gives 4,
// 2, 2 and 1 positions. weight_index lays the weights out in the same order.
void set_tolm_params_stride2(tolm_params* p, uint32_t mode, uint32_t n, uint32_t w, uint32_t d, uint32_t ox,
                             uint32_t flags) {
  const Geometry g(mode);
  const uint32_t r = mode & 12;
  uint32_t a, b;
  phase_columns(r, w, a, b);
  const uint32_t ra = (n + 1) >> 1, rb = n >> 1;
  const uint32_t gs = group_s(d);
  const uint32_t A = 32 * g.M | 4 * gs | 3;
  p->in_start_a = g.P(ra - 1, a - 1);
  p->in_range_a = A;
  p->in_start_b = g.P(ra - 1, b - 1);
  p->in_range_b = A;
  p->in_start_c = g.P(rb - 1, a - 1);
  p->in_start_d = g.P(rb - 1, b - 1);
  const uint32_t D = shallow(flags);
  // r == 0 implies mode bit 2 is clear, so the shallow size 32 * D needs no doubling.
  const bool shallow_form = D >= 3 && r == 0;
  const uint32_t T = shallow_form ? 32 * D : (gs + 1) << ((mode & 4) ? 8 : 7);
  p->wt_range_a = ((w + 1) >> 1) * ra * T - 1;
  // A one-column filter has no odd columns, so this count is 0 and the range wraps to all ones; n
  // = 1 does the same to parts c and d.
  p->wt_range_b = (w >> 1) * ra * T - 1;
  p->wt_range_c = ((w + 1) >> 1) * rb * T - 1;
  p->wt_range_d = (w >> 1) * rb * T - 1;
  if (shallow_form) {
    flags &= ~kShallowBits;
    p->in_range_a = p->in_range_b = (D - 1) | 32 * g.M;
    // Same start channel as (D - 1) ^ 31 in the other setters.
    const uint32_t ch = (32 - D) & 31;
    p->in_start_a = with_channel(p->in_start_a, ch);
    p->in_start_b = with_channel(p->in_start_b, ch);
    p->in_start_c = with_channel(p->in_start_c, ch);
    p->in_start_d = with_channel(p->in_start_d, ch);
  }
  p->flags = flags;
  p->out_start = (32 * ox) & 2047;
  p->out_range = 32 * g.M;
  if (mode & 3) {
    p->out_start = ((32 * ox) & 1920) | (ox & 3);
    p->out_range = ((mode >> 5) & 3) | ((32 * g.M) & 1920);
    smc_in_place(p->in_start_a);
    smc_in_place(p->in_range_a);
    smc_in_place(p->in_start_b);
    smc_in_place(p->in_range_b);
    smc_in_place(p->in_start_c);
    smc_in_place(p->in_start_d);
  }
}

void set_tolm_params_convw4b_stride2(tolm_params* p, uint32_t mode, uint32_t n, uint32_t w, uint32_t d, uint32_t ox) {
  const Geometry g(mode);
  const uint32_t ra = (n + 1) >> 1, rb = n >> 1;
  const uint32_t r = mode & 12;
  // With r set, the parts split by parity as in set_tolm_params_stride2, at a fixed 512 bytes per
  // position. Otherwise a and b hold all but one of the even-phase columns for even and odd rows,
  // and c and d hold one column each.
  if (r) {
    uint32_t a, b;
    phase_columns(r, w, a, b);
    p->in_start_a = g.P(ra - 1, a - 1);
    p->in_start_b = g.P(ra - 1, b - 1);
    p->in_range_a = p->in_range_b = 32 * g.M | 31;
    p->in_start_c = g.P(rb - 1, a - 1);
    p->in_start_d = g.P(rb - 1, b - 1);
    p->wt_range_a = 512 * ra * ((w + 1) >> 1) - 1;
    p->wt_range_b = 512 * ra * (w >> 1) - 1;
    p->wt_range_c = 512 * rb * ((w + 1) >> 1) - 1;
    p->wt_range_d = 512 * rb * (w >> 1) - 1;
    p->out_start = (32 * ox) & 2016;
  } else {
    const uint32_t gs = group_s(d);
    // Column 9 - ceil(w / 2) is -m modulo 8, so the part wraps in from the tile's end. For w = 5
    // it is 6, with m = 2.
    const uint32_t c9 = 9 - ((w & 1) + (w >> 1));
    const uint32_t A = 32 * g.M | 4 * gs | 3;
    p->in_start_a = g.P(ra - 1, c9);
    p->in_start_b = g.P(rb - 1, c9);
    p->in_range_a = p->in_range_b = A;
    p->in_start_c = g.P(ra - 1, 0);
    p->in_start_d = g.P(rb - 1, w & 1);
    const uint32_t T = (gs + 1) << ((mode & 4) ? 8 : 7);
    const uint32_t m = (w & 1) + (w >> 1) - 1;
    // For n = 3, w = 5 and d = 32, T is 1024 and the four parts take 4096, 2048, 2048 and 1024
    // bytes, each stored minus one.
    p->wt_range_a = m * ra * T - 1;
    p->wt_range_b = m * rb * T - 1;
    p->wt_range_c = T * ra - 1;
    p->wt_range_d = T * rb - 1;
    p->out_start = 0;
  }
  p->flags = 0;
  p->out_range = 32 * g.M;
  if (mode & 1) {
    p->out_start = smc(p->out_start) & 2047;
    smc_in_place(p->in_start_a);
    smc_in_place(p->in_range_a);
    smc_in_place(p->in_start_b);
    smc_in_place(p->in_range_b);
    smc_in_place(p->in_start_c);
    smc_in_place(p->in_start_d);
    p->out_range = ((mode >> 5) & 3) | ((32 * g.M) & ~127u);
  }
}

void set_tolm_params_convw2b_stride2(tolm_params* p, uint32_t mode, uint32_t n, uint32_t w, uint32_t, uint32_t ox) {
  const Geometry g(mode);
  const uint32_t ra = (n + 1) >> 1, rb = n >> 1;
  // These are already the last columns, equal to phase_columns for r == 8 less one, so P gets them
  // without a further subtraction. For w = 3 they are 3 and 1.
  const uint32_t ae = ((w + 1) & ~1u) - 1, be = (w & ~1u) - 1;
  p->in_start_a = g.P(ra - 1, ae);
  p->in_start_b = g.P(ra - 1, be);
  p->in_range_a = p->in_range_b = 32 * g.M | 31;
  p->in_start_c = g.P(rb - 1, ae);
  p->in_start_d = g.P(rb - 1, be);
  p->wt_range_a = 256 * ra * ((w + 1) >> 1) - 1;
  p->wt_range_b = 256 * ra * (w >> 1) - 1;
  p->wt_range_c = 256 * rb * ((w + 1) >> 1) - 1;
  p->wt_range_d = 256 * rb * (w >> 1) - 1;
  p->flags = 0;
  p->out_start = (32 * ox) & 2047;
  p->out_range = 32 * g.M;
  if (mode & 3) {
    smc_in_place(p->in_start_a);
    smc_in_place(p->in_start_b);
    smc_in_place(p->in_start_c);
    smc_in_place(p->in_start_d);
    p->in_range_a = p->in_range_b = (g.M & 3) | 32 * g.M | 124;
    p->out_start = ((32 * ox) & 1920) | (ox & 3);
    p->out_range = g.out_smc_range();
  }
}

// Describes the whole a by b filter as one weight range, with wt_range_b covering a single
// position. The input start is 0, which smc leaves at 0, so it is not converted.
void set_tolm_params_dilatedConv(tolm_params* p, uint32_t mode, uint32_t a, uint32_t b, uint32_t d, uint32_t ox,
                                 uint32_t flags) {
  const Geometry g(mode);
  const uint32_t gs = group_s(d);
  const uint32_t T = (gs + 1) << ((mode & 4) ? 8 : 7);
  p->flags = flags;
  p->in_start_a = 0;
  p->out_start = (32 * ox) & 2016;
  p->out_range = mode & 2016;
  p->in_range_a = (mode & 2016) | 4 * gs | 3;
  p->wt_range_a = b * a * T - 1;
  p->wt_range_b = T - 1;
  if (mode & 3) {
    smc_in_place(p->in_range_a);
    p->out_start = ((32 * ox) & 1920) | (ox & 3);
    p->out_range = (mode & 1920) | (g.M & 3);
  }
}

void set_tolm_params_convw4b_dilatedConv(tolm_params* p, uint32_t mode, uint32_t a, uint32_t b, uint32_t,
                                         uint32_t ox, uint32_t flags) {
  const Geometry g(mode);
  p->in_range_a = (mode & 2016) | 31;
  // A fixed 512 bytes per position, whatever the depth.
  p->wt_range_a = 512 * a * b - 1;
  p->in_start_a = 0;
  p->wt_range_b = 511;
  p->flags = flags;
  p->out_start = (32 * ox) & 2016;
  p->out_range = mode & 2016;
  if (mode & 3) {
    const uint32_t u = (mode & 1920) | (g.M & 3);
    p->in_range_a = u | 124;
    p->out_start = ((32 * ox) & 1920) | (ox & 3);
    p->out_range = u;
  }
}

// Packs a float scale into 15 bits: a 5-bit shift x above a 10-bit fraction m, meaning 2^(x - 24)
// * (1 + m / 1024). 1.0 gives 0x6000, that is x = 24 and m = 0. The bias is updated in place when
// the scale has to be raised, so callers must use it after this call.
int32_t compute_scale(float scale, int32_t* bias) {
  uint32_t bits;
  std::memcpy(&bits, &scale, 4);
  // Zero and negative scales also land here. They are replaced by 2^-24, and the bias shrinks to
  // -1 or 0.
  if (!std::isnan(scale) && scale < 0x1p-64f) {
    KLOG(11, kFile, "%s:80:WARNING: tiny scale factor: %a/%x\n", static_cast<double>(scale),
         static_cast<unsigned>(*bias));
    *bias = *bias < 0 ? -1 : 0;
    bits = 0x33800000;  // 2^-24
  }
  // Adds half of the lowest kept fraction bit, since the final shift drops 13 bits. A carry may
  // raise the exponent, so the range tests use the rounded value.
  uint32_t rounded = bits + 0x1000;
  // The 5-bit shift field tops out at exponent 31: 2^8 and beyond (and NaN)
  // would lose the exponent's high bit, so they get the largest code instead.
  if (std::isnan(scale) || rounded >= 0x43800000u) return 0x7FFF;
  // Scales below 2^-24 have no code, so the scale doubles and the bias halves, toward zero, until
  // it fits. 2^-26 with bias 100 takes two rounds and ends at 2^-24 with bias 25. The 2^-64 floor
  // bounds the loop to about 40 rounds.
  while (rounded <= 0x337FFFFFu) {
    float v;
    std::memcpy(&v, &rounded, 4);
    v = v + v;
    std::memcpy(&rounded, &v, 4);
    *bias /= 2;
    KLOG(11, kFile, "%s:96:Scaled up scaling factor, scaled down bias: %a/%lx\n", static_cast<double>(v),
         static_cast<unsigned long>(static_cast<uint32_t>(*bias)));
  }
  // Rebases the exponent so that 2^-24 encodes as 0; the 16-bit cast discards the carry above it.
  return static_cast<int16_t>(static_cast<uint16_t>((rounded + 0x0C800000u) >> 13));
}

// Applies a compute_scale code to acc + bias and clamps to 0..255. With w = 0x6000 the factor is
// 1: 200 becomes 3200 after both shifts, and 3200 * 1024 >> 14 is 200.
uint8_t mxconvert_to_u8(int32_t acc, int32_t bias, uint32_t w) {
  const uint32_t m = w & 1023, x = (w >> 10) & 31;
  // Half of the final divisor 2^14, for rounding to nearest; without the flag the result rounds
  // down.
  const int64_t r = (w & tolm::kRoundBit) ? 8192 : 0;
  int64_t v = int64_t{acc} + bias;
  // The sum fits 33 signed bits, so a shift of up to 31 stays within 64. The cast to unsigned
  // avoids shifting a negative value.
  v = static_cast<int64_t>(static_cast<uint64_t>(v) << x);
  // Dropping 20 bits first makes room for the 11-bit multiplier.
  v = static_cast<int64_t>(static_cast<uint64_t>(v >> 20) * (1024 + m));
  const int64_t out = static_cast<int64_t>(static_cast<uint64_t>(v) + static_cast<uint64_t>(r)) >> 14;
  return static_cast<uint8_t>(out < 0 ? 0 : out > 255 ? 255 : out);
}

uint16_t mxconvert_to_u16(int64_t acc, int32_t bias, uint32_t w) {
  const uint32_t m = w & 1023, x = (w >> 10) & 31;
  const uint64_t r = (w & tolm::kRoundBit) ? (uint64_t{1} << 25) : 0;
  // The accumulator loses 8 bits before the bias is added, so one bias unit equals 256 accumulator
  // units. The final shift of 26 restores the scale: with w = 0x6000, 25600 becomes 100 and comes
  // out as 25600 again.
  const int64_t v0 = (acc >> 8) + bias;
  // Nothing is dropped before the multiply, so the product must fit 64 signed bits; at x = 24 and
  // m = 0, v0 must stay below 2^29 in magnitude.
  const uint64_t v = (static_cast<uint64_t>(v0) << x) * (1024 + m);
  const int64_t out = static_cast<int64_t>(v + r) >> 26;
  return static_cast<uint16_t>(out < 0 ? 0 : out > 65535 ? 65535 : out);
}

uint32_t spatial_major_convert(uint32_t v) { return smc(v); }

// Maps filter position (i, j) to its place in the four parity parts, then splits that index into
// quotient and remainder by nj, which must not be zero. The quotient is also the return value.
uint32_t weight_index(uint32_t* q, uint32_t* r, uint32_t i, uint32_t j, uint32_t ni, uint32_t nj) {
  const bool io = i & 1, jo = j & 1;
  const uint32_t base = (io ? ((ni + 1) >> 1) * nj : 0) + (jo ? ((nj + 1) >> 1) * (io ? ni >> 1 : (ni + 1) >> 1) : 0);
  const uint32_t cj = jo ? nj >> 1 : (nj + 1) >> 1;
  // Rows run forward within a part, columns backward. In a 3x3 filter (2, 1) has base 4 and cj 1,
  // giving index 5, so q = 1 and r = 2; (0, 0) gives 1 and (0, 2) gives 0.
  const uint32_t index = base + cj * (1 + (i >> 1)) - (j >> 1) - 1;
  *q = index / nj;
  *r = index % nj;
  return *q;
}

// Counts set bits in n bits beginning at bit start of the first word; start must be below 32. With
// start = 30 and n = 40 it takes 2 bits, then a full word, then 6 bits.
uint32_t count_bits_in_range(const uint32_t* words, uint32_t start, uint32_t n) {
  uint32_t sum = 0;
  if (start != 0) {
    const uint32_t m = n < 32 - start ? n : 32 - start;
    // Keeps bits start to start + m - 1, so a range ending inside the first word works too: start
    // = 4 and n = 3 give 0x70.
    const uint32_t mask = (~0u << start) & (~0u >> (32 - start - m));
    sum += static_cast<uint32_t>(__builtin_popcount(*words & mask));
    n -= m;
    ++words;
  }
  for (; n >= 32; n -= 32) sum += static_cast<uint32_t>(__builtin_popcount(*words++));
  // The test prevents a shift by 32, which is undefined, and a read past the last word needed.
  if (n != 0) sum += static_cast<uint32_t>(__builtin_popcount(*words & (~0u >> (32 - n))));
  return sum;
}
