// The bfloat16 flat kernels: whole 64-element vectors, then the tail through
// a copy so that no input is read past its last element.
#include "ops/common/bf16_elementwise.h"

#include <cstring>

namespace {

using trisk::bf16_ew::Kind;
using trisk::bf16_ew::lane;

constexpr uint32_t kLanes = 64;

template <Kind K>
inline void vector_of(uint16_t* out, uint16_t const* a, uint16_t const* b) {
  const lane<K> op;
  // Lane i reads only lane i of a and b: an output that is one of the inputs
  // (in place) is still right when the lanes go at once.
#pragma GCC ivdep
  for (uint32_t i = 0; i < kLanes; ++i) out[i] = op(a[i], b[i]);
}

template <Kind K>
void flat(uint16_t* out, uint16_t const* a, uint16_t const* b, uint32_t n) {
  const uint32_t full = n / kLanes, t = n % kLanes;
  for (uint32_t k = 0; k < full; ++k) vector_of<K>(out + k * kLanes, a + k * kLanes, b + k * kLanes);
  if (t == 0) return;
  // The masked tail: only the t elements there are read and written.
  uint16_t ta[kLanes] = {}, tb[kLanes] = {}, to[kLanes];
  const uint32_t at = full * kLanes;
  std::memcpy(ta, a + at, t * 2);
  std::memcpy(tb, b + at, t * 2);
  vector_of<K>(to, ta, tb);
  std::memcpy(out + at, to, t * 2);
}

}  // namespace

void bf16_add_flat_kernel(uint16_t* out, uint16_t const* a, uint16_t const* b, uint32_t n) {
  flat<Kind::add>(out, a, b, n);
}

void bf16_mul_flat_kernel(uint16_t* out, uint16_t const* a, uint16_t const* b, uint32_t n) {
  flat<Kind::mul>(out, a, b, n);
}
