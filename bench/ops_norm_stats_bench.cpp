// The normalization statistics routines beside memcpy of the same codes and a
// plain sum-and-square loop, from the same binary: read each kernel's bytes
// per second against its anchors.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ops/norm/norm_stats_exports.h"

namespace {

// Feeds the same pseudo-random 8-bit codes to a copy, a scalar loop and two statistics kernels.
// The generator's fixed seed means equal sizes give equal data, so the cases differ only in how
// they process it. The two kernels take the same buffer in different layouts, and Params supplies
// their 16-bit inputs and outputs. All rates count only the input codes.
std::vector<uint8_t> codes(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = uint8_t(rng());
  return v;
}

// 64 groups of n codes (contiguous runs), or 64 channels over n rows (lanes).
constexpr int32_t kGroups = 64;

void BM_Memcpy(benchmark::State& s) {
  const auto in = codes(size_t(s.range(0)) * kGroups);
  std::vector<uint8_t> out(in.size());
  for (auto _ : s) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(in.size()));
}
void BM_ScalarSums(benchmark::State& s) {
  const int32_t n = int32_t(s.range(0));
  const auto in = codes(size_t(n) * kGroups);
  std::vector<uint64_t> out(2 * kGroups);
  for (auto _ : s) {
    for (int32_t g = 0; g < kGroups; ++g) {
      // 32 bits are enough for the sum: 4,096 codes of 255 add up to 1,044,480.
      uint32_t S = 0;
      uint64_t Q = 0;
      for (int32_t i = 0; i < n; ++i) {
        // Groups lie end to end: with n = 256, group 1 reads codes 256 to 511 and writes its sum
        // to out[2] and its sum of squares to out[3].
        const uint32_t c = in[size_t(g) * n + i];
        S += c;
        Q += c * c;
      }
      out[2 * g] = S, out[2 * g + 1] = Q;
    }
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * n * kGroups);
}

// Every vector gets n entries, and the callers pass the full code count, n x 64. The inputs are
// constant; the outputs start at zero.
struct Params {
  std::vector<uint16_t> a, b, c, d, o0, o1, o2, o3;
  explicit Params(size_t n) : a(n, 16384), b(n, 0xFFFF), c(n, 16384), d(n, 1), o0(n), o1(n), o2(n), o3(n) {}
};

void BM_PrecalcContig(benchmark::State& s) {
  const int32_t n = int32_t(s.range(0));
  const auto in = codes(size_t(n) * kGroups);
  Params p(in.size());
  for (auto _ : s) {
    // The last two arguments are groups, then length: 64 runs of n adjacent codes.
    precalc_norm_stats_contig(p.o0.data(), p.o1.data(), p.o2.data(), p.o3.data(), in.data(), p.a.data(), p.b.data(),
                              p.c.data(), p.d.data(), 1e-3f, 1, 1, kGroups, n);
    benchmark::DoNotOptimize(p.o0.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * n * kGroups);
}
void BM_PrecalcLanes(benchmark::State& s) {
  const int32_t n = int32_t(s.range(0));
  const auto in = codes(size_t(n) * kGroups);
  Params p(in.size());
  for (auto _ : s) {
    // The last two arguments are swapped against the contiguous call, so the buffer is read as n
    // rows of 64 channels. Channel 0 takes codes 0, 64, 128 and so on.
    precalc_norm_stats_lanes(p.o0.data(), p.o1.data(), p.o2.data(), p.o3.data(), in.data(), p.a.data(), p.b.data(),
                             p.c.data(), p.d.data(), 1e-3f, 1, 1, n, kGroups);
    benchmark::DoNotOptimize(p.o0.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * n * kGroups);
}
BENCHMARK(BM_Memcpy)->Arg(256)->Arg(4096);
BENCHMARK(BM_ScalarSums)->Arg(256)->Arg(4096);
BENCHMARK(BM_PrecalcContig)->Arg(256)->Arg(4096);
BENCHMARK(BM_PrecalcLanes)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
