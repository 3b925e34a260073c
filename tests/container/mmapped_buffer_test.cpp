// Byte sources and the cursor: the move table of seek and skip, the fail flag,
// integer assembly, and files on real paths (mapped read-only, descriptors
// closed in every case).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "container/mmapped_buffer.h"
#include "container/mmapped_reader.h"
#include "tests/container/archive_builder.h"

namespace mmapped_buffer_test {
namespace {

using container_test::openDescriptorCount;
using container_test::openDescriptorsOf;
using container_test::TempDir;
using mmapped::DataBuffer;
using mmapped::File;
using mmapped::MmappedReader;

// Callers keep the vector as a local declared before the reader, so the bytes outlive the cursor
// even if the source only borrows the pointer.
std::shared_ptr<MmappedReader> cursorOver(const std::vector<uint8_t>& bytes) {
  return std::make_shared<MmappedReader>(std::make_shared<DataBuffer>(bytes.data(), bytes.size()));
}

// A negative seek counts back from the end, so -1 on 10 bytes lands on 9. Landing inside clears
// the flag, landing exactly on the end leaves it as it was, and a move out of range stops at the
// nearer end, sets the flag and answers false.
TEST(MmappedReader, SeekAndSkipFollowTheMoveTable) {
  const std::vector<uint8_t> bytes(10, 0xAB);
  // The two extremes catch careless arithmetic: the most negative value has no positive
  // counterpart in int64_t, and the largest one added to a start of 4 overflows.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    bool isSeek;
    uint64_t start;
    // Set before the move, so that a row can tell a flag that was cleared or set from one that was
    // left alone.
    bool failBefore;
    int64_t arg;
    uint64_t position;
    bool fail;
    bool result;
  };
  // For skips from 4, a delta of 6 gives 10, the size, and succeeds; 7 would give 11, so the
  // cursor stops at 10 and the move fails.
  const Case cases[] = {
      {"seek -22 on 10 bytes", true, 5, false, -22, 0, true, false},
      {"seek -10: the start", true, 5, true, -10, 0, false, true},
      {"seek -1", true, 0, true, -1, 9, false, true},
      {"seek 0", true, 7, true, 0, 0, false, true},
      {"seek inside", true, 0, true, 9, 9, false, true},
      {"seek to the end keeps a set flag", true, 0, true, 10, 10, true, true},
      {"seek to the end keeps a clear flag", true, 0, false, 10, 10, false, true},
      {"seek past the end", true, 3, false, 11, 10, true, false},
      {"seek 2^62", true, 3, false, int64_t{1} << 62, 10, true, false},
      {"seek most negative", true, 3, false, kMin, 0, true, false},
      {"skip 0 keeps a set flag", false, 4, true, 0, 4, true, true},
      {"skip back to 0", false, 4, true, -4, 0, false, true},
      {"skip before 0", false, 4, false, -5, 0, true, false},
      {"skip to the end", false, 4, true, 6, 10, true, true},
      {"skip past the end", false, 4, false, 7, 10, true, false},
      {"skip the largest delta", false, 4, false, kMax, 10, true, false},
      {"skip the most negative delta", false, 4, false, kMin, 0, true, false},
  };
  for (const Case& c : cases) {
    // A new reader for each row, so no position or flag carries over from the row before.
    auto r = cursorOver(bytes);
    r->position = c.start;
    r->fail = c.failBefore;
    const bool got = c.isSeek ? r->seek(c.arg) : r->skip(c.arg);
    EXPECT_EQ(got, c.result) << c.what;
    EXPECT_EQ(r->position, c.position) << c.what;
    EXPECT_EQ(r->fail, c.fail) << c.what;
  }
}

// 22 bytes is the size of a ZIP end record without a comment. Stepping back by the whole size must
// land on 0 and count as a move inside, where one byte more would fail.
TEST(MmappedReader, SeekFromTheEndOnAnExactEndRecordSize) {
  const std::vector<uint8_t> bytes(22, 0);
  auto r = cursorOver(bytes);
  r->fail = true;
  EXPECT_TRUE(r->seek(-22));
  EXPECT_EQ(r->position, 0u);
  EXPECT_FALSE(r->fail);
}

TEST(MmappedReader, PeeksNeverReadOutsideTheSource) {
  const std::vector<uint8_t> bytes = {0x50, 0x4B, 0x05, 0x06, 0x11, 0x22, 0x33};
  auto r = cursorOver(bytes);
  uint32_t v = 0;
  ASSERT_TRUE(r->peekU32(v));
  // The first byte is the lowest in little-endian order, so 50 4B 05 06 becomes 0x06054b50; with
  // littleEndian off the same bytes read in file order.
  EXPECT_EQ(v, 0x06054b50u);
  r->littleEndian = false;
  ASSERT_TRUE(r->peekU32(v));
  EXPECT_EQ(v, 0x504B0506u);
  r->littleEndian = true;

  r->position = 4;  // three bytes left
  // A marker value, so that a partial write by the failing peek would show.
  v = 0xDEADBEEF;
  EXPECT_FALSE(r->peekU32(v));
  EXPECT_TRUE(r->fail);
  EXPECT_EQ(v, 0xDEADBEEFu);  // not written
  EXPECT_EQ(r->position, 4u);
  uint16_t h = 0;
  EXPECT_TRUE(r->peekU16(h));  // an integer peek clears the flag
  EXPECT_EQ(h, 0x2211u);
  EXPECT_FALSE(r->fail);
  r->position = 3;
  EXPECT_TRUE(r->peekU32(v));  // exactly four left
  EXPECT_EQ(v, 0x33221106u);
  uint64_t w = 0;
  // Eight bytes are wanted and four are left. The flag this raises is cleared by hand below, so
  // that the byte peek has to set it again itself.
  EXPECT_FALSE(r->peekU64(w));

  uint8_t out[8] = {};
  r->position = 5;
  r->fail = false;
  EXPECT_FALSE(r->peek(out, 3));
  EXPECT_TRUE(r->fail);
  EXPECT_EQ(r->position, 5u);
  EXPECT_TRUE(r->peek(out, 2));  // a byte peek leaves the flag
  EXPECT_TRUE(r->fail);
  EXPECT_EQ(out[0], 0x22);
  EXPECT_EQ(out[1], 0x33);
  // A read moves the cursor, from 5 to the end at 7, where a peek leaves it. The failing readU64
  // after it must not move it at all.
  EXPECT_TRUE(r->readBytes(out, 2));
  EXPECT_EQ(r->position, 7u);
  EXPECT_FALSE(r->readU64(w));
  EXPECT_EQ(r->position, 7u);

  std::vector<uint8_t> vec;
  r->position = 0;
  EXPECT_TRUE(r->readResized(vec, 7));
  EXPECT_EQ(vec, bytes);
  EXPECT_FALSE(r->readResized(vec, 1));
  // The vector held seven bytes starting with 0x50. After the failed read it has the requested
  // size and a zero, so old content does not survive a failure.
  EXPECT_EQ(vec, std::vector<uint8_t>{0});
  std::string s;
  EXPECT_TRUE(r->readString(s));  // empty: nothing to read
  // The string's current length is the number of bytes asked for; one byte at the end of the
  // source is too many.
  s.assign(1, 'x');
  EXPECT_FALSE(r->readString(s));
}

// With no bytes, position 0 is both start and end: a peek of nothing and seek(0) succeed, while
// one byte or one step further fails.
TEST(MmappedReader, ASourceWithoutBytesReadsAsEmpty) {
  MmappedReader none;
  uint8_t out[1];
  EXPECT_TRUE(none.peek(out, 0));
  EXPECT_FALSE(none.fail);
  uint16_t h;
  EXPECT_FALSE(none.peekU16(h));
  EXPECT_TRUE(none.fail);
  EXPECT_TRUE(none.seek(0));
  EXPECT_FALSE(none.seek(1));

  // A null pointer with a size: the size is not believed.
  MmappedReader nullData(std::make_shared<DataBuffer>(nullptr, 100));
  EXPECT_FALSE(nullData.peek(out, 1));
  EXPECT_FALSE(nullData.seek(50));
  EXPECT_EQ(nullData.position, 0u);

  const uint8_t byte = 1;
  EXPECT_FALSE(DataBuffer(nullptr, 4).isValid());
  EXPECT_FALSE(DataBuffer(&byte, 0).isValid());
  EXPECT_TRUE(DataBuffer(&byte, 1).isValid());
  EXPECT_EQ(DataBuffer(&byte, 1).path(), "");
}

class FileTest : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so each one starts with its own
  // directory.
  TempDir dir;
};

