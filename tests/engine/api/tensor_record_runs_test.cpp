// Long runs of op records, each with its own output tensor record, through
// the interface with the real runtime allocator: records that name the
// interface and shape of the records before them, records where either
// changes (a new definition, a reference back, two objects whose numbers
// share a memo entry), both block-reference forms. Every tensor must come out
// with its own record's quantization, dims and storage; a bad block anywhere
// in a run is refused as the same block is in the first record.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/graph_registry.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"
#include "tests/engine/api/api_fixture.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/tensor_writer.h"

namespace api_test {
namespace tensor_record_runs_test {
namespace {

using zp_test::BlockRef;
using zp_test::GraphWriter;
using zp_test::RefForm;
using zp_test::ShapeDim;

constexpr uint32_t kAuxEnd = 0xFA0000FAu;
constexpr uint32_t kTrailer = 0xBEEFF00Du;
constexpr uint32_t kPool = 2;             // the DDR pool
constexpr uint32_t kPoolBytes = 64 * 256;  // room for 64 blocks of 256 bytes

struct Quant {
  int32_t offset;
  float scale;
};

// One op's output record: the interface and shape, each defined here (a new
// shared object) or named by the index of an earlier definition, and its block.
struct OutRecord {
  int interface;  // index into the interfaces; negative: define interfaces[-interface - 1]
  int shape;      // the same for the shapes
  BlockRef block;
  RefForm form = RefForm::shortest;
};

struct RunGraph {
  std::vector<Quant> interfaces;
  std::vector<std::vector<ShapeDim>> shapes;
  std::vector<OutRecord> outputs;  // the first two are constants', the rest adds'
};

// The bench's graph of adds (class-index records, each add reading the two
// results before it and writing its own output record), with the records given.
std::vector<uint8_t> write_run_graph(RunGraph const& g) {
  const uint32_t n = static_cast<uint32_t>(g.outputs.size());
  GraphWriter w;
  w.pickle_header({.vtcm_256 = 16, .crate_16 = 64 + 16 * n});
  for (auto const& [kind, keys] : {std::pair{zp_test::ClassKind::tensor, std::vector<std::string>{"fH"}},
                                   std::pair{zp_test::ClassKind::op, std::vector<std::string>{"Const", "Add@fH*3"}}}) {
    GraphWriter scratch;
    w.word(GraphWriter::aux_header(kind == zp_test::ClassKind::op ? GraphWriter::aux_tag('C', 'o')
                                                                   : GraphWriter::aux_tag('C', 't')));
    w.word(scratch.class_index_body(kind, keys));
    w.class_index_body(kind, keys);
  }
  w.word(kAuxEnd);
  w.allocator_section(0, {{4096, 2048, 1, {}}, {kPoolBytes, 256, 0, {}}});
  w.word(0);  // inputs
  w.word(0);  // outputs
  w.checkpoint_section({0, 0, 0});
  w.runlist_header(n, n, 0);
  std::vector<uint32_t> interface_numbers(g.interfaces.size()), shape_numbers(g.shapes.size());
  auto tensor = [&](OutRecord const& r) {
    const uint32_t t = w.tensor_record("fH");
    if (r.interface < 0) {
      Quant const& q = g.interfaces.at(static_cast<size_t>(-r.interface - 1));
      interface_numbers.at(static_cast<size_t>(-r.interface - 1)) = zp_test::write_interface(w, q.offset, q.scale);
    } else {
      w.object_ref(interface_numbers.at(static_cast<size_t>(r.interface)));
    }
    if (r.shape < 0) {
      shape_numbers.at(static_cast<size_t>(-r.shape - 1)) =
          zp_test::write_shape(w, g.shapes.at(static_cast<size_t>(-r.shape - 1)));
    } else {
      w.object_ref(shape_numbers.at(static_cast<size_t>(r.shape)));
    }
    zp_test::block_ref_linked(w, r.block, r.form);
    return t;
  };
  uint32_t prev[2] = {};
  for (uint32_t i = 0; i < n; ++i) {
    w.runlist_attributes(false);
    if (i < 2) {
      w.op_record("Const", 0x1000 + i);
      prev[i] = tensor(g.outputs[i]);
      continue;
    }
    w.op_record("Add@fH*3", 0x2000 + i);
    w.typical_op_inputs({prev[0], prev[1]});
    prev[0] = prev[1];
    prev[1] = tensor(g.outputs[i]);
  }
  w.word(0);
  w.word(kTrailer);
  return w.bytes();
}

uint32_t byte_offset(uint32_t slot) { return slot * 256; }

// Two interfaces, three shapes (objects 1 to 5 in the order below: the
// fifth shares the first's memo entry), and a run of 40 adds through them.
RunGraph sample_run() {
  RunGraph g;
  g.interfaces = {{32768, 1.0f / 16.0f}, {100, 0.5f}};
  g.shapes = {{{1}, {1}, {1}, {4}}, {{1}, {1}, {2}, {4}}, {{1}, {2}, {1}, {4, 6}}};
  // Objects by first appearance: interface 0 (1), shape 0 (2), interface 1
  // (3), shape 1 (4), shape 2 (5).
  g.outputs = {
      {-1, -1, {kPool, byte_offset(0)}},
      {0, 0, {kPool, byte_offset(1)}},
      {0, 0, {kPool, byte_offset(2)}},
      {-2, 0, {kPool, byte_offset(3)}},   // a new interface in the middle of the run
      {1, 0, {kPool, byte_offset(4)}},
      {1, 0, {kPool, byte_offset(5)}},
      {1, -2, {kPool, byte_offset(6)}},   // a new shape
      {1, 1, {kPool, byte_offset(7)}},
      {0, 1, {kPool, byte_offset(8)}},    // back to the first interface
      {0, 0, {kPool, byte_offset(9)}},    // and the first shape
      {0, -3, {kPool, byte_offset(10)}},  // object 5: the memo entry of object 1
      {0, 2, {kPool, byte_offset(11)}},
      {1, 2, {kPool, byte_offset(12)}, RefForm::two_words},
      {1, 2, {kPool, byte_offset(13) + 4}, RefForm::two_words},  // an offset no short form holds
  };
  for (uint32_t i = 14; i < 42; ++i) {
    const int q = static_cast<int>(i % 2);
    const int s = static_cast<int>((i / 2) % 3);
    g.outputs.push_back({q, s, {kPool, byte_offset(i)}, i % 5 == 0 ? RefForm::two_words : RefForm::shortest});
  }
  return g;
}

class TensorRecordRuns : public ApiTest {};

TEST_F(TensorRecordRuns, EachTensorOfARunHasItsOwnRecordsQuantizationShapeAndBlock) {
  const RunGraph g = sample_run();
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(write_run_graph(g), &h), 0);
  ASSERT_NE(h, nullptr);
  Graph* graph = as_graph(h);
  ASSERT_NE(graph, nullptr);
  const uintptr_t base = graph->runtime_allocator()->map_block_reference_u32(kPool, 0);
  ASSERT_NE(base, 0u);

