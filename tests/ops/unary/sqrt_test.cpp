// Sqrt of 16-bit codes: the seed table and its lookup layout, every code
// against an integer model of the nine steps over a table of scales (both
// exponent clamps) and offsets, closeness to the true root, the worked
// examples, the flat tail, every crouton block with its padding, the log
// lines, and the four signatures through the interface.
//
// Signatures: "Sqrt@fH*2", "Sqrt@FH*2", "Sqrt@cH*2", "Sqrt@CH*2".
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/unary/sqrt.h"
#include "tests/ops/common/op_flags.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace sqrt_test {
namespace {

using trisk::sqrt16::scale_record;
using trisk::sqrt16::sqrt_element;

// T[i] by its rule: 0 below 16, else round(256 / sqrt(i + 0.5)).
int seed_rule(int i) { return i < 16 ? 0 : static_cast<int>(std::lround(256.0 / std::sqrt(i + 0.5))); }

// The scale record straight from the bits of k.
struct Record {
  int64_t m, e;
};
Record record_of(float step_in, float inv_out) {
  const float k = std::sqrt(step_in) * inv_out;
  uint32_t kb;
  std::memcpy(&kb, &k, 4);
  kb += 0x100;
  int64_t e = static_cast<int64_t>((kb >> 23) & 0xFF) - 126;
  e = e < -8 ? -8 : e > 16 ? 16 : e;
  return {0x4000 | ((kb >> 9) & 0x3FFF), e};
}

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
// Floor division by 2^s.
int64_t floor_shift(int64_t v, int s) {
  const int64_t p = int64_t{1} << s;
  return v >= 0 ? v / p : -((-v + p - 1) / p);
}

// The nine steps in plain integers.
uint16_t model(uint16_t x, int64_t zi, int64_t zo, Record r) {
  const int64_t d = ((int64_t{x} - zi) % 65536 + 65536) % 65536;
  int l = 0;
  while (l < 16 && ((d << l) & 0x8000) == 0) ++l;
  l &= ~1;
  const int64_t dn = (d << l) % 65536;
  const int64_t r0 = seed_rule(static_cast<int>(dn / 1024));
  int64_t t = (dn * r0 * r0 / 256) % 65536;
  if (t >= 32768) t -= 65536;
  const int64_t corr = clamp64(floor_shift(r0 * t * 2 + 0x8000, 16), -32768, 32767);
  const int64_t r1 = ((r0 * 16 - corr) % 65536 + 65536) % 65536;
  int64_t P = (dn * r1) % 4294967296LL;
  if (P >= 2147483648LL) P -= 4294967296LL;
  const int64_t Q = clamp64(floor_shift(P * r.m * 2 + 0x8000, 16), INT32_MIN, INT32_MAX);
  const int64_t Qu = Q < 0 ? Q + 4294967296LL : Q;
  const int s = static_cast<int>((32 - 2 * r.e + l) / 2);
  const int64_t R = s >= 32 ? 0 : Qu >> s;
  const int64_t v = clamp64(R + 2 * zo, INT32_MIN, INT32_MAX);
  return static_cast<uint16_t>(clamp64(floor_shift(v + 1, 1), 0, 65535));
}

TEST(SqrtSignatures, TheRegisteredSignaturesAndOpFlags) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "unary/sqrt.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_STREQ(rec->names + rec->impls[i].name_off, "q::Sqrt");
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x42u);
      EXPECT_STREQ(rec->impls[i].tag, "core");
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{"Sqrt@fH*2", "Sqrt@FH*2", "Sqrt@cH*2", "Sqrt@CH*2"}));
  for (auto const& s : got) EXPECT_EQ(op_flags_of(s, 1), 0x4u) << s;
}

TEST(SqrtRule, TheSeedTableInItsLookupLayout) {
  uint8_t want[128] = {};
  for (int i = 0; i < 64; ++i) want[64 * ((i >> 5) & 1) + 2 * (i & 31)] = static_cast<uint8_t>(seed_rule(i));
  EXPECT_EQ(std::memcmp(trisk::sqrt16::sqrt_seed_table, want, 128), 0);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(trisk::sqrt16::seed(i), seed_rule(i)) << i;
  // The first and last estimates as listed.
  EXPECT_EQ(seed_rule(16), 63);
  EXPECT_EQ(seed_rule(21), 55);
  EXPECT_EQ(seed_rule(63), 32);
}

