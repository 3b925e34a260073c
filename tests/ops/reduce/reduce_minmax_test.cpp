// Min and max on raw codes against a fold written here: flat 8-, 16- and
// 32-bit with partial vectors and every outer slice, 5-D over the outermost
// group, every crouton reduction case (the supported ones against the fold
// with the lanes past width and depth 0, the others refused), and the fused
// channel maximum written transposed, both variants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/reduce/reduce_opt.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace reduce_minmax_test {
namespace {

// Packs the parameter words into a 1x1x1xN tensor owned by ts. As model() reads them they are O,
// A, M, B, I, a sixth word it ignores, and R.
Int32Tensor& vector_of(Tensors& ts, std::vector<int32_t> w) {
  auto& t = ts.make<Int32Tensor>({1, 1, 1, uint32_t(w.size())});
  for (size_t i = 0; i < w.size(); ++i) at(t, 0, 0, 0, unsigned(i)) = w[i];
  return t;
}

// The fold over [R][O][A][M][B][I] of every (o, m, k), from the identity.
template <class E>
std::vector<int64_t> model(std::vector<E> const& in, std::vector<uint32_t> const& w, bool max) {
  // A six-word vector has no outermost group, so R is 1.
  const uint32_t O = w[0], A = w[1], M = w[2], B = w[3], I = w[4], R = w.size() > 6 ? w[6] : 1;
  std::vector<int64_t> r;
  for (uint32_t o = 0; o < O; ++o)
    for (uint32_t m = 0; m < M; ++m)
      for (uint32_t k = 0; k < I; ++k) {
        // Starting from the identity makes a fold over nothing (A, B or R of 0) yield the type's
        // extreme. In 64 bits the accumulator holds unsigned 16-bit codes and signed 32-bit words
        // alike.
        int64_t acc = max ? std::numeric_limits<E>::min() : std::numeric_limits<E>::max();
        for (uint32_t x = 0; x < R; ++x)
          for (uint32_t a = 0; a < A; ++a)
            for (uint32_t b = 0; b < B; ++b) {
              // With words {2, 3, 4, 5, 1, 0, 3} the last element has x = 2, o = 1, a = 2, m = 3,
              // b = 4, k = 0: 2 * 2 + 1 = 5, 5 * 3 + 2 = 17, 17 * 4 + 3 = 71, 71 * 5 + 4 = 359,
              // the end of 360 elements.
              const int64_t v = in[((((x * O + o) * A + a) * M + m) * B + b) * I + k];
              acc = max ? std::max(acc, v) : std::min(acc, v);
            }
        // Pushed in output order: the result of (o, m, k) lands at (o * M + m) * I + k.
        r.push_back(acc);
      }
  return r;
}

// Runs one flat body on random data and compares each output element with model(). E is the
// element type handed to the body, while the data and the model use the tensor's own element type
// S. With FIVE set, w needs seven words, as w[6] is read.
template <class T, class F, class E, bool FIVE>
void check_flat(std::vector<uint32_t> w, bool max) {
  using S = typename T::element_type;
  Tensors ts;
  std::mt19937 rng(w[3] * 13 + w[4] + (max ? 1 : 0));
  const uint32_t R = FIVE ? w[6] : 1;
  const uint32_t n = R * w[0] * w[1] * w[2] * w[3] * w[4], no = w[0] * w[2] * w[4];
  // All elements lie along the last axis, so the grouping comes from the vector alone.
  auto& in = FIVE ? ts.make<T>({1, 1, 1, 1, n}) : ts.make<T>({1, 1, 1, n});
  auto* p = static_cast<S*>(in.raw_data());
  for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<S>(rng());
  // What lies past the input must not take part: the type's extremes there.
  auto* past = reinterpret_cast<S*>(const_cast<uint8_t*>(after_storage(in)));
  // A max over 8-bit codes that folded one lane too many would return 255 here. The write replaces
  // the canary behind the input, so only the output's tail can be checked at the end.
  for (unsigned i = 0; i < 256 / sizeof(S); ++i) past[i] = max ? std::numeric_limits<S>::max() : std::numeric_limits<S>::min();
  auto& out = FIVE ? ts.make<T>({1, 1, 1, 1, no}) : ts.make<T>({1, 1, 1, no});
  std::vector<int32_t> words(w.begin(), w.end());
  int rc;
  if constexpr (FIVE) {
    // The 5-D body takes a further float tensor. It stays unfilled, and the expected result does
    // not depend on it.
    Tensors unused;
    rc = reduce_minmax_5D_opt<F, T, E>(out, in, vector_of(ts, words), unused.make<PlainFloatTensor>({1, 1, 1, 1}));
  } else {
    rc = reduce_minmax_opt<F, T, E>(out, in, vector_of(ts, words));
  }
  ASSERT_EQ(rc, 0);
  // Copies exactly n elements, which keeps the extremes planted behind them out of the model.
  const auto want = model(std::vector<S>(p, p + n), w, max);
  for (uint32_t i = 0; i < no; ++i)
    ASSERT_EQ(static_cast<S*>(out.raw_data())[i], want[i]) << (max ? "max " : "min ") << sizeof(S) * 8 << "-bit "
                                                           << w[0] << "x" << w[1] << "x" << w[2] << "x" << w[3] << "x"
                                                           << w[4] << " at " << i;
  EXPECT_EQ(*after_storage(out), kCanary);
}

TEST(ReduceMinMaxFlat, EveryWidthPartialVectorsAndEveryOuterSlice) {
  // 200 elements take 200, 400 or 800 bytes in the three widths, none a multiple of 128, so the
  // last stretch is partial. The vectors with 130, 40 or 200 as fifth word keep a long inner run
  // instead of folding it; the last one folds single elements and so copies its input. The sixth
  // word varies, although the model ignores it.
  const std::vector<std::vector<uint32_t>> vectors = {
      {1, 1, 1, 200, 1, 8}, {2, 3, 40, 5, 1, 10}, {1, 2, 3, 130, 1, 10}, {1, 2, 3, 5, 3, 5},
      {1, 7, 2, 1, 130, 1}, {3, 2, 2, 3, 40, 5},  {2, 1, 1, 1, 200, 0}};
  for (auto const& w : vectors) {
    check_flat<QuantUint8Tensor, functor_max_Vub_t<unsigned char>, unsigned char, false>(w, true);
    check_flat<QuantUint8Tensor, functor_min_Vub_t<unsigned char>, unsigned char, false>(w, false);
    check_flat<QuantUint16Tensor_TCM, functor_max_Vuh_t<unsigned short>, unsigned short, false>(w, true);
    check_flat<QuantUint16Tensor, functor_min_Vuh_t<unsigned short>, unsigned short, false>(w, false);
    check_flat<Int32Tensor, functor_max_Vw_t<long>, long, false>(w, true);
    check_flat<Int32Tensor_TCM, functor_min_Vw_t<long>, long, false>(w, false);
  }
}

TEST(ReduceMinMaxFlat, SignedWordsAndTheIdentities) {
  // Two input words and their expected fold. Read as unsigned, -5 would be larger than 3 and the
  // first two results would swap; for {-9, -4} a maximum started from 0 instead of the smallest
  // word would return 0.
  struct Case {
    std::vector<int32_t> v;
    bool max;
    int32_t want;
  };
  for (auto const& c : {Case{{-5, 3}, false, -5}, Case{{-5, 3}, true, 3}, Case{{-2147483647 - 1, 7}, false, -2147483647 - 1},
                        Case{{2147483647, -1}, true, 2147483647}, Case{{-9, -4}, true, -4}}) {
    Tensors ts;
    auto& in = ts.make<Int32Tensor>({1, 1, 1, 2});
    at(in, 0, 0, 0, 0) = c.v[0];
    at(in, 0, 0, 0, 1) = c.v[1];
    auto& out = ts.make<Int32Tensor>({1, 1, 1, 1});
    // B = 2 folds the two words into the single output.
    auto& vec = vector_of(ts, {1, 1, 1, 2, 1, 8});
    if (c.max) {
      ASSERT_EQ((reduce_minmax_opt<functor_max_Vw_t<long>, Int32Tensor, long>(out, in, vec)), 0);
    } else {
      ASSERT_EQ((reduce_minmax_opt<functor_min_Vw_t<long>, Int32Tensor, long>(out, in, vec)), 0);
    }
    EXPECT_EQ(at(out, 0, 0, 0, 0), c.want);
  }
  // Nothing to fold leaves the identity.
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 2});
  // A = 0 with M = 2: two outputs and no input element for either, so both hold the 8-bit
  // minimum's identity, 255.
  ASSERT_EQ((reduce_minmax_opt<functor_min_Vub_t<unsigned char>, QuantUint8Tensor, unsigned char>(
                out, in, vector_of(ts, {1, 0, 2, 1, 1, 2}))),
            0);
  EXPECT_EQ(at(out, 0, 0, 0, 0), 255);
  EXPECT_EQ(at(out, 0, 0, 0, 1), 255);
  auto& out16 = ts.make<QuantUint16Tensor>({1, 1, 1, 1});
  auto& in16 = ts.make<QuantUint16Tensor>({1, 1, 1, 1});
  // Here B, the innermost folded extent, is the empty one, so the input's single element takes no
  // part.
  ASSERT_EQ((reduce_minmax_opt<functor_min_Vuh_t<unsigned short>, QuantUint16Tensor, unsigned short>(
                out16, in16, vector_of(ts, {1, 1, 1, 0, 1, 8}))),
            0);
  EXPECT_EQ(at(out16, 0, 0, 0, 0), 65535);
}

