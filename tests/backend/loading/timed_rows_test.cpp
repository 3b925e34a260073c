// The timed rows' recording: the event of the whole message goes into the
// profile when the handler succeeded with profiling on.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "backend/loading/load_rows.h"
#include "backend/profiling/profile_flat_data.h"
#include "tests/support/ormand_log_capture.h"

namespace timed_rows_test {
namespace {

using namespace zelto::pexil;

uint64_t g_result = 0;

uint64_t freeHandler(zelto::BinaryBuffer&, void* flatData, uint32_t length, bool* profiling,
                     FreeProfileData* profile) {
  void* record = flatData;
  if (uint32_t rc = attachProfileToFree(&record, length, profile)) return rc;
  *profiling = record != nullptr;
  return g_result;
}

uint64_t u64At(const std::vector<uint8_t>& r, size_t at) {
  uint64_t v;
  std::memcpy(&v, r.data() + at, 8);
  return v;
}

TEST(TimedRows, FreeRecordsItsEventAndKeepsTheHandlersCode) {
  std::vector<uint8_t> message(8, 0);
  PexilBinaryBuffer cursor(message.size(), message.data(), 8);
  std::vector<uint8_t> record(64, 0);
  ASSERT_EQ(initFreeProfileFlatData(record.data(), 1, 64, 4), 0u);
  FlatCall call{0, &cursor, message.data(), 8, record.data(), 64, nullptr, 0, nullptr, false};
  std::memset(record.data() + kFreeFixedSlot, 0xFF, 8);
  zp_test::OrmandLogCapture log(5);
  g_result = 0;
  EXPECT_EQ(runTimedFree(call, &freeHandler), 0u);
  EXPECT_TRUE(log.contains(" <D> ZELTO Accelerator (deinit) time time: "));
  EXPECT_NE(u64At(record, kFreeFixedSlot), 0xFFFFFFFFFFFFFFFFull);
  // A handler's failure stands and nothing is recorded.
  g_result = 6002;
  EXPECT_EQ(runTimedFree(call, &freeHandler), 6002u);
  // A record too short for the fixed slot is refused by the attach, whose code stands.
  call.inoutLen = 28;
  g_result = 0;
  EXPECT_EQ(runTimedFree(call, &freeHandler), 12000u);
}

}  // namespace
}  // namespace timed_rows_test
