// The readers of caller bytes in the auxiliary, update and buffer-size paths,
// over mutated inputs: each stays inside its buffer (the copies here have no
// slack, so the address checker of a checked build sees any stray read) and
// what it reports lies inside the bytes it was given.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/gpe/gpe_aux.h"
#include "engine/gpe/gpe_format.h"
#include "engine/gpe/gpe_update.h"
#include "tests/support/gpe_writer.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/ormand_log_capture.h"

namespace parsers_fuzz_test {
namespace {

using namespace trisk::gpe;

// Feeds damaged copies of well-formed samples to three byte readers and checks that any range they
// report lies inside the input. Two seeds are word arrays built here, and the third is the blob of
// the chain sample. The first test mutates them at random, treating every 32-bit word as a field,
// and puts the seed in the failure trace so that a run can be repeated. The second writes fixed
// boundary values into chosen words of the auxiliary seed.
std::vector<uint8_t> seed_aux_blob() {
  const uint32_t w[] = {0x47504550u, 2, 7, 2, 0x11, 0x22, 12, 0, 1, 2, 3, 9, 0, 4, 0, 5, 6, 7, 8};
  std::vector<uint8_t> b(sizeof w);
  std::memcpy(b.data(), w, sizeof w);
  return b;
}

// Twelve words, 48 bytes. Unmutated, get_pickle_offset_and_size finds offset 32 and length 16 in
// it, so mutations start from an input that is accepted.
std::vector<uint8_t> seed_plan_blob() {
  const uint32_t w[] = {0x3790fa5cu, 12, 5 | 0x6354u << 16, 0, 2, 1, 1, 0, 0, 0, 0, 0};
  std::vector<uint8_t> b(sizeof w);
  std::memcpy(b.data(), w, sizeof w);
  return b;
}

// Gives the index of each whole 32-bit word. Trailing bytes that fill no word are left out: 10
// bytes give 0 and 1.
std::vector<size_t> every_word(size_t bytes) {
  std::vector<size_t> f;
  for (size_t i = 0; i < bytes / 4; ++i) f.push_back(i);
  return f;
}

TEST(ParsersFuzz, MutatedBytesStayInsideTheirBuffers) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(4601, 3000);
  std::mt19937 rng(plan.seed);
  SCOPED_TRACE(testing::Message() << "ZP_FUZZ_SEED=" << plan.seed);
  const std::vector<uint8_t> aux = seed_aux_blob(), planb = seed_plan_blob(), gpe = zp_test::gpe_chain_sample().blob;
  zp_test::OrmandLogCapture quiet(0);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    {
      const std::vector<uint8_t> m = zp_test::mutate_graph(aux, every_word(aux.size()), rng);
      std::vector<uint8_t> exact(m);
      std::vector<AuxEntry> entries;
      if (parse_aux_blob(exact.data(), exact.size(), entries)) {
        // The entries point into the blob instead of holding copies, so the blob must outlive them
        // and each range can be compared with its ends.
        for (AuxEntry const& e : entries) {
          ASSERT_GE(e.pickle, exact.data());
          ASSERT_LE(e.pickle + e.length, exact.data() + exact.size()) << it;
        }
      } else {
        // A refusal must also drop the entries read before the bad one, or a caller could go on
        // with half a list.
        ASSERT_TRUE(entries.empty()) << it;
      }
    }
    {
      const std::vector<uint8_t> m = zp_test::mutate_graph(planb, every_word(planb.size()), rng);
      uint64_t offset = 0, length = 0;
      if (get_pickle_offset_and_size(m.data(), m.size(), 0, offset, length) == 0) {
        ASSERT_LE(offset, m.size()) << it;
        // Subtracting avoids the overflow that offset + length could have in 64 bits, and the line
        // before guarantees that the difference does not go below zero.
        ASSERT_LE(length, m.size() - offset) << it;
      }
    }
    {
      const std::vector<uint8_t> m = zp_test::mutate_graph(gpe, every_word(gpe.size()), rng);
      GpeBlobTools reader(m.data(), m.data() + m.size());
      // Either outcome is acceptable for mutated bytes, so nothing is asserted; the call matters
      // for the memory it touches.
      uint32_t result[2];
      (void)gpe_read_buffer_size(reader, result);
    }
  }
}

TEST(ParsersFuzz, BoundaryCountsAndLengthsOfTheAuxBlob) {
  for (uint64_t v : zp_test::kBoundaryValues) {
    for (size_t word : {1u, 3u, 6u, 7u}) {
      std::vector<uint8_t> b = seed_aux_blob();
      const uint32_t lo = static_cast<uint32_t>(v), hi = static_cast<uint32_t>(v >> 32);
      std::memcpy(&b[4 * word], &lo, 4);
      // Words 6 and 7 are the low and high half of one 64-bit field, so 0x100000002 is stored as 2
      // and then 1. At the other words only the low half of the value is written.
      if (word == 6) std::memcpy(&b[4 * word + 4], &hi, 4);
      std::vector<AuxEntry> entries;
      const bool ok = parse_aux_blob(b.data(), b.size(), entries);
      for (AuxEntry const& e : entries) EXPECT_LE(e.pickle + e.length, b.data() + b.size()) << v << " at " << word;
      if (!ok) {
        EXPECT_TRUE(entries.empty());
      }
    }
  }
}

}  // namespace
}  // namespace parsers_fuzz_test
