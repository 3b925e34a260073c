// Reserved-buffer records and their mapping over the process-wide maps and
// the shared-memory operations of this build.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "backend/context/graph_config_records.h"
#include "backend/loading/graph_creation.h"
#include "backend/loading/reserved_buffers.h"
#include "backend/objects/dsp_lock.h"
#include "backend/transport/shared_memory.h"
#include "platform/test_sedu_mem.h"
#include "platform/zapcall.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace reserved_buffers_test {
namespace {

using namespace zelto::pexil;

NswVaResBufMapInfo nsw(std::vector<uint64_t> addresses) {
  NswVaResBufMapInfo r;
  r.addresses = std::move(addresses);
  r.size = 4096;
  r.fd = 9;
  r.mapMode = 6;
  return r;
}

constexpr uint64_t kPage = 4096;

// A framework shared buffer whose first word is `tag`, and a DSP address
// range of four pages reserved for it.
struct Reservation {
  explicit Reservation(uint32_t tag = 0xFEEDBEEFu) {
    EXPECT_EQ(zapcall_shared_alloc(kPage, &fd, &host), 0u);
    std::memcpy(host, &tag, 4);
    EXPECT_EQ(sharedMemoryMod(9, -1, 4 * kPage, 0, {&base}, false), 0);
  }
  ~Reservation() {
    sharedMemoryMod(14, -1, 4 * kPage, 0, {&base}, false);
    zapcall_shared_free(fd);
  }
  NswVaResBufMapInfo record(uint64_t page) const {
    NswVaResBufMapInfo r;
    r.addresses = {base + page * kPage};
    r.size = kPage;
    r.fd = fd;
    r.mapMode = 15;  // into a reserved range
    return r;
  }
  int32_t fd = -1;
  void* host = nullptr;
  uint64_t base = 0;
};

bool isMapped(uint64_t address) {
  for (const auto& r : zp_platform::sedu_mem_live_mappings())
    if (r.addr == address) return true;
  return false;
}

uint32_t firstWord(uint64_t address) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), 4);
  return v;
}

class Reserved : public testing::Test {
 protected:
  void SetUp() override { load_test::bundle(); }
  void TearDown() override {
    {
      GraphVaMap& m = getGraphVaMap();
      zelto::DspLock lock(m.mutex());
      m.clear();
    }
    ContextVaMap& m = getContextVaMap();
    zelto::DspLock lock(m.mutex());
    m.clear();
  }
};

TEST_F(Reserved, ContextsKeepTheirFirstFlag) {
  ReservedBufferContexts& r = getReservedBufferContexts();
  EXPECT_EQ(r.find(77), nullptr);
  r.add(77, 0);
  r.add(77, 1);
  ASSERT_NE(r.find(77), nullptr);
  EXPECT_EQ(*r.find(77), 0);
  zelto::DspLock lock(r.mutex());
  r.entries().erase(77);
}

TEST_F(Reserved, RecordsAreFiledAndKindOneListsRemoved) {
  addGraphVaRecord(nsw({1}), 5, 6, 0);
  addGraphVaRecord(nsw({2}), 5, 6, 1);
  addGraphVaRecord(nsw({3}), 5, 6, 1);
  addContextVaRecord(5, SwVaResBufMapInfo{});
  {
    GraphVaMap& m = getGraphVaMap();
    zelto::DspLock lock(m.mutex());
    EXPECT_EQ(m.entries().at({5, 6, 1}).size(), 2u);
  }
  zp_test::OrmandLogCapture log(5);
  removeGraphVaRecords(5, 7);  // absent: nothing, silently
  removeGraphVaRecords(5, 6);
  EXPECT_TRUE(log.texts().empty());
  GraphVaMap& m = getGraphVaMap();
  zelto::DspLock lock(m.mutex());
  EXPECT_EQ(m.entries().count({5, 6, 1}), 0u);
  EXPECT_EQ(m.entries().count({5, 6, 0}), 1u);
}

