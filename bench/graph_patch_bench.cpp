// A graph patch of 32,000 content entries applied to the sample graph through
// the interface, with the run lock held for all of it: entries that each name
// a (header-only) quantization update, and entries whose ids name no sub-blob
// (the patch then holds only its metadata record). Beside them a memcpy of the
// patch's bytes, the least any reader of the patch costs. The stage lines of
// the quantization updates (two per record) go to a host's log callback, as
// in a deployment; written to a terminal they cost about 3 us each.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_anchors.h"
#include "ormand_nn.h"
#include "zeltodsp_log.h"
#include "tests/support/graph_writer.h"
#include "tests/support/platform_reset.h"
#include "tests/support/sample_graph.h"

namespace {

constexpr uint32_t kEntries = 32000;

long g_lines = 0;
void count_line(int, const char*, va_list) { ++g_lines; }

struct Env {
  Env() {
    zp_test::reset_platform();
    SetLogCallback(&count_line, 0);
    ormand_nn_open("&ormnn_workers=0", &handle);
    ormand_nn_set_log_level(handle, 0);  // one warning per missing id otherwise
  }
  ~Env() {
    ormand_nn_close(handle);
    SetLogCallback(nullptr, 0);
    zp_test::reset_platform();
  }
  uint64_t handle = 0;
};

// The metadata record, kEntries - 2 quantization updates of no triples, the
// multi-core metadata.
std::vector<uint8_t> found_patch() {
  zp_test::PatchSpec spec{.checksum = 0};
  spec.records.assign(kEntries - 2, zp_test::quant_update_record({}));
  return zp_test::patch_barrel(spec);
}

// The metadata record first, kEntries - 2 entries of an id no sub-blob has,
// the multi-core metadata; the count names them all.
std::vector<uint8_t> missing_patch() {
  std::vector<zp_test::BarrelRecord> records;
  const std::vector<uint32_t> meta = {0x2AFF5A2Bu, (1u << 16) | 3u, 0};
  records.push_back({0x10001, std::vector<uint8_t>(reinterpret_cast<uint8_t const*>(meta.data()),
                                                   reinterpret_cast<uint8_t const*>(meta.data() + meta.size()))});
  for (uint32_t i = 0; i + 2 < kEntries; ++i) records.push_back({0x01000000u, {}});
  zp_test::GraphWriter m;
  m.mc_metadata({{'O', {0, 0}}});
  records.push_back({0xFFFFF0, m.bytes()});
  std::vector<uint8_t> out = zp_test::barrel(records);
  const uint32_t n = kEntries - 1;
  std::memcpy(&out[12], &n, 4);
  return out;
}

void apply_patch(benchmark::State& state, std::vector<uint8_t> const& patch) {
  Env env;
  std::vector<uint8_t> blob = zp_test::write_sample_graph();
  OrmandNNGraph* g = nullptr;
  if (ormand_nn_deserialize_graph(env.handle, &g, 0, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 0,
                                  nullptr, 0) != 0) {
    state.SkipWithError("the sample graph did not load");
    return;
  }
  int status = 0;
  for (auto _ : state) {
    status = ormand_nn_apply_graph_patch(env.handle, g, patch.data(), static_cast<uint32_t>(patch.size()));
    benchmark::DoNotOptimize(status);
  }
  state.counters["status"] = status;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(patch.size()));
  ormand_nn_delete(env.handle, g);
}

void BM_PatchFoundEntries(benchmark::State& state) { apply_patch(state, found_patch()); }
BENCHMARK(BM_PatchFoundEntries)->Unit(benchmark::kMillisecond);

void BM_PatchMissingEntries(benchmark::State& state) { apply_patch(state, missing_patch()); }
BENCHMARK(BM_PatchMissingEntries)->Unit(benchmark::kMillisecond);

void BM_MemcpyPatch(benchmark::State& state) {
  const std::vector<uint8_t> patch = found_patch();
  std::vector<uint8_t> copy(patch.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), patch.data(), patch.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(patch.size()));
}
BENCHMARK(BM_MemcpyPatch)->Unit(benchmark::kMillisecond);

using zp_bench::BM_IndirectCall;
BENCHMARK(BM_IndirectCall);

}  // namespace

BENCHMARK_MAIN();
