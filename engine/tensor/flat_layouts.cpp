/*
 * Checksums the elements of flat tensor storage, orders two storages by their bytes, and
 * instantiates the layout classes. The checksum entry point picks a loop by element size. The
 * storage comparison settles the shared prefix first and uses length only to break a tie.
 */
#include "engine/tensor/flat_layouts.h"

#include <cstring>

namespace trisk::layouts {
namespace {

template <unsigned S>
uint64_t element_checksum_of(uint8_t const* p, uint64_t count) {
  // Read before the loop, so data must hold an element even when count is 0; the layouts return
  // early for a zero dim.
  uint64_t first = load_element_bits<S>(p);
  uint64_t s = 0;
  for (uint64_t i = 0; i < count; ++i, p += S) s = checksum_element<S>(s, load_element_bits<S>(p) ^ first);
  return s ^ first;
}

}  // namespace

uint64_t element_checksum(void const* data, uint64_t count, unsigned element_bytes) {
  auto const* p = static_cast<uint8_t const*>(data);
  switch (element_bytes) {
    case 1:
      return element_checksum_of<1>(p, count);
    case 2:
      return element_checksum_of<2>(p, count);
    case 4:
      return element_checksum_of<4>(p, count);
    default:
      return element_checksum_of<8>(p, count);
  }
}

int compare_storage_bytes(void const* a, void const* b, unsigned n) {
  if (n == 0 || std::memcmp(a, b, n) == 0) return 0;
  // memcmp promises only a sign, so the bytes are walked again for the exact difference: 0x80
  // against 0x7F gives 1. The known mismatch ends the unbounded loop.
  auto const* x = static_cast<uint8_t const*>(a);
  auto const* y = static_cast<uint8_t const*>(b);
  while (*x == *y) ++x, ++y;
  return int{*x} - int{*y};
}

int compare_flat_storage(void const* l, unsigned lbytes, void const* r, unsigned rbytes) {
  // Never read past the smaller storage: with equal max dims both are one size.
  int c = compare_storage_bytes(l, r, lbytes < rbytes ? lbytes : rbytes);
  if (c != 0 || lbytes == rbytes) return c;
  // Four bytes against six with the first four equal gives -1.
  return lbytes < rbytes ? -1 : 1;
}

}  // namespace trisk::layouts

template class LayoutTensor<Ldefs::Flat_8>;
template class LayoutTensor<Ldefs::Flat_16>;
template class LayoutTensor<Ldefs::Flat_32>;
template class LayoutTensor<Ldefs::Flat_64>;
template class LayoutTensor<Ldefs::Flat5D_8>;
template class LayoutTensor<Ldefs::Flat5D_16>;
template class LayoutTensor<Ldefs::Flat5D_32>;
template class LayoutTensor<Ldefs::Flat6D_32>;
template class LayoutTensor<Ldefs::R4Singular_8>;
template class LayoutTensor<Ldefs::R4Singular_16>;
