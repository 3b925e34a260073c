#include "container/torb_reader.h"

#include <rapidjson/document.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "container/torb_cache_json.h"
#include "container/torb_record_names.h"

namespace TorbSerializationLite {

namespace {

using zelto::TorbRecordType;

void emitThrough(zelto::log::LogCallback callback, uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  callback(format, level, 0, args);
  va_end(args);
}

const zelto::TorbRecordDescriptor* rowOf(int32_t type) {
  const auto& t = zelto::torbRecordTable();
  const auto it = t.find(static_cast<TorbRecordType>(type));
  return it == t.end() ? nullptr : &it->second;
}

bool isMetadataName(const std::string& name) {
  return name.find("torb.metadata") != std::string::npos && name.find("torb.metadata.history") == std::string::npos;
}

// The first metadata candidate, in name order, whose bytes parse as JSON.
// The parse is iterative: the recursive default would let a record of deeply
// nested brackets overflow the stack; the grammar and the results are the same.
bool parseMetadata(const MutableTorbContainer& container, rapidjson::Document& doc) {
  for (const std::string& name : container.getRecordNames()) {
    if (!isMetadataName(name)) continue;
    const auto record = container.getRecord(name);
    if (!record) continue;
    const uint8_t* data = record->getData();
    // A record's bytes carry no NUL of their own.
    const std::string text = data ? std::string(reinterpret_cast<const char*>(data), record->getSize()) : "";
    doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
    if (doc.HasParseError()) continue;
    return true;
  }
  return false;
}

}  // namespace

TorbReaderLogMessage::~TorbReaderLogMessage() {
  // A line above the reader's level is dropped on the standard streams too,
  // not only with a callback.
  if (level > settings.maxLevel) return;
  const std::string line = text.str();
  if (settings.callback) {
    emitThrough(settings.callback, level, "%s", line.c_str());
    return;
  }
  std::ostream& out = (level >= 3 && level <= 5) ? std::cout : std::cerr;
  out << line << '\n';
  out.flush();
}

bool TorbReader::openContainerAt(std::unique_ptr<MutableTorbContainer>& out, const std::string& path) {
  return MutableTorbContainer::open(out, path, "");
}

TorbReader::TorbReader() = default;

TorbReader::TorbReader(const std::string& path) {
  if (!path.empty()) TorbReader::open(path);
}

TorbReader::TorbReader(MutableTorbContainer* container)
    : container(container), ownsContainer(false), isOpen_(container != nullptr) {
  if (container) {
    loadRelations();
    loadCacheList();
  }
}

TorbReader::~TorbReader() {
  cacheInfos.clear();
  if (ownsContainer && ownedContainer) ownedContainer->close();
}

bool TorbReader::open(const std::string& p) {
  if (p.empty()) return false;
  path = p;
  std::unique_ptr<MutableTorbContainer> next;
  // The container comes back also when it could not be read: only a true
  // answer makes the reader open; otherwise it keeps what it had.
  if (!opener(next, p)) {
    isOpen_ = false;
    return false;
  }
  ownedContainer = std::move(next);
  container = ownedContainer.get();
  ownsContainer = true;
  isOpen_ = true;
  loadRelations();
  loadCacheList();
  return true;
}

bool TorbReader::open(MutableTorbContainer* c) {
  if (c == nullptr) return false;
  // The owned container is destroyed, unless it is the one given: that one
  // stays alive (no longer closed by this reader).
  if (ownedContainer.get() != c) ownedContainer.reset();
  container = c;
  ownsContainer = false;
  isOpen_ = true;
  loadRelations();
  loadCacheList();
  return true;
}

bool TorbReader::close() {
  if (!usable()) return false;
  const bool result = ownsContainer ? container->close() : true;
  isOpen_ = false;
  return result;
}

std::set<std::string> TorbReader::getRecordNames() const {
  return usable() ? container->getRecordNames() : std::set<std::string>{};
}

std::shared_ptr<TorbRecordV2> TorbReader::getRecord(const std::string& name) const {
  return usable() ? container->getRecord(name) : nullptr;
}

bool TorbReader::hasRecord(const std::string& name) const { return usable() && container->hasRecord(name); }

const uint8_t* TorbReader::getRecordData(const std::string& name, size_t* size) const {
  const auto record = getRecord(name);
  if (size) *size = record ? record->getSize() : 0;
  return record ? record->getData() : nullptr;
}

bool TorbReader::readRecordData(const std::string& name, std::vector<uint8_t>& out) const {
  if (name.empty()) return false;
  const auto record = getRecord(name);
  if (!record) return false;
  const uint8_t* data = record->getData();
  const uint32_t size = record->getSize();
  // A record that cannot hand out its bytes (its file shrank since the
  // open) is refused, not read as empty.
  if (data == nullptr && size != 0) return false;
  out.assign(data, data + (data ? size : 0));
  return true;
}

bool TorbReader::extractRecordToFile(const std::string& name, const std::string& filePath) const {
  if (name.empty() || filePath.empty()) return false;
  const auto record = getRecord(name);
  if (!record) return false;
  const uint32_t size = record->getSize();
  if (size >= 0x80000000u) return false;
  const uint8_t* data = record->getData();
  if (data == nullptr && size != 0) return false;  // as readRecordData
  std::ofstream out(filePath, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  if (size > 0) out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  return !out.fail();
}

int32_t TorbReader::recordTypeOfName(const std::string& name) {
  return static_cast<int32_t>(zelto::recordTypeFromName(name));
}

int32_t TorbReader::getRecordType(const std::string& name) const {
  return hasRecord(name) ? recordTypeOfName(name) : kNoRecordType;
}

std::set<int32_t> TorbReader::getRecordTypes() const {
  std::set<int32_t> types;
  for (const std::string& name : getRecordNames()) {
    const int32_t t = recordTypeOfName(name);
    if (t != kNoRecordType) types.insert(t);
  }
  return types;
}

std::set<std::string> TorbReader::getRecordsByType(int32_t recordType, bool selectCache) {
  std::set<std::string> result;
  if (!usable()) return result;
  const zelto::TorbRecordDescriptor* row = rowOf(recordType);
  if (row == nullptr) {
    log(1) << "ERROR: Record type doesn't exist in metadata map";
    return result;
  }
  const std::set<std::string> names = container->getRecordNames();
  if (!row->multiRecord) {
    if (names.contains(row->name)) return {row->name};
    for (const std::string& alias : row->aliases)
      if (names.contains(alias)) result.insert(alias);
    return result;
  }
  if (selectCache && zelto::isCacheRecordType(static_cast<TorbRecordType>(recordType))) {
    std::string chosen;
    if (!cacheSelection(chosen)) {
      log(1) << "ERROR: Failed in cacheSelection during getRecordsByType";
      return result;
    }
    if (chosen.empty()) {
      log(2) << "WARNING: No runnable cache selected for record type";
      return result;
    }
    // The name comes from the metadata: it is the answer only when the
    // container holds that record.
    if (!names.contains(chosen)) {
      log(1) << "ERROR: Selected cache record " << chosen << " is not present in TORB";
      return result;
    }
    return {chosen};
  }
  for (const std::string& name : names)
    if (name.starts_with(row->name)) result.insert(name);
  return result;
}

bool TorbReader::hasRecordsOfType(int32_t recordType) { return !getRecordsByType(recordType, false).empty(); }

std::vector<std::string> TorbReader::getChildRecordNames(const std::string& parentName) const {
  for (const TorbRecordRelation& r : relations)
    if (r.parentRecordName == parentName) return r.childRecordNames;
  return {};
}

std::string TorbReader::findRecordName(int32_t recordType, const std::string& suffix) const {
  const std::string name = zelto::makeRecordName(suffix, recordType, {});
  if (hasRecord(name)) return name;
  log(1) << "Record " << name << " is not present in TORB";
  return "";
}

bool TorbReader::isRecordRange(const std::string& name, uint64_t offset, uint64_t size) const {
  if (size == 0) return false;
  const auto record = getRecord(name);
  if (!record) return false;
  const uint64_t end = offset + size;
  return end >= offset && end <= record->getSize();
}

bool TorbReader::freeRecordRange(const std::string& name, uint64_t offset, uint64_t size) const {
  if (!isRecordRange(name, offset, size)) return false;
  const auto record = getRecord(name);
  return record->releaseRange(record->getData() + offset, size);
}

bool TorbReader::cacheSelection(std::string& chosen) {
  if (!usable() || !cacheListLoaded) return false;
  const std::lock_guard<std::mutex> lock(cacheSelectionMutex);
  return selectCache(chosen, cacheInfos, logSettings);
}

void TorbReader::getStaticTensorWeights(const std::string&, const std::vector<std::string>& tensorNames,
                                        std::vector<uint32_t>& addresses, std::vector<uint32_t>& sizes) const {
  addresses.assign(tensorNames.size(), 0);
  sizes.assign(tensorNames.size(), 0);
}

bool TorbReader::loadRelations() {
  if (!usable()) return false;
  relations.clear();
  rapidjson::Document doc;
  if (!parseMetadata(*container, doc)) return true;
  const rapidjson::Value* list = jsonMember(doc, "relations");
  if (list == nullptr || !list->IsArray()) return true;
  for (const auto& entry : list->GetArray()) {
    const rapidjson::Value* parent = jsonMember(entry, "parentRecordName");
    const rapidjson::Value* children = jsonMember(entry, "childRecordNames");
    if (!parent || !children || !parent->IsString() || !children->IsArray()) continue;
    TorbRecordRelation r;
    r.parentRecordName.assign(parent->GetString(), parent->GetStringLength());
    for (const auto& child : children->GetArray())
      if (child.IsString()) r.childRecordNames.emplace_back(child.GetString(), child.GetStringLength());
    if (!r.childRecordNames.empty()) relations.push_back(std::move(r));
  }
  return true;
}

bool TorbReader::loadCacheList() {
  if (!usable()) return false;
  cacheInfos.clear();
  cacheListLoaded = false;
  rapidjson::Document doc;
  const rapidjson::Value* list = parseMetadata(*container, doc) ? jsonMember(doc, "cacheList") : nullptr;
  // Blob sizes are bounded by the archive's size (a blob describes bytes of
  // a record in it), and so is their sum over the list: an entry that would
  // take the list's blobs past it is refused, so a short text naming many
  // large blobs cannot make the open allocate without limit.
  uint64_t budget = container->getArchiveSize();
  if (list != nullptr && list->IsArray()) {
    for (const auto& entry : list->GetArray()) {
      const rapidjson::Value* name = jsonMember(entry, "cacheName");
      const rapidjson::Value* version = jsonMember(entry, "version");
      if (!name || !version || !name->IsString() || !version->IsString()) continue;
      const std::string cacheName(name->GetString(), name->GetStringLength());
      const std::string versionText(version->GetString(), version->GetStringLength());
      if (versionText != "ZELTO_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3") {
        log(2) << "WARNING: Cache version " << versionText << " not supported in lightweight library";
        continue;
      }
      auto info = std::make_unique<TorbCacheInfo>();
      info->version = 3;
      TorbCacheBuffers buffers;
      if (!parseCacheInfo(entry, *info, buffers, logSettings, budget)) {
        log(1) << "ERROR: Failed to rebuild cache info for " << cacheName;
        continue;
      }
      const uint64_t used = uint64_t{info->contextMetadataSize} + info->graphs[0].graphBlobInfoSize;
      budget -= used < budget ? used : budget;
      // A name listed again replaces the earlier record and takes its
      // place in the order of the list.
      std::erase_if(cacheInfos, [&](const auto& e) { return e.first == cacheName; });
      cacheBuffers[cacheName] = std::move(buffers);
      cacheInfos.emplace_back(cacheName, std::move(info));
    }
  }
  cacheListLoaded = true;
  return true;
}

}  // namespace TorbSerializationLite
