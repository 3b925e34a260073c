// Cast: one tensor into another of the same shape and another element type,
// on the stored values alone (no scale or offset is read). Bit flips between
// unsigned and signed quantized types, flat whole-vector walks, and tile walks
// through the tile interface for any layout with tile support. The float
// conversions are integer-only, so their results do not depend on the
// rounding mode or on how a compiler treats out-of-range conversions.
#include <array>
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/quant/cast.h"
#include "ops/common/op_util.h"
#include "ops/common/tile16_walk.h"

namespace {

constexpr char kLogFile[] = "cast";

using trisk::ops_int::count_of;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// No null block among the first n entries of a block table.
bool blocks_present(void* const* table, unsigned n) {
  if (n != 0 && table == nullptr) return false;
  for (unsigned i = 0; i < n; ++i) {
    if (table[i] == nullptr) return false;
  }
  return true;
}

template <class T>
uint64_t padded_bytes(T const& t) {
  auto const* s = t.shape_ptr();
  return uint64_t{s->max_dims[0]} * s->max_dims[1] * s->max_dims[2] * s->max_dims[3] * T::element_size;
}

// The flat walks read the input from element 0 for the output's element
// count: it must hold that many, and both storages must be there.
template <class TOut, class TIn>
bool flat_fits(TOut const& out, TIn const& in, uint64_t& n) {
  n = count_of(dims_of(out));
  const uint64_t have = count_of(dims_of(in));
  if (have < n || !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out) ||
      (n != 0 && (in.storage_word() == nullptr || out.storage_word() == nullptr))) {
    OPLOG_ERROR("cast: input holds %llu elements, the output needs %llu", static_cast<unsigned long long>(have),
                static_cast<unsigned long long>(n));
    return false;
  }
  return true;
}

// A flat walk of output elements O from input elements I by rule f. The
// element rule of a walk over whole groups and a tail: the group and the
// tail convert alike and nothing past element n is stored, so one loop the
// compiler vectorizes gives the bytes of the vector walk.
template <class O, class I, class TOut, class TIn, class F>
GraphStatus flat_cast(TOut& out, TIn const& in, F f) {
  uint64_t n;
  if (!flat_fits(out, in, n)) return -1;
  O* dst = static_cast<O*>(out.raw_data());
  I const* src = static_cast<I const*>(in.storage_word());
  for (uint64_t i = 0; i < n; ++i) dst[i] = f(src[i]);
  return 0;
}

template <class T>
T clamp_to(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<T>(v < lo ? lo : v > hi ? hi : v);
}

}  // namespace

