// The intermediate-buffer length of a serialized GPE program, read from its
// header alone (the program is not built).
#include "engine/gpe/gpe_format.h"

namespace trisk::gpe {

namespace {
constexpr uint8_t kBufferDescSection = 2;
}

uint8_t gpe_read_buffer_size(GpeBlobTools& r, uint32_t result[2]) {
  result[0] = result[1] = 0;
  if (r.end() && bytes_left(r) < 4) return 255;
  if (r.readWord() != kGpeBlobMagic) return 255;
  const uint32_t version = r.readWord();
  if (version > kGpeMaxVersion) return 255;
  r.skipWord();                    // root id
  if (version == 2) r.skipWord();  // header flags
  const uint32_t sections = r.readWord();
  const uint64_t table = static_cast<uint64_t>(r.cursor() - r.start());
  uint64_t length = 0;
  for (uint32_t i = 0; i < sections; ++i) {
    r.seek(table + 4ull * i);
    const uint32_t offset = r.readWord();
    r.seek(offset);
    if (static_cast<uint64_t>(r.cursor() - r.start()) != offset) break;  // past a bounded blob's end
    const uint8_t type = r.readFlag();
    const uint32_t records = r.readWord();
    if (type != kBufferDescSection) continue;
    for (uint32_t k = 0; k < records; ++k) {
      if (r.end() && bytes_left(r) < 4ull * kBufferDescSlots) break;
      r.skipWord();
      length = read_u64(r);
      r.skipWord();
    }
  }
  result[0] = static_cast<uint32_t>(length);
  result[1] = static_cast<uint32_t>(length >> 32);
  return 0;
}

}  // namespace trisk::gpe
