// Quantize from half precision: every half-precision value through the flat
// forms against the one-rounding 16-bit rule and the 8-bit float kernel, the
// listed edge cases on every path, the crouton block walks and the tile
// fallbacks equal on the same operands, and each signature through the
// interface.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "conversion_kernels.h"
#include "engine/tensor/tensor_types.h"
#include "float16.h"
#include "ops/quant/quantize_fp16.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"

namespace ops_int_test {
namespace quantize_fp16_test {
namespace {

// Feeds half-precision inputs to the 16-bit and 8-bit quantizers and compares each code read back
// with a scalar reference computed from the same element. The 16-bit reference adds offset plus
// one half in a fused step and truncates; the 8-bit one calls the float kernel for a single
// element. Direct calls work on tensors from an operand pool, the padded cases place croutons at
// chosen pads, and the last test runs named ops in a graph. Inputs are written before a quantizer
// runs, and the padded cases also snapshot the output blocks before the call.
uint16_t rule16(float x, float r, int32_t z) {
  const float v = std::fmaf(x, r, static_cast<float>(z) + 0.5f);
  // Written as a negated comparison so that NaN, which compares false with everything, yields 0
  // together with zero and negative sums. For x = -0.5, r = 1, z = 0 the sum is exactly 0 and the
  // code is 0.
  if (!(v > 0.0f)) return 0;
  // The clamp has to come before the cast, because converting a float outside the integer's range
  // is undefined. In range, truncation finishes the rounding: 2.5 at r = 1, z = 0 sums to 3.0 and
  // gives 3.
  return v >= 65535.0f ? 65535 : static_cast<uint16_t>(std::trunc(v));
}
// Uses the float kernel as the 8-bit reference, so agreement means the half path matches that
// kernel. Its rounding is not that of rule16: 0.496 at step 1 with offset 10 gives 11 here and 10
// there.
uint8_t rule8(float x, float r, int32_t z) {
  uint8_t q;
  quantize_sf_to_u8(&q, r, z, &x, 1);
  return q;
}
uint16_t half_bits(float f) { return Float16(f).bits(); }

TEST(QuantizeFp16Flat, EveryHalfValueOnBothFlatForms) {
  Tensors ts;
  auto& in = ts.make<PlainFloat16Tensor>({1, 1, 256, 256});
  auto* h = static_cast<uint16_t*>(in.raw_data());
  // The index is the bit pattern itself, so the 256 x 256 input holds each of the 65536 halves
  // once, with subnormals, both infinities and the NaNs among them.
  for (uint32_t i = 0; i < 65536; ++i) h[i] = static_cast<uint16_t>(i);
  for (auto [z, s] : {std::pair{0, 1.0f}, {32768, 0.01f}, {7, 3.0f}, {100, 0.5f}, {1, 0.3f}, {65535, 1e-3f},
                      {12345, 7.77e-5f}, {0, 1.0f / 3.0f}, {40000, 2.5e4f}}) {
    auto& o16 = ts.make<QuantUint16Tensor>({1, 1, 256, 256}, z, s);
    // The 8-bit output takes the offset modulo 256 to stay in its code range: 12345 becomes 57 and
    // 65535 becomes 255. The reference below must be given the same reduced offset.
    auto& o8 = ts.make<QuantUint8Tensor>({1, 1, 256, 256}, z % 256, s);
    ASSERT_EQ(quantize_hf_to_u16_flat(o16, in), 0);
    ASSERT_EQ(quantize_hf_to_u8_flat(o8, in), 0);
    // The reciprocals are read from the tensors rather than recomputed as 1 / s, so the reference
    // multiplies by the value the tensor reports and a last-bit difference cannot move a code.
    const float r16 = o16.interface_scale_recip(), r8 = o8.interface_scale_recip();
    for (uint32_t i = 0; i < 65536; ++i) {
      const float x = static_cast<float>(Float16::from_bits(static_cast<uint16_t>(i)));
      ASSERT_EQ(static_cast<uint16_t const*>(o16.raw_data())[i], rule16(x, r16, z)) << i << " z " << z;
      ASSERT_EQ(static_cast<uint8_t const*>(o8.raw_data())[i], rule8(x, r8, z % 256)) << i << " z " << z;
    }
  }
}

TEST(QuantizeFp16Flat, TheListedEdgesAndA130ElementTail) {
  Tensors ts;
  struct Case {
    float x, step;
    int32_t z;
    uint16_t want16;
    uint8_t want8;
  };
  // 60000 at step 0.5 is 120000 steps and saturates both widths. 0.496 separates the two rules:
  // 10.5 + 0.496 truncates to 10, while the 8-bit kernel first rounds to 32/64 and then takes the
  // half upward to 11.
  for (Case c : std::vector<Case>{{60000.0f, 0.5f, 0, 65535, 255},
                                  {-60000.0f, 0.5f, 0, 0, 0},
                                  {2.5f, 1.0f, 0, 3, 3},
                                  {-0.5f, 1.0f, 0, 0, 0},
                                  {0.496f, 1.0f, 10, 10, 11}}) {
    // 130 elements leave two beyond a multiple of 128, so the end of the row is checked as well as
    // its body.
    auto& in = ts.make<PlainFloat16Tensor>({1, 1, 1, 130});
    for (unsigned i = 0; i < 130; ++i) static_cast<uint16_t*>(in.raw_data())[i] = half_bits(c.x);
    auto& o16 = ts.make<QuantUint16Tensor>({1, 1, 1, 130}, c.z, c.step);
    auto& o8 = ts.make<QuantUint8Tensor>({1, 1, 1, 130}, c.z, c.step);
    ASSERT_EQ(quantize_hf_to_u16_flat(o16, in), 0);
    ASSERT_EQ(quantize_hf_to_u8_flat(o8, in), 0);
    for (unsigned i = 0; i < 130; ++i) {
      ASSERT_EQ(static_cast<uint16_t const*>(o16.raw_data())[i], c.want16) << c.x << " " << i;
      ASSERT_EQ(static_cast<uint8_t const*>(o8.raw_data())[i], c.want8) << c.x << " " << i;
    }
    // Nothing past the 130 elements of the 8-bit output but its own storage.
    EXPECT_EQ(after_storage(o8)[0], kCanary);
  }
}

// A half-precision crouton tensor of dims d with every block filled with noise.
F16CroutonTensor& noise_crouton(Tensors& ts, std::vector<uint32_t> d, unsigned seed) {
  auto& t = ts.make<F16CroutonTensor>(d);
  std::mt19937 rng(seed);
  void** tab = t.blocktab_ptr();
  for (unsigned b = 0; b < t.blocktab_len(); ++b)
    for (unsigned k = 0; k < 1024; ++k) {
      // Gives multiples of 1/64 from -312.5 to 312.5. Larger ones do not fit a half exactly and
      // are rounded by half_bits (halves between 256 and 512 are 0.25 apart), so the tests read
      // the stored half back instead of recomputing this value.
      const float v = static_cast<float>(static_cast<int>(rng() % 40001) - 20000) / 64.0f;
      static_cast<uint16_t*>(tab[b])[k] = half_bits(v);
    }
  return t;
}

TEST(QuantizeFp16Crouton, BlockWalksAndFallbacksAgreeWithTheRules) {
  Tensors ts;
  // The first shape is made of whole 32-channel chunks; 2x9x5x33 leaves a remainder in height,
  // width and depth, and 1x3x12x40 leaves one in depth.
  for (std::vector<uint32_t> d : {std::vector<uint32_t>{1, 8, 8, 64}, {2, 9, 5, 33}, {1, 3, 12, 40}}) {
    auto& in = noise_crouton(ts, d, d[2]);
    for (auto [z, s] : {std::pair{0, 1.0f}, {128, 0.25f}, {30000, 0.01f}}) {
      auto& a16 = ts.make<QUint16CroutonTensor>(d, z, s);
      auto& b16 = ts.make<QUint16CroutonTensor>(d, z, s);
      auto& a8 = ts.make<QUint8CroutonTensor>(d, z % 256, s);
      auto& b8 = ts.make<QUint8CroutonTensor>(d, z % 256, s);
      ASSERT_EQ(quantize_hf_to_u16_crouton(a16, in), 0);
      ASSERT_EQ(quant_uint16_fp16_op_fallback(b16, in), 0);
      ASSERT_EQ(quantize_hf_to_u8_crouton(a8, in), 0);
      ASSERT_EQ(quant_uint8_fp16_op_fallback(b8, in), 0);
      const float r = 1.0f / s;
      for (unsigned n = 0; n < d[0]; ++n)
        for (unsigned y = 0; y < d[1]; ++y)
          for (unsigned x = 0; x < d[2]; ++x)
            for (unsigned c = 0; c < d[3]; ++c) {
              // The fallback codes are compared with the block walk's codes, which the line before
              // each comparison has checked against the rule, so both paths end up tied to the
              // reference.
              const float v = static_cast<float>(at(in, n, y, x, c));
              ASSERT_EQ(at(a16, n, y, x, c), rule16(v, r, z)) << n << y << x << c;
              ASSERT_EQ(at(b16, n, y, x, c), at(a16, n, y, x, c));
              ASSERT_EQ(at(a8, n, y, x, c), rule8(v, r, z % 256)) << n << " " << y << " " << x << " " << c;
              ASSERT_EQ(at(b8, n, y, x, c), at(a8, n, y, x, c));
            }
      // The direct 16-bit form converts every block, padding included.
      void** ti = in.blocktab_ptr();
      void** to = a16.blocktab_ptr();
      for (unsigned j = 0; j < in.blocktab_len(); ++j)
        for (unsigned k = 0; k < 1024; ++k) {
          // Slot k of input block j is matched with slot k of output block j. That pairing relies
          // on both tensors having the same dims and 16-bit elements, so that their block tables
          // correspond.
          const float v = static_cast<float>(Float16::from_bits(static_cast<uint16_t const*>(ti[j])[k]));
          ASSERT_EQ(static_cast<uint16_t const*>(to[j])[k], rule16(v, r, z));
        }
    }
  }
}

// The tile fallbacks over croutons whose depth starts inside a 32-channel
// chunk (or a whole chunk in): each code from its own half-precision
// element, and an output starting inside a chunk keeps every byte that is not
// one of its elements.
template <class TO>
void quantize_fp16_padded_case(std::array<uint32_t, 4> d, std::array<uint8_t, 4> pin, std::array<uint8_t, 4> pout) {
  using E = typename TO::element_type;
  PaddedCroutons pc;
  // With step 0.25 the inputs span about 1250 steps either way. Offset 30000 keeps the 16-bit
  // codes between 28750 and 31250, while offset 128 makes the 8-bit codes saturate for inputs
  // below -32 or above 31.75.
  const int32_t z = sizeof(E) == 2 ? 30000 : 128;
  const float step = 0.25f;
  auto& in = pc.make<F16CroutonTensor>(d, pin);
  auto& out = pc.make<TO>(d, pout, z, step);
  std::mt19937 rng(d[2] + pin[3]);
  std::vector<float> v;
  for (unsigned n = 0; n < d[0]; ++n)
    for (unsigned y = 0; y < d[1]; ++y)
      for (unsigned x = 0; x < d[2]; ++x)
        for (unsigned c = 0; c < d[3]; ++c) {
          // The value the half holds.
          const Float16 hv = Float16::from_bits(half_bits(static_cast<float>(static_cast<int>(rng() % 40001) - 20000) / 64.0f));
          at(in, n, y, x, c) = hv;
          // Values are appended in batch, height, width, depth order; the checking loop further
          // down advances its index in the same nesting, so the two must be changed together.
          v.push_back(static_cast<float>(hv));
        }
  // The snapshot has to be taken before the fallback runs, since it is the reference for the bytes
  // that must survive.
  const std::vector<uint8_t> before = PaddedCroutons::blocks_of(out);
  std::vector<bool> own(before.size(), false);
  for (unsigned n = 0; n < d[0]; ++n)
    for (unsigned y = 0; y < d[1]; ++y)
      for (unsigned x = 0; x < d[2]; ++x)
        for (unsigned c = 0; c < d[3]; ++c) {
          auto const* q = reinterpret_cast<uint8_t const*>(&at(out, n, y, x, c));
          // Finds the block holding the element by address and marks its bytes at block index
          // times 2048 plus offset. A 16-bit element at byte 10 of block 3 marks bytes 6154 and
          // 6155. The loop does not stop at a match, so a block listed twice in the table is
          // marked in both places.
          for (unsigned k = 0; k < out.blocktab_len(); ++k) {
            auto const* blk = static_cast<uint8_t const*>(out.blocktab_ptr()[k]);
            if (q >= blk && q < blk + 2048)
              for (unsigned i = 0; i < sizeof(E); ++i) own[size_t{k} * 2048 + size_t(q - blk) + i] = true;
          }
        }
  // The branch is chosen at compile time because each fallback takes its own output type. A failed
  // assertion returns from this helper alone, so the caller still goes on to its next case.
  if constexpr (sizeof(E) == 2) {
    ASSERT_EQ(quant_uint16_fp16_op_fallback(out, in), 0);
  } else {
    ASSERT_EQ(quant_uint8_fp16_op_fallback(out, in), 0);
  }
  size_t i = 0;
  for (unsigned n = 0; n < d[0]; ++n)
    for (unsigned y = 0; y < d[1]; ++y)
      for (unsigned x = 0; x < d[2]; ++x)
        for (unsigned c = 0; c < d[3]; ++c, ++i) {
          const E want = sizeof(E) == 2 ? E(rule16(v[i], 1.0f / step, z)) : E(rule8(v[i], 1.0f / step, z));
          ASSERT_EQ(at(out, n, y, x, c), want) << n << "," << y << "," << x << "," << c;
        }
  // The byte comparison applies just to outputs that start inside a chunk; with an output depth
  // pad of 0 or 64 the case ends here.
  if (pout[3] % 32 == 0) return;
  const std::vector<uint8_t> after = PaddedCroutons::blocks_of(out);
  for (size_t k = 0; k < after.size(); ++k) {
    if (!own[k]) {
      ASSERT_EQ(after[k], before[k]) << "byte " << k << " of the output's blocks";
    }
  }
}

// The depth pads make input and output cross chunk borders at different channels. In the second
// case the 20 channels fill 0 to 19 of one input chunk but 17 to 36 of the output, which spans two
// chunks.
TEST(QuantizeFp16Crouton, TheFallbacksOnDepthPadsInsideAChunk) {
  struct Case {
    std::array<uint32_t, 4> dims;
    std::array<uint8_t, 4> pin, pout;
  } cases[] = {
      {{1, 3, 5, 40}, {0, 1, 2, 5}, {0, 0, 1, 9}},
      {{1, 9, 6, 20}, {0, 0, 0, 0}, {0, 2, 0, 17}},
      {{2, 4, 7, 33}, {0, 3, 1, 30}, {0, 0, 0, 0}},
      {{1, 2, 2, 7}, {0, 0, 0, 32}, {0, 0, 0, 64}},
  };
  for (auto const& c : cases) {
    // The pads are bytes, so they are cast to int to print as numbers instead of characters.
    SCOPED_TRACE(::testing::Message() << "pads " << int(c.pin[3]) << "/" << int(c.pout[3]));
    quantize_fp16_padded_case<QUint16CroutonTensor>(c.dims, c.pin, c.pout);
    quantize_fp16_padded_case<QUint8CroutonTensor>(c.dims, c.pin, c.pout);
  }
}

TEST(QuantizeFp16Crouton, TheEdgesOnTheCroutonPaths) {
  Tensors ts;
  const std::vector<uint32_t> d = {1, 1, 5, 32};  // width 5: the fallback's second tile is columns 4 to 7
  auto& in = ts.make<F16CroutonTensor>(d);
  const float xs[5] = {60000.0f, -60000.0f, 2.5f, -0.5f, 0.496f};
  // All 32 channels of a column hold the same value, which lets the checks below look at channel 0
  // for the block forms and channel 31 for the fallbacks.
  for (unsigned w = 0; w < 5; ++w)
    for (unsigned c = 0; c < 32; ++c) at(in, 0, 0, w, c) = Float16(xs[w]);
  for (auto [z, s] : {std::pair{0, 0.5f}, {0, 1.0f}, {10, 1.0f}}) {
    auto& a16 = ts.make<QUint16CroutonTensor>(d, z, s);
    auto& b16 = ts.make<QUint16CroutonTensor>(d, z, s);
    auto& a8 = ts.make<QUint8CroutonTensor>(d, z, s);
    auto& b8 = ts.make<QUint8CroutonTensor>(d, z, s);
    ASSERT_EQ(quantize_hf_to_u16_crouton(a16, in), 0);
    ASSERT_EQ(quant_uint16_fp16_op_fallback(b16, in), 0);
    ASSERT_EQ(quantize_hf_to_u8_crouton(a8, in), 0);
    ASSERT_EQ(quant_uint8_fp16_op_fallback(b8, in), 0);
    for (unsigned w = 0; w < 5; ++w) {
      // The rules get the float 0.496 although the input holds the nearest half, 0.49609375. Both
      // give the same codes at these steps and offsets; a new value in the list needs the same
      // property.
      const uint16_t want16 = rule16(xs[w], 1.0f / s, z);
      const uint8_t want8 = rule8(xs[w], 1.0f / s, z);
      EXPECT_EQ(at(a16, 0, 0, w, 0), want16);
      EXPECT_EQ(at(b16, 0, 0, w, 31), want16);
      EXPECT_EQ(at(a8, 0, 0, w, 0), want8);
      EXPECT_EQ(at(b8, 0, 0, w, 31), want8);
    }
  }
  // Literal results pin the references themselves, since the loop above would not notice a rule
  // and a quantizer that were wrong in the same way.
  EXPECT_EQ(rule16(60000.0f, 2.0f, 0), 65535);
  EXPECT_EQ(rule8(60000.0f, 2.0f, 0), 255);
  EXPECT_EQ(rule16(2.5f, 1.0f, 0), 3);
  EXPECT_EQ(rule8(2.5f, 1.0f, 0), 3);
  EXPECT_EQ(rule8(0.496f, 1.0f, 10), 11);
}

TEST(QuantizeFp16Graphs, EachSignatureThroughTheInterface) {
  OpRunner runner;
  for (std::string u : {"f", "c"}) {
    for (bool vtcm : {false, true}) {
      const std::string in_tag = vtcm ? upper(u + "e") : u + "e";
      OpTensor in = tensor_of(in_tag, {1, 9, 6, 35}, 3);
      for (uint32_t k = 0; k < in.count(); ++k) {
        // Yields eighths from -50 to 74.5, which a half holds exactly. At step 0.25 that is -200
        // to 298 steps: codes 800 to 1298 with offset 1000, and saturation at both ends for the
        // 8-bit output with offset 100.
        const uint16_t b = half_bits(static_cast<float>(static_cast<int>(k % 997) - 400) / 8.0f);
        std::memcpy(&in.elements[2 * k], &b, 2);
      }
      in.constant = is_crouton(in_tag);
      for (std::string o : {"H", "B"}) {
        const std::string out_tag = (vtcm ? upper(u) : u) + o;
        OpTensor out = out_of(out_tag, in.dims, o == "H" ? 1000 : 100, 0.25f);
        std::vector<std::string> names = {"Quantize"};
        // The fallback is requested by name for the crouton layout alone; the flat layout runs
        // just the plain op.
        if (u == "c") names.push_back("Quantize_fallback");
        for (auto const& name : names) {
          auto r = runner.run(name + "@" + out_tag + "." + in_tag, {in}, out);
          ASSERT_EQ(r.load, 0) << name << " " << out_tag << " " << in_tag;
          ASSERT_EQ(r.status, 0);
          // The same k indexes input and result whatever the layout, because both element lists
          // are in logical order. Halves are copied out with memcpy as the lists hold bytes.
          for (uint32_t k = 0; k < in.count(); ++k) {
            uint16_t b;
            std::memcpy(&b, &in.elements[2 * k], 2);
            const float x = static_cast<float>(Float16::from_bits(b));
            if (o == "H") {
              uint16_t y;
              std::memcpy(&y, &r.elements[2 * k], 2);
              ASSERT_EQ(y, rule16(x, 4.0f, 1000)) << name << " " << out_tag << " " << k;
            } else {
              ASSERT_EQ(r.elements[k], rule8(x, 4.0f, 100)) << name << " " << out_tag << " " << k;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quantize_fp16_test
}  // namespace ops_int_test
