// Pad, Pad_value and SlicePad_shape against one scalar window model over
// tables of amounts, windows and encodings; the edge values of each element
// conversion; refused amounts and shapes leave the output as it was; the
// registered signatures and op size codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/layout/pad.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace pad_test {
namespace {

template <class T>
using E = typename T::element_type;

// Shape operands (P, Q, R) over a graph of their own.
class Shapes {
 public:
  Shapes() : g_(std::make_unique<Graph>(7)) {}
  // The shapes are built against the graph that g_ owns, so they are released before it; dropping
  // the graph first would leave them holding a dead reference during their destruction.
  ~Shapes() {
    owned_.clear();
    g_.reset();
  }
  // Reads v[0] to v[N-1] without a check, so v must hold at least N values. The returned reference
  // stays good while this object lives: growing owned_ moves the pointers, not the shapes they
  // point to.
  template <unsigned N>
  TensorShape<N>& make(std::vector<uint32_t> const& v) {
    OutputDef def{};
    def.rank = N;
    for (unsigned i = 0; i < N; ++i) def.max_sizes[i] = v[i];
    owned_.push_back(std::make_unique<TensorShape<N>>(nullptr, def, *g_));
    return static_cast<TensorShape<N>&>(*owned_.back());
  }

 private:
  std::unique_ptr<Graph> g_;
  std::vector<std::unique_ptr<Tensor>> owned_;
};

// Draws one 32-bit number per element and keeps its first sizeof(E) bytes, so integers and 16-bit
// floats get arbitrary bit patterns, NaNs included. Plain floats are built instead as multiples of
// 1/8 from -125 to 125, which are exact and finite. A fixed seed in the caller makes the contents
// repeatable.
template <class T>
void fill_random(T& t, std::mt19937& rng) {
  auto d = t.get_dims_4d();
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned k = 0; k < d[3]; ++k) {
          uint32_t r = rng();
          if constexpr (std::is_same_v<E<T>, float>) r = std::bit_cast<uint32_t>(float(int(r % 2001) - 1000) / 8.0f);
          std::memcpy(static_cast<void*>(&at(t, b, h, w, k)), &r, sizeof(E<T>));
        }
}

// Every element's bits in (b, h, w, d) order.
template <class T>
std::vector<uint8_t> bits_of(T& t) {
  // Goes through at() over the logical dims, so two snapshots compare element by element whatever
  // the storage layout; bytes outside those dims are not part of the result.
  std::vector<uint8_t> v;
  auto d = t.get_dims_4d();
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned k = 0; k < d[3]; ++k) {
          auto const* p = reinterpret_cast<uint8_t const*>(&at(t, b, h, w, k));
          v.insert(v.end(), p, p + sizeof(E<T>));
        }
  return v;
}

// Float to int32 with ties to even under the default rounding mode (2.5 gives 2, 3.5 gives 4) and
// saturation at both ends. A NaN becomes -1, which the 8- and 16-bit callers then clamp to 0.
int32_t rne_sat(float x) {
  if (x != x) return -1;
  // 2147483648.0f is 2^31 exactly, the first float too large for int32, hence >=. Its negative
  // does fit, so the lower test is a strict < and -2^31 goes through the ordinary cast.
  if (x >= 2147483648.0f) return INT32_MAX;
  if (x < -2147483648.0f) return INT32_MIN;
  return int32_t(std::nearbyint(x));
}