namespace trisk::cast_rules {

uint32_t i32_to_f32_bits(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  if (u == 0) return 0;
  if (u == 0x80000000u) return 0xCF000000u;
  const uint32_t a = v < 0 ? 0u - u : u;
  const int e = 31 - __builtin_clz(a);
  const uint32_t mant = (e > 22 ? a >> (e - 23) : a << (23 - e)) & 0x7FFFFFu;
  return (u & 0x80000000u) | (static_cast<uint32_t>(e + 127) << 23) | mant;
}

int32_t f32_bits_to_i32(uint32_t x) {
  const uint32_t s = static_cast<uint32_t>(static_cast<int32_t>(x) >> 31);
  const uint32_t e = (x >> 23) & 0xFF;
  const uint32_t M = (x << 8) | 0x80000000u;
  if (e >= 158) return static_cast<int32_t>(0x7FFFFFFFu ^ s);
  const uint32_t shift = 158 - e;
  const uint32_t m = shift >= 32 ? 0 : M >> shift;
  return static_cast<int32_t>((m + s) ^ s);
}

uint8_t f32_bits_to_u8(uint32_t x) {
  const int32_t v = f32_bits_to_i32(x);
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

uint8_t f16_bits_to_u8(uint16_t x) {
  const uint16_t s = static_cast<uint16_t>(static_cast<int16_t>(x) >> 15);
  const unsigned e = (x >> 10) & 0x1F;
  const uint16_t M = static_cast<uint16_t>((x << 5) | 0x8000);
  int16_t t;
  if (e >= 30) {
    t = static_cast<int16_t>(0x7FFF ^ s);
  } else {
    const unsigned shift = 30 - e;
    const uint16_t m = shift >= 16 ? 0 : static_cast<uint16_t>(M >> shift);
    t = static_cast<int16_t>(static_cast<uint16_t>((m + s) ^ s));
  }
  return static_cast<uint8_t>(t < 0 ? 0 : t > 255 ? 255 : t);
}

}  // namespace trisk::cast_rules

using namespace trisk::cast_rules;

namespace {

// n bytes of elements of es bytes with each element's top bit flipped.
// Halfword 0x8000 is the high byte's top bit on this little-endian image.
template <unsigned es>
void flip_bytes(uint8_t* d, uint8_t const* s, uint64_t n) {
  for (uint64_t k = 0; k < n; ++k) d[k] = static_cast<uint8_t>(s[k] ^ (es == 1 || k % 2 == 1 ? 0x80 : 0));
}

// Bit flips. Flat: the whole storage of the output, any alignment. Crouton:
// block by block, padding included.
template <class TOut, class TIn>
GraphStatus flip_impl(TOut& out, TIn const& in) {
  static_assert(TOut::element_size == TIn::element_size);
  constexpr unsigned es = TOut::element_size;
  if constexpr (TOut::layout::is_indirect) {
    const unsigned n_out = out.blocktab_len(), n_in = in.blocktab_len();
    void* const* to = out.blocktab_ptr();
    void* const* ti = in.blocktab_ptr();
    // The walk covers the output's blocks, each from the input's block of
    // the same index: the input must have them all.
    if (n_in < n_out || !blocks_present(to, n_out) || !blocks_present(ti, n_out)) {
      OPLOG_ERROR("cast: input has %u blocks, the output %u", n_in, n_out);
      return -1;
    }
    for (unsigned i = 0; i < n_out; ++i)
      flip_bytes<es>(static_cast<uint8_t*>(to[i]), static_cast<uint8_t const*>(ti[i]), 2048);
  } else {
    const uint64_t need = padded_bytes(out), have = padded_bytes(in);
    auto* d = static_cast<uint8_t*>(out.raw_data());
    auto const* s = static_cast<uint8_t const*>(const_cast<TIn&>(in).raw_data());
    if (have < need || (need != 0 && (d == nullptr || s == nullptr))) {
      OPLOG_ERROR("cast: input storage holds %llu bytes, the output %llu", static_cast<unsigned long long>(have),
                  static_cast<unsigned long long>(need));
      return -1;
    }
    flip_bytes<es>(d, s, need);
  }
  return 0;
}

}  // namespace

template <class TOut, class TIn>
GraphStatus cast_qu8_tofrom_qi8(TOut& out, TIn const& in) {
  return flip_impl(out, in);
}

template <class TOut, class TIn>
GraphStatus cast_qu16_tofrom_qi16(TOut& out, TIn const& in) {
  return flip_impl(out, in);
}

// Flat whole-vector walks.
template <class TOut, class TIn>
GraphStatus cast_i32_to_qu8_flat(TOut& out, TIn const& in) {
  return flat_cast<uint8_t, int32_t>(out, in, [](int32_t v) { return clamp_to<uint8_t>(v, 0, 255); });
}

template <class TOut, class TIn>
GraphStatus cast_i32_to_qu16_flat(TOut& out, TIn const& in) {
  return flat_cast<uint16_t, int32_t>(out, in, [](int32_t v) { return clamp_to<uint16_t>(v, 0, 65535); });
}

template <class TOut, class TIn>
GraphStatus cast_qu8_to_i32_flat(TOut& out, TIn const& in) {
  return flat_cast<int32_t, uint8_t>(out, in, [](uint8_t v) { return int32_t{v}; });
}

template <class TOut, class TIn>
GraphStatus cast_qu16_to_i32_flat_func(TOut& out, TIn const& in) {
  using E = std::conditional_t<std::is_signed_v<typename TIn::element_type>, int16_t, uint16_t>;
  return flat_cast<int32_t, E>(out, in, [](E v) { return int32_t{v}; });
}

template <class TOut, class TIn>
GraphStatus cast_i32_to_f_flat(TOut& out, TIn const& in) {
  return flat_cast<uint32_t, int32_t>(out, in, [](int32_t v) { return i32_to_f32_bits(v); });
}

template <class TOut, class TIn>
GraphStatus cast_f16_to_qu8(TOut& out, TIn const& in) {
  return flat_cast<uint8_t, uint16_t>(out, in, [](uint16_t v) { return f16_bits_to_u8(v); });
}

template <class TOut, class TIn>
GraphStatus cast_i64_to_i32_flat(TOut& out, TIn const& in) {
  return flat_cast<int32_t, uint64_t>(out, in,
                                      [](uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); });
}

