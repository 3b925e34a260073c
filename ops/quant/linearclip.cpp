// Linear clip: requantize, clip and convert between 8- and 16-bit unsigned
// tensors from a prepared record. Flat tensors of one width take one pass,
// crouton tensors that start at a block origin a block walk, everything else
// the tile walk; the 16-to-8 conversions run on the clip kernels.
#include "ops/quant/linearclip.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/conversion_kernels.h"
#include "kernels/include/quant_activation.h"
#include "engine/tensor/tile_ext.h"
#include "kernels/include/memory_movers.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/tile16_walk.h"
#include "ops/common/value_tensor.h"

namespace {

// Maps quantized elements through one of four integer rules, b2b, h2h, b2h or h2b, chosen by the
// input and output widths and driven by the words of a record tensor. linearclip_opt_impl_v
// validates the record and both tensors, returns on an empty input, and then hands the data to a
// flat pass, a block walk, a kernel or the tile walk. convert_blocks serves the fixed conversions
// and needs the record only for its tile fallback. linearclip_updateable_v first tries to reduce
// the work to a copy. The registered functions forward to the bodies whose names end in _v.
constexpr char kLogFile[] = "linearclip";

int64_t clampi(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
// round(v / 2^n): (v + 2^(n-1)) >> n, v itself for n = 0; any shift word.
int64_t rshift(int64_t v, uint32_t n) {
  // The count is a full record word, and C++ leaves a shift by 64 or more undefined, so large
  // counts return just the sign. Ties go up: 5 with n = 1 gives 3, and −5 gives −2.
  return n == 0 ? v : n >= 63 ? (v < 0 ? -1 : 0) : (v + (int64_t{1} << (n - 1))) >> n;
}
// Computes a · b / 2^15 rounded, so b acts as a fraction of 32768: a = 101 with b = 16384 gives
// 51. Two inputs of −32768 give 32768, one past int16, which is why the callers saturate the
// result.
int64_t rmul15(int64_t a, int64_t b) { return (2 * a * b + 0x8000) >> 16; }
// The low half of a record word is read as signed and the high half as unsigned, so an offset can
// be negative while an upper clip bound can reach 65535.
int16_t lo16(uint32_t w) { return static_cast<int16_t>(w & 0xFFFF); }
uint16_t hi16(uint32_t w) { return static_cast<uint16_t>(w >> 16); }

}  // namespace

namespace trisk::linearclip {

// Computes ((g · x + w2) · w1 / 2^15 + w3) / 2^w4 and clips it. Word 3 carries two fields: its low
// half is the offset added after the multiply, and bits 16 to 23 are the signed gain g.
uint8_t b2b(Record const& r, uint8_t x) {
  const int64_t g = static_cast<int8_t>((r.w[3] >> 16) & 0xFF);
  const int64_t acc = static_cast<int16_t>(static_cast<uint16_t>(lo16(r.w[2]) + g * x));  // 16 bits, wrapping
  const int64_t t = sarn::saturate<int16_t>(rmul15(acc, lo16(r.w[1])));
  const int64_t u = sarn::saturate<int16_t>(t + lo16(r.w[3]));
  const int64_t y = clampi(rshift(u, r.w[4]), 0, 255);
  // An upper bound above 255 is capped, so the result still fits a byte. The upper bound is
  // applied last and therefore wins if the two bounds cross.
  const int64_t lo = r.w[5] & 0xFF, hi = std::min<uint32_t>(hi16(r.w[5]), 255);
  return static_cast<uint8_t>(std::min(std::max(y, lo), hi));
}

// The input is centred on 32768 before the multiply, and adding m afterwards undoes that, so v is
// about x · m / 2^15 + w2 and the last step divides it by 8. With m = 262144 and w2 = 0, x = 1000
// gives p = −254144, v = 8000 and y = 1000.
uint16_t h2h(Record const& r, uint16_t x, bool odd, bool round_odd) {
  const int64_t m = static_cast<int32_t>(r.w[1]);
  const int64_t d = int64_t{x} - 32768;
  // Even elements round to nearest; odd ones round down unless round_odd is set. The choice
  // changes p by at most one unit, ahead of the final shift by 3.
  const int64_t p = sarn::saturate<int32_t>((d * m + (!odd || round_odd ? 0x4000 : 0)) >> 15);
  const int64_t v = sarn::saturate<int32_t>(p + m + static_cast<int32_t>(r.w[2]));
  const int64_t y = clampi(rshift(v, 3), 0, 65535);
  return static_cast<uint16_t>(std::min<int64_t>(std::max<int64_t>(y, r.w[5] & 0xFFFF), hi16(r.w[5])));
}

// x · g stays within ±32640, so the cast to int16 loses nothing, and its product with the unsigned
// 16-bit multiplier still fits 32 bits. With g = 1, w1 = 1024, w2 = 0 and w4 = 1, x = 3 gives p =
// 3072, v = 1536 and y = 768, a scale of 256.
uint16_t b2h(Record const& r, uint8_t x) {
  const int64_t g = static_cast<int8_t>((r.w[3] >> 16) & 0xFF);
  const int64_t p = static_cast<int32_t>(static_cast<uint32_t>(int64_t{static_cast<int16_t>(x * g)} * (r.w[1] & 0xFFFF)));
  // The sum is formed in 64 bits and halved with a floor. With w4 = 0 that floor stands; a w4 from
  // 1 to 62 makes the combined shift round to nearest.
  const int64_t v = (p + static_cast<int32_t>(r.w[2])) >> 1;
  const int64_t y = clampi(rshift(v, r.w[4]), 0, 65535);
  return static_cast<uint16_t>(std::min<int64_t>(std::max<int64_t>(y, r.w[5] & 0xFFFF), hi16(r.w[5])));
}

// Subtracting from 32767 brings each uint16 input into the int16 range but reverses its direction,
// so a rising output takes a negative multiplier. With low halves w1 = −16384 and w2 = 16384, and
// w4 = 7, x = 25600 gives v = 7167, t = −3583, u = 12801 and y = 100.
uint8_t h2b(Record const& r, uint16_t x) {
  const int64_t v = 32767 - int64_t{x};
  const int64_t t = sarn::saturate<int16_t>(rmul15(v, lo16(r.w[1])));
  const int64_t u = sarn::saturate<int16_t>(t + lo16(r.w[2]));
  const int64_t y = clampi(rshift(u, r.w[4]), 0, 255);
  // Both bounds are taken by their low bytes, the same two fields that the callers pack into one
  // word for the 16-to-8 kernels.
  return static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(y, r.w[5] & 0xFF), hi16(r.w[5]) & 0xFF));
}

}  // namespace trisk::linearclip

