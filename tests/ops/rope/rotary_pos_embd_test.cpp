// The self-scaling 16-bit crouton rotation: bit-exact against a model of
// its fixed-point steps and close to the real rotation, depths below and off
// the 64 grid, neutral tables, independent batches, scales of 1/16 and more,
// the log lines, and both placements through the exported interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Calls the rotation kernel directly on small quantized tensors and compares the stored codes with
// expectations worked out in 64-bit integers. For the bit-exact test, fixed_of turns the combined
// scale into a multiplier word and a shift, and model applies them to one output code at a time.
// Other tests need no model, because their inputs give exact results or because two kernel calls
// must agree. The last test takes the direct call's output as the reference for the registered op.
// Output tensors are often filled with random codes first, so an element left unwritten shows up
// as a mismatch.
template <class T>
GraphStatus apply_rope_impl(T& out, T const& in, T const& cos, T const& sin);

namespace ops_int_test {
namespace rotary_pos_embd_test {
namespace {

using CH = QUint16CroutonTensor;

// Works in 64 bits so that callers can form a sum or product past the 32-bit range first and
// saturate it afterwards.
int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// A positive scale split so that scale = word / 2^30 * 2^(-5 - shift), with word in [2^30, 2^31).
// A scale of 1/32 therefore has shift 0, and larger scales have negative shifts.
struct Fixed {
  uint32_t word;
  int32_t shift;
};

Fixed fixed_of(float scale) {
  uint32_t bits;
  std::memcpy(&bits, &scale, 4);
  // The 23 fraction bits move up to sit below bit 30, which stands for the implicit leading one.
  // The sign bit is dropped, so the scale must be positive and normal. For 0.25 the biased
  // exponent is 125, giving word 0x40000000 and shift -3.
  return {0x40000000u | ((bits & 0x7FFFFF) << 7), 122 - static_cast<int32_t>(bits >> 23 & 0xFF)};
}

// One rotated code: n = t0 (v0 - zx) -/+ t1 (v1 - zx) carried as n/4 through
// two truncating halvings, the high word of the product with the scale word,
// the shift (left, saturating, when negative), then the output offset.
int64_t model(int64_t t0, int64_t v0, int64_t t1, int64_t v1, int64_t zx, bool sub, Fixed f, int64_t zo) {
  // Each product is halved before the sum, and this loses bits that halving the sum would keep:
  // products 3 and 1 become 1 and 0, their sum 1 halves to 0, while (3 + 1) / 4 is 1. Right shifts
  // of negative values round toward minus infinity. Merging the shifts would break bit-exactness.
  const int64_t a = (t0 * (v0 - zx)) >> 1, b = (t1 * (v1 - zx)) >> 1;
  const int64_t n4 = ((sub ? a - b : a + b)) >> 1;
  // Taking n/4 times the word and dropping 32 bits leaves n * (word / 2^30) / 16. After the shift
  // below, v is twice the scaled result, and the spare bit is used for rounding.
  int64_t v = (n4 * int64_t{f.word}) >> 32;
  // The right shift is capped at 63 because shifting a 64-bit value by 64 or more is undefined,
  // and a tiny scale can ask for up to 122. A negative shift multiplies instead, then saturates to
  // 32 bits.
  if (f.shift >= 0)
    v >>= std::min(f.shift, 63);
  else
    v = clamp(v * (int64_t{1} << -f.shift), INT32_MIN, INT32_MAX);
  // The offset is doubled to match v, and adding 1 before halving rounds halves up: v = -3 with zo
  // = 10 gives (17 + 1) >> 1 = 9 for the exact 8.5.
  return clamp((clamp(v + 2 * zo, INT32_MIN, INT32_MAX) + 1) >> 1, 0, 65535);
}

template <class T>
std::vector<int64_t> codes_of(T& t) {
  // Codes come out in the visiting order of for_each_element. The bit-exact test indexes its
  // expectations as b, h, w, c with c fastest, so the two orders must agree.
  std::vector<int64_t> v;
  trisk::ops_int::for_each_element(trisk::ops_int::dims_of(t),
                                   [&](unsigned b, unsigned h, unsigned w, unsigned c) { v.push_back(at(t, b, h, w, c)); });
  return v;
}

// Draws codes from [lo, lo + span). The end must not pass 65536 or the cast wraps, and span must
// not be 0. A span of 1 writes the constant lo. The generator is shared between calls, so
// reordering fills changes the test data.
void fill(CH& t, std::mt19937& g, uint32_t lo, uint32_t span) {
  trisk::ops_int::for_each_element(trisk::ops_int::dims_of(t), [&](unsigned b, unsigned h, unsigned w, unsigned c) {
    at(t, b, h, w, c) = static_cast<uint16_t>(lo + g() % span);
  });
}

// Quantization of one run: steps of the input, of both tables and of the output, then the zero
// offsets of input and output. The table offset is not listed because the test fixes it at 32768.
struct Case {
  std::vector<uint32_t> dims;
  float step_in, step_cos, step_out;
  int32_t zx, zo;
};

// The effective scale is step_in * step_cos / step_out. In the first row that is 0.75 / 32768, or
// about 1.5 * 2^-16, so the exponent is 111 and the shift 11. The rows cover right shifts, left
// shifts and saturation. The test refers to the last row by index, so new rows belong before it
// only if that check is updated.
const std::vector<Case> kCases = {
    {{1, 3, 5, 64}, 0.0015f, 1.0f / 32768, 0.002f, 30000, 31000},   // one block pair
    {{2, 9, 6, 128}, 0.001f, 1.0f / 32768, 0.0011f, 20000, 40000},  // two batches, two pairs, partial blocks
    {{1, 2, 3, 192}, 0.5f, 1.0f / 4096, 0.01f, 32768, 32768},       // scale about 1/82: shift 2
    {{1, 2, 4, 64}, 0.25f, 1.0f, 2.0f, 32000, 33000},               // scale 1/8: shift -2
    {{1, 1, 4, 64}, 1.0f, 1.0f, 0.0625f, 32768, 1000},              // scale 16: shift -9, saturating
};

TEST(ApplyRope, BitExactAgainstTheFixedPointSteps) {
  for (size_t ci = 0; ci < kCases.size(); ++ci) {
    auto const& c = kCases[ci];
    Tensors ts;
    std::mt19937 g(static_cast<uint32_t>(ci + 1));
    auto& out = ts.make<CH>(c.dims, c.zo, c.step_out);
    auto& in = ts.make<CH>(c.dims, c.zx, c.step_in);
    // Tables have half the depth, since one cosine and one sine serve the pair of channels k and k
    // + half.
    const std::vector<uint32_t> td = {c.dims[0], c.dims[1], c.dims[2], c.dims[3] / 2};
    auto& cos = ts.make<CH>(td, 32768, c.step_cos);
    auto& sin = ts.make<CH>(td, 32768, c.step_cos);
    fill(in, g, 0, 65536);
    fill(out, g, 0, 65536);
    fill(cos, g, 0, 65536);
    fill(sin, g, 0, 65536);
    // Built from the output's stored reciprocal rather than by dividing by step_out: a difference
    // in the last float bit would change the word and could change codes.
    const float scale = c.step_in * c.step_cos * out.interface_scale_recip();
    const Fixed f = fixed_of(scale);
    std::vector<int64_t> want(codes_of(out).size());
    const unsigned B = c.dims[0], H = c.dims[1], W = c.dims[2], D = c.dims[3], half = D / 2;
    size_t close = 0, inside = 0;
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w) {
          int64_t* o = &want[((size_t{b} * H + h) * W + w) * D];
          for (unsigned k = 0; k < half; ++k) {
            const int64_t x = at(in, b, h, w, k), y = at(in, b, h, w, k + half);
            const int64_t kc = int64_t{at(cos, b, h, w, k)} - 32768, ks = int64_t{at(sin, b, h, w, k)} - 32768;
            o[k] = model(kc, x, ks, y, c.zx, true, f, c.zo);
            o[k + half] = model(ks, x, kc, y, c.zx, false, f, c.zo);
            // The unrounded rotation for the first half of the channels. It checks the model
            // itself, while the kernel is held to the model by the exact comparison below.
            const double real = scale * double(kc * (x - c.zx) - ks * (y - c.zx)) + c.zo;
            inside += real > 0 && real < 65535;
            // Results outside the code range saturate and cannot be compared with the real value.
            // The tolerance grows as the shift falls, because a left shift magnifies the
            // truncation already done: shift 2 allows 1 + 4 codes, shift -2 allows 1 + 64.
            if (real > 0 && real < 65535) close += std::fabs(o[k] - real) <= 1.0 + std::ldexp(1.0, 4 - f.shift);
          }
        }
    ASSERT_EQ((apply_rope_impl<CH>(out, in, cos, sin)), 0);
    ASSERT_EQ(codes_of(out), want) << "case " << ci;
    // The last case is left out: with shift -9 one truncated step is worth 512 in doubled units,
    // or 256 codes, and most results saturate.
    if (ci < 4) {
      EXPECT_GT(inside, 0u) << ci;
      EXPECT_GE(close * 10, inside * 9) << ci;
    }
  }
}

// A scale above 1/16 (shift -3): a rotation whose n is a multiple of 16 is
// exact; the shift goes left rather than by a huge unsigned count.
TEST(ApplyRope, AScaleAboveOneSixteenthIsExact) {
  Tensors ts;
  const std::vector<uint32_t> dims = {1, 1, 1, 64};
  auto& out = ts.make<CH>(dims, 30000, 4.0f);
  auto& in = ts.make<CH>(dims, 32768, 1.0f);
  auto& cos = ts.make<CH>({1, 1, 1, 32}, 32768, 1.0f);
  auto& sin = ts.make<CH>({1, 1, 1, 32}, 32768, 1.0f);
  // Guards the premise of the test, so that a change of steps cannot quietly move it to another
  // shift.
  ASSERT_EQ(fixed_of(0.25f).shift, -3);
  for (unsigned k = 0; k < 32; ++k) {
    at(in, 0, 0, 0, k) = static_cast<uint16_t>(32768 + 16 * k);       // x - zx = 16k
    at(in, 0, 0, 0, k + 32) = static_cast<uint16_t>(32768 - 32 * k);  // y - zx = -32k
    at(cos, 0, 0, 0, k) = static_cast<uint16_t>(32768 + 3);
    at(sin, 0, 0, 0, k) = static_cast<uint16_t>(32768 - 5);
  }
  ASSERT_EQ((apply_rope_impl<CH>(out, in, cos, sin)), 0);
  for (int k = 0; k < 32; ++k) {
    // x' = 0.25 (3 * 16k - (-5)(-32k)) + zo, y' = 0.25 ((-5) 16k + 3 (-32k)) + zo.
    EXPECT_EQ(at(out, 0, 0, 0, k), 30000 + (48 * k - 160 * k) / 4) << k;
    // At k = 31 the sum is -176 * 31 = -5456, a quarter of which is -1364, giving 28636. The
    // values stay inside the 16-bit range, so saturation cannot hide an error.
    EXPECT_EQ(at(out, 0, 0, 0, k + 32), 30000 + (-80 * k - 96 * k) / 4) << k;
  }
}

// Neutral tables give zo; D 32 writes nothing; a depth off the 64 grid is
// refused with nothing written.
TEST(ApplyRope, NeutralTablesShortAndOddDepths) {
  struct D {
    unsigned depth;
    int status;
    bool written;
  };
  // Depths 0 and 32 return success yet leave the output alone, unlike 96 and 160, which return 255
  // and log an error.
  for (D c : {D{64, 0, true}, D{128, 0, true}, D{32, 0, false}, D{0, 0, false}, D{96, 255, false}, D{160, 255, false}}) {
    Tensors ts;
    std::mt19937 g(c.depth);
    const std::vector<uint32_t> dims = {2, 3, 5, c.depth};
    auto& out = ts.make<CH>(dims, 12345, 0.01f);
    auto& in = ts.make<CH>(dims, 100, 0.02f);
    // The table depth is kept at 1 or more, so the depth 0 case still builds tables that are not
    // empty.
    auto& cos = ts.make<CH>({2, 3, 5, std::max(c.depth / 2, 1u)}, 32768, 0.5f);
    auto& sin = ts.make<CH>({2, 3, 5, std::max(c.depth / 2, 1u)}, 32768, 0.5f);
    fill(in, g, 0, 65536);
    fill(out, g, 0, 65536);
    // Codes equal to the table offset mean a coefficient of 0, so the sum vanishes for any input
    // and the result is (2 * 12345 + 1) >> 1 = 12345.
    fill(cos, g, 32768, 1);
    fill(sin, g, 32768, 1);
    const auto before = codes_of(out);
    zp_test::LogCapture log;
    ASSERT_EQ((apply_rope_impl<CH>(out, in, cos, sin)), c.status) << c.depth;
    if (c.written) {
      for (int64_t v : codes_of(out)) ASSERT_EQ(v, 12345) << c.depth;
    } else {
      EXPECT_EQ(codes_of(out), before) << c.depth;
    }
    if (c.status) {
      EXPECT_TRUE(log.contains("::ERROR:Apply_RoPE: depth")) << c.depth;
    }
  }
  // Tables short of the input's batches are refused.
  Tensors ts;
  auto& out = ts.make<CH>({2, 1, 1, 64}, 5);
  auto& in = ts.make<CH>({2, 1, 1, 64}, 5);
  auto& tab = ts.make<CH>({1, 1, 1, 32}, 5);
  const auto before = codes_of(out);
  EXPECT_EQ((apply_rope_impl<CH>(out, in, tab, tab)), 255);
  EXPECT_EQ(codes_of(out), before);
}

// Batch 1 with its own tables equals a one-batch call on batch 1's data.
TEST(ApplyRope, BatchesAreIndependent) {
  Tensors ts;
  std::mt19937 g(21);
  const std::vector<uint32_t> dims = {2, 9, 5, 64};
  auto& out = ts.make<CH>(dims, 31000, 0.002f);
  auto& in = ts.make<CH>(dims, 30000, 0.0015f);
  auto& cos = ts.make<CH>({2, 9, 5, 32}, 32768, 1.0f / 32768);
  auto& sin = ts.make<CH>({2, 9, 5, 32}, 32768, 1.0f / 32768);
  fill(in, g, 0, 65536);
  fill(cos, g, 0, 65536);
  fill(sin, g, 0, 65536);
  ASSERT_EQ((apply_rope_impl<CH>(out, in, cos, sin)), 0);
  // The one-batch tensors repeat the offsets and steps of the large ones. Otherwise the scale
  // would differ and the outputs could not be compared code for code.
  auto& out1 = ts.make<CH>({1, 9, 5, 64}, 31000, 0.002f);
  auto& in1 = ts.make<CH>({1, 9, 5, 64}, 30000, 0.0015f);
  auto& cos1 = ts.make<CH>({1, 9, 5, 32}, 32768, 1.0f / 32768);
  auto& sin1 = ts.make<CH>({1, 9, 5, 32}, 32768, 1.0f / 32768);
  for (unsigned h = 0; h < 9; ++h)
    for (unsigned w = 0; w < 5; ++w) {
      for (unsigned c = 0; c < 64; ++c) at(in1, 0, h, w, c) = at(in, 1, h, w, c);
      for (unsigned c = 0; c < 32; ++c) {
        at(cos1, 0, h, w, c) = at(cos, 1, h, w, c);
        at(sin1, 0, h, w, c) = at(sin, 1, h, w, c);
      }
    }
  ASSERT_EQ((apply_rope_impl<CH>(out1, in1, cos1, sin1)), 0);
  for (unsigned h = 0; h < 9; ++h)
    for (unsigned w = 0; w < 5; ++w)
      for (unsigned c = 0; c < 64; ++c) ASSERT_EQ(at(out, 1, h, w, c), at(out1, 0, h, w, c));
}

TEST(ApplyRope, LogLines) {
  Tensors ts;
  auto& out = ts.make<CH>({1, 2, 3, 64}, 0, 0.5f);
  auto& in = ts.make<CH>({1, 2, 3, 64}, 0, 0.25f);
  auto& cos = ts.make<CH>({1, 2, 3, 32}, 32768, 0.125f);
  zp_test::LogCapture log(11);
  // One table serves as both cosine and sine, since the expected lines show only shapes and the
  // scale. That scale is 0.25 * 0.125 / 0.5 = 0.0625, and its shift is 122 - 123 = -1.
  ASSERT_EQ((apply_rope_impl<CH>(out, in, cos, cos)), 0);
  EXPECT_TRUE(log.contains("rotary_pos_embd:342:apply_rope_impl call => out_b = 1, out_h = 2, out_w = 3, out_d = 64\n"));
  // 0.0625: exponent 123, fraction 0.
  EXPECT_TRUE(log.contains("rotary_pos_embd:402:apply_rope_impl SARN SOC (scale corrected) -> scale_f = 0.062500, "
                           "scale_w = 0x40000000, shift = -1, (d_half = 32)\n"));
}

TEST(ApplyRope, SignaturesAndBothPlacementsThroughTheInterface) {
  // Registration comes before the walk over the op files and before the runner looks up the ops by
  // name.
  trisk::register_builtin_ops();
  std::set<std::string> seen;
  for (auto const& gf : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = gf.record();
    if (std::string(rec->short_path, rec->short_path_len) != "rope/rotary_pos_embd.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      seen.insert(rec->sigs + rec->impls[i].sig_off);
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFFF, 0x62u);
      EXPECT_EQ(rec->impls[i].flag, 0);
      EXPECT_EQ(std::string(rec->names + rec->impls[i].name_off), "q::Apply_RoPE.Sarn");
    }
  }
  // Comparing whole sets catches a missing signature as well as an extra one. It also fails if no
  // record has the expected path, when the checks inside the loop would never run.
  EXPECT_EQ(seen, (std::set<std::string>{"Apply_RoPE.Sarn@cH*4", "Apply_RoPE.Sarn@CH*4"}));

