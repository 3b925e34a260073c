// The verification op frame: the family's registration record, the op
// objects' slots and size code, and one-op graphs of constant tensors run
// through the exported interface.
// Signatures: every row of the family's record (the table below).
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/serial/class_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/test/close.h"
#include "tests/ops/common/loaded_op.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/test/verify_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace close_frame_test {
namespace {

// Holds the registration record of the verification ops to a hand-kept table, then uses the same
// table to build op objects and run small graphs. The record tests compare entries by index, so
// table order is part of what is checked. Other tests wrap a single op in LoadedOp to look at its
// input slots and flag word, or hand constant tensors to OpRunner, which reports a load result, a
// run status and the output bytes. A failing run status is compared by its low byte only, while
// success is compared as a whole 0. Log text is checked through a LogCapture that has to exist
// before the call under test.
unsigned low_byte(int status) { return static_cast<uint8_t>(status); }

OpTensor floats(std::vector<uint32_t> dims, std::vector<float> v) { return const_floats(v, std::move(dims)); }

// The record of the family's unit, found by its short path.
trisk::OpFileRecord const* close_record() {
  // A getter may be null or may return null, and both cases are skipped. The path is compared
  // through its stored length, so it need not end in a NUL. With no match the result is null,
  // which callers must check before use.
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* r = g.record != nullptr ? g.record() : nullptr;
    if (r != nullptr && std::string_view(r->short_path, r->short_path_len) == "test/close.cpp") return r;
  }
  return nullptr;
}

struct Row {
  char const* name;
  char const* signature;
  unsigned inputs;
  char const* package;
};
// The rows registered so far, in the record's order.
const Row kRows[] = {
    {"q::Close", "Close@t*3", 3, "test"},
    {"q::Close", "Close@t*4", 4, "test"},
    {"q::Close", "Close@t*2", 2, "test"},
    {"q::Close", "Close@t*5", 5, "test"},
    {"q::Close_NaN", "Close_NaN@t*2", 2, "test"},
    {"q::RandomUniform_Uniformity_test", "RandomUniform_Uniformity_test@t*3", 3, "core"},
    {"q::Normality_Test", "Normality_Test@t*3", 3, "test"},
    {"q::Normality_Test_u16", "Normality_Test_u16@t*3", 3, "test"},
    {"q::Close_mse", "Close_mse@t*2", 2, "test"},
    {"q::Close_cap", "Close_cap@t*3", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@f5B*2.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@F5B.f5B.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@f5H*2.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@F5H.f5H.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@fB*2.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@FB.fB.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@fH*2.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@FH.fH.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@cB*2.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@cB.fB.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@CB.cB.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@CB.fB.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@cH*2.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@cH.fH.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@CH.fH.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@fb*2.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@fh*2.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@fs*2.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@fs.fi.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@Ci.fi.t", 3, "test"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@ci.fi.t", 3, "core"},
    {"q::Close_Steps_Quant", "Close_Steps_Quant@Fi.fi.t", 3, "test"},
    {"q::SNR_Threshold", "SNR_Threshold@t*2", 2, "test"},
    {"q::SNR_Threshold", "SNR_Threshold@t*3", 3, "test"},
    {"q::SNR_Threshold_Epsilon", "SNR_Threshold_Epsilon@t*2", 2, "core"},
    {"q::SNR_Threshold_Epsilon", "SNR_Threshold_Epsilon@t*3", 3, "core"},
    {"q::Bit_Exact", "Bit_Exact@t*2", 2, "test"},
    {"q::Bit_Exact", "Bit_Exact@t*3", 3, "test"},
    {"q::Bit_Exact_NaN", "Bit_Exact_NaN@t*2", 2, "test"},
    {"q::Bit_Exact_NaN", "Bit_Exact_NaN@t*3", 3, "test"},
    {"q::Close_Steps_Plain", "Close_Steps_Plain@t*3", 3, "test"},
    {"q::SNR_Threshold_Depth", "SNR_Threshold_Depth@t*2", 2, "test"},
    {"q::SNR_Threshold_Depth", "SNR_Threshold_Depth@t*3", 3, "test"},
    {"q::Normality_Test_fp16", "Normality_Test_fp16@t*3", 3, "test"},
};

