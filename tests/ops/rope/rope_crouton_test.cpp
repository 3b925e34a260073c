// Crouton rotary position embedding: half-split and interleaved pairs
// bit-exact against the record formulas, the table-row rule, the
// pass-through of the depth blocks past the rotated ones, every batch,
// refused dimensions and tables, and every op through the exported interface.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/rope/rope_model.h"
#include "tests/support/log_capture.h"

template <class TIO, class TTab, int V>
GraphStatus rope_crouton_impl_u16(TIO&, TIO const&, TTab const&, TTab const&, Int32Tensor const&, Int32Tensor const&,
                                  Int32Tensor const&);
template <class TIO, class TTab>
GraphStatus rope_crouton_impl_u8(TIO&, TIO const&, TTab const&, TTab const&, Int32Tensor const&, Int32Tensor const&,
                                 Int32Tensor const&);
template <class TIO, class TTab, int V>
GraphStatus rope_crouton_intrl_impl_u16(TIO&, TIO const&, TTab const&, TTab const&, Int32Tensor const&,
                                        Int32Tensor const&, Int32Tensor const&, Int32Tensor const&, Int32Tensor const&);
template <class TIO, class TTab>
GraphStatus rope_crouton_intrl_impl_u8(TIO&, TIO const&, TTab const&, TTab const&, Int32Tensor const&,
                                       Int32Tensor const&);

