// Opening an archive from memory: the cursor reads every header field through
// the byte source's virtual slots. Anchor: memcpy of the same archive bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "container/zip_archive.h"

namespace {

namespace H = mmapped::Header;

// `records` stored records of `size` bytes each, aligned to 8, written with
// the archive records.
std::string archive(uint32_t records, uint32_t size) {
  std::ostringstream out;
  std::vector<uint64_t> offsets;
  const std::string data(size, 'd');
  for (uint32_t i = 0; i < records; ++i) {
    const std::string name = "pexil.cache" + std::to_string(i);
    // Read before the record is written, because the central directory must give the offset at
    // which the record starts.
    const uint64_t at = static_cast<uint64_t>(out.tellp());
    // Brings the data to a multiple of 8. For the first record 0 + 74 + 12 = 86 leaves 6 over, so
    // the padding is 2; the outer % 8 turns a padding of 8 into 0.
    const uint32_t padding = static_cast<uint32_t>((8 - ((at + 74 + name.size()) % 8)) % 8);
    offsets.push_back(at);
    out << H::LFHRecord(name, size, padding, 8);
    out.write(data.data(), size);
  }
  const uint64_t cd = static_cast<uint64_t>(out.tellp());
  for (uint32_t i = 0; i < records; ++i) out << H::FileHeaderRecord("pexil.cache" + std::to_string(i), size, offsets[i]);
  const uint64_t end = static_cast<uint64_t>(out.tellp());
  // end is where the 64-bit end record itself starts, which is the position the locator gets, and
  // end - cd is the size of the directory.
  out << H::EOCD64Record(records, static_cast<uint32_t>(end - cd), cd) << H::EOCD64LocatorRecord(end)
      << H::EOCDRecord(records, static_cast<uint32_t>(end - cd));
  return out.str();
}

void BM_ZipOpen(benchmark::State& state) {
  const std::string bytes = archive(static_cast<uint32_t>(state.range(0)), 1024);
  for (auto _ : state) {
    // A new archive each time, so each iteration opens from scratch; its construction and
    // destruction are timed too.
    mmapped::ZipArchive a;
    a.open(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(a.fileNames().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const std::string bytes = archive(static_cast<uint32_t>(state.range(0)), 1024);
  std::vector<char> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK(BM_ZipOpen)->Arg(16)->Arg(1000);
BENCHMARK(BM_Memcpy)->Arg(16)->Arg(1000);
BENCHMARK_MAIN();
