// The depth interleave of single-channel planes: one pass over the output,
// the inner loop over the n inputs unrolled by the template so the compiler
// keeps the element moves in registers.
#include "concat_interleave.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace {

template <class E, unsigned N>
void interleave(unsigned count, void* out, void const* const* in) {
  E const* src[N];
  for (unsigned k = 0; k < N; ++k) src[k] = static_cast<E const*>(in[k]);
  constexpr unsigned bytes = N * sizeof(E);
  if constexpr (bytes == 2 || bytes == 4 || (bytes == 8 && sizeof(E) == 2)) {
    // 32-bit words at most (input k at byte k * size, little-endian), a loop
    // the compiler turns into vector shuffles; four halfwords as two words.
    using W = std::conditional_t<bytes == 2, uint16_t, uint32_t>;
    constexpr unsigned per = sizeof(W) / sizeof(E);
    auto* o = static_cast<uint8_t*>(out);
    for (unsigned p = 0; p < count; ++p)
      for (unsigned h = 0; h < N / per; ++h) {
        W w = 0;
        for (unsigned k = 0; k < per; ++k) w |= W(W(src[h * per + k][p]) << (8 * sizeof(E) * k));
        std::memcpy(o + size_t{p} * bytes + h * sizeof(W), &w, sizeof(W));
      }
  } else {
    E* o = static_cast<E*>(out);
    for (unsigned p = 0; p < count; ++p)
      for (unsigned k = 0; k < N; ++k) o[p * N + k] = src[k][p];
  }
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
