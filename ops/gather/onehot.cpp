// One-hot outputs. The reference inserts the depth axis into the indices'
// (H, W, D) and goes through the element interfaces; the vector form fills
// the allocation with the off code and scatters the on codes, so its output
// must be on-chip and reachable with 16-bit byte offsets.
#include "ops/gather/onehot.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/interface.h"
#include "kernels/include/memory_movers.h"
#include "kernels/include/vector_scatter.h"
#include "ops/common/op_util.h"
#include "ops/common/value_tensor.h"

namespace {

constexpr char kLogFile[] = "onehot";
using trisk::ops_int::dims4;
using trisk::ops_int::insert_at;

float real_of(Tensor const& t) {
  trisk::InterfaceRef ref;
  void const* p = trisk::ops_int::element_at(t, 0, 0, 0, 0, &ref);
  return ref.read_float(p);
}

// A real truncated toward zero to an unsigned count; NaN and negatives give 0.
uint32_t count_of_real(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// The 32-bit output: reals stored rounded at the flat position of the
// output's own extents.
template <class Out>
struct RefOutput {
  explicit RefOutput(Out& o) : t(o) {}
  Out& t;
  dims4 e = {};
  int32_t* data = nullptr;
  bool prepare(dims4 const& o) {
    e = trisk::ops_int::dims_of(t);
    data = static_cast<int32_t*>(t.raw_data());
    return trisk::ops_int::covers(e, o) && trisk::ops_int::storage_covers_dims(t);
  }
  void put(dims4 const& c, float v) {
    data[((uint64_t{c[0]} * e[1] + c[1]) * e[2] + c[2]) * e[3] + c[3]] = trisk::round_sat_i32(v);
  }
};

// Any output: its extents set to the one-hot extents, written through its interface.
template <>
struct RefOutput<Tensor> {
  explicit RefOutput(Tensor& o) : t(o) {}
  Tensor& t;
  bool prepare(dims4 const& o) {
    const unsigned d[4] = {o[0], o[1], o[2], o[3]};
    // A tensor of fixed extents keeps them: they must still hold the result.
    t.set_dims(d);
    return trisk::ops_int::covers(trisk::ops_int::dims_of(t), o) && trisk::ops_int::storage_covers_dims(t);
  }
  void put(dims4 const& c, float v) {
    trisk::InterfaceRef ref;
    void* p = trisk::ops_int::element_at(t, c[0], c[1], c[2], c[3], &ref);
    ref.write_float(p, v);
  }
};

}  // namespace

int onehot_axis_position(float a) {
  const float v = (a + 3.0f) - 4.0f;
  // Anything outside the four positions (NaN included) is an invalid axis.
  if (!(v > -1.0f && v < 4.0f)) return -1;
  return static_cast<int>(std::trunc(v));
}

template <class Out, class Idx>
GraphStatus onehot_ref_impl_v(Out& out, Idx const& indices, Tensor const& depth, Tensor const& axis, Tensor const& on,
                            Tensor const& off) {
  const dims4 id = trisk::ops_int::dims_of(indices);
  // Positions are counted over (H, W, D): another batch would land on the first.
  if (id[0] > 1) {
    OPLOG_ERROR("onehot: indices with %u batches, the reference takes one", id[0]);
    return -1;
  }
  if (!trisk::ops_int::holds_elements(indices) || !trisk::ops_int::holds_depth(depth, 1) ||
      !trisk::ops_int::holds_depth(axis, 1) || !trisk::ops_int::holds_depth(on, 1) ||
      !trisk::ops_int::holds_depth(off, 1)) {
    OPLOG_ERROR("onehot: an operand has no storage for its elements");
    return -1;
  }
  const int p = onehot_axis_position(real_of(axis));
  const uint32_t dep = count_of_real(real_of(depth));
  // An invalid axis keeps the depth last for the fill.
  const dims4 o = insert_at(p < 0 ? 3u : unsigned(p), id[1], id[2], id[3], dep);
  RefOutput<Out> w(out);
  if (!w.prepare(o)) {
    OPLOG_ERROR("onehot: output cannot hold %ux%ux%ux%u", o[0], o[1], o[2], o[3]);
    return -1;
  }
  trisk::ops_int::for_each_element(o, [&](unsigned a, unsigned b, unsigned c, unsigned d) { w.put({a, b, c, d}, real_of(off)); });
  if (trisk::ops_int::count_of(id) == 0) return 0;
  auto const* idx = static_cast<int32_t const*>(const_cast<Idx&>(indices).raw_data());
  for (unsigned h = 0; h < id[1]; ++h)
    for (unsigned x = 0; x < id[2]; ++x)
      for (unsigned d = 0; d < id[3]; ++d) {
        const int32_t k = idx[(uint64_t{h} * id[2] + x) * id[3] + d];
        if (k < 0 || uint32_t(k) >= dep) continue;
        if (p < 0) {
          if (zeltodsp_log_level() > 0)
            zeltodsp_log(1, "%s:87:WARNING:Invalid axis, setting all values to off_value\n", kLogFile);
          return 0;
        }
        w.put(insert_at(unsigned(p), h, x, d, uint32_t(k)), real_of(on));
      }
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class Out, class Idx>
[[gnu::used]] GraphStatus onehot_ref_impl(Out& out, Idx const& indices, Tensor const& depth, Tensor const& axis,
                                          Tensor const& on, Tensor const& off) {
  return onehot_ref_impl_v<trisk::value_tensor_t<Out>, trisk::value_tensor_t<Idx>>(out, indices, depth, axis, on, off);
}

namespace {

// i div m by a 15-bit multiplier and a shift, corrected to the exact quotient.
struct Reciprocal {
  uint32_t m = 1, mult = 1, shift = 0;
  explicit Reciprocal(uint32_t divisor) : m(divisor == 0 ? 1 : divisor) {
    // The largest shift that keeps ceil(2^s / m) within 15 bits.
    while (shift < 47 && std::ceil(std::ldexp(1.0, int(shift) + 1) / m) < 32768.0) ++shift;
    mult = static_cast<uint32_t>(std::ceil(std::ldexp(1.0, int(shift)) / m * (1.0 + 1e-12)));
  }
  void divmod(uint32_t i, uint32_t& q, uint32_t& r) const {
    uint64_t t = (uint64_t{i} * mult) >> shift;
    while (t * m > i) --t;
    while ((t + 1) * m <= i) ++t;
    q = uint32_t(t);
    r = uint32_t(i - t * m);
  }
};

template <class T>
uint16_t code_of(T const& t) {
  typename T::element_type v;
  std::memcpy(&v, const_cast<T&>(t).raw_data(), sizeof v);
  uint16_t c;
  if constexpr (sizeof v == 1) {
    c = static_cast<uint8_t>(v);
  } else {
    std::memcpy(&c, &v, 2);
  }
  return c;
}

}  // namespace

template <class Out, class OnOff, class Idx>
GraphStatus onehot_flat_impl_v(Out& out, Idx const& indices, Idx const& depth, Idx const& axis, OnOff const& on,
                             OnOff const& off) {
  const uint64_t bytes = out.total_storage_bytes();
  if (bytes > 65536) {
    OPLOG_ERROR("onehot: output of %llu bytes, scatter offsets reach 65536", static_cast<unsigned long long>(bytes));
    return -1;
  }
  if (!trisk::ops_int::holds_elements(indices) || !trisk::ops_int::holds_depth(depth, 1) ||
      !trisk::ops_int::holds_depth(axis, 1) || !trisk::ops_int::holds_depth(on, 1) ||
      !trisk::ops_int::holds_depth(off, 1)) {
    OPLOG_ERROR("onehot: an operand has no storage for its elements");
    return -1;
  }
  auto const* word = [](Idx const& t) { return static_cast<int32_t const*>(const_cast<Idx&>(t).raw_data()); }(axis);
  const int p = onehot_axis_position(static_cast<float>(word[0]));
  int32_t depth_word;
  std::memcpy(&depth_word, const_cast<Idx&>(depth).raw_data(), 4);
  const uint32_t dep = uint32_t(depth_word) & 0xFFFFu;
  const uint16_t on_code = code_of(on), off_code = code_of(off);
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  vmemset_2d_h(dst, off_code, 0, int32_t(bytes / 2), 1, 2);
  // Only the last three positions are scattered: position 0 stays all off.
  if (p < 1) return 0;
  const dims4 id = trisk::ops_int::dims_of(indices);
  // e >= i for any depth above 0: positions from 32768 on land past 16-bit offsets.
  const uint64_t n = trisk::ops_int::count_of(id) < 32768 ? trisk::ops_int::count_of(id) : 32768;
  // e = (q·depth + k)·M + r with q, r = i div, mod M: for position 1 this
  // places every batch and row, not only B = H = 1 (there it is k·W·D + i).
  const uint64_t M64 = p == 1 ? uint64_t{id[2]} * id[3] : p == 2 ? id[3] : 1;
  if (n == 0 || dep == 0 || M64 == 0 || M64 > UINT32_MAX) {
    vscatter_release(dst);
    return 0;
  }
  const Reciprocal rec{uint32_t(M64)};
  auto const* idx = static_cast<int32_t const*>(const_cast<Idx&>(indices).raw_data());
  uint32_t offs[64];
  uint16_t vals[64];
  for (unsigned l = 0; l < 64; ++l) vals[l] = on_code;
  for (uint64_t i0 = 0; i0 < n; i0 += 64) {
    const unsigned lanes = n - i0 < 64 ? unsigned(n - i0) : 64;
    for (unsigned l = 0; l < lanes; ++l) {
      const uint64_t i = i0 + l;
      const int32_t k = idx[i];
      uint32_t q, r;
      rec.divmod(uint32_t(i), q, r);
      const uint64_t e = (uint64_t{q} * dep + uint32_t(k)) * M64 + r;
      // Indices outside the depth and elements past 16-bit offsets land nowhere.
      offs[l] = k < 0 || uint32_t(k) >= dep || 2 * e > 0xFFFF ? 0xFFFFu : uint32_t(2 * e);
    }
    vscatter_h(dst, uint32_t(bytes), offs, vals, int32_t(lanes));
  }
  vscatter_release(dst);
  return 0;
}
template <class Out, class OnOff, class Idx>
[[gnu::used]] GraphStatus onehot_flat_impl(Out& out, Idx const& indices, Int32Tensor const& depth,
                                           Int32Tensor const& axis, OnOff const& on, OnOff const& off) {
  return onehot_flat_impl_v<trisk::value_tensor_t<Out>, trisk::value_tensor_t<OnOff>, trisk::value_tensor_t<Idx>>(
      out, indices, depth, axis, on, off);
}

template <class Out, class In>
GraphStatus onehot_pack_v(Out& out, In const& in) {
  const uint64_t n = trisk::ops_int::count_of(trisk::ops_int::dims_of(in));
  if (n == 0) return 0;
  if (!trisk::ops_int::storage_covers_dims(in) || out.total_storage_elements() < n) {
    OPLOG_ERROR("onehot pack: output holds %u elements, the input has %llu", out.total_storage_elements(),
                static_cast<unsigned long long>(n));
    return -1;
  }
  auto const* src = static_cast<uint16_t const*>(const_cast<In&>(in).raw_data());
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  for (uint64_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i]);
  return 0;
}
template <class Out, class In>
[[gnu::used]] GraphStatus onehot_pack(Out& out, In const& in) {
  return onehot_pack_v<trisk::value_tensor_t<Out>, trisk::value_tensor_t<In>>(out, in);
}

#define ZP_ONEHOT_FLAT_I(O, V, I) template GraphStatus onehot_flat_impl<O, V, I>(O&, I const&, Int32Tensor const&, Int32Tensor const&, V const&, V const&);
#define ZP_ONEHOT_FLAT(O, V) ZP_ONEHOT_FLAT_I(O, V, Int32Tensor) ZP_ONEHOT_FLAT_I(O, V, Int32Tensor_TCM)
ZP_ONEHOT_FLAT(QuantUint16Tensor, QuantUint8Tensor)
ZP_ONEHOT_FLAT(QuantUint16Tensor_TCM, QuantUint8Tensor)
ZP_ONEHOT_FLAT(QuantUint16Tensor, QuantUint16Tensor)
ZP_ONEHOT_FLAT(QuantUint16Tensor_TCM, QuantUint16Tensor)
ZP_ONEHOT_FLAT(QuantInt16Tensor, QuantInt16Tensor)
ZP_ONEHOT_FLAT(QuantInt16Tensor_TCM, QuantInt16Tensor)
ZP_ONEHOT_FLAT(PlainFloat16Tensor, PlainFloat16Tensor)
#undef ZP_ONEHOT_FLAT
template GraphStatus onehot_ref_impl<Int32Tensor, Int32Tensor>(Int32Tensor&, Int32Tensor const&, Tensor const&,
                                                               Tensor const&, Tensor const&, Tensor const&);
template GraphStatus onehot_ref_impl<Tensor, Int32Tensor>(Tensor&, Int32Tensor const&, Tensor const&, Tensor const&,
                                                          Tensor const&, Tensor const&);
template GraphStatus onehot_ref_impl<Int32Tensor_TCM, Int32Tensor>(Int32Tensor_TCM&, Int32Tensor const&, Tensor const&,
                                                                   Tensor const&, Tensor const&, Tensor const&);
template GraphStatus onehot_ref_impl<Tensor, Int32Tensor_TCM>(Tensor&, Int32Tensor_TCM const&, Tensor const&,
                                                              Tensor const&, Tensor const&, Tensor const&);
template GraphStatus onehot_pack<QuantUint8Tensor, QuantUint16Tensor>(QuantUint8Tensor&, QuantUint16Tensor const&);

namespace {
using trisk::op;
constexpr uint32_t kOpFlags = 4;
// The scatter stores reach VTCM only, so every output is the VTCM type; each
// pair is one form with the indices in DDR and one with them in VTCM.
using ff_b = op<"q::Onehot.opt", &onehot_flat_impl<QuantUint16Tensor_TCM, QuantUint8Tensor, Int32Tensor_TCM>, kOpFlags>;
using ff_bt = op<"q::Onehot.opt", &onehot_flat_impl<QuantUint16Tensor_TCM, QuantUint8Tensor, Int32Tensor>, kOpFlags>;
using ff_h = op<"q::Onehot.opt", &onehot_flat_impl<QuantUint16Tensor_TCM, QuantUint16Tensor, Int32Tensor_TCM>, kOpFlags>;
using ff_ht = op<"q::Onehot.opt", &onehot_flat_impl<QuantUint16Tensor_TCM, QuantUint16Tensor, Int32Tensor>, kOpFlags>;
using ff_s = op<"q::Onehot.opt", &onehot_flat_impl<QuantInt16Tensor_TCM, QuantInt16Tensor, Int32Tensor_TCM>, kOpFlags>;
using ff_st = op<"q::Onehot.opt", &onehot_flat_impl<QuantInt16Tensor_TCM, QuantInt16Tensor, Int32Tensor>, kOpFlags>;
using ff_e = op<"q::Onehot.opt.fp16.tcm", &onehot_flat_impl<PlainFloat16Tensor_TCM, PlainFloat16Tensor, Int32Tensor_TCM>, kOpFlags>;
using pack = op<"q::Onehot.opt.pack", &onehot_pack<QuantUint8Tensor, QuantUint16Tensor>, kOpFlags>;
using ref_i = op<"q::Zelto_OneHot", &onehot_ref_impl<Int32Tensor, Int32Tensor>, kOpFlags>;
using ref_it = op<"q::Zelto_OneHot", &onehot_ref_impl<Int32Tensor_TCM, Int32Tensor>, kOpFlags>;
using ref_t = op<"q::Zelto_OneHot", &onehot_ref_impl<Tensor, Int32Tensor>, kOpFlags>;
using ref_tt = op<"q::Zelto_OneHot", &onehot_ref_impl<Tensor, Int32Tensor_TCM>, kOpFlags>;
static_assert(ff_b::signature.view() == "Onehot.opt@FH.Fi.fi*2.fB*2");
static_assert(ff_bt::signature.view() == "Onehot.opt@FH.fi*3.fB*2");
static_assert(ref_i::signature.view() == "Zelto_OneHot@fi*2.t*4");
static_assert(ref_t::signature.view() == "Zelto_OneHot@t.fi.t*4");
}  // namespace

ZP_REGISTER_OPS(ff_b, ff_bt, ff_h, ff_ht, ff_s, ff_st, ff_e, pack, ref_i, ref_it, ref_t, ref_tt);