// The conversion table of the reference bodies, written from the rules.
template <class T>
E<T> model_move(T const& out, T const& in, E<T> q) {
  using X = E<T>;
  // Decodes with the input's encoding, then encodes with the output's in one fused step, so there
  // is a single rounding before the one to integer. With input offset 100 and step 0.25, output
  // offset 37 and step 0.3, a stored 104 is 1.0 real, then 1 / 0.3 + 37 = 40.33, stored as 40.
  if constexpr (T::is_quantized) {
    const float s = in.interface_scale(), r = out.interface_scale_recip(), zo = float(out.interface_offset());
    // For 4-byte elements the value and the offset are each rounded to float before the
    // subtraction; narrower ones subtract exactly as integers. The two orders differ once a value
    // passes 2^24, and the comparison is bit for bit, so they can't be merged.
    const float real = sizeof(X) == 4 ? s * (float(q) - float(in.interface_offset()))
                                      : s * float(int32_t(q) - in.interface_offset());
    const int32_t v = rne_sat(std::fmaf(real, r, zo));
    // rne_sat has already saturated to the int32 range, so 4-byte results need no further clamp.
    if constexpr (sizeof(X) == 4) return X(v);
    const int32_t hi = sizeof(X) == 1 ? 255 : 65535;
    return X(v < 0 ? 0 : v > hi ? hi : v);
  } else if constexpr (std::is_same_v<X, Float16>) {
    // The trip through float keeps every half value but makes a signalling NaN quiet, so this is
    // not the same as returning q.
    return Float16(float(q));
  } else if constexpr (std::is_same_v<X, int32_t>) {
    // int32 also passes through float and keeps only 24 significant bits: 16777217 comes back as
    // 16777216.
    return rne_sat(float(q));
  } else {
    return q;
  }
}
template <class T>
E<T> model_fill(T const& out, float v) {
  using X = E<T>;
  if constexpr (T::is_quantized) {
    // The fill is a real value, encoded with the output's encoding alone. With step 0.5 and offset
    // 10, 1.0 is stored as 12; a fill of 0 is stored as the offset itself, clamped to the
    // element's range, so offset 300 gives 255 in a byte.
    const int32_t q = rne_sat(std::fmaf(v, out.interface_scale_recip(), float(out.interface_offset())));
    if constexpr (sizeof(X) == 4) return X(q);
    const int32_t hi = sizeof(X) == 1 ? 255 : 65535;
    return X(q < 0 ? 0 : q > hi ? hi : q);
  } else if constexpr (std::is_same_v<X, int32_t>) {
    return rne_sat(v);
  } else {
    return X(v);
  }
}

// Output (b, h, w, d) takes input (b, h, w, d) - lead where that is inside.
template <class T>
void expect_window(T& out, T& in, std::array<int64_t, 4> lead, float fill, std::string const& what) {
  // Walks the output, so every element is checked either as a copy or as fill. A positive lead is
  // padding in front, a negative one a slice: with lead 2 in rows, output rows 0 and 1 are fill
  // and row 2 takes input row 0.
  auto o = out.get_dims_4d(), n = in.get_dims_4d();
  unsigned bad = 0;
  for (unsigned b = 0; b < o[0]; ++b)
    for (unsigned h = 0; h < o[1]; ++h)
      for (unsigned w = 0; w < o[2]; ++w)
        for (unsigned d = 0; d < o[3]; ++d) {
          // Signed 64-bit indices let a position before the input show up as negative instead of
          // wrapping to a large unsigned value.
          const int64_t x[4] = {b - lead[0], h - lead[1], w - lead[2], d - lead[3]};
          bool inside = true;
          for (int i = 0; i < 4; ++i) inside = inside && x[i] >= 0 && x[i] < int64_t(n[i]);
          // The input is read only in the inside branch; outside it x may be negative or past the
          // end.
          const E<T> want = inside ? model_move(out, in, at(in, unsigned(x[0]), unsigned(x[1]), unsigned(x[2]), unsigned(x[3])))
                                   : model_fill(out, fill);
          // Compares bits, so equal NaNs match and -0 differs from +0. The counter advances on
          // mismatches only, and just the first three are reported, to keep a wholly wrong output
          // readable.
          if (std::memcmp(&want, &at(out, b, h, w, d), sizeof want) != 0 && bad++ < 3)
            ADD_FAILURE() << what << ": element " << b << "," << h << "," << w << "," << d
                          << (inside ? " (copied)" : " (pad)");
        }
}

struct PadCase {
  std::array<uint32_t, 4> in;
  // Pairs of (before, after) in the order batch, height, width, depth: index 2 is rows before,
  // index 7 is depth after.
  std::array<float, 8> amounts;
};
// In the last case the fractions are dropped from each amount on its own: {0, 1, 2.9, 3, 1.5, 0.2,
// 1, 2} acts as {0, 1, 2, 3, 1, 0, 1, 2}, so {2, 3, 5, 33} grows to {3, 8, 6, 36}.
const PadCase kPadCases[] = {
    {{1, 3, 4, 5}, {0, 0, 0, 0, 0, 0, 0, 0}},            // a plain copy
    {{1, 3, 4, 5}, {0, 0, 2, 1, 0, 0, 0, 0}},            // rows only
    {{2, 2, 3, 7}, {1, 2, 0, 0, 0, 0, 0, 0}},            // whole batches of fill
    {{1, 5, 6, 40}, {0, 0, 0, 0, 0, 0, 3, 30}},          // depth only, across depth blocks
    {{1, 4, 9, 3}, {0, 0, 1, 0, 5, 2, 0, 0}},            // columns across block columns
    {{2, 3, 5, 33}, {0, 1, 2.9f, 3, 1.5f, 0.2f, 1, 2}},  // everywhere; amounts truncated
};

