// A host that loads for hours sends graphs the engine refuses after their
// pools or ops were built: through the skeleton, each refusal hands back
// every byte it took from the process heap (glibc's counters, the real
// allocator, which the loaded library shares), and the graph id loads after
// them. N refusals of each kind come from ZP_HOST_REFUSED_LOADS (default
// 10,000).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/backend/loading_host/host_load_message.h"
#include "tests/support/refused_graphs.h"
#include "tests/support/skel_client.h"

namespace refused_load_host_test {
namespace {

using zp_test::live_heap_bytes;

struct Refusal {
  const char* name;
  std::vector<uint8_t> blob;
};

std::vector<Refusal> refusals() {
  return {{"DDR pool of 2^32 - 1", zp_test::sample_with_huge_ddr_pool()},
          {"unregistered op type", zp_test::sample_with_unregistered_op()},
          {"checkpoint never zero", zp_test::sample_with_stuck_checkpoint()}};
}

class RefusedLoadHost : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    client_ = new zp_test::SkelClient;
    ASSERT_EQ(client_->load(ZP_SKEL_PATH), 0u);
  }
  static zp_test::SkelClient* client_;
};
zp_test::SkelClient* RefusedLoadHost::client_ = nullptr;

// The heap is read at the start, half way and at the end of the n refusals,
// in a process of its own without glibc's per-thread caches: a freed chunk
// such a cache holds counts as in use, so with them the counters wander by a
// few hundred bytes whatever n is. A block another thread of the process
// takes once lands in one half; one byte kept per load shows as n / 2 in both.
constexpr size_t kOnceSlack = 1024;

// Refuses each kind n times; false (after printing the counters) when the
// heap kept bytes or a refusal was not one.
bool refuseEachKind(zp_test::SkelClient& client, uint64_t n) {
  bool ok = true;
  uint64_t graphId = 1;
  for (const Refusal& r : refusals()) {
    const std::vector<uint8_t> msg = load_host::loadMessage(61, graphId, r.blob);
    for (int i = 0; i < 50; ++i) ok = load_host::run(client, msg) != 0 && ok;
    size_t heap[3];
    heap[0] = live_heap_bytes();
    for (uint64_t i = 0; i < n; ++i) {
      if (i == n / 2) heap[1] = live_heap_bytes();
      if (load_host::run(client, msg) == 0) {
        std::fprintf(stderr, "%s: load %llu was not refused\n", r.name, static_cast<unsigned long long>(i));
        return false;
      }
    }
    heap[2] = live_heap_bytes();
    const bool kept = std::min(heap[1] - std::min(heap[1], heap[0]), heap[2] - std::min(heap[2], heap[1])) != 0 ||
                      heap[2] > heap[0] + kOnceSlack;
    std::fprintf(stderr, "%s: heap %zu, %zu, %zu over %llu refused loads\n", r.name, heap[0], heap[1], heap[2],
                 static_cast<unsigned long long>(n));
    ok = ok && !kept;
    // The refused id was given back: the sound graph loads under it.
    ok = load_host::run(client, load_host::loadMessage(61, graphId)) == 0 && ok;
    ++graphId;
  }
  return ok;
}

TEST_F(RefusedLoadHost, TenThousandRefusalsOfEachKindKeepNoBytes) {
  // The child is this program run again, which reads the tunable at start.
  const char* had = std::getenv("GLIBC_TUNABLES");
  const std::string saved = had ? had : "";
  setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(refuseEachKind(*client_, zp_test::count_from_env("ZP_HOST_REFUSED_LOADS", 10000)) ? 0 : 1), testing::ExitedWithCode(0), "");
  if (had) {
    setenv("GLIBC_TUNABLES", saved.c_str(), 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
}

}  // namespace
}  // namespace refused_load_host_test
