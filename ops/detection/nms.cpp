// Regular NMS over compacted candidate lists. Each batch gathers its lists
// class-major, orders them (8-bit levels by a stable counting sort where the
// keys fit, else a comparison sort) and selects greedily at a fixed
// threshold. Batches append their triples within the output's M rows; rows
// past the last written one repeat it.
//
// Refusals (error line, 255, nothing written) beside the two parameter
// checks: a first class row outside the table, tables, counts and boxes
// without the rows the batches read, counts beyond D, box indices
// beyond the batch's boxes, and outputs that cannot hold M triples or B counts.
#include "ops/detection/nms.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/memory_movers.h"
#include "ops/detection/bbox_utils.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

namespace {

// Selects non-overlapping boxes per class and joins the selections of several tiles. The two
// table-driven entries share reg_select and differ only in the offsets added to batch and class;
// the generic entry builds the same kind of records from full score tensors, and both routes go
// through select_regular. The single-class entry has its own greedy loop over one sorted list. The
// two rearranging operators work on finished rows: read_tiles checks the geometry and counts, then
// the valid rows of each tile are packed end to end and padded. Throughout, inputs are checked
// before the first output word is written.
constexpr char kLogFile[] = "nms";
using namespace trisk::ops_int;
using trisk::nms::NmsCandidate;
using trisk::nms::ScoreKind;

// Only the type of the scores tensor matters here: it tells how the score bits inside a table
// entry are to be read. Anything that is not 8-bit or 16-bit quantised counts as half precision.
template <class TS>
constexpr ScoreKind kKind = std::is_same_v<TS, QuantUint8Tensor>    ? ScoreKind::U8
                            : std::is_same_v<TS, QuantUint16Tensor> ? ScoreKind::U16
                                                                    : ScoreKind::F16;

template <class T>
uint32_t const* words(T const& t) {
  return static_cast<uint32_t const*>(const_cast<T&>(t).raw_data());
}
// A missing buffer reports zero elements, so one comparison refuses both a null and a short
// tensor.
uint64_t storage(Tensor const& t) {
  return const_cast<Tensor&>(t).raw_data() == nullptr ? 0 : t.total_storage_elements();
}

// The word takes a detour through float, so values beyond 2^24 may lose their low bits: 16777217
// reads as 16777216. Checks and loops must both use this function, or they could disagree on a
// count.
int32_t count_word(uint32_t w) { return truncated_int(static_cast<float>(static_cast<int32_t>(w))); }

// Sizes shared by the steps of reg_select: B batches, C1 table rows of D entries each, R0 the
// first row used and Nc the rows from there on, E the distance between the batches' counts,
// box_stride the floats per batch of boxes and M the rows of the output.
struct Layout {
  uint32_t B, C1, D, R0, Nc, E, N;  // N boxes per batch
  uint64_t box_stride;
  int32_t M;
};

// Orders one batch's 8-bit records score-descending, stable: class order,
// then list position, within a score.
void counting_sort(std::vector<NmsCandidate>& recs) {
  // The extra slot lets the counts sit one place behind their bucket: level 255 is counted in slot
  // 1 and level 0 in slot 256. After the running sum, slot 255 - level holds the number of records
  // with a higher level, which is where that level starts.
  uint32_t hist[257] = {};
  for (auto const& r : recs) ++hist[256 - r.score[0]];
  for (unsigned i = 1; i < 257; ++i) hist[i] += hist[i - 1];
  std::vector<NmsCandidate> out(recs.size());
  // For levels 10, 200, 10 the starts are 0 for 200 and 1 for 10, so the records land at 1, 0 and
  // 2. Advancing the slot after each use keeps equal levels in their incoming order.
  for (auto const& r : recs) out[hist[255 - r.score[0]]++] = r;
  recs.swap(out);
}

template <class TE, class TS>
GraphStatus reg_select(Int32Tensor& triples, Int32Tensor& counts, PlainFloatTensor const& boxes, TE const& table,
                       Int32Tensor const& entry_counts, Int32Tensor const& form, PlainFloatTensor const& iou,
                       Int32Tensor const& limit, Tensor const& params, int32_t batch_off, int32_t class_off) {
  constexpr ScoreKind K = kKind<TS>;
  // An entry holds the box above this bit and the score below it. With 8-bit scores 0x00000523 is
  // box 5 at level 35; with 16-bit scores the same pair is 0x00050023.
  constexpr unsigned kBoxShift = K == ScoreKind::U8 ? 8 : 16;
  const dims4 od = dims_of(triples);
  const int32_t M = static_cast<int32_t>(od[2]);
  // The row count is unsigned in the tensor, so a negative M means a dimension of 2^31 or more.
  if (M < 0) {
    OPLOG_ERROR("Max detections must be >= 0");
    return 255;
  }
  if (!holds_depth(iou, 1)) {
    OPLOG_ERROR("the overlap threshold tensor holds no value");
    return 255;
  }
  const float t = *reinterpret_cast<float const*>(words(iou));
  if (t < 0.0f) {
    OPLOG_ERROR("IOU threshold must be >=0");
    return 255;
  }
  float r0f;
  if (!scalar_value(params, &r0f) || !holds_depth(limit, 1)) {
    OPLOG_ERROR("the first class row or the per-class limit is missing");
    return 255;
  }
  const int32_t r0 = truncated_int(r0f);
  const int32_t L = count_word(words(limit)[0]);

  const dims4 bd = dims_of(boxes), td = dims_of(table), cd = dims_of(entry_counts);
  Layout g{bd[1], td[2], td[3], 0, 0, cd[3], 0, uint64_t{bd[2]} * bd[3], M};
  // A first row equal to C1 is accepted and leaves no classes; each batch then gets a count of 0.
  if (r0 < 0 || static_cast<uint32_t>(r0) > g.C1) {
    OPLOG_ERROR("first class row %d lies outside the %u rows of the entry table", r0, g.C1);
    return 255;
  }
  g.R0 = static_cast<uint32_t>(r0);
  g.Nc = g.C1 - g.R0;
  // Boxes are four floats each, so the capacity of a batch comes from its floats rather than from
  // the box dimension alone.
  g.N = static_cast<uint32_t>(g.box_stride / 4);
  if (storage(triples) < 3 * uint64_t{od[2]}) {
    OPLOG_ERROR("the triples output cannot hold %d rows", M);
    return 255;
  }
  if (g.B != 0 && g.Nc != 0) {
    // The tables are only needed when there is a batch and a class to read. The entry counts need
    // full strides for all batches but the last, which must reach row C1.
    if (storage(counts) < g.B || !storage_covers_dims(boxes) || storage(boxes) < g.B * g.box_stride ||
        storage(table) < uint64_t{g.B} * g.C1 * g.D || storage(entry_counts) < uint64_t{g.B - 1} * g.E + g.C1) {
      OPLOG_ERROR("boxes, entry table, entry counts or counts output do not hold the rows of %u batches", g.B);
      return 255;
    }
  } else if (g.B != 0 && storage(counts) < g.B) {
    OPLOG_ERROR("the counts output cannot hold %u batches", g.B);
    return 255;
  }
  // The counting sort looks at one byte of the score and therefore serves 8-bit levels only. If
  // the form word is missing or nonzero, or the table is too large, the comparison sort takes
  // over.
  const bool counting = K == ScoreKind::U8 && holds_depth(form, 1) && words(form)[0] == 0 && g.D <= 16383 &&
                        g.Nc <= 1023;

  // Every list the batches read, checked before anything is written.
  uint32_t const* tab = words(table);
  uint32_t const* cnt = words(entry_counts);
  // This pass reads the same counts and entries as the gathering loop further down, which relies
  // on it and does no range checks of its own. The two must keep the same indexing.
  for (uint32_t b = 0; b < g.B; ++b)
    for (uint32_t c = 0; c < g.Nc; ++c) {
      // A count of 0 or less contributes nothing; only one past the row is refused.
      const int32_t n = count_word(cnt[uint64_t{b} * g.E + g.R0 + c]);
      if (n > 0 && static_cast<uint32_t>(n) > g.D) {
        OPLOG_ERROR("count %d of class row %u in batch %u lies outside [0, %u]", n, g.R0 + c, b, g.D);
        return 255;
      }
      uint32_t const* row = tab + (uint64_t{b} * g.C1 + g.R0 + c) * g.D;
      for (int32_t k = 0; k < n; ++k)
        if ((row[k] >> kBoxShift) >= g.N) {
          OPLOG_ERROR("box %u of class row %u in batch %u is past the %u boxes", row[k] >> kBoxShift, g.R0 + c, b,
                      g.N);
          return 255;
        }
    }

  int32_t* out = reinterpret_cast<int32_t*>(triples.raw_data());
  // Zeroing comes first so that the output is defined even when no batch selects anything, in
  // which case no row exists to repeat.
  if (od[2] != 0) std::memset(out, 0, 12 * size_t(od[2]));
  if (g.B == 0) return 0;
  int32_t* kept_counts = reinterpret_cast<int32_t*>(counts.raw_data());
  float const* all_boxes = reinterpret_cast<float const*>(words(boxes));
  std::vector<NmsCandidate> recs, kept;
  // One slot per class, reused by each batch as working space for select_regular.
  std::vector<int32_t> per_class(g.Nc);
  uint32_t written = 0;
  for (uint32_t b = 0; b < g.B; ++b) {
    recs.clear();
    // Gathering class by class, and by list position within a class, sets the order that the
    // stable counting sort keeps among equal scores.
    for (uint32_t c = 0; c < g.Nc; ++c) {
      const int32_t n = count_word(cnt[uint64_t{b} * g.E + g.R0 + c]);
      uint32_t const* row = tab + (uint64_t{b} * g.C1 + g.R0 + c) * g.D;
      for (int32_t k = 0; k < n; ++k) {
        // The class is counted from the first row used, not from the top of the table: with R0 =
        // 1, table row 3 yields class 2.
        NmsCandidate r{row[k] >> kBoxShift, static_cast<uint32_t>(k), static_cast<int32_t>(c), {}};
        const uint32_t score = row[k] & ((1u << kBoxShift) - 1);
        // The score bits are copied as a whole word. On a little-endian target the first byte then
        // carries the complete 8-bit level, which is the byte counting_sort reads.
        std::memcpy(r.score, &score, 4);
        recs.push_back(r);
      }
    }
    if (counting) {
      counting_sort(recs);
    } else {
      std::sort(recs.begin(), recs.end(), trisk::nms::candidate_order<K>);
    }
    // Each batch may keep up to M candidates on its own, whatever earlier batches have already
    // written, so the buffer has the full size.
    kept.resize(static_cast<size_t>(M));
    // Box numbers in the table are relative to the batch, hence the base moves on by one
    // box_stride per batch.
    const trisk::nms::BoxRows rows{all_boxes + b * g.box_stride, g.N};
    const uint32_t K_ = trisk::nms::select_regular(recs.data(), static_cast<uint32_t>(recs.size()), rows, t, 1.0f, L,
                                                   M, g.Nc, [](NmsCandidate const& x) { return x.box; }, kept.data(),
                                                   per_class.data());
    // written does not exceed M, so the subtraction cannot wrap. With M = 5, a first batch keeping
    // 3 and a second keeping 4, the room is 2: two triples are written and the second count is 2.
    const uint32_t room = static_cast<uint32_t>(M) - written;
    const uint32_t w = K_ < room ? K_ : room;
    for (uint32_t j = 0; j < w; ++j) {
      int32_t* tr = out + 3 * size_t(written + j);
      // The offsets are added as unsigned numbers, where overflow wraps instead of being
      // undefined.
      tr[0] = static_cast<int32_t>(static_cast<uint32_t>(b) + static_cast<uint32_t>(batch_off));
      tr[1] = static_cast<int32_t>(static_cast<uint32_t>(kept[j].cls) + static_cast<uint32_t>(class_off));
      tr[2] = static_cast<int32_t>(kept[j].box);
    }
    written += w;
    // The count is of the triples written: kept ones past the M rows are
    // not claimed.
    kept_counts[b] = static_cast<int32_t>(w);
  }
  // Testing written first protects the index written - 1; if nothing was selected the rows remain
  // zero. With M = 5 and 3 rows written, rows 3 and 4 become copies of row 2.
  for (uint32_t j = written; written != 0 && j < static_cast<uint32_t>(M); ++j)
    vmemcpy_h(out + 3 * size_t(j), out + 3 * size_t(written - 1), 12);
  return 0;
}

}  // namespace

