// Flat rotary position embedding: the fixed-point paths bit-exact against a
// model of the record formulas (the rounding term in the per-pair form only),
// the float reference of tiny tensors against fused float arithmetic, the
// element counts that switch paths, positions, refused rows, and every
// placement through the exported interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>
#include <map>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/rope/rope.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/rope/rope_model.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace rope_test {
namespace {

using namespace rope_model;

// mode is a bit set: bit 0 takes positions from the id tensor, bit 1 pairs neighbouring channels
// instead of splitting them into two halves. rot counts channels, so rot / 2 pairs are rotated and
// an odd last channel is passed through.
struct Params {
  std::vector<uint32_t> dims;  // B, H, S, D
  uint32_t rot, mode;
};

// The operands of one call over the fixture's tensors.
template <class T>
struct Operands {
  // These point into the Tensors fixture handed to make_operands and own nothing, so the fixture
  // must outlive them. Tests may repoint a member or overwrite its elements between building the
  // operands and calling the op.
  T *out, *in, *cos, *sin;
  Int32Tensor *pos, *mode, *rot, *rec;
};

// Builds a full operand set whose quantization agrees with the record. The table width follows
// p.rot, and the id list is repeated over batches and positions, so a short list fills any shape.
// The same seed and shape give the same data.
template <class T, class R>
Operands<T> make_operands(Tensors& ts, Params const& p, R const& rec, uint32_t seed, std::vector<int32_t> const& ids,
                          uint32_t table_rows) {
  using E = typename T::element_type;
  constexpr bool wide = sizeof(E) == 2;
  std::mt19937 g(seed);
  Operands<T> o;
  // A rotary dimension of 0 or 1 has no pairs; the tables still get one column so that their shape
  // stays valid.
  const uint32_t half = std::max<uint32_t>(p.rot / 2, 1);
  o.out = &ts.make<T>(p.dims, wide ? 31000 : 120, wide ? 0.002f : 0.05f);
  // The input's zero point must be the record's z_in: the record's preadds or biases cancel cross
  // terms for exactly that value, while the models read the offset of the passed channels from the
  // tensor.
  o.in = &ts.make<T>(p.dims, wide ? rec.z_in : rec.z_in, wide ? 0.0015f : 0.04f);
  o.cos = &ts.make<T>({1, 1, table_rows, half}, wide ? 32768 : 128, wide ? 1.0f / 32768 : 1.0f / 128);
  o.sin = &ts.make<T>({1, 1, table_rows, half}, wide ? 32768 : 128, wide ? 1.0f / 32768 : 1.0f / 128);
  auto fill = [&](T& t, uint32_t lo, uint32_t span) {
    const auto d = trisk::ops_int::dims_of(t);
    trisk::ops_int::for_each_element(d, [&](unsigned b, unsigned h, unsigned w, unsigned c) {
      at(t, b, h, w, c) = static_cast<E>(lo + g() % span);
    });
  };
  // All fills draw from one generator, so their order is part of the test data: moving or adding
  // one changes each tensor filled after it.
  fill(*o.in, 0, wide ? 65536 : 256);
  // Random codes in the output let a test tell "not written" from "written with zeros", which the
  // refusal tests depend on.
  fill(*o.out, 0, wide ? 65536 : 256);
  if (wide) {
    // Cos and sin codes stay within 3000 of the zero point 32768. The largest product is then
    // about 3000 * 45535, which even at twice the nominal multiplier moves a code by about 6250
    // per term, so the sums around 30000 stay clear of 0 and 65535.
    fill(*o.cos, 32768 - 3000, 6000);
    fill(*o.sin, 32768 - 3000, 6000);
  } else {
    fill(*o.cos, 0, 256);
    fill(*o.sin, 0, 256);
  }
  o.pos = &ts.make<Int32Tensor>({p.dims[0], 1, p.dims[2], 1});
  // Ids run on through the batches: with S = 2 and ids {5, -3, 5, 0, 9}, batch 0 holds 5, -3 and
  // batch 1 holds 5, 0.
  for (unsigned b = 0; b < p.dims[0]; ++b)
    for (unsigned s = 0; s < p.dims[2]; ++s) at(*o.pos, b, 0, s, 0) = ids[(b * p.dims[2] + s) % ids.size()];
  o.mode = &ts.make<Int32Tensor>({1, 1, 1, 1});
  at(*o.mode, 0, 0, 0, 0) = static_cast<int32_t>(p.mode);
  o.rot = &ts.make<Int32Tensor>({1, 1, 1, 1});
  at(*o.rot, 0, 0, 0, 0) = static_cast<int32_t>(p.rot);
  // 18 words are 72 bytes, the size of the packed 16-bit record. The 8-bit record packs to 56, so
  // its copy leaves the last 16 bytes of the tensor as they were.
  o.rec = &ts.make<Int32Tensor>({1, 1, 1, 18});
  const auto bytes = packed(rec);
  std::memcpy(o.rec->raw_data(), bytes.data(), bytes.size());
  return o;
}

// Widens the elements to int64_t so that one comparison serves both element types. The models
// index their result as ((b * H + h) * S + s) * D + d, so the comparison relies on
// for_each_element visiting channels fastest and batches slowest.
template <class T>
std::vector<int64_t> codes_of(T& t) {
  std::vector<int64_t> v;
  const auto d = trisk::ops_int::dims_of(t);
  trisk::ops_int::for_each_element(d, [&](unsigned b, unsigned h, unsigned w, unsigned c) { v.push_back(at(t, b, h, w, c)); });
  return v;
}

// Maps an id to a table row: zero and negative ids give row 0, and positive ones pass through
// float, which rounds above 2^24. INT32_MAX becomes 2^31, which still fits the unsigned result.
uint32_t pos_of(int32_t id) { return id > 0 ? static_cast<uint32_t>(static_cast<float>(id)) : 0u; }

// The fixed path's expected codes: out starts from `before`.
template <class T, class R>
std::vector<int64_t> fixed_model(Operands<T> const& o, R const& r, Params const& p, int variant) {
  constexpr bool wide = sizeof(typename T::element_type) == 2;
  const unsigned B = p.dims[0], H = p.dims[1], S = p.dims[2], D = p.dims[3], half = p.rot / 2;
  // vec is half rounded down to whole vector groups; pairs from vec on use the per-pair formula.
  // With 16-bit codes, 75 pairs give vec = 64 and 11 left over; 16 pairs give vec = 0.
  const unsigned group = wide ? 64 : 128, vec = half & ~(group - 1);
  // Variant 1 takes the sequence index as the position even when mode bit 0 is set, so only
  // variant 0 looks at the id tensor.
  const bool il = p.mode & 2, ids = variant == 0 && (p.mode & 1);
  const float step_in = o.in->interface_scale(), inv_out = o.out->interface_scale_recip();
  std::vector<int64_t> want(size_t{B} * H * S * D);
  for (unsigned b = 0; b < B; ++b)
    for (unsigned h = 0; h < H; ++h)
      for (unsigned s = 0; s < S; ++s) {
        const unsigned q = ids ? pos_of(at(*o.pos, b, 0, s, 0)) : s;
        int64_t* w = &want[((size_t{b} * H + h) * S + s) * D];
        for (unsigned k = 0; k < half; ++k) {
          // With rot = 6, half is 3: interleaved pairs are (0,1), (2,3), (4,5) and split pairs are
          // (0,3), (1,4), (2,5). Both layouts cover channels 0 to 2 * half - 1, and the result
          // goes back to the channels it came from.
          const unsigned xi = il ? 2 * k : k, yi = il ? 2 * k + 1 : k + half;
          const int64_t x = at(*o.in, b, h, s, xi), y = at(*o.in, b, h, s, yi);
          const int64_t c = at(*o.cos, 0, 0, q, k), sn = at(*o.sin, 0, 0, q, k);
          // The 16-bit forms differ only in the rounding term, on for the leftover pairs. The
          // 8-bit forms use different record fields, and the vector one also needs the lane, whose
          // parity picks the cross-term pair.
          if constexpr (wide)
            model16(r, x, y, c, sn, k >= vec, &w[xi], &w[yi]);
          else if (k < vec)
            model8_vector(r, x, y, c, sn, k % group, &w[xi], &w[yi]);
          else
            model8_scalar(r, x, y, c, sn, &w[xi], &w[yi]);
        }
        // Passed channels start at 2 * half, not at rot: rot = 33 rotates channels 0 to 31 and
        // passes 32 onwards. With half = 0 every channel comes through here.
        for (unsigned d = 2 * half; d < D; ++d) {
          // Requantizes in plain float steps and rounds halves away from zero, unlike the
          // reference model, which fuses and uses rint. Regrouping the multiplications could
          // change the last bit and with it a code. An input equal to its zero point gives the
          // output's zero point.
          const float v = std::round(static_cast<float>(o.out->interface_offset()) +
                                     (static_cast<float>(at(*o.in, b, h, s, d)) - o.in->interface_offset()) * step_in * inv_out);
          w[d] = sat(static_cast<int64_t>(v), 0, wide ? 65535 : 255);
        }
      }
  return want;
}

// The float reference's expected codes, fused as the reference computes them.
template <class T>
std::vector<int64_t> reference_model(Operands<T> const& o, Params const& p) {
  constexpr float mx = sizeof(typename T::element_type) == 2 ? 65535.0f : 255.0f;
  const unsigned B = p.dims[0], H = p.dims[1], S = p.dims[2], D = p.dims[3], half = p.rot / 2;
  const bool il = p.mode & 2, ids = p.mode & 1;
  const float zx = o.in->interface_offset(), si = o.in->interface_scale();
  const float zo = o.out->interface_offset(), io = o.out->interface_scale_recip();
  // Clamping happens in float before the integer conversion, so a huge value cannot overflow the
  // cast, and NaN becomes code 0. rint follows the current rounding mode, by default halves to
  // even.
  auto q = [&](float v) { return static_cast<int64_t>(std::isnan(v) ? 0.0f : std::fmin(std::fmax(std::rint(v), 0.0f), mx)); };
  std::vector<int64_t> want(size_t{B} * H * S * D);
  for (unsigned b = 0; b < B; ++b)
    for (unsigned h = 0; h < H; ++h)
      for (unsigned s = 0; s < S; ++s) {
        const unsigned r = ids ? pos_of(at(*o.pos, b, 0, s, 0)) : s;  // one-batch tables: batch 0
        int64_t* w = &want[((size_t{b} * H + h) * S + s) * D];
        // Every channel is first requantized as if it were passed; the loop below then overwrites
        // the 2 * half rotated ones, leaving the rest as they are.
        for (unsigned d = 0; d < D; ++d) w[d] = q(std::fma((at(*o.in, b, h, s, d) - zx) * si, io, zo));
        for (unsigned k = 0; k < half; ++k) {
          const unsigned xi = il ? 2 * k : k, yi = il ? 2 * k + 1 : k + half;
          // The pair is read from the input tensor, not from w, so the codes just written above do
          // not feed into the rotation.
          const float xr = (at(*o.in, b, h, s, xi) - zx) * si, yr = (at(*o.in, b, h, s, yi) - zx) * si;
          const float c = (at(*o.cos, 0, 0, r, k) - float(o.cos->interface_offset())) * o.cos->interface_scale();
          const float sn = (at(*o.sin, 0, 0, r, k) - float(o.sin->interface_offset())) * o.sin->interface_scale();
          // Only the first product is fused: yr * sn is rounded to float, then xr * c is added to
          // it with a single rounding. Fusing the other product instead can change the last bit,
          // and the tests compare codes exactly.
          w[xi] = q(std::fma(std::fma(xr, c, -(yr * sn)), io, zo));
          w[yi] = q(std::fma(std::fma(xr, sn, yr * c), io, zo));
        }
      }
  return want;
}

// Picks the 16-bit or 8-bit entry point from the element size. V = 0 is the form registered as
// rope and V = 1 the one registered as rope^010; the op's status is returned, 0 on success.
template <class T, int V>
int call(Operands<T> const& o) {
  if constexpr (sizeof(typename T::element_type) == 2)
    return rope_sarn_impl_u16<T, T, V>(*o.out, *o.in, *o.cos, *o.sin, *o.pos, *o.mode, *o.rot, *o.rec);
  else
    return rope_sarn_impl_u8<T, T, V>(*o.out, *o.in, *o.cos, *o.sin, *o.pos, *o.mode, *o.rot, *o.rec);
}

// Checks the registry in both directions: each signature found in the two rope files must be in
// the derived map with the right code, flag and name, and each derived one must have been found. A
// new overload therefore needs an entry here.
TEST(RopeSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  struct Want {
    uint32_t code;
    bool flag;
  };
  std::map<std::string, Want> want;
  for (std::string n : {"rope", "rope^010"})
    for (std::string e : {"H", "B"})
      for (std::string io : {"f", "F"})
        for (std::string tab : {"f", "F"}) {
          // Equal neighbouring operand types share one repeat count. With the same tag, out, in,
          // cos and sin fold into one group, as in "rope@fH*4.fi*4"; with different tags they
          // split, as in "rope@fH*2.FH*2.fi*4". The last four are positions, mode, rotary
          // dimension and record.
          const std::string sig = io == tab ? n + "@" + io + e + "*4.fi*4" : n + "@" + io + e + "*2." + tab + e + "*2.fi*4";
          want[sig] = {0xA2, n == "rope"};
        }
  for (std::string n : {"xrot", "yrot"}) {
    want["rope.coeff_pack." + n + "@FH.fH*2.ff*2"] = {0x72, false};
    want["rope.coeff_pack." + n + "@FH*3.ff*2"] = {0x72, false};
    want["rope.coeff_pack." + n + ".u8@FB.fB*2"] = {0x52, false};
    want["rope.coeff_pack." + n + ".u8@FB*3"] = {0x52, false};
  }
  std::set<std::string> seen;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    const std::string path(rec->short_path, rec->short_path_len);
    // The registry lists the files of other ops too; without this filter their signatures would
    // fail as unexpected.
    if (path != "rope/rope.cpp" && path != "rope/rope_coeff_pack.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      seen.insert(sig);
      auto it = want.find(sig);
      // This has to be an assertion that stops the test, since the lines below dereference the
      // iterator.
      ASSERT_NE(it, want.end()) << "unexpected " << sig;
      // Only the low 12 bits are compared; the higher bits of the field are not checked here.
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFFF, it->second.code) << sig;
      EXPECT_EQ(rec->impls[i].flag != 0, it->second.flag) << sig;
      EXPECT_EQ(std::string(rec->names + rec->impls[i].name_off), "q::" + sig.substr(0, sig.find('@'))) << sig;
    }
  }
  for (auto const& [k, w] : want) EXPECT_TRUE(seen.count(k)) << "missing " << k;
}

