#pragma once
// A graph's named options: one typed field per option of the table in
// graph_options_table.h, each named as its option, so graph code reads
// `opts.vtcm_total_kb` directly; everything outside the graph code goes
// through the option's name and a value text.
//
// A record owns its texts and lists and has no lock: setting an option while
// another thread uses the same record is the caller's to prevent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/os/graph_options_table.h"
#include "zp/export.h"

// A reference to a NUL-terminated text of static lifetime; the record never
// frees it. `size` is the number of characters before the NUL.
struct FixedOptionText {
  const char* data;
  uint32_t size;

  template <std::size_t N>
  static constexpr FixedOptionText of(const char (&text)[N]) {
    return {text, static_cast<uint32_t>(N - 1)};
  }
  constexpr std::string_view view() const { return {data, size}; }
};

// The only texts a fixed-text option takes when set by name.
enum FixedOptionTextIndex : unsigned {
  FIXED_TEXT_UNKNOWN = 0,  // "unknown_option_value"
  FIXED_TEXT_NONE = 1,     // "none"
  FIXED_TEXT_BG = 2,       // "bg"
  FIXED_TEXT_FG = 3,       // "fg"
  FIXED_TEXT_EMPTY = 4,    // ""
  FIXED_TEXT_COUNT = 5,
};
inline constexpr FixedOptionText fixed_option_texts[FIXED_TEXT_COUNT] = {
    FixedOptionText::of("unknown_option_value"), FixedOptionText::of("none"), FixedOptionText::of("bg"),
    FixedOptionText::of("fg"), FixedOptionText::of(""),
};

// The table entry whose characters equal `text` (length and bytes), else the
// "unknown_option_value" entry.
FixedOptionText find_fixed_option_text(std::string_view text);

using GraphOptionPair = std::pair<std::string, std::string>;

// Field types and default initialisers of the table's kinds.
#define ZP_OPTION_TYPE_FLAG bool
#define ZP_OPTION_TYPE_I32 int32_t
#define ZP_OPTION_TYPE_U32 uint32_t
#define ZP_OPTION_TYPE_F32 float
#define ZP_OPTION_TYPE_F64 double
#define ZP_OPTION_TYPE_TEXT std::string
#define ZP_OPTION_TYPE_TEXT_LIST std::vector<std::string>
#define ZP_OPTION_TYPE_U32_LIST std::vector<uint32_t>
#define ZP_OPTION_TYPE_FIXED FixedOptionText
#define ZP_OPTION_UNPAREN(...) __VA_ARGS__
#define ZP_OPTION_INIT_FLAG(d) d
#define ZP_OPTION_INIT_I32(d) d
#define ZP_OPTION_INIT_U32(d) d
#define ZP_OPTION_INIT_F32(d) d
#define ZP_OPTION_INIT_F64(d) d
#define ZP_OPTION_INIT_TEXT(d) d
#define ZP_OPTION_INIT_TEXT_LIST(d) {ZP_OPTION_UNPAREN d}
#define ZP_OPTION_INIT_U32_LIST(d) {ZP_OPTION_UNPAREN d}
#define ZP_OPTION_INIT_FIXED(d) FixedOptionText::of(d)

// The largest "run_trace_size" and "yield_stats_size" (records of a ring): far
// beyond what a graph's runs need (128 at construction), and small enough that
// a ring stays a few megabytes. A larger value is refused when it is set.
inline constexpr uint32_t kMaxRecordRingSize = 16384;

struct GraphOptions {
#define ZP_OPTION_FIELD(kind, name, def) ZP_OPTION_TYPE_##kind name = ZP_OPTION_INIT_##kind(def);
#define ZP_OPTION_UNNAMED_FIELD(type, name) type name = 0;
  ZP_GRAPH_OPTIONS(ZP_OPTION_FIELD, ZP_OPTION_UNNAMED_FIELD)
#undef ZP_OPTION_FIELD
#undef ZP_OPTION_UNNAMED_FIELD

  // Every field back to its default; the unnamed fields to zero.
  void init_defaults();

  // Converts `value` by the rule of the named option's kind and stores it:
  // 0, or -1 (logged, record unchanged) when no option has this name or when
  // the value of an option that sizes an allocation is above its bound.
  ZP_EXPORT int set_option(const char* name, const std::string& value);
  // The named option's value text into `out`: 0, or -1 (out unchanged).
  ZP_EXPORT int get_option(const char* name, std::string& out) const;
  // (name, value text) of every option, in declared order.
  ZP_EXPORT std::vector<GraphOptionPair> get_all_options() const;
};

// Number of named options in the table.
inline constexpr std::size_t graph_option_count = 0
#define ZP_OPTION_COUNT(kind, name, def) +1
#define ZP_OPTION_COUNT_NONE(type, name)
    ZP_GRAPH_OPTIONS(ZP_OPTION_COUNT, ZP_OPTION_COUNT_NONE);
#undef ZP_OPTION_COUNT
#undef ZP_OPTION_COUNT_NONE

// Text helpers shared by reading and setting.
// The elements with "," between neighbours; an empty range gives "".
std::string join_text_list(const std::string* first, const std::string* last);
// The elements in unsigned decimal with "," between neighbours.
std::string join_uint_list(const uint32_t* first, const uint32_t* last);
// The pieces of `text` between maximal runs of commas: a leading run gives an
// empty first piece, a trailing run no piece, the empty text no pieces.
std::vector<std::string> split_comma_runs(std::string_view text);