// Runs every pad case for one type and one pair of encodings. Pad is checked against a fill of 0;
// the fill argument matters only to the types that also go through Pad_value below.
template <class T>
void pad_model_table(int32_t in_off, float in_step, int32_t out_off, float out_step, float fill) {
  std::mt19937 rng(7);
  for (auto const& c : kPadCases) {
    Tensors ts;
    auto& in = ts.make<T>({c.in[0], c.in[1], c.in[2], c.in[3]}, in_off, in_step);
    std::vector<uint32_t> od(4);
    // Each amount is truncated before the sum, not after: 2.9 and 0.2 must add 2, whereas
    // truncating their total would add 3.
    for (int i = 0; i < 4; ++i) od[i] = c.in[i] + uint32_t(c.amounts[2 * i]) + uint32_t(c.amounts[2 * i + 1]);
    auto& out = ts.make<T>(od, out_off, out_step);
    auto& pads = ts.make<PlainFloatTensor>({1, 1, 4, 2});
    // The amounts tensor has one row per dimension, with before in column 0 and after in column 1.
    for (unsigned i = 0; i < 8; ++i) at(pads, 0, 0, i / 2, i % 2) = c.amounts[i];
    auto& value = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    at(value, 0, 0, 0, 0) = fill;
    fill_random(in, rng);
    const std::array<int64_t, 4> lead = {int64_t(c.amounts[0]), int64_t(c.amounts[2]), int64_t(c.amounts[4]),
                                         int64_t(c.amounts[6])};
    const std::string what = std::string(T::tdef::code) + " in " + std::to_string(c.in[3]);
    ASSERT_EQ(pad_impl<T>(out, in, pads), 0);
    expect_window(out, in, lead, 0.0f, what + " Pad");
    // Pad_value writes over the same output that Pad has just filled, with the input untouched, so
    // the copied part is expected to be identical and only the fill may change.
    if constexpr (std::is_same_v<T, QUint8CroutonTensor> || std::is_same_v<T, PlainFloatTensor> ||
                  std::is_same_v<T, PlainFloat16Tensor> || std::is_same_v<T, F16CroutonTensor>) {
      ASSERT_EQ(pad_value_impl<T>(out, in, pads, value), 0);
      expect_window(out, in, lead, fill, what + " Pad_value");
    }
  }
}

// The encodings are picked to reach the ends of the conversions: an offset of 300 that no byte can
// hold, an int32 offset of 2^24 where float starts to lose integers, and a fill of 70000, above
// the largest finite half (65504).
TEST(Pad, EveryConcreteTypeEqualsTheWindowModel) {
  pad_model_table<QuantUint8Tensor>(100, 0.25f, 37, 0.3f, 0);
  pad_model_table<QUint8CroutonTensor>(128, 0.5f, 10, 0.5f, 1.0f);
  pad_model_table<QUint8CroutonTensor>(3, 1.0f, 300, 1.0f, -2.5f);
  pad_model_table<QUint16CroutonTensor>(30000, 0.01f, 1000, 0.02f, 0);
  pad_model_table<QuantInt32Tensor>(-5, 0.125f, 70, 0.5f, 0);
  pad_model_table<QInt32CroutonTensor>(1 << 24, 1.0f, 0, 1.0f, 0);
  pad_model_table<PlainFloatTensor>(0, 1, 0, 1, 2.75f);
  pad_model_table<PlainFloat16Tensor>(0, 1, 0, 1, 70000.0f);
  pad_model_table<F16CroutonTensor>(0, 1, 0, 1, -0.1f);
  pad_model_table<PlainBFloat16Tensor>(0, 1, 0, 1, 0);
  pad_model_table<BFloat16CroutonTensor>(0, 1, 0, 1, 0);
}

TEST(Pad, TheEdgeValues) {
  Tensors ts;
  auto& pads = ts.make<PlainFloatTensor>({1, 1, 4, 2});
  // Index 5 is width-after, so each output below is one column wider than its input, and column 1
  // is the fill.
  for (unsigned i = 0; i < 8; ++i) at(pads, 0, 0, i / 2, i % 2) = i == 5 ? 1.0f : 0.0f;  // one column after
  auto& value = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  at(value, 0, 0, 0, 0) = 1.0f;
  {
    // Input and output share one encoding, so the stored 7 must come back as 7.
    auto& in = ts.make<QUint8CroutonTensor>({1, 1, 1, 2}, 10, 0.5f);
    auto& out = ts.make<QUint8CroutonTensor>({1, 1, 2, 2}, 10, 0.5f);
    at(in, 0, 0, 0, 0) = 7;
    ASSERT_EQ(pad_value_impl(out, in, pads, value), 0);
    EXPECT_EQ(at(out, 0, 0, 1, 0), 12);  // 10 + 1.0 / 0.5
    EXPECT_EQ(at(out, 0, 0, 0, 0), 7);
  }
  {
    // Only the fill column is checked, so the input needs no contents of its own.
    auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 2}, 0, 1.0f);
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 2, 2}, 300, 1.0f);
    ASSERT_EQ(pad_impl(out, in, pads), 0);
    EXPECT_EQ(at(out, 0, 0, 1, 1), 255);  // the zero offset, clamped
  }
}

