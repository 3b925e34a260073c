#pragma once
// Tile moves between tensors and 8-row tile buffers. Tensors without tile
// support answer through the unsupported handlers, which report the tensor's
// type on the standard error stream and throw std::runtime_error "error".
#include <type_traits>

class Tensor;

namespace trisk::tileExt_priv {

[[noreturn]] void unsupported_read(Tensor const* t, unsigned flags, unsigned char* buf);
[[noreturn]] void unsupported_write(Tensor* t);

// The tile methods of a layout whose tile moves the tile extraction code does
// not define yet: they answer as the unsupported handlers do.
struct tile_methods_pending {
  template <class T>
  static void tile_read(T const& t, unsigned flags, void* buf, unsigned b, int h, int w, int d) {
    (void)b, (void)h, (void)w, (void)d;
    unsupported_read(&t, flags, static_cast<unsigned char*>(buf));
  }
  template <class T>
  static void tile_write(T& t, unsigned flags, void const* buf, unsigned b, int h, int w, int d) {
    (void)flags, (void)buf, (void)b, (void)h, (void)w, (void)d;
    unsupported_write(&t);
  }
};

// Tile read and write of the rank-4 flat layouts (L = Ldefs::Flat_8,
// Flat_16, Flat_32).
template <class L>
struct tile_methods_r4flat : tile_methods_pending {};

// Tile read and write of the rank-4 crouton layouts with tile support
// (L = Ldefs::Crouton_8, Crouton4x1_8, Crouton_16, Crouton_32).
template <class L>
struct tile_methods_r4crouton : tile_methods_pending {};

// The tile methods of layout tensor T: M of its layout when the layout
// supports tiles, else the unsupported handlers.
template <template <class> class M, class T>
using layout_tiles_of =
    std::conditional_t<(T::layout::tile_support_bits != 0), M<typename T::layout>, tile_methods_pending>;

}  // namespace trisk::tileExt_priv
