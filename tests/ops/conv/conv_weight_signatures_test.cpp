// The signatures of the weight preparation ops of the convolution files, one
// table: computed by the registrations from the op functions' operand types,
// and what a graph producer writes to name them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"

namespace ops_int_test {
namespace conv_weight_signatures_test {
namespace {

struct Row {
  char const* op;
  char const* signature;
  uint32_t code;  // the size code of the op object
};

const Row kRows[] = {
    {"q::ConvLayer.opt.convert_weights_to_signed", "ConvLayer.opt.convert_weights_to_signed@xwb.fB.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed", "ConvLayer.opt.convert_weights_to_signed@xwb.fH.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.packed", "ConvLayer.opt.convert_weights_to_signed.packed@xpb.fB.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.packed", "ConvLayer.opt.convert_weights_to_signed.packed@xpb.FB.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.packed", "ConvLayer.opt.convert_weights_to_signed.packed@xpb.fH.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.packed", "ConvLayer.opt.convert_weights_to_signed.packed@xpb.FH.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.packed", "ConvLayer.opt.convert_weights_to_signed.packed@Xpb.FH.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.packed.tcm", "ConvLayer.opt.convert_weights_to_signed.packed.tcm@Xpb.fB.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.packed.tcm", "ConvLayer.opt.convert_weights_to_signed.packed.tcm@Xpb.fH.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.packed.tcm", "ConvLayer.opt.convert_weights_to_signed.packed.tcm@Xpb.FB.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.packed.tcm", "ConvLayer.opt.convert_weights_to_signed.packed.tcm@Xpb.FH.t.fs.t", 0x72},
    {"q::ConvLayer.convert_weights_to_signed.packed", "ConvLayer.convert_weights_to_signed.packed@xpb.fB.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.shuffled", "ConvLayer.opt.convert_weights_to_signed.shuffled@xsb.fB.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.shuffled", "ConvLayer.opt.convert_weights_to_signed.shuffled@xsb.FB.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.shuffled", "ConvLayer.opt.convert_weights_to_signed.shuffled@Xsb.FB.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.shuffled", "ConvLayer.opt.convert_weights_to_signed.shuffled@xsb.fH.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.shuffled", "ConvLayer.opt.convert_weights_to_signed.shuffled@xsb.FH.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.shuffled", "ConvLayer.opt.convert_weights_to_signed.shuffled@Xsb.FH.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.shuffled_512b", "ConvLayer.opt.convert_weights_to_signed.shuffled_512b@xdb.fB.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed.shuffled_512b", "ConvLayer.opt.convert_weights_to_signed.shuffled_512b@xdb.FB.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.transpose", "ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.transpose@xsb.fB.t*2", 0x62},
    {"q::ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.transpose", "ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.transpose@Xsb.FB.t*2", 0x62},
    {"q::generate_codebook", "generate_codebook@fH.xpb.t", 0x52},
    {"q::generate_codebook", "generate_codebook@fH.xsb.t", 0x52},
    {"q::vector_quantize", "vector_quantize@xpb*2.fH.t", 0x62},
    {"q::vector_quantize", "vector_quantize@xsb*2.fH.t", 0x62},
    {"q::shuffle_codebook", "shuffle_codebook@fH*2", 0x42},
    {"q::compress_vector_quant_vals", "compress_vector_quant_vals@xpb*2", 0x42},
    {"q::compress_vector_quant_vals", "compress_vector_quant_vals@xsb*2", 0x42},
    {"q::ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.mobilebert_token_k", "ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.mobilebert_token_k@xsb.cB.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.mobilebert_token_k", "ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.mobilebert_token_k@xsb.CB.t.fs.t", 0x72},
    {"q::ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.mobilebert_token_k", "ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.mobilebert_token_k@Xsb.CB.t.fs.t", 0x72},
    {"q::ConvLayer.opt.conv_scale_from_weights.mobilebert_token_k", "ConvLayer.opt.conv_scale_from_weights.mobilebert_token_k@ff.cB", 0x42},
    {"q::ConvLayer.opt.conv_scale_from_weights.mobilebert_token_k", "ConvLayer.opt.conv_scale_from_weights.mobilebert_token_k@ff.CB", 0x42},
    {"q::ConvLayer.opt.conv_scale_from_weights.mobilebert_token_k.finalize", "ConvLayer.opt.conv_scale_from_weights.mobilebert_token_k.finalize@ff*2", 0x42},
    {"q::ZELTO_CastInt4ToInt8", "ZELTO_CastInt4ToInt8@fB*2", 0x42},
    {"q::ZELTO_CastInt2ToInt8", "ZELTO_CastInt2ToInt8@fB*2", 0x42},
    {"q::ZELTO_CastInt2ToInt8^010", "ZELTO_CastInt2ToInt8^010@fB*2", 0x42},
    {"q::ZELTO_CastCustomInt2ToInt8", "ZELTO_CastCustomInt2ToInt8@fB*2.fi", 0x52},
    {"q::ZELTO_CastCustomInt2ToInt8^010", "ZELTO_CastCustomInt2ToInt8^010@fB*2.fi", 0x52},
    {"q::ConvLayer.v73.opt.unpack_weights", "ConvLayer.v73.opt.unpack_weights@Fb*2.ni", 0x52},
    {"q::ConvLayer.v73.opt.unpack_weights", "ConvLayer.v73.opt.unpack_weights@Fb*2.fi", 0x52},
    {"q::ConvLayer.unpack_weights", "ConvLayer.unpack_weights@Fb*2.fi", 0x52},
    {"q::ConvLayer.pack_weights_4bit_to_2bit", "ConvLayer.pack_weights_4bit_to_2bit@fb.xwb.fi", 0x52},
    {"q::ConvLayer.pack_weights_4bit_to_2bit", "ConvLayer.pack_weights_4bit_to_2bit@fb.xpb.fi", 0x52},
    {"q::ConvLayer.pack_weights_4bit_to_2bit", "ConvLayer.pack_weights_4bit_to_2bit@fb.xsb.fi", 0x52},
    {"q::ConvLayer.v73.opt.pack_weights", "ConvLayer.v73.opt.pack_weights@fb.xwb.ni", 0x52},
    {"q::ConvLayer.v73.opt.pack_weights", "ConvLayer.v73.opt.pack_weights@fb.xpb.ni", 0x52},
    {"q::ConvLayer.v73.opt.pack_weights", "ConvLayer.v73.opt.pack_weights@fb.xsb.ni", 0x52},
    {"q::ConvLayer.opt.expand_vector_quant_to_pc_int8_weights", "ConvLayer.opt.expand_vector_quant_to_pc_int8_weights@Xpb*2.FH.t", 0x62},
    {"q::ConvLayer.opt.expand_vector_quant_to_pc_int8_weights", "ConvLayer.opt.expand_vector_quant_to_pc_int8_weights@Xsb*2.FH.t", 0x62},
    {"q::ConvLayer.opt.expand_block_quant_to_pc_int8_weights", "ConvLayer.opt.expand_block_quant_to_pc_int8_weights@Xpb*2.FB.t", 0x62},
    {"q::ConvLayer.opt.expand_block_quant_to_pc_int8_weights", "ConvLayer.opt.expand_block_quant_to_pc_int8_weights@Xsb*2.FB.t", 0x62},
    {"q::ConvLayer.expand_block_quant_to_pc_int8_weights", "ConvLayer.expand_block_quant_to_pc_int8_weights@xpb*2.fB.t", 0x62},
    {"q::ConvLayer.expand_block_quant_to_pc_int8_weights", "ConvLayer.expand_block_quant_to_pc_int8_weights@xsb*2.fB.t", 0x62},
    {"q::ConvLayer.expand_block_quant_to_pc_int8_weights", "ConvLayer.expand_block_quant_to_pc_int8_weights@fB*3.t", 0x62},
    {"q::ConvLayer.opt.grpconv_weights", "ConvLayer.opt.grpconv_weights@xpb.xwb.t*2", 0x62},
    {"q::ConvLayer.opt.grpconv_weights", "ConvLayer.opt.grpconv_weights@xpb*2.t*2", 0x62},
    {"q::ConvLayer.opt.grpconv_weights", "ConvLayer.opt.grpconv_weights@xpe.xwe.t*2", 0x62},
    {"q::ConvLayer.opt.grpconv_weights", "ConvLayer.opt.grpconv_weights@xpe*2.t*2", 0x62},
    {"q::ConvLayer.opt.grpconv_weights", "ConvLayer.opt.grpconv_weights@xpf.xwf.t*2", 0x62},
    {"q::ConvLayer.opt.grpconv_weights", "ConvLayer.opt.grpconv_weights@xpf*2.t*2", 0x62},
    {"q::ConvLayer.opt.grpconv_weights.tcm", "ConvLayer.opt.grpconv_weights.tcm@Xpe.Xwe.t*2", 0x62},
    {"q::ConvLayer.opt.grpconv_weights.tcm", "ConvLayer.opt.grpconv_weights.tcm@Xpf.Xwf.t*2", 0x62},
    {"q::ConvLayer.opt.grpconv_weights.tcm", "ConvLayer.opt.grpconv_weights.tcm@Xpb.Xwb.t*2", 0x62},
    {"q::ConvLayer.opt.grpconv_weights.tcm", "ConvLayer.opt.grpconv_weights.tcm@Xpb*2.t*2", 0x62},
    {"q::ConvLayer.opt.decompress_weights", "ConvLayer.opt.decompress_weights@Xwb.Fb.t.ni", 0x62},
    {"q::ConvLayer.opt.decompress_weights.packed", "ConvLayer.opt.decompress_weights.packed@Xpb.Fb.t.ni", 0x62},
    {"q::ConvLayer.opt.decompress_weights.shuffled", "ConvLayer.opt.decompress_weights.shuffled@Xsb.Fb.t.ni", 0x62},
    {"q::ConvLayer.v73.opt.pack_4bit_weights", "ConvLayer.v73.opt.pack_4bit_weights@xwb*2.s4.ni", 0x62},
    {"q::ConvLayer.v73.opt.pack_4bit_weights", "ConvLayer.v73.opt.pack_4bit_weights@xpb*2.s4.ni", 0x62},
    {"q::ConvLayer.v73.opt.pack_4bit_weights", "ConvLayer.v73.opt.pack_4bit_weights@xsb*2.s4.ni", 0x62},
    {"q::ConvLayer.v73.opt.pack_4bit_weights", "ConvLayer.v73.opt.pack_4bit_weights@Xwb*2.s4.ni", 0x62},
    {"q::ConvLayer.v73.opt.pack_4bit_weights", "ConvLayer.v73.opt.pack_4bit_weights@Xpb*2.s4.ni", 0x62},
    {"q::ConvLayer.v73.opt.pack_4bit_weights", "ConvLayer.v73.opt.pack_4bit_weights@Xsb*2.s4.ni", 0x62},
    {"q::ConvLayer.opt.pack_4bit_weights", "ConvLayer.opt.pack_4bit_weights@xwb*2.ni", 0x52},
    {"q::ConvLayer.opt.pack_4bit_weights", "ConvLayer.opt.pack_4bit_weights@xpb*2.ni", 0x52},
    {"q::ConvLayer.opt.pack_4bit_weights", "ConvLayer.opt.pack_4bit_weights@xsb*2.ni", 0x52},
    {"q::ConvLayer.opt.pack_4bit_weights", "ConvLayer.opt.pack_4bit_weights@Xwb*2.ni", 0x52},
    {"q::ConvLayer.opt.pack_4bit_weights", "ConvLayer.opt.pack_4bit_weights@Xpb*2.ni", 0x52},
    {"q::ConvLayer.opt.pack_4bit_weights", "ConvLayer.opt.pack_4bit_weights@Xsb*2.ni", 0x52},
    {"q::DilatedConvLayer.opt.convert_weights_to_signed", "DilatedConvLayer.opt.convert_weights_to_signed@xwb.fB.fs", 0x52},
    {"q::DilatedConvLayer.opt.convert_weights_to_signed", "DilatedConvLayer.opt.convert_weights_to_signed@xwb.fH.fs", 0x52},
    {"q::DilatedConvLayer.opt.convert_weights_to_signed.packed", "DilatedConvLayer.opt.convert_weights_to_signed.packed@xpb.fB.fs", 0x52},
    {"q::DilatedConvLayer.opt.convert_weights_to_signed.packed", "DilatedConvLayer.opt.convert_weights_to_signed.packed@xpb.fH.fs", 0x52},
    {"q::gen_dilated_weights", "gen_dilated_weights@t*3", 0x52},
    {"q::Weights_DW2Full", "Weights_DW2Full@t*2", 0x42},
};

const std::set<std::string> kFiles = {"conv/conv_opt.cpp", "conv_prep/conv_special_encodings.cpp",
                                      "conv_prep/conv_convert_transpose.cpp", "conv_prep/conv_weights.cpp",
                                      "conv/dilated_conv_opt.cpp"};

using Entry = std::pair<std::string, std::string>;

TEST(ConvWeightSignatures, TheRegisteredSignaturesAreExactlyTheTable) {
  std::set<Entry> expected;
  for (auto const& r : kRows) EXPECT_TRUE(expected.insert({r.op, r.signature}).second) << r.signature;
  std::set<Entry> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (!kFiles.count(std::string(rec->short_path, rec->short_path_len))) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      EXPECT_TRUE(got.insert({rec->names + e.name_off, rec->sigs + e.sig_off}).second) << rec->sigs + e.sig_off;
    }
  }
  for (auto const& e : expected) EXPECT_TRUE(got.count(e)) << "not registered: " << e.second;
  for (auto const& e : got) EXPECT_TRUE(expected.count(e)) << "not in the table: " << e.second;

