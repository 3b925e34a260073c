#pragma once
// Barrels: containers of content records (a serialized graph, its multi-core
// metadata, ...) behind a table of contents.
//
// All words are 32-bit little-endian. A barrel is the magic, the length of its
// section area in words, then sections; a section header word holds the section
// length in words (header included) in bits 0-15 and a two-character tag in bits
// 16-31. The content table (tag 0x6354) holds its version, the start of the first
// record in 16-byte units, then (kind, size in 16-byte units) pairs; records
// follow one another, and a (0, 0) pair ends the table.
//
// Every offset and size read from a barrel is checked against the buffer with
// 64-bit arithmetic, so sums of stored values cannot wrap past the checks.
#include <cstdint>

constexpr uint32_t kBarrelMagic = 0x3790FA5Cu;
constexpr uint32_t kPickleMagic = 0x7309F72Bu;
constexpr uint32_t kBarrelContentTableTag = 0x6354;

// The header walk shared by every reader of barrel and pickle headers: records
// from word 2 up to min(H, size / 4) words, H the low 16 bits of word 1; the
// walk ends at a record of length 0 or one running past that end. The first
// record tagged `tag` gives true with its word index and length in words. Each
// reader applies its own minimum length to the record found. A size of
// UINT64_MAX means the caller holds no size: the end is H alone.
bool find_header_record(const void* blob, uint64_t size, uint16_t tag, uint32_t* pos, uint32_t* words);

// The record of kind `kind` (1 to 0xFFFFFE): its size in bytes, and its address
// in *out (and its table entry, the (kind, size) pair, in *entry when given).
// 0 when there is none; the outputs are null then. A record that runs past the
// buffer is accepted only as a serialized graph cut short by the container: the
// table version must be 1 and the graph's own size must fit; that size is
// returned then.
uint32_t find_content_record(const void* barrel, uint32_t len, uint32_t kind, const void** out,
                             const uint32_t** entry = nullptr);

// find_content_record without the table entry.
uint32_t mc_metadata_find(const void* barrel, uint32_t len, uint32_t kind, const void** out);

// The version word of the barrel's content table (its address in *table when
// given). Throws std::runtime_error "Unable to get content record from barrel."
// when the barrel has no usable content table.
uint32_t barrel_content_version(const void* barrel, uint32_t len, const uint32_t** table = nullptr);

// Sizes a serialized graph from its own header: 0 with *size = 4 x size word 1
// and *second = 64 x size word 5; 3 (null, too short for the magic, or not the
// serialized-graph magic), 4 (shorter than 32 bytes or header length below 7),
// 2 (no size section, or its content shorter than 16 bytes), 1 (content of 16
// to 19 bytes). The outputs are set only on 0.
int pickle_size_info(const void* pickle, uint32_t len, uint64_t* size, uint64_t* second);
