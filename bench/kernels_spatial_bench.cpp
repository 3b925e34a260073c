// Pooling, depthwise, batch-norm and resize kernels beside a plain scalar loop of the same
// arithmetic on a flat copy of the data, and nearest x2 beside memcpy of its
// output bytes: compare each kernel's items per second with its anchor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "depthwise_kernels.h"
#include "normalization_kernels.h"
#include "pooling_kernels.h"
#include "resize_kernels.h"

namespace {

// A crouton plane of h x w x d with contiguous blocks and its table.
struct Plane {
  // A block is 2048 bytes in both layouts: 8 rows x 8 columns x 32 channels of one byte, or 8 x 4
  // x 32 of two bytes. Each dimension rounds up to whole blocks, so a 66 x 66 x 64 plane of
  // two-byte values takes 9 x 17 x 2 = 306 blocks.
  Plane(uint32_t elem, uint32_t h, uint32_t w, uint32_t d) {
    const uint32_t cols = elem == 1 ? 8 : 4;
    rb = (h + 7) / 8;
    cb = (w + cols - 1) / cols;
    ch = (d + 31) / 32;
    data = static_cast<uint8_t*>(std::aligned_alloc(128, size_t(rb) * cb * ch * 2048));
    for (size_t i = 0; i < size_t(rb) * cb * ch * 2048; ++i) data[i] = uint8_t(i * 37 + 11);
    for (uint32_t i = 0; i < rb * cb * ch; ++i) table.push_back(uint32_t(reinterpret_cast<uintptr_t>(data + 2048 * i)));
    // Blocks run by row, then column, then channel group: ch entries lead to the next column and
    // cb * ch to the next row, 2 and 16 for 64 x 64 x 64 bytes. The table's address is taken after
    // the last push_back, because growth would move the entries.
    desc = {uint32_t(reinterpret_cast<uintptr_t>(table.data())), ch, cb * ch, w, h, d};
  }
  ~Plane() { std::free(data); }
  uint8_t* data;
  std::vector<uint32_t> table;
  uint32_t rb, cb, ch;
  CroutonBatchDesc desc;
};

constexpr uint32_t kZw = 17u | 90u << 16;
// The scalar loops repeat these fields as literals: 0x5A5A as multiplier, 3 as rounding right
// shift, 1 as the doubling before the multiply. The pooling loop does the same with 17 and 90 from
// kZw, so a change here has to be made there too.
constexpr uint32_t kMw = 0x5A5Au | 3u << 16 | 1u << 24;
constexpr uint32_t kH = 64, kW = 64, kD = 64;

void AvgPool3x3Stride2(benchmark::State& s) {
  Plane in(1, kH, kW, kD), out(1, kH / 2, kW / 2, kD);
  for (auto _ : s) {
    avgpoolb3x3t_stride2x2_00(&out.desc, &in.desc, kZw, kMw);
    benchmark::ClobberMemory();
  }
  // Items are output values, 32 x 32 x 64 = 65,536 per iteration, not input values read.
  s.SetItemsProcessed(int64_t(s.iterations()) * (kH / 2) * (kW / 2) * kD);
}

// The same window sums and requantization on flat NHWC bytes, one multiplier.
void AvgPool3x3Stride2ScalarLoop(benchmark::State& s) {
  std::vector<uint8_t> in(kH * kW * kD, 7), out((kH / 2) * (kW / 2) * kD);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 37 + 11);
  for (auto _ : s) {
    for (uint32_t y = 0; y < kH / 2; ++y)
      for (uint32_t x = 0; x < kW / 2; ++x)
        for (uint32_t c = 0; c < kD; ++c) {
          int32_t sum = 0;
          for (uint32_t i = 0; i < 3; ++i)
            for (uint32_t j = 0; j < 3; ++j) {
              const uint32_t r = 2 * y + i, col = 2 * x + j;
              // At y = 31 the window covers rows 62 to 64, and row 64 is skipped. A skipped cell
              // adds nothing, just like an input equal to 17, and the multiplier stays the same
              // for edge windows.
              if (r < kH && col < kW) sum += (int32_t(in[(r * kW + col) * kD + c]) - 17) * 2;
            }
          // With nine inputs of 27 the sum is 9 * 10 * 2 = 180 and p is 127, in eighths of an
          // output step. Adding 90 << 3 gives 847, and the rounded shift yields 106. The largest
          // sum, 4284, gives p = 3024, so only the final clamp to a byte can take effect here.
          const int32_t p = std::clamp((2 * sum * 0x5A5A + 0x8000) >> 16, -32768, 32767);
          const int32_t q = std::clamp(p + (90 << 3), -32768, 32767);
          out[(y * (kW / 2) + x) * kD + c] = uint8_t(std::clamp((q + 4) >> 3, 0, 255));
        }
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * (kH / 2) * (kW / 2) * kD);
}