// The prefix match also takes in the u16 and fp16 normality rows, so four rows answer true. They
// are left out where every input is the same short ramp of numbers.
bool statistical(std::string_view sig) { return sig.starts_with("Normality_Test") || sig.starts_with("RandomUniform"); }

TEST(VerificationFrame, RecordHoldsEveryRowWithItsSizeCodeAndPackage) {
  // Each test that reads the op map registers the ops itself, so it does not depend on another
  // test having run first.
  trisk::register_builtin_ops();
  trisk::OpFileRecord const* r = close_record();
  ASSERT_NE(r, nullptr);
  // This must stop the test on a mismatch: the loop below runs to the record's count and would
  // index past the end of the table if the record were longer.
  ASSERT_EQ(r->n_impls, std::size(kRows));
  ASSERT_EQ(r->n_impls, 44u);
  // 15 distinct names and 44 signatures, each ended by a NUL.
  EXPECT_EQ(r->names_len, 281u);
  EXPECT_EQ(r->sigs_len, 973u);
  unsigned sig_bytes = 0;
  // The signatures in the table add up to the whole pool, so nothing else can lie between them.
  // The name pool is shared instead: "q::Close" takes its 9 bytes once although four rows use it.
  for (Row const& row : kRows) sig_bytes += static_cast<unsigned>(std::strlen(row.signature)) + 1;
  EXPECT_EQ(sig_bytes, 973u);
  for (unsigned i = 0; i < r->n_impls; ++i) {
    trisk::OpImplEntry const& e = r->impls[i];
    Row const& row = kRows[i];
    EXPECT_STREQ(r->names + e.name_off, row.name) << i;
    EXPECT_STREQ(r->sigs + e.sig_off, row.signature) << i;
    EXPECT_EQ(std::string_view(e.tag, e.tag_len), row.package) << i;
    EXPECT_EQ(e.hook, nullptr) << i;
    EXPECT_EQ(e.flag, 0) << i;
    // The object: the class pointer and one pointer per input, word aligned.
    const unsigned size = (1 + row.inputs) * sizeof(void*), align = alignof(void*);
    unsigned log2a = 0;
    while ((1u << log2a) < align) ++log2a;
    // The code keeps the size in pointer-sized words above the low four bits and the log2 of the
    // alignment in them. With 8-byte pointers a 3-input op takes 32 bytes, so 4 words and log2 3
    // give 0x43. With 4-byte pointers two inputs give 0x32, and each further input adds 0x10.
    EXPECT_EQ(e.size_align_code, ((size / align) << 4) | log2a) << row.signature;
    if (sizeof(void*) == 4) {
      EXPECT_EQ(e.size_align_code, 0x32u + 0x10u * (row.inputs - 2)) << row.signature;
    }
    EXPECT_TRUE(trisk::op_deserializer_map().count(row.signature)) << row.signature;
  }
}

TEST(VerificationFrame, TheOptimizedFormsRecordAddsNoOp) {
  unsigned found = 0;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* r = g.record != nullptr ? g.record() : nullptr;
    if (r == nullptr || std::string_view(r->short_path, r->short_path_len) != "test/close_opts.cpp") continue;
    ++found;
    EXPECT_EQ(r->n_impls, 0u);
    // The span covers just this one record, so the returned count is its own contribution.
    EXPECT_EQ(trisk::register_ops_from_table(std::span<trisk::OpFileGetters const>(&g, 1)), 0u);
  }
  // Without this count the test would also pass if the record were absent and the loop had checked
  // nothing.
  EXPECT_EQ(found, 1u);
}