namespace {

using trisk::linearclip::Record;
using trisk::ops_int::dims4;
using trisk::ops_int::zd;

// The record's words up to `need` (and word 12 when there); false with the
// error line when it holds fewer.
bool read_record(Int32Tensor const& rec, unsigned need, Record& r) {
  // A record whose storage does not cover its dims counts as zero words, so the length test also
  // keeps the copy below from running past its end.
  const uint64_t n = trisk::ops_int::storage_covers_dims(rec) ? trisk::ops_int::count_of(trisk::ops_int::dims_of(rec)) : 0;
  if (n < need) {
    OPLOG_ERROR("linearclip record holds %u words, the op reads %u", static_cast<unsigned>(n), need);
    return false;
  }
  // No reader here goes past word 12, so at most 13 words are copied. r.words tells
  // linearclip_simple_requant_impl_v whether the optional last one was present.
  r.words = static_cast<unsigned>(std::min<uint64_t>(n, 13));
  std::memcpy(r.w, const_cast<Int32Tensor&>(rec).raw_data(), 4 * r.words);
  return true;
}

// n elements of `in` to `out` by the rule of the widths, element indices
// counted from `first` (the parity of the 16-to-16 rounding).
template <class O, class I, int Flag>
void transform(Record const& r, O* out, I const* in, size_t n) {
  // The index restarts at 0 in each call, so odd means odd within this tile, block or flat range.
  // In the 16-bit tile order that tile_body uses, odd positions hold the odd columns; splitting a
  // range at an odd element would swap the rounding of what follows.
  for (size_t i = 0; i < n; ++i) {
    if constexpr (sizeof(O) == 1 && sizeof(I) == 1) out[i] = trisk::linearclip::b2b(r, in[i]);
    // Flag affects this rule alone; the other three width pairs give the same result for either
    // value.
    if constexpr (sizeof(O) == 2 && sizeof(I) == 2) out[i] = trisk::linearclip::h2h(r, in[i], i % 2 != 0, Flag != 0);
    if constexpr (sizeof(O) == 2 && sizeof(I) == 1) out[i] = trisk::linearclip::b2h(r, in[i]);
    if constexpr (sizeof(O) == 1 && sizeof(I) == 2) out[i] = trisk::linearclip::h2b(r, in[i]);
  }
}

// A tensor type counts as a crouton when its layout has block_rows. The test runs at compile time,
// so code for block tables and code for flat storage can share one template.
template <class T>
constexpr bool is_crouton_v = requires { T::layout::block_rows; };

// Whether every extent of the input lies inside the output's storage: a
// block walk indexes the output's own table with the input's extents.
template <class TOut>
bool output_holds(TOut const& out, dims4 const& e) {
  // Only capacity is tested: the output's own dims may differ from the input's without failing
  // here.
  if constexpr (is_crouton_v<TOut>) {
    auto const* s = out.shape_ptr();
    // The sum is 64-bit so that a large extent plus its padding cannot wrap. An extent of 10 with
    // a pad of 4 needs a max_dims of at least 14.
    for (unsigned i = 0; i < 4; ++i)
      if (uint64_t{e[i]} + s->pad[i] > s->max_dims[i]) return false;
    // A null table is accepted only for an empty input, for which no block is looked up.
    return out.blocktab_ptr() != nullptr || trisk::ops_int::count_of(e) == 0;
  } else {
    return trisk::ops_int::count_of(e) <= out.total_storage_elements() &&
           (trisk::ops_int::count_of(e) == 0 || const_cast<TOut&>(out).raw_data() != nullptr);
  }
}

// Both sides are measured against the input's extents e, because those are what the walks loop
// over. An empty input can pass, and the caller has to return on it.
template <class TOut, class TIn>
bool check_tensors(TOut const& out, TIn const& in, dims4 const& e) {
  if (!trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("linearclip input has no storage for its %ux%ux%ux%u elements", e[0], e[1], e[2], e[3]);
    return false;
  }
  if (!output_holds(out, e)) {
    ZP_OPINT_SMALL_OUTPUT(trisk::ops_int::dims_of(out), e);
    return false;
  }
  return true;
}

// One tile (or half an 8-bit tile) by the rule: 16-bit tiles are in the
// block's interleaved order, 8-bit ones plain; `half` picks the 8-bit
// tile's columns 0-3 or 4-7 in a mixed walk.
template <class O, class I, int Flag>
void tile_body(Record const& r, void* dst, void const* src, unsigned half, unsigned rows) {
  // A block row takes 256 bytes, 2048 over 8 rows, so equal widths need only an element count: 8
  // rows are 2048 bytes or 1024 halfwords. Source and destination must use the same order within
  // the tile.
  if constexpr (sizeof(O) == sizeof(I)) {
    transform<O, I, Flag>(r, static_cast<O*>(dst), static_cast<I const*>(src), (2048 / 8) / sizeof(O) * rows);
  } else {
    for (unsigned row = 0; row < rows; ++row)
      for (unsigned c = 0; c < 4; ++c)
        for (unsigned k = 0; k < 32; ++k) {
          // A 16-bit row holds 4 columns of 32 depths, with each pair of columns interleaved depth
          // by depth; an 8-bit row holds 8 columns one after another. Row 1, c = 3, k = 5 with
          // half = 1 pairs h16 = 203 with b8 = 485.
          const unsigned h16 = 128 * row + 64 * (c / 2) + 2 * k + c % 2;
          const unsigned b8 = 256 * row + 32 * (4 * half + c) + k;
          if constexpr (sizeof(O) == 2)
            static_cast<uint16_t*>(dst)[h16] = trisk::linearclip::b2h(r, static_cast<uint8_t const*>(src)[b8]);
          else
            static_cast<uint8_t*>(dst)[b8] = trisk::linearclip::h2b(r, static_cast<uint16_t const*>(src)[h16]);
        }
  }
}

template <class TOut, class TIn, int Flag>
GraphStatus linearclip_tile(TOut& out, TIn const& in, Record const& r) {
  const std::array<unsigned, 4> e = in.get_dims_4d();
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:111:%s execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, "linearclip_tile", zd(in.dim(0)),
                 zd(in.dim(1)), zd(in.dim(2)), zd(in.dim(3)));
  using O = typename TOut::element_type;
  using I = typename TIn::element_type;
  // Mixed widths take the 8-bit tile's columns: one 8-bit tile pairs with
  // the two 16-bit tiles of its columns 0-3 and 4-7.
  constexpr unsigned per_row = 256 / sizeof(O);
  // The walk covers the input's extents. In the mixed cases n counts output elements, so n /
  // per_row gives the rows of the tile: 2048 elements of an 8-bit tile at 256 per row are 8 rows.
  const trisk::ops_int::dims4 d{e[0], e[1], e[2], e[3]};
  if constexpr (sizeof(O) == sizeof(I)) {
    trisk::ops_int::one_input_tiles<O>(out, in, d, trisk::ops_int::TileRows::min_height,
                                       [&](O* dst, I const* src, unsigned n) { transform<O, I, Flag>(r, dst, src, n); });
  } else if constexpr (sizeof(O) == 1) {
    trisk::ops_int::one_input_tiles<O, I>(out, in, d, trisk::ops_int::TileRows::min_height,
                                          [&](O* dst, std::array<I const*, 2> const& src, unsigned n) {
                                            tile_body<O, I, Flag>(r, dst, src[0], 0u, n / per_row);
                                            // A null second pointer means no 16-bit tile supplies
                                            // columns 4 to 7, and that half of dst is left as it
                                            // is.
                                            if (src[1] != nullptr) tile_body<O, I, Flag>(r, dst, src[1], 1u, n / per_row);
                                          });
  } else {
    trisk::ops_int::one_input_tiles<O, I>(
        out, in, d, trisk::ops_int::TileRows::min_height,
        [&](O* dst, I const* src, unsigned n, trisk::ops_int::TileAt const& at) {
          // One 8-bit source tile serves two output tiles, so the output column selects the half:
          // w = 12 gives 12 % 8 / 4 = 1, columns 4 to 7.
          tile_body<O, I, Flag>(r, dst, src, at.w % 8 / 4, n / per_row);
        });
  }
  return 0;
}

