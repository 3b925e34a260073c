// Decimation: the scale word, every kernel row on padded and unpadded
// inputs of two batches against the element model, the reference loops and
// their warning, the generic form, refusals, and every signature from a
// serialized graph through the exported interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/shape_tensor.h"
#include "kernels/include/sarn_conventions.h"
#include "kernels/include/multiplier_word.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

// Runs decimate_impl on typed crouton tensors and through the plain Tensor interface, and checks
// that output element (n, y, x, c) comes from input element (n, y * sh, x * sw, c), copied or
// requantized. The fixture owns the graph, the tensors and a log capture. The log is the only sign
// of which path ran: the reference loop writes a warning and a kernel writes none, so the looped
// tests clear it before each call. Refused calls are checked by comparing the output's storage
// before and after. The last two tests need no fixture and go through the operator registry and a
// serialized graph.
template <class T>
GraphStatus decimate_impl(T& out, T const& in, TensorShape<4> const& strides);

namespace decimate_test {
namespace {

using ops_int_test::at;

// Matched as plain text, number included, so it has to follow the wording of the op's warning. If
// the two drift apart, warned() stays false: the cases that expect the reference fail, while those
// that expect a kernel still pass without proving anything.
constexpr char kRefMark[] = "decimate:126:WARNING:Decimate ";

struct DecimateOp : ::testing::Test {
  ops_int_test::PaddedCroutons cs;
  std::unique_ptr<Graph> g = std::make_unique<Graph>(3);
  std::vector<std::unique_ptr<Tensor>> owned;
  zp_test::LogCapture log{1};

