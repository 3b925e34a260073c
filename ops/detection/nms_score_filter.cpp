// Score filter. The compacting forms write, per row, the passing scores as
// (index, level) entries in ascending index order; by scatter (ranks from a
// prefix count) or by sorting each 32-entry group, whose passing entries are
// its largest. Both give the same table.
//
// Refusals (error line, 255, nothing written): a threshold or score tensor
// without its elements, tables, counts, form word or level outputs that do
// not hold what the rows write, compacted rows longer than the index bits or
// than the table's row.
#include "ops/detection/nms_score_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/gentranspose.h"
#include "kernels/include/memory_movers.h"
#include "kernels/include/search_sort.h"
#include "kernels/include/vector_scatter.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "platform/timer.h"

namespace {

// Turns score tensors into the tables and bit masks that the NMS ops read. run_filter is the body
// behind every ScoreFilter op: it checks all storage, converts the threshold to a score level,
// writes the rows as dense words or compacted entries, and ends with the form word that tells
// readers which layout they have. The mask ops work apart from it: one transposes scores tile by
// tile and sets a bit per passing box, and the coarse one folds those mask words into a bit per
// 128 boxes. The mask ops split their work with slice_share, so slices write disjoint ranges and
// share no state.
constexpr char kLogFile[] = "nms_score_filter";
using namespace trisk::ops_int;

// Dense copies every score as a word without filtering and sets the form word to 1. Scatter and
// Sort write the compacted layout, form word 0.
enum class Form { Dense, Scatter, Sort };

// Decides at compile time whether an op compacts or falls back to the dense layout.
template <class T>
constexpr bool kTcmTable = std::is_same_v<T, QuantInt32Tensor_TCM>;

// Offset for a lane without an entry. It lies above 0xFFFFFFFC, the largest region that
// compact_row_scatter passes on.
constexpr uint32_t kNoLane = 0xFFFFFFFFu;

// A need of 0 is met even by a tensor without data, so empty shapes are not refused.
bool has_storage(Tensor& t, uint64_t need) {
  return need == 0 || (t.raw_data() != nullptr && uint64_t{t.total_storage_elements()} >= need);
}

// An entry is (index << Bits) | level in 32 bits, which leaves 24 index bits for 8-bit scores and
// 16 for 16-bit ones; max_row follows from that. NMS readers split entries with the same shift.
template <unsigned Bits>
struct Lanes {
  using level_t = std::conditional_t<Bits == 8, uint8_t, uint16_t>;
  static constexpr unsigned chunk = Bits == 8 ? 128 : 64;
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
    // Lanes past the row end read as 0 and fail, provided that pass_min is at least 1; run_filter
    // sees to that.
    const uint32_t v = i < len ? row[i] : 0;
    const bool pass = v >= pass_min;
    // A passing entry has a level of at least 1, so it is nonzero even at index 0, and 0 can stand
    // for a failing lane. Index 3 with 8-bit level 200 gives 3 * 256 + 200 = 968.
    entries[l] = pass ? (i << Bits) | v : 0;
    p += pass;
  }
  return p;
}

// Packs a row by giving each passing lane its rank among the passing lanes as a store offset. It
// returns the number of entries written from cursor on; room is the number of words available
// there.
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
    // Offsets are in bytes, hence the 4. If lanes 1 and 3 of the first four pass, the offsets are
    // kNoLane, 0, kNoLane, 4.
    for (unsigned l = 0; l < C; ++l) offs[l] = entries[l] != 0 ? 4 * r++ : kNoLane;
    // The room left, in bytes. From 2^30 words on, the product would not fit 32 bits, so it is
    // capped at the largest multiple of 4.
    const uint32_t region = room - count < 0x40000000u ? 4 * (room - count) : 0xFFFFFFFCu;
    // Ranks run on across the groups of a chunk, so all groups use the same base, and count moves
    // on after the last of them.
    for (unsigned g = 0; g < C; g += 32) vscatter_w(cursor + count, region, offs + g, entries + g, 32);
    count += p;
  }
  return count;
}

