// Float16 multiply and the zero fill.
#include "ops/elementwise/fp16_mul.h"

#include <algorithm>
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/null_blocks.h"
#include "fp16_elementwise.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"
#include "ops/elementwise/fp16_add.h"
#include "ops/common/fp16_tile_walk.h"
#include "ops/elementwise/fp16_walk_mixes.h"

namespace {

constexpr char kLogFile[] = "fp16_mul";
// The status the header promises for short operands. Both users return it before their first
// write, so a refused call leaves the output untouched.
constexpr GraphStatus kRefused = 2;

namespace fp16 = trisk::ops_int::fp16;
using trisk::ops_int::count_of;
using trisk::ops_int::dims_of;
using trisk::ops_int::dims4;

// The lane product as a functor, so the no-broadcast fallback and the registered tile walk compute
// with the same fp16::mul as the flat and special loops.
struct mul_lane {
  uint16_t operator()(uint16_t a, uint16_t b) const { return fp16::mul(a, b); }
};

// Elements a flat operand holds: its dims' count, no more than its storage.
template <class T>
uint64_t held(T const& t) {
  // A missing block counts as zero elements, so such a tensor fails any nonzero demand. Otherwise
  // the smaller count wins: dims of 140 elements over storage for 128 give 128.
  return trisk::has_null_block(t) ? 0 : std::min<uint64_t>(count_of(dims_of(t)), t.total_storage_elements());
}

// out = a x (the factor vector f, 64 lanes) over n vectors of a block (two
// vectors a row).
void scale_vectors(uint16_t* out, uint16_t const* a, uint16_t const* f, unsigned n) {
  // The same 64 factors serve all n vectors, so a caller whose factors change from vector to
  // vector must pass n = 1 and refill f each time.
  for (unsigned v = 0; v < n; ++v)
    for (unsigned l = 0; l < 64; ++l) out[v * 64 + l] = fp16::mul(a[v * 64 + l], f[l]);
}

template <class T>
bool blocks_present(T const& t, unsigned n) {
  // The null test covers the whole table, not just the first n entries: one missing block past n
  // also fails.
  return t.blocktab_len() >= n && !trisk::has_null_block(t);
}

}  // namespace

template <class TO, class TA, class TB>
GraphStatus fp16_mul_no_broadcast_multitype(TO& out, TA const& a, TB const& b, Int32Tensor const& mask) {
  // The kernel takes no mask and multiplies whole blocks, padding lanes included, so it runs just
  // when dims, block counts and start positions agree and no block is missing. One block count,
  // the output's, then serves all three tables. Anything else, true broadcasting included, goes to
  // the walk, which does take the mask.
  if (trisk::fp16_add::block_kernel_serves(out, a, b)) {
    mul_fp16_crouton(trisk::fp16_add::out_table(out), trisk::fp16_add::in_table(a), trisk::fp16_add::in_table(b),
                     static_cast<int32_t>(out.blocktab_len()));
    return 0;
  }
  OPLOG_WARN("fp16/bf16 no_broadcast falling back to tile impl!");
  return trisk::fp16_walk::binary_by_tiles(out, a, b, mask, mul_lane{});
}

template <class T>
GraphStatus fp16_mul_no_broadcast(T& out, T const& a, T const& b, Int32Tensor const& mask) {
  return fp16_mul_no_broadcast_multitype(out, a, b, mask);
}

template <class TO, class TA, class TB>
GraphStatus elementwise_mul_by_tiles_fp16(TO& out, TA const& a, TB const& b, Int32Tensor const& mask) {
  return trisk::fp16_walk::binary_by_tiles(out, a, b, mask, mul_lane{});
}

template <class TO, class TA, class TB>
GraphStatus fp16_mul_flat_impl(TO& out, TA const& a, TB const& b, Int32Tensor const&) {
  const uint64_t n = count_of(dims_of(out));
  // Mended: the body reads a and b for the output's count; an operand that
  // holds fewer elements is refused before anything is written.
  if (held(a) < n || held(b) < n || held(out) < n) {
    OPLOG_ERROR("Mul.fp16_flat: %u elements to write, a holds %u, b holds %u", unsigned(n), unsigned(held(a)),
                unsigned(held(b)));
    return kRefused;
  }
  auto* po = static_cast<uint16_t*>(out.raw_data());
  auto const* pa = static_cast<uint16_t const*>(const_cast<TA&>(a).raw_data());
  auto const* pb = static_cast<uint16_t const*>(const_cast<TB&>(b).raw_data());
  // The vector body: whole groups of 64, then the masked last store.
  for (uint64_t i = 0; i < n; ++i) po[i] = fp16::mul(pa[i], pb[i]);
  return 0;
}

