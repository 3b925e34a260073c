/*
 * Writes and reads the graph configuration sections of a context binary. Most sections open with
 * an 8-byte tag word that is looked up in the buffer's own table and, on reading, checked for id
 * and version; the payload follows. Readers and writers mirror each other field by field, so a
 * change of order on one side needs the same change on the other. Each call moves the buffer's
 * cursor forward, and a false result can leave the cursor advanced and some outputs filled, so the
 * caller should discard both.
 */
#include "backend/context/graph_config_records.h"

#include <cstring>

#include "backend/objects/host_records.h"
#include "engine/os/ormand_log.h"

namespace zelto {

// Each pair is a section id and the highest version accepted for it. The tag word holds 0xBD in
// bits 24 to 31, the id in bits 8 to 23 and the version in the low byte: id 9 with version 4 gives
// 0xBD000904.
void initRecordTagTable(RecordTagTable& table) {
  static const std::pair<uint16_t, uint8_t> kinds[] = {
      {1, 1},  {2, 1},  {3, 1},  {4, 1},  {5, 1},  {6, 1},  {7, 1},  {8, 1},  {9, 4},  {10, 1}, {12, 1},
      {11, 1}, {13, 1}, {18, 2}, {19, 2}, {14, 1}, {15, 1}, {16, 2}, {20, 3}, {17, 1}, {21, 1}, {32767, 0}};
  table.max_load_factor(1.0f);
  for (auto [id, version] : kinds)
    table.emplace(id, RecordTagInfo{id, version, 0xBD000000ull | (uint64_t{id} << 8) | version});
}

// Both constructors have to fill the table, because tag lookups fail on an empty one and then no
// section could be read or written.
ZeltoPexilBinaryBuffer::ZeltoPexilBinaryBuffer(void* data, uint64_t length, uint64_t offset)
    : BinaryBuffer(length, data, offset) {
  initRecordTagTable(sectionTags);
}

ZeltoPexilBinaryBuffer::ZeltoPexilBinaryBuffer(uint64_t initialSize) : BinaryBuffer(initialSize) {
  initRecordTagTable(sectionTags);
}

}  // namespace zelto

using zelto::SectionTag;

namespace {

// These four copy the value's bytes as they lie in memory; no byte order conversion is done here.
bool readU32(ZeltoPexilBinaryBuffer& b, uint32_t& v) { return b.read(4, &v); }
bool readU64(ZeltoPexilBinaryBuffer& b, uint64_t& v) { return b.read(8, &v); }
bool writeU32(ZeltoPexilBinaryBuffer& b, uint32_t v) { return b.write(4, &v); }
bool writeU64(ZeltoPexilBinaryBuffer& b, uint64_t v) { return b.write(8, &v); }

}  // namespace

bool lookupSectionTag(ZeltoPexilBinaryBuffer& buffer, uint16_t id, SectionTag& tag) {
  auto it = buffer.sectionTags.find(id);
  if (it == buffer.sectionTags.end()) return false;
  tag = it->second;
  return true;
}

bool lookupSectionMagic(ZeltoPexilBinaryBuffer& buffer, uint16_t id, uint64_t& magic) {
  SectionTag t;
  if (!lookupSectionTag(buffer, id, t)) return false;
  magic = t.magic;
  return true;
}

// Accepts the table's version or an older one, so older binaries stay readable. For id 9,
// 0xBD000902 passes and reports version 2, while 0xBD000905 is refused as too new. A mismatch is
// noticed after the 8 bytes have been consumed, so this cannot be used to peek at an optional
// section.
bool readSectionTag(ZeltoPexilBinaryBuffer& buffer, uint16_t id, SectionTag* found) {
  SectionTag t;
  if (!lookupSectionTag(buffer, id, t)) return false;
  uint64_t v = 0;
  if (!readU64(buffer, v)) return false;
  const uint32_t low = static_cast<uint32_t>(v);
  if ((low >> 24) != 0xBD || ((low >> 8) & 0xFFFF) != id) return false;
  const uint8_t version = static_cast<uint8_t>(low & 0xFF);
  if (version > t.version) return false;
  // Reports the version found in the data rather than the table's, since callers choose the layout
  // to parse from it.
  if (found) *found = SectionTag{id, version, v};
  return true;
}

