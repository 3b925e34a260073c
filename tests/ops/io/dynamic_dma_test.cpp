// Run-time-addressed copies: the registration table, every row run from its
// signature in a serialized graph, and direct calls on a graph whose bundle
// table points into test buffers, with the descriptors the DMA stand-in
// started, the cache maintenance asked for and the log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/graph/ops/graph_handle.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/serial/class_registry.h"
#include "platform/test_mem.h"
#include "tests/ops/common/dma_settled.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/ops/common/op_flags.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

template <class OutType, class TtypeC, class Intype, bool PUREDATA, bool block_on_dma>
GraphStatus dynamic_dma_impl(OutType& out, TtypeC const& row_cond, TtypeC const& col_cond,
                             TensorSclrDT<DType::Int32> const& offset, Intype const& source, Zunt::gX graph);
// The predicate form adds one tensor before the graph argument. These are declarations without
// bodies, so a combination of template arguments links only where it has been explicitly
// instantiated with this exact signature.
template <class OutType, class TtypeC, class Intype, bool PUREDATA, bool block_on_dma>
GraphStatus dynamic_dma_pred_impl(OutType& out, TtypeC const& row_cond, TtypeC const& col_cond,
                                  TensorSclrDT<DType::Int32> const& offset, Intype const& source,
                                  Tensor const& predicate, Zunt::gX graph);

