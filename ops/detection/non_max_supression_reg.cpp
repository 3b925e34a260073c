// Regular (class-aware) multi-class NMS over the score filter's tables: the
// one-op form and its DetectionOut order, the form without run-time
// allocation (its buffers are scratch outputs), and the post stage over the
// select stage's candidate lists.
//
// A soft-NMS sigma above 0 is logged once per batch, whose slots are then
// zero with count 0 (the post stage does not read the sigma).
//
// Refused before anything is written (error line, 255): the parameter
// checks, a first class row outside the table, tables, counts
// and boxes without the rows the batches read, counts beyond their rows,
// candidates whose box row is past the batch's boxes, outputs and scratch
// outputs that cannot hold what the batches write. Each batch writes
// min(S, M) slots.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/detection/nms_regular.h"
#include "ops/detection/non_max_supression_reg.h"

namespace {

constexpr char kLogFile[] = "non_max_supression.cc";
using namespace trisk::nms_reg;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// True for float labels in either placement. The bodies receive it as FL, and because labels and
// count share the type TL, one flag covers how both are written.
template <class TL>
constexpr bool kFloatLabels = std::is_same_v<TL, PlainFloatTensor> || std::is_same_v<TL, PlainFloatTensor_TCM>;

// Chooses the score kind from the output score type, not from the threshold or the table: an
// instance with PlainFloatTensor scores and a half-float threshold runs as F32. F16 is the
// fallback, so a new output type added without its own line here would be handled as half floats
// without a compile error.
template <class TSO>
constexpr ScoreKind kind_of_scores() {
  if constexpr (std::is_same_v<TSO, QuantUint8Tensor>) return ScoreKind::U8;
  if constexpr (std::is_same_v<TSO, QuantUint16Tensor>) return ScoreKind::U16;
  if constexpr (std::is_same_v<TSO, PlainFloatTensor>) return ScoreKind::F32;
  return ScoreKind::F16;
}

// The depth of the labels output is the cap M on detections per batch. It is clamped before the
// cast because a depth above INT32_MAX would turn negative: 3000000000 becomes 2147483647.
int32_t max_detections_of(Tensor const& labels) {
  const uint32_t m = dims_of(labels)[3];
  return m > INT32_MAX ? INT32_MAX : static_cast<int32_t>(m);
}

// Every batch: select(b, rows) gives the count kept at `kept`, then the
// batch's slots, count and features are written.
template <ScoreKind K, bool FL, class Select>
void each_batch(Call const& g, Tensor const& boxes, NmsCandidate const* kept, Tensor& bo, Tensor& so, Tensor& lo,
                Tensor& co, Vector<Tensor*> const& ot, Vector<Tensor const*> const& it, Select&& select) {
  // The boxes are addressed as one flat float array. box_stride counts floats, not bytes, so batch
  // b starts b * box_stride elements in.
  float const* all_boxes = reinterpret_cast<float const*>(words_of(boxes));
  for (uint32_t b = 0; b < g.B; ++b) {
    float const* bx = all_boxes + b * g.box_stride;
    // select has to run first, since it fills the kept list that the two writers read. That list
    // is shared by all batches and overwritten by the next select, so a batch must be written out
    // completely before the loop moves on.
    const uint32_t k = select(b, trisk::nms::BoxRows{bx, g.N});
    // This also runs when k is 0, so that a batch with nothing kept still gets its outputs
    // written.
    write_batch<K, FL>(g, b, kept, k, bx, bo, so, lo, co);
    copy_features(g, b, kept, k, ot, it);
  }
}

// The scratch outputs of the form without heap: candidates (records, or
// sorted keys from word 0 and unsorted keys from word d3), kept list,
// class counters.
struct Scratch {
  // Plain pointers to the caller's output tensors; nothing here owns or frees them.
  Tensor* cand;
  Tensor* kept;
  Tensor* counters;
};

// Shared body of the one-call forms. It works in two phases: every check that can fail returns
// first, then the buffers are set up and each batch is gathered, sorted and selected. A null
// scratch means the buffers come from the heap, otherwise from the given tensors. A new check
// belongs before each_batch, or a refused call could leave partly written outputs.
template <ScoreKind K, bool FL>
GraphStatus regular_body(Tensor& bo, Tensor& so, Tensor& lo, Tensor& co, Vector<Tensor*> const& ot,
                         Tensor const& boxes, Tensor const& table, Tensor const& counts, Tensor const& form,
                         Tensor const& iou, Tensor const& thr, Tensor const* const params[9],
                         Vector<Tensor const*> const& it, Scratch const* scratch) {
  Call g;
  float t = 0.0f;
  // A nonzero status is an error and is passed on unchanged. This call comes first because the
  // later steps rely on the parameters and limits it puts into g.
  if (GraphStatus s = begin_call(g, max_detections_of(lo), dims_of(bo)[2], iou, &t, params, ot.size(), it.size()))
    return s;
  if (GraphStatus s = read_tables<K>(g, boxes, table, counts, form, thr, true)) return s;
  uint64_t most = 0;
  // Besides checking the lists, this yields most, which sizes the candidate buffers for every
  // batch. gather below appends without a bounds test, so most has to cover the largest batch.
  if (GraphStatus s = check_lists<K>(g, true, &most)) return s;
  if (GraphStatus s = check_outputs(g, bo, so, lo, co, 0)) return s;
  // A batch can keep neither more than M records nor more than it has candidates. With M = 100 and
  // most = 37, room for 37 records is enough.
  const uint64_t kept_room = std::min<uint64_t>(static_cast<uint32_t>(g.M), most);
  // Word offset of the unsorted keys. On the heap the sorted keys take words 0 to most - 1 and the
  // unsorted ones follow directly.
  uint32_t key_off = static_cast<uint32_t>(most);
  if (scratch != nullptr) {
    // With scratch tensors the unsorted keys start at word d3 instead, so d3 must be at least most
    // or the two halves would overlap. For most = 500 and d3 = 512 the tensor needs 1012 words.
    // Records need no second half, but take four words each.
    const uint32_t d3 = dims_of(*scratch->cand)[3];
    const bool cand_ok = g.keys ? d3 >= most && storage_of(*scratch->cand) >= uint64_t{d3} + most
                                : storage_of(*scratch->cand) >= 4 * most;
    // The kept list needs four words per record and the counters one word per class. Falling short
    // of any of the three is an error; there is no fallback to the heap.
    if (!cand_ok || storage_of(*scratch->kept) < 4 * kept_room || storage_of(*scratch->counters) < g.Nc) {
      OPLOG_ERROR("the scratch outputs do not hold %llu candidates, %llu kept records and %u class counters",
                  static_cast<unsigned long long>(most), static_cast<unsigned long long>(kept_room), g.Nc);
      return 255;
    }
    // Must agree with the layout checked above, as the batch loop finds the unsorted keys through
    // this offset alone.
    key_off = d3;
  }
  // Placed after the checks, so a call with no batches still reports bad parameters or outputs.
  if (g.B == 0) return 0;

  // Declared outside the branch so that the storage outlives the pointers taken from it. With
  // scratch outputs the vectors stay empty and allocate nothing.
  std::vector<uint32_t> cand_heap;
  std::vector<NmsCandidate> kept_heap;
  std::vector<int32_t> counters_heap;
  uint32_t* cand;
  NmsCandidate* kept;
  int32_t* counters;
  if (scratch == nullptr) {
    // Two words per candidate in key form (sorted and unsorted copy), four in record form, which
    // is sorted in place. The resize happens once, and all batches reuse the space.
    cand_heap.resize(g.keys ? 2 * most : 4 * most);
    kept_heap.resize(kept_room);
    counters_heap.resize(g.Nc);
    cand = cand_heap.data();
    kept = kept_heap.data();
    counters = counters_heap.data();
  } else {
    // The scratch tensors are declared as float but serve only as raw storage here: words for
    // candidates, 16-byte records for the kept list, integers for the counters.
    cand = static_cast<uint32_t*>(scratch->cand->raw_data());
    kept = static_cast<NmsCandidate*>(scratch->kept->raw_data());
    counters = static_cast<int32_t*>(scratch->counters->raw_data());
  }
  auto row_of = [&g](NmsCandidate const& x) { return g.row_of(x); };
  // The lambda is the select step of each_batch. It captures by reference, so candidates, kept
  // list and counters are the same memory for each batch, and its return value is the number of
  // records left in kept.
  each_batch<K, FL>(g, boxes, kept, bo, so, lo, co, ot, it, [&](uint32_t b, trisk::nms::BoxRows const& rows) {
    // Soft NMS is not offered: the batch gets its line and no candidate.
    if (trisk::nms::refuses_soft_nms(g.p.sigma)) return 0u;
    // Counts what gather delivers for this batch; both forms append through it. It must start at 0
    // per batch, otherwise old candidates would stay in the list and the buffer would overrun.
    uint32_t n = 0;
    if (g.keys) {
      uint32_t* unsorted = cand + key_off;
      // Only the packed key is stored, one word per candidate instead of four. The full record is
      // rebuilt later, and only for the candidates the selection asks for.
      gather<K>(g, b, [&](NmsCandidate const&, uint32_t c, uint32_t j, uint32_t e) { unsorted[n++] = make_key(c, j, e); });
      // Reads from unsorted and writes the result to cand, which is why the two ranges must be
      // disjoint.
      counting_sort_keys(cand, unsorted, n);
      // Turns sorted key i back into a record. The low 14 bits are the position j in the class row
      // and the next 10 bits the class c: for c = 5 and j = 300 the low 24 bits are 5 * 16384 +
      // 300 = 82220, which splits back into 5 and 300.
      auto get = [&](uint32_t i) {
        const uint32_t key = cand[i], c = key >> 14 & 0x3FF, j = key & 0x3FFF;
        // The key does not give the box row, so the table entry is read again; its bits above
        // kBoxShift hold the box row. The table must therefore stay unchanged until the selection
        // is done.
        const uint32_t e = g.row(b, c)[j];
        return make_record<K>(e >> kBoxShift<K>, j, c, e);
      };
      return trisk::nms::select_regular_from(get, n, rows, t, g.p.eta, g.L, g.M, g.Nc, row_of, kept, counters);
    }
    // Record form: the same candidate buffer is viewed as 16-byte records, which is where the
    // factor of four words in the size checks comes from.
    auto* recs = reinterpret_cast<NmsCandidate*>(cand);
    gather<K>(g, b, [&](NmsCandidate const& r, uint32_t, uint32_t, uint32_t) { recs[n++] = r; });
    // std::sort does not preserve the order of equal elements, so a stable result for tied
    // candidates depends entirely on candidate_order.
    std::sort(recs, recs + n, trisk::nms::candidate_order<K>);
    return trisk::nms::select_regular(recs, n, rows, t, g.p.eta, g.L, g.M, g.Nc, row_of, kept, counters);
  });
  return 0;
}

}  // namespace

