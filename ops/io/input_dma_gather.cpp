/*
 * Binds the gather, trigram and 4-bit unpack kernels to their op names. Thin adapters reorder
 * parameters where a kernel takes a scratch, alias templates pick kernel instances by index, table
 * and output type, and g01 to g28 pair each instance with a name and flag word. Many of these ops
 * share a name and differ only in signature, so the static_asserts pin the signatures that keep
 * them apart.
 */
#include "ops/io/input_dma_gather.h"

namespace {

using S4 = TensorShape<4>;
using Fp = PlainFloatTensor;
using FpT = PlainFloatTensor_TCM;
using I32 = Int32Tensor;
using I32T = Int32Tensor_TCM;

// The op functions list their outputs first; the kernels take a scratch
// after their inputs.
template <class I, class I_TCM, class T, class T_TCM>
GraphStatus scratch_op(T_TCM& out, I_TCM& scratch, T const& table, S4 const& select, S4 const& u2, S4 const& in_eff,
                       S4 const& start, S4 const& u5, Zunt::gX graph) {
  // The scratch moves from second place to just before the graph. It is a second output to the op,
  // though the kernel uses it only as a staging buffer for indices.
  return io_ops::InputGather2DDMAQuantScratch<I, I_TCM, T, T_TCM>(out, table, select, u2, in_eff, start, u5, scratch,
                                                                   graph);
}
// There is no table tensor among the parameters: the first shape selects the table and the second
// the indices, so swapping them would still compile.
template <class I, class I_TCM, class T, class T_TCM>
GraphStatus double_scratch_op(T_TCM& out, I_TCM& scratch, S4 const& table_select, S4 const& index_select,
                              S4 const& u2, S4 const& in_eff, S4 const& start, S4 const& u5, Zunt::gX graph) {
  // T cannot be deduced from the arguments, since the table arrives as a selector, so all four
  // types are spelled out.
  return io_ops::DoubleInputGather2DDMAQuantScratch<I, I_TCM, T, T_TCM>(out, table_select, index_select, u2, in_eff,
                                                                         start, u5, scratch, graph);
}
// Not a template: the worker form is bound for Int32 indices and 8-bit tables only.
GraphStatus worker_op(QuantUint8Tensor_TCM& out, I32T& scratch, QuantUint8Tensor const& table, S4 const& select,
                      S4 const& u2, S4 const& in_eff, S4 const& start, S4 const& u5, Zunt::gX graph) {
  // The kernel's scratch parameter is an Int32 VTCM tensor, which is why the adapter declares it
  // as I32T.
  return io_ops::InputGather2DDMAQuantWorker<I32, QuantUint8Tensor, QuantUint8Tensor_TCM>(out, table, select, u2,
                                                                                          in_eff, start, u5, scratch,
                                                                                          graph);
}
// Only the table's memory class varies here; the indices and their scratch are float.
template <class Tab>
GraphStatus trigram_scratch_op(QuantUint8Tensor_TCM& out, FpT& scratch, S4 const& select, I32 const& fill,
                               Tab const& table, S4 const& seq, Zunt::gX graph) {
  // The scratch again moves to the place before the graph, behind the sequence shape.
  return io_ops::tripleMobileBertPatternScratch<Tab, Fp, FpT>(out, select, fill, table, seq, scratch, graph);
}

// Goes to g01 through g20, whose row copies are queued on the graph's ring. The worker, unpack and
// trigram ops take 0x4 instead, as none of them leaves work on that ring.
constexpr uint32_t kRing = io_ops::kGatherFlags;

// Holds the kernel's address, so the table below can name an instance by its types alone. The
// index type must be given, because it appears in no parameter of the plain kernel.
template <class I, class T, class T_TCM>
constexpr auto plain = &io_ops::InputGather2DDMAQuant<I, T, T_TCM>;
// For these the table type T is also missing from the parameters; it sets the element size a
// selected table must have.
template <class I, class T, class T_TCM>
constexpr auto dbl = &io_ops::DoubleInputGather2DDMAQuant<I, T, T_TCM>;

using U8 = QuantUint8Tensor;
using U8T = QuantUint8Tensor_TCM;
using U16 = QuantUint16Tensor;
using U16T = QuantUint16Tensor_TCM;
using I8 = QuantInt8Tensor;
using I8T = QuantInt8Tensor_TCM;

using g01 = trisk::op<"q::InputGather2DDMAQuant", plain<I32, U8, U8T>, kRing>;
using g02 = trisk::op<"q::*InputGather2DDMAQuant", plain<I32, U8, U8T>, kRing>;
using g03 = trisk::op<"q::InputGather2DDMAQuant.fp", plain<Fp, U8, U8T>, kRing>;
using g04 = trisk::op<"q::*InputGather2DDMAQuant.fp", plain<Fp, U8, U8T>, kRing>;
using g05 = trisk::op<"q::InputGather2DDMAQuant", plain<I32, U16, U16T>, kRing>;
using g06 = trisk::op<"q::*InputGather2DDMAQuant", plain<I32, U16, U16T>, kRing>;
using g07 = trisk::op<"q::InputGather2DDMAQuant.fp", plain<Fp, U16, U16T>, kRing>;
using g08 = trisk::op<"q::*InputGather2DDMAQuant.fp", plain<Fp, U16, U16T>, kRing>;
using g09 = trisk::op<"q::*InputGather2DDMAQuant", dbl<I32, U8, U8T>, kRing>;
using g10 = trisk::op<"q::*InputGather2DDMAQuant.fp", dbl<Fp, U8, U8T>, kRing>;
using g11 = trisk::op<"q::*InputGather2DDMAQuant", dbl<I32, I8, I8T>, kRing>;
using g12 = trisk::op<"q::*InputGather2DDMAQuant.fp", dbl<Fp, I8, I8T>, kRing>;
using g13 = trisk::op<"q::*InputGather2DDMAQuant", &scratch_op<I32, I32T, U8, U8T>, kRing>;
using g14 = trisk::op<"q::*InputGather2DDMAQuant.fp", &scratch_op<Fp, FpT, U8, U8T>, kRing>;
using g15 = trisk::op<"q::*InputGather2DDMAQuant", &scratch_op<I32, I32T, U16, U16T>, kRing>;
using g16 = trisk::op<"q::*InputGather2DDMAQuant.fp", &scratch_op<Fp, FpT, U16, U16T>, kRing>;
using g17 = trisk::op<"q::*InputGather2DDMAQuant", &double_scratch_op<I32, I32T, U8, U8T>, kRing>;
using g18 = trisk::op<"q::*InputGather2DDMAQuant.fp", &double_scratch_op<Fp, FpT, U8, U8T>, kRing>;
using g19 = trisk::op<"q::*InputGather2DDMAQuant", &double_scratch_op<I32, I32T, I8, I8T>, kRing>;
using g20 = trisk::op<"q::*InputGather2DDMAQuant.fp", &double_scratch_op<Fp, FpT, I8, I8T>, kRing>;
using g21 = trisk::op<"q::*InputGather2DDMAQuantWorker", &worker_op, 0x4>;
using g22 = trisk::op<"q::unpack_4bit_depth", &io_ops::unpack_4bit_depth_impl<U8T, U8T>, 0x4>;
using g23 = trisk::op<"q::tripleMobileBertPattern.tcm", &io_ops::tripleMobileBertPattern<U8T, Fp>, 0x4>;
using g24 = trisk::op<"q::tripleMobileBertPattern.tcm", &io_ops::tripleMobileBertPattern<U8, Fp>, 0x4>;
using g25 = trisk::op<"q::*tripleMobileBertPattern.tcm", &io_ops::tripleMobileBertPattern<U8T, Fp>, 0x4>;
using g26 = trisk::op<"q::*tripleMobileBertPattern.tcm", &io_ops::tripleMobileBertPattern<U8, Fp>, 0x4>;
using g27 = trisk::op<"q::*tripleMobileBertPattern.tcm", &trigram_scratch_op<U8T>, 0x4>;
using g28 = trisk::op<"q::*tripleMobileBertPattern.tcm", &trigram_scratch_op<U8>, 0x4>;

// The signatures the damaged text leaves to be derived.
static_assert(g01::signature.view() == "InputGather2DDMAQuant@FB.fB.s4*5.");
// Identical to the signature of g01 after the @, although g03 reads float indices. The index type
// is only a template argument, so the .fp in the name is what separates the two.
static_assert(g03::signature.view() == "InputGather2DDMAQuant.fp@FB.fB.s4*5.");
static_assert(g05::signature.view() == "InputGather2DDMAQuant@FH.fH.s4*5.");
// Six shapes instead of five and no fB: the table has become one more selector.
static_assert(g09::signature.view() == "*InputGather2DDMAQuant@FB.s4*6.");
// Outputs come first, so the scratch Fi stands directly behind the output FB and before the table
// fB.
static_assert(g13::signature.view() == "*InputGather2DDMAQuant@FB.Fi.fB.s4*5.");
// With a scratch the index type does show, as Ff against the Fi above.
static_assert(g14::signature.view() == "*InputGather2DDMAQuant.fp@FB.Ff.fB.s4*5.");
static_assert(g17::signature.view() == "*InputGather2DDMAQuant@FB.Fi.s4*6.");
static_assert(g21::signature.view() == "*InputGather2DDMAQuantWorker@FB.Fi.fB.s4*5.");
// Output and input have the same type and fold into one code with a count.
static_assert(g22::signature.view() == "unpack_4bit_depth@FB*2");
// FB in third place is a table in VTCM; the next line has fB for one in main memory.
static_assert(g23::signature.view() == "tripleMobileBertPattern.tcm@FB.s4.fi.FB.s4.");
static_assert(g24::signature.view() == "tripleMobileBertPattern.tcm@FB.s4.fi.fB.s4.");
static_assert(g27::signature.view() == "*tripleMobileBertPattern.tcm@FB.Ff.s4.fi.FB.s4.");

}  // namespace

// Ops that share a name, such as g02, g06, g09 and g13, can stand side by side because their
// signatures differ.
ZP_REGISTER_OPS(g01, g02, g03, g04, g05, g06, g07, g08, g09, g10, g11, g12, g13, g14, g15, g16, g17, g18, g19, g20, g21,
                g22, g23, g24, g25, g26, g27, g28);