// Half below, at and past one vector group, both pair layouts, odd and zero
// rotary dims, positions from the ids and from the sequence index.
const std::vector<Params> kFixed16 = {
    {{1, 2, 3, 160}, 150, 0},  // 75 pairs: one group and 11 per pair, 10 channels passed
    {{1, 2, 3, 160}, 150, 2},  // interleaved
    {{2, 1, 2, 256}, 256, 3},  // two groups, ids
    {{1, 1, 4, 40}, 33, 0},    // half below 64: per pair only, odd channel 32 passed
    {{1, 1, 4, 40}, 33, 2},
    {{1, 1, 2, 64}, 0, 0},     // everything passed
    {{1, 3, 5, 130}, 129, 1},  // 64 pairs, odd last channel
};

// Runs each case in both variants on the same record and seed. The ids include a negative and a
// repeated one, and the largest, 9, is within the 12 table rows, so no call should be refused.
TEST(RopeFixed16, BitExactAgainstTheRecordFormulas) {
  for (size_t ci = 0; ci < kFixed16.size(); ++ci)
    for (int variant : {0, 1}) {
      auto const& p = kFixed16[ci];
      Tensors ts;
      const Record16 r = record16(static_cast<uint32_t>(ci));
      auto o = make_operands<QuantUint16Tensor>(ts, p, r, 7 + ci, {5, -3, 5, 0, 9}, 12);
      const auto want = fixed_model(o, r, p, variant);
      ASSERT_EQ((variant ? call<QuantUint16Tensor, 1>(o) : call<QuantUint16Tensor, 0>(o)), 0) << ci;
      ASSERT_EQ(codes_of(*o.out), want) << "case " << ci << " variant " << variant;
      // The element just past the output must still hold the canary, which catches a vector store
      // that runs over the end of the last row.
      EXPECT_EQ(after_storage(*o.out)[0], kCanary);
      // If the record drove most codes to 0 or 65535, wrong arithmetic could still match the
      // model. Requiring more than three quarters strictly inside the range keeps the comparison
      // meaningful.
      size_t inside = 0;
      for (int64_t v : want) inside += v > 0 && v < 65535;
      EXPECT_GT(inside, want.size() * 3 / 4) << "case " << ci << ": the record should keep codes in range";
    }
}

