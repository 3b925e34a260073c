/*
 * Drives BinaryBuffer over small local arrays and watches four things: the returned bool, the
 * distance of the cursor from the base, the bytes touched and the error lines held by a log
 * capture. Fields occupy multiples of eight bytes, and a transfer that does not fit is refused
 * with the cursor left in place. A buffer built without memory counts sizes instead, so one writer
 * can run twice: first to learn the size, then to fill a block of that size. The last test covers
 * the bounded copy helper safeMemcpy.
 */
#include "backend/transport/binary_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/ormand_log_capture.h"

namespace binary_buffer_test {
namespace {

using zelto::BinaryBuffer;

const char* kOverflow = " <E> BinaryBuffer Overflow occurred! Current addr in the buffer: ";

// The subtraction is unsigned, so a cursor in front of the base would come out as a huge number,
// not a negative one.
uintptr_t offsetOf(const BinaryBuffer& b) {
  return reinterpret_cast<uintptr_t>(b.getBufferCursor()) - reinterpret_cast<uintptr_t>(b.getBufferBase());
}

TEST(BinaryBuffer, FieldsArePaddedAndPaddingIsLeftAlone) {
  std::vector<uint8_t> mem(32, 0xEE);
  BinaryBuffer b(mem.size(), mem.data(), 0);
  uint8_t one = 1;
  uint32_t four = 0x04030201;
  // The single byte takes bytes 0 to 7, so the four-byte field starts at 8 and the cursor ends at
  // 16. The 0xEE fill shows which bytes were not written.
  ASSERT_TRUE(b.write(1, &one));
  ASSERT_TRUE(b.write(4, &four));
  EXPECT_EQ(offsetOf(b), 16u);
  EXPECT_EQ(mem[0], 1);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(mem[i], 0xEE) << i;
  // The word keeps the machine's byte order: on a little-endian host 0x04030201 puts 1 at byte 8
  // and 4 at byte 11.
  EXPECT_EQ(mem[8], 1);
  EXPECT_EQ(mem[11], 4);
  for (int i = 12; i < 16; ++i) EXPECT_EQ(mem[i], 0xEE) << i;
}

TEST(BinaryBuffer, AnInitialOffsetCountsAgainstTheSize) {
  zp_test::OrmandLogCapture log(1);
  std::vector<uint64_t> mem = {1, 2, 3};
  // Size 24 is measured from the base, not from the offset. Starting at 8 leaves room for mem[1]
  // and mem[2]; a third read would end at 32 and is refused without touching v.
  BinaryBuffer b(24, mem.data(), 8);
  uint64_t v = 0;
  EXPECT_TRUE(b.read(8, &v));
  EXPECT_EQ(v, 2u);
  EXPECT_TRUE(b.read(8, &v));
  EXPECT_EQ(v, 3u);
  EXPECT_FALSE(b.read(8, &v));
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(log.count(kOverflow), 1u);
  EXPECT_EQ(offsetOf(b), 24u) << "a refused transfer leaves the cursor";
}

TEST(BinaryBuffer, CountingModeAddsPaddedSizes) {
  BinaryBuffer c(5);
  EXPECT_TRUE(c.isCounting());
  EXPECT_TRUE(c.write(3, nullptr)) << "the source is not looked at";
  EXPECT_TRUE(c.write(9, "123456789"));
  // 32 is 8 for the starting 5, 8 for the three bytes and 16 for the nine.
  EXPECT_EQ(c.getBufferSize(), 32u);
  uint64_t v;
  // With no memory behind the buffer there is nothing to read or reserve, and neither refused call
  // adds to the count.
  EXPECT_FALSE(c.read(8, &v));
  void* at = &v;
  EXPECT_FALSE(c.reserveInPlace(8, &at));
  uint64_t len = 20;
  // A null result is not a failure here: the tag, the length word and the 20 bytes padded to 24
  // have all been counted. Callers must accept null in a counting pass.
  EXPECT_EQ(c.transferTagged(1, 0xBE990034, &len), nullptr);
  EXPECT_EQ(c.getBufferSize(), 32u + 8 + 8 + 24);
  c.skip(3);
  EXPECT_EQ(c.getBufferSize(), 75u) << "skip is unpadded";
}

TEST(BinaryBuffer, WriteNeedsASourceAndReadMayStepOver) {
  std::vector<uint64_t> mem = {7, 8};
  BinaryBuffer b(16, mem.data(), 0);
  // The refused write does not move the cursor. The null read then steps over the 7, which is why
  // the last read finds the 8.
  EXPECT_FALSE(b.write(8, nullptr));
  EXPECT_TRUE(b.read(8, nullptr));
  uint64_t v = 0;
  EXPECT_TRUE(b.read(0, &v)) << "nothing to read, nothing moved";
  EXPECT_TRUE(b.read(8, &v));
  EXPECT_EQ(v, 8u);
}

TEST(BinaryBuffer, MagicMismatchAndShortBufferAreLogged) {
  zp_test::OrmandLogCapture log(1);
  uint64_t tag = 0xBE990035;
  BinaryBuffer b(8, &tag, 0);
  EXPECT_FALSE(b.checkMagic(0xBE990034));
  EXPECT_TRUE(log.contains(" <E> Magic check failed. Expecting be990034 got be990035\n"));
  log.clear();
  uint32_t small = 0;
  // Four bytes cannot hold the eight-byte magic field. The read is refused first and logs the
  // overflow, then the comparison reports the value as 0, hence two lines in that order.
  BinaryBuffer s(4, &small, 0);
  EXPECT_FALSE(s.checkMagic(0xBE990034));
  auto texts = log.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind(kOverflow, 0), 0u);
  EXPECT_EQ(texts[1], " <E> Magic check failed. Expecting be990034 got 0\n");
  BinaryBuffer again(8, &tag, 0);
  EXPECT_TRUE(again.checkMagic(0xBE990035));
}

TEST(BinaryBuffer, ReadSizeKeepsTheLowWordOfAWideValue) {
  zp_test::OrmandLogCapture log(2);
  // 0x100000005 is 2^32 + 5, so the low 32 bits are 5. The call still returns true; the warning in
  // the log is the sole sign that the upper half was dropped.
  uint64_t v = 0x100000005ull;
  BinaryBuffer b(8, &v, 0);
  size_t n = 0;
  EXPECT_TRUE(b.readSize(&n));
  EXPECT_EQ(n, 5u);
  EXPECT_TRUE(log.contains(" <W> size_t being trucated, value is probably INVALID. d=5\n"));
}

TEST(BinaryBuffer, ATaggedSectionLongerThanTheRestFails) {
  zp_test::OrmandLogCapture log(1);
  // Tag and length use 16 of the 32 bytes. A length of 17 pads to 24 and cannot fit in the
  // remaining 16, yet len has already been set from the buffer. A length of 16 fits exactly and
  // ends at 32.
  std::vector<uint64_t> mem = {0x1234, 17, 0, 0};
  BinaryBuffer b(32, mem.data(), 0);
  uint64_t len = 0;
  EXPECT_EQ(b.transferTagged(0, 0x1234, &len), nullptr);
  EXPECT_EQ(len, 17u);
  EXPECT_EQ(log.count(kOverflow), 1u);
  mem[1] = 16;
  BinaryBuffer ok(32, mem.data(), 0);
  EXPECT_EQ(ok.transferTagged(0, 0x1234, &len), &mem[2]);
  EXPECT_EQ(offsetOf(ok), 32u);
}

TEST(BinaryBuffer, TwoPassWritingThenReadingBack) {
  // Both passes must make the same calls in the same order, or the counted size would not match
  // the written one. The copy is guarded because the counting pass gets a null region.
  auto writer = [](BinaryBuffer& b) {
    uint64_t len = 5;
    void* region = nullptr;
    bool ok = b.writeMagic(0xBE990034) && b.writeSize(42) && b.writeString("graph_a") && b.writeString("");
    region = b.transferTagged(1, 0xBE990035, &len);
    if (region) std::memcpy(region, "hello", 5);
    return ok;
  };
  BinaryBuffer count(0);
  ASSERT_TRUE(writer(count));
  // In order: magic, size, "graph_a" as a length word plus seven characters padded to eight, the
  // empty string as a bare length word, tag, section length, and five bytes padded to eight. That
  // makes 64.
  ASSERT_EQ(count.getBufferSize(), 8u + 8 + 16 + 8 + 8 + 8 + 8);
  std::vector<uint8_t> mem(count.getBufferSize());
  BinaryBuffer w(mem.size(), mem.data(), 0);
  ASSERT_TRUE(writer(w));
  EXPECT_EQ(offsetOf(w), mem.size());

  PexilBinaryBuffer r(mem.size(), mem.data(), 0);
  size_t n = 0;
  // Both strings start with text so that reading the empty one has to clear e, not merely leave it
  // alone.
  std::string a = "old", e = "old";
  uint64_t len = 0;
  ASSERT_TRUE(r.checkMagic(0xBE990034));
  ASSERT_TRUE(r.readSize(&n));
  ASSERT_TRUE(r.readString(a));
  ASSERT_TRUE(r.readString(e));
  void* region = r.transferTagged(0, 0xBE990035, &len);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(n, 42u);
  EXPECT_EQ(a, "graph_a");
  EXPECT_EQ(e, "");
  EXPECT_EQ(std::string(static_cast<char*>(region), len), "hello");
}

TEST(BinaryBuffer, MoveConstructionRewindsAndMoveAssignmentKeepsThePosition) {
  std::vector<uint64_t> mem = {1, 2, 3};
  BinaryBuffer src(24, mem.data(), 8);
  // Construction takes over memory and size but starts again at the base, although src stood at 8.
  // The source is left with size 0 and null pointers.
  BinaryBuffer moved(std::move(src));
  EXPECT_EQ(offsetOf(moved), 0u);
  EXPECT_EQ(moved.getBufferSize(), 24u);
  EXPECT_EQ(src.getBufferSize(), 0u);
  EXPECT_EQ(src.getBufferBase(), nullptr);
  EXPECT_EQ(src.getBufferCursor(), nullptr);

  BinaryBuffer src2(24, mem.data(), 16);
  BinaryBuffer target(0);
  // Assignment, unlike construction, carries the cursor over, so the read at the end of the test
  // gets mem[2], which is 3.
  target = std::move(src2);
  EXPECT_EQ(offsetOf(target), 16u);
  EXPECT_EQ(src2.getBufferCursor(), nullptr);
  BinaryBuffer& self = target;
  target = std::move(self);
  EXPECT_EQ(offsetOf(target), 16u) << "self-assignment does nothing";
  uint64_t v = 0;
  EXPECT_TRUE(target.read(8, &v));
  EXPECT_EQ(v, 3u);
}

// Lengths near 2^64 pad to 0: they must not fit, in either mode, and a refused
// length never reaches an allocation.
TEST(BinaryBuffer, LengthsThatWrapArePaddedNowhere) {
  zp_test::OrmandLogCapture log(1);
  // Rounding up adds 7 before clearing the low bits. 2^64 - 7 is the smallest length for which
  // that sum wraps to 0, and 2^64 - 1 wraps to 6, which also rounds down to 0.
  for (uint64_t n : {~0ull, ~0ull - 6}) {
    log.clear();
    std::vector<uint64_t> mem(4, 0);
    BinaryBuffer b(32, mem.data(), 0);
    void* at = nullptr;
    EXPECT_FALSE(b.write(n, mem.data()));
    EXPECT_FALSE(b.read(n, mem.data()));
    EXPECT_FALSE(b.reserveInPlace(n, &at));
    EXPECT_TRUE(b.wouldOverflow(n));
    EXPECT_EQ(offsetOf(b), 0u);
    BinaryBuffer c(0);
    EXPECT_FALSE(c.write(n, nullptr));
    EXPECT_EQ(c.getBufferSize(), 0u);
    uint64_t len = n;
    BinaryBuffer t(32, mem.data(), 0);
    EXPECT_EQ(t.transferTagged(1, 9, &len), nullptr);
    mem[0] = 9;
    mem[1] = n;
    BinaryBuffer r(32, mem.data(), 0);
    EXPECT_EQ(r.transferTagged(0, 9, &len), nullptr);
    // Seven refusals per length: four on b, one on the counting buffer, and one for each tagged
    // transfer. The log is cleared at the top of the loop, so the count starts afresh.
    EXPECT_EQ(log.count(kOverflow), 7u) << n;
  }
}

TEST(BinaryBuffer, ACursorOutsideTheBufferFitsNothing) {
  zp_test::OrmandLogCapture log(1);
  std::vector<uint64_t> mem(4, 0);
  uint64_t v = 0;
  BinaryBuffer past(32, mem.data(), 0);
  // skip makes no bounds check, so it can leave the cursor at 40 in a buffer of 32. The later
  // calls have to notice that themselves.
  past.skip(40);
  EXPECT_FALSE(past.read(0, &v)) << "even nothing";
  EXPECT_FALSE(past.write(8, &v));
  EXPECT_TRUE(past.wouldOverflow(0));
  BinaryBuffer before(32, mem.data(), 0);
  // The amount wraps to -8. An eight-byte field from there would end exactly at the base, so
  // checking the end of the field alone would let it through.
  before.skip(~0ull - 7);  // 8 bytes before the base
  EXPECT_FALSE(before.read(8, &v));
  EXPECT_FALSE(before.write(8, &v));
  BinaryBuffer atEnd(32, mem.data(), 32);
  EXPECT_TRUE(atEnd.read(0, &v)) << "an empty field at the very end fits";
  EXPECT_FALSE(atEnd.read(1, &v));
}

TEST(BinaryBuffer, ReadStringChecksTheLengthBeforeItAllocates) {
  zp_test::OrmandLogCapture log(1);
  // One length far beyond the buffer, and one just a byte more than the 16 that remain after the
  // length word.
  for (uint64_t n : {uint64_t{0xFFFFFFF0u}, uint64_t{17}}) {
    std::vector<uint64_t> mem = {n, 0x6867666564636261ull, 0x706f6e6d6c6b6a69ull};
    BinaryBuffer b(24, mem.data(), 0);
    std::string s = "kept";
    EXPECT_FALSE(b.readString(s)) << n;
    EXPECT_EQ(s, "kept");
    EXPECT_EQ(offsetOf(b), 8u) << "only the length was read";
  }
  std::vector<uint64_t> mem = {16, 0x6867666564636261ull, 0x706f6e6d6c6b6a69ull};
  BinaryBuffer b(24, mem.data(), 0);
  std::string s;
  EXPECT_TRUE(b.readString(s));
  EXPECT_EQ(s, "abcdefghijklmnop");
}

TEST(BinaryBuffer, WouldOverflowIsUnpadded) {
  zp_test::OrmandLogCapture log(1);
  std::vector<uint8_t> mem(12);
  BinaryBuffer b(12, mem.data(), 0);
  // Padding would turn 12 into 16 and refuse it. The check compares the plain byte count, and the
  // accepted query logs nothing.
  EXPECT_FALSE(b.wouldOverflow(12));
  EXPECT_TRUE(b.wouldOverflow(13));
  EXPECT_EQ(log.count(kOverflow), 1u);
}

TEST(SafeMemcpy, CopiesTheSmallerSizeAndNothingForNullOrZero) {
  char dst[8] = "-------";
  struct Case {
    void* d;
    size_t ds;
    const void* s;
    size_t ss;
    size_t copied;
  } cases[] = {
      {dst, 8, "abc", 3, 3}, {dst, 2, "xyz", 3, 2}, {nullptr, 8, "abc", 3, 0},
      {dst, 0, "abc", 3, 0}, {dst, 8, nullptr, 3, 0}, {dst, 8, "abc", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(safeMemcpy(c.d, c.ds, c.s, c.ss), c.copied);
  // The cases share dst and run in order: "abc" goes in, then "xy" overwrites its first two bytes,
  // and the other four copy nothing.
  EXPECT_EQ(std::string(dst, 4), "xyc-");
}

}  // namespace
}  // namespace binary_buffer_test
