// Type signatures computed from op function parameter lists, checked against
// signatures of the op families, each with the parameter list its family
// gives for it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/ops/op_registration.h"

namespace op_signature_test {
namespace {

// A tensor type known only by its tag.
template <trisk::fixed_string Tag>
class Tagged;

}  // namespace
}  // namespace op_signature_test

template <trisk::fixed_string Tag>
struct trisk::tensor_type_tag<op_signature_test::Tagged<Tag>> {
  static constexpr std::string_view value = Tag.view();
};

namespace op_signature_test {
namespace {

using trisk::GHandleX;
using trisk::OsS;
using fH = Tagged<"fH">;
using FH = Tagged<"FH">;
using ff = Tagged<"ff">;
using fi = Tagged<"fi">;
using Fi = Tagged<"Fi">;
using fe = Tagged<"fe">;
using Fe = Tagged<"Fe">;
using cB = Tagged<"cB">;
using CB = Tagged<"CB">;
using f5B = Tagged<"f5B">;
using s4 = Tagged<"s4">;
using ni = Tagged<"ni">;
using nf = Tagged<"nf">;
using A4H = Tagged<"A;4H">;
using a4H = Tagged<"a;4H">;
using C2x2B = Tagged<"C#B">;
using c2x2B = Tagged<"c#B">;
using T = Tensor;

struct Row {
  std::string_view expected;
  std::string computed;
};

template <trisk::fixed_string Name, class Fn>
Row row(std::string_view expected) {
  return {expected, std::string(trisk::op_type_signature<Name, Fn>.view())};
}

TEST(OpSignature, MatchesTheSignaturesOfTheOpFamilies) {
  std::vector<Row> rows = {
      row<"Log_16", GraphStatus(fH&, fH const&)>("Log_16@fH*2"),
      row<"Log_16", GraphStatus(FH&, FH const&)>("Log_16@FH*2"),
      // A vector of outputs, one input.
      row<"Duplicate", GraphStatus(Vector<T*> const&, T const&)>("Duplicate@t*.t"),
      // Input ops: the graph handle last, written as an empty code.
      row<"*Input", int(ff&, s4 const&, s4 const&, s4 const&, GHandleX)>("*Input@ff.s4*3."),
      row<"*Input", int(T&, s4 const&, s4 const&, s4 const&, GHandleX)>("*Input@t.s4*3."),
      row<"*InputSlicePad", int(Fe&, s4 const&, s4 const&, s4 const&, nf const&, s4 const&, s4 const&, s4 const&,
                                GHandleX)>("*InputSlicePad@Fe.s4*3.nf.s4*3."),
      // A vector of inputs writes its element type's tag and joins the run before it.
      row<"InstanceNorm.SumAndSquares_TileReduce", GraphStatus(fi&, fi const&, Vector<fi const*> const&)>(
          "InstanceNorm.SumAndSquares_TileReduce@fi*3"),
      row<"Concat", int(T&, T const&, T const&, Vector<T const*> const&)>("Concat@t*4"),
      row<"Concat", int(f5B&, T const&, f5B const&, Vector<f5B const*> const&)>("Concat@f5B.t.f5B*2"),
      // Four fixed outputs, the output tail, eleven inputs and the input tail.
      row<"DetectionOut.NMS.reg",
          GraphStatus(ff&, ff&, fi&, fi&, Vector<T*> const&, ff const&, fi const&, fi const&, fi const&, ff const&,
                      fe const&, fi const&, T const&, T const&, T const&, T const&, T const&, T const&, T const&,
                      T const&, Vector<T const*> const&)>("DetectionOut.NMS.reg@ff*2.fi*2.t*.ff.fi*3.ff.fe.fi.t*9"),
      row<"DynamicDMA.pred", int(CB&, T const&, T const&, ni const&, cB const&, T const&, GHandleX)>(
          "DynamicDMA.pred@CB.t*2.ni.cB.t."),
      row<"DynamicDMA", int(CB&, T const&, T const&, ni const&, cB const&, GHandleX)>("DynamicDMA@CB.t*2.ni.cB."),
      row<"DynamicDMA.pred", int(A4H&, T const&, T const&, ni const&, a4H const&, T const&, GHandleX)>(
          "DynamicDMA.pred@A;4H.t*2.ni.a;4H.t."),
      row<"DynamicDMA", int(C2x2B&, T const&, T const&, ni const&, c2x2B const&, GHandleX)>(
          "DynamicDMA@C#B.t*2.ni.c#B."),
      row<"AvgPool_with_pad^010", GraphStatus(cB&, cB const&, s4 const&, s4 const&, s4 const&, s4 const&, s4 const&)>(
          "AvgPool_with_pad^010@cB*2.s4*5"),
      row<"Softmax_Crouton_smalld", GraphStatus(cB&, cB const&, fi const&)>("Softmax_Crouton_smalld@cB*2.fi"),
      // The context word is not written; two outputs of different types.
      row<"Softmax_Crouton_Scratch_Smalld", GraphStatus(CB&, Fi&, CB const&, T const&, OsS)>(
          "Softmax_Crouton_Scratch_Smalld@CB.Fi.CB.t"),
      row<"ConvLayer.opt.activations_from_vtcm", GraphStatus(ff&, ff const&, GHandleX)>(
          "ConvLayer.opt.activations_from_vtcm@ff*2."),
      // No output at all: selector, control record, the sources and the graph handle.
      row<"ComposeWeights_output", int(s4 const&, fi const&, Vector<T const*> const&, GHandleX)>(
          "ComposeWeights_output@s4.fi.t."),
  };
  for (Row const& r : rows) EXPECT_EQ(r.computed, r.expected);
}

template <class Fn>
std::string codes() {
  return std::string(trisk::op_function_traits<Fn>::type_codes.view());
}

TEST(OpSignature, HandlesAndTheContextAreNotWrittenButGXIs) {
  EXPECT_EQ(codes<GraphStatus(fH&, fH const&, OsS)>(), "fH*2");
  EXPECT_EQ(codes<GraphStatus(fH&, fH const&, Zunt::gH)>(), "fH*2");
  EXPECT_EQ(codes<GraphStatus(fH&, fH const&, GHandleX, OsS)>(), "fH*2.");
  EXPECT_EQ(codes<GraphStatus(fH&, fH const&, GHandleX const&)>(), "fH*2.");
  EXPECT_EQ(codes<GraphStatus(GHandleX)>(), "");
  EXPECT_EQ(codes<GraphStatus()>(), "");
  EXPECT_EQ(codes<GraphStatus(fH&, fH const&) noexcept>(), "fH*2");
}

TEST(OpSignature, RunsOfTenOrMoreAndRunsBrokenByAnotherCode) {
  EXPECT_EQ(codes<GraphStatus(T&, T const&, T const&, T const&, T const&, T const&, T const&, T const&, T const&,
                              T const&, T const&, T const&)>(),
            "t*12");
  EXPECT_EQ(codes<GraphStatus(fH&, fi const&, fH const&, fH const&)>(), "fH.fi.fH*2");
  // An output vector and a following Tensor input are different codes.
  EXPECT_EQ(codes<GraphStatus(T&, Vector<T*> const&, T const&)>(), "t.t*.t");
}

TEST(OpSignature, CountsTheOperandsOfEachKind) {
  using tr = trisk::op_function_traits<GraphStatus(ff&, fi&, Vector<T*> const&, ff const&, Vector<fi const*> const&,
                                                   GHandleX, OsS)>;
  EXPECT_EQ(tr::n_out, 2u);
  EXPECT_EQ(tr::n_in, 1u);
  EXPECT_TRUE(tr::has_output_vector);
  EXPECT_TRUE(tr::has_input_vector);
  EXPECT_TRUE(tr::is_variadic);
  EXPECT_EQ((std::vector<unsigned>(tr::slot.begin(), tr::slot.end())), (std::vector<unsigned>{0, 1, 0, 0, 0, 0, 0}));
  using plain = trisk::op_function_traits<GraphStatus(ff&, ff const&)>;
  EXPECT_FALSE(plain::is_variadic);
}

TEST(OpSignature, OperandOrderRule) {
  using K = trisk::operand_kind;
  using trisk::sig_detail::operands_in_order;
  EXPECT_TRUE(operands_in_order(std::array{K::output, K::output_vector, K::input, K::input_vector, K::graph_x, K::context}));
  EXPECT_TRUE(operands_in_order(std::array{K::input, K::graph_h}));
  EXPECT_FALSE(operands_in_order(std::array{K::input, K::output}));
  EXPECT_FALSE(operands_in_order(std::array{K::output_vector, K::output}));
  EXPECT_FALSE(operands_in_order(std::array{K::output_vector, K::output_vector}));
  EXPECT_FALSE(operands_in_order(std::array{K::input_vector, K::input}));
  EXPECT_FALSE(operands_in_order(std::array{K::graph_x, K::input}));
  EXPECT_FALSE(operands_in_order(std::array{K::output, K::invalid}));
}

}  // namespace
}  // namespace op_signature_test