template <class TOut, class TIn>
GraphStatus cast_i32_to_i64_flat(TOut& out, TIn const& in) {
  return flat_cast<int64_t, int32_t>(out, in, [](int32_t v) { return int64_t{v}; });
}

// Tile walks.
namespace {

// The tile walks read input tiles at output coordinates: the input must
// reach every output element.
bool tiles_fit(Tensor const& out, Tensor const& in) {
  const dims4 o = dims_of(out), i = dims_of(in);
  if (count_of(o) != 0 && !trisk::ops_int::covers(i, o)) {
    OPLOG_ERROR("cast: input %ux%ux%ux%u does not cover the output %ux%ux%ux%u", i[0], i[1], i[2], i[3], o[0], o[1],
                o[2], o[3]);
    return false;
  }
  return true;
}

}  // namespace

template <trisk::CastOper Op, class TOut, class TIn>
GraphStatus cast_tile_impl(TOut& out, TIn const& in) {
  static_assert(Op == trisk::CastOper::F32ToI32);
  if (!tiles_fit(out, in)) return -1;
  trisk::ops_int::one_input_tiles<uint32_t>(out, in, dims_of(out), trisk::ops_int::TileRows::eight,
                                            [](uint32_t* dst, uint32_t const* src, unsigned n) {
                                              for (unsigned k = 0; k < n; ++k)
                                                dst[k] = static_cast<uint32_t>(f32_bits_to_i32(src[k]));
                                            });
  return 0;
}

// The x4 walks: H rows a tile below 8 rows, else 8. An 8-bit tile's columns
// take four 2-column float tiles; a 2-column int32 tile takes its columns of
// an 8-bit tile.
template <trisk::CastOper Op, class TOut, class TIn>
GraphStatus cast_x4_tile_impl(TOut& out, TIn const& in) {
  static_assert(Op == trisk::CastOper::F32ToU8);
  if (!tiles_fit(out, in)) return -1;
  trisk::ops_int::one_input_tiles<uint8_t, uint32_t>(
      out, in, dims_of(out), trisk::ops_int::TileRows::min_height,
      [](uint8_t* ot, std::array<uint32_t const*, 4> const& s, unsigned n) {
        const unsigned rows = n / 256;
        // Row r of two 2-column float tiles into 128 bytes of an 8-bit tile row.
        auto convert = [&](unsigned half, uint32_t const* a, uint32_t const* bt) {
          for (unsigned r = 0; r < rows; ++r) {
            uint8_t* o = ot + 256 * r + half;
            for (unsigned k = 0; k < 64; ++k) o[k] = f32_bits_to_u8(a[64 * r + k]);
            for (unsigned k = 0; k < 64; ++k) o[64 + k] = f32_bits_to_u8(bt[64 * r + k]);
          }
        };
        convert(0, s[0], s[1] != nullptr ? s[1] : s[0]);
        if (s[2] != nullptr) convert(128, s[2], s[3] != nullptr ? s[3] : s[2]);
      });
  return 0;
}

template <trisk::CastOper Op, class TOut, class TIn>
GraphStatus cast_tile_x4_impl(TOut& out, TIn const& in) {
  static_assert(Op == trisk::CastOper::U8ToI32);
  if (!tiles_fit(out, in)) return -1;
  // Columns c0, c0 + 1 of each row of the 8-bit tile, zero-extended.
  trisk::ops_int::one_input_tiles<uint32_t, uint8_t>(
      out, in, dims_of(out), trisk::ops_int::TileRows::min_height,
      [](uint32_t* o, uint8_t const* src, unsigned n, trisk::ops_int::TileAt const& at) {
        const unsigned rows = n / 64, c0 = at.w % 8;
        for (unsigned r = 0; r < rows; ++r)
          for (unsigned k = 0; k < 64; ++k) o[64 * r + k] = src[256 * r + 32 * c0 + k];
      });
  return 0;
}

