// Instance and group normalization: the derived signatures, the tiled
// pipeline in one serialized graph against the one-op form, the three
// parameter methods against models of their steps, exact tile moments at any
// tile size, the apply roundings, the group collect's carries, and the
// refusals that leave outputs alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/norm/instance_norm.h"
#include "ops/common/norm_rsqrt.h"
#include "ops/norm/rms_norm.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace instance_norm_test {
namespace {

// Wraps a float list as a plain float operand of shape {1, 1, 1, n}; gamma, beta and a one-element
// epsilon all reach the ops in this shape.
OpTensor ff(std::vector<float> v) { return konst("ff", {1, 1, 1, uint32_t(v.size())}, bytes_of(v)); }

// Reads a result's raw bytes as elements of T. Copying through memcpy keeps this legal whatever
// the alignment of the byte buffer; bytes beyond the last whole element are dropped by the
// division.
template <class T>
std::vector<T> as(std::vector<uint8_t> const& b) {
  std::vector<T> v(b.size() / sizeof(T));
  // An empty vector may hand out a null data pointer, which memcpy must not be given even for a
  // length of 0.
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

// Walks the registered op files, keeps the records of one source path, and compares the whole set
// of signatures with the list below. No op is run here.
TEST(InstanceNormSignatures, TheRegisteredSignaturesAndSizeCodesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "norm/instance_norm.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      // Keyed by signature, so a second registration of the same text would replace the first
      // entry instead of adding one. Only the low byte of the code is compared; the higher bits
      // are masked away.
      got[sig] = rec->impls[i].size_align_code & 0xFF;
      // The op name is "q::" plus the part of the signature before '@':
      // "InstanceNorm.Apply.tcm@CH*2.Ff" belongs to "q::InstanceNorm.Apply.tcm".
      EXPECT_EQ("q::" + sig.substr(0, sig.find('@')), std::string(rec->names + rec->impls[i].name_off));
    }
  }
  const std::map<std::string, uint32_t> want = {
      {"InstanceNorm@t*4.ff", 0x72},
      {"InstanceNorm.SumAndSquares_Tile@fi.fB", 0x42},
      {"InstanceNorm.SumAndSquares_Tile@fi.FB", 0x42},
      {"InstanceNorm.SumAndSquares_Tile@fi.fH", 0x42},
      {"InstanceNorm.SumAndSquares_Tile@fi.FH", 0x42},
      {"InstanceNorm.SumAndSquares_Tile@fi.cH", 0x42},
      {"InstanceNorm.SumAndSquares_Tile@fi.CH", 0x42},
      {"InstanceNorm.SumAndSquares_Tile@fi.cB", 0x42},
      {"InstanceNorm.SumAndSquares_Tile@fi.CB", 0x42},
      {"InstanceNorm.SumAndSquares_Tile.tcm@Fi.CH", 0x42},
      {"InstanceNorm.SumAndSquares_Tile.tcm@Fi.CB", 0x42},
      {"InstanceNorm.SumAndSquares_TileReduce@fi*3", 0x52},
      {"InstanceNorm.SumAndSquares_TileReduce.tcm@Fi*3", 0x52},
      {"InstanceNorm.ReduceParams@ff.fi.ff*3.nf.ni.nf.ni*2", 0xC2},
      {"InstanceNorm.ReduceParams@ff.fi.ff*4.fi.ff.ni*2", 0xC2},
      {"InstanceNorm.ReduceParams.tcm@Ff.Fi.Ff*2.ff.nf.ni.nf.ni*2", 0xC2},
      {"InstanceNorm.ReduceParams.tcm@Ff.Fi.Ff*2.ff*2.fi.ff.ni*2", 0xC2},
      {"InstanceNorm.Apply@fB*2.ff", 0x52},
      {"InstanceNorm.Apply@FB*2.ff", 0x52},
      {"InstanceNorm.Apply@fH*2.ff", 0x52},
      {"InstanceNorm.Apply@FH*2.ff", 0x52},
      {"InstanceNorm.Apply@CH*2.ff", 0x52},
      {"InstanceNorm.Apply@cH*2.ff", 0x52},
      {"InstanceNorm.Apply@CB*2.ff", 0x52},
      {"InstanceNorm.Apply@cB*2.ff", 0x52},
      {"InstanceNorm.Apply.tcm@CH*2.Ff", 0x52},
      {"InstanceNorm.Apply.tcm@CB*2.Ff", 0x52},
      {"GroupNorm_group_collect@fi*2.ni*2", 0x62},
      {"GroupNorm_group_collect.tcm@Fi*2.ni*2", 0x62},
  };
  // Map equality works both ways: a signature missing from the registry fails, and so does an
  // extra one. Adding an op form to the source therefore means adding its line above.
  EXPECT_EQ(got, want);
}

// ---- the pipeline against the one-op form ----

struct Pipe {
  std::string tag;  // input and output
  uint32_t B, H, W, C;
  // Half-width of the random noise around a channel's centre, in codes; the centres themselves
  // shift by up to one spread between channels.
  uint32_t spread;
  int32_t flag;  // method A for 8-bit codes; 16-bit moments cancel too far in it, so B
};

// Turns codes held as 16 bits into the bytes of the tested type. For 8-bit tags each code is
// narrowed by a cast, so callers must clamp to 0..255 first; 16-bit codes are passed on as they
// lie in memory.
std::vector<uint8_t> code_bytes(std::vector<uint16_t> const& q, bool eight) {
  if (!eight) return bytes_of(q);
  std::vector<uint8_t> v(q.size());
  for (size_t i = 0; i < q.size(); ++i) v[i] = uint8_t(q[i]);
  return v;
}

