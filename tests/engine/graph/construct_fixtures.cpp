/*
 * Turns a SmallGraph into the byte stream that the graph registry reads, then loads and runs it.
 * write_small_graph fixes the order of the sections, load hands the bytes to the registry, and
 * run_main walks exec list 0. CgRec ops append the values they read to the vector behind
 * recorded(), which the fixture's constructor empties, so a test can compare it with the order it
 * expects.
 */
#include "tests/engine/graph/construct_fixtures.h"

#include "engine/graph/ops/op_registration.h"
#include "engine/os/vtcm_acquire.h"
#include "exec_continuation.h"
#include "platform/test_control.h"
#include "platform/test_crm.h"
#include "platform/test_device.h"
#include "platform/test_u2g.h"
#include "tests/engine/graph/graph_fixtures.h"
#include "tests/engine/graph/op_test_tensors.h"
#include "tests/support/platform_reset.h"

namespace construct_fixtures {
namespace {

GraphStatus cg_rec(op_test::TensorA const& in) {
  construct_test::recorded().push_back(in.value);
  return 0;
}

}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::CgRec", &cg_rec>);

}  // namespace construct_fixtures

namespace construct_test {

// Made on first use and shared by the whole process. Nothing locks it, so CgRec ops must run on
// one thread at a time.
std::vector<uint32_t>& recorded() {
  static std::vector<uint32_t> v;
  return v;
}

zp_test::GraphWriter write_small_graph(SmallGraph const& s) {
  zp_test::GraphWriter w;
  w.pickle_header(s.header);
  for (auto const& r : s.aux) w.words(r);
  w.word(kAuxEnd);
  w.allocator_section(0, graph_test::with_tcm(s.pools, s.tcm_pool));
  if (!s.aux2.empty()) {
    w.word(kSecondAux);
    for (auto const& r : s.aux2) w.words(r);
    w.word(kAuxEnd);
  }
  // Inputs go before outputs, each list led by its count. The defaults write 3, the records for
  // 11, 12 and 13, then 1 and the record for 0.
  for (auto const* tensors : {&s.inputs, &s.outputs}) {
    w.word(static_cast<uint32_t>(tensors->size()));
    for (uint32_t v : *tensors) {
      w.tensor_record("zA");
      w.word(v);
    }
  }
  w.checkpoint_section(s.checkpoints);
  uint32_t per_list[4] = {0, 0, 0, 0};
  for (Entry const& e : s.entries) ++per_list[e.list];
  // A count of -1 is derived from the entries, while zero or more is written as given, so a test
  // can make the header disagree with what follows. The three default entries on list 0 give 3, 3,
  // 0.
  w.runlist_header(s.total >= 0 ? static_cast<uint32_t>(s.total) : static_cast<uint32_t>(s.entries.size()),
                   s.main_count >= 0 ? static_cast<uint32_t>(s.main_count) : per_list[0],
                   s.vec_count >= 0 ? static_cast<uint32_t>(s.vec_count) : per_list[1]);
  for (Entry const& e : s.entries) {
    w.runlist_attributes(false);
    if (!e.op.empty()) {
      w.op_record(e.op, e.id, e.list, e.form, e.gate, e.done);
      w.words(e.payload);
    } else if (e.input != 0) {
      w.op_record("CgRec@zA", e.id, e.list, e.form, e.gate, e.done);
      w.typical_op_inputs({e.input});
    } else {
      w.op_record("RlOp@", e.id, e.list, e.form, e.gate, e.done);
      w.typical_op_inputs({});
    }
  }
  w.word(0);  // read and ignored by the pointer fix-up
  for (auto const& r : s.trailer) w.words(r);
  w.word(kTrailer);
  return w;
}

void reset_platform() { zp_test::reset_platform(); }

ConstructTest::ConstructTest() {
  reset_platform();
  trisk::graph_registry_delete_all();
  recorded().clear();
  env = std::make_unique<OrmandEnvImpl>(false, 0);
}

ConstructTest::~ConstructTest() {
  // Graphs go while the environment and platform state they were built on still exist.
  trisk::graph_registry_delete_all();
  env.reset();
  reset_platform();
}

trisk::GraphDeserializeResult ConstructTest::load(std::vector<uint8_t> const& bytes, unsigned id,
                                                  std::vector<optionpair> const& options) {
  // The copy lives until the fixture's members go, after the graphs. Growing streams_ moves the
  // inner vectors, which leaves their buffers where they are.
  streams_.push_back(bytes);
  streams_.back().shrink_to_fit();
  trisk::GraphDeserializeArgs a;
  a.options = options.empty() ? nullptr : options.data();
  a.n_options = static_cast<unsigned>(options.size());
  return trisk::graph_registry_deserialize_graph(*env, id, streams_.back().data(),
                                                 static_cast<unsigned>(streams_.back().size()), a);
}

int ConstructTest::run_main(Graph& g, uint32_t* cursor_out) {
  // The exec list is read below through a cast to ExecListEntry, so a different size would step to
  // wrong addresses.
  static_assert(sizeof(ExecListEntry) == sizeof(trisk::Executable::ExecType));
  uint32_t cursor = 0;
  uint32_t stop = 0;
  uint32_t wait_cycles = 0;
  const int r = continue_execution_fast(&g, reinterpret_cast<ExecTracePair const*>(&g.trace_buffers[0]),
                                        reinterpret_cast<ExecListEntry const*>(g.list_cursors[0].base),
                                        static_cast<uint32_t>(g.list_cursors[0].count), &cursor, &stop, &wait_cycles,
                                        0x100, nullptr);
  if (cursor_out) *cursor_out = cursor;
  return r;
}

}  // namespace construct_test
