// The op type signatures of the batch normalization, batch filter and
// batched-format files, with the size code of each op object, and the tensor
// tags the batched conversions register.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "engine/graph/ops/op_registration.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/graph/ops/typical_op.h"
#include "engine/serial/class_registry.h"
#include "ops/norm/batchfilter.h"

namespace ops_int_test {
namespace batch_signatures_test {
namespace {

// One expected registration. The three fields together form the compared key, so an op may fill
// several rows as long as their signatures differ.
struct Derived {
  // Carries a "q::" prefix that the signature leaves out: "q::Batchnorm" goes with
  // "Batchnorm@t*4".
  char const* op;
  // After the @ come the operand tags, parted by dots, and "*N" repeats a tag. "cH*2.fh.fs" thus
  // stands for cH, cH, fh, fs: four operands.
  char const* signature;
  // Follows the operand count throughout this table as 16 * (operands + 2) + 2. Two operands give
  // 0x42, four give 0x62 and nine give 0xb2, which helps when a row is added by hand.
  uint32_t code;
};

// DERIVED from the execute functions (outputs first, then inputs); the
// preparation and conversion rows replace signatures the text lost.
const Derived kDerived[] = {
    {"q::BatchNorm.opt.conv_weights", "BatchNorm.opt.conv_weights@fH*2", 0x42},
    {"q::Batchnorm", "Batchnorm@t*4", 0x62},
    {"q::Batchnorm.w1x1x1xd.opt", "Batchnorm.w1x1x1xd.opt@cH*2.fh.fs", 0x62},
    {"q::Batchnorm.w1x1x1xd.opt", "Batchnorm.w1x1x1xd.opt@CH*2.fh.fs", 0x62},
    {"q::Batchnorm.w1x1x1xd.opt", "Batchnorm.w1x1x1xd.opt@cB*2.fh.fs", 0x62},
    {"q::Batchnorm.w1x1x1xd.opt", "Batchnorm.w1x1x1xd.opt@CB*2.fh.fs", 0x62},
    {"q::Batchnorm.opt", "Batchnorm.opt@fB*3.fs", 0x62},
    {"q::Batchnorm.opt", "Batchnorm.opt@FB*2.fB.fs", 0x62},
    {"q::Batchnorm.opt", "Batchnorm.opt@fB*2.FB.fs", 0x62},
    {"q::Batchnorm.opt", "Batchnorm.opt@FB*3.fs", 0x62},
    {"q::Batchnorm.opt", "Batchnorm.opt@cB*2.fB.fs", 0x62},
    {"q::Batchnorm.opt", "Batchnorm.opt@CB*2.fB.fs", 0x62},
    {"q::Batchnorm.opt", "Batchnorm.opt@cB*2.FB.fs", 0x62},
    {"q::Batchnorm.opt", "Batchnorm.opt@CB*2.FB.fs", 0x62},
    {"q::Batchnorm.pcq.w1x1x1xd.opt", "Batchnorm.pcq.w1x1x1xd.opt@cH*2.fh.fi*2.t", 0x82},
    {"q::Batchnorm.pcq.w1x1x1xd.opt", "Batchnorm.pcq.w1x1x1xd.opt@CH*2.fh.fi*2.t", 0x82},
    {"q::bn.preprocess_batchnorm_bias", "bn.preprocess_batchnorm_bias@fs*2.fB.t*3", 0x82},
    {"q::bn.preprocess_batchnorm_bias", "bn.preprocess_batchnorm_bias@fs.Fs.fB.t*3", 0x82},
    {"q::bn.preprocess_batchnorm_bias", "bn.preprocess_batchnorm_bias@fs.fB*2.t*3", 0x82},
    {"q::bn.preprocess_batchnorm_bias", "bn.preprocess_batchnorm_bias@fs.FB.fB.t*3", 0x82},
    {"q::bn.preprocess_batchnorm_bias", "bn.preprocess_batchnorm_bias@fs.fb.fB.t*3", 0x82},
    {"q::bn.preprocess_batchnorm_bias", "bn.preprocess_batchnorm_bias@fs.Fb.fB.t*3", 0x82},
    {"q::bn.preprocess_batchnorm_weight", "bn.preprocess_batchnorm_weight@fh.fB", 0x42},
    {"q::BatchFilter.weight_prepare", "BatchFilter.weight_prepare@fh.fB", 0x42},
    {"q::BatchFilter.bias_scale_prepare", "BatchFilter.bias_scale_prepare@fs.fB.t*7", 0xb2},
    {"q::BatchFilterLayer", "BatchFilterLayer@ff*3.t*2", 0x72},
    {"q::BatchFilterLayer", "BatchFilterLayer@cB*2.fB.t*2", 0x72},
    {"q::BatchFilterLayer", "BatchFilterLayer@cH*2.fB.t*2", 0x72},
    {"q::BatchFilterLayer.tcm", "BatchFilterLayer.tcm@CB*2.fB.t*2", 0x72},
    {"q::BatchFilterLayer.tcm", "BatchFilterLayer.tcm@CH*2.fB.t*2", 0x72},
    {"q::BatchFilterLayer.tcm.opt", "BatchFilterLayer.tcm.opt@CH*2.fh.fs.t", 0x72},
    {"q::BatchFilterLayer.tcm.opt", "BatchFilterLayer.tcm.opt@CB*2.fh.fs.t", 0x72},
    {"q::BatchFilterLayer.opt", "BatchFilterLayer.opt@cH*2.fh.fs.t", 0x72},
    {"q::BatchFilterLayer.opt", "BatchFilterLayer.opt@cB*2.fh.fs.t", 0x72},
    {"q::SS_53_weights", "SS_53_weights@t*3", 0x52},
    {"q::ConvLayer.opt.convert_to_batched", "ConvLayer.opt.convert_to_batched@cHB.cH", 0x42},
    {"q::ConvLayer.opt.convert_to_batched", "ConvLayer.opt.convert_to_batched@CHB.cH", 0x42},
    {"q::ConvLayer.opt.convert_from_batched", "ConvLayer.opt.convert_from_batched@cH.cHB", 0x42},
    {"q::ConvLayer.opt.convert_from_batched", "ConvLayer.opt.convert_from_batched@cH.CHB", 0x42},
};

using Entry = std::tuple<std::string, std::string, uint32_t>;

// Reads the op records back into the same triples as the table. A set makes the comparison
// independent of registration order; equal triples fall together into one element.
std::set<Entry> registered_of_files() {
  std::set<Entry> r;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // Built from pointer and length, so the path does not depend on a terminating zero.
    const std::string path(rec->short_path, rec->short_path_len);
    // Paths are compared whole. A source file that is moved or renamed drops out here, and its
    // rows then fail as not registered.
    if (path != "norm/batchnorm.cpp" && path != "norm/batchfilter.cpp" &&
        path != "norm/batched_format_memory_convert.cpp")
      continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      // The two offsets index into string blocks shared by the record's entries. std::string reads
      // up to the next zero, so the names and signatures in those blocks have to be terminated.
      r.insert({rec->names + e.name_off, rec->sigs + e.sig_off, e.size_align_code});
    }
  }
  return r;
}

// Compares in both directions, so a failure names the signature and tells which side lacks it.
TEST(BatchFamilySignatures, TheRegisteredSignaturesAreExactlyTheDerivedTable) {
  std::set<Entry> expected;
  // insert().second is false for a repeated triple, which turns a row pasted twice into a failure
  // showing its signature.
  for (auto const& d : kDerived) EXPECT_TRUE(expected.insert({d.op, d.signature, d.code}).second) << d.signature;
  const auto got = registered_of_files();
  for (auto const& e : expected) EXPECT_TRUE(got.count(e)) << "not registered: " << std::get<1>(e);
  for (auto const& e : got) EXPECT_TRUE(expected.count(e)) << "not in the table: " << std::get<1>(e);
  // The fixed number catches a row that vanishes from the table and the sources together, which
  // both loops above would let pass. Adding an op means changing the table and this count.
  EXPECT_EQ(got.size(), 39u);
}

// The nine-operand preparation stands on the one-output, eight-input base.
using BiasScaleOp = trisk::op_class_for_t<&batch_filter_bias_scale_shift, 4>;
static_assert(std::is_base_of_v<trisk::TypicalOpIoBase<1u, 8u>, BiasScaleOp>);
// The upper digit of 0xb2 is 11, and 11 * 4 = 44 is the object size asserted beside it. A changed
// operand count breaks the build here before a test runs.
static_assert(sizeof(BiasScaleOp) == 44 && trisk::TypicalOpIoBase<1u, 8u>::size_align_code == 0xb2);

TEST(BatchFamilySignatures, TheConversionsRegisterTheBatchedTags) {
  trisk::register_builtin_ops();
  EXPECT_EQ(trisk::tensor_deserializer_map().count("cHB"), 1u);
  EXPECT_EQ(trisk::tensor_deserializer_map().count("CHB"), 1u);
}

}  // namespace
}  // namespace batch_signatures_test
}  // namespace ops_int_test
