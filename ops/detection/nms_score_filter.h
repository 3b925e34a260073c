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

// Transposed scores (class rows of box scores) and the leaf mask, bit m of
// word (b, h, c, j) set when box 32·j + m of class c passes; in slices over
// 128 × 128 tiles, each slice with its 16,384 bytes of the scratch.
template <bool Runtime, class TOut0, class TMask, class TScratch, class TIn>
GraphStatus transpose_score_filter_mask_runtime(TOut0& transposed, TMask& leaf, TScratch& scratch, TIn const& scores,
                                                PlainFloatTensor const& threshold, trisk::OsS oss);
// One bit per four mask words, in slices over the rows.
template <class TOut, class TIn>
GraphStatus score_filter_mask_coarse(TOut& coarse, TIn const& mask, trisk::OsS oss);
