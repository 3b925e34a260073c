// The nearest, bilinear and trilinear slice tile paths on croutons whose
// depth starts inside a 32-channel chunk, with pads in height and width too:
// every element equals the same slice computed on unpadded croutons (whose
// tiles start at block origins; the integer models of resizenear_opt_test and
// resize_bilinear_test pin those), and an output starting inside a chunk
// keeps every byte of its blocks that is not one of its elements.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/resize/resize_bilinear_general.h"
#include "ops/resize/resizenear_opt.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"

namespace ops_int_test {
namespace resize_depth_pad_test {

using Dims = std::array<uint32_t, 4>;
using Pads = std::array<uint8_t, 4>;

struct SliceAxis {
  uint32_t out;
  int64_t scale, offset;
  int32_t in_needed;
};
// The scale is input size over output size in 32.32 fixed point: 6 to 8 gives 0.75, stored as
// 3221225472. The offset stays 0, so output index k reads at k times the scale.
SliceAxis slice_axis(uint32_t in, uint32_t out) {
  const double s = double(in) / double(out);
  return {out, static_cast<int64_t>(std::llround(s * 4294967296.0)), 0, int32_t(in)};
}

Int32Tensor& record_of(Tensors& ts, SliceAxis const& a) {
  auto& t = ts.make<Int32Tensor>({1, 1, 1, 8});
  const uint64_t s = uint64_t(a.scale), o = uint64_t(a.offset);
  // Each 64-bit value is stored as low word, then high word. The cast through uint32_t keeps the
  // bit pattern: 0.75 becomes 0xC0000000 in word 2, a negative int32_t, and 0 in word 3.
  const int32_t w[8] = {0, int32_t(a.out), int32_t(uint32_t(s)), int32_t(uint32_t(s >> 32)), int32_t(uint32_t(o)),
                        int32_t(uint32_t(o >> 32)), a.in_needed, 0};
  for (unsigned i = 0; i < 8; ++i) at(t, 0, 0, 0, i) = w[i];
  return t;
}

// Returns a reference into the storage even for a const tensor; fill_codes writes through it and
// check takes its address to find the bytes of an element.
template <class T>
typename T::element_type& code_at(T const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  return *static_cast<typename T::element_type*>(trisk::ops_int::element_at(t, b, h, w, d, nullptr));
}

// Each code depends on the coordinates alone, so two tensors of the same dims but different pads
// hold equal elements, which the comparison in check relies on.
template <class T>
void fill_codes(T& t, Dims const& d) {
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned c = 0; c < d[3]; ++c)
          code_at(t, b, h, w, c) =
              typename T::element_type((b * 7919u + h * 4099u + w * 1543u + c * 211u + (h * w % 7) * 19u) %
                                       (sizeof(typename T::element_type) == 1 ? 256u : 65536u));
}

struct Case {
  Dims in, out;
  Pads pin, pout;
};
// Depths and pads are combined so that chunks are crossed differently: in the fourth case 27
// channels behind a pad of 9 reach position 35 and enter a second chunk, while behind a pad of 5
// they end at 31 and stay in one.
const Case kCases[] = {
    {{1, 6, 9, 40}, {1, 8, 12, 40}, {0, 1, 2, 5}, {0, 0, 1, 5}},   // both at 5
    {{1, 5, 7, 20}, {1, 8, 10, 20}, {0, 0, 0, 0}, {0, 2, 0, 17}},  // the output only
    {{1, 4, 6, 33}, {1, 7, 9, 33}, {0, 3, 1, 30}, {0, 0, 0, 0}},   // the input only
    {{1, 6, 6, 27}, {1, 3, 11, 27}, {0, 0, 0, 9}, {0, 1, 3, 5}},   // different pads inside a chunk
    {{1, 3, 4, 7}, {1, 6, 8, 7}, {0, 0, 0, 32}, {0, 0, 0, 64}},    // whole-chunk pads
};

using Slice = std::function<int(Tensor&, Tensor const&, Int32Tensor const&, Int32Tensor const&)>;

// The slice on padded croutons against the slice on unpadded ones.
template <class T>
void check(Slice const& slice) {
  for (auto const& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.in) + " depth pads in " + std::to_string(c.pin[3]) + " out " +
                 std::to_string(c.pout[3]));
    Tensors ts;
    auto& hr = record_of(ts, slice_axis(c.in[1], c.out[1]));
    auto& wr = record_of(ts, slice_axis(c.in[2], c.out[2]));
    PaddedCroutons pc;
    auto& in0 = pc.make<T>(c.in);
    auto& out0 = pc.make<T>(c.out);
    auto& in = pc.make<T>(c.in, c.pin);
    auto& out = pc.make<T>(c.out, c.pout);
    fill_codes(in0, c.in);
    fill_codes(in, c.in);
    ASSERT_EQ(slice(out0, in0, hr, wr), 0);
    // One flag per byte of the output's 2048-byte blocks. Searching the block table for each
    // element's address marks its bytes without repeating the layout arithmetic here; a 16-bit
    // element marks two.
    std::vector<bool> own(size_t{out.blocktab_len()} * 2048, false);
    for (unsigned b = 0; b < c.out[0]; ++b)
      for (unsigned h = 0; h < c.out[1]; ++h)
        for (unsigned w = 0; w < c.out[2]; ++w)
          for (unsigned d = 0; d < c.out[3]; ++d) {
            auto const* p = reinterpret_cast<uint8_t const*>(&code_at(out, b, h, w, d));
            for (unsigned k = 0; k < out.blocktab_len(); ++k) {
              auto const* blk = static_cast<uint8_t const*>(out.blocktab_ptr()[k]);
              if (p >= blk && p < blk + 2048)
                for (unsigned i = 0; i < T::element_size; ++i) own[k * 2048 + (p - blk) + i] = true;
            }
          }
    // The snapshot has to be taken before the slice writes. The initial bytes may be anything, as
    // only a change counts.
    const std::vector<uint8_t> before = PaddedCroutons::blocks_of(out);
    ASSERT_EQ(slice(out, in, hr, wr), 0);
    for (unsigned b = 0; b < c.out[0]; ++b)
      for (unsigned h = 0; h < c.out[1]; ++h)
        for (unsigned w = 0; w < c.out[2]; ++w)
          for (unsigned d = 0; d < c.out[3]; ++d)
            ASSERT_EQ(code_at(out, b, h, w, d), code_at(out0, b, h, w, d)) << b << "," << h << "," << w << "," << d;
    // Outputs with depth pads 5 and 17 are held to this; with 0 or 64 the depth starts on a chunk
    // boundary and bytes outside the elements are not compared. Index i lines up with own only if
    // blocks_of lists the blocks in block-table order.
    if (c.pout[3] % 32 != 0) {
      const std::vector<uint8_t> after = PaddedCroutons::blocks_of(out);
      for (size_t i = 0; i < after.size(); ++i)
        if (!own[i]) {
          ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the output's blocks";
        }
    }
  }
}

