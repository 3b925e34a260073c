// The derived rows of the box, Hadamard, conversion, einsum, dense, index
// convolution, predication-mark and expert-hint ops in one table: op name,
// the signature the registration computes from the operand types, the
// op-object size code and the alternate flag. A graph producer writes these
// signatures.
#include <gtest/gtest.h>

#include <iterator>

#include "tests/ops/common/registered_rows.h"

namespace ops_int_test {
namespace derived_rows_test {
namespace {

// DERIVED from the bodies' operand types (outputs first, then inputs).
const DerivedRow kDerived[] = {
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

TEST(DerivedRows, TheRegisteredRowsAreExactlyTheTable) {
  // The paths select the registrations that kDerived is held against, so the list and the table
  // have to change together: an op added to one of these sources needs its row. The op name is
  // "q::" plus the implementation name except in the predication marks, where UnusedIf_free
  // belongs to q::UnusedIf and UnusedIfNot_free to q::UnusedIfNot. The alternate flag is 1 only in
  // the two plain convert_w_scale rows; their ^010 forms take the same operands with flag 0.
  expect_registered_rows_are({"quant/sfxp_convert.cpp", "matmul/hadamard_inter_crt.cpp", "detection/decode_bbox.cpp",
                              "detection/convert_center_to_corner.cpp", "matmul/einsum.cpp", "matmul/dense.cpp",
                              "conv/indice_conv.cpp", "control/predication_marks.cpp", "moe/expert_hint.cpp"},
                             kDerived);
  // Pins the table's own length, so a row dropped or pasted twice shows up here as a wrong count.
  // The sum is 3 box rows, 4 dense, 3 einsum, 4 expert hint, 2 Hadamard, 1 index convolution, 28
  // predication marks (14 operand types, two ops each) and 12 conversions, 57 in all. Adding or
  // removing a row means changing this number too.
  EXPECT_EQ(std::size(kDerived), 57u);
}

}  // namespace
}  // namespace derived_rows_test
}  // namespace ops_int_test