namespace ops_int_test {
namespace dynamic_dma_test {
namespace {

// VTCM and DDR codes of the source types, in registration order.
const std::vector<std::pair<std::string, std::string>> kTypes = {
    {"Xwb", "xwb"}, {"Xpb", "xpb"}, {"Xsb", "xsb"}, {"Fe", "fe"},     {"Ff", "ff"},     {"Fg", "fg"},
    {"Fw", "fw"},   {"Xpe", "xpe"}, {"Fi", "fi"},   {"Fs", "fs"},     {"FB", "fB"},     {"Fb", "fb"},
    {"FH", "fH"},   {"Fh", "fh"},   {"Fl", "fl"},   {"Ce", "ce"},     {"Cg", "cg"},     {"Ft", "ft"},
    {"Ct", "ct"},   {"CB", "cB"},   {"C4#B", "c4#B"}, {"C#B", "c#B"}, {"WB", "wB"},     {"W#B", "w#B"},
    {"Cb", "cb"},   {"CH", "cH"},   {"A;4H", "a;4H"}, {"A;8H", "a;8H"}, {"Ch", "ch"},   {"Cs", "cs"},
    {"Ws", "ws"},   {"Ci", "ci"}};

// DERIVED from the kernels' operand types, in the record's order.
std::vector<std::pair<std::string, uint32_t>> wanted_records() {
  // Order matters because the test compares whole vectors. The plain and blocking rows alternate
  // per type, then come all predicate rows, then all DDR rows, then the single non-constant row:
  // 32 * 2 + 32 + 32 + 1 = 129.
  std::vector<std::pair<std::string, uint32_t>> w;
  for (auto const& [v, d] : kTypes) {
    w.emplace_back("DynamicDMA@" + v + ".t*2.ni." + d + ".", 0x72);
    w.emplace_back("DynamicDMABlocking@" + v + ".t*2.ni." + d + ".", 0x72);
  }
  // The second number is the low byte of the size code. It is 0x82 for these five-input rows and
  // 0x72 for the four-input ones.
  for (auto const& [v, d] : kTypes) w.emplace_back("DynamicDMA.pred@" + v + ".t*2.ni." + d + ".t.", 0x82);
  for (auto const& [v, d] : kTypes) w.emplace_back("DynamicDMA_ddr@" + d + ".t*2.ni." + d + ".", 0x72);
  w.emplace_back("DynamicDMABlockingNonConstData@Ff.t*2.ni.ff.", 0x72);
  return w;
}

TEST(DynamicDmaRegistrations, SignaturesSizeCodesAndRegistryNamesInOrder) {
  trisk::register_builtin_ops();
  std::vector<std::pair<std::string, uint32_t>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is stored with an explicit length, so the string is built from both before
    // comparing.
    if (std::string(rec->short_path, rec->short_path_len) != "io/dynamic_dma.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      // Signatures are offsets into one shared string block. The size code is masked to its low
      // byte, so a difference in higher bits would go unnoticed here.
      got.emplace_back(rec->sigs + rec->impls[i].sig_off, rec->impls[i].size_align_code & 0xFF);
      EXPECT_EQ(std::string(rec->impls[i].tag, rec->impls[i].tag_len), "core") << got.back().first;
      // The input count follows from the size code: t*2, ni and the source make 4, and the
      // trailing predicate makes 5.
      const unsigned inputs = got.back().second == 0x82 ? 5 : 4;
      EXPECT_EQ(op_flags_of(got.back().first, inputs), 0x22u) << got.back().first;
    }
  }
  const auto want = wanted_records();
  // Pins the derived list itself, so that dropping a type from kTypes fails even if the registry
  // lost the same rows.
  EXPECT_EQ(want.size(), 129u);
  EXPECT_EQ(got, want);
  // The tags whose registrars the rows carry.
  for (char const* tag : {"Ft", "Ct", "C4#B", "c4#B", "c#B", "w#B", "Xwb", "xwb", "Xpb", "xpb", "Xsb", "xsb", "Fw", "fw",
                          "Xpe", "xpe"})
    EXPECT_EQ(trisk::tensor_deserializer_map().count(tag), 1u) << tag;
}

// Every row loads from its signature and runs; the sources are no switchable
// tensors there, so none copies and each reports success.
TEST(DynamicDmaRegistrations, EveryRowRunsFromItsSignature) {
  OpRunner runner;
  auto scalar = [](float v) {
    OpTensor t = tensor("ff", {1, 1, 1, 1}, std::vector<uint8_t>(4));
    std::memcpy(t.elements.data(), &v, 4);
    return t;
  };
  OpTensor offset;
  offset.tag = "ni";
  offset.dims = {1, 1, 1, 1};
  // The int32 value 2 in little-endian bytes.
  offset.elements = {2, 0, 0, 0};
  offset.constant = true;
  for (auto const& [sig, size] : wanted_records()) {
    const std::string tags = sig.substr(sig.find('@') + 1);
    const std::string out_tag = tags.substr(0, tags.find('.'));
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    const bool pred = sig.rfind("DynamicDMA.pred@", 0) == 0;
    std::string in_tag = tags.substr(tags.find(".ni.") + 4);
    in_tag = in_tag.substr(0, in_tag.find('.'));
    // The test graph writer lays out no 8-bit or 32-bit wide croutons; their
    // rows run directly below.
    if (in_tag[0] == 'w') continue;
    // Every source has the same logical shape, and the output reuses it under the output tag, so
    // the rows differ in layout and memory but not in dims.
    auto src = tensor_of(in_tag, {1, 2, 32, 32}, 3);
    src.constant = true;
    std::vector<OpTensor> ins = {scalar(0.0f), scalar(0.0f), offset, src};
    // The predicate goes last, matching its place in the signature. Its value 1.0 enables the
    // transfer, so the row gets past the predicate check.
    if (pred) ins.push_back(scalar(1.0f));
    auto r = runner.run(sig, ins, like(src, out_tag));
    EXPECT_EQ(r.load, 0) << sig;
    EXPECT_EQ(r.status, 0) << sig;
  }
}

// A graph whose bundle table (3 rows, 2 columns) points into test buffers:
// slot 0 (token 0x11) and slot 47 (token 0x40) are switchable pools.
class DynamicDma : public io_test::IoTest {
 public:
  // The low 8 bits must stay zero because the token is ORed into them: 0x300 | 0x11 is 0x311,
  // which the kernel splits back into offset 0x300 and token 0x11.
  static constexpr uint32_t kPoolOffset = 0x300;

