// Graph patches through the interface, on a graph of one quantized input and
// three float outputs: the input dequantized by "q::Dequantize" (reads the
// interface at run time), a replaceable constant dequantized the same way, and
// the input dequantized by an op that reads the interface only at compile,
// which shows that the patch recompiled it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "engine/api/c_interface.h"
#include "engine/graph/graph.h"
#include "engine/graph/graph_patch.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ormand_nn.h"
#include "tests/engine/api/api_fixture.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/tensor_writer.h"

namespace api_test {
namespace graph_patch_test {
namespace {

// Writes a small serialized graph in memory, loads it, and compares its outputs before and after
// patches are applied. patch_graph() returns the bytes together with the object numbers that
// patches name; the GraphPatch fixture loads them, run() executes the graph and apply() sends a
// patch. Expected outputs come from dequant(), which the test op uses as well. The tests rest on
// two effects: an applied patch shows in the next run, and a refused one leaves the outputs as
// they were. g_compiles tells whether the test op was compiled again.
constexpr unsigned kElems = 8;
// Grows for the whole process and is never reset, so tests compare it with a value read just
// before the patch.
int g_compiles = 0;

// The subtraction is unsigned because a patch may set any offset, and signed overflow would be
// undefined. Input 0 with offset 10 wraps to 0xFFFFFFF6, converts back to -10 and gives -5 at a
// step of 0.5.
void dequant(float* out, uint8_t const* in, int32_t offset, float scale) {
  // As the value interfaces compute it: the difference in 32-bit wrapping arithmetic.
  for (unsigned i = 0; i < kElems; ++i)
    out[i] = static_cast<float>(static_cast<int32_t>(uint32_t{in[i]} - static_cast<uint32_t>(offset))) * scale;
}

// Fetches offset and scale from the interface during the call itself, unlike CompiledDequant::run,
// which works from copies.
GraphStatus compiled_dequant_plain(PlainFloatTensor& out, QuantUint8Tensor const& in) {
  QuantParms const* q = in.interface().get_qparms();
  dequant(static_cast<float*>(out.raw_data()), static_cast<uint8_t const*>(const_cast<QuantUint8Tensor&>(in).raw_data()),
          q->offset, q->scale);
  return 0;
}

// The interface's parameters as compile saw them; every recompile check asks
// for a full compile.
struct CompiledDequant {
  trisk::RecompileNode node;
  static constexpr bool recompile = true;
  PlainFloatTensor* out = nullptr;
  QuantUint8Tensor* in = nullptr;
  int32_t offset = 0;
  float scale = 0;

