// The flat plug-in interface: the registration checks and their lines, the
// op classes the kernels become (run through the exported interface), the
// tensor queries on real tensors and every fixed answer of the exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/ops/op_package_registry.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/graph/ops/plugin_op.h"
#include "engine/serial/class_registry.h"
#include "mavo_interface.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace plugin_op_test {
namespace {

// Lets the tests compare a NaN by its exact bits, since a NaN is unequal even to itself and
// EXPECT_EQ on the floats would fail. The copy through memcpy avoids reading a float through an
// integer pointer.
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Null means that the key is absent. Otherwise the result points into the shared map itself, so
// look it up again after a load or an unload instead of keeping it. No lock is taken here, which
// is why the thread test calls this only after its threads are joined.
trisk::op_class_info const* registered(std::string const& key) {
  auto& m = trisk::op_deserializer_map();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// ---- kernels of a test package ----

uint32_t add_one(MavoKernelContext*, uint32_t n_out, MavoTensor** out, uint32_t n_in, MavoTensor const* const* in) {
  // Any nonzero return is a failure status, so a wrong number of tensors shows up as a failed run
  // and not as odd output.
  if (n_out != 1 || n_in != 1) return 9;
  MavoShape s{};
  mavo_tensor_shape(&s, in[0]);
  uint32_t n = 1;
  // The element count is the product of the dimensions in use, and each element is one byte:
  // 1x1x1x5 gives 5.
  for (uint32_t i = 0; i < s.rank; ++i) n *= s.dims[i];
  auto const* a = static_cast<uint8_t const*>(mavo_tensor_raw_data(in[0]));
  auto* y = static_cast<uint8_t*>(mavo_tensor_raw_data(out[0]));
  for (uint32_t i = 0; i < n; ++i) y[i] = static_cast<uint8_t>(a[i] + 1);
  return 0;
}

// The precomputation keeps the output and input pointers and an addend; the
// kernel works from them alone.
struct Pre {
  // These are the tensor pointers themselves, not copies of the data, so what the precomputation
  // stores is of use only while the tensor objects stay where they were.
  MavoTensor* out;
  MavoTensor const* in;
  // With the 4-byte pointers this test expects, the struct is 4 + 4 + 1 bytes, padded to 12. The
  // registration test below counts on that 12.
  uint8_t addend;
};
// Shared by every kernel that uses precompute, so a test must compare the difference across its
// own run and not the total.
int g_precomputes = 0;
void precompute(MavoKernelContext*, void* data, uint32_t, MavoTensor** out, uint32_t, MavoTensor const* const* in) {
  ++g_precomputes;
  // The tensors are bound here, before the kernel runs, because add_pre is handed nothing but this
  // block and the context.
  Pre p{out[0], in[0], 5};
  std::memcpy(data, &p, sizeof p);
}
uint32_t add_pre(MavoKernelContext*, void const* data) {
  Pre p;
  std::memcpy(&p, data, sizeof p);
  MavoShape s{};
  mavo_tensor_shape(&s, p.in);
  auto const* a = static_cast<uint8_t const*>(mavo_tensor_raw_data(p.in));
  auto* y = static_cast<uint8_t*>(mavo_tensor_raw_data(p.out));
  // Only the fourth dimension is walked, which covers the whole tensor because u8() builds 1x1x1xN
  // shapes.
  for (uint32_t i = 0; i < s.dims[3]; ++i) y[i] = static_cast<uint8_t>(a[i] + p.addend);
  return 0;
}

// Writes the inputs it sees, whether it has a sync block, and its slices.
uint32_t report(MavoKernelContext* ctx, uint32_t, MavoTensor** out, uint32_t n_in, MavoTensor const* const* in) {
  // Five bytes are written whatever the output's size, so a graph that uses this kernel must give
  // it an output of at least five elements.
  auto* y = static_cast<uint8_t*>(mavo_tensor_raw_data(out[0]));
  y[0] = static_cast<uint8_t>(n_in);
  void* sync = mavo_sync_block(ctx);
  // Gives 1 only if there is a sync block and it is not the data of the last input still visible.
  // This tells a sync input that was taken off the list from one that was left on it.
  y[1] = sync != nullptr && n_in > 0 && sync != mavo_tensor_raw_data(in[n_in - 1]) ? 1 : 0;
  y[2] = static_cast<uint8_t>(mavo_num_slices(ctx));
  y[3] = static_cast<uint8_t>(mavo_slice_number(ctx));
  // 0xEE stands for "no sync block", so a test that passes a sync input must give it another first
  // byte, such as the 42 used below.
  y[4] = sync ? *static_cast<uint8_t*>(sync) : 0xEE;
  return 0;
}

uint32_t fails(MavoKernelContext*, uint32_t, MavoTensor**, uint32_t, MavoTensor const* const*) { return 77; }

// The leading 1 is the element type that mavo_tensor_type reports for a QuantUint8Tensor.
const MavoTensorSig kU8 = {1, MAVO_LAYOUT_FLAT4, MAVO_STORAGE_DIRECT, {}};
// A signature pointer has to lead to as many entries as the matching min_inputs or min_outputs, so
// the kernels with three inputs need this array and not &kU8.
const MavoTensorSig kU8x3[3] = {kU8, kU8, kU8};

// Builds a definition that passes the registration checks as it stands when fn is given: one input
// and one output, both flat bytes. Callers then change single fields. The name and the signatures
// are kept as pointers, so they must live as long as the record does.
MavoKernelDef kernel(char const* name, MavoKernelFn fn, uint8_t resources = MAVO_RESOURCES_VECTOR) {
  MavoKernelDef k{};
  k.name = name;
  k.function = fn;
  k.resources = resources;
  k.min_inputs = 1;
  k.input_signature = &kU8;
  k.min_outputs = 1;
  k.output_signature = &kU8;
  return k;
}

// Registered once for the whole program (the records must outlive it).
struct TestPackage {
  MavoKernelDef k[6];
  MavoOpDef ops[1];
  // The expectation sits in a constructor, so a failed registration is reported against whichever
  // test asks for the package first.
  TestPackage() {
    k[0] = kernel("add_one", &add_one);
    // The plain function must be null here, because a kernel that sets both kinds of function is
    // refused.
    k[1] = kernel("add_pre", nullptr);
    k[1].function_with_precomputed_data = &add_pre;
    k[1].do_precomputation_function = &precompute;
    k[1].precomputed_data_size = sizeof(Pre);
    k[2] = kernel("report_sync", &report);
    k[2].min_inputs = 3;
    k[2].input_signature = kU8x3;
    // The sync input is the last of the three and is counted in min_inputs, so the kernel itself
    // is handed two.
    k[2].sync_input = 1;
    k[3] = kernel("report_exclusive", &report, MAVO_RESOURCES_EXCLUSIVE);
    k[4] = kernel("fails", &fails);
    // The counterpart of report_sync, with the same function and the same inputs but no
    // sync_input. Any difference between their outputs comes from that one field.
    k[5] = kernel("report_plain", &report);
    k[5].min_inputs = 3;
    k[5].input_signature = kU8x3;
    // The operator's name is not part of the keys. They are made from the package name and the
    // kernel name, as in ptest::add_one.
    ops[0] = MavoOpDef{"ptest::op", 6, k, {}};
    EXPECT_EQ(mavo_register_ops_v1(1, ops, "ptest"), 0u);
  }
};
// Built on first use and never deleted, so the addresses held by the registered classes stay good
// until the process ends. Each test that needs these kernels calls this first and so does not
// depend on the order of the tests.
TestPackage& package() {
  static TestPackage* p = new TestPackage;
  return *p;
}

OpTensor u8(std::vector<uint8_t> v) {
  OpTensor t;
  t.tag = "fB";
  t.dims = {1, 1, 1, static_cast<uint32_t>(v.size())};
  t.elements = std::move(v);
  return t;
}

// The package must be registered before the graph is read, since reading looks up the op class by
// its key. out_n fixes the size of the output, and the zeros are only its description.
OpRunner::Result run_plugin(std::string const& key, std::vector<OpTensor> const& in, uint32_t out_n) {
  package();
  OpRunner runner;
  runner.variadic = true;
  return runner.run(key, in, u8(std::vector<uint8_t>(out_n, 0)));
}

// ---- registration ----

TEST(PluginRegistration, KernelsBecomeOpClassesUnderTheirQualifiedKeys) {
  package();
  for (char const* key : {"ptest::add_one", "ptest::add_pre", "ptest::report_sync", "ptest::report_exclusive"}) {
    auto const* info = registered(key);
    ASSERT_NE(info, nullptr) << key;
    EXPECT_TRUE(info->package_op) << key;
    // The package's classes share one construct function and have no destroy function. What tells
    // them apart is the size code and the record address checked below.
    EXPECT_EQ(info->fn.destroy, nullptr) << key;
    EXPECT_EQ(info->fn.construct, &trisk::mavo_make_plugin_op) << key;
  }
  // A plain kernel's op takes 44 bytes. One with a precomputation carries its data block as well,
  // here the 12 bytes of Pre, which makes 56.
  EXPECT_EQ(registered("ptest::add_one")->fn.code, trisk::make_size_align_code(44, 4));
  EXPECT_EQ(registered("ptest::add_pre")->fn.code, trisk::make_size_align_code(44 + 12, 4));
  // word2 is the address of the kernel record cut to 32 bits. The op class finds its kernel
  // through it, so a record must not be moved or freed once it is registered.
  EXPECT_EQ(registered("ptest::add_one")->fn.word2,
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&package().k[0])));
}

