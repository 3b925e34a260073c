// Large loads one after another on the init worker an earlier load left idle:
// each gives the graph a load on a new worker gives (and that the written
// entries say), and a refused load leaves the worker fit for the next.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/graph/graph_registry.h"
#include "platform/test_thread.h"
#include "tests/engine/graph/construct_fixtures.h"
#include "tests/support/log_capture.h"

namespace kept_init_worker_load_test {
namespace {

using construct_test::ConstructTest;
using construct_test::Entry;
using construct_test::recorded;
using construct_test::SmallGraph;
using Cp = zp_test::GraphWriter::Checkpoints;

// n main-list entries, more than a load compiles on its own thread: recording
// ops over inputs 1-3 and operand-less ops in changing order, in three
// checkpoint forms (counter 2 starts at 0).
SmallGraph graph_of(unsigned n, unsigned salt) {
  SmallGraph s;
  s.checkpoints = {0, 0, 0, 0};
  s.entries.clear();
  for (unsigned i = 0; i < n; ++i) {
    Entry e;
    e.id = 0x100000 + uint64_t{i} * 7 + salt;
    const unsigned k = (i / 3 + i * salt) % 7;
    e.input = k < 3 ? k + 1 : 0;
    e.form = i % 3 == 0 ? Cp::none : i % 3 == 1 ? Cp::done_only : Cp::gate_only;
    if (e.form == Cp::done_only) e.done = 2;
    if (e.form == Cp::gate_only) e.gate = 2;
    s.entries.push_back(e);
  }
  return s;
}

// What a load made of the main list, and what a run of it did.
struct Loaded {
  size_t ops = 0;
  size_t exec = 0;
  uint32_t count = 0;
  bool ops_pass_themselves = true;
  // Of the entries read (not the preload ops the reader adds): ids and the
  // checkpoint indices of their exec entries (-1: none).
  std::vector<uint64_t> ids;
  std::vector<int64_t> gates;
  std::vector<int64_t> dones;
  std::vector<uint32_t> ran;
  bool operator==(Loaded const&) const = default;
};

// The same from the entries written.
Loaded model_of(SmallGraph const& s) {
  Loaded m;
  for (Entry const& e : s.entries) {
    m.ids.push_back(e.id);
    m.gates.push_back(e.form == Cp::gate_only ? 2 : 0);
    m.dones.push_back(e.form == Cp::done_only ? 2 : -1);
    if (e.input != 0) m.ran.push_back(10 + e.input);
  }
  return m;
}

class KeptInitWorkerLoad : public ConstructTest {
 protected:
  // A small graph stays loaded throughout, as in a running application: the
  // threads that start with the first graph and stop with the last then
  // start for none of the loads here.
  KeptInitWorkerLoad() {
    trisk::release_kept_init_worker();
    trisk::GraphDeserializeResult r = load(SmallGraph{});
    EXPECT_EQ(r.status, 0);
  }
  ~KeptInitWorkerLoad() override { trisk::release_kept_init_worker(); }

