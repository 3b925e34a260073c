// The loops of the 32-bit integer ops (restoring division and modulo, the
// power-of-two shift, the add kernel), the masking multiply's fixed-point
// path, the 8-bit cumulative sum by tiles and the logical compare by tiles,
// each beside memcpy of the bytes it reads in the same binary.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/graph/graph.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/elementwise_kernels.h"
#include "ops/reduce/cumsum.h"
#include "ops/elementwise/elementwise_int32.h"
#include "ops/elementwise/elementwise_masking_mul.h"
#include "ops/elementwise/logical.h"

namespace {

// Blocks filled with byte 37 * i for block i, flat storage with 131 * k + 7.
struct Owned : zp_bench::Tensors {
  template <class T>
  T& make(uint32_t b, uint32_t h, uint32_t w, uint32_t d, int32_t off = 0, float step = 1.0f) {
    if constexpr (T::layout::is_indirect) {
      return blocked<T>(def(T::dtype, b, h, w, d, off, step), zp_bench::block_index_fill(37));
    } else {
      return flat<T>(def(T::dtype, b, h, w, d, off, step), 4096, zp_bench::byte_ramp(131, 7));
    }
  }
};

void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(s.range(0)) << 10;
  std::vector<uint8_t> a(n), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}

// Words of two operands: n KiB of each.
struct Words {
  std::vector<int32_t> a, b, o;
  explicit Words(size_t kib) : a(kib * 256), b(kib * 256), o(kib * 256) {
    std::mt19937 rng(1);
    for (size_t i = 0; i < a.size(); ++i) a[i] = int32_t(rng()), b[i] = int32_t(rng() >> (rng() % 31));
  }
};

void BM_Int32Divide(benchmark::State& s) {
  Words w(size_t(s.range(0)));
  for (auto _ : s) {
    trisk::int32_ops::restoring_divide(w.o.data(), w.a.data(), w.b.data(), uint32_t(w.a.size()), false);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(w.a.size() * 4));
}

void BM_Int32Modulo(benchmark::State& s) {
  Words w(size_t(s.range(0)));
  for (auto _ : s) {
    trisk::int32_ops::restoring_divide(w.o.data(), w.a.data(), w.b.data(), uint32_t(w.a.size()), true);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(w.a.size() * 4));
}

void BM_Int32ShiftRight(benchmark::State& s) {
  Words w(size_t(s.range(0)));
  for (auto _ : s) {
    trisk::int32_ops::shift_right(w.o.data(), w.a.data(), uint32_t(w.a.size()), 3);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(w.a.size() * 4));
}

void BM_Int32AddKernel(benchmark::State& s) {
  Words w(size_t(s.range(0)));
  for (auto _ : s) {
    elementwise_add_flat_i32(w.o.data(), w.a.data(), w.b.data(), int32_t(w.a.size()));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(w.a.size() * 4));
}

// n KiB of four-channel 8-bit pixels.
void BM_MaskingMulFast(benchmark::State& s) {
  Owned o;
  const uint32_t px = uint32_t(s.range(0)) * 256;
  auto& in = o.make<QuantUint8Tensor>(1, 1, px, 4, 10, 0.1f);
  auto& out = o.make<QuantUint8Tensor>(1, 1, px, 4, 3, 0.5f);  // 4r = 0.08: the fixed point
  OutputDef def{};
  def.rank = 4;
  def.max_sizes[0] = def.max_sizes[1] = def.max_sizes[2] = 1;
  def.max_sizes[3] = 3;
  TensorShape<4> k(nullptr, def, o.graph());
  for (auto _ : s) {
    benchmark::DoNotOptimize(fancymul_impl(out, in, k));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(px) * 4);
}

// The 8-bit crouton sum along the width: n KiB of blocks (n / 2 blocks).
void BM_CumSumU8Tiles(benchmark::State& s) {
  Owned o;
  const uint32_t blocks = uint32_t(s.range(0)) / 2;
  auto& in = o.make<QUint8CroutonTensor>(1, 8, 8 * blocks, 32, 10, 0.5f);
  auto& out = o.make<QUint8CroutonTensor>(1, 8, 8 * blocks, 32, 3, 1.0f);
  auto& axis = o.make<Int32Tensor>(1, 1, 1, 1);
  auto& flag = o.make<QuantUint8Tensor>(1, 1, 1, 1);
  *static_cast<int32_t*>(axis.raw_data()) = 2;
  *static_cast<uint8_t*>(flag.raw_data()) = 0;
  for (auto _ : s) {
    benchmark::DoNotOptimize(sarn_cumsum_u8(out, in, axis, flag, flag));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(blocks) * 2048);
}

// Xor of two 8-bit crouton tensors by tiles: n KiB of each input.
void BM_LogicalCompareTiles(benchmark::State& s) {
  Owned o;
  const uint32_t blocks = uint32_t(s.range(0)) / 2;
  auto& a = o.make<QUint8CroutonTensor>(1, 8, 8 * blocks, 32, 10, 1.0f);
  auto& b = o.make<QUint8CroutonTensor>(1, 8, 8 * blocks, 32, 20, 1.0f);
  auto& out = o.make<QUint8CroutonTensor>(1, 8, 8 * blocks, 32, 0, 1.0f);
  auto& sel = o.make<PlainFloatTensor>(1, 1, 1, 1);
  *static_cast<float*>(sel.raw_data()) = 1.0f;
  for (auto _ : s) {
    benchmark::DoNotOptimize(logical_compare_impl(out, a, b, sel));
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(blocks) * 2048);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(64)->Arg(256);
BENCHMARK(BM_Int32Divide)->Arg(64)->Arg(256);
BENCHMARK(BM_Int32Modulo)->Arg(64)->Arg(256);
BENCHMARK(BM_Int32ShiftRight)->Arg(64)->Arg(256);
BENCHMARK(BM_Int32AddKernel)->Arg(64)->Arg(256);
BENCHMARK(BM_MaskingMulFast)->Arg(64)->Arg(256);
BENCHMARK(BM_CumSumU8Tiles)->Arg(64)->Arg(256);
BENCHMARK(BM_LogicalCompareTiles)->Arg(64)->Arg(256);

BENCHMARK_MAIN();
