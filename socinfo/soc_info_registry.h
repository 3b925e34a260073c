#pragma once
// The process-wide SoC information registry: the built-in records keyed by SoC
// model id, the supported models, model aliases, and the running device found
// through the chip family id that the platform reports.
//
// Record references stay valid until the process ends. Lookups take no lock;
// the few operations that change a record or the selected model take none
// either, so their caller serialises them against readers.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "socinfo/soc_info.h"

namespace zelto {

// Model id that every support check accepts.
inline constexpr int32_t kAnySocModel = 0x7fffffff;
// Model of the running device when the platform reports no chip family id.
inline constexpr int32_t kDefaultSocModel = 30;
// Name of the record that stands for an unknown SoC (model 0).
inline constexpr const char* kUnknownSocName = "Unknown";

using SocInfoMap = std::map<int32_t, soc::SocInfo>;

class SocInfoTable {
 public:
  // Builds the built-in records, the override, the supported set and the aliases.
  SocInfoTable();

  soc::SocInfo& getSocInfo(int32_t socModel);
  soc::SocInfo& getUnknownSocInfo();
  int32_t getKnownSocModel(int32_t socModel) const;
  int32_t getSocModelByName(const std::string& socName);
  std::string getSocName(const int32_t& socModel) const;
  // False for a model outside the supported set and for a supported model
  // whose primary DSP has no description at all (no architecture, no VTCM):
  // such a device must not be configured.
  bool isSocModelSupported(int32_t socModel) const;
  int32_t getAliasedSocModel(int32_t aliasId) const;
  bool addSocId(int32_t socModel, int32_t socId);
  soc::SocInfo& getSocInfoByProductFlavor(const std::string& productFlavor);
  // (record, true) for the first record listing a non-zero SoC id, else (model 0's record, false).
  std::pair<soc::SocInfo*, bool> findSocInfoBySocId(int32_t socId);
  soc::SocInfo& getPlatformSocInfo();
  int32_t getPresetSocModel() const { return m_presetSocModel; }

  // Read-only views of the table.
  const SocInfoMap& socInfos() const { return m_socInfos; }
  const std::map<int32_t, bool>& supportedSocModels() const { return m_supportedSocModels; }
  const std::map<int32_t, int32_t>& socModelAliases() const { return m_socModelAliases; }

 private:
  SocInfoMap m_socInfos;
  std::map<int32_t, bool> m_supportedSocModels;
  std::map<int32_t, int32_t> m_socModelAliases;
  int32_t m_presetSocModel;
  std::set<int32_t> m_undescribedSocModels;  // supported, but primary DSP all default
};

class SocInfoRegistry {
 public:
  // The one registry; built, with its table, at the first call.
  static SocInfoRegistry& instance();

  soc::SocInfo& getSocInfo(int32_t socModel);
  // The running device: the selected model, else the model of the chip family id.
  soc::SocInfo& getCurrentSocInfo();
  int32_t getCurrentSocModel();
  int32_t getSocModelByName(std::string socName);
  int32_t getKnownSocModel(int32_t socModel);
  std::string getSocName(const int32_t& socModel);
  soc::SocInfo& getSocInfoByAlias(int32_t aliasId);
  bool isSocModelSupported(int32_t socModel);
  bool isCurrentSocModelSupported();
  bool isCurrentDspArchAboveV67();
  bool isCurrentDspFp16Supported();
  void setSocModel(int32_t socModel);
  void resetSocModel();
  void setDefaultSocModel();
  bool addSocId(int32_t socModel, int32_t socId);
  int32_t getPresetSocModel();
  int32_t getPlatformSocId();
  std::string getSku();
  // Upper-cases `text`, splits it at commas and appends every token to `names`.
  bool splitSocNames(std::string text, std::vector<std::string>& names);

  SocInfoTable& table() { return *m_table; }

 private:
  SocInfoRegistry();

  std::unique_ptr<SocInfoTable> m_table;
  int32_t m_selectedSocModel = 0;
};

// The chip family id of the running device: asked of the platform once per
// process (0 when the platform cannot tell) and logged at every call.
uint32_t getChipFamilyId();

// The SoC model of a chip family id (0 for an unmapped id).
int32_t socModelOfChipFamilyId(uint32_t chipFamilyId);

}  // namespace zelto
