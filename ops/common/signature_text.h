#pragma once
// Signature texts of the log lines, laid down whole at compile time so that
// the library holds each one as the lines print it:
// joined_text<"int f(T &) [T = ", tensor_type_text<T>, "]">().
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "engine/graph/ops/op_signature.h"

namespace trisk::ops_int {

// The tensor type an instance stands for: its ConcreteTensor<Tdefs::...>
// name, or "Tensor" for the generic tensor.
template <class T>
constexpr std::string_view tensor_type_view() {
  // The memory-class-free base of a concrete type (value_tensor.h) names no
  // type: a body that prints its type's name stays on the concrete types.
  static_assert(requires { typename T::tdef; } || !requires { typename T::interface_type; },
                "a memory-class-free tensor type has no type name");
  if constexpr (requires { T::tdef::type_name; }) {
    // "CODE_TO_TENSORTYPE:<tag> <type>", walked by hand: the sanitized build
    // does not evaluate string_view's searches at compile time.
    constexpr char const* name = T::tdef::type_name;
    size_t n = 0, from = 0;
    for (; name[n] != '\0'; ++n)
      if (from == 0 && name[n] == ' ') from = n + 1;
    return std::string_view(name + from, n - from);
  } else {
    return "Tensor";
  }
}

template <class T>
inline constexpr auto tensor_type_text = [] {
  constexpr std::string_view v = tensor_type_view<T>();
  trisk::fixed_string<v.size()> s;
  std::copy_n(v.data(), v.size(), s.chars);
  return s;
}();

// The same with a VTCM type named by its main-memory twin ("_TCM" dropped).
template <class T>
inline constexpr auto twin_type_text = [] {
  constexpr std::string_view v = tensor_type_view<T>();
  constexpr size_t at = [&] {
    for (size_t i = 0; i + 5 <= v.size(); ++i)
      if (v[i] == '_' && v[i + 1] == 'T' && v[i + 2] == 'C' && v[i + 3] == 'M' && v[i + 4] == '>') return i;
    return std::string_view::npos;
  }();
  constexpr size_t n = at == std::string_view::npos ? v.size() : v.size() - 4;
  trisk::fixed_string<n> s;
  for (size_t i = 0, k = 0; i < v.size(); ++i) {
    if (at != std::string_view::npos && i >= at && i < at + 4) continue;
    s.chars[k++] = v[i];
  }
  return s;
}();

// A bool template argument as the signature prints it.
template <bool B>
inline constexpr auto bool_text = [] {
  if constexpr (B) {
    return trisk::fixed_string("true");
  } else {
    return trisk::fixed_string("false");
  }
}();

template <trisk::fixed_string... P>
struct JoinedText {
  static constexpr size_t n = (P.size() + ...);
  static constexpr std::array<char, n + 1> text = [] {
    std::array<char, n + 1> a{};
    size_t k = 0;
    ((std::copy_n(P.chars, P.size(), a.data() + k), k += P.size()), ...);
    return a;
  }();
};

template <trisk::fixed_string... P>
constexpr char const* joined_text() {
  return JoinedText<P...>::text.data();
}

}  // namespace trisk::ops_int
