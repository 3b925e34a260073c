// The main road's execute through the GPE layer: a plain graph through
// gpe_execute_novalidate against ormand_nn_execute_novalidate itself (the
// anchor: the dispatch is what differs), and the three-subgraph chain program
// against three separate executions of its graph.
#include <benchmark/benchmark.h>

#include <vector>

#include "gpe_interface.h"
#include "tests/support/gpe_writer.h"
#include "tests/support/platform_reset.h"
#include "tests/support/sample_graph.h"

namespace {

// Opens the library on a freshly reset platform, and closes it before the platform is reset again.
// Each benchmark declares it first, so it is destroyed after the buffers and records.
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

constexpr unsigned kElems = 30;

// Borrows the storage of v, so v must outlive the record and must not be resized. dataLen is in
// bytes: 30 floats give 120. Fields not set here stay zero.
ormand_nn_tensordef record(std::vector<float>& v, uint32_t rank) {
  ormand_nn_tensordef t{};
  t.rank = rank;
  t.data = v.data();
  t.dataLen = static_cast<uint32_t>(v.size() * 4);
  return t;
}

// One body serves both roads, so set-up, buffers and checks match and only the execute call
// differs. The choice is fixed at compile time.
template <bool kThroughGpe>
void BM_Plain(benchmark::State& state) {
  Env env;
  zp_test::SampleGraph s;
  s.dims = {2, 3, 5};
  std::vector<uint8_t> blob = zp_test::write_sample_graph(s);
  OrmandNNGraph* g = nullptr;
  if (ormand_nn_deserialize_graph(env.handle, &g, 0, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 0,
                                  nullptr, 0) != 0) {
    state.SkipWithError("the sample graph did not load");
    return;
  }
  std::vector<float> a(kElems, 1.5f), b(kElems, 2.0f), y(kElems), z(kElems);
  std::vector<ormand_nn_tensordef> in = {record(a, 4), record(b, 4)};
  std::vector<ormand_nn_tensordef> out = {record(y, 0), record(z, 0)};
  for (auto _ : state) {
    const int r = kThroughGpe ? gpe_execute_novalidate(env.handle, g, in.data(), 2, out.data(), 2)
                              : ormand_nn_execute_novalidate(env.handle, g, in.data(), 2, out.data(), 2);
    if (r != 0) {
      // Leaving the loop still reaches the delete below, so the graph is released before env
      // closes the handle.
      state.SkipWithError("execution failed");
      break;
    }
    benchmark::DoNotOptimize(y.data());
  }
  ormand_nn_delete(env.handle, g);
}
BENCHMARK(BM_Plain<false>)->Name("BM_PlainAnchor");
BENCHMARK(BM_Plain<true>)->Name("BM_PlainThroughGpe");

void BM_ChainProgram(benchmark::State& state) {
  Env env;
  const zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
  // Handed over at load and not passed again at execution, so it has to stay alive and in place
  // until gpe_delete.
  std::vector<uint8_t> intermediate(chain.buffer_bytes);
  OrmandNNGraph* h = nullptr;
  if (gpe_deserialize_graph(env.handle, &h, 0, chain.blob.data(), static_cast<int32_t>(chain.blob.size()), nullptr, 0,
                            nullptr, 0, intermediate.data()) != 0) {
    state.SkipWithError("the program did not load");
    return;
  }
  std::vector<float> a(kElems, 1.5f), b(kElems, 2.0f), o0(kElems), o1(kElems), o2(kElems);
  std::vector<ormand_nn_tensordef> in = {record(a, 4), record(b, 4)};
  // One call fills all three outputs, so an iteration here does more work than one of BM_Plain and
  // the two times are not directly comparable.
  std::vector<ormand_nn_tensordef> out = {record(o0, 4), record(o1, 4), record(o2, 4)};
  for (auto _ : state) {
    if (gpe_execute_novalidate(env.handle, h, in.data(), 2, out.data(), 3) != 0) {
      state.SkipWithError("execution failed");
      break;
    }
    benchmark::DoNotOptimize(o2.data());
  }
  // Pairs with gpe_deserialize_graph, as ormand_nn_delete does with ormand_nn_deserialize_graph
  // above.
  gpe_delete(env.handle, h);
}
BENCHMARK(BM_ChainProgram);

}  // namespace

BENCHMARK_MAIN();