// A kernel name that already holds "::" becomes the key unchanged. Any other name gets the package
// name in front, so "bare" turns into pscope::bare.
TEST(PluginRegistration, NamesWithAScopeKeepItOthersTakeThePackage) {
  // Static because the registered classes keep the addresses of these records after the test has
  // returned. The same holds for the other records in these tests that register successfully.
  static MavoKernelDef k[2] = {kernel("other::scoped", &add_one), kernel("bare", &add_one)};
  static MavoOpDef op = {"op", 2, k, {}};
  EXPECT_EQ(mavo_register_ops_v1(1, &op, "pscope"), 0u);
  EXPECT_NE(registered("other::scoped"), nullptr);
  EXPECT_NE(registered("pscope::bare"), nullptr);
  EXPECT_EQ(registered("pscope::other::scoped"), nullptr);
}

// One bad operator makes the call return 4 but does not stop it: the operators before and after
// the nameless one at index 1 are both registered.
TEST(PluginRegistration, BadDefinitionsAreReportedAndTheValidOnesStillRegister) {
  zp_test::LogCapture log(0);
  static MavoKernelDef good = kernel("good_one", &add_one);
  static MavoKernelDef after = kernel("after_null", &add_one);
  static MavoOpDef ops[3] = {{"a", 1, &good, {}}, {nullptr, 1, &good, {}}, {"c", 1, &after, {}}};
  EXPECT_EQ(mavo_register_ops_v1(3, ops, "pbad"), 4u);
  EXPECT_TRUE(log.contains("missing operator name for operator in index 1"));
  EXPECT_NE(registered("pbad::good_one"), nullptr);
  EXPECT_NE(registered("pbad::after_null"), nullptr);

  // A kernel count of 2 with no array behind it has to be caught before the first kernel is read.
  static MavoOpDef no_kernels = {"nok", 2, nullptr, {}};
  EXPECT_EQ(mavo_register_ops_v1(1, &no_kernels, "pbad"), 4u);
  EXPECT_TRUE(log.contains("operator nok has non-zero 'num_kernels' but 'kernels' field is null"));
}

