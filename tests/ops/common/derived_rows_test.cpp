// The derived rows of the box, Hadamard, conversion, einsum, dense, index
// convolution, predication-mark and expert-hint ops in one table: op name,
// the signature the registration computes from the operand types, the
// op-object size code and the alternate flag. A graph producer writes these
// signatures.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "engine/graph/ops/op_registry.h"

namespace ops_int_test {
namespace {

struct Derived {
  char const* op;
  char const* signature;
  uint32_t size_code;
  int alternate;
};

// DERIVED from the bodies' operand types (outputs first, then inputs).
const Derived kDerived[] = {
    {"q::ConvertCenterToCorner", "ConvertCenterToCorner@ff*2", 0x42, 0},
    {"q::DecodeBbox", "DecodeBbox@ff*4", 0x62, 0},
    {"q::DecodeBbox", "DecodeBbox@Ff*2.ff*2", 0x62, 0},
    {"q::Dense", "Dense@f5B.fB.fi*3", 0x72, 0},
    {"q::Dense", "Dense@f5f.ff.fi*3", 0x72, 0},
    {"q::Dense", "Dense@f5f.ff.fi*2", 0x62, 0},
    {"q::Dense", "Dense@f5B.fB.fi*2", 0x62, 0},
    {"q::Einsum", "Einsum@fB.f5B.fB", 0x52, 0},
    {"q::Einsum", "Einsum@fB*3", 0x52, 0},
    {"q::Einsum", "Einsum@t*3", 0x52, 0},
    {"q::*ExpertHint", "*ExpertHint@fi*3", 0x52, 0},
    {"q::*ExpertHint", "*ExpertHint@fi*2.ni", 0x52, 0},
    {"q::*ExpertHint", "*ExpertHint@Fi*2.fi", 0x52, 0},
    {"q::*ExpertHint", "*ExpertHint@Fi*2.ni", 0x52, 0},
    {"q::hadamard_inter_crt", "hadamard_inter_crt@Ch.CH.fi*2", 0x62, 0},
    {"q::hadamard_inter_crt", "hadamard_inter_crt@Ch*2.fi*2", 0x62, 0},
    {"q::IndiceConv", "IndiceConv@t*3.fi*4", 0x92, 0},
    {"q::UnusedIfNot", "UnusedIfNot_free@fB.qB.fB", 0x52, 0},
    {"q::UnusedIf", "UnusedIf_free@fB.qB.fB", 0x52, 0},
    {"q::UnusedIfNot", "UnusedIfNot_free@FB.qB.FB", 0x52, 0},
    {"q::UnusedIf", "UnusedIf_free@FB.qB.FB", 0x52, 0},
    {"q::UnusedIfNot", "UnusedIfNot_free@fH.qB.fH", 0x52, 0},
    {"q::UnusedIf", "UnusedIf_free@fH.qB.fH", 0x52, 0},
    {"q::UnusedIfNot", "UnusedIfNot_free@FH.qB.FH", 0x52, 0},
    {"q::UnusedIf", "UnusedIf_free@FH.qB.FH", 0x52, 0},
    {"q::UnusedIfNot", "UnusedIfNot_free@ff.qB.ff", 0x52, 0},
    {"q::UnusedIf", "UnusedIf_free@ff.qB.ff", 0x52, 0},
    {"q::UnusedIfNot", "UnusedIfNot_free@Ff.qB.Ff", 0x52, 0},
    {"q::UnusedIf", "UnusedIf_free@Ff.qB.Ff", 0x52, 0},
    {"q::UnusedIfNot", "UnusedIfNot_free@fe.qB.fe", 0x52, 0},
    {"q::UnusedIf", "UnusedIf_free@fe.qB.fe", 0x52, 0},
    {"q::UnusedIfNot", "UnusedIfNot_free@Fe.qB.Fe", 0x52, 0},
    {"q::UnusedIf", "UnusedIf_free@Fe.qB.Fe", 0x52, 0},
    {"q::UnusedIfNot", "UnusedIfNot_free@cB.qB.cB", 0x52, 0},
    {"q::UnusedIf", "UnusedIf_free@cB.qB.cB", 0x52, 0},
    {"q::UnusedIfNot", "UnusedIfNot_free@CB.qB.CB", 0x52, 0},
    {"q::UnusedIf", "UnusedIf_free@CB.qB.CB", 0x52, 0},
    {"q::UnusedIfNot", "UnusedIfNot_free@cH.qB.cH", 0x52, 0},
    {"q::UnusedIf", "UnusedIf_free@cH.qB.cH", 0x52, 0},
    {"q::UnusedIfNot", "UnusedIfNot_free@CH.qB.CH", 0x52, 0},
    {"q::UnusedIf", "UnusedIf_free@CH.qB.CH", 0x52, 0},
    {"q::UnusedIfNot", "UnusedIfNot_free@ce.qB.ce", 0x52, 0},
    {"q::UnusedIf", "UnusedIf_free@ce.qB.ce", 0x52, 0},
    {"q::UnusedIfNot", "UnusedIfNot_free@Ce.qB.Ce", 0x52, 0},
    {"q::UnusedIf", "UnusedIf_free@Ce.qB.Ce", 0x52, 0},
    {"q::convert_d_sfxp8_to_fp16", "convert_d_sfxp8_to_fp16@fe.fB.fi", 0x52, 0},
    {"q::convert_d_sfxp8_to_fp16", "convert_d_sfxp8_to_fp16@Fe.FB.Fi", 0x52, 0},
    {"q::convert_d_sfxp16_to_fp16", "convert_d_sfxp16_to_fp16@fe.fH.fi", 0x52, 0},
    {"q::convert_d_sfxp16_to_fp16", "convert_d_sfxp16_to_fp16@Fe.FH.Fi", 0x52, 0},
    {"q::convert_d_sfxp32_to_fp16", "convert_d_sfxp32_to_fp16@fe.fs.fi", 0x52, 0},
    {"q::convert_d_sfxp32_to_fp16", "convert_d_sfxp32_to_fp16@Fe.Fs.Fi", 0x52, 0},
    {"q::convert_w_scale", "convert_w_scale@cH.cB.fi*2", 0x62, 1},
    {"q::convert_w_scale", "convert_w_scale@CH.CB.Fi*2", 0x62, 1},
    {"q::convert_w_scale^010", "convert_w_scale^010@cH.cB.fi*2", 0x62, 0},
    {"q::convert_w_scale^010", "convert_w_scale^010@CH.CB.Fi*2", 0x62, 0},
    {"q::convert_hw_scale", "convert_hw_scale@cH.cB.fH.fi", 0x62, 0},
    {"q::convert_hw_scale", "convert_hw_scale@CH.CB.FH.Fi", 0x62, 0},
};

using Row = std::tuple<std::string, std::string, uint32_t, int>;

TEST(DerivedRows, TheRegisteredRowsAreExactlyTheTable) {
  trisk::register_builtin_ops();
  const std::set<std::string> files = {"quant/sfxp_convert.cpp", "matmul/hadamard_inter_crt.cpp", "detection/decode_bbox.cpp",
                                       "detection/convert_center_to_corner.cpp", "matmul/einsum.cpp", "matmul/dense.cpp",
                                       "conv/indice_conv.cpp", "control/predication_marks.cpp", "moe/expert_hint.cpp"};
  std::set<Row> got, want;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (!files.count(std::string(rec->short_path, rec->short_path_len))) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      EXPECT_TRUE(got.insert({rec->names + e.name_off, rec->sigs + e.sig_off, e.size_align_code, e.flag}).second);
    }
  }
  for (auto const& d : kDerived)
    EXPECT_TRUE(want.insert({d.op, d.signature, d.size_code, d.alternate}).second) << "twice: " << d.signature;
  for (auto const& r : want) EXPECT_TRUE(got.count(r)) << "not registered: " << std::get<1>(r);
  for (auto const& r : got) EXPECT_TRUE(want.count(r)) << "not in the table: " << std::get<1>(r);
  EXPECT_EQ(want.size(), 57u);
}

}  // namespace
}  // namespace ops_int_test