namespace ops_int_test {
namespace rope_crouton_test {
namespace {

using namespace rope_model;
using CH = QUint16CroutonTensor;
using CB = QUint8CroutonTensor;

template <class T>
void fill(T& t, std::mt19937& g, uint32_t lo, uint32_t span) {
  const auto d = trisk::ops_int::dims_of(t);
  trisk::ops_int::for_each_element(d, [&](unsigned b, unsigned h, unsigned w, unsigned c) {
    at(t, b, h, w, c) = static_cast<typename T::element_type>(lo + g() % span);
  });
}

template <class T>
std::vector<int64_t> codes_of(T& t) {
  std::vector<int64_t> v;
  const auto d = trisk::ops_int::dims_of(t);
  trisk::ops_int::for_each_element(d, [&](unsigned b, unsigned h, unsigned w, unsigned c) { v.push_back(at(t, b, h, w, c)); });
  return v;
}

Int32Tensor& words(Tensors& ts, std::vector<int32_t> const& v) {
  auto& t = ts.make<Int32Tensor>({1, 1, 1, static_cast<uint32_t>(v.size())});
  std::memcpy(t.raw_data(), v.data(), 4 * v.size());
  return t;
}

template <class R>
Int32Tensor& record_tensor(Tensors& ts, R const& r) {
  const auto b = packed(r);
  std::vector<int32_t> w(b.size() / 4);
  std::memcpy(w.data(), b.data(), b.size());
  return words(ts, w);
}

// Pass-through fields as a preparation would write them (steps 0.0015 in,
// 0.002 out: ratio 0.75).
Record16 with_pass16(Record16 r, int variant) {
  if (variant == 0) {
    r.pass_mult = 24576;
    r.pass_add = (static_cast<int32_t>(r.z_out) - static_cast<int32_t>(r.z_in) * 3 / 4) * 32768;
  } else {
    r.pass_mult = 1610612736;
    r.pass_add = r.z_out;
  }
  return r;
}

int64_t pass16(Record16 const& r, int variant, int64_t x) {
  if (variant == 0) return sat((x * static_cast<uint16_t>(r.pass_mult) + r.pass_add + (1 << 14)) >> 15, 0, 65535);
  return sat(sat(((x - r.z_in) * r.pass_mult >> 31) + r.pass_add, INT32_MIN, INT32_MAX), 0, 65535);
}

int64_t pass8(Record8 const& r, int64_t x) {
  return sat(sat(((x - r.z_in) * r.pass_mult + (1 << 14)) >> 15, -32768, 32767) + r.z_out, 0, 255);
}

struct Split {
  std::vector<uint32_t> dims;
  uint32_t rot;
  uint32_t table_h;  // 1 or H
};

const std::vector<Split> kSplit = {
    {{1, 3, 5, 128}, 64, 1},    // block 0 against 1, blocks 2 and 3 passed
    {{1, 9, 6, 100}, 64, 9},    // a table row per input row, a partial last block
    {{2, 3, 4, 128}, 128, 3},   // two batches, everything rotated
    {{2, 10, 3, 70}, 0, 1},     // nothing rotated
    {{1, 1, 4, 192}, 128, 1},   // H 1: row 0
};

// Expected half-split codes over (b, h, w, c).
template <class T, class R, class F, class G>
std::vector<int64_t> split_model(T& in, T& cos, T& sin, Split const& p, F pair, G pass) {
  const unsigned B = p.dims[0], H = p.dims[1], W = p.dims[2], D = p.dims[3], half = p.rot / 2;
  const bool per_row = p.table_h == H && H > 1;
  std::vector<int64_t> want(size_t{B} * H * W * D);
  for (unsigned b = 0; b < B; ++b)
    for (unsigned h = 0; h < H; ++h)
      for (unsigned w = 0; w < W; ++w) {
        int64_t* o = &want[((size_t{b} * H + h) * W + w) * D];
        for (unsigned c = 0; c < half; ++c) {
          const unsigned th = per_row ? h : 0;
          pair(at(in, b, h, w, c), at(in, b, h, w, c + half), at(cos, 0, th, w, c), at(sin, 0, th, w, c), c, &o[c],
               &o[c + half]);
        }
        for (unsigned c = p.rot; c < D; ++c) o[c] = pass(at(in, b, h, w, c));
      }
  return want;
}

TEST(RopeCrouton16, HalfSplitBitExactAgainstTheRecordFormulas) {
  for (size_t ci = 0; ci < kSplit.size(); ++ci)
    for (int variant : {0, 1}) {
      auto const& p = kSplit[ci];
      Tensors ts;
      std::mt19937 g(static_cast<uint32_t>(40 + ci));
      const Record16 r = with_pass16(record16(static_cast<uint32_t>(ci)), variant);
      auto& out = ts.make<CH>(p.dims, r.z_out, 0.002f);
      auto& in = ts.make<CH>(p.dims, r.z_in, 0.0015f);
      const uint32_t tw = p.dims[2], td = std::max<uint32_t>(p.rot / 2, 1);
      auto& cos = ts.make<CH>({1, p.table_h, tw, td}, 32768, 1.0f / 32768);
      auto& sin = ts.make<CH>({1, p.table_h, tw, td}, 32768, 1.0f / 32768);
      fill(in, g, 0, 65536);
      fill(out, g, 0, 65536);
      fill(cos, g, 32768 - 3000, 6000);
      fill(sin, g, 32768 - 3000, 6000);
      auto& unread = words(ts, {123});
      auto& rot = words(ts, {static_cast<int32_t>(p.rot)});
      auto& rec = record_tensor(ts, r);
      const auto want = split_model<CH, Record16>(
          in, cos, sin, p,
          [&](int64_t x, int64_t y, int64_t c, int64_t s, unsigned, int64_t* xo, int64_t* yo) {
            model16(r, x, y, c, s, false, xo, yo);
          },
          [&](int64_t x) { return pass16(r, variant, x); });
      const int st = variant ? rope_crouton_impl_u16<CH, CH, 1>(out, in, cos, sin, unread, rot, rec)
                             : rope_crouton_impl_u16<CH, CH, 0>(out, in, cos, sin, unread, rot, rec);
      ASSERT_EQ(st, 0);
      const auto got = codes_of(out);
      ASSERT_EQ(got, want) << "case " << ci << " variant " << variant;
      size_t inside = 0;
      for (int64_t v : want) inside += v > 0 && v < 65535;
      EXPECT_GT(inside, want.size() / 2) << ci;
    }
}

TEST(RopeCrouton8, HalfSplitBitExactAgainstTheRecordFormulas) {
  for (size_t ci = 0; ci < kSplit.size(); ++ci) {
    auto const& p = kSplit[ci];
    Tensors ts;
    std::mt19937 g(static_cast<uint32_t>(60 + ci));
    Record8 r = record8(static_cast<uint32_t>(ci));
    r.pass_mult = 26214;
    // Odd-element cross terms of their own, so that lane parity shows.
    for (auto& t : r.cross) t[2] = static_cast<uint8_t>(t[2] + 1);
    auto& out = ts.make<CB>(p.dims, r.z_out, 0.05f);
    auto& in = ts.make<CB>(p.dims, r.z_in, 0.04f);
    const uint32_t td = std::max<uint32_t>(p.rot / 2, 1);
    auto& cos = ts.make<CB>({1, p.table_h, p.dims[2], td}, 128, 1.0f / 128);
    auto& sin = ts.make<CB>({1, p.table_h, p.dims[2], td}, 128, 1.0f / 128);
    fill(in, g, 0, 256);
    fill(out, g, 0, 256);
    fill(cos, g, 0, 256);
    fill(sin, g, 0, 256);
    auto& unread = words(ts, {0});
    auto& rot = words(ts, {static_cast<int32_t>(p.rot)});
    auto& rec = record_tensor(ts, r);
    const auto want = split_model<CB, Record8>(
        in, cos, sin, p,
        [&](int64_t x, int64_t y, int64_t c, int64_t s, unsigned lane, int64_t* xo, int64_t* yo) {
          model8_vector(r, x, y, c, s, lane, xo, yo);
        },
        [&](int64_t x) { return pass8(r, x); });
    ASSERT_EQ((rope_crouton_impl_u8<CB, CB>(out, in, cos, sin, unread, rot, rec)), 0);
    ASSERT_EQ(codes_of(out), want) << "case " << ci;
  }
}

// Height 1 applies row 0 everywhere; height H > 1 row by row: a table whose
// rows differ gives different results under the two rules.
TEST(RopeCrouton16, TheTableRowRule) {
  Tensors ts;
  std::mt19937 g(5);
  const Record16 r = with_pass16(record16(2), 0);
  const std::vector<uint32_t> dims = {1, 4, 4, 64};
  auto& in = ts.make<CH>(dims, r.z_in, 0.0015f);
  fill(in, g, 0, 65536);
  auto& tall_c = ts.make<CH>({1, 4, 4, 32}, 32768, 1.0f / 32768);
  auto& tall_s = ts.make<CH>({1, 4, 4, 32}, 32768, 1.0f / 32768);
  fill(tall_c, g, 30000, 6000);
  fill(tall_s, g, 30000, 6000);
  auto& one_c = ts.make<CH>({1, 1, 4, 32}, 32768, 1.0f / 32768);
  auto& one_s = ts.make<CH>({1, 1, 4, 32}, 32768, 1.0f / 32768);
  for (unsigned w = 0; w < 4; ++w)
    for (unsigned c = 0; c < 32; ++c) {
      at(one_c, 0, 0, w, c) = at(tall_c, 0, 0, w, c);
      at(one_s, 0, 0, w, c) = at(tall_s, 0, 0, w, c);
    }
  auto& unread = words(ts, {0});
  auto& rot = words(ts, {64});
  auto& rec = record_tensor(ts, r);
  auto& a = ts.make<CH>(dims, r.z_out, 0.002f);
  auto& b = ts.make<CH>(dims, r.z_out, 0.002f);
  ASSERT_EQ((rope_crouton_impl_u16<CH, CH, 0>(a, in, tall_c, tall_s, unread, rot, rec)), 0);
  ASSERT_EQ((rope_crouton_impl_u16<CH, CH, 0>(b, in, one_c, one_s, unread, rot, rec)), 0);
  for (unsigned h = 0; h < 4; ++h)
    for (unsigned w = 0; w < 4; ++w)
      for (unsigned c = 0; c < 32; ++c) {
        int64_t xo, yo, x1, y1;
        model16(r, at(in, 0, h, w, c), at(in, 0, h, w, c + 32), at(tall_c, 0, h, w, c), at(tall_s, 0, h, w, c), false,
                &xo, &yo);
        model16(r, at(in, 0, h, w, c), at(in, 0, h, w, c + 32), at(one_c, 0, 0, w, c), at(one_s, 0, 0, w, c), false,
                &x1, &y1);
        ASSERT_EQ(at(a, 0, h, w, c), xo);
        ASSERT_EQ(at(a, 0, h, w, c + 32), yo);
        ASSERT_EQ(at(b, 0, h, w, c), x1);
        ASSERT_EQ(at(b, 0, h, w, c + 32), y1);
      }
  EXPECT_NE(codes_of(a), codes_of(b));
}

struct Intrl {
  std::vector<uint32_t> dims;
  uint32_t rot;
  uint32_t table_h;
};

const std::vector<Intrl> kIntrl = {
    {{1, 3, 5, 96}, 32, 1},    // block 0 rotated, 1 and 2 passed
    {{2, 9, 4, 64}, 64, 9},    // a tall table: row 0 still serves every row
    {{1, 2, 3, 40}, 0, 1},     // nothing rotated
    {{1, 1, 6, 128}, 96, 2},
};

int32_t as_float_int(int32_t v) { return static_cast<int32_t>(static_cast<float>(v)); }

int64_t dot16_model(int64_t a0, int64_t a1, int64_t x, int64_t y, int64_t zx, int64_t bias, int64_t shift) {
  const int64_t dot = sat(a0 * (x - 32768) + a1 * (y - 32768), INT32_MIN, INT32_MAX);
  const int64_t v = sat(dot + (32768 - zx) * (a0 + a1), INT32_MIN, INT32_MAX);
  const int64_t rnd = shift > 0 ? int64_t{1} << (shift - 1) : 0;
  return sat(sat(sat(v + bias, INT32_MIN, INT32_MAX) + rnd, INT32_MIN, INT32_MAX) >> shift, 0, 65535);
}

TEST(RopeCrouton16, InterleavedBitExactAgainstTheRecordFormulas) {
  for (size_t ci = 0; ci < kIntrl.size(); ++ci) {
    auto const& p = kIntrl[ci];
    Tensors ts;
    std::mt19937 g(static_cast<uint32_t>(80 + ci));
    const Record16 r = with_pass16(record16(static_cast<uint32_t>(ci)), 1);
    auto& out = ts.make<CH>(p.dims, r.z_out, 0.002f);
    auto& in = ts.make<CH>(p.dims, r.z_in, 0.0015f);
    const uint32_t td = std::max<uint32_t>(p.rot, 2);
    auto& xr = ts.make<CH>({1, p.table_h, p.dims[2], td});
    auto& yr = ts.make<CH>({1, p.table_h, p.dims[2], td});
    fill(in, g, 0, 65536);
    fill(out, g, 0, 65536);
    fill(xr, g, 0, 65536);  // any signed coefficient, -32768 included
    fill(yr, g, 0, 65536);
    const int32_t shift = 15 + static_cast<int32_t>(ci % 3), bx = 30000 << 15 | 12345, by = -(1 << 20) - 7;
    auto& rot = words(ts, {static_cast<int32_t>(p.rot)});
    auto& rec = record_tensor(ts, r);
    auto& bxt = words(ts, {bx});
    auto& byt = words(ts, {by});
    auto& sht = words(ts, {shift});
    std::vector<int64_t> want(codes_of(out).size());
    const unsigned B = p.dims[0], H = p.dims[1], W = p.dims[2], D = p.dims[3];
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w) {
          int64_t* o = &want[((size_t{b} * H + h) * W + w) * D];
          for (unsigned c = 0; c < p.rot; c += 2) {
            const int64_t x = at(in, b, h, w, c), y = at(in, b, h, w, c + 1);
            const int64_t a0 = int16_t(at(xr, 0, 0, w, c)), a1 = int16_t(at(xr, 0, 0, w, c + 1));
            const int64_t b0 = int16_t(at(yr, 0, 0, w, c)), b1 = int16_t(at(yr, 0, 0, w, c + 1));
            // The biases travel as float: their low bits go.
            o[c] = dot16_model(a0, a1, x, y, r.z_in, as_float_int(bx), shift);
            o[c + 1] = dot16_model(b0, b1, x, y, r.z_in, as_float_int(by), shift);
          }
          for (unsigned c = p.rot; c < D; ++c) o[c] = pass16(r, 1, at(in, b, h, w, c));
        }
    ASSERT_EQ((rope_crouton_intrl_impl_u16<CH, CH, 1>(out, in, xr, yr, rot, rec, bxt, byt, sht)), 0);
    ASSERT_EQ(codes_of(out), want) << "case " << ci;
  }
}

// Pairs (16384, 0) and (0, 16384), biases 32768 * 2^14, shift 14, zx 32768:
// x' = x and y' = y.
TEST(RopeCrouton16, InterleavedIdentity) {
  Tensors ts;
  std::mt19937 g(9);
  Record16 r{};
  r.z_in = 32768;
  r.pass_mult = INT32_MAX;  // ~1: (x - zx) * (1 - 2^-31), floored
  r.pass_add = 32768;
  const std::vector<uint32_t> dims = {2, 5, 6, 80};
  auto& out = ts.make<CH>(dims);
  auto& in = ts.make<CH>(dims, 32768);
  fill(in, g, 0, 65536);
  at(in, 0, 0, 0, 0) = 0;
  at(in, 0, 0, 0, 1) = 65535;
  auto& xr = ts.make<CH>({1, 1, 6, 64});
  auto& yr = ts.make<CH>({1, 1, 6, 64});
  for (unsigned w = 0; w < 6; ++w)
    for (unsigned c = 0; c < 64; c += 2) {
      at(xr, 0, 0, w, c) = 16384;
      at(xr, 0, 0, w, c + 1) = 0;
      at(yr, 0, 0, w, c) = 0;
      at(yr, 0, 0, w, c + 1) = 16384;
    }
  auto& rot = words(ts, {64});
  auto& rec = record_tensor(ts, r);
  auto& bias = words(ts, {536870912});
  auto& sh = words(ts, {14});
  ASSERT_EQ((rope_crouton_intrl_impl_u16<CH, CH, 1>(out, in, xr, yr, rot, rec, bias, bias, sh)), 0);
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned h = 0; h < 5; ++h)
      for (unsigned w = 0; w < 6; ++w)
        for (unsigned c = 0; c < 80; ++c) {
          const int64_t x = at(in, b, h, w, c);
          const int64_t want = c < 64 ? x : x > 32768 ? x - 1 : x;
          ASSERT_EQ(at(out, b, h, w, c), want) << b << h << w << c;
        }
}

TEST(RopeCrouton8, InterleavedBitExactAgainstTheRecordFormulas) {
  for (size_t ci = 0; ci < kIntrl.size(); ++ci) {
    auto const& p = kIntrl[ci];
    Tensors ts;
    std::mt19937 g(static_cast<uint32_t>(90 + ci));
    Record8 r = record8(static_cast<uint32_t>(ci));
    r.pass_mult = -20000;
    for (auto& t : r.cross) t[3] = static_cast<uint8_t>(t[3] + 2);
    auto& out = ts.make<CB>(p.dims, r.z_out, 0.05f);
    auto& in = ts.make<CB>(p.dims, r.z_in, 0.04f);
    const uint32_t td = std::max<uint32_t>(p.rot, 2);
    auto& xr = ts.make<CB>({1, p.table_h, p.dims[2], td});
    auto& yr = ts.make<CB>({1, p.table_h, p.dims[2], td});
    fill(in, g, 0, 256);
    fill(out, g, 0, 256);
    fill(xr, g, 0, 256);
    fill(yr, g, 0, 256);
    auto& rot = words(ts, {static_cast<int32_t>(p.rot)});
    auto& rec = record_tensor(ts, r);
    std::vector<int64_t> want(codes_of(out).size());
    const unsigned B = p.dims[0], H = p.dims[1], W = p.dims[2], D = p.dims[3];
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w) {
          int64_t* o = &want[((size_t{b} * H + h) * W + w) * D];
          for (unsigned c = 0; c < p.rot; c += 2)
            model8_vector(r, at(in, b, h, w, c), at(in, b, h, w, c + 1), at(xr, 0, 0, w, c), at(yr, 0, 0, w, c), c,
                          &o[c], &o[c + 1], static_cast<int>(c + 1));
          for (unsigned c = p.rot; c < D; ++c) o[c] = pass8(r, at(in, b, h, w, c));
        }
    ASSERT_EQ((rope_crouton_intrl_impl_u8<CB, CB>(out, in, xr, yr, rot, rec)), 0);
    ASSERT_EQ(codes_of(out), want) << "case " << ci;
  }
}

