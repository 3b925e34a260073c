// im2col into crouton outputs and the small-depth 16-bit flat-to-crouton forms.
#include "im2col_matmul.h"
#include "kernels/crouton_walk.h"
#include "kernels/layout_internal.h"

using namespace sarn;

namespace {

struct Im2colShape {
  uint32_t in_h, in_w, cin, fh, fw, sh, sw;
  uint32_t patch() const { return fh * fw * cin; }
};

// The 32 patch bytes [32 k, 32 k + 32) of output position (oh, ow), 0 past the
// patch and for rows at or past the input height: the form for shapes the piece
// tables do not hold.
void patch_slot_b(uint8_t* slot, const uint8_t* in, const Im2colShape& s, uint32_t oh, uint32_t ow, uint32_t k) {
  const uint32_t run = s.fw * s.cin, p = s.patch();
  uint32_t o = k * kDepthChunk;
  const uint32_t end = o + kDepthChunk;
  uint8_t* d = slot;
  while (o < end && o < p) {
    const uint32_t i = o / run, t = o % run, ih = oh * s.sh + i;
    const uint32_t lim = (i + 1) * run < end ? (i + 1) * run : end;
    const uint32_t n = (lim < p ? lim : p) - o;
    if (ih < s.in_h) copy_lanes(d, in + (ih * s.in_w + ow * s.sw) * s.cin + t, n);
    else std::memset(d, 0, n);
    d += n;
    o += n;
  }
  if (o < end) std::memset(d, 0, end - o);
}

// One piece of a patch slot: n bytes from filter row i at byte t of its run, to
// byte `at` of the slot. The pieces depend only on the shape, not the position.
struct Piece {
  uint16_t i, t;
  uint8_t n, at;
};
constexpr uint32_t kMaxPieces = 512;
constexpr uint32_t kMaxRows = 64;

// Splits every slot of the patch at filter-row ends; false when the shape needs
// more pieces or rows than the tables hold.
bool patch_pieces(const Im2colShape& s, Piece* pieces, uint32_t* first, uint32_t chunks) {
  const uint32_t run = s.fw * s.cin, p = s.patch();
  if (s.fh > kMaxRows || run > 0xFFFF) return false;
  uint32_t np = 0;
  for (uint32_t k = 0; k < chunks; ++k) {
    first[k] = np;
    for (uint32_t o = k * kDepthChunk, end = o + kDepthChunk < p ? o + kDepthChunk : p; o < end;) {
      const uint32_t i = o / run, t = o % run, lim = (i + 1) * run < end ? (i + 1) * run : end;
      if (np == kMaxPieces) return false;
      pieces[np++] = {uint16_t(i), uint16_t(t), uint8_t(lim - o), uint8_t(o - k * kDepthChunk)};
      o = lim;
    }
  }
  first[chunks] = np;
  return true;
}

void im2col_b(const CroutonRegion& out, const uint8_t* in, const Im2colShape& s) {
  const uint32_t p = s.patch();
  const uint32_t chunks = (p + kDepthChunk - 1) / kDepthChunk;
  Piece pieces[kMaxPieces];
  uint32_t first[kMaxPieces + 1];
  const bool table = chunks <= kMaxPieces && patch_pieces(s, pieces, first, chunks);
  const uint8_t* rows[kMaxRows];
  const uint32_t step = s.sw * s.cin;
  for (uint32_t oh = 0; oh < out.height(); ++oh) {
    if (!table) {
      for_row_slots(out, oh, out.width(),
                    [&](uint8_t* slot, uint32_t ow, uint32_t k) { patch_slot_b(slot, in, s, oh, ow, k); });
      continue;
    }
    for (uint32_t i = 0; i < s.fh; ++i) {
      const uint32_t ih = oh * s.sh + i;
      rows[i] = ih < s.in_h ? in + ih * s.in_w * s.cin : nullptr;
    }
    for_row_slots(out, oh, out.width(), [&](uint8_t* slot, uint32_t ow, uint32_t k) {
      uint32_t filled = 0;
      for (uint32_t q = first[k]; q < first[k + 1]; ++q) {
        const Piece& c = pieces[q];
        if (rows[c.i]) copy_lanes(slot + c.at, rows[c.i] + ow * step + c.t, c.n);
        else std::memset(slot + c.at, 0, c.n);
        filled = c.at + c.n;
      }
      if (filled < kDepthChunk) std::memset(slot + filled, 0, kDepthChunk - filled);
    });
  }
}

void im2col_h(const CroutonRegion& out, const uint16_t* in, const Im2colShape& s) {
  const uint32_t run = s.fw * s.cin, p = s.patch();
  const uint32_t padded = (p + kDepthChunk - 1) / kDepthChunk * kDepthChunk;
  for (uint32_t oh = 0; oh < out.height(); ++oh)
    for (uint32_t ow = 0; ow < out.width(); ++ow) {
      for (uint32_t i = 0; i < s.fh; ++i) {
        const uint32_t ih = oh * s.sh + i;
        const uint16_t* row = ih < s.in_h ? in + (ih * s.in_w + ow * s.sw) * s.cin : nullptr;
        for (uint32_t t = 0; t < run; ++t) put<uint16_t>(out.at(oh, ow, i * run + t), row ? row[t] : 0);
      }
      for (uint32_t t = p; t < padded; ++t) put<uint16_t>(out.at(oh, ow, t), 0);
    }
}

template <uint32_t FH, uint32_t FW, uint32_t CIN, uint32_t S>
void fixed_b(const CroutonBatchDesc* out, const uint8_t* in, int32_t pitch, int32_t in_h, uint32_t cin = CIN) {
  const uint32_t c = cin ? cin : 1;
  im2col_b(region(out, 1), in, {uint32_t(in_h), uint32_t(pitch) / c, c, FH, FW, S, S});
}

template <uint32_t FH, uint32_t FW, uint32_t CIN, uint32_t S>
void fixed_h(const CroutonBatchDesc* out, const uint16_t* in, int32_t pitch, int32_t in_h) {
  im2col_h(region(out, 2), in, {uint32_t(in_h), uint32_t(pitch) / CIN, CIN, FH, FW, S, S});
}

void to_crouton_h_zero(const CroutonBatchDesc* out, const uint16_t* in) {
  flat_to_crouton<2>(region(out, 2), reinterpret_cast<const uint8_t*>(in), Pad::zero);
}

}  // namespace