using trisk::CastOper;

#define ZP_CAST(fn, O, I) trisk::op<"q::Cast", &fn<O, I>>
#define ZP_CAST_TWINS(fn, O, I) ZP_CAST(fn, O, I), ZP_CAST(fn, O##_TCM, I##_TCM)
#define ZP_TILE_CAST(fn, oper, O, I) \
  trisk::op<"q::Cast", &fn<CastOper::oper, O, I>>, trisk::op<"q::Cast", &fn<CastOper::oper, O##_TCM, I##_TCM>>
#define ZP_FLAT8(O, I) trisk::op_as<"q::Cast", "Cast_flat", &cast_qu8_to_i32_flat<O, I>>
#define ZP_OFF0_FLAT8(O, I) trisk::op_as<"q::Cast.scale1.off0", "Cast.scale1.off0_flat", &cast_qu8_to_i32_flat<O, I>>
#define ZP_OFF0_16(O, I) trisk::op<"q::Cast.scale1.off0", &cast_qu16_to_i32_flat_func<O, I>>

ZP_REGISTER_OPS(
    ZP_CAST_TWINS(cast_qu8_tofrom_qi8, QuantUint8Tensor, QuantInt8Tensor),
    ZP_CAST_TWINS(cast_qu8_tofrom_qi8, QuantInt8Tensor, QuantUint8Tensor),
    ZP_CAST_TWINS(cast_qu8_tofrom_qi8, QUint8CroutonTensor, QInt8CroutonTensor),
    ZP_CAST_TWINS(cast_qu8_tofrom_qi8, QInt8CroutonTensor, QUint8CroutonTensor),
    ZP_CAST_TWINS(cast_qu16_tofrom_qi16, QuantUint16Tensor, QuantInt16Tensor),
    ZP_CAST_TWINS(cast_qu16_tofrom_qi16, QuantInt16Tensor, QuantUint16Tensor),
    ZP_CAST_TWINS(cast_qu16_tofrom_qi16, QUint16CroutonTensor, QInt16CroutonTensor),
    ZP_CAST_TWINS(cast_qu16_tofrom_qi16, QInt16CroutonTensor, QUint16CroutonTensor),
    ZP_CAST_TWINS(cast_i32_to_qu8_flat, QuantUint8Tensor, Int32Tensor),
    ZP_CAST_TWINS(cast_i32_to_qu8_flat, QuantUint8Tensor, QuantInt32Tensor),
    ZP_CAST_TWINS(cast_i32_to_qu16_flat, QuantUint16Tensor, Int32Tensor),
    ZP_CAST_TWINS(cast_i32_to_qu16_flat, QuantUint16Tensor, QuantInt32Tensor),
    ZP_FLAT8(Int32Tensor, QuantUint8Tensor), ZP_OFF0_FLAT8(Int32Tensor, QuantUint8Tensor),
    ZP_FLAT8(Int32Tensor_TCM, QuantUint8Tensor_TCM), ZP_OFF0_FLAT8(Int32Tensor_TCM, QuantUint8Tensor_TCM),
    ZP_FLAT8(Int32Tensor_TCM, QuantUint8Tensor), ZP_FLAT8(Int32Tensor, QuantUint8Tensor_TCM),
    ZP_FLAT8(QuantInt32Tensor, QuantUint8Tensor), ZP_FLAT8(QuantInt32Tensor_TCM, QuantUint8Tensor_TCM),
    ZP_OFF0_16(Int32Tensor, QuantUint16Tensor), ZP_OFF0_16(Int32Tensor_TCM, QuantUint16Tensor_TCM),
    ZP_OFF0_16(Int32Tensor_TCM, QuantUint16Tensor), ZP_OFF0_16(Int32Tensor, QuantUint16Tensor_TCM),
    ZP_OFF0_16(Int32Tensor, QuantInt16Tensor), ZP_OFF0_16(Int32Tensor_TCM, QuantInt16Tensor_TCM),
    ZP_CAST_TWINS(cast_i32_to_f_flat, PlainFloatTensor, Int32Tensor),
    ZP_CAST_TWINS(cast_i32_to_f_flat, PlainFloatTensor, QuantInt32Tensor),
    ZP_CAST_TWINS(cast_f16_to_qu8, QuantUint8Tensor, PlainFloat16Tensor),
    ZP_CAST_TWINS(cast_i64_to_i32_flat, Int32Tensor, Int64Tensor),
    ZP_CAST_TWINS(cast_i32_to_i64_flat, Int64Tensor, Int32Tensor),
    ZP_TILE_CAST(cast_tile_impl, F32ToI32, Int32Tensor, PlainFloatTensor),
    ZP_TILE_CAST(cast_tile_impl, F32ToI32, QuantInt32Tensor, PlainFloatTensor),
    ZP_TILE_CAST(cast_x4_tile_impl, F32ToU8, QuantUint8Tensor, PlainFloatTensor),
    ZP_TILE_CAST(cast_tile_x4_impl, U8ToI32, Int32Tensor, QuantUint8Tensor),
    ZP_TILE_CAST(cast_tile_x4_impl, U8ToI32, QuantInt32Tensor, QuantUint8Tensor),
    ZP_TILE_CAST(cast_tile_x4_impl, U8ToI32, Int32CroutonTensor, QUint8CroutonTensor));

