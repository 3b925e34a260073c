// Host buffers a live graph keeps using (weights, spill-fill, backup and
// intermediate buffers, the reservations of its reserved buffers) and the
// buffers of a request being handled: the host's unmap of one is refused
// while the graph lives or the request runs, the graph keeps running right,
// and the same unmap sent again once the graph is freed succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/loading/graph_creation.h"
#include "backend/transport/shared_memory.h"
#include "engine/graph/graph.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "platform/test_sedu_mem.h"
#include "platform/zapcall.h"
#include "tests/backend/loading/context_bin_fixture.h"
#include "tests/backend/loading/log_pause.h"
#include "tests/backend/loading/weights_graph.h"
#include "tests/support/flat_writer.h"
#include "tests/support/gpe_writer.h"
#include "tests/support/ormand_log_capture.h"

namespace kept_buffers_test {
namespace {

using namespace load_test;

constexpr int32_t kFailed = 8003;
constexpr uint64_t kPage = 4096;

// The line an undo of a range in use logs, written out from its words.
std::string inUseLine(int32_t mode, uint64_t address, uint64_t size) {
  char line[160];
  std::snprintf(line, sizeof line, " <E> sharedMemoryMod mod %d: 0x%llx (%llu bytes) is in use by a graph or a request here\n",
                mode, static_cast<unsigned long long>(address), static_cast<unsigned long long>(size));
  return line;
}

bool live(const std::vector<zp_platform::SeduRange>& ranges, uint64_t address, uint64_t size) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return r.addr == address && r.length == size; });
}
bool mappingLive(uint64_t address, uint64_t size) { return live(zp_platform::sedu_mem_live_mappings(), address, size); }
bool reservationLive(uint64_t address, uint64_t size) {
  return live(zp_platform::sedu_mem_live_reservations(), address, size);
}

// What the host undoes: a buffer it mapped (mode 3), or a DSP range it
// reserved (mode 14).
struct HostRange {
  int32_t mode;  // 3 or 14
  int32_t fd;
  uint64_t address, size;
  int32_t undo() const {
    uint64_t slot = address;
    return sharedMemoryMod(mode, fd, size, 0, {&slot}, false);
  }
  bool isLive() const { return mode == 3 ? mappingLive(address, size) : reservationLive(address, size); }
};

// The undo refused with its lines; the range still there.
void expectRefused(const HostRange& r) {
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(r.undo(), kFailed);
  EXPECT_TRUE(log.contains(inUseLine(r.mode, r.address, r.size))) << ::testing::PrintToString(log.texts());
  if (r.mode == 3) {
    EXPECT_TRUE(log.contains(" <E> sharedMemoryMod munmap " + std::to_string(r.fd) + " failed\n"));
  }
  EXPECT_TRUE(r.isLive());
}

// The sample graph (y = a + b, z = a * b) of `graphId` in `contextId` runs right.
void expectRuns(uint64_t contextId, uint64_t graphId) {
  exec_test::ExecBuffers b(contextId, graphId);
  EXPECT_EQ(b.runByRemoteCall(), 0);
  EXPECT_TRUE(b.cores[0]->ran());
}

// The graph gone, the same undo succeeds and the range is gone; once more is
// once too often.
void expectUndoneAfterTheGraph(const HostRange& r) {
  EXPECT_EQ(r.undo(), 0);
  EXPECT_FALSE(r.isLive());
  EXPECT_EQ(r.undo(), kFailed);
}

// A buffer the host maps with mode 1 and hands over by its mapped address;
// the test undoes the mapping itself.
struct HostBuffer {
  explicit HostBuffer(uint32_t n, const std::vector<uint8_t>& bytes = {}) : size(n) {
    void* h = nullptr;
    EXPECT_EQ(zapcall_shared_alloc(n, &fd, &h), 0u);
    host = static_cast<uint8_t*>(h);
    if (host) std::memset(host, 0, n);
    if (host && !bytes.empty()) std::memcpy(host, bytes.data(), std::min<size_t>(n, bytes.size()));
    uint64_t slot = 0;
    EXPECT_EQ(sharedMemoryMod(1, fd, n, 0, {&slot}, false), 0);
    dsp = slot;
  }
  ~HostBuffer() {
    // Whatever the test left: unmapped, and the buffer freed.
    uint64_t slot = dsp;
    sharedMemoryMod(3, fd, size, 0, {&slot}, false);
    zapcall_shared_free(fd);
  }
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  HostRange range() const { return {3, fd, dsp, size}; }
  int32_t fd = -1;
  uint32_t size = 0;
  uint8_t* host = nullptr;
  uint64_t dsp = 0;
};

