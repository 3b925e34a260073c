#pragma once
// One quantized LSTM step: recurrent products of the four gates, optional
// peephole, coupled input-forget gate, layer normalization, projection and
// clipping; the new states go to out1 (cell) and out2/out0 (hidden).
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class TH, class TP, class TW, class TV, class TC, class TG, class TB, class TS>
int lstm_monolithic_flat_single(TH& out0, TC& out1, TH& out2, TS& out3, Int32Tensor const& in0, Tensor const& in1,
                                TP const& pf, TP const& pg, TP const& po, TP const& pi, TW const& wf, TW const& wg,
                                TW const& wo, TB const& bf, TB const& bg, TB const& bo, TH const& h_prev,
                                TC const& c_prev, TG const& gi, TG const& gf, TG const& gg, TG const& go,
                                TW const& wi, TC const& peep_i, TC const& peep_f, TC const& peep_o, TB const& bi,
                                TW const& wproj, TV const& vproj, TV const& vf, TV const& vg, TV const& vo,
                                TV const& vi);

// The multi-step sibling over all T slices of the input side (forward, or
// reversed when word 0 is not 0); gates and cell in half precision.
template <class TH, class TP, class TW, class TV, class TC, class TG, class TB, class TS>
int classical_lstm_monolithic_flat_multi(TH& out0, TC& out1, TH& out2, TS& out3, Int32Tensor const& in0,
                                         Tensor const& in1, TP const& pf, TP const& pg, TP const& po, TP const& pi,
                                         TW const& wf, TW const& wg, TW const& wo, TH const& h0, TC const& c0,
                                         TW const& wi, TV const& v1f, TV const& v1g, TV const& v1o, TV const& v1i,
                                         TV const& v2f, TV const& v2g, TV const& v2o, TV const& v2i);

// The eight element types both ops are instantiated with; S "" or "_TCM".
#define ZP_LSTM_TYPES(S)                                                                                        \
  QuantUint8Tensor##S, QuantInt32Tensor##S, QuantUint8Tensor##S, QuantInt32Tensor##S, QuantUint16Tensor##S,      \
      QuantInt16Tensor##S, Int32Tensor##S, QuantUint8Tensor##S
