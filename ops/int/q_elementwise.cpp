// Quantized add and subtract ("q::addsub_op"): the run-time folding of the
// flat paths, the tile walker's arithmetic, the crouton fast paths and the
// registrations.
#include "ops/int/q_elementwise.h"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "elementwise_kernels.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/int/elementwise.h"
#include "ops/int/op_util.h"

namespace trisk {

namespace {

constexpr char kLogFile[] = "q_elementwise";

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
  // NaN is the one value unequal to itself; it is caught here because it would slip past both
  // range comparisons and reach the cast.
  if (!(v == v)) return 0;
  const float r = std::nearbyintf(v);
  return r >= 32767.0f ? 32767 : r <= -32768.0f ? -32768 : static_cast<int32_t>(r);
}

QuantParms const& qparms(Tensor const& t) { return *t.interface().get_qparms(); }

}  // namespace

// Turns the float rescaling into integer multipliers, a bias and a shift for the 8-bit kernel. The
// constants are built for products that lose 8 bits first and s bits at the end. A return of 1
// comes before any write, so the caller can compute the result another way.
int q_addsub_flat_u8(Tensor& out, Tensor const& a, Tensor const& b, bool subtract, float wa, float wb) {
  QuantParms const& qa = qparms(a);
  QuantParms const& qb = qparms(b);
  QuantParms const& qo = qparms(out);
  const float ka = (qa.scale * wa) * qo.scale_recip;
  const float kb = (qb.scale * wb) * qo.scale_recip;
  // The largest weight decides the shift: for a sum both ratios add up, for a difference the
  // larger one counts. The factor just above 1 lets a ratio slightly below a power of two take the
  // next exponent, and with it the smaller shift.
  const float r = (subtract ? (ka > kb ? ka : kb) : ka + kb) * bits_float(0x3F800801u);
  // The biased exponent of the ratio; 127 stands for values from 1 up to 2. Above 132, that is
  // from 64 on, s would turn negative.
  const uint32_t e = (float_bits(r) >> 23) & 0xFF;
  if (e > 132) {
    ZLOG_WARN(kLogFile, "%s:84:WARNING:Oops: scale for add/sub is too large, trying to bail...\n");
    return 1;
  }
  // For a ratio of 1, e = 127, so s = 5 and the scale is 2^13, which makes a multiplier of 8192.
  // Small ratios would ask for larger shifts, and 7 is the limit.
  const int32_t s = 132 - static_cast<int32_t>(e) < 7 ? 132 - static_cast<int32_t>(e) : 7;
  const float scale = std::ldexp(1.0f, 8 + s);
  const int32_t ma = sat16_rne(ka * scale);
  // Subtraction is carried by the sign of mb, so the one add kernel serves both operations.
  const int32_t mb = sat16_rne((subtract ? -kb : kb) * scale);
  // Folds all three offsets into one constant at the scale left after the first 8 bits are
  // dropped. With ma = mb = 4096, s = 5 and every offset 128, the output part is 128 << 5 = 4096
  // and the input part is also 4096, giving bias 0. Two inputs of 128 then yield 4096 >> 5 = 128
  // again. The unsigned subtraction wraps where a signed one would be undefined.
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
  // An empty output counts as success, so the caller does not go on to the float reference.
  if (n == 0) return 0;
  elementwise_add_flat_u8(static_cast<uint8_t*>(out.raw_data()),
                          static_cast<uint8_t const*>(const_cast<Tensor&>(a).raw_data()),
                          static_cast<uint8_t const*>(const_cast<Tensor&>(b).raw_data()), static_cast<int32_t>(n), ma,
                          mb, s, bias);
  return 0;
}

