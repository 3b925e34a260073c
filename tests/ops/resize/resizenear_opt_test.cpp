// Sliced nearest-neighbour resize: the general path against a model of its
// positions, the 8- and 16-bit tile paths (both 16-bit work layouts, stack and
// scratch) against the general path on every layout, their fallbacks, the
// float16 copies through the shared 16-bit entry, the fixed-factor kernels,
// and every signature from a serialized graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/resize/resizenear_opt.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace resizenear_opt_test {
namespace {

using ops_int_test::at;

// Tests nearest-neighbour resizing by computing the expected input index of each output element in
// 32.32 fixed point. An Axis describes one axis of a slice; words packs it into the eight-word
// record the operators read, and index_at derives from the same fields the index they should pick.
// model turns three axes and a source formula into the expected codes, which are compared with the
// general path, the tile paths, the fixed-factor kernels and the serialized graphs. The bias tells
// the paths apart: 128 on the general path and 65536 on the tile paths.
struct Axis {
  uint32_t out;
  int64_t scale, offset;
  int32_t in_needed;
};
// Converts to 32.32 fixed point: 0.5 becomes 0x80000000 and -0.25 becomes -0x40000000.
int64_t fix(double v) { return static_cast<int64_t>(std::llround(v * 4294967296.0)); }
// Describes a whole axis. With half set, the offset is s / 2 - 0.5: 3 to 6 has scale 0.5 and
// offset -0.25. Tests then change single fields to get slices, shifted starts or an understated
// in_needed.
Axis axis(uint32_t in, uint32_t out, bool half = false) {
  const double s = double(in) / double(out);
  return {out, fix(s), half ? fix(s / 2 - 0.5) : 0, int32_t(in)};
}
// Record layout: output count in word 1, scale in words 2 and 3, offset in words 4 and 5, input
// count in word 6, with the low half first. axis(3, 6, true) gives scale words 0x80000000 and 0,
// and offset words 0xC0000000 and 0xFFFFFFFF.
std::vector<int32_t> words(Axis const& a) {
  const uint64_t s = uint64_t(a.scale), o = uint64_t(a.offset);
  return {0, int32_t(a.out), int32_t(uint32_t(s)), int32_t(uint32_t(s >> 32)), int32_t(uint32_t(o)),
          int32_t(uint32_t(o >> 32)), a.in_needed, 0};
}
// The index is the high word of offset + bias + k * scale, limited to the axis. The bias makes up
// for rounding in the scale: for 2 to 6 the scale is 1431655765, and three steps give 4294967295,
// one short of index 1; adding 128 gets there. The size must be at least 1, or the clamp has its
// bounds reversed.
unsigned index_at(Axis const& a, int64_t bias, uint32_t k, unsigned size) {
  // The sum is done in unsigned arithmetic because signed overflow would be undefined.
  const int64_t p = int64_t(uint64_t(a.offset) + uint64_t(bias) + uint64_t(k) * uint64_t(a.scale));
  // Reading the high word as signed keeps positions before the start negative: -0.25 has high word
  // -1, which clamps to 0.
  return unsigned(std::clamp<int64_t>(int32_t(uint64_t(p) >> 32), 0, int64_t(size) - 1));
}

using Source = std::function<uint32_t(unsigned, unsigned, unsigned, unsigned)>;
uint32_t value8(unsigned b, unsigned h, unsigned w, unsigned d) { return (b * 71 + h * 37 + w * 13 + d * 5) % 256; }
uint32_t value16(unsigned b, unsigned h, unsigned w, unsigned d) {
  return (b * 7919u + h * 4099u + w * 1543u + d * 211u) % 65536u;
}

// Nearest codes of a slice: batch copied when the counts match, else resampled.
std::vector<uint32_t> model(Source const& v, unsigned B, unsigned H, unsigned W, unsigned D, unsigned OB,
                            Axis const& b, Axis const& h, Axis const& w, int64_t bias) {
  std::vector<uint32_t> r;
  for (unsigned ob = 0; ob < OB; ++ob) {
    // The batch index uses a bias of 128 whatever bias the rows and columns get. With equal counts
    // b is not read at all, so callers may pass an empty Axis.
    const unsigned ib = B == OB ? ob : index_at(b, 128, ob, B);
    for (unsigned y = 0; y < h.out; ++y)
      for (unsigned x = 0; x < w.out; ++x)
        for (unsigned d = 0; d < D; ++d) r.push_back(v(ib, index_at(h, bias, y, H), index_at(w, bias, x, W), d));
  }
  return r;
}

// Owns the tensors of a test and gives the helpers that fill, paint and read them element by
// element, so the same test body works on flat and crouton layouts.
struct ResizeNear : ::testing::Test {
  ops_int_test::Tensors ts;

