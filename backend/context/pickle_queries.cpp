/*
 * Answers single questions about a graph blob by branching on its first word: a GPE program is
 * split into subgraphs whose answers are merged, a barrel is followed through its content record
 * to a pickle, and a bare pickle is read directly. Header items are found with find_header_record
 * and their words read with blobWord, while walkAux covers the records that follow the header.
 * Nothing is kept between calls. Results go out through reference parameters, and the failure
 * codes differ between functions, so check each one's own convention.
 */
#include "backend/context/pickle_queries.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/os/blob_framing.h"
#include "engine/os/ormand_log.h"

using zelto::framing::AuxWalk;
using zelto::framing::blobWord;

namespace {

const uint8_t* bytesOf(const void* p) { return static_cast<const uint8_t*>(p); }

bool isPickleOrBarrel(uint32_t w) { return w == kPickleMagic || w == kBarrelMagic; }

uint32_t word0(const void* blob, uint64_t size) {
  uint32_t w = 0;
  blobWord(blob, size, 0, &w);
  return w;
}

struct Subgraph {
  const uint8_t* start;
  uint64_t size;
};

// The subgraphs of a GPE program, each inside it; false for a failed table or
// one lying outside.
bool subgraphs(const void* blob, uint32_t size, std::vector<Subgraph>& out) {
  std::vector<uint64_t> offsets, sizes;
  trisk::gpe::GpeBlobTools reader(blob, bytesOf(blob) + size);
  if (readBarrelRecords(reader, offsets, &sizes) != 0) return false;
  // Testing o against size first keeps size - o from wrapping, and comparing n with that remainder
  // avoids the sum o + n, which could overflow 64 bits. With size 100 and o 40, n 60 passes and n
  // 61 fails; o 100 with n 0 also passes, so callers must cope with an empty subgraph.
  for (size_t i = 0; i < offsets.size(); ++i) {
    const uint64_t o = offsets[i], n = sizes[i];
    if (o > size || n > size - o) return false;
    out.push_back({bytesOf(blob) + o, n});
  }
  return true;
}

bool isGpe(const void* blob, uint32_t size) { return blob && size > 3 && word0(blob, size) == kGpeMagic; }

// Field i of the 0x6d4d item in bytes; 0 when the item or the field is absent.
// False when the byte count does not fit 32 bits.
bool memField(const void* pickle, uint64_t size, uint32_t field, uint32_t& bytes) {
  bytes = 0;
  uint32_t pos = 0, words = 0, units = 0;
  if (!find_header_record(pickle, size, kPickleMemSizeTag, &pos, &words)) return true;
  // Field i sits i + 1 words after the item's leading word, so the item needs i + 2 words: field
  // 10 is present only from 12 words on.
  if (uint64_t{words} < 2 + uint64_t{field}) return true;
  blobWord(pickle, size, uint64_t{pos} + 1 + field, &units);
  const uint64_t b = 256 * uint64_t{units};
  // Fields count 256-byte units, so 0xFFFFFF units (0xFFFFFF00 bytes) is the largest that fits;
  // 0x1000000 units make exactly 2^32 and fail.
  if (b >> 32) return false;
  bytes = static_cast<uint32_t>(b);
  return true;
}

// Merges one subgraph's field into the running value, working in 64 bits so that a sum past 32
// bits is noticed. On overflow it returns false and leaves value as it was.
bool fold(uint32_t& value, uint32_t field, uint32_t combine) {
  const uint64_t v = combine == 1 ? std::max(value, field) : uint64_t{value} + field;
  if (v >> 32) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// The content record of a barrel or pickle header of `size` bytes.
bool contentRecord(const void* blob, uint64_t size, uint32_t& pos, uint32_t& words) {
  // Five words are the smallest useful record: the leading word, the entry count, the base offset
  // in 16-byte units, and one pair of id and length.
  return find_header_record(blob, size, kBarrelContentTableTag, &pos, &words) && words >= 5;
}

}  // namespace

// Reads one field from the pickle that entry coreIndex of the content record points to. value is
// written only on success; on -1 the caller's old value stands.
int32_t getBarrelCoreMemSize(const void* barrel, uint32_t size, uint32_t& value, uint32_t field, uint32_t coreIndex) {
  zelto::framing::BlobEntry e;
  uint32_t pos = 0, words = 0;
  if (barrel && size >= 12 && isPickleOrBarrel(word0(barrel, size)) && contentRecord(barrel, size, pos, words))
    e = zelto::framing::contentEntry(barrel, pos, words, coreIndex);
  if (!barrel || size <= 2) return -1;
  uint32_t w = 0;
  // An offset past the end is turned into a length of 0, because size - e.offset would wrap to a
  // huge length. Once this test has passed, the subtraction below cannot wrap.
  if (!blobWord(bytesOf(barrel) + e.offset, e.offset <= size ? size - e.offset : 0, 0, &w) || w != kPickleMagic)
    return -1;
  const uint64_t span = std::min<uint64_t>(e.size, size - e.offset);
  uint32_t bytes = 0;
  if (!memField(bytesOf(barrel) + e.offset, span, field, bytes)) return -1;
  value = bytes;
  return 0;
}

// For a GPE program the field is taken from the first content entry of each subgraph and coreIndex
// is ignored; for a barrel coreIndex picks the entry and combine plays no part. After a -1 from
// the GPE path, value may hold a partial result.
int32_t getPickleMemSize(const void* blob, uint32_t size, uint32_t& value, uint32_t field, uint32_t coreIndex,
                         uint32_t combine) {
  if (isGpe(blob, size)) {
    std::vector<Subgraph> subs;
    if (!subgraphs(blob, size, subs)) return -1;
    value = 0;
    for (const Subgraph& s : subs) {
      const uint32_t n = static_cast<uint32_t>(s.size);
      uint64_t off = 0, sz = 0;
      if (n >= 12) {
        if (!isPickleOrBarrel(word0(s.start, n))) return -1;
        uint32_t pos = 0, words = 0;
        if (contentRecord(s.start, n, pos, words)) {
          uint32_t base = 0, id = 0, units = 0;
          blobWord(s.start, n, uint64_t{pos} + 2, &base);
          blobWord(s.start, n, uint64_t{pos} + 3, &id);
          blobWord(s.start, n, uint64_t{pos} + 4, &units);
          // Offsets and lengths are in 16-byte units, so base 2 means byte 32. An id above
          // 0xFFFFFF leaves the offset at 0, where a barrel subgraph then fails the pickle magic
          // test below.
          off = id > 0xFFFFFF ? 0 : 16 * uint64_t{base};
          sz = 16 * uint64_t{units};
        }
      }
      uint32_t w = 0;
      if (n <= 2 || off > n || !blobWord(s.start + off, n - off, 0, &w) || w != kPickleMagic) return -1;
      uint32_t bytes = 0;
      if (!memField(s.start + off, std::min<uint64_t>(sz, n - off), field, bytes) || !fold(value, bytes, combine))
        return -1;
    }
    return 0;
  }
  if (blob && size > 2 && word0(blob, size) == kBarrelMagic)
    return getBarrelCoreMemSize(blob, size, value, field, coreIndex);
  // What remains is a bare pickle or something unrecognised, null included. This path returns 0 in
  // every case, and value stays 0 when the field is absent or too large.
  value = 0;
  if (blob && size >= 12 && isPickleOrBarrel(word0(blob, size))) {
    uint32_t bytes = 0;
    if (memField(blob, size, field, bytes)) value = bytes;
  }
  return 0;
}

namespace {

// Fixes the core at 0 and turns a failed query into the value 0 with status 0, so callers cannot
// tell a failure from a field that is zero.
uint64_t fixedField(const void* blob, uint32_t size, uint32_t field, uint32_t combine, uint64_t& value) {
  uint32_t v = 0;
  value = getPickleMemSize(blob, size, v, field, 0, combine) == 0 ? v : 0;
  return 0;
}

}  // namespace

uint64_t getPickleMemSize0(const void* blob, uint32_t size, uint64_t& value) { return fixedField(blob, size, 0, 0, value); }

// Unlike the queries for fields 0 and 6, this one rejects a null or empty blob with 5000 and then
// leaves value untouched.
uint64_t getPickleMemSize3(const void* blob, uint32_t size, uint64_t& value) {
  if (!blob || size == 0) {
    OrmandLog::log(1, " <E> Invalid graph blob buffer parameters\n");
    return 5000;
  }
  return fixedField(blob, size, 3, 0, value);
}

uint64_t getPickleMemSize6(const void* blob, uint32_t size, uint64_t& value) { return fixedField(blob, size, 6, 0, value); }

// Over GPE subgraphs field 1 is summed but field 10 is taken as the maximum. Two subgraphs with
// field 1 of 4096 and 8192 and field 10 of 1024 and 2048 give 12288 - 2048 = 10240. The result is
// held at 0 when the subtraction would go below it.
uint64_t getPickleMemSize1LessSpillFill(const void* blob, uint32_t size, uint64_t& value) {
  uint64_t a = 0, b = 0;
  fixedField(blob, size, 1, 0, a);
  fixedField(blob, size, 10, 1, b);
  value = b < a ? a - b : 0;
  return 0;
}

// Looks up a key in text made of key=value parts, each closed by ';'. With the text "a=1;bc=23;"
// and the key "bc", the match is at 4, the value starts at 7 and the ';' at 9 ends it, giving
// "23". value is changed only on success.
int32_t getPickleOption(const void* blob, uint32_t size, std::string& value, const char* key) {
  uint32_t pos = 0, words = 0;
  if (!blob || size < 12 || !isPickleOrBarrel(word0(blob, size)) ||
      !find_header_record(blob, size, kPickleOptionTag, &pos, &words))
    return -1;
  const size_t l = size_t{words - 1} * 4;
  const char* payload = reinterpret_cast<const char*>(blob) + 4 * (size_t{pos} + 1);
  const std::string k = key ? key : "";
  if (k.empty() || k.size() >= l) return -1;
  // The key may be passed with or without its trailing '='. Searching with the '=' keeps "bc" from
  // matching "bcd=".
  const std::string needle = k.back() == '=' ? k : k + "=";
  const std::string text(payload, strnlen(payload, l));
  const size_t at = text.find(needle);
  // A match counts only at the start of the text or right after a ';', so that the tail of a
  // longer key is not taken for this one.
  if (at == std::string::npos || (at > 0 && text[at - 1] != ';')) return -1;
  const size_t start = at + needle.size();
  if (start >= l) return -1;
  const void* semi = std::memchr(payload + start, ';', l - start);
  if (!semi) return -1;
  value.assign(payload + start, static_cast<const char*>(semi) - (payload + start));
  return 0;
}

int32_t getBlobOption(const void* blob, uint32_t size, std::string& value, const char* key) {
  if (!isGpe(blob, size)) return getPickleOption(blob, size, value, key);
  std::vector<Subgraph> subs;
  if (!subgraphs(blob, size, subs)) return -1;
  // Subgraphs are tried in table order and the first one holding the key wins; later values are
  // not compared with it.
  for (const Subgraph& s : subs)
    if (getPickleOption(s.start, static_cast<uint32_t>(s.size), value, key) == 0) return 0;
  return -1;
}

uint64_t getNativeChannelTileSizes(const void* blob, uint32_t size, uint64_t tileSizes[2]) {
  static const char* const keys[2] = {"native_k_channel_tile_size", "04v_channel_tile_size"};
  for (int i = 0; i < 2; ++i) {
    std::string v;
    // A missing option gives 0. If the conversion throws for the second key, tileSizes[0] has
    // already been written.
    tileSizes[i] = getBlobOption(blob, size, v, keys[i]) == 0 ? std::stoull(v, nullptr, 10) : 0;
  }
  return 0;
}

namespace {

// The adapter size of the pickle at p (n bytes): 0 found, 1 absent, 2 outside.
int adapterOf(const uint8_t* p, uint64_t n, uint64_t& bytes) {
  uint32_t w1 = 0;
  if (!blobWord(p, n, 1, &w1)) return 2;
  uint64_t at = 0;
  // The low 16 bits of word 1 are the header length in words, which is where the walk over the
  // records begins.
  const AuxWalk r = zelto::framing::walkAux(p, n, w1 & 0xFFFF, kAuxAdapterSizeTag, &at);
  if (r == AuxWalk::outside) return 2;
  if (r == AuxWalk::end) return 1;
  uint32_t units = 0;
  if (!blobWord(p, n, at + 2, &units)) return 2;
  // The size is stored in 4-byte units, so a stored 25 gives 100 bytes.
  bytes = 4 * uint64_t{units};
  return 0;
}

}  // namespace

// For a GPE program the adapter sizes of the subgraphs are added and pickleOffsets is ignored;
// otherwise the largest size among the pickles at pickleOffsets is taken. pickleCount may be null;
// it receives the number of subgraphs in the first case and 1 in the second, however many offsets
// were given. It is set only on success, whereas adapterSize may hold a partial result after a
// failure.
uint32_t readAdapterSize(const void* blob, uint32_t size, const std::vector<uint64_t>& pickleOffsets,
                         uint64_t& adapterSize, uint32_t* pickleCount) {
  if (isGpe(blob, size)) {
    std::vector<uint64_t> offsets, sizes;
    trisk::gpe::GpeBlobTools reader(blob, bytesOf(blob) + size);
    if (readBarrelRecords(reader, offsets, &sizes) != 0) return 2;
    adapterSize = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
      const uint64_t o = offsets[i], n = sizes[i];
      if (n <= 2 || o > size || n > size - o) return 2;
      const uint8_t* q = bytesOf(blob) + o;
      uint64_t span = n;
      const uint32_t magic = word0(q, n);
      if (magic == kBarrelMagic) {
        uint32_t pos = 0, words = 0, base = 0;
        if (n <= 31 || !contentRecord(q, n, pos, words))
          throw std::runtime_error("Unable to get content record from barrel.");
        blobWord(q, n, uint64_t{pos} + 2, &base);
        // A base of 0 would point back at the barrel's own first word, so it is refused before the
        // offset is used.
        if (base == 0) return 2;
        const uint64_t off = 16 * uint64_t{base};
        if (off >= n || word0(q + off, n - off) != kPickleMagic) return 3;
        q += off;
        span = n - off;
      } else if (magic != kPickleMagic) {
        return 2;
      }
      uint64_t bytes = 0;
      const int r = adapterOf(q, span, bytes);
      // A subgraph without an adapter record adds nothing and is no error here. In the loop over
      // pickleOffsets below, a missing record fails the call with 2.
      if (r == 2) return 2;
      if (r == 0) adapterSize += bytes;
    }
    if (pickleCount) *pickleCount = static_cast<uint32_t>(offsets.size());
    return 0;
  }
  if (pickleOffsets.empty()) return 2;
  adapterSize = 0;
  if (!blob) return 2;
  for (uint64_t o64 : pickleOffsets) {
    const uint32_t o = static_cast<uint32_t>(o64);
    if (o >= size || word0(bytesOf(blob) + o, size - o) != kPickleMagic) return 3;
    uint64_t bytes = 0;
    if (adapterOf(bytesOf(blob) + o, size - o, bytes) != 0) return 2;
    adapterSize = std::max(adapterSize, bytes);
  }
  if (pickleCount) *pickleCount = 1;
  return 0;
}