// The 16-bit counterpart of q_addsub_flat_u8, with the same return convention. Here the
// multipliers are unsigned and subtraction has its own kernel, so mb keeps its positive sign.
int q_addsub_flat_u16(Tensor& out, Tensor const& a, Tensor const& b, bool subtract, float wa, float wb) {
  QuantParms const& qa = qparms(a);
  QuantParms const& qb = qparms(b);
  QuantParms const& qo = qparms(out);
  const float ka = (qa.scale * wa) * qo.scale_recip;
  const float kb = (qb.scale * wb) * qo.scale_recip;
  const float step_in = qa.scale > qb.scale ? qa.scale : qb.scale;
  // This only logs. The folding continues, and the return value depends on the checks further
  // down.
  if (step_in * bits_float(0x39000000u) > qo.scale)  // 2^-13
    zeltodsp_log(0, "%s:103::ERROR:add or sub q16 out of scaling range\n", kLogFile);
  // Adding to the bit pattern raises the ratio by a tiny relative amount, so one just below a
  // power of two is sized with the next exponent.
  const float m = bits_float(float_bits(ka > kb ? ka : kb) + 0x100u);
  const int32_t E = static_cast<int32_t>((float_bits(m) >> 23) & 0xFF);
  // e is chosen so that the ratio lies below 2^e, which keeps ratio * 2^(15-e) within 15 bits. A
  // ratio of 1 gives E = 127 and e = 1, hence shift 13 and multiplier 16384. Ratios under a
  // quarter all use e = -1, with shift 15.
  const int32_t e = E - 126 > -1 ? E - 126 : -1;
  // A ratio of 16384 or more needs a negative shift, which the kernels do
  // not define: the caller computes by the reference.
  if (e > 14) return 1;
  const int32_t shift = 14 - e;
  const float scale = std::ldexp(1.0f, 15 - e);
  auto mult = [scale](float k) -> uint32_t {
    const float r = std::nearbyintf(k * scale);
    // NaN and negative values become 0, and the top is held at 32767 because rounding could
    // otherwise give 32768.
    return !(r == r) || r <= 0.0f ? 0u : r >= 32767.0f ? 32767u : static_cast<uint32_t>(r);
  };
  const uint32_t ma = mult(ka), mb = mult(kb);
  // The multipliers carry one bit more than the final shift removes, which is why the input
  // offsets below are halved and the output offset is not.
  const uint32_t lead = static_cast<uint32_t>(qo.offset) << shift;
  int32_t bias;
  if (!subtract) {
    const uint32_t sum = ma * static_cast<uint32_t>(qa.offset) + mb * static_cast<uint32_t>(qb.offset);
    // With ratios of 1, ma = mb = 16384 and shift 13. Input offsets of 100 and an output offset of
    // 150 give 1228800 - 1638400 = -409600; two inputs of 100 then come to 1638400 - 409600 =
    // 1228800, and >> 13 returns 150. Two products of at most 32767 * 65535 still fit 32 unsigned
    // bits.
    bias = static_cast<int32_t>(lead - (sum >> 1));
  } else {
    // The difference can be negative, so it is made signed before halving; an unsigned shift would
    // lose the sign.
    const int32_t diff = static_cast<int32_t>(ma * static_cast<uint32_t>(qa.offset) - mb * static_cast<uint32_t>(qb.offset));
    bias = static_cast<int32_t>(lead - static_cast<uint32_t>(diff >> 1));
  }
  const uint64_t n = ops_int::count_of(ops_int::dims_of(out));
  if (n > out.total_storage_elements() || n > a.total_storage_elements() || n > b.total_storage_elements()) {
    OPLOG_ERROR("flat add/sub of %llu elements over inputs of %u and %u", static_cast<unsigned long long>(n),
                a.total_storage_elements(), b.total_storage_elements());
    return 1;
  }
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

// A tile is contiguous bytes, so the flat kernel can serve it with 128 elements per vector.
void AddSubTileU8::operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const {
  elementwise_add_flat_u8(o, a, b, static_cast<int32_t>(nvec * 128), ma, mb, shift, bias);
}

// The record's layout depends on the element width: the 16-bit form reads a 32-bit bias at offset
// 12, where the 8-bit form keeps its shift. Whatever fills the record must know which of the two
// will read it.
AddSubTileU16::AddSubTileU16(EwiseRecord const& r)
    : ma(r.u16(6)), mb(r.u16(8)), bias(r.i32(12)), shift(r.i16(18)), mask(static_cast<uint16_t>(r.i16(16))) {}

// Wraps each tile pointer in a block table of one entry, so the block kernel can run on a single
// tile, with nvec limiting how many of its vectors are processed.
void AddSubTileU16::operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const {
  void* ot[1] = {o};
  void const* at[1] = {a};
  void const* bt[1] = {b};
  elementwise_addsub_crouton_u16(ot, at, bt, 1, ma, mb, shift, bias, mask, static_cast<int32_t>(nvec));
}

// Signed 16-bit tiles take two multipliers per input, the first for even lanes and the second for
// odd ones, and no bias.
AddSubTileS16::AddSubTileS16(EwiseRecord const& r)
    : ma{r.i16(16), r.i16(18)}, mb{r.i16(20), r.i16(22)}, shift(r.i16(12)) {}

void AddSubTileS16::operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned nvec) const {
  // Shifting a 32-bit value by a negative count or by more than 31 is undefined, so the record's
  // shift is brought into range first.
  const unsigned s = shift < 0 ? 0u : shift > 31 ? 31u : static_cast<unsigned>(shift);
  for (unsigned i = 0; i < nvec * 64; ++i) {
    int16_t x, y;
    std::memcpy(&x, a + 2 * i, 2);
    std::memcpy(&y, b + 2 * i, 2);
    // Each product fits 32 bits but their sum may not: four factors of -32768 add up to 2^31. The
    // 64-bit sum is therefore saturated before the shift, then the result is saturated again to 16
    // bits.
    const int64_t acc = int64_t{int32_t{x} * ma[i & 1]} + int64_t{int32_t{y} * mb[i & 1]};
    const int32_t sat = acc > INT32_MAX ? INT32_MAX : acc < INT32_MIN ? INT32_MIN : static_cast<int32_t>(acc);
    const int32_t q = sat >> s;
    const int16_t v = static_cast<int16_t>(q > 32767 ? 32767 : q < -32768 ? -32768 : q);
    std::memcpy(o + 2 * i, &v, 2);
  }
}

