// Archives written to mislead the reader, opened as a caller would (the
// container, and the flat interface from a buffer): central headers that
// all name one local header (within a memory bound), directories that do
// not match their end record, streamed entries, names that are not what
// they seem, and a mapped file truncated under an open container.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "container/mutable_torb_container.h"
#include "container/torb_interface.h"
#include "tests/container/allocation_bound.h"
#include "tests/container/archive_builder.h"

namespace hostile_archive_test {
namespace {

using container_test::AllocationBound;
using container_test::Bytes;
using container_test::ExactBuffer;
using container_test::Layout;
using container_test::pattern;
using container_test::put;
using container_test::TempDir;
using TorbContainer::MutableTorbContainer;

struct Opened {
  bool container = false;       // MutableTorbContainer::open
  uint64_t status = ~0ull;      // ZeltoSystemTorb_createFromBuffer
  std::vector<std::string> names;
};

Opened openBoth(const std::vector<uint8_t>& bytes) {
  const ExactBuffer buf(bytes);
  Opened o;
  std::unique_ptr<MutableTorbContainer> c;
  o.container = MutableTorbContainer::open(c, buf.data(), static_cast<uint32_t>(buf.n), "");
  for (const auto& r : c->getRecords()) o.names.push_back(r->getName());
  uint32_t handle = 0;
  o.status = ZeltoSystemTorb_createFromBuffer(0, buf.data(), buf.n, &handle);
  if (o.status == 0) ZeltoSystemTorb_free(handle);
  return o;
}

// The end records a writer with ZIP64 counts but a 32-bit directory offset
// puts after a classic directory: ZIP64 end record and locator, then an end
// record whose counts are saturated and whose offset is the real one.
std::vector<uint8_t> withSaturatedCounts(const std::vector<container_test::Entry>& entries) {
  Layout l;
  const Bytes classic = container_test::classicArchive(entries, "", &l);
  Bytes a;
  a.raw(std::vector<uint8_t>(classic.b.begin(), classic.b.begin() + static_cast<long>(l.eocd)));
  const uint64_t cdSize = l.eocd - l.centralDirectory;
  const uint64_t eocd64 = a.size();
  a.u32(0x06064b50).u64(44).u16(45).u16(45).u32(0).u32(0).u64(entries.size()).u64(entries.size());
  a.u64(cdSize).u64(l.centralDirectory);
  a.u32(0x07064b50).u32(0).u64(eocd64).u32(1);
  a.u32(0x06054b50).u16(0).u16(0).u16(0xFFFF).u16(0xFFFF).u32(cdSize).u32(l.centralDirectory).u16(0);
  return a.b;
}

TEST(HostileArchive, CentralHeadersSharingALocalHeaderAreRefusedInBoundedMemory) {
  // 5000 central headers of 47 bytes name one 64 KiB local header: read once
  // per central header, that is 5000 copies of its extra field.
  const std::vector<uint8_t> bytes = container_test::sharedLocalHeaderArchive(5000).b;
  ASSERT_LT(bytes.size(), 320000u);
  Opened o;
  uint64_t peak = 0;
  {
    AllocationBound bound(container_test::openLimit(bytes.size()));
    o = openBoth(bytes);
    peak = bound.peak();
    EXPECT_FALSE(bound.exceeded()) << "an open of " << bytes.size() << " bytes asked for " << peak << " bytes";
  }
  EXPECT_FALSE(o.container);
  EXPECT_NE(o.status, 0u);
  EXPECT_TRUE(o.names.empty());
  // Two central headers on one local header are already refused.
  EXPECT_FALSE(openBoth(container_test::sharedLocalHeaderArchive(2).b).container);
  EXPECT_TRUE(openBoth(container_test::sharedLocalHeaderArchive(1).b).container);
}

TEST(HostileArchive, ManyEntriesOpenWithinTheBound) {
  // 20000 one-byte entries in a classic archive, the smallest headers an entry
  // can have: the open holds a bounded multiple of the archive's bytes.
  std::vector<container_test::Entry> entries;
  for (unsigned i = 0; i < 20000; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "r%05u", i);
    entries.push_back({name, {static_cast<uint8_t>(i)}, 1});
  }
  const std::vector<uint8_t> bytes = container_test::classicArchive(entries).b;
  const ExactBuffer buf(bytes);
  AllocationBound bound(container_test::openLimit(bytes.size()));
  {
    std::unique_ptr<MutableTorbContainer> c;
    ASSERT_TRUE(MutableTorbContainer::open(c, buf.data(), static_cast<uint32_t>(buf.n), ""));
    EXPECT_EQ(c->getRecords().size(), 20000u);
    EXPECT_EQ(c->getRecord("r12345")->getData()[0], static_cast<uint8_t>(12345));
  }
  EXPECT_FALSE(bound.exceeded()) << bound.peak() << " bytes for an archive of " << bytes.size();
}

TEST(HostileArchive, ADirectoryOtherThanTheEndRecordDescribesIsRefused) {
  Layout t;
  const std::vector<uint8_t> three =
      container_test::torbArchive({{"a", pattern(4, 1), 8}, {"b", pattern(4, 2), 8}, {"c", pattern(4, 3), 8}}, &t).b;
  Layout c;
  const std::vector<uint8_t> classic =
      container_test::classicArchive({{"a", pattern(3, 2), 1}, {"bc", pattern(5, 9), 1}}, "", &c).b;
  auto damaged = [](std::vector<uint8_t> b, size_t at, uint64_t v, unsigned width) {
    put(b, at, v, width);
    return b;
  };
  auto prefixed = [](const std::vector<uint8_t>& b, size_t n) {
    std::vector<uint8_t> p(n, 0x20);
    p.insert(p.end(), b.begin(), b.end());
    return p;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"second central signature damaged", damaged(three, t.centralHeader[1], 0x02014b51, 4)},
      {"third central signature damaged", damaged(three, t.centralHeader[2], 0, 4)},
      {"ZIP64 directory offset one byte on", damaged(three, t.eocd64 + 48, t.centralDirectory + 1, 8)},
      {"ZIP64 directory offset at the second header", damaged(three, t.eocd64 + 48, t.centralHeader[1], 8)},
      {"ZIP64 directory offset past the end", damaged(three, t.eocd64 + 48, three.size() + 10, 8)},
      {"ZIP64 count one more", damaged(three, t.eocd64 + 32, 4, 8)},
      {"ZIP64 count one less", damaged(three, t.eocd64 + 32, 2, 8)},
      {"ZIP64 directory size one more", damaged(three, t.eocd64 + 40, t.eocd64 - t.centralDirectory + 1, 8)},
      {"classic directory offset at 0", damaged(classic, c.eocd + 16, 0, 4)},
      {"classic directory offset past the end", damaged(classic, c.eocd + 16, classic.size() + 10, 4)},
      {"classic count one more", damaged(classic, c.eocd + 10, 3, 2)},
      {"classic directory size one less", damaged(classic, c.eocd + 12, c.eocd - c.centralDirectory - 1, 4)},
      {"classic archive behind 64 bytes", prefixed(classic, 64)},
      {"classic archive behind 4 bytes", prefixed(classic, 4)},
  };
  for (const Case& k : cases) {
    const Opened o = openBoth(k.bytes);
    EXPECT_FALSE(o.container) << k.what;
    EXPECT_TRUE(o.names.empty()) << k.what;
    EXPECT_NE(o.status, 0u) << k.what;
  }
  // The intact ones, and a directory whose counts only the ZIP64 record holds.
  for (const auto& good : {three, classic, withSaturatedCounts({{"a", pattern(3, 2), 1}, {"bc", pattern(5, 9), 1}})}) {
    const Opened o = openBoth(good);
    EXPECT_TRUE(o.container);
    EXPECT_EQ(o.status, 0u);
    EXPECT_FALSE(o.names.empty());
  }
  EXPECT_EQ(openBoth(withSaturatedCounts({{"a", pattern(3, 2), 1}, {"bc", pattern(5, 9), 1}})).names,
            (std::vector<std::string>{"a", "bc"}));
}

