// ScatterNd add through 32-bit accumulators: the scatter into words and the
// requantizing reduce against a model in exact integer arithmetic (no
// tuples, duplicates, updates at their zero offset, the identity ratio over
// every code, saturation at both ends, every tail length of a 128-element
// step), the repacking, the refusals, and each signature as a one-op graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

template <class TAcc, class TIdx, class TUpd>
int scatternd_add_u8_to_u32(TAcc& acc, TIdx const& indices, TUpd const& updates, Int32Tensor const& params);
template <class TAcc, class TIdx, class TUpd>
int scatternd_add_u16_to_u32(TAcc& acc, TIdx const& indices, TUpd const& updates, Int32Tensor const& params);
template <class TOut, class TData, class TAcc>
int scatternd_add_reduce_u32_to_u8(TOut& out, TData const& data, TAcc const& acc);
template <class TOut, class TData, class TAcc>
int scatternd_add_reduce_u32_to_u16(TOut& out, TData const& data, TAcc const& acc);
template <class TOut, class TIn>
int scatternd_pack_impl(TOut& out, TIn const& in);
template <class TOut, class TIn>
int scatternd_unpack_impl(TOut& out, TIn const& in);

namespace ops_int_test {
namespace scatternd_add_test {
namespace {

// Parameter words: rows of `m` elements along axis 2 (first 2, depth 1,
// trailing 1), n tuples, the window starting at ws on axis 2.
std::vector<int32_t> row_words(int32_t n, int32_t slice_bytes, int32_t ws = 0) {
  return {2, 1, slice_bytes, 1, 0, 1, 1, n, 0, 0, 0, 0, 0, 0, ws, 0};
}

// The accumulator the scatter leaves: each tuple in the window adds
// (u - z) to the m words of its row, wrapping; the updates advance m a tuple.
std::vector<uint32_t> acc_model(unsigned rows, unsigned depth, std::vector<int32_t> const& x, int32_t ws,
                                std::vector<uint32_t> const& u, unsigned m, int32_t z) {
  std::vector<uint32_t> a(rows * depth, 0);
  for (size_t t = 0; t < x.size(); ++t) {
    if (x[t] < ws || x[t] >= ws + int32_t(rows)) continue;
    for (unsigned k = 0; k < m; ++k) a[(x[t] - ws) * depth + k] += u[t * m + k] - uint32_t(z);
  }
  return a;
}

// The reduce of one element, exact: mult = the ratio's Q31 word (ratio
// 2^shift in [0.5, 1)), y = floor((2 floor(v mult / 2^16) + 2^15) / 2^16).
int64_t reduce_model(int64_t data, uint32_t acc, int32_t zd, float ratio, int32_t zo, int64_t hi) {
  int shift = 0;
  if (ratio > 1.0f) {
    int e = 0;
    std::frexp(ratio, &e);  // ratio = f 2^e, f in [0.5, 1)
    shift = e;
  }
  const double scaled = std::ldexp(double(ratio), 31 - shift);
  const int64_t mult = std::min<int64_t>(int64_t(std::round(scaled)), 0x7FFFFFFF);
  const uint32_t sum = uint32_t(data) + acc - uint32_t(zd);
  const int64_t v = int32_t(shift < 32 ? sum << shift : 0u);
  const int64_t p = v * mult;  // below 2^62 in magnitude
  // Floor division by 2^16 of a signed value.
  auto floor16 = [](int64_t a) { return a >= 0 ? a / 65536 : -((-a + 65535) / 65536); };
  int64_t y = floor16(2 * floor16(p) + 32768);
  y = std::clamp<int64_t>(y, INT32_MIN, INT32_MAX);
  y = std::clamp<int64_t>(y + zo, INT32_MIN, INT32_MAX);
  return std::clamp<int64_t>(y, 0, hi);
}

template <class TUpd, class TOut, bool Wide>
void pipeline_case(std::vector<int32_t> const& x, int32_t ws, unsigned m, int32_t zu, int32_t zd, float sd, int32_t zo,
                   float so, uint32_t seed, bool fixed_updates = false, uint32_t fixed = 0) {
  using E = typename TOut::element_type;
  constexpr int64_t hi = sizeof(E) == 1 ? 255 : 65535;
  SCOPED_TRACE(::testing::Message() << "tuples=" << x.size() << " m=" << m << " seed=" << seed);
  std::mt19937 rng(seed);
  const unsigned rows = 5, depth = 7;
  Tensors ts;
  auto& acc = ts.make<Int32Tensor>({1, 1, rows, depth});
  auto& idx = ts.make<Int32Tensor>({1, 1, std::max<uint32_t>(x.size(), 1), 1});
  auto& upd = ts.make<TUpd>({1, 1, std::max<uint32_t>(x.size(), 1), std::max(m, 1u)}, zu, sd);
  auto& prm = ts.make<Int32Tensor>({1, 1, 1, 16});
  auto& data = ts.make<TOut>({1, 1, rows, depth}, zd, sd);
  auto& out = ts.make<TOut>({1, 1, rows, depth}, zo, so);
  const auto w = row_words(int32_t(x.size()), int32_t(m * sizeof(E)), ws);
  std::memcpy(prm.raw_data(), w.data(), 64);
  if (!x.empty()) std::memcpy(idx.raw_data(), x.data(), x.size() * 4);
  std::vector<uint32_t> u(x.size() * m);
  for (auto& v : u) v = fixed_updates ? fixed : uint32_t(rng() % (hi + 1));
  for (size_t i = 0; i < u.size(); ++i) static_cast<E*>(upd.raw_data())[i] = E(u[i]);
  std::vector<uint32_t> d(rows * depth);
  for (size_t i = 0; i < d.size(); ++i) static_cast<E*>(data.raw_data())[i] = E(d[i] = uint32_t(rng() % (hi + 1)));
  int st = Wide ? scatternd_add_u16_to_u32(acc, idx, upd, prm) : scatternd_add_u8_to_u32(acc, idx, upd, prm);
  ASSERT_EQ(st, 0);
  const auto want_acc = acc_model(rows, depth, x, ws, u, m, zu);
  std::vector<uint32_t> got_acc(rows * depth);
  std::memcpy(got_acc.data(), acc.raw_data(), got_acc.size() * 4);
  EXPECT_EQ(got_acc, want_acc);
  st = Wide ? scatternd_add_reduce_u32_to_u16(out, data, acc) : scatternd_add_reduce_u32_to_u8(out, data, acc);
  ASSERT_EQ(st, 0);
  for (size_t i = 0; i < d.size(); ++i)
    ASSERT_EQ(int64_t(static_cast<E const*>(out.raw_data())[i]),
              reduce_model(d[i], want_acc[i], zd, sd * (1.0f / so), zo, hi))
        << "element " << i;
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after_storage(acc)[i], kCanary);
}

TEST(ScatterNdAdd, PipelinesEqualTheExactModel) {
  uint32_t seed = 1;
  const std::vector<std::vector<int32_t>> tables = {
      {},                   // no tuples: the reduce requantizes the data
      {2},                  // one row
      {1, 1, 1},            // duplicates add
      {0, 4, 5, -1, 3, 4},  // 5 and -1 outside the window, their updates consumed
  };
  for (auto const& x : tables)
    for (unsigned m : {1u, 4u, 7u}) {
      pipeline_case<QuantUint8Tensor, QuantUint8Tensor, false>(x, 0, m, 3, 10, 0.5f, 7, 0.75f, seed++);
      pipeline_case<QuantUint16Tensor, QuantUint16Tensor, true>(x, 0, m, 300, 1000, 0.01f, 20000, 0.02f, seed++);
      pipeline_case<QuantUint8Tensor, QuantUint8Tensor, false>(x, 0, m, 0, 0, 2.0f, 0, 0.25f, seed++);
      pipeline_case<QuantUint16Tensor, QuantUint16Tensor, true>(x, 0, m, 0, 0, 1.0f, 0, 1.0f, seed++);
    }
  // Shifted window: 11 is row 1.
  std::vector<int32_t> x(40);
  for (size_t i = 0; i < x.size(); ++i) x[i] = int32_t(9 + i % 7);
  pipeline_case<QuantUint8Tensor, QuantUint8Tensor, false>(x, 10, 3, 5, 0, 1.0f, 0, 1.0f, seed++);
  pipeline_case<QuantUint16Tensor, QuantUint16Tensor, true>(x, 10, 7, 5, 0, 1.0f, 3, 3.0f, seed++);
}

// An update equal to its zero offset leaves the word at 0.
TEST(ScatterNdAdd, UpdatesAtTheirZeroOffsetAddNothing) {
  pipeline_case<QuantUint8Tensor, QuantUint8Tensor, false>({0, 1, 2, 3, 4, 2}, 0, 7, 77, 0, 1.0f, 0, 1.0f, 5, true, 77);
  pipeline_case<QuantUint16Tensor, QuantUint16Tensor, true>({0, 1, 4}, 0, 7, 4321, 0, 1.0f, 0, 1.0f, 6, true, 4321);
}

// Ratio 1 with zero offsets and a zero accumulator restores every code;
// results past the range saturate to 255 / 65535 and below 0 to 0; every
// tail length of a 128-element step.
template <class T>
void reduce_only(std::vector<uint32_t> const& data, std::vector<int32_t> const& acc, int32_t zd, float sd, int32_t zo,
                 float so, std::vector<uint32_t> const& want) {
  using E = typename T::element_type;
  Tensors ts;
  const uint32_t n = uint32_t(data.size());
  auto& out = ts.make<T>({1, 1, 1, n}, zo, so);
  auto& d = ts.make<T>({1, 1, 1, n}, zd, sd);
  auto& a = ts.make<Int32Tensor>({1, 1, 1, n});
  for (uint32_t i = 0; i < n; ++i) static_cast<E*>(d.raw_data())[i] = E(data[i]);
  std::memcpy(a.raw_data(), acc.data(), n * 4);
  int st;
  if constexpr (sizeof(E) == 1) {
    st = scatternd_add_reduce_u32_to_u8(out, d, a);
  } else {
    st = scatternd_add_reduce_u32_to_u16(out, d, a);
  }
  ASSERT_EQ(st, 0);
  std::vector<uint32_t> got(n);
  for (uint32_t i = 0; i < n; ++i) got[i] = static_cast<E const*>(out.raw_data())[i];
  EXPECT_EQ(got, want);
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after_storage(out)[i], kCanary) << "past the output";
}

TEST(ScatterNdAdd, ReduceIdentitySaturationAndTails) {
  std::vector<uint32_t> codes8(256), codes16(65536);
  for (uint32_t i = 0; i < 256; ++i) codes8[i] = i;
  for (uint32_t i = 0; i < 65536; ++i) codes16[i] = i;
  reduce_only<QuantUint8Tensor>(codes8, std::vector<int32_t>(256, 0), 0, 0.3f, 0, 0.3f, codes8);
  reduce_only<QuantUint16Tensor>(codes16, std::vector<int32_t>(65536, 0), 0, 0.3f, 0, 0.3f, codes16);
  // Sums past both ends.
  reduce_only<QuantUint8Tensor>({200, 10, 0, 255}, {100, -20, INT32_MIN, INT32_MAX}, 0, 1.0f, 0, 1.0f, {255, 0, 0, 0});
  reduce_only<QuantUint16Tensor>({60000, 10, 5, 65535}, {10000, -20, -5, 0}, 0, 1.0f, 0, 1.0f, {65535, 0, 0, 65535});
  // Tails: every length up to two steps, each element against the model.
  for (uint32_t n = 1; n <= 257; ++n) {
    std::vector<uint32_t> d(n), want(n);
    std::vector<int32_t> a(n);
    for (uint32_t i = 0; i < n; ++i) {
      d[i] = (i * 37 + n) % 256;
      a[i] = int32_t(i % 11) - 5;
      want[i] = uint32_t(reduce_model(d[i], uint32_t(a[i]), 3, 0.6f * (1.0f / 0.5f), 9, 255));
    }
    reduce_only<QuantUint8Tensor>(d, a, 3, 0.6f, 9, 0.5f, want);
    for (uint32_t i = 0; i < n; ++i) {
      d[i] = (i * 4099 + n * 7) % 65536;
      a[i] = int32_t(i % 301) - 150;
      want[i] = uint32_t(reduce_model(d[i], uint32_t(a[i]), 1000, 0.3f * (1.0f / 0.7f), 40000, 65535));
    }
    reduce_only<QuantUint16Tensor>(d, a, 1000, 0.3f, 40000, 0.7f, want);
  }
}

// 16to8 keeps the low byte, 8to16 widens by zero extension, over every tail.
TEST(ScatterNdRepack, LowByteAndZeroExtension) {
  for (uint32_t n : {1u, 2u, 127u, 128u, 129u, 255u}) {
    Tensors ts;
    auto& w = ts.make<QuantUint16Tensor>({1, 1, 1, n});
    auto& b = ts.make<QuantUint8Tensor>({1, 1, 1, n});
    auto& w2 = ts.make<QuantUint16Tensor>({1, 1, 1, n});
    for (uint32_t i = 0; i < n; ++i) static_cast<uint16_t*>(w.raw_data())[i] = uint16_t(0x1234 + i * 0x0101);
    ASSERT_EQ(scatternd_pack_impl(b, w), 0);
    ASSERT_EQ(scatternd_unpack_impl(w2, b), 0);
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(static_cast<uint8_t const*>(b.raw_data())[i], uint8_t(0x34 + i));
      ASSERT_EQ(static_cast<uint16_t const*>(w2.raw_data())[i], uint16_t(uint8_t(0x34 + i)));
    }
    EXPECT_EQ(after_storage(b)[0], kCanary);
    EXPECT_EQ(after_storage(w2)[0], kCanary);
  }
  Tensors ts;
  auto& b = ts.make<QuantUint8Tensor>({1, 1, 1, 1});
  auto& w = ts.make<QuantUint16Tensor>({1, 1, 1, 1});
  *static_cast<uint8_t*>(b.raw_data()) = 0xFF;
  ASSERT_EQ(scatternd_unpack_impl(w, b), 0);
  EXPECT_EQ(*static_cast<uint16_t const*>(w.raw_data()), 0x00FF);
}

