// The common half of the regular NMS ops over score filter tables.
#include "ops/detection/nms_regular.h"

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/variadic_op.h"

namespace {
// Sets up, checks and finishes a call of the regular NMS ops around their suppression step.
// begin_call fills the parameters and slot counts of a Call; read_tables comes second because it
// reads g.p, and adds the table geometry and pointers. check_lists then walks the same lists that
// gather visits, and check_outputs covers the slots that write_batch fills. gather and write_batch
// index memory without bounds checks of their own, so they rely on these checks having passed.
constexpr char kLogFile[] = "non_max_supression.cc";
}  // namespace

namespace trisk::nms_reg {

using ops_int::dims4;
using ops_int::dims_of;
using ops_int::truncated_int;

// All nine values are read before the first is stored, so a null or empty tensor leaves *q
// untouched.
bool read_params(Tensor const* const p[9], Params* q) {
  float v[9];
  for (unsigned i = 0; i < 9; ++i)
    if (p[i] == nullptr || !ops_int::scalar_value(*p[i], &v[i])) return false;
  q->limit = truncated_int(v[0]);
  q->label_switch = truncated_int(v[1]);
  q->bg_label = truncated_int(v[2]);
  q->bg_keep = v[3];
  q->shared = v[4];
  q->eta = v[5];
  q->sigma = v[6];
  q->r0 = truncated_int(v[7]);
  q->selector = truncated_int(v[8]);
  return true;
}

GraphStatus begin_call(Call& g, int32_t M, uint32_t S, Tensor const& iou, float* iou_value,
                       Tensor const* const params[9], size_t n_out_tail, size_t n_in_tail) {
  float t = 0.0f;
  const bool have_iou = ops_int::holds_depth(iou, 1);
  if (have_iou) std::memcpy(&t, words_of(iou), 4);
  // A negative M or threshold is reported ahead of an empty threshold or parameter tensor. The
  // limit is not read yet, so 0, 0 and 1 stand in for the feature counts and the limit.
  if (M < 0 || (have_iou && t < 0.0f)) return nms::check_regular_params(M, t, 0, 0, 1);
  if (!have_iou) {
    OPLOG_ERROR("the overlap threshold tensor holds no value");
    return 255;
  }
  if (!read_params(params, &g.p)) {
    OPLOG_ERROR("a parameter tensor holds no value");
    return 255;
  }
  // The full check needs the limit, so it follows read_params. If it fails, g.p is already filled
  // but *iou_value, M, S and W are not.
  const GraphStatus s = nms::check_regular_params(M, t, static_cast<uint32_t>(n_out_tail),
                                                  static_cast<uint32_t>(n_in_tail), g.p.limit);
  if (s != 0) return s;
  *iou_value = t;
  g.M = M;
  g.S = S;
  // M is known to be non-negative here, so the cast keeps its value: M = 100 with S = 64 gives W =
  // 64.
  g.W = static_cast<uint32_t>(M) < S ? static_cast<uint32_t>(M) : S;
  // A limit of -1 means no limit of its own and becomes S, capped so that it still fits the signed
  // L.
  const uint32_t lim_s = S > INT32_MAX ? INT32_MAX : S;
  g.L = g.p.limit == -1 ? static_cast<int32_t>(lim_s) : g.p.limit;
  // With the switch at 0, labels count from the class after the background: bg_label 0 gives
  // offset 1, so class 1 is written as label 0. A bg_label of -1 wraps to offset 0.
  g.label_off = g.p.label_switch == 0 ? static_cast<uint32_t>(g.p.bg_label) + 1u : 0u;
  g.shared = !(g.p.shared == 0.0f);
  return 0;
}

template <ScoreKind K>
GraphStatus read_tables(Call& g, Tensor const& boxes, Tensor const& table, Tensor const& counts, Tensor const& form,
                        Tensor const& thr, bool key_allowed, bool boxes_read) {
  const dims4 bd = dims_of(boxes), td = dims_of(table), cd = dims_of(counts);
  g.B = bd[1];
  g.box_stride = uint64_t{bd[2]} * bd[3];
  g.N = static_cast<uint32_t>(g.box_stride / 4);
  g.C1 = td[2];
  g.D = td[3];
  g.E = cd[3];
  // r0 equal to C1 is accepted and leaves Nc = 0, a call without classes.
  if (g.p.r0 < 0 || static_cast<uint32_t>(g.p.r0) > g.C1) {
    OPLOG_ERROR("first class row %d lies outside the %u rows of the score entry table", g.p.r0, g.C1);
    return 255;
  }
  g.R0 = static_cast<uint32_t>(g.p.r0);
  g.Nc = g.C1 - g.R0;
  if (!ops_int::holds_depth(form, 1) || !read_threshold<K>(thr, &g.thr)) {
    OPLOG_ERROR("the table form word or the score threshold holds no value");
    return 255;
  }
  const uint32_t fw = words_of(form)[0];
  g.dense = fw != 0;
  // key_form reads D and Nc, so both must be set before this line.
  g.keys = key_allowed && g.template key_form<K>(fw);
  g.tab = words_of(table);
  g.cnt = words_of(counts);
  g.tab_words = storage_of(table);
  g.cnt_words = storage_of(counts);
  // Leaving here for zero batches also keeps the B - 1 below from wrapping.
  if (g.B == 0) return 0;
  if (boxes_read && storage_of(boxes) < uint64_t{g.B} * g.box_stride) {
    OPLOG_ERROR("the boxes input does not hold %u batches of %llu floats", g.B,
                static_cast<unsigned long long>(g.box_stride));
    return 255;
  }
  if (g.Nc == 0) return 0;
  if (g.tab_words < uint64_t{g.B} * g.C1 * g.D) {
    OPLOG_ERROR("the score entry table does not hold %u batches of %u rows of %u entries", g.B, g.C1, g.D);
    return 255;
  }
  if (!g.dense) {
    if (g.p.selector < -1) {
      OPLOG_ERROR("candidate row selector %d names no row", g.p.selector);
      return 255;
    }
    // The highest counts row that is read: the last batch's own row, or the one selected row that
    // all batches share. With B = 2, E = 80, R0 = 1 and Nc = 79 the table needs 1 * 80 + 1 + 79 =
    // 160 elements.
    const uint64_t last = g.p.selector == -1 ? g.B - 1 : static_cast<uint32_t>(g.p.selector);
    if (g.cnt_words < last * g.E + g.R0 + g.Nc) {
      OPLOG_ERROR("the entry counts table has no row %llu of %u classes from column %u",
                  static_cast<unsigned long long>(last), g.Nc, g.R0);
      return 255;
    }
  }
  return 0;
}

template <ScoreKind K>
GraphStatus check_lists(Call const& g, bool boxes_addressed, uint64_t* most) {
  *most = 0;
  if (g.Nc == 0) return 0;
  for (uint32_t b = 0; b < g.B; ++b) {
    // Counts are checked before gather runs, because a count above D would make it read into the
    // next row. Skipped classes are left out here as gather skips them too.
    if (!g.dense)
      for (uint32_t c = 0; c < g.Nc; ++c) {
        if (g.skipped(c)) continue;
        const uint32_t n = list_count(g, b, c);
        if (n > g.D) {
          OPLOG_ERROR("count %u of class %u for batch %u exceeds the %u entries of its row", n, c, b, g.D);
          return 255;
        }
      }
    uint64_t n = 0;
    bool bad = false;
    uint32_t bad_row = 0, bad_cls = 0;
    // The visit cannot stop early, so the first bad row is remembered for the error line. row_of
    // saturates at UINT32_MAX, which is at or above any N, so an overflowing row is caught as
    // well.
    gather<K>(g, b, [&](NmsCandidate const& r, uint32_t c, uint32_t, uint32_t) {
      ++n;
      if (boxes_addressed && !bad && g.row_of(r) >= g.N) {
        bad = true;
        bad_row = g.row_of(r);
        bad_cls = c;
      }
    });
    if (bad) {
      OPLOG_ERROR("box row %u of class %u in batch %u is past the %u box rows", bad_row, bad_cls, b, g.N);
      return 255;
    }
    if (n > *most) *most = n;
  }
  return 0;
}

void counting_sort_keys(uint32_t* to, uint32_t const* from, uint32_t n) {
  alignas(128) uint32_t hist[288] = {};
  // Level v is counted at 256 - v, one place after its own slot 255 - v. After the prefix sum,
  // slot 255 - v holds the number of keys with a higher level, which is where level v starts.
  for (uint32_t i = 0; i < n; ++i) ++hist[256 - (from[i] >> 24)];
  for (unsigned i = 1; i < 288; ++i) hist[i] += hist[i - 1];
  // Levels 7, 200, 7 start at 1, 0, 1 and land in places 1, 0, 2. Reading forward keeps equal
  // levels in input order. The two arrays must not overlap.
  for (uint32_t i = 0; i < n; ++i) to[hist[255 - (from[i] >> 24)]++] = from[i];
}

GraphStatus check_outputs(Call const& g, Tensor const& boxes_out, Tensor const& scores_out, Tensor const& labels,
                          Tensor const& count, unsigned) {
  if (g.B == 0) return 0;
  const dims4 od = dims_of(boxes_out);
  const uint64_t stride = uint64_t{od[2]} * od[3];
  const uint64_t last = uint64_t{g.B - 1};
  // Batches are spaced by the full stride, but the last one needs just its W slots: B = 3, M = 100
  // and W = 64 need 2 * 100 + 64 = 264 scores.
  if (stride < 4 * uint64_t{g.W} || storage_of(boxes_out) < last * stride + 4 * uint64_t{g.W} ||
      storage_of(scores_out) < last * static_cast<uint32_t>(g.M) + g.W ||
      storage_of(labels) < last * static_cast<uint32_t>(g.M) + g.W || storage_of(count) < g.B) {
    OPLOG_ERROR("the outputs do not hold %u batches of %u detections", g.B, g.W);
    return 255;
  }
  return 0;
}

template <ScoreKind K, bool FloatLabels>
void write_batch(Call const& g, uint32_t b, NmsCandidate const* kept, uint32_t k, float const* boxes,
                 Tensor& boxes_out, Tensor& scores_out, Tensor& labels, Tensor& count) {
  const dims4 od = dims_of(boxes_out);
  float* bo = static_cast<float*>(boxes_out.raw_data()) + uint64_t{b} * od[2] * od[3];
  const uint64_t base = uint64_t{b} * static_cast<uint32_t>(g.M);
  auto* so = static_cast<uint8_t*>(scores_out.raw_data());
  constexpr unsigned sb = K == ScoreKind::U8 ? 1 : K == ScoreKind::F32 ? 4 : 2;
  auto* lo = static_cast<uint32_t*>(labels.raw_data());
  for (uint32_t j = 0; j < g.W; ++j) {
    uint32_t label = 0;
    // Slots from k up to W are zeroed, label included. Label 0 can also be a real class, so
    // readers must go by the count.
    if (j < k) {
      std::memcpy(bo + 4 * uint64_t{j}, boxes + 4 * uint64_t{g.row_of(kept[j])}, 16);
      std::memcpy(so + (base + j) * sb, kept[j].score, sb);
      // The subtraction wraps for classes below the offset: class 0 with offset 1 gives
      // 0xFFFFFFFF, which is -1 as a signed label. The float form casts to int32_t first so that
      // it gives -1.0 too.
      label = static_cast<uint32_t>(kept[j].cls) - g.label_off;
    } else {
      std::memset(bo + 4 * uint64_t{j}, 0, 16);
      std::memset(so + (base + j) * sb, 0, sb);
    }
    if constexpr (FloatLabels) {
      const float f = static_cast<float>(static_cast<int32_t>(label));
      std::memcpy(lo + base + j, &f, 4);
    } else {
      lo[base + j] = label;
    }
  }
  auto* co = static_cast<uint32_t*>(count.raw_data());
  if constexpr (FloatLabels) {
    const float f = static_cast<float>(k);
    std::memcpy(co + b, &f, 4);
  } else {
    co[b] = k;
  }
}

void copy_features(Call const& g, uint32_t b, NmsCandidate const* kept, uint32_t k, Vector<Tensor*> const& outs,
                   Vector<Tensor const*> const& ins) {
  // Outputs and inputs pair up by position; a surplus on either side, or a pair with a null, is
  // passed over.
  const size_t pairs = outs.size() < ins.size() ? outs.size() : ins.size();
  for (size_t f = 0; f < pairs; ++f) {
    Tensor* o = outs[f];
    Tensor const* i = ins[f];
    if (o == nullptr || i == nullptr) continue;
    nms::gather_selected_features(&o, 1, &i, 1, kept, k, g.S, b, [&g](NmsCandidate const& x) { return g.row_of(x); });
  }
}

// The templates are defined in this file but just declared in the header, so each score kind has
// to be instantiated here for the ops to link.
#define ZP_NMS_REG_KIND(K)                                                                                     \
  template GraphStatus read_tables<K>(Call&, Tensor const&, Tensor const&, Tensor const&, Tensor const&,      \
                                      Tensor const&, bool, bool);                                               \
  template GraphStatus check_lists<K>(Call const&, bool, uint64_t*);                                          \
  template void write_batch<K, false>(Call const&, uint32_t, NmsCandidate const*, uint32_t, float const*,     \
                                      Tensor&, Tensor&, Tensor&, Tensor&);                                    \
  template void write_batch<K, true>(Call const&, uint32_t, NmsCandidate const*, uint32_t, float const*,      \
                                     Tensor&, Tensor&, Tensor&, Tensor&);
ZP_NMS_REG_KIND(ScoreKind::U8)
ZP_NMS_REG_KIND(ScoreKind::U16)
ZP_NMS_REG_KIND(ScoreKind::F32)
ZP_NMS_REG_KIND(ScoreKind::F16)
#undef ZP_NMS_REG_KIND

}  // namespace trisk::nms_reg
