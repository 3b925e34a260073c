// "q::Gru_Read" and the selector and fit checks both state reads share.
#include "ops/rnn/gru.h"

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_copy.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace {

// Chooses between two candidate states by a one-element selector and copies the chosen one to the
// output. The selector and fit checks live in a named namespace because the LSTM read calls them
// too. Each read must test the selector first, then the fit, and copy last, since the copy itself
// is made without a further check here.
constexpr char kLogFile[] = "gru";

// The product starts at 1, so a tensor without dimensions counts as one element and a zero
// dimension gives 0.
uint64_t elements_of(Tensor const& t) {
  auto [dims, n] = t.get_dims();
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) r *= dims[i];
  return r;
}

}  // namespace

namespace trisk::state_read {

int selects_initial(Tensor const& selector) {
  if (selector.total_storage_elements() == 0) return -1;
  void const* p = const_cast<Tensor&>(selector).raw_data();
  if (p == nullptr) return -1;
  const DTypeScaleOff q = selector.get_dtype_intfc();
  // Only the first byte counts. With scale 0.5 and offset 3, byte 3 gives 0.0 and picks the
  // initial state, while byte 5 gives 1.0 and picks the carried one.
  const uint8_t b = *static_cast<uint8_t const*>(p);
  // The difference in 64 bits: an offset near INT32_MIN must not wrap.
  const float v = q.scale * static_cast<float>(int64_t{b} - int64_t{q.offset});
  return v == 0.0f ? 1 : 0;
}

bool copy_fits(Tensor const& dst, Tensor const& src) {
  if (src.rank() != 4) return false;
  const uint64_t n = elements_of(src);
  // Shapes may differ as long as the element count fits. An empty source fits even when either
  // pointer is null.
  return n <= elements_of(dst) && n <= dst.total_storage_elements() && n <= src.total_storage_elements() &&
         (n == 0 || (const_cast<Tensor&>(src).raw_data() != nullptr && const_cast<Tensor&>(dst).raw_data() != nullptr));
}

}  // namespace trisk::state_read

template <class TOut, class TIn, class TSel>
int gru_read_quant_impl(TOut& out, TIn const& initial, TIn const& carried, TSel const& selector) {
  const int pick = trisk::state_read::selects_initial(selector);
  if (pick < 0) {
    OPLOG_ERROR("Gru_Read: the selector stores no element");
    return 255;
  }
  TIn const& src = pick ? initial : carried;
  if (!trisk::state_read::copy_fits(out, src)) {
    OPLOG_ERROR("Gru_Read: the %s state does not fit the output", pick ? "initial" : "carried");
    return 255;
  }
  trisk::tensor_copy_4d(out, src);
  return 0;
}

template int gru_read_quant_impl(QuantUint16Tensor&, QuantUint16Tensor const&, QuantUint16Tensor const&,
                                 QuantUint8Tensor const&);
template int gru_read_quant_impl(QuantUint8Tensor&, QuantUint8Tensor const&, QuantUint8Tensor const&,
                                 QuantUint8Tensor const&);
// Instantiated here because the template's body is visible only in this file, while the float16
// wrapper in fp16_lstm.cpp calls it.
template int gru_read_quant_impl(PlainFloat16Tensor&, PlainFloat16Tensor const&, PlainFloat16Tensor const&,
                                 QuantUint8Tensor const&);

ZP_REGISTER_OPS(
    trisk::op<"q::Gru_Read", &gru_read_quant_impl<QuantUint16Tensor, QuantUint16Tensor, QuantUint8Tensor>>,
    trisk::op<"q::Gru_Read", &gru_read_quant_impl<QuantUint8Tensor, QuantUint8Tensor, QuantUint8Tensor>>);