// Mode and rotary words travel through float: 2^31 - 1 becomes 2^31 and
// 2^24 + 3 becomes 2^24 + 4 (neither bit set), negative words give 0; a
// rotary word of 2^31 and up is past the depth.
TEST(RopeFixed16, ModeAndRotaryWordsThroughFloat) {
  // mode and rot are the raw words given to the op; as_mode and as_rot are what they should mean
  // after the float conversion, and the model works from those.
  struct Case {
    int32_t mode, rot;
    uint32_t as_mode, as_rot;
    int status;
  };
  // 16777218 is 2^24 + 2, which float holds exactly, so bit 1 survives and the pairs are
  // interleaved; its neighbour 16777219 rounds to a multiple of four and loses both bits.
  for (Case c : {Case{INT32_MAX, 150, 0, 150, 0}, Case{16777219, 150, 0, 150, 0}, Case{-1, 150, 0, 150, 0},
                 Case{3, INT32_MIN, 3, 0, 0}, Case{2, -150, 2, 0, 0}, Case{2, INT32_MAX, 2, 0, 255},
                 Case{16777218, 150, 2, 150, 0}}) {
    Tensors ts;
    const Params p{{1, 2, 3, 160}, c.as_rot, c.as_mode};
    const Record16 r = record16(5);
    auto o = make_operands<QuantUint16Tensor>(ts, p, r, 8, {2, -1, 2}, 6);
    // The raw words go in only after the operands are built, because the table width comes from
    // the rotary dimension and INT32_MAX would ask for an enormous table.
    at(*o.mode, 0, 0, 0, 0) = c.mode;
    at(*o.rot, 0, 0, 0, 0) = c.rot;
    const auto before = codes_of(*o.out);
    ASSERT_EQ((call<QuantUint16Tensor, 0>(o)), c.status) << c.mode << " " << c.rot;
    EXPECT_EQ(codes_of(*o.out), c.status ? before : fixed_model(o, r, p, 0)) << c.mode << " " << c.rot;
  }
}

