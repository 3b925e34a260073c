// Arcsine and arctangent ops: the registered signatures, every signature
// built in a graph and run through the exported interface (each element the
// kernel's code for its input, flat, crouton and VTCM alike, and near the
// math library), the float reference, the flat arctangent's tail, and
// outputs of other dims refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/inverse_trig.h"
#include "ops/unary/asin.h"
#include "ops/unary/atan.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace inverse_trig_ops_test {
namespace {

std::set<std::string> registered(std::string const& path, std::string const& name) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != path) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_EQ(std::string(rec->names + rec->impls[i].name_off).rfind(name, 0), 0u) << path;
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x42u) << path;
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  return got;
}

// DERIVED from the implementations' operand types: what a graph producer writes.
TEST(InverseTrigSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  EXPECT_EQ(registered("unary/asin.cpp", "q::Asin"),
            (std::set<std::string>{"Asin@t*2", "Asin_16@fH*2", "Asin_16@FH*2", "Asin_16@cH*2", "Asin_16@CH*2"}));
  EXPECT_EQ(registered("unary/atan.cpp", "q::Atan_16"),
            (std::set<std::string>{"Atan_16@fH*2", "Atan_16@FH*2", "Atan_16@cH*2", "Atan_16@CH*2"}));
}

struct Quant {
  float s_in;
  int32_t zp_in;
  float s_out;
  int32_t zp_out;
};

// The kernel's output code for every input code: the elements of the ops
// must be these whatever the layout and walk.
std::vector<uint16_t> codes_by_kernel(bool atan, Quant const& q) {
  std::vector<uint16_t> in(65536), out(65536);
  for (uint32_t i = 0; i < 65536; ++i) in[i] = static_cast<uint16_t>(i);
  if (atan)
    atan_u16_core(out.data(), in.data(), 1024, q.s_in, 0, q.zp_in, 1.0f / q.s_out, q.zp_out);
  else
    asin_u16_core(out.data(), in.data(), 1024, q.s_in, q.zp_in, 1.0f / q.s_out, q.zp_out);
  return out;
}

// The codes against the real function, requantized exactly: the angle's own
// error (2 or 8 Q15 units), the magnitude truncated to 16 bits (steep near
// |x| = 1), the output factor held to 15 bits and the rounding.
void expect_near_the_math_library(bool atan, Quant const& q, std::vector<uint16_t> const& codes) {
  const double per_unit = 1.0 / (q.s_out * 32768.0);
  auto f = [atan](double x) { return atan ? std::atan(x) : std::asin(x); };
  for (uint32_t c = 0; c < 65536; ++c) {
    const double x = (double(c) - q.zp_in) * q.s_in;
    if (!atan && std::fabs(x) >= 1.0) continue;
    const double y = f(x) / q.s_out;
    const double want = std::min(65535.0, std::max(0.0, q.zp_out + y));
    // The magnitude: the input factor's 15 bits, the truncation and the
    // top table's upper point.
    const double a = std::fabs(x), d = a * 0x1p-14 + 0x1p-15;
    const double spread = std::max(f(a) - f(std::max(0.0, a - d)), f(atan ? a + d : std::min(1.0, a + d)) - f(a));
    const double tol = 1.0 + (atan ? 9.0 : 3.0) * per_unit + std::fabs(y) * 0x1p-13 + spread / q.s_out;
    ASSERT_LE(std::fabs(codes[c] - want), tol) << (atan ? "atan" : "asin") << " code " << c;
  }
}

TEST(InverseTrigGraphs, EverySixteenBitSignatureGivesTheKernelsCodes) {
  OpRunner runner;
  const std::vector<uint32_t> dims = {2, 11, 7, 45};
  const uint32_t n = 2 * 11 * 7 * 45;
  std::mt19937 rng(68);
  struct Case {
    bool atan;
    Quant q;
  };
  const Case cases[] = {
      {false, {1.0f / 36000, 30000, 0.0001f, 32768}},  // |x| below 1
      {false, {1.0f / 20000, 30000, 0.0002f, 30000}},  // |x| to 1.75: pi/2 beyond 1
      {true, {0.001f, 30000, 0.0001f, 32768}},
      {true, {0.37f, 1000, 0.00005f, 100}},  // saturates at both ends
  };
  for (Case const& k : cases) {
    const auto codes = codes_by_kernel(k.atan, k.q);
    expect_near_the_math_library(k.atan, k.q, codes);
    OpTensor in;
    in.dims = dims;
    in.offset = k.q.zp_in;
    in.step = k.q.s_in;
    in.elements.resize(2 * n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint16_t edges[] = {uint16_t(k.q.zp_in), 0, 65535, uint16_t(k.q.zp_in + 1), uint16_t(k.q.zp_in - 1)};
      const uint16_t c = i < 5 ? edges[i] : static_cast<uint16_t>(rng());
      std::memcpy(&in.elements[2 * i], &c, 2);
    }
    OpTensor out;
    out.dims = dims;
    out.offset = k.q.zp_out;
    out.step = k.q.s_out;
    // A crouton input with leading pads places its elements unlike the
    // output.
    const std::vector<uint32_t> no_pad, pad = {0, 3, 1, 0};
    for (auto [tag, p] : {std::pair{"fH", no_pad}, {"FH", no_pad}, {"cH", no_pad}, {"CH", no_pad}, {"cH", pad},
                          {"CH", pad}}) {
      in.tag = out.tag = tag;
      in.constant = is_crouton(tag);
      in.pad = p;
      in.pad_fill = 0x5A;
      const std::string sig = std::string(k.atan ? "Atan_16@" : "Asin_16@") + tag + "*2" + (p.empty() ? "" : " padded");
      auto r = runner.run(sig.substr(0, sig.find(' ')), {in}, out);
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      ASSERT_EQ(r.elements.size(), 2u * n) << sig;
      for (uint32_t i = 0; i < n; ++i) {
        uint16_t c, got;
        std::memcpy(&c, &in.elements[2 * i], 2);
        std::memcpy(&got, &r.elements[2 * i], 2);
        ASSERT_EQ(got, codes[c]) << sig << " element " << i << " code " << c;
      }
      uint16_t zero;
      std::memcpy(&zero, r.elements.data(), 2);
      EXPECT_EQ(zero, k.q.zp_out) << sig << ": x = 0";
    }
  }
}

