// Elementwise ops on the stored codes: the complement (a negation without
// requantization), the 8-bit minimum and maximum of codes sharing one
// quantization, and the sign, by the value interfaces or by tiles.
#include "ops/elementwise/elementwise_raw_codes.h"

#include <cmath>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/tile16_walk.h"

namespace {

// Works directly on stored codes, without requantizing element by element. Complement, minimum and
// maximum require equal shapes, check that the storage is there, and then run over whole blocks or
// a flat array, padding partly included. The sign has two bodies: one goes through the value
// interfaces for the generic Tensor, the other compares codes with the input offset tile by tile
// and stores one of three codes prepared by sign_codes. Failed checks return -1 before any element
// is written.
constexpr char kLogFile[] = "elementwise";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// Counts elements by max_dims, not by the logical dims, so the flat minimum and maximum also run
// over padding. The first factor is widened so that the product is formed in 64 bits.
template <class T>
uint64_t padded_count(T const& t) {
  auto const* s = t.shape_ptr();
  return uint64_t{s->max_dims[0]} * s->max_dims[1] * s->max_dims[2] * s->max_dims[3];
}

// Blocks are 32 channels deep; rows and columns per block come from the layout. With 8 by 8
// blocks, max_dims of 1x16x16x64 give 1 * 2 * 2 * 2 = 8 blocks.
template <class T>
uint64_t padded_blocks(T const& t) {
  auto const* s = t.shape_ptr();
  return uint64_t{s->max_dims[0]} * (s->max_dims[1] / T::layout::block_rows) *
         (s->max_dims[2] / T::layout::block_cols) * (s->max_dims[3] / 32);
}

// The output of a body that writes at the input's positions has the input's
// shape, and every table or storage covers what is written.
template <class TO, class TI>
bool same_shape(TO const& out, TI const& in) {
  if (dims_of(out) != dims_of(in)) {
    ZP_OPINT_SMALL_OUTPUT(dims_of(out), dims_of(in));
    return false;
  }
  return true;
}

// The length is compared first, so the scan for null entries stays inside the table. Entries past
// n are not looked at, and n = 0 passes.
template <class T>
bool blocks_there(T const& t, uint64_t n) {
  if (n > t.blocktab_len()) {
    OPLOG_ERROR("a block table of %u entries, %llu needed", t.blocktab_len(), static_cast<unsigned long long>(n));
    return false;
  }
  for (uint64_t k = 0; k < n; ++k) {
    if (t.blocktab_ptr()[k] == nullptr) {
      OPLOG_ERROR("block %llu has no storage", static_cast<unsigned long long>(k));
      return false;
    }
  }
  return true;
}

// A null data pointer is accepted when n is 0, since nothing will then be read or written.
template <class T>
bool elements_there(T const& t, uint64_t n) {
  if (n > t.total_storage_elements() || (n != 0 && *t.data_ptr() == nullptr)) {
    ZP_OPINT_SMALL_STORAGE(t.total_storage_elements(), n);
    return false;
  }
  return true;
}

}  // namespace

// Replaces code q by top - q. This equals a negation when the output has the input's scale and the
// offset top - z: for 8 bits with z = 100, code 130 stands for +30 steps, and 255 - 130 = 125
// against offset 155 stands for -30. The body reads neither scale nor offset, so the graph must
// have set them that way.
template <class T>
GraphStatus null_requant_negative_b_impl(T& out, T const& in) {
  using E = typename T::element_type;
  // The complement is taken in int, giving -1; the cast back yields 255 or 65535.
  constexpr E top = static_cast<E>(~E{0});
  if (!same_shape(out, in)) return -1;
  if constexpr (T::layout::is_indirect) {
    // One count, taken from the output, bounds both tables, so each has to be checked against it.
    const uint64_t n = padded_blocks(out);
    if (!blocks_there(out, n) || !blocks_there(in, n)) return -1;
    for (uint64_t k = 0; k < n; ++k) {
      auto* o = static_cast<E*>(out.blocktab_ptr()[k]);
      auto const* i = static_cast<E const*>(in.blocktab_ptr()[k]);
      // A block is 2048 bytes, so 2048 codes of 8 bits or 1024 of 16. Padding inside the block is
      // complemented as well.
      for (unsigned j = 0; j < 2048 / sizeof(E); ++j) o[j] = static_cast<E>(top - i[j]);
    }
  } else {
    // Unlike the flat minimum and maximum, this counts logical elements, without padding.
    const uint64_t n = trisk::ops_int::count_of(dims_of(in));
    if (!elements_there(out, n) || !elements_there(in, n)) return -1;
    auto* o = static_cast<E*>(*out.data_ptr());
    auto const* i = static_cast<E const*>(*in.data_ptr());
    for (uint64_t j = 0; j < n; ++j) o[j] = static_cast<E>(top - i[j]);
  }
  return 0;
}

