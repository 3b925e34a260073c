// Damaged archives through the reader: the golden archive and its kin are
// mutated with boundary values at their size, count and offset fields (and
// anywhere), cut short or extended, then opened from memory. The parse never
// throws out of the archive, every entry it lists lies inside the buffer and
// is read whole, and the caller's bytes stay as they were; the sanitizer build
// checks that nothing reads outside the exactly sized buffer. Each input's
// opens run under a memory bound of a small multiple of its size
// (allocation_bound.h), in both builds.
//
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "container/mutable_torb_container.h"
#include "container/torb_record_io.h"
#include "container/zip_archive.h"
#include "tests/container/allocation_bound.h"
#include "tests/container/archive_builder.h"
#include "tests/support/graph_fuzz.h"

namespace zip_archive_fuzz_test {
namespace {

using container_test::Bytes;
using container_test::ExactBuffer;
using container_test::pattern;
using mmapped::ZipArchive;

struct Kind {
  std::string name;
  Bytes bytes;
};

std::vector<Kind> kinds() {
  std::vector<Kind> k;
  k.push_back({"golden", container_test::torbArchive({{"model", pattern(100, 1), 64}})});
  k.push_back({"three records", container_test::torbArchive({{"torb.metadata", pattern(7, 3), 8},
                                                             {"model", pattern(300, 5), 4096},
                                                             {"pexil.cache0", pattern(33, 9), 1}})});
  k.push_back({"classic with a comment",
               container_test::classicArchive({{"a", pattern(3, 2), 1}, {"bc", pattern(5, 9), 1}}, "note")});
  // Read once per central header, its local header would take the open far
  // past the memory bound.
  k.push_back({"200 central headers on one local header", container_test::sharedLocalHeaderArchive(200)});
  return k;
}

TEST(ZipArchiveFuzz, DamagedArchivesAreReadInsideTheirBytesOrRefused) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(20261229, 6000);
  std::mt19937 rng(plan.seed);
  const std::vector<Kind> all = kinds();
  uint64_t withEntries = 0, refused = 0;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    const Kind& k = all[i % all.size()];
    const std::vector<uint8_t> bytes = container_test::mutateArchive(k.bytes, rng);
    const ExactBuffer buf(bytes);
    const std::string what = "seed " + std::to_string(plan.seed) + ", iteration " + std::to_string(i) + ", " + k.name;
    // Every open of these bytes holds a bounded multiple of them.
    container_test::AllocationBound bound(container_test::openLimit(buf.n));
    {
      mmapped::MmappedReader r(std::make_shared<mmapped::DataBuffer>(buf.data(), buf.n));
      mmapped::ZipIndex index;
      try {
        index.parse(r);
      } catch (const std::runtime_error&) {
      } catch (...) {
        ADD_FAILURE() << what << ": the parse threw something else";
      }
    }
    ZipArchive a;
    try {
      a.open(buf.data(), buf.n);
      const std::vector<std::string> names = a.fileNames();
      for (const std::string& name : names) {
        auto f = a.getFile(name);
        ASSERT_NE(f, nullptr) << what;
        ASSERT_LE(f->offset, buf.n) << what;
        ASSERT_LE(f->size, buf.n - f->offset) << what;
        unsigned sum = 0;
        for (uint64_t j = 0; j < f->size; ++j) sum += f->buffer->data()[f->offset + j];
        (void)sum;
        // The record reader hands out the same range.
        TorbContainer::TorbRecordIOReader io(f);
        ASSERT_EQ(io.data(), buf.data() + f->offset) << what;
        ASSERT_EQ(io.size(), f->size) << what;
      }
      a.scanLocalHeaders();
      (names.empty() ? refused : withEntries)++;
    } catch (...) {
      ADD_FAILURE() << what << ": the archive threw";
      return;
    }
    {
      // The container over the same bytes: refused without records, or every
      // record inside the buffer.
      std::unique_ptr<TorbContainer::MutableTorbContainer> c;
      const bool opened =
          TorbContainer::MutableTorbContainer::open(c, buf.data(), static_cast<uint32_t>(buf.n), "");
      ASSERT_NE(c, nullptr) << what;
      if (!opened) {
        ASSERT_TRUE(c->getRecords().empty()) << what;
      }
      for (const auto& rec : c->getRecords()) {
        const uint8_t* d = rec->getData();
        if (d == nullptr) continue;
        ASSERT_GE(d, buf.data()) << what;
        ASSERT_LE(uint64_t{rec->getSize()}, static_cast<uint64_t>(buf.data() + buf.n - d)) << what;
      }
    }
    ASSERT_FALSE(bound.exceeded()) << what << ": an open of " << buf.n << " bytes asked for " << bound.peak();
    ASSERT_TRUE(buf.unchanged(bytes)) << what;
  }
  // Both ends are reached: damage to names, data and unused fields still reads.
  EXPECT_GT(withEntries, plan.scaled(600));
  EXPECT_GT(refused, plan.scaled(600));
}

}  // namespace
}  // namespace zip_archive_fuzz_test
