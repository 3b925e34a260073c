#pragma once
// The backend's serialisation cursor. Over memory it reads and writes fields,
// each padded to a multiple of 8 bytes; without memory (size-counting mode) each
// write only adds the field's padded size, so a writer can run once to learn the
// size and once more to fill memory of that size. Never allocates, never owns.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zelto {

class BinaryBuffer {
 public:
  // Size-counting mode, starting from the padded initial size.
  explicit BinaryBuffer(uint64_t initialSize);
  // Over `totalSize` bytes from `base`, the cursor after the padded initial offset.
  BinaryBuffer(uint64_t totalSize, void* base, uint64_t initialOffset);
  // Starts at the beginning of the source's memory.
  BinaryBuffer(BinaryBuffer&& other) noexcept;
  // Keeps the source's position.
  BinaryBuffer& operator=(BinaryBuffer&& other) noexcept;
  BinaryBuffer(const BinaryBuffer&) = delete;
  BinaryBuffer& operator=(const BinaryBuffer&) = delete;
  virtual ~BinaryBuffer();

  bool write(uint64_t n, const void* source);
  // A null destination (or n = 0) steps over the field.
  bool read(uint64_t n, void* destination);
  // Unpadded and unchecked; a cursor moved outside the buffer fits nothing.
  void skip(uint64_t n);
  // The address of the next n bytes, to fill or read in place.
  bool reserveInPlace(uint64_t n, void** address);
  // True (after the overflow text) when n more bytes, unpadded, do not fit.
  bool wouldOverflow(uint64_t n);
  bool writeMagic(uint64_t tag);
  bool checkMagic(uint64_t expected);
  bool writeSize(size_t value);
  bool readSize(size_t* value);
  bool writeString(const std::string& s);
  bool readString(std::string& s);
  // A section: 8-byte tag, 8-byte length L, L bytes, padding. Direction 1
  // writes the tag and *length, any other value checks and reads them. Returns
  // the data region inside the buffer, or null (always null when counting).
  void* transferTagged(int direction, uint64_t tag, uint64_t* length);

  uint64_t getBufferSize() const { return bufferSize; }
  void* getBufferBase() const { return bufferBase; }
  void* getBufferCursor() const { return bufferCursor; }
  bool isCounting() const { return bufferBase == nullptr; }

  // n rounded up to a multiple of 8; false when that wraps (n > 2^64 - 8).
  static bool paddedSize(uint64_t n, uint64_t* padded);

 private:
  // True when `padded` bytes fit at the cursor (over memory).
  bool fits(uint64_t padded) const;
  void logOverflow(uint64_t size) const;
  void advance(uint64_t n);

  uint64_t bufferSize;
  uint8_t* bufferBase;
  uint8_t* bufferCursor;
};

}  // namespace zelto

// The buffer the message dispatcher wraps each incoming message in.
class PexilBinaryBuffer : public zelto::BinaryBuffer {
 public:
  using zelto::BinaryBuffer::BinaryBuffer;
  ~PexilBinaryBuffer() override = default;
};

// Copies min(destinationSize, sourceSize) bytes; 0 when any argument is null or 0.
size_t safeMemcpy(void* destination, size_t destinationSize, const void* source, size_t sourceSize);
