// Concat on flat tensors (DMA) and on single-channel planes (the interleave
// kernel) beside their anchors in the same binary: memcpy of the bytes the
// output holds, and a scalar interleave loop. Read bytes per second against
// BM_Memcpy / BM_InterleaveScalarLoop at the same size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/concat_interleave.h"
#include "ops/layout/concat.h"

namespace {

struct Owned : zp_bench::Tensors {
  template <class T>
  T& flat(DType dt, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    return Tensors::flat<T>(def(dt, b, h, w, d), 4096, zp_bench::byte_fill(0x5A));
  }
};

// Two inputs of n/2 bytes each into an output of n bytes.
void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(s.range(0)) << 10;
  std::vector<uint8_t> a(n), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n / 2);
    std::memcpy(b.data() + n / 2, a.data() + n / 2, n / 2);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}

// Axis 0 (one 1-D copy per input) and axis 1 (one per batch) of u8 tensors.
void concat_flat(benchmark::State& s, float axis_value) {
  const uint32_t kib = uint32_t(s.range(0));
  Owned o;
  auto& axis = o.flat<PlainFloatTensor>(DType::Float32, 1, 1, 1, 1);
  *static_cast<float*>(axis.raw_data()) = axis_value;
  const uint32_t half_rows = kib * 2;  // rows of 256 bytes: kib KiB / 2 per input
  auto& a = o.flat<QuantUint8Tensor>(DType::QUInt8, 2, half_rows / 2, 1, 256);
  auto& b = o.flat<QuantUint8Tensor>(DType::QUInt8, 2, half_rows / 2, 1, 256);
  auto& out = axis_value == 0 ? o.flat<QuantUint8Tensor>(DType::QUInt8, 4, half_rows / 2, 1, 256)
                              : o.flat<QuantUint8Tensor>(DType::QUInt8, 2, half_rows, 1, 256);
  std::vector<Tensor const*> more = {&b};
  const Vector<QuantUint8Tensor const*> v(more.data(), 1);
  for (auto _ : s) {
    if (concat_va_impl(out, axis, a, v) != 0) s.SkipWithError("concat failed");
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kib) * 1024);
}
void BM_ConcatFlatAxis0(benchmark::State& s) { concat_flat(s, 0.0f); }
void BM_ConcatFlatAxis1(benchmark::State& s) { concat_flat(s, 1.0f); }

void BM_InterleaveScalarLoop(benchmark::State& s) {
  const unsigned n = unsigned(s.range(0)), count = 1u << 16;
  std::vector<std::vector<uint16_t>> in(n, std::vector<uint16_t>(count, 3));
  std::vector<uint16_t> out(size_t{n} * count);
  for (auto _ : s) {
    for (unsigned p = 0; p < count; ++p)
      for (unsigned k = 0; k < n; ++k) {
        benchmark::DoNotOptimize(out[size_t{p} * n + k] = in[k][p]);
      }
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(out.size()) * 2);
}

