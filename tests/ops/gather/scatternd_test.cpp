// ScatterNd: each copy path (S, V, E, Q, 5-D) against a byte model written
// here over tables of tuples (window edges, duplicates, negative values,
// tuple counts around the 32- and 64-tuple blocks, max dims beyond the
// actual ones), the tuple offsets against a model over random tuples, the
// reference with update, add and multiply, the refused parameter tensors
// (nothing written), and every signature run as a one-op graph.
#include "ops/gather/scatternd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/layout_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "ops/gather/scatter_reductions.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

// Exercises the scatter entry points by direct call on randomised tensors, then through a graph
// runner by signature text. A Words value describes the axis split, slice, tuple counts and
// window; it is flattened into the operation's parameter tensor and also read by the model, so
// both sides work from one description. Direct copy cases compare the whole output storage with
// the model, check the 256 bytes behind it, and read last_path() right after the call to confirm
// which path ran. The signature tests share one table of rows, whose path letter picks the tuples,
// ranks and expected result.
template <class TOut, class TIdx, class TUpd, class TData>
int scatternd_copy_generic_impl_4D(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                                   Int32Tensor const& params);
template <class TOut, class TIdx, class TUpd>
int scatternd_copy_generic_impl_5D(TOut& out, TOut const& data, TIdx const& indices, TUpd const& updates,
                                   Int32Tensor const& params);
template <class TOut, class TIdx, class TUpd, class Red>
int scatternd_ref_impl(TOut& out, TOut const& data, TIdx const& indices, TUpd const& updates,
                       Int32Tensor const& params);

