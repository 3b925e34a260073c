#include "engine/os/blob_framing.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zelto::framing {

bool blobWord(const void* blob, uint64_t size, uint64_t index, uint32_t* w) {
  if (!blob || index >= size / 4) return false;
  std::memcpy(w, static_cast<const uint8_t*>(blob) + 4 * index, 4);
  return true;
}

BlobEntry contentEntry(const void* barrel, uint32_t pos, uint32_t words, uint32_t k) {
  BlobEntry e;
  if (uint64_t{words} < 5 + 2 * uint64_t{k}) return e;
  // The caller found the record inside the barrel, so its words are readable.
  const auto* rec = static_cast<const uint8_t*>(barrel) + 4 * uint64_t{pos};
  auto at = [rec](uint64_t i) {
    uint32_t w;
    std::memcpy(&w, rec + 4 * i, 4);
    return w;
  };
  uint32_t units = at(2);
  for (uint32_t j = 0; j < k; ++j) units += at(4 + 2 * j);
  e.id = at(3 + 2 * uint64_t{k});
  e.size = 16u * at(4 + 2 * uint64_t{k});
  e.offset = e.id > 0xFFFFFFu ? 0 : 16u * units;
  return e;
}

bool entryInRange(const BlobEntry& e, uint64_t barrelSize) {
  return e.size != 0 && uint64_t{e.offset} + e.size <= barrelSize;
}

AuxWalk walkAux(const void* pickle, uint64_t size, uint64_t start, uint16_t tag, uint64_t* at) {
  const uint32_t want = (uint32_t{tag} << 16) | (tag ^ 0xFFFFu);
  for (uint64_t i = start;;) {
    uint32_t w, len;
    if (!blobWord(pickle, size, i, &w)) return AuxWalk::outside;
    if (w == kAuxEndWord) {
      *at = i;
      return AuxWalk::end;
    }
    if (w == want) {
      *at = i;
      return AuxWalk::found;
    }
    if (!blobWord(pickle, size, i + 1, &len)) return AuxWalk::outside;
    i += 2 + uint64_t{len};
  }
}

}  // namespace zelto::framing

using zelto::framing::AuxWalk;
using zelto::framing::blobWord;

namespace {

// Stops once a skip no longer moves: at the end every further skip is ignored.
void skipWords(trisk::gpe::GpeBlobTools& reader, uint32_t n) {
  for (uint32_t j = 0; j < n; ++j) {
    const uint8_t* before = reader.cursor();
    reader.skipWord();
    if (reader.cursor() == before) return;
  }
}

}  // namespace

uint8_t readBarrelRecords(trisk::gpe::GpeBlobTools& reader, std::vector<uint64_t>& pickleOffsets,
                          std::vector<uint64_t>* pickleSizes) {
  reader.seek(0);
  if (reader.readWord() != kGpeMagic) return 0xff;
  const uint32_t version = reader.readWord();
  if (version > 2) return 0xff;
  reader.skipWord();                   // the root node id
  if (version == 2) reader.skipWord();  // the header flags
  const uint32_t sections = reader.readWord();
  // A table running past the end would read as sections at offset 0, the
  // program's own header, up to 2^32 times: refused.
  if (reader.end() && (reader.cursor() > reader.end() ||
                       uint64_t{sections} * 4 > uint64_t(reader.end() - reader.cursor())))
    return 0xff;
  std::vector<uint32_t> offsets;
  for (uint32_t s = 0; s < sections; ++s) offsets.push_back(reader.readWord());
  for (uint32_t offset : offsets) {
    reader.seek(offset);
    const uint8_t flag = reader.readFlag();
    const uint32_t m = reader.readWord();
    if (flag != 0 || m == 0) continue;
    for (uint32_t i = 0; i < m; ++i) {
      const uint8_t* before = reader.cursor();
      reader.skipWord();
      const uint64_t lo = reader.readWord();
      const uint64_t off = lo | (uint64_t{reader.readWord()} << 32);
      pickleOffsets.push_back(off);
      const uint64_t slo = reader.readWord();
      const uint64_t size = slo | (uint64_t{reader.readWord()} << 32);
      if (pickleSizes) pickleSizes->push_back(size);
      const uint8_t kind = reader.readFlag();
      const uint32_t k1 = reader.readWord();
      skipWords(reader, k1);
      const uint32_t k2 = reader.readWord();
      skipWords(reader, k2);
      if (kind == 1) {
        reader.skipWord();
      } else if (kind == 2) {
        reader.skipWord();
        reader.skipWord();
      } else {
        return 0xff;
      }
      // An entry that read nothing stands at the end: the rest read as zeros,
      // whose kind 0 fails, so stop here the same way.
      if (reader.cursor() == before && reader.end()) return 0xff;
    }
  }
  return 0;
}

namespace {

constexpr uint64_t k32 = 0xFFFFFFFFull;

}  // namespace

