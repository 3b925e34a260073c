/*
 * Writes small serialized graphs into memory and reads them back through the engine's
 * deserializer. graph_stream lays the sections down in a fixed order (aux, allocator, checkpoints,
 * run lists), and RunlistTest::load consumes them in that same order, so a change to one needs the
 * matching change in the other. The registered ops return 0 and do nothing else. State tensors
 * find their memory in a process-wide map, which a test has to fill before the tensor is read.
 */
#include "tests/engine/graph/runlist_fixtures.h"

#include <map>
#include <new>

#include "engine/graph/ops/op_registration.h"
#include "engine/serial/class_registry.h"
#include "tests/engine/graph/graph_fixtures.h"

namespace runlist_fixtures {
namespace {

GraphStatus rl_op() { return 0; }
GraphStatus rl_all() { return 0; }
GraphStatus rl_dummy() { return 0; }
GraphStatus rl_persistent(runlist_test::StateTensor&) { return 0; }

// Created on first use and kept for the life of the process, so an entry stays until another call
// sets the same index. The map does not own the buffers.
std::map<uint32_t, void*>& state_buffers() {
  static std::map<uint32_t, void*> m;
  return m;
}

// The record's four words are read strictly in stream order. An index with no entry in the map
// gives a tensor without memory and is not an error.
void* construct_state(void* at, trisk::Deserz& d) {
  auto* t = new (at) runlist_test::StateTensor;
  t->dtype = static_cast<DType>(d.deserialize_uint32());
  t->zero_point = static_cast<int32_t>(d.deserialize_uint32());
  t->bytes = d.deserialize_uint32();
  uint32_t index = d.deserialize_uint32();
  auto it = state_buffers().find(index);
  t->data = it != state_buffers().end() ? it->second : nullptr;
  // read_state casts the void pointer straight to Tensor, so the address handed back must be that
  // of the Tensor base.
  return static_cast<Tensor*>(t);
}

trisk::uptr_DWD<Tensor> read_state(trisk::Deserz& d) {
  void* obj = d.emplace_explicit(&construct_state, nullptr,
                                 trisk::make_size_align_code(sizeof(runlist_test::StateTensor), 4));
  return trisk::crate_owned<Tensor>(static_cast<Tensor*>(obj));
}

const trisk::TensorClassRegistrar reg_state(typeid(runlist_test::StateTensor), "zS", &read_state);

}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::RlOp", &rl_op>, trisk::op<"q::RlAll", &rl_all, runlist_test::kAllUnitsFlag>,
                trisk::op<"q::RlDummy", &rl_dummy, 0x1000>,
                trisk::op<"q::modified_placeholder_rl", &rl_persistent>);

}  // namespace runlist_fixtures

namespace runlist_test {

void set_state_buffer(uint32_t i, void* p) { runlist_fixtures::state_buffers()[i] = p; }

RunlistEnvCounts env(uint32_t sarn, uint32_t tolm, uint32_t dreb) {
  RunlistEnvCounts e;
  e.sarn_units = e.sarn_threads = sarn;
  e.tolm_units = e.tolm_threads = tolm;
  e.dreb_units = e.dreb_threads = dreb;
  return e;
}

void write_entry(zp_test::GraphWriter& w, Entry const& e) {
  w.runlist_attributes(e.preload, e.attrs);
  w.op_record(e.signature, e.id, e.list, e.form, e.gate, e.done);
  // Each alternative gets its own payload head followed by its own outputs; an ordinary op has
  // one.
  for (unsigned k = 0; k < e.alternatives; ++k) {
    w.typical_op_inputs({});
    if (e.outputs) e.outputs(w);
  }
}

std::vector<uint32_t> aux(uint16_t tag, std::vector<uint32_t> const& payload) {
  std::vector<uint32_t> r{zp_test::GraphWriter::aux_header(tag), static_cast<uint32_t>(payload.size())};
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

zp_test::GraphWriter graph_stream(Stream const& s) {
  zp_test::GraphWriter w;
  for (auto const& r : s.aux) w.words(r);
  w.word(kAuxEnd);
  if (!s.pools.empty()) w.allocator_section(0, s.pools);
  w.checkpoint_section(s.checkpoints);
  // An explicit total can differ from the number of entries written, which lets a test make a
  // header that disagrees with its stream.
  uint32_t total = s.total == 0xFFFFFFFFu ? static_cast<uint32_t>(s.entries.size()) : s.total;
  w.runlist_header(total, s.main_count, s.vec_count);
  for (Entry const& e : s.entries) write_entry(w, e);
  return w;
}

RunlistTest::RunlistTest() : g(std::make_unique<Graph>(7)), vtcm_(8192) {}

RunlistTest::~RunlistTest() {
  // Left to member order, vtcm_ and stream_ would be destroyed before the graph; here the reader
  // and then the graph go while both still exist.
  reader_.reset();
  g.reset();
}

trisk::Deserializer& RunlistTest::open(zp_test::GraphWriter const& w) {
  reader_.reset();
  reader_ = graph_test::exact_reader(stream_, w.bytes(), g.get());
  return *reader_;
}

unsigned RunlistTest::load(Stream const& s, RunlistEnvCounts const& e, deser_runlist_mode mode, unsigned raw_bytes) {
  trisk::Deserializer& d = open(graph_stream(s));
  // The aux handler takes the first word as an argument, so it is read here; with no aux records
  // it is already the end marker.
  uint32_t first = d.deserialize_uint32();
  aux_status = g->handle_auxdata_deser(d, first, kAuxEnd);
  if (aux_status != 0) return 0;
  if (!s.pools.empty()) {
    g->runtime_allocator()->set_tcm_pool(vtcm_.data(), static_cast<unsigned>(vtcm_.size()));
    if (g->runtime_allocator()->deserialize(graph_test::no_env(), d, 0, 0, {0, 0}, {0, 0}, {0, 0}) != 0)
      return 0;
    d.allocator = g->runtime_allocator();
  }
  // Two all-units ops, for example, ask for 4 * 2 + 1 = 9 extra counters.
  g->checkpoint_table.deserialize(d, 4 * g->all_units_ops + 1);
  unsigned cap = g->setup_runlists(e, d, counts);
  if (cap == 0) return 0;
  if (mode == deser_runlist_mode::attributed) crate().enable_raw_mode(raw_bytes);
  g->deserialize_runlist(mode, d, progress, counts.total, counts.skip());
  return cap;
}

std::string RunlistTest::error() const { return graph_test::error_text(reader_.get()); }

std::vector<uint64_t> RunlistTest::ids(unsigned l) {
  std::vector<uint64_t> v;
  for (GraphData::OpInfo const& oi : list(l).op_infos) v.push_back(oi.op_id);
  return v;
}

}  // namespace runlist_test
