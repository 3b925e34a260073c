// Float16 partial sums: the registered candidates derived from the operand
// types; the flat reference and the crouton block walk (partial row blocks,
// W = 5, partial channel chunks) and its padded element path, and the
// variadic sum of partials, run as one-op graphs against exact sums written
// here; the qf32 rounding of the sum's inputs; refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_partial_sum_test {
namespace {

using namespace fp16_values;

std::vector<uint16_t> sixteenths(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = round16((static_cast<int>(rng() % 257) - 128) / 16.0);
  return v;
}

std::vector<float> floats(std::vector<uint8_t> const& b) {
  std::vector<float> v(b.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), b.data(), b.size());
  return v;
}

OpTensor floats_t(std::string tag, std::vector<float> const& v, Dims dims) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}

// Per batch and channel, the exact sum over rows and columns (every sum of
// sixteenths here is exact in single precision).
std::vector<float> sums_model(Dims const& e, std::vector<uint16_t> const& v) {
  std::vector<float> r;
  for (uint32_t b = 0; b < e[0]; ++b)
    for (uint32_t c = 0; c < e[3]; ++c) {
      double s = 0;
      for (uint32_t h = 0; h < e[1]; ++h)
        for (uint32_t w = 0; w < e[2]; ++w) s += value16(v[((b * e[1] + h) * e[2] + w) * e[3] + c]);
      r.push_back(float(s));
    }
  return r;
}

TEST(Fp16PartialSumSignatures, TheRegisteredCandidatesAreTheDerivedOnes) {
  std::set<std::string> want;
  for (std::string in : {"c", "f"}) {
    const std::string up = in == "c" ? "C" : "F";
    want.insert("q::PartialSum_Tile PartialSum_Tile@ff." + in + "e");
    for (std::string codes : {"Ff." + in + "e", "ff." + up + "e", "Ff." + up + "e"})
      want.insert("q::PartialSum_Tile.tcm PartialSum_Tile.tcm@" + codes);
  }
  want.insert("q::PartialSum_TileReduce PartialSum_TileReduce@ff*3");
  EXPECT_EQ(registered_in("reduce/fp16_partial_sum.cpp"), want);
}

TEST(Fp16PartialSumGraphs, TheFlatAndCroutonSumsMatchTheModel) {
  OpRunner runner;
  const std::vector<Dims> shapes = {{1, 3, 5, 40}, {2, 9, 5, 33}, {1, 17, 9, 64}, {3, 1, 1, 1}, {1, 8, 4, 32}};
  uint32_t seed = 11;
  for (auto const& e : shapes) {
    const auto v = sixteenths(count(e), seed++);
    for (std::string sig : {"PartialSum_Tile@ff.fe", "PartialSum_Tile@ff.ce", "PartialSum_Tile.tcm@Ff.Ce",
                            "PartialSum_Tile.tcm@ff.Fe"}) {
      const std::string tag = sig.substr(sig.size() - 2);
      OpTensor out;
      out.tag = sig.substr(sig.find('@') + 1, 2);
      out.dims = {e[0], 1, 1, e[3]};
      const auto r = runner.run(sig, {halves_t(tag, e, v)}, out);
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(floats(r.elements), sums_model(e, v)) << sig << " " << e[1] << "x" << e[2] << "x" << e[3];
    }
  }
}

// W = 5 with the padding of the blocks filled: the second column group adds
// only its first column. A crouton with leading pads takes the element path
// and says so.
TEST(Fp16PartialSumGraphs, PaddingIsNotAddedAndOffsetsTakeTheElementPath) {
  OpRunner runner;
  const Dims e = {1, 2, 5, 32};
  const std::vector<uint16_t> ones(count(e), 0x3C00);
  OpTensor out;
  out.tag = "ff";
  out.dims = {1, 1, 1, 32};
  auto r = runner.run("PartialSum_Tile@ff.ce", {halves_t("ce", e, ones)}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(floats(r.elements), std::vector<float>(32, 10.0f));

  zp_test::LogCapture cap(3);
  const Dims e2 = {2, 5, 6, 35};
  const auto v = sixteenths(count(e2), 4);
  out.dims = {2, 1, 1, 35};
  r = runner.run("PartialSum_Tile@ff.ce", {halves_t("ce", e2, v, {0, 1, 3, 5})}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(floats(r.elements), sums_model(e2, v));
  EXPECT_TRUE(cap.contains("PartialSum_Tile uses reference codes"));
}

// x rounded to 23 significant bits, ties to even (a qf32 word's mantissa).
float q23(float x) {
  if (x == 0) return x;
  int e;
  std::frexp(double(x), &e);
  const double u = std::ldexp(1.0, e - 23);
  return float(std::nearbyint(double(x) / u) * u);
}

TEST(Fp16PartialSumGraphs, TheSumOfPartialsAddsInListOrder) {
  OpRunner runner;
  runner.variadic = true;
  const Dims d = {2, 1, 1, 40};
  std::mt19937 rng(7);
  std::vector<std::vector<float>> parts(3, std::vector<float>(80));
  for (auto& p : parts)
    for (auto& x : p) x = float(int(rng() % 20001) - 10000) / 64.0f;
  // One input: itself through a qf32 word (24 significant bits lose one).
  parts[0][0] = 1.0f + std::ldexp(1.0f, -23);
  parts[0][1] = 1.0f + 3 * std::ldexp(1.0f, -23);
  OpTensor out;
  out.tag = "ff";
  out.dims = d;
  auto r = runner.run("PartialSum_TileReduce@ff*3", {floats_t("ff", parts[0], d)}, out);
  ASSERT_EQ(r.status, 0);
  auto got = floats(r.elements);
  ASSERT_EQ(got.size(), 80u);
  EXPECT_EQ(got[0], 1.0f);
  EXPECT_EQ(got[1], 1.0f + 4 * std::ldexp(1.0f, -23));
  for (size_t i = 0; i < 80; ++i) EXPECT_EQ(got[i], q23(parts[0][i])) << i;

  parts[0][0] = 3.0f, parts[0][1] = -5.0f;
  r = runner.run("PartialSum_TileReduce@ff*3",
                 {floats_t("ff", parts[0], d), floats_t("ff", parts[1], d), floats_t("ff", parts[2], d)}, out);
  ASSERT_EQ(r.status, 0);
  got = floats(r.elements);
  for (size_t i = 0; i < 80; ++i) EXPECT_EQ(got[i], parts[0][i] + parts[1][i] + parts[2][i]) << i;

  // Partials of another shape are refused.
  r = runner.run("PartialSum_TileReduce@ff*3", {floats_t("ff", parts[0], d), floats_t("ff", parts[1], {1, 1, 1, 80})},
                 out);
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace fp16_partial_sum_test
}  // namespace ops_int_test