// Three row tiles -> tile reduce -> parameters -> apply, in one graph, within
// one code of the one-op form; the tiles' moments added by the tile reduce.
TEST(InstanceNormPipeline, TiledEqualsTheOneOpFormWithinOneCode) {
  OpRunner runner;
  std::mt19937 rng(123);
  // H must be at least 5, because the first two tiles take 2 rows each and the third takes H - 4.
  // The channel counts 33, 40 and 64 cover both multiples of 32 and others.
  for (Pipe c : {Pipe{"fB", 2, 5, 7, 40, 60, 0}, {"cB", 2, 5, 7, 40, 60, 0}, {"cB", 1, 9, 13, 33, 120, 1},
                 {"fH", 2, 5, 7, 40, 3000, 1}, {"cH", 2, 5, 6, 40, 3000, 1}, {"cH", 1, 10, 9, 64, 20000, 1}}) {
    SCOPED_TRACE(c.tag + " " + std::to_string(c.H) + "x" + std::to_string(c.W) + "x" + std::to_string(c.C));
    const bool eight = c.tag.back() == 'B';
    const int32_t off_in = eight ? 120 : 31000, off_out = eight ? 128 : 32768;
    const float s_in = eight ? 0.05f : 0.001f, s_out = eight ? 0.03f : 0.0001f, eps = 1e-3f;
    const int32_t top = eight ? 255 : 65535;
    const uint32_t B = c.B, H = c.H, W = c.W, C = c.C;
    // Rows split 2, 2 and the rest; each tile a tensor of its own.
    const uint32_t rows[3] = {2, 2, H - 4};
    std::vector<uint16_t> x(size_t(B) * H * W * C);
    std::vector<std::vector<uint16_t>> tiles(3);
    for (uint32_t b = 0; b < B; ++b)
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t w = 0; w < W; ++w)
          for (uint32_t d = 0; d < C; ++d) {
            // Channels get different means so that mixing up channels would show. With spread 60
            // the centres for d % 5 = 0..4 lie 0, 15, 30, 45 and 60 above the offset, and the
            // noise then adds -60..60.
            const int32_t centre = off_in + int32_t(d % 5) * int32_t(c.spread) / 4;
            int32_t q = centre + int32_t(rng() % (2 * c.spread + 1)) - int32_t(c.spread);
            // The random number has already been drawn, so this override leaves the codes of the
            // other channels as they were. All codes equal means a variance of exactly 0, the case
            // checked through flat_ok further down.
            if (d == 3) q = off_in + 7;  // a constant channel
            x[((size_t(b) * H + h) * W + w) * C + d] = uint16_t(std::clamp(q, 0, top));
          }
    for (unsigned t = 0; t < 3; ++t) {
      // First rows of the tiles: 0, 2 and 4. The loops keep the batch outermost, so each tile is a
      // complete [B, rows, W, C] tensor holding its own rows of every batch entry.
      const uint32_t h0 = t == 0 ? 0 : t == 1 ? 2 : 4;
      for (uint32_t b = 0; b < B; ++b)
        for (uint32_t h = h0; h < h0 + rows[t]; ++h)
          for (uint32_t w = 0; w < W; ++w)
            for (uint32_t d = 0; d < C; ++d) tiles[t].push_back(x[((size_t(b) * H + h) * W + w) * C + d]);
    }
    std::vector<float> gamma(C), beta(C);
    for (uint32_t d = 0; d < C; ++d) {
      gamma[d] = 0.2f + float(rng() % 1000) / 1000.0f;
      beta[d] = (float(rng() % 2001) - 1000.0f) / 1000.0f;
    }
    // One standard deviation of the input becomes 40 / 0.03, about 1333 output codes at 8 bits and
    // 400000 at 16 bits, far beyond the code range on either side. The lo and hi counts at the end
    // rely on this channel.
    gamma[0] = 40.0f;  // saturates both ways
    // The position in this list is the operand number used by the chain below, so inserting an
    // entry means renumbering the ops' inputs.
    std::vector<OpTensor> k = {
        konst(c.tag, {B, rows[0], W, C}, code_bytes(tiles[0], eight), off_in, s_in),  // 0
        konst(c.tag, {B, rows[1], W, C}, code_bytes(tiles[1], eight), off_in, s_in),  // 1
        konst(c.tag, {B, rows[2], W, C}, code_bytes(tiles[2], eight), off_in, s_in),  // 2
        konst(c.tag, {B, H, W, C}, code_bytes(x, eight), off_in, s_in),               // 3
        ff(gamma),                                                                    // 4
        ff(beta),                                                                     // 5
        ff({eps}),                                                                    // 6
        nf(s_out),                                                                    // 7
        ni(off_out),                                                                  // 8
        nf(s_in),                                                                     // 9
        ni(int32_t(H * W)),                                                           // 10
        ni(c.flag),                                                                   // 11
    };
    const std::string tile = "InstanceNorm.SumAndSquares_Tile@fi." + c.tag;
    // Bare numbers pick constants from k, output_of(n) the result of op n. The parameters are
    // computed from the summed moments alone, while the apply goes back to the whole input,
    // constant 3, rather than to the tiles.
    std::vector<ChainOp> ops = {
        {tile, {0}, result("fi", {B, 1, 4, C})},
        {tile, {1}, result("fi", {B, 1, 4, C})},
        {tile, {2}, result("fi", {B, 1, 4, C})},
        {"InstanceNorm.SumAndSquares_TileReduce@fi*3", {output_of(0), output_of(1), output_of(2)},
         result("fi", {B, 1, 4, C}), {}, true},
        {"InstanceNorm.ReduceParams@ff.fi.ff*3.nf.ni.nf.ni*2", {output_of(3), 4, 5, 6, 7, 8, 9, 10, 11},
         result("ff", {B, 1, 2, C})},
        {"InstanceNorm.Apply@" + c.tag + "*2.ff", {3, output_of(4)}, result(c.tag, {B, H, W, C}, off_out, s_out)},
    };
    // The last argument names the op whose output comes back: 3 is the tile reduce, 5 the apply.
    // The chain is run once for each, so the moments can be checked before the codes are.
    auto moments = runner.run_chain(as_constants(k), ops, 3);
    ASSERT_EQ(moments.status, 0);
    auto r = runner.run_chain(as_constants(k), ops, 5);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    // The moments: exact sums of the codes and their squares.
    auto m = as<uint32_t>(moments.elements);
    // Four 32-bit words per batch entry and channel: low and high word of the sum, then low and
    // high word of the sum of squares.
    ASSERT_EQ(m.size(), size_t(B) * 4 * C);
    for (uint32_t b = 0; b < B; ++b)
      for (uint32_t d = 0; d < C; ++d) {
        uint64_t S = 0, Q = 0;
        // Rows and columns run as one index p because a channel's statistics cover all H * W
        // positions of its own batch entry; batch entries are not mixed.
        for (uint32_t p = 0; p < H * W; ++p) {
          const uint64_t q = x[(size_t(b) * H * W + p) * C + d];
          S += q;
          Q += q * q;
        }
        auto word = [&](unsigned row) { return m[(size_t(b) * 4 + row) * C + d]; };
        // The high words matter for the 16-bit cases: 70 squares of codes near 31000 add up to
        // about 6.7e10, well past 2^32.
        ASSERT_EQ(word(0) | uint64_t(word(1)) << 32, S) << b << " " << d;
        ASSERT_EQ(word(2) | uint64_t(word(3)) << 32, Q) << b << " " << d;
      }
    // The reference gets the quantization from its tensors and computes its own statistics, so it
    // shares neither the tile split nor the parameter tensor with the chain.
    auto one = runner.run("InstanceNorm@t*4.ff",
                          {konst(c.tag, {B, H, W, C}, code_bytes(x, eight), off_in, s_in), ff(gamma), ff(beta), ff({eps})},
                          result(c.tag, {B, H, W, C}, off_out, s_out));
    ASSERT_EQ(one.status, 0);
    std::vector<uint32_t> got, ref;
    // Both results are widened to 32 bits, so that one comparison loop serves the 8-bit and the
    // 16-bit cases.
    for (auto* src : {&r.elements, &one.elements}) {
      auto& dst = src == &r.elements ? got : ref;
      if (eight) {
        dst.assign(src->begin(), src->end());
      } else {
        auto v = as<uint16_t>(*src);
        dst.assign(v.begin(), v.end());
      }
    }
    ASSERT_EQ(got.size(), x.size());
    ASSERT_EQ(ref.size(), x.size());
    unsigned lo = 0, hi = 0, flat_ok = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      // The subtraction is done in signed 64 bits, since the difference of two uint32_t values
      // would wrap when got is the smaller one.
      ASSERT_LE(std::abs(int64_t(got[i]) - int64_t(ref[i])), 1) << i << " got " << got[i] << " ref " << ref[i] << " x " << x[i];
      const uint32_t d = uint32_t(i % C);
      if (d == 3) {
        // The constant channel: a = 0, the code of beta alone.
        const float bq = beta[3] / s_out + float(off_out);
        flat_ok += std::fabs(float(got[i]) - bq) <= 0.5f ? 1 : 0;
      }
      lo += got[i] == 0 ? 1 : 0;
      hi += got[i] == uint32_t(top) ? 1 : 0;
    }
    // Channel 3 occurs once per position, so all B * H * W of its codes must have passed.
    EXPECT_EQ(flat_ok, B * H * W);
    // Guards against a run in which nothing saturates and the clamping at 0 and at the top code
    // goes untested.
    EXPECT_GT(lo, 0u);
    EXPECT_GT(hi, 0u);
  }
}

// The tile reduce with one input copies it.
TEST(InstanceNormPipeline, TheTileReduceOfOneInputCopiesIt) {
  OpRunner runner;
  // Lets a call supply fewer inputs than the signature's full count; here just the first input,
  // with no further ones.
  runner.variadic = true;
  // Words with the top bit set, and low words at their maximum, would reveal a sign extension, a
  // saturation or a stray carry in what has to be a plain copy.
  std::vector<uint32_t> w = {0xFFFFFFFFu, 5, 7, 0x80000000u, 1, 2, 3, 4};
  auto r = runner.run("InstanceNorm.SumAndSquares_TileReduce@fi*3",
                      {konst("fi", {1, 1, 4, 2}, bytes_of(w))}, result("fi", {1, 1, 4, 2}));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(as<uint32_t>(r.elements), w);
}

// ---- the parameter methods ----

float to_float_half_up(uint64_t v) {
  // A model: the leading 24 bits by long division, the next bit rounding up.
  int e = 0;
  while ((v >> e) >= (uint64_t(1) << 24)) ++e;
  // By now e is the smallest shift that brings v below 2^24, the range in which a float holds each
  // integer exactly. For v below 2^24, zero included, e is 0 and nothing is rounded.
  uint64_t m = v >> e;
  // A plain cast rounds ties to even, this rounds them up. For v = 16777217, e is 1, m is 8388608
  // and the dropped bit is 1, so m becomes 8388609 and the result 16777218; the default cast gives
  // 16777216. A carry to m = 2^24 is still exact in a float.
  if (e > 0 && ((v >> (e - 1)) & 1)) ++m;
  return std::ldexp(float(m), e);
}