bool writeSectionTag(ZeltoPexilBinaryBuffer& buffer, uint16_t id) {
  uint64_t magic;
  // The short circuit matters: magic is unset when the id is unknown, and the write is then not
  // reached.
  return lookupSectionMagic(buffer, id, magic) && writeU64(buffer, magic);
}

bool writeU32Section(ZeltoPexilBinaryBuffer& buffer, uint16_t id, uint32_t value) {
  return writeSectionTag(buffer, id) && writeU32(buffer, value);
}

bool writeU64Section(ZeltoPexilBinaryBuffer& buffer, uint16_t id, uint64_t value) {
  return writeSectionTag(buffer, id) && writeU64(buffer, value);
}

bool writeStringSection(ZeltoPexilBinaryBuffer& buffer, uint16_t id, const std::string& value) {
  return writeSectionTag(buffer, id) && buffer.writeString(value);
}

bool writeKeyStringMapSection(ZeltoPexilBinaryBuffer& buffer, uint16_t id, const std::map<uint32_t, std::string>& t) {
  return writeSectionTag(buffer, id) && writeKeyStringMap(buffer, t);
}

bool readU32Section(ZeltoPexilBinaryBuffer& buffer, uint16_t id, uint32_t& value, SectionTag* found) {
  return readSectionTag(buffer, id, found) && readU32(buffer, value);
}

bool readU64Section(ZeltoPexilBinaryBuffer& buffer, uint16_t id, uint64_t& value, SectionTag* found) {
  return readSectionTag(buffer, id, found) && readU64(buffer, value);
}

// Direction 0 reads and 1 writes, as the two callers use it. For writing, length carries the
// wanted size in; for reading, it receives the stored size. Null means an unknown id or a region
// the buffer did not grant.
void* transferBlobSection(ZeltoPexilBinaryBuffer& buffer, uint16_t id, uint64_t& length, int direction) {
  uint64_t magic;
  if (!lookupSectionMagic(buffer, id, magic)) return nullptr;
  // The buffer checks the region against the payload before handing it out.
  return buffer.transferTagged(direction, magic, &length);
}

bool writeTaggedSize(ZeltoPexilBinaryBuffer& buffer, size_t n, uint64_t magic) {
  return writeU64(buffer, magic) && writeU64(buffer, n);
}

// Compares all 64 bits, so the version has to match exactly, unlike in readSectionTag.
bool readTaggedSize(ZeltoPexilBinaryBuffer& buffer, size_t& n, uint64_t magic) {
  uint64_t v = 0;
  if (!readU64(buffer, v) || v != magic) {
    OrmandLog::log(1, " <E> Magic check failed. Expecting %lx got %lx\n", static_cast<unsigned long>(magic),
                   static_cast<unsigned long>(v));
    return false;
  }
  return buffer.readSize(&n);
}

// ---- readers

bool readGraphConfigHeader(ZeltoPexilBinaryBuffer& buffer) {
  uint32_t v[3];
  for (uint32_t& w : v)
    if (!readU32(buffer, w)) return false;
  // The first word may be 0, 2, 3 or 4. The other two are not checked but must be read, so that
  // the cursor ends up at the next record.
  return v[0] != 1 && v[0] <= 4;
}

bool readGraphConfigRecord(ZeltoPexilBinaryBuffer& buffer, uint64_t& graphCount, uint32_t& contextPriority) {
  // Read into a local first, so the caller's priority changes only after the whole record was read
  // and the value went through toValidPriority. graphCount has no such protection.
  uint32_t priority = 0;
  if (!readSectionTag(buffer, 2, nullptr) || !readU64Section(buffer, 3, graphCount, nullptr) ||
      !readU32Section(buffer, 4, priority, nullptr))
    return false;
  contextPriority = zelto::toValidPriority(priority);
  return true;
}

