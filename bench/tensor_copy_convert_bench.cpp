// tensor_copy_4d between flat tensors of different types or quantizations
// (a graph input of another type than its op's output), 1x56x56x64, beside
// two anchors from the same binary: a memcpy of the bytes both tensors hold
// and the element walk through the two value interfaces that the copy used
// before (element addresses and an interface read and write per element).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_copy.h"
#include "engine/tensor/tensor_types.h"

namespace {

constexpr uint32_t kH = 56, kW = 56, kD = 64, kN = kH * kW * kD;

void element_walk(Tensor& dst, Tensor const& src) {
  long i[4] = {0, 0, 0, 0};
  for (i[1] = 0; i[1] < long(kH); ++i[1])
    for (i[2] = 0; i[2] < long(kW); ++i[2])
      for (i[3] = 0; i[3] < long(kD); ++i[3]) {
        trisk::InterfaceRef sr{}, dr{};
        void const* from = src.element_addr(4, i, &sr);
        dr = {};
        void* to = dst.element_addr(4, i, &dr);
        dr.write_float(to, sr.read_float(from));
      }
}

struct Pair {
  template <class S, class D>
  void make(DType sd, DType dd) {
    src = &t.flat<S>(zp_bench::Tensors::def(sd, 1, kH, kW, kD, 100, 0.03125f), 128, zp_bench::byte_ramp(37, 11));
    dst = &t.flat<D>(zp_bench::Tensors::def(dd, 1, kH, kW, kD, 32768, 0.0625f), 128, zp_bench::byte_fill(0));
    if constexpr (std::is_same_v<S, PlainFloatTensor>) {
      auto* f = static_cast<float*>(src->raw_data());
      for (uint32_t k = 0; k < kN; ++k) f[k] = 0.0625f * float(int32_t(k % 4000) - 2000) + 0.03125f;
    }
  }
  zp_bench::Tensors t;
  Tensor* src = nullptr;
  Tensor* dst = nullptr;
};

// 0: float -> u16 codes, 1: u8 -> u16 codes, 2: u16 codes -> float, 3: u16 -> u8 codes.
void make_case(Pair& p, int64_t which) {
  switch (which) {
    case 0: p.make<PlainFloatTensor, QuantUint16Tensor>(DType::Float32, DType::QUInt16); break;
    case 1: p.make<QuantUint8Tensor, QuantUint16Tensor>(DType::QUInt8, DType::QUInt16); break;
    case 2: p.make<QuantUint16Tensor, PlainFloatTensor>(DType::QUInt16, DType::Float32); break;
    default: p.make<QuantUint16Tensor, QuantUint8Tensor>(DType::QUInt16, DType::QUInt8); break;
  }
}

void BM_CopyConvert(benchmark::State& s) {
  Pair p;
  make_case(p, s.range(0));
  for (auto _ : s) {
    trisk::tensor_copy_4d(*p.dst, *p.src);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * (p.src->total_storage_bytes() + p.dst->total_storage_bytes()));
}

void BM_CopyConvertElementWalk(benchmark::State& s) {
  Pair p;
  make_case(p, s.range(0));
  for (auto _ : s) {
    element_walk(*p.dst, *p.src);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * (p.src->total_storage_bytes() + p.dst->total_storage_bytes()));
}

void BM_CopyConvertMemcpy(benchmark::State& s) {
  Pair p;
  make_case(p, s.range(0));
  const size_t n = p.src->total_storage_bytes() + p.dst->total_storage_bytes();
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}

BENCHMARK(BM_CopyConvertMemcpy)->DenseRange(0, 3);
BENCHMARK(BM_CopyConvert)->DenseRange(0, 3);
BENCHMARK(BM_CopyConvertElementWalk)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