// The linear map from input code to output code: out = a * q + b, before rounding and clamping.
struct Pr {
  float a, b;
};

// Single-precision model of the method taken at flag 0. Its result is compared bit for bit, so the
// grouping of the operations is part of the model: a rewrite that is equal in algebra, such as
// dividing by N instead of multiplying by inv_n, can change the last bit.
Pr method_a(uint64_t S, uint64_t Q, float N, float g, float be, float eps_q, float so, float off) {
  const float inv_n = 1.0f / N, inv_s = 1.0f / so;
  const float s = to_float_half_up(S), q = to_float_half_up(Q);
  const float mean = s * inv_n;
  // N times the variance, as Q - S * mean. For the codes 1 and 3: S = 4, Q = 10, mean = 2, so V =
  // 10 - 8 = 2 and the variance is 1. Rounding can push the difference below 0 for nearly constant
  // codes, hence the max.
  const float V = std::max(q - s * mean, 0.0f);
  const float x = V * inv_n + eps_q;
  // A channel without variance gets slope 0, and so the code of beta everywhere, instead of gamma
  // divided by the root of epsilon.
  if (V == 0.0f) return {0.0f, be * inv_s + off};
  // Estimates 1 / sqrt(x) from the bit pattern of x, then refines it with two Newton steps. Using
  // std::sqrt would be closer to the true root but would no longer match the op's bits.
  float r = trisk::ops_int::bits_float(0x5f375a86u - (trisk::ops_int::float_bits(x) >> 1));
  for (int i = 0; i < 2; ++i) r = r * (1.5f - ((0.5f * x) * r) * r);
  const float a = r * g * inv_s;
  // The offset moves the mean code to beta: at q = mean the term a * mean cancels and the output
  // is beta / so + off.
  return {a, be * inv_s - a * mean + off};
}

// Double-precision model of the method used at flag 1 from N = 65536 on. It has no special case
// for constant codes, so a stays gamma / (so * sqrt(eps')) there. Only the two final values are
// narrowed to float.
Pr method_c(uint64_t S, uint64_t Q, uint32_t N, float g, float be, float eps_q, float so, float off) {
  const double inv_n = 1.0 / N, inv_s = 1.0 / double(so);
  const double mean = double(S) * inv_n;
  const double var = double(Q) * inv_n - mean * mean;  // may be just below 0
  // Only a root of a negative argument takes the variance as 0.
  const double x = var + eps_q < 0.0 ? eps_q : var + eps_q;
  const double gg = g / std::sqrt(x);
  return {float(gg * inv_s), float((be - gg * mean) * inv_s + off)};
}

// Moments of tiles from codes; the tiles' words in one [1, T, 4, C] tensor.
struct Tiles {
  uint32_t T, C;
  // Sums and sums of squares as full 64-bit values, the channel running fastest: entry t * C + c
  // belongs to tile t.
  std::vector<uint64_t> S, Q;  // [t][c]
};

// Splits each 64-bit total over the four rows of tile k in batch 0: a sum of 0x100000005 is stored
// as low word 5 in row 0 and high word 1 in row 1, and the squares follow the same way in rows 2
// and 3.
void fill_moments(Int32Tensor& m, Tiles const& t) {
  for (uint32_t k = 0; k < t.T; ++k)
    for (uint32_t c = 0; c < t.C; ++c) {
      const uint64_t s = t.S[k * t.C + c], q = t.Q[k * t.C + c];
      at(m, 0, k, 0, c) = int32_t(uint32_t(s));
      at(m, 0, k, 1, c) = int32_t(uint32_t(s >> 32));
      at(m, 0, k, 2, c) = int32_t(uint32_t(q));
      at(m, 0, k, 3, c) = int32_t(uint32_t(q >> 32));
    }
}

TEST(InstanceNormParams, MethodsAgainstTheirModelsAndTheirBoundaries) {
  using ScF = TensorSclrDT<DType::Float32>;
  using ScI = TensorSclrDT<DType::Int32>;
  std::mt19937 rng(7);
  const uint32_t C = 64, T = 3;
  // Channels: 0 constant codes, the others random 16-bit codes over T tiles
  // of 300 positions each.
  Tiles tl{T, C, std::vector<uint64_t>(T * C), std::vector<uint64_t>(T * C)};
  for (uint32_t k = 0; k < T; ++k)
    for (uint32_t c = 0; c < C; ++c)
      for (int p = 0; p < 300; ++p) {
        // The test for channel 0 also keeps its modulus 1000 * c = 0 from being evaluated, since a
        // remainder by 0 is undefined.
        const uint64_t q = c == 0 ? 40000 : 20000 + rng() % (1000 * c);
        tl.S[k * C + c] += q;
        tl.Q[k * C + c] += q * q;
      }
  Tensors ts;
  auto& mom = ts.make<Int32Tensor>({1, T, 4, C});
  fill_moments(mom, tl);
  auto& gamma = ts.make<PlainFloatTensor>({1, 1, 1, C});
  auto& beta = ts.make<PlainFloatTensor>({1, 1, 1, C});
  auto& eps = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  for (uint32_t c = 0; c < C; ++c) {
    at(gamma, 0, 0, 0, c) = 0.5f + 0.01f * float(c);
    at(beta, 0, 0, 0, c) = -0.25f + 0.003f * float(c);
  }
  at(eps, 0, 0, 0, 0) = 1e-4f;
  const float si = 0.002f, so = 0.01f;
  const int32_t off = 100;
  // Epsilon in squared input codes. Normalizing si * (q - off) gives (q - mean) / sqrt(var + eps /
  // si²), so the input offset drops out and the step enters only here: 1e-4 / 0.002² = 25.
  const float eps_q = 1e-4f / (si * si);
  struct Case {
    int32_t N, flag;
    int method;  // 0 A, 1 B, 2 C
  };
  // Flag 0 selects A even at N = 65536. Flag 1 selects B up to 65535 and C from 65536, so both
  // sides of that boundary are run.
  for (Case k : {Case{900, 0, 0}, {900, 1, 1}, {65535, 1, 1}, {65536, 1, 2}, {100000, 1, 2}, {65536, 0, 0}}) {
    SCOPED_TRACE("N " + std::to_string(k.N) + " flag " + std::to_string(k.flag));
    auto& out = ts.make<PlainFloatTensor>({1, 1, 2, C});
    // A capture per case, so that the messages checked at the end of the loop body come from this
    // case's calls alone. They are how the test sees which method ran.
    zp_test::LogCapture cap(11);
    ASSERT_EQ(instnorm_param_reduce(out, mom, gamma, beta, eps, ScF(nullptr, so), ScI(nullptr, off), ScF(nullptr, si), ScI(nullptr, k.N), ScI(nullptr, k.flag)), 0);
    // The tensor form gives the same.
    auto& out2 = ts.make<PlainFloatTensor>({1, 1, 2, C});
    // Output step, output offset and input step may also come as one-element tensors; N and the
    // flag stay scalars in both forms.
    auto& t_si = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    auto& t_so = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    auto& t_off = ts.make<Int32Tensor>({1, 1, 1, 1});
    at(t_si, 0, 0, 0, 0) = si;
    at(t_so, 0, 0, 0, 0) = so;
    at(t_off, 0, 0, 0, 0) = off;
    ASSERT_EQ(instnorm_param_reduce(out2, mom, gamma, beta, eps, t_so, t_off, t_si, ScI(nullptr, k.N), ScI(nullptr, k.flag)), 0);
    for (uint32_t c = 0; c < C; ++c) {
      SCOPED_TRACE(c);
      // The op receives the three tiles unsummed, so the models need the totals over all tiles of
      // the channel.
      uint64_t S = 0, Q = 0;
      for (uint32_t t = 0; t < T; ++t) {
        S += tl.S[t * C + c];
        Q += tl.Q[t * C + c];
      }
      const float g = at(gamma, 0, 0, 0, c), be = at(beta, 0, 0, 0, c);
      const float a = at(out, 0, 0, 0, c), b = at(out, 0, 0, 1, c);
      EXPECT_EQ(a, at(out2, 0, 0, 0, c));
      EXPECT_EQ(b, at(out2, 0, 0, 1, c));
      // A and C have bit-exact models. B has none here and is held by the equality of its two
      // forms and, at N = 900, by the closeness check below.
      if (k.method == 0) {
        const Pr w = method_a(S, Q, float(k.N), g, be, eps_q, so, float(off));
        EXPECT_EQ(a, w.a);
        EXPECT_EQ(b, w.b);
      } else if (k.method == 2) {
        const Pr w = method_c(S, Q, uint32_t(k.N), g, be, eps_q, so, float(off));
        EXPECT_EQ(a, w.a);
        EXPECT_EQ(b, w.b);
      }
      // Every method near the exact parameters of N codes (the moments are
      // those of 900 positions; other N only scale the statistics).
      const double mean = double(S) / k.N, var = std::max(double(Q) / k.N - mean * mean, 0.0);
      const double ea = g / (so * std::sqrt(var + eps_q)), eb = be / so - ea * mean + off;
      // The exact formula does not describe a constant channel under A and B: with gamma = 0.5 and
      // eps' = 25 it gives ea = 0.5 / (0.01 * 5) = 10, while these methods return 0.
      if (c == 0 && k.method != 2 && k.N == 900) {
        EXPECT_EQ(a, 0.0f);  // the constant channel
        EXPECT_FLOAT_EQ(b, be / so + float(off));
      } else if (k.N == 900 || k.method == 2) {
        EXPECT_NEAR(a, ea, 2e-4 * std::fabs(ea));
        // b is a small difference of large terms, so its error grows with ea * mean; the tolerance
        // follows that product, and the 1e-3 covers the case where it is small.
        EXPECT_NEAR(b, eb, 2e-4 * std::fabs(ea * mean) + 1e-3);
      }
    }
    EXPECT_EQ(cap.contains("instance_norm:640:output [0,0]"), k.method == 0);
    EXPECT_EQ(cap.contains("instance_norm:449:n_val:"), k.method == 2);
    EXPECT_EQ(cap.contains("instance_norm:450:gamma_tensor_ptr ="), k.method == 2);
    // Channel 63 is the last of the C = 64, so this message shows that C's log runs to the end of
    // the channels.
    EXPECT_EQ(cap.contains("instance_norm:484:output [0,63]"), k.method == 2);
  }
  // A constant tile: A and B give a = 0, C gamma / (step · sqrt(eps')).
  auto& cm = ts.make<Int32Tensor>({1, 1, 4, 32});
  for (uint32_t c = 0; c < 32; ++c) {
    // Even channels hold the moments of 65535 codes of 200, odd ones those of 65536, because
    // moments describe a constant tile only when paired with their own N. 200² is 40000.
    const uint64_t n = 65535 + (c % 2), S = n * 200, Q = n * 40000;
    at(cm, 0, 0, 0, c) = int32_t(uint32_t(S));
    at(cm, 0, 0, 1, c) = int32_t(uint32_t(S >> 32));
    at(cm, 0, 0, 2, c) = int32_t(uint32_t(Q));
    at(cm, 0, 0, 3, c) = int32_t(uint32_t(Q >> 32));
  }
  // The two N sit on either side of the switch from B to C. Gamma and beta still have 64 channels
  // against the 32 of these moments; longer operands are accepted, shorter ones are refused.
  for (int32_t N : {65535, 65536}) {
    auto& out = ts.make<PlainFloatTensor>({1, 1, 2, 32});
    ASSERT_EQ(instnorm_param_reduce(out, cm, gamma, beta, eps, ScF(nullptr, so), ScI(nullptr, off), ScF(nullptr, si), ScI(nullptr, N), ScI(nullptr, 1)), 0);
    const uint32_t c = N == 65535 ? 0 : 1;  // the channel whose moments are those of N codes
    const float g = at(gamma, 0, 0, 0, c), be = at(beta, 0, 0, 0, c);
    if (N == 65535) {
      EXPECT_EQ(at(out, 0, 0, 0, c), 0.0f);
      EXPECT_FLOAT_EQ(at(out, 0, 0, 1, c), be / so + float(off));
    } else {
      // With N = 65536, a power of two, 1 / N and the mean 200 are exact in double and the
      // variance is exactly 0, leaving epsilon alone under the root: 0.51 / (0.01 * 5) = 10.2.
      EXPECT_FLOAT_EQ(at(out, 0, 0, 0, c), float(g / (so * std::sqrt(double(eps_q)))));
    }
  }
}