  // Copies the parameters out of the interface and keeps pointers to the tensors. A later change
  // of the interface does not reach these copies until compute() is called again.
  bool compute(Graph&, Op const& op) {
    in = const_cast<QuantUint8Tensor*>(static_cast<QuantUint8Tensor const*>(op.get_input_output(0, true)));
    out = const_cast<PlainFloatTensor*>(static_cast<PlainFloatTensor const*>(op.get_input_output(0, false)));
    QuantParms const* q = in->interface().get_qparms();
    offset = q->offset;
    scale = q->scale;
    ++g_compiles;
    return true;
  }
  // Takes offset and scale from p, not from the tensor's interface. The third output would
  // therefore keep the old step if a patch changed the interface without recompiling the op.
  static GraphStatus run(CompiledDequant const& p, Graph*, trisk::OsS) {
    dequant(static_cast<float*>(p.out->raw_data()), static_cast<uint8_t const*>(p.in->raw_data()), p.offset, p.scale);
    return 0;
  }
  bool refresh(Graph&, Op const&) { return true; }
};

}  // namespace

ZP_REGISTER_OPS(
    trisk::op_of_class<"q::PatchTestDequant", trisk::TypicalOpWithCompiler<&compiled_dequant_plain, CompiledDequant>>);

namespace {

using zp_test::BlockRef;
using zp_test::GraphWriter;
using zp_test::PatchSpec;
using zp_test::PatchTriple;

// Numbers of the second and third entry of the allocator section that patch_graph() writes;
// reordering those entries means changing these.
constexpr uint32_t kDdr = 2, kWeights = 3;
constexpr uint32_t kReplaceable = 15 | 0x800;  // weights a patch may overwrite
constexpr uint32_t kQU8 = 1;
// The input and the constant get different parameters, so a mix-up of the two shows in the
// outputs. Steps that are powers of two keep the products exact, which allows comparison with ==.
constexpr int32_t kInOffset = 10, kConstOffset = 3;
constexpr float kInStep = 0.5f, kConstStep = 2.0f;
// Stored in the graph and repeated in each patch meant to apply; the patch is refused if the two
// differ.
constexpr uint32_t kChecksum = 0x5A5A1234u;

struct PatchGraph {
  std::vector<uint8_t> bytes;
  // They count from 1, as parms() shows by subtracting one before it indexes the object table.
  uint32_t input_interface = 0;  // object numbers
  uint32_t const_interface = 0;
  uint32_t shape = 0;
  std::vector<uint32_t> extra_interfaces;
};

// `extra` more constants, each with an interface object of its own.
PatchGraph patch_graph(std::vector<uint8_t> const& weights, unsigned extra = 0) {
  PatchGraph pg;
  GraphWriter w;
  w.pickle_header({.vtcm_256 = 32});
  w.aux_record(GraphWriter::aux_tag('G', 'c', true), {kChecksum});
  w.word(0xFA0000FAu);
  std::vector<uint8_t> pool = weights;
  // Padded with zeros to the 2048 bytes the allocator entry declares. This size is also the limit
  // for pool updates: the refusal test sends 2049.
  pool.resize(2048, 0);
  // The second entry holds the three float outputs at offsets 0, 256 and 512. The third is the one
  // replaceable pool and carries the weights; pool update records call it 1, as they count the
  // replaceable pools alone.
  w.allocator_section(0, {{4096, 2048, 1, {}}, {3 * 256, 256, 0, {}}, {2048, 2048, kReplaceable, pool}});
  uint32_t shape = 0;
  // Writes the parts of a tensor in the order of the format: record, interface, shape, storage.
  // The object number of the interface is handed back where the caller asks for it.
  auto tensor = [&](const char* tag, int32_t offset, float step, BlockRef storage, uint32_t* iface) {
    const uint32_t t = w.tensor_record(tag);
    if (iface) *iface = zp_test::write_interface(w, offset, step);
    // The first tensor writes the shape object and all later ones refer to it by number, so 0
    // means that none has been written yet.
    if (shape == 0) {
      shape = zp_test::write_shape(w, {{1}, {1}, {1}, {kElems}});
    } else {
      w.object_ref(shape);
    }
    zp_test::block_ref_plain(w, storage);
    return t;
  };
  // Each list of graph tensors is preceded by its count: one input, then three outputs.
  w.word(1);
  const uint32_t in = tensor("fB", kInOffset, kInStep, {}, &pg.input_interface);
  w.word(3);
  for (int i = 0; i < 3; ++i) tensor("ff", 0, 1, {}, nullptr);
  w.checkpoint_section({0, 0, 0});

  // Five constants (three selectors, the unread shape, the weights), three dequantize ops and
  // three outputs: 11 ops, or 79 with 68 extra constants. An op added below must be counted here.
  const uint32_t n_ops = 5 + 3 + 3 + extra;
  w.runlist_header(n_ops, n_ops, 0);
  uint64_t id = 0x3000;
  auto op = [&](const char* sig) {
    w.runlist_attributes(false);
    w.op_record(sig, ++id);
  };
  uint32_t sel[3];
  // Selector k carries k in its last dimension and tells an output op which graph output it fills.
  for (uint32_t k = 0; k < 3; ++k) {
    op("Const");
    sel[k] = w.shape_tensor({0, 0, 0, k});
  }
  op("Const");
  const uint32_t unread = w.shape_tensor({1, 1, 1, 1});
  op("Const");
  const uint32_t c = tensor("fB", kConstOffset, kConstStep, {kWeights, 0}, &pg.const_interface);
  for (unsigned i = 0; i < extra; ++i) {
    op("Const");
    // The address of the new last element is used at once, before the next push_back can move the
    // vector's storage. All the extra constants share the weights at offset 0 and no op reads
    // them; they exist for their interfaces.
    pg.extra_interfaces.push_back(0);
    tensor("fB", static_cast<int32_t>(i), 1.0f, {kWeights, 0}, &pg.extra_interfaces.back());
  }
  op("Dequantize@ff.fB");
  w.typical_op_inputs({in});
  const uint32_t y0 = tensor("ff", 0, 1, {kDdr, 0}, nullptr);
  op("Dequantize@ff.fB");
  w.typical_op_inputs({c});
  const uint32_t y1 = tensor("ff", 0, 1, {kDdr, 256}, nullptr);
  op("PatchTestDequant@ff.fB");
  w.typical_op_inputs({in});
  const uint32_t y2 = tensor("ff", 0, 1, {kDdr, 512}, nullptr);
  const uint32_t ys[3] = {y0, y1, y2};
  for (uint32_t k = 0; k < 3; ++k) {
    op("*Output@ff.s4*2.");
    w.typical_op_inputs({ys[k], unread, sel[k]});
  }
  w.word(0);
  w.word(0xBEEFF00Du);
  pg.bytes = w.bytes();
  pg.shape = shape;
  return pg;
}

// Holds values below, at and above the offset 10, so results are negative, zero and positive. The
// first run gives -5 for 0, 0 for 10 and 5 for 20.
const std::vector<uint8_t> kInput = {0, 1, 10, 20, 100, 200, 250, 255};
// Starts at the constant's offset 3, so the unpatched second output is 0, 2, 4 and so on up to 14.
const std::vector<uint8_t> kWeightsBytes = {3, 4, 5, 6, 7, 8, 9, 10};

std::vector<float> expected(std::vector<uint8_t> const& q, int32_t offset, float step) {
  std::vector<float> v(kElems);
  dequant(v.data(), q.data(), offset, step);
  return v;
}

struct GraphPatch : ApiTest {
  // Uses EXPECT because gtest's fatal ASSERT macros return from the function and cannot be used in
  // a constructor.
  explicit GraphPatch(unsigned extra = 0) {
    pg = patch_graph(kWeightsBytes, extra);
    EXPECT_EQ(load(pg.bytes, &graph), 0);
  }
  // The parameters lie 4 bytes into the interface object. The reference points into the live graph
  // and changes with the next patch, so a test that compares across patches has to copy the value.
  QuantParms const& parms(uint32_t object) const {
    return *reinterpret_cast<QuantParms const*>(static_cast<char const*>(as_graph(graph)->object_table[object - 1]) + 4);
  }

