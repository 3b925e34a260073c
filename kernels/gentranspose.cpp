// The generic transpose engine: one of six loop nests over the movers, the
// batched transposer or de-interleaving and interleaving code of its own.
#include "gentranspose.h"

#include "kernel_log.h"
#include "kernels/sarn_vec.h"
#include "memory_movers.h"

using namespace sarn;

namespace {

// A transpose is run from a flat array of int32 words that holds the strategy code, the outer loop
// and a table of dimension rows. The entry point switches on the code: strategies 2 and 3 walk the
// outer positions through a shared nest and hand the inner two rows to strided movers, 4 goes to
// the batched routine at the end, and 5 and 6 regroup elements with loops specialised by element
// size and plane count. No state outlives a call.
constexpr const char* kFile = "gentranspose";
constexpr int32_t kScratchBytes = 16384;

struct Dim {
  int32_t count, src_stride, dst_stride;
};

// A view that does not own the words, so the array must outlive it. Words 3, 4 and 5 have no
// accessor: the byte count of a plain copy, then the outer source and outer destination strides.
struct Plan {
  const int32_t* w;
  int32_t strategy() const { return w[0]; }
  int32_t ndims() const { return w[1]; }
  int32_t outer() const { return w[2]; }
  int32_t elem() const { return w[6]; }
  // Row r starts at word 9 + 3r, so row 2 is words 15 to 17. Row 0 is the innermost.
  Dim dim(int r) const { return {w[9 + 3 * r], w[10 + 3 * r], w[11 + 3 * r]}; }
};

// Calls body(dst, src) for every position of the outer loop and of dimension
// rows 3 and 2 when the plan uses them.
template <typename Body>
void outer_nest(const Plan& p, uint8_t* dst, const uint8_t* src, Body body) {
  // A row the plan lacks becomes count 1 with zero strides, so its loop runs once without moving
  // the pointers and its words are not read.
  const Dim d3 = p.ndims() == 5 ? p.dim(3) : Dim{1, 0, 0};
  const Dim d2 = p.ndims() >= 4 ? p.dim(2) : Dim{1, 0, 0};
  for (int32_t o = 0; o < p.outer(); ++o) {
    uint8_t* d_o = advance(dst, o * p.w[5]);
    const uint8_t* s_o = advance(src, o * p.w[4]);
    for (int32_t a = 0; a < d3.count; ++a)
      for (int32_t b = 0; b < d2.count; ++b)
        body(advance(d_o, a * d3.dst_stride + b * d2.dst_stride), advance(s_o, a * d3.src_stride + b * d2.src_stride));
  }
}

template <uint32_t E>
SARN_INLINE void move(uint8_t* d, const uint8_t* s) {
  if constexpr (E == 1) *d = *s;
  else if constexpr (E == 2) store_scalar(d, load_scalar<uint16_t>(s));
  else if constexpr (E == 4) store_scalar(d, load_scalar<uint32_t>(s));
  else if constexpr (E == 8) store_scalar(d, load_scalar<uint64_t>(s));
  else std::memcpy(d, s, E);
}

// Interleaved rows of k planes of p bytes: element j of every group of k is
// plane j's. Split (strategy 5) or join (strategy 6).
template <uint32_t E, uint32_t K, bool kSplit>
void planes_fixed(uint8_t* dst, const uint8_t* src, uint32_t p, int32_t rows) {
  // With K = 3, E = 1 and p = 4, a split takes source byte 5 (g = 1, j = 2) to destination byte 2
  // * 4 + 1 = 9; a join takes 9 back to 5. Source and destination must not overlap, since writes
  // land on elements still to be read.
  const uint32_t n = p / E;
  for (int32_t r = 0; r < rows; ++r, dst += K * p, src += K * p)
    for (uint32_t g = 0; g < n; ++g)
      for (uint32_t j = 0; j < K; ++j) {
        if constexpr (kSplit) move<E>(dst + j * p + g * E, src + (g * K + j) * E);
        else move<E>(dst + (g * K + j) * E, src + j * p + g * E);
      }
}

template <uint32_t K, bool kSplit>
void planes_k(uint8_t* dst, const uint8_t* src, uint32_t e, uint32_t p, int32_t rows) {
  // Turns the run-time size into a constant, so that each move has a fixed width. Sizes not listed
  // run as 64, so e must be one of these powers of two.
  switch (e) {
    case 1: return planes_fixed<1, K, kSplit>(dst, src, p, rows);
    case 2: return planes_fixed<2, K, kSplit>(dst, src, p, rows);
    case 4: return planes_fixed<4, K, kSplit>(dst, src, p, rows);
    case 8: return planes_fixed<8, K, kSplit>(dst, src, p, rows);
    case 16: return planes_fixed<16, K, kSplit>(dst, src, p, rows);
    case 32: return planes_fixed<32, K, kSplit>(dst, src, p, rows);
    default: return planes_fixed<64, K, kSplit>(dst, src, p, rows);
  }
}

template <bool kSplit>
void planes(uint8_t* dst, const uint8_t* src, uint32_t k, uint32_t e, uint32_t p, int32_t rows) {
  // Any k other than 2 or 3 runs as 4; the caller checks the range first.
  if (k == 2) planes_k<2, kSplit>(dst, src, e, p, rows);
  else if (k == 3) planes_k<3, kSplit>(dst, src, e, p, rows);
  else planes_k<4, kSplit>(dst, src, e, p, rows);
}

int unsupported(const Plan& p, int line) {
  if (line == 356)
    KLOG(0, kFile,
         "%s:356::ERROR:Attempted transpose operation with strategy code %d and output shape [%d .. %d %d %d] is "
         "unsupported.",
         p.strategy(), p.outer(), p.w[12], p.w[9], p.w[6]);
  else
    KLOG(0, kFile,
         "%s:376::ERROR:Attempted transpose operation with strategy code %d and output shape [%d .. %d %d %d] is "
         "unsupported.",
         p.strategy(), p.outer(), p.w[12], p.w[9], p.w[6]);
  return 255;
}

}  // namespace