// Comparing codes orders the values correctly only if both inputs share one positive scale and one
// offset, and the result is right only if the output has them too. The body does not look at the
// quantization.
template <class T, bool Min>
GraphStatus simple_u8_minmax_op(T& out, T const& a, T const& b) {
  auto f = [](uint8_t x, uint8_t y) -> uint8_t { return Min ? (x < y ? x : y) : (x > y ? x : y); };
  // The second input is compared with the first as well: there is no broadcasting here.
  if (!same_shape(out, a) || !same_shape(b, a)) return -1;
  if constexpr (T::layout::is_indirect) {
    const uint64_t n = padded_blocks(a);
    if (!blocks_there(out, n) || !blocks_there(a, n) || !blocks_there(b, n)) return -1;
    // The first min(H, 8) rows of each block; with height padding the data
    // rows lie lower in their blocks, so all 8 are combined.
    const unsigned H = a.dim(1), pad_h = a.shape_ptr()->pad[1];
    // A row of a block holds 256 bytes, so H = 3 without height padding combines 768 bytes and
    // leaves the rest of the output block as it was. From H = 8 on, whole blocks are combined,
    // even where the last one is partly filled.
    const unsigned rows = pad_h != 0 ? 8 : H < 8 ? H : 8;
    for (uint64_t k = 0; k < n; ++k) {
      auto* o = static_cast<uint8_t*>(out.blocktab_ptr()[k]);
      auto const* x = static_cast<uint8_t const*>(a.blocktab_ptr()[k]);
      auto const* y = static_cast<uint8_t const*>(b.blocktab_ptr()[k]);
      for (unsigned j = 0; j < 256 * rows; ++j) o[j] = f(x[j], y[j]);
    }
  } else {
    const uint64_t n = padded_count(a);
    if (!elements_there(out, n) || !elements_there(a, n) || !elements_there(b, n)) return -1;
    auto* o = static_cast<uint8_t*>(*out.data_ptr());
    auto const* x = static_cast<uint8_t const*>(*a.data_ptr());
    auto const* y = static_cast<uint8_t const*>(*b.data_ptr());
    for (uint64_t j = 0; j < n; ++j) o[j] = f(x[j], y[j]);
  }
  return 0;
}

// Walks the input's extents, so the output may be larger and keeps its remaining elements. NaN
// fails both comparisons and gives 0, as do both zeros.
template <class T>
GraphStatus elementwise_sign(T& out, T const& in) {
  const dims4 e = dims_of(in);
  if (!trisk::ops_int::covers(dims_of(out), e) || !trisk::ops_int::storage_covers_dims(out) ||
      !trisk::ops_int::storage_covers_dims(in)) {
    ZP_OPINT_SMALL_OUTPUT(dims_of(out), e);
    return -1;
  }
  trisk::ops_int::for_each_element(e, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    trisk::InterfaceRef ri, ro;
    void const* pi = trisk::ops_int::element_at(in, n, h, w, d, &ri);
    const float x = ri.read_float(pi);
    void* po = trisk::ops_int::element_at(out, n, h, w, d, &ro);
    ro.write_float(po, x > 0.0f ? 1.0f : x < 0.0f ? -1.0f : 0.0f);
  });
  return 0;
}

namespace trisk::raw_codes {

// With offset 128 and reciprocal step 2 the codes are 130, 126 and 128. With reciprocal 255 the
// first two would be 383 and -127 and saturate to 255 and 0. An output offset of 0 makes the codes
// of -1 and 0 coincide.
SignCodes sign_codes(int32_t off_out, float recip_out, uint32_t max_code) {
  auto q = [&](float v) {
    const float r = std::nearbyint(v);
    if (!(r > 0.0f)) return 0u;  // below the range, or NaN
    // The limit is applied in float before the conversion, because converting a float beyond the
    // range of uint32_t is undefined.
    return static_cast<uint32_t>(r > static_cast<float>(max_code) ? static_cast<float>(max_code) : r);
  };
  const float z = static_cast<float>(off_out);
  return {q(z + recip_out), q(z - recip_out), q(z)};
}

}  // namespace trisk::raw_codes

// Needs no dequantization: with a positive scale, a code above the input offset is a positive
// value, one below it a negative value, and an equal one zero. The three output codes are
// therefore computed once for the whole tensor.
template <class T>
GraphStatus element_wise_sign_tiling(T& out, T const& in) {
  using E = typename T::element_type;
  if (!same_shape(out, in)) return -1;
  const std::array<unsigned, 4> e = in.get_dims_4d();
  const auto c = trisk::raw_codes::sign_codes(out.interface_offset(), out.interface_scale_recip(),
                                              sizeof(E) == 1 ? 255u : 65535u);
  const E qp = static_cast<E>(c.plus), qm = static_cast<E>(c.minus), q0 = static_cast<E>(c.zero);
  const uint32_t off = static_cast<uint32_t>(in.interface_offset());
  namespace oi = trisk::ops_int;
  // The kernel sees only runs of n codes and no positions, so its result does not depend on how
  // the walk cuts the tiles. The codes are captured by value.
  oi::one_input_tiles<E>(out, in, oi::dims4{e[0], e[1], e[2], e[3]}, oi::TileRows::eight,
                         [c3 = std::array<E, 3>{qp, qm, q0}, off](E* dst, E const* src, unsigned n) {
                           // Locals: the code stores could alias the closure.
                           const E qp = c3[0], qm = c3[1], q0 = c3[2];
                           const uint32_t o = off;
                           for (unsigned k = 0; k < n; ++k) {
                             const uint32_t x = src[k];
                             dst[k] = x > o ? qp : x < o ? qm : q0;
                           }
                         });
  return 0;
}

