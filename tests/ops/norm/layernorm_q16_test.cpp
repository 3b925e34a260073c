// Split layer normalization, 16-bit fixed point: the moments' column and
// channel masks and block order, paired and flat gamma, the five beta forms,
// refusals of short tensors, and the 16-bit pipeline in one serialized graph
// against a model of its steps and a float layer norm.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/norm/layernorm.h"
#include "tests/ops/norm/layernorm_model.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace layernorm_q16_test {
namespace {


// Reinterprets raw output bytes as host-order values of T by copying, so the alignment of the byte
// buffer does not matter. Trailing bytes that do not fill a T are dropped, and the empty check
// keeps possibly null data pointers away from memcpy.
template <class T>
std::vector<T> as(std::vector<uint8_t> const& b) {
  std::vector<T> v(b.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

// Codes of a [1, H, W, D] tensor, (h, w, d) order.
struct Codes {
  // Channels run fastest, then columns, then rows: with W = 6 and D = 37, element (1, 2, 3) sits
  // at (1 * 6 + 2) * 37 + 3 = 299. There is no bounds check, so callers stay below H, W and D.
  uint32_t H, W, D;
  std::vector<uint16_t> q;
  uint16_t at(uint32_t h, uint32_t w, uint32_t d) const { return q[(size_t(h) * W + w) * D + d]; }
};

// DERIVED from the operand types of the functions: what a graph producer writes.
TEST(LayernormQ16Signatures, TheRegisteredSignaturesAndSizeCodesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // Records of other source files are skipped, which makes the comparison below a complete list
    // for this one file.
    if (std::string(rec->short_path, rec->short_path_len) != "norm/layernorm_q16.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      // Just the low byte of the code takes part in the comparison; bits above it are free to
      // differ.
      got[sig] = rec->impls[i].size_align_code & 0xFF;
      // The implementation name is "q::" plus the signature up to '@', so several signatures may
      // share a name, as the five beta forms do.
      EXPECT_EQ("q::" + sig.substr(0, sig.find('@')), std::string(rec->names + rec->impls[i].name_off));
    }
  }
  // Compared as a whole map: a signature missing from the file, an extra one or a changed size
  // code each fails. Adding or removing an op there therefore needs a matching row here.
  const std::map<std::string, uint32_t> want = {
      {"layernorm_q16_2d_moments@fi.cH", 0x42},
      {"layernorm_q16_2d_moments.tcm@Fi.CH", 0x42},
      {"layernorm_q16_2d_moments_reshaped@fi.cH", 0x42},
      {"layernorm_q16_2d_moments_reshaped.tcm@Fi.CH", 0x42},
      {"layernorm_q16_2d_normalize_fixedpoint@cH*2.fi.fh.fi", 0x72},
      {"layernorm_q16_2d_normalize_fixedpoint.tcm@CH*2.Fi.Fh.Fi", 0x72},
      {"layernorm_2d_adjust_gamma_q16@fh.fB", 0x42},
      {"layernorm_2d_adjust_gamma_q16@fh*2", 0x42},
      {"layernorm_2d_adjust_gamma_q16.flat@fh*2", 0x42},
      {"layernorm_2d_adjust_beta_q16@fi.fB.fi.ff", 0x62},
      {"layernorm_2d_adjust_beta_q16@fi.fs.fi.ff", 0x62},
      {"layernorm_2d_adjust_beta_q16@fi.fB.ni.nf", 0x62},
      {"layernorm_2d_adjust_beta_q16@fi.fH.ni.nf", 0x62},
      {"layernorm_2d_adjust_beta_q16@fi.fs.ni.nf", 0x62},
  };
  EXPECT_EQ(got, want);
}

// Plain: columns past W of the last 4-column block read 0 whatever the block
// holds; reshaped: 4 tokens per row below min(H, 8), then zero words, the
// block's columns past W taken from its contents.
TEST(LayernormQ16Moments, ColumnAndChannelMasksBlockOrderAndHighWords) {
  OpRunner runner;
  struct Case {
    uint32_t H, W, D;
    bool reshaped, full;  // full: every code 65535
  };
  // The mix covers columns that do and do not fill a 4-column block, channels that do and do not
  // fill a 32-channel chunk, and H from 1 to the 8 rows of a block. The two full cases push the
  // sum of squares past 32 bits.
  for (Case c : {Case{1, 6, 37, false, false}, {1, 5, 64, false, false}, {1, 7, 32, false, true},
                 {3, 6, 37, true, false}, {8, 9, 40, true, false}, {1, 3, 32, true, true}}) {
    SCOPED_TRACE(std::to_string(c.H) + "x" + std::to_string(c.W) + "x" + std::to_string(c.D) +
                 (c.reshaped ? " reshaped" : " plain"));
    std::mt19937 rng(c.W * 7 + c.H);
    Codes x{c.H, c.W, c.D, std::vector<uint16_t>(size_t(c.H) * c.W * c.D)};
    for (auto& q : x.q) q = c.full ? 65535 : uint16_t(rng());
    OpTensor in = konst("cH", {1, c.H, c.W, c.D}, bytes_of(x.q));
    in.pad_fill = 0x11;  // what the blocks hold outside the elements
    // R is the number of words per output row. For W = 6 the plain form rounds columns up to 32,
    // while the reshaped form spends 32 words on each of two blocks, 64 in all.
    const uint32_t blocks = (c.W + 3) / 4, R = c.reshaped ? 32 * blocks : (c.W + 31) / 32 * 32;
    auto r = runner.run(c.reshaped ? "layernorm_q16_2d_moments_reshaped@fi.cH" : "layernorm_q16_2d_moments@fi.cH",
                        {in}, result("fi", {1, 1, 3, R}));
    ASSERT_EQ(r.status, 0);
    auto w = as<uint32_t>(r.elements);
    // Checks one token's word in all three output rows: the code sum, then the low and high halves
    // of the 64-bit sum of squares. Channels stop at D although the padding there is also 0x11, so
    // an op that failed to mask channels would give larger sums.
    auto expect = [&](uint32_t word, uint32_t h, uint32_t col) {
      uint64_t s = 0, q2 = 0;
      if (col < c.W || c.reshaped) {
        for (uint32_t d = 0; d < c.D; ++d) {
          // A column past W in the reshaped form reads two pad bytes per code, 0x1111 = 4369. With
          // D = 37 its expected sum is 37 * 4369 = 161653.
          const uint64_t q = col < c.W ? x.at(h, col, d) : 0x1111;
          s += q;
          q2 += q * q;
        }
      }
      EXPECT_EQ(w[word], uint32_t(s)) << "word " << word;
      EXPECT_EQ(w[R + word], uint32_t(q2)) << "word " << word;
      EXPECT_EQ(w[2 * R + word], uint32_t(q2 >> 32)) << "word " << word;
      // Makes sure the high row is exercised with real content: 32 codes of 65535 have squares
      // adding up to 137434759200, whose high word is 31.
      if (c.full && col < c.W) {
        EXPECT_NE(w[2 * R + word], 0u);
      }
    };
    if (!c.reshaped) {
      for (uint32_t t = 0; t < R; ++t) expect(t, 0, t);
    } else {
      for (uint32_t k = 0; k < blocks; ++k)
        for (uint32_t t = 0; t < 32; ++t) {
          // Inside a block, words go row by row, four columns each. For H = 3 and W = 6, block 1
          // with t = 6 is row 1, column 6, which lies past W and so expects the padding sums; t =
          // 12 and up are the zero words.
          if (t < 4 * std::min(c.H, 8u)) {
            expect(32 * k + t, t / 4, 4 * k + t % 4);
          } else {
            EXPECT_EQ(w[32 * k + t], 0u);
            EXPECT_EQ(w[R + 32 * k + t], 0u);
            EXPECT_EQ(w[2 * R + 32 * k + t], 0u);
          }
        }
    }
  }
}

// Gamma conversion subtracts the tensor's offset and saturates to 16 bits. The paired form writes
// each result twice in a row, the flat form once, and both leave the output past the last gamma as
// it was.
TEST(LayernormQ16Params, PairedAndFlatGammaSaturateAndLeaveTheRestAlone) {
  Tensors ts;
  auto& g8 = ts.make<QuantUint8Tensor>({1, 1, 1, 5}, 200, 0.1f);
  const uint8_t c8[5] = {0, 200, 255, 1, 199};
  for (unsigned i = 0; i < 5; ++i) at(g8, 0, 0, 0, i) = c8[i];
  auto& g16 = ts.make<QuantInt16Tensor>({1, 1, 1, 4}, 100, 0.1f);
  const int16_t c16[4] = {-32768, 32767, 100, -5};
  for (unsigned i = 0; i < 4; ++i) at(g16, 0, 0, 0, i) = c16[i];
  // Sized beyond need so that overruns show: 5 gammas use 10 of the 12 halfwords in the paired
  // output, and 4 use 4 of the 6 in the flat one.
  auto& paired = ts.make<QuantInt16Tensor>({1, 1, 1, 12});
  auto& flat = ts.make<QuantInt16Tensor>({1, 1, 1, 6});
  ASSERT_EQ(layernorm_2d_adjust_gamma_q16(paired, g8), 0);
  auto const* p = static_cast<int16_t const*>(paired.raw_data());
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(p[2 * i], int16_t(c8[i] - 200));
    EXPECT_EQ(p[2 * i + 1], int16_t(c8[i] - 200));
  }
  EXPECT_EQ(static_cast<uint8_t const*>(paired.raw_data())[20], kCanary);  // halfwords 10, 11 untouched
  // Reuses the same output, so p now sees the new values in its first 8 halfwords. The checks on
  // g8 have to come before this call.
  ASSERT_EQ(layernorm_2d_adjust_gamma_q16(paired, g16), 0);
  const int16_t want16[4] = {-32768, 32667, 0, -105};  // -32868 saturates
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(p[2 * i], want16[i]);
  }
  ASSERT_EQ(layernorm_2d_adjust_gamma_q16_flat(flat, g16), 0);
  auto const* f = static_cast<int16_t const*>(flat.raw_data());
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(f[i], want16[i]);
  }
  EXPECT_EQ(static_cast<uint8_t const*>(flat.raw_data())[8], kCanary);
  // Too short for the pairs.
  auto& short_p = ts.make<QuantInt16Tensor>({1, 1, 1, 9});
  zp_test::LogCapture cap;
  EXPECT_EQ(layernorm_2d_adjust_gamma_q16(short_p, g8), 255);
  EXPECT_EQ(static_cast<uint8_t const*>(short_p.raw_data())[0], kCanary);
  EXPECT_TRUE(cap.contains("layernorm_q16:"));
}

