// Rotary position embedding of float16 crouton tensors (rows heads, columns
// positions, channels the head dimension), block by block: split halves with
// cos and sin, or interleaved pairs with the packed xrot and yrot
// coefficients. The coefficients of a column come from the first row of the
// coefficient block of its column group. The four products are rounded to
// float16 before they are added; every batch is rotated.
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/fp16_lanes.h"
#include "ops/common/op_util.h"
#include "ops/rope/rope.h"

namespace {

// Walks both tensors in padded block coordinates, so that one set of indices finds matching input,
// output and coefficient blocks. Each form first runs check, which returns false before anything
// is written, and then hands each_block a lambda that rotates the leading depth chunks of one
// block position and leaves the remaining chunks to copy_chunks. A chunk is 32 channels deep;
// block finds its start, off finds a row and column inside it, and kStep moves along its channels.
// The lambdas rely on check for the extents and do no bounds tests of their own.
constexpr char kLogFile[] = "fp16_rope_crouton";

using trisk::ops_int::CroutonGrid;
using trisk::ops_int::dims_of;

namespace lanes = trisk::ops_int::fp16_lanes;

// Equal padded extents and equal padding in all four dimensions mean that the same block and
// in-block offset name the same element in both tensors. Comparing the visible extents alone would
// not show this.
template <class TC>
bool same_blocks(CroutonGrid<TC> const& a, CroutonGrid<TC> const& b) {
  for (unsigned i = 0; i < 4; ++i)
    if (a.max_dims[i] != b.max_dims[i] || a.pad[i] != b.pad[i]) return false;
  return true;
}

// The checks both forms make: x and out alike, R a multiple of `unit` inside
// the depth, coefficient tensors with blocks for every column group and the
// first `chunks` depth chunks.
template <class TC>
bool check(TC const& out, TC const& x, TC const& c1, TC const& c2, Int32Tensor const& rot, uint32_t unit,
           uint32_t chunks_per_r, uint32_t* R) {
  // R is written here and used by the caller afterwards, so it is meaningful only when check
  // returns true.
  if (!trisk::rope::param_word(rot, R)) {
    OPLOG_ERROR("RoPE FP16 crouton: the rotary dimension holds no element");
    return false;
  }
  CroutonGrid<TC> gx(x), go(out), g1(c1), g2(c2);
  // With unit 64 each half fills whole 32-channel chunks; with unit 32 the pairs do. R = 0 passes
  // as well: nothing is rotated and the chunks are copied.
  if (*R % unit != 0 || *R > dims_of(x)[3]) {
    OPLOG_ERROR("RoPE FP16 crouton: rotary dimension %u (a multiple of %u up to the depth %u)", *R, unit,
                dims_of(x)[3]);
    return false;
  }
  // The depth padding in front must be a multiple of 32, so that channel 0 opens a chunk.
  // Otherwise the halves or pairs would not line up with chunk borders.
  if (dims_of(out) != dims_of(x) || !same_blocks(gx, go) || !trisk::rope::has_blocks(x) ||
      !trisk::rope::has_blocks(out) || gx.pad[3] % 32 != 0) {
    OPLOG_ERROR("RoPE FP16 crouton: the output's blocks do not match the input's");
    return false;
  }
  // Coefficient chunks needed: R = 128 gives 2 in split form, one per 64 channels, and 4 in
  // interleaved form, where the packed tables hold a value for every channel.
  const uint32_t chunks = *R / unit * chunks_per_r;
  // Batch and row extents only have to be non-zero, because a missing batch falls back to 0 and
  // only row block 0 is read. Depth must also cover the input's leading padding chunks, since
  // coefficients are addressed with the same chunk index as the data.
  for (auto const* g : {&g1, &g2})
    if (g->max_dims[0] == 0 || g->max_dims[1] == 0 || g->max_dims[2] < gx.max_dims[2] ||
        g->depth_blocks < gx.pad[3] / 32 + chunks) {
      OPLOG_ERROR("RoPE FP16 crouton: coefficient blocks %ux%u for %u columns and %u chunks", g->max_dims[2],
                  g->depth_blocks, gx.max_dims[2], chunks);
      return false;
    }
  if (!trisk::rope::has_blocks(c1) || !trisk::rope::has_blocks(c2)) {
    OPLOG_ERROR("RoPE FP16 crouton: a coefficient tensor lacks blocks");
    return false;
  }
  return true;
}

// Converts block numbers into padded element coordinates, as entry_padded takes those, and follows
// the entry to the block's data. k counts 32-channel chunks, with padding included.
template <class TC>
uint16_t* block(CroutonGrid<TC> const& g, uint32_t pb, uint32_t rb, uint32_t cb, uint32_t k) {
  return static_cast<uint16_t*>(*g.entry_padded(pb, rb * TC::layout::block_rows, cb * TC::layout::block_cols, k * 32));
}

// Element offset of row r, column c, channel l inside a block. Callers ask for channel 0 and add
// kStep per channel.
template <class TC>
inline uint32_t off(uint32_t r, uint32_t c, uint32_t l) {
  return TC::layout::offset_in_block(r, c, l);
}
// Elements between channels d and d + 1 of a block row's column.
constexpr uint32_t kStep = F16CroutonTensor::layout::depth_step;
// The templates use one kStep for both memory classes, so a layout that differed between them must
// not compile.
static_assert(kStep == F16CroutonTensor_TCM::layout::depth_step);

// Whole blocks of every batch: f(padded batch, the coefficients' batch, row
// block, column block).
template <class TC, class F>
void each_block(CroutonGrid<TC> const& gx, CroutonGrid<TC> const& gc, uint32_t B, F const& f) {
  // The counts come from padded extents, so padding rows and columns inside the blocks are rotated
  // along with the data.
  const uint32_t rbs = gx.max_dims[1] / TC::layout::block_rows, cbs = gx.max_dims[2] / TC::layout::block_cols;
  for (uint32_t b = 0; b < B; ++b) {
    // cbatch is checked against the first coefficient tensor only. The second may have fewer
    // batches, so each lambda works out its own index for it.
    const uint32_t pb = b + gx.pad[0], cbatch = pb < gc.max_dims[0] ? pb : 0;
    for (uint32_t rb = 0; rb < rbs; ++rb)
      for (uint32_t cb = 0; cb < cbs; ++cb) f(pb, cbatch, rb, cb);
  }
}

// Depth chunks from `from` on copied unchanged.
template <class TC>
void copy_chunks(CroutonGrid<TC> const& go, CroutonGrid<TC> const& gx, uint32_t pb, uint32_t rb, uint32_t cb,
                 uint32_t from) {
  for (uint32_t k = from; k < gx.depth_blocks; ++k) {
    uint16_t* o = block(go, pb, rb, cb, k);
    uint16_t const* s = block(gx, pb, rb, cb, k);
    // 2048 bytes are the 1024 float16 elements of one chunk block. The pointer test leaves out
    // blocks shared by input and output.
    if (o != s) std::memcpy(o, s, 2048);
  }
}

}  // namespace

