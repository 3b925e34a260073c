/*
 * Works out how many spill-fill bytes a graph blob asks for, per core and in total, and finds and
 * logs the MC metadata blob of a barrel. The size query branches on the first word: a GPE program
 * and a bare pickle give one figure, while a barrel gives one per core pickle plus a shared
 * multi-core amount. Figures are appended to the caller's GraphSpillFillSizes, so it should arrive
 * with empty vectors; the size and field 2 vectors grow in step and share an index. For the
 * metadata, getMcMetadataBlob yields an offset and length within the barrel, and logMcMetadataBlob
 * takes a pointer and size.
 */
#include "backend/context/spill_fill.h"

#include <stdexcept>

#include "backend/context/blob_framing.h"
#include "backend/context/pickle_queries.h"
#include "engine/os/ormand_log.h"

using zelto::framing::blobWord;
using zelto::framing::BlobEntry;

namespace {

constexpr uint32_t kMemSizeField10 = 10;
// Entries past the content record all read as zeros: a count far beyond the
// record is not walked to its end (getCoreBlobFromBarrel stops alike, so both
// count the same pickles).
constexpr uint32_t kSkippedEntriesLogged = 1024;

uint32_t word0(const void* blob, uint64_t size) {
  uint32_t w = 0;
  blobWord(blob, size, 0, &w);
  return w;
}

// At least 12 bytes, one of the magics, and a 0x6d4d item of at least 4 words
// whose field 2 has a bit in 0-23 set.
bool hasField2(const void* blob, uint64_t size, bool barrelToo) {
  if (!blob || size < 12) return false;
  const uint32_t w = word0(blob, size);
  if (w != kPickleMagic && !(barrelToo && w == kBarrelMagic)) return false;
  uint32_t pos = 0, words = 0, field2 = 0;
  // Field 2 is the fourth word of the item, hence the minimum of 4 words.
  if (!find_header_record(blob, size, kPickleMemSizeTag, &pos, &words) || words < 4) return false;
  blobWord(blob, size, uint64_t{pos} + 3, &field2);
  // Bits 24-31 are masked off, so a field of 0x01000000 counts as unset.
  return (field2 & 0xFFFFFFu) != 0;
}

// Throws when the multi or content record is missing and returns 5007 for the failures after that.
// Entries are appended while the cores are read, so after a failure sizes may hold some cores
// without a total; discard it then.
uint64_t barrelSizes(const void* barrel, uint64_t size, uint32_t graphNumCores, GraphSpillFillSizes& sizes) {
  uint32_t pos = 0, words = 0;
  if (size <= 31 || !find_header_record(barrel, size, kBarrelMultiTag, &pos, &words) || words < 3)
    throw std::runtime_error("Unable to get multi record from barrel.");
  uint32_t multi = 0;
  blobWord(barrel, size, uint64_t{pos} + 2, &multi);
  // The shared amount is stored in 256-byte units: 3 means 768 bytes. It must be read before the
  // next lookup, which reuses pos and words for the content record.
  sizes.multiCoreSpillFillSize = 256 * uint64_t{multi};

  if (!find_header_record(barrel, size, kBarrelContentTableTag, &pos, &words) || words < 5)
    throw std::runtime_error("Unable to get content record from barrel.");
  uint32_t n = 0;
  blobWord(barrel, size, uint64_t{pos} + 1, &n);
  OrmandLog::log(4, " <V> Spill-fill parse: barrel has %u blobs, graphNumCores=%u, graphBlobBufferSize=%lu\n", n,
                 graphNumCores, static_cast<unsigned long>(size));
  if (n == 0) {
    OrmandLog::log(1, " <E> No core pickle blobs found while reading spill-fill buffer sizes\n");
    return 5007;
  }
  const auto* base = static_cast<const uint8_t*>(barrel);
  std::vector<uint32_t> pickles;
  for (uint32_t k = 0; k < n; ++k) {
    // The record holds (words - 3) / 2 pairs, so with 7 words the loop stops at entry 2 + 1024 =
    // 1026 whatever n claims. words is at least 5 here, so the subtraction cannot wrap.
    if (uint64_t{k} >= (words - 3) / 2 + kSkippedEntriesLogged) break;
    const BlobEntry e = zelto::framing::contentEntry(barrel, pos, words, k);
    if (!zelto::framing::entryInRange(e, size)) {
      OrmandLog::log(4, " <V> Spill-fill parse: skipping blobIdx=%u blobId=%u blobOffset=%lu blobSize=%lu\n", k, e.id,
                     static_cast<unsigned long>(e.offset), static_cast<unsigned long>(e.size));
      continue;
    }
    const BlobFormat format = detectBlobFormat(base + e.offset, e.size);
    OrmandLog::log(4, " <V> Spill-fill parse: blobIdx=%u blobId=%u blobOffset=%lu blobSize=%lu blobFormat=%d\n", k,
                   e.id, static_cast<unsigned long>(e.offset), static_cast<unsigned long>(e.size),
                   static_cast<int>(format));
    // pickles maps a core number to its table index, as other kinds of blob may sit between the
    // pickles. If entry 0 is no pickle but 1 and 2 are, core 0 is entry 1 and core 1 is entry 2.
    if (format == BLOB_PICKLE) pickles.push_back(k);
  }
  if (pickles.empty()) {
    OrmandLog::log(1, " <E> No core pickle blobs found while reading spill-fill buffer sizes\n");
    return 5007;
  }
  const uint32_t p = static_cast<uint32_t>(pickles.size());
  // A graphNumCores of 0 means every pickle found. With 4 pickles, a request for 2 reads the first
  // two, and a request for 5 fails rather than inventing sizes.
  uint32_t cores = p;
  if (graphNumCores != 0 && graphNumCores < p) {
    OrmandLog::log(4,
                   " <V> Spill-fill parse: graphNumCores=%u is less than barrel core pickle count=%u; parsing only "
                   "%u cores.\n",
                   graphNumCores, p, graphNumCores);
    cores = graphNumCores;
  } else if (graphNumCores > p) {
    OrmandLog::log(1,
                   " <E> Spill-fill parse: graphNumCores=%u exceeds barrel core pickle count=%u. Cannot extrapolate "
                   "spill-fill sizes for missing cores.\n",
                   graphNumCores, p);
    return 5007;
  }

  // The total starts from the shared amount: 768 shared bytes with cores of 1024 and 2048 end at
  // 3840.
  uint64_t total = sizes.multiCoreSpillFillSize;
  for (uint32_t c = 0; c < cores; ++c) {
    const uint32_t b = pickles[c];
    OrmandLog::log(4, " <V> Spill-fill parse: reading coreId=%u of %u from blobIdx=%u\n", c, cores, b);
    const BlobEntry e = zelto::framing::contentEntry(barrel, pos, words, b);
    const uint8_t* pickle = base + e.offset;
    if (!zelto::framing::entryInRange(e, size) || word0(pickle, e.size) != kPickleMagic) {
      OrmandLog::log(1, " <E> Error in reading core spill-fill buffer size: coreId=%u blobIdx=%u err=%d\n", c, b, -1);
      return 5007;
    }
    // A core whose pickle has no memory size item, or one too short for field 10 (under 12 words),
    // counts as 0 and is no error.
    uint64_t s = 0;
    uint32_t mpos = 0, mwords = 0, units = 0;
    if (e.size != 0 && find_header_record(pickle, e.size, kPickleMemSizeTag, &mpos, &mwords) && mwords >= 12) {
      blobWord(pickle, e.size, uint64_t{mpos} + 1 + kMemSizeField10, &units);
      s = 256 * uint64_t{units};
    }
    OrmandLog::log(4, " <V> Spill-fill parse: coreId=%u blobIdx=%u spillFillBufferSize=%lu\n", c, b,
                   static_cast<unsigned long>(s));
    // Checked before adding, since an unsigned sum would wrap silently and report too small a
    // buffer.
    if (s > UINT64_MAX - total) {
      OrmandLog::log(1, " <E> Spill-fill size overflow detected for coreId=%u\n", c);
      return 5007;
    }
    const void* core = nullptr;
    uint64_t coreSize = 0;
    // This lookup takes the core number c, not the table index b. Its way of counting pickles has
    // to stay the same as the loop above, or the field 2 flag would belong to a different core
    // than the size.
    if (getCoreBlobFromBarrel(barrel, size, c, &core, &coreSize) != 0) {
      OrmandLog::log(1, " <E> Failed to extract pickle blob for coreId: %u from barrel\n", c);
      return 5007;
    }
    sizes.coreSpillFillSizes.push_back(s);
    sizes.coreHasField2.push_back(hasField2(core, coreSize, true));
    total += s;
  }
  // The total is stored only once all requested cores have been read.
  sizes.totalSpillFillBufferSize = total;
  return 0;
}

}  // namespace

