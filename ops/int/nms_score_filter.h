#pragma once
// Score filter: class-major quantized scores become a score entry table
// (dense levels, or compacted (index, level) entries per row with counts),
// the table form word and the threshold level in the scores' quantization.
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::score_filter_detail {
// roundf(thr / step + offset) in single precision, as a 32-bit integer (NaN
// gives -1, beyond the range saturates).
int32_t threshold_level(float thr, float step, int32_t offset);
}  // namespace trisk::score_filter_detail

// Dense for DDR tables, compaction by scatter for VTCM tables.
template <class TTab, class TScore>
GraphStatus score_filter_impl(TTab& table, Int32Tensor& counts, Int32Tensor& form, QuantUint8Tensor& level,
                              TScore const& scores, PlainFloatTensor const& threshold);
template <class TTab, class TScore>
GraphStatus score_filter_impl_u16(TTab& table, Int32Tensor& counts, Int32Tensor& form, QuantUint16Tensor& level,
                                  TScore const& scores, PlainFloatTensor const& threshold);
// Dense for DDR tables, compaction by sorting for VTCM tables.
template <class TTab, class TScore, bool Sorted>
GraphStatus score_filter(TTab& table, Int32Tensor& counts, Int32Tensor& form, QuantUint8Tensor& level,
                         TScore const& scores, PlainFloatTensor const& threshold);
template <class TTab, class TScore, bool Sorted>
GraphStatus score_filter_u16(TTab& table, Int32Tensor& counts, Int32Tensor& form, QuantUint16Tensor& level,
                             TScore const& scores, PlainFloatTensor const& threshold);
// The dense body over any table type (the ".tcm" names).
template <class TTab, class TScore>
GraphStatus score_filter_dense(TTab& table, Int32Tensor& counts, Int32Tensor& form, QuantUint8Tensor& level,
                               TScore const& scores, PlainFloatTensor const& threshold);
template <class TTab, class TScore>
GraphStatus score_filter_dense_u16(TTab& table, Int32Tensor& counts, Int32Tensor& form, QuantUint16Tensor& level,
                                   TScore const& scores, PlainFloatTensor const& threshold);
