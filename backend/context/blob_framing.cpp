/*
 * Tells graph blobs apart by their first word, picks one core's pickle out of a barrel, splits a
 * blob into metadata and weights, and inspects shared weight blobs. No state is kept between
 * calls, and a located pickle points into the caller's barrel. Both the barrel lookup and the
 * split ask detectBlobFormat first and choose their path by its answer. Failures come back as
 * codes, except that a barrel without a usable content record throws.
 */
#include "backend/context/blob_framing.h"

#include <stdexcept>

#include "engine/os/ormand_log.h"

using zelto::framing::blobWord;

namespace {

// Slack on top of the (words - 3) / 2 entries a content record has room for; it bounds the loop
// however large the stored count is.
constexpr uint32_t kSkippedEntriesLogged = 1024;

}  // namespace

BlobFormat detectBlobFormat(const void* blob, uint64_t size) {
  uint32_t w;
  if (!blob || size < 4 || !blobWord(blob, size, 0, &w)) return BLOB_UNKNOWN;
  if (w == kBarrelMagic) return BLOB_BARREL;
  if (w == kPickleMagic) return BLOB_PICKLE;
  if (w == kGpeMagic) return BLOB_GPE;
  return BLOB_UNKNOWN;
}

// coreIndex counts the pickles left after filtering, not the entries of the content table. If the
// table lists a GPE blob and then two pickles, coreIndex 1 selects the third entry. The outputs
// are written only on success.
uint32_t getCoreBlobFromBarrel(const void* barrel, uint64_t barrelSize, uint32_t coreIndex, const void** blob,
                               uint64_t* blobSize) {
  if (!barrel) return 5000;
  if (detectBlobFormat(barrel, barrelSize) != BLOB_BARREL) {
    OrmandLog::log(1, " <E> Provided blob is not a barrel\n");
    return 5000;
  }
  if (barrelSize >> 32) {
    OrmandLog::log(1, " <E> getCoreBlobFromBarrel: barrelSize %llu exceeds 32-bit size_t max\n",
                   static_cast<unsigned long long>(barrelSize));
    return 5000;
  }
  // Demanding 5 words also keeps the unsigned words - 3 in the loop bound from wrapping.
  uint32_t pos = 0, words = 0;
  if (barrelSize <= 31 || !find_header_record(barrel, barrelSize, kBarrelContentTableTag, &pos, &words) || words < 5)
    throw std::runtime_error("Unable to get content record from barrel.");
  uint32_t n = 0;
  blobWord(barrel, barrelSize, uint64_t{pos} + 1, &n);
  if (n == 0) {
    OrmandLog::log(1, " <E> No pickle blobs found in barrel\n");
    return 5007;
  }
  std::vector<zelto::framing::BlobEntry> cores;
  for (uint32_t k = 0; k < n; ++k) {
    // Entries past the record all read as zeros: a count far beyond it is not
    // walked to its end.
    if (uint64_t{k} >= (words - 3) / 2 + kSkippedEntriesLogged) break;
    const zelto::framing::BlobEntry e = zelto::framing::contentEntry(barrel, pos, words, k);
    // A bad entry is passed over instead of failing the barrel, so the pickles after it move down
    // one core index.
    if (!zelto::framing::entryInRange(e, barrelSize)) {
      OrmandLog::log(4,
                     " <V> getCoreBlobFromBarrel: skipping blobIdx=%u blobId=%u: blobOffset=%lu blobSize=%lu "
                     "barrelSize=%llu\n",
                     k, e.id, static_cast<unsigned long>(e.offset), static_cast<unsigned long>(e.size),
                     static_cast<unsigned long long>(barrelSize));
      continue;
    }
    uint32_t w = 0;
    blobWord(barrel, barrelSize, e.offset / 4, &w);
    if (w == kPickleMagic) cores.push_back(e);
  }
  if (cores.empty()) {
    OrmandLog::log(1, " <E> No pickle blobs found in barrel\n");
    return 5007;
  }
  if (coreIndex >= cores.size()) return 5000;
  *blob = static_cast<const uint8_t*>(barrel) + cores[coreIndex].offset;
  *blobSize = cores[coreIndex].size;
  return 0;
}