// Each case starts from a valid definition and breaks one thing, so the line it expects can be
// traced to a single check. A refused kernel must also leave no key behind.
TEST(PluginRegistration, EachKernelCheckHasItsLine) {
  struct Case {
    char const* what;
    MavoKernelDef k;
    char const* line;
  };
  auto both = kernel("both", &add_one);
  both.function_with_precomputed_data = &add_pre;
  auto zero = kernel("zero_size", nullptr);
  zero.function_with_precomputed_data = &add_pre;
  zero.do_precomputation_function = &precompute;
  // The size is set to 4 so that the check for a zero size stays quiet and the missing
  // precomputation is what gets reported.
  auto no_pre = kernel("no_pre", nullptr);
  no_pre.function_with_precomputed_data = &add_pre;
  no_pre.precomputed_data_size = 4;
  auto no_name = kernel(nullptr, &add_one);
  auto no_in = kernel("no_in", &add_one);
  no_in.input_signature = nullptr;
  auto no_out = kernel("no_out", &add_one);
  no_out.output_signature = nullptr;
  // Flat tensors are not reached through a block table, so indirect storage is invalid for this
  // layout. The same storage with a crouton layout is accepted at the end of the test.
  static const MavoTensorSig flat_indirect = {1, MAVO_LAYOUT_FLAT4, MAVO_STORAGE_INDIRECT, {}};
  auto indirect = kernel("indirect", &add_one);
  indirect.output_signature = &flat_indirect;
  // Element type 0 is the one the log prints as UNKNOWN.
  static const MavoTensorSig untyped = {0, MAVO_LAYOUT_FLAT4, MAVO_STORAGE_DIRECT, {}};
  auto no_type = kernel("no_type", &add_one);
  no_type.input_signature = &untyped;
  static std::vector<Case> cases = {
      {"both", both, "may not specify both 'function' and 'function_with_precomputed_data' of kernel both"},
      {"zero", zero, "Invalid 0 size precomputed data size for kernel zero_size"},
      {"no_pre", no_pre, "Missing 'do_precomputation_function' for kernel no_pre"},
      {"no_name", no_name, "missing name for kernel 0 of operator chk"},
      {"no_in", no_in, "'min_inputs' is non-zero by 'input_signature' is null' for kernel 0 of operator chk"},
      {"no_out", no_out, "'min_outputs' is non-zero by 'output_signature' is null' for kernel 0 of operator chk"},
      {"indirect", indirect, "for kernel indirect, invalid storage type: Indirect at output position 0"},
      {"no_type", no_type, "for kernel no_type, invalid element type: UNKNOWN at input position 0"},
  };
  for (auto& c : cases) {
    // A fresh capture for each case, so a line logged by an earlier case cannot satisfy this one.
    zp_test::LogCapture log(0);
    MavoOpDef op = {"chk", 1, &c.k, {}};
    EXPECT_EQ(mavo_register_ops_v1(1, &op, "pchk"), 4u) << c.what;
    EXPECT_TRUE(log.contains(c.line)) << c.what;
    // The case without a name has no key to look up, and building the string from a null pointer
    // would be undefined.
    if (c.k.name) {
      EXPECT_EQ(registered(std::string("pchk::") + c.k.name), nullptr) << c.what;
    }
  }
  // Indirect storage is for the chunked layouts.
  static const MavoTensorSig crouton_indirect = {1, MAVO_LAYOUT_CROUTON_8, MAVO_STORAGE_INDIRECT, {}};
  static MavoKernelDef ok = kernel("crouton_indirect", &add_one);
  ok.output_signature = &crouton_indirect;
  static MavoOpDef op = {"chk", 1, &ok, {}};
  EXPECT_EQ(mavo_register_ops_v1(1, &op, "pchk"), 0u);
}

// None of these oddities changes the status: the call returns 0 even though no_function ends up
// without an op class. The log is the only sign of it.
TEST(PluginRegistration, WarningsOnlyAndTheDataSizeRoundsUp) {
  zp_test::LogCapture log(1);
  static MavoKernelDef k[3];
  // This kernel has a plain function and so needs neither a data size nor a precomputation. Both
  // fields draw a warning, yet the size still counts towards the op, as its size code below shows.
  k[0] = kernel("extra_size", &add_one);
  k[0].precomputed_data_size = 6;
  k[0].do_precomputation_function = &precompute;
  k[1] = kernel("no_function", nullptr);
  k[2] = kernel("pre6", nullptr);
  k[2].function_with_precomputed_data = &add_pre;
  k[2].do_precomputation_function = &precompute;
  k[2].precomputed_data_size = 6;
  static MavoOpDef op = {"w", 3, k, {}};
  EXPECT_EQ(mavo_register_ops_v1(1, &op, "pwarn"), 0u);
  EXPECT_TRUE(log.contains("precomputed_data_size should be 0 for kernel extra_size"));
  EXPECT_TRUE(log.contains("do_precomputation_function should be null for kernel extra_size"));
  EXPECT_TRUE(log.contains("no function for no_function"));
  EXPECT_TRUE(log.contains("aligning precomputed data size to 8"));
  EXPECT_EQ(registered("pwarn::no_function"), nullptr);
  // The size 6 is rounded up to a multiple of four, which gives 8, and 44 + 8 = 52. The result is
  // the same for the kernel that uses the data and the one that does not.
  EXPECT_EQ(registered("pwarn::extra_size")->fn.code, trisk::make_size_align_code(52, 4));
  EXPECT_EQ(registered("pwarn::pre6")->fn.code, trisk::make_size_align_code(52, 4));
}

// What counts as the same kernel is the address of the record, not its name. Registering record
// first twice returns 0, while record second under the same key returns 4 and leaves the first in
// place. The refusal comes back as a status, so the caller has no exception to handle.
TEST(PluginRegistration, AnotherKernelUnderARegisteredKeyIsRefusedNotThrownIntoThePackage) {
  zp_test::LogCapture log(0);
  static MavoKernelDef first = kernel("dup", &add_one);
  static MavoKernelDef second = kernel("dup", &fails);
  static MavoOpDef a = {"a", 1, &first, {}};
  static MavoOpDef b = {"b", 1, &second, {}};
  EXPECT_EQ(mavo_register_ops_v1(1, &a, "pdup"), 0u);
  EXPECT_EQ(mavo_register_ops_v1(1, &a, "pdup"), 0u);  // the same kernel again is accepted
  EXPECT_EQ(mavo_register_ops_v1(1, &b, "pdup"), 4u);
  EXPECT_EQ(registered("pdup::dup")->fn.word2, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&first)));
}

// Calls the flag computation directly, so nothing is registered and the record may live on the
// stack.
TEST(PluginRegistration, OpFlagsFollowTheResources) {
  struct Case {
    uint8_t resources, flags;
    uint32_t want;
  };
  // A single resource bit gives its value doubled, so 2, 4 and 8 become 0x4, 0x8 and 0x10, and a
  // kernel flag of 1 adds 0x400000. Resources 15 gives the three bits together, 0x1C, plus
  // 0x8000000, and there the kernel flag makes no difference. The other values tried, 3 and 0,
  // give 0 and a log line.
  for (Case c : std::vector<Case>{{2, 0, 0x4}, {4, 0, 0x8}, {8, 0, 0x10}, {2, 1, 0x400004}, {4, 1, 0x400008},
                                  {8, 1, 0x400010}, {15, 1, 0x800001C}, {15, 0, 0x800001C}, {3, 0, 0}, {0, 1, 0}}) {
    zp_test::LogCapture log(0);
    MavoKernelDef k = kernel("flagged", &add_one, c.resources);
    k.flags = c.flags;
    EXPECT_EQ(trisk::mavo_op_flags(k, "pflags::flagged"), c.want) << int(c.resources) << " " << int(c.flags);
    if (c.want == 0) {
      EXPECT_TRUE(log.contains("invalid resource flag 0x" + std::to_string(c.resources) + " pflags::flagged"));
    }
  }
}

// ---- graphs ----

TEST(PluginGraph, APlainKernelRunsThroughTheInterface) {
  // 254 and 255 sit on either side of the wrap: 254 + 1 still fits in a byte, while 255 + 1 comes
  // out as 0.
  auto r = run_plugin("ptest::add_one", {u8({0, 1, 254, 255, 7})}, 5);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, (std::vector<uint8_t>{1, 2, 255, 0, 8}));
}

