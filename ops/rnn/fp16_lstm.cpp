// Float16 LSTM and GRU state reads and the peephole product.
#include "ops/rnn/fp16_lstm.h"

#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/null_blocks.h"
#include "engine/tensor/tensor_copy.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"
#include "ops/rnn/gru.h"
#include "ops/rnn/lstm.h"

namespace {

// Provides the float16 forms of the recurrent ops. The two state reads reuse the selector-and-copy
// templates of the quantized readers, so only their registration is specific to float16. The
// peephole product first checks weights, shapes and blocks, then multiplies whole blocks when both
// tensors start at a block origin and single elements otherwise. Its plain and TCM variants run
// the same template.
constexpr char kLogFile[] = "fp16_lstm";
namespace h16 = trisk::ops_int::fp16;

}  // namespace

// The quantized reader's body: pick by the selector, check the fit, copy.
template <class TOut, class TIn, class TSel>
GraphStatus gru_read_fp16_impl(TOut& out, TIn const& initial, TIn const& carried, TSel const& flag) {
  // A refusal comes back with that function's status 255, while the peephole product below refuses
  // with 2.
  return gru_read_quant_impl(out, initial, carried, flag);
}

template <class TC, class TW>
GraphStatus fp16_peephole_mul(TC& out, TC const& in, TW const& w) {
  using namespace trisk::ops_int;
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "fp16_peephole_mul execute!\n");
  const dims4 e = dims_of(in);
  const uint64_t nw = count_of(dims_of(w));
  if (!storage_covers_dims(w) || nw < 2 * uint64_t{e[3]} || dims_of(out) != e || trisk::has_null_block(in) ||
      trisk::has_null_block(out)) {
    OPLOG_ERROR("fp16_peephole_mul: %llu weights for depth %u, or the output's shape differs",
                static_cast<unsigned long long>(nw), e[3]);
    return 2;
  }
  auto const* wp = static_cast<uint16_t const*>(const_cast<TW&>(w).raw_data());
  // An empty cell state succeeds here, after the checks but before any block entry is looked up.
  if (count_of(e) == 0) return 0;
  const CroutonGrid<TC> gi(in), go(out);
  // Block arithmetic needs both tensors aligned to a block origin. The fallback reads only entry
  // 2d, so the two paths agree as long as entries 2d and 2d + 1 hold the same weight.
  if (!gi.starts_at_block_origin() || !go.starts_at_block_origin()) {
    OPLOG_WARN("Peephole cell state mul pad execute reference code!");
    for (unsigned n = 0; n < e[0]; ++n)
      for (unsigned y = 0; y < e[1]; ++y)
        for (unsigned x = 0; x < e[2]; ++x)
          for (unsigned d = 0; d < e[3]; ++d) {
            uint16_t v;
            std::memcpy(&v, element_at(in, n, y, x, d, nullptr), 2);
            const uint16_t r = h16::narrow(h16::value(v) * h16::value(wp[2 * d]));
            std::memcpy(element_at(out, n, y, x, d, nullptr), &r, 2);
          }
    return 0;
  }
  // Whole blocks, padding included: lane l of a 64-lane vector of channel
  // block c0 takes entry 2 c0 + l; padding channels past the depth have no
  // entries and take 0 rather than a read past the weights.
  uint16_t lane_w[64];
  for (unsigned n = 0; n < e[0]; ++n) {
    prefetch_entries(gi.entry(n, 0, 0, 0), gi.per_batch);
    prefetch_entries(go.entry(n, 0, 0, 0), go.per_batch);
    for (unsigned c0 = 0; c0 < e[3]; c0 += 32) {
      // At depth 40 the block c0 = 32 takes entries 64 to 79 in lanes 0 to 15, and lanes 16 to 63
      // become 0.
      for (unsigned l = 0; l < 64; ++l) lane_w[l] = c0 + l / 2 < e[3] ? wp[2 * c0 + l] : 0;
      for (unsigned y = 0; y < e[1]; y += 8)
        for (unsigned x = 0; x < e[2]; x += 4) {
          auto const* ib = static_cast<uint16_t const*>(*gi.entry(n, y, x, c0));
          auto* ob = static_cast<uint16_t*>(*go.entry(n, y, x, c0));
          // 16 vectors of 64 lanes are 1024 halfwords, exactly one block of 8 rows, 4 columns and
          // 32 channels.
          for (unsigned v = 0; v < 16; ++v)
            for (unsigned l = 0; l < 64; ++l) ob[64 * v + l] = h16::mul(ib[64 * v + l], lane_w[l]);
        }
    }
  }
  return 0;
}

namespace {
using FE = PlainFloat16Tensor;
}  // namespace

ZP_REGISTER_OPS(
    trisk::op<"q::Lstm_Read", &lstm_read_impl<FE, FE, QuantUint8Tensor>>,
    trisk::op<"q::Gru_Read", &gru_read_fp16_impl<FE, FE, QuantUint8Tensor>>,
    trisk::op<"q::lstm_fp16_peephole_mul", &fp16_peephole_mul<F16CroutonTensor, PlainFloat16Tensor>>,
    trisk::op<"q::lstm_fp16_peephole_mul.tcm", &fp16_peephole_mul<F16CroutonTensor_TCM, PlainFloat16Tensor_TCM>>);
