// Rotary position embedding on flat 16-bit and 8-bit tensors: an exact float
// reference for tiny tensors, otherwise fixed point from the prepared
// graph's quantization record, whole groups of pairs in vector form and the
// rest of each row per pair.
#include "ops/rope/rope.h"

#include <cmath>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/common/requant_code.h"
#include "ops/common/value_tensor.h"

namespace trisk::rope {

// Rotates channel pairs of quantized rows, going from the registered wrappers into rope_impl,
// which validates the operands and picks a route by element count. Small tensors are dequantized,
// rotated and requantized in float by rope_complete_impl. Larger ones go to rope_fixed, which
// loads the quantization record and runs pair16, pair8_vector or pair8_scalar on each pair, then
// pass_through on the rest of the row. Both routes get their table offsets from table_rows before
// the first write, so a failure returns 255 with the output unchanged. The pair functions keep no
// state: their results depend only on the record, the four codes and the mode or lane passed in.
void pair16(Record16 const& r, uint32_t x, uint32_t y, uint32_t c, uint32_t s, bool rounded, uint16_t* xo,
            uint16_t* yo) {
  // The terms wrap in 32 bits as the vector lanes do.
  const uint32_t zx = r.z_in, zc = r.z_cos, zs = r.z_sin;
  // (c - zc)·x - c·zx is the centred product (c - zc)(x - zx) less the constant zc·zx, which pre
  // therefore has to supply. With x = 10, zx = 4, c = 7 and zc = 2 the expression gives 22; adding
  // 8 gives 5 · 6 = 30. Both channels come from the input, so y uses zx too.
  const int32_t t[4] = {
      static_cast<int32_t>(uint32_t(r.pre[kXcos]) + (c - zc) * x - c * zx),
      static_cast<int32_t>(uint32_t(r.pre[kYsin]) + (s - zs) * y - s * zx),
      static_cast<int32_t>(uint32_t(r.pre[kXsin]) + (s - zs) * x - s * zx),
      static_cast<int32_t>(uint32_t(r.pre[kYcos]) + (c - zc) * y - c * zx),
  };
  int64_t P[4];
  // Multiplies by a fraction with 31 fractional bits. Without rounding the result is floored: a
  // term of 3 with a multiplier of 2^30 is 1.5 and gives 1, with rounding 2.
  for (unsigned k = 0; k < 4; ++k) P[k] = (int64_t{t[k]} * r.mult[k] + (rounded ? int64_t{1} << 30 : 0)) >> 31;
  // Saturation comes both before and after post is added, so the order of these steps affects
  // extreme values. The result still carries three fractional bits, which the last step rounds
  // away: 20 stands for 2.5 and becomes 3. Holding it in 64 bits keeps the + 4 from overflowing.
  const int64_t xv = sarn::saturate<int32_t>(int64_t{sarn::saturate<int32_t>(P[kXcos] - P[kYsin])} + r.post[0]);
  const int64_t yv = sarn::saturate<int32_t>(int64_t{sarn::saturate<int32_t>(P[kXsin] + P[kYcos])} + r.post[1]);
  *xo = sarn::saturate<uint16_t>((xv + 4) >> 3);
  *yo = sarn::saturate<uint16_t>((yv + 4) >> 3);
}

namespace {

// Keeps the low 16 bits and reads them as signed, so 40000 becomes -25536. This wraps on purpose
// and does not saturate.
int16_t low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }

// Halves round upward: 5 shifted by 1 gives 3, and -5 gives -2. A shift of zero or less returns v
// as it is, which also keeps the rounding term from shifting by a negative count.
int64_t rounding_shift(int64_t v, int32_t rsh) {
  const int n = clamp_shift(rsh);
  return n > 0 ? (v + (int64_t{1} << (n - 1))) >> n : v;
}

// Rounding, saturating Q15 multiply of the vector unit.
int32_t q15(int32_t t, int32_t m) { return sarn::saturate<int16_t>(static_cast<int32_t>((int64_t{t} * m + (1 << 14)) >> 15)); }

}  // namespace

