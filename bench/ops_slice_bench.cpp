// The strided copy's routes beside their anchors in the same binary: memcpy of the bytes each writes, and a plain
// element loop through an indirect call per element. Bytes written per second
// against BM_Memcpy / BM_IndirectElementLoop at the same size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ops/layout/stridedslice.h"

namespace {

using trisk::ops_int::SliceRoute;
using trisk::ops_int::StridedWindow;

void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(s.range(0)) << 10;
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}

// One 16-bit element at a time through a function pointer: what a copy by
// per-element interface calls would cost.
using move_fn = void (*)(uint16_t*, uint16_t const*);
void move_one(uint16_t* d, uint16_t const* s) { *d = *s; }
move_fn volatile g_move = &move_one;

void BM_IndirectElementLoop(benchmark::State& s) {
  const size_t n = (size_t(s.range(0)) << 10) / 2;
  std::vector<uint16_t> a(2 * n, 1), b(n);
  const move_fn f = g_move;
  for (auto _ : s) {
    for (size_t i = 0; i < n; ++i) f(&b[i], &a[2 * i]);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(2 * n));
}

// A window of 16-bit elements, rows of 256 elements: kib KiB written.
void strided(benchmark::State& s, SliceRoute want, int32_t depth_stride, bool whole_depth) {
  const uint32_t rows = uint32_t(s.range(0)) * 2;  // 512 bytes a row
  const uint32_t m4 = whole_depth ? 256 : 512, n4 = 256;
  StridedWindow w = {{1, 1, 1, rows, n4}, {1, 1, 1, rows, m4}, {0, 0, 0, 0, 0}, {1, 1, 1, 1, depth_stride}};
  if (!whole_depth && depth_stride == 1) w.begin[4] = 128;
  std::vector<uint16_t> in(size_t(rows) * m4, 3), out(size_t(rows) * n4);
  for (auto _ : s) {
    if (trisk::ops_int::stridedslice_copy_5d(out.data(), in.data(), w) != want) s.SkipWithError("another route");
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(out.size() * 2));
}
void BM_StridedRouteA(benchmark::State& s) { strided(s, SliceRoute::a, 1, true); }
void BM_StridedRouteB(benchmark::State& s) { strided(s, SliceRoute::b, 1, false); }
void BM_StridedRouteC(benchmark::State& s) { strided(s, SliceRoute::c, 2, false); }

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_IndirectElementLoop)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_StridedRouteA)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_StridedRouteB)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_StridedRouteC)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_MAIN();
