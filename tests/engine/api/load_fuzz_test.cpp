// Damaged serialized graphs through the interface: every truncation and
// random mutations of the sample graph are loaded with
// ormand_nn_deserialize_graph; a load that fails leaves no graph behind and a
// null handle, and a graph that loads runs (or refuses its buffers) and is
// deleted. The sanitizer build checks that no read or write leaves the blob,
// the caller's buffers or the graph's own memory.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/graph/graph_registry.h"
#include "tests/engine/api/api_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/watchdog.h"

// Sizes read from damaged graphs may be anything: let the heap refuse them
// instead of the sanitizer ending the run.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=512";
}

namespace api_test {
namespace {

using zp_test::SampleGraph;

constexpr uint32_t kGuard = 256;  // room past the sample's tensors, so bigger tensors can still be bound

class LoadFuzz : public ApiTest {
 protected:
  LoadFuzz() : sample(zp_test::write_sample_graph(SampleGraph{})), bytes(zp_test::sample_tensor_bytes({})) {}

  struct Outcome {
    int loaded = 0;
    int refused = 0;
    int ran = 0;
    int aborted = 0;
  };

  // A damaged graph may wait on a checkpoint that nothing counts down; as on
  // the device, an abort ends such a run.
  int execute_watched(OrmandNNGraph* h, std::vector<ormand_nn_tensordef>& in, std::vector<ormand_nn_tensordef>& outs) {
    return zp_test::run_with_abort_after(
        [&] {
          return ormand_nn_execute(env, h, in.data(), static_cast<uint32_t>(in.size()), outs.data(),
                                   static_cast<uint32_t>(outs.size()));
        },
        [&] { h->trigger_abort(); }, std::chrono::milliseconds(500));
  }

  // Loads `blob`; a graph that loads is executed on fresh buffers and deleted.
  void try_load(std::vector<uint8_t> const& blob, Outcome& out) {
    OrmandNNGraph* h = reinterpret_cast<OrmandNNGraph*>(uintptr_t{0x5a5a5a50});
    const int rc = load(blob, &h);
    if (rc != 0) {
      ++out.refused;
      // A refused graph stays only when a post-construction setting failed,
      // and then the caller has its handle to delete it.
      if (h == nullptr) {
        EXPECT_EQ(trisk::graph_registry_size(), 0u) << "rc " << rc;
        return;
      }
      ASSERT_EQ(ormand_nn_delete(env, h), 0);
      EXPECT_EQ(trisk::graph_registry_size(), 0u);
      return;
    }
    ++out.loaded;
    ASSERT_NE(h, nullptr);
    std::vector<float> a(bytes / 4 + kGuard, 1.5f), b(bytes / 4 + kGuard, -0.25f);
    std::vector<float> y(bytes / 4 + kGuard), z(bytes / 4 + kGuard);
    auto rec = [&](std::vector<float>& v, uint32_t rank) {
      ormand_nn_tensordef t{};
      t.rank = rank;
      t.data = v.data();
      t.dataLen = static_cast<uint32_t>(v.size() * 4);
      return t;
    };
    std::vector<ormand_nn_tensordef> in = {rec(a, 4), rec(b, 4)};
    std::vector<ormand_nn_tensordef> outs = {rec(y, 0), rec(z, 0)};
    const int status = execute_watched(h, in, outs);
    out.ran += status == 0;
    out.aborted += status == 102;
    ASSERT_EQ(ormand_nn_delete(env, h), 0);
    EXPECT_EQ(trisk::graph_registry_size(), 0u);
  }

  std::vector<uint8_t> mutate(std::mt19937& rng) const {
    std::vector<uint8_t> m = sample;
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    const unsigned edits = 1 + static_cast<unsigned>(pick(4));
    for (unsigned e = 0; e < edits && m.size() >= 4; ++e) {
      const size_t w = pick(m.size() / 4) * 4;
      switch (pick(5)) {
        case 0:  // one bit
          m[pick(m.size())] ^= static_cast<uint8_t>(1u << pick(8));
          break;
        case 1: {  // a word set to a value that means something to a reader
          static constexpr uint32_t kWords[] = {0,          1,          2,          3,          4,          0x7F,
                                                0x80,       0xFF,       0x100,      0x1000,     0xFFFF,     0x10000,
                                                0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFE, 0xFFFFFFFF};
          const uint32_t v = kWords[pick(std::size(kWords))];
          for (int k = 0; k < 4; ++k) m[w + k] = static_cast<uint8_t>(v >> (8 * k));
          break;
        }
        case 2:  // a word incremented or decremented
          m[w] = static_cast<uint8_t>(m[w] + (pick(2) ? 1 : -1));
          break;
        case 3:  // a word dropped
          m.erase(m.begin() + static_cast<std::ptrdiff_t>(w), m.begin() + static_cast<std::ptrdiff_t>(w + 4));
          break;
        default:  // a word repeated
          m.insert(m.begin() + static_cast<std::ptrdiff_t>(w), m.begin() + static_cast<std::ptrdiff_t>(w),
                   m.begin() + static_cast<std::ptrdiff_t>(w + 4));
          break;
      }
    }
    return m;
  }

  std::vector<uint8_t> sample;
  uint32_t bytes;
};

TEST_F(LoadFuzz, TheSampleItselfLoadsAndRuns) {
  Outcome out;
  try_load(sample, out);
  EXPECT_EQ(out.loaded, 1);
  EXPECT_EQ(out.ran, 1);
}

TEST_F(LoadFuzz, EveryTruncationIsRefused) {
  zp_test::LogCapture log;
  Outcome out;
  for (size_t n = 0; n < sample.size(); ++n) {
    try_load(std::vector<uint8_t>(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(n)), out);
    if (HasFatalFailure()) return;
    log.clear();
  }
  EXPECT_EQ(out.loaded, 0);
  EXPECT_EQ(out.refused, static_cast<int>(sample.size()));
}

TEST_F(LoadFuzz, MutatedGraphsLoadAndRunOrAreRefused) {
  zp_test::LogCapture log;
  std::mt19937 rng(20261226);
  Outcome out;
  for (int i = 0; i < 4000; ++i) {
    try_load(mutate(rng), out);
    if (HasFatalFailure()) return;
    log.clear();
  }
  // Both ends are reached: many damaged graphs are refused, and damage to
  // words no reader checks (names, padding, values) still loads.
  EXPECT_GT(out.refused, 400);
  EXPECT_GT(out.loaded, 40);
  EXPECT_GT(out.ran, 40);
}

}  // namespace
}  // namespace api_test