// Each case has at least 128 elements, which keeps it on the fixed-point path. A rotary dimension
// of 31 makes 15 pairs, so channel 30 is the first one passed.
const std::vector<Params> kFixed8 = {
    {{1, 1, 3, 300}, 270, 0},  // 135 pairs: one group of 128, 7 per pair
    {{1, 1, 3, 300}, 270, 2},
    {{2, 1, 2, 256}, 256, 3},
    {{1, 2, 4, 40}, 31, 0},
    {{1, 2, 4, 40}, 31, 2},
    {{1, 1, 2, 128}, 0, 0},
};

TEST(RopeFixed8, BitExactAgainstTheRecordFormulas) {
  for (size_t ci = 0; ci < kFixed8.size(); ++ci)
    for (int variant : {0, 1}) {
      auto const& p = kFixed8[ci];
      Tensors ts;
      const Record8 r = record8(static_cast<uint32_t>(ci));
      auto o = make_operands<QuantUint8Tensor>(ts, p, r, 17 + ci, {2, -1, 2, 7}, 10);
      const auto want = fixed_model(o, r, p, variant);
      ASSERT_EQ((variant ? call<QuantUint8Tensor, 1>(o) : call<QuantUint8Tensor, 0>(o)), 0) << ci;
      ASSERT_EQ(codes_of(*o.out), want) << "case " << ci << " variant " << variant;
    }
}

// The vector form drops the rounding term: a product of exactly one half
// rounds up in the per-pair form only.
TEST(RopeFixed16, TheVectorFormDropsTheRoundingTerm) {
  Record16 r{};
  // In Q31 this is one half. The other multipliers stay zero, so the x result depends on the x *
  // cos term alone.
  r.mult[0] = 1 << 30;  // 0.5
  r.z_in = 0;
  r.z_cos = r.z_sin = 0;
  // t_xcos = pre + c * x = 1 (c = 1, x = 1): 0.5 -> 1 rounded, 0 truncated; postadd 3 -> (P + 3 + 4) >> 3.
  r.post[0] = 4;
  uint16_t xr, yr, xv, yv;
  trisk::rope::pair16(r, 1, 0, 1, 0, true, &xr, &yr);
  trisk::rope::pair16(r, 1, 0, 1, 0, false, &xv, &yv);
  EXPECT_EQ(xr, 1);  // (1 + 4 + 4) >> 3
  EXPECT_EQ(xv, 1);  // (0 + 4 + 4) >> 3
  // Lowering the postadd by one makes the difference visible: 1 + 3 + 4 = 8 shifts to 1, but 0 + 3
  // + 4 = 7 shifts to 0. With 4, both sums reach 8 and the final rounding hides it.
  r.post[0] = 3;
  trisk::rope::pair16(r, 1, 0, 1, 0, true, &xr, &yr);
  trisk::rope::pair16(r, 1, 0, 1, 0, false, &xv, &yv);
  EXPECT_EQ(xr, 1);
  EXPECT_EQ(xv, 0);
}

