// The regular DetectionOut NMS fed by score bit masks: per class, the coarse
// mask leads to the leaf words worth reading (when that costs less than
// reading them all), every set leaf bit below N becomes a key
// (level << 24) | (c << 14) | r, the keys are ordered by a counting sort on
// the level, and selection, output and features follow the form without heap.
//
// Refused before anything is written (error line, 255) beside the parameter
// checks and soft NMS: more than 1,023 classes or 16,383 boxes, a first
// class row outside the transposed scores, masks without the rows and words
// of the classes, a key whose box row is past the batch's boxes, outputs and
// scratch outputs that cannot hold what the batches write.
#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/detection/nms_regular.h"
#include "ops/detection/non_max_supression_mask.h"

namespace {

constexpr char kLogFile[] = "non_max_supression.cc";
using namespace trisk::nms_reg;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

struct Masks {
  uint32_t W, E, nbits;
  uint32_t leaf_rows, leaf_d3, coarse_rows;
  uint8_t const* scores;
  uint32_t const* leaf;
  uint32_t const* coarse;
};

// The leaf words of one class: guided by the coarse bits when E + cost < W.
template <class F>
void walk_class(Call const& g, Masks const& m, uint32_t const* leaf_row, uint32_t const* coarse, F&& bit) {
  auto coarse_bit = [&](uint32_t j) { return (coarse[j >> 5] >> (j & 31)) & 1u; };
  uint64_t cost = 0;
  for (uint32_t j = 0; j < m.nbits; ++j)
    if (coarse_bit(j)) cost += std::min<uint32_t>(m.W - 4 * j, 4);
  auto visit = [&](uint32_t l) {
    for (uint32_t w = leaf_row[l]; w != 0; w &= w - 1) {
      const uint32_t r = 32 * l + static_cast<uint32_t>(std::countr_zero(w));
      if (r < g.N) bit(r);
    }
  };
  if (m.E + cost < m.W) {
    for (uint32_t j = 0; j < m.nbits; ++j)
      if (coarse_bit(j))
        for (uint32_t l = 4 * j; l < 4 * j + 4 && l < m.W; ++l) visit(l);
  } else {
    for (uint32_t l = 0; l < m.W; ++l) visit(l);
  }
}

// Batch b's keys in class order, then box order: f(key).
template <class F>
void batch_keys(Call const& g, Masks const& m, uint32_t b, F&& f) {
  for (uint32_t c = 0; c < g.Nc; ++c) {
    uint32_t const* coarse = m.coarse + (uint64_t{b} * m.coarse_rows + g.R0 + c) * m.E;
    bool any = false;
    for (uint32_t k = 0; k < m.E && !any; ++k) any = coarse[k] != 0;
    if (!any || g.skipped(c)) continue;
    uint32_t const* leaf_row = m.leaf + (uint64_t{b} * m.leaf_rows + g.R0 + c) * m.leaf_d3;
    uint8_t const* srow = m.scores + (uint64_t{b} * g.C1 + g.R0 + c) * g.N;
    walk_class(g, m, leaf_row, coarse, [&](uint32_t r) { f(uint32_t{srow[r]} << 24 | c << 14 | r); });
  }
}

NmsCandidate key_record(uint32_t key) {
  NmsCandidate r{key & 0x3FFF, key & 0x3FFF, static_cast<int32_t>(key >> 14 & 0x3FF), {}};
  r.score[0] = static_cast<uint8_t>(key >> 24);
  return r;
}

template <bool FL>
GraphStatus mask_body(Tensor& so, Tensor& bo, Tensor& lo, Tensor& co, Tensor& keys_out, Tensor& kept_out,
                      Tensor& counters_out, Vector<Tensor*> const& ot, Tensor const& boxes, Tensor const& transposed,
                      Tensor const& leaf, Tensor const& coarse, Tensor const& iou, Tensor const* const params[9],
                      Vector<Tensor const*> const& it) {
  Call g;
  float t = 0.0f;
  const uint32_t m3 = dims_of(lo)[3];
  if (GraphStatus s = begin_call(g, m3 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(m3), dims_of(bo)[2], iou, &t,
                                 params, ot.size(), it.size()))
    return s;
  const dims4 bd = dims_of(boxes), sd = dims_of(transposed), ld = dims_of(leaf), cd = dims_of(coarse);
  g.B = bd[1];
  g.box_stride = uint64_t{bd[2]} * bd[3];
  const uint32_t box_rows = static_cast<uint32_t>(g.box_stride / 4);
  g.C1 = sd[2];
  g.N = sd[3];
  if (g.p.r0 < 0 || static_cast<uint32_t>(g.p.r0) > g.C1) {
    OPLOG_ERROR("first class row %d lies outside the %u rows of the transposed scores", g.p.r0, g.C1);
    return 255;
  }
  g.R0 = static_cast<uint32_t>(g.p.r0);
  g.Nc = g.C1 - g.R0;
  if (g.B == 0) return 0;
  if (g.p.sigma > 0.0f) {
    OPLOG_ERROR("Currently do not support soft nms");
    return 255;
  }
  if (g.Nc > 1023 || g.N > 16383) {
    OPLOG_ERROR("RegularNMS mask: too many classes or boxes");
    return 255;
  }
  Masks m;
  m.W = (g.N + 31) / 32;
  m.E = (m.W + 127) / 128;
  m.nbits = (m.W + 3) / 4;
  m.leaf_rows = ld[2];
  m.leaf_d3 = ld[3];
  m.coarse_rows = cd[2];
  m.scores = reinterpret_cast<uint8_t const*>(words_of(transposed));
  m.leaf = words_of(leaf);
  m.coarse = words_of(coarse);
  if (g.B == 0) return 0;
  if (g.Nc != 0 &&
      (storage_of(transposed) < uint64_t{g.B} * g.C1 * g.N || m.leaf_d3 < m.W || m.leaf_rows < g.C1 ||
       storage_of(leaf) < uint64_t{g.B} * m.leaf_rows * m.leaf_d3 || cd[3] != m.E || m.coarse_rows < g.C1 ||
       storage_of(coarse) < uint64_t{g.B} * m.coarse_rows * m.E || storage_of(boxes) < uint64_t{g.B} * g.box_stride)) {
    OPLOG_ERROR("the scores, masks or boxes do not hold %u batches of %u classes of %u boxes", g.B, g.Nc, g.N);
    return 255;
  }
  // The keys of every batch counted and their box rows checked first.
  uint64_t most = 0;
  for (uint32_t b = 0; b < g.B; ++b) {
    uint64_t n = 0;
    uint32_t bad = UINT32_MAX;
    batch_keys(g, m, b, [&](uint32_t key) {
      ++n;
      if (g.row_of(key_record(key)) >= box_rows) bad = key;
    });
    if (bad != UINT32_MAX) {
      OPLOG_ERROR("box row %u of class %u in batch %u is past the %u box rows", g.row_of(key_record(bad)),
                  bad >> 14 & 0x3FF, b, box_rows);
      return 255;
    }
    most = std::max(most, n);
  }
  if (GraphStatus s = check_outputs(g, bo, so, lo, co, 1)) return s;
  const uint64_t kept_room = std::min<uint64_t>(static_cast<uint32_t>(g.M), most);
  const uint32_t d3 = dims_of(keys_out)[3];
  if (d3 < most || storage_of(keys_out) < uint64_t{d3} + most || storage_of(kept_out) < 4 * kept_room ||
      storage_of(counters_out) < g.Nc) {
    OPLOG_ERROR("the scratch outputs do not hold %llu keys, %llu kept records and %u class counters",
                static_cast<unsigned long long>(most), static_cast<unsigned long long>(kept_room), g.Nc);
    return 255;
  }
  auto* keys = static_cast<uint32_t*>(keys_out.raw_data());
  auto* kept = static_cast<NmsCandidate*>(kept_out.raw_data());
  auto* counters = static_cast<int32_t*>(counters_out.raw_data());
  float const* all_boxes = reinterpret_cast<float const*>(words_of(boxes));
  auto row_of = [&g](NmsCandidate const& x) { return g.row_of(x); };
  for (uint32_t b = 0; b < g.B; ++b) {
    uint32_t n = 0;
    batch_keys(g, m, b, [&](uint32_t key) { keys[d3 + n++] = key; });
    counting_sort_keys(keys, keys + d3, n);
    float const* bx = all_boxes + b * g.box_stride;
    const uint32_t k = trisk::nms::select_regular_from([&](uint32_t i) { return key_record(keys[i]); }, n,
                                                       trisk::nms::BoxRows{bx, box_rows}, t, g.p.eta, g.L, g.M,
                                                       g.Nc, row_of, kept, counters);
    write_batch<ScoreKind::U8, FL>(g, b, kept, k, bx, bo, so, lo, co);
    copy_features(g, b, kept, k, ot, it);
  }
  return 0;
}

}  // namespace

