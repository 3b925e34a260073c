// The lines the configuration messages (3, 4) and the context free (2) log,
// and their order: a cut payload's codec and handler lines, and one graph's
// free from its registry entry to the table count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "backend/loading/graph_creation.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/flat_writer.h"
#include "tests/support/ormand_log_capture.h"

namespace control_lines_test {
namespace {

using namespace load_test;
using zp_test::FlatWriter;

uint64_t sendPlain(const std::vector<uint8_t>& msg) {
  bundle();
  return TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, nullptr, 0);
}

// Shortens a message and writes the new length over its first four bytes, so the header agrees
// with what is sent and the refusal comes from the missing field. n must be at least 4, or the
// copy would run past the end.
std::vector<uint8_t> cutTo(std::vector<uint8_t> msg, size_t n) {
  msg.resize(n);
  const uint32_t len = static_cast<uint32_t>(n);
  std::memcpy(msg.data(), &len, 4);
  return msg;
}

// The captured lines that begin with one of the markers, in their order.
std::vector<std::string> linesOf(const zp_test::OrmandLogCapture& log, const std::vector<std::string>& starts) {
  std::vector<std::string> out;
  for (const std::string& t : log.texts())
    for (const std::string& s : starts)
      if (t.compare(0, s.size(), s) == 0) {
        out.push_back(t);
        // A line that begins with two of the markers is still taken once.
        break;
      }
  return out;
}

TEST(ControlLines, ACutConfigurationLogsItsReadLinesInOrder) {
  // One graph id, 4, follows the count of 1. Every shorter prefix therefore lacks something the
  // reader has to fetch.
  const std::vector<uint8_t> three =
      FlatWriter(3).u64(70).u32(500).u64(0xBE600013u).u64(1).u64(4).bytes();
  const std::vector<uint8_t> four = FlatWriter(4)
                                        .u64(70).u64(4).u32(500).u8(0).u64(2).u64(1001).u32(0).u32(0).u32(0).u8(0)
                                        .u8(0)
                                        .bytes();
  const std::vector<std::string> marks = {" <E> "};
  // At n = 8 just the header (length and type) is left. The loop stops before the full size, so
  // the whole message, which would look for graph 4, is not sent.
  for (size_t n = 8; n < three.size(); n += 8) {
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(sendPlain(cutTo(three, n)), 5000u) << n;
    const std::vector<std::string> lines = linesOf(log, marks);
    ASSERT_FALSE(lines.empty()) << n;
    EXPECT_EQ(lines.back(), " <E> Unable to read out context config.\n") << n;
    EXPECT_EQ(log.count(" <E> Unable to read out context config.\n"), 1u) << n;
  }
  for (size_t n = 8; n < four.size(); n += 8) {
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(sendPlain(cutTo(four, n)), 6000u) << n;
    const std::vector<std::string> lines = linesOf(log, marks);
    // Two lines at least, because the next check reads the one before the last.
    ASSERT_GE(lines.size(), 2u) << n;
    // The codec's own line, then the handler's.
    EXPECT_EQ(lines[lines.size() - 2], " <E> Failed to read graph config data\n") << n;
    EXPECT_EQ(lines.back(), " <E> Unable to read out context config.\n") << n;
  }
  // An empty list reads whole and changes nothing.
  zp_test::OrmandLogCapture log(5);
  // With a count of 0 no id has to follow, so this message is complete although it ends where a
  // cut one would.
  EXPECT_EQ(sendPlain(FlatWriter(3).u64(70).u32(500).u64(0xBE600013u).u64(0).bytes()), 0u);
  EXPECT_EQ(log.count(" <E> "), 0u);
}

TEST(ControlLines, FreeingOneGraphLogsEachStepInOrder) {
  constexpr uint64_t kContext = 71, kGraph = 6;
  ASSERT_EQ(send(executeGraphMessage(kContext, kGraph, "freed")), 0u);
  Bundle* b = bundle();
  uint32_t handle = 0;
  {
    // The handle is read before the free, as the expected lines carry it. The ids are read under
    // their mutex, and the scope gives it back before the message is sent.
    auto& provider = *zelto::pexil::PexilSingletonProviderInternal::getInstance();
    zelto::DspLock lock(provider.graphIdTables.graphRegistryIdsMutex);
    handle = b->graphRegistryIds->at({kContext, kGraph, 0});
  }
  // If the visit never ran, the slot would stay at the largest value and the expected close line
  // could not match.
  unsigned long slot = ~0ul;
  b->graphRegistry->visit(handle, [&](zelto::pexil::object::PexilGraph& g) { slot = g.settings().get<unsigned long>(2); });
  // Graphs of other tests may still be in the table, so the expected count is measured: if the
  // table holds 3 graphs now, the line after the free must say 2.
  const size_t left = zelto::pexil::getLoadedGraphTable().size() - 1;

  zp_test::OrmandLogCapture log(5);
  std::vector<uint8_t> record(32, 0);
  zelto::pexil::initFreeProfileFlatData(record.data(), 0, 32, 4);
  // Message 2 carries the context id, the magic, the number of graphs, their ids and one last
  // byte.
  const std::vector<uint8_t> msg = FlatWriter(2).u64(kContext).u64(0xBE600013u).u64(1).u64(kGraph).u8(1).bytes();
  ASSERT_EQ(TransportDspCallBack(0, msg.data(), static_cast<uint32_t>(msg.size()), record.data(),
                                 static_cast<uint32_t>(record.size()), nullptr, 0),
            0u);
  const std::string h = std::to_string(handle);
  const std::vector<std::string> expected = {
      " <V> Graph[" + h + "]: context free requested\n",
      " <V> Graph[" + h + "]: Removing from Graph Table\n",
      " <V> Calling close graph env during context free " + std::to_string(slot) + "\n",
      " <V> Deleted graph, graph name: freed, context id 71, ZELTO graph id 6, ormand graph id " + h +
          " in graph info\n",
      " <V> Number of existing graphs " + std::to_string(left) + "\n",
  };
  const std::vector<std::string> got = linesOf(
      log, {" <V> Graph[", " <V> Calling close graph env", " <V> Deleted graph", " <V> Number of existing graphs"});
  // Whole lists are compared, so a missing, repeated or swapped line fails as surely as a wrong
  // text.
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(log.contains("cached buffer info cleared from Graph VA Map")) << "a message-14 graph files none";
  EXPECT_EQ(zelto::pexil::getLoadedGraphTable().findFirst(kContext, kGraph), nullptr);
  // Takes context 71 out by hand so that its entry does not outlast the test.
  b->contextRegistry->remove(kContext);
}

}  // namespace
}  // namespace control_lines_test
