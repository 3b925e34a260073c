// The float16 gather by a copy plan and the flat one-hot fill beside their
// anchors in the same binary: memcpy of the same slices, and a plain loop
// storing the same 16-bit elements. Bytes per second against BM_SliceMemcpy
// and BM_FillLoop at the same size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/gather_16.h"

template <class Out, class OnOff, class Idx>
GraphStatus onehot_plain_impl(Out& out, Idx const& indices, Tensor const& depth, Tensor const& axis,
                              OnOff const& on_value, OnOff const& off_value);

namespace {

struct Owned : zp_bench::Tensors {
  template <class T>
  T& flat(DType dt, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    return Tensors::flat<T>(def(dt, b, h, w, d), 4096, zp_bench::byte_fill(0));
  }
};

constexpr uint32_t kRows = 512;  // rows of the data; the gather picks n of them

// n rows of `cols` float16 elements picked by a scattered index list.
std::vector<int32_t> picks(uint32_t n) {
  std::vector<int32_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<int32_t>((i * 97) % kRows);
  return v;
}

void BM_SliceMemcpy(benchmark::State& s) {
  const uint32_t cols = uint32_t(s.range(0)), n = 256;
  std::vector<uint16_t> data(size_t{kRows} * cols), out(size_t{n} * cols);
  const std::vector<int32_t> idx = picks(n);
  for (auto _ : s) {
    for (uint32_t i = 0; i < n; ++i)
      std::memcpy(out.data() + size_t{i} * cols, data.data() + size_t(idx[i]) * cols, cols * 2);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * n * cols * 2);
}

void BM_GatherFp16(benchmark::State& s) {
  const uint32_t cols = uint32_t(s.range(0)), n = 256;
  Owned o;
  auto& data = o.flat<PlainFloat16Tensor>(DType::Float16, 1, 1, kRows, cols);
  auto& out = o.flat<PlainFloat16Tensor>(DType::Float16, 1, 1, n, cols);
  auto& axis = o.flat<Int32Tensor>(DType::Int32, 1, 1, 1, 1);
  auto& ix = o.flat<Int32Tensor>(DType::Int32, 1, 1, 1, n);
  auto& plan = o.flat<Int32Tensor>(DType::Int32, 1, 1, 1, 6);
  *static_cast<int32_t*>(axis.raw_data()) = 2;
  const std::vector<int32_t> idx = picks(n);
  std::memcpy(ix.raw_data(), idx.data(), n * 4);
  const uint32_t p[6] = {n, cols * 2, 1, kRows * cols * 2, 0, 0};
  std::memcpy(plan.raw_data(), p, sizeof p);
  for (auto _ : s) {
    if (trisk::ops_int::gather_16_impl(out, data, axis, ix, plan) != 0) s.SkipWithError("gather failed");
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * n * cols * 2);
}

void BM_FillLoop(benchmark::State& s) {
  const size_t n = size_t(s.range(0)) << 10;
  std::vector<uint16_t> out(n);
  for (auto _ : s) {
    for (size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(out[i] = 0x3C00);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n) * 2);
}

// A flat one-hot output of n Ki elements: depth 1024, n indices.
void BM_OnehotFp16Flat(benchmark::State& s) {
  const uint32_t n = uint32_t(s.range(0));
  Owned o;
  auto& out = o.flat<PlainFloat16Tensor_TCM>(DType::Float16, 1, 1, n, 1024);
  auto& ix = o.flat<Int32Tensor_TCM>(DType::Int32, 1, 1, 1, n);
  for (uint32_t i = 0; i < n; ++i) static_cast<int32_t*>(ix.raw_data())[i] = static_cast<int32_t>((i * 37) % 1024);
  auto scalar = [&](float v) -> Tensor& {
    auto& t = o.flat<PlainFloatTensor>(DType::Float32, 1, 1, 1, 1);
    *static_cast<float*>(t.raw_data()) = v;
    return t;
  };
  Tensor &depth = scalar(1024), &axis = scalar(4), &on = scalar(1), &off = scalar(0);
  for (auto _ : s) {
    if (onehot_plain_impl<PlainFloat16Tensor_TCM, Tensor, Int32Tensor_TCM>(out, ix, depth, axis, on, off) != 0)
      s.SkipWithError("onehot failed");
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n) * 1024 * 2);
}

}  // namespace

BENCHMARK(BM_SliceMemcpy)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_GatherFp16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_FillLoop)->Arg(64)->Arg(256);
BENCHMARK(BM_OnehotFp16Flat)->Arg(64)->Arg(256);
BENCHMARK_MAIN();
