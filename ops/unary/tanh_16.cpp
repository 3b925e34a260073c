// 16-bit tanh and sigmoid: unsigned flat by vectors, signed flat by tiles,
// crouton and wide crouton over every padded block.
#include "ops/unary/tanh_16.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/op_util.h"
#include "ops/unary/block_pairs.h"
#include "ops/common/tile16_walk.h"

namespace {

// Applies the element rules of the shared tanh cubic to a whole tensor, on a path chosen at
// compile time from T: block tables for indirect layouts, a plain array loop for uint16_t, a tile
// walk for the signed type. Tanh and sigmoid run the same code, and the fourth parameter word
// picks the form. param_words guards the parameter reads here and in the swish and SwiGLU ops.
constexpr char kLogFile[] = "tanh_16.cpp";
}  // namespace

namespace trisk::tanh16 {

// Returns the pointer raw_data gave, not a copy, so it is usable only while P keeps its storage.
// The null test comes first, and a missing buffer is reported as 0 words.
int32_t const* param_words(Int32Tensor const& P, unsigned n, char const* file, char const* op) {
  auto const* p = static_cast<int32_t const*>(const_cast<Int32Tensor&>(P).raw_data());
  if (p == nullptr || P.total_storage_elements() < n) {
    zeltodsp_log(0, "%s:0::ERROR:%s: the parameter tensor holds %u words, not %u\n", file, op,
                 p == nullptr ? 0u : P.total_storage_elements(), n);
    return nullptr;
  }
  return p;
}

}  // namespace trisk::tanh16

template <class T>
GraphStatus tanh_16_impl(T& out, T const& in, Int32Tensor const& P) {
  using namespace trisk::tanh16;
  int32_t const* w = param_words(P, 4, kLogFile, "tanh_16");
  if (w == nullptr) return -1;
  // params_of reads words 0 to 3, which is why four were asked for above.
  const Params p = params_of(w);
  if constexpr (T::layout::is_indirect) {
    if (!trisk::unary::blocks_pair_up(out, in, kLogFile, "tanh_16")) return -1;
    void* const* ti = in.blocktab_ptr();
    void* const* to = out.blocktab_ptr();
    for (unsigned i = 0; i < in.blocktab_len(); ++i) {
      auto const* s = static_cast<uint16_t const*>(ti[i]);
      auto* d = static_cast<uint16_t*>(to[i]);
      // No dim is consulted: a block with one valid row still gets all 1,024 elements, so both
      // blocks must hold 2,048 bytes.
      for (unsigned k = 0; k < 1024; ++k) d[k] = unsigned_form(p, s[k]);
    }
  } else if constexpr (std::is_same_v<typename T::element_type, uint16_t>) {
    const std::array<unsigned, 4> e = in.get_dims_4d();
    // Widening the first factor keeps the product in 64 bits; 65536 x 65536 x 1 x 1 would wrap to
    // 0 in 32.
    uint64_t n = uint64_t{e[0]} * e[1] * e[2] * e[3];
    // Never past either tensor's storage.
    n = std::min<uint64_t>({n, in.total_storage_elements(), out.total_storage_elements()});
    auto const* s = static_cast<uint16_t const*>(const_cast<T&>(in).raw_data());
    auto* d = static_cast<uint16_t*>(out.raw_data());
    // An empty tensor, or one without storage, counts as success.
    if (n == 0 || s == nullptr || d == nullptr) return 0;
    for (uint64_t i = 0; i < n; ++i) d[i] = unsigned_form(p, s[i]);
  } else {
    return trisk::ops_int::tile16_walk(out, in, kLogFile, [&](int16_t* dst, int16_t const* src) {
      for (unsigned k = 0; k < 1024; ++k) dst[k] = signed_form(p, src[k]);
    });
  }
  return 0;
}

template GraphStatus tanh_16_impl(QuantInt16Tensor&, QuantInt16Tensor const&, Int32Tensor const&);
template GraphStatus tanh_16_impl(QuantUint16Tensor&, QuantUint16Tensor const&, Int32Tensor const&);
template GraphStatus tanh_16_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, Int32Tensor const&);
template GraphStatus tanh_16_impl(QUint16H1WideCroutonTensor&, QUint16H1WideCroutonTensor const&,
                                  Int32Tensor const&);

namespace {

template <trisk::fixed_string Name, class T>
using row = trisk::op<Name, &tanh_16_impl<T>, 0x4>;
template <trisk::fixed_string Name, class T>
using wide_row =
    trisk::op_impl<Name, "", trisk::op_class_for_t<&tanh_16_impl<T>, 0x400004>, nullptr, false, "Qu16_h1w32d32">;

}  // namespace

#define ZP_TANH16_ROWS(name)                                                                              \
  row<name, QuantInt16Tensor>, row<name, QuantInt16Tensor_TCM>, row<name, QuantUint16Tensor>,             \
      row<name, QuantUint16Tensor_TCM>, row<name, QUint16CroutonTensor>, row<name, QUint16CroutonTensor_TCM>, \
      wide_row<name, QUint16H1WideCroutonTensor>, wide_row<name, QUint16H1WideCroutonTensor_TCM>
// Both names register the same eight instantiations; only the parameter tensor tells the two
// functions apart.
ZP_REGISTER_OPS(ZP_TANH16_ROWS("q::tanh_16"), ZP_TANH16_ROWS("q::sigmoid_16"));
#undef ZP_TANH16_ROWS
