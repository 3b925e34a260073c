#pragma once
// Shapes: the logical dims, the padded extents (max dims) and the leading pad
// of each dimension of a tensor. Shape records are immutable and shared: a
// serialized graph writes each distinct shape once, as a shared object, and
// every tensor of that shape points at the one record in the graph's crate.
//
// Encoding of a shape definition (32-bit words): an optional marker word
// 0xCCCCxxxx carrying the flags, a control word with one nibble n per
// dimension, then per dimension in order:
//   n & 3 = 0: dims 1, max 1, pad 0, no word
//   n & 3 = 1: x: dims x & 0xFFFF, max dims + ((x >> 16) & 0xFF), pad x >> 24
//   n & 3 = 2: x: dims = max = x & 0xFFFFFF, pad x >> 24
//   n & 3 = 3: x: dims = max = x, pad 0
//   n & 4: a word replaces max;  n & 8: a word whose low byte replaces pad.
// A definition whose max dims are below its dims, or whose pad puts the last
// element beyond the extent (dims + pad > max), is rejected.
#include <cstdint>

#include "engine/serial/deserz.h"
#include "engine/tensor/tensor_defs.h"

class Graph;

namespace trisk {
enum class ShapeFlag : uint32_t {};
}  // namespace trisk

template <unsigned N>
struct Shape {
  static_assert(N >= 1 && N <= 6);
  static constexpr unsigned rank = N;

  uint16_t flags;     // carried from the encoding; not interpreted
  uint16_t reserved;  // 0
  uint32_t dims[N];
  uint32_t max_dims[N];
  uint8_t pad[N];

  // A shape reference or definition of the stream. slot is the tensor member
  // that receives the result (a reference to a shape of an earlier segment
  // still being read is resolved into it later).
  static Shape const* deserialize(trisk::Deserz& d, Shape const** slot);
  // A copy of s in a new record of the graph's crate; equal shapes are not
  // looked up, every call makes a new record.
  static Shape const* crated_shape(Graph& g, Shape const& s);
  static Shape const* canonical_shape(Graph& g, Shape const& s) { return crated_shape(g, s); }
  // Not supported by a system that loads prepared graphs.
  static Shape const* canonical_shape(Graph&, Shape const&, trisk::ShapeFlag) { return nullptr; }
  static Shape const* canonical_shape(Graph&, OutputDef const&) { return nullptr; }
};

static_assert(sizeof(Shape<1>) == 16);
static_assert(sizeof(Shape<2>) == 24);
static_assert(sizeof(Shape<3>) == 32);
static_assert(sizeof(Shape<4>) == 40);
static_assert(sizeof(Shape<5>) == 52);
static_assert(sizeof(Shape<6>) == 60);
static_assert(alignof(Shape<4>) == 4);
static_assert(__builtin_offsetof(Shape<4>, dims) == 4);
static_assert(__builtin_offsetof(Shape<4>, max_dims) == 20);
static_assert(__builtin_offsetof(Shape<4>, pad) == 36);

extern template struct Shape<1>;
extern template struct Shape<2>;
extern template struct Shape<3>;
extern template struct Shape<4>;
extern template struct Shape<5>;
extern template struct Shape<6>;
