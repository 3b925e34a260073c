#include "container/torb_wrappers.h"

#include <limits>

#include "socinfo/logger.h"

namespace zelto::system {

using TorbContainer::MutableTorbContainer;

TorbLiteWrapper::TorbLiteWrapper(uint32_t logHandle, const std::string& path) : logHandle(logHandle) {
  recordHandlesByName.max_load_factor(1.0f);
  childRecordHandles.max_load_factor(1.0f);
  std::unique_ptr<MutableTorbContainer> c;
  // The container comes back also when the file could not be read: only a
  // container that opened is taken over.
  if (MutableTorbContainer::open(c, path, "")) valid = takeContainer(std::move(c));
}

TorbLiteWrapper::TorbLiteWrapper(uint32_t logHandle, const void* buffer, uint64_t size) : logHandle(logHandle) {
  recordHandlesByName.max_load_factor(1.0f);
  childRecordHandles.max_load_factor(1.0f);
  // The size is a native one: a size the process cannot address is refused,
  // not cut down.
  if (size > std::numeric_limits<uint32_t>::max()) return;
  std::unique_ptr<MutableTorbContainer> c;
  if (MutableTorbContainer::open(c, buffer, static_cast<uint32_t>(size), "")) valid = takeContainer(std::move(c));
}

bool TorbLiteWrapper::takeContainer(std::unique_ptr<MutableTorbContainer> c) {
  if (!c) return false;
  updater.reset();  // it uses the earlier container
  container = std::move(c);
  updater = std::make_shared<TorbSerializationLite::TorbUpdater>(container.get(), "");
  if (logHandle != 0) {
    if (const auto logger = zelto::log::getLogger(logHandle)) {
      updater->logSettings.callback = logger->callback;
      updater->logSettings.maxLevel = static_cast<uint32_t>(logger->level);
    }
  }
  return true;
}

bool TorbLiteWrapper::cacheRecordHandle(const std::string& name, uint32_t handle) {
  return recordHandlesByName.emplace(name, handle).second;
}

uint32_t TorbLiteWrapper::getRecordHandle(const std::string& name) const {
  const auto it = recordHandlesByName.find(name);
  return it == recordHandlesByName.end() ? 0 : it->second;
}

std::vector<uint32_t> TorbLiteWrapper::getRecordHandles() const {
  std::vector<uint32_t> handles;
  handles.reserve(recordHandlesByName.size());
  for (const auto& e : recordHandlesByName) handles.push_back(e.second);
  return handles;
}

const uint32_t* TorbLiteWrapper::collectRecordHandles() {
  handleList = getRecordHandles();
  return handleList.data();
}

std::vector<std::string> TorbLiteWrapper::getCachedRecordNames() const {
  std::vector<std::string> names;
  names.reserve(recordHandlesByName.size());
  for (const auto& e : recordHandlesByName) names.push_back(e.first);
  return names;
}

bool TorbLiteWrapper::setRecordNames(const std::set<std::string>& names) {
  recordNames.assign(names.begin(), names.end());
  return true;
}

const char* const* TorbLiteWrapper::getRecordNamePointers() {
  recordNamePointers.clear();
  for (const std::string& n : recordNames) recordNamePointers.push_back(n.c_str());
  return recordNamePointers.data();
}

void TorbLiteWrapper::setRecordHandlesForType(int32_t type, bool selectCache, std::vector<uint32_t>&& handles) {
  recordHandlesByType[{type, selectCache}] = std::move(handles);
}

const uint32_t* TorbLiteWrapper::getRecordHandlesForType(int32_t type, bool selectCache) const {
  const auto it = recordHandlesByType.find({type, selectCache});
  return it == recordHandlesByType.end() ? nullptr : it->second.data();
}

void TorbLiteWrapper::setChildRecordHandles(const std::string& parent, std::vector<uint32_t>&& handles) {
  childRecordHandles[parent] = std::move(handles);
}

std::pair<const uint32_t*, size_t> TorbLiteWrapper::getChildRecordHandles(const std::string& parent) const {
  const auto it = childRecordHandles.find(parent);
  if (it == childRecordHandles.end()) return {nullptr, 0};
  return {it->second.data(), it->second.size()};
}

bool TorbLiteWrapper::holdsHandedOutHandle(uint32_t handle) const {
  for (const auto& [key, handles] : recordHandlesByType)
    for (const uint32_t h : handles)
      if (h == handle) return true;
  for (const auto& [parent, handles] : childRecordHandles)
    for (const uint32_t h : handles)
      if (h == handle) return true;
  return false;
}

PointerHandleRegistry<TorbLiteWrapper>& torbRegistry() {
  static PointerHandleRegistry<TorbLiteWrapper> r;
  return r;
}

PointerHandleRegistry<TorbRecordWrapper>& recordRegistry() {
  static PointerHandleRegistry<TorbRecordWrapper> r;
  return r;
}

std::mutex& torbRegistryMutex() {
  static std::mutex m;
  return m;
}

std::mutex& recordRegistryMutex() {
  static std::mutex m;
  return m;
}

}  // namespace zelto::system
