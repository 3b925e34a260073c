#pragma once
// Output-stage tables of the float16 Tolm convolutions: a bias table (bias
// in the high half of each word, mode bits low) and a scale table per op, or
// one table of polynomial coefficient nibbles for the curve activations.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

GraphStatus genReluParamsFP16(Int32Tensor& bias_t, Int32Tensor& scale_t, PlainFloat16Tensor const& bias);
template <class BT>
GraphStatus genNopParamsFP16(Int32Tensor& bias_t, Int32Tensor& scale_t, BT const& bias);
template <class BT>
GraphStatus genNopWithScaleParamsFP16(Int32Tensor& bias_t, Int32Tensor& scale_t, BT const& bias, Tensor const& scale);
template <class BT>
GraphStatus genNopWithScaleParamsFP16Sarn(Int32Tensor& bias_t, Int32Tensor& scale_t, BT const& bias,
                                          BT const& scale);
GraphStatus genPreluParamsFP16(Int32Tensor& bias_t, Int32Tensor& scale_t, Tensor const& alpha,
                               PlainFloat16Tensor const& bias);
template <int Flag>
GraphStatus genReluMinMaxParamsFP16(Int32Tensor& bias_t, Int32Tensor& scale_t, Tensor const& min, Tensor const& max,
                                    PlainFloat16Tensor const& bias);
GraphStatus genHardSwishParamsFP16(Int32Tensor& bias_t, Int32Tensor& scale_t, PlainFloat16Tensor const& bias);
GraphStatus genBatchNormReluParamsFP16(Int32Tensor& bias_t, Int32Tensor& scale_t, PlainFloat16Tensor const& bias,
                                       PlainFloat16Tensor const& second, PlainFloat16Tensor const& third);
GraphStatus genHardSigmoidParamsFP16(Int32Tensor& bias_t, Int32Tensor& scale_t, PlainFloat16Tensor const& bias,
                                     Tensor const& alpha, Tensor const& beta);
GraphStatus genTanhBiasFP16(Int32Tensor& out, PlainFloat16Tensor const& bias);
GraphStatus genGeluBiasFP16(Int32Tensor& out, PlainFloat16Tensor const& bias);
GraphStatus genSwishBiasFP16(Int32Tensor& out, PlainFloat16Tensor const& bias);
GraphStatus genSigmoidBiasFP16(Int32Tensor& out, PlainFloat16Tensor const& bias);
