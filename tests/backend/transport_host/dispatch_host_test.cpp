// Flat messages through the run method of the loaded library, as a host sends them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/dspqueue_host.h"
#include "platform/sedu_mem.h"
#include "platform/test_sedu_mem.h"
#include "platform/test_debug.h"
#include "platform/test_dspqueue.h"
#include "tests/support/flat_writer.h"
#include "tests/support/skel_client.h"

namespace dispatch_host_test {
namespace {

using zp_test::FlatWriter;
using zp_test::Marshalled;
using zp_test::SkelClient;
using zp_test::SkelReply;

class Dispatch : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    client_ = new SkelClient;
    ASSERT_EQ(client_->load(ZP_SKEL_PATH), 0u);
  }
  // The status of a run call with the message and an output of `outLen` bytes.
  static uint32_t run(const std::vector<uint8_t>& msg, std::vector<uint8_t>* out = nullptr) {
    std::vector<uint8_t> none;
    std::vector<uint8_t>& o = out ? *out : none;
    Marshalled m = client_->runCall(msg, nullptr, 0, 0, o.empty() ? nullptr : o.data(), 0,
                                    static_cast<uint32_t>(o.size()));
    SkelReply r = client_->send(m);
    EXPECT_EQ(r.rc, 0u);
    return r.status;
  }
  static SkelClient* client_;
};
SkelClient* Dispatch::client_ = nullptr;

TEST_F(Dispatch, UnsupportedAndShortMessages) {
  for (uint32_t type : {0u, 1u, 5u, 64u}) EXPECT_EQ(run(FlatWriter(type).bytes()), 1000u) << type;
  EXPECT_EQ(run({}), 1004u);
  EXPECT_EQ(run({8, 0, 0, 0}), 1004u);
  EXPECT_EQ(run(FlatWriter(57).bytes()), 1004u);
  EXPECT_EQ(run(FlatWriter(59).u64(1).u64(2).u32(3).u64(4).bytes()), 1004u);
  EXPECT_EQ(run(FlatWriter(61).u64(0).u32(2).u64(9).bytes()), 1004u);
  EXPECT_EQ(run(FlatWriter(49).bytes()), 0u);
}

TEST_F(Dispatch, BuildIdAndL2tcmSize) {
  std::vector<uint8_t> out(32, 0xEE);
  ASSERT_EQ(run(FlatWriter(40).bytes(), &out), 0u);
  uint64_t n;
  std::memcpy(&n, out.data(), 8);
  ASSERT_EQ(n, 20u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data() + 8), 20), "v2.51.0.260929181845");
  std::vector<uint8_t> four(4);
  EXPECT_EQ(run(FlatWriter(63).bytes(), &four), 1002u);
  std::vector<uint8_t> eight(8);
  EXPECT_EQ(run(FlatWriter(63).bytes(), &eight), 0u);
}

TEST_F(Dispatch, EnvironmentsByPriority) {
  EXPECT_EQ(run(FlatWriter(52).u32(300).bytes()), 0u);
  EXPECT_EQ(run(FlatWriter(52).u32(300).bytes()), 0u);
  EXPECT_EQ(run(FlatWriter(53).u32(300).bytes()), 0u);
  EXPECT_EQ(run(FlatWriter(53).u32(300).bytes()), 0u);
  EXPECT_EQ(run(FlatWriter(53).u32(300).bytes()), 1004u);
  EXPECT_EQ(run(FlatWriter(52).u32(250).bytes()), 0u);
  EXPECT_EQ(run(FlatWriter(53).u32(250).bytes()), 0u);
  EXPECT_EQ(run(FlatWriter(52).bytes()), 1004u);
}

