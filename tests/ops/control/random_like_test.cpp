// Random-like generators and the test quantizer: the uniform stream against
// an independent model of the lane generator for both seed sources, equal
// seeds repeating, the output extent, the bounded code ranges and their
// warning, the 8-bit normal's half-precision codes, the 16-bit normal's
// moments over 64K samples, the quantizer's round trip, and every
// registration run from its computed signature.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/include/float16.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/control/random_uniform_like.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/shrunk_dims.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace random_like_test {
namespace {

using trisk::ops_int::SeedRule;

// The lane generator written out again: 32 xoshiro128** states from xorshift chains.
std::vector<uint8_t> model_stream(uint32_t seed, size_t n) {
  // One xorshift step with shifts 13, 17 and 5. It maps 0 to 0, so for a zero seed the lane number
  // added after each step is what sets the lanes apart.
  auto xs = [](uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    return x ^ (x << 5);
  };
  // k must lie between 1 and 31, since a 32-bit shift by 32 is undefined. The calls here use 7 and
  // 11.
  auto rotl = [](uint32_t x, int k) { return (x << k) | (x >> (32 - k)); };
  uint32_t st[32][4];
  for (uint32_t L = 0; L < 32; ++L) {
    uint32_t w[4];
    // Adding L after every step gives the 32 lanes different states from one seed.
    w[0] = xs(seed) + L;
    for (int k = 1; k < 4; ++k) w[k] = xs(w[k - 1]) + L;
    // The chain is stored backwards: the last word computed becomes state word 0. Another order
    // would give another stream for the same seed.
    st[L][0] = w[3], st[L][1] = w[2], st[L][2] = w[1], st[L][3] = w[0];
  }
  std::vector<uint8_t> out;
  // A pass appends one 32-bit word from each lane, 128 bytes. For n = 300 three passes make 384
  // bytes, and the resize below drops the last 84.
  while (out.size() < n) {
    for (uint32_t L = 0; L < 32; ++L) {
      uint32_t* s = st[L];
      // Both r and t come from s[1] before the state moves on, so this line has to stay ahead of
      // the next.
      const uint32_t r = rotl(s[1] * 5, 7) * 9, t = s[1] << 9;
      // The commas run left to right and the order matters: s[1] and s[0] are mixed with the
      // already updated s[2] and s[3].
      s[2] ^= s[0], s[3] ^= s[1], s[1] ^= s[2], s[0] ^= s[3], s[2] ^= t, s[3] = rotl(s[3], 11);
      // Low byte first: a word 0x04030201 is appended as 1, 2, 3, 4.
      for (int b = 0; b < 4; ++b) out.push_back(uint8_t(r >> (8 * b)));
    }
  }
  out.resize(n);
  return out;
}

// The bit pattern of a single, as seeds are built from it. Copying the bytes avoids reading a
// float through an integer pointer.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// A one-element tensor for the seed value, bound, mean and deviation operands. v has the tensor's
// own element type, so the copy fills exactly that element.
template <class T>
T& scalar(Tensors& ts, typename T::element_type v) {
  auto& t = ts.make<T>({1, 1, 1, 1});
  std::memcpy(t.raw_data(), &v, sizeof v);
  return t;
}

// The three parameters: p1 chooses the seed source. With p1 = 0 the seed comes from p0 and p2,
// otherwise from p0 and the seed value operand.
Int32Tensor& params(Tensors& ts, int32_t p0, int32_t p1, int32_t p2) {
  auto& t = ts.make<Int32Tensor>({1, 1, 1, 3});
  const int32_t p[3] = {p0, p1, p2};
  std::memcpy(t.raw_data(), p, 12);
  return t;
}

// Copies n bytes in storage order, so the result stays as it was when a later run overwrites the
// tensor. n may go past the current dims, but not past the allocation.
std::vector<uint8_t> bytes_at(Tensor& t, size_t n) {
  auto const* p = static_cast<uint8_t const*>(t.raw_data());
  return {p, p + n};
}

// direct has p1 = 0, so the 9.0 must be ignored and the seed is -5 + 7 = 2, or 2 + 131 = 133 under
// RealSum131. valued has p1 = 1, which brings in the real value and leaves out p2 = 7.
TEST(RandomSeeds, BothSourcesForEveryRule) {
  const int32_t direct[3] = {-5, 0, 7}, valued[3] = {-5, 1, 7};
  EXPECT_EQ(trisk::ops_int::random_seed(SeedRule::RealSum, direct, 9.0f), 2u);
  EXPECT_EQ(trisk::ops_int::random_seed(SeedRule::IntegerAdd, direct, 9.0f), 2u);
  EXPECT_EQ(trisk::ops_int::random_seed(SeedRule::RealSum131, direct, 9.0f), 133u);
  // -5 read as unsigned: 4294967291 as a single is 2^32.
  EXPECT_EQ(trisk::ops_int::random_seed(SeedRule::RealSum, valued, 0.25f), bits(4294967296.0f + 0.25f));
  // IntegerAdd adds the bit pattern, not the number: 0x3E800000 for 0.25, less 5 modulo 2^32, is
  // 0x3E7FFFFB.
  EXPECT_EQ(trisk::ops_int::random_seed(SeedRule::IntegerAdd, valued, 0.25f), uint32_t(-5) + bits(0.25f));
  const int32_t small[3] = {3, 2, 0};
  // The sum is formed as a real, 3 + 0.5 + 131 = 134.5, and its bits are the seed.
  EXPECT_EQ(trisk::ops_int::random_seed(SeedRule::RealSum131, small, 0.5f), bits(3.5f + 131.0f));
  const int32_t wrap[3] = {INT32_MAX, 0, 1};
  // INT32_MAX + 1 has to wrap as an unsigned sum, because the signed one would overflow.
  EXPECT_EQ(trisk::ops_int::random_seed(SeedRule::RealSum, wrap, 0.0f), 0x80000000u);
}

TEST(RandomUniform, TheStreamOfTheModelRepeatingForEqualSeeds) {
  for (int32_t p1 : {0, 1}) {
    Tensors ts;
    auto& out = ts.make<QuantUint8Tensor>({1, 2, 3, 50});
    auto& sv = scalar<PlainFloatTensor>(ts, 12.5f);
    auto& p = params(ts, 1000, p1, 77);
    ASSERT_EQ((rul_sarn_impl<QuantUint8Tensor, QuantUint8Tensor>(out, out, sv, p)), 0);
    // p1 = 0 gives 1000 + 77; p1 = 1 gives the bits of 1012.5, where the 77 plays no part.
    const uint32_t seed = p1 == 0 ? 1077u : bits(1000.0f + 12.5f);
    EXPECT_EQ(bytes_at(out, 300), model_stream(seed, 300)) << p1;
    auto first = bytes_at(out, 300);
    // The same operands again must give the same bytes: no generator state carries over from the
    // first call.
    ASSERT_EQ((rul_sarn_impl<QuantUint8Tensor, QuantUint8Tensor>(out, out, sv, p)), 0);
    EXPECT_EQ(bytes_at(out, 300), first);
    // Another increment (p1 = 0) or seed value (p1 != 0) changes the stream.
    auto& p_other = params(ts, 1000, p1, 78);
    auto& sv_other = scalar<PlainFloatTensor>(ts, 13.5f);
    // One operand changes per case, the one that the seed source in use reads: the increment 78
    // for p1 = 0, the seed value 13.5 for p1 = 1.
    ASSERT_EQ((rul_sarn_impl<QuantUint8Tensor, QuantUint8Tensor>(out, out, p1 ? sv_other : sv, p1 ? p : p_other)), 0);
    EXPECT_NE(bytes_at(out, 300), first);
  }
  // The bounded form adds the seed value's bits to p0.
  Tensors ts;
  // With scale 1 and offset 0 the bounds -1 and 300 take in the codes 0 to 255, so the output is
  // the unmapped stream and can be compared with the model directly.
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 200}, 0, 1.0f);
  ASSERT_EQ((rul_sarn_impl_v1<QuantUint8Tensor, QuantUint8Tensor>(out, out, scalar<PlainFloatTensor>(ts, 2.0f),
                                                                  scalar<PlainFloatTensor>(ts, -1.0f),
                                                                  scalar<PlainFloatTensor>(ts, 300.0f),
                                                                  params(ts, 9, 1, 0))),
            0);
  EXPECT_EQ(bytes_at(out, 200), model_stream(9 + bits(2.0f), 200));
}