// Method C keeps a variance that rounding puts just below 0 (Q/N - mean² of
// constant codes) wherever var + eps' stays positive.
TEST(InstanceNormParams, MethodCKeepsANegativeRoundedVarianceBesideEpsilon) {
  using ScF = TensorSclrDT<DType::Float32>;
  using ScI = TensorSclrDT<DType::Int32>;
  // Q is about 3.9e14, below 2^53, so S and Q convert to double exactly. The negative variance
  // comes from rounding 1 / N and the products after it, which is why these particular values are
  // needed.
  const uint64_t N = 104144, q = 61549, S = N * q, Q = N * q * q;
  const double inv_n = 1.0 / double(N), mean = double(S) * inv_n, var = double(Q) * inv_n - mean * mean;
  ASSERT_LT(var, 0.0);  // the case this test is about
  Tensors ts;
  auto& mom = ts.make<Int32Tensor>({1, 1, 4, 1});
  at(mom, 0, 0, 0, 0) = int32_t(uint32_t(S));
  at(mom, 0, 0, 1, 0) = int32_t(uint32_t(S >> 32));
  at(mom, 0, 0, 2, 0) = int32_t(uint32_t(Q));
  at(mom, 0, 0, 3, 0) = int32_t(uint32_t(Q >> 32));
  auto& gamma = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& beta = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& eps = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  at(gamma, 0, 0, 0, 0) = 0.75f;
  at(beta, 0, 0, 0, 0) = 0.125f;
  const float si = 0.002f, so = 0.01f;
  // In codes these are eps' of about 2.5e-5, 25 and 0. The first two outweigh the tiny negative
  // variance. With 0 the sum is negative, x falls back to eps' = 0, and both the op and the model
  // give a = +infinity and b = -infinity, which still compare equal.
  for (float e : {1e-10f, 1e-4f, 0.0f}) {
    SCOPED_TRACE(e);
    at(eps, 0, 0, 0, 0) = e;
    const float eps_q = e / (si * si);
    auto& out = ts.make<PlainFloatTensor>({1, 1, 2, 1});
    ASSERT_EQ(instnorm_param_reduce(out, mom, gamma, beta, eps, ScF(nullptr, so), ScI(nullptr, 7), ScF(nullptr, si),
                                    ScI(nullptr, int32_t(N)), ScI(nullptr, 1)),
              0);
    const double x = var + eps_q < 0.0 ? double(eps_q) : var + eps_q;
    const double gg = 0.75 / std::sqrt(x), inv_s = 1.0 / double(so);
    EXPECT_EQ(at(out, 0, 0, 0, 0), float(gg * inv_s));
    EXPECT_EQ(at(out, 0, 0, 1, 0), float((0.125 - gg * mean) * inv_s + 7.0));
    // One step of a double near mean² = 3.8e9 is about 4.8e-7. Against 2.5e-5 that moves a by
    // about 1 percent, but against 25 the change is lost in the float, so the inequality is asked
    // for only at the smallest positive epsilon.
    if (e == 1e-10f) {  // the kept negative variance moves a away from its clamped value
      EXPECT_NE(at(out, 0, 0, 0, 0), float(0.75 / std::sqrt(double(eps_q)) * inv_s));
    }
  }
}

