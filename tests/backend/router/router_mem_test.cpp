// Memory handles of a context: the external buffer check, batch registration
// (the external spill-fill and VTCM backup buffers), removal and clean-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/objects/pexil_context.h"
#include "backend/objects/pexil_registries.h"
#include "backend/router/router.h"
#include "platform/test_crm.h"
#include "tests/support/ormand_log_capture.h"

namespace router_mem_test {
namespace {

using namespace zelto::pexil;
using object::PexilContext;

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

struct MemHandles : ::testing::Test {
  MemHandles() {
    zp_platform::crm_reset();
    EXPECT_EQ(router.queryMaxVtcmPageSize(), 0u);
    uint32_t h = 0;
    context = contexts.createContext(h).object;
    context->setHandle(h);
  }
  // A descriptor of custom memory of `kind` over a buffer of `size` bytes.
  ZeltoMemDescriptor custom(uint32_t kind, uint64_t size) {
    buffers.emplace_back(size == 0 ? 1 : size_t(size));
    infos.push_back(std::make_unique<PexilMemDescriptor>(PexilMemDescriptor{kind, 0, size, addr(buffers.back().data())}));
    ZeltoMemDescriptor d{};
    d.memType = kZeltoMemTypeCustom;
    d.custom = infos.back().get();
    return d;
  }
  bool registered(uint32_t handle) {
    MemDescriptorRecord r;
    return PexilMemRegistry::getDescriptor(handle, &r, &router.memHandleRegistry()) == 0;
  }

