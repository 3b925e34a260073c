#pragma once
// What every regular NMS op shares: the candidate record and its order, the
// box geometry and overlap test, the adaptive threshold and the greedy
// class-aware selection. All float arithmetic rounds each operation on its
// own; the overlap ratio is never formed, so nothing is divided.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "float16.h"
#include "engine/graph/ops/op_log.h"

namespace trisk::nms {

// A candidate detection. The score field holds the score in the scores'
// own encoding (u8 level in byte 12, u16 level or float16 bits in bytes
// 12-13, float32 in bytes 12-15); unused bytes are copied along.
struct NmsCandidate {
  uint32_t box;
  uint32_t pos;
  int32_t cls;
  uint8_t score[4];
};
static_assert(sizeof(NmsCandidate) == 16);
static_assert(offsetof(NmsCandidate, box) == 0);
static_assert(offsetof(NmsCandidate, pos) == 4);
static_assert(offsetof(NmsCandidate, cls) == 8);
static_assert(offsetof(NmsCandidate, score) == 12);

enum class ScoreKind { U8, U16, F16, F32 };

template <ScoreKind K>
struct ScoreOf;
template <>
struct ScoreOf<ScoreKind::U8> {
  using type = uint32_t;
  static type get(NmsCandidate const& c) { return c.score[0]; }
  static void set(NmsCandidate& c, uint8_t v) { c.score[0] = v; }
};
template <>
struct ScoreOf<ScoreKind::U16> {
  using type = uint32_t;
  static type get(NmsCandidate const& c) { return uint32_t{c.score[0]} | uint32_t{c.score[1]} << 8; }
  static void set(NmsCandidate& c, uint16_t v) { std::memcpy(c.score, &v, 2); }
};
template <>
struct ScoreOf<ScoreKind::F16> {
  using type = float;
  static type get(NmsCandidate const& c) {
    uint16_t b;
    std::memcpy(&b, c.score, 2);
    return static_cast<float>(Float16::from_bits(b));
  }
  static void set(NmsCandidate& c, uint16_t bits) { std::memcpy(c.score, &bits, 2); }
};
template <>
struct ScoreOf<ScoreKind::F32> {
  using type = float;
  static type get(NmsCandidate const& c) {
    float f;
    std::memcpy(&f, c.score, 4);
    return f;
  }
  static void set(NmsCandidate& c, float f) { std::memcpy(c.score, &f, 4); }
};

// a before b: the greater score first; when neither is greater (equal,
// either a NaN) the smaller class first.
template <ScoreKind K>
inline bool candidate_order(NmsCandidate const& a, NmsCandidate const& b) {
  const auto sa = ScoreOf<K>::get(a), sb = ScoreOf<K>::get(b);
  if (sa > sb) return true;
  if (sb > sa) return false;
  return a.cls < b.cls;
}

// IEEE minNum / maxNum: a NaN operand yields the other; of the zeros min
// takes -0 and max +0.
inline float min_num(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
inline float max_num(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

struct NormBox {
  float lo0, hi0, lo1, hi1, area;
};

// Kept out of line of any fused multiply-add: each product is stored before
// it is used in a sum.
inline float rounded_product(float a, float b) {
  volatile float p = a * b;
  return p;
}

inline NormBox normalise_box(float const* p) {
  NormBox n;
  n.lo0 = min_num(p[0], p[2]);
  n.hi0 = max_num(p[0], p[2]);
  n.lo1 = min_num(p[1], p[3]);
  n.hi1 = max_num(p[1], p[3]);
  n.area = rounded_product(n.hi0 - n.lo0, n.hi1 - n.lo1);
  return n;
}

// Whether kept box k suppresses candidate c: inter > threshold · union.
// Touching edges, empty boxes and NaN comparisons never suppress.
inline bool box_suppresses(NormBox const& c, NormBox const& k, float threshold) {
  const float ilo0 = max_num(c.lo0, k.lo0), ihi0 = min_num(c.hi0, k.hi0);
  if (!(ilo0 < ihi0)) return false;
  const float ilo1 = max_num(c.lo1, k.lo1), ihi1 = min_num(c.hi1, k.hi1);
  if (!(ilo1 < ihi1)) return false;
  if (!(c.area > 0.0f) || !(k.area > 0.0f)) return false;
  const float inter = rounded_product(ihi0 - ilo0, ihi1 - ilo1);
  const float uni = (c.area + k.area) - inter;
  return inter > rounded_product(threshold, uni);
}
inline bool box_suppresses(float const* candidate_box, float const* kept_box, float threshold) {
  return box_suppresses(normalise_box(candidate_box), normalise_box(kept_box), threshold);
}

inline float adapt_threshold(float threshold, float eta) {
  if (eta < 1.0f && threshold > 0.5f) return rounded_product(threshold, eta);
  return threshold;
}

// A batch's boxes: box row r at boxes + 4·r, rows below `rows`.
struct BoxRows {
  float const* boxes;
  uint32_t rows;
  float const* row(uint32_t r) const { return boxes + 4 * size_t{r}; }
};

// Greedy class-aware selection over candidates sorted by candidate_order,
// candidate i being get(i) (a record array, or keys resolved as they are
// examined). `kept` has room for max(max_detections, 0) records and
// `class_counters` for class_count counters. Candidates whose class is
// outside [0, class_count) or whose box row is outside the boxes are passed
// over. Returns the number kept.
template <class Get, class RowOf>
uint32_t select_regular_from(Get&& get, uint32_t count, BoxRows const& boxes, float threshold, float eta,
                             int32_t per_class_limit, int32_t max_detections, uint32_t class_count, RowOf&& row_of,
                             NmsCandidate* kept, int32_t* class_counters) {
  if (max_detections <= 0) return 0;
  for (uint32_t c = 0; c < class_count; ++c) class_counters[c] = 0;
  const uint32_t limit = static_cast<uint32_t>(max_detections);
  float working = threshold;
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const NmsCandidate x = get(i);
    if (x.cls < 0 || static_cast<uint32_t>(x.cls) >= class_count) continue;
    if (class_counters[x.cls] == per_class_limit) continue;
    const uint32_t xr = row_of(x);
    if (xr >= boxes.rows) continue;
    const NormBox xb = normalise_box(boxes.row(xr));
    bool dropped = false;
    for (uint32_t j = n; j-- > 0;) {
      NmsCandidate const& k = kept[j];
      if (k.cls != x.cls) continue;
      if (box_suppresses(xb, normalise_box(boxes.row(row_of(k))), working)) {
        dropped = true;
        break;
      }
      working = adapt_threshold(working, eta);
    }
    if (dropped) continue;
    kept[n++] = x;
    ++class_counters[x.cls];
    if (n == limit) break;
  }
  return n;
}

template <class RowOf>
uint32_t select_regular(NmsCandidate const* candidates, uint32_t count, BoxRows const& boxes, float threshold,
                        float eta, int32_t per_class_limit, int32_t max_detections, uint32_t class_count,
                        RowOf&& row_of, NmsCandidate* kept, int32_t* class_counters) {
  return select_regular_from([candidates](uint32_t i) { return candidates[i]; }, count, boxes, threshold, eta,
                             per_class_limit, max_detections, class_count, row_of, kept, class_counters);
}

// Soft NMS is not offered: a sigma above 0 logs the refusal and gives true.
inline bool refuses_soft_nms(float sigma) {
  if (!(sigma > 0.0f)) return false;
  static constexpr char kLogFile[] = "bbox_utils.h";
  OPLOG_ERROR("Currently do not support soft nms");
  return true;
}

}  // namespace trisk::nms