  // Builds a shape tensor whose dims carry the strides: sh in dim 1, sw in dim 2, and 1 for batch
  // and depth. The values live in max_sizes alone; no data is attached. The returned reference
  // stays good until its entry leaves owned; growth of the vector moves only the pointers, so one
  // test may hold several.
  TensorShape<4>& strides(uint32_t sh, uint32_t sw) {
    OutputDef def{};
    def.rank = 4;
    def.dtype = DType::Int32;
    def.max_sizes[0] = 1, def.max_sizes[1] = sh, def.max_sizes[2] = sw, def.max_sizes[3] = 1;
    owned.push_back(std::make_unique<TensorShape<4>>(nullptr, def, *g));
    return static_cast<TensorShape<4>&>(*owned.back());
  }
  bool warned() const { return log.contains(kRefMark); }
  // The shape tensors were constructed against *g, so they are released before the graph is.
  ~DecimateOp() override {
    owned.clear();
    g.reset();
  }
};

// The sum is taken in 64 bits because strides reach 2^32 - 1: ceil_div(8, 0xFFFFFFFF) is
// 4294967302 / 4294967295 = 1, where a 32-bit sum would wrap to 6 and give 0. The divisor b must
// not be zero; the fuzz test checks its strides before calling.
uint32_t ceil_div(uint32_t a, uint32_t b) { return uint32_t((uint64_t{a} + b - 1) / b); }

// The stored bits of a 16-bit element.
template <class E>
uint16_t bits(E const& e) {
  // Comparing stored bits rather than values lets a NaN match itself and keeps zeros of different
  // sign apart. The assertion keeps the two-byte copy below from reading part of a wider element.
  static_assert(sizeof(E) == 2);
  uint16_t v;
  std::memcpy(&v, &e, 2);
  return v;
}
template <class E>
void set_bits(E& e, uint16_t v) {
  // Instantiated just for the float tensors, since its callers sit under if constexpr; quantized
  // element types need no from_bits.
  e = E::from_bits(v);
}

// The reference's arithmetic: one fused multiply-add, ties to even, saturated.
int requant_ref(int q, int in_off, float in_step, int out_off, float out_step, int hi) {
  // The product in_step * (q - in_off) is rounded to float before the fused step, and nearbyint
  // rounds to even in the default rounding mode. With q = 200, offsets 100 and 90 and steps 0.37
  // and 0.29: 37 / 0.29 + 90 = 217.59, which gives 218.
  const float f = std::nearbyint(std::fmaf(in_step * static_cast<float>(q - in_off), 1.0f / out_step,
                                           static_cast<float>(out_off)));
  // Written as a negation so that a NaN, from a NaN step, also lands on 0. Both bounds are tested
  // on the float, because converting a NaN or an out-of-range float to int is undefined.
  if (!(f >= 0.0f)) return 0;
  return f > static_cast<float>(hi) ? hi : static_cast<int>(f);
}

TEST(DecimateScaleWord, EveryKernelRatioAgainstTheExactProduct) {
  // Inside [1/256, 64) the word stands for m / 2^15 * 2^(L - R) with L <= 6,
  // R <= 7, within the rounding of 14 fraction bits.
  std::mt19937 rng(5);
  std::vector<float> ratios = {0.00390625f, 0.0039063f, 0.0078125f, 0.3f, 0.5f, 0.75f, 1.0f, 1.5f, 2.0f, 63.99f};
  // Mantissas in [1, 2) with exponents -8 to 5 spread the draws over the whole kernel range, from
  // 1/256 to just under 64. The generator has a fixed seed, so a failure can be repeated.
  for (int i = 0; i < 200; ++i) ratios.push_back(std::ldexp(1.0f + (rng() % 10000) / 10000.0f, int(rng() % 14) - 8));
  for (float r : ratios) {
    // Keeps the loop inside the range the word is specified for if the list above is extended; the
    // present entries all pass.
    if (!(r >= 0.00390625f && r < 64.0f)) continue;
    const uint32_t w = trisk::encode_multiplier_word(r, 6, 119);
    const uint32_t m = w & 0x7FFF, R = (w >> 16) & 0xFF, L = w >> 24;
    ASSERT_LE(L, 6u) << r;
    ASSERT_LE(R, 7u) << r;
    // The top bit of the 15-bit multiplier must be set, so m / 2^15 lies in [0.5, 1) and 14 bits
    // remain below it. That is what makes the relative tolerance of 2^-14 hold for small and large
    // ratios alike. A ratio of 0.75, for instance, is m = 0x6000 with L equal to R.
    ASSERT_TRUE(m & 0x4000) << r;
    const double got = std::ldexp(double(m), int(L) - int(R) - 15);
    EXPECT_NEAR(got, r, r * std::ldexp(1.0, -14)) << r;
  }
  // The word's fields for known values: 1.0 = 2^14 / 2^15 * 2^1; 1/256 = 0.5 * 2^-7.
  EXPECT_EQ(trisk::encode_multiplier_word(1.0f, 6, 119), 0x01004000u);
  EXPECT_EQ(trisk::encode_multiplier_word(0.00390625f, 6, 119), 0x00070000u | 0x4000u);
  EXPECT_EQ(trisk::encode_multiplier_word(0.5f, 6, 119), 0x00004000u);
}

// One 8-bit case: strides, input pads and whether the steps differ.
struct Case8 {
  uint32_t sh, sw;
  // In the order batch, height, width, depth.
  std::array<uint8_t, 4> pad;
  bool requant;
};

TEST_F(DecimateOp, EightBitKernelRowsOnTwoBatchesEqualTheModel) {
  // Each row here must be one the kernels serve, since the loop expects no warning. Row and column
  // pads stay below 8 and batch and depth pads are zero; the next test covers pads beyond that.
  const std::vector<Case8> cases = {
      {1, 2, {0, 0, 0, 0}, false}, {2, 2, {0, 0, 0, 0}, false}, {3, 2, {0, 0, 0, 0}, false},
      {5, 2, {0, 0, 0, 0}, true},  {2, 1, {0, 0, 0, 0}, false}, {1, 1, {0, 0, 0, 0}, false},
      {3, 3, {0, 0, 0, 0}, true},  {2, 2, {0, 3, 1, 0}, false}, {1, 2, {0, 0, 1, 0}, true},
      {2, 1, {0, 7, 7, 0}, false}, {1, 1, {0, 3, 5, 0}, true},  {3, 4, {0, 2, 0, 0}, false},
      {2, 2, {0, 0, 0, 0}, true}};
  for (auto const& k : cases) {
    SCOPED_TRACE(::testing::Message() << "sh=" << k.sh << " sw=" << k.sw << " pad h" << int(k.pad[1]) << " w"
                                      << int(k.pad[2]) << (k.requant ? " requant" : ""));
    // 19 rows leave a remainder for strides 2, 3 and 5, so the last output row comes from a short
    // step: by 5, rows 0, 5, 10 and 15 are kept. 40 channels fill one 32-channel chunk and part of
    // a second.
    const uint32_t H = 19, W = 21, D = 40;
    // Equal offsets and steps on both sides make the op a pure copy, which is checked exactly. The
    // other set gives a ratio of 0.37 / 0.29, about 1.28, well inside the kernels' range.
    const int in_off = k.requant ? 100 : 7, out_off = k.requant ? 90 : 7;
    const float in_step = k.requant ? 0.37f : 0.5f, out_step = k.requant ? 0.29f : 0.5f;
    auto& in = cs.make<QUint8CroutonTensor>({2, H, W, D}, k.pad, in_off, in_step);
    auto& out = cs.make<QUint8CroutonTensor>({2, ceil_div(H, k.sh), ceil_div(W, k.sw), D}, {0, 0, 0, 0}, out_off,
                                              out_step);
    log.clear();
    ASSERT_EQ(decimate_impl(out, in, strides(k.sh, k.sw)), 0);
    EXPECT_FALSE(warned());
    const uint32_t word = k.requant ? trisk::encode_multiplier_word(in_step / out_step, 6, 119) : 0;
    // The output offset goes in the high half and the input offset in the low half: 90 and 100
    // give 0x005A0064.
    const uint32_t zw = (uint32_t(out_off) << 16) | uint32_t(in_off);
    for (unsigned n = 0; n < 2; ++n)
      for (unsigned y = 0; y < ceil_div(H, k.sh); ++y)
        for (unsigned x = 0; x < ceil_div(W, k.sw); ++x)
          for (unsigned c = 0; c < D; ++c) {
            const int q = at(in, n, y * k.sh, x * k.sw, c);
            const int got = at(out, n, y, x, c);
            if (!k.requant) {
              ASSERT_EQ(got, q) << n << "," << y << "," << x << "," << c;
            } else {
              // Two checks with different strictness: the kernel has to equal the fixed-point
              // helper bit for bit, while the float model may differ by one because the scale word
              // holds a rounded ratio.
              ASSERT_EQ(got, sarn::requantize<uint8_t>(q, word, zw)) << n << "," << y << "," << x << "," << c;
              ASSERT_NEAR(got, requant_ref(q, in_off, in_step, out_off, out_step, 255), 1);
            }
          }
  }
}

TEST_F(DecimateOp, EightBitRatioBoundsAndLayoutsTheKernelsCannotServeTakeTheReference) {
  struct Case {
    float in_step, out_step;
    std::array<uint8_t, 4> pad;
    bool kernel;
  };
  // The ratio is in_step / out_step, and the kernels take [1/256, 64): the lower bound is included
  // and the upper is not. The pad cases use ratio 1 so that the layout alone decides. With offsets
  // 128 and 120 the result there is q - 8, held at 0: 200 becomes 192 and 5 becomes 0.
  const std::vector<Case> cases = {
      {64.0f, 1.0f, {0, 0, 0, 0}, false},  // ratio 64: reference
      {1.0f, 256.0f, {0, 0, 0, 0}, true},  // ratio 1/256: kernel
      {1.0f, 300.0f, {0, 0, 0, 0}, false},
      {NAN, 1.0f, {0, 0, 0, 0}, false},
      {1.0f, 1.0f, {0, 8, 0, 0}, false},  // a row pad of a whole block
      {1.0f, 1.0f, {0, 0, 9, 0}, false},
      {1.0f, 1.0f, {0, 0, 0, 5}, false},  // depth pad inside a chunk
      {1.0f, 1.0f, {1, 0, 0, 0}, false},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.in_step << "/" << k.out_step << " pad " << int(k.pad[0]) << ","
                                      << int(k.pad[1]) << "," << int(k.pad[2]) << "," << int(k.pad[3]));
    auto& in = cs.make<QUint8CroutonTensor>({2, 10, 9, 33}, k.pad, 128, k.in_step);
    auto& out = cs.make<QUint8CroutonTensor>({2, 5, 5, 33}, {0, 0, 0, 0}, 120, k.out_step);
    log.clear();
    ASSERT_EQ(decimate_impl(out, in, strides(2, 2)), 0);
    // Equality checks both directions: a kernel case that falls back fails just as a reference
    // case that takes a kernel does.
    EXPECT_EQ(warned(), !k.kernel);
    if (!k.kernel) {
      EXPECT_TRUE(log.contains(std::string(kRefMark) + in.true_name() + " using reference code"));
    }
    for (unsigned n = 0; n < 2; ++n)
      for (unsigned y = 0; y < 5; ++y)
        for (unsigned x = 0; x < 5; ++x)
          for (unsigned c = 0; c < 33; ++c) {
            const int q = at(in, n, 2 * y, 2 * x, c);
            const int want = requant_ref(q, 128, k.in_step, 120, k.out_step, 255);
            if (k.kernel) {
              // The kernel's fixed-point scale may be one off the float model; the reference loop
              // uses the same arithmetic as the model and gets no allowance. For the NaN step the
              // model gives 0 everywhere.
              ASSERT_NEAR(at(out, n, y, x, c), want, 1);
            } else {
              ASSERT_EQ(at(out, n, y, x, c), want);
            }
          }
  }
}

TEST_F(DecimateOp, TenRowsByThreeKeepRowsZeroThreeSixNine) {
  auto& in = cs.make<QUint8CroutonTensor>({1, 10, 2, 32});
  auto& out = cs.make<QUint8CroutonTensor>({1, 4, 1, 32});
  ASSERT_EQ(decimate_impl(out, in, strides(3, 2)), 0);
  for (unsigned y = 0; y < 4; ++y)
    for (unsigned c = 0; c < 32; ++c) ASSERT_EQ(at(out, 0, y, 0, c), at(in, 0, 3 * y, 0, c));
  // Rows short of the stride keep row 0 only.
  auto& in2 = cs.make<QUint16CroutonTensor>({1, 2, 2, 32});
  // One row by a stride of 3 still rounds up to one output row: (2 + 3 - 1) / 3 = 1.
  auto& out2 = cs.make<QUint16CroutonTensor>({1, 1, 1, 32});
  ASSERT_EQ(decimate_impl(out2, in2, strides(3, 3)), 0);
  for (unsigned c = 0; c < 32; ++c) ASSERT_EQ(bits(at(out2, 0, 0, 0, c)), bits(at(in2, 0, 0, 0, c)));
}

template <class T>
void sixteen_bit_rows(DecimateOp& f) {
  struct Case {
    uint32_t sh, sw;
    std::array<uint8_t, 4> pad;
    bool kernel;
  };
  // The 16-bit kernels serve fewer cases than the 8-bit ones: strides 1x1 and 3x2, and even a
  // single row or column of padding, go to the reference here, though the 8-bit test runs such
  // cases without a warning.
  const std::vector<Case> cases = {
      {1, 2, {0, 0, 0, 0}, true},  {2, 2, {0, 0, 0, 0}, true},  {3, 3, {0, 0, 0, 0}, true},
      {2, 1, {0, 0, 0, 0}, true},  {1, 1, {0, 0, 0, 0}, false}, {3, 2, {0, 0, 0, 0}, false},
      {2, 2, {0, 1, 0, 0}, false}, {2, 2, {0, 0, 1, 0}, false}, {2, 2, {0, 0, 0, 3}, false}};
  for (auto const& k : cases) {
    SCOPED_TRACE(::testing::Message() << "sh=" << k.sh << " sw=" << k.sw << " pad " << int(k.pad[1]) << ","
                                      << int(k.pad[2]) << "," << int(k.pad[3]));
    const uint32_t H = 13, W = 11, D = 45;
    // Input and output share offset 3 and step 0.5, so quantized types are copied too and a
    // comparison of bits is valid for each T.
    auto& in = f.cs.template make<T>({2, H, W, D}, k.pad, 3, 0.5f);
    auto& out = f.cs.template make<T>({2, ceil_div(H, k.sh), ceil_div(W, k.sw), D}, {0, 0, 0, 0}, 3, 0.5f);
    // The planted elements sit in row 0, column 0, which every stride keeps, and in both batches,
    // so none of the patterns is dropped before the comparison.
    if constexpr (!T::is_quantized) {
      // NaN and infinity patterns arrive bit for bit.
      set_bits(at(in, 1, 0, 0, 0), 0x7E01);
      set_bits(at(in, 1, 0, 0, 1), 0xFC00);
      set_bits(at(in, 0, 0, 0, 2), 0xFFFF);
    }
    f.log.clear();
    ASSERT_EQ(decimate_impl(out, in, f.strides(k.sh, k.sw)), 0);
    EXPECT_EQ(f.warned(), !k.kernel);
    for (unsigned n = 0; n < 2; ++n)
      for (unsigned y = 0; y < ceil_div(H, k.sh); ++y)
        for (unsigned x = 0; x < ceil_div(W, k.sw); ++x)
          for (unsigned c = 0; c < D; ++c)
            ASSERT_EQ(bits(at(out, n, y, x, c)), bits(at(in, n, y * k.sh, x * k.sw, c)))
                << n << "," << y << "," << x << "," << c;
  }
}

TEST_F(DecimateOp, SixteenBitKernelRowsAndTheReferenceCopyEveryBatch) {
  sixteen_bit_rows<QUint16CroutonTensor>(*this);
  sixteen_bit_rows<F16CroutonTensor>(*this);
  sixteen_bit_rows<BFloat16CroutonTensor_TCM>(*this);
}

TEST_F(DecimateOp, SixteenBitQuantizedWithOtherStepsRequantizesAndSaturates) {
  auto& in = cs.make<QUint16CroutonTensor>({1, 8, 8, 32}, {0, 0, 0, 0}, 1000, 1.0f);
  auto& out = cs.make<QUint16CroutonTensor>({1, 4, 4, 32}, {0, 0, 0, 0}, 20000, 0.25f);
  // (65535 - 1000) * 4 + 20000 = 278140, far past the 16-bit maximum.
  at(in, 0, 0, 0, 0) = 65535;  // saturates high
  at(in, 0, 0, 0, 1) = 0;      // (0 - 1000) * 4 + 20000 = 16000
  at(in, 0, 2, 2, 0) = 0;
  ASSERT_EQ(decimate_impl(out, in, strides(2, 2)), 0);
  // The ratio is 4, which an 8-bit kernel would accept; for 16-bit elements a change of step alone
  // is enough to select the reference.
  EXPECT_TRUE(log.contains(std::string(kRefMark) + in.true_name() + " using reference code"));
  EXPECT_EQ(at(out, 0, 0, 0, 0), 65535);
  EXPECT_EQ(at(out, 0, 0, 0, 1), 16000);
  for (unsigned y = 0; y < 4; ++y)
    for (unsigned x = 0; x < 4; ++x)
      for (unsigned c = 0; c < 32; ++c)
        ASSERT_EQ(at(out, 0, y, x, c), requant_ref(at(in, 0, 2 * y, 2 * x, c), 1000, 1.0f, 20000, 0.25f, 65535));
  // Ties go to even: (1 - 0) * 0.5 / 1 + 0 = 0.5 -> 0; 3 * 0.5 = 1.5 -> 2.
  auto& a = cs.make<QUint16CroutonTensor>({1, 1, 1, 32}, {0, 0, 0, 0}, 0, 0.5f);
  auto& b = cs.make<QUint16CroutonTensor>({1, 1, 1, 32}, {0, 0, 0, 0}, 0, 1.0f);
  at(a, 0, 0, 0, 0) = 1;
  at(a, 0, 0, 0, 1) = 3;
  ASSERT_EQ(decimate_impl(b, a, strides(1, 1)), 0);
  EXPECT_EQ(at(b, 0, 0, 0, 0), 0);
  EXPECT_EQ(at(b, 0, 0, 0, 1), 2);
}

TEST_F(DecimateOp, GenericFormSetsTheDecimatedDimsAndConvertsRealValues) {
  // (5, 7, 1, 1) with sh = 2 gives (5, 4, 1, 1), set through set_dims.
  ops_int_test::Tensors ts;
  auto& in = ts.make<PlainFloatTensor>({5, 7, 1, 1});
  for (unsigned i = 0; i < 35; ++i) static_cast<float*>(in.raw_data())[i] = float(i) * 0.5f;
  auto& out = ts.make<PlainFloatTensor>({5, 4, 1, 1});
  // The dims are shrunk first so that the check on get_dims below shows the call itself restored
  // (5, 4, 1, 1), not that they were right from the start.
  out.set_dims(std::array<unsigned, 4>{1, 1, 1, 1}.data());
  ASSERT_EQ(decimate_impl<Tensor>(out, in, strides(2, 1)), 0);
  EXPECT_TRUE(log.contains(std::string(kRefMark) + in.true_name() + " using reference code"));
  auto [d, n] = out.get_dims();
  ASSERT_EQ(n, 4u);
  EXPECT_EQ((std::vector<size_t>{d[0], d[1], d[2], d[3]}), (std::vector<size_t>{5, 4, 1, 1}));
  // Width and depth are 1, so a batch is a run of 7 input or 4 output values: batch 1, row 1 reads
  // input 9 and writes output 5.
  for (unsigned b = 0; b < 5; ++b)
    for (unsigned y = 0; y < 4; ++y)
      EXPECT_EQ(static_cast<float*>(out.raw_data())[b * 4 + y], static_cast<float*>(in.raw_data())[b * 7 + 2 * y]);
  // Through the interfaces: 8-bit in, float out.
  auto& q = ts.make<QuantUint8Tensor>({1, 10, 1, 1}, 4, 0.25f);
  for (unsigned i = 0; i < 10; ++i) static_cast<uint8_t*>(q.raw_data())[i] = uint8_t(i * 20);
  auto& f = ts.make<PlainFloatTensor>({1, 4, 1, 1});
  // Tensor is named explicitly because the two arguments have different types, from which T could
  // not be deduced.
  ASSERT_EQ(decimate_impl<Tensor>(f, q, strides(3, 1)), 0);
  // Rows 0, 3, 6 and 9 hold 0, 60, 120 and 180. With offset 4 and step 0.25, the second is (60 -
  // 4) * 0.25 = 14.
  for (unsigned y = 0; y < 4; ++y)
    EXPECT_FLOAT_EQ(static_cast<float*>(f.raw_data())[y], (float(60 * y) - 4.0f) * 0.25f);
}

// An output larger than the decimated extent, as it was built: the window
// (n < b, y < oh, x < ow, c < d) holds the kept elements and every other
// element of the output keeps its value.
template <class T>
void larger_output_case(DecimateOp& f, std::array<uint32_t, 4> in_dims, std::array<uint32_t, 4> out_dims, uint32_t sh,
                        uint32_t sw, bool kernel) {
  SCOPED_TRACE(::testing::Message() << "out " << out_dims[0] << "x" << out_dims[1] << "x" << out_dims[2] << "x"
                                    << out_dims[3] << " sh=" << sh << " sw=" << sw);
  auto& in = f.cs.template make<T>(in_dims);
  auto& out = f.cs.template make<T>(out_dims);
  // Snapshot of the output before the call, taken in the same n, y, x, c order as the loop that
  // checks it, so the running index k pairs each element with its old value.
  std::vector<uint32_t> before;
  for (unsigned n = 0; n < out_dims[0]; ++n)
    for (unsigned y = 0; y < out_dims[1]; ++y)
      for (unsigned x = 0; x < out_dims[2]; ++x)
        for (unsigned c = 0; c < out_dims[3]; ++c) {
          // Cleared first because only element_size bytes are copied in; leftover bytes would
          // otherwise upset the comparison of one- and two-byte elements.
          uint32_t v = 0;
          std::memcpy(&v, &at(out, n, y, x, c), T::element_size);
          before.push_back(v);
        }
  const uint32_t oh = ceil_div(in_dims[1], sh), ow = ceil_div(in_dims[2], sw);
  f.log.clear();
  ASSERT_EQ(decimate_impl(out, in, f.strides(sh, sw)), 0);
  EXPECT_EQ(f.warned(), !kernel);
  size_t k = 0;
  for (unsigned n = 0; n < out_dims[0]; ++n)
    for (unsigned y = 0; y < out_dims[1]; ++y)
      for (unsigned x = 0; x < out_dims[2]; ++x)
        for (unsigned c = 0; c < out_dims[3]; ++c, ++k) {
          uint32_t got = 0, want = before[k];
          std::memcpy(&got, &at(out, n, y, x, c), T::element_size);
          // Outside the window want keeps the old value, so one assertion covers both the kept
          // elements and the untouched rest.
          if (n < in_dims[0] && y < oh && x < ow && c < in_dims[3]) {
            want = 0;
            // The index is widened before multiplying, so a stride near 2^32 cannot wrap; with
            // such a stride only y = 0 lies in the window.
            std::memcpy(&want, &at(in, n, uint64_t{y} * sh, uint64_t{x} * sw, c), T::element_size);
          }
          ASSERT_EQ(got, want) << n << "," << y << "," << x << "," << c;
        }
}

// The kernels write whole column blocks and 32-channel chunks: where an
// output's further columns or channels share them, the reference loop runs.
TEST_F(DecimateOp, LargerOutputsTakeTheKeptElementsAndKeepTheRest) {
  // Four columns are produced and a fifth shares their block, so the reference must run. In the
  // next case eight are produced and the ninth starts a new block, so a kernel may. Channels
  // follow the same rule: 20 of 32 shares a chunk, while 32 of 40 does not. Extra rows or batches
  // alone do not rule out a kernel.
  larger_output_case<QUint8CroutonTensor>(*this, {1, 8, 8, 32}, {1, 4, 5, 32}, 2, 2, false);
  larger_output_case<QUint8CroutonTensor>(*this, {1, 16, 16, 32}, {1, 8, 9, 32}, 2, 2, true);
  larger_output_case<QUint8CroutonTensor>(*this, {1, 8, 8, 32}, {2, 4, 4, 32}, 2, 2, true);
  larger_output_case<QUint8CroutonTensor>(*this, {1, 8, 8, 32}, {1, 6, 8, 32}, 3, 1, true);
  larger_output_case<QUint8CroutonTensor>(*this, {1, 8, 8, 20}, {1, 4, 4, 32}, 2, 2, false);
  larger_output_case<QUint8CroutonTensor>(*this, {1, 8, 8, 32}, {1, 4, 4, 40}, 2, 2, true);
  larger_output_case<QUint8CroutonTensor>(*this, {1, 8, 8, 32}, {1, 4, 4, 32}, 0xFFFFFFFFu, 2, true);
  larger_output_case<F16CroutonTensor>(*this, {1, 8, 8, 32}, {1, 5, 4, 32}, 2, 2, true);
  // The reference is due to the 1x1 stride, which has no 16-bit kernel, not to the extra row.
  larger_output_case<F16CroutonTensor>(*this, {1, 6, 6, 32}, {1, 7, 6, 32}, 1, 1, false);
  larger_output_case<QUint16CroutonTensor>(*this, {2, 5, 5, 40}, {3, 3, 4, 40}, 2, 2, false);
  larger_output_case<BFloat16CroutonTensor>(*this, {1, 8, 16, 32}, {1, 4, 9, 32}, 2, 2, true);
}

TEST_F(DecimateOp, ZeroStridesAndSmallerOutputsAreRefusedAndWriteNothing) {
  zp_test::LogCapture errors(0);
  auto& in = cs.make<QUint8CroutonTensor>({1, 8, 8, 32});
  auto& good = cs.make<QUint8CroutonTensor>({1, 4, 4, 32});
  auto& narrow = cs.make<QUint8CroutonTensor>({1, 4, 3, 32});
  auto& deep = cs.make<QUint8CroutonTensor>({1, 4, 4, 31});
  struct Case {
    QUint8CroutonTensor* out;
    uint32_t sh, sw;
    char const* line;
  };
  auto& in2 = cs.make<QUint8CroutonTensor>({2, 8, 8, 32});
  // An 8x8x32 input by (2, 2) needs 4x4x32: narrow is one column short and deep one channel short.
  // With sh = 1 the same good output is too small, since 8 rows are needed.
  const std::vector<Case> cases = {{&good, 0, 2, "zero stride"},        {&good, 2, 0, "zero stride"},
                                   {&narrow, 2, 2, "cannot hold the decimated"}, {&deep, 2, 2, "cannot hold the decimated"},
                                   {&good, 1, 2, "cannot hold the decimated"}};
  for (auto const& k : cases) {
    // Storage is compared rather than the return code alone, so a call that writes part of its
    // result before refusing would be caught.
    const auto before = ops_int_test::PaddedCroutons::blocks_of(*k.out);
    errors.clear();
    EXPECT_EQ(decimate_impl(*k.out, in, strides(k.sh, k.sw)), -1);
    EXPECT_TRUE(errors.contains(k.line)) << k.line;
    EXPECT_EQ(ops_int_test::PaddedCroutons::blocks_of(*k.out), before);
  }
  // Fewer batches than the input's.
  {
    auto& one = cs.make<QUint8CroutonTensor>({1, 4, 4, 32});
    const auto before = ops_int_test::PaddedCroutons::blocks_of(one);
    errors.clear();
    EXPECT_EQ(decimate_impl(one, in2, strides(2, 2)), -1);
    EXPECT_TRUE(errors.contains("cannot hold the decimated"));
    EXPECT_EQ(ops_int_test::PaddedCroutons::blocks_of(one), before);
  }
  auto& in16 = cs.make<F16CroutonTensor>({1, 8, 8, 32});
  auto& out16 = cs.make<F16CroutonTensor>({1, 3, 4, 32});
  const auto before = ops_int_test::PaddedCroutons::blocks_of(out16);
  EXPECT_EQ(decimate_impl(out16, in16, strides(2, 2)), -1);
  EXPECT_EQ(ops_int_test::PaddedCroutons::blocks_of(out16), before);
  // The generic form: a layout tensor keeps its dims, which must be the decimated ones.
  EXPECT_EQ(decimate_impl<Tensor>(out16, in16, strides(2, 2)), -1);
  EXPECT_EQ(ops_int_test::PaddedCroutons::blocks_of(out16), before);
  ops_int_test::Tensors ts;
  auto& fin = ts.make<PlainFloatTensor>({1, 4, 4, 1});
  auto& fout = ts.make<PlainFloatTensor>({1, 2, 2, 1});
  // 16 bytes are the whole 2x2 float output. The fill is checked once after both refusals, so a
  // write by either shows.
  std::memset(fout.raw_data(), 0x5A, 16);
  EXPECT_EQ(decimate_impl<Tensor>(fout, fin, strides(1, 1)), -1);  // 4x4 does not fit a 2x2 output
  EXPECT_EQ(decimate_impl<Tensor>(fout, fin, strides(0, 1)), -1);
  for (unsigned i = 0; i < 16; ++i) ASSERT_EQ(static_cast<uint8_t*>(fout.raw_data())[i], 0x5A);
}

TEST_F(DecimateOp, TraceLineAtLevelEleven) {
  zp_test::LogCapture trace(11);
  auto& in = cs.make<F16CroutonTensor>({2, 8, 6, 32});
  auto& out = cs.make<F16CroutonTensor>({2, 4, 3, 32});
  ASSERT_EQ(decimate_impl(out, in, strides(2, 2)), 0);
  EXPECT_TRUE(trace.contains("decimate:29:decimate execute... in dims=2x8x6x32"));
}

// Strides from the boundary values (0, 1, 2^31, 2^32 - 1) and small ones:
// each call decimates exactly like the model or is refused without writing.
TEST_F(DecimateOp, FuzzedStridesDecimateLikeTheModelOrAreRefused) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(4242, 200);
  std::mt19937 rng(plan.seed);
  zp_test::LogCapture quiet(-1);
  auto& in = cs.make<QUint8CroutonTensor>({2, 11, 9, 33});
  auto& in16 = cs.make<QUint16CroutonTensor>({2, 11, 9, 33});
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    auto pick = [&]() -> uint32_t {
      // About a third of the draws are boundary values; the rest are 0 to 12, which reaches past
      // the 11 rows and 9 columns, where only index 0 is kept.
      if (rng() % 3 == 0) return uint32_t(zp_test::kBoundaryValues[rng() % 4]);
      return rng() % 13;
    };
    const uint32_t sh = pick(), sw = pick();
    SCOPED_TRACE(::testing::Message() << "iteration " << it << " seed " << plan.seed << " strides " << sh << "x" << sw);
    const bool ok = sh != 0 && sw != 0;
    // The decimated output, or (for a zero stride) one of a plausible size.
    const uint32_t oh = ok ? ceil_div(11, sh) : 6, ow = ok ? ceil_div(9, sw) : 5;
    // This input's tensors go with it: a long run keeps no more than one input's.
    ops_int_test::PaddedCroutons ics;
    auto& out = ics.make<QUint8CroutonTensor>({2, oh, ow, 33});
    auto& out16 = ics.make<QUint16CroutonTensor>({2, oh, ow, 33});
    const auto before = ops_int_test::PaddedCroutons::blocks_of(out);
    const auto before16 = ops_int_test::PaddedCroutons::blocks_of(out16);
    // Each strides() call adds a tensor to the fixture. The size is noted here and restored after
    // both calls have returned, so a long run does not pile them up.
    const size_t kept = owned.size();
    ASSERT_EQ(decimate_impl(out, in, strides(sh, sw)), ok ? 0 : -1);
    ASSERT_EQ(decimate_impl(out16, in16, strides(sh, sw)), ok ? 0 : -1);
    owned.resize(kept);
    if (!ok) {
      EXPECT_EQ(ops_int_test::PaddedCroutons::blocks_of(out), before);
      EXPECT_EQ(ops_int_test::PaddedCroutons::blocks_of(out16), before16);
      continue;
    }
    for (unsigned n = 0; n < 2; ++n)
      for (unsigned y = 0; y < oh; ++y)
        for (unsigned x = 0; x < ow; ++x)
          for (unsigned c = 0; c < 33; ++c) {
            // y * sh cannot overflow in spite of strides up to 2^32 - 1: y < ceil(11 / sh) keeps
            // the product at 10 or less, and a huge stride leaves only y = 0.
            ASSERT_EQ(at(out, n, y, x, c), at(in, n, y * sh, x * sw, c));
            ASSERT_EQ(at(out16, n, y, x, c), at(in16, n, y * sh, x * sw, c));
          }
  }
}