  DynamicDma() {
    auto& s = g->switchable_tensor_table;
    EXPECT_TRUE(s.init_bundle_table(3, 2));
    // Slot numbers are tokens minus 0x11, so these two entries are the first and last tokens
    // tested as valid. The neighbours 0x10 and 0x41 serve as refused tokens, and 0x12 as one whose
    // slot was not set up.
    s.table[0] = {0, 0x2, 1, 4};
    s.table[47] = {0, 0x0, 1, 9};
  }
  // Cell (row, col) of the pool of `slot` holds the base that puts the
  // tensor at kPoolOffset on `bytes`.
  void place(unsigned slot, uint32_t row, uint32_t col, void const* bytes) {
    auto& s = g->switchable_tensor_table;
    *s.cell(row, col, s.table[slot].local_table_index) = reinterpret_cast<uintptr_t>(bytes) - kPoolOffset;
  }
  template <class T>
  T& source(std::vector<uint32_t> dims, uint32_t token) {
    T& t = ts.make<T>(dims);
    // Tensors with a block table get the tagged word in entry 0 and keep their other entries; flat
    // tensors get it as their data pointer. Either way the word is not an address, so the test
    // must not read through the source tensor.
    if constexpr (T::layout::is_indirect) {
      *t.blocktab_at(0) = io_test::word(kPoolOffset | token);
    } else {
      t.set_raw_data_despite_danger(static_cast<typename T::element_type*>(io_test::word(kPoolOffset | token)));
    }
    return t;
  }
  PlainFloatTensor& control(float v) {
    auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    std::memcpy(t.raw_data(), &v, 4);
    return t;
  }
  Zunt::gX graph() { return Zunt::gX(g.get()); }

