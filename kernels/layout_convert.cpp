// Flat <-> crouton converters and their dispatch, the 1 x 1 flattening and the
// half to single widening.
#include "im2col_matmul.h"
#include "kernels/layout_internal.h"
#include "layout_convert.h"

using namespace sarn;

namespace {

// The 8-bit paths of convert_to_crouton_b.
void to_crouton_b_1x1(const CroutonRegion& r, const uint8_t* src) {
  const uint32_t d_n = r.depth();
  for (uint32_t k = 0; k < r.chunks(); ++k) {
    uint8_t* v = r.block(0, 0, k);  // row 0, column 0: the block's first vector
    const uint32_t n = d_n - k * kDepthChunk < kDepthChunk ? d_n - k * kDepthChunk : kDepthChunk;
    copy_lanes(v, src + k * kDepthChunk, n);
    std::memset(v + n, 0, kVectorBytes - n);
  }
}

// Missing columns of the last group of four, all chunks.
void zero_last_group_b(const CroutonRegion& r) {
  for (uint32_t h = 0; h < r.height(); ++h)
    for (uint32_t w = r.width(); w < round_up(r.width(), 4); ++w)
      for (uint32_t k = 0; k < r.chunks(); ++k) zero_slot<1>(r, h, w, k);
}

// Per-depth gather tables of the unit would pick bytes here; this body places
// each pixel at the start of its slot and zero-fills the rest.
void to_crouton_b_short(const CroutonRegion& r, int32_t block_rows, const uint8_t* src) {
  const uint32_t d_n = r.depth();
  if (d_n > 16 && d_n < 32) {
    // A unit window with unit strides puts each pixel at the start of its slot.
    im2col_u8(r.d, block_rows, src, int32_t(r.height()), int32_t(r.width()), int32_t(d_n), 1, 1, 1, 1);
    zero_last_group_b(r);
    return;
  }
  flat_to_crouton<1>(r, src, Pad::zero);
}

// Columns 2j and 2j + 1 of one row into a 16-bit vector pair slot.
void to_crouton_h_short(const CroutonBatchDesc* dst, const uint16_t* src) {
  switch (dst->depth) {
    case 1: convert_to_crouton_h_dEQ1(dst, src); return;
    case 2: im2col_h_1x1x2_stride1(dst, src); return;
    case 3: im2col_h_1x1x3_stride1(dst, src); return;
    case 4: im2col_h_1x1x4_stride1(dst, src); return;
    default: break;
  }
  if (dst->depth <= 16) {
    convert_to_crouton_h_dEQ4to16(dst, src, nullptr);
    return;
  }
  flat_to_crouton<2>(region(dst, 2), reinterpret_cast<const uint8_t*>(src), Pad::zero);
}

// Exact widening of a binary16 value.
float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  const uint32_t e = (h >> 10) & 0x1F, m = h & 0x3FF;
  uint32_t bits;
  if (e == 0x1F) {
    bits = sign | 0x7F800000u | (m << 13);
  } else if (e != 0) {
    bits = sign | ((e + 112) << 23) | (m << 13);
  } else if (m == 0) {
    bits = sign;
  } else {
    // Subnormal: normalize the mantissa.
    uint32_t shift = 0;
    uint32_t mm = m;
    while (!(mm & 0x400)) {
      mm <<= 1;
      ++shift;
    }
    bits = sign | ((113 - shift) << 23) | ((mm & 0x3FF) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

ZP_API void convert_to_crouton_b(const CroutonBatchDesc* dst, int32_t block_rows, const uint8_t* src) {
  const CroutonRegion r{dst, CroutonGeom::u8_rows(uint32_t(block_rows))};
  if (dst->height == 1 && dst->width == 1) {
    to_crouton_b_1x1(r, src);
  } else if (dst->depth <= 32) {
    to_crouton_b_short(r, block_rows, src);
  } else {
    // Depth 64 has whole chunks: its specialization and the general body agree.
    flat_to_crouton<1>(r, src, Pad::source);
  }
}

ZP_API void convert_to_crouton_h_wrapper(const CroutonBatchDesc* dst, const uint16_t* src) {
  if (dst->depth <= 32) {
    to_crouton_h_short(dst, src);
  } else if (dst->depth % 64 == 0) {
    convert_to_crouton_h_dEQ64m(dst, src);
  } else {
    convert_to_crouton_h(dst, src);
  }
}

ZP_API void convert_to_crouton_h(const CroutonBatchDesc* dst, const uint16_t* src) {
  flat_to_crouton<2>(region(dst, 2), reinterpret_cast<const uint8_t*>(src), Pad::source);
}

ZP_API void convert_to_h1wide_crouton_h(const CroutonBatchDesc* dst, const uint16_t* src) {
  const CroutonRegion r{dst, CroutonGeom::wide16()};
  flat_to_crouton<2>(r, reinterpret_cast<const uint8_t*>(src), dst->depth <= 32 ? Pad::zero : Pad::source);
}

ZP_API void convert_from_h1wide_crouton_h(uint16_t* dst, const CroutonBatchDesc* src, int32_t pitch) {
  crouton_to_flat<2>(reinterpret_cast<uint8_t*>(dst), CroutonRegion{src, CroutonGeom::wide16()}, pitch * 2);
}

namespace {

bool aligned128(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 127) == 0; }

}  // namespace

// The unit's depth specializations (up to 16, 32 and 64 channels) differ only
// in how many pixels one vector store carries; here they share the row body.
ZP_API void convert_from_crouton_b(uint8_t* dst, const CroutonBatchDesc* src, int32_t block_rows, int32_t pitch) {
  const uint32_t d = src->depth;
  if (d > 64 && d % 128 == 0 && aligned128(dst) && pitch % 128 == 0 && src->width % 4 == 0) {
    convert_from_crouton_b_align(dst, src, block_rows, pitch);
  } else {
    convert_from_crouton_b_wrapper(dst, src, block_rows, pitch);
  }
}

ZP_API void convert_from_crouton_h(uint16_t* dst, const CroutonBatchDesc* src, int32_t pitch) {
  crouton_to_flat<2>(reinterpret_cast<uint8_t*>(dst), region(src, 2), pitch * 2);
}

// The aligned, depth-128 and general paths of the unit store the same
// elements; the host walks the rows once.
ZP_API void copy_from_h1wide_crouton_h(uint16_t* dst, const CroutonBatchDesc* src, int32_t pitch) {
  convert_from_h1wide_crouton_h(dst, src, pitch);
}

ZP_API void convert_from_crouton_b_wrapper(uint8_t* dst, const CroutonBatchDesc* src, int32_t block_rows,
                                           int32_t pitch) {
  crouton_to_flat<1>(dst, CroutonRegion{src, CroutonGeom::u8_rows(uint32_t(block_rows))}, pitch);
}

ZP_API void convert_from_crouton_b_align(uint8_t* dst, const CroutonBatchDesc* src, int32_t block_rows,
                                         int32_t pitch) {
  // Whole chunks and groups of four columns: every store is a whole vector.
  const CroutonRegion r{src, CroutonGeom::u8_rows(uint32_t(block_rows))};
  const uint32_t pixel = src->depth;
  for (uint32_t h = 0; h < src->height; ++h) {
    uint8_t* drow = advance(dst, int32_t(h) * pitch);
    for (uint32_t w = 0; w < src->width; ++w)
      for (uint32_t k = 0; k < r.chunks(); k += 4) {
        uint8_t* d = drow + w * pixel + k * kDepthChunk;
        for (uint32_t q = 0; q < 4; ++q) copy_lanes(d + q * kDepthChunk, r.slot(h, w, k + q), kDepthChunk);
      }
  }
}

ZP_API void convert_from_crouton_w(uint32_t* dst, const CroutonBatchDesc* src, int32_t pitch) {
  crouton_to_flat<4>(reinterpret_cast<uint8_t*>(dst), region(src, 4), pitch * 4);
}

ZP_API void flatten_crouton_b_1x1(uint8_t* dst, const uint32_t* table, int32_t depth, int32_t batches) {
  if (depth <= 0) return;
  const uint32_t d_n = uint32_t(depth), chunks = (d_n + kDepthChunk - 1) / kDepthChunk;
  for (int32_t b = 0; b < batches; ++b) {
    uint8_t* out = dst + uint32_t(b) * d_n;
    for (uint32_t k = 0; k < chunks; ++k) {
      const uint8_t* blk = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(table[uint32_t(b) * chunks + k]));
      const uint32_t n = d_n - k * kDepthChunk < kDepthChunk ? d_n - k * kDepthChunk : kDepthChunk;
      copy_lanes(out + k * kDepthChunk, blk, n);
    }
  }
}

ZP_API void convert_cast_from_crouton_h_17to32(float* dst, const CroutonBatchDesc* src, int32_t pitch) {
  const CroutonRegion r = region(src, 2);
  for (uint32_t h = 0; h < src->height; ++h)
    for (uint32_t w = 0; w < src->width; ++w) {
      float* out = dst + h * uint32_t(pitch) + w * src->depth;
      for (uint32_t c = 0; c < src->depth; ++c) out[c] = half_to_float(get<uint16_t>(r.at(h, w, c)));
    }
}
