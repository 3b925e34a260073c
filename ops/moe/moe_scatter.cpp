// The MoE scatter. Every slice owns a run of the result's block rows (four
// tokens across all depth blocks): it sets them to the zero code (unless it
// continues an accumulator in place), writes one record per contribution to
// its rows into its part of the arena, sorts them by token and expert and
// applies each half-row's records while the half-row is loaded, saturating
// after every contribution.
#include "ops/moe/moe_scatter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/crouton_grid.h"
#include "ops/moe/moe_token_map.h"
#include "ops/common/op_util.h"
#include "kernels/include/sarn_conventions.h"

namespace {

// Adds each expert's weighted outputs back into the result at the positions its tokens came from.
// The registered ops differ in tensor memory, in taking one expert with an accumulator or two
// without, and in how a contribution is computed; all of them go through scatter_core with an
// Options value. That function validates, prepares the slice's rows, collects records in the
// shared arena, sorts them and applies them. Slices need no locks because both their result rows
// and their arena parts are disjoint.
constexpr char kLogFile[] = "moe_scatter.cpp";
// Also the size of the per-expert arrays on the stack, so the range check on n must come before
// any of them is indexed.
constexpr uint32_t kMaxExperts = 9;

// The messages of each family at its own source lines; the lines of the
// messages built at run time.
struct Texts {
  // These are printf formats whose arguments begin with the log file and the op name. A changed
  // placeholder needs the same change where the text is used.
  char const *experts, *dtype, *unit, *width, *offset, *empty, *layout_flat, *layout_len, *arena_flat, *arena_len,
      *down_type, *overflow, *none, *dropped, *summary;
};
struct Lines {
  struct Numbers {
    int dtype, width, down_type;
  } line;
  Texts text;
};
// The # operator turns each number into part of a string literal, so the arguments must be plain
// literals. Three of them are also kept as integers, for messages that take their number through
// %d.
#define ZP_MOE_LINES(experts, dtype, unit, width, offset, empty, layout_flat, layout_len, arena_flat, arena_len,     \
                     down_type, overflow, none, dropped, summary)                                                   \
  Lines {                                                                                                           \
    {dtype, width, down_type}, {                                                                                    \
      "%s:" #experts "::ERROR:%s: %zu experts is outside the supported range 1..%zu\n",                             \
      "%s:" #dtype "::ERROR:%s: unsupported topk_weights dtype %d (expected QUInt16 or QUInt8)\n",                  \
      "%s:" #unit "::ERROR:%s: unit topk_weights is unsupported by the refmul variant\n",                           \
      "%s:" #width "::ERROR:%s: w_res %zu is not a multiple of TW=%zu; the scatter requires a lane-aligned result "   \
                   "W\n",                                                                                           \
      "%s:" #offset "::ERROR:%s: output offset %d is outside QUInt16 range\n",                                      \
      "%s:" #empty ":%s[slice %u/%u]: skip empty batch (all %zu experts gather_count=0)\n",                         \
      "%s:" #layout_flat "::ERROR:%s: token_layout is not flat-addressable\n",                                      \
      "%s:" #layout_len "::ERROR:%s: token_layout holds %ld entries but the result has %zu tokens\n",               \
      "%s:" #arena_flat "::ERROR:%s: contribution arena is not flat-addressable\n",                                 \
      "%s:" #arena_len "::ERROR:%s: contribution arena holds %ld Int32 entries, need %zu\n",                        \
      "%s:" #down_type "::ERROR:%s: expert %zu unsupported down_out tensor type: %s\n",                             \
      "%s:" #overflow "::ERROR:%s: contribution arena overflow at %zu entries for %zu blocks\n",                    \
      "%s:" #none ":%s[slice %u/%u]: no in-slice contributions across %zu experts\n",                               \
      "%s:" #dropped "::ERROR:%s: dropped %zu contributions exceeding %zu per crouton half-row\n",                  \
      "%s:" #summary ":%s[slice %u/%u]: row-bucket block_rows=[%zu,%zu) contribs=%zu rows=%zu experts=%zu "          \
                     "crouton=%zu d_blocks=%zu topk=%zu w_res=%zu unit_w=%d\n"                                      \
    }                                                                                                               \
  }
constexpr Lines kAllLines = ZP_MOE_LINES(450, 482, 510, 525, 576, 630, 648, 653, 666, 673, 705, 857, 866, 990, 995);
constexpr Lines kTopLines =
    ZP_MOE_LINES(1025, 1054, 1082, 1097, 1147, 1201, 1219, 1224, 1237, 1244, 1276, 1428, 1437, 1561, 1566);
