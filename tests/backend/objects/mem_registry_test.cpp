#include "backend/objects/mem_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backend/objects/backend_objects.h"
#include "tests/support/ormand_log_capture.h"

namespace mem_registry_test {
namespace {

using namespace zelto::pexil;

constexpr uint32_t kUndef = 0x7FFFFFFF;

struct Registration {
  uint64_t status;
  uint32_t handle;
};

class MemRegistryTest : public ::testing::Test {
 protected:
  Registration reg(uint32_t kind, uint32_t address, uint64_t size, const PexilContext* ctx, uint32_t priority = kUndef,
                   uint32_t memType = kZeltoMemTypeCustom) {
    PexilMemDescriptor custom{kind, 0, size, address};
    ZeltoMemDescriptor d{};
    d.memType = memType;
    d.custom = &custom;
    Registration r{0, 0xDEAD};
    r.status = PexilMemRegistry::registerMem(&d, &r.handle, ctx, priority, &mem, &ext);
    return r;
  }
  size_t sharing(uint64_t key) {
    ExternalBufferEntry e;
    return ext.entry(key, &e) ? e.contexts.size() : 0;
  }

  MemRegistry mem;
  ExternalBufferRegistry ext;
  object::PexilContext a, b, c;
};

TEST_F(MemRegistryTest, Layouts) {
  EXPECT_EQ(offsetof(PexilMemDescriptor, size), 8u);
  EXPECT_EQ(offsetof(PexilMemDescriptor, address), 16u);
  EXPECT_EQ(sizeof(ZeltoMemDescriptor), 28u);
  EXPECT_EQ(offsetof(ZeltoMemDescriptor, memType), 16u);
  EXPECT_EQ(offsetof(ZeltoMemDescriptor, custom), 20u);
}

// One registry pair through a sequence of registrations.
TEST_F(MemRegistryTest, EdgeCases) {
  zp_test::OrmandLogCapture log(4);
  struct Step {
    const char* what;
    uint32_t kind, address;
    uint64_t size;
    const PexilContext* ctx;
    uint32_t priority, memType;
    uint64_t status;
    const char* line;  // a line the step logs, or null
    uint64_t key;      // an entry to inspect after the step
    size_t sharing;    // its number of contexts
  };
  const Step steps[] = {
      {"first spill-fill", 3, 0x1000, 0x100, &a, kUndef, 2, 0,
       " <V> Register External Spill-Fill Buffer VA 4096 size 256\n", 0x1000, 1},
      {"second context joins, whatever size", 3, 0x1000, 0x9999, &b, kUndef, 2, 0,
       " <V> Insert to external spill-fill buffer key 4096. 2 contexts sharing this buffer.\n", 0x1000, 2},
      {"inside an entry", 3, 0x1080, 0x10, &c, kUndef, 2, 8000,
       " <E> Cannot add new spill-fill buffer VA 4224 size 16 due to buffer overlap\n", 0x1080, 0},
      {"touching the end", 3, 0x1100, 0x10, &c, kUndef, 2, 0, " <V> In total, we have 2 external buffers\n", 0x1100,
       1},
      {"ending at the start", 3, 0x0F00, 0x100, &c, kUndef, 2, 0, nullptr, 0x0F00, 1},
      {"same address, other kind", 4, 0x1000, 0x100, &c, kUndef, 2, 8000,
       " <E> Memory type mismatch for buffer key 4096! Expected: 3, Received: 4\n", 0x1000, 2},
      {"defined priority", 4, 0x5000, 0x100, &a, 100, 2, 0,
       " <V> Insert context %p with external VTCM backup buffer key 20480 size 256 priority 100.\n", 0x5000, 1},
      {"other priority", 4, 0x5000, 0x100, &b, 200, 2, 8000,
       " <E> Priority mismatch for buffer key 20480! Expected: 100 Received: 200\n", 0x5000, 1},
      {"undefined priority never mismatches", 4, 0x5000, 0x100, &b, kUndef, 2, 0, "priority UNDEFINED.\n", 0x5000, 2},
      {"not custom", 3, 0x1000, 0x100, &c, kUndef, 0, 0, nullptr, 0x1000, 2},
      {"kind 0", 0, 0x8000, 0x10, &a, kUndef, 2, 8000, " <E> Unsupported PEXIL Mem Type: fenro\n", 0x8000, 0},
      {"kind 1", 1, 0x8000, 0x10, &a, kUndef, 2, 8000, " <E> Unsupported PEXIL Mem Type: shared\n", 0x8000, 0},
      {"kind 2", 2, 0x8000, 0x10, &a, kUndef, 2, 8000, " <E> Unsupported PEXIL Mem Type: weights\n", 0x8000, 0},
      {"kind 5", 5, 0x8000, 0x10, &a, kUndef, 2, 8000, " <E> Unsupported PEXIL Mem Type: undefined\n", 0x8000, 0},
      {"undefined kind", kUndef, 0x8000, 0x10, &a, kUndef, 2, 8000, " <E> Invalid PEXIL custom memory type\n", 0x8000,
       0},
      {"spill-fill at 0", 3, 0, 0x10, &a, kUndef, 2, 8000,
       " <E> Invalid External Spill-Fill Buffer Fenro Address!\n", 0, 0},
      {"VTCM backup at 0", 4, 0, 0x10, &a, kUndef, 2, 8000,
       " <E> Invalid External VTCM Backup Buffer Fenro Address!\n", 0, 0},
      // Sizes above 4 GiB: only the high word reaches the entry at 0x10000.
      {"entry below 4 GiB", 3, 0x10000, 0x100, &a, kUndef, 2, 0, nullptr, 0x10000, 1},
      {"overlap through the high size bits", 3, 0x2000, 0x100000000ull, &b, kUndef, 2, 8000,
       " <E> Buffer overlap detected!", 0x2000, 0},
      {"a 2^62 entry", 3, 0x100000, 1ull << 62, &a, kUndef, 2, 0, nullptr, 0x100000, 1},
      {"above it", 3, 0x40000000, 0x10, &b, kUndef, 2, 8000, " <E> Buffer overlap detected!", 0x40000000, 0},
      {"all ones size", 3, 0x80, 0xFFFFFFFFFFFFFFFFull, &b, kUndef, 2, 8000, " <E> Buffer overlap detected!", 0x80,
       0},
  };
  size_t handles = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    log.clear();
    const size_t entriesBefore = ext.size();
    Registration r = reg(s.kind, s.address, s.size, s.ctx, s.priority, s.memType);
    EXPECT_EQ(r.status, s.status);
    if (s.status == 0) {
      EXPECT_NE(r.handle, 0u);
      ++handles;
    } else {
      EXPECT_EQ(r.handle, 0u);
      EXPECT_EQ(ext.size(), entriesBefore) << "a refused registration changes nothing";
    }
    if (s.line) {
      std::string line = s.line;
      // The insertion line carries the context's address.
      if (line.find("%p") != std::string::npos) {
        char p[32];
        std::snprintf(p, sizeof p, "%p", static_cast<const void*>(s.ctx));
        line.replace(line.find("%p"), 2, p);
      }
      EXPECT_TRUE(log.contains(line)) << line;
    }
    EXPECT_EQ(sharing(s.key), s.sharing);
    EXPECT_EQ(mem.size(), handles);
  }
}

TEST_F(MemRegistryTest, RecordsAndDeregistration) {
  zp_test::OrmandLogCapture log(4);
  Registration r1 = reg(3, 0x1000, 0x1234567890ull, &a, 150);
  Registration r2 = reg(3, 0x1000, 0x100, &b, kUndef);
  Registration plain = reg(3, 0x9000, 0x100, &c, kUndef, 1);
  ASSERT_EQ(r1.status, 0u);
  ASSERT_EQ(r2.status, 0u);
  ASSERT_EQ(plain.status, 0u);
  MemDescriptorRecord rec;
  ASSERT_EQ(PexilMemRegistry::getDescriptor(r1.handle, &rec, &mem), 0u);
  EXPECT_EQ(rec.size, 0x34567890u);
  EXPECT_EQ(rec.address, 0x1000u);
  EXPECT_EQ(rec.kind, 3u);
  EXPECT_EQ(rec.priority, 150u);
  EXPECT_EQ(rec.context, &a);
  EXPECT_EQ(rec.descriptor.memType, 2u);
  EXPECT_EQ(rec.sizeUnits, 1u);
  EXPECT_EQ(rec.values.size(), 1u);
  ASSERT_EQ(PexilMemRegistry::getDescriptor(plain.handle, &rec, &mem), 0u);
  EXPECT_EQ(rec.kind, kUndef);
  EXPECT_EQ(rec.priority, kUndef);
  EXPECT_EQ(rec.context, nullptr);
  EXPECT_EQ(rec.descriptor.memType, 0u) << "a non-custom descriptor is not copied";

  EXPECT_EQ(PexilMemRegistry::cleanupMemHandle(r2.handle, &mem, &ext), 0u);
  EXPECT_EQ(sharing(0x1000), 1u);
  EXPECT_TRUE(mem.contains(r2.handle)) << "clean-up keeps the handle";
  EXPECT_EQ(PexilMemRegistry::deregisterMem(r2.handle, &mem, &ext), 0u);
  EXPECT_EQ(sharing(0x1000), 1u);
  EXPECT_EQ(PexilMemRegistry::deregisterMem(r1.handle, &mem, &ext), 0u);
  EXPECT_EQ(ext.size(), 0u);
  EXPECT_TRUE(log.contains(" <V> Removed external buffer key 4096. 0 remaining external buffers.\n"));

  log.clear();
  EXPECT_EQ(PexilMemRegistry::deregisterMem(99, &mem, &ext), 8001u);
  auto texts = log.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find(" <V> Platform deregister mem handle "), std::string::npos);
  EXPECT_NE(texts[1].find(" <E> Failed to find memHandle "), std::string::npos);
  EXPECT_NE(texts[2].find(" <E> Platform deregister get mem handle "), std::string::npos);
  EXPECT_EQ(PexilMemRegistry::getDescriptor(plain.handle | 0x01000000u, &rec, &mem), 8003u);
  EXPECT_EQ(PexilMemRegistry::getDescriptor(1, &rec, nullptr), 8001u);
  EXPECT_TRUE(log.contains(" <E> PEXIL mem registry is not available\n"));
  EXPECT_EQ(PexilMemRegistry::deregisterMem(plain.handle, nullptr, &ext), 8001u);
  EXPECT_TRUE(log.contains(" <E> Invalid mem registry pointers!\n"));
  EXPECT_EQ(PexilMemRegistry::cleanupMemHandle(plain.handle, &mem, nullptr), 8001u);
  uint32_t h = 5;
  PexilMemDescriptor custom{3, 0, 0x10, 0x1000};
  ZeltoMemDescriptor d{};
  d.memType = 2;
  d.custom = &custom;
  EXPECT_EQ(PexilMemRegistry::registerMem(&d, &h, &a, kUndef, nullptr, &ext), 8001u);
  EXPECT_EQ(h, 0u);
  EXPECT_TRUE(log.contains(" <E> Invalid registry pointers!\n"));
  d.custom = nullptr;
  EXPECT_EQ(PexilMemRegistry::registerMem(&d, &h, &a, kUndef, &mem, &ext), 8000u);
  EXPECT_TRUE(log.contains(" <E> Invalid PEXIL Mem Descriptor!\n"));
  EXPECT_EQ(PexilMemRegistry::registerMem(nullptr, &h, &a, kUndef, &mem, &ext), 8000u);
}

