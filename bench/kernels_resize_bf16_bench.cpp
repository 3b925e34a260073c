// The bfloat16 bilinear resize kernels beside a plain scalar loop of the same
// arithmetic on a flat copy of the data: compare items per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/include/float16.h"
#include "resize_bf16_kernels.h"

namespace {

// A 16-bit crouton plane of h x w x d with contiguous blocks and its table,
// every halfword a moderate bfloat16.
struct Plane {
  Plane(uint32_t h, uint32_t w, uint32_t d) {
    // The counts round up to whole blocks of 8 rows, 4 columns and 32 channels, 2048 bytes each. A
    // 33 x 33 x 64 input gives rb = 5, cb = 9, ch = 2, so 90 blocks. The byte count stays a
    // multiple of the 128-byte alignment, as aligned_alloc expects.
    const uint32_t rb = (h + 7) / 8, cb = (w + 3) / 4, ch = (d + 31) / 32;
    data = static_cast<uint16_t*>(std::aligned_alloc(128, size_t(rb) * cb * ch * 2048));
    // The bit patterns run from 0x3F00 (0.5) to 0x3FFF (just under 2), so no zero, infinity or NaN
    // enters the timing.
    for (size_t i = 0; i < size_t(rb) * cb * ch * 1024; ++i) data[i] = uint16_t(0x3F00 + (i * 37) % 0x100);
    for (uint32_t i = 0; i < rb * cb * ch; ++i) table.push_back(uint32_t(reinterpret_cast<uintptr_t>(data + 1024 * i)));
    // desc keeps the address of the vector's storage, so the table must be complete here and must
    // not grow later, since a reallocation would leave desc pointing at freed memory.
    desc = {uint32_t(reinterpret_cast<uintptr_t>(table.data())), ch, cb * ch, w, h, d};
  }
  ~Plane() { std::free(data); }
  uint16_t* data;
  std::vector<uint32_t> table;
  CroutonBatchDesc desc;
};

constexpr uint32_t kH = 64, kW = 64, kD = 64;

// A bfloat16 is the upper half of a float, so the shift widens it exactly: 0x3F80 becomes
// 0x3F800000, which is 1.0.
inline float widen(uint16_t h) { return std::bit_cast<float>(uint32_t{h} << 16); }
inline float lerp(float a, float b, float w) { return a + w * (b - a); }

std::vector<uint16_t> flat(uint32_t n) {
  std::vector<uint16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint16_t(0x3F00 + (i * 37) % 0x100);
  return v;
}

void BfGeneral(benchmark::State& s) {
  Plane in(kH / 2 + 1, kW / 2 + 1, kD), out(kH, kW, kD);
  // The step is 32.32 fixed point, so 1 << 31 is half an input pixel per output pixel. The last
  // output row, 63, lands at 31.5 and needs input rows 31 and 32, hence the extra row and column
  // in the input.
  const int64_t step = int64_t(1) << 31;
  for (auto _ : s) {
    resizebilin_bf_general(&out.desc, &in.desc, step, step, 0, 0);
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

// The same grid on flat (h, w, d) arrays.
void BfGeneralScalarLoop(benchmark::State& s) {
  const uint32_t ih = kH / 2 + 1, iw = kW / 2 + 1;
  const auto in = flat(ih * iw * kD);
  std::vector<uint16_t> out(kH * kW * kD);
  for (auto _ : s) {
    for (uint32_t y = 0; y < kH; ++y) {
      // The upper 32 bits are the input row and the lower 32 the fraction. For y = 3 the sum is
      // 0x180000400: row 1, fraction just above one half. The cast must come before the shift, or
      // the upper bits are lost.
      const uint64_t yc = (uint64_t(y) << 31) + 0x400;
      const uint32_t r = uint32_t(yc >> 32), r1 = std::min(r + 1, ih - 1);
      // The top 23 fraction bits become the mantissa of a float in [1, 2), and subtracting 1
      // leaves a weight in [0, 1) without an integer-to-float conversion.
      const float fy = std::bit_cast<float>(0x3F800000u | (uint32_t(yc) >> 9)) - 1.0f;
      for (uint32_t x = 0; x < kW; ++x) {
        const uint64_t xc = (uint64_t(x) << 31) + 0x400;
        const uint32_t c = uint32_t(xc >> 32), c1 = std::min(c + 1, iw - 1);
        const float fx = std::bit_cast<float>(0x3F800000u | (uint32_t(xc) >> 9)) - 1.0f;
        for (uint32_t d = 0; d < kD; ++d) {
          const float top = lerp(widen(in[(r * iw + c) * kD + d]), widen(in[(r * iw + c1) * kD + d]), fx);
          const float bot = lerp(widen(in[(r1 * iw + c) * kD + d]), widen(in[(r1 * iw + c1) * kD + d]), fx);
          // Both width blends and the height blend stay in float, so each output is rounded to
          // bfloat16 once.
          out[(y * kW + x) * kD + d] = float_to_bf16_rne(std::bit_cast<uint32_t>(lerp(top, bot, fy)));
        }
      }
    }
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

void BfHpcX2(benchmark::State& s) {
  Plane in(kH / 2, kW / 2, kD), out(kH, kW, kD);
  for (auto _ : s) {
    resizebilin_bf_hpc_x2(&out.desc, &in.desc, 0, 0);
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

void BfHpcX2ScalarLoop(benchmark::State& s) {
  const uint32_t ih = kH / 2, iw = kW / 2;
  const auto in = flat(ih * iw * kD);
  // hz holds the widened rows already rounded to bfloat16, so this loop rounds twice per output,
  // unlike the general one.
  std::vector<uint16_t> hz(ih * kW * kD), out(kH * kW * kD);
  auto nb = [](float f) { return float_to_bf16_rne(std::bit_cast<uint32_t>(f)); };
  for (auto _ : s) {
    for (uint32_t r = 0; r < ih; ++r)
      for (uint32_t x = 0; x < kW; ++x) {
        // Pixel centres are aligned: x = 5 samples at 2.25, a quarter of the way from column 2 to
        // 3, and x = 4 at 1.75, three quarters from 1 to 2. At the borders the missing neighbour
        // is the edge column itself, so the blend returns it unchanged.
        const uint32_t w = x / 2, wp = w ? w - 1 : 0, wn = std::min(w + 1, iw - 1);
        for (uint32_t d = 0; d < kD; ++d) {
          const float a = widen(in[(r * iw + wp) * kD + d]), b = widen(in[(r * iw + w) * kD + d]),
                      c = widen(in[(r * iw + wn) * kD + d]);
          hz[(r * kW + x) * kD + d] = x % 2 ? nb(lerp(b, c, 0.25f)) : nb(lerp(a, b, 0.75f));
        }
      }
    for (uint32_t y = 0; y < kH; ++y) {
      // The height pass repeats the same weights on whole rows of hz, which must be complete first
      // because an output row may need the row below.
      const uint32_t h = y / 2, hp = h ? h - 1 : 0, hn = std::min(h + 1, ih - 1);
      for (uint32_t i = 0; i < kW * kD; ++i) {
        const float m = widen(hz[h * kW * kD + i]);
        out[y * kW * kD + i] = y % 2 ? nb(lerp(m, widen(hz[hn * kW * kD + i]), 0.25f))
                                     : nb(lerp(widen(hz[hp * kW * kD + i]), m, 0.75f));
      }
    }
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

}  // namespace

BENCHMARK(BfGeneral);
BENCHMARK(BfGeneralScalarLoop);
BENCHMARK(BfHpcX2);
BENCHMARK(BfHpcX2ScalarLoop);
BENCHMARK_MAIN();