TEST(VerificationFrame, SlotsOfAFiveInputOp) {
  Tensors ts;
  auto& a = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& b = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& out = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  LoadedOp op("Close@t*5", out, {&a, &a, &a, &a, &a});
  auto& o = op.as<Op>();
  EXPECT_EQ(o.num_inputs_outputs(), (std::pair<unsigned, unsigned>{5, 0}));
  EXPECT_EQ(o.op_flags(nullptr), 6u);
  EXPECT_EQ(o.aux_query(), 0u);
  EXPECT_TRUE(o.set_input(4, &b));
  EXPECT_EQ(o.get_input_output(4, true), &b);
  // An index equal to the slot count must throw. The message is compared whole, so its wording is
  // fixed here along with the exception type.
  try {
    o.set_input(5, &a);
    ADD_FAILURE() << "set_input(5) returned";
  } catch (std::out_of_range const& e) {
    EXPECT_STREQ(e.what(), "array::at");
  }
  // The refused call must leave the slots alone: 0 to 3 still hold the first tensor and 4 keeps
  // the one set before it.
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(o.get_input_output(i, true), &a) << i;
  EXPECT_EQ(o.get_input_output(4, true), &b);
}

TEST(VerificationFrame, FlagWordsOfTheClasses) {
  Tensors ts;
  auto& a = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& out = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  for (Row const& row : kRows) {
    if (std::string_view(row.signature).starts_with("Close_Steps_Quant@")) continue;  // typed operands
    std::vector<Tensor const*> in(row.inputs, &a);
    LoadedOp op(row.signature, out, in);
    // The three Normality_Test rows expect 0. The RandomUniform row keeps 6, so statistical()
    // would be the wrong test to use here.
    const bool normality = std::string_view(row.signature).starts_with("Normality_Test");
    EXPECT_EQ(op.as<Op>().op_flags(nullptr), normality ? 0u : 6u) << row.signature;
    EXPECT_EQ(op.as<Op>().num_inputs_outputs(), (std::pair<unsigned, unsigned>{row.inputs, 0})) << row.signature;
  }
}

TEST(VerificationFrame, EqualTensorsPassAndAFailureStopsTheExecList) {
  OpRunner runner;
  std::vector<float> v(2 * 3 * 4 * 5);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.25f * static_cast<float>(i) - 7.0f;
  const OpTensor dut = floats({2, 3, 4, 5}, v), ref = dut;
  EXPECT_EQ(runner.run("Close@t*2", {dut, ref}, OpTensor{}).status, 0);

  std::vector<float> w = v;
  // Element 37 is 0.25 · 37 - 7 = 2.25 and becomes 3.25, so about 0.1 is allowed against a
  // difference of 1.
  w[37] += 1.0f;  // allowed 0.05 + 0.015 * |w|, well below 1
  const OpTensor off = floats({2, 3, 4, 5}, w);
  OpTensor sum;
  sum.tag = "ff";
  sum.dims = {1, 1, 1, 2};
  const OpTensor x = floats({1, 1, 1, 2}, {1.5f, 2.0f});
  // Close, then an add stored to the graph output.
  auto chain = [&](OpTensor const& d) {
    // The index lists pick from the three tensors given first: the check reads 0 and 1, and the
    // add reads tensor 2 twice, giving 1.5 + 1.5 = 3 and 2 + 2 = 4.
    return runner.run_chain({d, ref, x}, {{"Close@t*2", {0, 1}, OpTensor{}}, {"Add@ff*3", {2, 2}, sum}});
  };
  auto pass = chain(dut);
  ASSERT_EQ(pass.load, 0);
  EXPECT_EQ(pass.status, 0);
  EXPECT_EQ(pass.elements, bytes_of(std::vector<float>{3.0f, 4.0f}));
  auto fail = chain(off);
  ASSERT_EQ(fail.load, 0);
  EXPECT_EQ(low_byte(fail.status), 3u);
  // Two floats make 8 bytes, and all of them still hold the fill pattern, so the add never wrote.
  // The passing chain above shows that it does write when the check succeeds.
  EXPECT_EQ(fail.elements, std::vector<uint8_t>(8, 0xEE)) << "the add after the failed check ran";
}