TEST(ReduceMinMaxFlat, VectorsPastTheStorageAreRefused) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 200});
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 2});
  // In order: 201 elements of 200; three outputs where two fit; too few words; a negative extent;
  // 400 inputs and four outputs. In the last two a zero extent makes the input count 0, so a test
  // of that product alone would let them through to a loop of 2^31 - 1 or 2^30 rounds.
  for (std::vector<int32_t> w : std::vector<std::vector<int32_t>>{{1, 1, 1, 201, 1, 8}, {3, 1, 1, 1, 1, 8}, {1, 1, 1, 2},
                                                                  {1, 1, -3, 2, 1, 8}, {1, 1, 2, 100, 2, 8},
                                                                  // An extent of nothing there: no loop over it.
                                                                  {2147483647, 1, 0, 1, 1, 8}, {1, 1073741824, 1, 0, 1, 8}}) {
    // A fresh capture for each vector, so that a message left by an earlier one cannot satisfy the
    // check.
    zp_test::LogCapture log(0);
    EXPECT_EQ((reduce_minmax_opt<functor_max_Vub_t<unsigned char>, QuantUint8Tensor, unsigned char>(
                  out, in, vector_of(ts, w))),
              -1);
    EXPECT_FALSE(log.messages().empty());
    // The canary still in the output shows that the refusal came before any write to this element.
    EXPECT_EQ(at(out, 0, 0, 0, 0), kCanary);
  }
}

