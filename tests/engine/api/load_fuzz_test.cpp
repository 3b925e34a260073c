// Damaged serialized graphs through the interface: every truncation of the
// sample graph, and mutations of every kind of graph the test writer makes
// (the sample in several shapes and output counts, with tensors of every
// layout family added, and inside a barrel), are loaded with
// ormand_nn_deserialize_graph; a load that fails leaves no graph behind and
// a null handle, and a graph that loads runs (or refuses its buffers) and is
// deleted. The sanitizer build checks that no read or write leaves the blob,
// the caller's buffers or the graph's own memory.
//
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/graph_registry.h"
#include "tests/engine/api/api_fixture.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/tensor_writer.h"
#include "tests/support/watchdog.h"

namespace api_test {
namespace load_fuzz_test {
namespace {

using zp_test::BlockRef;
using zp_test::GraphWriter;
using zp_test::SampleGraph;
using zp_test::ShapeDim;

constexpr uint32_t kGuard = 256;  // room past the sample's tensors, so bigger tensors can still be bound
constexpr uint32_t kFuzzId = 0x6000;  // loads name their id: a refused load leaves the registry empty

// A graph to damage: its bytes, its field words, and the bytes of its I/O tensors.
struct GraphKind {
  std::string name;
  std::vector<uint8_t> bytes;
  std::vector<size_t> fields;
  uint32_t tensor_bytes;
  unsigned outputs;
};

// A Const op's tensor of each layout family, in the sample's DDR pool.
std::function<void(GraphWriter&)> const_tensor(std::string code, bool quantized, bool blocked,
                                               std::vector<ShapeDim> dims) {
  return [=](GraphWriter& w) {
    w.tensor_record(code);
    if (quantized) zp_test::write_interface(w, 3, 0.5f);
    zp_test::write_shape(w, dims);
    if (blocked) {
      zp_test::BlockList list;
      list.long_select(2, 0);
      const size_t at = w.word_count();
      w.words(list.words()).word(0);
      w.mark_fields(at, list.words().size());
    } else {
      zp_test::block_ref_plain(w, BlockRef{2, 0});
    }
  };
}

std::vector<GraphKind> graph_kinds() {
  std::vector<GraphKind> kinds;
  auto add = [&](std::string name, SampleGraph const& g) {
    GraphWriter w = zp_test::sample_graph_writer(g);
    kinds.push_back({std::move(name), w.bytes(), w.fields(), zp_test::sample_tensor_bytes(g), g.outputs});
  };
  add("sample", SampleGraph{});
  SampleGraph g;
  g.dims = {7};
  g.outputs = 1;
  add("rank 1, one output", g);
  g.dims = {2, 3};
  g.outputs = 0;
  add("rank 2, no output", g);
  g = SampleGraph{};
  g.dims = {4, 16, 32};  // a DDR pool of 32 KiB: room for the blocks below
  add("8 KiB tensors", g);
  struct {
    char const* name;
    char const* code;
    bool quantized, blocked;
    std::vector<ShapeDim> dims;
  } const tensors[] = {
      {"flat 32-bit", "ff", false, false, {{1}, {2}, {3}, {4}}},
      {"flat 64-bit", "fl", false, false, {{1}, {2}, {3}, {4}}},
      {"flat 8-bit, padded", "fB", true, false, {{1}, {2, 4, 1}, {3}, {4, 8, 2}}},
      {"flat 5-D", "f5f", false, false, {{1}, {2}, {3}, {4}, {2}}},
      {"flat 6-D", "f6i", false, false, {{1}, {2}, {1}, {3}, {2}, {2}}},
      {"crouton 32-bit", "ci", false, true, {{1}, {8}, {2}, {32}}},
      {"crouton 8-bit", "cB", true, true, {{1}, {8}, {8}, {32}}},
      {"deep crouton", "a;4H", true, true, {{1}, {1}, {4}, {32}}},
  };
  for (auto const& t : tensors) {
    SampleGraph c = g;
    c.const_tensor = const_tensor(t.code, t.quantized, t.blocked, t.dims);
    add(std::string("with a ") + t.name + " tensor", c);
  }
  // The sample inside a barrel: its field words move by the framing before it.
  GraphKind const& plain = kinds.front();
  const std::vector<uint8_t> b = zp_test::barrel({{0x10001, plain.bytes}});
  const auto at = std::search(b.begin(), b.end(), plain.bytes.begin(), plain.bytes.end()) - b.begin();
  std::vector<size_t> fields;
  for (size_t f : plain.fields) fields.push_back(f + static_cast<size_t>(at) / 4);
  kinds.push_back({"sample in a barrel", b, fields, plain.tensor_bytes, plain.outputs});
  return kinds;
}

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
  void try_load(std::vector<uint8_t> const& blob, Outcome& out, uint32_t bytes, unsigned n_outputs = 2) {
    OrmandNNGraph* h = reinterpret_cast<OrmandNNGraph*>(uintptr_t{0x5a5a5a50});
    const int rc = load(blob, &h, {}, {}, kFuzzId);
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
    outs.resize(n_outputs);
    const int status = execute_watched(h, in, outs);
    out.ran += status == 0;
    out.aborted += status == 102;
    ASSERT_EQ(ormand_nn_delete(env, h), 0);
    EXPECT_EQ(trisk::graph_registry_size(), 0u);
  }