// Whole blocks of one batch range: the same-kind walk and the 8-to-16 walk
// that splits each 8-bit block into two 16-bit blocks.
template <class TOut, class TIn, int Flag>
void crouton_walk(TOut& out, TIn const& in, dims4 const& e, Record const& r) {
  using O = typename TOut::element_type;
  using I = typename TIn::element_type;
  // The loops step from 0 by whole blocks, which matches the data only if the input begins at a
  // block origin. The caller checks that first and sends other inputs elsewhere.
  const trisk::ops_int::CroutonGrid<TIn> gi(in);
  const trisk::ops_int::CroutonGrid<TOut> go(out);
  constexpr unsigned rows = gi.rows, cols = gi.cols;
  for (unsigned b = 0; b < e[0]; ++b) {
    // Each batch owns per_batch consecutive table entries, and pad[0] skips the entries of the
    // padding batches before it.
    trisk::ops_int::prefetch_entries(gi.table + (b + gi.pad[0]) * gi.per_batch, gi.per_batch);
    trisk::ops_int::prefetch_entries(go.table + (b + go.pad[0]) * go.per_batch, go.per_batch);
    for (unsigned d = 0; d < e[3]; d += 32)
      for (unsigned h = 0; h < e[1]; h += rows)
        for (unsigned w = 0; w < e[2]; w += cols) {
          auto const* src = static_cast<I const*>(*gi.entry(b, h, w, d));
          if constexpr (sizeof(O) == sizeof(I)) {
            // The full 2048 bytes are converted, so positions beyond the extents in a partly
            // filled block are written too.
            transform<O, I, Flag>(r, static_cast<O*>(*go.entry(b, h, w, d)), src, 2048 / sizeof(O));
          } else {
            tile_body<O, I, Flag>(r, *go.entry(b, h, w, d), src, 0u, 8);
            // The second half only where the output has those columns.
            if (w + 4 + go.pad[2] < go.max_dims[2]) tile_body<O, I, Flag>(r, *go.entry(b, h, w + 4, d), src, 1u, 8);
          }
        }
  }
}

}  // namespace

