#pragma once
// Op type signatures, computed at compile time from an op function's
// parameter list: the implementation name, "@", then one code per parameter,
// joined by ".":
//   - an output (non-const reference) or input (const reference) tensor: the
//     type's tag (tensor_type_tag.h);
//   - a vector of further outputs (Vector<T*>): "t*";
//   - a vector of further inputs (Vector<T const*>): the tag of T;
//   - a trailing Zunt::gX: an empty code;
//   - a trailing Zunt::gH or trisk::OsS: nothing.
// A run of N > 1 equal codes is written once, followed by "*N". So
// GraphStatus f(QuantUint16&, QuantUint16 const&) is "@fH*2", and
// f(Vector<Tensor*> const&, Tensor const&) is "@t*.t".
#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/graph_handle.h"
#include "engine/tensor/null_blocks.h"
#include "engine/tensor/tensor_type_tag.h"

// A variadic op's view of its further inputs (Vector<T const*>) or outputs
// (Vector<T*>); variadic_op.h defines it.
template <class T>
class Vector;

namespace trisk {

// A text usable as a template argument: fixed_string{"q::Relu"}.
template <size_t N>
struct fixed_string {
  char chars[N + 1] = {};

  constexpr fixed_string() = default;
  constexpr fixed_string(char const (&s)[N + 1]) {  // NOLINT: from a literal
    for (size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  static constexpr size_t size() { return N; }
  constexpr std::string_view view() const { return {chars, N}; }
  constexpr char const* c_str() const { return chars; }
};
template <size_t N>
fixed_string(char const (&)[N]) -> fixed_string<N - 1>;

// What an op function parameter stands for.
enum class operand_kind { output, input, output_vector, input_vector, graph_x, graph_h, context, invalid };

namespace sig_detail {

template <class T>
struct vector_traits {
  static constexpr bool is_vector = false;
};
template <class T>
struct vector_traits<::Vector<T*>> {
  static constexpr bool is_vector = true;
  static constexpr bool is_input = std::is_const_v<T>;
  using element = std::remove_const_t<T>;
};

template <class P>
consteval operand_kind kind_of() {
  using U = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<U, Zunt::gX>) {
    return operand_kind::graph_x;
  } else if constexpr (std::is_same_v<U, Zunt::gH>) {
    return operand_kind::graph_h;
  } else if constexpr (std::is_same_v<U, OsS>) {
    return operand_kind::context;
  } else if constexpr (vector_traits<U>::is_vector) {
    return vector_traits<U>::is_input ? operand_kind::input_vector : operand_kind::output_vector;
  } else if constexpr (std::is_lvalue_reference_v<P> && has_tensor_type_tag<U>) {
    return std::is_const_v<std::remove_reference_t<P>> ? operand_kind::input : operand_kind::output;
  } else {
    return operand_kind::invalid;
  }
}

// The code a parameter contributes, if it writes one.
struct operand_code {
  bool written;
  std::string_view code;
};

template <class P>
consteval operand_code code_of() {
  using U = std::remove_cvref_t<P>;
  constexpr operand_kind k = kind_of<P>();
  if constexpr (k == operand_kind::output || k == operand_kind::input) {
    return {true, tensor_type_tag<U>::value};
  } else if constexpr (k == operand_kind::input_vector) {
    return {true, tensor_type_tag<typename vector_traits<U>::element>::value};
  } else if constexpr (k == operand_kind::output_vector) {
    return {true, "t*"};
  } else if constexpr (k == operand_kind::graph_x) {
    return {true, ""};
  } else {
    return {false, {}};
  }
}

// Outputs, then at most one output vector, then inputs, then at most one
// input vector, then the graph handles and the context in any order.
template <size_t N>
consteval bool operands_in_order(std::array<operand_kind, N> const& k) {
  int phase = 0;  // 0 outputs, 1 output vector seen, 2 inputs, 3 input vector seen, 4 trailing
  for (operand_kind x : k) {
    switch (x) {
      case operand_kind::output:
        if (phase != 0) return false;
        break;
      case operand_kind::output_vector:
        if (phase != 0) return false;
        phase = 1;
        break;
      case operand_kind::input:
        if (phase > 2) return false;
        phase = 2;
        break;
      case operand_kind::input_vector:
        if (phase > 2) return false;
        phase = 3;
        break;
      case operand_kind::graph_x:
      case operand_kind::graph_h:
      case operand_kind::context:
        phase = 4;
        break;
      case operand_kind::invalid:
        return false;
    }
  }
  return true;
}

constexpr size_t decimal_digits(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// Writes the joined, run-compressed codes to out (when not null); returns the length.
template <size_t N>
constexpr size_t join_codes(std::array<std::string_view, N> const& codes, size_t n, char* out) {
  size_t len = 0;
  auto put = [&](char c) {
    if (out != nullptr) out[len] = c;
    ++len;
  };
  for (size_t i = 0; i < n;) {
    size_t run = 1;
    while (i + run < n && codes[i + run] == codes[i]) ++run;
    if (i != 0) put('.');
    for (char c : codes[i]) put(c);
    if (run > 1) {
      put('*');
      size_t digits = decimal_digits(run);
      for (size_t d = digits; d-- > 0;) {
        size_t v = run;
        for (size_t j = 0; j < d; ++j) v /= 10;
        put(static_cast<char>('0' + v % 10));
      }
    }
    i += run;
  }
  return len;
}

}  // namespace sig_detail

// The class an op function's tensor parameter names, as compile checks an
// operand against it: the class's type_info, null for any tensor. A
// serialized graph's tensor references are only indices: a damaged one can
// name a tensor of another class, which the op must never be handed. Tables
// of these, one per function type, let one function (typical_op.h) check the
// operands of every op.
using operand_class = std::type_info const*;

namespace sig_detail {

template <class T>
constexpr operand_class class_record() {
  static_assert(std::is_base_of_v<Tensor, T>);
  if constexpr (std::is_same_v<T, Tensor>) {
    return nullptr;
  } else {
    return &typeid(T);
  }
}

// The class of a fixed operand parameter, of a vector parameter's entries.
// The null-block probe of a fixed operand parameter's class (null for any
// tensor, or a class whose enumeration cannot be called directly).
template <class P>
constexpr bool (*probe_of())(Tensor const*) {
  using U = std::remove_cvref_t<P>;
  constexpr operand_kind k = kind_of<P>();
  if constexpr ((k == operand_kind::output || k == operand_kind::input) && !std::is_same_v<U, Tensor>) {
    return trisk::null_block_probe<U>();
  } else {
    return nullptr;
  }
}

template <class P>
constexpr operand_class class_of() {
  using U = std::remove_cvref_t<P>;
  constexpr operand_kind k = kind_of<P>();
  if constexpr (k == operand_kind::output || k == operand_kind::input) {
    return class_record<U>();
  } else if constexpr (k == operand_kind::output_vector || k == operand_kind::input_vector) {
    return class_record<typename vector_traits<U>::element>();
  } else {
    return nullptr;
  }
}

// What of.operator()<Q>() gives for each fixed output, then each fixed input
// parameter Q of P: the parameters' own order.
template <class T, size_t N, class... P, class Of>
constexpr std::array<T, N> per_fixed_operand(Of of) {
  std::array<T, N> a{};
  size_t i = 0;
  ((kind_of<P>() == operand_kind::output || kind_of<P>() == operand_kind::input
        ? (void)(a[i++] = of.template operator()<P>())
        : (void)0),
   ...);
  (void)i;
  (void)of;  // no fixed operand
  return a;
}

}  // namespace sig_detail

// Everything op classes and registration need to know of an op function type.
template <class Fn>
struct op_function_traits;

template <class R, bool NE, class... P>
struct op_function_traits_base {
  using params = std::tuple<P...>;
  static constexpr size_t n_params = sizeof...(P);
  static constexpr std::array<operand_kind, sizeof...(P)> kinds = {sig_detail::kind_of<P>()...};
  static_assert(((sig_detail::kind_of<P>() != operand_kind::invalid) && ...),
                "every op function parameter is a tensor reference with a type tag, a Vector, "
                "Zunt::gX, Zunt::gH or trisk::OsS");
  static_assert(sig_detail::operands_in_order(kinds),
                "op function parameters: outputs (non-const references), an optional output Vector, inputs "
                "(const references), an optional input Vector, then graph handle and context");
  static_assert(std::is_convertible_v<R, GraphStatus>, "op functions return GraphStatus or int");

  static constexpr size_t count(operand_kind k) {
    size_t n = 0;
    for (operand_kind x : kinds) n += x == k ? 1 : 0;
    return n;
  }
  // Position of parameter j among the parameters of its kind.
  static constexpr std::array<unsigned, sizeof...(P)> slot = [] {
    std::array<unsigned, sizeof...(P)> a{};
    for (size_t j = 0; j < sizeof...(P); ++j) {
      unsigned n = 0;
      for (size_t i = 0; i < j; ++i) n += kinds[i] == kinds[j] ? 1 : 0;
      a[j] = n;
    }
    return a;
  }();
  static constexpr unsigned n_out = count(operand_kind::output);
  static constexpr unsigned n_in = count(operand_kind::input);
  static constexpr bool has_output_vector = count(operand_kind::output_vector) != 0;
  static constexpr bool has_input_vector = count(operand_kind::input_vector) != 0;
  static constexpr bool is_variadic = has_output_vector || has_input_vector;

  // The classes of the fixed outputs, then of the fixed inputs: the
  // parameters' own order.
  static constexpr std::array<operand_class, n_out + n_in> fixed_classes =
      sig_detail::per_fixed_operand<operand_class, n_out + n_in, P...>(
          []<class Q>() { return sig_detail::class_of<Q>(); });
  // For each of them, in that order: the class's null-block probe.
  static constexpr std::array<bool (*)(Tensor const*), n_out + n_in> fixed_null_block_probes =
      sig_detail::per_fixed_operand<bool (*)(Tensor const*), n_out + n_in, P...>(
          []<class Q>() { return sig_detail::probe_of<Q>(); });
  // The class of the entries of the output vector, of the input vector.
  static constexpr operand_class vector_class(operand_kind k) {
    operand_class c = nullptr;
    ((sig_detail::kind_of<P>() == k ? (void)(c = sig_detail::class_of<P>()) : (void)0), ...);
    return c;
  }

 private:
  static constexpr size_t n_codes = ((sig_detail::code_of<P>().written ? 1 : 0) + ... + 0);
  static constexpr std::array<std::string_view, n_codes> code_list() {
    std::array<std::string_view, n_codes> a{};
    size_t i = 0;
    ((sig_detail::code_of<P>().written ? (void)(a[i++] = sig_detail::code_of<P>().code) : (void)0), ...);
    return a;
  }
  static constexpr std::array<std::string_view, n_codes> codes_ = code_list();
  static constexpr size_t codes_len = sig_detail::join_codes(codes_, n_codes, nullptr);

 public:
  // The part of the type signature after "@".
  static constexpr fixed_string<codes_len> type_codes = [] {
    fixed_string<codes_len> s;
    sig_detail::join_codes(codes_, n_codes, s.chars);
    return s;
  }();
};

template <class R, class... P>
struct op_function_traits<R(P...)> : op_function_traits_base<R, false, P...> {
  typedef R (*pointer)(P...);
};
template <class R, class... P>
struct op_function_traits<R(P...) noexcept> : op_function_traits_base<R, true, P...> {
  typedef R (*pointer)(P...) noexcept;
};

template <auto F>
using op_function_traits_of = op_function_traits<std::remove_pointer_t<decltype(F)>>;

}  // namespace trisk
