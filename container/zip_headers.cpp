/*
 * Converts ZIP structures to bytes and back, low byte first. On the write side a constructor lays
 * the fixed fields into a byte array at set offsets, and operator<< sends that array and then the
 * variable parts. On the read side each read takes its fields in stream order from the reader's
 * position, so a dropped or reordered field shifts all that follow. Sizes and local header offsets
 * travel in the ZIP64 extra field, which both header writers fill and the header readers merge
 * into their 64-bit members.
 */
#include "container/zip_headers.h"

namespace mmapped::Header {

namespace {

// Stores the low `width` bytes of v at p, low byte first.
void putLE(uint8_t* p, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reports no error of its own: a failed write shows in the stream's state, which the caller has to
// test.
void putBytes(std::ostream& out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) out.put(static_cast<char>(p[i]));
}

// One field: a peek of its width, then a skip of that width when it succeeded.
template <typename T>
void field(MmappedReader& r, T& value, bool& ok) {
  bool got;
  if constexpr (sizeof(T) == 2)
    got = r.peekU16(value);
  else if constexpr (sizeof(T) == 4)
    got = r.peekU32(value);
  else
    got = r.peekU64(value);
  if (got) got = r.skip(sizeof(T));
  // Once false, ok stays false, so a read method can run through its fields and test it once at
  // the end.
  ok = ok && got;
}

void text(MmappedReader& r, std::string& s, uint16_t length, bool& ok) {
  s.assign(length, '\0');
  // readString is given no length, so the string is sized beforehand. It stands left of && to run
  // even after an earlier field failed.
  ok = r.readString(s) && ok;
}

// A header without the element gives nullptr, since casting a null pointer yields null.
const ExtraFieldZip64* zip64Of(const ExtraFields& fields) {
  return dynamic_cast<const ExtraFieldZip64*>(findExtraField(fields, kZip64ExtraId).get());
}

}  // namespace

void writeU32LE(std::ostream& out, uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) out.put(static_cast<char>(value >> (8 * i)));
}

// ---- write side

Zip64ExtraRecord::Zip64ExtraRecord(uint32_t recordSize, uint64_t localHeaderOffset, uint32_t paddingLength,
                                   uint64_t alignment)
    : paddingLength(paddingLength) {
  uint8_t* p = bytes.data();
  putLE(p + 0, kZip64ExtraId, 2);
  // Counts the data after the id and size: 40 fixed bytes plus the padding, so padding 20 gives
  // 60. The sum has to fit in 16 bits. ExtraFieldZip64::read checks the same equation.
  putLE(p + 2, 40 + paddingLength, 2);
  // Both sizes are equal because records are stored uncompressed.
  putLE(p + 4, recordSize, 8);
  putLE(p + 12, recordSize, 8);
  putLE(p + 20, localHeaderOffset, 8);
  putLE(p + 28, 0, 4);
  putLE(p + 32, paddingLength, 4);
  putLE(p + 36, alignment, 8);
}

std::ostream& operator<<(std::ostream& out, const Zip64ExtraRecord& r) {
  putBytes(out, r.bytes.data(), r.bytes.size());
  // The padding belongs to the extra field, so it moves the start of the entry's data without any
  // reader taking it for data.
  for (uint32_t i = 0; i < r.paddingLength; ++i) out.put('\0');
  return out;
}

LFHRecord::LFHRecord(std::string name, uint32_t recordSize, uint32_t paddingLength, uint64_t alignment)
    : extra(recordSize, 0, paddingLength, alignment), name(std::move(name)), recordSize(recordSize) {
  uint8_t* p = bytes.data();
  putLE(p + 0, kLocalFileHeaderSignature, 4);
  putLE(p + 4, kVersion, 2);
  putLE(p + 6, 0, 2);   // flags
  putLE(p + 8, 0, 2);   // stored
  putLE(p + 10, 0, 2);  // time
  putLE(p + 12, 0, 2);  // date
  putLE(p + 14, 0, 4);  // CRC-32
  // Saturated sizes; the real ones are in the extra field.
  putLE(p + 18, kAllOnes32, 4);
  putLE(p + 22, kAllOnes32, 4);
  // The parameter was moved from in the initialiser list, so the length must come from the member.
  putLE(p + 26, this->name.size(), 2);
  // Includes the padding, so data begins right after the extra field. A header at offset 0 with a
  // 4-byte name and padding 50 puts its data at 30 + 4 + 44 + 50 = 128.
  putLE(p + 28, kZip64ExtraFixedSize + paddingLength, 2);
}