namespace ops_int_test {
namespace scatternd_test {
namespace {

// ---- the model ----

// Gives a flat tensor actual dims below its max dims: it then reads its
// shape from `keep`, which must outlive it.
template <class T, size_t N>
void set_actual_dims(T& t, Shape<N>& keep, std::vector<uint32_t> const& act) {
  // Starting from a full copy keeps the remaining fields of the shape, the max dims among them;
  // only the actual dims are replaced below.
  keep = *t.shape_ptr();
  for (size_t i = 0; i < N; ++i) keep.dims[i] = act[i];
  // The tensor's shape pointer is overwritten in place, at the byte offset the layout table gives
  // for this tensor type. From then on the tensor refers to the caller's object rather than to its
  // former shape.
  char* obj = reinterpret_cast<char*>(&t);
  *reinterpret_cast<Shape<N> const**>(obj + trisk::layout_offsets::shape<T>) = &keep;
}

// The parameter words by name. Axes first to first + depth - 1 are addressed by a tuple's
// components and trail axes follow them, so the three add up to the rank. The slice is in bytes,
// and ws holds a window start per axis, which the model uses for rank 4 only.
struct Words {
  int32_t first = 0, depth = 0, slice = 0, trail = 0;
  int32_t count[4] = {0, 0, 0, 0};
  int32_t ws[4] = {0, 0, 0, 0};
  // Word order the operation reads: split and slice in words 0 to 3, counts in 4 to 7, zeros in 8
  // to 11, window starts in 12 to 15. That is 64 bytes, the size callers copy into the parameter
  // tensor.
  std::vector<int32_t> vec() const {
    return {first, depth, slice, trail, count[0], count[1], count[2], count[3], 0, 0, 0, 0, ws[0], ws[1], ws[2], ws[3]};
  }
};

// The output's storage after a copy scatter: the data over the whole storage,
// then each tuple in order (rank 4: inside the window; rank 5: 0 <= x < dim)
// gets its slice: `element` bytes when only one element is written (path E),
// else slice bytes, which may run on past the addressed axes; a slice that
// would end past the storage is not written. The updates advance by the
// slice in whole elements.
std::vector<uint8_t> model(std::vector<uint8_t> out, std::vector<uint32_t> const& dims, unsigned es, Words const& w,
                           std::vector<std::vector<int64_t>> const& tuples, std::vector<uint8_t> const& upd,
                           bool one_element = false) {
  const unsigned R = dims.size();
  // Strides follow the actual dims, not the max dims: 2x3x4x5 gives 60, 20, 5 and 1 even when the
  // storage has room for 3x4x5x6. Written elements are therefore packed at the front of the
  // storage.
  std::vector<int64_t> stride(R, 1);
  for (int a = int(R) - 2; a >= 0; --a) stride[a] = stride[a + 1] * dims[a + 1];
  // Step is how far the updates advance per tuple, len how many bytes are copied. In one-element
  // mode both are a single element, so a slice of 3 bytes over 16-bit elements still moves and
  // copies 2.
  const size_t step = one_element ? es : w.slice / es * es;
  const size_t len = one_element ? es : size_t(w.slice);
  for (size_t t = 0; t < tuples.size(); ++t) {
    int64_t off = 0;
    bool in = true;
    for (int c = 0; c < w.depth; ++c) {
      const int a = w.first + c;
      const int64_t x = tuples[t][c];
      // Rank 4 measures a component from its window start, rank 5 from 0. With a start of 10 and a
      // dim of 3, the values 10, 11 and 12 become positions 0, 1 and 2.
      const int64_t lo = R == 4 ? w.ws[a] : 0;
      if (x < lo || x >= lo + int64_t(dims[a])) in = false;
      off += stride[a] * (x - lo);
    }
    // The window flag is tested first, as the offset of a rejected tuple can be negative and means
    // nothing once made unsigned. The source position depends on t alone, so rejected tuples still
    // use up their slice, and going in order lets a later tuple overwrite an earlier one.
    if (in && size_t(off) * es + len <= out.size()) std::memcpy(out.data() + off * es, upd.data() + t * step, len);
  }
  return out;
}

// The three counts multiply to n, split over two of them when n is a multiple of 3: 33 gives 3,
// 11, 1 and 64 gives 1, 1, 64. Zero fails the n > 1 test and gives 1, 1, 0, which is no tuples.
std::vector<uint32_t> counts_for(uint32_t n) {
  if (n > 1 && n % 3 == 0) return {3, n / 3, 1};
  return {1, 1, n};
}

// A component for axis a: the window's edges and the values just outside,
// a far negative value, or a value inside.
int64_t component(std::mt19937& rng, int32_t lo, uint32_t d) {
  // Five of the eight draws hit a fixed value and three fall to a random place inside. The far
  // value -100 lies below any window used here, since starts are drawn from -10 to 10 at the
  // widest.
  switch (rng() % 8) {
    case 0:
      return lo - 1;
    case 1:
      return lo;
    case 2:
      return lo + int64_t(d) - 1;
    case 3:
      return lo + int64_t(d);
    case 4:
      return -100;
    default:
      return lo + int64_t(rng() % d);
  }
}

// ---- the 4-D paths ----

struct Case4 {
  int32_t first, depth, trail;
  int32_t slice_elems;  // whole elements of a slice; 0: `slice_bytes` below
  int32_t slice_bytes;
  // Goes into the first count word unchanged. The rank 4 cases do not multiply it into the tuple
  // count; a non-zero value only keeps an instance off path E.
  int32_t count0;
};

// Runs one rank 4 copy with seeded random tuples, window, data and updates. It demands status 0,
// the named path, storage equal to the model byte for byte, intact bytes behind the storage, and
// one warning for byte indices or none for 32-bit ones.
template <class TOut, class TIdx, class TUpd>
void run_4d(Case4 const& k, uint32_t n, uint32_t seed, char const* want_path, bool misaligned = false) {
  constexpr unsigned es = TOut::element_size;
  constexpr bool byte_idx = TIdx::element_size == 1;
  SCOPED_TRACE(::testing::Message() << "n=" << n << " first=" << k.first << " depth=" << k.depth << " trail=" << k.trail
                                    << " seed=" << seed);
  std::mt19937 rng(seed);
  // The output addresses 120 elements in storage for 360. The rest of the storage must still
  // receive the data, and a slice that runs past the addressed part must land there rather than be
  // dropped.
  const std::vector<uint32_t> act = {2, 3, 4, 5}, max = {3, 4, 5, 6};
  Tensors ts;
  auto& out = ts.make<TOut>(max);
  auto& data = ts.make<TOut>(max);
  Shape<4> keep;
  set_actual_dims(out, keep, act);
  Words w;
  w.first = k.first;
  w.depth = k.depth;
  w.trail = k.trail;
  // Cases that give whole elements are scaled to the element size of the instance; those for path
  // E give raw bytes, so that 3 bytes over 16-bit elements can be expressed.
  w.slice = k.slice_elems ? k.slice_elems * int32_t(es) : k.slice_bytes;
  w.count[0] = k.count0;
  const auto c = counts_for(n);
  for (int i = 0; i < 3; ++i) w.count[i + 1] = int32_t(c[i]);
  // Window starts run from -5 to 5 and are set on all four axes, including those the tuples do not
  // address, where the model ignores them.
  for (auto& s : w.ws) s = int32_t(rng() % 11) - 5;
  const bool one = std::string(want_path) == "E";
  // Path E is duplicate-free within a 64-tuple block: a repeat of an applied
  // offset is moved out of the window.
  std::vector<std::vector<int64_t>> tuples(n, std::vector<int64_t>(std::max(k.depth, 1)));
  std::set<int64_t> used;
  for (uint32_t t = 0; t < n; ++t) {
    // Emptying the set at each 64-tuple boundary lets tuples 63 and 64 share an offset, so repeats
    // across blocks stay covered; there the later tuple must win.
    if (t % 64 == 0) used.clear();
    int64_t off = 0;
    bool in = true;
    for (int i = 0; i < k.depth; ++i) {
      const int a = k.first + i;
      int64_t x = component(rng, w.ws[a], act[a]);
      // The clamp has to come before the window test below because it can carry a value into the
      // window: -100 becomes -3, which lies inside a window starting at -5 with 4 places.
      if (byte_idx) x = std::clamp<int64_t>(x, -3, 252);  // codes with offset 3, step 1
      tuples[t][i] = x;
      in = in && x >= w.ws[a] && x < w.ws[a] + int64_t(act[a]);
      // A mixed-radix number over the addressed axes, distinct for each position inside the
      // window. Over dims 3 and 4, positions 2 and 1 give 2 * 4 + 1 = 9. For a rejected tuple the
      // number is meaningless and is not looked up.
      off = off * act[a] + (x - w.ws[a]);
    }
    // The insert sits behind the path and window tests, so only offsets that get applied are
    // recorded. With depth 0 there is no component to move, and the tuples all address offset 0.
    if (one && in && !used.insert(off).second && k.depth > 0) tuples[t][0] = w.ws[k.first] - 1;
  }
  // A depth of 0 still gets an index tensor with a last dim of 1. Byte indices use offset 3 and
  // step 1, so value x is stored as code x + 3 and the range -3 to 252 fills a byte exactly.
  auto& idx = ts.make<TIdx>({c[0], c[1], c[2], uint32_t(std::max(k.depth, 1))}, byte_idx ? 3 : 0, 1.0f);
  for (uint32_t t = 0; t < n; ++t)
    for (int i = 0; i < k.depth; ++i) {
      if constexpr (byte_idx) {
        static_cast<uint8_t*>(idx.raw_data())[t * k.depth + i] = uint8_t(tuples[t][i] + 3);
      } else {
        static_cast<int32_t*>(idx.raw_data())[t * k.depth + i] = int32_t(tuples[t][i]);
      }
    }
  const uint32_t step = one ? es : w.slice / es * es;
  // Sized to what the tuples consume, with at least one element each way so that a count of 0
  // still yields a tensor.
  auto& upd = ts.make<TUpd>({1, 1, std::max(n, 1u), std::max(step / es, 1u)});
  auto& prm = ts.make<Int32Tensor>({1, 1, 1, 16});
  std::memcpy(prm.raw_data(), w.vec().data(), 64);
  if (misaligned) {
    // Index and update data off their 128-byte lines (the storage has room
    // behind it): the vector paths read them unaligned.
    std::vector<uint8_t> words(idx.total_storage_bytes());
    // The index values are lifted out and written back after the pointer moves, because the
    // shifted tensor would otherwise start at its second word. Moving by 4 bytes, and the updates
    // by one element, keeps elements aligned to their own size.
    std::memcpy(words.data(), idx.raw_data(), words.size());
    idx.set_raw_data_despite_danger(static_cast<uint8_t*>(idx.raw_data()) + 4);
    std::memcpy(idx.raw_data(), words.data(), words.size());
    upd.set_raw_data_despite_danger(static_cast<uint8_t*>(upd.raw_data()) + es);
  }
  // Taken after any shift, so the random bytes go where the operation will read them. That is why
  // the updates, unlike the index, need no saving and restoring.
  auto* ub = static_cast<uint8_t*>(upd.raw_data());
  for (unsigned i = 0; i < upd.total_storage_bytes(); ++i) ub[i] = uint8_t(rng());
  auto* db = static_cast<uint8_t*>(data.raw_data());
  for (unsigned i = 0; i < data.total_storage_bytes(); ++i) db[i] = uint8_t(rng());
  // The data and updates are copied before the call, and the expected storage is computed from
  // these copies, so it cannot be affected by anything the operation does.
  const std::vector<uint8_t> d0(db, db + data.total_storage_bytes());
  const std::vector<uint8_t> u0(ub, ub + upd.total_storage_bytes());
  const auto want = model(d0, act, es, w, tuples, u0, one);
  zp_test::LogCapture cap(1);
  ASSERT_EQ((scatternd_copy_generic_impl_4D<TOut, TIdx, TUpd, TOut>(out, data, idx, upd, prm)), 0);
  EXPECT_STREQ(trisk::scatternd::last_path(), want_path);
  auto const* ob = static_cast<uint8_t const*>(out.raw_data());
  EXPECT_EQ(std::vector<uint8_t>(ob, ob + out.total_storage_bytes()), want);
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after_storage(out)[i], kCanary) << "past the storage at " << i;
  // The comparison is with the unexpanded format text, so the %s stays as it is. The count must
  // match exactly: a second warning in one run fails as much as a missing one.
  int warnings = 0;
  for (auto const& m : cap.messages())
    warnings += m.format == "%s:535:WARNING:ScatterND using non-Int32 indices, check if this is deliberate\n";
  EXPECT_EQ(warnings, byte_idx ? 1 : 0);
}

// No tuples, a single one, and counts just below, at and just above one and two blocks of 32, so
// that full blocks, remainders and their combination are each reached.
const uint32_t kCounts[] = {0, 1, 31, 32, 33, 63, 64, 65};

// Axis splits of rank 4 (first, depth, trailing) with slices of whole
// elements up to the trailing span, and slices longer than it, which run on
// into the following elements.
const Case4 kCopyCases[] = {
    {0, 4, 0, 1, 0, 0}, {1, 2, 1, 5, 0, 0}, {0, 1, 3, 60, 0, 0}, {2, 1, 1, 3, 0, 0},
    {1, 3, 0, 1, 0, 7}, {3, 1, 0, 1, 0, 0}, {4, 0, 0, 1, 0, 0},  {0, 2, 2, 20, 0, 0},
    {0, 4, 0, 2, 0, 0}, {1, 2, 1, 7, 0, 0}, {2, 1, 1, 11, 0, 0},
};

// Every case and tuple count on instances of one path, a seed each.
template <class TOut, class TIdx, class TUpd>
struct Inst {
  // Wraps a triple of tensor types in one type, so that each_case can take a list of triples as a
  // single parameter pack.
  static void run(Case4 const& k, uint32_t n, uint32_t seed, char const* path) {
    run_4d<TOut, TIdx, TUpd>(k, n, seed, path);
  }
};
template <class... I>
void each_case(uint32_t seed, char const* path) {
  // The comma fold calls the instances from left to right, so a given instance, case and count
  // always meets the same seed, the one the failure trace prints. Three instances use 11 * 8 * 3 =
  // 264 seeds; the starting values lie far enough apart that tests do not share any.
  for (auto const& k : kCopyCases)
    for (uint32_t n : kCounts) (I::run(k, n, seed++, path), ...);
}

// Every instance here reads 32-bit indices through the plain tensor type; the element widths are
// 1, 2 and 4 bytes.
TEST(ScatterNdCopy, PathSEqualsTheModel) {
  each_case<Inst<QuantUint8Tensor, Int32Tensor, QuantUint8Tensor>,
            Inst<QuantUint16Tensor, Int32Tensor, QuantUint16Tensor>, Inst<Int32Tensor, Int32Tensor, Int32Tensor>>(1,
                                                                                                                  "S");
}

// The indices use the TCM tensor type here, and that decides the path: the last instance has the
// same plain output and updates as one on path S.
TEST(ScatterNdCopy, PathVEqualsTheModel) {
  each_case<Inst<QuantUint8Tensor_TCM, Int32Tensor_TCM, QuantUint8Tensor>,
            Inst<Int32Tensor_TCM, Int32Tensor_TCM, Int32Tensor_TCM>,
            Inst<QuantUint16Tensor, Int32Tensor_TCM, QuantUint16Tensor>>(1000, "V");
}

// Byte indices lead to path Q whichever memory the tensors are in. Each run also checks that the
// index warning appears exactly once.
TEST(ScatterNdCopy, PathQEqualsTheModelAndWarnsOnEveryRun) {
  each_case<Inst<QuantUint8Tensor, QuantUint8Tensor, QuantUint8Tensor>,
            Inst<QuantUint16Tensor_TCM, QuantUint8Tensor_TCM, QuantUint16Tensor_TCM>>(2000, "Q");
}

// Path E: only with count0 0 and 2 or 3 slice bytes; 4 bytes (or count0 set)
// take path V or S on the same instance.
TEST(ScatterNdCopy, PathETakesOneElementSlicesOnly) {
  uint32_t seed = 3000;
  // The slice is given in bytes, leaving the element count at 0. The third and fourth splits have
  // trailing axes, yet a single element is written at the start of the addressed slice.
  const Case4 one[] = {{0, 4, 0, 0, 2, 0}, {1, 3, 0, 0, 3, 0}, {0, 2, 2, 0, 2, 0}, {1, 2, 1, 0, 3, 0}};
  for (auto const& k : one)
    for (uint32_t n : kCounts) {
      run_4d<QuantUint16Tensor_TCM, Int32Tensor_TCM, QuantUint16Tensor_TCM>(k, n, seed++, "E");
      run_4d<QuantUint16Tensor_TCM, Int32Tensor, QuantUint16Tensor>(k, n, seed++, "E");
      run_4d<PlainFloat16Tensor_TCM, Int32Tensor_TCM, PlainFloat16Tensor_TCM>(k, n, seed++, "E");
    }
  // Near misses on the types used above. With 4 slice bytes a pair of elements is copied; with
  // count0 set to 1 or 5 the slice is still one element, and only the path differs. The index type
  // then decides between V and S.
  for (uint32_t n : {1u, 33u, 65u}) {
    run_4d<QuantUint16Tensor_TCM, Int32Tensor_TCM, QuantUint16Tensor_TCM>({1, 2, 1, 0, 4, 0}, n, seed++, "V");
    run_4d<QuantUint16Tensor_TCM, Int32Tensor, QuantUint16Tensor>({1, 2, 1, 0, 4, 0}, n, seed++, "S");
    run_4d<QuantUint16Tensor_TCM, Int32Tensor_TCM, QuantUint16Tensor_TCM>({0, 4, 0, 0, 2, 1}, n, seed++, "V");
    run_4d<QuantUint16Tensor_TCM, Int32Tensor, QuantUint16Tensor>({0, 4, 0, 0, 2, 5}, n, seed++, "S");
  }
}

// The misaligned flag moves the index start by 4 bytes and the updates by one element. The
// expected bytes come from the same model, so alignment must not change the result.
TEST(ScatterNdCopy, VectorPathsReadUnalignedIndexAndUpdateData) {
  uint32_t seed = 4000;
  for (uint32_t n : {1u, 33u, 65u}) {
    run_4d<QuantUint16Tensor_TCM, Int32Tensor_TCM, QuantUint16Tensor_TCM>({0, 4, 0, 0, 2, 0}, n, seed++, "E", true);
    run_4d<QuantUint8Tensor_TCM, Int32Tensor_TCM, QuantUint8Tensor>({1, 2, 1, 5, 0, 0}, n, seed++, "V", true);
    run_4d<QuantUint8Tensor, Int32Tensor, QuantUint8Tensor>({1, 2, 1, 5, 0, 0}, n, seed++, "S", true);
  }
}

// Two tuples on one slice: the later one's slice stays (S, V, Q); an
// out-of-window tuple consumes its slice.
template <class TIdx>
void later_duplicate_case() {
  Tensors ts;
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 3, 2});
  auto& data = ts.make<QuantUint8Tensor>({1, 1, 3, 2});
  auto& idx = ts.make<TIdx>({1, 1, 4, 1});
  auto& upd = ts.make<QuantUint8Tensor>({1, 1, 4, 2});
  auto& prm = ts.make<Int32Tensor>({1, 1, 1, 16});
  Words w;
  // Axis 2 is addressed and the slice of 2 bytes is one full row of the output. With a window
  // start of 10 over 3 rows, the values 10 to 12 are inside.
  w.first = 2, w.depth = 1, w.slice = 2, w.trail = 1, w.count[1] = 1, w.count[2] = 1, w.count[3] = 4;
  w.ws[2] = 10;
  std::memcpy(prm.raw_data(), w.vec().data(), 64);
  std::memset(data.raw_data(), 0, 6);
  const uint8_t u[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(upd.raw_data(), u, 8);
  // 11 (position 1), 9 (below the window), 11 again, 13 (past it).
  const int32_t x[4] = {11, 9, 11, 13};
  for (int i = 0; i < 4; ++i) {
    if constexpr (TIdx::element_size == 1) {
      static_cast<uint8_t*>(idx.raw_data())[i] = uint8_t(x[i]);
    } else {
      static_cast<int32_t*>(idx.raw_data())[i] = x[i];
    }
  }
  ASSERT_EQ((scatternd_copy_generic_impl_4D<QuantUint8Tensor, TIdx, QuantUint8Tensor, QuantUint8Tensor>(out, data, idx,
                                                                                                        upd, prm)),
            0);
  // Row 1 first gets {1, 2} and then {5, 6} from the third tuple. The tuple 9 is skipped but uses
  // up {3, 4}; if it did not, the third tuple would write {3, 4} instead.
  const std::vector<uint8_t> want = {0, 0, 5, 6, 0, 0};
  auto const* o = static_cast<uint8_t const*>(out.raw_data());
  EXPECT_EQ(std::vector<uint8_t>(o, o + 6), want);
}

TEST(ScatterNdCopy, TheLaterDuplicateWinsAndSkippedTuplesConsumeTheirSlice) {
  later_duplicate_case<Int32Tensor>();
  later_duplicate_case<Int32Tensor_TCM>();
  later_duplicate_case<QuantUint8Tensor>();
}

// 8-bit indices: (q - z) * step truncated toward zero: a product of 2.7 is
// position 2, -0.5 is 0; byte 7 with step 1 is position 7.
TEST(ScatterNdCopy, ByteIndicesAreTruncatedProducts) {
  struct Row {
    int32_t z;
    float step;
    uint8_t q;
    int32_t want;  // -1: no position in the window
  };
  // In the last row (1 - 10) * 1 is -9, below the window, so nothing is written. The third row
  // separates truncation from rounding down: -0.5 must reach position 0, while a floor would make
  // it -1 and skip it.
  const Row rows[] = {{0, 1.0f, 7, 7}, {0, 0.9f, 3, 2}, {4, 0.5f, 3, 0}, {0, 2.7f, 1, 2}, {10, 1.0f, 1, -1}};
  for (auto const& r : rows) {
    Tensors ts;
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 8});
    auto& data = ts.make<QuantUint8Tensor>({1, 1, 1, 8});
    auto& idx = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, r.z, r.step);
    auto& upd = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
    auto& prm = ts.make<Int32Tensor>({1, 1, 1, 16});
    Words w;
    w.first = 3, w.depth = 1, w.slice = 1, w.count[1] = w.count[2] = w.count[3] = 1;
    std::memcpy(prm.raw_data(), w.vec().data(), 64);
    std::memset(data.raw_data(), 0, 8);
    *static_cast<uint8_t*>(idx.raw_data()) = r.q;
    *static_cast<uint8_t*>(upd.raw_data()) = 0xEE;
    ASSERT_EQ((scatternd_copy_generic_impl_4D<QuantUint8Tensor, QuantUint8Tensor, QuantUint8Tensor, QuantUint8Tensor>(
                  out, data, idx, upd, prm)),
              0);
    // Starts as the zeroed data, so the marker byte must appear at the expected position and
    // nowhere else.
    std::vector<uint8_t> want(8, 0);
    if (r.want >= 0) want[r.want] = 0xEE;
    auto const* o = static_cast<uint8_t const*>(out.raw_data());
    EXPECT_EQ(std::vector<uint8_t>(o, o + 8), want) << "q=" << int(r.q) << " step=" << r.step;
  }
}

