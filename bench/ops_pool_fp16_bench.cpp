// The float16 3x3 stride-1 average kernel (one-element padding) and the
// padded reference it stands in for, beside memcpy of the output's bytes
// (the anchor, same binary): read each case's bytes per second against
// BM_Memcpy.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/graph/graph.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "ops/pool/avgpool.h"
#include "ops/pool/fp16_pool.h"

namespace {

// Runs two average-pool implementations on identical float16 inputs and pooling parameters, so
// their rates can be compared with each other and with a copy. Owned builds the block-stored
// images, plus shape tensors whose extents carry the window, stride and padding values. A template
// flag picks the implementation, and only output bytes are counted.
struct Owned : zp_bench::Tensors {
  F16CroutonTensor& crouton(uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    return blocked<F16CroutonTensor>(def(DType::Float16, b, h, w, d), [](uint8_t* b, unsigned i) {
      auto* p = reinterpret_cast<uint16_t*>(b);
      // The bits stay between 0x3800 and 0x3FFF, which are float16 values from 0.5 to just under
      // 2. The block index shifts the pattern: entry 2 of block 1 is 0x3800 + 74 + 11 = 0x3855.
      for (unsigned k = 0; k < 1024; ++k) p[k] = uint16_t(0x3800 + (k * 37 + i * 11) % 0x800);
    });
  }
  TensorShape<4>& shape(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return bare<TensorShape<4>>(def(DType::Int32, a, b, c, d));
  }
};

constexpr uint32_t kH = 64, kW = 64, kD = 128;
// Starting from int64_t keeps the product in 64 bits; it is 1,048,576 bytes.
constexpr int64_t kOutBytes = int64_t{kH} * kW * kD * 2;

void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(kOutBytes);
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kOutBytes);
}
BENCHMARK(BM_Memcpy);

template <bool Kernel>
void BM_AvgPool3x3Fp16(benchmark::State& s) {
  Owned o;
  auto& in = o.crouton(1, kH, kW, kD);
  auto& out = o.crouton(1, kH, kW, kD);
  auto& win = o.shape(1, 3, 3, 1);
  auto& st = o.shape(1, 1, 1, 1);
  auto& pb = o.shape(0, 1, 1, 0);
  auto& so = o.shape(0, 0, 0, 0);
  // The padded extent is 64 + 1 + 1 = 66, and a window of 3 at stride 1 then gives 66 - 3 + 1 = 64
  // positions, matching the output size. A change to the window, stride or padding must keep this
  // relation.
  auto& tot = o.shape(1, kH + 2, kW + 2, kD);
  for (auto _ : s) {
    benchmark::DoNotOptimize(Kernel ? avgpool_fp16_pad_impl(out, in, win, st, pb, so, tot)
                                    : avgpool_pad_ref_base(out, in, win, st, pb, so, tot));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kOutBytes);
}
// Explicit names replace the template spelling, so reports and name filters show which
// implementation ran.
BENCHMARK(BM_AvgPool3x3Fp16<true>)->Name("BM_AvgPoolFp16Kernel3x3s1");
BENCHMARK(BM_AvgPool3x3Fp16<false>)->Name("BM_AvgPoolFp16Reference3x3s1");

}  // namespace

BENCHMARK_MAIN();
