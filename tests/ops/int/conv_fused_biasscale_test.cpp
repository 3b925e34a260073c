// Fused bias update and shuffle: the registrations, words 0-18 of the
// record for modes 0, 1 and 2, both run layouts against a model written from
// the row tables, the op listed once over repeated compiles and recompiles, a
// changed input offset reaching the output after the recompile check, many
// ops compiled on several threads, the graph path and the refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/graph/runlists/op_record.h"
#include "engine/serial/class_registry.h"
#include "engine/serial/deserializer.h"
#include "ops/int/conv_fused_biasscale.h"
#include "tests/ops/int/op_graph.h"
#include "tests/ops/int/op_tensors.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace {

using trisk::bias_weight_params;
using trisk::FusedBiasScaleOp;

TEST(FusedBiasScaleRegistration, SignaturesAndSizeCodes) {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  // The record's path is a pointer with a length, so it is compared as a counted string. Names and
  // signatures are reached as offsets into the record's two string pools, and the low byte of the
  // size code is kept for the comparison.
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "int/conv_fused_biasscale.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got[std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off)] =
          rec->impls[i].size_align_code & 0xFF;
  }
  const std::string n = "q::ConvLayer.bias_update_and_fused_shuffle ConvLayer.bias_update_and_fused_shuffle@";
  EXPECT_EQ(got, (std::map<std::string, uint32_t>{{n + "Fi.Xsb.fi.fs.t*3", 0xF3}, {n + "fi.xsb.fi.fs.t*3", 0xF3}}));
}

// ---- the model ----

