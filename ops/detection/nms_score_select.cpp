// The select stage of the regular NMS pipeline: per batch, every candidate
// of the score filter's tables in one list sorted by score (records, or the
// 8-bit keys in level order with the unsorted keys in row 1 of the batch's
// block), and its count.
//
// Refused before anything is written (error line, 255) beside the three
// parameter checks: a first class row outside the table, tables without the
// rows the batches read, counts beyond their rows, and a candidate block or
// counts output that cannot hold a batch's candidates.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/detection/nms_regular.h"
#include "ops/detection/non_max_supression_reg.h"

namespace {

// Turns the filter stage's candidate tables into one score-ordered list per batch, plus the length
// of that list. The op wrapper packs its six parameter tensors into an array for select_body,
// whose score encoding is fixed at compile time. select_body checks the parameters, lets
// read_tables and check_lists fill and test a Call, and then runs gather twice: first to count the
// candidates against the output block, then to write them. Counting finishes for all batches
// before the first write, so a refused call leaves both outputs untouched.
constexpr char kLogFile[] = "nms_score_filter";
using namespace trisk::nms_reg;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// The score encoding follows from the threshold's type alone; a type that is neither of the two
// quantized ones, such as PlainFloat16Tensor in the instantiations below, selects float scores.
template <class TThr>
constexpr ScoreKind kind_of_threshold() {
  if constexpr (std::is_same_v<TThr, QuantUint8Tensor>) return ScoreKind::U8;
  if constexpr (std::is_same_v<TThr, QuantUint16Tensor>) return ScoreKind::U16;
  return ScoreKind::F32;
}

template <ScoreKind K>
GraphStatus select_body(Int32Tensor& out0, Int32Tensor& out1, Tensor const& boxes, Tensor const& table,
                        Tensor const& counts, Tensor const& form, Tensor const& iou, Tensor const& thr,
                        Tensor const* const q[6]) {
  float v[6];
  // The parameters are op inputs 6 to 11, so a failure at i = 2 is logged as input 8.
  for (unsigned i = 0; i < 6; ++i)
    if (!trisk::ops_int::scalar_value(*q[i], &v[i])) {
      OPLOG_ERROR("parameter input %u holds no value", 6 + i);
      return 255;
    }
  if (!trisk::ops_int::holds_depth(iou, 1)) {
    OPLOG_ERROR("the overlap threshold tensor holds no value");
    return 255;
  }
  float t;
  std::memcpy(&t, words_of(iou), 4);
  // Written as a less-than test, so a NaN threshold compares false and passes.
  if (t < 0.0f) {
    ZLOG_ERROR(kLogFile, "%s:991::ERROR:IOU threshold must be >=0\n");
    return 255;
  }
  if (v[3] > 0.0f) {
    ZLOG_ERROR(kLogFile, "%s:995::ERROR:Currently do not support soft nms\n");
    return 255;
  }
  const int32_t limit = trisk::ops_int::truncated_int(v[0]);
  // -1 is the one non-positive limit let through; 0 and -2 are refused.
  if (limit <= 0 && limit != -1) {
    ZLOG_ERROR(kLogFile, "%s:1018::ERROR:RegularNMS: Expected at least 1 detection per class\n");
    return 255;
  }
  Call g;
  g.p.limit = limit;
  g.p.bg_label = trisk::ops_int::truncated_int(v[1]);
  g.p.bg_keep = v[2];
  g.p.sigma = v[3];
  g.p.r0 = trisk::ops_int::truncated_int(v[4]);
  g.p.selector = trisk::ops_int::truncated_int(v[5]);
  // The status of the helpers is returned as it is, so a failure in them also ends the call before
  // a write.
  if (GraphStatus s = read_tables<K>(g, boxes, table, counts, form, thr, true, false)) return s;
  uint64_t most = 0;
  if (GraphStatus s = check_lists<K>(g, false, &most)) return s;
  const dims4 od = dims_of(out0);
  // Words of out0 owned by one batch, formed in 64 bits because the product of two 32-bit
  // dimensions can overflow.
  const uint64_t block = uint64_t{od[2]} * od[3];
  if (g.B != 0 && storage_of(out1) < g.B) {
    OPLOG_ERROR("the counts output cannot hold %u batches", g.B);
    return 255;
  }
  // Counting pass. gather has to visit the same candidates here and in the write loop, which has
  // no bounds check of its own and relies on this one.
  for (uint32_t b = 0; b < g.B; ++b) {
    uint64_t n = 0;
    gather<K>(g, b, [&n](NmsCandidate const&, uint32_t, uint32_t, uint32_t) { ++n; });
    if (n == 0) continue;
    // Keys need two rows of at least n words each; records take four words apiece. A 2 × 100 block
    // therefore holds 100 keys, or 200 / 4 = 50 records.
    const bool fits = g.keys ? od[2] >= 2 && od[3] >= n : 4 * n <= block;
    // Storage is tested up to the last word written, not to the end of the block, so the final
    // batch may have a block that is only partly backed.
    if (!fits || storage_of(out0) < b * block + (g.keys ? od[3] + n : 4 * n)) {
      OPLOG_ERROR("the candidate block of batch %u cannot hold its %llu candidates", b,
                  static_cast<unsigned long long>(n));
      return 255;
    }
  }
  if (g.B == 0) return 0;
  auto* out = static_cast<uint32_t*>(out0.raw_data());
  auto* cnt = static_cast<int32_t*>(out1.raw_data());
  for (uint32_t b = 0; b < g.B; ++b) {
    uint32_t* base = out + b * block;
    uint32_t n = 0;
    if (g.keys) {
      uint32_t* unsorted = base + od[3];
      gather<K>(g, b, [&](NmsCandidate const&, uint32_t c, uint32_t j, uint32_t e) { unsorted[n++] = make_key(c, j, e); });
      // Reads row 1 and writes row 0. The check od[3] >= n above keeps the two ranges from
      // overlapping.
      counting_sort_keys(base, unsorted, n);
    } else {
      // Score bytes the encoding does not use keep the block's bytes; the
      // sort moves them along with their records.
      constexpr size_t used = K == ScoreKind::U8 ? 13 : K == ScoreKind::U16 ? 14 : 16;
      // Records are collected straight into the output block and sorted there. The score starts at
      // byte 12, so 13, 14 and 16 bytes cover a score of one, two and four bytes.
      auto* recs = reinterpret_cast<NmsCandidate*>(base);
      gather<K>(g, b, [&](NmsCandidate const& r, uint32_t, uint32_t, uint32_t) { std::memcpy(recs + n++, &r, used); });
      // std::sort promises nothing about records that compare equal, so a repeatable order rests
      // on candidate_order telling ties apart.
      std::sort(recs, recs + n, trisk::nms::candidate_order<K>);
    }
    // Also written for a batch without candidates, which gets 0.
    cnt[b] = static_cast<int32_t>(n);
  }
  return 0;
}

}  // namespace

