// Select, reference forms: any tensor types through the value interfaces,
// and flat float values copied as 32-bit words; all three operands broadcast
// against each other.
#include "ops/elementwise/select.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "select";

using trisk::ops_int::zd;

// Row-major position of (b, h, w, d) in dims e, 0 in dims of size 1.
inline uint32_t bcast_index(std::array<unsigned, 4> const& e, unsigned b, unsigned h, unsigned w, unsigned d) {
  const unsigned i0 = e[0] == 1 ? 0 : b, i1 = e[1] == 1 ? 0 : h, i2 = e[2] == 1 ? 0 : w, i3 = e[3] == 1 ? 0 : d;
  return ((i0 * e[1] + i1) * e[2] + i2) * e[3] + i3;
}

inline void const* bcast_element(Tensor const& t, std::array<unsigned, 4> const& e, unsigned b, unsigned h, unsigned w,
                                 unsigned d, trisk::InterfaceRef* ref) {
  return trisk::ops_int::element_at(t, e[0] == 1 ? 0 : b, e[1] == 1 ? 0 : h, e[2] == 1 ? 0 : w, e[3] == 1 ? 0 : d, ref);
}

template <class T>
uint32_t const* flat_words(T const& t) {
  return static_cast<uint32_t const*>(T::layout::raw_data(t.storage_word()));
}

}  // namespace

template <class T, class C>
GraphStatus select_impl(T& out, C const& cond, T const& x, T const& y) {
  const std::array<unsigned, 4> ex = x.get_dims_4d(), ey = y.get_dims_4d(), ec = cond.get_dims_4d();
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:26:select execute... dims=%zdx%zdx%zdx%zd dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(ex[0]),
                 zd(ex[1]), zd(ex[2]), zd(ex[3]), zd(ey[0]), zd(ey[1]), zd(ey[2]), zd(ey[3]));
    zeltodsp_log(11, "%s:28:con=%p inA=%p inB=%p out=%p\n", kLogFile, static_cast<void const*>(&cond),
                 static_cast<void const*>(&x), static_cast<void const*>(&y), static_cast<void const*>(&out));
  }
  std::array<unsigned, 4> eo{};
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned a = ex[i], b = ey[i], c = ec[i];
    const auto fits = [](unsigned p, unsigned q) { return p == q || p == 1 || q == 1; };
    if (!fits(a, b) || !fits(b, c) || !fits(c, a)) {
      ZLOG_ERROR(kLogFile, "%s:52::ERROR:incompatible on dim %d\n", int(i));
      return 2;
    }
    // A size 1 broadcast against 0 gives 0: nothing of the empty operand is read.
    eo[i] = a == 0 || b == 0 || c == 0 ? 0 : std::max({a, b, c});
  }
  // This graph's shapes are fixed when it is prepared (set_dims changes
  // none): an output of other dims than the broadcast ones is refused before
  // anything is written.
  out.set_dims(eo.data());
  const std::array<unsigned, 4> eout = out.get_dims_4d();
  for (unsigned i = 0; i < 4; ++i) {
    if (eout[i] != eo[i]) {
      ZLOG_ERROR(kLogFile, "%s:52::ERROR:incompatible on dim %d\n", int(i));
      return 2;
    }
  }
  if (eo[0] == 0) return 0;
  trisk::ops_int::for_each_element({eo[0], eo[1], eo[2], eo[3]}, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    trisk::InterfaceRef rc;
    void const* pc = bcast_element(cond, ec, b, h, w, d, &rc);
    // NaN counts as true.
    const bool take_x = rc.read_float(pc) != 0.0f;
    if constexpr (std::is_same_v<T, Tensor>) {
      trisk::InterfaceRef rv, ro;
      void const* pv = take_x ? bcast_element(x, ex, b, h, w, d, &rv) : bcast_element(y, ey, b, h, w, d, &rv);
      void* po = trisk::ops_int::element_at(out, b, h, w, d, &ro);
      ro.write_float(po, rv.read_float(pv));
    } else {
      auto const* src =
          take_x ? flat_words(x) + bcast_index(ex, b, h, w, d) : flat_words(y) + bcast_index(ey, b, h, w, d);
      static_cast<uint32_t*>(out.raw_data())[((b * eo[1] + h) * eo[2] + w) * eo[3] + d] = *src;
    }
  });
  return 0;
}

template GraphStatus select_impl(Tensor&, Tensor const&, Tensor const&, Tensor const&);
template GraphStatus select_impl(PlainFloatTensor&, Tensor const&, PlainFloatTensor const&, PlainFloatTensor const&);

ZP_REGISTER_OPS(trisk::op<"q::Select", &select_impl<Tensor, Tensor>, 4>,
                trisk::op<"q::Select.ref", &select_impl<Tensor, Tensor>, 4>,
                trisk::op<"q::Select", &select_impl<PlainFloatTensor, Tensor>, 4>);