// The form for pairs outside whole vector groups. It has a separate multiplier for each of the
// four terms and does not saturate until the final code, so its result can differ from
// pair8_vector for the same inputs.
void pair8_scalar(Record8 const& r, uint32_t x, uint32_t y, uint32_t c, uint32_t s, uint8_t* xo, uint8_t* yo) {
  const int32_t dx = int32_t(x) - r.z_in, dy = int32_t(y) - r.z_in;
  const int32_t dc = int32_t(c) - r.z_cos, ds = int32_t(s) - r.z_sin;
  // With codes and zero points from 0 to 255 a centred product can reach 65025 in size, more than
  // 16 bits hold. The bias is subtracted before the wrap, so that it can bring the product back
  // into range.
  const int32_t t[4] = {low16(dc * dx - r.bias[kXcos]), low16(ds * dy - r.bias[kYsin]), low16(ds * dx - r.bias[kXsin]),
                        low16(dc * dy - r.bias[kYcos])};
  int64_t P[4];
  // Q15 scaling with rounding but no saturation; the wide P leaves room for the sums that follow.
  for (unsigned k = 0; k < 4; ++k) P[k] = (int64_t{r.mult[k]} * t[k] + (1 << 14)) >> 15;
  *xo = sarn::saturate<uint8_t>(rounding_shift(P[kXcos] - P[kYsin] + r.adj[0], r.final_rsh));
  *yo = sarn::saturate<uint8_t>(rounding_shift(P[kXsin] + r.adj[1] + P[kYcos], r.final_rsh));
}

// The common case in which both channels of the pair sit in the same lane, so they use the same
// zero-point entries.
void pair8_vector(Record8 const& r, uint32_t x, uint32_t y, uint32_t c, uint32_t s, unsigned lane, uint8_t* xo,
                  uint8_t* yo) {
  pair8_vector_split(r, x, y, c, s, lane, lane, xo, yo);
}

// Takes a lane for each channel, because the record keeps separate zero points for even and odd
// lanes. Only the parity of a lane number matters.
void pair8_vector_split(Record8 const& r, uint32_t x, uint32_t y, uint32_t c, uint32_t s, unsigned x_lane,
                        unsigned y_lane, uint8_t* xo, uint8_t* yo) {
  // Coefficient and channel value of each term, in the order of the term indices that also address
  // mulbias, cross and adj's inputs.
  const uint32_t tv[4][2] = {{c, x}, {s, y}, {s, x}, {c, y}};
  int32_t P[4];
  for (unsigned k = 0; k < 4; ++k) {
    // Selects entries 0 and 1 of cross for an even lane, 2 and 3 for an odd one. Terms built from
    // x follow x_lane, those from y follow y_lane.
    const unsigned h = (((k == kXcos || k == kXsin) ? x_lane : y_lane) & 1) * 2;
    const uint32_t t = tv[k][0], v = tv[k][1];
    const uint32_t zt = r.cross[k][h], zx = r.cross[k][h + 1];
    // Expands (t - zt)(v - zx) without the constant zt·zx, which mulbias has to bring in. For t =
    // 200, zt = 128, v = 100 and zx = 90 the products give 20000 - 30800 = -10800, and adding
    // 11520 yields 72 · 10 = 720. The unsigned sum wraps once, at the end.
    const int32_t term = low16(static_cast<int32_t>(t * v + uint32_t(int32_t{r.mulbias[k]}) - (v * zt + t * zx)));
    // The cos multiplier serves both cos terms, the sin multiplier both sin terms.
    P[k] = q15(term, r.mult[(k == kXcos || k == kYcos) ? 0 : 1]);
  }
  // Saturating to 16 bits at each step makes the order count: 30000 + 10000 is held at 32767, and
  // an adj of -5000 then gives 27767, not the 32767 that a wide sum would end at.
  const int32_t xv = sarn::saturate<int16_t>(sarn::saturate<int16_t>(P[kXcos] - P[kYsin]) + r.adj[0]);
  const int32_t yv = sarn::saturate<int16_t>(sarn::saturate<int16_t>(P[kXsin] + P[kYcos]) + r.adj[1]);
  *xo = sarn::saturate<uint8_t>(rounding_shift(xv, r.final_rsh));
  *yo = sarn::saturate<uint8_t>(rounding_shift(yv, r.final_rsh));
}

// Reads the scalar as float and drops its fraction. Zero, negative values and NaN all give 0,
// since the test is written as !(f > 0), and values from 2^32 up give the largest word; both
// guards are needed because converting such floats to an integer is undefined. On false, v keeps
// its old value.
bool param_word(Tensor const& t, uint32_t* v) {
  float f;
  if (!ops_int::scalar_value(t, &f)) return false;
  *v = !(f > 0.0f) ? 0u : f >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(f);
  return true;
}

}  // namespace trisk::rope

