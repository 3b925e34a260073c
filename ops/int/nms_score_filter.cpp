// Score filter. The compacting forms write, per row, the passing scores as
// (index, level) entries in ascending index order; by scatter (ranks from a
// prefix count) or by sorting each 32-entry group, whose passing entries are
// its largest. Both give the same table.
//
// Refusals (error line, 255, nothing written): a threshold or score tensor
// without its elements, tables, counts, form word or level outputs that do
// not hold what the rows write, compacted rows longer than the index bits or
// than the table's row.
#include "ops/int/nms_score_filter.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/memory_movers.h"
#include "kernels/include/search_sort.h"
#include "kernels/include/vector_scatter.h"
#include "ops/int/op_util.h"
#include "ops/int/scalar_operand.h"

namespace {

constexpr char kLogFile[] = "nms_score_filter";
using namespace trisk::ops_int;

// Dense copies every level as it is. Scatter and Sort both compact the passing scores and differ
// only in how they close the gaps.
enum class Form { Dense, Scatter, Sort };

template <class T>
constexpr bool kTcmTable = std::is_same_v<T, QuantInt32Tensor_TCM>;

// Used as a byte offset for lanes that must not be written. The largest region compact_row_scatter
// passes is 0xFFFFFFFC, so this offset lies outside every region.
constexpr uint32_t kNoLane = 0xFFFFFFFFu;

// A need of 0 is met even by a tensor without storage, which lets empty jobs through.
bool has_storage(Tensor& t, uint64_t need) {
  return need == 0 || (t.raw_data() != nullptr && uint64_t{t.total_storage_elements()} >= need);
}

template <unsigned Bits>
struct Lanes {
  using level_t = std::conditional_t<Bits == 8, uint8_t, uint16_t>;
  // A chunk is 128 bytes of scores: 128 levels of one byte or 64 of two.
  static constexpr unsigned chunk = Bits == 8 ? 128 : 64;
  // An entry is 32 bits with the level in the low Bits, which leaves 24 index bits for 8-bit
  // scores and 16 for 16-bit ones.
  static constexpr uint64_t max_row = Bits == 8 ? (uint64_t{1} << 24) : (uint64_t{1} << 16);
  static constexpr uint32_t top = Bits == 8 ? 255 : 65535;
};

// One chunk's entries in index order, 0 in the failing lanes and past the
// row end; returns the number passing.
template <unsigned Bits>
unsigned chunk_entries(typename Lanes<Bits>::level_t const* row, uint32_t i0, uint32_t len, uint32_t pass_min,
                       uint32_t* entries) {
  unsigned p = 0;
  for (unsigned l = 0; l < Lanes<Bits>::chunk; ++l) {
    const uint32_t i = i0 + l;
    // Lanes past the row end read as 0 without touching memory. They fail because run_filter keeps
    // pass_min at 1 or more.
    const uint32_t v = i < len ? row[i] : 0;
    const bool pass = v >= pass_min;
    // Index 5 with level 200 at 8 bits becomes (5 << 8) | 200 = 1480. A passing level is at least
    // 1, so a passing entry is nonzero even at index 0, and 0 can stand for a failing lane in both
    // compacting functions.
    entries[l] = pass ? (i << Bits) | v : 0;
    p += pass;
  }
  return p;
}

// Gives each passing entry its rank within the chunk and scatters it to that slot behind the
// entries already placed. The return value is the number of entries in the row.
template <unsigned Bits>
uint32_t compact_row_scatter(typename Lanes<Bits>::level_t const* row, uint32_t len, uint32_t pass_min,
                             uint32_t* cursor, uint32_t room) {
  constexpr unsigned C = Lanes<Bits>::chunk;
  alignas(128) uint32_t entries[C];
  alignas(128) uint32_t offs[C];
  uint32_t count = 0;
  for (uint32_t i0 = 0; i0 < len; i0 += C) {
    const unsigned p = chunk_entries<Bits>(row, i0, len, pass_min, entries);
    if (p == 0) continue;
    unsigned r = 0;
    // Ranks become byte offsets: if only lanes 2 and 5 pass, they get 0 and 4. The rank runs on
    // across the whole chunk, so the 32-lane groups below share one base address and don't
    // overlap.
    for (unsigned l = 0; l < C; ++l) offs[l] = entries[l] != 0 ? 4 * r++ : kNoLane;
    // Bytes left from the current position to the end of the row's room, so room 100 with 40
    // placed gives 240. From 2^30 words on, the product would not fit 32 bits and the region is
    // capped instead.
    const uint32_t region = room - count < 0x40000000u ? 4 * (room - count) : 0xFFFFFFFCu;
    // One scatter moves 32 words, so a chunk takes four of them at 8 bits and two at 16.
    for (unsigned g = 0; g < C; g += 32) vscatter_w(cursor + count, region, offs + g, entries + g, 32);
    count += p;
  }
  return count;
}

// Sorting works because the index sits in the high bits of an entry: ascending order of the words
// is ascending order of index, and the zeros of the failing lanes gather at the front.
template <unsigned Bits>
uint32_t compact_row_sorted(typename Lanes<Bits>::level_t const* row, uint32_t len, uint32_t pass_min,
                            uint32_t* cursor) {
  constexpr unsigned C = Lanes<Bits>::chunk;
  alignas(128) uint32_t entries[C];
  alignas(128) uint32_t kept[2][32];
  uint32_t count = 0;
  for (uint32_t i0 = 0; i0 < len; i0 += C) {
    if (chunk_entries<Bits>(row, i0, len, pass_min, entries) == 0) continue;
    // The sort call takes two groups of 32 at once, so an 8-bit chunk needs two calls and a 16-bit
    // chunk one. Groups are appended in index order, which keeps the whole row ordered although
    // each is sorted alone.
    for (unsigned g0 = 0; g0 < C / 32; g0 += 2) {
      SarnVector a, b;
      std::memcpy(a.bytes, entries + 32 * g0, 128);
      std::memcpy(b.bytes, entries + 32 * (g0 + 1), 128);
      sarn_bitonic_sort_u32_fillmax(kept[0], kept[1], 0, a, b);
      for (unsigned k = 0; k < 2; ++k) {
        unsigned pg = 0;
        for (unsigned l = 0; l < 32; ++l) pg += entries[32 * (g0 + k) + l] != 0;
        // The passing entries are the last pg words of the sorted group. With pg = 3, words 29 to
        // 31 are copied. Copying only these keeps the writes within the row's passing count.
        std::memcpy(cursor + count, kept[k] + (32 - pg), 4 * pg);
        count += pg;
      }
    }
  }
  return count;
}

// Requantizes the level lc into the output's own scale and offset and stores it in the first
// element.
template <class TLev>
void write_level(TLev& out, int32_t lc) {
  using E = typename TLev::element_type;
  constexpr float top = sizeof(E) == 1 ? 255.0f : 65535.0f;
  const float v = static_cast<float>(out.interface_offset()) + static_cast<float>(lc) * out.interface_scale_recip();
  const float r = std::nearbyint(v);
  // The negated comparison sends NaN to 0 along with negative values, and the upper test comes
  // before the cast so that an oversized value is not converted. For an 8-bit output with offset 0
  // and reciprocal scale 2, lc = 200 gives 400 and is stored as 255.
  const E q = !(r > 0.0f) ? E{0} : r >= top ? static_cast<E>(top) : static_cast<E>(r);
  std::memcpy(out.raw_data(), &q, sizeof q);
}

// Runs in two stages: every size check first, then the writes. Keep new checks ahead of
// write_level, the first write, so that a refusal leaves the outputs untouched.
template <Form F, unsigned Bits, class TTab, class TLev, class TScore>
GraphStatus run_filter(TTab& table, Int32Tensor& counts, Int32Tensor& form, TLev& level, TScore const& scores,
                       PlainFloatTensor const& threshold) {
  using L = Lanes<Bits>;
  using level_t = typename L::level_t;
  constexpr bool kCompact = F != Form::Dense;
  if (!holds_depth(threshold, 1)) {
    OPLOG_ERROR("score filter: the threshold tensor holds no value");
    return 255;
  }
  if (!storage_covers_dims(scores)) {
    OPLOG_ERROR("score filter: the score tensor's storage does not hold its rows");
    return 255;
  }
  const dims4 d = dims_of(scores), e = dims_of(table), g = dims_of(counts), f = dims_of(form);
  const uint64_t rows = uint64_t{d[1]} * d[2];
  // With no scores at all the table needs no storage, and the checks and the final load below rely
  // on this flag to accept a null table.
  const bool any = rows != 0 && d[3] != 0;
  if (kCompact && d[3] > L::max_row) {
    OPLOG_ERROR("score filter: rows of %u scores exceed the %llu entries an index can address", d[3],
                static_cast<unsigned long long>(L::max_row));
    return 255;
  }
  if (kCompact && rows != 0 && d[3] > e[3]) {
    OPLOG_ERROR("score filter: entry table rows of %u cannot hold rows of %u scores", e[3], d[3]);
    return 255;
  }
  uint64_t need0 = 0;
  if (rows != 0) {
    // One past the last entry written. For 2 by 3 rows of 10 scores in a table of rows 16 long, 4
    // per outer step, compaction needs (1*4+2)*16+10 = 106 entries. The dense form packs its rows
    // every 10 entries within an outer step and needs 1*4*16+3*10 = 94.
    need0 = kCompact ? ((uint64_t{d[1] - 1} * e[2] + (d[2] - 1)) * e[3] + d[3])
                     : (uint64_t{d[1] - 1} * e[2] * e[3] + uint64_t{d[2]} * d[3]);
  }
  if (!has_storage(table, any ? need0 : 0)) {
    OPLOG_ERROR("score filter: the entry table holds %u entries, the rows need %llu", table.total_storage_elements(),
                static_cast<unsigned long long>(need0));
    return 255;
  }
  // The dense form writes no counts, so it accepts a counts tensor of any size.
  const uint64_t need1 = kCompact && rows != 0 ? uint64_t{d[1] - 1} * g[3] + d[2] : 0;
  if (!has_storage(counts, need1)) {
    OPLOG_ERROR("score filter: the counts table holds %u entries, the rows need %llu",
                counts.total_storage_elements(), static_cast<unsigned long long>(need1));
    return 255;
  }
  if (!has_storage(form, 1) || !has_storage(level, 1)) {
    OPLOG_ERROR("score filter: the form word and level outputs need an element each");
    return 255;
  }

  const float thr = *static_cast<float const*>(const_cast<PlainFloatTensor&>(threshold).raw_data());
  const int32_t lv = trisk::score_filter_detail::threshold_level(thr, scores.interface_scale(),
                                                                 scores.interface_offset());
  // The threshold may fall outside the range of the stored type; clamping makes it a level that
  // scores can be compared with.
  const int32_t lc = lv < 0 ? 0 : lv > static_cast<int32_t>(L::top) ? static_cast<int32_t>(L::top) : lv;
  write_level(level, lc);
  // Level 0 does not pass in the compacting forms, even for a threshold at or below it.
  // chunk_entries depends on this, since it uses 0 to mark a failing lane.
  const uint32_t pass_min = lc < 1 ? 1u : static_cast<uint32_t>(lc);

  auto const* src = static_cast<level_t const*>(const_cast<TScore&>(scores).raw_data());
  auto* dst = static_cast<uint32_t*>(table.raw_data());
  auto* cnt = static_cast<int32_t*>(counts.raw_data());
  // Clears the whole table, so words behind a row's count read as 0 in the 16-bit compacted forms.
  // The 8-bit forms leave those words as they were, and readers there must go by the counts.
  if constexpr (Bits == 16 && kCompact) vmemset_h(dst, 0, static_cast<int32_t>(table.total_storage_bytes()));
  for (uint32_t h = 0; h < d[1] && d[2] != 0; ++h)
    for (uint32_t w = 0; w < d[2]; ++w) {
      level_t const* row = src + (uint64_t{h} * d[2] + w) * d[3];
      if constexpr (!kCompact) {
        // Outer steps follow the table's dimensions, but rows inside one follow the score length
        // d[3], unlike the compacted layout below, where each row starts at a multiple of e[3].
        uint32_t* out = dst + uint64_t{h} * e[2] * e[3] + uint64_t{w} * d[3];
        for (uint32_t i = 0; i < d[3]; ++i) out[i] = row[i];
      } else {
        const uint64_t start = (uint64_t{h} * e[2] + w) * e[3];
        uint32_t* cursor = dst + start;
        uint32_t n;
        if constexpr (F == Form::Scatter) {
          // The scatter region is bounded by both the table's row and its storage. The size checks
          // above guarantee at least d[3] words here when there are scores, so room - count in
          // compact_row_scatter does not wrap.
          const uint64_t left = uint64_t{table.total_storage_elements()} - start;
          n = compact_row_scatter<Bits>(row, d[3], pass_min, cursor,
                                        static_cast<uint32_t>(left < e[3] ? left : e[3]));
        } else {
          n = compact_row_sorted<Bits>(row, d[3], pass_min, cursor);
        }
        cnt[uint64_t{h} * g[3] + w] = static_cast<int32_t>(n);
      }
    }
  if constexpr (F == Form::Scatter) {
    vscatter_release(dst);
    // Scatters finish asynchronously. The release followed by a load from the table makes this
    // thread wait for them, so the entries are in place before the function returns; the load has
    // to be volatile or it would be dropped as unused. With no scores the table may have no
    // storage to load from.
    if (any) (void)*static_cast<uint32_t volatile*>(dst);
  }
  auto* fw = static_cast<int32_t*>(form.raw_data());
  const uint64_t fcap = form.total_storage_elements();
  // Marks each table row's form: 0 for compacted, 1 for dense. A form tensor smaller than the
  // table is allowed, since positions past its storage are skipped; a single word receives just
  // the mark at position 0.
  for (uint32_t h = 0; h < e[1]; ++h)
    for (uint32_t w = 0; w < e[2]; ++w) {
      const uint64_t at = (uint64_t{h} * f[2] + w) * f[3];
      if (at < fcap) fw[at] = kCompact ? 0 : 1;
    }
  return 0;
}

}  // namespace