// Packs a row by sorting. The index sits in the high bits, so ascending entries are in ascending
// index order, and the zeros of failing lanes sort to the front.
template <unsigned Bits>
uint32_t compact_row_sorted(typename Lanes<Bits>::level_t const* row, uint32_t len, uint32_t pass_min,
                            uint32_t* cursor) {
  constexpr unsigned C = Lanes<Bits>::chunk;
  alignas(128) uint32_t entries[C];
  alignas(128) uint32_t kept[2][32];
  uint32_t count = 0;
  for (uint32_t i0 = 0; i0 < len; i0 += C) {
    if (chunk_entries<Bits>(row, i0, len, pass_min, entries) == 0) continue;
    // Groups are sorted two at a time; a chunk has 4 groups for 8-bit scores and 2 for 16-bit
    // ones, so none is left over.
    for (unsigned g0 = 0; g0 < C / 32; g0 += 2) {
      SarnVector a, b;
      std::memcpy(a.bytes, entries + 32 * g0, 128);
      std::memcpy(b.bytes, entries + 32 * (g0 + 1), 128);
      sarn_bitonic_sort_u32_fillmax(kept[0], kept[1], 0, a, b);
      for (unsigned k = 0; k < 2; ++k) {
        unsigned pg = 0;
        for (unsigned l = 0; l < 32; ++l) pg += entries[32 * (g0 + k) + l] != 0;
        // The passing entries are the last pg of the sorted group: with 3 passing, the copy starts
        // at word 29 and takes 12 bytes. Copying exactly pg words keeps the list free of gaps and
        // within its row.
        std::memcpy(cursor + count, kept[k] + (32 - pg), 4 * pg);
        count += pg;
      }
    }
  }
  return count;
}

// Stores the level number lc as a real value in the output's own quantization. With a reciprocal
// scale of 1 and offset 0, level 128 is stored as 128.
template <class TLev>
void write_level(TLev& out, int32_t lc) {
  using E = typename TLev::element_type;
  constexpr float top = sizeof(E) == 1 ? 255.0f : 65535.0f;
  const float v = static_cast<float>(out.interface_offset()) + static_cast<float>(lc) * out.interface_scale_recip();
  const float r = std::nearbyint(v);
  // The negated test also sends NaN to 0, and large values saturate before the cast, since
  // converting an out-of-range float to an integer is undefined.
  const E q = !(r > 0.0f) ? E{0} : r >= top ? static_cast<E>(top) : static_cast<E>(r);
  std::memcpy(out.raw_data(), &q, sizeof q);
}

