#include "tests/support/sample_pipeline.h"

#include <algorithm>
#include <stdexcept>

#include "tests/support/graph_writer.h"
#include "tests/support/tensor_writer.h"

namespace zp_test {

namespace {

constexpr uint32_t kTrailer = 0xBEEFF00Du;
constexpr uint32_t kDdrPool = 2;  // pool 1 is the graph's VTCM
constexpr int32_t kOffset = 32768;
constexpr float kStep = 1.0f / 16.0f;

constexpr const char* kConst = "Const";
constexpr const char* kInput = "*Input@ff.s4*3.";
constexpr const char* kQuantize = "Quantize@fH.ff";
constexpr const char* kAdd = "Add@fH*3";
constexpr const char* kSub = "Sub@t*3";
constexpr const char* kDequantize = "Dequantize@ff.fH";
constexpr const char* kOutput = "*Output@ff.s4*2.";

// Op ids: the three constants, then the ops that run, in run order.
constexpr uint32_t kFirstId = 0x1001;
const char* const kOpNames[] = {"select_0", "select_1", "unread_shape", "input_a",  "input_b",  "quantize_a",
                                "quantize_b", "add",    "sub",          "dequantize_y", "dequantize_z", "output_y",
                                "output_z"};

uint32_t round256(uint32_t n) { return (n + 255) & ~255u; }

// An aux record holding a class-index body.
void class_index_record(GraphWriter& w, ClassKind kind, std::vector<std::string> const& keys) {
  GraphWriter scratch;
  const uint32_t n = scratch.class_index_body(kind, keys);
  w.word(GraphWriter::aux_header(kind == ClassKind::op ? GraphWriter::aux_tag('C', 'o') : GraphWriter::aux_tag('C', 't')));
  w.word(n);
  w.class_index_body(kind, keys);
}

}  // namespace

std::vector<std::string> sample_pipeline_signatures() {
  return {kConst, kInput, kQuantize, kAdd, kSub, kDequantize, kOutput};
}

std::vector<SampleOp> sample_pipeline_ops() {
  std::vector<SampleOp> ops;
  uint32_t id = kFirstId;
  for (const char* name : kOpNames) ops.push_back({id++, name});
  return ops;
}

std::vector<uint8_t> write_sample_pipeline(SamplePipeline const& p) {
  if (p.dims.empty() || p.dims.size() > 4) throw std::invalid_argument("the sample's rank is 1 to 4");
  std::vector<ShapeDim> dims(4 - p.dims.size(), ShapeDim{1});
  uint32_t count = 1;
  for (uint32_t d : p.dims) {
    dims.push_back({d});
    count *= d;
  }
  // Every DDR tensor gets a float-sized slot: two loaded inputs, two
  // quantized, two quantized results and two dequantized ones.
  const uint32_t slot = round256(count * 4);
  const uint32_t ddr = slot * 8;

  GraphWriter w;
  w.pickle_header({.vtcm_256 = 32});
  class_index_record(w, ClassKind::tensor, {"s4", "ff", "fH"});
  class_index_record(w, ClassKind::op, sample_pipeline_signatures());
  w.aux_end();
  w.allocator_section(0, {{4096, 2048, 1, {}}, {ddr, 256, 0, {}}});

  uint32_t shape = 0, interface = 0;
  auto tensor = [&](const char* code, BlockRef storage) {
    const uint32_t t = w.tensor_record(code);
    if (code[1] == 'H') {
      if (interface == 0) {
        interface = write_interface(w, kOffset, kStep);
      } else {
        w.object_ref(interface);
      }
    }
    if (shape == 0) {
      shape = write_shape(w, dims);
    } else {
      w.object_ref(shape);
    }
    block_ref_linked(w, storage);
    return t;
  };
  // Graph inputs and outputs: storage comes with each execution.
  w.word(2);
  tensor("ff", {});
  tensor("ff", {});
  w.word(2);
  tensor("ff", {});
  tensor("ff", {});
  w.checkpoint_section({0, 0, 0});

  const uint32_t n_ops = static_cast<uint32_t>(std::size(kOpNames));
  w.runlist_header(n_ops, n_ops, 0);
  uint64_t id = kFirstId;
  auto op = [&](const char* sig) {
    w.runlist_attributes(false);
    w.op_record(sig, id++);
  };
  uint32_t offset = 0;
  auto next_slot = [&] {
    BlockRef r{kDdrPool, offset};
    offset += slot;
    return r;
  };
  // Selectors (x, x, kind 0, index) of graph inputs and outputs, and the
  // shape operand the input and output ops do not read.
  const auto [sel0, sel1, unread] = io_selectors(w, op);
  op(kInput);
  w.typical_op_inputs({sel0, unread, unread});
  const uint32_t a = tensor("ff", next_slot());
  op(kInput);
  w.typical_op_inputs({sel1, unread, unread});
  const uint32_t b = tensor("ff", next_slot());
  op(kQuantize);
  w.typical_op_inputs({a});
  const uint32_t qa = tensor("fH", next_slot());
  op(kQuantize);
  w.typical_op_inputs({b});
  const uint32_t qb = tensor("fH", next_slot());
  op(kAdd);
  w.typical_op_inputs({qa, qb});
  const uint32_t qy = tensor("fH", next_slot());
  op(kSub);
  w.typical_op_inputs({qa, qb});
  const uint32_t qz = tensor("fH", next_slot());
  op(kDequantize);
  w.typical_op_inputs({qy});
  const uint32_t y = tensor("ff", next_slot());
  op(kDequantize);
  w.typical_op_inputs({qz});
  const uint32_t z = tensor("ff", next_slot());
  op(kOutput);
  w.typical_op_inputs({y, unread, sel0});
  op(kOutput);
  w.typical_op_inputs({z, unread, sel1});
  w.word(0);  // read and ignored by the pointer fix-up
  w.word(kTrailer);
  return w.bytes();
}

std::vector<int32_t> sample_input_steps(size_t count, uint32_t seed) {
  std::vector<int32_t> k(count);
  uint32_t s = seed;
  for (int32_t& x : k) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<int32_t>(s >> 20) - 2048;
  }
  return k;
}

float sample_step_value(int32_t k) { return static_cast<float>(k) * kStep; }

void sample_reference(std::vector<int32_t> const& a, std::vector<int32_t> const& b, std::vector<float>& y,
                      std::vector<float>& z) {
  auto code = [](int32_t k) { return std::clamp(k + kOffset, 0, 65535); };
  auto value = [](int32_t c) { return static_cast<float>(c - kOffset) * kStep; };
  y.resize(a.size());
  z.resize(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    const int32_t qa = code(a[i]), qb = code(b[i]);
    y[i] = value(std::clamp(qa + qb - kOffset, 0, 65535));
    z[i] = value(std::clamp(qa - qb + kOffset, 0, 65535));
  }
}

}  // namespace zp_test
