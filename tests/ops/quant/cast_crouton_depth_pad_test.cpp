// The float16, bfloat16 and bool8 crouton casts by tiles on croutons whose
// depth starts inside a 32-channel chunk, with pads in height and width too:
// every element is cast from its own input element (values the narrower type
// holds exactly, so the expected codes are bit moves written here), and an
// output starting inside a chunk keeps every byte of its blocks that is not
// one of its elements.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/quant/cast_fp16_crouton.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"

// Runs five crouton casts over the shapes and pads of kCases and checks each element by its
// coordinates, not by its place in memory. Two drivers do the work: crouton_to_flat for flat
// outputs and into_crouton for crouton outputs. A test gives its driver the cast wrapped in a
// lambda, a function from position to input bits and one from position to expected bits.
// into_crouton also snapshots the output's blocks before the cast, so that bytes outside the
// elements can be compared afterwards. Input codes are computed from the position, so an element
// taken from the wrong place tends to show as a wrong value.
template <class TIn, class TOut>
GraphStatus cast_fp32_to_fp16_crouton(TOut& out, TIn const& in);
template <class TIn, class TOut>
GraphStatus cast_bool8_to_fp16_tile(TOut& out, TIn const& in);
template <class TIn, class TOut>
GraphStatus cast_fp32_to_bf16_crouton(TOut&, TIn const&);
template <class TIn, class TOut>
GraphStatus cast_bf16_to_fp32_tile(TOut& out, TIn const& in);

namespace ops_int_test {
namespace cast_depth_pad_test {

using Dims = std::array<uint32_t, 4>;
using Pads = std::array<uint8_t, 4>;

struct Case {
  Dims dims;
  Pads pad;
};
// In the first four cases the depth range crosses from one 32-channel chunk into the next: pad 5
// with depth 40 covers channels 5 to 44, pad 30 with depth 33 covers 30 to 62. The last has a pad
// of 32, a whole chunk, so its elements start on a chunk boundary.
const Case kCases[] = {
    {{1, 3, 5, 40}, {0, 1, 2, 5}}, {{1, 9, 6, 20}, {0, 2, 0, 17}}, {{2, 4, 3, 33}, {0, 3, 1, 30}},
    {{1, 2, 9, 27}, {0, 1, 3, 9}}, {{1, 2, 2, 7}, {0, 0, 0, 32}},
};

template <class T>
void* element(T const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  return trisk::ops_int::element_at(t, b, h, w, d, nullptr);
}
template <class T>
uint32_t bits_at(T const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  // Starting from zero matters because only element_size bytes are copied: a one- or two-byte
  // element fills the low bytes and the rest must compare as zero. The element may be at most four
  // bytes wide.
  uint32_t v = 0;
  std::memcpy(&v, element(t, b, h, w, d), T::element_size);
  return v;
}
template <class T>
void set_bits(T& t, unsigned b, unsigned h, unsigned w, unsigned d, uint32_t v) {
  std::memcpy(element(t, b, h, w, d), &v, T::element_size);
}

// A float16 code per position (sign, exponent 2^-8 .. 2^7, any mantissa):
// exact in single precision.
uint16_t half_code(unsigned b, unsigned h, unsigned w, unsigned d) {
  // The factors are all odd, so one step along any axis flips the low bit of k and with it the
  // sign. For h 1, w 2, d 3, k is 174: sign 0, exponent field 7 + 14 = 21, mantissa 6438 % 1024 =
  // 294, code 0x5526. Exponent fields stay within 7 to 22, so zeros, subnormals, infinities and
  // NaNs never arise.
  const unsigned k = b * 7919 + h * 131 + w * 17 + d * 3;
  return static_cast<uint16_t>(((k & 1) << 15) | ((7 + k % 16) << 10) | (k * 37 % 1024));
}
// The single-precision bits of a normal float16 code: exponent rebased, mantissa widened.
uint32_t single_of_half(uint16_t h) {
  // 112 is the difference of the two exponent biases, 127 and 15. This is right only for exponent
  // fields 1 to 30, which half_code respects. 0x5526 becomes exponent field 133 and mantissa
  // 0x24C000, that is 0x42A4C000.
  return (uint32_t{h & 0x8000u} << 16) | ((((h >> 10) & 0x1Fu) + 112) << 23) | (uint32_t{h & 0x3FFu} << 13);
}
// A bfloat16 code per position, and its single-precision bits.
uint16_t bf16_code(unsigned b, unsigned h, unsigned w, unsigned d) {
  // Exponent fields run from 100 to 149, all normal. Shifted left by 16, such a code is a single
  // whose lower half is zero, so narrowing has nothing to round and must return the code itself.
  // The odd factors again change the sign at each step along an axis.
  const unsigned k = b * 613 + h * 97 + w * 29 + d * 5;
  return static_cast<uint16_t>(((k & 1) << 15) | ((100 + k % 50) << 7) | (k * 11 % 128));
}


template <class T>
void expect_neighbours_kept(T const& t, std::vector<uint8_t> const& before, std::vector<bool> const& own) {
  const std::vector<uint8_t> after = PaddedCroutons::blocks_of(t);
  // Must come before the loop, which indexes before and own by positions in after. A failed
  // assertion leaves only this helper, not the test that called it.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i)
    if (!own[i]) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the output's blocks";
    }
}

template <class F>
void each(Dims const& e, F&& f) {
  // Depth runs fastest. An ASSERT inside f ends just that one call, so the walk continues and a
  // broken cast can report many positions.
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned d = 0; d < e[3]; ++d) f(b, h, w, d);
}