TEST_F(Dispatch, MemoryUsageFollowsAMethodFiveMappingAndPhysicalAddresses) {
  zp_platform::sedu_mem_fix_heap_used(1 << 20);
  int32_t fd = -1;
  void* host = nullptr;
  ASSERT_EQ(zapcall_shared_alloc(4096, &fd, &host), 0u);
  auto usage = [] {
    std::vector<uint8_t> out(8);
    EXPECT_EQ(run(FlatWriter(43).bytes(), &out), 0u);
    uint64_t v;
    std::memcpy(&v, out.data(), 8);
    return v;
  };
  const uint64_t before = usage();
  Marshalled map = client_->dmaHandlesCall(1, fd, 0);
  SkelReply r = client_->send(map);
  ASSERT_EQ(r.rc, 0u);
  ASSERT_EQ(r.status, 0u);
  ASSERT_NE(r.address, 0u);
  EXPECT_EQ(usage(), before + 4096);
  Marshalled unmap = client_->cleanDmaHandlesCall(3, fd, 0, 4096, r.address);
  SkelReply u = client_->send(unmap);
  ASSERT_EQ(u.rc, 0u);
  EXPECT_EQ(u.status, 0u);
  EXPECT_EQ(usage(), before);
  // Unmapping it again is refused.
  Marshalled again = client_->cleanDmaHandlesCall(3, fd, 0, 4096, r.address);
  EXPECT_EQ(client_->send(again).status, 8003u);

  uint64_t physical = 0;
  ASSERT_EQ(Sedu_mmap_get(fd, nullptr, &physical), 0);
  ASSERT_EQ(Sedu_mmap_put(fd), 0);
  std::vector<uint8_t> out(8);
  ASSERT_EQ(run(FlatWriter(46).i32(fd).bytes(), &out), 0u);
  uint64_t got;
  std::memcpy(&got, out.data(), 8);
  EXPECT_EQ(got, physical);
  EXPECT_EQ(zp_platform::sedu_mmap_references(fd), 0u);
  ASSERT_EQ(run(FlatWriter(46).i32(fd + 1000).bytes(), &out), 0u);
  std::memcpy(&got, out.data(), 8);
  EXPECT_EQ(got, 0u);
  zapcall_shared_free(fd);
  zp_platform::sedu_mem_heap_stats_reset();
}

TEST_F(Dispatch, MulticoreContextsOpenAndCloseTheirQueue) {
  uint64_t id = 0;
  zp_dspq_host* host = nullptr;
  ASSERT_EQ(zp_dspq_host_create(0, &id, &host), 0);
  const uint32_t before = zp_test_dspqueue_imported();
  // Short: nothing is imported.
  EXPECT_EQ(run(FlatWriter(48).u64(0xC0).u64(id).u32(0).u32(1).bytes()), 1004u);
  EXPECT_EQ(run(FlatWriter(48).u64(0xC0).bytes()), 1004u);
  EXPECT_FALSE(zp_test_dspqueue_is_imported(id));
  // An id that names no queue.
  EXPECT_EQ(run(FlatWriter(48).u64(0xC1).u64(id + 1000).u32(0).u32(1).u32(0).bytes()), 1100u);
  EXPECT_EQ(run(FlatWriter(51).u64(0xC1).bytes()), 1100u);

  ASSERT_EQ(run(FlatWriter(48).u64(0xC0).u64(id).u32(0).u32(1).u32(0).bytes()), 0u);
  EXPECT_TRUE(zp_test_dspqueue_is_imported(id));
  EXPECT_EQ(zp_test_dspqueue_imported(), before + 1);
  // Open already: the running queue keeps its record.
  EXPECT_EQ(run(FlatWriter(48).u64(0xC0).u64(id).u32(0).u32(1).u32(0).bytes()), 1100u);
  EXPECT_TRUE(zp_test_dspqueue_is_imported(id));

  // A packet on the open context's queue is answered there with its job id
  // and this core's id.
  const uint64_t packet[3] = {9, 0xABCD00001234ull, 0};
  ASSERT_EQ(zp_dspq_host_write(host, 0, 0, nullptr, sizeof packet, packet, 1000000), 0);
  uint8_t reply[64] = {};
  uint32_t flags = 0, n = 0, len = 0;
  ASSERT_EQ(zp_dspq_host_read(host, &flags, 0, &n, nullptr, sizeof reply, &len, reply, 5000000), 0);
  EXPECT_EQ(len, 16u);
  uint32_t job = 0, core = 0;
  std::memcpy(&job, reply, 4);
  std::memcpy(&core, reply + 4, 4);
  EXPECT_EQ(job, 0x1234u);
  EXPECT_EQ(core, 1u);

  EXPECT_EQ(run(FlatWriter(51).bytes()), 1004u);
  EXPECT_TRUE(zp_test_dspqueue_is_imported(id));
  zp_test_dspqueue_fail("dspqueue_close", 0x68, 1);
  EXPECT_EQ(run(FlatWriter(51).u64(0xC0).bytes()), 1100u);
  EXPECT_TRUE(zp_test_dspqueue_is_imported(id));
  EXPECT_EQ(run(FlatWriter(51).u64(0xC0).bytes()), 0u);
  EXPECT_FALSE(zp_test_dspqueue_is_imported(id));
  EXPECT_EQ(zp_test_dspqueue_imported(), before);
  EXPECT_EQ(run(FlatWriter(51).u64(0xC0).bytes()), 1100u);
  EXPECT_EQ(run(FlatWriter(51).u64(0x12345).bytes()), 1100u);
  zp_dspq_host_destroy(host);
}