// 63 16-bit (127 8-bit) elements run the float reference, 64 (128) fixed point.
TEST(RopeSwitch, TheElementCountPicksThePath) {
  struct Case {
    std::vector<uint32_t> dims;
    uint32_t rot, mode;
    bool reference;
  };
  // 7 * 9 and 3 * 3 * 7 are 63 elements, 8 * 8 is 64. The count is over the whole tensor, not per
  // row, so shapes with several heads and rows belong here.
  const std::vector<Case> c16 = {{{1, 1, 7, 9}, 8, 0, true}, {{1, 1, 7, 9}, 7, 2, true}, {{1, 3, 3, 7}, 5, 1, true},
                                 {{1, 1, 8, 8}, 8, 0, false}, {{1, 1, 8, 8}, 6, 3, false}};
  for (auto const& c : c16) {
    Tensors ts;
    const Params p{c.dims, c.rot, c.mode};
    const Record16 r = record16(3);
    auto o = make_operands<QuantUint16Tensor>(ts, p, r, 5, {3, -2, 3, 1}, 9);
    const auto want = c.reference ? reference_model(o, p) : fixed_model(o, r, p, 0);
    // The two models must disagree on this data; otherwise matching one of them would not show
    // which path ran.
    ASSERT_NE(reference_model(o, p), fixed_model(o, r, p, 0));
    ASSERT_EQ((call<QuantUint16Tensor, 0>(o)), 0);
    EXPECT_EQ(codes_of(*o.out), want) << c.dims[2] << "x" << c.dims[3] << " rot " << c.rot;
  }
  const std::vector<Case> c8 = {{{1, 1, 1, 127}, 126, 0, true}, {{1, 1, 1, 127}, 127, 2, true},
                                {{1, 1, 1, 128}, 126, 0, false}, {{1, 1, 2, 64}, 64, 2, false}};
  for (auto const& c : c8) {
    Tensors ts;
    const Params p{c.dims, c.rot, c.mode};
    const Record8 r = record8(4);
    // Two table rows are enough, since no 8-bit case here has more than two positions and the only
    // id is 0.
    auto o = make_operands<QuantUint8Tensor>(ts, p, r, 6, {0}, 2);
    const auto want = c.reference ? reference_model(o, p) : fixed_model(o, r, p, 0);
    ASSERT_NE(reference_model(o, p), fixed_model(o, r, p, 0));
    ASSERT_EQ((call<QuantUint8Tensor, 0>(o)), 0);
    EXPECT_EQ(codes_of(*o.out), want) << c.dims[3] << " rot " << c.rot;
  }
}

// Positions past the tables, and ids the id tensor does not hold: 255, an
// error line, nothing written; on both paths.
TEST(RopeRefusals, RowsPastTheTablesLeaveTheOutputUnchanged) {
  struct Case {
    std::vector<uint32_t> dims;
    uint32_t rot, mode;
    std::vector<int32_t> ids;
    uint32_t rows;
    int variant;
  };
  const std::vector<Case> cases = {
      {{1, 1, 4, 16}, 16, 1, {0, 1, 2, 3}, 3, 0},         // reference, id 3 past 3 rows
      {{1, 1, 4, 16}, 16, 0, {0}, 3, 0},                  // reference, sequence index 3
      {{1, 2, 4, 16}, 16, 1, {0, 9, 1, 1}, 8, 0},         // fixed, id 9
      {{1, 2, 4, 16}, 16, 1, {0, 9, 1, 1}, 8, 1},         // ^010: sequence index fits... see below
      {{1, 2, 6, 16}, 16, 0, {0}, 5, 1},                  // fixed, sequence index 5 past 5 rows
      {{1, 2, 4, 16}, 16, 1, {0, 2147483647, 1, 1}, 8, 0},
      {{1, 2, 4, 16}, 17, 0, {0}, 8, 0},                  // rotary dimension past the depth
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto const& c = cases[i];
    Tensors ts;
    const Params p{c.dims, c.rot, c.mode};
    auto o = make_operands<QuantUint16Tensor>(ts, p, record16(1), 2, c.ids, c.rows);
    const auto before = codes_of(*o.out);
    // Capturing starts once the operands are ready, so the error line looked for below comes from
    // the call itself.
    zp_test::LogCapture log;
    const int st = c.variant ? call<QuantUint16Tensor, 1>(o) : call<QuantUint16Tensor, 0>(o);
    // This is tied to the case's place in the list: variant 1 ignores the id 9 and uses positions
    // 0 to 3. Inserting a case before it means changing the index.
    if (i == 3) {  // positions 0-3 of 8 rows: nothing to refuse
      EXPECT_EQ(st, 0);
      continue;
    }
    EXPECT_EQ(st, 255) << i;
    EXPECT_TRUE(log.contains("::ERROR:RoPE")) << i;
    EXPECT_EQ(codes_of(*o.out), before) << i;
  }
  // An id tensor that does not reach batch 1.
  Tensors ts;
  const Params p{{2, 1, 4, 16}, 16, 1};
  auto o = make_operands<QuantUint16Tensor>(ts, p, record16(1), 2, {0}, 8);
  // Every id present is 0 and the tables have 8 rows, so the only reason left for a refusal is
  // that batch 1 has no ids. The output must then stay whole, batch 0 included.
  o.pos = &ts.make<Int32Tensor>({1, 1, 4, 1});
  const auto before = codes_of(*o.out);
  EXPECT_EQ((call<QuantUint16Tensor, 0>(o)), 255);
  EXPECT_EQ(codes_of(*o.out), before);
}