ZP_API void im2col_u8(const CroutonBatchDesc* out, int32_t block_rows, const uint8_t* in, int32_t in_h, int32_t in_w,
                      int32_t cin, int32_t fh, int32_t fw, int32_t sh, int32_t sw) {
  const CroutonRegion r{out, CroutonGeom::u8_rows(uint32_t(block_rows))};
  im2col_b(r, in,
           {uint32_t(in_h), uint32_t(in_w), uint32_t(cin), uint32_t(fh), uint32_t(fw), uint32_t(sh), uint32_t(sw)});
}

ZP_API void im2col_u8_och_gt_32(const CroutonBatchDesc* out, int32_t block_rows, const uint8_t* in, int32_t in_h,
                                int32_t in_w, int32_t cin, int32_t fh, int32_t fw, int32_t sh, int32_t sw) {
  im2col_u8(out, block_rows, in, in_h, in_w, cin, fh, fw, sh, sw);
}

ZP_API void im2col_u16(const CroutonBatchDesc* out, const uint16_t* in, int32_t in_h, int32_t in_w, int32_t cin,
                       int32_t fw, int32_t fh, int32_t sh, int32_t sw) {
  im2col_h(region(out, 2), in,
           {uint32_t(in_h), uint32_t(in_w), uint32_t(cin), uint32_t(fh), uint32_t(fw), uint32_t(sh), uint32_t(sw)});
}

