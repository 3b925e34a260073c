// Sliced trilinear resize: the 8-bit tile path bit-exact against a model of
// its integer steps (two batch planes blended in 1/240), one plane at batch
// fraction 0, its fallbacks, and every signature from a serialized graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/resize/resize_bilinear_general.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace resize_trilinear_slice_test {
namespace {

using ops_int_test::at;

struct Axis {
  uint32_t out;
  int64_t scale, offset;
  int32_t in_needed;
};
int64_t fix(double v) { return static_cast<int64_t>(std::llround(v * 4294967296.0)); }
// With half set, the offset s / 2 - 0.5 maps output centres onto input centres. For 3 to 5, s is
// 0.6 and the offset -0.2, so the positions are -0.2, 0.4, 1.0, 1.6 and 2.2, which run past both
// ends of the input.
Axis axis(uint32_t in, uint32_t out, bool half = false) {
  const double s = double(in) / double(out);
  return {out, fix(s), half ? fix(s / 2 - 0.5) : 0, int32_t(in)};
}
std::vector<int32_t> words(Axis const& a) {
  const uint64_t s = uint64_t(a.scale), o = uint64_t(a.offset);
  return {0, int32_t(a.out), int32_t(uint32_t(s)), int32_t(uint32_t(s >> 32)), int32_t(uint32_t(o)),
          int32_t(uint32_t(o >> 32)), a.in_needed, 0};
}
// The high word is the floor of a 32.32 position and lo the fraction above it: -0.2 splits into -1
// and 0.8.
int32_t hi(int64_t p) { return int32_t(uint64_t(p) >> 32); }
uint32_t lo(int64_t p) { return uint32_t(p); }
int64_t pos(Axis const& a, int64_t bias, uint32_t k) {
  return int64_t(uint64_t(a.offset) + uint64_t(bias) + uint64_t(k) * uint64_t(a.scale));
}

uint32_t value8(unsigned b, unsigned h, unsigned w, unsigned d) {
  return (b * 71 + h * 37 + w * 13 + d * 5 + (h * w % 7) * 19 + (w * w % 11) * 23) % 256;
}

struct Tap {
  unsigned i0, i1;
  uint32_t frac;
};
// Positions below 0 or at or past the last index drop their fraction, so i + 1 stays inside the
// input. With size 3, -0.2 gives index 0 and 2.2 gives index 2, both with fraction 0.
Tap int_tap(int64_t p, unsigned size) {
  const int32_t u = hi(p);
  const unsigned i = unsigned(std::clamp<int32_t>(u, 0, int32_t(size) - 1));
  const uint32_t f = (u >= int32_t(size) - 1 || u < 0) ? 0 : lo(p);
  return {i, f == 0 ? i : i + 1, f};
}

// One batch plane of the 8-bit bilinear steps: rows in 1/240, columns in 1/34,952.
uint8_t plane8(unsigned b, unsigned y, unsigned x, unsigned d, unsigned H, unsigned W, Axis const& h, Axis const& w) {
  // The bias is just under half a step of 1/240 (0x888888 * 240 is slightly below 2^31), so the
  // truncation that follows rounds to nearest; 0xF000 does the same for the 34,952 column steps.
  // Adding it before int_tap lets a fraction near 1 carry into the next index with weight 0.
  const Tap th = int_tap(pos(h, 0x888888, y), H);
  const uint32_t w1 = uint32_t((uint64_t{th.frac} * 240) >> 32), w0 = 240 - w1;
  // A fraction too small for one step gives weight 0 and keeps the first row. A non-zero weight
  // means int_tap kept the fraction, so i0 + 1 is a valid row; c1 follows the same rule.
  const unsigned r1 = w1 == 0 ? th.i0 : th.i0 + 1;
  const Tap tw = int_tap(pos(w, 0xF000, x), W);
  const uint32_t wr = uint32_t((uint64_t{tw.frac} * 34952) >> 32), wl = 34952 - wr;
  const unsigned c1 = wr == 0 ? tw.i0 : tw.i0 + 1;
  const uint32_t u0 = value8(b, th.i0, tw.i0, d) * w0 + value8(b, r1, tw.i0, d) * w1;
  const uint32_t u1 = value8(b, th.i0, c1, d) * w0 + value8(b, r1, c1, d) * w1;
  // The weights multiply to 240 * 34,952 = 8,388,480, close to 2^23, which the shifts by 16 and 7
  // remove. The largest sum, 255 * 8,388,480, fits uint32_t and comes out as 32640, then 255.
  const uint32_t s = u0 * wl + u1 * wr;
  const int32_t t = std::min<int32_t>(int32_t((uint64_t{s} + 32768) >> 16), 32767);
  return uint8_t(std::clamp((t + 64) >> 7, 0, 255));
}

std::vector<uint32_t> model(unsigned B, unsigned H, unsigned W, unsigned D, Axis const& b, Axis const& h,
                            Axis const& w) {
  std::vector<uint32_t> r;
  for (unsigned k = 0; k < b.out; ++k) {
    // The bias of 128 rounds the fraction to 24 bits for the test on lo(pb) >> 8. In 3 to 5 with
    // half set, output batch 2 lands one unit above 1.0; its low word is 129, shifts to 0, and
    // plane 1 is used alone.
    const int64_t pb = pos(b, 128, k);
    int64_t b0 = pb >= 0 ? hi(pb) : 0, b1;
    const bool second = pb >= 0 && b0 + 1 < int64_t(B) && (lo(pb) >> 8) != 0;
    if (b0 + 1 < int64_t(B)) b1 = b0 + 1;
    else b0 = b1 = B - 1;
    // Here the rounding bias is added to the fraction alone, in 64 bits, so a fraction near 1
    // yields weight 240 on the second plane instead of a carry into the batch index. A fraction of
    // 0.6 gives 144.
    const uint32_t bw = std::min<uint32_t>(240, uint32_t(((uint64_t{lo(pb)} + 0x888888) * 240) >> 32));
    for (unsigned y = 0; y < h.out; ++y)
      for (unsigned x = 0; x < w.out; ++x)
        for (unsigned d = 0; d < D; ++d) {
          const uint32_t A = plane8(unsigned(b0), y, x, d, H, W, h, w);
          if (!second) {
            r.push_back(A);
            continue;
          }
          const uint32_t Bv = plane8(unsigned(b1), y, x, d, H, W, h, w);
          // Both planes are already rounded to 8 bits before they are blended, and the result is
          // rounded again. With A = 100, Bv = 200 and bw = 96, xv is 33600, v is 17920 and the
          // code is 140.
          const uint32_t xv = A * (240 - bw) + Bv * bw;
          const int32_t v = std::min<int32_t>(int32_t((uint64_t{xv} * 34952 + 32768) >> 16), 32767);
          r.push_back(uint32_t(std::clamp((v + 64) >> 7, 0, 255)));
        }
  }
  return r;
}

struct Trilinear : ::testing::Test {
  ops_int_test::Tensors ts;
  // The records live in ts until the test ends, so they can be created inside the argument list of
  // the call under test.
  Int32Tensor& record(Axis const& a) {
    auto& t = ts.make<Int32Tensor>({1, 1, 1, 8});
    const auto w = words(a);
    for (unsigned i = 0; i < 8; ++i) at(t, 0, 0, 0, i) = w[i];
    return t;
  }
  template <class T>
  T& filled(unsigned B, unsigned H, unsigned W, unsigned D) {
    auto& t = ts.make<T>({B, H, W, D});
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w)
          for (unsigned d = 0; d < D; ++d) at(t, b, h, w, d) = typename T::element_type(value8(b, h, w, d));
    return t;
  }
  template <class T>
  static std::vector<uint32_t> elements(T& t) {
    // Reads in batch, height, width, depth order whatever the layout of T. That is the order in
    // which model appends, so the vectors compare directly.
    std::vector<uint32_t> r;
    const auto e = t.get_dims_4d();
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned h = 0; h < e[1]; ++h)
        for (unsigned w = 0; w < e[2]; ++w)
          for (unsigned d = 0; d < e[3]; ++d) r.push_back(uint32_t(at(t, b, h, w, d)));
    return r;
  }
  // The float path's result for the same operands.
  template <class T>
  std::vector<uint32_t> general(unsigned B, unsigned H, unsigned W, unsigned D, Axis const& b, Axis const& h,
                                Axis const& w) {
    auto& in = filled<T>(B, H, W, D);
    auto& out = ts.make<T>({b.out, h.out, w.out, D});
    const auto bw = words(b), hw = words(h), ww = words(w);
    EXPECT_EQ(resize_bilinear_general(out, in, bw.data(), hw.data(), ww.data()), 0);
    return elements(out);
  }
};

