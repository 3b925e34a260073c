// Chunk preload ops placed by the run-list reader and their ranges; progress
// reports to the init worker, init aborts, and the measured-decode text the
// reader leaves in "concurrent_deserialize_patch".
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/os/ormand_env.h"
#include "tests/engine/graph/runlist_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace runlist_preload_test {
namespace {

using runlist_test::aux;
using runlist_test::Entry;
using runlist_test::env;
using runlist_test::preload_id;
using runlist_test::Stream;
using zp_test::slice_attribute;

uint32_t addr32(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

class Preloads : public runlist_test::RunlistTest {
 protected:
  std::vector<trisk::ChunkPreloadOp*> preload_ops() {
    std::vector<trisk::ChunkPreloadOp*> v;
    for (trisk::Executable* e : list(0).ops)
      if (auto* p = dynamic_cast<trisk::ChunkPreloadOp*>(e)) v.push_back(p);
    return v;
  }
  // The chunk holding address a.
  trisk::Crate::chunkhdr* chunk_of(uint32_t a) {
    for (unsigned c = 0; c < crate().chunk_count(); ++c) {
      trisk::Crate::chunkhdr* h = crate().chunk(c);
      if (a >= addr32(h->data()) && a < addr32(h->data()) + h->capacity) return h;
    }
    return nullptr;
  }
  static uint32_t used_end(trisk::Crate::chunkhdr const* c) { return addr32(c->data()) + c->used; }
  // Vector entries sliced in two (a dispatcher of 136 bytes each), preload
  // points at the given entries.
  static Stream sliced_vector_entries(unsigned n, std::vector<unsigned> const& points) {
    Stream s{.aux = {aux(zp_test::GraphWriter::aux_tag('S', 's'), {n, 0})}, .vec_count = n};
    for (unsigned i = 0; i < n; ++i) {
      bool p = std::find(points.begin(), points.end(), i) != points.end();
      s.entries.push_back({.list = 1, .id = i, .attrs = {slice_attribute(2)}, .preload = p});
    }
    return s;
  }
};

// The ranges the attributed reader must give, worked out from the addresses
// of the preload records: the frontier p moves to 8 KiB past each point's
// 256-byte block (one block more when the block's bit 8 differs from p's); a
// point in a new chunk closes the previous range at the end of the old chunk's
// used part (+16, rounded up to 256) and restarts p in the new chunk.
struct RangeModel {
  std::vector<trisk::preload_range> ranges;  // [0] the initial range, then one per preload op

  void set(size_t k, uint32_t s, uint32_t e) {
    if (e > s) ranges[k] = {s, (e - s + 511) >> 9};
  }
};

TEST_F(Preloads, AttributedPointsGiveRangesOverTheCrate) {
  // A 4 KiB raw area overflows into a second chunk after about 27 entries.
  std::vector<unsigned> points{0, 5, 10, 30, 40, 59};
  ASSERT_NE(load(sliced_vector_entries(60, points), env(1, 0, 0), deser_runlist_mode::attributed, 4096), 0u);
  ASSERT_EQ(error(), "");
  ASSERT_EQ(crate().chunk_count(), 2u);
  std::vector<trisk::ChunkPreloadOp*> ops = preload_ops();
  ASSERT_EQ(ops.size(), points.size());
  EXPECT_EQ(ids(0), (std::vector<uint64_t>{preload_id(0), preload_id(1), preload_id(2), preload_id(3), preload_id(4),
                                           preload_id(5)}));

  RangeModel m;
  m.ranges.resize(ops.size() + 1);
  trisk::Crate::chunkhdr* chunk = crate().chunk(0);
  uint32_t p = addr32(chunk->data()) & ~255u;
  size_t before = SIZE_MAX;
  size_t prev = 0;
  bool changed = false;
  for (size_t k = 0; k < ops.size(); ++k) {
    uint32_t a = addr32(ops[k]);
    trisk::Crate::chunkhdr* c = chunk_of(a);
    if (c == chunk) {
      uint32_t q = a + 12;
      uint32_t target = (q & ~255u) + 8192 + (((q ^ p) & 256u) ? 256 : 0);
      if (target > p) {
        m.set(prev, p, target);
        p = target;
      }
      before = prev;
    } else {
      changed = true;
      uint32_t e = (used_end(chunk) + 16 + 255) & ~255u;
      if (e > p) {
        m.set(prev, p, e);
      } else if (e < p && before != SIZE_MAX) {
        auto& r = m.ranges[before];
        r = r.start >= e ? trisk::preload_range{} : trisk::preload_range{r.start, (e - r.start + 511) >> 9};
      }
      p = (a + 12 + 16) & ~255u;
      chunk = c;
      before = SIZE_MAX;
    }
    prev = k + 1;
  }
  m.set(prev, p, used_end(chunk));
  ASSERT_TRUE(changed) << "the case crosses a chunk";

  EXPECT_EQ(g->initial_preload.start, m.ranges[0].start);
  EXPECT_EQ(g->initial_preload.lines, m.ranges[0].lines);
  EXPECT_GE(g->initial_preload.lines, 16u) << "the first point arranges 8 KiB ahead";
  for (size_t k = 0; k < ops.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(ops[k]->range.start, m.ranges[k + 1].start);
    EXPECT_EQ(ops[k]->range.lines, m.ranges[k + 1].lines);
  }
}

TEST_F(Preloads, TheFirstPointSetsTheInitialRange) {
  ASSERT_NE(load({.main_count = 2, .entries = {{.id = 1, .preload = true}, {.id = 2}}}, env(0, 0, 0),
                 deser_runlist_mode::attributed, 65536),
            0u);
  std::vector<trisk::ChunkPreloadOp*> ops = preload_ops();
  ASSERT_EQ(ops.size(), 1u);
  uint32_t start = addr32(crate().chunk(0)->data()) & ~255u;
  uint32_t q = addr32(ops[0]) + 12;
  uint32_t target = (q & ~255u) + 8192 + (((q ^ start) & 256u) ? 256 : 0);
  EXPECT_EQ(g->initial_preload.start, start);
  EXPECT_EQ(g->initial_preload.lines, (target - start + 511) >> 9);
  // The end of reading lies below the frontier: the last op's range stays empty.
  EXPECT_EQ(ops[0]->range.lines, 0u);
  EXPECT_EQ(ops[0]->op_flags(nullptr), 0x200000u);
}

TEST_F(Preloads, WithoutPointsTheInitialRangeCoversTheUsedCrate) {
  ASSERT_NE(load({.main_count = 2, .entries = {{.id = 1}, {.id = 2}}}, env(0, 0, 0), deser_runlist_mode::attributed,
                 65536),
            0u);
  EXPECT_TRUE(preload_ops().empty());
  uint32_t start = addr32(crate().chunk(0)->data()) & ~255u;
  EXPECT_EQ(g->initial_preload.start, start);
  EXPECT_EQ(g->initial_preload.lines, (used_end(crate().chunk(0)) - start + 511) >> 9);
}

TEST_F(Preloads, PlainModeFollowsTheChunksOfTheCrate) {
  // Points are not taken in plain mode; the first op opens the crate's first
  // chunk and a preload op for it, placed ahead of that op.
  ASSERT_NE(load({.main_count = 3, .entries = {{.id = 1, .preload = true}, {.id = 2}, {.id = 3}}}, env(0, 0, 0),
                 deser_runlist_mode::plain),
            0u);
  EXPECT_EQ(ids(0), (std::vector<uint64_t>{preload_id(0), 1, 2, 3}));
  std::vector<trisk::ChunkPreloadOp*> ops = preload_ops();
  ASSERT_EQ(ops.size(), 1u);
  trisk::Crate::chunkhdr* c = crate().chunk(0);
  uint32_t lines = (c->used + 527) >> 9;
  EXPECT_EQ(ops[0]->range.start, addr32(c->data()));
  EXPECT_EQ(ops[0]->range.lines, lines);
  EXPECT_EQ(g->initial_preload.start, addr32(c->data()));
  EXPECT_EQ(g->initial_preload.lines, lines);
}

TEST_F(Preloads, PlainModeOpensAPreloadForEachNewChunk) {
  // A first chunk nearly full before reading: no preload op until the crate
  // moves on to a second chunk.
  crate().add_record_slot(65536 - 400, 4);
  ASSERT_NE(load(sliced_vector_entries(6, {}), env(1, 0, 0), deser_runlist_mode::plain), 0u);
  ASSERT_EQ(crate().chunk_count(), 2u);
  std::vector<trisk::ChunkPreloadOp*> ops = preload_ops();
  ASSERT_EQ(ops.size(), 1u);
  trisk::Crate::chunkhdr* first = crate().chunk(0);
  trisk::Crate::chunkhdr* second = crate().chunk(1);
  EXPECT_EQ(chunk_of(addr32(ops[0])), second);
  EXPECT_EQ(ops[0]->range.start, addr32(second->data()));
  EXPECT_EQ(ops[0]->range.lines, (second->used + 527) >> 9);
  EXPECT_EQ(g->initial_preload.start, addr32(first->data()));
  EXPECT_EQ(g->initial_preload.lines, (first->used + 527) >> 9);
}

TEST_F(Preloads, APreloadOpWithNoLinesDoesNothing) {
  zp_test::LogCapture log(11);
  trisk::ChunkPreloadOp op;
  EXPECT_EQ(op.execute(g.get(), trisk::OsS(0)), 0);
  EXPECT_FALSE(log.contains("L2 preload"));
  std::vector<char> memory(3 * 512);
  op.range = {addr32(memory.data()), 3};
  EXPECT_EQ(op.execute(g.get(), trisk::OsS(0)), 0);
  char expected[64];
  std::snprintf(expected, sizeof(expected), "L2 preload:  3 x 512 x 512 @ %p", static_cast<void*>(memory.data()));
  EXPECT_TRUE(log.contains(expected));
}

// ---- progress and init abort ----

struct RecordingReporter : trisk::OSInitWorkerThread {
  void enqueue_compile(Graph*, int list, int a, int b) override { reports.push_back({list, a, b}); }
  void sync() override { ++syncs; }
  std::vector<std::array<int, 3>> reports;
  int syncs = 0;
};

int g_abort_calls = 0;
int g_abort_after = 0;  // calls answered "no" before the answer is "yes"; -1 never
bool abort_query(unsigned long id) {
  EXPECT_EQ(id, 7ul);
  ++g_abort_calls;
  return g_abort_after >= 0 && g_abort_calls > g_abort_after;
}

class Progress : public Preloads {
 protected:
  Progress() {
    g_abort_calls = 0;
    progress.reporter = &reporter;
    progress.init_abort_requested = &abort_query;
  }
  static Stream main_entries(unsigned n) {
    Stream s{.main_count = n};
    for (unsigned i = 0; i < n; ++i) s.entries.push_back({.id = i});
    return s;
  }
  // The reports a reader makes, worked out: at every 8th record each list
  // with more than 100 new entries, at the end each list with any.
  static std::vector<std::array<int, 3>> reports_of(Stream const& s) {
    std::vector<std::array<int, 3>> want;
    int written[4] = {}, last[4] = {};
    for (size_t i = 0; i < s.entries.size(); ++i) {
      ++written[s.entries[i].list];
      if (i % 8 != 0) continue;
      for (int l = 0; l < 4; ++l) {
        if (written[l] - last[l] <= 100) continue;
        want.push_back({l, last[l], written[l]});
        last[l] = written[l];
      }
    }
    for (int l = 0; l < 4; ++l)
      if (written[l] > last[l]) want.push_back({l, last[l], written[l]});
    return want;
  }
  RecordingReporter reporter;
};

TEST_F(Progress, ReportsGoOutInBatchesOfMoreThan100) {
  g_abort_after = -1;
  ASSERT_NE(load(main_entries(300), env(0, 0, 0)), 0u);
  EXPECT_EQ(reporter.reports, (std::vector<std::array<int, 3>>{{0, 0, 105}, {0, 105, 209}, {0, 209, 300}}));
  EXPECT_EQ(reporter.syncs, 1);
  EXPECT_EQ(g->state, 1u);
}

TEST_F(Progress, RunsOnOneListReportEveryListAtTheirCheckPoints) {
  // 101 vector records, then runs of main records: the vector list passes
  // its batch of 100 while the main list's run goes on, and is reported at
  // the next check point all the same. The reports a reader makes, worked
  // out here: at every 8th record each list with more than 100 new entries,
  // at the end each list with any.
  g_abort_after = -1;
  Stream s;
  const std::pair<unsigned, unsigned> runs[] = {{1, 101}, {0, 300}, {1, 50}, {0, 7}, {1, 1}, {0, 120}, {1, 99}};
  for (auto const& [l, n] : runs) {
    for (unsigned k = 0; k < n; ++k) {
      s.entries.push_back({.list = l, .id = s.entries.size()});
      (l == 0 ? s.main_count : s.vec_count) += 1;
    }
  }
  const std::vector<std::array<int, 3>> want = reports_of(s);
  ASSERT_NE(load(s, env(1, 0, 0)), 0u);
  EXPECT_EQ(reporter.reports, want);
  EXPECT_EQ(reporter.syncs, 1);
  EXPECT_EQ(g->state, 1u);
  EXPECT_EQ(list(0).ops.size(), 427u);
  EXPECT_EQ(list(1).ops.size(), 251u);
}

TEST_F(Progress, AnInitAbortStopsTheReadAtTheNextProgressPoint) {
  g_abort_after = 0;
  zp_test::LogCapture log(3);
  ASSERT_NE(load(main_entries(300), env(0, 0, 0)), 0u);
  EXPECT_EQ(g->state, 12u);
  EXPECT_EQ(error(), "graph_init_aborted");
  EXPECT_TRUE(log.contains("[InitAbort] Init abort triggered"));
  EXPECT_EQ(list(0).ops.size(), 105u) << "the entry after the abort point is built, never placed";
  EXPECT_TRUE(reporter.reports.empty());
  EXPECT_EQ(reporter.syncs, 1) << "the final abort check ends the reports";
}

TEST_F(Progress, AnAbortFoundAtTheEndSkipsTheMeasurement) {
  g_abort_after = 2;
  g->options.concurrent_deserialize_patch = "measure";
  ASSERT_NE(load(main_entries(300), env(0, 0, 0)), 0u);
  EXPECT_EQ(g->state, 12u);
  EXPECT_EQ(reporter.reports.size(), 2u);
  EXPECT_EQ(reporter.syncs, 1);
  EXPECT_EQ(g->options.concurrent_deserialize_patch, "measure");
}

TEST_F(Progress, AnAbortBeforeTheLastReportLeavesTheWorkerUnfinished) {
  g_abort_after = 3;  // 104 and 208 report; the first final check passes; the last report's check aborts
  ASSERT_NE(load(main_entries(300), env(0, 0, 0)), 0u);
  EXPECT_EQ(g->state, 12u);
  EXPECT_EQ(reporter.reports.size(), 2u);
  EXPECT_EQ(reporter.syncs, 0);
}

// An init worker may still be compiling the last reported range when the read
// ends: it checks each range against the lists' sizes, so the lists must not
// shrink under it. Their sizes, seen at each report and at the finish, stay
// those the read started with; the shrink to the filled length comes after.
// Checks at each report that every entry reported has its object built (the
// worker compiles them at once): the class word of the list's first object,
// which its construct function built.
struct BuiltWatchingReporter : trisk::OSInitWorkerThread {
  explicit BuiltWatchingReporter(Graph*& g) : graph(g) {}
  void enqueue_compile(Graph*, int list, int a, int b) override {
    reports.push_back({list, a, b});
    auto const& set = (*graph->run_lists)[static_cast<unsigned>(list)];
    ASSERT_LE(static_cast<size_t>(b), set.ops.size());
    ASSERT_NE(set.ops[0], nullptr);
    for (int k = a; k < b; ++k) {
      ASSERT_NE(set.ops[static_cast<size_t>(k)], nullptr) << k;
      EXPECT_EQ(std::memcmp(set.ops[static_cast<size_t>(k)], set.ops[0], 4), 0) << k;
      EXPECT_EQ(set.op_infos[static_cast<size_t>(k)].op_id, ids[static_cast<size_t>(list)][static_cast<size_t>(k)])
          << k;
    }
  }
  void sync() override { ++syncs; }
  Graph*& graph;
  std::array<std::vector<uint64_t>, 4> ids;
  std::vector<std::array<int, 3>> reports;
  int syncs = 0;
};

TEST_F(Progress, EachReportedEntryIsBuiltWhenItIsReported) {
  // 4 vector records first: the main list then has 101 new entries exactly
  // at the check point of record 104. Reports worked out as in the test
  // above.
  g_abort_after = -1;
  Graph* raw = g.get();
  BuiltWatchingReporter watcher(raw);
  progress.reporter = &watcher;
  Stream s;
  const std::pair<unsigned, unsigned> runs[] = {{1, 4}, {0, 600}, {1, 150}, {0, 3}};
  for (auto const& [l, n] : runs) {
    for (unsigned k = 0; k < n; ++k) {
      s.entries.push_back({.list = l, .id = 0x700000000ull + s.entries.size()});
      watcher.ids[l].push_back(s.entries.back().id);
      (l == 0 ? s.main_count : s.vec_count) += 1;
    }
  }
  const std::vector<std::array<int, 3>> want = reports_of(s);
  ASSERT_EQ(want[0], (std::array<int, 3>{0, 0, 101}));
  ASSERT_NE(load(s, env(1, 0, 0)), 0u);
  EXPECT_EQ(watcher.reports, want);
  EXPECT_EQ(watcher.syncs, 1);
  EXPECT_EQ(list(0).ops.size(), 603u);
  EXPECT_EQ(list(1).ops.size(), 154u);
}

struct SizeWatchingReporter : trisk::OSInitWorkerThread {
  explicit SizeWatchingReporter(Graph*& g) : graph(g) {}
  void enqueue_compile(Graph*, int list, int, int b) override {
    auto const& set = (*graph->run_lists)[static_cast<unsigned>(list)];
    seen.push_back({set.ops.size(), set.op_infos.size()});
    EXPECT_LE(static_cast<size_t>(b), set.ops.size());
  }
  void sync() override {
    auto const& set = (*graph->run_lists)[0];
    seen.push_back({set.ops.size(), set.op_infos.size()});
  }
  Graph*& graph;
  std::vector<std::pair<size_t, size_t>> seen;
};

TEST_F(Progress, TheListsShrinkOnlyAfterTheWorkerFinished) {
  g_abort_after = -1;
  Graph* raw = g.get();
  SizeWatchingReporter watcher(raw);
  progress.reporter = &watcher;
  ASSERT_NE(load(main_entries(300), env(0, 0, 0)), 0u);
  const size_t capacity = 300 + 300 / 16 + 17;  // main count + total/16 + 17
  ASSERT_EQ(watcher.seen.size(), 4u) << "three reports and the finish";
  for (auto const& [ops, infos] : watcher.seen) {
    EXPECT_EQ(ops, capacity);
    EXPECT_EQ(infos, capacity);
  }
  EXPECT_EQ(list(0).ops.size(), 300u);
  EXPECT_EQ(list(0).op_infos.size(), 300u);
  EXPECT_EQ(g->state, 1u);
}

TEST_F(Progress, AnAbortInTheFinalReportsLeavesTheListsWholeWithZeroedTails) {
  g_abort_after = 3;  // as above: the last report's check aborts, the worker is left running
  Graph* raw = g.get();
  SizeWatchingReporter watcher(raw);
  progress.reporter = &watcher;
  ASSERT_NE(load(main_entries(300), env(0, 0, 0)), 0u);
  EXPECT_EQ(g->state, 12u);
  const size_t capacity = 300 + 300 / 16 + 17;
  ASSERT_EQ(list(0).ops.size(), capacity);
  ASSERT_EQ(list(0).op_infos.size(), capacity);
  for (size_t i = 300; i < capacity; ++i) {
    EXPECT_EQ(list(0).ops[i], nullptr) << i;
    EXPECT_EQ(list(0).op_infos[i].op_id, 0u) << i;
    EXPECT_EQ(list(0).op_infos[i].type_name, nullptr) << i;
  }
  EXPECT_EQ(list(0).op_infos[299].op_id, 299u);
}

// ---- measured decode ----

TEST_F(Preloads, AMeasureRequestOnOneChunkLeavesNoSegments) {
  g->options.concurrent_deserialize_patch = "measure";
  zp_test::LogCapture log(3);
  ASSERT_NE(load({.main_count = 1, .entries = {{.id = 1}}}, env(0, 0, 0)), 0u);
  EXPECT_EQ(g->options.concurrent_deserialize_patch, "no_segments");
  EXPECT_TRUE(log.contains("Graph has no runlist segments, skipping measure"));
  EXPECT_TRUE(log.contains("Warm up solution -- Crate delta string: no_segments"));
}

TEST_F(Preloads, AMeasureRequestOnSeveralChunksAsksForTheirBytes) {
  g->options.concurrent_deserialize_patch = "measure+1";
  ASSERT_NE(load(sliced_vector_entries(60, {}), env(1, 0, 0), deser_runlist_mode::attributed, 4096), 0u);
  ASSERT_EQ(crate().chunk_count(), 2u);
  uint64_t used = crate().chunk(0)->used + crate().chunk(1)->used;
  EXPECT_EQ(g->options.concurrent_deserialize_patch, "measure+" + std::to_string((used + 8 + 4095) >> 12));
}

TEST_F(Preloads, APerSegmentPatchIsLeftAsItIs) {
  g->options.concurrent_deserialize_patch = "extra:1:";
  ASSERT_NE(load({.main_count = 1, .entries = {{.id = 1}}}, env(0, 0, 0)), 0u);
  EXPECT_EQ(g->options.concurrent_deserialize_patch, "extra:1:");
}

}  // namespace
}  // namespace runlist_preload_test