TEST(RandomUniform, OneHundredElementsWriteOneHundredBytes) {
  Tensors ts;
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 100});
  // The output also fills the seed value's place. With p1 = 0 its contents don't enter the seed,
  // which is 1 + 2 = 3.
  ASSERT_EQ((rul_sarn_impl<QuantUint8Tensor, QuantUint8Tensor>(out, out, out, params(ts, 1, 0, 2))), 0);
  EXPECT_EQ(bytes_at(out, 100), model_stream(3, 100));
  // The generator yields 128 bytes a pass, so the last store has to be cut at 100; a whole one
  // would overwrite this byte.
  EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[100], kCanary);
}

// A normal form run with a deviation of 0 on an output of 300 storage
// elements whose current dims hold 100: the 300 codes (the canary after them checked).
template <class Out, auto F>
std::vector<typename Out::element_type> zero_deviation_codes(int32_t z, float s, float mean) {
  using E = typename Out::element_type;
  Tensors ts;
  Shape<4> shape{};
  auto& out = ts.make<Out>({1, 1, 3, 100}, z, s);
  // From here the dims say 100 elements while the storage still holds 300. An op that went by the
  // dims would leave the last 200 untouched.
  shrink_dims(out, shape, {1, 1, 1, 100});
  // A deviation of 0 makes each sample equal the mean, so the expected code depends on neither the
  // seed nor the shape of the distribution.
  EXPECT_EQ(F(out, scalar<Int32Tensor>(ts, 0), out, scalar<PlainFloatTensor>(ts, mean),
              scalar<PlainFloatTensor>(ts, 0.0f), params(ts, 1, 0, 1)),
            0);
  // The index is in bytes: 300 for 8-bit codes, 600 for 16-bit ones.
  EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[300 * sizeof(E)], kCanary);
  auto const* o = static_cast<E const*>(out.raw_data());
  return {o, o + 300};
}

