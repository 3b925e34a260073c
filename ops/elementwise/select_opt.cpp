// Select, vector forms: 8-bit flat by tiles, 8-bit crouton and predicate by
// blocks, 32-bit values under an 8-bit condition by rows, 16-bit croutons
// under an 8-bit crouton condition. A stored condition code other than 0
// selects x; stored codes are copied unchanged.
#include <array>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/select_16.h"
#include "ops/elementwise/select.h"
#include "ops/common/value_tensor.h"

namespace {

constexpr char kLogFile[] = "select_opt";
constexpr char kLogFile16[] = "elementwise_select_16";
constexpr unsigned kInPlace = 0x20, kProbe = 0x100;
constexpr unsigned kBlock = 2048;

// A 128-byte vector is handled in 16-byte pieces the compiler keeps in
// registers.
typedef uint8_t u8x16 __attribute__((vector_size(16), aligned(1), may_alias));

inline u8x16 load16(void const* p) { return *static_cast<u8x16 const*>(p); }
inline void store16(void* p, u8x16 v) { *static_cast<u8x16*>(p) = v; }
// Lanes of m set (all ones) take x, the others y.
inline u8x16 mux(u8x16 m, u8x16 x, u8x16 y) { return (x & m) | (y & ~m); }
inline u8x16 nonzero(u8x16 v) { return reinterpret_cast<u8x16>(v != 0); }
template <class E>
u8x16 splat16(E v) {
  alignas(16) E lanes[16 / sizeof(E)];
  for (auto& l : lanes) l = v;
  return load16(lanes);
}

struct alignas(128) Tile {
  uint8_t bytes[kBlock];
};

using trisk::select_ops::dims;
using trisk::select_ops::inputs_match;
using trisk::select_ops::is_scalar;
using trisk::select_ops::log_mismatch;
using trisk::select_ops::output_matches;

// 16 vectors: out = c != 0 ? x : y, byte by byte.
inline void select_block(uint8_t* o, uint8_t const* c, uint8_t const* x, uint8_t const* y) {
  for (unsigned k = 0; k < kBlock; k += 16) store16(o + k, mux(nonzero(load16(c + k)), load16(x + k), load16(y + k)));
}

// A scalar operand's value: its first stored element.
template <class T>
typename T::element_type first_element(T const& t) {
  const long idx[4] = {0, 0, 0, 0};
  return *t.element_ptr(4, idx);
}

// A value operand: its tile or block, or its byte splatted once.
struct Splat {
  alignas(128) uint8_t bytes[kBlock];
  explicit Splat(uint8_t v) { std::memset(bytes, v, kBlock); }
};

// The operands of the 8-bit forms, checked (the form's error line): the
// condition's dims and each value operand's splat when it is scalar.
struct Operands8 {
  bool ok;
  dims ec, ex, ey;
  bool sx, sy;
  Splat vx, vy;
  template <class T, class C>
  Operands8(int line, C const& cond, T const& x, T const& y)
      : ok(false),
        ec(cond.get_dims_4d()),
        ex(x.get_dims_4d()),
        ey(y.get_dims_4d()),
        sx(is_scalar(ex)),
        sy(is_scalar(ey)),
        vx(sx ? first_element(x) : 0),
        vy(sy ? first_element(y) : 0) {
    ok = inputs_match(kLogFile, line, ec, ex, ey);
  }
};

}  // namespace