#undef ZP_MOE_LINES

// The pointers borrow the op's own arguments and are valid only during the call.
struct ExpertIn {
  Tensor const* down;
  Tensor const* row;
  Tensor const* count;
};

// Eight words of a contribution.
struct Record {
  // token4 is the token index rounded down to a multiple of 4 and names the block row. block and
  // offset locate the source slot in the expert's output: a table index at depth block 0, and
  // bytes within the block.
  uint32_t token4, block, offset;
  // mant and shift hold the real factor mant * 2^shift / 2^31 used by the ordinary path; the
  // refmul path uses wcode instead.
  int32_t mant;
  uint32_t shift, expert;
  uint16_t wcode;
  // col is the token's column within its block row, 0 to 3.
  uint8_t col, swap;
  uint32_t parity;
};
// The arena is sized in 32-bit words on the basis of 8 words a record, so a change of size here
// must be carried into the arena arithmetic.
static_assert(sizeof(Record) == 32);

// Elements of a flat quantized 8- or 16-bit tensor, or null.
void const* flat_codes(Tensor const& t, unsigned bytes) {
  const uint32_t code = t.get_tensor_format_code();
  if ((code & 0xF0000000u) != trisk::kTensorKindConcrete) return nullptr;
  // Bits 6 and 7 hold the base-2 logarithm of the element size: a value of 1 means 2 bytes.
  if (((code >> 18) & 0x3FFu) != 0 || (1u << ((code >> 6) & 3u)) != bytes) return nullptr;
  return const_cast<Tensor&>(t).raw_data();
}

// The block table of a 16-bit crouton tensor of either memory, its length and
// depth blocks; null for any other type or for padded blocks.
struct Blocks {
  void* const* table = nullptr;
  uint32_t len = 0, depth_blocks = 0;
  bool padded = false;
};
// The static cast is valid only for a tensor whose format code is that of T, which crouton16
// checks before calling.
template <class T>
Blocks blocks_as(Tensor const& t) {
  auto const& c = static_cast<T const&>(t);
  const trisk::ops_int::CroutonGrid<T> g(c);
  Blocks b{c.blocktab_ptr(), c.blocktab_len(), g.depth_blocks,
           g.pad[0] != 0 || g.pad[1] != 0 || g.pad[2] != 0 || g.pad[3] != 0};
  // A null table tells the caller that the storage is too short for the dimensions.
  if (!trisk::ops_int::storage_covers_dims(t)) b.table = nullptr;
  return b;
}
bool crouton16(Tensor const& t, Blocks* b) {
  const uint32_t code = t.get_tensor_format_code();
  if (code == QUint16CroutonTensor::format_code) *b = blocks_as<QUint16CroutonTensor>(t);
  else if (code == QUint16CroutonTensor_TCM::format_code) *b = blocks_as<QUint16CroutonTensor_TCM>(t);
  else return false;
  return true;
}

// floor(a * m / 2^31) through the 16-bit halves of m, saturated; rounded
// when asked.
int32_t fracmul(int32_t a, int32_t m, bool round) {
  // The upper half is signed and the lower unsigned, so together they rebuild m. For a = 3 and m =
  // 0x40000000, one half, the result is 1 unrounded and 2 rounded. Only INT32_MIN times itself
  // needs the saturation.
  const int64_t hi = static_cast<int16_t>(static_cast<uint32_t>(m) >> 16);
  const int64_t lo = static_cast<uint32_t>(m) & 0xFFFFu;
  const int64_t p = 2 * (int64_t{a} * hi + ((int64_t{a} * lo) >> 16)) + (round ? 32768 : 0);
  return sarn::saturate<int32_t>(p >> 16);
}

// top makes the fill unconditional and lets an empty weight tensor pass the first size test;
// refmul selects the integer product form. name and lines affect only messages.
struct Options {
  char const* name;
  Lines const* lines;
  bool top, refmul;
};

