// Test ops that move data from a graph's inputs to its outputs: the sample
// graphs of the tests and of the main job use them until the graph input and
// output ops exist. They are not part of the library proper; they go into its
// test build only (see the folder's CMakeLists.txt).
//
//   SampleLoad   out = graph input #index          "SampleLoad@ff.ni."
//   SampleAdd    out = a + b, elementwise          "SampleAdd@ff*3"
//   SampleMul    out = a * b, elementwise          "SampleMul@ff*3"
//   SampleStore  graph output #index = in          "SampleStore@ff.ni."
#include <cstring>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/test/sample_ops.h"

namespace {

using Index = TensorSclrDT<DType::Int32>;

// The graph's input or output tensor `index` when it has the bytes of `t`.
Tensor* graph_tensor(Zunt::gX g, Index const& index, bool input, Tensor const& t) {
  const int k = index.value();
  Graph* graph = g.graph();
  if (!graph || k < 0) return nullptr;
  if (static_cast<unsigned>(k) >= (input ? graph->num_inputs() : graph->num_outputs())) return nullptr;
  Tensor* io = graph->get_input_output_tensor(k, input);
  if (!io || io->total_storage_bytes() != t.total_storage_bytes() || !io->raw_data()) return nullptr;
  return io;
}

GraphStatus sample_load(PlainFloatTensor& out, Index const& index, Zunt::gX g) {
  Tensor* in = graph_tensor(g, index, true, out);
  if (!in || !out.raw_data()) return zp_sample_ops::kBadOperand;
  std::memcpy(out.raw_data(), in->raw_data(), out.total_storage_bytes());
  return 0;
}

GraphStatus sample_store(PlainFloatTensor const& in, Index const& index, Zunt::gX g) {
  auto& src = const_cast<PlainFloatTensor&>(in);
  Tensor* out = graph_tensor(g, index, false, in);
  if (!out || !src.raw_data()) return zp_sample_ops::kBadOperand;
  std::memcpy(out->raw_data(), src.raw_data(), in.total_storage_bytes());
  return 0;
}

template <bool Add>
GraphStatus sample_arith(PlainFloatTensor& out, PlainFloatTensor const& a, PlainFloatTensor const& b) {
  const unsigned n = out.total_storage_elements();
  if (a.total_storage_elements() != n || b.total_storage_elements() != n) return zp_sample_ops::kBadOperand;
  float* o = static_cast<float*>(out.raw_data());
  auto const* x = static_cast<float const*>(const_cast<PlainFloatTensor&>(a).raw_data());
  auto const* y = static_cast<float const*>(const_cast<PlainFloatTensor&>(b).raw_data());
  if (!o || !x || !y) return zp_sample_ops::kBadOperand;
  for (unsigned i = 0; i < n; ++i) o[i] = Add ? x[i] + y[i] : x[i] * y[i];
  return 0;
}

static_assert(trisk::op_type_signature<"SampleLoad", decltype(sample_load)>.view() == "SampleLoad@ff.ni.");
static_assert(trisk::op_type_signature<"SampleAdd", decltype(sample_arith<true>)>.view() == "SampleAdd@ff*3");
static_assert(trisk::op_type_signature<"SampleStore", decltype(sample_store)>.view() == "SampleStore@ff.ni.");

}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::SampleLoad", &sample_load>, trisk::op<"q::SampleAdd", &sample_arith<true>>,
                trisk::op<"q::SampleMul", &sample_arith<false>>, trisk::op<"q::SampleStore", &sample_store>);