// One-op form with heap buffers. It only bundles the nine parameter tensors, whose position in the
// array is their meaning to begin_call, and forwards to regular_body.
template <class TT, class TL, class TSO, class TSI>
GraphStatus non_max_suppression_impl_reg(PlainFloatTensor& boxes_out, TSO& scores_out, TL& labels, TL& count,
                                         Vector<Tensor*> const& outs, PlainFloatTensor const& boxes, TT const& table,
                                         Int32Tensor const& counts, Int32Tensor const& form,
                                         PlainFloatTensor const& iou, TSI const& thr, Tensor const& p0,
                                         Tensor const& p1, Tensor const& p2, Tensor const& p3, Tensor const& p4,
                                         Tensor const& p5, Tensor const& p6, Tensor const& p7, Tensor const& p8,
                                         Vector<Tensor const*> const& ins) {
  Tensor const* const p[9] = {&p0, &p1, &p2, &p3, &p4, &p5, &p6, &p7, &p8};
  return regular_body<kind_of_scores<TSO>(), kFloatLabels<TL>>(boxes_out, scores_out, labels, count, outs, boxes,
                                                                table, counts, form, iou, thr, p, ins, nullptr);
}

// The same body with outputs 0 and 1 exchanged.
template <class TT, class TL, class TSO, class TSI>
GraphStatus detection_out_nms_impl_reg(TSO& scores_out, PlainFloatTensor& boxes_out, TL& labels, TL& count,
                                       Vector<Tensor*> const& outs, PlainFloatTensor const& boxes, TT const& table,
                                       Int32Tensor const& counts, Int32Tensor const& form,
                                       PlainFloatTensor const& iou, TSI const& thr, Int32Tensor const& p0,
                                       Tensor const& p1, Tensor const& p2, Tensor const& p3, Tensor const& p4,
                                       Tensor const& p5, Tensor const& p6, Tensor const& p7, Tensor const& p8,
                                       Vector<Tensor const*> const& ins) {
  // Only the first two arguments trade places here; everything else must keep its order. p0 is an
  // Int32Tensor in this signature and is passed on as a plain Tensor.
  return non_max_suppression_impl_reg<TT, TL, TSO, TSI>(boxes_out, scores_out, labels, count, outs, boxes, table,
                                                        counts, form, iou, thr, p0, p1, p2, p3, p4, p5, p6, p7, p8,
                                                        ins);
}