namespace {

using fB = QuantUint8Tensor;
using FB = QuantUint8Tensor_TCM;
using cB = QUint8CroutonTensor;
using CB = QUint8CroutonTensor_TCM;
using fH = QuantUint16Tensor;
using FH = QuantUint16Tensor_TCM;
using cH = QUint16CroutonTensor;
using CH = QUint16CroutonTensor_TCM;

}  // namespace

template GraphStatus null_requant_negative_b_impl(fB&, fB const&);
template GraphStatus null_requant_negative_b_impl(cB&, cB const&);
template GraphStatus null_requant_negative_b_impl(fH&, fH const&);
template GraphStatus null_requant_negative_b_impl(cH&, cH const&);
template GraphStatus simple_u8_minmax_op<fB, true>(fB&, fB const&, fB const&);
template GraphStatus simple_u8_minmax_op<fB, false>(fB&, fB const&, fB const&);
template GraphStatus simple_u8_minmax_op<cB, true>(cB&, cB const&, cB const&);
template GraphStatus simple_u8_minmax_op<cB, false>(cB&, cB const&, cB const&);
// The interface body is instantiated for Tensor alone; the concrete classes below use the tile
// body.
template GraphStatus elementwise_sign(Tensor&, Tensor const&);
template GraphStatus element_wise_sign_tiling(fB&, fB const&);
template GraphStatus element_wise_sign_tiling(cB&, cB const&);
template GraphStatus element_wise_sign_tiling(fH&, fH const&);
template GraphStatus element_wise_sign_tiling(cH&, cH const&);

// Both sign bodies share one op name and are told apart by tensor class. Minimum and maximum are a
// single body with its Min flag set or cleared, registered for 8-bit classes only.
ZP_REGISTER_OPS(trisk::op<"q::NullRequant_negative_b", &null_requant_negative_b_impl<fB>, 0x4>,
                trisk::op<"q::NullRequant_negative_b", &null_requant_negative_b_impl<FB>, 0x4>,
                trisk::op<"q::NullRequant_negative_b", &null_requant_negative_b_impl<cB>, 0x4>,
                trisk::op<"q::NullRequant_negative_b", &null_requant_negative_b_impl<CB>, 0x4>,
                trisk::op<"q::NullRequant_negative_b", &null_requant_negative_b_impl<fH>, 0x4>,
                trisk::op<"q::NullRequant_negative_b", &null_requant_negative_b_impl<FH>, 0x4>,
                trisk::op<"q::NullRequant_negative_b", &null_requant_negative_b_impl<cH>, 0x4>,
                trisk::op<"q::NullRequant_negative_b", &null_requant_negative_b_impl<CH>, 0x4>,
                trisk::op<"q::Minimum_u8_simple", &simple_u8_minmax_op<cB, true>, 0x400004>,
                trisk::op<"q::Minimum_u8_simple", &simple_u8_minmax_op<CB, true>, 0x400004>,
                trisk::op<"q::Minimum_u8_simple", &simple_u8_minmax_op<fB, true>, 0x400004>,
                trisk::op<"q::Minimum_u8_simple", &simple_u8_minmax_op<FB, true>, 0x400004>,
                trisk::op<"q::Maximum_u8_simple", &simple_u8_minmax_op<cB, false>, 0x400004>,
                trisk::op<"q::Maximum_u8_simple", &simple_u8_minmax_op<CB, false>, 0x400004>,
                trisk::op<"q::Maximum_u8_simple", &simple_u8_minmax_op<fB, false>, 0x400004>,
                trisk::op<"q::Maximum_u8_simple", &simple_u8_minmax_op<FB, false>, 0x400004>,
                trisk::op<"q::ElementWiseSign", &elementwise_sign<Tensor>, 0>,
                trisk::op<"q::ElementWiseSign", &element_wise_sign_tiling<fB>, 0x4>,
                trisk::op<"q::ElementWiseSign", &element_wise_sign_tiling<FB>, 0x4>,
                trisk::op<"q::ElementWiseSign", &element_wise_sign_tiling<cB>, 0x4>,
                trisk::op<"q::ElementWiseSign", &element_wise_sign_tiling<CB>, 0x4>,
                trisk::op<"q::ElementWiseSign", &element_wise_sign_tiling<fH>, 0x4>,
                trisk::op<"q::ElementWiseSign", &element_wise_sign_tiling<FH>, 0x4>,
                trisk::op<"q::ElementWiseSign", &element_wise_sign_tiling<cH>, 0x4>,
                trisk::op<"q::ElementWiseSign", &element_wise_sign_tiling<CH>, 0x4>);