TEST(Pad, TheGenericVariantTreatsMissingDimsAsOne) {
  Tensors ts;
  auto& in = ts.make<PlainFloatTensor>({1, 1, 3, 5});
  auto& out = ts.make<PlainFloatTensor>({2, 1, 3, 7});
  // With offset 0 and step 1 the stored bytes are the amounts themselves. They ask for one batch
  // after and two channels before, which turns {1, 1, 3, 5} into {2, 1, 3, 7}; the whole second
  // batch is fill.
  auto& pads = ts.make<QuantUint8Tensor>({1, 1, 4, 2}, 0, 1.0f);  // amounts through the value interface
  const uint8_t a[8] = {0, 1, 0, 0, 0, 0, 2, 0};
  for (unsigned i = 0; i < 8; ++i) at(pads, 0, 0, i / 2, i % 2) = a[i];
  std::mt19937 rng(3);
  fill_random(in, rng);
  ASSERT_EQ(pad_impl<Tensor>(out, in, pads), 0);
  expect_window(out, in, {0, 0, 0, 2}, 0.0f, "generic");
}

// Each case is given to the typed Pad, the typed Pad_value and the generic Pad, which must all
// return -1.
TEST(Pad, RefusedAmountsAndShapesLeaveTheOutputAsItWas) {
  struct Bad {
    const char* what;
    std::array<float, 8> amounts;
    std::vector<uint32_t> out;
  };
  // The last case has valid amounts: one row before turns 3 rows into 4, but the output has 5. In
  // the second to fourth, no finite 32-bit size can be derived from the amounts; 5e9 exceeds
  // 4294967295.
  const Bad cases[] = {
      {"negative", {0, 0, -1, 0, 0, 0, 0, 0}, {1, 3, 4, 5}},
      {"not a number", {0, 0, 0, 0, NAN, 0, 0, 0}, {1, 4, 4, 5}},
      {"infinite", {0, 0, 0, 0, 0, 0, INFINITY, 0}, {1, 4, 4, 5}},
      {"beyond 32 bits", {0, 0, 0, 0, 0, 0, 0, 5e9f}, {1, 4, 4, 5}},
      {"output of other dims", {0, 0, 1, 0, 0, 0, 0, 0}, {1, 5, 4, 5}},
  };
  for (auto const& c : cases) {
    // A new capture per case, so the check for the error text can't be met by a message from an
    // earlier case.
    zp_test::LogCapture log;
    Tensors ts;
    auto& in = ts.make<QUint8CroutonTensor>({1, 3, 4, 5});
    auto& out = ts.make<QUint8CroutonTensor>(c.out);
    auto& gin = ts.make<PlainFloatTensor>({1, 3, 4, 5});
    auto& gout = ts.make<PlainFloatTensor>(c.out);
    auto& pads = ts.make<PlainFloatTensor>({1, 1, 4, 2});
    auto& value = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    for (unsigned i = 0; i < 8; ++i) at(pads, 0, 0, i / 2, i % 2) = c.amounts[i];
    // Taken before any call. One comparison after all of them is enough, since a write by any of
    // the calls would show as long as it changed a bit.
    const auto before = bits_of(out);
    const auto gbefore = bits_of(gout);
    EXPECT_EQ(pad_impl(out, in, pads), -1) << c.what;
    EXPECT_EQ(pad_value_impl(out, in, pads, value), -1) << c.what;
    EXPECT_EQ(pad_impl<Tensor>(gout, gin, pads), -1) << c.what;
    EXPECT_EQ(bits_of(out), before) << c.what;
    EXPECT_EQ(bits_of(gout), gbefore) << c.what;
    EXPECT_TRUE(log.contains("::ERROR:Pad")) << c.what;
  }
  // Paddings without the 4 x 2 amounts.
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 3, 4, 5});
  auto& out = ts.make<QuantUint8Tensor>({1, 3, 4, 5});
  // Three rows of two give 6 amounts where 8 are needed; the dims of input and output agree, so
  // they are no reason to refuse.
  auto& few = ts.make<PlainFloatTensor>({1, 1, 3, 2});
  EXPECT_EQ(pad_impl(out, in, few), -1);
}