// The extent is the output's padded one: a flat output whose current
// dimensions are smaller than its allocated ones is filled over its whole
// storage, in storage order, the stream running on past the current elements.
TEST(RandomLike, EveryFormFillsTheWholePaddedExtent) {
  const std::array<uint32_t, 4> cur = {1, 1, 1, 100};
  Shape<4> shape{};
  {
    Tensors ts;
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 3, 100});
    shrink_dims(out, shape, cur);
    ASSERT_EQ((rul_sarn_impl<QuantUint8Tensor, QuantUint8Tensor>(out, out, out, params(ts, 1, 0, 2))), 0);
    EXPECT_EQ(bytes_at(out, 300), model_stream(3, 300));
    EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[300], kCanary);
  }
  {
    // The bounded form over every code: the raw bytes.
    Tensors ts;
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 3, 100}, 10, 0.5f);
    shrink_dims(out, shape, cur);
    // With step 0.5 and offset 10 the bounds fall on the end codes: -5 / 0.5 + 10 = 0 and 122.5 /
    // 0.5 + 10 = 255. The seed is 5 + 6 = 11.
    ASSERT_EQ((rul_sarn_impl_v1<QuantUint8Tensor, QuantUint8Tensor>(out, out, out, scalar<PlainFloatTensor>(ts, -5.0f),
                                                                    scalar<PlainFloatTensor>(ts, 122.5f),
                                                                    params(ts, 5, 0, 6))),
              0);
    EXPECT_EQ(bytes_at(out, 300), model_stream(11, 300));
    EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[300], kCanary);
  }
  // The normal forms with a deviation of 0: one code, to the end of the storage.
  const uint8_t code = uint8_t(float(Float16(3.3f / 0.1f + 5.0f + 0.5f)));
  EXPECT_EQ((zero_deviation_codes<QuantUint8Tensor, &rnl_sarn_impl<QuantUint8Tensor, Int32Tensor>>(5, 0.1f, 3.3f)),
            std::vector<uint8_t>(300, code));
  // 16 bits: mu q + 0.5 truncated, 500 / 0.5 + 100 = 1100.
  EXPECT_EQ(
      (zero_deviation_codes<QuantUint16Tensor, &rnl_sarn_impl_u16<QuantUint16Tensor, Int32Tensor>>(100, 0.5f, 500.0f)),
      std::vector<uint16_t>(300, 1100));
}

