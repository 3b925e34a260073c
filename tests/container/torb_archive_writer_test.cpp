// The archive writer on real files: records written straight and staged land
// in the file in the order their bytes were laid down, the central directory
// in record order, the end records after it, all equal to an image the test
// builds from the format tables; the archive reads back through the reader
// and the container. A failed or discarded archive leaves the target as it
// was, and record writers outliving their archive writer answer false.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "container/mutable_torb_container.h"
#include "container/torb_archive_writer.h"
#include "tests/container/archive_builder.h"

namespace torb_archive_writer_test {
namespace {

using container_test::fileBytes;
using container_test::pattern;
using container_test::TempDir;
using TorbContainer::MutableTorbContainer;
using TorbContainer::TorbArchiveWriter;

uint64_t le(const std::vector<uint8_t>& b, size_t at, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

// The files in the directory, by name.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ArchiveWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path.empty()); }
  TempDir dir;
};

TEST_F(ArchiveWriterTest, RoundTripOfStraightAndStagedRecords) {
  const std::string path = dir.file("model.torb");
  const std::vector<uint8_t> model = pattern(100, 1), params = pattern(50, 2), meta = pattern(30, 3);
  {
    TorbArchiveWriter w(path);
    ASSERT_TRUE(w.isGood());
    auto m = w.createRecordWriter("model", 64, false);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->write(model.data(), 60));
    auto t = w.createRecordWriter("torb.metadata", 8, true);
    ASSERT_NE(t, nullptr);
    // Staged beside the archive, in a file of a unique name.
    EXPECT_TRUE(t->tempPath().starts_with(dir.file("torb_record_torb.metadata_"))) << t->tempPath();
    EXPECT_TRUE(std::filesystem::exists(t->tempPath()));
    EXPECT_TRUE(t->write(meta.data(), 30));
    EXPECT_TRUE(m->write(model.data() + 60, 40));
    // Asked again, with other terms: the same writer.
    EXPECT_EQ(w.createRecordWriter("model", 8, true), m);
    EXPECT_FALSE(m->finalized());
    auto p = w.createRecordWriter("model.params", 4096, false);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(m->finalized());  // its header is written before the next record's bytes
    EXPECT_TRUE(p->write(params.data(), 50));
    // The finalized record takes no more bytes: they would land in model.params.
    EXPECT_FALSE(m->write(model.data(), 1));
    EXPECT_EQ(m->size(), 100u);
    EXPECT_EQ(w.findRecordWriter("torb.metadata"), t);
    EXPECT_EQ(w.findRecordWriter("torb.metadat"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(path));  // not at the target before close
    ASSERT_TRUE(w.close());
    EXPECT_TRUE(p->finalized());
    EXPECT_TRUE(t->finalized());
    EXPECT_EQ(t->offset(), 4240u);
    EXPECT_TRUE(w.close());  // again: the same answer, nothing written
  }
  // Only the archive is left: no staged or temporary file.
  EXPECT_EQ(listing(dir.path), std::vector<std::string>{"model.torb"});
  const std::vector<uint8_t> bytes = fileBytes(path);

  // The image from the tables: the file order model, model.params,
  // torb.metadata; the central directory torb.metadata, model, model.params.
  container_test::Layout l;
  const std::vector<uint8_t> want =
      container_test::torbArchive({{"model", model, 64}, {"model.params", params, 4096}, {"torb.metadata", meta, 8}},
                                  &l, {2, 0, 1})
          .b;
  EXPECT_EQ(bytes, want);
  // The numbers worked out by hand: 74 + name + padding up to the alignment.
  EXPECT_EQ(l.localHeader, (std::vector<size_t>{0, 228, 4146}));
  EXPECT_EQ(l.dataOffset, (std::vector<size_t>{128, 4096, 4240}));
  EXPECT_EQ(l.centralDirectory, 4270u);
  ASSERT_EQ(bytes.size(), 4668u);
  EXPECT_EQ(le(bytes, 4570, 4), 0x06064b50u);
  EXPECT_EQ(le(bytes, 4570 + 32, 8), 3u);        // ZIP64 total entries
  EXPECT_EQ(le(bytes, 4570 + 40, 8), 300u);      // central directory size: 103 + 95 + 102
  EXPECT_EQ(le(bytes, 4570 + 48, 8), 4270u);     // its offset
  EXPECT_EQ(le(bytes, 4626 + 8, 8), 4570u);      // the locator names the ZIP64 end record
  EXPECT_EQ(le(bytes, 4646 + 10, 2), 3u);        // end record entries
  EXPECT_EQ(le(bytes, 4646 + 16, 4), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(bytes.begin() + 4270 + 46, bytes.begin() + 4270 + 46 + 13), "torb.metadata");  // first

  // Read back from memory: the reader and the container in central-directory order.
  mmapped::ZipArchive a;
  a.open(bytes.data(), bytes.size());
  EXPECT_EQ(a.fileNames(), (std::vector<std::string>{"torb.metadata", "model", "model.params"}));
  std::unique_ptr<MutableTorbContainer> c;
  ASSERT_TRUE(MutableTorbContainer::open(c, bytes.data(), static_cast<uint32_t>(bytes.size()), ""));
  struct Want {
    const char* name;
    const std::vector<uint8_t>* data;
    uint32_t alignment, offset;
  };
  const Want records[] = {{"torb.metadata", &meta, 8, 4240}, {"model", &model, 64, 128}, {"model.params", &params, 4096, 4096}};
  size_t i = 0;
  for (const auto& rec : c->getRecords()) {
    ASSERT_LT(i, 3u);
    const Want& r = records[i++];
    EXPECT_EQ(rec->getName(), r.name);
    ASSERT_EQ(rec->getSize(), r.data->size()) << r.name;
    EXPECT_EQ(rec->getData(), bytes.data() + r.offset) << r.name;  // in place
    EXPECT_EQ(std::vector<uint8_t>(rec->getData(), rec->getData() + rec->getSize()), *r.data) << r.name;
    EXPECT_EQ(rec->getRecordIO()->alignment(), r.alignment) << r.name;
    EXPECT_EQ(a.getFile(r.name)->alignment, r.alignment) << r.name;
  }
  EXPECT_EQ(i, 3u);
}

TEST_F(ArchiveWriterTest, AnEmptyArchiveIsItsThreeEndRecords) {
  const std::string path = dir.file("empty.torb");
  {
    TorbArchiveWriter w(path);
    ASSERT_TRUE(w.close());
  }
  const std::vector<uint8_t> bytes = fileBytes(path);
  ASSERT_EQ(bytes.size(), 98u);
  EXPECT_EQ(bytes, container_test::torbArchive({}).b);
  std::unique_ptr<MutableTorbContainer> c;
  EXPECT_TRUE(MutableTorbContainer::open(c, path, ""));
  EXPECT_TRUE(c->getRecordNames().empty());
}

TEST_F(ArchiveWriterTest, SeventyThousandRecordsCountInTheZip64EndRecord) {
  const std::string path = dir.file("many.torb");
  constexpr uint32_t kCount = 70000;
  {
    TorbArchiveWriter w(path);
    for (uint32_t i = 0; i < kCount; ++i) {
      const uint8_t byte = static_cast<uint8_t>(i);
      auto r = w.createRecordWriter("r" + std::to_string(i), 1, false);
      ASSERT_NE(r, nullptr);
      ASSERT_TRUE(r->write(&byte, 1));
    }
    ASSERT_TRUE(w.close());
  }
  const std::vector<uint8_t> bytes = fileBytes(path);
  const size_t eocd = bytes.size() - 22, eocd64 = eocd - 20 - 56;
  EXPECT_EQ(le(bytes, eocd, 4), 0x06054b50u);
  EXPECT_EQ(le(bytes, eocd + 8, 2), kCount % 65536) << "the low 16 bits";
  EXPECT_EQ(le(bytes, eocd + 10, 2), kCount % 65536);
  EXPECT_EQ(le(bytes, eocd + 16, 4), 0xFFFFFFFFu);
  EXPECT_EQ(le(bytes, eocd64 + 24, 8), kCount);
  EXPECT_EQ(le(bytes, eocd64 + 32, 8), kCount);
  mmapped::ZipArchive a;
  a.open(bytes.data(), bytes.size());
  const std::vector<std::string>& names = a.fileNames();
  ASSERT_EQ(names.size(), kCount);
  for (uint32_t i : {0u, 1u, 65535u, 65536u, kCount - 1}) {
    auto f = a.getFile("r" + std::to_string(i));
    ASSERT_NE(f, nullptr) << i;
    ASSERT_EQ(f->size, 1u);
    EXPECT_EQ(bytes[f->offset], static_cast<uint8_t>(i));
  }
}

TEST(ArchiveWriterPaths, StagingDirectory) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/c.torb", "a/b"}, {"c.torb", "."}, {"/model.torb", "/"}, {"out/model.torb", "out"}, {"/x/m", "/x"}};
  for (const auto& [path, want] : cases) EXPECT_EQ(TorbContainer::stagingDirectoryOf(path), want) << path;
}

TEST_F(ArchiveWriterTest, AFailedOrDiscardedArchiveLeavesTheTargetAsItWas) {
  const std::string path = dir.file("model.torb");
  const std::vector<uint8_t> old = {'k', 'e', 'e', 'p'};
  dir.write("model.torb", old);
  const std::vector<uint8_t> data = pattern(5000, 4);

  // Discarded, with a straight and a staged record written.
  {
    auto* w = new TorbArchiveWriter(path);
    w->createRecordWriter("model", 64, false)->write(data.data(), 5000);
    w->createRecordWriter("torb.metadata", 8, true)->write(data.data(), 10);
    TorbContainer::discardArchiveWriter(w);
  }
  EXPECT_EQ(fileBytes(path), old);
  EXPECT_EQ(listing(dir.path), std::vector<std::string>{"model.torb"});

  // The stream fails at a file-size limit: close answers false.
  {
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit before = limit;
    limit.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    bool closed;
    {
      TorbArchiveWriter w(path);
      auto r = w.createRecordWriter("model", 8, false);
      r->write(data.data(), 5000);
      closed = w.close();
    }
    setrlimit(RLIMIT_FSIZE, &before);
    sigaction(SIGXFSZ, &saved, nullptr);
    EXPECT_FALSE(closed);
  }
  EXPECT_EQ(fileBytes(path), old);
  EXPECT_EQ(listing(dir.path), std::vector<std::string>{"model.torb"});

  // A staged record finalized before close would have no header: refused.
  {
    TorbArchiveWriter w(path);
    auto t = w.createRecordWriter("torb.metadata", 8, true);
    t->write(data.data(), 10);
    t->finalize();
    EXPECT_FALSE(w.close());
  }
  EXPECT_EQ(fileBytes(path), old);
  EXPECT_EQ(listing(dir.path), std::vector<std::string>{"model.torb"});

  // A target in a missing directory: nothing is created anywhere.
  {
    TorbArchiveWriter w(dir.file("missing/model.torb"));
    EXPECT_FALSE(w.isGood());
    auto r = w.createRecordWriter("model", 8, false);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->write(data.data(), 1));
    auto t = w.createRecordWriter("torb.metadata", 8, true);  // no such staging directory
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->failed());
    EXPECT_FALSE(t->write(data.data(), 1));
    EXPECT_FALSE(w.close());
    EXPECT_FALSE(w.close());
  }
  // A directory at the target is not replaced.
  {
    const std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    TorbArchiveWriter w(sub);
    EXPECT_FALSE(w.close());
    EXPECT_TRUE(std::filesystem::is_directory(sub));
    std::filesystem::remove(sub);
  }
  EXPECT_EQ(listing(dir.path), std::vector<std::string>{"model.torb"});
  TorbContainer::discardArchiveWriter(nullptr);

  // Terms the format cannot hold are refused before the stream is touched.
  {
    TorbArchiveWriter w(path);
    EXPECT_EQ(w.createRecordWriter("model", 0, false), nullptr);
    EXPECT_EQ(w.createRecordWriter(std::string(65536, 'n'), 8, false), nullptr);
    EXPECT_EQ(w.createRecordWriter("../x", 8, true), nullptr);
    ASSERT_TRUE(w.close());
  }
  EXPECT_EQ(fileBytes(path), container_test::torbArchive({}).b);
}