TEST(PluginGraph, ThePrecomputationRunsOnceAtCompileAndTheKernelWorksFromItsData) {
  package();
  // Read before the graph is built, because the precomputation is expected to run during the build
  // and not at the first execution.
  const int before = g_precomputes;
  auto r = run_plugin("ptest::add_pre", {u8({10, 20, 30})}, 3);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, (std::vector<uint8_t>{15, 25, 35}));
  // One call for the whole life of the graph, and yet the output holds each input plus 5, so the
  // kernel must have worked from the stored block.
  EXPECT_EQ(g_precomputes - before, 1);
}

TEST(PluginGraph, TheSyncInputIsTakenOffTheInputsAndBecomesTheSyncBlock) {
  auto r = run_plugin("ptest::report_sync", {u8({1}), u8({2}), u8({42})}, 5);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements[0], 2);   // the kernel sees two inputs
  EXPECT_EQ(r.elements[1], 1);   // a sync block, not one of them
  EXPECT_EQ(r.elements[4], 42);  // the third input's data
  // The control run: the same function sees all three inputs, finds no sync block and writes its
  // 0xEE marker.
  auto plain = run_plugin("ptest::report_plain", {u8({1}), u8({2}), u8({42})}, 5);
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.elements[0], 3);
  EXPECT_EQ(plain.elements[4], 0xEE);
}

TEST(PluginGraph, AnExclusiveKernelSeesTheThreadsOfItsClass) {
  auto r = run_plugin("ptest::report_exclusive", {u8({1})}, 5);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  // The slice count and the slice number come from the context of the thread that runs the kernel,
  // so with one thread the count is 1 and the number is 0.
  EXPECT_EQ(r.elements[2], 1);  // the main thread alone in a graph without workers
  EXPECT_EQ(r.elements[3], 0);
}

TEST(PluginGraph, AKernelStatusIsTheOpsStatus) {
  // The graph loads without trouble, since nothing before execution can know that the kernel will
  // return 77. The test asks only for a nonzero status, not for that number.
  auto r = run_plugin("ptest::fails", {u8({1})}, 1);
  ASSERT_EQ(r.load, 0);
  EXPECT_NE(r.status, 0);
}

TEST(PluginGraph, SyncZeroIsRegisteredAtLoadAndClearsItsOutput) {
  // The built-in ops are registered explicitly, so the test does not rely on an earlier one having
  // done so.
  trisk::register_builtin_ops();
  auto const* info = registered("q::sync_zero");
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->package_op);
  // Turns word2 back into the record's address, which works because pointers fit in 32 bits here.
  // The kernel can then be called directly, without a graph.
  auto const* k = reinterpret_cast<MavoKernelDef const*>(static_cast<uintptr_t>(info->fn.word2));
  EXPECT_EQ(k->resources, MAVO_RESOURCES_VECTOR);
  EXPECT_EQ(k->min_inputs, 0u);
  ASSERT_EQ(k->min_outputs, 1u);
  EXPECT_EQ(k->output_signature[0].element_type, 1u);
  EXPECT_EQ(k->output_signature[0].layout, uint32_t{MAVO_LAYOUT_FLAT4});
  Tensors ts;
  // A thread word of 1 means one slice, and this is slice number 0. The null pointers leave the
  // context without a graph and without a sync block.
  MavoKernelContext ctx{nullptr, 1, nullptr};
  // The first N bytes, N the fourth dimension; the rest keeps its bytes.
  for (auto dims : {std::vector<uint32_t>{1, 1, 1, 64}, std::vector<uint32_t>{2, 1, 3, 8}}) {
    auto& t = ts.make<QuantUint8Tensor>(dims);
    // Only the last dimension decides how much is cleared. For 2x1x3x8 there are 48 elements but n
    // is 8, so bytes 0 to 7 become zero and the others keep 0xAB.
    const unsigned all = dims[0] * dims[1] * dims[2] * dims[3], n = dims[3];
    std::memset(t.raw_data(), 0xAB, all + 8);
    MavoTensor* out = &t;
    EXPECT_EQ(k->function(&ctx, 1, &out, 0, nullptr), 0u);
    auto const* b = static_cast<uint8_t const*>(t.raw_data());
    for (unsigned i = 0; i < all + 8; ++i) ASSERT_EQ(b[i], i < n ? 0 : 0xAB) << i;
  }
  // A null output tensor is answered with status 1 and is not written to.
  MavoTensor* none = nullptr;
  EXPECT_EQ(k->function(&ctx, 1, &none, 0, nullptr), 1u);
  // And in a graph of its own.
  OpRunner runner;
  runner.variadic = true;
  auto r = runner.run("q::sync_zero", {}, u8(std::vector<uint8_t>(16, 0)));
  ASSERT_EQ(r.load, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, std::vector<uint8_t>(16, 0));
}

// In a graph, over an area an earlier op filled: a 2x3x1x64 output loses its
// first 64 bytes only.
TEST(PluginGraph, SyncZeroClearsTheFourthDimensionsBytesOfAFilledArea) {
  trisk::register_builtin_ops();
  OpRunner runner;
  OpTensor fill;
  fill.tag = "fB";
  fill.dims = {2, 3, 1, 64};
  fill.elements.assign(fill.count(), 0x5A);
  // The fill is a constant of the graph, which the copy op then writes into the area that is to be
  // partly cleared.
  fill.constant = true;
  OpTensor out;
  out.tag = "fB";
  out.dims = {2, 3, 1, 64};
  ChainOp copy{"NullRequant@fB*2", {0}, out};
  ChainOp zero{"q::sync_zero", {}, out};
  zero.variadic = true;
  // The zeroing op has no inputs, so nothing else ties it to the copy. This places its output over
  // the output of op 0 in the chain, and the bytes that it leaves alone are then the copied 0x5A.
  zero.area_of = 0;
  auto r = runner.run_chain({fill}, {copy, zero});
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  // 2 * 3 * 64 makes 384 bytes. The first 64 are expected to be zero, and the other 320 must still
  // be 0x5A.
  std::vector<uint8_t> want(2 * 3 * 64, 0x5A);
  std::fill(want.begin(), want.begin() + 64, 0);
  EXPECT_EQ(r.elements, want);
}

// ---- tensor queries ----