// ---------------------------------------------------------------- SlicePad_shape

struct Window {
  const char* what;
  // p is the padding in front and q the first input index taken; output index x reads input x + q
  // - p. There is no trailing amount: whatever out asks for beyond the input is padding.
  std::array<uint32_t, 4> in, p, q, out;
};
// In "lead and slice" the rows are 2 pad, 6 copied, 1 pad; the columns take input 3, 4 and 5, then
// 1 pad. The two "miss" windows start at the end of a dimension (q equals its size), so the entire
// output is padding.
const Window kWindows[] = {
    {"copy", {1, 3, 5, 7}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 3, 5, 7}},
    {"leading pad rows and channels", {1, 4, 5, 9}, {0, 3, 0, 5}, {0, 0, 0, 0}, {1, 7, 5, 14}},
    {"trailing pad columns", {1, 3, 4, 5}, {0, 0, 0, 0}, {0, 0, 1, 0}, {1, 3, 9, 5}},
    {"slice inside", {2, 9, 10, 40}, {0, 0, 0, 0}, {1, 2, 3, 4}, {1, 5, 6, 33}},
    {"miss in batch", {1, 3, 3, 3}, {0, 0, 0, 0}, {1, 0, 0, 0}, {2, 3, 3, 3}},
    {"miss in depth", {1, 3, 3, 3}, {0, 0, 0, 0}, {0, 0, 0, 3}, {1, 3, 3, 4}},
    {"lead and slice", {1, 6, 6, 6}, {0, 2, 0, 1}, {0, 0, 3, 0}, {1, 9, 4, 8}},
};

// Runs every window for one type and encoding pair. The pad is real 0, which in a quantized output
// is stored as its clamped offset.
template <class T>
void slicepad_table(int32_t in_off, float in_step, int32_t out_off, float out_step) {
  std::mt19937 rng(11);
  for (auto const& c : kWindows) {
    Tensors ts;
    Shapes sh;
    auto& in = ts.make<T>({c.in[0], c.in[1], c.in[2], c.in[3]}, in_off, in_step);
    auto& out = ts.make<T>({c.out[0], c.out[1], c.out[2], c.out[3]}, out_off, out_step);
    auto& P = sh.make<4>({c.p[0], c.p[1], c.p[2], c.p[3]});
    auto& Q = sh.make<4>({c.q[0], c.q[1], c.q[2], c.q[3]});
    auto& R = sh.make<4>({0, 0, 0, 0});
    fill_random(in, rng);
    ASSERT_EQ(slicepad_shape_impl<T>(out, in, P, Q, R, R), 0);
    std::array<int64_t, 4> lead;
    // Widened to signed before subtracting, because q may exceed p: p = 0 and q = 3 must give a
    // lead of -3.
    for (int i = 0; i < 4; ++i) lead[i] = int64_t(c.p[i]) - c.q[i];
    expect_window(out, in, lead, 0.0f, std::string(T::tdef::code) + " " + c.what);
  }
}

TEST(SlicePadShape, EveryFourDimensionalVariantEqualsTheWindowModel) {
  slicepad_table<QUint8CroutonTensor>(100, 0.5f, 20, 0.25f);
  slicepad_table<QUint8CroutonTensor>(0, 1.0f, 300, 1.0f);
  slicepad_table<QUint16CroutonTensor>(500, 0.75f, 40000, 0.5f);
  slicepad_table<QInt32CroutonTensor>(-100, 3.0f, 9, 0.125f);
  slicepad_table<Int32CroutonTensor>(0, 1, 0, 1);
  slicepad_table<F16CroutonTensor>(0, 1, 0, 1);
  slicepad_table<BFloat16CroutonTensor>(0, 1, 0, 1);
  slicepad_table<PlainFloatTensor>(0, 1, 0, 1);
}