bool readGraphConfigByte(ZeltoPexilBinaryBuffer& buffer, uint32_t& featureVersion) {
  SectionTag found;
  if (!readSectionTag(buffer, 5, &found)) return false;
  // This section has no payload; the version in its tag is the information.
  featureVersion = found.version;
  return true;
}

bool readGraphConfigList(ZeltoPexilBinaryBuffer& buffer, PexilFeatures& features, uint32_t& entryCount) {
  if (!readU32Section(buffer, 6, entryCount, nullptr)) return false;
  // Must come before the loop, which stores into pairs[i] without a check of its own. Nine is also
  // the count that writeGraphConfigList emits. A shorter list leaves the remaining pairs as the
  // caller had them.
  if (entryCount > 9) {
    OrmandLog::log(1, " <E> Feature list of %u entries does not fit the %u of a graph\n", entryCount, 9u);
    return false;
  }
  for (uint32_t i = 0; i < entryCount; ++i) {
    uint32_t id, value;
    if (!readU32Section(buffer, 7, id, nullptr) || !readU32Section(buffer, 8, value, nullptr)) return false;
    features.pairs[i] = {id, value};
  }
  return true;
}

namespace {

// Steps 6 to 8 of both graph-record readers.
bool readGraphTail(ZeltoPexilBinaryBuffer& buffer, uint8_t version, uint32_t& priority, uint64_t& sarnThreads,
                   uint64_t& blobLength, const void*& blob) {
  // The version is that of the section 9 tag. Version 1 has neither field, 2 and 3 have the
  // priority, and 4 has both. A field that is absent leaves the caller's variable untouched, so
  // callers set defaults beforehand.
  if (version >= 2) {
    uint32_t p;
    if (!readU32Section(buffer, 15, p, nullptr)) {
      OrmandLog::log(1, " <%c> Failed to read graph priority config data\n", 'E');
      return false;
    }
    priority = zelto::toValidPriority(p);
  }
  if (version >= 4) {
    uint64_t s;
    if (!readU64Section(buffer, 21, s, nullptr)) {
      OrmandLog::log(1, " <%c> Failed to read graph sarn threads config data\n", 'E');
      return false;
    }
    sarnThreads = s;
  }
  uint64_t length = 0;
  // The blob is not copied here: the pointer refers to the buffer's region, so the buffer must
  // outlive its use.
  blob = transferBlobSection(buffer, 14, length, 0);
  blobLength = length;
  return blob != nullptr;
}

// The name (section 12) comes before the id (section 11), matching the order in writeGraphRecord.
bool readNameAndId(ZeltoPexilBinaryBuffer& buffer, std::string& name, uint64_t& graphId) {
  if (!readSectionTag(buffer, 12, nullptr) || !buffer.readString(name) || !readU64Section(buffer, 11, graphId, nullptr)) {
    OrmandLog::log(1, " <%c> Failed to read graph name and Id\n", 'E');
    return false;
  }
  return true;
}

}  // namespace

// The short way through a graph record: it jumps over id names and tensors, using the length in
// section 10, and parses just the name, id and tail. readGraphRecord parses the same bytes in
// full.
bool readGraphNameAndConfig(ZeltoPexilBinaryBuffer& buffer, std::string& name, uint64_t& graphId, uint32_t& priority,
                            uint64_t& sarnThreads, uint64_t& blobLength, const void*& blob) {
  SectionTag found;
  uint64_t l = 0;
  if (!readSectionTag(buffer, 9, &found) || !readU64Section(buffer, 10, l, nullptr)) return false;
  // The tensor part must lie inside the payload: nothing steps outside it.
  if (buffer.isCounting() || buffer.wouldOverflow(l)) return false;
  // The length counts from directly behind section 10 to the start of section 12. With the cursor
  // at 116 and a length of 300, reading resumes at 416 on the name's tag.
  buffer.skip(l);
  if (!readNameAndId(buffer, name, graphId)) return false;
  return readGraphTail(buffer, found.version, priority, sarnThreads, blobLength, blob);
}

