// Rotary position embedding of flat float16 tensors: blocks of 64 pairs with
// the four products rounded to float16 before the sum and difference, the
// pairs left over in scalar fused arithmetic, and the single-precision fused
// reference for tensors of at most 63 elements. Every batch is rotated.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/fp16_lanes.h"
#include "ops/common/op_util.h"
#include "ops/rope/rope.h"
#include "ops/common/value_tensor.h"

namespace {

// Validates first, resolves every table offset second and writes last, so a refused call returns 2
// with the output untouched. A Setup filled by check carries the extents and flags to the later
// steps, and table_rows turns positions into one cos and one sin offset per batch and sequence
// index, which all heads share. From there a tensor takes one of two routes: rope_reference walks
// it channel by channel, or the main body rotates whole blocks through rotate_block and finishes
// each row with fused_pair. The two routes differ in rounding and also in how they pick table
// rows, so results near the size limit need not agree bit for bit.
constexpr char kLogFile[] = "fp16_rope";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;
namespace fp16 = trisk::ops_int::fp16;

// Gives read access to the elements as raw 16-bit patterns. The const_cast is there only to call
// raw_data on a const tensor; the returned pointer is const again.
template <class T>
uint16_t const* halves(T const& t) {
  return static_cast<uint16_t const*>(const_cast<T&>(t).raw_data());
}

namespace lanes = trisk::ops_int::fp16_lanes;

// 64 pairs: the four products rounded to float16, then the difference and
// the sum, each rounded.
void rotate_block(float const* x1, float const* x2, uint16_t const* c, uint16_t const* s, uint16_t* o1, uint16_t* o2) {
  // Both outputs need both inputs, so x1 and x2 must be separate float copies: o1[l] is stored
  // before x1[l] and x2[l] are used for o2[l].
  for (uint32_t l = 0; l < 64; ++l) {
    const float cv = lanes::widen(c[l]), sv = lanes::widen(s[l]);
    // Rounding each product before the subtraction gives three roundings per output, where
    // fused_pair has a different sequence. Merging this into a fused multiply-add would change low
    // bits of the result.
    o1[l] = lanes::narrow(lanes::round_trip(x1[l] * cv) - lanes::round_trip(x2[l] * sv));
    o2[l] = lanes::narrow(lanes::round_trip(x1[l] * sv) + lanes::round_trip(x2[l] * cv));
  }
}

// Extents are in the order batch, heads, sequence, depth: d for the input, dc and ds for the
// tables, dp for the position ids. half is the number of pairs, rot / 2 rounded down, so a rot of
// 7 gives 3 pairs and leaves channel 6 unrotated.
struct Setup {
  dims4 d, dc, ds, dp;
  uint32_t flags = 0, rot = 0, half = 0;
  bool ids = false, interleaved = false;
};

template <class TIO, class TTab>
bool check(TIO const& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const& pos,
           Int32Tensor const& flags, Int32Tensor const& rot, Setup* s) {
  // Both operands pass through param_word, which turns a negative value into 0 and fails only if
  // no scalar can be read.
  if (!trisk::rope::param_word(flags, &s->flags) || !trisk::rope::param_word(rot, &s->rot)) {
    OPLOG_ERROR("RoPE FP16: the flags or the rotary dimension hold no element");
    return false;
  }
  s->ids = (s->flags & 1) != 0;
  s->interleaved = (s->flags & 2) != 0;
  s->half = s->rot / 2;
  s->d = dims_of(in);
  s->dc = dims_of(cos);
  s->ds = dims_of(sin);
  s->dp = dims_of(pos);
  using trisk::ops_int::storage_covers_dims;
  // The loops use one element offset for both input and output, so the extents must be equal and
  // not merely hold the same number of elements.
  if (dims_of(out) != s->d || !storage_covers_dims(out) || !storage_covers_dims(in)) {
    ZP_OPINT_SMALL_OUTPUT(dims_of(out), s->d);
    return false;
  }
  // This bound keeps every pair inside its row: the highest channel touched is 2 * half - 1, which
  // is below rot and so below the depth.
  if (s->rot > s->d[3]) {
    OPLOG_ERROR("RoPE FP16: rotary dimension %u past the depth %u", s->rot, s->d[3]);
    return false;
  }
  // Position ids need storage only when flag bit 0 asks for them; otherwise the operand may be
  // empty.
  if (!storage_covers_dims(cos) || !storage_covers_dims(sin) || (s->ids && !storage_covers_dims(pos))) {
    OPLOG_ERROR("RoPE FP16: a table or the position ids lack storage");
    return false;
  }
  return true;
}

// The table rows (cos, sin) of every (b, s), all checked before anything is
// written: a position id at or past the tables' rows refuses the op.
// `batched`: the reference's element ((b'·d1)·d2 + p)·d3 + i, b' the batch
// without ids (where the tables have it); else row p (element p·d3 + i).
bool table_rows(Int32Tensor const& pos, Setup const& s, bool use_ids, bool batched, std::vector<uint64_t>* rows) {
  // Two entries per (b, q), cos at the even index and sin after it. With 4 sequence steps, b = 1
  // and q = 2 use entries 12 and 13. Readers must compute the same index, 2 * (b * S + q).
  rows->assign(size_t{2} * s.d[0] * s.d[2], 0);
  const uint64_t nc = trisk::ops_int::count_of(s.dc), ns = trisk::ops_int::count_of(s.ds);
  int32_t const* ids = use_ids ? static_cast<int32_t const*>(const_cast<Int32Tensor&>(pos).raw_data()) : nullptr;
  for (uint32_t b = 0; b < s.d[0]; ++b)
    for (uint32_t q = 0; q < s.d[2]; ++q) {
      uint64_t p = q;
      if (use_ids) {
        // The id is taken at (b, 0, q, 0) of the id tensor, whatever the head. For extents
        // 2x1x8x1, batch 1 and sequence 3 give element 11. The index is not used until the extents
        // have been tested below.
        const uint64_t i = (uint64_t{b} * s.dp[1] * s.dp[2] + q) * s.dp[3];
        if (s.dp[1] == 0 || s.dp[3] == 0 || b >= s.dp[0] || q >= s.dp[2]) {
          OPLOG_ERROR("RoPE FP16: no position id for batch %u, sequence %u", b, q);
          return false;
        }
        // A negative id becomes a huge unsigned row, -1 turning into 4294967295, so when there are
        // pairs to rotate the bound below treats it like any other row past the table.
        p = static_cast<uint32_t>(ids[i]);
      }
      uint64_t rc = p, rs = p;
      // A batch the table does not have falls back to its batch 0, separately for cos and sin. For
      // a 2x1x128x32 table, batch 1 at position 5 starts at (128 + 5) * 32 = 4256.
      if (batched && !use_ids) {
        rc += uint64_t{b < s.dc[0] ? b : 0} * s.dc[1] * s.dc[2];
        rs += uint64_t{b < s.ds[0] ? b : 0} * s.ds[1] * s.ds[2];
      }
      rc *= s.dc[3];
      rs *= s.ds[3];
      // The first two tests keep a read within one table row, the last two within the table. With
      // a 1x1x128x32 table and 32 pairs, position 127 ends exactly at 4096 and passes, while
      // position 128 would end at 4128 and is refused.
      if (s.half != 0 && (s.half > s.dc[3] || s.half > s.ds[3] || rc + s.half > nc || rs + s.half > ns)) {
        OPLOG_ERROR("RoPE FP16: position %llu past the tables' rows (%ux%u, %ux%u)", static_cast<unsigned long long>(p),
                    s.dc[2], s.dc[3], s.ds[2], s.ds[3]);
        return false;
      }
      // Without pairs no row is read: keep the offsets inside the tables.
      (*rows)[2 * (size_t{b} * s.d[2] + q)] = s.half != 0 ? rc : 0;
      (*rows)[2 * (size_t{b} * s.d[2] + q) + 1] = s.half != 0 ? rs : 0;
    }
  return true;
}

// x1·c + (−x2·s) and x1·s + (x2·c): the second product rounded, then one
// fused multiply-add, then float16.
inline void fused_pair(float x1, float x2, float c, float s, uint16_t* o1, uint16_t* o2) {
  *o1 = fp16::narrow(std::fma(x1, c, -(x2 * s)));
  *o2 = fp16::narrow(std::fma(x1, s, x2 * c));
}

// Visits each channel, but computes a pair only at its first channel and writes both results
// there. Unlike the main body it follows the position id flag for either V and lets the tables
// have batches of their own.
template <class TIO, class TTab>
GraphStatus rope_reference(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const& pos,
                           Setup const& s) {
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "RoPE complete impl execute... dims=%zdx%zdx%zdx%zd\n", zd(s.d[0]), zd(s.d[1]),
             zd(s.d[2]), zd(s.d[3]));
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "RoPE params: interleaved=%d, rotary_embedding_dim=%u\n", s.interleaved ? 1 : 0,
             s.rot);
  std::vector<uint64_t> rows;
  if (!table_rows(pos, s, s.ids, true, &rows)) return 2;
  const uint32_t B = s.d[0], H = s.d[1], S = s.d[2], D = s.d[3], R = s.rot, half = s.half;
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "RoPE: Starting main loop - batch=%zd, heads=%zd, seq_len=%zd, head_dim=%zd\n",
             zd(B), zd(H), zd(S), zd(D));
  uint16_t const* x0 = halves(in);
  uint16_t* o0 = static_cast<uint16_t*>(out.raw_data());
  uint16_t const* C = halves(cos);
  uint16_t const* Sn = halves(sin);
  for (uint32_t b = 0; b < B; ++b) {
    ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "RoPE: Processing batch %zd/%zd\n", zd(b), zd(B));
    for (uint32_t h = 0; h < H; ++h) {
      ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "RoPE: Processing batch %zd, head %zd/%zd\n", zd(b), zd(h), zd(H));
      for (uint32_t q = 0; q < S; ++q) {
        if (q % 4 == 0)
          ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "RoPE: Processing batch %zd, head %zd, seq %zd/%zd\n", zd(b), zd(h),
                     zd(q), zd(S));
        const size_t k = 2 * (size_t{b} * S + q);
        uint16_t const* c = C + rows[k];
        uint16_t const* sn = Sn + rows[k + 1];
        const uint64_t base = ((uint64_t{b} * H + h) * S + q) * D;
        uint16_t const* x = x0 + base;
        uint16_t* o = o0 + base;
        for (uint32_t j = 0; j < D; ++j) {
          // Channels outside the pairs are copied bit for bit. The second test catches the odd one
          // out: with R = 7 the pairs cover channels 0 to 5, and channel 6 is copied here.
          if (j >= R || (R % 2 == 1 && j == R - 1)) {
            o[j] = x[j];
            continue;
          }
          uint32_t i, partner;
          if (s.interleaved) {
            ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "RoPE: Inputs are interleaved!\n");
            // An odd channel was already written together with the even one before it; handling it
            // again would rotate twice when working in place.
            if (j % 2 == 1) continue;
            i = j / 2;
            partner = j + 1;
          } else {
            ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "RoPE: Inputs are NOT interleaved!\n");
            // Channels of the second half were written as partners of the first half.
            if (j >= half) continue;
            ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "RoPE: depth: %d is less than half_rotary_dim: %u\n", static_cast<int>(j),
                       half);
            i = j;
            partner = half + j;
          }
          ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "RoPE: Computing rotation!\n");
          // All four values are read as arguments before the call stores anything, so the output
          // row may be the input row.
          fused_pair(fp16::value(x[j]), fp16::value(x[partner]), fp16::value(c[i]), fp16::value(sn[i]), &o[j],
                     &o[partner]);
        }
      }
    }
  }
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "RoPE complete impl finished\n");
  return 0;
}

}  // namespace

