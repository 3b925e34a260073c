// Box utilities of the regular NMS ops: the overlap test on a table of
// geometries (touching, empty, reversed, NaN, exact equality, a case a fused
// multiply-add would decide the other way), the threshold sequence, the
// greedy selection against an independent reference, the candidate order,
// the parameter checks with their lines, and the feature copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/detection/bbox_utils.h"
#include "ops/detection/non_max_supression.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace bbox_utils_test {
namespace {

using trisk::nms::adapt_threshold;
using trisk::nms::box_suppresses;
using trisk::nms::BoxRows;
using trisk::nms::candidate_order;
using trisk::nms::NmsCandidate;
using trisk::nms::ScoreKind;
using trisk::nms::select_regular;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Four floats and nothing else: run_select passes boxes[0].p as the start of a flat array, so an
// extra field here would shift each later row. p[0] and p[2] are the edges on axis 0, p[1] and
// p[3] those on axis 1, in either order.
struct Box {
  float p[4];
};

// c is the candidate and k the kept box, in the argument order of box_suppresses; t is the
// threshold.
struct OverlapCase {
  const char* what;
  Box c, k;
  float t;
  bool want;
};

TEST(BoxOverlap, TheGeometryTable) {
  // The comparison is strict, inter > t·union, so touching boxes fail even at t 0 (0 > 0) and
  // identical ones fail at t 1 (4 > 4). The two rows near one third differ by one float step:
  // 0.3333333f lies just under 1/3, so its product with union 6 stays below 2 and the box is
  // suppressed, while 2.0f / 6.0f lies just above and its product rounds to exactly 2, which is
  // not exceeded.
  const std::vector<OverlapCase> cases = {
      {"identical, t 0.5", {{0, 0, 2, 2}}, {{0, 0, 2, 2}}, 0.5f, true},
      {"identical, t just below 1", {{0, 0, 2, 2}}, {{0, 0, 2, 2}}, 0.99f, true},
      {"identical, t 1 (inter == union)", {{0, 0, 2, 2}}, {{0, 0, 2, 2}}, 1.0f, false},
      {"identical, t 1.5", {{0, 0, 2, 2}}, {{0, 0, 2, 2}}, 1.5f, false},
      {"touching on axis 0", {{0, 0, 1, 1}}, {{1, 0, 2, 1}}, 0.0f, false},
      {"touching on axis 1", {{0, 0, 1, 1}}, {{0, 1, 1, 2}}, 0.0f, false},
      {"disjoint", {{0, 0, 1, 1}}, {{5, 5, 6, 6}}, 0.0f, false},
      {"zero-width candidate inside", {{1, 0, 1, 2}}, {{0, 0, 2, 2}}, 0.0f, false},
      {"zero-height kept", {{0, 0, 2, 2}}, {{0, 1, 2, 1}}, 0.0f, false},
      {"reversed candidate edges", {{2, 2, 0, 0}}, {{0, 0, 2, 2}}, 0.5f, true},
      {"reversed kept edges, half overlap", {{0, 0, 2, 2}}, {{2, 2, 1, 0}}, 0.3f, true},
      {"half overlap: inter 2, union 6, t 1/3 exact", {{0, 0, 2, 2}}, {{1, 0, 3, 2}}, 0.3333333f, true},
      {"half overlap below t", {{0, 0, 2, 2}}, {{1, 0, 3, 2}}, 0.34f, false},
      {"t·union rounds to inter", {{0, 0, 4, 1}}, {{2, 0, 6, 1}}, 2.0f / 6.0f, false},
      {"NaN edge in the candidate takes the other edge", {{0, 0, kNaN, 2}}, {{0, 0, 2, 2}}, 0.5f, false},
      {"NaN threshold", {{0, 0, 2, 2}}, {{0, 0, 2, 2}}, kNaN, false},
      {"negative threshold, overlapping", {{0, 0, 2, 2}}, {{1, 1, 3, 3}}, -1.0f, true},
      {"signed zeros", {{-0.0f, -0.0f, 1, 1}}, {{0.0f, 0.0f, 1, 1}}, 0.9f, true},
  };
  for (auto const& c : cases) EXPECT_EQ(box_suppresses(c.c.p, c.k.p, c.t), c.want) << c.what;
}

// minNum / maxNum: a NaN edge is replaced by the other edge, so the box
// degenerates to zero width and neither suppresses nor is suppressed.
TEST(BoxOverlap, NormalisationMinNumAndSignedZeros) {
  using trisk::nms::max_num;
  using trisk::nms::min_num;
  EXPECT_EQ(min_num(kNaN, 3.0f), 3.0f);
  EXPECT_EQ(max_num(3.0f, kNaN), 3.0f);
  // Signs are read with signbit because -0 == +0 would satisfy EXPECT_EQ either way. Both argument
  // orders are tried, since a plain a < b ? a : b returns a different zero when the arguments are
  // swapped.
  EXPECT_TRUE(std::signbit(min_num(0.0f, -0.0f)));
  EXPECT_TRUE(std::signbit(min_num(-0.0f, 0.0f)));
  EXPECT_FALSE(std::signbit(max_num(-0.0f, 0.0f)));
  EXPECT_FALSE(std::signbit(max_num(0.0f, -0.0f)));
  // Axis 0 has a NaN and a 2, so both edges become 2 and the area is 0 × 2 = 0 instead of NaN.
  const float nb[4] = {kNaN, 0, 2, 2};
  const auto n = trisk::nms::normalise_box(nb);
  EXPECT_EQ(n.lo0, 2.0f);
  EXPECT_EQ(n.hi0, 2.0f);
  EXPECT_EQ(n.area, 0.0f);
}

// union = (ca + ka) - inter with every operation rounded; a fused
// (ca + ka) - x·y keeps the product's low bits and flips this comparison.
TEST(BoxOverlap, NoFusedMultiplyAdd) {
  // The fixed seed makes a run repeatable, but the standard leaves the algorithm of
  // uniform_real_distribution to the library, so the test searches for telling cases instead of
  // listing them.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  unsigned discriminating = 0;
  for (int it = 0; it < 200000 && discriminating < 20; ++it) {
    // One corner of c is the origin, the low edges of k are below 1 and the high edges of both are
    // at least 1, so x and y are positive and the boxes overlap.
    const float c[4] = {0, 0, 1 + u(rng), 1 + u(rng)};
    const float k[4] = {u(rng), u(rng), 1 + u(rng), 1 + u(rng)};
    const float x = std::min(c[2], k[2]) - std::max(c[0], k[0]);
    const float y = std::min(c[3], k[3]) - std::max(c[1], k[1]);
    // volatile forces each step to be stored as a float; without it the compiler could contract
    // the product and the sum into one fused operation, and the expected value would itself be
    // fused.
    volatile float ca = c[2] * c[3];
    volatile float ka = (k[2] - k[0]) * (k[3] - k[1]);
    volatile float inter = x * y;
    volatile float s = ca + ka;
    volatile float uni = s - inter;
    // Taking the ratio itself as threshold puts t·union on inter or a rounding step away, so the
    // last bit of the union decides the comparison.
    const float t = inter / uni;
    volatile float tu = t * uni;
    const bool rounded = inter > tu;
    // This is s - x·y with a single rounding, the value a contracted expression would give. The
    // fma with 0 on the next line is just the rounded product.
    const float fused_uni = std::fma(-x, y, s);
    const bool fused = inter > std::fma(t, fused_uni, 0.0f);
    // Where both ways agree the case says nothing about fusing, so it is not counted.
    if (rounded == fused) continue;
    ++discriminating;
    EXPECT_EQ(box_suppresses(c, k, t), rounded) << "case " << it;
  }
  // Without this the test would pass even if the search had found no case to check.
  EXPECT_GT(discriminating, 0u);
}

TEST(AdaptiveThreshold, EtaSequenceAndItsGuards) {
  float t = 0.7f;
  // 0.7 × 0.8 = 0.56 and 0.56 × 0.8 = 0.448; from there the threshold is no longer above 0.5 and
  // stays put.
  const float want[] = {0.56f, 0.448f, 0.448f, 0.448f};
  for (float w : want) {
    t = adapt_threshold(t, 0.8f);
    EXPECT_FLOAT_EQ(t, w);
  }
  EXPECT_EQ(adapt_threshold(0.7f, 1.0f), 0.7f);
  EXPECT_EQ(adapt_threshold(0.5f, 0.5f), 0.5f);  // not above 0.5
  // A NaN eta leaves the threshold as it was, and a NaN threshold stays NaN, as both guards are
  // comparisons that NaN fails.
  EXPECT_EQ(adapt_threshold(0.7f, kNaN), 0.7f);
  EXPECT_TRUE(std::isnan(adapt_threshold(kNaN, 0.5f)));
}

// Builds a candidate with a float32 score. The score bytes are zeroed first and then written
// through ScoreOf, so the record is fully initialised.
NmsCandidate cand(uint32_t box, int32_t cls, float score, uint32_t pos = 0) {
  NmsCandidate c{box, pos, cls, {}};
  trisk::nms::ScoreOf<ScoreKind::F32>::set(c, score);
  return c;
}

TEST(CandidateOrder, ScoresThenClassForEveryEncoding) {
  // Float32: ±0 equal, NaN falls to the class test.
  EXPECT_TRUE(candidate_order<ScoreKind::F32>(cand(0, 5, 0.9f), cand(1, 0, 0.8f)));
  // The zeros compare equal, so class 1 goes before class 2; the next line swaps the classes and
  // expects the opposite.
  EXPECT_TRUE(candidate_order<ScoreKind::F32>(cand(0, 1, 0.0f), cand(1, 2, -0.0f)));
  EXPECT_FALSE(candidate_order<ScoreKind::F32>(cand(0, 2, 0.0f), cand(1, 1, -0.0f)));
  EXPECT_TRUE(candidate_order<ScoreKind::F32>(cand(0, 1, kNaN), cand(1, 3, 0.9f)));
  EXPECT_FALSE(candidate_order<ScoreKind::F32>(cand(0, 3, kNaN), cand(1, 1, 0.9f)));
  // Quantized levels unsigned; the field's unused bytes mean nothing.
  NmsCandidate a{0, 0, 4, {200, 0x11, 0x22, 0x33}}, b{1, 0, 1, {100, 0xFF, 0xFF, 0xFF}};
  // 200 read as a signed byte would be -56 and lose to 100, so this also pins the levels as
  // unsigned.
  EXPECT_TRUE(candidate_order<ScoreKind::U8>(a, b));
  // The low byte comes first: {0x00, 0x80} is 0x8000, which a signed reading would make negative.
  NmsCandidate c{0, 0, 4, {0x00, 0x80, 9, 9}}, d{1, 0, 1, {0xFF, 0x7F, 0, 0}};
  EXPECT_TRUE(candidate_order<ScoreKind::U16>(c, d));  // 0x8000 > 0x7FFF
  NmsCandidate e{0, 0, 2, {0x00, 0x3C}}, f{1, 0, 1, {0x00, 0xBC}};  // 1.0 and -1.0 in float16
  // Floats have to be compared by value: as raw bits, 0xBC00 would rank above 0x3C00.
  EXPECT_TRUE(candidate_order<ScoreKind::F16>(e, f));
  NmsCandidate g{0, 0, 2, {0x00, 0x00}}, h{1, 0, 1, {0x00, 0x80}};  // +0 and -0
  // The score bits differ but the values are equal, so the class decides: h (class 1) precedes g
  // (class 2).
  EXPECT_FALSE(candidate_order<ScoreKind::F16>(g, h));
  EXPECT_TRUE(candidate_order<ScoreKind::F16>(h, g));
  // Equal scores: increasing class after a sort.
  std::vector<NmsCandidate> v = {cand(0, 3, 0.5f), cand(1, 1, 0.5f), cand(2, 2, 0.5f), cand(3, 0, 0.7f)};
  std::sort(v.begin(), v.end(), candidate_order<ScoreKind::F32>);
  EXPECT_EQ(v[0].cls, 0);
  EXPECT_EQ(v[1].cls, 1);
  EXPECT_EQ(v[2].cls, 2);
  EXPECT_EQ(v[3].cls, 3);
}

// An independent greedy reference: the overlap by the ratio in double,
// the same newest-first scan and threshold carry.
std::vector<uint32_t> reference_greedy(std::vector<NmsCandidate> const& c, std::vector<Box> const& boxes, float t,
                                       float eta, int32_t limit, int32_t max_det, unsigned classes) {
  // Holds indices into c, not box numbers, so callers reach a box through c[kept[j]].box.
  std::vector<uint32_t> kept;
  std::vector<int32_t> per(classes, 0);
  // The stop test further down runs only after a push, so a max_det of 0 would otherwise let one
  // candidate in, and a negative one would turn into a huge size_t.
  if (max_det <= 0) return kept;
  auto suppress = [](Box const& a, Box const& b, double thr) {
    auto n = [](Box const& x) {
      return std::array<double, 4>{std::min(x.p[0], x.p[2]), std::min(x.p[1], x.p[3]), std::max(x.p[0], x.p[2]),
                                   std::max(x.p[1], x.p[3])};
    };
    auto A = n(a), B = n(b);
    const double w = std::min(A[2], B[2]) - std::max(A[0], B[0]), h = std::min(A[3], B[3]) - std::max(A[1], B[1]);
    const double aa = (A[2] - A[0]) * (A[3] - A[1]), ab = (B[2] - B[0]) * (B[3] - B[1]);
    // Leaving early for empty overlaps and zero areas keeps the division below away from 0 / 0.
    if (w <= 0 || h <= 0 || aa <= 0 || ab <= 0) return false;
    return w * h / (aa + ab - w * h) > thr;
  };
  // Declared outside the loop on purpose: the lowered threshold has to carry over to later
  // candidates.
  double thr = t;
  for (uint32_t i = 0; i < c.size(); ++i) {
    // An equality test: a limit of 0 matches the fresh counter at once, while a negative limit
    // never matches because counts only grow from 0.
    if (per[c[i].cls] == limit) continue;
    bool drop = false;
    // Runs from the newest kept entry to the oldest. The order affects the result, since each
    // comparison that does not suppress may lower the threshold for the next one.
    for (size_t j = kept.size(); j-- > 0;) {
      // Entries of another class are skipped before the decay below, so they neither suppress nor
      // lower the threshold.
      if (c[kept[j]].cls != c[i].cls) continue;
      if (suppress(boxes[c[i].box], boxes[c[kept[j]].box], thr)) {
        drop = true;
        break;
      }
      // The cast makes the product float × float, so the threshold decays in single-precision
      // steps even though it is stored as a double.
      if (eta < 1.0 && thr > 0.5) thr = static_cast<float>(thr) * eta;
    }
    if (drop) continue;
    kept.push_back(i);
    ++per[c[i].cls];
    if (kept.size() == static_cast<size_t>(max_det)) break;
  }
  return kept;
}

struct SelectRun {
  std::vector<NmsCandidate> kept;
};

// Runs select_regular on plain vectors and returns only the records it reports as kept.
SelectRun run_select(std::vector<NmsCandidate> const& c, std::vector<Box> const& boxes, float t, float eta,
                     int32_t limit, int32_t max_det, unsigned classes) {
  // The extra element keeps the buffer non-empty when max_det is 0 or negative.
  std::vector<NmsCandidate> kept(std::max(max_det, 0) + 1);
  // Filled with 77 instead of 0, so the cases with a per-class limit come out right only if
  // select_regular resets the counters itself.
  std::vector<int32_t> counters(classes, 77);
  const BoxRows rows{boxes.empty() ? nullptr : boxes[0].p, static_cast<uint32_t>(boxes.size())};
  const uint32_t n = select_regular(c.data(), static_cast<uint32_t>(c.size()), rows, t, eta, limit, max_det, classes,
                                    [](NmsCandidate const& x) { return x.box; }, kept.data(), counters.data());
  kept.resize(n);
  return {kept};
}

TEST(GreedySelection, EdgeCases) {
  // Boxes 0, 1 and 3 are identical and box 2 is far away. The candidate for box 3 is the only one
  // of class 1, so it survives wherever neither a limit of 0 nor max_det stops it.
  const std::vector<Box> boxes = {{{0, 0, 2, 2}}, {{0, 0, 2, 2}}, {{10, 10, 12, 12}}, {{0, 0, 2, 2}}};
  std::vector<NmsCandidate> c = {cand(0, 0, 0.9f), cand(1, 0, 0.8f), cand(2, 0, 0.7f), cand(3, 1, 0.6f)};
  struct Case {
    const char* what;
    float t, eta;
    int32_t limit, max_det;
    std::vector<uint32_t> boxes_kept;
  };
  const std::vector<Case> cases = {
      {"same class identical suppressed", 0.5f, 1.0f, -1, 10, {0, 2, 3}},
      {"threshold 1 keeps identical", 1.0f, 1.0f, -1, 10, {0, 1, 2, 3}},
      {"other class never suppressed", 0.0f, 1.0f, -1, 10, {0, 2, 3}},
      {"max 0 keeps nothing", 0.5f, 1.0f, -1, 0, {}},
      {"max 2 stops", 0.5f, 1.0f, -1, 2, {0, 2}},
      {"limit 0 keeps nothing", 0.5f, 1.0f, 0, 10, {}},
      {"limit 1 one per class", 1.0f, 1.0f, 1, 10, {0, 3}},
      {"limit -1 never applies", 1.0f, 1.0f, -1, 10, {0, 1, 2, 3}},
      {"limit -2 never applies", 1.0f, 1.0f, -2, 10, {0, 1, 2, 3}},
  };
  for (auto const& k : cases) {
    auto r = run_select(c, boxes, k.t, k.eta, k.limit, k.max_det, 2);
    std::vector<uint32_t> got;
    for (auto const& x : r.kept) got.push_back(x.box);
    EXPECT_EQ(got, k.boxes_kept) << k.what;
  }
}

// The threshold carries across candidates and classes: a comparison that does
// not suppress lowers it for every later candidate of the batch.
TEST(GreedySelection, ThresholdCarriesAcrossCandidates) {
  // Box 0 spans 0 to 4 and box 3 spans 1 to 5 on axis 0, both of height 1: inter 3, union 4 + 4 -
  // 3 = 5.
  const std::vector<Box> boxes = {{{0, 0, 4, 1}}, {{8, 0, 12, 1}}, {{0, 0, 4, 1}}, {{1, 0, 5, 1}}};
  // Box 3 overlaps box 0 by 3/5. From 0.7: box 1 (far) is kept and lowers the
  // threshold to 0.56; box 3 passes box 1 (0.448) and box 0 then suppresses it.
  std::vector<NmsCandidate> c = {cand(0, 0, 0.9f), cand(1, 0, 0.8f), cand(3, 0, 0.7f)};
  auto r = run_select(c, boxes, 0.7f, 0.8f, -1, 10, 1);
  ASSERT_EQ(r.kept.size(), 2u);
  // Without eta: 0.6 <= 0.7 kept.
  EXPECT_EQ(run_select(c, boxes, 0.7f, 1.0f, -1, 10, 1).kept.size(), 3u);
}

TEST(GreedySelection, AgainstTheReferenceOnRandomBatches) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 10.0f);
  for (int it = 0; it < 300; ++it) {
    const unsigned classes = 1 + rng() % 4, n = 1 + rng() % 60;
    std::vector<Box> boxes(n);
    for (auto& b : boxes) {
      const float x = u(rng), y = u(rng);
      // Sides are at least about 0.5 long, so random boxes do not degenerate; zero areas are left
      // to the geometry table.
      b = {{x, y, x + 0.5f + u(rng) / 3, y + 0.5f + u(rng) / 3}};
      // About half the boxes get reversed edges on axis 0, so both implementations have to
      // normalise them.
      if (rng() % 2) std::swap(b.p[0], b.p[2]);
    }
    std::vector<NmsCandidate> c;
    for (unsigned i = 0; i < n; ++i)
      for (unsigned k = 0; k < classes; ++k)
        if (rng() % 3 == 0) c.push_back(cand(i, k, static_cast<float>(rng() % 50) / 50.0f));
    // Scores are multiples of 1/50, so ties are common. Candidates equal in score and class may
    // land in either order, which does no harm because both selections read the same sorted
    // vector.
    std::sort(c.begin(), c.end(), candidate_order<ScoreKind::F32>);
    const float t = 0.2f + static_cast<float>(rng() % 7) / 10;
    const float eta = rng() % 2 ? 1.0f : 0.9f;
    // limit runs from -1 to 3 and max_det from 0 to 39, so both the unlimited and the keep-nothing
    // settings can occur.
    const int32_t limit = static_cast<int32_t>(rng() % 5) - 1, max_det = static_cast<int32_t>(rng() % 40);
    auto want = reference_greedy(c, boxes, t, eta, limit, max_det, classes);
    auto got = run_select(c, boxes, t, eta, limit, max_det, classes);
    // Fatal on a mismatch, because the loop below indexes both results by the same j.
    ASSERT_EQ(got.kept.size(), want.size()) << "batch " << it;
    for (size_t j = 0; j < want.size(); ++j) {
      EXPECT_EQ(got.kept[j].box, c[want[j]].box) << "batch " << it;
      EXPECT_EQ(got.kept[j].cls, c[want[j]].cls) << "batch " << it;
    }
  }
}