TEST(RandomUniform, BoundedRangesMapTheBytesAndWarn) {
  // Step 0.5, offset 10: code q stands for (q - 10) / 2.
  struct Case {
    // The bounds in real units and, below them, the first and last code expected. The cases cover
    // ranges on whole codes, ranges cut at 0 or 255, and ranges that fall between two codes.
    float lo, hi;
    int32_t q_lo, q_hi;
  } cases[] = {{1.0f, 3.0f, 12, 16},   {-3.0f, -1.0f, 4, 8},    {-2.0f, 2.0f, 6, 14}, {1.2f, 1.4f, 13, 13},
               {-100.0f, 1.0f, 0, 12}, {50.0f, 900.0f, 110, 255}, {0.25f, 0.25f, 11, 11}};
  for (auto const& c : cases) {
    // The lower bound rounds up: 1.2 lies at 12.4 and gives 13. A range without a whole code still
    // yields one: 1.2 to 1.4 covers 12.4 to 12.8 and gives 13 to 13, and 0.25 alone, at 10.5,
    // gives 11.
    const auto r = trisk::ops_int::uniform_code_range(c.lo, c.hi, 0.5f, 10);
    EXPECT_EQ(r.lo, c.q_lo) << c.lo << " " << c.hi;
    EXPECT_EQ(r.hi, c.q_hi) << c.lo << " " << c.hi;
    zp_test::LogCapture log(1);
    Tensors ts;
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 300}, 10, 0.5f);
    ASSERT_EQ((rul_sarn_impl_v1<QuantUint8Tensor, Int32Tensor>(out, scalar<Int32Tensor>(ts, 0),
                                                              scalar<PlainFloatTensor>(ts, 0.0f),
                                                              scalar<PlainFloatTensor>(ts, c.lo),
                                                              scalar<PlainFloatTensor>(ts, c.hi), params(ts, 5, 0, 6))),
              0);
    // The seed is 5 + 6 = 11 in each case, so the cases differ just in how the same bytes are
    // mapped.
    const auto raw = model_stream(11, 300);
    auto const* o = static_cast<uint8_t const*>(out.raw_data());
    // A byte is scaled by the number of codes and shifted down, which keeps both ends reachable.
    // For 12 to 16, five codes, byte 0 gives 12 and byte 255 gives 12 + (1275 >> 8) = 16. With one
    // code the shift leaves 0.
    for (unsigned i = 0; i < 300; ++i)
      ASSERT_EQ(o[i], c.q_lo + ((raw[i] * (c.q_hi - c.q_lo + 1)) >> 8)) << c.lo << " " << i;
    // One warning per call, not one per element.
    ASSERT_EQ(log.messages().size(), 1u);
    char want[200];
    // The whole text is compared, so the message has to give the codes after rounding and clamping
    // but the bounds as they were passed.
    std::snprintf(want, sizeof want,
                  "random_uniform_like:147:WARNING:RandomUniformLike: sampling restricted to quantized byte range "
                  "[%d, %d] for [%f, %f] (scale=%f)\n",
                  c.q_lo, c.q_hi, double(c.lo), double(c.hi), 0.5);
    EXPECT_EQ(log.messages()[0].text, want);
  }
  // Bounds over every code: the raw bytes, no message.
  zp_test::LogCapture log(1);
  Tensors ts;
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 300}, 10, 0.5f);
  ASSERT_EQ((rul_sarn_impl_v1<QuantUint8Tensor, QuantUint8Tensor>(out, out, out, scalar<PlainFloatTensor>(ts, -5.0f),
                                                                  scalar<PlainFloatTensor>(ts, 122.5f),
                                                                  params(ts, 5, 0, 6))),
            0);
  EXPECT_EQ(bytes_at(out, 300), model_stream(11, 300));
  EXPECT_TRUE(log.messages().empty());
}