// A DSP range the host reserves (mode 9); released by the test, or here.
struct HostReservation {
  explicit HostReservation(uint64_t n) : size(n) { EXPECT_EQ(sharedMemoryMod(9, -1, n, 0, {&address}, false), 0); }
  ~HostReservation() {
    uint64_t slot = address;
    sharedMemoryMod(14, -1, size, 0, {&slot}, false);
  }
  HostReservation(const HostReservation&) = delete;
  HostReservation& operator=(const HostReservation&) = delete;
  HostRange range() const { return {14, -1, address, size}; }
  uint64_t size;
  uint64_t address = 0;
};

// Message 15 of one runnable sample graph (id 1, context 40), its weights in
// the host's mapped buffer `weights`.
ContextMessage runnableContext(const SharedWeights& weights) {
  ContextMessage m;
  m.graphs = {ContextGraph{"kept", 1}};
  m.graphs[0].runnable = true;
  m.flat = true;
  m.weightsBuffer = weights.buffer;
  m.weightsVa = {{1, {{weights.address, weights.size}}}};
  return m;
}

// A reserved buffer's records: `fd`'s first page mapped at `address` (mode
// 15) around each use of graph 1, and the same as an I/O record.
void nameReservedBuffer(ContextMessage& m, uint64_t address, int32_t fd) {
  m.hasReserved = 1;
  zelto::pexil::NswVaResBufMapInfo r;
  r.size = kPage;
  r.fd = fd;
  r.mapMode = 15;
  r.flags[0] = 1;
  r.addresses = {address};
  m.reserved[0] = {{1, r}};
  zelto::pexil::NswVaResBufMapInfo io = r;
  io.flags[0] = 0;
  m.reserved[1] = {{1, io}};
}

class KeptBuffers : public GraphTablesKept {};

// Message 14: the weights region, the far weights region. Each in a buffer
// the host maps; the graph loads, its buffer cannot be unmapped while it
// lives, it runs, and once it is freed the unmap goes through.
TEST_F(KeptBuffers, AMessage14GraphsWeightsStayMappedWhileItLives) {
  constexpr uint64_t kContext = 71, kGraph = 5;
  for (const bool far : {false, true}) {
    SCOPED_TRACE(far ? "far weights region" : "weights region");
    const HostBuffer weights(static_cast<uint32_t>(sampleWeightsBytes().size()), sampleWeightsBytes());
    ASSERT_NE(weights.dsp, 0u);
    const std::vector<uint8_t> msg = [&] {
      LoadMessage m = executeGraphLoad(kContext, kGraph, "kept");
      if (far) {
        m.farAddress = weights.dsp;
        m.farSize = weights.size;
      } else {
        m.weightsInBlob = false;
        m.weightsAddress = weights.dsp;
        m.weightsSize = weights.size;
      }
      return m.bytes();
    }();
    ASSERT_EQ(send(msg), 0u);
    expectRefused(weights.range());
    expectRuns(kContext, kGraph);
    expectRefused(weights.range());
    ASSERT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
    expectUndoneAfterTheGraph(weights.range());
    bundle()->contextRegistry->remove(static_cast<uint32_t>(kContext));
  }
}

// Message 14's GPE intermediate buffer (a program's tensors between its
// subgraphs go there on every run).
TEST_F(KeptBuffers, AProgramsIntermediateBufferStaysMappedWhileItLives) {
  const zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
  ASSERT_GT(chain.buffer_bytes, 1u);
  const HostBuffer intermediate(static_cast<uint32_t>(chain.buffer_bytes));
  ASSERT_NE(intermediate.dsp, 0u);
  LoadMessage m = executeGraphLoad(0, 6, "program");
  m.blob = chain.blob;
  m.weightsInBlob = false;
  m.intermediate = intermediate.dsp;
  ASSERT_EQ(send(m.bytes()), 0u);
  expectRefused(intermediate.range());
  ASSERT_EQ(zelto::pexil::destroyGraph(6, 0), 0u);
  expectUndoneAfterTheGraph(intermediate.range());
}

