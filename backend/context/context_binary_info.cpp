/*
 * Writes and reads context binaries: a header, the FlatBuffers tables of the binary info, padding
 * and the context blob. For writing, getSerializedSize packs the record and fixes the layout; then
 * serialize emits everything at once, or setOutputBuffer, writeHeaderAndInfo and the chunk or
 * region calls do it in steps. m_state is 0 without blob bytes, 1 after setBuffer and 2 once
 * getContextBlobRegion has handed out the region in state 0. For reading, parse unpacks a buffer
 * into the record, while getContextBlob only locates the blob. Before minor version 3 the blob
 * sits inside the tables.
 */
#include "backend/context/context_binary_info.h"

#include <flatbuffers/flatbuffers.h>

#include <cstring>

#include "backend/context/binary_info_generated.h"

namespace bf = zelto::pexil::fb::binfo;

namespace {

// FlatBuffers addresses a buffer with 32-bit offsets, some of them signed, which limits it to 2
// GiB.
constexpr uint64_t kMaxInfoBuffer = 0x7FFFFFFF;
constexpr uint64_t kMinInfoBuffer = 12;

uint64_t readU64(const uint8_t* p, bool littleEndian) {
  uint64_t v = 0;
  // Going byte by byte needs no alignment and does not depend on the host's byte order. Bytes 0 0
  // 0 0 0 0 1 2 read as 0x102 when littleEndian is false.
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[littleEndian ? i : 7 - i]} << (8 * i);
  return v;
}

// The order is little endian on every host, matching the flag writeHeaderAndInfo puts in byte 15.
void writeU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t readU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

uint32_t readU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The vtable slot of root field `slot` (its byte offset in the vtable): the
// field's position in the buffer, 0 when absent; false when the vtable has no
// room for it. The buffer has been verified.
bool rootField(const uint8_t* p, uint16_t slot, uint64_t& at) {
  // The buffer's first word locates the root table, and the table's first word is the signed
  // distance back to its vtable: a table at 32 holding 12 has its vtable at 20.
  const uint32_t table = readU32(p);
  const uint32_t vtable = table - static_cast<uint32_t>(static_cast<int32_t>(readU32(p + table)));
  const uint16_t vtSize = readU16(p + vtable);
  at = 0;
  // The vtable's first two bytes hold its own size, so reading slot 8 takes a size of at least 10.
  if (vtSize < slot + 2u) return false;
  const uint16_t fo = readU16(p + vtable + slot);
  if (fo) at = uint64_t{table} + fo;
  return true;
}

// A vtable opens with two 16-bit sizes, so field i has its slot at 4 + 2 * i: field 1 at 6, field
// 2 at 8.
constexpr uint16_t kSlotContextBlob = 6;
constexpr uint16_t kSlotContextBlob64 = 8;

// Verifies a FlatBuffers buffer of the binary info, with root field 2 (a
// 64-bit offset to a vector with a 64-bit length) checked by hand.
bool verifyInfo(const uint8_t* p, uint64_t n, const uint8_t** blob64 = nullptr, uint64_t* size64 = nullptr) {
  if (blob64) *blob64 = nullptr;
  if (size64) *size64 = 0;
  if (!p || n < kMinInfoBuffer || n > kMaxInfoBuffer) return false;
  flatbuffers::Verifier v(p, static_cast<size_t>(n), flatbuffers::Verifier::Options());
  if (!bf::VerifyBinaryInfoBufferBuffer(v)) return false;
  uint64_t at = 0;
  // Field 2 is optional: without it the buffer is still valid and the blob outputs stay null and
  // 0.
  if (!rootField(p, kSlotContextBlob64, at) || at == 0) return true;
  // The verifier has checked the 8-byte field inside the buffer and aligned.
  const uint64_t off = readU64(p + at, true);
  // The offset counts from the field itself. Comparing by subtraction, in this order, avoids
  // wrapping on huge values. With n = 100 and at = 40, an offset of 52 leaves just the 8 bytes of
  // the length, and 53 is refused.
  if (off == 0 || off > n - at || n - at - off < 8) return false;
  const uint64_t vec = at + off;
  const uint64_t len = readU64(p + vec, true);
  if (len > n - vec - 8) return false;
  if (blob64) *blob64 = p + vec + 8;
  if (size64) *size64 = len;
  return true;
}

