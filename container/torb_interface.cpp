#include "container/torb_interface.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "container/torb_wrappers.h"
#include "socinfo/logger.h"

namespace {

using zelto::system::recordRegistry;
using zelto::system::recordRegistryMutex;
using zelto::system::TorbLiteWrapper;
using zelto::system::TorbRecordWrapper;
using zelto::system::torbRegistry;
using zelto::system::torbRegistryMutex;
using TorbSerializationLite::TorbReader;
using TorbSerializationLite::TorbUpdater;

constexpr uint64_t kOk = ZELTO_TORB_OK;
constexpr uint64_t kNotOpened = ZELTO_TORB_NOT_OPENED;
constexpr uint64_t kBadHandle = ZELTO_TORB_INVALID_HANDLE;
constexpr uint64_t kBadArgument = ZELTO_TORB_INVALID_ARGUMENT;
constexpr uint64_t kNoRecords = ZELTO_TORB_NO_RECORDS;

constexpr int32_t kError = zelto::log::kLogError;
constexpr int32_t kInfo = zelto::log::kLogInfo;
constexpr int32_t kDebug = zelto::log::kLogDebug;

#define TORB_LOG(logHandle, level, ...)                           \
  do {                                                            \
    if ((logHandle) != 0)                                         \
      if (const auto torbLogger_ = zelto::log::getLogger(logHandle)) \
        torbLogger_->log((level), "", 0, __VA_ARGS__);            \
  } while (0)

// Handles print as addresses in the log lines.
const void* shown(uint32_t handle) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(handle)); }

// The registered containers, so that a new record handle is never a value
// that an array handed out by any of them still holds. Guarded by the
// container-registry mutex.
std::unordered_set<const TorbLiteWrapper*>& liveContainers() {
  static std::unordered_set<const TorbLiteWrapper*> live;
  return live;
}

bool heldByAnyContainer(uint32_t handle) {
  for (const TorbLiteWrapper* w : liveContainers())
    if (w->holdsHandedOutHandle(handle)) return true;
  return false;
}

// Exceptions stop at the interface: they come back as a status, after the
// record handles the operation had made so far are taken back.
template <typename Body>
uint64_t guarded(uint64_t onThrow, Body&& body) {
  try {
    return body();
  } catch (...) {
    return onThrow;
  }
}

// The record handles one operation makes, undone when it does not finish.
class NewRecordHandles {
 public:
  explicit NewRecordHandles(TorbLiteWrapper& container) : container(container) {}
  NewRecordHandles(const NewRecordHandles&) = delete;
  NewRecordHandles& operator=(const NewRecordHandles&) = delete;
  ~NewRecordHandles() {
    if (done) return;
    for (const auto& [name, handle] : made) {
      container.removeRecordHandle(name);
      const std::lock_guard<std::mutex> lock(recordRegistryMutex());
      recordRegistry().remove(handle);
    }
  }
  void reserve(size_t n) { made.reserve(made.size() + n); }
  void commit() { done = true; }

  // The name's handle in this container: the cached one (second: true) or
  // a new one for (type, name). Called under the container-registry mutex.
  std::pair<uint32_t, bool> resolve(const std::string& name, int32_t type, uint32_t torbHandle) {
    if (const uint32_t cached = container.getRecordHandle(name); cached != 0) return {cached, true};
    auto record = std::make_shared<TorbRecordWrapper>(type, name, torbHandle);
    made.emplace_back(name, 0);
    uint32_t handle;
    {
      const std::lock_guard<std::mutex> lock(recordRegistryMutex());
      handle = recordRegistry().add(record, heldByAnyContainer);
    }
    made.back().second = handle;
    container.cacheRecordHandle(name, handle);
    return {handle, false};
  }

 private:
  TorbLiteWrapper& container;
  std::vector<std::pair<std::string, uint32_t>> made;
  bool done = false;
};

// What the record frame copies out of a record handle.
struct RecordRef {
  uint32_t torbHandle = 0;
  std::string name;
};

bool lookUpRecord(uint32_t recordHandle, RecordRef& out) {
  const std::lock_guard<std::mutex> lock(recordRegistryMutex());
  const auto record = recordRegistry().get(recordHandle);
  if (!record) return false;
  out.torbHandle = record->getTorbHandle();
  out.name = record->getRecordName();
  return true;
}

