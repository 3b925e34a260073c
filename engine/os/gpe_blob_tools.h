#pragma once
// The word cursor over a GPE program. Reads past the end are not faults: they
// yield 0 and leave the cursor where it was, so a reader walking a short or
// damaged program sees zeros rather than bytes beyond it. A null end means the
// caller holds no size and trusts the program.
#include <cstdint>

namespace trisk::gpe {

class GpeBlobTools {
 public:
  GpeBlobTools() = default;
  GpeBlobTools(const void* start, const void* end) { reset(start, end); }
  virtual ~GpeBlobTools() = default;

  // Cursor to start.
  void reset(const void* start, const void* end);

  uint32_t readWord();
  // The low byte of the word at the cursor; moves by the whole word.
  uint8_t readFlag();
  // Ignored when an end is set and start + offset lies beyond it.
  void seek(uint64_t offset);
  void skipWord();

  const uint8_t* start() const { return m_start; }
  const uint8_t* end() const { return m_end; }
  const uint8_t* cursor() const { return m_cursor; }

 private:
  bool fits(uint64_t n) const;

  const uint8_t* m_start = nullptr;
  const uint8_t* m_end = nullptr;
  const uint8_t* m_cursor = nullptr;
};

}  // namespace trisk::gpe