// Shared body of the ScoreFilter ops. All refusals come before the first write, so a failed call
// leaves the outputs as they were. Table dims e may be larger than score dims d; the compacted
// layout places rows by e, and the dense one places batches by e but packs rows by d[3].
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
  const bool any = rows != 0 && d[3] != 0;
  if (kCompact && d[3] > L::max_row) {
    OPLOG_ERROR("score filter: rows of %u scores exceed the %llu entries an index can address", d[3],
                static_cast<unsigned long long>(L::max_row));
    return 255;
  }
  // All scores of a row may pass, so the table row must have room for the whole score row.
  if (kCompact && rows != 0 && d[3] > e[3]) {
    OPLOG_ERROR("score filter: entry table rows of %u cannot hold rows of %u scores", e[3], d[3]);
    return 255;
  }
  uint64_t need0 = 0;
  if (rows != 0) {
    // The extent runs to the end of the last row written, not of the whole table. For d = {1, 2,
    // 3, 100} and e = {1, 2, 3, 128}, compacting needs (1 * 3 + 2) * 128 + 100 = 740 words and
    // dense needs 1 * 3 * 128 + 3 * 100 = 684. The rows != 0 test keeps the - 1 terms from
    // wrapping.
    need0 = kCompact ? ((uint64_t{d[1] - 1} * e[2] + (d[2] - 1)) * e[3] + d[3])
                     : (uint64_t{d[1] - 1} * e[2] * e[3] + uint64_t{d[2]} * d[3]);
  }
  // Rows without scores need no table storage, though the compacting forms still write a count of
  // 0 for them.
  if (!has_storage(table, any ? need0 : 0)) {
    OPLOG_ERROR("score filter: the entry table holds %u entries, the rows need %llu", table.total_storage_elements(),
                static_cast<unsigned long long>(need0));
    return 255;
  }
  // Dense writes no counts. Otherwise batches are g[3] apart and the last needs d[2] elements.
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
  // The level is clamped to what a score can hold, so a threshold above the range still lets the
  // top score through.
  const int32_t lc = lv < 0 ? 0 : lv > static_cast<int32_t>(L::top) ? static_cast<int32_t>(L::top) : lv;
  write_level(level, lc);
  // The published level may be 0, but scores of 0 are dropped all the same, because a 0 entry
  // marks a failing lane. The passes test in nms_regular.h applies the same floor to dense tables.
  const uint32_t pass_min = lc < 1 ? 1u : static_cast<uint32_t>(lc);

  auto const* src = static_cast<level_t const*>(const_cast<TScore&>(scores).raw_data());
  auto* dst = static_cast<uint32_t*>(table.raw_data());
  auto* cnt = static_cast<int32_t*>(counts.raw_data());
  // The 16-bit compacting forms clear the table first, so words past a row's count are 0. The
  // 8-bit forms do not clear it, so the count alone tells where a list ends.
  if constexpr (Bits == 16 && kCompact) vmemset_h(dst, 0, static_cast<int32_t>(table.total_storage_bytes()));
  for (uint32_t h = 0; h < d[1] && d[2] != 0; ++h)
    for (uint32_t w = 0; w < d[2]; ++w) {
      level_t const* row = src + (uint64_t{h} * d[2] + w) * d[3];
      if constexpr (!kCompact) {
        // Rows lie d[3] apart inside a batch, not e[3], in line with the dense extent checked
        // above.
        uint32_t* out = dst + uint64_t{h} * e[2] * e[3] + uint64_t{w} * d[3];
        for (uint32_t i = 0; i < d[3]; ++i) out[i] = row[i];
      } else {
        const uint64_t start = (uint64_t{h} * e[2] + w) * e[3];
        uint32_t* cursor = dst + start;
        uint32_t n;
        if constexpr (F == Form::Scatter) {
          // The last row may have less storage behind it than a full table row: with 740 words and
          // a start at 640, the room is 100 and not 128.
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
    // The release is issued after the last scatter, and the read of the table follows it; volatile
    // keeps the compiler from dropping a load whose value is unused. Without any scores dst may be
    // null, hence the test.
    vscatter_release(dst);
    if (any) (void)*static_cast<uint32_t volatile*>(dst);
  }
  auto* fw = static_cast<int32_t*>(form.raw_data());
  const uint64_t fcap = form.total_storage_elements();
  // The form word is repeated for each table row as far as the form tensor reaches. A tensor of
  // one element gets the first word and the rest are skipped by the capacity test.
  for (uint32_t h = 0; h < e[1]; ++h)
    for (uint32_t w = 0; w < e[2]; ++w) {
      const uint64_t at = (uint64_t{h} * f[2] + w) * f[3];
      if (at < fcap) fw[at] = kCompact ? 0 : 1;
    }
  return 0;
}


// The slice split: slice i of n (at most 10 take work) gets units
// [U·i / n', U·(i + 1) / n'), formed exactly in 64 bits (32-bit products
// with a reciprocal would overlap shares of large U). Slices past the tenth
// get an empty share at U and return 0, so a run on 12 or more threads does
// not fail on a start beyond U.
struct Share {
  uint64_t start, count;
};
// Each share ends where the next begins, so units are neither lost nor done twice: 25 units over 4
// slices give [0, 6), [6, 12), [12, 18) and [18, 25).
Share slice_share(uint64_t U, unsigned n, unsigned i) {
  if (n <= 1) return {0, U};
  const unsigned m = n < 10 ? n : 10;
  if (i >= m) return {U, 0};
  const uint64_t s = U * i / m, e = U * (i + 1) / m;
  return {s, e - s};
}

// The error lines of the mask ops carry fixed line numbers.
#define ZP_MASK_ERROR(line, msg) ZLOG_ERROR(kLogFile, "%s:" #line "::ERROR:" msg "\n")

bool same_dims(dims4 const& a, dims4 const& b) { return a == b; }

// One tile's mask words for rows of fewer than 128 boxes.
void partial_masks(uint8_t const* T, uint32_t nc, uint32_t nr, uint32_t t, uint8_t* out0, uint64_t stride0,
                   uint32_t* out1, uint64_t stride1) {
  // T is already transposed: row c holds the scores of one class, with 128 bytes per row whatever
  // nr is.
  for (uint32_t c = 0; c < nc; ++c) {
    uint8_t const* row = T + 128 * c;
    std::memcpy(out0 + c * stride0, row, nr);
    for (uint32_t j = 0; j < (nr + 31) / 32; ++j) {
      uint32_t w = 0;
      // Bits past nr stay 0. With nr = 40 the second word uses its low 8 bits. The test is strict,
      // so t is one below the lowest passing level.
      for (uint32_t m = 0; m < 32 && 32 * j + m < nr; ++m) w |= uint32_t{row[32 * j + m] > t} << m;
      out1[c * stride1 + j] = w;
    }
  }
}

}  // namespace