// Message 15: each kind of host range a graph of a context binary keeps, in a
// table. The graph loads naming it, the host's undo of it is refused while
// the graph lives (twice, around a run that gives the right results), and the
// same undo goes through after the context's graph is freed.
TEST_F(KeptBuffers, EachKindOfRangeAContextGraphKeepsStaysWhileItLives) {
  constexpr uint64_t kContext = 40;  // the fixture message's
  struct Kind {
    const char* what;
    bool reservation;  // the host range is a reservation (undone by mode 14)
    // Names the range (a buffer at `address`, `size` bytes, `fd`) in the message.
    std::function<void(ContextMessage&, uint64_t address, uint64_t size, int32_t fd)> name;
  };
  const SharedWeights weights = sampleWeights();
  const Kind kinds[] = {
      {"weights VA", false,
       [](ContextMessage& m, uint64_t a, uint64_t n, int32_t) { m.weightsVa = {{1, {{a, n}}}}; }},
      {"replaceable weights VA", false,
       [&](ContextMessage& m, uint64_t a, uint64_t n, int32_t) {
         m.hasReplaceable = true;
         m.replaceable = {1};
         m.sharedCount = 1;
         m.weightsVa = {{1, {{weights.address, weights.size}, {a, n}}}};
       }},
      {"core spill-fill buffer", false,
       [](ContextMessage& m, uint64_t a, uint64_t n, int32_t) {
         m.spillFillGraph = 0;
         m.coreSpillFill[0] = n;
         m.coreSpillFill[1] = a;
       }},
      {"multi-core spill-fill buffer", false,
       [](ContextMessage& m, uint64_t a, uint64_t n, int32_t) {
         m.spillFillGraph = 0;
         m.multicoreSpillFill[0] = n;
         m.multicoreSpillFill[1] = a;
       }},
      {"VTCM backup buffer", false,
       [](ContextMessage& m, uint64_t a, uint64_t n, int32_t) {
         m.vtcmBackup[0] = n;
         m.vtcmBackup[1] = a;
       }},
      {"weights VA in a reservation", true,
       [](ContextMessage& m, uint64_t a, uint64_t n, int32_t) { m.weightsVa = {{1, {{a + kPage, n - kPage}}}}; }},
      {"reserved buffer's reservation", true,
       [](ContextMessage& m, uint64_t a, uint64_t, int32_t fd) { nameReservedBuffer(m, a, fd); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    // What a reserved buffer's record maps into its reservation.
    const HostBuffer recordBytes(kPage);
    std::unique_ptr<HostBuffer> buffer;
    std::unique_ptr<HostReservation> reservation;
    HostRange range{};
    if (k.reservation) {
      reservation = std::make_unique<HostReservation>(2 * kPage);
      ASSERT_NE(reservation->address, 0u);
      range = reservation->range();
    } else {
      buffer = std::make_unique<HostBuffer>(static_cast<uint32_t>(sampleWeightsBytes().size()), sampleWeightsBytes());
      ASSERT_NE(buffer->dsp, 0u);
      range = buffer->range();
    }
    ContextMessage m = runnableContext(weights);
    k.name(m, range.address, range.size, recordBytes.fd);
    zp_test::OrmandLogCapture log(5);
    ASSERT_EQ(send(m.bytes()), 0u) << ::testing::PrintToString(log.texts());
    expectRefused(range);
    expectRuns(kContext, 1);
    expectRefused(range);
    ASSERT_EQ(zelto::pexil::destroyGraph(1, kContext), 0u);
    expectUndoneAfterTheGraph(range);
    forgetContext(kContext);
  }
}

// The context-free message frees the graph as well: the unmap refused before
// it goes through after it.
TEST_F(KeptBuffers, TheContextFreeMessageLetsTheBuffersGo) {
  constexpr uint64_t kContext = 72, kGraph = 3;
  const HostBuffer weights(static_cast<uint32_t>(sampleWeightsBytes().size()), sampleWeightsBytes());
  LoadMessage m = executeGraphLoad(kContext, kGraph, "kept");
  m.weightsInBlob = false;
  m.weightsAddress = weights.dsp;
  m.weightsSize = weights.size;
  ASSERT_EQ(send(m.bytes()), 0u);
  expectRefused(weights.range());
  // Message 2: the context, its one graph, no signal map entry; no profile.
  zp_test::FlatWriter w(2);
  w.u64(kContext).u64(0xBE600013u).u64(1).u64(kGraph).u8(0);
  std::vector<uint8_t> record(64, 0);
  zelto::pexil::initFreeProfileFlatData(record.data(), 0, static_cast<uint32_t>(record.size()), 4);
  const uint32_t recordType = 20;
  std::memcpy(record.data() + 4, &recordType, 4);
  ASSERT_EQ(send(w.bytes(), record.data(), static_cast<uint32_t>(record.size())), 0u);
  expectUndoneAfterTheGraph(weights.range());
  bundle()->contextRegistry->remove(static_cast<uint32_t>(kContext));
}

// ---- An auxiliary graph (messages 55 and 56) -------------------------------

// A flat message with its output buffer, through the dispatcher.
uint64_t sendFlat(const std::vector<uint8_t>& msg, void* output = nullptr, uint32_t outputLen = 0) {
  bundle();
  return TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, output, outputLen);
}

// Message 55 over the pickle in `pickle` (all its bytes), the handle written
// to an output of `outputLen` bytes; the result, and the handle in `handle`.
uint64_t loadAux(const HostBuffer& pickle, uint64_t& handle, uint32_t outputLen = 8) {
  std::vector<uint8_t> out(outputLen, 0);
  const uint64_t r = sendFlat(zp_test::FlatWriter(55).u64(pickle.size).u64(pickle.dsp).bytes(),
                              outputLen ? out.data() : nullptr, outputLen);
  handle = 0;
  if (outputLen >= 8) std::memcpy(&handle, out.data(), 8);
  return r;
}

// Message 56 of `handle`: an input of one 96-byte chunk after its length word,
// a 96-byte output (`outputSize` of it named).
uint64_t runAux(uint64_t handle, const HostBuffer& input, const HostBuffer& output, uint64_t outputSize = 96) {
  return sendFlat(zp_test::FlatWriter(56).u64(handle).u64(input.dsp).u64(input.size).u64(output.dsp).u64(outputSize).bytes());
}

// The core may map a pickle's weights in place rather than copy them, so an
// auxiliary graph keeps its pickle's buffer in use from message 55 until
// message 56 has run (and consumed) it: the unmap in between is refused, a
// refused run keeps it, the run lets it go.
TEST_F(KeptBuffers, AnAuxGraphsPickleStaysMappedUntilItRuns) {
  const std::vector<uint8_t> sample = zp_test::write_sample_graph();
  const HostBuffer pickle(static_cast<uint32_t>(sample.size()), sample);
  std::vector<uint8_t> chunk(8 + 96, 0);
  chunk[0] = 96;  // the chunk's length word
  const HostBuffer input(static_cast<uint32_t>(chunk.size()), chunk);
  const HostBuffer output(96);
  ASSERT_NE(pickle.dsp, 0u);
  uint64_t handle = 0;
  ASSERT_EQ(loadAux(pickle, handle), 0u);
  ASSERT_NE(handle, 0u);
  expectRefused(pickle.range());
  // A run the handler refuses (no output) runs nothing and keeps the graph.
  EXPECT_EQ(runAux(handle, input, output, 0), 1004u);
  expectRefused(pickle.range());
  // The run consumes the graph, whatever the core answers.
  const uint64_t ran = runAux(handle, input, output);
  EXPECT_TRUE(ran == 0 || ran == 1100) << ran;
  EXPECT_EQ(runAux(handle, input, output), 1004u) << "consumed";
  expectUndoneAfterTheGraph(pickle.range());
}

// Why it is held: an auxiliary graph whose pickle carries its weights as a
// const-extent tail has its weights pool mapped onto the pickle's buffer.
TEST_F(KeptBuffers, AnAuxGraphsWeightsPoolLiesInItsPickle) {
  const std::vector<uint8_t> bytes = writeWeightsGraph();
  const HostBuffer pickle(static_cast<uint32_t>(bytes.size()), bytes);
  const HostBuffer input(8), output(96);
  uint64_t handle = 0;
  ASSERT_EQ(loadAux(pickle, handle), 0u);
  ASSERT_NE(handle, 0u);
  auto* g = static_cast<Graph*>(reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(handle)));
  ASSERT_NE(g->runtime_allocator(), nullptr);
  ASSERT_GE(g->runtime_allocator()->mempools().size(), 3u);
  const uint64_t pool = g->runtime_allocator()->mempools()[2].address;
  EXPECT_GE(pool, pickle.dsp);
  EXPECT_LT(pool, pickle.dsp + pickle.size);
  expectRefused(pickle.range());
  // Its run (whatever the core makes of a flat input) consumes it.
  const uint64_t ran = runAux(handle, input, output);
  EXPECT_TRUE(ran == 0 || ran == 1100) << ran;
  expectUndoneAfterTheGraph(pickle.range());
}