TEST(GreedySelection, RecordsAreCopiedWholeAndOutOfRangeCandidatesPassedOver) {
  const std::vector<Box> boxes = {{{0, 0, 1, 1}}, {{2, 2, 3, 3}}};
  // With 2 classes and 2 boxes, class 5, box 9 and class -1 are out of range. The distinct pos and
  // score bytes of a and b show whether the whole record is carried over.
  NmsCandidate a{0, 17, 0, {1, 2, 3, 4}}, bad_cls{1, 0, 5, {9, 9, 9, 9}}, bad_box{9, 0, 0, {8, 8, 8, 8}},
      neg_cls{1, 0, -1, {7, 7, 7, 7}}, b{1, 23, 1, {5, 6, 7, 8}};
  auto r = run_select({a, bad_cls, bad_box, neg_cls, b}, boxes, 0.5f, 1.0f, -1, 10, 2);
  ASSERT_EQ(r.kept.size(), 2u);
  // 16 bytes is the full record: box, pos, cls and four score bytes, four bytes each.
  EXPECT_EQ(std::memcmp(&r.kept[0], &a, 16), 0);
  EXPECT_EQ(std::memcmp(&r.kept[1], &b, 16), 0);
}

// Builds an anchored pattern for one whole log line with any line number. msg is escaped here and
// matches literally, but file is inserted as it is, so callers must pass it already escaped, as in
// "bbox_utils\\.h".
std::string line_of(std::string const& file, std::string const& msg) {
  return "^" + file + ":[0-9]+::ERROR:" + std::regex_replace(msg, std::regex(R"([\[\]().*+?^$|\\/])"), R"(\$&)") +
         "\n$";
}