TEST(ReduceMinMax5D, OutermostGroupInBothBranches) {
  // The seventh word is the outermost group, R = 3, 2, 1 and 3. Two vectors have an inner extent
  // of 1 and two a larger one, 4 and 70.
  const std::vector<std::vector<uint32_t>> vectors = {
      {2, 3, 4, 5, 1, 0, 3}, {1, 2, 3, 200, 1, 0, 2}, {3, 2, 5, 3, 4, 0, 1}, {2, 2, 3, 2, 70, 0, 3}};
  for (auto const& w : vectors) {
    check_flat<QuantUint8Tensor_5D, functor_max_Vub_t<unsigned char>, unsigned char, true>(w, true);
    check_flat<QuantUint8Tensor_5D, functor_min_Vub_t<unsigned char>, unsigned char, true>(w, false);
    check_flat<QuantUint16Tensor_5D, functor_max_Vuh_t<unsigned short>, unsigned short, true>(w, true);
    check_flat<QuantUint16Tensor_5D, functor_min_Vuh_t<unsigned short>, unsigned short, true>(w, false);
  }
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor_5D>({1, 2, 3, 4, 5});
  auto& out = ts.make<QuantUint8Tensor_5D>({1, 2, 3, 4, 1});
  zp_test::LogCapture log(11);
  // 24 groups of 5 use up the 120 input elements and fill the 24 outputs. The input also serves as
  // the last argument, since only the return code and the log are checked.
  ASSERT_EQ((reduce_minmax_5D_opt<functor_max_Vub_t<unsigned char>, QuantUint8Tensor_5D, unsigned char>(
                out, in, vector_of(ts, {24, 1, 1, 5, 1, 8, 1}), in)),
            0);
  // The number in the prefix is part of the expected text, so a change to it in the body's log
  // message fails here.
  EXPECT_TRUE(log.contains("reduce_opt:366:reduce_minmax_5D_opt execute... in_dims=1x2x3x4x5\n"));
  EXPECT_TRUE(log.contains("reduce_opt:368:reduce_minmax_5D_opt execute... out_dims=1x2x3x4x1\n"));
}