TEST_F(FileTest, MissingEmptyAndDirectoryPathsAreInvalidAndLeaveNoDescriptor) {
  ASSERT_FALSE(dir.path.empty());
  // A baseline, since the process already holds descriptors of its own; the count is compared
  // again once the three File objects are gone.
  const int before = openDescriptorCount();
  const std::string missing = dir.file("missing");
  const std::string empty = dir.write("empty", {});
  const std::string sub = dir.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  {
    File m(missing, false);
    EXPECT_FALSE(m.isValid());
    EXPECT_EQ(m.fd(), -1);
    File d(sub, false);
    EXPECT_FALSE(d.isValid());
    EXPECT_EQ(d.fd(), -1);
    // Opening a directory read-only succeeds on POSIX systems, so the descriptor has to be closed
    // again when the path turns out not to be a regular file.
    EXPECT_EQ(openDescriptorsOf(sub), 0);
    File e(empty, false);
    EXPECT_FALSE(e.isValid());  // nothing to map
    EXPECT_EQ(e.size(), 0u);
    EXPECT_EQ(e.data(), nullptr);
  }
  EXPECT_EQ(openDescriptorsOf(empty), 0);
  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_FALSE(container_test::openDescriptorsOf(missing) > 0);
  struct stat st {};
  EXPECT_NE(stat(missing.c_str(), &st), 0);  // a read-only File creates nothing
}

