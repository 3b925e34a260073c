#pragma once
// Subsystem-restart handling: a platform operation answered 1007, so some
// device configurations lost their platform sessions. One thread invalidates
// the contexts, graphs and devices on them, aborts multi-core inferences and
// terminates and re-initializes each configuration; the others wait or leave.
#include <cstdint>
#include <set>
#include <vector>

#include "backend/provider/pexil_provider_internal.h"
#include "backend/router/router.h"

namespace zelto::pexil {

inline constexpr uint64_t kSsrStatus = 1007;
inline constexpr uint64_t kSsrFailed = 1011;

// The router's restart operations. The router in use supports none of them;
// a platform that restarts sessions supplies its own.
class SsrRouterOps {
 public:
  virtual ~SsrRouterOps() = default;
  virtual uint64_t checkVantuState(const PexilDeviceKey& key) = 0;
  virtual uint64_t ssrRecoverUnsupported() = 0;
  virtual SsrPendingTable getInternalPendingSignals(const std::vector<PexilDeviceKey>& mcList) = 0;
  virtual uint64_t abortMulticore(object::PexilGraph& graph, const std::vector<uint64_t>& inferenceIds,
                                  const std::vector<bool>& suffixFlags) = 0;
  virtual uint64_t terminatePlatformForSsr(const PexilDeviceKey& key, bool flag) = 0;
  virtual uint64_t reinitPlatformForSsr(DeviceConfigRegistry& registry, const PexilDeviceKey& key, bool flag) = 0;
  virtual void noOp(const PexilDeviceKey& key, uint64_t status) = 0;
};

class RouterSsrOps final : public SsrRouterOps {
 public:
  explicit RouterSsrOps(RouterOrmand& router) : m_router(router) {}
  uint64_t checkVantuState(const PexilDeviceKey& key) override { return m_router.checkVantuState(key); }
  uint64_t ssrRecoverUnsupported() override { return m_router.ssrRecoverUnsupported(); }
  SsrPendingTable getInternalPendingSignals(const std::vector<PexilDeviceKey>& mcList) override {
    return m_router.getInternalPendingSignals(mcList);
  }
  uint64_t abortMulticore(object::PexilGraph& graph, const std::vector<uint64_t>& ids,
                          const std::vector<bool>& flags) override {
    return m_router.abortMulticore(graph, ids, flags);
  }
  uint64_t terminatePlatformForSsr(const PexilDeviceKey& key, bool flag) override {
    return m_router.terminatePlatformForSsr(key, flag);
  }
  uint64_t reinitPlatformForSsr(DeviceConfigRegistry& registry, const PexilDeviceKey& key, bool flag) override {
    return m_router.reinitPlatformForSsr(registry, key, flag);
  }
  void noOp(const PexilDeviceKey& key, uint64_t status) override { m_router.noOp(key, status); }

 private:
  RouterOrmand& m_router;
};

// The provider's registry mutexes, which the Bundle does not carry.
struct SsrLocks {
  DspMutex& contextRegistryMutex;
  DspMutex& graphRegistryMutex;
  DspMutex& deviceRegistryMutex;
};

using SsrKeyList = std::vector<PexilDeviceKey>;

// The given status unless it is 1007; then 1007 (handled here and recovered,
// or handled by another thread) or 1011 (the recovery failed).
uint64_t ssrHandler(Bundle bundle, uint64_t status, const PexilDeviceKey* key);
uint64_t ssrHandler(const Bundle& bundle, uint64_t status, const PexilDeviceKey* key, SsrRouterOps& ops,
                    const SsrLocks& locks);

// Claims the restart and finds the restarted configurations. False when
// another thread handles it (the claim is not taken then).
bool checkForSSR(const Bundle& bundle, SsrRouterOps& ops, SsrKeyList& scList, SsrKeyList& mcList);
void invalidateGraphContextHandles(const Bundle& bundle, SsrRouterOps& ops, const SsrLocks& locks,
                                   const SsrKeyList& scList, const SsrKeyList& mcList);
void collectInternalPendingSignals(SsrRouterOps& ops, const SsrKeyList& mcList, SsrPendingTable& table);

}  // namespace zelto::pexil