// Returns 0, 5000 for unusable arguments or 5007 for a blob that cannot be read; a barrel lacking
// a needed record makes it throw instead. Only the barrel path sets multiCoreSpillFillSize.
uint64_t getGraphSpillFillBufferSizes(const void* blob, uint64_t size, uint32_t graphNumCores,
                                      GraphSpillFillSizes& sizes) {
  if (!blob || size == 0) {
    OrmandLog::log(1, " <E> Invalid graph blob buffer parameters\n");
    return 5000;
  }
  // getPickleMemSize takes a 32-bit size, so a larger one has to be refused before the cast below
  // cuts it.
  if (size >> 32) {
    OrmandLog::log(1, " <E> getGraphSpillFillBufferSizes: graphBlobBufferSize %llu exceeds 32-bit size_t max\n",
                   static_cast<unsigned long long>(size));
    return 5000;
  }
  const uint32_t size32 = static_cast<uint32_t>(size);
  const uint32_t magic = word0(blob, size);
  if (size > 3 && magic == kGpeMagic) {
    uint32_t s = 0;
    // The last argument 1 asks for the largest field 10 among the subgraphs, not their sum, and
    // the program is reported as a single core.
    if (getPickleMemSize(blob, size32, s, kMemSizeField10, 0, 1) == -1) {
      OrmandLog::log(1, " <E> Error in reading GPE spill-fill buffer size\n");
      return 5007;
    }
    sizes.coreSpillFillSizes.push_back(s);
    sizes.coreHasField2.push_back(false);
    sizes.totalSpillFillBufferSize = s;
  } else if (size > 2 && magic == kBarrelMagic) {
    if (const uint64_t r = barrelSizes(blob, size, graphNumCores, sizes)) return r;
  } else {
    uint32_t s = 0;
    // The status can be ignored: with the GPE and barrel magics ruled out above, this call returns
    // 0 and leaves s at 0 if there is no field 10. Unrecognised content is thus reported as one
    // core needing 0 bytes.
    getPickleMemSize(blob, size32, s, kMemSizeField10, 0, 0);
    sizes.coreSpillFillSizes.push_back(s);
    sizes.coreHasField2.push_back(hasField2(blob, size, false));
    sizes.totalSpillFillBufferSize = s;
  }
  OrmandLog::log(4, " <V> Spill-fill summary: graphNumCores=%u parsedCoreCount=%lu totalSpillFillBufferSize=%llu\n",
                 graphNumCores, static_cast<unsigned long>(sizes.coreSpillFillSizes.size()),
                 static_cast<unsigned long long>(sizes.totalSpillFillBufferSize));
  return 0;
}

