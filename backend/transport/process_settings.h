#pragma once
// Process-wide settings of the backend layer, kept outside any object: the
// device's SoC model, the paths of the skeleton library and of its stub, the
// answers derived from the SoC model, and the layer's one sleep primitive.
// Plain statics without a lock: the model is stored during set-up before any
// reader runs.
#include <cstdint>
#include <string>
#include <vector>

// Stores the model id; 0.
uint32_t setGlobalSocModel(uint32_t model);
uint32_t getGlobalSocModel();
// 0; -1 for a null path; -2 for one above 127 characters (the old value stays).
int32_t setSkelPath(const char* path);
const char* getSkelPath();
int32_t setStubName(const char* name);
const char* getStubName();
bool isFp16Supported();
bool isSocModelSpecial();
uint32_t getNumSarnThreads(uint32_t dspCoreType);
// Suspends the calling thread for `us` microseconds.
void sleepMicroseconds(uint64_t us);

// Three settings that nothing in this system reads.
void setGlobalU16Setting(uint16_t value);
uint16_t getGlobalU16Setting();
void setGlobalFlagSetting(bool value);
bool getGlobalFlagSetting();
void setGlobalU32Setting(uint32_t value);  // starts at 0x7fffffff
uint32_t getGlobalU32Setting();

// The version labels of the release (one text).
const std::vector<std::string>& getVersionLabels();

namespace zelto::process_settings {
// The fixed model lists, from the SoC information tables: models that answer
// isFp16Supported at once, the models whose Sarn thread count comes from their
// SoC record, and the one model isSocModelSpecial recognises.
extern const uint32_t kNoFp16Models[];
extern const uint32_t kNoFp16ModelCount;
extern const uint32_t kFp16Models[];
extern const uint32_t kFp16ModelCount;
extern const uint32_t kSarnFromSocInfoModels[];
extern const uint32_t kSarnFromSocInfoModelCount;
extern const uint32_t kSpecialSocModel;
constexpr uint32_t kDefaultSarnThreads = 4;
}  // namespace zelto::process_settings
