// tolm_v73_convbbb1x1_stride1 on the host Tolm unit, 8x8x256 -> 256 and
// 64x64x256 -> 256, beside a plain scalar multiply-accumulate loop over the same
// products (flat int32 sums, then one conversion per output) from this binary;
// tolm_v73_convbbb_stride1 and tolm_v73_convbbb_stride2 3x3 on 32x32x64 -> 64
// beside scalar convolution loops; tolm_convf16_5x5_stride1 on 32x32x64 -> 64
// and tolm_convf16_stride2 3x3 on the phases of 33x33x64 -> 16x16x64 and
// tolm_convf16_1x1_stride1 on 32x32x64 -> 64, each beside a scalar float32
// loop. Items per second count multiply-accumulates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/aligned_bytes.h"
#include "bench_tolm_convs.h"
#include "tolm_kernels.h"
#include "tolm_params.h"
#include "weight_layout.h"

namespace {

using namespace zp_bench;

void BM_TolmConvbbb1x1(benchmark::State& state) {
  Conv c(uint32_t(state.range(0)));
  for (auto _ : state) {
    tolm_v73_convbbb1x1_stride1(&c.od, &c.id, c.weights.data(), c.bias.data(), &c.params, c.conv);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * c.hw * c.hw * kIn * kOut);
}

// Anchor: the same products as a flat scalar loop.
void BM_ScalarMac(benchmark::State& state) {
  const uint32_t hw = uint32_t(state.range(0)), n = hw * hw;
  std::vector<uint8_t> act(size_t(n) * kIn);
  std::vector<int8_t> w(size_t(kIn) * kOut);
  std::vector<uint8_t> out(size_t(n) * kOut);
  for (size_t i = 0; i < act.size(); ++i) act[i] = uint8_t(i * 131 + 7);
  for (size_t i = 0; i < w.size(); ++i) w[i] = int8_t(i * 97 + 3);
  std::vector<int32_t> acc(kOut);
  for (auto _ : state) {
    for (uint32_t p = 0; p < n; ++p) {
      std::fill(acc.begin(), acc.end(), 0);
      const uint8_t* a = act.data() + size_t(p) * kIn;
      for (uint32_t i = 0; i < kIn; ++i) {
        const int32_t x = a[i];
        const int8_t* wi = w.data() + size_t(i) * kOut;
        for (uint32_t o = 0; o < kOut; ++o) acc[o] += x * wi[o];
      }
      for (uint32_t o = 0; o < kOut; ++o) out[size_t(p) * kOut + o] = mxconvert_to_u8(acc[o], 1000, 0x3800);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n * kIn * kOut);
}

void BM_TolmConvbbb3x3Stride2(benchmark::State& state) {
  Conv3s2 c;
  for (auto _ : state) {
    tolm_v73_convbbb_stride2(&c.od, &c.id, c.weights.data(), c.bias.data(), &c.params, c.conv);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kMacs2);
}

// Anchor: a plain scalar 3x3 stride-2 convolution loop.
void BM_ScalarConv3x3Stride2(benchmark::State& state) {
  std::vector<uint8_t> act(size_t(kIn2) * kIn2 * kC3);
  std::vector<int8_t> w(size_t(9) * kC3 * kC3);
  std::vector<uint8_t> out(size_t(kOut2) * kOut2 * kC3);
  for (size_t i = 0; i < act.size(); ++i) act[i] = uint8_t(i * 131 + 7);
  for (size_t i = 0; i < w.size(); ++i) w[i] = int8_t(i * 97 + 3);
  std::vector<int32_t> acc(kC3);
  for (auto _ : state) {
    for (uint32_t y = 0; y < kOut2; ++y)
      for (uint32_t x = 0; x < kOut2; ++x) {
        std::fill(acc.begin(), acc.end(), 0);
        for (uint32_t t = 0; t < 9; ++t) {
          const uint8_t* a = act.data() + (size_t(2 * y + t / 3) * kIn2 + 2 * x + t % 3) * kC3;
          for (uint32_t i = 0; i < kC3; ++i) {
            const int32_t v = a[i];
            const int8_t* wi = w.data() + (size_t(t) * kC3 + i) * kC3;
            for (uint32_t o = 0; o < kC3; ++o) acc[o] += v * wi[o];
          }
        }
        for (uint32_t o = 0; o < kC3; ++o) out[(size_t(y) * kOut2 + x) * kC3 + o] = mxconvert_to_u8(acc[o], 1000, 0x3800);
      }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kMacs2);
}

void BM_TolmConvbbb3x3Stride1(benchmark::State& state) {
  Conv3 c;
  for (auto _ : state) {
    tolm_v73_convbbb_stride1(&c.od, &c.id, c.weights.data(), c.bias.data(), &c.params, c.conv);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kMacs3);
}

// Anchor: a plain scalar 3x3 convolution loop, one conversion per output.
void BM_ScalarConv3x3(benchmark::State& state) {
  std::vector<uint8_t> act(size_t(kIn3) * kIn3 * kC3);
  std::vector<int8_t> w(size_t(9) * kC3 * kC3);
  std::vector<uint8_t> out(size_t(kOut3) * kOut3 * kC3);
  for (size_t i = 0; i < act.size(); ++i) act[i] = uint8_t(i * 131 + 7);
  for (size_t i = 0; i < w.size(); ++i) w[i] = int8_t(i * 97 + 3);
  std::vector<int32_t> acc(kC3);
  for (auto _ : state) {
    for (uint32_t y = 0; y < kOut3; ++y)
      for (uint32_t x = 0; x < kOut3; ++x) {
        std::fill(acc.begin(), acc.end(), 0);
        for (uint32_t t = 0; t < 9; ++t) {
          const uint8_t* a = act.data() + (size_t(y + t / 3) * kIn3 + x + t % 3) * kC3;
          for (uint32_t i = 0; i < kC3; ++i) {
            const int32_t v = a[i];
            const int8_t* wi = w.data() + (size_t(t) * kC3 + i) * kC3;
            for (uint32_t o = 0; o < kC3; ++o) acc[o] += v * wi[o];
          }
        }
        for (uint32_t o = 0; o < kC3; ++o) out[(size_t(y) * kOut3 + x) * kC3 + o] = mxconvert_to_u8(acc[o], 1000, 0x3800);
      }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kMacs3);
}

// Float16 input and output tiles: small float16 values (exponent field
// 12-13) in the input, and the block tables of both.
struct F16Tiles {
  F16Tiles(uint32_t in_tiles, uint32_t out_tiles) {
    in = static_cast<uint8_t*>(std::aligned_alloc(2048, size_t(in_tiles) * 2048));
    out = static_cast<uint8_t*>(std::aligned_alloc(2048, size_t(out_tiles) * 2048));
    for (size_t i = 0; i < size_t(in_tiles) * 2048; i += 2) {
      in[i] = uint8_t(i * 37 + 5);
      in[i + 1] = uint8_t(0x30 + (i >> 4) % 8);
    }
    for (uint32_t i = 0; i < in_tiles; ++i) in_table.push_back(uint32_t(reinterpret_cast<uintptr_t>(in + 2048 * i)));
    for (uint32_t i = 0; i < out_tiles; ++i) out_table.push_back(uint32_t(reinterpret_cast<uintptr_t>(out + 2048 * i)));
  }
  ~F16Tiles() {
    std::free(in);
    std::free(out);
  }
  uint32_t in_addr() const { return uint32_t(reinterpret_cast<uintptr_t>(in_table.data())); }
  uint32_t out_addr() const { return uint32_t(reinterpret_cast<uintptr_t>(out_table.data())); }
  uint8_t* in;
  uint8_t* out;
  std::vector<uint32_t> in_table, out_table;
};

// An f x f float16 filter of c x c channels as flat source weights.
std::vector<uint16_t> f16_filter(uint32_t f, uint32_t c) {
  std::vector<uint16_t> src(size_t(f) * f * c * c);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint16_t(0x2800 + (i * 97) % 0x400);
  return src;
}

// Anchor: a plain scalar f x f convolution loop in float32 over an iw x iw x
// c image at the stride, one rounding to float16 (the top half of the
// float's bits) per output.
void scalar_f16_conv(benchmark::State& state, uint32_t f, uint32_t stride, uint32_t iw, uint32_t ow, uint32_t c,
                     int64_t macs) {
  std::vector<float> act(size_t(iw) * iw * c), w(size_t(f) * f * c * c), acc(c);
  std::vector<uint16_t> out(size_t(ow) * ow * c);
  for (size_t i = 0; i < act.size(); ++i) act[i] = float(int(i % 17) - 8) / 64.0f;
  for (size_t i = 0; i < w.size(); ++i) w[i] = float(int(i % 13) - 6) / 128.0f;
  for (auto _ : state) {
    for (uint32_t y = 0; y < ow; ++y)
      for (uint32_t x = 0; x < ow; ++x) {
        std::fill(acc.begin(), acc.end(), 1.0f);
        for (uint32_t t = 0; t < f * f; ++t) {
          const float* a = act.data() + (size_t(stride * y + t / f) * iw + stride * x + t % f) * c;
          for (uint32_t i = 0; i < c; ++i) {
            const float v = a[i];
            const float* wi = w.data() + (size_t(t) * c + i) * c;
            for (uint32_t o = 0; o < c; ++o) acc[o] += v * wi[o];
          }
        }
        for (uint32_t o = 0; o < c; ++o) {
          uint32_t bits;
          std::memcpy(&bits, &acc[o], 4);
          out[(size_t(y) * ow + x) * c + o] = uint16_t(bits >> 16);
        }
      }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * macs);
}

// Float16 5x5 stride 1, a 32x32x64 input whose first row is row 4 of its
// block (the rows-above form) -> 28x28x64, beside a scalar float32 loop.
constexpr uint32_t kF5In = 32, kF5Out = 28, kF5C = 64, kF5Off = 4;

struct ConvF16x5 {
  static constexpr uint32_t irb = (kF5Off + kF5In + 7) / 8, icb = kF5In / 4, orb = (kF5Out + 7) / 8,
                            ocb = kF5Out / 4, d = kF5C / 32;
  ConvF16x5() : tiles(irb * icb * d, orb * ocb * d) {
    const std::vector<uint16_t> src = f16_filter(5, kF5C);
    weights.resize(src.size() * 2 + 4096);
    w2h_prepare_weight_chunks_16(src.data(), weights.data(), 5, 5, kF5C, kF5C, 0, 4);
    for (uint32_t k = 0; k < kF5C; ++k) bias.push_back(uint32_t(0x3C00) << 16);
    set_tolm_params_stride1(&params, 0x70F, 5, 5, kF5C, 0, 8 - kF5Off, 8);
    od = {tiles.out_addr(), d, ocb * d, kF5Out, kF5Out, kF5C};
    id = {tiles.in_addr(), d, icb * d, kF5In, kF5Off + kF5In, kF5C};
  }
  F16Tiles tiles;
  std::vector<uint32_t> bias;
  zp_test::BlockBytes weights;  // weight runs on block boundaries
  tolm_params params{};
  CroutonBatchDesc od{}, id{};
};

constexpr int64_t kMacsF5 = int64_t{kF5Out} * kF5Out * 25 * kF5C * kF5C;

void BM_TolmConvf16_5x5(benchmark::State& state) {
  ConvF16x5 c;
  for (auto _ : state) {
    tolm_convf16_5x5_stride1(&c.od, &c.id, c.weights.data(), c.bias.data(), &c.params);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kMacsF5);
}

void BM_ScalarConvF16_5x5(benchmark::State& state) { scalar_f16_conv(state, 5, 1, kF5In, kF5Out, kF5C, kMacsF5); }

// Float16 3x3 stride 2: the space-to-depth phases of a 33x33x64 image
// (17x17x256, four phase entries per input chunk) -> 16x16x64, weights from
// the parity packer, beside a scalar float32 loop of the same products.
constexpr uint32_t kFs2Out = 16, kFs2Ph = 17, kFs2C = 64;

struct ConvF16s2 {
  static constexpr uint32_t irb = (kFs2Ph + 7) / 8, icb = (kFs2Ph + 3) / 4, orb = kFs2Out / 8, ocb = kFs2Out / 4,
                            entries = 4 * kFs2C / 32, d = kFs2C / 32;
  ConvF16s2() : tiles(irb * icb * entries, orb * ocb * d) {
    const std::vector<uint16_t> src = f16_filter(3, kFs2C);
    weights.resize(src.size() * 2 + 4096);
    w2h_prepare_weight_chunks_16_split(src.data(), weights.data(), 3, 3, kFs2C, kFs2C, 0);
    for (uint32_t k = 0; k < kFs2C; ++k) bias.push_back(uint32_t(0x3C00) << 16);
    set_tolm_params_stride2(&params, 0x70D, 3, 3, kFs2C, 6, 0);
    od = {tiles.out_addr(), d, ocb * d, kFs2Out, kFs2Out, kFs2C};
    id = {tiles.in_addr(), entries, icb * entries, kFs2Ph, kFs2Ph, 4 * kFs2C};
  }
  F16Tiles tiles;
  std::vector<uint32_t> bias;
  zp_test::BlockBytes weights;
  tolm_params params{};
  CroutonBatchDesc od{}, id{};
};

constexpr int64_t kMacsFs2 = int64_t{kFs2Out} * kFs2Out * 9 * kFs2C * kFs2C;

void BM_TolmConvf16_3x3Stride2(benchmark::State& state) {
  ConvF16s2 c;
  for (auto _ : state) {
    tolm_convf16_stride2(&c.od, &c.id, c.weights.data(), c.bias.data(), &c.params);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kMacsFs2);
}

void BM_ScalarConvF16_3x3Stride2(benchmark::State& state) {
  scalar_f16_conv(state, 3, 2, 2 * kFs2Out + 1, kFs2Out, kFs2C, kMacsFs2);
}

// Float16 1x1 stride 1, 32x32x64 -> 64, plain weights from the packer; the
// record names the weights' input chunks as the op's does.
constexpr uint32_t kF1 = 32, kF1C = 64;

struct ConvF16x1 {
  static constexpr uint32_t rb = kF1 / 8, cb = kF1 / 4, d = kF1C / 32;
  ConvF16x1() : tiles(rb * cb * d, rb * cb * d) {
    const std::vector<uint16_t> src = f16_filter(1, kF1C);
    weights.resize(src.size() * 2 + 4096);
    w2h_prepare_weight_chunks_16(src.data(), weights.data(), 1, 1, kF1C, kF1C, 0, 0);
    for (uint32_t k = 0; k < kF1C; ++k) bias.push_back(uint32_t(0x3C00) << 16);
    set_tolm_params_conv1x1(&params, 0x70F, kF1C, 0, 0, 0);
    params.flags |= d << 13;
    od = {tiles.out_addr(), d, cb * d, kF1, kF1, kF1C};
    id = {tiles.in_addr(), d, cb * d, kF1, kF1, kF1C};
  }
  F16Tiles tiles;
  std::vector<uint32_t> bias;
  zp_test::BlockBytes weights;
  tolm_params params{};
  CroutonBatchDesc od{}, id{};
};

constexpr int64_t kMacsF1 = int64_t{kF1} * kF1 * kF1C * kF1C;

void BM_TolmConvf16_1x1(benchmark::State& state) {
  ConvF16x1 c;
  for (auto _ : state) {
    tolm_convf16_1x1_stride1(&c.od, &c.id, c.weights.data(), c.bias.data(), &c.params);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kMacsF1);
}

void BM_ScalarConvF16_1x1(benchmark::State& state) { scalar_f16_conv(state, 1, 1, kF1, kF1, kF1C, kMacsF1); }

}  // namespace

BENCHMARK(BM_TolmConvf16_5x5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScalarConvF16_5x5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TolmConvf16_3x3Stride2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScalarConvF16_3x3Stride2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TolmConvf16_1x1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScalarConvF16_1x1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TolmConvbbb3x3Stride1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScalarConv3x3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TolmConvbbb3x3Stride2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScalarConv3x3Stride2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TolmConvbbb1x1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScalarMac)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
