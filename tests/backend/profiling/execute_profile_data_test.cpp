/*
 * Writes profiling events into a flat byte record and reads the bytes back at fixed offsets, so
 * these tests pin the layout as well as the behaviour. An ExecuteRecord is built from a level, a
 * number N of 16-byte slots and a limit K on op records, and has to be attached before events are
 * set. The fixed fields and the yield table come first, and op records start at byte 1144. The
 * level decides whether an event is stored, silently skipped or refused, and which record size is
 * used.
 */
#include "backend/profiling/execute_profile_data.h"

#include <gtest/gtest.h>

#include "tests/backend/profiling/profile_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace execute_profile_data_test {
namespace {

using namespace zelto::pexil;
using zp_test::ExecuteRecord;
using zp_test::u32;
using zp_test::u64;

// Separates two outcomes that both store nothing: an event the level does not collect returns 0,
// while an invalid event returns 1004 and logs. Event 3003, for example, is skipped at level 1 and
// stored at offset 48 at level 2.
TEST(ExecuteProfileData, LevelGatesAndFixedFields) {
  struct Row {
    uint32_t level, event;
    uint32_t result;
    int64_t storedAt;  // -1: nothing stored
  };
  const Row rows[] = {
      {1, 3002, 0, 24},  {1, 404, 0, -1},    {1, 5001, 0, -1},   {1, 3009, 0, 80},   {1, 3003, 0, -1},
      {2, 5001, 0, -1},  {2, 3003, 0, 48},   {2, 6001, 0, -1},   {2, 3005, 0, 56},   {7001, 3003, 0, -1},
      {7001, 6001, 0, 48}, {7001, 3005, 0, 56}, {2, 3006, 1004, -1}, {2, 400, 1004, -1}, {1, 3010, 0, 64},
      {1, 3011, 0, 72},  {1, 3012, 0, 40},   {1, 3004, 0, 32},   {2, 8001, 1004, -1}, {2, 0, 1004, -1},
  };
  for (const Row& r : rows) {
    zp_test::OrmandLogCapture log(1);
    ExecuteRecord rec(r.level, 4, 4);
    ASSERT_EQ(rec.attach(), 0u);
    std::vector<uint8_t> before = rec.bytes;
    EXPECT_EQ(rec.set(r.event, 0x1122334455667788ull), r.result) << r.level << " " << r.event;
    if (r.storedAt >= 0) {
      EXPECT_EQ(u64(rec.data(), r.storedAt), 0x1122334455667788ull);
      // Puts the old eight bytes back, so that the comparison of the whole record exposes a write
      // anywhere else.
      std::memcpy(rec.data() + r.storedAt, before.data() + r.storedAt, 8);
    }
    EXPECT_EQ(rec.bytes, before) << r.level << " " << r.event;
    if (r.result) {
      EXPECT_TRUE(log.contains(" <E> invalid event type\n"));
    }
  }
  EXPECT_TRUE(isProfileEventEnabled(2, 600));
  EXPECT_FALSE(isProfileEventEnabled(7001, 600));
  EXPECT_STREQ(getProfileEventName(3007), "Unknown event type");
  EXPECT_STREQ(getProfileEventName(3009), "Num times yield occured");
}

TEST(ExecuteProfileData, CyclesPlacementReservesInputAndOutput) {
  zp_test::OrmandLogCapture log(1);
  ExecuteRecord rec(2, 8, 4);
  ASSERT_EQ(rec.attach(), 0u);
  EXPECT_EQ(rec.set(404, 20, 2), 0u);
  EXPECT_EQ(rec.set(404, 30, 3), 0u);
  // Ids 2 and 3 have fixed places, records 0 and 1, and do not raise the count. Other ids go to
  // record 2 plus the count, so 5 and 7 land in records 2 and 3, and with K = 4 the next one is
  // refused.
  EXPECT_EQ(rec.profile.holder->count, 0u);
  EXPECT_EQ(rec.set(404, 50, 5), 0u);
  EXPECT_EQ(rec.set(404, 70, 7), 0u);
  EXPECT_EQ(rec.set(404, 90, 9), 1004u);
  EXPECT_EQ(log.count(" <E> number of ops exceed the max number of ops allocated for flat data\n"), 1u);
  const uint64_t want[][2] = {{2, 20}, {3, 30}, {5, 50}, {7, 70}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(u64(rec.data(), 1144 + 16 * i), want[i][0]);
    EXPECT_EQ(u64(rec.data(), 1152 + 16 * i), want[i][1]);
  }
  // The reserve argument never places a record at K.
  EXPECT_EQ(rec.set(404, 90, 9, 3, 1), 1004u);
  EXPECT_EQ(u64(rec.data(), 1144 + 16 * 4), 0u);
  // The largest 64-bit value stands for a missing op id and is refused before any placement.
  EXPECT_EQ(rec.set(404, 1, ~0ull), 1004u);
  EXPECT_TRUE(log.contains(" <E> valid op id required when adding op cycle profile.\n"));
}

// With unit 1, ids 2 and 3 are ordinary and records follow call order. The fourth is refused
// because K is 3, although N leaves a slot free.
TEST(ExecuteProfileData, MicrosecondsAppendWithoutReservedRecords) {
  ExecuteRecord rec(2, 4, 3);
  ASSERT_EQ(rec.attach(), 0u);
  for (uint64_t id : {3ull, 2ull, 9ull}) EXPECT_EQ(rec.set(404, id * 10, id, 1), 0u);
  EXPECT_EQ(rec.set(404, 1, 11, 1), 1004u);
  const uint64_t ids[] = {3, 2, 9};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(u64(rec.data(), 1144 + 16 * i), ids[i]);
}

// Collection raises K itself: records must still end inside the N slots, whatever K says.
TEST(ExecuteProfileData, OpRecordsNeverLeaveTheSlots) {
  struct Row {
    uint32_t level, slots, k, unit;
  };
  // A 208-byte record at level 7001 takes 13 slots, so 13 slots have room for one, 27 for two and
  // a single slot for none. The huge K values must not widen that room.
  const Row rows[] = {{2, 3, 1000, 3}, {2, 0, 1000, 3}, {2, 2, 1000, 1}, {7001, 13, 1000, 3}, {7001, 27, 100, 3},
                      {7001, 1, 5, 3}, {2, 1, 0xFFFFFFFF, 3}, {7001, 12, 0xFFFFFFFF, 1}};
  for (const Row& r : rows) {
    zp_test::OrmandLogCapture log(1);
    ExecuteRecord rec(r.level, r.slots, r.k);
    ASSERT_EQ(rec.attach(), 0u);
    const uint32_t stride = r.level == 7001 && r.unit != 1 ? 208 : 16;
    uint32_t stored = 0;
    for (uint64_t id = 2; id < 60; ++id) {
      if (rec.set(404, id, id, r.unit) == 0) ++stored;
      // Details are sent even when the op record was refused, since they too must not land outside
      // the slots.
      if (r.level == 7001 && r.unit != 1) rec.set(5005, 1, id, 3);
    }
    EXPECT_TRUE(rec.guardsIntact()) << r.level << " " << r.slots;
    EXPECT_LE(uint64_t{stored} * stride, 16ull * r.slots) << r.level << " " << r.slots;
  }
}

TEST(ExecuteProfileData, LintingDetailsGoToTheLatestRecord) {
  zp_test::OrmandLogCapture log(2);
  ExecuteRecord rec(7001, 40, 8);
  ASSERT_EQ(rec.attach(), 0u);
  EXPECT_EQ(rec.set(404, 100, 9), 0u);
  // Op 9 is the first one recorded but goes to record 2, as the first two places are held for ids
  // 2 and 3. The 40 slots give 640 bytes, enough for three records of 208.
  const uint64_t at = 1144 + 208 * 2;
  EXPECT_EQ(u64(rec.data(), at + 32), 9u);
  EXPECT_EQ(rec.set(5002, 77, 9), 0u);
  EXPECT_EQ(u64(rec.data(), at + 16), 77u);
  EXPECT_EQ(rec.set(5002, 77, 8), 1004u);
  EXPECT_TRUE(log.contains(" <E> op id must match the latest node's op id when adding additional node data\n"));
  EXPECT_EQ(rec.set(5004, 0x1FF, 9), 0u);
  EXPECT_EQ(rec.data()[at + 200], 0xFF);
  // Eleven values are sent and ten are kept. The tenth, 109, sits at 40 + 9 * 8 = 112 within the
  // record; the eleventh returns 0 with a warning and leaves offset 120 untouched.
  for (uint64_t b = 0; b < 11; ++b) EXPECT_EQ(rec.set(5005, 100 + b, 9), 0u);
  EXPECT_EQ(rec.data()[at + 201], 10);
  EXPECT_EQ(u64(rec.data(), at + 40 + 72), 109u);
  EXPECT_EQ(u64(rec.data(), at + 120), 0u);
  EXPECT_EQ(log.count(" <W> ignoring as maximum number of background ops have been recorded\n"), 1u);
  EXPECT_EQ(rec.set(5006, 5, 9), 0u);
  EXPECT_EQ(rec.data()[at + 202], 1);
  EXPECT_EQ(rec.set(404, 7, 2), 0u);
  // Id 2 is now the latest record although it lies first in memory, so the detail goes to record
  // 0.
  EXPECT_EQ(rec.set(5001, 3, 2), 0u);
  EXPECT_EQ(u64(rec.data(), 1144 + 8), 3u);
}

TEST(ExecuteProfileData, YieldTable) {
  ExecuteRecord rec(1, 0, 0);
  ASSERT_EQ(rec.attach(), 0u);
  // The table has 32 entries of 32 bytes, from 88 up to 1112. The 33rd yield is still counted but
  // not stored, so the count can exceed the number of entries.
  for (uint64_t i = 0; i < 33; ++i) EXPECT_EQ(ExecuteProfileData::addYieldRecord(&rec.profile, i, i + 1, i + 2), 0u);
  EXPECT_EQ(u64(rec.data(), 80), 33u);
  EXPECT_EQ(u64(rec.data(), 88 + 32 * 31), 31u);
  EXPECT_EQ(u64(rec.data(), 88 + 32 * 31 + 24), 0u);
  EXPECT_EQ(u32(rec.data(), 1112), 0u);
  // Fills the table with a nonzero pattern so that the zeros read after the reset must come from
  // the reset.
  std::memset(rec.data() + 88, 0x5A, 32 * 32);
  EXPECT_EQ(ExecuteProfileData::resetYieldRecords(&rec.profile, 100), 0u);
  EXPECT_EQ(u64(rec.data(), 80), 0u);
  for (int i = 0; i < 32 * 32; ++i) ASSERT_EQ(rec.data()[88 + i], 0);
  EXPECT_EQ(rec.data()[1112], 0);
}

TEST(ExecuteProfileData, AttachChecksTheReceivedLength) {
  zp_test::OrmandLogCapture log(1);
  ExecuteRecord rec(2, 10, 4);
  ExecuteProfileData p;
  EXPECT_EQ(ExecuteProfileData::attach(&p, rec.data(), rec.size - 1), 1004u);
  EXPECT_EQ(ExecuteProfileData::attach(&p, rec.data(), 1143), 1004u);
  // Offset 12 holds the slot count. Times 16 bytes, this value wraps in 32-bit arithmetic to 16
  // below zero, which would make the record look small enough to fit.
  zp_test::put32(rec.data(), 12, 0xFFFFFFFF);
  EXPECT_EQ(ExecuteProfileData::attach(&p, rec.data(), rec.size), 1004u);
  // Each damaged field is repaired before the next is changed, so every refusal has a single
  // cause.
  zp_test::put32(rec.data(), 12, 10);
  zp_test::put32(rec.data(), 0, rec.size - 16);
  EXPECT_EQ(ExecuteProfileData::attach(&p, rec.data(), rec.size), 1004u);
  EXPECT_EQ(ExecuteProfileData::attach(&p, nullptr, rec.size), 12000u);
  EXPECT_TRUE(log.contains(" <E> invalide profile handle\n"));
  EXPECT_EQ(p.holder, nullptr);
  zp_test::put32(rec.data(), 0, rec.size);
  EXPECT_EQ(ExecuteProfileData::attach(&p, rec.data(), rec.size), 0u);
  void* slot = rec.data();
  EXPECT_EQ(attachProfileToExecute(&slot, rec.size), 0u);
  EXPECT_EQ(slot, rec.data());
  // At level 0 attaching succeeds but sets the caller's pointer to null and zeroes the words at 12
  // and 16, so callers must check the pointer as well as the status.
  setProfileFlatDataLevel(rec.data(), 0);
  EXPECT_EQ(attachProfileToExecute(&slot, rec.size), 0u);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(u32(rec.data(), 12), 0u);
  EXPECT_EQ(u32(rec.data(), 16), 0u);
  slot = rec.data();
  LoadProfileData load;
  EXPECT_EQ(attachProfileToLoad(&slot, rec.size, &load), 1004u);
  EXPECT_TRUE(log.contains(" <E> Invalid profile flat data type 19\n"));
}

TEST(ExecuteProfileData, DispatchersAndLabels) {
  zp_test::OrmandLogCapture log(1);
  EXPECT_EQ(zeltoProfileSetEventValue(nullptr, 1, 3002, 1, 1, nullptr, ~0ull, -1, -1), 12000u);
  ExecuteRecord rec(2, 2, 2);
  ASSERT_EQ(rec.attach(), 0u);
  EXPECT_EQ(zeltoProfileSetEventValue(&rec.profile, 3, 3002, 1, 1, nullptr, ~0ull, -1, -1), 1004u);
  EXPECT_TRUE(log.contains(" <E> Invalid profile type 3\n"));
  EXPECT_EQ(rec.set(3006, 1), 1004u);
  EXPECT_TRUE(log.contains(" <E> Fail to set event value for event type 3006\n"));
  EXPECT_EQ(zeltoProfileSetEventBuffer(&rec.profile, 1, 600, rec.data(), 4), 1004u);
  EXPECT_EQ(zeltoProfileSetEventBuffer(&rec.profile, 2, 600, rec.data(), 4), 1004u);
  EXPECT_TRUE(log.contains(" <E> Unsupported or invalid profile type 2\n"));
  // A profile that was not attached has no holder, and setting an event on it returns 12000.
  ExecuteProfileData empty;
  EXPECT_EQ(ExecuteProfileData::setEventValue(&empty, 3002, 1, 1, nullptr, ~0ull, -1), 12000u);
  EXPECT_TRUE(log.contains(" <E> invalid profile handle\n"));

  const OpNameMap map{{5, "conv"}, {2, "in"}};
  struct Row {
    const OpNameMap* map;
    uint32_t id;
    const char* suffix;
    const char* want;
  };
  // Ids 2 and 3 are labelled Input and Output even if the map has a name for them. Other ids get
  // their mapped name and a colon, or just the id. The space before the suffix stays when the
  // suffix is null or empty.
  const Row rows[] = {{nullptr, 7, nullptr, "OpId_7 "},        {&map, 5, "(cycles)", "conv:OpId_5 (cycles)"},
                      {&map, 2, "(us)", "Input OpId_2 (us)"}, {nullptr, 3, nullptr, "Output OpId_3 "},
                      {&map, 6, "x", "OpId_6 x"},             {nullptr, 4294967295u, "", "OpId_4294967295 "}};
  for (const Row& r : rows) {
    // Old text in the string must be replaced, not extended.
    std::string label = "stale";
    makeOpEventLabel(label, r.map, r.id, r.suffix);
    EXPECT_EQ(label, r.want);
  }
}

TEST(ExecuteProfileData, InitialiserRefusesARecordTooSmallForItsHeader) {
  // The buffer has 1199 bytes, too few for one slot but enough for none. The zero still at offset
  // 4 after the refusal shows that the size is checked before the type 19 is written.
  std::vector<uint8_t> r(1144 + 32 + 23, 0);
  EXPECT_EQ(initExecuteProfileFlatData(r.data(), static_cast<uint32_t>(r.size()), 2, 1, 0), 1004u);
  EXPECT_EQ(u32(r.data(), 4), 0u);
  EXPECT_EQ(initExecuteProfileFlatData(r.data(), static_cast<uint32_t>(r.size()), 2, 0, 0), 0u);
  EXPECT_EQ(u32(r.data(), 4), 19u);
  EXPECT_EQ(initExecuteProfileFlatData(nullptr, 0, 0, 0, 0), 12000u);
}

}  // namespace
}  // namespace execute_profile_data_test