namespace trisk::score_filter_detail {
// With thr 0.5, step 0.25 and offset 3 the level is 2 + 3 = 5.
int32_t threshold_level(float thr, float step, int32_t offset) {
  // The volatile variables force each step to be rounded to single precision and stored, so the
  // compiler cannot merge the steps or carry extra precision between them. That could move a value
  // across a rounding boundary and change which scores pass.
  volatile float q = thr / step;
  volatile float s = q + static_cast<float>(offset);
  // roundf sends halves away from zero, unlike the nearbyint used in write_level: 2.5 becomes 3
  // here.
  return truncated_int(std::roundf(s));
}
}  // namespace trisk::score_filter_detail

template <class TTab, class TScore>
GraphStatus score_filter_impl(TTab& t, Int32Tensor& c, Int32Tensor& f, QuantUint8Tensor& l, TScore const& s,
                              PlainFloatTensor const& thr) {
  return run_filter<kTcmTable<TTab> ? Form::Scatter : Form::Dense, 8>(t, c, f, l, s, thr);
}
template <class TTab, class TScore>
GraphStatus score_filter_impl_u16(TTab& t, Int32Tensor& c, Int32Tensor& f, QuantUint16Tensor& l, TScore const& s,
                                  PlainFloatTensor const& thr) {
  return run_filter<kTcmTable<TTab> ? Form::Scatter : Form::Dense, 16>(t, c, f, l, s, thr);
}
// The table type alone decides between Sort and Dense; for a table outside TCM this gives the same
// result as score_filter_impl.
template <class TTab, class TScore, bool Sorted>
GraphStatus score_filter(TTab& t, Int32Tensor& c, Int32Tensor& f, QuantUint8Tensor& l, TScore const& s,
                         PlainFloatTensor const& thr) {
  return run_filter<kTcmTable<TTab> ? Form::Sort : Form::Dense, 8>(t, c, f, l, s, thr);
}
template <class TTab, class TScore, bool Sorted>
GraphStatus score_filter_u16(TTab& t, Int32Tensor& c, Int32Tensor& f, QuantUint16Tensor& l, TScore const& s,
                             PlainFloatTensor const& thr) {
  return run_filter<kTcmTable<TTab> ? Form::Sort : Form::Dense, 16>(t, c, f, l, s, thr);
}
// Keeps the dense form even for a TCM table, so the form words read 1 and the counts are left
// unwritten.
template <class TTab, class TScore>
GraphStatus score_filter_dense(TTab& t, Int32Tensor& c, Int32Tensor& f, QuantUint8Tensor& l, TScore const& s,
                               PlainFloatTensor const& thr) {
  return run_filter<Form::Dense, 8>(t, c, f, l, s, thr);
}
template <class TTab, class TScore>
GraphStatus score_filter_dense_u16(TTab& t, Int32Tensor& c, Int32Tensor& f, QuantUint16Tensor& l, TScore const& s,
                                   PlainFloatTensor const& thr) {
  return run_filter<Form::Dense, 16>(t, c, f, l, s, thr);
}

