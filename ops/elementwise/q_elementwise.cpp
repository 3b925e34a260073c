// Quantized add and subtract ("q::addsub_op"): the run-time folding of the
// flat paths, the tile walker's arithmetic, the crouton fast paths and the
// registrations.
#include "ops/elementwise/q_elementwise.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "elementwise_kernels.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/elementwise/elementwise.h"
#include "kernels/include/multiplier_word.h"
#include "ops/common/op_util.h"
#include "ops/common/value_tensor.h"

namespace trisk {

namespace {

// Add, subtract, multiply, minimum and maximum of two quantized tensors, driven by a parameter
// record. An execute function checks that the record fits, reads its flags and picks the fastest
// path the shapes allow: a crouton kernel over block tables, a flat kernel over contiguous
// storage, or the tile walker, which applies the tile functors. The functors and the crouton paths
// read the same byte offsets of the record, so a field can only move in all of them together. The
// flat add and subtract paths instead fold the tensors' own scales at run time.
// mul_op_bcast_d_impl_v and elementwise_impl_v do not use the walker.
constexpr char kLogFile[] = "q_elementwise";

// memcpy reads the bit pattern without breaking the aliasing rules; bits_float is the inverse.
uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
float bits_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Round to nearest (ties to even), saturated to the signed 16-bit range.
int32_t sat16_rne(float v) {
  // NaN is caught first because it would pass both comparisons below and reach the cast, which is
  // undefined for it. Infinities are caught by the comparisons.
  if (!(v == v)) return 0;
  const float r = std::nearbyintf(v);
  return r >= 32767.0f ? 32767 : r <= -32768.0f ? -32768 : static_cast<int32_t>(r);
}

// The tensor must have a quantized interface, as the parameters are dereferenced without a test.
QuantParms const& qparms(Tensor const& t) { return *t.interface().get_qparms(); }

}  // namespace

// Solves so (qo - zo) = sa wa (qa - za) +- sb wb (qb - zb) for qo: ka and kb are the two code
// multipliers, and everything that depends on the offsets becomes one constant, bias. A result of
// 1 means that nothing was written and the caller has to compute another way.
int q_addsub_flat_u8(Tensor& out, Tensor const& a, Tensor const& b, bool subtract, float wa, float wb) {
  QuantParms const& qa = qparms(a);
  QuantParms const& qb = qparms(b);
  QuantParms const& qo = qparms(out);
  const float ka = (qa.scale * wa) * qo.scale_recip;
  const float kb = (qb.scale * wb) * qo.scale_recip;
  // Addition has to leave room for the sum of the ratios, subtraction for the larger one alone.
  // The factor is 1 + 2^-12 + 2^-23, so a ratio just below a power of two already counts as that
  // power when the exponent is taken.
  const float r = (subtract ? (ka > kb ? ka : kb) : ka + kb) * bits_float(0x3F800801u);
  const uint32_t e = (float_bits(r) >> 23) & 0xFF;
  // e is the biased float exponent, so a value above 132 means r is 64 or more, for which s would
  // become negative. NaN and infinity have exponent 255 and leave here too.
  if (e > 132) {
    ZLOG_WARN(kLogFile, "%s:84:WARNING:Oops: scale for add/sub is too large, trying to bail...\n");
    return 1;
  }
  // The multipliers carry 8 + s fraction bits. For positive ratios this keeps their sum, or the
  // larger one when subtracting, below 2^14, and the cap of 7 limits the precision spent on small
  // ratios. With ka = kb = 0.5, r is just above 1, e is 127, s is 5 and the scale 8192, so ma = mb
  // = 4096.
  const int32_t s = 132 - static_cast<int32_t>(e) < 7 ? 132 - static_cast<int32_t>(e) : 7;
  const float scale = std::ldexp(1.0f, 8 + s);
  const int32_t ma = sat16_rne(ka * scale);
  const int32_t mb = sat16_rne((subtract ? -kb : kb) * scale);
  // The output offset with s fraction bits, less the inputs' offset products brought down from 8 +
  // s bits with rounding. With s = 5, ma = mb = 4096, input offsets 10 and output offset 3, it is
  // 96 - 320 = -224; codes 10 and 10 then give 320 - 224 = 96, and 96 >> 5 is 3, the output's
  // zero. The products are formed in 64 bits, and the subtraction is unsigned so that it wraps
  // instead of overflowing.
  const int32_t bias = static_cast<int32_t>(
      (static_cast<uint32_t>(qo.offset) << s) -
      static_cast<uint32_t>((int64_t{ma} * qa.offset + int64_t{mb} * qb.offset + 128) >> 8));
  const uint64_t n = ops_int::count_of(ops_int::dims_of(out));
  // The kernel reads n elements of each input and writes n of the output.
  if (n > out.total_storage_elements() || n > a.total_storage_elements() || n > b.total_storage_elements()) {
    OPLOG_ERROR("flat add/sub of %llu elements over inputs of %u and %u", static_cast<unsigned long long>(n),
                a.total_storage_elements(), b.total_storage_elements());
    return 1;
  }
  if (n == 0) return 0;
  elementwise_add_flat_u8(static_cast<uint8_t*>(out.raw_data()),
                          static_cast<uint8_t const*>(const_cast<Tensor&>(a).raw_data()),
                          static_cast<uint8_t const*>(const_cast<Tensor&>(b).raw_data()), static_cast<int32_t>(n), ma,
                          mb, s, bias);
  return 0;
}

// The 16-bit form of the same folding, with the same meaning of its result. Its multipliers are
// unsigned, so a subtraction cannot be expressed by a negative mb and has a kernel and a bias
// formula of its own.
int q_addsub_flat_u16(Tensor& out, Tensor const& a, Tensor const& b, bool subtract, float wa, float wb) {
  QuantParms const& qa = qparms(a);
  QuantParms const& qb = qparms(b);
  QuantParms const& qo = qparms(out);
  const float ka = (qa.scale * wa) * qo.scale_recip;
  const float kb = (qb.scale * wb) * qo.scale_recip;
  const float step_in = qa.scale > qb.scale ? qa.scale : qb.scale;
  // This test only logs, and the calculation goes on. Giving up is decided by the test on e
  // further down, at twice this ratio.
  if (step_in * bits_float(0x39000000u) > qo.scale)  // 2^-13
    zeltodsp_log(0, "%s:103::ERROR:add or sub q16 out of scaling range\n", kLogFile);
  // Adding and subtracting 126 cancel out: e is the exponent for which the larger ratio lies in
  // [2^(e-1), 2^e), held at -1 or more so that the shift stays at 15 or less. A ratio of 1.0 has e
  // = 1, hence shift 13, scale 2^14 and a multiplier of 16384.
  const int32_t E = split_mantissa(ka > kb ? ka : kb).e + 126;
  const int32_t e = E - 126 > -1 ? E - 126 : -1;
  // A ratio of 16384 or more needs a negative shift, which the kernels do
  // not define: the caller computes by the reference.
  if (e > 14) return 1;
  const int32_t shift = 14 - e;
  const float scale = std::ldexp(1.0f, 15 - e);
  // NaN and negative ratios become 0. The cap of 32767 keeps a product with a 16-bit code inside a
  // signed 32-bit value: 65535 x 32767 = 2147385345.
  auto mult = [scale](float k) -> uint32_t {
    const float r = std::nearbyintf(k * scale);
    return !(r == r) || r <= 0.0f ? 0u : r >= 32767.0f ? 32767u : static_cast<uint32_t>(r);
  };
  const uint32_t ma = mult(ka), mb = mult(kb);
  // lead is the output offset with shift fraction bits. The multipliers have one fraction bit more
  // than that, which is why the offset products are halved before they are subtracted.
  const uint32_t lead = static_cast<uint32_t>(qo.offset) << shift;
  int32_t bias;
  if (!subtract) {
    // The sum of two products can pass 2^31, so it stays unsigned and its halving is a logical
    // shift.
    const uint32_t sum = ma * static_cast<uint32_t>(qa.offset) + mb * static_cast<uint32_t>(qb.offset);
    bias = static_cast<int32_t>(lead - (sum >> 1));
  } else {
    // The difference can be negative, so it is turned signed before the halving, which must be an
    // arithmetic shift here; a logical one would turn a small negative value into a large positive
    // one.
    const int32_t diff = static_cast<int32_t>(ma * static_cast<uint32_t>(qa.offset) - mb * static_cast<uint32_t>(qb.offset));
    bias = static_cast<int32_t>(lead - static_cast<uint32_t>(diff >> 1));
  }
  const uint64_t n = ops_int::count_of(ops_int::dims_of(out));
  if (n > out.total_storage_elements() || n > a.total_storage_elements() || n > b.total_storage_elements()) {
    OPLOG_ERROR("flat add/sub of %llu elements over inputs of %u and %u", static_cast<unsigned long long>(n),
                a.total_storage_elements(), b.total_storage_elements());
    return 1;
  }
  // Zero elements count as done, so the caller does not start the float reference for an empty
  // tensor.
  if (n == 0) return 0;
  auto* po = static_cast<uint16_t*>(out.raw_data());
  auto const* pa = static_cast<uint16_t const*>(const_cast<Tensor&>(a).raw_data());
  auto const* pb = static_cast<uint16_t const*>(const_cast<Tensor&>(b).raw_data());
  if (subtract) {
    elementwise_sub_flat_u16(po, pa, pb, static_cast<int32_t>(n), static_cast<int32_t>(ma), static_cast<int32_t>(mb),
                             shift, bias);
  } else {
    elementwise_add_flat_u16(po, pa, pb, static_cast<int32_t>(n), static_cast<int32_t>(ma), static_cast<int32_t>(mb),
                             shift, bias);
  }
  return 0;
}

// ---- the record ----

EwiseRecord::EwiseRecord(Int32Tensor const& p)
    : data_(static_cast<uint8_t const*>(const_cast<Int32Tensor&>(p).raw_data())),
      size_(data_ == nullptr ? 0u : p.total_storage_bytes()) {}

// ---- tile arithmetic ----

AddSubTileU8::AddSubTileU8(EwiseRecord const& r)
    : ma(r.i16(6)), mb(r.i16(8)), bias(r.i16(10)), shift(r.i16(12)) {}

// Uses the kernel of the flat path, but with constants taken from the record instead of folded
// from the scales. nvec counts vectors of 128 bytes.
void AddSubTileU8::operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const {
  elementwise_add_flat_u8(o, a, b, static_cast<int32_t>(nvec * 128), ma, mb, shift, bias);
}

// The multipliers are read unsigned, the bias as a full 32-bit word and the mask as raw 16 bits.
// The 16-bit crouton functions below read the same offsets 6, 8, 12, 16 and 18 directly, so the
// two must agree.
AddSubTileU16::AddSubTileU16(EwiseRecord const& r)
    : ma(r.u16(6)), mb(r.u16(8)), bias(r.i32(12)), shift(r.i16(18)), mask(static_cast<uint16_t>(r.i16(16))) {}

// The crouton kernel works on tables of block pointers. One-entry tables present the tile as a
// single block, so walker and block path share one arithmetic.
void AddSubTileU16::operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const {
  void* ot[1] = {o};
  void const* at[1] = {a};
  void const* bt[1] = {b};
  elementwise_addsub_crouton_u16(ot, at, bt, 1, ma, mb, shift, bias, mask, static_cast<int32_t>(nvec));
}

// Each input has two multipliers, the first for elements at even positions and the second for odd
// ones, as the index i & 1 in the loop shows.
AddSubTileS16::AddSubTileS16(EwiseRecord const& r)
    : ma{r.i16(16), r.i16(18)}, mb{r.i16(20), r.i16(22)}, shift(r.i16(12)) {}

void AddSubTileS16::operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const {
  // Shifting a 32-bit value by a negative count or by 32 and more is undefined, so the record's
  // shift is held to 0..31.
  const unsigned s = shift < 0 ? 0u : shift > 31 ? 31u : static_cast<unsigned>(shift);
  for (unsigned i = 0; i < nvec * 64; ++i) {
    int16_t x, y;
    std::memcpy(&x, a + 2 * i, 2);
    std::memcpy(&y, b + 2 * i, 2);
    // Each product is at most 2^30 in size, but two of them can reach 2^31: four inputs of -32768
    // do. The sum is therefore formed in 64 bits and saturated before the shift, which rounds
    // down, as no rounding term is added.
    const int64_t acc = int64_t{int32_t{x} * ma[i & 1]} + int64_t{int32_t{y} * mb[i & 1]};
    const int32_t sat = acc > INT32_MAX ? INT32_MAX : acc < INT32_MIN ? INT32_MIN : static_cast<int32_t>(acc);
    const int32_t q = sat >> s;
    const int16_t v = static_cast<int16_t>(q > 32767 ? 32767 : q < -32768 ? -32768 : q);
    std::memcpy(o + 2 * i, &v, 2);
  }
}

namespace {

// Binds the record check to operator 1, add and subtract, as tile_addsub does for the walker.
template <class Out>
bool record_fits(EwiseRecord const& r) {
  return ewise_detail::record_fits<1, Out>(r);
}
template <class Out, class In1, class In2>
int tile_addsub(Out& out, In1 const& in1, In2 const& in2, EwiseRecord const& r) {
  return ewise_detail::tile_walk<1>(out, in1, in2, r);
}

// ---- crouton geometry ----

template <class T>
constexpr bool kWide = T::element_size == 2;

// Where element (0, 0, 0, 0) lies inside its block, in elements.
template <class T>
unsigned start_offset(T const& t) {
  // Both block orders are 2048 bytes. An 8-bit block goes by row, column and channel; a 16-bit
  // block holds four columns in two pairs, and the channels of a pair are interleaved. Padding of
  // 1 row, 3 columns and 5 channels gives 256 + 96 + 5 = 357 in the first and 128 + 64 + 10 + 1 =
  // 203 in the second.
  Shape<4> const* s = t.shape_ptr();
  const unsigned ph = s->pad[1], pw = s->pad[2], pd = s->pad[3];
  if constexpr (kWide<T>) {
    return (ph % 8) * 128 + ((pw >> 1) & 1) * 64 + (pd % 32) * 2 + (pw & 1);
  } else {
    return (ph % 8) * 256 + (pw % 8) * 32 + (pd % 32);
  }
}

template <class T>
bool blocks_present(T const& t) {
  void* const* table = t.blocktab_ptr();
  const unsigned n = t.blocktab_len();
  // A table of length 0 may be null and passes. Otherwise each entry must point to a block, since
  // the kernels dereference them all without a test.
  if (n != 0 && table == nullptr) return false;
  for (unsigned i = 0; i < n; ++i)
    if (table[i] == nullptr) return false;
  return true;
}

template <class T>
unsigned depth_of(T const& t) {
  return ops_int::dims_of(t)[3];
}
template <class T>
unsigned depth_blocks(T const& t) {
  // Rounds up, so 33 channels take two chunks. The count assumes that the data start at a chunk's
  // channel 0, which chunks_line_up verifies.
  return (depth_of(t) + 31) / 32;
}
// The block table holds depth_blocks chunks per spatial block, the data
// starting at channel 0 of the first: what the per-depth kernels assume of
// the tensors whose blocks they walk by chunk.
template <class T>
bool chunks_line_up(T const& t, unsigned nd32) {
  Shape<4> const* s = t.shape_ptr();
  // max_dims is the padded extent. A depth of 40 padded to 64 has two chunks and passes with nd32
  // = 2; padded to 96 it has three table entries per spatial block, and stepping by two would pair
  // the wrong blocks.
  return s->pad[3] % 32 == 0 && s->max_dims[3] / 32 == nd32 && nd32 != 0;
}

// Vectors per block of the block kernels: min(16, 2 x height), reaching past
// the data's first row inside its block so that a start row of 1 to 7 is
// covered too.
template <class T>
int32_t vectors_per_block(T const& out) {
  // A block has 8 rows of two vectors each. Three rows of data that start at row 2 of their block
  // give h = 5 and so 10 vectors, which covers rows 0 to 4.
  const unsigned h = ops_int::dims_of(out)[1] + out.shape_ptr()->pad[1] % 8;
  return static_cast<int32_t>(h >= 8 ? 16u : 2u * h);
}

// t's blocks hold the same elements at the same places as out's.
template <class T, class Out>
bool same_blocks(T const& t, Out const& out) {
  Shape<4> const *st = t.shape_ptr(), *so = out.shape_ptr();
  // Equal table lengths alone prove nothing, as different shapes can need the same number of
  // blocks. Extents, padded extents and left padding must all agree.
  for (unsigned i = 0; i < 4; ++i)
    if (st->dims[i] != so->dims[i] || st->max_dims[i] != so->max_dims[i] || st->pad[i] != so->pad[i]) return false;
  return t.blocktab_len() == out.blocktab_len();
}

// The value goes into both halves of the word: 0x1234 becomes 0x12341234. Bits above the low 16
// are dropped first, so a sign-extended argument does no harm.
uint32_t dup16(uint32_t v) { return (v & 0xFFFF) | (v & 0xFFFF) << 16; }

// The per-depth operand as the kernels read it: 32 channels per chunk, a
// copy when its storage ends before the last chunk.
struct DepthVector {
  // data points either into the tensor or into copy. It is therefore valid only while both the
  // tensor and this object live, and copying the object would leave data pointing at the first
  // object's buffer.
  std::vector<uint8_t> copy;
  uint8_t const* data = nullptr;
  DepthVector(Tensor const& t, unsigned bytes_needed) {
    auto const* p = static_cast<uint8_t const*>(const_cast<Tensor&>(t).raw_data());
    const unsigned have = p == nullptr ? 0u : t.total_storage_bytes();
    if (have >= bytes_needed) {
      data = p;
      return;
    }
    // Channels beyond the stored ones read as code 0. With 40 stored channels and two chunks, 64
    // bytes are needed and the last 24 are zero.
    copy.assign(bytes_needed, 0);
    if (have != 0) std::memcpy(copy.data(), p, have);
    data = copy.data();
  }
};

}  // namespace

// ---- minimum and maximum: tile arithmetic ----

namespace {
// Decodes the eight bytes of one input: a signed byte, an unsigned byte and three little-endian
// 16-bit words. The braces fill Side by position, so the order of its members is tied to this
// line. Building the words from bytes needs no alignment of f.
MinMaxTileU8::Side side_of(uint8_t const* f) {
  auto i16 = [f](unsigned o) { return static_cast<int32_t>(static_cast<int16_t>(f[o] | f[o + 1] << 8)); };
  return {static_cast<int8_t>(f[0]), f[1], i16(2), i16(4), i16(6)};
}
}  // namespace

// Turns an input code into an output code: a linear step, a rounded Q15 multiply, an added offset,
// a rounding right shift and the clamp to 0..255. With c = 0, m = 128, mq = 16384, b = 0 and s =
// 6, code 10 goes through 1280 and 640 to 672 >> 6 = 10.
uint8_t MinMaxTileU8::Side::code(uint8_t v) const {
  // The wrap is part of the result and must not become a saturation: v = 255 and m = 255 give
  // 65025, which continues as -511.
  const int32_t x = static_cast<int16_t>(static_cast<uint16_t>(c + v * m));  // 16-bit, modulo 2^16
  const int32_t y = sarn::saturate<int16_t>((int64_t{x} * mq + (1 << 14)) >> 15);
  const int32_t u = sarn::saturate<int16_t>(int64_t{y} + b);
  // The shift byte is taken whole: from 17 up nothing of a 16-bit u is left.
  const uint32_t sh = static_cast<uint32_t>(s) & 0xFFu;
  // A shift of 0 needs its own case, because the rounding term would otherwise shift by -1.
  const int32_t q = sh == 0 ? u : sh >= 17 ? 0 : (u + (1 << (sh - 1))) >> sh;
  return static_cast<uint8_t>(q < 0 ? 0 : q > 255 ? 255 : q);
}

// Bytes 0 to 7 describe the first input and 8 to 15 the second. Any nonzero byte 16 selects the
// minimum.
MinMaxTileU8::MinMaxTileU8(uint8_t const (&f)[17]) : one(side_of(f)), two(side_of(f + 8)), minimum(f[16] != 0) {}

namespace {
struct MinMaxFields {
  uint8_t f[17];
  explicit MinMaxFields(EwiseRecord const& r) {
    // The 17 bytes start at record offset 6. Reading them once into an array lets the flat loop
    // work from a local copy.
    for (unsigned i = 0; i < 17; ++i) f[i] = r.byte(6 + i);
  }
};
}  // namespace

// The temporary MinMaxFields lives until the delegated constructor has returned, and that
// constructor takes what it needs by value, so no reference to the temporary array is left behind.
MinMaxTileU8::MinMaxTileU8(EwiseRecord const& r) : MinMaxTileU8(MinMaxFields(r).f) {}

void MinMaxTileU8::operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const {
  for (unsigned i = 0; i < nvec * 128; ++i) o[i] = (*this)(a[i], b[i]);
}

MinMaxTileU16::MinMaxTileU16(EwiseRecord const& r)
    : ma(r.i32(8)), ba(r.i32(12)), mb(r.i32(16)), bb(r.i32(20)), ka(r.i16(24)), kb(r.i16(26)), kc(r.i32(28)) {}

// Compares the inputs on a common scale and requantizes only the chosen one, with its own
// multiplier and offset. No flag tells minimum from maximum here: the signs of ka, kb and kc
// decide, since negating both sides of a comparison reverses it.
uint16_t MinMaxTileU16::operator()(uint16_t a, uint16_t b) const {
  // Centres the unsigned codes on zero, so 0 becomes -32768 and 65535 becomes 32767. The record's
  // multipliers and offsets must be prepared for these centred values.
  const int32_t x1 = int32_t{a} - 32768, x2 = int32_t{b} - 32768;
  // Only the first side can leave the 32-bit range, because kc is added to it. The product x2 kb
  // is at most 2^30 in size and needs no saturation.
  const int64_t sa = sarn::saturate<int32_t>(int64_t{kc} + int64_t{x1} * ka), sb = int64_t{x2} * kb;
  // The test is strict, so a tie takes the second input along with its multiplier and offset.
  const bool first = sa > sb;
  const int64_t y = sarn::saturate<int32_t>((int64_t{first ? ma : mb} * (first ? x1 : x2)) >> 15);
  const int64_t u = sarn::saturate<int32_t>(y + (first ? ba : bb));
  // u has three fraction bits and halves round up: 20 stands for 2.5 and gives 24 >> 3 = 3.
  const int64_t q = (u + 4) >> 3;
  return static_cast<uint16_t>(q < 0 ? 0 : q > 65535 ? 65535 : q);
}

void MinMaxTileU16::operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const {
  for (unsigned i = 0; i < nvec * 64; ++i) {
    uint16_t x, y;
    std::memcpy(&x, a + 2 * i, 2);
    std::memcpy(&y, b + 2 * i, 2);
    const uint16_t v = (*this)(x, y);
    std::memcpy(o + 2 * i, &v, 2);
  }
}

// ---- multiply: tile arithmetic ----

MulTileU8::MulTileU8(EwiseRecord const& r)
    : m(r.i16(6)), k(r.i16(12)), bias(r.i16(14)), shift(r.i16(16)),
      pair(uint32_t{r.byte(9)} | uint32_t{r.byte(8)} << 8 | uint32_t{r.byte(9)} << 16 | uint32_t{r.byte(8)} << 24) {}

// pair holds record byte 9 in the low and byte 8 in the high byte of each half. In the expansion
// (a - za)(b - zb) the first input is multiplied by the second one's zero point, hence the crossed
// order; elementwise_mul_crouton_impl_v rebuilds the word when it swaps the operands.
void MulTileU8::operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const {
  elementwise_mul_flat_u8(o, a, b, static_cast<int32_t>(nvec * 128), m, pair, k, bias, shift);
}

MulTileU16::MulTileU16(EwiseRecord const& r)
    : m(r.i32(8)), k(r.i32(16)), bias(r.i32(20)), za(r.u16(12)), zb(r.u16(14)) {}

// The byte pointers are reinterpreted directly, so they must be aligned for 16-bit access. The
// kernel counts elements, 64 to a vector, where the 8-bit one counts 128.
void MulTileU16::operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const {
  elementwise_mul_flat_u16(reinterpret_cast<uint16_t*>(o), reinterpret_cast<uint16_t const*>(a),
                           reinterpret_cast<uint16_t const*>(b), static_cast<int32_t>(nvec * 64), m, za, zb, k, bias);
}

// The signed form reads a multiplier and no offsets: codes are multiplied as they are, which
// assumes zero points of 0.
MulTileS16::MulTileS16(EwiseRecord const& r) : m(r.i32(8)) {}

void MulTileS16::operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const {
  for (unsigned i = 0; i < nvec * 64; ++i) {
    int16_t x, y;
    std::memcpy(&x, a + 2 * i, 2);
    std::memcpy(&y, b + 2 * i, 2);
    // The code product is at most 2^30 in size and m at most 2^31, so p stays within 2^61. Adding
    // 2^30 before the shift by 31 rounds to nearest: 1000 x 2000 with m = 2^24 gives 2000000 / 128
    // = 15625.
    const int64_t p = int64_t{int32_t{x} * int32_t{y}} * m;
    int64_t q = (p + (int64_t{1} << 30)) >> 31;
    q = q > INT32_MAX ? INT32_MAX : q < INT32_MIN ? INT32_MIN : q;
    const int16_t v = static_cast<int16_t>(q > 32767 ? 32767 : q < -32768 ? -32768 : q);
    std::memcpy(o + 2 * i, &v, 2);
  }
}

namespace ewise_detail {

// Gives a writable pointer even for a const tensor, so callers bind the inputs to pointers to
// const. It makes no check; holds should come first.
template <class T>
auto* data_of(T const& t) {
  return static_cast<typename T::element_type*>(const_cast<T&>(t).raw_data());
}

// Whether t's storage holds n elements.
bool holds(Tensor const& t, uint64_t n) {
  // n = 0 passes without storage, so empty tensors take the fast paths and not the fallback.
  return n == 0 || (const_cast<Tensor&>(t).raw_data() != nullptr && n <= t.total_storage_elements());
}

// The multiply of n elements by the flat kernels; b_scalar: b's element 0 for all.
template <class T>
void mul_run(T* o, T const* a, T const* b, uint32_t n, EwiseRecord const& r, bool b_scalar = false) {
  // The tile functor is built merely to decode the record; the kernel is then called with an
  // element count, so n need not fill whole vectors. b_scalar matters for 16-bit elements alone,
  // and the 8-bit calls do not pass it.
  if constexpr (sizeof(T) == 1) {
    const MulTileU8 f(r);
    elementwise_mul_flat_u8(o, a, b, static_cast<int32_t>(n), f.m, f.pair, f.k, f.bias, f.shift);
  } else {
    const MulTileU16 f(r);
    if (b_scalar) {
      elementwise_mul1111_flat_u16(o, a, b[0], static_cast<int32_t>(n), f.m, f.za, f.zb, f.k, f.bias);
    } else {
      elementwise_mul_flat_u16(o, a, b, static_cast<int32_t>(n), f.m, f.za, f.zb, f.k, f.bias);
    }
  }
}

// Row-vector runs: small is 1 x 1 x W x D against the output-shaped other
// input, W = 1 or the other's width (other widths are no broadcast).
template <class Out, class Big, class Small>
bool mul_row_runs(Out& out, Big const& big, Small const& small, bool small_first, EwiseRecord const& r) {
  // A false result means that shapes or storage do not fit and nothing was written, so the caller
  // may try the other order or the walker. small_first preserves the operand order, which matters
  // because the record has separate zero points for the first and the second input.
  const ops_int::dims4 e = ops_int::dims_of(out), eb = ops_int::dims_of(big), es = ops_int::dims_of(small);
  if (!(es[0] == 1 && es[1] == 1 && uint64_t{es[2]} * es[3] > 1 && es[3] == eb[3] &&
        (es[2] == 1 || es[2] == eb[2]) && eb == e))
    return false;
  // run always divides n here, so the loop needs no partial last step. An output of 1x4x8x16 has n
  // = 512: a 1x1x8x16 row takes 4 runs of 128 elements, a 1x1x1x16 one 32 runs of 16.
  const uint64_t n = ops_int::count_of(e), run = uint64_t{es[2]} * es[3];
  if (!holds(out, n) || !holds(big, n) || !holds(small, run)) return false;
  auto* o = data_of(out);
  auto const* pb = data_of(big);
  auto const* ps = data_of(small);
  for (uint64_t i = 0; i < n; i += run) {
    if (small_first) {
      mul_run(o + i, ps, pb + i, static_cast<uint32_t>(run), r);
    } else {
      mul_run(o + i, pb + i, ps, static_cast<uint32_t>(run), r);
    }
  }
  return true;
}

// Chooses among the contiguous forms of multiply. When flag bits 0 and 1 are clear the operands
// run element by element; otherwise row runs, a scalar second input or, in the revised form, one
// value per position are tried. Each attempt checks the storage before it writes, so whatever does
// not fit can still go to the walker at the end.
template <int Revised, class Out, class In1, class In2>
int mul_flat(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params, bool out_tcm) {
  const EwiseRecord r(params);
  if (!ewise_detail::record_fits<3, Out>(r)) return -1;
  const unsigned flags = r.flags();
  const ops_int::dims4 e = ops_int::dims_of(out), eb = ops_int::dims_of(b);
  const uint64_t n = ops_int::count_of(e);
  if constexpr (Out::element_size == 1) {
    if ((flags & 3u) == 0) {
      if (holds(out, n) && holds(a, n) && holds(b, n)) {
        mul_run(data_of(out), data_of(a), data_of(b), static_cast<uint32_t>(n), r);
        return 0;
      }
    } else {
      // The VTCM instances try the second input as the small one first.
      if (out_tcm) {
        if (mul_row_runs(out, a, b, false, r)) return 0;
      }
      // Without out_tcm this is the only order tried, and a small second input goes to the walker.
      if (mul_row_runs(out, b, a, true, r)) return 0;
    }
  } else {
    // Just b's element 0 is used in the scalar case, so its storage need hold one element instead
    // of n.
    const bool scalar_b = (flags & 8u) != 0 && eb[3] == 1;
    if ((flags & 3u) == 0 || scalar_b) {
      if (holds(out, n) && holds(a, n) && holds(b, scalar_b ? 1 : n)) {
        mul_run(data_of(out), data_of(a), data_of(b), static_cast<uint32_t>(n), r, scalar_b);
        return 0;
      }
    }
    if constexpr (Revised != 0) {
      // One value per position of the depth-1 input times a row of D.
      auto per_position = [&](auto const& full, auto const& one, bool one_first) {
        const ops_int::dims4 ef = ops_int::dims_of(full), e1 = ops_int::dims_of(one);
        // A depth that is a multiple of 64 makes each row whole vectors of 16-bit elements. For a
        // 1x2x3x64 input against 1x2x3x1 the loop below makes six kernel calls of 64 elements.
        if (!(e1[3] == 1 && ef[0] == e1[0] && ef[1] == e1[1] && ef[2] == e1[2] && ef[3] % 64 == 0 && ef[3] != 0 &&
              ef == e))
          return false;
        const uint64_t rows = uint64_t{ef[0]} * ef[1] * ef[2];
        if (!holds(out, n) || !holds(full, n) || !holds(one, rows)) return false;
        const MulTileU16 f(r);
        auto* o = data_of(out);
        auto const* pf = data_of(full);
        auto const* p1 = data_of(one);
        for (uint64_t i = 0; i < rows; ++i) {
          // The first input's zero point goes with the first input.
          elementwise_mul1111_flat_u16(o + i * ef[3], pf + i * ef[3], p1[i], static_cast<int32_t>(ef[3]), f.m,
                                       one_first ? f.zb : f.za, one_first ? f.za : f.zb, f.k, f.bias);
        }
        return true;
      };
      // The second order is tried only if the first returned false, which it does before writing
      // anything.
      if (per_position(a, b, false) || per_position(b, a, true)) return 0;
    }
  }
  return ewise_detail::tile_walk<3>(out, a, b, r);
}

}  // namespace ewise_detail

using ewise_detail::data_of;
using ewise_detail::holds;
using ewise_detail::mul_flat;

// ---- execute functions ----

// The bodies take the memory-class-free types and the one memory class they
// ask for as a value: one body for both classes.
template <int EwiseOper, int Revised, class Out, class In1, class In2>
int elementwise_flat_impl_v(bool out_tcm, Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params) {
  // Operator 3 is multiply, 4 minimum or maximum; the static_assert leaves 1, add and subtract, as
  // the sole other choice. Both classes of tensor memory share this body, and out_tcm matters to
  // multiply alone.
  if constexpr (EwiseOper == 3) {
    return mul_flat<Revised>(out, in1, in2, params, out_tcm);
  } else if constexpr (EwiseOper == 4) {
    const EwiseRecord r(params);
    if (!ewise_detail::record_fits<4, Out>(r)) return -1;
    if (r.flags() & 3u) return ewise_detail::tile_walk<4>(out, in1, in2, r);
    // A local copy of the fields: the loop never rereads the record.
    const MinMaxTileU8 f(MinMaxFields(r).f);
    const uint64_t n = ops_int::count_of(ops_int::dims_of(out));
    // Storage shorter than the dims call for leads to the walker instead of an error.
    if (!holds(out, n) || !holds(in1, n) || !holds(in2, n)) return ewise_detail::tile_walk<4>(out, in1, in2, r);
    auto* o = data_of(out);
    auto const* a = data_of(in1);
    auto const* b = data_of(in2);
    for (uint64_t i = 0; i < n; ++i) o[i] = f(a[i], b[i]);
    return 0;
  } else {
    static_assert(EwiseOper == 1);
    const EwiseRecord r(params);
    if (!record_fits<Out>(r)) return -1;
    if (r.flags() & 3u) return tile_addsub(out, in1, in2, r);
    // Only the direction is taken from the record here. The multipliers are folded again from the
    // tensors' scales, with weights of 1, on each execution.
    const bool subtract = r.byte(4) != 0;
    int folded;
    if constexpr (Out::element_size == 1) {
      folded = q_addsub_flat_u8(out, in1, in2, subtract, 1.0f, 1.0f);
    } else {
      folded = q_addsub_flat_u16(out, in1, in2, subtract, 1.0f, 1.0f);
    }
    if (folded == 0) return 0;
    // Where the fixed-point form cannot serve (ratio sum of 64 or more, after
    // its warning), the float reference computes rather than leave the output
    // unwritten behind a success status.
    const GraphStatus st = subtract ? elementwise_impl<Out, sub_operation<float>>(out, in1, in2)
                                    : elementwise_impl<Out, add_operation<float>>(out, in1, in2);
    return st == 0 ? 0 : -1;
  }
}
template <int EwiseOper, class Out, class In1, class In2, int Revised>
[[gnu::used]] int elementwise_flat_impl(Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params) {
  return elementwise_flat_impl_v<EwiseOper, Revised>(Out::memclass == MemoryClass::TCM, as_value(out), as_value(in1),
                                                     as_value(in2), params);
}

// Forwards to the same body; being a separate function, it can be registered under the tags that
// contain .tile.
template <int EwiseOper, class Out, class In1, class In2, int Revised>
int elementwise_flat_impl_sarn(Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params) {
  return elementwise_flat_impl<EwiseOper, Out, In1, In2, Revised>(out, in1, in2, params);
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.

template <class Out, class In1, class In2, bool Revised>
int elementwise_add_crouton_impl_v(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  // Tries the forms from the most special to the most general: a depth vector against a full
  // operand, the outer product in the revised form, equal block layouts, and the tile walker last.
  // A record that does not fit ends the call with -1 before any output is written.
  const EwiseRecord r(params);
  if (!record_fits<Out>(r)) return -1;
  const unsigned flags = r.flags();
  if (!blocks_present(out) || !blocks_present(a) || !blocks_present(b)) return tile_addsub(out, a, b, r);
  const unsigned nblk = out.blocktab_len(), nd32 = depth_blocks(out);
  const unsigned so = start_offset(out);
  // A depth vector against a full operand: full's blocks pair with the
  // output's one for one, the vector's chunk c serves every spatial block.
  auto depth_case = [&](auto const& full, auto const& vec, unsigned bit) {
    // Bit 8 announces the second input as the vector, bit 4 the first, but the flag is trusted
    // only together with the geometry. An unpadded 8-bit output of 1x16x16x64 has nblk = 8 and
    // nd32 = 2: the vector's two chunks are used again for each of the four spatial blocks.
    return (flags & bit) != 0 && depth_of(full) == depth_of(vec) && depth_of(out) == depth_of(full) &&
           full.blocktab_len() == nblk && start_offset(vec) == 0 && start_offset(full) == so &&
           chunks_line_up(out, nd32) && chunks_line_up(full, nd32) && vec.blocktab_len() >= nd32;
  };
  // If both flags are set and both fit, the first input is treated as the full one.
  const bool full_first = depth_case(a, b, 8u);
  const bool full_second = !full_first && depth_case(b, a, 4u);
  if constexpr (!kWide<Out>) {
    static_assert(!Revised, "the revised form is 16-bit");
    if (!full_first && !full_second) {
      // Operands laid out as the output, block for block: the walker's
      // per-vector arithmetic straight over the blocks.
      if ((flags & 3u) == 0 && same_blocks(a, out) && same_blocks(b, out) &&
          ops_int::count_of(ops_int::dims_of(out)) != 0) {
        // The last argument is 1 when vectors_per_block gives 2, meaning the data reach no further
        // than a block's first row, and 8 in all other cases.
        elementwise_add_crouton_u8(out.blocktab_ptr(), a.blocktab_ptr(), b.blocktab_ptr(), static_cast<int32_t>(nblk),
                                   r.i16(6), r.i16(8), r.i16(12), r.i16(10), vectors_per_block(out) == 2 ? 1 : 8);
        return 0;
      }
      return tile_addsub(out, a, b, r);
    }
    const int32_t ma = r.i16(6), mb = r.i16(8);
    uint32_t lo = r.u16(14), hi = r.u16(16);
    // The kernel takes the multipliers split into 7 low bits and the 8 bits above them, with the
    // full operand's part in the low byte. Words 14 and 16 of the record are used when the first
    // input is full, so with the operands exchanged the split is made anew. For mb = 300 and ma =
    // 1000 the parts are 44 and 2, 104 and 7, giving lo = 44 + 104 x 256 = 26668 and hi = 2 + 7 x
    // 256 = 1794.
    if (full_second) {
      lo = static_cast<uint32_t>((mb & 0x7F) + ((ma & 0x7F) << 8));
      hi = static_cast<uint32_t>(((mb >> 7) & 0xFF) + (((ma >> 7) & 0xFF) << 8));
    }
    void* const* full = full_first ? a.blocktab_ptr() : b.blocktab_ptr();
    void* const* vec = full_first ? b.blocktab_ptr() : a.blocktab_ptr();
    elementwise_add111d_crouton_u8(out.blocktab_ptr(), full, vec, static_cast<int32_t>(nblk),
                                   static_cast<int32_t>(nd32), r.i16(10), r.i16(12), dup16(lo), dup16(hi),
                                   vectors_per_block(out));
    return 0;
  } else {
    // The multipliers are read unsigned here, whereas the 8-bit branch reads signed ones, where a
    // subtraction can have a negative mb.
    const int32_t ma = r.u16(6), mb = r.u16(8), bias = r.i32(12), shift = r.i16(18);
    const uint32_t mask = static_cast<uint16_t>(r.i16(16));
    if (full_first || full_second) {
      // Each operand keeps its multiplier; the mask goes with the second input.
      if (full_first) {
        elementwise_add111d_crouton_u16(out.blocktab_ptr(), a.blocktab_ptr(), b.blocktab_ptr(),
                                        static_cast<int32_t>(nblk), static_cast<int32_t>(nd32), bias, shift, ma, mb,
                                        0, mask);
      } else {
        elementwise_add111d_crouton_u16(out.blocktab_ptr(), b.blocktab_ptr(), a.blocktab_ptr(),
                                        static_cast<int32_t>(nblk), static_cast<int32_t>(nd32), bias, shift, mb, ma,
                                        mask, 0);
      }
      return 0;
    }
    if constexpr (Revised) {
      // Outer product: a b x h x w x 1 operand against a 1x1x1xd one; the
      // depth-1 operand holds one block per spatial position.
      auto outer_case = [&](auto const& bhw1, auto const& vec, unsigned bit) {
        // The depth-1 operand has one block where the output has nd32, so its table length times
        // nd32 must equal nblk. An unpadded 16-bit output of 1x8x16x96 has four spatial blocks of
        // 4 columns and nd32 = 3, hence 12 blocks against the operand's 4. The sum test excludes
        // an operand of a single row and column.
        const ops_int::dims4 e = ops_int::dims_of(bhw1);
        return (flags & bit) != 0 && start_offset(vec) == 0 && start_offset(bhw1) == so && e[3] == 1 &&
               e[1] + e[2] > 2 && depth_of(vec) == depth_of(out) && chunks_line_up(out, nd32) &&
               bhw1.shape_ptr()->max_dims[3] == 32 && bhw1.blocktab_len() * nd32 == nblk &&
               vec.blocktab_len() >= nd32;
      };
      if (outer_case(a, b, 8u)) {
        elementwise_add_bhw1_111d_crouton_u16(out.blocktab_ptr(), a.blocktab_ptr(), b.blocktab_ptr(),
                                              static_cast<int32_t>(nblk), static_cast<int32_t>(nd32), bias, shift,
                                              ma, mb, 0, mask, vectors_per_block(out));
        return 0;
      }
      // The mirrored case passes b first, so the multipliers and the two mask arguments change
      // places with the operands.
      if (outer_case(b, a, 4u)) {
        elementwise_add_bhw1_111d_crouton_u16(out.blocktab_ptr(), b.blocktab_ptr(), a.blocktab_ptr(),
                                              static_cast<int32_t>(nblk), static_cast<int32_t>(nd32), bias, shift,
                                              mb, ma, mask, 0, vectors_per_block(out));
        return 0;
      }
    }
    // With no broadcast and equal table lengths and start offsets, block i of each input belongs
    // to block i of the output, so one call covers the whole table.
    if ((flags & 3u) == 0 && a.blocktab_len() == nblk && b.blocktab_len() == nblk && start_offset(a) == so &&
        start_offset(b) == so) {
      elementwise_addsub_crouton_u16(out.blocktab_ptr(), a.blocktab_ptr(), b.blocktab_ptr(),
                                     static_cast<int32_t>(nblk), ma, mb, shift, bias, mask, vectors_per_block(out));
      return 0;
    }
    return tile_addsub(out, a, b, r);
  }
}
template <class Out, class In1, class In2, bool Revised>
[[gnu::used]] int elementwise_add_crouton_impl(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  return elementwise_add_crouton_impl_v<trisk::value_tensor_t<Out>, trisk::value_tensor_t<In1>,
                                        trisk::value_tensor_t<In2>, Revised>(out, a, b, params);
}

template <class Out, class In1, class In2>
int elementwise_addflat_crouton_v(bool in2_tcm, Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  const EwiseRecord r(params);
  if (!record_fits<Out>(r)) return -1;
  const unsigned flags = r.flags();
  // A prefetch is a hint without effect on the result. It fetches b in steps of 128 bytes, leaves
  // out a partial last step, and is skipped when b already lies in TCM.
  if (!in2_tcm) {
    if (flags & 8u) {
      auto const* p = static_cast<uint8_t const*>(const_cast<In2&>(b).raw_data());
      const unsigned n = p == nullptr ? 0u : b.total_storage_bytes();
      for (unsigned i = 0; i < n / 128; ++i) __builtin_prefetch(p + 128 * i);
    }
  }
  const unsigned nd32 = depth_blocks(out);
  const ops_int::dims4 e = ops_int::dims_of(out);
  // The kernel receives the plain height and width and no padding, so both block tensors must
  // start at offset 0 of their first block. b is flat and is instead checked for storage behind
  // its dims.
  if ((flags & 8u) != 0 && depth_of(b) == depth_of(a) && depth_of(out) == depth_of(a) && start_offset(out) == 0 &&
      a.blocktab_len() == out.blocktab_len() && start_offset(a) == 0 && blocks_present(out) && blocks_present(a) &&
      chunks_line_up(out, nd32) && chunks_line_up(a, nd32) && ops_int::storage_covers_dims(b)) {
    // The kernel reads whole 32-channel chunks of the vector.
    const DepthVector vec(b, 32 * nd32);
    elementwise_addflat111d_crouton_u8(out.blocktab_ptr(), a.blocktab_ptr(), vec.data,
                                       static_cast<int32_t>(out.blocktab_len()), static_cast<int32_t>(nd32),
                                       r.i16(10), r.i16(12), dup16(r.u16(14)), dup16(r.u16(16)),
                                       static_cast<int32_t>(e[1]), static_cast<int32_t>(e[2]));
    return 0;
  }
  return tile_addsub(out, a, b, r);
}
template <class Out, class In1, class In2>
[[gnu::used]] int elementwise_addflat_crouton_impl(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  return elementwise_addflat_crouton_v(In2::memclass == MemoryClass::TCM, as_value(out), as_value(a), as_value(b),
                                       params);
}

template <class Out, class In1, class In2>
int elementwise_add_crouton_bconst_impl_v(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  const EwiseRecord r(params);
  if (!record_fits<Out>(r)) return -1;
  const unsigned flags = r.flags();
  // The scalar form needs b to have depth 1 and at least one stored element, and a to match the
  // output in depth, table length and start offset. Everything else, any other b included, is left
  // to the walker.
  if ((flags & 8u) != 0 && depth_of(a) == depth_of(out) && a.blocktab_len() == out.blocktab_len() &&
      start_offset(a) == start_offset(out) && depth_of(b) == 1 && blocks_present(out) && blocks_present(a) &&
      ops_int::count_of(ops_int::dims_of(b)) != 0 && ops_int::storage_covers_dims(b)) {
    uint16_t v;
    // Element 0 is copied as its raw 16-bit code; the kernel gets the multipliers and bias
    // separately, so no conversion happens here.
    std::memcpy(&v, const_cast<In2&>(b).raw_data(), 2);
    elementwise_add1111_crouton_u16(out.blocktab_ptr(), a.blocktab_ptr(), v,
                                    static_cast<int32_t>(out.blocktab_len()), r.u16(6), r.u16(8), r.i16(18),
                                    r.i32(12), static_cast<uint16_t>(r.i16(16)));
    return 0;
  }
  return tile_addsub(out, a, b, r);
}
template <class Out, class In1, class In2>
[[gnu::used]] int elementwise_add_crouton_bconst_impl(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  return elementwise_add_crouton_bconst_impl_v<trisk::value_tensor_t<Out>, trisk::value_tensor_t<In1>,
                                               trisk::value_tensor_t<In2>>(out, a, b, params);
}

// ---- multiply: execute functions ----

template <class Out, class In1, class In2>
int elementwise_mul_crouton_impl_v(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  const EwiseRecord r(params);
  if (!ewise_detail::record_fits<3, Out>(r)) return -1;
  const unsigned flags = r.flags();
  // Kept as one lambda because several branches end in this fallback; no branch may return 0
  // without having written the output.
  auto walker = [&] { return ewise_detail::tile_walk<3>(out, a, b, r); };
  if (!blocks_present(out) || !blocks_present(a) || !blocks_present(b)) return walker();
  const unsigned nblk = out.blocktab_len(), nd32 = depth_blocks(out);
  const int32_t vpb = vectors_per_block(out);
  // The block kernels pair the blocks of the three tables one for one: the
  // data must start at the same place in each.
  const unsigned so = start_offset(out);
  const bool same = a.blocktab_len() == nblk && b.blocktab_len() == nblk && start_offset(a) == so &&
                    start_offset(b) == so;
  // A clear bit 4 means the vector is the second input. full and vec are named by this choice even
  // when no depth vector is announced, and they are used only once the flags and depth_ok have
  // confirmed it.
  const bool vec_second = (flags & 4u) == 0;
  const unsigned full_len = vec_second ? a.blocktab_len() : b.blocktab_len();
  const unsigned vec_len = vec_second ? b.blocktab_len() : a.blocktab_len();
  void* const* full = vec_second ? a.blocktab_ptr() : b.blocktab_ptr();
  void* const* vec = vec_second ? b.blocktab_ptr() : a.blocktab_ptr();
  // nd32 is tested first so that the remainder never divides by zero. The full operand must pair
  // with the output block for block, while the vector has to start at offset 0 and supply at least
  // nd32 chunks.
  const bool depth_ok = nd32 != 0 && nblk % nd32 == 0 && full_len == nblk && vec_len >= nd32 &&
                        depth_of(a) == depth_of(b) && depth_of(out) == depth_of(a) && chunks_line_up(out, nd32) &&
                        (vec_second ? chunks_line_up(a, nd32) && start_offset(a) == so && start_offset(b) == 0
                                    : chunks_line_up(b, nd32) && start_offset(b) == so && start_offset(a) == 0);
  if constexpr (!kWide<Out>) {
    const MulTileU8 f(r);
    // Equal layouts need no depth information. A shift of 0 or less selects the kernel whose name
    // ends in rsh0, here as in the depth-vector call below.
    if ((flags & 3u) == 0 && same) {
      (f.shift <= 0 ? elementwise_mul_crouton_u8_rsh0 : elementwise_mul_crouton_u8)(
          out.blocktab_ptr(), a.blocktab_ptr(), b.blocktab_ptr(), static_cast<int32_t>(nblk), f.m, f.pair, f.k, f.bias,
          f.shift);
      return 0;
    }
    if ((flags & 12u) != 0 && depth_ok) {
      // The pair's low byte multiplies the full operand: the per-depth zero point.
      const uint32_t zf = vec_second ? r.byte(8) : r.byte(9), zv = vec_second ? r.byte(9) : r.byte(8);
      // With zero points 5 for a and 7 for b and the vector second, the word is 0x05070507, the
      // same as f.pair; with the vector first it is 0x07050705.
      const uint32_t pair = zv | zf << 8 | zv << 16 | zf << 24;
      (f.shift <= 0 ? elementwise_mul111d_crouton_u8_rsh0 : elementwise_mul111d_crouton_u8)(
          out.blocktab_ptr(), full, vec, static_cast<int32_t>(nblk / nd32), f.m, pair, f.k, f.bias, f.shift,
          static_cast<int32_t>(nd32), vpb);
      return 0;
    }
    // A broadcast without a depth-vector flag: the walker, not an output left
    // unwritten behind a success status.
    return walker();
  } else {
    const MulTileU16 f(r);
    if ((flags & 3u) == 0 && same) {
      elementwise_mul_crouton_u16(out.blocktab_ptr(), a.blocktab_ptr(), b.blocktab_ptr(), static_cast<int32_t>(nblk),
                                  f.m, f.za, f.zb, f.k, f.bias, vpb, 0);
      return 0;
    }
    if ((flags & 12u) != 0) {
      if (!depth_ok) return walker();
      // full comes before vec in the call, so the zero points are ordered by role and not by input
      // number. The count is that of spatial positions, nblk / nd32, because the kernel walks the
      // depth chunks itself.
      elementwise_mul111d_crouton_u16(out.blocktab_ptr(), full, vec, static_cast<int32_t>(nblk / nd32), f.m,
                                      vec_second ? f.za : f.zb, vec_second ? f.zb : f.za, f.k, f.bias,
                                      static_cast<int32_t>(nd32), vpb);
      return 0;
    }
    // The second input b x h x w x 1, one block per spatial position.
    if ((flags & 3u) != 0 && nd32 != 0 && nblk % nd32 == 0 && a.blocktab_len() == nblk && start_offset(a) == so &&
        b.blocktab_len() == nblk / nd32 && depth_of(b) == 1 && start_offset(b) == so && chunks_line_up(out, nd32) &&
        b.shape_ptr()->max_dims[3] == 32) {
      // The last argument is the number of rows counted from the first row of the first block: 5
      // rows that start at row 2 give 7. Unlike vpb it is not capped at one block.
      elementwise_mulbcd1_crouton_u16(out.blocktab_ptr(), a.blocktab_ptr(), b.blocktab_ptr(),
                                      static_cast<int32_t>(nblk), f.m, f.za, f.zb, f.k, f.bias,
                                      static_cast<int32_t>(nd32),
                                      static_cast<int32_t>(ops_int::dims_of(out)[1] + out.shape_ptr()->pad[1] % 8));
      return 0;
    }
    return walker();
  }
}
template <class Out, class In1, class In2>
[[gnu::used]] int elementwise_mul_crouton_impl(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  return elementwise_mul_crouton_impl_v<trisk::value_tensor_t<Out>, trisk::value_tensor_t<In1>,
                                        trisk::value_tensor_t<In2>>(out, a, b, params);
}

template <class Out, class In1, class In2>
int elementwise_mul_crouton_impl_special_bhw1_v(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  const EwiseRecord r(params);
  if (!ewise_detail::record_fits<3, Out>(r)) return -1;
  const unsigned da = depth_of(a), db = depth_of(b);
  // The lower bound of 1 keeps the divisions by nd32 defined when both depths are 0.
  const unsigned nd32 = std::max(1u, ((da > db ? da : db) + 31) / 32);
  const unsigned nblk = out.blocktab_len(), nspatial = nblk / nd32;
  const unsigned so = start_offset(out);
  // The loop below indexes all three tables without further tests, so each length and start offset
  // is settled here. The second input must hold exactly one block per spatial position; whatever
  // differs goes to the walker.
  if (!blocks_present(out) || !blocks_present(a) || !blocks_present(b) || nblk % nd32 != 0 ||
      a.blocktab_len() != nblk || b.blocktab_len() != nspatial || start_offset(a) != so ||
      start_offset(b) != so || out.shape_ptr()->pad[3] % 32 != 0 || b.shape_ptr()->max_dims[3] != 32)
    return ewise_detail::tile_walk<3>(out, a, b, r);
  const MulTileU8 f(r);
  alignas(128) uint8_t spread[2048];
  void const* sp[1] = {spread};
  for (unsigned p = 0; p < nspatial; ++p) {
    // Each column's channel-0 value over its 32 channels.
    auto const* src = static_cast<uint8_t const*>(b.blocktab_ptr()[p]);
    // Clearing the low five bits gives channel 0 of the column that contains i: i = 70 reads
    // src[64]. The result is a full block, which the ordinary block kernel can multiply.
    for (unsigned i = 0; i < 2048; ++i) spread[i] = src[i & ~31u];
    for (unsigned c = 0; c < nd32; ++c) {
      // The chunks of one spatial position are neighbours in the table: with nd32 = 3, position 2
      // and chunk 1 is entry 7. spread is built once per position and serves all its chunks.
      const unsigned k = p * nd32 + c;
      void* o[1] = {out.blocktab_ptr()[k]};
      void const* x[1] = {a.blocktab_ptr()[k]};
      (f.shift <= 0 ? elementwise_mul_crouton_u8_rsh0 : elementwise_mul_crouton_u8)(o, x, sp, 1, f.m, f.pair, f.k,
                                                                                  f.bias, f.shift);
    }
  }
  return 0;
}
template <class Out, class In1, class In2>
[[gnu::used]] int elementwise_mul_crouton_impl_special_bhw1(Out& out, In1 const& a, In2 const& b,
                                                            Int32Tensor const& params) {
  return elementwise_mul_crouton_impl_special_bhw1_v<trisk::value_tensor_t<Out>, trisk::value_tensor_t<In1>,
                                                     trisk::value_tensor_t<In2>>(out, a, b, params);
}

template <class Out, class In1, class In2>
int elementwise_mul_crouton_bconst_impl_v(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  const EwiseRecord r(params);
  if (!ewise_detail::record_fits<3, Out>(r)) return -1;
  // The same conditions as in the scalar form of add. They guarantee that b has an element 0
  // before data_of(b)[0] is read.
  if ((r.flags() & 8u) != 0 && depth_of(a) == depth_of(out) && a.blocktab_len() == out.blocktab_len() &&
      start_offset(a) == start_offset(out) && depth_of(b) == 1 && blocks_present(out) && blocks_present(a) &&
      ops_int::count_of(ops_int::dims_of(b)) != 0 && ops_int::storage_covers_dims(b)) {
    const MulTileU16 f(r);
    elementwise_mul1111_crouton_u16(out.blocktab_ptr(), a.blocktab_ptr(), data_of(b)[0],
                                    static_cast<int32_t>(out.blocktab_len()), f.m, f.za, f.zb, f.k, f.bias);
    return 0;
  }
  return ewise_detail::tile_walk<3>(out, a, b, r);
}
template <class Out, class In1, class In2>
[[gnu::used]] int elementwise_mul_crouton_bconst_impl(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  return elementwise_mul_crouton_bconst_impl_v<trisk::value_tensor_t<Out>, trisk::value_tensor_t<In1>,
                                               trisk::value_tensor_t<In2>>(out, a, b, params);
}

template <class Out, class In1, class In2>
int mul_op_bcast_d_impl_v(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  const EwiseRecord r(params);
  if (!ewise_detail::record_fits<3, Out>(r)) return -1;
  const ops_int::dims4 e = ops_int::dims_of(out), eb = ops_int::dims_of(b);
  // A 16-bit block is four columns wide, so a width of 6 takes two groups. ws is the row length of
  // b, which may be larger than the output's width.
  const unsigned nd32 = depth_blocks(out), wgroups = (e[2] + 3) / 4;
  const unsigned ws = eb[2], h8 = (e[1] + 7) / 8 * 8;
  // This function has no fallback: shapes that do not fit are reported and end with -1. The
  // output's table may be shorter than a's but not longer, and b must match batch and height
  // exactly.
  if (nd32 == 0 || !blocks_present(out) || !blocks_present(a) || a.blocktab_len() < out.blocktab_len() ||
      eb[0] != e[0] || eb[1] != e[1] || eb[3] != 1 || ws < e[2] || !ops_int::storage_covers_dims(b) ||
      ops_int::count_of(e) == 0) {
    OPLOG_ERROR("bcast_d of %ux%ux%ux%u by %ux%ux%ux%u: shapes do not fit", e[0], e[1], e[2], e[3], eb[0], eb[1],
                eb[2], eb[3]);
    return -1;
  }
  // The kernel reads whole 8-row groups of b per block row, and 4 columns per
  // width group: rows up to the height rounded to 8 come from a padded copy
  // when b's own rows end before (or a row's last group runs past its end).
  uint16_t const* bd = data_of(b);
  std::vector<uint16_t> padded;
  // With 5 rows and ws = 6 each batch of the copy takes 8 x 6 = 48 elements, and rows 5 to 7 are
  // zero. The four spare elements at the end cover the last group of the last row, which reads
  // columns 4 to 7 of a row of 6.
  if (e[1] % 8 != 0 || ws % 4 != 0) {
    padded.assign(size_t{e[0]} * h8 * ws + 4, 0);
    // Batches are h8 x ws elements apart in the copy but e[1] x ws in b, so they have to be copied
    // one at a time.
    for (unsigned n = 0; n < e[0]; ++n)
      std::memcpy(padded.data() + size_t{n} * h8 * ws, bd + size_t{n} * e[1] * ws, size_t{e[1]} * ws * 2);
    bd = padded.data();
  }
  const unsigned nspatial = a.blocktab_len() / nd32;
  // The steps through b are in elements: 8 ws from one block row to the next, 4 from group to
  // group, and 8 ws - 4 wgroups from the end of the groups to the next block row. For ws = 16 and
  // four groups these are 128, 4 and 112. The spatial count is the smaller of the two tables', so
  // neither is overrun.
  mul_op_bcast_d_impl_asm(out.blocktab_ptr(), a.blocktab_ptr(), bd,
                          reinterpret_cast<MulBcastDRecord const*>(const_cast<Int32Tensor&>(params).raw_data()),
                          static_cast<int32_t>(nd32), static_cast<int32_t>(wgroups),
                          static_cast<int32_t>(out.blocktab_len() / nd32 < nspatial ? out.blocktab_len() / nd32 : nspatial),
                          static_cast<int32_t>(ws), static_cast<int32_t>(8 * ws), 4,
                          static_cast<int32_t>(8 * ws - 4 * wgroups), 0, 0, 0);
  return 0;
}
template <class Out, class In1, class In2>
[[gnu::used]] int mul_op_bcast_d_impl(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  return mul_op_bcast_d_impl_v<trisk::value_tensor_t<Out>, trisk::value_tensor_t<In1>, trisk::value_tensor_t<In2>>(
      out, a, b, params);
}

template <int EwiseOper, class Out, class In1, class In2>
int elementwise_impl_v(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  // This scalar reference loop handles signed 16-bit multiply and nothing else. It broadcasts by
  // index, so it needs no flags from the record.
  static_assert(EwiseOper == 3 && std::is_same_v<typename Out::element_type, int16_t>);
  const EwiseRecord r(params);
  if (!ewise_detail::record_fits<3, Out>(r)) return -1;
  // The word is taken as unsigned, which allows multipliers up to 2^32 - 1 and fits the 64-bit
  // bound stated in the loop.
  const uint32_t m = static_cast<uint32_t>(r.i32(8));
  const ops_int::dims4 ea = ops_int::dims_of(a), eb = ops_int::dims_of(b), eo = ops_int::dims_of(out);
  ops_int::dims4 e;
  // An axis of extent 1 stretches to the other input's extent, so the larger of the two is the one
  // to walk.
  for (unsigned i = 0; i < 4; ++i) e[i] = ea[i] > eb[i] ? ea[i] : eb[i];
  if (e[0] == 0) return 0;
  if (!holds(a, ops_int::count_of(ea)) || !holds(b, ops_int::count_of(eb))) return -1;
  auto const* pa = data_of(a);
  auto const* pb = data_of(b);
  auto* po = data_of(out);
  const uint64_t cap = po == nullptr ? 0 : out.total_storage_elements();
  // Row-major position, widened to 64 bits before the first multiplication. In dims 1x2x3x4, index
  // (0, 1, 2, 3) gives ((0 + 1) x 3 + 2) x 4 + 3 = 23, the last element.
  auto idx = [](ops_int::dims4 const& d, unsigned n, unsigned h, unsigned w, unsigned c) {
    return ((uint64_t{n} * d[1] + h) * d[2] + w) * d[3] + c;
  };
  // Pins the index to 0 on axes of extent 1, which makes the input's single value serve the whole
  // axis.
  auto at = [](ops_int::dims4 const& d, unsigned i, unsigned v) { return d[i] == 1 ? 0u : v; };
  ops_int::for_each_element(e, [&](unsigned n, unsigned h, unsigned w, unsigned c) {
    // Written by the output's own dims; positions past its storage are not.
    const uint64_t o = idx(eo, n, h, w, c);
    if (o >= cap) return;
    const int64_t p = int64_t{pa[idx(ea, at(ea, 0, n), at(ea, 1, h), at(ea, 2, w), at(ea, 3, c))]} *
                      pb[idx(eb, at(eb, 0, n), at(eb, 1, h), at(eb, 2, w), at(eb, 3, c))];
    // floor(p m / 2^31): |p| <= 2^30 and m < 2^32 keep it inside 64 bits.
    const int64_t y = (p * int64_t{m}) >> 31;
    // y was rounded down, unlike in MulTileS16, which rounds to nearest: a product of -1 with m =
    // 2^30 gives -1 here and 0 there. The two forms can therefore differ by one code.
    po[o] = static_cast<int16_t>(y > 32767 ? 32767 : y < -32768 ? -32768 : y);
  });
  return 0;
}
template <int EwiseOper, class Out, class In1, class In2>
[[gnu::used]] int elementwise_impl(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  return elementwise_impl_v<EwiseOper, trisk::value_tensor_t<Out>, trisk::value_tensor_t<In1>,
                            trisk::value_tensor_t<In2>>(out, a, b, params);
}

}  // namespace trisk

// ---- registrations ----

namespace {

using trisk::elementwise_add_crouton_impl;
using trisk::elementwise_add_crouton_bconst_impl;
using trisk::elementwise_addflat_crouton_impl;
using trisk::elementwise_flat_impl;
using trisk::elementwise_flat_impl_sarn;
using trisk::elementwise_tile_impl;
using trisk::elementwise_mul_crouton_impl;
using trisk::elementwise_mul_crouton_impl_special_bhw1;
using trisk::elementwise_mul_crouton_bconst_impl;
using trisk::mul_op_bcast_d_impl;

using fB = QuantUint8Tensor;
using FB = QuantUint8Tensor_TCM;
using cB = QUint8CroutonTensor;
using CB = QUint8CroutonTensor_TCM;
using fH = QuantUint16Tensor;
using FH = QuantUint16Tensor_TCM;
using cH = QUint16CroutonTensor;
using CH = QUint16CroutonTensor_TCM;
using fh = QuantInt16Tensor;
using Fh = QuantInt16Tensor_TCM;

// These constants are function pointers indexed by three tensor types, output first, so the
// registration tables can state just the signature.
template <class O, class A, class B>
constexpr auto crt = &elementwise_add_crouton_impl<O, A, B, false>;
// The revised form, which adds the outer-product case. It accepts 16-bit tensors only, as the
// 8-bit branch refuses it at compile time.
template <class O, class A, class B>
constexpr auto crt010 = &elementwise_add_crouton_impl<O, A, B, true>;
// Revised is left at its default, because the add and subtract branch does not use it.
template <class O, class A, class B>
constexpr auto flat = &elementwise_flat_impl<1, O, A, B>;
template <class O, class A, class B>
constexpr auto tile = &elementwise_tile_impl<1, O, A, B>;

// The plain members of the revised 16-bit crouton pairs carry the twin mark.
template <auto F>
using twin = trisk::op_impl<"q::addsub_op", "", trisk::TypicalOp<F>, nullptr, true>;

template <class O, class A, class B>
constexpr auto mflat = &elementwise_flat_impl<3, O, A, B, 0>;
// Revised = 1 turns on the one-value-per-position case of mul_flat, which exists for 16-bit
// elements.
template <class O, class A, class B>
constexpr auto mflat010 = &elementwise_flat_impl<3, O, A, B, 1>;
template <class O, class A, class B>
constexpr auto mtile = &elementwise_tile_impl<3, O, A, B>;
// Marks an entry by the same final true argument as twin does, but with an implementation tag of
// its own, so flat and .tile forms can both carry the mark.
template <trisk::fixed_string Impl, auto F>
using mul_twin = trisk::op_impl<"q::mul_op", Impl, trisk::TypicalOp<F>, nullptr, true>;

}  // namespace

// Explicit instantiations emit these bodies here, so code in other translation units can call them
// without seeing the template definitions. The first argument is the operator: 4 for minimum and
// maximum, 1 for add and subtract, 3 for multiply.
template int trisk::elementwise_flat_impl<4, fB, fB, fB, 0>(fB&, fB const&, fB const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<4, FB, FB, FB, 0>(FB&, FB const&, FB const&, Int32Tensor const&);
// The bodies other code calls directly (tests, other families).
template int trisk::elementwise_add_crouton_bconst_impl<CH, CH, fH>(CH&, CH const&, fH const&, Int32Tensor const&);
template int trisk::elementwise_add_crouton_bconst_impl<CH, cH, fH>(CH&, cH const&, fH const&, Int32Tensor const&);
template int trisk::elementwise_add_crouton_bconst_impl<cH, cH, fH>(cH&, cH const&, fH const&, Int32Tensor const&);
template int trisk::elementwise_add_crouton_impl<CB, CB, CB, false>(CB&, CB const&, CB const&, Int32Tensor const&);
template int trisk::elementwise_add_crouton_impl<CB, CB, cB, false>(CB&, CB const&, cB const&, Int32Tensor const&);
template int trisk::elementwise_add_crouton_impl<CB, cB, CB, false>(CB&, cB const&, CB const&, Int32Tensor const&);
template int trisk::elementwise_add_crouton_impl<CH, CH, CH, false>(CH&, CH const&, CH const&, Int32Tensor const&);
template int trisk::elementwise_add_crouton_impl<CH, CH, CH, true>(CH&, CH const&, CH const&, Int32Tensor const&);
template int trisk::elementwise_add_crouton_impl<CH, CH, cH, false>(CH&, CH const&, cH const&, Int32Tensor const&);
template int trisk::elementwise_add_crouton_impl<CH, CH, cH, true>(CH&, CH const&, cH const&, Int32Tensor const&);
template int trisk::elementwise_add_crouton_impl<cB, cB, cB, false>(cB&, cB const&, cB const&, Int32Tensor const&);
template int trisk::elementwise_add_crouton_impl<cH, cH, cH, false>(cH&, cH const&, cH const&, Int32Tensor const&);
template int trisk::elementwise_add_crouton_impl<cH, cH, cH, true>(cH&, cH const&, cH const&, Int32Tensor const&);
template int trisk::elementwise_addflat_crouton_impl<CB, CB, FB>(CB&, CB const&, FB const&, Int32Tensor const&);
template int trisk::elementwise_addflat_crouton_impl<CB, CB, fB>(CB&, CB const&, fB const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<1, FB, FB, FB, 0>(FB&, FB const&, FB const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<1, FB, FB, fB, 0>(FB&, FB const&, fB const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<1, FB, fB, FB, 0>(FB&, fB const&, FB const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<1, FH, FH, FH, 0>(FH&, FH const&, FH const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<1, FH, FH, fH, 0>(FH&, FH const&, fH const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<1, fB, fB, fB, 0>(fB&, fB const&, fB const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<1, fH, fH, fH, 0>(fH&, fH const&, fH const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<3, FB, FB, FB, 0>(FB&, FB const&, FB const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<3, FB, FB, fB, 0>(FB&, FB const&, fB const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<3, FH, FH, FH, 0>(FH&, FH const&, FH const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<3, FH, FH, FH, 1>(FH&, FH const&, FH const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<3, FH, FH, fH, 0>(FH&, FH const&, fH const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<3, FH, FH, fH, 1>(FH&, FH const&, fH const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<3, FH, fH, FH, 0>(FH&, fH const&, FH const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<3, FH, fH, FH, 1>(FH&, fH const&, FH const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<3, fB, fB, fB, 0>(fB&, fB const&, fB const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<3, fH, fH, fH, 0>(fH&, fH const&, fH const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl<3, fH, fH, fH, 1>(fH&, fH const&, fH const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl_sarn<1, FH, FH, FH>(FH&, FH const&, FH const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl_sarn<3, FH, FH, FH, 0>(FH&, FH const&, FH const&, Int32Tensor const&);
template int trisk::elementwise_flat_impl_sarn<3, FH, FH, FH, 1>(FH&, FH const&, FH const&, Int32Tensor const&);
// The scalar reference exists for the flat signed 16-bit type in main memory; the TCM variant of
// that type is registered with the tile form instead.
template int trisk::elementwise_impl<3, fh, fh, fh>(fh&, fh const&, fh const&, Int32Tensor const&);
template int trisk::elementwise_mul_crouton_bconst_impl<CH, CH, FH>(CH&, CH const&, FH const&, Int32Tensor const&);
template int trisk::elementwise_mul_crouton_bconst_impl<CH, CH, fH>(CH&, CH const&, fH const&, Int32Tensor const&);
template int trisk::elementwise_mul_crouton_bconst_impl<cH, cH, fH>(cH&, cH const&, fH const&, Int32Tensor const&);
template int trisk::elementwise_mul_crouton_impl<CB, CB, CB>(CB&, CB const&, CB const&, Int32Tensor const&);
template int trisk::elementwise_mul_crouton_impl<CB, CB, cB>(CB&, CB const&, cB const&, Int32Tensor const&);
template int trisk::elementwise_mul_crouton_impl<CH, CH, CH>(CH&, CH const&, CH const&, Int32Tensor const&);
template int trisk::elementwise_mul_crouton_impl<CH, CH, cH>(CH&, CH const&, cH const&, Int32Tensor const&);
template int trisk::elementwise_mul_crouton_impl<cB, cB, cB>(cB&, cB const&, cB const&, Int32Tensor const&);
template int trisk::elementwise_mul_crouton_impl<cH, cH, cH>(cH&, cH const&, cH const&, Int32Tensor const&);
template int trisk::elementwise_mul_crouton_impl_special_bhw1<CB, CB, CB>(CB&, CB const&, CB const&, Int32Tensor const&);
template int trisk::elementwise_mul_crouton_impl_special_bhw1<cB, cB, cB>(cB&, cB const&, cB const&, Int32Tensor const&);
template int trisk::mul_op_bcast_d_impl<CH, CH, FH>(CH&, CH const&, FH const&, Int32Tensor const&);
template int trisk::mul_op_bcast_d_impl<CH, CH, fH>(CH&, CH const&, fH const&, Int32Tensor const&);
template int trisk::mul_op_bcast_d_impl<cH, cH, fH>(cH&, cH const&, fH const&, Int32Tensor const&);

// One op name covers many signatures, told apart by their tensor types. Where a signature occurs
// more than once, as FH, FH, FH does, the implementation tags differ: addsub_op_flat.tile and
// addsub_op_flat. The 16-bit crouton triples appear both as twins under the plain name and in the
// revised form under q::addsub_op^010, and the two lists have to stay in step.
ZP_REGISTER_OPS(
    trisk::op<"q::addsub_op", crt<cB, cB, cB>>,
    trisk::op<"q::addsub_op", crt<CB, CB, CB>>,
    trisk::op<"q::addsub_op", crt<CB, CB, cB>>,
    trisk::op<"q::addsub_op", crt<CB, cB, CB>>,
    trisk::op<"q::addsub_op", &elementwise_addflat_crouton_impl<CB, CB, fB>>,
    trisk::op<"q::addsub_op", &elementwise_addflat_crouton_impl<CB, CB, FB>>,
    trisk::op_as<"q::addsub_op", "addsub_op_flat", flat<fB, fB, fB>>,
    trisk::op_as<"q::addsub_op", "addsub_op_flat", flat<FB, FB, FB>>,
    trisk::op_as<"q::addsub_op", "addsub_op_flat", flat<FB, FB, fB>>,
    trisk::op_as<"q::addsub_op", "addsub_op_flat", flat<FB, fB, FB>>,
    trisk::op_as<"q::addsub_op", "addsub_op_flat", flat<fH, fH, fH>>,
    trisk::op_as<"q::addsub_op", "addsub_op_flat.tile", &elementwise_flat_impl_sarn<1, FH, FH, FH>>,
    trisk::op_as<"q::addsub_op", "addsub_op_flat", flat<FH, FH, FH>>,
    trisk::op_as<"q::addsub_op", "addsub_op_flat", flat<FH, FH, fH>>,
    trisk::op<"q::addsub_op", &elementwise_add_crouton_bconst_impl<cH, cH, fH>>,
    trisk::op<"q::addsub_op", &elementwise_add_crouton_bconst_impl<CH, CH, fH>>,
    trisk::op<"q::addsub_op", &elementwise_add_crouton_bconst_impl<CH, cH, fH>>,
    twin<crt<cH, cH, cH>>,
    twin<crt<CH, CH, CH>>,
    twin<crt<CH, CH, cH>>,
    trisk::op_as<"q::addsub_op^010", "addsub_op^010", crt010<cH, cH, cH>>,
    trisk::op_as<"q::addsub_op^010", "addsub_op^010", crt010<CH, CH, CH>>,
    trisk::op_as<"q::addsub_op^010", "addsub_op^010", crt010<CH, CH, cH>>,
    trisk::op<"q::addsub_op", tile<fB, fB, fB>>,
    trisk::op<"q::addsub_op", tile<FB, fB, FB>>,
    trisk::op<"q::addsub_op", tile<FB, FB, fB>>,
    trisk::op<"q::addsub_op", tile<FB, FB, CB>>,
    trisk::op<"q::addsub_op", tile<FB, CB, FB>>,
    trisk::op<"q::addsub_op", tile<cB, cB, fB>>,
    trisk::op<"q::addsub_op", tile<cB, fB, cB>>,
    trisk::op<"q::addsub_op", tile<fH, fH, fH>>,
    trisk::op<"q::addsub_op", tile<CH, CH, FH>>,
    trisk::op<"q::addsub_op", tile<CH, FH, CH>>,
    trisk::op<"q::addsub_op", tile<fh, fh, fh>>,
    trisk::op<"q::addsub_op", tile<Fh, Fh, Fh>>,
    trisk::op<"q::addsub_op", tile<Fh, Fh, fh>>,
    trisk::op<"q::addsub_op", tile<Fh, fh, Fh>>);

// Multiply keeps a single op name and separates the revised flat forms by a tag ending in ^010.
// The 8-bit flat entries have no such form, since Revised changes nothing in the 8-bit branch of
// mul_flat. A new signature also needs element types that its execute function supports.
ZP_REGISTER_OPS(
    trisk::op_as<"q::mul_op", "mul_op_flat", mflat<fB, fB, fB>>,
    trisk::op_as<"q::mul_op", "mul_op_flat", mflat<FB, FB, FB>>,
    trisk::op_as<"q::mul_op", "mul_op_flat", mflat<FB, FB, fB>>,
    mul_twin<"mul_op_flat", mflat<fH, fH, fH>>,
    mul_twin<"mul_op_flat.tile", &elementwise_flat_impl_sarn<3, FH, FH, FH, 0>>,
    mul_twin<"mul_op_flat", mflat<FH, FH, FH>>,
    mul_twin<"mul_op_flat", mflat<FH, FH, fH>>,
    mul_twin<"mul_op_flat", mflat<FH, fH, FH>>,
    trisk::op_as<"q::mul_op", "mul_op_flat^010", mflat010<fH, fH, fH>>,
    trisk::op_as<"q::mul_op", "mul_op_flat.tile^010", &elementwise_flat_impl_sarn<3, FH, FH, FH, 1>>,
    trisk::op_as<"q::mul_op", "mul_op_flat^010", mflat010<FH, FH, FH>>,
    trisk::op_as<"q::mul_op", "mul_op_flat^010", mflat010<FH, FH, fH>>,
    trisk::op_as<"q::mul_op", "mul_op_flat^010", mflat010<FH, fH, FH>>,
    trisk::op_as<"q::mul_op", "mul_op_crt", &elementwise_mul_crouton_impl<cB, cB, cB>>,
    trisk::op_as<"q::mul_op", "mul_op_crt", &elementwise_mul_crouton_impl<CB, CB, CB>>,
    trisk::op_as<"q::mul_op", "mul_op_crt", &elementwise_mul_crouton_impl<CB, CB, cB>>,
    trisk::op_as<"q::mul_op", "mul_op_special", &elementwise_mul_crouton_impl_special_bhw1<cB, cB, cB>>,
    trisk::op_as<"q::mul_op", "mul_op_special", &elementwise_mul_crouton_impl_special_bhw1<CB, CB, CB>>,
    trisk::op<"q::mul_op", mtile<fB, fB, fB>>,
    trisk::op<"q::mul_op", mtile<FB, FB, fB>>,
    trisk::op<"q::mul_op", mtile<FB, FB, FB>>,
    trisk::op<"q::mul_op", mtile<FB, fB, FB>>,
    trisk::op<"q::mul_op", mtile<cB, cB, cB>>,
    trisk::op<"q::mul_op", mtile<CB, CB, CB>>,
    trisk::op<"q::mul_op", mtile<CB, CB, cB>>,
    trisk::op<"q::mul_op", mtile<CB, cB, CB>>,
    trisk::op<"q::mul_op", mtile<cB, cB, fB>>,
    trisk::op<"q::mul_op", mtile<CB, CB, fB>>,
    trisk::op<"q::mul_op", mtile<CB, CB, FB>>,
    // The row's last two forms lost their tags; the crouton-flat-crouton
    // mixes of the three forms before them are their candidates.
    trisk::op<"q::mul_op", mtile<cB, fB, cB>>,
    trisk::op<"q::mul_op", mtile<CB, fB, CB>>,
    trisk::op<"q::mul_op", mtile<CB, FB, CB>>,
    trisk::op<"q::mul_op", &elementwise_mul_crouton_bconst_impl<cH, cH, fH>>,
    trisk::op<"q::mul_op", &elementwise_mul_crouton_bconst_impl<CH, CH, fH>>,
    trisk::op_as<"q::mul_op", "mul_opccf", &elementwise_mul_crouton_bconst_impl<CH, CH, FH>>,
    trisk::op<"q::mul_op_bcast_d", &mul_op_bcast_d_impl<cH, cH, fH>>,
    trisk::op<"q::mul_op_bcast_d", &mul_op_bcast_d_impl<CH, CH, fH>>,
    trisk::op<"q::mul_op_bcast_d", &mul_op_bcast_d_impl<CH, CH, FH>>,
    trisk::op_as<"q::mul_op", "mul_op_crt", &elementwise_mul_crouton_impl<cH, cH, cH>>,
    trisk::op_as<"q::mul_op", "mul_op_crt", &elementwise_mul_crouton_impl<CH, CH, CH>>,
    trisk::op_as<"q::mul_op", "mul_op_crt", &elementwise_mul_crouton_impl<CH, CH, cH>>,
    trisk::op<"q::mul_op", mtile<fH, fH, fH>>,
    trisk::op<"q::mul_op", mtile<FH, FH, FH>>,
    trisk::op<"q::mul_op", mtile<FH, fH, FH>>,
    trisk::op<"q::mul_op", mtile<cH, cH, cH>>,
    trisk::op<"q::mul_op", mtile<CH, CH, FH>>,
    trisk::op<"q::mul_op", mtile<CH, FH, CH>>,
    trisk::op<"q::mul_op", mtile<CH, CH, CH>>,
    trisk::op<"q::mul_op", mtile<CH, CH, cH>>,
    trisk::op<"q::mul_op", mtile<CH, cH, CH>>,
    trisk::op_as<"q::mul_op", "mul_op_ref", &trisk::elementwise_impl<3, fh, fh, fh>>,
    trisk::op<"q::mul_op", mtile<fh, fh, fh>>,
    trisk::op<"q::mul_op", mtile<Fh, Fh, Fh>>,
    trisk::op<"q::mul_op", mtile<Fh, Fh, fh>>,
    trisk::op<"q::mul_op", mtile<Fh, fh, Fh>>);

template <class O, class A, class B>
constexpr auto mmtile = &elementwise_tile_impl<4, O, A, B>;

// The two 8-bit flat signatures are registered twice, once with the contiguous loop and once with
// the walker under the tag minimax_op_tile. The 16-bit entries use the walker throughout.
ZP_REGISTER_OPS(trisk::op<"q::minimax_op", &elementwise_flat_impl<4, fB, fB, fB, 0>>,
                trisk::op<"q::minimax_op", &elementwise_flat_impl<4, FB, FB, FB, 0>>,
                trisk::op_as<"q::minimax_op", "minimax_op_tile", mmtile<fB, fB, fB>>,
                trisk::op_as<"q::minimax_op", "minimax_op_tile", mmtile<FB, FB, FB>>,
                trisk::op<"q::minimax_op", mmtile<cB, cB, cB>>,
                trisk::op<"q::minimax_op", mmtile<CB, CB, CB>>,
                trisk::op<"q::minimax_op", mmtile<FB, FB, fB>>,
                trisk::op<"q::minimax_op", mmtile<FB, fB, FB>>,
                trisk::op<"q::minimax_op", mmtile<fH, fH, fH>>,
                trisk::op<"q::minimax_op", mmtile<FH, FH, FH>>,
                trisk::op<"q::minimax_op", mmtile<FH, FH, fH>>,
                trisk::op<"q::minimax_op", mmtile<cH, cH, cH>>,
                trisk::op<"q::minimax_op", mmtile<CH, CH, CH>>,
                trisk::op<"q::minimax_op", mmtile<CH, CH, fH>>);

// Signatures whose text the op table lost: of the 16-bit ones with three
// different consecutive tensor kinds, every one the execute functions' types
// allow (a crouton pair with a flat second input goes to the scalar-broadcast
// form, which walks tiles for every other shape).
ZP_REGISTER_OPS(trisk::op<"q::addsub_op", &elementwise_add_crouton_bconst_impl<cH, CH, fH>>,
                trisk::op<"q::addsub_op", &elementwise_add_crouton_bconst_impl<cH, CH, FH>>,
                trisk::op<"q::addsub_op", &elementwise_add_crouton_bconst_impl<CH, cH, FH>>,
                trisk::op<"q::addsub_op", tile<fH, FH, fH>>,
                trisk::op<"q::addsub_op", tile<fH, FH, cH>>,
                trisk::op<"q::addsub_op", tile<fH, FH, CH>>,
                trisk::op<"q::addsub_op", tile<fH, cH, fH>>,
                trisk::op<"q::addsub_op", tile<fH, cH, FH>>,
                trisk::op<"q::addsub_op", tile<fH, cH, CH>>,
                trisk::op<"q::addsub_op", tile<fH, CH, fH>>,
                trisk::op<"q::addsub_op", tile<fH, CH, FH>>,
                trisk::op<"q::addsub_op", tile<fH, CH, cH>>,
                trisk::op<"q::addsub_op", tile<FH, fH, FH>>,
                trisk::op<"q::addsub_op", tile<FH, fH, cH>>,
                trisk::op<"q::addsub_op", tile<FH, fH, CH>>,
                trisk::op<"q::addsub_op", tile<FH, cH, fH>>,
                trisk::op<"q::addsub_op", tile<FH, cH, FH>>,
                trisk::op<"q::addsub_op", tile<FH, cH, CH>>,
                trisk::op<"q::addsub_op", tile<FH, CH, fH>>,
                trisk::op<"q::addsub_op", tile<FH, CH, FH>>,
                trisk::op<"q::addsub_op", tile<FH, CH, cH>>,
                trisk::op<"q::addsub_op", tile<cH, fH, FH>>,
                trisk::op<"q::addsub_op", tile<cH, fH, cH>>,
                trisk::op<"q::addsub_op", tile<cH, fH, CH>>,
                trisk::op<"q::addsub_op", tile<cH, FH, fH>>,
                trisk::op<"q::addsub_op", tile<cH, FH, cH>>,
                trisk::op<"q::addsub_op", tile<cH, FH, CH>>,
                trisk::op<"q::addsub_op", tile<cH, CH, cH>>,
                trisk::op<"q::addsub_op", tile<CH, fH, FH>>,
                trisk::op<"q::addsub_op", tile<CH, fH, cH>>,
                trisk::op<"q::addsub_op", tile<CH, fH, CH>>,
                trisk::op<"q::addsub_op", tile<CH, FH, fH>>,
                trisk::op<"q::addsub_op", tile<CH, FH, cH>>,
                trisk::op<"q::addsub_op", tile<CH, cH, CH>>);
