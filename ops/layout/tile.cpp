// Tile_depth_thrice: every 16-bit element of the input three times in a row,
// written contiguously from the output's first element.
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "tile";

// 64 input elements a step (384 output bytes), then the partial step.
void triple_u16(uint16_t* __restrict out, uint16_t const* __restrict in, uint32_t n) {
  uint32_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint16_t const* s = in + i;
    uint16_t* o = out + 3 * i;
    for (unsigned k = 0; k < 64; ++k) {
      o[3 * k] = s[k];
      o[3 * k + 1] = s[k];
      o[3 * k + 2] = s[k];
    }
  }
  for (; i < n; ++i) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = in[i];
}

}  // namespace

template <class T>
int tile_16_by_depth_thrice(T& out, T const& in);

template <class T>
int tile_16_by_depth_thrice(T& out, T const& in) {
  const uint64_t n = trisk::ops_int::count_of(trisk::ops_int::dims_of(in));
  // An output that cannot hold 3n elements is refused, nothing written.
  if (!trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out) ||
      3 * n > trisk::ops_int::count_of(trisk::ops_int::dims_of(out))) {
    OPLOG_ERROR("Tile_depth_thrice: the output holds fewer than 3 x %llu elements", static_cast<unsigned long long>(n));
    return -1;
  }
  triple_u16(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t const*>(in.storage_word()), uint32_t(n));
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::Tile_depth_thrice", &tile_16_by_depth_thrice<QuantUint16Tensor>, 0x4>,
                trisk::op<"q::Tile_depth_thrice", &tile_16_by_depth_thrice<QuantUint16Tensor_TCM>, 0x4>);

template int tile_16_by_depth_thrice(QuantUint16Tensor&, QuantUint16Tensor const&);
