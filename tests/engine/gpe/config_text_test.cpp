// The const-tracking text against the C library's base-16 reader: every token
// is trimmed of spaces and tabs and read the way strtoull reads base 16
// (white space, a sign, an optional 0x before a digit, digits, the rest
// ignored), so the library is an independent model of each token's value.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/gpe/gpe_config.h"
#include "tests/support/ormand_log_capture.h"

namespace gpe_test {
namespace config_text_test {
namespace {

using trisk::gpe::parse_const_tracking_config;
using zp_test::OrmandLogCapture;

struct Expect {
  std::vector<uint64_t> values;
  std::vector<std::string> warnings;  // whole warning texts, in order
};

std::string trim_space_tab(std::string const& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

// One comma-free token through strtoull.
void model_token(std::string const& raw, Expect& e) {
  const std::string t = trim_space_tab(raw);
  if (t.empty()) return;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(t.c_str(), &end, 16);
  if (end == t.c_str()) {
    e.warnings.push_back(" <W> parse_const_tracking_config: skipping invalid token '" + t + "': stoull: no conversion\n");
  } else if (errno == ERANGE) {
    e.warnings.push_back(" <W> parse_const_tracking_config: skipping invalid token '" + t + "': stoull: out of range\n");
  } else {
    e.values.push_back(v);
  }
}

void check(std::vector<std::string> const& tokens, bool trailing_comma) {
  std::string text;
  Expect e;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) text += ',';
    text += tokens[i];
    model_token(tokens[i], e);
  }
  if (trailing_comma) text += ',';
  OrmandLogCapture log;
  EXPECT_EQ(parse_const_tracking_config(text), e.values) << "'" << text << "'";
  std::vector<std::string> warned;
  for (auto const& m : log.messages())
    if (m.level == 2) warned.push_back(m.text);
  EXPECT_EQ(warned, e.warnings) << "'" << text << "'";
}

TEST(ConstTrackingText, BoundaryTokensReadLikeTheLibrarysBase16Reader) {
  const std::vector<std::string> tokens = {
      "0", "0x", "0X", "0x0", "0xg", "00x1", "x1", "+", "-", "+-1", "-+1", "- 1", "-0", "-0x10", "+f",
      "\n5", "\v-0x7", "\r\f1", "1 2", "7\t8", "ffffffff", "100000000", "FFFFFFFFFFFFFFFF",
      "0000000000000000000000001", "1ffffffffffffffff", "-ffffffffffffffff", "-10000000000000000",
      "0x10000000000000000", "0xFFFFFFFFFFFFFFFF", "8000000000000000", "-8000000000000000", "0x-1", "0x+1",
      "0xx1", "deadBEEFcafe", " \t ", "\t0x2B\t"};
  for (std::string const& t : tokens) check({t}, false);
  check(tokens, false);
  check(tokens, true);
  check({"", "", "1", ""}, false);  // empty tokens at the start and between commas
}

TEST(ConstTrackingText, MixedTokensFromASeed) {
  const char* env = std::getenv("ZP_CONFIG_TEXT_SEED");
  std::mt19937 rng(env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 0)) : 20270101u);
  const std::string alphabet = "0123456789abcdefABCDEFxXgz+- \t\n\v";
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> tokens(1 + rng() % 6);
    for (auto& t : tokens) {
      const size_t n = rng() % 22;
      for (size_t k = 0; k < n; ++k) {
        // Runs of 'f' and '0' reach the 16- and 17-digit borders often.
        const uint32_t pick = rng() % 10;
        t += pick == 0 ? 'f' : pick == 1 ? '0' : alphabet[rng() % alphabet.size()];
      }
    }
    check(tokens, rng() % 2 == 0);
  }
}

}  // namespace
}  // namespace config_text_test
}  // namespace gpe_test
