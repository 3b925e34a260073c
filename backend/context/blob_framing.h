#pragma once
// Graph blobs as the backend sees them: their format, the core pickles of a
// barrel, their split into metadata and weights, and the checks on a shared
// weight blob. The word-level readers live below, in engine/os/blob_framing.h.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/os/blob_framing.h"

enum BlobFormat : uint32_t { BLOB_PICKLE = 0, BLOB_BARREL = 1, BLOB_GPE = 2, BLOB_UNKNOWN = 3 };

BlobFormat detectBlobFormat(const void* blob, uint64_t size);

// 0, 5000 (bad argument, core index too large) or 5007 (no pickle); throws
// std::runtime_error for a barrel without a usable content record.
uint32_t getCoreBlobFromBarrel(const void* barrel, uint64_t barrelSize, uint32_t coreIndex, const void** blob,
                               uint64_t* blobSize);

// 0 or 1100.
uint32_t splitBlobSizes(uint64_t totalSize, const void* const& blob, uint64_t& metaSize, uint64_t& weightsSize,
                        std::vector<uint64_t>& chunkOffsets, std::vector<uint64_t>& chunkSizes);

// 0 or 5000.
uint64_t checkSharedWeightBlobMappability(const void* blob, uint64_t size, bool& nearFarMappable);
uint64_t getSharedWeightBlobName(const void* blob, uint32_t size, std::string& name);
