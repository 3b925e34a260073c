// Transposed trivial conversion and the token-k weights, with the tag of the
// shuffled weights they write.
#include "ops/conv_prep/conv_convert_transpose.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"
#include "kernels/include/weight_layout.h"
#include "ops/common/op_util.h"

namespace {

// Turns unsigned 8-bit tensors into shuffled signed weights and derives the float scales that go
// with them. The transpose path checks the shape and hands 32 x 128 blocks to a kernel. The
// token-k path moves activation words into weight order, then makes the bytes signed by a bit flip
// or a multiplier per row. A sliced pass turns each row's minimum and maximum into a scale, and a
// last pass copies the scales and marks the case where all are 1.0. The functions share no state,
// and the registrations at the end bind them to operator names.
constexpr char kLogFile[] = "conv_convert_transpose";

// The first n blocks of a crouton tensor's table, or false when it has fewer
// or one is missing.
template <class In>
bool blocks_of(In const& in, uint32_t n, uint8_t const** out) {
  // The table length is checked before any entry is read. On false, out may be partly filled and
  // must not be used; n = 0 succeeds.
  if (in.blocktab_len() < n) return false;
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = static_cast<uint8_t const*>(*in.blocktab_at(i));
    if (out[i] == nullptr) return false;
  }
  return true;
}

float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// The scale of one 32-byte row by the activations' offset z.
float row_scale(int32_t z, int32_t mn, int32_t mx) {
  // Inside the branch the result is 1 + (27 - mn) / 128, since 65536 is one 1/128 step of the
  // mantissa: mn = 26 gives 129/128 and mn = 0 gives 155/128.
  if (z == 111) return mn <= 26 ? from_bits(0x3F9B0000u - static_cast<uint32_t>(mn) * 65536u) : 1.0f;
  if (z == 155) {
    if (mx <= 238) return 1.0f;
    const uint32_t t = 2048u * static_cast<uint32_t>(mx) - 28609u;
    // Divides the low 16 bits of t by 127 without a division; the mask in the return drops the
    // last six bits of q. For mx = 239 those bits are 2111, the quotient is 16 and the scale is 1
    // + 16/2048.
    uint32_t q = ((t % 65536u) * 517u) >> 16;
    q = q + (((t - q) & 0xFFFEu) >> 1);
    return from_bits(0x3F800000u | ((q * 64u) & 0x3FF000u));
  }
  // 16256 is 127 * 128, so the test asks whether the row, less z, already fits -128..127. If it
  // does, the scale is exactly 1.0.
  const int32_t a = 127 * (z - mn), b = 128 * (mx - z);
  if ((a > b ? a : b) <= 16256) return 1.0f;
  // Gives (z - mn) / 128 by building the bits directly: a distance of 128 would be 0x3F800000,
  // which is 1.0, and 192 gives 1.5.
  if (a > b) return from_bits(0x3F000000u + static_cast<uint32_t>(z - mn) * 65536u);
  const int32_t d = mx - z;
  // Gives d / 127 rounded to 11 fraction bits; 260033 is 2048 * 127 less 63, the rounding term.
  // Above 254 the quotient passes 2, so the exponent goes up and the step halves. d = 128 gives
  // 2111 / 127 = 16, hence 1 + 16/2048.
  const uint32_t t = static_cast<uint32_t>((d > 254 ? 1024 : 2048) * d - 260033);
  return from_bits((d > 254 ? 0x40000000u : 0x3F800000u) + 4096u * (t / 127u));
}

}  // namespace

