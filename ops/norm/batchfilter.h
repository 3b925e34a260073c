#pragma once
// The batch filter: a per-channel filter of K taps along the batch axis
// (output image b from input images b..b+K-1), in float and in fixed point
// from the parameters its two preparation ops make, and the weight
// concatenation that builds filters from two parts.
#include <cstdint>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::batchfilter_detail {

// The requantization word of channel multiplier m with shift base t: the
// mantissa (leading one included) in bits 16-31, L + t - R in bits 0-15;
// false when that field falls outside 0..0xFFFF.
bool requant_word(float m, int32_t t, uint32_t& word);

}  // namespace trisk::batchfilter_detail

// Float reference on float tensors and on 8- and 16-bit croutons.
template <class TType, class FiltType>
GraphStatus batch_filter_ref(TType& out, TType const& in, FiltType const& filt, Tensor const& bias,
                             Tensor const& scale);

// Centred 8-bit taps, each channel's weight written twice per tap row.
GraphStatus batch_filter_weight_prepare(QuantInt16Tensor& out, QuantUint8Tensor const& in);

// Biases (words 0..D-1) and requantization words (D..2D-1) of the fixed-point form.
GraphStatus batch_filter_bias_scale_shift(QuantInt32Tensor& out, QuantUint8Tensor const& w, Tensor const& t1,
                                          Tensor const& t2, Tensor const& t3, Tensor const& t4, Tensor const& t5,
                                          Tensor const& t6, Tensor const& t7);

// Fixed point on 16-bit and 8-bit croutons with the prepared parameters.
template <class TType, class FiltType>
GraphStatus batch_filter_opt_16b(TType& out, TType const& in, FiltType const& filt, QuantInt32Tensor const& bias,
                                 Tensor const& shift);
template <class TType, class FiltType>
GraphStatus batch_filter_opt_8b(TType& out, TType const& in, FiltType const& filt, QuantInt32Tensor const& bias,
                                Tensor const& shift);

// Output depth below a's depth from a, then b, then an identity tap.
GraphStatus ss_53_weights(Tensor& out, Tensor const& a, Tensor const& b);
