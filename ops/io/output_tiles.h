#pragma once
// "q::*Output" and "q::*OutputSlice" on crouton layouts: the result converted
// to a dense flat array while it is written, whole or into a window of a
// larger destination, by the processor (no DMA). Whole batches go to one
// block converter call each when the blocks start at the tensor's first
// element; otherwise tiles are read and stored clipped to the window.
//
// The destination word is decoded as the DMA outputs decode it and must name
// memory the processor can write; the destination shape, the window and the
// destination's storage are checked before anything is written.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/tensor/tensor_types.h"
#include "engine/tensor/tile_ext.h"
#include "layout_convert.h"
#include "ops/common/value_tensor.h"
#include "ops/io/output.h"
#include "sarn_conventions.h"
#include "zeltodsp_log.h"

namespace io_ops {

enum class TileVariant { b8, h16, w32, h1wide };

template <class T>
constexpr TileVariant tile_variant_of() {
  if constexpr (T::element_size == 1) return TileVariant::b8;
  else if constexpr (T::element_size == 4) return TileVariant::w32;
  else if constexpr (std::is_same_v<typename T::layout, Ldefs::H1WideCrouton_16>) return TileVariant::h1wide;
  else return TileVariant::h16;
}

inline int bad_tiles_input() {
  ZLOG_ERROR(kOutputFile, "%s:54::ERROR:bad input in out_via_tiles.\n");
  return -1;
}

// `start` null: the whole op.
template <class T>
int out_via_tiles(T const& in, TensorShape<4> const& dst_shape, TensorShape<4> const& selector,
                  TensorShape<4> const* start, Zunt::gX graph) {
  constexpr uint32_t E = T::element_size;
  constexpr TileVariant V = tile_variant_of<T>();
  Tensor* dst = runtime_graph2::output_select(graph, selector);
  if (dst == nullptr) return bad_tiles_input();
  // The processor writes through the word: it must decode to near memory.
  const uint64_t a = runtime_graph2::decode_farvm_io_tensor_addr(graph, dst->raw_data()).address;
  if (a == 0 || (a >> 32) != 0) return bad_tiles_input();
  auto* base = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(a));

  const uint32_t full[4] = {dst_shape.dim(0), dst_shape.dim(1), dst_shape.dim(2), dst_shape.dim(3)};
  const uint32_t in_dims[4] = {in.dim(0), in.dim(1), in.dim(2), in.dim(3)};
  uint32_t at[4] = {0, 0, 0, 0};
  if (start != nullptr) {
    for (unsigned i = 0; i < 4; ++i) at[i] = start->dim(i);
  }
  const uint32_t(&loop)[4] = start != nullptr ? in_dims : full;
  for (unsigned i = 0; i < 4; ++i) {
    if (start == nullptr && full[i] > in_dims[i]) return bad_tiles_input();  // would read past the input
    if (start != nullptr && uint64_t{at[i]} + in_dims[i] > full[i]) return bad_tiles_input();  // outside the destination
  }
  const uint64_t need = uint64_t{full[0]} * full[1] * full[2] * full[3] * E;
  if (need > dst->total_storage_bytes()) return bad_tiles_input();
  if (loop[0] == 0 || loop[1] == 0 || loop[2] == 0 || loop[3] == 0) return 0;

  const auto win = tileExt::TileStoreWindow<E, 4>::dense(base, full, loop, at);
  const auto strides = in.tile_strides();
  void** table = in.blocktab_ptr();
  const uint32_t Wb = strides[1] / strides[2], Db = strides[2];
  const uint64_t image = uint64_t{full[1]} * full[2] * full[3] * E;