template <class TE, class TS>
GraphStatus nms_impl_reg_compat(Int32Tensor& triples, Int32Tensor& counts, PlainFloatTensor const& boxes,
                                TE const& table, Int32Tensor const& entry_counts, Int32Tensor const& form,
                                PlainFloatTensor const& iou, TS const&, Int32Tensor const& limit,
                                Tensor const& params) {
  // The scores tensor is unnamed because its values are already packed into the table entries; it
  // takes part through its type alone.
  return reg_select<TE, TS>(triples, counts, boxes, table, entry_counts, form, iou, limit, params, 0, 0);
}

template <class TE, class TS>
GraphStatus nms_impl_reg_tiled(Int32Tensor& triples, Int32Tensor& counts, PlainFloatTensor const& boxes,
                               TE const& table, Int32Tensor const& entry_counts, Int32Tensor const& form,
                               PlainFloatTensor const& iou, TS const&, Int32Tensor const& limit,
                               Tensor const& params, Tensor const& offsets) {
  // Two values are needed: the first is added to the batch number of each triple, the second to
  // its class, so that the results of a tile carry numbers of the whole.
  if (!holds_depth(offsets, 2)) {
    OPLOG_ERROR("the tile offsets tensor holds fewer than two values");
    return 255;
  }
  trisk::InterfaceRef r0{}, r1{};
  void const* p0 = element_at(offsets, 0, 0, 0, 0, &r0);
  const int32_t bo = truncated_int(r0.read_float(p0));
  void const* p1 = element_at(offsets, 0, 0, 0, 1, &r1);
  const int32_t co = truncated_int(r1.read_float(p1));
  return reg_select<TE, TS>(triples, counts, boxes, table, entry_counts, form, iou, limit, params, bo, co);
}