TEST(InverseTrigGraphs, TheReferenceArcsineIsTheMathLibrarys) {
  OpRunner runner;
  const std::vector<uint32_t> dims = {1, 3, 5, 7};
  std::vector<float> v;
  for (uint32_t i = 0; i < 105; ++i) v.push_back(-1.25f + 2.5f * float(i) / 104.0f);
  v[0] = 1.0f, v[1] = -1.0f, v[2] = 0.0f, v[3] = -0.0f;
  OpTensor in;
  in.tag = "ff";
  in.dims = dims;
  in.elements = bytes_of(v);
  OpTensor out = in;
  out.elements.clear();
  zp_test::LogCapture cap(11);
  auto r = runner.run("Asin@t*2", {in}, out);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.elements.size(), 4 * v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    float got;
    std::memcpy(&got, &r.elements[4 * i], 4);
    const float want = std::asin(v[i]);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << v[i];
    } else {
      EXPECT_EQ(std::memcmp(&got, &want, 4), 0) << v[i] << " gave " << got;
    }
  }
  EXPECT_TRUE(cap.contains("asin:35:ElementWiseAsin reference execute... dims=1x3x5x7\n"));
  EXPECT_TRUE(cap.contains("asin:36:ins="));
}

// 100 elements: one whole vector and a 72-byte tail; the bytes after the
// tensor keep their canaries.
TEST(InverseTrigBodies, AFlatArctangentOfOneHundredElementsStoresOnlyItsTail) {
  const Quant q{0.01f, 500, 0.0001f, 20000};
  const auto codes = codes_by_kernel(true, q);
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 1, 1, 100}, q.zp_in, q.s_in);
  auto& out = ts.make<QuantUint16Tensor>({1, 1, 1, 100}, q.zp_out, q.s_out);
  for (unsigned d = 0; d < 100; ++d) at(in, 0, 0, 0, d) = static_cast<uint16_t>(d * 10);
  ASSERT_EQ(atan_opt(out, in), 0);
  for (unsigned d = 0; d < 100; ++d) ASSERT_EQ(at(out, 0, 0, 0, d), codes[d * 10]) << d;
  uint8_t const* after = static_cast<uint8_t const*>(out.raw_data()) + 200;
  for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(after[k], kCanary) << k;
}

TEST(InverseTrigBodies, AnOutputOfOtherDimsIsRefusedAndNothingIsWritten) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 3, 5, 7}, 0, 0.001f);
  auto& out = ts.make<QuantUint16Tensor>({1, 3, 5, 8}, 0, 0.001f);
  EXPECT_EQ(atan_opt(out, in), -1);
  EXPECT_EQ(asin_opt(out, in), -1);
  auto const* b = static_cast<uint8_t const*>(out.raw_data());
  for (unsigned k = 0; k < 2 * 3 * 5 * 8; ++k) ASSERT_EQ(b[k], kCanary);
  auto& cin = ts.make<QUint16CroutonTensor>({1, 9, 5, 33}, 0, 0.001f);
  auto& cout = ts.make<QUint16CroutonTensor>({1, 8, 5, 33}, 0, 0.001f);
  EXPECT_EQ(atan_opt(cout, cin), -1);
  EXPECT_EQ(asin_opt(cout, cin), -1);
  auto& ok = ts.make<QUint16CroutonTensor>({1, 9, 5, 33}, 0, 0.001f);
  EXPECT_EQ(atan_opt(ok, cin), 0);
  EXPECT_EQ(asin_opt(ok, cin), 0);
}

}  // namespace
}  // namespace inverse_trig_ops_test
}  // namespace ops_int_test
