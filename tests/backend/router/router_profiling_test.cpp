/*
 * Checks how the router turns core profiling and debug data into log lines and results. The tests
 * build raw info-log entries byte by byte, print them against a table of node names, and compare
 * the captured text. The rest checks the length limit of debug lines and that unknown graphs give
 * empty collections.
 */
#include "backend/router/router_profiling.h"

#include <gtest/gtest.h>

#include "backend/router/router.h"
#include "engine/graph/graph.h"
#include "platform/test_debug.h"
#include "tests/support/ormand_log_capture.h"

namespace router_profiling_test {
namespace {

using namespace zelto::pexil;

// Lays out an entry by hand: code at byte 0, id at 8, text from 16. Copying at most 511 characters
// into the zeroed entry keeps a terminator.
InfoLogEntry entryOf(uint32_t code, uint32_t id, const char* text) {
  InfoLogEntry e{};
  std::memcpy(e.bytes, &code, 4);
  std::memcpy(e.bytes + 8, &id, 4);
  std::strncpy(reinterpret_cast<char*>(e.bytes + 16), text, 511);
  return e;
}

TEST(RouterProfiling, InfoLogLines) {
  zp_test::OrmandLogCapture log(5);
  InfoLogEntry unterminated = entryOf(1, 4, "");
  // Overwrites all 512 text bytes, terminator included.
  std::memset(unterminated.bytes + 16, 'z', 512);
  printInfoLog({entryOf(1, 3, "fast path"), entryOf(1, 9, "lost"), entryOf(2, 3, "x"), entryOf(1, 5, "nameless"),
                unterminated},
               {{3, "conv"}, {5, ""}, {4, "long"}});
  const auto texts = log.texts();
  // Five entries give three lines: id 9 has no name and id 5 an empty one, so both are skipped
  // silently.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], " <E> \"conv\" generated: fast path\n");
  EXPECT_EQ(texts[1], " <D> Unknown info code in ormand_nn_get_info_log response.\n");
  // The unterminated text is cut at 511 characters.
  EXPECT_EQ(texts[2].size(), std::string(" <E> \"long\" generated: \n").size() + 511);
}

TEST(RouterProfiling, DebugLineIsCutAt256Bytes) {
  zp_platform::debug_capture_begin();
  printDebugLine(0xBEEF, "%s %d", "value", 7);
  printDebugLine(1, "%s", std::string(400, 'q').c_str());
  const auto records = zp_platform::debug_capture_end();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].via, "Sedu_debug");
  EXPECT_EQ(records[0].text, "[beef] value 7");
  EXPECT_EQ(records[0].prio, 2);
  EXPECT_EQ(records[0].file, "OrmandLog");
  EXPECT_EQ(records[0].line, 33);
  // 256 bytes hold 255 characters and the terminator, and the "[1] " prefix counts towards them.
  EXPECT_EQ(records[1].text.size(), 255u);
}

// A graph the core does not know: every collector gives its empty result.
TEST(RouterProfiling, CollectorsOfAnUnknownGraphAreEmpty) {
  zp_test::OrmandLogCapture log(0);
  // A made-up address: the collector has to look it up and must not read through it.
  auto* graph = reinterpret_cast<OrmandNNGraph*>(0x10);
  const auto run = RouterOrmand::getRunInfo(graph, true, 0);
  EXPECT_TRUE(run.runEvents.empty());
  EXPECT_TRUE(run.yields.empty());
  const auto trace = RouterOrmand::getOpTraceInfo(nullptr, 0);
  EXPECT_TRUE(trace.entries.empty());
  EXPECT_EQ(trace.coreValue, 0u);
  EXPECT_EQ(trace.traceFnAddress, 0u);
  EXPECT_TRUE(RouterOrmand::getOpInfo(nullptr, 0).empty());
}

}  // namespace
}  // namespace router_profiling_test
