// Damaged metadata records through the reader: a well-formed metadata text is
// mutated token-wise (boundary numbers, other JSON types in place of values,
// brackets and quotes dropped or repeated, bytes flipped, the text cut short)
// and put into an archive whose other records name its relations. Every open
// succeeds, nothing throws, every loaded relation has at least one child and
// every rebuilt cache record blobs that hold their words and no more than
// the archive's size; the archive itself is then damaged too and read through
// the reader from an exactly sized buffer. Each input runs under a memory
// bound of a small multiple of the archive's size (allocation_bound.h).
//
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "container/mutable_torb_container.h"
#include "container/torb_reader.h"
#include "tests/container/allocation_bound.h"
#include "tests/container/archive_builder.h"
#include "tests/support/graph_fuzz.h"

namespace torb_metadata_fuzz_test {
namespace {

using container_test::ExactBuffer;
using container_test::pattern;
using TorbContainer::MutableTorbContainer;
using TorbSerializationLite::TorbReader;

const char* kMetadata = R"({
  "relations": [
    {"parentRecordName": "model", "childRecordNames": ["model.params", "model.params.bin"]},
    {"parentRecordName": "model.params", "childRecordNames": [1, "pexil.cache0", null]}
  ],
  "cacheList": [
    {"cacheName": "pexil.cache0", "version": "ZELTO_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3", "backendId": 6,
     "socModel": 0, "contextMetadataSize": 8, "contextMetadata": {"dspArch": 73},
     "graphs": [{"graphBlobInfoSize": 20, "graphBlobInfo": {"vtcmSize": 8}}]}
  ]
})";

// The pieces a mutation puts in place of a value or anywhere in the text.
const std::vector<std::string>& tokens() {
  static const std::vector<std::string> t = [] {
    std::vector<std::string> v = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u0000", "\\ud800", "null", "true",
                                  "false", "-1", "-0", "1e400", "0.5", "[]", "{}", "\"\"", "\xff", "\xc3", " "};
    for (const uint64_t b : zp_test::kBoundaryValues) v.push_back(std::to_string(b));
    v.push_back("18446744073709551615");
    v.push_back("18446744073709551616");
    return v;
  }();
  return t;
}

std::string mutateText(std::string s, std::mt19937& rng) {
  const unsigned edits = 1 + rng() % 4;
  for (unsigned e = 0; e < edits; ++e) {
    const size_t at = s.empty() ? 0 : rng() % s.size();
    const std::string& tok = tokens()[rng() % tokens().size()];
    switch (rng() % 5) {
      case 0:  // a value replaced: from a ':' or ',' or '[' up to the next delimiter
      {
        const size_t start = s.find_first_of(":,[", at);
        if (start == std::string::npos) break;
        const size_t end = s.find_first_of(",]}", start + 1);
        s.replace(start + 1, (end == std::string::npos ? s.size() : end) - start - 1, tok);
        break;
      }
      case 1:
        s.insert(at, tok);
        break;
      case 2:
        if (!s.empty()) s.erase(at, 1 + rng() % 8);
        break;
      case 3:
        if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1u << (rng() % 8)));
        break;
      default:
        if (!s.empty()) s.insert(at, s.substr(at, 1 + rng() % 16));  // repeated
        break;
    }
  }
  if (rng() % 8 == 0) s.resize(rng() % (s.size() + 1));
  return s;
}

void checkReader(TorbReader& r, uint64_t metadataSize, const std::string& what) {
  for (const auto& rel : r.getRelations()) {
    ASSERT_FALSE(rel.childRecordNames.empty()) << what;
    EXPECT_FALSE(r.getChildRecordNames(rel.parentRecordName).empty()) << what;
  }
  // Every rebuilt record's blobs hold their words and are read whole.
  for (const auto& [name, info] : r.getCacheInfos()) {
    ASSERT_EQ(info->version, 3u) << what;
    ASSERT_GE(info->contextMetadataSize, 8u) << what;
    ASSERT_LE(info->contextMetadataSize, metadataSize) << what;
    ASSERT_GE(info->numGraphs, 1u) << what;
    ASSERT_GE(info->graphs[0].graphBlobInfoSize, 20u) << what;
    ASSERT_LE(info->graphs[0].graphBlobInfoSize, metadataSize) << what;
    unsigned sum = 0;
    for (uint32_t j = 0; j < info->contextMetadataSize; ++j) sum += info->contextMetadata[j];
    for (uint32_t j = 0; j < info->graphs[0].graphBlobInfoSize; ++j) sum += info->graphs[0].graphBlobInfo[j];
    for (uint32_t g = 1; g < info->numGraphs; ++g) EXPECT_EQ(info->graphs[g].graphBlobInfo, nullptr) << what;
    (void)sum;
  }
  std::string chosen;
  r.cacheSelection(chosen);
}

