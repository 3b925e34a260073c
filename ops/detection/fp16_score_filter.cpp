// Float16 score filters (flat keys, scattered keys, keys through a sorting
// network) and the single-class NMS over scores sorted in advance. Operands
// whose elements the step would pass (keys, counts, row marks, selected
// triples, box indices) are checked first: such a call logs its line and
// returns 2 with nothing written.
#include "ops/detection/fp16_score_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "common/include/float16.h"
#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "kernels/include/search_sort.h"
#include "kernels/include/vector_scatter.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/detection/bbox_utils.h"

namespace {

// Reduces rows of half-precision scores to keyed lists of those above a threshold, and picks boxes
// greedily from a list that is already sorted. Both filter entry points are thin wrappers that
// choose a Kind from the type of the keys tensor and hand over to score_filter, which checks
// sizes, publishes the threshold it compares with, fills the keys and finally writes one mark per
// key row. The NMS entry stands apart: it walks scores and box indices in step, collects its picks
// in local vectors and touches its outputs only after the walk has ended without an error.
constexpr char kLogFile[] = "fp16_score_filter";
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// A tensor without a buffer counts as holding zero elements, so the size comparisons below refuse
// a null buffer along with a short one.
inline uint64_t stored(Tensor const& t) {
  return const_cast<Tensor&>(t).raw_data() == nullptr ? 0 : uint64_t{t.total_storage_elements()};
}
template <class T>
T* data_of(Tensor const& t) {
  return static_cast<T*>(const_cast<Tensor&>(t).raw_data());
}

// flat widens every score in place without testing it; scatter and network keep only the passing
// scores as index-and-score words and differ in how they pack them.
enum class Kind { flat, scatter, network };

// The threshold the filters compare with (t') and the shift of the scores
// (0 for none); -0 counts as +0, so that its pattern never lets a negative
// score or a masked lane pass.
struct Threshold {
  uint16_t t = 0, shift = 0;
};
// With vtcm false a negative or NaN threshold becomes 0. With vtcm true a negative threshold turns
// into a shift: for -0.25 the scores get 0.25 added and are compared with 0, so -0.125 becomes
// 0.125 and passes. The signed pattern comparison needs this, since it cannot order negative
// halves.
inline Threshold threshold_of(float t, bool vtcm) {
  Threshold r;
  if (!vtcm) {
    r.t = Float16(t > 0.0f ? t : 0.0f).bits();
  } else if (t < 0.0f) {
    r.shift = Float16(std::fabs(t)).bits();
    r.t = 0;
  } else {
    // Adding +0 turns -0 into +0 and leaves other ordinary values as they are.
    r.t = Float16(t + 0.0f).bits();
  }
  return r;
}

// Whether a (shifted) score pattern passes t' as signed 16-bit integers,
// NaN patterns included: those with the sign bit clear lie above every
// ordinary threshold and pass.
inline bool passes(uint16_t s, uint16_t t) { return static_cast<int16_t>(s) > static_cast<int16_t>(t); }

// Keys, counts, marks and the published threshold are outputs. The flat kind leaves the counts
// alone; the other two store one count per score row.
template <Kind K>
GraphStatus score_filter(Tensor& keys, Tensor& counts, Tensor& marks, Tensor& thr_out, Tensor const& scores,
                         Tensor const& thr) {
  if (!trisk::ops_int::holds_depth(thr, 1) || !trisk::ops_int::holds_depth(thr_out, 1)) {
    OPLOG_ERROR("ScoreFilter: a threshold tensor holds no value");
    return 2;
  }
  const dims4 sd = dims_of(scores), kd = dims_of(keys), md = dims_of(marks), cd = dims_of(counts);
  const uint32_t B = sd[1], R = sd[2], L = sd[3];
  const uint32_t Bk = kd[1], Rk = kd[2], W = kd[3];
  const uint64_t batch_words = uint64_t{Rk} * W;
  const uint64_t n_scores = uint64_t{B} * R * L;
  if (n_scores != 0 && stored(scores) < n_scores) {
    OPLOG_ERROR("ScoreFilter: the scores hold fewer than %u x %u x %u entries", B, R, L);
    return 2;
  }
  // In the flat kind batches start Rk * W words apart while rows inside a batch lie L words apart,
  // so only the last batch's R * L words have to fit behind the earlier batch strides.
  if constexpr (K == Kind::flat) {
    // The keys of every score, row after row at the scores' row length.
    if (n_scores != 0 && stored(keys) < (uint64_t{B} - 1) * batch_words + uint64_t{R} * L) {
      OPLOG_ERROR("ScoreFilter: the keys output cannot hold the %u x %u x %u scores", B, R, L);
      return 2;
    }
  } else {
    // Every batch's region is cleared, and a score row lands in its key row.
    if (B != 0 && (R > Rk || stored(keys) < uint64_t{B} * batch_words)) {
      OPLOG_ERROR("ScoreFilter: the keys output cannot hold %u batches of %u rows", B, R);
      return 2;
    }
    // Batches of counts are cd[3] words apart, and the last one needs only its R entries.
    if (B != 0 && R != 0 && stored(counts) < (uint64_t{B} - 1) * cd[3] + R) {
      OPLOG_ERROR("ScoreFilter: the counts output cannot hold %u batches of %u rows", B, R);
      return 2;
    }
  }
  // This is the offset of the last mark written, plus one. With Bk = 2, Rk = 3, md[2] = 3 and
  // md[3] = 4 it gives (3 + 2) * 4 + 1 = 21 elements.
  if (Bk != 0 && Rk != 0 && stored(marks) < ((uint64_t{Bk} - 1) * md[2] + Rk - 1) * md[3] + 1) {
    OPLOG_ERROR("ScoreFilter: the row marks cannot hold %u batches of %u rows", Bk, Rk);
    return 2;
  }
  float t;
  std::memcpy(&t, data_of<float>(thr), 4);
  const Threshold th = threshold_of(t, K != Kind::flat);
  *data_of<uint16_t>(thr_out) = th.t;

  uint16_t const* s = data_of<uint16_t>(scores);
  int32_t* kw = data_of<int32_t>(keys);
  if constexpr (K == Kind::flat) {
    for (uint32_t b = 0; b < B; ++b)
      for (uint32_t r = 0; r < R; ++r) {
        uint16_t const* row = s + (uint64_t{b} * R + r) * L;
        int32_t* dst = kw + b * batch_words + uint64_t{r} * L;
        // The pattern is sign-extended, not converted: 0xBC00 (-1.0) is stored as the integer
        // 0xFFFFBC00.
        for (uint32_t j = 0; j < L; ++j) dst[j] = static_cast<int16_t>(row[j]);
      }
  } else {
    int32_t* cw = data_of<int32_t>(counts);
    alignas(128) uint32_t key[64];
    alignas(128) uint32_t offs[64];
    alignas(128) uint32_t even[32], odd[32], sorted_even[32], sorted_odd[32];
    for (uint32_t b = 0; b < B; ++b) {
      int32_t* region = kw + b * batch_words;
      // Clearing all Rk rows leaves zero words behind each row's last key and in key rows that
      // have no score row.
      if (batch_words != 0) std::memset(region, 0, batch_words * 4);
      for (uint32_t r = 0; r < R; ++r) {
        uint16_t const* row = s + (uint64_t{b} * R + r) * L;
        int32_t* dst = region + uint64_t{r} * W;
        uint32_t count = 0;
        for (uint32_t j0 = 0; j0 < L; j0 += 64) {
          const uint32_t lanes = std::min(64u, L - j0);
          uint32_t n_pass = 0;
          // All 64 lanes are filled even in a short last block, because the kernels below take
          // full vectors. With L = 100 the second block has 36 real lanes and 28 masked ones.
          for (uint32_t j = 0; j < 64; ++j) {
            uint16_t v = j < lanes ? row[j0 + j] : 0;
            if (th.shift != 0 && j < lanes) v = trisk::ops_int::fp16::add(v, th.shift);
            const bool ok = j < lanes && passes(v, th.t);
            // The column goes in the upper half and the score, after any shift, in the lower.
            // Column 3 with score 1.0 (0x3C00) gives 0x00033C00. A passing score is above a
            // threshold of at least 0, so its key is nonzero and 0 can stand for an empty lane.
            key[j] = ok ? ((j0 + j) << 16) | v : 0;
            if constexpr (K == Kind::scatter) {
              // Position from the prefix count of the pass mask.
              offs[j] = ok ? (count + n_pass) * 4 : 0xFFFFFFFFu;
            }
            n_pass += ok;
          }
          // The scatter keeps the keys in column order: each offset is the number of passing lanes
          // before it, times four bytes. A failing lane carries an offset beyond the row instead.
          if constexpr (K == Kind::scatter) {
            // Lanes past the row's W words are dropped by the scatter.
            vscatter_w(dst, W * 4, offs, key, 64);
          } else {
            // Lanes are split by parity into two vectors of 32 words, the shape in which the sort
            // takes its input.
            for (uint32_t j = 0; j < 32; ++j) {
              even[j] = key[2 * j];
              odd[j] = key[2 * j + 1];
            }
            SarnVector ve, vo;
            std::memcpy(ve.bytes, even, 128);
            std::memcpy(vo.bytes, odd, 128);
            sarn_bitonic_sort_u32_fillzero(sorted_even, sorted_odd, 0, ve, vo);
            uint32_t n_odd = 0, n_even = 0;
            // The keys are counted before sorting, from the nonzero lanes. Taking the first n
            // words of each sorted group relies on the sort gathering the nonzero keys at the
            // front.
            for (uint32_t j = 0; j < 32; ++j) {
              n_odd += odd[j] != 0;
              n_even += even[j] != 0;
            }
            // Odd group first, then the even one, nothing at or past W.
            uint32_t pos = count;
            // Within a block the keys do not follow column order: if lanes 0 to 3 pass, those of
            // lanes 1 and 3 are stored ahead of those of lanes 0 and 2.
            for (uint32_t const* grp : {sorted_odd, sorted_even}) {
              const uint32_t n = grp == sorted_odd ? n_odd : n_even;
              const uint32_t room = pos < W ? W - pos : 0;
              const uint32_t put = std::min(n, room);
              if (put != 0) {
                SarnVector v0{}, v1{};
                std::memcpy(v0.bytes, grp, 128);
                sarn_store_vector_bytes(dst + pos, static_cast<int32_t>(put * 4), v0, v1);
              }
              // The position advances by the keys found, not by those stored, so that once the row
              // is full the room stays 0 for the following groups.
              pos += n;
            }
          }
          count += n_pass;
        }
        // This counts the passing scores, not the stored keys. With W = 4 and six passes the row
        // holds four keys and the count reads 6, so a reader has to limit it to W.
        cw[uint64_t{b} * cd[3] + r] = static_cast<int32_t>(count);
      }
    }
    // Runs once, after the scatters of all batches have been issued; the network kind issues none.
    if constexpr (K == Kind::scatter) vscatter_release(kw);
  }
  // Marks cover the key rows, Bk by Rk, rather than the score rows, and only the first element
  // along the depth is written.
  int32_t* mw = data_of<int32_t>(marks);
  for (uint32_t b = 0; b < Bk; ++b)
    for (uint32_t r = 0; r < Rk; ++r) mw[(uint64_t{b} * md[2] + r) * md[3]] = K == Kind::flat ? 1 : 0;
  return 0;
}

template <class OType>
constexpr bool kVtcmKeys = std::is_same_v<OType, Int32Tensor_TCM>;

}  // namespace

