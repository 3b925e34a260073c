// The block-moving reshapes (height-width, batch into width), the block
// space rearrange and the NullRequant byte copy on 8-bit tensors, beside
// the element reference copy and beside memcpy of the bytes they move (the
// anchor, same binary): read each case's bytes per second against
// BM_Memcpy at the same size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"

template <class T>
int reshape_hw_crouton(T& out, T const& in);
template <class T>
int reshape_copy_op(T& out, T const& in);
template <class T>
int crouton_b2w_q8(T& out, T const& in);
template <class T>
int space_rearrange_sarn_impl(T& out, T const& in);
template <class TOut, class TIn>
int null_requant_impl(TOut& out, TIn const& in);
template <class TOut, class TData, class TUpd, class TIdx, int Wide>
int scatterelements_opt_impl(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                             Int32Tensor const& axis_t, Int32Tensor const&);

namespace {

struct Owned {
  Owned() : g(std::make_unique<Graph>(7)) {}
  ~Owned() {
    tensors.clear();
    for (void* p : blocks) std::free(p);
    g.reset();
  }
  OutputDef def(DType t, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    OutputDef o{};
    o.rank = 4;
    o.dtype = t;
    o.max_sizes[0] = b, o.max_sizes[1] = h, o.max_sizes[2] = w, o.max_sizes[3] = d;
    o.stepsize = 1.0f;
    return o;
  }
  QUint8CroutonTensor& crouton(uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    auto t = std::make_unique<QUint8CroutonTensor>(nullptr, def(DType::QUInt8, b, h, w, d), *g);
    for (unsigned i = 0; i < t->blocktab_len(); ++i) {
      void* p = std::aligned_alloc(2048, 2048);
      std::memset(p, int(i * 37), 2048);
      blocks.push_back(p);
      *t->blocktab_at(i) = p;
    }
    auto& r = *t;
    tensors.push_back(std::move(t));
    return r;
  }
  QuantUint8Tensor& flat(uint32_t n) {
    auto t = std::make_unique<QuantUint8Tensor>(nullptr, def(DType::QUInt8, 1, 1, 1, n), *g);
    void* p = std::aligned_alloc(128, (n + 127) / 128 * 128);
    std::memset(p, 3, n);
    blocks.push_back(p);
    t->set_raw_data_despite_danger(p);
    auto& r = *t;
    tensors.push_back(std::move(t));
    return r;
  }
  std::unique_ptr<Graph> g;
  std::vector<std::unique_ptr<Tensor>> tensors;
  std::vector<void*> blocks;
};

// (1, 8, 512, 64) bytes moved by each case.
constexpr int64_t kBytes = 8 * 512 * 64;

void BM_Memcpy(benchmark::State& s) {
  std::vector<uint8_t> a(kBytes, 1), b(kBytes);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), kBytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(s.iterations() * kBytes);
}
BENCHMARK(BM_Memcpy);

void BM_ReshapeHwRowsIntoRows(benchmark::State& s) {
  Owned o;
  auto& in = o.crouton(1, 8, 512, 64);
  auto& out = o.crouton(1, 16, 256, 64);
  for (auto _ : s) benchmark::DoNotOptimize(reshape_hw_crouton(out, in));
  s.SetBytesProcessed(s.iterations() * kBytes);
}
BENCHMARK(BM_ReshapeHwRowsIntoRows);

void BM_ReshapeHwOneRowIntoEight(benchmark::State& s) {
  Owned o;
  auto& in = o.crouton(8, 1, 512, 64);
  auto& out = o.crouton(8, 8, 64, 64);
  for (auto _ : s) benchmark::DoNotOptimize(reshape_hw_crouton(out, in));
  s.SetBytesProcessed(s.iterations() * kBytes);
}
BENCHMARK(BM_ReshapeHwOneRowIntoEight);

void BM_ReshapeReference(benchmark::State& s) {
  Owned o;
  auto& in = o.crouton(1, 8, 512, 64);
  auto& out = o.crouton(1, 16, 256, 64);
  for (auto _ : s) benchmark::DoNotOptimize(reshape_copy_op(out, in));
  s.SetBytesProcessed(s.iterations() * kBytes);
}
BENCHMARK(BM_ReshapeReference);

void BM_BatchToWidth(benchmark::State& s) {
  Owned o;
  auto& in = o.crouton(4096, 1, 1, 64);
  auto& out = o.crouton(8, 1, 512, 64);
  for (auto _ : s) benchmark::DoNotOptimize(crouton_b2w_q8(out, in));
  s.SetBytesProcessed(s.iterations() * 4096 * 64);
}
BENCHMARK(BM_BatchToWidth);

void BM_SpaceRearrangeRowToBlocks(benchmark::State& s) {
  Owned o;
  auto& in = o.crouton(8, 1, 512, 64);
  auto& out = o.crouton(8, 8, 64, 64);
  for (auto _ : s) benchmark::DoNotOptimize(space_rearrange_sarn_impl(out, in));
  s.SetBytesProcessed(s.iterations() * kBytes);
}
BENCHMARK(BM_SpaceRearrangeRowToBlocks);

void BM_NullRequant(benchmark::State& s) {
  Owned o;
  auto& in = o.flat(kBytes);
  auto& out = o.flat(kBytes);
  for (auto _ : s) benchmark::DoNotOptimize(null_requant_impl(out, in));
  s.SetBytesProcessed(s.iterations() * kBytes);
}
BENCHMARK(BM_NullRequant);

// 16-bit scatter of 64 Ki updates (depth axis, a permutation per row) into a
// shared 128 KiB output: the bytes scattered against memcpy of as many.
void BM_ScatterElements16(benchmark::State& s) {
  Owned o;
  auto flat16 = [&](uint32_t h, uint32_t d) -> QuantUint16Tensor& {
    auto t = std::make_unique<QuantUint16Tensor>(nullptr, o.def(DType::QUInt16, 1, h, 1, d), *o.g);
    void* p = std::aligned_alloc(128, size_t{h} * d * 2);
    std::memset(p, 1, size_t{h} * d * 2);
    o.blocks.push_back(p);
    t->set_raw_data_despite_danger(p);
    auto& r = *t;
    o.tensors.push_back(std::move(t));
    return r;
  };
  auto ints = [&](uint32_t h, uint32_t d) -> Int32Tensor& {
    auto t = std::make_unique<Int32Tensor>(nullptr, o.def(DType::Int32, 1, h, 1, d), *o.g);
    void* p = std::aligned_alloc(128, (size_t{h} * d * 4 + 127) / 128 * 128);
    o.blocks.push_back(p);
    t->set_raw_data_despite_danger(p);
    auto& r = *t;
    o.tensors.push_back(std::move(t));
    return r;
  };
  auto& out = flat16(256, 256);
  auto& upd = flat16(256, 256);
  auto& idx = ints(256, 256);
  auto& ax = ints(1, 1);
  for (uint32_t k = 0; k < 65536; ++k) static_cast<int32_t*>(idx.raw_data())[k] = int32_t((k * 37) % 256);
  *static_cast<int32_t*>(ax.raw_data()) = 3;
  for (auto _ : s)
    benchmark::DoNotOptimize(
        scatterelements_opt_impl<QuantUint16Tensor, QuantUint16Tensor, QuantUint16Tensor, Int32Tensor, 1>(
            out, out, idx, upd, ax, ax));
  s.SetBytesProcessed(s.iterations() * 65536 * 2);
}
BENCHMARK(BM_ScatterElements16);

}  // namespace

BENCHMARK_MAIN();
