// The flat window copy with padding, planned as whole-region moves: a pixel
// repack, a depth gather, or per batch contiguous fills for the pad rows and
// batches, strided fills for the column margins and one 2-D or 3-D copy of
// the valid region (row by row only when the depth itself is padded).
#include "slice_pad_copy.h"

#include <algorithm>

#include "memory_movers.h"

namespace {

// One dimension of the window: pad positions before the input, positions
// inside it and pad positions after it (lead + valid + trail = extent).
struct Span {
  int64_t lead, valid, trail;
};

Span span(int64_t delta, int64_t in, int64_t out) {
  const int64_t start = std::max<int64_t>(delta, 0), end = std::min<int64_t>(in, delta + out);
  Span s;
  s.lead = std::min<int64_t>(std::max<int64_t>(-delta, 0), out);
  s.valid = std::max<int64_t>(end - start, 0);
  s.trail = out - s.lead - s.valid;
  return s;
}

void fill_bytes(uint8_t* dst, uint32_t fill, int64_t n) {
  if (n > 0) vmemset_32_2d_asm(dst, fill, static_cast<int32_t>(n), 1, 0);
}

void fill_rows(uint8_t* dst, uint32_t fill, int64_t width, int64_t rows, int64_t stride) {
  if (width > 0 && rows > 0)
    vmemset_32_2d_general_asm(dst, fill, static_cast<int32_t>(width), static_cast<int32_t>(rows),
                              static_cast<int32_t>(stride));
}

int32_t i32(int64_t v) { return static_cast<int32_t>(v); }

}  // namespace

int slice_pad_copy_4d(slice_pad_params const& p, uint32_t const pos_in[4], uint32_t const pos_out[4],
                      uint32_t const out_dims[4]) {
  const int64_t es = p.es;
  const int64_t ib = p.ib, ih = p.ih, iw = p.iw, id = p.id;
  const int64_t ob = out_dims[0], oh = out_dims[1], ow = out_dims[2], od = out_dims[3];
  const int64_t db = int64_t{pos_out[0]} - pos_in[0], dh = int64_t{pos_out[1]} - pos_in[1];
  const int64_t dw = int64_t{pos_out[2]} - pos_in[2], dd = es * pos_out[3] - es * pos_in[3];
  const int64_t ro = es * od, ri = es * id;
  auto* out = static_cast<uint8_t*>(p.out);
  auto const* in = static_cast<uint8_t const*>(p.in);

  const bool b_whole = db == 0 && ob == ib, h_whole = dh == 0 && oh == ih, w_whole = dw == 0 && ow == iw;
  const Span depth = span(dd, ri, ro);
  if (b_whole && h_whole && w_whole) {
    const int64_t pixels = ib * ih * iw;
    if (pos_in[3] == 0 && pos_out[3] == 0 && ri == 4 && ro == 3) {
      slice4to3(out, in, i32(4 * pixels));
      return 0;
    }
    if (pos_in[3] == 0 && pos_out[3] == 0 && ri == 3 && ro == 4) {
      copy3to4(out, in, i32(4 * pixels), static_cast<int32_t>(p.fill));
      return 0;
    }
    if (depth.valid == ro) {
      trisk::vmemcpy_2d_gather_asm(i32(ro), i32(pixels), out, in + dd, i32(ri));
      return 0;
    }
  }

  const Span bs = span(db, ib, ob);
  Span rs = span(dh, ih, oh), cs = span(dw, iw, ow);
  int64_t so = ro * ow, si = ri * iw;
  const int64_t bo = so * oh, bi = si * ih;
  if (h_whole && w_whole) {
    // Each batch is one row of all its pixels.
    rs = {0, 1, 0};
    cs = {0, ih * iw, 0};
    so = bo;
    si = bi;
  }
  const int64_t lc = cs.lead * ro, tc = cs.trail * ro;
  uint8_t* at = out;
  fill_bytes(at, p.fill, bs.lead * bo);
  at += bs.lead * bo;
  for (int64_t k = 0; k < bs.valid; ++k) {
    uint8_t const* base = in + (std::max<int64_t>(db, 0) + k) * bi;
    fill_bytes(at, p.fill, rs.lead * so);
    at += rs.lead * so;
    fill_rows(at, p.fill, lc, rs.valid, so);
    fill_rows(at + lc + cs.valid * ro, p.fill, tc, rs.valid, so);
    uint8_t const* src = base + std::max<int64_t>(dh, 0) * si + std::max<int64_t>(dw, 0) * ri + std::max<int64_t>(dd, 0);
    uint8_t* dst = at + lc;
    if (dd == 0 && ri == ro) {
      vmemcpy_2d_general_asm(i32(cs.valid * ro), i32(rs.valid), dst, i32(so), src, i32(si));
    } else if (depth.lead == 0 && depth.trail == 0 && depth.valid <= 256) {
      vmemcpy_3d_short_general(dst, src, i32(so), i32(si), i32(ro), i32(ri), i32(rs.valid), i32(cs.valid),
                               i32(depth.valid));
    } else {
      for (int64_t r = 0; r < rs.valid; ++r) {
        uint8_t* row = at + r * so;
        fill_rows(row + lc, p.fill, depth.lead, cs.valid, ro);
        if (depth.valid > 0)
          vmemcpy_2d_general_asm(i32(depth.valid), i32(cs.valid), row + lc + depth.lead, i32(ro), src + r * si,
                                 i32(ri));
        fill_rows(row + lc + depth.lead + depth.valid, p.fill, depth.trail, cs.valid, ro);
      }
    }
    at += rs.valid * so;
    fill_bytes(at, p.fill, rs.trail * so);
    at += rs.trail * so;
  }
  fill_bytes(at, p.fill, bs.trail * bo);
  return 0;
}