struct Geometry {
  const char* name;
  unsigned B, H, W, D;
  Axis b, h, w;
};

TEST_F(Trilinear, TilePathEqualsItsIntegerModelOnEveryLayout) {
  Axis bq = axis(3, 5, true);
  const Geometry gs[] = {
      {"batch 2 to 4", 2, 3, 5, 32, axis(2, 4), axis(3, 6), axis(5, 10)},
      {"half batch 3 to 5", 3, 4, 6, 40, bq, axis(4, 7, true), axis(6, 9, true)},
      {"batch kept", 2, 5, 9, 32, axis(2, 2), axis(5, 3), axis(9, 4)},
      {"tall", 2, 20, 4, 32, axis(2, 3), axis(20, 17), axis(4, 5)},
  };
  for (auto const& g : gs) {
    SCOPED_TRACE(g.name);
    const auto want = model(g.B, g.H, g.W, g.D, g.b, g.h, g.w);
    // The null pointer only carries the type and is never dereferenced. A failed ASSERT leaves the
    // lambda, not the test, so the remaining layouts still run.
    auto run = [&](auto* tag) {
      using T = std::remove_pointer_t<decltype(tag)>;
      auto& in = filled<T>(g.B, g.H, g.W, g.D);
      auto& out = ts.make<T>({g.b.out, g.h.out, g.w.out, g.D});
      ASSERT_EQ(resize_trilinear_slice_qu8_impl(out, in, record(g.b), record(g.h), record(g.w), false, 0, 0), 0);
      EXPECT_EQ(elements(out), want);
    };
    run(static_cast<QuantUint8Tensor*>(nullptr));
    run(static_cast<QUint8CroutonTensor*>(nullptr));
    run(static_cast<QuantUint8Tensor_TCM*>(nullptr));
    run(static_cast<QUint8CroutonTensor_TCM*>(nullptr));
  }
}

