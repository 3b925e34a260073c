// The flat window copy beside memcpy of the bytes it writes: read the ratio
// of each case's bytes per second to BM_Memcpy at the same size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "slice_pad_copy.h"

namespace {

// A 1 x 64 x 64 x D input; the output window of each case.
struct Buffers {
  explicit Buffers(size_t n)
      : in(static_cast<uint8_t*>(std::aligned_alloc(128, (n + 127) / 128 * 128))),
        out(static_cast<uint8_t*>(std::aligned_alloc(128, (n + 127) / 128 * 128))) {
    std::memset(in, 0x3C, n);
    std::memset(out, 0, n);
  }
  ~Buffers() {
    std::free(in);
    std::free(out);
  }
  uint8_t* in;
  uint8_t* out;
};

constexpr uint32_t kH = 64, kW = 64;

void run(benchmark::State& s, uint32_t d, uint32_t const q[4], uint32_t const o[4]) {
  Buffers b(size_t{kH} * kW * (d + 8));
  const uint32_t p[4] = {0, 0, 0, 0};
  const slice_pad_params prm{1, 0, b.out, b.in, 1, kH, kW, d};
  for (auto _ : s) {
    slice_pad_copy_4d(prm, p, q, o);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * o[0] * o[1] * o[2] * o[3]);
}

void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(s.range(0));
  Buffers b(n);
  for (auto _ : s) {
    std::memcpy(b.out, b.in, n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}
// Sizes of the cases below: 48x48x64, 64x64x32, 60x60x64 bytes.
BENCHMARK(BM_Memcpy)->Arg(48 * 48 * 64)->Arg(64 * 64 * 32)->Arg(60 * 60 * 64);

void BM_SpatialSlice(benchmark::State& s) {
  const uint32_t q[4] = {0, 3, 5, 0}, o[4] = {1, 48, 48, 64};
  run(s, 64, q, o);
}
void BM_DepthGather(benchmark::State& s) {
  const uint32_t q[4] = {0, 0, 0, 16}, o[4] = {1, kH, kW, 32};
  run(s, 64, q, o);
}
void BM_SliceAllFour(benchmark::State& s) {
  const uint32_t q[4] = {0, 2, 2, 4}, o[4] = {1, 60, 60, 64};
  run(s, 72, q, o);
}
BENCHMARK(BM_SpatialSlice);
BENCHMARK(BM_DepthGather);
BENCHMARK(BM_SliceAllFour);

}  // namespace

BENCHMARK_MAIN();
