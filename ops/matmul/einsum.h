#pragma once
// Einsum "nkctv,nkvw->nctw" on 8-bit quantized tensors, element by element in
// double precision.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::einsum {

struct Labels {
  std::string in0, in1, out;
};

Labels einsum_parse_equation(std::string const& eq);

// Binds label i of `labels` to extent dims[i] for i below n; false when a
// label met before has another extent.
bool einsum_bind_labels(uint32_t const* dims, unsigned n, std::string const& labels,
                        std::unordered_map<char, uint32_t>& extents, std::vector<char>& out_labels,
                        std::vector<char>& summed, bool is_output);

}  // namespace trisk::einsum

template <class TOut, class TIn0, class TIn1>
GraphStatus einsum_impl(TOut& out, TIn0 const& in0, TIn1 const& in1);