TEST(PluginQueries, ShapesLayoutsAndQuantizationOfRealTensors) {
  Tensors ts;
  auto& flat = ts.make<QuantUint8Tensor>({2, 3, 4, 5}, 7, 0.5f);
  auto& crouton = ts.make<QUint8CroutonTensor>({1, 9, 8, 40}, 3, 0.25f);
  auto& c16 = ts.make<QUint16CroutonTensor>({1, 8, 4, 32});
  MavoShape s{};
  mavo_tensor_shape(&s, &flat);
  EXPECT_EQ(s.rank, 4u);
  // The shape has room for eight dimensions, and the four beyond the rank must read as zero.
  EXPECT_EQ((std::vector<uint32_t>(s.dims, s.dims + 8)), (std::vector<uint32_t>{2, 3, 4, 5, 0, 0, 0, 0}));
  EXPECT_EQ(mavo_tensor_layout(&flat), uint32_t{MAVO_LAYOUT_FLAT4});
  EXPECT_EQ(mavo_tensor_layout(&crouton), uint32_t{MAVO_LAYOUT_CROUTON_8});
  EXPECT_EQ(mavo_tensor_layout(&c16), uint32_t{MAVO_LAYOUT_CROUTON_16});
  EXPECT_EQ(mavo_tensor_type(&flat), 1u);
  const MavoQuantParams q = mavo_tensor_quant_parameters(&crouton);
  EXPECT_EQ(q.zero_offset, 3);
  EXPECT_EQ(q.step, 0.25f);
  mavo_tensor_padded_shape(&s, &crouton);
  EXPECT_EQ(s.rank, 4u);
  // Each dimension is rounded up to a whole number of chunks of 1x8x8x32: 9 becomes 16, 8 stays 8
  // and 40 becomes 64.
  EXPECT_EQ((std::vector<uint32_t>(s.dims, s.dims + 4)), (std::vector<uint32_t>{1, 16, 8, 64}));
  mavo_tensor_padding(&s, &flat);
  EXPECT_EQ(s.rank, 4u);
  EXPECT_EQ(s.dims[1], 0u);
  mavo_tensor_block_shape(&s, &crouton);
  EXPECT_EQ((std::vector<uint32_t>(s.dims, s.dims + 4)), (std::vector<uint32_t>{1, 8, 8, 32}));
  mavo_tensor_block_shape(&s, &c16);
  EXPECT_EQ((std::vector<uint32_t>(s.dims, s.dims + 4)), (std::vector<uint32_t>{1, 8, 2, 32}));
  mavo_tensor_block_shape(&s, &flat);
  // A flat tensor has no blocks, which is answered with rank 0. The rank 0xFFFFFFFF is kept for a
  // null tensor.
  EXPECT_EQ(s.rank, 0u);
  EXPECT_EQ(mavo_tensor_is_indirect(&crouton), 1u);
  EXPECT_EQ(mavo_tensor_is_indirect(&flat), 0u);
  EXPECT_EQ(mavo_tensor_block_table_length(&crouton), crouton.blocktab_len());
  // The query hands out the tensor's own table and not a copy, so the pointers must be identical.
  EXPECT_EQ(mavo_tensor_block_table(&crouton), crouton.blocktab_ptr());
  EXPECT_EQ(mavo_tensor_placement(&flat), 0u);
  auto& tcm = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 4});
  EXPECT_EQ(mavo_tensor_placement(&tcm), 1u);
  auto& six = ts.make<Int32Tensor_6D>({1, 1, 1, 1, 1});
  EXPECT_EQ(mavo_tensor_layout(&six), uint32_t{MAVO_LAYOUT_NONE});
}

TEST(PluginQueries, ElementsAreReadRawAndWrittenByTheirTruncations) {
  Tensors ts;
  auto& a = ts.make<QuantUint8Tensor>({1, 1, 2, 3}, 100, 2.0f);
  at(a, 0, 0, 1, 2) = 200;
  EXPECT_EQ(mavo_tensor_get(&a, 4, 0u, 0u, 1u, 2u), 200.0f);  // raw, not dequantized
  // Errors come back as quiet NaNs whose low bits give the cause. 1 is a null tensor, 2 is a wrong
  // number of indices or an index past its dimension, and 4 is an element type that cannot be
  // read, here bfloat16.
  EXPECT_EQ(bits_of(mavo_tensor_get(&a, 3, 0u, 0u, 1u)), 0x7FC00002u);
  EXPECT_EQ(bits_of(mavo_tensor_get(&a, 4, 0u, 0u, 2u, 0u)), 0x7FC00002u);
  EXPECT_EQ(bits_of(mavo_tensor_get(nullptr, 4, 0u, 0u, 0u, 0u)), 0x7FC00001u);
  mavo_tensor_set(&a, 4, 0u, 0u, 0u, 1u, 300.0);
  // The value is cut to its low byte and not clamped: 300 - 256 = 44, where clamping would store
  // 255.
  EXPECT_EQ(at(a, 0, 0, 0, 1), 44);
  auto& s8 = ts.make<QuantInt8Tensor>({1, 1, 1, 2});
  mavo_tensor_set(&s8, 4, 0u, 0u, 0u, 0u, -1.5);
  // The fraction is dropped towards zero first, so -1.5 becomes -1, which is stored as 0xFF.
  EXPECT_EQ(static_cast<uint8_t>(at(s8, 0, 0, 0, 0)), 0xFF);
  auto& h = ts.make<PlainFloat16Tensor>({1, 1, 1, 2});
  // The bytes are in little-endian order, so they form 0x3C00, which is 1.0 as a half float.
  std::memcpy(h.raw_data(), "\x00\x3C", 2);
  EXPECT_EQ(mavo_tensor_get(&h, 4, 0u, 0u, 0u, 0u), 1.0f);
  mavo_tensor_set(&h, 4, 0u, 0u, 0u, 1u, 1.0 + 1.0 / 2048);  // a tie: to even
  uint16_t hb;
  std::memcpy(&hb, static_cast<uint8_t*>(h.raw_data()) + 2, 2);
  // Half floats just above 1 are 1/1024 apart, so 1 + 1/2048 lies exactly between 0x3C00 and
  // 0x3C01. The tie goes to the one with an even last bit.
  EXPECT_EQ(hb, 0x3C00);
  auto& bf = ts.make<PlainBFloat16Tensor>({1, 1, 1, 1});
  EXPECT_EQ(bits_of(mavo_tensor_get(&bf, 4, 0u, 0u, 0u, 0u)), 0x7FC00004u);
  auto& f = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  mavo_tensor_set(&f, 4, 0u, 0u, 0u, 0u, 0.1);
  EXPECT_EQ(mavo_tensor_get(&f, 4, 0u, 0u, 0u, 0u), 0.1f);
  auto& i32 = ts.make<Int32Tensor>({1, 1, 1, 1});
  mavo_tensor_set(&i32, 4, 0u, 0u, 0u, 0u, -7.9);
  // -7.9 becomes -7 because the conversion truncates. Rounding down or to the nearest would both
  // give -8.
  EXPECT_EQ(at(i32, 0, 0, 0, 0), -7);
}