namespace {

using ewise_detail::record_fits;
using ewise_detail::tile_addsub;

// ---- crouton geometry ----

template <class T>
constexpr bool kWide = T::element_size == 2;

// Where element (0, 0, 0, 0) lies inside its block, in elements.
template <class T>
unsigned start_offset(T const& t) {
  Shape<4> const* s = t.shape_ptr();
  const unsigned ph = s->pad[1], pw = s->pad[2], pd = s->pad[3];
  // A 16-bit block has 8 rows of 4 columns by 32 channels, with neighbouring columns interleaved
  // in pairs. Padding of 1 row and 3 columns starts at 128 + 64 + 1 = 193. An 8-bit block is 8 by
  // 8 by 32 without interleaving, so the same padding starts at 256 + 3*32 = 352.
  if constexpr (kWide<T>) {
    return (ph % 8) * 128 + ((pw >> 1) & 1) * 64 + (pd % 32) * 2 + (pw & 1);
  } else {
    return (ph % 8) * 256 + (pw % 8) * 32 + (pd % 32);
  }
}

// The block kernels are handed the table itself, so one null entry is enough to send the work to
// tile_addsub. An empty table passes.
template <class T>
bool blocks_present(T const& t) {
  void* const* table = t.blocktab_ptr();
  const unsigned n = t.blocktab_len();
  if (n != 0 && table == nullptr) return false;
  for (unsigned i = 0; i < n; ++i)
    if (table[i] == nullptr) return false;
  return true;
}

template <class T>
unsigned depth_of(T const& t) {
  return ops_int::dims_of(t)[3];
}
// Rounds up, so 33 channels take two chunks. Padding is not counted here; chunks_line_up checks
// that separately.
template <class T>
unsigned depth_blocks(T const& t) {
  return (depth_of(t) + 31) / 32;
}
// The block table holds depth_blocks chunks per spatial block, the data
// starting at channel 0 of the first: what the per-depth kernels assume of
// the tensors whose blocks they walk by chunk.
template <class T>
bool chunks_line_up(T const& t, unsigned nd32) {
  Shape<4> const* s = t.shape_ptr();
  return s->pad[3] % 32 == 0 && s->max_dims[3] / 32 == nd32 && nd32 != 0;
}

// Vectors per block of the block kernels: min(16, 2 x height), reaching past
// the data's first row inside its block so that a start row of 1 to 7 is
// covered too.
template <class T>
int32_t vectors_per_block(T const& out) {
  // Height 3 starting at row 2 of its block gives h = 5 and so 10 vectors; from h = 8 on, the
  // whole block of 16 is processed.
  const unsigned h = ops_int::dims_of(out)[1] + out.shape_ptr()->pad[1] % 8;
  return static_cast<int32_t>(h >= 8 ? 16u : 2u * h);
}

// Repeats the low half in both halves, so 0x1234 becomes 0x12341234; higher bits of the argument
// are dropped.
uint32_t dup16(uint32_t v) { return (v & 0xFFFF) | (v & 0xFFFF) << 16; }

// The per-depth operand as the kernels read it: 32 channels per chunk, a
// copy when its storage ends before the last chunk.
struct DepthVector {
  std::vector<uint8_t> copy;
  // Points either at the tensor's own storage or into copy, so the object has to stay alive until
  // the kernel is done.
  uint8_t const* data = nullptr;
  DepthVector(Tensor const& t, unsigned bytes_needed) {
    auto const* p = static_cast<uint8_t const*>(const_cast<Tensor&>(t).raw_data());
    const unsigned have = p == nullptr ? 0u : t.total_storage_bytes();
    if (have >= bytes_needed) {
      data = p;
      return;
    }
    // Bytes the tensor does not hold read as 0; without any storage the whole vector is 0.
    copy.assign(bytes_needed, 0);
    if (have != 0) std::memcpy(copy.data(), p, have);
    data = copy.data();
  }
};

}  // namespace

