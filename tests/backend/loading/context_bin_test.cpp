// Message 15 against the real provider, core and blob readers: graphs of a
// record-stream context blob created and filed, the roll-backs of a failed or
// aborted context, cut and contradictory payloads, and the target completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "backend/loading/context_from_bin.h"
#include "backend/loading/reserved_buffers.h"
#include "backend/transport/shared_memory.h"
#include "platform/test_control.h"
#include "platform/test_sedu_mem.h"
#include "platform/zapcall.h"
#include "tests/backend/loading/context_bin_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace context_bin_test {
namespace {

using namespace load_test;
using zelto::pexil::ContextSignalMap;

size_t signalEntries() {
  Bundle* b = bundle();
  zelto::DspLock lock(b->contextSignalMap->mutex);
  return b->contextSignalMap->states.size();
}

size_t graphVaRecords(uint64_t contextId, uint64_t graphId, uint8_t kind) {
  auto& m = zelto::pexil::getGraphVaMap();
  zelto::DspLock lock(m.mutex());
  auto it = m.entries().find({contextId, graphId, kind});
  return it == m.entries().end() ? 0 : it->second.size();
}

class ContextBin : public testing::Test {
 protected:
  void SetUp() override {
    bundle();
    before = tableSizes();
  }
  void TearDown() override {
    forgetContext(40);
    EXPECT_EQ(tableSizes(), before) << "every graph was removed";
    EXPECT_EQ(signalEntries(), 0u);
  }
  static ContextMessage twoGraphs() {
    ContextMessage m;
    m.graphs = {ContextGraph{"first", 1}, ContextGraph{"second", 2}};
    return m;
  }
  TableSizes before{};
};

zelto::pexil::NswVaResBufMapInfo record(bool registered) {
  zelto::pexil::NswVaResBufMapInfo r;
  r.addresses = {0x30000000};
  r.size = 4096;
  r.fd = 5;
  r.mapMode = 6;
  r.flags[0] = registered;
  return r;
}

TEST_F(ContextBin, TwoGraphsAreCreatedAndTheirRecordsFiled) {
  ContextMessage m = twoGraphs();
  m.hasReserved = 1;
  // Kind 1 (I/O) records are filed, not mapped, while a graph is created.
  m.reserved[0] = {{1, record(false)}, {2, record(false)}};
  m.reserved[1] = {{1, record(true)}, {2, record(true)}};
  m.abortable = true;
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(send(m.bytes()), 0u);
  EXPECT_EQ(tableSizes().loaded, before.loaded + 2);
  EXPECT_EQ(tableSizes().ids, before.ids + 2);
  EXPECT_EQ(graphVaRecords(40, 1, 1), 1u);
  EXPECT_EQ(graphVaRecords(40, 2, 1), 1u);
  EXPECT_EQ(graphVaRecords(40, 1, 0), 0u) << "unflagged records are not filed";
  EXPECT_TRUE(log.contains(" <V> UnBlobbing 2 graphs\n"));
  EXPECT_TRUE(log.contains(" <V> Context[40]: context data cleared from Context Signal Map\n"));
  EXPECT_TRUE(log.contains(" <D> ZELTO accelerator (load binary) time time: "));
  EXPECT_NE(zelto::pexil::getReservedBufferContexts().find(40), nullptr);
  EXPECT_EQ(zelto::pexil::destroyGraph(1, 40), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(2, 40), 0u);
}

// The FlatBuffers form: a zero-length pickle skips its graph silently.
TEST_F(ContextBin, FlatBuffersFormCreatesTheGraphsWithPickles) {
  ContextMessage m = twoGraphs();
  m.flat = true;
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(send(m.bytes()), 0u);
  EXPECT_EQ(log.count("Deserialized and added graph, graph name: "), 2u);
  EXPECT_EQ(zelto::pexil::destroyGraph(1, 40), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(2, 40), 0u);
  m.graphs[0].pickle.clear();
  ASSERT_EQ(send(m.bytes()), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(1, 40), 6002u) << "skipped";
  EXPECT_EQ(zelto::pexil::destroyGraph(2, 40), 0u);
}

// Non-shared weights records (kind 0) are mapped at their reserved addresses
// while their graph is created, and unmapped after.
TEST_F(ContextBin, NonSharedWeightsAreMappedAroundTheirGraph) {
  int32_t fd = -1;
  void* host = nullptr;
  ASSERT_EQ(zapcall_shared_alloc(4096, &fd, &host), 0u);
  uint64_t reserved = 0;
  ASSERT_EQ(sharedMemoryMod(9, -1, 2 * 4096, 0, {&reserved}, false), 0);
  ContextMessage m = twoGraphs();
  m.hasReserved = 1;
  zelto::pexil::NswVaResBufMapInfo r;
  r.size = 4096;
  r.fd = fd;
  r.mapMode = 15;
  r.flags[0] = 1;
  r.addresses = {reserved};
  zelto::pexil::NswVaResBufMapInfo second = r;
  second.addresses = {reserved + 4096};
  m.reserved[0] = {{1, r}, {2, second}};
  m.reserved[1] = {{1, record(false)}, {2, record(false)}};
  // Written first: the message maps the weights it names.
  const std::vector<uint8_t> msg = m.bytes();
  const uint64_t mappedBefore = zp_platform::sedu_mem_live_mappings().size();
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(send(msg), 0u);
  EXPECT_EQ(graphVaRecords(40, 1, 0), 1u);
  EXPECT_EQ(graphVaRecords(40, 2, 0), 1u);
  EXPECT_EQ(zp_platform::sedu_mem_live_mappings().size(), mappedBefore) << "unmapped after each graph";
  EXPECT_FALSE(log.contains("Unable to map reserved buffer"));
  EXPECT_FALSE(log.contains("Failed to unmap"));
  EXPECT_EQ(zelto::pexil::destroyGraph(1, 40), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(2, 40), 0u);
  sharedMemoryMod(14, -1, 2 * 4096, 0, {&reserved}, false);
  zapcall_shared_free(fd);
}

// A record that cannot be mapped stops the message at once with the mapping's code.
TEST_F(ContextBin, AnUnmappableRecordAnswersItsCode) {
  ContextMessage m = twoGraphs();
  m.abortable = true;
  m.hasReserved = 1;
  m.reserved[0] = {{1, record(true)}, {2, record(true)}};
  m.reserved[1] = {{1, record(false)}, {2, record(false)}};
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(m.bytes()), 8003u);
  EXPECT_TRUE(log.contains(" <E> Unable to map reserved buffer for non-shared weights during context from bin for "
                           "context 40 graph 1, res = 8003\n"));
  EXPECT_EQ(log.count("Deserialized and added graph"), 0u);
}

