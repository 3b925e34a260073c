#include "container/mmapped_reader.h"

#include <cstring>

namespace mmapped {

uint64_t MmappedReader::remaining() const {
  const uint64_t s = sourceSize();
  return position < s ? s - position : 0;
}

bool MmappedReader::peek(void* destination, uint64_t count) {
  if (count == 0) return true;
  if (count > remaining()) {
    fail = true;
    return false;
  }
  std::memcpy(destination, buffer->data() + position, static_cast<size_t>(count));
  return true;
}

bool MmappedReader::moveTo(bool negative, uint64_t t) {
  const uint64_t s = sourceSize();
  if (negative) {
    position = 0;
    fail = true;
    return false;
  }
  if (t < s) {
    position = t;
    fail = false;
    return true;
  }
  position = s;
  if (t == s) return true;
  fail = true;
  return false;
}

bool MmappedReader::seek(int64_t offset) {
  if (offset >= 0) return moveTo(false, static_cast<uint64_t>(offset));
  const uint64_t back = 0 - static_cast<uint64_t>(offset);
  const uint64_t s = sourceSize();
  return back > s ? moveTo(true, 0) : moveTo(false, s - back);
}

bool MmappedReader::skip(int64_t delta) {
  if (delta == 0) return true;
  const uint64_t at = position < sourceSize() ? position : sourceSize();
  if (delta < 0) {
    const uint64_t back = 0 - static_cast<uint64_t>(delta);
    return back > at ? moveTo(true, 0) : moveTo(false, at - back);
  }
  const uint64_t ahead = static_cast<uint64_t>(delta);
  // Past the end of any source: the sum is not formed when it would wrap.
  if (ahead > UINT64_MAX - at) return moveTo(false, UINT64_MAX);
  return moveTo(false, at + ahead);
}

bool MmappedReader::readBytes(void* destination, uint64_t count) {
  if (!peek(destination, count)) return false;
  return count == 0 || skip(static_cast<int64_t>(count));
}

bool MmappedReader::readString(std::string& s) {
  if (s.empty()) return true;
  return readBytes(s.data(), s.size());
}

bool MmappedReader::readVector(std::vector<uint8_t>& v) { return readBytes(v.data(), v.size()); }

bool MmappedReader::readResized(std::vector<uint8_t>& v, uint16_t count) {
  v.assign(count, 0);
  return readVector(v);
}

}  // namespace mmapped