// Splits the scores into tiles of up to 128 boxes by 128 classes and hands each slice a run of
// tiles. A tile is copied to scratch, transposed there, then stored along with its mask words.
// Every slice repeats the checks before it writes.
template <bool Runtime, class TOut0, class TMask, class TScratch, class TIn>
GraphStatus transpose_score_filter_mask_runtime(TOut0& out0, TMask& out1, TScratch& scratch, TIn const& in0,
                                                PlainFloatTensor const& in1, trisk::OsS oss) {
  const uint64_t c0 = fenro_pcycles_read();
  const dims4 d = dims_of(in0);
  const unsigned n = oss.slice_count(), i = oss.slice_number();
  // W is the number of mask words per class row; nb2 and nb3 count the tiles along boxes and
  // classes, the last of each possibly partial.
  const uint64_t W = (uint64_t{d[2]} + 31) / 32, nb2 = (uint64_t{d[2]} + 127) / 128, nb3 = (uint64_t{d[3]} + 127) / 128;
  {
    const uint64_t bh = uint64_t{d[0]} * d[1], all = bh * d[2] * d[3], leaf = bh * d[3] * W,
                   coarse = bh * d[3] * ((uint64_t{d[2]} + 4095) / 4096), U = bh * nb3 * nb2;
    auto up = [](uint64_t v) { return (v + 2047) / 2048 * 2048; };
    const uint64_t total = 2 * up(all) + up(4 * leaf) + up(4 * coarse) + 16384 * uint64_t{n};
    constexpr uint64_t k32 = uint64_t{1} << 32, k30 = uint64_t{1} << 30;
    // The bounds build on each other: once bh and bh * d[2] are known to be below 2^32, the 64-bit
    // product with d[3] is exact and cannot have wrapped past the test. The bound on n keeps 16384
    // * n below 2^32.
    if (d[0] == 0 || d[1] == 0 || d[2] == 0 || d[3] == 0 || n == 0 || n >= 262144 || bh >= k32 ||
        bh * d[2] >= k32 || all >= k32 || bh * d[3] >= k32 || leaf >= k30 || coarse >= k30 || U >= k32 ||
        total >= k32) {
      ZP_MASK_ERROR(423, "TransposeScoreFilterMask: invalid or overflowing input dimensions");
      return 255;
    }
  }
  if (!same_dims(dims_of(out0), dims4{d[0], d[1], d[3], d[2]})) {
    ZP_MASK_ERROR(426, "TransposeScoreFilterMask: transposed output shape mismatch");
    return 255;
  }
  if (!same_dims(dims_of(out1), dims4{d[0], d[1], d[3], static_cast<unsigned>(W)})) {
    ZP_MASK_ERROR(429, "TransposeScoreFilterMask: leaf-mask output shape mismatch");
    return 255;
  }
  if (!same_dims(dims_of(in1), dims4{1, 1, 1, 1})) {
    ZP_MASK_ERROR(432, "TransposeScoreFilterMask: threshold must be scalar");
    return 255;
  }
  // Levels are copied unchanged, so both tensors must give them the same meaning. The negated
  // comparison refuses a NaN scale too.
  const float s0 = out0.interface_scale(), s1 = in0.interface_scale();
  if (!(s0 == s1) || out0.interface_offset() != in0.interface_offset()) {
    ZP_MASK_ERROR(436, "TransposeScoreFilterMask: score quantization mismatch");
    return 255;
  }
  if (i >= n) {
    ZP_MASK_ERROR(439, "TransposeScoreFilterMask: invalid work-unit slice");
    return 255;
  }
  const uint64_t U = uint64_t{d[0]} * d[1] * nb3 * nb2;
  const Share sh = slice_share(U, n, i);
  // A slice without tiles succeeds before the scratch and storage checks, as it touches neither.
  if (sh.count == 0) return 0;
  if (sh.count > U || sh.start > U - sh.count) {
    ZP_MASK_ERROR(450, "TransposeScoreFilterMask: invalid work-unit range");
    return 255;
  }
  // Scratch holds one 128 by 128 byte tile per slice; its elements are 4 bytes wide.
  if (4 * uint64_t{scratch.total_storage_elements()} < 16384 * uint64_t{n} || scratch.raw_data() == nullptr) {
    ZP_MASK_ERROR(456, "TransposeScoreFilterMask: scratch storage is too small");
    return 255;
  }
  if (!storage_covers_dims(in0) || !storage_covers_dims(in1) || !storage_covers_dims(out0) ||
      !storage_covers_dims(out1)) {
    OPLOG_ERROR("TransposeScoreFilterMask: a tensor's storage does not hold its dims");
    return 255;
  }
  const float thr = *static_cast<float const*>(const_cast<PlainFloatTensor&>(in1).raw_data());
  const int32_t L = trisk::score_filter_detail::threshold_level(thr, in0.interface_scale(), in0.interface_offset());
  // The mask test is score > t, so t is the level minus 1: level 128 gives 127. Levels below 1 use
  // 0, which keeps zero scores out, and levels above 255 use 254, which lets 255 pass just as a
  // level clamped to 255 would.
  const uint32_t t = L > 255 ? 254u : L >= 1 ? static_cast<uint32_t>(L - 1) : 0u;
  auto const* src = static_cast<uint8_t const*>(const_cast<TIn&>(in0).raw_data());
  auto* dst0 = static_cast<uint8_t*>(out0.raw_data());
  auto* dst1 = static_cast<uint32_t*>(out1.raw_data());
  // Each slice has its own tile, so slices can run side by side without locking.
  uint8_t* T = static_cast<uint8_t*>(scratch.raw_data()) + 16384 * size_t{i};
  uint64_t copy_cyc = 0, mask_cyc = 0;
  for (uint64_t u = sh.start; u < sh.start + sh.count; ++u) {
    // Box tiles vary fastest, then class tiles, then batches. With nb2 = 3 and nb3 = 2, unit 10 is
    // t2 = 1, t3 = 1, bh = 1.
    const uint64_t t2 = u % nb2, t3 = u / nb2 % nb3, bh = u / (nb2 * nb3);
    // The last tile takes the remainder: 300 boxes give tiles of 128, 128 and 44.
    const uint32_t nr = static_cast<uint32_t>(std::min<uint64_t>(128, d[2] - 128 * t2));
    const uint32_t nc = static_cast<uint32_t>(std::min<uint64_t>(128, d[3] - 128 * t3));
    const uint64_t a = fenro_pcycles_read();
    uint8_t const* blk = src + (bh * d[2] + 128 * t2) * d[3] + 128 * t3;
    // Both branches leave the score of box r for class c at T[128 * c + r]; a tile with a single
    // box or class is moved byte by byte.
    if (nr > 1 && nc > 1) {
      vmemcpy_2d_short_general(static_cast<int32_t>(nc), static_cast<int32_t>(nr), T, 128, blk,
                               static_cast<int32_t>(d[3]));
      sarn_transpose_block_vshuff(T, 1, nr, nc);
    } else {
      for (uint32_t r = 0; r < nr; ++r)
        for (uint32_t c = 0; c < nc; ++c) T[128 * c + r] = blk[uint64_t{r} * d[3] + c];
    }
    const uint64_t b = fenro_pcycles_read();
    // q0 is the class row in the outputs. A tile of 128 boxes covers exactly 4 whole mask words,
    // so no two units share a word and slices cannot overwrite each other's bits.
    const uint64_t q0 = bh * d[3] + 128 * t3;
    uint8_t* o0 = dst0 + q0 * d[2] + 128 * t2;
    uint32_t* o1 = dst1 + q0 * W + 4 * t2;
    // The kernel handles full 128-box rows; narrower tiles go to partial_masks, which stores just
    // nr bytes per row and so stays inside the output row. The kernel takes the mask stride in
    // bytes, partial_masks in words.
    if (nr == 128) {
      sarn_make_masks_pipelined_b(T, o0, reinterpret_cast<uint8_t*>(o1), static_cast<int32_t>(d[2]),
                                  static_cast<int32_t>(4 * W), static_cast<int32_t>(nc), static_cast<int32_t>(t));
    } else {
      partial_masks(T, nc, nr, t, o0, d[2], o1, W);
    }
    const uint64_t e = fenro_pcycles_read();
    copy_cyc += b - a;
    mask_cyc += e - b;
  }
  // The cycle counts gathered above serve this log line alone.
  if (ZLOG_ENABLED(11)) {
    zeltodsp_log(11,
                 "%s:610:TransposeScoreFilterMask: slice=%u units=%zu copy_transpose_cyc=%llu mask_store_cyc=%llu "
                 "total_cyc=%llu\n",
                 kLogFile, i, static_cast<size_t>(sh.count), static_cast<unsigned long long>(copy_cyc),
                 static_cast<unsigned long long>(mask_cyc),
                 static_cast<unsigned long long>(fenro_pcycles_read() - c0));
  }
  return 0;
}