// Reference multi-class NMS over tensors of any element type: every value
// is read through its tensor's interface, copied once before the batches.
template <class TB, class TSc>
GraphStatus nms_impl_generic(Int32Tensor& triples, Int32Tensor& counts, TB const& boxes, TSc const& scores,
                             Tensor const& iou, Tensor const& score_threshold, Int32Tensor const& limit,
                             Tensor const& offsets) {
  // Reads one element as float through the tensor's own interface, so that the code below need not
  // know the element type.
  auto value = [](Tensor const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
    trisk::InterfaceRef r{};
    void const* p = element_at(t, b, h, w, d, &r);
    return r.read_float(p);
  };
  if (!holds_depth(offsets, 2) || !holds_depth(limit, 1) || !holds_depth(iou, 1) ||
      !holds_depth(score_threshold, 1)) {
    OPLOG_ERROR("a threshold, the per-class limit or the index offsets are missing");
    return 255;
  }
  const int32_t bo = truncated_int(value(offsets, 0, 0, 0, 0)), co = truncated_int(value(offsets, 0, 0, 0, 1));
  const uint32_t raw_limit = words(limit)[0];
  const int32_t L = count_word(raw_limit);
  const dims4 od = dims_of(triples);
  const int32_t M = static_cast<int32_t>(od[2]);
  if (M < 0) {
    OPLOG_ERROR("Max detections must be positive");
    return 255;
  }
  const float t = value(iou, 0, 0, 0, 0);
  if (t < 0.0f) {
    OPLOG_ERROR("IOU threshold must be positive");
    return 255;
  }
  const float s = value(score_threshold, 0, 0, 0, 0);
  const dims4 bd = dims_of(boxes), sd = dims_of(scores);
  // Tensors of low rank are read as having a single batch, box or class: boxes of rank 2 give one
  // box, and scores of rank 2 or less one class.
  const uint32_t B = boxes.rank() < 2 ? 1 : bd[1], N = boxes.rank() <= 2 ? 1 : bd[2];
  const uint32_t Nc = scores.rank() <= 2 ? 1 : sd[2];
  // One count word is required even without batches, because the first count is written ahead of
  // the batch loop.
  if (storage(triples) < 3 * uint64_t{od[2]} || storage(counts) < (B > 1 ? B : 1)) {
    OPLOG_ERROR("the outputs cannot hold %d triples and %u counts", M, B > 1 ? B : 1);
    return 255;
  }
  const uint64_t cells = uint64_t{B} * N * Nc;
  // If any of the three sizes is zero no element is read, so the shapes are left unchecked.
  // Otherwise the scores must run batch, class, box along their last three dimensions.
  if (cells != 0 && (!holds_elements(boxes) || !holds_elements(scores) || bd[3] < 4 || sd[0] < 1 || sd[1] < B ||
                     sd[3] < N)) {
    OPLOG_ERROR("boxes or scores do not cover %u batches of %u boxes and %u classes", B, N, Nc);
    return 255;
  }
  // The copies are dense: boxes as four floats in batch and box order, scores with the box index
  // running fastest.
  std::vector<float> sc(cells), bx(uint64_t{B} * N * 4);
  for (uint32_t b = 0; b < B && Nc != 0; ++b)
    for (uint32_t n = 0; n < N; ++n) {
      for (uint32_t k = 0; k < 4; ++k) bx[(uint64_t{b} * N + n) * 4 + k] = value(boxes, 0, b, n, k);
      for (uint32_t c = 0; c < Nc; ++c) sc[(uint64_t{b} * Nc + c) * N + n] = value(scores, 0, b, c, n);
    }
  int32_t* out = reinterpret_cast<int32_t*>(triples.raw_data());
  if (od[2] != 0) std::memset(out, 0, 12 * size_t(od[2]));
  int32_t* kept_counts = reinterpret_cast<int32_t*>(counts.raw_data());
  // This value survives only when there are no batches, as batch 0 stores its own count over it.
  kept_counts[0] = static_cast<int32_t>(raw_limit);
  std::vector<NmsCandidate> recs, passing, kept;
  std::vector<int32_t> per_class(Nc);
  uint32_t written = 0;
  for (uint32_t b = 0; b < B; ++b) {
    recs.clear();
    for (uint32_t c = 0; c < Nc; ++c)
      for (uint32_t n = 0; n < N; ++n) {
        // Every pair of class and box becomes a record, with the box number also serving as its
        // list position.
        NmsCandidate r{n, n, static_cast<int32_t>(c), {}};
        trisk::nms::ScoreOf<ScoreKind::F32>::set(r, sc[(uint64_t{b} * Nc + c) * N + n]);
        recs.push_back(r);
      }
    std::sort(recs.begin(), recs.end(), trisk::nms::candidate_order<ScoreKind::F32>);
    // The score test skips without touching the counters or the threshold.
    passing.clear();
    // The negated comparison keeps a score equal to the threshold and also a NaN, for which any
    // comparison is false. Copying in sequence preserves the sorted order that select_regular is
    // given.
    for (auto const& r : recs)
      if (!(s > trisk::nms::ScoreOf<ScoreKind::F32>::get(r))) passing.push_back(r);
    kept.resize(static_cast<size_t>(M));
    const trisk::nms::BoxRows rows{bx.data() + uint64_t{b} * N * 4, N};
    const uint32_t K_ = trisk::nms::select_regular(passing.data(), static_cast<uint32_t>(passing.size()), rows, t,
                                                   1.0f, L, M, Nc, [](NmsCandidate const& x) { return x.box; },
                                                   kept.data(), per_class.data());
    // As in reg_select, batches share the M rows in turn, and a batch arriving after they are full
    // records a count of 0.
    const uint32_t room = static_cast<uint32_t>(M) - written;
    const uint32_t w = K_ < room ? K_ : room;
    for (uint32_t j = 0; j < w; ++j) {
      int32_t* tr = out + 3 * size_t(written + j);
      tr[0] = static_cast<int32_t>(b + static_cast<uint32_t>(bo));
      tr[1] = static_cast<int32_t>(static_cast<uint32_t>(kept[j].cls) + static_cast<uint32_t>(co));
      tr[2] = static_cast<int32_t>(kept[j].box);
    }
    written += w;
    kept_counts[b] = static_cast<int32_t>(w);
  }
  // Repeats the last triple of the last batch that wrote one, so the fill rows carry that batch's
  // number.
  for (uint32_t j = written; written != 0 && j < static_cast<uint32_t>(M); ++j)
    vmemcpy_h(out + 3 * size_t(j), out + 3 * size_t(written - 1), 12);
  return 0;
}
template GraphStatus nms_impl_generic<Tensor, Tensor>(Int32Tensor&, Int32Tensor&, Tensor const&, Tensor const&,
                                                      Tensor const&, Tensor const&, Int32Tensor const&,
                                                      Tensor const&);

