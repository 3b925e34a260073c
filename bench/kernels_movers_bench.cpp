// The memory movers beside memcpy/memset of the same bytes: read the ratio of
// each mover's bytes per second to its Memcpy/Memset neighbour.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "memory_movers.h"

namespace {

struct Buffers {
  explicit Buffers(size_t n)
      : src(static_cast<uint8_t*>(std::aligned_alloc(128, (n + 383) / 128 * 128))),
        dst(static_cast<uint8_t*>(std::aligned_alloc(128, (n + 383) / 128 * 128))) {
    std::memset(src, 0x3C, n + 256);
    std::memset(dst, 0, n + 256);
  }
  ~Buffers() {
    std::free(src);
    std::free(dst);
  }
  uint8_t* src;
  uint8_t* dst;
};

// Runs move(buffers) once per iteration over buffers of `space` bytes and counts
// `bytes` moved each time.
template <typename Move>
void run(benchmark::State& state, size_t space, int64_t bytes, Move move) {
  Buffers b(space);
  for (auto _ : state) {
    move(b);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

int32_t arg(const benchmark::State& state, int i) { return static_cast<int32_t>(state.range(i)); }

// 1-D: sizes from a few vectors to well beyond the caches; the offsets make the
// source and destination disagree modulo 128 (the rotating case).
void sizes_1d(benchmark::internal::Benchmark* b) {
  for (int64_t n : {64, 200, 1024, 4096, 16384, 65536, 1 << 20, 4 << 20, 8 << 20, 64 << 20}) b->Arg(n);
}

void BM_Memcpy(benchmark::State& s) {
  const int32_t n = arg(s, 0);
  run(s, n, n, [n](Buffers& b) { std::memcpy(b.dst + 3, b.src + 70, n); });
}
void BM_VmemcpyH(benchmark::State& s) {
  const int32_t n = arg(s, 0);
  run(s, n, n, [n](Buffers& b) { vmemcpy_h(b.dst + 3, b.src + 70, n); });
}
void BM_Memset(benchmark::State& s) {
  const int32_t n = arg(s, 0);
  run(s, n, n, [n](Buffers& b) { std::memset(b.dst + 3, 0x5A, n); });
}
void BM_VmemsetH(benchmark::State& s) {
  const int32_t n = arg(s, 0);
  run(s, n, n, [n](Buffers& b) { vmemset_h(b.dst + 3, 0x5A, n); });
}
BENCHMARK(BM_Memcpy)->Apply(sizes_1d);
BENCHMARK(BM_VmemcpyH)->Apply(sizes_1d);
BENCHMARK(BM_Memset)->Apply(sizes_1d);
BENCHMARK(BM_VmemsetH)->Apply(sizes_1d);

// 2-D: 64 rows of width bytes, strides width + 40 on both sides.
void widths_2d(benchmark::internal::Benchmark* b) {
  for (int64_t w : {16, 100, 256, 1000, 4096}) b->Arg(w);
}
constexpr int32_t kRows = 64;

void BM_MemcpyRows(benchmark::State& s) {
  const int32_t w = arg(s, 0), stride = w + 40;
  run(s, size_t(stride) * kRows, int64_t(w) * kRows, [=](Buffers& b) {
    for (int32_t r = 0; r < kRows; ++r) std::memcpy(b.dst + 5 + r * stride, b.src + 9 + r * stride, w);
  });
}
void BM_Vmemcpy2dGeneral(benchmark::State& s) {
  const int32_t w = arg(s, 0), stride = w + 40;
  run(s, size_t(stride) * kRows, int64_t(w) * kRows,
      [=](Buffers& b) { vmemcpy_2d_general_asm(w, kRows, b.dst + 5, stride, b.src + 9, stride); });
}
void BM_MemsetRows(benchmark::State& s) {
  const int32_t w = arg(s, 0), stride = w + 40;
  run(s, size_t(stride) * kRows, int64_t(w) * kRows, [=](Buffers& b) {
    for (int32_t r = 0; r < kRows; ++r) std::memset(b.dst + 5 + r * stride, 0x44, w);
  });
}
void BM_Vmemset32_2dGeneral(benchmark::State& s) {
  const int32_t w = arg(s, 0), stride = w + 40;
  run(s, size_t(stride) * kRows, int64_t(w) * kRows,
      [=](Buffers& b) { vmemset_32_2d_general_asm(b.dst + 5, 0x11223344, w, kRows, stride); });
}
BENCHMARK(BM_MemcpyRows)->Apply(widths_2d);
BENCHMARK(BM_Vmemcpy2dGeneral)->Apply(widths_2d);
BENCHMARK(BM_MemsetRows)->Apply(widths_2d);
BENCHMARK(BM_Vmemset32_2dGeneral)->Apply(widths_2d);

// Short rows of any alignment, 2-D and in planes (3-D): width, rows, planes;
// the first two shapes move 1 KiB. Strides width + 40 between rows, and a
// plane's rows plus 24 bytes between planes, on both sides.
void shapes_3d(benchmark::internal::Benchmark* b) {
  b->Args({16, 8, 8})->Args({64, 4, 4})->Args({100, 8, 8})->Args({256, 8, 8});
}
struct Planes {
  int32_t w, rows, planes, row_stride, plane_stride;
  explicit Planes(benchmark::State const& s)
      : w(arg(s, 0)), rows(arg(s, 1)), planes(arg(s, 2)), row_stride(w + 40), plane_stride(rows * (w + 40) + 24) {}
  size_t space() const { return size_t(plane_stride) * planes + 64; }
  int64_t bytes() const { return int64_t(w) * rows * planes; }
};
void BM_MemcpyPlanes(benchmark::State& s) {
  const Planes g(s);
  run(s, g.space(), g.bytes(), [=](Buffers& b) {
    for (int32_t p = 0; p < g.planes; ++p)
      for (int32_t r = 0; r < g.rows; ++r) {
        const int32_t off = p * g.plane_stride + r * g.row_stride;
        std::memcpy(b.dst + 5 + off, b.src + 9 + off, g.w);
      }
  });
}
void BM_Vmemcpy3dShortGeneral(benchmark::State& s) {
  const Planes g(s);
  run(s, g.space(), g.bytes(), [=](Buffers& b) {
    vmemcpy_3d_short_general(b.dst + 5, b.src + 9, g.plane_stride, g.plane_stride, g.row_stride, g.row_stride,
                             g.planes, g.rows, g.w);
  });
}
// The same bytes as one 2-D copy of planes x rows rows, beside memcpy of each row.
void BM_MemcpyShortRows(benchmark::State& s) {
  const Planes g(s);
  const int32_t n = g.rows * g.planes;
  run(s, size_t(g.row_stride) * n + 64, g.bytes(), [=](Buffers& b) {
    for (int32_t r = 0; r < n; ++r) std::memcpy(b.dst + 5 + r * g.row_stride, b.src + 9 + r * g.row_stride, g.w);
  });
}
void BM_Vmemcpy2dShortGeneral(benchmark::State& s) {
  const Planes g(s);
  const int32_t n = g.rows * g.planes;
  run(s, size_t(g.row_stride) * n + 64, g.bytes(),
      [=](Buffers& b) { vmemcpy_2d_short_general(g.w, n, b.dst + 5, g.row_stride, b.src + 9, g.row_stride); });
}
BENCHMARK(BM_MemcpyPlanes)->Apply(shapes_3d);
BENCHMARK(BM_Vmemcpy3dShortGeneral)->Apply(shapes_3d);
BENCHMARK(BM_MemcpyShortRows)->Apply(shapes_3d);
BENCHMARK(BM_Vmemcpy2dShortGeneral)->Apply(shapes_3d);

// Gathers of 1,024 rows: width and source stride.
void gather_shapes(benchmark::internal::Benchmark* b) {
  b->Args({16, 32})->Args({8, 32})->Args({24, 48})->Args({100, 300})->Args({512, 640});
}
constexpr int32_t kGatherRows = 1024;

void BM_MemcpyGather(benchmark::State& s) {
  const int32_t w = arg(s, 0), stride = arg(s, 1);
  run(s, size_t(stride) * kGatherRows, int64_t(w) * kGatherRows, [=](Buffers& b) {
    for (int32_t r = 0; r < kGatherRows; ++r) std::memcpy(b.dst + r * w, b.src + r * stride, w);
  });
}
void BM_VmemcpyGather(benchmark::State& s) {
  const int32_t w = arg(s, 0), stride = arg(s, 1);
  run(s, size_t(stride) * kGatherRows, int64_t(w) * kGatherRows,
      [=](Buffers& b) { trisk::vmemcpy_2d_gather_asm(w, kGatherRows, b.dst, b.src, stride); });
}
BENCHMARK(BM_MemcpyGather)->Apply(gather_shapes);
BENCHMARK(BM_VmemcpyGather)->Apply(gather_shapes);

// A full 8 x 8 tile of 8-bit columns to and from a flat tensor of depth 32 or 48.
void BM_MemcpyTileGather(benchmark::State& s) {
  const int32_t cs = arg(s, 0), rs = 8 * cs + 64;
  run(s, size_t(rs) * 8 + 2048, 2048, [=](Buffers& b) {
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) std::memcpy(b.dst + 256 * r + 32 * c, b.src + r * rs + c * cs, 32);
  });
}
void BM_ExtractTileU8(benchmark::State& s) {
  const int32_t cs = arg(s, 0), rs = 8 * cs + 64;
  run(s, size_t(rs) * 8 + 2048, 2048, [=](Buffers& b) { extract_tile_vmemu_u8(b.dst, b.src, rs, cs, 8, 8); });
}
void BM_MemcpyTileScatter(benchmark::State& s) {
  const int32_t cs = arg(s, 0), rs = 8 * cs + 64;
  run(s, size_t(rs) * 8 + 2048, 2048, [=](Buffers& b) {
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) std::memcpy(b.dst + r * rs + c * cs, b.src + 256 * r + 32 * c, 32);
  });
}
void BM_ScatterTileU8(benchmark::State& s) {
  const int32_t cs = arg(s, 0), rs = 8 * cs + 64;
  run(s, size_t(rs) * 8 + 2048, 2048,
      [=](Buffers& b) { scatter_tile_u8(b.dst, b.src, rs, cs, (32u << 16) | 8, 8); });
}
BENCHMARK(BM_MemcpyTileGather)->Arg(32)->Arg(48);
BENCHMARK(BM_ExtractTileU8)->Arg(32)->Arg(48);
BENCHMARK(BM_MemcpyTileScatter)->Arg(32)->Arg(48);
BENCHMARK(BM_ScatterTileU8)->Arg(32)->Arg(48);

// Pixel repacking, counted in output bytes for copy3to4 and input bytes for
// slice4to3 (beside a memcpy of those bytes).
void BM_Copy3to4(benchmark::State& s) {
  const int32_t n = arg(s, 0);
  run(s, n, n, [n](Buffers& b) { copy3to4(b.dst, b.src, n, 255); });
}
void BM_Slice4to3(benchmark::State& s) {
  const int32_t n = arg(s, 0);
  run(s, n, n, [n](Buffers& b) { slice4to3(b.dst, b.src, n); });
}
void sizes_repack(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1024, 4096, 65536, 4 << 20, 64 << 20}) b->Arg(n);
}
BENCHMARK(BM_Copy3to4)->Apply(sizes_repack);
BENCHMARK(BM_Slice4to3)->Apply(sizes_repack);

}  // namespace

BENCHMARK_MAIN();
