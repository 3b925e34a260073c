// The futex primitives' uncontended paths (a few atomic instructions, no call
// into the RTOS) beside an uncontended std::mutex and the RTOS stand-in's
// mutex, a pipe between two threads, and hand-offs between two
// threads (a round trip each way) beside a condition-variable queue and a
// std::mutex semaphore, with both threads on one processor or on two.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_anchors.h"
#include "nn_futex.h"
#include "platform/fenro_mutex.h"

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

// The engine's process has threads besides the caller's, and the C library's
// mutexes skip their locked instructions until a second thread was made.
const bool kSecondThreadMade = [] {
  std::thread([] {}).join();
  return true;
}();

using zp_bench::BM_StdMutex;
BENCHMARK(BM_StdMutex);

// The RTOS stand-in's mutex as the backend's DspMutex takes it.
void BM_RtosMutexLockUnlock(benchmark::State& state) {
  fenro_mutex m;
  std::memset(&m, 0, sizeof m);
  fenro_mutex_init(&m);
  for (auto _ : state) {
    fenro_mutex_lock(&m);
    fenro_mutex_unlock(&m);
    benchmark::ClobberMemory();
  }
  fenro_mutex_destroy(&m);
}
BENCHMARK(BM_RtosMutexLockUnlock);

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

// ---- hand-offs ----

// The k-th processor the process may run on (the first when there are fewer).
int allowed_cpu(int k) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int first = -1;
  for (int c = 0, seen = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (first < 0) first = c;
    if (seen++ == k) return c;
  }
  return first < 0 ? 0 : first;
}

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Runs a round trip per iteration: the bench thread hands one item to a peer
// thread, which hands one back. state.range(0) is the number of processors.
template <typename Channel>
void ping_pong(benchmark::State& state) {
  const bool two = state.range(0) == 2;
  const int cpu_a = allowed_cpu(0), cpu_b = two ? allowed_cpu(1) : cpu_a;
  Channel there, back;
  cpu_set_t saved;
  pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
  pin(cpu_a);
  std::thread peer([&] {
    pin(cpu_b);
    for (;;) {
      const uint32_t v = there.get();
      back.put(v);
      if (v == 0) return;
    }
  });
  for (auto _ : state) {
    there.put(1);
    benchmark::DoNotOptimize(back.get());
  }
  there.put(0);
  back.get();
  peer.join();
  pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
  state.SetItemsProcessed(state.iterations());
}

struct PipeChannel {
  Pipe pipe{128};
  void put(uint32_t v) {
    Item i{{v, 0, 0, 0}};
    nn_pipe_send_multi_fastpath(&pipe.p, &i, 1);
  }
  uint32_t get() {
    Item i;
    nn_pipe_recv_fastpath(&pipe.p, &i);
    return i.w[0];
  }
};

struct CondvarChannel {
  std::mutex m;
  std::condition_variable cv;
  std::deque<uint32_t> q;
  void put(uint32_t v) {
    {
      std::lock_guard<std::mutex> g(m);
      q.push_back(v);
    }
    cv.notify_one();
  }
  uint32_t get() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return !q.empty(); });
    const uint32_t v = q.front();
    q.pop_front();
    return v;
  }
};

// The futex semaphore against a std::mutex-and-condition-variable one; the
// value travels in a word beside it.
struct SemChannel {
  nn_sem s = 0;
  uint32_t value = 0;
  void put(uint32_t v) {
    __atomic_store_n(&value, v, __ATOMIC_RELAXED);
    nn_sem_add_fastpath(&s, 1, 0, 0);
  }
  uint32_t get() {
    nn_sem_sub_fastpath(&s, 1);
    return __atomic_load_n(&value, __ATOMIC_RELAXED);
  }
};

struct StdMutexSemChannel {
  std::mutex m;
  std::condition_variable cv;
  uint32_t count = 0, value = 0;
  void put(uint32_t v) {
    {
      std::lock_guard<std::mutex> g(m);
      value = v;
      ++count;
    }
    cv.notify_one();
  }
  uint32_t get() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return count != 0; });
    --count;
    return value;
  }
};

void BM_HandoffPipe(benchmark::State& s) { ping_pong<PipeChannel>(s); }
void BM_HandoffCondvarQueue(benchmark::State& s) { ping_pong<CondvarChannel>(s); }
void BM_HandoffSem(benchmark::State& s) { ping_pong<SemChannel>(s); }
void BM_HandoffStdMutexSem(benchmark::State& s) { ping_pong<StdMutexSemChannel>(s); }
BENCHMARK(BM_HandoffPipe)->ArgName("cpus")->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_HandoffCondvarQueue)->ArgName("cpus")->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_HandoffSem)->ArgName("cpus")->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_HandoffStdMutexSem)->ArgName("cpus")->Arg(1)->Arg(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