std::ostream& operator<<(std::ostream& out, const LFHRecord& r) {
  putBytes(out, r.bytes.data(), r.bytes.size());
  putBytes(out, reinterpret_cast<const uint8_t*>(r.name.data()), r.name.size());
  return out << r.extra;
}

FileHeaderRecord::FileHeaderRecord(std::string name, uint32_t recordSize, uint64_t localHeaderOffset)
    : name(std::move(name)), recordSize(recordSize), localHeaderOffset(localHeaderOffset) {
  uint8_t* p = bytes.data();
  putLE(p + 0, kCentralHeaderSignature, 4);
  putLE(p + 4, kVersion, 2);
  putLE(p + 6, kVersion, 2);
  putLE(p + 8, 0, 2);   // flags
  putLE(p + 10, 0, 2);  // stored
  putLE(p + 12, 0, 2);  // time
  putLE(p + 14, 0, 2);  // date
  putLE(p + 16, 0, 4);  // CRC-32
  putLE(p + 20, kAllOnes32, 4);
  putLE(p + 24, kAllOnes32, 4);
  putLE(p + 28, this->name.size(), 2);
  // Must match the element operator<< builds, which has no padding; a different length would
  // misplace the next central header.
  putLE(p + 30, kZip64ExtraFixedSize, 2);
  putLE(p + 32, 0, 2);  // comment length
  putLE(p + 34, 0, 2);  // disk
  putLE(p + 36, 0, 2);  // internal attributes
  putLE(p + 38, 0, 4);  // external attributes
  // Saturated like the sizes, which makes FileHeader::read take the offset from the ZIP64 element.
  putLE(p + 42, kAllOnes32, 4);
}

std::ostream& operator<<(std::ostream& out, const FileHeaderRecord& r) {
  putBytes(out, r.bytes.data(), r.bytes.size());
  putBytes(out, reinterpret_cast<const uint8_t*>(r.name.data()), r.name.size());
  return out << Zip64ExtraRecord(r.recordSize, r.localHeaderOffset, 0, 0);
}

EOCD64Record::EOCD64Record(uint32_t records, uint32_t centralDirectorySize, uint64_t centralDirectoryOffset) {
  uint8_t* p = bytes.data();
  putLE(p + 0, kEocd64Signature, 4);
  // The size leaves out the signature and this field itself, 4 + 8 = 12 bytes.
  putLE(p + 4, kEocd64Size - 12, 8);
  putLE(p + 12, kVersion, 2);
  putLE(p + 14, kVersion, 2);
  putLE(p + 16, 0, 4);
  putLE(p + 20, 0, 4);
  putLE(p + 24, records, 8);
  // The count is written twice, for this disk and for the whole archive, which are the same with
  // one disk.
  putLE(p + 32, records, 8);
  putLE(p + 40, centralDirectorySize, 8);
  putLE(p + 48, centralDirectoryOffset, 8);
}

std::ostream& operator<<(std::ostream& out, const EOCD64Record& r) {
  putBytes(out, r.bytes.data(), r.bytes.size());
  return out;
}

EOCD64LocatorRecord::EOCD64LocatorRecord(uint64_t eocd64Offset) {
  uint8_t* p = bytes.data();
  putLE(p + 0, kEocd64LocatorSignature, 4);
  putLE(p + 4, 0, 4);
  // An absolute offset: the index seeks straight to it.
  putLE(p + 8, eocd64Offset, 8);
  putLE(p + 16, 1, 4);
}

std::ostream& operator<<(std::ostream& out, const EOCD64LocatorRecord& r) {
  putBytes(out, r.bytes.data(), r.bytes.size());
  return out;
}

EOCDRecord::EOCDRecord(uint32_t records, uint32_t centralDirectorySize) {
  uint8_t* p = bytes.data();
  putLE(p + 0, kEocdSignature, 4);
  putLE(p + 4, 0, 2);
  putLE(p + 6, 0, 2);
  // The low 16 bits of the count; the ZIP64 end record has the whole of it.
  putLE(p + 8, records & 0xFFFF, 2);
  // With 65537 records this holds 1.
  putLE(p + 10, records & 0xFFFF, 2);
  putLE(p + 12, centralDirectorySize, 4);
  putLE(p + 16, kAllOnes32, 4);  // the reader takes the offset from the ZIP64 records
  // No comment, so this record must be the last thing written: EOCD::findSignature accepts it only
  // when it ends at the end of the source.
  putLE(p + 20, 0, 2);
}

