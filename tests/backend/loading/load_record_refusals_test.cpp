// The load record of messages 14 and 15 refused (absent or of another type),
// and a context-create abort that arrives between the loop's state check and
// the graph's own check before its deserialization.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "backend/profiling/profile_flat_data.h"
#include "tests/backend/loading/context_bin_fixture.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/flat_writer.h"
#include "tests/support/ormand_log_capture.h"

namespace load_record_refusals_test {
namespace {

using namespace load_test;

// A load record of flat-data type `type` (a load record is type 18).
std::vector<uint8_t> recordOfType(uint32_t type) {
  std::vector<uint8_t> record(32, 0);
  zelto::pexil::initLoadProfileFlatData(record.data(), 0, 4);
  std::memcpy(record.data() + 4, &type, 4);
  return record;
}

uint64_t sendWith(const std::vector<uint8_t>& msg, void* inout, uint32_t inoutLen) {
  bundle();
  return TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), inout, inoutLen, nullptr, 0);
}

TEST(LoadRecordRefusals, LoadContextAnswersTheAttachCode) {
  const TableSizes before = tableSizes();
  const std::vector<uint8_t> msg = executeGraphMessage(62, 4, "refused");
  {
    std::vector<uint8_t> record = recordOfType(19);
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(sendWith(msg, record.data(), static_cast<uint32_t>(record.size())), 1004u);
    EXPECT_TRUE(log.contains(" <E> Invalid profile flat data type 19\n"));
    EXPECT_TRUE(log.contains(" <E> Fail to set finalize flat data\n"));
    EXPECT_EQ(log.count("Deserialized and added graph"), 0u);
  }
  {
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(sendWith(msg, nullptr, 0), 12000u) << "no record at all";
    EXPECT_TRUE(log.contains(" <E> Invalid profile flat data or profile pointer\n"));
    EXPECT_TRUE(log.contains(" <E> Fail to set finalize flat data\n"));
  }
  EXPECT_EQ(tableSizes(), before);
}

TEST(LoadRecordRefusals, ContextBinAnswers5005ForEitherRefusal) {
  const TableSizes before = tableSizes();
  ContextMessage m;
  m.graphs = {ContextGraph{"first", 1}};
  const std::vector<uint8_t> msg = m.bytes();
  std::vector<uint8_t> record = recordOfType(20);
  for (void* inout : {static_cast<void*>(record.data()), static_cast<void*>(nullptr)}) {
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(sendWith(msg, inout, inout ? static_cast<uint32_t>(record.size()) : 0), 5005u);
    EXPECT_TRUE(log.contains(" <E> Fail to set create from binary flat data\n"));
    EXPECT_EQ(log.count("UnBlobbing"), 0u);
    forgetContext(40);
  }
  EXPECT_EQ(tableSizes(), before);
}

std::atomic<int> g_armed{0};
std::atomic<uint64_t> g_abortResult{~0ull};

// On the n-th graph's SLC line (after the loop's state check, before the
// graph's creation) another thread sends the context-create abort.
void abortBeforeCreation(const char* format, int32_t level, uint64_t ts, va_list args) {
  zp_test::OrmandLogCapture::callback(format, level, ts, args);
  if (g_armed == 0 || std::strcmp(format, " <V> %s: enableSlcAlloc: %d for graph_id: %llu\n") != 0) return;
  if (--g_armed != 0) return;
  std::thread t([] {
    const std::vector<uint8_t> abort = zp_test::FlatWriter(42).u64(40).bytes();
    g_abortResult = TransportDspCallBack(0, abort.data(), static_cast<uint32_t>(abort.size()), nullptr, 0, nullptr, 0);
  });
  t.join();
}

// The graph's own check finds the abort: it is not deserialized, the message
// fails it, and the completion answers 5012 and removes the graph made before.
TEST(LoadRecordRefusals, AnAbortBeforeTheSecondGraphsCreationRemovesTheFirst) {
  bundle();
  const TableSizes before = tableSizes();
  ContextMessage m;
  m.graphs = {ContextGraph{"first", 1}, ContextGraph{"second", 2}};
  m.abortable = true;
  const std::vector<uint8_t> msg = m.bytes();
  zp_test::OrmandLogCapture log(5);
  OrmandLog::setCallback(&abortBeforeCreation);
  g_armed = 2;
  const uint64_t r = send(msg);
  OrmandLog::setCallback(&zp_test::OrmandLogCapture::callback);
  EXPECT_EQ(r, 5012u);
  EXPECT_EQ(g_abortResult.load(), 0u);
  EXPECT_EQ(log.count("Deserialized and added graph"), 1u);
  EXPECT_EQ(log.count(" <V> Context[40]: aborted before deserializing graph "), 1u);
  EXPECT_FALSE(log.contains("aborted before reading graph data"));
  EXPECT_TRUE(log.contains(" <E> Failed to deserialize graph 2. "));
  EXPECT_TRUE(log.contains(" <V> Context[40]: aborted successfully\n"));
  EXPECT_TRUE(log.contains(" <V> Context[40]: context data cleared from Context Signal Map\n"));
  EXPECT_EQ(tableSizes(), before) << "the first graph is removed again";
  forgetContext(40);
}

}  // namespace
}  // namespace load_record_refusals_test