// One class list of 16-bit entries, no class test and no limit: output 2
// takes the list with its halves exchanged (box low, level high), sorted by
// level descending, and serves as the sort buffer.
template <class TE, class TS>
GraphStatus nms_impl_reg_compat_single_u16(Int32Tensor& triples, Int32Tensor& count, Int32Tensor& sorted,
                                           PlainFloatTensor const& boxes, TE const& table,
                                           Int32Tensor const& entry_counts, Int32Tensor const&,
                                           PlainFloatTensor const& iou, TS const&, Int32Tensor const&,
                                           Tensor const& params) {
  float kf;
  if (!holds_depth(iou, 1) || !scalar_value(params, &kf)) {
    OPLOG_ERROR("the overlap threshold or the class row is missing");
    return 255;
  }
  const float t = *reinterpret_cast<float const*>(words(iou));
  const int32_t k = truncated_int(kf);
  const dims4 od = dims_of(triples), bd = dims_of(boxes), td = dims_of(table);
  const uint32_t M = od[2], D = td[3];
  // Only one batch of boxes is considered, and its size follows from its floats divided by four.
  const uint32_t N = static_cast<uint32_t>(uint64_t{bd[2]} * bd[3] / 4);
  if (storage(triples) < 3 * uint64_t{M} || storage(count) < 1) {
    OPLOG_ERROR("the outputs cannot hold %u triples and a count", M);
    return 255;
  }
  // The row number indexes the counts directly, so it has to be non-negative and below their
  // number of elements.
  if (k < 0 || storage(entry_counts) <= static_cast<uint32_t>(k)) {
    OPLOG_ERROR("class row %d has no entry count", k);
    return 255;
  }
  const int32_t n0 = count_word(words(entry_counts)[k]);
  // A negative count is treated as an empty list, not as an error.
  const uint32_t n = n0 < 0 ? 0 : static_cast<uint32_t>(n0);
  // The product (k + 1) * D is the end of the chosen row. The sorted output needs room for n words
  // only, and words past those stay untouched.
  if (n > D || (n != 0 && storage(table) < (uint64_t{static_cast<uint32_t>(k)} + 1) * D) || storage(sorted) < n) {
    OPLOG_ERROR("count %d of class row %d exceeds its row of %u entries or the %llu sorted words", n0, k, D,
                static_cast<unsigned long long>(storage(sorted)));
    return 255;
  }
  uint32_t const* row = words(table) + uint64_t{static_cast<uint32_t>(k)} * D;
  if (n != 0 && storage(boxes) < uint64_t{N} * 4) {
    OPLOG_ERROR("the boxes tensor does not hold its boxes");
    return 255;
  }
  // Checking all n entries here lets the selection index the boxes without a test. The box is
  // still in the upper half at this point.
  for (uint32_t j = 0; j < n; ++j)
    if ((row[j] >> 16) >= N) {
      OPLOG_ERROR("box %u of class row %d is past the %u boxes", row[j] >> 16, k, N);
      return 255;
    }
  int32_t* out = reinterpret_cast<int32_t*>(triples.raw_data());
  if (M != 0) std::memset(out, 0, 12 * size_t(M));
  auto* srt = static_cast<uint32_t*>(sorted.raw_data());
  // Exchanging the halves turns 0x00050023 (box 5, level 35) into 0x00230005, with the level on
  // top. The input table itself is not changed.
  for (uint32_t j = 0; j < n; ++j) srt[j] = row[j] >> 16 | row[j] << 16;
  // Only the levels are compared and std::sort is not stable, so the order among equal levels is
  // unspecified, and with it which of two overlapping equals survives.
  std::sort(srt, srt + n, [](uint32_t a, uint32_t b) { return (a >> 16) > (b >> 16); });
  float const* bx = reinterpret_cast<float const*>(words(boxes));
  std::vector<uint32_t> kept;
  // Stopping at M keeps the list within the output rows; with M = 0 nothing is selected and the
  // count is 0.
  for (uint32_t j = 0; j < n && kept.size() < M; ++j) {
    const uint32_t box = srt[j] & 0xFFFF;
    const trisk::nms::NormBox c = trisk::nms::normalise_box(bx + 4 * size_t{box});
    bool dropped = false;
    // Kept entries are exchanged words, so the box is taken from the low half. The scan goes from
    // the latest kept entry backwards and ends at the first overlap hit.
    for (size_t i = kept.size(); i-- > 0 && !dropped;)
      dropped = trisk::nms::box_suppresses(c, trisk::nms::normalise_box(bx + 4 * size_t{kept[i] & 0xFFFF}), t);
    if (!dropped) kept.push_back(srt[j]);
  }
  const uint32_t K = static_cast<uint32_t>(kept.size());
  // Batch and class stay at the zeros written earlier; only the box column is filled.
  for (uint32_t j = 0; j < K; ++j) out[3 * size_t(j) + 2] = static_cast<int32_t>(kept[j] & 0xFFFF);
  // The K != 0 test keeps K - 1 from wrapping when nothing was kept.
  for (uint32_t j = K; K != 0 && j < M; ++j) vmemcpy_h(out + 3 * size_t(j), out + 3 * size_t(K - 1), 12);
  *reinterpret_cast<int32_t*>(count.raw_data()) = static_cast<int32_t>(K);
  return 0;
}

