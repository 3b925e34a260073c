#pragma once
// The header of a serialized graph.
//
// Words: the magic (0x7309F72B, or the barrel magic 0x3790FA5C); a word with the
// header length L in words (bits 0-15, at least 7) and the content type (bits
// 16-31, 1 for a graph); then tagged sections, each a header word with its
// length n in words (tag word included) in bits 0-15 and its tag in bits 16-31:
//   identity 0x6449, optional, 1 <= n < words left: skipped;
//   size     0x7A53, 5 <= n < words left: four values, then up to two more;
//   version  0x7256, 2 <= n < words left: text, four characters a word, first
//            character in the low byte; the first 16 words are kept.
// "Words left" are the header words not yet read, the section's own included.
// Whatever follows the version section up to L words is skipped, so the cursor
// ends right after the header.
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "engine/os/barrel.h"

constexpr uint32_t kPickleIdentityTag = 0x6449;
constexpr uint32_t kPickleSizeTag = 0x7A53;
constexpr uint32_t kPickleVersionTag = 0x7256;

struct PickleHeader {
  uint32_t content_type;
  uint32_t const_extent_pos;  // size word 1: position of the const-extent table, in words
  uint32_t vtcm_size_256;     // size word 2: VTCM needed, in units of 256 bytes
  uint32_t size_word3;
  uint32_t size_word4;
  uint32_t size_word5;        // 0 when absent
  uint32_t crate_size_16;     // size word 6: crate size estimate in units of 16 bytes; 0 when absent
  char version[65];           // at most 64 characters and a terminating zero
};

// Reads the header through a serialized-graph cursor: anything with
// deserialize_uint32() and deserialize_skip_words(n). Returns 0, or -1 (bad
// magic, L below 7, or the stream ends inside the header), -2 (bad identity
// section), -3 (size section missing or bad), -4 (version section missing or bad).
template <class Cursor>
  requires requires(Cursor& c) {
    { c.deserialize_uint32() };
    c.deserialize_skip_words(1u);
  }
int read_pickle_header(Cursor& d, PickleHeader& h) {
  h = PickleHeader{};
  try {
    const uint32_t magic = d.deserialize_uint32();
    if (magic != kPickleMagic && magic != kBarrelMagic) return -1;
    const uint32_t w1 = d.deserialize_uint32();
    const uint32_t header_words = w1 & 0xFFFF;
    if (header_words < 7) return -1;
    h.content_type = w1 >> 16;
    uint32_t left = header_words - 2;

    uint32_t w = d.deserialize_uint32();
    uint32_t n = w & 0xFFFF;
    if ((w >> 16) == kPickleIdentityTag) {
      if (n == 0 || n >= left) return -2;
      d.deserialize_skip_words(n - 1);
      left -= n;
      w = d.deserialize_uint32();
      n = w & 0xFFFF;
    }

    if ((w >> 16) != kPickleSizeTag || n < 5 || n >= left) return -3;
    h.const_extent_pos = d.deserialize_uint32();
    h.vtcm_size_256 = d.deserialize_uint32();
    h.size_word3 = d.deserialize_uint32();
    h.size_word4 = d.deserialize_uint32();
    if (n > 5) h.size_word5 = d.deserialize_uint32();
    if (n > 6) h.crate_size_16 = d.deserialize_uint32();
    if (n > 7) d.deserialize_skip_words(n - 7);
    left -= n;

    w = d.deserialize_uint32();
    n = w & 0xFFFF;
    if ((w >> 16) != kPickleVersionTag || n < 2 || n >= left) return -4;
    const uint32_t text_words = n - 1;
    const uint32_t kept = text_words < 16 ? text_words : 16;
    for (uint32_t i = 0; i < kept; ++i) {
      uint32_t t = d.deserialize_uint32();
      std::memcpy(h.version + 4 * i, &t, 4);
    }
    h.version[4 * kept] = '\0';
    if (text_words > kept) d.deserialize_skip_words(text_words - kept);
    left -= n;
    d.deserialize_skip_words(left);
    return 0;
  } catch (const std::length_error&) {
    return -1;  // the cursor's stream ended inside the header
  }
}

// The same over a buffer of len bytes; *header_bytes (when given) receives the
// header's length in bytes on success. A header longer than the buffer gives -1.
int read_pickle_header(const void* buf, uint32_t len, PickleHeader& h, uint32_t* header_bytes = nullptr);
