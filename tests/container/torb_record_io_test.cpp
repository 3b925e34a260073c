// Record IO on real files in a temporary directory: the archive-stream writer
// lays down the golden local header, the temp-file writer stages its bytes
// beside the archive and copies them in, names that leave the directory are
// refused, files already there are left alone, failing streams answer false, and no
// descriptor stays open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <streambuf>
#include <string>
#include <vector>

#include "container/torb_record_io.h"
#include "tests/container/archive_builder.h"

namespace torb_record_io_test {
namespace {

using container_test::openDescriptorCount;
using container_test::openDescriptorsOf;
using container_test::fileBytes;
using container_test::pattern;
using container_test::TempDir;
using TorbContainer::TorbRecordIOReader;
using TorbContainer::TorbRecordIOWriter;

// The staging files in a directory: torb_record_<name>_XXXXXX.tmp.
std::vector<std::string> stagedFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("torb_record_")) names.push_back(n);
  }
  return names;
}

// Whether `path` is a staging file of the record `name` in `dir`: the fixed
// prefix, six unique characters, ".tmp".
bool isStagingPath(const std::string& path, const std::string& dir, const std::string& name) {
  const std::string head = dir + "/torb_record_" + name + "_";
  return path.size() == head.size() + 10 && path.starts_with(head) && path.ends_with(".tmp");
}

class RecordIOTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path.empty()); }
  TempDir dir;
};

TEST_F(RecordIOTest, ArchiveStreamWriterLaysDownTheGoldenLocalHeader) {
  const std::string path = dir.file("a.torb");
  const std::vector<uint8_t> data = pattern(100, 1);
  const int before = openDescriptorCount();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto file = std::make_shared<mmapped::File>(path, true);
    TorbRecordIOWriter w("model", &out, file, 64);
    EXPECT_EQ(w.headerPosition(), 0u);
    EXPECT_EQ(w.padding(), 49u);
    EXPECT_EQ(w.offset(), 128u);
    EXPECT_EQ(w.alignment(), 64u);
    EXPECT_TRUE(w.write(data.data(), 0));
    EXPECT_TRUE(w.write(data.data(), 60));
    EXPECT_TRUE(w.write(data.data() + 60, 40));
    EXPECT_EQ(w.size(), 100u);
    // the bytes, read back through the re-mapped archive file
    const uint8_t* p = w.data();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 100), data);
    EXPECT_EQ(w.data(), p);  // not dirty: no new mapping
    w.finalize();
    EXPECT_EQ(static_cast<long>(out.tellp()), 228);  // back at the end
    w.finalize();                                    // once only
    EXPECT_EQ(static_cast<long>(out.tellp()), 228);
    EXPECT_FALSE(w.failed());
    out.close();
    // one descriptor: the archive file's mapping
    EXPECT_EQ(openDescriptorsOf(path), 1);
  }
  EXPECT_EQ(openDescriptorCount(), before);
  const std::vector<uint8_t> bytes = fileBytes(path);
  ASSERT_EQ(bytes.size(), 228u);
  const std::vector<uint8_t> golden = container_test::torbArchive({{"model", data, 64}}).b;
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 128),
            std::vector<uint8_t>(golden.begin(), golden.begin() + 128));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 128, bytes.end()), data);
}

TEST_F(RecordIOTest, HeaderRoomAndPadding) {
  struct Case {
    uint32_t start;
    size_t nameLength;
    uint32_t alignment;
    uint32_t padding, offset;
  };
  const Case cases[] = {
      {0, 5, 64, 49, 128}, {0, 54, 64, 0, 128}, {10, 5, 1, 0, 89}, {3, 1, 8, 2, 80}, {0, 1, 4096, 4021, 4096},
  };
  for (const Case& c : cases) {
    std::ofstream out(dir.file("h"), std::ios::binary | std::ios::trunc);
    out << std::string(c.start, 'p');
    TorbRecordIOWriter w(std::string(c.nameLength, 'n'), &out, nullptr, c.alignment);
    EXPECT_EQ(w.headerPosition(), c.start) << c.nameLength;
    EXPECT_EQ(w.padding(), c.padding) << c.nameLength << " " << c.alignment;
    EXPECT_EQ(w.offset(), c.offset) << c.nameLength << " " << c.alignment;
    EXPECT_EQ(static_cast<uint32_t>(out.tellp()), c.offset);
    EXPECT_EQ(w.data(), nullptr);  // no archive file
    EXPECT_FALSE(w.releaseRange(nullptr, 1));
  }
  std::ofstream out(dir.file("z"), std::ios::binary | std::ios::trunc);
  TorbRecordIOWriter zero("model", &out, nullptr, 0);  // no alignment: nothing to divide by
  EXPECT_TRUE(zero.failed());
  EXPECT_FALSE(zero.write(reinterpret_cast<const uint8_t*>("x"), 1));
}