// The lines of the dispatcher's own rows, as the host's debug output gets them
// ("[level] " and the text), verbose lines included.
class DispatchLines : public Dispatch {
 protected:
  void SetUp() override { ASSERT_EQ(run(FlatWriter(17).u32(4).u64(0).bytes()), 0u); }
  void TearDown() override { run(FlatWriter(17).u32(1).u64(0).bytes()); }
  struct Answer {
    uint32_t status;
    std::vector<std::string> lines;
  };
  static Answer linesOf(const std::vector<uint8_t>& msg, std::vector<uint8_t>* out = nullptr) {
    zp_platform::debug_capture_begin();
    const uint32_t status = run(msg, out);
    Answer a{status, {}};
    for (const zp_platform::DebugRecord& r : zp_platform::debug_capture_end()) a.lines.push_back(r.text);
    return a;
  }
  using Lines = std::vector<std::string>;
  // The buffer's own overflow line (its addresses vary) comes first; taken off.
  static bool overflowOfEightIntoFour(Lines& lines) {
    if (lines.empty()) return false;
    const std::string& l = lines.front();
    const bool ok = l.rfind("[1]  <E> BinaryBuffer Overflow occurred! Current addr in the buffer: 0x", 0) == 0 &&
                    l.find(", size to read/write: 8, buffer starting addr: 0x") != std::string::npos &&
                    l.size() > 23 && l.compare(l.size() - 23, 23, ",  total buffer size 4\n") == 0;
    if (ok) lines.erase(lines.begin());
    return ok;
  }
};

TEST_F(DispatchLines, MulticoreOpenAndCloseLogTheirSteps) {
  uint64_t id = 0;
  zp_dspq_host* host = nullptr;
  ASSERT_EQ(zp_dspq_host_create(0, &id, &host), 0);
  const std::vector<uint8_t> open = FlatWriter(48).u64(0xC2).u64(id).u32(0).u32(1).u32(0).bytes();
  const std::vector<uint8_t> close = FlatWriter(51).u64(0xC2).bytes();

  zp_test_dspqueue_fail("dspqueue_import", 42, 1);
  Answer a = linesOf(open);
  EXPECT_EQ(a.status, 1100u);
  EXPECT_EQ(a.lines, (Lines{"[1]  <E> Get Error 42 when import Queue\n", "[4]  <V> RPC unknown exits with 1100\n"}));
  a = linesOf(close);
  EXPECT_EQ(a.status, 1100u) << "the failed import left no entry";
  EXPECT_EQ(a.lines, (Lines{"[2]  <W> Queue related to multicore context 0xc2 already closed\n",
                            "[4]  <V> RPC unknown exits with 1100\n"}));

  a = linesOf(open);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.lines, (Lines{"[4]  <V> RPC unknown exits with 0\n"}));
  zp_test_dspqueue_fail("dspqueue_close", 0x68, 1);
  a = linesOf(close);
  EXPECT_EQ(a.status, 1100u);
  EXPECT_EQ(a.lines, (Lines{"[4]  <V> Closing Queue related to multicore context 0xc2\n",
                            "[1]  <E> Error 0x68 when closing Queue related to multicore context 0xc2\n",
                            "[4]  <V> RPC unknown exits with 1100\n"}));
  a = linesOf(close);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.lines, (Lines{"[4]  <V> Closing Queue related to multicore context 0xc2\n",
                            "[4]  <V> RPC unknown exits with 0\n"}));
  zp_dspq_host_destroy(host);
}

