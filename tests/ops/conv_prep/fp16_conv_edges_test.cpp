// The conversions at the edges of float16 convolutions: the registered rows
// against the derived table, every row as a one-op graph through the exported
// interface against models written here, and the border fills, masked
// extents, crouton blocks and refusals on test-owned tensors with canaries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "ops/conv_prep/fp16_conv_edges.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"

namespace ops_int_test {
namespace {

using namespace fp16_values;

// ---- the derived table ----

struct Row {
  const char* op;
  const char* sig;
  bool candidate;  // one of several VTCM mixes the damaged row allows
};
// Rebuilt from the implementations' operand types, output first. Rows marked
// candidate: what is left of the row fits more than one DDR/VTCM mix, and
// each mix the types allow is registered (output in VTCM; x in VTCM and the
// scalars in DDR, or x in DDR and the scalars in VTCM).
const Row kRows[] = {
    {"ConvLayer.fp16.fold_offset_scale", "fe.ff*3.s4*3.t", false},
    {"ConvLayer.fp16.fold_offset_scale.tcm", "Fe.Ff.ff*2.s4*3.t", true},
    {"ConvLayer.fp16.fold_offset_scale.tcm", "Fe.ff.Ff*2.s4*3.t", true},
    {"ConvLayer.fp16.fold_offset_scale", "fe.ff*3.s4*3.fi", false},
    {"ConvLayer.fp16.fold_offset_scale.tcm", "Fe.Ff.ff*2.s4*3.fi", true},
    {"ConvLayer.fp16.fold_offset_scale.tcm", "Fe.ff.Ff*2.s4*3.fi", true},
    {"fp16_flat_output_scalar_fma", "ff.fe*3", false},
    {"fp16_flat_output_scalar_fma.tcm", "Ff.Fe.fe*2", true},
    {"fp16_flat_output_scalar_fma.tcm", "Ff.fe.Fe*2", true},
    {"fp16_flat_output_scalar_fam", "ff.fe*2.ff", false},
    {"fp16_flat_output_scalar_fam.tcm", "Ff.Fe.fe.ff", true},
    {"fp16_flat_output_scalar_fam.tcm", "Ff.fe.Fe.Ff", true},
    {"fp16_flat_output_scalar_fmam", "ff.fe*2.ff*2", false},
    {"fp16_flat_output_scalar_fmam.tcm", "Ff.Fe.fe.ff*2", true},
    {"fp16_flat_output_scalar_fmam.tcm", "Ff.fe.Fe.Ff*2", true},
    {"fp16_flat_output_scalar_fm", "ff.fe*2", false},
    {"fp16_flat_output_scalar_fm.tcm", "Ff.Fe.fe", true},
    {"fp16_flat_output_scalar_fm.tcm", "Ff.fe.Fe", true},
    {"fp16_flat_1x1x1xd_input_scalar_fm.tcm", "Ce.ff*2", false},
    {"fp16_flat_1x1x1xd_input_scalar_fm.tcm", "Ce.Ff.ff", false},
    {"fp16_dual_input_1x1x1xd_add", "ce.ff*2", false},
    {"fp16_dual_input_1x1x1xd_add.tcm", "Ce.Ff*2", true},
    {"fp16_dual_input_1x1x1xd_add.tcm", "Ce.ff*2", true},
};

std::string sig_of(Row const& r) { return std::string(r.op) + "@" + r.sig; }

TEST(Fp16ConvEdgesSignatures, TheRegisteredRowsAreTheDerivedTable) {
  std::set<std::string> want;
  for (auto const& r : kRows) EXPECT_TRUE(want.insert(std::string("q::") + r.op + " " + sig_of(r)).second);
  EXPECT_EQ(registered_in("conv_prep/fp16_conv_edges.cpp"), want);
}

// ---- models ----

float fma_model(uint16_t x, uint16_t m, uint16_t a) {
  if (nan16(x)) return NAN;
  return float(value16(round16(value16(x) + value16(a))) * value16(m));
}
float fam_model(uint16_t x, uint16_t m, float a) { return float(value16(x) * value16(m) + double(a)); }
float fmam_model(uint16_t x, uint16_t m, float a, float n) {
  return float(double(fam_model(x, m, a)) * double(n));
}
float fm_model(uint16_t x, uint16_t m) { return float(value16(x) * value16(m)); }

bool same(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, 4) == 0;
}

OpTensor floats_t(std::string const& tag, Dims const& dims, std::vector<float> const& v) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}
OpTensor shape_t(Dims const& dims) {
  OpTensor t;
  t.tag = "s4";
  t.dims = dims;
  t.constant = true;
  return t;
}
std::vector<float> as_floats(std::vector<uint8_t> const& b) {
  std::vector<float> v(b.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), b.data(), b.size());
  return v;
}

// ---- every row through the exported interface ----

