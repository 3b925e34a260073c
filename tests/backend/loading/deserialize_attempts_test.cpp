// The four deserialization attempts of graph creation, on the real core:
// which options each sends, the fallback and the patch read-back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/backend/loading/load_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace deserialize_attempts_test {
namespace {

using namespace load_test;
using load_test::GraphInfo;  // hides context_blob.h's GraphInfo in a unity batch
using zelto::pexil::GraphCreateRequest;

// A one-core request for the sample blob under graph id `id`, named `name`.
struct Creation {
  Creation(const std::vector<uint8_t>& blob, uint64_t id, const char* name) {
    info.graphId = id;
    info.name = name;
    info.tolmThreads = 1001;
    info.ioDmaBypass = 1;
    info.sarnThreads = 2;
    request.blob = blob.data();
    request.blobLength = blob.size();
    request.info = &info;
    request.weights = {{0, 0}};
  }
  Creation(const Creation&) = delete;
  GraphInfo info;
  GraphCreateRequest request;
};

struct Attempt {
  const char* what;
  bool selected, versionsMatch;
  uint32_t extraKb;
  const char* patch;  // null: none
  std::vector<std::string> expected;  // log lines
  std::vector<std::string> absent;
};

TEST(DeserializeAttempts, EachCaseSendsItsOptions) {
  bundle();
  const std::vector<uint8_t> blob = zp_test::write_sample_graph();
  const std::string opt = " <V> Deserialization: Graph 5 with init graph option: ";
  const std::vector<Attempt> cases = {
      {"attempt 1",
       true,
       true,
       100,
       nullptr,
       {" <V> Attempting concurrent deserialization for graph 'd' (version matched)\n",
        " <V> Ignoring extra size 100 KB since context binary and runtime versions match\n",
        opt + "concurrent_deserialize_enable = 1.0\n"},
       {"concurrent_deserialize_extra_size_kb"}},
      {"attempt 2",
       true,
       false,
       100,
       nullptr,
       {" <V> Attempting concurrent deserialization for graph 'd' (version not matched) with extra size 100 KB\n",
        opt + "concurrent_deserialize_enable = 1\n", opt + "concurrent_deserialize_extra_size_kb = 100\n"},
       {}},
      {"attempt 4",
       false,
       false,
       100,
       nullptr,
       {" <V> Using sequential deserialization for graph 'd'\n",
        " <V> Sequential deserialization succeeded for graph 'd'\n"},
       {"concurrent_deserialize"}},
      {"empty patch", false, false, 0, "", {" <V> Using sequential deserialization for graph 'd'\n"},
       {"concurrent_deserialize"}},
  };
  for (const Attempt& c : cases) {
    Creation creation(blob, 5, "d");
    GraphCreateRequest& r = creation.request;
    r.concurrentSelected = c.selected;
    r.versionsMatch = c.versionsMatch;
    r.extraSizeKb = c.extraKb;
    std::string patch = c.patch ? c.patch : "";
    r.patch = c.patch ? &patch : nullptr;
    zp_test::OrmandLogCapture log(5);
    const uint64_t rc = zelto::pexil::createGraphFromBinary(r);
    EXPECT_EQ(rc, 0u) << c.what;
    for (const std::string& line : c.expected) EXPECT_TRUE(log.contains(line)) << c.what << ": " << line;
    for (const std::string& text : c.absent) EXPECT_FALSE(log.contains(text)) << c.what << ": " << text;
    EXPECT_EQ(zelto::pexil::destroyGraph(5, 0), rc == 0 ? 0u : 6002u) << c.what;
  }
}

// "measure" asks the graph for its patch values; what it reports is the
// patch the caller gets back.
TEST(DeserializeAttempts, AMeasurePatchIsReadBack) {
  bundle();
  const std::vector<uint8_t> blob = zp_test::write_sample_graph();
  Creation creation(blob, 6, "m");
  GraphCreateRequest& r = creation.request;
  std::string patch = "measure";
  r.patch = &patch;
  const TableSizes before = tableSizes();
  zp_test::OrmandLogCapture log(5);
  const uint64_t rc = zelto::pexil::createGraphFromBinary(r);
  EXPECT_TRUE(log.contains(" <V> Attempting sequential deserialization for graph 'm' (version not matched) with "
                           "concurrent_deserialize_patch set to 'measure'\n"));
  ASSERT_EQ(rc, 0u);
  // The sample graph has no segments: that is what it measures, and no second pass runs.
  EXPECT_EQ(patch, "no_segments");
  EXPECT_FALSE(log.contains("Failed to measure CD patch values"));
  EXPECT_EQ(log.count(" <V> Deserialization: Graph 6 with init graph option: concurrent_deserialize_patch = "), 1u);
  EXPECT_EQ(zelto::pexil::destroyGraph(6, 0), 0u);
  EXPECT_EQ(tableSizes(), before);
}

// Measuring is asked by the patch's first seven characters: text after them
// still asks, a shorter prefix never does (the patch goes back unchanged; the
// core knows no such patch, so both passes fail and the fallback keeps the
// patch option). A selected graph sends the concurrency option with it; this
// core measures only sequentially, so that pass fails and leaves no graph to
// read from: the patch read back is empty (which writes nothing back into the
// host's slot), and the sequential fallback still sends "measure".
TEST(DeserializeAttempts, OnlyAPatchBeginningWithAllOfMeasureIsMeasured) {
  bundle();
  const std::vector<uint8_t> blob = zp_test::write_sample_graph();
  struct Case {
    const char* patch;
    bool selected;
    uint64_t rc;
    const char* after;
    size_t patchOptions;  // times the patch option is sent
    const char* attemptLine;
  };
  const Case cases[] = {
      {"measure+4", false, 0, "no_segments", 1,
       " <V> Attempting sequential deserialization for graph 'p' (version not matched) with "
       "concurrent_deserialize_patch set to 'measure+4'\n"},
      {"measur", false, 6020, "measur", 2,
       " <V> Attempting sequential deserialization for graph 'p' (version not matched) with "
       "concurrent_deserialize_patch set to 'measur'\n"},
      {"measure", true, 0, "", 2,
       " <V> Attempting concurrent deserialization for graph 'p' (version not matched) with "
       "concurrent_deserialize_patch 'measure'\n"},
  };
  const std::string opt = " <V> Deserialization: Graph 7 with init graph option: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    Creation creation(blob, 7, "p");
    GraphCreateRequest& r = creation.request;
    r.concurrentSelected = c.selected;
    std::string patch = c.patch;
    r.patch = &patch;
    const TableSizes before = tableSizes();
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(zelto::pexil::createGraphFromBinary(r), c.rc) << ::testing::PrintToString(log.texts());
    EXPECT_TRUE(log.contains(c.attemptLine));
    EXPECT_EQ(patch, c.after);
    EXPECT_EQ(log.count(opt + "concurrent_deserialize_patch = " + c.patch + "\n"), c.patchOptions);
    EXPECT_EQ(log.count(opt + "concurrent_deserialize_enable = 1\n"), c.selected ? 1u : 0u);
    EXPECT_FALSE(log.contains("Failed to measure CD patch values"));
    if (c.rc == 0) {
      EXPECT_EQ(zelto::pexil::destroyGraph(7, 0), 0u);
    }
    EXPECT_EQ(tableSizes(), before);
  }
}

}  // namespace
}  // namespace deserialize_attempts_test
