#pragma once
// The anchors most benches run beside what they measure, from the same binary:
// a plain indirect call the compiler cannot see through, and an uncontended
// std::mutex. A bench registers them under these names with a using-declaration.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <mutex>

namespace zp_bench {

__attribute__((noinline)) inline uint64_t answer(uint64_t v) { return v + 1; }

inline void BM_IndirectCall(benchmark::State& state) {
  uint64_t (*volatile fn)(uint64_t) = &answer;
  uint64_t v = 0;
  for (auto _ : state) {
    v = fn(v);
    benchmark::DoNotOptimize(v);
  }
}

inline void BM_StdMutex(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
    benchmark::ClobberMemory();
  }
}

// Context switches (voluntary and forced) of the calling thread and of the
// whole process, counted over a bench's loop; reported per iteration as the
// counters "switches_thread" and "switches_process".
class SwitchCount {
 public:
  SwitchCount() { read(t0_, p0_); }
  void report(benchmark::State& state) const {
    long t1 = 0, p1 = 0;
    read(t1, p1);
    const double n = state.iterations() ? static_cast<double>(state.iterations()) : 1.0;
    state.counters["switches_thread"] = static_cast<double>(t1 - t0_) / n;
    state.counters["switches_process"] = static_cast<double>(p1 - p0_) / n;
  }

 private:
  static void read(long& thread, long& process) {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    thread = r.ru_nvcsw + r.ru_nivcsw;
    getrusage(RUSAGE_SELF, &r);
    process = r.ru_nvcsw + r.ru_nivcsw;
  }
  long t0_ = 0, p0_ = 0;
};

}  // namespace zp_bench
