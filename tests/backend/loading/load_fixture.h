#pragma once
// The process-wide provider started through the dispatcher, load-context
// messages written around test-writer graphs, and the sizes of the four tables
// a created graph is filed in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/loading/graph_creation.h"
#include "backend/objects/dsp_lock.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/profiling/profile_flat_data.h"
#include "backend/transport/message_dispatch.h"
#include "backend/transport/payload_codecs.h"
#include "engine/os/blob_framing.h"
#include "tests/support/flat_writer.h"
#include "tests/support/sample_graph.h"

namespace load_test {

using zelto::pexil::Bundle;
using zelto::pexil::GraphInfo;

inline Bundle* bundle() {
  // The first message starts the provider.
  if (!zelto::pexil::PexilSingletonProviderInternal::getInstance()->getBundle()) {
    std::vector<uint8_t> msg = zp_test::FlatWriter(49).bytes();
    TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, nullptr, 0);
  }
  return zelto::pexil::PexilSingletonProviderInternal::getInstance()->getBundle();
}

// The graph description of a graph created directly (not through a message),
// in context 0, with the thread settings the load messages default to.
inline GraphInfo directGraphInfo(uint64_t graphId, const char* name) {
  GraphInfo g;
  g.graphId = graphId;
  g.contextId = 0;
  g.name = name;
  g.tolmThreads = 1001;
  g.ioDmaBypass = 1;
  g.sarnThreads = 2;
  return g;
}

struct TableSizes {
  size_t loaded, ids, graphs, timeouts;
  bool operator==(const TableSizes&) const = default;
};

// Whether f() holds within ms milliseconds (work another thread finishes
// after its reply, such as a log line).
template <class F>
bool eventually(F f, int ms = 10000) {
  for (int i = 0; i < ms * 10; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

inline TableSizes tableSizes() {
  Bundle* b = bundle();
  size_t ids;
  {
    auto& p = *zelto::pexil::PexilSingletonProviderInternal::getInstance();
    zelto::DspLock lock(p.graphIdTables.graphRegistryIdsMutex);
    ids = b->graphRegistryIds->size();
  }
  return {zelto::pexil::getLoadedGraphTable().size(), ids, b->graphRegistry->size(),
          zelto::pexil::getAsyncGraphTimeoutMap().size()};
}

inline std::ostream& operator<<(std::ostream& o, const TableSizes& t) {
  return o << "{" << t.loaded << ", " << t.ids << ", " << t.graphs << ", " << t.timeouts << "}";
}

// A test after which the graph tables hold what they held before it.
class GraphTablesKept : public testing::Test {
 protected:
  void SetUp() override {
    bundle();
    before = tableSizes();
  }
  void TearDown() override { EXPECT_EQ(tableSizes(), before) << "every graph was removed"; }
  TableSizes before{};
};

// The payload of message 14, written by the payload writers in both passes.
struct LoadMessage {
  uint64_t weightsAddress = 0, weightsSize = 0;
  uint64_t farAddress = 0, farSize = 0;
  GraphInfo info;
  std::vector<uint8_t> blob = zp_test::write_sample_graph();
  uint64_t contextId = 0;
  uint64_t intermediate = 0;
  // The weights region is the blob's own tail, as the host places it.
  bool weightsInBlob = true;

  bool write(zelto::BinaryBuffer& b, void** blobAt = nullptr) const {
    using namespace zelto::pexil;
    void* region = nullptr;
    if (!writeWeightsRegion(b, 0, weightsAddress, weightsSize) || !writeWeightsRegion(b, 0, farAddress, farSize) ||
        !writeGraphInfo(b, info) || !writeTaggedBlobWithId(b, blob.size(), &region, contextId) ||
        !b.write(8, &intermediate))
      return false;
    if (region) std::memcpy(region, blob.data(), blob.size());
    if (blobAt) *blobAt = region;
    return true;
  }
  std::vector<uint8_t> bytes() const {
    zelto::BinaryBuffer counting(8);
    EXPECT_TRUE(write(counting));
    std::vector<uint8_t> out(counting.getBufferSize(), 0);
    zelto::BinaryBuffer b(out.size(), out.data(), 8);
    void* at = nullptr;
    EXPECT_TRUE(write(b, &at));
    uint32_t offset = 0, size = 0;
    std::vector<uint64_t> co, cs;
    if (weightsInBlob && at && ZELTO_getWeightOffset(offset, size, at, blob.size(), co, cs) == 0) {
      const uint64_t address = reinterpret_cast<uintptr_t>(at) + offset, length = blob.size() - offset;
      std::memcpy(out.data() + 16, &address, 8);
      std::memcpy(out.data() + 24, &length, 8);
    }
    const uint32_t type = 14, n = static_cast<uint32_t>(out.size());
    std::memcpy(out.data(), &n, 4);
    std::memcpy(out.data() + 4, &type, 4);
    return out;
  }
};

// Message 14 of the sample graph (a, b -> y = a + b, z = a * b) with two
// input and two output slots, as the execute tests run it; the message to
// change before it is written, and the bytes.
inline LoadMessage executeGraphLoad(uint64_t contextId, uint64_t graphId, std::string name, uint32_t priority = 100) {
  LoadMessage m;
  m.info.graphId = graphId;
  m.info.name = std::move(name);
  m.info.priority = priority;
  m.info.tolmThreads = 1001;
  m.info.ioDmaBypass = 1;
  m.info.sarnThreads = 2;
  m.info.numInputs = 2;
  m.info.numOutputs = 2;
  m.contextId = contextId;
  return m;
}
inline std::vector<uint8_t> executeGraphMessage(uint64_t contextId, uint64_t graphId, std::string name,
                                                uint32_t priority = 100) {
  return executeGraphLoad(contextId, graphId, std::move(name), priority).bytes();
}

// The host always sends a load record; level 0 asks for no profiling.
inline uint64_t send(const std::vector<uint8_t>& msg, void* inout = nullptr, uint32_t inoutLen = 0) {
  bundle();
  std::vector<uint8_t> off(32, 0);
  if (!inout) {
    zelto::pexil::initLoadProfileFlatData(off.data(), 0, 4);
    inout = off.data();
    inoutLen = static_cast<uint32_t>(off.size());
  }
  return TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), inout, inoutLen, nullptr, 0);
}

// The line a load message's refusal of a host range logs, written out from
// its words: what the range is, its address and size, the graph.
inline std::string unmappedRangeLine(const char* what, uint64_t address, uint64_t size, uint64_t graphId) {
  char line[160];
  std::snprintf(line, sizeof line, " <E> %s 0x%llx of %llu bytes for graph %llu lies in no buffer mapped here\n", what,
                static_cast<unsigned long long>(address), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(graphId));
  return line;
}

}  // namespace load_test
