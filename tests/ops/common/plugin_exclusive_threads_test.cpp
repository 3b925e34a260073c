// An exclusive plug-in kernel (resources 15) in a serialized graph whose run
// has Sarn workers: every thread of the run meets at the gate before any of
// them enters the kernel, each enters once, and together they compute the
// output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/graph/graph_registry.h"
#include "mavo_interface.h"
#include "ormand_nn.h"
#include "tests/support/graph_writer.h"
#include "tests/support/platform_reset.h"
#include "tests/support/tensor_writer.h"

namespace plugin_exclusive_threads_test {
namespace {

// What the kernels saw during one run.
struct Seen {
  std::mutex m;
  std::vector<std::tuple<unsigned, unsigned, unsigned>> entries;  // class, slice, slices
  bool entered_before_stall_done = false;
  void clear() {
    std::lock_guard<std::mutex> l(m);
    entries.clear();
    entered_before_stall_done = false;
  }
};
Seen g_seen;
std::atomic<bool> g_stall_done{false};
// The threads the run is expected to have: the output is shared out among them.
std::atomic<unsigned> g_threads{1};

uint32_t count_of(MavoTensor const* t) {
  MavoShape s{};
  mavo_tensor_shape(&s, t);
  uint32_t n = 1;
  for (uint32_t i = 0; i < s.rank; ++i) n *= s.dims[i];
  return n;
}

// On the main list before the exclusive op: the workers, which start on the
// exclusive op at once, reach its gate long before the main thread does.
uint32_t stall(MavoKernelContext*, uint32_t, MavoTensor** out, uint32_t, MavoTensor const* const*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  static_cast<uint8_t*>(mavo_tensor_raw_data(out[0]))[0] = 1;
  g_stall_done.store(true);
  return 0;
}

// y = x + 1; element k is written by the thread numbered k % threads (the
// main thread 0, Sarn worker i numbered 1 + i).
uint32_t spread(MavoKernelContext* ctx, uint32_t, MavoTensor** out, uint32_t, MavoTensor const* const* in) {
  const unsigned cls = (ctx->thread_word >> 14) & 3u;
  const unsigned slice = mavo_slice_number(ctx);
  {
    std::lock_guard<std::mutex> l(g_seen.m);
    if (!g_stall_done.load()) g_seen.entered_before_stall_done = true;
    g_seen.entries.emplace_back(cls, slice, mavo_num_slices(ctx));
  }
  const unsigned me = cls == 0 ? 0 : 1 + slice;
  const unsigned n_threads = g_threads.load();
  auto const* x = static_cast<uint8_t const*>(mavo_tensor_raw_data(in[0]));
  auto* y = static_cast<uint8_t*>(mavo_tensor_raw_data(out[0]));
  for (uint32_t k = me, n = count_of(in[0]); k < n; k += n_threads) y[k] = static_cast<uint8_t>(x[k] + 1);
  return 0;
}

const MavoTensorSig kU8 = {1, MAVO_LAYOUT_FLAT4, MAVO_STORAGE_DIRECT, {}};

MavoKernelDef kernel(char const* name, MavoKernelFn fn, uint8_t resources) {
  MavoKernelDef k{};
  k.name = name;
  k.function = fn;
  k.resources = resources;
  k.min_inputs = 1;
  k.input_signature = &kU8;
  k.min_outputs = 1;
  k.output_signature = &kU8;
  return k;
}

// Registered once for the program (the records outlive it).
void register_package() {
  static MavoKernelDef* k = [] {
    static MavoKernelDef defs[2] = {kernel("stall", &stall, MAVO_RESOURCES_VECTOR),
                                    kernel("spread", &spread, MAVO_RESOURCES_EXCLUSIVE)};
    static MavoOpDef ops[1] = {MavoOpDef{"xthr::op", 2, defs, {}}};
    EXPECT_EQ(mavo_register_ops_v1(1, ops, "xthr"), 0u);
    return defs;
  }();
  (void)k;
}

constexpr uint32_t kTcmBytes = 64 * 1024;
constexpr uint32_t kDdrPool = 2;
constexpr uint32_t kTrailer = 0xBEEFF00Du;

uint32_t u8_record(zp_test::GraphWriter& w, uint32_t n, zp_test::BlockRef storage) {
  const uint32_t r = w.tensor_record("fB");
  zp_test::write_interface(w, 0, 1.0f);
  zp_test::write_shape(w, {{1}, {1}, {1}, {n}});
  zp_test::block_ref_plain(w, storage);
  return r;
}

// Graph input x of n bytes; on the main list: the store's index, the stall,
// the exclusive op (a slice attribute makes it a dispatcher, replicated on
// the vector list for every Sarn unit) and the store of its output.
std::vector<uint8_t> exclusive_graph(uint32_t n) {
  using zp_test::GraphWriter;
  GraphWriter w;
  w.pickle_header({.vtcm_256 = kTcmBytes / 256});
  std::vector<uint32_t> ss(11, 0);
  ss[10] = 1;  // one all-units op
  w.aux_record(GraphWriter::aux_tag('S', 's'), ss);
  w.aux_end();
  w.allocator_section(0, {{kTcmBytes, 2048, 1, {}}, {2 * 2048, 2048, 0, {}}});
  w.word(1);
  const uint32_t x = u8_record(w, n, {});
  w.word(1);
  u8_record(w, n, {});
  w.checkpoint_section({0, 0, 0});

  // Four main entries and a vector one (a vector list of its own gives the
  // run its Sarn workers).
  w.runlist_header(5, 4, 1);
  w.runlist_attributes(false);
  w.op_record("Const", 0x2001);
  const uint32_t idx0 = w.scalar_tensor("ni", 0);
  w.runlist_attributes(false);
  w.op_record("Const", 0x2005, 1);
  w.scalar_tensor("ni", 0);
  w.runlist_attributes(false);
  w.op_record("xthr::stall", 0x2002);
  w.variadic_op_inputs({x}, 1);
  u8_record(w, 1, {kDdrPool, 0});
  w.runlist_attributes(false, {zp_test::slice_attribute(2)});
  w.op_record("xthr::spread", 0x2003);
  w.variadic_op_inputs({x}, 1);
  const uint32_t y = u8_record(w, n, {kDdrPool, 2048});
  w.runlist_attributes(false);
  w.op_record("OpTestStore@t.ni.", 0x2004);
  w.typical_op_inputs({y, idx0});
  w.word(0);
  w.word(kTrailer);
  return w.bytes();
}

class PluginExclusiveThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    zp_test::reset_platform();
    trisk::graph_registry_delete_all();
    register_package();
    // An environment with its worker threads.
    ASSERT_EQ(ormand_nn_open("", &env_), 0);
  }
  void TearDown() override {
    trisk::graph_registry_delete_all();
    ormand_nn_close(env_);
    zp_test::reset_platform();
  }
  uint64_t env_ = 0;
};

