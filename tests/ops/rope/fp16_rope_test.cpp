// Float16 rotary position embedding: flat, crouton split and crouton
// interleaved ops as one-op graphs through the exported interface against a
// model written here (the four products rounded to half before the sum and
// difference on whole blocks of 64 pairs, one fused multiply-add per output
// elsewhere, the test's own rounding to half), the path lines they log,
// refused position ids, and the xrot/yrot coefficient packers bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

// Declared here and not through a header, so the parameter lists must stay identical to the
// definitions and the instantiations used below must exist; a mismatch shows up only at link time.
// V selects the instance, as described at Flat::model.
template <class TIO, class TTab, int V>
GraphStatus rope_sarn_impl_fp16(TIO& out, TIO const& in, TTab const& cos, TTab const& sin, Int32Tensor const& pos,
                                Int32Tensor const& flags, Int32Tensor const& rot);
template <class TO, class TT>
GraphStatus rope_fp16_coeff_pack_xrot_impl(TO& out, TT const& cos, TT const& sin);
template <class TO, class TT>
GraphStatus rope_fp16_coeff_pack_yrot_impl(TO& out, TT const& cos, TT const& sin);

namespace ops_int_test {
namespace fp16_rope_test {
namespace {

using namespace fp16_values;

float f16(uint16_t h) { return float(value16(h)); }
// Widening a float to double is exact, so the only rounding happens inside round16.
uint16_t r16(float v) { return round16(double(v)); }
// A product of halves rounded to half (exact in single precision first).
float rp(float a, float b) { return f16(r16(a * b)); }

// Yields bit patterns 0x3000 to 0x3FFF with a random sign: magnitudes from 0.125 to just under 2.
// Zeros, subnormals, infinities and NaNs never occur, and a sum of two products stays below 8, so
// the rotation can't overflow a half. The same seed gives the same values again.
std::vector<uint16_t> moderate(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = uint16_t(0x3000 + rng() % 0x1000) | uint16_t((rng() & 1) << 15);
  return v;
}

// One flat-layout case: the input, the tables and ids, plus the model that computes the expected
// output from them. Bit 0 of flags asks for position ids and bit 1 for interleaved pairs. The
// tables have one row per position and one column per pair.
struct Flat {
  Dims d;
  uint32_t R, flags, rows;
  std::vector<uint16_t> x, cos, sin;
  std::vector<int32_t> ids;  // (b, s), B x S
  Flat(Dims dd, uint32_t r, uint32_t fl, uint32_t tab_rows, uint32_t seed) : d(dd), R(r), flags(fl), rows(tab_rows) {
    x = moderate(count(d), seed);
    cos = moderate(rows * tw(), seed + 1);
    sin = moderate(rows * tw(), seed + 2);
    std::mt19937 rng(seed + 3);
    // Each id is below rows and so names an existing table row. Tests of refusals overwrite single
    // entries afterwards.
    for (uint32_t i = 0; i < d[0] * d[2]; ++i) ids.push_back(int32_t(rng() % rows));
  }
  // The division truncates, so R = 7 gives 3 columns and the seventh channel has no partner. The
  // minimum of 1 keeps the tables from being empty when R is below 2.
  uint32_t tw() const { return std::max(1u, R / 2); }
  // V: the instance (1 rotates large tensors by the sequence index).
  std::vector<uint16_t> model(int V) const {
    const uint32_t half = R / 2, B = d[0], H = d[1], S = d[2], D = d[3];
    // Tensors of at most 63 elements take the reference path, which honours the ids in both
    // instances and never rounds the products separately.
    const bool with_ids = (flags & 1) != 0, inter = (flags & 2) != 0, ref = count(d) <= 63;
    // Counts the pairs covered by whole blocks of 64. R = 190 gives 95 pairs, of which 64 use the
    // block arithmetic and 31 the fused form; R = 96 gives 48 pairs and no block at all.
    const uint32_t vec = ref ? 0 : half / 64 * 64;
    // Starting from the input means that channels outside the pairs pass through unchanged: for R
    // = 96 and D = 128 these are channels 96 to 127, for R = 7 everything from channel 6 on.
    std::vector<uint16_t> out = x;
    for (uint32_t b = 0; b < B; ++b)
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t s = 0; s < S; ++s) {
          // On large tensors instance 1 uses the sequence index even with the id flag set. The ids
          // are stored per batch and sequence step, so all H slices of a batch share them.
          const uint32_t p = with_ids && (ref || V == 0) ? uint32_t(ids[b * S + s]) : s;
          const uint32_t base = ((b * H + h) * S + s) * D;
          for (uint32_t i = 0; i < half; ++i) {
            // Pair 5 is channels 10 and 11 when interleaved. When split with R = 128 it is
            // channels 5 and 69.
            const uint32_t j1 = inter ? 2 * i : i, j2 = inter ? 2 * i + 1 : half + i;
            // Both values are read from x, not out, so writing the first channel of a pair can't
            // disturb the second.
            const float a = f16(x[base + j1]), bb = f16(x[base + j2]);
            const float c = f16(cos[p * tw() + i]), sn = f16(sin[p * tw() + i]);
            if (i < vec) {
              // Each product is rounded to half before the sum is rounded again. The fused form
              // below can differ in the last bit, so the boundary at vec must match the op's
              // exactly.
              out[base + j1] = r16(rp(a, c) - rp(bb, sn));
              out[base + j2] = r16(rp(a, sn) + rp(bb, c));
            } else {
              // The plain product of two halves is exact in single precision, so fma rounds once
              // to single and r16 then rounds to half.
              out[base + j1] = r16(std::fma(a, c, -(bb * sn)));
              out[base + j2] = r16(std::fma(a, sn, bb * c));
            }
          }
        }
    return out;
  }
  // The order is the op's operand order: x, cos, sin, ids, flags, R. The ids are passed even when
  // the flag bit is clear, because the signature has a fixed number of operands.
  std::vector<OpTensor> inputs(std::string const& xt, std::string const& tt) const {
    return {halves_t(xt, d, x),
            halves_t(tt, {1, 1, rows, tw()}, cos),
            halves_t(tt, {1, 1, rows, tw()}, sin),
            OpTensor{"fi", {d[0], 1, d[2], 1}, 0, 1.0f, bytes_of(ids), true},
            mask_t(int32_t(flags)),
            mask_t(int32_t(R))};
  }
};

const char* const kFlatSigs[] = {"fe*4.fi*3", "Fe*2.fe*2.fi*3", "fe*2.Fe*2.fi*3", "Fe*4.fi*3"};

TEST(Fp16RopeSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  std::set<std::string> flat;
  for (const char* name : {"rope.fp16", "rope.fp16^010"})
    for (const char* s : kFlatSigs) flat.insert(std::string("q::") + name + " " + name + "@" + s);
  EXPECT_EQ(registered_in("rope/fp16_rope.cpp"), flat);
  const char* const crouton[] = {
      "q::rope.fp16.crouton rope.fp16.crouton@ce*4.fi*2", "q::rope.fp16.crouton rope.fp16.crouton@Ce*4.fi*2",
      "q::rope.fp16.crouton.intrl rope.fp16.crouton.intrl@ce*4.fi",
      "q::rope.fp16.crouton.intrl rope.fp16.crouton.intrl@Ce*4.fi"};
  EXPECT_EQ(registered_in("rope/fp16_rope_crouton.cpp"), row_set(crouton));
  // The packers: the output in VTCM, the tables in DDR or VTCM.
  const char* const pack[] = {"q::rope.fp16.coeff_pack.xrot rope.fp16.coeff_pack.xrot@Fe*3",
                              "q::rope.fp16.coeff_pack.xrot rope.fp16.coeff_pack.xrot@Fe.fe*2",
                              "q::rope.fp16.coeff_pack.yrot rope.fp16.coeff_pack.yrot@Fe*3",
                              "q::rope.fp16.coeff_pack.yrot rope.fp16.coeff_pack.yrot@Fe.fe*2"};
  EXPECT_EQ(registered_in("rope/fp16_rope_coeff_pack.cpp"), row_set(pack));
}

OpRunner::Result run_flat(OpRunner& runner, Flat const& f, std::string const& name, std::string const& sig) {
  // The first two operands, output and x, share one tag. The tables use the other tag in the two
  // mixed signatures and the same tag in the uniform ones, hence the two prefix checks before
  // falling back to xt.
  const std::string xt = sig.substr(0, 2), tt = sig.find("Fe*2.fe") == 0 ? "fe" : sig.find("fe*2.Fe") == 0 ? "Fe" : xt;
  return runner.run(name + "@" + sig, f.inputs(xt, tt), out_t(xt, f.d));
}

TEST(Fp16RopeGraphs, BlocksRemaindersAndCopiesMatchTheModel) {
  OpRunner runner;
  struct Case {
    const char* what;
    Dims d;
    uint32_t R, flags;
    const char* line;
  };
  // The dimensions straddle both limits of the model: 64 pairs for the block arithmetic and 63
  // elements for the reference. R = 140, for example, gives 70 pairs, one block and six left over,
  // and is still logged as Sarn, while R = 96 falls to the scalar line.
  const Case cases[] = {
      {"R = D = 128 split", {1, 2, 3, 128}, 128, 0, "RoPE FP16 Non-interleaved: Computing using Sarn"},
      {"R = 96", {1, 2, 3, 128}, 96, 0, "RoPE FP16 Non-interleaved: Computing using scalar fallback"},
      {"R = 7", {1, 2, 4, 16}, 7, 0, "RoPE FP16 Non-interleaved: Computing using scalar fallback"},
      {"interleaved, two blocks", {1, 2, 2, 256}, 256, 2, "RoPE FP16 Interleaved: Computing using Sarn"},
      {"interleaved, a block and six pairs", {1, 1, 3, 160}, 140, 2, "RoPE FP16 Interleaved: Computing using Sarn"},
      {"split, a block and a remainder, ids", {1, 3, 2, 200}, 190, 1, "Non-interleaved: Computing using Sarn"},
      {"two batches with ids", {2, 2, 3, 128}, 128, 1, "Computing using Sarn"},
      {"two batches interleaved with ids", {2, 1, 5, 64}, 64, 3, "Interleaved: Computing using scalar fallback"},
      {"60 elements", {1, 1, 5, 12}, 12, 0, "RoPE FP16: Small tensor, using reference fallback"},
      {"60 elements interleaved, odd R, ids", {2, 1, 3, 10}, 9, 3, "RoPE FP16: Small tensor, using reference fallback"},
  };
  uint32_t seed = 1;
  for (auto const& c : cases) {
    // Seven rows exceed the largest sequence length here, 5, so cases that use the sequence index
    // stay inside the tables. A Flat consumes four consecutive seeds, and the step of 5 keeps the
    // cases' random streams apart.
    const Flat f(c.d, c.R, c.flags, 7, seed += 5);
    for (const char* sig : kFlatSigs) {
      zp_test::LogCapture log(11);
      auto r = run_flat(runner, f, "rope.fp16", sig);
      ASSERT_EQ(r.load, 0) << c.what << " " << sig;
      ASSERT_EQ(r.status, 0) << c.what << " " << sig;
      // The comparison is between half bit patterns, with no tolerance. A difference in rounding
      // order alone fails it.
      EXPECT_EQ(decode(r.elements), f.model(0)) << c.what << " " << sig;
      EXPECT_TRUE(log.contains(c.line)) << c.what;
    }
  }
}

// The flag-1 instance rotates large tensors by the sequence index whatever
// the flags say; small ones go to the reference, which takes the ids.
TEST(Fp16RopeGraphs, TheFlagOneInstanceTakesSequenceIndicesOnLargeTensors) {
  OpRunner runner;
  // The first shape has 1024 elements and the second 56, one on each side of the reference limit.
  for (Dims d : {Dims{1, 2, 4, 128}, Dims{1, 1, 4, 14}}) {
    const Flat f(d, d[3], 1, 9, 40 + d[3]);
    for (const char* sig : kFlatSigs) {
      auto r = run_flat(runner, f, "rope.fp16^010", sig);
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(decode(r.elements), f.model(1)) << d[3] << " " << sig;
    }
    if (count(d) > 63) {
      // Guards the test itself: if the random ids happened to equal the sequence indices, both
      // models would agree and the instance's special behaviour would go unchecked.
      EXPECT_NE(f.model(1), f.model(0));
    }
  }
}

TEST(Fp16RopeBody, APositionIdPastTheTablesIsRefusedBeforeAnyWrite) {
  // The two shapes cover the large path and the reference path, with 1536 and 48 elements.
  for (Dims d : {Dims{2, 2, 3, 128}, Dims{1, 1, 3, 16}}) {
    // 7 is the first index past the seven rows. 1 << 30 multiplied by the table width of 64 or 8
    // wraps to 0 in 32 bits, so a bounds check made on the product and not on the id would let it
    // through.
    for (int32_t bad : {7, -1, 1 << 30}) {
      Tensors ts;
      Flat f(d, d[3], 1, 7, 3);
      f.ids.back() = bad;  // the last (b, s): every other row would be written first
      auto& out = ts.make<PlainFloat16Tensor>(d);
      auto& in = ts.make<PlainFloat16Tensor>(d);
      auto& cos = ts.make<PlainFloat16Tensor>({1, 1, 7, f.tw()});
      auto& sin = ts.make<PlainFloat16Tensor>({1, 1, 7, f.tw()});
      auto& pos = ts.make<Int32Tensor>({d[0], 1, d[2], 1});
      auto& flags = ts.make<Int32Tensor>({1, 1, 1, 1});
      auto& rot = ts.make<Int32Tensor>({1, 1, 1, 1});
      std::memcpy(in.raw_data(), f.x.data(), f.x.size() * 2);
      std::memcpy(cos.raw_data(), f.cos.data(), f.cos.size() * 2);
      std::memcpy(sin.raw_data(), f.sin.data(), f.sin.size() * 2);
      std::memcpy(pos.raw_data(), f.ids.data(), f.ids.size() * 4);
      *static_cast<int32_t*>(flags.raw_data()) = 1;
      *static_cast<int32_t*>(rot.raw_data()) = int32_t(d[3]);
      zp_test::LogCapture log(0);
      EXPECT_EQ((rope_sarn_impl_fp16<PlainFloat16Tensor, PlainFloat16Tensor, 0>(out, in, cos, sin, pos, flags, rot)),
                2)
          << bad;
      EXPECT_TRUE(log.contains("past the tables' rows")) << bad;
      EXPECT_TRUE(untouched(out)) << bad;
      // In place of an id past the tables, a good one works.
      f.ids.back() = 6;
      std::memcpy(pos.raw_data(), f.ids.data(), f.ids.size() * 4);
      EXPECT_EQ((rope_sarn_impl_fp16<PlainFloat16Tensor, PlainFloat16Tensor, 0>(out, in, cos, sin, pos, flags, rot)),
                0);
    }
  }
}

// Ids of no elements (a zero dim) hold no position.
TEST(Fp16RopeBody, EmptyPositionIdsAreRefused) {
  // The output has two batches of three steps and so needs six ids. Besides the two shapes with a
  // zero dimension, the last two hold some ids but too few: one batch only, and two steps instead
  // of three.
  for (Dims pd : {Dims{2, 0, 3, 1}, Dims{2, 1, 3, 0}, Dims{1, 1, 3, 1}, Dims{2, 1, 2, 1}}) {
    Tensors ts;
    const Dims d = {2, 2, 3, 128};
    auto& out = ts.make<PlainFloat16Tensor>(d);
    // The input and tables are left unfilled, since the call must return before their values
    // matter.
    auto& in = ts.make<PlainFloat16Tensor>(d);
    auto& cos = ts.make<PlainFloat16Tensor>({1, 1, 7, 64});
    auto& sin = ts.make<PlainFloat16Tensor>({1, 1, 7, 64});
    auto& pos = ts.make<Int32Tensor>(pd);
    auto& flags = ts.make<Int32Tensor>({1, 1, 1, 1});
    auto& rot = ts.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<int32_t*>(flags.raw_data()) = 1;
    *static_cast<int32_t*>(rot.raw_data()) = 128;
    EXPECT_EQ((rope_sarn_impl_fp16<PlainFloat16Tensor, PlainFloat16Tensor, 0>(out, in, cos, sin, pos, flags, rot)), 2)
        << pd[0] << "x" << pd[1] << "x" << pd[2] << "x" << pd[3];
    EXPECT_TRUE(untouched(out));
  }
}

TEST(Fp16RopeGraphs, ABadIdThroughTheInterfaceGivesTwo) {
  OpRunner runner;
  Flat f({1, 2, 3, 128}, 128, 1, 7, 11);
  // The tables have 7 rows, so 99 is out of range. The body's return value 2 must come back
  // unchanged as the run's status.
  f.ids[1] = 99;
  EXPECT_EQ(run_flat(runner, f, "rope.fp16", "fe*4.fi*3").status, 2);
}

// ---- crouton ----

// x (B, H, S, D) crouton; coefficient tables (1, 1, S, n) of which the op
// reads row 0 of each block.
struct Crouton {
  // One crouton-layout case, with values kept in plain row-major order. The tables have n
  // coefficients per sequence step: R/2 for the split form, R for the interleaved one. No ids are
  // involved.
  Dims d;
  uint32_t R, n;
  std::vector<uint16_t> x, c1, c2;
  Crouton(Dims dd, uint32_t r, uint32_t coeffs, uint32_t seed) : d(dd), R(r), n(coeffs) {
    x = moderate(count(d), seed);
    c1 = moderate(d[2] * n, seed + 1);
    c2 = moderate(d[2] * n, seed + 2);
  }
  // Split halves: pair i is channels (i, R/2 + i), c1 cos, c2 sin.
  std::vector<uint16_t> split_model() const {
    std::vector<uint16_t> out = x;
    const uint32_t half = R / 2;
    for (uint32_t p = 0; p < d[0] * d[1] * d[2]; ++p) {
      // p runs over batch, H and S together, so the remainder recovers the sequence step. With S =
      // 5, p = 7 gives step 2, and every batch and H slice reads the same table rows.
      const uint32_t s = p % d[2], base = p * d[3];
      for (uint32_t i = 0; i < half; ++i) {
        const float a = f16(x[base + i]), b = f16(x[base + half + i]);
        const float c = f16(c1[s * n + i]), sn = f16(c2[s * n + i]);
        // Every pair rounds its products to half first. Unlike the flat model there is no fused
        // remainder, as the op accepts only whole chunks.
        out[base + i] = r16(rp(a, c) - rp(b, sn));
        out[base + half + i] = r16(rp(a, sn) + rp(b, c));
      }
    }
    return out;
  }
  // Interleaved: c1 xrot, c2 yrot by channel.
  std::vector<uint16_t> intrl_model() const {
    std::vector<uint16_t> out = x;
    for (uint32_t p = 0; p < d[0] * d[1] * d[2]; ++p) {
      const uint32_t s = p % d[2], base = p * d[3];
      for (uint32_t i = 0; i < R / 2; ++i) {
        const float a = f16(x[base + 2 * i]), b = f16(x[base + 2 * i + 1]);
        // Both outputs are plain sums. The minus sign of the rotation is already in the packed
        // xrot coefficient, so c1 and c2 each supply two factors per pair.
        out[base + 2 * i] = r16(rp(a, f16(c1[s * n + 2 * i])) + rp(b, f16(c1[s * n + 2 * i + 1])));
        out[base + 2 * i + 1] = r16(rp(a, f16(c2[s * n + 2 * i])) + rp(b, f16(c2[s * n + 2 * i + 1])));
      }
    }
    return out;
  }
};

TEST(Fp16RopeCroutonGraphs, SplitHalvesMatchTheModelInEveryBatch) {
  OpRunner runner;
  struct Case {
    Dims d;
    uint32_t R;
  };
  // Each R is a multiple of 64, as the split op requires. In the second and third case R is below
  // D, so the remaining channels must come through unchanged.
  for (Case c : {Case{{1, 2, 5, 128}, 128}, Case{{2, 3, 6, 96}, 64}, Case{{2, 9, 3, 256}, 128}}) {
    const Crouton k(c.d, c.R, c.R / 2, c.R + c.d[3]);
    for (const char* t : {"ce", "Ce"}) {
      auto r = runner.run(std::string("rope.fp16.crouton@") + t + "*4.fi*2",
                          {halves_t(t, c.d, k.x), halves_t(t, {1, 1, c.d[2], k.n}, k.c1),
                           halves_t(t, {1, 1, c.d[2], k.n}, k.c2), mask_t(0), mask_t(int32_t(c.R))},
                          out_t(t, c.d));
      ASSERT_EQ(r.load, 0) << t;
      ASSERT_EQ(r.status, 0) << t;
      EXPECT_EQ(decode(r.elements), k.split_model()) << t << " R " << c.R << " D " << c.d[3];
    }
  }
}

TEST(Fp16RopeCroutonGraphs, InterleavedPairsWithPackedCoefficientsMatchTheModel) {
  OpRunner runner;
  struct Case {
    Dims d;
    uint32_t R;
  };
  // The interleaved op works in steps of 32 channels, so R = 32 and 96 are accepted here although
  // the split op refuses them.
  for (Case c : {Case{{1, 2, 5, 64}, 64}, Case{{2, 3, 6, 96}, 32}, Case{{2, 9, 3, 128}, 96}}) {
    Crouton k(c.d, c.R, c.R, c.R + c.d[3] + 1);
    // Packed coefficients: xrot (cos, -sin), yrot (sin, cos) of one table.
    for (uint32_t s = 0; s < c.d[2]; ++s)
      for (uint32_t i = 0; i < c.R / 2; ++i) {
        // Both values are taken from the even slots before anything is overwritten, so the two
        // tables end up describing one angle per pair.
        const uint16_t cs = k.c1[s * k.n + 2 * i], sn = k.c2[s * k.n + 2 * i];
        // Flipping the top bit negates a half exactly: 0x3800 becomes 0xB800.
        k.c1[s * k.n + 2 * i + 1] = sn ^ 0x8000;
        k.c2[s * k.n + 2 * i] = sn;
        k.c2[s * k.n + 2 * i + 1] = cs;
      }
    for (const char* t : {"ce", "Ce"}) {
      auto r = runner.run(std::string("rope.fp16.crouton.intrl@") + t + "*4.fi",
                          {halves_t(t, c.d, k.x), halves_t(t, {1, 1, c.d[2], k.n}, k.c1),
                           halves_t(t, {1, 1, c.d[2], k.n}, k.c2), mask_t(int32_t(c.R))},
                          out_t(t, c.d));
      ASSERT_EQ(r.load, 0) << t;
      ASSERT_EQ(r.status, 0) << t;
      EXPECT_EQ(decode(r.elements), k.intrl_model()) << t << " R " << c.R;
    }
  }
}

TEST(Fp16RopeCroutonGraphs, RotaryDimensionsOffTheChunkSizeAreRefused) {
  OpRunner runner;
  const Dims d = {1, 2, 5, 128};
  const Crouton k(d, 128, 64, 3);
  // 96 and 32 are not multiples of 64. 192 is one, but it exceeds the 128 channels of the input.
  for (int32_t R : {96, 32, 192}) {
    auto r = runner.run("rope.fp16.crouton@ce*4.fi*2",
                        {halves_t("ce", d, k.x), halves_t("ce", {1, 1, 5, 64}, k.c1), halves_t("ce", {1, 1, 5, 64}, k.c2),
                         mask_t(0), mask_t(R)},
                        out_t("ce", d));
    EXPECT_EQ(r.status, 2) << R;
  }
  // 48 is one and a half steps of 32, so the interleaved op refuses it too.
  auto r = runner.run("rope.fp16.crouton.intrl@ce*4.fi",
                      {halves_t("ce", d, k.x), halves_t("ce", {1, 1, 5, 64}, k.c1), halves_t("ce", {1, 1, 5, 64}, k.c2),
                       mask_t(48)},
                      out_t("ce", d));
  EXPECT_EQ(r.status, 2);
}

// ---- coefficient packing ----

// Both forms of each packer, tables in VTCM ("Fe*3") and in DDR ("Fe.fe*2").
TEST(Fp16RopeCoeffPackGraphs, XrotAndYrotPackOneTableBitForBit) {
  OpRunner runner;
  // seq_len 2, N 3; sin +0 and -0 among the values.
  const std::vector<uint16_t> cos = {0x3C00, 0x3A00, 0x0000, 0xBC00, 0x8000, 0x7C00};
  const std::vector<uint16_t> sin = {0x0000, 0x8000, 0x3800, 0xB800, 0x7E01, 0x0001};
  // Each pair is cos, then sin with its sign bit flipped. Pair 0 gives 0x3C00, 0x8000: even +0
  // turns into −0. The NaN 0x7E01 becomes 0xFE01 with its payload kept, and the subnormal 0x0001
  // becomes 0x8001, so the sign must be changed on the bits and not by arithmetic that could alter
  // them.
  const std::vector<uint16_t> xrot = {0x3C00, 0x8000, 0x3A00, 0x0000, 0x0000, 0xB800,
                                      0xBC00, 0x3800, 0x8000, 0xFE01, 0x7C00, 0x8001};
  // Here sin comes first and neither value changes, so pair 0 is 0x0000, 0x3C00. The output is
  // twice as wide as the tables, two values per pair.
  const std::vector<uint16_t> yrot = {0x0000, 0x3C00, 0x8000, 0x3A00, 0x3800, 0x0000,
                                      0xB800, 0xBC00, 0x7E01, 0x8000, 0x0001, 0x7C00};
  for (const char* form : {"Fe*3", "Fe.fe*2"})
    for (const char* pack : {"xrot", "yrot"}) {
      const std::string sig = std::string("rope.fp16.coeff_pack.") + pack + "@" + form;
      const std::string tt = std::string(form) == "Fe*3" ? "Fe" : "fe";
      auto r = runner.run(sig, {halves_t(tt, {1, 1, 2, 3}, cos), halves_t(tt, {1, 1, 2, 3}, sin)},
                          out_t("Fe", {1, 1, 2, 6}));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      // The patterns are compared as integers. As floats, +0 and −0 would match and a NaN would
      // never equal itself.
      EXPECT_EQ(decode(r.elements), pack[0] == 'x' ? xrot : yrot) << sig;
    }
}

TEST(Fp16RopeCoeffPackBody, TheLinesOfEveryPairAreLogged) {
  Tensors ts;
  auto& c = ts.make<PlainFloat16Tensor_TCM>({1, 1, 1, 1});
  auto& s = ts.make<PlainFloat16Tensor_TCM>({1, 1, 1, 1});
  auto& o = ts.make<PlainFloat16Tensor_TCM>({1, 1, 1, 2});
  *static_cast<uint16_t*>(c.raw_data()) = 0x3C00;
  *static_cast<uint16_t*>(s.raw_data()) = 0x0000;
  // The capture must exist before the packers run, since it checks the lines they log while
  // packing.
  zp_test::LogCapture log(11);
  EXPECT_EQ(rope_fp16_coeff_pack_xrot_impl(o, c, s), 0);
  EXPECT_TRUE(log.contains("rope_fp16_coeff_pack_xrot: seq_len=1 N=1"));
  EXPECT_TRUE(log.contains("xrot_fp16[0,0] cos=0x3c00 -sin=0x0000"));
  EXPECT_EQ(rope_fp16_coeff_pack_yrot_impl(o, c, s), 0);
  EXPECT_TRUE(log.contains("rope_fp16_coeff_pack_yrot: seq_len=1 N=1"));
  EXPECT_TRUE(log.contains("yrot_fp16[0,0] sin=0x0000 cos=0x3c00"));
}

// seq_len 0 (or N 0) writes nothing and succeeds; tables or an output short
// of the pairs give 7 with nothing written.
TEST(Fp16RopeCoeffPackBody, EmptyTablesWriteNothingAndShortOperandsAreRefused) {
  struct Case {
    const char* what;
    Dims cos, sin, out;
    GraphStatus want;
  };
  // In the first two cases the other operands are not empty, so success depends on cos having no
  // pairs. The refusals fall short by one row or one column: sin has 8 values where 12 are needed,
  // and the output 21 where 24 are needed.
  const Case cases[] = {
      {"seq_len 0", {1, 1, 0, 4}, {1, 1, 1, 4}, {1, 1, 1, 8}, 0},
      {"N 0", {1, 1, 3, 0}, {1, 1, 1, 4}, {1, 1, 1, 8}, 0},
      {"sin short", {1, 1, 3, 4}, {1, 1, 2, 4}, {1, 1, 3, 8}, 7},
      {"output short", {1, 1, 3, 4}, {1, 1, 3, 4}, {1, 1, 3, 7}, 7},
  };
  for (auto const& c : cases)
    for (int y = 0; y < 2; ++y) {
      Tensors ts;
      auto& cos = ts.make<PlainFloat16Tensor_TCM>(c.cos);
      auto& sin = ts.make<PlainFloat16Tensor_TCM>(c.sin);
      auto& out = ts.make<PlainFloat16Tensor_TCM>(c.out);
      const GraphStatus st =
          y ? rope_fp16_coeff_pack_yrot_impl(out, cos, sin) : rope_fp16_coeff_pack_xrot_impl(out, cos, sin);
      EXPECT_EQ(st, c.want) << c.what << " " << y;
      EXPECT_TRUE(untouched(out)) << c.what << " " << y;
    }
}

}  // namespace
}  // namespace fp16_rope_test
}  // namespace ops_int_test