// Layout and width select the path at compile time, and the input's start position selects it at
// run time. Record and tensors are checked before the empty test, so an empty input with a short
// record still fails.
template <class TOut, class TIn, int Flag>
GraphStatus linearclip_opt_impl_v(TOut& out, TIn const& in, Int32Tensor const& record) {
  const dims4 e = trisk::ops_int::dims_of(in);
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:300:%s execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, "linearclip_exec", zd(e[0]), zd(e[1]),
                 zd(e[2]), zd(e[3]));
    zeltodsp_log_fwd(11, "%s:302:ins=%p,%p out=%p\n", kLogFile, static_cast<void const*>(&in),
                     static_cast<void const*>(&record), static_cast<void const*>(&out));
  }
  Record r;
  // The four element rules read words 1 to 5, so six words are enough.
  if (!read_record(record, 6, r)) return -1;
  if (!check_tensors(out, in, e)) return -1;
  if (trisk::ops_int::count_of(e) == 0) return 0;
  using O = typename TOut::element_type;
  using I = typename TIn::element_type;
  constexpr bool out_c = is_crouton_v<TOut>, in_c = is_crouton_v<TIn>;
  if constexpr (!out_c && !in_c) {
    const size_t n = trisk::ops_int::count_of(e);
    auto* dst = static_cast<O*>(out.raw_data());
    auto const* src = static_cast<I const*>(const_cast<TIn&>(in).raw_data());
    if constexpr (sizeof(O) == sizeof(I)) {
      transform<O, I, Flag>(r, dst, src, n);
    } else if constexpr (sizeof(O) == 1) {
      // The kernel takes both clip bounds in one word, the lower in bits 16 to 23 and the upper in
      // bits 0 to 7: a word 5 of 0x00F00010 becomes 0x001000F0.
      linearclip_u16tou8_flat(dst, src, lo16(r.w[1]), static_cast<int32_t>(r.w[4]), lo16(r.w[2]),
                              ((r.w[5] & 0xFFu) << 16) | (hi16(r.w[5]) & 0xFFu), static_cast<int32_t>(n));
    } else {
      return linearclip_tile<TOut, TIn, Flag>(out, in, r);
    }
    return 0;
  } else if constexpr (out_c && in_c) {
    const trisk::ops_int::CroutonGrid<TIn> gi(in);
    if (!gi.starts_at_block_origin()) {
      // Block walks would pair the wrong elements here, so the tile walk has to take over. If
      // either layout lacks tile support there is no walk left, and the op fails.
      if constexpr (TIn::layout::tile_support_bits == 0 || TOut::layout::tile_support_bits == 0) {
        OPLOG_ERROR("linearclip of a tensor that starts inside its first block");
        return -1;
      } else {
        return linearclip_tile<TOut, TIn, Flag>(out, in, r);
      }
    }
    if constexpr (sizeof(O) == 1 && sizeof(I) == 2) {
      const trisk::ops_int::CroutonGrid<TOut> go(out);
      for (unsigned b = 0; b < e[0]; ++b) {
        trisk::ops_int::prefetch_entries(gi.table + (b + gi.pad[0]) * gi.per_batch, gi.per_batch);
        trisk::ops_int::prefetch_entries(go.table + (b + go.pad[0]) * go.per_batch, go.per_batch);
        // The descriptor takes the column extent e[2] before the row extent e[1], the reverse of
        // the order in dims4; swapping them would still compile.
        const CroutonBatchDesc od = go.desc(b, e[2], e[1], e[3]), id = gi.desc(b, e[2], e[1], e[3]);
        linearclip_u16tou8_crouton(&od, &id, lo16(r.w[1]), static_cast<int32_t>(r.w[4]), lo16(r.w[2]),
                                   ((r.w[5] & 0xFFu) << 16) | (hi16(r.w[5]) & 0xFFu), 0);
      }
    } else {
      crouton_walk<TOut, TIn, Flag>(out, in, e, r);
    }
    return 0;
  } else {
    return linearclip_tile<TOut, TIn, Flag>(out, in, r);
  }
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TOut, class TIn, int Flag>
[[gnu::used]] GraphStatus linearclip_opt_impl(TOut& out, TIn const& in, Int32Tensor const& record) {
  return linearclip_opt_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>, Flag>(out, in, record);
}

