#pragma once
// What the regular NMS ops over score filter tables share: the nine
// parameters, the geometry of a call with its checks, the gathering of one
// batch's candidates (records, or 8-bit keys (level << 24) | (c << 14) | p),
// the counting sort of keys, and the writing of one batch's detections.
//
// A batch's class c is table row b·C1 + R0 + c, the rows the score filter
// writes for it; its counts are element r·E + R0 + c of the counts table.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"
#include "float16.h"
#include "ops/detection/bbox_utils.h"
#include "ops/detection/non_max_supression.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

template <class T>
class Vector;

namespace trisk::nms_reg {

using nms::NmsCandidate;
using nms::ScoreKind;

// The score encodings: 8- and 16-bit levels; F32 holds float16 entries and
// gives float32 scores; F16 keeps the float16 patterns.
template <ScoreKind K>
constexpr unsigned kBoxShift = K == ScoreKind::U8 ? 8 : 16;
template <ScoreKind K>
constexpr uint32_t kScoreMask = (1u << kBoxShift<K>) - 1;
template <ScoreKind K>
constexpr bool kLevels = K == ScoreKind::U8 || K == ScoreKind::U16;

template <ScoreKind K>
inline NmsCandidate make_record(uint32_t box, uint32_t pos, uint32_t cls, uint32_t entry) {
  NmsCandidate r{box, pos, static_cast<int32_t>(cls), {}};
  if constexpr (K == ScoreKind::U8) {
    r.score[0] = static_cast<uint8_t>(entry);
  } else if constexpr (K == ScoreKind::F32) {
    const float f = static_cast<float>(Float16::from_bits(static_cast<uint16_t>(entry)));
    std::memcpy(r.score, &f, 4);
  } else {
    const uint16_t v = static_cast<uint16_t>(entry);
    std::memcpy(r.score, &v, 2);
  }
  return r;
}

struct ScoreThreshold {
  uint32_t level = 0;  // levels: the real value truncated to unsigned
  float tau = 0.0f;    // float scores
};

template <ScoreKind K>
inline bool read_threshold(Tensor const& t, ScoreThreshold* out) {
  float v;
  if (!ops_int::scalar_value(t, &v)) return false;
  if constexpr (kLevels<K>) {
    out->level = !(v > 0.0f) ? 0u : v >= 4294967296.0f ? UINT32_MAX : static_cast<uint32_t>(v);
  } else {
    out->tau = v;
  }
  return true;
}

// A dense entry passes at s >= max(level, 1), or s >= tau and not both zero.
template <ScoreKind K>
inline bool passes(uint32_t entry, ScoreThreshold const& t) {
  if constexpr (kLevels<K>) {
    const uint32_t s = entry & kScoreMask<K>;
    return s >= t.level && s != 0;
  } else {
    const float s = static_cast<float>(Float16::from_bits(static_cast<uint16_t>(entry)));
    return s >= t.tau && !(s == 0.0f && t.tau == 0.0f);
  }
}

// The parameter list: max detections per class, label offset switch,
// background label, background kept switch, shared boxes switch, eta,
// soft-NMS sigma, first class row, candidate row selector.
struct Params {
  int32_t limit = -1, label_switch = 0, bg_label = 0;
  float bg_keep = 1.0f, shared = 1.0f, eta = 1.0f, sigma = 0.0f;
  int32_t r0 = 0, selector = -1;
};
// False when a tensor holds no element.
bool read_params(Tensor const* const p[9], Params* q);

struct Call {
  uint32_t B = 0, C1 = 0, D = 0, R0 = 0, Nc = 0, E = 0, N = 0;  // N box rows per batch
  uint64_t box_stride = 0;                                     // floats per batch of the boxes input
  int32_t M = 0;
  uint32_t S = 0, W = 0;  // slots per batch of the boxes output; W = min(S, M) written
  Params p;
  int32_t L = 0;
  uint32_t label_off = 0;
  bool shared = true, dense = false, keys = false;
  ScoreThreshold thr;
  uint32_t const* tab = nullptr;
  uint32_t const* cnt = nullptr;
  uint64_t tab_words = 0, cnt_words = 0;