TEST(SlicePadShape, TheEdgeValues) {
  Tensors ts;
  Shapes sh;
  auto& P = sh.make<4>({0, 0, 0, 0});
  auto& Q = sh.make<4>({0, 0, 0, 0});
  auto& Q1 = sh.make<4>({0, 0, 0, 1});
  {
    // Even a plain copy between equal int32 types goes through float, where 2^24 + 1 has no exact
    // form and rounds to 2^24.
    auto& in = ts.make<Int32CroutonTensor>({1, 1, 1, 1});
    auto& out = ts.make<Int32CroutonTensor>({1, 1, 1, 1});
    at(in, 0, 0, 0, 0) = 16777217;
    ASSERT_EQ(slicepad_shape_impl(out, in, P, Q, P, P), 0);
    EXPECT_EQ(at(out, 0, 0, 0, 0), 16777216);
  }
  {
    // A NaN input step makes the copied element NaN, which ends as 0. The pad element depends only
    // on the output's encoding, so it is still 300 clamped to 255.
    auto& in = ts.make<QUint8CroutonTensor>({1, 1, 1, 1}, 0, NAN);
    auto& out = ts.make<QUint8CroutonTensor>({1, 1, 1, 2}, 300, 1.0f);
    at(in, 0, 0, 0, 0) = 9;
    ASSERT_EQ(slicepad_shape_impl(out, in, P, Q, P, P), 0);
    EXPECT_EQ(at(out, 0, 0, 0, 0), 0);    // a NaN result
    EXPECT_EQ(at(out, 0, 0, 0, 1), 255);  // offset 300
  }
  {
    // Unsigned window rule: Q beyond P wraps nothing, a window past the end pads.
    auto& in = ts.make<F16CroutonTensor>({1, 1, 1, 2});
    // With Q1 the window starts at channel 1: output 0 takes input 1 (0x3C00), and output 1 would
    // need channel 2, which is past the end, so it is 0. The second call copies from channel 0,
    // and the NaN gains its quiet bit: 0x7D01 becomes 0x7F01.
    auto& out = ts.make<F16CroutonTensor>({1, 1, 1, 2});
    at(in, 0, 0, 0, 0) = Float16::from_bits(0x7D01);  // a signalling NaN comes back quiet
    at(in, 0, 0, 0, 1) = Float16::from_bits(0x3C00);
    ASSERT_EQ(slicepad_shape_impl(out, in, P, Q1, P, P), 0);
    EXPECT_EQ(at(out, 0, 0, 0, 0).bits(), 0x3C00);
    EXPECT_EQ(at(out, 0, 0, 0, 1).bits(), 0);
    ASSERT_EQ(slicepad_shape_impl(out, in, P, Q, P, P), 0);
    EXPECT_EQ(at(out, 0, 0, 0, 0).bits(), 0x7F01);
  }
}

// Rank 5: stored bits moved, the pad value from pad[0] by the per-type table.
template <class T, class PadT>
void slicepad_5d_case(PadT const& pad, E<T> want_pad, bool generic) {
  Tensors ts;
  Shapes sh;
  // The window misses on every dimension but the fourth. Batch 0 reads input 1 and batch 1 falls
  // outside; in the third dimension index 0 is leading pad; in the last, outputs 0 to 3 read
  // inputs 1 to 4, and 4 and 5 are pad.
  auto& in = ts.make<T>({2, 3, 2, 4, 5});
  auto& out = ts.make<T>({2, 2, 3, 4, 6});
  auto& P = sh.make<5>({0, 0, 1, 0, 0});
  auto& Q = sh.make<5>({1, 2, 0, 0, 1});
  std::mt19937 rng(5);
  auto* ip = static_cast<uint8_t*>(in.raw_data());
  // Fills the raw storage with arbitrary bytes. That suits rank 5, where elements move without
  // conversion, so odd NaN patterns must survive as well.
  for (unsigned i = 0; i < in.total_storage_bytes(); ++i) ip[i] = uint8_t(rng());
  // The type of the pad tensor picks the entry point: an Int32Tensor goes to the int32 form,
  // anything else to the one that reads the pad through the generic interface.
  if constexpr (std::is_same_v<PadT, Int32Tensor>) {
    ASSERT_EQ(slicepad_shape_5d_impl(out, in, P, Q, P, pad), 0);
  } else {
    ASSERT_EQ(slicepad_shape_5d_impl_generic_padval(out, in, P, Q, P, pad), 0);
  }
  (void)generic;
  const uint32_t o[5] = {2, 2, 3, 4, 6}, n[5] = {2, 3, 2, 4, 5}, p[5] = {0, 0, 1, 0, 0}, q[5] = {1, 2, 0, 0, 1};
  long oi[5], ii[5];
  unsigned bad = 0;
  for (oi[0] = 0; oi[0] < long(o[0]); ++oi[0])
    for (oi[1] = 0; oi[1] < long(o[1]); ++oi[1])
      for (oi[2] = 0; oi[2] < long(o[2]); ++oi[2])
        for (oi[3] = 0; oi[3] < long(o[3]); ++oi[3])
          for (oi[4] = 0; oi[4] < long(o[4]); ++oi[4]) {
            bool inside = true;
            for (int k = 0; k < 5; ++k) {
              ii[k] = oi[k] + long(q[k]) - long(p[k]);
              inside = inside && ii[k] >= 0 && ii[k] < long(n[k]);
            }
            // The copied element is expected with its stored bits, with no model_move, unlike the
            // 4-D checks.
            const E<T> want = inside ? *in.element_ptr(5, ii) : want_pad;
            if (std::memcmp(&want, out.element_ptr(5, oi), sizeof want) != 0 && bad++ < 3)
              ADD_FAILURE() << T::tdef::code << " at " << oi[0] << oi[1] << oi[2] << oi[3] << oi[4];
          }
}