// Walks the content record and adds up the lengths of the entries passed, because the table stores
// lengths but no offsets. With base 2 and entry lengths 4 and 10, a metadata blob in the second
// entry starts at 16 * 6 = 96 and is 160 bytes long. Failures return {0, 0}.
McMetadataLocation getMcMetadataBlob(const void* barrel, uint64_t size) {
  if (size >> 32) {
    OrmandLog::log(1, " <E> getMcMetadataBlob: barrelSize %llu exceeds 32-bit size_t max\n",
                   static_cast<unsigned long long>(size));
    return {0, 0};
  }
  uint32_t pos = 0, words = 0;
  const uint32_t magic = word0(barrel, size);
  if (!barrel || size <= 11 || (magic != kPickleMagic && magic != kBarrelMagic) ||
      !find_header_record(barrel, size, kBarrelContentTableTag, &pos, &words) || words < 5) {
    OrmandLog::log(1, " <E> Failed to locate MC metadata blob.\n");
    return {0, 0};
  }
  uint32_t n = 0, units = 0;
  blobWord(barrel, size, uint64_t{pos} + 1, &n);
  blobWord(barrel, size, uint64_t{pos} + 2, &units);
  // Pair k takes up words 3 + 2k and 4 + 2k, so it lies within the record only if 5 + 2k <= words:
  // a 5-word record has one pair and a 7-word record two.
  for (uint64_t k = 0; k < n && 5 + 2 * k <= words; ++k) {
    uint32_t id = 0, count = 0;
    blobWord(barrel, size, pos + 3 + 2 * k, &id);
    blobWord(barrel, size, pos + 4 + 2 * k, &count);
    if (id == kMcMetadataBlobId) {
      const uint32_t offset = 16u * units;
      const uint64_t bytes = 16 * uint64_t{count};
      // The blob must lie inside the barrel before anyone reads it.
      if (uint64_t{offset} + bytes > size) {
        OrmandLog::log(1, " <E> Failed to locate MC metadata blob.\n");
        return {0, 0};
      }
      if (offset == 0) OrmandLog::log(1, " <E> Failed to locate MC metadata blob.\n");
      return {offset, static_cast<uint32_t>(bytes)};
    }
    // Must come after the id test: units has to be the start of entry k while that entry is
    // examined, and moves on only when it is passed over.
    units += count;
  }
  OrmandLog::log(1, " <E> Failed to locate MC metadata blob.\n");
  return {0, 0};
}