// Loads that end without a graph hold nothing: an output too short for the
// handle (the graph is deleted, 1002) and a pickle the core refuses.
TEST_F(KeptBuffers, ARefusedAuxLoadHoldsNoPickle) {
  {
    SCOPED_TRACE("no room for the handle");
    const std::vector<uint8_t> sample = zp_test::write_sample_graph();
    const HostBuffer pickle(static_cast<uint32_t>(sample.size()), sample);
    uint64_t handle = 0;
    EXPECT_EQ(loadAux(pickle, handle, 4), 1002u);
    expectUndoneAfterTheGraph(pickle.range());
  }
  {
    SCOPED_TRACE("a pickle the core refuses");
    const HostBuffer pickle(64, std::vector<uint8_t>(64, 1));
    uint64_t handle = 0;
    const uint64_t r = loadAux(pickle, handle);
    EXPECT_TRUE(r == 1000 || r == 6020) << r;
    expectUndoneAfterTheGraph(pickle.range());
  }
}

// ---- A request being handled ----------------------------------------------

// Sends `b` by the remote call's execute method on a thread of its own and
// calls `whilePaused` on this one while that request is stopped at its run;
// the request's status.
int32_t runPaused(exec_test::ExecBuffers& b, const std::function<void()>& whilePaused) {
  // The line the handler logs once both tensor sections are read, before the graph runs.
  LogPause pause(" <%c> [Tick: %llu] Executing graph %llu for context %llu\n");
  int32_t status = -7;
  std::thread request([&] {
    uint64_t words[9] = {0, b.inAddr(), b.in.size, b.inoutAddr(), b.inout.size(), b.outAddr(), b.out.size, 0, 100};
    transportExecuteDmaHandleCallback(words, 9, &status);
  });
  pause.waitStopped();
  whilePaused();
  pause.letGo();
  request.join();
  return status;
}

