// Message 15: each graph's feature record and the target's bypass byte reach
// the graph's creation (its lines and its init options), graph by graph; and
// which of the payload's two context ids the graphs are filed under.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>
#include <string>

#include "backend/loading/context_from_bin.h"
#include "gpe_interface.h"
#include "tests/backend/loading/context_bin_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace context_bin_features_test {
namespace {

using namespace load_test;

std::string featureOption(uint64_t contextId, uint64_t graphId, const char* name) {
  auto g = zelto::pexil::getLoadedGraphTable().findFirst(contextId, graphId);
  if (!g) return "<no graph>";
  char text[64] = {};
  OrmandNNGraph* core = reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(g->coreGraphHandle));
  if (gpe_get_option(g->envHandle, core, name, text, sizeof text) != 0) return "<refused>";
  return text;
}

void setFeature(PexilFeatures& f, uint32_t id, uint32_t value) {
  for (auto& p : f.pairs)
    if (p.id == id) p.value = value;
}

std::string featureLine(const char* what, const char* value, uint64_t graphId) {
  return std::string(" <V> contextFromBin: ") + what + ": " + value + " for graph_id: " + std::to_string(graphId) +
         "\n";
}

TEST(ContextBinFeatures, EachGraphTakesItsOwnFeaturesAndTheTargetsBypassByte) {
  bundle();
  const TableSizes before = tableSizes();
  ContextMessage m;
  m.graphs = {ContextGraph{"plain", 1}, ContextGraph{"featured", 2}};
  // Graph 2: Trevo activations on, weights off, sparse weights on, SLC mode 1.
  setFeature(m.graphs[1].features, 3, 1);
  setFeature(m.graphs[1].features, 4, 0);
  setFeature(m.graphs[1].features, 5, 9);
  setFeature(m.graphs[1].features, 7, 1);
  // Graph 1: only Trevo weights, with a value other than 1.
  setFeature(m.graphs[0].features, 4, 2);
  m.target[10] = 0;  // byte 42: I/O DMA bypass 0 for every graph
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(send(m.bytes()), 0u);

  EXPECT_TRUE(log.contains(featureLine("enableTrevo", "false", 1)));
  EXPECT_TRUE(log.contains(featureLine("enableTrevoWeights", "true", 1)));
  EXPECT_TRUE(log.contains(featureLine("enableSparseWeightsCompression", "false", 1)));
  EXPECT_TRUE(log.contains(" <V> contextFromBin: enableSlcAlloc: 0 for graph_id: 1\n"));
  EXPECT_TRUE(log.contains(featureLine("enableTrevo", "true", 2)));
  EXPECT_TRUE(log.contains(featureLine("enableTrevoWeights", "false", 2)));
  EXPECT_TRUE(log.contains(featureLine("enableSparseWeightsCompression", "true", 2)));
  EXPECT_TRUE(log.contains(" <V> contextFromBin: enableSlcAlloc: 1 for graph_id: 2\n"));
  // Either Trevo flag makes creation ask for the compression state, once per graph.
  EXPECT_EQ(log.count(" <V> Compression status for TREVO activations: "), 2u);
  EXPECT_TRUE(log.contains(", for graph 1\n"));
  EXPECT_TRUE(log.contains(", for graph 2\n"));

  // What the core was given: the options graph creation built from the record.
  EXPECT_EQ(featureOption(40, 1, "io_dma_bypass"), "0");
  EXPECT_EQ(featureOption(40, 2, "io_dma_bypass"), "0");
  EXPECT_EQ(featureOption(40, 1, "enable_trevo"), "0");
  EXPECT_EQ(featureOption(40, 2, "enable_trevo"), "1");
  EXPECT_EQ(featureOption(40, 1, "trevo_weight_compression"), "1");
  EXPECT_EQ(featureOption(40, 2, "trevo_weight_compression"), "0");
  EXPECT_EQ(featureOption(40, 1, "slc_allocate"), "0");
  EXPECT_EQ(featureOption(40, 2, "slc_allocate"), "1");
  EXPECT_EQ(zelto::pexil::destroyGraph(1, 40), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(2, 40), 0u);

  // Byte 42 at 1 (the default) sends no bypass option: the core keeps its own.
  m.target[10] = 0x00010000;
  ASSERT_EQ(send(m.bytes()), 0u);
  EXPECT_EQ(featureOption(40, 1, "io_dma_bypass"), "1");

  EXPECT_EQ(zelto::pexil::destroyGraph(1, 40), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(2, 40), 0u);
  forgetContext(40);
  EXPECT_EQ(tableSizes(), before);
}

// Field 5 sits at message offset 32 (header, then fields 1, 3 and 4 of 8 bytes each).
void setField5(std::vector<uint8_t>& msg, uint64_t contextId) { std::memcpy(msg.data() + 32, &contextId, 8); }

TEST(ContextBinFeatures, TheIdAfterARecordStreamBlobWinsOverField5) {
  bundle();
  const TableSizes before = tableSizes();
  ContextMessage m;
  m.graphs = {ContextGraph{"only", 1}};
  m.abortable = true;  // the abort map names the context too
  std::vector<uint8_t> msg = m.bytes();
  setField5(msg, 99);
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(send(msg), 0u);
  EXPECT_TRUE(log.contains(" <V> Context[40]: context added to Context Signal Map\n"));
  EXPECT_FALSE(log.contains("Context[99]"));
  EXPECT_NE(zelto::pexil::getLoadedGraphTable().findFirst(40, 1), nullptr);
  EXPECT_EQ(zelto::pexil::getLoadedGraphTable().findFirst(99, 1), nullptr);
  EXPECT_EQ(zelto::pexil::destroyGraph(1, 40), 0u);
  forgetContext(40);
  EXPECT_EQ(tableSizes(), before);
}

TEST(ContextBinFeatures, TheFlatBuffersFormFilesItsGraphsUnderField5) {
  bundle();
  const TableSizes before = tableSizes();
  ContextMessage m;
  m.graphs = {ContextGraph{"only", 1}};
  m.flat = true;
  std::vector<uint8_t> msg = m.bytes();
  setField5(msg, 41);
  ASSERT_EQ(send(msg), 0u);
  EXPECT_NE(zelto::pexil::getLoadedGraphTable().findFirst(41, 1), nullptr);
  EXPECT_EQ(zelto::pexil::getLoadedGraphTable().findFirst(40, 1), nullptr);
  EXPECT_EQ(zelto::pexil::destroyGraph(1, 41), 0u);
  forgetContext(41);
  forgetContext(40);
  EXPECT_EQ(tableSizes(), before);
}

}  // namespace
}  // namespace context_bin_features_test
