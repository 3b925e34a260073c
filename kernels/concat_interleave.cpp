// The depth interleave of single-channel planes: one pass over the output,
// the inner loop over the n inputs unrolled by the template so the compiler
// keeps the element moves in registers.
#include "concat_interleave.h"

#include <cstring>

namespace {

template <class E, unsigned N>
void interleave(unsigned count, void* out, void const* const* in) {
  E* o = static_cast<E*>(out);
  E const* src[N];
  for (unsigned k = 0; k < N; ++k) src[k] = static_cast<E const*>(in[k]);
  for (unsigned p = 0; p < count; ++p)
    for (unsigned k = 0; k < N; ++k) o[p * N + k] = src[k][p];
}

template <class E>
void by_count(unsigned n, unsigned count, void* out, void const* const* in) {
  switch (n) {
    case 1:
      std::memcpy(out, in[0], size_t{count} * sizeof(E));
      break;
    case 2:
      interleave<E, 2>(count, out, in);
      break;
    case 3:
      interleave<E, 3>(count, out, in);
      break;
    case 4:
      interleave<E, 4>(count, out, in);
      break;
    default:
      break;
  }
}

}  // namespace

ZP_API void concat_depth_interleave(unsigned n, unsigned elem_size, unsigned count, void* out,
                                               void const* const* in) {
  if (count == 0) return;
  switch (elem_size) {
    case 1:
      by_count<uint8_t>(n, count, out, in);
      break;
    case 2:
      by_count<uint16_t>(n, count, out, in);
      break;
    case 4:
      by_count<uint32_t>(n, count, out, in);
      break;
    default:
      break;
  }
}
