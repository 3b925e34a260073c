#pragma once
// Several ops in one serialized graph, run through the exported interface:
// every tensor operand is a constant in the weights pool (or a scalar
// record), each op's output lies in the DDR pool and later ops may read it;
// the elements of one op's output go to graph output 0.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/ops/int/op_graph.h"

namespace ops_int_test {

struct ChainOp {
  std::string signature;
  // Operands: k >= 0 is constant k, -(j + 1) the output of op j.
  std::vector<int> inputs;
  OpTensor output;
  bool variadic = false;
};

inline int output_of(int op) { return -(op + 1); }

std::vector<uint8_t> write_chain_graph(std::vector<OpTensor> const& constants, std::vector<ChainOp> const& ops,
                                       unsigned stored);

// An environment of the interface that loads and runs chain graphs.
class ChainRunner {
 public:
  ChainRunner();
  ~ChainRunner();
  OpRunner::Result run(std::vector<OpTensor> const& constants, std::vector<ChainOp> const& ops, unsigned stored);

 private:
  uint64_t env_ = 0;
};

}  // namespace ops_int_test