  Int32Tensor& record(Axis const& a) {
    auto& t = ts.make<Int32Tensor>({1, 1, 1, 8});
    const auto w = words(a);
    for (unsigned i = 0; i < 8; ++i) at(t, 0, 0, 0, i) = w[i];
    return t;
  }
  // Stores the formula's result as a raw code; offset and step only label the tensor and do not
  // change what is written.
  template <class T>
  T& filled(unsigned B, unsigned H, unsigned W, unsigned D, Source const& v, int32_t off = 0, float step = 1.0f) {
    auto& t = ts.make<T>({B, H, W, D}, off, step);
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w)
          for (unsigned d = 0; d < D; ++d) at(t, b, h, w, d) = typename T::element_type(v(b, h, w, d));
    return t;
  }
  // Fills each element with one code, so that elements a call leaves alone can be recognized
  // afterwards.
  template <class T>
  T& painted(std::vector<uint32_t> dims, uint32_t code) {
    auto& t = ts.make<T>(dims);
    for (unsigned b = 0; b < dims[0]; ++b)
      for (unsigned h = 0; h < dims[1]; ++h)
        for (unsigned w = 0; w < dims[2]; ++w)
          for (unsigned d = 0; d < dims[3]; ++d) at(t, b, h, w, d) = typename T::element_type(code);
    return t;
  }
  // Lists the codes by batch, row, column and channel, the order in which model pushes its
  // results.
  template <class T>
  static std::vector<uint32_t> elements(T& t) {
    std::vector<uint32_t> r;
    const auto e = t.get_dims_4d();
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned h = 0; h < e[1]; ++h)
        for (unsigned w = 0; w < e[2]; ++w)
          for (unsigned d = 0; d < e[3]; ++d) r.push_back(uint32_t(at(t, b, h, w, d)));
    return r;
  }
};

// Record of one output batch with scale and offset 0. It also serves inputs of two batches,
// because equal counts copy batch by batch without resampling.
const int32_t kBatch[8] = {1, 1, 0, 0, 0, 0, 1, 0};

// Takes base-class tensors, so every 8-bit layout goes through the same instantiation.
int near8(Tensor& out, Tensor const& in, int32_t const* b, Int32Tensor const& h, Int32Tensor const& w) {
  return resize_near_slice_qu8<QuantUint8Tensor, QuantUint8Tensor>(out, in, b, h, w);
}

// ---- general path ----

TEST_F(ResizeNear, GeneralPathFollowsItsPositionsAndRequantizes) {
  auto& in = filled<QuantUint8Tensor>(1, 3, 4, 5, value8, 4, 0.5f);
  Axis h = axis(3, 7), w = axis(4, 6, true);
  h.offset = fix(0.75);  // rows past the input repeat the last one
  auto& big = ts.make<QuantUint8Tensor>({1, 7, 6, 5}, 0, 0.25f);
  ASSERT_EQ(resize_near_general(big, in, kBatch, record(h), record(w)), 0);
  const auto want = model(value8, 1, 3, 4, 5, 1, {}, h, w, 128);
  std::vector<uint32_t> requant;
  // The real value is (c - 4) * 0.5 and the output step is 0.25 with offset 0, so the code is (c -
  // 4) * 2. Code 100 becomes 192, code 2 would be -4 and stops at 0, and codes from 132 up stop at
  // 255.
  for (uint32_t c : want) requant.push_back(uint32_t(std::clamp((int(c) - 4) * 2, 0, 255)));
  EXPECT_EQ(elements(big), requant);
  // With the input's own offset and step the codes pass unchanged, so the model applies without
  // requantizing.
  auto& out2 = ts.make<QuantUint8Tensor>({1, 7, 6, 5}, 4, 0.5f);
  ASSERT_EQ(resize_near_slice_ref(out2, in, record(h), record(w)), 0);
  EXPECT_EQ(elements(out2), want);
}

TEST_F(ResizeNear, GeneralPathBatches) {
  struct Case {
    const char* name;
    unsigned in_b, out_b;
    Axis b;
    // The input batch expected for each output batch. For 2 to 4 the positions are 0, 0.5, 1 and
    // 1.5, hence 0, 0, 1, 1.
    std::vector<unsigned> map;
  };
  const Case cases[] = {
      // Counts equal: batch by batch whatever the record says.
      {"equal", 2, 2, {2, fix(0.0), fix(1.0), 2}, {0, 1}},
      {"2 to 4", 2, 4, axis(2, 4), {0, 0, 1, 1}},
      {"past the end", 2, 3, {3, fix(1.0), fix(1.0), 2}, {1, 1, 1}},  // clamped to the last batch
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto& in = filled<QuantUint8Tensor>(c.in_b, 2, 2, 3, value8);
    auto& out = ts.make<QuantUint8Tensor>({c.out_b, 2, 2, 3});
    // Must be a named vector: the call gets a pointer into it, not a copy.
    const auto bw = words(c.b);
    // Offset 1 and scale 1 give columns 1 and 2, and 2 clamps to 1. That is why the check below
    // reads input column 1 for both output columns.
    const Axis h = axis(2, 2), w = {2, fix(1.0), fix(1.0), 2};  // width past the end: the last column
    ASSERT_EQ(resize_near_general(out, in, bw.data(), record(h), record(w)), 0);
    for (unsigned b = 0; b < c.out_b; ++b)
      for (unsigned y = 0; y < 2; ++y)
        for (unsigned x = 0; x < 2; ++x)
          for (unsigned d = 0; d < 3; ++d) ASSERT_EQ(at(out, b, y, x, d), value8(c.map[b], y, 1, d));
  }
}

