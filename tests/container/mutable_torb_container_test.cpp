// The mutable container over archives in memory and in real files: records in
// record-name order, exact lookups, refreshing, refusals; opening answers
// false for what does not parse; `close` empties every record handed out; a
// record outliving its container answers false where it would ask it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "container/mutable_torb_container.h"
#include "tests/container/archive_builder.h"

namespace mutable_torb_container_test {
namespace {

using container_test::ExactBuffer;
using container_test::pattern;
using container_test::TempDir;
using container_test::torbArchive;
using TorbContainer::MutableTorbContainer;
using TorbContainer::TorbRecordV2;

std::vector<std::string> recordOrder(const MutableTorbContainer& c) {
  std::vector<std::string> names;
  for (const auto& r : c.getRecords()) names.push_back(r->getName());
  return names;
}

// A record IO of its own, as a record holds once it has left its archive entry.
class OwnIO : public TorbContainer::ITorbRecordIO {
 public:
  bool write(const uint8_t*, uint32_t) override { return true; }
  const uint8_t* data() override { return bytes; }
  uint32_t size() override { return 3; }
  bool releaseRange(const uint8_t*, uint64_t) override { return false; }
  uint32_t offset() override { return 0; }
  uint32_t alignment() override { return 8; }
  const uint8_t bytes[3] = {1, 2, 3};
};

TEST(MutableTorbContainer, RecordsOfAnArchiveInMemory) {
  const std::vector<uint8_t> params = pattern(40, 1), meta = pattern(20, 2), model = pattern(60, 3);
  const std::vector<uint8_t> bytes =
      torbArchive({{"model.params", params, 8}, {"torb.metadata", meta, 8}, {"model", model, 64}}).b;
  const ExactBuffer buffer(bytes);
  std::unique_ptr<MutableTorbContainer> c;
  ASSERT_TRUE(MutableTorbContainer::open(c, buffer.data(), static_cast<uint32_t>(buffer.n), "tmp"));
  EXPECT_EQ(recordOrder(*c), (std::vector<std::string>{"torb.metadata", "model", "model.params"}));
  EXPECT_EQ(c->getRecordNames(), (std::set<std::string>{"model", "model.params", "torb.metadata"}));
  EXPECT_EQ(c->getPath(), "");
  EXPECT_EQ(c->getTempDirectory(), "tmp");
  const auto rec = c->getRecord("model");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->getState(), TorbRecordV2::Initial);
  EXPECT_EQ(rec->getSize(), 60u);
  EXPECT_EQ(std::vector<uint8_t>(rec->getData(), rec->getData() + 60), model);
  EXPECT_GE(rec->getData(), buffer.data());  // read in place
  EXPECT_LT(rec->getData(), buffer.data() + buffer.n);
  // Exact names only.
  for (const char* name : {"mode", "model.", "Model", "", "model.params.bin"}) {
    EXPECT_EQ(c->getRecord(name), nullptr) << name;
    EXPECT_FALSE(c->hasRecord(name)) << name;
  }
  // Refusals change nothing.
  EXPECT_FALSE(c->setTempDirectory("other"));
  EXPECT_EQ(c->getTempDirectory(), "tmp");
  EXPECT_EQ(c->createRecord("new", 0, 8), nullptr);
  EXPECT_FALSE(c->removeRecord("model"));
  EXPECT_FALSE(c->save(container_test::TempDir().file("x.torb")));
  EXPECT_EQ(recordOrder(*c), (std::vector<std::string>{"torb.metadata", "model", "model.params"}));
  EXPECT_EQ(MutableTorbContainer::defaultTempDirectory(), "");

