// Message 15's refusals after the per-graph lists: the weights VA records'
// metadata fields, the registry id section, the context blob's header, graph
// count and feature records, and the load record. Each gives its code and
// line, and leaves no graph and no abort-map entry behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backend/context/graph_config_records.h"
#include "backend/loading/context_from_bin.h"
#include "backend/profiling/profile_flat_data.h"
#include "tests/backend/loading/context_bin_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace context_bin_refusals_test {
namespace {

using namespace load_test;

size_t abortEntries() {
  Bundle* b = bundle();
  zelto::DspLock lock(b->contextSignalMap->mutex);
  return b->contextSignalMap->states.size();
}

// A record-stream context blob for the graphs that stops after `stage`:
// 0 nothing, 1 the header, 2 the graph count record, 3 the feature version,
// 4 the first graph's feature record. A `versionTag` replaces the feature
// version record by that raw tag word (0xBD, type 5, the version byte).
std::vector<uint8_t> partialBlob(const std::vector<ContextGraph>& graphs, int stage, uint64_t versionTag = 0) {
  auto write = [&](ZeltoPexilBinaryBuffer& b) {
    bool ok = true;
    if (stage >= 1) ok = ok && writeGraphConfigHeader(b);
    if (stage >= 2) ok = ok && writeGraphConfigRecord(b, graphs.size(), 100);
    if (stage >= 3) ok = ok && (versionTag ? b.write(8, &versionTag) : writeGraphConfigByte(b));
    if (stage >= 4) ok = ok && writeGraphConfigList(b, &graphs[0].features);
    return ok;
  };
  ZeltoPexilBinaryBuffer counting(uint64_t{0});
  EXPECT_TRUE(write(counting));
  // At least a word: an empty blob is a different refusal (no blob at all).
  std::vector<uint8_t> out(std::max<uint64_t>(counting.getBufferSize(), 8), 0);
  ZeltoPexilBinaryBuffer b(out.data(), out.size());
  EXPECT_TRUE(write(b));
  return out;
}

using Writer = std::function<void(zelto::BinaryBuffer&)>;

// The message written up to field `field`, then `tail` in its place, and nothing after.
void replaceFrom(ContextMessage& m, int field, Writer tail) {
  m.cutBefore = field;
  m.extra = [field, tail](zelto::BinaryBuffer& b, int f) {
    if (f == field) tail(b);
  };
}

void u8(zelto::BinaryBuffer& b, uint8_t v) { b.write(1, &v); }
void u32(zelto::BinaryBuffer& b, uint32_t v) { b.write(4, &v); }
void u64(zelto::BinaryBuffer& b, uint64_t v) { b.write(8, &v); }

struct Refusal {
  const char* what;
  std::function<void(ContextMessage&)> set;
  uint64_t code;
  std::vector<std::string> lines;
};

TEST(ContextBinRefusals, EachLateRefusalHasItsCodeAndLineAndLeavesNothing) {
  bundle();
  const TableSizes before = tableSizes();
  const std::vector<Refusal> cases = {
      // Field 36: a record is graph id, count, pairs, has-MC byte, then VA and size when the byte is set.
      {"no has-MC byte",
       [](auto& m) { replaceFrom(m, 36, [](auto& b) { u64(b, 1); u64(b, 1); u64(b, 0x1000); u64(b, 16); }); },
       5005, {" <E> Failed to read hasMcMetadata field\n"}},
      {"no MC metadata VA",
       [](auto& m) {
         replaceFrom(m, 36, [](auto& b) { u64(b, 1); u64(b, 1); u64(b, 0x1000); u64(b, 16); u8(b, 1); });
       },
       5005, {" <E> Failed to read MC metadata VA\n"}},
      {"no MC metadata size",
       [](auto& m) {
         replaceFrom(m, 36, [](auto& b) {
           u64(b, 1); u64(b, 1); u64(b, 0x1000); u64(b, 16); u8(b, 1); u64(b, 0x2000);
         });
       },
       5005, {" <E> Failed to read MC metadata size\n"}},
      {"second record cut after its graph id",
       [](auto& m) {
         replaceFrom(m, 36, [](auto& b) {
           u64(b, 1); u64(b, 1); u64(b, 0x1000); u64(b, 16); u8(b, 0);
           u64(b, 2);
         });
       },
       5005, {" <E> Failed to read weights VA for graphId:2, i:1\n"}},
      // Field 37: ids below the graph count are read, the ones from it on skipped.
      {"registry id 1 of 2 missing",
       [](auto& m) {
         m.registryIds = true;
         replaceFrom(m, 37, [](auto& b) { u32(b, 0xBE990035u); u32(b, 2); u64(b, 5); });
       },
       5005, {" <E> Failed to read graphRegistryId[1] from context binary\n"}},
      {"excess registry id 2 missing",
       [](auto& m) {
         m.registryIds = true;
         replaceFrom(m, 37, [](auto& b) { u32(b, 0xBE990035u); u32(b, 3); u64(b, 5); u64(b, 6); });
       },
       5005, {" <E> Failed to skip excess graphRegistryId[2] from context binary\n"}},
      // The record-stream context blob, stage by stage.
      {"blob without its header", [](auto& m) { m.blob = partialBlob(m.graphs, 0); }, 5004,
       {" <E> ZELTO binary blob version check failed\n"}},
      {"blob without its graph count", [](auto& m) { m.blob = partialBlob(m.graphs, 1); }, 5005,
       {" <E> Failed to read out the number of graphs in the binary.\n"}},
      {"blob without the feature version", [](auto& m) { m.blob = partialBlob(m.graphs, 2); }, 5005,
       {" <E> Failed to read out pexil feature version in the binary\n"}},
      {"feature version 0", [](auto& m) { m.blob = partialBlob(m.graphs, 4, 0xBD000500u); }, 5005,
       {" <E> Invalid zelto pexil feature version\n"}},
      {"feature version 2, above what the reader takes",
       [](auto& m) { m.blob = partialBlob(m.graphs, 4, 0xBD000502u); }, 5005,
       {" <E> Failed to read out pexil feature version in the binary\n"}},
      {"second graph without features", [](auto& m) { m.blob = partialBlob(m.graphs, 4); }, 5005,
       {" <E> Failed to read out graph 1 pexil features in the binary\n"}},
      // The FlatBuffers form: a blob that is not one.
      {"damaged FlatBuffers blob",
       [](auto& m) {
         m.flat = true;
         m.blob = std::vector<uint8_t>(64, 0xA5);
       },
       5005, {" <E> Failed to read out the number of graphs and context priority in the binary.\n"}},
  };
  for (const Refusal& c : cases) {
    ContextMessage m;
    m.graphs = {ContextGraph{"first", 1}, ContextGraph{"second", 2}};
    m.abortable = true;
    c.set(m);
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(send(m.bytes()), c.code) << c.what;
    for (const std::string& line : c.lines) EXPECT_TRUE(log.contains(line)) << c.what << ": " << line;
    EXPECT_TRUE(log.contains(" <V> Context[40]: context added to Context Signal Map\n")) << c.what;
    EXPECT_EQ(log.count("UnBlobbing"), 0u) << c.what;
    EXPECT_EQ(log.count("Deserialized and added graph"), 0u) << c.what;
    EXPECT_EQ(tableSizes(), before) << c.what;
    EXPECT_EQ(abortEntries(), 0u) << c.what;
    forgetContext(40);
  }
}

// A load record that is not a load record: the message is refused before any
// graph, with the attach line and 5005 (not the attach code).
TEST(ContextBinRefusals, ALoadRecordOfAnotherTypeIsRefusedWith5005) {
  bundle();
  const TableSizes before = tableSizes();
  ContextMessage m;
  m.graphs = {ContextGraph{"first", 1}};
  std::vector<uint8_t> record(32, 0);
  zelto::pexil::initLoadProfileFlatData(record.data(), 0, 4);
  const uint32_t otherType = 19;
  std::memcpy(record.data() + 4, &otherType, 4);
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(m.bytes(), record.data(), static_cast<uint32_t>(record.size())), 5005u);
  EXPECT_TRUE(log.contains(" <E> Fail to set create from binary flat data\n"));
  EXPECT_EQ(log.count("UnBlobbing"), 0u);
  EXPECT_EQ(tableSizes(), before);
  forgetContext(40);
}