// ---- 5-D ----

template <class TOut, class TIdx, class TUpd>
void run_5d(int32_t first, int32_t depth, int32_t trail, int32_t slice_elems, uint32_t n, uint32_t seed) {
  constexpr unsigned es = TOut::element_size;
  constexpr bool byte_idx = TIdx::element_size == 1;
  SCOPED_TRACE(::testing::Message() << "5-D n=" << n << " first=" << first << " depth=" << depth << " seed=" << seed);
  std::mt19937 rng(seed);
  // The output addresses 144 elements in storage for 360. With these dims the strides are 72, 36,
  // 12, 3 and 1.
  const std::vector<uint32_t> act = {2, 2, 3, 4, 3}, max = {2, 3, 3, 5, 4};
  Tensors ts;
  auto& out = ts.make<TOut>(max);
  auto& data = ts.make<TOut>(max);
  Shape<5> keep;
  set_actual_dims(out, keep, act);
  Words w;
  w.first = first, w.depth = depth, w.trail = trail, w.slice = slice_elems * int32_t(es);
  // count0 outermost: n = count0 * count1 * count2 * count3.
  const auto c = counts_for(n);
  // In rank 5 the first count multiplies too, so it has to be 1 for a non-empty run. For n = 0 the
  // count words are 0, 3, 1 and 0: the product is zero although some counts are not.
  w.count[0] = n == 0 ? 0 : 1;
  w.count[1] = n == 0 ? 3 : int32_t(c[0]);
  w.count[2] = int32_t(c[1]);
  w.count[3] = int32_t(c[2]);
  std::vector<std::vector<int64_t>> tuples(n, std::vector<int64_t>(std::max(depth, 1)));
  for (auto& t : tuples)
    for (int i = 0; i < depth; ++i) {
      const uint32_t d = act[first + i];
      // The five fixed picks are one below the axis, its first and last place, the first place
      // past it and a value well past it; three of eight draws are random valid places.
      const int64_t pick[] = {-1, 0, d - 1, d, d + 5, rng() % d, rng() % d, rng() % d};
      t[i] = pick[rng() % 8];
      // A byte cannot hold -1, and the indices here have no offset given, so negative picks become
      // 0. Positions past the axis remain as the skipped case for byte indices.
      if (byte_idx) t[i] = std::max<int64_t>(t[i], 0);
    }
  auto& idx = ts.make<TIdx>({1, c[0], c[1], c[2], uint32_t(std::max(depth, 1))});
  for (uint32_t t = 0; t < n; ++t)
    for (int i = 0; i < depth; ++i) {
      if constexpr (byte_idx) {
        static_cast<uint8_t*>(idx.raw_data())[t * depth + i] = uint8_t(tuples[t][i]);
      } else {
        static_cast<int32_t*>(idx.raw_data())[t * depth + i] = int32_t(tuples[t][i]);
      }
    }
  // The last dim is one slice in elements, so tuple t reads row t.
  auto& upd = ts.make<TUpd>({1, 1, 1, std::max(n, 1u), uint32_t(slice_elems)});
  auto& prm = ts.make<Int32Tensor>({1, 1, 1, 16});
  std::memcpy(prm.raw_data(), w.vec().data(), 64);
  // Fills whole storage rather than the addressed part, because the expected output covers
  // everything up to the max dims.
  for (Tensor* t : {static_cast<Tensor*>(&upd), static_cast<Tensor*>(&data)}) {
    auto* b = static_cast<uint8_t*>(t->raw_data());
    for (unsigned i = 0; i < t->total_storage_bytes(); ++i) b[i] = uint8_t(rng());
  }
  auto const* db = static_cast<uint8_t const*>(data.raw_data());
  auto const* ub = static_cast<uint8_t const*>(upd.raw_data());
  // Passing five dims makes the model drop the window: a component is measured from 0 and must lie
  // below its axis.
  const auto want = model(std::vector<uint8_t>(db, db + data.total_storage_bytes()), act, es, w, tuples,
                          std::vector<uint8_t>(ub, ub + upd.total_storage_bytes()));
  zp_test::LogCapture cap(1);
  ASSERT_EQ((scatternd_copy_generic_impl_5D<TOut, TIdx, TUpd>(out, data, idx, upd, prm)), 0);
  // The same entry point reports a different path name for byte indices, and those runs must also
  // give the one warning counted below.
  EXPECT_STREQ(trisk::scatternd::last_path(), byte_idx ? "5DQ" : "5D");
  auto const* ob = static_cast<uint8_t const*>(out.raw_data());
  EXPECT_EQ(std::vector<uint8_t>(ob, ob + out.total_storage_bytes()), want);
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after_storage(out)[i], kCanary);
  int warnings = 0;
  for (auto const& m : cap.messages())
    warnings += m.format == "%s:1112:WARNING:ScatterND using non-Int32 indices, check if this is deliberate\n";
  EXPECT_EQ(warnings, byte_idx ? 1 : 0);
}

