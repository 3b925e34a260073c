#pragma once
// Rotary position embedding: the quantization records the prepared graph
// writes for the flat and crouton forms, and the fixed-point pair formulas
// both forms share.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/include/sarn_conventions.h"

namespace trisk::rope {

// The 16-bit record (little-endian), crouton pass-through fields at 64-71.
struct Record16 {
  int32_t mult[4];  // Q31: xcos, ysin, xsin, ycos
  uint16_t z_in, z_cos, z_sin, z_out;
  uint8_t unread[16];
  int32_t pre[4];   // xcos, ysin, xsin, ycos
  int32_t post[2];  // x, y
  int32_t pass_mult;  // variant 0: low 16 bits unsigned M16; variant 1: Q31 M32
  int32_t pass_add;
};
static_assert(offsetof(Record16, mult) == 0);
static_assert(offsetof(Record16, z_in) == 16 && offsetof(Record16, z_out) == 22);
static_assert(offsetof(Record16, pre) == 40);
static_assert(offsetof(Record16, post) == 56);
static_assert(offsetof(Record16, pass_mult) == 64 && offsetof(Record16, pass_add) == 68);
static_assert(sizeof(Record16) == 72);
constexpr size_t kFlatRecord16 = 64;

// The 8-bit record, the crouton pass-through multiplier at byte 52.
struct Record8 {
  int16_t mult[4];  // Q15: xcos, ysin, xsin, ycos
  uint8_t z_in, z_cos, z_sin, z_out;
  int16_t bias[4];     // scalar form
  int16_t mulbias[4];  // vector form
  int16_t adj[2];      // x, y
  int32_t final_rsh;
  uint8_t cross[4][4];  // per term (z_t, zx) for even and odd elements
  int16_t pass_mult;
  uint8_t tail[2];
};
static_assert(offsetof(Record8, z_in) == 8 && offsetof(Record8, z_out) == 11);
static_assert(offsetof(Record8, bias) == 12);
static_assert(offsetof(Record8, mulbias) == 20);
static_assert(offsetof(Record8, adj) == 28);
static_assert(offsetof(Record8, final_rsh) == 32);
static_assert(offsetof(Record8, cross) == 36);
static_assert(offsetof(Record8, pass_mult) == 52);
static_assert(sizeof(Record8) == 56);
constexpr size_t kFlatRecord8 = 52;

enum Term : unsigned { kXcos = 0, kYsin = 1, kXsin = 2, kYcos = 3 };

// x', y' of one 16-bit pair; `rounded` keeps the products' rounding term
// (the scalar form), the vector form drops it.
void pair16(Record16 const& r, uint32_t x, uint32_t y, uint32_t c, uint32_t s, bool rounded, uint16_t* xo,
            uint16_t* yo);
// Scalar form of one 8-bit pair.
void pair8_scalar(Record8 const& r, uint32_t x, uint32_t y, uint32_t c, uint32_t s, uint8_t* xo, uint8_t* yo);
// Vector form of one 8-bit pair in lane `lane` (its parity picks the cross-term pair).
void pair8_vector(Record8 const& r, uint32_t x, uint32_t y, uint32_t c, uint32_t s, unsigned lane, uint8_t* xo,
                  uint8_t* yo);
// The same with the x terms and the y terms in lanes of their own parities
// (x and y neighbours in one vector).
void pair8_vector_split(Record8 const& r, uint32_t x, uint32_t y, uint32_t c, uint32_t s, unsigned x_lane,
                        unsigned y_lane, uint8_t* xo, uint8_t* yo);

// A right shift of any 32-bit count, as the vector unit bounds it (0 to 31).
inline int clamp_shift(int32_t n) { return n < 0 ? 0 : n > 31 ? 31 : n; }

}  // namespace trisk::rope

#include "engine/tensor/tensor.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
namespace trisk::rope {

// Elements of a crouton tensor at logical coordinates, reaching the padding
// of the blocks that hold the logical extent.
template <class T>
struct Blocks {
  using E = typename T::element_type;
  ops_int::CroutonGrid<T> g;
  ops_int::dims4 d;
  explicit Blocks(T const& t) : g(t), d(ops_int::dims_of(t)) {}
  // Whether logical (b, h, w, c) lies inside the blocks.
  bool reaches(uint64_t b, uint64_t h, uint64_t w, uint64_t c) const {
    return b + g.pad[0] < g.max_dims[0] && h + g.pad[1] < g.max_dims[1] && w + g.pad[2] < g.max_dims[2] &&
           c + g.pad[3] < g.max_dims[3];
  }
  E* at(unsigned b, unsigned h, unsigned w, unsigned c) const {
    const uint32_t pb = b + g.pad[0], ph = h + g.pad[1], pw = w + g.pad[2], pc = c + g.pad[3];
    return static_cast<E*>(*g.entry_padded(pb, ph, pw, pc)) + T::layout::offset_in_block(ph, pw, pc);
  }
};

// Every block of the tensor is there.
template <class T>
inline bool has_blocks(T const& t) {
  auto* tab = t.blocktab_ptr();
  const unsigned n = t.blocktab_len();
  if (n != 0 && tab == nullptr) return false;
  for (unsigned i = 0; i < n; ++i)
    if (tab[i] == nullptr) return false;
  return true;
}

// The first element of an Int32 parameter as float, then unsigned (negative
// and NaN give 0); false when the tensor holds no element.
bool param_word(Tensor const& t, uint32_t* v);
}  // namespace trisk::rope

// The flat ops' bodies: output, input, cos, sin, position ids, mode flags,
// rotary dimension, record. V 1 always takes positions from the sequence index.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"
template <class TIO, class TTab, int V>
GraphStatus rope_sarn_impl_u16(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const& pos,
                               Int32Tensor const& mode, Int32Tensor const& rot, Int32Tensor const& record);
template <class TIO, class TTab, int V>
GraphStatus rope_sarn_impl_u8(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const& pos,
                              Int32Tensor const& mode, Int32Tensor const& rot, Int32Tensor const& record);
