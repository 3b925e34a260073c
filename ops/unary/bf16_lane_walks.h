#pragma once
// The bfloat16 unary ops' element walks: a crouton vector located by its
// element (block table and start offsets), and the element-by-element path
// through the tensors' interfaces for croutons whose vectors do not line up.
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "ops/common/bf16_elementwise.h"
#include "ops/common/fp16_unary_walk.h"
#include "ops/common/op_util.h"

namespace trisk::bf16_walks {

// Whether a crouton's element 0 is at a vector's first lane (even width
// offset, depth offset a multiple of 32): then each located vector holds
// whole column pairs of 32 channels.
template <class T>
bool vector_aligned(T const& t) {
  auto const* s = t.shape_ptr();
  return s->pad[2] % 2 == 0 && s->pad[3] % 32 == 0;
}

// Element by element through the tensors' interfaces: for croutons whose
// blocks do not line up lane for lane.
template <class TO, class TI, class L>
int by_elements(TO& out, TI const& x, L const& lane) {
  constexpr char kLogFile[] = "bf16_lane_walks";
  const auto e = ops_int::dims_of(x);
  if (!ops_int::covers(ops_int::dims_of(out), e)) {
    ZP_OPINT_SMALL_OUTPUT(ops_int::dims_of(out), e);
    return fp16_walk::kTileRefused;
  }
  ops_int::for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    long idx[8] = {long(b), long(h), long(w), long(d), 0, 0, 0, 0};
    InterfaceRef ri{}, ro{};
    void const* px = x.element_addr(4, idx, &ri);
    void* po = out.element_addr(4, idx, &ro);
    const uint16_t v = bf16_ew::narrow(ops_int::float_bits(static_cast<float>(ri.read_float(px))));
    ro.write_float(po, bf16_ew::widen(lane(v)));
  });
  return 0;
}

// The locating of element (b, h, w, d) of a crouton: block and halfword.
template <class T>
uint16_t* vector_of(T const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  auto const* s = t.shape_ptr();
  const uint32_t B = b + s->pad[0], H = h + s->pad[1], W = w + s->pad[2], D = d + s->pad[3];
  const uint32_t P1 = s->max_dims[1] / 8, P2 = s->max_dims[2] / 4, P3 = s->max_dims[3] / 32;
  const uint32_t blk = ((B * P1 + H / 8) * P2 + W / 4) * P3 + D / 32;
  auto* const* tab = reinterpret_cast<uint16_t* const*>(t.storage_word());
  return tab[blk] + 128 * (H % 8) + 64 * ((W % 4) / 2);
}

}  // namespace trisk::bf16_walks