// One thread's request stopped at its run: the host's unmap of each of its
// buffers (the tensors' buffer, input, in-out and output) from another thread
// is refused; let go, the run gives the right results, and each unmap then
// goes through.
TEST_F(KeptBuffers, AnUnmapWhileARequestRunsIsRefusedUntilItReturns) {
  constexpr uint64_t kContext = 73, kGraph = 1;
  ASSERT_EQ(send(executeGraphMessage(kContext, kGraph, "paused")), 0u);
  exec_test::ExecBuffers b(kContext, kGraph);
  b.build();
  const exec_test::Mapped& tensors = b.cores[0]->shared;
  const HostRange ranges[] = {{3, tensors.fd, tensors.dsp, tensors.size},
                              {3, b.in.shared->fd, b.in.shared->dsp, b.in.shared->size},
                              {3, b.inoutShared.shared->fd, b.inoutShared.shared->dsp, b.inoutShared.shared->size},
                              {3, b.out.shared->fd, b.out.shared->dsp, b.out.shared->size}};
  zp_test::OrmandLogCapture log(5);
  const int32_t status = runPaused(b, [&] {
    for (const HostRange& r : ranges) {
      EXPECT_EQ(r.undo(), kFailed);
      EXPECT_TRUE(r.isLive());
    }
  });
  for (const HostRange& r : ranges) EXPECT_TRUE(log.contains(inUseLine(3, r.address, r.size)));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(b.cores[0]->ran());
  // The request is over: the tensors' buffer goes (the others go with `b`).
  uint64_t slot = tensors.dsp;
  EXPECT_EQ(sharedMemoryMod(3, tensors.fd, tensors.size, 0, {&slot}, false), 0);
  EXPECT_FALSE(mappingLive(tensors.dsp, tensors.size));
  // A request naming it now is refused before a tensor byte is touched.
  EXPECT_EQ(b.runByRemoteCall(), 1004);
  ASSERT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
  bundle()->contextRegistry->remove(static_cast<uint32_t>(kContext));
}