// Without a free memory handle a registration fails and leaves the external
// registry as it was.
TEST_F(MemRegistryTest, KeyExhaustionUndoesTheExternalLink) {
  zp_test::OrmandLogCapture log(1);
  ASSERT_EQ(reg(3, 0x1000, 0x100, &a).status, 0u);
  mem.addWithHandle(16777215u);
  const size_t handles = mem.size();

  Registration fresh = reg(3, 0x7000, 0x100, &a);
  EXPECT_EQ(fresh.status, 8000u);
  EXPECT_EQ(fresh.handle, 0u);
  EXPECT_EQ(log.count(" <E> No key available\n"), 1u);
  EXPECT_EQ(ext.size(), 1u);
  EXPECT_EQ(sharing(0x7000), 0u);

  EXPECT_EQ(reg(3, 0x1000, 0x100, &b).status, 8000u) << "joining a shared buffer";
  EXPECT_EQ(sharing(0x1000), 1u);
  EXPECT_EQ(reg(3, 0x1000, 0x100, &a).status, 8000u) << "a context already sharing it keeps its link";
  EXPECT_EQ(sharing(0x1000), 1u);
  EXPECT_EQ(mem.size(), handles);
}

TEST_F(MemRegistryTest, UnsupportedOperations) {
  zp_test::OrmandLogCapture log(1);
  const struct {
    uint64_t (*fn)();
    const char* name;
    uint64_t result;
  } ops[] = {
      {Platform_getHandlePexilInfo, "Platform_getHandlePexilInfo", 1000},
      {PlatformMem_dspSideRegister, "PlatformMem_dspSideRegister", 1000},
      {Platform_modifyBufferSize, "Platform_modifyBufferSize", 0},
      {PlatformMem_invalidateHandlesForDevice, "PlatformMem_invalidateHandlesForDevice", 1000},
      {PlatformMem_terminatePerDevice, "PlatformMem_terminatePerDevice", 1000},
      {platformMemGetContext, "platformMemGetContext", 1000},
      {Platform_getHandleVaMapInfo, "Platform_getHandleVaMapInfo", 1000},
      {Platform_getUpdatedPexilVa, "Platform_getUpdatedPexilVa", 1000},
  };
  for (auto op : ops) {
    log.clear();
    EXPECT_EQ(op.fn(), op.result) << op.name;
    EXPECT_EQ(log.texts(), std::vector<std::string>{std::string(" <E> ") + op.name + " NOT SUPPORTED\n"});
  }
}

// Eight threads register buffers that overlap within each set: exactly one
// registration of a set wins.
TEST_F(MemRegistryTest, ThreadsRegisteringOverlappingBuffers) {
  zp_test::OrmandLogCapture log(1);
  constexpr int kThreads = 8, kSets = 16;
  std::vector<object::PexilContext> ctx(kThreads);
  std::atomic<int> wins[kSets];
  for (auto& w : wins) w = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int s = 0; s < kSets; ++s) {
        uint32_t address = 0x100000u * uint32_t(s + 1) + 0x20u * uint32_t(t);
        if (reg(3, address, 0x100, &ctx[t]).status == 0) ++wins[s];
      }
    });
  for (auto& th : ts) th.join();
  for (int s = 0; s < kSets; ++s) EXPECT_EQ(wins[s].load(), 1) << "set " << s;
  EXPECT_EQ(ext.size(), size_t(kSets));
  EXPECT_EQ(mem.size(), size_t(kSets));
}

}  // namespace
}  // namespace mem_registry_test
