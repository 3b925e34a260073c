#include "tests/support/sample_graph.h"

#include <stdexcept>

#include "tests/support/graph_writer.h"
#include "tests/support/tensor_writer.h"

namespace zp_test {

namespace {

constexpr uint32_t kAuxEnd = 0xFA0000FAu;
constexpr uint32_t kTrailer = 0xBEEFF00Du;
constexpr uint32_t kDdrPool = 2;  // pool 1 is the graph's VTCM
constexpr const char* kInput = "*Input@ff.s4*3.";
constexpr const char* kOutput = "*Output@ff.s4*2.";
constexpr const char* kAdd = "Add@ff*3";  // q::Add
constexpr const char* kMul = "Mul@ff*3";  // q::Mul

uint32_t round256(uint32_t n) { return (n + 255) & ~255u; }

}  // namespace

uint32_t sample_tensor_bytes(SampleGraph const& g) {
  uint32_t n = 4;
  for (uint32_t d : g.dims) n *= d;
  return n;
}

uint32_t sample_ddr_pool_bytes(SampleGraph const& g) {
  // DDR tensors: the two loaded inputs and one result per output.
  return round256(sample_tensor_bytes(g)) * (3 + (g.outputs == 2 ? 1 : 0));
}

std::vector<uint8_t> write_sample_graph(SampleGraph const& g) { return sample_graph_writer(g).bytes(); }

GraphWriter sample_graph_writer(SampleGraph const& g) {
  if (g.dims.empty() || g.dims.size() > 4) throw std::invalid_argument("the sample's rank is 1 to 4");
  if (g.outputs > 2) throw std::invalid_argument("the sample has at most two outputs");
  const unsigned n_out = g.outputs;
  const bool mul = n_out == 2;
  const uint32_t slot = round256(sample_tensor_bytes(g));
  const uint32_t ddr = sample_ddr_pool_bytes(g);

  GraphWriter w;
  w.pickle_header({.vtcm_256 = g.vtcm_256});
  for (uint16_t tag : g.aux_tags) w.aux_record(tag, {});
  w.word(kAuxEnd);
  w.allocator_section(0, {{4096, 2048, 1, {}}, {ddr, 256, 0, {}}});

  // Flat float tensors have four dims; the sample's are the trailing ones.
  std::vector<ShapeDim> dims(4 - g.dims.size(), ShapeDim{1});
  for (uint32_t d : g.dims) dims.push_back({d});
  uint32_t shape = 0;
  auto flat = [&](BlockRef storage) {
    uint32_t t = w.tensor_record("ff");
    if (shape == 0) {
      shape = write_shape(w, dims);
    } else {
      w.object_ref(shape);
    }
    block_ref_plain(w, storage);
    return t;
  };
  // Graph inputs and outputs: storage comes with each execution.
  w.word(2);
  flat({});
  flat({});
  w.word(n_out);
  for (unsigned i = 0; i < n_out; ++i) flat({});
  w.checkpoint_section(g.checkpoints);

  const uint32_t n_ops = 3 + 2 + 1 + (mul ? 1 : 0) + n_out + (g.const_tensor ? 1 : 0);
  w.runlist_header(n_ops, n_ops, 0);
  uint64_t id = 0x1000;
  auto op = [&](const char* sig) {
    w.runlist_attributes(false);
    w.op_record(sig, ++id);
  };
  if (g.const_tensor) {
    op("Const");
    g.const_tensor(w);
  }
  // Selectors (x, x, kind 0, index) of graph inputs and outputs, and the
  // shape operand the input and output ops do not read.
  op("Const");
  const uint32_t sel0 = w.shape_tensor({0, 0, 0, 0});
  op("Const");
  const uint32_t sel1 = w.shape_tensor({0, 0, 0, 1});
  op("Const");
  const uint32_t unread = w.shape_tensor({1, 1, 1, 1});
  uint32_t offset = 0;
  auto next_slot = [&] {
    BlockRef r{kDdrPool, offset};
    offset += slot;
    return r;
  };
  op(kInput);
  w.typical_op_inputs({sel0, unread, unread});
  const uint32_t la = flat(next_slot());
  op(kInput);
  w.typical_op_inputs({sel1, unread, unread});
  const uint32_t lb = flat(next_slot());
  op(kAdd);
  w.typical_op_inputs({la, lb});
  const uint32_t y = flat(next_slot());
  uint32_t z = 0;
  if (mul) {
    op(kMul);
    w.typical_op_inputs({la, lb});
    z = flat(next_slot());
  }
  if (n_out > 0) {
    op(kOutput);
    w.typical_op_inputs({y, unread, sel0});
  }
  if (mul) {
    op(kOutput);
    w.typical_op_inputs({z, unread, sel1});
  }
  w.word(0);  // read and ignored by the pointer fix-up
  w.word(kTrailer);
  return w;
}

}  // namespace zp_test