using QI32 = QuantInt32Tensor;
using QI32T = QuantInt32Tensor_TCM;
using QU8 = QuantUint8Tensor;
using QU8T = QuantUint8Tensor_TCM;
using QU16 = QuantUint16Tensor;
using QU16T = QuantUint16Tensor_TCM;

// The template bodies live in this source file, so each combination that other sources link
// against has to be instantiated here.
template GraphStatus score_filter_impl<QI32, QU8>(QI32&, Int32Tensor&, Int32Tensor&, QU8&, QU8 const&,
                                                  PlainFloatTensor const&);
template GraphStatus score_filter_impl<QI32T, QU8T>(QI32T&, Int32Tensor&, Int32Tensor&, QU8&, QU8T const&,
                                                    PlainFloatTensor const&);
template GraphStatus score_filter<QI32, QU8, true>(QI32&, Int32Tensor&, Int32Tensor&, QU8&, QU8 const&,
                                                   PlainFloatTensor const&);
template GraphStatus score_filter<QI32T, QU8T, true>(QI32T&, Int32Tensor&, Int32Tensor&, QU8&, QU8T const&,
                                                     PlainFloatTensor const&);
template GraphStatus score_filter_dense<QI32T, QU8T>(QI32T&, Int32Tensor&, Int32Tensor&, QU8&, QU8T const&,
                                                     PlainFloatTensor const&);