  zp_test::OrmandLogCapture log{5};
  RouterOrmand router;
  ContextRegistry contexts;
  PexilContext* context = nullptr;
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<std::unique_ptr<PexilMemDescriptor>> infos;
};

TEST_F(MemHandles, ExternalBufferCheck) {
  const uint64_t page = router.maxVtcmPageBytes();
  ASSERT_NE(page, 0u);
  ASSERT_EQ(page % (1u << 20), 0u) << "a whole number of MiB, in bytes";
  struct Case {
    const char* what;
    bool null;
    uint32_t kind;
    uint64_t size;
    uint64_t result;
    std::string line;
  };
  const Case cases[] = {
      {"no information", true, 0, 0, 8000, " <E> Invalid mem descriptor!\n"},
      {"fenro", false, 0, 64, 1000, " <E> fenro mem type not supported!\n"},
      {"shared", false, 1, 64, 1000, " <E> shared mem type not supported!\n"},
      {"weights", false, 2, 64, 1000, " <E> External Weight buffer is not supported!\n"},
      {"kind 5", false, 5, 64, 1000, " <E> undefined mem type not supported!\n"},
      {"kind 2^31", false, 0x80000000u, 64, 1000, " <E> undefined mem type not supported!\n"},
      {"VTCM backup of one page", false, 4, page, 0,
       " <V> External VTCM backup buffer's required size: " + std::to_string(page) + ", received " +
           std::to_string(page) + ".\n"},
      {"VTCM backup one byte short", false, 4, page - 1, 8000,
       " <E> External VTCM backup buffer's received size is too small!\n"},
      {"spill-fill of any size", false, 3, 0, 0,
       " <V> External spill-fill buffer's required size: 0, received 0.\n"},
  };
  for (const Case& k : cases) {
    log.clear();
    PexilMemDescriptor info{k.kind, 0, k.size, 0x1000};
    EXPECT_EQ(router.validateExternalMemDescriptor(k.null ? nullptr : &info, *context), k.result) << k.what;
    EXPECT_TRUE(log.contains(k.line)) << k.what;
  }
}

TEST_F(MemHandles, RegistrationArguments) {
  ZeltoMemDescriptor d = custom(3, 4096);
  uint32_t handle = 0;
  EXPECT_EQ(router.registerMemHandles(nullptr, 1, &handle, 0, *context), 8000u);
  EXPECT_TRUE(log.contains(" <E> Invalid memConfig!\n"));
  EXPECT_EQ(router.registerMemHandles(&d, 1, nullptr, 0, *context), 8000u);
  EXPECT_TRUE(log.contains(" <E> Invalid memHandles!\n"));
  EXPECT_EQ(router.registerMemHandles(&d, 0, &handle, 0, *context), 0u);
  EXPECT_TRUE(log.contains(" <V> Platform register 0 mem descriptors\n"));
  EXPECT_FALSE(context->externalSharedBuffers().has_value());
}

TEST_F(MemHandles, RegistrationStopsAtTheFirstRefusal) {
  ZeltoMemDescriptor d[3] = {custom(3, 4096), custom(0, 64), custom(4, 8192)};
  uint32_t handles[3] = {0, 0, 0xDEADu};
  EXPECT_EQ(router.registerMemHandles(d, 3, handles, 0, *context), 8000u);
  EXPECT_TRUE(log.contains(" <E> Failed to register memHandles[1]\n"));
  EXPECT_NE(handles[0], 0u);
  EXPECT_TRUE(registered(handles[0]));
  EXPECT_EQ(handles[2], 0xDEADu);
  ASSERT_TRUE(context->externalSharedBuffers().has_value());
  EXPECT_EQ(context->externalSharedBuffers()->spillFillMemHandle, handles[0]);
  EXPECT_EQ(context->externalSharedBuffers()->vtcmBackupMemHandle, 0u);
}

TEST_F(MemHandles, ExternalBuffersBecomeTheContexts) {
  struct Case {
    bool sharing;
    unsigned long priority;
    uint32_t stored;
  };
  // With sharing on the priority is read after setting 6, with the mutex free again.
  const Case cases[] = {{false, 200, kUndefinedPriority}, {true, 200, 200}, {true, 120, kUndefinedPriority}};
  for (const Case& k : cases) {
    log.clear();
    uint32_t h = 0;
    PexilContext& c = *contexts.createContext(h).object;
    c.setHandle(h);
    c.setSetting<bool>(6, k.sharing);
    c.setPriority(k.priority);
    ZeltoMemDescriptor d[2] = {custom(4, 8192), custom(3, 4096)};
    uint32_t handles[2] = {};
    ASSERT_EQ(router.registerMemHandles(d, 2, handles, 0, c), 0u);
    ASSERT_TRUE(c.externalSharedBuffers().has_value());
    EXPECT_EQ(c.externalSharedBuffers()->vtcmBackupMemHandle, handles[0]);
    EXPECT_EQ(c.externalSharedBuffers()->spillFillMemHandle, handles[1]);
    MemDescriptorRecord r;
    ASSERT_EQ(PexilMemRegistry::getDescriptor(handles[0], &r, &router.memHandleRegistry()), 0u);
    EXPECT_EQ(r.priority, k.stored);
    EXPECT_EQ(r.context, &c);
    EXPECT_TRUE(log.contains(" <V> Platform register 2 mem descriptors\n"));
    EXPECT_EQ(log.count(" with external VTCM backup external memHandle 0x"), 1u);
    EXPECT_EQ(log.count(" with external spill-fill external memHandle 0x"), 1u);
  }
}

TEST_F(MemHandles, DeregistrationWalksTheWholeList) {
  ZeltoMemDescriptor d[2] = {custom(3, 4096), custom(4, 8192)};
  uint32_t handles[2] = {};
  ASSERT_EQ(router.registerMemHandles(d, 2, handles, 0, *context), 0u);
  context->addMemHandles(2, handles);
  const size_t ranges = router.bufferRangeRegistry().size();

  uint32_t list[2] = {0x0700BEEFu, handles[0]};
  const uint64_t r = router.deregisterMemHandles(list, 2, 0, contexts);
  EXPECT_NE(r, 0u);
  EXPECT_TRUE(log.contains(" <E> Platform get mem handle 0x700beef info failed\n"));
  EXPECT_FALSE(registered(handles[0]));
  EXPECT_EQ(router.bufferRangeRegistry().size(), ranges - 1);
  EXPECT_EQ(context->externalSharedBuffers()->spillFillMemHandle, 0u);
  EXPECT_EQ(context->externalSharedBuffers()->vtcmBackupMemHandle, handles[1]);
  EXPECT_EQ(context->getMemHandles(), (std::vector<uint32_t>{handles[1]}));
  EXPECT_TRUE(log.contains(" <V> Remove external spill-fill external memHandle 0x"));

  // The record of an absent external record leaves nothing to clear.
  context->externalSharedBuffers().reset();
  EXPECT_EQ(router.deregisterMemHandles(&handles[1], 1, 0, contexts), 0u);
  EXPECT_FALSE(context->externalSharedBuffers().has_value());
  EXPECT_TRUE(context->getMemHandles().empty());
  EXPECT_EQ(router.deregisterMemHandles(nullptr, 0, 0, contexts), 0u);
}

TEST_F(MemHandles, HandleOfADeletedContext) {
  uint32_t h = 0;
  PexilContext& gone = *contexts.createContext(h).object;
  gone.setHandle(h);
  ZeltoMemDescriptor d = custom(3, 4096);
  uint32_t handle = 0;
  ASSERT_EQ(router.registerMemHandles(&d, 1, &handle, 0, gone), 0u);
  ASSERT_EQ(contexts.deleteContext(h), 0u);
  EXPECT_EQ(router.deregisterMemHandles(&handle, 1, 0, contexts), 8001u);
  EXPECT_TRUE(log.contains(" <E> Invalid context "));
  EXPECT_FALSE(registered(handle)) << "the registries dropped it first";
}

TEST_F(MemHandles, CleanupReleasesTheRangesOnly) {
  EXPECT_EQ(router.cleanupMemHandles({}), 0u);
  ZeltoMemDescriptor d = custom(3, 4096);
  uint32_t handle = 0;
  ASSERT_EQ(router.registerMemHandles(&d, 1, &handle, 0, *context), 0u);
  ASSERT_EQ(router.bufferRangeRegistry().size(), 1u);
  EXPECT_EQ(router.cleanupMemHandles({handle, 0x0700BEEFu}), 0u);
  EXPECT_EQ(router.bufferRangeRegistry().size(), 0u);
  EXPECT_TRUE(registered(handle));
  EXPECT_EQ(log.count(" <V> Cleanup mem handle 0x"), 2u);
}

TEST(MemDescriptorRecordCopy, DestroyEmptiesItsMembers) {
  MemDescriptorRecord r;
  r.values = {1, 2};
  r.words = {3};
  for (auto& s : r.shared) s = std::make_shared<int>(4);
  std::weak_ptr<void> last = r.shared[2];
  destroyMemDescriptorRecord(r);
  EXPECT_TRUE(r.values.empty());
  EXPECT_TRUE(r.words.empty());
  for (auto& s : r.shared) EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(last.expired());
}

}  // namespace
}  // namespace router_mem_test