std::string trace(Case const& c) { return ::testing::PrintToString(c.dims) + " depth pad " + std::to_string(c.pad[3]); }

// A padded crouton into a flat output.
template <class TIn, class Run, class In, class Want>
void crouton_to_flat(Run const& run, In const& in_code, Want const& want) {
  for (auto const& c : kCases) {
    SCOPED_TRACE(trace(c));
    PaddedCroutons pc;
    Tensors ts;
    auto& in = pc.make<TIn>(c.dims, c.pad);
    auto& out = ts.make<PlainFloatTensor>({c.dims[0], c.dims[1], c.dims[2], c.dims[3]});
    each(c.dims, [&](unsigned b, unsigned h, unsigned w, unsigned d) { set_bits(in, b, h, w, d, in_code(b, h, w, d)); });
    ASSERT_EQ(int(run(out, in)), 0);
    each(c.dims, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      ASSERT_EQ(bits_at(out, b, h, w, d), want(b, h, w, d)) << b << "," << h << "," << w << "," << d;
    });
  }
}

// An input (flat or crouton, padded like the output or not) into a padded crouton.
template <class TIn, class TOut, bool PadIn, class Run, class In, class Want>
void into_crouton(Run const& run, In const& in_code, Want const& want) {
  for (auto const& c : kCases) {
    SCOPED_TRACE(trace(c));
    PaddedCroutons pc;
    Tensors ts;
    TIn* in = nullptr;
    if constexpr (PadIn) {
      // Swaps the height and width pads and moves the depth pad by 13, so that input and output
      // elements lie at different offsets within their chunks. For the first case {0, 1, 2, 5}
      // becomes {0, 2, 1, 18}. A cast that copied the output's offset to the input would read
      // wrong elements.
      const Pads pin = {0, uint8_t(c.pad[2]), uint8_t(c.pad[1]), uint8_t((c.pad[3] + 13) % 32)};
      in = &pc.make<TIn>(c.dims, pin);
    } else {
      in = &ts.make<TIn>({c.dims[0], c.dims[1], c.dims[2], c.dims[3]});
    }
    auto& out = pc.make<TOut>(c.dims, c.pad);
    each(c.dims, [&](unsigned b, unsigned h, unsigned w, unsigned d) { set_bits(*in, b, h, w, d, in_code(b, h, w, d)); });
    // Taken after the output is made and before the cast runs, since this is the state the bytes
    // outside the elements must still have afterwards.
    const std::vector<uint8_t> before = PaddedCroutons::blocks_of(out);
    const std::vector<bool> own = PaddedCroutons::element_bytes(out, c.dims);
    ASSERT_EQ(int(run(out, *in)), 0);
    each(c.dims, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      ASSERT_EQ(bits_at(out, b, h, w, d), want(b, h, w, d)) << b << "," << h << "," << w << "," << d;
    });
    // Only outputs that start inside a chunk are bound to keep their neighbouring bytes. The case
    // with pad 32 starts on a boundary and is checked for its elements alone.
    if (c.pad[3] % 32 != 0) expect_neighbours_kept(out, before, own);
  }
}

