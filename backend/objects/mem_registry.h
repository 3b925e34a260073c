#pragma once
// Memory the host registers with the backend: one record per memory handle and,
// for external spill-fill and VTCM backup buffers, the buffer itself in a
// registry of external buffers that several contexts may share.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "backend/objects/handle_registry.h"
#include "backend/transport/dsp_sync.h"
#include "zp/types64.h"

namespace zelto::pexil::object {
class PexilContext;
}

namespace zelto::pexil {

using object::PexilContext;

enum PexilMemKind : uint32_t {
  kPexilMemFenro = 0,
  kPexilMemShared = 1,
  kPexilMemWeights = 2,
  kPexilMemSpillFill = 3,
  kPexilMemVtcmBackup = 4,
  kPexilMemUndefined = 0x7FFFFFFF,
};

constexpr uint32_t kZeltoMemTypeCustom = 2;
constexpr uint32_t kUndefinedPriority = 0x7FFFFFFF;

// The custom memory description; the word after the kind is unused.
struct PexilMemDescriptor {
  uint32_t kind;
  uint32_t unused;
  u64_a8 size;
  uint32_t address;  // kinds 3 and 4: the buffer's DSP address
};
static_assert(offsetof(PexilMemDescriptor, kind) == 0);
static_assert(offsetof(PexilMemDescriptor, size) == 8);
static_assert(offsetof(PexilMemDescriptor, address) == 16);

// The API's memory descriptor.
struct ZeltoMemDescriptor {
  uint32_t rank;
  uint32_t* dims;
  const char* shapeConfig;
  uint32_t dataType;
  uint32_t memType;
  union {
    PexilMemDescriptor* custom;  // memory type 2
    uint32_t raw[2];
  };
};
static_assert(sizeof(ZeltoMemDescriptor) == 28);

// What the memory registry keeps per handle; copies are handed out.
struct MemDescriptorRecord {
  ZeltoMemDescriptor descriptor{};
  uint32_t size = 0;  // the lower 32 bits of the custom size
  uint32_t sizeUnits = 1;
  uint32_t address = 0;
  uint32_t priority = kUndefinedPriority;
  uint32_t kind = kPexilMemUndefined;
  uint32_t kindWordA = 4;
  int32_t kindWordB = -1;
  uint32_t reserved0 = 0;
  const PexilContext* context = nullptr;
  std::list<uint64_t> values{0};
  std::shared_ptr<void> shared[3];
  int32_t wordC = -1;
  uint32_t reserved1 = 0;
  uint64_t value64 = 0;
  std::list<uint32_t> words;
  bool flag = false;
};

using MemRegistry = zelto::HandleRegistry<MemDescriptorRecord>;

const char* pexilMemKindName(uint32_t kind);

struct ExternalBufferEntry {
  uint32_t kind;
  std::set<const PexilContext*> contexts;
  uint32_t priority;
  uint64_t size;
};

// External buffers by DSP address. An entry lives exactly as long as some
// context shares it.
class ExternalBufferRegistry {
 public:
  ExternalBufferRegistry() = default;
  ~ExternalBufferRegistry();
  ExternalBufferRegistry(const ExternalBufferRegistry&) = delete;
  ExternalBufferRegistry& operator=(const ExternalBufferRegistry&) = delete;

  // 0, or 8000 on a priority or kind mismatch with the entry of this key.
  uint64_t insert(const PexilContext* context, uint64_t key, uint32_t kind, uint64_t size, uint32_t priority);
  void remove(const PexilContext* context, uint64_t key);
  bool overlaps(uint64_t address, uint64_t size);

  // The same under a mutex() the caller holds, so that a look-up, an overlap
  // check and an insertion form one step. `joined` tells whether the context
  // was newly added to the entry's set.
  uint64_t insertLocked(const PexilContext* context, uint64_t key, uint32_t kind, uint64_t size, uint32_t priority,
                        bool* joined = nullptr);
  void removeLocked(const PexilContext* context, uint64_t key);
  bool overlapsLocked(uint64_t address, uint64_t size) const;
  bool containsLocked(uint64_t key) const { return m_map.count(key) != 0; }

  DspMutex& mutex() { return m_mutex; }
  size_t size();
  // A copy of the entry of `key`; false when there is none.
  bool entry(uint64_t key, ExternalBufferEntry* out);

 private:
  DspMutex m_mutex;
  std::map<uint64_t, ExternalBufferEntry> m_map;
};

class PexilMemRegistry {
 public:
  static uint64_t registerMem(const ZeltoMemDescriptor* descriptor, uint32_t* handleOut, const PexilContext* context,
                              uint32_t priority, MemRegistry* registry, ExternalBufferRegistry* external);
  static uint64_t deregisterMem(uint32_t handle, MemRegistry* registry, ExternalBufferRegistry* external);
  static uint64_t cleanupMemHandle(uint32_t handle, MemRegistry* registry, ExternalBufferRegistry* external);
  static uint64_t getDescriptor(uint32_t handle, MemDescriptorRecord* out, MemRegistry* registry);
};

// Operations of the platform memory interface the DSP side does not support.
uint64_t Platform_getHandlePexilInfo();
uint64_t PlatformMem_dspSideRegister();
uint64_t Platform_modifyBufferSize();
uint64_t PlatformMem_invalidateHandlesForDevice();
uint64_t PlatformMem_terminatePerDevice();
uint64_t platformMemGetContext();
uint64_t Platform_getHandleVaMapInfo();
uint64_t Platform_getUpdatedPexilVa();

}  // namespace zelto::pexil