// Components at or past their axis are skipped like negative ones (their
// slices consumed); max dims beyond the actual ones get the data.
TEST(ScatterNd5D, EqualsTheModel) {
  uint32_t seed = 5000;
  // Each row is first axis, depth, trailing axes and slice elements, the first three adding up to
  // 5. Each slice spans its trailing axes exactly: 4 * 3 = 12 after axis 2 and 2 * 3 * 4 * 3 = 72
  // after axis 0.
  const int32_t splits[][4] = {{0, 5, 0, 1}, {1, 2, 2, 12}, {2, 3, 0, 1}, {0, 1, 4, 72}, {4, 1, 0, 1}, {5, 0, 0, 1}};
  for (auto const& s : splits)
    for (uint32_t n : kCounts) {
      run_5d<QuantUint8Tensor_5D, Int32Tensor_5D, QuantUint8Tensor_5D>(s[0], s[1], s[2], s[3], n, seed++);
      run_5d<PlainFloat16Tensor_5D_TCM, Int32Tensor_5D_TCM, PlainFloat16Tensor_5D>(s[0], s[1], s[2], s[3], n, seed++);
      run_5d<Int32Tensor_5D, Int32Tensor_5D, Int32Tensor_5D>(s[0], s[1], s[2], s[3], n, seed++);
      run_5d<QuantUint8Tensor_5D, QuantUint8Tensor_5D, QuantUint8Tensor_5D>(s[0], s[1], s[2], s[3], n, seed++);
    }
}

// ---- the tuple offsets ----

TEST(ScatterNdTupleOffsets, EqualsAModelOverRandomTuplesAndWindows) {
  // The plan supplies the seed and the number of iterations; the trace prints the seed so that a
  // failing run can be repeated.
  const auto plan = zp_test::fuzz_plan(124, 2000);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << plan.seed);
  std::mt19937 rng(plan.seed);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    const int32_t depth = int32_t(rng() % 6) - 1;  // -1 to 4
    // The trailing count is at most 4 - depth, so the first addressed axis is never negative.
    // Without components it is fixed at 0.
    const int32_t trail = depth <= 0 ? 0 : int32_t(rng() % (5 - depth));
    int32_t dims[4], ws[4], strides[4];
    for (int a = 0; a < 4; ++a) {
      dims[a] = int32_t(rng() % 9) + 1;
      ws[a] = int32_t(rng() % 21) - 10;
    }
    // Strides of a packed block: dims 3, 4, 5 and 6 give 120, 30, 6 and 1.
    strides[3] = 1, strides[2] = dims[3], strides[1] = dims[2] * dims[3], strides[0] = dims[1] * strides[1];
    // Room for 32 tuples of up to 4 components, plus one word so that a start shifted by one still
    // leaves a full block to read.
    std::vector<int32_t> words(32 * 4 + 1);
    for (auto& v : words) {
      // The axis is drawn at random and need not be the one the word will address. Values at one
      // axis's edge thus also meet other windows, and the model below judges them by the real
      // axis.
      const int a = int(rng() % 4);
      v = int32_t(component(rng, ws[a], uint32_t(dims[a])));
    }
    // An unaligned start.
    int32_t const* tuples = words.data() + (rng() % 2);
    const auto got = scatternd_tuple_offsets(tuples, depth, trail, dims, ws, strides);
    // The first addressed axis. Tuples are packed by depth, so component c of tuple t is word t *
    // depth + c and belongs to axis A + c.
    const int A = 4 - depth - trail;
    for (int t = 0; t < 32; ++t) {
      int64_t off = 0;
      bool in = true;
      for (int c = 0; c < depth; ++c) {
        const int64_t x = tuples[t * depth + c];
        in = in && x >= ws[A + c] && x < int64_t(ws[A + c]) + dims[A + c];
        off += int64_t(strides[A + c]) * (x - ws[A + c]);
      }
      // Without components every lane is 0, not -1, as there is nothing to reject. Otherwise a
      // lane holds the offset in elements, or -1 as soon as one component is outside its window.
      ASSERT_EQ(got[t], depth <= 0 ? 0 : in ? off : -1) << "lane " << t << " depth " << depth;
    }
  }
}

// ---- refused parameter tensors ----

// Each row breaks one rule; nothing is written, the status is not 0 and an
// error line names the refusal.
TEST(ScatterNdCopy, BadParameterTensorsAreRefusedWithTheOutputUntouched) {
  // One refused setup: the label for the trace, the words, and the index and update sizes, which a
  // row changes only where its rule concerns them.
  struct Bad {
    char const* what;
    Words w;
    uint32_t idx_tuples = 4, upd_elems = 8;
  };
  // Valid words to start from: 4 tuples on axis 2, each with a slice of 4 bytes or two 16-bit
  // elements. They need 4 index tuples and 8 update elements, exactly the default sizes, so an
  // edit tips a setup that would otherwise fit.
  auto ok = [] {
    Words w;
    w.first = 2, w.depth = 1, w.trail = 1, w.slice = 4, w.count[1] = 1, w.count[2] = 1, w.count[3] = 4;
    return w;
  };
  std::vector<Bad> rows;
  auto add = [&](char const* what, auto edit, uint32_t it = 4, uint32_t ue = 8) {
    Words w = ok();
    edit(w);
    rows.push_back({what, w, it, ue});
  };
  add("axes sum to 3", [](Words& w) { w.trail = 0; });
  add("axes sum to 5", [](Words& w) { w.first = 3; });
  // Here and in the next row the split still adds up to 4 (-1 + 1 + 4 and 0 + 5 - 1), so a check
  // of the sum alone would accept them.
  add("negative first axis", [](Words& w) { w.first = -1, w.trail = 4; });
  add("depth 5", [](Words& w) { w.first = 0, w.depth = 5, w.trail = -1; });
  add("not whole elements", [](Words& w) { w.slice = 5; });
  // The output has 12 elements of 2 bytes, so 26 bytes is the first whole-element slice beyond its
  // 24 bytes of storage.
  add("slice past the output's storage", [](Words& w) { w.slice = 26; });
  add("negative slice", [](Words& w) { w.slice = -2; });
  // Five tuples need 10 update elements, so the updates grow along with the count and the index is
  // what remains too short.
  add(
      "more tuples than the index holds", [](Words& w) { w.count[3] = 5; }, 4, 10);
  add(
      "updates shorter than the slices", [](Words&) {}, 4, 7);
  add("negative count", [](Words& w) { w.count[2] = -1; });
  // The product is near 2 to the power 93 and does not fit 64 bits, so the refusal must hold even
  // where multiplying the counts would wrap.
  add("huge counts", [](Words& w) { w.count[1] = w.count[2] = w.count[3] = 0x7FFFFFFF; });
  for (auto const& r : rows) {
    SCOPED_TRACE(r.what);
    Tensors ts;
    auto& out = ts.make<QuantUint16Tensor_TCM>({1, 1, 3, 4});
    auto& data = ts.make<QuantUint16Tensor_TCM>({1, 1, 3, 4});
    auto& idx = ts.make<Int32Tensor_TCM>({1, 1, r.idx_tuples, 1});
    auto& upd = ts.make<QuantUint16Tensor_TCM>({1, 1, 1, r.upd_elems});
    auto& prm = ts.make<Int32Tensor>({1, 1, 1, 16});
    std::memcpy(prm.raw_data(), r.w.vec().data(), 64);
    // Zero indices lie inside the window, which starts at 0. An accepted run would therefore
    // write, and an untouched output really shows a refusal and not merely skipped tuples.
    std::memset(idx.raw_data(), 0, idx.total_storage_bytes());
    zp_test::LogCapture cap(0);
    EXPECT_NE((scatternd_copy_generic_impl_4D<QuantUint16Tensor_TCM, Int32Tensor_TCM, QuantUint16Tensor_TCM,
                                              QuantUint16Tensor_TCM>(out, data, idx, upd, prm)),
              0);
    EXPECT_TRUE(untouched(out));
    EXPECT_TRUE(cap.contains("::ERROR:ScatterNd"));
    EXPECT_STREQ(trisk::scatternd::last_path(), "refused");
  }
  // A parameter tensor of fewer than 16 words.
  Tensors ts;
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 4});
  auto& data = ts.make<QuantUint8Tensor>({1, 1, 1, 4});
  auto& idx = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& upd = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
  // One word short of the 16 read. Its contents are left unset, as the size alone must lead to the
  // refusal.
  auto& prm = ts.make<Int32Tensor>({1, 1, 1, 15});
  EXPECT_NE((scatternd_copy_generic_impl_4D<QuantUint8Tensor, Int32Tensor, QuantUint8Tensor, QuantUint8Tensor>(
                out, data, idx, upd, prm)),
            0);
  EXPECT_TRUE(untouched(out));
}