// Both callers run checkHeaderVersion first, so a minor above kMinorVersion does not get here.
uint64_t headerSizeOf(uint8_t minor) { return minor <= 1 ? 12 : minor == 2 ? 16 : 40; }

// The three 2.3 fields, checked against the buffer: the blob ends the buffer
// and the binary info lies between the header and the blob.
bool extendedFields(const uint8_t* b, uint64_t size, uint64_t& infoSize, uint64_t& blobOffset, uint64_t& blobSize) {
  ContextBinaryInfo::readExtendedHeader(b, infoSize, blobOffset, blobSize);
  // The first test keeps size - blobOffset from wrapping. With a 40-byte header and size 200,
  // infoSize 100, blobOffset 144 and blobSize 56 pass, leaving 4 bytes of padding.
  if (blobOffset > size || blobSize != size - blobOffset) return false;
  return blobOffset >= ContextBinaryInfo::kHeaderSize && infoSize <= blobOffset - ContextBinaryInfo::kHeaderSize;
}

// The context blob a legacy root carries: field 1 when present and not empty,
// else field 2.
bool legacyBlob(const uint8_t* p, const uint8_t* blob64, uint64_t size64, bool has64, const uint8_t** blob,
                uint64_t* blobSize) {
  const auto* root = flatbuffers::GetRoot<bf::BinaryInfoBuffer>(p);
  if (const auto* v = root->contextBlob(); v && v->size()) {
    *blob = v->data();
    *blobSize = v->size();
    return true;
  }
  // Presence is passed apart from the size, so a field 2 with an empty vector still counts as a
  // blob, of size 0.
  if (has64) {
    *blob = blob64;
    *blobSize = size64;
    return true;
  }
  return false;
}

}  // namespace

ContextBinaryInfo::ContextBinaryInfo() = default;

ContextBinaryInfo::~ContextBinaryInfo() {
  // m_hasInfo marks whether m_record owns allocations; whatever releases or fills the record has
  // to keep the two in step.
  if (m_hasInfo) releaseBinaryInfo(m_record);
}

uint32_t ContextBinaryInfo::initHeader(uint8_t* buffer) {
  if (!buffer) return kBadArgument;
  std::memset(buffer, 0, kBaseHeaderSize);
  // Each version number goes into the last byte of a 4-byte group, where getHeaderVersion and
  // checkHeaderVersion look for it.
  buffer[3] = kMajorVersion;
  buffer[7] = kMinorVersion;
  buffer[11] = kPatchVersion;
  return kOk;
}

uint32_t ContextBinaryInfo::getHeaderVersion(const uint8_t* buffer, uint8_t& major, uint8_t& minor, uint8_t& patch) {
  if (!buffer) return kBadArgument;
  major = buffer[3];
  minor = buffer[7];
  patch = buffer[11];
  return kOk;
}

// Major must match, an older minor is accepted and patch is ignored. Bytes up to index 7 are read,
// so callers check the size first.
uint32_t ContextBinaryInfo::checkHeaderVersion(const uint8_t* buffer) {
  return buffer && buffer[3] == kMajorVersion && buffer[7] <= kMinorVersion ? kOk : kBadArgument;
}

bool ContextBinaryInfo::hasShortHeader(const uint8_t* buffer) {
  return !buffer || buffer[3] < 2 || (buffer[3] == 2 && buffer[7] <= 1);
}

bool ContextBinaryInfo::hasExtendedHeader(const uint8_t* buffer) {
  return buffer && buffer[3] > 1 && buffer[7] > 2;
}

