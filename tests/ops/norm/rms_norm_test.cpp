// Split RMS normalization: the derived signatures, the token order of the
// sums (zero words past H and W, 8-bit vectors of four rows), the exact and
// saturating sums, the adjusts over gamma's shape, the four pipelines in one
// serialized graph against a model of their steps and a float RMS norm, the
// half-precision rounding, and the refusals that leave outputs alone.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/norm/rms_norm.h"
#include "tests/ops/norm/layernorm_model.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace rms_norm_test {
namespace {


// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
// Bytes beyond the last whole T are dropped, and an empty buffer skips the copy.
template <class T>
std::vector<T> as(std::vector<uint8_t> const& b) {
  std::vector<T> v(b.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

TEST(RmsNormSignatures, TheRegisteredSignaturesAndSizeCodesAreTheDerivedOnes) {
  // The registry has to be filled before builtin_op_files() is walked, or there would be no
  // records to compare.
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    const std::string path(rec->short_path, rec->short_path_len);
    if (path != "norm/rms_norm.cpp" && path != "norm/rms_norm_qu8.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      // Only the low byte of the code is compared; the higher bits are masked off and may differ
      // without failing the test.
      got[sig] = rec->impls[i].size_align_code & 0xFF;
      // The registered name must be "q::" plus the signature up to '@', so
      // "rmsnorm_8_normalize.tcm@CB*2.Ff*3" belongs to "q::rmsnorm_8_normalize.tcm".
      EXPECT_EQ("q::" + sig.substr(0, sig.find('@')), std::string(rec->names + rec->impls[i].name_off));
    }
  }
  const std::map<std::string, uint32_t> want = {
      {"rmsnorm_16_compute_mean_squared@fi.cH", 0x42},
      {"rmsnorm_16_compute_mean_squared.tcm@Fi.CH", 0x42},
      {"rmsnorm_16_compute_mean_squared.tcm@Fi.W1H", 0x42},
      {"rmsnorm_16_compute_mean_squared@fi.w1H", 0x42},
      {"rmsnorm_16_gamma_adjust@ff*3", 0x52},
      {"rmsnorm_16_gamma_adjust@ff*2.nf", 0x52},
      {"rmsnorm_16_beta_adjust@ff*3.fi", 0x62},
      {"rmsnorm_16_beta_adjust@ff*2.nf.ni", 0x62},
      {"rmsnorm_16_normalize@cH*2.ff.fi.ff", 0x72},
      {"rmsnorm_16_normalize.tcm@CH*2.Ff.Fi.Ff", 0x72},
      {"rmsnorm_16_normalize.tcm@W1H*2.Ff.Fi.Ff", 0x72},
      {"rmsnorm_16_normalize@w1H*2.ff.fi.ff", 0x72},
      {"rmsnorm_16_normalize@cB.cH.ff.fi.ff", 0x72},
      {"rmsnorm_16_normalize.tcm@CB.CH.Ff.Fi.Ff", 0x72},
      {"rmsnorm_8_compute_mean_squared@fi.cB", 0x42},
      {"rmsnorm_8_compute_mean_squared.tcm@Fi.CB", 0x42},
      {"rmsnorm_8_normalize@cB*2.ff*3", 0x72},
      {"rmsnorm_8_normalize.tcm@CB*2.Ff*3", 0x72},
  };
  // Comparing whole maps fails on an extra signature as well as on an absent one. A signature
  // registered twice shows up once, since the map is keyed by it.
  EXPECT_EQ(got, want);
}

// ---- the layouts ----

enum class Lay { C16, Wide, C16To8, C8 };
char const* name(Lay l) {
  return l == Lay::C16 ? "16-bit crouton" : l == Lay::Wide ? "H1 wide" : l == Lay::C16To8 ? "16 in, 8 out" : "8-bit";
}
// Speaks of the input only: C16To8 reads 16-bit codes and so is false here, though its output is
// 8-bit.
bool eight_in(Lay l) { return l == Lay::C8; }
std::string in_tag(Lay l) { return l == Lay::C8 ? "cB" : l == Lay::Wide ? "w1H" : "cH"; }

// The token count and the word of (b, h, w) among the sums and values.
uint32_t tokens_of(Lay l, uint32_t B, uint32_t H, uint32_t W) {
  // A vector holds 32 tokens: 4 rows of 8 columns for 8-bit input, one row of 32 columns for the
  // wide layout, 8 rows of 4 columns for the 16-bit crouton. The last formula has no H, because
  // those 8 rows are there whatever H is, so it holds only for H up to 8. A 6x6 input gives 64
  // tokens in both crouton layouts.
  if (l == Lay::C8) return B * ((W + 7) / 8) * ((H + 3) / 4) * 32;
  if (l == Lay::Wide) return B * ((W + 31) / 32) * H * 32;
  return B * ((W + 3) / 4) * 32;
}
uint32_t word_of(Lay l, uint32_t H, uint32_t W, uint32_t b, uint32_t h, uint32_t w) {
  // Column blocks are the outer order and groups of four rows the inner one. With H = 9 and W =
  // 10, position h = 5, w = 9 is in block 1, group 1: (1 x 3 + 1) x 32 + 8 + 1 = 137.
  if (l == Lay::C8) return ((b * ((W + 7) / 8) + w / 8) * ((H + 3) / 4) + h / 4) * 32 + 8 * (h % 4) + w % 8;
  // All rows of one 32-column block come before the next block: with H = 3 and W = 35, h = 2 and w
  // = 33 give (1 x 3 + 2) x 32 + 1 = 161.
  if (l == Lay::Wide) return ((b * ((W + 31) / 32) + w / 32) * H + h) * 32 + w % 32;
  return (b * ((W + 3) / 4) + w / 4) * 32 + 4 * h + w % 4;
}

// Holds 8-bit and 16-bit codes alike in 16-bit elements, so the models need one indexing rule;
// bytes() narrows them when the input tensor is built. With eight set it keeps the low byte, so
// the codes must not exceed 255.
struct Codes {
  uint32_t B, H, W, D;
  std::vector<uint16_t> q;  // (b, h, w, d) order
  uint16_t at(uint32_t b, uint32_t h, uint32_t w, uint32_t d) const { return q[((size_t(b) * H + h) * W + w) * D + d]; }
  std::vector<uint8_t> bytes(bool eight) const {
    if (!eight) return bytes_of(q);
    std::vector<uint8_t> v(q.size());
    for (size_t i = 0; i < q.size(); ++i) v[i] = uint8_t(q[i]);
    return v;
  }
  // The difference is taken in signed 64 bits because codes may lie below the offset. The total
  // needs 64 bits: 64 channels at 65535 with offset 0 sum to 274,869,518,400.
  uint64_t squares(uint32_t b, uint32_t h, uint32_t w, int32_t off) const {
    uint64_t s = 0;
    for (uint32_t d = 0; d < D; ++d) {
      const int64_t x = int64_t(at(b, h, w, d)) - off;
      s += uint64_t(x * x);
    }
    return s;
  }
};

// Every word of the sums: each position's Σ(q - offset)² at its place, zero
// words wherever no position is (rows past H, columns past W).
TEST(RmsNormSums, TokenOrderZeroWordsAndExactTotals) {
  OpRunner runner;
  struct Case {
    Lay lay;
    uint32_t B, H, W, D;
    int32_t off;
    bool full;  // codes at the far end from the offset
  };
  for (Case c : {Case{Lay::C16, 1, 6, 6, 40, 30000, false}, {Lay::C16, 2, 8, 9, 33, 100, false},
                 {Lay::C16, 1, 3, 4, 64, 0, true}, {Lay::Wide, 1, 3, 35, 40, 30000, false},
                 {Lay::Wide, 2, 1, 32, 37, 0, true}, {Lay::C8, 1, 6, 6, 40, 128, false},
                 {Lay::C8, 2, 9, 10, 65, 3, false}, {Lay::C8, 1, 4, 8, 32, 0, true}}) {
    SCOPED_TRACE(std::string(name(c.lay)) + " " + std::to_string(c.B) + "x" + std::to_string(c.H) + "x" +
                 std::to_string(c.W) + "x" + std::to_string(c.D));
    std::mt19937 rng(c.W * 13 + c.H);
    const bool eight = eight_in(c.lay);
    Codes x{c.B, c.H, c.W, c.D, std::vector<uint16_t>(size_t(c.B) * c.H * c.W * c.D)};
    // The full cases all have offset 0, so the top code gives the largest square there is for that
    // width.
    for (auto& q : x.q) q = c.full ? (eight ? 255 : 65535) : uint16_t(eight ? rng() % 256 : rng() % 65536);
    OpTensor in = konst(in_tag(c.lay), {c.B, c.H, c.W, c.D}, x.bytes(eight), c.off);
    in.pad_fill = 0x5A;  // padding never counts
    // The 16-bit sums take two rows of T words, the low halves first and the high halves T words
    // later. The 8-bit sums are single 32-bit words.
    const uint32_t T = tokens_of(c.lay, c.B, c.H, c.W), rows = eight ? 1 : 2;
    auto r = runner.run((eight ? "rmsnorm_8_compute_mean_squared@fi." : "rmsnorm_16_compute_mean_squared@fi.") +
                            in_tag(c.lay),
                        {in}, result("fi", {1, 1, rows, T}));
    ASSERT_EQ(r.status, 0);
    auto w = as<uint32_t>(r.elements);
    std::vector<bool> seen(T);
    for (uint32_t b = 0; b < c.B; ++b)
      for (uint32_t h = 0; h < c.H; ++h)
        for (uint32_t col = 0; col < c.W; ++col) {
          const uint32_t t = word_of(c.lay, c.H, c.W, b, h, col);
          // No two positions may share a word. This checks word_of itself, since a collision would
          // make the count of zero words below wrong.
          ASSERT_FALSE(seen[t]);
          seen[t] = true;
          const uint64_t Q = x.squares(b, h, col, c.off);
          // For 8-bit codes the comparison with the low word is exact: the deepest case here has
          // 65 channels, at most 65 x 65025 = 4,226,625.
          ASSERT_EQ(w[t], uint32_t(Q)) << b << " " << h << " " << col;
          if (!eight) {
            ASSERT_EQ(w[T + t], uint32_t(Q >> 32)) << b << " " << h << " " << col;
          }
          if (c.full && !eight) {
            // Without this check the high row could be 0 throughout and prove nothing. At depth 64
            // the high word is 63.
            EXPECT_GT(Q >> 32, 0u);  // the high word is reached
          }
        }
    unsigned zeros = 0;
    for (uint32_t t = 0; t < T; ++t)
      if (!seen[t]) {
        ++zeros;
        ASSERT_EQ(w[t], 0u) << t;
        if (!eight) {
          ASSERT_EQ(w[T + t], 0u) << t;
        }
      }
    if (c.lay == Lay::C8 && c.H == 6 && c.W == 6) {
      EXPECT_EQ(T, 64u);                   // one 8-column block, two vectors
      EXPECT_EQ(zeros, 64u - 36u);         // columns 6, 7 and the 16 words past row 5
      // Row 6 would start at word 32 + 8 x 2 = 48, so words 48 to 63 stand for rows 6 and 7 of the
      // second vector, past H.
      for (uint32_t t = 48; t < 64; ++t) EXPECT_EQ(w[t], 0u);
    }
  }
}

// The 8-bit sums saturate at 2^32 - 1 rather than wrap.
TEST(RmsNormSums, EightBitTotalsSaturate) {
  Tensors ts;
  // This is the smallest depth that passes the limit: 66051 x 65025 = 4,294,966,275 still fits,
  // while one channel more gives 4,295,031,300, which would wrap to 64,004.
  const uint32_t D = 66052;  // 66052 · 255² > 2^32
  auto& in = ts.make<QUint8CroutonTensor>({1, 1, 1, D}, 0, 1.0f);
  for (uint32_t d = 0; d < D; ++d) at(in, 0, 0, 0, d) = 255;
  auto& s = ts.make<Int32Tensor>({1, 1, 1, 32});
  ASSERT_EQ(rms_norm_depth_q8_compute_partial_sum_of_squares_sarn(s, in), 0);
  // The tensor's element type is signed, but the sums are unsigned words, so they are read through
  // an unsigned pointer; as int32 the saturated value would be -1.
  EXPECT_EQ(static_cast<uint32_t const*>(s.raw_data())[0], 0xFFFFFFFFu);
  // Word 1 belongs to column 1, which a tensor of width 1 does not have.
  EXPECT_EQ(static_cast<uint32_t const*>(s.raw_data())[1], 0u);
}

// gamma / s_out and beta / s_out + offset over gamma's own shape, the output
// addressed by its extents; elements outside gamma's shape stay.
TEST(RmsNormAdjust, GammaAndBetaInEveryFormOverTheInputsShape) {
  OpRunner runner;
  // The output is larger than gamma in width and depth, so an index computed from gamma's extents
  // would land in the wrong place from row 1 on: gamma element 7 (h = 1, d = 2) belongs at output
  // element (1 x 3 + 0) x 8 + 2 = 26.
  const std::vector<uint32_t> gd = {1, 2, 1, 5}, od = {1, 2, 3, 8};
  std::vector<float> g(10);
  for (unsigned i = 0; i < g.size(); ++i) g[i] = 0.37f * float(i) - 1.3f;
  const float s_out = 0.0031f;
  const int32_t off = -77;
  struct Form {
    std::string sig;
    bool beta, tensors;
  };
  for (Form f : {Form{"rmsnorm_16_gamma_adjust@ff*3", false, true}, {"rmsnorm_16_gamma_adjust@ff*2.nf", false, false},
                 {"rmsnorm_16_beta_adjust@ff*3.fi", true, true}, {"rmsnorm_16_beta_adjust@ff*2.nf.ni", true, false}}) {
    SCOPED_TRACE(f.sig);
    std::vector<OpTensor> ins = {konst("ff", gd, bytes_of(g))};
    // Step and offset come either as one-element tensors or as immediate scalars, as the signature
    // asks; the numbers are the same, so both forms must give the same results.
    ins.push_back(f.tensors ? konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{s_out})) : nf(s_out));
    if (f.beta) ins.push_back(f.tensors ? konst("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{off})) : ni(off));
    OpTensor out = result("ff", od);
    out.elements = bytes_of(std::vector<float>(48, 9.5f));
    out.constant = false;
    auto r = runner.run(f.sig, ins, out);
    ASSERT_EQ(r.status, 0);
    auto v = as<float>(r.elements);
    for (uint32_t h = 0; h < 2; ++h)
      for (uint32_t w = 0; w < 3; ++w)
        for (uint32_t d = 0; d < 8; ++d) {
          const float got = v[(h * 3 + w) * 8 + d];
          if (w == 0 && d < 5) {
            const float gv = g[h * 5 + d];
            // Exact float equality fixes the order of operations: divide by the step, then add the
            // offset as a float. Multiplying by a rounded 1 / s_out could differ in the last bit.
            ASSERT_EQ(got, f.beta ? gv / s_out + float(off) : gv / s_out) << h << " " << d;
          }
        }
  }
}

// ---- the pipelines ----

uint16_t model_code(Lay l, float y) {
  // The 8-bit path rounds twice, first to half precision and then to the nearest integer with ties
  // to even. A value such as 70000 becomes infinity in the first step, is clamped to 32767 and
  // then to 255.
  if (l == Lay::C8) {
    const float hf = trisk::ops_int::round_to_half(y);
    const float i = std::clamp(std::nearbyint(hf), -32768.0f, 32767.0f);
    return uint16_t(std::clamp(i, 0.0f, 255.0f));
  }
  const float v = std::max(0.0f, y);
  // The 16-bit paths truncate, so 7.9 gives 7. The upper limit is tested before the cast because
  // converting an out-of-range float to an integer is undefined.
  const uint16_t c = v >= 65535.0f ? 65535 : uint16_t(v);
  // An 8-bit output from 16-bit input takes the truncated code and caps it at 255; it does not
  // share the rounding of the 8-bit path.
  return l == Lay::C16To8 ? std::min<uint16_t>(c, 255) : c;
}

// The 8- and 16-bit values as the normalization-value ops compute them.
float model_r(Lay l, uint64_t Q, int32_t N, float eps_q) {
  const float inv_n = 1.0f / float(N);
  // Q is split into 16-bit pieces that a float holds exactly, each weighted by its power of two
  // over N. Q = 0x12345 gives 9029 / N + 65536 / N. The order of the additions affects the
  // rounding, and the pipeline test compares for equality.
  float ms = float(Q & 0xFFFF) * inv_n + float((Q >> 16) & 0xFFFF) * (0x1p16f * inv_n);
  // Only 16-bit input has sums above 32 bits, so the two upper pieces are left out for 8-bit
  // input.
  if (l != Lay::C8) ms = ms + float((Q >> 32) & 0xFFFF) * (0x1p32f * inv_n) + float(Q >> 48) * (0x1p48f * inv_n);
  return model_rsqrt_rescued(ms + eps_q);
}

// With split set, the depth is cut in two, each part is summed by its own op, and the op for the
// normalization values adds both sums.
struct Pipe {
  Lay lay;
  uint32_t H, W, D;
  bool split;
  uint32_t spread;  // codes of a token within offset ± spread
};

TEST(RmsNormPipeline, SumsValuesAdjustAndNormalizeInOneGraph) {
  OpRunner runner;
  std::mt19937 rng(86);
  const float eps = 1e-5f;
  for (Pipe c : {Pipe{Lay::C16, 6, 6, 40, true, 3000}, {Lay::C16, 8, 9, 64, false, 20000},
                 {Lay::C16, 1, 3, 33, true, 30000}, {Lay::Wide, 6, 35, 40, true, 3000},
                 {Lay::Wide, 1, 32, 37, false, 20000}, {Lay::C16To8, 6, 6, 40, true, 3000},
                 {Lay::C8, 6, 6, 40, true, 40}, {Lay::C8, 9, 10, 65, false, 100}}) {
    SCOPED_TRACE(std::string(name(c.lay)) + " " + std::to_string(c.H) + "x" + std::to_string(c.W) + "x" +
                 std::to_string(c.D));
    const bool eight = eight_in(c.lay), out8 = eight || c.lay == Lay::C16To8;
    // An odd depth puts the extra channel in the second part: 33 becomes 16 and 17. Without a
    // split D2 is 0, and the second tensor is still made with depth 1 so that it is not empty.
    const uint32_t H = c.H, W = c.W, D = c.D, D1 = c.split ? D / 2 : D, D2 = D - D1;
    const int32_t off_in = eight ? 128 : 32768, off_out = out8 ? 128 : 32768;
    const float s_in = eight ? 0.02f : 0.0001f, s_out = out8 ? 0.02f : 0.0002f;
    Codes x{1, H, W, D, std::vector<uint16_t>(size_t(H) * W * D)};
    Codes x1{1, H, W, D1, std::vector<uint16_t>(size_t(H) * W * D1)}, x2{1, H, W, D2, std::vector<uint16_t>(size_t(H) * W * std::max(D2, 1u))};
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w)
        for (uint32_t d = 0; d < D; ++d) {
          // Token (0, 1): every code equal to the offset.
          const int32_t q = h == 0 && w == 1 ? off_in : off_in + int32_t(rng() % (2 * c.spread + 1)) - int32_t(c.spread);
          // The clamp never takes effect for the spreads listed: the widest reach 2768 to 62768
          // for 16-bit codes and 28 to 228 for 8-bit ones.
          const uint16_t v = uint16_t(std::clamp(q, 0, eight ? 255 : 65535));
          x.q[(size_t(h) * W + w) * D + d] = v;
          if (d < D1) {
            x1.q[(size_t(h) * W + w) * D1 + d] = v;
          } else {
            x2.q[(size_t(h) * W + w) * D2 + d - D1] = v;
          }
        }
    // Channel 0 far above the codes' range, channel 1 far below.
    std::vector<float> gamma(D), beta(D);
    for (uint32_t d = 0; d < D; ++d) {
      gamma[d] = (float(rng() % 2001) - 1000.0f) / 1000.0f;
      beta[d] = (float(rng() % 2001) - 1000.0f) / 4000.0f;
    }
    // With gamma out of the way, 10 maps to 10 / 0.02 + 128 = 628 for 8-bit output and to 82,768
    // for 16-bit output, both above the top code. The -10 of channel 1 maps to -372 and -17,232.
    beta[0] = out8 ? 10.0f : 10.0f;
    beta[1] = -10.0f;
    const std::string it = in_tag(c.lay);
    // The numbers at the right are the positions by which the ops below refer to these constants;
    // inserting an entry shifts every later reference.
    std::vector<OpTensor> k = {
        konst(it, {1, H, W, D}, x.bytes(eight), off_in, s_in),                          // 0
        konst(it, {1, H, W, D1}, x1.bytes(eight), off_in, s_in),                        // 1
        konst(it, {1, H, W, std::max(D2, 1u)}, x2.bytes(eight), off_in, s_in),          // 2
        konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{eps})),                   // 3
        ni(int32_t(D)),                                                                 // 4
        konst("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{s_in})),                  // 5
        konst("ff", {1, 1, 1, D}, bytes_of(gamma)),                                     // 6
        konst("ff", {1, 1, 1, D}, bytes_of(beta)),                                      // 7
        nf(s_out),                                                                      // 8
        ni(off_out),                                                                    // 9
    };
    const uint32_t T = tokens_of(c.lay, 1, H, W);
    const std::string mom = eight ? "rmsnorm_8_compute_mean_squared@fi.cB" : "rmsnorm_16_compute_mean_squared@fi." + it;
    const std::string nvs = eight ? "rmsnorm_quant_8_normvals@ff.t.ni.ff.fi*2" : "rmsnorm_q16_normvals@fi.t.ni.ff.fi*2";
    const std::string norm = c.lay == Lay::C8      ? "rmsnorm_8_normalize@cB*2.ff*3"
                             : c.lay == Lay::Wide  ? "rmsnorm_16_normalize@w1H*2.ff.fi.ff"
                             : c.lay == Lay::C16   ? "rmsnorm_16_normalize@cH*2.ff.fi.ff"
                                                   : "rmsnorm_16_normalize@cB.cH.ff.fi.ff";
    const std::string out_tag = c.lay == Lay::C16To8 ? "cB" : it;
    // The order matters, since output_of() counts ops from 0: two sums, the normalization values,
    // gamma, beta, normalize. Unsplit cases run both sums on the whole input but feed only the
    // first to the values op; using both would double the mean square. Normalize always reads the
    // unsplit input.
    std::vector<ChainOp> ops = {
        {mom, {c.split ? 1 : 0}, result("fi", {1, 1, eight ? 1u : 2u, T})},
        {mom, {c.split ? 2 : 0}, result("fi", {1, 1, eight ? 1u : 2u, T})},
        {nvs, c.split ? std::vector<int>{3, 4, 5, output_of(0), output_of(1)} : std::vector<int>{3, 4, 5, output_of(0)},
         result(eight ? "ff" : "fi", {1, 1, 1, T}), {}, true},
        {"rmsnorm_16_gamma_adjust@ff*2.nf", {6, 8}, result("ff", {1, 1, 1, D})},
        {"rmsnorm_16_beta_adjust@ff*2.nf.ni", {7, 8, 9}, result("ff", {1, 1, 1, D})},
        {norm, {0, output_of(3), output_of(2), output_of(4)}, result(out_tag, {1, H, W, D}, off_out, s_out)},
    };
    // The last argument matches the index of the normalize op, whose output is the one examined
    // below.
    auto r = runner.run_chain(as_constants(k), ops, 5);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    std::vector<uint16_t> got(size_t(H) * W * D);
    if (out8) {
      ASSERT_EQ(r.elements.size(), got.size());
      for (size_t i = 0; i < got.size(); ++i) got[i] = r.elements[i];
    } else {
      got = as<uint16_t>(r.elements);
      ASSERT_EQ(got.size(), size_t(H) * W * D);
    }
    // The sums are in squared code steps, so eps is brought to the same unit: 1e-5 / 0.0001^2 is
    // about 1000 for 16-bit input, 1e-5 / 0.02^2 about 0.025 for 8-bit. The input scale then
    // cancels out of x / sqrt(ms + eps).
    const float eps_q = eps / (s_in * s_in);
    unsigned low = 0, high = 0;
    const uint16_t top = out8 ? 255 : 65535;
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t w = 0; w < W; ++w) {
        const uint64_t Q = x.squares(0, h, w, off_in);
        const float rv = model_r(c.lay, Q, int32_t(D), eps_q);
        double ms = 0;
        for (uint32_t d = 0; d < D; ++d) {
          const double xr = (double(x.at(0, h, w, d)) - off_in) * s_in;
          ms += xr * xr;
        }
        ms /= D;
        for (uint32_t d = 0; d < D; ++d) {
          const float gq = gamma[d] / s_out, bq = beta[d] / s_out + float(off_out);
          const float xq = float(int32_t(x.at(0, h, w, d)) - off_in);
          // Gamma is multiplied by the reciprocal root first and the code difference comes after.
          // Another grouping may round differently and break the exact comparison below.
          const float y = xq * (gq * rv) + bq;
          const uint16_t want = model_code(c.lay, y);
          const uint16_t g = got[(size_t(h) * W + w) * D + d];
          ASSERT_EQ(g, want) << "h " << h << " w " << w << " d " << d;
          if (h == 0 && w == 1) {
            ASSERT_EQ(g, model_code(c.lay, bq));  // the offset's codes give beta' alone
          }
          const double real = gamma[d] * (double(x.at(0, h, w, d)) - off_in) * s_in / std::sqrt(ms + eps) + beta[d];
          const double code = std::clamp(real / s_out + off_out, 0.0, double(top));
          // Besides the exact match with the step model, the result is held to the real-valued
          // formula in double. Truncation alone can cost almost one code, hence the bound of 1.
          ASSERT_LE(std::fabs(g - code), 1.0) << "h " << h << " w " << w << " d " << d;
          low += g == 0 ? 1 : 0;
          high += g == top ? 1 : 0;
        }
      }
    // Each of the H x W positions has a channel 0 and a channel 1, so each limit is hit at least
    // once per position.
    EXPECT_GE(low, H * W);   // channel 1 at least
    EXPECT_GE(high, H * W);  // channel 0 at least
  }
}