// Flag bit 0: position ids; bit 1: interleaved pairs. V 1 rotates large
// tensors by the sequence index whatever the flags say.
template <class TIO, class TTab, int V>
GraphStatus rope_sarn_impl_fp16_v(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const& pos,
                                Int32Tensor const& flags, Int32Tensor const& rot) {
  Setup s;
  if (!check(out, in, cos, sin, pos, flags, rot, &s)) return 2;
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "RoPE FP16: has_position_ids=%d, interleaved=%d, rotary_embedding_dim=%lu\n",
             s.ids ? 1 : 0, s.interleaved ? 1 : 0, static_cast<unsigned long>(s.rot));
  // The limit counts elements of the whole tensor, not pairs. A 1x1x1x64 tensor already passes it,
  // yet has at most 32 pairs and is rotated entirely by the scalar tail below.
  if (trisk::ops_int::count_of(s.d) <= 63) {
    ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "RoPE FP16: Small tensor, using reference fallback\n");
    return rope_reference(out, in, cos, sin, pos, s);
  }
  const char* form = s.interleaved ? "Interleaved" : "Non-interleaved";
  if (s.half < 64)
    ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "RoPE FP16 %s: Computing using scalar fallback\n", form);
  else
    ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "RoPE FP16 %s: Computing using Sarn\n", form);
  std::vector<uint64_t> rows;
  // With V 1 the ids are ignored here. The false argument leaves out the table batch, so equal
  // positions in different batches read the same coefficients.
  if (!table_rows(pos, s, s.ids && V == 0, false, &rows)) return 2;
  const uint32_t B = s.d[0], H = s.d[1], S = s.d[2], D = s.d[3], half = s.half;
  // Rounds the pair count down to whole blocks: 100 pairs give 64 in a block and 36 in the scalar
  // tail.
  const uint32_t vec = half / 64 * 64;
  uint16_t const* x0 = halves(in);
  uint16_t* o0 = static_cast<uint16_t*>(out.raw_data());
  uint16_t const* C = halves(cos);
  uint16_t const* Sn = halves(sin);
  // Where pair i's two channels sit.
  const uint32_t step = s.interleaved ? 2 : 1, second = s.interleaved ? 1 : half;
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t q = 0; q < S; ++q) {
        const size_t k = 2 * (size_t{b} * S + q);
        uint16_t const* c = C + rows[k];
        uint16_t const* sn = Sn + rows[k + 1];
        const uint64_t base = ((uint64_t{b} * H + h) * S + q) * D;
        uint16_t const* x = x0 + base;
        uint16_t* o = o0 + base;
        // Staged first: the output may be the input.
        uint16_t r1[64], r2[64];
        // Pair i0 + l is gathered from its two channels. Pair 65 sits at channels 130 and 131 when
        // interleaved, and at 65 and 165 in split form with half = 100.
        for (uint32_t i0 = 0; i0 < vec; i0 += 64) {
          float x1[64], x2[64];
          for (uint32_t l = 0; l < 64; ++l) {
            x1[l] = lanes::widen(x[step * (i0 + l)]);
            x2[l] = lanes::widen(x[step * (i0 + l) + second]);
          }
          rotate_block(x1, x2, c + i0, sn + i0, r1, r2);
          for (uint32_t l = 0; l < 64; ++l) {
            o[step * (i0 + l)] = r1[l];
            o[step * (i0 + l) + second] = r2[l];
          }
        }
        // The leftover pairs use the fused form, so a pair's rounding depends on whether its index
        // lies below vec.
        for (uint32_t i = vec; i < half; ++i)
          fused_pair(fp16::value(x[step * i]), fp16::value(x[step * i + second]), fp16::value(c[i]),
                     fp16::value(sn[i]), &o[step * i], &o[step * i + second]);
        // The copy starts at 2 * half, not at rot, so it includes the last channel of an odd
        // rotary dimension. It is skipped when the row is its own source.
        if (o != x)
          for (uint32_t j = 2 * half; j < D; ++j) o[j] = x[j];
      }
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TIO, class TTab, int V>
[[gnu::used]] GraphStatus rope_sarn_impl_fp16(TIO& out, TIO const& in, TTab const& cos, TTab const& sin,
                                              Int32Tensor const& pos, Int32Tensor const& flags,
                                              Int32Tensor const& rot) {
  return rope_sarn_impl_fp16_v<trisk::value_tensor_t<TIO>, trisk::value_tensor_t<TTab>, V>(out, in, cos, sin, pos,
                                                                                           flags, rot);
}