TEST_F(ContextBin, NoGraphsGivesZero) {
  ContextMessage m;
  m.abortable = true;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(m.bytes()), 0u);
  EXPECT_TRUE(log.contains(" <V> UnBlobbing 0 graphs\n"));
}

// The first graph was made for architecture 85 (its size section's third
// word) and validates as optimal there; the second, made for any, is
// sub-optimal on 85.
TEST_F(ContextBin, SubOptimalUnderPolicyOneRemovesTheFirstGraph) {
  ContextMessage m = twoGraphs();
  uint32_t word;
  std::memcpy(&word, m.graphs[0].pickle.data() + 8, 4);
  ASSERT_EQ(word >> 16, 0x7A53u) << "the size section";
  const uint32_t arch = 85;
  std::memcpy(m.graphs[0].pickle.data() + 20, &arch, 4);
  m.policy = 1;
  m.target[1] = 85;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(m.bytes()), 5011u);
  EXPECT_TRUE(log.contains(" <V> Context is validated and is optimal.\n"));
  EXPECT_TRUE(log.contains(" <E> Context is sub-optimal. Please re-prepare the context.\n"));
  EXPECT_EQ(log.count("Deserialized and added graph"), 1u);
}

TEST_F(ContextBin, SubOptimalUnderPolicyZeroGoesOn) {
  ContextMessage m = twoGraphs();
  m.target[1] = 85;
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(send(m.bytes()), 0u);
  EXPECT_EQ(log.count(" <V> Context is validated and sub-optimal.\n"), 2u);
  EXPECT_EQ(log.count(" <V> Context can be re-prepared for better performance.\n"), 2u);
  EXPECT_EQ(zelto::pexil::destroyGraph(1, 40), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(2, 40), 0u);
}

