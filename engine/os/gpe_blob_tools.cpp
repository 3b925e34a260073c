/*
 * Steps a cursor through 32-bit words in host byte order, with reads and skips sharing one
 * remaining-bytes check.
 */
#include "engine/os/gpe_blob_tools.h"

#include <cstring>

namespace trisk::gpe {

void GpeBlobTools::reset(const void* start, const void* end) {
  m_start = static_cast<const uint8_t*>(start);
  m_end = static_cast<const uint8_t*>(end);
  m_cursor = m_start;
}

bool GpeBlobTools::fits(uint64_t n) const {
  if (!m_end) return true;
  // The order test comes first because a negative difference would become a huge unsigned count.
  return m_cursor <= m_end && uint64_t(m_end - m_cursor) >= n;
}

uint32_t GpeBlobTools::readWord() {
  if (!m_cursor || !fits(4)) return 0;
  uint32_t w;
  // Copied bytewise since seek may leave the cursor unaligned.
  std::memcpy(&w, m_cursor, 4);
  m_cursor += 4;
  return w;
}

uint8_t GpeBlobTools::readFlag() { return static_cast<uint8_t>(readWord() & 0xFF); }

void GpeBlobTools::seek(uint64_t offset) {
  // With 8 bytes, offset 8 is accepted and later reads give 0; 9 is ignored.
  if (m_end && (m_end < m_start || offset > uint64_t(m_end - m_start))) return;
  m_cursor = m_start + offset;
}

void GpeBlobTools::skipWord() {
  if (m_cursor && fits(4)) m_cursor += 4;
}

}  // namespace trisk::gpe
