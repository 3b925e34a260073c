// Sub-byte weight casts and 2-bit weight codes.
#include "ops/conv_prep/conv_weights.h"

#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"
#include "kernels/include/weight_expand.h"
#include "ops/common/conv_opt_helpers.h"
#include "ops/common/value_tensor.h"

namespace {

// Converts convolution weights between 8-bit, 4-bit, 2-bit, codebook-indexed and block-scaled
// storage. Most routines work on 128-byte vectors in storage order, where a tile is the run of
// vectors for one block of 32 input and 32 output channels; the casts and the reference block
// expansion can go element by element instead. The usual path is to read the parameters, work out
// how much is read and written, refuse with 255 if that does not fit, and then write. The bodies
// with the suffix _v take value tensor types, and the registered templates forward to them so that
// both memory classes share one body.
constexpr char kLogFile[] = "conv_weights";

using trisk::conv_opt::bytes_from_origin;
using trisk::conv_opt::origin;
using trisk::ops_int::dims_of;

// Whole vectors: 0 stays 0, 1 becomes 128 and 129 becomes 256.
uint64_t round128(uint64_t n) { return (n + 127) / 128 * 128; }

// Callers test this before their first write, with the full byte count they are about to produce.
// Space is counted from the first element, not from the start of the storage.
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
  // Testing the highest index that will be read covers the lower one. Without need_depth the
  // caller's depth keeps its value.
  if (!trisk::conv_opt::has_element(p, need_depth ? 1 : 0)) {
    OPLOG_ERROR("parameter tensor needs %u elements", need_depth ? 2u : 1u);
    return false;
  }
  *mode = trisk::conv_opt::to_u32(trisk::conv_opt::scalar_at(p, 0));
  if (need_depth) *depth = trisk::conv_opt::to_u32(trisk::conv_opt::scalar_at(p, 1));
  return true;
}

// One pass over every storage byte.
template <class F>
GraphStatus byte_pass(QuantUint8Tensor& out, QuantUint8Tensor const& in, F f) {
  // Shapes are not compared here, so padding bytes are converted along with the elements. An input
  // with a missing block counts as 0 bytes, and the call then succeeds without writing.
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
  // The output may be larger than the input in an extent; its elements outside the input's extents
  // are left alone.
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
          // Input and output are indexed with their own extents, since their rows may differ in
          // length. With depths 3 and 4, element (0,0,1,0) is read at 3 and written at 4.
          const uint64_t i = ((uint64_t{n} * di[1] + h) * di[2] + w) * di[3] + c;
          const uint64_t o = ((uint64_t{n} * dout[1] + h) * dout[2] + w) * dout[3] + c;
          d[o] = f(s[i]);
        }
  return GraphStatus(0);
}

// Sign-extends the low nibble and moves zero to 128: the xor and the sum map 0 to 128, 15 (that is
// -1) to 127 and 8 (that is -8) to 120. The high nibble is ignored.
uint8_t int4(uint8_t b) { return static_cast<uint8_t>(((b & 15) ^ 8) + 120); }
// The same for two bits: codes 0, 1, 2, 3 become 128, 129, 126, 127.
uint8_t int2(uint8_t b) { return static_cast<uint8_t>(((b & 3) ^ 2) + 126); }
// The four codes stand for odd levels around 128: after the offset is removed, 0, 1, 2, 3 become
// 129, 131, 125, 127, that is +1, +3, -3, -1. The difference is taken modulo 4, so a negative one
// wraps to a valid code.
uint8_t custom2(uint8_t b, int32_t zp) {
  const unsigned c = static_cast<unsigned>(b - zp) & 3;
  return static_cast<uint8_t>(((2 * c & 6) ^ 4) + 125);
}

// A byte holds four 2-bit codes. This one moves the first code of each nibble to the nibble's top
// two bits, and widen_q keeps the second code, which is there already. 0xE4 (codes 0, 1, 2, 3 from
// the bottom) gives 0x80 here and 0xC4 there. The low two bits of each nibble are clear, so an add
// of 0x22 cannot carry.
uint8_t widen_p(uint8_t x, uint8_t add) { return static_cast<uint8_t>(((x & 0x33) << 2) + add); }
uint8_t widen_q(uint8_t x, uint8_t add) { return static_cast<uint8_t>((x & 0xCC) + add); }

// The input's storage rounded up to whole vectors, the tail read as 0.
std::vector<uint8_t> whole_vectors(uint8_t const* s, uint64_t n) {
  // The copy lets callers read full vectors where the input ends inside one. An empty input skips
  // memcpy, which must not be given a null pointer even for 0 bytes.
  std::vector<uint8_t> v(round128(n), 0);
  if (n != 0) std::memcpy(v.data(), s, n);
  return v;
}

}  // namespace

GraphStatus castInt4toInt8(QuantUint8Tensor& out, QuantUint8Tensor const& in) { return byte_pass(out, in, int4); }
// Goes by coordinates, so the output's extents may differ from the input's; the _v1 form below
// converts the storage as one run of bytes.
GraphStatus castInt2toInt8(QuantUint8Tensor& out, QuantUint8Tensor const& in) { return element_pass(out, in, int2); }
GraphStatus castInt2toInt8_v1(QuantUint8Tensor& out, QuantUint8Tensor const& in) { return byte_pass(out, in, int2); }
GraphStatus castCustomInt2toInt8(QuantUint8Tensor& out, QuantUint8Tensor const& in, Int32Tensor const&) {
  // The zero point comes from the input's own quantization; the parameter tensor is not read.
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
  // n is the rounded size, so the output must have room for twice the rounded input, not twice the
  // bytes given.
  const auto src = whole_vectors(origin(in), input_bytes(in));
  const uint64_t n = src.size();
  if (!fits(out, 2 * n)) return GraphStatus(255);
  uint8_t* d = origin(out);
  for (uint64_t v = 0; v < n; v += 128)
    for (unsigned k = 0; k < 128; ++k) {
      // The byte at v + k widens into the same lane of two neighbouring vectors: input vector 1,
      // at 128, fills output bytes 256 to 511.
      d[2 * v + k] = widen_p(src[v + k], add);
      d[2 * v + 128 + k] = widen_q(src[v + k], add);
    }
  // The custom levels never widen to 0: the channels from the true depth on
  // in the last input block of every 512-byte tile run are cleared.
  if (clear_depth % 32 != 0) {
    // A 4-bit tile has four rows of eight channels, and a lane's byte holds channel j in its low
    // nibble and j + 4 in its high one. Depth 45 gives nib = 2, row = 1 and m8 = 5: 13 channels
    // are live in the last block, so row 1 keeps its first five and rows 2 and 3 are cleared.
    const uint32_t nib = (clear_depth + 31) / 32, row = (clear_depth % 32) / 8, m8 = clear_depth % 8;
    // Visits the last of each run of nib tiles, for depth 45 the tiles 1, 3, 5 and so on. A tile
    // that the output does not hold completely is not touched.
    for (uint64_t t = nib - 1; (t + 1) * 512 <= 2 * n; t += nib) {
      uint8_t* tile = d + t * 512;
      for (unsigned lane = 0; lane < 128; ++lane) {
        const unsigned j = lane % 4;
        uint8_t& b = tile[128 * row + lane];
        // With m8 = 5 all low nibbles stay, and a high nibble stays where j = 0. With m8 = 0 the
        // whole row is cleared, as it starts past the last channel.
        b = static_cast<uint8_t>((m8 > j ? b & 0x0F : 0) | (m8 > j + 4 ? b & 0xF0 : 0));
      }
      std::memset(tile + 128 * (row + 1), 0, 128 * (3 - row));
    }
  }
  return GraphStatus(0);
}

}  // namespace