struct Case {
  // G counts groups of 32 output channels and R the repeats of scale and bias for each group, so
  // scales and biases come in G * R units of 32 channels. With G 2 and R 2 that is 128 bias words.
  uint32_t cin = 64, cout = 64, G = 2, R = 2;
  int32_t z = 3;
  uint32_t g = 0;
  int32_t mode = 0;
};
struct Data {
  std::vector<uint8_t> weights;
  std::vector<uint32_t> scales, bias;
};
// Weights take 1024 bytes for each pair of input and output tiles, both counts rounded up: 64 x 64
// gives 2 * 2 * 1024 = 4096. Modes other than 0 have two scale vectors per unit, so they need
// twice the scale words. The fixed seed makes the same case give the same data.
Data make_data(Case const& c, uint32_t seed) {
  std::mt19937 rng(seed);
  Data d;
  d.weights.resize(((c.cin + 31) / 32) * ((c.cout + 31) / 32) * 1024);
  for (auto& b : d.weights) b = static_cast<uint8_t>(rng());
  d.scales.resize(c.R * c.G * 32 * (c.mode == 0 ? 1 : 2));
  for (auto& v : d.scales) v = rng();
  d.bias.resize(c.R * c.G * 32);
  for (auto& v : d.bias) v = rng();
  return d;
}
// Lane k of output group i: the four bytes of lane k in the 8 vectors of
// tile a * ceil(Cout/32) + i, over the input tiles.
int32_t weight_sum(Case const& c, Data const& d, uint32_t i, uint32_t k) {
  // Bit 0x10 of g multiplies the weights by 16 in mode 0 alone; in the other modes it leaves the
  // sum as it is.
  const int m = c.mode == 0 && (c.g & 0x10) ? 16 : 1;
  if (c.z == 0 || c.cin == 0) return 0;
  int32_t s = 0;
  for (uint32_t a = 0; a < (c.cin + 31) / 32; ++a) {
    // Tiles run over the output groups first: with cout 96, input tile 1 and group 2 give tile 1 *
    // 3 + 2 = 5, whose bytes start at 5120.
    const uint64_t tile = uint64_t{a} * ((c.cout + 31) / 32) + i;
    for (uint32_t v = 0; v < 8; ++v)
      for (uint32_t b = 0; b < 4; ++b) s += static_cast<int8_t>(d.weights[tile * 1024 + v * 128 + 4 * k + b]) * m;
  }
  return s;
}
std::vector<uint32_t> model(Case const& c, Data const& d) {
  const uint32_t unit_words = c.mode == 0 ? 64 : 128;
  std::vector<uint32_t> out(c.G * c.R * unit_words);
  // Just the low 16 bits of the offset enter the product, taken as unsigned: -9 counts as 65527
  // and 65537 as 1.
  const int64_t z16 = static_cast<uint32_t>(c.z) & 0xFFFF;
  for (uint32_t i = 0; i < c.G; ++i)
    for (uint32_t r = 0; r < c.R; ++r) {
      // Inputs are ordered by repeat and then group, the output by group and then repeat. With G 2
      // and R 2, group 0 of repeat 1 is read from unit 2 and written to unit 1. Swapping the two
      // formulas would go unnoticed when G or R is 1.
      const uint32_t unit = r * c.G + i;
      uint32_t* o = &out[(i * c.R + r) * unit_words];
      uint32_t u[32];
      for (uint32_t k = 0; k < 32; ++k) {
        const int64_t p = int64_t{weight_sum(c, d, i, k)} * z16;
        // Mode 1 divides the product by 256, rounding halves up: 384 gives 3, then 4, then 2, and
        // -384 gives -3, then -2, then -1. Other modes keep the low 32 bits of the product. The
        // 64-bit product keeps the bits that the shift brings down.
        const uint32_t corr = c.mode == 1 ? static_cast<uint32_t>(((p >> 7) + 1) >> 1) : static_cast<uint32_t>(p);
        // Bit 0x80 of g leaves the stored bias out, so the word is the negated correction modulo
        // 2^32.
        u[k] = ((c.g & 0x80) ? 0 : d.bias[unit * 32 + k]) - corr;
      }
      if (c.mode == 0) {
        for (uint32_t k = 0; k < 32; ++k) {
          o[k] = d.scales[unit * 32 + k];
          o[32 + k] = u[k];
        }
      } else {
        // Each unit is 128 words here: the two scale vectors go to words 0-31 and 64-95, and the
        // biases go to the gaps between and after them.
        for (uint32_t k = 0; k < 32; ++k) {
          o[k] = d.scales[2 * unit * 32 + k];
          o[64 + k] = d.scales[(2 * unit + 1) * 32 + k];
          if (c.mode == 1) {
            // Channel 2 lands in word 34 and channel 5 in word 32 + 4 + 64 = 100. The words
            // skipped keep the zero that the output vector was created with.
            o[32 + (k / 2) * 2 + (k % 2 ? 64 : 0)] = u[k];  // even channels at 128, odd at 384, each with a 0
          } else {
            // Mode 2 packs the 32 biases together, and words 96-127 of the unit stay zero.
            o[32 + k] = u[k];
          }
        }
      }
    }
  return out;
}

// ---- a loaded op over test-owned tensors ----

struct Placeholder final : Tensor {
  trisk::InterfaceRef interface() const override { return {nullptr, nullptr}; }
  unsigned rank() const override { return 0; }
  unsigned dim(unsigned) const override { return 1; }
  dims_ref get_dims() const override { return {nullptr, 0}; }
  void* element_addr(unsigned, long const*, trisk::InterfaceRef*) const override { return nullptr; }
  DTypeScaleOff get_dtype_intfc() const override { return {DType::Int32, 1.0f, 0}; }
  bool set_dims(unsigned const*) override { return false; }
  bool set_dims(Tensor const&) override { return false; }
  void* raw_data() override { return nullptr; }
  unsigned total_storage_elements() const override { return 0; }
  unsigned total_storage_bytes() const override { return 0; }
  void enum_memory_blocks(trisk::MemBlockEnumerator&) const override {}
  void allocate_func(trisk::Allocator&, unsigned) override {}
  int compare_sametype(Tensor const*) const override { return 0; }
  void* clone_util(trisk::Allocator*, std::unique_ptr<Tensor>*, tensor_blockinfo*, OutputDef const*) const override {
    return nullptr;
  }
};
// The object is converted to Tensor* before it decays to void*, because read_placeholder casts the
// void* straight back to Tensor*.
void* construct_placeholder(void* at, trisk::Deserz&) { return static_cast<Tensor*>(new (at) Placeholder); }
trisk::uptr_DWD<Tensor> read_placeholder(trisk::Deserz& d) {
  void* obj = d.emplace_explicit(&construct_placeholder, nullptr,
                                 trisk::make_size_align_code(sizeof(Placeholder), alignof(Placeholder)));
  return trisk::crate_owned<Tensor>(static_cast<Tensor*>(obj));
}
// The registrar is a static object so that the tag is known before a test reads a stream. The tag
// has to match the one that Loaded::stream writes.
const trisk::TensorClassRegistrar placeholder_reg(typeid(Placeholder), "zF", &read_placeholder);

