// Records: getters over valid and invalid records, moving the bytes to a new
// record IO object (prepareWrite), releasing them, and giving the old
// object's pages back in steps of 100 MiB.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "container/torb_record.h"
#include "tests/container/archive_builder.h"

namespace torb_record_test {
namespace {

using TorbContainer::ITorbRecordIO;
using TorbContainer::TorbRecordV2;

// Sizes built from this are 64-bit, then narrow to the uint32_t size of CountingIO. The largest
// here, 300 MiB, is 314,572,800 and fits.
constexpr uint64_t kMiB = 1024 * 1024;

// A record IO of a given size that records what it is asked; its data is
// addressed only, never read.
class CountingIO : public ITorbRecordIO {
 public:
  // The base of 0 makes data() return null, yet records over such an object still count as valid
  // below: validity doesn't depend on the data address.
  explicit CountingIO(uint32_t size, uintptr_t base = 0) : size_(size), base_(base) {}
  bool write(const uint8_t* bytes, uint32_t count) override {
    // A refusal comes before anything is stored, so a failed write leaves written empty.
    if (failWrites) return false;
    written.insert(written.end(), bytes, bytes + count);
    return true;
  }
  const uint8_t* data() override { return reinterpret_cast<const uint8_t*>(base_); }
  uint32_t size() override { return size_; }
  // The false answer is deliberate input for the callers: the record has to go on with its
  // remaining steps and still succeed, as the three-step cases below show.
  bool releaseRange(const uint8_t* p, uint64_t length) override {
    // Subtracting the base turns addresses into offsets, so expected lists start at 0 whatever
    // base was chosen.
    releases.emplace_back(reinterpret_cast<uintptr_t>(p) - base_, length);
    return false;
  }
  uint32_t offset() override { return 40; }
  uint32_t alignment() override { return 8; }

  std::vector<std::pair<uint64_t, uint64_t>> releases;
  std::vector<uint8_t> written;
  bool failWrites = false;

 private:
  uint32_t size_;
  uintptr_t base_;
};

TEST(TorbRecord, SetRecordIOReleasesTheOldPagesInSteps) {
  // The made-up base is never dereferenced here; giving pages back needs only address arithmetic.
  auto old = std::make_shared<CountingIO>(250 * kMiB, 0x10000000);
  TorbRecordV2 r("model", old, TorbRecordV2::Initial, nullptr);
  auto next = std::make_shared<CountingIO>(1);
  EXPECT_TRUE(r.setRecordIO(next, true));
  // 250 MiB splits into two full steps and a rest: offsets 0, 100 and 200 MiB, the last only 50
  // long so that it ends exactly at the size.
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {0, 100 * kMiB}, {100 * kMiB, 100 * kMiB}, {200 * kMiB, 50 * kMiB}};
  EXPECT_EQ(old->releases, want);
  EXPECT_EQ(r.getState(), TorbRecordV2::Replaced);
  EXPECT_EQ(r.getRecordIO(), next);
  EXPECT_TRUE(r.isValid());

  // Size 0: no call, still Replaced.
  auto empty = std::make_shared<CountingIO>(0);
  TorbRecordV2 e("e", empty, TorbRecordV2::Initial, nullptr);
  e.setRecordIO(std::make_shared<CountingIO>(1), true);
  EXPECT_TRUE(empty->releases.empty());
  EXPECT_EQ(e.getState(), TorbRecordV2::Replaced);