TEST_F(FileTest, AWritableFileIsCreatedPrivateAndSizedButNotMapped) {
  const std::string path = dir.file("w");
  {
    File f(path, true);
    EXPECT_NE(f.fd(), -1);
    EXPECT_TRUE(f.writable());
    EXPECT_FALSE(f.isValid());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(openDescriptorsOf(path), 1);
    // open again on the open, unmapped file: the old descriptor is closed
    EXPECT_TRUE(f.open(true, 300));
    EXPECT_EQ(openDescriptorsOf(path), 1);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 300);
    // Cuts the 300 bytes reserved by open down to the 200 in use and ends write access.
    f.finishWrite(200);
    EXPECT_FALSE(f.writable());
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 200);
    // reset opens it read-only and maps what is there now, without a second descriptor
    EXPECT_TRUE(f.reset(false));
    EXPECT_TRUE(f.isValid());
    EXPECT_EQ(f.size(), 200u);
    EXPECT_EQ(openDescriptorsOf(path), 1);
    EXPECT_TRUE(f.close());
    EXPECT_TRUE(f.close());
    EXPECT_EQ(openDescriptorsOf(path), 0);
  }
  File ro(path, false);
  EXPECT_FALSE(ro.open(false, 100));  // a size needs write access
  // The refused open leaves the descriptor from the constructor in place, hence one and not zero.
  EXPECT_EQ(openDescriptorsOf(path), 1);
}

