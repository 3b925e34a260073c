#pragma once
// The float16 recurrent ops: the GRU state read, the peephole product of a
// cell state with per-channel weights (each channel's weight twice, entries
// 2d and 2d + 1), and the monolithic LSTM over every time step.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

// out <- initial when the flag's value is 0.0, else carried.
template <class TOut, class TIn, class TSel>
GraphStatus gru_read_fp16_impl(TOut& out, TIn const& initial, TIn const& carried, TSel const& flag);

// out(n, y, x, d) = in(n, y, x, d) * w[2d (+1 on odd block columns)]; status 2
// when the weights hold fewer than 2 D entries or the output's shape differs.
template <class TC, class TW>
GraphStatus fp16_peephole_mul(TC& out, TC const& in, TW const& w);

// Every time step of an LSTM layer, forward or reversed (operands in the
// order of the graph op: 4 outputs, 26 inputs); status 2 for sizes the
// blocked weights have no layout for and for operands short of what is read.
template <class TH, class TF>
GraphStatus fp16_lstm_monolithic_flat(TH& out0, TH& out1, TH& out2, TH& out3, Int32Tensor const& params,
                                      Tensor const& control, TH const& xf, TH const& xc, TH const& xo, TH const& xi,
                                      TH const& rf, TH const& rc, TH const& ro, TF const& lnbf, TF const& lnbc,
                                      TF const& lnbo, TH const& h0, TH const& c0, TF const& lnwi, TF const& lnwf,
                                      TF const& lnwc, TF const& lnwo, TH const& ri, TH const& pi, TH const& pf,
                                      TH const& po, TF const& lnbi, TH const& wproj, TH const& bproj,
                                      TF const& merge);
