// A host that loads for hours sends graphs the engine refuses after their
// pools or ops were built: through the skeleton, each refusal hands back
// every byte it took from the process heap (glibc's counters, the real
// allocator, which the loaded library shares), and the graph id loads after
// them. N refusals of each kind come from ZP_HOST_REFUSED_LOADS (default
// 10,000).
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/backend/loading_host/host_load_message.h"
#include "tests/support/sample_graph.h"
#include "tests/support/skel_client.h"

namespace refused_load_host_test {
namespace {

size_t liveHeapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

uint64_t refusedLoads() {
  const char* v = std::getenv("ZP_HOST_REFUSED_LOADS");
  const uint64_t n = v && *v ? std::strtoull(v, nullptr, 10) : 0;
  return n == 0 ? 10000 : n;
}

size_t find(const std::vector<uint8_t>& bytes, const void* what, size_t n) {
  for (size_t i = 0; i + n <= bytes.size(); ++i)
    if (std::memcmp(bytes.data() + i, what, n) == 0) return i;
  return std::string::npos;
}

struct Refusal {
  const char* name;
  std::vector<uint8_t> blob;
};

std::vector<Refusal> refusals() {
  std::vector<Refusal> out;
  {
    // The DDR pool's size word of 2^32 - 1.
    std::vector<uint8_t> p = zp_test::write_sample_graph();
    const uint32_t want[6] = {4096, 2048, 1, zp_test::sample_ddr_pool_bytes({}), 256, 0};
    const size_t at = find(p, want, sizeof want);
    EXPECT_NE(at, std::string::npos) << "the pool records were found";
    const uint32_t huge = 0xFFFFFFFFu;
    if (at != std::string::npos) std::memcpy(p.data() + at + 12, &huge, 4);
    out.push_back({"DDR pool of 2^32 - 1", p});
  }
  {
    // The add's op type renamed to one no package registers.
    std::vector<uint8_t> p = zp_test::write_sample_graph();
    const size_t at = find(p, "Add@ff*3", 8);
    EXPECT_NE(at, std::string::npos) << "the add's op type was found";
    if (at != std::string::npos) p[at] = 'Q';
    out.push_back({"unregistered op type", p});
  }
  {
    // A checkpoint no op brings back to zero.
    zp_test::SampleGraph g;
    g.checkpoints = {0x100, 0, 0};
    out.push_back({"checkpoint never zero", zp_test::write_sample_graph(g)});
  }
  return out;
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
    heap[0] = liveHeapBytes();
    for (uint64_t i = 0; i < n; ++i) {
      if (i == n / 2) heap[1] = liveHeapBytes();
      if (load_host::run(client, msg) == 0) {
        std::fprintf(stderr, "%s: load %llu was not refused\n", r.name, static_cast<unsigned long long>(i));
        return false;
      }
    }
    heap[2] = liveHeapBytes();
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
  EXPECT_EXIT(std::exit(refuseEachKind(*client_, refusedLoads()) ? 0 : 1), testing::ExitedWithCode(0), "");
  if (had) {
    setenv("GLIBC_TUNABLES", saved.c_str(), 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
}

}  // namespace
}  // namespace refused_load_host_test
