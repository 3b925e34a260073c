// The memory movers beside memcpy/memset of the same bytes: read the ratio of
// each mover's bytes per second to its Memcpy/Memset neighbour.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "memory_movers.h"

namespace {

struct Buffers {
  explicit Buffers(size_t n)
      : src(static_cast<uint8_t*>(std::aligned_alloc(128, n + 256))),
        dst(static_cast<uint8_t*>(std::aligned_alloc(128, n + 256))) {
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

// Sizes from a few vectors to well beyond the caches; the offsets make the
// source and destination disagree modulo 128 (the rotating case).
void copy_sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {64, 200, 1024, 4096, 16384, 65536, 1 << 20, 8 << 20}) b->Arg(n);
}

void BM_Memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Buffers b(n);
  for (auto _ : state) {
    std::memcpy(b.dst + 3, b.src + 70, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Memcpy)->Apply(copy_sizes);

void BM_VmemcpyH(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  Buffers b(n);
  for (auto _ : state) {
    vmemcpy_h(b.dst + 3, b.src + 70, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_VmemcpyH)->Apply(copy_sizes);

void BM_Memset(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Buffers b(n);
  for (auto _ : state) {
    std::memset(b.dst + 3, 0x5A, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Memset)->Apply(copy_sizes);

void BM_VmemsetH(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  Buffers b(n);
  for (auto _ : state) {
    vmemset_h(b.dst + 3, 0x5A, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_VmemsetH)->Apply(copy_sizes);

// Rows of width bytes, 64 rows, strides width + 40 on both sides.
void row_shapes(benchmark::internal::Benchmark* b) {
  for (int64_t w : {16, 100, 256, 1000, 4096}) b->Arg(w);
}

void BM_MemcpyRows(benchmark::State& state) {
  const int32_t w = static_cast<int32_t>(state.range(0)), h = 64, stride = w + 40;
  Buffers b(size_t(stride) * h);
  for (auto _ : state) {
    for (int32_t r = 0; r < h; ++r) std::memcpy(b.dst + 5 + r * stride, b.src + 9 + r * stride, w);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h);
}
BENCHMARK(BM_MemcpyRows)->Apply(row_shapes);

void BM_Vmemcpy2dGeneral(benchmark::State& state) {
  const int32_t w = static_cast<int32_t>(state.range(0)), h = 64, stride = w + 40;
  Buffers b(size_t(stride) * h);
  for (auto _ : state) {
    vmemcpy_2d_general_asm(w, h, b.dst + 5, stride, b.src + 9, stride);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h);
}
BENCHMARK(BM_Vmemcpy2dGeneral)->Apply(row_shapes);

void BM_Vmemset32_2d(benchmark::State& state) {
  const int32_t w = static_cast<int32_t>(state.range(0)), h = 64, stride = w + 40;
  Buffers b(size_t(stride) * h);
  for (auto _ : state) {
    vmemset_32_2d_general_asm(b.dst + 5, 0x11223344, w, h, stride);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h);
}
BENCHMARK(BM_Vmemset32_2d)->Apply(row_shapes);

// Gathers of narrow rows: width and source stride.
void gather_shapes(benchmark::internal::Benchmark* b) {
  b->Args({16, 32})->Args({8, 32})->Args({24, 48})->Args({100, 300})->Args({512, 640});
}

void BM_MemcpyGather(benchmark::State& state) {
  const int32_t w = static_cast<int32_t>(state.range(0)), s = static_cast<int32_t>(state.range(1)), h = 1024;
  Buffers b(size_t(s) * h);
  for (auto _ : state) {
    for (int32_t r = 0; r < h; ++r) std::memcpy(b.dst + r * w, b.src + r * s, w);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h);
}
BENCHMARK(BM_MemcpyGather)->Apply(gather_shapes);

void BM_VmemcpyGather(benchmark::State& state) {
  const int32_t w = static_cast<int32_t>(state.range(0)), s = static_cast<int32_t>(state.range(1)), h = 1024;
  Buffers b(size_t(s) * h);
  for (auto _ : state) {
    trisk::vmemcpy_2d_gather_asm(w, h, b.dst, b.src, s);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h);
}
BENCHMARK(BM_VmemcpyGather)->Apply(gather_shapes);

// A full 8 x 8 tile of 8-bit columns from a flat tensor of depth 32 or 48.
void BM_MemcpyTileColumns(benchmark::State& state) {
  const int32_t cs = static_cast<int32_t>(state.range(0)), rs = 8 * cs + 64;
  Buffers b(size_t(rs) * 8 + 2048);
  for (auto _ : state) {
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) std::memcpy(b.dst + 256 * r + 32 * c, b.src + r * rs + c * cs, 32);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2048);
}
BENCHMARK(BM_MemcpyTileColumns)->Arg(32)->Arg(48);

void BM_ExtractTileU8(benchmark::State& state) {
  const int32_t cs = static_cast<int32_t>(state.range(0)), rs = 8 * cs + 64;
  Buffers b(size_t(rs) * 8 + 2048);
  for (auto _ : state) {
    extract_tile_vmemu_u8(b.dst, b.src, rs, cs, 8, 8);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2048);
}
BENCHMARK(BM_ExtractTileU8)->Arg(32)->Arg(48);

void BM_MemcpyTileScatter(benchmark::State& state) {
  const int32_t cs = static_cast<int32_t>(state.range(0)), rs = 8 * cs + 64;
  Buffers b(size_t(rs) * 8 + 2048);
  for (auto _ : state) {
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) std::memcpy(b.dst + r * rs + c * cs, b.src + 256 * r + 32 * c, 32);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2048);
}
BENCHMARK(BM_MemcpyTileScatter)->Arg(32)->Arg(48);

void BM_ScatterTileU8(benchmark::State& state) {
  const int32_t cs = static_cast<int32_t>(state.range(0)), rs = 8 * cs + 64;
  Buffers b(size_t(rs) * 8 + 2048);
  for (auto _ : state) {
    scatter_tile_u8(b.dst, b.src, rs, cs, (32u << 16) | 8, 8);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2048);
}
BENCHMARK(BM_ScatterTileU8)->Arg(32)->Arg(48);

void BM_Copy3to4(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  Buffers b(n);
  for (auto _ : state) {
    copy3to4(b.dst, b.src, n, 255);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_Copy3to4)->Arg(4096)->Arg(65536);

void BM_Slice4to3(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  Buffers b(n);
  for (auto _ : state) {
    slice4to3(b.dst, b.src, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_Slice4to3)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