// The records of one archive, read back from its file.
std::vector<std::pair<std::string, std::vector<uint8_t>>> recordsOf(const std::string& path) {
  const std::vector<uint8_t> bytes = fileBytes(path);
  std::unique_ptr<MutableTorbContainer> c;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  if (!MutableTorbContainer::open(c, bytes.data(), static_cast<uint32_t>(bytes.size()), "")) return out;
  for (const auto& r : c->getRecords())
    out.emplace_back(r->getName(), std::vector<uint8_t>(r->getData(), r->getData() + r->getSize()));
  return out;
}

TEST_F(ArchiveWriterTest, TwoArchivesWrittenAtOnceInOneDirectoryEachKeepTheirRecords) {
  const std::string a = dir.file("a.torb"), b = dir.file("b.torb");
  const std::vector<uint8_t> metaA = pattern(30, 1), metaB = pattern(45, 2), model = pattern(70, 3);
  {
    TorbArchiveWriter wa(a), wb(b);
    auto ta = wa.createRecordWriter("torb.metadata", 8, true);
    auto tb = wb.createRecordWriter("torb.metadata", 8, true);
    ASSERT_NE(ta, nullptr);
    ASSERT_NE(tb, nullptr);
    EXPECT_TRUE(ta->write(metaA.data(), 30));
    EXPECT_TRUE(tb->write(metaB.data(), 45));
    EXPECT_TRUE(wa.createRecordWriter("model", 64, false)->write(model.data(), 70));
    EXPECT_TRUE(wb.createRecordWriter("model", 64, false)->write(model.data(), 35));
    ASSERT_TRUE(wa.close());
    ASSERT_TRUE(wb.close());
  }
  using Records = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
  EXPECT_EQ(recordsOf(a), (Records{{"torb.metadata", metaA}, {"model", model}}));
  EXPECT_EQ(recordsOf(b), (Records{{"torb.metadata", metaB}, {"model", pattern(35, 3)}}));
  EXPECT_EQ(listing(dir.path), (std::vector<std::string>{"a.torb", "b.torb"}));
}