template <class Out, class In>
GraphStatus weights_rearrange_convert2signed_trivially_1x1_transpose(Out& out, In const& in, Tensor const&,
                                                                     Tensor const&) {
  const auto d = trisk::ops_int::dims_of(in);
  const uint32_t R = d[2], C = d[3];
  // The kernel reads whole 32 x 128 blocks: a ragged edge would read past the rows.
  if (R % 32 != 0 || C % 128 != 0 || !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("transposed weights %ux%u are not whole 32x128 blocks", R, C);
    return GraphStatus(255);
  }
  // The product is taken in 64 bits because 65536 x 65536 would wrap to 0 in 32 bits and pass the
  // size test.
  const uint64_t bytes = uint64_t{R} * C;
  if (bytes > out.total_storage_bytes()) {
    OPLOG_ERROR("weights output holds %u bytes, the conversion writes %llu", out.total_storage_bytes(),
                static_cast<unsigned long long>(bytes));
    return GraphStatus(255);
  }
  auto const* src = static_cast<uint8_t const*>(const_cast<In&>(in).raw_data());
  auto* dst = static_cast<int8_t*>(out.raw_data());
  // The output is tiled by 32 columns, each strip taking 32 * R bytes, so column c starts at c * R
  // and row r at r * 32 within it. With R = 64 and C = 256, the block at r = 32, c = 128 reads
  // from 8320 and writes at 9216.
  for (uint32_t r = 0; r < R; r += 32)
    for (uint32_t c = 0; c < C; c += 128)
      weights_signed_trivial_and_shuffled_transpose_128x32b_flat(dst + r * 32 + uint64_t{c} * R,
                                                                 src + uint64_t{r} * C + c,
                                                                 static_cast<int32_t>(32 * R),
                                                                 static_cast<int32_t>(C));
  return GraphStatus(0);
}

// The template bodies live here and not in the header, so other files can link just the type pairs
// instantiated here.
template GraphStatus weights_rearrange_convert2signed_trivially_1x1_transpose<ShflSWeightsTensor, QuantUint8Tensor>(
    ShflSWeightsTensor&, QuantUint8Tensor const&, Tensor const&, Tensor const&);
template GraphStatus
weights_rearrange_convert2signed_trivially_1x1_transpose<ShflSWeightsTensor_TCM, QuantUint8Tensor_TCM>(
    ShflSWeightsTensor_TCM&, QuantUint8Tensor_TCM const&, Tensor const&, Tensor const&);

template <class Out, class In>
GraphStatus weights_rearrange_mobilebert_token_k(Out& out, In const& in, Tensor const&,
                                                 QuantInt32Tensor const& multipliers, Tensor const&) {
  const uint32_t H = trisk::ops_int::dims_of(in)[1];
  const int32_t z = in.interface_offset();
  // An empty tensor succeeds before its block table or the output is looked at.
  if (H == 0) return GraphStatus(0);
  const uint32_t nblocks = H / 8;
  std::vector<uint8_t const*> blocks(nblocks);
  if (!blocks_of(in, nblocks, blocks.data())) {
    OPLOG_ERROR("token-k activations of %u rows have fewer than %u blocks", H, nblocks);
    return GraphStatus(255);
  }
  const uint64_t bytes = 256 * uint64_t{H};
  if (bytes > out.total_storage_bytes()) {
    OPLOG_ERROR("weights output holds %u bytes, the conversion writes %llu", out.total_storage_bytes(),
                static_cast<unsigned long long>(bytes));
    return GraphStatus(255);
  }
  // With an offset of 128 the multipliers are not used, so groups is 0 and their size is not
  // checked. Otherwise a group is one 1024-byte half block with 32 multipliers: 16 rows need 4
  // groups and 128 values.
  const uint32_t groups = z == 128 || H <= 3 ? 0 : H / 4;
  if (groups != 0 && (!trisk::ops_int::storage_covers_dims(multipliers) ||
                      multipliers.total_storage_elements() < 32 * uint64_t{groups})) {
    OPLOG_ERROR("%u multipliers for %u rows", multipliers.total_storage_elements(), 32 * groups);
    return GraphStatus(255);
  }
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  // Word j of row r moves to lane r of vector j, so a row's eight words end up 128 bytes apart.
  // For h = 1, r = 2, j = 3 the word goes from offset 1100 to 1416 of the block.
  for (uint32_t i = 0; i < nblocks; ++i)
    for (uint32_t h = 0; h < 2; ++h)
      for (uint32_t r = 0; r < 32; ++r)
        for (uint32_t j = 0; j < 8; ++j)
          std::memcpy(dst + 2048 * i + 1024 * h + 128 * j + 4 * r, blocks[i] + 1024 * h + 4 * (r * 8 + j), 4);
  if (z == 128) {
    // Flipping bit 7 equals subtracting 128 in two's complement: 200 becomes 72 and 0 becomes
    // -128.
    for (uint64_t k = 0; k < bytes; ++k) dst[k] ^= 0x80;
    return GraphStatus(0);
  }
  auto const* m = static_cast<int32_t const*>(const_cast<QuantInt32Tensor&>(multipliers).raw_data());
  for (uint32_t g = 0; g < groups; ++g)
    for (uint32_t t = 0; t < 32; ++t) {
      const int64_t M = m[32 * g + t];
      for (uint32_t j = 0; j < 8; ++j) {
        // One multiplier serves the 32 bytes of source row t, which now lie in lane t of eight
        // vectors. Bytes are replaced in place, unsigned to signed, so each must be visited once.
        uint8_t* w = dst + 1024 * g + 128 * j + 4 * t;
        for (unsigned b = 0; b < 4; ++b) {
          // A 64-bit product: the 32-bit one can overflow for large multipliers.
          const int64_t v = ((int64_t{w[b]} - z) * M + 32768) >> 16;
          // Adding 32768 before the shift rounds to nearest, with halves going up: -1.5 becomes
          // -1. The clamp comes before the narrowing, which would otherwise wrap -200 to 56.
          w[b] = static_cast<uint8_t>(static_cast<int8_t>(v < -128 ? -128 : v > 127 ? 127 : v));
        }
      }
    }
  return GraphStatus(0);
}