TEST(SlicePadShape, FiveDimensionalVariantsMoveBitsAndPadByTheTable) {
  Tensors ts;
  auto& pad = ts.make<Int32Tensor>({1, 1, 1, 1});
  // 0x1FF does not fit a byte, and its expected pad is 0xFF; in 16 bits it is kept whole.
  at(pad, 0, 0, 0, 0) = 0x1FF;
  slicepad_5d_case<QuantUint8Tensor_5D>(pad, 0xFF, false);
  slicepad_5d_case<QuantUint16Tensor_5D>(pad, 0x1FF, false);
  at(pad, 0, 0, 0, 0) = 3;
  slicepad_5d_case<PlainFloat5DTensor>(pad, 3.0f, false);
  // 70000 is beyond the half range, so the expected pad is infinity, 0x7C00. The 16777217 below
  // first rounds to 16777216 as a float.
  at(pad, 0, 0, 0, 0) = 70000;
  slicepad_5d_case<PlainFloat16Tensor_5D>(pad, Float16::from_bits(0x7C00), false);
  at(pad, 0, 0, 0, 0) = 16777217;
  slicepad_5d_case<PlainBFloat16Tensor_5D>(pad, BFloat16(16777216.0f), false);
  // The generic pad tensor: its real value, here a dequantized byte.
  auto& q = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, 10, 0.5f);
  // (13 - 10) * 0.5 = 1.5, so the pad must be the real value and not the stored 13.
  at(q, 0, 0, 0, 0) = 13;
  slicepad_5d_case<PlainFloat16Tensor_5D>(q, Float16(1.5f), true);
  slicepad_5d_case<PlainBFloat16Tensor_5D>(q, BFloat16(1.5f), true);
}

TEST(SlicePadShape, APadTensorWithoutElementsIsRefusedAndNothingWritten) {
  Tensors ts;
  Shapes sh;
  auto& P = sh.make<5>({0, 0, 0, 0, 0});
  auto& in = ts.make<QuantUint8Tensor_5D>({1, 1, 2, 2, 2});
  auto& out = ts.make<QuantUint8Tensor_5D>({1, 1, 2, 2, 3});
  // A zero in the last dimension leaves no element to take the pad value from. The outputs are one
  // longer than the inputs in that dimension, so a pad value is really needed.
  auto& none = ts.make<Int32Tensor>({1, 1, 1, 0});
  auto& fin = ts.make<PlainFloat16Tensor_5D>({1, 1, 2, 2, 2});
  auto& fout = ts.make<PlainFloat16Tensor_5D>({1, 1, 2, 2, 3});
  zp_test::LogCapture log;
  EXPECT_EQ(slicepad_shape_5d_impl(out, in, P, P, P, none), -1);
  EXPECT_EQ(slicepad_shape_5d_impl_generic_padval(fout, fin, P, P, P, none), -1);
  // Both outputs have 1 * 1 * 2 * 2 * 3 = 12 elements: 12 bytes for uint8, 24 for the half floats.
  // Every one must still hold kCanary.
  for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[i], kCanary);
  for (unsigned i = 0; i < 24; ++i) EXPECT_EQ(static_cast<uint8_t const*>(fout.raw_data())[i], kCanary);
  EXPECT_TRUE(log.contains("::ERROR:SlicePad_shape: the pad tensor holds no element"));
}

// ---------------------------------------------------------------- signatures