// Same computation as the heap form, with three of the outputs lent as working memory. The fourth
// extra output is unnamed because it is neither checked nor written.
template <class TT, class TL, class TSO, class TSI>
GraphStatus d_nms_reg_noheap(TSO& scores_out, PlainFloatTensor& boxes_out, TL& labels, TL& count,
                             PlainFloatTensor& cand, PlainFloatTensor& kept, PlainFloatTensor& counters,
                             PlainFloatTensor&, Vector<Tensor*> const& outs, PlainFloatTensor const& boxes,
                             TT const& table, Int32Tensor const& counts, Int32Tensor const& form,
                             PlainFloatTensor const& iou, TSI const& thr, Int32Tensor const& p0, Tensor const& p1,
                             Tensor const& p2, Tensor const& p3, Tensor const& p4, Tensor const& p5,
                             Tensor const& p6, Tensor const& p7, Tensor const& p8, Vector<Tensor const*> const& ins) {
  Tensor const* const p[9] = {&p0, &p1, &p2, &p3, &p4, &p5, &p6, &p7, &p8};
  // Lives on this frame and is passed by address, which is enough because regular_body does not
  // keep it after returning.
  const Scratch s{&cand, &kept, &counters};
  return regular_body<kind_of_scores<TSO>(), kFloatLabels<TL>>(boxes_out, scores_out, labels, count, outs, boxes,
                                                                table, counts, form, iou, thr, p, ins, &s);
}