  // Loads s (a new init worker first when `fresh`), summarises and runs it,
  // then deletes it.
  Loaded load_and_run(SmallGraph const& s, bool fresh) {
    if (fresh) trisk::release_kept_init_worker();
    Loaded r;
    trisk::GraphDeserializeResult res = load(s);
    EXPECT_EQ(res.status, 0);
    if (res.status != 0 || res.graph == nullptr) return r;
    Graph& g = *res.graph;
    EXPECT_EQ(g.state, GRAPH_STATE_PREPARED);
    auto const& list = g.run_lists->lists[0];
    r.ops = list.ops.size();
    r.exec = list.exec_list.size();
    r.count = g.list_cursors[0].count;
    int32_t volatile* base = reinterpret_cast<int32_t volatile*>(&g.checkpoint_table.live[0]);
    for (size_t i = 0; i < list.ops.size() && i < list.exec_list.size(); ++i) {
      if (list.exec_list[i].op != list.ops[i]) r.ops_pass_themselves = false;
      if (list.op_infos[i].type_name == nullptr) continue;  // a preload op
      r.ids.push_back(list.op_infos[i].op_id);
      auto const& e = list.exec_list[i];
      r.gates.push_back(e.gate == nullptr ? -1 : e.gate - base);
      r.dones.push_back(e.done == nullptr ? -1 : e.done - base);
    }
    recorded().clear();
    EXPECT_EQ(run_main(g), 0);
    r.ran = recorded();
    EXPECT_EQ(trisk::graph_registry_delete_graph(static_cast<unsigned>(g.get_id())), 0);
    return r;
  }
};

// The parts of a load its worker makes agree with the entries written.
void expect_as_written(Loaded const& got, SmallGraph const& s) {
  Loaded m = model_of(s);
  EXPECT_TRUE(got.ops_pass_themselves);
  EXPECT_EQ(got.exec, got.ops + 2) << "every entry compiled, then the two trailing ones";
  EXPECT_EQ(got.count, got.ops);
  EXPECT_EQ(got.ids, m.ids);
  EXPECT_EQ(got.gates, m.gates);
  EXPECT_EQ(got.dones, m.dones);
  EXPECT_EQ(got.ran, m.ran);
}

TEST_F(KeptInitWorkerLoad, LoadsOfOtherSizesOnTheKeptWorkerGiveWhatANewWorkerGives) {
  const std::vector<SmallGraph> graphs = {graph_of(9000, 1), graph_of(5000, 2), graph_of(12001, 3)};
  std::vector<Loaded> fresh;
  for (SmallGraph const& s : graphs) {
    const unsigned before = zp_platform::thread_create_calls();
    fresh.push_back(load_and_run(s, true));
    ASSERT_EQ(zp_platform::thread_create_calls(), before + 1) << "the load compiles on a worker thread";
    expect_as_written(fresh.back(), s);
  }
  const unsigned before = zp_platform::thread_create_calls();
  for (int round = 0; round < 2; ++round) {
    for (size_t k = 0; k < graphs.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(load_and_run(graphs[k], false), fresh[k]);
    }
  }
  EXPECT_EQ(zp_platform::thread_create_calls(), before) << "the worker the last fresh load left served them all";
}

// A load that fails in its fifth thousand entries, after the worker has
// compiled earlier ones, is refused as on a new worker; the loads after it
// are whole.
TEST_F(KeptInitWorkerLoad, ARefusalOnTheKeptWorkerIsTheSameAndTheNextLoadIsWhole) {
  SmallGraph bad = graph_of(7000, 4);
  bad.entries[4500].op = "NoSuchOpAnywhere@";
  bad.entries[4500].input = 0;

  auto refusal = [&](bool fresh) {
    if (fresh) trisk::release_kept_init_worker();
    zp_test::LogCapture log;
    trisk::GraphDeserializeResult r = load(bad);
    std::vector<std::string> lines;
    for (auto const& m : log.messages()) lines.push_back(m.text);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.graph, nullptr);
    return std::make_pair(r.status, lines);
  };
  const auto on_new = refusal(true);
  ASSERT_FALSE(on_new.second.empty());

  const SmallGraph good1 = graph_of(8000, 5);
  const SmallGraph good2 = graph_of(4600, 6);
  const Loaded fresh1 = load_and_run(good1, true);
  const Loaded fresh2 = load_and_run(good2, true);
  expect_as_written(fresh1, good1);
  expect_as_written(fresh2, good2);

  const unsigned before = zp_platform::thread_create_calls();
  EXPECT_EQ(load_and_run(good1, false), fresh1);
  EXPECT_EQ(refusal(false), on_new);
  EXPECT_EQ(load_and_run(good2, false), fresh2);
  EXPECT_EQ(refusal(false), on_new);
  EXPECT_EQ(load_and_run(good1, false), fresh1);
  EXPECT_EQ(zp_platform::thread_create_calls(), before) << "the kept worker served every load";
}

}  // namespace
}  // namespace kept_init_worker_load_test