#define ZP_NMS_SINGLE(TE)                                                                                      \
  template GraphStatus nms_impl_reg_compat_single_u16<TE, QuantUint16Tensor>(                                \
      Int32Tensor&, Int32Tensor&, Int32Tensor&, PlainFloatTensor const&, TE const&, Int32Tensor const&,       \
      Int32Tensor const&, PlainFloatTensor const&, QuantUint16Tensor const&, Int32Tensor const&, Tensor const&);
ZP_NMS_SINGLE(QuantInt32Tensor)
ZP_NMS_SINGLE(QuantInt32Tensor_TCM)
#undef ZP_NMS_SINGLE

namespace {

// N batches of H tiles, each a block of R rows with W words, of which the first count rows are
// valid. Counts are kept tile by tile within a batch, at n * H + h.
struct Tiles {
  uint32_t N, H, R, W;
  std::vector<int32_t> count;  // N·H, checked in [0, R]
};

// The tile geometry and counts, or false after the error line.
bool read_tiles(Int32Tensor const& rows, Int32Tensor const& counts, Int32Tensor& out1, Tiles* t) {
  const dims4 d = dims_of(rows), c = dims_of(counts);
  *t = {d[0], d[1], d[2], d[3], {}};
  // Without batches no tensor is looked at and the count list stays empty; both callers then
  // return at once with nothing written.
  if (t->N == 0) return true;
  if (storage(rows) < uint64_t{t->N} * t->H * t->R * t->W || c[0] < t->N || c[1] < t->H || storage(counts) <
      (uint64_t{c[0]} * c[1] * c[2] * c[3]) || storage(out1) < t->N) {
    OPLOG_ERROR("tile rows, tile counts or the counts output do not hold %u batches of %u tiles", t->N, t->H);
    return false;
  }
  uint32_t const* cw = words(counts);
  t->count.resize(uint64_t{t->N} * t->H);
  for (uint32_t n = 0; n < t->N; ++n)
    for (uint32_t h = 0; h < t->H; ++h) {
      // The counts tensor may have more tiles or inner dimensions than the rows use, so the index
      // follows its own shape and takes the first word of each tile.
      const int32_t v = count_word(cw[(uint64_t{n} * c[1] + h) * c[2] * c[3]]);
      // Unlike the class lists above, a negative tile count is refused. The bound of R keeps the
      // later block copies inside their tile.
      if (v < 0 || static_cast<uint32_t>(v) > t->R) {
        OPLOG_ERROR("count %d of tile %u in batch %u lies outside [0, %u]", v, h, n, t->R);
        return false;
      }
      t->count[uint64_t{n} * t->H + h] = v;
    }
  return true;
}

}  // namespace

