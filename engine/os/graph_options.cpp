#include "engine/os/graph_options.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "zeltodsp_log.h"

namespace {

constexpr char kFile[] = "options";

// ---- value rules -----------------------------------------------------------

// Integer rule: strtoull with base 0 over the text up to its first NUL
// (sign, 0x/0 prefixes, saturation at 2^64-1, "-" negates modulo 2^64).
uint64_t integer_value(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 0); }

// Nearest single-precision value; magnitudes past the single range become
// infinities, as IEEE rounding would give (spelled out: the plain conversion
// of an out-of-range double is undefined in C++).
float narrow_to_single(double d) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
    // From halfway between FLT_MAX and 2^128 on, rounding to even gives infinity.
    if (std::fabs(d) >= 0x1.ffffffp+127) return d < 0 ? -inf : inf;
    return d < 0 ? -FLT_MAX : FLT_MAX;
  }
  return static_cast<float>(d);
}

double parse_double_option(const std::string& value) { return std::strtod(value.c_str(), nullptr); }
float parse_single_option(const std::string& value) { return narrow_to_single(parse_double_option(value)); }
std::string parse_text_option(const std::string& value) { return value; }

std::vector<std::string> parse_text_list_option(const std::string& value) { return split_comma_runs(value); }

std::vector<uint32_t> parse_uint_list_option(const std::string& value) {
  std::vector<std::string> pieces = split_comma_runs(value);
  std::vector<uint32_t> out(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) out[i] = static_cast<uint32_t>(integer_value(pieces[i]));
  return out;
}

FixedOptionText parse_fixed_text_option(const std::string& value) { return find_fixed_option_text(value); }

// Each new value is complete before the field changes, so a failure while
// building it leaves the option as it was.
void assign(bool& field, const std::string& v) { field = integer_value(v) != 0; }
void assign(int32_t& field, const std::string& v) {
  field = static_cast<int32_t>(static_cast<uint32_t>(integer_value(v)));
}
void assign(uint32_t& field, const std::string& v) { field = static_cast<uint32_t>(integer_value(v)); }
void assign(float& field, const std::string& v) { field = parse_single_option(v); }
void assign(double& field, const std::string& v) { field = parse_double_option(v); }
void assign(std::string& field, const std::string& v) { field = parse_text_option(v); }
void assign(std::vector<std::string>& field, const std::string& v) { field = parse_text_list_option(v); }
void assign(std::vector<uint32_t>& field, const std::string& v) { field = parse_uint_list_option(v); }
void assign(FixedOptionText& field, const std::string& v) { field = parse_fixed_text_option(v); }

// ---- text forms ------------------------------------------------------------

std::string real_text(double v) {
  char buf[400];  // "%f" of the largest double is 316 characters
  int n = std::snprintf(buf, sizeof buf, "%f", v);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string text_of(bool v) { return v ? "1" : "0"; }
std::string text_of(int32_t v) { return std::to_string(v); }
std::string text_of(uint32_t v) { return std::to_string(v); }
std::string text_of(float v) { return real_text(static_cast<double>(v)); }
std::string text_of(double v) { return real_text(v); }
std::string text_of(const std::string& v) { return v; }
std::string text_of(const std::vector<std::string>& v) { return join_text_list(v.data(), v.data() + v.size()); }
std::string text_of(const std::vector<uint32_t>& v) { return join_uint_list(v.data(), v.data() + v.size()); }
std::string text_of(const FixedOptionText& v) { return std::string(v.view()); }

// ---- the table, expanded -----------------------------------------------------

enum class Kind { FLAG, I32, U32, F32, F64, TEXT, TEXT_LIST, U32_LIST, FIXED };

struct OptionAccess {
  std::string_view name;
  Kind kind;
  void (*set)(GraphOptions&, const std::string&);
  std::string (*get)(const GraphOptions&);
};

#define ZP_OPTION_ACCESS(kind, name, def)                                    \
  {#name, Kind::kind, [](GraphOptions& o, const std::string& v) { assign(o.name, v); }, \
   [](const GraphOptions& o) { return text_of(o.name); }},
#define ZP_OPTION_SKIP(type, name)
constexpr OptionAccess kOptions[] = {ZP_GRAPH_OPTIONS(ZP_OPTION_ACCESS, ZP_OPTION_SKIP)};
#undef ZP_OPTION_ACCESS
#undef ZP_OPTION_SKIP

constexpr std::size_t kCount = std::size(kOptions);
static_assert(kCount == graph_option_count);
static_assert(kCount == 524);

constexpr std::size_t count_kind(Kind k) {
  std::size_t n = 0;
  for (const OptionAccess& o : kOptions) n += o.kind == k;
  return n;
}
static_assert(count_kind(Kind::FLAG) == 200 && count_kind(Kind::I32) == 121 && count_kind(Kind::U32) == 32 &&
              count_kind(Kind::F32) == 9 && count_kind(Kind::F64) == 53 && count_kind(Kind::TEXT) == 101 &&
              count_kind(Kind::TEXT_LIST) == 2 && count_kind(Kind::U32_LIST) == 4 &&
              count_kind(Kind::FIXED) == 2);

// Name index: the table's positions sorted by name, built at compile time.
// Names are unique, so a binary search finds exactly what a scan in declared
// order would.
struct NameSlot {
  std::string_view name;
  uint16_t pos;
};

constexpr std::array<NameSlot, kCount> kByName = [] {
  std::array<NameSlot, kCount> a{};
  for (std::size_t i = 0; i < kCount; ++i) a[i] = {kOptions[i].name, static_cast<uint16_t>(i)};
  std::sort(a.begin(), a.end(), [](const NameSlot& x, const NameSlot& y) { return x.name < y.name; });
  return a;
}();

constexpr bool names_unique() {
  for (std::size_t i = 1; i < kCount; ++i)
    if (kByName[i - 1].name == kByName[i].name) return false;
  return true;
}
static_assert(names_unique(), "an option name occurs twice in the table");

const OptionAccess* find_option(const char* name) {
  if (name == nullptr) return nullptr;
  std::string_view key(name);
  auto it = std::lower_bound(kByName.begin(), kByName.end(), key,
                             [](const NameSlot& s, std::string_view k) { return s.name < k; });
  if (it == kByName.end() || it->name != key) return nullptr;
  return &kOptions[it->pos];
}

const char* shown(const char* name) { return name != nullptr ? name : "(null)"; }

// Options whose value sizes an allocation, and the largest value accepted: the
// host's value must not decide how much memory a graph commits.
struct SizeBound {
  std::string_view name;
  uint32_t max;
};
constexpr SizeBound kSizeBounds[] = {
    {"run_trace_size", kMaxRecordRingSize},
    {"yield_stats_size", kMaxRecordRingSize},
};

// The bound of a signed option whose value would exceed it; null otherwise.
const SizeBound* exceeded_bound(std::string_view name, const std::string& value) {
  for (const SizeBound& b : kSizeBounds) {
    if (b.name != name) continue;
    int32_t v = 0;
    assign(v, value);  // the option's own rule: 0 and below size nothing
    return v > 0 && static_cast<uint32_t>(v) > b.max ? &b : nullptr;
  }
  return nullptr;
}

}  // namespace