TEST(SqrtRule, TheScaleRecordAndItsClamps) {
  struct Case {
    float step, inv;
    int32_t m, e;
  };
  // k = 1: 0x3F800000 -> m 16384, e 1; k = 10 (0x41200000): m 20480, e 4;
  // k = 0.75 (0x3F400000): m 24576, e 0; below 2^-9 and from 2^16 on the clamps.
  for (Case c : {Case{1.0f, 1.0f, 16384, 1}, {0.01f, 100.0f, 20480, 4}, {1.0f, 0.75f, 24576, 0},
                 {1.0f, 0x1p-12f, 16384, -8}, {1.0f, 0x1p-9f, 16384, -8}, {1.0f, 0x1p16f, 16384, 16},
                 {1.0f, 0x1p20f, 16384, 16}, {0.0f, 5.0f, 16384, -8}}) {
    const auto s = scale_record(c.step, c.inv);
    EXPECT_EQ(s.m, c.m) << c.step << " " << c.inv;
    EXPECT_EQ(s.e, c.e) << c.step << " " << c.inv;
    EXPECT_EQ(s.sh, 32 - 2 * c.e);
  }
  // The mantissa rounds to 14 fraction bits: 1 + 2^-15 rounds up to 16385 / 16384.
  EXPECT_EQ(scale_record(1.0f, 1.0f + 0x1p-15f).m, 16385);
  EXPECT_EQ(scale_record(1.0f, 1.0f + 0x1p-16f).m, 16384);
  // Just below 2: the rounding carries into the exponent.
  EXPECT_EQ(scale_record(1.0f, 2.0f - 0x1p-20f).m, 16384);
  EXPECT_EQ(scale_record(1.0f, 2.0f - 0x1p-20f).e, 2);
}

TEST(SqrtRule, EveryCodeAgainstTheModelAcrossScalesAndOffsets) {
  std::vector<std::pair<float, float>> scales = {{1.0f, 1.0f},     {0.01f, 100.0f}, {0.3f, 7.7f},
                                                 {2.5f, 1000.5f},  {1e-6f, 3.0f},   {65.0f, 12345.6f},
                                                 {1.0f, 0x1p-30f}, {1.0f, 0x1p40f}, {0.0f, 1.0f}};
  for (int j = -12; j <= 18; ++j) scales.push_back({1.0f, std::ldexp(1.0f, j)});
  for (int j = -12; j <= 18; j += 3) scales.push_back({std::ldexp(1.0f, 2 * j), 1.37f});
  const std::pair<int32_t, int32_t> offsets[] = {{0, 0}, {10, 3}, {32768, 100}, {65535, 30000}, {-5, -20},
                                                 {70000, 1500000000}};
  unsigned close = 0;
  for (auto [step, inv] : scales) {
    const Record r = record_of(step, inv);
    const auto s = scale_record(step, inv);
    ASSERT_EQ(s.m, r.m);
    ASSERT_EQ(s.e, r.e);
    const double k = std::sqrt(double(step)) * inv;
    for (auto [zi, zo] : offsets)
      for (uint32_t q = 0; q < 65536; ++q) {
        const uint16_t x = static_cast<uint16_t>(q);
        const uint16_t got = sqrt_element(s, zi, zo, x);
        ASSERT_EQ(got, model(x, zi, zo, r)) << "step " << step << " inv " << inv << " zi " << zi << " x " << q;
        // Inside the unclamped exponents, about 10 bits of the true root.
        const int64_t d = ((int64_t{q} - zi) % 65536 + 65536) % 65536;
        const double real = k * std::sqrt(double(d)) + zo;
        if (r.e > -8 && r.e < 16 && k * std::sqrt(double(d)) > 64 && real < 65000 && real > 0) {
          ASSERT_NEAR(got, real, 0.002 * (real - zo) + 1.0) << step << " " << inv << " " << q;
          ++close;
        }
      }
  }
  EXPECT_GT(close, 1000000u);
}

TEST(SqrtRule, TheWorkedExamples) {
  auto s = scale_record(1.0f, 1.0f);
  EXPECT_EQ(sqrt_element(s, 0, 0, 1), 1);
  EXPECT_EQ(sqrt_element(s, 0, 0, 4), 2);
  EXPECT_EQ(sqrt_element(s, 0, 0, 100), 10);
  EXPECT_EQ(sqrt_element(s, 0, 0, 65535), 256);
  s = scale_record(1.0f, 4.0f);
  EXPECT_EQ(sqrt_element(s, 0, 10, 1), 14);
  EXPECT_EQ(sqrt_element(s, 0, 10, 4), 18);
  EXPECT_EQ(sqrt_element(s, 0, 10, 100), 50);
  // k = 10: one below the exact 1000.
  s = scale_record(0.01f, 100.0f);
  EXPECT_EQ(sqrt_element(s, 0, 0, 10000), 999);
  EXPECT_EQ(sqrt_element(s, 0, 0, 4), 20);
  // x = zi gives zo; x = zi - 1 reads as d = 65535: round(256 k + zo), clamped.
  s = scale_record(0.25f, 2.0f);  // k = 1
  EXPECT_EQ(sqrt_element(s, 500, 77, 500), 77);
  EXPECT_EQ(sqrt_element(s, 500, 77, 499), 256 + 77);
  s = scale_record(1.0f, 300.0f);
  EXPECT_EQ(sqrt_element(s, 500, 77, 499), 65535);
  EXPECT_EQ(sqrt_element(s, 0, 0, 0), 0);
}