// Each beta is (code - offset) times the ratio of beta step to output step, rounded, plus the
// output offset. The forms differ in the beta element type and in whether the output offset and
// step arrive as one-element tensors or as scalars.
TEST(LayernormQ16Params, TheFiveBetaFormsRoundTheDoubleRatioHalfAway) {
  OpRunner runner;
  const float s_out = 0.003f;
  struct Form {
    std::string sig, beta_tag;
    bool tensors;
  };
  for (Form fm : {Form{"layernorm_2d_adjust_beta_q16@fi.fB.fi.ff", "fB", true},
                  {"layernorm_2d_adjust_beta_q16@fi.fs.fi.ff", "fs", true},
                  {"layernorm_2d_adjust_beta_q16@fi.fB.ni.nf", "fB", false},
                  {"layernorm_2d_adjust_beta_q16@fi.fH.ni.nf", "fH", false},
                  {"layernorm_2d_adjust_beta_q16@fi.fs.ni.nf", "fs", false}}) {
    for (int32_t off : {0, 1000, -3}) {
      SCOPED_TRACE(fm.sig + " offset " + std::to_string(off));
      const uint32_t n = 40;
      std::vector<int64_t> q(n);
      // The 32-bit codes run from -20000 to 18103 and cover both signs; the others stay in 0..255
      // so that they fit a byte.
      for (uint32_t i = 0; i < n; ++i) q[i] = fm.beta_tag == "fs" ? int64_t(i) * 977 - 20000 : (i * 37) % 256;
      // With offset -7 and a ratio of 1.5 this comes to about 3.0e9, above the signed 32-bit
      // maximum of 2147483647.
      if (fm.beta_tag == "fs") q[3] = 2000000000;  // beyond 32 bits after the ratio: the low word is kept
      std::vector<uint8_t> bytes;
      for (int64_t v : q) {
        if (fm.beta_tag == "fB") {
          bytes.push_back(uint8_t(v));
        } else if (fm.beta_tag == "fH") {
          // Scaling by 250 spreads the byte-sized codes over the 16-bit range; the largest
          // possible, 255 * 250 = 63750, still fits.
          auto b = bytes_of(std::vector<uint16_t>{uint16_t(v * 250)});
          bytes.insert(bytes.end(), b.begin(), b.end());
        } else {
          auto b = bytes_of(std::vector<int32_t>{int32_t(v)});
          bytes.insert(bytes.end(), b.begin(), b.end());
        }
      }
      // Brings q in line with the bytes already stored, since the model below reads q. Doing this
      // before the bytes are built would scale them twice.
      if (fm.beta_tag == "fH")
        for (auto& v : q) v *= 250;
      const int32_t boff = fm.beta_tag == "fs" ? -7 : 100;
      const float bstep = 0.0045f;  // 1.5 output steps per code
      OpTensor beta = konst(fm.beta_tag, {1, 1, 1, n}, bytes, boff, bstep);
      std::vector<OpTensor> ins = {beta};
      if (fm.tensors) {
        ins.push_back(konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{off})));
        ins.push_back(konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{s_out})));
      } else {
        ins.push_back(ni(off));
        ins.push_back(nf(s_out));
      }
      auto r = runner.run(fm.sig, ins, result("fi", {1, 1, 1, n}));
      ASSERT_EQ(r.status, 0);
      auto w = as<int32_t>(r.elements);
      for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(w[i], model_beta16(q[i], boff, bstep, s_out, off)) << i;
      }
      // A negative output offset gives 0x7FFFFFFF instead of a beta. Pinning the literal, and -150
      // below, keeps the test from resting on the model alone.
      if (off < 0) {
        EXPECT_EQ(w[0], 0x7FFFFFFF);
      }
      if (fm.beta_tag == "fB" && off == 0) {
        EXPECT_EQ(w[0], -150);  // -100 codes of 1.5 output steps
      }
    }
  }
}

