#pragma once
// CRC-32 (ISO-HDLC: the CRC of IEEE 802.3 and zlib) of the marshalled
// arguments of a remote call. The list form computes the CRC of scattered
// pieces as if they were one byte string, without copying them, by folding
// with carry-less multiplication and Barrett reduction; the single-buffer form
// uses the usual table.
#include <cstdint>

namespace zelto {

// One piece of a list: address and length in bytes.
struct Crc32Piece {
  const void* address;
  uint32_t length;
};
static_assert(sizeof(Crc32Piece) == 8, "a piece record is two 32-bit words");

constexpr uint32_t kCrc32Ok = 0;
constexpr uint32_t kCrc32BadArgument = 273;  // 0x111
constexpr uint32_t kCrc32Mismatch = 546;     // 0x222

// The generator (x^32 + 0x04C11DB7) and the Barrett constant floor(x^64 / P)
// (x^32 + 0x04D101DF), each given by its low 32 bits.
constexpr uint32_t kCrc32Generator = 0x04C11DB7u;
constexpr uint32_t kCrc32Barrett = 0x04D101DFu;

// 273 for a null list or result, a count of 0, or a null address with a
// non-zero length. Empty pieces contribute nothing.
uint32_t crc32Buffers(const Crc32Piece* pieces, uint32_t count, uint32_t* result);
// 0 when the CRC equals `expected`, 546 when not, or crc32Buffers' error.
uint32_t checkCrc32Buffers(const Crc32Piece* pieces, uint32_t count, uint32_t expected);

// Single buffer, table form: 273 for a length of 0 or a null data or result.
uint32_t crc32Generate(const void* data, uint32_t length, uint32_t* result);
uint32_t crc32Check(const void* data, uint32_t length, uint32_t expected);

// Folds one piece into the running remainder (non-reflected domain).
// `factor` carries x^k of the last chunk folded (k = 8, 16 or 32) from chunk to
// chunk and piece to piece. The first chunk of the call is XORed with
// `firstWordXor`; with `first` set the remainder is taken as 0. With `last`
// set, returns the finished reflected CRC before the final XOR; otherwise the
// new remainder.
uint32_t crc32Update(const void* data, uint32_t length, uint32_t generator, uint32_t barrett, uint32_t remainder,
                     uint32_t firstWordXor, uint32_t* factor, bool last, bool first);

// Carry-less product a * b reduced modulo the generator (Barrett); the low 32
// bits are the remainder.
uint64_t crc32MulMod(uint32_t a, uint32_t b, uint32_t generator, uint32_t barrett);

}  // namespace zelto