// Reduces each row of mask words so that a reader can pass over empty stretches. One output bit
// covers 4 input words, or 128 boxes, and one output word covers 4096 boxes. Slices take whole
// rows.
template <class TOut, class TIn>
GraphStatus score_filter_mask_coarse(TOut& out, TIn const& in, trisk::OsS oss) {
  const dims4 o = dims_of(out), d = dims_of(in);
  if (o[0] != d[0] || o[1] != d[1] || o[2] != d[2]) {
    ZP_MASK_ERROR(358, "ScoreFilterMaskCoarse: coarse-mask output shape mismatch");
    return 255;
  }
  const uint32_t D = d[3], E = o[3];
  const uint64_t U = uint64_t{d[0]} * d[1] * d[2];
  const Share sh = slice_share(U, oss.slice_count(), oss.slice_number());
  if (sh.count == 0) return 0;
  if (!storage_covers_dims(in) || !storage_covers_dims(out)) {
    OPLOG_ERROR("ScoreFilterMaskCoarse: a tensor's storage does not hold its dims");
    return 255;
  }
  auto const* src = static_cast<uint32_t const*>(const_cast<TIn&>(in).raw_data());
  auto* dst = static_cast<uint32_t*>(out.raw_data());
  for (uint64_t r = sh.start; r < sh.start + sh.count; ++r) {
    uint32_t const* row = src + r * D;
    uint32_t* orow = dst + r * E;
    for (uint32_t k = 0; k < E; ++k) {
      uint32_t w = 0;
      for (uint32_t m = 0; m < 32; ++m) {
        const uint64_t g = 128 * uint64_t{k} + 4 * m;
        bool any = false;
        // Words past the input row count as empty. With D = 10, bit 0 covers words 0 to 3, bit 1
        // words 4 to 7, bit 2 words 8 and 9, and the remaining bits are 0.
        for (uint64_t x = g; x < g + 4 && x < D; ++x) any |= row[x] != 0;
        w |= uint32_t{any} << m;
      }
      orow[k] = w;
    }
  }
  return 0;
}