// The reference picks table batch b where the table has it, batch 0 where not.
TEST(RopeReference, TableBatchesOnlyWhereTheTableHasThem) {
  Tensors ts;
  const Params p{{2, 1, 2, 8}, 8, 0};  // 32 elements
  auto o = make_operands<QuantUint16Tensor>(ts, p, record16(1), 3, {0}, 2);
  // The tables have one batch here, so the model reads batch 0 for both input batches. The values
  // are kept to check batch 0 again after the tables are replaced.
  const auto one_batch = reference_model(o, p);
  ASSERT_EQ((call<QuantUint16Tensor, 0>(o)), 0);
  EXPECT_EQ(codes_of(*o.out), one_batch);
  // Two table batches: batch 1 of the input reads rows 2-3 of the table storage.
  auto& cos2 = ts.make<QuantUint16Tensor>({2, 1, 2, 4}, 32768, 1.0f / 32768);
  auto& sin2 = ts.make<QuantUint16Tensor>({2, 1, 2, 4}, 32768, 1.0f / 32768);
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned s = 0; s < 2; ++s)
      for (unsigned k = 0; k < 4; ++k) {
        // Batch 0 copies the earlier tables, so its output must not change. In batch 1 the cos
        // code is the zero point, and the sin code lies 16384 steps of 1/32768 above it, which is
        // 0.5.
        at(cos2, b, 0, s, k) = static_cast<uint16_t>(b ? 32768 : at(*o.cos, 0, 0, s, k));  // batch 1: cos 0
        at(sin2, b, 0, s, k) = static_cast<uint16_t>(b ? 32768 + 16384 : at(*o.sin, 0, 0, s, k));
      }
  o.cos = &cos2;
  o.sin = &sin2;
  ASSERT_EQ((call<QuantUint16Tensor, 0>(o)), 0);
  const auto got = codes_of(*o.out);
  // One batch is 2 positions of 8 channels, so codes 0 to 15 belong to batch 0 and batch 1 starts
  // at 16.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], one_batch[i]) << i;
  // Batch 1: x' = -y/2, y' = x/2 in real values.
  const float zx = o.in->interface_offset(), si = o.in->interface_scale();
  const float zo = o.out->interface_offset(), io = o.out->interface_scale_recip();
  for (unsigned s = 0; s < 2; ++s)
    for (unsigned k = 0; k < 4; ++k) {
      const float xr = (at(*o.in, 1, 0, s, k) - zx) * si, yr = (at(*o.in, 1, 0, s, k + 4) - zx) * si;
      // The zero product stays in so that the operations match the reference step by step. lrint
      // rounds like the reference's rint, and sat supplies the clamp.
      EXPECT_EQ(got[16 + s * 8 + k], sat(std::lrint(std::fma(std::fma(xr, 0.0f, -(yr * 0.5f)), io, zo)), 0, 65535));
      EXPECT_EQ(got[16 + s * 8 + k + 4], sat(std::lrint(std::fma(std::fma(xr, 0.5f, yr * 0.0f), io, zo)), 0, 65535));
    }
}

