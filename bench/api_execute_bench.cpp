// One inference through the exported interface: binding the caller's buffers,
// the run (VTCM and Tolm acquisition, the main list, release) and the output
// reports, on the sample graph (two loads, an add, a multiply, two stores) of
// a few sizes; and the load of that graph. On a build machine the DMA engine
// stand-in (a thread that the engine's polls yield to) is most of the time of
// the smallest graph.
#include <benchmark/benchmark.h>

#include "bench/bench_anchors.h"

#include <vector>

#include "ormand_nn.h"
#include "tests/support/platform_reset.h"
#include "tests/support/sample_graph.h"

namespace {

struct Env {
  Env() {
    zp_test::reset_platform();
    ormand_nn_open("&ormnn_workers=0", &handle);
  }
  ~Env() {
    ormand_nn_close(handle);
    zp_test::reset_platform();
  }
  uint64_t handle = 0;
};

zp_test::SampleGraph sample(uint32_t elements) {
  zp_test::SampleGraph g;
  g.dims = {1, 1, 1, elements};
  return g;
}

ormand_nn_tensordef record(std::vector<float>& v, uint32_t rank) {
  ormand_nn_tensordef t{};
  t.rank = rank;
  t.data = v.data();
  t.dataLen = static_cast<uint32_t>(v.size() * 4);
  return t;
}

void BM_Execute(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  Env env;
  std::vector<uint8_t> blob = zp_test::write_sample_graph(sample(n));
  OrmandNNGraph* g = nullptr;
  if (ormand_nn_deserialize_graph(env.handle, &g, 0, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 0,
                                  nullptr, 0) != 0) {
    state.SkipWithError("the sample graph did not load");
    return;
  }
  std::vector<float> a(n, 1.5f), b(n, 2.0f), y(n), z(n);
  std::vector<ormand_nn_tensordef> in = {record(a, 4), record(b, 4)};
  std::vector<ormand_nn_tensordef> out = {record(y, 0), record(z, 0)};
  zp_bench::SwitchCount switches;
  for (auto _ : state) {
    if (ormand_nn_execute(env.handle, g, in.data(), 2, out.data(), 2) != 0) {
      state.SkipWithError("execution failed");
      break;
    }
    benchmark::DoNotOptimize(y.data());
  }
  switches.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * 4 * 4);
  ormand_nn_delete(env.handle, g);
}
BENCHMARK(BM_Execute)->Arg(32)->Arg(2048)->Arg(65536);

void BM_Deserialize(benchmark::State& state) {
  Env env;
  std::vector<uint8_t> blob = zp_test::write_sample_graph(sample(2048));
  for (auto _ : state) {
    OrmandNNGraph* g = nullptr;
    if (ormand_nn_deserialize_graph(env.handle, &g, 0, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 0,
                                    nullptr, 0) != 0) {
      state.SkipWithError("the sample graph did not load");
      break;
    }
    ormand_nn_delete(env.handle, g);
  }
}
BENCHMARK(BM_Deserialize);

}  // namespace

BENCHMARK_MAIN();