  // Without release, or with an empty new object: the state stays.
  auto kept = std::make_shared<CountingIO>(10);
  TorbRecordV2 k("k", kept, TorbRecordV2::Initial, nullptr);
  k.setRecordIO(std::make_shared<CountingIO>(1), false);
  EXPECT_EQ(k.getState(), TorbRecordV2::Initial);
  // The record now holds the size 1 object from the call before, no longer kept. A null object is
  // still taken in, which ends validity, but it doesn't count as a replacement even with release
  // requested.
  k.setRecordIO(nullptr, true);
  EXPECT_FALSE(k.isValid());
  EXPECT_EQ(k.getState(), TorbRecordV2::Initial);
  EXPECT_TRUE(kept->releases.empty());
}

TEST(TorbRecord, AnInvalidRecordAnswersNothing) {
  TorbRecordV2 r("x", nullptr, TorbRecordV2::Initial, nullptr);
  EXPECT_FALSE(r.isValid());
  EXPECT_EQ(r.getName(), "x");
  EXPECT_EQ(r.getSize(), 0u);
  EXPECT_EQ(r.getData(), nullptr);
  EXPECT_EQ(r.getOffset(), 0u);
  EXPECT_FALSE(r.releaseRange(nullptr, 1));
}

TEST(TorbRecord, PrepareWriteMovesTheBytesOnce) {
  const std::vector<uint8_t> bytes = container_test::pattern(64, 3);
  // Unlike the made-up base above, this address is read by prepareWrite, so bytes must outlive
  // source.
  auto source = std::make_shared<CountingIO>(64, reinterpret_cast<uintptr_t>(bytes.data()));
  int made = 0;
  std::shared_ptr<CountingIO> copy;
  TorbRecordV2 r("model", source, TorbRecordV2::Initial, [&] {
    ++made;
    copy = std::make_shared<CountingIO>(64);
    return copy;
  });
  // A write of zero bytes succeeds before the factory is asked, so it costs no new object.
  EXPECT_TRUE(r.prepareWrite(nullptr, 0));
  EXPECT_EQ(made, 0);
  // The arguments announce a write of 1 byte, yet all 64 bytes of the source move: the copy
  // follows the record's size, not the length passed.
  EXPECT_TRUE(r.prepareWrite(bytes.data(), 1));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(copy->written, bytes);
  EXPECT_EQ(r.getRecordIO(), copy);
  EXPECT_EQ(r.getState(), TorbRecordV2::Replaced);
  // The state is Replaced by now, so the factory isn't called again and the copy stays in place.
  EXPECT_TRUE(r.prepareWrite(bytes.data(), 1));
  EXPECT_EQ(made, 1);

  // Calling an empty std::function would throw std::bad_function_call; the zero length has to
  // return first.
  TorbRecordV2 noFactory("n", source, TorbRecordV2::Initial, nullptr);
  EXPECT_TRUE(noFactory.prepareWrite(nullptr, 0));  // raises nothing
}

TEST(TorbRecord, PrepareWriteWithoutANewObjectLeavesTheRecord) {
  const std::vector<uint8_t> bytes = container_test::pattern(16, 1);
  auto source = std::make_shared<CountingIO>(16, reinterpret_cast<uintptr_t>(bytes.data()));
  // The container's factory yields nothing for a record still on its archive.
  TorbRecordV2 r("model", source, TorbRecordV2::Initial, [] { return std::shared_ptr<ITorbRecordIO>(); });
  EXPECT_FALSE(r.prepareWrite(bytes.data(), 16));
  EXPECT_EQ(r.getRecordIO(), source);
  EXPECT_EQ(r.getState(), TorbRecordV2::Initial);
  EXPECT_TRUE(r.isValid());
  EXPECT_EQ(r.getSize(), 16u);

  // A new object that refuses the bytes: unchanged as well.
  auto refusing = std::make_shared<CountingIO>(16);
  refusing->failWrites = true;
  TorbRecordV2 s("model", source, TorbRecordV2::Initial, [&] { return refusing; });
  // The factory did deliver an object here, so the swap must wait until write has succeeded;
  // otherwise the record would lose its readable source.
  EXPECT_FALSE(s.prepareWrite(bytes.data(), 16));
  EXPECT_EQ(s.getRecordIO(), source);
  EXPECT_EQ(s.getState(), TorbRecordV2::Initial);

  // No bytes to move from.
  TorbRecordV2 none("n", nullptr, TorbRecordV2::Initial, [] { return std::make_shared<CountingIO>(1); });
  // The factory could deliver, but without a source object the answer is false and the state
  // stays.
  EXPECT_FALSE(none.prepareWrite(bytes.data(), 16));
  EXPECT_EQ(none.getState(), TorbRecordV2::Initial);
}

TEST(TorbRecord, Release) {
  int made = 0;
  auto factory = [&] {
    ++made;
    return std::make_shared<CountingIO>(1);
  };
  // An exact multiple of the step: 300 MiB gives three calls, with no empty fourth one.
  auto source = std::make_shared<CountingIO>(300 * kMiB);
  TorbRecordV2 initial("i", source, TorbRecordV2::Initial, factory);
  EXPECT_TRUE(initial.release());
  // Releasing from Initial asks the factory once, although the record ends up holding no object at
  // all.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(source->releases.size(), 3u);
  EXPECT_FALSE(initial.isValid());
  EXPECT_EQ(initial.getRecordIO(), nullptr);
  EXPECT_EQ(initial.getState(), TorbRecordV2::Replaced);

  // From Replaced, release drops the object without the factory, so made stays at 1.
  TorbRecordV2 replaced("r", std::make_shared<CountingIO>(5), TorbRecordV2::Replaced, factory);
  EXPECT_TRUE(replaced.release());
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(replaced.isValid());
  EXPECT_EQ(replaced.getRecordIO(), nullptr);

  // For state 2 release refuses and keeps the object, so size and offset still come from it.
  TorbRecordV2 odd("o", std::make_shared<CountingIO>(5), 2, factory);
  EXPECT_FALSE(odd.release());
  EXPECT_TRUE(odd.isValid());
  EXPECT_EQ(odd.getSize(), 5u);
  EXPECT_EQ(odd.getOffset(), 40u);
}

TEST(TorbRecord, ARecordOverAnArchiveEntry) {
  const std::vector<uint8_t> data = container_test::pattern(100, 1);
  const std::vector<uint8_t> bytes = container_test::torbArchive({{"model", data, 64}}).b;
  mmapped::ZipArchive a;
  a.open(bytes.data(), bytes.size());
  TorbRecordV2 r("model", std::make_shared<TorbContainer::TorbRecordIOReader>(a.getFile("model")),
                 TorbRecordV2::Initial, nullptr);
  ASSERT_TRUE(r.isValid());
  EXPECT_EQ(r.getSize(), 100u);
  // The entry asked for alignment 64, and 128 is 2 * 64.
  EXPECT_EQ(r.getOffset(), 128u);
  EXPECT_EQ(std::vector<uint8_t>(r.getData(), r.getData() + r.getSize()), data);
  a = mmapped::ZipArchive();  // the record keeps its entry
  // Index 99 is the last of the 100 bytes, read after the archive object was replaced; bytes
  // itself is still in scope.
  EXPECT_EQ(r.getData()[99], data[99]);
}

}  // namespace
}  // namespace torb_record_test