TEST(RandomNormal, EightBitCodesOfZeroDeviationAndTheMoments) {
  Tensors ts;
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 1000}, 5, 0.1f);
  ASSERT_EQ((rnl_sarn_impl<QuantUint8Tensor, Int32Tensor>(out, scalar<Int32Tensor>(ts, 0), out,
                                                         scalar<PlainFloatTensor>(ts, 3.3f),
                                                         scalar<PlainFloatTensor>(ts, 0.0f), params(ts, 1, 0, 1))),
            0);
  const float mq = 3.3f / 0.1f + 5.0f;
  // Follows the op's steps in order: add 0.5, round to half precision, convert to single,
  // truncate. Leaving out the half step could choose another code for means close to a whole
  // number.
  const uint8_t code = uint8_t(float(Float16(mq + 0.5f)));
  EXPECT_EQ(bytes_at(out, 1000), std::vector<uint8_t>(1000, code));
  EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[1000], kCanary);
  // Mean 100 and deviation 20 codes over 64K samples.
  auto& big = ts.make<QuantUint8Tensor>({1, 1, 256, 256}, 0, 1.0f);
  ASSERT_EQ((rnl_sarn_impl<QuantUint8Tensor, Int32Tensor>(big, scalar<Int32Tensor>(ts, 0), big,
                                                         scalar<PlainFloatTensor>(ts, 100.0f),
                                                         scalar<PlainFloatTensor>(ts, 20.0f), params(ts, 4, 0, 4))),
            0);
  double s = 0, q = 0;
  auto const* o = static_cast<uint8_t const*>(big.raw_data());
  // The sum of squares can reach 65536 * 255 * 255, about 4.26e9, which is more than 32 bits hold;
  // a double represents it exactly.
  for (unsigned i = 0; i < 65536; ++i) s += o[i], q += double(o[i]) * o[i];
  const double mean = s / 65536, sd = std::sqrt(q / 65536 - mean * mean);
  // The standard error of the mean is 20 / 256, about 0.08, so 0.6 leaves wide room. The seed is
  // fixed, so the outcome is the same from run to run.
  EXPECT_NEAR(mean, 100.0, 0.6);  // truncation of (q + 0.5) keeps the mean
  EXPECT_NEAR(sd, 20.0, 0.5);
}

TEST(RandomNormal, SixteenBitMomentsOver64KSamplesAndRepeats) {
  Tensors ts;
  auto& out = ts.make<QuantUint16Tensor>({1, 1, 256, 256}, 100, 0.5f);
  // Just p2 varies, which with p1 = 0 makes the seed 8 + p2. Each call writes into the same out.
  auto run = [&](int32_t p2) {
    return rnl_sarn_impl_u16<QuantUint16Tensor, Int32Tensor>(out, scalar<Int32Tensor>(ts, 0), out,
                                                             scalar<PlainFloatTensor>(ts, 500.0f),
                                                             scalar<PlainFloatTensor>(ts, 50.0f), params(ts, 8, 0, p2));
  };
  ASSERT_EQ(run(3), 0);
  // mu q = 1100 codes, sigma q = 100 codes.
  double s = 0, q = 0;
  auto const* o = static_cast<uint16_t const*>(out.raw_data());
  for (unsigned i = 0; i < 65536; ++i) s += o[i], q += double(o[i]) * o[i];
  const double mean = s / 65536, sd = std::sqrt(q / 65536 - mean * mean);
  // The standard error is 100 / 256, about 0.4 codes. The bounds suit the seed 8 + 3 = 11 and have
  // to be checked again if that changes.
  EXPECT_NEAR(mean, 1100.0, 1.5);
  EXPECT_NEAR(sd, 100.0, 2.0);
  // A copy is needed because o points into out, which the next two runs overwrite.
  const std::vector<uint16_t> first(o, o + 65536);
  ASSERT_EQ(run(3), 0);
  EXPECT_EQ(std::vector<uint16_t>(o, o + 65536), first);
  ASSERT_EQ(run(4), 0);
  EXPECT_NE(std::vector<uint16_t>(o, o + 65536), first);
  // A partial last pass: 130 elements, nothing past them.
  auto& small = ts.make<QuantUint16Tensor>({1, 1, 1, 130}, 0, 1.0f);
  // A mean of 60000 with deviation 30000 puts many samples outside 0 to 65535. The call still has
  // to succeed; the codes themselves aren't compared.
  ASSERT_EQ((rnl_sarn_impl_u16<QuantUint16Tensor, Int32Tensor>(small, scalar<Int32Tensor>(ts, 0), small,
                                                               scalar<PlainFloatTensor>(ts, 60000.0f),
                                                               scalar<PlainFloatTensor>(ts, 30000.0f), params(ts, 1, 0, 1))),
            0);
  auto const* so = static_cast<uint8_t const*>(small.raw_data());
  // 130 codes of 2 bytes end at byte 260.
  EXPECT_EQ(so[260], kCanary);
}

