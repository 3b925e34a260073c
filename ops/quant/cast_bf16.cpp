// Bfloat16 casts: flat tensors element by element, croutons through the tile
// interface. Narrowing is float_to_bf16_rne (every NaN 0x7FA0), widening puts
// the pattern in the upper half of the single, exactly.
#include <cstdint>
#include <cstring>

#include "common/include/float16.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/fp16_tile_walk.h"
#include "ops/common/op_util.h"
#include "ops/quant/cast_walk.h"

namespace {

constexpr char kLogFile[] = "cast_bf16";

using trisk::ops_int::count_of;
using trisk::ops_int::dims_of;
using trisk::ops_int::storage_covers_dims;

using trisk::cast_walk::data_of;
using trisk::cast_walk::Walk;
using trisk::cast_walk::walk_of;

template <class TOut, class TIn>
bool flat_pair(TOut const& out, TIn const& in, uint64_t& n) {
  return trisk::cast_walk::flat_pair(kLogFile, out, in, n);
}

void narrow_run(uint16_t* y, uint32_t const* x, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) y[i] = float_to_bf16_rne(x[i]);
}

void widen_run(uint32_t* y, uint16_t const* x, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) y[i] = uint32_t{x[i]} << 16;
}

}  // namespace

namespace cast16 {

template <class TOut, class TIn>
GraphStatus relaxed_precision_cast_bf16(TOut& out, TIn const& in) {
  uint64_t n;
  if (!flat_pair(out, in, n)) return 255;
  if constexpr (TOut::element_size == 2) {
    narrow_run(static_cast<uint16_t*>(out.raw_data()), static_cast<uint32_t const*>(data_of(in)), n);
  } else {
    widen_run(static_cast<uint32_t*>(out.raw_data()), static_cast<uint16_t const*>(data_of(in)), n);
  }
  return 0;
}

}  // namespace cast16

// Single tiles of two columns into bfloat16 tiles of four, written in place.
// A tile that straddles blocks comes back as the caller's buffer: it is
// filled (unused half zero) and stored, so no tile is dropped.
template <class TIn, class TOut>
GraphStatus cast_fp32_to_bf16_crouton(TOut& out, TIn const& in) {
  Walk k;
  if (!walk_of(out, k)) return 0;
  alignas(128) uint8_t ibuf[2048];
  alignas(128) uint8_t obuf[2048];
  const unsigned pairs = (k.w + 1) / 2;
  // Tiles take the depth as stored: each side's depth pad is added, and an
  // output starting inside a 32-channel chunk is built in the buffer and
  // stored element by element (the channels next to its own kept).
  const unsigned pi = trisk::fp16_walk::detail::depth_pad(in), po = trisk::fp16_walk::detail::depth_pad(out);
  const bool masked = po % 32 != 0;
  for (unsigned b = 0; b < k.b; ++b)
    for (unsigned h0 = 0; h0 < k.h; h0 += 8)
      for (unsigned d0 = 0; d0 < k.d; d0 += 32) {
        uint8_t* t = nullptr;
        for (unsigned p = 0; p < pairs; ++p) {
          auto const* x = static_cast<uint8_t const*>(in.read_tile(k.flag, ibuf, b, h0, 2 * p, d0 + pi));
          if (p % 2 == 0) {
            t = masked ? obuf : static_cast<uint8_t*>(out.read_tile(k.flag | 0x100, obuf, b, h0, 2 * p, d0 + po));
            if (t == obuf) std::memset(obuf, 0, sizeof obuf);
          }
          for (unsigned r = 0; r < k.rows; ++r) {
            uint32_t s[64];
            std::memcpy(s, x + 256 * r, 256);
            uint16_t v[64];
            for (unsigned c = 0; c < 32; ++c) {
              v[2 * c] = float_to_bf16_rne(s[c]);
              v[2 * c + 1] = float_to_bf16_rne(s[32 + c]);
            }
            std::memcpy(t + 256 * r + 128 * (p % 2), v, 128);
          }
          if (t == obuf && (p % 2 == 1 || p + 1 == pairs)) {
            if (masked)
              trisk::fp16_walk::detail::store_tile_masked(out, obuf, dims_of(out), b, h0, 2 * (p & ~1u), d0, 8, 4);
            else
              out.write_tile(k.flag, obuf, b, h0, 2 * (p & ~1u), d0 + po);
          }
        }
      }
  return 0;
}

