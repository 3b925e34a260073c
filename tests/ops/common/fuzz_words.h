#pragma once
// Parameter words of the op fuzzers and the check that nothing was written
// past an output's storage.
#include <cstdint>
#include <random>

#include "tests/ops/common/op_tensors.h"
#include "tests/support/graph_fuzz.h"

namespace ops_int_test {

// A boundary value (its low or high word), a neighbour of a sensible value,
// or a random word.
inline int32_t fuzz_word(std::mt19937& rng, int32_t sensible) {
  switch (rng() % 4) {
    case 0: {
      const uint64_t b = zp_test::kBoundaryValues[rng() % 5];
      return static_cast<int32_t>(rng() % 2 ? b : b >> 32);
    }
    case 1:
      return static_cast<int32_t>(static_cast<uint32_t>(sensible) + (rng() % 3) - 1);
    case 2:
      return static_cast<int32_t>(rng());
    default:
      return sensible;
  }
}

// The 256 canary bytes behind `bytes` bytes of storage are intact.
inline bool canaries_after(void const* p, size_t bytes) {
  auto const* b = static_cast<uint8_t const*>(p) + bytes;
  for (unsigned i = 0; i < 256; ++i)
    if (b[i] != kCanary) return false;
  return true;
}

}  // namespace ops_int_test