// Chunk k of the first half is rotated with chunk k + n of the second. For R = 128, n is 2, so
// chunks 0 and 1 pair with 2 and 3, and channel 5 with channel 69. The unnamed tensor operand is
// not read; a column's coefficients follow from its place.
template <class TC>
GraphStatus rope_crouton_impl_fp16(TC& out, TC const& x, TC const& cos, TC const& sin, Int32Tensor const&,
                                   Int32Tensor const& rot) {
  uint32_t R = 0;
  if (!check(out, x, cos, sin, rot, 64, 1, &R)) return 2;
  CroutonGrid<TC> gx(x), go(out), gc(cos), gs(sin);
  const uint32_t k0 = gx.pad[3] / 32, n = R / 64;
  constexpr uint32_t rows = TC::layout::block_rows, cols = TC::layout::block_cols;
  each_block(gx, gc, dims_of(x)[0], [&](uint32_t pb, uint32_t cbatch, uint32_t rb, uint32_t cb) {
    const uint32_t sbatch = pb < gs.max_dims[0] ? pb : 0;
    for (uint32_t k = 0; k < n; ++k) {
      // Row block 0 serves every row block, since heads at the same position share their angles.
      uint16_t const* C = block(gc, cbatch, 0, cb, k0 + k);
      uint16_t const* S = block(gs, sbatch, 0, cb, k0 + k);
      uint16_t const* x1 = block(gx, pb, rb, cb, k0 + k);
      uint16_t const* x2 = block(gx, pb, rb, cb, k0 + k + n);
      uint16_t* o1 = block(go, pb, rb, cb, k0 + k);
      uint16_t* o2 = block(go, pb, rb, cb, k0 + k + n);
      for (uint32_t c = 0; c < cols; ++c) {
        // Coefficients are widened once per column and reused for all rows of the block.
        float cv[32], sv[32];
        const uint32_t ce = off<TC>(0, c, 0);
        for (uint32_t l = 0; l < 32; ++l) {
          cv[l] = lanes::widen(C[ce + kStep * l]);
          sv[l] = lanes::widen(S[ce + kStep * l]);
        }
        for (uint32_t r = 0; r < rows; ++r) {
          const uint32_t e = off<TC>(r, c, 0);
          for (uint32_t l = 0; l < 32; ++l) {
            const float a = lanes::widen(x1[e + kStep * l]), bv = lanes::widen(x2[e + kStep * l]);
            // Both results are finished before either is stored, and the inputs are already held
            // in a and bv, so the output blocks may be the input blocks.
            const uint16_t y1 = lanes::narrow(lanes::round_trip(a * cv[l]) - lanes::round_trip(bv * sv[l]));
            const uint16_t y2 = lanes::narrow(lanes::round_trip(a * sv[l]) + lanes::round_trip(bv * cv[l]));
            o1[e + kStep * l] = y1;
            o2[e + kStep * l] = y2;
          }
        }
      }
    }
    copy_chunks(go, gx, pb, rb, cb, k0 + R / 32);
  });
  return 0;
}

