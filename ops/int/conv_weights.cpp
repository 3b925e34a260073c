// Sub-byte weight casts and 2-bit weight codes.
#include "ops/int/conv_weights.h"

#include <cstring>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/weight_expand.h"
#include "ops/int/conv_opt_helpers.h"

namespace {

constexpr char kLogFile[] = "conv_weights";

using trisk::conv_opt::bytes_from_origin;
using trisk::conv_opt::origin;
using trisk::ops_int::dims_of;

// Rounds up to whole 128-byte vectors: 0 stays 0, 129 becomes 256.
uint64_t round128(uint64_t n) { return (n + 127) / 128 * 128; }

// The callers test this before their first write, so a refused output is left untouched.
bool fits(Tensor const& out, uint64_t bytes) {
  if (bytes_from_origin(out) >= bytes) return true;
  OPLOG_ERROR("output holds %llu bytes, %llu written", static_cast<unsigned long long>(bytes_from_origin(out)),
              static_cast<unsigned long long>(bytes));
  return false;
}

// The storage bytes of an input: none when a block is missing.
uint64_t input_bytes(Tensor const& in) { return trisk::ops_int::storage_covers_dims(in) ? bytes_from_origin(in) : 0; }

// Mode (element 0) and true depth (element 1) of a parameter tensor.
bool read_params(Int32Tensor const& p, uint32_t* mode, uint32_t* depth, bool need_depth) {
  if (!trisk::conv_opt::has_element(p, need_depth ? 1 : 0)) {
    OPLOG_ERROR("parameter tensor needs %u elements", need_depth ? 2u : 1u);
    return false;
  }
  *mode = trisk::conv_opt::to_u32(trisk::conv_opt::scalar_at(p, 0));
  // Without need_depth the caller's depth keeps its initial value.
  if (need_depth) *depth = trisk::conv_opt::to_u32(trisk::conv_opt::scalar_at(p, 1));
  return true;
}

// One pass over every storage byte.
template <class F>
GraphStatus byte_pass(QuantUint8Tensor& out, QuantUint8Tensor const& in, F f) {
  // Goes by storage order and ignores the extents, so padding bytes are converted too. An n of 0
  // succeeds without a write.
  const uint64_t n = input_bytes(in);
  if (!fits(out, n)) return GraphStatus(255);
  uint8_t const* s = origin(in);
  uint8_t* d = origin(out);
  for (uint64_t i = 0; i < n; ++i) d[i] = f(s[i]);
  return GraphStatus(0);
}

// Every element of the input's extents, to the same coordinates of the output.
template <class F>
GraphStatus element_pass(QuantUint8Tensor& out, QuantUint8Tensor const& in, F f) {
  // The output may be larger than the input in any extent; bytes outside the input's extents keep
  // their old content.
  const auto di = dims_of(in), dout = dims_of(out);
  if (!trisk::ops_int::covers(dout, di) || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(dout, di);
    return GraphStatus(255);
  }
  auto const* s = static_cast<uint8_t const*>(const_cast<QuantUint8Tensor&>(in).raw_data());
  auto* d = static_cast<uint8_t*>(out.raw_data());
  for (uint32_t n = 0; n < di[0]; ++n)
    for (uint32_t h = 0; h < di[1]; ++h)
      for (uint32_t w = 0; w < di[2]; ++w)
        for (uint32_t c = 0; c < di[3]; ++c) {
          // Each side is indexed with its own extents, since the row pitch may differ. For a depth
          // of 3 going into a depth of 4, element 0 of row w = 1 is read at 3 and written at 4.
          const uint64_t i = ((uint64_t{n} * di[1] + h) * di[2] + w) * di[3] + c;
          const uint64_t o = ((uint64_t{n} * dout[1] + h) * dout[2] + w) * dout[3] + c;
          d[o] = f(s[i]);
        }
  return GraphStatus(0);
}

// Sign-extends the low four bits and adds 128; the upper bits are ignored. 7 gives 15 + 120 = 135,
// 8 gives 0 + 120 = 120, and 15 gives 127.
uint8_t int4(uint8_t b) { return static_cast<uint8_t>(((b & 15) ^ 8) + 120); }
// The same for two bits: codes 0, 1, 2, 3 become 128, 129, 126, 127.
uint8_t int2(uint8_t b) { return static_cast<uint8_t>(((b & 3) ^ 2) + 126); }
// The four codes stand for odd levels around 128: after the offset is removed, 0, 1, 2, 3 become
// 129, 131, 125, 127, that is +1, +3, -3, -1. None of them is zero.
uint8_t custom2(uint8_t b, int32_t zp) {
  // The difference may be negative, and the mask still wraps it modulo 4: b = 0 with zp = 1 gives
  // code 3.
  const unsigned c = static_cast<unsigned>(b - zp) & 3;
  return static_cast<uint8_t>(((2 * c & 6) ^ 4) + 125);
}

// A byte holds four 2-bit fields. widen_p moves fields 0 and 2 to the top of the two nibbles,
// while widen_q keeps fields 1 and 3, which are there already. The low two bits of each nibble are
// then 0, so adding 0x22 cannot carry. For x = 0xE4 and add = 0x22, P is 0x80 + 0x22 = 0xA2 and Q
// is 0xC4 + 0x22 = 0xE6.
uint8_t widen_p(uint8_t x, uint8_t add) { return static_cast<uint8_t>(((x & 0x33) << 2) + add); }
uint8_t widen_q(uint8_t x, uint8_t add) { return static_cast<uint8_t>((x & 0xCC) + add); }

// The input's storage rounded up to whole vectors, the tail read as 0.
std::vector<uint8_t> whole_vectors(uint8_t const* s, uint64_t n) {
  std::vector<uint8_t> v(round128(n), 0);
  // The test avoids handing memcpy a pointer that may be null when there is nothing to copy.
  if (n != 0) std::memcpy(v.data(), s, n);
  return v;
}

}  // namespace