// A prepared output larger than the slice on every axis takes it at its own
// addressing (the tile path's steps) and keeps every other element.
TEST_F(Trilinear, AnOutputLargerThanTheSliceTakesItAtItsOwnAddressing) {
  const Axis b = axis(3, 5, true), h = axis(4, 7, true), w = axis(6, 9, true);
  const auto want = model(3, 4, 6, 40, b, h, w);
  auto run = [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    auto& in = filled<T>(3, 4, 6, 40);
    auto& out = ts.make<T>({6, 10, 11, 45});
    // The marker value goes into every element first, so that a different value written outside
    // the 5 x 7 x 9 x 40 slice shows up below.
    for (unsigned k = 0; k < 6; ++k)
      for (unsigned y = 0; y < 10; ++y)
        for (unsigned x = 0; x < 11; ++x)
          for (unsigned d = 0; d < 45; ++d) at(out, k, y, x, d) = 0x3C;
    zp_test::LogCapture log(0);
    ASSERT_EQ(resize_trilinear_slice_qu8_impl(out, in, record(b), record(h), record(w), false, 0, 0), 0);
    EXPECT_FALSE(log.contains("cannot take"));
    size_t i = 0;
    for (unsigned k = 0; k < 6; ++k)
      for (unsigned y = 0; y < 10; ++y)
        for (unsigned x = 0; x < 11; ++x)
          for (unsigned d = 0; d < 45; ++d) {
            const uint32_t got = uint32_t(at(out, k, y, x, d));
            if (k < 5 && y < 7 && x < 9 && d < 40) {
              ASSERT_EQ(got, want[i++]) << k << "," << y << "," << x << "," << d;
            } else {
              ASSERT_EQ(got, 0x3Cu) << k << "," << y << "," << x << "," << d;
            }
          }
  };
  run(static_cast<QuantUint8Tensor*>(nullptr));
  run(static_cast<QUint8CroutonTensor*>(nullptr));
}