TEST(PluginQueries, EveryQueryAnswersANullTensor) {
  MavoShape s{};
  for (auto fn : {&mavo_tensor_shape, &mavo_tensor_padded_shape, &mavo_tensor_padding, &mavo_tensor_block_shape}) {
    // Filled with a pattern first, so the zeros checked below must have been written by the query
    // and cannot be left over from the initialisation or the previous function.
    std::memset(&s, 0x55, sizeof s);
    fn(&s, nullptr);
    EXPECT_EQ(s.rank, 0xFFFFFFFFu);
    for (uint32_t d : s.dims) EXPECT_EQ(d, 0u);
  }
  EXPECT_EQ(mavo_tensor_layout(nullptr), 0x7FFFFFFFu);
  EXPECT_EQ(mavo_tensor_type(nullptr), 241u);
  EXPECT_EQ(mavo_tensor_quant_parameters(nullptr).zero_offset, 0x7FFFFFFF);
  EXPECT_EQ(mavo_tensor_raw_data(nullptr), nullptr);
  EXPECT_EQ(mavo_tensor_placement(nullptr), 0x7FFFFFFFu);
  EXPECT_EQ(mavo_tensor_is_indirect(nullptr), 0u);
  EXPECT_EQ(mavo_tensor_block_table(nullptr), nullptr);
  EXPECT_EQ(mavo_tensor_block_table_length(nullptr), 0u);
  mavo_tensor_set(nullptr, 4, 0u, 0u, 0u, 0u, 1.0);  // no effect, no crash
}

TEST(PluginQueries, TheContextWord) {
  // The word packs three fields: the slice count in the low bits, the resource class in bits 14
  // and 15, and the slice number from bit 16 up. Here they are 7, 2 and 5.
  MavoKernelContext ctx{nullptr, (5u << 16) | (2u << 14) | 7u, nullptr};
  EXPECT_EQ(mavo_num_slices(&ctx), 7u);
  EXPECT_EQ(mavo_slice_number(&ctx), 5u);
  EXPECT_EQ(mavo_thread_resources(&ctx), 4u);
  // Indexed by the resource class, giving the resource bit that the query should return. Class 2
  // is checked just above, and class 0 stands for no resource.
  const uint32_t bits[4] = {0, 2, 4, 8};
  for (uint32_t c : {0u, 1u, 3u}) {
    ctx.thread_word = c << 14;
    EXPECT_EQ(mavo_thread_resources(&ctx), bits[c]);
  }
  EXPECT_EQ(mavo_srm_context(&ctx), 0u);  // no graph
}

// ---- layouts, types and the fixed answers ----

TEST(PluginInterface, ChunkedLayoutsAndTheirSizeLimits) {
  struct Case {
    uint32_t code, rank, n;
    std::vector<uint16_t> entries;
  };
  // An entry keeps the axis in its low byte and the chunk size in its high byte, so e(3, 32) is
  // 0x2003. A chunk of 0 marks the entries that come first and step over whole chunks.
  auto e = [](unsigned axis, unsigned chunk) { return static_cast<uint16_t>(axis | chunk << 8); };
  const std::vector<Case> cases = {
      {2, 4, 4, {e(0, 0), e(1, 0), e(2, 0), e(3, 0)}},
      {3, 5, 5, {e(0, 0), e(1, 0), e(2, 0), e(3, 0), e(4, 0)}},
      {4, 6, 6, {e(0, 0), e(1, 0), e(2, 0), e(3, 0), e(4, 0), e(5, 0)}},
      {6, 4, 4, {e(0, 0), e(3, 0), e(2, 0), e(1, 0)}},
      {7, 4, 6, {e(0, 0), e(1, 0), e(3, 0), e(2, 0), e(2, 4), e(3, 32)}},
      {8, 4, 9, {e(0, 0), e(1, 0), e(3, 0), e(2, 0), e(0, 8), e(1, 4), e(2, 16), e(3, 32), e(2, 2)}},
      {9, 4, 7, {e(0, 0), e(1, 0), e(2, 0), e(3, 0), e(1, 8), e(2, 8), e(3, 32)}},
      {10, 4, 8, {e(0, 0), e(1, 0), e(2, 0), e(3, 0), e(1, 8), e(2, 2), e(3, 32), e(2, 2)}},
      {11, 4, 7, {e(0, 0), e(1, 0), e(2, 0), e(3, 0), e(1, 8), e(2, 2), e(3, 32)}},
      {12, 4, 8, {e(0, 0), e(1, 0), e(2, 0), e(3, 0), e(1, 8), e(2, 2), e(3, 32), e(2, 4)}},
      {13, 4, 9, {e(0, 0), e(1, 0), e(2, 0), e(3, 0), e(1, 4), e(2, 4), e(3, 32), e(1, 2), e(2, 2)}},
      {14, 4, 7, {e(0, 0), e(1, 0), e(2, 0), e(3, 0), e(1, 2), e(2, 32), e(3, 32)}},
      {15, 4, 7, {e(0, 0), e(1, 0), e(2, 0), e(3, 0), e(1, 2), e(2, 8), e(3, 32)}},
      {16, 4, 8, {e(0, 0), e(1, 0), e(2, 0), e(3, 0), e(2, 16), e(3, 32), e(1, 2), e(2, 2)}},
  };
  for (auto const& c : cases) {
    alignas(4) uint8_t buf[64];
    std::memset(buf, 0x5A, sizeof buf);
    // The header takes 12 bytes and each entry two. Code 9 has 7 entries and so needs 12 + 14 = 26
    // bytes, the limit tried again at the end of the test.
    const uint32_t need = 12 + 2 * c.n;
    EXPECT_EQ(mavo_chunked_layout(c.code, reinterpret_cast<MavoChunkedLayout*>(buf), need - 1), 2u) << c.code;
    // A buffer that is one byte short must be left wholly untouched, not filled as far as it goes.
    for (uint8_t b : buf) ASSERT_EQ(b, 0x5A) << c.code;
    ASSERT_EQ(mavo_chunked_layout(c.code, reinterpret_cast<MavoChunkedLayout*>(buf), need), 0u) << c.code;
    auto const* l = reinterpret_cast<MavoChunkedLayout const*>(buf);
    EXPECT_EQ(l->rank, c.rank) << c.code;
    EXPECT_EQ(l->n, c.n) << c.code;
    EXPECT_EQ(std::vector<uint16_t>(l->entry, l->entry + l->n), c.entries) << c.code;
  }
  alignas(4) uint8_t buf[64];
  // Codes without a chunked layout return 1 even though the buffer is large enough, which keeps
  // them apart from the 2 for lack of room.
  for (uint32_t code : {0u, 1u, 5u, 17u, 0xFFFFFFFFu})
    EXPECT_EQ(mavo_chunked_layout(code, reinterpret_cast<MavoChunkedLayout*>(buf), sizeof buf), 1u) << code;
  EXPECT_EQ(mavo_chunked_layout(9, reinterpret_cast<MavoChunkedLayout*>(buf), 25), 2u);
  EXPECT_EQ(mavo_chunked_layout(9, reinterpret_cast<MavoChunkedLayout*>(buf), 26), 0u);
}