bool readKeyStringMap(ZeltoPexilBinaryBuffer& buffer, std::map<uint32_t, std::string>& table) {
  size_t n = 0;
  if (!buffer.readSize(&n)) return false;
  // Nothing is reserved from the stored count, so one that is too large ends at the first failing
  // read. A repeated id keeps its last string.
  for (size_t i = 0; i < n; ++i) {
    uint32_t id;
    std::string s;
    if (!readU32(buffer, id) || !buffer.readString(s)) return false;
    table[id] = std::move(s);
  }
  return true;
}

bool readTensorDescriptor(ZeltoPexilBinaryBuffer& buffer, zelto::ZeltoTensor& descriptor, std::string& nameStorage) {
  bool ok = false;
  SectionTag found;
  uint32_t w[4];
  if (readSectionTag(buffer, 20, &found) && readU32(buffer, w[0]) && readU32(buffer, w[1]) && readU32(buffer, w[2]) &&
      readU32(buffer, w[3])) {
    descriptor.version = zelto::kTensorVersion2;
    descriptor.id = w[0];
    descriptor.type = w[1];
    descriptor.dataFormat = w[2];
    descriptor.dataType = w[3];
    // The layouts differ by version: 1 has a 40-byte stretch and no name, 2 has the stretch and
    // then the name, 3 has the name alone.
    const uint8_t v = found.version;
    bool step = true;
    if (v <= 2) step = buffer.read(40, nullptr);
    if (step && v >= 2) {
      step = buffer.readString(nameStorage);
      // Points into nameStorage, which must stay alive and unchanged as long as the descriptor is
      // used.
      if (step) descriptor.name = nameStorage.c_str();
    }
    uint32_t rank = 0;
    void* dims = nullptr;
    // rank x 4 in 64 bits: a product wrapped at 32 bits would pass with fewer bytes.
    if (step && readU32(buffer, rank) && buffer.reserveInPlace(uint64_t{rank} * 4, &dims)) {
      // Rank and dimensions are set together, after the region was granted. The dimensions point
      // into the buffer instead of a copy. As an example of the wrap, a rank of 0x40000001 times 4
      // would become 4 in 32 bits.
      descriptor.rank = rank;
      descriptor.dimensions = static_cast<uint32_t*>(dims);
      ok = true;
    }
  }
  descriptor.memType = 0;
  return ok;
}

bool readTensorRecord(ZeltoPexilBinaryBuffer& buffer, PexilTensor* tensor) {
  if (!tensor) return false;
  uint32_t a, b;
  // Tags 16 and 17 stand directly behind each other, with no payload between them.
  if (!readSectionTag(buffer, 16, nullptr) || !readSectionTag(buffer, 17, nullptr) || !readU32(buffer, a) ||
      !readU32(buffer, b))
    return false;
  tensor->setInputDef(a, b);
  // The name goes into the tensor's own storage, so the descriptor's name pointer lives as long as
  // the tensor.
  return readTensorDescriptor(buffer, tensor->descriptor(), tensor->nameStorage());
}

