// Graph patches by message 47 and by the polling queue's packet 6, and the
// auxiliary-graph messages 55 and 56, through the dispatcher and the queue
// stand-in's host calls.
#include "backend/loading/graph_patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backend/loading/dsp_queue_polling.h"
#include "backend/loading/graph_creation.h"
#include "backend/loading/reserved_buffers.h"
#include "backend/transport/shared_memory.h"
#include "engine/graph/graph.h"
#include "platform/test_sedu_mem.h"
#include "platform/zapcall.h"
#include "backend/transport/dsp_queue_polling.h"
#include "platform/dspqueue_host.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/backend/loading/weights_graph.h"
#include "tests/support/graph_writer.h"
#include "tests/support/ormand_log_capture.h"

namespace graph_patch_test {
namespace {

using zp_test::FlatWriter;

uint64_t sendRaw(const std::vector<uint8_t>& msg, void* output = nullptr, uint32_t outputLen = 0) {
  load_test::bundle();
  return TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, output, outputLen);
}

std::vector<uint8_t> cut(std::vector<uint8_t> msg, size_t n) {
  msg.resize(n);
  const uint32_t len = uint32_t(n);
  std::memcpy(msg.data(), &len, 4);
  return msg;
}

std::vector<uint8_t> patchMessage(uint64_t graphId, uint64_t contextId, uint64_t address, uint64_t size) {
  return FlatWriter(47).u64(graphId).u64(contextId).u64(address).u64(size).bytes();
}

// Bytes in a shared buffer mapped for the library, as a host places what its
// messages name.
exec_test::MappedBytes mapped(const std::vector<uint8_t>& bytes) {
  exec_test::MappedBytes m;
  m.assign(bytes);
  return m;
}

// The refusal line of a range in no mapping, written out from its words.
std::string unmappedLine(const std::string& what, uint64_t address, uint64_t size) {
  char line[160];
  std::snprintf(line, sizeof line, " <E> %s 0x%llx of %llu bytes lies in no buffer mapped here\n", what.c_str(),
                static_cast<unsigned long long>(address), static_cast<unsigned long long>(size));
  return line;
}

// exec_test::badRanges with the refusal line the handler logs for each: a
// range past the 32-bit address space is refused as such (`invalid`), every
// other one as in no mapping (`what`).
struct BadRange {
  uint64_t address, size;
  std::string line;
};
std::vector<BadRange> badRanges(const void* heap, const exec_test::MappedBytes& shortByOne, uint64_t size,
                                const std::string& what, const std::string& invalid) {
  EXPECT_EQ(shortByOne.size + 1, size);
  std::vector<BadRange> out;
  for (const exec_test::BadRange& r : exec_test::badRanges(heap, shortByOne.address(), size))
    out.push_back({r.address, r.size, r.address + r.size > (1ull << 32) ? invalid : unmappedLine(what, r.address, r.size)});
  return out;
}

// The sample graph as an auxiliary graph (message 55, its pickle in a mapped
// buffer): its handle, and the pickle's buffer, which the host keeps mapped
// until the graph has run (the graph may read its pickle until then).
struct SampleAux {
  uint64_t handle = 0;
  exec_test::MappedBytes pickle;
};
SampleAux sampleAuxGraph(zp_test::OrmandLogCapture& log) {
  load_test::bundle();
  SampleAux aux;
  const std::vector<uint8_t> pickle = zp_test::write_sample_graph();
  aux.pickle = mapped(pickle);
  std::vector<uint8_t> handleOut(8, 0);
  EXPECT_EQ(sendRaw(FlatWriter(55).u64(pickle.size()).u64(aux.pickle.address()).bytes(), handleOut.data(), 8), 0u)
      << ::testing::PrintToString(log.texts());
  std::memcpy(&aux.handle, handleOut.data(), 8);
  return aux;
}

// Its request in mapped buffers: an input of one 96-byte chunk (after its
// length word) and a 96-byte output of 0xAA.
struct AuxRequest {
  AuxRequest() {
    std::vector<uint8_t> bytes(8 + 96, 0);
    const uint64_t chunk = 96;
    std::memcpy(bytes.data(), &chunk, 8);
    input = mapped(bytes);
    output = mapped(std::vector<uint8_t>(96, 0xAA));
  }
  exec_test::MappedBytes input, output;
};

class Patch : public testing::Test {
 protected:
  static constexpr uint64_t kContext = 121, kGraph = 4;
  void SetUp() override { ASSERT_EQ(load_test::send(load_test::executeGraphMessage(kContext, kGraph, "patched")), 0u); }
  void TearDown() override {
    EXPECT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
    load_test::bundle()->contextRegistry->remove(kContext);
  }
};

TEST_F(Patch, TheMessagesRefusals) {
  zp_test::OrmandLogCapture log(5);
  std::vector<uint8_t> out(32, 0xAA);
  const exec_test::MappedBytes junk = mapped(std::vector<uint8_t>(64, 0x5A));
  const uint64_t junkAt = junk.address();
  struct Case {
    std::vector<uint8_t> msg;
    uint64_t result;
    const char* line;
  } cases[] = {
      {patchMessage(kGraph, 99, junkAt, junk.size), 6002, " <E> Cannot apply this patch without createFromBin\n"},
      {patchMessage(kGraph, kContext, junkAt, 1ull << 32), 6000,
       "Size should be <= 4GB but got: 4294967296\n"},
      // 2^32 - 1 passes the size check; no buffer mapped here holds it at 0.
      {patchMessage(kGraph, kContext, 0, 0xFFFFFFFFull), 1004,
       " <E> Graph patch 0x0 of 4294967295 bytes lies in no buffer mapped here\n"},
      {patchMessage(kGraph, kContext, junkAt, junk.size), ~0ull, " <E> Failed to Apply patch\n"},
      {cut(patchMessage(kGraph, kContext, junkAt, junk.size), 32), 1004, " <E> Failed to read graph patch fields\n"},
      // A range past the 32-bit address space names no patch (the address
      // would be cut to another one).
      {patchMessage(kGraph, kContext, (1ull << 32) + junkAt, junk.size), 1004, " <E> Invalid graph patch VA/size\n"},
      {patchMessage(kGraph, kContext, 0xFFFFFFF0ull, 0x20), 1004, " <E> Invalid graph patch VA/size\n"},
  };
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(sendRaw(c.msg, out.data(), uint32_t(out.size())), c.result) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAA; })) << "no times written";
}

