// Graphs with a segment table, loaded through the interface in stream order,
// on deserialization workers and inline: the same run lists, exec lists,
// tables, op operands and results. Failing segments and bad tables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/graph_registry.h"
#include "engine/graph/ops/op.h"
#include "engine/serial/class_registry.h"
#include "engine/tensor/tensor.h"
#include "tests/engine/api/api_fixture.h"
#include "tests/engine/graph/op_test_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"
#include "tests/support/segmented_graph.h"
#include "tests/support/watchdog.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define ZP_UNDER_VALGRIND (RUNNING_ON_VALGRIND != 0)
#else
#define ZP_UNDER_VALGRIND false
#endif

namespace api_test {
namespace segmented_load_test {
namespace {

using zp_test::SegmentedGraph;
using zp_test::SegmentTable;

constexpr const char* kBadDs = "Bad AuxTag_deserializeSegments(Ds) found!";

// Constant tensors that order the reading of a gated graph: a gate that,
// armed, waits for the counters of later segments; the counters; a pad of
// more than 16 KiB in the crate.
std::atomic<bool> gate_armed{false};
std::atomic<bool> gate_timed_out{false};
std::atomic<unsigned> counted{0};

// The bounds below only tell a hang from a crawl; a thread checker runs a
// load some fifty times slower (a 16 MB segmented load took minutes there).
std::chrono::milliseconds hang_bound(std::chrono::milliseconds ms) { return ZP_UNDER_VALGRIND ? ms * 20 : ms; }

template <unsigned Pad>
class OrderTensor : public op_test::ValueTensor {
 public:
  void* raw_data() override { return nullptr; }  // no storage: the value lives in the crate
  unsigned total_storage_elements() const override { return 0; }
  unsigned total_storage_bytes() const override { return 0; }
  uint8_t pad[Pad] = {};
};
using GateTensor = OrderTensor<1>;
using CountTensor = OrderTensor<2>;
using PadTensor = OrderTensor<16400>;

template <class T>
void* construct_order(void* at, trisk::Deserz& d) {
  auto* t = new (at) T;
  t->value = d.deserialize_uint32();
  if constexpr (std::is_same_v<T, GateTensor>) {
    const auto until = std::chrono::steady_clock::now() + hang_bound(std::chrono::seconds(20));
    while (gate_armed.load() && counted.load() < t->value) {
      if (std::chrono::steady_clock::now() > until) {
        gate_timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  if constexpr (std::is_same_v<T, CountTensor>) ++counted;
  return static_cast<Tensor*>(t);
}

template <class T>
trisk::uptr_DWD<Tensor> read_order(trisk::Deserz& d) {
  void* obj = d.emplace_explicit(&construct_order<T>, nullptr, trisk::make_size_align_code(sizeof(T), alignof(T)));
  return trisk::crate_owned<Tensor>(static_cast<Tensor*>(obj));
}

const trisk::TensorClassRegistrar reg_gate(typeid(GateTensor), "zG", &read_order<GateTensor>);
const trisk::TensorClassRegistrar reg_count(typeid(CountTensor), "zC", &read_order<CountTensor>);
const trisk::TensorClassRegistrar reg_pad(typeid(PadTensor), "zP", &read_order<PadTensor>);

optionpair opt(const char* name, const char* value) {
  return {name, static_cast<uint32_t>(std::strlen(name)), value, static_cast<uint32_t>(std::strlen(value))};
}
std::vector<optionpair> enable(const char* value) { return {opt("concurrent_deserialize_enable", value)}; }

// What a load made, with tensors and ops named by the order they are met in
// and checkpoints by their numbers: equal for equal loads.
std::string snapshot(Graph& g) {
  std::map<void const*, int> ids;
  auto id = [&](void const* p) -> int {
    if (p == nullptr) return 0;
    auto it = ids.try_emplace(p, static_cast<int>(ids.size()) + 1).first;
    return it->second;
  };
  std::ostringstream o;
  // Storage as an offset from the first tensor of the same class with storage.
  std::map<std::string, char const*> first_data;
  auto tensor = [&](Tensor const* t) {
    o << " t" << id(t);
    if (t == nullptr) return;
    o << "[" << t->true_name() << " " << t->rank() << ":";
    for (unsigned i = 0; i < t->rank(); ++i) o << t->dim(i) << ",";
    auto const* data = static_cast<char const*>(const_cast<Tensor*>(t)->raw_data());
    if (data == nullptr) {
      o << " -]";
      return;
    }
    char const*& first = first_data.try_emplace(t->true_name(), data).first->second;
    o << " @" << (data - first) << "]";
  };
  o << "in";
  for (auto const& t : g.inputs) tensor(t.get());
  o << "\nout";
  for (auto const& t : g.outputs) tensor(t.get());
  int32_t volatile* cp0 = g.checkpoint_word(0);
  for (unsigned l = 0; l < 4; ++l) {
    GraphData::RunListSet& set = (*g.run_lists)[l];
    o << "\nlist " << l << ": " << set.ops.size() << " ops, " << set.exec_list.size() << " exec\n";
    for (size_t i = 0; i < set.ops.size(); ++i) {
      auto const* op = dynamic_cast<Op const*>(set.ops[i]);
      GraphData::OpInfo const& info = set.op_infos[i];
      o << "  op" << id(set.ops[i]) << " " << std::hex << static_cast<uint64_t>(info.op_id) << std::dec << " "
        << (info.type_name != nullptr ? info.type_name : "-") << " " << info.gate << "/" << info.done;
      if (op != nullptr) {
        auto [n_in, n_out] = op->num_inputs_outputs();
        o << " " << op->true_name() << " <";
        for (unsigned k = 0; k < n_in; ++k) tensor(op->get_input_output(k, true));
        o << " >";
        for (unsigned k = 0; k < n_out; ++k) tensor(op->get_input_output(k, false));
      }
      o << "\n";
    }
    for (auto const& e : set.exec_list) {
      o << "  exec " << reinterpret_cast<void const*>(e.function) << " op" << id(e.op) << " "
        << (e.gate != nullptr ? e.gate - cp0 : -1) << "/" << (e.done != nullptr ? e.done - cp0 : -1) << "\n";
    }
  }
  o << "objects " << g.object_table.size() << ":";
  for (void const* p : g.object_table) o << (p != nullptr ? " o" : " -");
  o << "\nlist cursors " << g.list_cursors[0].count << "\n";
  return o.str();
}

struct Io {
  explicit Io(SegmentedGraph const& g, float seed)
      : n(zp_test::segmented_elements(g)), a(n), b(n), y(n + 8, -7.0f), z(n + 8, -7.0f) {
    for (unsigned i = 0; i < n; ++i) {
      a[i] = seed + 0.25f * static_cast<float>(i);
      b[i] = 1.5f - 0.125f * static_cast<float>(i % 5);
    }
  }
  int run(uint64_t env, OrmandNNGraph* graph) {
    ormand_nn_tensordef in[2] = {def(a.data(), 4), def(b.data(), 4)};
    ormand_nn_tensordef out[2] = {def(y.data(), 0), def(z.data(), 0)};
    return ormand_nn_execute(env, graph, in, 2, out, 2);
  }
  ormand_nn_tensordef def(float* p, uint32_t rank) const {
    ormand_nn_tensordef t{};
    t.rank = rank;
    t.data = p;
    t.dataLen = 4 * n;
    return t;
  }
  unsigned n;
  std::vector<float> a, b, y, z;
};

class SegmentedLoad : public ApiTest {
 protected:
  // Loads, runs once and returns the snapshot with the outputs.
  std::string load_and_run(SegmentedGraph const& g, std::vector<optionpair> const& opts, int expect = 0) {
    OrmandNNGraph* graph = nullptr;
    const int r = load(zp_test::segmented_graph_writer(g).bytes(), &graph, {}, opts);
    if (expect < 0) {
      EXPECT_NE(r, 0);
    } else {
      EXPECT_EQ(r, expect);
    }
    if (r != 0 || graph == nullptr) return "load " + std::to_string(r);
    std::string s = snapshot(*as_graph(graph));
    Io io(g, 2.0f);
    EXPECT_EQ(io.run(env, graph), 0);
    const std::vector<float> want = zp_test::segmented_reference(g, io.a, io.b);
    for (unsigned i = 0; i < io.n; ++i) {
      EXPECT_EQ(io.y[i], want[i]) << i;
      EXPECT_EQ(io.z[i], io.b[i]) << i;
    }
    EXPECT_EQ(io.y[io.n], -7.0f);
    std::ostringstream o;
    for (unsigned i = 0; i < io.n; ++i) o << io.y[i] << "," << io.z[i] << ";";
    EXPECT_EQ(ormand_nn_delete(env, graph), 0);
    return s + o.str();
  }
};

TEST_F(SegmentedLoad, EveryModeLoadsTheSameGraph) {
  SegmentedGraph g;
  const std::string sequential = load_and_run(g, enable("0"));
  ASSERT_NE(sequential.find("list 0: 15 ops, 14 exec"), std::string::npos) << sequential;
  // Without a segment table at all the stream reads the same.
  SegmentedGraph plain = g;
  plain.with_table = false;
  EXPECT_EQ(load_and_run(plain, enable("4")), sequential);
  // Threads: the option's count, its absolute value inline, and for 1 the
  // device's 4 Sarn units + 2; never more than the 10 segments.
  struct Mode {
    const char* value;
    const char* line;
  };
  for (Mode m : {Mode{"1", "Running concurrent deserialization with 6 threads"},
                 Mode{"4", "Running concurrent deserialization with 4 threads"},
                 Mode{"-3", "Running concurrent deserialization in debug mode with 3 threads"},
                 Mode{"2", "Running concurrent deserialization with 2 threads"},
                 Mode{"-1", "Running concurrent deserialization in debug mode with 1 threads"},
                 Mode{"12", "Running concurrent deserialization with 10 threads"}}) {
    zp_test::LogCapture log(4);
    EXPECT_EQ(load_and_run(g, enable(m.value)), sequential) << m.value;
    EXPECT_FALSE(log.contains(kBadDs)) << m.value;
    EXPECT_TRUE(log.contains(m.line)) << m.value;
  }
}

// Debugging wraps every op: such a graph is read in stream order.
TEST_F(SegmentedLoad, OpDebuggingReadsInStreamOrder) {
  SegmentedGraph g;
  for (const char* debug : {"op_debug", "op_delay_seed", "op_debug_data_hash"}) {
    std::vector<optionpair> o = enable("4");
    o.push_back(opt(debug, "1"));
    zp_test::LogCapture log(4);
    EXPECT_EQ(load_and_run(g, o).rfind("load", 0), std::string::npos) << debug;
    EXPECT_FALSE(log.contains("Running concurrent deserialization")) << debug;
  }
}

// Workers that run ahead of earlier segments write placeholders; every
// schedule must come out the same.
TEST_F(SegmentedLoad, RepeatedConcurrentLoadsAgree) {
  SegmentedGraph g;
  g.segments = 24;
  const std::string sequential = load_and_run(g, enable("0"));
  const int r = zp_test::run_with_abort_after(
      [&] {
        for (int i = 0; i < 30; ++i) {
          EXPECT_EQ(load_and_run(g, enable(i % 3 == 0 ? "8" : i % 3 == 1 ? "3" : "1")), sequential) << i;
        }
        return 0;
      },
      [] { ADD_FAILURE() << "a load hung"; }, hang_bound(std::chrono::milliseconds(120000)));
  EXPECT_EQ(r, 0);
}

// Extra crate space: spread over the segments, taken back where the I/O
// tensors reach into segment 0's predicted area, refused beyond its limit.
TEST_F(SegmentedLoad, ExtraCrateSpaceIsSpreadReclaimedAndLimited) {
  SegmentedGraph g;
  const std::string sequential = load_and_run(g, enable("0"));
  auto with_extra = [](const char* mode, const char* kib) {
    std::vector<optionpair> o = enable(mode);
    o.push_back(opt("concurrent_deserialize_extra_size_kb", kib));
    return o;
  };
  {
    zp_test::LogCapture log(4);
    EXPECT_EQ(load_and_run(g, with_extra("4", "64")), sequential);
    EXPECT_TRUE(log.contains("Applied cd_extra_size_kb: 64 KB budget"));
    EXPECT_FALSE(log.contains("Graph IO overflow"));
  }
  // Segment 0 predicted at the crate's start: the I/O tensors are already there.
  SegmentedGraph low = g;
  low.crate_base = 0;
  for (const char* mode : {"4", "-2", "0"}) {
    zp_test::LogCapture log(4);
    EXPECT_EQ(load_and_run(low, with_extra(mode, "64")), sequential) << mode;
    EXPECT_TRUE(log.contains("Graph IO overflow: need reclaim")) << mode;
    EXPECT_TRUE(log.contains("Reclaim done")) << mode;
  }
  {
    // Without extra space the areas cannot move out of the way.
    zp_test::LogCapture log(4);
    EXPECT_NE(load_and_run(low, enable("4"), -1).rfind("load", 0), std::string::npos);
    EXPECT_TRUE(log.contains("within crate"));
  }
  zp_test::LogCapture log(4);
  EXPECT_NE(load_and_run(g, with_extra("4", "102401"), -1).rfind("load", 0), std::string::npos);
  EXPECT_TRUE(log.contains("concurrent_deserialize_extra_size_kb (102401) exceeds maximum (102400 KB)"));
}

// Segment 0 waits until segments 1 to 4 are read: their references to it are
// placeholders (tensors, the shared shape object, and in segment 1 a distance
// too long for the placeholder word), resolved by the fixups.
TEST_F(SegmentedLoad, ReferencesToASegmentStillBeingReadAreFixedUp) {
  SegmentedGraph g;
  g.gated = 4;
  g.segment_bytes = 64 * 1024;
  const std::string sequential = load_and_run(g, enable("0"));
  ASSERT_EQ(sequential.rfind("load", 0), std::string::npos);
  const int r = zp_test::run_with_abort_after(
      [&] {
        for (int i = 0; i < 5; ++i) {
          counted = 0;
          gate_armed = true;
          gate_timed_out = false;
          EXPECT_EQ(load_and_run(g, enable(i % 2 == 0 ? "5" : "8")), sequential) << i;
          gate_armed = false;
          EXPECT_FALSE(gate_timed_out) << i;
          EXPECT_EQ(counted.load(), 4u) << i;
        }
        return 0;
      },
      [] { ADD_FAILURE() << "a load hung"; }, hang_bound(std::chrono::milliseconds(120000)));
  EXPECT_EQ(r, 0);
}

// Far references: shape objects more than 4,096 numbers back, enough of them
// to spill the supplemental table past its 64 inline words; views of a block
// table still being read, in the near form and with an offset only the far
// form holds.
TEST_F(SegmentedLoad, FarObjectsAndBlockTableViewsAreFixedUp) {
  SegmentedGraph g;
  g.segments = 8;
  g.gated = 2;
  g.far_objects = 6000;
  g.block_tables = true;
  g.segment_bytes = 2 * 1024 * 1024;
  const std::string sequential = load_and_run(g, enable("0"));
  ASSERT_EQ(sequential.rfind("load", 0), std::string::npos) << sequential.substr(0, 200);
  // The views' first blocks: 7, 9 and 253 blocks of 2,048 bytes in.
  EXPECT_NE(sequential.find(" @14336]"), std::string::npos);
  EXPECT_NE(sequential.find(" @18432]"), std::string::npos);
  EXPECT_NE(sequential.find(" @518144]"), std::string::npos);
  const int r = zp_test::run_with_abort_after(
      [&] {
        for (const char* mode : {"3", "6"}) {
          counted = 0;
          gate_armed = true;
          gate_timed_out = false;
          EXPECT_EQ(load_and_run(g, enable(mode)), sequential) << mode;
          gate_armed = false;
          EXPECT_FALSE(gate_timed_out) << mode;
        }
        return 0;
      },
      [] { ADD_FAILURE() << "a load hung"; }, hang_bound(std::chrono::milliseconds(120000)));
  EXPECT_EQ(r, 0);
}

// Tables that do not describe the stream: the warning, then the graph read in
// stream order, the same as without a table.
TEST_F(SegmentedLoad, BadTablesAreReadInStreamOrder) {
  SegmentedGraph good;
  const std::string sequential = load_and_run(good, enable("0"));
  struct Case {
    const char* what;
    void (*edit)(zp_test::GraphWriter&, SegmentTable const&);
  };
  const Case cases[] = {
      {"version 893", [](zp_test::GraphWriter& w, SegmentTable const& t) { w.set_word(t.payload_index(), 893); }},
      {"seven segments", [](zp_test::GraphWriter& w, SegmentTable const& t) { w.set_word(t.payload_index() + 1, 7); }},
      {"byte offsets descend",
       [](zp_test::GraphWriter& w, SegmentTable const& t) { w.set_word(t.word_index(3, 0), w.word_at(t.word_index(2, 0))); }},
      {"end beyond the stream",
       [](zp_test::GraphWriter& w, SegmentTable const& t) {
         w.set_word(t.word_index(t.segments(), 0), static_cast<uint32_t>(w.size()));
       }},
      {"segment 0 over the header words",
       [](zp_test::GraphWriter& w, SegmentTable const& t) { w.set_word(t.word_index(0, 0), 4); }},
      {"crate areas overlap",
       [](zp_test::GraphWriter& w, SegmentTable const& t) { w.set_word(t.word_index(2, 2), 3 * 8192); }},
      {"a crate area off a word",
       [](zp_test::GraphWriter& w, SegmentTable const& t) {
         w.set_word(t.word_index(2, 1), w.word_at(t.word_index(2, 1)) + 1);
         w.set_word(t.word_index(2, 2), w.word_at(t.word_index(2, 2)) - 1);
       }},
      {"run-list starts descend",
       [](zp_test::GraphWriter& w, SegmentTable const& t) { w.set_word(t.word_index(4, 3), 0); }},
      {"tensor numbers descend",
       [](zp_test::GraphWriter& w, SegmentTable const& t) { w.set_word(t.word_index(5, 12), 1); }},
      {"object count beyond the stream",
       [](zp_test::GraphWriter& w, SegmentTable const& t) { w.set_word(t.word_index(t.segments(), 14), 0x7FFFFFFFu); }},
  };
  for (Case const& c : cases) {
    SegmentedGraph g;
    g.edit = c.edit;
    for (const char* mode : {"1", "-2"}) {
      zp_test::LogCapture log(4);
      EXPECT_EQ(load_and_run(g, enable(mode)), sequential) << c.what << " " << mode;
      EXPECT_TRUE(log.contains(kBadDs)) << c.what << " " << mode;
      EXPECT_FALSE(log.contains("Running concurrent deserialization")) << c.what << " " << mode;
    }
  }
}

// A segment that cannot be read ends the load with its status: every worker
// joined, nothing registered, no hang.
TEST_F(SegmentedLoad, AFailingSegmentFailsTheLoad) {
  struct Case {
    const char* what;
    void (*edit)(zp_test::GraphWriter&, SegmentTable const&);
    const char* line;
  };
  const Case cases[] = {
      // Segment 3's area is too small for its op: the placement overflows.
      {"crate area overflow", [](zp_test::GraphWriter& w, SegmentTable const& t) { w.set_word(t.word_index(3, 2), 8); },
       "Concurrent deserialization failed with status: 106"},
      // Segment 5 claims an entry its bytes do not hold.
      {"entries beyond the segment's bytes",
       [](zp_test::GraphWriter& w, SegmentTable const& t) {
         for (unsigned s = 6; s <= t.segments(); ++s) {
           w.set_word(t.word_index(s, 11), w.word_at(t.word_index(s, 11)) + 1);
           w.set_word(t.word_index(s, 3), w.word_at(t.word_index(s, 3)) + 1);
           w.set_word(t.word_index(s, 7), w.word_at(t.word_index(s, 7)) + 1);
         }
       },
       "Concurrent deserialization failed with status: 255"},
      // Segment 2 claims no exec entry for its op, which would not run.
      {"an op without its exec entry",
       [](zp_test::GraphWriter& w, SegmentTable const& t) {
         for (unsigned s = 3; s <= t.segments(); ++s) w.set_word(t.word_index(s, 7), w.word_at(t.word_index(s, 7)) - 1);
       },
       "Concurrent deserialization failed with status: 255"},
      // Segment 6 defines tensor numbers that belong to segment 7.
      {"tensor numbers of another segment",
       [](zp_test::GraphWriter& w, SegmentTable const& t) { w.set_word(t.word_index(6, 12), w.word_at(t.word_index(6, 12)) - 1); },
       "Concurrent deserialization failed with status: 255"},
  };
  for (Case const& c : cases) {
    for (const char* mode : {"4", "1", "-3"}) {
      SegmentedGraph g;
      g.edit = c.edit;
      zp_test::LogCapture log(4);
      const uint32_t id = 0x700;
      const int r = zp_test::run_with_abort_after(
          [&] {
            OrmandNNGraph* graph = nullptr;
            return load(zp_test::segmented_graph_writer(g).bytes(), &graph, {}, enable(mode), id);
          },
          [] { ADD_FAILURE() << "the load hung"; }, std::chrono::milliseconds(30000));
      EXPECT_NE(r, 0) << c.what << " " << mode;
      EXPECT_EQ(trisk::graph_registry_find_graph(id), nullptr) << c.what << " " << mode;
      EXPECT_TRUE(log.contains(c.line)) << c.what << " " << mode;
      EXPECT_TRUE(log.contains("do_multiseg_deser error 1")) << c.what << " " << mode;
    }
  }
  // The environment still loads and runs a good graph.
  SegmentedGraph good;
  EXPECT_EQ(load_and_run(good, enable("4")).rfind("load", 0), std::string::npos);
}

// The end descriptor's crate size beyond what the stream's records can place
// (256 crate bytes a stream byte, and 1 MiB for the fixed part): the
// prediction is treated as an overflowing estimate, before the crate asks
// for it, and the crate has no raw mode. The segment readers then have no
// areas and the load is refused; read in stream order the graph loads. A
// fuzzed table (bit 28 of that word) once had the crate ask for 268 MB.
TEST_F(SegmentedLoad, ACrateSizeBeyondWhatTheStreamCanPlaceIsNotReserved) {
  SegmentedGraph good;
  const std::string sequential = load_and_run(good, enable("0"));
  const uint64_t bytes = zp_test::segmented_graph_writer(good).bytes().size();
  const uint64_t bound = bytes * 256 + (1u << 20);
  struct Case {
    const char* what;
    std::function<uint32_t(uint32_t)> size;
    bool fits;
  } const cases[] = {
      {"at the bound", [&](uint32_t) { return static_cast<uint32_t>(bound); }, true},
      {"16 bytes past it", [&](uint32_t) { return static_cast<uint32_t>(bound + 16); }, false},
      {"bit 28 set", [](uint32_t v) { return v ^ (1u << 28); }, false},
      {"2^31", [](uint32_t) { return 0x80000000u; }, false},
      {"2^32 - 16", [](uint32_t) { return 0xFFFFFFF0u; }, false},
  };
  for (Case const& c : cases) {
    SegmentedGraph g;
    uint32_t written = 0;
    g.edit = [&](zp_test::GraphWriter& w, SegmentTable const& t) {
      const size_t word = t.word_index(t.segments(), 1);
      written = c.size(w.word_at(word));
      w.set_word(word, written);
    };
    for (const char* mode : {"4", "-2", "0"}) {
      SCOPED_TRACE(std::string(c.what) + ", mode " + mode);
      zp_test::LogCapture log(4);
      std::string got;
      {
        zp_test::FuzzInputScope bound_scope("the load", 0);
        OrmandNNGraph* graph = nullptr;
        const int r = load(zp_test::segmented_graph_writer(g).bytes(), &graph, {}, enable(mode));
        if (r == 0) {
          EXPECT_EQ(ormand_nn_delete(env, graph), 0);
        }
        got = r == 0 ? "loaded" : "refused";
      }
      const bool concurrent = std::string(mode) != "0";
      EXPECT_EQ(log.contains("overflow in crate_size " + std::to_string(written)), !c.fits);
      EXPECT_FALSE(log.contains("Allocation failed"));
      if (c.fits) {
        EXPECT_EQ(got, "loaded");
        EXPECT_EQ(load_and_run(g, enable(mode)), sequential);
      } else if (!concurrent) {
        // The plain reader (its chunk preload op first), the same results.
        EXPECT_EQ(got, "loaded");
        EXPECT_EQ(load_and_run(g, enable(mode)).rfind("load", 0), std::string::npos);
      } else {
        EXPECT_EQ(got, "refused");
        EXPECT_TRUE(log.contains("within crate"));
        EXPECT_TRUE(log.contains("do_multiseg_deser error 1"));
      }
    }
  }
}

// The crate bound above rests on no record placing more than 256 crate bytes
// a stream byte. An op record has at least its class word and op id (12
// bytes): no op class of this library may need more than 3,072 bytes with
// its alignment.
TEST(CrateBound, EveryOpClassFitsTheBoundOfItsRecord) {
  unsigned classes = 0;
  for (auto const& [key, info] : trisk::op_deserializer_map()) {
    const uint64_t bytes = uint64_t{trisk::size_align_code_size(info.fn.code)} + trisk::size_align_code_align(info.fn.code);
    EXPECT_LE(bytes, 256u * 12) << key;
    ++classes;
  }
  EXPECT_GT(classes, 100u);
}

// Boundary values and small steps at the descriptor words: a load either
// gives the graph's results or fails with a status, never hangs or crashes.
TEST_F(SegmentedLoad, FuzzedTablesLoadRightOrFail) {
  zp_test::FuzzPlan plan = zp_test::fuzz_plan(5151, 120);
  std::mt19937 rng(plan.seed);
  unsigned loaded = 0, refused = 0;
  const int r = zp_test::run_with_abort_after(
      [&]() -> int {
        for (uint64_t it = 0; it < plan.iterations; ++it) {
          zp_test::FuzzInputScope bound("the load", it);
          SegmentedGraph g;
          const unsigned edits = 1 + rng() % 3;
          std::vector<uint32_t> picks;
          for (unsigned e = 0; e < 3 * edits; ++e) picks.push_back(static_cast<uint32_t>(rng()));
          g.edit = [&picks, edits](zp_test::GraphWriter& w, SegmentTable const& t) {
            for (unsigned e = 0; e < edits; ++e) {
              const size_t at = t.word_index(picks[3 * e] % (t.segments() + 1), picks[3 * e + 1] % 15);
              uint32_t v = w.word_at(at);
              switch (picks[3 * e + 2] % 5) {
                case 0: v = static_cast<uint32_t>(zp_test::kBoundaryValues[(picks[3 * e + 2] / 5) % 5]); break;
                case 1: v += 1; break;
                case 2: v -= 1; break;
                case 3: v += 4; break;
                default: v ^= 1u << ((picks[3 * e + 2] / 5) % 32); break;
              }
              w.set_word(at, v);
            }
          };
          const char* mode = it % 3 == 0 ? "-2" : it % 3 == 1 ? "4" : "1";
          zp_test::LogCapture log(0);
          OrmandNNGraph* graph = nullptr;
          const int status = load(zp_test::segmented_graph_writer(g).bytes(), &graph, {}, enable(mode));
          if (status != 0) {
            ++refused;
            continue;
          }
          ++loaded;
          Io io(g, 1.0f);
          EXPECT_EQ(io.run(env, graph), 0) << "seed " << plan.seed << " iteration " << it;
          const std::vector<float> want = zp_test::segmented_reference(g, io.a, io.b);
          unsigned wrong = 0;
          for (unsigned i = 0; i < io.n; ++i) wrong += io.y[i] != want[i] || io.z[i] != io.b[i] ? 1 : 0;
          EXPECT_EQ(wrong, 0u) << "seed " << plan.seed << " iteration " << it;
          EXPECT_EQ(ormand_nn_delete(env, graph), 0);
        }
        return 0;
      },
      // The whole run's limit grows with the iteration count (each load has its own, FuzzInputScope).
      [] { ADD_FAILURE() << "a load hung"; }, std::chrono::milliseconds(plan.scaled(240000)));
  EXPECT_EQ(r, 0);
  EXPECT_GT(loaded, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace segmented_load_test
}  // namespace api_test