// Rotary dimensions off the block grid or past the depth, tables too small:
// 255, an error line, the output unchanged.
TEST(RopeCroutonRefusals, BadDimsAndTablesLeaveTheOutputUnchanged) {
  struct Case {
    int op;  // 0 half split 16, 1 interleaved 16, 2 half split 8, 3 interleaved 8
    uint32_t rot;
    std::vector<uint32_t> table;  // dims of cos / xrot
    std::vector<uint32_t> sin_table;
  };
  const std::vector<Case> cases = {
      {0, 96, {1, 1, 4, 48}, {1, 1, 4, 48}},   // not a multiple of 64
      {0, 32, {1, 1, 4, 16}, {1, 1, 4, 16}},
      {0, 192, {1, 1, 4, 96}, {1, 1, 4, 96}},  // past the depth of 128
      {0, 128, {1, 1, 4, 32}, {1, 1, 4, 64}},  // cos too shallow
      {0, 64, {1, 1, 4, 32}, {1, 1, 0, 32}},   // sin without columns
      {2, 96, {1, 1, 4, 48}, {1, 1, 4, 48}},
      {2, 64, {1, 1, 4, 32}, {1, 1, 4, 16}},   // 8-bit sin in a block of 32 still serves: see below
      {1, 48, {1, 1, 4, 48}, {1, 1, 4, 48}},   // not a multiple of 32
      {1, 160, {1, 1, 4, 160}, {1, 1, 4, 160}},
      {1, 64, {1, 1, 4, 32}, {1, 1, 4, 64}},   // xrot one block short
      {3, 16, {1, 1, 4, 16}, {1, 1, 4, 16}},
      {3, 64, {1, 1, 4, 64}, {1, 1, 4, 32}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto const& c = cases[i];
    Tensors ts;
    std::mt19937 g(3);
    const std::vector<uint32_t> dims = {1, 3, 4, 128};
    auto run = [&](auto tag) -> std::pair<int, bool> {
      using T = typename decltype(tag)::type;
      auto& out = ts.make<T>(dims, 10);
      auto& in = ts.make<T>(dims, 10);
      auto& ct = ts.make<T>(c.table);
      auto& st = ts.make<T>(c.sin_table);
      fill(in, g, 0, 200);
      fill(out, g, 0, 200);
      const auto before = codes_of(out);
      auto& rot = words(ts, {static_cast<int32_t>(c.rot)});
      auto& rec = words(ts, std::vector<int32_t>(18, 3));
      auto& one = words(ts, {1});
      zp_test::LogCapture log;
      int s;
      if constexpr (std::is_same_v<T, CH>)
        s = c.op == 0 ? rope_crouton_impl_u16<CH, CH, 0>(out, in, ct, st, one, rot, rec)
                      : rope_crouton_intrl_impl_u16<CH, CH, 1>(out, in, ct, st, rot, rec, one, one, one);
      else
        s = c.op == 2 ? rope_crouton_impl_u8<CB, CB>(out, in, ct, st, one, rot, rec)
                      : rope_crouton_intrl_impl_u8<CB, CB>(out, in, ct, st, rot, rec);
      return {s, s == 0 || (log.contains("::ERROR:RoPE crouton") && codes_of(out) == before)};
    };
    const auto [st, clean] = c.op < 2 ? run(std::type_identity<CH>{}) : run(std::type_identity<CB>{});
    if (i == 6) {
      // An 8-bit table of 16 channels still has its whole 32-deep block.
      EXPECT_EQ(st, 0);
      continue;
    }
    EXPECT_EQ(st, 255) << i;
    EXPECT_TRUE(clean) << i;
  }
}

// H 0 writes nothing; a short record is refused.
TEST(RopeCroutonRefusals, EmptyRowsAndShortRecords) {
  Tensors ts;
  auto& out = ts.make<CH>({1, 0, 4, 64});
  auto& in = ts.make<CH>({1, 0, 4, 64});
  auto& tab = ts.make<CH>({1, 1, 4, 32});
  auto& rot = words(ts, {64});
  auto& rec = words(ts, std::vector<int32_t>(18, 0));
  auto& one = words(ts, {1});
  EXPECT_EQ((rope_crouton_impl_u16<CH, CH, 0>(out, in, tab, tab, one, rot, rec)), 0);
  auto& o2 = ts.make<CH>({1, 2, 4, 64}, 5);
  auto& i2 = ts.make<CH>({1, 2, 4, 64}, 5);
  const auto before = codes_of(o2);
  auto& short_rec = words(ts, std::vector<int32_t>(16, 0));
  zp_test::LogCapture log;
  EXPECT_EQ((rope_crouton_impl_u16<CH, CH, 1>(o2, i2, tab, tab, one, rot, short_rec)), 255);
  EXPECT_TRUE(log.contains("72 needed"));
  EXPECT_EQ(codes_of(o2), before);
}

// Interface words of any value: rotary dimensions through float (negative
// gives 0, 2^31 and up are past the depth), shifts bounded to 0 .. 31.
TEST(RopeCroutonRefusals, BoundaryWords) {
  struct Case {
    int32_t rot, shift;
    int status;
  };
  for (Case c : {Case{INT32_MIN, 14, 0}, Case{-64, 14, 0}, Case{INT32_MAX, 14, 255}, Case{0x7FFFFFC0, 14, 255},
                 Case{64, INT32_MIN, 0}, Case{64, -1, 0}, Case{64, 32, 0}, Case{64, INT32_MAX, 0}, Case{64, 0, 0}}) {
    Tensors ts;
    std::mt19937 g(7);
    const std::vector<uint32_t> dims = {1, 2, 4, 96};
    Record16 r = with_pass16(record16(1), 1);
    auto& out = ts.make<CH>(dims);
    auto& in = ts.make<CH>(dims, r.z_in);
    auto& xr = ts.make<CH>({1, 1, 4, 64});
    auto& yr = ts.make<CH>({1, 1, 4, 64});
    fill(in, g, 0, 65536);
    fill(out, g, 0, 65536);
    fill(xr, g, 0, 65536);
    fill(yr, g, 0, 65536);
    const auto before = codes_of(out);
    auto& rot = words(ts, {c.rot});
    auto& rec = record_tensor(ts, r);
    auto& bias = words(ts, {1 << 28});
    auto& sh = words(ts, {c.shift});
    ASSERT_EQ((rope_crouton_intrl_impl_u16<CH, CH, 1>(out, in, xr, yr, rot, rec, bias, bias, sh)), c.status)
        << c.rot << " " << c.shift;
    if (c.status) {
      EXPECT_EQ(codes_of(out), before);
      continue;
    }
    const unsigned rotated = c.rot > 0 ? static_cast<unsigned>(c.rot) : 0;
    const int64_t shift = c.shift < 0 ? 0 : c.shift > 31 ? 31 : c.shift;
    for (unsigned h = 0; h < 2; ++h)
      for (unsigned w = 0; w < 4; ++w)
        for (unsigned k = 0; k < 96; ++k) {
          const int64_t x = at(in, 0, h, w, k);
          int64_t want;
          if (k >= rotated) {
            want = pass16(r, 1, x);
          } else {
            const unsigned e = k & ~1u;
            auto& t = k & 1 ? yr : xr;
            want = dot16_model(int16_t(at(t, 0, 0, w, e)), int16_t(at(t, 0, 0, w, e + 1)), at(in, 0, h, w, e),
                               at(in, 0, h, w, e + 1), r.z_in, 1 << 28, shift);
          }
          ASSERT_EQ(at(out, 0, h, w, k), want) << c.rot << " " << c.shift << " " << k;
        }
  }
}

TEST(RopeCroutonSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  struct Want {
    uint32_t code;
    bool flag;
  };
  std::map<std::string, Want> want;
  for (std::string m : {"c", "C"}) {
    want["rope.crouton@" + m + "H*4.fi*3"] = {0x92, true};
    want["rope.crouton^010@" + m + "H*4.fi*3"] = {0x92, false};
    want["rope.crouton.intrl^010@" + m + "H*4.fi*5"] = {0xB2, false};
    want["rope.crouton.u8@" + m + "B*4.fi*3"] = {0x92, false};
    want["rope.crouton.intrl.u8@" + m + "B*4.fi*2"] = {0x82, false};
  }
  std::set<std::string> seen;
  for (auto const& gf : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = gf.record();
    if (std::string(rec->short_path, rec->short_path_len) != "rope/rope_crouton.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      seen.insert(sig);
      auto it = want.find(sig);
      ASSERT_NE(it, want.end()) << "unexpected " << sig;
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFFF, it->second.code) << sig;
      EXPECT_EQ(rec->impls[i].flag != 0, it->second.flag) << sig;
      EXPECT_EQ(std::string(rec->names + rec->impls[i].name_off), "q::" + sig.substr(0, sig.find('@'))) << sig;
    }
  }
  EXPECT_EQ(seen.size(), want.size());
}

