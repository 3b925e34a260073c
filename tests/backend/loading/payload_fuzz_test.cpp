// Messages 14 and 15 with their count, length, flag and id fields mutated by
// boundary values: every answer is a status, and whatever a message created
// goes again with its removal. The host's addresses (weights, spill-fill and
// backup buffers, the intermediate buffer) and the graphs' own bytes stay as
// written: the payload readers are under test here, not the core's. Only a
// weights address takes, in every third message, an address no mapping holds
// (keep_addresses): refused before the graph is made.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <map>
#include <random>

#include "tests/backend/loading/context_bin_fixture.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/ormand_log_capture.h"

namespace payload_fuzz_test {
namespace {

using namespace load_test;

struct Span {
  size_t begin, end;
};

// When keep_addresses moved the address word `w` of `m` away from its mapped
// value in `base` to one that names a range (0 names none), the text a
// deserialization argument at that address logs; empty otherwise. Such an
// address never reaches the core. The mutator edits fields in place, so a
// word stays where it was.
std::string unmappedArgText(const std::vector<uint8_t>& m, const std::vector<uint8_t>& base, size_t w) {
  if (4 * w + 4 > m.size()) return {};
  uint32_t now, then;
  std::memcpy(&now, &m[4 * w], 4);
  std::memcpy(&then, &base[4 * w], 4);
  if (now == then || now == 0) return {};
  char text[48];
  std::snprintf(text, sizeof text, " val=0x%x len=", now);
  return text;
}

// Removes every graph and what the contexts left behind.
void removeAll() {
  std::vector<zelto::pexil::GraphVariantKey> keys;
  {
    auto& t = zelto::pexil::getLoadedGraphTable();
    zelto::DspLock lock(t.mutex());
    for (auto& [k, g] : t.entriesLocked()) keys.push_back(k);
  }
  for (auto& k : keys) zelto::pexil::destroyGraph(k.graphId, k.contextId);
  {
    auto& m = zelto::pexil::getGraphVaMap();
    zelto::DspLock lock(m.mutex());
    m.clear();
  }
  {
    auto& m = zelto::pexil::getContextVaMap();
    zelto::DspLock lock(m.mutex());
    m.clear();
  }
  auto& r = zelto::pexil::getReservedBufferContexts();
  zelto::DspLock lock(r.mutex());
  r.entries().clear();
}

// One to four 8-byte fields outside the kept spans take a boundary value, a
// neighbour, a flipped bit or a random value; now and then the message is cut.
std::vector<uint8_t> mutate(std::vector<uint8_t> m, const std::vector<Span>& kept, std::mt19937& rng) {
  std::vector<size_t> slots;
  for (size_t at = 8; at + 8 <= m.size(); at += 8) {
    bool free = true;
    for (const Span& s : kept)
      if (at + 8 > s.begin && at < s.end) free = false;
    if (free) slots.push_back(at);
  }
  if (slots.empty()) return m;
  std::uniform_int_distribution<size_t> edits(1, 4);
  const size_t n = edits(rng);
  for (size_t e = 0; e < n; ++e) {
    const size_t at = slots[std::uniform_int_distribution<size_t>(0, slots.size() - 1)(rng)];
    uint64_t v;
    std::memcpy(&v, m.data() + at, 8);
    switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
      case 0:
        v = zp_test::kBoundaryValues[std::uniform_int_distribution<size_t>(0, 4)(rng)];
        break;
      case 1:
        v += 1;
        break;
      case 2:
        v -= 1;
        break;
      case 3:
        v ^= 1ull << std::uniform_int_distribution<int>(0, 63)(rng);
        break;
      default:
        v = std::uniform_int_distribution<uint64_t>()(rng);
    }
    std::memcpy(m.data() + at, &v, 8);
  }
  if (std::uniform_int_distribution<int>(0, 7)(rng) == 0)
    m.resize(slots[std::uniform_int_distribution<size_t>(0, slots.size() - 1)(rng)]);
  return m;
}

TEST(PayloadFuzz, LoadContextFields) {
  bundle();
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1401, 300);
  std::mt19937 rng(plan.seed);
  LoadMessage base;
  base.info.graphId = 1;
  base.info.name = "f";
  base.info.tolmThreads = 1001;
  base.info.ioDmaBypass = 1;
  base.info.sarnThreads = 2;
  // The far weights region (words 10 and 11) in a buffer mapped for the library.
  const exec_test::Mapped far(64);
  ASSERT_NE(far.dsp, 0u);
  base.farAddress = far.dsp;
  base.farSize = 64;
  const std::vector<uint8_t> msg = base.bytes();
  const std::vector<uint8_t> heap(256, 0x5A);
  const size_t blobEnd = msg.size() - 16;  // the blob's context id and the intermediate VA follow it
  const std::vector<Span> kept = {{8, 56}, {blobEnd - base.blob.size() - 8, blobEnd}, {msg.size() - 8, msg.size()}};
  const TableSizes before = tableSizes();
  std::map<uint64_t, int> answers;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the message", i);
    std::vector<uint8_t> m = mutate(msg, kept, rng);
    zp_test::keep_addresses(m, msg, {10}, i, rng, heap.data());
    zp_test::OrmandLogCapture log(5);
    const uint64_t rc = send(m);
    ++answers[rc];
    if (const std::string arg = unmappedArgText(m, msg, 10); !arg.empty()) {
      EXPECT_FALSE(log.contains(arg)) << "seed " << plan.seed << " iteration " << i;
    }
    EXPECT_TRUE(rc == 0 || rc == 1003 || rc == 6020 || rc == 1000 || rc == 1004 || rc == 12000)
        << "seed " << plan.seed << " iteration " << i << ": " << rc;
    removeAll();
    ASSERT_EQ(tableSizes(), before) << "seed " << plan.seed << " iteration " << i;
  }
  EXPECT_GT(answers[0], 0) << "some mutations leave a loadable message";
  EXPECT_GT(answers[1003], 0);
}

