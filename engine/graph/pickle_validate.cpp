#include "engine/graph/pickle_validate.h"

#include <cstring>

#include "engine/graph/graph_log.h"
#include "engine/os/barrel.h"
#include "engine/os/pickle_header.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "pickle_validate.cc";

constexpr uint32_t kGraphContent = 1;
constexpr uint32_t kFirstUnusableEntryType = 0x1000000;

uint32_t word_at(uint8_t const* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

}  // namespace

int validate_one_pickle(PickleTarget const*, void const* blob, unsigned size) {
  PickleHeader h;
  const int code = read_pickle_header(blob, size, h);
  if (code != 0) {
    GLOG_ERROR("Bad header, code = %d", code);
    return kPickleInvalid;
  }
  if (h.content_type != kGraphContent) {
    GLOG_ERROR("Expected content type %d, got %d", static_cast<int>(kGraphContent), static_cast<int>(h.content_type));
    return kPickleInvalid;
  }
  return kPickleValid;
}

int validate_pickle_blob(PickleTarget const* target, void const* blob, unsigned size) {
  if (blob == nullptr || size <= 2) return kPickleInvalid;
  auto const* b = static_cast<uint8_t const*>(blob);
  const uint32_t magic = size >= 4 ? word_at(b) : 0;
  if (magic == kPickleMagic) return validate_one_pickle(target, blob, size);
  if (magic != kBarrelMagic) return kPickleInvalid;

  // The content record: header word (its length in words), entry count, base
  // in 16-byte units, then (type, size in 16-byte units) entries; found and
  // held inside the blob by the barrel reader.
  uint32_t const* table = nullptr;
  const uint32_t count = barrel_content_version(blob, size, &table);
  auto const* t = reinterpret_cast<uint8_t const*>(table);
  const uint64_t record_bytes = 4 * uint64_t{word_at(t) & 0xFFFF};
  const uint64_t base = word_at(t + 8);
  uint64_t before = 0;  // 16-byte units of the entries ahead
  for (uint32_t i = 0; i < count; ++i) {
    // Only entries wholly inside the content record are read.
    if (12 + 8 * (uint64_t{i} + 1) > record_bytes) break;
    const uint32_t type = word_at(t + 12 + 8 * i);
    const uint64_t units = word_at(t + 16 + 8 * i);
    const uint64_t start = 16 * (base + before);
    before += units;
    if (type >= kFirstUnusableEntryType || 16 * units <= 2) continue;
    // A pickle the container cut short is read as far as the blob goes.
    if (start + 4 > size || word_at(b + start) != kPickleMagic) continue;
    const uint64_t bytes = 16 * units < size - start ? 16 * units : size - start;
    const int r = validate_one_pickle(target, b + start, static_cast<unsigned>(bytes));
    if (r != kPickleValid) return r;
  }
  return kPickleValid;
}

}  // namespace trisk