TEST(PluginInterface, ElementTypeSizes) {
  // Indexed by element type and given in bytes. Zero is the answer for a type without a size, and
  // 240, far outside the table, gets it too.
  const uint32_t want[13] = {0, 1, 2, 2, 4, 4, 4, 1, 2, 8, 0, 0, 0};
  for (uint32_t t = 0; t < 13; ++t) EXPECT_EQ(mavo_element_type_size(t), want[t]) << t;
  EXPECT_EQ(mavo_element_type_size(240), 0u);
}

// These exports exist so that a package that refers to them can be linked, but they carry no
// graph. Pointers are null, counts are zero, and the two error queries say 1, so a caller that
// checks for errors sees one.
TEST(PluginInterface, TheGraphBuildingHalfAnswersNothing) {
  EXPECT_EQ(mavo_op_name(1, 2), nullptr);
  EXPECT_EQ(mavo_op_constant_data(), nullptr);
  EXPECT_EQ(mavo_op_create_constant(), nullptr);
  EXPECT_EQ(mavo_op_create(), nullptr);
  EXPECT_EQ(mavo_output_error_description(), nullptr);
  EXPECT_EQ(mavo_op_producer_for(), nullptr);
  EXPECT_EQ(mavo_op_create_multi_output(), nullptr);
  EXPECT_EQ(mavo_op_create_error(), nullptr);
  EXPECT_EQ(mavo_op_error_description(), nullptr);
  EXPECT_EQ(mavo_op_num_inputs(), 0u);
  EXPECT_EQ(mavo_op_num_outputs(), 0u);
  EXPECT_EQ(mavo_op_is_constant(), 0u);
  EXPECT_EQ(mavo_option_int(), 0u);
  EXPECT_EQ(mavo_op_num_uses(), 0u);
  EXPECT_EQ(mavo_op_id(), 0u);
  EXPECT_EQ(mavo_op_is_error(), 1u);
  EXPECT_EQ(mavo_output_is_error(), 1u);
  for (auto fn : {&mavo_op_input, &mavo_op_slice, &mavo_op_create_shape, &mavo_op_concat}) {
    const MavoOutputRef r = fn();
    EXPECT_EQ(r.op, 0u);
    EXPECT_EQ(r.output_index, 0xFFFFFFFFu);
  }
  MavoOutputDef d;
  // The pattern makes sure that the fields compared below are really written by the call. Apart
  // from the shape, they carry the same values that the tensor queries give for a null tensor.
  std::memset(&d, 0x11, sizeof d);
  mavo_op_output(&d, 3);
  EXPECT_EQ(d.element_type, 241u);
  EXPECT_EQ(d.zero_offset, 0x7FFFFFFF);
  EXPECT_EQ(d.step, mavo_tensor_quant_parameters(nullptr).step);
  EXPECT_EQ(d.shape.rank, 0xFFFFFFFFu);
}

// ---- packages loaded by the registry ----

std::string mavo_pkg(char const* name) { return std::string(MAVO_PKG_DIR) + "/mavo_pkg_" + name + ".so"; }