namespace {

// Kept list and counters of the post stage: in the frame up to this many
// bytes, else from the heap.
constexpr size_t kPostFrameBytes = 4096;

// Second half of the two-stage form: takes finished candidate lists, checks each entry, then runs
// the same greedy selection as regular_body. It calls neither read_tables nor check_lists, so it
// fills the geometry fields of g itself, and the helpers called on g depend on those being set
// first.
template <ScoreKind K, bool FL>
GraphStatus post_body(Tensor& bo, Tensor& so, Tensor& lo, Tensor& co, Vector<Tensor*> const& ot, Tensor const& boxes,
                      Tensor const& table, Tensor const& form, Tensor const& iou, Tensor const* const params[9],
                      Int32Tensor const& cand, Int32Tensor const& cand_counts, Vector<Tensor const*> const& it) {
  Call g;
  float t = 0.0f;
  // The sigma is not read here: the select stage has refused soft NMS.
  if (GraphStatus s = begin_call(g, max_detections_of(lo), dims_of(bo)[2], iou, &t, params, ot.size(), it.size()))
    return s;
  // Only the number of values per batch matters, not how they are split into rows: 100 x 4 and 25
  // x 16 both give a stride of 400 floats and N = 100 boxes.
  const dims4 bd = dims_of(boxes), td = dims_of(table), cd = dims_of(cand);
  g.B = bd[1];
  g.box_stride = uint64_t{bd[2]} * bd[3];
  g.N = static_cast<uint32_t>(g.box_stride / 4);
  g.C1 = td[2];
  g.D = td[3];
  // The sign is tested before the cast. A first row equal to C1 is accepted and leaves zero
  // classes, in which case any listed candidate is refused further down.
  if (g.p.r0 < 0 || static_cast<uint32_t>(g.p.r0) > g.C1) {
    OPLOG_ERROR("first class row %d lies outside the %u rows of the score entry table", g.p.r0, g.C1);
    return 255;
  }
  // Candidate classes are counted from the first class row. With C1 = 91 and R0 = 1 there are 90
  // classes, numbered 0 to 89.
  g.R0 = static_cast<uint32_t>(g.p.r0);
  g.Nc = g.C1 - g.R0;
  // Only 8-bit scores consult the form word, which decides whether the lists hold one-word keys or
  // four-word records. It has to be known before any size below is computed.
  if (K == ScoreKind::U8) {
    if (!trisk::ops_int::holds_depth(form, 1)) {
      OPLOG_ERROR("the table form word holds no value");
      return 255;
    }
    g.keys = g.template key_form<K>(words_of(form)[0]);
  }
  // Set before the candidate lambda is used, since expanding a key reads the table through g.row.
  g.tab = words_of(table);
  if (g.B == 0) return 0;
  // The table's size matters only in key form. A record already carries its box row, so the
  // candidate lambda does not look at the table for it. The products are widened to 64 bits so
  // that large shapes cannot wrap.
  if (storage_of(boxes) < uint64_t{g.B} * g.box_stride ||
      (g.keys && storage_of(table) < uint64_t{g.B} * g.C1 * g.D)) {
    OPLOG_ERROR("the boxes or the score entry table do not hold the rows of %u batches", g.B);
    return 255;
  }
  // -1 is the lowest value accepted. Whether the row that count_row then yields exists is tested
  // in the loop below.
  if (g.p.selector < -1) {
    OPLOG_ERROR("candidate row selector %d names no row", g.p.selector);
    return 255;
  }
  // Capacity of one candidate row in words, the depth and the dimension before it taken together.
  // A row of 800 words holds 800 keys or 200 records.
  const uint64_t row_words = uint64_t{cd[2]} * cd[3];
  const unsigned per = g.keys ? 1 : 4;
  uint32_t const* cw = words_of(cand);
  uint32_t const* nw = words_of(cand_counts);
  // A negative count is read as an empty list, not as an error. Both the checking loop and the
  // selection go through this lambda, so they agree on the length.
  auto batch_count = [&](uint32_t b) {
    const int32_t n = static_cast<int32_t>(nw[g.count_row(b)]);
    return n < 0 ? 0u : static_cast<uint32_t>(n);
  };
  // Builds the record for entry i of a batch, from a key plus its table entry or by copying the
  // stored record. It is called once per entry for checking and again on demand during selection,
  // so the lists must not change in between.
  auto candidate = [&](uint32_t b, uint32_t i) {
    uint32_t const* row = cw + g.count_row(b) * row_words;
    if (g.keys) {
      const uint32_t key = row[i], c = key >> 14 & 0x3FF, j = key & 0x3FFF;
      // This runs on keys that are not yet checked, so an out-of-range position or class must not
      // reach the table. The entry then becomes 0, while the class stays as found for the check
      // below to reject.
      const uint32_t e = j < g.D && c < g.Nc ? g.row(b, c)[j] : 0;
      return make_record<K>(e >> kBoxShift<K>, j, c, e);
    }
    NmsCandidate r;
    // Copying bytes avoids asking for record alignment from a tensor of 32-bit words.
    std::memcpy(&r, row + 4 * uint64_t{i}, 16);
    return r;
  };
  // Checks all lists of all batches before the first output is written and finds the longest one,
  // which sizes the kept list.
  uint64_t most = 0;
  for (uint32_t b = 0; b < g.B; ++b) {
    const uint32_t r = g.count_row(b);
    // Must precede batch_count, which reads that word.
    if (storage_of(cand_counts) <= r) {
      OPLOG_ERROR("candidate row %u has no count", r);
      return 255;
    }
    const uint32_t n = batch_count(b);
    // The list has to fit its own row as well as the tensor's storage; without the first test a
    // long count would run into the next row. With 800 words and four per record, 200 records pass
    // and 201 need 804 and are refused.
    if (uint64_t{n} * per > row_words || storage_of(cand) < r * row_words + uint64_t{n} * per) {
      OPLOG_ERROR("count %u of candidate row %u exceeds the row", n, r);
      return 255;
    }
    for (uint32_t i = 0; i < n; ++i) {
      const NmsCandidate x = candidate(b, i);
      // Tested on the raw key, because a bad position has been replaced by entry 0 above and the
      // record's box row may look valid.
      const bool pos_ok = !g.keys || (cw[r * row_words + i] & 0x3FFF) < g.D;
      // The class later indexes the counters and the box row the boxes, neither of which is sized
      // beyond Nc and N. The negative test comes first, as the cast alone would turn it into a
      // huge number.
      if (x.cls < 0 || static_cast<uint32_t>(x.cls) >= g.Nc || !pos_ok || g.row_of(x) >= g.N) {
        OPLOG_ERROR("candidate %u of row %u names class %d, box row %u: outside %u classes or %u box rows", i, r,
                    x.cls, g.row_of(x), g.Nc, g.N);
        return 255;
      }
    }
    if (n > most) most = n;
  }
  // Last step that can fail; from here on the outputs are written.
  if (GraphStatus s = check_outputs(g, bo, so, lo, co, 0)) return s;

  const uint64_t kept_room = std::min<uint64_t>(static_cast<uint32_t>(g.M), most);
  // 16 bytes per kept record and 4 per class counter. 200 records and 90 classes take 3560 bytes
  // and stay in the frame; 300 records take 5160 and go to the heap.
  const uint64_t bytes = 16 * kept_room + 4 * uint64_t{g.Nc};
  // Aligned for the records at its start. The counters follow at a multiple of 16 and so are
  // aligned as well.
  alignas(16) uint8_t frame[kPostFrameBytes];
  std::vector<uint32_t> heap;
  uint8_t* area = frame;
  if (bytes > kPostFrameBytes) {
    heap.resize((bytes + 3) / 4);
    area = reinterpret_cast<uint8_t*>(heap.data());
  }
  auto* kept = reinterpret_cast<NmsCandidate*>(area);
  auto* counters = reinterpret_cast<int32_t*>(area + 16 * kept_room);
  auto row_of = [&g](NmsCandidate const& x) { return g.row_of(x); };
  // Nothing is sorted here: the selection walks the candidates in the order the lists give them,
  // so they must arrive already ranked. Each entry is decoded only when the selection asks for it.
  each_batch<K, FL>(g, boxes, kept, bo, so, lo, co, ot, it, [&](uint32_t b, trisk::nms::BoxRows const& rows) {
    return trisk::nms::select_regular_from([&](uint32_t i) { return candidate(b, i); }, batch_count(b), rows, t,
                                           g.p.eta, g.L, g.M, g.Nc, row_of, kept, counters);
  });
  return 0;
}

}  // namespace

