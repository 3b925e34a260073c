// The float16 crouton PRelu (slope of the input's shape, a depth vector or one
// value) on croutons whose depth starts inside a 32-channel chunk, with pads
// in height and width too: each element is computed from its own input and
// slope elements, and an output starting inside a chunk keeps every byte of
// its blocks that is not one of its elements. Slopes are powers of two, so a
// negative input's product is exact: the expected codes are worked out here.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/unary/fp16_activations.h"
#include "tests/ops/common/padded_croutons.h"

namespace ops_int_test {
namespace fp16_prelu_depth_pad_test {

using T16 = F16CroutonTensor;
using Dims = std::array<uint32_t, 4>;
using Pads = std::array<uint8_t, 4>;

uint16_t& half_at(T16 const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  return *static_cast<uint16_t*>(trisk::ops_int::element_at(t, b, h, w, d, nullptr));
}

// Inputs of both signs, magnitudes 2^-3 .. 2^2 (normal, far from the ends).
uint16_t x_code(unsigned b, unsigned h, unsigned w, unsigned d) {
  const unsigned k = b * 7919 + h * 131 + w * 17 + d * 3;
  return static_cast<uint16_t>(((k & 1) << 15) | (0x3000 + (k >> 1) % 0x1800));
}
// Slopes 0.5, 2, -1, 0.25 by position.
uint16_t s_code(unsigned b, unsigned h, unsigned w, unsigned d) {
  static const uint16_t s[4] = {0x3800, 0x4000, 0xBC00, 0x3400};
  return s[(b + h + 2 * w + d) % 4];
}
// The product of a code and a power-of-two slope: exponent and sign moved.
uint16_t scaled(uint16_t x, uint16_t s) {
  const int e = int((s >> 10) & 0x1F) - 15;
  const uint16_t sign = static_cast<uint16_t>((x ^ s) & 0x8000);
  return static_cast<uint16_t>(sign | ((((x >> 10) & 0x1F) + e) << 10) | (x & 0x3FF));
}

struct Case {
  Dims dims;
  Pads px, ps, po;
  int slope;  // 0: the input's shape, 1: a depth vector, 2: one value
};
const Case kCases[] = {
    {{1, 3, 5, 40}, {0, 1, 2, 5}, {0, 0, 1, 5}, {0, 0, 1, 5}, 0},
    {{1, 9, 6, 20}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 2, 0, 17}, 0},
    {{2, 4, 3, 33}, {0, 3, 1, 30}, {0, 1, 0, 9}, {0, 0, 0, 0}, 0},
    {{1, 2, 7, 27}, {0, 0, 0, 9}, {0, 0, 0, 5}, {0, 1, 3, 5}, 1},
    {{2, 3, 5, 40}, {0, 0, 0, 30}, {0, 0, 0, 17}, {0, 0, 0, 0}, 1},
    {{1, 2, 2, 7}, {0, 0, 0, 32}, {0, 0, 0, 7}, {0, 0, 0, 64}, 2},
    {{1, 5, 5, 12}, {0, 0, 0, 9}, {0, 0, 0, 30}, {0, 0, 0, 5}, 2},
};

TEST(Fp16PreluDepthPads, EveryElementFromItsOwnInputAndSlope) {
  for (auto const& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.dims) + " depth pads x " + std::to_string(c.px[3]) + " slope " +
                 std::to_string(c.ps[3]) + " out " + std::to_string(c.po[3]) + " slope form " +
                 std::to_string(c.slope));
    const Dims sd = c.slope == 0 ? c.dims : c.slope == 1 ? Dims{1, 1, 1, c.dims[3]} : Dims{1, 1, 1, 1};
    PaddedCroutons pc;
    auto& x = pc.make<T16>(c.dims, c.px);
    auto& slope = pc.make<T16>(sd, c.ps);
    auto& out = pc.make<T16>(c.dims, c.po);
    for (unsigned b = 0; b < c.dims[0]; ++b)
      for (unsigned h = 0; h < c.dims[1]; ++h)
        for (unsigned w = 0; w < c.dims[2]; ++w)
          for (unsigned d = 0; d < c.dims[3]; ++d) half_at(x, b, h, w, d) = x_code(b, h, w, d);
    for (unsigned b = 0; b < sd[0]; ++b)
      for (unsigned h = 0; h < sd[1]; ++h)
        for (unsigned w = 0; w < sd[2]; ++w)
          for (unsigned d = 0; d < sd[3]; ++d) half_at(slope, b, h, w, d) = s_code(b, h, w, d);
    // The bytes of out's blocks that are its elements.
    std::vector<bool> own(size_t{out.blocktab_len()} * 2048, false);
    for (unsigned b = 0; b < c.dims[0]; ++b)
      for (unsigned h = 0; h < c.dims[1]; ++h)
        for (unsigned w = 0; w < c.dims[2]; ++w)
          for (unsigned d = 0; d < c.dims[3]; ++d) {
            auto const* p = reinterpret_cast<uint8_t const*>(&half_at(out, b, h, w, d));
            for (unsigned k = 0; k < out.blocktab_len(); ++k) {
              auto const* blk = static_cast<uint8_t const*>(out.blocktab_ptr()[k]);
              if (p >= blk && p < blk + 2048) own[k * 2048 + (p - blk)] = own[k * 2048 + (p - blk) + 1] = true;
            }
          }
    const std::vector<uint8_t> before = PaddedCroutons::blocks_of(out);
    ASSERT_EQ(int(prelu_crouton_fp16_impl_glue(out, x, slope)), 0);
    for (unsigned b = 0; b < c.dims[0]; ++b)
      for (unsigned h = 0; h < c.dims[1]; ++h)
        for (unsigned w = 0; w < c.dims[2]; ++w)
          for (unsigned d = 0; d < c.dims[3]; ++d) {
            const uint16_t v = x_code(b, h, w, d);
            const uint16_t s = c.slope == 0 ? s_code(b, h, w, d) : c.slope == 1 ? s_code(0, 0, 0, d) : s_code(0, 0, 0, 0);
            const uint16_t want = (v & 0x8000) != 0 ? scaled(v, s) : v;
            ASSERT_EQ(half_at(out, b, h, w, d), want) << b << "," << h << "," << w << "," << d;
          }
    if (c.po[3] % 32 != 0) {
      const std::vector<uint8_t> after = PaddedCroutons::blocks_of(out);
      for (size_t i = 0; i < after.size(); ++i)
        if (!own[i]) {
          ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the output's blocks";
        }
    }
  }
}

}  // namespace fp16_prelu_depth_pad_test
}  // namespace ops_int_test
