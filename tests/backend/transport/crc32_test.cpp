/*
 * Compares the CRC-32 routines with a slow bit-by-bit reference and with the well-known check
 * value 0xCBF43926 of "123456789". A message is handed over either as one buffer or as a list of
 * address and length pieces, and the result must not depend on where it is cut or how its pieces
 * are aligned. The lower layers are tested too: the modular multiplication against long division,
 * and the update step that passes a remainder and a folding factor from one piece to the next.
 */
#include "backend/transport/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace crc32_test {
namespace {

using zelto::Crc32Piece;

// The plain bitwise definition: reflected, init and final XOR all ones.
uint32_t reference(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    // Subtracting the low bit from 0 gives all ones or zero, so the polynomial is applied exactly
    // when the bit shifted out is 1.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Base 0 lets the variable hold decimal or 0x-prefixed hex. Without it the seed is fixed, so runs
// repeat the same messages.
uint64_t seed() {
  const char* s = std::getenv("ZP_TEST_SEED");
  return s ? std::strtoull(s, nullptr, 0) : 20261228;
}

// Each piece copied to its own buffer at a chosen misalignment.
struct Pieces {
  // list points into these buffers. When the outer vector grows it moves the inner ones, whose
  // heap blocks stay put, so earlier pointers remain valid. A copy of Pieces would still point
  // into the original's storage.
  std::vector<std::vector<uint8_t>> storage;
  std::vector<Crc32Piece> list;
  void add(const std::string& bytes, unsigned misalign) {
    storage.emplace_back(bytes.size() + 8, 0xA5);
    uint8_t* base = storage.back().data();
    // The bracketed term steps up to the next multiple of four: a base ending in 3 modulo 4 gives
    // (8 - 3) % 4 = 1. At most 3 bytes for that plus a misalignment of 3 stays inside the 8 spare
    // bytes.
    uint8_t* p = base + ((8 - reinterpret_cast<uintptr_t>(base) % 4) % 4) + misalign;
    std::memcpy(p, bytes.data(), bytes.size());
    list.push_back({p, static_cast<uint32_t>(bytes.size())});
  }
};

TEST(Crc32, CheckValueWhereverTheTextIsSplitAndPlaced) {
  const std::string text = "123456789";
  // Cuts 0 and 9 leave one piece empty, so the ends of the range test empty pieces at both
  // positions as well.
  for (size_t cut = 0; cut <= text.size(); ++cut)
    for (unsigned a = 0; a < 4; ++a)
      for (unsigned b = 0; b < 4; ++b) {
        Pieces p;
        p.add(text.substr(0, cut), a);
        p.add(text.substr(cut), b);
        uint32_t crc = 0;
        ASSERT_EQ(zelto::crc32Buffers(p.list.data(), 2, &crc), 0u);
        EXPECT_EQ(crc, 0xCBF43926u) << cut << " " << a << " " << b;
      }
}

TEST(Crc32, EmptyPiecesContributeNothing) {
  // The pieces of each list join to the same nine digits, so one expected value serves them all.
  const std::vector<std::vector<std::string>> lists = {
      {"1234", "", "56789"}, {"", "123456789"}, {"", "", "1234", "56789", ""}, {"123456789", ""}, {"1", "", "23456789"},
  };
  for (const auto& l : lists) {
    Pieces p;
    for (const auto& s : l) p.add(s, 1);
    uint32_t crc = 0;
    ASSERT_EQ(zelto::crc32Buffers(p.list.data(), static_cast<uint32_t>(p.list.size()), &crc), 0u);
    EXPECT_EQ(crc, 0xCBF43926u) << l.size();
    EXPECT_EQ(zelto::checkCrc32Buffers(p.list.data(), static_cast<uint32_t>(p.list.size()), 0xCBF43926u), 0u);
  }
  // Only empty pieces: the CRC of no bytes; a null address of length 0 is an empty piece.
  Crc32Piece empty[2] = {{"x", 0}, {nullptr, 0}};
  // Starting from 7 shows that 0 is really written as the result, not left over.
  uint32_t crc = 7;
  EXPECT_EQ(zelto::crc32Buffers(empty, 2, &crc), 0u);
  EXPECT_EQ(crc, 0u);
}

TEST(Crc32, BadArgumentsGive273AndWriteNothing) {
  Crc32Piece good{"123456789", 9};
  // The first piece is valid, so the bad second one must be caught without a partial result
  // reaching crc.
  Crc32Piece nullWithLength[2] = {{"12", 2}, {nullptr, 4}};
  uint32_t crc = 0xDEADBEEF;
  EXPECT_EQ(zelto::crc32Buffers(nullptr, 1, &crc), 273u);
  EXPECT_EQ(zelto::crc32Buffers(&good, 0, &crc), 273u);
  EXPECT_EQ(zelto::crc32Buffers(&good, 1, nullptr), 273u);
  EXPECT_EQ(zelto::crc32Buffers(nullWithLength, 2, &crc), 273u);
  EXPECT_EQ(crc, 0xDEADBEEFu);
  // The check passes the argument error 273 through; 546 is kept for a CRC that was computed and
  // differs.
  EXPECT_EQ(zelto::checkCrc32Buffers(&good, 0, 0xCBF43926u), 273u) << "not 546";
  EXPECT_EQ(zelto::checkCrc32Buffers(&good, 1, 0xCBF43927u), 546u);
}

TEST(Crc32, TableFormOfOneBuffer) {
  uint32_t crc = 0;
  EXPECT_EQ(zelto::crc32Generate("123456789", 9, &crc), 0u);
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(zelto::crc32Check("123456789", 9, 0xCBF43926u), 0u);
  EXPECT_EQ(zelto::crc32Check("123456789", 9, 0), 546u);
  // Here a length of 0 is an argument error, whereas crc32Buffers accepts an empty piece.
  EXPECT_EQ(zelto::crc32Generate("1", 0, &crc), 273u);
  EXPECT_EQ(zelto::crc32Generate(nullptr, 3, &crc), 273u);
  EXPECT_EQ(zelto::crc32Generate("1", 1, nullptr), 273u);
  EXPECT_EQ(zelto::crc32Check(nullptr, 3, 0), 273u);
  EXPECT_EQ(zelto::crc32Check("1", 0, 0), 273u);
}

TEST(Crc32, EveryLengthUpTo300FromEveryStartEqualsTheBitwiseReference) {
  // Sixteen starts cover every offset of the 16-, 8- and 4-byte steps; the
  // bytes differ from length to length so no step repeats another's input.
  std::vector<uint8_t> buffer(300 + 16 + 8);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 167 + 89 + (i >> 3));
  for (uint32_t length = 0; length <= 300; ++length)
    for (uint32_t start = 0; start < 16; ++start) {
      const uint8_t* at = buffer.data() + start;
      const std::string bytes(reinterpret_cast<const char*>(at), length);
      const uint32_t expected = reference(bytes);
      Crc32Piece one{at, length};
      uint32_t crc = 0;
      ASSERT_EQ(zelto::crc32Buffers(&one, 1, &crc), 0u);
      ASSERT_EQ(crc, expected) << length << " bytes from +" << start;
      // The same bytes as two pieces cut where the first ends off any step.
      const uint32_t cut = std::min(length, length * 5 / 11 + start % 3);
      // The minimum on the cut keeps length - cut from wrapping. For length 1 and start 2 the
      // formula gives 0 + 2, which is limited to 1 and leaves the second piece empty.
      Crc32Piece two[2] = {{at, cut}, {at + cut, length - cut}};
      ASSERT_EQ(zelto::crc32Buffers(two, 2, &crc), 0u);
      ASSERT_EQ(crc, expected) << length << " bytes from +" << start << " cut at " << cut;
      // Length 0 is left out because the one-buffer form refuses it with 273.
      if (length != 0) {
        ASSERT_EQ(zelto::crc32Generate(at, length, &crc), 0u);
        ASSERT_EQ(crc, expected) << length << " bytes from +" << start << ", one buffer";
      }
    }
}

TEST(Crc32, RandomMessagesInRandomPiecesEqualTheBitwiseReference) {
  std::mt19937_64 rng(seed());
  for (int m = 0; m < 4000; ++m) {
    std::string msg(rng() % 300, '\0');
    for (char& c : msg) c = static_cast<char>(rng());
    Pieces p;
    size_t at = 0;
    unsigned cuts = 1 + rng() % 8;
    for (unsigned k = 0; k < cuts; ++k) {
      // The last piece takes whatever remains, so the pieces join to the whole message. Earlier
      // ones are forced empty about one time in three. The + 1 allows the full remainder and
      // avoids a modulus of 0 when nothing is left.
      size_t len = k + 1 == cuts ? msg.size() - at : (rng() % 3 == 0 ? 0 : rng() % (msg.size() - at + 1));
      p.add(msg.substr(at, len), static_cast<unsigned>(rng() % 4));
      at += len;
    }
    uint32_t crc = 0;
    ASSERT_EQ(zelto::crc32Buffers(p.list.data(), static_cast<uint32_t>(p.list.size()), &crc), 0u);
    ASSERT_EQ(crc, reference(msg)) << "message " << m << " of " << msg.size() << " bytes in " << cuts << " pieces";
    if (!msg.empty()) {
      uint32_t one = 0;
      ASSERT_EQ(zelto::crc32Generate(msg.data(), static_cast<uint32_t>(msg.size()), &one), 0u);
      ASSERT_EQ(one, crc);
    }
  }
}

// Schoolbook: the full carry-less product, then long division by x^32 + P.
uint32_t schoolbook(uint32_t a, uint32_t b, uint32_t p) {
  uint64_t prod = 0;
  for (int i = 0; i < 32; ++i)
    if ((b >> i) & 1) prod ^= uint64_t{a} << i;
  const uint64_t poly = (uint64_t{1} << 32) | p;
  // Going from the top bit down matters: each XOR clears the current bit and changes only lower
  // ones. For a = 2 and b = 0x80000000 the product is bit 32 alone, and one step reduces it to p.
  for (int bit = 63; bit >= 32; --bit)
    if ((prod >> bit) & 1) prod ^= poly << (bit - 32);
  return static_cast<uint32_t>(prod);
}

TEST(Crc32, MulModEqualsTheSchoolbookProduct) {
  std::mt19937_64 rng(seed() + 1);
  // The edge values include zero, one, single high and low bits, all ones, and the 0x100 and
  // 0x10000 that also appear as folding factors in the update test.
  const uint32_t edges[] = {0, 1, 2, 0x80000000u, 0xFFFFFFFFu, 0x100u, 0x10000u, zelto::kCrc32Generator};
  for (uint32_t a : edges)
    for (uint32_t b : edges)
      EXPECT_EQ(static_cast<uint32_t>(zelto::crc32MulMod(a, b, zelto::kCrc32Generator, zelto::kCrc32Barrett)),
                schoolbook(a, b, zelto::kCrc32Generator))
          << a << " " << b;
  for (int i = 0; i < 20000; ++i) {
    uint32_t a = static_cast<uint32_t>(rng()), b = static_cast<uint32_t>(rng());
    ASSERT_EQ(static_cast<uint32_t>(zelto::crc32MulMod(a, b, zelto::kCrc32Generator, zelto::kCrc32Barrett)),
              schoolbook(a, b, zelto::kCrc32Generator))
        << a << " " << b;
  }
}

TEST(Crc32, UpdateCarriesTheFoldingFactorBetweenPieces) {
  // "12" folds as one halfword chunk: the factor left behind is x^16.
  alignas(4) const char text[] = "123456789";
  uint32_t factor = 0;
  // The first call starts from all ones and the second from the returned remainder. The same
  // factor variable has to go to both, since it links the two pieces.
  uint32_t rem = zelto::crc32Update(text, 2, zelto::kCrc32Generator, zelto::kCrc32Barrett, 0, 0xFFFFFFFFu, &factor,
                                    false, true);
  EXPECT_EQ(factor, 0x10000u);
  uint32_t fin = zelto::crc32Update(text + 2, 7, zelto::kCrc32Generator, zelto::kCrc32Barrett, rem, 0, &factor, true,
                                    false);
  // The update leaves out the final inversion, so the caller applies it.
  EXPECT_EQ(~fin, 0xCBF43926u);
  EXPECT_EQ(factor, 0x100u) << "the last chunk of \"3456789\" from an aligned+2 address is a byte";
}

}  // namespace
}  // namespace crc32_test