// Errors in the weights or the result's shape are found before anything is written. Errors in the
// layout, the arena or an expert's output come after the fill, so they can leave this slice's rows
// at the zero code with no contribution applied.
template <class T>
GraphStatus scatter_core(Options const& op, T& result, T const* acc, Tensor const& weights, Tensor const& layout,
                         ExpertIn const* ex, uint32_t n, Int32Tensor& arena, trisk::OsS oss) {
  using namespace trisk::moe;
  Lines const& ln = *op.lines;
  if (n < 1 || n > kMaxExperts) {
    zeltodsp_log(0, ln.text.experts, kLogFile, op.name, size_t{n}, size_t{kMaxExperts});
    return 255;
  }
  const unsigned wr = weights.rank();
  const uint32_t T_ = wr >= 3 ? weights.dim(2) : 1, top_k = wr >= 4 ? weights.dim(3) : 1;
  const trisk::ops_int::dims4 er = trisk::ops_int::dims_of(result);
  const uint32_t H = er[1], W = er[2], K = er[3];
  const uint64_t npos = uint64_t{H} * W;
  if (!op.top && (T_ == 0 || top_k == 0 || npos == 0)) return 0;
  const DTypeScaleOff wq = weights.get_dtype_intfc();
  const unsigned wbytes = wq.dtype == DType::QUInt8 ? 1 : wq.dtype == DType::QUInt16 ? 2 : 0;
  void const* wdata = wbytes != 0 ? flat_codes(weights, wbytes) : nullptr;
  if (wbytes == 0) {
    // Any other element type: reported whether or not the data are flat.
    if (flat_codes(weights, 1) != nullptr || flat_codes(weights, 2) != nullptr || flat_codes(weights, 4) != nullptr) {
      zeltodsp_log(0, ln.text.dtype, kLogFile, op.name, static_cast<int>(wq.dtype));
      return 7;
    }
    return 0;
  }
  if (wdata == nullptr) return 0;
  const uint64_t nweights = uint64_t{T_} * top_k;
  if (uint64_t{weights.total_storage_bytes()} < nweights * wbytes) {
    zeltodsp_log(0, "%s:%d::ERROR:%s: topk_weights storage is short of %zu weights\n", kLogFile, ln.line.dtype, op.name,
                 size_t(nweights));
    return 7;
  }
  auto wcode = [&](uint64_t i) -> uint32_t {
    return wbytes == 1 ? static_cast<uint8_t const*>(wdata)[i] : static_cast<uint16_t const*>(wdata)[i];
  };
  // Unit weights are 8-bit codes of scale 1 and offset 0 that are all 0 or 1. One multiplier per
  // expert is then enough; a single code of 2 turns this off.
  bool unit = wbytes == 1 && wq.offset == 0 && std::fabs(wq.scale - 1.0f) <= 1e-6f;
  for (uint64_t i = 0; unit && i < nweights; ++i) unit = wcode(i) <= 1;
  if (unit && op.refmul) {
    zeltodsp_log(0, ln.text.unit, kLogFile, op.name);
    return 7;
  }
  const trisk::ops_int::CroutonGrid<T> gr(result);
  // Four consecutive tokens form a block row, which must lie within one row of the result; t >> 2
  // names it only if W is a multiple of 4.
  if (W % 4 != 0) {
    zeltodsp_log(0,
                 ln.text.width, kLogFile, op.name, size_t{W}, size_t{4});
    return 255;
  }
  // Pads or a widened block table would put the tokens elsewhere.
  const uint32_t D = (K + 31) / 32;
  if (gr.pad[0] != 0 || gr.pad[1] != 0 || gr.pad[2] != 0 || gr.pad[3] != 0 || gr.max_dims[2] != W ||
      gr.depth_blocks != D || !trisk::ops_int::storage_covers_dims(result)) {
    zeltodsp_log(0, "%s:%d::ERROR:%s: the result must be addressed from its first block without pads (w_res %zu)\n",
                 kLogFile, ln.line.width, op.name, size_t{W});
    return 255;
  }
  const uint32_t rows_total = static_cast<uint32_t>(npos / 4);
  const Share sh = slice_share(rows_total, oss);
  if (sh.empty()) return 0;
  const uint32_t WB = W / 4;
  // Finds block row r at depth block d. With W = 8 and D = 2, token 77 is in r = 19, so h = 9 and
  // wb = 1: table entry (1 * 2 + 1) * 2 + d = 6 + d, then 128 elements in, at the block's second
  // row.
  auto row_ptr = [&](uint32_t r, uint32_t d) {
    const uint32_t h = r / WB, wb = r % WB;
    return static_cast<uint16_t*>(gr.table[(uint64_t{h / 8} * WB + wb) * D + d]) + (h % 8) * 128;
  };
  // The result counts as a continued accumulator only when both tables start with the same block.
  // The lengths are tested first, so an empty table is not dereferenced.
  const bool fill = op.top || acc == nullptr || acc->blocktab_len() == 0 || result.blocktab_len() == 0 ||
                    *acc->blocktab_ptr() != *result.blocktab_ptr();
  const int32_t z_o = result.interface_offset();
  if (fill) {
    if (z_o < 0 || z_o > 65535) {
      zeltodsp_log(0, ln.text.offset, kLogFile, op.name,
                   z_o);
      return 255;
    }
    for (uint32_t r = sh.start; r < sh.end; ++r)
      for (uint32_t d = 0; d < D; ++d) std::fill_n(row_ptr(r, d), 128, static_cast<uint16_t>(z_o));
  }
  // Entry counts and the first entry of each expert's row.
  uint32_t counts[kMaxExperts] = {}, first[kMaxExperts] = {};
  int32_t const* words[kMaxExperts] = {};
  bool any = false;
  for (uint32_t e = 0; e < n; ++e) {
    words[e] = flat_words(*ex[e].row);
    const uint32_t len = ex[e].row->rank() >= 4 ? ex[e].row->dim(3) : 0;
    // An expert whose row cannot be read keeps a count of 0 and is passed over; it does not fail
    // the op.
    if (words[e] == nullptr || len == 0 || words_held(*ex[e].row) < len) continue;
    if (words[e][0] < 0) {
      const uint32_t c = read_header(words[e][0]).count;
      counts[e] = c < len - 1 ? c : len - 1;
      first[e] = 1;
    } else {
      const int32_t g = scalar_int(*ex[e].count);
      counts[e] = g <= 0 ? 0 : uint32_t(g) < len ? uint32_t(g) : len;
    }
    // This must stay after the fill: with no entries at all the rows still have to hold the zero
    // code or the accumulator.
    any = any || counts[e] != 0;
  }
  if (!any) {
    if (zeltodsp_log_level() > 10)
      zeltodsp_log(11, ln.text.empty, kLogFile, op.name, oss.slice_number(), oss.slice_count(), size_t{n});
    return 0;
  }
  int32_t const* lay = flat_words(layout);
  if (lay == nullptr) {
    zeltodsp_log(0, ln.text.layout_flat, kLogFile, op.name);
    return 255;
  }
  const uint64_t lay_len = layout.rank() >= 4 ? layout.dim(3) : 1;
  // Tokens below npos index the layout directly, so it needs a word for every token of the result.
  if (lay_len < npos || words_held(layout) < npos) {
    zeltodsp_log(0, ln.text.layout_len, kLogFile, op.name, static_cast<long>(lay_len), size_t(npos));
    return 255;
  }
  int32_t* aw = flat_words(arena);
  if (aw == nullptr) {
    zeltodsp_log(0, ln.text.arena_flat, kLogFile, op.name);
    return 255;
  }
  // Each block row gets room for 4 tokens * n experts * 8 words. The size is checked for all rows,
  // not just this slice's, so every slice with work judges the arena alike. Two experts and 16
  // rows need 1024 words.
  const uint64_t need = 32ull * n * rows_total;
  if (arena.dim(3) < need || words_held(arena) < need) {
    zeltodsp_log(0, ln.text.arena_len, kLogFile, op.name, static_cast<long>(arena.dim(3)), size_t(need));
    return 255;
  }
  // The part starts in proportion to the slice's first row: with two experts, a slice covering
  // rows 8 to 15 starts at word 512 and may hold 64 records.
  auto* recs = reinterpret_cast<Record*>(aw + 32ull * n * sh.start);
  const uint64_t cap = 4ull * n * sh.size();
  uint64_t nrec = 0;
  const float s_o = result.interface_scale();
  // Filled only for experts with entries. That is enough, since records are made only for those
  // experts.
  struct ExpertState {
    Blocks b;
    bool wide;
    float s_e, ratio;
    int32_t z_e;
    Multiplier unit_m;
    RefmulTerms rt;
  } st[kMaxExperts];
  uint32_t active = 0;
  // A token indexes both the layout and the weights, so the smaller extent limits it.
  const uint64_t tmax = std::min<uint64_t>(npos, T_);
  for (uint32_t e = 0; e < n; ++e) {
    if (counts[e] == 0) continue;
    ++active;
    ExpertState& x = st[e];
    if (!crouton16(*ex[e].down, &x.b)) {
      zeltodsp_log(0, ln.text.down_type, kLogFile, op.name, size_t{e}, ex[e].down->true_name());
      return 255;
    }
    // A wide output packs 32 slots into a block, four to a row. One of width 1 has a single slot
    // per row and 8 per block.
    x.wide = trisk::ops_int::dims_of(*ex[e].down)[2] > 1;
    // The slots the row counts must be in down_out, at the result's depth.
    const uint64_t slots = x.b.depth_blocks == 0 ? 0 : uint64_t{x.b.len / x.b.depth_blocks} * (x.wide ? 32 : 8);
    if (x.b.table == nullptr || x.b.padded || x.b.depth_blocks != D || slots < counts[e]) {
      zeltodsp_log(0, "%s:%d::ERROR:%s: expert %zu down_out holds %zu slots at depth %zu for %zu entries\n", kLogFile,
                   ln.line.down_type, op.name, size_t{e}, size_t(slots), size_t{x.b.depth_blocks}, size_t{counts[e]});
      return 255;
    }
    const DTypeScaleOff dq = ex[e].down->get_dtype_intfc();
    x.s_e = dq.scale;
    x.z_e = dq.offset;
    // Converts a step of the expert's scale into steps of the result's scale; the weight is
    // multiplied in per entry.
    x.ratio = x.s_e / s_o;
    if (unit) x.unit_m = contribution_multiplier(x.ratio);
    if (op.refmul) x.rt = refmul_terms(x.s_e, x.z_e, wq.scale, wq.offset, s_o);
    for (uint32_t j = 0; j < counts[e]; ++j) {
      const uint32_t entry = static_cast<uint32_t>(words[e][first[e] + j]);
      // The low half of an entry is the token and the high half its place among the token's top_k
      // weights: 0x0001004D is token 77, place 1. With top_k = 2 its weight is code 77 * 2 + 1 =
      // 155.
      const uint32_t t = entry & 0xFFFFu, k = entry >> 16;
      // A token is scattered when its layout entry names a block row of the
      // result; the slice owning the token's own row applies it, not the one
      // the entry names, so no two slices write one row and no zero fill
      // erases a contribution another slice made.
      if (t >= tmax || static_cast<uint32_t>(lay[t]) >= rows_total || (t >> 2) < sh.start || (t >> 2) >= sh.end)
        continue;
      if (k >= top_k) continue;
      const uint32_t code = wcode(uint64_t{t} * top_k + k);
      Multiplier mul;
      if (unit) {
        // Zero weights add nothing.
        if (code == 0) continue;
        mul = x.unit_m;
      } else {
        mul = contribution_multiplier(x.ratio * (wq.scale * static_cast<float>(int32_t(code) - wq.offset)));
      }
      // A factor that rounds to zero adds nothing, so it takes no arena space.
      if (mul.mant == 0) continue;
      // The room allows one entry per token and expert on average, so repeated entries can exhaust
      // it. The op then fails before applying any record.
      if (nrec >= cap) {
        zeltodsp_log(0, ln.text.overflow, kLogFile, op.name, size_t(nrec), size_t{sh.size()});
        return 255;
      }
      Record& r = recs[nrec++];
      const uint32_t dpar = t & 1;
      uint32_t spar;
      // Entry j reads slot j of the expert's output. For j = 45 a wide output gives tile 1, offset
      // 3 * 256 = 768 and parity 1; a narrow one gives tile 5, offset 5 * 256 = 1280 and parity 0.
      if (x.wide) {
        r.block = (j >> 5) * D;
        r.offset = ((j >> 2) & 7) * 256 + ((j >> 1) & 1) * 128;
        spar = j & 1;
      } else {
        r.block = (j >> 3) * D;
        r.offset = (j & 7) * 256;
        spar = 0;
      }
      r.token4 = t & 0xFFFCu;
      r.mant = mul.mant;
      r.shift = mul.shift;
      r.expert = e;
      r.wcode = static_cast<uint16_t>(code);
      r.col = static_cast<uint8_t>(t & 3);
      r.swap = spar != dpar ? 1 : 0;
      r.parity = spar;
    }
  }
  if (nrec == 0) {
    if (zeltodsp_log_level() > 10)
      zeltodsp_log(11, ln.text.none, kLogFile, op.name, oss.slice_number(), oss.slice_count(), size_t{n});
    return 0;
  }
  // Sorting brings a block row's records together, so it is loaded and stored once per depth
  // block. The order also affects values, because each sum saturates: 65530 + 10 - 10 ends at
  // 65525, while subtracting first gives 65530.
  std::sort(recs, recs + nrec, [](Record const& a, Record const& b) {
    if (a.token4 != b.token4) return a.token4 < b.token4;
    if (a.col != b.col) return a.col < b.col;
    return a.expert < b.expert;
  });
  // A half-row holds two tokens, each expected to receive at most one contribution per expert and
  // per top_k place. As n is at most kMaxExperts, L fits the bucket arrays.
  const uint32_t L = 2 * std::min(n, top_k);
  uint64_t dropped = 0, runs = 0;
  Record const* bucket[2][2 * kMaxExperts];
  for (uint64_t i = 0; i < nrec;) {
    uint64_t j = i;
    uint32_t nb[2] = {0, 0};
    while (j < nrec && recs[j].token4 == recs[i].token4) {
      const uint32_t h = recs[j].col >> 1;
      // Records past the limit are the last in sort order, so the half-row's higher column loses
      // its contributions first.
      if (nb[h] < L) bucket[h][nb[h]++] = &recs[j];
      else ++dropped;
      ++j;
    }
    ++runs;
    const uint32_t r = recs[i].token4 >> 2;
    for (uint32_t d = 0; d < D; ++d) {
      uint16_t* dst = row_ptr(r, d);
      int32_t acc32[4][32];
      // The row is unpacked by column into 32-bit lanes. Column 3, channel 5 is element 64 + 10 +
      // 1 = 75: second half, channel pair, odd lane.
      for (uint32_t c = 0; c < 4; ++c)
        for (uint32_t ch = 0; ch < 32; ++ch) acc32[c][ch] = dst[(c >> 1) * 64 + 2 * ch + (c & 1)];
      for (uint32_t h = 0; h < 2; ++h)
        for (uint32_t q = 0; q < nb[h]; ++q) {
          Record const& rc = *bucket[h][q];
          ExpertState const& x = st[rc.expert];
          auto const* src =
              reinterpret_cast<uint16_t const*>(static_cast<uint8_t const*>(x.b.table[rc.block + d]) + rc.offset);
          for (uint32_t ch = 0; ch < 32; ++ch) {
            const int32_t xv = src[2 * ch + rc.parity];
            int32_t c;
            if (op.refmul) {
              c = refmul_contribution(x.rt, xv, rc.wcode, x.z_e, wq.offset);
            } else {
              // For a factor of 1.5, shift is 1 and mant is 0x60000000, or 0.75: a difference of
              // 10 becomes 20, then 15. The shift is done unsigned, and 32 or more gives 0 because
              // C++ leaves such shifts undefined.
              const uint32_t a = rc.shift < 32 ? static_cast<uint32_t>(xv - x.z_e) << rc.shift : 0;
              c = fracmul(static_cast<int32_t>(a), rc.mant, true);
            }
            // The lane already includes the result's zero offset, so the contribution is added
            // without one.
            const int64_t s = int64_t{acc32[rc.col][ch]} + c;
            acc32[rc.col][ch] = sarn::saturate<uint16_t, int32_t>(s);
          }
        }
      // All four columns are stored back; those without records return unchanged.
      for (uint32_t c = 0; c < 4; ++c)
        for (uint32_t ch = 0; ch < 32; ++ch)
          dst[(c >> 1) * 64 + 2 * ch + (c & 1)] = static_cast<uint16_t>(acc32[c][ch]);
    }
    i = j;
  }
  // Dropped records are logged as an error, but the op still returns 0.
  if (dropped != 0)
    zeltodsp_log(0, ln.text.dropped, kLogFile, op.name, size_t(dropped), size_t{L});
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11,
                 ln.text.summary, kLogFile, op.name, oss.slice_number(), oss.slice_count(), size_t{sh.start},
                 size_t{sh.end}, size_t(nrec), size_t(runs), size_t{n}, size_t{active}, size_t{D}, size_t{top_k},
                 size_t{W}, unit ? 1 : 0);
  return 0;
}