template <class T, class C>
GraphStatus select_opt_non_crt_v(T& out, C const& cond, T const& x, T const& y) {
  const Operands8 v(222, cond, x, y);
  if (!v.ok) return 2;
  const dims& ec = v.ec;
  const bool sx = v.sx, sy = v.sy;
  Splat const &vx = v.vx, &vy = v.vy;
  const bool in_place = (out.tile_support_bits() & kInPlace) != 0;
  Tile tc{}, to{}, tx{}, ty{};
  for (unsigned b = 0; b < ec[0]; ++b)
    for (unsigned h = 0; h < ec[1]; h += 8)
      for (unsigned w = 0; w < ec[2]; w += 8)
        for (unsigned d = 0; d < ec[3]; d += 32) {
          auto const* c = static_cast<uint8_t const*>(cond.read_tile(0, tc.bytes, b, int(h), int(w), int(d)));
          auto* o =
              in_place ? static_cast<uint8_t*>(out.read_tile(kProbe, to.bytes, b, int(h), int(w), int(d))) : to.bytes;
          auto const* px =
              sx ? vx.bytes : static_cast<uint8_t const*>(x.read_tile(0, tx.bytes, b, int(h), int(w), int(d)));
          auto const* py =
              sy ? vy.bytes : static_cast<uint8_t const*>(y.read_tile(0, ty.bytes, b, int(h), int(w), int(d)));
          select_block(o, c, px, py);
          if (o == to.bytes) out.write_tile(0, to.bytes, b, int(h), int(w), int(d));
        }
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class T, class C>
[[gnu::used]] GraphStatus select_opt_non_crt(T& out, C const& cond, T const& x, T const& y) {
  return select_opt_non_crt_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<C>>(out, cond, x, y);
}

template <class T, class C>
GraphStatus select_opt_v(T& out, C const& cond, T const& x, T const& y) {
  const Operands8 v(161, cond, x, y);
  if (!v.ok) return 2;
  const bool sx = v.sx, sy = v.sy;
  Splat const &vx = v.vx, &vy = v.vy;
  if constexpr (C::layout::is_indirect) {
    // Every operand is walked with the condition's block index: each one
    // walked must hold that many blocks, none of them missing.
    const unsigned n = cond.blocktab_len();
    if (n == 0) return 0;
    const auto holds = [n](auto const& t) { return t.blocktab_len() >= n && !trisk::has_null_block(t); };
    if (!holds(cond) || !holds(out) || (!sx && !holds(x)) || (!sy && !holds(y))) {
      log_mismatch(kLogFile, 161, v.ec, v.ex, v.ey);
      return 2;
    }
    for (unsigned i = 0; i < n; ++i) {
      auto const* c = static_cast<uint8_t const*>(*cond.blocktab_at(i));
      auto const* px = sx ? vx.bytes : static_cast<uint8_t const*>(*x.blocktab_at(i));
      auto const* py = sy ? vy.bytes : static_cast<uint8_t const*>(*y.blocktab_at(i));
      select_block(static_cast<uint8_t*>(*out.blocktab_at(i)), c, px, py);
    }
  } else {
    // The predicate form selects over exactly one 2048-byte block: operands
    // whose storage is not that block are refused rather than read or
    // written past.
    const auto block = [](auto const& t) { return t.total_storage_bytes() == kBlock; };
    if (!block(cond) || !block(out) || (!sx && !block(x)) || (!sy && !block(y))) {
      log_mismatch(kLogFile, 161, v.ec, v.ex, v.ey);
      return 2;
    }
    auto const* c = static_cast<uint8_t const*>(C::layout::raw_data(cond.storage_word()));
    auto const* px = sx ? vx.bytes : static_cast<uint8_t const*>(T::layout::raw_data(x.storage_word()));
    auto const* py = sy ? vy.bytes : static_cast<uint8_t const*>(T::layout::raw_data(y.storage_word()));
    select_block(static_cast<uint8_t*>(out.raw_data()), c, px, py);
  }
  return 0;
}
template <class T, class C>
[[gnu::used]] GraphStatus select_opt(T& out, C const& cond, T const& x, T const& y) {
  return select_opt_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<C>>(out, cond, x, y);
}

template <class TO, class TX, class TC>
GraphStatus select_impl_32_v(TO& out, TC const& cond, TX const& x, TX const& y) {
  const dims ec = cond.get_dims_4d(), ex = x.get_dims_4d(), ey = y.get_dims_4d(), eo = out.get_dims_4d();
  // The operands are addressed by their own dims and walked by the
  // condition's: checked as the other vector forms check theirs.
  if (!inputs_match(kLogFile, 161, ec, ex, ey) || !output_matches(kLogFile, 161, ec, eo, ex, ey)) return 2;
  const bool sx = is_scalar(ex), sy = is_scalar(ey);
  auto const* c0 = static_cast<uint8_t const*>(TC::layout::raw_data(cond.storage_word()));
  auto const* x0 = static_cast<uint32_t const*>(TX::layout::raw_data(x.storage_word()));
  auto const* y0 = static_cast<uint32_t const*>(TX::layout::raw_data(y.storage_word()));
  auto* o0 = static_cast<uint32_t*>(out.raw_data());
  const u8x16 splat_x = sx ? splat16(x0[0]) : u8x16{}, splat_y = sy ? splat16(y0[0]) : u8x16{};
  const unsigned depth = ec[3];
  for (unsigned b = 0; b < ec[0]; ++b)
    for (unsigned h = 0; h < ec[1]; ++h)
      for (unsigned w = 0; w < ec[2]; ++w) {
        const uint32_t row = ((b * ec[1] + h) * ec[2] + w) * depth;
        uint8_t const* c = c0 + row;
        uint32_t* o = o0 + row;
        uint32_t const* px = x0 + (sx ? 0 : row);
        uint32_t const* py = y0 + (sy ? 0 : row);
        // Whole pieces of 4 words under 4 condition bytes widened to words;
        // the row's last words one by one, so exactly depth words are stored.
        unsigned k = 0;
        for (; k + 16 <= depth; k += 16) {
          const u8x16 m = nonzero(load16(c + k));
          const u8x16 m4[4] = {
              __builtin_shufflevector(m, m, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3),
              __builtin_shufflevector(m, m, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7),
              __builtin_shufflevector(m, m, 8, 8, 8, 8, 9, 9, 9, 9, 10, 10, 10, 10, 11, 11, 11, 11),
              __builtin_shufflevector(m, m, 12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15)};
          for (unsigned q = 0; q < 4; ++q) {
            const unsigned j = k + 4 * q;
            store16(o + j, mux(m4[q], sx ? splat_x : load16(px + j), sy ? splat_y : load16(py + j)));
          }
        }
        for (; k < depth; ++k) o[k] = c[k] != 0 ? px[sx ? 0 : k] : py[sy ? 0 : k];
      }
  return 0;
}
template <class TO, class TX, class TC>
[[gnu::used]] GraphStatus select_impl_32(TO& out, TC const& cond, TX const& x, TX const& y) {
  return select_impl_32_v<trisk::value_tensor_t<TO>, trisk::value_tensor_t<TX>, trisk::value_tensor_t<TC>>(out, cond, x,
                                                                                                           y);
}

template <class T, class C>
GraphStatus elementwise_select_16_sarn_v(T& out, C const& cond, T const& x, T const& y) {
  return trisk::select_ops::select_16(kLogFile16, 121, out, cond, x, y);
}
template <class T, class C>
[[gnu::used]] GraphStatus elementwise_select_16_sarn(T& out, C const& cond, T const& x, T const& y) {
  return elementwise_select_16_sarn_v<trisk::value_tensor_t<T>, trisk::value_tensor_t<C>>(out, cond, x, y);
}

namespace {

template <trisk::fixed_string Name, class T, class C>
using non_crt = trisk::op<Name, &select_opt_non_crt<T, C>, 4>;
template <trisk::fixed_string Name, class T, class C>
using blocks = trisk::op<Name, &select_opt<T, C>, 4>;
template <trisk::fixed_string Name, class T, class C>
using sel16 = trisk::op<Name, &elementwise_select_16_sarn<T, C>, 4>;
template <class TO, class TX, class TC>
using sel32 = trisk::op<"q::Select", &select_impl_32<TO, TX, TC>, 4>;
// The predicate form: the condition's tensor type is registered with the op.
template <trisk::fixed_string Name, class T>
using pred = trisk::op_impl<Name, "", trisk::op_class_for_t<&select_opt<T, PredicateTensor>, 4>,
                            &trisk::register_tensor_type<PredicateTensor>>;

}  // namespace

// The flat form's in-place road: no flat layout offers it; the crouton
// tiles do (for tests of that road only, not registered).
template GraphStatus select_opt_non_crt(QUint8CroutonTensor&, QUint8CroutonTensor const&, QUint8CroutonTensor const&,
                                        QUint8CroutonTensor const&);
template GraphStatus select_opt_non_crt(QuantUint8Tensor&, QuantUint8Tensor const&, QuantUint8Tensor const&,
                                        QuantUint8Tensor const&);
template GraphStatus select_opt(QUint8CroutonTensor&, QUint8CroutonTensor const&, QUint8CroutonTensor const&,
                                QUint8CroutonTensor const&);
template GraphStatus select_opt(QuantUint8Tensor&, PredicateTensor const&, QuantUint8Tensor const&,
                                QuantUint8Tensor const&);
template GraphStatus select_impl_32(Int32Tensor&, QuantUint8Tensor const&, Int32Tensor const&, Int32Tensor const&);
template GraphStatus elementwise_select_16_sarn(QUint16CroutonTensor&, QUint8CroutonTensor const&,
                                                QUint16CroutonTensor const&, QUint16CroutonTensor const&);
// The bfloat16 rows, registered with the bfloat16 compare.
template GraphStatus elementwise_select_16_sarn(BFloat16CroutonTensor&, QUint8CroutonTensor const&,
                                                BFloat16CroutonTensor const&, BFloat16CroutonTensor const&);
template GraphStatus elementwise_select_16_sarn(BFloat16CroutonTensor_TCM&, QUint8CroutonTensor_TCM const&,
                                                BFloat16CroutonTensor_TCM const&, BFloat16CroutonTensor_TCM const&);
// The float16 rows, registered with the float16 compares.
template GraphStatus elementwise_select_16_sarn(F16CroutonTensor&, QUint8CroutonTensor const&, F16CroutonTensor const&,
                                                F16CroutonTensor const&);
template GraphStatus elementwise_select_16_sarn(F16CroutonTensor_TCM&, QUint8CroutonTensor_TCM const&,
                                                F16CroutonTensor_TCM const&, F16CroutonTensor_TCM const&);

ZP_REGISTER_OPS(non_crt<"q::Select.exe", QuantUint8Tensor, QuantUint8Tensor>,
                non_crt<"q::Select.exe", QuantUint8Tensor_TCM, QuantUint8Tensor_TCM>,
                non_crt<"q::Select.exe", QuantUint8Tensor_TCM, QuantUint8Tensor>,
                non_crt<"q::Select.exe.tcm", QuantUint8Tensor_TCM, QuantUint8Tensor_TCM>,
                non_crt<"q::Select.exe.tcm", QuantUint8Tensor_TCM, QuantUint8Tensor>,
                blocks<"q::Select.exe", QUint8CroutonTensor, QUint8CroutonTensor>,
                blocks<"q::Select.exe", QUint8CroutonTensor_TCM, QUint8CroutonTensor>,
                blocks<"q::Select.exe.tcm", QUint8CroutonTensor_TCM, QUint8CroutonTensor_TCM>,
                blocks<"q::Select.exe.tcm", QUint8CroutonTensor_TCM, QUint8CroutonTensor>,
                pred<"q::Select.exe", QuantUint8Tensor>, pred<"q::Select.exe.tcm", QuantUint8Tensor_TCM>,
                sel16<"q::Select.exe", QUint16CroutonTensor, QUint8CroutonTensor>,
                sel16<"q::Select.exe.tcm", QUint16CroutonTensor_TCM, QUint8CroutonTensor_TCM>,
                sel32<Int32Tensor, Int32Tensor, QuantUint8Tensor>,
                sel32<Int32Tensor_TCM, Int32Tensor_TCM, QuantUint8Tensor_TCM>,
                sel32<Int32Tensor_TCM, Int32Tensor, QuantUint8Tensor>,
                sel32<Int32Tensor, Int32Tensor, QuantUint8Tensor_TCM>,
                sel32<Int32Tensor_TCM, Int32Tensor_TCM, QuantUint8Tensor>);