// Requantizes whole blocks with kernels that take words 10 and 11, and word 12 for 16-bit
// elements, which is why the minimum is 12 words. The multiplier, shift and clip words of the
// element rules are not passed on.
template <class TOut, class TIn>
GraphStatus linearclip_simple_requant_impl_v(TOut& out, TIn const& in, Int32Tensor const& record) {
  const dims4 e = trisk::ops_int::dims_of(in);
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:300:%s execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, "linearclip_exec", zd(e[0]), zd(e[1]),
                 zd(e[2]), zd(e[3]));
    zeltodsp_log_fwd(11, "%s:302:ins=%p,%p out=%p\n", kLogFile, static_cast<void const*>(&in),
                     static_cast<void const*>(&record), static_cast<void const*>(&out));
  }
  Record r;
  if (!read_record(record, 12, r)) return -1;
  if (!check_tensors(out, in, e)) return -1;
  if (trisk::ops_int::count_of(e) == 0) return 0;
  constexpr bool wide = sizeof(typename TIn::element_type) == 2;
  // A record of exactly 12 words gets F = 1. The value is used only for 16-bit elements.
  const int32_t F = r.words > 12 ? static_cast<int32_t>(r.w[12]) : 1;
  // The record's words as this op reads them (a signed multiplier, a signed
  // 8-bit output offset), not as the crouton kernels do.
  auto run = [&](void* const* o, void* const* i, int32_t n) {
    if constexpr (wide)
      sarn::requantize_record_blocks_u16(o, i, n, r.w[10], r.w[11], F);
    else
      sarn::requantize_record_blocks_u8(o, i, n, r.w[10], r.w[11]);
  };
  const trisk::ops_int::CroutonGrid<TIn> gi(in);
  if (TIn::layout::tile_support_bits == 0 || gi.starts_at_block_origin()) {
    // All blocks of the output's allocated extent, one call; the input
    // must have as many.
    const trisk::ops_int::CroutonGrid<TOut> go(out);
    // The count covers each allocated block, padding included: 6 blocks per batch and 2 batches
    // give 12. Blocks pair up by table index, so a shorter input table would be overrun, and the
    // count is narrowed to int32_t, hence both tests.
    const uint64_t n = uint64_t{go.per_batch} * go.max_dims[0];
    if (uint64_t{gi.per_batch} * gi.max_dims[0] < n || n > INT32_MAX) {
      OPLOG_ERROR("linearclip input holds fewer blocks than the output's %llu", static_cast<unsigned long long>(n));
      return -1;
    }
    run(go.table, gi.table, static_cast<int32_t>(n));
    return 0;
  }
  // Layouts without tile support have already returned above. The compile-time test keeps the tile
  // walk from being instantiated for them.
  if constexpr (TIn::layout::tile_support_bits != 0) {
    if (zeltodsp_log_level() > 10)
      zeltodsp_log(11, "%s:227:%s execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, "linearclip_tile", zd(e[0]),
                   zd(e[1]), zd(e[2]), zd(e[3]));
    using O = typename TOut::element_type;
    static_assert(sizeof(O) == sizeof(typename TIn::element_type));
    trisk::ops_int::one_input_tiles<O>(out, in, e, trisk::ops_int::TileRows::min_height,
                                       [&](O* dst, O const* src, unsigned) {
                                         // The kernels take tables of block pointers, so each tile
                                         // is wrapped in a table with one entry. The const_cast is
                                         // there only to match the table's element type.
                                         void* o[1] = {dst};
                                         void* i[1] = {const_cast<O*>(src)};
                                         run(o, i, 1);
                                       });
  }
  return 0;
}
template <class TOut, class TIn>
[[gnu::used]] GraphStatus linearclip_simple_requant_impl(TOut& out, TIn const& in, Int32Tensor const& record) {
  return linearclip_simple_requant_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, in, record);
}

namespace {

// Whether a crouton starts at the origin of its first block.
template <class T>
bool at_origin(T const& t) {
  return trisk::ops_int::CroutonGrid<T>(t).starts_at_block_origin();
}

// The width conversions: per batch the kernel of the registration over the
// two batch descriptors, else the general tile walk, which reads the record.
template <class TOut, class TIn, class K>
GraphStatus convert_blocks(TOut& out, TIn const& in, Int32Tensor const& record, bool same, K&& kernel) {
  const dims4 e = trisk::ops_int::dims_of(in);
  if (!check_tensors(out, in, e)) return -1;
  // The kernels get no record, so only this fallback reads it, and a short record fails only for
  // an input that starts inside a block. Flag is 0 because the widths differ and h2h is never
  // reached.
  if (!at_origin(in)) {
    if constexpr (TIn::layout::tile_support_bits == 0 || TOut::layout::tile_support_bits == 0) {
      OPLOG_ERROR("linearclip of a tensor that starts inside its first block");
      return -1;
    } else {
      Record r;
      if (!read_record(record, 6, r)) return -1;
      if (trisk::ops_int::count_of(e) == 0) return 0;
      return linearclip_tile<TOut, TIn, 0>(out, in, r);
    }
  }
  if (zeltodsp_log_level() > 10) {
    void const *pi = &in, *pr = &record, *po = &out;
    // The same argument changes only the label in the log; which conversion runs is decided by the
    // kernel passed in.
    if (same) {
      zeltodsp_log(11, "%s:663:%s execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, "linearclip_same_quant_exec", zd(e[0]),
                   zd(e[1]), zd(e[2]), zd(e[3]));
      zeltodsp_log_fwd(11, "%s:665:ins=%p,%p out=%p\n", kLogFile, pi, pr, po);
    } else {
      zeltodsp_log(11, "%s:738:%s execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, "linearclip_256_exec", zd(e[0]),
                   zd(e[1]), zd(e[2]), zd(e[3]));
      zeltodsp_log_fwd(11, "%s:740:ins=%p,%p out=%p\n", kLogFile, pi, pr, po);
    }
  }
  if (trisk::ops_int::count_of(e) == 0) return 0;
  const trisk::ops_int::CroutonGrid<TIn> gi(in);
  const trisk::ops_int::CroutonGrid<TOut> go(out);
  for (unsigned b = 0; b < e[0]; ++b) {
    trisk::ops_int::prefetch_entries(gi.table + (b + gi.pad[0]) * gi.per_batch, gi.per_batch);
    trisk::ops_int::prefetch_entries(go.table + (b + go.pad[0]) * go.per_batch, go.per_batch);
    // Both descriptors are built afresh for each batch and handed over as non-const pointers, so a
    // change made to one cannot carry into the next batch.
    CroutonBatchDesc od = go.desc(b, e[2], e[1], e[3]), id = gi.desc(b, e[2], e[1], e[3]);
    kernel(&od, &id);
  }
  return 0;
}

}  // namespace

