/*
 * Reads shape records from a graph stream and copies shapes into a graph's crate. deserialize
 * hands a reader to the shared-object code; that reader decodes the words, checks the extents and
 * only then places the record. crated_shape does neither step and copies the given shape as it
 * stands, so its caller answers for the values.
 */
#include "engine/tensor/shape.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "engine/serial/crate.h"
#include "engine/serial/graph_link.h"

namespace {

// The control word uses at most 24 bits, four for each of up to six dims, so one with its upper
// byte clear cannot match the marker.
constexpr uint32_t kMarkerMask = 0xFFFF0000u;
constexpr uint32_t kMarker = 0xCCCC0000u;

// Decodes a definition body into the fields of a Shape<n>.
void decode_shape(trisk::Deserz& d, unsigned n, uint16_t& flags, uint32_t* dims, uint32_t* max, uint8_t* pad) {
  uint32_t w = d.deserialize_uint32();
  uint32_t c = w;
  flags = 0;
  if ((w & kMarkerMask) == kMarker) {
    flags = static_cast<uint16_t>(w & 0xFFFFu);
    c = d.deserialize_uint32();
  }
  for (unsigned i = 0; i < n; ++i) {
    uint32_t nib = (c >> (4 * i)) & 0xFu;
    uint32_t dim = 1, mx = 1, pd = 0;
    // For x = 0x02040010, case 1 gives dim 16, max 16 + 4 = 20 and pad 2, which check_shape
    // accepts since 18 <= 20.
    switch (nib & 3u) {
      case 1: {
        uint32_t x = d.deserialize_uint32();
        dim = x & 0xFFFFu;
        mx = dim + ((x >> 16) & 0xFFu);
        pd = x >> 24;
        break;
      }
      case 2: {
        uint32_t x = d.deserialize_uint32();
        dim = mx = x & 0xFFFFFFu;
        pd = x >> 24;
        break;
      }
      case 3:
        dim = mx = d.deserialize_uint32();
        break;
      default:
        break;
    }
    // The extra words follow the dimension's own word, max first; swapping these two reads would
    // mix up their values.
    if ((nib & 4u) != 0) mx = d.deserialize_uint32();
    if ((nib & 8u) != 0) pd = d.deserialize_uint32() & 0xFFu;
    dims[i] = dim;
    max[i] = mx;
    pad[i] = static_cast<uint8_t>(pd);
  }
}

// Every element must lie inside the padded extent.
void check_shape(unsigned n, uint32_t const* dims, uint32_t const* max, uint8_t const* pad) {
  for (unsigned i = 0; i < n; ++i) {
    // The sum is 64-bit so that a dim near 2^32 plus its pad cannot wrap and pass.
    if (uint64_t{dims[i]} + pad[i] > max[i]) {
      char text[128];
      std::snprintf(text, sizeof text, "bad shape: dim %u is %u with pad %u, beyond max dim %u", i, dims[i],
                    unsigned{pad[i]}, max[i]);
      throw trisk::deser_error(text);
    }
  }
}

}  // namespace

template <unsigned N>
Shape<N> const* Shape<N>::deserialize(trisk::Deserz& d, Shape const** slot) {
  return trisk::deserialize_shared_obj(d, slot, [&]() -> Shape const* {
    Shape s{};
    decode_shape(d, N, s.flags, s.dims, s.max_dims, s.pad);
    check_shape(N, s.dims, s.max_dims, s.pad);
    return new (d.dcrate.take(sizeof(Shape), 4)) Shape(s);
  });
}

template <unsigned N>
Shape<N> const* Shape<N>::crated_shape(Graph& g, Shape const& s) {
  trisk::Crate* c = trisk::graph_crate(g);
  if (c == nullptr) throw std::runtime_error("no crate for shape records");
  return new (c->add_record_slot(sizeof(Shape), 4).address) Shape(s);
}

template struct Shape<1>;
template struct Shape<2>;
template struct Shape<3>;
template struct Shape<4>;
template struct Shape<5>;
template struct Shape<6>;
