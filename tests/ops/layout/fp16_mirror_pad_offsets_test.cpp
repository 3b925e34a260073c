// Float16 MirrorPad on croutons whose data starts away from the first
// element of their first block: input pads of a block or more in height and
// width, input and output batch and depth pads, output height and width pads
// (the graph writer gives tensors no pads, so the op is called directly).
// Every output element is its mirror source; every byte of the output's
// blocks that is not one of its elements stays as it was.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/layout/mirror_pad_16.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_mirror_pad_offsets_test {

using Dims = std::array<uint32_t, 4>;
using Pads = std::array<uint8_t, 4>;

// Input index of output index i: symmetric repeats the edge, reflect not.
uint32_t src(uint32_t i, uint32_t before, uint32_t L, bool reflect) {
  int64_t k = int64_t(i) - before;
  if (k < 0) k = -k - 1 + (reflect ? 1 : 0);
  else if (k >= L) k = 2 * int64_t(L) - 1 - (reflect ? 1 : 0) - k;
  return uint32_t(k);
}

struct Case {
  const char* name;
  Dims in;
  uint32_t hb, ha, wb, wa;
  Pads pin, pout;
};
const Case kCases[] = {
    {"input pads of a block", {1, 5, 6, 40}, 2, 1, 2, 3, {0, 8, 4, 0}, {0, 0, 0, 0}},
    {"input pads past a block", {2, 6, 7, 33}, 1, 2, 3, 2, {0, 11, 6, 0}, {0, 0, 0, 0}},
    {"width only, input pads", {1, 9, 5, 32}, 0, 0, 2, 2, {0, 9, 5, 0}, {0, 0, 0, 0}},
    {"input depth pad", {1, 4, 5, 20}, 1, 1, 2, 1, {0, 1, 1, 5}, {0, 0, 0, 0}},
    {"output pads", {1, 5, 6, 40}, 2, 2, 1, 3, {0, 0, 0, 0}, {0, 3, 1, 0}},
    {"output depth pad", {2, 4, 4, 27}, 0, 0, 3, 3, {0, 0, 0, 0}, {0, 0, 0, 9}},
    {"batch pads", {2, 3, 4, 8}, 1, 1, 1, 1, {1, 2, 1, 0}, {1, 0, 2, 0}},
    {"every pad", {1, 7, 9, 70}, 3, 2, 4, 1, {0, 13, 7, 30}, {0, 6, 3, 17}},
};

TEST(Fp16MirrorPadOffsets, EveryOutputElementIsItsMirrorSource) {
  for (auto const& c : kCases)
    for (bool reflect : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reflect ? " reflect" : " symmetric"));
      const Dims od = {c.in[0], c.in[1] + c.hb + c.ha, c.in[2] + c.wb + c.wa, c.in[3]};
      PaddedCroutons pc;
      Tensors ts;
      auto& in = pc.make<F16CroutonTensor>(c.in, c.pin);
      auto& out = pc.make<F16CroutonTensor>(od, c.pout);
      auto& table = ts.make<Int32Tensor>({1, 1, 4, 2});
      const int32_t amounts[8] = {0, 0, int32_t(c.hb), int32_t(c.ha), int32_t(c.wb), int32_t(c.wa), 0, 0};
      for (unsigned i = 0; i < 8; ++i) at(table, 0, 0, i / 2, i % 2) = amounts[i];
      auto& mode = ts.make<PlainFloatTensor>({1, 1, 1, 1});
      at(mode, 0, 0, 0, 0) = reflect ? 1.0f : 0.0f;
      for (unsigned b = 0; b < c.in[0]; ++b)
        for (unsigned h = 0; h < c.in[1]; ++h)
          for (unsigned w = 0; w < c.in[2]; ++w)
            for (unsigned d = 0; d < c.in[3]; ++d)
              half_at(in, b, h, w, d) = static_cast<uint16_t>(0x3000 + (b * 977 + h * 131 + w * 17 + d * 3) % 0x1800);
      const auto own = PaddedCroutons::element_bytes(out, od);
      const auto before = PaddedCroutons::blocks_of(out);
      zp_test::LogCapture log(0);
      ASSERT_EQ(mirror_pad_sarn_16b<F16CroutonTensor>(out, in, table, mode), 0);
      EXPECT_FALSE(log.contains("ERROR"));
      for (unsigned b = 0; b < od[0]; ++b)
        for (unsigned y = 0; y < od[1]; ++y)
          for (unsigned x = 0; x < od[2]; ++x)
            for (unsigned d = 0; d < od[3]; ++d) {
              const uint32_t sy = src(y, c.hb, c.in[1], reflect), sx = src(x, c.wb, c.in[2], reflect);
              ASSERT_EQ(half_at(out, b, y, x, d), half_at(in, b, sy, sx, d)) << b << "," << y << "," << x << "," << d;
            }
      const auto after = PaddedCroutons::blocks_of(out);
      for (size_t i = 0; i < after.size(); ++i) {
        if (!own[i]) {
          ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the output's blocks";
        }
      }
    }
}

}  // namespace fp16_mirror_pad_offsets_test
}  // namespace ops_int_test