// Logs the entries one after another and quietly stops at the first that does not fit, so a short
// blob gives a shortened log. From here on, positions are counted in words, not bytes.
void logMcMetadataBlob(const void* metadata, uint64_t size) {
  OrmandLog::log(4, " <V> MC metadata blob, ptr:%p, size:%llu\n", metadata, static_cast<unsigned long long>(size));
  uint32_t w0 = 0;
  if (!blobWord(metadata, size, 0, &w0)) return;
  OrmandLog::log(4, " <V> Magic start:0x%x\n", w0 & 0xFFFF0000u);
  // Word 0 carries two values: the upper 16 bits are logged as the magic and the lower 16 are the
  // number of entries.
  const uint32_t count = w0 & 0xFFFFu;
  OrmandLog::log(4, " <V> Num entries:%llu\n", static_cast<unsigned long long>(count));
  const uint64_t total = size / 4;
  uint64_t at = 1;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t tag = 0;
    if (!blobWord(metadata, size, at, &tag)) return;
    tag &= 0xFF;
    // The span includes the tag word, so 'B' has 2 values and 'S' has 5. An unknown tag is stepped
    // over as 3 words.
    const uint64_t span = tag == 'B' ? 3 : tag == 'D' ? 4 : tag == 'M' ? 4 : tag == 'O' ? 3 : tag == 'S' ? 6 : 3;
    // An entry may end exactly at the end: in a 7-word blob, two 'B' entries at words 1 and 4 both
    // fit, as 4 + 3 = 7.
    if (at + span > total) return;
    // Five slots match the longest entry, 6 words less its tag; a tag with a longer span would
    // need a larger array.
    unsigned long long f[5] = {};
    for (uint64_t j = 1; j < span; ++j) {
      uint32_t w = 0;
      blobWord(metadata, size, at + j, &w);
      f[j - 1] = w;
    }
    switch (tag) {
      case 'B':
        OrmandLog::log(4, " <V> Shared buffer entry, teskId:%llu, memSize:%llu\n\n", f[0], f[1]);
        break;
      case 'D':
        OrmandLog::log(4, " <V> Doorbell entry, teskId:%llu, startIdx:%llu, stopIdx:%llu\n", f[0], f[1], f[2]);
        break;
      case 'M':
        OrmandLog::log(4, " <V> Master entry, teskId:%llu, mcId:%llu, portMask:%llu\n", f[0], f[1], f[2]);
        break;
      case 'O':
        OrmandLog::log(4, " <V> Op trace entry, teskId:%llu, numEntries:%llu\n", f[0], f[1]);
        break;
      case 'S':
        OrmandLog::log(4, " <V> Slave entry, teskId:%llu, mcId:%llu, addrSpace:%llu, size:%llu, offset:%llu\n", f[0],
                       f[1], f[2], f[3], f[4]);
        break;
      default:
        OrmandLog::log(4, " <V> Unknown tag:0x%x\n", tag);
        break;
    }
    at += span;
  }
}