// T = 3 tiles in one moments tensor give the parameters of their tile reduce.
TEST(InstanceNormParams, ThreeTilesEqualTheirTileReduce) {
  using ScF = TensorSclrDT<DType::Float32>;
  using ScI = TensorSclrDT<DType::Int32>;
  const uint32_t C = 32;
  Tensors ts;
  Tiles tl{3, C, std::vector<uint64_t>(3 * C), std::vector<uint64_t>(3 * C)};
  std::mt19937 rng(3);
  for (size_t i = 0; i < tl.S.size(); ++i) {
    const uint64_t n = 1000, q = rng() % 65536;
    tl.S[i] = n * q + rng() % 5000;
    tl.Q[i] = (uint64_t(1) << 32) - 10 + n * q * q;  // low words carry when added
  }
  auto& m3 = ts.make<Int32Tensor>({1, 3, 4, C});
  fill_moments(m3, tl);
  std::vector<Int32Tensor*> parts;
  for (uint32_t t = 0; t < 3; ++t) {
    auto& p = ts.make<Int32Tensor>({1, 1, 4, C});
    // Cuts tile t out of the joint arrays: entries t * C up to (t + 1) * C, as a set of one tile.
    Tiles one{1, C, {tl.S.begin() + t * C, tl.S.begin() + (t + 1) * C}, {tl.Q.begin() + t * C, tl.Q.begin() + (t + 1) * C}};
    fill_moments(p, one);
    parts.push_back(&p);
  }
  auto& sum = ts.make<Int32Tensor>({1, 1, 4, C});
  // The op takes the first tile as an operand of its own and the further ones as a list, so the
  // list starts at tile 1.
  Tensor const* rest_e[2] = {parts[1], parts[2]};
  Vector<Int32Tensor const*> rest(rest_e, 2);
  ASSERT_EQ(instnorm_partial_sum(sum, *parts[0], rest), 0);
  for (uint32_t c = 0; c < C; ++c) {
    const uint64_t S = tl.S[c] + tl.S[C + c] + tl.S[2 * C + c], Q = tl.Q[c] + tl.Q[C + c] + tl.Q[2 * C + c];
    // The inner cast to uint32_t has to come before the widening: a low word with its top bit set
    // is a negative int32_t and would otherwise fill the high half with ones.
    EXPECT_EQ(uint32_t(at(sum, 0, 0, 0, c)) | uint64_t(uint32_t(at(sum, 0, 0, 1, c))) << 32, S);
    EXPECT_EQ(uint32_t(at(sum, 0, 0, 2, c)) | uint64_t(uint32_t(at(sum, 0, 0, 3, c))) << 32, Q);
  }
  auto& g = ts.make<PlainFloatTensor>({1, 1, 1, C});
  auto& b = ts.make<PlainFloatTensor>({1, 1, 1, C});
  auto& e = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  for (uint32_t c = 0; c < C; ++c) {
    at(g, 0, 0, 0, c) = 1.0f + c;
    at(b, 0, 0, 0, c) = 0.5f * c;
  }
  at(e, 0, 0, 0, 0) = 1e-5f;
  // One case for each method: flag 0, flag 1 with N up to 65535, and flag 1 with a larger N.
  for (auto [N, flag] : {std::pair{3000, 0}, {3000, 1}, {70000, 1}}) {
    auto& p3 = ts.make<PlainFloatTensor>({1, 1, 2, C});
    auto& p1 = ts.make<PlainFloatTensor>({1, 1, 2, C});
    ASSERT_EQ(instnorm_param_reduce(p3, m3, g, b, e, ScF(nullptr, 0.01f), ScI(nullptr, 5), ScF(nullptr, 0.02f), ScI(nullptr, N), ScI(nullptr, flag)), 0);
    ASSERT_EQ(instnorm_param_reduce(p1, sum, g, b, e, ScF(nullptr, 0.01f), ScI(nullptr, 5), ScF(nullptr, 0.02f), ScI(nullptr, N), ScI(nullptr, flag)), 0);
    // Exact equality: splitting the moments over tiles may not change even the last bit of the
    // parameters.
    for (uint32_t c = 0; c < C; ++c)
      for (unsigned row = 0; row < 2; ++row) EXPECT_EQ(at(p3, 0, 0, row, c), at(p1, 0, 0, row, c)) << N << " " << c;
  }
}

// ---- tile moments ----

template <class T>
std::pair<uint64_t, uint64_t> moments_of(Int32Tensor& m, unsigned c) {
  // Joins the four words of channel c, batch entry 0, into the sum and the sum of squares, the
  // inverse of the split in fill_moments for a single tile.
  return {uint32_t(at(m, 0, 0, 0, c)) | uint64_t(uint32_t(at(m, 0, 0, 1, c))) << 32,
          uint32_t(at(m, 0, 0, 2, c)) | uint64_t(uint32_t(at(m, 0, 0, 3, c))) << 32};
}

// 8-bit sizes past the 32-bit sums (66,052 positions of 255) are exact, the
// 16-bit tile up to its 32,767 positions, and codes in block columns past W
// never count (the blocks hold canary bytes there).
TEST(InstanceNormTiles, ExactAtAnySizeAndWidthsOffTheBlock) {
  Tensors ts;
  struct Case {
    bool eight;
    uint32_t H, W, C;
    // The code at every position, or 0 for a pattern that varies with row, column and channel.
    uint16_t code;
  };
  // 255² is 65025. At 4 x 16513 = 66052 positions the squares total 4295031300, just past 2^32 =
  // 4294967296; at 66048 they total 4294771200 and still fit. The pair therefore checks the last
  // size without a carry out of 32 bits against one with it.
  for (Case k : {Case{true, 4, 16513, 1, 255}, {true, 4, 16512, 1, 255}, {true, 3, 5, 40, 0}, {false, 1, 32767, 1, 65535},
                 {false, 32767, 1, 2, 65535}, {false, 3, 6, 40, 0}, {false, 2, 3, 33, 0}}) {
    SCOPED_TRACE(std::to_string(k.eight) + " " + std::to_string(k.H) + "x" + std::to_string(k.W));
    auto& m = ts.make<Int32Tensor>({1, 1, 4, k.C});
    std::vector<uint64_t> S(k.C), Q(k.C);
    // Writes the input and adds up the expected 64-bit totals in one pass, through at(), so the
    // reference does not depend on the block layout of the tensor.
    auto fill = [&](auto& in) {
      for (uint32_t h = 0; h < k.H; ++h)
        for (uint32_t w = 0; w < k.W; ++w)
          for (uint32_t c = 0; c < k.C; ++c) {
            const uint16_t q = k.code != 0 ? k.code : uint16_t((h * 31 + w * 7 + c * 13) % (k.eight ? 256 : 65536));
            at(in, 0, h, w, c) = static_cast<typename std::remove_reference_t<decltype(in)>::element_type>(q);
            S[c] += q;
            Q[c] += uint64_t(q) * q;
          }
    };
    if (k.eight) {
      auto& in = ts.make<QUint8CroutonTensor>({1, k.H, k.W, k.C});
      fill(in);
      ASSERT_EQ(instnorm_q8_tile_reduce(m, in), 0);
    } else {
      auto& in = ts.make<QUint16CroutonTensor>({1, k.H, k.W, k.C});
      fill(in);
      ASSERT_EQ(instnorm_q16_tile_reduce(m, in), 0);
    }
    for (uint32_t c = 0; c < k.C; ++c) {
      auto [s, q] = moments_of<Int32Tensor>(m, c);
      EXPECT_EQ(s, S[c]) << c;
      EXPECT_EQ(q, Q[c]) << c;
    }
  }
  // The flat forms warn on every execution.
  zp_test::LogCapture cap(1);
  auto& f8 = ts.make<QuantUint8Tensor>({1, 2, 2, 3});
  auto& m = ts.make<Int32Tensor>({1, 1, 4, 3});
  for (int i = 0; i < 2; ++i) ASSERT_EQ(instnorm_ref_tile_reduce(m, f8), 0);
  unsigned n = 0;
  for (auto const& msg : cap.messages())
    n += msg.text.find("instance_norm:248:WARNING:InstanceNorm.SumAndSquares_Tile uses reference codes") !=
                 std::string::npos
             ? 1
             : 0;
  // Two runs, two warnings: a form that warned only the first time would give 1.
  EXPECT_EQ(n, 2u);
}

// A 16-bit crouton tile of 32,768 positions or more accumulates nothing: its
// square-sum rows read 0 and its sum rows keep the words they held.
TEST(InstanceNormTiles, SixteenBitTilesPast32767PositionsLeaveTheSumsAndZeroTheSquares) {
  Tensors ts;
  // Position counts 32768, 32768 and 40000: the first size past the limit in two shapes, and one
  // well above it.
  for (auto hw : {std::pair<uint32_t, uint32_t>{8, 4096}, {1, 32768}, {200, 200}}) {
    SCOPED_TRACE(std::to_string(hw.first) + "x" + std::to_string(hw.second));
    const uint32_t C = 3;
    auto& in = ts.make<QUint16CroutonTensor>({1, hw.first, hw.second, C});
    for (uint32_t h = 0; h < hw.first; ++h)
      for (uint32_t w = 0; w < hw.second; ++w)
        for (uint32_t c = 0; c < C; ++c) at(in, 0, h, w, c) = uint16_t(1000 + c);
    auto& m = ts.make<Int32Tensor>({1, 1, 4, C});
    // Each word gets its own marker, row * 16 + channel in the low bits, so a kept word can be
    // told from one copied from another row or channel. This works while C is at most 16.
    for (uint32_t r = 0; r < 4; ++r)
      for (uint32_t c = 0; c < C; ++c) at(m, 0, 0, r, c) = int32_t(0x5A5A0000u + r * 16 + c);
    // The status is 0 although nothing was accumulated, so a caller cannot detect this case from
    // the return value.
    ASSERT_EQ(instnorm_q16_tile_reduce(m, in), 0);
    for (uint32_t c = 0; c < C; ++c) {
      EXPECT_EQ(uint32_t(at(m, 0, 0, 0, c)), 0x5A5A0000u + c) << c;
      EXPECT_EQ(uint32_t(at(m, 0, 0, 1, c)), 0x5A5A0010u + c) << c;
      EXPECT_EQ(at(m, 0, 0, 2, c), 0) << c;
      EXPECT_EQ(at(m, 0, 0, 3, c), 0) << c;
    }
  }
}