std::vector<uint8_t> elements16(std::vector<int64_t> const& v) {
  std::vector<uint16_t> h(v.begin(), v.end());
  return bytes_of(h);
}
std::vector<uint8_t> elements8(std::vector<int64_t> const& v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// Every op from its signature in DDR and VTCM, the input with leading pads,
// equals the direct call.
TEST(RopeCroutonGraphs, EveryOpEqualsTheDirectCall) {
  OpRunner runner;
  struct Op {
    std::string name, e;
    uint32_t rot;
    int params;  // Int32 operands after the record's place
  };
  const std::vector<Op> ops = {{"rope.crouton", "H", 64, 3}, {"rope.crouton^010", "H", 64, 3},
                               {"rope.crouton.intrl^010", "H", 32, 5}, {"rope.crouton.u8", "B", 64, 3},
                               {"rope.crouton.intrl.u8", "B", 32, 2}};
  for (auto const& op : ops) {
    const bool wide = op.e == "H", intrl = op.name.find("intrl") != std::string::npos;
    const std::vector<uint32_t> dims = {2, 9, 5, 100};
    const std::vector<uint32_t> tdims = {1, intrl ? 1u : 9u, 5, intrl ? op.rot : op.rot / 2};
    Tensors ts;
    std::mt19937 g(11);
    std::vector<int32_t> rec_words;
    int32_t zin, zout;
    if (wide) {
      const Record16 r = with_pass16(record16(4), op.name == "rope.crouton" ? 0 : 1);
      rec_words.resize(18);
      std::memcpy(rec_words.data(), packed(r).data(), 72);
      zin = r.z_in, zout = r.z_out;
    } else {
      Record8 r = record8(4);
      r.pass_mult = 30000;
      rec_words.resize(14);
      std::memcpy(rec_words.data(), packed(r).data(), 56);
      zin = r.z_in, zout = r.z_out;
    }
    std::vector<int64_t> want, in_codes, c_codes, s_codes;
    auto direct = [&](auto tag) {
      using T = typename decltype(tag)::type;
      const uint32_t span = wide ? 65536 : 256;
      auto& out = ts.make<T>(dims, zout, 0.002f);
      auto& in = ts.make<T>(dims, zin, 0.0015f);
      auto& ct = ts.make<T>(tdims, wide ? 32768 : 128, 1.0f / 32768);
      auto& st = ts.make<T>(tdims, wide ? 32768 : 128, 1.0f / 32768);
      fill(in, g, 0, span);
      fill(ct, g, intrl || !wide ? 0 : 29000, intrl || !wide ? span : 7000);
      fill(st, g, intrl || !wide ? 0 : 29000, intrl || !wide ? span : 7000);
      for (unsigned b = 0; b < 2; ++b)
        for (unsigned h = 0; h < 9; ++h)
          for (unsigned w = 0; w < 5; ++w)
            for (unsigned c = 0; c < 100; ++c) at(out, b, h, w, c) = 0;
      auto& rot = words(ts, {static_cast<int32_t>(op.rot)});
      auto& rec = words(ts, rec_words);
      auto& bias = words(ts, {zout << 15});
      auto& sh = words(ts, {15});
      int s = -1;
      if constexpr (std::is_same_v<T, CH>) {
        if (op.name == "rope.crouton") s = rope_crouton_impl_u16<CH, CH, 0>(out, in, ct, st, rot, rot, rec);
        if (op.name == "rope.crouton^010") s = rope_crouton_impl_u16<CH, CH, 1>(out, in, ct, st, rot, rot, rec);
        if (intrl) s = rope_crouton_intrl_impl_u16<CH, CH, 1>(out, in, ct, st, rot, rec, bias, bias, sh);
      } else {
        s = intrl ? rope_crouton_intrl_impl_u8<CB, CB>(out, in, ct, st, rot, rec)
                  : rope_crouton_impl_u8<CB, CB>(out, in, ct, st, rot, rot, rec);
      }
      ASSERT_EQ(s, 0) << op.name;
      want = codes_of(out);
      in_codes = codes_of(in);
      c_codes = codes_of(ct);
      s_codes = codes_of(st);
    };
    if (wide)
      direct(std::type_identity<CH>{});
    else
      direct(std::type_identity<CB>{});
    auto el = [&](std::vector<int64_t> const& v) { return wide ? elements16(v) : elements8(v); };
    const OpTensor rot = tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{int32_t(op.rot)}));
    const OpTensor rec = tensor("fi", {1, 1, 1, static_cast<uint32_t>(rec_words.size())}, bytes_of(rec_words));
    const OpTensor bias = tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{zout << 15}));
    const OpTensor sh = tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{15}));
    for (std::string m : {"c", "C"}) {
      const std::string tag = m + op.e;
      OpTensor in = tensor(tag, dims, el(in_codes), zin, 0.0015f);
      in.pad = {0, 3, 2, 0};
      in.pad_fill = 0x5A;
      const OpTensor ct = tensor(tag, tdims, el(c_codes), wide ? 32768 : 128, 1.0f / 32768);
      const OpTensor st = tensor(tag, tdims, el(s_codes), wide ? 32768 : 128, 1.0f / 32768);
      std::vector<OpTensor> inputs = {in, ct, st};
      if (op.params == 3) inputs.insert(inputs.end(), {rot, rot, rec});
      if (op.params == 5) inputs.insert(inputs.end(), {rot, rec, bias, bias, sh});
      if (op.params == 2) inputs.insert(inputs.end(), {rot, rec});
      const std::string sig = op.name + "@" + tag + "*4.fi*" + std::to_string(op.params);
      auto r = runner.run(sig, inputs, out_of(tag, dims, zout, 0.002f));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(r.elements, el(want)) << sig;
    }
  }
}

}  // namespace
}  // namespace rope_crouton_test
}  // namespace ops_int_test
