#pragma once
// One op in a complete serialized graph, run through the exported graph
// interface: each input is a graph input (flat types, bytes given at each
// execution) or a constant in the graph's weights pool (any layout); the op's
// output goes to a DDR pool, and a store op of this test program copies its
// elements, in (b, h, w, d) order (a fifth dim innermost for the 5-D tags),
// to graph output 0. An output without a tag stands for an op without outputs.
#include <cstdint>
#include <string>
#include <vector>

#include "ormand_nn.h"
#include "tests/support/tensor_writer.h"

namespace ops_int_test {

// Bytes per element of a type tag ("fB", "cH", "ff", "Ce" ...).
unsigned element_bytes(std::string const& tag);
// Croutons: the c/C layouts and the 16-bit H1 wide w1H/W1H.
bool is_crouton(std::string const& tag);
bool is_h1wide(std::string const& tag);
// The deep AR4/AR8 croutons ("a;4H", "A;8H"): their block columns, else 0.
unsigned deep_columns(std::string const& tag);
bool is_quantized(std::string const& tag);

struct OpTensor {
  // Also "s1" to "s5" (a shape constant of `dims`), "nf"/"ni" (a scalar
  // constant, the first four bytes of `elements`) and "y" + a layout's tag (a
  // layout-only operand, "ycB", "ycI": written as a tensor of that layout, "cB", "ci").
  std::string tag;
  std::vector<uint32_t> dims;  // b, h, w, d; the 5-D tags ("f5B") a fifth, innermost
  int32_t offset = 0;
  float step = 1.0f;
  // The elements in (b, h, w, d) order; a constant when `constant`, else the
  // bytes of a graph input.
  std::vector<uint8_t> elements;
  bool constant = false;
  // Crouton constants: leading pads (b, h, w, d; empty for none) and the byte
  // the blocks hold outside the elements.
  std::vector<uint32_t> pad = {};
  uint8_t pad_fill = 0;
  uint32_t count() const {
    uint32_t n = 1;
    for (uint32_t d : dims) n *= d;
    return n;
  }
  // A graph input the op does not name (an op that finds its source among
  // the graph's inputs by itself): in the graph's input list, not in the
  // op's operands.
  bool operand = true;
};

template <class T>
std::vector<uint8_t> bytes_of(std::vector<T> const& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  if (!b.empty()) __builtin_memcpy(b.data(), v.data(), b.size());
  return b;
}

// Shapes of whole blocks for crouton tags: the layout's padded extents.
std::vector<uint32_t> padded_dims(std::string const& tag, std::vector<uint32_t> const& dims);
// A crouton tensor's blocks, in table order, holding the elements (zero padding).
std::vector<uint8_t> crouton_blocks(std::string const& tag, std::vector<uint32_t> const& dims,
                                    std::vector<uint8_t> const& elements, std::vector<uint32_t> const& pad = {},
                                    uint8_t fill = 0);

// The storage of a weight-layout tensor ("xsb", "Xdb", "xwe" ...) holding the
// elements, given in (h, w, c, k) order, at the layout's addresses (zeros
// elsewhere): the bytes of such a constant or graph input.
std::vector<uint8_t> weight_storage(std::string const& tag, std::vector<uint32_t> const& dims,
                                    std::vector<uint8_t> const& elements);

// The graph of `signature` over the inputs with the output's type, shape and
// quantization; a variadic op's record carries the count word.
std::vector<uint8_t> write_op_graph(std::string const& signature, std::vector<OpTensor> const& inputs,
                                    OpTensor const& output, bool variadic = false);
// An op of several outputs; output `stored` goes to the graph output.
std::vector<uint8_t> write_op_graph(std::string const& signature, std::vector<OpTensor> const& inputs,
                                    std::vector<OpTensor> const& outputs, unsigned stored, bool variadic = false);

// An op without outputs that writes the graph's outputs itself: the graph's
// outputs are `graph_outputs` (flat tags, no storage: the host's buffers).
std::vector<uint8_t> write_op_graph_to_outputs(std::string const& signature, std::vector<OpTensor> const& inputs,
                                               std::vector<OpTensor> const& graph_outputs);
std::vector<uint8_t> write_op_graph(std::string const& signature, std::vector<OpTensor> const& inputs,
                                    std::vector<OpTensor> const& outputs, unsigned stored, bool variadic,
                                    std::vector<OpTensor> const& graph_outputs);

// One op of a chain: its signature, its operands (k >= 0: inputs[k] of the
// chain; k < 0: the output of op -k - 1) and its output.
struct ChainOp {
  std::string signature;
  std::vector<int> operands;
  OpTensor output;  // no tag: an op without outputs (never the stored one)
  // Further outputs (work areas, flags), each in its own DDR area.
  std::vector<OpTensor> more_outputs = {};
  // A variable-arity op: its record carries the count word.
  bool variadic = false;
  // j >= 0: the output is placed in the DDR area of op j's output (an op
  // that writes over what an earlier op left there).
  int area_of = -1;
};
// The operand that names output m of op j of a chain (m = 0 its output,
// m >= 1 its more_outputs[m - 1]).
constexpr int kChainOutputStride = 1 << 16;
inline int output_of(int j, int m = 0) { return -(j + 1) - m * kChainOutputStride; }
// Every tensor of the list made a constant of the graph.
inline std::vector<OpTensor> as_constants(std::vector<OpTensor> v) {
  for (auto& t : v) t.constant = true;
  return v;
}
// A graph of several ops in order, each output in its own DDR area; the
// output of op `stored` (the last op for -1) is stored to graph output 0.
std::vector<uint8_t> write_chain_graph(std::vector<OpTensor> const& inputs, std::vector<ChainOp> const& ops,
                                       int stored = -1);

// An environment of the interface; runs one op graph and hands back the
// output elements. status is the execution's return value.
class OpRunner {
 public:
  OpRunner();
  ~OpRunner();
  struct Result {
    int load = -1;
    int status = -1;
    std::vector<uint8_t> elements;
  };
  Result run(std::string const& signature, std::vector<OpTensor> const& inputs, OpTensor const& output);
  // Ops of variable arity (a Vector operand).
  bool variadic = false;
  Result run(std::string const& signature, std::vector<OpTensor> const& inputs, std::vector<OpTensor> const& outputs,
             unsigned stored);
  Result run_chain(std::vector<OpTensor> const& inputs, std::vector<ChainOp> const& ops, int stored = -1);
  // The graph of write_op_graph_to_outputs; each host output buffer filled
  // with `canary` before the run and handed back as the run left it.
  struct OutputsResult {
    int load = -1;
    int status = -1;
    std::vector<std::vector<uint8_t>> outputs;
  };
  OutputsResult run_to_outputs(std::string const& signature, std::vector<OpTensor> const& inputs,
                               std::vector<OpTensor> const& graph_outputs, uint8_t canary);
  // The environment, for tests that drive a loaded graph themselves.
  uint64_t env() const { return env_; }

 private:
  uint64_t env_ = 0;
};

// What the store op returns when its tensor does not fit the graph output.
constexpr int kStoreMismatch = 77;

}  // namespace ops_int_test
