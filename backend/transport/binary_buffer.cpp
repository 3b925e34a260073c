/*
 * Moves a cursor through memory owned by the caller, or only adds up sizes when there is no
 * memory; a null base is the sole sign of the counting mode. Reads, writes and reservations round
 * their length up to 8, check it against the space left and only then advance, so a refused field
 * leaves the cursor where it was. Strings and tagged sections are built from these primitives, and
 * a reader must ask for fields in the order and sizes in which they were written. A compound call
 * that fails midway does not rewind the parts already done.
 */
#include "backend/transport/binary_buffer.h"

#include <cstring>

#include "engine/os/ormand_log.h"

namespace zelto {

// (0 - n) & 7 is the distance to the next multiple of 8: 13 gets 3 and becomes 16, while 16 gets
// 0. Near 2^64 the sum wraps to a value below n, which is what the result tests.
bool BinaryBuffer::paddedSize(uint64_t n, uint64_t* padded) {
  uint64_t p = n + ((0 - n) & 7);
  *padded = p;
  return p >= n;
}

BinaryBuffer::BinaryBuffer(uint64_t initialSize) : bufferSize(0), bufferBase(nullptr), bufferCursor(nullptr) {
  paddedSize(initialSize, &bufferSize);
}

BinaryBuffer::BinaryBuffer(uint64_t totalSize, void* base, uint64_t initialOffset)
    : bufferSize(totalSize), bufferBase(static_cast<uint8_t*>(base)), bufferCursor(static_cast<uint8_t*>(base)) {
  uint64_t padded = 0;
  paddedSize(initialOffset, &padded);
  skip(padded);
}

BinaryBuffer::BinaryBuffer(BinaryBuffer&& other) noexcept
    : bufferSize(other.bufferSize), bufferBase(other.bufferBase), bufferCursor(other.bufferBase) {
  // The emptied source has a null base, so it now behaves as a counting buffer of size 0.
  other.bufferSize = 0;
  other.bufferBase = nullptr;
  other.bufferCursor = nullptr;
}

BinaryBuffer& BinaryBuffer::operator=(BinaryBuffer&& other) noexcept {
  if (this == &other) return *this;
  bufferSize = other.bufferSize;
  bufferBase = other.bufferBase;
  bufferCursor = other.bufferCursor;
  other.bufferSize = 0;
  other.bufferBase = nullptr;
  other.bufferCursor = nullptr;
  return *this;
}

BinaryBuffer::~BinaryBuffer() {
  bufferSize = 0;
  bufferBase = nullptr;
  bufferCursor = nullptr;
}

// The cursor's offset is taken as unsigned: a cursor before the base, or past
// the end, fits nothing, and the sum never wraps.
bool BinaryBuffer::fits(uint64_t padded) const {
  uintptr_t cur = reinterpret_cast<uintptr_t>(bufferCursor), base = reinterpret_cast<uintptr_t>(bufferBase);
  if (cur < base) return false;
  uint64_t offset = cur - base;
  // With 32 bytes and the cursor at 24, a padded size of 8 fits and 16 does not.
  return offset <= bufferSize && padded <= bufferSize - offset;
}

void BinaryBuffer::logOverflow(uint64_t size) const {
  OrmandLog::log(1,
                 " <E> BinaryBuffer Overflow occurred! Current addr in the buffer: %p, size to read/write: %llu, "
                 "buffer starting addr: %p,  total buffer size %llu\n",
                 static_cast<void*>(bufferCursor), static_cast<unsigned long long>(size),
                 static_cast<void*>(bufferBase), static_cast<unsigned long long>(bufferSize));
}

// Goes through integers because skip may carry the cursor outside the buffer, where plain pointer
// arithmetic would be undefined.
void BinaryBuffer::advance(uint64_t n) {
  bufferCursor = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(bufferCursor) + static_cast<uintptr_t>(n));
}

// In counting mode the source is never looked at, so a null one succeeds there; over memory it is
// refused, even for n = 0.
bool BinaryBuffer::write(uint64_t n, const void* source) {
  uint64_t padded = 0;
  bool ok = paddedSize(n, &padded);
  if (isCounting()) {
    // Tested before the addition, so the running total cannot wrap round to a small size.
    if (!ok || padded > UINT64_MAX - bufferSize) {
      logOverflow(ok ? padded : n);
      return false;
    }
    bufferSize += padded;
    return true;
  }
  if (!ok || !fits(padded)) {
    logOverflow(ok ? padded : n);
    return false;
  }
  if (!source) return false;
  // Just n bytes are copied; the padding bytes up to the next multiple of 8 keep what the memory
  // held.
  if (n) std::memcpy(bufferCursor, source, static_cast<size_t>(n));
  advance(padded);
  return true;
}