using namespace trisk;
using ops_int::dims4;

namespace {

constexpr char kLogFile[] = "rope";

using rope::param_word;

// A negative id selects row 0. Going through float means ids above 2^24 can be rounded to a
// neighbour, for example 16777217 to 16777216.
uint32_t position_of(int32_t id) {
  const float f = static_cast<float>(id);
  return f > 0.0f ? static_cast<uint32_t>(f) : 0u;
}

// Element i of a tensor in (b, h, w, d) order of its extents.
template <class T>
auto* flat_at(T const& t, dims4 const& d, uint64_t i) {
  // Splits the linear index from the innermost extent outward. With extents 1x2x4x8, element 43
  // gives channel 3, width 1, height 1 and batch 0.
  const uint64_t w = i / d[3], h = w / d[2], b = h / d[1];
  return static_cast<typename T::element_type const*>(ops_int::element_at(
      t, static_cast<unsigned>(b), static_cast<unsigned>(h % d[1]), static_cast<unsigned>(w % d[2]),
      static_cast<unsigned>(i % d[3]), nullptr));
}

// Copies the first need bytes of the tensor into the record and leaves the rest of it zero. need
// must not exceed rsize, as the copy is not limited by it.
bool read_record(Tensor const& t, void* r, size_t rsize, size_t need) {
  std::memset(r, 0, rsize);
  auto& tt = const_cast<Tensor&>(t);
  void const* p = tt.raw_data();
  if (p == nullptr || t.total_storage_bytes() < need) {
    OPLOG_ERROR("RoPE: a quantization record of %u bytes, %u needed", p == nullptr ? 0u : t.total_storage_bytes(),
                static_cast<unsigned>(need));
    return false;
  }
  std::memcpy(r, p, need);
  return true;
}

// Extents of the input, both tables and the position ids, as batch, heads, sequence and depth,
// with the decoded operands. half is the pair count, rounded down when rot is odd.
struct Setup {
  dims4 d, dc, ds, dp;
  uint32_t mode = 0, rot = 0, half = 0;
  bool interleaved = false;
};

// The checks every path makes before writing: extents, storage, the
// rotary dimension inside the row.
template <class TIO, class TTab>
bool check_common(TIO const& out, TIO const& in, TTab const& cos, TTab const& sin, Tensor const& pos,
                  Tensor const& mode, Tensor const& rot, Setup* s) {
  s->d = ops_int::dims_of(in);
  s->dc = ops_int::dims_of(cos);
  s->ds = ops_int::dims_of(sin);
  s->dp = ops_int::dims_of(pos);
  if (!param_word(mode, &s->mode) || !param_word(rot, &s->rot)) {
    OPLOG_ERROR("RoPE: mode or rotary dimension operand holds no element");
    return false;
  }
  s->half = s->rot / 2;
  // Bit 1 of mode puts the two channels of a pair side by side. Bit 0, tested where it is needed,
  // selects rows by position id.
  s->interleaved = (s->mode & 2) != 0;
  const dims4 od = ops_int::dims_of(out);
  // Equal extents are required because input and output rows are addressed with the same linear
  // index.
  if (od != s->d || !ops_int::storage_covers_dims(out) || !ops_int::storage_covers_dims(in)) {
    ZP_OPINT_SMALL_OUTPUT(od, s->d);
    return false;
  }
  if (!ops_int::storage_covers_dims(cos) || !ops_int::storage_covers_dims(sin) ||
      ((s->mode & 1) && !ops_int::storage_covers_dims(pos))) {
    OPLOG_ERROR("RoPE: a table or the position ids lack storage");
    return false;
  }
  // With rot within the depth, both channels of each pair stay inside the row, so the loops need
  // no test of their own.
  if (s->rot > s->d[3]) {
    OPLOG_ERROR("RoPE: rotary dimension %u past the depth %u", s->rot, s->d[3]);
    return false;
  }
  return true;
}

// The row's position, or false when the position ids do not hold it.
bool position(Int32Tensor const& pos, Setup const& s, bool use_ids, unsigned b, unsigned q, uint32_t* p) {
  // Without ids the sequence index itself is the table row, the same for each batch.
  if (!use_ids) {
    *p = q;
    return true;
  }
  // Takes the id at (b, 0, q, 0). One batch of 16 ids with a last extent of 1 serves batch 0;
  // batch 1 would start at element 16 and is refused.
  const uint64_t i = (uint64_t{b} * s.dp[1] * s.dp[2] + q) * s.dp[3];
  if (i >= ops_int::count_of(s.dp)) {
    OPLOG_ERROR("RoPE: position id %llu past the %llu ids", static_cast<unsigned long long>(i),
                static_cast<unsigned long long>(ops_int::count_of(s.dp)));
    return false;
  }
  *p = position_of(*flat_at(pos, s.dp, i));
  return true;
}

// The test covers the half entries that a row reads, counted from its first element. Without pairs
// nothing is read, so any row passes.
bool row_inside(uint64_t row, uint32_t half, dims4 const& d, char const* which) {
  if (half == 0 || row + half <= ops_int::count_of(d)) return true;
  OPLOG_ERROR("RoPE: %s row at %llu past the table's %llu entries", which, static_cast<unsigned long long>(row),
              static_cast<unsigned long long>(ops_int::count_of(d)));
  return false;
}

// The cos and sin rows of every (b, s); false (nothing written) when one lies
// past its table. fixed: p * D; the reference adds the table batch.
template <class TTab>
bool table_rows(Int32Tensor const& pos, Setup const& s, bool use_ids, bool fixed, std::vector<uint64_t>* rows) {
  // Offsets are appended in (b, q) order, cos before sin, so readers find them at 2 * (b * S + q)
  // and the entry after it. After a failure the list is incomplete and must not be used.
  rows->clear();
  rows->reserve(size_t{2} * s.d[0] * s.d[2]);
  for (unsigned b = 0; b < s.d[0]; ++b)
    for (unsigned q = 0; q < s.d[2]; ++q) {
      uint32_t p;
      if (!position(pos, s, use_ids, b, q, &p)) return false;
      uint64_t rc = uint64_t{p}, rs = uint64_t{p};
      if (!fixed) {
        // Batch b of the tables only where they have it.
        const uint64_t bc = (!use_ids && b < s.dc[0]) ? b : 0, bs = (!use_ids && b < s.ds[0]) ? b : 0;
        // Adds whole batches of table rows. For a 2x1x128x64 table, batch 1 at sequence 3 without
        // ids starts at (3 + 128) * 64 = 8384.
        rc += uint64_t{s.dc[2]} * s.dc[1] * bc;
        rs += uint64_t{s.ds[2]} * s.ds[1] * bs;
      }
      rc *= s.dc[3];
      rs *= s.ds[3];
      if (!row_inside(rc, s.half, s.dc, "cos") || !row_inside(rs, s.half, s.ds, "sin")) return false;
      rows->push_back(rc);
      rows->push_back(rs);
    }
  return true;
}

// The largest code, chosen by element size: 65535 for two bytes, otherwise 255.
template <class E>
constexpr float kMax = sizeof(E) == 2 ? 65535.0f : 255.0f;

template <class E>
E clamp_code(float v) {
  // NaN would fail both comparisons below and reach the integer conversion, which is undefined for
  // it.
  if (std::isnan(v)) return 0;
  // The conversion drops any fraction, so callers round before they come here.
  return static_cast<E>(v < 0.0f ? 0.0f : v > kMax<E> ? kMax<E> : v);
}

// Dequantizes with the tensors' own scales and offsets and never looks at the quantization record.
// It follows mode bit 0 for either V and, without ids, uses the tables' own batches where they
// exist.
template <class TIO, class TTab>
GraphStatus rope_complete_impl(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const& pos,
                               Setup const& s) {
  using E = typename TIO::element_type;
  ZLOG_DEBUG(kLogFile, "%s:28:RoPE complete impl execute... dims=%zdx%zdx%zdx%zd\n", ops_int::zd(s.d[0]),
             ops_int::zd(s.d[1]), ops_int::zd(s.d[2]), ops_int::zd(s.d[3]));
  ZLOG_DEBUG(kLogFile, "%s:29:RoPE params: interleaved=%d, rotary_embedding_dim=%u\n", s.interleaved ? 1 : 0, s.rot);
  std::vector<uint64_t> rows;
  if (!table_rows<TTab>(pos, s, (s.mode & 1) != 0, false, &rows)) return 255;
  const float zx = static_cast<float>(in.interface_offset()), step_in = in.interface_scale();
  const float zc = static_cast<float>(cos.interface_offset()), step_c = cos.interface_scale();
  const float zs = static_cast<float>(sin.interface_offset()), step_s = sin.interface_scale();
  const float zo = static_cast<float>(out.interface_offset()), inv_out = out.interface_scale_recip();
  const unsigned B = s.d[0], H = s.d[1], S = s.d[2], D = s.d[3];
  ZLOG_DEBUG(kLogFile, "%s:40:RoPE: Starting main loop - batch=%zd, heads=%zd, seq_len=%zd, head_dim=%zd\n",
             ops_int::zd(B), ops_int::zd(H), ops_int::zd(S), ops_int::zd(D));
  // An odd rotary dimension leaves its last channel without a partner: rot = 7 rotates channels 0
  // to 5 and treats channel 6 like the rest of the row.
  const uint32_t rot_even = s.rot & ~1u;
  for (unsigned b = 0; b < B; ++b) {
    ZLOG_DEBUG(kLogFile, "%s:44:RoPE: Processing batch %zd/%zd\n", ops_int::zd(b), ops_int::zd(B));
    for (unsigned h = 0; h < H; ++h) {
      ZLOG_DEBUG(kLogFile, "%s:46:RoPE: Processing batch %zd, head %zd/%zd\n", ops_int::zd(b), ops_int::zd(h),
                 ops_int::zd(H));
      for (unsigned q = 0; q < S; ++q) {
        if (q % 4 == 0)
          ZLOG_DEBUG(kLogFile, "%s:49:RoPE: Processing batch %zd, head %zd, seq %zd/%zd\n", ops_int::zd(b),
                     ops_int::zd(h), ops_int::zd(q), ops_int::zd(S));
        const uint64_t rc = rows[2 * (size_t{b} * S + q)], rs = rows[2 * (size_t{b} * S + q) + 1];
        E const* x = flat_at(in, s.d, ((uint64_t{b} * H + h) * S + q) * D);
        E* o = const_cast<E*>(flat_at(out, s.d, ((uint64_t{b} * H + h) * S + q) * D));
        for (unsigned d = 0; d < D; ++d) {
          // Unrotated channels are requantized, not copied, because input and output may have
          // different scales and offsets.
          if (d >= rot_even) {
            o[d] = ops_int::quantize_code<E>((float(x[d]) - zx) * step_in, inv_out, zo);
            continue;
          }
          unsigned xi, yi, ti;
          if (s.interleaved) {
            ZLOG_DEBUG(kLogFile, "%s:67:RoPE: Inputs are interleaved!\n");
            // The even channel before this one has already written it.
            if (d & 1) continue;
            xi = d, yi = d + 1, ti = d / 2;
          } else {
            ZLOG_DEBUG(kLogFile, "%s:76:RoPE: Inputs are NOT interleaved!\n");
            // Channels of the second half are written as partners of the first.
            if (d >= s.half) continue;
            ZLOG_DEBUG(kLogFile, "%s:80:RoPE: depth: %d is less than half_rotary_dim: %u\n", static_cast<int>(d), s.half);
            xi = d, yi = d + s.half, ti = d;
          }
          ZLOG_DEBUG(kLogFile, "%s:95:RoPE: Computing rotation!\n");
          // Both channels are read into floats before either output is stored, so the pair also
          // comes out right when input and output share storage.
          const float xr = (float(x[xi]) - zx) * step_in, yr = (float(x[yi]) - zx) * step_in;
          const float c = (float(*flat_at(cos, s.dc, rc + ti)) - zc) * step_c;
          const float sn = (float(*flat_at(sin, s.ds, rs + ti)) - zs) * step_s;
          // One product is rounded on its own and the other is fused with the sum. A plain a·b -
          // c·d would round differently and could change the code.
          o[xi] = ops_int::quantize_code<E>(std::fma(xr, c, -(yr * sn)), inv_out, zo);
          o[yi] = ops_int::quantize_code<E>(std::fma(xr, sn, yr * c), inv_out, zo);
        }
      }
    }
  }
  ZLOG_DEBUG(kLogFile, "%s:133:RoPE complete impl finished\n");
  return 0;
}

// Channels past the rotated pairs, requantized in float, the products in
// order.
template <class E>
void pass_through(E* o, E const* x, unsigned from, unsigned D, float zx, float zo, float step_in, float inv_out) {
  // Callers start at twice the pair count, so the odd channel left by an odd rotary dimension is
  // included.
  for (unsigned d = from; d < D; ++d) {
    // The multiplications run left to right, and folding step_in * inv_out into one factor could
    // change the last bit. With zx = 100, zo = 50, step_in = 0.5 and inv_out = 4, code 110 gives
    // 50 + 10 · 0.5 · 4 = 70.
    const float v = std::round(zo + (float(x[d]) - zx) * step_in * inv_out);
    o[d] = clamp_code<E>(v);
  }
}

// Wide selects the 16-bit record and arithmetic, otherwise the 8-bit ones; V = 1 makes the rows
// follow the sequence index even if mode asks for ids.
template <class TIO, class TTab, int V, bool Wide>
GraphStatus rope_fixed(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const& pos,
                       Tensor const& record, Setup const& s) {
  using E = typename TIO::element_type;
  using Rec = std::conditional_t<Wide, rope::Record16, rope::Record8>;
  Rec r;
  // The record must be read before any pair is computed, and a missing or short one ends the call
  // with nothing written.
  if (!read_record(record, &r, sizeof r, Wide ? rope::kFlatRecord16 : rope::kFlatRecord8)) return 255;
  char const* kind = s.interleaved ? "Interleaved" : "Non-interleaved";
  if constexpr (Wide) {
    ZLOG_DEBUG(kLogFile, "%s:410:RoPE UINT16: Using pre-computed quantization parameters (optimized path)\n");
    ZLOG_DEBUG(kLogFile, "%s:413:RoPE loaded zeros: in=%u cos=%u sin=%u out=%u\n", unsigned{r.z_in}, unsigned{r.z_cos},
               unsigned{r.z_sin}, unsigned{r.z_out});
    ZLOG_DEBUG(kLogFile, "%s:415:RoPE loaded scales: xcos=%ld ysin=%ld xsin=%ld ycos=%ld\n", long{r.mult[0]},
               long{r.mult[1]}, long{r.mult[2]}, long{r.mult[3]});
    ZLOG_DEBUG(kLogFile, "%s:417:RoPE loaded preadds: xcos=%ld ysin=%ld xsin=%ld ycos=%ld\n", long{r.pre[0]},
               long{r.pre[1]}, long{r.pre[2]}, long{r.pre[3]});
    ZLOG_DEBUG(kLogFile, "%s:418:RoPE loaded postadds: x=%ld y=%ld\n", long{r.post[0]}, long{r.post[1]});
    if (s.half < 64)
      ZLOG_DEBUG(kLogFile, "%s:304:RoPE %s: Computing using scalar fallback\n", kind);
    else
      ZLOG_DEBUG(kLogFile, "%s:306:RoPE %s: Computing using SARN\n", kind);
  } else {
    ZLOG_DEBUG(kLogFile, "%s:668:RoPE UINT8: Using pre-computed quantization parameters (optimized path)\n");
    ZLOG_DEBUG(kLogFile, "%s:671:RoPE UINT8 loaded zeros: in=%u cos=%u sin=%u out=%u\n", unsigned{r.z_in},
               unsigned{r.z_cos}, unsigned{r.z_sin}, unsigned{r.z_out});
    ZLOG_DEBUG(kLogFile, "%s:673:RoPE UINT8 loaded scales: xcos=%d ysin=%d xsin=%d ycos=%d\n", int{r.mult[0]},
               int{r.mult[1]}, int{r.mult[2]}, int{r.mult[3]});
    ZLOG_DEBUG(kLogFile, "%s:675:RoPE UINT8 loaded mulbias: xcos=%d ysin=%d xsin=%d ycos=%d\n", int{r.mulbias[0]},
               int{r.mulbias[1]}, int{r.mulbias[2]}, int{r.mulbias[3]});
    ZLOG_DEBUG(kLogFile, "%s:677:RoPE UINT8 loaded adj_bias: x=%d y=%d, final_rsh=%d\n", int{r.adj[0]},
               int{r.adj[1]}, static_cast<int>(r.final_rsh));
    if (s.half < 128)
      ZLOG_DEBUG(kLogFile, "%s:570:RoPE %s: Computing using scalar fallback\n", kind);
    else
      ZLOG_DEBUG(kLogFile, "%s:572:RoPE %s: Computing using SARN\n", kind);
  }
  const bool use_ids = V == 0 && (s.mode & 1) != 0;
  std::vector<uint64_t> rows;
  // The true argument leaves out the table batch, so a row starts at position times table width.
  if (!table_rows<TTab>(pos, s, use_ids, true, &rows)) return 255;
  // Pairs in one vector group: 64 two-byte or 128 one-byte values, 128 bytes either way.
  constexpr unsigned kGroup = Wide ? 64 : 128;
  // The mask works because the group size is a power of two. 200 pairs split into 192 and 8 for
  // 16-bit codes, and into 128 and 72 for 8-bit codes.
  const unsigned vec_pairs = s.half & ~(kGroup - 1);
  const float zx = static_cast<float>(in.interface_offset());
  const float zo = static_cast<float>(out.interface_offset());
  const float step_in = in.interface_scale(), inv_out = out.interface_scale_recip();
  const unsigned B = s.d[0], H = s.d[1], S = s.d[2], D = s.d[3];
  for (unsigned b = 0; b < B; ++b)
    for (unsigned h = 0; h < H; ++h)
      for (unsigned q = 0; q < S; ++q) {
        const uint64_t rc = rows[2 * (size_t{b} * S + q)], rs = rows[2 * (size_t{b} * S + q) + 1];
        const uint64_t base = ((uint64_t{b} * H + h) * S + q) * D;
        E const* x = flat_at(in, s.d, base);
        E* o = const_cast<E*>(flat_at(out, s.d, base));
        // Without pairs the row offsets were never checked against the tables, so no table pointer
        // is formed.
        E const* c = s.half ? flat_at(cos, s.dc, rc) : nullptr;
        E const* sn = s.half ? flat_at(sin, s.ds, rs) : nullptr;
        // Pair k: its two channels (the vector form de-interleaves and
        // re-interleaves them on store).
        for (unsigned k = 0; k < s.half; ++k) {
          // With 64 pairs, pair 3 is channels 6 and 7 when interleaved, and channels 3 and 67 when
          // split. Table entry k belongs to pair k in both layouts.
          const unsigned xi = s.interleaved ? 2 * k : k, yi = s.interleaved ? 2 * k + 1 : k + s.half;
          const bool vec = k < vec_pairs;
          if constexpr (Wide) {
            // Pairs in whole groups are floored after scaling and the leftover ones rounded, so
            // with 70 pairs, pair 63 and pair 64 follow different rules. The codes are passed by
            // value, which lets the outputs overwrite the inputs.
            rope::pair16(r, x[xi], x[yi], c[k], sn[k], !vec, &o[xi], &o[yi]);
          } else if (vec) {
            // The lane is the pair's place in its group; it decides which zero points of the
            // record apply.
            rope::pair8_vector(r, x[xi], x[yi], c[k], sn[k], k % kGroup, &o[xi], &o[yi]);
          } else {
            rope::pair8_scalar(r, x[xi], x[yi], c[k], sn[k], &o[xi], &o[yi]);
          }
        }
        pass_through<E>(o, x, 2 * s.half, D, zx, zo, step_in, inv_out);
      }
  return 0;
}

// Common body of the 16-bit and 8-bit forms: it validates once and then chooses the route.
template <class TIO, class TTab, int V, bool Wide>
GraphStatus rope_impl(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const& pos,
                      Int32Tensor const& mode, Int32Tensor const& rot, Int32Tensor const& record) {
  Setup s;
  if (!check_common(out, in, cos, sin, pos, mode, rot, &s)) return 255;
  // The limit is one element less than a vector group and counts the whole tensor. A 1x1x1x128
  // tensor of 8-bit codes goes to rope_fixed although its 64 pairs at most are all scalar there.
  // The small route ignores the record, so a bad record is noticed only for larger tensors.
  if (ops_int::count_of(s.d) <= (Wide ? 63u : 127u)) return rope_complete_impl(out, in, cos, sin, pos, s);
  return rope_fixed<TIO, TTab, V, Wide>(out, in, cos, sin, pos, record, s);
}

}  // namespace