// The 5-D rules: depth up to 5, axes summing to 5.
TEST(ScatterNd5D, BadParameterTensorsAreRefusedWithTheOutputUntouched) {
  // In order: depth 6 with a sum of 5, a sum of 4, a sum of 6, 3 slice bytes over 2-byte elements,
  // and a slice of 3 elements, for which two tuples need 6 update elements while 4 exist.
  const std::vector<std::array<int32_t, 4>> bad = {
      {0, 6, -1, 2}, {0, 4, 0, 2}, {1, 4, 1, 2}, {3, 1, 1, 3}, {3, 1, 1, 6}};
  for (auto const& b : bad) {
    Tensors ts;
    auto& out = ts.make<QuantUint16Tensor_5D>({1, 1, 1, 3, 2});
    auto& data = ts.make<QuantUint16Tensor_5D>({1, 1, 1, 3, 2});
    // Six components per tuple, so that the row with depth 6 is not short of index data as well.
    auto& idx = ts.make<Int32Tensor_5D>({1, 1, 1, 2, 6});
    auto& upd = ts.make<QuantUint16Tensor_5D>({1, 1, 1, 2, 2});
    auto& prm = ts.make<Int32Tensor>({1, 1, 1, 16});
    Words w;
    w.first = b[0], w.depth = b[1], w.trail = b[2], w.slice = b[3], w.count[0] = w.count[1] = w.count[2] = 1;
    w.count[3] = 2;
    std::memcpy(prm.raw_data(), w.vec().data(), 64);
    std::memset(idx.raw_data(), 0, idx.total_storage_bytes());
    EXPECT_NE((scatternd_copy_generic_impl_5D<QuantUint16Tensor_5D, Int32Tensor_5D, QuantUint16Tensor_5D>(
                  out, data, idx, upd, prm)),
              0)
        << b[0] << " " << b[1] << " " << b[2] << " " << b[3];
    EXPECT_TRUE(untouched(out));
  }
}

// Parameter words from the boundary values: a run is refused with nothing
// written, or writes nothing past the output's storage.
TEST(ScatterNdCopy, FuzzedParameterWordsNeverWritePastTheOutput) {
  const auto plan = zp_test::fuzz_plan(1240, 3000);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << plan.seed);
  std::mt19937 rng(plan.seed);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    // A valid setup: axis 2 with depth 1, 4 slice bytes, one trailing axis and four tuples.
    // Changing one to three words keeps most of it plausible, so some runs get past the first
    // checks.
    std::vector<int32_t> w = {2, 1, 4, 1, 0, 1, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int e = 1 + int(rng() % 3); e > 0; --e) {
      const size_t at = rng() % 16;
      // A third of the draws are random words widened with their sign, the others 64-bit boundary
      // values. Taking either half later yields a random word, 0 or -1, or one side of a boundary
      // value.
      const uint64_t v = rng() % 3 == 0 ? uint64_t(int32_t(rng())) : zp_test::kBoundaryValues[rng() % 5];
      // One up or down wraps at the ends, as a word does.
      w[at] = rng() % 4 == 0 ? int32_t(uint32_t(w[at]) + uint32_t(rng() % 3) - 1u)
                             : int32_t(uint32_t(v >> (rng() % 2 ? 32 : 0)));
    }
    Tensors ts;
    auto& out = ts.make<QuantUint16Tensor_TCM>({1, 2, 3, 4});
    auto& data = ts.make<QuantUint16Tensor_TCM>({1, 2, 3, 4});
    auto& idx = ts.make<Int32Tensor>({1, 1, 8, 2});
    auto& upd = ts.make<QuantUint16Tensor>({1, 1, 8, 4});
    auto& prm = ts.make<Int32Tensor>({1, 1, 1, 16});
    std::memcpy(prm.raw_data(), w.data(), 64);
    // Indices from -1 to 3 fall both inside and just outside the short axes, so runs that are
    // accepted apply some tuples and skip others.
    for (unsigned i = 0; i < 16; ++i) static_cast<int32_t*>(idx.raw_data())[i] = int32_t(rng() % 5) - 1;
    const int st =
        scatternd_copy_generic_impl_4D<QuantUint16Tensor_TCM, Int32Tensor, QuantUint16Tensor, QuantUint16Tensor_TCM>(
            out, data, idx, upd, prm);
    // A non-zero status promises an untouched output. Accepted runs are not compared with a model
    // here; they only have to leave the bytes behind the storage alone.
    if (st != 0) {
      ASSERT_TRUE(untouched(out)) << "iteration " << it;
    }
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after_storage(out)[i], kCanary) << "iteration " << it;
  }
}

// ---- the reference ----

using F = PlainFloatTensor;

// The first values that fit the tensor's storage.
template <class T>
void put(T& t, std::vector<float> const& v) {
  // The bound matters for the refused setups, which pass 8 index and 12 update values to tensors
  // that may be smaller. A shorter list leaves the remaining storage as it was.
  std::memcpy(t.raw_data(), v.data(), std::min<size_t>(v.size() * 4, t.total_storage_bytes()));
}
template <class T>
std::vector<float> floats(T& t, size_t n) {
  // The caller must keep n within the tensor's storage, since nothing here limits the read.
  std::vector<float> v(n);
  std::memcpy(v.data(), t.raw_data(), n * 4);
  return v;
}

