// The fused bias update's two run functions (run at every execution) beside
// memcpy of the bytes they read and write: read the ratio of their rates to
// the copy's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ops/conv_prep/conv_fused_biasscale.h"

namespace {

// Times two bias update functions on one set of buffers and compares them with a plain copy.
// Buffers owns the arrays and describes them in the parameter block p, which is all that the timed
// functions receive. Its mode has to suit the function called: 0 for bias_update_shuffle_mode0, 1
// for bias_update_shuffle_wide.
constexpr uint32_t kCin = 256, kCout = 256, kG = kCout / 32, kR = 1;

struct Buffers {
  std::vector<uint8_t> weights = std::vector<uint8_t>(kCin * kCout, 3);
  std::vector<uint32_t> scales = std::vector<uint32_t>(2 * kR * kG * 32, 7);
  std::vector<uint32_t> bias = std::vector<uint32_t>(kR * kG * 32, 9);
  std::vector<uint32_t> out = std::vector<uint32_t>(kR * kG * 128);
  trisk::bias_weight_params p{};
  // The vectors are initialized before this body runs, so their addresses are final here. Copying
  // a Buffers or resizing a vector later would leave p pointing at the old storage.
  explicit Buffers(int32_t mode) {
    auto a = [](void const* q) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(q)); };
    p.bias_addr = a(bias.data());
    p.scale_addr = a(scales.data());
    p.weight_addr = a(weights.data());
    p.out_addr = a(out.data());
    p.m = 1;
    p.in_tiles = kCin / 32;
    p.tile_stride = 8 * kG;
    p.z = 17;
    p.rows = kR;
    p.groups = kG;
    p.mode = mode;
    // Mode 1 sets elem and shift together to 4 and 23; a different mode gets 0 and 15.
    p.elem = mode == 1 ? 4 : 0;
    p.shift = mode == 1 ? 23 : 15;
  }
  // Inputs and output each count once: 65536 weight bytes plus 4 * (512 + 256 + 1024) gives 72704.
  size_t bytes() const { return weights.size() + 4 * (scales.size() + bias.size() + out.size()); }
};

void BM_FusedMode0(benchmark::State& s) {
  Buffers b(0);
  for (auto _ : s) {
    trisk::bias_update_shuffle_mode0(b.p);
    benchmark::DoNotOptimize(b.out.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(b.bytes()));
}
void BM_FusedWide(benchmark::State& s) {
  Buffers b(1);
  for (auto _ : s) {
    trisk::bias_update_shuffle_wide(b.p);
    benchmark::DoNotOptimize(b.out.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(b.bytes()));
}
// The anchor: the same bytes copied.
void BM_MemcpyAnchor(benchmark::State& s) {
  // Built only for its byte count, which does not depend on the mode.
  Buffers b(0);
  std::vector<uint8_t> src(b.bytes(), 1), dst(b.bytes());
  for (auto _ : s) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(b.bytes()));
}

BENCHMARK(BM_FusedMode0);
BENCHMARK(BM_FusedWide);
BENCHMARK(BM_MemcpyAnchor);

}  // namespace

BENCHMARK_MAIN();
