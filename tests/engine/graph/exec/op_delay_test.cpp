// The debug op delay: each run's set-up seeds the generator with the stored
// seed and keeps its first draw as the next seed; every entry then waits a
// draw of 0 to 100 pauses.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/graph/exec/exec_fixtures.h"
#include "tests/support/log_capture.h"

namespace op_delay_test {
namespace {

using namespace exec_test;

std::vector<std::string> lines_starting(zp_test::LogCapture const& cap, std::string const& head) {
  std::vector<std::string> out;
  for (auto const& m : cap.messages()) {
    const size_t at = m.text.find(head);
    if (at == std::string::npos) continue;
    std::string rest = m.text.substr(at + head.size());
    while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    out.push_back(rest);
  }
  return out;
}

TEST_F(ExecTest, EachRunReseedsTheOpDelayFromTheLastRunsFirstDraw) {
  Graph* g = make(Spec{{{0, kNone, kNone, {}}, {0, kNone, kNone, {}}, {0, kNone, kNone, {}}},
                       {0, 0},
                       64 * 1024,
                       {{"op_delay_seed", "7"}}});
  ASSERT_NE(g->op_delay, nullptr);

  // The model: a standard mt19937 and a uniform integer draw over [0, 100].
  uint32_t seed = 7;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    std::mt19937 model(seed);
    const uint32_t next = model();
    std::uniform_int_distribution<int> delay(0, 100);
    std::vector<std::string> want_delays;
    for (int e = 0; e < 3; ++e) want_delays.push_back(std::to_string(delay(model)));

    zp_test::LogCapture cap(11);
    ASSERT_EQ(g->execute(env()), 0);
    EXPECT_EQ(lines_starting(cap, "New op delay seed: "), std::vector<std::string>{std::to_string(seed)});
    EXPECT_EQ(lines_starting(cap, "op delay: "), want_delays) << "one draw after each entry";
    for (auto const& op : ops) EXPECT_EQ(op->runs.load(), run + 1);
    seed = next;
  }
}

}  // namespace
}  // namespace op_delay_test