// Stored entries as a streaming writer makes them: flag bit 3, sizes 0 in the
// local header, a data descriptor after the data, the sizes in the central header.
std::vector<uint8_t> streamed(const std::vector<container_test::Entry>& entries, bool descriptorSignature) {
  Bytes a;
  std::vector<uint64_t> at;
  for (const auto& e : entries) {
    at.push_back(a.size());
    a.u32(0x04034b50).u16(20).u16(8).u16(0).u16(0).u16(0).u32(0).u32(0).u32(0).u16(e.name.size()).u16(0);
    a.text(e.name).raw(e.data);
    if (descriptorSignature) a.u32(0x08074b50);
    a.u32(0).u32(e.data.size()).u32(e.data.size());
  }
  const uint64_t cd = a.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    a.u32(0x02014b50).u16(20).u16(20).u16(8).u16(0).u16(0).u16(0).u32(0).u32(e.data.size()).u32(e.data.size());
    a.u16(e.name.size()).u16(0).u16(0).u16(0).u16(0).u32(0).u32(at[i]).text(e.name);
  }
  const uint64_t cdSize = a.size() - cd;
  a.u32(0x06054b50).u16(0).u16(0).u16(entries.size()).u16(entries.size()).u32(cdSize).u32(cd).u16(0);
  return a.b;
}

