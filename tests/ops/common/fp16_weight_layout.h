#pragma once
// The float16 (and bfloat16) convolution weight layouts by their element
// formulas, for tests that prepare weight tensors without the packers.
// Weight (h, w, i, o) of a tensor of dims (fh, fw, D, O):
//   plain:  2,048-byte block (((o / 32) ceil(D / 32) + i / 32) fh + h) fw + w,
//           16-bit index ((i mod 32) / 2) 64 + (o mod 32) 2 + i mod 2
//   packed: 128-byte row (((o / 32) fh + h) fw + w) (D / 2) + i / 2,
//           16-bit index (o mod 32) 2 + i mod 2
// Stride-2 weights: the four parity sub-filters (even rows by even columns,
// even by odd, odd by even, odd by odd), each of dims (ceil or floor(fh / 2),
// ceil or floor(fw / 2), D, O) in the same layout, one after another.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ops_int_test::fp16_weight_layout {

inline size_t index(bool packed, uint32_t fh, uint32_t fw, uint32_t D, uint32_t h, uint32_t w, uint32_t i,
                    uint32_t o) {
  if (packed) return ((((size_t(o) / 32) * fh + h) * fw + w) * (D / 2) + i / 2) * 64 + (o % 32) * 2 + i % 2;
  const size_t block = (((size_t(o) / 32) * ((D + 31) / 32) + i / 32) * fh + h) * fw + w;
  return block * 1024 + ((i % 32) / 2) * 64 + (o % 32) * 2 + i % 2;
}

// The 16-bit storage of a weight tensor of dims (fh, fw, D, O) holding the
// filter wt (h, w, i, o) of din inputs and dout outputs, zeros elsewhere.
inline std::vector<uint16_t> storage(bool packed, uint32_t fh, uint32_t fw, uint32_t D, uint32_t O, uint32_t din,
                                     uint32_t dout, std::vector<uint16_t> const& wt) {
  std::vector<uint16_t> st(size_t(fh) * fw * D * O, 0);
  for (uint32_t h = 0; h < fh; ++h)
    for (uint32_t w = 0; w < fw; ++w)
      for (uint32_t i = 0; i < din; ++i)
        for (uint32_t o = 0; o < dout; ++o)
          st.at(index(packed, fh, fw, D, h, w, i, o)) = wt[((size_t(h) * fw + w) * din + i) * dout + o];
  return st;
}

// The stride-2 storage: sub-filter (pr, pc) holds taps (2 h + pr, 2 w + pc).
inline std::vector<uint16_t> split_storage(bool packed, uint32_t fh, uint32_t fw, uint32_t D, uint32_t O,
                                           uint32_t din, uint32_t dout, std::vector<uint16_t> const& wt) {
  std::vector<uint16_t> st(size_t(fh) * fw * D * O, 0);
  size_t base = 0;
  for (uint32_t pr = 0; pr < 2; ++pr)
    for (uint32_t pc = 0; pc < 2; ++pc) {
      const uint32_t R = (fh + 1 - pr) / 2, C = (fw + 1 - pc) / 2;
      for (uint32_t h = 0; h < R; ++h)
        for (uint32_t w = 0; w < C; ++w)
          for (uint32_t i = 0; i < din; ++i)
            for (uint32_t o = 0; o < dout; ++o)
              st.at(base + index(packed, R, C, D, h, w, i, o)) =
                  wt[((size_t(2 * h + pr) * fw + 2 * w + pc) * din + i) * dout + o];
      base += size_t(R) * C * D * O;
    }
  return st;
}

}  // namespace ops_int_test::fp16_weight_layout