// Each short tensor is one element or one row below what its op needs, and the exact sizes are
// then accepted, which fixes the limits from both sides.
TEST(LayernormQ16Refusals, ShortTensorsAreRefusedAndNothingIsWritten) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in = ts.make<QUint16CroutonTensor>({1, 3, 10, 37});
  // 10 columns need 32 words per row in the plain form and 96 in the reshaped one, so 31 is too
  // short for both.
  auto& m_short = ts.make<Int32Tensor>({1, 1, 3, 31});
  EXPECT_EQ(layernorm_q16_2d_moments_sarn_impl(m_short, in), 255);
  EXPECT_EQ(layernorm_q16_2d_reshaped_moments_sarn_impl(m_short, in), 255);  // 3 blocks: 96
  auto& m96 = ts.make<Int32Tensor>({1, 1, 3, 95});
  EXPECT_EQ(layernorm_q16_2d_reshaped_moments_sarn_impl(m96, in), 255);
  EXPECT_TRUE(untouched(m_short));
  EXPECT_TRUE(untouched(m96));
  // The accepted call writes to a tensor of its own, so the untouched checks above cover refusals
  // alone.
  auto& m_ok = ts.make<Int32Tensor>({1, 1, 3, 96});
  EXPECT_EQ(layernorm_q16_2d_reshaped_moments_sarn_impl(m_ok, in), 0);

  auto& nv = ts.make<Int32Tensor>({1, 1, 3, 96});
  auto& nv_short = ts.make<Int32Tensor>({1, 1, 3, 95});
  // 37 channels round up to 64, which takes 128 paired gamma halfwords and 64 beta words.
  auto& g = ts.make<QuantInt16Tensor>({1, 1, 1, 128});
  auto& g_short = ts.make<QuantInt16Tensor>({1, 1, 1, 127});
  auto& b = ts.make<Int32Tensor>({1, 1, 1, 64});
  auto& b_short = ts.make<Int32Tensor>({1, 1, 1, 63});
  auto& out = ts.make<QUint16CroutonTensor>({1, 3, 10, 37});
  auto& out_small = ts.make<QUint16CroutonTensor>({1, 2, 10, 37});
  EXPECT_EQ(layernorm_q16_normalize_fixedpoint(out, in, nv_short, g, b), 255);
  EXPECT_EQ(layernorm_q16_normalize_fixedpoint(out, in, nv, g_short, b), 255);
  EXPECT_EQ(layernorm_q16_normalize_fixedpoint(out, in, nv, g, b_short), 255);
  EXPECT_EQ(layernorm_q16_normalize_fixedpoint(out_small, in, nv, g, b), 255);
  // Scans whole blocks, padding included: 8 rows * 4 columns * 32 channels * 2 bytes = 2048. This
  // must come before the accepted call below, which writes to out.
  for (auto* t : {&out, &out_small})
    for (unsigned i = 0; i < t->blocktab_len(); ++i) {
      auto const* blk = static_cast<uint8_t const*>(*t->blocktab_at(i));
      for (unsigned k = 0; k < 2048; ++k) {
        ASSERT_EQ(blk[k], kCanary);
      }
    }
  EXPECT_EQ(layernorm_q16_normalize_fixedpoint(out, in, nv, g, b), 0);
  EXPECT_TRUE(cap.contains("layernorm_q16:"));
}