TEST(RandomParams, FewerThanThreeElementsAndEmptyValuesAreRefused) {
  zp_test::LogCapture log(0);
  Tensors ts;
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 8});
  auto& p2 = ts.make<Int32Tensor>({1, 1, 1, 2});
  // The parameters are checked before the first store: the output still begins with the canary
  // afterwards.
  EXPECT_EQ((rul_sarn_impl<QuantUint8Tensor, QuantUint8Tensor>(out, out, out, p2)), -1);
  EXPECT_TRUE(log.contains(":ERROR:random: the parameter tensor needs three elements"));
  EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[0], kCanary);
  // A bound without elements is refused before anything is written.
  log.clear();
  // A zero extent gives a tensor without elements, so reading its first value would go outside it.
  auto& empty = ts.make<PlainFloatTensor>({1, 1, 1, 0});
  EXPECT_EQ((rul_sarn_impl_v1<QuantUint8Tensor, QuantUint8Tensor>(out, out, out, empty, scalar<PlainFloatTensor>(ts, 1.0f),
                                                                  params(ts, 1, 0, 0))),
            -1);
  EXPECT_TRUE(log.contains(":ERROR:random: a value operand has no element"));
  // p1 = 1 makes the seed value the source of the seed, so here the empty operand would really be
  // read.
  EXPECT_EQ((rnl_sarn_impl<QuantUint8Tensor, Int32Tensor>(out, scalar<Int32Tensor>(ts, 0), empty,
                                                          scalar<PlainFloatTensor>(ts, 1.0f),
                                                          scalar<PlainFloatTensor>(ts, 1.0f), params(ts, 1, 1, 0))),
            -1);
  EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[0], kCanary);
}

TEST(QuantizeForTest, RoundTripReproducesCodesAndGivesTheirReals) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 2, 3, 4}, 20, 0.25f);
  auto* p = static_cast<uint8_t*>(in.raw_data());
  // The codes run from 0 to 23 * 11 = 253 and stay within a byte. Those below the offset 20 stand
  // for negative reals.
  for (unsigned i = 0; i < 24; ++i) p[i] = uint8_t(i * 11);
  auto& q = ts.make<QuantUint8Tensor>({1, 2, 3, 4}, 20, 0.25f);
  auto& r = ts.make<PlainFloatTensor>({1, 2, 3, 4});
  // Outputs come first: q takes the codes and r the reals they stand for. Input and q share scale
  // and offset, otherwise the codes wouldn't come back unchanged.
  ASSERT_EQ(quant_for_test_impl(q, r, in), 0);
  EXPECT_EQ(bytes_at(q, 24), bytes_at(in, 24));
  auto const* f = static_cast<float const*>(r.raw_data());
  // Code 11 gives (11 - 20) * 0.25 = -2.25. A step of 0.25 is exact in binary, so plain equality
  // is enough.
  for (unsigned i = 0; i < 24; ++i) EXPECT_EQ(f[i], (float(i * 11) - 20) * 0.25f) << i;
  // Reals: ties to even, saturation.
  auto& x = ts.make<PlainFloatTensor>({1, 1, 1, 4});
  const float xv[4] = {0.5f, 1.5f, -9.0f, 1000.0f};
  std::memcpy(x.raw_data(), xv, 16);
  auto& q2 = ts.make<QuantUint8Tensor>({1, 1, 1, 4}, 0, 1.0f);
  auto& r2 = ts.make<PlainFloatTensor>({1, 1, 1, 4});
  ASSERT_EQ(quant_for_test_impl(q2, r2, x), 0);
  // 0.5 goes to 0 and 1.5 to 2, the even neighbours; -9 and 1000 are clamped to the ends.
  EXPECT_EQ(bytes_at(q2, 4), (std::vector<uint8_t>{0, 2, 0, 255}));
  auto const* f2 = static_cast<float const*>(r2.raw_data());
  // The reals come from the codes, not from the input: 1000 was clamped to 255 and returns as
  // 255.0.
  EXPECT_EQ(std::vector<float>(f2, f2 + 4), (std::vector<float>{0.0f, 2.0f, 0.0f, 255.0f}));
  // An output smaller than the input is refused.
  zp_test::LogCapture log(0);
  auto& tiny = ts.make<QuantUint8Tensor>({1, 1, 1, 3});
  EXPECT_EQ(quant_for_test_impl(tiny, r2, x), -1);
  EXPECT_TRUE(log.contains(":ERROR:"));
}