// Every placement from its signature through the exported interface equals
// the direct call.
TEST(RopeGraphs, EveryPlacementEqualsTheDirectCall) {
  OpRunner runner;
  for (bool wide : {true, false})
    for (int variant : {0, 1}) {
      // Both sizes take positions from ids, the 16-bit one interleaved and the 8-bit one split.
      // Each has more than one vector group, leftover pairs and passed channels, so a placement
      // runs all three kinds of work.
      const Params p = wide ? Params{{1, 2, 3, 160}, 150, 3} : Params{{1, 1, 3, 300}, 270, 1};
      Tensors ts;
      std::vector<int64_t> want;
      std::vector<uint8_t> rec(72);
      OpTensor in, cos, sin;
      // Turns the fixture's operands into graph tensors and keeps the direct call's output as the
      // expected result. It must run after that call, since it reads *o.out; before it, want would
      // hold the random fill.
      auto take = [&](auto& o) {
        want = codes_of(*o.out);
        using E = std::remove_reference_t<decltype(at(*o.in, 0, 0, 0, 0))>;
        // Writes the codes back as raw elements in native byte order, two bytes or one each, the
        // form in which tensor() is given its data.
        auto bytes = [&](auto& t) {
          std::vector<uint8_t> b;
          for (int64_t v : codes_of(t)) {
            const E e = static_cast<E>(v);
            b.insert(b.end(), reinterpret_cast<uint8_t const*>(&e), reinterpret_cast<uint8_t const*>(&e) + sizeof e);
          }
          return b;
        };
        const std::string e = wide ? "H" : "B";
        in = tensor("f" + e, p.dims, bytes(*o.in), o.in->interface_offset(), o.in->interface_scale());
        const auto dt = trisk::ops_int::dims_of(*o.cos);
        cos = tensor("f" + e, {dt[0], dt[1], dt[2], dt[3]}, bytes(*o.cos), o.cos->interface_offset(), o.cos->interface_scale());
        sin = tensor("f" + e, {dt[0], dt[1], dt[2], dt[3]}, bytes(*o.sin), o.sin->interface_offset(), o.sin->interface_scale());
        std::memcpy(rec.data(), o.rec->raw_data(), 72);
      };
      std::vector<int32_t> ids = {4, -7, 4};
      OpTensor pos;
      if (wide) {
        auto o = make_operands<QuantUint16Tensor>(ts, p, record16(9), 4, ids, 6);
        ASSERT_EQ((variant ? call<QuantUint16Tensor, 1>(o) : call<QuantUint16Tensor, 0>(o)), 0);
        take(o);
        pos = tensor("fi", {1, 1, 3, 1}, bytes_of(ids));
      } else {
        auto o = make_operands<QuantUint8Tensor>(ts, p, record8(9), 4, ids, 6);
        ASSERT_EQ((variant ? call<QuantUint8Tensor, 1>(o) : call<QuantUint8Tensor, 0>(o)), 0);
        take(o);
        pos = tensor("fi", {1, 1, 3, 1}, bytes_of(ids));
      }
      const OpTensor mode = tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{int32_t(p.mode)}));
      const OpTensor rot = tensor("fi", {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{int32_t(p.rot)}));
      const OpTensor record = tensor("fi", {1, 1, 1, 18}, rec);
      const std::string e = wide ? "H" : "B", name = variant ? "rope^010" : "rope";
      for (std::string io : {"f", "F"})
        for (std::string tab : {"f", "F"}) {
          // The placements differ only in their type tags; shape, quantization and bytes are the
          // same, so one expected result serves all four combinations.
          OpTensor i2 = in, c2 = cos, s2 = sin;
          i2.tag = io + e;
          c2.tag = s2.tag = tab + e;
          // Offset and scale must equal those make_operands gives its output: the passed channels
          // are requantized from them, and another value would make the graph differ from the
          // direct call.
          OpTensor out = out_of(io + e, p.dims, wide ? 31000 : 120, wide ? 0.002f : 0.05f);
          const std::string sig = io == tab ? name + "@" + io + e + "*4.fi*4" : name + "@" + io + e + "*2." + tab + e + "*2.fi*4";
          auto r = runner.run(sig, {i2, c2, s2, pos, mode, rot, record}, out);
          // Loading is checked before the status, so a signature that cannot be loaded is told
          // apart from an op that ran and refused.
          ASSERT_EQ(r.load, 0) << sig;
          ASSERT_EQ(r.status, 0) << sig;
          std::vector<int64_t> got;
          for (size_t k = 0; k < want.size(); ++k) {
            if (wide) {
              uint16_t v;
              // The result is a byte array, so each 16-bit code is copied out rather than read
              // through a cast pointer.
              std::memcpy(&v, &r.elements[2 * k], 2);
              got.push_back(v);
            } else {
              got.push_back(r.elements[k]);
            }
          }
          EXPECT_EQ(got, want) << sig;
        }
    }
}

// Builds an expected log line, such as "x=5 y=7" and a newline after the head for values {5, 7}
// and names {"x", "y"}. names needs at least as many entries as v.
std::string fields(char const* head, std::vector<long> const& v, std::vector<char const*> const& names) {
  std::string t = head;
  for (size_t i = 0; i < v.size(); ++i) t += std::string(i ? " " : "") + names[i] + "=" + std::to_string(v[i]);
  return t + "\n";
}

