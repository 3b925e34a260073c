// Seeded mutations of flat payloads and graph blobs through their readers:
// every answer is a status, never a read outside the bytes given (run under
// AddressSanitizer). Seed and iteration count come from ZP_FUZZ_SEED and
// ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "backend/context/blob_framing.h"
#include "backend/context/graph_config_records.h"
#include "backend/context/pickle_queries.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_writer.h"
#include "tests/support/ormand_log_capture.h"

namespace mutation_test {
namespace {

using Bytes = std::vector<uint8_t>;

// One to three words set to boundary values (0, 1, 2^31, 2^32 - 1, and the
// halves of 2^62), sometimes a cut; the copy has exactly its own size, so
// AddressSanitizer sees any read past it.
Bytes mutate(const Bytes& base, std::mt19937_64& rng) {
  // The last value has its only set bit in the upper half, which is why the four-byte write below
  // picks a half by size: 1 << 62 becomes 0x40000000 there, where its low word would only repeat
  // the 0.
  static const uint64_t boundary[] = {0, 1, 0x80000000ull, 0xFFFFFFFFull, 1ull << 62};
  Bytes b = base;
  const int edits = 1 + static_cast<int>(rng() % 3);
  // Below 8 bytes nothing is edited. The bound also keeps b.size() / 4 above zero, so the modulo
  // on the next line is defined.
  for (int e = 0; e < edits && b.size() >= 8; ++e) {
    // Edits start on word boundaries, so they replace whole fields. A size of 10 gives two words,
    // hence offset 0 or 4, and the two odd bytes at the end stay untouched.
    const size_t at = (rng() % (b.size() / 4)) * 4;
    const uint64_t v = boundary[rng() % 5];
    // At the last word eight bytes would run past the end, so the edit falls back to four.
    if (rng() % 2 && at + 8 <= b.size()) {
      std::memcpy(&b[at], &v, 8);
    } else {
      const uint32_t w = static_cast<uint32_t>(v >> (v > 0xFFFFFFFFull ? 32 : 0));
      std::memcpy(&b[at], &w, 4);
    }
  }
  // About one copy in eight is cut. The new length lies between 0 and size - 1, so a cut removes
  // at least one byte and can leave nothing.
  if (rng() % 8 == 0 && !b.empty()) b.resize(rng() % b.size());
  return b;
}

// The writers produce one valid payload, then mutated copies of it go through the readers in the
// order it was written. A reader may refuse at any step; what is checked is that a blob it does
// hand out lies inside the payload.
TEST(Mutations, FlatFormLoadRoad) {
  // A payload of two graph records written by the writers.
  std::vector<uint32_t> dims = {2, 3};
  zelto::pexil::object::PexilTensor t;
  t.setInputDef(1, 0);
  t.descriptor().rank = 2;
  // The descriptor holds a bare pointer into dims, so dims has to outlive both runs of the writer
  // below.
  t.descriptor().dimensions = dims.data();
  std::vector<PexilTensor*> list = {&t};
  std::map<uint32_t, std::string> names = {{1, "x"}};
  // One lambda serves the sizing run and the real run, so both make the same calls and the size
  // found first fits the second. The && chain stops at the first writer that fails.
  auto write = [&](ZeltoPexilBinaryBuffer& b) {
    PexilFeatures f;
    void* region = nullptr;
    bool ok = writeGraphConfigHeader(b) && writeGraphConfigRecord(b, 2, 100) && writeGraphConfigByte(b);
    for (int g = 0; g < 2; ++g) ok = ok && writeGraphConfigList(b, &f);
    for (int g = 0; g < 2; ++g) ok = ok && writeGraphRecord(b, "g", g, 100, 2, &list, &list, &names, 24, region);
    return ok;
  };
  ZeltoPexilBinaryBuffer counting(0);
  ASSERT_TRUE(write(counting));
  Bytes base(counting.getBufferSize(), 0);
  ZeltoPexilBinaryBuffer w(base.data(), base.size());
  ASSERT_TRUE(write(w));

  zp_test::OrmandLogCapture quiet(0);
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(20261228, 10000);
  const uint64_t seed = plan.seed, iterations = plan.iterations;
  // One generator runs through all iterations, so each mutation depends on the draws before it. To
  // replay a failure, start from the printed seed and run up to the printed iteration.
  std::mt19937_64 rng(seed);
  for (uint64_t it = 0; it < iterations; ++it) {
    zp_test::FuzzInputScope bound("the payload", it);
    Bytes m = mutate(base, rng);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[m.size() + 1]);
    std::memcpy(exact.get(), m.data(), m.size());
    // Both passes read the same mutated bytes from the start: pass 0 takes the short reader for
    // each graph record, pass 1 the one that also rebuilds tensors and names.
    for (int pass = 0; pass < 2; ++pass) {
      ZeltoPexilBinaryBuffer b(exact.get(), m.size());
      uint64_t count = 0;
      uint32_t prio = 0, version = 0;
      if (!readGraphConfigHeader(b) || !readGraphConfigRecord(b, count, prio) || !readGraphConfigByte(b, version))
        continue;
      bool ok = true;
      // The bound is the 2 that was written, not the count just read, which a mutation may have
      // made huge. ok ends the loop at the first refusal.
      for (int g = 0; ok && g < 2; ++g) {
        PexilFeatures f;
        uint32_t n = 0;
        ok = readGraphConfigList(b, f, n);
      }
      for (int g = 0; ok && g < 2; ++g) {
        std::string name;
        uint64_t id, sarn, len = 0;
        const void* blob = nullptr;
        if (pass == 0) {
          ok = readGraphNameAndConfig(b, name, id, prio, sarn, len, blob);
        } else {
          std::vector<std::unique_ptr<PexilTensor>> own;
          std::vector<PexilTensor*> in, out;
          std::map<uint32_t, std::string> ids;
          ok = readGraphRecord(b, name, id, prio, sarn, own, in, out, ids, len, blob);
        }
        if (ok) {
          const auto* p = static_cast<const uint8_t*>(blob);
          // The test on len comes before p + len is formed, so a mutated length such as 1 << 62
          // fails there and does not wrap the pointer sum.
          ASSERT_TRUE(p >= exact.get() && len <= m.size() && p + len <= exact.get() + m.size())
              << "seed " << seed << " iteration " << it;
        }
      }
    }
  }
}

TEST(Mutations, GraphBlobReaders) {
  zp_test::CeDescriptor d;
  d.extents = {{0, 0, 0, 2}};
  d.mempools = {{1, 1, 0, 1}};
  const std::vector<uint32_t> ce = zp_test::const_extent_words(d);
  zp_test::PickleSpec s;
  s.header.mem_sizes_256 = {1, 2, 3, 4};
  s.header.options = "native_k_channel_tile_size=32;";
  s.aux = {{kAuxConstExtentTag, {}}, {kAuxAdapterSizeTag, {4}}, {kAuxMarkerTag, {}}};
  s.pools = {{256, 256, 0x80f}};
  s.weights.resize(4 * ce.size());
  // The extent table is stored as the raw bytes of its words, four per word, as the resize above
  // provides for.
  std::memcpy(s.weights.data(), ce.data(), s.weights.size());
  const Bytes pickle = zp_test::pickle(s);
  const Bytes barrel = zp_test::barrel({{kMcMetadataBlobId, Bytes(16, 1)}, {1, pickle}, {2, pickle}});
  // The one program has two subgraphs, the first a bare pickle and the second a barrel, so its
  // readers meet both kinds.
  const Bytes gpe = zp_test::gpe_program({{0, {{0}, {1}}}}, {pickle, barrel});
  const std::vector<Bytes> bases = {pickle, barrel, gpe};

  zp_test::OrmandLogCapture quiet(0);
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(20261228, 10000);
  const uint64_t seed = plan.seed, iterations = plan.iterations;
  // The other test starts from the same default seed; adding 1 gives this one a different
  // sequence.
  std::mt19937_64 rng(seed + 1);
  for (uint64_t it = 0; it < iterations; ++it) {
    zp_test::FuzzInputScope bound("the blob", it);
    // The three forms take turns, so each gets about a third of the iterations.
    const Bytes m = mutate(bases[it % bases.size()], rng);
    const uint32_t n = static_cast<uint32_t>(m.size());
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n + 1]);
    std::memcpy(exact.get(), m.data(), n);
    const void* p = exact.get();
    // A barrel without a usable content record throws, as does an option
    // value that is not a number (the conversion's own exception): each
    // reader runs on its own.
    auto guarded = [](auto&& f) {
      // The last two types derive from std::logic_error, not std::runtime_error, so they need
      // handlers of their own. An exception of another type leaves guarded and fails the test.
      try {
        f();
      } catch (const std::runtime_error&) {
      } catch (const std::invalid_argument&) {
      } catch (const std::out_of_range&) {
      }
    };
    uint32_t off, size, v;
    uint64_t meta, weights, big;
    std::vector<uint64_t> co, cs;
    guarded([&] { ZELTO_getWeightOffset(off, size, p, n, co, cs); });
    co.clear();
    guarded([&] {
      const uint32_t r = splitBlobSizes(n, p, meta, weights, co, cs);
      // ASSERT inside a lambda returns from the lambda only, so the other readers still run on
      // this blob.
      ASSERT_TRUE(r == 0 || r == 1100) << "seed " << seed << " iteration " << it;
    });
    guarded([&] {
      const void* core;
      uint64_t coreSize;
      // core and coreSize start without a value and are looked at only after status 0.
      if (getCoreBlobFromBarrel(p, n, 1, &core, &coreSize) == 0) {
        ASSERT_LE(static_cast<const uint8_t*>(core) + coreSize, exact.get() + n);
      }
    });
    // The pickle was built with four sizes: field 0 is the first, field 3 the last, and field 10
    // lies past them.
    for (uint32_t field : {0u, 3u, 10u}) guarded([&] { getPickleMemSize(p, n, v, field, 1, field == 10); });
    guarded([&] { getPickleMemSize1LessSpillFill(p, n, big); });
    guarded([&] {
      std::string opt;
      getBlobOption(p, n, opt, "native_k_channel_tile_size");
    });
    guarded([&] { readAdapterSize(p, n, {0}, big, nullptr); });
    guarded([&] { containsAuxTagC953(p, n); });
    bool near;
    // From here on the calls are outside guarded, so an exception from one of them fails the test.
    checkSharedWeightBlobMappability(p, n, near);
    std::string name;
    getSharedWeightBlobName(p, n, name);
    trisk::gpe::GpeBlobTools reader(p, exact.get() + n);
    std::vector<uint64_t> offs;
    readBarrelRecords(reader, offs, nullptr);
  }
}

}  // namespace
}  // namespace mutation_test
