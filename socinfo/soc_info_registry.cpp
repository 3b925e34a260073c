#include "socinfo/soc_info_registry.h"

#include <cstdarg>
#include <cstdio>
#include <locale>
#include <mutex>
#include <sstream>

#include "platform/loader.h"
#include "platform/optional.h"
#include "platform/sedu_debug.h"
#include "socinfo/build_identity.h"
#include "socinfo/soc_info_builders.h"

namespace zelto {

namespace {

constexpr const char* kRegistryFile = "soc_info_registry.cpp";

// The 96 models the backend supports.
constexpr int32_t kSupportedSocModels[] = {
    1,   6,   10,  11,  12,  13,  16,  17,  19,  20,  21,  23,  24,  25,  27,  28,  29,  30,  31,  32,
    33,  34,  35,  36,  38,  39,  40,  41,  42,  43,  46,  47,  48,  50,  51,  52,  53,  54,  55,  56,
    57,  58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,
    78,  83,  85,  86,  87,  88,  89,  90,  91,  92,  93,  95,  96,  97,  99,  100, 101, 102, 103, 104,
    105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 116, 117, 118, 120, 122, 123};
static_assert(sizeof kSupportedSocModels / sizeof kSupportedSocModels[0] == 96);

// Chip family ids and the SoC model of each; every other id maps to 0.
struct ChipFamily {
  uint32_t id;
  int32_t socModel;
};
constexpr ChipFamily kChipFamilies[] = {
    {105, 30},  {113, 39},  {114, 32},  {116, 36},  {118, 35},  {123, 41},  {127, 43},  {128, 46},
    {130, 42},  {131, 52},  {132, 50},  {135, 53},  {136, 60},  {138, 57},  {145, 67},  {146, 64},
    {148, 68},  {150, 69},  {153, 75},  {154, 120}, {155, 73},  {156, 72},  {158, 85},  {159, 86},
    {160, 87},  {161, 88},  {162, 91},  {163, 95},  {164, 96},  {167, 97},  {169, 115}, {170, 103},
    {173, 113}, {174, 111}, {175, 114}, {176, 116}, {177, 123}, {178, 122}, {180, 117}, {182, 118},
};

// The table indexed by chip family id minus 105, for ids 105 to 182.
constexpr uint32_t kFirstChipFamilyId = 105;
constexpr uint32_t kNumChipFamilyEntries = 78;
struct ChipFamilyTable {
  int32_t models[kNumChipFamilyEntries] = {};
  constexpr ChipFamilyTable() {
    for (const ChipFamily& f : kChipFamilies) models[f.id - kFirstChipFamilyId] = f.socModel;
  }
};
constexpr ChipFamilyTable kChipFamilyTable;

// This system has no source for a platform SoC id.
int32_t platformSocId() { return 0; }

using ChipFamilyIdFn = uint32_t (*)();

__attribute__((format(printf, 4, 5))) void debugLine(int level, const char* file, int line, const char* fmt, ...) {
  va_list args;
  if (auto v2 = ZP_PLATFORM_OPTIONAL(Sedu_debug_v2)) {
    char text[1024];
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    v2(level, file, line, "%s", text);
    return;
  }
  char text[256];  // the older call takes a formatted text, cut to fit
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  if (auto v1 = ZP_PLATFORM_OPTIONAL(Sedu_debug)) v1(text, level, file, line);
}

uint32_t g_cachedChipFamilyId = 0;
std::once_flag g_chipFamilyIdOnce;

}  // namespace

uint32_t getChipFamilyId() {
  // The platform function is looked up and asked once per process.
  std::call_once(g_chipFamilyIdOnce, [] {
    auto fn = reinterpret_cast<ChipFamilyIdFn>(zp_dlsym(ZP_DL_DEFAULT, "Sedu_get_chip_family_id"));
    if (fn) g_cachedChipFamilyId = fn();
  });
  debugLine(2, kRegistryFile, 181, "getChipFamilyId returns cachedChipFamilyId: %d",
            static_cast<int>(g_cachedChipFamilyId));
  return g_cachedChipFamilyId;
}

int32_t socModelOfChipFamilyId(uint32_t chipFamilyId) {
  // Id 0 (no platform answer) reads the first entry; ids below 105 wrap high.
  uint32_t index = chipFamilyId == 0 ? 0 : chipFamilyId - kFirstChipFamilyId;
  return index < kNumChipFamilyEntries ? kChipFamilyTable.models[index] : 0;
}

// ---- table

SocInfoTable::SocInfoTable() : m_presetSocModel(87) {
  buildSocInfoGroup1(m_socInfos);
  buildSocInfoGroup2(m_socInfos);
  buildSocInfoGroup3(m_socInfos);
  buildSocInfoGroup4(m_socInfos);
  buildSocInfoGroup5(m_socInfos);
  buildSocInfoGroup6(m_socInfos);
  applySocInfoOverride(m_socInfos);
  for (int32_t model : kSupportedSocModels) m_supportedSocModels.try_emplace(model, true);
  m_socModelAliases.try_emplace(1, 12);
  m_socModelAliases.try_emplace(2, 21);

  // A supported model that the table describes with the default DSP
  // description would configure a device without VTCM and Sarn threads.
  const soc::DspInfo undescribed;
  for (const auto& [model, supported] : m_supportedSocModels) {
    auto it = m_socInfos.find(model);
    if (supported && it != m_socInfos.end() && it->second.m_dspInfos.front() == undescribed)
      m_undescribedSocModels.insert(model);
  }
}

soc::SocInfo& SocInfoTable::getSocInfo(int32_t socModel) {
  auto it = m_socInfos.find(socModel);
  return it != m_socInfos.end() ? it->second : getUnknownSocInfo();
}

soc::SocInfo& SocInfoTable::getUnknownSocInfo() {
  // The first builder always adds model 0.
  return m_socInfos.find(0)->second;
}

int32_t SocInfoTable::getKnownSocModel(int32_t socModel) const {
  return m_socInfos.count(socModel) ? socModel : 0;
}

int32_t SocInfoTable::getSocModelByName(const std::string& socName) {
  for (auto& [model, info] : m_socInfos) {
    if (info.m_allSocNames.count(socName)) {
      info.m_socName = socName;
      return model;
    }
  }
  return 0;
}

std::string SocInfoTable::getSocName(const int32_t& socModel) const {
  auto it = m_socInfos.find(socModel);
  return it != m_socInfos.end() ? it->second.m_socName : std::string(kUnknownSocName);
}

bool SocInfoTable::isSocModelSupported(int32_t socModel) const {
  if (socModel == kAnySocModel) return true;
  auto it = m_supportedSocModels.find(socModel);
  if (it == m_supportedSocModels.end() || !it->second) return false;
  return m_undescribedSocModels.count(socModel) == 0;
}

int32_t SocInfoTable::getAliasedSocModel(int32_t aliasId) const {
  auto it = m_socModelAliases.find(aliasId);
  return it != m_socModelAliases.end() ? it->second : 0;
}

bool SocInfoTable::addSocId(int32_t socModel, int32_t socId) {
  auto it = m_socInfos.find(socModel);
  if (it == m_socInfos.end()) return false;
  auto& ids = it->second.m_socIDs;
  for (int32_t id : ids)
    if (id == socId) return true;
  ids.push_back(socId);
  return true;
}

soc::SocInfo& SocInfoTable::getSocInfoByProductFlavor(const std::string& productFlavor) {
  for (auto& [model, info] : m_socInfos)
    for (const auto& flavor : info.m_productFlavors)
      if (flavor == productFlavor) return info;
  return getUnknownSocInfo();
}

std::pair<soc::SocInfo*, bool> SocInfoTable::findSocInfoBySocId(int32_t socId) {
  if (socId != 0) {
    for (auto& [model, info] : m_socInfos)
      for (int32_t id : info.m_socIDs)
        if (id == socId) return {&info, true};
  }
  return {&getUnknownSocInfo(), false};
}

soc::SocInfo& SocInfoTable::getPlatformSocInfo() {
  static const int32_t socId = platformSocId();
  return *findSocInfoBySocId(socId).first;  // model 0's record when no record lists it
}

// ---- registry

SocInfoRegistry::SocInfoRegistry() : m_table(std::make_unique<SocInfoTable>()) {}

SocInfoRegistry& SocInfoRegistry::instance() {
  static SocInfoRegistry registry;
  return registry;
}

soc::SocInfo& SocInfoRegistry::getSocInfo(int32_t socModel) { return m_table->getSocInfo(socModel); }

soc::SocInfo& SocInfoRegistry::getCurrentSocInfo() {
  int32_t model = m_selectedSocModel;
  if (model == 0) model = socModelOfChipFamilyId(getChipFamilyId());
  return m_table->getSocInfo(model);
}

int32_t SocInfoRegistry::getCurrentSocModel() { return getCurrentSocInfo().getSocModel(); }

int32_t SocInfoRegistry::getSocModelByName(std::string socName) { return m_table->getSocModelByName(socName); }

int32_t SocInfoRegistry::getKnownSocModel(int32_t socModel) { return m_table->getKnownSocModel(socModel); }

std::string SocInfoRegistry::getSocName(const int32_t& socModel) { return m_table->getSocName(socModel); }

soc::SocInfo& SocInfoRegistry::getSocInfoByAlias(int32_t aliasId) {
  return getSocInfo(m_table->getAliasedSocModel(aliasId));
}

bool SocInfoRegistry::isSocModelSupported(int32_t socModel) { return m_table->isSocModelSupported(socModel); }

bool SocInfoRegistry::isCurrentSocModelSupported() { return isSocModelSupported(getCurrentSocModel()); }

bool SocInfoRegistry::isCurrentDspArchAboveV67() { return getCurrentSocInfo().getDspInfo(0).DspArch > 67; }

bool SocInfoRegistry::isCurrentDspFp16Supported() {
  if (!isCurrentDspArchAboveV67()) return false;
  return getCurrentSocInfo().getDspInfo(0).SupportsFP16;
}

void SocInfoRegistry::setSocModel(int32_t socModel) { m_selectedSocModel = socModel; }

void SocInfoRegistry::resetSocModel() { m_selectedSocModel = 0; }

void SocInfoRegistry::setDefaultSocModel() {
  if (m_selectedSocModel == 0) m_selectedSocModel = kDefaultSocModel;
}

bool SocInfoRegistry::addSocId(int32_t socModel, int32_t socId) {
  if (socModel == 0) return false;
  return m_table->addSocId(socModel, socId);
}

int32_t SocInfoRegistry::getPresetSocModel() { return m_table->getPresetSocModel(); }

int32_t SocInfoRegistry::getPlatformSocId() { return platformSocId(); }

std::string SocInfoRegistry::getSku() { return getSkuName(); }

bool SocInfoRegistry::splitSocNames(std::string text, std::vector<std::string>& names) {
  const std::locale locale;
  for (char& c : text) c = std::toupper(c, locale);
  std::istringstream stream(text);
  std::string token;
  while (std::getline(stream, token, ',')) {
    getSocModelByName(token);  // makes the token the name of the first record listing it
    names.push_back(token);
  }
  return true;
}

}  // namespace zelto
