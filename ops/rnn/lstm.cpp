// "q::Lstm_Read": both states are checked before either is copied, so a
// refusal leaves both outputs as they were.
#include "ops/rnn/lstm.h"

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_copy.h"
#include "engine/tensor/tensor_types.h"

namespace {

// Reads the hidden and cell state of an LSTM as a pair, using the selector and fit checks of the
// GRU read. One selector decides for both states, so the outputs cannot mix an initial hidden
// state with a carried cell state. The element types of the two states are separate template
// parameters.
constexpr char kLogFile[] = "lstm";

}  // namespace

template <class THidden, class TCell, class TSel>
GraphStatus lstm_read_impl(THidden& hidden, TCell& cell, THidden const& h0, TCell const& c0, THidden const& h,
                           TCell const& c, TSel const& selector) {
  // The result has three values, so the negative one must be handled before pick is used as a
  // truth value, where -1 would count as initial.
  const int pick = trisk::state_read::selects_initial(selector);
  if (pick < 0) {
    OPLOG_ERROR("Lstm_Read: the selector stores no element");
    return 255;
  }
  THidden const& hs = pick ? h0 : h;
  TCell const& cs = pick ? c0 : c;
  // Only the chosen pair is tested; the size of the pair not chosen does not matter.
  if (!trisk::state_read::copy_fits(hidden, hs) || !trisk::state_read::copy_fits(cell, cs)) {
    OPLOG_ERROR("Lstm_Read: the %s state does not fit the outputs", pick ? "initial" : "carried");
    return 255;
  }
  trisk::tensor_copy_4d(hidden, hs);
  trisk::tensor_copy_4d(cell, cs);
  return 0;
}

template GraphStatus lstm_read_impl(QuantUint16Tensor&, QuantUint16Tensor&, QuantUint16Tensor const&,
                                    QuantUint16Tensor const&, QuantUint16Tensor const&, QuantUint16Tensor const&,
                                    QuantUint8Tensor const&);
// An 8-bit hidden state may go with a 16-bit cell state, the same pairing the quantized LSTM step
// writes.
template GraphStatus lstm_read_impl(QuantUint8Tensor&, QuantUint16Tensor&, QuantUint8Tensor const&,
                                    QuantUint16Tensor const&, QuantUint8Tensor const&, QuantUint16Tensor const&,
                                    QuantUint8Tensor const&);
// The float16 read, registered with the float16 LSTM ops (fp16_lstm.cpp).
template GraphStatus lstm_read_impl(PlainFloat16Tensor&, PlainFloat16Tensor&, PlainFloat16Tensor const&,
                                    PlainFloat16Tensor const&, PlainFloat16Tensor const&, PlainFloat16Tensor const&,
                                    QuantUint8Tensor const&);

ZP_REGISTER_OPS(
    trisk::op<"q::Lstm_Read", &lstm_read_impl<QuantUint16Tensor, QuantUint16Tensor, QuantUint8Tensor>>,
    trisk::op<"q::Lstm_Read", &lstm_read_impl<QuantUint8Tensor, QuantUint16Tensor, QuantUint8Tensor>>);