uint32_t ContextBinaryInfo::readExtendedHeader(const uint8_t* buffer, uint64_t& infoSize, uint64_t& blobOffset,
                                               uint64_t& blobSize) {
  if (!buffer) return kBadArgument;
  // Byte 15 gives the byte order of the three fields: zero means most significant byte first.
  const bool little = buffer[15] != 0;
  infoSize = readU64(buffer + 16, little);
  blobOffset = readU64(buffer + 24, little);
  blobSize = readU64(buffer + 32, little);
  return kOk;
}

uint32_t ContextBinaryInfo::writeContextBlobSize(uint8_t* buffer, uint64_t size) {
  if (!buffer) return kBadArgument;
  writeU64(buffer + 32, size);
  return kOk;
}

uint32_t ContextBinaryInfo::getContextBlob(const void* buffer, uint64_t size, const uint8_t** blob,
                                           uint64_t* blobSize, BinaryInfoVersionTriple* versionA,
                                           BinaryInfoVersionTriple* versionB) {
  const auto* b = static_cast<const uint8_t*>(buffer);
  // The size test has to precede checkHeaderVersion, which reads byte 7.
  if (!b || !blob || !blobSize || size < 8 || checkHeaderVersion(b) != kOk) return kBadArgument;
  const uint64_t header = headerSizeOf(b[7]);
  if (size < header) return kBadArgument;
  const bool versions = versionA || versionB;
  if (b[7] == 3) {
    uint64_t infoSize = 0, blobOffset = 0, size23 = 0;
    if (!extendedFields(b, size, infoSize, blobOffset, size23)) return kInconsistent;
    // The header alone locates the blob here, so the tables are verified only when the caller
    // wants the version triples.
    if (versions) {
      if (!verifyInfo(b + kHeaderSize, infoSize)) return kInconsistent;
      const auto* root = flatbuffers::GetRoot<bf::BinaryInfoBuffer>(b + kHeaderSize);
      if (!readVersionTriples(root->info(), versionA, versionB)) return kWrongState;
    }
    *blob = b + blobOffset;
    *blobSize = size23;
    return kOk;
  }
  const uint8_t* p = b + header;
  const uint8_t* blob64 = nullptr;
  uint64_t size64 = 0;
  if (!verifyInfo(p, size - header, &blob64, &size64)) return kInconsistent;
  const auto* root = flatbuffers::GetRoot<bf::BinaryInfoBuffer>(p);
  if (versions && !readVersionTriples(root->info(), versionA, versionB)) return kWrongState;
  uint64_t at64 = 0, at1 = 0;
  if (!rootField(p, kSlotContextBlob, at1)) return kWrongState;
  // The result can be ignored because rootField zeroes at64 before it can fail.
  rootField(p, kSlotContextBlob64, at64);
  return legacyBlob(p, blob64, size64, at64 != 0, blob, blobSize) ? kOk : kWrongState;
}

uint32_t ContextBinaryInfo::setBinaryInfo(const BinaryInfoRecord* record) {
  if (!record) return kBadArgument;
  if (m_hasInfo) releaseBinaryInfo(m_record);
  m_hasInfo = copyBinaryInfo(m_record, *record);
  // m_packedInfo points into the builder's memory, so both go together. serialize and
  // setOutputBuffer then refuse until getSerializedSize has packed the new record.
  m_builder.reset();
  m_packedInfo = nullptr;
  m_contextBlobOffset = 0;
  return m_hasInfo ? kOk : kWrongState;
}