GraphStatus castInt4toInt8(QuantUint8Tensor& out, QuantUint8Tensor const& in) { return byte_pass(out, in, int4); }
GraphStatus castInt2toInt8(QuantUint8Tensor& out, QuantUint8Tensor const& in) { return element_pass(out, in, int2); }
GraphStatus castInt2toInt8_v1(QuantUint8Tensor& out, QuantUint8Tensor const& in) { return byte_pass(out, in, int2); }
// The offset comes from the input's own interface; the parameter tensor is not read.
GraphStatus castCustomInt2toInt8(QuantUint8Tensor& out, QuantUint8Tensor const& in, Int32Tensor const&) {
  const int32_t zp = in.interface_offset();
  return element_pass(out, in, [zp](uint8_t b) { return custom2(b, zp); });
}
GraphStatus castCustomInt2toInt8_v1(QuantUint8Tensor& out, QuantUint8Tensor const& in, Int32Tensor const&) {
  const int32_t zp = in.interface_offset();
  return byte_pass(out, in, [zp](uint8_t b) { return custom2(b, zp); });
}

namespace {

// Vector i of the input to vectors 2i (P) and 2i + 1 (Q) of the output.
template <class T>
GraphStatus widen_vectors(T& out, T const& in, uint8_t add, uint32_t clear_depth) {
  // The padded copy makes the length a multiple of 128, so the loops below can read whole vectors
  // without passing the end of the input.
  const auto src = whole_vectors(origin(in), input_bytes(in));
  const uint64_t n = src.size();
  if (!fits(out, 2 * n)) return GraphStatus(255);
  uint8_t* d = origin(out);
  for (uint64_t v = 0; v < n; v += 128)
    for (unsigned k = 0; k < 128; ++k) {
      d[2 * v + k] = widen_p(src[v + k], add);
      d[2 * v + 128 + k] = widen_q(src[v + k], add);
    }
  // The custom levels never widen to 0: the channels from the true depth on
  // in the last input block of every 512-byte tile run are cleared.
  if (clear_depth % 32 != 0) {
    // A 512-byte tile has four rows of eight channels, two nibbles in each of four byte lanes.
    // Depth 45 gives nib = 2, row = 1 and m8 = 5, so tiles 1, 3, 5 and so on are trimmed: row 0
    // stays, row 1 keeps channels 8 to 12, and rows 2 and 3 become 0.
    const uint32_t nib = (clear_depth + 31) / 32, row = (clear_depth % 32) / 8, m8 = clear_depth % 8;
    for (uint64_t t = nib - 1; (t + 1) * 512 <= 2 * n; t += nib) {
      uint8_t* tile = d + t * 512;
      for (unsigned lane = 0; lane < 128; ++lane) {
        const unsigned j = lane % 4;
        uint8_t& b = tile[128 * row + lane];
        // The low nibble of lane j holds channel j of the row and the high nibble channel j + 4.
        // With m8 = 5, all the low nibbles stay, but only lane 0 keeps its high one.
        b = static_cast<uint8_t>((m8 > j ? b & 0x0F : 0) | (m8 > j + 4 ? b & 0xF0 : 0));
      }
      std::memset(tile + 128 * (row + 1), 0, 128 * (3 - row));
    }
  }
  return GraphStatus(0);
}

}  // namespace

