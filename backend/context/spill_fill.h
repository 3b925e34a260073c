#pragma once
// Spill-fill buffer sizes of a graph blob (per core of a barrel, plus the
// multi-core share of its multi record), and the multi-core metadata blob of a
// barrel. Pure readers of the caller's blob; every word read is checked
// against the size given.
#include <cstdint>
#include <vector>

struct GraphSpillFillSizes {
  uint64_t multiCoreSpillFillSize = 0;
  std::vector<uint64_t> coreSpillFillSizes;
  std::vector<bool> coreHasField2;
  uint64_t totalSpillFillBufferSize = 0;
};

// 0, 5000 (bad arguments) or 5007 (sizes unreadable); throws
// std::runtime_error for a barrel without its multi or content record. The
// lists are appended to; on failure the record may hold partial lists.
uint64_t getGraphSpillFillBufferSizes(const void* blob, uint64_t size, uint32_t graphNumCores,
                                      GraphSpillFillSizes& sizes);

struct McMetadataLocation {
  uint32_t offset;  // from the barrel's start; 0: not found
  uint32_t size;
};
McMetadataLocation getMcMetadataBlob(const void* barrel, uint64_t size);

// Writes the blob's entries to the log at level 4.
void logMcMetadataBlob(const void* metadata, uint64_t size);