uint32_t getPickleAdapterSize(const void* blob, uint32_t size, uint64_t& adapterSize) {
  // The single offset 0 means one pickle at the very start of the blob; a GPE program does not use
  // the list. An exception thrown for a barrel subgraph passes through to the caller.
  const uint32_t r = readAdapterSize(blob, size, {0}, adapterSize, nullptr);
  if (r != 0) {
    OrmandLog::log(1, " <E> Failed to get adapter size from pickle. PickleStatus: %d\n", static_cast<int>(r));
    return 5000;
  }
  return 0;
}

// Finds the records after the pickle header, going through the first content entry if the blob is
// a barrel. The pointer returned lies inside blob, so it is valid only as long as blob is. Status
// 3 means the blob is too short or has neither magic; status 2 means its structure does not hold
// together.
ContentAuxRecords findContentAuxRecords(const void* blob, uint32_t size) {
  if (!blob || size <= 2) return {nullptr, 3, 0};
  const uint8_t* p = bytesOf(blob);
  uint64_t span = size;
  const uint32_t magic = word0(blob, size);
  if (magic == kBarrelMagic) {
    uint32_t w1 = 0;
    if (!blobWord(blob, size, 1, &w1)) return {nullptr, 2, 0};
    const uint32_t hb = w1 & 0xFFFF;
    // Header lengths of 0 or 1 words return status 2, while 2 to 7 words reach the throw below,
    // since a content record is looked for only from 8 words (32 bytes) on.
    if (hb * 4 < 7) return {nullptr, 2, 0};
    uint32_t pos = 0, words = 0, base = 0;
    if (hb * 4 <= 31 || !contentRecord(blob, size, pos, words))
      throw std::runtime_error("Unable to get content record from barrel.");
    blobWord(blob, size, uint64_t{pos} + 2, &base);
    const uint64_t off = 16 * uint64_t{base};
    if (off >= size || word0(p + off, size - off) != kPickleMagic) return {nullptr, 2, 0};
    p += off;
    span = size - off;
  } else if (magic != kPickleMagic) {
    return {nullptr, 3, 0};
  }
  uint32_t w1 = 0;
  blobWord(p, span, 1, &w1);
  const uint64_t h = w1 & 0xFFFF;
  // A header length of 8 words in a span of 100 bytes puts the records at byte 32 with 68 bytes
  // left. A header that fills the span exactly is accepted and leaves 0 bytes.
  if (h < 7 || 4 * h > span) return {nullptr, 2, 0};
  return {reinterpret_cast<const uint32_t*>(p + 4 * h), 0, span - 4 * h};
}

namespace {

bool hasC953(const ContentAuxRecords& r) {
  uint64_t at = 0;
  // The walk starts at word 0 because records already points past the header. A walk that runs
  // outside the bytes counts as not found.
  return r.status == 0 && zelto::framing::walkAux(r.records, r.bytes, 0, kAuxMarkerTag, &at) == AuxWalk::found;
}

}  // namespace

// For a GPE program the answer is true only if each subgraph carries the record; a program with an
// empty subgraph table therefore gives true. A barrel without a usable content record can throw
// from here.
bool containsAuxTagC953(const void* blob, uint32_t size) {
  if (!blob) return false;
  if (isGpe(blob, size)) {
    std::vector<Subgraph> subs;
    if (!subgraphs(blob, size, subs)) return false;
    for (const Subgraph& s : subs) {
      if (s.size < 3) return false;
      if (!hasC953(findContentAuxRecords(s.start, static_cast<uint32_t>(s.size)))) return false;
    }
    return true;
  }
  return hasC953(findContentAuxRecords(blob, size));
}

uint64_t queryAuxTagC953(const void* blob, uint32_t size, bool& present) {
  present = containsAuxTagC953(blob, size);
  return 0;
}