// The counts and the threshold stay in the signature but are unnamed and unread, since the
// candidate lists have already been drawn up.
template <class TT, class TL, class TSO, class TSI>
GraphStatus nms_reg_post(PlainFloatTensor& boxes_out, TSO& scores_out, TL& labels, TL& count,
                         Vector<Tensor*> const& outs, PlainFloatTensor const& boxes, TT const& table,
                         Int32Tensor const&, Int32Tensor const& form, PlainFloatTensor const& iou, TSI const&,
                         Tensor const& p0, Tensor const& p1, Tensor const& p2, Tensor const& p3, Tensor const& p4,
                         Tensor const& p5, Tensor const& p6, Tensor const& p7, Tensor const& p8,
                         Int32Tensor const& cand, Int32Tensor const& cand_counts, Vector<Tensor const*> const& ins) {
  Tensor const* const p[9] = {&p0, &p1, &p2, &p3, &p4, &p5, &p6, &p7, &p8};
  return post_body<kind_of_scores<TSO>(), kFloatLabels<TL>>(boxes_out, scores_out, labels, count, outs, boxes, table,
                                                             form, iou, p, cand, cand_counts, ins);
}

namespace {
using QI = QuantInt32Tensor;
using QIT = QuantInt32Tensor_TCM;
using I = Int32Tensor;
using IT = Int32Tensor_TCM;
using F = PlainFloatTensor;
using FT = PlainFloatTensor_TCM;
using B8 = QuantUint8Tensor;
using H16 = QuantUint16Tensor;
using F16 = PlainFloat16Tensor;
template <trisk::fixed_string Name, auto Fn>
using reg = trisk::op<Name, Fn>;
}  // namespace

