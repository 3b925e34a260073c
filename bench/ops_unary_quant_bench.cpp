// One-input quantized arithmetic over 64K-element tensors beside memcpy of the
// bytes each reads: the fixed-point 16-to-8-bit requantization, the signed
// 16-bit clamp, the same-quantization 8-bit clip, RSqrt, Round16, the
// half-precision quantize and the FastPRelu kernel path. Read each op's rate
// against the copy's rate from the same run. The requantization also has a
// plain scalar loop of the same result, checked once against the op.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "ops/unary/prelu.h"
#include "ops/elementwise/q_clamp_opt.h"
#include "ops/quant/quantize_fp16.h"
#include "ops/unary/relu.h"
#include "ops/quant/requantize_opt.h"
#include "ops/quant/round.h"
#include "ops/unary/rsqrt.h"

namespace {

constexpr uint32_t kH = 16, kW = 64, kD = 64;  // 65,536 elements
constexpr size_t kN = size_t{kH} * kW * kD;

struct Tensors {
  Graph g{7};
  std::vector<void*> blocks;
  std::vector<std::unique_ptr<Tensor>> owned;
  template <class T>
  T& make(std::vector<uint32_t> dims, int32_t offset = 0, float step = 1.0f) {
    OutputDef def{};
    def.rank = 4;
    def.dtype = T::dtype;
    for (unsigned i = 0; i < 4; ++i) def.max_sizes[i] = dims[i];
    def.zero_offset = offset;
    def.stepsize = step;
    auto t = std::make_unique<T>(nullptr, def, g);
    if constexpr (T::layout::is_indirect) {
      for (unsigned i = 0; i < t->blocktab_len(); ++i) {
        blocks.push_back(std::aligned_alloc(2048, 2048));
        std::memset(blocks.back(), 0x35, 2048);
        *t->blocktab_at(i) = blocks.back();
      }
    } else {
      const size_t n = (t->total_storage_bytes() + 2047) / 2048 * 2048;
      blocks.push_back(std::aligned_alloc(2048, n));
      auto* p = static_cast<uint8_t*>(blocks.back());
      for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(k * 37 + 11);
      t->set_raw_data_despite_danger(blocks.back());
    }
    T& r = *t;
    owned.push_back(std::move(t));
    return r;
  }
  ~Tensors() {
    owned.clear();
    for (void* p : blocks) std::free(p);
  }
};

template <class F>
void run(benchmark::State& s, size_t bytes, F&& f) {
  for (auto _ : s) {
    int r = f();
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(bytes));
}

void BM_RequantizeS16ToU8(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QuantInt16Tensor>({1, kH, kW, kD}, 0, 0.01f);
  auto& out = ts.make<QuantUint8Tensor>({1, kH, kW, kD}, 128, 1.0f);
  run(s, 2 * kN, [&] { return requantize_qi16_qu8(out, in); });
}

// The element rule written out: x m in Q15 rounded to nearest, plus the
// offset term in 16 bits, then a rounding shift into 0..255; m, the shift and
// the term are the op's, from the two steps and the output's zero point.
void BM_RequantizeS16ToU8ScalarLoop(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QuantInt16Tensor>({1, kH, kW, kD}, 0, 0.01f);
  auto& out = ts.make<QuantUint8Tensor>({1, kH, kW, kD}, 128, 1.0f);
  const auto p = trisk::requant_opt::s16_u8_params(in.interface_scale(), out.interface_scale(),
                                                   out.interface_offset());
  const int32_t m = p.m, T = p.T, sh = p.sh;
  auto const* src = static_cast<int16_t const*>(in.raw_data());
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  auto loop = [&] {
    for (size_t i = 0; i < kN; ++i) {
      const int32_t q = std::clamp((src[i] * m + 0x4000) >> 15, -32768, 32767);
      int32_t v = std::clamp(q + T, -32768, 32767);
      if (sh > 0) v = (v + (1 << (sh - 1))) >> sh;
      dst[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  };
  if (requantize_qi16_qu8(out, in) != 0) return s.SkipWithError("the op failed");
  const std::vector<uint8_t> want(dst, dst + kN);
  std::memset(dst, 0x5A, kN);
  loop();
  if (std::memcmp(want.data(), dst, kN) != 0) return s.SkipWithError("the scalar loop's bytes differ from the op's");
  for (auto _ : s) {
    loop();
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(2 * kN));
}

void BM_ClampS16(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QuantInt16Tensor>({1, kH, kW, kD});
  auto& out = ts.make<QuantInt16Tensor>({1, kH, kW, kD});
  auto& lim = ts.make<QuantInt32Tensor>({1, 1, 1, 2});
  static_cast<int32_t*>(lim.raw_data())[0] = -1000;
  static_cast<int32_t*>(lim.raw_data())[1] = 1000;
  run(s, 2 * kN, [&] { return quantized_clamp_qi16_impl(out, in, lim); });
}

void BM_ReluMinMaxU8Codes(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, kH, kW, kD}, 10, 0.5f);
  auto& out = ts.make<QuantUint8Tensor>({1, kH, kW, kD}, 10, 0.5f);
  auto& lo = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& hi = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(lo.raw_data()) = 0.0f;
  *static_cast<float*>(hi.raw_data()) = 60.0f;
  run(s, kN, [&] { return relu_minmax_impl<QuantUint8Tensor, Tensor>(out, in, lo, hi); });
}

void BM_RSqrtFlat(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, kH, kW, kD}, 0, 0.01f);
  auto& out = ts.make<QuantUint16Tensor>({1, kH, kW, kD}, 0, 0.01f);
  run(s, 2 * kN, [&] { return rsqrt_flat_impl_16b(out, in); });
}