TEST_F(FileTest, AReadOnlyFileIsMappedAndFollowsItsContent) {
  std::vector<uint8_t> bytes = container_test::pattern(5000, 3);
  const std::string path = dir.write("r", bytes);
  File f(path, false);
  ASSERT_TRUE(f.isValid());
  EXPECT_EQ(f.path(), path);
  ASSERT_EQ(f.size(), bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(f.data(), f.data() + f.size()), bytes);
  EXPECT_FALSE(f.open(false, 0));  // open and mapped already

  bytes.resize(9000, 0x5A);
  // The file grows from 5000 to 9000 bytes while the old mapping is live; reset has to map it anew
  // to show the new size.
  dir.write("r", bytes);
  ASSERT_TRUE(f.reset(false));
  ASSERT_EQ(f.size(), bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(f.data(), f.data() + f.size()), bytes);
  EXPECT_EQ(openDescriptorsOf(path), 1);
  EXPECT_FALSE(f.reset(true));  // not writable: the mapping stays
  EXPECT_TRUE(f.isValid());

  File moved(std::move(f));
  EXPECT_TRUE(moved.isValid());
  // Reading the moved-from object is intended here: it must own no mapping, path or descriptor, or
  // both objects would release the same ones.
  EXPECT_FALSE(f.isValid());
  EXPECT_EQ(f.path(), "");
  EXPECT_EQ(f.fd(), -1);
  EXPECT_TRUE(moved.unmap());
  EXPECT_FALSE(moved.unmap());
  EXPECT_FALSE(moved.isValid());
  // Unmapping gives up the memory only; the descriptor stays open in the new owner.
  EXPECT_EQ(openDescriptorsOf(path), 1);
}

TEST_F(FileTest, PageRangesLieInsideTheMapping) {
  const int64_t p = File::pageSize();
  ASSERT_GT(p, 0);
  const uint64_t page = static_cast<uint64_t>(p);
  // Three whole pages and ten bytes, so the last page is partly filled and never counts as a whole
  // one.
  const std::vector<uint8_t> bytes = container_test::pattern(3 * page + 10, 9);
  File f(dir.write("pages", bytes), false);
  ASSERT_TRUE(f.isValid());
  struct Case {
    uint64_t offset, length;
    uint64_t start, length_out;  // in bytes from data; length 0: the default region
  };
  // The start rounds up to a page and the end rounds down. With 4096-byte pages the first row
  // covers 100 to 8392, which leaves 4096 to 8192, one page.
  const Case cases[] = {
      {100, 2 * page + 100, page, page},
      {0, page - 1, 0, 0},
      {0, page, 0, page},
      {page, 10 * page, page, 2 * page},          // cut at the mapping's end
      {3 * page + 10, page, 0, 0},                // starts at the end
      {1, ~uint64_t{0}, page, 2 * page},          // a length that would wrap
      {~uint64_t{0} - 5, 100, 0, 0},              // an offset far past the end
  };
  for (const Case& c : cases) {
    const File::Region r = f.pageAlignedRange(c.offset, c.length);
    EXPECT_EQ(r.length, c.length_out) << c.offset << "+" << c.length;
    // An empty range has a null pointer, not one into the mapping.
    const uint8_t* want = c.length_out ? f.data() + c.start : nullptr;
    EXPECT_EQ(r.data, want) << c.offset;
  }
  // Pages given back read again from the file.
  EXPECT_TRUE(mmapped::stub_return_zero(f, 0, bytes.size()));
  EXPECT_EQ(std::vector<uint8_t>(f.data(), f.data() + f.size()), bytes);
  EXPECT_FALSE(mmapped::stub_return_zero(f, -1, page));
  // An offset of 1 is not on a page boundary, so it is refused, as are a negative offset and a
  // file that is not mapped.
  EXPECT_FALSE(mmapped::stub_return_zero(f, 1, page));
  File unmapped(dir.file("none"), true);
  EXPECT_FALSE(mmapped::stub_return_zero(unmapped, 0, page));
}

}  // namespace
}  // namespace mmapped_buffer_test
