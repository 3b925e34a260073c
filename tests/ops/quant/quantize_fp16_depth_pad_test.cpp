// The float16 quantize tile fallbacks (to 16 and to 8 bits) on croutons whose
// depth starts inside a 32-channel chunk, with pads in height and width too:
// each element is quantized from its own input element, and an output
// starting inside a chunk keeps every byte of its blocks that is not one of
// its elements. Integer-valued halves at step 1: the code is x + offset.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/quant/quantize_fp16.h"
#include "tests/ops/common/padded_croutons.h"

namespace ops_int_test {
namespace quantize_depth_pad_test {

using Dims = std::array<uint32_t, 4>;
using Pads = std::array<uint8_t, 4>;

// An integer in [-40, 100) per element, as a float16 code (exact).
int value_at(unsigned b, unsigned h, unsigned w, unsigned d) { return int((b * 71 + h * 29 + w * 13 + d * 7) % 140) - 40; }
uint16_t half_of(int v) { return Float16(static_cast<float>(v)).bits(); }

template <class T>
void* element(T const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  return trisk::ops_int::element_at(t, b, h, w, d, nullptr);
}


struct Case {
  Dims dims;
  Pads pin, pout;
};
const Case kCases[] = {
    {{1, 3, 5, 40}, {0, 1, 2, 5}, {0, 0, 1, 5}},    // both at 5
    {{1, 9, 10, 20}, {0, 0, 0, 0}, {0, 2, 0, 17}},  // the output only
    {{2, 4, 3, 33}, {0, 3, 1, 30}, {0, 0, 0, 0}},   // the input only
    {{1, 2, 9, 27}, {0, 0, 0, 9}, {0, 1, 3, 5}},    // different pads inside a chunk
    {{1, 2, 2, 7}, {0, 0, 0, 32}, {0, 0, 0, 64}},   // whole-chunk pads
};

template <class TOut, class Run>
void check(Run const& run, int32_t offset) {
  for (auto const& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.dims) + " depth pads in " + std::to_string(c.pin[3]) + " out " +
                 std::to_string(c.pout[3]));
    PaddedCroutons pc;
    auto& in = pc.make<F16CroutonTensor>(c.dims, c.pin);
    auto& out = pc.make<TOut>(c.dims, c.pout, offset, 1.0f);
    for (unsigned b = 0; b < c.dims[0]; ++b)
      for (unsigned h = 0; h < c.dims[1]; ++h)
        for (unsigned w = 0; w < c.dims[2]; ++w)
          for (unsigned d = 0; d < c.dims[3]; ++d)
            *static_cast<uint16_t*>(element(in, b, h, w, d)) = half_of(value_at(b, h, w, d));
    const std::vector<uint8_t> before = PaddedCroutons::blocks_of(out);
    const std::vector<bool> own = PaddedCroutons::element_bytes(out, c.dims);
    ASSERT_EQ(run(out, in), 0);
    for (unsigned b = 0; b < c.dims[0]; ++b)
      for (unsigned h = 0; h < c.dims[1]; ++h)
        for (unsigned w = 0; w < c.dims[2]; ++w)
          for (unsigned d = 0; d < c.dims[3]; ++d)
            ASSERT_EQ(int(*static_cast<typename TOut::element_type*>(element(out, b, h, w, d))),
                      value_at(b, h, w, d) + offset)
                << b << "," << h << "," << w << "," << d;
    if (c.pout[3] % 32 != 0) {
      const std::vector<uint8_t> after = PaddedCroutons::blocks_of(out);
      for (size_t i = 0; i < after.size(); ++i)
        if (!own[i]) {
          ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the output's blocks";
        }
    }
  }
}

TEST(QuantizeFp16DepthPads, SixteenBitFallback) {
  check<QUint16CroutonTensor>(
      [](QUint16CroutonTensor& o, F16CroutonTensor const& x) { return int(quant_uint16_fp16_op_fallback(o, x)); }, 100);
}

TEST(QuantizeFp16DepthPads, EightBitFallback) {
  check<QUint8CroutonTensor>(
      [](QUint8CroutonTensor& o, F16CroutonTensor const& x) { return int(quant_uint8_fp16_op_fallback(o, x)); }, 50);
}

}  // namespace quantize_depth_pad_test
}  // namespace ops_int_test
