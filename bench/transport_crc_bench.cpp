// CRC-32 of marshalled pieces: the folding list form against the table form
// over one buffer, with memcpy of the same bytes as the anchor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "backend/transport/crc32.h"

namespace {

std::vector<uint8_t> bytes(size_t n) {
  std::vector<uint8_t> v(n + 3);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

void BM_Memcpy(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src = bytes(n), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// The run method's shape: a message, its len word, a buffer, its len word.
void BM_Crc32Buffers(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src = bytes(n);
  uint32_t len = static_cast<uint32_t>(n);
  zelto::Crc32Piece pieces[3] = {{src.data() + 1, len - len / 4}, {&len, 4}, {src.data() + 1 + (len - len / 4), len / 4}};
  for (auto _ : state) {
    uint32_t crc = 0;
    zelto::crc32Buffers(pieces, 3, &crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n + 4));
}

void BM_Crc32Table(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src = bytes(n);
  for (auto _ : state) {
    uint32_t crc = 0;
    zelto::crc32Generate(src.data() + 1, static_cast<uint32_t>(n), &crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

BENCHMARK(BM_Memcpy)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32Buffers)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32Table)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
