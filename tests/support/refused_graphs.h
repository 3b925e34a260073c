#pragma once
// Sample graphs the engine refuses after their pools or ops were built, and
// the heap counters a test of repeated refusals reads. Header only, over the
// sample graph writer: the in-process and the host tests both use it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/sample_graph.h"

namespace zp_test {

// Bytes the process holds from the heap: small chunks and mapped ones.
inline size_t live_heap_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The environment variable's count, or `fallback` when unset or 0.
inline uint64_t count_from_env(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  const uint64_t n = v && *v ? std::strtoull(v, nullptr, 10) : 0;
  return n == 0 ? fallback : n;
}

// The first occurrence of `what` in `bytes` (or npos).
inline size_t find_bytes(const std::vector<uint8_t>& bytes, const void* what, size_t n) {
  for (size_t i = 0; i + n <= bytes.size(); ++i)
    if (std::memcmp(bytes.data() + i, what, n) == 0) return i;
  return std::string::npos;
}

// The sample with its DDR pool's size word 2^32 - 1, past the heap's bound.
inline std::vector<uint8_t> sample_with_huge_ddr_pool() {
  std::vector<uint8_t> p = write_sample_graph();
  const uint32_t want[6] = {4096, 2048, 1, sample_ddr_pool_bytes({}), 256, 0};
  const size_t at = find_bytes(p, want, sizeof want);
  EXPECT_NE(at, std::string::npos) << "the pool records were found";
  const uint32_t huge = 0xFFFFFFFFu;
  if (at != std::string::npos) std::memcpy(p.data() + at + 12, &huge, 4);
  return p;
}

// The sample with the add's op type renamed to one no package registers.
inline std::vector<uint8_t> sample_with_unregistered_op() {
  std::vector<uint8_t> p = write_sample_graph();
  const size_t at = find_bytes(p, "Add@ff*3", 8);
  EXPECT_NE(at, std::string::npos) << "the add's op type was found";
  if (at != std::string::npos) p[at] = 'Q';
  return p;
}

// The sample with a checkpoint no op brings back to zero.
inline std::vector<uint8_t> sample_with_stuck_checkpoint() {
  SampleGraph g;
  g.checkpoints = {0x100, 0, 0};
  return write_sample_graph(g);
}

}  // namespace zp_test
