#pragma once
// The LSTM state read: the hidden and cell state pair, initial or carried,
// chosen by the selector as the GRU read chooses its hidden state.
#include "engine/graph/ops/executable.h"
#include "ops/rnn/gru.h"

template <class THidden, class TCell, class TSel>
GraphStatus lstm_read_impl(THidden& hidden, TCell& cell, THidden const& h0, TCell const& c0, THidden const& h,
                           TCell const& c, TSel const& selector);