// 16-bit form: Wide = true brings Record16, groups of 64 pairs and the limit of 63 elements.
template <class TIO, class TTab, int V>
GraphStatus rope_sarn_impl_u16_v(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const& pos,
                               Int32Tensor const& mode, Int32Tensor const& rot, Int32Tensor const& record) {
  return rope_impl<TIO, TTab, V, true>(out, in, cos, sin, pos, mode, rot, record);
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TIO, class TTab, int V>
[[gnu::used]] GraphStatus rope_sarn_impl_u16(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const& pos,
                               Int32Tensor const& mode, Int32Tensor const& rot, Int32Tensor const& record) {
  return rope_sarn_impl_u16_v<trisk::value_tensor_t<TIO>, trisk::value_tensor_t<TTab>, V>(out, in, cos, sin, pos, mode,
                                                                                          rot, record);
}

// 8-bit form: Wide = false brings Record8, groups of 128 pairs and the limit of 127 elements.
template <class TIO, class TTab, int V>
GraphStatus rope_sarn_impl_u8_v(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const& pos,
                              Int32Tensor const& mode, Int32Tensor const& rot, Int32Tensor const& record) {
  return rope_impl<TIO, TTab, V, false>(out, in, cos, sin, pos, mode, rot, record);
}
template <class TIO, class TTab, int V>
[[gnu::used]] GraphStatus rope_sarn_impl_u8(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const& pos,
                              Int32Tensor const& mode, Int32Tensor const& rot, Int32Tensor const& record) {
  return rope_sarn_impl_u8_v<trisk::value_tensor_t<TIO>, trisk::value_tensor_t<TTab>, V>(out, in, cos, sin, pos, mode,
                                                                                         rot, record);
}

namespace {

using H = QuantUint16Tensor;
using HT = QuantUint16Tensor_TCM;
using B8 = QuantUint8Tensor;
using BT = QuantUint8Tensor_TCM;

// Fixes the registration arguments that all entries share, so that an entry states just its name,
// function and flag.
template <fixed_string Name, auto F, bool Flag>
using reg = op_impl<Name, "", op_class_for_t<F, 0>, nullptr, Flag>;

}  // namespace

// Eight entries per name: two code widths, each with two memory classes for the data and two for
// the tables. Cos and sin always share a class, as do input and output.
#define ZP_ROPE_FAMILY(NAME, V, FLAG)                                                                      \
  reg<NAME, &rope_sarn_impl_u16<H, H, V>, FLAG>, reg<NAME, &rope_sarn_impl_u16<HT, H, V>, FLAG>,         \
      reg<NAME, &rope_sarn_impl_u16<H, HT, V>, FLAG>, reg<NAME, &rope_sarn_impl_u16<HT, HT, V>, FLAG>,   \
      reg<NAME, &rope_sarn_impl_u8<B8, B8, V>, FLAG>, reg<NAME, &rope_sarn_impl_u8<BT, B8, V>, FLAG>,    \
      reg<NAME, &rope_sarn_impl_u8<B8, BT, V>, FLAG>, reg<NAME, &rope_sarn_impl_u8<BT, BT, V>, FLAG>

// The first name honours position ids at every size. The second, with V = 1, uses them only for
// tensors small enough for the float route.
ZP_REGISTER_OPS(ZP_ROPE_FAMILY("q::rope", 0, true), ZP_ROPE_FAMILY("q::rope^010", 1, false));

// The DDR instances, for callers outside the registrations.
template GraphStatus rope_sarn_impl_u16<QuantUint16Tensor, QuantUint16Tensor, 0>(
    QuantUint16Tensor&, QuantUint16Tensor const&, QuantUint16Tensor const&, QuantUint16Tensor const&,
    Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template GraphStatus rope_sarn_impl_u16<QuantUint16Tensor, QuantUint16Tensor, 1>(
    QuantUint16Tensor&, QuantUint16Tensor const&, QuantUint16Tensor const&, QuantUint16Tensor const&,
    Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template GraphStatus rope_sarn_impl_u8<QuantUint8Tensor, QuantUint8Tensor, 0>(
    QuantUint8Tensor&, QuantUint8Tensor const&, QuantUint8Tensor const&, QuantUint8Tensor const&,
    Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template GraphStatus rope_sarn_impl_u8<QuantUint8Tensor, QuantUint8Tensor, 1>(
    QuantUint8Tensor&, QuantUint8Tensor const&, QuantUint8Tensor const&, QuantUint8Tensor const&,
    Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