uint32_t splitBlobSizes(uint64_t totalSize, const void* const& blob, uint64_t& metaSize, uint64_t& weightsSize,
                        std::vector<uint64_t>& chunkOffsets, std::vector<uint64_t>& chunkSizes) {
  const BlobFormat format = detectBlobFormat(blob, totalSize);
  if (format != BLOB_GPE) {
    uint32_t off = 0, size = 0;
    // The result is 0 with an offset and a size, 1 when the blob has no const extent, and anything
    // else is an error.
    const uint32_t r = ZELTO_getWeightOffset(off, size, blob, totalSize, chunkOffsets, chunkSizes);
    if (r == 0) {
      if (format == BLOB_UNKNOWN) {
        OrmandLog::log(1, " <%c> Cannot determine blob format.\n", 'E');
        return 1100;
      }
      metaSize = off;
      weightsSize = size;
      // Both parts come from 32-bit values, so the 64-bit sum cannot wrap. A pickle must be
      // covered exactly, while a barrel may hold more: offset 600 and size 300 pass for a barrel
      // of 1000 bytes but not for a pickle of 1000.
      const uint64_t sum = metaSize + weightsSize;
      if (format == BLOB_BARREL && sum > totalSize) {
        OrmandLog::log(1, " <%c> Weight Offset (%llu) + Weight data (%llu) sizes > total barrel size (%llu) !!\n", 'E',
                       static_cast<unsigned long long>(metaSize), static_cast<unsigned long long>(weightsSize),
                       static_cast<unsigned long long>(totalSize));
        return 1100;
      }
      if (format == BLOB_PICKLE && sum != totalSize) {
        OrmandLog::log(1, " <%c> Weight Offset (%llu) + Weight data (%llu) sizes != total pickle size (%llu) !!\n",
                       'E', static_cast<unsigned long long>(metaSize), static_cast<unsigned long long>(weightsSize),
                       static_cast<unsigned long long>(totalSize));
        return 1100;
      }
      OrmandLog::log(4, " <%c> Const-extent pickle detected : (total, meta, weights) size = %llu, %llu, %llu\n", 'V',
                     static_cast<unsigned long long>(totalSize), static_cast<unsigned long long>(metaSize),
                     static_cast<unsigned long long>(weightsSize));
      return 0;
    }
    if (r == 1) {
      OrmandLog::log(4, " <%c> Non const-extent case detected, %llu\n", 'V', static_cast<unsigned long long>(totalSize));
      metaSize = totalSize;
      weightsSize = 0;
      return 0;
    }
    OrmandLog::log(1, " <%c> Issue reading weight offset\n", 'E');
    return 1100;
  }
  const auto* b = static_cast<const uint8_t*>(blob);
  std::vector<uint64_t> offsets;
  trisk::gpe::GpeBlobTools reader(b, b + totalSize);
  if (readBarrelRecords(reader, offsets, nullptr) != 0) {
    OrmandLog::log(1, " <%c> Failed to deserialize GPE pickle offsets\n", 'E');
    return 1100;
  }
  metaSize = 0;
  weightsSize = 0;
  bool first = true;
  for (uint64_t o : offsets) {
    std::vector<uint64_t> offs, sizes;
    uint32_t off = 0, size = 0;
    // A subgraph outside its program cannot be read.
    const uint32_t r = o < totalSize ? ZELTO_getWeightOffset(off, size, b + o, totalSize - o, offs, sizes) : 2;
    if (r == 1) continue;
    if (r != 0) {
      OrmandLog::log(1, " <%c> Issue reading GPE subgraph weight offset\n", 'E');
      return 1100;
    }
    // Only the first subgraph with weights sets metaSize, measured from the start of the blob,
    // while weightsSize adds up all of them. Subgraphs at 100 and 900 with weight offsets 200 and
    // 300 and sizes 50 and 70 give 300 and 120.
    if (first) metaSize = o + off;
    first = false;
    weightsSize += size;
    // Chunk offsets are relative to their subgraph until o is added: 300 in a subgraph at 900
    // becomes 1200.
    for (uint64_t c : offs) chunkOffsets.push_back(c + o);
    chunkSizes.insert(chunkSizes.end(), sizes.begin(), sizes.end());
  }
  OrmandLog::log(4, " <%c> GPE blob detected : (total, first_meta, total_weights) size = %llu, %llu, %llu\n", 'V',
                 static_cast<unsigned long long>(totalSize), static_cast<unsigned long long>(metaSize),
                 static_cast<unsigned long long>(weightsSize));
  return 0;
}

uint64_t checkSharedWeightBlobMappability(const void* blob, uint64_t size, bool& nearFarMappable) {
  if (!blob) {
    OrmandLog::log(1, " <E> Weight blob pointer is null\n");
    return 5000;
  }
  if (size == 0) {
    OrmandLog::log(1, " <E> Weight blob size is zero\n");
    return 5000;
  }
  uint32_t w0 = 0, w2 = 0;
  uint64_t err = 0;
  // The 16-byte minimum also covers word 2, read further down. The values 2 and 3 reach only the
  // log; the caller gets 5000 for both and nearFarMappable stays untouched.
  if (size < 16) err = 2;
  else if (blobWord(blob, size, 0, &w0), w0 != kConstExtentMagic) err = 3;
  if (err != 0) {
    OrmandLog::log(1, " <E> Failed to check shared weight blob for NEAR/FAR mappability, err: %llu\n",
                   static_cast<unsigned long long>(err));
    return 5000;
  }
  blobWord(blob, size, 2, &w2);
  // Bit 20 alone decides: 0x00100000 gives true, 0x000FFFFF false.
  nearFarMappable = (w2 >> 20) & 1;
  return 0;
}

uint64_t getSharedWeightBlobName(const void* blob, uint32_t size, std::string& name) {
  if (!blob) {
    OrmandLog::log(1, " <E> Weight blob buffer pointer is null\n");
    return 5000;
  }
  if (size == 0) {
    OrmandLog::log(1, " <E> Weight blob buffer size is zero\n");
    return 5000;
  }
  uint32_t w0 = 0, w1 = 0, trailer = 0;
  if (size >= 16 && blobWord(blob, size, 0, &w0) && w0 == kConstExtentMagic && blobWord(blob, size, 1, &w1)) {
    // The low 24 bits of word 1 count 64-byte units: 0x05000002 means 128 bytes, so the trailer is
    // expected in word (128 - 4) / 4 = 31.
    const uint64_t length = 64 * uint64_t{w1 & 0xFFFFFF};
    // The name's 45 bytes must lie inside the descriptor, too.
    if (length != 0 && length <= size && length >= 64 && blobWord(blob, size, (length - 4) / 4, &trailer) &&
        trailer == kConstExtentTrailer) {
      // Takes a fixed 45 bytes without stopping at a zero byte, so the string's length is 45 in
      // every case.
      name.assign(static_cast<const char*>(blob) + 16, 45);
      return 0;
    }
  }
  OrmandLog::log(1, " <E> Error in getting shared weight blob name from trisk\n");
  return 5000;
}