FixedOptionText find_fixed_option_text(std::string_view text) {
  for (const FixedOptionText& entry : fixed_option_texts)
    if (entry.view() == text) return entry;
  return fixed_option_texts[FIXED_TEXT_UNKNOWN];
}

std::string join_text_list(const std::string* first, const std::string* last) {
  std::string out;
  for (const std::string* p = first; p != last; ++p) {
    if (p != first) out += ',';
    out += *p;
  }
  return out;
}

std::string join_uint_list(const uint32_t* first, const uint32_t* last) {
  std::string out;
  for (const uint32_t* p = first; p != last; ++p) {
    if (p != first) out += ',';
    out += std::to_string(*p);
  }
  return out;
}

// Scanned by hand rather than with a ",+" regular expression: the standard
// regex engine recurses once per repeated character, and a long run of commas
// in a host-supplied value would exhaust the stack.
std::vector<std::string> split_comma_runs(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(text.substr(start));  // non-empty: start is past any run
      return out;
    }
    out.emplace_back(text.substr(start, comma - start));
    start = text.find_first_not_of(',', comma);
    if (start == std::string_view::npos) return out;  // a trailing run adds no piece
  }
}

void GraphOptions::init_defaults() { *this = GraphOptions(); }

int GraphOptions::set_option(const char* name, const std::string& value) {
  ZLOG_DEBUG(kFile, "%s:83:Setting option <%s> to <%s>\n", shown(name), value.c_str());
  const OptionAccess* option = find_option(name);
  if (option == nullptr) {
    ZLOG_ERROR(kFile, "%s:92::ERROR:Option %s not found\n", shown(name));
    return -1;
  }
  if (const SizeBound* b = exceeded_bound(option->name, value)) {
    ZLOG_ERROR(kFile, "%s:94::ERROR:Option %s value %s is above its bound of %u; not set\n", shown(name),
               value.c_str(), b->max);
    return -1;
  }
  option->set(*this, value);
  return 0;
}

int GraphOptions::get_option(const char* name, std::string& out) const {
  ZLOG_DEBUG(kFile, "%s:122:Getting option <%s>\n", shown(name));
  const OptionAccess* option = find_option(name);
  if (option == nullptr) {
    ZLOG_WARN(kFile, "%s:131:WARNING:Option %s not found\n", shown(name));
    return -1;
  }
  std::string text = option->get(*this);
  out = std::move(text);
  return 0;
}

std::vector<GraphOptionPair> GraphOptions::get_all_options() const {
  std::vector<GraphOptionPair> out;
  out.reserve(kCount);
  for (const OptionAccess& option : kOptions) out.emplace_back(std::string(option.name), option.get(*this));
  return out;
}