TEST(PayloadFuzz, ContextBinFields) {
  bundle();
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(1501, 300);
  std::mt19937 rng(plan.seed);
  ContextMessage base;
  base.graphs = {ContextGraph{"a", 1}, ContextGraph{"b", 2}};
  base.abortable = true;
  base.hasReserved = 1;
  base.reserved[0] = {{1, {}}};
  base.reserved[1] = {{2, {}}};
  // Where the fields start in the written message; a field written once per
  // graph (26, 36) starts where the first graph's does.
  std::vector<size_t> starts(40, 0);
  std::vector<bool> seen(40, false);
  base.extra = [&](zelto::BinaryBuffer& b, int f) {
    if (!b.isCounting() && !seen[f]) {
      seen[f] = true;
      starts[f] = static_cast<size_t>(static_cast<uint8_t*>(b.getBufferCursor()) -
                                      static_cast<uint8_t*>(b.getBufferBase()));
    }
  };
  const std::vector<uint8_t> msg = base.bytes();
  base.extra = nullptr;
  ASSERT_EQ(send(msg), 0u);
  removeAll();
  // The context blob's bytes (after its tag and length), the buffers of
  // fields 26 to 28 and the weights VA records keep their values.
  const std::vector<Span> kept = {{starts[7] + 16, starts[8] - 8}, {starts[26], starts[28]}, {starts[36], msg.size()}};
  // The first weights VA: after the graph id and the pair count of field 36.
  const size_t vaWord = (starts[36] + 16) / 4;
  const std::vector<uint8_t> heap(256, 0x5A);
  const TableSizes before = tableSizes();
  std::map<uint64_t, int> answers;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the message", i);
    std::vector<uint8_t> m = mutate(msg, kept, rng);
    zp_test::keep_addresses(m, msg, {vaWord}, i, rng, heap.data());
    zp_test::OrmandLogCapture log(5);
    const uint64_t rc = send(m);
    ++answers[rc];
    if (const std::string arg = unmappedArgText(m, msg, vaWord); !arg.empty()) {
      EXPECT_FALSE(log.contains(arg)) << "seed " << plan.seed << " iteration " << i;
    }
    EXPECT_TRUE(rc == 0 || rc == 1002 || rc == 1100 || rc == 5004 || rc == 5005 || rc == 5011 || rc == 5012 ||
                rc == 1000 || rc == 1004 || rc == 5000 || rc == 8003)
        << "seed " << plan.seed << " iteration " << i << ": " << rc;
    removeAll();
    ASSERT_EQ(tableSizes(), before) << "seed " << plan.seed << " iteration " << i << " answered " << rc;
    Bundle* b = bundle();
    zelto::DspLock lock(b->contextSignalMap->mutex);
    ASSERT_TRUE(b->contextSignalMap->states.empty()) << "seed " << plan.seed << " iteration " << i;
  }
  EXPECT_GT(answers[0], 0) << "some mutations leave a loadable message";
  EXPECT_GT(answers[5005], 0);
}

}  // namespace
}  // namespace payload_fuzz_test