// A patch the core accepts (the metadata record alone, with the graph's own
// checksum): 0, and the four times in the output.
TEST_F(Patch, AnAcceptedPatchAnswersZeroAndWritesItsTimes) {
  auto loaded = zelto::pexil::getLoadedGraphTable().findFirst(kContext, kGraph);
  ASSERT_TRUE(loaded);
  auto* g = static_cast<Graph*>(reinterpret_cast<OrmandNNGraph*>(uintptr_t{loaded->coreGraphHandle}));
  const std::vector<uint8_t> patch = zp_test::patch_barrel(zp_test::PatchSpec{.checksum = g->graph_checksum});
  zp_test::OrmandLogCapture log(5);
  std::vector<uint8_t> out(40, 0xAA);
  const exec_test::MappedBytes shared = mapped(patch);
  EXPECT_EQ(sendRaw(patchMessage(kGraph, kContext, shared.address(), patch.size()), out.data(), uint32_t(out.size())),
            0u);
  EXPECT_FALSE(log.contains("Failed")) << "no write failed";
  uint64_t times[4];
  std::memcpy(times, out.data(), sizeof times);
  EXPECT_LE(times[1], times[0]) << "the core's part of the whole time";
  EXPECT_LT(times[0], 60'000'000u);
  EXPECT_EQ(times[2], g->patch_quant_usecs);
  EXPECT_EQ(times[3], g->patch_recompile_usecs);
  EXPECT_TRUE(std::all_of(out.begin() + 32, out.end(), [](uint8_t b) { return b == 0xAA; })) << "four words only";
}