  Tensors ts;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The byte is cut to 8 bits, so the sequence repeats after 256 bytes; shifts by less than that
  // still show up in a comparison.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed);
  return v;
}

template <class T>
uint8_t const* bytes(T& t) {
  return static_cast<uint8_t const*>(t.raw_data());
}

// Conditions are floats cut toward zero, and the offset is added to the column. A cell that cannot
// be resolved is no error: the call returns 0, starts no descriptor and leaves the output alone.
TEST_F(DynamicDma, RowsColumnsOffsetsAndTokensPickTheCell) {
  zp_test::LogCapture cap(11);
  const auto data = pattern(128, 1);
  struct Case {
    float row, col;
    int32_t offset;
    uint32_t token;
    bool copies;
    const char* line55;
  };
  // The source is placed in cell (2, 1) of both pools.
  place(0, 2, 1, data.data());
  place(47, 2, 1, data.data());
  // Row 2.9 becomes 2 and -2.9 becomes -2, while NaN is logged as -1. Offset 16777217 is logged as
  // 16777216 because a float cannot hold 2^24 + 1, and 2147483647 is logged unchanged. Column
  // 65535 plus 2 gives 65537, which still reaches the placed column 1.
  for (Case c : {Case{2.9f, 1.0f, 0, 0x11, true, "row_cond=2 col_cond=1 offset=0 effective_col=1 "},
                 Case{2.0f, 65535.0f, 2, 0x11, true, "row_cond=2 col_cond=65535 offset=2 effective_col=65537 "},
                 Case{2.0f, 0.0f, 1, 0x40, true, "effective_col=1 "},
                 Case{-2.9f, 1.0f, 0, 0x11, false, "row_cond=-2 "},
                 Case{std::nanf(""), 1.0f, 0, 0x11, false, "row_cond=-1 "},
                 Case{2.0f, 0.0f, 16777217, 0x11, false, "offset=16777216 effective_col=16777216 "},
                 Case{2.0f, 0.0f, 2147483647, 0x11, false, "offset=2147483647 "},
                 Case{2.0f, 1.0f, 0, 0x10, false, "effective_col=1 "},
                 Case{2.0f, 1.0f, 0, 0x41, false, "effective_col=1 "},
                 Case{2.0f, 1.0f, 0, 0x00, false, "effective_col=1 "},
                 Case{1.0f, 1.0f, 0, 0x11, false, "row_cond=1 "}}) {  // a cell without a base
    // Without this reset and the clear below, descriptors and log lines of an earlier case would
    // satisfy or spoil the checks of this one.
    zp_test_dma_reset();
    cap.clear();
    auto& in = source<PlainFloatTensor>({1, 1, 4, 8}, c.token);
    auto& out = ts.make<PlainFloatTensor_TCM>({1, 1, 4, 8});
    TensorSclrDT<DType::Int32> off(nullptr, c.offset);
    const std::string what = std::to_string(c.row) + " " + std::to_string(c.col) + " " + std::to_string(c.offset) +
                             " token " + std::to_string(c.token);
    // The blocking form is used so that the output can be compared right after the call, with no
    // wait.
    EXPECT_EQ((dynamic_dma_impl<PlainFloatTensor_TCM, Tensor, PlainFloatTensor, true, true>(
                  out, control(c.row), control(c.col), off, in, graph())),
              0)
        << what;
    EXPECT_EQ(io_test::started().size(), c.copies ? 1u : 0u) << what;
    if (c.copies) {
      EXPECT_EQ(std::memcmp(bytes(out), data.data(), 128), 0) << what;
    } else {
      // The first data byte is 1 and not the canary value the output was filled with, so an
      // untouched first byte shows that nothing was copied.
      EXPECT_EQ(bytes(out)[0], kCanary) << what;
    }
    EXPECT_TRUE(cap.contains(c.line55)) << what;
  }
}

TEST_F(DynamicDma, TheLogLinesOfOneCopy) {
  zp_test::LogCapture cap(11);
  const auto data = pattern(128, 2);
  place(0, 0, 0, data.data());
  auto& out = ts.make<PlainFloatTensor_TCM>({1, 1, 4, 8});
  auto& in = source<PlainFloatTensor>({1, 1, 4, 8}, 0x11);
  TensorSclrDT<DType::Int32> off(nullptr, 0);
  // Dims 1 x 1 x 3 x 5 under max dims 1 x 1 x 4 x 8: the whole 128 bytes move.
  auto* sh = const_cast<std::remove_cv_t<std::remove_pointer_t<decltype(in.shape_ptr())>>*>(in.shape_ptr());
  // The shape is edited in place through a const_cast, so the old contents are kept and put back
  // at the end of the test.
  const auto saved = *sh;
  // Counting by dims would give 3 * 5 * 4 = 60 bytes; the expected total of 128 is 4 * 8 * 4,
  // taken from the max dims.
  sh->dims[2] = 3;
  sh->dims[3] = 5;
  EXPECT_EQ((dynamic_dma_impl<PlainFloatTensor_TCM, Tensor, PlainFloatTensor, true, false>(
                out, control(0.0f), control(0.0f), off, in, graph())),
            0);
  // This form does not block, so the copy must be waited for before the output is compared below.
  g->dma_manager.wait_all();
  EXPECT_TRUE(cap.contains(
      "dynamic_dma:32:dynamic DMA: GraphStatus dynamic_dma_impl(OutType &, const TtypeC &, const TtypeC &, const "
      "TensorScalar<NN_INT32_T> &, const Intype &, trisk::GHandleX) [OutType = ConcreteTensor<Tdefs::PlainFloat_TCM>, "
      "TtypeC = Tensor, Intype = ConcreteTensor<Tdefs::PlainFloat>, PUREDATA = true, block_on_dma = false]"));
  EXPECT_TRUE(cap.contains("shape=[1,1,3,5] total_bytes=128 dtype="));
  EXPECT_TRUE(cap.contains("dynamic_dma:62:dynamic DMA: source_address breakdown: full=0x311, token(lower8)=0x11, "
                           "offset(cleaned)=0x300"));
  // The expected address is the start of the buffer, since the cell's base and the 0x300 offset
  // cancel out. It is formatted at run time because it changes between runs, and needs at most 101
  // characters plus the terminator.
  char want69[128];
  std::snprintf(want69, sizeof want69, "dynamic_dma:69:dynamic DMA: AFTER decode_dynamic_addr: src_farvm=0x%llx src_ptr_flags=0x2",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(data.data())));
  EXPECT_TRUE(cap.contains(want69)) << want69;
  EXPECT_TRUE(cap.contains("size=128, mode=0x0, compressed=1, use_bypass=0"));
  EXPECT_EQ(std::memcmp(bytes(out), data.data(), 128), 0);
  // At level 10 nothing.
  zp_test::LogCapture quiet(10);
  EXPECT_EQ((dynamic_dma_impl<PlainFloatTensor_TCM, Tensor, PlainFloatTensor, true, false>(
                out, control(0.0f), control(0.0f), off, in, graph())),
            0);
  g->dma_manager.wait_all();  // before the buffers go
  EXPECT_TRUE(quiet.messages().empty());
  *sh = saved;
}

// A failed ASSERT here returns from the helper alone, so the remaining layouts are still tried by
// the caller.
template <class Out, class In>
void one_block_copy(DynamicDma& f, std::vector<uint32_t> dims, std::vector<uint8_t> const& data) {
  zp_test_dma_reset();
  auto& in = f.source<In>(dims, 0x11);
  auto& out = f.ts.make<Out>(dims);
  // One block means 2048 bytes, which a single descriptor can cover: 2 * 32 * 32 one-byte
  // elements, or 2 * 8 * 32 four-byte ones.
  ASSERT_EQ(out.blocktab_len(), 1u);
  TensorSclrDT<DType::Int32> off(nullptr, 0);
  EXPECT_EQ((dynamic_dma_impl<Out, Tensor, In, true, true>(out, f.control(0), f.control(0), off, in, f.graph())), 0);
  auto d = io_test::started();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].width(), 2048u);
  EXPECT_EQ(std::memcmp(out.blocktab_ptr()[0], data.data(), 2048), 0);
}

