#pragma once
// The platform-information block the backend derives from the SoC tables, the
// supported-feature records per DSP, the VTCM page query and the backend's
// process-domain layout.
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "backend/objects/pexil_device.h"
#include "platform/crm.h"
#include "socinfo/soc_info.h"

namespace zelto::pexil {

inline constexpr uint32_t kDynamicSocModel = 0x7fffffff;

// The SoC record of a model id; by default the SoC registry's.
using SocInfoLookup = std::function<soc::SocInfo&(int32_t)>;

struct PlatformInfoResult {
  uint64_t code = 0;
  PlatformInfo info;
};

PlatformInfoResult buildPlatformInfo(const std::vector<uint32_t>& models, const SocInfoLookup& lookup = {});

// The body of the router's platform set-up: the running SoC's block replaces
// `current` on success; on failure `current` is kept.
uint64_t initPlatformInfo(PlatformInfo& current, soc::SocInfo* running = nullptr, const SocInfoLookup& lookup = {});

uint64_t initSupportedFeatures(std::map<uint32_t, PexilFeatureRecord>& features, uint32_t socModel,
                               const SocInfoLookup& lookup = {});

using VtcmQueryFn = int (*)(unsigned int, unsigned int*, crm_vtcm_page_layout_t*, unsigned int*,
                            crm_vtcm_page_layout_t*);
// The largest page size of the total layout in whole MiB (the platform reports
// bytes). Without a query function the platform's optional one is used when
// present.
uint64_t queryVtcmInfo(uint32_t& maxPageSize, VtcmQueryFn query = nullptr);

void getProcessDomainLayout(std::vector<std::vector<uint32_t>>& out);

}  // namespace zelto::pexil