// The flat form (DDR keys) or the scatter form (VTCM keys).
template <class OType, class IType>
GraphStatus score_filter_impl_fp16(OType& keys, Int32Tensor& counts, Int32Tensor& marks, PlainFloat16Tensor& thr_out,
                                   IType const& scores, PlainFloatTensor const& thr) {
  constexpr Kind k = kVtcmKeys<OType> ? Kind::scatter : Kind::flat;
  return score_filter<k>(keys, counts, marks, thr_out, scores, thr);
}

// The flat form (DDR keys) or the sorting-network form (VTCM keys).
template <class OType, class IType, bool NON_TCM>
GraphStatus score_filter_fp16(OType& keys, Int32Tensor& counts, Int32Tensor& marks, PlainFloat16Tensor& thr_out,
                              IType const& scores, PlainFloatTensor const& thr) {
  constexpr Kind k = kVtcmKeys<OType> ? Kind::network : Kind::flat;
  return score_filter<k>(keys, counts, marks, thr_out, scores, thr);
}

// Greedy single-class NMS over scores sorted in advance with their box
// indices: up to m triples (0, 0, box), the count, the last triple repeated.
template <class OType>
GraphStatus nms_fp16_one_batch_cls(OType& selected, Int32Tensor& count, PlainFloatTensor const& boxes,
                                   PlainFloat16Tensor const& scores, Int32Tensor const& indices,
                                   Tensor const& iou_t, Tensor const& score_t, Int32Tensor const& max_out) {
  float iou = 0, sthr = 0;
  if (!trisk::ops_int::scalar_value(iou_t, &iou) || !trisk::ops_int::scalar_value(score_t, &sthr) ||
      !trisk::ops_int::holds_depth(max_out, 1) || !trisk::ops_int::holds_depth(count, 1)) {
    OPLOG_ERROR("nms_fp16_one_batch_cls: a parameter or the count holds no value");
    return 2;
  }
  // The limit passes through float, which rounds large values: 16777217 becomes 16777216. Zero and
  // negative limits give m = 0, which selects nothing.
  const float mf = static_cast<float>(*data_of<int32_t>(max_out));
  const uint32_t m = mf > 0.0f ? (mf >= 4294967296.0f ? UINT32_MAX : static_cast<uint32_t>(mf)) : 0;
  // m triples must fit the selected output.
  if (stored(selected) < uint64_t{m} * 3) {
    OPLOG_ERROR("nms_fp16_one_batch_cls: %u selections do not fit the selected output", m);
    return 2;
  }
  const uint32_t N = dims_of(boxes)[2];
  if (N != 0 && m != 0 && (stored(boxes) < uint64_t{N} * 4 || stored(scores) < N || stored(indices) < N)) {
    OPLOG_ERROR("nms_fp16_one_batch_cls: boxes, scores or indices hold fewer than %u entries", N);
    return 2;
  }
  std::vector<trisk::nms::NormBox> kept;
  std::vector<int32_t> picked;
  try {
    // At most min(m, N) boxes can be kept, so after these reservations the loop does not allocate
    // and running out of memory can only happen here.
    kept.reserve(std::min(m, N));
    picked.reserve(std::min(m, N));
  } catch (std::bad_alloc const&) {
    OPLOG_ERROR("nms_fp16_one_batch_cls: no memory for %u boxes", m);
    return 2;
  }
  float const* bx = data_of<float>(boxes);
  uint16_t const* sc = data_of<uint16_t>(scores);
  int32_t const* ix = data_of<int32_t>(indices);
  for (uint32_t k = 0; k < N && picked.size() < m; ++k) {
    const float s = static_cast<float>(Float16::from_bits(sc[k]));
    // Scores come in descending order, so the first one below the threshold ends the walk. A score
    // equal to the threshold still takes part.
    if (s < sthr) break;
    const int32_t i = ix[k];
    // Only indices the walk reaches are checked. Since picks are still held in the vectors,
    // returning here leaves both outputs unwritten.
    if (i < 0 || static_cast<uint32_t>(i) >= N) {
      OPLOG_ERROR("nms_fp16_one_batch_cls: box index %d of score %u is not below %u", i, k, N);
      return 2;
    }
    const trisk::nms::NormBox xb = trisk::nms::normalise_box(bx + 4 * uint64_t{static_cast<uint32_t>(i)});
    bool suppressed = false;
    // The scan starts from the latest kept box, and a single overlap hit is enough to drop the
    // candidate.
    for (size_t j = kept.size(); j-- > 0;)
      if (trisk::nms::box_suppresses(xb, kept[j], iou)) {
        suppressed = true;
        break;
      }
    if (suppressed) continue;
    kept.push_back(xb);
    picked.push_back(i);
  }
  int32_t* out = data_of<int32_t>(selected);
  // Clearing supplies the two leading zeros of every triple, so only the third column is filled
  // afterwards.
  if (m != 0) vmemset_h(out, 0, static_cast<int32_t>(uint64_t{m} * 12));
  const uint32_t n = static_cast<uint32_t>(picked.size());
  for (uint32_t r = 0; r < n; ++r) out[3 * r + 2] = picked[r];
  // With m = 4 and picks 7 and 2 the third column reads 7, 2, 2, 2 and the count is 2. Without a
  // pick there is nothing to repeat and the rows stay zero.
  if (n != 0)
    for (uint32_t r = n; r < m; ++r) out[3 * uint64_t{r} + 2] = picked[n - 1];
  *data_of<int32_t>(count) = static_cast<int32_t>(n);
  return 0;
}