TEST(SqrtBodies, TheFlatTailAndTheLogLines) {
  Tensors ts;
  zp_test::LogCapture cap(11);
  auto& in = ts.make<QuantUint16Tensor>({1, 1, 1, 100}, 12, 0.5f);
  auto* src = static_cast<uint16_t*>(in.raw_data());
  std::mt19937 rng(3);
  for (unsigned i = 0; i < 100; ++i) src[i] = static_cast<uint16_t>(rng());
  auto& out = ts.make<QuantUint16Tensor>({1, 1, 1, 100}, 40, 0.125f);
  ASSERT_EQ(sqrt_flat_impl_16b(out, in), 0);
  EXPECT_TRUE(cap.contains("sqrt:118:Running sqrt 16b flat sarn impl\n"));
  EXPECT_FALSE(cap.contains(":155:"));
  const Record r = record_of(0.5f, 8.0f);
  for (unsigned i = 0; i < 100; ++i) ASSERT_EQ(at(out, 0, 0, 0, i), model(src[i], 12, 40, r)) << i;
  // One full vector and 36 of the next: nothing behind the 100 elements.
  for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(after_storage(out)[k], kCanary) << k;
  // Below level 11 no line.
  cap.clear();
  {
    zp_test::LogCapture quiet(10);
    ASSERT_EQ(sqrt_flat_impl_16b(out, in), 0);
    EXPECT_TRUE(quiet.messages().empty());
  }
}

TEST(SqrtBodies, EveryCroutonBlockPaddingIncluded) {
  Tensors ts;
  zp_test::LogCapture cap(11);
  // 9 x 5 x 33 pads to 16 x 8 x 64: eight blocks, most of each padding.
  auto& in = ts.make<QUint16CroutonTensor>({1, 9, 5, 33}, 3, 0.02f);
  auto& out = ts.make<QUint16CroutonTensor>({1, 9, 5, 33}, 9, 0.01f);
  ASSERT_EQ(in.blocktab_len(), 8u);
  std::mt19937 rng(1);
  for (unsigned b = 0; b < 8; ++b)
    for (unsigned k = 0; k < 1024; ++k) static_cast<uint16_t*>(in.blocktab_ptr()[b])[k] = static_cast<uint16_t>(rng());
  ASSERT_EQ(sqrt_tile_impl_16b(out, in), 0);
  EXPECT_TRUE(cap.contains("sqrt:155:Running sqrt 16b sarn impl\n"));
  EXPECT_TRUE(cap.contains("sqrt:170:Sqrt running sarn impl with blocktab\n"));
  const Record r = record_of(0.02f, 100.0f);
  for (unsigned b = 0; b < 8; ++b) {
    auto const* s = static_cast<uint16_t const*>(in.blocktab_ptr()[b]);
    auto const* d = static_cast<uint16_t const*>(out.blocktab_ptr()[b]);
    for (unsigned k = 0; k < 1024; ++k) ASSERT_EQ(d[k], model(s[k], 3, 9, r)) << "block " << b << " element " << k;
  }
  // A block without storage is refused before anything is written.
  auto& o2 = ts.make<QUint16CroutonTensor>({1, 9, 5, 33}, 9, 0.01f);
  void* keep = o2.blocktab_ptr()[5];
  o2.blocktab_ptr()[5] = nullptr;
  EXPECT_NE(sqrt_tile_impl_16b(o2, in), 0);
  o2.blocktab_ptr()[5] = keep;
  EXPECT_TRUE(blocks_untouched(o2));
}

TEST(SqrtGraphs, FlatCroutonAndVtcmFromTheirSignatures) {
  OpRunner runner;
  for (auto [s_in, s_out] : {std::pair{0.0001f, 0.01f}, {4.0f, 0.5f}}) {
    OpTensor in = tensor_of("fH", {2, 5, 7, 37}, 11, 100, s_in);
    OpTensor out = out_of("fH", in.dims, 20, s_out);
    const Record r = record_of(s_in, 1.0f / s_out);
    for (std::string tag : {"fH", "FH", "cH", "CH"}) {
      in.tag = out.tag = tag;
      in.constant = is_crouton(tag);
      auto res = runner.run("Sqrt@" + tag + "*2", {in}, out);
      ASSERT_EQ(res.load, 0) << tag;
      ASSERT_EQ(res.status, 0) << tag;
      ASSERT_EQ(res.elements.size(), in.elements.size());
      for (uint32_t k = 0; k < in.count(); ++k) {
        uint16_t x, y;
        std::memcpy(&x, &in.elements[2 * k], 2);
        std::memcpy(&y, &res.elements[2 * k], 2);
        ASSERT_EQ(y, model(x, 100, 20, r)) << tag << " " << k;
      }
    }
  }
}

}  // namespace
}  // namespace sqrt_test
}  // namespace ops_int_test