struct Loaded {
  // The op is read from a small stream whose operands are placeholders, and the test's tensors are
  // then put in their place. The op keeps pointers to them, so the tensors must outlive this
  // object; the tests declare their Operands first.
  Loaded(Tensor& out, std::vector<Tensor const*> const& in)
      : bytes(stream()), d(reinterpret_cast<char const*>(bytes.data()), unsigned(bytes.size()), nullptr) {
    trisk::register_builtin_ops();
    d.dcrate.crate = &crate;
    // The returned handles are released because the placeholders belong to the crate. The six have
    // to be read first, as the op record refers to them as inputs 1 to 6.
    for (int i = 0; i < 6; ++i) (void)trisk::deserialize_tensor(d).release();
    rec = trisk::deserialize_op_record(d);
    for (unsigned i = 0; i < 6; ++i) rec.op->set_input(i, in[i]);
    // The first swap takes the placeholder out against an empty handle, the second puts the test's
    // tensor in. The crate-owned handle is used for it as well, since the tensor belongs to
    // Operands and the op must not free it.
    trisk::uptr_DWD<Tensor> held;
    rec.op->swap_output(0, held);
    trisk::uptr_DWD<Tensor> mine = trisk::crate_owned<Tensor>(&out);
    rec.op->swap_output(0, mine);
  }
  // The op goes first, while the crate that holds its storage still exists.
  ~Loaded() {
    rec.op.reset();
    crate.clear(nullptr);
  }
  static std::vector<uint8_t> stream() {
    zp_test::GraphWriter w;
    for (int i = 0; i < 6; ++i) w.tensor_record("zF");
    w.op_record("ConvLayer.bias_update_and_fused_shuffle@fi.xsb.fi.fs.t*3", 9).typical_op_inputs({1, 2, 3, 4, 5, 6});
    w.tensor_record("zF");
    return w.bytes();
  }
  FusedBiasScaleOp& op() { return static_cast<FusedBiasScaleOp&>(*rec.op); }
  // The deserializer points into bytes, so bytes is declared, and therefore initialised, before d.
  std::vector<uint8_t> bytes;
  trisk::Crate crate;
  trisk::Deserializer d;
  trisk::op_record_read rec;
};