  // The three outputs of one run.
  std::vector<std::vector<float>> run() {
    std::vector<uint8_t> in = kInput;
    // Filled with -99, so an output that the run does not write cannot pass for a result.
    std::vector<std::vector<float>> out(3, std::vector<float>(kElems, -99.0f));
    ormand_nn_tensordef i{};
    i.rank = 4;
    i.data = in.data();
    i.dataLen = kElems;
    ormand_nn_tensordef o[3] = {};
    // Lengths are in bytes: 8 for the quantized input, 32 for each float output.
    for (int k = 0; k < 3; ++k) {
      o[k].data = out[k].data();
      o[k].dataLen = 4 * kElems;
    }
    EXPECT_EQ(ormand_nn_execute(env, graph, &i, 1, o, 3), 0);
    return out;
  }
  int apply(std::vector<uint8_t> const& patch) {
    return ormand_nn_apply_graph_patch(env, graph, patch.data(), static_cast<uint32_t>(patch.size()));
  }

  PatchGraph pg;
  OrmandNNGraph* graph = nullptr;
};

TEST_F(GraphPatch, InterfaceAndPoolRecordsChangeTheNextRunAndRecompileTheMarkedOps) {
  const auto before = run();
  EXPECT_EQ(before[0], expected(kInput, kInOffset, kInStep));
  EXPECT_EQ(before[1], expected(kWeightsBytes, kConstOffset, kConstStep));
  EXPECT_EQ(before[2], expected(kInput, kInOffset, kInStep));
  const int compiles = g_compiles;

  // Eight bytes for a pool of 2048: an update may be shorter than the pool. The first output value
  // of the constant becomes (50 - 3) * 2 = 94.
  const std::vector<uint8_t> pool = {50, 60, 70, 80, 90, 100, 110, 120};
  PatchSpec spec{.checksum = kChecksum};
  // Both records travel in one patch. The first gives the input interface offset 128 and step
  // 0.25, so input 0 now yields -32 in outputs 0 and 2.
  spec.records = {zp_test::quant_update_record({{pg.input_interface, kQU8, 128, 0.25f}}),
                  zp_test::pool_update_record(1, pool)};
  zp_test::LogCapture log(11);
  ASSERT_EQ(apply(zp_test::patch_barrel(spec)), 0);
  EXPECT_TRUE(log.contains("Graph patch checksum check successful"));
  EXPECT_GT(g_compiles, compiles) << "the marked op was compiled again";

  const auto after = run();
  EXPECT_EQ(after[0], expected(kInput, 128, 0.25f));
  EXPECT_EQ(after[1], expected(pool, kConstOffset, kConstStep));
  EXPECT_EQ(after[2], expected(kInput, 128, 0.25f)) << "read at compile: only a recompile shows the new step";

  // The fill pattern shows which bytes the call leaves alone. Each 16-byte buffer holds its 64-bit
  // time from byte 8 on, the quantization time in a and the recompile time in b.
  uint8_t a[16], b[16];
  std::memset(a, 0xAB, sizeof a);
  std::memset(b, 0xAB, sizeof b);
  EXPECT_EQ(ormand_nn_get_apply_graph_patch_profiling(env, graph, a, b), 0);
  EXPECT_EQ(a[0], 0xAB) << "bytes 0 to 7 are not written";
  uint64_t quant, recompile;
  // Copied with memcpy because a byte array need not be aligned for a uint64_t.
  std::memcpy(&quant, a + 8, 8);
  std::memcpy(&recompile, b + 8, 8);
  EXPECT_EQ(quant, as_graph(graph)->patch_quant_usecs);
  EXPECT_EQ(recompile, as_graph(graph)->patch_recompile_usecs);
}

TEST_F(GraphPatch, ATripleSetsTheInverseStepAndAnEmptyTableStillRecompiles) {
  run();
  Graph* g = as_graph(graph);
  // Points at the live parameters. The patches below write them in place, so the same pointer
  // shows the result of each one.
  auto const* q = reinterpret_cast<QuantParms const*>(static_cast<char const*>(g->object_table[pg.input_interface - 1]) + 4);
  PatchSpec spec{.checksum = kChecksum};
  spec.records = {zp_test::quant_update_record({{pg.input_interface, kQU8, -5, 0.5f}})};
  ASSERT_EQ(apply(zp_test::patch_barrel(spec)), 0);
  EXPECT_EQ(q->offset, -5);
  EXPECT_EQ(q->scale, 0.5f);
  // The triple carries offset and step only; applying it must also renew the stored inverse, 1 /
  // 0.5 = 2.
  EXPECT_EQ(q->scale_recip, 2.0f);

  const int compiles = g_compiles;
  // A quantization record with no triples still counts as one, unlike the patch without records
  // further down.
  spec.records = {zp_test::quant_update_record({})};
  ASSERT_EQ(apply(zp_test::patch_barrel(spec)), 0);
  EXPECT_GT(g_compiles, compiles) << "L = 0 changes nothing and still recompiles";
  EXPECT_EQ(q->offset, -5);

  // Metadata only: nothing recompiles.
  const int after = g_compiles;
  ASSERT_EQ(apply(zp_test::patch_barrel(PatchSpec{.checksum = kChecksum})), 0);
  EXPECT_EQ(g_compiles, after);
}

TEST_F(GraphPatch, AMissingLaterSubBlobIsPassedOverWithAWarning) {
  PatchSpec spec{.checksum = kChecksum};
  spec.records = {zp_test::quant_update_record({{pg.input_interface, kQU8, 1, 1.0f}})};
  // The ids run on from 0x10001, the metadata, with 0x10002 for the update, so a count of 3 asks
  // for one more. The update that is present must still be applied.
  spec.count = 3;  // names 0x10003, which the barrel lacks
  zp_test::LogCapture log(1);
  EXPECT_EQ(apply(zp_test::patch_barrel(spec)), 0);
  EXPECT_TRUE(log.contains("WARNING:cannot locate subpickle blob_id = 0x10003"));
  EXPECT_EQ(run()[0], expected(kInput, 1, 1.0f));
}

TEST_F(GraphPatch, TheChecksumWithTheOptionOnAndOff) {
  // One more than the graph's checksum, hence 5a5a1235 against 5a5a1234 in the messages.
  PatchSpec spec{.checksum = kChecksum + 1};
  spec.records = {zp_test::quant_update_record({{pg.input_interface, kQU8, 1, 1.0f}})};
  {
    zp_test::LogCapture log;
    EXPECT_EQ(apply(zp_test::patch_barrel(spec)), -1);
    EXPECT_TRUE(log.contains(":ERROR:Bad checksum on graph patch. Expected 5a5a1234 got 5a5a1235. Cannot apply to "
                             "current graph"));
    EXPECT_TRUE(log.contains(":ERROR:Failed to process patch metadata record. Exiting"));
    EXPECT_TRUE(log.contains(":2864::ERROR:Failed to apply graph patch."));
    EXPECT_EQ(run()[0], expected(kInput, kInOffset, kInStep));
  }
  std::string off = "0";
  // The option belongs to the graph, so the same patch that was refused above now gets through
  // with a warning.
  ASSERT_EQ(as_graph(graph)->set_option_item(*trisk::api::env_of(env), "validate_graph_patch", off), 0);
  zp_test::LogCapture log(1);
  EXPECT_EQ(apply(zp_test::patch_barrel(spec)), 0);
  EXPECT_TRUE(log.contains("WARNING:Skipping checksum validation. graph checksum: 5a5a1234 patch checksum: 5a5a1235"));
  EXPECT_EQ(run()[0], expected(kInput, 1, 1.0f));
}

// Every refusal: its line, -1, and the graph's outputs as before, also when
// good records precede the failing one.
TEST_F(GraphPatch, EveryRefusalLeavesTheGraphAsItWas) {
  const auto before = run();
  // Would visibly change outputs 0 and 2 if it stayed applied, and good_pool would turn output 1
  // into (1 - 3) * 2 = -4. Placed before a bad record, they show that earlier records take no
  // effect either.
  const std::vector<uint32_t> good = zp_test::quant_update_record({{pg.input_interface, kQU8, 99, 3.0f}});
  const std::vector<uint32_t> good_pool = zp_test::pool_update_record(1, {1, 1, 1, 1, 1, 1, 1, 1});
  auto with = [&](std::vector<std::vector<uint32_t>> records) {
    PatchSpec s{.checksum = kChecksum};
    s.records = std::move(records);
    return zp_test::patch_barrel(s);
  };
  std::vector<uint32_t> long_table = good;
  // Word 1 of the record is the table length L in words, three to a triple.
  long_table[1] = 4000;  // L beyond the sub-blob
  std::vector<uint32_t> long_pool = good_pool;
  long_pool[3] = 4096;  // more data than the sub-blob holds
  std::vector<uint32_t> odd_table = good;
  // Eight words are two triples and 2 words over; that remainder is the "len = 2" of the expected
  // line.
  odd_table[1] = 8;  // not a whole number of triples
  // In the lines about counts, the entries held are the metadata, one per record and the
  // multi-core metadata: 3 with one good record, 2 with none.
  struct Case {
    const char* name;
    std::vector<uint8_t> patch;
    const char* line;
  } const cases[] = {
      {"N = 0", [&] { PatchSpec s{.checksum = kChecksum, .count = 0}; return zp_test::patch_barrel(s); }(),
       ":ERROR:Patch file does not have correct header. Exiting."},
      // A count beyond the record's entries is refused before the walk
      // (which used to look for each of 2^24 sub-blobs under the run lock).
      {"2^24 sub-blobs counted, one held", [&] { PatchSpec s{.checksum = kChecksum, .count = 1 << 24}; s.records = {good}; return zp_test::patch_barrel(s); }(),
       ":ERROR:Patch content record counts 16777216 sub-blobs but holds 3 entries"},
      {"2^32 - 1 sub-blobs counted", [&] { PatchSpec s{.checksum = kChecksum, .count = 0xFFFFFFFF}; return zp_test::patch_barrel(s); }(),
       ":ERROR:Patch content record counts 4294967295 sub-blobs but holds 2 entries"},
      {"one more than held", [&] { PatchSpec s{.checksum = kChecksum, .count = 4}; s.records = {good}; return zp_test::patch_barrel(s); }(),
       ":ERROR:Patch content record counts 4 sub-blobs but holds 3 entries"},
      {"no multi-core metadata", [&] { PatchSpec s{.checksum = kChecksum, .tesk_cores = -1}; return zp_test::patch_barrel(s); }(),
       ":ERROR:Failed loading multicore metadata from barrel during deserialization"},
      {"two Tesk cores", [&] { PatchSpec s{.checksum = kChecksum, .tesk_cores = 2}; return zp_test::patch_barrel(s); }(),
       ":ERROR:Currently only support single tesk graph patches"},
      {"no metadata sub-blob",
       [&] {
         auto b = with({});
         // Rename sub-blob 0x10001 in the content table (its first entry, word 5).
         const uint32_t other = 0x10009;
         std::memcpy(&b[20], &other, 4);
         return b;
       }(),
       ":ERROR:cannot locate subpickle blob_id = 0x10001"},
      {"metadata not first", [&] { PatchSpec s{.checksum = kChecksum, .magic = 0x7551}; return zp_test::patch_barrel(s); }(),
       ":ERROR:First record of graph patch should be patch metadata. Exiting"},
      {"version 2", [&] { PatchSpec s{.checksum = kChecksum, .version = 2}; return zp_test::patch_barrel(s); }(),
       ":ERROR:Unsupported patch version: 2 length: 3"},
      {"length 4", [&] { PatchSpec s{.checksum = kChecksum, .length = 4}; return zp_test::patch_barrel(s); }(),
       ":ERROR:Unsupported patch version: 1 length: 4"},
      {"index 0", with({good_pool, zp_test::quant_update_record({{0, kQU8, 1, 1.0f}})}),
       ":ERROR:bad interface index 0 in patch table!"},
      {"index beyond the object table", with({good, zp_test::quant_update_record({{0x3FFFFFF, kQU8, 1, 1.0f}})}),
       ":ERROR:bad interface index 67108863 in patch table!"},
      {"a shape object", with({good, zp_test::quant_update_record({{pg.shape, kQU8, 1, 1.0f}})}),
       ":ERROR:bad interface index"},
      {"an interface of another element type", with({zp_test::quant_update_record({{pg.input_interface, 7, 1, 1.0f}})}),
       ":ERROR:bad interface index"},
      {"element type 4", with({good, zp_test::quant_update_record({{pg.input_interface, 4, 1, 1.0f}})}),
       ":ERROR:Bad dtype #4 in interface patch!"},
      {"table not of triples", with({good_pool, odd_table}), ":ERROR:Bad patch_table length! len = 2"},
      {"table past its sub-blob", with({good_pool, long_table}),
       ":ERROR:Failed to process quantization update record. Exiting"},
      {"pool data past its sub-blob", with({good, long_pool}),
       ":ERROR:Failed to process updateable const pool record. Exiting"},
      {"no such replaceable pool", with({good, zp_test::pool_update_record(2, {1})}),
       ":ERROR:Failed to update replaceable mempool for graph"},
      {"pool data larger than the pool", with({good, zp_test::pool_update_record(1, std::vector<uint8_t>(2049, 1))}),
       "Bad replaceable mempool size, got 2049 expected 2048"},
      {"unknown record", with({good, {0x1234, 0}}), ":ERROR:Unsupported patch tag id 4660"},
      {"sub-blob outside the patch",
       [&] {
         // Puts the update record at the end of the barrel, so that cutting off the tail hits it
         // and not the multi-core metadata.
         PatchSpec s{.checksum = kChecksum, .metadata_blob_last = false};
         s.records = {good};
         auto b = zp_test::patch_barrel(s);
         // 16 bytes are one unit, the measure in which the content table counts offsets and sizes.
         b.resize(b.size() - 16);  // the end of the update record, last
         return b;
       }(),
       ":ERROR:subpickle blob_id = 0x10002 lies outside the patch of"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so a line logged by an earlier case cannot satisfy this one.
    zp_test::LogCapture log;
    EXPECT_EQ(apply(c.patch), -1);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(log.contains(":2864::ERROR:Failed to apply graph patch."));
    // All cases use the same loaded graph, and a run follows each of them, so damage is reported
    // under the case that did it.
    const auto now = run();
    EXPECT_EQ(now, before);
  }
}

// A triple is checked index first, then element type: a triple bad in both
// is refused by its index line, one whose index lies in the table by the type
// line, whatever object the index names.
TEST_F(GraphPatch, ATripleBadInIndexAndTypeIsRefusedByItsIndex) {
  const auto before = run();
  struct Case {
    const char* name;
    zp_test::PatchTriple triple;
    const char* line;
    const char* not_line;
  } const cases[] = {
      {"index 0, type 4", {0, 4, 1, 1.0f}, ":ERROR:bad interface index 0 in patch table!", "Bad dtype"},
      {"index beyond the table, type 0", {0x3FFFFFF, 0, 1, 1.0f}, ":ERROR:bad interface index 67108863 in patch table!",
       "Bad dtype"},
      {"index beyond the table, type 63", {0x3FFFFFF, 63, 1, 1.0f},
       ":ERROR:bad interface index 67108863 in patch table!", "Bad dtype"},
      {"a shape object, type 5", {pg.shape, 5, 1, 1.0f}, ":ERROR:Bad dtype #5 in interface patch!",
       "bad interface index"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    PatchSpec s{.checksum = kChecksum};
    s.records = {zp_test::quant_update_record({c.triple})};
    zp_test::LogCapture log;
    EXPECT_EQ(apply(zp_test::patch_barrel(s)), -1);
    EXPECT_TRUE(log.contains(c.line));
    // The second bad field must stay unmentioned, which shows that checking ended at the first
    // one.
    EXPECT_FALSE(log.contains(c.not_line));
    EXPECT_TRUE(log.contains(":ERROR:Failed to process quantization update record. Exiting"));
    EXPECT_EQ(run(), before);
  }
}

TEST_F(GraphPatch, AMalformedBarrelIsTheRuntimeError) {
  std::vector<uint8_t> b = zp_test::patch_barrel(PatchSpec{.checksum = kChecksum});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {{"short", std::vector<uint8_t>(b.begin(), b.begin() + 28)}, {"magic", b}, {"no content record", b}};
  // Flipping one bit is certain to change the first byte, whatever it holds.
  cases[1].bytes[0] ^= 1;
  cases[2].bytes[10] = 0x55;  // the content record's tag
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    zp_test::LogCapture log;
    EXPECT_EQ(apply(c.bytes), -1);
    EXPECT_TRUE(log.contains(":2860::ERROR:Unable to get content record from barrel."));
  }
  // A null graph is refused as well, here with an otherwise intact barrel.
  EXPECT_EQ(ormand_nn_apply_graph_patch(env, nullptr, b.data(), 64), -1);
}

// Boundary values in every word of a patch, then random edits: each patch is
// applied or refused, and a refused one leaves the outputs as they were.
TEST_F(GraphPatch, MutatedPatchesAreAppliedOrRefusedWhole) {
  PatchSpec spec{.checksum = kChecksum};
  spec.records = {zp_test::quant_update_record({{pg.input_interface, kQU8, 12, 0.75f}}),
                  zp_test::pool_update_record(1, {9, 8, 7, 6, 5, 4, 3, 2})};
  const std::vector<uint8_t> patch = zp_test::patch_barrel(spec);
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(4517, 100);
  std::mt19937 rng(plan.seed);
  // Lists each word of the patch as a place the random edits may change.
  std::vector<size_t> fields;
  for (size_t i = 0; i < patch.size() / 4; ++i) fields.push_back(i);
  // An applied patch may leave NaN outputs, so "as they were" is bit for bit.
  auto bits = [](std::vector<std::vector<float>> const& out) {
    std::vector<std::vector<uint32_t>> b;
    for (auto const& o : out) {
      b.emplace_back(o.size());
      if (!o.empty()) std::memcpy(b.back().data(), o.data(), 4 * o.size());
    }
    return b;
  };
  auto check = [&](std::vector<uint8_t> const& p) {
    // Taken afresh for each patch, because the ones applied before it have changed the graph for
    // good.
    const auto before = bits(run());
    zp_test::LogCapture quiet;
    const int r = ormand_nn_apply_graph_patch(env, graph, p.data(), static_cast<uint32_t>(p.size()));
    ASSERT_TRUE(r == 0 || r == -1);
    if (r != 0) {
      // Nothing is asked of the outputs after a patch that applied, since a mutated one may set
      // arbitrary parameters.
      ASSERT_EQ(bits(run()), before);
    }
  };
  for (size_t w = 0; w < patch.size() / 4; ++w) {
    for (uint64_t v : zp_test::kBoundaryValues) {
      // A patch word has 32 bits, so boundary values that need more are left out.
      if (v >> 32) continue;
      std::vector<uint8_t> p = patch;
      const auto word = static_cast<uint32_t>(v);
      std::memcpy(&p[4 * w], &word, 4);
      SCOPED_TRACE(testing::Message() << "word " << w << " = " << v);
      check(p);
    }
  }
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    SCOPED_TRACE(testing::Message() << "seed " << plan.seed << " iteration " << i);
    zp_test::FuzzInputScope bound("the patch", i);
    check(zp_test::mutate_graph(patch, fields, rng));
  }
}

// 64 triples and more go to four threads: the same interfaces as one thread gives.
struct GraphPatchWide : GraphPatch {
  // 68 extra constants plus the input and the weights give the 70 interfaces the test patches.
  GraphPatchWide() : GraphPatch(68) {}
};

TEST_F(GraphPatchWide, FourThreadsGiveWhatOneGives) {
  // Returns the length of each range and checks that it starts where the one before ended, so no
  // triple is skipped or handled twice.
  auto sizes = [](unsigned m) {
    std::vector<unsigned> s;
    unsigned next = 0;
    for (auto r : trisk::patch_table_split(m)) {
      EXPECT_EQ(r.first, next);
      next += r.count;
      s.push_back(r.count);
    }
    return s;
  };
  EXPECT_EQ(sizes(63), std::vector<unsigned>{63});
  EXPECT_EQ(sizes(64), (std::vector<unsigned>{16, 16, 16, 16}));
  // 66 is 4 * 16 + 2; the two left over go to the first two ranges.
  EXPECT_EQ(sizes(66), (std::vector<unsigned>{17, 17, 16, 16}));

  // 70 triples, one per interface object, on four threads (18, 18, 17, 17).
  std::vector<uint32_t> objects = {pg.input_interface, pg.const_interface};
  objects.insert(objects.end(), pg.extra_interfaces.begin(), pg.extra_interfaces.end());
  ASSERT_EQ(objects.size(), 70u);
  std::vector<PatchTriple> triples;
  // Each object gets an offset and a step of its own, so a triple applied to the wrong object is
  // noticed. Triple 0 is offset -7, step 0.125; triple 1 is offset -6, step 0.25.
  for (size_t i = 0; i < objects.size(); ++i)
    triples.push_back({objects[i], kQU8, static_cast<int32_t>(i) - 7, 0.125f * float(i + 1)});
  PatchSpec spec{.checksum = kChecksum};
  spec.records = {zp_test::quant_update_record(triples)};
  ASSERT_EQ(apply(zp_test::patch_barrel(spec)), 0);
  const auto four = run();
  EXPECT_EQ(four[0], expected(kInput, -7, 0.125f));
  EXPECT_EQ(four[1], expected(kWeightsBytes, -6, 0.25f));
  // Holds copies, since the patches that follow overwrite the objects.
  std::vector<QuantParms> after_four;
  for (uint32_t o : objects) after_four.push_back(parms(o));

  // One thread per record of up to 63 triples gives the same objects.
  std::vector<PatchTriple> reversed(triples.rbegin(), triples.rend());
  // Shifts each offset by 1000, so the final comparison cannot pass on values left over from the
  // first patch.
  for (auto& t : reversed) t.offset += 1000;
  spec.records = {zp_test::quant_update_record(reversed)};
  ASSERT_EQ(apply(zp_test::patch_barrel(spec)), 0);
  // Two records of 35 triples each stay below the 64 at which a table is split.
  spec.records = {zp_test::quant_update_record(std::vector<PatchTriple>(triples.begin(), triples.begin() + 35)),
                  zp_test::quant_update_record(std::vector<PatchTriple>(triples.begin() + 35, triples.end()))};
  ASSERT_EQ(apply(zp_test::patch_barrel(spec)), 0);
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ(parms(objects[i]).offset, after_four[i].offset) << i;
    EXPECT_EQ(parms(objects[i]).scale, after_four[i].scale) << i;
    EXPECT_EQ(parms(objects[i]).scale_recip, after_four[i].scale_recip) << i;
  }
  EXPECT_EQ(run(), four);
}

// The sub-blob index against a scan per id: the first entry whose type is
// the id, placed after the units of every entry before it; ids without an
// entry, entries after the (0, 0) pair and entries past the barrel.
TEST(GraphPatchIndex, GivesWhatAScanPerIdFinds) {
  std::mt19937 rng(1881);
  constexpr uint32_t kFirst = 0x10001;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const uint32_t entries = 1 + rng() % 40, pos = rng() % 3, n = 1 + rng() % 45;
    // The layout is pos unused words, three header words, the (type, size) pairs, two zero words
    // and up to 63 more.
    std::vector<uint32_t> w(pos + 3 + 2 * entries + 2 + rng() % 64, 0);
    // One time in four the data is said to begin far past the barrel, so the entries found must be
    // reported as outside. Otherwise it begins right after the pairs and the two zero words.
    w[pos + 2] = rng() % 4 == 0 ? 0xFFFFFFF0u : pos + 3 + 2 * entries + 2;  // first unit
    for (uint32_t e = 0; e < entries; ++e) {
      const uint32_t pick = rng() % 8;
      // Repeated ids, ids past the count, other kinds, now and then a (0, 0) pair.
      w[pos + 3 + 2 * e] = pick == 0 ? 0 : pick == 1 ? 0x01000000u : kFirst + rng() % (n + 3);
      const uint32_t sizes[] = {0, 1, 2, 3, 0x80000000u, 0xFFFFFFFFu, 0x10000000u};
      // Sizes count units of 16 bytes. About two thirds are masked down to 0 to 3 so that many
      // entries fit; the rest may be huge, to test sums and products beyond 32 bits.
      w[pos + 4 + 2 * e] = pick == 0 && rng() % 2 ? 0 : sizes[rng() % std::size(sizes)] & (rng() % 3 ? 3u : ~0u);
    }
    // May reach one or two words past the pairs. One extra word is half a pair and must be
    // ignored; two take in the closing (0, 0) pair.
    const uint32_t words = 3 + 2 * entries + static_cast<uint32_t>(rng() % 3);
    const uint32_t len = static_cast<uint32_t>(4 * w.size());
    std::vector<uint8_t> barrel(len);
    std::memcpy(barrel.data(), w.data(), len);
    const std::vector<trisk::PatchEntry> index = trisk::index_patch_content(barrel.data(), len, pos, words, kFirst, n);
    ASSERT_EQ(index.size(), n);
    for (uint32_t k = 0; k < n; ++k) {
      // Left at its default for an id without an entry, which is what the index must then hold.
      trisk::PatchEntry want;
      // 64 bits wide, since forty sizes near 2^32 would wrap a 32-bit sum.
      uint64_t before = 0;
      for (uint64_t i = pos + 3; i + 2 <= uint64_t{pos} + words; i += 2) {
        if (w[i] == 0 && w[i + 1] == 0) break;
        if (w[i] == kFirst + k) {
          // With a first unit of 9, three units in earlier entries and a size of 2, the offset is
          // 16 * 12 = 192 and the size 32 bytes.
          const uint64_t offset = 16 * (uint64_t{w[pos + 2]} + before), size = 16 * uint64_t{w[i + 1]};
          want = offset + size > len || size > 0xFFFFFFF0u
                     ? trisk::PatchEntry{trisk::PatchEntry::outside}
                     : trisk::PatchEntry{trisk::PatchEntry::found, uint32_t(offset), uint32_t(size)};
          // Later entries with the same id do not count.
          break;
        }
        // Entries of other kinds take up room too, so each one passed over moves the data of those
        // behind it.
        before += w[i + 1];
      }
      EXPECT_EQ(index[k].kind, want.kind) << "id " << kFirst + k;
      EXPECT_EQ(index[k].offset, want.offset) << "id " << kFirst + k;
      EXPECT_EQ(index[k].size, want.size) << "id " << kFirst + k;
    }
  }
}

// Through the interface: of two entries of one id the first is applied.
TEST_F(GraphPatch, OfTwoEntriesOfOneIdTheFirstCounts) {
  // Takes the words as they lie in memory, the form in which barrel() receives a sub-blob.
  auto bytes_of = [](std::vector<uint32_t> const& w) {
    return std::vector<uint8_t>(reinterpret_cast<uint8_t const*>(w.data()),
                                reinterpret_cast<uint8_t const*>(w.data() + w.size()));
  };
  zp_test::GraphWriter m;
  m.mc_metadata({{'O', {0, 0}}});
  // Built by hand to hold the id 0x10002 twice. The second metadata word packs version 1 into the
  // upper half and length 3 into the lower.
  std::vector<uint8_t> patch = zp_test::barrel({
      {0x10001, bytes_of({0x2AFF5A2Bu, (1u << 16) | 3u, kChecksum})},
      {0x10002, bytes_of(zp_test::quant_update_record({{pg.input_interface, kQU8, 5, 1.0f}}))},
      {0x10002, bytes_of(zp_test::quant_update_record({{pg.input_interface, kQU8, 9, 2.0f}}))},
      {0xFFFFF0, m.bytes()},
  });
  const uint32_t n = 2;
  // Byte 12 is the word that counts the sub-blobs. Two covers 0x10001 and 0x10002; the repeated
  // entry adds no id.
  std::memcpy(&patch[12], &n, 4);
  ASSERT_EQ(apply(patch), 0);
  // The first entry sets offset 5 and step 1; the second would have given offset 9 and step 2.
  EXPECT_EQ(run()[0], expected(kInput, 5, 1.0f));
}

// The shape of a fuzzer's finding: the metadata record, the multi-core
// metadata and 32,000 entries of a kind no sub-blob has, counted 32,002. Each
// counted id is missing; the patch applies and changes nothing (its cost is
// graph_patch_bench's).
TEST_F(GraphPatch, ManyEntriesOfNoSubBlobChangeNothing) {
  const auto before = run();
  zp_test::GraphWriter m;
  m.mc_metadata({{'O', {0, 0}}});
  const std::vector<uint32_t> meta = {0x2AFF5A2Bu, (1u << 16) | 3u, kChecksum};
  std::vector<zp_test::BarrelRecord> records = {
      {0x10001, std::vector<uint8_t>(reinterpret_cast<uint8_t const*>(meta.data()),
                                     reinterpret_cast<uint8_t const*>(meta.data() + meta.size()))},
      {0xFFFFF0, m.bytes()}};
  records.resize(2 + 32000, {0x01000000u, {}});
  std::vector<uint8_t> patch = zp_test::barrel(records);
  // Equal to the number of entries held, so the count is not refused and each id is looked up.
  const uint32_t n = 32002;
  std::memcpy(&patch[12], &n, 4);
  EXPECT_EQ(apply(patch), 0);
  EXPECT_EQ(run(), before);
}

// The kept patch of that finding, byte for byte (fixtures/, gzipped): it
// answers, and the graph runs as it did.
TEST_F(GraphPatch, TheKeptPatchOf32000EntriesLeavesTheRunAsItWas) {
  std::vector<uint8_t> patch;
  // The path is quoted for the shell that popen starts. The test needs gzip on the search path.
  FILE* p = popen("gzip -dc '" ZP_API_FIXTURES "/N6-patch-32000-entries.bin.gz'", "r");
  ASSERT_NE(p, nullptr);
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) patch.insert(patch.end(), buf, buf + n);
  // popen succeeds even when gzip cannot read the file; such a failure shows here, in the exit
  // status.
  ASSERT_EQ(pclose(p), 0);
  ASSERT_EQ(patch.size(), 256080u);
  const auto before = run();
  // Made for another graph, its checksum is refused here (-1); applied, it changes nothing.
  const int rc = apply(patch);
  EXPECT_TRUE(rc == 0 || rc == -1) << rc;
  EXPECT_EQ(run(), before) << "status " << rc;
}

}  // namespace
}  // namespace graph_patch_test
}  // namespace api_test