TEST_F(Reserved, AGraphWithoutRecordsCountsAsMapped) {
  ReservedBufferMapping mapping;
  mapping.graphId = 1;
  mapping.contextId = 2;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(mapReservedNonSharedWeights(mapping), 0u);
  EXPECT_EQ(mapping.nonSharedMapped, 1);
  EXPECT_EQ(mapReservedBuffers(mapping), 0u);
  EXPECT_EQ(mapping.sharedMapped, 1);
  releaseReservedBufferMapping(mapping);
  EXPECT_EQ(mapping.nonSharedMapped, 0);
  EXPECT_EQ(mapping.sharedMapped, 0);
  EXPECT_TRUE(log.texts().empty());
}

// An empty address list is refused; a failed record leaves nothing of the
// call mapped and is answered, whatever the later records would do.
TEST_F(Reserved, AFailedRecordIsAnsweredAndLeavesNothingMapped) {
  addGraphVaRecord(nsw({}), 3, 4, 0);
  ReservedBufferMapping mapping;
  mapping.graphId = 4;
  mapping.contextId = 3;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(mapReservedNonSharedWeights(mapping), 5000u);
  EXPECT_EQ(mapping.nonSharedMapped, 0);
  EXPECT_TRUE(log.contains(" <E> Unable to map reserved buffer for non-shared weights during context from bin for "
                           "context 3 graph 4, res = 5000\n"));
}

// The records' buffers are mapped at their reserved addresses and unmapped by
// the release.
TEST_F(Reserved, RecordsAreMappedAtTheirReservedAddresses) {
  Reservation res;
  addGraphVaRecord(res.record(0), 3, 6, 0);
  addGraphVaRecord(res.record(2), 3, 6, 0);
  ReservedBufferMapping mapping;
  mapping.graphId = 6;
  mapping.contextId = 3;
  ASSERT_EQ(mapReservedNonSharedWeights(mapping), 0u);
  EXPECT_EQ(firstWord(res.base), 0xFEEDBEEFu) << "the buffer's bytes at the reserved address";
  EXPECT_EQ(firstWord(res.base + 2 * kPage), 0xFEEDBEEFu);
  zp_test::OrmandLogCapture log(5);
  releaseReservedBufferMapping(mapping);
  EXPECT_EQ(mapping.nonSharedMapped, 0);
  EXPECT_FALSE(isMapped(res.base));
  EXPECT_FALSE(isMapped(res.base + 2 * kPage));
  EXPECT_FALSE(log.contains("Failed to unmap"));
}

// A second record that cannot be mapped (the place is taken) is answered, and
// the first record's mapping goes again.
TEST_F(Reserved, AFailingSecondRecordLeavesTheFirstUnmapped) {
  Reservation res;
  addGraphVaRecord(res.record(1), 3, 5, 0);
  addGraphVaRecord(res.record(1), 3, 5, 0);
  ReservedBufferMapping mapping;
  mapping.graphId = 5;
  mapping.contextId = 3;
  EXPECT_EQ(mapReservedNonSharedWeights(mapping), 8003u);
  EXPECT_EQ(mapping.nonSharedMapped, 0);
  EXPECT_FALSE(isMapped(res.base + kPage));
  // The same over the context's shared-weights records.
  SwVaResBufMapInfo sw;
  static_cast<VaResBufMapInfo&>(sw) = res.record(3);
  addContextVaRecord(3, sw);
  addContextVaRecord(3, sw);
  EXPECT_EQ(mapContextVaBuffers(mapping, true), 8003u);
  EXPECT_FALSE(isMapped(res.base + 3 * kPage));
}