TEST_F(PluginExclusiveThreads, EveryThreadOfTheRunMeetsAtTheGateAndEntersOnce) {
  const uint32_t n = 200;
  std::vector<uint8_t> x(n), want(n);
  for (uint32_t k = 0; k < n; ++k) {
    x[k] = static_cast<uint8_t>(k * 7 + 3);
    want[k] = static_cast<uint8_t>(x[k] + 1);
  }
  const std::vector<uint8_t> blob = exclusive_graph(n);
  // The device has four Sarn units: the vector list holds four replicas of
  // the op; fewer workers leave some of them without a part.
  for (const char* sarn : {"4", "2", "1"}) {
    SCOPED_TRACE(sarn);
    const unsigned workers = static_cast<unsigned>(std::stoul(sarn));
    trisk::graph_registry_delete_all();
    optionpair opt[1] = {{"sarn_threads", 12, sarn, static_cast<uint32_t>(std::strlen(sarn))}};
    OrmandNNGraph* graph = nullptr;
    ASSERT_EQ(ormand_nn_deserialize_graph(env_, &graph, 0, blob.data(), static_cast<uint32_t>(blob.size()), opt, 1,
                                          nullptr, 0),
              0);
    g_threads = 1 + workers;
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      g_seen.clear();
      g_stall_done = false;
      std::vector<uint8_t> in = x, got(n, 0xEE);
      ormand_nn_tensordef in_def{};
      in_def.rank = 4;
      in_def.data = in.data();
      in_def.dataLen = n;
      ormand_nn_tensordef out{};
      out.data = got.data();
      out.dataLen = n;
      ASSERT_EQ(ormand_nn_execute(env_, graph, &in_def, 1, &out, 1), 0);
      EXPECT_EQ(got, want);
      std::lock_guard<std::mutex> l(g_seen.m);
      EXPECT_FALSE(g_seen.entered_before_stall_done) << "a worker entered before the main thread reached the gate";
      // Once per thread: the main thread, and each worker with the workers' count.
      using EntrySet = std::set<std::tuple<unsigned, unsigned, unsigned>>;
      EntrySet want_entries = {{0, 0, 1}};
      for (unsigned i = 0; i < workers; ++i) want_entries.insert({1, i, workers});
      EXPECT_EQ(g_seen.entries.size(), want_entries.size());
      EXPECT_EQ(EntrySet(g_seen.entries.begin(), g_seen.entries.end()), want_entries);
    }
  }
}

}  // namespace
}  // namespace plugin_exclusive_threads_test
