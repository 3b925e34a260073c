// The load's checkpoint gate check over random compiled lists, against a model
// of the rule written here: an entry waiting on counter k (start s != 0) is
// released by an earlier main entry that reports to k (for a main entry), by
// any main entry that reports to k (for a background entry), or by at least s
// background entries that report to k. Every entry not released is logged,
// in list order, and the check answers 255.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/os/ormand_env.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace checkpoint_gate_test {
namespace checkpoint_gate_test {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr char const* kNames[4] = {"main", "vec", "mtx", "elt"};

GraphStatus gate_fn(void const*, Graph*, trisk::OsS) { return 0; }

class GateOp : public trisk::Executable {
 public:
  GraphStatus execute(Graph*, trisk::OsS) const override { return 0; }
  trisk::exec_pair compile(Graph&) const override { return {&gate_fn, this}; }
};

struct Entry {
  uint32_t gate;
  uint32_t done;
};

struct Expected {
  std::vector<std::string> lines;  // the "waits on" lines, in order
  bool throws = false;             // a gate beyond the starting values
  int status = 0;
};

// The rule, entry by entry in list order.
Expected model(std::vector<uint32_t> const& starts, std::vector<Entry> const (&lists)[4]) {
  Expected x;
  for (unsigned l = 0; l < 4; ++l) {
    for (size_t i = 0; i < lists[l].size(); ++i) {
      const uint32_t k = lists[l][i].gate;
      if (k == kNone) continue;
      if (k >= starts.size()) {
        x.throws = true;
        return x;
      }
      const uint32_t s = starts[k];
      if (s == 0) continue;
      uint32_t background = 0;
      for (unsigned m = 1; m < 4; ++m)
        for (Entry const& e : lists[m]) background += e.done == k ? 1 : 0;
      bool by_main = false;
      const size_t main_limit = l == 0 ? i : lists[0].size();
      for (size_t j = 0; j < main_limit; ++j) by_main = by_main || lists[0][j].done == k;
      if (by_main || background >= s) continue;
      char line[200];
      std::snprintf(line, sizeof line,
                    "chkpt_check: %s[%zu] waits on checkpoint %u (init=%u), which nothing that can run first brings "
                    "to zero",
                    kNames[l], i, k, s);
      x.lines.push_back(line);
      x.status = 255;
    }
  }
  return x;
}

// The answers a round can give, counted over the rounds.
struct Answers {
  uint64_t held = 0, refused = 0, thrown = 0;
};

// One round: a graph of Op objects over the lists, compiled, whose check must
// answer and log as the model says; counts the answer.
template <class Op>
void check_round(OrmandEnvImpl& env, int graph_id, char const* name, std::vector<uint32_t> const& starts, uint32_t n,
                 std::vector<Entry> const (&lists)[4], uint64_t round, Answers& answers) {
  auto g = std::make_unique<Graph>(graph_id);
  g->checkpoint_table.starting_values = starts;
  g->checkpoint_table.live.assign(n, 0);
  std::vector<std::unique_ptr<Op>> ops;
  for (unsigned l = 0; l < 4; ++l) {
    for (Entry const& e : lists[l]) {
      ops.push_back(std::make_unique<Op>());
      GraphData::RunListSet& s = g->run_lists->lists[l];
      s.ops.push_back(ops.back().get());
      s.op_infos.push_back({ops.size(), e.gate, e.done, name, 0, 0});
    }
  }
  ASSERT_EQ(g->compile(env, *g->run_lists), 0);
  const Expected x = model(starts, lists);
  zp_test::LogCapture log(3);
  int status = -1;
  bool threw = false;
  try {
    status = g->check_checkpoint_accounting(false);
  } catch (std::out_of_range const&) {
    threw = true;
  }
  ASSERT_EQ(threw, x.throws) << "round " << round;
  std::vector<std::string> lines;
  for (zp_test::LogMessage const& m : log.messages())
    if (m.text.find("waits on checkpoint") != std::string::npos) lines.push_back(m.text);
  if (threw) {
    // The refusal comes where the rule meets the gate: after the lines of
    // the entries before it, which this model does not list.
    ++answers.thrown;
    return;
  }
  ASSERT_EQ(status, x.status) << "round " << round;
  ASSERT_EQ(lines.size(), x.lines.size()) << "round " << round;
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find(x.lines[i]), std::string::npos) << lines[i] << " / " << x.lines[i];
  (x.status == 0 ? answers.held : answers.refused) += 1;
}