// ---- the 16-bit pipeline in one graph ----

struct Pipe16 {
  // One shape and value range for the pipeline. With split set, the channels are divided between
  // two moments ops whose results the normvals op adds up; otherwise a single moments op sees the
  // whole depth.
  uint32_t H, W, D;
  bool reshaped, split;
  int32_t N;           // 0: D
  float s_gamma;       // gamma step (s_out is fixed)
  uint32_t spread;     // 0: every code of a token equal
  uint32_t base_lo;    // tokens' codes start at base_lo + something
};

TEST(LayernormPipeline16, MomentsNormvalsParamsAndNormalizeInOneGraph) {
  OpRunner runner;
  std::mt19937 rng(41);
  // One beta code is worth 4 output codes, so beta code 138 against its offset 128 moves the
  // output by 40.
  const float s_in = 0.001f, s_out = 0.0005f, eps = 1e-4f, bstep = 4 * s_out;
  const int32_t off_out = 32768;
  std::vector<Pipe16> cases = {
      {1, 3, 37, false, true, 0, 0.01f, 4000, 20000},  // plain moments, one 4-column block
      {1, 6, 37, true, true, 0, 0.01f, 4000, 20000},   // W = 6 in block order
      {3, 6, 64, true, true, 0, 0.01f, 4000, 20000},   // 12 tokens and 20 zero words per block
      {3, 12, 40, true, true, 0, 0.01f, 3000, 10000},
      {8, 5, 37, true, true, 0, 0.01f, 2000, 30000},
      {3, 6, 37, true, true, 0, 1e-6f, 4000, 20000},   // e clamped to -15
      {3, 6, 37, true, true, 0, 0.01f, 0, 20000},      // equal codes: M = 0, beta only
      {8, 4, 64, true, true, 0, 0.01f, 1000, 64000},   // the sq-low words carry when added
      {1, 1, 65535, true, false, 0, 0.01f, 4000, 20000},
      {1, 1, 65536, true, false, 0, 0.01f, 4000, 20000},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::to_string(c.H) + "x" + std::to_string(c.W) + "x" + std::to_string(c.D) +
                 (c.reshaped ? " reshaped" : " plain") + " gamma step " + std::to_string(c.s_gamma) + " spread " +
                 std::to_string(c.spread));
    // An odd depth splits unevenly: D = 37 gives 18 and 19. Without a split D1 is D and D2 is 0.
    const uint32_t H = c.H, W = c.W, D = c.D, D1 = c.split ? D / 2 : D, D2 = D - D1;
    Codes x{H, W, D, std::vector<uint16_t>(size_t(H) * W * D)};
    std::vector<uint16_t> x1(size_t(H) * W * D1), x2(size_t(H) * W * D2);
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w) {
        const uint32_t base = c.base_lo + rng() % 1000;
        for (uint32_t d = 0; d < D; ++d) {
          // A spread of 0 must skip the modulo, which would divide by zero. The cap matters for
          // the 64000 case, where base plus spread can reach 65998.
          const uint16_t q = uint16_t(std::min<uint32_t>(base + (c.spread ? rng() % c.spread : 0), 65535));
          x.q[(size_t(h) * W + w) * D + d] = q;
          if (d < D1) {
            x1[(size_t(h) * W + w) * D1 + d] = q;
          } else {
            x2[(size_t(h) * W + w) * D2 + d - D1] = q;
          }
        }
      }
    std::vector<uint8_t> gq(D), bq(D);
    for (uint32_t d = 0; d < D; ++d) {
      gq[d] = uint8_t(60 + rng() % 141);
      bq[d] = uint8_t(100 + rng() % 57);
    }
    const int32_t N = c.N ? c.N : int32_t(D);
    // The ops below refer to these constants by position, so the order is fixed. Entry 2 keeps a
    // depth of at least 1 even when there is no second part, which leaves the later indices
    // unchanged.
    std::vector<OpTensor> k = {
        konst("cH", {1, H, W, D}, bytes_of(x.q), 0, s_in),                               // 0
        konst("cH", {1, H, W, D1}, bytes_of(x1), 0, s_in),                               // 1
        konst("cH", {1, H, W, std::max(D2, 1u)}, bytes_of(x2), 0, s_in),                 // 2
        konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{eps})),                    // 3
        ni(N),                                                                           // 4
        nf(s_in), nf(s_out), nf(c.s_gamma),                                              // 5, 6, 7
        konst("fB", {1, 1, 1, D}, gq, 128, c.s_gamma),                                   // 8
        konst("fB", {1, 1, 1, D}, bq, 128, bstep),                                       // 9
        ni(off_out),                                                                     // 10
    };
    const uint32_t blocks = (W + 3) / 4, R = c.reshaped ? 32 * blocks : (W + 31) / 32 * 32;
    const uint32_t chunks = (D + 31) / 32;
    const std::string mom = c.reshaped ? "layernorm_q16_2d_moments_reshaped@fi.cH" : "layernorm_q16_2d_moments@fi.cH";
    // Plain integers name constants in k and output_of(i) names the result of op i, so moving an
    // op means renumbering its readers. The output step, constant 6, feeds both normvals and beta
    // because both must land on the same output scale.
    std::vector<ChainOp> ops = {
        {mom, {1}, result("fi", {1, 1, 3, R})},
        {mom, {2}, result("fi", {1, 1, 3, R})},
        {"layernorm_q16_va_normvals_fixedpoint@fi.t.ni.nf*3.fi*2",
         c.split ? std::vector<int>{3, 4, 5, 6, 7, output_of(0), output_of(1)} : std::vector<int>{3, 4, 5, 6, 7, output_of(0)},
         result("fi", {1, 1, 3, R}), {}, true},
        {"layernorm_2d_adjust_gamma_q16@fh.fB", {8}, result("fh", {1, 1, 1, 64 * chunks})},
        {"layernorm_2d_adjust_beta_q16@fi.fB.ni.nf", {9, 10, 6}, result("fi", {1, 1, 1, 32 * chunks})},
        {"layernorm_q16_2d_normalize_fixedpoint@cH*2.fi.fh.fi", {0, output_of(2), output_of(3), output_of(4)},
         result("cH", {1, H, W, D}, off_out, s_out)},
    };
    // Replaces the op instead of removing it, so that the indices used by output_of and by the
    // final 5 still hold.
    if (!c.split) ops[1] = {mom, {0}, result("fi", {1, 1, 3, R})};  // not read
    // The 5 selects the normalize op, the last of the six, whose elements are checked below.
    auto r = runner.run_chain(as_constants(k), ops, 5);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    auto got = as<uint16_t>(r.elements);
    ASSERT_EQ(got.size(), x.q.size());
    // Moves the parameters into code units: eps / s_in^2 is about 100 here, and a gamma step of
    // 0.01 is 20 output steps.
    const float eps_q = eps / (s_in * s_in), g = c.s_gamma / s_out;
    unsigned carried = 0, clamped = 0;
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w) {
        uint32_t S = 0;
        uint64_t Q = 0, Q1 = 0;
        for (uint32_t d = 0; d < D; ++d) {
          const uint64_t q = x.at(h, w, d);
          S += uint32_t(q);
          Q += q * q;
          if (d < D1) Q1 += q * q;
        }
        // An unsigned 32-bit sum that comes out below one of its operands has wrapped, so this
        // counts tokens whose two low words need a carry into the high word.
        if (c.split && uint32_t(Q1) + uint32_t(Q - Q1) < uint32_t(Q1)) ++carried;
        const Nv v = model_nv16(S, Q, N, eps_q, g);
        clamped += int32_t(v.e) == -15 ? 1 : 0;
        const double mean = double(S) / D;
        double var = 0;
        // Variance is in squared input codes; the factor s_in * s_in is applied where the real
        // value is formed.
        for (uint32_t d = 0; d < D; ++d) var += (x.at(h, w, d) - mean) * (x.at(h, w, d) - mean);
        var /= D;
        if (c.spread == 0) {
          EXPECT_EQ(v.M, 0u);
        }
        for (uint32_t d = 0; d < D; ++d) {
          const uint16_t q = x.at(h, w, d);
          const int32_t b = model_beta16(bq[d], 128, bstep, s_out, off_out);
          const uint16_t want = model_code16(q, v, int16_t(gq[d] - 128), b);
          // Bit-exact against the integer model. The float check below then bounds the op as well,
          // since got equals want by that point.
          ASSERT_EQ(got[(size_t(h) * W + w) * D + d], want) << "h " << h << " w " << w << " d " << d;
          if (c.spread == 0) {
            // With equal codes every deviation from the mean is 0, so gamma drops out and the
            // output is the saturated beta.
            ASSERT_EQ(want, uint16_t(std::clamp(b, 0, 65535)));
          }
          const double real = (gq[d] - 128) * double(c.s_gamma) * (q - mean) * s_in /
                                  std::sqrt(var * s_in * s_in + eps) +
                              (bq[d] - 128) * double(bstep);
          const double code = std::clamp(real / s_out + off_out, 0.0, 65535.0);
          // The fixed-point path may differ from the double-precision layer norm by at most one
          // output code, after the latter is clamped to the 16-bit range.
          ASSERT_LE(std::fabs(want - code), 1.0) << "h " << h << " w " << w << " d " << d;
        }
      }
    // The tiny gamma step must bring every token to the lower limit of e, not just some of them.
    if (c.s_gamma < 1e-5f) {
      EXPECT_EQ(clamped, H * W);
    }
    // Whether a given token carries depends on its random codes, so one among the 32 tokens is
    // enough to show that the path ran.
    if (c.base_lo > 60000) {
      EXPECT_GT(carried, 0u);
    }
  }
}

}  // namespace
}  // namespace layernorm_q16_test
}  // namespace ops_int_test
