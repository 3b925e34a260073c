// The float16 fixed-ratio bilinear kernels beside a plain scalar loop of the
// same arithmetic on flat copies of the data, and memcpy of the output's
// bytes: compare items (output elements) per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/include/float16.h"
#include "resize_fp16_kernels.h"

namespace {

// A float16 crouton plane of h x w x d with contiguous blocks and its table.
struct Plane {
  Plane(uint32_t h, uint32_t w, uint32_t d) {
    const uint32_t rb = (h + 7) / 8, cb = (w + 3) / 4, ch = (d + 31) / 32;
    data = static_cast<uint16_t*>(std::aligned_alloc(128, size_t(rb) * cb * ch * 2048));
    // The values run from 0x3800 (0.5) to 0x3BFF (just under 1), all normal float16 numbers. As 37
    // is odd, the pattern repeats only after 1024 elements, so every block holds the same 1024
    // values.
    for (size_t i = 0; i < size_t(rb) * cb * ch * 1024; ++i) data[i] = uint16_t(0x3800 + (i * 37) % 0x400);
    for (uint32_t i = 0; i < rb * cb * ch; ++i) table.push_back(uint32_t(reinterpret_cast<uintptr_t>(data + 1024 * i)));
    // The descriptor refers to the vector's storage by address, so it is filled last and the table
    // must keep its size from then on.
    desc = {uint32_t(reinterpret_cast<uintptr_t>(table.data())), ch, cb * ch, w, h, d};
  }
  ~Plane() { std::free(data); }
  uint16_t* data;
  std::vector<uint32_t> table;
  CroutonBatchDesc desc;
};

constexpr uint32_t kH = 64, kW = 64, kD = 64;

inline float v16(uint16_t h) { return static_cast<float>(Float16::from_bits(h)); }
inline uint16_t h16(float f) { return Float16(f).bits(); }

// This is the same value sequence as in Plane, but laid out by (h, w, d). A given coordinate
// therefore holds a different value in the two layouts, and outputs cannot be compared element by
// element.
std::vector<uint16_t> flat(uint32_t n) {
  std::vector<uint16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint16_t(0x3800 + (i * 37) % 0x400);
  return v;
}

// N is the upscale ratio in both directions. Only 2, 4 and 8 reach a kernel; another value would
// compile and time an empty loop. It must also divide 64 for the input to match the output.
template <int N>
void Up(benchmark::State& s) {
  Plane in(kH / N, kW / N, kD), out(kH, kW, kD);
  for (auto _ : s) {
    // N is a compile-time constant, so these tests cost nothing inside the timed loop.
    if (N == 2) resizebilin_hf_x2(&out.desc, &in.desc, 0);
    if (N == 4) resizebilin_hf_x4(&out.desc, &in.desc, 0);
    if (N == 8) resizebilin_hf_x8(&out.desc, &in.desc, 0);
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

// x4 on flat (h, w, d) arrays: rows by weights 0, 1/4, 1/2, 3/4, one rounding.
void X4ScalarLoop(benchmark::State& s) {
  const uint32_t ih = kH / 4, iw = kW / 4;
  const auto in = flat(ih * iw * kD);
  std::vector<uint16_t> out(kH * kW * kD);
  for (auto _ : s) {
    for (uint32_t y = 0; y < kH; ++y) {
      // Output row y samples at y / 4 with no half-pixel shift. Row 7 blends rows 1 and 2 with
      // weight 0.75, while rows 60 to 63 have r = 15 and r1 clamped to 15, so they repeat the last
      // input row.
      const uint32_t r = y / 4, r1 = std::min(r + 1, ih - 1);
      const float wy = float(y % 4) / 4;
      for (uint32_t x = 0; x < kW; ++x) {
        const uint32_t c = x / 4, c1 = std::min(c + 1, iw - 1);
        const float wx = float(x % 4) / 4;
        for (uint32_t d = 0; d < kD; ++d) {
          const float a = v16(in[(r * iw + c) * kD + d]), b = v16(in[(r * iw + c1) * kD + d]);
          const float e = v16(in[(r1 * iw + c) * kD + d]), g = v16(in[(r1 * iw + c1) * kD + d]);
          const float t = a + wx * (b - a), u = e + wx * (g - e);
          // t and u are still floats here, so narrowing to float16 happens only at this store.
          out[(y * kW + x) * kD + d] = h16((1 - wy) * t + wy * u);
        }
      }
    }
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

// Both variants get the same plane sizes and arguments, so their rates can be compared directly.
template <bool EightRows>
void HpcX2(benchmark::State& s) {
  Plane in(kH / 2, kW / 2, kD), out(kH, kW, kD);
  for (auto _ : s) {
    if (EightRows) resizebilin_hf_hpc_x2_8row(&out.desc, &in.desc, 0, 0);
    else resizebilin_hf_hpc_x2(&out.desc, &in.desc, 0, 0);
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

void HpcX2ScalarLoop(benchmark::State& s) {
  const uint32_t ih = kH / 2, iw = kW / 2;
  const auto in = flat(ih * iw * kD);
  // The width pass stores its result as float16, ih rows at full output width, and the height pass
  // reads it back. Each output is thus narrowed twice, and merging the passes in float would
  // change the arithmetic.
  std::vector<uint16_t> hz(ih * kW * kD), out(kH * kW * kD);
  for (auto _ : s) {
    for (uint32_t r = 0; r < ih; ++r)
      for (uint32_t x = 0; x < kW; ++x) {
        // Odd x takes a quarter step from its own column towards the next, even x three quarters
        // of the way from the previous column to its own. For x = 0, wp equals w, so the
        // difference is zero and the edge value passes through.
        const uint32_t w = x / 2, wp = w ? w - 1 : 0, wn = std::min(w + 1, iw - 1);
        for (uint32_t d = 0; d < kD; ++d) {
          const float a = v16(in[(r * iw + wp) * kD + d]), b = v16(in[(r * iw + w) * kD + d]),
                      c = v16(in[(r * iw + wn) * kD + d]);
          hz[(r * kW + x) * kD + d] = x % 2 ? h16(b + 0.25f * (c - b)) : h16(a + 0.75f * (b - a));
        }
      }
    for (uint32_t y = 0; y < kH; ++y) {
      const uint32_t h = y / 2, hp = h ? h - 1 : 0, hn = std::min(h + 1, ih - 1);
      for (uint32_t i = 0; i < kW * kD; ++i) {
        // The middle row takes part in both cases: as the start of the blend for odd y, and as its
        // end for even y.
        const float m = v16(hz[h * kW * kD + i]);
        out[y * kW * kD + i] = y % 2 ? h16(m + 0.25f * (v16(hz[hn * kW * kD + i]) - m))
                                     : h16(v16(hz[hp * kW * kD + i]) + 0.75f * (m - v16(hz[hp * kW * kD + i])));
      }
    }
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

void XHalf(benchmark::State& s) {
  // The input is 128 x 128, four times the output's elements, yet the rate counts outputs only.
  // Keep that in mind when reading it beside the upscales.
  Plane in(2 * kH, 2 * kW, kD), out(kH, kW, kD);
  for (auto _ : s) {
    resizebilin_hf_xhalf(&out.desc, &in.desc, 0, 0);
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

// The output's bytes copied.
void Memcpy(benchmark::State& s) {
  // This moves 524288 bytes per iteration, the size of the output alone; the bytes a kernel reads
  // from its input are not included.
  std::vector<uint16_t> a(kH * kW * kD, 1), b(kH * kW * kD);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), a.size() * 2);
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

}  // namespace

BENCHMARK(Up<2>);
BENCHMARK(Up<4>);
BENCHMARK(Up<8>);
BENCHMARK(X4ScalarLoop);
BENCHMARK(HpcX2<false>);
BENCHMARK(HpcX2<true>);
BENCHMARK(HpcX2ScalarLoop);
BENCHMARK(XHalf);
BENCHMARK(Memcpy);
BENCHMARK_MAIN();