// Both channels of a pair lie in the same chunk, so one input and one output block are enough per
// step and n counts R / 32 chunks.
template <class TC>
GraphStatus rope_crouton_intrl_impl_fp16(TC& out, TC const& x, TC const& xrot, TC const& yrot,
                                         Int32Tensor const& rot) {
  uint32_t R = 0;
  if (!check(out, x, xrot, yrot, rot, 32, 1, &R)) return 2;
  CroutonGrid<TC> gx(x), go(out), gxr(xrot), gyr(yrot);
  const uint32_t k0 = gx.pad[3] / 32, n = R / 32;
  constexpr uint32_t rows = TC::layout::block_rows, cols = TC::layout::block_cols;
  each_block(gx, gxr, dims_of(x)[0], [&](uint32_t pb, uint32_t xbatch, uint32_t rb, uint32_t cb) {
    const uint32_t ybatch = pb < gyr.max_dims[0] ? pb : 0;
    for (uint32_t k = 0; k < n; ++k) {
      uint16_t const* X = block(gxr, xbatch, 0, cb, k0 + k);
      uint16_t const* Y = block(gyr, ybatch, 0, cb, k0 + k);
      uint16_t const* in = block(gx, pb, rb, cb, k0 + k);
      uint16_t* o = block(go, pb, rb, cb, k0 + k);
      for (uint32_t c = 0; c < cols; ++c) {
        // The coefficients of channels 2i and 2i + 1 of this column.
        float x0[16], x1[16], y0[16], y1[16];
        const uint32_t ce = off<TC>(0, c, 0);
        for (uint32_t i = 0; i < 16; ++i) {
          x0[i] = lanes::widen(X[ce + kStep * 2 * i]);
          x1[i] = lanes::widen(X[ce + kStep * (2 * i + 1)]);
          y0[i] = lanes::widen(Y[ce + kStep * 2 * i]);
          y1[i] = lanes::widen(Y[ce + kStep * (2 * i + 1)]);
        }
        for (uint32_t r = 0; r < rows; ++r) {
          const uint32_t e = off<TC>(r, c, 0);
          for (uint32_t i = 0; i < 16; ++i) {
            const uint32_t e0 = e + kStep * 2 * i, e1 = e + kStep * (2 * i + 1);
            const float a = lanes::widen(in[e0]), bv = lanes::widen(in[e1]);
            // Both results are plain sums because the minus sign of the sine is expected in the
            // xrot coefficients: (cos, -sin) gives a·cos + bv·(-sin).
            const uint16_t v0 = lanes::narrow(lanes::round_trip(a * x0[i]) + lanes::round_trip(bv * x1[i]));
            const uint16_t v1 = lanes::narrow(lanes::round_trip(a * y0[i]) + lanes::round_trip(bv * y1[i]));
            o[e0] = v0;
            o[e1] = v1;
          }
        }
      }
    }
    copy_chunks(go, gx, pb, rb, cb, k0 + n);
  });
  return 0;
}

namespace {
using CE = F16CroutonTensor;
using CET = F16CroutonTensor_TCM;
}  // namespace

template GraphStatus rope_crouton_impl_fp16<CE>(CE&, CE const&, CE const&, CE const&, Int32Tensor const&,
                                                Int32Tensor const&);
template GraphStatus rope_crouton_intrl_impl_fp16<CE>(CE&, CE const&, CE const&, CE const&, Int32Tensor const&);

// Within one instance all float tensors share a single memory class, unlike the flat form, where
// tables and data may differ.
ZP_REGISTER_OPS(trisk::op<"q::rope.fp16.crouton", &rope_crouton_impl_fp16<CE>>,
                trisk::op<"q::rope.fp16.crouton", &rope_crouton_impl_fp16<CET>>,
                trisk::op<"q::rope.fp16.crouton.intrl", &rope_crouton_intrl_impl_fp16<CE>>,
                trisk::op<"q::rope.fp16.crouton.intrl", &rope_crouton_intrl_impl_fp16<CET>>);