// A reserved buffer's record is mapped into its reservation for a run: while
// the run holds that mapping, the host's unmap of it (mode 13) is refused;
// the run's release unmaps it.
TEST_F(KeptBuffers, AReservedBuffersMappingForARunStaysUntilTheRunEnds) {
  constexpr uint64_t kContext = 40;
  const HostBuffer recordBytes(kPage, std::vector<uint8_t>(16, 0xA5));
  const HostReservation reservation(2 * kPage);
  ASSERT_NE(reservation.address, 0u);
  const SharedWeights weights = sampleWeights();
  ContextMessage m = runnableContext(weights);
  nameReservedBuffer(m, reservation.address, recordBytes.fd);
  ASSERT_EQ(send(m.bytes()), 0u);
  EXPECT_FALSE(mappingLive(reservation.address, kPage)) << "unmapped once the graph was made";
  exec_test::ExecBuffers b(kContext, 1);
  b.build();
  zp_test::OrmandLogCapture log(5);
  const HostRange inner{13, recordBytes.fd, reservation.address, kPage};
  const int32_t status = runPaused(b, [&] {
    EXPECT_TRUE(mappingLive(inner.address, inner.size));
    EXPECT_EQ(inner.undo(), kFailed);
    EXPECT_TRUE(mappingLive(inner.address, inner.size));
    uint8_t first = 0;
    std::memcpy(&first, reinterpret_cast<const void*>(static_cast<uintptr_t>(inner.address)), 1);
    EXPECT_EQ(first, 0xA5);
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(b.cores[0]->ran());
  EXPECT_TRUE(log.contains(inUseLine(13, inner.address, inner.size)));
  EXPECT_FALSE(log.contains("Failed to unmap"));
  // The run over, its mapping went with it, and the next run maps it again.
  EXPECT_FALSE(mappingLive(inner.address, inner.size));
  EXPECT_EQ(b.runByRemoteCall(), 0);
  EXPECT_FALSE(mappingLive(inner.address, inner.size));
  ASSERT_EQ(zelto::pexil::destroyGraph(1, kContext), 0u);
  expectUndoneAfterTheGraph(reservation.range());
  forgetContext(kContext);
}

// One thread sends requests naming a buffer while another unmaps it as soon
// as the first has run: every unmap is refused while a request holds it, and
// once one goes through, every later request is refused (1004) instead of
// reaching the memory; the requests before it ran right.
TEST_F(KeptBuffers, RequestsOnOneThreadAndAnUnmapOnAnother) {
  constexpr uint64_t kContext = 74, kGraph = 1;
  constexpr int kRounds = 40;
  ASSERT_EQ(send(executeGraphMessage(kContext, kGraph, "raced")), 0u);
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // The same request each round; its tensors' buffer is what is pulled.
    exec_test::ExecBuffers b(kContext, kGraph);
    b.build();
    const exec_test::Mapped& tensors = b.cores[0]->shared;
    std::atomic<int> done{0};
    std::atomic<bool> unmapped{false};
    std::vector<int32_t> statuses(kRounds, -7);
    std::vector<char> unmappedBefore(kRounds, 0);
    std::thread sender([&] {
      for (int i = 0; i < kRounds; ++i) {
        unmappedBefore[i] = unmapped.load();
        uint64_t words[9] = {0, b.inAddr(), b.in.size, b.inoutAddr(), b.inout.size(), b.outAddr(), b.out.size, 0, 100};
        transportExecuteDmaHandleCallback(words, 9, &statuses[i]);
        done++;
      }
    });
    std::thread unmapper([&] {
      while (done.load() < 1) std::this_thread::yield();
      uint64_t slot = tensors.dsp;
      // Refused while a request holds it; the requests end, so one goes through.
      while (sharedMemoryMod(3, tensors.fd, tensors.size, 0, {&slot}, false) != 0) {
        slot = tensors.dsp;
        std::this_thread::yield();
      }
      unmapped = true;
    });
    sender.join();
    unmapper.join();
    EXPECT_EQ(statuses[0], 0);
    EXPECT_TRUE(b.cores[0]->ran());
    bool refusedSince = false;
    for (int i = 0; i < kRounds; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(statuses[i] == 0 || statuses[i] == 1004) << statuses[i];
      if (unmappedBefore[i]) {
        EXPECT_EQ(statuses[i], 1004);
      }
      if (statuses[i] == 1004) refusedSince = true;
      if (refusedSince) {
        EXPECT_EQ(statuses[i], 1004) << "a request after the unmap ran";
      }
    }
    EXPECT_FALSE(mappingLive(tensors.dsp, tensors.size));
  }
  ASSERT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
  bundle()->contextRegistry->remove(static_cast<uint32_t>(kContext));
}

}  // namespace
}  // namespace kept_buffers_test
