// The comparison tile functions beside a plain scalar loop of the same work
// and a memcpy of the tile, from the same binary: read items per second
// against the Scalar and Memcpy neighbours.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "compare_tiles.h"

namespace {

struct Tiles {
  alignas(128) uint8_t a[2048];
  alignas(128) uint8_t b[2048];
  alignas(128) uint8_t out[2048];
  Tiles() {
    std::mt19937 rng(1);
    for (int i = 0; i < 2048; ++i) a[i] = uint8_t(rng()), b[i] = uint8_t(rng());
  }
};

void BM_MemcpyTile(benchmark::State& s) {
  Tiles t;
  for (auto _ : s) {
    std::memcpy(t.out, t.a, 2048);
    benchmark::DoNotOptimize(t.out);
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * 2048);
}

// Less with differing multipliers, one element at a time.
void BM_ScalarLessTile(benchmark::State& s) {
  Tiles t;
  const int32_t ma = 2147451392, mb = 1073725696;
  for (auto _ : s) {
    for (int i = 0; i < 2048; ++i) {
      const int64_t va = (int64_t(127 * (t.a[i] - 10)) * ma) >> 31, vb = (int64_t(127 * (t.b[i] - 20)) * mb) >> 31;
      t.out[i] = va < vb;
    }
    benchmark::DoNotOptimize(t.out);
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * 2048);
}

void BM_LessTileFuncB(benchmark::State& s) {
  Tiles t;
  const int32_t ma = int32_t(s.range(0)) ? 2147451392 : 1, mb = int32_t(s.range(0)) ? 1073725696 : 1;
  for (auto _ : s) {
    Less_tile_func_b(t.out, t.a, t.b, 16, ma, 10, mb, 20);
    benchmark::DoNotOptimize(t.out);
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * 2048);
}

void BM_LessTileFuncH(benchmark::State& s) {
  Tiles t;
  for (auto _ : s) {
    Less_tile_func_h(t.out, reinterpret_cast<const uint16_t*>(t.a), reinterpret_cast<const uint16_t*>(t.b), 16,
                     2147451392, 10, 1073725696, 20);
    benchmark::DoNotOptimize(t.out);
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * 1024);
}

BENCHMARK(BM_MemcpyTile);
BENCHMARK(BM_ScalarLessTile);
BENCHMARK(BM_LessTileFuncB)->Arg(0)->Arg(1);
BENCHMARK(BM_LessTileFuncH);

}  // namespace

BENCHMARK_MAIN();