struct Operands {
  Tensors ts;
  Int32Tensor* out;
  ShflSWeightsTensor* w;
  Int32Tensor* sc;
  QuantInt32Tensor* bias;
  PlainFloatTensor *z, *g, *mode;
  Operands(Case const& c, Data const& d) {
    out = &ts.make<Int32Tensor>({1, c.G, c.R, c.mode == 0 ? 64u : 128u});
    w = &ts.make<ShflSWeightsTensor>({1, 1, c.cin, c.cout});
    // This expectation does not stop the constructor, so the copy below is also cut to the
    // tensor's own size.
    EXPECT_GE(w->total_storage_bytes(), d.weights.size());
    std::memcpy(w->raw_data(), d.weights.data(), std::min<size_t>(d.weights.size(), w->total_storage_bytes()));
    sc = &ts.make<Int32Tensor>({1, 1, c.R, static_cast<uint32_t>(d.scales.size() / c.R)});
    std::memcpy(sc->raw_data(), d.scales.data(), 4 * d.scales.size());
    bias = &ts.make<QuantInt32Tensor>({1, 1, c.R, c.G * 32});
    std::memcpy(bias->raw_data(), d.bias.data(), 4 * d.bias.size());
    // The three parameters travel as floats. The integers used here are below 2^24 in magnitude,
    // so the conversion is exact.
    z = &scalar(static_cast<float>(c.z));
    g = &scalar(static_cast<float>(c.g));
    mode = &scalar(static_cast<float>(c.mode));
  }
  PlainFloatTensor& scalar(float v) {
    auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(t.raw_data()) = v;
    return t;
  }
  // The order follows the signature after its output tag: weights, scales, biases and then the
  // three scalars.
  std::vector<Tensor const*> inputs() const { return {w, sc, bias, z, g, mode}; }
  std::vector<uint32_t> words() const {
    auto const* p = static_cast<uint32_t const*>(out->raw_data());
    return std::vector<uint32_t>(p, p + out->total_storage_elements());
  }
};

unsigned listed(Graph const& g) {
  unsigned n = 0;
  for (auto const& l : g.recompile_lists)
    for (trisk::RecompileNode const* p = l.head; p != nullptr; p = p->next) ++n;
  return n;
}

TEST(FusedBiasScaleCompile, TheRecordWordsForEachMode) {
  for (int32_t mode : {0, 1, 2}) {
    Case c;
    c.mode = mode;
    c.g = 0x10 | 0x80 | (5u << 14);
    // The offset is outside 16 bits on purpose: the record has to keep all 32 bits, and the cut to
    // 16 belongs to the run.
    c.z = -70000;
    c.cin = 64;
    c.cout = 96;
    c.G = 3;
    const Data d = make_data(c, 1);
    Operands o(c, d);
    Loaded l(*o.out, o.inputs());
    Graph g(7);
    const trisk::exec_pair e = l.op().compile(g);
    EXPECT_EQ(e.first, &FusedBiasScaleOp::run_params);
    auto const* w = reinterpret_cast<uint32_t const*>(&l.op().params());
    // Addresses are compared by their low 32 bits, the width of a record word, which also works
    // where pointers are 64 bits wide.
    auto ad = [](void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
    // 64 input channels make 2 tiles and 96 output channels 3, which gives the 2 and the 8 * 3.
    // Bit 0x10 is set in g for each mode, yet the factor 16 is expected in mode 0 alone.
    const std::vector<uint32_t> want = {ad(&l.op()), 0, ad(o.bias->raw_data()), ad(o.sc->raw_data()),
                                        ad(o.w->raw_data()), ad(o.out->raw_data()), mode == 0 ? 16u : 1u, c.g,
                                        2, 8 * 3, static_cast<uint32_t>(c.z), c.R, c.G, 1, mode > 0 ? 2u : 1u,
                                        static_cast<uint32_t>(mode), 0, mode == 1 ? 4u : 0u, mode == 1 ? 23u : 15u};
    EXPECT_EQ(std::vector<uint32_t>(w, w + 19), want) << "mode " << mode;
    EXPECT_EQ(e.second, &l.op().params());
  }
}

TEST(FusedBiasScaleRun, BothLayoutsAgainstTheModel) {
  struct Variant {
    int32_t mode;
    uint32_t g;
    int32_t z;
  };
  // The offsets cover zero, a negative value and 65537, which counts as 1 after the cut to 16
  // bits. Bits 0x10 and 0x80 of g each appear with and without effect on the weight factor.
  for (Variant v : {Variant{0, 0, 3}, Variant{0, 0x10, 3}, Variant{0, 0x80, 77}, Variant{0, 0, 0}, Variant{1, 0, 12345},
                    Variant{1, 0x80, 65537}, Variant{2, 0x10, -9}, Variant{1, 0, 0}}) {
    Case c;
    c.mode = v.mode;
    c.g = v.g;
    c.z = v.z;
    const Data d = make_data(c, 7 + static_cast<uint32_t>(v.mode));
    Operands o(c, d);
    Loaded l(*o.out, o.inputs());
    Graph g(7);
    const trisk::exec_pair e = l.op().compile(g);
    ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0);
    const auto got = o.words();
    const auto want = model(c, d);
    EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + static_cast<long>(want.size())), want)
        << "mode " << v.mode << " g " << v.g << " z " << v.z;
    if (v.z == 0) {  // the biases only interleaved
      for (uint32_t k = 0; k < 32 && v.mode == 0; ++k) EXPECT_EQ(got[32 + k], d.bias[k]);
    }
  }
  // The plain execute path declines.
  Case c;
  const Data d = make_data(c, 3);
  Operands o(c, d);
  EXPECT_EQ((sumweight_bias_update_and_shuffle<Int32Tensor, ShflSWeightsTensor>(*o.out, *o.w, *o.sc, *o.bias, *o.z,
                                                                                *o.g, *o.mode)),
            7);
}