// With nothing added, each nibble is the signed 2-bit code times 4: code 3 (-1) becomes 0xC (-4).
// Zero stays zero, so padding needs no clearing.
template <class T>
GraphStatus unpack_weights(T& out, T const& in, Int32Scalar const&) {
  return widen_vectors(out, in, 0, 0);
}

// Mode bit 3 selects the custom levels. Adding 2 to each nibble turns codes 0, 1, 2, 3 into 2, 6,
// -6, -2, twice the levels +1, +3, -3, -1; padding would become 2, which is why the true depth is
// passed on.
template <class T>
GraphStatus unpack_weights_custom(T& out, T const& in, Int32Tensor const& params) {
  uint32_t mode = 0, depth = 0;
  if (!read_params(params, &mode, &depth, true)) return GraphStatus(255);
  if ((mode & 8) == 0) return widen_vectors(out, in, 0, 0);
  return widen_vectors(out, in, 0x22, depth);
}

template <class T>
GraphStatus unpack_weights_impl(T& out, T const& in, Int32Tensor const& params) {
  uint32_t mode = 0, depth = 0;
  if (!read_params(params, &mode, &depth, true)) return GraphStatus(255);
  const uint64_t n = input_bytes(in);
  // Equals twice the input rounded up to whole vectors, as 2048 is itself a multiple of 128. For n
  // = 2200 it is 4096 + 2 * 256 = 4608.
  const uint64_t bytes = 4096 * (n / 2048) + 2 * round128(n % 2048);
  if (!fits(out, bytes)) return GraphStatus(255);
  const bool custom = (mode & 8) != 0;
  // The kernel writes a ragged last vector only as far as the source goes.
  std::vector<uint8_t> src = whole_vectors(origin(in), n);
  uint8_t* d = origin(out);
  if (custom)
    sarn_unpack_custom_weights(d, src.data(), static_cast<int32_t>(src.size()));
  else
    sarn_unpack_weights(d, src.data(), static_cast<int32_t>(src.size()));
  // Below a depth of 32 the tile has only the rows in use, so a multiple of 4 leaves no padding;
  // above 32 only a multiple of 32 does. Depth 0 also leaves here, before nib - 1 and the row
  // count are used.
  if (!custom || !((depth > 32 && depth % 32 != 0) || (depth < 32 && depth % 4 != 0))) return GraphStatus(0);
  // The 8-bit tile view: the last input block of every output block and tap.
  const uint32_t rows = depth > 32 ? 8 : (depth + 3) / 4, nib = depth > 32 ? (depth + 31) / 32 : 1;
  const uint32_t row = (depth % 32) / 4, m4 = depth % 4;
  const uint64_t tile = 128 * uint64_t{rows};
  for (uint64_t t = nib - 1; (t + 1) * tile <= bytes; t += nib) {
    uint8_t* p = d + t * tile;
    for (unsigned lane = 0; lane < 128; ++lane)
      if (lane % 4 >= m4) p[128 * row + lane] = 0;
    if (row + 1 < rows) std::memset(p + 128 * (row + 1), 0, 128 * (rows - row - 1));
  }
  return GraphStatus(0);
}