TEST_F(ResizeNear, GeneralPathWritesNothingForZeroBatchesAndRefusesShortRecords) {
  auto& in = filled<QuantUint8Tensor>(1, 2, 2, 3, value8);
  auto& out = painted<QuantUint8Tensor>({1, 2, 2, 3}, 0x3C);
  // One word short of the six that are needed. The other record is valid, so a single short record
  // is enough for a refusal.
  auto& five = ts.make<Int32Tensor>({1, 1, 1, 5});
  zp_test::LogCapture log(1);
  EXPECT_EQ(resize_near_slice_ref(out, in, five, record(axis(2, 2))), 1);
  EXPECT_TRUE(log.contains("::ERROR:resize_bilinear: axis record of 5 words, needs 6"));
  const Axis none = {0, 0, 0, 1};
  const auto nw = words(none);
  // An output without batches is a success with nothing to do, not an error.
  auto& zero_b = ts.make<QuantUint8Tensor>({0, 2, 2, 3});
  EXPECT_EQ(resize_near_general(zero_b, in, nw.data(), record(axis(2, 2)), record(axis(2, 2))), 0);
  for (uint32_t v : elements(out)) ASSERT_EQ(v, 0x3Cu);
}

// The slice path asks the output for the slice's extent; a prepared output
// keeps its shape, so a larger one takes the extent at its own addressing
// and keeps every other element, on the general and the tile path alike.
// One smaller than the extent on some axis is refused.
TEST_F(ResizeNear, OutputsLargerThanTheExtentTakeItAtTheirOwnAddressing) {
  // A scale of 4/3 picks rows 0, 1 and 2, and a scale of 2 picks columns 0 and 2, all inside the
  // corner of 3 rows, 2 columns and 32 channels.
  const Axis h = axis(4, 3), w = axis(4, 2);
  const auto want = model(value8, 1, 4, 4, 32, 1, {}, h, w, 128);
  auto check = [&](auto& out, std::vector<uint32_t> const& expect, const char* what) {
    SCOPED_TRACE(what);
    const auto e = out.get_dims_4d();
    EXPECT_EQ((std::vector<uint32_t>{e[0], e[1], e[2], e[3]}), (std::vector<uint32_t>{1, 8, 8, 40}));
    // k moves on only inside the extent. The loops visit that corner in model's order, so the two
    // stay in step.
    size_t k = 0;
    for (unsigned y = 0; y < 8; ++y)
      for (unsigned x = 0; x < 8; ++x)
        for (unsigned d = 0; d < 40; ++d) {
          const uint32_t got = uint32_t(at(out, 0, y, x, d));
          if (y < 3 && x < 2 && d < 32) {
            ASSERT_EQ(got, expect[k++]) << y << "," << x << "," << d;
          } else {
            ASSERT_EQ(got, 0x3Cu) << y << "," << x << "," << d;
          }
        }
  };
  auto& in = filled<QuantUint8Tensor>(1, 4, 4, 32, value8);
  auto& flat = painted<QuantUint8Tensor>({1, 8, 8, 40}, 0x3C);
  ASSERT_EQ(resize_near_slice_ref(flat, in, record(h), record(w)), 0);
  check(flat, want, "general");
  auto& cin = filled<QUint8CroutonTensor>(1, 4, 4, 32, value8);
  auto& crout = painted<QUint8CroutonTensor>({1, 8, 8, 40}, 0x3C);
  ASSERT_EQ(near8(crout, cin, kBatch, record(h), record(w)), 0);
  check(crout, want, "8-bit tiles, via the general path");
  // Wide and deep enough, but its 2 rows cannot hold the 3 of the slice; this one axis is reason
  // enough to refuse, and nothing may be written.
  auto& small = painted<QuantUint8Tensor>({1, 2, 8, 40}, 0x3C);
  zp_test::LogCapture log(0);
  EXPECT_EQ(resize_near_slice_ref(small, in, record(h), record(w)), 1);
  EXPECT_TRUE(log.contains("resizenear_opt:0::ERROR:resize_near: output cannot take 1x3x2x32"));
  for (uint32_t v : elements(small)) ASSERT_EQ(v, 0x3Cu);
}

// ---- tile paths ----

struct Geometry {
  const char* name;
  unsigned B, H, W, D;
  Axis h, w;
};
// Each entry has at most 8 output rows, 32 output columns and 128 input columns, the limits of the
// tile paths. An entry past them would run the general path and leave the tile code untested.
// TileTraceLines picks its entry by index, so new ones belong after it.
std::vector<Geometry> geometries() {
  // A slice from the middle of a 9 to 14 resize: 8 positions from 2.25 in steps of 9/14. The last
  // is 2.25 + 4.5 = 6.75, so rows 2 to 6 of the input are read.
  Axis sl = axis(9, 14);
  sl.offset = fix(2.25);
  sl.out = 8;
  Axis neg = axis(5, 8, true);  // first positions below 0: row and column 0
  Axis past = axis(4, 8);
  past.offset = fix(1.5);  // the last rows repeat input row 3
  return {
      {"x2", 1, 4, 6, 32, axis(4, 8), axis(6, 12)},
      {"half2 batch 2", 2, 3, 5, 40, axis(3, 6, true), axis(5, 10, true)},
      {"div2", 1, 16, 64, 32, axis(16, 8), axis(64, 32)},
      {"3to7", 1, 3, 3, 8, axis(3, 7), axis(3, 7, true)},
      {"7to3", 2, 7, 7, 64, axis(7, 3, true), axis(7, 3)},
      {"slice", 1, 9, 9, 32, sl, sl},
      {"negative", 1, 5, 5, 32, neg, neg},
      {"past", 1, 4, 4, 32, past, past},
      {"widest", 1, 8, 128, 32, axis(8, 8), axis(128, 32)},
  };
}

// v0 and v1 are the two values of the 16-bit entry's version argument, and the 8-bit entry treats
// them alike. scratch passes the work area as an extra output operand.
enum class Path { v0, v1, scratch };