// RTLD_NOLOAD loads nothing and only succeeds if the library is already in the process. Success
// still adds a reference, so without the dlclose the probe itself would keep the library open.
bool library_open(std::string const& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Queues all the paths and then loads them in one call, so several packages succeed or fail
// together. The result holds the names the packages give themselves, not their paths, and is empty
// on failure.
std::optional<std::vector<std::string>> load(std::vector<std::string> const& paths) {
  auto& registry = trisk::get_op_package_registry();
  for (auto const& p : paths) registry.add_pending_path(p);
  return registry.load_package();
}

TEST(PluginPackage, LoadsFromAPathRegistersItsKernelsAndRunsThemInGraphs) {
  auto names = load({mavo_pkg("a")});
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"mavo.a"});
  for (char const* k : {"mavo.a::inc", "mavo.a::scaled", "mavo.a::all_units", "mavo.a::synced"})
    EXPECT_NE(registered(k), nullptr) << k;
  auto trace = trisk::get_op_package_registry().get_trace_info();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].name, "mavo.a");
  EXPECT_EQ(trace[0].init_address, 0u);  // a plug-in package has no op_pkg_init
  {
    // The runner lives only inside these braces. Its graphs are gone when the block ends, and that
    // is what allows the unload after it to succeed where the one inside is refused.
    OpRunner runner;
    runner.variadic = true;
    auto r = runner.run("mavo.a::inc", {u8({1, 2, 255})}, u8({0, 0, 0}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, (std::vector<uint8_t>{2, 3, 0}));
    r = runner.run("mavo.a::scaled", {u8({1, 2, 100})}, u8({0, 0, 0}));
    ASSERT_EQ(r.status, 0);
    // Each byte is multiplied by 3 and keeps its low eight bits: 100 * 3 = 300, and 300 - 256 =
    // 44.
    EXPECT_EQ(r.elements, (std::vector<uint8_t>{3, 6, 44}));
    r = runner.run("mavo.a::synced", {u8({1}), u8({77})}, u8({0, 0}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, (std::vector<uint8_t>{1, 77}));
    r = runner.run("mavo.a::all_units", {u8({1})}, u8({9, 9}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, (std::vector<uint8_t>{1, 0}));
    // Its graphs still hold the package's ops: it stays.
    zp_test::LogCapture log(0);
    EXPECT_FALSE(trisk::get_op_package_registry().unload_package("mavo.a"));
    EXPECT_TRUE(log.contains("Unable to unload package mavo.a: a loaded graph holds one of its ops"));
    EXPECT_NE(registered("mavo.a::inc"), nullptr);
  }
  EXPECT_TRUE(trisk::get_op_package_registry().unload_package("mavo.a"));
  EXPECT_EQ(registered("mavo.a::inc"), nullptr);
  // Dropping the op classes is not enough: the library itself must have left the process as well.
  EXPECT_FALSE(library_open(mavo_pkg("a")));
}

TEST(PluginPackage, UnloadingOnePackageLeavesTheOthersOps) {
  ASSERT_TRUE(load({mavo_pkg("a"), mavo_pkg("b")}));
  auto& registry = trisk::get_op_package_registry();
  EXPECT_EQ(registry.size(), 2u);
  // Both packages came in with the same load call, yet they can be unloaded one at a time.
  EXPECT_TRUE(registry.unload_package("mavo.a"));
  EXPECT_EQ(registered("mavo.a::inc"), nullptr);
  EXPECT_NE(registered("mavo.b::inc"), nullptr);
  package();
  EXPECT_NE(registered("ptest::add_one"), nullptr);  // registered by no package
  {
    OpRunner runner;
    runner.variadic = true;
    auto r = runner.run("mavo.b::inc", {u8({4})}, u8({0}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, std::vector<uint8_t>{5});
  }
  // Loading it again registers its kernels again.
  auto again = load({mavo_pkg("a")});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::vector<std::string>{"mavo.a"});
  EXPECT_NE(registered("mavo.a::inc"), nullptr);
  EXPECT_TRUE(registry.unload_package("mavo.a"));
  EXPECT_TRUE(registry.unload_package("mavo.b"));
  // The registry is shared by the whole process, and other tests here expect exact sizes, so each
  // test has to leave it empty.
  EXPECT_EQ(registry.size(), 0u);
}

TEST(PluginPackage, AFailedLoadOfSeveralPathsChangesNothing) {
  zp_test::LogCapture log(0);
  // The good path comes first, so the load must undo whatever it did for that package once the
  // second path fails. The checks below look at the registry, the op classes and the library in
  // turn.
  EXPECT_FALSE(load({mavo_pkg("a"), "/no/such/mavo_pkg.so"}));
  EXPECT_TRUE(log.contains("Unable to load op pkg /no/such/mavo_pkg.so"));
  EXPECT_EQ(trisk::get_op_package_registry().size(), 0u);
  EXPECT_EQ(registered("mavo.a::inc"), nullptr);
  EXPECT_FALSE(library_open(mavo_pkg("a")));
  // A later load works from a clean state.
  ASSERT_TRUE(load({mavo_pkg("a")}));
  // This also shows that the failed call emptied the queue: had the bad path still been pending,
  // this load would have failed as well.
  EXPECT_NE(registered("mavo.a::inc"), nullptr);
  EXPECT_TRUE(trisk::get_op_package_registry().unload_package("mavo.a"));
}

TEST(PluginPackage, LoadsFromAMemoryImageAndASecondLoadIsTheSamePackage) {
  std::ifstream f(mavo_pkg("b"), std::ios::binary);
  std::vector<char> image{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(image.empty());
  auto& registry = trisk::get_op_package_registry();
  auto names = registry.load_package_from_buffer(image.data(), image.size());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"mavo.b"});
  EXPECT_NE(registered("mavo.b::inc"), nullptr);
  auto trace = registry.get_trace_info();
  ASSERT_EQ(trace.size(), 1u);
  // A package loaded from memory has no file path, so the registry makes one up. Finding the text
  // at position 0 means that the path starts with it.
  EXPECT_EQ(trace[0].path.rfind("<op_pkg_buffer@", 0), 0u);
  {
    OpRunner runner;
    runner.variadic = true;
    auto r = runner.run("mavo.b::inc", {u8({40})}, u8({0}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, std::vector<uint8_t>{41});
  }
  // The same name from a file: reported again, one entry, the first copy's kernels.
  auto again = load({mavo_pkg("b")});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::vector<std::string>{"mavo.b"});
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_NE(registered("mavo.b::inc"), nullptr);
  // The second load added no entry and needs no unload of its own: this one call removes the
  // package and its op classes.
  EXPECT_TRUE(registry.unload_package("mavo.b"));
  EXPECT_EQ(registered("mavo.b::inc"), nullptr);
}

TEST(PluginPackageThreads, TwoThreadsLoadAndUnloadWhileAGraphRunsAThirdPackagesOp) {
  package();
  std::ifstream f(mavo_pkg("b"), std::ios::binary);
  std::vector<char> image{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(image.empty());
  OpRunner runner;
  // The graph is read before the threads start: reading a graph looks up the
  // op classes, which the loads change.
  std::vector<uint8_t> blob = write_op_graph("ptest::add_one", {u8({1, 2, 3})}, u8({0, 0, 0}), true);
  OrmandNNGraph* graph = nullptr;
  ASSERT_EQ(ormand_nn_deserialize_graph(runner.env(), &graph, 0, blob.data(), uint32_t(blob.size()), nullptr, 0,
                                        nullptr, 0),
            0);
  // The environment variable allows longer runs without a rebuild. The main thread runs the graph
  // four times per round, 80 times by default.
  const int rounds = std::getenv("ZP_THREAD_ROUNDS") ? std::atoi(std::getenv("ZP_THREAD_ROUNDS")) : 20;
  auto& registry = trisk::get_op_package_registry();
  // Each thread handles a package of its own, so neither can unload what the other has just
  // loaded. Only this one uses the queue of pending paths, so its load picks up nothing but its
  // own path.
  std::thread from_file([&] {
    for (int i = 0; i < rounds; ++i) {
      registry.add_pending_path(mavo_pkg("a"));
      EXPECT_TRUE(registry.load_package());
      EXPECT_TRUE(registry.unload_package("mavo.a"));
    }
  });
  std::thread from_image([&] {
    for (int i = 0; i < rounds; ++i) {
      EXPECT_TRUE(registry.load_package_from_buffer(image.data(), image.size()));
      EXPECT_TRUE(registry.unload_package("mavo.b"));
    }
  });
  std::vector<uint8_t> in = {1, 2, 3}, out(2048, 0);
  for (int i = 0; i < 4 * rounds; ++i) {
    ormand_nn_tensordef a{}, y{};
    a.rank = 4;
    a.data = in.data();
    a.dataLen = uint32_t(in.size());
    y.data = out.data();
    y.dataLen = uint32_t(out.size());
    // The graph's op comes from ptest, which no package in the registry owns. The loads and
    // unloads on the other threads must neither disturb it nor be held back by it.
    ASSERT_EQ(ormand_nn_execute(runner.env(), graph, &a, 1, &y, 1), 0);
    // The inputs 1 and 3 must come out as 2 and 4 on every pass, whatever the registry is doing at
    // that moment.
    ASSERT_EQ(out[0], 2);
    ASSERT_EQ(out[2], 4);
  }
  // Both threads have to finish before the final checks, since those read the op class map that
  // the threads change.
  from_file.join();
  from_image.join();
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(registered("mavo.a::inc"), nullptr);
  EXPECT_EQ(registered("mavo.b::inc"), nullptr);
}

}  // namespace
}  // namespace plugin_op_test
}  // namespace ops_int_test