// Crouton: the lane of (b, h, w, d) wherever it lies in its block.
template <class T>
uint32_t lane_at(T& t, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
  // Goes through the padded block table, so lanes past the logical shape can be read as well. The
  // block comes from the full coordinates and the byte offset from the remainders: h = 9 is row 1
  // and d = 40 is channel 8 of their block. A 16-bit lane is put together low byte first, 0x34
  // 0x12 giving 0x1234.
  trisk::ops_int::CroutonGrid<T> g(t);
  auto const* blk = static_cast<uint8_t const*>(*g.entry_padded(b, h, w, d));
  auto const* p = blk + sarn::crouton_byte_offset(T::element_size, h % 8, w % T::layout::block_cols, d % 32);
  return T::element_size == 1 ? *p : uint32_t(p[0] | p[1] << 8);
}

// Runs reduction case c on a random input of shape d. The caller states whether the case is
// supported: if so each output lane is compared with a fold written here, if not the return code,
// the exact log line and an untouched first lane are checked.
template <class T, class F, class E>
void check_crouton(uint32_t c, std::vector<uint32_t> d, bool max, bool supported) {
  Tensors ts;
  std::mt19937 rng(c * 100 + d[0] + d[1] + (max ? 7 : 0));
  auto& in = ts.make<T>(d);
  for (uint32_t b = 0; b < d[0]; ++b)
    for (uint32_t h = 0; h < d[1]; ++h)
      for (uint32_t w = 0; w < d[2]; ++w)
        for (uint32_t k = 0; k < d[3]; ++k) at(in, b, h, w, k) = static_cast<typename T::element_type>(rng());
  // Case 1 folds the batch, the others the width: 3x9x13x40 becomes 1x9x13x40 or 3x9x1x40. Refused
  // cases get the width form too.
  const bool batch = c == 1;
  const std::vector<uint32_t> od = batch ? std::vector<uint32_t>{1, d[1], d[2], d[3]} : std::vector<uint32_t>{d[0], d[1], 1, d[3]};
  auto& out = ts.make<T>(od);
  zp_test::LogCapture log(0);
  // Only the case word is read: the others may hold anything.
  const int rc = reduce_minmax_crouton_impl<F, T, E>(out, in, vector_of(ts, {-1, -7, INT32_MIN, 0, -9, int32_t(c), -1}));
  const std::string what = std::string(max ? "max" : "min") + " case " + std::to_string(c) + " " +
                           std::to_string(T::element_size * 8) + "-bit " + std::to_string(d[0]) + "x" +
                           std::to_string(d[1]) + "x" + std::to_string(d[2]) + "x" + std::to_string(d[3]);
  if (!supported) {
    EXPECT_EQ(rc, -1) << what;
    const std::string line = "reduce_opt:" + std::string(T::element_size == 1 ? "1397" : "1403") +
                             "::ERROR:Reduction case " + std::to_string(c) + " is unsupported for " +
                             (T::element_size == 1 ? "int8" : "int16") + " croutons\n";
    EXPECT_TRUE(log.contains(line)) << what;
    // Times 257 repeats the canary byte in both halves of a 16-bit lane, as 0xAB * 257 = 0xABAB.
    EXPECT_EQ(lane_at(out, 0, 0, 0, 0), T::element_size == 1 ? kCanary : kCanary * 257u) << what;
    return;
  }
  ASSERT_EQ(rc, 0) << what;
  const uint32_t cols = T::layout::block_cols;
  // Rounded up to whole blocks: a depth of 40 gives 64, and with 8 columns a width of 1 gives 8.
  // Rows are not rounded up, so those past the height are not compared.
  const uint32_t pw = (od[2] + cols - 1) / cols * cols, pd = (od[3] + 31) / 32 * 32;
  for (uint32_t b = 0; b < od[0]; ++b)
    for (uint32_t h = 0; h < od[1]; ++h)
      for (uint32_t w = 0; w < pw; ++w)
        for (uint32_t k = 0; k < pd; ++k) {
          // Lanes past the width or depth are expected to be 0, for min as well, where the
          // identity would be 255 or 65535.
          int64_t want = 0;
          if (w < od[2] && k < od[3]) {
            want = max ? 0 : (T::element_size == 1 ? 255 : 65535);
            // One of the two loops runs over the whole folded axis while the other stays at a
            // single index, so the same body serves batch and width.
            for (uint32_t ib = batch ? 0 : b; ib < (batch ? d[0] : b + 1); ++ib)
              for (uint32_t iw = batch ? w : 0; iw < (batch ? w + 1 : d[2]); ++iw) {
                const int64_t v = at(in, ib, h, iw, k);
                want = max ? std::max(want, v) : std::min(want, v);
              }
          }
          ASSERT_EQ(lane_at(out, b, h, w, k), uint32_t(want)) << what << " at " << b << "," << h << "," << w << "," << k;
        }
}