  std::vector<uint8_t> sample;
  uint32_t bytes;
};

TEST_F(LoadFuzz, EveryKindLoadsAndRunsUndamaged) {
  for (GraphKind const& k : graph_kinds()) {
    SCOPED_TRACE(k.name);
    Outcome out;
    try_load(k.bytes, out, k.tensor_bytes, k.outputs);
    EXPECT_EQ(out.loaded, 1);
    EXPECT_EQ(out.ran, 1);
    EXPECT_FALSE(k.fields.empty());
  }
}

TEST_F(LoadFuzz, EveryTruncationIsRefused) {
  zp_test::LogCapture log;
  Outcome out;
  for (size_t n = 0; n < sample.size(); ++n) {
    try_load(std::vector<uint8_t>(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(n)), out, bytes);
    if (HasFatalFailure()) return;
    log.clear();
  }
  EXPECT_EQ(out.loaded, 0);
  EXPECT_EQ(out.refused, static_cast<int>(sample.size()));
}

// The word index of the DDR pool record of the sample with 8 KiB tensors,
// after the VTCM pool record {size, 2048, class 1}: {32 KiB, alignment, 0};
// 0 when not found.
size_t ddr_pool_record(std::vector<uint8_t> const& sample) {
  auto word = [&](size_t i) {
    uint32_t w;
    std::memcpy(&w, sample.data() + 4 * i, 4);
    return w;
  };
  for (size_t i = 0; i + 6 <= sample.size() / 4; ++i)
    if (word(i + 1) == 2048 && word(i + 2) == 1 && word(i + 3) == 0x8000 && word(i + 5) == 0) return i + 3;
  return 0;
}

// Fuzzers' findings: the DDR pool of the sample with 8 KiB tensors (32 KiB)
// given a size of 256 or 512 MiB and a flags word that took it off the road
// of a plain pool, so that its size was asked of the heap at setup: a VTCM
// class (seed 2732948, iteration 7517; refused at setup), bits that mean
// nothing to a DDR pool (seeds 900001 and 900003; refused by its tensors'
// reach), a multicore shared pool (900001; its memory waits for the load to
// be read). No request passes the limit; the undamaged sample runs.
TEST_F(LoadFuzz, FuzzedPoolsAreNotAskedOfTheHeapBeforeTheirGraphIsRead) {
  SampleGraph g;
  g.dims = {4, 16, 32};
  const std::vector<uint8_t> sample = zp_test::sample_graph_writer(g).bytes();
  const size_t at = ddr_pool_record(sample);
  ASSERT_NE(at, 0u) << "the DDR pool record";
  struct Case {
    uint32_t size, flags;
    const char* line;  // null: the load may go either way
  } const cases[] = {
      {0x20008000u, 1, "bad mem class 1 in pool 2"},
      {0x20008000u, 0x400000, "pool 2 of 536903680 bytes is larger than the"},
      {0x20000000u, 0x1000000, "pool 2 of 536870912 bytes is larger than the"},
      {0x10008000u, 0x100, nullptr},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.flags);
    std::vector<uint8_t> blob = sample;
    std::memcpy(&blob[4 * at], &c.size, 4);
    std::memcpy(&blob[4 * (at + 2)], &c.flags, 4);
    zp_test::LogCapture log;
    Outcome out;
    {
      zp_test::FuzzInputScope bound("the load", 0);
      try_load(blob, out, zp_test::sample_tensor_bytes(g), g.outputs);
    }
    EXPECT_FALSE(log.contains("Big buffer allocation failed"));
    if (c.line != nullptr) {
      EXPECT_EQ(out.refused, 1);
      EXPECT_TRUE(log.contains(c.line));
    }
  }
  Outcome good;
  try_load(sample, good, zp_test::sample_tensor_bytes(g), g.outputs);
  EXPECT_EQ(good.ran, 1);
}

// The same DDR pool at 512 MiB as a spill/fill pool (its flags word 2) or a
// persistent one (0x20000): set up, it was asked of the heap before anything
// after the pool records was read. Whole, such a graph loads and runs; cut
// short by its last word it is refused with the error lines of the sample
// cut short alike. Neither takes a request over the limit.
TEST_F(LoadFuzz, SpillAndPersistentPoolsAreNotAskedOfTheHeapBeforeTheirGraphIsRead) {
  SampleGraph g;
  g.dims = {4, 16, 32};
  const std::vector<uint8_t> sample = zp_test::sample_graph_writer(g).bytes();
  const size_t at = ddr_pool_record(sample);
  ASSERT_NE(at, 0u) << "the DDR pool record";
  auto errors = [](zp_test::LogCapture const& log) {
    std::vector<std::string> lines;
    for (zp_test::LogMessage const& m : log.messages())
      if (m.text.find(":ERROR:") != std::string::npos) lines.push_back(m.text);
    return lines;
  };
  auto cut = [](std::vector<uint8_t> b) {
    b.resize(b.size() - 4);
    return b;
  };
  std::vector<std::string> refusal;
  {
    zp_test::LogCapture log;
    Outcome out;
    try_load(cut(sample), out, zp_test::sample_tensor_bytes(g), g.outputs);
    ASSERT_EQ(out.refused, 1);
    refusal = errors(log);
    ASSERT_FALSE(refusal.empty());
  }
  for (uint32_t flags : {uint32_t{2}, uint32_t{0x20000}}) {
    SCOPED_TRACE(flags);
    std::vector<uint8_t> blob = sample;
    const uint32_t size = 0x20000000u;
    std::memcpy(&blob[4 * at], &size, 4);
    std::memcpy(&blob[4 * (at + 2)], &flags, 4);
    {
      zp_test::LogCapture log;
      Outcome out;
      {
        zp_test::FuzzInputScope bound("the cut load", 0);
        try_load(cut(blob), out, zp_test::sample_tensor_bytes(g), g.outputs);
      }
      EXPECT_EQ(out.refused, 1);
      EXPECT_EQ(errors(log), refusal);
    }
    Outcome out;
    {
      zp_test::FuzzInputScope bound("the whole load", 0);
      try_load(blob, out, zp_test::sample_tensor_bytes(g), g.outputs);
    }
    EXPECT_EQ(out.ran, 1);
  }
}

TEST_F(LoadFuzz, MutatedGraphsLoadAndRunOrAreRefused) {
  zp_test::LogCapture log;
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(20261226, 4000);
  std::mt19937 rng(plan.seed);
  const std::vector<GraphKind> kinds = graph_kinds();
  Outcome out;
  std::vector<Outcome> per_kind(kinds.size());
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the load and run", i);
    const size_t k = i % kinds.size();
    try_load(zp_test::mutate_graph(kinds[k].bytes, kinds[k].fields, rng), per_kind[k], kinds[k].tensor_bytes,
             kinds[k].outputs);
    if (HasFatalFailure()) {
      ADD_FAILURE() << "seed " << plan.seed << ", iteration " << i << ", " << kinds[k].name;
      return;
    }
    log.clear();
  }
  for (Outcome const& o : per_kind) {
    out.loaded += o.loaded;
    out.refused += o.refused;
    out.ran += o.ran;
  }
  // Both ends are reached: many damaged graphs are refused, and damage to
  // words no reader checks (names, padding, values) still loads.
  EXPECT_GT(out.refused, static_cast<int>(plan.scaled(400)));
  EXPECT_GT(out.loaded, static_cast<int>(plan.scaled(40)));
  EXPECT_GT(out.ran, static_cast<int>(plan.scaled(40)));
}

}  // namespace
}  // namespace load_fuzz_test
}  // namespace api_test