  // The ops in stream order, each with its output (preload entries apart).
  std::vector<Op const*> ops;
  for (trisk::Executable const* e : (*graph->run_lists)[0].ops) {
    auto const* op = dynamic_cast<Op const*>(e);
    if (op != nullptr && op->num_inputs_outputs().second == 1) ops.push_back(op);
  }
  ASSERT_EQ(ops.size(), g.outputs.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    OutRecord const& r = g.outputs[i];
    auto const* t = dynamic_cast<QuantUint16Tensor const*>(ops[i]->get_input_output(0, false));
    ASSERT_NE(t, nullptr);
    const size_t qi = static_cast<size_t>(r.interface < 0 ? -r.interface - 1 : r.interface);
    const size_t si = static_cast<size_t>(r.shape < 0 ? -r.shape - 1 : r.shape);
    EXPECT_EQ(t->interface_offset(), g.interfaces[qi].offset);
    EXPECT_EQ(t->interface_scale(), g.interfaces[qi].scale);
    std::vector<ShapeDim> const& dims = g.shapes[si];
    uint32_t elements = 1;
    for (unsigned k = 0; k < 4; ++k) {
      EXPECT_EQ(t->dim(k), dims[k].dim);
      EXPECT_EQ(t->shape_ptr()->max_dims[k], dims[k].max());
      elements *= dims[k].max();
    }
    EXPECT_EQ(t->total_storage_bytes(), 2 * elements);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t->storage_word()), base + r.block.offset);
    if (i >= 2) {
      // An add reads the two outputs before it.
      EXPECT_EQ(ops[i]->get_input_output(0, true), ops[i - 2]->get_input_output(0, false));
      EXPECT_EQ(ops[i]->get_input_output(1, true), ops[i - 1]->get_input_output(0, false));
    }
  }
  EXPECT_EQ(ormand_nn_delete(env, h), 0);
}

// The status and error lines of a refused load.
struct Refusal {
  int status;
  std::vector<std::string> errors;
};

// A bad block in the first record (definitions, read by the general reader)
// and in a record deep in the run (references the reader resolved before):
// the same status, the same error lines, no graph.
TEST_F(TensorRecordRuns, ABadBlockInARunIsRefusedAsInTheFirstRecord) {
  struct Case {
    std::string name;
    BlockRef block;
    RefForm form;
  };
  const std::vector<Case> cases = {
      {"at the pool's end", {kPool, kPoolBytes}, RefForm::shortest},
      {"overhanging the end", {kPool, kPoolBytes - 4}, RefForm::two_words},
      {"offset 2^32 - 1", {kPool, 0xFFFFFFFFu}, RefForm::two_words},
      {"offset 2^31", {kPool, 0x80000000u}, RefForm::two_words},
      {"a pool the graph does not have", {7, 0}, RefForm::two_words},
      {"pool 2^28 - 1", {0x0FFFFFFFu, 0}, RefForm::two_words},
  };
  auto refusal = [&](size_t at, Case const& c) {
    RunGraph g = sample_run();
    g.outputs[at].block = c.block;
    g.outputs[at].form = c.form;
    zp_test::LogCapture log;
    OrmandNNGraph* h = reinterpret_cast<OrmandNNGraph*>(uintptr_t{0x5a5a5a50});
    Refusal r{load(write_run_graph(g), &h), {}};
    EXPECT_EQ(h, nullptr);
    for (auto const& m : log.messages()) {
      if (m.text.find("rror") != std::string::npos || m.text.find("bad offset") != std::string::npos)
        r.errors.push_back(m.text);
    }
    return r;
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    const Refusal first = refusal(0, c);
    const Refusal deep = refusal(30, c);
    EXPECT_NE(first.status, 0);
    EXPECT_EQ(deep.status, first.status);
    EXPECT_EQ(deep.errors, first.errors);
    EXPECT_FALSE(first.errors.empty());
  }
  // The graph as written still loads afterwards.
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(write_run_graph(sample_run()), &h), 0);
  EXPECT_EQ(ormand_nn_delete(env, h), 0);
}

}  // namespace
}  // namespace tensor_record_runs_test
}  // namespace api_test