TEST_F(Reserved, AFailedReleaseNamesWhatStaysMapped) {
  ReservedBufferMapping mapping;
  mapping.graphId = 8;
  mapping.contextId = 9;
  mapping.kind = 1;
  addGraphVaRecord(nsw({}), 9, 8, 1);
  SwVaResBufMapInfo sw;
  addContextVaRecord(9, sw);
  mapping.nonSharedMapped = 1;
  mapping.sharedMapped = 1;
  zp_test::OrmandLogCapture log(5);
  releaseReservedBufferMapping(mapping);
  EXPECT_EQ(mapping.nonSharedMapped, 1);
  EXPECT_EQ(mapping.sharedMapped, 1);
  EXPECT_TRUE(log.contains(
      " <E> Failed to unmap non-shard weights buffer, shard weights buffer, for context 9, graph 8\n"));
  GraphVaMap& m = getGraphVaMap();
  zelto::DspLock lock(m.mutex());
  EXPECT_EQ(m.entries().count({9, 8, 1}), 0u) << "kind 1 goes even when the unmap failed";
}

// Descriptors: 40 bytes and one u64 offset per core, the address being the
// base plus the mapping core's offset.
std::vector<uint8_t> descriptors(uint32_t count, uint32_t cores) {
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < count; ++i) {
    IoBufferDescriptor d{};
    d.offsetCount = cores;
    d.size = 4096;
    d.fd = 3;
    d.baseAddress = 0x40000000 + 0x10000 * i;
    d.mapMode = 6;
    const size_t at = out.size();
    out.resize(at + sizeof d + 8 * cores);
    std::memcpy(out.data() + at, &d, sizeof d);
    for (uint32_t c = 0; c < cores; ++c) {
      const uint64_t offset = 0x1000 * c;
      std::memcpy(out.data() + at + sizeof d + 8 * c, &offset, 8);
    }
  }
  return out;
}

TEST_F(Reserved, IoDescriptorsAreCheckedBeforeAnythingIsMapped) {
  std::vector<uint8_t> d = descriptors(3, 2);
  struct Case {
    const char* what;
    const void* io;
    uint32_t count;
    uint64_t bytes;
    uint32_t core;
    uint64_t expected;
  };
  const Case cases[] = {
      {"no descriptors", nullptr, 3, 0, 0, 5000},
      {"count 0", d.data(), 0, d.size(), 0, 0},
      {"core beyond the offsets", d.data(), 3, d.size(), 2, 5000},
      {"count beyond the bytes", d.data(), 4, d.size(), 0, 5000},
      {"last offset cut", d.data(), 3, d.size() - 1, 1, 5000},
  };
  for (const Case& c : cases) {
    ReservedBufferMapping mapping;
    mapping.io = static_cast<const IoBufferDescriptor*>(c.io);
    mapping.ioCount = c.count;
    mapping.ioBytes = c.bytes;
    mapping.coreId = c.core;
    EXPECT_EQ(mapIoBuffers(mapping, true), c.expected) << c.what;
  }
  ReservedBufferMapping mapping;
  mapping.io = reinterpret_cast<const IoBufferDescriptor*>(d.data());
  mapping.ioCount = 3;
  mapping.ioBytes = d.size();
  mapping.coreId = 1;
  // Over this build's address space every descriptor's base is unmapped memory: the first fails.
  EXPECT_EQ(mapIoBuffers(mapping, true), 8003u);
}

// Three descriptors whose second cannot be mapped: 8003, and the first is
// unmapped again.
TEST_F(Reserved, IoBuffersStopAtTheFailingDescriptorAndUndoTheOthers) {
  Reservation res;
  std::vector<uint8_t> d = descriptors(3, 2);
  const uint64_t bases[3] = {res.base, res.base, res.base + 2 * kPage};  // the second takes the first's place
  size_t at = 0;
  for (uint64_t base : bases) {
    IoBufferDescriptor one;
    std::memcpy(&one, d.data() + at, sizeof one);
    one.baseAddress = base;
    one.fd = res.fd;
    one.mapMode = 15;
    std::memcpy(d.data() + at, &one, sizeof one);
    at += sizeof one + 16;
  }
  ReservedBufferMapping mapping;
  mapping.io = reinterpret_cast<const IoBufferDescriptor*>(d.data());
  mapping.ioCount = 3;
  mapping.ioBytes = d.size();
  mapping.coreId = 0;
  EXPECT_EQ(mapIoBuffers(mapping, true), 8003u);
  EXPECT_FALSE(isMapped(res.base));
  EXPECT_FALSE(isMapped(res.base + 2 * kPage));
  // Core 1's offsets move all three a page on; the first two still share a place.
  mapping.coreId = 1;
  EXPECT_EQ(mapIoBuffers(mapping, true), 8003u);
}