// The debug lines of both paths, at level 11.
TEST(RopeLogs, EveryLineOfBothPaths) {
  {
    Tensors ts;
    // 16 elements keep this on the reference path, whose per-position lines are checked here.
    const Params p{{1, 1, 2, 8}, 6, 0};
    auto o = make_operands<QuantUint16Tensor>(ts, p, record16(1), 3, {0}, 2);
    zp_test::LogCapture log(11);
    ASSERT_EQ((call<QuantUint16Tensor, 0>(o)), 0);
    for (char const* line :
         {"rope:28:RoPE complete impl execute... dims=1x1x2x8\n", "rope:29:RoPE params: interleaved=0, rotary_embedding_dim=6\n",
          "rope:40:RoPE: Starting main loop - batch=1, heads=1, seq_len=2, head_dim=8\n", "rope:44:RoPE: Processing batch 0/1\n",
          "rope:46:RoPE: Processing batch 0, head 0/1\n", "rope:49:RoPE: Processing batch 0, head 0, seq 0/2\n",
          "rope:76:RoPE: Inputs are NOT interleaved!\n", "rope:80:RoPE: depth: 2 is less than half_rotary_dim: 3\n",
          "rope:95:RoPE: Computing rotation!\n", "rope:133:RoPE complete impl finished\n"})
      EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_FALSE(log.contains("rope:67:"));
    EXPECT_FALSE(log.contains("seq 1/2"));  // every fourth position
  }
  {
    Tensors ts;
    // Five positions are needed to see a second progress line, as only 0 and 4 are logged. The 40
    // elements still run the reference, this time interleaved and through variant 1.
    const Params p{{1, 1, 5, 8}, 8, 2};
    auto o = make_operands<QuantUint16Tensor>(ts, p, record16(1), 3, {0}, 5);
    zp_test::LogCapture log(11);
    ASSERT_EQ((call<QuantUint16Tensor, 1>(o)), 0);
    EXPECT_TRUE(log.contains("rope:67:RoPE: Inputs are interleaved!\n"));
    EXPECT_TRUE(log.contains("rope:29:RoPE params: interleaved=1, rotary_embedding_dim=8\n"));
    EXPECT_TRUE(log.contains("rope:49:RoPE: Processing batch 0, head 0, seq 4/5\n"));
  }
  // Both shapes reach the fixed path, but 16 pairs do not fill a group of 64 while 75 do, so the
  // first logs the scalar fallback and the second the vector form.
  for (auto const& p : {Params{{1, 1, 4, 40}, 33, 0}, Params{{1, 1, 2, 160}, 150, 2}}) {
    Tensors ts;
    const Record16 r = record16(2);
    auto o = make_operands<QuantUint16Tensor>(ts, p, r, 3, {0}, 4);
    zp_test::LogCapture log(11);
    ASSERT_EQ((call<QuantUint16Tensor, 0>(o)), 0);
    EXPECT_TRUE(log.contains("rope:410:RoPE UINT16: Using pre-computed quantization parameters (optimized path)\n"));
    // The expected text comes from the record in memory while the op reads the packed bytes, so a
    // field taken from the wrong offset or in the wrong order shows up here.
    EXPECT_TRUE(log.contains(fields("rope:413:RoPE loaded zeros: ", {r.z_in, r.z_cos, r.z_sin, r.z_out}, {"in", "cos", "sin", "out"})));
    EXPECT_TRUE(log.contains(fields("rope:415:RoPE loaded scales: ", {r.mult[0], r.mult[1], r.mult[2], r.mult[3]},
                                    {"xcos", "ysin", "xsin", "ycos"})));
    EXPECT_TRUE(log.contains(fields("rope:417:RoPE loaded preadds: ", {r.pre[0], r.pre[1], r.pre[2], r.pre[3]},
                                    {"xcos", "ysin", "xsin", "ycos"})));
    EXPECT_TRUE(log.contains(fields("rope:418:RoPE loaded postadds: ", {r.post[0], r.post[1]}, {"x", "y"})));
    EXPECT_TRUE(log.contains(p.rot == 33 ? "rope:304:RoPE Non-interleaved: Computing using scalar fallback\n"
                                         : "rope:306:RoPE Interleaved: Computing using SARN\n"));
  }
  // The same split for 8-bit codes with groups of 128: 50 pairs fall back to scalar, 135 use the
  // vector form. The pair layouts are swapped against the 16-bit cases, so each width and layout
  // is seen once.
  for (auto const& p : {Params{{1, 1, 2, 100}, 100, 2}, Params{{1, 1, 1, 300}, 270, 0}}) {
    Tensors ts;
    const Record8 r = record8(2);
    auto o = make_operands<QuantUint8Tensor>(ts, p, r, 3, {0}, 4);
    zp_test::LogCapture log(11);
    ASSERT_EQ((call<QuantUint8Tensor, 0>(o)), 0);
    EXPECT_TRUE(log.contains("rope:668:RoPE UINT8: Using pre-computed quantization parameters (optimized path)\n"));
    EXPECT_TRUE(log.contains(fields("rope:671:RoPE UINT8 loaded zeros: ", {r.z_in, r.z_cos, r.z_sin, r.z_out},
                                    {"in", "cos", "sin", "out"})));
    EXPECT_TRUE(log.contains(fields("rope:673:RoPE UINT8 loaded scales: ", {r.mult[0], r.mult[1], r.mult[2], r.mult[3]},
                                    {"xcos", "ysin", "xsin", "ycos"})));
    EXPECT_TRUE(log.contains(fields("rope:675:RoPE UINT8 loaded mulbias: ",
                                    {r.mulbias[0], r.mulbias[1], r.mulbias[2], r.mulbias[3]}, {"xcos", "ysin", "xsin", "ycos"})));
    EXPECT_TRUE(log.contains("rope:677:RoPE UINT8 loaded adj_bias: x=" + std::to_string(r.adj[0]) + " y=" +
                             std::to_string(r.adj[1]) + ", final_rsh=" + std::to_string(r.final_rsh) + "\n"));
    EXPECT_TRUE(log.contains(p.rot == 100 ? "rope:570:RoPE Interleaved: Computing using scalar fallback\n"
                                          : "rope:572:RoPE Non-interleaved: Computing using SARN\n"));
  }
}

// The record packer's byte offsets and the op's record layout agree.
TEST(RopeRecords, TheOffsetPackerMatchesTheRecordLayout) {
  for (uint32_t seed = 0; seed < 4; ++seed) {
    Record16 r = record16(seed);
    // record16 leaves the pass-through fields zero, and a misplaced zero would go unnoticed.
    // Distinct nonzero values, one of them negative, also check the sign.
    r.pass_mult = -123456789;
    r.pass_add = 987654;
    const auto b = packed(r);
    Record16 back;
    std::memcpy(&back, b.data(), sizeof back);
    // Compares the whole struct, so the bytes that packed() leaves zero between the offsets and
    // the preadds must be zero in the record too; the value-initialised record provides that.
    EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
    Record8 q = record8(seed);
    q.pass_mult = -777;
    const auto c = packed(q);
    Record8 back8;
    std::memcpy(&back8, c.data(), sizeof back8);
    // Offsets 0 to 51 hold everything before the pass-through multiplier, which is compared by
    // value on the next line. The bytes after it are left out of the comparison.
    EXPECT_EQ(std::memcmp(back8.mult, q.mult, 52), 0);
    EXPECT_EQ(back8.pass_mult, -777);
  }
}

}  // namespace
}  // namespace rope_test
}  // namespace ops_int_test