// An output too small for the four times: each write that does not fit logs
// its line (the two detailed times share one, and the second is not tried
// once the first failed), what fits is written in order, and the patch still
// answers 0.
TEST_F(Patch, TimesThatDoNotFitAreLoggedAndTheResultStaysZero) {
  auto loaded = zelto::pexil::getLoadedGraphTable().findFirst(kContext, kGraph);
  ASSERT_TRUE(loaded);
  auto* g = static_cast<Graph*>(reinterpret_cast<OrmandNNGraph*>(uintptr_t{loaded->coreGraphHandle}));
  const std::vector<uint8_t> patch = zp_test::patch_barrel(zp_test::PatchSpec{.checksum = g->graph_checksum});
  const exec_test::MappedBytes shared = mapped(patch);
  const char* const kTotal = " <E> Failed to write ZELTO Accelerator time for ApplyBinaryPatch\n";
  const char* const kCore = " <E> Failed to write Accelerator time for ApplyBinaryPatch\n";
  const char* const kDetail = " <E> Failed to write detailed Accelerator time breakdown for ApplyBinaryPatch\n";
  struct Case {
    uint32_t length;  // 0: no output buffer at all
    size_t total, core, detail;
  } cases[] = {{0, 1, 1, 1}, {8, 0, 1, 1}, {16, 0, 0, 1}, {24, 0, 0, 1}, {32, 0, 0, 0}};
  zp_test::OrmandLogCapture log(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes of output");
    log.clear();
    std::vector<uint8_t> out(40, 0xAA);
    EXPECT_EQ(sendRaw(patchMessage(kGraph, kContext, shared.address(), patch.size()), c.length ? out.data() : nullptr,
                      c.length),
              0u);
    EXPECT_EQ(log.count(kTotal), c.total);
    EXPECT_EQ(log.count(kCore), c.core);
    EXPECT_EQ(log.count(kDetail), c.detail);
    EXPECT_FALSE(log.contains(" <E> Failed to Apply patch\n"));
    // The words that fit: the total time, the core's part, then the two phases.
    const size_t words = c.length / 8;
    uint64_t times[4] = {};
    std::memcpy(times, out.data(), sizeof times);
    if (words >= 2) {
      EXPECT_LE(times[1], times[0]);
    }
    if (words >= 3) {
      EXPECT_EQ(times[2], g->patch_quant_usecs);
    }
    if (words >= 4) {
      EXPECT_EQ(times[3], g->patch_recompile_usecs);
    }
    EXPECT_TRUE(std::all_of(out.begin() + 8 * words, out.end(), [](uint8_t b) { return b == 0xAA; }))
        << "nothing past the words that fit";
  }
}

// A patch the core accepts, named where no buffer mapped here holds it:
// refused with 1004 before the core sees it (nothing patched, no times
// written); at its mapped address the same patch then applies.
TEST_F(Patch, APatchInNoMappingIsRefusedBeforeTheCore) {
  auto loaded = zelto::pexil::getLoadedGraphTable().findFirst(kContext, kGraph);
  ASSERT_TRUE(loaded);
  auto* g = static_cast<Graph*>(reinterpret_cast<OrmandNNGraph*>(uintptr_t{loaded->coreGraphHandle}));
  const std::vector<uint8_t> patch = zp_test::patch_barrel(zp_test::PatchSpec{.checksum = g->graph_checksum});
  const exec_test::MappedBytes good = mapped(patch);
  const exec_test::MappedBytes shortByOne = mapped(std::vector<uint8_t>(patch.begin(), patch.end() - 1));
  const std::vector<uint8_t> heap(patch.size() + 4096, 0x5A);
  zp_test::OrmandLogCapture log(5);
  for (const BadRange& r :
       badRanges(heap.data(), shortByOne, patch.size(), "Graph patch", " <E> Invalid graph patch VA/size\n")) {
    SCOPED_TRACE(testing::Message() << "patch at 0x" << std::hex << r.address << ", " << std::dec << r.size << " bytes");
    log.clear();
    std::vector<uint8_t> out(32, 0xAA);
    EXPECT_EQ(sendRaw(patchMessage(kGraph, kContext, r.address, r.size), out.data(), uint32_t(out.size())), 1004u);
    EXPECT_TRUE(log.contains(r.line)) << ::testing::PrintToString(log.texts());
    EXPECT_TRUE(log.contains(" <E> Failed to Apply patch\n"));
    EXPECT_FALSE(log.contains("Graph failed to apply adapter"));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAA; })) << "no times written";
  }
  log.clear();
  std::vector<uint8_t> out(32, 0xAA);
  EXPECT_EQ(sendRaw(patchMessage(kGraph, kContext, good.address(), patch.size()), out.data(), uint32_t(out.size())),
            0u);
  EXPECT_FALSE(log.contains("lies in no buffer mapped here"));
  EXPECT_FALSE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAA; })) << "the times written";
}

