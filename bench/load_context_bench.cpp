// The load-context message (type 14) through the dispatcher, creating the
// sample graph in every table and removing it again, beside its anchor: a
// memcpy of the message (what receiving it costs at the least).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "backend/loading/graph_creation.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/profiling/profile_flat_data.h"
#include "backend/transport/message_dispatch.h"
#include "backend/transport/payload_codecs.h"
#include "tests/support/sample_graph.h"

namespace {

using zelto::pexil::GraphInfo;

// The order of these writes is the message layout. message() runs this twice with the same
// arguments, once to learn the size and once to fill the storage, so both passes must write the
// same fields.
bool writeMessage(zelto::BinaryBuffer& b, const GraphInfo& info, const std::vector<uint8_t>& blob) {
  using namespace zelto::pexil;
  void* region = nullptr;
  const uint64_t intermediate = 0;
  if (!writeWeightsRegion(b, 0, 0, 0) || !writeWeightsRegion(b, 0, 0, 0) || !writeGraphInfo(b, info) ||
      !writeTaggedBlobWithId(b, blob.size(), &region, 0) || !b.write(8, &intermediate))
    return false;
  // The blob's bytes go in only after every write has succeeded, and only if a region was handed
  // back.
  if (region) std::memcpy(region, blob.data(), blob.size());
  return true;
}

std::vector<uint8_t> message() {
  GraphInfo info;
  info.graphId = 1;
  info.name = "bench";
  info.tolmThreads = 1001;
  info.ioDmaBypass = 1;
  info.sarnThreads = 2;
  const std::vector<uint8_t> blob = zp_test::write_sample_graph();
  zelto::BinaryBuffer counting(8);
  writeMessage(counting, info, blob);
  std::vector<uint8_t> out(counting.getBufferSize(), 0);
  zelto::BinaryBuffer b(out.size(), out.data(), 8);
  writeMessage(b, info, blob);
  // The first two words are set directly in the finished bytes: the total length at offset 0 and
  // the message type at offset 4.
  const uint32_t type = 14, n = static_cast<uint32_t>(out.size());
  std::memcpy(out.data(), &n, 4);
  std::memcpy(out.data() + 4, &type, 4);
  return out;
}

void BM_MemcpyMessage(benchmark::State& state) {
  const std::vector<uint8_t> msg = message();
  std::vector<uint8_t> copy(msg.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), msg.data(), msg.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}

void BM_LoadContextAndDestroy(benchmark::State& state) {
  const std::vector<uint8_t> msg = message();
  std::vector<uint8_t> record(32, 0);
  // The profiling record is initialised once and then reused by every load.
  zelto::pexil::initLoadProfileFlatData(record.data(), 0, 4);
  for (auto _ : state) {
    // Destroying graph 1, the id set in message(), is part of the timed work and lets the next
    // iteration create the same id again. If the load fails, the || skips the destroy and the
    // benchmark ends with an error instead of a rate.
    const uint64_t rc = TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), record.data(),
                                             static_cast<uint32_t>(record.size()), nullptr, 0);
    if (rc != 0 || zelto::pexil::destroyGraph(1, 0) != 0) {
      state.SkipWithError("the load failed");
      return;
    }
  }
  // The rate counts message bytes, as in the memcpy anchor, although the time also covers the
  // removal.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}

BENCHMARK(BM_MemcpyMessage);
BENCHMARK(BM_LoadContextAndDestroy);

}  // namespace

BENCHMARK_MAIN();