TEST(FusedBiasScaleCompile, ListedOnceAndTheOffsetFollowsTheRecompileCheck) {
  Case c;
  const Data d = make_data(c, 4);
  Operands o(c, d);
  Loaded l(*o.out, o.inputs());
  Graph g(7);
  // The next op to be listed goes to list 5. The further compiles must neither add a node nor link
  // the node to itself, which the null next pointer shows.
  g.recompile_rr = 5;
  for (int i = 0; i < 3; ++i) l.op().compile(g);
  EXPECT_EQ(listed(g), 1u);
  EXPECT_EQ(g.recompile_lists[5].head, &l.op().params().node);
  EXPECT_EQ(l.op().params().node.next, nullptr);
  for (int i = 0; i < 2; ++i) g.compile_only_marked_for_recompile();
  EXPECT_EQ(listed(g), 1u);
  EXPECT_EQ(l.op().params().node.op, &l.op());
  // A new input offset: the recompile check refreshes word 10 and answers 0.
  *static_cast<float*>(o.z->raw_data()) = 250.0f;
  EXPECT_FALSE(l.op().check_constraint_for_recompile(g));
  EXPECT_EQ(l.op().params().z, 250);
  // The pair is built by hand and nothing is compiled again, so the new output can come just from
  // the offset that the check wrote into the record.
  const trisk::exec_pair e = {&FusedBiasScaleOp::run_params, &l.op().params()};
  ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0);
  Case c2 = c;
  c2.z = 250;
  const auto want = model(c2, d);
  const auto got = o.words();
  EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
  // The deferred compile pass leaves the record alone.
  *static_cast<float*>(o.z->raw_data()) = 9.0f;
  g.state = GRAPH_STATE_COMPILE_DEFERRED;
  EXPECT_FALSE(l.op().check_constraint_for_recompile(g));
  EXPECT_EQ(l.op().params().z, 250);
  // Compiles while a recompile runs do not list the op.
  Operands o2(c, d);
  Loaded l2(*o2.out, o2.inputs());
  // The nonzero flag marks a recompile in progress. The count stays 1 although l2 has never been
  // listed before.
  g.recompile_flags[0] = 1;
  l2.op().compile(g);
  g.recompile_flags[0] = 0;
  EXPECT_EQ(listed(g), 1u);
}

