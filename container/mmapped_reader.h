#pragma once
// The bounded cursor over a byte source: a position and a sticky fail flag.
// Nothing is ever read outside the source; every move is clamped to
// [0, size]. A failed peek, seek or skip sets `fail`; a successful integer
// peek and a move strictly inside the source clear it; a byte peek and a move
// to exactly the end leave it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/mmapped_buffer.h"

namespace mmapped {

class MmappedReader {
 public:
  explicit MmappedReader(std::shared_ptr<BufferLike> source = nullptr) : buffer(std::move(source)) {}

  bool peek(void* destination, uint64_t count);
  bool seek(int64_t offset);  // offset < 0 counts from the end
  bool skip(int64_t delta);
  bool peekU16(uint16_t& value) { return peekInteger(value); }
  bool peekU32(uint32_t& value) { return peekInteger(value); }
  bool peekU64(uint64_t& value) { return peekInteger(value); }
  bool readU64(uint64_t& value) { return peekU64(value) && skip(8); }
  bool readBytes(void* destination, uint64_t count);
  bool readString(std::string& s);  // s.size() bytes
  bool readVector(std::vector<uint8_t>& v);
  bool readResized(std::vector<uint8_t>& v, uint16_t count);

  // A source without bytes (no buffer, or a null data pointer) reads as empty.
  uint64_t sourceSize() const { return buffer && buffer->data() != nullptr ? buffer->size() : 0; }
  uint64_t remaining() const;

  std::shared_ptr<BufferLike> buffer;
  uint64_t position = 0;
  bool fail = false;
  bool littleEndian = true;

 private:
  template <typename T>
  bool peekInteger(T& value);
  // Moves to t (given as a direction and a distance from 0 or the position).
  bool moveTo(bool negative, uint64_t magnitude);
};

template <typename T>
bool MmappedReader::peekInteger(T& value) {
  constexpr uint64_t w = sizeof(T);
  if (remaining() < w) {
    fail = true;
    return false;
  }
  fail = false;
  const uint8_t* p = buffer->data() + position;
  T v = 0;
  for (uint64_t i = 0; i < w; ++i) {
    const uint64_t byte = littleEndian ? p[w - 1 - i] : p[i];
    v = static_cast<T>((v << 8) | byte);
  }
  value = v;
  return true;
}

}  // namespace mmapped