// Fewer graphs with weights VAs than graphs: a graph the VA lists do not name
// is passed over with its line, the others load, and the message answers 0.
TEST_F(ContextBin, AGraphWithoutWeightsVasIsPassedOverWhenFewerAreListed) {
  ContextMessage m = twoGraphs();
  const SharedWeights w = sampleWeights();
  m.weightsBuffer = w.buffer;
  m.weightsVa = {{1, {{w.address, w.size}}}};
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(send(m.bytes()), 0u) << ::testing::PrintToString(log.texts());
  EXPECT_TRUE(log.contains(" <V> Graph 2 of context 40 enabled but not selected, skip.\n"));
  EXPECT_FALSE(log.contains("Graph 1 of context 40 enabled but not selected"));
  EXPECT_EQ(log.count("Deserialized and added graph"), 1u);
  EXPECT_EQ(zelto::pexil::destroyGraph(1, 40), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(2, 40), 6002u) << "graph 2 was never made";
}

// Replaceable indices {1, none} over three weights pairs per graph and a
// shared count of 2: for graph 1 pair 1 is the replaceable pair, pairs 0 and
// 2 the regular ones, and one shared region is left (2 - 1); for graph 2
// pair 1 is neither. Read off the weights lines of the one-core builder
// (shared, then NEAR, then the replaceable NEAR region) and the arguments
// handed to the core. The sample pickle keeps no shared weights, so the core
// refuses each graph afterwards (5005); graph 2 is reached alone by listing
// VAs for it only.
TEST_F(ContextBin, ReplaceableIndicesPickOnePairPerGraphAndLowerTheSharedCount) {
  const SharedWeights p0 = sampleWeights(), p1 = sampleWeights(), p2 = sampleWeights();
  const std::vector<std::pair<uint64_t, uint64_t>> pairs = {{p0.address, p0.size}, {p1.address, p1.size},
                                                            {p2.address, p2.size}};
  auto hex = [](uint64_t v) {
    char t[32];
    std::snprintf(t, sizeof t, "%llx", static_cast<unsigned long long>(v));
    return std::string(t);
  };
  auto region = [&](const char* what, const SharedWeights& p) {
    return std::string(" <V> ") + what + "{0x" + hex(p.address) + ", " + hex(p.size) + "}\n";
  };
  auto arg = [&](uint64_t graph, int tag, const SharedWeights& p) {
    return " <V> Deserialization: Graph " + std::to_string(graph) + " with deser arg: tag=" + std::to_string(tag) +
           " val=0x" + hex(p.address) + " len=" + std::to_string(p.size) + "\n";
  };
  struct Case {
    uint64_t graph;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {1,
       {region("Shared weights VA = ", p0), region("Non-shared weights, NEAR region, VA = ", p2),
        region("Replacable weights, NEAR region, VA = ", p1), arg(1, 9, p0), arg(1, 0, p2), arg(1, 6, p1)}},
      {2, {region("Shared weights VA = ", p0), region("Non-shared weights, NEAR region, VA = ", p2), arg(2, 9, p0),
           arg(2, 0, p2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    ContextMessage m = twoGraphs();
    m.weightsBuffer = p0.buffer;
    m.hasReplaceable = true;
    m.replaceable = {1, 0xFFFFFFFFu};
    m.sharedCount = 2;
    m.weightsVa = {{c.graph, pairs}};
    zp_test::OrmandLogCapture log(5);
    const uint64_t rc = send(m.bytes());
    std::vector<std::string> lines;
    for (const std::string& t : log.texts())
      if (t.find("weights, NEAR") != std::string::npos || t.find("Shared weights VA") != std::string::npos ||
          t.find("Replacable weights") != std::string::npos || t.find("FAR region") != std::string::npos ||
          t.find("with deser arg") != std::string::npos)
        lines.push_back(t);
    EXPECT_EQ(lines, c.lines) << ::testing::PrintToString(log.texts());
    EXPECT_FALSE(log.contains("Weights VA array has the wrong size"));
    if (rc == 0) {
      EXPECT_EQ(zelto::pexil::destroyGraph(c.graph, 40), 0u);
    }
    forgetContext(40);
  }
}

// A failure after the first graph (the second graph's pickle is unreadable)
// removes the first again.
TEST_F(ContextBin, AFailedSecondGraphRollsTheFirstBack) {
  ContextMessage m = twoGraphs();
  m.graphs[1].pickle.assign(64, 0x5A);
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(m.bytes()), 5005u);
  EXPECT_TRUE(log.contains(" <E> Context is invalid. Please re-prepare the context.\n"));
  EXPECT_EQ(log.count("Deserialized and added graph"), 1u);
  EXPECT_EQ(log.count(" <V> Graph["), 2u) << "added, then removed";
}

// Host ranges a context binary names for its second graph (its weights VA,
// its core spill-fill buffer) or for every graph (the VTCM backup buffer)
// where no buffer mapped here holds them: 5005 before the graph that names
// them is made, and a first graph made before it goes again. Mapped, the
// same ranges load.
TEST_F(ContextBin, HostRangesInNoMappingFailTheLoadAndRollTheFirstGraphBack) {
  constexpr uint64_t kSize = 4096;
  const std::vector<uint8_t> heap(2 * kSize, 0x5A);
  const exec_test::Mapped shortByOne(kSize - 1), good(kSize);
  ASSERT_NE(shortByOne.dsp, 0u);
  ASSERT_NE(good.dsp, 0u);
  const SharedWeights weights = sampleWeights();
  enum Range { kWeights, kSpillFill, kBackup };
  const char* const names[] = {"Weights VA", "Core spill-fill buffer", "VTCM backup buffer"};
  // The message with range `which` at {address, size} (the others mapped or absent).
  auto message = [&](Range which, uint64_t address, uint64_t size) {
    ContextMessage m = twoGraphs();
    m.weightsBuffer = weights.buffer;
    m.weightsVa = {{1, {{weights.address, weights.size}}},
                   {2, {{which == kWeights ? address : weights.address, which == kWeights ? size : weights.size}}}};
    if (which == kSpillFill) {
      m.spillFillGraph = 1;
      m.coreSpillFill[0] = size;
      m.coreSpillFill[1] = address;
    }
    if (which == kBackup) {
      m.vtcmBackup[0] = size;
      m.vtcmBackup[1] = address;
    }
    return m;
  };
  // Address 0 names no spill-fill or backup buffer; a weights pair {0, n} is
  // the weights in the pickle.
  for (const exec_test::BadRange& r : exec_test::badRanges(heap.data(), shortByOne.dsp, kSize, false)) {
    for (Range which : {kWeights, kSpillFill, kBackup}) {
      SCOPED_TRACE(testing::Message() << names[which] << " at 0x" << std::hex << r.address);
      const uint64_t graph = which == kBackup ? 1 : 2;
      zp_test::OrmandLogCapture log(5);
      EXPECT_EQ(send(message(which, r.address, r.size).bytes()), 5005u);
      EXPECT_TRUE(log.contains(unmappedRangeLine(names[which], r.address, r.size, graph)))
          << ::testing::PrintToString(log.texts());
      EXPECT_EQ(log.count("Deserialized and added graph"), graph - 1);
      EXPECT_FALSE(log.contains("Deserialization: Graph " + std::to_string(graph)));
      EXPECT_EQ(tableSizes(), before) << "the first graph went again";
    }
  }
  EXPECT_TRUE(std::all_of(heap.begin(), heap.end(), [](uint8_t b) { return b == 0x5A; }));
  for (Range which : {kWeights, kSpillFill, kBackup}) {
    SCOPED_TRACE(names[which]);
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(send(message(which, good.dsp, kSize).bytes()), 0u) << ::testing::PrintToString(log.texts());
    EXPECT_FALSE(log.contains("lies in no buffer mapped here"));
    EXPECT_EQ(zelto::pexil::destroyGraph(1, 40), 0u);
    EXPECT_EQ(zelto::pexil::destroyGraph(2, 40), 0u);
    forgetContext(40);
  }
  // A weights VA in a DSP range reserved here (mapped from its records
  // around each use) is the host's too.
  uint64_t reserved = 0;
  ASSERT_EQ(sharedMemoryMod(9, -1, 2 * kSize, 0, {&reserved}, false), 0);
  EXPECT_EQ(send(message(kWeights, reserved + kSize, kSize).bytes()), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(1, 40), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(2, 40), 0u);
  sharedMemoryMod(14, -1, 2 * kSize, 0, {&reserved}, false);
}

std::atomic<int> g_armed{0};  // graphs to see created before the abort
std::atomic<int> g_aborts{0};

// After the first graph is created, another thread asks for the abort.
void abortAfterFirstGraph(const char* format, int32_t level, uint64_t ts, va_list args) {
  zp_test::OrmandLogCapture::callback(format, level, ts, args);
  if (g_armed == 0 || std::strcmp(format, " <%c> Number of existing graphs: %lu\n") != 0) return;
  if (--g_armed != 0) return;
  std::thread t([] {
    Bundle* b = bundle();
    zelto::DspLock lock(b->contextSignalMap->mutex);
    auto it = b->contextSignalMap->states.find(40);
    if (it != b->contextSignalMap->states.end()) {
      it->second.state = ContextSignalMap::kAbortRequested;
      ++g_aborts;
    }
  });
  t.join();
}

TEST_F(ContextBin, AnAbortBetweenTheGraphsRemovesBoth) {
  ContextMessage m = twoGraphs();
  m.graphs.push_back(ContextGraph{"third", 3});
  m.abortable = true;
  zp_test::OrmandLogCapture log(5);
  OrmandLog::setCallback(&abortAfterFirstGraph);
  g_aborts = 0;
  g_armed = 2;
  EXPECT_EQ(send(m.bytes()), 5012u);
  OrmandLog::setCallback(&zp_test::OrmandLogCapture::callback);
  EXPECT_EQ(g_aborts.load(), 1);
  EXPECT_TRUE(log.contains(" <V> Context[40]: aborted before reading graph data\n"));
  EXPECT_TRUE(log.contains(" <V> Context[40]: aborted successfully\n"));
  EXPECT_EQ(log.count("Deserialized and added graph"), 2u);
  EXPECT_EQ(log.count(" <V> Graph[") , 4u) << "two added, two removed";
}

// An abort that arrives after the last graph rolls the graphs back as well.
TEST_F(ContextBin, AnAbortAfterTheLastGraphRollsBack) {
  ContextMessage m;
  m.graphs = {ContextGraph{"only", 1}};
  m.abortable = true;
  zp_test::OrmandLogCapture log(5);
  OrmandLog::setCallback(&abortAfterFirstGraph);
  g_aborts = 0;
  g_armed = 1;
  EXPECT_EQ(send(m.bytes()), 5012u);
  OrmandLog::setCallback(&zp_test::OrmandLogCapture::callback);
  EXPECT_EQ(g_aborts.load(), 1);
  EXPECT_TRUE(log.contains(" <V> Context[40]: aborted successfully\n"));
}

TEST_F(ContextBin, RegistryIdsBecomeTheGraphHandles) {
  ContextMessage m = twoGraphs();
  Bundle* b = bundle();
  const uint32_t tag = b->graphRegistry->tag();
  m.registryIds = true;
  m.ids = {tag | 0x51u, tag | 0x52u, tag | 0x53u};  // the third is consumed and ignored
  ASSERT_EQ(send(m.bytes()), 0u);
  EXPECT_TRUE(b->graphRegistry->contains(tag | 0x51u));
  EXPECT_TRUE(b->graphRegistry->contains(tag | 0x52u));
  EXPECT_FALSE(b->graphRegistry->contains(tag | 0x53u));
  EXPECT_EQ(zelto::pexil::destroyGraph(1, 40), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(2, 40), 0u);
}

// The patch slot is read up to its first zero and written back within the
// slot; "no_segments" reads as empty, and a slot past the patch stays unwritten.
TEST_F(ContextBin, PatchSlotsStayInsideThePatch) {
  ContextMessage m = twoGraphs();
  m.hasPatch = true;
  m.patch.assign(159 + 20, 0);
  std::memcpy(m.patch.data(), "no_segments", 11);
  std::vector<uint8_t> msg = m.bytes();
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(send(msg), 0u);
  EXPECT_EQ(log.count(" <V> Using sequential deserialization for graph "), 2u);
  EXPECT_EQ(log.count("concurrent_deserialize_patch"), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(1, 40), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(2, 40), 0u);
  // A patch shorter than one slot: graph 1's slot begins past its end and
  // nothing is written there; the host's bytes come back as they were.
  m.patch.assign(12, 0);
  std::memcpy(m.patch.data(), "no_segments", 11);
  std::vector<uint8_t> shortMsg = m.bytes();
  const std::vector<uint8_t> sent = shortMsg;
  ASSERT_EQ(send(shortMsg), 0u);
  EXPECT_EQ(shortMsg, sent);
  EXPECT_EQ(zelto::pexil::destroyGraph(1, 40), 0u);
  EXPECT_EQ(zelto::pexil::destroyGraph(2, 40), 0u);
}

// A "measure" slot gets what the graph measured written back into the host's
// patch buffer, over the text's length only.
TEST_F(ContextBin, AMeasuredPatchGoesBackToTheHost) {
  ContextMessage m;
  m.graphs = {ContextGraph{"only", 1}};
  m.hasPatch = true;
  m.patch.assign(159, 'x');
  std::memcpy(m.patch.data(), "measure\0", 8);
  size_t patchAt = 0;
  m.extra = [&](zelto::BinaryBuffer& b, int f) {
    if (f == 14 && !b.isCounting())
      patchAt = static_cast<size_t>(static_cast<uint8_t*>(b.getBufferCursor()) -
                                    static_cast<uint8_t*>(b.getBufferBase())) + 16;
  };
  std::vector<uint8_t> msg = m.bytes();
  ASSERT_NE(patchAt, 0u);
  ASSERT_EQ(send(msg), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(msg.data() + patchAt), 12), std::string("no_segmentsx"));
  EXPECT_EQ(msg[patchAt + 158], 'x');
  EXPECT_EQ(zelto::pexil::destroyGraph(1, 40), 0u);
}

struct BadCase {
  const char* what;
  std::function<void(ContextMessage&)> set;
  uint64_t code;
  const char* log;  // null: no line checked
};

// Cut or contradictory payloads answer their codes, create nothing and leave
// no signal entry behind.
TEST_F(ContextBin, CutAndContradictoryPayloads) {
  const std::vector<BadCase> cases = {
      {"segment blob missing", [](auto& m) { m.field1 = 1; }, 5005, " <E> failed to read segment blob.\n"},
      {"cut in field 7", [](auto& m) { m.cutBefore = 7; }, 5005, nullptr},
      {"metadata blobs missing",
       [](auto& m) {
         m.numCores = 2;
         m.omitMetadata = true;
       },
       5005, " <E> Failed to read MC metadata blob.\n"},
      {"intermediate pairs cut",
       [](auto& m) {
         m.field32 = 1;
         m.cutBefore = 34;
       },
       5005, " <E> Could not write intermediate buffer info\n"},
      {"payload ends at the patch", [](auto& m) { m.hasPatch = true; m.cutBefore = 14; }, 5005,
       " <E> Graph count 2 is more than the payload holds\n"},
      {"patch blob missing",
       [](auto& m) {
         m.hasPatch = true;
         m.omitPatchBlob = true;
       },
       1002, " <E> Failed to read memory in context binary for Concurrent Deserialization Patch.\n"},
      {"huge graph count", [](auto& m) { m.n = 1ull << 40; }, 5005, " <E> Graph count 1099511627776 is more than"},
      {"count 2^32-1", [](auto& m) { m.n = 0xFFFFFFFFull; }, 5005, " <E> Graph count 4294967295 is more than"},
      {"graph count disagrees", [](auto& m) { m.n = 1; }, 5005, " <E> Context binary holds 2 graphs, the message 1"},
      {"selection too short", [](auto& m) { m.selection = "1"; }, 5005, " <E> Context binary holds 2 graphs"},
      {"cut before field 34", [](auto& m) { m.cutBefore = 34; }, 5005,
       " <E> Could not read number of graph of virtual addresses from serialized binary\n"},
      {"cut before field 35", [](auto& m) { m.cutBefore = 35; }, 5005,
       " <E> Could not read number of shared weights from serialized binary\n"},
      {"cut in field 36", [](auto& m) { m.cutBefore = 36; }, 5005, " <E> Failed to read weights VA for graphId:0, i:0\n"},
      {"registry id count cut",
       [](auto& m) {
         m.registryIds = true;
         m.extra = [](zelto::BinaryBuffer& b, int f) {
           if (f != 37) return;
           uint32_t tag = 0xBE990035u;
           b.write(4, &tag);
         };
         m.cutBefore = 37;
       },
       5005, " <E> Failed to read graphRegistryId count from context binary\n"},
      {"more VAs than graphs",
       [](auto& m) {
         const SharedWeights w = sampleWeights();
         m.weightsBuffer = w.buffer;
         m.weightsVa = {{1, {{w.address, w.size}}}, {2, {{w.address, w.size}}}, {3, {{w.address, w.size}}}};
       },
       5005, " <E> Can't have more VAs than graphs in the context binary!\n"},
      {"a zero weights pair", [](auto& m) { m.weightsVa = {{1, {{0, 0}}}, {2, {{0, 0}}}}; }, 5005,
       " <E> Failed to read correct VA\n"},
      {"a zero replaceable pair",
       [](auto& m) {
         m.hasReplaceable = true;
         m.replaceable = {0, 0xFFFFFFFFu};
         m.weightsVa = {{1, {{0, 0}}}, {2, {{0, 0}}}};
         m.sharedCount = 1;
       },
       5005, " <E> Failed to read correct replaceable weight VA for graph 1\n"},
      {"feature version 2", [](auto& m) { m.blob = recordStreamBlob(m.graphs, 2); }, 5005, nullptr},
  };
  for (const BadCase& c : cases) {
    ContextMessage m = twoGraphs();
    m.abortable = true;
    c.set(m);
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(send(m.bytes()), c.code) << c.what;
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << c.what;
    }
    EXPECT_EQ(log.count("Deserialized and added graph"), 0u) << c.what;
    EXPECT_EQ(tableSizes(), before) << c.what;
    EXPECT_EQ(signalEntries(), 0u) << c.what;
    forgetContext(40);
  }
}

TEST(PickleTarget, CompletionOfWords2And3And5) {
  using zelto::pexil::PickleTargetInfo;
  PickleTargetInfo t;
  t.words[4] = 6;
  t.words[1] = 84;
  zelto::pexil::completePickleTargetInfo(t);
  EXPECT_EQ(t.words[2], 8u) << "the device's hardware threads";
  EXPECT_EQ(t.words[5], 0u);
  EXPECT_EQ(t.words[3], 1u);
  ASSERT_EQ(zp_test_set_optional_present("fenro_sysenv_get_hw_threads", 0), 0);
  PickleTargetInfo u;
  u.words[4] = 6;
  u.words[1] = 85;
  u.words[3] = 3;
  zelto::pexil::completePickleTargetInfo(u);
  zp_test_restore_optionals();
  EXPECT_EQ(u.words[2], 8u) << "word 4 + 2";
  EXPECT_EQ(u.words[5], 2u);
  EXPECT_EQ(u.words[3], 3u);
}

}  // namespace
}  // namespace context_bin_test
