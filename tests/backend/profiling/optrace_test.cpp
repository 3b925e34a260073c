/*
 * Checks the op-trace blob byte by byte, as buildProfileBuffers writes it behind the slots of an
 * execute record. The Blob helper holds the record together with matching traces, run events and
 * run records, and its build call passes them all on. The tests cover the layout, the padding and
 * the refusals. The last one takes the direct path, where collectOpTraceProfile must store the
 * same bytes in a profile event without an execute record.
 */
#include "backend/profiling/optrace.h"

#include <gtest/gtest.h>

#include "tests/backend/profiling/profile_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace optrace_test {
namespace {

using namespace zelto::pexil;
using zp_test::ExecuteRecord;
using zp_test::u32;
using zp_test::u64;

// Bit 31 is set, so an event that keeps the low 32 bits with sign extension reads
// 0xFFFFFFFF90ABCDEF.
constexpr uint64_t kTag = 0x1234567890ABCDEFull;

struct Blob {
  ExecuteRecord rec;
  std::vector<traceevent> trace;
  std::vector<RunEventRecord> events;
  std::vector<RunInfoRecord> runs;
  // The two run records differ in base and yield count, so copying the first instead of the last
  // shows up in the comparison.
  Blob(uint32_t slots, uint32_t capacity, uint32_t t, uint32_t e) : rec(2, slots, 0, 1, capacity) {
    for (uint32_t i = 0; i < t; ++i) trace.push_back(zp_test::traceOf(5 + i, i, i + 10));
    for (uint32_t i = 0; i < e; ++i) events.push_back(zp_test::yieldOf(100 * i));
    runs = {zp_test::runOf(0, 1), zp_test::runOf(e, 9000)};
  }
  // A length of 0 stands for the full size of the record; other values imitate a shorter received
  // buffer.
  uint32_t build(const char* name, uint32_t length = 0) {
    return buildProfileBuffers(rec.data(), length ? length : rec.size, trace, events, runs, 0xAA, 0xBB, 0xCC, kTag,
                               name);
  }
  // The position is computed from the slot word at offset 12. Once a test has overwritten that
  // word, the pointer may lie outside the buffer.
  uint8_t* header() { return rec.data() + 1144 + 16 * u32(rec.data(), 12); }
  uint8_t* blob() { return header() + 24; }
};

TEST(Optrace, SmallestBlob) {
  // The capacity fits exactly: 104 bytes up to the name, 8 for the padded name and 192 for the run
  // section make 304.
  Blob b(2, 304, 0, 0);
  ASSERT_EQ(b.build("abc"), 0u);
  const uint8_t* h = b.header();
  EXPECT_EQ(u32(h, 0), 0xAAu);
  EXPECT_EQ(u32(h, 4), 0xBBu);
  EXPECT_EQ(u32(h, 8), 0xCCu);
  EXPECT_EQ(u32(h, 12), 304u);
  EXPECT_EQ(u32(h, 16), 304u);
  EXPECT_EQ(u32(h, 20), 0u);
  const uint8_t* p = b.blob();
  // Two of the words are lengths that exclude what precedes them: 296 is 304 - 8, and 72 counted
  // from offset 40 leads to the run section at 112.
  const uint64_t words[][2] = {{8, 0},  {16, 296}, {24, 7},  {32, 1},  {40, 72},   {48, 0},
                               {56, 0xAA}, {64, 0}, {72, kTag}, {80, 0}, {88, 0}, {96, 3}};
  EXPECT_EQ(u32(p, 0), 0u);
  EXPECT_EQ(u32(p, 4), 0x10000u);
  for (auto [at, v] : words) EXPECT_EQ(u64(p, at), v) << at;
  // The explicit length of 4 brings the terminating zero into the comparison.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 104), 4), std::string("abc\0", 4));
  const uint8_t* run = p + 112;
  EXPECT_EQ(u64(run, 0), 192u);
  EXPECT_EQ(u64(run, 16), kTag);
  EXPECT_EQ(u64(run, 32), 3u);
  EXPECT_EQ(u32(run, 40), 0xa0000000u);
  EXPECT_EQ(u32(run, 44), 0x404a0aaau);
  EXPECT_EQ(u64(run, 48), 1u);
  EXPECT_EQ(std::memcmp(run + 56, b.runs.back().bytes, 132), 0);
  EXPECT_TRUE(b.rec.guardsIntact());
}

TEST(Optrace, NamesTracesAndRunEvents) {
  struct Row {
    const char* name;
    uint32_t t, e, namePad;
  };
  // A name is padded to a multiple of 8 with at least one zero byte, so 8 characters need 16. The
  // third row needs 304 + 3 * 32 + 2 * 80 = 560 bytes, with its run section at 104 + 96 + 8 = 208.
  const Row rows[] = {{"abcde", 0, 0, 8}, {"abcdefgh", 0, 0, 16}, {"g", 3, 2, 8}, {"graph_nine", 1, 40, 16}};
  for (const Row& r : rows) {
    const uint64_t need = optraceBlobBytes(r.t, r.e, std::strlen(r.name));
    Blob b(3, static_cast<uint32_t>(need), r.t, r.e);
    ASSERT_EQ(b.build(r.name), 0u) << r.name;
    const uint8_t* p = b.blob();
    EXPECT_EQ(need, 304 + 32 * r.t + (r.namePad - 8) + 80 * r.e);
    EXPECT_EQ(u64(p, 16), need - 8);
    const uint64_t runAt = 104 + 32 * r.t + r.namePad;
    EXPECT_EQ(40 + u64(p, 40), runAt);
    EXPECT_EQ(u64(p, runAt), need - runAt) << "the section runs to the end of the blob";
    for (uint32_t i = std::strlen(r.name); i < r.namePad; ++i) EXPECT_EQ(p[104 + 32 * r.t + i], 0);
    if (r.e) {
      // The yield records follow the 192 bytes of the run section unchanged, 80 bytes each.
      EXPECT_EQ(std::memcmp(p + runAt + 192, b.events.data(), 80 * r.e), 0);
    }
    EXPECT_TRUE(b.rec.guardsIntact());
  }
}

TEST(Optrace, TraceEntryWordOrder) {
  Blob b(1, 400, 1, 0);
  uint32_t words[10];
  // Numbering the ten source words shows where each one lands. Words 6 and 7 (16 and 17) do not
  // reach the 32-byte entry.
  for (uint32_t i = 0; i < 10; ++i) words[i] = 10 + i;
  std::memcpy(&b.trace[0], words, 40);
  ASSERT_EQ(b.build("x"), 0u);
  const uint32_t want[] = {10, 11, 14, 15, 19, 18, 12, 13};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(u32(b.blob(), 104 + 4 * i), want[i]);
}

// A short capacity, a record shorter than its header or its blob, or counts that would wrap: 1002, nothing written.
TEST(Optrace, RefusedBlobsWriteNothing) {
  struct Row {
    uint32_t capacity;
    int32_t lengthDelta;  // bytes taken off the received length
    uint32_t slotsWord;   // 0: as laid out
    uint32_t capacityWord;
    uint32_t extraE;      // run events the run record claims beyond those passed
  };
  // 304 + 2 * 32 + 80 = 448 bytes.
  const uint32_t need = static_cast<uint32_t>(optraceBlobBytes(2, 1, 3));
  // With 0x10000000 slots, the 16 bytes per slot multiply to exactly 2^32. In 32-bit arithmetic
  // that is 0, and the header would seem to follow the fixed part directly. The last row cuts off
  // the header and the blob together.
  const Row rows[] = {{need - 1, 0, 0, 0, 0},          {need, 1, 0, 0, 0},          {need, 0, 0xFFFFFFF0u, 0, 0},
                      {need, 0, 0x10000000u, 0, 0},    {need, 0, 0, 0xFFFFFFFFu, 0}, {need, 0, 0, 0, 1},
                      {need, need + 24, 0, 0, 0}};
  for (const Row& r : rows) {
    zp_test::OrmandLogCapture log(1);
    Blob b(2, r.capacity, 2, 1);
    if (r.slotsWord) zp_test::put32(b.rec.data(), 12, r.slotsWord);
    if (r.capacityWord) {
      zp_test::put32(b.header(), 12, r.capacityWord);
      // The host's word claims a blob beyond the buffer: the record is cut to show it.
      b.rec.size -= 8;
    }
    if (r.extraE) zp_test::put32(b.runs.back().bytes, 128, 1 + r.extraE);
    // Taken after the words were altered, so the comparison shows what build itself writes.
    const auto before = b.rec.bytes;
    EXPECT_EQ(b.build("abc", b.rec.size - r.lengthDelta), 1002u) << r.capacity << " " << r.lengthDelta;
    EXPECT_EQ(b.rec.bytes, before);
    EXPECT_TRUE(log.contains(" <E> Number of OpTrace events exceeds the limit of the profiling buffer.\n"));
  }
}

TEST(Optrace, DirectPathAddsTheBlobAsEvent600) {
  zp_test::OrmandLogCapture log(1);
  ProfileObject* handle = nullptr;
  ASSERT_EQ(createProfile(&handle, 1, 2), 0u);
  Blob b(4, 4096, 2, 1);
  ASSERT_EQ(collectOpTraceProfile(handle, b.trace, b.events, b.runs, 0xAA, 0xBB, 0xCC, kTag, "net", 4), 0u);
  ASSERT_EQ(handle->eventIds.size(), 1u);
  ProfileRecord* event = nullptr;
  ASSERT_EQ(getProfileEventRecord(handle->eventIds[0], &event), 0u);
  EXPECT_EQ(event->eventCode, 600u);
  EXPECT_EQ(event->name, "Unknown event type");
  EXPECT_EQ(event->identifier, "DSP");
  EXPECT_EQ(event->unit, 5u);
  EXPECT_EQ(event->opWord, 0xFFFFFFFF90ABCDEFull);
  // Building the same input into the record gives the reference bytes. The event must be as long
  // as the used length in the header, 448, and not the capacity of 4096.
  ASSERT_EQ(b.build("net"), 0u);
  ASSERT_EQ(event->dataLength, u32(b.header(), 16));
  EXPECT_EQ(std::memcmp(event->data.get(), b.blob(), event->dataLength), 0);

  EXPECT_EQ(collectOpTraceProfile(handle, {}, b.events, b.runs, 0, 0, 0, kTag, "net", 4), 6006u);
  EXPECT_TRUE(log.contains(" <E> Cannot populate non-RPC optrace: trace/run events empty or null graph name\n"));
  // The address of an int stands in for a handle that was never registered. It has to be turned
  // down by its address, since reading a ProfileObject there would run past the int.
  int stranger = 0;
  EXPECT_EQ(collectOpTraceProfile(reinterpret_cast<ProfileObject*>(&stranger), b.trace, b.events, b.runs, 0, 0, 0,
                                  kTag, "net", 4),
            6006u);
  EXPECT_TRUE(log.contains(" <E> Fail to initialize profile handle for non-RPC optrace\n"));
  EXPECT_EQ(freeProfile(&handle), 0u);
}

}  // namespace
}  // namespace optrace_test
