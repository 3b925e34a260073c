// The 8-bit crouton multiply (same shape, 1x56x56x64: 98 blocks) beside two
// anchors from the same binary: a memcpy of the bytes it touches (two inputs
// and the output) and a plain scalar loop of the same arithmetic on flat
// bytes (zero points, the lane's Q15 product, offset, rounding shift,
// saturations).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "elementwise_kernels.h"

namespace {

constexpr uint32_t kBlocks = 7 * 7 * 2, kBytes = kBlocks * 2048;
constexpr int32_t kM = 0x5A5A, kOff = 90 << 3, kShift = 3;
constexpr uint32_t kOffsets = 17u | 30u << 8;
constexpr int32_t kKc = 17 * 30;  // the zero points' product, as the ops pass it

struct Operands {
  Operands() : a(kBytes), b(kBytes), o(kBytes), ot(kBlocks), at(kBlocks), bt(kBlocks) {
    for (uint32_t i = 0; i < kBytes; ++i) {
      a[i] = uint8_t(i * 37 + 11);
      b[i] = uint8_t(i * 53 + 3);
    }
    for (uint32_t k = 0; k < kBlocks; ++k) {
      ot[k] = o.data() + 2048 * k;
      at[k] = a.data() + 2048 * k;
      bt[k] = b.data() + 2048 * k;
    }
  }
  std::vector<uint8_t> a, b, o;
  std::vector<void*> ot;
  std::vector<const void*> at, bt;
};

void BM_MulU8Memcpy(benchmark::State& s) {
  std::vector<uint8_t> from(3 * size_t(kBytes), 1), to(from.size());
  for (auto _ : s) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes * 3);
}

void BM_MulU8Crouton(benchmark::State& s) {
  Operands x;
  for (auto _ : s) {
    elementwise_mul_crouton_u8(x.ot.data(), x.at.data(), x.bt.data(), kBlocks, kM, kOffsets, kKc, kOff, kShift);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes * 3);
}

void BM_MulU8ScalarLoop(benchmark::State& s) {
  Operands x;
  for (auto _ : s) {
    for (uint32_t i = 0; i < kBytes; ++i) {
      // The product of the offset codes as the 16-bit lane holds it.
      const int32_t t = int16_t(uint16_t((int32_t(x.a[i]) - 30) * (int32_t(x.b[i]) - 17)));
      const int32_t y = std::clamp(int32_t((2 * int64_t{t} * kM) >> 16), -32768, 32767);
      const int32_t v = std::clamp(y + kOff, -32768, 32767);
      x.o[i] = uint8_t(std::clamp((v + (1 << (kShift - 1))) >> kShift, 0, 255));
    }
    benchmark::DoNotOptimize(x.o.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes * 3);
}

BENCHMARK(BM_MulU8Memcpy);
BENCHMARK(BM_MulU8Crouton);
BENCHMARK(BM_MulU8ScalarLoop);

}  // namespace

BENCHMARK_MAIN();