// The direction follows from the output width alone: a 2-byte output means 8-to-16, and otherwise
// the input is taken as the 16-bit side.
template <class TOut, class TIn>
GraphStatus convert_same_quant_impl_v(TOut& out, TIn const& in, Int32Tensor const& record) {
  return convert_blocks(out, in, record, true, [](CroutonBatchDesc* o, CroutonBatchDesc* i) {
    if constexpr (sizeof(typename TOut::element_type) == 2)
      convert_b_h_same_quant(o, i);
    else
      convert_h_b_same_quant(o, i);
  });
}
template <class TOut, class TIn>
[[gnu::used]] GraphStatus convert_same_quant_impl(TOut& out, TIn const& in, Int32Tensor const& record) {
  return convert_same_quant_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, in, record);
}

// Like convert_same_quant_impl_v, but 16-bit inputs with blocks one row high get a kernel of their
// own, since their blocks cover other rows and columns than the 8-bit output's.
template <class TOut, class TIn>
GraphStatus convert_256_impl_v(TOut& out, TIn const& in, Int32Tensor const& record) {
  return convert_blocks(out, in, record, false, [](CroutonBatchDesc* o, CroutonBatchDesc* i) {
    if constexpr (sizeof(typename TOut::element_type) == 2)
      convert_b_h_x256(o, i);
    else if constexpr (TIn::layout::block_rows == 1)
      convert_wh_b_div_256(o, i);
    else
      convert_h_b_div_256(o, i);
  });
}
template <class TOut, class TIn>
[[gnu::used]] GraphStatus convert_256_impl(TOut& out, TIn const& in, Int32Tensor const& record) {
  return convert_256_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, in, record);
}

// The scale is fixed at 256, so the record is ignored. Code 255 becomes 65280; the low byte of
// each result is 0 and nothing overflows 16 bits. An empty input passes the check and skips the
// loop.
template <class TOut, class TIn>
GraphStatus linearclip_256_flat_opt_impl_v(TOut& out, TIn const& in, Int32Tensor const&) {
  const dims4 e = trisk::ops_int::dims_of(in);
  if (!check_tensors(out, in, e)) return -1;
  const size_t n = trisk::ops_int::count_of(e);
  auto* dst = static_cast<uint16_t*>(out.raw_data());
  auto const* src = static_cast<uint8_t const*>(const_cast<TIn&>(in).raw_data());
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint16_t>(src[i] << 8);
  return 0;
}
template <class TOut, class TIn>
[[gnu::used]] GraphStatus linearclip_256_flat_opt_impl(TOut& out, TIn const& in, Int32Tensor const& a2) {
  return linearclip_256_flat_opt_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, in, a2);
}

namespace {

// The identity copy of the updateable clip: nothing when the output is the
// input, else the input's storage, block by block or tile by tile.
template <class T>
GraphStatus identity_copy(T& out, T const& in) {
  constexpr unsigned E = sizeof(typename T::element_type);
  if constexpr (!is_crouton_v<T>) {
    void* dst = out.raw_data();
    void const* src = const_cast<T&>(in).raw_data();
    const unsigned n = in.total_storage_elements();
    // Sharing the pointer is not enough to skip the work: with different sizes the capacity test
    // below must still run.
    if (dst == src && out.total_storage_elements() == n) return 0;
    if (out.total_storage_elements() < n || (n != 0 && (dst == nullptr || src == nullptr))) {
      ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
      return -1;
    }
    // All stored elements are copied, not just those within the dims. The byte count is multiplied
    // in 64 bits and then narrowed to the 32-bit argument.
    if (n != 0) vmemcpy_h(dst, src, static_cast<int32_t>(uint64_t{n} * E));
    return 0;
  } else {
    const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
    // Both counts include padding blocks, because the copy below goes through the tables from end
    // to end.
    const uint64_t ni = uint64_t{gi.per_batch} * gi.max_dims[0], no = uint64_t{go.per_batch} * go.max_dims[0];
    bool same_offset = true;
    for (unsigned i = 1; i < 4; ++i) {
      const unsigned ext = i == 1 ? gi.rows : i == 2 ? gi.cols : 32;
      // Blocks can be copied whole only if both tensors put an element at the same place inside
      // its block. With 8-row blocks, height pads of 4 and 12 both leave 4 and match, while 4 and
      // 8 do not.
      same_offset = same_offset && gi.pad[i] % ext == go.pad[i] % ext;
    }
    if (same_offset && ni == no) {
      // For identical tables the loop below would copy nothing either, because it skips equal
      // pointers; returning here saves the pass.
      if (gi.starts_at_block_origin() && std::equal(gi.table, gi.table + ni, go.table)) return 0;
      for (uint64_t i = 0; i < ni; ++i)
        if (go.table[i] != gi.table[i]) vmemcpy_h(go.table[i], gi.table[i], 2048);
      return 0;
    }
    // Other offsets or block counts rule out copying block for block, so the data goes through the
    // tile interface where the layout has one.
    if constexpr (T::layout::tile_support_bits != 0) {
      tileExt::raw_copy_by_tiles<E>(out, in, 0);
      return 0;
    } else {
      OPLOG_ERROR("linearclip copy between tensors of other block grids");
      return -1;
    }
  }
}

}  // namespace

