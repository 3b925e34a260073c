// A spill program of 64 entries of 1 KiB on the graph's DMA ring and the DMA
// stand-in, with its anchors from the same binary: the same 64 copies queued
// straight on the ring, and a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/graph/runlists/dma_meta_ops.h"

namespace {

constexpr uint32_t kEntries = 64, kLen = 1024, kBytes = kEntries * kLen;

struct Setup {
  Setup()
      : dma(std::make_unique<trisk::DMA_Manager>(nullptr)),
        vtcm(static_cast<uint8_t*>(std::aligned_alloc(4096, kBytes))),
        ddr(static_cast<uint8_t*>(std::aligned_alloc(4096, kBytes))) {
    std::memset(vtcm, 1, kBytes);
    c.dma = dma.get();
    c.vtcm_base = vtcm;
    c.vtcm_size = kBytes;
    c.spill_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ddr));
    c.spill_size = kBytes;
    program = {0, 1, kEntries, 0};
    for (uint32_t k = 0; k < kEntries; ++k) program.insert(program.end(), {k * kLen, kLen});
  }
  ~Setup() {
    dma->wait_all();
    std::free(vtcm);
    std::free(ddr);
  }
  std::unique_ptr<trisk::DMA_Manager> dma;
  uint8_t* vtcm;
  uint8_t* ddr;
  trisk::SpillFillContext c;
  std::vector<uint32_t> program;
};

void BM_SpillProgram(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    trisk::dma_id_t last;
    trisk::run_spill_fill_program(s.c, s.program.data(), static_cast<uint32_t>(4 * s.program.size()), false, last);
    s.dma->wait_for(last);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_SpillProgram);

// Anchor: the copies queued one by one on the ring.
void BM_RingCopies(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    for (uint32_t k = 0; k < kEntries; ++k) s.dma->enqueue_memcpy(s.ddr + k * kLen, s.vtcm + k * kLen, kLen, 0x10000000);
    s.dma->wait_for(s.dma->last);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_RingCopies);

// Anchor: memcpy of the same bytes.
void BM_Memcpy(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    std::memcpy(s.ddr, s.vtcm, kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_Memcpy);

}  // namespace

BENCHMARK_MAIN();
