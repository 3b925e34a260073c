// FloorQ16: a scalar model of the fixed-point steps against every input
// code for a table of steps and offsets, the real floor within the kept
// fraction bits, the registered rows, graphs of every row and short tiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/quant/floor_q16.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace floor_q16_test {
namespace {

struct Split23 {
  int64_t M, g;
};
Split23 split23(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  b += 1;
  return {(int64_t{1} << 22) + ((b >> 1) & 0x3FFFFF), static_cast<int64_t>((b >> 23) & 0xFF) - 126};
}
int64_t s32(double v) { return v < -2147483648.0 ? INT32_MIN : v > 2147483647.0 ? INT32_MAX : static_cast<int64_t>(v); }
// floor(v · 2^s) in double (exact for the integers here), saturated to 32 bits.
int64_t sh(int64_t v, int64_t s) { return s32(std::floor(std::ldexp(double(v), int(std::clamp<int64_t>(s, -200, 200))))); }

// The steps in order: t, the fractional product, the rounding to F fewer
// bits, the floor, the requantization, the offset.
int64_t floor_model(int64_t x, int32_t off_in, float step_in, int32_t off_out, float step_out) {
  const Split23 a = split23(step_in), b = split23(1.0f / step_out);
  const int64_t F = a.g < 0 ? 8 : std::max<int64_t>(8 - a.g, 0);
  const int64_t t = static_cast<int32_t>(static_cast<uint32_t>(x - off_in) * 16384u);
  const int64_t value = static_cast<int64_t>(std::floor(double(t) * double(a.M * 256) / 2147483648.0));
  const int64_t v = F > 0 ? static_cast<int64_t>(std::floor((std::floor(std::ldexp(double(value), int(1 - F))) + 1) / 2))
                          : value;
  const int64_t f = 14 - a.g - F;
  const int64_t fl = sh(v, -f);
  const int64_t up = sh(fl, std::max<int64_t>(b.g, 0));
  const int64_t o = sh(static_cast<int64_t>(std::floor(double(up) * double(b.M) / 8388608.0)), -std::max<int64_t>(-b.g, 0));
  return std::clamp<int64_t>(s32(double(o + off_out)), 0, 65535);
}

struct Quant {
  int32_t off_in;
  float step_in;
  int32_t off_out;
  float step_out;
};
std::vector<Quant> quants() {
  return {{0, 0.1f, 0, 1.0f},          {10, 0.5f, 100, 1.0f},        {32768, 1.0f / 64, 32768, 0.25f},
          {30000, 0.37f, 5, 2.0f},     {65535, 3.0f, 200, 16.0f},    {1000, 300.0f, 0, 1024.0f},
          {20000, 1e-5f, 40000, 1.0f}, {0, 0x1p15f, 0, 0x1p20f},     {500, 1.0f, 7, 1.0f / 3.0f},
          {40000, 0x1p-30f, 10, 0.5f}, {-70000, 0.01f, -100, 0.125f}};
}

uint16_t floor_of(Quant const& q, uint16_t x) {
  return trisk::floor_fixed::floor_element(
      trisk::floor_fixed::floor_params(q.off_in, q.step_in, q.off_out, 1.0f / q.step_out), x);
}

TEST(FloorQ16Rule, EveryCodeMatchesTheModel) {
  for (auto const& q : quants())
    for (int x = 0; x < 65536; ++x)
      ASSERT_EQ(floor_of(q, static_cast<uint16_t>(x)), floor_model(x, q.off_in, q.step_in, q.off_out, q.step_out))
          << "step " << q.step_in << " off " << q.off_in << " x " << x;
}

// The real floor, requantized by truncation: equal, or one integer higher
// where the real value lies less than 2^-f (plus the step's rounding) below it.
TEST(FloorQ16Rule, TheRealFloorWithinTheKeptFractionBits) {
  for (auto const& q : quants()) {
    // (Offsets outside the codes' range wrap the 32-bit lane of step 2.)
    if (q.step_in > 0x1p14f || q.step_in < 0x1p-17f || q.off_in < 0 || q.off_in > 65535) continue;
    const Split23 a = split23(q.step_in);
    const int64_t F = a.g < 0 ? 8 : std::max<int64_t>(8 - a.g, 0), f = 14 - a.g - F;
    for (int x = 0; x < 65536; ++x) {
      const double real = (int64_t{x} - q.off_in) * double(q.step_in);
      const double inv = 1.0f / q.step_out;
      auto code = [&](double fl) { return std::clamp(std::floor(fl * inv) + q.off_out, 0.0, 65535.0); };
      const double got = floor_of(q, static_cast<uint16_t>(x));
      if (got == code(std::floor(real))) continue;
      const double near = std::ceil(real) - real;
      ASSERT_TRUE(got == code(std::ceil(real)) && near <= std::ldexp(1.0, int(-f)) + std::fabs(real) * 0x1p-21)
          << "step " << q.step_in << " x " << x << " real " << real << " got " << got;
    }
  }
}

TEST(FloorQ16Rule, TheWorkedExamples) {
  const Quant q{0, 0.1f, 0, 1.0f};
  for (int x = 0; x < 10; ++x) EXPECT_EQ(floor_of(q, static_cast<uint16_t>(x)), 0) << x;
  for (int x = 10; x < 20; ++x) EXPECT_EQ(floor_of(q, static_cast<uint16_t>(x)), 1) << x;
  EXPECT_EQ(floor_of(q, 25), 2);
  // Negative reals: -1.5 floors to -2, two output steps below the offset.
  EXPECT_EQ(floor_of({10, 0.5f, 100, 1.0f}, 7), 98);
  EXPECT_EQ(floor_of({10, 0.5f, 100, 0.5f}, 7), 96);
  // 2.997 with 6 fraction bits kept (steps 0.5 to 256) rounds up to 3
  // before the floor; 2.97 does not.
  EXPECT_EQ(floor_of({0, 0.999f, 0, 1.0f}, 3), 3);
  EXPECT_EQ(floor_of({0, 0.99f, 0, 1.0f}, 3), 2);
  // With 13 fraction bits (step 0.005) 2.995 floors to 2.
  EXPECT_EQ(floor_of({0, 0.005f, 0, 1.0f}, 599), 2);
}

TEST(FloorQ16Signatures, TheRegisteredRowsAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::pair<std::string, std::string>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "quant/floor_q16.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      got.insert({rec->names + rec->impls[i].name_off, rec->sigs + rec->impls[i].sig_off});
      EXPECT_EQ(rec->impls[i].flag, 0);
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x42u);
    }
  }
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"q::FloorQ16", "FloorQ16@fH*2"},
                                                                 {"q::FloorQ16", "FloorQ16@cH*2"},
                                                                 {"q::FloorQ16.tcm", "FloorQ16.tcm@FH*2"},
                                                                 {"q::FloorQ16.tcm", "FloorQ16.tcm@CH*2"}}));
}