// Ties to even at the half grid and the integer step, infinities past 65504.
TEST(RmsNormHalf, RoundingToHalfPrecision) {
  using trisk::ops_int::round_to_half;
  struct Case {
    float in, want;
  };
  // Near 1 the half-precision step is 2^-10 and above 2048 it is 2, so 2049 and 2051 are ties that
  // go to 2048 and 2052. The tie above 65504 is 65520, which becomes infinity while 65519 does
  // not. The smallest subnormal is 2^-24: half of it goes to 0, one and a half of it to 2^-23.
  for (Case c : {Case{1.0f + 0x1p-11f, 1.0f}, {1.0f + 3 * 0x1p-11f, 1.0f + 0x1p-9f}, {2049.0f, 2048.0f},
                 {2051.0f, 2052.0f}, {-2049.0f, -2048.0f}, {65504.0f, 65504.0f}, {65519.0f, 65504.0f},
                 {65520.0f, INFINITY}, {-1e9f, -INFINITY}, {0x1p-25f, 0.0f}, {3 * 0x1p-25f, 0x1p-23f},
                 {0.0f, 0.0f}, {100.25f, 100.25f}}) {
    EXPECT_EQ(round_to_half(c.in), c.want) << c.in;
  }
  // The codes: 2.5 to 2, 3.5 to 4 (ties to even), the range saturates.
  Tensors ts;
  auto& in = ts.make<QUint8CroutonTensor>({1, 1, 1, 6}, 0, 1.0f);
  const uint8_t q[6] = {5, 7, 200, 255, 1, 0};
  for (unsigned d = 0; d < 6; ++d) at(in, 0, 0, 0, d) = q[d];
  auto& g = ts.make<PlainFloatTensor>({1, 1, 1, 6});
  auto& b = ts.make<PlainFloatTensor>({1, 1, 1, 6});
  auto& nv = ts.make<PlainFloatTensor>({1, 1, 1, 32});
  auto* gp = static_cast<float*>(g.raw_data());
  auto* bp = static_cast<float*>(b.raw_data());
  // With offset 0 and a normalization value of 1, the results before rounding are 2.5, 3.5, 400,
  // 355, -1 and -0.5; the last is a tie that goes to 0.
  const float gv[6] = {0.5f, 0.5f, 2.0f, 1.0f, -1.0f, 1.0f}, bv[6] = {0, 0, 0, 100, 0, -0.5f};
  for (unsigned d = 0; d < 6; ++d) {
    gp[d] = gv[d];
    bp[d] = bv[d];
  }
  static_cast<float*>(nv.raw_data())[0] = 1.0f;
  auto& out = ts.make<QUint8CroutonTensor>({1, 1, 1, 6});
  ASSERT_EQ(rmsnorm_q8_apply(out, in, g, nv, b), 0);
  const uint8_t want[6] = {2, 4, 255, 255, 0, 0};
  for (unsigned d = 0; d < 6; ++d) EXPECT_EQ(at(out, 0, 0, 0, d), want[d]) << d;
}