TEST(ReduceMinMaxCrouton, EveryCaseSupportedOrRefused) {
  // 9 rows, 13 columns and 40 channels each end inside a second block, so the shape has both full
  // and partial blocks.
  for (uint32_t c = 0; c < 16; ++c) {
    // Cases 5 and 6 run with a batch (height) of 1 and are refused otherwise.
    std::vector<std::vector<uint32_t>> shapes = {{3, 9, 13, 40}};
    if (c == 5) shapes.push_back({1, 9, 13, 40});
    if (c == 6) shapes.push_back({2, 1, 13, 40});
    for (auto const& d : shapes) {
      // Says whether the width fold is expected to run. Batch folding, case 1, is expected only of
      // the 8-bit croutons, hence the extra condition in the first two calls and its absence from
      // the 16-bit ones.
      const bool width = c == 4 || (c == 5 && d[0] == 1) || (c == 6 && d[1] == 1);
      check_crouton<QUint8CroutonTensor, functor_max_Vub_t<unsigned char>, unsigned char>(c, d, true, width || c == 1);
      check_crouton<QUint8CroutonTensor_TCM, functor_min_Vub_t<unsigned char>, unsigned char>(c, d, false,
                                                                                              width || c == 1);
      check_crouton<QUint16CroutonTensor, functor_max_Vuh_t<unsigned short>, unsigned short>(c, d, true, width);
      check_crouton<QUint16CroutonTensor_TCM, functor_min_Vuh_t<unsigned short>, unsigned short>(c, d, false, width);
    }
  }
  // Depths of one block and a short one, widths of one block.
  for (auto const& d : std::vector<std::vector<uint32_t>>{{2, 8, 8, 32}, {2, 3, 4, 5}}) {
    check_crouton<QUint8CroutonTensor, functor_max_Vub_t<unsigned char>, unsigned char>(1, d, true, true);
    check_crouton<QUint8CroutonTensor, functor_min_Vub_t<unsigned char>, unsigned char>(4, d, false, true);
    check_crouton<QUint16CroutonTensor, functor_max_Vuh_t<unsigned short>, unsigned short>(4, d, true, true);
  }
}

TEST(ReduceMinMaxCrouton, AnOutputOfAnotherShapeIsRefused) {
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({2, 9, 13, 40});
  // Width 2 instead of 1 still fits the same single block of columns, so the mismatch shows only
  // in the logical extents, not in the number of blocks.
  auto& out = ts.make<QUint8CroutonTensor>({2, 9, 2, 40});
  zp_test::LogCapture log(0);
  EXPECT_EQ((reduce_minmax_crouton_impl<functor_max_Vub_t<unsigned char>, QUint8CroutonTensor, unsigned char>(
                out, in, vector_of(ts, {0, 0, 0, 0, 0, 4, 1}))),
            -1);
  EXPECT_TRUE(log.contains("is not the reduced shape 2x9x1x40"));
  EXPECT_EQ(at(out, 0, 0, 0, 0), kCanary);
}

