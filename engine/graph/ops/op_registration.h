#pragma once
// How an op source file registers its op implementations: one line each,
// giving the op name, the op function and the op flag word; the type
// signature is computed from the function's parameter list and the tensor
// type tags (op_signature.h). All lines of a file go into one
// ZP_REGISTER_OPS, which makes the file's registration record at compile
// time; the library walks the records once at load.
//
//   template <class T> GraphStatus log16_impl(T& out, T const& in);
//
//   ZP_REGISTER_OPS(
//       trisk::op<"q::Log_16", &log16_impl<QuantUint16>, 0x4>,        // "Log_16@fH*2"
//       trisk::op<"q::Log_16", &log16_impl<QuantUint16_TCM>, 0x4>,    // "Log_16@FH*2"
//       trisk::op_as<"q::Dequantize", "Dequantize_good", &dq_good, 0x4>);
//
// trisk::op names the implementation after the op without its "q::" prefix;
// trisk::op_as gives the implementation name itself (variants, "^010" keys);
// trisk::op_twin and op_twin_as register the plain twin of a "^010" key
// (op_paired either member by its version).
// A function with a Vector parameter becomes a VariadicOp, any other a
// TypicalOp. trisk::op_of_class registers an op class of its own (a
// PlacementOp, an op with a compile of its own); trisk::op_impl is the full
// form with a registration hook, the entry's flag byte and its variant tag.
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <type_traits>

#include "engine/graph/ops/op_registry.h"
#include "engine/graph/ops/op_signature.h"
#include "engine/graph/ops/typical_op.h"
#include "engine/graph/ops/variadic_op.h"

namespace trisk {

template <auto F, uint32_t Flags>
using op_class_for_t =
    std::conditional_t<op_function_traits_of<F>::is_variadic, VariadicOp<F, Flags>, TypicalOp<F, Flags>>;

namespace reg_detail {

template <fixed_string S>
constexpr auto without_package() {
  if constexpr (S.view().starts_with("q::")) {
    fixed_string<S.size() - 3> r;
    for (size_t i = 0; i + 3 < S.size() + 0; ++i) r.chars[i] = S.chars[i + 3];
    return r;
  } else {
    return S;
  }
}

template <size_t A, size_t C>
constexpr fixed_string<A + 1 + C> join_signature(fixed_string<A> const& name, fixed_string<C> const& codes) {
  fixed_string<A + 1 + C> s;
  for (size_t i = 0; i < A; ++i) s.chars[i] = name.chars[i];
  s.chars[A] = '@';
  for (size_t i = 0; i < C; ++i) s.chars[A + 1 + i] = codes.chars[i];
  return s;
}

// Offsets of texts in a block of NUL-terminated texts, each text once.
template <size_t N>
struct block_layout {
  std::array<uint32_t, N> offsets{};
  uint32_t length = 0;
};

template <size_t N>
constexpr block_layout<N> layout_block(std::array<std::string_view, N> const& texts) {
  block_layout<N> l;
  for (size_t i = 0; i < N; ++i) {
    size_t j = 0;
    while (j < i && texts[j] != texts[i]) ++j;
    if (j < i) {
      l.offsets[i] = l.offsets[j];
    } else {
      l.offsets[i] = l.length;
      l.length += static_cast<uint32_t>(texts[i].size() + 1);
    }
  }
  return l;
}

template <size_t Len, size_t N>
constexpr std::array<char, Len> fill_block(std::array<std::string_view, N> const& texts,
                                           block_layout<N> const& l) {
  std::array<char, Len> b{};
  for (size_t i = 0; i < N; ++i) {
    for (size_t k = 0; k < texts[i].size(); ++k) b[l.offsets[i] + k] = texts[i][k];
  }
  return b;
}

constexpr std::string_view short_path_of(std::string_view p) {
  size_t k = p.rfind("/ops/");
  if (k != std::string_view::npos) return p.substr(k + 5);
  k = p.rfind('/');
  return k == std::string_view::npos ? p : p.substr(k + 1);
}

}  // namespace reg_detail

// The type signature of an implementation name and an op function type.
template <fixed_string ImplName, class Fn>
inline constexpr auto op_type_signature = reg_detail::join_signature(ImplName, op_function_traits<Fn>::type_codes);

// A typical op without operands: its construct function reads no more than
// the legacy word, and its run constructor builds its objects from nothing.
template <class C>
inline constexpr bool builds_in_runs = false;
template <auto F, uint32_t Flags>
inline constexpr bool builds_in_runs<TypicalOp<F, Flags>> =
    op_function_traits_of<F>::n_out == 0 && op_function_traits_of<F>::n_in == 0;

// The run constructor of such a class: one loop, its constructor inlined.
template <class C>
void construct_run(void* place, unsigned n, Executable** out) {
  char* p = static_cast<char*>(place);
  for (unsigned j = 0; j < n; ++j, p += sizeof(C)) out[j] = static_cast<Executable*>(new (p) C(no_payload_t{}));
}

// One op implementation of a registration record.
template <fixed_string OpName, fixed_string ImplName, class OpClass, op_hook_fn Hook = nullptr,
          bool FlagByte = false, fixed_string Tag = "core">
struct op_impl {
  using op_class = OpClass;
  static constexpr auto op_name = OpName;
  static constexpr auto impl_name = [] {
    if constexpr (ImplName.size() == 0) {
      return reg_detail::without_package<OpName>();
    } else {
      return ImplName;
    }
  }();
  static constexpr auto signature = reg_detail::join_signature(impl_name, OpClass::type_codes);
  static constexpr op_hook_fn hook = Hook;
  static constexpr bool flag = FlagByte;
  static constexpr auto tag = Tag;
  static constexpr size_align_code_t size_align_code = make_size_align_code(sizeof(OpClass), alignof(OpClass));
  static_assert(size_align_code_size(size_align_code) == sizeof(OpClass), "op objects are whole words");
};

template <fixed_string OpName, auto F, uint32_t Flags = 0>
using op = op_impl<OpName, "", op_class_for_t<F, Flags>>;

template <fixed_string OpName, fixed_string ImplName, auto F, uint32_t Flags = 0>
using op_as = op_impl<OpName, ImplName, op_class_for_t<F, Flags>>;

template <fixed_string OpName, class OpClass>
using op_of_class = op_impl<OpName, "", OpClass>;

// A member of a plain / "^010" pair of the same codes, by version: the plain
// one (version 0) carries the flag byte.
template <fixed_string OpName, fixed_string ImplName, auto F, uint32_t Flags, unsigned Version>
using op_paired = op_impl<OpName, ImplName, op_class_for_t<F, Flags>, nullptr, Version == 0>;

template <fixed_string OpName, auto F, uint32_t Flags = 0>
using op_twin = op_paired<OpName, "", F, Flags, 0>;

template <fixed_string OpName, fixed_string ImplName, auto F, uint32_t Flags = 0>
using op_twin_as = op_paired<OpName, ImplName, F, Flags, 0>;

// The registration record of one file (or one ZP_REGISTER_OPS of it).
template <fixed_string Path, unsigned Line, class... I>
struct op_file {
  static_assert(sizeof...(I) > 0, "a registration record lists at least one op");
  static constexpr size_t n = sizeof...(I);