TEST_F(DynamicDma, CroutonsCopyTheirWholeStorageFromTheFirstBlock) {
  const auto data = pattern(2048, 3);
  place(0, 0, 0, data.data());
  one_block_copy<QUint8WideCroutonTensor_TCM, QUint8WideCroutonTensor>(*this, {1, 2, 32, 32}, data);
  one_block_copy<QInt32WideCroutonTensor_TCM, QInt32WideCroutonTensor>(*this, {1, 2, 8, 32}, data);
  // Both types are the DDR one here, so this call also covers a crouton destination outside VTCM.
  one_block_copy<QUint8WideCrouton2x2Tensor, QUint8WideCrouton2x2Tensor>(*this, {1, 2, 32, 32}, data);
  zp_test_dma_reset();
  {
    auto& in = source<QUint8CroutonTensor>({1, 8, 8, 32}, 0x11);
    auto& out = ts.make<QUint8CroutonTensor_TCM>({1, 8, 8, 32});
    TensorSclrDT<DType::Int32> off(nullptr, 0);
    EXPECT_EQ((dynamic_dma_impl<QUint8CroutonTensor_TCM, Tensor, QUint8CroutonTensor, true, true>(
                  out, control(0), control(0), off, in, graph())),
              0);
    auto d = io_test::started();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].width(), 2048u);
    EXPECT_EQ(std::memcmp(out.blocktab_ptr()[0], data.data(), 2048), 0);
  }
  zp_test_dma_reset();
  {
    // Half the width of the 8-bit case at two bytes per element: 8 * 4 * 32 * 2 is again 2048
    // bytes.
    auto& in = source<F16CroutonTensor>({1, 8, 4, 32}, 0x11);
    auto& out = ts.make<F16CroutonTensor_TCM>({1, 8, 4, 32});
    TensorSclrDT<DType::Int32> off(nullptr, 0);
    EXPECT_EQ((dynamic_dma_impl<F16CroutonTensor_TCM, Tensor, F16CroutonTensor, true, true>(
                  out, control(0), control(0), off, in, graph())),
              0);
    ASSERT_EQ(io_test::started().size(), 1u);
    EXPECT_EQ(io_test::started()[0].width(), 2048u);
    EXPECT_EQ(std::memcmp(out.blocktab_ptr()[0], data.data(), 2048), 0);
  }
}