template <class Out, class W>
GraphStatus pack_4bit_to_2bit_weights(Out& out, W const& in, Int32Tensor const& params) {
  uint32_t mode = 0, depth = 0;
  if (!read_params(params, &mode, &depth, false)) return GraphStatus(255);
  // With either of these mode bits set the op succeeds and leaves the output as it was.
  if ((mode & 0x30) != 0) return GraphStatus(0);
  ZLOG_DEBUG(kLogFile, "%s:552:input size %zu, output size %zu\n", static_cast<size_t>(in.total_storage_elements()),
             static_cast<size_t>(out.total_storage_elements()));
  const uint64_t n = input_bytes(in);
  const uint64_t rest = n % 4096;
  // For n = 4500 the rest is 404 bytes, two started pairs of vectors, so 2048 + 2 * 128 = 2304
  // bytes are written.
  const uint64_t bytes = 2048 * (n / 4096) + 128 * ((rest + 255) / 256);
  if (!fits(out, bytes)) return GraphStatus(255);
  uint8_t const* s = origin(in);
  uint8_t* d = origin(out);
  // Keeps the low two bits of each nibble and puts those of b above those of a: a = 0x21 and b =
  // 0x13 give 0x21 | 0x4C = 0x6D.
  auto pack = [](uint8_t a, uint8_t b) { return static_cast<uint8_t>((a & 0x33) | ((b & 0x33) << 2)); };
  uint64_t i = 0, o = 0;
  // In a whole 4096-byte run the partner of a byte lies 2048 bytes on; in the tail it lies only
  // one vector on.
  for (; i + 4096 <= n; i += 4096, o += 2048)
    for (unsigned j = 0; j < 2048; ++j) d[o + j] = pack(s[i + j], s[i + 2048 + j]);
  // The tail in pairs of vectors, the last pair rounded up with zeros.
  const auto tail = whole_vectors(s + i, rest);
  std::vector<uint8_t> t2 = tail;
  t2.resize((rest + 255) / 256 * 256, 0);
  for (uint64_t k = 0; k < t2.size(); k += 256, o += 128)
    for (unsigned j = 0; j < 128; ++j) d[o + j] = pack(t2[k + j], t2[k + 128 + j]);
  return GraphStatus(0);
}

template <class Out, class Wt>
GraphStatus pack_weights(Out& out, Wt const& in, Int32Scalar const& flags_in) {
  trisk::InterfaceRef ref{};
  void const* fp = trisk::ops_int::element_at(flags_in, 0, 0, 0, 0, &ref);
  const uint32_t flags = trisk::conv_opt::to_u32(ref.read_float(fp)) & 3;
  // Exactly one of the two flag bits may be set. With none, rows 1 and 2 would both be shifted by
  // 4, and with both, by 2.
  if (flags == 0 || flags == 3) {
    OPLOG_ERROR("pack flags %u would put two rows in one field", flags);
    return GraphStatus(255);
  }
  const auto dw = dims_of(in);
  const uint32_t H = dw[0], W = dw[1], D = dw[2], O = dw[3];
  const uint64_t nib = (D + 31) / 32, nob = (O + 31) / 32;
  const uint64_t taps = (flags & 1) ? 1 : uint64_t{H} * W;
  // Rows read per tile: one per started group of four channels.
  uint64_t rows_in = 0;
  // The last input block may have fewer rows than the others. D = 45 gives 8 + 4 = 12 rows, which
  // are then counted for each output block and tap.
  for (uint64_t ib = 0; ib < nib; ++ib) {
    const uint64_t v = D - 32 * ib < 32 ? D - 32 * ib : 32;
    rows_in += (v + 3) / 4;
  }
  rows_in *= nob * taps;
  const uint64_t tiles = nib * nob * taps;
  if (bytes_from_origin(in) < 128 * rows_in) {
    OPLOG_ERROR("weights hold %llu bytes, %llu read", static_cast<unsigned long long>(bytes_from_origin(in)),
                static_cast<unsigned long long>(128 * rows_in));
    return GraphStatus(255);
  }
  // Each tile takes 256 output bytes however few rows it reads.
  if (!fits(out, 256 * tiles)) return GraphStatus(255);
  // Flags 1 put rows 0, 1, 2, 3 at bits 0, 2, 4, 6; flags 2 swap the middle two, so row 1 goes to
  // bit 4 and row 2 to bit 2.
  const unsigned s1 = (flags & 1) ? 2 : 4, s2 = (flags & 2) ? 2 : 4;
  uint8_t const* s = origin(in);
  uint8_t* d = origin(out);
  for (uint64_t t = 0; t < tiles; ++t) {
    // The input block of tile t: innermost without the tap loop of flags bit 0, outermost with it.
    const uint64_t ib = (flags & 1) ? t / nob : t % nib;
    const uint32_t v = static_cast<uint32_t>(D - 32 * ib < 32 ? D - 32 * ib : 32);
    const uint32_t rows = (v + 3) / 4;
    unsigned written = 0;
    // One output vector packs four rows, 16 channels. A block of 20 channels has 5 rows: the first
    // vector takes rows 0 to 3, the second row 4 and three zero rows.
    for (uint32_t g = 0; g < (v + 15) / 16; ++g, ++written, d += 128) {
      uint8_t const* r[4];
      static const uint8_t zero[128] = {};
      // Rows past the block read as zero; taking them from s would pull in the next tile's
      // weights.
      for (unsigned k = 0; k < 4; ++k) r[k] = 4 * g + k < rows ? s + 128 * (4 * g + k) : zero;
      for (unsigned j = 0; j < 128; ++j)
        d[j] = static_cast<uint8_t>((r[0][j] & 3) | ((r[1][j] & 3) << s1) | ((r[2][j] & 3) << s2) |
                                    ((r[3][j] & 3) << 6));
    }
    // A block of 16 channels or fewer fills one vector, and the second is zeroed to keep the tile
    // pitch at 256 bytes.
    for (; written < 2; ++written, d += 128) std::memset(d, 0, 128);
    // The source moves on by the rows present, not by a fixed tile size, so tiles must be visited
    // in storage order.
    s += 128 * rows;
  }
  return GraphStatus(0);
}

