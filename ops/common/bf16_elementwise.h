#pragma once
// The bfloat16 binary elementwise engine: each element widened exactly to
// single precision, combined there, narrowed once by float_to_bf16_rne. Three
// ways over the tensors: the flat kernel on contiguous storage, the block
// walk over three croutons of one block geometry, and the broadcasting tile
// walk (shared with the float16 ops) for everything else.
#include <bit>
#include <cstdint>

#include "common/include/float16.h"
#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/op_log.h"
#include "engine/tensor/null_blocks.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/fp16_tile_walk.h"
#include "ops/common/op_util.h"

// Flat kernels: out[i] = a[i] op b[i] for i < n, nothing read or written past
// element n - 1 of any buffer; any alignment.
void bf16_add_flat_kernel(uint16_t* out, uint16_t const* a, uint16_t const* b, uint32_t n);
void bf16_mul_flat_kernel(uint16_t* out, uint16_t const* a, uint16_t const* b, uint32_t n);

namespace trisk::bf16_ew {

enum class Kind { add, sub, mul };

inline float widen(uint16_t h) { return std::bit_cast<float>(uint32_t{h} << 16); }

// float_to_bf16_rne in the form the vectorizer keeps in registers, the same
// value for every pattern: ties to even added to the whole pattern, which no
// finite or infinite magnitude carries into the sign bit (and so never needs
// the saturation); NaNs 0x7FA0.
inline uint16_t narrow(uint32_t f) {
  const uint32_t r = (f + 0x7FFFu + ((f >> 16) & 1u)) >> 16;
  return (f & 0x7FFFFFFFu) > 0x7F800000u ? uint16_t{0x7FA0} : static_cast<uint16_t>(r);
}

// One lane; a type so that the walks' lane loops inline it.
template <Kind K>
struct lane {
  uint16_t operator()(uint16_t a, uint16_t b) const {
    const float x = widen(a), y = widen(b);
    const float r = K == Kind::add ? x + y : K == Kind::sub ? x - y : x * y;
    return narrow(std::bit_cast<uint32_t>(r));
  }
};

// The broadcast word of the trailing "fi" operand: only bits 0 (first input
// broadcast) and 1 (second) of the low half of its element 0 mean anything.
inline uint32_t broadcast_bits(Int32Tensor const& word) { return fp16_walk::mask_bits(word) & 3u; }

// The tile walk of op over out's index space (inputs broadcast as the word
// says, a 1x1x1x1 input as a scalar in its own operand place). Every tile
// store is kept inside the output's dims, so a graph whose output is smaller
// than the inputs' extent writes nothing beyond it.
template <Kind K, class TO, class TA, class TB>
GraphStatus by_tiles(TO& out, TA const& a, TB const& b, Int32Tensor const& word) {
  return fp16_walk::binary_by_tiles(out, a, b, word, lane<K>{}, /*clip_to_out=*/true);
}

// The in-block halfword of a crouton's element (0, 0, 0, 0), from its start
// offsets (h mod 8, w mod 4, d mod 32).
template <class T>
uint32_t block_start(T const& t) {
  auto const* s = t.shape_ptr();
  const uint32_t h = s->pad[1] % 8, w = s->pad[2] % 4, d = s->pad[3] % 32;
  return 128 * h + 64 * (w / 2) + 2 * d + (w % 2);
}

// Whether the three croutons share block count and in-block start, so block i
// of each holds the same positions.
template <class T>
bool same_block_geometry(T const& out, T const& a, T const& b) {
  return out.blocktab_len() == b.blocktab_len() && block_start(out) == block_start(a) &&
         block_start(b) == block_start(out) && a.blocktab_len() == out.blocktab_len();
}

// Block by block over three croutons of one geometry (padding lanes computed
// like data); otherwise the warning and the tile walk. A tensor the graph
// left without a block goes to the walk too, which never touches it.
template <Kind K, class T>
GraphStatus block_walk(T& out, T const& a, T const& b, Int32Tensor const& word) {
  if (!same_block_geometry(out, a, b) || has_null_block(out) || has_null_block(a) || has_null_block(b)) {
    constexpr char kLogFile[] = "bf16_elementwise";
    OPLOG_WARN("fp16/bf16 no_broadcast falling back to tile impl!");
    return by_tiles<K>(out, a, b, word);
  }
  auto* const* po = reinterpret_cast<uint16_t* const*>(out.storage_word());
  auto const* const* pa = reinterpret_cast<uint16_t const* const*>(a.storage_word());
  auto const* const* pb = reinterpret_cast<uint16_t const* const*>(b.storage_word());
  const unsigned n = out.blocktab_len();
  const lane<K> op;
  for (unsigned i = 0; i < n; ++i) {
    uint16_t* o = po[i];
    uint16_t const* x = pa[i];
    uint16_t const* y = pb[i];
#pragma GCC ivdep  // lane k reads lane k alone: in place is fine
    for (unsigned k = 0; k < 1024; ++k) o[k] = op(x[k], y[k]);
  }
  return 0;
}

// Whether a flat kernel over n elements stays inside all three tensors: the
// same dims (n of them) and storage for each.
template <class TO, class TA, class TB>
bool flat_kernel_fits(TO const& out, TA const& a, TB const& b) {
  const ops_int::dims4 d = ops_int::dims_of(out);
  return ops_int::dims_of(a) == d && ops_int::dims_of(b) == d && ops_int::storage_covers_dims(out) &&
         ops_int::storage_covers_dims(a) && ops_int::storage_covers_dims(b);
}

template <class T>
uint16_t* flat_halves(T const& t) {
  return static_cast<uint16_t*>(const_cast<T&>(t).raw_data());
}

}  // namespace trisk::bf16_ew