// Runs one geometry through the chosen tile path and through the general path, and expects the
// same codes from both. Input and outputs share offset 3 and step 0.5, so no code is requantized.
template <class T>
void run_tile(ResizeNear& f, Geometry const& g, Path path) {
  constexpr bool b8 = sizeof(typename T::element_type) == 1;
  const Source v = b8 ? Source(value8) : Source(value16);
  auto& in = f.filled<T>(g.B, g.H, g.W, g.D, v, 3, 0.5f);
  auto& out = f.ts.make<T>({g.B, g.h.out, g.w.out, g.D}, 3, 0.5f);
  auto& gen = f.ts.make<T>({g.B, g.h.out, g.w.out, g.D}, 3, 0.5f);
  auto& hr = f.record(g.h);
  auto& wr = f.record(g.w);
  zp_test::LogCapture quiet(0);
  int status;
  if (path == Path::scratch) {
    // The work area is 40960 bytes for 8-bit and 53248 for 16-bit codes, counted here in 32-bit
    // words with 32 to spare: 10272 and 13344.
    auto& scratch = f.ts.make<Int32Tensor>({1, 1, 1, (b8 ? 40960u : 53248u) / 4 + 32});
    // The registered scratch forms are of DDR croutons.
    if constexpr (std::is_same_v<T, QUint8CroutonTensor>) status = resize_near_slice_qu8_scratch(out, scratch, in, hr, wr);
    else if constexpr (std::is_same_v<T, QUint16CroutonTensor>)
      status = resize_near_slice_qu16_scratch(out, scratch, in, hr, wr);
    else
      FAIL() << "no scratch form";
  } else if constexpr (b8) {
    status = near8(out, in, kBatch, hr, wr);
  } else if (path == Path::v0) {
    status = resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 0>(out, in, kBatch, hr, wr);
  } else {
    status = resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 1>(out, in, kBatch, hr, wr);
  }
  ASSERT_EQ(status, 0);
  const auto want = model(v, g.B, g.H, g.W, g.D, g.B, {}, g.h, g.w, 65536);
  EXPECT_EQ(ResizeNear::elements(out), want);
  // The general path adds 128 and not 65536, yet must match the same expectation. So a geometry
  // may not have a position that falls short of a whole number by an amount between the two
  // biases.
  ASSERT_EQ(resize_near_general(gen, in, kBatch, hr, wr), 0);
  EXPECT_EQ(ResizeNear::elements(gen), want);
}

TEST_F(ResizeNear, EightBitTilePathsEqualTheGeneralPathOnEveryLayout) {
  for (auto const& g : geometries()) {
    SCOPED_TRACE(g.name);
    run_tile<QuantUint8Tensor>(*this, g, Path::v0);
    run_tile<QUint8CroutonTensor>(*this, g, Path::v0);
    run_tile<QuantUint8Tensor_TCM>(*this, g, Path::v0);
    run_tile<QUint8CroutonTensor_TCM>(*this, g, Path::v0);
    // The scratch form is run on this layout only; run_tile fails for any other.
    run_tile<QUint8CroutonTensor>(*this, g, Path::scratch);
  }
}

TEST_F(ResizeNear, SixteenBitTilePathsOfBothVersionsEqualTheGeneralPathOnEveryLayout) {
  for (auto const& g : geometries()) {
    if (g.W > 96) continue;  // past the 16-bit band: the fallback test's
    SCOPED_TRACE(g.name);
    // The version changes only the work layout, so both must give identical codes.
    for (Path p : {Path::v0, Path::v1}) {
      run_tile<QuantUint16Tensor>(*this, g, p);
      run_tile<QUint16CroutonTensor>(*this, g, p);
      run_tile<QuantUint16Tensor_TCM>(*this, g, p);
      run_tile<QUint16CroutonTensor_TCM>(*this, g, p);
    }
    run_tile<QUint16CroutonTensor>(*this, g, Path::scratch);
  }
}

TEST_F(ResizeNear, TileTraceLines) {
  // The expected lines below spell out this entry's dimensions, 2x3x5x40 to 2x6x10x40, and its
  // height scale of 0.5 with offset -0.25, so they depend on its place in the list.
  const Geometry g = geometries()[1];
  struct Case {
    bool b8;
    int version;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {true, 0,
       {":460:qu8 resize_near_slice: execute... input dims=2x3x5x40 out_dims=2x6x10x40",
        ":465:qu8 resize_near_slice: output b,h,w: 2,6,10 ; bscale = 0x0 @offset 0x0, hscale = 0x80000000 @offset "
        "0xFFFFFFFFC0000000",
        ":556:qu8 resize_near_slice: output row 4 of 6"}},
      {false, 0,
       {":431:16b resize_near_slice: execute... input dims=2x3x5x40", ":436:16b resize_near_slice: output b,h,w: 2,6,10",
        ":470:16b resize_near_slice: executing version 0", ":529:16b resize_near_slice: output row 2 of 6"}},
      {false, 1, {":466:16b resize_near_slice: executing version 1"}},
  };
  for (auto const& c : cases) {
    zp_test::LogCapture log(11);
    if (c.b8) {
      auto& in = filled<QUint8CroutonTensor>(2, 3, 5, 40, value8);
      auto& out = ts.make<QUint8CroutonTensor>({2, 6, 10, 40});
      ASSERT_EQ(near8(out, in, kBatch, record(g.h), record(g.w)), 0);
    } else {
      auto& in = filled<QUint16CroutonTensor>(2, 3, 5, 40, value16);
      auto& out = ts.make<QUint16CroutonTensor>({2, 6, 10, 40});
      // The version is a template argument, so choosing it from a table at run time needs a
      // pointer to one of the two instantiations.
      auto fn = c.version == 0 ? &resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 0>
                               : &resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 1>;
      ASSERT_EQ(fn(out, in, kBatch, record(g.h), record(g.w)), 0);
    }
    for (auto const& l : c.lines) EXPECT_TRUE(log.contains(l)) << l;
  }
}