#define ZP_CONV_WEIGHTS_T(T)                                                                        \
  template GraphStatus unpack_weights<T>(T&, T const&, Int32Scalar const&);                        \
  template GraphStatus unpack_weights_custom<T>(T&, T const&, Int32Tensor const&);                 \
  template GraphStatus unpack_weights_impl<T>(T&, T const&, Int32Tensor const&);
ZP_CONV_WEIGHTS_T(QuantInt8Tensor_TCM)
#undef ZP_CONV_WEIGHTS_T
#define ZP_CONV_WEIGHTS_W(W)                                                                        \
  template GraphStatus pack_4bit_to_2bit_weights<QuantInt8Tensor, W>(QuantInt8Tensor&, W const&,   \
                                                                     Int32Tensor const&);           \
  template GraphStatus pack_weights<QuantInt8Tensor, W>(QuantInt8Tensor&, W const&, Int32Scalar const&);
ZP_CONV_WEIGHTS_W(SWeightsTensor)
ZP_CONV_WEIGHTS_W(PkSWeightsTensor)
ZP_CONV_WEIGHTS_W(ShflSWeightsTensor)
#undef ZP_CONV_WEIGHTS_W

ZP_REGISTER_OPS(trisk::op<"q::ZELTO_CastInt4ToInt8", &castInt4toInt8>,
                trisk::op<"q::ZELTO_CastInt2ToInt8", &castInt2toInt8>,
                trisk::op<"q::ZELTO_CastInt2ToInt8^010", &castInt2toInt8_v1>,
                trisk::op<"q::ZELTO_CastCustomInt2ToInt8", &castCustomInt2toInt8>,
                trisk::op<"q::ZELTO_CastCustomInt2ToInt8^010", &castCustomInt2toInt8_v1>,
                trisk::op<"q::ConvLayer.v73.opt.unpack_weights", &unpack_weights<QuantInt8Tensor_TCM>>,
                trisk::op<"q::ConvLayer.v73.opt.unpack_weights", &unpack_weights_custom<QuantInt8Tensor_TCM>>,
                trisk::op<"q::ConvLayer.unpack_weights", &unpack_weights_impl<QuantInt8Tensor_TCM>>,
                trisk::op<"q::ConvLayer.pack_weights_4bit_to_2bit",
                          &pack_4bit_to_2bit_weights<QuantInt8Tensor, SWeightsTensor>>,
                trisk::op<"q::ConvLayer.pack_weights_4bit_to_2bit",
                          &pack_4bit_to_2bit_weights<QuantInt8Tensor, PkSWeightsTensor>>,
                trisk::op<"q::ConvLayer.pack_weights_4bit_to_2bit",
                          &pack_4bit_to_2bit_weights<QuantInt8Tensor, ShflSWeightsTensor>>,
                trisk::op<"q::ConvLayer.v73.opt.pack_weights", &pack_weights<QuantInt8Tensor, SWeightsTensor>>,
                trisk::op<"q::ConvLayer.v73.opt.pack_weights", &pack_weights<QuantInt8Tensor, PkSWeightsTensor>>,
                trisk::op<"q::ConvLayer.v73.opt.pack_weights", &pack_weights<QuantInt8Tensor, ShflSWeightsTensor>>);