// ---- apply ----

// k + 0.5: ties to even in the flat forms, up in the crouton forms; the code
// range saturates; each batch entry takes its own parameters.
TEST(InstanceNormApply, RoundingsAtHalvesAndSaturation) {
  Tensors ts;
  zp_test::LogCapture cap(1);
  // (a, b, q) and the flat and crouton codes.
  struct Case {
    float a, b;
    uint16_t q;
    int32_t flat, crouton;
  };
  // 2.5 separates the two roundings: 2 by ties to even, 3 by rounding up. 3.5 gives 4 under both,
  // and so does 127.5 with 128, which rules out plain truncation.
  const std::vector<Case> c8 = {{1.0f, 0.5f, 2, 2, 3},     {1.0f, 0.5f, 3, 4, 4},   {0.5f, 0.0f, 5, 2, 3},
                                {1.0f, 300.0f, 0, 255, 255}, {1.0f, -5.0f, 2, 0, 0}, {2.0f, 0.25f, 100, 200, 200},
                                {1.0f, 0.0f, 255, 255, 255}, {0.0f, 127.5f, 9, 128, 128}};
  const std::vector<Case> c16 = {{1.0f, 0.5f, 2, 2, 3},           {1.0f, 0.5f, 3, 4, 4},
                                 {1.0f, 70000.0f, 0, 65535, 65535}, {1.0f, -5.0f, 2, 0, 0},
                                 {0.5f, 0.0f, 65535, 32768, 32768}, {-1.0f, 65535.0f, 65535, 0, 0},
                                 {1.0f, 0.49f, 40000, 40000, 40000}};
  for (bool eight : {true, false}) {
    auto const& cs = eight ? c8 : c16;
    const uint32_t C = uint32_t(cs.size());
    // Parameters are laid out [B, 1, 2, C], with a in row 0 and b in row 1 of each batch entry.
    auto& p = ts.make<PlainFloatTensor>({2, 1, 2, C});
    for (uint32_t c = 0; c < C; ++c) {
      at(p, 0, 0, 0, c) = cs[c].a;
      at(p, 0, 0, 1, c) = cs[c].b;
      at(p, 1, 0, 0, c) = 0.0f;  // batch 1: the code 7 everywhere
      at(p, 1, 0, 1, c) = 7.0f;
    }
    // Both batch entries get the same input codes. Entry 1 must still come out as 7, which fails
    // if the parameters of entry 0 are used for it. The flag flat picks the column of expected
    // codes.
    auto check = [&](auto& in, auto& out, auto fn, bool flat) {
      for (uint32_t b = 0; b < 2; ++b)
        for (uint32_t c = 0; c < C; ++c) at(in, b, 0, 0, c) = static_cast<std::remove_reference_t<decltype(at(in, 0, 0, 0, 0))>>(cs[c].q);
      // A failed ASSERT returns from the lambda only, so the other forms are still tested.
      ASSERT_EQ(fn(out, in, p), 0);
      for (uint32_t c = 0; c < C; ++c) {
        EXPECT_EQ(int32_t(at(out, 0, 0, 0, c)), flat ? cs[c].flat : cs[c].crouton) << eight << " " << flat << " " << c;
        EXPECT_EQ(int32_t(at(out, 1, 0, 0, c)), 7);
      }
    };
    if (eight) {
      auto& fi = ts.make<QuantUint8Tensor>({2, 1, 1, C});
      auto& fo = ts.make<QuantUint8Tensor>({2, 1, 1, C});
      // The wrapping lambda leaves the choice of instnorm_apply to the call, where the tensor
      // types are known; the same name serves the 8-bit and the 16-bit flat tensors.
      check(fi, fo, [](auto& o, auto& i, auto& pp) { return instnorm_apply(o, i, pp); }, true);
      auto& ci = ts.make<QUint8CroutonTensor>({2, 1, 1, C});
      auto& co = ts.make<QUint8CroutonTensor>({2, 1, 1, C});
      check(ci, co, [](auto& o, auto& i, auto& pp) { return instnorm_q8_apply(o, i, pp); }, false);
    } else {
      auto& fi = ts.make<QuantUint16Tensor>({2, 1, 1, C});
      auto& fo = ts.make<QuantUint16Tensor>({2, 1, 1, C});
      check(fi, fo, [](auto& o, auto& i, auto& pp) { return instnorm_apply(o, i, pp); }, true);
      auto& ci = ts.make<QUint16CroutonTensor>({2, 1, 1, C});
      auto& co = ts.make<QUint16CroutonTensor>({2, 1, 1, C});
      check(ci, co, [](auto& o, auto& i, auto& pp) { return instnorm_q16_apply(o, i, pp); }, false);
    }
  }
  EXPECT_TRUE(cap.contains("instance_norm:660:WARNING:InstanceNorm.Apply using reference codes"));
}

// ---- group collect ----

TEST(GroupNormCollect, GroupTotalsCarriesAndChannelsPastTheGroupsUntouched) {
  OpRunner runner;
  const uint32_t C = 40, B = 2;
  std::vector<uint32_t> w(size_t(B) * 4 * C);
  std::mt19937 rng(9);
  for (auto& v : w) v = rng();
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t c = 0; c < C; ++c) {
      // Low words stay fully random so that carries into the high words are common. With high
      // words of 16 bits, a group of up to 40 channels cannot overflow 64 bits.
      w[(b * 4 + 1) * C + c] &= 0xFFFFu;  // high words that do not wrap
      w[(b * 4 + 3) * C + c] &= 0xFFFFu;
    }
  auto word = [&](std::vector<uint32_t> const& v, uint32_t b, unsigned row, uint32_t c) {
    return v[(size_t(b) * 4 + row) * C + c];
  };
  // Some channels left over, groups of one, groups that fill all 40 channels, one large group, and
  // the two empty products 0 * 5 and 4 * 0, for which nothing may be written.
  for (auto [G, K] : {std::pair{3u, 7u}, {40u, 1u}, {5u, 8u}, {1u, 33u}, {0u, 5u}, {4u, 0u}}) {
    SCOPED_TRACE(std::to_string(G) + " groups of " + std::to_string(K));
    // The output starts as the input, so unwritten channels show as such;
    // a store of the output would show zeros there instead. Direct calls.
    Tensors ts;
    auto& in = ts.make<Int32Tensor>({B, 1, 4, C});
    auto& out = ts.make<Int32Tensor>({B, 1, 4, C});
    // w has the tensor's own element order, [B, 1, 4, C] with the channel fastest, so it can be
    // copied in one piece.
    std::memcpy(in.raw_data(), w.data(), w.size() * 4);
    ASSERT_EQ(GroupNorm_group_collect(out, in, TensorSclrDT<DType::Int32>(nullptr, int32_t(G)),
                                      TensorSclrDT<DType::Int32>(nullptr, int32_t(K))),
              0);
    auto const* o = static_cast<uint32_t const*>(out.raw_data());
    std::vector<uint32_t> got(o, o + w.size());
    for (uint32_t b = 0; b < B; ++b)
      for (uint32_t c = 0; c < C; ++c) {
        // Channels from G * K on must still read the pattern that out held before the call.
        // Leaving the loop body here also keeps c / K from dividing by 0 when K is 0.
        if (c >= G * K) {
          for (unsigned row = 0; row < 4; ++row) EXPECT_EQ(word(got, b, row, c), 0xA5A5A5A5u) << c;
          continue;
        }
        // First channel of c's group: for c = 12 and K = 7 it is 7, and channels 7 to 13 are
        // added. Every channel of a group receives the group's total, not just the first.
        const uint32_t g0 = c / K * K;
        uint64_t S = 0, Q = 0;
        for (uint32_t k = g0; k < g0 + K; ++k) {
          S += word(w, b, 0, k) | uint64_t(word(w, b, 1, k)) << 32;
          Q += word(w, b, 2, k) | uint64_t(word(w, b, 3, k)) << 32;
        }
        EXPECT_EQ(word(got, b, 0, c) | uint64_t(word(got, b, 1, c)) << 32, S) << c;
        EXPECT_EQ(word(got, b, 2, c) | uint64_t(word(got, b, 3, c)) << 32, Q) << c;
        if (K == 1) {
          for (unsigned row = 0; row < 4; ++row) EXPECT_EQ(word(got, b, row, c), word(w, b, row, c));
        }
      }
  }
  // Through the interface: two channels whose low words carry.
  std::vector<uint32_t> m = {0xFFFFFFFFu, 2, 0, 0, 0x80000000u, 0x80000000u, 1, 2};
  auto r = runner.run("GroupNorm_group_collect@fi*2.ni*2", {konst("fi", {1, 1, 4, 2}, bytes_of(m)), ni(1), ni(2)},
                      result("fi", {1, 1, 4, 2}));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(as<uint32_t>(r.elements), (std::vector<uint32_t>{1, 1, 1, 1, 0, 0, 4, 4}));
}