// Without copy only the pointer is kept, and the caller's bytes must stay alive until serialize
// has run. A repeated call replaces the earlier blob, but once the region has been handed out in
// state 2 no blob can be set.
uint32_t ContextBinaryInfo::setBuffer(const void* blob, uint64_t size, bool copy) {
  if (!blob || size == 0) return kBadArgument;
  if (m_state == 2) return kWrongState;
  m_state = 1;
  m_contextBlobSize = size;
  if (copy) {
    m_contextBlobCopy.assign(static_cast<const uint8_t*>(blob), static_cast<const uint8_t*>(blob) + size);
    m_contextBlobCopy.shrink_to_fit();
    m_contextBlobData = m_contextBlobCopy.data();
  } else {
    // Swapping with an empty vector gives the memory back, which clear() would not.
    std::vector<uint8_t>().swap(m_contextBlobCopy);
    m_contextBlobData = static_cast<const uint8_t*>(blob);
  }
  return kOk;
}

// Announces a blob by size only, for output filled through chunks or the region. m_state stays 0,
// so serialize will refuse.
uint32_t ContextBinaryInfo::reserveContextBlob(uint64_t size) {
  if (size == 0) return kBadArgument;
  if (m_state != 0) return kWrongState;
  m_contextBlobSize = size;
  std::vector<uint8_t>().swap(m_contextBlobCopy);
  m_contextBlobData = nullptr;
  m_contextBlobOffset = 0;
  return kOk;
}

uint32_t ContextBinaryInfo::setEntryPayload(uint32_t entryKey, const void* bytes, uint64_t size) {
  // The first payload for a key stays; a second one is refused, not merged or replaced. Payloads
  // must be set before getSerializedSize, which packs them.
  if (!bytes || size == 0 || m_entryPayloads.count(entryKey)) return kBadArgument;
  const auto* p = static_cast<const uint8_t*>(bytes);
  m_entryPayloads.emplace(entryKey, std::vector<uint8_t>(p, p + size));
  return kOk;
}

uint32_t ContextBinaryInfo::setItemPayload(uint32_t entryKey, uint32_t itemKey, const void* bytes, uint64_t size) {
  // The combined key lets entries reuse item keys: entry 2 with item 5 becomes 0x200000005.
  const uint64_t key = itemPayloadKey(entryKey, itemKey);
  if (!bytes || size == 0 || m_itemPayloads.count(key)) return kBadArgument;
  const auto* p = static_cast<const uint8_t*>(bytes);
  m_itemPayloads.emplace(key, std::vector<uint8_t>(p, p + size));
  return kOk;
}

uint32_t ContextBinaryInfo::setContextBlobAlignment(uint32_t alignment) {
  // getSerializedSize divides by the alignment, so zero cannot be allowed. A new value takes
  // effect at the next sizing.
  if (alignment == 0) return kBadArgument;
  m_alignment = alignment;
  return kOk;
}

uint32_t ContextBinaryInfo::getSerializedSize(uint64_t& total) {
  if (!m_hasInfo) return kInconsistent;
  auto builder = std::make_unique<flatbuffers::FlatBufferBuilder>(1024);
  builder->DedupVtables(true);
  flatbuffers::Offset<bf::BinaryInfoEntry> entry;
  if (!packBinaryInfo(*builder, m_record, m_entryPayloads, m_itemPayloads, entry)) return kWrongState;
  builder->Finish(bf::CreateBinaryInfoBuffer(*builder, entry));
  // The alignment is known only after Finish. The tables must be built for 8 bytes because they
  // hold 64-bit fields.
  if (builder->GetBufferMinAlignment() < 8) return kWrongState;
  const uint64_t size = builder->GetSize();
  // Once a size is known, from an earlier sizing or from parse, packing must reproduce it;
  // otherwise the members keep their values.
  if (m_infoSize != 0 && size != m_infoSize) return kInconsistent;
  m_builder = std::move(builder);
  m_packedInfo = m_builder->GetBufferPointer();
  m_infoSize = size;
  // Pads so that the blob starts at a multiple of m_alignment from the buffer's start. A 40-byte
  // header, 104 bytes of info and alignment 64 leave 144 % 64 = 16, so 48 bytes of padding put the
  // blob at 192.
  const uint64_t rest = (kHeaderSize + m_infoSize) % m_alignment;
  m_padding = rest ? m_alignment - rest : 0;
  total = totalSize();
  m_outputSize = total;
  return kOk;
}

