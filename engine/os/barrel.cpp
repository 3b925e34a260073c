#include "engine/os/barrel.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/os/pickle_header.h"

namespace {

uint32_t word(const uint8_t* base, uint64_t index) {
  uint32_t w;
  std::memcpy(&w, base + 4 * index, 4);
  return w;
}

struct Section {
  uint64_t pos = 0;  // word index of the section header
  uint32_t words = 0;
};

// The content table of a barrel of len bytes: found, with more than 16 bytes
// after its header word.
bool content_table(const uint8_t* b, uint32_t len, Section* out) {
  if (!b || len < 32 || word(b, 0) != kBarrelMagic) return false;
  uint32_t pos = 0, n = 0;
  if (!find_header_record(b, len, kBarrelContentTableTag, &pos, &n)) return false;
  if (uint64_t{n - 1} * 4 <= 16) return false;
  *out = Section{pos, n};
  return true;
}

}  // namespace

bool find_header_record(const void* blob, uint64_t size, uint16_t tag, uint32_t* pos, uint32_t* words) {
  const auto* b = static_cast<const uint8_t*>(blob);
  if (!b || size < 8) return false;
  const uint64_t end = std::min<uint64_t>(word(b, 1) & 0xFFFF, size / 4);
  for (uint64_t at = 2; at < end;) {
    const uint32_t hdr = word(b, at);
    const uint32_t n = hdr & 0xFFFF;
    if (n == 0 || at + n > end) return false;
    if ((hdr >> 16) == tag) {
      *pos = static_cast<uint32_t>(at);
      *words = n;
      return true;
    }
    at += n;
  }
  return false;
}

uint32_t find_content_record(const void* barrel, uint32_t len, uint32_t kind, const void** out,
                             const uint32_t** entry) {
  if (out) *out = nullptr;
  if (entry) *entry = nullptr;
  if (kind == 0 || kind > 0xFFFFFE) return 0;
  const auto* b = static_cast<const uint8_t*>(barrel);
  Section t;
  if (!content_table(b, len, &t)) return 0;
  const uint32_t version = word(b, t.pos + 1);
  const uint64_t start = word(b, t.pos + 2);

  uint64_t before = 0;  // sizes of the records ahead, in 16-byte units
  uint64_t i = t.pos + 3;
  for (;; i += 2) {
    if (i + 2 > t.pos + t.words) return 0;
    uint32_t k = word(b, i), s = word(b, i + 1);
    if (k == 0 && s == 0) return 0;
    if ((k & 0xFFFFFF) == kind) {
      if ((k >> 24) != 0) return 0;
      break;
    }
    before += s;
  }
  const uint64_t offset = 16 * (start + before);
  const uint64_t size = 16 * uint64_t{word(b, i + 1)};
  const auto* pair = reinterpret_cast<const uint32_t*>(b + 4 * i);
  if (offset + size <= len) {
    if (out) *out = b + offset;
    if (entry) *entry = pair;
    return static_cast<uint32_t>(size);
  }
  // A serialized graph that the container cut short.
  if (version != 1 || offset >= len) return 0;
  uint64_t graph_size = 0, second = 0;
  if (pickle_size_info(b + offset, static_cast<uint32_t>(len - offset), &graph_size, &second) != 0) return 0;
  if (graph_size > len - offset) return 0;
  if (out) *out = b + offset;
  if (entry) *entry = pair;
  return static_cast<uint32_t>(graph_size);
}

uint32_t mc_metadata_find(const void* barrel, uint32_t len, uint32_t kind, const void** out) {
  return find_content_record(barrel, len, kind, out, nullptr);
}

uint32_t barrel_content_version(const void* barrel, uint32_t len, const uint32_t** table) {
  const auto* b = static_cast<const uint8_t*>(barrel);
  Section t;
  if (!content_table(b, len, &t)) throw std::runtime_error("Unable to get content record from barrel.");
  if (table) *table = reinterpret_cast<const uint32_t*>(b + 4 * t.pos);
  return word(b, t.pos + 1);
}

int pickle_size_info(const void* pickle, uint32_t len, uint64_t* size, uint64_t* second) {
  if (!pickle || len < 4) return 3;
  const auto* p = static_cast<const uint8_t*>(pickle);
  if (word(p, 0) != kPickleMagic) return 3;
  if (len < 32) return 4;
  const uint32_t header_words = word(p, 1) & 0xFFFF;
  if (header_words < 7) return 4;
  const uint64_t limit = std::min<uint64_t>(header_words, len / 4);
  uint64_t pos = 2;
  uint32_t hdr = word(p, pos);
  if ((hdr >> 16) == kPickleIdentityTag) {
    uint32_t n = hdr & 0xFFFF;
    if (n == 0 || pos + n >= limit) return 2;
    pos += n;
    hdr = word(p, pos);
  }
  const uint32_t n = hdr & 0xFFFF;
  if ((hdr >> 16) != kPickleSizeTag || n == 0 || pos + n > limit) return 2;
  const uint32_t content = (n - 1) * 4;
  if (content < 16) return 2;
  if (content < 20) return 1;
  *size = 4 * uint64_t{word(p, pos + 1)};
  *second = 64 * uint64_t{word(p, pos + 5)};
  return 0;
}