  static constexpr std::array<std::string_view, n> name_texts = {I::op_name.view()...};
  static constexpr std::array<std::string_view, n> sig_texts = {I::signature.view()...};
  static constexpr reg_detail::block_layout<n> name_layout = reg_detail::layout_block(name_texts);
  static constexpr reg_detail::block_layout<n> sig_layout = reg_detail::layout_block(sig_texts);
  static_assert(name_layout.length <= 0x10000 && sig_layout.length <= 0x10000,
                "one registration record holds at most 64 KiB of names and of signatures");

  static constexpr std::array<char, name_layout.length> names = reg_detail::fill_block<name_layout.length>(name_texts, name_layout);
  static constexpr std::array<char, sig_layout.length> sigs = reg_detail::fill_block<sig_layout.length>(sig_texts, sig_layout);

  static constexpr uint16_t line = Line > 0xFFFF ? 0xFFFF : Line;

  static constexpr std::array<OpImplEntry, n> entries = [] {
    std::array<OpImplEntry, n> e{};
    size_t i = 0;
    ((e[i] = OpImplEntry{I::hook, &construct_op<typename I::op_class>, &destroy_op_in_place, I::size_align_code,
                         static_cast<uint16_t>(name_layout.offsets[i]), static_cast<uint16_t>(sig_layout.offsets[i]),
                         line, 0, static_cast<uint8_t>(I::flag ? 1 : 0), I::tag.c_str(),
                         static_cast<uint32_t>(I::tag.size())},
      ++i),
     ...);
    return e;
  }();

  static constexpr size_t n_runs = (size_t{builds_in_runs<typename I::op_class>} + ...);
  static constexpr std::array<RunConstructEntry, n_runs> run_entries = [] {
    std::array<RunConstructEntry, n_runs> e{};
    size_t i = 0;
    (
        [&] {
          if constexpr (builds_in_runs<typename I::op_class>)
            e[i++] = RunConstructEntry{&construct_op<typename I::op_class>, &construct_run<typename I::op_class>};
        }(),
        ...);
    return e;
  }();

  static constexpr std::string_view short_path = reg_detail::short_path_of(Path.view());

  static constexpr OpFileRecord record = {
      entries.data(),  n,
      names.data(),    static_cast<uint32_t>(names.size()),
      sigs.data(),     static_cast<uint32_t>(sigs.size()),
      short_path.data(), static_cast<uint32_t>(short_path.size())};
  static constexpr OpFilePathRecord path_record = {0, 0, Path.c_str(), static_cast<uint32_t>(Path.size())};

  static OpFileRecord const* get_record() { return &record; }
  static OpFilePathRecord const* get_path() { return &path_record; }
  static std::span<RunConstructEntry const> get_runs() { return {run_entries.data(), n_runs}; }
};

}  // namespace trisk

#define ZP_OPREG_CAT2(a, b) a##b
#define ZP_OPREG_CAT(a, b) ZP_OPREG_CAT2(a, b)

// Places the file's registration record in the library's table.
#define ZP_REGISTER_OPS(...) ZP_REGISTER_OPS_AT(ZP_OPREG_CAT(zp_op_file_, __COUNTER__), __VA_ARGS__)
#define ZP_REGISTER_OPS_AT(id, ...)                                                                   \
  namespace {                                                                                         \
  using ZP_OPREG_CAT(id, _t) = ::trisk::op_file<__FILE__, __LINE__, __VA_ARGS__>;                     \
  [[gnu::used, gnu::section("zp_op_files")]] constexpr ::trisk::OpFileGetters id = {                   \
      &ZP_OPREG_CAT(id, _t)::get_record, &ZP_OPREG_CAT(id, _t)::get_path};                            \
  [[gnu::used, gnu::section("zp_op_runs")]] constexpr ::trisk::RunConstructGetter ZP_OPREG_CAT(id, _runs) = { \
      &ZP_OPREG_CAT(id, _t)::get_runs};                                                               \
  }                                                                                                   \
  static_assert(true, "")