void BatchNormH(benchmark::State& s) {
  Plane in(2, kH, kW, kD), out(2, kH, kW, kD);
  std::vector<int16_t> w(64 * 2, 300);
  std::vector<int32_t> b(64, -5000);
  for (auto _ : s) {
    batchnorm_h_w1x1x1xd(&out.desc, &in.desc, kMw, w.data(), b.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

void BatchNormHScalarLoop(benchmark::State& s) {
  std::vector<uint16_t> in(kH * kW * kD), out(in.size());
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint16_t(i * 37 + 11);
  std::vector<int16_t> w(kD, 300);
  std::vector<int32_t> b(kD, -5000);
  for (auto _ : s) {
    for (size_t i = 0; i < in.size(); ++i) {
      const uint32_t c = uint32_t(i % kD);
      // The shift goes through uint32_t because the sum can be negative. An input of 1000 gives
      // 295,000, doubled to 590,000; the next product needs 64 bits, and the output is 52,058.
      // Inputs up to 16 leave the sum negative and end as 0.
      const int32_t q = int32_t(uint32_t(int32_t(in[i]) * w[c] + b[c]) << 1);
      const int64_t p = std::clamp<int64_t>((2 * int64_t{q} * 0x5A5A + 0x8000) >> 16, INT32_MIN, INT32_MAX);
      out[i] = uint16_t(std::clamp<int64_t>((p + 4) >> 3, 0, 65535));
    }
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

void DepthwiseH3x3(benchmark::State& s) {
  // There is no padding: the input is two rows and two columns larger than the output, so each 3x3
  // window lies inside it.
  Plane in(2, kH + 2, kW + 2, kD), out(2, kH, kW, kD);
  std::vector<uint8_t> w(2 * 3 * 128, 0x21);
  std::vector<int32_t> p(2 * 64, 0);
  // Each group of 64 words holds 32 words that pack the multiplier with a left shift of 2, then 32
  // start values of -7000. The scalar loop uses the same numbers, with 33 (0x21) for every tap.
  for (uint32_t i = 0; i < 2 * 64; ++i) p[i] = (i % 64) < 32 ? int32_t(0x5A5Au << 16 | 2) : -7000;
  for (auto _ : s) {
    dwconvhbh3x3t_stride1(&out.desc, &in.desc, w.data(), p.data(), 4, 0);
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

// The same accumulate and requantization on flat NHWC values.
void DepthwiseH3x3ScalarLoop(benchmark::State& s) {
  const uint32_t ih = kH + 2, iw = kW + 2;
  std::vector<uint16_t> in(ih * iw * kD), out(kH * kW * kD);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint16_t(i * 37 + 11);
  std::vector<int32_t> taps(9 * kD, 33);
  for (auto _ : s) {
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x)
        for (uint32_t c = 0; c < kD; ++c) {
          int32_t acc = -7000;
          for (uint32_t ky = 0; ky < 3; ++ky)
            for (uint32_t kx = 0; kx < 3; ++kx) acc += taps[(ky * 3 + kx) * kD + c] * in[((y + ky) * iw + x + kx) * kD + c];
          const int64_t t = int64_t(int32_t(uint32_t(acc) << 2));
          // Nine inputs of 1000 accumulate to 290,000, shifted left to 1,160,000. The multiply
          // gives p = 818,811, and the rounded shift by 4 gives 51,176.
          const int64_t p = std::clamp<int64_t>((0x5A5A * t) >> 15, INT32_MIN, INT32_MAX);
          out[(y * kW + x) * kD + c] = uint16_t(std::clamp<int64_t>((p + 8) >> 4, 0, 65535));
        }
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

void ResizeBilinX2(benchmark::State& s) {
  Plane in(1, kH / 2, kW / 2, kD), out(1, kH, kW, kD);
  for (auto _ : s) {
    resizebilin_b_x2(&out.desc, &in.desc, 0);
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

void ResizeBilinX2ScalarLoop(benchmark::State& s) {
  const uint32_t ih = kH / 2, iw = kW / 2;
  std::vector<uint8_t> in(ih * iw * kD), out(kH * kW * kD);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 37 + 11);
  for (auto _ : s) {
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) {
        // Even output positions fall on a source pixel and odd ones halfway to the next. At the
        // last row or column the neighbour is clamped to the pixel itself, so the edge value
        // repeats.
        const uint32_t r = y / 2, c = x / 2, r1 = std::min(r + 1, ih - 1), c1 = std::min(c + 1, iw - 1);
        // Each pair of weights sums to 2, so the four products weigh 4 in total and v is at most
        // 1020, which needs no clamp after the shift. On an even row, an odd column between 10 and
        // 20 gives (2 * 30 + 2) >> 2 = 15.
        const uint32_t a = 2 - y % 2, bb = y % 2, e = 2 - x % 2, f = x % 2;
        for (uint32_t ch = 0; ch < kD; ++ch) {
          const uint32_t v = a * (e * in[(r * iw + c) * kD + ch] + f * in[(r * iw + c1) * kD + ch]) +
                             bb * (e * in[(r1 * iw + c) * kD + ch] + f * in[(r1 * iw + c1) * kD + ch]);
          out[(y * kW + x) * kD + ch] = uint8_t((v + 2) >> 2);
        }
      }
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

void ResizeNearX2(benchmark::State& s) {
  Plane in(1, kH / 2, kW / 2, kD), out(1, kH, kW, kD);
  for (auto _ : s) {
    resizenear_b_x2(&out.desc, &in.desc, 0);
    benchmark::ClobberMemory();
  }
  // Bytes are counted here instead of items so that the rate lines up with the memcpy anchor,
  // 262,144 output bytes per iteration in both.
  s.SetBytesProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

void MemcpyOfNearX2Output(benchmark::State& s) {
  std::vector<uint8_t> a(kH * kW * kD, 3), b(a.size());
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kH * kW * kD);
}

}  // namespace

BENCHMARK(AvgPool3x3Stride2);
BENCHMARK(AvgPool3x3Stride2ScalarLoop);
BENCHMARK(BatchNormH);
BENCHMARK(BatchNormHScalarLoop);
BENCHMARK(DepthwiseH3x3);
BENCHMARK(DepthwiseH3x3ScalarLoop);
BENCHMARK(ResizeBilinX2);
BENCHMARK(ResizeBilinX2ScalarLoop);
BENCHMARK(ResizeNearX2);
BENCHMARK(MemcpyOfNearX2Output);
BENCHMARK_MAIN();
