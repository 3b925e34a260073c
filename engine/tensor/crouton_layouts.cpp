/*
 * Builds the block tables of the crouton layouts in a graph's crate and rounds extents up to whole
 * blocks. The header's templates call in here when a tensor is defined, cloned or read with a bad
 * shape. The instantiations at the end supply the LayoutTensor bodies that the header declares
 * extern, so the two lists must match.
 */
#include "engine/tensor/crouton_layouts.h"

#include <cstdio>

namespace trisk::layouts {

void throw_bad_crouton_shape(char const* what, Shape<4> const& s) {
  char text[160];
  std::snprintf(text, sizeof text, "bad crouton shape: max dims %ux%ux%ux%u %s", s.max_dims[0], s.max_dims[1],
                s.max_dims[2], s.max_dims[3], what);
  throw deser_error(text);
}

namespace {

void** new_blocktab(Crate* crate, unsigned n) {
  if (crate == nullptr) throw std::runtime_error("no crate for a crouton block table");
  // The cap of 0x3FFFFFFF entries in init_storage keeps 4 * n within 32 bits.
  return static_cast<void**>(crate->add_record_slot(4 * n, 4).address);
}

}  // namespace

void** new_null_blocktab(Crate* crate, unsigned n) {
  if (n == 0) return nullptr;
  void** t = new_blocktab(crate, n);
  for (unsigned i = 0; i < n; ++i) t[i] = nullptr;
  return t;
}

void** copy_blocktab(Crate* crate, void* const* src, unsigned n) {
  if (n == 0) return nullptr;
  void** t = new_blocktab(crate, n);
  // Copies the pointers alone, so both tables name the same blocks.
  std::memcpy(t, src, 4 * n);
  return t;
}

uint32_t round_up_extent(uint32_t x, uint32_t m) {
  // With m = 32, 33 gives 64, while 0xFFFFFFFF gives 0x100000000 and throws; a 32-bit sum would
  // wrap to 0.
  uint64_t r = (uint64_t{x} + m - 1) / m * m;
  if (r > 0xFFFFFFFFu) throw std::length_error("tensor extent too large for a crouton layout");
  return static_cast<uint32_t>(r);
}

}  // namespace trisk::layouts

template class LayoutTensor<Ldefs::Crouton_8>;
template class LayoutTensor<Ldefs::Crouton4x1_8>;
template class LayoutTensor<Ldefs::Crouton2x2_8>;
template class LayoutTensor<Ldefs::WideCrouton_8>;
template class LayoutTensor<Ldefs::WideCrouton2x2_8>;
template class LayoutTensor<Ldefs::Crouton_16>;
template class LayoutTensor<Ldefs::H1WideCrouton_16>;
template class LayoutTensor<Ldefs::Crouton_16_DeepAR4>;
template class LayoutTensor<Ldefs::Crouton_16_DeepAR8>;
template class LayoutTensor<Ldefs::Crouton_32>;
template class LayoutTensor<Ldefs::WideCrouton_32>;