// ---- execute functions ----

template <int EwiseOper, class Out, class In1, class In2>
int elementwise_flat_impl(Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params) {
  static_assert(EwiseOper == 1, "add and subtract");
  const EwiseRecord r(params);
  // A record that does not fit this output type is refused before any of its fields are used.
  if (!record_fits<Out>(r)) return -1;
  // With either of the two low flag bits set, the operands are not walked element by element, so
  // the tile walker takes over.
  if (r.flags() & 3u) return tile_addsub(out, in1, in2, r);
  const bool subtract = r.byte(4) != 0;
  // Nonzero means that no kernel has run, so the output is still untouched when the float
  // reference below starts. The weights of 1 leave the ratios to the tensors' scales alone.
  int folded;
  if constexpr (Out::element_size == 1) {
    folded = q_addsub_flat_u8(out, in1, in2, subtract, 1.0f, 1.0f);
  } else {
    folded = q_addsub_flat_u16(out, in1, in2, subtract, 1.0f, 1.0f);
  }
  if (folded == 0) return 0;
  // Where the fixed-point form cannot serve, the float reference computes.
  const GraphStatus st = subtract ? elementwise_impl<Out, sub_operation<float>>(out, in1, in2)
                                  : elementwise_impl<Out, add_operation<float>>(out, in1, in2);
  return st == 0 ? 0 : -1;
}

// Forwards unchanged, but as a function of its own it can be registered under a separate label
// beside elementwise_flat_impl.
template <int EwiseOper, class Out, class In1, class In2>
int elementwise_flat_impl_sarn(Out& out, In1 const& in1, In2 const& in2, Int32Tensor const& params) {
  return elementwise_flat_impl<EwiseOper>(out, in1, in2, params);
}

