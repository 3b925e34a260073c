#include "engine/graph/pickle_validate.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "engine/graph/graph_log.h"
#include "engine/os/barrel.h"
#include "engine/os/pickle_header.h"
#include "engine/serial/deserializer.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "pickle_validate.cc";

constexpr uint32_t kGraphContent = 1;
constexpr uint32_t kFirstUnusableEntryType = 0x1000000;
constexpr uint32_t kAuxEnd = 0xFA0000FAu;

constexpr uint16_t kKnownAuxTags[] = {0x6F43, 0x7443, 0x5248, 0x524C, 0x4357, 0x414B, 0x534B, 0x4D4B, 0x7353, 0x4643,
                                      0x4650, 0x5350, 0x5343, 0x3646, 0x4453, 0x5053, 0x5647, 0x5453, 0x5044};

uint32_t word_at(uint8_t const* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

bool printable(uint32_t c) { return c >= 0x21 && c <= 0x7E; }

// What the aux records told.
struct AuxSeen {
  bool tolm_runlist = false;
  bool second_threads = false;
};

// The aux records from the cursor to their end word: 0, or 1 (logged).
int read_aux_records(Deserializer& d, AuxSeen& seen) {
  for (;;) {
    const uint32_t hw = d.deserialize_uint32();
    if (hw == kAuxEnd || hw <= 0xFFFF) return kPickleValid;
    const uint32_t tag = hw >> 16;
    if ((hw & 0xFFFF) != (~tag & 0xFFFF) || !printable((tag >> 8) & 0x7F) || !printable(tag & 0xFF)) {
      GLOG_ERROR("Bad aux header format, header word = 0x%08x", hw);
      return kPickleInvalid;
    }
    if ((tag & 0x8000) == 0 && std::find(std::begin(kKnownAuxTags), std::end(kKnownAuxTags), tag) == std::end(kKnownAuxTags)) {
      GLOG_ERROR("Aux Record not recognized, tag = 0x%08x", tag);
      return kPickleInvalid;
    }
    const uint32_t len = d.deserialize_uint32();
    if (tag == kAuxTensorClassesTag || tag == kAuxOpClassesTag) {
      d.auxdata_class_index(len, tag == kAuxTensorClassesTag);
      continue;
    }
    if (tag == kAuxTolmRunlistTag) seen.tolm_runlist = true;
    if (tag == kAuxSecondThreadsTag) seen.second_threads = true;
    d.deserialize_skip_words(len);
  }
}

}  // namespace

int validate_one_pickle(PickleTarget const* target, void const* blob, unsigned size) {
  try {
    Deserializer d(static_cast<char const*>(blob), size, nullptr);
    PickleHeader h;
    const int code = read_pickle_header(d, h);
    if (code != 0) {
      GLOG_ERROR("Bad header, code = %d", code);
      return kPickleInvalid;
    }
    if (h.content_type != kGraphContent) {
      GLOG_ERROR("Expected content type %d, got %d", static_cast<int>(kGraphContent), static_cast<int>(h.content_type));
      return kPickleInvalid;
    }
    // The minimum architecture is the size section's third value.
    const uint32_t min_arch = h.size_word3;
    if (target) {
      const unsigned long vtcm_kib = h.vtcm_size_256 / 4;
      if (vtcm_kib > target->vtcm_kib) {
        GLOG_ERROR("Pickle requires %lu vtcm, available %lu", vtcm_kib, static_cast<unsigned long>(target->vtcm_kib));
        return kPickleInvalid;
      }
      if (min_arch > target->arch) {
        GLOG_ERROR("Pickle requires min_arch %d, got %lu", static_cast<int>(min_arch),
                   static_cast<unsigned long>(target->arch));
        return kPickleInvalid;
      }
    }
    AuxSeen seen;
    if (int r = read_aux_records(d, seen)) return r;
    if (!target) return kPickleValid;
    if (seen.second_threads && target->second_threads == 0) return kPickleInvalid;
    if (seen.tolm_runlist && target->tolm_threads == 0) {
      GLOG_ERROR("No TOLM threads were specified but the pickle has TOLM runlist");
      return kPickleInvalid;
    }
    if (!seen.tolm_runlist && target->tolm_threads > 1) return kPickleValidSubOptimal;
    return target->arch > min_arch ? kPickleValidSubOptimal : kPickleValid;
  } catch (std::exception const& e) {
    GLOG_ERROR("%s", e.what());
    return kPickleInvalid;
  }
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
  uint32_t pickles = 0;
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
    ++pickles;
    const int r = validate_one_pickle(target, b + start, static_cast<unsigned>(bytes));
    if (r != kPickleValid) return r;
  }
  if (target && pickles > target->tesk_cores) {
    GLOG_ERROR("Number of pickles in the barrel are greater than number of Tesks");
    return kPickleInvalid;
  }
  return kPickleValid;
}

}  // namespace trisk