// Joins the valid rows of all batches into one list and pads that list to R rows in total. A
// second output takes the number of valid rows per batch.
GraphStatus rearrange_nms(Int32Tensor& out0, Int32Tensor& out1, Int32Tensor const& rows, Int32Tensor const& counts) {
  Tiles g;
  if (!read_tiles(rows, counts, out1, &g)) return 255;
  if (g.N == 0) return 0;
  uint64_t T = 0;
  for (int32_t v : g.count) T += static_cast<uint32_t>(v);
  const uint32_t W0 = dims_of(out0)[3];
  // With one batch, two tiles, R = 4 and counts 2 and 1, T is 3 and one fill row is needed. If T
  // already reaches R there is none.
  const uint64_t fill = g.R > T ? g.R - T : 0;
  // Copied rows take W words but fill rows just three. The second condition covers reading back
  // the last joined row, which is located by the output's own width W0.
  if (storage(out0) < T * g.W + 3 * fill || (T != 0 && storage(out0) < (T - 1) * W0 + 3)) {
    OPLOG_ERROR("the joined output cannot hold %llu rows of %u words and %llu fill rows",
                static_cast<unsigned long long>(T), g.W, static_cast<unsigned long long>(fill));
    return 255;
  }
  int32_t* out = reinterpret_cast<int32_t*>(out0.raw_data());
  int32_t* sums = reinterpret_cast<int32_t*>(out1.raw_data());
  int32_t const* in = reinterpret_cast<int32_t const*>(words(rows));
  uint64_t cursor = 0;
  for (uint32_t n = 0; n < g.N; ++n) {
    uint32_t sum = 0;
    for (uint32_t h = 0; h < g.H; ++h) {
      const uint32_t c = static_cast<uint32_t>(g.count[uint64_t{n} * g.H + h]);
      if (c != 0)
        vmemcpy_h(out + cursor, in + (uint64_t{n} * g.H + h) * g.R * g.W, static_cast<int32_t>(4 * c * g.W));
      // The cursor runs on across tiles and batches, so the blocks close up without gaps; an empty
      // tile does not move it.
      cursor += uint64_t{c} * g.W;
      sum += c;
    }
    sums[n] = static_cast<int32_t>(sum);
  }
  // No valid row means nothing to repeat: the joined output is left as it was, while the sums have
  // been written as zeros.
  if (T == 0) return 0;
  int32_t last[3];
  // The words are read back from the output after copying and pass through float, so values beyond
  // 2^24 may be rounded in the fill rows.
  for (unsigned k = 0; k < 3; ++k) last[k] = truncated_int(static_cast<float>(out[(T - 1) * W0 + k]));
  for (uint64_t j = 0; j < fill; ++j) std::memcpy(out + cursor + 3 * j, last, 12);
  return 0;
}