// Decides at run time whether requantizing would change the codes. If not, the input is copied;
// otherwise the normal clip runs with the same record and Flag.
template <class T, int Flag>
GraphStatus linearclip_updateable_v(T& out, T const& in, Int32Tensor const& record) {
  constexpr bool wide = sizeof(typename T::element_type) == 2;
  const float so = out.interface_scale(), si = in.interface_scale();
  bool identity = so == si && out.interface_offset() == in.interface_offset();  // false for a NaN
  // With equal scales and offsets the record is not read at all, so its length does not matter.
  if (!identity) {
    Record r;
    // Seven words are needed because the ratio is in word 6. Its bits are copied into a float, not
    // converted from an integer value.
    if (!read_record(record, 7, r)) return -1;
    float ratio;
    std::memcpy(&ratio, &r.w[6], 4);
    // Word 2 is an offset term in the element rules, so the ratio alone can settle the question
    // only when that word is zero.
    if (r.w[2] == 0) {
      if constexpr (wide)
        identity = std::fabs(static_cast<double>(ratio) - 1.0) < 1.52587e-5;
      else
        identity = std::fabs(ratio - 1.0f) < 0.00390625f;
    }
  }
  if (identity) return identity_copy(out, in);
  // A failure of the clip is logged again here and returned as 255, where the functions above
  // return −1. An error from identity_copy is passed through unchanged.
  if (linearclip_opt_impl<T, T, Flag>(out, in, record) != 0) {
    ZLOG_ERROR(kLogFile, "%s:1272::ERROR:Fatal error in %s function\n", "linearclip_updateable");
    return 255;
  }
  return 0;
}
template <class T, int Flag>
[[gnu::used]] GraphStatus linearclip_updateable(T& out, T const& in, Int32Tensor const& record) {
  return linearclip_updateable_v<trisk::value_tensor_t<T>, Flag>(out, in, record);
}

// These template bodies are defined in a source file, so callers in other source files can link
// only to forms instantiated here. The registrations below instantiate the TCM forms by taking
// their addresses.
template GraphStatus convert_same_quant_impl(QUint16CroutonTensor&, QUint8CroutonTensor const&, Int32Tensor const&);
template GraphStatus convert_same_quant_impl(QUint8CroutonTensor&, QUint16CroutonTensor const&, Int32Tensor const&);
template GraphStatus convert_256_impl(QUint16CroutonTensor&, QUint8CroutonTensor const&, Int32Tensor const&);
template GraphStatus convert_256_impl(QUint8CroutonTensor&, QUint16CroutonTensor const&, Int32Tensor const&);
// Forms the tests call whose registered ops take other types.
template GraphStatus linearclip_opt_impl<QUint16CroutonTensor, QUint8CroutonTensor, 0>(QUint16CroutonTensor&,
                                                                                       QUint8CroutonTensor const&,
                                                                                       Int32Tensor const&);
template GraphStatus linearclip_opt_impl<QUint16CroutonTensor, QuantUint16Tensor, 0>(QUint16CroutonTensor&,
                                                                                     QuantUint16Tensor const&,
                                                                                     Int32Tensor const&);
template GraphStatus linearclip_opt_impl<QUint8CroutonTensor, QUint8CroutonTensor, 0>(QUint8CroutonTensor&,
                                                                                      QUint8CroutonTensor const&,
                                                                                      Int32Tensor const&);
template GraphStatus linearclip_opt_impl<QuantUint16Tensor, QUint16CroutonTensor, 0>(QuantUint16Tensor&,
                                                                                     QUint16CroutonTensor const&,
                                                                                     Int32Tensor const&);
template GraphStatus linearclip_opt_impl<QuantUint16Tensor, QuantUint16Tensor, 0>(QuantUint16Tensor&,
                                                                                  QuantUint16Tensor const&,
                                                                                  Int32Tensor const&);
template GraphStatus linearclip_simple_requant_impl(QUint8CroutonTensor&, QUint8CroutonTensor const&,
                                                    Int32Tensor const&);
// The two forms differ in Flag as well as layout, so between them both roundings of odd elements
// in h2h are covered.
template GraphStatus linearclip_updateable<QUint16CroutonTensor, 1>(QUint16CroutonTensor&, QUint16CroutonTensor const&,
                                                                     Int32Tensor const&);
template GraphStatus linearclip_updateable<QuantUint16Tensor, 0>(QuantUint16Tensor&, QuantUint16Tensor const&,
                                                                  Int32Tensor const&);

namespace {

// Each name is a constant address that can serve as a template argument, and using it in the
// tables below instantiates the function.
template <class O, class I, int F>
constexpr auto lc = &linearclip_opt_impl<O, I, F>;
template <class O, class I>
constexpr auto rq = &linearclip_simple_requant_impl<O, I>;

// Registrations with the alternate flag, and the wide ones' package.
template <trisk::fixed_string Op, auto F>
using alt = trisk::op_impl<Op, "", trisk::op_class_for_t<F, 0>, nullptr, true>;
template <trisk::fixed_string Op, auto F>
using wide_row = trisk::op_impl<Op, "", trisk::op_class_for_t<F, 0>, nullptr, false, "Qu16_h1w32d32">;

using B = QuantUint8Tensor;
using Bt = QuantUint8Tensor_TCM;
using H = QuantUint16Tensor;
using Ht = QuantUint16Tensor_TCM;
using cB = QUint8CroutonTensor;
using cBt = QUint8CroutonTensor_TCM;
using cH = QUint16CroutonTensor;
using cHt = QUint16CroutonTensor_TCM;
using wH = QUint16H1WideCroutonTensor;
using wHt = QUint16H1WideCroutonTensor_TCM;

}  // namespace