// Bfloat16 tiles of four columns into single tiles of two, each built in the
// stack buffer and stored.
template <class TIn, class TOut>
GraphStatus cast_bf16_to_fp32_tile(TOut& out, TIn const& in) {
  Walk k;
  if (!walk_of(out, k)) return 0;
  alignas(128) uint8_t ibuf[2048];
  alignas(128) uint8_t obuf[2048];
  const unsigned pairs = (k.w + 1) / 2;
  // Stored depths and masked stores, as above.
  const unsigned pi = trisk::fp16_walk::detail::depth_pad(in), po = trisk::fp16_walk::detail::depth_pad(out);
  for (unsigned b = 0; b < k.b; ++b)
    for (unsigned h0 = 0; h0 < k.h; h0 += 8)
      for (unsigned d0 = 0; d0 < k.d; d0 += 32) {
        uint8_t const* x = nullptr;
        for (unsigned p = 0; p < pairs; ++p) {
          if (p % 2 == 0) x = static_cast<uint8_t const*>(in.read_tile(k.flag, ibuf, b, h0, 2 * p, d0 + pi));
          for (unsigned r = 0; r < k.rows; ++r) {
            uint16_t v[64];
            std::memcpy(v, x + 256 * r + 128 * (p % 2), 128);
            uint32_t s[64];
            for (unsigned c = 0; c < 32; ++c) {
              s[c] = uint32_t{v[2 * c]} << 16;
              s[32 + c] = uint32_t{v[2 * c + 1]} << 16;
            }
            std::memcpy(obuf + 256 * r, s, 256);
          }
          if (po % 32 != 0)
            trisk::fp16_walk::detail::store_tile_masked(out, obuf, dims_of(out), b, h0, 2 * p, d0, 8, 2);
          else
            out.write_tile(k.flag, obuf, b, h0, 2 * p, d0 + po);
        }
      }
  return 0;
}

using cast16::relaxed_precision_cast_bf16;

ZP_REGISTER_OPS(
    trisk::op<"q::Cast_fp32_to_bf16_plain", &relaxed_precision_cast_bf16<PlainBFloat16Tensor, PlainFloatTensor>>,
    trisk::op<"q::Cast_fp32_to_bf16.tcm", &relaxed_precision_cast_bf16<PlainBFloat16Tensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::Cast_fp32_to_bf16.tcm", &relaxed_precision_cast_bf16<PlainBFloat16Tensor_TCM, PlainFloatTensor>>,
    trisk::op<"q::Cast_fp32_to_bf16", &relaxed_precision_cast_bf16<PlainBFloat16Tensor, PlainFloatTensor>>,
    trisk::op<"q::Cast_fp32_to_bf16", &relaxed_precision_cast_bf16<PlainBFloat16Tensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::Cast_fp32_to_bf16", &relaxed_precision_cast_bf16<PlainBFloat16Tensor, PlainFloatTensor_TCM>>,
    trisk::op<"q::Cast_bf16_to_fp32", &relaxed_precision_cast_bf16<PlainFloatTensor, PlainBFloat16Tensor>>,
    trisk::op<"q::Cast_bf16_to_fp32", &relaxed_precision_cast_bf16<PlainFloatTensor_TCM, PlainBFloat16Tensor_TCM>>,
    trisk::op<"q::Cast_fp32_to_bf16_crouton", &cast_fp32_to_bf16_crouton<PlainFloatTensor, BFloat16CroutonTensor>>,
    trisk::op<"q::Cast_fp32_to_bf16_crouton", &cast_fp32_to_bf16_crouton<PlainFloatTensor_TCM, BFloat16CroutonTensor>>,
    trisk::op<"q::Cast_fp32_to_bf16_crouton", &cast_fp32_to_bf16_crouton<PlainFloatTensor, BFloat16CroutonTensor_TCM>>,
    trisk::op<"q::Cast_fp32_to_bf16_crouton.tcm",
              &cast_fp32_to_bf16_crouton<PlainFloatTensor_TCM, BFloat16CroutonTensor_TCM>>,
    trisk::op<"q::Cast_bf16_to_fp32", &cast_bf16_to_fp32_tile<BFloat16CroutonTensor, PlainFloatTensor>>,
    trisk::op<"q::Cast_bf16_to_fp32", &cast_bf16_to_fp32_tile<BFloat16CroutonTensor_TCM, PlainFloatTensor>>,
    trisk::op<"q::Cast_bf16_to_fp32", &cast_bf16_to_fp32_tile<BFloat16CroutonTensor, PlainFloatTensor_TCM>>,
    trisk::op<"q::Cast_bf16_to_fp32", &cast_bf16_to_fp32_tile<BFloat16CroutonTensor_TCM, PlainFloatTensor_TCM>>,
    trisk::op<"q::Cast_bf16_to_fp32.tcm", &cast_bf16_to_fp32_tile<BFloat16CroutonTensor_TCM, PlainFloatTensor_TCM>>);
