// The float16 glimpse's tile copy on croutons whose depth starts inside a
// 32-channel chunk, the output's too (the graph writer gives outputs no
// pads, so the op is called directly): each element of a window inside the
// image is its input element, and an output starting inside a chunk keeps
// every byte of its blocks that is not one of its elements.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"

template <class T, class TOff>
GraphStatus fp16_extract_glimpse(T& out, T const& in, TOff const& offsets, Int32Tensor const& size,
                                 Tensor const& centered_t, Tensor const& normalized_t, Tensor const& noise_t);

namespace ops_int_test {
namespace fp16_glimpse_depth_pad_test {

using Dims = std::array<uint32_t, 4>;
using Pads = std::array<uint8_t, 4>;

struct Case {
  Dims in;
  uint32_t gh, gw, y, x;
  Pads pin, pout;
};
const Case kCases[] = {
    {{1, 9, 10, 40}, 8, 8, 1, 1, {0, 1, 2, 5}, {0, 0, 1, 5}},
    {{1, 5, 9, 20}, 3, 6, 1, 2, {0, 0, 0, 0}, {0, 2, 0, 17}},
    {{2, 12, 13, 33}, 10, 11, 1, 1, {0, 3, 1, 30}, {0, 0, 0, 0}},
    {{1, 6, 9, 27}, 4, 5, 2, 3, {0, 0, 0, 9}, {0, 1, 3, 5}},
    {{1, 6, 9, 7}, 4, 4, 1, 1, {0, 0, 0, 32}, {0, 0, 0, 64}},
};

TEST(Fp16GlimpseDepthPads, WindowsInsideTheImageCopyEachChannel) {
  for (auto const& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.in) + " depth pads in " + std::to_string(c.pin[3]) + " out " +
                 std::to_string(c.pout[3]));
    const Dims od = {c.in[0], c.gh, c.gw, c.in[3]};
    PaddedCroutons pc;
    Tensors ts;
    auto& in = pc.make<F16CroutonTensor>(c.in, c.pin);
    auto& out = pc.make<F16CroutonTensor>(od, c.pout);
    auto& offsets = ts.make<PlainFloatTensor>({1, 1, c.in[0], 2});
    auto& size = ts.make<Int32Tensor>({1, 1, 1, 2});
    auto& zero = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    auto& noise = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    at(zero, 0, 0, 0, 0) = 0.0f;
    at(noise, 0, 0, 0, 0) = 2.0f;
    at(size, 0, 0, 0, 0) = int32_t(c.gh);
    at(size, 0, 0, 0, 1) = int32_t(c.gw);
    for (unsigned b = 0; b < c.in[0]; ++b) {
      at(offsets, 0, 0, b, 0) = float(c.y);
      at(offsets, 0, 0, b, 1) = float(c.x);
    }
    for (unsigned b = 0; b < c.in[0]; ++b)
      for (unsigned h = 0; h < c.in[1]; ++h)
        for (unsigned w = 0; w < c.in[2]; ++w)
          for (unsigned d = 0; d < c.in[3]; ++d)
            half_at(in, b, h, w, d) = static_cast<uint16_t>(0x3000 + (b * 977 + h * 131 + w * 17 + d * 3) % 0x1800);
    std::vector<bool> own(size_t{out.blocktab_len()} * 2048, false);
    for (unsigned b = 0; b < od[0]; ++b)
      for (unsigned h = 0; h < od[1]; ++h)
        for (unsigned w = 0; w < od[2]; ++w)
          for (unsigned d = 0; d < od[3]; ++d) {
            auto const* p = reinterpret_cast<uint8_t const*>(&half_at(out, b, h, w, d));
            for (unsigned k = 0; k < out.blocktab_len(); ++k) {
              auto const* blk = static_cast<uint8_t const*>(out.blocktab_ptr()[k]);
              if (p >= blk && p < blk + 2048) own[k * 2048 + (p - blk)] = own[k * 2048 + (p - blk) + 1] = true;
            }
          }
    const std::vector<uint8_t> before = PaddedCroutons::blocks_of(out);
    ASSERT_EQ(int((fp16_extract_glimpse<F16CroutonTensor, PlainFloatTensor>(out, in, offsets, size, zero, zero, noise))),
              0);
    for (unsigned b = 0; b < od[0]; ++b)
      for (unsigned h = 0; h < od[1]; ++h)
        for (unsigned w = 0; w < od[2]; ++w)
          for (unsigned d = 0; d < od[3]; ++d)
            ASSERT_EQ(half_at(out, b, h, w, d), half_at(in, b, h + c.y, w + c.x, d)) << b << "," << h << "," << w << "," << d;
    if (c.pout[3] % 32 != 0) {
      const std::vector<uint8_t> after = PaddedCroutons::blocks_of(out);
      for (size_t i = 0; i < after.size(); ++i)
        if (!own[i]) {
          ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the output's blocks";
        }
    }
  }
}