TEST(CastCroutonDepthPads, HalfCroutonToSingle) {
  crouton_to_flat<F16CroutonTensor>(
      [](PlainFloatTensor& o, F16CroutonTensor const& x) {
        return cast_fp16_to_fp32_tile<F16CroutonTensor, PlainFloatTensor>(o, x);
      },
      half_code, [](unsigned b, unsigned h, unsigned w, unsigned d) { return single_of_half(half_code(b, h, w, d)); });
}

TEST(CastCroutonDepthPads, SingleToHalfCrouton) {
  // Each input is the exact single of a half, so the expected result is the original code and no
  // rounding rule enters.
  into_crouton<PlainFloatTensor, F16CroutonTensor, false>(
      [](F16CroutonTensor& o, PlainFloatTensor const& x) {
        return cast_fp32_to_fp16_crouton<PlainFloatTensor, F16CroutonTensor>(o, x);
      },
      [](unsigned b, unsigned h, unsigned w, unsigned d) { return single_of_half(half_code(b, h, w, d)); },
      [](unsigned b, unsigned h, unsigned w, unsigned d) { return uint32_t{half_code(b, h, w, d)}; });
}

TEST(CastCroutonDepthPads, Bool8CroutonToHalfCrouton) {
  // Gives zero where the weighted sum is divisible by 3 and otherwise a value from 1 to 255, which
  // fits the one-byte element. At d 1, with the rest 0, it yields 30 and expects 0x3C00, the half
  // for 1.0; at d 3 the sum is 21 and both are 0.
  auto flag = [](unsigned b, unsigned h, unsigned w, unsigned d) { return uint32_t((b + h * 3 + w * 5 + d * 7) % 3 == 0 ? 0 : (d * 29 + w) % 255 + 1); };
  into_crouton<QUint8CroutonTensor, F16CroutonTensor, true>(
      [](F16CroutonTensor& o, QUint8CroutonTensor const& x) {
        return cast_bool8_to_fp16_tile<QUint8CroutonTensor, F16CroutonTensor>(o, x);
      },
      flag, [&](unsigned b, unsigned h, unsigned w, unsigned d) { return flag(b, h, w, d) != 0 ? 0x3C00u : 0u; });
}

TEST(CastCroutonDepthPads, SingleToBf16Crouton) {
  into_crouton<PlainFloatTensor, BFloat16CroutonTensor, false>(
      [](BFloat16CroutonTensor& o, PlainFloatTensor const& x) {
        return cast_fp32_to_bf16_crouton<PlainFloatTensor, BFloat16CroutonTensor>(o, x);
      },
      [](unsigned b, unsigned h, unsigned w, unsigned d) { return uint32_t{bf16_code(b, h, w, d)} << 16; },
      [](unsigned b, unsigned h, unsigned w, unsigned d) { return uint32_t{bf16_code(b, h, w, d)}; });
}

TEST(CastCroutonDepthPads, Bf16CroutonToSingle) {
  crouton_to_flat<BFloat16CroutonTensor>(
      [](PlainFloatTensor& o, BFloat16CroutonTensor const& x) {
        return cast_bf16_to_fp32_tile<BFloat16CroutonTensor, PlainFloatTensor>(o, x);
      },
      bf16_code, [](unsigned b, unsigned h, unsigned w, unsigned d) { return uint32_t{bf16_code(b, h, w, d)} << 16; });
}

}  // namespace cast_depth_pad_test
}  // namespace ops_int_test