TEST_F(Patch, APatchDuringAnExecutionOfTheGraphWaitsForIt) {
  auto loaded = zelto::pexil::getLoadedGraphTable().findFirst(kContext, kGraph);
  const exec_test::MappedBytes junk = mapped(std::vector<uint8_t>(64, 0x5A));
  std::atomic<bool> done{false};
  std::atomic<uint64_t> result{0};
  loaded->mutex.lock();  // what an execution holds while it runs
  std::thread sender([&] {
    result = sendRaw(patchMessage(kGraph, kContext, junk.address(), junk.size));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load());
  loaded->mutex.unlock();
  sender.join();
  EXPECT_EQ(result.load(), ~0ull);
}

bool isMapped(uint64_t address) {
  for (const auto& r : zp_platform::sedu_mem_live_mappings())
    if (r.addr == address) return true;
  return false;
}

// A context from a context binary: its graph's reserved buffer is mapped
// around the patch and unmapped afterwards, also when the patch fails. The
// patch lies in that buffer: it is checked once the buffer is mapped.
TEST_F(Patch, AContextsReservedBuffersAreMappedAroundThePatch) {
  constexpr uint64_t kPage = 4096;
  int32_t fd = -1;
  void* host = nullptr;
  uint64_t base = 0;
  ASSERT_EQ(zapcall_shared_alloc(kPage, &fd, &host), 0u);
  ASSERT_EQ(sharedMemoryMod(9, -1, 4 * kPage, 0, {&base}, false), 0);
  zelto::pexil::NswVaResBufMapInfo record;
  record.addresses = {base};
  record.size = kPage;
  record.fd = fd;
  record.mapMode = 15;
  zelto::pexil::addGraphVaRecord(record, kContext, kGraph, 0);
  zelto::pexil::getReservedBufferContexts().add(kContext, 1);

  auto loaded = zelto::pexil::getLoadedGraphTable().findFirst(kContext, kGraph);
  std::memset(host, 0x5A, 64);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> result{0};
  loaded->mutex.lock();
  std::thread sender([&] {
    result = sendRaw(patchMessage(kGraph, kContext, base, 64));
    done = true;
  });
  EXPECT_TRUE([&] {
    for (int i = 0; i < 100000 && !isMapped(base); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return isMapped(base);
  }()) << "mapped before the patch";
  EXPECT_FALSE(done.load());
  loaded->mutex.unlock();
  sender.join();
  EXPECT_EQ(result.load(), ~0ull) << "the core refused the patch";
  EXPECT_FALSE(isMapped(base)) << "and the buffer went again";

  {
    auto& m = zelto::pexil::getGraphVaMap();
    zelto::DspLock lock(m.mutex());
    m.erase({kContext, kGraph, 0});
  }
  zelto::pexil::getReservedBufferContexts().remove(kContext);
  sharedMemoryMod(14, -1, 4 * kPage, 0, {&base}, false);
  zapcall_shared_free(fd);
}

// The host's end of a queue.
struct HostQueue {
  HostQueue() { EXPECT_EQ(zp_dspq_host_create(0, &id, &host), 0); }
  ~HostQueue() { zp_dspq_host_destroy(host); }
  uint64_t id = 0;
  zp_dspq_host* host = nullptr;
};

// Packet 6 of a message and its reply buffer.
zelto::pexil::PollingPacket patchPacket(const exec_test::MappedBytes& message, const exec_test::MappedBytes& out,
                                        uint32_t cookie) {
  zelto::pexil::PollingPacket p{};
  p.type = 6;
  p.first = message.address();
  p.firstLen = uint32_t(message.size);
  p.second = out.address();
  p.secondLen = uint32_t(out.size);
  p.cookie = cookie;
  return p;
}

TEST_F(Patch, ByTheQueuePacket) {
  HostQueue q;
  int32_t status = -7;
  ASSERT_EQ(handleDspQueueRequest(2, 0, q.id, 91, &status), 0);
  zp_test::OrmandLogCapture log(5);
  const std::vector<uint8_t> junk(64, 0x5A);
  std::vector<uint8_t> messages[] = {patchMessage(kGraph, 98, 0, 0),
                                     patchMessage(kGraph, kContext, reinterpret_cast<uintptr_t>(junk.data()), 1ull << 32),
                                     cut(patchMessage(kGraph, kContext, 0, 0), 24),
                                     // The message is mapped, the patch it names is not.
                                     patchMessage(kGraph, kContext, reinterpret_cast<uintptr_t>(junk.data()), 64)};
  const uint32_t codes[] = {6002, 6000, 1004, 1004};
  static_assert(std::size(messages) == std::size(codes));
  for (int i = 0; i < int(std::size(codes)); ++i) {
    // The message and the reply in buffers mapped for the library, as a host
    // hands them over.
    exec_test::MappedBytes message, out;
    message.assign(messages[i]);
    out.assign(std::vector<uint8_t>(32, 0));
    const zelto::pexil::PollingPacket p = patchPacket(message, out, 200 + i);
    ASSERT_EQ(zp_dspq_host_write(q.host, 0, 0, nullptr, sizeof p, &p, DSPQUEUE_TIMEOUT_NONE), 0);
    zelto::pexil::PollingReply r{};
    uint32_t flags = 0, n = 0, len = 0;
    ASSERT_EQ(zp_dspq_host_read(q.host, &flags, 0, &n, nullptr, sizeof r, &len, &r, 10'000'000), 0);
    EXPECT_EQ(r.cookie, uint32_t(200 + i));
    EXPECT_EQ(r.code, codes[i]);
  }
  // The callback logs after its reply.
  const size_t n = std::size(codes);
  EXPECT_TRUE(load_test::eventually([&] { return log.count(" <E> dspqueueCbApplyPatch failed with status 1100\n") == n; }));
  EXPECT_EQ(log.count(" <E> dspqueueCbApplyPatch failed with status 1100\n"), n);
  EXPECT_TRUE(log.contains(unmappedLine("Graph patch", reinterpret_cast<uintptr_t>(junk.data()), 64)));
  ASSERT_EQ(handleDspQueueRequest(3, 0, 0, 91, &status), 0);
}

// Message 47 sent as queue packet 6, the message and the reply in mapped
// buffers; the reply's code once the queue has answered (the message's buffer
// goes then, as the host reuses it).
uint64_t patchByPacket(uint64_t graphId, uint64_t contextId, uint64_t address, uint64_t size) {
  HostQueue q;
  int32_t status = -7;
  EXPECT_EQ(handleDspQueueRequest(2, 0, q.id, 92, &status), 0);
  exec_test::MappedBytes message = mapped(patchMessage(graphId, contextId, address, size));
  exec_test::MappedBytes out = mapped(std::vector<uint8_t>(32, 0));
  const zelto::pexil::PollingPacket p = patchPacket(message, out, 301);
  zelto::pexil::PollingReply r{};
  r.code = ~0u;
  uint32_t flags = 0, n = 0, len = 0;
  EXPECT_EQ(zp_dspq_host_write(q.host, 0, 0, nullptr, sizeof p, &p, DSPQUEUE_TIMEOUT_NONE), 0);
  EXPECT_EQ(zp_dspq_host_read(q.host, &flags, 0, &n, nullptr, sizeof r, &len, &r, 10'000'000), 0);
  EXPECT_EQ(r.cookie, 301u);
  std::memset(message.data, 0xFF, message.size);
  message.shared.reset();
  EXPECT_EQ(handleDspQueueRequest(3, 0, 0, 92, &status), 0);
  return r.code;
}

// A patch of the graph's replaceable weights pool, in a mapped buffer, by
// message 47 or by queue packet 6. Once it is answered the host overwrites
// and unmaps the patch's buffer: the graph still runs with the patched
// constant, since the patch was copied into the graph's pool and nothing of
// the graph points into the buffer. A few bytes of the pool (copied by the
// processor) and the whole pool (copied by DMA).
class PatchedWeights : public load_test::GraphTablesKept {};

TEST_F(PatchedWeights, AGraphRunsWithItsPatchAfterThePatchBufferIsGone) {
  using load_test::WeightsPlace;
  constexpr uint64_t kContext = 123, kGraph = 5;
  constexpr size_t kConstBytes = load_test::kWeightsElems * 4;
  const std::vector<float> w = load_test::weightsGraphConstant();
  std::vector<float> patched(w.size());
  for (size_t i = 0; i < patched.size(); ++i) patched[i] = static_cast<float>(41 - 5 * int(i)) / 2;
  struct Case {
    const char* how;
    bool byPacket;
    size_t bytes;
  } cases[] = {{"message 47, the constant's bytes", false, kConstBytes},
               {"message 47, the whole pool", false, load_test::kReplaceablePoolBytes},
               {"packet 6, the constant's bytes", true, kConstBytes},
               {"packet 6, the whole pool", true, load_test::kReplaceablePoolBytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    load_test::LoadMessage m = load_test::executeGraphLoad(kContext, kGraph, "replaceable");
    m.blob = load_test::writeWeightsGraph(w, WeightsPlace::replaceable);
    m.weightsInBlob = false;
    ASSERT_EQ(load_test::send(m.bytes()), 0u);
    load_test::expectRunsWithWeights(kContext, kGraph, w, "before the patch");

    std::vector<uint8_t> pool(c.bytes, 0x5A);
    std::memcpy(pool.data(), patched.data(), kConstBytes);
    zp_test::PatchSpec spec{.checksum = load_test::kWeightsGraphChecksum};
    spec.records = {zp_test::pool_update_record(1, pool)};
    exec_test::MappedBytes buffer = mapped(zp_test::patch_barrel(spec));
    const uint64_t from = buffer.address(), size = buffer.size;
    const uint64_t hostFrom = reinterpret_cast<uintptr_t>(buffer.data);
    if (c.byPacket) {
      EXPECT_EQ(patchByPacket(kGraph, kContext, from, size), 0u);
    } else {
      std::vector<uint8_t> out(32, 0);
      EXPECT_EQ(sendRaw(patchMessage(kGraph, kContext, from, size), out.data(), uint32_t(out.size())), 0u);
    }
    const uint64_t at = load_test::weightsPoolAddress(kContext, kGraph);
    EXPECT_NE(at, 0u);
    EXPECT_FALSE(at >= from && at - from < size) << "the pool lies in the patch";
    EXPECT_FALSE(at >= hostFrom && at - hostFrom < size) << "the pool lies in the patch's host view";
    std::memset(buffer.data, 0xFF, buffer.size);
    buffer.shared.reset();
    EXPECT_FALSE(isMapped(from)) << "nothing holds the patch's buffer";
    load_test::expectRunsWithWeights(kContext, kGraph, patched, "after the patch's buffer went");
    load_test::expectRunsWithWeights(kContext, kGraph, patched, "once more");
    ASSERT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
    load_test::bundle()->contextRegistry->remove(static_cast<uint32_t>(kContext));
  }
}

TEST(AuxGraphs, ReadFailuresComeBeforeAnyCoreCall) {
  zp_test::OrmandLogCapture log(5);
  std::vector<uint8_t> out(8, 0xAA);
  const std::vector<uint8_t> pickle(64, 1);
  const uint64_t at = reinterpret_cast<uintptr_t>(pickle.data());
  struct Case {
    std::vector<uint8_t> msg;
    uint64_t result;
    const char* line;
  } cases[] = {
      {FlatWriter(55).bytes(), 1004, " <E> Failed to read pickle size for graph deserialization\n"},
      {FlatWriter(55).u64(64).bytes(), 1004, " <E> Failed to read pickle VA for graph deserialization\n"},
      {FlatWriter(55).u64(64).u64(0).bytes(), 1004, " <E> Invalid pickle VA/size for graph deserialization\n"},
      {FlatWriter(55).u64(0).u64(at).bytes(), 1004, " <E> Invalid pickle VA/size for graph deserialization\n"},
      {FlatWriter(56).bytes(), 1004, " <E> Failed to read aux graph handle\n"},
      {FlatWriter(56).u64(1).u64(at).bytes(), 1004, " <E> Failed to read aux input buffer VA/size\n"},
      {FlatWriter(56).u64(1).u64(at).u64(8).u64(at).bytes(), 1004, " <E> Failed to read aux output buffer VA/size\n"},
      {FlatWriter(56).u64(1).u64(at).u64(8).u64(at).u64(8).u32(3).u64(16).u64(16).bytes(), 1004,
       " <E> Failed to read constpool size 2\n"},
      // A count of 2^32 - 1 sizes nothing before its reads fail.
      {FlatWriter(56).u64(1).u64(at).u64(8).u64(at).u64(8).u32(0xFFFFFFFFu).bytes(), 1004,
       " <E> Failed to read constpool size 0\n"},
      {FlatWriter(56).u64(12345).u64(at).u64(8).u64(at).u64(8).bytes(), 1004,
       " <E> Aux graph handle 12345 was not handed out\n"},
  };
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(sendRaw(c.msg, out.data(), uint32_t(out.size())), c.result) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_FALSE(log.contains("gpe_aux_graph")) << c.line;
  }
  EXPECT_TRUE(log.contains(" <E> Failed to execute auxiliary graph\n"));
  EXPECT_EQ(out[0], 0xAA);
  // A readable request reaches the core: without auxiliary graphs it answers
  // 1000; a core that has them refuses this pickle.
  log.clear();
  const exec_test::MappedBytes shared = mapped(pickle);
  const uint64_t r = sendRaw(FlatWriter(55).u64(64).u64(shared.address()).bytes(), out.data(), uint32_t(out.size()));
  EXPECT_TRUE(r == 1000 || r == 6020) << r;
  EXPECT_TRUE(log.contains(" <E> Failed to deserialize graph for binary section update\n"));
  EXPECT_EQ(out[0], 0xAA);
}

}  // namespace
}  // namespace graph_patch_test