// The first vector owns the tensors and the second borrows raw pointers. Those stay valid when the
// owning vector grows, because each tensor is allocated on its own. After a failure, the tensor
// being read is in the owning vector but not in the list.
bool readTensorList(ZeltoPexilBinaryBuffer& buffer, uint16_t sectionId,
                    std::vector<std::unique_ptr<PexilTensor>>& tensors, std::vector<PexilTensor*>& list) {
  size_t n = 0;
  if (!readSectionTag(buffer, sectionId, nullptr) || !buffer.readSize(&n)) return false;
  for (size_t i = 0; i < n; ++i) {
    tensors.push_back(std::make_unique<PexilTensor>());
    PexilTensor* t = tensors.back().get();
    if (!readTensorRecord(buffer, t)) {
      OrmandLog::log(1, " <E> Failed to read graph tensors from the serialized context binary\n");
      return false;
    }
    list.push_back(t);
    const zelto::ZeltoTensor& d = t->descriptor();
    if (d.dimensions && d.rank > 0) t->setDimensions(d.dimensions, d.rank);
  }
  return true;
}

// Inputs and outputs go into one owning vector, inputs first. The section 10 length is read to
// move past it but is not needed, as the tensor part is parsed piece by piece.
bool readGraphRecord(ZeltoPexilBinaryBuffer& buffer, std::string& name, uint64_t& graphId, uint32_t& priority,
                     uint64_t& sarnThreads, std::vector<std::unique_ptr<PexilTensor>>& tensors,
                     std::vector<PexilTensor*>& inputs, std::vector<PexilTensor*>& outputs,
                     std::map<uint32_t, std::string>& idNames, uint64_t& blobLength, const void*& blob) {
  SectionTag found;
  uint64_t l = 0;
  if (!readSectionTag(buffer, 9, &found) || !readU64Section(buffer, 10, l, nullptr) ||
      !readSectionTag(buffer, 13, nullptr) || !readKeyStringMap(buffer, idNames) ||
      !readTensorList(buffer, 18, tensors, inputs) || !readTensorList(buffer, 19, tensors, outputs))
    return false;
  if (!readSectionTag(buffer, 12, nullptr) || !buffer.readString(name) || !readU64Section(buffer, 11, graphId, nullptr))
    return false;
  return readGraphTail(buffer, found.version, priority, sarnThreads, blobLength, blob);
}

// ---- writers

bool writeGraphConfigHeader(ZeltoPexilBinaryBuffer& buffer) {
  // The leading 2 is among the values readGraphConfigHeader accepts.
  return writeU32(buffer, 2) && writeU32(buffer, 2) && writeU32(buffer, 0);
}

bool writeGraphConfigRecord(ZeltoPexilBinaryBuffer& buffer, uint64_t graphCount, uint32_t contextPriority) {
  return writeSectionTag(buffer, 2) && writeU64Section(buffer, 3, graphCount) &&
         writeU32Section(buffer, 4, contextPriority);
}

bool writeGraphConfigByte(ZeltoPexilBinaryBuffer& buffer) { return writeSectionTag(buffer, 5); }

bool writeGraphConfigList(ZeltoPexilBinaryBuffer& buffer, const PexilFeatures* features) {
  // The count is written ahead of the pairs, so the loop has to emit exactly nine or the reader
  // loses its place.
  if (!features || !writeU32Section(buffer, 6, 9)) return false;
  for (const auto& p : features->pairs)
    if (!writeU32Section(buffer, 7, p.id) || !writeU32Section(buffer, 8, p.value)) return false;
  return true;
}

// std::map iterates by ascending id, so equal tables produce equal bytes.
bool writeKeyStringMap(ZeltoPexilBinaryBuffer& buffer, const std::map<uint32_t, std::string>& table) {
  if (!buffer.writeSize(table.size())) return false;
  for (const auto& [id, s] : table)
    if (!writeU32(buffer, id) || !buffer.writeString(s)) return false;
  return true;
}

bool writeTensorDescriptor(ZeltoPexilBinaryBuffer& buffer, const zelto::ZeltoTensor& d) {
  // The layout written here, version 3, always includes the name, so a descriptor without one
  // cannot be stored.
  if (!d.name) return false;
  if (!writeSectionTag(buffer, 20) || !writeU32(buffer, d.id) || !writeU32(buffer, d.type) ||
      !writeU32(buffer, d.dataFormat) || !writeU32(buffer, d.dataType) || !buffer.writeString(d.name) ||
      !writeU32(buffer, d.rank))
    return false;
  // Rank 0 ends the record after the rank word. Otherwise 4 bytes per dimension follow, 16 for
  // rank 4.
  return d.rank == 0 || buffer.write(uint64_t{d.rank} * 4, d.dimensions);
}

