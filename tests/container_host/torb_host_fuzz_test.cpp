// Damaged containers through the exported interface of the built library (as
// a host program reaches it): the sample container's archive mutated at its
// size, count and offset fields and anywhere (mutateArchive), opened from an
// exactly sized buffer and, every eighth, from a file. A container that opens
// is walked through every operation: names, handles by name, type and prefix,
// children, each record's bytes read whole, a range freed at boundary offsets
// and sizes, the static-tensor query; then freed. Nothing may read outside
// the buffer (the sanitizer build checks), the caller's bytes stay as they
// were, and each input keeps the per-input limits (fuzz_limits.h).
//
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/container/archive_builder.h"
#include "tests/container/torb_interface_cases.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"

namespace torb_host_fuzz_test {
namespace {

using namespace torb_cases;

const TorbApi* api() {
  static const TorbApi* a = [] {
    static TorbApi x;
    void* lib = dlopen(ZP_SKEL_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return static_cast<const TorbApi*>(nullptr);
    bool all = true;
#define TORB_FUZZ_RESOLVE(op)                                                                            \
  x.op = reinterpret_cast<decltype(&::ZeltoSystemTorb_##op)>(dlsym(lib, "ZeltoSystemTorb_" #op)); \
  all = all && x.op != nullptr;
    TORB_API_OPS(TORB_FUZZ_RESOLVE)
#undef TORB_FUZZ_RESOLVE
    return all ? static_cast<const TorbApi*>(&x) : nullptr;
  }();
  return a;
}

// Every byte of [p, p + n), so that a checked build sees a read past it.
unsigned touch(const void* p, uint64_t n) {
  unsigned sum = 0;
  for (uint64_t i = 0; i < n; ++i) sum += static_cast<const uint8_t*>(p)[i];
  return sum;
}

// Walks an open container through every operation.
void walk(const TorbApi& t, uint32_t torb, std::mt19937& rng) {
  uint32_t count = 0;
  const uint64_t counted = t.getNumRecords(torb, &count);
  if (counted == kNoRecords) return;
  ASSERT_EQ(counted, 0u);
  const char* const* names = nullptr;
  uint32_t listed = 0;
  const uint64_t rc = t.getRecordNames(torb, &names, &listed);
  if (rc != 0) {
    ASSERT_EQ(count, 0u) << "only an empty container lists no names";
    return;
  }
  ASSERT_EQ(listed, count);
  std::vector<std::string> copies;
  for (uint32_t i = 0; i < listed; ++i) copies.emplace_back(names[i]);
  for (const std::string& name : copies) {
    uint32_t record = 0;
    if (t.getRecordHandle(torb, name.c_str(), &record) != 0) continue;
    const void* data = nullptr;
    uint64_t size = 0, reported = 0;
    if (t.getRecordData(record, &data, &size) == 0) {
      ASSERT_TRUE(data != nullptr || size == 0) << name;
      touch(data, size);
      ASSERT_EQ(t.getRecordDataSize(record, &reported), 0u) << name;
      EXPECT_EQ(reported, size) << name;
    }
    const char* text = nullptr;
    uint32_t length = 0;
    if (t.getRecordName(record, &text, &length) == 0) {
      EXPECT_EQ(std::string(text, length), name);
    }
    int32_t type = 0;
    t.getRecordType(record, &type);
    const uint32_t* kids = nullptr;
    uint32_t n = 0;
    if (t.getChildRecordHandles(record, &kids, &n) == 0) {
      for (uint32_t k = 0; k < n; ++k) {
        bool valid = false;
        EXPECT_EQ(t.isRecordHandleValid(kids[k], &valid), 0u);
      }
    }
    const uint64_t at = zp_test::kBoundaryValues[rng() % std::size(zp_test::kBoundaryValues)];
    const uint64_t len = rng() % 2 ? size : zp_test::kBoundaryValues[rng() % std::size(zp_test::kBoundaryValues)];
    t.freeRecordRange(record, rng() % 2 ? at : 0, len);
    const char* tensor = name.c_str();
    const void* weights = nullptr;
    uint64_t weightSize = 0;
    t.getStaticTensorWeights(torb, name.c_str(), &tensor, 1, &weights, &weightSize);
    // A name listed twice gives one handle, freed already the second time.
    const uint64_t f = t.freeRecordHandle(record);
    EXPECT_TRUE(f == 0 || f == kBadHandle) << name << ": " << f;
  }
  for (int32_t type : {0, 1, 2, 3, 4, 7, 14, 21, 22, -1, 0x7FFFFFFF, int32_t(0x80000000u)}) {
    bool has = false;
    t.hasRecordType(torb, type, &has);
    for (bool cache : {false, true}) {
      const uint32_t* handles = nullptr;
      uint32_t n = 0;
      if (t.getRecordHandlesByType(torb, type, cache, &handles, &n) == 0) {
        for (uint32_t k = 0; k < n; ++k) t.freeRecordHandle(handles[k]);
      }
    }
    uint32_t byPrefix = 0;
    if (t.getRecordHandleByPrefix(torb, copies.empty() ? "" : copies[rng() % copies.size()].c_str(), type,
                                  &byPrefix) == 0)
      t.freeRecordHandle(byPrefix);
  }
}

TEST(TorbHostFuzz, DamagedContainersThroughTheInterface) {
  const TorbApi* t = api();
  ASSERT_NE(t, nullptr) << "the library and its eighteen operations";
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(20270101, 1500);
  std::mt19937 rng(plan.seed);
  const container_test::Bytes sample = container_test::torbArchive(sampleEntries());
  const container_test::TempDir dir;
  uint64_t opened = 0;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    SCOPED_TRACE(testing::Message() << "seed " << plan.seed << ", iteration " << i);
    const std::vector<uint8_t> bytes = container_test::mutateArchive(sample, rng);
    const container_test::ExactBuffer buf(bytes);
    zp_test::FuzzInput input;
    uint32_t torb = 0;
    const uint64_t rc = i % 8 == 7 ? t->createFromFile(0, dir.write("fuzzed.torb", bytes).c_str(), &torb)
                                   : t->createFromBuffer(0, buf.data(), buf.n, &torb);
    if (rc == 0) {
      ASSERT_NE(torb, 0u);
      ++opened;
      walk(*t, torb, rng);
      ASSERT_EQ(t->free(torb), 0u);
    }
    ASSERT_TRUE(buf.unchanged(bytes)) << "the caller's bytes";
    ASSERT_TRUE(input.within("the container"));
  }
  std::printf("TorbHostFuzz: %llu of the damaged containers opened\n", static_cast<unsigned long long>(opened));
  EXPECT_GT(opened, 0u);
}

}  // namespace
}  // namespace torb_host_fuzz_test