// Batch 2 -> 4: output batch 1 at 0.5 is within one code of the mean; output
// batch 0 (fraction 0) is the first plane alone.
TEST_F(Trilinear, TheBlendMeansAndFractionZeroIsOnePlane) {
  auto& in = filled<QUint8CroutonTensor>(2, 3, 4, 32);
  auto& out = ts.make<QUint8CroutonTensor>({4, 3, 4, 32});
  const Axis b = axis(2, 4), h = axis(3, 3), w = axis(4, 4);
  ASSERT_EQ(resize_trilinear_slice_qu8_impl(out, in, record(b), record(h), record(w), false, 0, 0), 0);
  // The batch positions are 0, 0.5, 1 and 1.5, and the 1.0 scales in height and width leave each
  // plane's codes unchanged, so only the batch step is seen. Codes 10 and 13 at 0.5 blend to 12,
  // against a mean of 11.5.
  for (unsigned y = 0; y < 3; ++y)
    for (unsigned x = 0; x < 4; ++x)
      for (unsigned d = 0; d < 32; ++d) {
        EXPECT_EQ(at(out, 0, y, x, d), value8(0, y, x, d));
        const double mean = (double(value8(0, y, x, d)) + double(value8(1, y, x, d))) / 2;
        EXPECT_LE(std::abs(double(at(out, 1, y, x, d)) - mean), 1.0);
        EXPECT_EQ(at(out, 2, y, x, d), value8(1, y, x, d));
      }
}

