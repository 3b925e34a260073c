// Load messages whose graph reads its weights from the message's own bytes
// (the pickle's tail, or a weights region inside the message): the framework
// frees or reuses a message once it is answered, so the graph must not read
// them afterwards. Each load here is sent from a buffer that is overwritten
// and freed right after the answer; the graph still runs right.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "backend/loading/graph_creation.h"
#include "engine/os/blob_framing.h"
#include "tests/backend/loading/context_bin_fixture.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/backend/loading/weights_graph.h"

namespace message_bytes_test {
namespace {

using namespace load_test;

class MessageBytes : public GraphTablesKept {};

// Message 14 of the weights graph, its weights region at the pickle's tail
// inside the message (as a host names weights it sends along) or none (the
// core takes the tail itself).
TEST_F(MessageBytes, AMessage14GraphRunsAfterItsMessageIsGone) {
  constexpr uint64_t kContext = 81, kGraph = 2;
  const std::vector<float> w = weightsGraphConstant();
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "weights region inside the message" : "no weights region");
    LoadMessage m = executeGraphLoad(kContext, kGraph, "tail");
    m.blob = writeWeightsGraph(w);
    m.weightsInBlob = named;
    auto msg = std::make_unique<std::vector<uint8_t>>(m.bytes());
    const uint64_t from = reinterpret_cast<uintptr_t>(msg->data()), to = from + msg->size();
    ASSERT_EQ(send(*msg), 0u);
    const uint64_t pool = weightsPoolAddress(kContext, kGraph);
    EXPECT_NE(pool, 0u);
    EXPECT_FALSE(pool >= from && pool < to) << "the weights pool lies in the message";
    expectRunsWithWeights(kContext, kGraph, w, "before the message goes");
    std::memset(msg->data(), 0xFF, msg->size());
    msg.reset();
    expectRunsWithWeights(kContext, kGraph, w, "after the message went");
    expectRunsWithWeights(kContext, kGraph, w, "once more");
    ASSERT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
    bundle()->contextRegistry->remove(static_cast<uint32_t>(kContext));
  }
}

// Message 15 whose graph's weights VA names its pickle's tail inside the
// message itself.
TEST_F(MessageBytes, AMessage15GraphRunsAfterItsMessageIsGone) {
  constexpr uint64_t kContext = 83;
  const std::vector<float> w = weightsGraphConstant();
  const std::vector<uint8_t> pickle = writeWeightsGraph(w);
  uint32_t tailAt = 0, tailSize = 0;
  std::vector<uint64_t> co, cs;
  ASSERT_EQ(ZELTO_getWeightOffset(tailAt, tailSize, pickle.data(), pickle.size(), co, cs), 0u);
  ASSERT_GT(tailAt, 0u);
  ContextMessage m;
  m.contextId = kContext;
  m.graphs = {ContextGraph{"tail", 1}};
  m.graphs[0].pickle = pickle;
  m.graphs[0].runnable = true;
  m.flat = true;
  m.weightsVa = {{1, {{kVaMark, pickle.size() - tailAt}}}};
  auto msg = std::make_unique<std::vector<uint8_t>>(m.bytes());
  const size_t at = offsetOf(msg->data(), msg->size(), pickle);
  ASSERT_LT(at, msg->size());
  const uint64_t from = reinterpret_cast<uintptr_t>(msg->data()), to = from + msg->size();
  ASSERT_TRUE(replaceVaMark(msg->data(), msg->size(), from + at + tailAt));
  ASSERT_EQ(send(*msg), 0u);
  const uint64_t pool = weightsPoolAddress(kContext, 1);
  EXPECT_NE(pool, 0u);
  EXPECT_FALSE(pool >= from && pool < to) << "the weights pool lies in the message";
  expectRunsWithWeights(kContext, 1, w, "before the message goes");
  std::memset(msg->data(), 0xFF, msg->size());
  msg.reset();
  expectRunsWithWeights(kContext, 1, w, "after the message went");
  expectRunsWithWeights(kContext, 1, w, "once more");
  ASSERT_EQ(zelto::pexil::destroyGraph(1, kContext), 0u);
  forgetContext(kContext);
}

}  // namespace
}  // namespace message_bytes_test