TEST_F(RecordIOTest, TempFileWriterStagesAndCommits) {
  const std::string outDir = dir.file("out");
  ASSERT_EQ(mkdir(outDir.c_str(), 0700), 0);
  const std::string archive = dir.file("a.torb");
  const std::vector<uint8_t> data = pattern(300, 7);
  const int before = openDescriptorCount();
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out << "0123456789";
    TorbRecordIOWriter w("model", outDir + "/", &out, 64);
    const std::string temp = w.tempPath();
    EXPECT_TRUE(isStagingPath(temp, outDir, "model")) << temp;  // no second "/"
    EXPECT_TRUE(isStagingPath(TorbRecordIOWriter("other", outDir, &out, 64).tempPath(), outDir, "other"));
    {
      // A second writer of the same record in the same directory stages in a
      // file of its own.
      TorbRecordIOWriter again("model", outDir, &out, 64);
      EXPECT_TRUE(isStagingPath(again.tempPath(), outDir, "model"));
      EXPECT_NE(again.tempPath(), temp);
      EXPECT_EQ(stagedFiles(outDir).size(), 2u);
    }
    EXPECT_EQ(stagedFiles(outDir).size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(w.offset(), 0u);
    EXPECT_TRUE(w.write(data.data(), 300));
    const uint8_t* p = w.data();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 300), data);
    w.finalize();  // temp-file mode: writes nothing
    EXPECT_EQ(static_cast<long>(out.tellp()), 10);
    EXPECT_EQ(openDescriptorsOf(temp), 2);  // the stream and the mapping

    auto file = std::make_shared<mmapped::File>(archive, true);
    ASSERT_TRUE(w.commitToArchive(file));
    EXPECT_EQ(openDescriptorsOf(temp), 0);
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(w.mode(), TorbRecordIOWriter::ArchiveStream);
    EXPECT_EQ(w.headerPosition(), 10u);
    EXPECT_EQ(w.offset(), 128u);  // 10 + 74 + 5 = 89, up to 128
    EXPECT_EQ(static_cast<long>(out.tellp()), 428);
    w.finalize();  // already finalized in temp-file mode: the header is not written
    out.close();
    const std::vector<uint8_t> bytes = fileBytes(archive);
    ASSERT_EQ(bytes.size(), 428u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 128, bytes.end()), data);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 10, bytes.begin() + 128), std::vector<uint8_t>(118, 0));
  }
  EXPECT_EQ(openDescriptorCount(), before);

  // Committed, then finalized: the header lands before the copied bytes.
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    TorbRecordIOWriter w("model", dir.path, &out, 64);
    EXPECT_TRUE(w.write(data.data(), 100));
    ASSERT_TRUE(w.commitToArchive(nullptr));
    w.finalize();
    out.close();
    const std::vector<uint8_t> bytes = fileBytes(archive);
    const std::vector<uint8_t> golden = container_test::torbArchive({{"model", pattern(100, 7), 64}}).b;
    ASSERT_EQ(bytes.size(), 228u);
    EXPECT_EQ(bytes, std::vector<uint8_t>(golden.begin(), golden.begin() + 228));
  }
  // An empty record copies nothing and leaves the stream usable.
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    TorbRecordIOWriter w("e", dir.path, &out, 1);
    ASSERT_TRUE(w.commitToArchive(nullptr));
    EXPECT_TRUE(out.good());
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(RecordIOTest, DiscardAndDestructionDeleteTheTempFile) {
  std::ofstream out(dir.file("a.torb"), std::ios::binary);
  const int before = openDescriptorCount();
  {
    TorbRecordIOWriter w("model", dir.path, &out, 8);
    const std::string temp = w.tempPath();
    w.write(reinterpret_cast<const uint8_t*>("abc"), 3);
    ASSERT_NE(w.data(), nullptr);  // a dirty data() maps without leaking a descriptor
    w.write(reinterpret_cast<const uint8_t*>("d"), 1);
    ASSERT_NE(w.data(), nullptr);
    EXPECT_EQ(openDescriptorsOf(temp), 2);
    w.discardTempFile();
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(w.tempPath(), "");
    EXPECT_EQ(openDescriptorsOf(temp), 0);
    w.discardTempFile();
  }
  std::string temp;
  {
    TorbRecordIOWriter w("model", dir.path, &out, 8);
    temp = w.tempPath();
    EXPECT_TRUE(std::filesystem::exists(temp));
  }
  EXPECT_FALSE(std::filesystem::exists(temp));
  {
    TorbRecordIOWriter w("model", dir.path, &out, 8);
    std::filesystem::remove(w.tempPath());  // gone already: destroyed without error
  }
  EXPECT_TRUE(stagedFiles(dir.path).empty());
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(RecordIOTest, NamesThatLeaveTheDirectoryAreRefused) {
  std::ofstream out(dir.file("a.torb"), std::ios::binary);
  const std::string sub = dir.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  for (const std::string& name : std::vector<std::string>{"../x", "a/b", "a\\b", "..", std::string("a\0b", 3)}) {
    EXPECT_EQ(TorbRecordIOWriter::createTempFileWriter(name, sub, &out, 8), nullptr) << name;
    TorbRecordIOWriter w(name, sub, &out, 8);
    EXPECT_TRUE(w.failed()) << name;
    EXPECT_EQ(w.tempPath(), "") << name;
    EXPECT_FALSE(w.write(reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_FALSE(w.commitToArchive(nullptr));
  }
  EXPECT_TRUE(std::filesystem::is_empty(sub));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2);  // a.torb and sub
  EXPECT_NE(TorbRecordIOWriter::createTempFileWriter("pexil.cache0", sub, &out, 8), nullptr);
}

TEST_F(RecordIOTest, FilesAndLinksAlreadyThereAreLeftAlone) {
  // Files of the names a staging writer could once have chosen: a link to a
  // user's file and a user's own file. The writer stages elsewhere, and
  // neither is opened, truncated, followed or deleted.
  std::ofstream out(dir.file("a.torb"), std::ios::binary);
  const std::string target = dir.file("target");
  {
    std::ofstream t(target);
    t << "keep";
  }
  const std::string link = dir.file("torb_record_model.tmp");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string own = dir.file("torb_record_torb.metadata.tmp");
  {
    std::ofstream t(own);
    t << "mine";
  }
  for (const char* name : {"model", "torb.metadata"}) {
    TorbRecordIOWriter w(name, dir.path, &out, 8);
    EXPECT_FALSE(w.failed()) << name;
    EXPECT_TRUE(isStagingPath(w.tempPath(), dir.path, name)) << w.tempPath();
    EXPECT_TRUE(w.write(reinterpret_cast<const uint8_t*>("overwrite"), 9));
    EXPECT_TRUE(w.commitToArchive(nullptr));
  }
  EXPECT_EQ(fileBytes(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(fileBytes(own), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
  std::vector<std::string> left = stagedFiles(dir.path);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"torb_record_model.tmp", "torb_record_torb.metadata.tmp"}));
}

TEST_F(RecordIOTest, AFullDeviceMakesWriteAndCommitAnswerFalse) {
  const std::vector<uint8_t> big(1 << 20, 0x42);
  {
    std::ofstream full("/dev/full", std::ios::binary);
    ASSERT_TRUE(full.is_open());
    TorbRecordIOWriter w("model", &full, nullptr, 8);
    EXPECT_FALSE(w.write(big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_TRUE(w.failed());
    EXPECT_FALSE(w.write(big.data(), 1));  // nothing more from a failed writer
  }
  {
    std::ofstream full("/dev/full", std::ios::binary);
    TorbRecordIOWriter w("model", dir.path, &full, 8);
    ASSERT_TRUE(w.write(big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_FALSE(w.commitToArchive(nullptr));
    EXPECT_TRUE(w.failed());
    EXPECT_TRUE(stagedFiles(dir.path).empty());  // removed on failure
  }
}

TEST_F(RecordIOTest, AFileSizeLimitMakesTheTempWriteAnswerFalse) {
  std::ofstream out(dir.file("a.torb"), std::ios::binary);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool wrote, failed;
  {
    TorbRecordIOWriter w("model", dir.path, &out, 8);
    const std::vector<uint8_t> big(1 << 20, 0x42);
    wrote = w.write(big.data(), static_cast<uint32_t>(big.size()));
    failed = w.failed();
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_FALSE(wrote);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(stagedFiles(dir.path).empty());
}

// A stream that stands anywhere: positions near 2^32 without the bytes.
class FarStream : public std::streambuf {
 public:
  explicit FarStream(std::streamoff at) : at(at) {}

 protected:
  pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override {
    at = (dir == std::ios::beg ? 0 : at) + off;
    return at;
  }
  pos_type seekpos(pos_type p, std::ios::openmode) override { return at = p; }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    at += n;
    return n;
  }
  int_type overflow(int_type c) override {
    ++at;
    return traits_type::not_eof(c);
  }

 private:
  std::streamoff at;
};

TEST_F(RecordIOTest, PositionsAndSizesPast32BitsAreRefused) {
  {
    FarStream buf(0xFFFFFFFF - 100);  // the header fits, the data would not start below 2^32
    std::ostream out(&buf);
    TorbRecordIOWriter w("model", &out, nullptr, 64);
    EXPECT_TRUE(w.failed());
    EXPECT_FALSE(w.write(reinterpret_cast<const uint8_t*>("x"), 1));
  }
  {
    FarStream buf(int64_t{1} << 32);
    std::ostream out(&buf);
    TorbRecordIOWriter w("model", &out, nullptr, 1);
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.headerPosition(), 0xFFFFFFFFu);
  }
  {
    FarStream buf(0);
    std::ostream out(&buf);
    TorbRecordIOWriter w("model", &out, nullptr, 64);
    ASSERT_FALSE(w.failed());
    const uint8_t byte = 1;
    // refused before a byte is read: the size would pass 2^32 - 1
    EXPECT_FALSE(w.write(&byte, 0xFFFFFFFF - 100));
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.size(), 0u);
  }
  {
    FarStream buf(0);
    std::ostream out(&buf);
    out.setstate(std::ios::badbit);  // a stream that cannot tell its position
    TorbRecordIOWriter w("model", &out, nullptr, 64);
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.headerPosition(), 0xFFFFFFFFu);
  }
}

TEST(RecordIOReader, EntriesMissingOrInMemory) {
  TorbRecordIOReader none(nullptr);
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.offset(), 0u);
  EXPECT_EQ(none.alignment(), 8u);
  EXPECT_FALSE(none.write(reinterpret_cast<const uint8_t*>("x"), 1));
  EXPECT_FALSE(none.releaseRange(nullptr, 1));

  const std::vector<uint8_t> bytes = container_test::torbArchive({{"model", pattern(100, 1), 64}}).b;
  mmapped::ZipArchive a;
  a.open(bytes.data(), bytes.size());
  TorbRecordIOReader r(a.getFile("model"));
  EXPECT_EQ(r.data(), bytes.data() + 128);  // borrowed, not copied
  EXPECT_EQ(r.size(), 100u);
  EXPECT_EQ(r.offset(), 128u);
  EXPECT_EQ(r.alignment(), 64u);
  EXPECT_FALSE(r.releaseRange(r.data(), 100));  // a data buffer releases nothing
  a.close();
  EXPECT_EQ(r.data(), nullptr);
  EXPECT_EQ(r.size(), 0u);

  // An entry that 32-bit positions cannot name is not read.
  auto far = std::make_shared<mmapped::Header::ZippedFile>(
      std::make_shared<mmapped::DataBuffer>(bytes.data(), bytes.size()), "far", uint64_t{1} << 32, 100, 0);
  TorbRecordIOReader f(far);
  EXPECT_EQ(f.data(), nullptr);
  EXPECT_EQ(f.size(), 0u);
  EXPECT_EQ(f.offset(), 0u);
  EXPECT_EQ(f.alignment(), 8u);
}

}  // namespace
}  // namespace torb_record_io_test
