#pragma once
// Helpers of the VTCM, multi-core and environment tests: a fixture that leaves
// the resource manager, the optional functions and the device as it found
// them; a second client of the resource manager on its own thread; and a graph
// engine stand-in behind the graph link.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "engine/os/graph_os_link.h"
#include "engine/os/vtcm_acquire.h"
#include "platform/crm.h"
#include "platform/test_control.h"
#include "platform/test_crm.h"
#include "platform/test_device.h"
#include "tests/engine/os/stress_util.h"

namespace vtcm_test {

inline void reset_platform() {
  zp_platform::crm_reset();
  zp_test_restore_optionals();
  zp_platform::device_reset();
  nn_os_vtcm_forget_hardware_size();
}

class CrmTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_platform(); }
  void TearDown() override { reset_platform(); }
};

// Another client of the resource manager: takes VTCM (cache mode 0) on its own
// thread, so the holder is asked to give it back, keeps it until released, and
// marks the region's first word while it holds it.
class SecondClient {
 public:
  explicit SecondClient(uint32_t size = 4096, uint32_t timeout_us = 0) {
    thread_ = std::thread([this, size, timeout_us] {
      compute_res_attr_t attr;
      compute_resource_attr_init(&attr);
      compute_resource_attr_set_vtcm_param_v2(&attr, size, largest_page(), size);
      const unsigned ctx = compute_resource_acquire(&attr, timeout_us);
      ctx_.store(ctx);
      if (ctx != 0) {
        void* base = nullptr;
        unsigned got = 0;
        compute_resource_attr_get_vtcm_ptr_v2(&attr, &base, &got);
        std::memcpy(base, &kMark, sizeof kMark);
        held_.store(true);
        while (!release_.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        compute_resource_release(ctx);
      }
      done_.store(true);
    });
  }
  ~SecondClient() {
    release();
    thread_.join();
  }
  bool wait_held() {
    return zp_test::eventually([&] { return held_.load(); });
  }
  bool wait_done() {
    return zp_test::eventually([&] { return done_.load(); });
  }
  void release() { release_.store(true); }
  unsigned ctx() const { return ctx_.load(); }

  static constexpr uint32_t kMark = 0x5EC0DC11u;

 private:
  static uint32_t largest_page() {
    crm_vtcm_page_layout_t total, avail;
    unsigned t, a;
    compute_resource_query_VTCM(0, &t, &total, &a, &avail);
    uint32_t m = 0;
    for (uint32_t i = 0; i < total.num_entries; ++i) m = std::max(m, total.entries[i].page_size);
    return m;
  }

  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::atomic<bool> done_{false};
  std::atomic<unsigned> ctx_{0};
  std::thread thread_;
};

// A graph engine stand-in: graphs are FakeGraph objects passed as Graph*.
struct FakeGraph {
  std::atomic<int> executes{0};
  std::atomic<uint32_t> last_arg{0};
  std::atomic<int> syncs{0};
  std::atomic<int> profiles{0};
  std::atomic<int> compiles{0};
  int id = 7;
  // Compiles in the order they ran: (list, a, b) packed as list << 16 | a << 8 | b.
  std::vector<uint32_t> compiled;
  std::atomic<int> compile_delay_us{0};

  Graph* graph() { return reinterpret_cast<Graph*>(this); }
  static FakeGraph& of(Graph& g) { return *reinterpret_cast<FakeGraph*>(&g); }
};

class FakeGraphLink {
 public:
  FakeGraphLink() {
    trisk::GraphOsLink l;
    l.execute = [](Graph& g, uint32_t arg) {
      auto& f = FakeGraph::of(g);
      f.last_arg.store(arg);
      return static_cast<int>(arg) + 100 * ++f.executes;
    };
    l.sync_bkgrnd_workers = [](Graph& g, OrmandNNEnv&) { ++FakeGraph::of(g).syncs; };
    l.record_profiling_data = [](Graph& g) {
      ++FakeGraph::of(g).profiles;
      return 1;
    };
    l.compile = [](Graph& g, int list, int a, int b) {
      auto& f = FakeGraph::of(g);
      if (int d = f.compile_delay_us.load()) std::this_thread::sleep_for(std::chrono::microseconds(d));
      f.compiled.push_back(static_cast<uint32_t>(list) << 16 | static_cast<uint32_t>(a) << 8 |
                           static_cast<uint32_t>(b));
      ++f.compiles;
      return 0;
    };
    l.id = [](Graph const& g) { return reinterpret_cast<const FakeGraph*>(&g)->id; };
    saved_ = trisk::set_graph_os_link(l);
  }
  ~FakeGraphLink() { trisk::set_graph_os_link(saved_); }

 private:
  trisk::GraphOsLink saved_;
};

}  // namespace vtcm_test