// A refused message takes back only the abort-map entry it made: one that
// another load of the context holds stays as it was.
TEST(ContextBinRefusals, ARefusalKeepsAnAbortEntryItDidNotMake) {
  bundle();
  const TableSizes before = tableSizes();
  Bundle* b = bundle();
  {
    zelto::DspLock lock(b->contextSignalMap->mutex);
    auto& entry = b->contextSignalMap->states[40];
    entry.coreGraphId = 7;
    entry.state = 0;
  }
  ContextMessage m;
  m.graphs = {ContextGraph{"first", 1}};
  m.abortable = true;
  m.cutBefore = 34;  // refused before any graph
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(send(m.bytes()), 5005u);
  {
    zelto::DspLock lock(b->contextSignalMap->mutex);
    auto it = b->contextSignalMap->states.find(40);
    ASSERT_NE(it, b->contextSignalMap->states.end());
    EXPECT_EQ(it->second.coreGraphId, 7u);
    EXPECT_EQ(it->second.state, 0u);
    b->contextSignalMap->eraseLocked(40);
  }
  // Without the other load's entry the refusal leaves none.
  EXPECT_EQ(send(m.bytes()), 5005u);
  EXPECT_EQ(abortEntries(), 0u);
  EXPECT_EQ(tableSizes(), before);
  forgetContext(40);
}

}  // namespace
}  // namespace context_bin_refusals_test