// Tries the specialised kernels from the narrowest case to the widest and ends in tile_addsub,
// which takes whatever they don't cover. Every kernel call must be guarded by its geometry checks,
// because the kernels receive bare block tables and counts.
template <class Out, class In1, class In2, bool Revised>
int elementwise_add_crouton_impl(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  const EwiseRecord r(params);
  if (!record_fits<Out>(r)) return -1;
  const unsigned flags = r.flags();
  if (!blocks_present(out) || !blocks_present(a) || !blocks_present(b)) return tile_addsub(out, a, b, r);
  const unsigned nblk = out.blocktab_len(), nd32 = depth_blocks(out);
  const unsigned so = start_offset(out);
  // A depth vector against a full operand: full's blocks pair with the
  // output's one for one, the vector's chunk c serves every spatial block.
  auto depth_case = [&](auto const& full, auto const& vec, unsigned bit) {
    // The flag bit alone is not enough: depths, block counts and start positions have to agree as
    // well, since the kernel pairs blocks purely by their place in the tables.
    return (flags & bit) != 0 && depth_of(full) == depth_of(vec) && depth_of(out) == depth_of(full) &&
           full.blocktab_len() == nblk && start_offset(vec) == 0 && start_offset(full) == so &&
           chunks_line_up(out, nd32) && chunks_line_up(full, nd32) && vec.blocktab_len() >= nd32;
  };
  // Bit 8 goes with a depth vector as second input, bit 4 with one as first. The first match wins,
  // so at most one of the two is true.
  const bool full_first = depth_case(a, b, 8u);
  const bool full_second = !full_first && depth_case(b, a, 4u);
  if constexpr (!kWide<Out>) {
    static_assert(!Revised, "the revised form is 16-bit");
    if (!full_first && !full_second) return tile_addsub(out, a, b, r);
    const int32_t ma = r.i16(6), mb = r.i16(8);
    uint32_t lo = r.u16(14), hi = r.u16(16);
    if (full_second) {
      // The kernel takes each multiplier split into its low 7 bits and the next 8, with the full
      // operand's part in the low byte. The record's words serve a full first input, so a full
      // second input needs them rebuilt with the roles swapped. For ma = 300 and mb = 200, lo is
      // 44*256 + 72 = 11336 and hi is 2*256 + 1 = 513.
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
    const int32_t ma = r.u16(6), mb = r.u16(8), bias = r.i32(12), shift = r.i16(18);
    const uint32_t mask = static_cast<uint16_t>(r.i16(16));
    if (full_first || full_second) {
      // Each operand keeps its multiplier; the mask goes with the second input.
      if (full_first) {
        elementwise_add111d_crouton_u16(out.blocktab_ptr(), a.blocktab_ptr(), b.blocktab_ptr(),
                                        static_cast<int32_t>(nblk), static_cast<int32_t>(nd32), bias, shift, ma, mb,
                                        0, mask);
      } else {
        // Operands, multipliers and masks are all swapped together; changing one without the
        // others would scale the wrong input.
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
        const ops_int::dims4 e = ops_int::dims_of(bhw1);
        // e[1] + e[2] > 2 leaves out a 1 by 1 operand, which has no spatial extent to spread. The
        // block counts must multiply out: with 4 depth chunks and 24 output blocks, this operand
        // has to hold 6.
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
      if (outer_case(b, a, 4u)) {
        elementwise_add_bhw1_111d_crouton_u16(out.blocktab_ptr(), b.blocktab_ptr(), a.blocktab_ptr(),
                                              static_cast<int32_t>(nblk), static_cast<int32_t>(nd32), bias, shift,
                                              mb, ma, mask, 0, vectors_per_block(out));
        return 0;
      }
    }
    // Blocks can be paired directly when neither low flag bit is set, the tables are equally long
    // and all three tensors start at the same place in their blocks.
    if ((flags & 3u) == 0 && a.blocktab_len() == nblk && b.blocktab_len() == nblk && start_offset(a) == so &&
        start_offset(b) == so) {
      elementwise_addsub_crouton_u16(out.blocktab_ptr(), a.blocktab_ptr(), b.blocktab_ptr(),
                                     static_cast<int32_t>(nblk), ma, mb, shift, bias, mask, vectors_per_block(out));
      return 0;
    }
    return tile_addsub(out, a, b, r);
  }
}

// Adds a flat depth vector to 8-bit blocks. Only a vector as second input has a kernel here; every
// other arrangement goes to tile_addsub.
template <class Out, class In1, class In2>
int elementwise_addflat_crouton_impl(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  const EwiseRecord r(params);
  if (!record_fits<Out>(r)) return -1;
  const unsigned flags = r.flags();
  // A vector outside TCM is reached through the cache, so its full 128-byte lines are prefetched
  // before the kernel needs them. This affects speed and not the result.
  if constexpr (In2::memclass != MemoryClass::TCM) {
    if (flags & 8u) {
      auto const* p = static_cast<uint8_t const*>(const_cast<In2&>(b).raw_data());
      const unsigned n = p == nullptr ? 0u : b.total_storage_bytes();
      for (unsigned i = 0; i < n / 128; ++i) __builtin_prefetch(p + 128 * i);
    }
  }
  const unsigned nd32 = depth_blocks(out);
  const ops_int::dims4 e = ops_int::dims_of(out);
  // The kernel gets no start position, so both block tensors must begin at offset 0 of their
  // blocks. The storage check on b makes sure that every channel it claims to have is present.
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

// Adds a single 16-bit value to every element of a. The kernel takes b as a value and not as a
// block table, so b may be flat while a and the output are block tensors.
template <class Out, class In1, class In2>
int elementwise_add_crouton_bconst_impl(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  const EwiseRecord r(params);
  if (!record_fits<Out>(r)) return -1;
  const unsigned flags = r.flags();
  // The start positions only have to be equal, not zero, since blocks are paired one for one. The
  // nonzero count and the storage check on b ensure that there is an element to read below.
  if ((flags & 8u) != 0 && depth_of(a) == depth_of(out) && a.blocktab_len() == out.blocktab_len() &&
      start_offset(a) == start_offset(out) && depth_of(b) == 1 && blocks_present(out) && blocks_present(a) &&
      ops_int::count_of(ops_int::dims_of(b)) != 0 && ops_int::storage_covers_dims(b)) {
    uint16_t v;
    // The level is copied raw, with no dequantizing: the record's multipliers and bias already
    // account for b's scale and offset.
    std::memcpy(&v, const_cast<In2&>(b).raw_data(), 2);
    elementwise_add1111_crouton_u16(out.blocktab_ptr(), a.blocktab_ptr(), v,
                                    static_cast<int32_t>(out.blocktab_len()), r.u16(6), r.u16(8), r.i16(18),
                                    r.i32(12), static_cast<uint16_t>(r.i16(16)));
    return 0;
  }
  return tile_addsub(out, a, b, r);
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

template <class O, class A, class B>
constexpr auto crt = &elementwise_add_crouton_impl<O, A, B, false>;
// Setting Revised adds the outer-product cases to the same function; all other paths match crt. It
// is valid for 16-bit outputs only, as the 8-bit branch asserts.
template <class O, class A, class B>
constexpr auto crt010 = &elementwise_add_crouton_impl<O, A, B, true>;
template <class O, class A, class B>
constexpr auto flat = &elementwise_flat_impl<1, O, A, B>;
// The general form for mixed layouts and for signed 16-bit tensors, which have neither a flat nor
// a block kernel of their own here.
template <class O, class A, class B>
constexpr auto tile = &elementwise_tile_impl<1, O, A, B>;

// The plain members of the revised 16-bit crouton pairs carry the twin mark.
template <auto F>
using twin = trisk::op_impl<"q::addsub_op", "", trisk::TypicalOp<F>, nullptr, true>;

}  // namespace

// The same type combination may appear more than once, as with three flat 8-bit tensors, which
// have both a flat and a tile entry. The labels given through op_as keep the specialised entries
// apart from the general ones. The "^010" entries repeat the 16-bit block combinations with the
// revised function.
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