// Word order as in record_of: one output batch, scale and offset 0, one input batch needed, so the
// only output batch reads position 0.
const int32_t kOneBatch[8] = {1, 1, 0, 0, 0, 0, 1, 0};

TEST(ResizeSliceDepthPads, NearestEightBit) {
  check<QUint8CroutonTensor>([](Tensor& o, Tensor const& x, Int32Tensor const& h, Int32Tensor const& w) {
    return resize_near_slice_qu8<QuantUint8Tensor, QuantUint8Tensor>(o, x, kOneBatch, h, w);
  });
}

TEST(ResizeSliceDepthPads, NearestSixteenBitBothWorkLayouts) {
  check<QUint16CroutonTensor>([](Tensor& o, Tensor const& x, Int32Tensor const& h, Int32Tensor const& w) {
    return resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 0>(o, x, kOneBatch, h, w);
  });
  check<QUint16CroutonTensor>([](Tensor& o, Tensor const& x, Int32Tensor const& h, Int32Tensor const& w) {
    return resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 1>(o, x, kOneBatch, h, w);
  });
}

TEST(ResizeSliceDepthPads, BilinearEightAndSixteenBit) {
  check<QUint8CroutonTensor>([](Tensor& o, Tensor const& x, Int32Tensor const& h, Int32Tensor const& w) {
    return resize_bilinear_slice_qu8_impl(o, x, h, w, false, 0, 0);
  });
  check<QUint16CroutonTensor>([](Tensor& o, Tensor const& x, Int32Tensor const& h, Int32Tensor const& w) {
    return resize_bilinear_slice_qu16_impl(o, x, h, w, false, 0, 0);
  });
}

TEST(ResizeSliceDepthPads, TrilinearEightBit) {
  // The batch record needs its own Tensors, since check creates a fresh set per case and the
  // lambda refers to br throughout. A 1 to 1 axis has scale 1.0 and offset 0, so the position is
  // batch 0 with fraction 0.
  Tensors ts;
  auto& br = record_of(ts, slice_axis(1, 1));
  check<QUint8CroutonTensor>([&br](Tensor& o, Tensor const& x, Int32Tensor const& h, Int32Tensor const& w) {
    return resize_trilinear_slice_qu8_impl(o, x, br, h, w, false, 0, 0);
  });
}

}  // namespace resize_depth_pad_test
}  // namespace ops_int_test
