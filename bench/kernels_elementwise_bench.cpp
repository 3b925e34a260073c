// The elementwise arithmetic kernels beside memcpy of the same output bytes:
// read each kernel's bytes per second against the Memcpy anchor. The crouton
// adds run over the block counts of a few tensors (2,048 bytes a block).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "elementwise_kernels.h"

namespace {

struct Blocks {
  explicit Blocks(size_t n) : mem(static_cast<uint8_t*>(std::aligned_alloc(128, 3 * n * 2048))) {
    for (size_t i = 0; i < 3 * n * 2048; ++i) mem[i] = static_cast<uint8_t>(i * 37 + (i >> 11));
    for (size_t i = 0; i < n; ++i) {
      a.push_back(mem + i * 2048);
      b.push_back(mem + (n + i) * 2048);
      o.push_back(mem + (2 * n + i) * 2048);
    }
  }
  ~Blocks() { std::free(mem); }
  const void* const* in(std::vector<void*> const& t) const { return const_cast<const void* const*>(t.data()); }
  uint8_t* mem;
  std::vector<void*> a, b, o;
};

template <typename F>
void run(benchmark::State& state, F f) {
  const size_t n = static_cast<size_t>(state.range(0));
  Blocks bl(n);
  for (auto _ : state) {
    f(bl, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * 2048);
}

void Memcpy(benchmark::State& s) {
  run(s, [](Blocks& b, size_t n) { std::memcpy(b.o[0], b.a[0], n * 2048); });
}
void AddCroutonU8(benchmark::State& s) {
  run(s, [](Blocks& b, size_t n) {
    elementwise_add_crouton_u8(b.o.data(), b.in(b.a), b.in(b.b), int32_t(n), 4096, 4096, 4, -300, 8);
  });
}
void AddCroutonU16(benchmark::State& s) {
  run(s, [](Blocks& b, size_t n) {
    elementwise_add_crouton_u16(b.o.data(), b.in(b.a), b.in(b.b), int32_t(n), 16384, 16384, 13, -2048000);
  });
}
// A flat 128-channel vector (four chunks) added to every block, whole rows.
void AddFlat111dCroutonU8(benchmark::State& s) {
  run(s, [](Blocks& b, size_t n) {
    elementwise_addflat111d_crouton_u8(b.o.data(), b.in(b.a), static_cast<const uint8_t*>(b.b[0]), int32_t(n), 4,
                                       -300, 4, 0x20202020u, 0x20202020u, 8, 8);
  });
}
void SubFlatU16(benchmark::State& s) {
  run(s, [](Blocks& b, size_t n) {
    elementwise_sub_flat_u16(static_cast<uint16_t*>(b.o[0]), static_cast<const uint16_t*>(b.a[0]),
                             static_cast<const uint16_t*>(b.b[0]), int32_t(n * 1024), 16384, 16384, 13, 2048000);
  });
}
void MulCroutonU8(benchmark::State& s) {
  run(s, [](Blocks& b, size_t n) {
    elementwise_mul_crouton_u8(b.o.data(), b.in(b.a), b.in(b.b), int32_t(n), 0x4000, 0x1020, 512, 9, 3);
  });
}
void MulCroutonU16(benchmark::State& s) {
  run(s, [](Blocks& b, size_t n) {
    elementwise_mul_crouton_u16(b.o.data(), b.in(b.a), b.in(b.b), int32_t(n), 0x40000000, 0x00100010, 0x00200020,
                                512, 9, 16, 0);
  });
}
void AddFlatI32(benchmark::State& s) {
  run(s, [](Blocks& b, size_t n) {
    elementwise_add_flat_i32(static_cast<int32_t*>(b.o[0]), static_cast<const int32_t*>(b.a[0]),
                             static_cast<const int32_t*>(b.b[0]), int32_t(n * 512));
  });
}

BENCHMARK(Memcpy)->Arg(4)->Arg(64)->Arg(512);
BENCHMARK(AddCroutonU8)->Arg(4)->Arg(64)->Arg(512);
BENCHMARK(AddCroutonU16)->Arg(4)->Arg(64)->Arg(512);
BENCHMARK(AddFlat111dCroutonU8)->Arg(64);
BENCHMARK(SubFlatU16)->Arg(64);
BENCHMARK(MulCroutonU8)->Arg(64);
BENCHMARK(MulCroutonU16)->Arg(64);
BENCHMARK(AddFlatI32)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