// The container-level frame: a 0 handle is refused before anything else;
// the container-registry mutex is held for the whole call.
template <typename Body>
uint64_t withContainer(uint32_t torbHandle, Body&& body) {
  if (torbHandle == 0) return kBadHandle;
  return guarded(kBadArgument, [&]() -> uint64_t {
    const std::lock_guard<std::mutex> lock(torbRegistryMutex());
    const auto wrapper = torbRegistry().get(torbHandle);
    if (!wrapper) return kBadHandle;
    return body(*wrapper, wrapper->getLogHandle());
  });
}

// The record-level frame for calls that need the container: the record is
// looked up under the record-registry mutex alone, then its container under
// the container-registry mutex, which is held to the end.
template <typename Body>
uint64_t withRecordContainer(uint32_t recordHandle, Body&& body) {
  return guarded(kBadArgument, [&]() -> uint64_t {
    RecordRef ref;
    if (!lookUpRecord(recordHandle, ref) || ref.torbHandle == 0) return kBadHandle;
    const std::lock_guard<std::mutex> lock(torbRegistryMutex());
    const auto wrapper = torbRegistry().get(ref.torbHandle);
    if (!wrapper) return kBadHandle;
    return body(ref, *wrapper, wrapper->getLogHandle());
  });
}

#define TORB_REFUSE(logHandle, text) \
  do {                               \
    TORB_LOG(logHandle, kError, text); \
    return kBadArgument;             \
  } while (0)

// The wrapper's updater; empty after the error line when it has none.
std::shared_ptr<TorbUpdater> updaterOf(const TorbLiteWrapper& wrapper, uint32_t log) {
  std::shared_ptr<TorbUpdater> updater = wrapper.getUpdater();
  if (!updater) TORB_LOG(log, kError, "Null TorbUpdater obtained from TorbLiteWrapper");
  return updater;
}

// Writes the one handle of a record the container holds (by name or by
// prefix), making it when the name has none yet.
uint64_t handOut(TorbLiteWrapper& wrapper, uint32_t log, uint32_t torbHandle, const std::string& name,
                 uint32_t* recordHandle) {
  NewRecordHandles made(wrapper);
  const auto [handle, cached] = made.resolve(name, TorbReader::recordTypeOfName(name), torbHandle);
  if (cached)
    TORB_LOG(log, kDebug, "Retrieved record handle for record name: [%s] [%p]", name.c_str(), shown(handle));
  else
    TORB_LOG(log, kInfo, "Adding record handle for record name: [%s]", name.c_str());
  made.commit();
  *recordHandle = handle;
  TORB_LOG(log, kInfo, "Record handle for [%s] retrieved successfully", name.c_str());
  return kOk;
}

uint64_t create(const std::shared_ptr<TorbLiteWrapper>& wrapper, uint32_t* torbHandle) {
  if (!wrapper->isValid()) return kNotOpened;
  const std::lock_guard<std::mutex> lock(torbRegistryMutex());
  liveContainers().insert(wrapper.get());
  const uint32_t handle = torbRegistry().add(wrapper);
  *torbHandle = handle;
  return kOk;
}

uint64_t createGuarded(uint32_t* torbHandle, const std::function<std::shared_ptr<TorbLiteWrapper>()>& make) {
  std::shared_ptr<TorbLiteWrapper> wrapper;
  try {
    wrapper = make();
    return create(wrapper, torbHandle);
  } catch (...) {
    // Nothing stays registered for a container that failed on the way.
    if (wrapper) {
      const std::lock_guard<std::mutex> lock(torbRegistryMutex());
      liveContainers().erase(wrapper.get());
    }
    return kNotOpened;
  }
}

}  // namespace