void BM_ConcatDepthInterleave(benchmark::State& s) {
  const unsigned n = unsigned(s.range(0)), count = 1u << 16;
  std::vector<std::vector<uint16_t>> in(n, std::vector<uint16_t>(count, 3));
  std::vector<void const*> p;
  for (auto& v : in) p.push_back(v.data());
  std::vector<uint16_t> out(size_t{n} * count);
  for (auto _ : s) {
    concat_depth_interleave(n, 2, count, out.data(), p.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(out.size()) * 2);
}

// The generic signature (graph tensors seen as Tensor) over two 8-bit
// inputs of 1x56x56x32 into 1x56x56x64 on depth (axis 3) or on height of
// 1x28x56x64 each (axis 1): flat (range 0) or crouton (range 1). Bytes of the
// output per second, beside BM_Memcpy/196 (the same bytes) and the scalar loop.
template <bool Walk>
void concat_generic(benchmark::State& s) {
  const bool crouton = s.range(0) != 0;
  const unsigned axis_v = unsigned(s.range(1));
  zp_bench::Tensors o;
  auto& axis = o.flat<PlainFloatTensor>(zp_bench::Tensors::def(DType::Float32, 1, 1, 1, 1), 64, zp_bench::byte_fill(0));
  *static_cast<float*>(axis.raw_data()) = float(axis_v);
  const std::vector<uint32_t> in = axis_v == 3 ? std::vector<uint32_t>{1, 56, 56, 32} : std::vector<uint32_t>{1, 28, 56, 64};
  Tensor *a, *b, *out;
  if (crouton) {
    a = &o.make<QUint8CroutonTensor>(in, 1);
    b = &o.make<QUint8CroutonTensor>(in, 2);
    out = &o.make<QUint8CroutonTensor>({1, 56, 56, 64}, 3);
  } else {
    a = &o.make<QuantUint8Tensor>(in, 1);
    b = &o.make<QuantUint8Tensor>(in, 2);
    out = &o.make<QuantUint8Tensor>({1, 56, 56, 64}, 3);
  }
  std::vector<Tensor const*> more = {b};
  const Vector<Tensor const*> v(more.data(), 1);
  for (auto _ : s) {
    const int rc = Walk ? concat_va_reference<Tensor>(*out, axis_v, *a, v) : concat_va_impl<Tensor>(*out, axis, *a, v);
    if (rc != 0) s.SkipWithError("concat failed");
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 56 * 56 * 64);
}
void BM_ConcatGeneric(benchmark::State& s) { concat_generic<false>(s); }
void BM_ConcatGenericElementWalk(benchmark::State& s) { concat_generic<true>(s); }
// The crouton cases over packed blocks (range: the axis).

// The typed 8-bit crouton op on depth: 1x56x56xA at channel 0, then a
// 1x56x56x(64 - A) input whose first element lies inside its first block
// (range: depth pad, height pad, width pad, A) at channel A. The padded
// input is made over blocks of its padded extent and its shape then given
// the pads. Bytes of the output per second, beside BM_Memcpy/196.
void BM_ConcatCroutonDepthInside(benchmark::State& s) {
  const uint32_t pd = uint32_t(s.range(0)), ph = uint32_t(s.range(1)), pw = uint32_t(s.range(2));
  const uint32_t da = uint32_t(s.range(3)), db = 64 - da;
  zp_bench::Tensors o;
  auto& axis = o.flat<PlainFloatTensor>(zp_bench::Tensors::def(DType::Float32, 1, 1, 1, 1), 64, zp_bench::byte_fill(0));
  *static_cast<float*>(axis.raw_data()) = 3.0f;
  auto& a = o.make<QUint8CroutonTensor>({1, 56, 56, da}, 1);
  auto& b = o.make<QUint8CroutonTensor>({1, 56 + ph, 56 + pw, db + pd}, 2);
  auto* shape = const_cast<Shape<4>*>(b.shape_ptr());
  const uint32_t dims[4] = {1, 56, 56, db}, pads[4] = {0, ph, pw, pd};
  for (unsigned i = 0; i < 4; ++i) {
    shape->dims[i] = dims[i];
    shape->pad[i] = uint8_t(pads[i]);
  }
  auto& out = o.make<QUint8CroutonTensor>({1, 56, 56, 64}, 3);
  std::vector<Tensor const*> more = {&b};
  const Vector<QUint8CroutonTensor const*> v(more.data(), 1);
  for (auto _ : s) {
    if (concat_va_impl(out, axis, a, v) != 0) s.SkipWithError("concat failed");
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * 56 * 56 * 64);
}

// The plain scalar loop of the flat depth join: element by element, index arithmetic.
void BM_ConcatDepthScalarLoop(benchmark::State& s) {
  const unsigned px = 56 * 56;
  std::vector<uint8_t> a(size_t{px} * 32, 1), b(size_t{px} * 32, 2), out(size_t{px} * 64);
  for (auto _ : s) {
    for (unsigned p = 0; p < px; ++p)
      for (unsigned c = 0; c < 64; ++c) {
        benchmark::DoNotOptimize(out[size_t{p} * 64 + c] = c < 32 ? a[size_t{p} * 32 + c] : b[size_t{p} * 32 + c - 32]);
      }
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(out.size()));
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(196);
BENCHMARK(BM_ConcatGeneric)->Args({0, 3})->Args({0, 1})->Args({1, 3})->Args({1, 1});
BENCHMARK(BM_ConcatGenericElementWalk)->Args({0, 3})->Args({1, 3});
BENCHMARK(BM_ConcatDepthScalarLoop);
BENCHMARK(BM_ConcatCroutonDepthInside)
    ->Args({0, 0, 0, 32})
    ->Args({5, 0, 0, 32})
    ->Args({27, 0, 0, 32})
    ->Args({5, 3, 5, 32})
    ->Args({0, 0, 0, 40})
    ->Args({5, 0, 0, 40})
    ->Args({5, 3, 5, 40});
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(256)->Arg(1024);
// The copies run on the DMA engine's thread: wall time is what the op costs.
BENCHMARK(BM_ConcatFlatAxis0)->Arg(64)->Arg(256)->Arg(1024)->UseRealTime();
BENCHMARK(BM_ConcatFlatAxis1)->Arg(64)->Arg(256)->Arg(1024)->UseRealTime();
BENCHMARK(BM_InterleaveScalarLoop)->Arg(2)->Arg(3)->Arg(4);
BENCHMARK(BM_ConcatDepthInterleave)->Arg(2)->Arg(3)->Arg(4);
BENCHMARK_MAIN();
