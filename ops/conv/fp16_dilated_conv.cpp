// Weight packing of the float16 dilated convolution. Block
// ((co_blk * in_blocks + ci_blk) * fh + fy) * fw + x' holds filter row fy,
// source column fw - 1 - x', with weight (ci, co) (both mod 32) at halfword
// (ci / 2) * 64 + 2 * co + ci % 2; channels past din and dout are zero.
#include "ops/conv/fp16_dilated_conv.h"

#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "fp16_dilated_conv";
constexpr GraphStatus kRefused = 2;

uint64_t blocks_of(uint32_t n) { return (uint64_t{n} + 31) / 32; }

}  // namespace

// The output must hold every block the packer writes (status 2 and nothing
// written otherwise).
template <class WT, class PT>
GraphStatus dilated_weights_prepare_chunks(WT& out, PT const& in, Tensor const&) {
  const auto d = trisk::ops_int::dims_of(in);
  const uint32_t fh = d[0], fw = d[1], din = d[2], dout = d[3];
  if (fh == 0) return 0;
  const uint64_t nci = blocks_of(din), nco = blocks_of(dout);
  const uint64_t bytes = nco * nci * fh * fw * 2048;
  if (!trisk::ops_int::storage_covers_dims(in) || bytes > out.total_storage_bytes()) {
    OPLOG_ERROR("pack_fp16_dilated_weights: %ux%ux%ux%u weights need %llu bytes, the output holds %u", fh, fw, din,
                dout, static_cast<unsigned long long>(bytes), unsigned(out.total_storage_bytes()));
    return kRefused;
  }
  auto const* src = static_cast<uint16_t const*>(const_cast<PT&>(in).raw_data());
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  for (uint32_t fy = 0; fy < fh; ++fy)
    for (uint64_t cb = 0; cb < nci; ++cb)
      for (uint64_t ob = 0; ob < nco; ++ob)
        for (uint32_t xp = 0; xp < fw; ++xp) {
          const uint32_t fx = fw - 1 - xp;
          uint16_t blk[1024] = {};
          const uint32_t ci_n = din - uint32_t(32 * cb) < 32 ? din - uint32_t(32 * cb) : 32;
          const uint32_t co_n = dout - uint32_t(32 * ob) < 32 ? dout - uint32_t(32 * ob) : 32;
          for (uint32_t ci = 0; ci < ci_n; ++ci) {
            // One source row of up to 32 output channels, into every other halfword.
            uint16_t const* row = src + ((uint64_t{fy} * fw + fx) * din + 32 * cb + ci) * dout + 32 * ob;
            uint16_t* lane = blk + (ci / 2) * 64 + ci % 2;
            for (uint32_t co = 0; co < co_n; ++co) lane[2 * co] = row[co];
          }
          const uint64_t at = (((ob * nci + cb) * fh + fy) * fw + xp) * 2048;
          std::memcpy(dst + at, blk, sizeof blk);
        }
  return 0;
}

namespace {
using WE = WeightsF16Tensor;
using WB = WeightsB16Tensor;
using FE = PlainFloat16Tensor;
using FB = PlainBFloat16Tensor;
}  // namespace

template GraphStatus dilated_weights_prepare_chunks<WE, FE>(WE&, FE const&, Tensor const&);
template GraphStatus dilated_weights_prepare_chunks<WB, FB>(WB&, FB const&, Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::pack_fp16_dilated_weights", &dilated_weights_prepare_chunks<WE, FE>, 0x52>,
                trisk::op<"q::pack_fp16_dilated_weights", &dilated_weights_prepare_chunks<WB, FB>, 0x52>);