TEST(FloorQ16Graphs, EveryRowAgreesWithTheModel) {
  OpRunner runner;
  for (auto const& q : {Quant{30000, 0.01f, 100, 0.25f}, Quant{0, 0.1f, 0, 1.0f}})
    for (auto const& dims : std::vector<std::vector<uint32_t>>{{1, 16, 32, 128}, {2, 3, 5, 33}, {1, 11, 6, 40}})
      for (auto [op, tag] : {std::pair{"FloorQ16", "fH"}, {"FloorQ16", "cH"}, {"FloorQ16.tcm", "FH"},
                             {"FloorQ16.tcm", "CH"}}) {
        OpTensor in = tensor_of(tag, dims, 3, q.off_in, q.step_in);
        if (dims[1] == 16)
          for (uint32_t i = 0; i < in.count(); ++i) std::memcpy(&in.elements[2 * i], &i, 2);
        const std::string name = std::string(op) + "@" + tag + "*2";
        auto r = runner.run(name, {in}, out_of(tag, dims, q.off_out, q.step_out));
        ASSERT_EQ(r.load, 0) << name;
        ASSERT_EQ(r.status, 0) << name;
        for (uint32_t i = 0; i < in.count(); ++i) {
          uint16_t x, y;
          std::memcpy(&x, &in.elements[2 * i], 2);
          std::memcpy(&y, &r.elements[2 * i], 2);
          ASSERT_EQ(y, floor_model(x, q.off_in, q.step_in, q.off_out, q.step_out)) << name << " element " << i;
        }
      }
}

// Heights below 8: tiles of that many rows; nothing else of the output's
// blocks (in place) or storage (buffered) changes.
TEST(FloorQ16Bodies, ShortTensorsChangeOnlyTheirRows) {
  zp_test::LogCapture cap;
  Tensors ts;
  for (unsigned h : {1u, 3u, 7u}) {
    auto& ci = ts.make<QUint16CroutonTensor>({1, h, 4, 32}, 0, 0.1f);
    auto& co = ts.make<QUint16CroutonTensor>({1, h, 4, 32}, 0, 1.0f);
    ASSERT_EQ(floor_impl_q16(co, ci), 0);
    auto const* blk = static_cast<uint8_t const*>(co.blocktab_ptr()[0]);
    for (unsigned k = 256 * h; k < 2048; ++k) ASSERT_EQ(blk[k], kCanary) << h << " byte " << k;
    auto& fi = ts.make<QuantUint16Tensor>({1, h, 4, 32}, 0, 0.1f);
    auto& fo = ts.make<QuantUint16Tensor>({1, h, 4, 32}, 0, 1.0f);
    ASSERT_EQ(floor_impl_q16(fo, fi), 0);
    auto const* tail = static_cast<uint8_t const*>(fo.raw_data()) + 2 * h * 4 * 32;
    for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(tail[k], kCanary) << h;
    const auto p = trisk::floor_fixed::floor_params(0, 0.1f, 0, 1.0f);
    auto const* src = static_cast<uint16_t const*>(fi.raw_data());
    auto const* dst = static_cast<uint16_t const*>(fo.raw_data());
    for (unsigned k = 0; k < h * 4 * 32; ++k) ASSERT_EQ(dst[k], trisk::floor_fixed::floor_element(p, src[k]));
  }
  auto& in = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 0, 0.5f);
  auto& out = ts.make<QuantUint16Tensor>({1, 3, 5, 8}, 0, 0.5f);
  EXPECT_EQ(floor_impl_q16(out, in), -1);
  EXPECT_TRUE(cap.contains("FloorQ16: output 1x3x5x8 is not the input's 1x3x5x7"));
}

}  // namespace
}  // namespace floor_q16_test
}  // namespace ops_int_test