namespace graph_patch_test {
namespace {

// A real graph goes out as a handle; a run consumes it, so its handle is
// refused afterwards; a request without an output buffer runs nothing and
// keeps the handle.
TEST(AuxGraphs, AHandleRunsOnceAndNotWithoutAnOutput) {
  zp_test::OrmandLogCapture log(5);
  const SampleAux aux = sampleAuxGraph(log);
  const uint64_t handle = aux.handle;
  ASSERT_NE(handle, 0u);
  const AuxRequest request;
  const std::vector<uint8_t> input(request.input.size);
  const uint64_t in = request.input.address(), out = request.output.address();
  log.clear();
  EXPECT_EQ(sendRaw(FlatWriter(56).u64(handle).u64(in).u64(input.size()).u64(0).u64(0).bytes()), 1004u);
  EXPECT_TRUE(log.contains("needs an output buffer"));
  // Buffers past the 32-bit address space run nothing and keep the handle.
  log.clear();
  EXPECT_EQ(sendRaw(FlatWriter(56).u64(handle).u64(in).u64(input.size()).u64((1ull << 32) + out).u64(96).bytes()),
            1004u);
  EXPECT_EQ(sendRaw(FlatWriter(56).u64(handle).u64(0xFFFFFFFFull).u64(2).u64(out).u64(96).bytes()), 1004u);
  EXPECT_EQ(log.count(" <E> Invalid aux buffer VA/size for aux graph " + std::to_string(handle) + "\n"), 2u);
  log.clear();
  const uint64_t first = sendRaw(FlatWriter(56).u64(handle).u64(in).u64(input.size()).u64(out).u64(96).bytes());
  EXPECT_TRUE(first == 0 || first == 1100) << first;
  EXPECT_FALSE(log.contains("was not handed out"));
  log.clear();
  EXPECT_EQ(sendRaw(FlatWriter(56).u64(handle).u64(in).u64(input.size()).u64(out).u64(96).bytes()), 1004u);
  EXPECT_TRUE(log.contains(" <E> Aux graph handle " + std::to_string(handle) + " was not handed out\n"));
}

}  // namespace
}  // namespace graph_patch_test