template <class In>
GraphStatus conv_scale_from_mobilebert_token_k(PlainFloatTensor& out, In const& in, trisk::OsS oss) {
  const uint32_t H = trisk::ops_int::dims_of(in)[1], G = H / 4;
  // A slice count of 0 counts as one slice. A slice number past the count, or fewer than four
  // rows, is success with nothing written.
  const uint32_t n = oss.slice_count() == 0 ? 1 : oss.slice_count(), k = oss.slice_number();
  if (k >= n || G == 0) return GraphStatus(0);
  // Each slice ends where the next begins, so the groups are covered once without overlap. Ten
  // groups over four slices give 0-2, 2-5, 5-7 and 7-10, ends excluded.
  const uint32_t first = static_cast<uint32_t>(uint64_t{G} * k / n), end = static_cast<uint32_t>(uint64_t{G} * (k + 1) / n);
  std::vector<uint8_t const*> blocks((G + 1) / 2);
  // A block holds two groups, so an odd count rounds up: 5 groups need 3 blocks.
  if (!blocks_of(in, (G + 1) / 2, blocks.data())) {
    OPLOG_ERROR("token-k activations of %u rows have fewer than %u blocks", H, (G + 1) / 2);
    return GraphStatus(255);
  }
  // Every slice checks room for the whole result, not just its own share.
  if (!trisk::ops_int::storage_covers_dims(out) || out.total_storage_elements() < 32 * uint64_t{G}) {
    OPLOG_ERROR("scales hold %u values, %u rows", out.total_storage_elements(), 32 * G);
    return GraphStatus(255);
  }
  const int32_t z = in.interface_offset();
  auto* dst = static_cast<float*>(out.raw_data());
  for (uint32_t g = first; g < end; ++g) {
    uint8_t const* half = blocks[g / 2] + 1024 * (g % 2);
    for (uint32_t row = 0; row < 32; ++row) {
      // The start values are the opposite ends of the byte range, so the first byte replaces both
      // or equals them.
      int32_t mn = 255, mx = 0;
      for (uint32_t b = 0; b < 32; ++b) {
        const int32_t u = half[32 * row + b];
        mn = u < mn ? u : mn;
        mx = u > mx ? u : mx;
      }
      dst[32 * g + row] = row_scale(z, mn, mx);
    }
  }
  return GraphStatus(0);
}