TEST_F(DispatchLines, PreemptionAndL2tcmSizeLogTheValueTheyReply) {
  std::vector<uint8_t> out(8, 0xEE);
  Answer a = linesOf(FlatWriter(54).bytes(), &out);
  ASSERT_EQ(a.status, 0u);
  uint32_t scheme = 0;
  std::memcpy(&scheme, out.data(), 4);
  EXPECT_EQ(a.lines, (Lines{"[4]  <V> Preemption type on this device is " + std::to_string(scheme) + "\n",
                            "[4]  <V> RPC FlatDataType_t::FLAT_DATA_TYPE_QUERY_PREEMPTION exits with 0\n"}));
  std::vector<uint8_t> four(4);
  a = linesOf(FlatWriter(54).bytes(), &four);
  EXPECT_EQ(a.status, 1002u);
  EXPECT_TRUE(overflowOfEightIntoFour(a.lines));
  EXPECT_EQ(a.lines, (Lines{"[1]  <E> Failed to write preemption support status\n",
                            "[4]  <V> RPC FlatDataType_t::FLAT_DATA_TYPE_QUERY_PREEMPTION exits with 1002\n"}));

  std::fill(out.begin(), out.end(), 0xEE);
  a = linesOf(FlatWriter(63).bytes(), &out);
  ASSERT_EQ(a.status, 0u);
  uint32_t size = 0;
  std::memcpy(&size, out.data(), 4);
  EXPECT_EQ(a.lines, (Lines{"[4]  <V> Size of L2TCM on this device is " + std::to_string(size) + "\n",
                            "[4]  <V> RPC FlatDataType_t::FLAT_DATA_TYPE_QUERY_L2TCM_SIZE exits with 0\n"}));
  a = linesOf(FlatWriter(63).bytes(), &four);
  EXPECT_EQ(a.status, 1002u);
  EXPECT_TRUE(overflowOfEightIntoFour(a.lines));
  EXPECT_EQ(a.lines, (Lines{"[1]  <E> Failed to write l2tcm size\n",
                            "[4]  <V> RPC FlatDataType_t::FLAT_DATA_TYPE_QUERY_L2TCM_SIZE exits with 1002\n"}));
}

// The first load-status message of the process is the first connection and
// answers 0 without a line; every later one is an additional connection,
// answers 1 and says so.
TEST_F(DispatchLines, LoadStatusLogsAnAdditionalConnection) {
  std::vector<uint8_t> out(8, 0xEE);
  const Lines additional{"[1]  <E> ZELTO skel has an additional connection\n",
                         "[4]  <V> RPC FlatDataType_t::FLAT_DATA_TYPE_SKEL_LOAD_STATUS exits with 0\n"};
  Answer a = linesOf(FlatWriter(41).bytes(), &out);
  ASSERT_EQ(a.status, 0u);
  ASSERT_TRUE(out[0] == 0 || out[0] == 1) << int(out[0]);
  if (out[0] == 0) {
    EXPECT_EQ(a.lines, (Lines{"[4]  <V> RPC FlatDataType_t::FLAT_DATA_TYPE_SKEL_LOAD_STATUS exits with 0\n"}));
  } else {
    EXPECT_EQ(a.lines, additional);
  }
  a = linesOf(FlatWriter(41).bytes(), &out);
  ASSERT_EQ(a.status, 0u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(a.lines, additional);
  a = linesOf(FlatWriter(41).bytes());
  EXPECT_EQ(a.status, 1002u);
  EXPECT_EQ(a.lines, (Lines{"[1]  <E> ZELTO skel has an additional connection\n",
                            "[1]  <E> Failed to write skel load status\n",
                            "[4]  <V> RPC FlatDataType_t::FLAT_DATA_TYPE_SKEL_LOAD_STATUS exits with 1002\n"}));
}

}  // namespace
}  // namespace dispatch_host_test