// Handles one expert per call. Passing each result on as the next accumulator sums several
// experts, provided both share their blocks.
template <class T>
GraphStatus scatter_all(Options const& op, T& result, Int32Tensor& arena, T const& acc, Tensor const& weights,
                        Tensor const& layout, Tensor const& down, Tensor const& row, Tensor const& count,
                        trisk::OsS oss) {
  const ExpertIn ex[1] = {{&down, &row, &count}};
  return scatter_core(op, result, &acc, weights, layout, ex, 1, arena, oss);
}
template <class T>
GraphStatus scatter_top(Options const& op, T& result, Int32Tensor& arena, Tensor const& weights,
                        Tensor const& layout, Tensor const& d0, Tensor const& r0, Tensor const& c0, Tensor const& d1,
                        Tensor const& r1, Tensor const& c1, trisk::OsS oss) {
  // The position in this array is the expert index, and so decides which expert is applied first
  // to a token.
  const ExpertIn ex[2] = {{&d0, &r0, &c0}, {&d1, &r1, &c1}};
  return scatter_core<T>(op, result, nullptr, weights, layout, ex, 2, arena, oss);
}

// The .tcm entries differ from their partners only in the logged name; the memory itself is chosen
// by the template argument.
constexpr Options kAll{"MoeScatterAll(SARN)", &kAllLines, false, false};
constexpr Options kAllTcm{"MoeScatterAll.tcm(SARN)", &kAllLines, false, false};
constexpr Options kAllRef{"MoeScatterAll.refmul(SARN)", &kAllLines, false, true};
constexpr Options kAllTcmRef{"MoeScatterAll.tcm.refmul(SARN)", &kAllLines, false, true};
constexpr Options kTop{"MoeScatterAllTop(SARN)", &kTopLines, true, false};
constexpr Options kTopTcm{"MoeScatterAllTop.tcm(SARN)", &kTopLines, true, false};
constexpr Options kTopRef{"MoeScatterAllTop.refmul(SARN)", &kTopLines, true, true};
constexpr Options kTopTcmRef{"MoeScatterAllTop.tcm.refmul(SARN)", &kTopLines, true, true};

}  // namespace