namespace graph_patch_test {
namespace {

// Messages 55 and 56 naming host memory that no buffer mapped here holds:
// refused with 1004 before the core (the pickle is not read, the auxiliary
// graph neither runs nor is consumed, the output stays); the good request
// after them works.
TEST(AuxGraphs, BuffersInNoMappingAreRefusedBeforeTheCore) {
  zp_test::OrmandLogCapture log(5);
  load_test::bundle();
  const std::vector<uint8_t> pickle = zp_test::write_sample_graph();
  const std::vector<uint8_t> heap(pickle.size() + 4096, 0x5A);
  std::vector<uint8_t> handleOut(8, 0xAA);
  {
    const exec_test::MappedBytes shortByOne = mapped(std::vector<uint8_t>(pickle.begin(), pickle.end() - 1));
    for (const BadRange& r : badRanges(heap.data(), shortByOne, pickle.size(), "Pickle",
                                       " <E> Invalid pickle VA/size for graph deserialization\n")) {
      SCOPED_TRACE(testing::Message() << "pickle at 0x" << std::hex << r.address);
      log.clear();
      EXPECT_EQ(sendRaw(FlatWriter(55).u64(r.size).u64(r.address).bytes(), handleOut.data(), 8), 1004u);
      // Address 0 has the message's own line.
      EXPECT_TRUE(log.contains(r.address == 0 ? " <E> Invalid pickle VA/size for graph deserialization\n" : r.line))
          << ::testing::PrintToString(log.texts());
      EXPECT_FALSE(log.contains("gpe_aux_graph"));
      EXPECT_TRUE(std::all_of(handleOut.begin(), handleOut.end(), [](uint8_t b) { return b == 0xAA; }));
    }
  }
  const SampleAux aux = sampleAuxGraph(log);
  const uint64_t handle = aux.handle;
  ASSERT_NE(handle, 0u);

  const AuxRequest request;
  const exec_test::MappedBytes& in = request.input;
  const exec_test::MappedBytes& out = request.output;
  const std::vector<uint8_t> input(in.size);
  const exec_test::MappedBytes inShort = mapped(std::vector<uint8_t>(input.size() - 1, 0));
  const exec_test::MappedBytes outShort = mapped(std::vector<uint8_t>(out.size - 1, 0xAA));
  const std::string invalid = " <E> Invalid aux buffer VA/size for aux graph " + std::to_string(handle) + "\n";
  auto outputUntouched = [&] {
    return std::all_of(out.data, out.data + out.size, [](uint8_t b) { return b == 0xAA; }) &&
           std::all_of(outShort.data, outShort.data + outShort.size, [](uint8_t b) { return b == 0xAA; });
  };
  for (const BadRange& r : badRanges(heap.data(), inShort, input.size(), "Aux input buffer", invalid)) {
    SCOPED_TRACE(testing::Message() << "input at 0x" << std::hex << r.address);
    log.clear();
    EXPECT_EQ(sendRaw(FlatWriter(56).u64(handle).u64(r.address).u64(r.size).u64(out.address()).u64(out.size).bytes()),
              1004u);
    EXPECT_TRUE(log.contains(r.line)) << ::testing::PrintToString(log.texts());
    EXPECT_FALSE(log.contains("gpe_aux_graph"));
    EXPECT_TRUE(outputUntouched());
  }
  for (const BadRange& r : badRanges(heap.data(), outShort, out.size, "Aux output buffer", invalid)) {
    // An output of address 0 has its own refusal.
    if (r.address == 0) continue;
    SCOPED_TRACE(testing::Message() << "output at 0x" << std::hex << r.address);
    log.clear();
    EXPECT_EQ(sendRaw(FlatWriter(56).u64(handle).u64(in.address()).u64(in.size).u64(r.address).u64(r.size).bytes()),
              1004u);
    EXPECT_TRUE(log.contains(r.line)) << ::testing::PrintToString(log.texts());
    EXPECT_FALSE(log.contains("gpe_aux_graph"));
    EXPECT_TRUE(outputUntouched());
  }
  EXPECT_TRUE(std::all_of(heap.begin(), heap.end(), [](uint8_t b) { return b == 0x5A; })) << "the heap block unwritten";
  // The handle stayed: the good request runs it.
  log.clear();
  const uint64_t r = sendRaw(FlatWriter(56).u64(handle).u64(in.address()).u64(in.size).u64(out.address()).u64(out.size).bytes());
  EXPECT_TRUE(r == 0 || r == 1100) << r;
  EXPECT_FALSE(log.contains("was not handed out"));
  EXPECT_FALSE(log.contains("lies in no buffer mapped here"));
}

}  // namespace
}  // namespace graph_patch_test