template <class TTr, class TM, class TL>
GraphStatus d_nms_reg_noheap_mask(QuantUint8Tensor& scores_out, PlainFloatTensor& boxes_out, TL& labels, TL& count,
                                  PlainFloatTensor& keys, PlainFloatTensor& kept, PlainFloatTensor& counters,
                                  PlainFloatTensor&, Vector<Tensor*> const& outs, PlainFloatTensor const& boxes,
                                  TTr const& transposed, TM const& leaf, TM const& coarse, PlainFloatTensor const& iou,
                                  Int32Tensor const& p0, Tensor const& p1, Tensor const& p2, Tensor const& p3,
                                  Tensor const& p4, Tensor const& p5, Tensor const& p6, Tensor const& p7,
                                  Tensor const& p8, Vector<Tensor const*> const& ins) {
  Tensor const* const p[9] = {&p0, &p1, &p2, &p3, &p4, &p5, &p6, &p7, &p8};
  constexpr bool fl = std::is_same_v<TL, PlainFloatTensor> || std::is_same_v<TL, PlainFloatTensor_TCM>;
  return mask_body<fl>(scores_out, boxes_out, labels, count, keys, kept, counters, outs, boxes, transposed, leaf,
                       coarse, iou, p, ins);
}

namespace {
using QU8 = QuantUint8Tensor;
using QU8T = QuantUint8Tensor_TCM;
using I = Int32Tensor;
using IT = Int32Tensor_TCM;
using F = PlainFloatTensor;
using FT = PlainFloatTensor_TCM;
}  // namespace

