#include "backend/transport/payload_codecs.h"

#include <cstring>

#include "engine/os/ormand_log.h"

namespace zelto::pexil {

namespace {

template <class T>
bool put(zelto::BinaryBuffer& b, T v) {
  return b.write(sizeof v, &v);
}
template <class T>
bool get(zelto::BinaryBuffer& b, T& v) {
  return b.read(sizeof v, &v);
}
bool putFlag(zelto::BinaryBuffer& b, bool v) { return put<uint8_t>(b, v ? 1 : 0); }
bool getFlag(zelto::BinaryBuffer& b, bool& v) {
  uint8_t u = 0;
  if (!get(b, u)) return false;
  v = (u & 1) != 0;
  return true;
}
// A u32 in its 8-byte slot with the upper half zero, for readers that take the slot whole.
bool putWide32(zelto::BinaryBuffer& b, uint32_t v) { return put<uint64_t>(b, v); }

// The low 32 bits of the next field, the cursor unmoved.
bool peek32(zelto::BinaryBuffer& b, uint32_t* v) {
  if (b.isCounting()) return false;
  const uint8_t* cursor = static_cast<const uint8_t*>(b.getBufferCursor());
  const uint8_t* base = static_cast<const uint8_t*>(b.getBufferBase());
  if (cursor < base || static_cast<uint64_t>(cursor - base) > b.getBufferSize() ||
      b.getBufferSize() - static_cast<uint64_t>(cursor - base) < 8)
    return false;
  std::memcpy(v, cursor, 4);
  return true;
}

bool writeIoDescriptor(zelto::BinaryBuffer& b, const GraphIoDescriptor& d) {
  for (uint32_t v : d.values)
    if (!put(b, v)) return false;
  return writeU32List(b, d.list);
}

bool readIoDescriptor(zelto::BinaryBuffer& b, GraphIoDescriptor& d) {
  for (uint32_t& v : d.values)
    if (!get(b, v)) return false;
  return readU32List(b, d.list);
}

// One descriptor at a time: the count comes from the message.
bool readIoDescriptors(zelto::BinaryBuffer& b, uint32_t count, std::vector<GraphIoDescriptor>& out) {
  out.clear();
  for (uint32_t i = 0; i < count; ++i) {
    GraphIoDescriptor d;
    if (!readIoDescriptor(b, d)) return false;
    out.push_back(std::move(d));
  }
  return true;
}

bool writeBlob(zelto::BinaryBuffer& b, uint64_t tag, uint64_t length, void** region) {
  void* r = b.transferTagged(1, tag, &length);
  if (region) *region = r;
  return b.isCounting() || r != nullptr;
}

bool readBlob(zelto::BinaryBuffer& b, uint64_t tag, const void** region, uint64_t* length) {
  uint64_t n = 0;
  void* r = b.transferTagged(0, tag, &n);
  if (region) *region = r;
  if (length) *length = n;
  return b.isCounting() || r != nullptr;
}

}  // namespace

bool writeU64List(zelto::BinaryBuffer& b, const std::vector<uint64_t>& list) {
  if (!b.writeSize(list.size())) return false;
  for (uint64_t v : list)
    if (!put(b, v)) return false;
  return true;
}

bool readU64List(zelto::BinaryBuffer& b, std::vector<uint64_t>& list) {
  size_t n = 0;
  list.clear();
  if (!b.readSize(&n)) return false;
  for (size_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    if (!get(b, v)) return false;
    list.push_back(v);
  }
  return true;
}

bool writeU32List(zelto::BinaryBuffer& b, const std::vector<uint32_t>& list) {
  if (!b.writeSize(list.size())) return false;
  for (uint32_t v : list)
    if (!put(b, v)) return false;
  return true;
}

bool readU32List(zelto::BinaryBuffer& b, std::vector<uint32_t>& list) {
  size_t n = 0;
  list.clear();
  if (!b.readSize(&n)) return false;
  for (size_t i = 0; i < n; ++i) {
    uint32_t v = 0;
    if (!get(b, v)) return false;
    list.push_back(v);
  }
  return true;
}

bool writeU32TripleList(zelto::BinaryBuffer& b, const std::vector<U32Triple>& list) {
  if (!b.writeSize(list.size())) return false;
  for (const U32Triple& t : list)
    if (!b.write(12, t.v)) return false;
  return true;
}

bool readU32TripleList(zelto::BinaryBuffer& b, std::vector<U32Triple>& list) {
  size_t n = 0;
  list.clear();
  if (!b.readSize(&n)) return false;
  for (size_t i = 0; i < n; ++i) {
    U32Triple t;  // all ones until read
    if (!b.read(12, t.v)) return false;
    list.push_back(t);
  }
  return true;
}

bool writeGraphInfo(zelto::BinaryBuffer& b, const GraphInfo& g) {
  bool ok = put(b, g.contextId) && b.writeMagic(kGraphInfoTag) && put(b, g.graphId) && b.writeString(g.name) &&
            put(b, g.priority) && put(b, g.sarnThreads) && put(b, g.tolmThreads) && put(b, g.vtcmTotalSize) &&
            put(b, g.vtcmOffset) && put(b, g.trevoCompression) && put(b, g.unused1) && put(b, g.unused2) &&
            put(b, g.ioDmaBypass) && put(b, g.slcMode) && put(b, g.vtcmRelease) && put(b, g.fp16Clamp) &&
            put(b, g.numInputs) && put(b, g.numOutputs);
  if (!ok) return false;
  if (!g.inputs.empty() || !g.outputs.empty()) {
    if (!put<uint64_t>(b, kIoDescriptorSectionTag)) return false;
    for (const GraphIoDescriptor& d : g.inputs)
      if (!writeIoDescriptor(b, d)) return false;
    for (const GraphIoDescriptor& d : g.outputs)
      if (!writeIoDescriptor(b, d)) return false;
  }
  if (g.registryHandle != 0) {
    if (!put<uint32_t>(b, kRegistryHandleSectionTag) || !put(b, g.registryHandle)) return false;
  }
  return true;
}

bool readGraphInfo(zelto::BinaryBuffer& b, GraphInfo& g) {
  uint32_t priority = 0;
  bool ok = get(b, g.contextId) && b.checkMagic(kGraphInfoTag) && get(b, g.graphId) && b.readString(g.name) &&
            get(b, priority) && get(b, g.sarnThreads) && get(b, g.tolmThreads) && get(b, g.vtcmTotalSize) &&
            get(b, g.vtcmOffset) && get(b, g.trevoCompression) && get(b, g.unused1) && get(b, g.unused2) &&
            get(b, g.ioDmaBypass) && get(b, g.slcMode) && get(b, g.vtcmRelease) && get(b, g.fp16Clamp) &&
            get(b, g.numInputs) && get(b, g.numOutputs);
  if (!ok) {
    g.priority = 100;
    return false;
  }
  g.priority = priority;
  uint32_t tag = 0;
  if (!peek32(b, &tag)) return true;
  if (tag == kIoDescriptorSectionTag) {
    b.read(8, nullptr);
    if (!readIoDescriptors(b, g.numInputs, g.inputs) || !readIoDescriptors(b, g.numOutputs, g.outputs)) return false;
    if (!peek32(b, &tag)) return true;
  }
  if (tag != kRegistryHandleSectionTag) return true;
  b.read(8, nullptr);
  return get(b, g.registryHandle);
}

bool writeAbortPayload(zelto::BinaryBuffer& b, const AbortPayload& p) {
  return put(b, p.contextId) && b.writeMagic(kGraphInfoTag) && put(b, p.graphId) && put(b, p.graphRegistryId) &&
         put(b, p.inferenceId) && put(b, p.uidSuffix);
}

bool readAbortPayload(zelto::BinaryBuffer& b, AbortPayload& p) {
  return get(b, p.contextId) && b.checkMagic(kGraphInfoTag) && get(b, p.graphId) && get(b, p.graphRegistryId) &&
         get(b, p.inferenceId) && get(b, p.uidSuffix);
}

bool writeContextIdPayload(zelto::BinaryBuffer& b, uint64_t contextId) { return put(b, contextId); }
bool readContextIdPayload(zelto::BinaryBuffer& b, uint64_t& contextId) { return get(b, contextId); }

bool writeContextGraphIdPayload(zelto::BinaryBuffer& b, uint64_t contextId, uint64_t graphId) {
  return put(b, contextId) && put(b, graphId);
}
bool readContextGraphIdPayload(zelto::BinaryBuffer& b, uint64_t& contextId, uint64_t& graphId) {
  return get(b, contextId) && get(b, graphId);
}

bool writeContextFreePayload(zelto::BinaryBuffer& b, uint64_t contextId, const std::vector<uint64_t>& graphIds,
                             bool signalMap) {
  return put(b, contextId) && b.writeMagic(kContextPayloadTag) && writeU64List(b, graphIds) && putFlag(b, signalMap);
}
bool readContextFreePayload(zelto::BinaryBuffer& b, uint64_t& contextId, std::vector<uint64_t>& graphIds,
                            bool& signalMap) {
  return get(b, contextId) && b.checkMagic(kContextPayloadTag) && readU64List(b, graphIds) && getFlag(b, signalMap);
}

bool writeContextConfigPayload(zelto::BinaryBuffer& b, uint64_t contextId, uint32_t priority,
                               const std::vector<uint64_t>& graphIds) {
  return put(b, contextId) && put(b, priority) && b.writeMagic(kContextPayloadTag) && writeU64List(b, graphIds);
}
bool readContextConfigPayload(zelto::BinaryBuffer& b, uint64_t& contextId, uint32_t& priority,
                              std::vector<uint64_t>& graphIds) {
  return get(b, contextId) && get(b, priority) && b.checkMagic(kContextPayloadTag) && readU64List(b, graphIds);
}

bool writeGraphConfigPayload(zelto::BinaryBuffer& b, const GraphInfo& g) {
  return put(b, g.contextId) && put(b, g.graphId) && put(b, g.priority) && put(b, g.trevoSwitch) &&
         put(b, g.sarnThreads) && put(b, g.tolmThreads) && put(b, g.vtcmTotalSize) && put(b, g.vtcmOffset) &&
         put(b, g.slcMode) && put(b, g.vtcmRelease) && put(b, g.fp16Clamp);
}

bool readGraphConfigPayload(zelto::BinaryBuffer& b, GraphInfo& g) {
  uint32_t priority = 0;
  bool ok = get(b, g.contextId) && get(b, g.graphId) && get(b, priority) && get(b, g.trevoSwitch) &&
            get(b, g.sarnThreads) && get(b, g.tolmThreads) && get(b, g.vtcmTotalSize) && get(b, g.vtcmOffset) &&
            get(b, g.slcMode) && get(b, g.vtcmRelease) && get(b, g.fp16Clamp);
  if (!ok) {
    OrmandLog::log(1, " <E> Failed to read graph config data\n");
    return false;
  }
  g.priority = priority;
  return true;
}

namespace {

bool writeAsyncTail(zelto::BinaryBuffer& b, uint64_t responseQueue, const std::map<uint32_t, uint8_t>& features) {
  if (!put(b, responseQueue) || !putWide32(b, static_cast<uint32_t>(features.size()))) return false;
  for (const auto& [id, value] : features) {
    OrmandLog::log(4, " <V> Transporting feature Buffer %lu with value %lu\n", static_cast<unsigned long>(id),
                   static_cast<unsigned long>(value));
    if (!putWide32(b, id) || !put<uint64_t>(b, value)) return false;
  }
  return true;
}

}  // namespace

bool writeAsyncSetupPayload(zelto::BinaryBuffer& b, const std::vector<uint64_t>& requestQueues,
                            const std::vector<uint32_t>* priorities, uint64_t responseQueue,
                            const std::map<uint32_t, uint8_t>& features) {
  if (!priorities || priorities->size() != requestQueues.size()) return true;
  if (!putWide32(b, static_cast<uint32_t>(requestQueues.size()))) return false;
  for (uint64_t q : requestQueues)
    if (!put(b, q)) return false;
  if (!putWide32(b, static_cast<uint32_t>(priorities->size()))) return false;
  for (uint32_t p : *priorities)
    if (!putWide32(b, p)) return false;
  return writeAsyncTail(b, responseQueue, features);
}

bool writeAsyncSetupPayloadSingle(zelto::BinaryBuffer& b, uint64_t requestQueue, uint32_t priority,
                                  uint64_t responseQueue, const std::map<uint32_t, uint8_t>& features) {
  return putWide32(b, 1) && put(b, requestQueue) && putWide32(b, 1) && putWide32(b, priority) &&
         writeAsyncTail(b, responseQueue, features);
}

bool writeWeightsRegion(zelto::BinaryBuffer& b, uint64_t ignored, uint64_t address, uint64_t size) {
  return put(b, ignored) && put(b, address) && put(b, size);
}
bool readWeightsRegion(zelto::BinaryBuffer& b, uint64_t& ignored, uint64_t& address, uint64_t& size) {
  return get(b, ignored) && get(b, address) && get(b, size);
}

bool writeWeightsVaList(zelto::BinaryBuffer& b, uint64_t graphId,
                        const std::vector<std::pair<uint64_t, uint64_t>>& regions) {
  if (!put(b, graphId) || !put<uint64_t>(b, regions.size())) return false;
  for (const auto& [address, size] : regions)
    if (!put(b, address) || !put(b, size)) return false;
  return true;
}

bool readWeightsVaList(zelto::BinaryBuffer& b, uint64_t& graphId, std::vector<std::pair<uint64_t, uint64_t>>& regions) {
  uint64_t count = 0;
  if (!get(b, graphId)) return false;
  if (!get(b, count)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    std::pair<uint64_t, uint64_t> r{0, 0};
    bool ok = get(b, r.first) && get(b, r.second);
    regions.push_back(r);
    if (!ok) return false;
  }
  return true;
}

bool writeTaggedBlobWithId(zelto::BinaryBuffer& b, uint64_t length, void** region, uint64_t contextId) {
  return writeBlob(b, kBlobTag, length, region) && put(b, contextId);
}
bool readTaggedBlobWithId(zelto::BinaryBuffer& b, const void** region, uint64_t* length, uint64_t& contextId) {
  return readBlob(b, kBlobTag, region, length) && get(b, contextId);
}
bool writeTaggedBlob(zelto::BinaryBuffer& b, uint64_t length, void** region) {
  return writeBlob(b, kBlobTag, length, region);
}
bool readTaggedBlob(zelto::BinaryBuffer& b, const void** region, uint64_t* length) {
  return readBlob(b, kBlobTag, region, length);
}
bool writeTaggedBlobLogged(zelto::BinaryBuffer& b, uint64_t length, void** region) {
  void* r = nullptr;
  bool ok = writeBlob(b, kBlobTag, length, &r);
  OrmandLog::log(4, " <V> isMeasuring:%lu, ptr:%p\n", static_cast<unsigned long>(b.isCounting() ? 1 : 0), r);
  if (region) *region = r;
  return ok;
}
bool readTaggedBlobLogged(zelto::BinaryBuffer& b, const void** region, uint64_t* length) {
  return readBlob(b, kBlobTag, region, length);
}
bool writeSegmentBlob(zelto::BinaryBuffer& b, uint64_t length, void** region) {
  return writeBlob(b, kSegmentBlobTag, length, region);
}
bool readSegmentBlob(zelto::BinaryBuffer& b, const void** region, uint64_t* length) {
  return readBlob(b, kSegmentBlobTag, region, length);
}

bool writeIdPriorityListsRecord(zelto::BinaryBuffer& b, uint64_t id, uint32_t priority,
                                const std::vector<uint64_t>& list, const std::vector<U32Triple>& triples) {
  return put(b, id) && put(b, priority) && writeU64List(b, list) && writeU32TripleList(b, triples);
}

bool readIdPriorityListsRecord(zelto::BinaryBuffer& b, uint64_t& id, uint32_t& priority, std::vector<uint64_t>& list,
                               std::vector<U32Triple>& triples) {
  if (!get(b, id)) return false;
  if (!get(b, priority)) {
    priority = 100;
    return false;
  }
  return readU64List(b, list) && readU32TripleList(b, triples);
}

bool writeIdTripleListRecord(zelto::BinaryBuffer& b, const IdTripleRecord& r) {
  return put(b, r.id) && writeU32TripleList(b, r.triples) && put(b, r.a) && put(b, r.b) && put(b, r.c) &&
         put(b, r.d) && put(b, r.e);
}

bool readIdTripleListRecord(zelto::BinaryBuffer& b, IdTripleRecord& r) {
  return get(b, r.id) && readU32TripleList(b, r.triples) && get(b, r.a) && get(b, r.b) && get(b, r.c) &&
         get(b, r.d) && get(b, r.e);
}

}  // namespace zelto::pexil