// in_needed past the band runs the general path; at the limit the tile path.
TEST_F(ResizeNear, InNeededPastTheLimitGivesTheGeneralResult) {
  struct Case {
    bool b8, scratch;
    int32_t in_needed;
    const char* line;
  };
  // The limits are inclusive: 128 columns for 8-bit and 96 for 16-bit codes still take the tile
  // path, and one more leaves it.
  const Case cases[] = {
      {true, false, 128, nullptr},
      {true, false, 129, ":448:use slow implementation, since w_in_needed = 129"},
      {false, false, 96, nullptr},
      {false, false, 97, ":414:resize_near_slice_ref_util: use slow implementation, since w_in_needed = 97"},
      {false, true, 97, ":573:resize_near_slice_ref_util: use slow implementation, since w_in_needed = 97"},
      {true, true, 129, nullptr},  // silent
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.in_needed);
    Axis w = axis(5, 9);
    // Column 0 is placed 4096 units below 1. Adding 128 leaves it below and picks column 0, while
    // adding 65536 crosses over and picks column 1. The codes thus show which path ran, without
    // relying on the log.
    w.offset = fix(1.0) - 4096;  // just below 1: biases 128 and 65,536 part here
    w.scale = fix(0.5);
    w.in_needed = c.in_needed;
    const Axis h = axis(3, 5);
    zp_test::LogCapture log(11);
    std::vector<uint32_t> got;
    // Generic over the element type, with the branch settled at compile time, because each scratch
    // entry accepts only its own tensor type.
    auto run = [&](auto& in, auto& out, auto& scratch) {
      using T = std::remove_reference_t<decltype(out)>;
      int s;
      if constexpr (sizeof(typename T::element_type) == 1) {
        s = c.scratch ? resize_near_slice_qu8_scratch(out, scratch, in, record(h), record(w))
                      : near8(out, in, kBatch, record(h), record(w));
      } else {
        s = c.scratch ? resize_near_slice_qu16_scratch(out, scratch, in, record(h), record(w))
                      : resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 0>(out, in, kBatch, record(h),
                                                                                          record(w));
      }
      ASSERT_EQ(s, 0);
      got = elements(out);
    };
    // 65536 bytes, enough for either work area, so the scratch size cannot be what decides the
    // path here.
    auto& scratch = ts.make<Int32Tensor>({1, 1, 1, 16384});
    const bool general = c.in_needed > (c.b8 ? 128 : 96);
    if (c.b8) {
      auto& in = filled<QUint8CroutonTensor>(1, 3, 5, 32, value8);
      auto& out = ts.make<QUint8CroutonTensor>({1, 5, 9, 32});
      run(in, out, scratch);
      EXPECT_EQ(got, model(value8, 1, 3, 5, 32, 1, {}, h, w, general ? 128 : 65536));
    } else {
      auto& in = filled<QUint16CroutonTensor>(1, 3, 5, 32, value16);
      auto& out = ts.make<QUint16CroutonTensor>({1, 5, 9, 32});
      run(in, out, scratch);
      EXPECT_EQ(got, model(value16, 1, 3, 5, 32, 1, {}, h, w, general ? 128 : 65536));
    }
    // Guards the test itself: if both biases gave the same codes, the comparisons above could not
    // tell the paths apart.
    EXPECT_NE(model(value8, 1, 3, 5, 32, 1, {}, h, w, 128), model(value8, 1, 3, 5, 32, 1, {}, h, w, 65536));
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line));
    }
    // Checks both directions: the line must be there past the limit and absent at it.
    EXPECT_EQ(log.contains("resize_near_general execute..."), general);
  }
}

// Columns past the band, more than 8 rows or 32 columns: the general path's
// result rather than wrong columns; the error line for the band.
TEST_F(ResizeNear, SlicesPastTheWorkAreasRunTheGeneralPath) {
  struct Case {
    bool b8;
    unsigned in_h, in_w, out_h, out_w;
    const char* line;
  };
  // The first two rows read too wide a span: 200 to 20 steps by 10 and ends at column 190, and 150
  // to 20 steps by 7.5 and ends at 142. The others exceed the output limits by one, with 33
  // columns or 9 rows.
  const Case cases[] = {
      {true, 3, 200, 5, 20, ":484::ERROR:!! unsupported resize_near- input slice width is > 128 columns"},
      {false, 3, 150, 5, 20, ":442::ERROR:!! unsupported resize_near- input slice width is > 96 columns"},
      {true, 3, 40, 5, 33, nullptr},
      {false, 3, 40, 5, 33, nullptr},
      {true, 5, 6, 9, 6, nullptr},
      {false, 5, 6, 9, 6, nullptr},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.in_w);
    Axis w = axis(c.in_w, c.out_w);
    w.in_needed = 10;  // understated: the op computes what it reads
    const Axis h = axis(c.in_h, c.out_h);
    zp_test::LogCapture log(1);
    std::vector<uint32_t> got, want;
    if (c.b8) {
      auto& in = filled<QUint8CroutonTensor>(1, c.in_h, c.in_w, 32, value8);
      auto& out = ts.make<QUint8CroutonTensor>({1, c.out_h, c.out_w, 32});
      ASSERT_EQ(near8(out, in, kBatch, record(h), record(w)), 0);
      got = elements(out);
      // Bias 128 is the general path's, as expected for each case in the table.
      want = model(value8, 1, c.in_h, c.in_w, 32, 1, {}, h, w, 128);
    } else {
      auto& in = filled<QUint16CroutonTensor>(1, c.in_h, c.in_w, 32, value16);
      auto& out = ts.make<QUint16CroutonTensor>({1, c.out_h, c.out_w, 32});
      ASSERT_EQ((resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 1>(out, in, kBatch, record(h), record(w))),
                0);
      got = elements(out);
      want = model(value16, 1, c.in_h, c.in_w, 32, 1, {}, h, w, 128);
    }
    EXPECT_EQ(got, want);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line));
    }
  }
}