// ---- refusals ----

TEST(InstanceNormRefusals, ShortTensorsSmallOutputsAndGroupsPastTheChannelsWriteNothing) {
  using ScF = TensorSclrDT<DType::Float32>;
  using ScI = TensorSclrDT<DType::Int32>;
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in8 = ts.make<QUint8CroutonTensor>({2, 3, 5, 40});
  auto& in16 = ts.make<QUint16CroutonTensor>({2, 3, 5, 40});
  auto& f8 = ts.make<QuantUint8Tensor>({2, 3, 5, 40});
  // Each of these outputs falls short in one dimension only, in channels, batch entries or rows,
  // so each of the three checks is tested by itself.
  auto& m_narrow = ts.make<Int32Tensor>({2, 1, 4, 39});
  auto& m_onebatch = ts.make<Int32Tensor>({1, 1, 4, 40});
  auto& m_rows = ts.make<Int32Tensor>({2, 1, 3, 40});
  for (auto* m : {&m_narrow, &m_onebatch, &m_rows}) {
    EXPECT_EQ(instnorm_q8_tile_reduce(*m, in8), 255);
    EXPECT_EQ(instnorm_q16_tile_reduce(*m, in16), 255);
    EXPECT_EQ(instnorm_ref_tile_reduce(*m, f8), 255);
    EXPECT_TRUE(untouched(*m));
  }
  // The tile reduce: a short further input or output.
  auto& m40 = ts.make<Int32Tensor>({2, 1, 4, 40});
  auto& m_out = ts.make<Int32Tensor>({2, 1, 4, 40});
  Tensor const* two[2] = {&m40, &m_narrow};
  // The short tensor is the last of the further inputs, so the sizes of all inputs have to be
  // checked before the first word is written.
  EXPECT_EQ(instnorm_partial_sum(m_out, m40, Vector<Int32Tensor const*>(two, 2)), 255);
  // The length 1 keeps m_narrow out of the inputs; here it is only the output that is short.
  EXPECT_EQ(instnorm_partial_sum(m_narrow, m40, Vector<Int32Tensor const*>(two, 1)), 255);
  EXPECT_TRUE(untouched(m_out));
  EXPECT_TRUE(untouched(m_narrow));
  // ReduceParams: short gamma, beta or parameters; N below 1.
  auto& g40 = ts.make<PlainFloatTensor>({1, 1, 1, 40});
  auto& g39 = ts.make<PlainFloatTensor>({1, 1, 1, 39});
  auto& e = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& p40 = ts.make<PlainFloatTensor>({2, 1, 2, 40});
  auto& p39 = ts.make<PlainFloatTensor>({2, 1, 2, 39});
  // Fixes the operands that are valid in each case, so every call below differs from an acceptable
  // one in a single argument. N = 15 is 3 * 5, the positions of one batch entry.
  auto reduce = [&](PlainFloatTensor& p, PlainFloatTensor& g, PlainFloatTensor& b, int32_t N) {
    return instnorm_param_reduce(p, m40, g, b, e, ScF(nullptr, 1.0f), ScI(nullptr, 0), ScF(nullptr, 1.0f), ScI(nullptr, N), ScI(nullptr, 0));
  };
  EXPECT_EQ(reduce(p40, g39, g40, 15), 255);
  EXPECT_EQ(reduce(p40, g40, g39, 15), 255);
  EXPECT_EQ(reduce(p39, g40, g40, 15), 255);
  EXPECT_EQ(reduce(p40, g40, g40, 0), 255);
  EXPECT_EQ(reduce(p40, g40, g40, -3), 255);
  EXPECT_TRUE(untouched(p40));
  EXPECT_TRUE(untouched(p39));
  // Apply: short parameters or a small output.
  auto& o8 = ts.make<QUint8CroutonTensor>({2, 3, 5, 40});
  auto& o8_small = ts.make<QUint8CroutonTensor>({2, 3, 4, 40});
  auto& o16 = ts.make<QUint16CroutonTensor>({2, 3, 5, 40});
  auto& fo = ts.make<QuantUint8Tensor>({2, 3, 5, 39});
  auto& p_onebatch = ts.make<PlainFloatTensor>({1, 1, 2, 40});
  // The input has two batch entries of 40 channels, so parameters for 39 channels fail, and so do
  // parameters for one entry: a single entry is not broadcast over the batch.
  EXPECT_EQ(instnorm_q8_apply(o8, in8, p39), 255);
  EXPECT_EQ(instnorm_q8_apply(o8, in8, p_onebatch), 255);
  EXPECT_EQ(instnorm_q8_apply(o8_small, in8, p40), 255);
  EXPECT_EQ(instnorm_q16_apply(o16, in16, p39), 255);
  EXPECT_EQ(instnorm_apply(fo, f8, p40), 255);
  // Crouton outputs are checked over their blocks rather than through the flat helper.
  EXPECT_TRUE(blocks_untouched(o8));
  EXPECT_TRUE(blocks_untouched(o8_small));
  EXPECT_TRUE(blocks_untouched(o16));
  EXPECT_TRUE(untouched(fo));
  // The one-op form: a small output.
  auto& fo_small = ts.make<QuantUint8Tensor>({2, 2, 5, 40});
  // The extra parentheses hide the commas of the template arguments from the macro, which would
  // otherwise split them into separate arguments.
  EXPECT_EQ((instancenorm_impl<Tensor, Tensor, Tensor>(fo_small, f8, g40, g40, e)), 255);
  EXPECT_TRUE(untouched(fo_small));
  // Group collect: G · K past the moments' channels, or past a short output.
  auto& gout = ts.make<Int32Tensor>({2, 1, 4, 40});
  // 5 * 9 = 45 channels against the 40 there are.
  EXPECT_EQ(GroupNorm_group_collect(gout, m40, ScI(nullptr, 5), ScI(nullptr, 9)), 255);
  // In 32 bits this product wraps to 0 and would look like no channels at all, so the range check
  // has to be made in a wider type.
  EXPECT_EQ(GroupNorm_group_collect(gout, m40, ScI(nullptr, 65536), ScI(nullptr, 65536)), 255);  // 2^32 channels
  // 4 * 10 = 40 fits the input exactly but not the 39 channels of the output.
  EXPECT_EQ(GroupNorm_group_collect(m_narrow, m40, ScI(nullptr, 4), ScI(nullptr, 10)), 255);
  EXPECT_TRUE(untouched(gout));
  EXPECT_TRUE(untouched(m_narrow));
  EXPECT_TRUE(cap.contains("instance_norm:"));
}

}  // namespace
}  // namespace instance_norm_test
}  // namespace ops_int_test

