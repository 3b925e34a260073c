// The type table of the flat messages, row by row: the name each type's exit
// line carries, and which rows are refused whatever is installed on them.
#include "backend/transport/message_dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/flat_writer.h"
#include "tests/support/ormand_log_capture.h"

namespace flat_type_table_test {
namespace {

using zp_test::FlatWriter;

uint8_t g_bundle[128];
void* start() { return g_bundle; }

// The names of the message table, copied from the format; every type not
// listed here has no name and is logged as "unknown".
const std::map<uint32_t, std::string> kNamed = {
    {2, "FLAT_DATA_TYPE_CONTEXT_FREE"},
    {3, "FLAT_DATA_TYPE_CONTEXT_SET_CONFIG"},
    {4, "FLAT_DATA_TYPE_GRAPH_SET_CONFIG"},
    {12, "FLAT_DATA_TYPE_OPPACKAGE_REGISTER"},
    {13, "FLAT_DATA_TYPE_OPPACKAGE_DEREGISTER"},
    {14, "FLAT_DATA_TYPE_LOAD_CONTEXT"},
    {15, "FLAT_DATA_TYPE_CONTEXT_BIN"},
    {17, "FLAT_DATA_TYPE_LOG_LEVEL"},
    {23, "FLAT_DATA_TYPE_PERF_SETTING"},
    {24, "FLAT_DATA_TYPE_DESTROY_PERF_CONTEXT"},
    {30, "FLAT_DATA_TYPE_PROPERTY_OP_NUMS"},
    {31, "FLAT_DATA_TYPE_PROPERTY_OP_INFO"},
    {32, "FLAT_DATA_TYPE_DSP_ARCH_INFO"},
    {33, "FLAT_DATA_TYPE_PEXIL_TERMINATE_POLLING"},
    {34, "FLAT_DATA_TYPE_PEXIL_ASYNC_EXECUTE_SETUP"},
    {35, "FLAT_DATA_TYPE_PEXIL_TERMINATE_ASYNC_EXECUTE_SETUP"},
    {36, "FLAT_DATA_TYPE_GRAPH_ABORT"},
    {37, "FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC"},
    {38, "FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC_SSR"},
    {39, "FLAT_DATA_TYPE_RUN_DEFERRED_COMPILES"},
    {40, "FLAT_DATA_TYPE_BUILDID"},
    {41, "FLAT_DATA_TYPE_SKEL_LOAD_STATUS"},
    {42, "FLAT_DATA_TYPE_CONTEXT_CREATE_ABORT"},
    {43, "FLAT_DATA_TYPE_GET_DSP_MEM_USAGE"},
    {44, "FLAT_DATA_TYPE_START_TAVRIK_MARKER"},
    {45, "FLAT_DATA_TYPE_END_TAVRIK_MARKER"},
    {46, "FLAT_DATA_TYPE_GET_PHYSICAL_ADDRESS_FROM_FD"},
    {50, "FLAT_DATA_TYPE_CHECK_ABORT_STATUS"},
    {52, "FLAT_DATA_TYPE_CREATE_ENV"},
    {53, "FLAT_DATA_TYPE_DESTROY_ENV"},
    {54, "FLAT_DATA_TYPE_QUERY_PREEMPTION"},
    {55, "FLAT_DATA_TYPE_AUX_GRAPH_DESERIALIZE"},
    {56, "FLAT_DATA_TYPE_AUX_GRAPH_EXECUTE"},
    {60, "FLAT_DATA_TYPE_PEXIL_OBJECT_CACHE_BUNDLE"},
    {61, "FLAT_DATA_TYPE_PEXIL_REMOVE_DEVICE_CACHE"},
    {63, "FLAT_DATA_TYPE_QUERY_L2TCM_SIZE"},
};

// The rows the table refuses: 5-11, 16, 18-22, 25-29, 58 and 62.
std::set<uint32_t> refusedRows() {
  std::set<uint32_t> s = {16, 58, 62};
  for (uint32_t t = 5; t <= 11; ++t) s.insert(t);
  for (uint32_t t = 18; t <= 22; ++t) s.insert(t);
  for (uint32_t t = 25; t <= 29; ++t) s.insert(t);
  return s;
}

std::string expectedName(uint32_t type) {
  auto it = kNamed.find(type);
  return it == kNamed.end() ? "unknown" : "FlatDataType_t::" + it->second;
}

TEST(FlatTypeTable, EveryTypeCarriesItsNameOrUnknown) {
  for (uint32_t type = 0; type <= 70; ++type) EXPECT_EQ(flatDataTypeName(type), expectedName(type)) << type;
  EXPECT_STREQ(flatDataTypeName(0xFFFFFFFFu), "unknown");
}

uint32_t g_called = 0;
uint64_t answerType(FlatCall& call) {
  uint32_t type = 0;
  std::memcpy(&type, static_cast<const uint8_t*>(call.message) + 4, 4);
  g_called = type;
  return 7000 + type;
}

// A handler put on every row reaches exactly the rows the table does not
// refuse, and the exit line names the row.
TEST(FlatTypeTable, OnlyTheRefusedRowsIgnoreAnInstalledHandler) {
  setProviderStart(&start);
  const std::set<uint32_t> refused = refusedRows();
  for (uint32_t type = 2; type <= 63; ++type) setFlatHandler(type, &answerType);
  for (uint32_t type = 2; type <= 63; ++type) {
    zp_test::OrmandLogCapture log(5);
    g_called = 0;
    const std::vector<uint8_t> msg = FlatWriter(type).u64(0).bytes();
    const uint64_t r = TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, nullptr, 0);
    const bool isRefused = refused.count(type) != 0;
    EXPECT_EQ(r, isRefused ? 1000u : 7000u + type) << type;
    EXPECT_EQ(g_called, isRefused ? 0u : type) << type;
    EXPECT_FALSE(log.contains("RPC cmd unsupported")) << type;
    const std::string exitLine =
        " <V> RPC " + expectedName(type) + " exits with " + std::to_string(isRefused ? 1000 : 7000 + type) + "\n";
    EXPECT_TRUE(log.contains(exitLine)) << type;
  }
  for (uint32_t type = 2; type <= 63; ++type) setFlatHandler(type, nullptr);
  setProviderStart(nullptr);
}

}  // namespace
}  // namespace flat_type_table_test
