/*
 * Turns a seed and a valid stream into repeatable damaged inputs. fuzz_plan settles the seed and
 * the iteration count, mutate_graph edits a copy of the stream, and keep_addresses can then put
 * the original address words back, so that damage elsewhere is not hidden behind a bad address.
 * The last two draw from the caller's generator, so the order of calls and of draws is part of
 * what a seed reproduces. Adding or removing a draw changes every later input.
 */
#include "tests/support/graph_fuzz.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace zp_test {
namespace {

// Leaves `out` untouched when the variable is unset, empty or has trailing characters, so the
// caller's default stands. Base 0 accepts 0x10 as 16 and 010 as 8.
bool from_env(char const* name, uint64_t& out) {
  char const* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return false;
  char* end = nullptr;
  const unsigned long long x = std::strtoull(v, &end, 0);
  if (end == nullptr || *end != '\0') return false;
  out = x;
  return true;
}

uint32_t word_at(std::vector<uint8_t> const& b, size_t w) {
  uint32_t x;
  std::memcpy(&x, &b[4 * w], 4);
  return x;
}

void set_word(std::vector<uint8_t>& b, size_t w, uint32_t x) { std::memcpy(&b[4 * w], &x, 4); }

}  // namespace

uint64_t FuzzPlan::scaled(uint64_t n) const {
  if (default_iterations == 0) return n;
  // Multiplies before dividing to keep the ratio: with 250 iterations against a default of 1000, n
  // = 10 gives 2, and n = 3 gives 0, raised to 1.
  const uint64_t s = n * iterations / default_iterations;
  return s != 0 ? s : 1;
}

FuzzPlan fuzz_plan(uint32_t default_seed, uint64_t default_iterations) {
  FuzzPlan p{default_seed, default_iterations, default_iterations};
  uint64_t v = 0;
  if (from_env("ZP_FUZZ_SEED", v)) p.seed = static_cast<uint32_t>(v);
  if (from_env("ZP_FUZZ_ITERATIONS", v)) p.iterations = v;
  // Shown with the test's output, so a failure can be repeated.
  ::testing::Test::RecordProperty("fuzz_seed", std::to_string(p.seed));
  ::testing::Test::RecordProperty("fuzz_iterations", std::to_string(p.iterations));
  return p;
}

std::vector<uint8_t> mutate_graph(std::vector<uint8_t> m, std::vector<size_t> const& fields, std::mt19937& rng) {
  // n must not be zero, since n - 1 would wrap.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // Words that mean something to one reader or another.
  static constexpr uint32_t kWords[] = {2, 3, 4, 0x7F, 0x80, 0xFF, 0x100, 0x1000, 0xFFFF, 0x10000,
                                        0x7FFFFFFF, 0x80000001u, 0xFFFFFFF0u, 0xFFFFFFFEu};
  const unsigned edits = 1 + static_cast<unsigned>(pick(4));
  for (unsigned e = 0; e < edits && m.size() >= 4; ++e) {
    // Taken anew for each edit, because a dropped or repeated word changes the length.
    const size_t words = m.size() / 4;
    size_t w = pick(words);
    const bool field = !fields.empty() && pick(2) == 0;
    if (field) {
      w = fields[pick(fields.size())];
      if (w >= words) continue;  // the stream got shorter
    }
    // Field words draw from the first four cases, which change a value in place; drops and repeats
    // come from the any-word branch.
    switch (pick(field ? 4 : 7)) {
      case 0:
      case 1: {
        const uint64_t v = kBoundaryValues[pick(std::size(kBoundaryValues))];
        set_word(m, w, static_cast<uint32_t>(v));
        // Of the boundary values only 2^62 needs this: the first word becomes 0 and the next
        // 0x40000000. At the last word just the low half is written.
        if (v > 0xFFFFFFFFull && w + 1 < words) set_word(m, w + 1, static_cast<uint32_t>(v >> 32));
        break;
      }
      case 2:
        // Adding 0xFFFFFFFF subtracts one modulo 2^32, so 0 wraps to 0xFFFFFFFF.
        set_word(m, w, word_at(m, w) + (pick(2) ? 1u : 0xFFFFFFFFu));
        break;
      case 3:
        set_word(m, w, word_at(m, w) ^ (1u << pick(32)));
        break;
      case 4:
        set_word(m, w, pick(3) ? kWords[pick(std::size(kWords))] : static_cast<uint32_t>(rng()));
        break;
      case 5:
        m.erase(m.begin() + static_cast<std::ptrdiff_t>(4 * w), m.begin() + static_cast<std::ptrdiff_t>(4 * w + 4));
        break;
      default:
        m.insert(m.begin() + static_cast<std::ptrdiff_t>(4 * w), m.begin() + static_cast<std::ptrdiff_t>(4 * w),
                 m.begin() + static_cast<std::ptrdiff_t>(4 * w + 4));
        break;
    }
  }
  // The new length is strictly shorter, may be zero and need not be a multiple of four.
  if (pick(16) == 0 && !m.empty()) m.resize(pick(m.size()));
  return m;
}

void keep_addresses(std::vector<uint8_t>& m, std::vector<uint8_t> const& base, std::vector<size_t> const& words,
                    uint64_t i, std::mt19937& rng, void const* heap) {
  // A mutation may have shortened the stream, so words that no longer fit are skipped.
  for (size_t w : words)
    if (4 * w + 4 <= m.size() && 4 * w + 4 <= base.size()) std::memcpy(&m[4 * w], &base[4 * w], 4);
  if (i % 3 != 1 || words.size() == 0) return;
  const size_t w = *(words.begin() + rng() % words.size());
  if (4 * w + 4 > m.size() || 4 * w + 4 > base.size()) return;
  uint32_t address;
  std::memcpy(&address, &base[4 * w], 4);
  const uint32_t others[] = {0xDEAD0000u, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap)), address + 8};
  // One draw covers both lists: 0 to 4 pick a boundary value, 5 to 7 one of the others. 2^62
  // narrows to 0 here, so zero comes up twice as often.
  const size_t pick = rng() % (std::size(kBoundaryValues) + std::size(others));
  address = pick < std::size(kBoundaryValues) ? uint32_t(kBoundaryValues[pick]) : others[pick - std::size(kBoundaryValues)];
  std::memcpy(&m[4 * w], &address, 4);
}

}  // namespace zp_test
