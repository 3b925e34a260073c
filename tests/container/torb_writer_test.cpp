// The writer front end in owning and borrowing mode: the guard, the names it
// makes from the record table, the alignments it checks before asking the
// container, and what it asks of the container (a recording one); record
// names by type; writing to a record that still reads its archive entry.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "container/torb_record_names.h"
#include "container/torb_writer.h"
#include "tests/container/archive_builder.h"
#include "tests/container/recording_container.h"

namespace torb_writer_test {
namespace {

using TorbContainer::MutableTorbContainer;
using TorbContainer::TorbRecordV2;
using TorbSerializationLite::TorbWriter;
using container_test::RecordingContainer;

// An owning writer that is handed a container, as the updater does.
class LendingWriter : public TorbWriter {
 public:
  using TorbWriter::TorbWriter;
  void lend(MutableTorbContainer* c) {
    container = c;
    open_ = true;
  }
};

const uint8_t kBytes[4] = {1, 2, 3, 4};

// Every guarded operation, each answering false or "".
void expectAllRefused(TorbWriter& w, const RecordingContainer* c) {
  EXPECT_EQ(w.createRecord("", 2, 8), "");
  EXPECT_FALSE(w.addRecord("model", 2, kBytes, 4, 8));
  EXPECT_FALSE(w.writeRecord("model", kBytes, 4));
  EXPECT_FALSE(w.addRecordFromFile("model", 2, "/dev/null"));
  EXPECT_FALSE(w.hasRecord("model"));
  EXPECT_FALSE(w.removeRecord("model"));
  EXPECT_FALSE(w.save("x.torb"));
  EXPECT_FALSE(w.close());
  if (c) {
    EXPECT_TRUE(c->calls.empty());
  }
}

TEST(TorbWriter, ModesAndGuard) {
  // Borrowing a null container: never open.
  TorbWriter none(nullptr);
  EXPECT_FALSE(none.isOpen());
  EXPECT_FALSE(none.open());
  EXPECT_EQ(none.getContainer(), nullptr);
  expectAllRefused(none, nullptr);
  EXPECT_TRUE(none.setTempDirectory("t"));  // no container to ask

  // Borrowing: open from the start; close, then open again on the same container.
  RecordingContainer c;
  c.names = {"model"};
  TorbWriter b(&c);
  EXPECT_TRUE(b.isOpen());
  EXPECT_TRUE(b.open());
  EXPECT_EQ(b.getContainer(), &c);
  EXPECT_TRUE(b.hasRecord("model"));
  EXPECT_FALSE(b.hasRecord(""));
  EXPECT_TRUE(b.close());
  EXPECT_FALSE(b.isOpen());
  c.calls.clear();
  expectAllRefused(b, &c);
  EXPECT_TRUE(b.open());
  EXPECT_EQ(b.getContainer(), &c);
  EXPECT_TRUE(b.hasRecord("model"));

  // Owning, without a temporary directory: open creates a container.
  TorbWriter o("out.torb", "");
  EXPECT_FALSE(o.isOpen());
  EXPECT_EQ(o.getContainer(), nullptr);
  expectAllRefused(o, nullptr);
  ASSERT_TRUE(o.open());
  MutableTorbContainer* made = o.getContainer();
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(o.open());  // already open: nothing new
  EXPECT_EQ(o.getContainer(), made);
  EXPECT_EQ(o.getOutputPath(), "out.torb");
  EXPECT_FALSE(o.save(""));  // the container saves nothing
  EXPECT_TRUE(o.close());
  EXPECT_EQ(o.getContainer(), made);  // kept until the next open

  // Owning, with one: the container refuses it, the writer stays closed.
  TorbWriter t("", "tmp");
  EXPECT_FALSE(t.open());
  EXPECT_FALSE(t.isOpen());
  EXPECT_NE(t.getContainer(), nullptr);
  EXPECT_FALSE(t.setTempDirectory("other"));  // asked, refused, kept
}

TEST(TorbWriter, NamesAndAlignmentsOfNewRecords) {
  RecordingContainer c;
  c.names = {"pexil.cache0", "pexil.cache1", "model"};
  TorbWriter w(&c);
  struct Case {
    std::string suffix;
    int32_t type;
    uint32_t alignment;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"", 7, 4096, {"names", "create pexil.cache2 0 4096"}},
      {"", 2, 0, {"names", "create model 0 8"}},  // 0 becomes 8; "model" asked although it exists
      {"", 2, 1, {"names", "create model 0 8"}},
      {"s", 2, 8, {"names", "create model.s 0 8"}},
      {"g1", 7, 16384, {"names", "create pexil.cache.g1 0 16384"}},
      {"", 5, 8192, {"names", "create model.encodings.bin 1 8192"}},  // the row's create flag
      {"", 14, 8, {"names", "create source.topology0 1 8"}},
      {"", 99, 8, {"names"}},
      {"", 2, 100, {}},  // refused before the container is asked anything
      {"", 2, 2, {}},
      {"", 2, 4095, {}},
  };
  for (const Case& k : cases) {
    c.calls.clear();
    EXPECT_EQ(w.createRecord(k.suffix, k.type, k.alignment), "") << k.type << " " << k.alignment;
    EXPECT_EQ(c.calls, k.calls) << k.type << " " << k.alignment;
  }

