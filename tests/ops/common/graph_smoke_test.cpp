#include <gtest/gtest.h>

#include <cstring>

#include "tests/ops/common/op_graph.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace graph_smoke_test {
namespace {

TEST(OpGraph, AddAndMulOfFloatsThroughTheInterface) {
  OpRunner runner;
  std::vector<float> a(2 * 3 * 4 * 5), b(a.size());
  for (size_t i = 0; i < a.size(); ++i) a[i] = 0.25f * i - 3.0f, b[i] = 1.5f - 0.125f * i;
  OpTensor ta{"ff", {2, 3, 4, 5}, 0, 1.0f, bytes_of(a)}, tb{"ff", {2, 3, 4, 5}, 0, 1.0f, bytes_of(b)};
  OpTensor out{"ff", {2, 3, 4, 5}, 0, 1.0f, {}};
  for (bool mul : {false, true}) {
    auto r = runner.run(mul ? "Mul@ff*3" : "Add@ff*3", {ta, tb}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    std::vector<float> y(a.size());
    std::memcpy(y.data(), r.elements.data(), r.elements.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(y[i], mul ? a[i] * b[i] : a[i] + b[i]) << i;
  }
}

}  // namespace
}  // namespace graph_smoke_test
}  // namespace ops_int_test

namespace ops_int_test {
namespace graph_smoke_test {
namespace {

// A serialized graph whose output cannot hold what the op would write: the
// run fails with the op's error line, and nothing reaches the graph output.
TEST(OpGraph, AnOutputSmallerThanTheInputFailsTheRun) {
  OpRunner runner;
  std::vector<float> a(1 * 2 * 3 * 40, 1.25f);
  OpTensor in{"ff", {1, 2, 3, 40}, 0, 1.0f, bytes_of(a)};
  struct {
    char const* sig;
    char const* tag;
  } cases[] = {{"Quantize@fB.ff", "fB"}, {"Quantize_uint8@fB.ff", "fB"}, {"Quantize@fH.ff", "fH"}};
  for (auto const& c : cases) {
    OpTensor out{c.tag, {1, 2, 3, 39}, 0, 1.0f, {}};
    zp_test::LogCapture cap;
    auto r = runner.run(c.sig, {in}, out);
    ASSERT_EQ(r.load, 0) << c.sig;
    EXPECT_NE(r.status, 0) << c.sig;
    EXPECT_TRUE(cap.contains("quantize:")) << c.sig;
    for (uint8_t v : r.elements) ASSERT_EQ(v, 0xEE) << c.sig;
  }
}

}  // namespace
}  // namespace graph_smoke_test
}  // namespace ops_int_test
