#pragma once
// Float16 matmuls on flat tensors: rows times a weight matrix plus bias, and
// the 2-bit lookup-table matrix-vector product (table generation, then the
// look-ups with per-group scales and offsets, whole or by weight rows).
// Statuses: 0; 2 for rejected matrix, bias or table shapes; 7 for a lookup
// whose group size, operands or row range do not fit.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/tensor_types.h"

template <class TO, class TA, class TB, class TBias>
GraphStatus matmul_bias_f16_impl_flat(TO& out, TA const& a, TB const& b, TBias const& bias);

GraphStatus matmul_lut_w2_gen_lut_impl(PlainFloat16Tensor_TCM& table, PlainFloat16Tensor_TCM const& x,
                                       Tensor const& ignored, trisk::OsS oss);

GraphStatus matmul_lut_w2_lookup_impl(PlainFloat16Tensor_TCM& out, PlainFloat16Tensor_TCM const& table,
                                      QuantUint8Tensor_TCM const& w, PlainFloat16Tensor_TCM const& scales,
                                      PlainFloat16Tensor_TCM const& offsets, Tensor const& params,
                                      PlainFloat16Tensor_TCM const& bias, uint32_t rows);

GraphStatus matmul_lut_w2_lookup_partial_impl(PlainFloat16Tensor_TCM& out, PlainFloat16Tensor_TCM const& table,
                                              QuantUint8Tensor_TCM const& w, PlainFloat16Tensor_TCM const& scales,
                                              PlainFloat16Tensor_TCM const& offsets, Tensor const& params,
                                              uint32_t start, uint32_t count);
