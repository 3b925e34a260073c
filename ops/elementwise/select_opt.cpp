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
#include "ops/elementwise/select.h"

namespace {

constexpr char kLogFile[] = "select_opt";
constexpr char kLogFile16[] = "elementwise_select_16";
constexpr unsigned kInPlace = 0x20, kProbe = 0x100;
constexpr unsigned kBlock = 2048, kVec = 128;

typedef uint8_t vec8 __attribute__((vector_size(128)));
typedef uint16_t vec16 __attribute__((vector_size(128)));

struct alignas(128) Tile {
  uint8_t bytes[kBlock];
};

using dims = std::array<unsigned, 4>;

bool is_scalar(dims const& e) { return e[0] == 1 && e[1] == 1 && e[2] == 1 && e[3] == 1; }

// The error line of the vector forms (their file and line number), listing
// all three shapes.
void log_mismatch(char const* file, int line, dims const& c, dims const& x, dims const& y) {
  zeltodsp_log(0,
               "%s:%d::ERROR:All input dims must match condition or be scalar. Found cond:[%d,%d,%d,%d], "
               "x:[%d,%d,%d,%d], y:[%d,%d,%d,%d]\n",
               file, line, int(c[0]), int(c[1]), int(c[2]), int(c[3]), int(x[0]), int(x[1]), int(x[2]), int(x[3]),
               int(y[0]), int(y[1]), int(y[2]), int(y[3]));
}

// x and y each scalar or of the condition's dims.
bool inputs_match(char const* file, int line, dims const& c, dims const& x, dims const& y) {
  if ((is_scalar(x) || x == c) && (is_scalar(y) || y == c)) return true;
  log_mismatch(file, line, c, x, y);
  return false;
}
// An output of the condition's dims (the output is taken to have them, so
// one of other dims would be written past); the same line.
bool output_matches(char const* file, int line, dims const& c, dims const& o, dims const& x, dims const& y) {
  if (o == c) return true;
  log_mismatch(file, line, c, x, y);
  return false;
}

// 16 vectors: out = c != 0 ? x : y, byte by byte.
inline void select_block(uint8_t* o, uint8_t const* c, uint8_t const* x, uint8_t const* y) {
  for (unsigned k = 0; k < kBlock; k += kVec) {
    vec8 vc, vx, vy;
    std::memcpy(&vc, c + k, kVec);
    std::memcpy(&vx, x + k, kVec);
    std::memcpy(&vy, y + k, kVec);
    const vec8 m = reinterpret_cast<vec8>(vc != 0);
    const vec8 r = (vx & m) | (vy & ~m);
    std::memcpy(o + k, &r, kVec);
  }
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

}  // namespace

template <class T, class C>
GraphStatus select_opt_non_crt(T& out, C const& cond, T const& x, T const& y) {
  const dims ec = cond.get_dims_4d(), ex = x.get_dims_4d(), ey = y.get_dims_4d();
  if (!inputs_match(kLogFile, 222, ec, ex, ey)) return 2;
  const bool sx = is_scalar(ex), sy = is_scalar(ey);
  const Splat vx(sx ? first_element(x) : 0), vy(sy ? first_element(y) : 0);
  const bool in_place = (out.tile_support_bits() & kInPlace) != 0;
  Tile tc, to, tx, ty;
  for (unsigned b = 0; b < ec[0]; ++b)
    for (unsigned h = 0; h < ec[1]; h += 8)
      for (unsigned w = 0; w < ec[2]; w += 8)
        for (unsigned d = 0; d < ec[3]; d += 32) {
          auto const* c = static_cast<uint8_t const*>(cond.read_tile(0, tc.bytes, b, int(h), int(w), int(d)));
          auto* o = in_place ? static_cast<uint8_t*>(out.read_tile(kProbe, to.bytes, b, int(h), int(w), int(d)))
                             : to.bytes;
          auto const* px = sx ? vx.bytes : static_cast<uint8_t const*>(x.read_tile(0, tx.bytes, b, int(h), int(w), int(d)));
          auto const* py = sy ? vy.bytes : static_cast<uint8_t const*>(y.read_tile(0, ty.bytes, b, int(h), int(w), int(d)));
          select_block(o, c, px, py);
          if (o == to.bytes) out.write_tile(0, to.bytes, b, int(h), int(w), int(d));
        }
  return 0;
}

template <class T, class C>
GraphStatus select_opt(T& out, C const& cond, T const& x, T const& y) {
  const dims ec = cond.get_dims_4d(), ex = x.get_dims_4d(), ey = y.get_dims_4d();
  if (!inputs_match(kLogFile, 161, ec, ex, ey)) return 2;
  const bool sx = is_scalar(ex), sy = is_scalar(ey);
  const Splat vx(sx ? first_element(x) : 0), vy(sy ? first_element(y) : 0);
  if constexpr (C::layout::is_indirect) {
    // Every operand is walked with the condition's block index: each one
    // walked must hold that many blocks, none of them missing.
    const unsigned n = cond.blocktab_len();
    if (n == 0) return 0;
    const auto holds = [n](auto const& t) { return t.blocktab_len() >= n && !trisk::has_null_block(t); };
    if (!holds(cond) || !holds(out) || (!sx && !holds(x)) || (!sy && !holds(y))) {
      log_mismatch(kLogFile, 161, ec, ex, ey);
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
      log_mismatch(kLogFile, 161, ec, ex, ey);
      return 2;
    }
    auto const* c = static_cast<uint8_t const*>(C::layout::raw_data(cond.storage_word()));
    auto const* px = sx ? vx.bytes : static_cast<uint8_t const*>(T::layout::raw_data(x.storage_word()));
    auto const* py = sy ? vy.bytes : static_cast<uint8_t const*>(T::layout::raw_data(y.storage_word()));
    select_block(static_cast<uint8_t*>(out.raw_data()), c, px, py);
  }
  return 0;
}

template <class TO, class TX, class TC>
GraphStatus select_impl_32(TO& out, TC const& cond, TX const& x, TX const& y) {
  const dims ec = cond.get_dims_4d(), ex = x.get_dims_4d(), ey = y.get_dims_4d(), eo = out.get_dims_4d();
  // The operands are addressed by their own dims and walked by the
  // condition's: checked as the other vector forms check theirs.
  if (!inputs_match(kLogFile, 161, ec, ex, ey) || !output_matches(kLogFile, 161, ec, eo, ex, ey)) return 2;
  const bool sx = is_scalar(ex), sy = is_scalar(ey);
  auto const* c0 = static_cast<uint8_t const*>(TC::layout::raw_data(cond.storage_word()));
  auto const* x0 = static_cast<uint32_t const*>(TX::layout::raw_data(x.storage_word()));
  auto const* y0 = static_cast<uint32_t const*>(TX::layout::raw_data(y.storage_word()));
  auto* o0 = static_cast<uint32_t*>(out.raw_data());
  typedef uint32_t vec32 __attribute__((vector_size(128)));
  vec32 splat_x{}, splat_y{};
  if (sx) splat_x += x0[0];
  if (sy) splat_y += y0[0];
  const unsigned depth = ec[3];
  for (unsigned b = 0; b < ec[0]; ++b)
    for (unsigned h = 0; h < ec[1]; ++h)
      for (unsigned w = 0; w < ec[2]; ++w) {
        const uint32_t row = ((b * ec[1] + h) * ec[2] + w) * depth;
        uint8_t const* c = c0 + row;
        uint32_t* o = o0 + row;
        uint32_t const* px = sx ? nullptr : x0 + row;
        uint32_t const* py = sy ? nullptr : y0 + row;
        for (unsigned k = 0; k < depth; k += 32) {
          const unsigned n = depth - k < 32 ? depth - k : 32;
          vec32 vc{}, vx = splat_x, vy = splat_y;
          for (unsigned j = 0; j < n; ++j) vc[j] = c[k + j];
          if (!sx) std::memcpy(&vx, px + k, n * 4);
          if (!sy) std::memcpy(&vy, py + k, n * 4);
          const vec32 m = reinterpret_cast<vec32>(vc != 0);
          const vec32 r = (vx & m) | (vy & ~m);
          std::memcpy(o + k, &r, n * 4);
        }
      }
  return 0;
}

template <class T, class C>
GraphStatus elementwise_select_16_sarn(T& out, C const& cond, T const& x, T const& y) {
  const dims ec = cond.get_dims_4d(), ex = x.get_dims_4d(), ey = y.get_dims_4d(), eo = out.get_dims_4d();
  if (!inputs_match(kLogFile16, 121, ec, ex, ey)) return 2;
  // The output's blocks are found by its own shape for the condition's
  // positions: it must have the condition's dims.
  if (!output_matches(kLogFile16, 121, ec, eo, ex, ey)) return 2;
  if (ec[0] == 0) return 0;
  const bool sx = is_scalar(ex), sy = is_scalar(ey);
  vec16 splat_x{}, splat_y{};
  if (sx) splat_x += first_element(x);
  if (sy) splat_y += first_element(y);
  const trisk::ops_int::CroutonGrid<C> gc(cond);
  const trisk::ops_int::CroutonGrid<T> go(out), gx(x), gy(y);
  const unsigned r = ec[1] < 8 ? ec[1] : 8;
  // One 4-column half of a condition row into one 16-bit block row: the
  // condition bytes widened and paired per channel in the block's order.
  const auto half = [&](uint8_t const* crow, void* oblk, void const* xblk, void const* yblk, unsigned row) {
    for (unsigned v = 0; v < 2; ++v) {
      vec16 vc;
      for (unsigned k = 0; k < 32; ++k)
        for (unsigned i = 0; i < 2; ++i) vc[k * 2 + i] = crow[(2 * v + i) * 32 + k];
      const unsigned off = row * 256 + v * kVec;
      vec16 vx = splat_x, vy = splat_y;
      if (!sx) std::memcpy(&vx, static_cast<uint8_t const*>(xblk) + off, kVec);
      if (!sy) std::memcpy(&vy, static_cast<uint8_t const*>(yblk) + off, kVec);
      const vec16 m = reinterpret_cast<vec16>(vc != 0);
      const vec16 res = (vx & m) | (vy & ~m);
      std::memcpy(static_cast<uint8_t*>(oblk) + off, &res, kVec);
    }
  };
  const unsigned groups = (ec[3] + 31) / 32;
  for (unsigned b = 0; b < ec[0]; ++b)
    for (unsigned h = 0; h < ec[1]; h += r)
      for (unsigned w = 0; w < ec[2]; w += 8)
        for (unsigned g = 0; g < groups; ++g) {
          const unsigned d = g * 32;
          auto const* cblk = static_cast<uint8_t const*>(*gc.entry(b, h, w, d));
          const bool second = ec[2] > w + 4;
          void* o1 = *go.entry(b, h, w, d);
          void* o2 = second ? *go.entry(b, h, w + 4, d) : nullptr;
          void const* x1 = sx ? nullptr : *gx.entry(b, h, w, d);
          void const* x2 = sx || !second ? nullptr : *gx.entry(b, h, w + 4, d);
          void const* y1 = sy ? nullptr : *gy.entry(b, h, w, d);
          void const* y2 = sy || !second ? nullptr : *gy.entry(b, h, w + 4, d);
          for (unsigned j = 0; j < r; ++j) {
            half(cblk + j * 256, o1, x1, y1, j);
            if (second) half(cblk + j * 256 + kVec, o2, x2, y2, j);
          }
        }
  return 0;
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
