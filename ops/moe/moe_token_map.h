#pragma once
// The mixture-of-experts token map: one row of 32-bit words per expert, a
// header word ~(((expert + 1) << 16) | count), the entries
// (token & 0xFFFF) | (k << 16), then -1 words. A row whose word 0 is not
// negative has no header: its words are entries. Also the split of N work
// units among at most ten slices that the MoE ops share.
#include <algorithm>
#include <cstdint>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"

namespace trisk::moe {

constexpr int32_t kEmptyWord = -1;
// Writers store at most this count; 65535 would read back as 0.
constexpr uint32_t kMaxRowCount = 65534;

inline int32_t make_header(int32_t expert, uint32_t count) {
  const uint32_t c = count < kMaxRowCount ? count : kMaxRowCount;
  return static_cast<int32_t>(~(((static_cast<uint32_t>(expert) + 1u) << 16) | c));
}
inline int32_t make_entry(uint32_t token, uint32_t k) {
  return static_cast<int32_t>((token & 0xFFFFu) | (k << 16));
}

// A negative word h read as a header: its count (not yet limited by a row
// length) and its expert, -1 for none.
struct Header {
  uint32_t count;
  int32_t expert;
};
inline Header read_header(int32_t h) {
  const uint32_t m = 0u - static_cast<uint32_t>(h);
  const uint32_t low = m & 0xFFFFu;
  return {(low > 1 ? low : 1) - 1, m > 0xFFFFu ? static_cast<int32_t>((m >> 16) - 1) : -1};
}

// This slice's units [start, end) of N; empty when end <= start.
struct Share {
  uint32_t start, end;
  bool empty() const { return end <= start; }
  uint32_t size() const { return empty() ? 0 : end - start; }
};
// floor(x / n) for n = 2..10 by the reciprocal table: the high word of
// x * ceil(2^32 / n), exact for x below 2^28.
uint32_t reciprocal_quotient(uint32_t x, uint32_t n);
// The split: one slice takes everything; otherwise n' = min(n, 10) slices
// take [floor(N i / n'), min(N, floor(N (i + 1) / n'))), slices 10 and up
// nothing. Exact for every N (the table form where it is exact).
Share slice_share(uint32_t N, OsS oss);

// The 32-bit words of a flat tensor (a concrete flat layout or a scalar of
// 4-byte elements), or null when the tensor has none.
int32_t* flat_words(Tensor const& t);
// The whole 32-bit words its storage holds.
uint64_t words_held(Tensor const& t);

// n words by the vector copy.
void copy_words(int32_t* dst, int32_t const* src, uint64_t n);

// A scalar operand's element (0, 0, 0, 0) as a float truncated toward zero,
// saturating; 0 when the tensor holds no element.
int32_t scalar_int(Tensor const& t);

// The leading blocks of a gathered [b, H, W, K] tensor that hold count
// tokens: along the width 32 to a block when W > 1, else along the height 8
// to a block; never more than the tensor's blocks.
inline uint32_t active_blocks(uint32_t H, uint32_t W, uint32_t K, int32_t count) {
  if (count <= 0) return 0;
  const uint64_t c = static_cast<uint32_t>(count), D = (uint64_t{K} + 31) / 32;
  const uint64_t HB = (uint64_t{H} + 7) / 8, WB = (uint64_t{W} + 3) / 4;
  const uint64_t n = W > 1 ? std::min((c + 31) / 32, WB) * D * HB : D * std::min((c + 7) / 8, HB);
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

}  // namespace trisk::moe

GraphStatus moe_build_token_map_all_flat(Int32Tensor& out, Tensor const& topk, trisk::OsS oss);
GraphStatus moe_token_map_row_flat(Int32Tensor& out, Tensor const& map, Tensor const& expert_id);
GraphStatus moe_token_map_count_flat(Int32Tensor& out, Tensor const& row, Tensor const& hint);
GraphStatus moe_token_map_chunk_flat(Int32Tensor& out, Tensor const& row, Tensor const& start, Tensor const& size);

GraphStatus moe_gather_tokens_v2_crouton_qu16(QUint16CroutonTensor& out, QUint16CroutonTensor const& in,
                                              Tensor const& row, Tensor const& expert_id, Tensor const& count,
                                              trisk::OsS oss);
GraphStatus moe_gather_tokens_v2_crouton_qu16_tcm(QUint16CroutonTensor_TCM& out, QUint16CroutonTensor_TCM const& in,
                                                  Tensor const& row, Tensor const& expert_id, Tensor const& count,
                                                  trisk::OsS oss);

template <class T>
GraphStatus MoeSwish_16_impl(T& out, T const& in, Int32Tensor const& params, Tensor const& count, trisk::OsS oss);
template <class T>
GraphStatus MoeMul_16_impl(T& out, T const& a, T const& b, Int32Tensor const& params, Tensor const& count,
                           trisk::OsS oss);
// The swish kernel's coefficients as the op passes them.
extern const int16_t kMoeSwishTable[64];

// The scalar per-expert 1x1 convolutions (output, input, weights, bias, count).
#define ZP_MOE_CONV_DECL(NAME, T) \
  GraphStatus NAME(T& out, T const& in, Tensor const& weights, Tensor const& bias, Tensor const& count)
ZP_MOE_CONV_DECL(moe_conv1x1_scalar_crouton_qu16, QUint16CroutonTensor);
ZP_MOE_CONV_DECL(moe_conv1x1_scalar_crouton_qu16_tcm, QUint16CroutonTensor_TCM);
ZP_MOE_CONV_DECL(moe_conv1x1_scalar_qu16, QuantUint16Tensor);
ZP_MOE_CONV_DECL(moe_conv1x1_scalar_qu16_tcm, QuantUint16Tensor_TCM);
ZP_MOE_CONV_DECL(moe_conv1x1_scalar_crouton_qu16_4bit, QUint16CroutonTensor);
ZP_MOE_CONV_DECL(moe_conv1x1_scalar_crouton_qu16_4bit_tcm, QUint16CroutonTensor_TCM);
#undef ZP_MOE_CONV_DECL
GraphStatus moe_conv1x1_qu16_v73(QUint16CroutonTensor_TCM& out, QUint16CroutonTensor_TCM const& in,
                                 PkSWeightsTensor_TCM const& weights, Int32Tensor_TCM const& bias, Tensor const& count);