extern "C" {

uint64_t ZeltoSystemTorb_createFromFile(uint32_t logHandle, const char* path, uint32_t* torbHandle) {
  if (path == nullptr || torbHandle == nullptr) return kBadArgument;
  return createGuarded(torbHandle, [&] { return std::make_shared<TorbLiteWrapper>(logHandle, std::string(path)); });
}

uint64_t ZeltoSystemTorb_createFromBuffer(uint32_t logHandle, const void* buffer, uint64_t size,
                                          uint32_t* torbHandle) {
  if (torbHandle == nullptr) return kBadArgument;
  return createGuarded(torbHandle, [&] { return std::make_shared<TorbLiteWrapper>(logHandle, buffer, size); });
}

uint64_t ZeltoSystemTorb_free(uint32_t torbHandle) {
  // The frame's reference is the last one: the wrapper goes when it returns.
  return withContainer(torbHandle, [&](TorbLiteWrapper& wrapper, uint32_t) -> uint64_t {
    for (const uint32_t h : wrapper.getRecordHandles()) {
      const std::lock_guard<std::mutex> recordLock(recordRegistryMutex());
      recordRegistry().remove(h);
    }
    liveContainers().erase(&wrapper);
    torbRegistry().remove(torbHandle);
    return kOk;
  });
}

uint64_t ZeltoSystemTorb_getRecordHandle(uint32_t torbHandle, const char* recordName, uint32_t* recordHandle) {
  return withContainer(torbHandle, [&](TorbLiteWrapper& wrapper, uint32_t log) -> uint64_t {
    if (recordHandle == nullptr) TORB_REFUSE(log, "Null recordHandles is provided");
    if (recordName == nullptr) return kBadArgument;
    const std::shared_ptr<TorbUpdater> updater = updaterOf(wrapper, log);
    if (!updater) return kBadArgument;
    const std::string name(recordName);
    if (!updater->getRecordNames().contains(name)) {
      TORB_LOG(log, kInfo, "Record [%s] not found in TORB", name.c_str());
      *recordHandle = 0;
      return kOk;
    }
    return handOut(wrapper, log, torbHandle, name, recordHandle);
  });
}

uint64_t ZeltoSystemTorb_getRecordHandlesByType(uint32_t torbHandle, int32_t recordType, bool selectCache,
                                                const uint32_t** recordHandles, uint32_t* numRecordHandles) {
  return withContainer(torbHandle, [&](TorbLiteWrapper& wrapper, uint32_t log) -> uint64_t {
    if (recordHandles == nullptr) TORB_REFUSE(log, "Null recordHandles is provided");
    if (numRecordHandles == nullptr) TORB_REFUSE(log, "Null numRecordHandles is provided");
    const std::shared_ptr<TorbUpdater> updater = updaterOf(wrapper, log);
    if (!updater) return kBadArgument;
    const bool flag = selectCache ? true : false;
    const std::set<std::string> names = updater->getRecordsByType(recordType, flag);
    if (names.empty()) {
      TORB_LOG(log, kInfo, "No records of type [%d] found in TORB", recordType);
      *recordHandles = nullptr;
      *numRecordHandles = 0;
      return kOk;
    }
    NewRecordHandles made(wrapper);
    made.reserve(names.size());
    std::vector<uint32_t> handles;
    handles.reserve(names.size());
    for (const std::string& name : names) {
      const auto [handle, cached] = made.resolve(name, recordType, torbHandle);
      if (cached) {
        TORB_LOG(log, kInfo, "Retrieved record handle for record name: [%s]", name.c_str());
        TORB_LOG(log, kDebug, "Retrieved record handle for record name: [%s] [%p]", name.c_str(), shown(handle));
      } else {
        TORB_LOG(log, kInfo, "Adding record handle for record name: [%s]", name.c_str());
      }
      handles.push_back(handle);
    }
    // The outputs are written last, once nothing can fail any more.
    wrapper.setRecordHandlesForType(recordType, flag, std::move(handles));
    made.commit();
    *numRecordHandles = static_cast<uint32_t>(names.size());
    *recordHandles = wrapper.getRecordHandlesForType(recordType, flag);
    TORB_LOG(log, kInfo, "Record handles retrieved successfully");
    return kOk;
  });
}

uint64_t ZeltoSystemTorb_getRecordHandleByPrefix(uint32_t torbHandle, const char* prefix, int32_t recordType,
                                                 uint32_t* recordHandle) {
  return withContainer(torbHandle, [&](TorbLiteWrapper& wrapper, uint32_t log) -> uint64_t {
    if (recordHandle == nullptr) TORB_REFUSE(log, "Null recordHandles is provided");
    if (prefix == nullptr) return kBadArgument;
    const std::shared_ptr<TorbUpdater> updater = updaterOf(wrapper, log);
    if (!updater) return kBadArgument;
    const std::string name = updater->findRecordName(recordType, prefix);
    if (name.empty()) {
      TORB_LOG(log, kError, "No record found with prefix: [%s]", prefix);
      return kBadArgument;
    }
    return handOut(wrapper, log, torbHandle, name, recordHandle);
  });
}

uint64_t ZeltoSystemTorb_getChildRecordHandles(uint32_t parentRecordHandle, const uint32_t** recordHandles,
                                               uint32_t* numRecordHandles) {
  if (parentRecordHandle == 0) return kBadHandle;
  if (recordHandles == nullptr || numRecordHandles == nullptr) return kBadArgument;
  return withRecordContainer(parentRecordHandle, [&](const RecordRef& parent, TorbLiteWrapper& wrapper,
                                                     uint32_t log) -> uint64_t {
    // This operation logs none of its refusals.
    const std::shared_ptr<TorbUpdater> updater = wrapper.getUpdater();
    if (!updater) return kBadArgument;
    const std::vector<std::string> children = updater->getChildRecordNames(parent.name);
    if (children.empty()) {
      *recordHandles = nullptr;
      *numRecordHandles = 0;
      return kOk;
    }
    TORB_LOG(log, kDebug, "Performing lazy loading of child record handles for parent: [%s]", parent.name.c_str());
    NewRecordHandles made(wrapper);
    made.reserve(children.size());
    std::vector<uint32_t> handles;
    handles.reserve(children.size());
    for (const std::string& child : children) {
      const auto [handle, cached] = made.resolve(child, TorbReader::recordTypeOfName(child), parent.torbHandle);
      if (cached)
        TORB_LOG(log, kDebug, "Retrieved child record handle for record name: [%s] [%p]", child.c_str(),
                 shown(handle));
      else
        TORB_LOG(log, kInfo, "Adding child record handle for record name: [%s]", child.c_str());
      handles.push_back(handle);
    }
    const size_t count = handles.size();
    wrapper.setChildRecordHandles(parent.name, std::move(handles));
    made.commit();
    *recordHandles = wrapper.getChildRecordHandles(parent.name).first;
    *numRecordHandles = static_cast<uint32_t>(count);
    TORB_LOG(log, kInfo, "Child record handles retrieved successfully for parent: [%s]", parent.name.c_str());
    return kOk;
  });
}

uint64_t ZeltoSystemTorb_freeRecordHandle(uint32_t recordHandle) {
  if (recordHandle == 0) return kBadHandle;
  return guarded(kBadArgument, [&]() -> uint64_t {
    RecordRef record;
    if (!lookUpRecord(recordHandle, record)) return kBadHandle;
    if (record.torbHandle != 0) {
      const std::lock_guard<std::mutex> lock(torbRegistryMutex());
      // Only this handle's own entry goes: a container freed meanwhile may
      // have passed its handle value on to another one.
      if (const auto wrapper = torbRegistry().get(record.torbHandle)) {
        if (wrapper->getRecordHandle(record.name) != recordHandle || !wrapper->removeRecordHandle(record.name))
          TORB_LOG(wrapper->getLogHandle(), kError, "Failed to remove record handle from parent TORB");
      }
    }
    const std::lock_guard<std::mutex> lock(recordRegistryMutex());
    recordRegistry().remove(recordHandle);
    return kOk;
  });
}

uint64_t ZeltoSystemTorb_isRecordHandleValid(uint32_t recordHandle, bool* valid) {
  if (recordHandle == 0) return kBadHandle;
  if (valid == nullptr) return kBadArgument;
  const std::lock_guard<std::mutex> lock(recordRegistryMutex());
  *valid = recordRegistry().get(recordHandle) != nullptr;
  return kOk;
}

uint64_t ZeltoSystemTorb_getRecordType(uint32_t recordHandle, int32_t* recordType) {
  if (recordHandle == 0) return kBadHandle;
  if (recordType == nullptr) return kBadArgument;
  const std::lock_guard<std::mutex> lock(recordRegistryMutex());
  const auto record = recordRegistry().get(recordHandle);
  if (!record) return kBadHandle;
  *recordType = record->getRecordType();
  return kOk;
}

uint64_t ZeltoSystemTorb_getRecordName(uint32_t recordHandle, const char** name, uint32_t* length) {
  if (recordHandle == 0) return kBadHandle;
  if (name == nullptr || length == nullptr) return kBadArgument;
  const std::lock_guard<std::mutex> lock(recordRegistryMutex());
  const auto record = recordRegistry().get(recordHandle);
  if (!record) return kBadHandle;
  *name = record->getRecordNameChars();
  *length = static_cast<uint32_t>(record->getRecordNameLength());
  return kOk;
}

namespace {

// The record's bytes for the size and data queries: 30001 when the container
// lacks the record, and the outputs are then left alone.
uint64_t recordBytes(uint32_t recordHandle, const uint8_t** data, uint64_t* size) {
  return withRecordContainer(recordHandle, [&](const RecordRef& ref, TorbLiteWrapper& wrapper,
                                               uint32_t log) -> uint64_t {
    const std::shared_ptr<TorbUpdater> updater = updaterOf(wrapper, log);
    if (!updater) return kBadArgument;
    const auto record = updater->getRecord(ref.name);
    if (!record) return kBadArgument;
    const size_t bytes = record->getSize();
    if (data != nullptr) {
      TORB_LOG(log, kDebug, "Retrieving record data for record name: [%s] [%zu]", ref.name.c_str(), bytes);
      const uint8_t* p = record->getData();
      // Bytes the record cannot hand out (its file shrank since the open) are
      // refused, not reported as a null address with a size.
      if (p == nullptr && bytes != 0) {
        TORB_LOG(log, kError, "Record data unavailable for record name: [%s]", ref.name.c_str());
        return kBadArgument;
      }
      *data = p;
    } else {
      TORB_LOG(log, kDebug, "Retrieving record data size for record name: [%s] [%zu]", ref.name.c_str(), bytes);
    }
    *size = bytes;
    return kOk;
  });
}

}  // namespace

uint64_t ZeltoSystemTorb_getRecordDataSize(uint32_t recordHandle, uint64_t* size) {
  if (recordHandle == 0) return kBadHandle;
  if (size == nullptr) return kBadArgument;
  return recordBytes(recordHandle, nullptr, size);
}

uint64_t ZeltoSystemTorb_getRecordData(uint32_t recordHandle, const void** data, uint64_t* size) {
  if (recordHandle == 0) return kBadHandle;
  if (data == nullptr || size == nullptr) return kBadArgument;
  const uint8_t* bytes = nullptr;
  uint64_t count = 0;
  const uint64_t status = recordBytes(recordHandle, &bytes, &count);
  if (status != kOk) return status;
  *data = bytes;
  *size = count;
  return kOk;
}

uint64_t ZeltoSystemTorb_freeRecordRange(uint32_t recordHandle, uint64_t offset, uint64_t size) {
  if (recordHandle == 0) return kBadHandle;
  return withRecordContainer(recordHandle, [&](const RecordRef& ref, TorbLiteWrapper& wrapper,
                                               uint32_t log) -> uint64_t {
    if (size == 0) TORB_REFUSE(log, "Invalid size: must be > 0");
    const std::shared_ptr<TorbUpdater> updater = updaterOf(wrapper, log);
    if (!updater) return kBadArgument;
    const auto o = static_cast<unsigned long long>(offset);
    const auto s = static_cast<unsigned long long>(size);
    // A range outside the record (or one that overflows) is refused; a valid
    // range answers 0 whether or not it held whole pages to release, so a
    // caller tells a bad range from one with nothing to give back.
    const bool valid = updater->isRecordRange(ref.name, offset, size);
    if (valid && updater->freeRecordRange(ref.name, offset, size)) {
      TORB_LOG(log, kDebug, "Freed record range. record=[%s] offset=%llu size=%llu", ref.name.c_str(), o, s);
      return kOk;
    }
    TORB_LOG(log, kDebug, "Failed to free record range. record=[%s] offset=%llu size=%llu", ref.name.c_str(), o, s);
    return valid ? kOk : kBadArgument;
  });
}

uint64_t ZeltoSystemTorb_getRecordNames(uint32_t torbHandle, const char* const** names, uint32_t* numRecords) {
  return withContainer(torbHandle, [&](TorbLiteWrapper& wrapper, uint32_t log) -> uint64_t {
    if (names == nullptr) TORB_REFUSE(log, "Null record array address provided");
    if (numRecords == nullptr) TORB_REFUSE(log, "Null num records provided");
    const std::shared_ptr<TorbUpdater> updater = updaterOf(wrapper, log);
    if (!updater) return kBadArgument;
    const std::set<std::string> all = updater->getRecordNames();
    if (all.empty()) {
      TORB_LOG(log, kError, "No records found in TORB");
      return kNoRecords;
    }
    const auto count = static_cast<uint32_t>(all.size());
    wrapper.setRecordNames(all);
    const char* const* pointers = wrapper.getRecordNamePointers();
    *numRecords = count;
    *names = pointers;
    TORB_LOG(log, kInfo, "Found %u records in TORB", count);
    return kOk;
  });
}

uint64_t ZeltoSystemTorb_getNumRecords(uint32_t torbHandle, uint32_t* numRecords) {
  return withContainer(torbHandle, [&](TorbLiteWrapper& wrapper, uint32_t log) -> uint64_t {
    if (numRecords == nullptr) TORB_REFUSE(log, "Null num records provided");
    const std::shared_ptr<TorbUpdater> updater = updaterOf(wrapper, log);
    if (!updater) return kBadArgument;
    const auto count = static_cast<uint32_t>(updater->getRecordNames().size());
    if (count == 0) {
      TORB_LOG(log, kError, "No records found in TORB");
      return kNoRecords;
    }
    *numRecords = count;
    TORB_LOG(log, kInfo, "Found %u record names in TORB", count);
    return kOk;
  });
}

uint64_t ZeltoSystemTorb_hasRecordType(uint32_t torbHandle, int32_t recordType, bool* exists) {
  return withContainer(torbHandle, [&](TorbLiteWrapper& wrapper, uint32_t log) -> uint64_t {
    if (exists == nullptr) TORB_REFUSE(log, "Null exists provided");
    const std::shared_ptr<TorbUpdater> updater = updaterOf(wrapper, log);
    if (!updater) return kBadArgument;
    *exists = updater->isOpen() && updater->hasRecordsOfType(recordType);
    return kOk;
  });
}

uint64_t ZeltoSystemTorb_getStaticTensorWeights(uint32_t torbHandle, const char* name, const char* const* tensorNames,
                                                uint32_t numTensors, const void** weightData, uint64_t* weightSize) {
  return withContainer(torbHandle, [&](TorbLiteWrapper& wrapper, uint32_t log) -> uint64_t {
    if (tensorNames == nullptr || numTensors == 0) TORB_REFUSE(log, "Null tensorNames or zero numTensors provided");
    if (weightData == nullptr || weightSize == nullptr) TORB_REFUSE(log, "Null weightData or weightSize provided");
    const std::shared_ptr<TorbUpdater> updater = updaterOf(wrapper, log);
    if (!updater) return kBadArgument;
    const std::string selector = name == nullptr ? std::string() : std::string(name);
    std::vector<std::string> list;
    list.reserve(numTensors);
    for (uint32_t i = 0; i < numTensors; ++i) {
      if (tensorNames[i] == nullptr) {
        TORB_LOG(log, kError, "Null tensorNames[%u] provided", i);
        return kBadArgument;
      }
      list.emplace_back(tensorNames[i]);
    }
    std::vector<uint32_t> addresses;
    std::vector<uint32_t> sizes;
    updater->getStaticTensorWeights(selector, list, addresses, sizes);
    // One answer per name is the updater's promise; a short answer is
    // refused before anything is written.
    if (addresses.size() != list.size() || sizes.size() != list.size()) return kBadArgument;
    for (uint32_t i = 0; i < numTensors; ++i) {
      weightData[i] = reinterpret_cast<const void*>(static_cast<uintptr_t>(addresses[i]));
      weightSize[i] = sizes[i];
      if (addresses[i] == 0)
        TORB_LOG(log, kError, "Failed to retrieve static tensor weight address for tensor: [%s]", list[i].c_str());
    }
    TORB_LOG(log, kDebug, "Retrieved static tensor weights for %u tensor(s)", numTensors);
    return kOk;
  });
}

}  // extern "C"
