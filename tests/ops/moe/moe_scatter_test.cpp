// The MoE scatter against an element model of its fixed-point steps (token
// by token, experts in order, at most L contributions per half-row,
// saturation after each) and a float reference within one code per
// contribution: MoeScatterAllTop's 0.75/0.25 case, MoeScatterAll in place
// and into a fresh result, saturation then subtraction, the multiplier
// table, unit weights, refmul terms, drops, the refusals and slices on
// threads; the ops from their signatures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/moe/moe_scatter.h"
#include "ops/moe/moe_token_map.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace moe_scatter_test {
namespace {

using trisk::OsS;
using trisk::moe::contribution_multiplier;
using zp_test::LogCapture;

// The complemented header word of a row. hdr(0, 5) is ~0x00010005 = 0xFFFEFFFA; flipping it back
// and keeping the low half gives 5.
int32_t hdr(uint32_t expert, uint32_t count) { return static_cast<int32_t>(~((expert + 1) << 16 | count)); }

TEST(MoeScatterArithmetic, TheMultiplierTable) {
  // A multiplier is mant / 2^31 * 2^shift with the mantissa below one in size: 3.0 is 0.75 * 4, so
  // 0x60000000 and shift 2. 1.0 has no exact mantissa at shift 0 and becomes the largest one,
  // 0x7FFFFFFF. 1e-12 * 2^31 is about 0.002 and rounds to zero.
  struct {
    float m;
    int32_t mant;
    uint32_t shift;
  } cases[] = {{0.75f, 0x60000000, 0}, {3.0f, 0x60000000, 2},  {-0.5f, -0x40000000, 0}, {1.0f, 0x7FFFFFFF, 0},
               {0.0f, 0, 0},           {1.5f, 0x60000000, 1},  {-3.0f, -0x60000000, 2}, {1e-12f, 0, 0}};
  for (auto const& c : cases) {
    const trisk::moe::Multiplier m = contribution_multiplier(c.m);
    EXPECT_EQ(m.mant, c.mant) << c.m;
    EXPECT_EQ(m.shift, c.shift) << c.m;
  }
  // fracmul_rnd rounds a * m / 2^31 and saturates.
  EXPECT_EQ(trisk::moe::fracmul_rnd(100, 0x60000000), 75);
  EXPECT_EQ(trisk::moe::fracmul_rnd(-100, 0x60000000), -75);
  EXPECT_EQ(trisk::moe::fracmul_rnd(1, 0x40000000), 1);  // 0.5 rounds up
  // The one product that does not fit: (-2^31)^2 / 2^31 is 2^31, one above INT32_MAX.
  EXPECT_EQ(trisk::moe::fracmul_rnd(INT32_MIN, INT32_MIN), INT32_MAX);
  // 3 (x - z) for m = 3.0.
  const trisk::moe::Multiplier three = contribution_multiplier(3.0f);
  // The shift is applied to the operand before the product: 7 << 2 = 28, and 28 * 0.75 = 21.
  EXPECT_EQ(trisk::moe::fracmul_rnd(int32_t(uint32_t(7) << three.shift), three.mant), 21);
}

TEST(MoeScatterArithmetic, RefmulTermsAndTheClamp) {
  // q' clamps below one: steps that would give q >= s_o.
  const trisk::moe::RefmulTerms big = trisk::moe::refmul_terms(1.0f, 0, 1.0f, 0, 1.0f);
  EXPECT_EQ(big.M, int32_t(std::trunc(0.999755859375 * 2147483648.0 + 0.5)));
  // Here the quotient is (1/64 * 8 / 256) / (1/64) = 1/32, so M is 2^26. The factor 8 keeps three
  // more bits until the final shift by 3 takes it out again.
  const trisk::moe::RefmulTerms r = trisk::moe::refmul_terms(1.0f / 64, 0, 1.0f / 256, 0, 1.0f / 64);
  EXPECT_EQ(r.M, int32_t(std::trunc(double(8.0f / 256) * 2147483648.0 + 0.5)));
  // Computed in unsigned arithmetic, which wraps by definition; the value is -2147418112.
  EXPECT_EQ(r.Zc, int32_t(65535u * (0u - 32768u) + 32768u));
  // P = x w + Zc when the offsets are 0: the code x w (8/256) / 8 after the terms.
  for (int32_t x : {0, 1, 100, 65535})
    for (int32_t w : {0, 1, 128, 255}) {
      const int64_t P = int64_t(x) * w + r.Zc;
      // P * M / 2^31 from the signed high and the unsigned low half of M. For x = 100 and w = 128,
      // P is 12800 + Zc and f is 400 - 67106816. Adding Dc = 67106816 leaves 400, and (400 + 4) >>
      // 3 is 50, which is 100 * 128 / 256.
      const int64_t f = (2 * (P * int16_t(uint32_t(r.M) >> 16) + ((P * (uint32_t(r.M) & 0xFFFF)) >> 16))) >> 16;
      const int64_t g = std::clamp<int64_t>(std::clamp<int64_t>(f, INT32_MIN, INT32_MAX) + r.Dc, INT32_MIN, INT32_MAX);
      EXPECT_EQ(trisk::moe::refmul_contribution(r, x, w, 0, 0), int32_t((g + 4) >> 3)) << x << " " << w;
      EXPECT_NEAR(trisk::moe::refmul_contribution(r, x, w, 0, 0), x * w / 256.0, 1.0) << x << " " << w;
    }
}

// Division that rounds down, where C++ rounds toward zero: -7 / 2 gives -3 with a remainder, so
// the result is -4. It stands for an arithmetic right shift without shifting a negative value. The
// divisor must not be 0.
int64_t floor_div(int64_t a, int64_t d) {
  const int64_t q = a / d;
  return (a % d != 0 && (a < 0) != (d < 0)) ? q - 1 : q;
}
// Keeps the low 32 bits, so 2^31 becomes INT32_MIN. The way through unsigned types makes the wrap
// explicit.
int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
// Clamps to the 32-bit range where wrap32 would fold over; the formulas below need both, each at
// its own step.
int32_t sat(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The refmul terms and lanes with offsets, from the formulas in exact
// integers: Zc and Dc wrap to 32 bits, Dc's quotient is a floor, P is
// (x - z_e)(w - z_w) + Zc, and g + 4 wraps before the shift.
TEST(MoeScatterArithmetic, RefmulTermsAndLanesWithOffsets) {
  struct Case {
    float s_e;
    int32_t z_e;
    float s_w;
    int32_t z_w;
    float s_o;
  } cases[] = {{0.01f, 30000, 1.0f / 255, 3, 0.02f},
               {1.0f / 64, 1234, 1.0f / 32768, 32768, 1.0f / 16},
               {0.5f, 40000, 0.002f, 200, 3.0f},
               {1.0f, 0, 1.0f, 0, 1.0f}};  // q' clamps: the largest lanes
  for (auto const& c : cases) {
    const trisk::moe::RefmulTerms r = trisk::moe::refmul_terms(c.s_e, c.z_e, c.s_w, c.z_w, c.s_o);
    // M is compared for equality, so these float products must round as the tested code's do.
    // Another order of the factors could change the last bit.
    const float q = (c.s_e * 8.0f) * c.s_w;
    const float qp = q > c.s_o * 0.999755859375f ? 0.999755859375f : q / c.s_o;
    const double big = double(qp) * 2147483648.0;
    const int64_t M = big >= 2147483647.0 ? INT32_MAX : int64_t(std::trunc(big + 0.5));
    // With z_w = 32768, as in the second case, the product vanishes and Zc is 32768 - 1234 =
    // 31534. The 64-bit operands keep the value exact until wrap32.
    const int32_t Zc = wrap32(int64_t{65535 - 2 * int64_t{c.z_e}} * (c.z_w - 32768) + 32768 - c.z_e);
    // Minus the rounded Zc * M / 2^31, which takes out again what Zc adds to the product. Both
    // factors are below 2^31 in size, so the sum fits in 64 bits.
    const int32_t Dc = wrap32(-floor_div(int64_t{Zc} * M + (int64_t{1} << 30), int64_t{1} << 31));
    EXPECT_EQ(r.M, M) << c.s_e;
    EXPECT_EQ(r.Zc, Zc) << c.s_e;
    EXPECT_EQ(r.Dc, Dc) << c.s_e;
    const int64_t Mhi = static_cast<int16_t>(static_cast<uint32_t>(M) >> 16), Mlo = M & 0xFFFF;
    // The codes include 0 and 65535 and values on both sides of the offsets, so x - z_e and w -
    // z_w take either sign and are also zero.
    for (int32_t x : {0, 1, 999, 30000, 40001, 65535})
      for (int32_t w : {0, 1, 3, 200, 255, 32768, 65535}) {
        const int64_t P = wrap32(int64_t{x - c.z_e} * (w - c.z_w) + Zc);
        const int32_t f = sat(floor_div(2 * (P * Mhi + floor_div(P * Mlo, 65536)), 65536));
        const int32_t g = sat(int64_t{f} + Dc);
        // Near the top of the range the rounding term folds over: g = INT32_MAX plus 4 becomes
        // -2147483645 before the division.
        const int32_t want = static_cast<int32_t>(floor_div(wrap32(int64_t{g} + 4), 8));
        EXPECT_EQ(trisk::moe::refmul_contribution(r, x, w, c.z_e, c.z_w), want)
            << c.s_e << ": x " << x << " w " << w;
      }
  }
}

// The rounded fractional product from its halves, for negative multipliers
// and odd low halves too.
TEST(MoeScatterArithmetic, TheRoundedProductOfNegativeMultipliers) {
  std::mt19937 rng(17);
  for (int i = 0; i < 2000; ++i) {
    // The random shift spreads a from full 32-bit values down to small ones, where the rounding
    // decides the result.
    const int32_t a = static_cast<int32_t>(rng()) >> (rng() % 20);
    // Odd rounds give a negative multiplier. rng() >> 1 is below 2^31, so the negation cannot
    // overflow.
    const int32_t m = i % 2 ? -static_cast<int32_t>(rng() >> 1) : static_cast<int32_t>(rng() >> 1);
    // m is hi * 65536 + lo with a signed high and an unsigned low half; -1 splits into -1 and
    // 65535.
    const int64_t hi = static_cast<int16_t>(static_cast<uint32_t>(m) >> 16), lo = static_cast<uint32_t>(m) & 0xFFFF;
    // Adding 32768 before the last division rounds halves up. For a = -3 and m = -0x40000000, hi
    // is -16384 and lo 0: 2 * 49152 + 32768 = 131072, and divided by 65536 that is 2.
    const int32_t want = sat(floor_div(2 * (int64_t{a} * hi + floor_div(int64_t{a} * lo, 65536)) + 32768, 65536));
    ASSERT_EQ(trisk::moe::fracmul_rnd(a, m), want) << a << " " << m;
  }
  EXPECT_EQ(trisk::moe::fracmul_rnd(100, -0x40000000), -50);
  EXPECT_EQ(trisk::moe::fracmul_rnd(-3, -0x40000000), 2);  // 1.5 rounds up
}

// One expert's operands. The tensors belong to the layer's ts; entries keeps the row's words,
// header first, for the model to read.
struct ExpertData {
  QUint16CroutonTensor* down;
  Int32Tensor* row;
  PlainFloatTensor* count;
  std::vector<int32_t> entries;  // the row's words
};

// A layer of T = H W tokens, top_k slots, experts with down_out in the
// gathered layout (one row of blocks, 32 slots a block).
struct Layer {
  Tensors ts;
  uint32_t H, W, K, top_k;
  float s_o;
  int32_t z_o;
  QUint16CroutonTensor* result;
  // The base type, because the dtype of the weights changes from test to test.
  Tensor* weights;
  std::vector<uint32_t> wcodes;
  float s_w;
  int32_t z_w;
  Int32Tensor* layout;
  Int32Tensor* arena;
  std::vector<ExpertData> ex;

  Layer(uint32_t h, uint32_t w, uint32_t k, uint32_t topk, float so, int32_t zo)
      : H(h), W(w), K(k), top_k(topk), s_o(so), z_o(zo) {
    result = &ts.make<QUint16CroutonTensor>({1, H, W, K}, z_o, s_o);
    layout = &ts.make<Int32Tensor>({1, 1, 1, H * W});
    // The entry of a token is its block row, four tokens wide: tokens 4 to 7 get 1.
    for (uint32_t t = 0; t < H * W; ++t) static_cast<int32_t*>(layout->raw_data())[t] = int32_t(t >> 2);
    // 16 entries per token. For 8 tokens that is 128, twice the 64 that the short arena test
    // reports as needed with top_k 1.
    arena = &ts.make<Int32Tensor>({1, 1, 1, 32 * 2 * H * W / 4});
  }
  // Stores the weight codes by token, then top-k slot, and keeps a wide copy with step and offset
  // for the model. The weight is step * (code - off). Another call replaces the weights of the
  // layer.
  template <class WT>
  void set_weights(std::vector<uint32_t> const& codes, float step, int32_t off) {
    WT& t = ts.make<WT>({1, 1, H * W, top_k}, off, step);
    for (uint32_t i = 0; i < codes.size(); ++i) static_cast<typename WT::element_type*>(t.raw_data())[i] = codes[i];
    weights = &t;
    wcodes = codes;
    s_w = step;
    z_w = off;
  }
  // An expert whose row lists the entries; its down_out codes random.
  void add_expert(std::vector<int32_t> const& entries, float s_e, int32_t z_e, std::mt19937& rng,
                  float count = 1, uint32_t lo = 0, uint32_t hi = 65535) {
    // Slots come in whole blocks of 32 and at least one block: 40 entries get 64 slots, a tensor
    // of 8 x 8.
    const uint32_t cap = 32 * std::max<uint32_t>(1, (uint32_t(entries.size()) + 31) / 32);
    ExpertData e;
    e.down = &ts.make<QUint16CroutonTensor>({1, 8, cap / 8, K}, z_e, s_e);
    for (uint32_t i = 0; i < e.down->blocktab_len(); ++i) {
      auto* b = static_cast<uint16_t*>(*e.down->blocktab_at(i));
      // Slots past the entries are filled too, so a read beyond the count changes the result.
      // Equal lo and hi give a constant, and the full range of 65536 values does not overflow the
      // modulus.
      for (unsigned q = 0; q < 1024; ++q) b[q] = uint16_t(lo + rng() % (hi - lo + 1));
    }
    // The header carries the index the expert is about to get in ex, so it has to be built before
    // the push_back.
    e.entries = {hdr(uint32_t(ex.size()), uint32_t(entries.size()))};
    e.entries.insert(e.entries.end(), entries.begin(), entries.end());
    e.row = &ts.make<Int32Tensor>({1, 1, 1, uint32_t(e.entries.size())});
    std::memcpy(e.row->raw_data(), e.entries.data(), 4 * e.entries.size());
    e.count = &ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(e.count->raw_data()) = count;
    ex.push_back(e);
  }
  // Code of gathered slot j: four slots to a row, eight rows to a block, blocks side by side. Slot
  // 37 is at height 1, width 4 + 1 = 5.
  uint16_t slot_code(ExpertData const& e, uint32_t j, uint32_t ch) {
    return at(*e.down, 0, (j >> 2) & 7, 4 * (j >> 5) + (j & 3), ch);
  }
  // Takes the codes token by token with K channels each, the order that codes() returns and
  // model() works in.
  void set_result(std::vector<uint16_t> const& codes) {
    for (uint32_t t = 0; t < H * W; ++t)
      for (uint32_t ch = 0; ch < K; ++ch) at(*result, 0, t / W, t % W, ch) = codes[t * K + ch];
  }
  std::vector<uint16_t> codes() {
    std::vector<uint16_t> v;
    for (uint32_t t = 0; t < H * W; ++t)
      for (uint32_t ch = 0; ch < K; ++ch) v.push_back(at(*result, 0, t / W, t % W, ch));
    return v;
  }
  // Passes experts 0 and 1 in that order. The order matters because the sum is clamped after each
  // contribution.
  GraphStatus top(OsS oss, bool refmul = false) {
    auto f = refmul ? &moe_scatter_all_top_refmul_impl : &moe_scatter_all_top_impl;
    return f(*result, *arena, *weights, *layout, *ex[0].down, *ex[0].row, *ex[0].count, *ex[1].down, *ex[1].row,
             *ex[1].count, oss);
  }
  // Passing *result as acc makes the op work in place; another tensor makes it start from a fresh
  // result.
  GraphStatus all(QUint16CroutonTensor& acc, unsigned e, OsS oss, bool refmul = false) {
    auto f = refmul ? &moe_scatter_all_refmul_impl : &moe_scatter_all_impl;
    return f(*result, *arena, acc, *weights, *layout, *ex[e].down, *ex[e].row, *ex[e].count, oss);
  }

  // The model: start codes, then for every token its contributions in
  // expert order, at most L per half-row in (column, expert) order.
  struct Contribution {
    // Token, expert, gathered slot of that expert and top-k slot, which picks the weight.
    uint32_t t, e, j, k;
  };
  // Takes the start codes by value and returns them with the contributions added. n is the number
  // of experts in the call and bounds the records per half-row. For unit weights the multiplier is
  // just the ratio of the steps.
  std::vector<uint16_t> model(std::vector<uint16_t> start, std::vector<unsigned> const& experts, uint32_t n,
                              bool unit, uint64_t* dropped = nullptr, bool refmul = false) {
    std::vector<Contribution> cs;
    for (unsigned e : experts) {
      auto const& x = ex[e];
      // The header's count, cut to the entries present, so padding after them is not read.
      const uint32_t cnt = std::min<uint32_t>(~uint32_t(x.entries[0]) & 0xFFFF, uint32_t(x.entries.size()) - 1);
      for (uint32_t j = 0; j < cnt; ++j) {
        // An entry has the token in its low half and the top-k slot in its high half: 0x00010003
        // is token 3, slot 1.
        const uint32_t t = uint32_t(x.entries[1 + j]) & 0xFFFF, k = uint32_t(x.entries[1 + j]) >> 16;
        if (t >= H * W || k >= top_k) continue;
        const uint32_t code = wcodes[t * top_k + k];
        // A weight of zero adds nothing, and since it is skipped here it does not use up one of
        // the L places either.
        if (unit ? code == 0 : code == uint32_t(z_w)) continue;
        cs.push_back({t, e, j, k});
      }
    }
    // Sorted by token, then expert. The sort is stable, so entries of one expert for the same
    // token stay in row order, which decides what is dropped and where the sum clamps.
    std::stable_sort(cs.begin(), cs.end(), [](Contribution const& a, Contribution const& b) {
      return a.t != b.t ? a.t < b.t : a.e < b.e;
    });
    // Two tokens share a half-row, each with at most min(n, top_k) regular contributions. Two
    // experts with top_k 1 give L = 2.
    const uint32_t L = 2 * std::min(n, top_k);
    std::vector<uint32_t> per_half(H * W / 2, 0);
    uint64_t drop = 0;
    for (auto const& c : cs) {
      // Tokens 0 and 1 count together, 2 and 3 together, and so on. Once a pair is full its later
      // records are dropped, so the odd token loses first.
      if (per_half[c.t / 2]++ >= L) {
        ++drop;
        continue;
      }
      auto const& x = ex[c.e];
      const DTypeScaleOff dq = x.down->get_dtype_intfc();
      const float ratio = dq.scale / s_o;
      const uint32_t code = wcodes[c.t * top_k + c.k];
      // With equal steps and weight code 192 of step 1/256, m is 0.75.
      const float m = unit ? ratio : ratio * (s_w * float(int32_t(code) - z_w));
      const trisk::moe::Multiplier mul = contribution_multiplier(m);
      const trisk::moe::RefmulTerms rt = trisk::moe::refmul_terms(dq.scale, dq.offset, s_w, z_w, s_o);
      for (uint32_t ch = 0; ch < K; ++ch) {
        const int32_t xv = slot_code(x, c.j, ch);
        int64_t add;
        if (refmul)
          add = trisk::moe::refmul_contribution(rt, xv, int32_t(code), dq.offset, z_w);
        else
          add = trisk::moe::fracmul_rnd(int32_t(uint32_t(xv - dq.offset) << mul.shift), mul.mant);
        uint16_t& o = start[c.t * K + ch];
        // Clamped after each contribution and not once at the end, so a later negative one starts
        // from 65535 at most.
        o = uint16_t(std::clamp<int64_t>(int64_t(o) + add, 0, 65535));
      }
    }
    if (dropped) *dropped = drop;
    return start;
  }
};

// Packs (token, top-k slot) pairs into row words: (3, 1) becomes 0x00010003 = 65539.
std::vector<int32_t> entries_of(std::vector<std::pair<uint32_t, uint32_t>> const& tk) {
  std::vector<int32_t> v;
  for (auto [t, k] : tk) v.push_back(int32_t(t | k << 16));
  return v;
}

TEST(MoeScatterAllTop, ThreeQuartersAndAQuarter) {
  std::mt19937 rng(1);
  // 40 channels need two depth blocks, the second used for 8 channels only.
  Layer l(2, 8, 40, 2, 0.5f, 1000);
  std::vector<uint32_t> w(16 * 2);
  std::vector<std::pair<uint32_t, uint32_t>> e0, e1;
  for (uint32_t t = 0; t < 16; ++t) {
    w[2 * t] = 192;  // 0.75
    w[2 * t + 1] = 64;  // 0.25
    // Both experts list all tokens in order, so the slot in down_out equals the token number; the
    // float check below relies on it.
    e0.push_back({t, 0});
    e1.push_back({t, 1});
  }
  l.set_weights<QuantUint8Tensor>(w, 1.0f / 256, 0);
  // Codes from 0 to 2000 around offset 1000 give contributions of either sign.
  l.add_expert(entries_of(e0), 0.5f, 1000, rng, 1, 0, 2000);
  l.add_expert(entries_of(e1), 0.5f, 1000, rng, 1, 0, 2000);
  ASSERT_EQ(l.top(OsS(1)), 0);
  const std::vector<uint16_t> got = l.codes();
  // The Top form has no accumulator and starts at the offset of the result, 1000.
  EXPECT_EQ(got, l.model(std::vector<uint16_t>(16 * 40, 1000), {0, 1}, 2, false));
  for (uint32_t t = 0; t < 16; ++t)
    for (uint32_t ch = 0; ch < 40; ++ch) {
      const double want = 1000 + 0.75 * (l.slot_code(l.ex[0], t, ch) - 1000.0) + 0.25 * (l.slot_code(l.ex[1], t, ch) - 1000.0);
      // Two contributions, one code of rounding for each.
      EXPECT_NEAR(got[t * 40 + ch], std::clamp(want, 0.0, 65535.0), 2.0) << t << " " << ch;
    }
}

TEST(MoeScatterAll, InPlaceAddsAndAFreshResultStartsAtTheOffset) {
  std::mt19937 rng(2);
  // With top_k 1 and one expert L is 2, enough for the two tokens of a half-row.
  Layer l(1, 8, 32, 1, 1.0f, 30000);
  l.set_weights<QuantUint16Tensor>(std::vector<uint32_t>(8, 40000), 1.0f / 32768, 32768);  // weight 0.2441
  l.add_expert(entries_of({{0, 0}, {3, 0}, {5, 0}, {7, 0}}), 2.0f, 100, rng, 1, 0, 3000);
  std::vector<uint16_t> start(8 * 32);
  // Random start codes show that the op adds to what is there, which a constant start at the
  // offset could not tell apart.
  for (auto& v : start) v = uint16_t(rng() % 60000);
  l.set_result(start);
  // The result is the accumulator's storage: added to.
  ASSERT_EQ(l.all(*l.result, 0, OsS(1)), 0);
  EXPECT_EQ(l.codes(), l.model(start, {0}, 1, false));
  // Another accumulator: the accumulator's codes are not read.
  QUint16CroutonTensor& other = l.ts.make<QUint16CroutonTensor>({1, 1, 8, 32}, 30000, 1.0f);
  // The in-place run changed the result, so it is filled again with codes that the fresh start
  // must overwrite.
  l.set_result(start);
  ASSERT_EQ(l.all(other, 0, OsS(1)), 0);
  EXPECT_EQ(l.codes(), l.model(std::vector<uint16_t>(8 * 32, 30000), {0}, 1, false));
}

TEST(MoeScatterAll, SaturationThenSubtraction) {
  std::mt19937 rng(3);
  Layer l(1, 4, 32, 2, 1.0f, 0);
  // Token 0, slot 0: weight 3.0 on x - z = 40000, saturating; slot 1:
  // weight 3/255 on codes under the expert's offset, subtracting.
  l.set_weights<QuantUint8Tensor>({255, 1, 0, 0, 0, 0, 0, 0}, 3.0f / 255, 0);
  // Equal bounds make all codes 40000, so the expected value of token 0 can be worked out by hand.
  l.add_expert(entries_of({{0, 0}}), 1.0f, 0, rng, 1, 40000, 40000);
  l.add_expert(entries_of({{0, 1}}), 1.0f, 60000, rng, 1, 50000, 50000);
  ASSERT_EQ(l.top(OsS(1)), 0);
  const std::vector<uint16_t> got = l.codes();
  // 40000 * 3 saturates at 65535, then 0.0118 * (50000 - 60000) = -118.
  const trisk::moe::Multiplier m2 = contribution_multiplier(1.0f * (3.0f / 255 * 1.0f));
  const int32_t sub = trisk::moe::fracmul_rnd(int32_t(uint32_t(50000 - 60000) << m2.shift), m2.mant);
  EXPECT_LT(sub, 0);
  // 65535 - 118 = 65417. Clamped only at the end, 120000 - 118 would still give 65535, so this
  // tells the two apart.
  EXPECT_EQ(got[0], 65535 + sub);
  EXPECT_EQ(got, l.model(std::vector<uint16_t>(4 * 32, 0), {0, 1}, 2, false));
}

TEST(MoeScatter, UnitWeightsRefmulAndDrops) {
  std::mt19937 rng(4);
  // Unit weights: 0/1 QUInt8 of step 1; a zero weight adds nothing.
  Layer l(1, 8, 32, 2, 1.0f, 500);
  std::vector<uint32_t> w(16, 1);
  // Token 3, slot 0. Its other slot keeps weight 1, so expert 1 still adds to that token.
  w[2 * 3] = 0;
  l.set_weights<QuantUint8Tensor>(w, 1.0f, 0);
  l.add_expert(entries_of({{0, 0}, {1, 0}, {3, 0}, {6, 0}}), 1.0f, 500, rng, 1, 0, 1000);
  l.add_expert(entries_of({{0, 1}, {3, 1}, {7, 1}}), 1.0f, 500, rng, 1, 0, 1000);
  ASSERT_EQ(l.top(OsS(1)), 0);
  EXPECT_EQ(l.codes(), l.model(std::vector<uint16_t>(8 * 32, 500), {0, 1}, 2, true));
  LogCapture log;
  // The same operands that the plain form accepts are refused with 7 when the refmul form gets
  // them.
  EXPECT_EQ(l.top(OsS(1), true), 7);
  EXPECT_TRUE(log.contains("moe_scatter.cpp:1082::ERROR:MoeScatterAllTop.refmul(SARN): unit topk_weights is unsupported"));

  // Refmul over real weights against the model of its terms.
  Layer r(1, 8, 32, 2, 1.0f / 16, 100);
  std::vector<uint32_t> rw(16);
  for (auto& v : rw) v = rng() % 256;
  // The weight offset 3 makes some weights negative and puts the z_w terms into use.
  r.set_weights<QuantUint8Tensor>(rw, 1.0f / 256, 3);
  r.add_expert(entries_of({{0, 0}, {1, 0}, {2, 0}, {5, 0}}), 1.0f / 16, 0, rng, 1, 0, 4000);
  r.add_expert(entries_of({{0, 1}, {2, 1}, {4, 1}}), 1.0f / 16, 0, rng, 1, 0, 4000);
  ASSERT_EQ(r.top(OsS(1), true), 0);
  EXPECT_EQ(r.codes(), r.model(std::vector<uint16_t>(8 * 32, 100), {0, 1}, 2, false, nullptr, true));

  // top_k 1 with two experts: L = 2; a token listed by both experts and a
  // second token of the same half-row: the third record is dropped.
  Layer d(1, 4, 32, 1, 1.0f, 0);
  d.set_weights<QuantUint8Tensor>({128, 128, 128, 128}, 1.0f / 128, 0);
  // In sorted order the records are token 0 from expert 0, token 0 from expert 1, then token 1
  // from expert 0. L = 2 keeps the first two.
  d.add_expert(entries_of({{0, 0}, {1, 0}}), 1.0f, 0, rng, 1, 0, 100);
  d.add_expert(entries_of({{0, 0}}), 1.0f, 0, rng, 1, 0, 100);
  // Messages of the earlier calls would otherwise still be in the log when it is searched.
  log.clear();
  // Dropping records is logged as an error, yet the op returns 0 and the kept contributions are in
  // the result.
  ASSERT_EQ(d.top(OsS(1)), 0);
  uint64_t dropped = 0;
  EXPECT_EQ(d.codes(), d.model(std::vector<uint16_t>(4 * 32, 0), {0, 1}, 2, false, &dropped));
  EXPECT_EQ(dropped, 1u);
  EXPECT_TRUE(log.contains("moe_scatter.cpp:1561::ERROR:MoeScatterAllTop(SARN): dropped 1 contributions exceeding 2 per crouton half-row"));
  // n = 2, top_k = 2: L = 4, nothing dropped for two tokens by two experts.
  Layer f(1, 4, 32, 2, 1.0f, 0);
  f.set_weights<QuantUint8Tensor>(std::vector<uint32_t>(8, 128), 1.0f / 128, 0);
  f.add_expert(entries_of({{0, 0}, {1, 0}}), 1.0f, 0, rng, 1, 0, 100);
  f.add_expert(entries_of({{0, 1}, {1, 1}}), 1.0f, 0, rng, 1, 0, 100);
  log.clear();
  ASSERT_EQ(f.top(OsS(1)), 0);
  EXPECT_EQ(f.codes(), f.model(std::vector<uint16_t>(4 * 32, 0), {0, 1}, 2, false, &dropped));
  EXPECT_EQ(dropped, 0u);
  EXPECT_FALSE(log.contains("dropped"));
}

TEST(MoeScatter, Refusals) {
  std::mt19937 rng(5);
  LogCapture log;
  {
    // The result's width has to be a multiple of 4 because a block is four columns wide; 6 gives
    // status 255, while the weight dtype below gives 7.
    Layer l(1, 6, 32, 1, 1.0f, 0);  // W = 6
    l.set_weights<QuantUint8Tensor>(std::vector<uint32_t>(6, 10), 0.1f, 0);
    l.add_expert(entries_of({{0, 0}}), 1.0f, 0, rng);
    EXPECT_EQ(l.all(*l.result, 0, OsS(1)), 255);
    EXPECT_TRUE(log.contains("moe_scatter.cpp:525::ERROR:MoeScatterAll(SARN): w_res 6 is not a multiple of TW=4"));
  }
  {
    Layer l(1, 8, 32, 1, 1.0f, 0);
    l.set_weights<QuantInt8Tensor>(std::vector<uint32_t>(8, 10), 0.1f, 0);
    l.add_expert(entries_of({{0, 0}}), 1.0f, 0, rng);
    l.add_expert(entries_of({{1, 0}}), 1.0f, 0, rng);
    EXPECT_EQ(l.top(OsS(1)), 7);
    EXPECT_TRUE(log.contains("moe_scatter.cpp:1054::ERROR:MoeScatterAllTop(SARN): unsupported topk_weights dtype 7"));
  }
  {
    // An expert counting more entries than down_out's slots.
    Layer l(1, 64, 32, 1, 1.0f, 0);
    l.set_weights<QuantUint8Tensor>(std::vector<uint32_t>(64, 10), 0.1f, 0);
    std::vector<std::pair<uint32_t, uint32_t>> many;
    for (uint32_t t = 0; t < 40; ++t) many.push_back({t, 0});
    l.add_expert(entries_of(many), 1.0f, 0, rng);
    QUint16CroutonTensor& small = l.ts.make<QUint16CroutonTensor>({1, 8, 4, 32});
    // add_expert made 64 slots for the 40 entries. One block of 8 x 4 has 32, fewer than the
    // header counts.
    l.ex[0].down = &small;
    log.clear();
    EXPECT_EQ(l.all(*l.result, 0, OsS(1)), 255);
    EXPECT_TRUE(log.contains("expert 0 down_out holds 32 slots"));
  }
  {
    // A short arena.
    Layer l(1, 8, 32, 1, 1.0f, 0);
    l.set_weights<QuantUint8Tensor>(std::vector<uint32_t>(8, 10), 0.1f, 0);
    l.add_expert(entries_of({{0, 0}}), 1.0f, 0, rng);
    // One entry short of the 64 named in the message: 8 tokens are 4 half-rows, and with L = 2
    // they hold 8 contributions.
    l.arena = &l.ts.make<Int32Tensor>({1, 1, 1, 63});
    log.clear();
    EXPECT_EQ(l.all(*l.result, 0, OsS(1)), 255);
    EXPECT_TRUE(log.contains("moe_scatter.cpp:673::ERROR:MoeScatterAll(SARN): contribution arena holds 63 Int32 entries, need 64"));
  }
}

// The token layout decides whether a token is scattered: one whose entry
// names no block row of the result (-1, or the row count) adds nothing. A
// token whose entry names another row is still added once, by the slice
// that owns its own row, so the result does not depend on the slice count
// (were it added by the slice its entry names, the owner's zero fill could
// erase it).
TEST(MoeScatter, ATokenWhoseLayoutNamesNoBlockRowIsSkipped) {
  std::mt19937 rng(13);
  Layer l(1, 8, 32, 1, 1.0f, 700);
  l.set_weights<QuantUint8Tensor>(std::vector<uint32_t>(8, 200), 1.0f / 256, 0);
  std::vector<std::pair<uint32_t, uint32_t>> all;
  for (uint32_t t = 0; t < 8; ++t) all.push_back({t, 0});
  l.add_expert(entries_of(all), 1.0f, 500, rng, 1, 0, 3000);
  auto* lay = static_cast<int32_t*>(l.layout->raw_data());
  lay[2] = -1;  // no row
  lay[5] = 2;   // one past the two block rows
  lay[6] = 0;   // token 6 lies in row 1
  // The model knows nothing of the layout, so the two skipped tokens are set back to the offset by
  // hand. Token 6 keeps its contribution.
  std::vector<uint16_t> want = l.model(std::vector<uint16_t>(8 * 32, 700), {0}, 1, false);
  for (uint32_t t : {2u, 5u})
    for (uint32_t ch = 0; ch < 32; ++ch) want[t * 32 + ch] = 700;
  // If the contribution to token 6 happened to be zero, a lost one would go unnoticed, so the data
  // is checked first.
  ASSERT_NE(want[6 * 32], 700);
  QUint16CroutonTensor& other = l.ts.make<QUint16CroutonTensor>({1, 1, 8, 32}, 700, 1.0f);
  for (uint32_t n : {1u, 2u}) {
    // 4321 is neither the offset nor left in place by a fresh start, so a row that no slice filled
    // would show.
    l.set_result(std::vector<uint16_t>(8 * 32, 4321));
    // Slices run in order, so the owner of row 1 fills it after slice 0 is done.
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(l.all(other, 0, OsS(n | i << 16)), 0);
    EXPECT_EQ(l.codes(), want) << n << " slices";
  }
}

TEST(MoeScatter, SlicesOwnTheirBlockRows) {
  for (uint32_t n : {1u, 2u, 3u, 10u, 12u}) {
    std::mt19937 rng(6);
    // 48 tokens make 12 block rows, so 12 slices get one each and 10 slices uneven shares.
    Layer l(4, 12, 64, 2, 0.25f, 20000);
    std::vector<uint32_t> w(48 * 2);
    for (auto& v : w) v = rng() % 256;
    l.set_weights<QuantUint8Tensor>(w, 1.0f / 200, 10);
    std::vector<std::pair<uint32_t, uint32_t>> e0, e1;
    for (uint32_t t = 0; t < 48; ++t) {
      // Each expert misses some tokens, so slot and token numbers differ and a half-row gets
      // between none and four contributions. L is 4, so nothing is dropped.
      if (rng() % 3 != 0) e0.push_back({t, 0});
      if (rng() % 2 != 0) e1.push_back({t, 1});
    }
    l.add_expert(entries_of(e0), 0.5f, 30000, rng);
    l.add_expert(entries_of(e1), 0.125f, 100, rng);
    const std::vector<uint16_t> want = l.model(std::vector<uint16_t>(48 * 64, 20000), {0, 1}, 2, false);
    std::vector<std::thread> th;
    // The slices share the result and the arena while they run at once. The result is read after
    // the joins, which also order the memory accesses.
    for (uint32_t i = 0; i < n; ++i) th.emplace_back([&, i] { EXPECT_EQ(l.top(OsS(n | i << 16)), 0); });
    for (auto& t : th) t.join();
    EXPECT_EQ(l.codes(), want) << n;
  }
  // 3 block rows over 2 slices: row 0, then rows 1 and 2; the other rows untouched.
  std::mt19937 rng(7);
  Layer l(1, 12, 32, 1, 1.0f, 7);
  l.set_weights<QuantUint8Tensor>(std::vector<uint32_t>(12, 100), 0.01f, 0);
  std::vector<std::pair<uint32_t, uint32_t>> all;
  for (uint32_t t = 0; t < 12; ++t) all.push_back({t, 0});
  l.add_expert(entries_of(all), 1.0f, 0, rng);
  const std::vector<uint16_t> poison(12 * 32, 4321);
  l.set_result(poison);
  QUint16CroutonTensor& other = l.ts.make<QUint16CroutonTensor>({1, 1, 12, 32});
  ASSERT_EQ(l.all(other, 0, OsS(2)), 0);
  const std::vector<uint16_t> full = l.model(std::vector<uint16_t>(12 * 32, 7), {0}, 1, false);
  std::vector<uint16_t> got = l.codes();
  // Slice 0 owns tokens 0 to 3. The rest must still hold 4321, neither filled with the offset nor
  // added to.
  for (uint32_t t = 0; t < 12; ++t)
    for (uint32_t ch = 0; ch < 32; ++ch) EXPECT_EQ(got[t * 32 + ch], t < 4 ? full[t * 32 + ch] : 4321) << t;
  ASSERT_EQ(l.all(other, 0, OsS(2 | 1 << 16)), 0);
  EXPECT_EQ(l.codes(), full);
}

// A layer through the exported interface: top-k indices -> map -> row and
// count per expert -> gather -> (identity experts) -> MoeScatterAllTop,
// against the fixed-point steps token by token and a float reference.
TEST(MoeLayer, MapGatherScatterThroughTheInterface) {
  const uint32_t H = 2, W = 8, K = 40, T = H * W, top_k = 2;
  std::mt19937 rng(92);
  std::vector<int32_t> idx(T * top_k);
  // Both slots of a token may name the same expert; the row then lists the token twice with
  // different top-k slots.
  for (auto& v : idx) v = int32_t(rng() % 3) - 1;  // experts 0, 1 or none
  std::vector<uint8_t> wcodes(T * top_k);
  for (auto& v : wcodes) v = uint8_t(rng());
  std::vector<uint16_t> act(T * K);
  for (auto& v : act) v = uint16_t(28000 + rng() % 4000);
  std::vector<int32_t> layout(T);
  for (uint32_t t = 0; t < T; ++t) layout[t] = int32_t(t >> 2);
  const float s_e = 0.01f, s_o = 0.02f, s_w = 1.0f / 255;
  const int32_t z_e = 30000, z_o = 32000;

  // The steps below name these inputs by position: 0 indices, 1 weights, 2 layout, 3 activation,
  // then the scalars 0, 1 and 0.
  std::vector<OpTensor> inputs = {
      OpTensor{"fi", {1, 1, T, top_k}, 0, 1.0f, bytes_of(idx)},
      konst("fB", {1, 1, T, top_k}, wcodes, 0, s_w),
      konst("fi", {1, 1, 1, T}, bytes_of(layout)),
      konst("cH", {1, H, W, K}, bytes_of(act), z_e, s_e),
      nf(0), nf(1), nf(0)};
  // One block of 32 slots is enough even if all 16 tokens are listed twice.
  const OpTensor gathered = result("cH", {1, 8, 4, K}, z_e, s_e);
  // Plain numbers are chain inputs, output_of(i) is the result of step i. A step can use earlier
  // results only, so the order is fixed: map, rows, counts, gathers, scatter. The gathered tensors
  // go straight into the scatter, so x below is the activation code itself.
  std::vector<ChainOp> ops = {
      {"MoeBuildTokenMapAll@fi.t", {0}, result("fi", {1, 1, 2, T + 1})},
      {"MoeTokenMapRow@fi.t*2", {output_of(0), 4}, result("fi", {1, 1, 1, T + 1})},
      {"MoeTokenMapRow@fi.t*2", {output_of(0), 5}, result("fi", {1, 1, 1, T + 1})},
      {"MoeTokenMapCount@fi.t*2", {output_of(1), 6}, result("fi", {1, 1, 1, 1})},
      {"MoeTokenMapCount@fi.t*2", {output_of(2), 6}, result("fi", {1, 1, 1, 1})},
      {"MoeGatherTokens.v2.qu16@cH*2.t*3", {3, output_of(1), 4, output_of(3)}, gathered},
      {"MoeGatherTokens.v2.qu16@cH*2.t*3", {3, output_of(2), 5, output_of(4)}, gathered},
      {"MoeScatterAllTop.qu16@cH.fi.t*8",
       {1, 2, output_of(5), output_of(1), output_of(3), output_of(6), output_of(2), output_of(4)},
       result("cH", {1, H, W, K}, z_o, s_o),
       {result("fi", {1, 1, 1, 32 * 2 * T / 4})}},
  };
  OpRunner runner;
  const OpRunner::Result r = runner.run_chain(inputs, ops);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.elements.size(), T * K * 2u);
  const float ratio = s_e / s_o;
  for (uint32_t t = 0; t < T; ++t)
    for (uint32_t ch = 0; ch < K; ++ch) {
      const int32_t x = act[t * K + ch];
      int64_t code = z_o;
      double ref = z_o;
      unsigned contributions = 0;
      // Experts outside, slots inside, the order in which the scatter adds, because the code is
      // clamped after each step.
      for (int32_t e = 0; e < 2; ++e)
        for (uint32_t k = 0; k < top_k; ++k) {
          if (idx[t * top_k + k] != e || wcodes[t * top_k + k] == 0) continue;
          const trisk::moe::Multiplier m = contribution_multiplier(ratio * (s_w * float(wcodes[t * top_k + k])));
          code = std::clamp<int64_t>(code + trisk::moe::fracmul_rnd(int32_t(uint32_t(x - z_e) << m.shift), m.mant), 0,
                                     65535);
          ref += double(s_e) * (x - z_e) * (s_w * wcodes[t * top_k + k]) / s_o;
          ++contributions;
        }
      uint16_t got;
      std::memcpy(&got, &r.elements[2 * (t * K + ch)], 2);
      ASSERT_EQ(got, code) << "token " << t << " channel " << ch;
      // Half a code for the final rounding and one for each contribution; a token without
      // contributions must sit at the offset.
      EXPECT_NEAR(got, std::clamp(ref, 0.0, 65535.0), 0.5 + contributions) << "token " << t;
    }
}

// Every registration from its signature: one expert (twice for Top) over a
// gathered constant, the same codes as the direct call of its body (Top with
// top_k 1 lists each token twice: L = 2 drops the records past it alike).
TEST(MoeScatter, EachRegistrationThroughTheInterface) {
  const uint32_t H = 1, W = 8, K = 32, T = H * W;
  std::mt19937 rng(12);
  std::vector<uint8_t> wcodes(T);
  // Weight codes from 2 to 251 with offset 1: no weight is zero, so each listed entry makes a
  // record.
  for (auto& v : wcodes) v = uint8_t(2 + rng() % 250);
  std::vector<uint16_t> down(8 * 4 * K);
  for (auto& v : down) v = uint16_t(1000 + rng() % 3000);
  // The -1 is padding past the header's 5 entries. The direct call has no such word, so equal
  // results also show that it is ignored.
  const std::vector<int32_t> row = {hdr(0, 5), 0, 2, 3, 6, 7, -1};
  std::vector<int32_t> layout(T);
  for (uint32_t t = 0; t < T; ++t) layout[t] = int32_t(t >> 2);
  OpRunner runner;
  // Form, storage and arithmetic, two values each: the eight registrations listed in the last
  // test.
  for (bool top : {false, true})
    for (bool tcm : {false, true})
      for (bool refmul : {false, true}) {
        const std::string c = tcm ? "CH" : "cH";
        const std::string name = std::string(top ? "MoeScatterAllTop.qu16" : "MoeScatterAll.qu16") +
                                 (tcm ? ".tcm" : "") + (refmul ? ".refmul" : "");
        const std::string sig = name + "@" + c + ".fi." + (top ? "t*8" : c + ".t*5");
        // Direct: the same tensors in test storage.
        Layer l(H, W, K, 1, 0.5f, 2000);
        l.set_weights<QuantUint8Tensor>(std::vector<uint32_t>(wcodes.begin(), wcodes.end()), 1.0f / 256, 1);
        // add_expert needs a generator, but its random codes are overwritten from down just below.
        std::mt19937 unused(0);
        l.add_expert(entries_of({{0, 0}, {2, 0}, {3, 0}, {6, 0}, {7, 0}}), 0.25f, 1500, unused);
        l.add_expert(entries_of({{0, 0}, {2, 0}, {3, 0}, {6, 0}, {7, 0}}), 0.25f, 1500, unused);
        for (auto* d : {l.ex[0].down, l.ex[1].down})
          for (uint32_t h = 0; h < 8; ++h)
            for (uint32_t w = 0; w < 4; ++w)
              for (uint32_t ch = 0; ch < K; ++ch) at(*d, 0, h, w, ch) = down[(h * 4 + w) * K + ch];
        // A separate accumulator, so the direct All form starts at offset 2000 as the op in the
        // graph does.
        QUint16CroutonTensor& acc = l.ts.make<QUint16CroutonTensor>({1, H, W, K}, 2000, 0.5f);
        const GraphStatus ds = top ? l.top(OsS(1), refmul) : l.all(acc, 0, OsS(1), refmul);
        ASSERT_EQ(ds, 0) << name;
        std::vector<OpTensor> in = {konst("fB", {1, 1, T, 1}, wcodes, 1, 1.0f / 256),
                                    konst("fi", {1, 1, 1, T}, bytes_of(layout)),
                                    konst(c, {1, 8, 4, K}, bytes_of(down), 1500, 0.25f),
                                    konst("fi", {1, 1, 1, uint32_t(row.size())}, bytes_of(row)), nf(1)};
        // Top takes the first expert's three operands again as its second expert. The other form
        // puts its accumulator in front instead, which shifts the operands by one.
        if (top) {
          in.push_back(in[2]);
          in.push_back(in[3]);
          in.push_back(in[4]);
        } else {
          in.insert(in.begin(), konst(c, {1, H, W, K}, std::vector<uint8_t>(T * K * 2, 0), 2000, 0.5f));
        }
        const OpRunner::Result r =
            runner.run(sig, in, {result(c, {1, H, W, K}, 2000, 0.5f), result("fi", {1, 1, 1, 32 * 2 * T / 4})}, 0);
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig;
        EXPECT_EQ(r.elements, bytes_of(l.codes())) << sig;
      }
}

TEST(MoeScatter, TheRegisteredSignatures) {
  // Compared as a whole set, so an added, missing or renamed registration fails. In the names .tcm
  // comes before .refmul.
  EXPECT_EQ(registered_in("moe/moe_scatter.cpp"),
            (std::set<std::string>{
                "q::MoeScatterAll.qu16 MoeScatterAll.qu16@cH.fi.cH.t*5",
                "q::MoeScatterAll.qu16.tcm MoeScatterAll.qu16.tcm@CH.fi.CH.t*5",
                "q::MoeScatterAll.qu16.refmul MoeScatterAll.qu16.refmul@cH.fi.cH.t*5",
                "q::MoeScatterAll.qu16.tcm.refmul MoeScatterAll.qu16.tcm.refmul@CH.fi.CH.t*5",
                "q::MoeScatterAllTop.qu16 MoeScatterAllTop.qu16@cH.fi.t*8",
                "q::MoeScatterAllTop.qu16.tcm MoeScatterAllTop.qu16.tcm@CH.fi.t*8",
                "q::MoeScatterAllTop.qu16.refmul MoeScatterAllTop.qu16.refmul@cH.fi.t*8",
                "q::MoeScatterAllTop.qu16.tcm.refmul MoeScatterAllTop.qu16.tcm.refmul@CH.fi.t*8"}));
}

}  // namespace
}  // namespace moe_scatter_test
}  // namespace ops_int_test
