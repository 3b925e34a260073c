#pragma once
// Word-level framing of graph blobs, shared by the GPE layer and the backend:
// the aux records of a pickle, the blob entries of a barrel's content record,
// the pickle table of a GPE program and the weight extent of a pickle. These
// readers never log; their callers do.
//
// Where a reader takes a blob size, every word it reads is checked against it
// and offsets and sizes are computed in 64 bits. A size of kNoBlobSize means the
// caller holds none and trusts the blob's own lengths.
#include <cstdint>
#include <vector>

#include "engine/os/barrel.h"
#include "engine/os/gpe_blob_tools.h"
#include "engine/os/pickle_header.h"

constexpr uint32_t kGpeMagic = 0x47504500u;
constexpr uint32_t kConstExtentMagic = 0x71C43C9Bu;
constexpr uint32_t kConstExtentTrailer = 0xEBBE003Eu;
constexpr uint32_t kAuxEndWord = 0xFA0000FAu;
constexpr uint32_t kBarrelMultiTag = 0x754D;
constexpr uint32_t kPickleMemSizeTag = 0x6D4D;
constexpr uint32_t kPickleOptionTag = 0x704F;
constexpr uint16_t kAuxConstExtentTag = 0x414B;
constexpr uint16_t kAuxAdapterSizeTag = 0xD349;
constexpr uint16_t kAuxMarkerTag = 0xC953;
constexpr uint32_t kMcMetadataBlobId = 0xFFFFF0u;
constexpr uint32_t kReplaceablePoolWord = 0x80F;
constexpr uint64_t kNoBlobSize = UINT64_MAX;

namespace zelto::framing {

// Word `index` of a blob of `size` bytes; false when it lies outside.
bool blobWord(const void* blob, uint64_t size, uint64_t index, uint32_t* w);

// Blob entry k of a content record at word `pos` of `words` words.
struct BlobEntry {
  uint32_t id = 0;
  uint32_t offset = 0;  // bytes from the barrel's start
  uint32_t size = 0;    // bytes
};
// An entry beyond the record reads as all zeros; an id above 24 bits reads as
// offset 0. Offsets accumulate in 32 bits, as the entries are laid out.
BlobEntry contentEntry(const void* barrel, uint32_t pos, uint32_t words, uint32_t k);
// size != 0 and offset + size <= barrelSize.
bool entryInRange(const BlobEntry& e, uint64_t barrelSize);

// Aux records of a pickle from word `start`: the first record tagged `tag`.
enum class AuxWalk { found, end, outside };
// found: *at is the tag word's index; end: *at is the end word's index.
AuxWalk walkAux(const void* pickle, uint64_t size, uint64_t start, uint16_t tag, uint64_t* at);

}  // namespace zelto::framing

// The pickle table of the GPE program at the reader's start: one offset (and
// size) per subgraph entry. 0, or 0xff for a missing magic, a version above 2 or
// an entry kind other than 1 or 2.
uint8_t readBarrelRecords(trisk::gpe::GpeBlobTools& reader, std::vector<uint64_t>& pickleOffsets,
                          std::vector<uint64_t>* pickleSizes);

// The weights offset and size of a pickle or of a barrel's content pickle, and
// (when the offsets list is empty) the chunks of its replaceable pools: 0 found,
// 1 no const extent, 2 format fault (also any word outside blobSize, or an
// offset or size beyond 32 bits). Throws std::runtime_error for a barrel without
// a usable content record.
uint32_t ZELTO_getWeightOffset(uint32_t& weightsOffset, uint32_t& weightsSize, const void* blob, uint64_t blobSize,
                               std::vector<uint64_t>& chunkOffsets, std::vector<uint64_t>& chunkSizes);
uint32_t ZELTO_getWeightOffset(uint32_t& weightsOffset, uint32_t& weightsSize, const void* blob,
                               std::vector<uint64_t>& chunkOffsets, std::vector<uint64_t>& chunkSizes);

// Appends the chunks (bytes) of the given pools listed by a const extent
// descriptor; false, appending nothing, for a wrong magic or records outside
// descriptorSize.
bool collectReplaceableChunks(const void* descriptor, uint64_t descriptorSize,
                              const std::vector<uint32_t>& replaceablePools, std::vector<uint64_t>& chunkOffsets,
                              std::vector<uint64_t>& chunkSizes);
bool collectReplaceableChunks(const void* descriptor, const std::vector<uint32_t>& replaceablePools,
                              std::vector<uint64_t>& chunkOffsets, std::vector<uint64_t>& chunkSizes);