std::ostream& operator<<(std::ostream& out, const EOCDRecord& r) {
  putBytes(out, r.bytes.data(), r.bytes.size());
  return out;
}

// ---- read side: extra fields

bool ExtraFieldZip64::read(MmappedReader& r, uint16_t fieldId, uint16_t fieldSize) {
  id = fieldId;
  size = fieldSize;
  bool ok = true;
  // Below 32 bytes the element holds a leading part of the fixed field order: 8 bytes give one
  // size, 16 both, 24 add the offset and 28 the disk. Other lengths are refused.
  if (size < 32) {
    if (size != 8 && size != 16 && size != 24 && size != 28) return false;
    paddingLength = 0;
    alignment = 0;
    field(r, uncompressedSize, ok);
    if (size >= 16) field(r, compressedSize, ok);
    if (size >= 24) field(r, localHeaderOffset, ok);
    if (size == 28) field(r, diskStart, ok);
    return ok;
  }
  field(r, uncompressedSize, ok);
  field(r, compressedSize, ok);
  field(r, localHeaderOffset, ok);
  field(r, diskStart, ok);
  field(r, paddingLength, ok);
  uint64_t fixed = 32;
  // From 40 bytes on, an alignment is expected after the padding length; sizes 32 to 39 have none.
  if (size >= 40) {
    field(r, alignment, ok);
    fixed = 40;
  } else {
    alignment = 0;
  }
  // The declared padding must fill the rest exactly: size 60 needs padding 20, and size 36,
  // without an alignment, needs 4.
  if (uint64_t{paddingLength} + fixed != size) return false;
  return r.skip(paddingLength) && ok;
}

// Takes in the whole element, so that the reader stands at the next id.
bool ExtraFieldUnsupported::read(MmappedReader& r, uint16_t fieldId, uint16_t fieldSize) {
  id = fieldId;
  size = fieldSize;
  return r.readResized(bytes, size);
}

// Appends one entry per element and stops at the first bad one, leaving a null entry in its place.
// A length of 0 succeeds and adds nothing.
bool readExtraFields(MmappedReader& r, ExtraFields& fields, uint64_t length) {
  const uint64_t end = r.position + length;
  while (r.position < end) {
    const uint64_t start = r.position;
    // Fewer than 4 bytes cannot hold an id and a size.
    if (end - start < 4) {
      fields.push_back(nullptr);
      return false;
    }
    uint16_t id = 0, size = 0;
    bool idOk = true, sizeOk = true;
    field(r, id, idOk);
    field(r, size, sizeOk);
    // The data must fit after the element's own 4 header bytes.
    if (size > end - start - 4) {
      // With 10 bytes left, an element may declare at most 6.
      fields.push_back(nullptr);
      return false;
    }
    std::unique_ptr<ExtraField> e;
    if (id == kZip64ExtraId)
      e = std::make_unique<ExtraFieldZip64>();
    else
      e = std::make_unique<ExtraFieldUnsupported>();
    const bool readOk = e->read(r, id, size);
    if (!idOk || !sizeOk || !readOk) {
      fields.push_back(nullptr);
      return false;
    }
    fields.push_back(std::move(e));
  }
  return r.position == end;
}

// The reference points into fields, or at a static null when nothing matches, so it holds only
// while fields is unchanged. Null entries left by a failed read are passed over, and the first
// match wins.
const std::unique_ptr<ExtraField>& findExtraField(const ExtraFields& fields, uint16_t id) {
  static const std::unique_ptr<ExtraField> none;
  for (const auto& f : fields)
    if (f && f->id == id) return f;
  return none;
}

// ---- read side: headers

bool EOCD::read(MmappedReader& r) {
  bool ok = true;
  field(r, signature, ok);
  field(r, diskNumber, ok);
  field(r, centralDirectoryDisk, ok);
  field(r, entriesOnDisk, ok);
  field(r, totalEntries, ok);
  field(r, centralDirectorySize, ok);
  field(r, centralDirectoryOffset, ok);
  field(r, commentLength, ok);
  text(r, comment, commentLength, ok);
  return ok;
}

