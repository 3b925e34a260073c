// The 8-bit crouton softmax rows on 128 positions of depth 768 (1x8x16x768),
// and on 1x56x56x64 (eight positions of 64 channels a call),
// beside two anchors from the same binary: a memcpy of the bytes they read
// and write, and a plain scalar loop of the same steps on flat bytes (the
// maximum, a quadratic 2^-x per channel, the sum, one division per position,
// the scaled outputs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/include/softmax.h"

namespace {

constexpr uint32_t kRowDepth = 768, kRowPositions = 128;
constexpr int32_t kM8 = 77, kSk = 6, kM = 0x7FFF, kSo = 23;

template <uint32_t kD = kRowDepth, uint32_t kPositions = kRowPositions>
void BM_SoftmaxMemcpy(benchmark::State& s) {
  std::vector<uint8_t> from(2 * size_t{kPositions} * kD, 1), to(from.size());
  for (auto _ : s) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kPositions * kD);
}

template <uint32_t kD = kRowDepth, uint32_t kPositions = kRowPositions>
void BM_SoftmaxCroutonU8(benchmark::State& s) {
  constexpr uint32_t kChunks = kD / 32, kColBlocks = kPositions / 64;
  std::vector<uint8_t> in(size_t{kColBlocks} * kChunks * 2048), out(in.size());
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 37 + 11);
  std::vector<const uint8_t*> ip(kColBlocks * kChunks);
  std::vector<uint8_t*> op(ip.size());
  for (size_t k = 0; k < ip.size(); ++k) ip[k] = in.data() + 2048 * k, op[k] = out.data() + 2048 * k;
  std::vector<uint8_t> scratch(512 * kChunks);
  for (auto _ : s) {
    for (uint32_t cb = 0; cb < kColBlocks; ++cb)
      for (int32_t v = 0; v < 16; v += 2)
        softmax_b_approx_crouton_v79(op.data() + cb * kChunks, ip.data() + cb * kChunks, kM8, kSk, kM, kSo, int32_t(kD),
                                     v, scratch.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kPositions * kD);
}

template <uint32_t kD = kRowDepth, uint32_t kPositions = kRowPositions>
void BM_SoftmaxScalarLoop(benchmark::State& s) {
  std::vector<uint8_t> in(size_t{kPositions} * kD), out(in.size());
  std::vector<uint32_t> e(kD);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 37 + 11);
  for (auto _ : s) {
    for (uint32_t p = 0; p < kPositions; ++p) {
      const uint8_t* x = in.data() + size_t(p) * kD;
      const uint32_t mx = *std::max_element(x, x + kD);
      uint32_t S = 0;
      for (uint32_t c = 0; c < kD; ++c) {
        const uint32_t t = ((mx - x[c]) * uint32_t(kM8)) & 0xFFFF;
        const uint32_t n = std::min<uint32_t>(15, t >> kSk);
        const uint32_t g = 65535 - ((t << (16 - kSk)) & 0xFFFF);
        const int32_t acc = std::clamp<int32_t>(int32_t((int64_t{5119} * g + int64_t{21816} * 32768) >> 16), -32768, 32767);
        const int32_t ev = std::clamp<int32_t>(int32_t((int64_t{acc} * g + int64_t{32876} * 32768) >> 16), -32768, 32767);
        e[c] = uint32_t(ev) >> n;
        S += e[c];
      }
      const int64_t y = S == 0 ? 0 : (int64_t{1} << 31) / S;
      uint8_t* o = out.data() + size_t(p) * kD;
      for (uint32_t c = 0; c < kD; ++c) o[c] = uint8_t(std::clamp<int64_t>((int64_t{e[c]} * y) >> 23, 0, 255));
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kPositions * kD);
}

BENCHMARK(BM_SoftmaxMemcpy<>)->Name("BM_SoftmaxMemcpy");
BENCHMARK(BM_SoftmaxCroutonU8<>)->Name("BM_SoftmaxCroutonU8");
BENCHMARK(BM_SoftmaxScalarLoop<>)->Name("BM_SoftmaxScalarLoop");
// 1x56x56x64: eight positions of 64 channels a call.
BENCHMARK(BM_SoftmaxMemcpy<64, 3136>)->Name("BM_SoftmaxMemcpy/56x56x64");
BENCHMARK(BM_SoftmaxCroutonU8<64, 3136>)->Name("BM_SoftmaxCroutonU8/56x56x64");
BENCHMARK(BM_SoftmaxScalarLoop<64, 3136>)->Name("BM_SoftmaxScalarLoop/56x56x64");

}  // namespace

BENCHMARK_MAIN();