namespace trisk::moe {

// Splits m into a signed 31-bit fraction and a left shift. For 5.0 the shift is 3 and the fraction
// 0.625, so mant is 1342177280. Magnitudes up to 1 keep shift 0.
Multiplier contribution_multiplier(float m) {
  const float a = std::fabs(m);
  uint32_t shift = 0;
  // Written as a negation so that NaN enters too; its mantissa becomes 0 below, and scatter_core
  // then skips the entry.
  if (!(a <= 1.0f)) {
    uint32_t bits;
    std::memcpy(&bits, &a, 4);
    // The float's biased exponent less 126 is the shift that brings the magnitude into the range
    // from 0.5 up to 1.
    shift = ((bits >> 23) & 0xFF) - 126;
  }
  const float v = std::roundf(std::ldexp(a, 31 - static_cast<int>(shift)));
  // A magnitude of 1.0 gives 2^31, which does not fit a signed word, and is clamped to the largest
  // mantissa. The sign can then be applied without overflow.
  uint32_t mant = !(v >= 0.0f) ? 0 : v >= 2147483647.0f ? 0x7FFFFFFFu : static_cast<uint32_t>(v);
  const int32_t sm = m < 0 ? -static_cast<int32_t>(mant) : static_cast<int32_t>(mant);
  return {sm, shift};
}

int32_t fracmul_rnd(int32_t a, int32_t m) { return fracmul(a, m, true); }

// Precomputes what depends only on scales and offsets. M is 8 * s_e * s_w / s_o as a 31-bit
// fraction; the three extra bits are removed by the final shift in refmul_contribution. With s_e =
// s_o and s_w = 1/65536, M is 262144.
RefmulTerms refmul_terms(float s_e, int32_t z_e, float s_w, int32_t z_w, float s_o) {
  const float q = (s_e * 8.0f) * s_w;
  // The fraction is capped at 4095/4096, so scale ratios s_e * s_w / s_o of 1/8 or more all yield
  // the same M.
  const float qp = q > s_o * 0.999755859375f ? 0.999755859375f : q / s_o;
  const double big = static_cast<double>(qp) * 2147483648.0;
  const int32_t M = big >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(std::trunc(big + 0.5));
  const uint32_t ze = static_cast<uint32_t>(z_e), zw = static_cast<uint32_t>(z_w);
  // Zc is a bias that moves the product into signed range. With both offsets 0 it is -2147418112,
  // so products from 0 to 4294836225 become -2147418112 to 2147418113 and fit 32 bits.
  const int32_t Zc = static_cast<int32_t>((65535u - 2u * ze) * (zw - 32768u) + 32768u - ze);
  const int64_t num = int64_t{Zc} * M + (int64_t{1} << 30);
  // floor division by 2^31.
  const int64_t quo = num >> 31;
  // Dc is the negated, rounded image of the bias under M; adding it after the scaling takes the
  // bias out again.
  const int32_t Dc = static_cast<int32_t>(0u - static_cast<uint32_t>(quo));
  return {M, Zc, Dc};
}

// For offsets 0, M = 262144, x = 4000 and w = 32768, P is -2016346112 and f is -246136. Adding Dc
// = 262136 gives 16000, and the rounding shift by 3 gives 2000, which is x * w / 65536.
int32_t refmul_contribution(RefmulTerms const& r, int32_t x, int32_t w, int32_t z_e, int32_t z_w) {
  const uint32_t ux = static_cast<uint32_t>(x), uw = static_cast<uint32_t>(w), ue = static_cast<uint32_t>(z_e),
                 uz = static_cast<uint32_t>(z_w);
  // Expanded, P equals (x - z_e) * (w - z_w) + Zc. Unsigned arithmetic lets the intermediate terms
  // wrap without undefined behaviour.
  const uint32_t Bw = static_cast<uint32_t>(r.Zc) + uz * ue - ue * uw;
  const int32_t P = static_cast<int32_t>(ux * uw + Bw - ux * uz);
  // This step floors; the rounding is left to the + 4 before the last shift.
  const int32_t f = fracmul(P, r.M, false);
  const int32_t g = sarn::saturate<int32_t>(int64_t{f} + r.Dc);
  // g + 4 wraps in 32 bits like the rest of the lane arithmetic.
  return static_cast<int32_t>(static_cast<uint32_t>(g) + 4u) >> 3;
}

}  // namespace trisk::moe

