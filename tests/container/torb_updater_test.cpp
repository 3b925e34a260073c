// The updater: which path a save goes to, what reaches the container on an
// update (a recording container), the two open forms and close.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "container/torb_updater.h"
#include "tests/container/archive_builder.h"
#include "tests/container/recording_container.h"

namespace torb_updater_test {
namespace {

using container_test::pattern;
using container_test::RecordingContainer;
using container_test::TempDir;
using TorbContainer::MutableTorbContainer;
using TorbSerializationLite::TorbUpdater;

// The containers the updater below opens from paths: recording ones, so the
// test sees what the updater asks of them.
std::vector<RecordingContainer*>& opened() {
  static std::vector<RecordingContainer*> list;
  return list;
}

bool openRecording(std::unique_ptr<MutableTorbContainer>& out, const std::string& path) {
  if (path == "unreadable") return false;
  auto c = std::make_unique<RecordingContainer>();
  c->names = {"model", "unknown.thing"};
  opened().push_back(c.get());
  out = std::move(c);
  return true;
}

class RecordingUpdater : public TorbUpdater {
 public:
  RecordingUpdater(const std::string& in, const std::string& out) : TorbUpdater(in, out, "", &openRecording) {}
};

TEST(TorbUpdaterSave, TargetsOfThePathConstructor) {
  struct Case {
    std::string input, output, savePath, target;
  };
  const std::vector<Case> cases = {
      {"P1", "", "", "P1"},   // the output path defaults to the input path
      {"P1", "P2", "", "P2"},
      {"P1", "P2", "P3", "P3"},
      {"P1", "", "P3", "P3"},
  };
  for (const Case& c : cases) {
    opened().clear();
    RecordingUpdater u(c.input, c.output);
    ASSERT_EQ(opened().size(), 1u);
    EXPECT_TRUE(u.isOpen());
    EXPECT_TRUE(u.isWriterOpen());
    EXPECT_EQ(u.getPath(), c.input);
    // Nothing of the metadata is read by this open.
    EXPECT_FALSE(u.isCacheListLoaded());
    std::string chosen = "kept";
    EXPECT_FALSE(u.cacheSelection(chosen));
    opened()[0]->calls.clear();
    EXPECT_TRUE(u.save(c.savePath));  // the recording container's answer
    EXPECT_EQ(opened()[0]->calls, std::vector<std::string>{"save " + c.target}) << c.input << c.output << c.savePath;
  }
}

TEST(TorbUpdaterSave, AnAdoptedContainerWithoutPathsIsNotAsked) {
  RecordingContainer c;
  TorbUpdater u(&c, "");
  ASSERT_TRUE(u.isOpen());
  c.calls.clear();
  EXPECT_FALSE(u.save(""));
  EXPECT_TRUE(c.calls.empty());
  EXPECT_TRUE(u.save("P3"));
  EXPECT_EQ(c.calls, std::vector<std::string>{"save P3"});
  TorbUpdater withOutput(&c, "P2");
  c.calls.clear();
  EXPECT_TRUE(withOutput.save(""));
  EXPECT_EQ(c.calls, std::vector<std::string>{"save P2"});
  // Closed, or never given a container: false without a call.
  EXPECT_TRUE(withOutput.close());
  c.calls.clear();
  EXPECT_FALSE(withOutput.save("P3"));
  TorbUpdater none(nullptr, "P2");
  EXPECT_FALSE(none.isOpen());
  EXPECT_FALSE(none.save("P3"));
  EXPECT_TRUE(c.calls.empty());
}

TEST(TorbUpdaterSave, TheRealContainerSavesNothing) {
  TempDir dir;
  const std::string in = dir.write("in.torb", container_test::torbArchive({{"model", pattern(16, 1), 8}}).b);
  TorbUpdater u(in, dir.file("out.torb"), "");
  ASSERT_TRUE(u.isOpen());
  EXPECT_TRUE(u.hasRecord("model"));
  EXPECT_FALSE(u.save(""));
  EXPECT_FALSE(u.updateRecord("model", "abc", 3));
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.torb")));
  EXPECT_EQ(container_test::fileBytes(in), container_test::torbArchive({{"model", pattern(16, 1), 8}}).b);
}

TEST(TorbUpdaterUpdate, ChecksBeforeTheContainerAndFalseAfterIt) {
  RecordingContainer c;
  c.names = {"model", "model.encodings.bin", "unknown.thing"};
  TorbUpdater u(&c, "");
  const char bytes[] = "new";
  struct Case {
    std::string name;
    const void* data;
    size_t size;
  };
  // None of these reaches record creation.
  for (const Case& k : std::vector<Case>{{"model", bytes, 0},
                                         {"model", nullptr, 3},
                                         {"", bytes, 3},
                                         {"absent", bytes, 3},
                                         {"unknown.thing", bytes, 3}}) {
    c.calls.clear();
    EXPECT_FALSE(u.updateRecord(k.name, k.data, k.size)) << k.name;
    for (const std::string& call : c.calls) EXPECT_NE(call.rfind("create", 0), 0u) << k.name << ": " << call;
  }
  // A present record of a known type: creation with the row's value and 8,
  // which yields no record; still false.
  c.calls.clear();
  EXPECT_FALSE(u.updateRecord("model.encodings.bin", bytes, 3));
  EXPECT_EQ(c.calls.back(), "create model.encodings.bin 1 8");
  c.calls.clear();
  EXPECT_FALSE(u.updateRecord("model", bytes, 3));
  EXPECT_EQ(c.calls.back(), "create model 0 8");
  EXPECT_TRUE(u.close());
  c.calls.clear();
  EXPECT_FALSE(u.updateRecord("model", bytes, 3));
  EXPECT_TRUE(c.calls.empty());
}

TEST(TorbUpdaterOpen, OpenAndCloseOfBothParts) {
  opened().clear();
  RecordingUpdater u("", "P2");
  EXPECT_TRUE(opened().empty());
  EXPECT_FALSE(u.isOpen());
  EXPECT_FALSE(u.save("P3"));  // the writer part was never opened
  EXPECT_FALSE(u.open(""));
  ASSERT_TRUE(u.open("P1"));
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_TRUE(u.ownsTheContainer());
  EXPECT_EQ(u.getContainer(), opened()[0]);
  EXPECT_EQ(u.getOutputPath(), "P2");
  // A failed open changes nothing: both parts stay open on the old container.
  EXPECT_FALSE(u.open("unreadable"));
  EXPECT_TRUE(u.isOpen());
  EXPECT_EQ(u.getPath(), "P1");
  EXPECT_EQ(u.getContainer(), opened()[0]);
  opened()[0]->calls.clear();
  EXPECT_TRUE(u.close());  // the owned container's close
  EXPECT_EQ(opened()[0]->calls, std::vector<std::string>{"close"});
  EXPECT_FALSE(u.isOpen());
  EXPECT_FALSE(u.isWriterOpen());
  opened()[0]->calls.clear();
  EXPECT_TRUE(u.close());  // again: true, the container is not asked
  EXPECT_TRUE(opened()[0]->calls.empty());

  // The reader's open(container) leaves the writer part as it was.
  RecordingContainer other;
  ASSERT_TRUE(u.open(&other));
  EXPECT_TRUE(u.isOpen());
  EXPECT_FALSE(u.isWriterOpen());
  EXPECT_FALSE(u.save("P3"));
  EXPECT_TRUE(other.calls.size() > 0);  // the metadata walk asked for names
  EXPECT_TRUE(u.isCacheListLoaded());
}

TEST(TorbUpdaterOpen, AdoptingAnotherContainerLeavesTheWriterWithoutTheDestroyedOne) {
  opened().clear();
  RecordingUpdater u("P1", "");
  ASSERT_TRUE(u.isWriterOpen());
  RecordingContainer other;
  ASSERT_TRUE(u.open(&other));  // the owned container from P1 is destroyed
  EXPECT_EQ(u.getContainer(), nullptr);
  EXPECT_FALSE(u.isWriterOpen());
  EXPECT_FALSE(u.save("P3"));
  EXPECT_FALSE(u.updateRecord("model", "abc", 3));
  EXPECT_TRUE(u.isOpen());
  EXPECT_FALSE(u.ownsTheContainer());
  other.calls.clear();
  EXPECT_TRUE(u.close());
  EXPECT_TRUE(other.calls.empty());  // adopted: not closed by the updater

  // Adopting the container it already owns keeps that container alive.
  RecordingUpdater again("P1", "");
  MutableTorbContainer* own = again.getContainer();
  ASSERT_TRUE(again.open(own));
  EXPECT_EQ(again.getContainer(), own);
  EXPECT_TRUE(again.isWriterOpen());
  EXPECT_TRUE(again.save(""));
  EXPECT_EQ(static_cast<RecordingContainer*>(own)->calls.back(), "save P1");
}

TEST(TorbUpdaterOpen, AdoptedContainerIsReadAndLeftOpenForItsOwner) {
  std::unique_ptr<MutableTorbContainer> c;
  const std::string meta = R"({"relations": [{"parentRecordName": "m", "childRecordNames": ["k"]}]})";
  const std::vector<uint8_t> bytes =
      container_test::torbArchive({{"torb.metadata", std::vector<uint8_t>(meta.begin(), meta.end()), 8}}).b;
  ASSERT_TRUE(MutableTorbContainer::open(c, bytes.data(), static_cast<uint32_t>(bytes.size()), ""));
  TorbUpdater u(c.get(), "");
  EXPECT_EQ(u.getChildRecordNames("m"), std::vector<std::string>{"k"});
  EXPECT_TRUE(u.close());
  EXPECT_TRUE(c->hasRecord("torb.metadata"));
}

}  // namespace
}  // namespace torb_updater_test