template <class T>
GraphStatus fp16_mul_crouton_special(T& out, T const& a, T const& b, Int32Tensor const&) {
  const dims4 dout = dims_of(out), dbv = dims_of(b);
  // Blocks needed to span the depth, 32 channels each: depth 40 gives 2. Both modes index b
  // through this number, which relies on the blocks of one position lying next to each other in
  // the table.
  const unsigned db = (dout[3] + 31) / 32;
  // Depth 0 has nothing to scale, and leaving here keeps the divisions and the remainder by db
  // below defined.
  if (db == 0) return 0;
  const unsigned nblocks = out.blocktab_len();
  // Taken once for all blocks: height 3 scales 3 rows of each block and leaves the other 5 as they
  // were, while height 12 scales all 8 rows everywhere, padding rows of the last blocks included.
  const unsigned rows = std::min(dout[1], 8u);
  // b's batch is not examined: per channel, batch 0's factors serve every
  // batch of the output.
  const bool per_channel = dbv[1] == 1 && dbv[2] == 1 && dbv[3] == dout[3];
  // Mended: a b with fewer blocks than the mode reads (and an a with fewer
  // than the output's) is refused before anything is written.
  const unsigned b_needs = per_channel ? db : (nblocks + db - 1) / db;
  if (!blocks_present(a, nblocks) || !blocks_present(b, b_needs) || trisk::has_null_block(out)) {
    OPLOG_ERROR("Mul.fp16_special: the output has %u blocks, a %u, b %u of the %u the mode reads", nblocks,
                a.blocktab_len(), b.blocktab_len(), b_needs);
    return kRefused;
  }
  auto* const* to = trisk::fp16_add::out_table(out);
  auto const* const* ta = trisk::fp16_add::in_table(a);
  auto const* const* tb = trisk::fp16_add::in_table(b);
  alignas(128) uint16_t f[64];
  if (per_channel) {
    for (unsigned k = 0; k < nblocks; ++k) {
      // With db = 2, output block 5 takes b's block 1, channels 32 to 63; the remainder restarts
      // the channel blocks at each new position.
      uint16_t const* bv = tb[k % db];
      // Lanes 2i and 2i + 1 of the first vector: columns 0 and 1 of channel i.
      for (unsigned i = 0; i < 32; ++i) f[2 * i] = f[2 * i + 1] = bv[2 * i];
      // The factors hold for every row and column of the block, so one fill of f covers all its
      // vectors, two per row.
      scale_vectors(to[k], ta[k], f, rows * 2);
    }
    return 0;
  }
  for (unsigned k = 0; k < nblocks; ++k) {
    // The quotient, not the remainder: with db = 2, output blocks 4 and 5 both read b's block 2,
    // since they differ in channels alone.
    uint16_t const* bb = tb[k / db];
    for (unsigned v = 0; v < rows * 2; ++v) {
      // Channel 0 of the even and of the odd column of this vector.
      for (unsigned i = 0; i < 32; ++i) {
        // Vector v holds row v / 2 and one column pair, with even and odd columns interleaved. For
        // v = 3, halfwords 192 and 193 are row 1, columns 2 and 3; each is spread over the 32
        // channels of its own column, so f must be rebuilt for every vector.
        f[2 * i] = bb[v * 64];
        f[2 * i + 1] = bb[v * 64 + 1];
      }
      scale_vectors(to[k] + v * 64, ta[k] + v * 64, f, 1);
    }
  }
  return 0;
}