TEST(TorbMetadataFuzz, DamagedMetadataLoadsWhatIsWellFormedAndNothingElse) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(20261230, 3000);
  std::mt19937 rng(plan.seed);
  uint64_t withRelations = 0, without = 0, withCache = 0;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    const std::string text = mutateText(kMetadata, rng);
    const std::string what = "seed " + std::to_string(plan.seed) + ", iteration " + std::to_string(i);
    // Half the time a second candidate follows, to be used when the first fails.
    std::vector<container_test::Entry> entries = {
        {"torb.metadata", std::vector<uint8_t>(text.begin(), text.end()), 8},
        {"model", pattern(40, 3), 64},
        {"pexil.cache0", pattern(24, 5), 8}};
    if (rng() % 2) {
      const std::string second = mutateText(kMetadata, rng);
      entries.push_back({"torb.metadata2.1.0", std::vector<uint8_t>(second.begin(), second.end()), 8});
    }
    const container_test::Bytes archive = container_test::torbArchive(entries);
    const ExactBuffer buf(archive.b);
    // The opens and loads hold a bounded multiple of the archive's size.
    container_test::AllocationBound bound(container_test::openLimit(buf.n));
    std::unique_ptr<MutableTorbContainer> c;
    ASSERT_TRUE(MutableTorbContainer::open(c, buf.data(), static_cast<uint32_t>(buf.n), "")) << what;
    try {
      TorbReader r;
      r.logSettings.maxLevel = 0;  // quiet
      ASSERT_TRUE(r.open(c.get())) << what;
      EXPECT_TRUE(r.isCacheListLoaded()) << what;
      checkReader(r, archive.b.size(), what);
      (r.getRelations().empty() ? without : withRelations)++;
      withCache += r.getCacheInfos().empty() ? 0 : 1;
      r.getRecordsByType(7, true);

      // The same archive damaged as a whole, read from an exactly sized block.
      std::vector<uint8_t> damaged = archive.b;
      for (unsigned e = 0, n = 1 + rng() % 3; e < n && !damaged.empty(); ++e) {
        const auto& f = archive.fields[rng() % archive.fields.size()];
        const uint64_t v = zp_test::kBoundaryValues[rng() % std::size(zp_test::kBoundaryValues)];
        container_test::put(damaged, f.at, v, f.width);
      }
      if (rng() % 4 == 0) damaged.resize(rng() % (damaged.size() + 1));
      const ExactBuffer dbuf(damaged);
      std::unique_ptr<MutableTorbContainer> dc;
      if (MutableTorbContainer::open(dc, dbuf.data(), static_cast<uint32_t>(dbuf.n), "")) {
        TorbReader d;
        d.logSettings.maxLevel = 0;
        d.open(dc.get());
        checkReader(d, damaged.size(), what + " (damaged archive)");
        d.getRecordsByType(7, true);
        std::vector<uint8_t> out;
        for (const std::string& name : d.getRecordNames()) d.readRecordData(name, out);
      }
    } catch (...) {
      ADD_FAILURE() << what << ": the reader threw";
      return;
    }
    ASSERT_FALSE(bound.exceeded()) << what << ": the reader asked for " << bound.peak() << " bytes";
  }
  // Both ends are reached.
  EXPECT_GT(withRelations, plan.scaled(300));
  EXPECT_GT(without, plan.scaled(300));
  EXPECT_GT(withCache, plan.scaled(150));
}

}  // namespace
}  // namespace torb_metadata_fuzz_test
