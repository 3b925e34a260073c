// The context-free message (type 2) through the dispatcher: every variant of
// the listed graphs removed and timed, the context's per-context entries
// cleared, unknown graph ids only warned about, and the refusals of cut
// payloads and wrong profile records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend/objects/state_tables.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace context_free_test {
namespace {

using namespace load_test;
using load_test::GraphInfo;  // hides context_blob.h's GraphInfo in a unity batch
using zelto::pexil::GraphCreateRequest;

constexpr uint64_t kContext = 5;

uint64_t createVariant(const std::vector<uint8_t>& blob, uint64_t graphId, uint64_t mc) {
  GraphInfo g;
  g.graphId = graphId;
  g.contextId = kContext;
  g.name = "freed";
  g.tolmThreads = 1001;
  g.ioDmaBypass = 1;
  g.sarnThreads = 2;
  GraphCreateRequest r;
  r.blob = blob.data();
  r.blobLength = blob.size();
  r.info = &g;
  r.weights = {{0, 0}};
  r.multicoreContextId = mc;
  return zelto::pexil::createGraphFromBinary(r);
}

std::vector<uint8_t> freeMessage(const std::vector<uint64_t>& ids, uint8_t flag, uint64_t magic = 0xBE600013u) {
  zp_test::FlatWriter w(2);
  w.u64(kContext).u64(magic).u64(ids.size());
  for (uint64_t id : ids) w.u64(id);
  w.u8(flag);
  return w.bytes();
}

// A free profile record of `level`, room for four per-graph values.
std::vector<uint8_t> freeRecord(uint32_t level, uint32_t type = 20) {
  std::vector<uint8_t> r(64, 0);
  zelto::pexil::initFreeProfileFlatData(r.data(), level, static_cast<uint32_t>(r.size()), 4);
  std::memcpy(r.data() + 4, &type, 4);
  return r;
}

// The host always sends a free record; level 0 asks for no profiling.
uint64_t sendFree(const std::vector<uint8_t>& msg, std::vector<uint8_t> record = freeRecord(0)) {
  return send(msg, record.data(), static_cast<uint32_t>(record.size()));
}

size_t graphVaEntries(uint64_t graphId, uint8_t kind) {
  auto& m = zelto::pexil::getGraphVaMap();
  zelto::DspLock lock(m.mutex());
  return m.entries().count({kContext, graphId, kind});
}

bool contextEntries(bool& va, bool& reserved, bool& signal) {
  {
    auto& m = zelto::pexil::getContextVaMap();
    zelto::DspLock lock(m.mutex());
    va = m.entries().count(kContext) != 0;
  }
  {
    auto& r = zelto::pexil::getReservedBufferContexts();
    zelto::DspLock lock(r.mutex());
    reserved = r.entries().count(kContext) != 0;
  }
  zelto::DspLock lock(bundle()->contextSignalMap->mutex);
  signal = bundle()->contextSignalMap->states.count(kContext) != 0;
  return va || reserved || signal;
}

void fileContextEntries() {
  {
    auto& m = zelto::pexil::getGraphVaMap();
    zelto::DspLock lock(m.mutex());
    m.recordsFor({kContext, 40, 0}).emplace_back();
    m.recordsFor({kContext, 40, 1}).emplace_back();
  }
  {
    auto& m = zelto::pexil::getContextVaMap();
    zelto::DspLock lock(m.mutex());
    m.recordsFor(kContext).emplace_back();
  }
  zelto::pexil::getReservedBufferContexts().add(kContext, 1);  // takes its own lock
  zelto::DspLock lock(bundle()->contextSignalMap->mutex);
  bundle()->contextSignalMap->states.try_emplace(kContext);
}

TEST(ContextFree, EveryVariantOfTheListedGraphsGoesWithTheContextsEntries) {
  bundle();
  const TableSizes before = tableSizes();
  const std::vector<uint8_t> blob = zp_test::write_sample_graph();
  for (uint64_t mc : {2u, 0u, 1u}) ASSERT_EQ(createVariant(blob, 40, mc), 0u) << mc;
  ASSERT_EQ(createVariant(blob, 41, 0), 0u);
  fileContextEntries();

  zp_test::OrmandLogCapture log(5);
  std::vector<uint8_t> record = freeRecord(1);
  EXPECT_EQ(send(freeMessage({40, 99}, 1), record.data(), static_cast<uint32_t>(record.size())), 0u);
  EXPECT_EQ(log.count("Removing from Graph Table"), 3u);
  EXPECT_EQ(log.count("context free requested"), 3u);
  EXPECT_EQ(log.count(" <V> Deleted graph, graph name: freed, context id 5, ZELTO graph id 40"), 3u);
  EXPECT_TRUE(log.contains(" <W> Unable to delete graph 99\n"));
  EXPECT_TRUE(log.contains(" <V> Graph[40]: cached buffer info cleared from Graph VA Map\n"));
  EXPECT_TRUE(log.contains(" <V> Context[5]: context data cleared from Context Signal Map\n"));
  EXPECT_TRUE(log.contains(" <V> Context[5]: cached buffer info cleared from Context VA Map\n"));
  // One value per freed variant (event 4003), the whole message's time in the fixed slot.
  uint32_t count = 0;
  std::memcpy(&count, record.data() + 20, 4);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(graphVaEntries(40, 0), 0u);
  EXPECT_EQ(graphVaEntries(40, 1), 1u) << "kind 1 stays";
  bool va, reserved, signal;
  EXPECT_FALSE(contextEntries(va, reserved, signal)) << va << reserved << signal;
  TableSizes one = before;
  ++one.loaded, ++one.ids, ++one.graphs, ++one.timeouts;
  EXPECT_EQ(tableSizes(), one) << "graph 41 stays";

  // Without the flag the signal map keeps the context.
  fileContextEntries();
  EXPECT_EQ(sendFree(freeMessage({41}, 0)), 0u);
  EXPECT_EQ(tableSizes(), before);
  contextEntries(va, reserved, signal);
  EXPECT_FALSE(va);
  EXPECT_FALSE(reserved);
  EXPECT_TRUE(signal);
  EXPECT_EQ(sendFree(freeMessage({}, 1)), 0u) << "an empty list still clears the context";
  EXPECT_FALSE(contextEntries(va, reserved, signal));
  auto& m = zelto::pexil::getGraphVaMap();
  zelto::DspLock lock(m.mutex());
  m.erase({kContext, 40, 1});
}

TEST(ContextFree, CutPayloadsAndWrongRecordsFreeNothing) {
  bundle();
  const std::vector<uint8_t> blob = zp_test::write_sample_graph();
  ASSERT_EQ(createVariant(blob, 42, 0), 0u);
  const TableSizes before = tableSizes();
  const std::vector<uint8_t> whole = freeMessage({42}, 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    std::vector<uint8_t> record;
    const char* line;
    uint64_t result = 1002;
  } cases[] = {
      {"context id only", zp_test::FlatWriter(2).u64(kContext).bytes(), freeRecord(0),
       " <E> Unable to read out deleted graphs\n"},
      {"wrong magic", freeMessage({42}, 1, 0xBE600014u), freeRecord(0), " <E> Unable to read out deleted graphs\n"},
      {"count 2^31", zp_test::FlatWriter(2).u64(kContext).u64(0xBE600013u).u64(1ull << 31).u64(42).u8(1).bytes(),
       freeRecord(0), " <E> Unable to read out deleted graphs\n"},
      // A 64-bit count is cut to the 32-bit size: this one lists nothing.
      {"count 2^62", zp_test::FlatWriter(2).u64(kContext).u64(0xBE600013u).u64(1ull << 62).u64(42).u8(1).bytes(),
       freeRecord(0), "size_t being trucated", 0},
      {"no flag", std::vector<uint8_t>(whole.begin(), whole.end() - 8), freeRecord(0),
       " <E> Unable to read out deleted graphs\n"},
      {"an execute record", whole, freeRecord(1, 19), " <E> Failed to set deinit flat data\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t n = static_cast<uint32_t>(c.msg.size());
    std::memcpy(c.msg.data(), &n, 4);
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(send(c.msg, c.record.data(), static_cast<uint32_t>(c.record.size())), c.result);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(tableSizes(), before);
  }
  EXPECT_EQ(sendFree(whole), 0u);
  EXPECT_EQ(tableSizes().loaded, before.loaded - 1);
}

}  // namespace
}  // namespace context_free_test