  struct Add {
    const char* name;
    int32_t type;
    const uint8_t* data;
    uint32_t size, alignment;
    std::vector<std::string> calls;
  };
  const Add adds[] = {
      {"model", 2, kBytes, 4, 0, {"create model 0 8"}},
      {"any.name", 6, kBytes, 4, 4096, {"create any.name 1 4096"}},  // used as given
      {"model", 2, kBytes, 0, 8, {}},
      {"model", 2, nullptr, 4, 8, {}},
      {"", 2, kBytes, 4, 8, {}},
      {"model", 2, kBytes, 4, 100, {}},
      {"model", 99, kBytes, 4, 8, {}},
  };
  for (const Add& a : adds) {
    c.calls.clear();
    EXPECT_FALSE(w.addRecord(a.name, a.type, a.data, a.size, a.alignment)) << a.name;
    EXPECT_EQ(c.calls, a.calls) << a.name << " " << a.size;
  }
  c.calls.clear();
  EXPECT_FALSE(w.writeRecord("model", kBytes, 0));
  EXPECT_FALSE(w.writeRecord("model", nullptr, 4));
  EXPECT_FALSE(w.writeRecord("", kBytes, 4));
  EXPECT_TRUE(c.calls.empty());
  EXPECT_FALSE(w.writeRecord("model", kBytes, 4));
  EXPECT_EQ(c.calls, std::vector<std::string>{"get model"});
  c.calls.clear();
  EXPECT_FALSE(w.removeRecord("model"));
  EXPECT_EQ(c.calls, std::vector<std::string>{"remove model"});
}

TEST(TorbWriter, SaveTargets) {
  RecordingContainer c;
  {
    TorbWriter b(&c);  // no output path
    EXPECT_FALSE(b.save(""));
    EXPECT_TRUE(c.calls.empty());
    EXPECT_TRUE(b.save("given.torb"));
    EXPECT_EQ(c.calls, std::vector<std::string>{"save given.torb"});
  }
  c.calls.clear();
  LendingWriter o("out.torb", "");
  o.lend(&c);
  EXPECT_TRUE(o.save(""));
  EXPECT_TRUE(o.save("other.torb"));
  EXPECT_EQ(c.calls, (std::vector<std::string>{"save out.torb", "save other.torb"}));
}

TEST(TorbWriter, AddRecordFromFileOpensAndClosesTheFile) {
  container_test::TempDir dir;
  const std::string path = dir.write("r.bin", {1, 2, 3});
  TorbWriter w("", "");
  ASSERT_TRUE(w.open());
  const int before = container_test::openDescriptorCount();
  EXPECT_FALSE(w.addRecordFromFile("model", 2, path));
  EXPECT_FALSE(w.addRecordFromFile("model", 2, dir.file("missing")));
  EXPECT_FALSE(w.addRecordFromFile("", 2, path));
  EXPECT_FALSE(w.addRecordFromFile("model", 2, ""));
  EXPECT_EQ(container_test::openDescriptorCount(), before);
  EXPECT_FALSE(w.hasRecord("model"));
}

TEST(TorbWriter, WritingARecordThatReadsItsEntryChangesNothing) {
  const std::vector<uint8_t> model = container_test::pattern(16, 9);
  const std::vector<uint8_t> bytes = container_test::torbArchive({{"model", model, 8}}).b;
  std::unique_ptr<MutableTorbContainer> c;
  ASSERT_TRUE(MutableTorbContainer::open(c, bytes.data(), static_cast<uint32_t>(bytes.size()), ""));
  TorbWriter w(c.get());
  const auto rec = c->getRecord("model");
  const auto io = rec->getRecordIO();
  const std::vector<uint8_t> next(16, 0xEE);
  EXPECT_FALSE(w.writeRecord("model", next.data(), 16));
  EXPECT_FALSE(w.writeRecord("absent", next.data(), 16));
  EXPECT_EQ(rec->getState(), TorbRecordV2::Initial);
  EXPECT_EQ(rec->getRecordIO(), io);
  EXPECT_EQ(std::vector<uint8_t>(rec->getData(), rec->getData() + rec->getSize()), model);
  EXPECT_TRUE(w.hasRecord("model"));
  EXPECT_EQ(w.createRecord("", 2, 8), "");  // the container creates nothing
  EXPECT_FALSE(w.addRecord("model.params", 3, next.data(), 16, 8));
  EXPECT_FALSE(w.save("x.torb"));
  EXPECT_TRUE(w.close());
  EXPECT_FALSE(w.hasRecord("model"));
  EXPECT_EQ(rec->getData(), nullptr);  // the container's close empties it
  EXPECT_TRUE(w.open());  // the same container, now without records
  EXPECT_FALSE(w.hasRecord("model"));
}

TEST(RecordNaming, MakeRecordName) {
  const std::set<std::string> names = {"pexil.cache0", "pexil.cache1", "model", "genai.metadata0"};
  struct Case {
    const char* suffix;
    int32_t type;
    const char* want;
  };
  const Case cases[] = {
      {"", 7, "pexil.cache2"},  {"", 2, "model"},          {"v2", 2, "model.v2"},
      {"x", 7, "pexil.cache.x"}, {"", 17, "genai.metadata1"}, {"", 18, "genai.artifact0"},
      {"", 1, "torb.metadata"}, {"", 99, ""},               {"s", 0, ""},
      {"", 0x7FFFFFFF, ""},     {"", -1, ""},
  };
  for (const Case& k : cases) EXPECT_EQ(zelto::makeRecordName(k.suffix, k.type, names), k.want) << k.type;
}

TEST(RecordNaming, MakeUniqueRecordName) {
  EXPECT_EQ(zelto::makeUniqueRecordName({"b0", "b1"}, "b"), "b2");
  EXPECT_EQ(zelto::makeUniqueRecordName({}, "b"), "b0");
  EXPECT_EQ(zelto::makeUniqueRecordName({"b0", "b2", "b00", "b01"}, "b"), "b1");  // no leading zeros
  EXPECT_EQ(zelto::makeUniqueRecordName({"0", "b1"}, ""), "1");
  std::set<std::string> taken;
  for (int n = 0; n <= 999999; ++n) taken.insert("b" + std::to_string(n));
  EXPECT_EQ(zelto::makeUniqueRecordName(taken, "b"), "");
  taken.erase("b999999");
  EXPECT_EQ(zelto::makeUniqueRecordName(taken, "b"), "b999999");
  taken.erase("b999999");
  EXPECT_EQ(zelto::makeRecordName("", 7, taken), "pexil.cache0");  // another base
}

}  // namespace
}  // namespace torb_writer_test