// Checks the fused maximum for variant V: output (b, 0, h, w) is the largest channel of input (b,
// h, w).
template <class In, class Out, int V>
void check_fused(std::vector<uint32_t> d) {
  Tensors ts;
  std::mt19937 rng(d[1] * 100 + d[2] + d[3] + V);
  auto& in = ts.make<In>(d);
  // Codes below 0xC0, and 0xFE in the channels past the depth, so that the
  // variants differ.
  const uint32_t pd = (d[3] + 31) / 32 * 32;
  trisk::ops_int::CroutonGrid<In> g(in);
  for (uint32_t b = 0; b < d[0]; ++b)
    for (uint32_t h = 0; h < d[1]; ++h)
      for (uint32_t w = 0; w < d[2]; ++w)
        for (uint32_t k = 0; k < pd; ++k) {
          auto* blk = static_cast<uint8_t*>(*g.entry_padded(b, h, w, k));
          // Written through the block because k runs past the logical depth. Valid codes reach at
          // most 0xBF, so one padding channel of 0xFE is enough to decide a maximum.
          blk[sarn::crouton_byte_offset(1, h % 8, w % 8, k % 32)] = k < d[3] ? uint8_t(rng() % 0xC0) : 0xFE;
        }
  auto& out = ts.make<Out>({d[0], 1, d[1], d[2]});
  ASSERT_EQ((reduce_max_fuse_trans0312_crt2flt_u8<In, Out, V>(out, in)), 0);
  bool padding_won = false;
  for (uint32_t b = 0; b < d[0]; ++b)
    for (uint32_t h = 0; h < d[1]; ++h)
      for (uint32_t w = 0; w < d[2]; ++w) {
        uint32_t want = 0;
        // Variant 1 stops at the real depth and variant 0 goes on to the end of the last block:
        // for a depth of 40 that is 40 channels against 64.
        for (uint32_t k = 0; k < (V == 1 ? d[3] : pd); ++k) want = std::max(want, lane_at(in, b, h, w, k));
        uint32_t valid = 0;
        for (uint32_t k = 0; k < d[3]; ++k) valid = std::max(valid, lane_at(in, b, h, w, k));
        // Becomes true once the expected value differs from the maximum of the valid channels
        // alone.
        padding_won |= want != valid;
        ASSERT_EQ(at(out, b, 0, h, w), want) << "variant " << V << " " << d[0] << "x" << d[1] << "x" << d[2] << "x"
                                             << d[3] << " at " << b << "," << h << "," << w;
      }
  EXPECT_EQ(*after_storage(out), kCanary);
  // Variant 0 folds the whole last block; with a partial one the padding
  // shows through somewhere.
  if (V == 0 && d[3] % 32 != 0) {
    EXPECT_TRUE(padding_won);
  }
}

TEST(ReduceMaxFused, BothVariantsAcrossDepthsHeightsAndWidths) {
  // Depth 32 fills its block, so both variants must agree there; 3 and 40 leave padding and
  // separate them. Width 13 ends inside a second block of columns.
  for (uint32_t D : {3u, 32u, 40u})
    for (uint32_t H : {4u, 5u})
      for (uint32_t W : {8u, 13u}) {
        check_fused<QUint8CroutonTensor, QuantUint8Tensor, 0>({2, H, W, D});
        check_fused<QUint8CroutonTensor, QuantUint8Tensor, 1>({2, H, W, D});
        check_fused<QUint8CroutonTensor_TCM, QuantUint8Tensor_TCM, 0>({1, H, W, D});
        check_fused<QUint8CroutonTensor_TCM, QuantUint8Tensor_TCM, 1>({1, H, W, D});
      }
}

TEST(ReduceMaxFused, BatchZeroAndOtherShapes) {
  Tensors ts;
  // An empty batch counts as success, not as a refusal: there is nothing to compute.
  auto& in0 = ts.make<QUint8CroutonTensor>({0, 4, 8, 3});
  auto& out0 = ts.make<QuantUint8Tensor>({0, 1, 4, 8});
  EXPECT_EQ((reduce_max_fuse_trans0312_crt2flt_u8<QUint8CroutonTensor, QuantUint8Tensor, 1>(out0, in0)), 0);
  auto& in = ts.make<QUint8CroutonTensor>({2, 4, 8, 3});
  // Holds the same 64 elements as the required 2x1x4x8, so comparing element counts would not
  // notice the wrong order of axes.
  auto& out = ts.make<QuantUint8Tensor>({2, 4, 8, 1});
  zp_test::LogCapture log(0);
  EXPECT_EQ((reduce_max_fuse_trans0312_crt2flt_u8<QUint8CroutonTensor, QuantUint8Tensor, 0>(out, in)), -1);
  EXPECT_TRUE(log.contains("is not 2x1x4x8"));
  EXPECT_EQ(at(out, 0, 0, 0, 0), kCanary);
}

}  // namespace
}  // namespace reduce_minmax_test
}  // namespace ops_int_test