// Unlike an unresolved cell, a transfer larger than the source or output storage returns -1, and
// it does so before any descriptor is started.
TEST_F(DynamicDma, TransfersPastEitherStorageAreRefused) {
  zp_test::LogCapture cap(0);
  const auto data = pattern(4096, 4);
  place(0, 0, 0, data.data());
  TensorSclrDT<DType::Int32> off(nullptr, 0);
  zp_test_dma_reset();
  {
    // A smaller output.
    auto& in = source<QuantUint8Tensor>({1, 2, 3, 4}, 0x11);
    // The source holds 2 * 3 * 4 = 24 bytes and the output 2 * 3 * 3 = 18.
    auto& out = ts.make<QuantUint8Tensor_TCM>({1, 2, 3, 3});
    EXPECT_EQ((dynamic_dma_impl<QuantUint8Tensor_TCM, Tensor, QuantUint8Tensor, true, false>(
                  out, control(0), control(0), off, in, graph())),
              -1);
    EXPECT_EQ(bytes(out)[0], kCanary);
  }
  {
    // A crouton source whose start offsets move element (0, 0, 0, 0) into its block.
    auto& out = ts.make<QUint8CroutonTensor_TCM>({1, 8, 8, 32});
    // The output is made before the source's padding is edited, so it keeps its normal layout and
    // the source is the side that fails.
    auto& in = source<QUint8CroutonTensor>({1, 8, 8, 32}, 0x11);
    auto* sh = const_cast<std::remove_cv_t<std::remove_pointer_t<decltype(in.shape_ptr())>>*>(in.shape_ptr());
    const auto saved = sh->pad[2];
    sh->pad[2] = 1;
    EXPECT_EQ((dynamic_dma_impl<QUint8CroutonTensor_TCM, Tensor, QUint8CroutonTensor, true, false>(
                  out, control(0), control(0), off, in, graph())),
              -1);
    sh->pad[2] = saved;
    EXPECT_EQ(static_cast<uint8_t const*>(out.blocktab_ptr()[0])[0], kCanary);
  }
  {
    // An output whose blocks do not follow one another.
    auto& in = source<QUint8CroutonTensor>({1, 8, 8, 64}, 0x11);
    // The 4096 bytes need two consecutive blocks. Pointing entry 1 back at block 0 leaves a run of
    // just 2048 bytes from the first block.
    auto& out = ts.make<QUint8CroutonTensor_TCM>({1, 8, 8, 64});
    *out.blocktab_at(1) = out.blocktab_ptr()[0];
    EXPECT_EQ((dynamic_dma_impl<QUint8CroutonTensor_TCM, Tensor, QUint8CroutonTensor, true, false>(
                  out, control(0), control(0), off, in, graph())),
              -1);
  }
  EXPECT_TRUE(io_test::started().empty());
  EXPECT_TRUE(cap.contains("passes the end of a tensor's storage"));
}

