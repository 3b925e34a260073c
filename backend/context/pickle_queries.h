#pragma once
// Small questions asked of a graph blob before it is loaded: adapter size,
// memory sizes (stored in 256-byte units, reported in bytes), option text and
// the presence of a marker record. Each takes a bare pickle, a barrel (answered
// from a content pickle) or a GPE program (answered over its subgraphs); every
// word read is checked against the size given, and a subgraph outside its
// program fails the query.
#include <cstdint>
#include <string>
#include <vector>

uint32_t readAdapterSize(const void* blob, uint32_t size, const std::vector<uint64_t>& pickleOffsets,
                         uint64_t& adapterSize, uint32_t* pickleCount);
uint32_t getPickleAdapterSize(const void* blob, uint32_t size, uint64_t& adapterSize);

// combine 1: the maximum over GPE subgraphs; any other value: the sum.
int32_t getPickleMemSize(const void* blob, uint32_t size, uint32_t& value, uint32_t field, uint32_t coreIndex,
                         uint32_t combine);
int32_t getBarrelCoreMemSize(const void* barrel, uint32_t size, uint32_t& value, uint32_t field, uint32_t coreIndex);
uint64_t getPickleMemSize0(const void* blob, uint32_t size, uint64_t& value);
uint64_t getPickleMemSize3(const void* blob, uint32_t size, uint64_t& value);
uint64_t getPickleMemSize6(const void* blob, uint32_t size, uint64_t& value);
uint64_t getPickleMemSize1LessSpillFill(const void* blob, uint32_t size, uint64_t& value);

int32_t getPickleOption(const void* blob, uint32_t size, std::string& value, const char* key);
int32_t getBlobOption(const void* blob, uint32_t size, std::string& value, const char* key);
// Throws the string-to-number conversion's exception for a value that is not decimal.
uint64_t getNativeChannelTileSizes(const void* blob, uint32_t size, uint64_t tileSizes[2]);

struct ContentAuxRecords {
  const uint32_t* records;
  uint32_t status;  // 0, 2 or 3
  uint64_t bytes;   // from records to the end of the blob
};
ContentAuxRecords findContentAuxRecords(const void* blob, uint32_t size);
bool containsAuxTagC953(const void* blob, uint32_t size);
uint64_t queryAuxTagC953(const void* blob, uint32_t size, bool& present);