TEST(RandomSignatures, TheRegisteredSignaturesFlagsAndTwinMarks) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    const std::string path(rec->short_path, rec->short_path_len);
    // The three files are gathered into one set, so a row moved from one to another still matches.
    if (path != "control/random_uniform_like.cpp" && path != "control/random_normal_like.cpp" &&
        path != "control/quantize_for_test.cpp")
      continue;
    // A row is joined as name, signature, low byte of size_align_code and flag, so a change in one
    // of the four fails the comparison.
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off) + " " +
                 std::to_string(rec->impls[i].size_align_code & 0xFF) + " " + std::to_string(rec->impls[i].flag));
  }
  EXPECT_EQ(got, (std::set<std::string>{
                     "q::RandomUniformLike RandomUniformLike@fB*2.t.fi 98 1",
                     "q::RandomUniformLike RandomUniformLike@FB*2.t.fi 98 1",
                     "q::RandomUniformLike RandomUniformLike@fB.fi.t.fi 98 1",
                     "q::RandomUniformLike RandomUniformLike@FB.Fi.t.fi 98 1",
                     "q::RandomUniformLike^010 RandomUniformLike^010@fB*2.t*3.fi 130 0",
                     "q::RandomUniformLike^010 RandomUniformLike^010@FB*2.t*3.fi 130 0",
                     "q::RandomUniformLike^010 RandomUniformLike^010@fB.fi.t*3.fi 130 0",
                     "q::RandomUniformLike^010 RandomUniformLike^010@FB.Fi.t*3.fi 130 0",
                     "q::RandomNormalLike RandomNormalLike@fB.fi.t*3.fi 130 0",
                     "q::RandomNormalLike RandomNormalLike@FB.Fi.t*3.fi 130 0",
                     "q::RandomNormalLike RandomNormalLike@fH.fi.t*3.fi 130 0",
                     "q::RandomNormalLike RandomNormalLike@FH.Fi.t*3.fi 130 0",
                     "q::QuantizeForTest QuantizeForTest@t*3 98 0"}));
}

// The graph counterpart of scalar: one real, marked constant.
OpTensor real_const(float v) {
  OpTensor t;
  t.tag = "ff";
  t.dims = {1, 1, 1, 1};
  t.constant = true;
  t.elements = bytes_of(std::vector<float>{v});
  return t;
}

// The graph counterpart of params, with the same order and the same meaning of p1.
OpTensor param_const(int32_t p0, int32_t p1, int32_t p2) {
  OpTensor t;
  t.tag = "fi";
  t.dims = {1, 1, 1, 3};
  t.constant = true;
  t.elements = bytes_of(std::vector<int32_t>{p0, p1, p2});
  return t;
}