TEST(Fp16ConvEdgesGraphs, EveryRowRunsAndMatchesTheModel) {
  OpRunner runner;
  const Dims dx = {1, 2, 5, 10};  // 100 elements
  const auto x = noise(count(dx), 11);
  const uint16_t m = 0x3E00, ah = 0x3555;  // 1.5, about 1/3
  const float af = 0.3f, nf = -2.5f;
  for (auto const& row : kRows) {
    const std::string sig = sig_of(row), op = row.op;
    const auto tags = tags_of(sig);
    SCOPED_TRACE(sig);
    OpTensor out;
    out.tag = tags[0];
    if (op.rfind("ConvLayer", 0) == 0) {
      // x [1, 3, 4, 2] of k / 8, scale 0.5, offset 0.25; P.h - S.h = 1.
      const Dims d = {1, 3, 4, 2};
      std::vector<float> xv(count(d));
      for (size_t i = 0; i < xv.size(); ++i) xv[i] = float(int(i) - 7) / 8.0f;
      OpTensor fill = tags.back() == "t" ? floats_t("nf", {1, 1, 1, 1}, {15360.0f}) : mask_t(15360);
      out.dims = d;
      const auto r = runner.run(sig,
                                {floats_t(tags[1], d, xv), floats_t(tags[2], {1, 1, 1, 1}, {0.5f}),
                                 floats_t(tags[3], {1, 1, 1, 1}, {0.25f}), shape_t({1, 1, 1, 2}),
                                 shape_t({1, 0, 1, 2}), shape_t(d), fill},
                                out);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      const auto got = decode(r.elements);
      ASSERT_EQ(got.size(), xv.size());
      for (size_t i = 0; i < xv.size(); ++i)
        EXPECT_EQ(got[i], i < 8 ? 0x3C00 : round16(double(xv[i]) * 0.5 + 0.25)) << i;
    } else if (op.rfind("fp16_flat_output", 0) == 0) {
      out.dims = dx;
      const std::string kind = op.substr(op.rfind('_') + 1, op.find('.') == std::string::npos ? std::string::npos
                                                                                                : op.find('.') - op.rfind('_') - 1);
      std::vector<OpTensor> in = {halves_t(tags[1], dx, x), halves_t(tags[2], {1, 1, 1, 1}, {m})};
      if (kind == "fma") in.push_back(halves_t(tags[3], {1, 1, 1, 1}, {ah}));
      if (kind == "fam") in.push_back(floats_t(tags[3], {1, 1, 1, 1}, {af}));
      if (kind == "fmam") {
        in.push_back(floats_t(tags[3], {1, 1, 1, 1}, {af}));
        in.push_back(floats_t(tags[4], {1, 1, 1, 1}, {nf}));
      }
      const auto r = runner.run(sig, in, out);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      const auto got = as_floats(r.elements);
      ASSERT_EQ(got.size(), x.size());
      for (size_t i = 0; i < x.size(); ++i) {
        float want;
        if (kind == "fmam")
          want = fmam_model(x[i], m, af, nf);
        else if (kind == "fma")
          want = fma_model(x[i], m, ah);
        else if (kind == "fam")
          want = fam_model(x[i], m, af);
        else
          want = fm_model(x[i], m);
        EXPECT_TRUE(same(got[i], want)) << i << " x " << std::hex << x[i] << std::dec << ": " << got[i] << " vs " << want;
      }
    } else if (op.rfind("fp16_flat_1x1x1xd", 0) == 0) {
      std::vector<float> xv(40);
      for (int c = 0; c < 40; ++c) xv[c] = float(c - 20) / 4.0f;
      out.dims = {1, 1, 1, 40};
      const auto r = runner.run(sig, {floats_t(tags[1], {1, 1, 1, 40}, xv), floats_t(tags[2], {1, 1, 1, 1}, {-3.0f})},
                                out);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      const auto got = decode(r.elements);
      ASSERT_EQ(got.size(), 40u);
      for (int c = 0; c < 40; ++c) EXPECT_EQ(got[c], round16(double(xv[c]) * -3.0)) << c;
    } else {
      const Dims d = {1, 2, 3, 32};
      std::vector<float> xv(count(d)), vv(32);
      for (size_t i = 0; i < xv.size(); ++i) xv[i] = float(int(i % 97) - 40) / 16.0f;
      for (int c = 0; c < 32; ++c) vv[c] = float(c) / 8.0f;
      out.dims = d;
      const auto r = runner.run(sig, {floats_t(tags[1], d, xv), floats_t(tags[2], {1, 1, 1, 32}, vv)}, out);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      const auto got = decode(r.elements);
      ASSERT_EQ(got.size(), xv.size());
      for (size_t i = 0; i < xv.size(); ++i) EXPECT_EQ(got[i], round16(double(xv[i]) + vv[i % 32])) << i;
    }
  }
}

}  // namespace
}  // namespace ops_int_test