uint32_t ContextBinaryInfo::serialize(uint8_t* buffer, uint64_t size, uint64_t& written) {
  if (!buffer || size < kHeaderSize + m_infoSize) return kBadArgument;
  // The blob size the header records is derived from the output size, so only
  // the total describes the blob held.
  // A record set since the last sizing has no packed info to copy yet.
  if (!m_packedInfo) return kWrongState;
  if (size != totalSize()) return kBadArgument;
  m_outputBuffer = buffer;
  m_outputSize = size;
  m_contextBlobSize = size - (kHeaderSize + m_infoSize + m_padding);
  if (m_state != 1) return kWrongState;
  // This must come before the copy below, as it sets m_contextBlobOffset.
  if (const uint32_t r = writeHeaderAndInfo()) return r;
  if (!m_contextBlobData) return kBadArgument;
  std::memcpy(m_outputBuffer + m_contextBlobOffset, m_contextBlobData, static_cast<size_t>(m_contextBlobSize));
  written = m_outputSize;
  return kOk;
}

// Keeps the caller's pointer for the step-by-step calls, so the buffer must outlive them. The size
// has to equal the total that getSerializedSize reported.
uint32_t ContextBinaryInfo::setOutputBuffer(uint8_t* buffer, uint64_t size) {
  const uint64_t prefix = kHeaderSize + m_infoSize + m_padding;
  if (!buffer || size < prefix) return kBadArgument;
  if (!m_packedInfo) return kWrongState;
  if (size != totalSize()) return kBadArgument;
  m_outputBuffer = buffer;
  m_outputSize = size;
  m_contextBlobSize = size - prefix;
  // Set now, so that no chunk written before the header lands on it.
  m_contextBlobOffset = prefix;
  return kOk;
}

uint32_t ContextBinaryInfo::writeHeaderAndInfo() {
  if (!m_hasInfo || !m_packedInfo) return kInconsistent;
  m_contextBlobOffset = kHeaderSize + m_infoSize + m_padding;
  if (!m_outputBuffer || m_outputSize < m_contextBlobOffset) return kBadArgument;
  uint8_t* out = m_outputBuffer;
  // initHeader clears the base header, so it runs before the other fields are written. The blob
  // area is left alone, which lets chunks go in before or after this call.
  initHeader(out);
  out[15] = 1;
  writeU64(out + 16, m_infoSize);
  writeU64(out + 24, m_contextBlobOffset);
  writeU64(out + 32, m_contextBlobSize);
  std::memset(out + kHeaderSize + m_infoSize, 0, static_cast<size_t>(m_padding));
  std::memcpy(out + kHeaderSize, m_packedInfo, static_cast<size_t>(m_infoSize));
  return kOk;
}

uint32_t ContextBinaryInfo::writeContextBlobChunk(const void* bytes, uint64_t size, uint64_t offset) {
  if (!bytes || !m_outputBuffer) return kBadArgument;
  // Written so that offset + size is never formed and cannot wrap: in a blob of 100 bytes, a chunk
  // of 30 fits at offset 70 but not at 71.
  if (size > m_contextBlobSize || offset > m_contextBlobSize - size) return kBadArgument;
  if (m_contextBlobOffset == 0) return kWrongState;
  std::memcpy(m_outputBuffer + m_contextBlobOffset + offset, bytes, static_cast<size_t>(size));
  return kOk;
}

