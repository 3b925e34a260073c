// The init worker a large load leaves idle serves the next large load in the
// process and ends with the last environment: a load after a new open starts
// a worker of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/os/ormand_env.h"
#include "ormand_nn.h"
#include "platform/test_thread.h"
#include "tests/engine/api/api_fixture.h"
#include "tests/support/graph_writer.h"

namespace kept_init_worker_api_test {
namespace {

GraphStatus kept_nop() { return 0; }

}  // namespace
}  // namespace kept_init_worker_api_test

ZP_REGISTER_OPS(trisk::op<"q::KeptWorkerNop", &kept_init_worker_api_test::kept_nop>);

namespace kept_init_worker_api_test {
namespace {

constexpr uint32_t kAuxEnd = 0xFA0000FAu;
constexpr uint32_t kTrailer = 0xBEEFF00Du;

// n operand-less ops on the main list, without inputs or outputs.
std::vector<uint8_t> nop_graph(uint32_t n) {
  zp_test::GraphWriter w;
  w.pickle_header({.vtcm_256 = 16, .crate_16 = 64 + 4 * n});
  w.word(kAuxEnd);
  w.allocator_section(0, {{4096, 2048, 1, {}}});
  w.word(0);  // inputs
  w.word(0);  // outputs
  w.checkpoint_section({0, 0, 0});
  w.runlist_header(n, n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    w.runlist_attributes(false);
    w.op_record("KeptWorkerNop@", 0x1000 + i);
    w.typical_op_inputs({});
  }
  w.word(0);
  w.word(kTrailer);
  return w.bytes();
}

class KeptInitWorkerApi : public api_test::ApiTest {
 protected:
  // Thread starts of a load of n ops (deleted after a run), with a small
  // graph loaded throughout, so that the threads of the first graph start
  // before it. -1: the load or run failed.
  int threads_started_by_load(uint32_t n) {
    const unsigned before = zp_platform::thread_create_calls();
    OrmandNNGraph* g = nullptr;
    if (load(nop_graph(n), &g) != 0 || g == nullptr) return -1;
    const unsigned after = zp_platform::thread_create_calls();
    const int ran = ormand_nn_execute(env, g, nullptr, 0, nullptr, 0);
    if (ormand_nn_delete(env, g) != 0 || ran != 0) return -1;
    return static_cast<int>(after - before);
  }
  void load_resident() {
    OrmandNNGraph* r = nullptr;
    ASSERT_EQ(load(nop_graph(1), &r), 0);
  }
};

TEST_F(KeptInitWorkerApi, TheWorkerServesLaterLoadsAndEndsWithTheLastEnvironment) {
  trisk::release_kept_init_worker();
  load_resident();
  EXPECT_EQ(threads_started_by_load(6000), 1) << "the worker";
  EXPECT_EQ(threads_started_by_load(9000), 0) << "the kept one";
  EXPECT_EQ(threads_started_by_load(5000), 0);

  // A second environment's close is not the last: the worker stays.
  uint64_t other = 0;
  ASSERT_EQ(ormand_nn_open("&ormnn_workers=0", &other), 0);
  ASSERT_EQ(ormand_nn_close(other), 0);
  EXPECT_EQ(threads_started_by_load(7000), 0);

  // The last one's close ends it.
  ASSERT_EQ(ormand_nn_close(env), 0);
  env = 0;
  ASSERT_EQ(ormand_nn_open("&ormnn_workers=0", &env), 0);
  load_resident();
  EXPECT_EQ(threads_started_by_load(6000), 1) << "a new worker after the last close";
  EXPECT_EQ(threads_started_by_load(6000), 0);
}

}  // namespace
}  // namespace kept_init_worker_api_test