// An execution of a context with reserved buffers maps its graph's records
// before the run: a record that cannot be mapped stops it, a mapped one is
// at its reserved address; with none filed the graph runs. The records of a
// context without reserved buffers are not mapped.
TEST_F(Reserved, AnExecutionMapsTheRecordsOfItsContext) {
  constexpr uint64_t kContext = 83, kGraph = 2;
  ASSERT_EQ(load_test::send(load_test::executeGraphMessage(kContext, kGraph, "reserved")), 0u);
  getReservedBufferContexts().add(kContext, 1);
  {
    exec_test::ExecBuffers b(kContext, kGraph);
    EXPECT_EQ(b.runByRemoteCall(), 0) << "nothing filed";
    EXPECT_TRUE(b.cores[0]->ran());
  }
  addGraphVaRecord(nsw({}), kContext, kGraph, 0);
  {
    zp_test::OrmandLogCapture log(5);
    exec_test::ExecBuffers b(kContext, kGraph);
    EXPECT_EQ(b.runByRemoteCall(), 5000);
    EXPECT_TRUE(b.cores[0]->untouched());
    EXPECT_TRUE(log.contains(" <E> Unable to map reserved buffer for non-shared weights during context from bin for "
                             "context 83 graph 2, res = 5000\n"));
  }
  {
    GraphVaMap& m = getGraphVaMap();
    zelto::DspLock lock(m.mutex());
    m.clear();
  }
  Reservation res;
  addGraphVaRecord(res.record(1), kContext, kGraph, 0);
  // The run's mapping is released after it, so every later run maps the
  // records again (one left mapped made the next run fail with 8003).
  for (int run = 0; run < 3; ++run) {
    exec_test::ExecBuffers b(kContext, kGraph);
    EXPECT_EQ(b.runByRemoteCall(), 0) << run;
    EXPECT_TRUE(b.cores[0]->ran()) << run;
    EXPECT_FALSE(isMapped(res.base + kPage)) << run;
  }
  getReservedBufferContexts().remove(kContext);
  {
    exec_test::ExecBuffers b(kContext, kGraph);
    EXPECT_EQ(b.runByRemoteCall(), 0);
    EXPECT_TRUE(b.cores[0]->ran());
  }
  EXPECT_FALSE(isMapped(res.base + kPage)) << "not a context with reserved buffers";
  EXPECT_EQ(destroyGraph(kGraph, kContext), 0u);
  load_test::bundle()->contextRegistry->remove(static_cast<uint32_t>(kContext));
}

TEST(RecordTags, TheTwentyTwoEntries) {
  zelto::RecordTagTable t;
  zelto::initRecordTagTable(t);
  EXPECT_EQ(t.size(), 22u);
  EXPECT_EQ(t.at(9).version, 4);
  EXPECT_EQ(t.at(9).magic, 0xbd000904u);
  EXPECT_EQ(t.at(32767).version, 0);
  EXPECT_EQ(t.at(32767).magic, 0xbd7fff00u);
  const std::vector<std::pair<uint16_t, uint8_t>> versions = {{1, 1},  {8, 1},  {10, 1}, {15, 1}, {16, 2},
                                                             {17, 1}, {18, 2}, {19, 2}, {20, 3}, {21, 1}};
  for (auto [type, version] : versions) {
    EXPECT_EQ(t.at(type).version, version) << type;
    EXPECT_EQ(t.at(type).magic, 0xbd000000u | uint32_t{type} << 8 | version) << type;
  }
}

}  // namespace
}  // namespace reserved_buffers_test