uint32_t ContextBinaryInfo::getContextBlobRegion(uint8_t** region, uint64_t& size) {
  if (!region || !m_outputBuffer || m_contextBlobOffset == 0 || m_contextBlobSize == 0 ||
      m_contextBlobOffset > m_outputSize || m_contextBlobSize > m_outputSize - m_contextBlobOffset)
    return kWrongState;
  *region = m_outputBuffer + m_contextBlobOffset;
  size = m_contextBlobSize;
  // From here on the caller fills the blob in place, and setBuffer and reserveContextBlob are
  // refused.
  if (m_state == 0) m_state = 2;
  return kOk;
}

uint32_t ContextBinaryInfo::parse(const void* buffer, uint64_t size) {
  const auto* b = static_cast<const uint8_t*>(buffer);
  // The full header size is demanded of older minors too, so size - header below stays positive.
  if (!b || size <= kHeaderSize || checkHeaderVersion(b) != kOk) return kBadArgument;
  const uint8_t minor = b[7];
  const uint64_t header = headerSizeOf(minor);
  const bool legacy = minor <= 1;
  uint64_t infoSize = size - header, blobOffset = 0, blobSize = 0;
  if (minor == 3 && !extendedFields(b, size, infoSize, blobOffset, blobSize)) return kInconsistent;
  const uint8_t* info = b + header;
  // The tables hold 8-byte scalars: read them from an aligned copy when the
  // short headers leave the buffer off an 8-byte boundary.
  std::vector<uint64_t> aligned;
  const uint8_t* p = info;
  if (reinterpret_cast<uintptr_t>(info) % 8 != 0) {
    // Rounds up to whole 8-byte words: 13 bytes take 2.
    aligned.resize(static_cast<size_t>((infoSize + 7) / 8));
    std::memcpy(aligned.data(), info, static_cast<size_t>(infoSize));
    p = reinterpret_cast<const uint8_t*>(aligned.data());
  }
  const uint8_t* blob64 = nullptr;
  uint64_t size64 = 0;
  // Verification comes before the release, so a malformed buffer leaves the held record intact. If
  // unpacking fails after that, no record is held.
  if (!verifyInfo(p, infoSize, &blob64, &size64)) return kWrongState;
  if (m_hasInfo) releaseBinaryInfo(m_record);
  m_hasInfo = false;
  const auto* root = flatbuffers::GetRoot<bf::BinaryInfoBuffer>(p);
  if (!unpackBinaryInfo(root->info(), m_record, m_entryPayloads, m_itemPayloads, legacy)) return kWrongState;
  if (minor == 3) {
    // The blob is not copied; the caller's buffer must stay alive as long as this pointer is used.
    m_parsedContextBlob = b + blobOffset;
    m_contextBlobSize = blobSize;
  } else {
    uint64_t at64 = 0;
    rootField(p, kSlotContextBlob64, at64);
    const uint8_t* blob = nullptr;
    uint64_t n = 0;
    if (legacyBlob(p, blob64, size64, at64 != 0, &blob, &n)) {
      // Back from the copy into the caller's buffer.
      m_parsedContextBlob = info + (blob - p);
      m_contextBlobSize = n;
    } else {
      // A missing blob does not fail the parse; getParsedContextBlob then answers kInconsistent.
      m_parsedContextBlob = nullptr;
      m_contextBlobSize = 0;
    }
  }
  // Below minor version 3 this counts everything after the header, an embedded blob included.
  m_infoSize = infoSize;
  m_hasInfo = true;
  return kOk;
}

uint32_t ContextBinaryInfo::getBinaryInfoRecord(const BinaryInfoRecord** record, uint64_t& infoSize) const {
  // Set before the null check, so a caller who passes no record pointer still gets the size. The
  // record itself stays owned by this object.
  infoSize = m_infoSize;
  if (!record) return kBadArgument;
  *record = &m_record;
  return kOk;
}

uint32_t ContextBinaryInfo::getParsedContextBlob(const uint8_t** blob, uint64_t& size) const {
  if (m_contextBlobSize == 0) return kInconsistent;
  if (blob) *blob = m_parsedContextBlob;
  size = m_contextBlobSize;
  return kOk;
}
