// The conversion and requantization kernels beside memcpy of the same output
// bytes: read each kernel's bytes per second against the Memcpy anchor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "conversion_kernels.h"

namespace {

struct Buffers {
  explicit Buffers(size_t n)
      : src(static_cast<uint8_t*>(std::aligned_alloc(128, (4 * n + 255) / 128 * 128))),
        dst(static_cast<uint8_t*>(std::aligned_alloc(128, (4 * n + 255) / 128 * 128))) {
    for (size_t i = 0; i < 4 * n; ++i) src[i] = static_cast<uint8_t>(i * 37);
    // Floats of moderate size for the quantizers.
    auto* f = reinterpret_cast<float*>(src);
    for (size_t i = 0; i < n; ++i) f[i] = static_cast<float>(i % 1000) * 0.37f - 150.0f;
    std::memset(dst, 0, 4 * n);
  }
  ~Buffers() {
    std::free(src);
    std::free(dst);
  }
  uint8_t* src;
  uint8_t* dst;
};

constexpr uint32_t kScale = 0x5A5Au | 3u << 16 | 2u << 24;
constexpr uint32_t kOffsets = 17u | 90u << 16;

template <typename F>
void run(benchmark::State& state, int64_t out_bytes, F f) {
  const size_t n = static_cast<size_t>(state.range(0));
  Buffers b(n);
  for (auto _ : state) {
    f(b, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * out_bytes * static_cast<int64_t>(n));
}

void Memcpy(benchmark::State& s) { run(s, 1, [](Buffers& b, size_t n) { std::memcpy(b.dst, b.src, n); }); }
void RequantizeFlatU8(benchmark::State& s) {
  run(s, 1, [](Buffers& b, size_t n) { requantize_flat_u8(b.dst, b.src, int32_t(n), kScale, kOffsets); });
}
void RequantizeFlatU16(benchmark::State& s) {
  run(s, 2, [](Buffers& b, size_t n) {
    requantize_flat_u16(reinterpret_cast<uint16_t*>(b.dst), reinterpret_cast<uint16_t*>(b.src), int32_t(2 * n),
                        kScale, kOffsets);
  });
}
void QuantizeSfToU8(benchmark::State& s) {
  run(s, 1, [](Buffers& b, size_t n) {
    quantize_sf_to_u8(b.dst, 0.3f, 128, reinterpret_cast<float*>(b.src), int32_t(n));
  });
}
void QuantizeSfToU16(benchmark::State& s) {
  run(s, 2, [](Buffers& b, size_t n) {
    quantize_sf_to_u16(reinterpret_cast<uint16_t*>(b.dst), 0.3f, 30000, reinterpret_cast<float*>(b.src), int32_t(n));
  });
}

}  // namespace

BENCHMARK(Memcpy)->Arg(4096)->Arg(65536);
BENCHMARK(RequantizeFlatU8)->Arg(4096)->Arg(65536);
BENCHMARK(RequantizeFlatU16)->Arg(4096)->Arg(65536);
BENCHMARK(QuantizeSfToU8)->Arg(4096)->Arg(65536);
BENCHMARK(QuantizeSfToU16)->Arg(4096)->Arg(65536);
BENCHMARK_MAIN();