TEST_F(ResizeNear, TheFiveDimensionalBatchRecordResamplesTheBatch) {
  auto& in = filled<QUint8CroutonTensor>(2, 3, 4, 32, value8);
  auto& out = ts.make<QUint8CroutonTensor>({4, 6, 8, 32});
  const Axis b = axis(2, 4), h = axis(3, 6), w = axis(4, 8);
  const auto bw = words(b);
  // Two batches become four with a scale of 0.5, so the outputs repeat input batches 0, 0, 1, 1,
  // while rows and columns take the tile path with bias 65536.
  ASSERT_EQ(near8(out, in, bw.data(), record(h), record(w)), 0);
  EXPECT_EQ(elements(out), model(value8, 2, 3, 4, 32, 4, b, h, w, 65536));
  auto& in16 = filled<QuantUint16Tensor>(2, 3, 4, 32, value16);
  auto& out16 = ts.make<QuantUint16Tensor>({4, 6, 8, 32});
  ASSERT_EQ((resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 1>(out16, in16, bw.data(), record(h),
                                                                             record(w))),
            0);
  EXPECT_EQ(elements(out16), model(value16, 2, 3, 4, 32, 4, b, h, w, 65536));
}

// The float16 resizes hand their tensors to the 16-bit entry: bits copied,
// NaN and infinity patterns alike.
TEST_F(ResizeNear, FloatSixteenThroughTheSixteenBitEntryCopiesBits) {
  // Read as half floats, these include two NaNs, minus infinity, minus zero and the smallest
  // subnormal, whose bits a conversion or arithmetic on the way could change.
  const uint16_t patterns[] = {0x7E01, 0xFC00, 0x8000, 0x3C00, 0x7BFF, 0x0001, 0xFFFF};
  auto bits = [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    return uint32_t(patterns[(b + h * 3 + w * 5 + d) % 7]);
  };
  auto& in = ts.make<F16CroutonTensor>({1, 3, 5, 32});
  for (unsigned h = 0; h < 3; ++h)
    for (unsigned w = 0; w < 5; ++w)
      for (unsigned d = 0; d < 32; ++d) {
        const uint16_t p = uint16_t(bits(0, h, w, d));
        // Copies the two bytes, because an assignment could convert the number instead of keeping
        // its bits.
        std::memcpy(static_cast<void*>(&at(in, 0, h, w, d)), &p, 2);
      }
  const Axis h = axis(3, 6), w = axis(5, 10, true);
  for (int v : {0, 1}) {
    auto& out = ts.make<F16CroutonTensor>({1, 6, 10, 32});
    auto fn = v == 0 ? &resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 0>
                     : &resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 1>;
    ASSERT_EQ(fn(out, in, kBatch, record(h), record(w)), 0);
    const auto want = model(bits, 1, 3, 5, 32, 1, {}, h, w, 65536);
    // Follows want, which model lists by row, column and channel, just as these loops run.
    size_t i = 0;
    for (unsigned y = 0; y < 6; ++y)
      for (unsigned x = 0; x < 10; ++x)
        for (unsigned d = 0; d < 32; ++d, ++i) {
          uint16_t p;
          std::memcpy(&p, static_cast<void const*>(&at(out, 0, y, x, d)), 2);
          ASSERT_EQ(p, want[i]) << v << " " << y << " " << x << " " << d;
        }
  }
}

TEST_F(ResizeNear, ScratchSmallerThanTheWorkAreaIsRefused) {
  struct Case {
    bool b8;
    unsigned words;
  };
  // Word counts 64 below each work area, 10176 and 13248, and an empty scratch. Each must return 1
  // and leave the painted output as it was.
  const Case cases[] = {{true, 40960 / 4 - 64}, {false, 53248 / 4 - 64}, {false, 0}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.words);
    auto& scratch = ts.make<Int32Tensor>({1, 1, 1, c.words});
    zp_test::LogCapture log(1);
    int s;
    std::vector<uint32_t> got;
    if (c.b8) {
      auto& in = filled<QUint8CroutonTensor>(1, 3, 5, 32, value8);
      auto& out = painted<QUint8CroutonTensor>({1, 6, 10, 32}, 0x3C);
      s = resize_near_slice_qu8_scratch(out, scratch, in, record(axis(3, 6)), record(axis(5, 10)));
      got = elements(out);
    } else {
      auto& in = filled<QUint16CroutonTensor>(1, 3, 5, 32, value16);
      auto& out = painted<QUint16CroutonTensor>({1, 6, 10, 32}, 0x3C);
      s = resize_near_slice_qu16_scratch(out, scratch, in, record(axis(3, 6)), record(axis(5, 10)));
      got = elements(out);
    }
    EXPECT_EQ(s, 1);
    EXPECT_TRUE(log.contains("::ERROR:resize_near_slice_scratch: scratch of "));
    for (uint32_t v : got) ASSERT_EQ(v, 0x3Cu);
  }
}