  trisk::register_builtin_ops();
  auto& ops = trisk::op_deserializer_map();
  for (auto const& r : kRows) {
    auto it = ops.find(r.signature);
    ASSERT_NE(it, ops.end()) << r.signature;
    EXPECT_EQ(it->second.fn.code, r.code) << r.signature;
  }
}

TEST(ConvWeightSignatures, TheWeightTagsComeWithTheirOps) {
  trisk::register_builtin_ops();
  auto const& m = trisk::tensor_deserializer_map();
  for (char const* tag : {"xwb", "xpb", "xdb", "xsb"}) EXPECT_EQ(m.count(tag), 1u) << tag;
  EXPECT_EQ(m.at("xdb"), &DpSWeightsTensor::deserialize);
  EXPECT_STREQ(DpSWeightsTensor::code_to_type_name(), "CODE_TO_TENSORTYPE:xdb ConcreteTensor<Tdefs::dpSWeights>");
  EXPECT_STREQ(SWeightsTensor::code_to_type_name(), "CODE_TO_TENSORTYPE:xwb ConcreteTensor<Tdefs::SWeights>");
  EXPECT_STREQ(PkSWeightsTensor::code_to_type_name(), "CODE_TO_TENSORTYPE:xpb ConcreteTensor<Tdefs::pkSWeights>");
  EXPECT_STREQ(ShflSWeightsTensor::code_to_type_name(), "CODE_TO_TENSORTYPE:xsb ConcreteTensor<Tdefs::shflSWeights>");
  EXPECT_EQ(m.at("xsb"), &ShflSWeightsTensor::deserialize);
}

}  // namespace
}  // namespace conv_weight_signatures_test
}  // namespace ops_int_test