// The fixed shapes: the general body with the window, channels and strides built in.
#define ZP_IM2COL_B(name, fh, fw, cin, s)                                                               \
  ZP_API void name(const CroutonBatchDesc* out, const uint8_t* in, int32_t pitch, int32_t in_h, int32_t) { \
    fixed_b<fh, fw, cin, s>(out, in, pitch, in_h);                                                      \
  }
#define ZP_IM2COL_H(name, fh, fw, cin, s)                                                                \
  ZP_API void name(const CroutonBatchDesc* out, const uint16_t* in, int32_t pitch, int32_t in_h, int32_t) { \
    fixed_h<fh, fw, cin, s>(out, in, pitch, in_h);                                                       \
  }
ZP_IM2COL_B(im2col_b_3x3x3_stride2, 3, 3, 3, 2)
ZP_IM2COL_B(im2col_b_3x3x3_stride1, 3, 3, 3, 1)
ZP_IM2COL_B(im2col_b_3x3x1_stride2, 3, 3, 1, 2)
ZP_IM2COL_B(im2col_b_2x2x3_stride2, 2, 2, 3, 2)
ZP_IM2COL_B(im2col_b_8x8x1_stride8, 8, 8, 1, 8)
ZP_IM2COL_H(im2col_h_3x3x3_stride2, 3, 3, 3, 2)
ZP_IM2COL_H(im2col_h_3x3x3_stride1, 3, 3, 3, 1)
ZP_IM2COL_H(im2col_h_3x3x1_stride1, 3, 3, 1, 1)
ZP_IM2COL_H(im2col_h_2x2x1_stride2, 2, 2, 1, 2)
ZP_IM2COL_H(im2col_h_4x4x1_stride4, 4, 4, 1, 4)
#undef ZP_IM2COL_B
#undef ZP_IM2COL_H

// The 8x8 filter in the strips that im2col_weightsfp16 gives its weights:
// output (y, x) holds input rows 2y and 2y + 1, columns 8x to 8x + 7, at
// depth 8 r + c (16 values, zeros after), one strip per two input rows.
ZP_API void im2col_h_8x8x1_stride8(const CroutonBatchDesc* out, const uint16_t* in, int32_t pitch, int32_t in_h,
                                   int32_t) {
  im2col_h(region(out, 2), in, {uint32_t(in_h), uint32_t(pitch), 1, 2, 8, 2, 8});
}

// Any channel count: the word carries it.
ZP_API void im2col_b_4x4xn_stride4(const CroutonBatchDesc* out, const uint8_t* in, int32_t pitch, int32_t in_h,
                                   int32_t cin) {
  fixed_b<4, 4, 0, 4>(out, in, pitch, in_h, uint32_t(cin));
}

// Depths 1 to 16: each pixel at the start of its slot, zeros after it.
ZP_API void convert_to_crouton_h_dEQ1(const CroutonBatchDesc* out, const uint16_t* in) { to_crouton_h_zero(out, in); }
ZP_API void im2col_h_1x1x2_stride1(const CroutonBatchDesc* out, const uint16_t* in) { to_crouton_h_zero(out, in); }
ZP_API void im2col_h_1x1x3_stride1(const CroutonBatchDesc* out, const uint16_t* in) { to_crouton_h_zero(out, in); }
ZP_API void im2col_h_1x1x4_stride1(const CroutonBatchDesc* out, const uint16_t* in) { to_crouton_h_zero(out, in); }
ZP_API void convert_to_crouton_h_dEQ4to16(const CroutonBatchDesc* out, const uint16_t* in, const SarnVector*) {
  to_crouton_h_zero(out, in);
}
ZP_API void convert_to_crouton_h_dEQ64m(const CroutonBatchDesc* out, const uint16_t* in) {
  flat_to_crouton<2>(region(out, 2), reinterpret_cast<const uint8_t*>(in), Pad::repeat_first);
}