  Tensors ts;
  std::mt19937 g(4);
  const std::vector<uint32_t> dims = {2, 9, 5, 128}, td = {2, 9, 5, 64};
  auto& out = ts.make<CH>(dims, 31000, 0.002f);
  auto& in = ts.make<CH>(dims, 30000, 0.0015f);
  auto& cos = ts.make<CH>(td, 32768, 1.0f / 32768);
  auto& sin = ts.make<CH>(td, 32768, 1.0f / 32768);
  fill(in, g, 0, 65536);
  fill(cos, g, 0, 65536);
  fill(sin, g, 0, 65536);
  ASSERT_EQ((apply_rope_impl<CH>(out, in, cos, sin)), 0);
  // Narrows the 64-bit codes back to 16 bits before taking bytes, so that they match the element
  // width of the tensors.
  auto el = [](std::vector<int64_t> const& v) {
    std::vector<uint16_t> h(v.begin(), v.end());
    return bytes_of(h);
  };
  OpRunner runner;
  for (std::string tag : {"cH", "CH"}) {
    OpTensor i = tensor(tag, dims, el(codes_of(in)), 30000, 0.0015f);
    // Only the rotated input is padded, and with a nonzero fill, so padding taken for data would
    // disturb the result. The expected codes come from the direct call on unpadded tensors.
    i.pad = {0, 5, 1, 0};
    i.pad_fill = 0xA5;
    const OpTensor c = tensor(tag, td, el(codes_of(cos)), 32768, 1.0f / 32768);
    const OpTensor s = tensor(tag, td, el(codes_of(sin)), 32768, 1.0f / 32768);
    auto r = runner.run("Apply_RoPE.Sarn@" + tag + "*4", {i, c, s}, out_of(tag, dims, 31000, 0.002f));
    ASSERT_EQ(r.load, 0) << tag;
    ASSERT_EQ(r.status, 0) << tag;
    EXPECT_EQ(r.elements, el(codes_of(out))) << tag;
  }
}

}  // namespace
}  // namespace rotary_pos_embd_test
}  // namespace ops_int_test
