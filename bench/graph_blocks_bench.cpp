// Block-list decoding: the largest part of a serialized graph's tensor records.
// Each case decodes one tensor's list of 4096 block addresses.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/serial/deserializer.h"

namespace {

constexpr unsigned kBlocks = 4096;
constexpr unsigned kBlockBytes = 64;  // the smallest stride of the lists: every block is checked whole
constexpr unsigned kVtcm = 8 << 20;

OrmandNNEnv& no_env() {
  alignas(16) static char storage[16];
  return *reinterpret_cast<OrmandNNEnv*>(storage);
}

// A graph whose pool 1 is 8 MiB of VTCM and pool 2 8 MiB of DDR.
struct Loaded {
  Loaded() : g(std::make_unique<Graph>(1)), vtcm(std::aligned_alloc(4096, kVtcm)) {
    fa::RuntimeAllocator& a = *g->runtime_allocator();
    a.set_tcm_pool(vtcm, kVtcm);
    std::vector<uint32_t> w = {0, 0, 2, kVtcm, 2048, 1, kVtcm, 4096, 0, fa::check_word(3)};
    trisk::Deserializer d(reinterpret_cast<char const*>(w.data()), static_cast<unsigned>(w.size() * 4), g.get());
    if (a.deserialize(no_env(), d, 0, 0, {0, 0}) != 0) std::abort();
  }
  ~Loaded() {
    g.reset();
    std::free(vtcm);
  }
  std::unique_ptr<Graph> g;
  void* vtcm;
};

void decode(benchmark::State& state, std::vector<uint32_t> const& words) {
  Loaded l;
  std::vector<void const*> out(kBlocks);
  for (auto _ : state) {
    trisk::Deserz d(nullptr, reinterpret_cast<char const*>(words.data()), static_cast<unsigned>(words.size() * 4),
                    l.g.get());
    l.g->runtime_allocator()->deserialize_blocks(d, out.data(), kBlocks, kBlockBytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

// Pool 2 selected, then 16 stride runs of 255 and one of 16.
void BM_StrideRuns(benchmark::State& state) {
  std::vector<uint32_t> w = {(2u << 3) | 3, 0};
  unsigned left = kBlocks - 1;
  while (left > 0) {
    unsigned c = left > 255 ? 255 : left;
    w.push_back(3);
    w.push_back((c << 16) | 64);
    left -= c;
  }
  decode(state, w);
}

// VTCM lists of 42 blocks (15 extra words each).
void BM_VtcmLists(benchmark::State& state) {
  std::vector<uint32_t> w;
  unsigned left = kBlocks;
  while (left >= 42) {
    w.push_back(7 | (15u << 4) | (1u << 8) | (2u << 20));
    for (unsigned i = 0; i < 15; ++i) w.push_back(0x12345678u & 0x0FF0FF0Fu);
    left -= 42;
  }
  while (left >= 2) {
    w.push_back(7 | (3u << 8) | (4u << 20));
    left -= 2;
  }
  decode(state, w);
}

// Halfword groups of 255 entries in pool 2 (127 data words each).
void BM_HalfwordGroups(benchmark::State& state) {
  std::vector<uint32_t> w = {(2u << 3) | 3, 0};
  unsigned left = kBlocks - 1;
  while (left >= 255) {
    w.push_back(0xF | (3u << 6) | (126u << 9) | (7u << 16));
    for (unsigned i = 0; i < 127; ++i) w.push_back((i + 1) | ((i + 2) << 16));
    left -= 255;
  }
  while (left > 0) {
    w.push_back(2 * left);
    --left;
  }
  decode(state, w);
}

// One offset word per block.
void BM_OffsetWords(benchmark::State& state) {
  std::vector<uint32_t> w = {(2u << 3) | 3, 0};
  for (unsigned i = 1; i < kBlocks; ++i) w.push_back(2048 * i);
  decode(state, w);
}

BENCHMARK(BM_StrideRuns);
BENCHMARK(BM_VtcmLists);
BENCHMARK(BM_HalfwordGroups);
BENCHMARK(BM_OffsetWords);

}  // namespace

BENCHMARK_MAIN();