  uint32_t row_of(NmsCandidate const& x) const {
    if (shared) return x.box;
    const uint64_t r = uint64_t{x.box} * Nc + static_cast<uint32_t>(x.cls);
    return r > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(r);
  }
  bool skipped(uint32_t c) const { return p.bg_keep == 0.0f && static_cast<int64_t>(c) == p.bg_label; }
  uint32_t count_row(uint32_t b) const { return p.selector == -1 ? b : static_cast<uint32_t>(p.selector); }
  uint32_t const* row(uint32_t b, uint32_t c) const { return tab + (uint64_t{b} * C1 + R0 + c) * D; }
  // The key form: 8-bit, compacted lists, keys that hold D and Nc, every class kept.
  template <ScoreKind K>
  bool key_form(uint32_t form_word) const {
    return K == ScoreKind::U8 && form_word == 0 && D <= 16383 && Nc <= 1023 && !(p.bg_keep == 0.0f);
  }
};

// The checks every op makes first, in order: M, the overlap threshold (its
// tensor holding a value), the parameters read, the feature counts, the
// per-class limit (a soft-NMS sigma is each op's own matter). Fills M, S, W,
// p, L, label_off and shared.
GraphStatus begin_call(Call& g, int32_t M, uint32_t S, Tensor const& iou, float* iou_value,
                       Tensor const* const params[9], size_t n_out_tail, size_t n_in_tail);

// The boxes and score-filter tables of a call: B, N, C1, D, R0, Nc, E, the
// form (dense or compacted, keys when `key_allowed`) and the threshold, each
// table holding the rows its batches read (the boxes only when
// `boxes_read`). 255 after the error line.
template <ScoreKind K>
GraphStatus read_tables(Call& g, Tensor const& boxes, Tensor const& table, Tensor const& counts, Tensor const& form,
                        Tensor const& thr, bool key_allowed, bool boxes_read = true);

// The list length of class c for batch b: through single precision for
// records, as an integer for keys; 0 for a negative count.
inline uint32_t list_count(Call const& g, uint32_t b, uint32_t c) {
  const uint32_t w = g.cnt[uint64_t{g.count_row(b)} * g.E + g.R0 + c];
  const int32_t n = g.keys ? static_cast<int32_t>(w)
                           : ops_int::truncated_int(static_cast<float>(static_cast<int32_t>(w)));
  return n < 0 ? 0u : static_cast<uint32_t>(n);
}

// Visits batch b's candidates in class order, then entry order:
// f(record, class, position, entry).
template <ScoreKind K, class F>
void gather(Call const& g, uint32_t b, F&& f) {
  for (uint32_t c = 0; c < g.Nc; ++c) {
    if (g.skipped(c)) continue;
    uint32_t const* row = g.row(b, c);
    if (g.dense) {
      for (uint32_t a = 0; a < g.D; ++a)
        if (passes<K>(row[a], g.thr)) f(make_record<K>(a, a, c, row[a]), c, a, row[a]);
    } else {
      const uint32_t n = list_count(g, b, c);
      for (uint32_t j = 0; j < n; ++j) f(make_record<K>(row[j] >> kBoxShift<K>, j, c, row[j]), c, j, row[j]);
    }
  }
}

// Every count within its row and every candidate's box row within the
// batch's boxes (when `boxes_addressed`); *most = the largest batch count.
template <ScoreKind K>
GraphStatus check_lists(Call const& g, bool boxes_addressed, uint64_t* most);

inline uint32_t make_key(uint32_t c, uint32_t j, uint32_t entry) { return (entry & 0xFF) << 24 | c << 14 | j; }

// Places n keys from `from` at `to`, level descending, stable.
void counting_sort_keys(uint32_t* to, uint32_t const* from, uint32_t n);

// Every fixed output holds B batches of what is written.
GraphStatus check_outputs(Call const& g, Tensor const& boxes_out, Tensor const& scores_out, Tensor const& labels,
                          Tensor const& count, unsigned score_bytes);

// Batch b's W slots, its count and its features.
template <ScoreKind K, bool FloatLabels>
void write_batch(Call const& g, uint32_t b, NmsCandidate const* kept, uint32_t k, float const* boxes,
                 Tensor& boxes_out, Tensor& scores_out, Tensor& labels, Tensor& count);
void copy_features(Call const& g, uint32_t b, NmsCandidate const* kept, uint32_t k, Vector<Tensor*> const& outs,
                   Vector<Tensor const*> const& ins);

template <class T>
inline uint32_t const* words_of(T const& t) {
  return static_cast<uint32_t const*>(const_cast<T&>(t).raw_data());
}
inline uint64_t storage_of(Tensor const& t) {
  return const_cast<Tensor&>(t).raw_data() == nullptr ? 0 : t.total_storage_elements();
}

}  // namespace trisk::nms_reg