TEST_F(DynamicDma, BlockingFormsReturnOnlyAfterTheEngineSteps) {
  const auto data = pattern(256, 5);
  place(0, 0, 0, data.data());
  TensorSclrDT<DType::Int32> off(nullptr, 0);
  auto& in = source<QuantUint8Tensor>({1, 1, 1, 256}, 0x11);
  for (bool blocking : {true, false}) {
    zp_test_dma_reset();
    auto& out = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 256});
    // The control tensors are made on the main thread before the worker starts, so the worker does
    // not touch the shared tensor store.
    auto& row = control(0);
    auto& col = control(0);
    // With the engine held, a queued copy cannot finish, which makes the difference between the
    // two forms visible without relying on timing.
    zp_test_dma_pause();
    std::atomic<bool> done{false};
    std::thread t([&] {
      const int rc = blocking ? dynamic_dma_impl<QuantUint8Tensor_TCM, Tensor, QuantUint8Tensor, true, true>(
                                    out, row, col, off, in, graph())
                              : dynamic_dma_impl<QuantUint8Tensor_TCM, Tensor, QuantUint8Tensor, true, false>(
                                    out, row, col, off, in, graph());
      EXPECT_EQ(rc, 0);
      done = true;
    });
    if (blocking) {
      // Its thread polls the held engine for the one descriptor it linked.
      EXPECT_EQ(settled_dma_queue(), 1u);
      EXPECT_FALSE(done.load()) << "returned before the engine ran";
      zp_test_dma_step(1);
      t.join();
      EXPECT_EQ(std::memcmp(bytes(out), data.data(), 256), 0);
    } else {
      // A form that waited would hang in this join, because the engine is still held.
      t.join();  // returns with the copy still held
      EXPECT_TRUE(done.load());
      EXPECT_EQ(zp_test_dma_queued(), 1u);
      zp_test_dma_resume();
      g->dma_manager.wait_all();
      EXPECT_EQ(std::memcmp(bytes(out), data.data(), 256), 0);
    }
    // Stepping one descriptor leaves the engine paused, so the blocking pass needs this resume
    // before the next round.
    zp_test_dma_resume();
  }
}

TEST_F(DynamicDma, ModesAndTheCacheOfDdrDestinations) {
  const auto data = pattern(512, 6);
  place(0, 0, 0, data.data());
  TensorSclrDT<DType::Int32> off(nullptr, 0);
  // The bypass flag of the source shape: mode 0x20000000, except for the
  // non-constant form.
  auto& in = source<PlainFloatTensor>({1, 1, 8, 16}, 0x11);
  auto* sh = const_cast<std::remove_cv_t<std::remove_pointer_t<decltype(in.shape_ptr())>>*>(in.shape_ptr());
  const uint16_t saved = sh->flags;
  for (auto [bypass, nonconst, want] : {std::tuple{false, false, 0u}, std::tuple{true, false, 0x20000000u},
                                        std::tuple{true, true, 0u}, std::tuple{false, true, 0u}}) {
    // Bit 0 of the shape flags is the bypass flag; the other bits keep their saved values.
    sh->flags = bypass ? (saved | 1) : (saved & ~1);
    zp_test_dma_reset();
    auto& out = ts.make<PlainFloatTensor_TCM>({1, 1, 8, 16});
    const int rc = nonconst ? dynamic_dma_impl<PlainFloatTensor_TCM, Tensor, PlainFloatTensor, false, true>(
                                  out, control(0), control(0), off, in, graph())
                            : dynamic_dma_impl<PlainFloatTensor_TCM, Tensor, PlainFloatTensor, true, true>(
                                  out, control(0), control(0), off, in, graph());
    EXPECT_EQ(rc, 0);
    auto d = io_test::started();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].flags(), want) << bypass << nonconst;
    EXPECT_EQ(std::memcmp(bytes(out), data.data(), 512), 0);
  }
  sh->flags = saved;
  // The DDR form invalidates exactly the destination, and only when it copies.
  for (uint32_t token : {0x11u, 0x12u}) {
    zp_test_dma_reset();
    auto& out = ts.make<PlainFloatTensor>({1, 1, 8, 16});
    auto& src = source<PlainFloatTensor>({1, 1, 8, 16}, token);
    // Reset after both tensors exist, so that the counters cover the kernel call alone.
    zp_platform::cache_stats_reset();
    EXPECT_EQ((dynamic_dma_impl<PlainFloatTensor, Tensor, PlainFloatTensor, true, false>(out, control(0), control(0),
                                                                                          off, src, graph())),
              0);
    g->dma_manager.wait_all();
    auto st = zp_platform::cache_stats();
    if (token == 0x11) {
      ASSERT_EQ(st.calls, 1u);
      EXPECT_EQ(st.last.addr, reinterpret_cast<uintptr_t>(out.raw_data()));
      EXPECT_EQ(st.last.size, 512u);
      EXPECT_EQ(st.last.op, 1);
      EXPECT_EQ(std::memcmp(bytes(out), data.data(), 512), 0);
    } else {
      EXPECT_EQ(st.calls, 0u) << "no copy, no maintenance";
      EXPECT_TRUE(io_test::started().empty());
    }
  }
}