TEST(CheckpointGates, RandomListsAnswerAndLogAsTheRuleSays) {
  // Seed and rounds from ZP_FUZZ_SEED / ZP_FUZZ_ITERATIONS when set.
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(20261230u, 1500);
  std::mt19937 rng(plan.seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  OrmandEnvImpl env(false, 0);
  Answers answers;
  for (uint64_t round = 0; round < plan.iterations; ++round) {
    const uint32_t n = 4 + pick(6);  // live counters
    // Mostly counters that start at 0; sometimes fewer starting values than
    // counters, so that a gate may lie beyond them.
    std::vector<uint32_t> starts(pick(8) == 0 ? n - 1 - pick(2) : n);
    for (uint32_t& s : starts) s = pick(3) == 0 ? 1 + pick(3) : 0;
    std::vector<Entry> lists[4];
    for (unsigned l = 0; l < 4; ++l) {
      const uint32_t count = l == 0 ? pick(10) : (pick(3) == 0 ? 0 : pick(6));
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t gate = pick(4) == 0 ? kNone : pick(n - 1);
        const uint32_t done = pick(5) == 0 ? kNone : pick(n);
        lists[l].push_back({gate, done});
      }
    }
    check_round<GateOp>(env, 11, "GateOp", starts, n, lists, round, answers);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The rounds reach every answer (a run of the default length or longer).
  if (plan.iterations >= plan.default_iterations) {
    EXPECT_GT(answers.held, plan.scaled(100));
    EXPECT_GT(answers.refused, plan.scaled(100));
    EXPECT_GT(answers.thrown, plan.scaled(10));
  }
}

// An op whose class names the function every object compiles to: the compile
// takes runs of them in blocks, and notes the blocks of one gate word and no
// done word, which the check then judges once each.
class RunOp : public trisk::Executable {
 public:
  GraphStatus execute(Graph*, trisk::OsS) const override { return 0; }
  trisk::exec_fn_t list_function() const override { return &gate_fn; }
};

// As above, over lists of long runs of one gate word (or none) and no done
// word, broken now and then by an entry with a done word: the answers, the
// lines and the refusals are the rule's, entry by entry.
TEST(CheckpointGates, RunsOfOneGateAnswerAndLogAsTheRuleSays) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(20261231u, 400);
  std::mt19937 rng(plan.seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  OrmandEnvImpl env(false, 0);
  Answers answers;
  for (uint64_t round = 0; round < plan.iterations; ++round) {
    const uint32_t n = 4 + pick(6);  // live counters
    std::vector<uint32_t> starts(pick(6) == 0 ? n - 1 - pick(2) : n);
    for (uint32_t& s : starts) s = pick(3) == 0 ? 1 + pick(3) : 0;
    std::vector<Entry> lists[4];
    for (unsigned l = 0; l < 4; ++l) {
      const uint32_t runs = pick(l == 0 ? 6 : 3);
      for (uint32_t r = 0; r < runs; ++r) {
        // A run of 1 to 200 entries (blocks of 64 and their ends fall inside).
        const uint32_t len = 1 + (pick(4) == 0 ? pick(200) : pick(70));
        const uint32_t gate = pick(4) == 0 ? kNone : pick(n - 1);
        for (uint32_t i = 0; i < len; ++i) lists[l].push_back({gate, kNone});
        if (pick(2) == 0) lists[l].push_back({pick(3) == 0 ? kNone : pick(n - 1), pick(n)});
      }
    }
    check_round<RunOp>(env, 13, "RunOp", starts, n, lists, round, answers);
    if (::testing::Test::HasFatalFailure()) return;
  }
  if (plan.iterations >= plan.default_iterations) {
    EXPECT_GT(answers.held, plan.scaled(40));
    EXPECT_GT(answers.refused, plan.scaled(40));
    EXPECT_GT(answers.thrown, plan.scaled(5));
  }
}

// A gate beyond the starting values is refused after the lines of the
// unreleased entries before it, as the two-pass check gives them.
TEST(CheckpointGates, AGateBeyondTheStartingValuesIsRefusedAfterTheEarlierLines) {
  OrmandEnvImpl env(false, 0);
  auto g = std::make_unique<Graph>(12);
  g->checkpoint_table.starting_values = {0, 0, 2};  // counters 3 and 4 have none
  g->checkpoint_table.live.assign(5, 0);
  std::vector<std::unique_ptr<GateOp>> ops;
  const Entry main[] = {{2, kNone}, {0, 2}, {3, kNone}, {2, kNone}};
  for (Entry const& e : main) {
    ops.push_back(std::make_unique<GateOp>());
    g->run_lists->lists[0].ops.push_back(ops.back().get());
    g->run_lists->lists[0].op_infos.push_back({ops.size(), e.gate, e.done, "GateOp", 0, 0});
  }
  ASSERT_EQ(g->compile(env, *g->run_lists), 0);
  zp_test::LogCapture log(3);
  EXPECT_THROW(g->check_checkpoint_accounting(false), std::out_of_range);
  std::vector<std::string> lines;
  for (zp_test::LogMessage const& m : log.messages())
    if (m.text.find("waits on checkpoint") != std::string::npos) lines.push_back(m.text);
  // main[0] waits on counter 2 (start 2) before main[1] stores it; main[3]
  // comes after the refusal.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("chkpt_check: main[0] waits on checkpoint 2 (init=2)"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace checkpoint_gate_test
}  // namespace checkpoint_gate_test