// Here each batch is padded separately to H * R rows, and the padding names the tile and box with
// the lowest score instead of repeating a row.
template <class TSc>
GraphStatus rearrange_pad_nms(Int32Tensor& out0, Int32Tensor& out1, Int32Tensor const& rows,
                              Int32Tensor const& counts, TSc const& scores) {
  Tiles g;
  if (!read_tiles(rows, counts, out1, &g)) return 255;
  if (g.N == 0) return 0;
  // The box number is read from the third word of a row, so shorter rows cannot be used.
  if (g.W < 3) {
    OPLOG_ERROR("rows of %u words hold no box column", g.W);
    return 255;
  }
  uint64_t need = 0;
  for (uint32_t n = 0; n < g.N; ++n) {
    uint64_t sn = 0;
    for (uint32_t h = 0; h < g.H; ++h) sn += static_cast<uint32_t>(g.count[uint64_t{n} * g.H + h]);
    // With H = 2, R = 3, W = 3 and counts 2 and 1, a batch takes 3 * 3 words of rows plus 3 * 3
    // words of padding, 18 in all.
    const uint64_t hr = uint64_t{g.H} * g.R;
    need += sn * g.W + 3 * (hr > sn ? hr - sn : 0);
  }
  if (storage(out0) < need) {
    OPLOG_ERROR("the joined output cannot hold the %llu words of the batches", static_cast<unsigned long long>(need));
    return 255;
  }
  const dims4 sd = dims_of(scores);
  // Scores are optional in effect: if the tensor holds no elements, every lookup fails and the
  // padding rows read (batch, 0, 0).
  const bool scored = holds_elements(scores);
  int32_t* out = reinterpret_cast<int32_t*>(out0.raw_data());
  int32_t* sums = reinterpret_cast<int32_t*>(out1.raw_data());
  int32_t const* in = reinterpret_cast<int32_t const*>(words(rows));
  uint64_t cursor = 0;
  for (uint32_t n = 0; n < g.N; ++n) {
    // The lowest score, earliest first, from the start candidate (row R - 1
    // of the batch's first block) over the tiles' last valid rows; empty
    // tiles and boxes outside the scores take no part.
    bool have = false;
    float best = 0.0f;
    int32_t best_tile = 0, best_box = 0;
    // Returns false, leaving *sc alone, whenever the tile, batch or box falls outside the scores.
    // A bad box number in a row thus only removes that row from the comparison.
    auto score_of = [&](uint32_t h, int32_t box, float* sc) {
      if (!scored || box < 0 || static_cast<uint32_t>(box) >= sd[3] || n >= sd[1] || h >= sd[2] || sd[0] == 0)
        return false;
      trisk::InterfaceRef r{};
      void const* p = element_at(scores, 0, n, h, static_cast<unsigned>(box), &r);
      *sc = r.read_float(p);
      return true;
    };
    if (g.H != 0 && g.R != 0) {
      // This row is read whatever the first tile's count is, so it may lie past the valid rows.
      // The size check in read_tiles covers it because it spans whole blocks.
      const int32_t b0 = in[(uint64_t{n} * g.H * g.R + g.R - 1) * g.W + 2];
      if (score_of(0, b0, &best)) {
        have = true;
        best_box = b0;
      }
    }
    uint32_t sn = 0;
    for (uint32_t h = 0; h < g.H; ++h) {
      const uint32_t c = static_cast<uint32_t>(g.count[uint64_t{n} * g.H + h]);
      int32_t const* blk = in + (uint64_t{n} * g.H + h) * g.R * g.W;
      if (c != 0) vmemcpy_h(out + cursor, blk, static_cast<int32_t>(4 * c * g.W));
      cursor += uint64_t{c} * g.W;
      sn += c;
      if (c == 0) continue;
      // c is at least 1 here, since empty tiles have been skipped, so c - 1 is the tile's last
      // valid row.
      const int32_t bh = blk[(c - 1) * uint64_t{g.W} + 2];
      float sc;
      if (!score_of(h, bh, &sc)) continue;
      if (!have) {
        have = true;
        best = sc;
        best_tile = static_cast<int32_t>(h);
        best_box = bh;
        continue;
      }
      // Only a strictly lower score moves the tile and box, so a tie stays with the earlier one.
      // From a start of 0.6 and tiles at 0.4 and 0.4, the padding names tile 0.
      if (best > sc) {
        best_tile = static_cast<int32_t>(h);
        best_box = bh;
      }
      best = trisk::nms::min_num(sc, best);
    }
    const uint64_t hr = uint64_t{g.H} * g.R;
    const int32_t row[3] = {static_cast<int32_t>(n), best_tile, best_box};
    // Padding advances the cursor by three words a row, so the next batch begins directly behind
    // it.
    for (uint64_t j = sn; j < hr; ++j, cursor += 3) std::memcpy(out + cursor, row, 12);
    // The sum leaves the padding out, which lets a reader tell the valid rows of a batch from the
    // filled ones.
    sums[n] = static_cast<int32_t>(sn);
  }
  return 0;
}
template GraphStatus rearrange_pad_nms<Tensor>(Int32Tensor&, Int32Tensor&, Int32Tensor const&, Int32Tensor const&,
                                               Tensor const&);