  // Refreshed: the same objects, a replaced record back on its entry.
  rec->setRecordIO(std::make_shared<OwnIO>(), true);
  EXPECT_EQ(rec->getState(), TorbRecordV2::Replaced);
  EXPECT_TRUE(c->initialize());
  EXPECT_EQ(c->getRecord("model"), rec);
  EXPECT_EQ(rec->getState(), TorbRecordV2::Initial);
  EXPECT_TRUE(rec->isValid());
  EXPECT_EQ(std::vector<uint8_t>(rec->getData(), rec->getData() + rec->getSize()), model);
  EXPECT_TRUE(buffer.unchanged(bytes));
}

TEST(MutableTorbContainer, ADuplicateNameIsOneRecord) {
  const std::vector<uint8_t> bytes = torbArchive({{"model", pattern(10, 1), 8}, {"model", pattern(12, 2), 8}}).b;
  std::unique_ptr<MutableTorbContainer> c;
  ASSERT_TRUE(MutableTorbContainer::open(c, bytes.data(), static_cast<uint32_t>(bytes.size()), ""));
  ASSERT_EQ(c->getRecords().size(), 1u);
  const auto rec = c->getRecord("model");
  EXPECT_TRUE(rec->isValid());
  EXPECT_EQ(rec->getState(), TorbRecordV2::Initial);
  EXPECT_EQ(rec->getSize(), 10u);  // the entry the archive lists first
}

TEST(MutableTorbContainer, OpeningAnswers) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::vector<uint8_t> model = pattern(100, 5);
  const std::vector<uint8_t> good = torbArchive({{"model", model, 64}}).b;
  std::vector<uint8_t> damaged = good;
  damaged[damaged.size() - 22] ^= 0xFF;  // no end record any more
  const std::vector<uint8_t> truncated(good.begin(), good.begin() + 200);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool opens;
    size_t records;
  };
  const Case memory[] = {
      {"whole archive", good, true, 1},
      {"no bytes", {}, true, 0},
      {"no end record", damaged, false, 0},
      {"cut short", truncated, false, 0},
      {"not an archive", std::vector<uint8_t>(64, 'x'), false, 0},
  };
  for (const Case& k : memory) {
    const ExactBuffer b(k.bytes);
    std::unique_ptr<MutableTorbContainer> c;
    EXPECT_EQ(MutableTorbContainer::open(c, b.data(), static_cast<uint32_t>(b.n), ""), k.opens) << k.what;
    ASSERT_NE(c, nullptr) << k.what;
    EXPECT_EQ(c->getRecords().size(), k.records) << k.what;
    EXPECT_TRUE(b.unchanged(k.bytes)) << k.what;
  }
  std::unique_ptr<MutableTorbContainer> c;
  EXPECT_FALSE(MutableTorbContainer::open(c, nullptr, 10, ""));  // a count without bytes

  // By path: the file is read through its mapping.
  const Case files[] = {
      {"whole archive", good, true, 1},
      {"empty file", {}, false, 0},
      {"no end record", damaged, false, 0},
  };
  for (const Case& k : files) {
    const std::string path = dir.write("f.torb", k.bytes);
    std::unique_ptr<MutableTorbContainer> f;
    EXPECT_EQ(MutableTorbContainer::open(f, path, ""), k.opens) << k.what;
    EXPECT_EQ(f->getRecords().size(), k.records) << k.what;
    if (k.opens) {
      EXPECT_EQ(f->getPath(), path);
      const auto rec = f->getRecord("model");
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(std::vector<uint8_t>(rec->getData(), rec->getData() + rec->getSize()), model);
    }
  }
  std::unique_ptr<MutableTorbContainer> missing;
  EXPECT_FALSE(MutableTorbContainer::open(missing, dir.file("missing.torb"), ""));
  EXPECT_FALSE(missing->hasRecord("model"));
  EXPECT_FALSE(MutableTorbContainer::open(missing, dir.path, ""));  // a directory
}

TEST(MutableTorbContainer, CloseEmptiesEveryHeldRecord) {
  const std::vector<uint8_t> bytes = torbArchive({{"model", pattern(30, 1), 8}, {"torb.metadata", pattern(9, 2), 8}}).b;
  const ExactBuffer buffer(bytes);
  std::unique_ptr<MutableTorbContainer> c;
  ASSERT_TRUE(MutableTorbContainer::open(c, buffer.data(), static_cast<uint32_t>(buffer.n), ""));
  const auto model = c->getRecord("model");
  const auto io = model->getRecordIO();
  ASSERT_NE(model->getData(), nullptr);
  EXPECT_TRUE(c->close());
  EXPECT_EQ(model->getData(), nullptr);
  EXPECT_EQ(model->getSize(), 0u);
  EXPECT_EQ(model->getOffset(), 0u);
  EXPECT_FALSE(model->isValid());
  EXPECT_EQ(model->getName(), "model");
  EXPECT_EQ(io->data(), nullptr);  // the reader's entry is emptied too
  EXPECT_EQ(io->size(), 0u);
  EXPECT_TRUE(c->getRecords().empty());
  EXPECT_EQ(c->getPath(), "");
  EXPECT_TRUE(c->close());
  EXPECT_TRUE(c->initialize());  // nothing to find
  EXPECT_TRUE(c->getRecordNames().empty());
  EXPECT_FALSE(model->prepareWrite(bytes.data(), 1));
}

TEST(MutableTorbContainer, ARecordOutlivingItsContainerAsksNothingOfIt) {
  const std::vector<uint8_t> bytes = torbArchive({{"model", pattern(30, 1), 8}, {"model.params", pattern(5, 2), 8}}).b;
  std::shared_ptr<TorbRecordV2> model, params;
  {
    std::unique_ptr<MutableTorbContainer> c;
    ASSERT_TRUE(MutableTorbContainer::open(c, bytes.data(), static_cast<uint32_t>(bytes.size()), ""));
    model = c->getRecord("model");
    params = c->getRecord("model.params");
    // While the container lives: Initial records get no new IO from it.
    EXPECT_FALSE(params->prepareWrite(bytes.data(), 5));
    EXPECT_TRUE(params->isValid());
  }
  const uint8_t byte = 0;
  EXPECT_FALSE(model->prepareWrite(&byte, 1));
  EXPECT_FALSE(model->release());
  EXPECT_TRUE(model->prepareWrite(&byte, 0));  // nothing to move
  EXPECT_EQ(model->getData(), nullptr);        // emptied by the container's close
  EXPECT_EQ(model->getSize(), 0u);
  EXPECT_FALSE(model->releaseRange(bytes.data(), 1));
  // A record that left its entry needs no container to be released.
  params->setRecordIO(std::make_shared<OwnIO>(), false);
  EXPECT_TRUE(params->isValid());
  EXPECT_FALSE(params->release());  // still Initial: the factory would be asked
  params->setRecordIO(std::make_shared<OwnIO>(), true);
  EXPECT_EQ(params->getState(), TorbRecordV2::Replaced);
  EXPECT_TRUE(params->release());
  EXPECT_FALSE(params->isValid());
}

}  // namespace
}  // namespace mutable_torb_container_test