TEST(RegularNmsChecks, TheFourChecksInOrderWithTheirLines) {
  struct Case {
    int32_t max_det;
    float iou;
    uint32_t outs, ins;
    int32_t limit;
    const char* msg;
  };
  // Rows fail their own check and, except in the last two, later ones as well; the first row
  // breaks all four. With exactly one message expected, this fixes both the order and the stop at
  // the first failure. The NaN threshold in the third row gets past the IOU check, as NaN is not
  // below 0.
  const std::vector<Case> cases = {
      {-1, -1.0f, 1, 2, 0, "Max detections must be >= 0"},
      {0, -0.5f, 1, 2, 0, "IOU threshold must be >=0"},
      {5, kNaN, 1, 2, 0, "Must have same number of in/out features"},
      {5, 0.5f, 2, 2, 0, "RegularNMS: Expected at least 1 detection per class"},
      {5, 0.5f, 2, 2, -2, "RegularNMS: Expected at least 1 detection per class"},
  };
  for (auto const& c : cases) {
    zp_test::LogCapture log;
    EXPECT_EQ(trisk::nms::check_regular_params(c.max_det, c.iou, c.outs, c.ins, c.limit), 255) << c.msg;
    auto m = log.messages();
    ASSERT_EQ(m.size(), 1u) << c.msg;
    EXPECT_EQ(m[0].level, 0);
    EXPECT_TRUE(std::regex_match(m[0].text, std::regex(line_of("non_max_supression\\.cc", c.msg)))) << m[0].text;
  }
  zp_test::LogCapture log;
  // The lowest accepted values: zero detections, threshold 0, no features, and -1 as the one
  // negative limit allowed, where -2 is refused above.
  EXPECT_EQ(trisk::nms::check_regular_params(0, 0.0f, 0, 0, -1), 0);
  EXPECT_EQ(trisk::nms::check_regular_params(3, kNaN, 2, 2, 1), 0);
  EXPECT_TRUE(log.messages().empty());
}