void BM_Round16Flat(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, kH, kW, kD}, 30000, 0.37f);
  auto& out = ts.make<QuantUint16Tensor>({1, kH, kW, kD}, 100, 0.5f);
  run(s, 2 * kN, [&] { return round_impl(out, in); });
}

void BM_QuantizeHalfToU16Flat(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<PlainFloat16Tensor>({1, kH, kW, kD});
  auto& out = ts.make<QuantUint16Tensor>({1, kH, kW, kD}, 1000, 0.25f);
  run(s, 2 * kN, [&] { return quantize_hf_to_u16_flat(out, in); });
}

// The crouton block forms on tensors of one block geometry at block origins.
void BM_QuantizeHalfToU16Crouton(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<F16CroutonTensor>({1, kH, kW, kD});
  auto& out = ts.make<QUint16CroutonTensor>({1, kH, kW, kD}, 1000, 0.25f);
  run(s, 2 * kN, [&] { return quantize_hf_to_u16_crouton(out, in); });
}

void BM_QuantizeHalfToU8Crouton(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<F16CroutonTensor>({1, kH, kW, kD});
  auto& out = ts.make<QUint8CroutonTensor>({1, kH, kW, kD}, 100, 0.25f);
  run(s, 2 * kN, [&] { return quantize_hf_to_u8_crouton(out, in); });
}

void BM_FastPReluKernel(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QUint16CroutonTensor>({1, kH, kW, kD}, 30000, 0.25f);
  auto& out = ts.make<QUint16CroutonTensor>({1, kH, kW, kD}, 20000, 0.25f);
  auto& shift = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(shift.raw_data()) = 0;
  auto& table = ts.make<Int32Tensor>({1, 1, 1, kD});
  for (uint32_t c = 0; c < kD; ++c) static_cast<uint32_t*>(table.raw_data())[c] = 0xE0008000u;
  auto& alpha = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  run(s, 2 * kN, [&] { return fastprelu16_impl(out, in, shift, table, alpha); });
}

void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(s.range(0));
  void* a = std::aligned_alloc(2048, n);
  void* b = std::aligned_alloc(2048, n);
  std::memset(a, 1, n);
  for (auto _ : s) {
    std::memcpy(b, a, n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
  std::free(a);
  std::free(b);
}

}  // namespace

BENCHMARK(BM_RequantizeS16ToU8);
BENCHMARK(BM_RequantizeS16ToU8ScalarLoop);
BENCHMARK(BM_ClampS16);
BENCHMARK(BM_ReluMinMaxU8Codes);
BENCHMARK(BM_RSqrtFlat);
BENCHMARK(BM_Round16Flat);
BENCHMARK(BM_QuantizeHalfToU16Flat);
BENCHMARK(BM_QuantizeHalfToU16Crouton);
BENCHMARK(BM_QuantizeHalfToU8Crouton);
BENCHMARK(BM_FastPReluKernel);
BENCHMARK(BM_Memcpy)->Arg(kN)->Arg(2 * kN);
BENCHMARK_MAIN();