// Runs the reference on four rows of three floats holding 1 to 12 and returns the resulting
// twelve. On a refusal it checks that the output is untouched and returns an empty list, so a
// comparison with expected values also fails if the run was refused.
template <class Red>
std::vector<float> ref4(std::vector<float> const& idx, Words const& w, std::vector<float> const& upd,
                        std::vector<uint32_t> idx_dims, std::vector<uint32_t> upd_dims, int* status = nullptr) {
  Tensors ts;
  auto& out = ts.make<F>({1, 1, 4, 3});
  auto& data = ts.make<F>({1, 1, 4, 3});
  auto& ix = ts.make<F>(idx_dims);
  auto& up = ts.make<F>(upd_dims);
  auto& prm = ts.make<Int32Tensor>({1, 1, 1, 16});
  put(data, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  put(ix, idx);
  put(up, upd);
  std::memcpy(prm.raw_data(), w.vec().data(), 64);
  const int st = scatternd_ref_impl<Tensor, Tensor, Tensor, Red>(out, data, ix, up, prm);
  if (status != nullptr) *status = st;
  if (st != 0) {
    EXPECT_TRUE(untouched(out));
    return {};
  }
  return floats(out, 12);
}

// Rows of three along axis 2, addressed by one component.
Words rows_words(int32_t n, int32_t ws = 0) {
  Words w;
  // A slice of 12 bytes is three 4-byte floats, one full row, and the n tuples sit in the last
  // count word.
  w.first = 2, w.depth = 1, w.trail = 1, w.slice = 12, w.count[1] = 1, w.count[2] = 1, w.count[3] = n;
  w.ws[2] = ws;
  return w;
}

TEST(ScatterNdReference, AddAndMultiplyFoldDuplicatesUpdateKeepsTheLast) {
  const std::vector<float> idx = {1, 1, 3};
  const std::vector<float> upd = {10, 20, 30, 100, 200, 300, 2, 3, 4};
  const auto w = rows_words(3);
  // Both first tuples name row 1, so 4 becomes 4 + 10 + 100 = 114; row 3 is hit once and 10
  // becomes 12. Rows 0 and 2 keep the data.
  EXPECT_EQ(ref4<scatter_add_reduction<float>>(idx, w, upd, {1, 1, 3, 1}, {1, 1, 3, 3}),
            (std::vector<float>{1, 2, 3, 114, 225, 336, 7, 8, 9, 12, 14, 16}));
  // The factors also accumulate in row 1: 4 * 10 * 100 = 4000. Row 3 becomes 10 * 2, 11 * 3 and 12
  // * 4.
  EXPECT_EQ(ref4<scatter_mul_reduction<float>>(idx, w, upd, {1, 1, 3, 1}, {1, 1, 3, 3}),
            (std::vector<float>{1, 2, 3, 4000, 20000, 54000, 7, 8, 9, 20, 33, 48}));
  EXPECT_EQ(ref4<scatter_update<float>>(idx, w, upd, {1, 1, 3, 1}, {1, 1, 3, 3}),
            (std::vector<float>{1, 2, 3, 100, 200, 300, 7, 8, 9, 2, 3, 4}));
}

// 2.9 addresses 2, -0.5 addresses 0; the window shifts positions; 4 (past
// it) and -1.5 (-1, below it) are skipped.
TEST(ScatterNdReference, IndicesAreTruncatedTowardZero) {
  const std::vector<float> upd = {10, 20, 30, 40, 50, 60, 70, 80, 90, 91, 92, 93};
  EXPECT_EQ(ref4<scatter_update<float>>({2.9f, -0.5f, 4.0f, -1.5f}, rows_words(4), upd, {1, 1, 4, 1}, {1, 1, 4, 3}),
            (std::vector<float>{40, 50, 60, 4, 5, 6, 10, 20, 30, 10, 11, 12}));
  // With the window starting at 1, the index 1.2 becomes 1 and then position 0, while 4.0 becomes
  // position 3 and is now inside.
  EXPECT_EQ(ref4<scatter_update<float>>({1.2f, 4.0f}, rows_words(2, 1), {7, 8, 9, 1, 1, 1}, {1, 1, 2, 1}, {1, 1, 2, 3}),
            (std::vector<float>{7, 8, 9, 4, 5, 6, 7, 8, 9, 1, 1, 1}));
}

// A slice shorter than one element applies nothing; a shorter whole slice
// only its elements.
TEST(ScatterNdReference, SlicesOfFewerBytesThanAnElementApplyNothing) {
  // Unlike the copy paths, which refuse a slice that is not whole elements, the reference accepts
  // 3 bytes and rounds down to no elements. The non-empty result confirms the run was accepted.
  auto w = rows_words(1);
  w.slice = 3;
  EXPECT_EQ(ref4<scatter_add_reduction<float>>({0}, w, {5, 5, 5}, {1, 1, 1, 1}, {1, 1, 1, 3}),
            (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // 8 bytes are two floats, so 1 and 2 get their 5 added and the third value of the row stays 3.
  w.slice = 8;
  EXPECT_EQ(ref4<scatter_add_reduction<float>>({0}, w, {5, 5, 5}, {1, 1, 1, 1}, {1, 1, 1, 3}),
            (std::vector<float>{6, 7, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(ScatterNdReference, BadParameterTensorsAreRefusedWithTheOutputUntouched) {
  struct Bad {
    char const* what;
    Words w;
    std::vector<uint32_t> idx_dims, upd_dims;
  };
  std::vector<Bad> rows;
  auto add = [&](char const* what, auto edit, std::vector<uint32_t> id = {1, 1, 2, 1},
                 std::vector<uint32_t> ud = {1, 1, 2, 3}) {
    Words w = rows_words(2);
    edit(w);
    rows.push_back({what, w, id, ud});
  };
  add("axes sum to 3", [](Words& w) { w.trail = 0; });
  add("depth 5", [](Words& w) { w.first = 0, w.depth = 5, w.trail = -1; });
  // The updates grow to three rows as well, leaving the index as the tensor that is too short.
  add("more tuples than the index holds", [](Words& w) { w.count[3] = 3; }, {1, 1, 2, 1}, {1, 1, 3, 3});
  add("slice past the updates", [](Words&) {}, {1, 1, 2, 1}, {1, 1, 2, 2});
  // Four floats per slice fit the widened updates but not the data's rows of three.
  add("slice past the data's rows", [](Words& w) { w.slice = 16; }, {1, 1, 2, 1}, {1, 1, 2, 4});
  // Six values would be enough in total, but each tuple reads its own update row and there is only
  // one row for two tuples.
  add("updates with fewer rows than tuples", [](Words&) {}, {1, 1, 2, 1}, {1, 1, 1, 6});
  for (auto const& r : rows) {
    SCOPED_TRACE(r.what);
    int st = 0;
    zp_test::LogCapture cap(0);
    std::vector<float> idx(8, 0.0f), upd(12, 1.0f);
    // The returned list is ignored because ref4 has already checked the untouched output; only the
    // status and the log line are left to test.
    ref4<scatter_update<float>>(idx, r.w, upd, r.idx_dims, r.upd_dims, &st);
    EXPECT_NE(st, 0);
    EXPECT_TRUE(cap.contains("::ERROR:ScatterNd"));
  }
}

// 5-D: no window; components at or past their axis and negative ones are
// skipped.
TEST(ScatterNdReference, FiveDimensionsSkipComponentsOutsideTheAxis) {
  using F5 = PlainFloat5DTensor;
  Tensors ts;
  auto& out = ts.make<F5>({1, 1, 1, 4, 2});
  auto& data = ts.make<F5>({1, 1, 1, 4, 2});
  auto& ix = ts.make<F5>({1, 1, 1, 4, 1});
  auto& up = ts.make<F5>({1, 1, 1, 4, 2});
  auto& prm = ts.make<Int32Tensor>({1, 1, 1, 16});
  put(data, {1, 2, 3, 4, 5, 6, 7, 8});
  // Axis 3 has 4 places, so 4 and -1 are skipped with the first two update rows. Index 2 adds 50
  // and 60 to 5 and 6; 0.7 truncates to 0 and adds 70 and 80 to 1 and 2.
  put(ix, {4, -1, 2, 0.7f});
  put(up, {10, 20, 30, 40, 50, 60, 70, 80});
  Words w;
  w.first = 3, w.depth = 1, w.trail = 1, w.slice = 8, w.count[0] = w.count[1] = w.count[2] = 1, w.count[3] = 4;
  std::memcpy(prm.raw_data(), w.vec().data(), 64);
  ASSERT_EQ((scatternd_ref_impl<Tensor, Tensor, Tensor, scatter_add_reduction<float>>(out, data, ix, up, prm)), 0);
  EXPECT_EQ(floats(out, 8), (std::vector<float>{71, 82, 3, 4, 55, 66, 7, 8}));
  // A first count of 0 means no tuples in rank 5, yet the data is still copied. The output tensor
  // is reused, so its earlier 71 and 82 must return to 1 and 2.
  w.count[0] = 0;
  std::memcpy(prm.raw_data(), w.vec().data(), 64);
  ASSERT_EQ((scatternd_ref_impl<Tensor, Tensor, Tensor, scatter_add_reduction<float>>(out, data, ix, up, prm)), 0);
  EXPECT_EQ(floats(out, 8), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// The copy re-encodes the data through float: 8-bit codes of step 0.5 into
// an output of step 1 (ties to even), updates requantized likewise.
TEST(ScatterNdReference, ValuesPassThroughFloatIntoTheOutputsEncoding) {
  Tensors ts;
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 4}, 0, 1.0f);
  auto& data = ts.make<QuantUint8Tensor>({1, 1, 1, 4}, 0, 0.5f);
  auto& ix = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& up = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, 10, 2.0f);
  auto& prm = ts.make<Int32Tensor>({1, 1, 1, 16});
  // The codes stand for 1, 1.5, 2.5 and 4. Having both 1.5 and 2.5 fixes the rounding rule: ties
  // to even give 2 for both, while rounding halves up would give 3 for the second.
  const uint8_t d[4] = {2, 3, 5, 8};
  std::memcpy(data.raw_data(), d, 4);
  *static_cast<int32_t*>(ix.raw_data()) = 3;
  *static_cast<uint8_t*>(up.raw_data()) = 13;  // (13 - 10) * 2 = 6
  Words w;
  w.first = 3, w.depth = 1, w.slice = 1, w.count[1] = w.count[2] = w.count[3] = 1;
  std::memcpy(prm.raw_data(), w.vec().data(), 64);
  ASSERT_EQ((scatternd_ref_impl<Tensor, Tensor, Tensor, scatter_add_reduction<float>>(out, data, ix, up, prm)), 0);
  auto const* o = static_cast<uint8_t const*>(out.raw_data());
  // 1, 1.5 -> 2, 2.5 -> 2, 4 + 6.
  EXPECT_EQ(std::vector<uint8_t>(o, o + 4), (std::vector<uint8_t>{1, 2, 2, 10}));
}

// ---- the registrations, and every signature as a one-op graph ----

struct Row {
  char const* op;
  // The name, an @ sign, then the tags of the output, data, indices, updates and parameters in the
  // scatter rows. A *n suffix repeats a tag: fB*2.fi.fB.fi stands for fB, fB, fi, fB, fi.
  char const* signature;
  char path;  // 'S', 'V', 'E' (else V or S), 'Q', '5' (5-D), 'R' (reference), 'A' (accumulation, repacking)
  bool lost;  // DERIVED: the op table lost the text; a placement the instance admits
  uint32_t size_code = 0x72;
};

// The 75 copy signatures by path, then the three reference ones. The 19
// marked lost are reconstructed: a wholly lost text held no run ("*"), so
// its neighbouring tags differ (output and data in different memories);
// a text that kept "*2.fi" had index and updates of one tag after two
// different ones.
const Row kRows[] = {
    {"q::ScatterNd", "ScatterNd@fB*2.fi.fB.fi", 'S', false},
    {"q::ScatterNd", "ScatterNd@fB*2.fi.FB.fi", 'S', false},
    {"q::ScatterNd", "ScatterNd@fB.FB.fi.fB.fi", 'S', true},
    {"q::ScatterNd", "ScatterNd@fB.FB.fi.FB.fi", 'S', true},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@FB*2.fi.FB.fi", 'S', false},
    {"q::ScatterNd", "ScatterNd@FB*2.fi.FB.fi", 'S', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@FB*2.fi.fB.fi", 'S', false},
    {"q::ScatterNd", "ScatterNd@FB*2.fi.fB.fi", 'S', false},
    {"q::ScatterNd", "ScatterNd@fi*5", 'S', false},
    {"q::ScatterNd", "ScatterNd@fH*2.fi.fH.fi", 'S', false},
    {"q::ScatterNd", "ScatterNd@fe*2.fi.fe.fi", 'S', false},
    {"q::ScatterNd", "ScatterNd@fe.Fe.fi.fe.fi", 'S', true},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@Fi*4.fi", 'V', false},
    {"q::ScatterNd", "ScatterNd@Fi*4.fi", 'V', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@Fi.fi.Fi*2.fi", 'V', true},
    {"q::ScatterNd", "ScatterNd@Fi.fi.Fi*2.fi", 'V', true},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@FB.fB.Fi.FB.fi", 'V', true},
    {"q::ScatterNd", "ScatterNd@FB.fB.Fi.FB.fi", 'V', true},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@FB*2.Fi.FB.fi", 'V', false},
    {"q::ScatterNd", "ScatterNd@FB*2.Fi.FB.fi", 'V', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@FB*2.Fi.fB.fi", 'V', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@FB.fB.Fi.fB.fi", 'V', true},
    {"q::ScatterNd", "ScatterNd@FB.fB.Fi.fB.fi", 'V', true},
    {"q::ScatterNd", "ScatterNd@fB*2.Fi.fB.fi", 'V', false},
    {"q::ScatterNd", "ScatterNd@fB*2.Fi.FB.fi", 'V', false},
    {"q::ScatterNd", "ScatterNd@fH*2.Fi.fH.fi", 'V', false},
    {"q::ScatterNd", "ScatterNd@fH.FH.Fi.fH.fi", 'V', true},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@FH*2.Fi.FH.fi", 'E', false},
    {"q::ScatterNd", "ScatterNd@FH*2.Fi.FH.fi", 'E', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@FH.fH.Fi.FH.fi", 'E', true},
    {"q::ScatterNd", "ScatterNd@FH.fH.Fi.FH.fi", 'E', true},
    {"q::ScatterNd", "ScatterNd@FH*2.Fi.fH.fi", 'E', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@FH*2.Fi.fH.fi", 'E', false},
    {"q::ScatterNd", "ScatterNd@FH.fH.Fi.fH.fi", 'E', true},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@FH.fH.Fi.fH.fi", 'E', true},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@Fe*2.Fi.Fe.fi", 'E', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@FH*2.fi.fH.fi", 'E', false},
    {"q::ScatterNd", "ScatterNd@FH*2.fi.fH.fi", 'E', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@FH*2.fi.FH.fi", 'E', false},
    {"q::ScatterNd", "ScatterNd@FH.fH.fi.FH.fi", 'E', true},
    {"q::ScatterNd", "ScatterNd@Fe.fe.fi.fe.fi", 'E', true},
    {"q::ScatterNd", "ScatterNd@Fe*2.fi.fe.fi", 'E', false},
    {"q::ScatterNd", "ScatterNd@fB*4.fi", 'Q', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@Fi*2.FB.Fi.fi", 'Q', false},
    {"q::ScatterNd", "ScatterNd@Fi.fi.FB.Fi.fi", 'Q', true},
    {"q::ScatterNd", "ScatterNd@fB.FB.fB*2.fi", 'Q', true},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@FB*4.fi", 'Q', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@FH*2.FB.FH.fi", 'Q', false},
    {"q::ScatterNd", "ScatterNd@FH.fH.FB.FH.fi", 'Q', true},
    {"q::ScatterNd", "ScatterNd@F5B*2.F5i.F5B.fi", '5', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@F5B*2.F5i.F5B.fi", '5', false},
    {"q::ScatterNd", "ScatterNd@f5B*2.F5i.F5B.fi", '5', false},
    {"q::ScatterNd", "ScatterNd@f5B*2.f5i.f5B.fi", '5', false},
    {"q::ScatterNd", "ScatterNd@f5B*2.f5i.F5B.fi", '5', false},
    {"q::ScatterNd", "ScatterNd@F5B*2.f5i.f5B.fi", '5', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@F5B*2.f5i.f5B.fi", '5', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@F5B*2.F5i.f5B.fi", '5', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@F5B*2.f5i.F5B.fi", '5', false},
    {"q::ScatterNd", "ScatterNd@F5H*2.f5i.f5H.fi", '5', false},
    {"q::ScatterNd", "ScatterNd@f5H*2.f5i.f5H.fi", '5', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@F5H*2.f5i.f5H.fi", '5', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@F5H*2.F5i.f5H.fi", '5', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@F5H*2.F5i.F5H.fi", '5', false},
    {"q::ScatterNd", "ScatterNd@F5e*2.f5i.f5e.fi", '5', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@F5e*2.F5i.F5e.fi", '5', false},
    {"q::ScatterNd", "ScatterNd@f5e*2.f5i.f5e.fi", '5', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@F5e*2.f5i.f5e.fi", '5', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@F5e*2.F5i.f5e.fi", '5', false},
    {"q::ScatterNd", "ScatterNd@f5i*4.fi", '5', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@F5i*3.f5i.fi", '5', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@F5i*4.fi", '5', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@F5i*2.f5i.F5i.fi", '5', false},
    {"q::ScatterNd", "ScatterNd@f5B*4.fi", '5', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@F5B*4.fi", '5', false},
    {"q::ScatterNd.tcm", "ScatterNd.tcm@F5i*2.F5B.F5i.fi", '5', false},
    {"q::ScatterNd", "ScatterNd@t*4.fi", 'R', false},
    {"q::ScatterNd_add", "ScatterNd_add@t*4.fi", 'R', false},
    {"q::ScatterNd_mul", "ScatterNd_mul@t*4.fi", 'R', false},
    {"q::ScatterNd_add.u8_to_u32", "ScatterNd_add.u8_to_u32@fi*2.fB.fi", 'A', false, 0x62},
    {"q::ScatterNd_add.u8_to_u32", "ScatterNd_add.u8_to_u32@Fi*2.FB.fi", 'A', false, 0x62},
    {"q::ScatterNd_add.u16_to_u32", "ScatterNd_add.u16_to_u32@fi*2.fH.fi", 'A', false, 0x62},
    {"q::ScatterNd_add.u16_to_u32", "ScatterNd_add.u16_to_u32@Fi*2.FH.fi", 'A', false, 0x62},
    {"q::ScatterNd_add.u32_to_u8", "ScatterNd_add.u32_to_u8@fB*2.fi", 'A', false, 0x52},
    {"q::ScatterNd_add.u32_to_u8", "ScatterNd_add.u32_to_u8@FB*2.Fi", 'A', false, 0x52},
    {"q::ScatterNd_add.u32_to_u16", "ScatterNd_add.u32_to_u16@fH*2.fi", 'A', false, 0x52},
    {"q::ScatterNd_add.u32_to_u16", "ScatterNd_add.u32_to_u16@FH*2.Fi", 'A', false, 0x52},
    // The repacking texts: output then input, of the instance's types and their VTCM twins.
    {"q::ScatterNd.16to8", "ScatterNd.16to8@fB.fH", 'A', true, 0x42},
    {"q::ScatterNd.16to8", "ScatterNd.16to8@FB.FH", 'A', true, 0x42},
    {"q::ScatterNd.8to16", "ScatterNd.8to16@fH.fB", 'A', true, 0x42},
    {"q::ScatterNd.8to16", "ScatterNd.8to16@FH.FB", 'A', true, 0x42},
    // The reverse table and its gather; the lost gather texts are the VTCM
    // outputs over main-memory data (".tcm" with table and updates in VTCM).
    {"q::ScatterNdRevTbl", "ScatterNdRevTbl@Fi*2.fi", 'A', false, 0x52},
    {"q::ScatterNdRev", "ScatterNdRev@fB*2.fi.fB", 'A', false, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@FB.fB.fi.fB", 'A', true, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@fB*2.fi.FB", 'A', false, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@FB.fB.fi.FB", 'A', true, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@fB*2.Fi.fB", 'A', false, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@FB.fB.Fi.fB", 'A', true, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@fB*2.Fi.FB", 'A', false, 0x62},
    {"q::ScatterNdRev.tcm", "ScatterNdRev.tcm@FB.fB.Fi.FB", 'A', true, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@fH*2.fi.fH", 'A', false, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@FH.fH.fi.fH", 'A', true, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@fH*2.fi.FH", 'A', false, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@FH.fH.fi.FH", 'A', true, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@fH*2.Fi.fH", 'A', false, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@FH.fH.Fi.fH", 'A', true, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@fH*2.Fi.FH", 'A', false, 0x62},
    {"q::ScatterNdRev.tcm", "ScatterNdRev.tcm@FH.fH.Fi.FH", 'A', true, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@fe*2.fi.fe", 'A', false, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@Fe.fe.fi.fe", 'A', true, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@fe*2.fi.Fe", 'A', false, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@Fe.fe.fi.Fe", 'A', true, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@fe*2.Fi.fe", 'A', false, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@Fe.fe.Fi.fe", 'A', true, 0x62},
    {"q::ScatterNdRev", "ScatterNdRev@fe*2.Fi.Fe", 'A', false, 0x62},
    {"q::ScatterNdRev.tcm", "ScatterNdRev.tcm@Fe.fe.Fi.Fe", 'A', true, 0x62},
};

TEST(ScatterNdSignatures, TheRegisteredRowsAreExactlyTheTable) {
  trisk::register_builtin_ops();
  std::set<std::tuple<std::string, std::string, uint32_t, int>> got, want;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from a pointer and a length, so the comparison does not depend on a
    // terminator in the record.
    if (std::string(rec->short_path, rec->short_path_len) != "gather/scatternd.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      // Names and signatures are offsets into the record's text blocks. The result of the insert
      // is checked because a set would silently swallow an entry registered twice.
      EXPECT_TRUE(got.insert({rec->names + e.name_off, rec->sigs + e.sig_off, e.size_align_code, e.flag}).second);
    }
  }
  int lost = 0, copy = 0;
  for (auto const& r : kRows) {
    EXPECT_TRUE(want.insert({r.op, r.signature, r.size_code, 0}).second) << "twice: " << r.signature;
    // Rows on path A are left out of both counts, and the reference rows out of the copy count, so
    // 75 and 19 refer to the scatter copy signatures alone.
    lost += r.lost && r.path != 'A';
    copy += r.path != 'R' && r.path != 'A';
  }
  EXPECT_EQ(copy, 75);
  EXPECT_EQ(lost, 19);
  // The two loops compare in both directions, so a missing registration and an extra one are each
  // reported with their signature.
  for (auto const& r : want) EXPECT_TRUE(got.count(r)) << "not registered: " << std::get<1>(r);
  for (auto const& r : got) EXPECT_TRUE(want.count(r)) << "not in the table: " << std::get<1>(r);
}

// Each signature in a graph of its own: six tuples (one past the window or
// the axis, one repeating an earlier position on the copying paths) of one
// element each, against the model; the reference ones with Int32 data and
// add, multiply or update.
TEST(ScatterNdSignatures, EachRunsAsAOneOpGraph) {
  OpRunner runner;
  for (auto const& r : kRows) {
    if (r.path == 'A') continue;  // the accumulation's own test runs these
    SCOPED_TRACE(r.signature);
    auto tags = signature_tags(r.signature);
    // The reference signatures name a generic tag, while the graph needs concrete tensors; 32-bit
    // integers stand in for every operand.
    if (r.path == 'R') tags = {"fi", "fi", "fi", "fi", "fi"};
    ASSERT_EQ(tags.size(), 5u);
    const bool five = r.path == '5';
    const unsigned es = element_bytes(tags[0]);
    const std::vector<uint32_t> dims = five ? std::vector<uint32_t>{1, 2, 1, 3, 4} : std::vector<uint32_t>{1, 2, 3, 4};
    Words w;
    // In rank 4 the tuples address axes of 2, 3 and 4 places. In rank 5 they address axes of 1, 3
    // and 4, so tuples starting with 1 are skipped there and three of the six are applied.
    w.first = five ? 2 : 1, w.depth = 3, w.trail = 0, w.slice = int32_t(es);
    // In rank 4 the first count stays 0, since a non-zero value would turn the E instances to
    // another path. In rank 5 it multiplies and must be 1; both give 1 * 2 * 3 = 6 tuples.
    w.count[0] = five ? 1 : 0, w.count[1] = 1, w.count[2] = 2, w.count[3] = 3;
    // E instances take path E with these words.
    const bool byte_idx = tags[2].back() == 'B';
    const std::vector<std::vector<int64_t>> tuples = {{0, 0, 0}, {1, 2, 3}, {0, 1, 2}, {1, 2, 3}, {1, 3, 0}, {0, 0, 1}};
    // The fourth tuple differs from the set above, where it repeats the second. Path E is tested
    // without repeats inside a block, and all six tuples fall in one.
    const std::vector<std::vector<int64_t>> tuples_e = {{0, 0, 0}, {1, 2, 3}, {0, 1, 2},
                                                        {1, 1, 3}, {1, 3, 0}, {0, 0, 1}};
    auto const& tt = r.path == 'E' ? tuples_e : tuples;
    std::vector<uint8_t> idx;
    for (auto const& t : tt)
      for (int64_t x : t) {
        if (byte_idx) {
          idx.push_back(uint8_t(x));
        } else {
          const int32_t v = int32_t(x);
          idx.insert(idx.end(), reinterpret_cast<uint8_t const*>(&v), reinterpret_cast<uint8_t const*>(&v) + 4);
        }
      }
    std::vector<uint32_t> idx_dims = five ? std::vector<uint32_t>{1, 1, 2, 3, 3} : std::vector<uint32_t>{1, 2, 3, 3};
    // The reference reads update (0, k, j, i) of each tuple (k, j, i).
    std::vector<uint32_t> upd_dims = five            ? std::vector<uint32_t>{1, 1, 2, 3, 1}
                                     : r.path == 'R' ? std::vector<uint32_t>{1, 1, 2, 3}
                                                     : std::vector<uint32_t>{1, 2, 3, 1};
    std::vector<uint8_t> data = noise(24 * es, 7), upd = noise(6 * es, 8);
    std::vector<uint8_t> want;
    if (r.path == 'R') {
      // Products stay below 2^24, exact through float.
      for (size_t i = 0; i < 24; ++i) data[4 * i + 3] = 0, data[4 * i + 2] = 0, data[4 * i + 1] = 0;
      // Keeping just the low byte of each little-endian word limits values to 255. One position is
      // hit twice, so the largest product is 255 cubed, 16581375, just below 2^24 = 16777216.
      for (size_t i = 0; i < 6; ++i) upd[4 * i + 3] = 0, upd[4 * i + 2] = 0, upd[4 * i + 1] = 0;
      std::vector<int32_t> d(24), u(6);
      std::memcpy(d.data(), data.data(), 96);
      std::memcpy(u.data(), upd.data(), 24);
      for (size_t t = 0; t < 6; ++t) {
        // Only the second component leaves its axis in this set: {1, 3, 0} names place 3 of an
        // axis with 3 places.
        if (tt[t][1] >= 3) continue;
        // Offset in a 2x3x4 block: {1, 2, 3} gives (1 * 3 + 2) * 4 + 3 = 23, the last element. The
        // reference lets repeated tuples fold into the same value, so the result is built up in
        // place.
        int32_t& o = d[(tt[t][0] * 3 + tt[t][1]) * 4 + tt[t][2]];
        const std::string op = r.op;
        o = op == "q::ScatterNd_add" ? o + u[t] : op == "q::ScatterNd_mul" ? o * u[t] : u[t];
      }
      want = bytes_of(d);
    } else {
      // The one-element flag is not needed even for the E rows, because the slice here is exactly
      // one element and step and length come out the same.
      want = model(data, dims, es, w, tt, upd);
    }
    std::vector<OpTensor> in = {tensor(tags[1], dims, data), tensor(tags[2], idx_dims, idx),
                                tensor(tags[3], upd_dims, upd), tensor("fi", {1, 1, 1, 16}, bytes_of(w.vec()))};
    for (auto& t : in) t.constant = true;
    zp_test::LogCapture cap(0);
    auto res = runner.run(r.signature, in, out_of(tags[0], dims));
    ASSERT_EQ(res.load, 0);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.elements, want);
  }
}

// Four slice bytes over 16-bit elements with no trailing axis: the instances
// whose path E takes one-element slices copy an element pair on path V or S
// instead, the pair starting at the addressed element. A pair that would end
// past the output's storage is not written.
TEST(ScatterNdSignatures, FourSliceBytesCopyAnElementPair) {
  OpRunner runner;
  Words w;
  // The slice covers two 16-bit elements although all four axes are addressed, so the second
  // element of the pair lies beyond the addressed one.
  w.first = 0, w.depth = 4, w.slice = 4, w.trail = 0, w.count[1] = w.count[2] = w.count[3] = 1;
  const std::vector<uint16_t> data = {1, 2, 3, 4}, upd = {77, 88};
  for (char const* sig : {"ScatterNd.tcm@FH*2.Fi.FH.fi", "ScatterNd.tcm@FH*2.fi.FH.fi", "ScatterNd.tcm@Fe*2.Fi.Fe.fi"})
    for (int32_t x = 0; x < 5; ++x) {
      SCOPED_TRACE(::testing::Message() << sig << " x=" << x);
      const auto tags = signature_tags(sig);
      std::vector<uint16_t> want = data;
      // At x = 0 to 2 the pair fits, at x = 3 it would end at element 5 of 4, and x = 4 is already
      // outside the axis. In the last two cases the output equals the data, without even the first
      // half of the pair.
      if (x + 2 <= 4) want[x] = upd[0], want[x + 1] = upd[1];
      const std::vector<int32_t> tuple = {0, 0, 0, x};
      std::vector<OpTensor> in = {tensor(tags[1], {1, 1, 1, 4}, bytes_of(data)),
                                  tensor(tags[2], {1, 1, 1, 4}, bytes_of(tuple)),
                                  tensor(tags[3], {1, 1, 1, 2}, bytes_of(upd)),
                                  tensor("fi", {1, 1, 1, 16}, bytes_of(w.vec()))};
      for (auto& t : in) t.constant = true;
      auto res = runner.run(sig, in, out_of(tags[0], {1, 1, 1, 4}));
      ASSERT_EQ(res.load, 0);
      EXPECT_EQ(res.status, 0);
      EXPECT_EQ(res.elements, bytes_of(want));
    }
}

}  // namespace
}  // namespace scatternd_test
}  // namespace ops_int_test
