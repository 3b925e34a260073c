// Max and average pooling kernels on a 1x56x56x64 crouton plane (3x3, stride
// 2, 8 and 16 bits) beside two anchors from the same binary: a memcpy of the
// bytes the kernel reads and writes, and a plain scalar loop computing the
// same result on flat NHWC data (one multiplier per window count, as the
// kernel's table has it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pooling_kernels.h"

namespace {

// A crouton plane of h x w x d with contiguous blocks and its table.
struct Plane {
  Plane(uint32_t elem, uint32_t h, uint32_t w, uint32_t d) {
    const uint32_t cols = elem == 1 ? 8 : 4;
    rb = (h + 7) / 8;
    cb = (w + cols - 1) / cols;
    ch = (d + 31) / 32;
    bytes = size_t(rb) * cb * ch * 2048;
    data = static_cast<uint8_t*>(std::aligned_alloc(128, bytes));
    for (size_t i = 0; i < bytes; ++i) data[i] = uint8_t(i * 37 + 11);
    for (uint32_t i = 0; i < rb * cb * ch; ++i) table.push_back(uint32_t(reinterpret_cast<uintptr_t>(data + 2048 * i)));
    desc = {uint32_t(reinterpret_cast<uintptr_t>(table.data())), ch, cb * ch, w, h, d};
  }
  ~Plane() { std::free(data); }
  uint8_t* data;
  size_t bytes;
  std::vector<uint32_t> table;
  uint32_t rb, cb, ch;
  CroutonBatchDesc desc;
};

constexpr uint32_t kH = 56, kW = 56, kD = 64, kOH = 28, kOW = 28;
constexpr uint32_t kZw = 17u | 90u << 16;
constexpr uint32_t kMw = 0x5A5Au | 3u << 16 | 1u << 24;

// The bytes a pooling kernel touches: its input elements once, its output once.
void BM_PoolMemcpy(benchmark::State& s) {
  const size_t elem = size_t(s.range(0));
  std::vector<uint8_t> from((kH * kW + kOH * kOW) * kD * elem, 3), to(from.size());
  for (auto _ : s) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kOH * kOW * kD);
}

void BM_MaxPool3x3s2(benchmark::State& s) {
  const uint32_t elem = uint32_t(s.range(0));
  Plane in(elem, kH, kW, kD), out(elem, kOH, kOW, kD);
  for (auto _ : s) {
    if (elem == 1) maxpool_b_general(&out.desc, &in.desc, 0, 3, 3, 2, 2, kZw, kMw, 0, nullptr);
    else maxpool_h_general(&out.desc, &in.desc, 0, 3, 3, 2, 2, kZw, kMw, 0, nullptr);
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kOH * kOW * kD);
}

// Window maxima on flat data, requantized (Q15 product, offset, rounding
// shift) as the kernels do.
void BM_MaxPool3x3s2ScalarLoop(benchmark::State& s) {
  const uint32_t elem = uint32_t(s.range(0));
  std::vector<uint16_t> in(kH * kW * kD), out(kOH * kOW * kD);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint16_t(elem == 1 ? (i * 37 + 11) & 0xFF : i * 37 + 11);
  for (auto _ : s) {
    for (uint32_t y = 0; y < kOH; ++y)
      for (uint32_t x = 0; x < kOW; ++x)
        for (uint32_t c = 0; c < kD; ++c) {
          uint16_t m = 0;
          for (uint32_t i = 0; i < 3; ++i)
            for (uint32_t j = 0; j < 3; ++j) {
              const uint32_t r = 2 * y + i, col = 2 * x + j;
              if (r < kH && col < kW) m = std::max(m, in[(r * kW + col) * kD + c]);
            }
          const int32_t p = std::clamp(((int32_t(m) - 17) * 0x5A5A * 2 + 0x8000) >> 16, -32768, 32767);
          out[(y * kOW + x) * kD + c] = uint16_t(std::clamp((p + (90 << 3) + 4) >> 3, 0, 65535));
        }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kOH * kOW * kD);
}

void BM_AvgPool3x3s2(benchmark::State& s) {
  const uint32_t elem = uint32_t(s.range(0));
  Plane in(elem, kH, kW, kD), out(elem, kOH, kOW, kD);
  for (auto _ : s) {
    if (elem == 1) avgpoolb3x3t_stride2_11(&out.desc, &in.desc, kZw, kMw, 0);
    else avgpoolh3x3t_stride2x2_00(&out.desc, &in.desc, kZw, kMw);
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kOH * kOW * kD);
}

// Window sums with padding 1 (8 bits) or none (16 bits), the multiplier of
// each window's count from a table, the Q15 product, offset and rounding shift.
void BM_AvgPool3x3s2ScalarLoop(benchmark::State& s) {
  const uint32_t elem = uint32_t(s.range(0));
  const int32_t pad = elem == 1 ? 1 : 0;
  std::vector<uint16_t> in(kH * kW * kD), out(kOH * kOW * kD);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint16_t(elem == 1 ? (i * 37 + 11) & 0xFF : i * 37 + 11);
  int32_t mult[10];
  for (int32_t c = 0; c < 10; ++c) mult[c] = c == 0 ? 0x5A5A : (0x5A5A * 4 + c / 2) / c;
  for (auto _ : s) {
    for (int32_t y = 0; y < int32_t(kOH); ++y)
      for (int32_t x = 0; x < int32_t(kOW); ++x)
        for (uint32_t c = 0; c < kD; ++c) {
          int32_t sum = 0, count = 0;
          for (int32_t i = 0; i < 3; ++i)
            for (int32_t j = 0; j < 3; ++j) {
              const int32_t r = 2 * y - pad + i, col = 2 * x - pad + j;
              if (r >= 0 && col >= 0 && r < int32_t(kH) && col < int32_t(kW)) {
                sum += (int32_t(in[(size_t(r) * kW + size_t(col)) * kD + c]) - 17) * 2;
                ++count;
              }
            }
          const int32_t p = std::clamp(int32_t((int64_t{sum} * mult[count] * 2 + 0x8000) >> 16), -32768, 32767);
          out[(size_t(y) * kOW + size_t(x)) * kD + c] = uint16_t(std::clamp((p + (90 << 3) + 4) >> 3, 0, 65535));
        }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kOH * kOW * kD);
}

BENCHMARK(BM_PoolMemcpy)->Arg(1)->Arg(2);
BENCHMARK(BM_MaxPool3x3s2)->Arg(1)->Arg(2);
BENCHMARK(BM_MaxPool3x3s2ScalarLoop)->Arg(1)->Arg(2);
BENCHMARK(BM_AvgPool3x3s2)->Arg(1)->Arg(2);
BENCHMARK(BM_AvgPool3x3s2ScalarLoop)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