TEST(VerificationFrame, EveryRowRunsFromItsSignature) {
  OpRunner runner;
  const OpTensor t = floats({1, 2, 2, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const OpTensor zero = floats({1, 1, 1, 1}, {0.0f});
  for (Row const& row : kRows) {
    if (std::string_view(row.signature).starts_with("Close_Steps_Quant@")) continue;  // typed: close_steps_test
    if (statistical(row.signature)) continue;                                         // samples: random_tests_test
    // The first two inputs are identical, so a zero scalar is enough for the remaining operands,
    // for example as a threshold of 0 dB in the SNR forms.
    std::vector<OpTensor> in = {t, t};
    while (in.size() < row.inputs) in.push_back(zero);
    if (std::string_view(row.signature) == "Close@t*5") in[2] = floats({1, 1, 1, 1}, {0.5f});  // abs tolerance
    auto r = runner.run(row.signature, in, OpTensor{});
    EXPECT_EQ(r.load, 0) << row.signature;
    EXPECT_EQ(r.status, 0) << row.signature;
  }
}

TEST(VerificationFrame, AnUnregisteredSignatureFailsTheLoad) {
  OpRunner runner;
  zp_test::LogCapture cap(0);
  const OpTensor t = floats({1, 1, 1, 2}, {1, 2});
  // Six inputs is one more than the largest registered Close form, so the lookup by signature
  // finds nothing and the load fails.
  auto r = runner.run("Close@t*6", {t, t, t, t, t, t}, OpTensor{});
  EXPECT_NE(r.load, 0);
  EXPECT_TRUE(cap.contains("::ERROR:Op deserialization failed: op [[Close@t*6]] not found\n"));
}

// Only the address of this function matters: it differs from the registered constructor, so a
// replaced map entry would show. It would also build a null object if it were ever used.
void* no_construct(void*, trisk::Deserz&) { return nullptr; }

TEST(VerificationFrame, ASecondRegistrationOfASignatureIsRefused) {
  trisk::register_builtin_ops();
  const auto before = trisk::op_deserializer_map().at("Close@t*2").fn.construct;
  zp_test::LogCapture cap(0);
  trisk::op_reg_parms p{nullptr, &no_construct, nullptr, 0x32};
  // The signature is the key that must be unique, not the name, since "q::Close" is registered
  // with four signatures. The refusal has to come before the map entry is touched, which the
  // comparison with the saved constructor and the final run both confirm.
  EXPECT_THROW(trisk::make_op_custom("q::Close", "Close@t*2", p, false, "", 0, "core"), std::runtime_error);
  EXPECT_TRUE(cap.contains("::ERROR:Op registration failed: op [[Close@t*2]] has duplication \n"));
  EXPECT_EQ(trisk::op_deserializer_map().at("Close@t*2").fn.construct, before);
  OpRunner runner;
  const OpTensor t = floats({1, 1, 1, 2}, {1, 2});
  EXPECT_EQ(runner.run("Close@t*2", {t, t}, OpTensor{}).status, 0);
}

TEST(VerificationFrame, AThrowingTestBodyGivesAFailedCheck) {
  zp_test::LogCapture cap(0);
  // The exception must not leave guarded(): it becomes status 3, the same as a failed comparison,
  // and the log line joins the given name with the exception's what() text.
  EXPECT_EQ(trisk::verify::guarded("Close", []() -> int { throw std::bad_alloc(); }), 3);
  EXPECT_TRUE(cap.contains("close:32::ERROR:Close stopped: std::bad_alloc\n"));
}

}  // namespace
}  // namespace close_frame_test
}  // namespace ops_int_test