TEST(PadSignatures, TheRegisteredSignaturesAndSizeCodes) {
  // Registration comes before the records are read.
  trisk::register_builtin_ops();
  std::map<std::string, unsigned> got;
  std::map<std::string, std::string> names;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "layout/pad.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      // A repeated signature would silently overwrite its entry in the maps, so it is caught here,
      // before the insert.
      EXPECT_EQ(got.count(sig), 0u) << sig;
      // Only the low byte of size_align_code is kept for the comparison.
      got[sig] = rec->impls[i].size_align_code & 0xFF;
      names[sig] = rec->names + rec->impls[i].name_off;
    }
  }
  // A sample, not the full list; the count at the end covers the rest. In these rows the code's
  // high digit is the number of tags, with repeats expanded, plus 2: "Padzap@t*2" has 0x42,
  // "Pad@t*3" has 0x52 and the six-tag SlicePad_shape forms have 0x82.
  const std::map<std::string, std::pair<const char*, unsigned>> some = {
      {"Pad@t*3", {"q::Pad", 0x52}},
      {"Pad@cs*2.t", {"q::Pad", 0x52}},
      {"Pad_value@cB*2.t*2", {"q::Pad_value", 0x62}},
      {"Pad_value@t*4", {"q::Pad_value", 0x62}},
      {"SlicePad_shape@t*2.s4*3.t", {"q::SlicePad_shape", 0x82}},
      {"SlicePad_shape@f5g*2.s5*3.t", {"q::SlicePad_shape", 0x82}},
      {"SlicePad_shape@f5B*2.s5*3.fi", {"q::SlicePad_shape", 0x82}},
      {"SlicePad_shape@ci*2.s4*3.t", {"q::SlicePad_shape", 0x82}},
      {"Padzap_inplace@cB*2.ycB", {"q::Padzap", 0x52}},
      {"Padzap.tcm_inplace@Cs*2.ycI", {"q::Padzap.tcm", 0x52}},
      {"Padzap.tcm_inplace@Cg*2.ycH", {"q::Padzap.tcm", 0x52}},
      {"Padzap@t*3", {"q::Padzap", 0x52}},
      {"Padzap@t*2", {"q::Padzap", 0x42}},
      {"Padzap_inplace@ci*2", {"q::Padzap", 0x42}},
      {"MaxPool_ZapPad.tcm_inplace@CH*2", {"q::MaxPool_ZapPad.tcm", 0x42}},
      {"MaxPool_fp16_ZapPad_inplace@ce*2", {"q::MaxPool_fp16_ZapPad", 0x42}},
      {"MaxPool_fp16_ZapPad.tcm_free@Ce*2", {"q::MaxPool_fp16_ZapPad.tcm", 0x42}},
      {"Padzap.tcm_free@Ci*2", {"q::Padzap.tcm", 0x42}},
      {"DepthPadzap_inplace@cH*2.fi", {"q::DepthPadzap", 0x52}},
      {"DepthPadzap.tcm_inplace@CH*2.fi", {"q::DepthPadzap.tcm", 0x52}},
      {"SlicePad_shape_inplace@cB*2.s4*3.CB", {"q::SlicePad_shape_inplace", 0x82}},
      {"SlicePad_shape_inplace@FH*2.s4*3.W1H", {"q::SlicePad_shape_inplace", 0x82}},
      {"SlicePad_shape_inplace@W1H*2.s4*3.w1H", {"q::SlicePad_shape_inplace", 0x82}},
      {"SlicePad_shape_inplace@CHB*2.s4*3.cHB", {"q::SlicePad_shape_inplace", 0x82}},
      {"SlicePad_shape_inplace@ff*2.s4*3.ci", {"q::SlicePad_shape_inplace", 0x82}},
      {"SlicePad_shape_inplace@Fi*2.s4*3.Ci", {"q::SlicePad_shape_inplace", 0x82}},
      {"SlicePad_shape_inplace@xsb*2.s4*3.cb", {"q::SlicePad_shape_inplace", 0x82}},
      {"SlicePad_shape_inplace@Xdb*2.s4*3.Cb", {"q::SlicePad_shape_inplace", 0x82}},
  };
  for (auto const& [sig, want] : some) {
    // Has to stop the test on a miss: operator[] below would insert an empty entry for the
    // signature and so change the size of got that is checked last.
    ASSERT_EQ(got.count(sig), 1u) << sig;
    EXPECT_EQ(names[sig], want.first) << sig;
    EXPECT_EQ(got[sig], want.second) << sig;
  }
  // 16 Pad, 15 SlicePad_shape, 12 + 2 + 12 + 6 + 18 zaps, 2 depth zaps, 61 + 16 in place.
  EXPECT_EQ(got.size(), 16u + 15u + 50u + 2u + 61u + 16u);
}

}  // namespace
}  // namespace pad_test
}  // namespace ops_int_test