namespace graph_patch_test {
namespace {

// An output buffer too small for the handle: 1002 with its line, nothing
// written, and the new auxiliary graph goes again: no core graph holds an id
// handed out since. With room, the same request leaves a live graph, which a
// run consumes.
TEST(AuxGraphs, AHandleThatCannotBeWrittenDeletesTheGraph) {
  zp_test::OrmandLogCapture log(5);
  load_test::bundle();
  const uint64_t env = zelto::pexil::getDefaultGraphEnvHandle(*load_test::bundle()->graphEnvRegistry);
  const std::vector<uint8_t> pickle = zp_test::write_sample_graph();
  const exec_test::MappedBytes shared = mapped(pickle);
  auto liveSince = [&](uint32_t first) {
    const uint32_t end = ormand_nn_get_avail_id(env, 1);
    uint32_t live = 0;
    for (uint32_t id = first; id < end; ++id) {
      OrmandNNGraph* g = nullptr;
      if (ormand_nn_get_graph_from_id(env, &g, id) == 0 && g) ++live;
    }
    return live;
  };
  const uint32_t first = ormand_nn_get_avail_id(env, 1);
  std::vector<uint8_t> out(8, 0xAA);
  EXPECT_EQ(sendRaw(FlatWriter(55).u64(pickle.size()).u64(shared.address()).bytes(), out.data(), 4), 1002u)
      << ::testing::PrintToString(log.texts());
  EXPECT_TRUE(log.contains(" <E> Failed to write aux graph handle to output buffer\n"));
  EXPECT_TRUE(log.contains(" <E> Failed to deserialize graph for binary section update\n"));
  EXPECT_FALSE(log.contains("Deserialized aux graph"));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAA; }));
  EXPECT_EQ(liveSince(first), 0u) << "the auxiliary graph was deleted";

  log.clear();
  ASSERT_EQ(sendRaw(FlatWriter(55).u64(pickle.size()).u64(shared.address()).bytes(), out.data(), 8), 0u);
  uint64_t handle = 0;
  std::memcpy(&handle, out.data(), 8);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(liveSince(first), 1u) << "a live auxiliary graph is found by its id";
  const AuxRequest request;
  const uint64_t ran = sendRaw(FlatWriter(56)
                                   .u64(handle)
                                   .u64(request.input.address())
                                   .u64(request.input.size)
                                   .u64(request.output.address())
                                   .u64(96)
                                   .bytes());
  EXPECT_TRUE(ran == 0 || ran == 1100) << ran;
  EXPECT_EQ(liveSince(first), 0u) << "the run consumed it";
}

}  // namespace
}  // namespace graph_patch_test