template <class TE, class TSc, class TThr>
GraphStatus non_max_suppression_impl_reg_select(Int32Tensor& out0, Int32Tensor& out1, PlainFloatTensor const& boxes,
                                                TE const& table, Int32Tensor const& counts, Int32Tensor const& form,
                                                PlainFloatTensor const& iou, TThr const& thr, Tensor const& p6,
                                                Tensor const& p7, Tensor const& p8, Tensor const& p9,
                                                Tensor const& p10, Tensor const& p11) {
  // The order matters: select_body reads these by position, with the per-class limit first and the
  // table selector last.
  Tensor const* const q[6] = {&p6, &p7, &p8, &p9, &p10, &p11};
  return select_body<kind_of_threshold<TThr>()>(out0, out1, boxes, table, counts, form, iou, thr, q);
}

#define ZP_SELECT_INST(TE, TSc, TThr)                                                                            \
  template GraphStatus non_max_suppression_impl_reg_select<TE, TSc, TThr>(                                       \
      Int32Tensor&, Int32Tensor&, PlainFloatTensor const&, TE const&, Int32Tensor const&, Int32Tensor const&,       \
      PlainFloatTensor const&, TThr const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&,            \
      Tensor const&, Tensor const&);
// The definitions live in this source file, so each type combination needed elsewhere must be
// instantiated here.
ZP_SELECT_INST(QuantInt32Tensor, QuantUint8Tensor, QuantUint8Tensor)
ZP_SELECT_INST(QuantInt32Tensor_TCM, QuantUint8Tensor, QuantUint8Tensor)
ZP_SELECT_INST(QuantInt32Tensor, QuantUint16Tensor, QuantUint16Tensor)
ZP_SELECT_INST(QuantInt32Tensor_TCM, QuantUint16Tensor, QuantUint16Tensor)
ZP_SELECT_INST(Int32Tensor, PlainFloatTensor, PlainFloat16Tensor)
ZP_SELECT_INST(Int32Tensor_TCM, PlainFloatTensor, PlainFloat16Tensor)
#undef ZP_SELECT_INST

ZP_REGISTER_OPS(
    trisk::op<"q::ScoreSelect.reg",
              &non_max_suppression_impl_reg_select<QuantInt32Tensor, QuantUint8Tensor, QuantUint8Tensor>>,
    trisk::op<"q::ScoreSelect.reg",
              &non_max_suppression_impl_reg_select<QuantInt32Tensor_TCM, QuantUint8Tensor, QuantUint8Tensor>>,
    trisk::op<"q::ScoreSelect.reg",
              &non_max_suppression_impl_reg_select<QuantInt32Tensor, QuantUint16Tensor, QuantUint16Tensor>>,
    trisk::op<"q::ScoreSelect.reg",
              &non_max_suppression_impl_reg_select<QuantInt32Tensor_TCM, QuantUint16Tensor, QuantUint16Tensor>>,
    trisk::op<"q::ScoreSelect.reg",
              &non_max_suppression_impl_reg_select<Int32Tensor, PlainFloatTensor, PlainFloat16Tensor>>,
    trisk::op<"q::ScoreSelect.reg",
              &non_max_suppression_impl_reg_select<Int32Tensor_TCM, PlainFloatTensor, PlainFloat16Tensor>>);