// Every instance of the four ops, for direct callers.
#define ZP_T8 Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, \
              Tensor const&
// The templates are defined only in this source file, so a caller elsewhere links only if its
// combination is instantiated here. The parameter lists must match the definitions exactly,
// including p0, which is a Tensor in two ops and an Int32Tensor in the other two; ZP_T8 stands for
// p1 to p8.
#define ZP_NMS_REG_INST(TT, TL, TSO, TSI)                                                                          \
  template GraphStatus non_max_suppression_impl_reg<TT, TL, TSO, TSI>(                                             \
      F&, TSO&, TL&, TL&, Vector<Tensor*> const&, F const&, TT const&, I const&, I const&, F const&, TSI const&,   \
      Tensor const&, ZP_T8, Vector<Tensor const*> const&);                                                        \
  template GraphStatus detection_out_nms_impl_reg<TT, TL, TSO, TSI>(                                               \
      TSO&, F&, TL&, TL&, Vector<Tensor*> const&, F const&, TT const&, I const&, I const&, F const&, TSI const&,   \
      I const&, ZP_T8, Vector<Tensor const*> const&);                                                             \
  template GraphStatus d_nms_reg_noheap<TT, TL, TSO, TSI>(TSO&, F&, TL&, TL&, F&, F&, F&, F&, Vector<Tensor*> const&, \
                                                          F const&, TT const&, I const&, I const&, F const&,        \
                                                          TSI const&, I const&, ZP_T8, Vector<Tensor const*> const&); \
  template GraphStatus nms_reg_post<TT, TL, TSO, TSI>(F&, TSO&, TL&, TL&, Vector<Tensor*> const&, F const&, TT const&, \
                                                      I const&, I const&, F const&, TSI const&, Tensor const&, ZP_T8, \
                                                      I const&, I const&, Vector<Tensor const*> const&);
// Expands one table and score pairing to all four label types, integer and float in either
// placement.
#define ZP_NMS_REG_LABELS(TT, TSO, TSI) \
  ZP_NMS_REG_INST(TT, I, TSO, TSI) ZP_NMS_REG_INST(TT, IT, TSO, TSI) ZP_NMS_REG_INST(TT, F, TSO, TSI) \
  ZP_NMS_REG_INST(TT, FT, TSO, TSI)
// The quantized tables get all four label types, the Int32 tables only integer labels. That makes
// 24 combinations for each of the four ops; a registration below that uses a new one also needs
// its line here if direct callers want it.
ZP_NMS_REG_LABELS(QI, B8, B8)
ZP_NMS_REG_LABELS(QIT, B8, B8)
ZP_NMS_REG_LABELS(QI, H16, H16)
ZP_NMS_REG_LABELS(QIT, H16, H16)
ZP_NMS_REG_INST(I, I, F, F16)
ZP_NMS_REG_INST(I, IT, F, F16)
ZP_NMS_REG_INST(IT, I, F, F16)
ZP_NMS_REG_INST(IT, IT, F, F16)
ZP_NMS_REG_INST(I, I, F16, F16)
ZP_NMS_REG_INST(I, IT, F16, F16)
ZP_NMS_REG_INST(IT, I, F16, F16)
ZP_NMS_REG_INST(IT, IT, F16, F16)
#undef ZP_NMS_REG_LABELS
#undef ZP_NMS_REG_INST
#undef ZP_T8

