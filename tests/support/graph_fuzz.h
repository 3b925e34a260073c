#pragma once
// What the serialized-graph fuzzers share: their seed and iteration count, and
// a mutator that aims boundary values at the words readers compute sizes,
// counts and offsets from.
//
// ZP_FUZZ_SEED and ZP_FUZZ_ITERATIONS, when set, replace the fixed defaults a
// test passes (CI sets neither, so its runs repeat exactly); a failing run is
// repeated with the seed it prints.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace zp_test {

struct FuzzPlan {
  uint32_t seed;
  uint64_t iterations;
  // Iteration counts a test derives from its own default keep their ratio
  // to it: scaled(n) is n * iterations / default (at least 1).
  uint64_t default_iterations;
  uint64_t scaled(uint64_t n) const;
};
FuzzPlan fuzz_plan(uint32_t default_seed, uint64_t default_iterations);

// The dictionary: 0, 1, 2^31, 2^32 - 1 and 2^62 (written as a 64-bit value
// over a word and the next).
inline constexpr uint64_t kBoundaryValues[] = {0, 1, 1ull << 31, 0xFFFFFFFFull, 1ull << 62};

// One to four edits of the stream, each at a field word (GraphWriter::fields)
// half of the time and at any word otherwise: a boundary value, the field's
// value one up or down, a flipped bit, a random word, or a word dropped or
// repeated; now and then the stream is cut short.
std::vector<uint8_t> mutate_graph(std::vector<uint8_t> bytes, std::vector<size_t> const& fields, std::mt19937& rng);

// The 32-bit address words `words` (word indices) of a mutated packet,
// request or message `m` as the host wrote them in `base`, except in every
// third input (i % 3 == 1), where one takes a boundary value, an address
// nothing maps (0xDEAD0000), an address in this process's heap that no
// mapping covers (`heap`), or its own moved 8 bytes into its buffer (so a
// buffer of exactly its length runs past its mapping). The library refuses
// all but the mapped ones.
void keep_addresses(std::vector<uint8_t>& m, std::vector<uint8_t> const& base, std::vector<size_t> const& words,
                    uint64_t i, std::mt19937& rng, void const* heap);

}  // namespace zp_test