TEST(RandomGraphs, EveryRegistrationRunsFromItsSignature) {
  OpRunner runner;
  for (std::string sig : {"RandomUniformLike@fB*2.t.fi", "RandomUniformLike@FB*2.t.fi", "RandomUniformLike@fB.fi.t.fi",
                          "RandomUniformLike@FB.Fi.t.fi"}) {
    OpTensor like;
    // Provisional tag, right for the "*2" forms, where the second operand has the output's type.
    // The line after replaces it for the others: in "@fB.fi" the second type starts four
    // characters past the '@'.
    like.tag = sig.substr(sig.find('@') + 1, 1) + (sig.find("*2") != std::string::npos ? "B" : "i");
    if (sig.find("*2") == std::string::npos) like.tag = sig.substr(sig.find('@') + 4, 2);
    like.dims = {1, 1, 1, 1};
    // Four bytes for one 32-bit element, one byte for an 8-bit one. The tensor has a single
    // element while the output has 210, so the number of samples can't come from it.
    like.elements = std::vector<uint8_t>(like.tag.back() == 'i' ? 4 : 1, 0);
    like.constant = true;
    OpTensor out;
    out.tag = sig.substr(sig.find('@') + 1, 2);
    out.dims = {1, 1, 3, 70};
    auto r = runner.run(sig, {like, real_const(0.5f), param_const(20, 0, 1)}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    // p1 = 0 gives the seed 20 + 1 = 21, whatever the real operand holds; 3 * 70 makes 210 bytes.
    EXPECT_EQ(r.elements, model_stream(21, 210)) << sig;
  }
  for (std::string sig : {"RandomUniformLike^010@fB*2.t*3.fi", "RandomUniformLike^010@FB*2.t*3.fi",
                          "RandomUniformLike^010@fB.fi.t*3.fi", "RandomUniformLike^010@FB.Fi.t*3.fi",
                          "RandomNormalLike@fB.fi.t*3.fi", "RandomNormalLike@FB.Fi.t*3.fi",
                          "RandomNormalLike@fH.fi.t*3.fi", "RandomNormalLike@FH.Fi.t*3.fi"}) {
    const size_t at = sig.find('@') + 1;
    OpTensor like;
    // A '*' right after the output's two letters means that the second operand repeats its type;
    // otherwise a '.' stands there and the type follows it.
    like.tag = sig.substr(at + 2, 1) == "*" ? sig.substr(at, 2) : sig.substr(at + 3, 2);
    like.dims = {1, 1, 1, 1};
    like.elements = std::vector<uint8_t>(like.tag.back() == 'i' ? 4 : 1, 0);
    like.constant = true;
    OpTensor out;
    out.tag = sig.substr(at, 2);
    out.dims = {1, 1, 2, 64};
    // The seventh character separates the two names: 'U' in RandomUniformLike, 'N' in
    // RandomNormalLike.
    const bool uniform = sig[0] == 'R' && sig[6] == 'U';
    // Operands chosen so the result is known exactly. The uniform form gets bounds that take in
    // the whole code range and so yields the raw stream; the normal form gets mean 7 and deviation
    // 0 and so yields code 7.
    auto r = runner.run(sig, {like, real_const(0.0f), real_const(uniform ? -1.0f : 7.0f),
                              real_const(uniform ? 1e6f : 0.0f), param_const(2, 0, 2)},
                        out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    if (uniform) {
      EXPECT_EQ(r.elements, model_stream(4, 128)) << sig;
    } else if (out.tag[1] == 'B') {
      EXPECT_EQ(r.elements, std::vector<uint8_t>(128, 7)) << sig;
    } else {
      // 128 codes of 16 bits, compared as the 256 bytes they occupy.
      EXPECT_EQ(r.elements, bytes_of(std::vector<uint16_t>(128, 7))) << sig;
    }
  }
  OpTensor in;
  in.tag = "ff";
  in.dims = {1, 1, 2, 2};
  in.elements = bytes_of(std::vector<float>{0.4f, 2.6f, -1.0f, 3.0f});
  OpTensor q;
  q.tag = "fB";
  q.dims = {1, 1, 2, 2};
  OpTensor rt;
  rt.tag = "ff";
  rt.dims = {1, 1, 2, 2};
  // The final 1 picks the second output, rt, so the elements compared are reals, not codes.
  auto r = runner.run("QuantizeForTest@t*3", {in}, {q, rt}, 1);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  // 0.4 and 2.6 go to the nearest codes, 0 and 3; -1 is clamped to 0 and 3 stays.
  EXPECT_EQ(r.elements, bytes_of(std::vector<float>{0.0f, 3.0f, 0.0f, 3.0f}));
}

}  // namespace
}  // namespace random_like_test
}  // namespace ops_int_test