// The templates are defined in this file, so every tensor combination in use elsewhere needs an
// explicit instantiation.
template GraphStatus transpose_score_filter_mask_runtime<true, QuantUint8Tensor, Int32Tensor, Int32Tensor_TCM,
                                                         QuantUint8Tensor>(QuantUint8Tensor&, Int32Tensor&,
                                                                           Int32Tensor_TCM&, QuantUint8Tensor const&,
                                                                           PlainFloatTensor const&, trisk::OsS);
template GraphStatus transpose_score_filter_mask_runtime<true, QuantUint8Tensor_TCM, Int32Tensor_TCM, Int32Tensor_TCM,
                                                         QuantUint8Tensor_TCM>(QuantUint8Tensor_TCM&,
                                                                               Int32Tensor_TCM&, Int32Tensor_TCM&,
                                                                               QuantUint8Tensor_TCM const&,
                                                                               PlainFloatTensor const&, trisk::OsS);
template GraphStatus score_filter_mask_coarse<Int32Tensor, Int32Tensor>(Int32Tensor&, Int32Tensor const&, trisk::OsS);
template GraphStatus score_filter_mask_coarse<Int32Tensor_TCM, Int32Tensor_TCM>(Int32Tensor_TCM&,
                                                                                Int32Tensor_TCM const&, trisk::OsS);

