#pragma once
// The step closeness tests: raw quantized values of a DUT against a reference,
// in quantization steps, over the flat, 5-D and crouton layouts (each read by
// the layout's own element addressing), and real values against a real limit.
#include <array>
#include <cstddef>
#include <string_view>

#include "engine/tensor/tensor_types.h"
#include "ops/test/close.h"

namespace trisk::verify {

// Rank 4: the log unit "close_impl". 0 when no element lies more than the
// truncated steps limit apart, else 3; a scale or offset mismatch 3.
template <class TType, class RType>
GraphStatus close_steps_quant(TType const& dut, RType const& ref, Tensor const& steps);
// Rank 5, flat.
template <class TType, class RType>
GraphStatus close_steps_5D_quant(TType const& dut, RType const& ref, Tensor const& steps);
// Real values of any two tensors of rank 4 or 5 against a real limit.
GraphStatus close_steps_plain(Tensor const& dut, Tensor const& ref, Tensor const& steps);

namespace steps_detail {

// The "ConcreteTensor<Tdefs::...>" part of a type's name text (index work
// only, so that the search stays a constant expression under the sanitizers).
template <size_t N>
constexpr std::string_view concrete_name(char const (&type_name)[N]) {
  constexpr char kKey[] = "ConcreteTensor<";
  for (size_t i = 0; i + sizeof kKey - 1 <= N - 1; ++i) {
    size_t k = 0;
    while (k < sizeof kKey - 1 && type_name[i + k] == kKey[k]) ++k;
    if (k == sizeof kKey - 1) return std::string_view(type_name + i, N - 1 - i);
  }
  return std::string_view(type_name, N - 1);
}

// "GraphStatus <fn>(const TType &, const RType &, const Tensor &) [TType = <dut type>, RType = <ref type>]".
template <bool Five, class TDef, class RDef>
struct instance_text {
  static constexpr std::string_view head =
      Five ? "GraphStatus close_steps_5D_quant(const TType &, const RType &, const Tensor &) [TType = "
           : "GraphStatus close_steps_quant(const TType &, const RType &, const Tensor &) [TType = ";
  static constexpr std::string_view dut = concrete_name(TDef::type_name), ref = concrete_name(RDef::type_name);
  static constexpr std::string_view mid = ", RType = ";
  static constexpr size_t size = head.size() + dut.size() + mid.size() + ref.size() + 1;
  static constexpr std::array<char, size + 1> text = [] {
    std::array<char, size + 1> t{};
    size_t n = 0;
    for (std::string_view part : {head, dut, mid, ref, std::string_view("]")})
      for (char c : part) t[n++] = c;
    return t;
  }();
};

}  // namespace steps_detail

// The signature text an instance prints. The VTCM 8-bit flat DUT prints the
// text of the main-memory instance, whose op it stands in for.
template <bool Five, class TType, class RType>
constexpr char const* close_steps_text() {
  using TDef =
      std::conditional_t<std::is_same_v<TType, QuantUint8Tensor_TCM> && std::is_same_v<RType, QuantUint8Tensor>,
                         Tdefs::QuantUint8, typename TType::tdef>;
  return steps_detail::instance_text<Five, TDef, typename RType::tdef>::text.data();
}

}  // namespace trisk::verify
