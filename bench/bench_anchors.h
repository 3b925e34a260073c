#pragma once
// The anchors most benches run beside what they measure, from the same binary:
// a plain indirect call the compiler cannot see through, and an uncontended
// std::mutex. A bench registers them under these names with a using-declaration.
#include <benchmark/benchmark.h>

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

}  // namespace zp_bench