namespace {
using FE = PlainFloat16Tensor;
using FET = PlainFloat16Tensor_TCM;
}  // namespace

// Four instances for one name: input and output share one tensor type, cos and sin share another,
// and each of the two can be either memory class. V reaches both the implementation and the last
// registration argument.
#define ZP_FP16_ROPE_ROW(NAME, V)                                                                  \
  trisk::op_paired<NAME, "", &rope_sarn_impl_fp16<FE, FE, V>, 0, V>,                               \
      trisk::op_paired<NAME, "", &rope_sarn_impl_fp16<FET, FE, V>, 0, V>,                          \
      trisk::op_paired<NAME, "", &rope_sarn_impl_fp16<FE, FET, V>, 0, V>,                          \
      trisk::op_paired<NAME, "", &rope_sarn_impl_fp16<FET, FET, V>, 0, V>

// The two names differ only in V, which decides whether the main body may use position ids.
ZP_REGISTER_OPS(ZP_FP16_ROPE_ROW("q::rope.fp16", 0), ZP_FP16_ROPE_ROW("q::rope.fp16^010", 1));

// The template is defined in this source file, so explicit instances let other translation units
// link to it. They cover both values of V for the FE type alone.
template GraphStatus rope_sarn_impl_fp16<FE, FE, 0>(FE&, FE const&, FE const&, FE const&, Int32Tensor const&,
                                                    Int32Tensor const&, Int32Tensor const&);
template GraphStatus rope_sarn_impl_fp16<FE, FE, 1>(FE&, FE const&, FE const&, FE const&, Int32Tensor const&,
                                                    Int32Tensor const&, Int32Tensor const&);