namespace {
}  // namespace

namespace trisk::score_filter_detail {
// Quantizes a real threshold as thr / step + offset, with halves rounded away from zero: 0.5 with
// step 0.00390625 and offset 10 gives 138. The volatile floats make each step round to single
// precision and keep the two from being merged, so the level does not depend on how the expression
// is optimized. The result is not clamped; callers do that for their own range.
int32_t threshold_level(float thr, float step, int32_t offset) {
  volatile float q = thr / step;
  volatile float s = q + static_cast<float>(offset);
  return truncated_int(std::roundf(s));
}
}  // namespace trisk::score_filter_detail

// Compacts by scatter when the table is a TCM tensor and writes the dense layout otherwise;
// readers learn which from the form word.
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
// The same choice by table type as score_filter_impl, but a TCM table is filled by sorting instead
// of scattering.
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
// Writes the dense layout even into a TCM table, so it leaves the counts untouched.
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
template GraphStatus transpose_score_filter_mask_runtime<false, QU8, Int32Tensor, Int32Tensor_TCM, QU8>(
    QU8&, Int32Tensor&, Int32Tensor_TCM&, QU8 const&, PlainFloatTensor const&, trisk::OsS);
template GraphStatus transpose_score_filter_mask_runtime<false, QU8T, Int32Tensor_TCM, Int32Tensor_TCM, QU8T>(
    QU8T&, Int32Tensor_TCM&, Int32Tensor_TCM&, QU8T const&, PlainFloatTensor const&, trisk::OsS);
template GraphStatus score_filter_dense_u16<QI32T, QU16T>(QI32T&, Int32Tensor&, Int32Tensor&, QU16&, QU16T const&,
                                                          PlainFloatTensor const&);

using I32 = Int32Tensor;
using I32T = Int32Tensor_TCM;

// One op name can stand for several functions that differ in tensor types, and the layout depends
// on the one chosen. q::ScoreFilter scatters into TCM tables and is dense elsewhere, the .tcm name
// is dense in TCM, and the .non.tcm name sorts into TCM tables and is dense elsewhere.
ZP_REGISTER_OPS(trisk::op<"q::ScoreFilter", &score_filter_impl<QI32, QU8>>,
                trisk::op<"q::ScoreFilter", &score_filter_impl<QI32T, QU8T>>,
                trisk::op<"q::ScoreFilter.tcm", &score_filter_dense<QI32T, QU8T>>,
                trisk::op<"q::ScoreFilter.non.tcm", &score_filter<QI32, QU8, true>>,
                trisk::op<"q::ScoreFilter.non.tcm", &score_filter<QI32T, QU8T, true>>,
                trisk::op<"q::ScoreFilter", &score_filter_impl_u16<QI32, QU16>>,
                trisk::op<"q::ScoreFilter", &score_filter_impl_u16<QI32T, QU16T>>,
                trisk::op<"q::ScoreFilter.tcm", &score_filter_dense_u16<QI32T, QU16T>>,
                trisk::op<"q::ScoreFilter.non.tcm", &score_filter_u16<QI32, QU16, true>>,
                trisk::op<"q::ScoreFilter.non.tcm", &score_filter_u16<QI32T, QU16T, true>>,
                trisk::op<"q::TransposeScoreFilterMask", &transpose_score_filter_mask_runtime<true, QU8, I32, I32T, QU8>>,
                trisk::op<"q::TransposeScoreFilterMask.tcm",
                          &transpose_score_filter_mask_runtime<true, QU8T, I32T, I32T, QU8T>>,
                trisk::op<"q::TransposeScoreFilterMask.tiled",
                          &transpose_score_filter_mask_runtime<false, QU8, I32, I32T, QU8>>,
                trisk::op<"q::TransposeScoreFilterMask.tiled.tcm",
                          &transpose_score_filter_mask_runtime<false, QU8T, I32T, I32T, QU8T>>,
                trisk::op<"q::ScoreFilterMaskCoarse", &score_filter_mask_coarse<I32, I32>>,
                trisk::op<"q::ScoreFilterMaskCoarse", &score_filter_mask_coarse<I32T, I32T>>,
                trisk::op<"q::ScoreFilterMaskCoarse.tcm", &score_filter_mask_coarse<I32T, I32T>>);
