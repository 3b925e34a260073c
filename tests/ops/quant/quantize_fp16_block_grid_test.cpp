// The float16 quantize block forms (to 16 and to 8 bits) on croutons whose
// leading pads sit off the block grid, or whose pads and padded extents differ
// between input and output: every element is quantized from its own input
// element. Integer-valued halves at step 1, so the expected code is x + offset.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/quant/quantize_fp16.h"
#include "tests/ops/common/padded_croutons.h"

namespace ops_int_test {
namespace quantize_block_grid_test {

using Dims = std::array<uint32_t, 4>;
using Pads = std::array<uint8_t, 4>;

// An integer in [-40, 100) per element, as a float16 code (exact).
int qbg_value(unsigned b, unsigned h, unsigned w, unsigned d) {
  return int((b * 53 + h * 31 + w * 17 + d * 5) % 140) - 40;
}

template <class T>
void* qbg_element(T const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  return trisk::ops_int::element_at(t, b, h, w, d, nullptr);
}

struct QbgCase {
  char const* what;
  Dims dims;
  Pads pin, pout;
  Dims out_extra;
};
const QbgCase kQbgCases[] = {
    {"no pads, one geometry", {1, 9, 10, 40}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {"pads off the grid, different", {1, 3, 5, 40}, {0, 1, 2, 5}, {0, 0, 1, 5}, {0, 0, 0, 0}},
    {"pads off the grid, the same", {2, 4, 3, 33}, {0, 3, 1, 30}, {0, 3, 1, 30}, {0, 0, 0, 0}},
    {"the input only, off the grid", {1, 10, 7, 20}, {0, 2, 3, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {"the output only, off the grid", {1, 6, 9, 36}, {0, 0, 0, 0}, {0, 5, 0, 3}, {0, 0, 0, 0}},
    {"whole-block pads that differ", {1, 9, 10, 20}, {0, 0, 0, 0}, {0, 8, 8, 32}, {0, 0, 0, 0}},
    {"whole-chunk depth pads that differ", {1, 2, 2, 7}, {0, 0, 0, 32}, {0, 0, 0, 64}, {0, 0, 0, 0}},
    {"batch pad on the input", {2, 3, 4, 32}, {1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {"a larger output, no pads", {1, 4, 6, 40}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 8, 8, 32}},
    {"the input at a four-column origin", {1, 2, 9, 27}, {0, 0, 4, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
};

template <class TOut, class Run>
void qbg_check(Run const& run, int32_t offset) {
  for (auto const& c : kQbgCases) {
    SCOPED_TRACE(c.what);
    PaddedCroutons pc;
    auto& in = pc.make<F16CroutonTensor>(c.dims, c.pin);
    auto& out = pc.make<TOut>(c.dims, c.pout, offset, 1.0f, c.out_extra);
    for (unsigned b = 0; b < c.dims[0]; ++b)
      for (unsigned h = 0; h < c.dims[1]; ++h)
        for (unsigned w = 0; w < c.dims[2]; ++w)
          for (unsigned d = 0; d < c.dims[3]; ++d)
            *static_cast<uint16_t*>(qbg_element(in, b, h, w, d)) =
                Float16(static_cast<float>(qbg_value(b, h, w, d))).bits();
    if (const int r = run(out, in); r != 0) {
      ADD_FAILURE() << "status " << r;
      continue;
    }
    // Every case is checked whole: the count of misplaced elements and the first.
    unsigned wrong = 0;
    std::string first;
    for (unsigned b = 0; b < c.dims[0]; ++b)
      for (unsigned h = 0; h < c.dims[1]; ++h)
        for (unsigned w = 0; w < c.dims[2]; ++w)
          for (unsigned d = 0; d < c.dims[3]; ++d) {
            const int got = int(*static_cast<typename TOut::element_type*>(qbg_element(out, b, h, w, d)));
            const int want = qbg_value(b, h, w, d) + offset;
            if (got != want && wrong++ == 0)
              first = std::to_string(b) + "," + std::to_string(h) + "," + std::to_string(w) + "," +
                      std::to_string(d) + ": " + std::to_string(got) + " for " + std::to_string(want);
          }
    EXPECT_EQ(wrong, 0u) << "first at " << first;
  }
}

TEST(QuantizeFp16BlockGrid, SixteenBitBlockForm) {
  qbg_check<QUint16CroutonTensor>(
      [](QUint16CroutonTensor& o, F16CroutonTensor const& x) { return int(quantize_hf_to_u16_crouton(o, x)); }, 100);
}

TEST(QuantizeFp16BlockGrid, EightBitBlockForm) {
  qbg_check<QUint8CroutonTensor>(
      [](QUint8CroutonTensor& o, F16CroutonTensor const& x) { return int(quantize_hf_to_u8_crouton(o, x)); }, 50);
}

}  // namespace quantize_block_grid_test
}  // namespace ops_int_test