TEST(HostileArchive, StreamedEntriesTakeTheirSizesFromTheCentralHeader) {
  const std::vector<uint8_t> model = pattern(300, 4), meta = pattern(17, 8);
  for (const bool signature : {true, false}) {
    const std::vector<uint8_t> bytes = streamed({{"model", model, 1}, {"torb.metadata", meta, 1}}, signature);
    const ExactBuffer buf(bytes);
    std::unique_ptr<MutableTorbContainer> c;
    ASSERT_TRUE(MutableTorbContainer::open(c, buf.data(), static_cast<uint32_t>(buf.n), ""));
    for (const auto& [name, want] : {std::pair{"model", model}, std::pair{"torb.metadata", meta}}) {
      const auto r = c->getRecord(name);
      ASSERT_NE(r, nullptr) << name;
      ASSERT_EQ(r->getSize(), want.size()) << name;
      EXPECT_EQ(std::vector<uint8_t>(r->getData(), r->getData() + r->getSize()), want) << name;
    }
  }
  // A streamed entry whose central size runs past the archive is refused.
  std::vector<uint8_t> bad = streamed({{"model", model, 1}}, true);
  put(bad, bad.size() - 22 - 46 - 5 + 20, 1u << 30, 4);
  EXPECT_FALSE(openBoth(bad).container);
}

TEST(HostileArchive, NamesThatAreNotWhatTheySeemAreRefused) {
  // A record name holding a NUL would be listed as "model" and be another record.
  const std::string nul("model\0x", 7);
  const Opened o = openBoth(container_test::torbArchive({{"model.params", pattern(4, 1), 8}, {nul, pattern(9, 2), 8}}).b);
  EXPECT_FALSE(o.container);
  EXPECT_TRUE(o.names.empty());
  EXPECT_NE(o.status, 0u);
  // A central header whose local header has another name.
  Layout l;
  std::vector<uint8_t> other = container_test::torbArchive({{"model", pattern(4, 1), 8}, {"mode2", pattern(9, 2), 8}}, &l).b;
  put(other, l.centralHeader[1] + 46 + 4, 'l', 1);  // the central name reads "model"
  const Opened m = openBoth(other);
  EXPECT_FALSE(m.container);
  EXPECT_NE(m.status, 0u);
}

// Reads every byte the open container hands out after the file was cut to
// `keep` bytes; exits 0 unless something faults.
void readAfterTruncation(const std::string& path, off_t keep) {
  std::unique_ptr<MutableTorbContainer> c;
  if (!MutableTorbContainer::open(c, path, "")) _exit(2);
  uint32_t handle = 0, record = 0;
  if (ZeltoSystemTorb_createFromFile(0, path.c_str(), &handle) != 0) _exit(3);
  if (ZeltoSystemTorb_getRecordHandle(handle, "model", &record) != 0 || record == 0) _exit(4);
  if (::truncate(path.c_str(), keep) != 0) _exit(5);
  const auto r = c->getRecord("model");
  unsigned sum = 0;
  if (const uint8_t* d = r->getData())
    for (uint32_t i = 0; i < r->getSize(); ++i) sum += d[i];
  // The flat interface refuses the record rather than hand out its address.
  const void* data = nullptr;
  uint64_t size = 0;
  const uint64_t status = ZeltoSystemTorb_getRecordData(record, &data, &size);
  if (status == 0 && data != nullptr)
    for (uint64_t i = 0; i < size; ++i) sum += static_cast<const uint8_t*>(data)[i];
  if (r->getData() != nullptr || status == 0) _exit(6);
  ZeltoSystemTorb_free(handle);
  _exit(sum == 0xFFFFFFFF ? 7 : 0);
}

TEST(HostileArchiveDeathTest, AFileTruncatedUnderAnOpenContainerIsRefusedNotAFault) {
  TempDir dir;
  const size_t n = 5 * 4096;
  const std::string path = dir.write("model.torb", container_test::torbArchive({{"model", pattern(n, 3), 4096}}).b);
  // The record's data starts at 4096; cut inside the first page of it and at
  // a page boundary.
  for (const off_t keep : {off_t{4096 + 100}, off_t{2 * 4096}}) {
    dir.write("model.torb", container_test::torbArchive({{"model", pattern(n, 3), 4096}}).b);
    EXPECT_EXIT(readAfterTruncation(path, keep), ::testing::ExitedWithCode(0), "") << keep;
  }
}

}  // namespace
}  // namespace hostile_archive_test