GraphStatus zero_mul(Tensor& out) {
  auto const [dims, rank] = out.get_dims();
  // Axes beyond the rank keep extent 1, so their loops run once and a scalar still gets its single
  // write. A zero extent writes nothing.
  unsigned e[4] = {1, 1, 1, 1};
  for (unsigned i = 0; i < rank && i < 4; ++i) e[i] = dims[i];
  long idx[8] = {};
  for (unsigned i0 = 0; i0 < e[0]; ++i0)
    for (unsigned i1 = 0; i1 < e[1]; ++i1)
      for (unsigned i2 = 0; i2 < e[2]; ++i2)
        for (unsigned i3 = 0; i3 < e[3]; ++i3) {
          idx[0] = i0;
          idx[1] = i1;
          idx[2] = i2;
          idx[3] = i3;
          trisk::InterfaceRef ref{};
          // The address call also fills ref, which the write then goes through, so it has to come
          // first.
          void* p = out.element_addr(rank, idx, &ref);
          ref.write_float(p, 0.0f);
        }
  return 0;
}

namespace {

using trisk::fp16_walk::mix::CE;
using trisk::fp16_walk::mix::CT;
using trisk::fp16_walk::mix::FE;
using trisk::fp16_walk::mix::FT;

#define ZP_FP16_MUL_WALK_OP(TO, TA, TB, Name) trisk::op<Name, &elementwise_mul_by_tiles_fp16<TO, TA, TB>, 0x4>

}  // namespace

#define ZP_FP16_MUL_WALK_FN(TO, TA, TB, Unused) \
  template GraphStatus elementwise_mul_by_tiles_fp16<TO, TA, TB>(TO&, TA const&, TB const&, Int32Tensor const&)
// The list of type mixes that expands here also expands in the registration below, so each
// registered walk has its explicit instantiation. The fourth argument is a filler: the function
// macro ignores it, while the registration macro takes the op name there.
ZP_FP16_WALK_MIXES(ZP_FP16_MUL_WALK_FN, ZP_SEMICOLON, 0);
#undef ZP_FP16_MUL_WALK_FN
template GraphStatus fp16_mul_no_broadcast(CE&, CE const&, CE const&, Int32Tensor const&);
template GraphStatus fp16_mul_no_broadcast(CT&, CT const&, CT const&, Int32Tensor const&);
template GraphStatus fp16_mul_no_broadcast_multitype(CT&, CT const&, CE const&, Int32Tensor const&);
template GraphStatus fp16_mul_no_broadcast_multitype(CT&, CE const&, CT const&, Int32Tensor const&);
template GraphStatus fp16_mul_flat_impl(FE&, FE const&, FE const&, Int32Tensor const&);
template GraphStatus fp16_mul_flat_impl(FT&, FT const&, FT const&, Int32Tensor const&);
template GraphStatus fp16_mul_crouton_special(CE&, CE const&, CE const&, Int32Tensor const&);
template GraphStatus fp16_mul_crouton_special(CT&, CT const&, CT const&, Int32Tensor const&);

ZP_REGISTER_OPS(trisk::op_as<"q::Mul.fp16", "Mul.fp16_no_bc", &fp16_mul_no_broadcast<CE>, 0x4>,
                trisk::op_as<"q::Mul.fp16", "Mul.fp16_no_bc", &fp16_mul_no_broadcast<CT>, 0x4>,
                trisk::op_as<"q::Mul.fp16", "Mul.fp16_no_bc", &fp16_mul_no_broadcast_multitype<CT, CT, CE>, 0x4>,
                trisk::op_as<"q::Mul.fp16", "Mul.fp16_no_bc", &fp16_mul_no_broadcast_multitype<CT, CE, CT>, 0x4>,
                trisk::op_as<"q::Mul.fp16", "Mul.fp16_special", &fp16_mul_crouton_special<CE>, 0x4>,
                trisk::op_as<"q::Mul.fp16", "Mul.fp16_special", &fp16_mul_crouton_special<CT>, 0x4>,
                trisk::op_as<"q::Mul.fp16", "Mul.fp16_flat", &fp16_mul_flat_impl<FE, FE, FE>, 0x4>,
                trisk::op_as<"q::Mul.fp16", "Mul.fp16_flat", &fp16_mul_flat_impl<FT, FT, FT>, 0x4>,
                ZP_FP16_WALK_MIXES(ZP_FP16_MUL_WALK_OP, ZP_COMMA, "q::Mul.fp16"),
                trisk::op<"q::ZeroMul", &zero_mul, 0x4>);

#undef ZP_FP16_MUL_WALK_OP