// The macro supplies the signature, so these bodies depend on its parameter names.
ZP_MOE_SCATTER_ALL(moe_scatter_all_impl, QUint16CroutonTensor) {
  return scatter_all(kAll, result, arena, acc, weights, layout, down_out, row, count, oss);
}
ZP_MOE_SCATTER_ALL(moe_scatter_all_tcm_impl, QUint16CroutonTensor_TCM) {
  return scatter_all(kAllTcm, result, arena, acc, weights, layout, down_out, row, count, oss);
}
ZP_MOE_SCATTER_ALL(moe_scatter_all_refmul_impl, QUint16CroutonTensor) {
  return scatter_all(kAllRef, result, arena, acc, weights, layout, down_out, row, count, oss);
}
ZP_MOE_SCATTER_ALL(moe_scatter_all_tcm_refmul_impl, QUint16CroutonTensor_TCM) {
  return scatter_all(kAllTcmRef, result, arena, acc, weights, layout, down_out, row, count, oss);
}
ZP_MOE_SCATTER_TOP(moe_scatter_all_top_impl, QUint16CroutonTensor) {
  return scatter_top(kTop, result, arena, weights, layout, down0, row0, count0, down1, row1, count1, oss);
}
ZP_MOE_SCATTER_TOP(moe_scatter_all_top_tcm_impl, QUint16CroutonTensor_TCM) {
  return scatter_top(kTopTcm, result, arena, weights, layout, down0, row0, count0, down1, row1, count1, oss);
}
ZP_MOE_SCATTER_TOP(moe_scatter_all_top_refmul_impl, QUint16CroutonTensor) {
  return scatter_top(kTopRef, result, arena, weights, layout, down0, row0, count0, down1, row1, count1, oss);
}
ZP_MOE_SCATTER_TOP(moe_scatter_all_top_tcm_refmul_impl, QUint16CroutonTensor_TCM) {
  return scatter_top(kTopTcmRef, result, arena, weights, layout, down0, row0, count0, down1, row1, count1, oss);
}

// Each name fixes a memory kind and an arithmetic form, so the choice is made by op name and not
// at run time.
ZP_REGISTER_OPS(trisk::op<"q::MoeScatterAll.qu16", &moe_scatter_all_impl>,
                trisk::op<"q::MoeScatterAll.qu16.tcm", &moe_scatter_all_tcm_impl>,
                trisk::op<"q::MoeScatterAll.qu16.refmul", &moe_scatter_all_refmul_impl>,
                trisk::op<"q::MoeScatterAll.qu16.tcm.refmul", &moe_scatter_all_tcm_refmul_impl>,
                trisk::op<"q::MoeScatterAllTop.qu16", &moe_scatter_all_top_impl>,
                trisk::op<"q::MoeScatterAllTop.qu16.tcm", &moe_scatter_all_top_tcm_impl>,
                trisk::op<"q::MoeScatterAllTop.qu16.refmul", &moe_scatter_all_top_refmul_impl>,
                trisk::op<"q::MoeScatterAllTop.qu16.tcm.refmul", &moe_scatter_all_top_tcm_refmul_impl>);