// Every refusal: error line, 255, the output as it was.
TEST(RmsNormRefusals, ShortTensorsTallInputsAndSmallOutputsWriteNothing) {
  // The capture must be in place before the first refused call, because the log lines are looked
  // for at the very end.
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in16 = ts.make<QUint16CroutonTensor>({1, 6, 6, 40});
  // Nine rows do not fit the eight of a 16-bit crouton. Its 4 columns need only 32 tokens, so s_ok
  // is large enough and the height alone causes the refusal.
  auto& tall = ts.make<QUint16CroutonTensor>({1, 9, 4, 32});
  auto& s_ok = ts.make<Int32Tensor>({1, 1, 2, 64});
  auto& s_short = ts.make<Int32Tensor>({1, 1, 2, 63});
  EXPECT_EQ(rms_norm_depth_q16_compute_norm_sarn(s_short, in16), 255);
  EXPECT_EQ(rms_norm_depth_q16_compute_norm_sarn(s_ok, tall), 255);
  EXPECT_TRUE(untouched(s_short));
  EXPECT_TRUE(untouched(s_ok));
  // The same output is accepted with a valid input. This call writes to s_ok, so it has to follow
  // the check that the tensor was left alone.
  EXPECT_EQ(rms_norm_depth_q16_compute_norm_sarn(s_ok, in16), 0);

  auto& wide = ts.make<QUint16H1WideCroutonTensor>({1, 3, 35, 40});
  auto& sw_short = ts.make<Int32Tensor>({1, 1, 2, 191});  // 2 blocks x 3 rows x 32
  EXPECT_EQ(rms_norm_depth_q16_compute_norm_sarn_wide(sw_short, wide), 255);
  EXPECT_TRUE(untouched(sw_short));

  auto& in8 = ts.make<QUint8CroutonTensor>({1, 6, 6, 40});
  // A 6x6 input needs 64 words in the 8-bit layout, one more than this has.
  auto& s8_short = ts.make<Int32Tensor>({1, 1, 1, 63});
  EXPECT_EQ(rms_norm_depth_q8_compute_partial_sum_of_squares_sarn(s8_short, in8), 255);
  EXPECT_TRUE(untouched(s8_short));

  auto& g40 = ts.make<PlainFloatTensor>({1, 1, 1, 40});
  auto& g39 = ts.make<PlainFloatTensor>({1, 1, 1, 39});
  auto& nv = ts.make<Int32Tensor>({1, 1, 1, 64});
  auto& nv_short = ts.make<Int32Tensor>({1, 1, 1, 63});
  auto& out16 = ts.make<QUint16CroutonTensor>({1, 6, 6, 40});
  auto& out16_small = ts.make<QUint16CroutonTensor>({1, 6, 5, 40});
  auto& tall_out = ts.make<QUint16CroutonTensor>({1, 9, 4, 32});
  // Each of these calls has one thing wrong: gamma one value short of the depth, then beta, then
  // the values one token short of 64, an output one column too narrow, and an input of nine rows.
  EXPECT_EQ(rmsnorm_q16_normalize(out16, in16, g39, nv, g40), 255);
  EXPECT_EQ(rmsnorm_q16_normalize(out16, in16, g40, nv, g39), 255);
  EXPECT_EQ(rmsnorm_q16_normalize(out16, in16, g40, nv_short, g40), 255);
  EXPECT_EQ(rmsnorm_q16_normalize(out16_small, in16, g40, nv, g40), 255);
  EXPECT_EQ(rmsnorm_q16_normalize(tall_out, tall, g40, nv, g40), 255);
  auto& out8_small = ts.make<QUint8CroutonTensor>({1, 5, 6, 40});
  EXPECT_EQ(rmsnorm_q16_in_q8_out_normalize(out8_small, in16, g40, nv, g40), 255);
  auto& f_short = ts.make<PlainFloatTensor>({1, 1, 1, 63});
  auto& out8 = ts.make<QUint8CroutonTensor>({1, 6, 6, 40});
  EXPECT_EQ(rmsnorm_q8_apply(out8, in8, g40, f_short, g40), 255);
  EXPECT_EQ(rmsnorm_q8_apply(out8, in8, g39, f_short, g40), 255);
  for (auto* t : {&out16, &out16_small, &tall_out}) EXPECT_TRUE(blocks_untouched(*t));
  EXPECT_TRUE(blocks_untouched(out8_small));
  EXPECT_TRUE(blocks_untouched(out8));

  // An adjust whose output does not cover gamma's coordinates.
  auto& gam = ts.make<PlainFloatTensor>({1, 2, 1, 5});
  // Depth 8 covers gamma's 5 channels, but there is one row where gamma has two.
  auto& adj_small = ts.make<PlainFloatTensor>({1, 1, 1, 8});
  auto& step = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& offt = ts.make<Int32Tensor>({1, 1, 1, 1});
  EXPECT_EQ(rmsnorm_gamma_adjust(adj_small, gam, step), 255);
  EXPECT_EQ(rmsnorm_beta_adjust(adj_small, gam, step, offt), 255);
  EXPECT_TRUE(untouched(adj_small));
  EXPECT_TRUE(cap.contains("rms_norm:"));
  EXPECT_TRUE(cap.contains("rms_norm_qu8:"));
}

}  // namespace
}  // namespace rms_norm_test
}  // namespace ops_int_test
