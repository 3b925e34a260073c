// Graph removal over every multi-core variant of a graph, and a variant that
// the graph registry ids do not know.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/objects/pexil_graph.h"
#include "backend/router/graph_env_ops.h"
#include "gpe_interface.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace destroy_graph_test {
namespace {

using namespace load_test;
using load_test::GraphInfo;  // hides context_blob.h's GraphInfo in a unity batch
using zelto::pexil::GraphCreateRequest;

uint64_t createVariant(const std::vector<uint8_t>& blob, uint64_t graphId, uint64_t mc) {
  GraphInfo g = directGraphInfo(graphId, "v");
  GraphCreateRequest r;
  r.blob = blob.data();
  r.blobLength = blob.size();
  r.info = &g;
  r.weights = {{0, 0}};
  r.multicoreContextId = mc;
  return zelto::pexil::createGraphFromBinary(r);
}

TEST(DestroyGraph, EveryVariantGoesInOrder) {
  bundle();
  const TableSizes before = tableSizes();
  const std::vector<uint8_t> blob = zp_test::write_sample_graph();
  for (uint64_t mc : {3u, 1u, 2u}) ASSERT_EQ(createVariant(blob, 30, mc), 0u) << mc;
  EXPECT_EQ(tableSizes().loaded, before.loaded + 3);
  std::vector<uint32_t> handles;
  {
    auto& p = *zelto::pexil::PexilSingletonProviderInternal::getInstance();
    zelto::DspLock lock(p.graphIdTables.graphRegistryIdsMutex);
    for (uint64_t mc : {1u, 2u, 3u}) handles.push_back(bundle()->graphRegistryIds->at({0, 30, mc}));
  }
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(zelto::pexil::destroyGraph(30, 0), 0u);
  std::vector<std::string> removing;
  for (const std::string& t : log.texts())
    if (t.find("Removing from Graph Table") != std::string::npos) removing.push_back(t);
  ASSERT_EQ(removing.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(removing[i], " <V> Graph[" + std::to_string(handles[i]) + "]: Removing from Graph Table\n");
  EXPECT_EQ(tableSizes(), before);
}

TEST(DestroyGraph, AVariantUnknownToTheIdsIsDroppedAndNotFound) {
  bundle();
  const TableSizes before = tableSizes();
  const std::vector<uint8_t> blob = zp_test::write_sample_graph();
  ASSERT_EQ(createVariant(blob, 31, 0), 0u);
  std::shared_ptr<zelto::pexil::LoadedGraph> kept = zelto::pexil::getLoadedGraphTable().find({0, 31, 0});
  ASSERT_TRUE(kept);
  uint32_t handle;
  {
    auto& p = *zelto::pexil::PexilSingletonProviderInternal::getInstance();
    zelto::DspLock lock(p.graphIdTables.graphRegistryIdsMutex);
    handle = bundle()->graphRegistryIds->at({0, 31, 0});
    bundle()->graphRegistryIds->erase({0, 31, 0});
  }
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(zelto::pexil::destroyGraph(31, 0), 6002u);
  EXPECT_TRUE(log.contains(" <E> Graph variant {ctx=0, graph=31, mc=0} missing from registry; skipping\n"));
  EXPECT_TRUE(log.contains(" <E> Unable to find graph 31 in graphRegistryIds to destroy\n"));
  EXPECT_EQ(tableSizes().loaded, before.loaded);
  // What the table entry alone does not cover goes by hand here: the core
  // graph and its count in its environment (left, the environment could
  // never close), then the backend objects.
  uint32_t slot = 0;
  bundle()->graphRegistry->visit(handle, [&](zelto::pexil::object::PexilGraph& pg) {
    slot = static_cast<uint32_t>(pg.settings().get<unsigned long>(2));
  });
  EXPECT_EQ(gpe_delete(kept->envHandle, reinterpret_cast<OrmandNNGraph*>(uintptr_t{kept->coreGraphHandle})), 0);
  zelto::pexil::leaveGraphEnvironment(*bundle()->router, *bundle()->graphEnvRegistry, slot);
  zelto::pexil::eraseAsyncGraphTimeoutEntry(handle);
  zelto::pexil::eraseAsyncGraphTimeoutEntry(handle);  // an absent handle is no error
  bundle()->graphRegistry->remove(handle);
  EXPECT_EQ(tableSizes(), before);
  EXPECT_EQ(zelto::pexil::destroyGraph(99, 0), 6002u);
}

// A removed graph's handles are given out again, smallest first: the first
// variant made had the smallest free handle, so after the removal the next
// creations get the three handles back in ascending order. A graph id the
// table does not hold changes nothing.
TEST(DestroyGraph, FreedHandlesAreGivenOutAgainSmallestFirst) {
  bundle();
  const TableSizes before = tableSizes();
  const std::vector<uint8_t> blob = zp_test::write_sample_graph();
  const auto handleOf = [](uint64_t graphId, uint64_t mc) {
    auto& p = *zelto::pexil::PexilSingletonProviderInternal::getInstance();
    zelto::DspLock lock(p.graphIdTables.graphRegistryIdsMutex);
    return bundle()->graphRegistryIds->at({0, graphId, mc});
  };
  std::vector<uint32_t> first;
  for (uint64_t mc : {1u, 2u, 3u}) {
    ASSERT_EQ(createVariant(blob, 32, mc), 0u) << mc;
    first.push_back(handleOf(32, mc));
  }
  ASSERT_TRUE(first[0] < first[1] && first[1] < first[2]);

  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(zelto::pexil::destroyGraph(34, 0), 6002u);
  EXPECT_TRUE(log.contains(" <E> Unable to find graph 34 in graphRegistryIds to destroy\n"));
  EXPECT_EQ(tableSizes().loaded, before.loaded + 3) << "nothing else removed";

  EXPECT_EQ(zelto::pexil::destroyGraph(32, 0), 0u);
  EXPECT_EQ(tableSizes(), before);
  std::vector<uint32_t> again;
  for (uint64_t mc : {1u, 2u, 3u}) {
    ASSERT_EQ(createVariant(blob, 33, mc), 0u) << mc;
    again.push_back(handleOf(33, mc));
  }
  EXPECT_EQ(again, first);
  EXPECT_EQ(zelto::pexil::destroyGraph(33, 0), 0u);
  EXPECT_EQ(tableSizes(), before);
}

}  // namespace
}  // namespace destroy_graph_test