// Returns 0 when the work is done and 255, with nothing written, for an unknown strategy or a
// plane count outside 2 to 4.
ZP_API int gentranspose_run(const int32_t* plan, void* dst, const void* src) {
  const Plan p{plan};
  KLOG(11, kFile, "%s:320:execute transpose: strat = %d; rows = %d; out_shape = [%d .. %d %d %d]", plan[0], plan[1],
       plan[2], plan[12], plan[9], plan[6]);
  uint8_t* d = byte_ptr(dst);
  const uint8_t* s = byte_ptr(src);
  switch (p.strategy()) {
    case 1:
      vmemcpy_h(d, s, plan[3]);
      return 0;
    case 2: {
      const Dim r0 = p.dim(0), r1 = p.dim(1);
      outer_nest(p, d, s, [&](uint8_t* dd, const uint8_t* ss) {
        vmemcpy_3d_short_general(dd, ss, r1.dst_stride, r1.src_stride, r0.dst_stride, r0.src_stride, r1.count,
                                 r0.count, p.elem());
      });
      return 0;
    }
    case 3: {
      const Dim r0 = p.dim(0), r1 = p.dim(1);
      outer_nest(p, d, s, [&](uint8_t* dd, const uint8_t* ss) {
        for (int32_t i = 0; i < r1.count; ++i)
          vmemcpy_2d_general_asm(p.elem(), r0.count, advance(dd, i * r1.dst_stride), r0.dst_stride,
                                 advance(ss, i * r1.src_stride), r0.src_stride);
      });
      return 0;
    }
    case 4:
      gentranspose_bulk(plan, dst, src);
      return 0;
    case 5: {
      // The split reads row 1: its count is the number of planes and its destination stride the
      // plane size. The outer strides are not used, so rows must be packed k * p bytes apart on
      // both sides.
      const int32_t k = plan[12];
      if (k < 2 || k > 4) return unsupported(p, 356);
      planes<true>(d, s, uint32_t(k), uint32_t(p.elem()), uint32_t(plan[14]), p.outer());
      return 0;
    }
    case 6: {
      // The join mirrors this with row 0: its count and its source stride.
      const int32_t k = plan[9];
      if (k < 2 || k > 4) return unsupported(p, 376);
      planes<false>(d, s, uint32_t(k), uint32_t(p.elem()), uint32_t(plan[10]), p.outer());
      return 0;
    }
    default:
      KLOG(0, kFile, "%s:324::ERROR:Bad strategy code %d for execute_transpose", plan[0]);
      return 255;
  }
}

ZP_API void gentranspose_bulk(const int32_t* plan, void* dst, const void* src) {
  const Plan p{plan};
  alignas(128) uint8_t scratch[kScratchBytes];
  // Rows 0 to 2 are read whatever ndims says, so the plan must hold them.
  const Dim r0 = p.dim(0), r1 = p.dim(1), r2 = p.dim(2);
  const int32_t desc[8] = {r2.count,      r0.count,      r1.count,      p.elem(),
                           r0.src_stride, r2.src_stride, r1.dst_stride, r2.dst_stride};
  // The loops below would make this same single call at offset 0. Row 2 travels inside desc, which
  // leaves only the outer loop and row 3 to iterate here.
  if (p.outer() == 1 && p.ndims() == 4) {
    sarn_transpose_tiled(dst, src, scratch, desc);
    return;
  }
  const Dim r3 = p.ndims() == 5 ? p.dim(3) : Dim{1, 0, 0};
  for (int32_t o = 0; o < p.outer(); ++o)
    for (int32_t a = 0; a < r3.count; ++a)
      sarn_transpose_tiled(advance(byte_ptr(dst), o * plan[5] + a * r3.dst_stride),
                           advance(byte_ptr(src), o * plan[4] + a * r3.src_stride), scratch, desc);
}
