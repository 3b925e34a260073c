// The futex primitives' uncontended paths (a few atomic instructions, no call
// into the RTOS) and a pipe between two threads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "nn_futex.h"

namespace {

struct Item {
  uint32_t w[4];
};

struct Pipe {
  nn_pipe p;
  std::vector<Item> ring;
  explicit Pipe(int capacity) : ring(capacity) {
    std::memset(&p, 0, sizeof p);
    p.space = static_cast<uint32_t>(capacity);
    p.buffer = ring.data();
    p.capacity = capacity;
  }
};

void BM_MutexLockUnlock(benchmark::State& state) {
  nn_mutex m = 0;
  for (auto _ : state) {
    nn_mutex_lock_fastpath(&m);
    nn_mutex_unlock_fastpath(&m);
  }
  benchmark::DoNotOptimize(m);
}
BENCHMARK(BM_MutexLockUnlock);

void BM_SemAddSub(benchmark::State& state) {
  nn_sem s = 0;
  for (auto _ : state) {
    nn_sem_add_fastpath(&s, 1, 0, 0);
    nn_sem_sub_fastpath(&s, 1);
  }
  benchmark::DoNotOptimize(s);
}
BENCHMARK(BM_SemAddSub);

void BM_BarrierOfOne(benchmark::State& state) {
  nn_barrier b;
  b.own = {1, 1, 0};
  b.state = &b.own;
  for (auto _ : state) nn_barrier_wait(&b);
}
BENCHMARK(BM_BarrierOfOne);

// Send n items and receive them on the same thread: the uncontended pipe paths.
void BM_PipeSendRecv(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  Pipe pipe(128);
  std::vector<Item> batch(n);
  Item out;
  for (auto _ : state) {
    nn_pipe_send_multi_fastpath(&pipe.p, batch.data(), n);
    for (uint32_t i = 0; i < n; ++i) nn_pipe_recv_fastpath(&pipe.p, &out);
  }
  benchmark::DoNotOptimize(out);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PipeSendRecv)->Arg(1)->Arg(16)->Arg(64);

// One sender and one receiver thread on the engine's 128-slot work pipe.
void BM_PipeBetweenThreads(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kBatches = 2000;
  Pipe pipe(128);
  std::vector<Item> batch(n);
  for (auto _ : state) {
    std::thread rx([&] {
      Item out;
      for (uint32_t i = 0; i < n * kBatches; ++i) nn_pipe_recv_fastpath(&pipe.p, &out);
    });
    for (uint32_t b = 0; b < kBatches; ++b) nn_pipe_send_multi_fastpath(&pipe.p, batch.data(), n);
    rx.join();
  }
  state.SetItemsProcessed(state.iterations() * n * kBatches);
}
BENCHMARK(BM_PipeBetweenThreads)->Arg(1)->Arg(16)->Arg(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