TEST(FusedBiasScaleCompile, ManyOpsCompiledOnSeveralThreads) {
  constexpr unsigned kThreads = 4, kPerThread = 6;
  Case c;
  const Data d = make_data(c, 5);
  std::vector<std::unique_ptr<Operands>> ops;
  std::vector<std::unique_ptr<Loaded>> loaded;
  for (unsigned i = 0; i < kThreads * kPerThread; ++i) {
    ops.push_back(std::make_unique<Operands>(c, d));
    loaded.push_back(std::make_unique<Loaded>(*ops.back()->out, ops.back()->inputs()));
  }
  Graph g(7);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The second round compiles each op again, so an op listed twice would raise the total above
      // 24. Each thread works on its own range of ops; the graph and its lists are what the
      // threads share.
      for (unsigned r = 0; r < 2; ++r)
        for (unsigned i = 0; i < kPerThread; ++i) loaded[t * kPerThread + i]->op().compile(g);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(listed(g), kThreads * kPerThread);
  for (auto const& l : g.recompile_lists) {
    unsigned n = 0;
    for (auto const* p = l.head; p != nullptr; p = p->next) ++n;
    // The 24 ops must be spread evenly over six lists, four in each, whatever order the threads
    // arrive in.
    EXPECT_EQ(n, kThreads * kPerThread / 6);
  }
  g.compile_only_marked_for_recompile();
  EXPECT_EQ(listed(g), kThreads * kPerThread);
}

TEST(FusedBiasScaleRefusals, TooSmallOperandsRunTo255AndWriteNothing) {
  zp_test::LogCapture log;
  Case c;
  const Data d = make_data(c, 6);
  Operands o(c, d);
  // A bias of one group for two.
  auto& short_bias = o.ts.make<QuantInt32Tensor>({1, 1, 1, 32});
  std::vector<Tensor const*> in = o.inputs();
  // The bias has 32 words where two groups and two repeats need 128. Compile still returns a pair
  // to call, and the refusal appears as 255 from the run.
  in[2] = &short_bias;
  Loaded l(*o.out, in);
  Graph g(7);
  // The output is copied before compile, so a write by either the compile or the run would show.
  const auto before = o.words();
  const trisk::exec_pair e = l.op().compile(g);
  EXPECT_EQ(e.first(e.second, &g, trisk::OsS(1)), 255);
  EXPECT_EQ(o.words(), before);
  EXPECT_TRUE(log.contains("conv_fused_biasscale:"));
}

TEST(FusedBiasScaleGraphs, ThroughTheExportedInterface) {
  trisk::register_builtin_ops();
  OpRunner runner;
  for (int32_t mode : {0, 1}) {
    Case c;
    c.mode = mode;
    c.z = 21;
    const Data d = make_data(c, 8);
    // A scalar operand is given as raw element bytes, so the float's four bytes are copied in
    // unchanged.
    auto nf = [](float v) {
      OpTensor t{"nf", {1, 1, 1, 1}, 0, 1.0f, std::vector<uint8_t>(4), true};
      std::memcpy(t.elements.data(), &v, 4);
      return t;
    };
    for (std::string t : {"xsb", "Xsb"}) {
      // The output's tag goes with the weights' tag: fi with xsb and Fi with Xsb, the two
      // registered signatures.
      const std::string out_tag = t == "xsb" ? "fi" : "Fi";
      auto r = runner.run("ConvLayer.bias_update_and_fused_shuffle@" + out_tag + "." + t + ".fi.fs.t*3",
                          {OpTensor{t, {1, 1, c.cin, c.cout}, 0, 1.0f, d.weights, true},
                           OpTensor{"fi", {1, 1, c.R, static_cast<uint32_t>(d.scales.size() / c.R)}, 0, 1.0f,
                                    bytes_of(d.scales), true},
                           OpTensor{"fs", {1, 1, c.R, 64}, 0, 1.0f, bytes_of(d.bias), true}, nf(21.0f), nf(0.0f),
                           nf(static_cast<float>(mode))},
                          OpTensor{out_tag, {1, c.G, c.R, mode == 0 ? 64u : 128u}, 0, 1.0f, {}, false});
      ASSERT_EQ(r.load, 0) << t;
      ASSERT_EQ(r.status, 0) << t;
      std::vector<uint32_t> got(r.elements.size() / 4);
      std::memcpy(got.data(), r.elements.data(), r.elements.size());
      EXPECT_EQ(got, model(c, d)) << t << " mode " << mode;
    }
  }
}

}  // namespace
}  // namespace ops_int_test