template GraphStatus score_filter_impl_u16<QI32, QU16>(QI32&, Int32Tensor&, Int32Tensor&, QU16&, QU16 const&,
                                                       PlainFloatTensor const&);
template GraphStatus score_filter_impl_u16<QI32T, QU16T>(QI32T&, Int32Tensor&, Int32Tensor&, QU16&, QU16T const&,
                                                         PlainFloatTensor const&);
template GraphStatus score_filter_u16<QI32, QU16, true>(QI32&, Int32Tensor&, Int32Tensor&, QU16&, QU16 const&,
                                                        PlainFloatTensor const&);
template GraphStatus score_filter_u16<QI32T, QU16T, true>(QI32T&, Int32Tensor&, Int32Tensor&, QU16&, QU16T const&,
                                                          PlainFloatTensor const&);
template GraphStatus score_filter_dense_u16<QI32T, QU16T>(QI32T&, Int32Tensor&, Int32Tensor&, QU16&, QU16T const&,
                                                          PlainFloatTensor const&);

// Each name covers several type combinations. For TCM tables the name picks the method: the plain
// name scatters, ".non.tcm" sorts and ".tcm" copies densely. The 8-bit and 16-bit variants share
// names and differ by tensor types.
ZP_REGISTER_OPS(trisk::op<"q::ScoreFilter", &score_filter_impl<QI32, QU8>>,
                trisk::op<"q::ScoreFilter", &score_filter_impl<QI32T, QU8T>>,
                trisk::op<"q::ScoreFilter.tcm", &score_filter_dense<QI32T, QU8T>>,
                trisk::op<"q::ScoreFilter.non.tcm", &score_filter<QI32, QU8, true>>,
                trisk::op<"q::ScoreFilter.non.tcm", &score_filter<QI32T, QU8T, true>>,
                trisk::op<"q::ScoreFilter", &score_filter_impl_u16<QI32, QU16>>,
                trisk::op<"q::ScoreFilter", &score_filter_impl_u16<QI32T, QU16T>>,
                trisk::op<"q::ScoreFilter.tcm", &score_filter_dense_u16<QI32T, QU16T>>,
                trisk::op<"q::ScoreFilter.non.tcm", &score_filter_u16<QI32, QU16, true>>,
                trisk::op<"q::ScoreFilter.non.tcm", &score_filter_u16<QI32T, QU16T, true>>);