TEST(RegularNmsChecks, SoftNmsRefusalIsLoggedFromTheHeader) {
  zp_test::LogCapture log;
  // Neither zero nor NaN counts as a request for soft NMS, and neither logs anything.
  EXPECT_FALSE(trisk::nms::refuses_soft_nms(0.0f));
  EXPECT_FALSE(trisk::nms::refuses_soft_nms(kNaN));
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(trisk::nms::refuses_soft_nms(0.5f));
  auto m = log.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(std::regex_match(m[0].text, std::regex(line_of("bbox_utils\\.h", "Currently do not support soft nms"))))
      << m[0].text;
}

TEST(FeatureCopy, KeptRowsThroughFloatAndNothingPastTheKept) {
  Tensors ts;
  auto& in0 = ts.make<PlainFloatTensor>({2, 6, 2, 3});
  auto& in1 = ts.make<QuantUint8Tensor>({2, 6, 1, 1}, 10, 0.5f);
  auto& out0 = ts.make<QuantUint8Tensor>({2, 4, 2, 3}, 0, 0.25f);
  auto& out1 = ts.make<PlainFloatTensor>({2, 4, 1, 1});
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned r = 0; r < 6; ++r) {
      // The value is (r + 10a + 100w) / 16, so dividing by out0's scale of 0.25 leaves (r + 10a +
      // 100w) / 4. The largest, 215 / 4 = 53.75, still fits a uint8.
      for (unsigned a = 0; a < 2; ++a)
        for (unsigned w = 0; w < 3; ++w) at(in0, b, r, a, w) = static_cast<float>(r + a * 10 + w * 100) / 16.0f;
      at(in1, b, r, 0, 0) = static_cast<uint8_t>(20 + r);
    }
  // Fill values that the copy cannot produce: out0 receives at most 54, far below 0xEE, and out1
  // receives between 5 and 7.5, never -7. Any leftover fill therefore marks an untouched element.
  for (unsigned i = 0; i < 2 * 4 * 6; ++i) static_cast<uint8_t*>(out0.raw_data())[i] = 0xEE;
  for (unsigned i = 0; i < 2 * 4; ++i) static_cast<float*>(out1.raw_data())[i] = -7.0f;
  // Three records, but the first call passes a count of 2, so the row for box 0 must not show up
  // in its output.
  const NmsCandidate kept[3] = {{5, 0, 0, {}}, {2, 0, 1, {}}, {0, 0, 0, {}}};
  Tensor* outs[2] = {&out0, &out1};
  Tensor const* ins[2] = {&in0, &in1};
  zp_test::LogCapture log;
  trisk::nms::gather_selected_features(outs, 2, ins, 2, kept, 2, 4, 1, [](NmsCandidate const& k) { return k.box; });
  EXPECT_TRUE(log.messages().empty());
  const uint32_t rows[2] = {5, 2};
  for (unsigned j = 0; j < 4; ++j)
    for (unsigned a = 0; a < 2; ++a)
      for (unsigned w = 0; w < 3; ++w) {
        // nearbyint rounds halves to even in the default mode: row 2 at a 0, w 0 gives 2 / 4 =
        // 0.5, which becomes 0, and at w 1 gives 25.5, which becomes 26.
        const uint8_t want =
            j < 2 ? static_cast<uint8_t>(std::nearbyint(at(in0, 1, rows[j], a, w) / 0.25f)) : uint8_t{0xEE};
        EXPECT_EQ(at(out0, 1, j, a, w), want) << j << " " << a << " " << w;
        // The call was for batch 1, so batch 0 must keep its fill.
        EXPECT_EQ(at(out0, 0, j, a, w), 0xEE);
      }
  for (unsigned j = 0; j < 4; ++j) {
    // The stored level is turned back into a real value with offset 10 and scale 0.5: row 5 gives
    // (25 - 10) × 0.5 = 7.5 and row 2 gives 6.
    EXPECT_EQ(at(out1, 1, j, 0, 0), j < 2 ? (20.0f + rows[j] - 10) * 0.5f : -7.0f) << j;
    EXPECT_EQ(at(out1, 0, j, 0, 0), -7.0f);
  }
  // Unequal counts are logged; the pairs there are still copied.
  trisk::nms::gather_selected_features(outs, 2, ins, 1, kept, 3, 4, 0, [](NmsCandidate const& k) { return k.box; });
  auto m = log.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NE(m[0].text.find("::ERROR:Must have same number of in/out features"), std::string::npos);
  // The second output had no input to pair with, so it keeps its fill.
  EXPECT_EQ(at(out1, 0, 0, 0, 0), -7.0f);
  // This call keeps three records, so output row 2 comes from box 0: 210 / 16 = 13.125, divided by
  // 0.25 is 52.5, which rounds to 52.
  EXPECT_EQ(at(out0, 0, 2, 1, 2), static_cast<uint8_t>(std::nearbyint(at(in0, 0, 0, 1, 2) / 0.25f)));
  // The guard value behind each buffer must survive both calls, which shows nothing was written
  // just past the end.
  EXPECT_EQ(after_storage(out0)[0], kCanary);
  EXPECT_EQ(after_storage(out1)[0], kCanary);
}

}  // namespace
}  // namespace bbox_utils_test
}  // namespace ops_int_test