  if constexpr (V == TileVariant::h1wide) {
    // The column pitch is the input's depth: only a window of the full depth
    // lands inside itself.
    if (start == nullptr || in_dims[3] != full[3]) return bad_tiles_input();
    uint8_t* out = static_cast<uint8_t*>(win.window_base);
    // The converter starts at a block's first element: leading pads move its
    // table pointer by whole blocks (a block is one row high), and width or
    // depth pads inside a block take the element walk.
    auto const* shape = in.shape_ptr();
    const uint32_t pb = shape->pad[0], ph = shape->pad[1], pw = shape->pad[2], pd = shape->pad[3];
    if (pw % 32 != 0 || pd % 32 != 0) {
      const uint32_t row_pitch = full[2] * full[3];
      for (uint32_t b = 0; b < loop[0]; ++b, out += image)
        for (uint32_t h = 0; h < loop[1]; ++h)
          for (uint32_t w = 0; w < loop[2]; ++w) {
            auto* dst = reinterpret_cast<uint16_t*>(out) + h * row_pitch + w * loop[3];
            for (uint32_t d = 0; d < loop[3]; ++d) {
              const long idx[4] = {long(b), long(h), long(w), long(d)};
              std::memcpy(dst + d, in.element_addr(4, idx, nullptr), 2);
            }
          }
      return 0;
    }
    void** first = table + pb * strides[0] + ph * strides[1] + pw / 32 * Db + pd / 32;
    for (uint32_t b = 0; b < loop[0]; ++b) {
      const CroutonBatchDesc desc{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(first + b * strides[0])), Db,
                                  Wb * Db, loop[2], loop[1], loop[3]};
      copy_from_h1wide_crouton_h(reinterpret_cast<uint16_t*>(out), &desc, static_cast<int32_t>(full[2] * full[3]));
      out += image;
    }
    return 0;
  } else {
    const long origin[4] = {0, 0, 0, 0};
    const bool first_in_block = in.element_addr(4, origin, nullptr) == (table != nullptr ? table[0] : nullptr);
    if constexpr (V != TileVariant::w32) {
      if ((start == nullptr || in_dims[3] == full[3]) && first_in_block) {
        uint8_t* out = static_cast<uint8_t*>(win.window_base);
        for (uint32_t b = 0; b < loop[0]; ++b) {
          const CroutonBatchDesc desc{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table + b * strides[0])),
                                      Db, Db * Wb, loop[2], loop[1], full[3]};
          if constexpr (V == TileVariant::b8) {
            convert_from_crouton_b(out, &desc, 8, static_cast<int32_t>(full[2] * full[3]));
          } else {
            convert_from_crouton_h(reinterpret_cast<uint16_t*>(out), &desc, static_cast<int32_t>(full[2] * full[3]));
          }
          out += image;
        }
        return 0;
      }
    }
    constexpr int kCols = 8 / static_cast<int>(E);
    auto const* shape = in.shape_ptr();
    const int ph = shape->pad[1], pw = shape->pad[2], pd = shape->pad[3];
    // The tile read takes the depth as stored (it adds only the height and
    // width pads): tiles start at the stored chunk of element 0, and the
    // window clips the channels before it.
    const int d0 = -(pd % 32);
    alignas(128) unsigned char scratch[2048];
    for (uint32_t b = 0; b < loop[0]; ++b)
      for (int h = -ph; h < static_cast<int>(loop[1]); h += 8) {
        const unsigned rows = static_cast<unsigned>(std::min(static_cast<int>(loop[1]) - h, 8));
        for (int w = -pw; w < static_cast<int>(loop[2]); w += kCols)
          for (int d = d0; d < static_cast<int>(loop[3]); d += 32) {
            void const* t = in.read_tile(rows, scratch, b, h, w, d + pd);
            win.write_tile(rows, t, b, h, w, d);
          }
      }
    return 0;
  }
}

template <class T>
int output_via_tile_impl(T const& in, TensorShape<4> const& dst_shape, TensorShape<4> const& selector,
                         Zunt::gX graph) {
  return out_via_tiles(trisk::as_value(in), dst_shape, selector, nullptr, graph);
}

template <class T>
int output_slice_via_tile_impl(T const& in, TensorShape<4> const& dst_shape, TensorShape<4> const& start,
                               TensorShape<4> const& selector, Zunt::gX graph) {
  return out_via_tiles(trisk::as_value(in), dst_shape, selector, &start, graph);
}

}  // namespace io_ops
