// The regions a graph is deserialized with: the tags and their order built from
// the weights list, its shared count, the replaceable region and the one-core
// buffers, as the deserialization lines name them; a weights list of the wrong
// size is refused before the core is asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/loading/graph_creation.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace weights_regions_test {
namespace {

using namespace load_test;
using load_test::GraphInfo;  // hides context_blob.h's GraphInfo in a unity batch
using zelto::pexil::AddressRange;
using zelto::pexil::GraphCreateRequest;

constexpr uint64_t kGraph = 41;

// Host memory for each region, so that a core that reads a region reads bytes.
struct Regions {
  std::vector<std::vector<uint8_t>> bytes;
  AddressRange next(uint64_t size) {
    bytes.emplace_back(size, 0);
    return {reinterpret_cast<uintptr_t>(bytes.back().data()), size};
  }
};

struct Built {
  uint64_t status;
  std::vector<unsigned> tags;  // from the deserialization lines, in order
};

Built create(GraphCreateRequest& r, zp_test::OrmandLogCapture& log) {
  const std::vector<uint8_t> blob = zp_test::write_sample_graph();
  GraphInfo g = directGraphInfo(kGraph, "regions");
  r.blob = blob.data();
  r.blobLength = blob.size();
  r.info = &g;
  log.clear();
  Built b{zelto::pexil::createGraphFromBinary(r), {}};
  const std::string prefix = " <V> Deserialization: Graph " + std::to_string(kGraph) + " with deser arg: tag=";
  for (const std::string& t : log.texts())
    if (t.rfind(prefix, 0) == 0) b.tags.push_back(static_cast<unsigned>(std::stoul(t.substr(prefix.size()))));
  if (b.status == 0) {
    EXPECT_EQ(zelto::pexil::destroyGraph(kGraph, 0), 0u);
  }
  return b;
}

TEST(WeightsRegions, TagsFollowTheSharedCountAndTheOptionalRegions) {
  bundle();
  const TableSizes before = tableSizes();
  zp_test::OrmandLogCapture log(5);
  struct Case {
    const char* what;
    uint32_t shared;
    size_t entries;
    uint64_t replaceableSize;
    bool spillFill, vtcmBackup;
    std::vector<unsigned> tags;
  } cases[] = {
      {"two shared only", 2, 2, 0, false, false, {9, 9}},
      {"two shared, near", 2, 3, 0, false, false, {9, 9, 0}},
      {"two shared, near, far", 2, 4, 0, false, false, {9, 9, 0, 1}},
      {"replaceable after the list", 2, 4, 64, false, false, {9, 9, 0, 1, 6}},
      {"no shared: first near, the rest far", 0, 3, 0, false, false, {0, 1, 1}},
      {"no shared: no replaceable region", 0, 1, 64, false, false, {0}},
      {"spill-fill then VTCM backup, last", 0, 1, 0, true, true, {0, 2, 8}},
      {"one shared, near, spill-fill", 1, 2, 0, true, false, {9, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Regions mem;
    GraphCreateRequest r;
    for (size_t i = 0; i < c.entries; ++i) r.weights.push_back(mem.next(64));
    r.sharedWeightsCount = c.shared;
    if (c.replaceableSize) r.replaceableWeights = mem.next(c.replaceableSize);
    if (c.spillFill) {
      const AddressRange a = mem.next(4096);
      r.coreSpillFill = {a.size, a.address};
    }
    if (c.vtcmBackup) {
      const AddressRange a = mem.next(4096);
      r.vtcmBackup = {a.size, a.address};
    }
    const Built b = create(r, log);
    EXPECT_EQ(b.tags, c.tags);
    EXPECT_FALSE(log.contains("wrong size"));
  }
  // A replaceable region of size 0 adds nothing.
  Regions mem;
  GraphCreateRequest r;
  for (int i = 0; i < 2; ++i) r.weights.push_back(mem.next(64));
  r.sharedWeightsCount = 1;
  r.replaceableWeights = {mem.next(64).address, 0};
  EXPECT_EQ(create(r, log).tags, (std::vector<unsigned>{9, 0}));
  EXPECT_FALSE(log.contains("Replacable weights"));
  EXPECT_EQ(tableSizes(), before);
}

// Fewer entries than shared ones, or more than two past them: 6020, the
// numbers in the line, the environment use given back, nothing made.
TEST(WeightsRegions, AListOfTheWrongSizeIsRefusedBeforeTheCore) {
  bundle();
  const TableSizes before = tableSizes();
  zp_test::OrmandLogCapture log(5);
  for (size_t n : {size_t{1}, size_t{5}}) {
    SCOPED_TRACE(n);
    Regions mem;
    GraphCreateRequest r;
    for (size_t i = 0; i < n; ++i) r.weights.push_back(mem.next(64));
    r.sharedWeightsCount = 2;
    const Built b = create(r, log);
    EXPECT_EQ(b.status, 6020u);
    EXPECT_TRUE(b.tags.empty());
    EXPECT_TRUE(log.contains(" <E> Weights VA array has the wrong size. Expected 2 <= size <= 4. Actual size: " +
                             std::to_string(n) + "\n"));
    EXPECT_TRUE(log.contains(" <V> Calling close graph env due to error while adding graph"));
    EXPECT_EQ(tableSizes(), before);
  }
}

}  // namespace
}  // namespace weights_regions_test
