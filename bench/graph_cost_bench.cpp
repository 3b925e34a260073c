// What the executor and the loader cost per op, beside their anchors:
//   - a run of a graph of n trivial ops (an op function that returns 0) through
//     the exported interface, beside a plain loop of n indirect calls;
//   - the load of such a graph (bytes of serialized graph per second), beside
//     a memcpy of the same bytes;
//   - the fixed cost of a run of a one-op graph and of a load of a small graph.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstring>
#include <vector>

#include "bench/bench_anchors.h"
#include "engine/graph/graph.h"
#include "engine/api/c_interface.h"
#include "engine/graph/ops/op_registration.h"
#include "ormand_nn.h"
#include "platform/timer.h"
#include "platform/timer_inline.h"
#include "tests/support/graph_writer.h"
#include "tests/support/platform_reset.h"
#include "tests/support/tensor_writer.h"

namespace {

GraphStatus bench_nop() { return 0; }

}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::BenchNop", &bench_nop>);

namespace {

constexpr uint32_t kAuxEnd = 0xFA0000FAu;
constexpr uint32_t kTrailer = 0xBEEFF00Du;

// A graph of n trivial ops on the main list, without inputs or outputs.
// With `mixed`, the records alternate between two checkpoint forms, so no two
// in a row share a header word (the reader's run loop never starts).
std::vector<uint8_t> nop_graph(uint32_t n, bool mixed = false) {
  zp_test::GraphWriter w;
  // The crate estimate a preparer writes: room for each op record.
  w.pickle_header({.vtcm_256 = 16, .crate_16 = 64 + 4 * n});
  w.word(kAuxEnd);
  w.allocator_section(0, {{4096, 2048, 1, {}}});
  w.word(0);  // inputs
  w.word(0);  // outputs
  w.checkpoint_section({0, 0, 0});
  w.runlist_header(n, n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    w.runlist_attributes(false);
    if (mixed && (i & 1) != 0) {
      w.op_record("BenchNop@", 0x1000 + i, 0, zp_test::GraphWriter::Checkpoints::done_only, 0, 0);
    } else {
      w.op_record("BenchNop@", 0x1000 + i);
    }
    w.typical_op_inputs({});
  }
  w.word(0);
  w.word(kTrailer);
  return w.bytes();
}

struct Env {
  explicit Env(const char* options = "&ormnn_workers=0") {
    zp_test::reset_platform();
    ormand_nn_open(options, &handle);
  }
  ~Env() {
    ormand_nn_close(handle);
    zp_test::reset_platform();
  }
  uint64_t handle = 0;
};

OrmandNNGraph* load(Env const& env, std::vector<uint8_t> const& blob) {
  OrmandNNGraph* g = nullptr;
  if (ormand_nn_deserialize_graph(env.handle, &g, 0, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 0,
                                  nullptr, 0) != 0)
    return nullptr;
  return g;
}

// ---- runs ----

// The second argument: whether the runs' profile reads per-op traces (a
// detailed or linting profile), set as the execute road sets it.
void BM_RunNops(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  Env env;
  OrmandNNGraph* g = load(env, nop_graph(n));
  if (g == nullptr) {
    state.SkipWithError("the graph did not load");
    return;
  }
  if (trisk::api::set_op_tracing(g, state.range(1) != 0) != 0) {
    state.SkipWithError("op tracing could not be set");
    return;
  }
  for (auto _ : state) {
    if (ormand_nn_execute(env.handle, g, nullptr, 0, nullptr, 0) != 0) {
      state.SkipWithError("execution failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  ormand_nn_delete(env.handle, g);
}
BENCHMARK(BM_RunNops)
    ->ArgNames({"ops", "profiled"})
    ->ArgsProduct({{1, 100, 10000}, {1, 0}})
    ->UseRealTime();

// The anchor: n indirect calls through a table of the same shape as an exec list.
struct Call {
  int (*fn)(const void*, void*, uint32_t);
  const void* op;
};
__attribute__((noinline)) int nop_call(const void*, void*, uint32_t) { return 0; }

void BM_IndirectCalls(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  std::vector<Call> calls(n, Call{&nop_call, nullptr});
  for (auto _ : state) {
    int s = 0;
    for (Call const& c : calls) {
      s |= c.fn(c.op, nullptr, 1);
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_IndirectCalls)->Arg(1)->Arg(100)->Arg(10000);

// The floor of a traced run: the same calls, each between two readings of
// the cycle counter (the host's time-stamp counter, as the stand-in reads it)
// kept in a record of an op trace's shape. A traced run takes two readings
// per op, so it cannot run faster than this.
void BM_IndirectCallsTwoReadings(benchmark::State& state) {
  struct Record {
    uint32_t start, tag, end;
    const void* entry;
    uint32_t start_packets, end_packets;
  };
  const auto n = static_cast<uint32_t>(state.range(0));
  std::vector<Call> calls(n, Call{&nop_call, nullptr});
  std::vector<Record> records(n);
  for (auto _ : state) {
    int s = 0;
    Record* r = records.data();
    for (Call const& c : calls) {
      const auto start = static_cast<uint32_t>(__builtin_ia32_rdtsc());
      s |= c.fn(c.op, nullptr, 1);
      const auto end = static_cast<uint32_t>(__builtin_ia32_rdtsc());
      *r++ = Record{start, 0x100, end, &c, start, end};
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_IndirectCallsTwoReadings)->Arg(10000);

// What a run's clock readings cost (a run takes about a dozen), beside an
// uncontended std::mutex.
void BM_UserTimerRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fenro_utimer_read());
}
BENCHMARK(BM_UserTimerRead);
// A run-record stamp's reading (the timer and the cycles as one), through the
// stand-in's function and inline.
void BM_StampRead(benchmark::State& state) {
  const bool inline_read = state.range(0) != 0;
  uint64_t cycles = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(inline_read ? zp_platform::utimer_read_with_pcycles_inline(&cycles)
                                         : zp_platform::utimer_read_with_pcycles(&cycles));
    benchmark::DoNotOptimize(cycles);
  }
}
BENCHMARK(BM_StampRead)->ArgName("inline")->Arg(0)->Arg(1);
using zp_bench::BM_StdMutex;
BENCHMARK(BM_StdMutex);

// ---- loads ----

// Another graph stays loaded, as in a running application: the Tolm power
// voter thread, which starts with the first graph and stops with the last,
// is then not started and joined by every load.
void load_graph(benchmark::State& state, std::vector<uint8_t> const& blob) {
  Env env;
  OrmandNNGraph* resident = load(env, nop_graph(1));
  // One load first, untimed: the first load after an environment opens maps
  // the buffers the loader keeps for the next ones, which a running
  // application has paid long before; spread over a run's iterations it
  // would weigh on large graphs (few iterations) and not on small ones.
  if (OrmandNNGraph* warm = load(env, blob)) ormand_nn_delete(env.handle, warm);
  // Minor page faults per load: of the loading thread, and of the process
  // (the init worker's too), read outside the timed part.
  long thread_faults = 0;
  long process_faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rusage t0{}, p0{};
    getrusage(RUSAGE_THREAD, &t0);
    getrusage(RUSAGE_SELF, &p0);
    state.ResumeTiming();
    OrmandNNGraph* g = load(env, blob);
    state.PauseTiming();
    rusage t1{}, p1{};
    getrusage(RUSAGE_THREAD, &t1);
    getrusage(RUSAGE_SELF, &p1);
    thread_faults += t1.ru_minflt - t0.ru_minflt;
    process_faults += p1.ru_minflt - p0.ru_minflt;
    state.ResumeTiming();
    if (g == nullptr) {
      state.SkipWithError("the graph did not load");
      break;
    }
    state.PauseTiming();
    ormand_nn_delete(env.handle, g);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(blob.size()));
  state.counters["graph_bytes"] = static_cast<double>(blob.size());
  const double loads = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
  state.counters["faults_thread"] = static_cast<double>(thread_faults) / loads;
  state.counters["faults_process"] = static_cast<double>(process_faults) / loads;
  if (resident != nullptr) ormand_nn_delete(env.handle, resident);
}
void load_nops(benchmark::State& state, bool mixed) {
  load_graph(state, nop_graph(static_cast<uint32_t>(state.range(0)), mixed));
}
void BM_LoadNops(benchmark::State& state) { load_nops(state, false); }
// 300,000 ops shows whether the cost per op stays flat beyond 100,000.
BENCHMARK(BM_LoadNops)->Arg(10)->Arg(1000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// No two records in a row alike: what a graph without repeats costs.
void BM_LoadNopsMixed(benchmark::State& state) { load_nops(state, true); }
BENCHMARK(BM_LoadNopsMixed)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A graph of real ops: n quantized 16-bit adds, each reading the two
// results before it and writing its own output tensor record (its
// quantization and shape shared objects, its block in a DDR pool), after
// two constant seeds. Loading it builds n ops and n tensors.
std::vector<uint8_t> add_graph(uint32_t n) {
  zp_test::GraphWriter w;
  w.pickle_header({.vtcm_256 = 16, .crate_16 = 64 + 16 * n});
  // The class-index records a preparer writes ("Ct", then "Co").
  for (auto const& [kind, keys] : {std::pair{zp_test::ClassKind::tensor, std::vector<std::string>{"fH"}},
                                   std::pair{zp_test::ClassKind::op, std::vector<std::string>{"Const", "Add@fH*3"}}}) {
    zp_test::GraphWriter scratch;
    w.word(zp_test::GraphWriter::aux_header(kind == zp_test::ClassKind::op ? zp_test::GraphWriter::aux_tag('C', 'o')
                                                                           : zp_test::GraphWriter::aux_tag('C', 't')));
    w.word(scratch.class_index_body(kind, keys));
    w.class_index_body(kind, keys);
  }
  w.word(kAuxEnd);
  constexpr uint32_t kSlots = 4, kSlot = 256;
  w.allocator_section(0, {{4096, 2048, 1, {}}, {kSlots * kSlot, 256, 0, {}}});
  w.word(0);  // inputs
  w.word(0);  // outputs
  w.checkpoint_section({0, 0, 0});
  w.runlist_header(n + 2, n + 2, 0);
  zp_test::QuantizedRecords records{"fH", 32768, 1.0f / 16.0f, {{1}, {1}, {1}, {4}}};
  auto tensor = [&](uint32_t i) { return records.write(w, {2, (i % kSlots) * kSlot}); };
  uint32_t prev[2] = {};
  for (uint32_t i = 0; i < 2; ++i) {
    w.runlist_attributes(false);
    w.op_record("Const", 0x1000 + i);
    prev[i] = tensor(i);
  }
  for (uint32_t i = 0; i < n; ++i) {
    w.runlist_attributes(false);
    w.op_record("Add@fH*3", 0x2000 + i);
    w.typical_op_inputs({prev[0], prev[1]});
    prev[0] = prev[1];
    prev[1] = tensor(i + 2);
  }
  w.word(0);
  w.word(kTrailer);
  return w.bytes();
}

// The anchor: a copy of the same bytes.
void copy_graph(benchmark::State& state, std::vector<uint8_t> const& blob) {
  std::vector<uint8_t> dst(blob.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), blob.data(), blob.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(blob.size()));
}
void BM_LoadMemcpy(benchmark::State& state) { copy_graph(state, nop_graph(static_cast<uint32_t>(state.range(0)))); }
BENCHMARK(BM_LoadMemcpy)->Arg(10)->Arg(1000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMicrosecond);

void BM_LoadAdds(benchmark::State& state) { load_graph(state, add_graph(static_cast<uint32_t>(state.range(0)))); }
BENCHMARK(BM_LoadAdds)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();
void BM_LoadAddsMemcpy(benchmark::State& state) { copy_graph(state, add_graph(static_cast<uint32_t>(state.range(0)))); }
BENCHMARK(BM_LoadAddsMemcpy)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