// Sets the umask for one scope.
class Umask {
 public:
  explicit Umask(mode_t m) : saved(::umask(m)) {}
  ~Umask() { ::umask(saved); }

 private:
  mode_t saved;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool writeArchive(const std::string& path, const std::vector<uint8_t>& model) {
  TorbArchiveWriter w(path);
  auto m = w.createRecordWriter("model", 64, false);
  return m && m->write(model.data(), static_cast<uint32_t>(model.size())) && w.close();
}

TEST_F(ArchiveWriterTest, TheTargetKeepsItsModeAndALinkThereIsRefused) {
  const std::vector<uint8_t> model = pattern(20, 4);
  // A new file gets what a plain create gives under the umask, not 0600.
  for (const auto& [mask, want] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {002, 0664}}) {
    const std::string path = dir.file("new" + std::to_string(mask) + ".torb");
    const Umask u(mask);
    ASSERT_TRUE(writeArchive(path, model));
    EXPECT_EQ(modeOf(path) & 07777, want) << std::oct << mask;
  }
  // A replaced file keeps its mode.
  const std::string kept = dir.file("kept.torb");
  for (const mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0755}}) {
    { std::ofstream(kept) << "old"; }
    ASSERT_EQ(::chmod(kept.c_str(), mode), 0);
    ASSERT_TRUE(writeArchive(kept, model));
    EXPECT_EQ(modeOf(kept) & 07777, mode) << std::oct << mode;
    EXPECT_EQ(recordsOf(kept).size(), 1u);
  }
  // A symbolic link at the target: refused, the link and its file untouched,
  // nothing left behind.
  const std::string target = dir.file("elsewhere"), link = dir.file("link.torb");
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  errno = 0;
  EXPECT_FALSE(writeArchive(link, model));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(S_ISLNK(modeOf(link)));
  EXPECT_EQ(fileBytes(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  ASSERT_EQ(::unlink(target.c_str()), 0);  // a dangling link is refused as well
  EXPECT_FALSE(writeArchive(link, model));
  EXPECT_TRUE(S_ISLNK(modeOf(link)));
  EXPECT_EQ(listing(dir.path), (std::vector<std::string>{"kept.torb", "link.torb", "new18.torb", "new2.torb",
                                                         "new63.torb"}));
}

TEST_F(ArchiveWriterTest, RecordWritersOutlivingTheirArchiveWriterAnswerFalse) {
  const std::string path = dir.file("model.torb");
  std::shared_ptr<TorbContainer::TorbRecordIOWriter> straight, staged, late;
  {
    TorbArchiveWriter w(path);
    straight = w.createRecordWriter("model", 8, false);
    straight->write(reinterpret_cast<const uint8_t*>("abc"), 3);
    staged = w.createRecordWriter("torb.metadata", 8, true);
    ASSERT_TRUE(w.close());
    late = w.createRecordWriter("late", 8, false);  // a closed archive takes no new record
    EXPECT_EQ(late, nullptr);
  }
  const uint8_t byte = 1;
  EXPECT_FALSE(straight->write(&byte, 1));
  EXPECT_FALSE(staged->write(&byte, 1));
  straight->finalize();
  EXPECT_FALSE(staged->commitToArchive(nullptr));
  EXPECT_EQ(straight->size(), 3u);
  straight.reset();
  staged.reset();
  // The archive as closed: one record of three bytes.
  const std::vector<uint8_t> bytes = fileBytes(path);
  mmapped::ZipArchive a;
  a.open(bytes.data(), bytes.size());
  EXPECT_EQ(a.fileNames(), (std::vector<std::string>{"torb.metadata", "model"}));
  ASSERT_NE(a.getFile("model"), nullptr);
  EXPECT_EQ(a.getFile("model")->size, 3u);
  EXPECT_EQ(a.getFile("torb.metadata")->size, 0u);

  // Destroyed without close: the destructor finishes the archive.
  {
    TorbArchiveWriter w(dir.file("b.torb"));
    straight = w.createRecordWriter("model", 8, false);
  }
  EXPECT_FALSE(straight->write(&byte, 1));
  // 74 + 5 header bytes and one of padding, no data, one central header, the end records
  EXPECT_EQ(fileBytes(dir.file("b.torb")).size(), 80u + 95 + 98);
}

}  // namespace
}  // namespace torb_archive_writer_test