#define ZP_T8 Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&, \
              Tensor const&
#define ZP_MASK_INST(TTr, TM, TL)                                                                                    \
  template GraphStatus d_nms_reg_noheap_mask<TTr, TM, TL>(QU8&, F&, TL&, TL&, F&, F&, F&, F&, Vector<Tensor*> const&, \
                                                          F const&, TTr const&, TM const&, TM const&, F const&,     \
                                                          I const&, ZP_T8, Vector<Tensor const*> const&);
ZP_MASK_INST(QU8, I, I)
ZP_MASK_INST(QU8T, IT, IT)
ZP_MASK_INST(QU8, I, F)
ZP_MASK_INST(QU8T, IT, FT)
ZP_MASK_INST(QU8, IT, IT)
ZP_MASK_INST(QU8, IT, FT)
#undef ZP_MASK_INST
#undef ZP_T8

ZP_REGISTER_OPS(
    trisk::op<"q::d.nms.reg.noheap.mask.sarncoarse", &d_nms_reg_noheap_mask<QU8, I, I>>,
    trisk::op<"q::d.nms.reg.noheap.mask.sarncoarse", &d_nms_reg_noheap_mask<QU8T, IT, IT>>,
    trisk::op<"q::d.nms.reg.noheap.mask.sarncoarse", &d_nms_reg_noheap_mask<QU8, I, F>>,
    trisk::op<"q::d.nms.reg.noheap.mask.sarncoarse", &d_nms_reg_noheap_mask<QU8T, IT, FT>>,
    trisk::op<"q::d.nms.reg.noheap.mask.sarncoarse.tcm?", &d_nms_reg_noheap_mask<QU8, I, I>>,
    trisk::op<"q::d.nms.reg.noheap.mask.sarncoarse.tcm?", &d_nms_reg_noheap_mask<QU8T, IT, IT>>,
    trisk::op<"q::d.nms.reg.noheap.mask.sarncoarse.tcm?", &d_nms_reg_noheap_mask<QU8, I, F>>,
    trisk::op<"q::d.nms.reg.noheap.mask.sarncoarse.tcm?", &d_nms_reg_noheap_mask<QU8T, IT, FT>>,
    trisk::op<"q::d.nms.reg.noheap.mask.sarncoarse.tcm", &d_nms_reg_noheap_mask<QU8, IT, IT>>,
    trisk::op<"q::d.nms.reg.noheap.mask.sarncoarse.tcm", &d_nms_reg_noheap_mask<QU8T, IT, IT>>,
    trisk::op<"q::d.nms.reg.noheap.mask.sarncoarse.tcm", &d_nms_reg_noheap_mask<QU8, IT, FT>>,
    trisk::op<"q::d.nms.reg.noheap.mask.sarncoarse.tcm", &d_nms_reg_noheap_mask<QU8T, IT, FT>>);