// The predicate is cut toward zero and anything but 0 enables the copy. So 0.999 and -0.75 skip,
// while -1, NaN, infinities and values beyond the int32 range copy. A skip also returns 0.
TEST_F(DynamicDma, PredicatesDecideByTheirFirstValue) {
  const auto data = pattern(64, 7);
  place(0, 0, 0, data.data());
  TensorSclrDT<DType::Int32> off(nullptr, 0);
  const float inf = std::numeric_limits<float>::infinity();
  zp_test::LogCapture cap(11);
  auto run = [&](Tensor const& p) {
    zp_test_dma_reset();
    cap.clear();
    auto& in = source<QuantUint8Tensor>({1, 1, 1, 64}, 0x11);
    auto& out = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 64});
    const int rc = dynamic_dma_pred_impl<QuantUint8Tensor_TCM, Tensor, QuantUint8Tensor, true, false>(
        out, control(0), control(0), off, in, p, graph());
    // The tested form does not block, so an enabled copy has to finish before the output shows
    // whether it ran.
    g->dma_manager.wait_all();
    const bool copied = std::memcmp(bytes(out), data.data(), 64) == 0;
    EXPECT_EQ(rc, 0);
    if (!copied) {
      EXPECT_EQ(bytes(out)[0], kCanary);
    }
    return copied;
  };
  for (auto [v, runs] : {std::pair{0.0f, false}, {0.5f, false}, {0.999f, false}, {-0.75f, false}, {1.0f, true},
                         {-1.0f, true}, {2.5f, true}, {std::nanf(""), true}, {inf, true}, {-inf, true},
                         {3e9f, true}, {-3e9f, true}}) {
    EXPECT_EQ(run(control(v)), runs) << v;
    std::vector<zp_test::LogMessage> msgs;
    // Other code may log at this level too, so the count below takes in just the kernel's own
    // lines.
    for (auto const& m : cap.messages())
      if (m.text.rfind("dynamic_dma:", 0) == 0) msgs.push_back(m);
    if (runs) {
      EXPECT_FALSE(cap.contains("skipping transfer")) << v;
      EXPECT_TRUE(cap.contains("dynamic_dma:98:")) << v;
    } else {
      // One line in total shows that a disabled predicate leaves before the address steps, which
      // would log lines of their own.
      ASSERT_EQ(msgs.size(), 1u) << v;
      EXPECT_EQ(msgs[0].text, "dynamic_dma:144:dynamic DMA (pred): enable=0, skipping transfer\n");
      EXPECT_EQ(msgs[0].level, 11);
    }
  }
  // A quantized predicate by its real value; only the first element counts.
  for (auto [stored, step, runs] : {std::tuple{128, 1.0f, false}, {129, 1.0f, true}, {129, 0.5f, false}}) {
    auto& p = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, 128, step);
    *static_cast<uint8_t*>(p.raw_data()) = uint8_t(stored);
    EXPECT_EQ(run(p), runs) << stored << " " << step;
  }
  for (auto [first, runs] : {std::pair{0.0f, false}, {1.0f, true}}) {
    auto& p = ts.make<PlainFloatTensor>({1, 1, 1, 4});
    // The other three elements hold the opposite value, so a kernel looking at any of them instead
    // would give the wrong answer in both rounds.
    const float v[4] = {first, 1.0f - first, 1.0f - first, 1.0f - first};
    std::memcpy(p.raw_data(), v, 16);
    EXPECT_EQ(run(p), runs) << first;
  }
  // At level 10 a skip writes nothing.
  zp_test::LogCapture quiet(10);
  EXPECT_FALSE(run(control(0.0f)));
  EXPECT_TRUE(quiet.messages().empty());
}

}  // namespace
}  // namespace dynamic_dma_test
}  // namespace ops_int_test