uint32_t ZELTO_getWeightOffset(uint32_t& weightsOffset, uint32_t& weightsSize, const void* blob, uint64_t blobSize,
                               std::vector<uint64_t>& chunkOffsets, std::vector<uint64_t>& chunkSizes) {
  if (!blob) return 2;
  const auto* b = static_cast<const uint8_t*>(blob);
  uint32_t w0;
  if (!blobWord(b, blobSize, 0, &w0)) return 2;
  uint64_t d = 0;
  if (w0 == kBarrelMagic) {
    uint32_t w1;
    if (!blobWord(b, blobSize, 1, &w1)) return 2;
    const uint32_t hb = w1 & 0xFFFF;
    if (hb * 4 < 7) return 2;
    if (hb * 4 <= 31) throw std::runtime_error("Unable to get content record from barrel.");
    uint32_t pos = 0, n = 0;
    if (!find_header_record(b, blobSize, kBarrelContentTableTag, &pos, &n) || n < 5)
      throw std::runtime_error("Unable to get content record from barrel.");
    uint32_t base = 0;
    blobWord(b, blobSize, uint64_t{pos} + 2, &base);
    d = 16 * uint64_t{base};
    if (d > k32) return 2;
  } else if (w0 != kPickleMagic) {
    return 2;
  }
  const uint8_t* p = b + d;
  const uint64_t psize = blobSize == kNoBlobSize ? kNoBlobSize : (d <= blobSize ? blobSize - d : 0);
  uint32_t pw0, pw1;
  if (!blobWord(p, psize, 0, &pw0) || !blobWord(p, psize, 1, &pw1)) return 2;
  if (pw0 != kPickleMagic && pw0 != kBarrelMagic) return 2;
  const uint32_t h = pw1 & 0xFFFF;
  if (h < 7) return 2;

  // Aux records: look for the const-extent marker on the way to the end word.
  uint64_t at = h;
  bool extent = false;
  for (;;) {
    uint64_t found;
    AuxWalk r = zelto::framing::walkAux(p, psize, at, kAuxConstExtentTag, &found);
    if (r == AuxWalk::outside) return 2;
    if (r == AuxWalk::end) {
      at = found;
      break;
    }
    extent = true;
    uint32_t len = 0;
    blobWord(p, psize, found + 1, &len);
    at = found + 2 + uint64_t{len};
  }
  if (!extent) return 1;

  // Allocation section: M pools of (size, align, flags) from e+4.
  const uint64_t e = at;
  uint32_t m;
  if (!blobWord(p, psize, e + 3, &m)) return 2;
  if (m != 0 && psize != kNoBlobSize && e + 6 + 3 * (uint64_t{m} - 1) >= psize / 4) return 2;
  std::vector<uint32_t> replaceable;
  for (uint32_t t = 1; t <= m && t != 0; ++t) {
    uint32_t flags;
    if (!blobWord(p, psize, e + 6 + 3 * (uint64_t{t} - 1), &flags)) return 2;
    if (flags == kReplaceablePoolWord) replaceable.push_back(t);
  }

  // The extent item, after a leading 0x6449 item.
  uint64_t item = 2;
  uint32_t hdr;
  if (!blobWord(p, psize, item, &hdr)) return 2;
  if ((hdr >> 16) == kPickleIdentityTag) {
    const uint32_t len = hdr & 0xFFFF;
    if (len == 0 || len >= h - 2) return 2;
    item += len;
    if (!blobWord(p, psize, item, &hdr)) return 2;
  }
  if ((hdr >> 16) != kPickleSizeTag || (hdr & 0xFFFF) < 6) return 2;
  uint32_t w1, w5;
  if (!blobWord(p, psize, item + 1, &w1) || !blobWord(p, psize, item + 5, &w5)) return 2;
  const uint64_t off = d + 4 * uint64_t{w1};
  const uint64_t size = 64 * uint64_t{w5};
  if (off > k32 || size > k32) return 2;
  weightsOffset = static_cast<uint32_t>(off);
  weightsSize = static_cast<uint32_t>(size);
  if (weightsSize != 0 && chunkOffsets.empty()) {
    const uint64_t dsize = blobSize == kNoBlobSize ? kNoBlobSize : (off <= blobSize ? blobSize - off : 0);
    collectReplaceableChunks(b + off, dsize, replaceable, chunkOffsets, chunkSizes);
  }
  return 0;
}

uint32_t ZELTO_getWeightOffset(uint32_t& weightsOffset, uint32_t& weightsSize, const void* blob,
                               std::vector<uint64_t>& chunkOffsets, std::vector<uint64_t>& chunkSizes) {
  return ZELTO_getWeightOffset(weightsOffset, weightsSize, blob, kNoBlobSize, chunkOffsets, chunkSizes);
}

bool collectReplaceableChunks(const void* descriptor, uint64_t descriptorSize,
                              const std::vector<uint32_t>& replaceablePools, std::vector<uint64_t>& chunkOffsets,
                              std::vector<uint64_t>& chunkSizes) {
  uint32_t w[4];
  for (int i = 0; i < 4; ++i)
    if (!blobWord(descriptor, descriptorSize, i, &w[i])) return false;
  if (w[0] != kConstExtentMagic) return false;
  const uint64_t p = w[3] & 0xFFFFFF, h = w[1] >> 24, x = w[2] & 0xFFFF;
  if (p != 0 && descriptorSize != kNoBlobSize && 16 * (h + x + p) > descriptorSize) return false;
  auto at = [descriptor](uint64_t i) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(descriptor) + 4 * i, 4);
    return v;
  };
  for (uint64_t i = 0; i < p; ++i) {
    const uint64_t rec = 4 * (h + x + i);
    const uint32_t pool = at(rec) & 0xFFFFFF;
    const uint64_t ext = at(rec + 1) & 0xFFFFFF;
    if (ext < 1 || ext > x) continue;
    if (std::find(replaceablePools.begin(), replaceablePools.end(), pool) == replaceablePools.end()) continue;
    // 64-bit sum: a 32-bit one would wrap to a wrong chunk offset.
    const uint64_t base = at(4 * (h + ext - 1) + 1);
    chunkOffsets.push_back(64 * (base + at(rec + 2)));
    chunkSizes.push_back(64 * uint64_t{at(rec + 3)});
  }
  return true;
}

bool collectReplaceableChunks(const void* descriptor, const std::vector<uint32_t>& replaceablePools,
                              std::vector<uint64_t>& chunkOffsets, std::vector<uint64_t>& chunkSizes) {
  return collectReplaceableChunks(descriptor, kNoBlobSize, replaceablePools, chunkOffsets, chunkSizes);
}
