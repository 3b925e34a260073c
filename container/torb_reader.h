#pragma once
// The read-only view of one container: records by name and by type, and the
// parent-child relations of the container's JSON metadata record. The reader
// opens a container itself from a path (and owns it) or adopts one somebody
// else opened (and leaves it to them).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "container/mutable_torb_container.h"
#include "container/torb_cache_info.h"
#include "container/torb_record.h"
#include "socinfo/logger.h"

namespace TorbSerializationLite {

using TorbContainer::MutableTorbContainer;
using TorbContainer::TorbRecordV2;

inline constexpr int32_t kNoRecordType = 0x7FFFFFFF;

struct TorbRecordRelation {
  std::string parentRecordName;
  std::vector<std::string> childRecordNames;
};

struct TorbReaderLogSettings {
  zelto::log::LogCallback callback = nullptr;
  uint32_t maxLevel = 3;
};

// One log line, built with << and emitted when the object ends: through the
// callback when there is one, else to stdout (levels 3 to 5) or stderr.
// Either way only at levels up to the settings' maximum.
class TorbReaderLogMessage {
 public:
  TorbReaderLogMessage(uint32_t level, const TorbReaderLogSettings& settings) : level(level), settings(settings) {}
  TorbReaderLogMessage(const TorbReaderLogMessage&) = delete;
  TorbReaderLogMessage& operator=(const TorbReaderLogMessage&) = delete;
  ~TorbReaderLogMessage();

  template <typename T>
  TorbReaderLogMessage& operator<<(const T& v) {
    text << v;
    return *this;
  }

 private:
  uint32_t level;
  const TorbReaderLogSettings& settings;
  std::ostringstream text;
};

class TorbReader {
 public:
  // Makes the container for a path: false when it cannot be opened (the
  // container, if any, is then discarded).
  using ContainerOpener = bool (*)(std::unique_ptr<MutableTorbContainer>& out, const std::string& path);
  static bool openContainerAt(std::unique_ptr<MutableTorbContainer>& out, const std::string& path);

  TorbReader();
  explicit TorbReader(const std::string& path);
  explicit TorbReader(MutableTorbContainer* container);
  TorbReader(const TorbReader&) = delete;
  TorbReader& operator=(const TorbReader&) = delete;
  virtual ~TorbReader();

  virtual bool open(const std::string& path);
  virtual bool open(MutableTorbContainer* container);
  virtual bool close();

  bool isOpen() const { return usable(); }
  bool ownsTheContainer() const { return ownsContainer; }
  std::set<std::string> getRecordNames() const;
  std::shared_ptr<TorbRecordV2> getRecord(const std::string& name) const;
  bool hasRecord(const std::string& name) const;
  const uint8_t* getRecordData(const std::string& name, size_t* size) const;
  bool readRecordData(const std::string& name, std::vector<uint8_t>& out) const;
  bool extractRecordToFile(const std::string& name, const std::string& filePath) const;
  int32_t getRecordType(const std::string& name) const;
  static int32_t recordTypeOfName(const std::string& name);
  std::set<int32_t> getRecordTypes() const;
  std::set<std::string> getRecordsByType(int32_t recordType, bool selectCache);
  bool hasRecordsOfType(int32_t recordType);
  std::vector<std::string> getChildRecordNames(const std::string& parentName) const;
  std::string findRecordName(int32_t recordType, const std::string& suffix) const;
  bool freeRecordRange(const std::string& name, uint64_t offset, uint64_t size) const;
  // Whether [offset, offset + size) is a non-empty range inside the named
  // record (the ranges freeRecordRange tries).
  bool isRecordRange(const std::string& name, uint64_t offset, uint64_t size) const;
  bool cacheSelection(std::string& chosen);
  const std::string& getPath() const { return path; }
  const std::vector<TorbRecordRelation>& getRelations() const { return relations; }
  bool isCacheListLoaded() const { return cacheListLoaded; }
  const TorbCacheInfos& getCacheInfos() const { return cacheInfos; }
  // This reader resolves no static tensor weights: one zero address and size
  // per name.
  void getStaticTensorWeights(const std::string& name, const std::vector<std::string>& tensorNames,
                              std::vector<uint32_t>& addresses, std::vector<uint32_t>& sizes) const;
  int resetStaticTensorWeights() { return 0; }

  bool loadRelations();
  bool loadCacheList();

  TorbReaderLogSettings logSettings;

 protected:
  bool usable() const { return isOpen_ && container != nullptr; }
  TorbReaderLogMessage log(uint32_t level) const { return TorbReaderLogMessage(level, logSettings); }

  std::unique_ptr<MutableTorbContainer> ownedContainer;
  MutableTorbContainer* container = nullptr;
  std::string path;
  bool ownsContainer = true;
  bool isOpen_ = false;
  std::vector<TorbRecordRelation> relations;
  TorbCacheInfos cacheInfos;
  TorbCacheBufferTable cacheBuffers;
  bool cacheListLoaded = false;
  std::mutex cacheSelectionMutex;
  ContainerOpener opener = &openContainerAt;
};

}  // namespace TorbSerializationLite