// Creates both table-driven entries for one pair of table and score type, so the plain and the
// tiled form cover the same pairs.
#define ZP_NMS_REG(TE, TS)                                                                                      \
  template GraphStatus nms_impl_reg_compat<TE, TS>(Int32Tensor&, Int32Tensor&, PlainFloatTensor const&,        \
                                                   TE const&, Int32Tensor const&, Int32Tensor const&,          \
                                                   PlainFloatTensor const&, TS const&, Int32Tensor const&,     \
                                                   Tensor const&);                                             \
  template GraphStatus nms_impl_reg_tiled<TE, TS>(Int32Tensor&, Int32Tensor&, PlainFloatTensor const&,         \
                                                  TE const&, Int32Tensor const&, Int32Tensor const&,           \
                                                  PlainFloatTensor const&, TS const&, Int32Tensor const&,      \
                                                  Tensor const&, Tensor const&);
// Quantised scores go with quantised tables and half-precision scores with plain integer tables,
// each with the table in ordinary memory or in TCM.
ZP_NMS_REG(QuantInt32Tensor, QuantUint8Tensor)
ZP_NMS_REG(QuantInt32Tensor_TCM, QuantUint8Tensor)
ZP_NMS_REG(QuantInt32Tensor, QuantUint16Tensor)
ZP_NMS_REG(QuantInt32Tensor_TCM, QuantUint16Tensor)
ZP_NMS_REG(Int32Tensor, PlainFloat16Tensor)
ZP_NMS_REG(Int32Tensor_TCM, PlainFloat16Tensor)
#undef ZP_NMS_REG

ZP_REGISTER_OPS(
    trisk::op<"q::NonMaxSuppression.generic", &nms_impl_generic<Tensor, Tensor>>,
    trisk::op<"q::Rearrange_NMS", &rearrange_nms>, trisk::op<"q::Rearrange_Pad_NMS", &rearrange_pad_nms<Tensor>>,
    trisk::op<"q::NonMaxSuppression.reg", &nms_impl_reg_compat<QuantInt32Tensor, QuantUint8Tensor>>,
    trisk::op<"q::NonMaxSuppression.reg", &nms_impl_reg_compat<QuantInt32Tensor_TCM, QuantUint8Tensor>>,
    trisk::op<"q::NonMaxSuppression.reg", &nms_impl_reg_compat<QuantInt32Tensor, QuantUint16Tensor>>,
    trisk::op<"q::NonMaxSuppression.reg", &nms_impl_reg_compat<QuantInt32Tensor_TCM, QuantUint16Tensor>>,
    trisk::op<"q::NonMaxSuppression.reg", &nms_impl_reg_compat<Int32Tensor, PlainFloat16Tensor>>,
    trisk::op<"q::NonMaxSuppression.reg", &nms_impl_reg_compat<Int32Tensor_TCM, PlainFloat16Tensor>>,
    trisk::op<"q::NonMaxSuppression_tiled.reg", &nms_impl_reg_tiled<QuantInt32Tensor, QuantUint8Tensor>>,
    trisk::op<"q::NonMaxSuppression_tiled.reg", &nms_impl_reg_tiled<QuantInt32Tensor_TCM, QuantUint8Tensor>>,
    trisk::op<"q::NonMaxSuppression_tiled.reg", &nms_impl_reg_tiled<QuantInt32Tensor, QuantUint16Tensor>>,
    trisk::op<"q::NonMaxSuppression_tiled.reg", &nms_impl_reg_tiled<QuantInt32Tensor_TCM, QuantUint16Tensor>>,
    trisk::op<"q::NonMaxSuppression_tiled.reg", &nms_impl_reg_tiled<Int32Tensor, PlainFloat16Tensor>>,
    trisk::op<"q::NonMaxSuppression_tiled.reg", &nms_impl_reg_tiled<Int32Tensor_TCM, PlainFloat16Tensor>>,
    trisk::op<"q::NonMaxSuppression.reg.single.class.u16",
              &nms_impl_reg_compat_single_u16<QuantInt32Tensor, QuantUint16Tensor>>,
    trisk::op<"q::NonMaxSuppression.reg.single.class.u16",
              &nms_impl_reg_compat_single_u16<QuantInt32Tensor_TCM, QuantUint16Tensor>>);