// The plain-placement bodies out of line, for callers beyond the op table.
template GraphStatus cast_qu8_tofrom_qi8(QuantUint8Tensor&, QuantInt8Tensor const&);
template GraphStatus cast_qu8_tofrom_qi8(QuantInt8Tensor&, QuantUint8Tensor const&);
template GraphStatus cast_qu8_tofrom_qi8(QUint8CroutonTensor&, QInt8CroutonTensor const&);
template GraphStatus cast_qu8_tofrom_qi8(QInt8CroutonTensor&, QUint8CroutonTensor const&);
template GraphStatus cast_qu16_tofrom_qi16(QuantUint16Tensor&, QuantInt16Tensor const&);
template GraphStatus cast_qu16_tofrom_qi16(QuantInt16Tensor&, QuantUint16Tensor const&);
template GraphStatus cast_qu16_tofrom_qi16(QUint16CroutonTensor&, QInt16CroutonTensor const&);
template GraphStatus cast_qu16_tofrom_qi16(QInt16CroutonTensor&, QUint16CroutonTensor const&);
template GraphStatus cast_i32_to_qu8_flat(QuantUint8Tensor&, Int32Tensor const&);
template GraphStatus cast_i32_to_qu16_flat(QuantUint16Tensor&, QuantInt32Tensor const&);
template GraphStatus cast_qu8_to_i32_flat(Int32Tensor&, QuantUint8Tensor const&);
template GraphStatus cast_qu16_to_i32_flat_func(Int32Tensor&, QuantUint16Tensor const&);
template GraphStatus cast_qu16_to_i32_flat_func(Int32Tensor&, QuantInt16Tensor const&);
template GraphStatus cast_i32_to_f_flat(PlainFloatTensor&, Int32Tensor const&);
template GraphStatus cast_f16_to_qu8(QuantUint8Tensor&, PlainFloat16Tensor const&);
template GraphStatus cast_i64_to_i32_flat(Int32Tensor&, Int64Tensor const&);
template GraphStatus cast_i32_to_i64_flat(Int64Tensor&, Int32Tensor const&);
template GraphStatus cast_tile_impl<CastOper::F32ToI32>(Int32Tensor&, PlainFloatTensor const&);
template GraphStatus cast_x4_tile_impl<CastOper::F32ToU8>(QuantUint8Tensor&, PlainFloatTensor const&);
template GraphStatus cast_tile_x4_impl<CastOper::U8ToI32>(Int32Tensor&, QuantUint8Tensor const&);
template GraphStatus cast_tile_x4_impl<CastOper::U8ToI32>(Int32CroutonTensor&, QUint8CroutonTensor const&);