// Parameter words that break the axes, a slice past the accumulator's rows,
// too few index words or update elements: refused, nothing written.
TEST(ScatterNdAdd, BadParameterTensorsAreRefusedWithTheAccumulatorUntouched) {
  struct Bad {
    char const* what;
    std::vector<int32_t> w;
    uint32_t tuples, upd;
  };
  const Bad rows[] = {
      {"axes sum to 3", {2, 1, 4, 0, 0, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 8},
      {"slice past the rows", {2, 1, 8, 1, 0, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 16},
      {"negative slice", {2, 1, -4, 1, 0, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 8},
      {"too few index words", {2, 1, 4, 1, 0, 1, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 12},
      {"too few updates", {2, 1, 4, 1, 0, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 7},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.what);
    Tensors ts;
    auto& acc = ts.make<Int32Tensor>({1, 1, 3, 4});
    auto& idx = ts.make<Int32Tensor>({1, 1, r.tuples, 1});
    auto& upd = ts.make<QuantUint8Tensor>({1, 1, 1, r.upd});
    auto& prm = ts.make<Int32Tensor>({1, 1, 1, 16});
    std::memcpy(prm.raw_data(), r.w.data(), 64);
    std::memset(idx.raw_data(), 0, idx.total_storage_bytes());
    zp_test::LogCapture cap(0);
    EXPECT_NE(scatternd_add_u8_to_u32(acc, idx, upd, prm), 0);
    EXPECT_TRUE(untouched(acc));
    EXPECT_TRUE(cap.contains("::ERROR:ScatterNd"));
  }
  // A reduce whose accumulator is shorter than the output.
  Tensors ts;
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 8});
  auto& data = ts.make<QuantUint8Tensor>({1, 1, 1, 8});
  auto& acc = ts.make<Int32Tensor>({1, 1, 1, 7});
  EXPECT_NE(scatternd_add_reduce_u32_to_u8(out, data, acc), 0);
  EXPECT_TRUE(untouched(out));
}

// Each signature in a one-op graph: a scatter of three tuples (two alike),
// a reduce of a given accumulator, a repack.
TEST(ScatterNdAddSignatures, EachRunsAsAOneOpGraph) {
  OpRunner runner;
  for (std::string l : {"f", "F"}) {
    const std::string I = l + "i";
    for (std::string e : {"B", "H"}) {
      const std::string Q = l + e;
      const unsigned es = e == "B" ? 1 : 2;
      const std::string wide = e == "B" ? "u8" : "u16";
      // Scatter: rows of 2 elements along axis 2 of a 1x1x3x2 accumulator.
      {
        const auto w = row_words(3, int32_t(2 * es));
        const std::vector<int32_t> x = {2, 0, 2};
        std::vector<uint32_t> u = {5, 6, 7, 8, 9, 10};
        std::vector<uint8_t> ub;
        for (uint32_t v : u)
          for (unsigned k = 0; k < es; ++k) ub.push_back(uint8_t(v >> (8 * k)));
        std::vector<OpTensor> in = {tensor(I, {1, 1, 3, 1}, bytes_of(x)), tensor(Q, {1, 1, 3, 2}, ub, 4),
                                    tensor("fi", {1, 1, 1, 16}, bytes_of(w))};
        for (auto& t : in) t.constant = true;
        const std::string sig = "ScatterNd_add." + wide + "_to_u32@" + I + "*2." + Q + ".fi";
        auto r = runner.run(sig, in, out_of(I, {1, 1, 3, 2}));
        EXPECT_EQ(r.load, 0) << sig;
        EXPECT_EQ(r.status, 0) << sig;
        // Row 0: (7 - 4, 8 - 4); row 2: (5 - 4) + (9 - 4), (6 - 4) + (10 - 4).
        EXPECT_EQ(r.elements, bytes_of(std::vector<int32_t>{3, 4, 0, 0, 6, 8})) << sig;
      }
      // Reduce: ratio 1, offsets 0: data + accumulator, saturated.
      {
        const std::vector<int32_t> a = {1, -1, 1000000, -1000000};
        std::vector<uint8_t> db;
        for (uint32_t v : {10u, 20u, 30u, 40u})
          for (unsigned k = 0; k < es; ++k) db.push_back(uint8_t(v >> (8 * k)));
        std::vector<OpTensor> in = {tensor(Q, {1, 1, 1, 4}, db), tensor(I, {1, 1, 1, 4}, bytes_of(a))};
        for (auto& t : in) t.constant = true;
        const std::string sig = "ScatterNd_add.u32_to_" + wide + "@" + Q + "*2." + I;
        auto r = runner.run(sig, in, out_of(Q, {1, 1, 1, 4}));
        EXPECT_EQ(r.load, 0) << sig;
        EXPECT_EQ(r.status, 0) << sig;
        std::vector<uint8_t> want;
        for (uint32_t v : {11u, 19u, es == 1 ? 255u : 65535u, 0u})
          for (unsigned k = 0; k < es; ++k) want.push_back(uint8_t(v >> (8 * k)));
        EXPECT_EQ(r.elements, want) << sig;
      }
    }
    const std::string B = l + "B", H = l + "H";
    std::vector<OpTensor> in16 = {tensor(H, {1, 1, 1, 2}, bytes_of(std::vector<uint16_t>{0x1234, 0xABCD}))};
    std::vector<OpTensor> in8 = {tensor(B, {1, 1, 1, 2}, {0xFF, 0x01})};
    in16[0].constant = in8[0].constant = true;
    auto r = runner.run("ScatterNd.16to8@" + B + "." + H, in16, out_of(B, {1, 1, 1, 2}));
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.elements, (std::vector<uint8_t>{0x34, 0xCD}));
    r = runner.run("ScatterNd.8to16@" + H + "." + B, in8, out_of(H, {1, 1, 1, 2}));
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.elements, bytes_of(std::vector<uint16_t>{0x00FF, 0x0001}));
  }
}

}  // namespace
}  // namespace scatternd_add_test
}  // namespace ops_int_test