const std::vector<std::string> kSignatures = {
    "Decimate@t*2.s4",  "Decimate.tcm@t*2.s4",  "Decimate@cB*2.s4", "Decimate.tcm@CB*2.s4", "Decimate@cH*2.s4",
    "Decimate.tcm@CH*2.s4", "Decimate@ce*2.s4", "Decimate.tcm@Ce*2.s4", "Decimate@cg*2.s4", "Decimate.tcm@Cg*2.s4"};

TEST(DecimateRegistration, TheTenSignatures) {
  // Registration has to come before the lookup, which reads the map it fills.
  trisk::register_builtin_ops();
  auto& ops = trisk::op_deserializer_map();
  for (auto const& s : kSignatures) {
    auto it = ops.find(s);
    ASSERT_NE(it, ops.end()) << s;
    EXPECT_EQ(it->second.fn.code, 0x52u) << s;
  }
}

// Every signature in a serialized graph: a 2 x 10 x 9 x 35 input by (3, 2),
// crouton inputs also with leading pads, against the element model.
TEST(DecimateInterface, EverySignatureRunsFromASerializedGraph) {
  ops_int_test::OpRunner runner;
  const std::vector<uint32_t> dims = {2, 10, 9, 35};
  for (auto const& sig : kSignatures) {
    // Takes the text between '@' and '*': "Decimate.tcm@CB*2.s4" gives "CB". The tag "t" names no
    // concrete layout, so that signature is run on flat float tensors instead.
    const std::string tag = sig.substr(sig.find('@') + 1, sig.find('*') - sig.find('@') - 1);
    const std::string data_tag = tag == "t" ? "ff" : tag;
    for (bool padded : {false, true}) {
      if (padded && !ops_int_test::is_crouton(data_tag)) continue;
      SCOPED_TRACE(sig + (padded ? " padded" : ""));
      const unsigned es = ops_int_test::element_bytes(data_tag);
      ops_int_test::OpTensor in;
      in.tag = data_tag;
      in.dims = dims;
      in.constant = ops_int_test::is_crouton(data_tag);
      if (padded) in.pad = {0, 3, 1, 0};
      in.elements.resize(in.count() * es);
      // Seeded anew for each run, so the padded and unpadded variants of a signature get the same
      // elements and have to give the same result.
      std::mt19937 rng(91);
      for (auto& b : in.elements) b = static_cast<uint8_t>(rng());
      // The flat float input is overwritten with whole numbers from -500 to 499, so it holds no
      // NaN or infinity. The other tags keep random bytes, since they are compared bit for bit.
      if (data_tag == "ff")
        for (uint32_t i = 0; i < in.count(); ++i) {
          const float f = static_cast<float>(i % 1000) - 500.0f;
          std::memcpy(&in.elements[4 * i], &f, 4);
        }
      ops_int_test::OpTensor st;
      st.tag = "s4";
      // The strides travel as the dims of a constant shape tensor: 3 for rows, 2 for columns. 10
      // rows and 9 columns then give the 4 and 5 of the output.
      st.dims = {1, 3, 2, 1};
      st.constant = true;
      ops_int_test::OpTensor out;
      out.tag = data_tag;
      out.dims = {2, 4, 5, 35};
      auto r = runner.run(sig, {in, st}, out);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      std::vector<uint8_t> want;
      for (uint32_t n = 0; n < 2; ++n)
        for (uint32_t y = 0; y < 4; ++y)
          for (uint32_t x = 0; x < 5; ++x)
            for (uint32_t c = 0; c < 35; ++c) {
              // Flat index of the kept element in the 2 x 10 x 9 x 35 input. For n = 1, y = 2, x =
              // 3, c = 4 it is ((10 + 6) * 9 + 6) * 35 + 4 = 5254, scaled by the element size when
              // the bytes are copied.
              const uint32_t i = ((n * 10 + 3 * y) * 9 + 2 * x) * 35 + c;
              want.insert(want.end(), &in.elements[i * es], &in.elements[i * es] + es);
            }
      EXPECT_EQ(r.elements, want);
    }
  }
}

}  // namespace
}  // namespace decimate_test
