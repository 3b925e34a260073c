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