// ---- fixed factors ----

TEST_F(ResizeNear, FixedFactorsPickTheirKernelOrWriteNothing) {
  struct Case {
    const char* name;
    bool b8;
    // The repeat factor of the kernel. The 8-bit kernels cover 2, 4 and 8; of the 16-bit cases
    // only 2 has one, so 0.25 is a miss there.
    unsigned n;  // 0: no kernel
    double scale;
    int32_t first_row, first_col;
  };
  const Case cases[] = {
      {"b x2", true, 2, 0.5, 0, 0},     {"b x4", true, 4, 0.25, 1, 0}, {"b x8", true, 8, 0.125, 0, 2},
      {"b 0.3", true, 0, 0.3, 0, 0},    {"h x2", false, 2, 0.5, 2, 0}, {"h 0.25", false, 0, 0.25, 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop divides by n even for rows without a kernel, so 0 is replaced by 4; the quotient is
    // then not used.
    const unsigned n = c.n == 0 ? 4 : c.n, IH = 6, IW = 5, OH = 8, OW = 16;
    // The start row goes into the high word of the offset, which makes it a whole number of input
    // rows with no fraction.
    Axis h = {OH, fix(c.scale), int64_t(uint64_t(uint32_t(c.first_row)) << 32), IH};
    Axis w = {OW, fix(c.scale), int64_t(uint64_t(uint32_t(c.first_col)) << 32), IW};
    std::vector<uint32_t> got, want;
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned y = 0; y < OH; ++y)
        for (unsigned x = 0; x < OW; ++x)
          for (unsigned d = 0; d < 32; ++d) {
            // Each input row is repeated n times from the start row on, and the last row repeats
            // past the end. For h x2 with start row 2, output row 7 reads 2 + 7 / 2 = 5, the last
            // of six; for b x2, output column 15 would read 7 and stops at 4.
            const unsigned r = std::min(IH - 1, c.first_row + y / n), col = std::min(IW - 1, c.first_col + x / n);
            // A scale without a kernel returns 0 and leaves the output as painted.
            want.push_back(c.n == 0 ? 0x3Cu : (c.b8 ? value8 : value16)(b, r, col, d));
          }
    if (c.b8) {
      auto& in = filled<QUint8CroutonTensor_TCM>(2, IH, IW, 32, value8);
      auto& out = painted<QUint8CroutonTensor_TCM>({2, OH, OW, 32}, 0x3C);
      ASSERT_EQ(resize_near_slice_special(out, in, record(h), record(w)), 0);
      got = elements(out);
    } else {
      auto& in = filled<QUint16CroutonTensor_TCM>(2, IH, IW, 32, value16);
      auto& out = painted<QUint16CroutonTensor_TCM>({2, OH, OW, 32}, 0x3C);
      ASSERT_EQ(resize_near_slice_special(out, in, record(h), record(w)), 0);
      got = elements(out);
    }
    EXPECT_EQ(got, want);
  }
}

// ---- registrations and graphs ----

std::vector<trisk::OpImplEntry const*> entries(std::string const& file, std::vector<std::string>* sigs) {
  // Fills the tables before they are walked.
  trisk::register_builtin_ops();
  std::vector<trisk::OpImplEntry const*> r;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path comes with a length, so the string is built from both and does not count on a
    // terminator.
    if (std::string(rec->short_path, rec->short_path_len) != file) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      r.push_back(&rec->impls[i]), sigs->push_back(rec->sigs + rec->impls[i].sig_off);
  }
  return r;
}

// Signature, flag byte; the tag of the operands, the 5-D batch record, the
// scratch output, the kernel path.
struct Row {
  std::string sig;
  int flag;
  std::string tag;
  bool five, scratch, special;
};
// Lists the signatures the registration must hold, and both tests below walk it. A new
// registration needs a row here, or the count and the maps no longer match.
std::vector<Row> rows() {
  std::vector<Row> r = {{"ResizeNear_slice@t*2.fi*2", 0, "fB", false, false, false},
                        {"ResizeNear_slice.5D@t*2.fi*3", 0, "cB", true, false, false}};
  for (std::string b : {"B", "H"})
    for (std::string l : {"f", "c", "F", "C"}) {
      const bool tcm = l == "F" || l == "C";
      const std::string name = tcm ? "ResizeNear_slice.tcm" : "ResizeNear_slice";
      const std::string name5 = tcm ? "ResizeNear_slice.tcm.5D" : "ResizeNear_slice.5D";
      const std::string tag = l + b;
      r.push_back({name + "@" + tag + "*2.fi*2", b == "H", tag, false, false, false});
      r.push_back({name5 + "@" + tag + "*2.fi*3", b == "H", tag, true, false, false});
      if (b == "H") {
        // The ^010 variants exist for 16-bit codes only and have flag 0, while the plain 16-bit
        // rows have flag 1.
        r.push_back({name + "^010@" + tag + "*2.fi*2", 0, tag, false, false, false});
        r.push_back({name5 + "^010@" + tag + "*2.fi*3", 0, tag, true, false, false});
      }
    }
  r.push_back({"ResizeNear_slice.tcm_special@CB*2.fi*2", 0, "CB", false, false, true});
  r.push_back({"ResizeNear_slice.tcm_special@CH*2.fi*2", 0, "CH", false, false, true});
  r.push_back({"ResizeNear_slice.tcm.scratch.qu16@cH.fi.cH.fi*2", 0, "cH", false, true, false});
  r.push_back({"ResizeNear_slice.tcm.scratch.5D.qu16@fH.fi.fH.fi*3", 0, "fH", true, true, false});
  r.push_back({"ResizeNear_slice.tcm.scratch.5D.qu16@cH.fi.cH.fi*3", 0, "cH", true, true, false});
  r.push_back({"ResizeNear_slice.tcm.scratch.qu8@cB.fi.cB.fi*2", 0, "cB", false, true, false});
  return r;
}

