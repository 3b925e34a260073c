// The 16-bit exact dequantization in its double form against its former
// integer form (kept here as the model): every code, steps across the whole
// normal range (the tiny ones, those that overflow to infinity, and round
// ones whose products tie), offsets at both ends; and the flat one-pass
// Dequantize body against the element walk.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "ops/quant/dequantize.h"
#include "tests/ops/common/op_tensors.h"

namespace dequant_exact_16_test {
namespace {

uint32_t model(uint16_t q, trisk::DequantExactParams const& p) {
  const uint32_t x = (q ^ p.xor_mask) & 0xFFFFu;
  const uint32_t z = static_cast<uint32_t>(p.zero_offset) & 0xFFFFu;
  const bool neg = z > x;
  const uint32_t ad = neg ? z - x : x - z;
  if (ad == 0) return 0;
  const int n = __builtin_clz(ad) - 16;
  const uint32_t nn = (ad << n) & 0xFFFFu;
  const uint32_t pp = static_cast<uint32_t>((uint64_t{p.mantissa} * nn) >> 16);
  uint32_t mant;
  int32_t exp;
  if (pp < 0x3FFFFFE0u) {
    mant = (pp + 32) >> 6;
    exp = p.exponent_base - n - 1;
  } else {
    mant = (pp + 64) >> 7;
    exp = p.exponent_base - n;
  }
  const uint32_t sign = neg ? 0x80000000u : 0u;
  if (exp >= 255) return sign | 0x7F800000u;
  return sign | static_cast<uint32_t>(exp) << 23 | (mant & 0x7FFFFFu);
}

TEST(DequantExact16, EveryCodeEqualsTheIntegerForm) {
  std::mt19937 rng(1171);
  std::vector<float> steps = {1.0f / 16, 1.0f, 0.1f, 3.0f, 1.5f, 1.99999988f, 0x1p-126f, 0x1.fffffep-126f,
                              0x1p-110f, 0x1p+100f, 0x1p+112f, 0x1.fffffep+112f, 0x1p+113f, 0x1.fffffep+127f,
                              0x1p+127f, 0x1.000002p+111f};
  for (int i = 0; i < 48; ++i) {
    // Any positive normal step: random exponent and mantissa.
    const uint32_t e = 1 + rng() % 254, m = rng() & 0x7FFFFFu;
    steps.push_back(std::bit_cast<float>(e << 23 | m));
  }
  for (int i = 0; i < 16; ++i) {
    // Steps of few mantissa bits: products that end on a tie.
    const uint32_t e = 100 + rng() % 40, m = (rng() & 0xFu) << 19 | 1u;
    steps.push_back(std::bit_cast<float>(e << 23 | m));
  }
  for (float s : steps) {
    for (int32_t z : {0, 1, 32768, 12345, 65534, 65535}) {
      const trisk::DequantExactParams p = trisk::dequant_exact_params_16(s, z);
      // The run form too, from a start that leaves a tail.
      const uint32_t start = static_cast<uint32_t>(rng() % 4);
      std::vector<uint16_t> codes(65536 - start);
      for (uint32_t q = start; q < 65536; ++q) codes[q - start] = static_cast<uint16_t>(q);
      std::vector<uint32_t> run(codes.size() + 1, 0xDEADBEEFu);
      trisk::dequant_exact_16_run(run.data(), codes.data(), codes.size(), p);
      ASSERT_EQ(run.back(), 0xDEADBEEFu);
      for (uint32_t q = 0; q < 65536; ++q) {
        const uint32_t want = model(static_cast<uint16_t>(q), p), got = trisk::dequant_exact_16(uint16_t(q), p);
        const uint32_t got_run = q >= start ? run[q - start] : want;
        if (want != got || want != got_run) {
          ADD_FAILURE() << std::hexfloat << "s " << s << " z " << z << " q " << q << ": " << std::hex << got << " "
                        << got_run << " want " << want;
          return;
        }
      }
    }
  }
}

// The Dequantize body on flat tensors (one pass when the extents agree, the
// tile walk when the output is smaller) against the model element by element.
TEST(DequantExact16, FlatBodyEqualsTheModel) {
  std::mt19937 rng(1172);
  const std::vector<uint32_t> shapes[][2] = {{{1, 1, 1, 1}, {1, 1, 1, 1}},
                                             {{1, 3, 5, 37}, {1, 3, 5, 37}},
                                             {{2, 9, 3, 33}, {2, 9, 3, 33}},
                                             {{1, 2, 3, 4}, {1, 2, 3, 7}}};  // a smaller output: clipped
  for (auto const& sh : shapes) {
    ops_int_test::Tensors ts;
    auto& in = ts.make<QuantUint16Tensor>(sh[1], 30001, 0.37f);
    auto& out = ts.make<PlainFloatTensor>(sh[0]);
    auto* x = static_cast<uint16_t*>(in.raw_data());
    const unsigned n = in.total_storage_elements();
    for (unsigned i = 0; i < n; ++i) x[i] = static_cast<uint16_t>(i % 5 == 0 ? (i % 2 ? 0 : 65535) : rng());
    const trisk::DequantExactParams p = trisk::dequant_exact_params_16(0.37f, 30001);
    ASSERT_EQ(trisk::dequantize_detail::dequant_from_16_by_tile(out, in, p), 0);
    const auto e = trisk::ops_int::dims_of(out), ei = trisk::ops_int::dims_of(in);
    auto const* y = static_cast<uint32_t const*>(out.raw_data());
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned h = 0; h < e[1]; ++h)
        for (unsigned w = 0; w < e[2]; ++w)
          for (unsigned d = 0; d < e[3]; ++d) {
            const uint16_t q = x[((b * ei[1] + h) * ei[2] + w) * ei[3] + d];
            ASSERT_EQ(y[((b * e[1] + h) * e[2] + w) * e[3] + d], model(q, p)) << b << " " << h << " " << w << " " << d;
          }
  }
}

}  // namespace
}  // namespace dequant_exact_16_test