TEST_F(Trilinear, WideSlicesRunTheGeneralPath) {
  struct Case {
    const char* name;
    unsigned W, OW;
    int32_t in_needed;
    const char* line;
    bool qu8;  // the op's own line (the interface test's)
  };
  const Case cases[] = {
      {"33 columns", 40, 33, 40, ":1758:resize_trilinear_slice_qu8 :: Fallback to reference!", true},
      {"in_needed 65", 40, 20, 65, ":1547:use slow resize_trilinear_slice_ref implementation, since w_in_needed = 65",
       false},
      {"80 columns read", 80, 20, 10, ":1569::ERROR:!! unsupported resize_trilinear- input slice width is > 64 columns",
       false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    const Axis b = axis(2, 3), h = axis(3, 5);
    Axis w = axis(c.W, c.OW);
    // in_needed is set apart from the scale so that each limit is hit on its own: 65 exceeds 64
    // with only 40 input columns, while 80 to 20 columns declares 10 yet steps by 4 up to column
    // 76.
    w.in_needed = c.in_needed;
    // The reference runs before the log capture starts, so the lines found below come from the
    // slice call.
    const auto want = general<QUint8CroutonTensor>(2, 3, c.W, 32, b, h, w);
    auto& in = filled<QUint8CroutonTensor>(2, 3, c.W, 32);
    auto& out = ts.make<QUint8CroutonTensor>({3, 5, c.OW, 32});
    zp_test::LogCapture log(11);
    ASSERT_EQ(resize_trilinear_slice_qu8_impl(out, in, record(b), record(h), record(w), false, 0, 0), 0);
    EXPECT_EQ(elements(out), want);
    if (!c.qu8) {
      EXPECT_TRUE(log.contains(c.line));
    }
  }
}

// Every signature from a serialized graph, batch 2 -> 3; the 8-bit rows on
// the tile path (and the 33-column fallback), the others on the float path.
TEST(TrilinearInterface, EverySignatureRunsFromASerializedGraph) {
  trisk::register_builtin_ops();
  ops_int_test::OpRunner runner;
  struct Row {
    std::string sig, tag;
    bool tile;
  };
  const Row rows[] = {{"ResizeTrilinear_slice@t*2.fi*3", "fB", false}, {"ResizeTrilinear_slice@fB*2.fi*3", "fB", true},
                      {"ResizeTrilinear_slice@FB*2.fi*3", "FB", true}, {"ResizeTrilinear_slice@cB*2.fi*3", "cB", true},
                      {"ResizeTrilinear_slice@CB*2.fi*3", "CB", true}, {"ResizeTrilinear_slice@cH*2.fi*3", "cH", false},
                      {"ResizeTrilinear_slice@CH*2.fi*3", "CH", false}};
  auto rec = [](Axis const& a) {
    ops_int_test::OpTensor t = ops_int_test::tensor("fi", {1, 1, 1, 8}, ops_int_test::bytes_of(words(a)));
    t.constant = true;
    return t;
  };
  // Widths 9 and 33 lie on either side of the 32-column limit of the tile path.
  for (unsigned ow : {9u, 33u})
    for (auto const& row : rows) {
      SCOPED_TRACE(row.sig + " " + std::to_string(ow));
      const bool b16 = row.tag.back() == 'H';
      const Axis b = axis(2, 3), h = axis(3, 6, true), w = axis(5, ow);
      std::vector<uint8_t> in_bytes, want;
      // Writes the low byte first. The factor 257 used by the callers repeats the 8-bit code in
      // both bytes, so 255 becomes 65535 and the 16-bit rows span their full range.
      auto put = [&](std::vector<uint8_t>& v, uint32_t x) {
        v.push_back(uint8_t(x));
        if (b16) v.push_back(uint8_t(x >> 8));
      };
      for (unsigned bb = 0; bb < 2; ++bb)
        for (unsigned y = 0; y < 3; ++y)
          for (unsigned x = 0; x < 5; ++x)
            for (unsigned d = 0; d < 32; ++d) put(in_bytes, value8(bb, y, x, d) * (b16 ? 257 : 1));
      if (row.tile && ow <= 32) {
        for (uint32_t v : model(2, 3, 5, 32, b, h, w)) put(want, v);
      } else {
        // The float path, through direct calls on tensors of the row's type.
        ops_int_test::Tensors ts;
        // The 8-bit reference uses a flat tensor whatever the row's layout, since elements are
        // compared by coordinate. Offset 7 and step 0.25 match the tensors given to the runner. A
        // failed ASSERT in here only leaves want short, which the elements comparison then
        // reports.
        auto via = [&](auto* tag) {
          using T = std::remove_pointer_t<decltype(tag)>;
          auto& in = ts.make<T>({2, 3, 5, 32}, 7, 0.25f);
          for (unsigned bb = 0; bb < 2; ++bb)
            for (unsigned y = 0; y < 3; ++y)
              for (unsigned x = 0; x < 5; ++x)
                for (unsigned d = 0; d < 32; ++d)
                  at(in, bb, y, x, d) = typename T::element_type(value8(bb, y, x, d) * (b16 ? 257 : 1));
          auto& out = ts.make<T>({3, 6, ow, 32}, 7, 0.25f);
          const auto bw = words(b), hw = words(h), ww = words(w);
          ASSERT_EQ(resize_bilinear_general(out, in, bw.data(), hw.data(), ww.data()), 0);
          for (unsigned bb = 0; bb < 3; ++bb)
            for (unsigned y = 0; y < 6; ++y)
              for (unsigned x = 0; x < ow; ++x)
                for (unsigned d = 0; d < 32; ++d) put(want, uint32_t(at(out, bb, y, x, d)));
        };
        if (b16) via(static_cast<QUint16CroutonTensor*>(nullptr));
        else via(static_cast<QuantUint8Tensor*>(nullptr));
      }
      auto in = ops_int_test::tensor(row.tag, {2, 3, 5, 32}, in_bytes, 7, 0.25f);
      zp_test::LogCapture log(11);
      auto r = runner.run(row.sig, {in, rec(b), rec(h), rec(w)}, ops_int_test::out_of(row.tag, {3, 6, ow, 32}, 7, 0.25f));
      EXPECT_EQ(r.load, 0);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.elements, want);
      // Equality also requires the line to be absent at width 9 and for the rows that are not tile
      // rows, including the t*2 row on 8-bit data.
      EXPECT_EQ(log.contains(":1758:resize_trilinear_slice_qu8 :: Fallback to reference!"), row.tile && ow > 32);
    }
}

}  // namespace
}  // namespace resize_trilinear_slice_test