namespace {
using I = Int32Tensor;
using IT = Int32Tensor_TCM;
using FE = PlainFloat16Tensor;
using FET = PlainFloat16Tensor_TCM;
}  // namespace

template GraphStatus score_filter_impl_fp16<I, FE>(I&, Int32Tensor&, Int32Tensor&, PlainFloat16Tensor&, FE const&,
                                                   PlainFloatTensor const&);
template GraphStatus score_filter_impl_fp16<IT, FET>(IT&, Int32Tensor&, Int32Tensor&, PlainFloat16Tensor&, FET const&,
                                                     PlainFloatTensor const&);
template GraphStatus score_filter_impl_fp16<IT, FE>(IT&, Int32Tensor&, Int32Tensor&, PlainFloat16Tensor&, FE const&,
                                                    PlainFloatTensor const&);
template GraphStatus score_filter_fp16<IT, FET, true>(IT&, Int32Tensor&, Int32Tensor&, PlainFloat16Tensor&,
                                                      FET const&, PlainFloatTensor const&);
template GraphStatus nms_fp16_one_batch_cls<I>(I&, Int32Tensor&, PlainFloatTensor const&, PlainFloat16Tensor const&,
                                               Int32Tensor const&, Tensor const&, Tensor const&, Int32Tensor const&);

// The first two names lead to the flat or scatter kind; the sorting network is reached only
// through the last filter name, and only with keys in TCM.
ZP_REGISTER_OPS(trisk::op<"q::ScoreFilter", &score_filter_impl_fp16<I, FE>>,
                trisk::op<"q::ScoreFilter", &score_filter_impl_fp16<IT, FET>>,
                trisk::op<"q::ScoreFilter.tcm", &score_filter_impl_fp16<IT, FE>>,
                trisk::op<"q::ScoreFilter.tcm", &score_filter_impl_fp16<IT, FET>>,
                trisk::op<"q::ScoreFilter.non.tcm", &score_filter_fp16<I, FE, true>>,
                trisk::op<"q::ScoreFilter.non.tcm", &score_filter_fp16<IT, FET, true>>,
                trisk::op<"q::nms_fp16_one_batch_cls", &nms_fp16_one_batch_cls<I>>);