ZP_REGISTER_OPS(
    // "q::MultiClassNms.reg"
    reg<"q::MultiClassNms.reg", &non_max_suppression_impl_reg<QI, I, B8, B8>>,
    reg<"q::MultiClassNms.reg", &non_max_suppression_impl_reg<QIT, IT, B8, B8>>,
    reg<"q::MultiClassNms.reg", &non_max_suppression_impl_reg<QI, F, B8, B8>>,
    reg<"q::MultiClassNms.reg", &non_max_suppression_impl_reg<QIT, FT, B8, B8>>,
    reg<"q::MultiClassNms.reg", &non_max_suppression_impl_reg<QI, I, H16, H16>>,
    reg<"q::MultiClassNms.reg", &non_max_suppression_impl_reg<QIT, IT, H16, H16>>,
    reg<"q::MultiClassNms.reg", &non_max_suppression_impl_reg<QI, F, H16, H16>>,
    reg<"q::MultiClassNms.reg", &non_max_suppression_impl_reg<QIT, FT, H16, H16>>,
    reg<"q::MultiClassNms.reg", &non_max_suppression_impl_reg<I, I, F, F16>>,
    reg<"q::MultiClassNms.reg", &non_max_suppression_impl_reg<IT, IT, F, F16>>,
    reg<"q::MultiClassNms.reg", &non_max_suppression_impl_reg<I, I, F16, F16>>,
    reg<"q::MultiClassNms.reg", &non_max_suppression_impl_reg<IT, IT, F16, F16>>,
    reg<"q::MultiClassNms.reg.tcm", &non_max_suppression_impl_reg<QIT, IT, B8, B8>>,
    reg<"q::MultiClassNms.reg.tcm", &non_max_suppression_impl_reg<QIT, FT, B8, B8>>,
    reg<"q::MultiClassNms.reg.tcm", &non_max_suppression_impl_reg<QIT, IT, H16, H16>>,
    reg<"q::MultiClassNms.reg.tcm", &non_max_suppression_impl_reg<QIT, FT, H16, H16>>,
    reg<"q::MultiClassNms.reg.tcm", &non_max_suppression_impl_reg<IT, IT, F, F16>>,
    // "q::nms.reg.post"
    reg<"q::nms.reg.post", &nms_reg_post<QI, I, B8, B8>>, reg<"q::nms.reg.post", &nms_reg_post<QIT, IT, B8, B8>>,
    reg<"q::nms.reg.post", &nms_reg_post<QI, F, B8, B8>>, reg<"q::nms.reg.post", &nms_reg_post<QIT, FT, B8, B8>>,
    reg<"q::nms.reg.post", &nms_reg_post<QI, I, H16, H16>>, reg<"q::nms.reg.post", &nms_reg_post<QIT, IT, H16, H16>>,
    reg<"q::nms.reg.post", &nms_reg_post<QI, F, H16, H16>>, reg<"q::nms.reg.post", &nms_reg_post<QIT, FT, H16, H16>>,
    reg<"q::nms.reg.post", &nms_reg_post<I, I, F, F16>>, reg<"q::nms.reg.post", &nms_reg_post<IT, IT, F, F16>>,
    reg<"q::nms.reg.post", &nms_reg_post<I, I, F16, F16>>,
    reg<"q::nms.reg.post.tcm", &nms_reg_post<IT, IT, F16, F16>>,
    // "q::DetectionOut.NMS.reg"
    reg<"q::DetectionOut.NMS.reg", &detection_out_nms_impl_reg<QI, I, B8, B8>>,
    reg<"q::DetectionOut.NMS.reg", &detection_out_nms_impl_reg<QIT, IT, B8, B8>>,
    reg<"q::DetectionOut.NMS.reg", &detection_out_nms_impl_reg<QI, F, B8, B8>>,
    reg<"q::DetectionOut.NMS.reg", &detection_out_nms_impl_reg<QIT, FT, B8, B8>>,
    reg<"q::DetectionOut.NMS.reg", &detection_out_nms_impl_reg<QI, I, H16, H16>>,
    reg<"q::DetectionOut.NMS.reg", &detection_out_nms_impl_reg<QI, F, H16, H16>>,
    reg<"q::DetectionOut.NMS.reg", &detection_out_nms_impl_reg<QIT, IT, H16, H16>>,
    reg<"q::DetectionOut.NMS.reg", &detection_out_nms_impl_reg<QIT, FT, H16, H16>>,
    reg<"q::DetectionOut.NMS.reg", &detection_out_nms_impl_reg<I, I, F, F16>>,
    reg<"q::DetectionOut.NMS.reg", &detection_out_nms_impl_reg<IT, IT, F, F16>>,
    reg<"q::DetectionOut.NMS.reg", &detection_out_nms_impl_reg<IT, I, F, F16>>,
    reg<"q::DetectionOut.NMS.reg", &detection_out_nms_impl_reg<I, I, F16, F16>>,
    reg<"q::DetectionOut.NMS.reg", &detection_out_nms_impl_reg<IT, IT, F16, F16>>,
    reg<"q::DetectionOut.NMS.reg", &detection_out_nms_impl_reg<IT, I, F16, F16>>,
    reg<"q::DetectionOut.NMS.reg.tcm", &detection_out_nms_impl_reg<QI, IT, B8, B8>>,
    reg<"q::DetectionOut.NMS.reg.tcm", &detection_out_nms_impl_reg<QIT, IT, B8, B8>>,
    reg<"q::DetectionOut.NMS.reg.tcm", &detection_out_nms_impl_reg<QI, FT, B8, B8>>,
    reg<"q::DetectionOut.NMS.reg.tcm", &detection_out_nms_impl_reg<QIT, FT, B8, B8>>,
    reg<"q::DetectionOut.NMS.reg.tcm", &detection_out_nms_impl_reg<QIT, FT, H16, H16>>,
    reg<"q::DetectionOut.NMS.reg.tcm", &detection_out_nms_impl_reg<QIT, IT, H16, H16>>,
    reg<"q::DetectionOut.NMS.reg.tcm", &detection_out_nms_impl_reg<I, IT, F, F16>>,
    reg<"q::DetectionOut.NMS.reg.tcm", &detection_out_nms_impl_reg<IT, IT, F, F16>>,
    reg<"q::DetectionOut.NMS.reg.tcm", &detection_out_nms_impl_reg<IT, IT, F16, F16>>,
    // "q::d.nms.reg.noheap"
    reg<"q::d.nms.reg.noheap", &d_nms_reg_noheap<QI, I, B8, B8>>,
    reg<"q::d.nms.reg.noheap", &d_nms_reg_noheap<QIT, IT, B8, B8>>,
    reg<"q::d.nms.reg.noheap", &d_nms_reg_noheap<QI, F, B8, B8>>,
    reg<"q::d.nms.reg.noheap", &d_nms_reg_noheap<QIT, FT, B8, B8>>,
    reg<"q::d.nms.reg.noheap", &d_nms_reg_noheap<QI, I, H16, H16>>,
    reg<"q::d.nms.reg.noheap", &d_nms_reg_noheap<QI, F, H16, H16>>,
    reg<"q::d.nms.reg.noheap", &d_nms_reg_noheap<QIT, IT, H16, H16>>,
    reg<"q::d.nms.reg.noheap", &d_nms_reg_noheap<QIT, FT, H16, H16>>,
    reg<"q::d.nms.reg.noheap", &d_nms_reg_noheap<I, I, F, F16>>,
    reg<"q::d.nms.reg.noheap", &d_nms_reg_noheap<IT, IT, F, F16>>,
    reg<"q::d.nms.reg.noheap", &d_nms_reg_noheap<IT, I, F, F16>>,
    reg<"q::d.nms.reg.noheap", &d_nms_reg_noheap<I, I, F16, F16>>,
    reg<"q::d.nms.reg.noheap", &d_nms_reg_noheap<IT, IT, F16, F16>>,
    reg<"q::d.nms.reg.noheap", &d_nms_reg_noheap<IT, I, F16, F16>>,
    reg<"q::d.nms.reg.noheap.tcm", &d_nms_reg_noheap<QI, IT, B8, B8>>,
    reg<"q::d.nms.reg.noheap.tcm", &d_nms_reg_noheap<QIT, IT, B8, B8>>,
    reg<"q::d.nms.reg.noheap.tcm", &d_nms_reg_noheap<QI, FT, B8, B8>>,
    reg<"q::d.nms.reg.noheap.tcm", &d_nms_reg_noheap<QIT, FT, B8, B8>>,
    reg<"q::d.nms.reg.noheap.tcm", &d_nms_reg_noheap<QIT, FT, H16, H16>>,
    reg<"q::d.nms.reg.noheap.tcm", &d_nms_reg_noheap<QIT, IT, H16, H16>>,
    reg<"q::d.nms.reg.noheap.tcm", &d_nms_reg_noheap<I, IT, F, F16>>,
    reg<"q::d.nms.reg.noheap.tcm", &d_nms_reg_noheap<IT, IT, F, F16>>,
    reg<"q::d.nms.reg.noheap.tcm", &d_nms_reg_noheap<IT, IT, F16, F16>>);
