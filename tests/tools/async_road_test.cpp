// The asynchronous road as a host drives it, through the skeleton's run
// method and the queue stand-in's host calls: the setup message with two
// request queues and a response queue, tracked and untracked requests of the
// sample context binary answered with 48-byte responses, an offload without
// a pool, the abort status of an unknown graph, the terminate message and a
// refused setup.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/dspqueue_host.h"
#include "platform/test_dspqueue.h"
#include "tests/tools/async_packets.h"
#include "tests/support/flat_writer.h"
#include "tests/support/sample_graph.h"
#include "tests/support/sample_pipeline.h"
#include "tools/host_run.h"
#include "tools/sample_context.h"

namespace async_road_test {
namespace {

using zp_test::FlatWriter;
using zp_tools::HostSession;

const std::vector<uint32_t> kDims = {1, 4, 4, 32};
constexpr uint32_t kElements = 4 * 4 * 32;

struct HostQueue {
  HostQueue() { EXPECT_EQ(zp_dspq_host_create(0, &id, &host), 0); }
  ~HostQueue() { zp_dspq_host_destroy(host); }
  uint64_t id = 0;
  zp_dspq_host* host = nullptr;
};

using async_packets::Request;
using async_packets::Response;

std::vector<uint8_t> setupMessage(const std::vector<uint64_t>& ids, const std::vector<uint32_t>& priorities,
                                  uint64_t response) {
  FlatWriter w(34);
  w.u32(uint32_t(ids.size()));
  for (uint64_t id : ids) w.u64(id);
  w.u32(uint32_t(priorities.size()));
  for (uint32_t p : priorities) w.u32(p);
  w.u64(response).u64(1).u64(6).u8(1);
  return w.bytes();
}

class AsyncRoad : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_EQ(session.start(ZP_SKEL_PATH, why), 0u) << why;
    binary = zp_tools::write_sample_context(kDims);
    ASSERT_TRUE(zp_tools::readContextBinary(binary, graphs, why)) << why;
    ASSERT_EQ(session.loadContext(binary, graphs, 17), 0u);
    ASSERT_EQ(session.prepare(graphs[0], 0), 0u);
  }
  void TearDown() override { EXPECT_EQ(session.freeContext(), 0u); }
  Request request(uint64_t inference, bool tracked) {
    Request r;
    r.graphRegistryId = 77;
    r.inferenceId = inference;
    r.input = uint32_t(session.requestBuffer().dsp);
    r.inputLen = session.requestBuffer().size;
    r.inout = uint32_t(session.inoutBuffer().dsp);
    r.inoutLen = session.inoutBuffer().size;
    r.output = uint32_t(session.replyBuffer().dsp);
    r.outputLen = session.replyBuffer().size;
    r.flags = tracked ? 1 : 0;
    return r;
  }
  void fill(uint32_t seed, std::vector<float>& y, std::vector<float>& z) {
    const std::vector<int32_t> a = zp_test::sample_input_steps(kElements, seed);
    const std::vector<int32_t> b = zp_test::sample_input_steps(kElements, seed + 1000);
    for (size_t i = 0; i < 2; ++i) {
      float* f = reinterpret_cast<float*>(session.input(i));
      for (uint32_t k = 0; k < kElements; ++k) f[k] = zp_test::sample_step_value((i == 0 ? a : b)[k]);
    }
    zp_test::sample_reference(a, b, y, z);
  }
  bool outputsMatch(const std::vector<float>& y, const std::vector<float>& z) {
    return std::memcmp(session.output(0), y.data(), y.size() * 4) == 0 &&
           std::memcmp(session.output(1), z.data(), z.size() * 4) == 0;
  }
  HostSession session;
  std::vector<uint8_t> binary;
  std::vector<zp_tools::GraphInfo> graphs;
};

bool readResponse(HostQueue& q, Response& r, uint32_t timeout = 10'000'000) {
  uint32_t flags = 0, n = 0, len = 0;
  return zp_dspq_host_read(q.host, &flags, 0, &n, nullptr, sizeof r, &len, &r, timeout) == 0 && len == sizeof r;
}

TEST_F(AsyncRoad, RequestsOnTwoQueuesAreAnsweredOnTheResponseQueue) {
  HostQueue a, b, response;
  // Two ids and three priorities: refused, nothing imported.
  EXPECT_EQ(session.run(setupMessage({a.id, b.id}, {600, 601, 602}, response.id)), 1004u);
  EXPECT_FALSE(zp_test_dspqueue_is_imported(a.id));
  ASSERT_EQ(session.run(setupMessage({a.id, b.id}, {600, 601}, response.id)), 0u);

  for (uint32_t run = 0; run < 4; ++run) {
    std::vector<float> y, z;
    fill(run + 1, y, z);
    Request r = request(100 + run, run % 2 == 0);
    HostQueue& q = run < 2 ? a : b;
    ASSERT_EQ(zp_dspq_host_write(q.host, 0, 0, nullptr, sizeof r, &r, DSPQUEUE_TIMEOUT_NONE), 0);
    Response got{};
    ASSERT_TRUE(readResponse(response, got)) << run;
    EXPECT_EQ(got.type, 4u);
    EXPECT_EQ(got.graphRegistryId, 77u);
    EXPECT_EQ(got.inferenceId, 100u + run);
    EXPECT_EQ(got.status, 0) << run;
    EXPECT_TRUE(outputsMatch(y, z)) << run;
  }
  // An offload: no pool, so no response.
  Request offload = request(200, true);
  offload.type = 2;
  offload.priority = 600;
  ASSERT_EQ(zp_dspq_host_write(a.host, 0, 0, nullptr, sizeof offload, &offload, DSPQUEUE_TIMEOUT_NONE), 0);
  Response got{};
  EXPECT_FALSE(readResponse(response, got, 200'000));

  // The abort status of a graph registry id that has no record.
  FlatWriter check(50);
  check.u64(17).u64(0xBE600012u).u64(graphs[0].id).u64(77).u64(100).u8(0);
  const uint32_t status = session.run(check.bytes());
  EXPECT_TRUE(status == 1003u) << status;

  EXPECT_EQ(session.run(FlatWriter(35).bytes()), 0u);
  EXPECT_FALSE(zp_test_dspqueue_is_imported(a.id));
  EXPECT_FALSE(zp_test_dspqueue_is_imported(response.id));
  EXPECT_EQ(session.run(FlatWriter(35).bytes()), 1100u);
}

}  // namespace
}  // namespace async_road_test