// Signature bytes may also occur inside the archive comment, so a candidate counts only if its
// comment length reaches the end of the source. At offset 100 with a 5-byte comment the source
// must be 127 bytes long. On success the reader still stands at the signature, where EOCD::read
// starts.
bool EOCD::findSignature(MmappedReader& r) {
  for (;;) {
    if (!HeaderBase::findSignature(r)) return false;
    uint8_t record[kEocdSize];
    const uint64_t at = r.position;
    if (r.peek(record, sizeof record)) {
      const uint64_t comment = record[20] | (uint64_t{record[21]} << 8);
      if (at + kEocdSize + comment == r.sourceSize()) return true;
    }
    // Steps back one byte so that the same candidate is not found again.
    if (!r.skip(-1)) return false;
  }
}

bool EOCD64Locator::read(MmappedReader& r) {
  bool ok = true;
  field(r, signature, ok);
  field(r, eocd64Disk, ok);
  field(r, eocd64Offset, ok);
  field(r, totalDisks, ok);
  return ok;
}

// Reads the fixed fields only; further bytes that recordSize may cover stay unread.
bool EOCD64::read(MmappedReader& r) {
  bool ok = true;
  field(r, signature, ok);
  field(r, recordSize, ok);
  field(r, versionMadeBy, ok);
  field(r, versionNeeded, ok);
  field(r, diskNumber, ok);
  field(r, centralDirectoryDisk, ok);
  field(r, entriesOnDisk, ok);
  field(r, totalEntries, ok);
  field(r, centralDirectorySize, ok);
  field(r, centralDirectoryOffset, ok);
  return ok;
}

bool FileHeader::read(MmappedReader& r) {
  bool ok = true;
  field(r, signature, ok);
  field(r, versionMadeBy, ok);
  field(r, versionNeeded, ok);
  field(r, flags, ok);
  field(r, compressionMethod, ok);
  field(r, modificationTime, ok);
  field(r, modificationDate, ok);
  field(r, crc32, ok);
  field(r, compressedSize, ok);
  field(r, uncompressedSize, ok);
  field(r, nameLength, ok);
  field(r, extraFieldLength, ok);
  field(r, commentLength, ok);
  field(r, diskNumberStart, ok);
  field(r, internalAttributes, ok);
  field(r, externalAttributes, ok);
  field(r, localHeaderOffset, ok);
  text(r, name, nameLength, ok);
  ok = readExtraFields(r, extraFields, extraFieldLength) && ok;
  compressedSize64 = compressedSize;
  uncompressedSize64 = uncompressedSize;
  localHeaderOffset64 = localHeaderOffset;
  // A ZIP64 value replaces a 32-bit one only if that one is saturated and the element is long
  // enough to hold it. With size 16 both sizes can be replaced, but the offset keeps its 32-bit
  // value.
  if (const ExtraFieldZip64* z = zip64Of(extraFields)) {
    if (uncompressedSize == kAllOnes32) uncompressedSize64 = z->uncompressedSize;
    if (z->size > 8 && compressedSize == kAllOnes32) compressedSize64 = z->compressedSize;
    if (z->size > 16 && localHeaderOffset == kAllOnes32) localHeaderOffset64 = z->localHeaderOffset;
  }
  // The comment lies after the extra fields, so it is read last.
  text(r, comment, commentLength, ok);
  return ok;
}

bool LFH::read(MmappedReader& r) {
  bool ok = true;
  field(r, signature, ok);
  field(r, versionNeeded, ok);
  field(r, flags, ok);
  field(r, compressionMethod, ok);
  // Leaves at once, with the name and extra fields unread.
  if (compressionMethod != 0) return false;  // only stored entries
  field(r, modificationTime, ok);
  field(r, modificationDate, ok);
  field(r, crc32, ok);
  field(r, compressedSize, ok);
  field(r, uncompressedSize, ok);
  field(r, nameLength, ok);
  field(r, extraFieldLength, ok);
  text(r, name, nameLength, ok);
  ok = readExtraFields(r, extraFields, extraFieldLength) && ok;
  // Data starts where the extra field ends, so this must follow readExtraFields; it has meaning
  // only when the read succeeds.
  dataOffset = r.position;
  const ExtraFieldZip64* z = zip64Of(extraFields);
  if (z == nullptr) {
    compressedSize64 = compressedSize;
    uncompressedSize64 = uncompressedSize;
    alignment = 0;
  } else if (z->size > 8) {
    // Unlike in the central header, the element's sizes are taken without looking at the 32-bit
    // fields.
    compressedSize64 = z->compressedSize;
    uncompressedSize64 = z->uncompressedSize;
    alignment = z->size > 39 ? z->alignment : 0;
  }
  return ok;
}

}  // namespace mmapped::Header