TEST(ResizeNearRegistration, TheSignaturesTheirFlagsAndCodes) {
  std::vector<std::string> sigs;
  const auto e = entries("resize/resizenear_opt.cpp", &sigs);
  std::map<std::string, int> got, want;
  std::map<std::string, uint32_t> codes, want_codes;
  for (size_t i = 0; i < e.size(); ++i) got[sigs[i]] = e[i]->flag, codes[sigs[i]] = e[i]->size_align_code & 0xFF;
  // Op objects of one word, one per input and two per output.
  for (auto const& r : rows()) {
    // A record has the data and two axis inputs, plus the batch record in the 5-D form; the
    // scratch is a second output. A plain row gives 1 + 3 + 2 = 6 and code 0x62, and 5-D with
    // scratch gives 1 + 4 + 4 = 9 and code 0x92.
    const unsigned inputs = 3 + unsigned(r.five), outputs = 1 + unsigned(r.scratch);
    want[r.sig] = r.flag, want_codes[r.sig] = 0x2u | (1 + inputs + 2 * outputs) << 4;
  }
  // Compared as a count too, because a signature registered twice would collapse into one map key
  // and go unnoticed.
  EXPECT_EQ(e.size(), want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(codes, want_codes);
  auto& ops = trisk::op_deserializer_map();
  for (auto const& r : rows()) EXPECT_NE(ops.find(r.sig), ops.end()) << r.sig;
}

// Wraps an axis as a constant operand holding the same eight words that record writes into a
// tensor.
ops_int_test::OpTensor record_const(Axis const& a) {
  ops_int_test::OpTensor t = ops_int_test::tensor("fi", {1, 1, 1, 8}, ops_int_test::bytes_of(words(a)));
  t.constant = true;
  return t;
}

TEST(ResizeNearInterface, EverySignatureRunsFromASerializedGraph) {
  ops_int_test::OpRunner runner;
  for (auto const& row : rows()) {
    SCOPED_TRACE(row.sig);
    const bool b16 = row.tag.back() == 'H';
    const Source v = b16 ? Source(value16) : Source(value8);
    const unsigned B = 2, H = 3, W = 5, D = 32;
    // Special rows: x2 from the origin; the others half-pixel 3 -> 6, 5 -> 9.
    const Axis h = row.special ? Axis{6, fix(0.5), 0, 3} : axis(3, 6, true);
    const Axis w = row.special ? Axis{10, fix(0.5), 0, 5} : axis(5, 9);
    const Axis b = axis(2, 2);
    const unsigned OW = row.special ? 10 : 9;
    std::vector<uint8_t> in_bytes, want;
    // Appends a code as the serialized tensor stores it, with the low byte first for 16-bit codes.
    auto put = [&](std::vector<uint8_t>& out, uint32_t x) {
      out.push_back(uint8_t(x));
      if (b16) out.push_back(uint8_t(x >> 8));
    };
    for (unsigned bb = 0; bb < B; ++bb)
      for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x)
          for (unsigned d = 0; d < D; ++d) put(in_bytes, v(bb, y, x, d));
    // The signatures on generic tensors, marked @t, run the general path with bias 128; the typed
    // ones run the tile or fixed-factor code.
    const bool ref = row.sig.find("@t") != std::string::npos;
    for (uint32_t c : model(v, B, H, W, D, B, b, h, w, ref ? 128 : 65536)) put(want, c);
    auto in = ops_int_test::tensor(row.tag, {B, H, W, D}, in_bytes, 7, 0.25f);
    std::vector<ops_int_test::OpTensor> ins = {in};
    // The batch record comes between the data and the two axis records, as in the direct calls.
    if (row.five) ins.push_back(record_const(b));
    ins.push_back(record_const(h));
    ins.push_back(record_const(w));
    ops_int_test::OpRunner::Result r;
    // Same offset and step as the input, so the expected bytes are the input's own codes
    // rearranged.
    const auto out = ops_int_test::out_of(row.tag, {B, 6, OW, D}, 7, 0.25f);
    if (row.scratch) {
      // The scratch is declared as a second output after the result, with 65536 bytes, which
      // covers both work areas.
      r = runner.run(row.sig, ins, {out, ops_int_test::out_of("fi", {1, 1, 1, 16384})}, 0);
    } else {
      r = runner.run(row.sig, ins, out);
    }
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    // Without this condition, a signature that failed to load would also print a long byte
    // mismatch and hide the cause.
    if (r.load == 0 && r.status == 0) {
      EXPECT_EQ(r.elements, want);
    }
  }
}

}  // namespace
}  // namespace resizenear_opt_test