// For 16-to-16 ops the Flag follows the name: the plain name has Flag 0 and rounds odd elements
// down, while the ^010 name has Flag 1 and rounds all elements to nearest. The wide layouts are
// the exception, with Flag 1 under the plain name. Where a width is 8 bits, Flag has no effect and
// 0 is used throughout.
ZP_REGISTER_OPS(trisk::op<"q::linearclip", lc<B, B, 0>>, trisk::op<"q::linearclip", lc<Bt, Bt, 0>>,
                trisk::op<"q::linearclip", lc<cB, cB, 0>>, trisk::op<"q::linearclip", lc<cBt, cBt, 0>>,
                alt<"q::linearclip", lc<H, H, 0>>, alt<"q::linearclip", lc<Ht, Ht, 0>>,
                trisk::op<"q::linearclip^010", lc<H, H, 1>>, trisk::op<"q::linearclip^010", lc<Ht, Ht, 1>>,
                alt<"q::linearclip", lc<cH, cH, 0>>, alt<"q::linearclip", lc<cHt, cHt, 0>>,
                trisk::op<"q::linearclip^010", lc<cH, cH, 1>>, trisk::op<"q::linearclip^010", lc<cHt, cHt, 1>>,
                wide_row<"q::linearclip", lc<wH, wH, 1>>, wide_row<"q::linearclip", lc<wHt, wHt, 1>>,
                alt<"q::linearclip", lc<cH, H, 0>>, alt<"q::linearclip", lc<cHt, Ht, 0>>,
                trisk::op<"q::linearclip^010", lc<cH, H, 1>>, trisk::op<"q::linearclip^010", lc<cHt, Ht, 1>>,
                alt<"q::linearclip", lc<H, cH, 0>>, alt<"q::linearclip", lc<Ht, cHt, 0>>,
                trisk::op<"q::linearclip^010", lc<H, cH, 1>>, trisk::op<"q::linearclip^010", lc<Ht, cHt, 1>>,
                trisk::op<"q::linearclip", lc<H, B, 0>>, trisk::op<"q::linearclip", lc<Ht, Bt, 0>>,
                trisk::op<"q::linearclip", lc<cH, cB, 0>>, trisk::op<"q::linearclip", lc<cHt, cBt, 0>>,
                trisk::op<"q::linearclip", lc<B, H, 0>>, trisk::op<"q::linearclip", lc<Bt, Ht, 0>>,
                trisk::op<"q::linearclip", lc<cB, cH, 0>>, trisk::op<"q::linearclip", lc<cBt, cHt, 0>>,
                trisk::op_as<"q::linearclip", "linearclip_simple_rq", rq<cB, cB>>,
                trisk::op_as<"q::linearclip", "linearclip_simple_rq", rq<cBt, cBt>>,
                trisk::op_as<"q::linearclip", "linearclip_simple_rq", rq<cH, cH>>,
                trisk::op_as<"q::linearclip", "linearclip_simple_rq", rq<cHt, cHt>>,
                wide_row<"q::linearclip_simple_rq", rq<wH, wH>>, wide_row<"q::linearclip_simple_rq", rq<wHt, wHt>>);

// The linearclip_same and linearclip_256 crouton entries go through convert_blocks, while the flat
// 256 entries exist only for 8-to-16. The updateable entries keep the pairing of ^010 with Flag 1;
// their 8-bit forms have no ^010 twin, because b2b ignores the Flag.
ZP_REGISTER_OPS(trisk::op_as<"q::linearclip", "linearclip_same", &convert_same_quant_impl<cH, cB>>,
                trisk::op_as<"q::linearclip", "linearclip_same", &convert_same_quant_impl<cHt, cBt>>,
                trisk::op_as<"q::linearclip", "linearclip_same", &convert_same_quant_impl<cB, cH>>,
                trisk::op_as<"q::linearclip", "linearclip_same", &convert_same_quant_impl<cBt, cHt>>,
                trisk::op_as<"q::linearclip", "linearclip_256", &convert_256_impl<cH, cB>>,
                trisk::op_as<"q::linearclip", "linearclip_256", &convert_256_impl<cHt, cBt>>,
                trisk::op_as<"q::linearclip", "linearclip_256", &convert_256_impl<cB, cH>>,
                trisk::op_as<"q::linearclip", "linearclip_256", &convert_256_impl<cBt, cHt>>,
                wide_row<"q::linearclip_256", &convert_256_impl<cB, wH>>,
                wide_row<"q::linearclip_256", &convert_256_impl<cBt, wHt>>,
                trisk::op_as<"q::linearclip", "linearclip_256", &linearclip_256_flat_opt_impl<H, B>>,
                trisk::op_as<"q::linearclip", "linearclip_256", &linearclip_256_flat_opt_impl<Ht, Bt>>,
                alt<"q::linearclip_updateable", &linearclip_updateable<cH, 0>>,
                alt<"q::linearclip_updateable", &linearclip_updateable<cHt, 0>>,
                alt<"q::linearclip_updateable", &linearclip_updateable<H, 0>>,
                alt<"q::linearclip_updateable", &linearclip_updateable<Ht, 0>>,
                trisk::op<"q::linearclip_updateable^010", &linearclip_updateable<cH, 1>>,
                trisk::op<"q::linearclip_updateable^010", &linearclip_updateable<cHt, 1>>,
                trisk::op<"q::linearclip_updateable^010", &linearclip_updateable<H, 1>>,
                trisk::op<"q::linearclip_updateable^010", &linearclip_updateable<Ht, 1>>,
                trisk::op<"q::linearclip_updateable", &linearclip_updateable<B, 0>>,
                trisk::op<"q::linearclip_updateable", &linearclip_updateable<Bt, 0>>,
                trisk::op<"q::linearclip_updateable", &linearclip_updateable<cB, 0>>,
                trisk::op<"q::linearclip_updateable", &linearclip_updateable<cBt, 0>>);