GraphStatus conv_scale_from_mobilebert_token_k_finalize(PlainFloatTensor& out, PlainFloatTensor const& in) {
  const uint32_t n = trisk::ops_int::dims_of(in)[3] / 32 * 32;
  // The output needs room for one value even when n is 0, because ones then stays true and d[0] is
  // still written.
  if (!trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out) ||
      in.total_storage_elements() < n || out.total_storage_elements() < (n > 0 ? n : 1)) {
    OPLOG_ERROR("scales of %u values do not fit %u", n, out.total_storage_elements());
    return GraphStatus(255);
  }
  auto const* s = static_cast<float const*>(const_cast<PlainFloatTensor&>(in).raw_data());
  auto* d = static_cast<float*>(out.raw_data());
  bool ones = true;
  for (uint32_t i = 0; i < n; ++i) {
    d[i] = s[i];
    ones &= s[i] == 1.0f;
  }
  // This is the float just below 1.0. For offsets within a byte row_scale returns nothing under
  // 1.0, so the marker cannot be mistaken for a computed scale.
  if (ones) d[0] = from_bits(0x3F7FFFFFu);
  return GraphStatus(0);
}

#define ZP_TOKEN_K(O, I)                                                                                         \
  template GraphStatus weights_rearrange_mobilebert_token_k<O, I>(O&, I const&, Tensor const&,                  \
                                                                  QuantInt32Tensor const&, Tensor const&);
ZP_TOKEN_K(ShflSWeightsTensor, QUint8CroutonTensor)
ZP_TOKEN_K(ShflSWeightsTensor, QUint8CroutonTensor_TCM)
ZP_TOKEN_K(ShflSWeightsTensor_TCM, QUint8CroutonTensor_TCM)
#undef ZP_TOKEN_K
template GraphStatus conv_scale_from_mobilebert_token_k<QUint8CroutonTensor>(PlainFloatTensor&,
                                                                             QUint8CroutonTensor const&, trisk::OsS);
template GraphStatus conv_scale_from_mobilebert_token_k<QUint8CroutonTensor_TCM>(PlainFloatTensor&,
                                                                                 QUint8CroutonTensor_TCM const&,
                                                                                 trisk::OsS);

namespace {

constexpr trisk::fixed_string kTokenK = "q::ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.mobilebert_token_k";
constexpr trisk::fixed_string kScale = "q::ConvLayer.opt.conv_scale_from_weights.mobilebert_token_k";
template <class Out, class In>
using token_k = trisk::op<kTokenK, &weights_rearrange_mobilebert_token_k<Out, In>>;
template <class In>
using scale = trisk::op<kScale, &conv_scale_from_mobilebert_token_k<In>>;

constexpr trisk::fixed_string kTranspose = "q::ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.transpose";

// Hook is null unless given; here the transpose_ddr alias alone passes one, so the tag
// registration hangs on a single operator.
template <class Out, class In, trisk::op_hook_fn Hook = nullptr>
using transpose = trisk::op_impl<
    kTranspose, "", trisk::TypicalOp<&weights_rearrange_convert2signed_trivially_1x1_transpose<Out, In>>, Hook>;

// The shuffled weights' tag comes with this file.
using transpose_ddr =
    transpose<ShflSWeightsTensor, QuantUint8Tensor, &trisk::register_tensor_type<ShflSWeightsTensor>>;

}  // namespace

// Instances of one operator share a name and differ in tensor types, so the name alone does not
// tell them apart.
ZP_REGISTER_OPS(transpose_ddr, transpose<ShflSWeightsTensor_TCM, QuantUint8Tensor_TCM>,
                token_k<ShflSWeightsTensor, QUint8CroutonTensor>, token_k<ShflSWeightsTensor, QUint8CroutonTensor_TCM>,
                token_k<ShflSWeightsTensor_TCM, QUint8CroutonTensor_TCM>, scale<QUint8CroutonTensor>,
                scale<QUint8CroutonTensor_TCM>,
                trisk::op<"q::ConvLayer.opt.conv_scale_from_weights.mobilebert_token_k.finalize",
                          &conv_scale_from_mobilebert_token_k_finalize>);