bool writeTensorRecord(ZeltoPexilBinaryBuffer& buffer, const PexilTensor* tensor) {
  if (!tensor) return false;
  // A tensor without an input definition is stored as the pair 0, 0, because the reader expects
  // two words in any case.
  const auto def = tensor->hasInputDef() ? tensor->getInputDef() : zelto::pexil::object::InputDef{0, 0};
  return writeSectionTag(buffer, 16) && writeSectionTag(buffer, 17) && writeU32(buffer, def.nodeId) &&
         writeU32(buffer, def.outputIndex) && writeTensorDescriptor(buffer, tensor->descriptor());
}

bool writeTensorList(ZeltoPexilBinaryBuffer& buffer, uint16_t sectionId, const std::vector<PexilTensor*>* tensors) {
  // A null vector is written as a list of length 0; leaving the section out would break
  // readGraphRecord, which requires both lists.
  const size_t n = tensors ? tensors->size() : 0;
  if (!writeSectionTag(buffer, sectionId) || !buffer.writeSize(n)) return false;
  for (size_t i = 0; i < n; ++i)
    if (!writeTensorRecord(buffer, (*tensors)[i])) return false;
  return true;
}

// Section 10 precedes the part whose length it holds, so 0 is written first and overwritten at the
// end. The blob itself is not written here: blobRegion returns the place for the caller to fill.
bool writeGraphRecord(ZeltoPexilBinaryBuffer& buffer, const std::string& name, uint64_t graphId, uint32_t priority,
                      uint64_t sarnThreads, const std::vector<PexilTensor*>* inputs,
                      const std::vector<PexilTensor*>* outputs, const std::map<uint32_t, std::string>* idNames,
                      uint64_t blobLength, void*& blobRegion) {
  blobRegion = nullptr;
  const bool counting = buffer.isCounting();
  if (!writeSectionTag(buffer, 9)) return false;
  // The cursor is at section 10's tag, and 8 bytes further lies its value. This and partStart are
  // raw pointers, so the buffer's memory must not move until the length is stored. A counting pass
  // has no memory to patch.
  uint8_t* lengthAt = counting ? nullptr : static_cast<uint8_t*>(buffer.getBufferCursor()) + 8;
  if (!writeU64Section(buffer, 10, 0)) return false;
  const auto* partStart = static_cast<const uint8_t*>(buffer.getBufferCursor());
  static const std::map<uint32_t, std::string> none;
  if (!writeKeyStringMapSection(buffer, 13, idNames ? *idNames : none) || !writeTensorList(buffer, 18, inputs) ||
      !writeTensorList(buffer, 19, outputs))
    return false;
  const uint64_t l = counting ? 0 : uint64_t(static_cast<const uint8_t*>(buffer.getBufferCursor()) - partStart);
  // Priority and thread count are both written because the section 9 tag carries version 4, for
  // which readGraphTail expects them.
  if (!writeStringSection(buffer, 12, name) || !writeU64Section(buffer, 11, graphId) ||
      !writeU32Section(buffer, 15, priority) || !writeU64Section(buffer, 21, sarnThreads))
    return false;
  uint64_t length = blobLength;
  blobRegion = transferBlobSection(buffer, 14, length, 1);
  // A counting pass ends here, before the null check and the patch, since it needs neither a
  // region nor a stored length.
  if (counting) return true;
  if (!blobRegion) return false;
  // With section 10's tag at offset 100, the value lies at 108 and the part begins at 116. If the
  // outputs end at 416, then 300 is stored, which is the distance readGraphNameAndConfig skips.
  std::memcpy(lengthAt, &l, 8);
  return true;
}