template <class T>
GraphStatus unpack_weights_v(T& out, T const& in, Int32Scalar const&) {
  // Plain codes: a zero code widens to a zero nibble, so padding needs no clearing and a depth of
  // 0 turns that step off.
  return widen_vectors(out, in, 0, 0);
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class T>
[[gnu::used]] GraphStatus unpack_weights(T& out, T const& in, Int32Scalar const& a2) {
  return unpack_weights_v<trisk::value_tensor_t<T>>(out, in, a2);
}

template <class T>
GraphStatus unpack_weights_custom_v(T& out, T const& in, Int32Tensor const& params) {
  uint32_t mode = 0, depth = 0;
  // Both parameters are demanded even when the mode does not use the depth, so a one-element
  // tensor is refused in either mode.
  if (!read_params(params, &mode, &depth, true)) return GraphStatus(255);
  if ((mode & 8) == 0) return widen_vectors(out, in, 0, 0);
  // Adding 2 to each nibble turns the codes 0, 1, 2, 3 into 2, 6, -6, -2 as signed nibbles, twice
  // the levels that custom2 gives. None of them is zero, hence the true depth for clearing the
  // padding.
  return widen_vectors(out, in, 0x22, depth);
}
template <class T>
[[gnu::used]] GraphStatus unpack_weights_custom(T& out, T const& in, Int32Tensor const& params) {
  return unpack_weights_custom_v<trisk::value_tensor_t<T>>(out, in, params);
}

template <class T>
GraphStatus unpack_weights_impl_v(T& out, T const& in, Int32Tensor const& params) {
  uint32_t mode = 0, depth = 0;
  if (!read_params(params, &mode, &depth, true)) return GraphStatus(255);
  const uint64_t n = input_bytes(in);
  // Two output bytes per input byte, with the tail in whole vectors: n = 2100 gives 4096 + 2 * 128
  // = 4352.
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
  // Clearing is for custom codes alone. Above 32 channels a tile has eight rows and is ragged when
  // the depth is not a multiple of 32; below 32 it has just the rows it needs, so it is ragged
  // only when its last row of four channels is partly filled. A depth of exactly 32 has no
  // padding.
  if (!custom || !((depth > 32 && depth % 32 != 0) || (depth < 32 && depth % 4 != 0))) return GraphStatus(0);
  // The 8-bit tile view: the last input block of every output block and tap.
  const uint32_t rows = depth > 32 ? 8 : (depth + 3) / 4, nib = depth > 32 ? (depth + 31) / 32 : 1;
  // The first padded channel: its row in the tile and its place among the four channels of that
  // row. Depth 70 gives nib = 3, row = 1 and m4 = 2, so in tiles 2, 5, 8 two of every four lanes
  // of row 1 are cleared, then rows 2 to 7.
  const uint32_t row = (depth % 32) / 4, m4 = depth % 4;
  const uint64_t tile = 128 * uint64_t{rows};
  for (uint64_t t = nib - 1; (t + 1) * tile <= bytes; t += nib) {
    uint8_t* p = d + t * tile;
    for (unsigned lane = 0; lane < 128; ++lane)
      if (lane % 4 >= m4) p[128 * row + lane] = 0;
    // Short tiles, those for depths below 32, end with the ragged row, so nothing remains to clear
    // after it.
    if (row + 1 < rows) std::memset(p + 128 * (row + 1), 0, 128 * (rows - row - 1));
  }
  return GraphStatus(0);
}
template <class T>
[[gnu::used]] GraphStatus unpack_weights_impl(T& out, T const& in, Int32Tensor const& params) {
  return unpack_weights_impl_v<trisk::value_tensor_t<T>>(out, in, params);
}

template <class Out, class W>
GraphStatus pack_4bit_to_2bit_weights_v(Out& out, W const& in, Int32Tensor const& params) {
  uint32_t mode = 0, depth = 0;
  if (!read_params(params, &mode, &depth, false)) return GraphStatus(255);
  // Either of these mode bits skips the packing: the call succeeds and the output keeps its
  // contents.
  if ((mode & 0x30) != 0) return GraphStatus(0);
  ZLOG_DEBUG(kLogFile, "%s:552:input size %zu, output size %zu\n", static_cast<size_t>(in.total_storage_elements()),
             static_cast<size_t>(out.total_storage_elements()));
  const uint64_t n = input_bytes(in);
  const uint64_t rest = n % 4096;
  // Half the input, with a started pair of tail vectors counted in full: n = 4396 leaves a rest of
  // 300 and needs 2048 + 2 * 128 = 2304 bytes.
  const uint64_t bytes = 2048 * (n / 4096) + 128 * ((rest + 255) / 256);
  if (!fits(out, bytes)) return GraphStatus(255);
  uint8_t const* s = origin(in);
  uint8_t* d = origin(out);
  // Keeps the low two bits of each nibble, a's codes below b's: 0x21 and 0x13 give 0x21 | 0x4C =
  // 0x6D.
  auto pack = [](uint8_t a, uint8_t b) { return static_cast<uint8_t>((a & 0x33) | ((b & 0x33) << 2)); };
  uint64_t i = 0, o = 0;
  // In a full 4096-byte block the two sources lie 2048 bytes apart, in the tail below only 128, so
  // the pairing depends on where the last full block ends.
  for (; i + 4096 <= n; i += 4096, o += 2048)
    for (unsigned j = 0; j < 2048; ++j) d[o + j] = pack(s[i + j], s[i + 2048 + j]);
  // The tail in pairs of vectors, the last pair rounded up with zeros.
  auto at = [&](uint64_t k) { return k < rest ? s[i + k] : uint8_t{0}; };
  // For a rest of 300 the second pass takes 44 real bytes as its first source; the rest of that
  // vector and its whole partner read as 0.
  for (uint64_t k = 0; k < rest; k += 256, o += 128)
    for (unsigned j = 0; j < 128; ++j) d[o + j] = pack(at(k + j), at(k + 128 + j));
  return GraphStatus(0);
}
template <class Out, class W>
[[gnu::used]] GraphStatus pack_4bit_to_2bit_weights(Out& out, W const& in, Int32Tensor const& params) {
  return pack_4bit_to_2bit_weights_v<trisk::value_tensor_t<Out>, trisk::value_tensor_t<W>>(out, in, params);
}

template <class Out, class Wt>
GraphStatus pack_weights_v(Out& out, Wt const& in, Int32Scalar const& flags_in) {
  trisk::InterfaceRef ref{};
  void const* fp = trisk::ops_int::element_at(flags_in, 0, 0, 0, 0, &ref);
  const uint32_t flags = trisk::conv_opt::to_u32(ref.read_float(fp)) & 3;
  // The two bits choose the field positions of rows 1 and 2, and exactly one must be set: with 0
  // both rows would be shifted by 4, with 3 both by 2.
  if (flags == 0 || flags == 3) {
    OPLOG_ERROR("pack flags %u would put two rows in one field", flags);
    return GraphStatus(255);
  }
  const auto dw = dims_of(in);
  const uint32_t H = dw[0], W = dw[1], D = dw[2], O = dw[3];
  const uint64_t nib = (D + 31) / 32, nob = (O + 31) / 32;
  // With bit 0 a single tap is packed, whatever the kernel's height and width.
  const uint64_t taps = (flags & 1) ? 1 : uint64_t{H} * W;
  // Rows read per tile: one per started group of four channels.
  uint64_t rows_in = 0;
  for (uint64_t ib = 0; ib < nib; ++ib) {
    // The last block may be short, and its unused rows are absent from the input: D = 70 gives
    // blocks of 32, 32 and 6 channels and so 8 + 8 + 2 = 18 rows.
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
  // A tile always takes two output vectors, 16 channels each, even when its input block has 16
  // channels or fewer.
  if (!fits(out, 256 * tiles)) return GraphStatus(255);
  // Rows 0 and 3 sit at bits 0 and 6 in both forms; rows 1 and 2 change places. Codes 1, 2, 3, 1
  // pack to 0x79 with flag 1 and to 0x6D with flag 2.
  const unsigned s1 = (flags & 1) ? 2 : 4, s2 = (flags & 2) ? 2 : 4;
  uint8_t const* s = origin(in);
  uint8_t* d = origin(out);
  for (uint64_t t = 0; t < tiles; ++t) {
    // The input block of tile t: innermost without the tap loop of flags bit 0, outermost with it.
    const uint64_t ib = (flags & 1) ? t / nob : t % nib;
    const uint32_t v = static_cast<uint32_t>(D - 32 * ib < 32 ? D - 32 * ib : 32);
    const uint32_t rows = (v + 3) / 4;
    unsigned written = 0;
    for (uint32_t g = 0; g < (v + 15) / 16; ++g, ++written, d += 128) {
      uint8_t const* r[4];
      static const uint8_t zero[128] = {};
      // Rows beyond the block's channels are taken from a zero vector. Reading on from s would
      // pull in the next tile, because short tiles are stored without gaps.
      for (unsigned k = 0; k < 4; ++k) r[k] = 4 * g + k < rows ? s + 128 * (4 * g + k) : zero;
      for (unsigned j = 0; j < 128; ++j)
        d[j] = static_cast<uint8_t>((r[0][j] & 3) | ((r[1][j] & 3) << s1) | ((r[2][j] & 3) << s2) |
                                    ((r[3][j] & 3) << 6));
    }
    for (; written < 2; ++written, d += 128) std::memset(d, 0, 128);
    // The input moves by the rows really present, while the output has moved by two vectors.
    s += 128 * rows;
  }
  return GraphStatus(0);
}
template <class Out, class Wt>
[[gnu::used]] GraphStatus pack_weights(Out& out, Wt const& in, Int32Scalar const& flags_in) {
  return pack_weights_v<trisk::value_tensor_t<Out>, trisk::value_tensor_t<Wt>>(out, in, flags_in);
}

namespace {

// Parameter element k as an unsigned integer; false (logged) when missing.
bool param(Tensor const& t, unsigned k, uint32_t* v) {
  if (!trisk::conv_opt::has_element(t, k)) {
    OPLOG_ERROR("parameter tensor needs %u elements", k + 1);
    return false;
  }
  *v = trisk::conv_opt::to_u32(trisk::conv_opt::scalar_at(t, k));
  return true;
}

// This slice's share [first, end) of `total` rows.
void share(trisk::OsS oss, uint64_t total, uint64_t* first, uint64_t* end) {
  // A slice count of 0 is treated as 1. Shares are rounded up, so later slices may get less or
  // nothing: 10 rows over 4 slices give 0-3, 3-6, 6-9 and 9-10, and 2 rows leave slices 2 and 3
  // with an empty range, which callers must test for.
  const uint64_t n = oss.slice_count() == 0 ? 1 : oss.slice_count(), w = oss.slice_number();
  const uint64_t c = (total + n - 1) / n;
  *first = w * c < total ? w * c : total;
  *end = (w + 1) * c < total ? (w + 1) * c : total;
}

// The 512 six-bit indices of a chunk's 384 packed bytes.
void decode_indices(uint8_t const* x, unsigned* I) {
  // The reverse of the packing in compress_vector_quant_vals_ref: three 128-byte rows with an
  // index in the low six bits of each byte.
  uint8_t const *x0 = x, *x1 = x + 128, *x2 = x + 256;
  for (unsigned j = 0; j < 64; ++j) {
    I[j] = x0[2 * j] & 63;
    I[64 + j] = x0[2 * j + 1] & 63;
    I[128 + j] = x1[2 * j] & 63;
    I[192 + j] = x1[2 * j + 1] & 63;
    I[256 + j] = x2[2 * j] & 63;
    I[320 + j] = x2[2 * j + 1] & 63;
    // The remaining 128 indices are put together from the top two bits of the three rows, lowest
    // piece first: pieces 1, 3 and 2 give 1 + 12 + 32 = 45.
    I[384 + j] = (x0[2 * j] >> 6) | (x1[2 * j] >> 6) << 2 | (x2[2 * j] >> 6) << 4;
    I[448 + j] = (x0[2 * j + 1] >> 6) | (x1[2 * j + 1] >> 6) << 2 | (x2[2 * j + 1] >> 6) << 4;
  }
}

// Whether the storage of a byte tensor holds every element of its extents (the
// layouts' offsets grow with each coordinate, so the last element decides).
bool covers_elements(Tensor const& t) {
  const auto d = dims_of(t);
  // Tested before the last coordinates are formed, since an extent of 0 would make one of them -1.
  if (trisk::ops_int::count_of(d) == 0) return true;
  auto const* base = static_cast<uint8_t const*>(const_cast<Tensor&>(t).raw_data());
  if (base == nullptr) return false;
  long idx[4] = {static_cast<long>(d[0] - 1), static_cast<long>(d[1] - 1), static_cast<long>(d[2] - 1),
                 static_cast<long>(d[3] - 1)};
  auto const* last = static_cast<uint8_t const*>(t.element_addr(4, idx, nullptr));
  auto const* first = origin(t);
  return first >= base && last >= first &&
         static_cast<uint64_t>(last - base) < t.total_storage_bytes();
}

}  // namespace

template <class Out, class In, class CB>
GraphStatus expand_vector_quant_to_pc_int8_weights_sarn_v(Out& out, In const& in, CB const& codebook,
                                                        Tensor const& params, trisk::OsS oss) {
  constexpr bool shuffled = std::is_same_v<typename Out::layout, Ldefs::shuffledWeights_8>;
  uint32_t go = 0, gd = 0, n_og = 0, n_dg = 0;
  // Element 3 is asked for first, so a tensor that is too short is reported with the full number
  // of elements needed.
  if (!param(params, 3, &n_dg) || !param(params, 0, &go) || !param(params, 1, &gd) || !param(params, 2, &n_og))
    return GraphStatus(255);
  if (go == 0 || gd == 0 || go % 32 != 0 || gd % 32 != 0) {
    OPLOG_ERROR("group sizes %u, %u are not multiples of 32", go, gd);
    return GraphStatus(255);
  }
  const auto od = dims_of(out);
  const uint64_t D = od[2], O = od[3];
  // One codebook record per pair of output and depth group. These entries have no count behind
  // them, so a record is 64 values: the form shuffle_codebook_ref writes.
  const uint64_t records = uint64_t{n_og} * n_dg;
  const uint64_t out_bytes = bytes_from_origin(out), in_bytes = bytes_from_origin(in);
  // Every chunk of every slice must lie inside the tensors before any is written.
  uint64_t out_end = 0;
  if (shuffled) {
    // The shuffled expansion fills consecutive chunks, so their number alone gives the end.
    out_end = uint64_t{n_dg} * (gd / 32) * n_og * (go / 32) * 1024;
  } else if (records != 0) {
    // Packed chunks are placed by the output's depth D, so the end is that of the last chunk. For
    // D = 64 and two by two groups of 32, it starts at 32 * 64 + 32 * 32 = 3072 and ends at 4096.
    // The test for records keeps the n - 1 terms from wrapping at 0.
    const uint64_t o_last = uint64_t{n_og - 1} * go + go - 32, i_last = uint64_t{n_dg - 1} * gd + (gd - 1) / 32 * 32;
    out_end = o_last * D + 32 * i_last + 1024;
  }
  // An expanded chunk of 1,024 bytes comes from 384 bytes of indices. The test covers the work of
  // all slices, so each of them comes to the same verdict.
  if (records != 0 && (out_end > out_bytes || out_end / 1024 * 384 > in_bytes ||
                       !trisk::ops_int::storage_covers_dims(codebook) ||
                       codebook.total_storage_elements() < 64 * records)) {
    OPLOG_ERROR("%u x %u groups do not fit the weights, the indices or the codebook", n_dg, n_og);
    return GraphStatus(255);
  }
  uint64_t first = 0, end = 0;
  // The work is divided by depth groups; a slice left without one returns with success.
  share(oss, n_dg, &first, &end);
  if (first >= end) return GraphStatus(0);
  auto const* table = static_cast<uint16_t const*>(const_cast<CB&>(codebook).raw_data());
  uint8_t* dst = origin(out);
  uint8_t const* src = origin(in);
  if constexpr (shuffled) {
    // Input blocks are outermost in the shuffled order, so the slice's chunks are contiguous and
    // begin after the earlier depth groups. The offset is a multiple of 1,024, which makes the
    // scaling by 3/8 exact.
    const uint64_t at = O * gd * first;
    // The records start at first * n_og because output groups run fastest in this layout's
    // codebook. Each packed argument carries the depth-side number in its upper 16 bits and the
    // output-side number in the lower.
    expand_vq_shffldweights_s8(reinterpret_cast<int8_t*>(dst + at), src + at / 8 * 3,
                               reinterpret_cast<uint8_t const*>(table + 64 * first * n_og),
                               static_cast<uint32_t>((end - first) << 16) | n_og, ((gd / 32) << 16) | (go / 32),
                               static_cast<int32_t>(end - first));
  } else {
    unsigned I[512];
    // In the packed order a slice's depth groups are scattered over the output blocks, so each
    // slice visits all output groups but only its own range of gi.
    for (uint32_t gx = 0; gx < n_og; ++gx)
      for (uint64_t gi = first; gi < end; ++gi) {
        // Depth groups run fastest in the packed codebook, the same record order that
        // gen_codebook_ref uses for this layout.
        uint16_t const* rec = table + (uint64_t{gx} * n_dg + gi) * 64;
        for (uint32_t b = 0; b < go / 32; ++b)
          for (uint32_t a = 0; a < (gd + 31) / 32; ++a) {
            const uint64_t o0 = uint64_t{gx} * go + 32 * b, i0 = gi * gd + 32 * a, at = o0 * D + 32 * i0;
            decode_indices(src + at / 8 * 3, I);
            for (unsigned n = 0; n < 512; ++n) {
              // Translates an index into the interleaved record: entries 0 to 31 are at even
              // places, 32 to 63 at odd ones, so index 5 is read at 10 and index 40 at 17.
              const unsigned e = I[n], pos = e < 32 ? 2 * e : 2 * (e - 32) + 1;
              dst[at + 2 * n] = static_cast<uint8_t>(rec[pos]);
              dst[at + 2 * n + 1] = static_cast<uint8_t>(rec[pos] >> 8);
            }
          }
      }
  }
  return GraphStatus(0);
}
template <class Out, class In, class CB>
[[gnu::used]] GraphStatus expand_vector_quant_to_pc_int8_weights_sarn(Out& out, In const& in, CB const& codebook,
                                                                      Tensor const& params, trisk::OsS oss) {
  return expand_vector_quant_to_pc_int8_weights_sarn_v<trisk::value_tensor_t<Out>, trisk::value_tensor_t<In>,
                                                       trisk::value_tensor_t<CB>>(out, in, codebook, params, oss);
}

template <class Out, class In, class M>
GraphStatus expand_block_quant_to_pc_int8_weights_sarn_v(Out& out, In const& in, M const& multipliers,
                                                       Tensor const& params, trisk::OsS oss) {
  constexpr bool shuffled = std::is_same_v<typename Out::layout, Ldefs::shuffledWeights_8>;
  uint32_t B = 0, E = 0;
  if (!param(params, 3, &B) || !param(params, 0, &E)) return GraphStatus(255);
  // The output depth is rounded up to whole 32-channel blocks, as storage is sized in them.
  const uint64_t O = dims_of(out)[3], O32 = (O + 31) / 32 * 32;
  // In the row walk, a row is one block of B input channels for 32 outputs. The other form, for
  // shuffled weights with the remaining block sizes, takes all outputs in one row; that is why it
  // also wants an output depth in multiples of 32.
  const bool row_walk = !shuffled || B == 16 || B == 32;
  if (B == 0 || B % (row_walk ? 8 : 32) != 0 || (!row_walk && O % 32 != 0)) {
    OPLOG_ERROR("block size %u with %llu output channels is not one the expansion handles", B,
                static_cast<unsigned long long>(O));
    return GraphStatus(255);
  }
  // A 32-bit row count: a 16-bit one would make 32,768 rows or more write nothing.
  const uint64_t rows = row_walk ? uint64_t{E} * (O32 / 32) : E;
  // For O = 64, B = 16 and E = 4 the row walk has 8 rows of 512 output bytes and 32 multipliers
  // each: 4,096 bytes written from 2,048 bytes of 4-bit weights and 256 multipliers.
  const uint64_t out_row = row_walk ? 32 * uint64_t{B} : O32 * B, mult_row = row_walk ? 32 : O32;
  if (rows * out_row > bytes_from_origin(out) || rows * out_row / 2 > bytes_from_origin(in) ||
      rows * mult_row > bytes_from_origin(multipliers)) {
    OPLOG_ERROR("%llu rows of block %u do not fit the weights or the multipliers", static_cast<unsigned long long>(rows),
                B);
    return GraphStatus(255);
  }
  uint64_t first = 0, end = rows;
  // Only the shuffled layout divides its rows among slices. The size test comes earlier, so slices
  // without work still report tensors that do not fit.
  if (shuffled) {
    share(oss, rows, &first, &end);
  } else if (oss.slice_number() != 0) {
    return GraphStatus(0);  // not divided: slice 0 does all rows
  }
  if (first >= end) return GraphStatus(0);
  // All three pointers advance by the same number of rows, each with its own row size; the input's
  // is half the output's.
  auto* dst = reinterpret_cast<int8_t*>(origin(out) + first * out_row);
  uint8_t const* src = origin(in) + first * out_row / 2;
  uint8_t const* m = origin(multipliers) + first * mult_row;
  if (row_walk)
    expand_bq_pkweights_s8(dst, src, m, 32, static_cast<int32_t>(end - first), static_cast<int32_t>(B));
  else
    expand_bq_shflweights_s8(dst, src, m, static_cast<int32_t>(O), static_cast<int32_t>(end - first),
                             static_cast<int32_t>(B));
  return GraphStatus(0);
}
template <class Out, class In, class M>
[[gnu::used]] GraphStatus expand_block_quant_to_pc_int8_weights_sarn(Out& out, In const& in, M const& multipliers,
                                                                     Tensor const& params, trisk::OsS oss) {
  return expand_block_quant_to_pc_int8_weights_sarn_v<trisk::value_tensor_t<Out>, trisk::value_tensor_t<In>,
                                                      trisk::value_tensor_t<M>>(out, in, multipliers, params, oss);
}

template <class Out, class In, class M>
GraphStatus expand_block_quant_to_pc_int8_weights_v(Out& out, In const& in, M const& multipliers, Tensor const& params) {
  // Walks the elements by coordinates through element_addr, so one body serves the layouts it is
  // instantiated for.
  uint32_t B = 0;
  if (!param(params, 3, &B)) return GraphStatus(255);
  const auto di = dims_of(in), dm = dims_of(multipliers);
  if (B == 0) {
    OPLOG_ERROR("block size 0");
    return GraphStatus(255);
  }
  // The multipliers need one entry along the input depth per started block: 70 channels with B =
  // 32 need 69 / 32 + 1 = 3. The separate test for a depth of 0 keeps the subtraction from
  // wrapping.
  if (!trisk::ops_int::covers(dims_of(out), di) || !covers_elements(in) || !covers_elements(out) ||
      !covers_elements(multipliers) || dm[0] < di[0] || dm[1] < di[1] ||
      (di[2] != 0 && dm[2] < (di[2] - 1) / B + 1) || dm[3] < di[3]) {
    OPLOG_ERROR("weights %ux%ux%ux%u do not fit the output or the multipliers of block %u", di[0], di[1], di[2], di[3],
                B);
    return GraphStatus(255);
  }
  const int32_t zin = in.interface_offset(), zout = out.interface_offset();
  for (uint32_t h = 0; h < di[0]; ++h)
    for (uint32_t w = 0; w < di[1]; ++w)
      for (uint32_t c = 0; c < di[2]; ++c)
        for (uint32_t o = 0; o < di[3]; ++o) {
          long idx[4] = {static_cast<long>(h), static_cast<long>(w), static_cast<long>(c), static_cast<long>(o)};
          // The B input channels of a block share one multiplier, chosen by c / B.
          long midx[4] = {static_cast<long>(h), static_cast<long>(w), static_cast<long>(c / B), static_cast<long>(o)};
          int32_t v = *static_cast<uint8_t const*>(in.element_addr(4, idx, nullptr)) - zin;
          // Extends the nibble's sign within the low byte. That is enough because just the low
          // byte of the result is kept: 8 becomes 0xF8, and 50 * 248 = 12,400 ends in 0x70, the
          // same as -400.
          if (v & 8) v |= 0xF0;
          const int32_t s = *static_cast<uint8_t const*>(multipliers.element_addr(4, midx, nullptr));
          // The low byte, no saturation: -400 is stored as 0x70.
          *static_cast<uint8_t*>(out.element_addr(4, idx, nullptr)) =
              static_cast<uint8_t>(static_cast<uint32_t>(zout) + static_cast<uint32_t>(s) * static_cast<uint32_t>(v));
        }
  return GraphStatus(0);
}
template <class Out, class In, class M>
[[gnu::used]] GraphStatus expand_block_quant_to_pc_int8_weights(Out& out, In const& in, M const& multipliers,
                                                                Tensor const& params) {
  return expand_block_quant_to_pc_int8_weights_v<trisk::value_tensor_t<Out>, trisk::value_tensor_t<In>,
                                                 trisk::value_tensor_t<M>>(out, in, multipliers, params);
}

template <class Out, class In>
GraphStatus pack_to_grpconvweights_v(Out& out, In const& src, Tensor const& group_word, Tensor const& mode_word) {
  uint32_t gw = 0, mw = 0;
  if (!param(group_word, 0, &gw) || !param(mode_word, 0, &mw)) return GraphStatus(255);
  // The group width is a five-bit field of the group word, so g is at most 31 and a group's 4 * g
  // lanes fit a 128-byte vector. The mode is the low two bits of its word.
  const uint32_t g = (gw >> 8) & 31, m = mw & 3;
  const auto d = dims_of(src);
  const uint32_t H = d[0], W = d[1], I = d[2], O = d[3];
  // The distance in rows between the sources of neighbouring groups. For g = 8 it is 2 rows in
  // mode 0, or in mode 1 with a width of at most 4, and 4 rows otherwise.
  const uint32_t s = (m == 0 || (m == 1 && W <= 4)) ? g / 4 : g / 2;
  if (g == 0) return GraphStatus(0);
  // One walk counts the rows read and written, a second one writes them.
  auto walk = [&](bool write, uint64_t* rows_out, uint64_t* rows_in) {
    // Counting and writing share this one walk, so the sizes that are checked are those of the
    // real access pattern. The counting pass does not read the weights.
    uint8_t const* base = origin(src);
    uint8_t* dst = write ? origin(out) : nullptr;
    uint64_t pos = 0, written = 0, max_read = 0;
    for (uint32_t ob = 0; ob < O; ob += 32)
      for (uint64_t tap = 0; tap < uint64_t{H} * W; ++tap) {
        const uint64_t start = pos;
        uint64_t last = start;
        bool used = false;
        for (uint32_t p = 0; p < g; p += 4, ++pos) {
          // No further group begins at this offset, so no row is produced; pos still moves on
          // through the loop header.
          if (p + g >= I) continue;
          uint8_t V[128];
          bool zero[128];
          if (write) std::memcpy(V, base + 128 * pos, 128);
          // The mask marks the lanes of one group, four bytes per output channel. It starts on
          // group 0, whose lanes V already holds from its own row.
          for (unsigned b = 0; b < 128; ++b) zero[b] = b < 4 * g;
          used = true;
          last = pos > last ? pos : last;
          uint64_t k = 1;
          for (uint32_t c = p + g, j = 0; c < I; ++j) {
            const uint32_t stop = 32 * (j + 1) < I ? 32 * (j + 1) : I;
            for (; c < stop; c += g, ++k) {
              bool rot[128];
              // The mask moves on by one group before each merge. With g = 8 the first merge
              // replaces bytes 32 to 63 from row pos + s, the next one bytes 64 to 95 from row pos
              // + 2 * s, and past 128 it wraps to the start.
              for (unsigned b = 0; b < 128; ++b) rot[(b + 4 * g) % 128] = zero[b];
              std::memcpy(zero, rot, sizeof zero);
              const uint64_t row = pos + k * s;
              last = row > last ? row : last;
              if (write)
                for (unsigned b = 0; b < 128; ++b)
                  if (zero[b]) V[b] = base[128 * row + b];
            }
            if (write) std::memcpy(dst + 128 * written, V, 128);
            ++written;
          }
        }
        // The next tap starts after the last row this one used.
        pos = used ? last + 1 : start;
        // Keeps the furthest row over all taps, which is what the input must hold.
        max_read = used && last + 1 > max_read ? last + 1 : max_read;
      }
    *rows_out = written;
    *rows_in = max_read;
  };
  uint64_t rows_out = 0, rows_in = 0;
  // The dry run sets the counts for the test below; writing starts once both tensors are known to
  // be large enough.
  walk(false, &rows_out, &rows_in);
  if (128 * rows_in > bytes_from_origin(src) || 128 * rows_out > bytes_from_origin(out)) {
    OPLOG_ERROR("group width %u reads %llu rows and writes %llu, beyond the weights", g,
                static_cast<unsigned long long>(rows_in), static_cast<unsigned long long>(rows_out));
    return GraphStatus(255);
  }
  walk(true, &rows_out, &rows_in);
  return GraphStatus(0);
}
template <class Out, class In>
[[gnu::used]] GraphStatus pack_to_grpconvweights(Out& out, In const& src, Tensor const& group_word,
                                                 Tensor const& mode_word) {
  return pack_to_grpconvweights_v<trisk::value_tensor_t<Out>, trisk::value_tensor_t<In>>(out, src, group_word,
                                                                                         mode_word);
}

template <class Out, class In>
GraphStatus decompress_weights_v(Out& out, In const& stream, Tensor const& descriptor, Int32Scalar const& post_shift) {
  uint32_t desc = 0;
  if (!param(descriptor, 0, &desc)) return GraphStatus(255);
  // The bits per weight, from a three-bit field, so at most 7. Below 2 nothing is read from the
  // stream, and the output keeps its bytes apart from the shift at the end.
  const uint32_t k = (desc >> 14) & 7;
  const uint64_t n = out.total_storage_bytes(), V = n / 128;
  // Written from the first element: its pads must leave room for V vectors.
  if (V * 128 > bytes_from_origin(out)) {
    OPLOG_ERROR("weights output holds %llu bytes from its first element, %llu written",
                static_cast<unsigned long long>(bytes_from_origin(out)), static_cast<unsigned long long>(V * 128));
    return GraphStatus(255);
  }
  // Eight output vectors come from k input vectors, rounded up at the end: 10 vectors of 3 bits
  // need 30 / 8, so 4.
  const uint64_t in_vectors = k >= 2 ? (V * k + 7) / 8 : 0;
  if (in_vectors * 128 > input_bytes(stream)) {
    OPLOG_ERROR("stream of %llu bytes holds fewer than the %llu vectors of %llu %u-bit vectors",
                static_cast<unsigned long long>(input_bytes(stream)), static_cast<unsigned long long>(in_vectors),
                static_cast<unsigned long long>(V), k);
    return GraphStatus(255);
  }
  uint8_t* d = origin(out);
  uint8_t const* s = origin(stream);
  if (k >= 2) {
    for (uint64_t v = 0; v < V; ++v) {
      const uint64_t group = v / 8;
      // Vector j of its group of eight has its field k * j bits into each lane. For k = 3 and j =
      // 2 that is bit 6 of the first vector, counted from the top.
      const unsigned j = static_cast<unsigned>(v % 8), o = k * j, i = o / 8, r = o % 8;
      uint8_t const* b0 = s + group * k * 128 + uint64_t{i} * 128;
      uint8_t* dst = d + v * 128;
      for (unsigned L = 0; L < 128; ++L) {
        unsigned field;
        // The field lies within one byte and is cut out from the top: with k = 3, j = 0 takes the
        // top three bits and j = 1 the next three.
        if (r + k <= 8) {
          field = (b0[L] >> (8 - r - k)) & ((1u << k) - 1);
        } else {
          // Straddling: the low bits from b_i, the high bits from the top of b_(i+1).
          const unsigned lo_bits = 8 - r, hi_bits = r + k - 8;
          // For k = 3 and j = 2, the last two bits of the first byte are the low part, and the top
          // bit of the next byte becomes bit 2. The eighth field ends exactly at bit 8 * k, so the
          // second byte is still in this group's vectors.
          field = (b0[L] & ((1u << lo_bits) - 1)) | (static_cast<unsigned>(b0[128 + L] >> (8 - hi_bits)) << lo_bits);
        }
        // Fields are left-aligned in the byte, so the top bit of the field becomes the sign bit
        // and the low 8 - k bits are 0.
        dst[L] = static_cast<uint8_t>(field << (8 - k));
      }
    }
  }
  if (post_shift.value() != 0 && n >= 128) {
    // Shifts each pair of bytes, taken as a little-endian 16-bit value, right by four with zeros
    // coming in: A0 B0 becomes 0A 0B. It works on the output in place, hence the two copies taken
    // first.
    for (uint64_t x = 0; x + 1 < V * 128; x += 2) {
      const uint8_t lo = d[x], hi = d[x + 1];
      d[x] = static_cast<uint8_t>((lo >> 4) | ((hi & 15) << 4));
      d[x + 1] = static_cast<uint8_t>(hi >> 4);
    }
  }
  return GraphStatus(0);
}
template <class Out, class In>
[[gnu::used]] GraphStatus decompress_weights(Out& out, In const& stream, Tensor const& descriptor,
                                             Int32Scalar const& post_shift) {
  return decompress_weights_v<trisk::value_tensor_t<Out>, trisk::value_tensor_t<In>>(out, stream, descriptor,
                                                                                     post_shift);
}

namespace {

// The low nibbles of two bytes, a below b: 0xF3 and 0x05 give 0x53. The high nibbles are dropped.
uint8_t pack_pair(uint8_t a, uint8_t b) { return static_cast<uint8_t>((a & 0x0F) | ((b & 0x0F) << 4)); }

// The row-pair form: the tiles in the order of flags bit 0, rows (2k, 2k + 1)
// of each group of 8 channels packed; 4 rows per tile.
struct RowPair {
  // The counters are also the read and write positions, so a writing run has to start from a fresh
  // object and not from the one that counted.
  uint64_t rows_in = 0, rows_out = 0;
  // With Write false the pointers are not used and only the counters move, which gives the sizes
  // to check.
  template <bool Write>
  void run(uint8_t const* s, uint8_t* d, uint32_t H, uint32_t W, uint32_t I, uint32_t O, uint32_t flags) {
    const uint64_t nib = (I + 31) / 32, nob = (O + 31) / 32, taps = (flags & 1) ? 1 : uint64_t{H} * W;
    static const uint8_t zero[128] = {};
    for (uint64_t t = 0; t < nib * nob * taps; ++t) {
      // Without flags bit 0 the input blocks run fastest; with it the output blocks do, and one
      // tap is taken.
      const uint64_t ib = (flags & 1) ? t / nob : t % nib;
      const uint32_t v = static_cast<uint32_t>(I - 32 * ib < 32 ? I - 32 * ib : 32);
      unsigned written = 0;
      for (uint32_t k = 0; 8 * k < v; ++k, ++written) {
        // Whether the pair's second row of four channels exists. A block of 12 channels gives one
        // full pair and one row packed with zeros, so 3 rows are read.
        const bool second = v - 8 * k > 4;
        if constexpr (Write) {
          uint8_t const* a = s + 128 * rows_in;
          uint8_t const* b = second ? a + 128 : zero;
          for (unsigned L = 0; L < 128; ++L) d[128 * rows_out + L] = pack_pair(a[L], b[L]);
        }
        rows_in += second ? 2 : 1;
        ++rows_out;
      }
      // Short tiles are padded with zero rows, so the output has a fixed tile size although the
      // input does not.
      for (; written < 4; ++written, ++rows_out)
        if constexpr (Write) std::memset(d + 128 * rows_out, 0, 128);
    }
  }
};

// The block-pair form over one run of ceil(O/32) output blocks of R rows.
struct BlockPair {
  // Carried over from one run to the next, so repeated runs of one object pack consecutive input
  // blocks.
  uint64_t rows_in = 0, rows_out = 0;
  template <bool Write>
  void run(uint8_t const* s, uint8_t* d, uint64_t R, uint32_t O, uint32_t flags) {
    // A last pair with a partly filled second block still counts as a pair: O = 33 gives 1, O = 32
    // gives 0 and goes to the single-block case below.
    const uint64_t pairs = (uint64_t{O} + 31) / 64, base_in = rows_in;
    for (uint64_t c = 0; c < pairs; ++c)
      for (uint64_t t = 0; t < R; ++t, ++rows_out)
        if constexpr (Write) {
          // The partner block of a pair lies R rows further on.
          uint8_t const* a = s + 128 * (base_in + 2 * c * R + t);
          for (unsigned L = 0; L < 128; ++L) d[128 * rows_out + L] = pack_pair(a[L], a[128 * R + L]);
        }
    const uint32_t rest = O % 64;
    // A block left without a partner keeps the row count of a pair, with its high nibbles 0.
    if (rest >= 1 && rest <= 32)
      for (uint64_t t = 0; t < R; ++t, ++rows_out)
        if constexpr (Write) {
          uint8_t const* a = s + 128 * (base_in + 2 * pairs * R + t);
          for (unsigned L = 0; L < 128; ++L) d[128 * rows_out + L] = a[L] & 0x0F;
        }
    // With flags bit 0 the output is padded to an even number of 64-channel chunks: O = 64 adds R
    // zero rows, O = 96 already makes two chunks.
    if ((flags & 1) && ((uint64_t{O} + 63) / 64) % 2 == 1)
      for (uint64_t t = 0; t < R; ++t, ++rows_out)
        if constexpr (Write) std::memset(d + 128 * rows_out, 0, 128);
    // Set from the block count and not during the loops, so it is right for counting runs too.
    rows_in = base_in + (uint64_t{O} + 31) / 32 * R;
  }
};

// The v73 stride form: taps distributed over the four phase regions, one
// 32-channel input block after the other (nblk blocks of H W q rows make
// an output block, as the signed layout keeps them).
struct StrideForm {
  uint64_t rows_in = 0, rows_out = 0;
  template <bool Write>
  void run(uint8_t const* s, uint8_t* d, uint32_t H, uint32_t W, uint32_t I, uint32_t O, uint64_t nblk) {
    // q is the number of rows per tap in one input block, one for four channels and at most 8.
    // oblock is the input size of one output block and also the output size of a packed pair.
    const uint64_t q = I >= 32 ? 8 : I / 4, taps = uint64_t{H} * W, block = taps * q, oblock = nblk * block;
    const uint64_t chunks = (uint64_t{O} + 63) / 64;
    for (uint64_t c = 0; c < chunks; ++c) {
      // The last chunk may hold a single output block; its high nibbles are then 0 and nothing is
      // read for a second block.
      const bool single = O - 64 * c <= 32;
      for (uint64_t b = 0; b < nblk; ++b)
        one_block<Write>(s + 128 * (2 * c * oblock + b * block), d + 128 * (c * oblock + b * block), H, W, q, block,
                         oblock, single);
      rows_out += oblock;
      // Assigned and not added, so after the last chunk it is the end of what was read, one output
      // block less when that chunk is single.
      rows_in = 2 * c * oblock + (single ? oblock : 2 * oblock);
    }
  }

 private:
  // One input block of one chunk; the pair's second block is one output
  // block on.
  template <bool Write>
  static void one_block(uint8_t const* a, uint8_t* o, uint32_t H, uint32_t W, uint64_t q, uint64_t block,
                        uint64_t oblock, bool single) {
    (void)block;
    // Region sizes for odd extents: a 3x3 kernel splits into 2x2, 2x1, 1x2 and 1x1, nine taps
    // together.
    const uint32_t nh[4] = {(H + 1) / 2, (H + 1) / 2, H / 2, H / 2}, nw[4] = {(W + 1) / 2, W / 2, (W + 1) / 2, W / 2};
    {
      // Source taps are taken one after the other through the four regions; only the place within
      // a region changes.
      uint64_t src_tap = 0, region = 0;
      for (unsigned p = 0; p < 4; ++p) {
        for (uint32_t h = 0; h < nh[p]; ++h)
          for (uint32_t w = 0; w < nw[p]; ++w, ++src_tap) {
            uint64_t pos = uint64_t{h} * nw[p] + w;
            // Moves the region's last column behind its other columns. With two rows of three
            // taps, the first two columns take positions 0 to 3 row by row and the last column
            // takes 4 and 5. In regions 1 and 3 of an odd width, or with a single column, the
            // order stays row by row.
            if (nw[p] >= 2 && (p == 0 || p == 2 || W % 2 == 0))
              pos = w + 1 < nw[p] ? uint64_t{h} * (nw[p] - 1) + w : uint64_t{nw[p] - 1} * nh[p] + h;
            if constexpr (Write) {
              for (uint64_t r = 0; r < q; ++r) {
                uint8_t const* x = a + 128 * (src_tap * q + r);
                uint8_t* y = o + 128 * ((region + pos) * q + r);
                for (unsigned L = 0; L < 128; ++L)
                  y[L] = single ? x[L] & 0x0F : pack_pair(x[L], x[128 * oblock + L]);
              }
            }
          }
        // Advances past the region, so the next one is stored directly behind it.
        region += uint64_t{nh[p]} * nw[p];
      }
    }
  }
};

// Picks one of three forms: flags bit 1 selects row pairs; otherwise block pairs serve unit
// strides and callers that pass v73 as false, and the stride form serves the rest. Each form runs
// once to count and once to write, with the size check between.
template <class T>
GraphStatus pack_4bit(T& out, T const& in, bool v73, bool stride1, uint32_t flags) {
  constexpr bool shuffled = std::is_same_v<typename T::layout, Ldefs::shuffledWeights_8>;
  const auto dd = dims_of(in);
  const uint32_t H = dd[0], W = dd[1], I = dd[2], O = dd[3];
  uint8_t const* s = origin(in);
  uint8_t* d = origin(out);
  auto check = [&](uint64_t rows_in, uint64_t rows_out) {
    if (128 * rows_in > input_bytes(in) || 128 * rows_out > bytes_from_origin(out)) {
      OPLOG_ERROR("packing reads %llu rows and writes %llu, beyond the weights",
                  static_cast<unsigned long long>(rows_in), static_cast<unsigned long long>(rows_out));
      return false;
    }
    return true;
  };
  if (flags & 2) {
    RowPair count;
    count.run<false>(s, d, H, W, I, O, flags);
    if (!check(count.rows_in, count.rows_out)) return GraphStatus(255);
    RowPair().run<true>(s, d, H, W, I, O, flags);
  } else if (!v73 || stride1) {
    // Shuffled weights keep the output blocks of one input block together, so each input block is
    // a run of its own with eight rows per tap. The other layouts take the full input depth in a
    // single run.
    const uint64_t nblk = shuffled ? (I + 31) / 32 : 1, R = shuffled ? 8 * uint64_t{H} * W : uint64_t{I / 4} * H * W;
    BlockPair count;
    for (uint64_t b = 0; b < nblk; ++b) count.run<false>(s, d, R, O, flags);
    if (!check(count.rows_in, count.rows_out)) return GraphStatus(255);
    // A new object, as the counting one already stands at the end; it then serves all the runs so
    // that its positions carry on.
    BlockPair w;
    for (uint64_t b = 0; b < nblk; ++b) w.run<true>(s, d, R, O, flags);
  } else {
    // The signed layout keeps each 32-channel input block's taps together,
    // so deeper weights are walked block by block; the packed and shuffled
    // layouts order deeper taps otherwise and take one block only.
    constexpr bool plain = std::is_same_v<typename T::layout, Ldefs::Weights_8>;
    constexpr bool packed = std::is_same_v<typename T::layout, Ldefs::packedWeights_8>;
    // Depths over 32 need the signed layout and depths under 32 the packed one, so shuffled
    // weights are taken at exactly 32.
    if (I == 0 || (I > 32 && !plain) || (I < 32 && !packed)) {
      OPLOG_ERROR("stride form over %u input channels: one input block only", I);
      return GraphStatus(255);
    }
    const uint64_t nblk = plain ? (uint64_t{I} + 31) / 32 : 1;
    StrideForm count;
    count.run<false>(s, d, H, W, I, O, nblk);
    if (!check(count.rows_in, count.rows_out)) return GraphStatus(255);
    StrideForm().run<true>(s, d, H, W, I, O, nblk);
  }
  return GraphStatus(0);
}

uint32_t flags_of(Int32Scalar const& f) {
  trisk::InterfaceRef ref{};
  // The flag is read through the tensor's interface as a float and then converted, the same way as
  // in pack_weights_v.
  void const* p = trisk::ops_int::element_at(f, 0, 0, 0, 0, &ref);
  return trisk::conv_opt::to_u32(ref.read_float(p));
}

}  // namespace

template <class T>
GraphStatus pack_4bit_weights_v(T& out, T const& in, TensorShape<4> const& stride, Int32Scalar const& flags) {
  // The stride is carried in the extents of a shape tensor: extents 1 and 2 are the two spatial
  // strides.
  const auto sd = dims_of(stride);
  return pack_4bit(out, in, true, sd[1] == 1 && sd[2] == 1, flags_of(flags));
}
template <class T>
[[gnu::used]] GraphStatus pack_4bit_weights(T& out, T const& in, TensorShape<4> const& stride,
                                            Int32Scalar const& flags) {
  return pack_4bit_weights_v<trisk::value_tensor_t<T>>(out, in, stride, flags);
}

template <class T>
GraphStatus pack_4bit_weights_v79_v(T& out, T const& in, Int32Scalar const& flags) {
  // With v73 false the stride form cannot be reached, so this op has no stride input.
  return pack_4bit(out, in, false, true, flags_of(flags));
}
template <class T>
[[gnu::used]] GraphStatus pack_4bit_weights_v79(T& out, T const& in, Int32Scalar const& flags) {
  return pack_4bit_weights_v79_v<trisk::value_tensor_t<T>>(out, in, flags);
}

// The bodies are defined in this source file, so these lists fix the tensor types that can be
// linked from elsewhere. A type registered below should be added here as well.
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

template GraphStatus expand_vector_quant_to_pc_int8_weights_sarn<PkSWeightsTensor_TCM, PkSWeightsTensor_TCM,
                                                                  QuantUint16Tensor_TCM>(
    PkSWeightsTensor_TCM&, PkSWeightsTensor_TCM const&, QuantUint16Tensor_TCM const&, Tensor const&, trisk::OsS);
template GraphStatus expand_vector_quant_to_pc_int8_weights_sarn<ShflSWeightsTensor_TCM, ShflSWeightsTensor_TCM,
                                                                  QuantUint16Tensor_TCM>(
    ShflSWeightsTensor_TCM&, ShflSWeightsTensor_TCM const&, QuantUint16Tensor_TCM const&, Tensor const&, trisk::OsS);
template GraphStatus expand_block_quant_to_pc_int8_weights_sarn<PkSWeightsTensor_TCM, PkSWeightsTensor_TCM,
                                                                 QuantUint8Tensor_TCM>(
    PkSWeightsTensor_TCM&, PkSWeightsTensor_TCM const&, QuantUint8Tensor_TCM const&, Tensor const&, trisk::OsS);
template GraphStatus expand_block_quant_to_pc_int8_weights_sarn<ShflSWeightsTensor_TCM, ShflSWeightsTensor_TCM,
                                                                 QuantUint8Tensor_TCM>(
    ShflSWeightsTensor_TCM&, ShflSWeightsTensor_TCM const&, QuantUint8Tensor_TCM const&, Tensor const&, trisk::OsS);
template GraphStatus expand_block_quant_to_pc_int8_weights<PkSWeightsTensor, PkSWeightsTensor, QuantUint8Tensor>(
    PkSWeightsTensor&, PkSWeightsTensor const&, QuantUint8Tensor const&, Tensor const&);
template GraphStatus expand_block_quant_to_pc_int8_weights<ShflSWeightsTensor, ShflSWeightsTensor, QuantUint8Tensor>(
    ShflSWeightsTensor&, ShflSWeightsTensor const&, QuantUint8Tensor const&, Tensor const&);
template GraphStatus expand_block_quant_to_pc_int8_weights<QuantUint8Tensor, QuantUint8Tensor, QuantUint8Tensor>(
    QuantUint8Tensor&, QuantUint8Tensor const&, QuantUint8Tensor const&, Tensor const&);
#define ZP_GRPCONV(O, I) \
  template GraphStatus pack_to_grpconvweights<O, I>(O&, I const&, Tensor const&, Tensor const&);
ZP_GRPCONV(PkSWeightsTensor, SWeightsTensor)
ZP_GRPCONV(PkSWeightsTensor, PkSWeightsTensor)
ZP_GRPCONV(PkWeightsF16Tensor, WeightsF16Tensor)
ZP_GRPCONV(PkWeightsF16Tensor, PkWeightsF16Tensor)
ZP_GRPCONV(PkWeightsB16Tensor, WeightsB16Tensor)
ZP_GRPCONV(PkWeightsB16Tensor, PkWeightsB16Tensor)
ZP_GRPCONV(PkWeightsF16Tensor_TCM, WeightsF16Tensor_TCM)
ZP_GRPCONV(PkWeightsB16Tensor_TCM, WeightsB16Tensor_TCM)
ZP_GRPCONV(PkSWeightsTensor_TCM, SWeightsTensor_TCM)
ZP_GRPCONV(PkSWeightsTensor_TCM, PkSWeightsTensor_TCM)
#undef ZP_GRPCONV

#define ZP_DECOMPRESS(O) \
  template GraphStatus decompress_weights<O, QuantInt8Tensor_TCM>(O&, QuantInt8Tensor_TCM const&, Tensor const&, \
                                                                  Int32Scalar const&);
ZP_DECOMPRESS(SWeightsTensor_TCM)
ZP_DECOMPRESS(PkSWeightsTensor_TCM)
ZP_DECOMPRESS(ShflSWeightsTensor_TCM)
#undef ZP_DECOMPRESS
#define ZP_PACK4(T)                                                                                     \
  template GraphStatus pack_4bit_weights<T>(T&, T const&, TensorShape<4> const&, Int32Scalar const&); \
  template GraphStatus pack_4bit_weights_v79<T>(T&, T const&, Int32Scalar const&);
ZP_PACK4(SWeightsTensor)
ZP_PACK4(PkSWeightsTensor)
ZP_PACK4(ShflSWeightsTensor)
ZP_PACK4(SWeightsTensor_TCM)
ZP_PACK4(PkSWeightsTensor_TCM)
ZP_PACK4(ShflSWeightsTensor_TCM)
#undef ZP_PACK4

namespace {
// Hook is null by default; a registration passes one where a tensor type has to be registered
// together with the op.
template <class O, class I, trisk::op_hook_fn Hook = nullptr>
using grpconv = trisk::op_impl<"q::ConvLayer.opt.grpconv_weights", "", trisk::TypicalOp<&pack_to_grpconvweights<O, I>>, Hook>;
template <class O, class I>
using grpconv_tcm = trisk::op<"q::ConvLayer.opt.grpconv_weights.tcm", &pack_to_grpconvweights<O, I>>;
constexpr trisk::fixed_string kVq = "q::ConvLayer.opt.expand_vector_quant_to_pc_int8_weights";
constexpr trisk::fixed_string kBqOpt = "q::ConvLayer.opt.expand_block_quant_to_pc_int8_weights";
constexpr trisk::fixed_string kBqRef = "q::ConvLayer.expand_block_quant_to_pc_int8_weights";
template <class T>
using pack4 = trisk::op<"q::ConvLayer.v73.opt.pack_4bit_weights", &pack_4bit_weights<T>>;
template <class T>
using pack4_v79 = trisk::op<"q::ConvLayer.opt.pack_4bit_weights", &pack_4bit_weights_v79<T>>;
}  // namespace

// Several names appear more than once with different tensor types.
// q::ConvLayer.v73.opt.unpack_weights also differs in its third input: a scalar for the plain
// form, a parameter tensor for the custom one. The casts whose names end in ^010 use the storage
// pass, their counterparts the element pass.
ZP_REGISTER_OPS(trisk::op<"q::ZELTO_CastInt4ToInt8", &castInt4toInt8>,
                trisk::op_twin<"q::ZELTO_CastInt2ToInt8", &castInt2toInt8>,
                trisk::op<"q::ZELTO_CastInt2ToInt8^010", &castInt2toInt8_v1>,
                trisk::op_twin<"q::ZELTO_CastCustomInt2ToInt8", &castCustomInt2toInt8>,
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
                trisk::op<"q::ConvLayer.v73.opt.pack_weights", &pack_weights<QuantInt8Tensor, ShflSWeightsTensor>>,
                trisk::op<kVq, &expand_vector_quant_to_pc_int8_weights_sarn<PkSWeightsTensor_TCM, PkSWeightsTensor_TCM,
                                                                            QuantUint16Tensor_TCM>>,
                trisk::op<kVq, &expand_vector_quant_to_pc_int8_weights_sarn<ShflSWeightsTensor_TCM,
                                                                            ShflSWeightsTensor_TCM, QuantUint16Tensor_TCM>>,
                trisk::op<kBqOpt, &expand_block_quant_to_pc_int8_weights_sarn<PkSWeightsTensor_TCM, PkSWeightsTensor_TCM,
                                                                              QuantUint8Tensor_TCM>>,
                trisk::op<kBqOpt, &expand_block_quant_to_pc_int8_weights_sarn<ShflSWeightsTensor_TCM,
                                                                              ShflSWeightsTensor_TCM, QuantUint8Tensor_TCM>>,
                trisk::op<kBqRef, &expand_block_quant_to_pc_int8_weights<PkSWeightsTensor, PkSWeightsTensor,
                                                                          QuantUint8Tensor>>,
                trisk::op<kBqRef, &expand_block_quant_to_pc_int8_weights<ShflSWeightsTensor, ShflSWeightsTensor,
                                                                          QuantUint8Tensor>>,
                trisk::op<kBqRef, &expand_block_quant_to_pc_int8_weights<QuantUint8Tensor, QuantUint8Tensor,
                                                                          QuantUint8Tensor>>,
                grpconv<PkSWeightsTensor, SWeightsTensor>, grpconv<PkSWeightsTensor, PkSWeightsTensor>,
                // The packed 16-bit weight tags come with the ops that write them.
                grpconv<PkWeightsF16Tensor, WeightsF16Tensor, &trisk::register_tensor_type<PkWeightsF16Tensor>>,
                grpconv<PkWeightsF16Tensor, PkWeightsF16Tensor>,
                grpconv<PkWeightsB16Tensor, WeightsB16Tensor, &trisk::register_tensor_type<PkWeightsB16Tensor>>,
                grpconv<PkWeightsB16Tensor, PkWeightsB16Tensor>,
                trisk::op_impl<"q::ConvLayer.opt.grpconv_weights.tcm", "",
                               trisk::TypicalOp<&pack_to_grpconvweights<PkWeightsF16Tensor_TCM, WeightsF16Tensor_TCM>>>,
                trisk::op_impl<"q::ConvLayer.opt.grpconv_weights.tcm", "",
                               trisk::TypicalOp<&pack_to_grpconvweights<PkWeightsB16Tensor_TCM, WeightsB16Tensor_TCM>>,
                               &trisk::register_tensor_type<PkWeightsB16Tensor_TCM>>,
                grpconv_tcm<PkSWeightsTensor_TCM, SWeightsTensor_TCM>,
                grpconv_tcm<PkSWeightsTensor_TCM, PkSWeightsTensor_TCM>,
                trisk::op<"q::ConvLayer.opt.decompress_weights", &decompress_weights<SWeightsTensor_TCM, QuantInt8Tensor_TCM>>,
                trisk::op<"q::ConvLayer.opt.decompress_weights.packed",
                          &decompress_weights<PkSWeightsTensor_TCM, QuantInt8Tensor_TCM>>,
                trisk::op<"q::ConvLayer.opt.decompress_weights.shuffled",
                          &decompress_weights<ShflSWeightsTensor_TCM, QuantInt8Tensor_TCM>>,
                pack4<SWeightsTensor>, pack4<PkSWeightsTensor>, pack4<ShflSWeightsTensor>, pack4<SWeightsTensor_TCM>,
                pack4<PkSWeightsTensor_TCM>, pack4<ShflSWeightsTensor_TCM>, pack4_v79<SWeightsTensor>,
                pack4_v79<PkSWeightsTensor>, pack4_v79<ShflSWeightsTensor>, pack4_v79<SWeightsTensor_TCM>,
                pack4_v79<PkSWeightsTensor_TCM>, pack4_v79<ShflSWeightsTensor_TCM>);