namespace ops_int_test {
namespace instance_norm_test {
namespace {

// Gives the tag with its first letter in upper case, "cB" to "CB", as the signatures of the other
// placement spell it. The tag must not be empty.
std::string upper(std::string t) {
  t[0] = char(std::toupper(t[0]));
  return t;
}

// Every VTCM placement and tensor form from its signature gives what the
// plain DDR form gives.
TEST(InstanceNormPlacements, EveryFormThroughTheInterfaceEqualsThePlainOne) {
  OpRunner runner;
  std::mt19937 rng(5);
  const uint32_t B = 1, H = 3, W = 5, C = 40;
  for (std::string tag : {"fB", "fH", "cB", "cH"}) {
    SCOPED_TRACE(tag);
    const bool eight = tag.back() == 'B', crouton = tag[0] == 'c';
    std::vector<uint16_t> x(B * H * W * C);
    for (auto& v : x) v = uint16_t(eight ? rng() % 256 : 30000 + rng() % 5000);
    const std::vector<uint8_t> xb = code_bytes(x, eight);
    // The same bytes, offset and step in both placements, so any difference in the results can
    // only come from the form that ran.
    const OpTensor in = konst(tag, {B, H, W, C}, xb, 0, 0.01f), in_t = konst(upper(tag), {B, H, W, C}, xb, 0, 0.01f);
    // Tiles.
    const std::string tile = "InstanceNorm.SumAndSquares_Tile";
    const auto plain = runner.run(tile + "@fi." + tag, {in}, result("fi", {B, 1, 4, C}));
    ASSERT_EQ(plain.status, 0);
    // Without a check of the size, two empty results would compare as equal and the test would
    // prove nothing.
    ASSERT_EQ(plain.elements.size(), size_t(B) * 4 * C * 4);
    auto upper_in = runner.run(tile + "@fi." + upper(tag), {in_t}, result("fi", {B, 1, 4, C}));
    ASSERT_EQ(upper_in.status, 0);
    EXPECT_EQ(upper_in.elements, plain.elements);
    // The list of signatures has .tcm tiles and .tcm applies for crouton tags only, so the flat
    // tags skip these runs.
    if (crouton) {
      auto tcm = runner.run(tile + ".tcm@Fi." + upper(tag), {in_t}, result("Fi", {B, 1, 4, C}));
      ASSERT_EQ(tcm.status, 0);
      EXPECT_EQ(tcm.elements, plain.elements);
    }
    // The tile reduce in both placements, two inputs.
    const OpTensor m = konst("fi", {B, 1, 4, C}, plain.elements), mt = konst("Fi", {B, 1, 4, C}, plain.elements);
    // Needed for the two calls with two inputs, then switched off again so that the later calls go
    // by their full operand count.
    runner.variadic = true;
    auto red = runner.run("InstanceNorm.SumAndSquares_TileReduce@fi*3", {m, m}, result("fi", {B, 1, 4, C}));
    auto red_t = runner.run("InstanceNorm.SumAndSquares_TileReduce.tcm@Fi*3", {mt, mt}, result("Fi", {B, 1, 4, C}));
    runner.variadic = false;
    ASSERT_EQ(red.status, 0);
    ASSERT_EQ(red_t.status, 0);
    EXPECT_EQ(red_t.elements, red.elements);
    auto w = as<uint32_t>(plain.elements), w2 = as<uint32_t>(red.elements);
    // Adding a tile to itself doubles its totals. The low word of a doubled 64-bit value is twice
    // the low word modulo 2^32, and the uint32_t product on the right wraps in the same way.
    for (uint32_t c = 0; c < C; ++c) EXPECT_EQ(w2[2 * C + c], 2 * w[2 * C + c]);  // no carries at these sizes
    // The parameters: scalar and tensor forms, DDR and VTCM.
    std::vector<float> g(C), be(C);
    for (uint32_t c = 0; c < C; ++c) {
      g[c] = 1.0f + 0.01f * c;
      be[c] = 0.1f * c;
    }
    const OpTensor gt = ff(g), bt = ff(be), gT = konst("Ff", {1, 1, 1, C}, bytes_of(g)),
                   bT = konst("Ff", {1, 1, 1, C}, bytes_of(be)), eps = ff({1e-4f});
    for (int32_t flag : {0, 1}) {
      const std::string rp = "InstanceNorm.ReduceParams";
      // Output step, output offset, input step, position count and flag, in the order of the
      // signature. The second list holds the same values with the first three as tensors.
      const std::vector<OpTensor> scal = {nf(0.02f), ni(eight ? 128 : 32768), nf(0.01f), ni(int32_t(H * W)), ni(flag)};
      const std::vector<OpTensor> tens = {ff({0.02f}), konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{eight ? 128 : 32768})),
                                          ff({0.01f}), ni(int32_t(H * W)), ni(flag)};
      // Appends the tail to a copy of the head, so the scalar and tensor lists can be reused for
      // both placements.
      auto with = [](std::vector<OpTensor> head, std::vector<OpTensor> const& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
      };
      auto p0 = runner.run(rp + "@ff.fi.ff*3.nf.ni.nf.ni*2", with({m, gt, bt, eps}, scal), result("ff", {B, 1, 2, C}));
      auto p1 = runner.run(rp + "@ff.fi.ff*4.fi.ff.ni*2", with({m, gt, bt, eps}, tens), result("ff", {B, 1, 2, C}));
      // Epsilon stays a plain operand in the .tcm forms too; their signatures move only the
      // output, the moments, gamma and beta.
      auto p2 = runner.run(rp + ".tcm@Ff.Fi.Ff*2.ff.nf.ni.nf.ni*2", with({mt, gT, bT, eps}, scal),
                           result("Ff", {B, 1, 2, C}));
      auto p3 = runner.run(rp + ".tcm@Ff.Fi.Ff*2.ff*2.fi.ff.ni*2", with({mt, gT, bT, eps}, tens),
                           result("Ff", {B, 1, 2, C}));
      for (auto* p : {&p0, &p1, &p2, &p3}) ASSERT_EQ(p->status, 0);
      ASSERT_EQ(p0.elements.size(), size_t(B) * 2 * C * 4);
      EXPECT_EQ(p1.elements, p0.elements);
      EXPECT_EQ(p2.elements, p0.elements);
      EXPECT_EQ(p3.elements, p0.elements);
      // The applies.
      if (flag != 0) continue;
      const std::string ap = "InstanceNorm.Apply";
      const OpTensor pp = konst("ff", {B, 1, 2, C}, p0.elements), pT = konst("Ff", {B, 1, 2, C}, p0.elements);
      const int32_t oo = eight ? 128 : 32768;
      auto a0 = runner.run(ap + "@" + tag + "*2.ff", {in, pp}, result(tag, {B, H, W, C}, oo, 0.02f));
      auto a1 = runner.run(ap + "@" + upper(tag) + "*2.ff", {in_t, pp}, result(upper(tag), {B, H, W, C}, oo, 0.02f));
      ASSERT_EQ(a0.status, 0);
      ASSERT_EQ(a1.status, 0);
      ASSERT_EQ(a0.elements.size(), x.size() * (eight ? 1 : 2));
      EXPECT_EQ(a1.elements, a0.elements);
      if (crouton) {
        auto a2 = runner.run(ap + ".tcm@" + upper(tag) + "*2.Ff", {in_t, pT}, result(upper(tag), {B, H, W, C}, oo, 0.02f));
        ASSERT_EQ(a2.status, 0);
        EXPECT_EQ(a2.elements, a0.elements);
      }
    }
  }
  // The group collect in VTCM.
  std::vector<uint32_t> mw(4 * 40);
  // Words below 2^20 keep eight-channel totals within 32 bits; this part compares placements only.
  // The 5 groups of 8 cover all 40 channels, so no unwritten channel enters the comparison.
  for (auto& v : mw) v = rng() & 0xFFFFFu;
  auto g0 = runner.run("GroupNorm_group_collect@fi*2.ni*2", {konst("fi", {1, 1, 4, 40}, bytes_of(mw)), ni(5), ni(8)},
                       result("fi", {1, 1, 4, 40}));
  auto g1 = runner.run("GroupNorm_group_collect.tcm@Fi*2.ni*2", {konst("Fi", {1, 1, 4, 40}, bytes_of(mw)), ni(5), ni(8)},
                       result("Fi", {1, 1, 4, 40}));
  ASSERT_EQ(g0.status, 0);
  ASSERT_EQ(g1.status, 0);
  ASSERT_EQ(g0.elements.size(), mw.size() * 4);
  EXPECT_EQ(g1.elements, g0.elements);
}

}  // namespace
}  // namespace instance_norm_test
}  // namespace ops_int_test