bool BinaryBuffer::read(uint64_t n, void* destination) {
  if (isCounting()) return false;
  uint64_t padded = 0;
  if (!paddedSize(n, &padded) || !fits(padded)) {
    // A padded size below n means the rounding wrapped, so the requested length is logged instead.
    logOverflow(padded >= n ? padded : n);
    return false;
  }
  if (destination && n) std::memcpy(destination, bufferCursor, static_cast<size_t>(n));
  advance(padded);
  return true;
}

void BinaryBuffer::skip(uint64_t n) {
  if (isCounting())
    bufferSize += n;
  else
    advance(n);
}

bool BinaryBuffer::reserveInPlace(uint64_t n, void** address) {
  if (isCounting()) return false;
  uint64_t padded = 0;
  if (!paddedSize(n, &padded) || !fits(padded)) {
    logOverflow(padded >= n ? padded : n);
    return false;
  }
  if (address) *address = bufferCursor;
  advance(padded);
  return true;
}

bool BinaryBuffer::wouldOverflow(uint64_t n) {
  if (fits(n)) return false;
  logOverflow(n);
  return true;
}

bool BinaryBuffer::writeMagic(uint64_t tag) { return write(8, &tag); }

// The cursor stays past the tag after a mismatch. When the read itself fails, the logged value is
// the initial 0.
bool BinaryBuffer::checkMagic(uint64_t expected) {
  uint64_t found = 0;
  if (read(8, &found) && found == expected) return true;
  OrmandLog::log(1, " <E> Magic check failed. Expecting %lx got %lx\n", static_cast<unsigned long>(expected),
                 static_cast<unsigned long>(found));
  return false;
}

// Widened to 64 bits so the field takes 8 bytes whatever the width of size_t.
bool BinaryBuffer::writeSize(size_t value) {
  uint64_t v = value;
  return write(8, &v);
}

bool BinaryBuffer::readSize(size_t* value) {
  uint64_t v = 0;
  if (!read(8, &v)) return false;
  // Only a warning: the call still succeeds, and where size_t has 32 bits the caller gets the low
  // half.
  if (v >> 32) {
    OrmandLog::log(2, " <%c> size_t being trucated, value is probably INVALID. d=%lx\n", 'W',
                   static_cast<unsigned long>(v));
  }
  if (value) *value = static_cast<size_t>(v);
  return true;
}

// The length goes first, unpadded, so the reader can drop the padding: "abc" takes 8 + 8 = 16
// bytes and an empty string just 8.
bool BinaryBuffer::writeString(const std::string& s) { return writeSize(s.size()) && write(s.size(), s.data()); }

// The length comes from the buffer: it is checked against the bytes there
// before any memory is taken for it.
bool BinaryBuffer::readString(std::string& s) {
  size_t n = 0;
  if (!readSize(&n)) return false;
  uint64_t padded = 0;
  paddedSize(n, &padded);
  if (isCounting()) return false;
  if (!fits(padded)) {
    logOverflow(padded);
    return false;
  }
  std::string bytes(n, '\0');
  bool ok = read(n, bytes.data());
  // Reached only once the length has passed the check, so the earlier failures leave s unchanged.
  s = std::move(bytes);
  return ok;
}

// A section of length 20 takes 8 + 8 + 24 = 40 bytes. On a write the caller fills the returned
// region afterwards, as only the tag and length are stored here.
void* BinaryBuffer::transferTagged(int direction, uint64_t tag, uint64_t* length) {
  if (!length) return nullptr;
  if (direction == 1) {
    if (!writeMagic(tag) || !write(8, length)) return nullptr;
  } else {
    if (!checkMagic(tag) || !read(8, length)) return nullptr;
  }
  uint64_t padded = 0;
  bool ok = paddedSize(*length, &padded);
  // Only direction 1 gets this far when counting, since reads fail in that mode. Null is returned
  // on success too, so the outcome shows in getBufferSize and not in the result.
  if (isCounting()) {
    if (!ok || padded > UINT64_MAX - bufferSize) {
      logOverflow(ok ? padded : *length);
      return nullptr;
    }
    bufferSize += padded;
    return nullptr;
  }
  if (!ok || !fits(padded)) {
    logOverflow(ok ? padded : *length);
    return nullptr;
  }
  // Taken before the advance, which leaves the cursor at the field after the section.
  void* region = bufferCursor;
  advance(padded);
  return region;
}

}  // namespace zelto

// A source larger than the destination is cut without a message, so callers compare the result
// with sourceSize to notice it. The two ranges must not overlap.
size_t safeMemcpy(void* destination, size_t destinationSize, const void* source, size_t sourceSize) {
  if (!destination || !source || destinationSize == 0 || sourceSize == 0) return 0;
  size_t n = destinationSize < sourceSize ? destinationSize : sourceSize;
  std::memcpy(destination, source, n);
  return n;
}
