#include "backend/objects/elf_header_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/support/ormand_log_capture.h"

namespace elf_header_reader_test {
namespace {

// A temporary file of the given bytes, removed at the end of the test.
struct TempFile {
  std::string path;
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    char name[] = "/tmp/elf_header_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    path = name;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

std::vector<uint8_t> header(uint8_t cls, size_t size, uint32_t flagsAt, uint32_t flags) {
  std::vector<uint8_t> b(size, 0xEE);
  if (size >= 5) {
    b[0] = 0x7F;
    b[1] = 'E';
    b[2] = 'L';
    b[3] = 'F';
    b[4] = cls;
  }
  for (int i = 0; i < 4 && flagsAt + i < size; ++i) b[flagsAt + i] = static_cast<uint8_t>(flags >> (8 * i));
  return b;
}

TEST(ElfHeaderReader, Cases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool valid;
    uint8_t cls;
    uint32_t flags;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"10 bytes", header(1, 10, 36, 0), false, 0, 0,
       {" <W> Reached EOF while reading ELF header: read 10 bytes, need at least 16 bytes\n",
        " <W> ELF header is truncated: read 10 bytes, need at least 16 bytes for e_ident\n"}},
      {"ELF32 of 52 bytes", header(1, 52, 36, 0x00000073), true, 1, 0x73, {}},
      {"ELF64 of 60 bytes", header(2, 60, 48, 0x1234), false, 0, 0,
       {" <W> ELF64 header is truncated: read 60 bytes, need at least 64 bytes\n"}},
      {"class 3", header(3, 64, 48, 1), false, 0, 0, {}},
      {"longer than 64 bytes", header(2, 200, 48, 0xA1B2C3D4), true, 2, 0xA1B2C3D4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zp_test::OrmandLogCapture log(5);
    TempFile f(c.bytes);
    ElfHeaderReader r;
    EXPECT_EQ(r.open(f.path), c.valid);
    EXPECT_EQ(r.isValid(), c.valid);
    EXPECT_EQ(r.getElfClass(), c.cls);
    EXPECT_EQ(r.getFlags(), c.flags);
    EXPECT_EQ(log.texts(), c.lines);
  }
}

TEST(ElfHeaderReader, ReopenedOnAMissingFile) {
  zp_test::OrmandLogCapture log(5);
  TempFile f(header(1, 52, 36, 0x42));
  ElfHeaderReader r;
  ASSERT_TRUE(r.open(f.path));
  EXPECT_EQ(r.getFlags(), 0x42u);
  EXPECT_FALSE(r.open("/nonexistent/dir/libpkg.so"));
  EXPECT_FALSE(r.isValid());
  EXPECT_EQ(r.getFlags(), 0u);
  EXPECT_EQ(r.getElfClass(), 0);
  EXPECT_TRUE(log.contains(" <W> Failed to open ELF file: /nonexistent/dir/libpkg.so\n"));
}

TEST(ElfHeaderReader, FromMemory) {
  const std::vector<uint8_t> h = header(1, 52, 36, 7);
  ElfHeaderReader r;
  EXPECT_TRUE(r.openFromMemory(h.data(), 52));
  EXPECT_EQ(r.getFlags(), 7u);
  zp_test::OrmandLogCapture log(5);
  EXPECT_FALSE(r.openFromMemory(h.data(), 51));
  EXPECT_TRUE(log.contains(" <W> ELF32 header is truncated: read 51 bytes, need at least 52 bytes\n"));
  EXPECT_FALSE(r.openFromMemory(h.data(), 0x80000000u));  // negative as a signed length
  EXPECT_EQ(r.getFlags(), 0u);
  std::vector<uint8_t> notElf = h;
  notElf[1] = 'X';
  EXPECT_FALSE(r.openFromMemory(notElf.data(), 52));
}

}  // namespace
}  // namespace elf_header_reader_test
