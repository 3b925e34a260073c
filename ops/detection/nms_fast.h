#pragma once
// What the fast (anchor-wise) NMS ops share: the parameters, each anchor's
// best class (one anchor word) or its class ranks, the anchors that pass the
// score threshold in score order, the class-agnostic greedy selection, and
// the writing of a batch's detections and features.
//
// Every form takes the score columns LO + R0 … D − 1 of an anchor's row and
// numbers them as classes from 0; the shared boxes switch is not read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/variadic_op.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/search_sort.h"
#include "ops/detection/bbox_utils.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

namespace trisk::nms_fast {

// Levels of 8 or 16 bits.
template <class T>
struct Level {
  static constexpr bool wide = std::is_same_v<typename T::element_type, uint16_t>;
  using type = std::conditional_t<wide, uint16_t, uint8_t>;
  static constexpr unsigned shift = wide ? 16 : 24;
  static constexpr uint32_t top = wide ? 65535 : 255;
};

struct Derived {
  int32_t label_off = 0;  // LO
  int32_t r0 = 0;
  uint32_t col0 = 0;  // LO + R0: the first column taken
  uint32_t Nc = 0, K1 = 0;
};

// From max classes per anchor A, the label offset switch, the background
// label and the first class row over D columns: 0, 1 when no class is
// reported per anchor (K1 < 1), 2 when the first column is before the row.
enum DeriveResult { kDerived = 0, kNoClass = 1, kBadColumns = 2 };
inline DeriveResult derive(int32_t A, int32_t label_switch, int32_t bg_label, int32_t r0, uint32_t D, Derived* d) {
  const int64_t lo = label_switch == 0 ? int64_t{bg_label} + 1 : 0;
  if (lo < 0 || r0 < 0) return kBadColumns;
  const int64_t a = A == -1 ? int64_t{D} - r0 : A;
  const int64_t nc = int64_t{D} - r0 - lo;
  const int64_t k1 = std::min(nc, a);
  if (k1 < 1) return kNoClass;
  d->label_off = static_cast<int32_t>(lo);
  d->r0 = r0;
  d->col0 = static_cast<uint32_t>(lo + r0);
  d->Nc = static_cast<uint32_t>(nc);
  d->K1 = static_cast<uint32_t>(k1);
  return kDerived;
}

// Orders n items by key descending; the 8-bit form counts (stable), the
// 16-bit form sorts stably as well, so both stages agree.
template <class L>
void order_by_level(uint32_t* out, L const* key, uint32_t n) {
  if constexpr (sizeof(L) == 1) {
    alignas(128) uint32_t hist[288] = {};
    for (uint32_t i = 0; i < n; ++i) ++hist[256 - key[i]];
    for (unsigned i = 1; i < 288; ++i) hist[i] += hist[i - 1];
    for (uint32_t i = 0; i < n; ++i) out[hist[255 - key[i]]++] = i;
  } else {
    for (uint32_t i = 0; i < n; ++i) out[i] = i;
    std::stable_sort(out, out + n, [key](uint32_t a, uint32_t b) { return key[a] > key[b]; });
  }
}

// One batch's class table and best levels from its N score rows (row
// stride D): one anchor word per anchor when K1 = 1, else Nc ranks.
template <class L>
void rank_anchors(L const* rows, uint32_t N, uint32_t D, Derived const& d, uint32_t* table, L* best) {
  constexpr unsigned shift = sizeof(L) == 1 ? 24 : 16;
  if (N == 0) return;
  if (d.K1 == 1) {
    if constexpr (sizeof(L) == 1) {
      sarn_find_max_and_index_in_depth_b(reinterpret_cast<int32_t*>(table), rows + d.col0, static_cast<int32_t>(N),
                                         static_cast<int32_t>(D), 0, static_cast<int32_t>(d.Nc), 1, 1);
    } else {
      sarn_find_max_and_index_in_depth_h(reinterpret_cast<int32_t*>(table), rows + d.col0, static_cast<int32_t>(N),
                                         static_cast<int32_t>(D), 0, static_cast<int32_t>(d.Nc), 1, 1);
    }
    for (uint32_t a = 0; a < N; ++a) best[a] = static_cast<L>(table[a] >> shift);
    return;
  }
  for (uint32_t a = 0; a < N; ++a) {
    L const* row = rows + uint64_t{a} * D + d.col0;
    uint32_t* ranks = table + uint64_t{a} * d.Nc;
    order_by_level(ranks, row, d.Nc);
    best[a] = row[ranks[0]];
  }
}

// The anchors whose best level reaches max(qc, 1), ascending, with their
// levels; then `order` = their positions by level, best first. Returns n.
template <class L>
uint32_t select_anchors(L const* best, uint32_t N, uint32_t qc, int32_t* anchors, L* levels, uint32_t* order) {
  uint32_t n = 0;
  for (uint32_t a = 0; a < N; ++a)
    if (best[a] >= qc && best[a] != 0) {
      anchors[n] = static_cast<int32_t>(a);
      levels[n++] = best[a];
    }
  order_by_level(order, levels, n);
  return n;
}

// Greedy class-agnostic selection over the batch's boxes (four floats each):
// at most L of the anchors in score order. Returns the number kept.
inline uint32_t keep_anchors(float const* boxes, int32_t const* anchors, uint32_t const* order, uint32_t n_sel,
                             uint32_t L, float threshold, float eta, uint32_t* kept) {
  if (L == 0) return 0;
  float t = threshold;
  uint32_t k = 0;
  for (uint32_t i = 0; i < n_sel; ++i) {
    const uint32_t a = static_cast<uint32_t>(anchors[order[i]]);
    const nms::NormBox xb = nms::normalise_box(boxes + 4 * uint64_t{a});
    bool dropped = false;
    for (uint32_t j = k; j-- > 0;) {
      if (nms::box_suppresses(xb, nms::normalise_box(boxes + 4 * uint64_t{kept[j]}), t)) {
        dropped = true;
        break;
      }
      t = nms::adapt_threshold(t, eta);
    }
    if (dropped) continue;
    kept[k++] = a;
    if (k == L) break;
  }
  return k;
}

// The fixed outputs of one call: slots S, their strides, the label type.
struct OutLayout {
  uint32_t B = 0, S = 0, M = 0;
  uint64_t box_stride = 0, score_stride = 0;
};

// S = min(M, scores d3, boxes d2); false after nothing when an output
// cannot hold B batches of S slots.
inline bool layout_outputs(Tensor const& bo, Tensor const& so, Tensor const& lo, Tensor const& co, uint32_t B,
                           OutLayout* o) {
  using ops_int::dims_of;
  const ops_int::dims4 bd = dims_of(bo), sd = dims_of(so), ld = dims_of(lo);
  o->B = B;
  o->M = ld[3];
  o->S = std::min({o->M, sd[3], bd[2]});
  o->box_stride = uint64_t{bd[2]} * bd[3];
  o->score_stride = sd[3];
  if (B == 0) return true;
  auto stored = [](Tensor const& t) {
    return const_cast<Tensor&>(t).raw_data() == nullptr ? uint64_t{0} : uint64_t{t.total_storage_elements()};
  };
  const uint64_t last = B - 1;
  return o->box_stride >= 4 * uint64_t{o->S} && stored(bo) >= last * o->box_stride + 4 * uint64_t{o->S} &&
         stored(so) >= last * o->score_stride + o->S && stored(lo) >= last * o->M + o->S && stored(co) >= B;
}

// Batch b's slots and count. Single-class path: anchor words; multi-class
// path: K1 ranks per kept anchor, levels from the anchor's score row.
template <class L, bool FL>
void write_batch(OutLayout const& o, uint32_t b, Derived const& d, float const* boxes, L const* score_rows,
                 uint32_t D, uint32_t const* table, uint32_t const* kept, uint32_t k, Tensor& bo, Tensor& so,
                 Tensor& lo, Tensor& co) {
  constexpr unsigned shift = sizeof(L) == 1 ? 24 : 16;
  float* bx = static_cast<float*>(bo.raw_data()) + b * o.box_stride;
  L* sc = static_cast<L*>(so.raw_data()) + b * o.score_stride;
  auto* lb = static_cast<uint32_t*>(lo.raw_data()) + uint64_t{b} * o.M;
  auto put_label = [&](uint32_t j, uint32_t v) {
    if constexpr (FL) {
      const float f = static_cast<float>(static_cast<int32_t>(v));
      std::memcpy(lb + j, &f, 4);
    } else {
      lb[j] = v;
    }
  };
  uint32_t count;
  if (d.K1 == 1) {
    const uint32_t w = std::min(k, o.S);
    for (uint32_t j = 0; j < o.S; ++j) {
      if (j < w) {
        const uint32_t word = table[kept[j]];
        std::memcpy(bx + 4 * uint64_t{j}, boxes + 4 * uint64_t{kept[j]}, 16);
        sc[j] = static_cast<L>(word >> shift);
        put_label(j, word & ((1u << shift) - 1));
      } else {
        std::memset(bx + 4 * uint64_t{j}, 0, 16);
        sc[j] = 0;
        put_label(j, 0);
      }
    }
    count = w;
  } else {
    for (uint32_t t = 0; t < k; ++t) {
      const uint32_t a = kept[t];
      uint32_t const* ranks = table + uint64_t{a} * d.Nc;
      L const* row = score_rows + uint64_t{a} * D + d.col0;
      for (uint32_t c = 0; c < d.K1; ++c) {
        const uint64_t j = uint64_t{t} * d.K1 + c;
        if (j >= o.S) break;
        std::memcpy(bx + 4 * j, boxes + 4 * uint64_t{a}, 16);
        sc[j] = row[ranks[c]];
        put_label(static_cast<uint32_t>(j), ranks[c]);
      }
    }
    count = k;
  }
  auto* cw = static_cast<uint32_t*>(co.raw_data());
  if constexpr (FL) {
    const float f = static_cast<float>(count);
    std::memcpy(cw + b, &f, 4);
  } else {
    cw[b] = count;
  }
}

void log_feature_mismatch();

// Feature output f: zero-filled for batch b, then the rows of the kept
// anchors (×K1 in the multi-class path) from feature input f; an output
// without an input is only zero-filled, elements an input lacks are skipped.
void write_features(Vector<Tensor*> const& outs, Vector<Tensor const*> const& ins, uint32_t b, uint32_t const* kept,
                    uint32_t k, uint32_t K1);

}  // namespace trisk::nms_fast
