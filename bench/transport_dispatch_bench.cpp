// The flat-message dispatcher: a message it answers itself (the connection
// check) and the memory-usage reply, against a plain indirect-call loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "backend/transport/message_dispatch.h"
#include "bench/bench_anchors.h"

namespace {

uint8_t g_bundle[128];
void* start() { return g_bundle; }

// The message is two 32-bit words in host byte order, its own length in bytes and then its type,
// so message(49) holds 8 and 49.
std::vector<uint8_t> message(uint32_t type) {
  std::vector<uint8_t> m(8);
  uint32_t len = 8;
  std::memcpy(m.data(), &len, 4);
  std::memcpy(m.data() + 4, &type, 4);
  return m;
}

using zp_bench::BM_IndirectCall;

void BM_DispatchConnectionCheck(benchmark::State& state) {
  // Registered before the timed loop, so that only the dispatch itself is measured.
  setProviderStart(&start);
  std::vector<uint8_t> m = message(49);
  for (auto _ : state) {
    uint64_t r = TransportDspCallBack(0, m.data(), 8, nullptr, 0, nullptr, 0);
    benchmark::DoNotOptimize(r);
  }
}

void BM_DispatchMemoryUsage(benchmark::State& state) {
  setProviderStart(&start);
  std::vector<uint8_t> m = message(43), out(8);
  for (auto _ : state) {
    // Unlike the connection check, this message gets an 8-byte reply buffer; ClobberMemory below
    // makes the compiler treat memory as read, so stores to that buffer count as used.
    uint64_t r = TransportDspCallBack(0, m.data(), 8, nullptr, 0, out.data(), 8);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_IndirectCall);
BENCHMARK(BM_DispatchConnectionCheck);
BENCHMARK(BM_DispatchMemoryUsage);

}  // namespace

BENCHMARK_MAIN();
