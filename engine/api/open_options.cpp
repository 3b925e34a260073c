/*
 * Scans the option text by hand and delivers it two ways: thread creation and priority go into the
 * result struct, while error injections and the profiling file name go out through callbacks. Each
 * option kind makes its own pass from the start of the text, so options may come in any order. The
 * callbacks run before the priority is checked, so a failed parse does not undo them.
 */
#include "engine/api/open_options.h"

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "engine/api/c_interface.h"
#include "zeltodsp_log.h"

namespace trisk {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The option "&", "&_" then key at s[i]: the position after the key, or npos.
size_t match_key(std::string_view s, size_t i, std::string_view key) {
  // Callers pass i below s.size(), so j is at most s.size() and substr cannot throw.
  if (s[i] != '&') return std::string_view::npos;
  size_t j = i + 1;
  if (j < s.size() && s[j] == '_') ++j;
  if (s.substr(j, key.size()) != key) return std::string_view::npos;
  return j + key.size();
}

// A run of characters accepted by `pred` from j: its end (j when empty).
template <class Pred>
size_t run(std::string_view s, size_t j, Pred pred) {
  while (j < s.size() && pred(s[j])) ++j;
  return j;
}

// "-?\d+" at j: its end, or npos.
size_t signed_number(std::string_view s, size_t j) {
  size_t k = j < s.size() && s[j] == '-' ? j + 1 : j;
  size_t e = run(s, k, is_digit);
  // A lone "-" has no digits after it and counts as no number.
  return e == k ? std::string_view::npos : e;
}

// The first option `key` with a non-empty value of characters `pred` accepts.
template <class Pred>
bool find_first(std::string_view s, std::string_view key, Pred pred, std::string_view& value) {
  for (size_t i = 0; i < s.size(); ++i) {
    size_t j = match_key(s, i, key);
    if (j == std::string_view::npos) continue;
    size_t e = run(s, j, pred);
    // An empty value does not end the search: in "&ormnn_workers=&ormnn_workers=4" the second
    // option supplies the value.
    if (e == j) continue;
    value = s.substr(j, e - j);
    return true;
  }
  return false;
}

// Every error-injection option, left to right; the search goes on after each match.
void error_injections(std::string_view s, ErrorInjectionFn inject) {
  static constexpr std::string_view kKey = "ormnn_ei=";
  bool first = true;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = match_key(s, i, kKey);
    if (j == std::string_view::npos) {
      ++i;
      continue;
    }
    std::string_view parts[4];
    size_t e = run(s, j, is_word);
    bool ok = e > j;
    if (ok) parts[0] = s.substr(j, e - j);
    for (int k = 1; ok && k < 4; ++k) {
      ok = e < s.size() && s[e] == ',';
      if (!ok) break;
      size_t b = e + 1;
      e = signed_number(s, b);
      ok = e != std::string_view::npos;
      if (ok) parts[k] = s.substr(b, e - b);
    }
    // Resuming one character on lets a valid option that begins inside the failed text still be
    // found.
    if (!ok) {
      ++i;
      continue;
    }
    try {
      int a = std::stoi(std::string(parts[1]));
      int b = std::stoi(std::string(parts[2]));
      int c = std::stoi(std::string(parts[3]));
      inject(std::string(parts[0]).c_str(), a, b, c, first);
      // Reached only after a completed call, so an entry whose number overflows int does not use
      // up the first flag.
      first = false;
    } catch (std::exception const& ex) {
      ZLOG_ERROR(api::kFile, "%s:125::ERROR:Problem with error injection parameters: %s\n", ex.what());
    }
    // Also skips an entry that failed conversion; "&ormnn_ei=ab,1,-2,3" resumes after the 3.
    i = e;
  }
}

}  // namespace

bool parse_open_options(const char* text, OpenOptions& out, ErrorInjectionFn inject, ProfFilenameFn prof) {
  out = OpenOptions{};
  if (!text || !*text) return true;
  std::string_view s(text);
  error_injections(s, inject);
  std::string_view v;
  if (find_first(s, "ormnn_prof_out=", [](char c) { return c != '&' && c != '=' && c != ','; }, v)) {
    // The string is a temporary, so the pointer is valid only during the call.
    prof(std::string(v).c_str());
  }
  if (find_first(s, "ormnn_workers=", is_digit, v)) {
    // Looking for a nonzero digit avoids overflow on long values: "00" gives false, "10" true.
    out.create_threads = v.find_first_not_of('0') != std::string_view::npos;
  }
  if (find_first(s, "ormnn_env_priority=", is_digit, v)) {
    uint32_t p = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), p);
    // The value holds only digits, so this fails only on overflow, such as 4294967296.
    if (ec != std::errc() || end != v.data() + v.size()) {
      ZLOG_ERROR(api::kFile, "%s:150::ERROR:Environment priority %.*s does not fit in 32 bits\n",
                 static_cast<int>(v.size()), v.data());
      return false;
    }
    out.priority = p;
  }
  return true;
}

}  // namespace trisk