// An output larger than the window: a window inside the image, or one that
// leaves it with noise drawn, writes the window's elements alone (every other
// element keeps its bytes); one that leaves it under a zero fill clears every
// block of its image, as the zero fill is stated.
TEST(Fp16GlimpseDepthPads, AnOutputLargerThanTheWindowKeepsItsOtherElements) {
  struct Big {
    Dims in, out;
    uint32_t gh, gw;
    float y, x, noise;
    Pads pout;
  };
  const Big cases[] = {
      {{1, 9, 10, 40}, {2, 11, 9, 45}, 8, 8, 1, 1, 2.0f, {0, 0, 0, 0}},   // inside, zero-fill type unused
      {{1, 9, 10, 40}, {1, 9, 12, 40}, 8, 8, -2, 5, 0.0f, {0, 1, 2, 3}},  // across edges, uniform noise
      {{1, 6, 9, 27}, {1, 8, 8, 33}, 4, 5, 4, -3, 1.0f, {0, 0, 0, 0}},    // across edges, Gaussian noise
      {{1, 6, 9, 27}, {2, 8, 8, 33}, 4, 5, 4, -3, 2.0f, {0, 0, 0, 0}},    // across edges, zero fill
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.out) + " noise " + std::to_string(c.noise));
    PaddedCroutons pc;
    Tensors ts;
    auto& in = pc.make<F16CroutonTensor>(c.in);
    auto& out = pc.make<F16CroutonTensor>(c.out, c.pout);
    auto& offsets = ts.make<PlainFloatTensor>({1, 1, 1, 2});
    auto& size = ts.make<Int32Tensor>({1, 1, 1, 2});
    auto& zero = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    auto& noise = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    at(zero, 0, 0, 0, 0) = 0.0f;
    at(noise, 0, 0, 0, 0) = c.noise;
    at(size, 0, 0, 0, 0) = int32_t(c.gh);
    at(size, 0, 0, 0, 1) = int32_t(c.gw);
    at(offsets, 0, 0, 0, 0) = c.y;
    at(offsets, 0, 0, 0, 1) = c.x;
    for (unsigned h = 0; h < c.in[1]; ++h)
      for (unsigned w = 0; w < c.in[2]; ++w)
        for (unsigned d = 0; d < c.in[3]; ++d)
          half_at(in, 0, h, w, d) = static_cast<uint16_t>(0x3000 + (h * 131 + w * 17 + d * 3) % 0x1800);
    const auto window = PaddedCroutons::element_bytes(out, {1, c.gh, c.gw, c.in[3]});
    const std::vector<uint8_t> before = PaddedCroutons::blocks_of(out);
    ASSERT_EQ(int((fp16_extract_glimpse<F16CroutonTensor, PlainFloatTensor>(out, in, offsets, size, zero, zero, noise))),
              0);
    const int y0 = int(c.y), x0 = int(c.x);
    const bool inside = y0 >= 0 && x0 >= 0 && y0 + int(c.gh) <= int(c.in[1]) && x0 + int(c.gw) <= int(c.in[2]);
    for (unsigned h = 0; h < c.gh; ++h)
      for (unsigned w = 0; w < c.gw; ++w) {
        const int sy = y0 + int(h), sx = x0 + int(w);
        if (sy < 0 || sx < 0 || sy >= int(c.in[1]) || sx >= int(c.in[2])) continue;  // noise or zero
        for (unsigned d = 0; d < c.in[3]; ++d)
          ASSERT_EQ(half_at(out, 0, h, w, d), half_at(in, 0, unsigned(sy), unsigned(sx), d)) << h << "," << w << "," << d;
      }
    const std::vector<uint8_t> after = PaddedCroutons::blocks_of(out);
    // The blocks of image 0: the first per-batch share of the table.
    const size_t image0 = after.size() / (c.out[0] + c.pout[0]) * (c.pout[0] + 1);
    for (size_t i = 0; i < after.size(); ++i) {
      if (!inside && c.noise == 2.0f && i < image0) {
        if (!window[i]) {
          ASSERT_EQ(after[i], 0) << "byte " << i << " of image 0's blocks";
        }
      } else if (!window[i]) {
        ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the output's blocks";
      }
    }
  }
}

}  // namespace fp16_glimpse_depth_pad_test
}  // namespace ops_int_test
