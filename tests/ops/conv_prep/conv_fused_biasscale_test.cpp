// Fused bias update and shuffle: the registrations, words 0-18 of the
// record for modes 0, 1 and 2, both run layouts against a model written from
// the row tables, the op listed once over repeated compiles and recompiles, a
// changed input offset reaching the output after the recompile check, many
// ops compiled on several threads, the graph path and the refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <type_traits>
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
#include "ops/conv_prep/conv_fused_biasscale.h"
#include "ops/conv_prep/conv_opt_scales.h"
#include "ops/common/op_util.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/loaded_op.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace conv_fused_biasscale_test {
namespace {

using trisk::bias_weight_params;
using trisk::FusedBiasScaleOp;

// Operands after the output are weights, scales, bias, and then the three scalars for offset,
// flags and mode. Operands::inputs() must keep this order.
constexpr char const* kFusedSignature = "ConvLayer.bias_update_and_fused_shuffle@fi.xsb.fi.fs.t*3";

TEST(FusedBiasScaleRegistration, SignaturesAndSizeCodes) {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // Keeps the registrations of one source file, since the table holds those of other operators
    // too.
    if (std::string(rec->short_path, rec->short_path_len) != "conv_prep/conv_fused_biasscale.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got[std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off)] =
          rec->impls[i].size_align_code & 0xFF;
  }
  const std::string n = "q::ConvLayer.bias_update_and_fused_shuffle ConvLayer.bias_update_and_fused_shuffle@";
  const std::string p = "q::ConvLayer.bias_scale_prepare_compensation ConvLayer.bias_scale_prepare_compensation@";
  const std::string p16 =
      "q::ConvLayer.bias_scale_prepare_compensation.a16w16 ConvLayer.bias_scale_prepare_compensation.a16w16@";
  std::map<std::string, uint32_t> want = {{n + "Fi.Xsb.fi.fs.t*3", 0xF3}, {n + "fi.xsb.fi.fs.t*3", 0xF3},
                                          {p + "Fi.Xsb.t.ff.t.ff.t*4", 0xC2}, {p + "fi.xsb.t.ff.t.ff.t*4", 0xC2}};
  // The output tag follows the case of the weight tag: Fi with X, fi with x. Comparing whole maps
  // makes an extra registration fail as well as a missing one.
  for (std::string w : {"Xwb", "xwb", "Xpb", "xpb", "Xsb", "xsb"})
    want[p16 + (w[0] == 'X' ? "Fi." : "fi.") + w + ".t.ff.t.ff.t*4"] = 0xC2;
  EXPECT_EQ(got, want);
}

// ---- the model ----

struct Case {
  // The weights are cin by cout, G counts groups of 32 output channels and R the rows repeated for
  // each group. In g the model looks at two bits: 0x10 multiplies the weight sums by 16 in mode 0,
  // and 0x80 drops the bias. Mode 0 writes 64 words per group and row, modes 1 and 2 write 128.
  uint32_t cin = 64, cout = 64, G = 2, R = 2;
  int32_t z = 3;
  uint32_t g = 0;
  int32_t mode = 0;
};
struct Data {
  std::vector<uint8_t> weights;
  std::vector<uint32_t> scales, bias;
};
Data make_data(Case const& c, uint32_t seed) {
  std::mt19937 rng(seed);
  Data d;
  // Sizes follow the layout: 1,024 bytes per 32x32 tile, with both channel counts rounded up, and
  // one vector of 32 scales per group and row, or two when the mode is not 0. The defaults give 4
  // tiles, 128 scales and 128 biases.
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
  const int m = c.mode == 0 && (c.g & 0x10) ? 16 : 1;
  // With z = 0 the product in model() is zero whatever the sum is, so the weights need not be
  // read.
  if (c.z == 0 || c.cin == 0) return 0;
  int32_t s = 0;
  for (uint32_t a = 0; a < (c.cin + 31) / 32; ++a) {
    // Tiles of one input step lie side by side over the outputs: with cout = 64, input tile 1 and
    // group 1 are tile 1 * 2 + 1 = 3. Each tile adds 8 * 4 = 32 signed bytes to a lane.
    const uint64_t tile = uint64_t{a} * ((c.cout + 31) / 32) + i;
    for (uint32_t v = 0; v < 8; ++v)
      for (uint32_t b = 0; b < 4; ++b) s += static_cast<int8_t>(d.weights[tile * 1024 + v * 128 + 4 * k + b]) * m;
  }
  return s;
}
std::vector<uint32_t> model(Case const& c, Data const& d) {
  const uint32_t unit_words = c.mode == 0 ? 64 : 128;
  std::vector<uint32_t> out(c.G * c.R * unit_words);
  // The correction uses the low 16 bits of the offset, taken as unsigned: 65537 acts as 1 and -9
  // as 65527.
  const int64_t z16 = static_cast<uint32_t>(c.z) & 0xFFFF;
  for (uint32_t i = 0; i < c.G; ++i)
    for (uint32_t r = 0; r < c.R; ++r) {
      // Input and output run in different orders. Scales and biases are stored row by row, r * G +
      // i, while the output goes group by group, i * R + r. With G = R = 2, group 1 of row 0 is
      // read from unit 1 and written to unit 2.
      const uint32_t unit = r * c.G + i;
      uint32_t* o = &out[(i * c.R + r) * unit_words];
      uint32_t u[32];
      for (uint32_t k = 0; k < 32; ++k) {
        const int64_t p = int64_t{weight_sum(c, d, i, k)} * z16;
        // Mode 1 divides by 256 and rounds halves upwards: 384 gives (3 + 1) >> 1 = 2 and 383
        // gives 1. The other modes keep the low 32 bits of the product. The subtraction below
        // wraps modulo 2^32, which the unsigned type makes well defined.
        const uint32_t corr = c.mode == 1 ? static_cast<uint32_t>(((p >> 7) + 1) >> 1) : static_cast<uint32_t>(p);
        u[k] = ((c.g & 0x80) ? 0 : d.bias[unit * 32 + k]) - corr;
      }
      if (c.mode == 0) {
        for (uint32_t k = 0; k < 32; ++k) {
          o[k] = d.scales[unit * 32 + k];
          o[32 + k] = u[k];
        }
      } else {
        for (uint32_t k = 0; k < 32; ++k) {
          // Units of 128 words take two scale vectors each, placed at words 0 and 64. The biases
          // go between and behind them.
          o[k] = d.scales[2 * unit * 32 + k];
          o[64 + k] = d.scales[(2 * unit + 1) * 32 + k];
          if (c.mode == 1) {
            // Channel 4 lands at word 32 + 4 = 36 and channel 5 at 32 + 4 + 64 = 100. The zero
            // beside each comes from the initial fill of out, as do words 96 to 127 in mode 2.
            o[32 + (k / 2) * 2 + (k % 2 ? 64 : 0)] = u[k];  // even channels at 128, odd at 384, each with a 0
          } else {
            o[32 + k] = u[k];
          }
        }
      }
    }
  return out;
}

// ---- a loaded op over test-owned tensors ----


struct Operands {
  // Owns the tensors that the pointers below refer to. A LoadedOp built from them keeps using
  // them, so an Operands object has to outlive its operator.
  Tensors ts;
  Int32Tensor* out;
  ShflSWeightsTensor* w;
  Int32Tensor* sc;
  QuantInt32Tensor* bias;
  PlainFloatTensor *z, *g, *mode;
  Operands(Case const& c, Data const& d) {
    out = &ts.make<Int32Tensor>({1, c.G, c.R, c.mode == 0 ? 64u : 128u});
    w = &ts.make<ShflSWeightsTensor>({1, 1, c.cin, c.cout});
    EXPECT_GE(w->total_storage_bytes(), d.weights.size());
    // The check above does not stop the test, so the length is limited again to keep the copy
    // inside the tensor.
    std::memcpy(w->raw_data(), d.weights.data(), std::min<size_t>(d.weights.size(), w->total_storage_bytes()));
    sc = &ts.make<Int32Tensor>({1, 1, c.R, static_cast<uint32_t>(d.scales.size() / c.R)});
    std::memcpy(sc->raw_data(), d.scales.data(), 4 * d.scales.size());
    bias = &ts.make<QuantInt32Tensor>({1, 1, c.R, c.G * 32});
    std::memcpy(bias->raw_data(), d.bias.data(), 4 * d.bias.size());
    // The scalars travel as floats. The values used in these tests, up to 82,064 for g, are below
    // 2^24 and so convert without loss.
    z = &scalar(static_cast<float>(c.z));
    g = &scalar(static_cast<float>(c.g));
    mode = &scalar(static_cast<float>(c.mode));
  }
  PlainFloatTensor& scalar(float v) {
    auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(t.raw_data()) = v;
    return t;
  }
  std::vector<Tensor const*> inputs() const { return {w, sc, bias, z, g, mode}; }
  std::vector<uint32_t> words() const {
    auto const* p = static_cast<uint32_t const*>(out->raw_data());
    return std::vector<uint32_t>(p, p + out->total_storage_elements());
  }
};


TEST(FusedBiasScaleCompile, TheRecordWordsForEachMode) {
  for (int32_t mode : {0, 1, 2}) {
    Case c;
    c.mode = mode;
    // Besides the two bits the model knows, some higher bits are set, to show that g reaches the
    // record whole. The offset is likewise negative and wider than 16 bits, and word 10 must hold
    // it uncut.
    c.g = 0x10 | 0x80 | (5u << 14);
    c.z = -70000;
    c.cin = 64;
    c.cout = 96;
    c.G = 3;
    const Data d = make_data(c, 1);
    Operands o(c, d);
    LoadedOp l(kFusedSignature, *o.out, o.inputs());
    Graph g(7);
    const trisk::exec_pair e = l.as<FusedBiasScaleOp>().compile(g);
    EXPECT_EQ(e.first, &FusedBiasScaleOp::run_params);
    auto const* w = reinterpret_cast<uint32_t const*>(&l.as<FusedBiasScaleOp>().params());
    // The record keeps addresses in 32-bit words, so pointers are compared by their low 32 bits.
    auto ad = [](void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
    // Word 6 is the sum multiplier, 16 because mode 0 meets flag 0x10. Word 8 counts input tiles,
    // 64 / 32 = 2, and word 9 is 8 vectors times three output tiles, 24. Words 11 and 12 are the
    // rows and groups, word 14 the scale vectors per unit and word 15 the mode. Only mode 1
    // changes words 17 and 18.
    const std::vector<uint32_t> want = {ad(&l.as<FusedBiasScaleOp>()), 0, ad(o.bias->raw_data()), ad(o.sc->raw_data()),
                                        ad(o.w->raw_data()), ad(o.out->raw_data()), mode == 0 ? 16u : 1u, c.g,
                                        2, 8 * 3, static_cast<uint32_t>(c.z), c.R, c.G, 1, mode > 0 ? 2u : 1u,
                                        static_cast<uint32_t>(mode), 0, mode == 1 ? 4u : 0u, mode == 1 ? 23u : 15u};
    EXPECT_EQ(std::vector<uint32_t>(w, w + 19), want) << "mode " << mode;
    EXPECT_EQ(e.second, &l.as<FusedBiasScaleOp>().params());
  }
}

TEST(FusedBiasScaleRun, BothLayoutsAgainstTheModel) {
  struct Variant {
    int32_t mode;
    uint32_t g;
    int32_t z;
  };
  // The variants reach each branch of the model: the factor 16, the dropped bias, an offset of
  // zero, and offsets that the 16-bit mask changes. Mode 2 with 0x10 checks that the factor stays
  // at 1 outside mode 0.
  for (Variant v : {Variant{0, 0, 3}, Variant{0, 0x10, 3}, Variant{0, 0x80, 77}, Variant{0, 0, 0}, Variant{1, 0, 12345},
                    Variant{1, 0x80, 65537}, Variant{2, 0x10, -9}, Variant{1, 0, 0}}) {
    Case c;
    c.mode = v.mode;
    c.g = v.g;
    c.z = v.z;
    const Data d = make_data(c, 7 + static_cast<uint32_t>(v.mode));
    Operands o(c, d);
    LoadedOp l(kFusedSignature, *o.out, o.inputs());
    Graph g(7);
    const trisk::exec_pair e = l.as<FusedBiasScaleOp>().compile(g);
    // Runs the operator as compile returned it: a function together with the record it reads.
    // Slice 0 of 1 covers the whole job.
    ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0);
    const auto got = o.words();
    const auto want = model(c, d);
    EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + static_cast<long>(want.size())), want)
        << "mode " << v.mode << " g " << v.g << " z " << v.z;
    if (v.z == 0) {  // the biases only interleaved
      // Checks the first unit directly against the input, without the model. In mode 1 the loop
      // does not run, because its condition includes the mode.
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
  LoadedOp l(kFusedSignature, *o.out, o.inputs());
  Graph g(7);
  // Picks the list that the next operator joins, so the test knows to look in list 5.
  g.recompile_rr = 5;
  for (int i = 0; i < 3; ++i) l.as<FusedBiasScaleOp>().compile(g);
  EXPECT_EQ(listed_for_recompile(g), 1u);
  EXPECT_EQ(g.recompile_lists[5].head, &l.as<FusedBiasScaleOp>().params().node);
  // The list node lives inside the operator's own record. Inserting it a second time would link
  // the node to itself, and walking the list would not end.
  EXPECT_EQ(l.as<FusedBiasScaleOp>().params().node.next, nullptr);
  for (int i = 0; i < 2; ++i) g.compile_only_marked_for_recompile();
  EXPECT_EQ(listed_for_recompile(g), 1u);
  EXPECT_EQ(l.as<FusedBiasScaleOp>().params().node.op, &l.as<FusedBiasScaleOp>());
  // A new input offset: the recompile check refreshes word 10 and answers 0.
  *static_cast<float*>(o.z->raw_data()) = 250.0f;
  // The answer false asks for no recompile, yet the call has a side effect: it reads the scalar
  // tensor again and stores the offset in the record.
  EXPECT_FALSE(l.as<FusedBiasScaleOp>().check_constraint_for_recompile(g));
  EXPECT_EQ(l.as<FusedBiasScaleOp>().params().z, 250);
  // The pair is put together by hand and not taken from a new compile, so a correct result shows
  // that refreshing the record is enough.
  const trisk::exec_pair e = {&FusedBiasScaleOp::run_params, &l.as<FusedBiasScaleOp>().params()};
  ASSERT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0);
  Case c2 = c;
  c2.z = 250;
  const auto want = model(c2, d);
  const auto got = o.words();
  EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
  // The deferred compile pass leaves the record alone.
  *static_cast<float*>(o.z->raw_data()) = 9.0f;
  // The tensor now holds 9, but in this state the record must keep 250.
  g.state = GRAPH_STATE_COMPILE_DEFERRED;
  EXPECT_FALSE(l.as<FusedBiasScaleOp>().check_constraint_for_recompile(g));
  EXPECT_EQ(l.as<FusedBiasScaleOp>().params().z, 250);
  // Compiles while a recompile runs do not list the op.
  Operands o2(c, d);
  LoadedOp l2(kFusedSignature, *o2.out, o2.inputs());
  // While this flag is set, compile must not add to the lists, so the count stays at the one entry
  // from the first operator.
  g.recompile_flags[0] = 1;
  l2.as<FusedBiasScaleOp>().compile(g);
  g.recompile_flags[0] = 0;
  EXPECT_EQ(listed_for_recompile(g), 1u);
}

TEST(FusedBiasScaleCompile, ManyOpsCompiledOnSeveralThreads) {
  // Operators are created on one thread and compiled on four. Each thread has six operators of its
  // own and compiles them twice, so what the threads share is the graph and its recompile lists.
  constexpr unsigned kThreads = 4, kPerThread = 6;
  Case c;
  const Data d = make_data(c, 5);
  std::vector<std::unique_ptr<Operands>> ops;
  std::vector<std::unique_ptr<LoadedOp>> loaded;
  for (unsigned i = 0; i < kThreads * kPerThread; ++i) {
    ops.push_back(std::make_unique<Operands>(c, d));
    loaded.push_back(std::make_unique<LoadedOp>(kFusedSignature, *ops.back()->out, ops.back()->inputs()));
  }
  Graph g(7);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (unsigned r = 0; r < 2; ++r)
        for (unsigned i = 0; i < kPerThread; ++i) loaded[t * kPerThread + i]->as<FusedBiasScaleOp>().compile(g);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(listed_for_recompile(g), kThreads * kPerThread);
  for (auto const& l : g.recompile_lists) {
    unsigned n = 0;
    for (auto const* p = l.head; p != nullptr; p = p->next) ++n;
    // The 24 nodes must be spread evenly, four to each of the six lists. The 6 here is the number
    // of lists and just happens to equal kPerThread.
    EXPECT_EQ(n, kThreads * kPerThread / 6);
  }
  g.compile_only_marked_for_recompile();
  EXPECT_EQ(listed_for_recompile(g), kThreads * kPerThread);
}

TEST(FusedBiasScaleRefusals, TooSmallOperandsRunTo255AndWriteNothing) {
  zp_test::LogCapture log;
  Case c;
  const Data d = make_data(c, 6);
  Operands o(c, d);
  // A bias of one group for two.
  auto& short_bias = o.ts.make<QuantInt32Tensor>({1, 1, 1, 32});
  std::vector<Tensor const*> in = o.inputs();
  in[2] = &short_bias;
  LoadedOp l(kFusedSignature, *o.out, in);
  Graph g(7);
  // The output is compared with this snapshot, so any store made before the refusal is caught.
  const auto before = o.words();
  // Compiling succeeds even with the short bias: two rows of two groups need 128 values and it has
  // 32. The error appears at run time, as status 255 and a log line.
  const trisk::exec_pair e = l.as<FusedBiasScaleOp>().compile(g);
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
    auto nf = [](float v) {
      OpTensor t{"nf", {1, 1, 1, 1}, 0, 1.0f, std::vector<uint8_t>(4), true};
      std::memcpy(t.elements.data(), &v, 4);
      return t;
    };
    for (std::string t : {"xsb", "Xsb"}) {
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
      // The runner returns bytes. Copying them into words gives the whole output, so unlike the
      // direct test this also compares its length.
      std::memcpy(got.data(), r.elements.data(), r.elements.size());
      EXPECT_EQ(got, model(c, d)) << t << " mode " << mode;
    }
  }
}

// ---- bias and scale compensation ----

TEST(CompensationRule, HandWorkedWordsTheBorrowTheCapAndSaturation) {
  using fused_biasscale::compensate;
  // q = 0x1234: A = 52, Bq = 18; S z = 30: no borrow, r = 22; v = 1.0: E 127,
  // m = 2^21, t = 24, y = (2^21 22) >> 16 = 704 -> 352; comp = 352 + 48 + 8.
  auto c = compensate(0x1234, 3, 10, 3, 1.0f, 1, false);
  EXPECT_EQ(c.bias, 18u);
  // In lo, bits 19 to 30 hold the low 12 bits of comp, here 0x198 = 408, and bits 10 to 14 hold t
  // = 24. The mantissa field has 21 bits spread over both words, so the leading 2^21 does not fit
  // in it and the field reads zero.
  EXPECT_EQ(c.lo, 0x0CC06000u);
  EXPECT_EQ(c.hi, 0u);
  // a16w16: Lp = 0, r = 52; t = 32 is capped at 31 with the mantissa halved.
  c = compensate(0x1234, 3, 10, 3, 1.0f, 1, true);
  EXPECT_EQ(c.bias, 18u);
  // Here comp is 53304: 56 in lo and 13 in bits 23 and up of hi, as 13 * 4096 + 56. The halved
  // mantissa 2^20 now fits in its field and appears as 0x200 in hi.
  EXPECT_EQ(c.lo, 0x01C07C00u);
  EXPECT_EQ(c.hi, 0x06810200u);
  // The borrow: S z = 96 > A = 52, so b = 1 and r = 212.
  c = compensate(0x1234, 96, 1, 0, 1.0f, 1, false);
  // Taking 96 from 52 gives -44, and adding 256 makes it 212. The borrowed unit comes off the bias
  // word, which becomes 17.
  EXPECT_EQ(c.bias, 18u - 0u - 1u);
  // z = 0: the bias word stays Bq.
  EXPECT_EQ(compensate(-0x1234, 77, 0, 0, 1.0f, 1, false).bias, static_cast<uint32_t>(-0x1234 >> 8));
  // t = 35 (v = 2048, f = 1): field 31, mantissa shifted by 4.
  c = compensate(0, 0, 0, 0, 2048.0f, 1, false);
  EXPECT_EQ((c.lo >> 10) & 31, 31u);
  // Puts the mantissa together from its three parts: ten bits in hi, ten in lo, and its lowest bit
  // in bit 31 of lo.
  EXPECT_EQ(((c.hi & 0x3FF) << 11) | ((c.lo & 0x3FF) << 1) | (c.lo >> 31), (1u << 21) >> 4);
  // f = 4 takes 105 off the exponent: 1.0 gives t = 22.
  EXPECT_EQ((compensate(0, 0, 0, 0, 1.0f, 4, false).lo >> 10) & 31, 22u);
  // The offset in sixteenths saturates at both ends.
  auto comp_of = [](fused_biasscale::Compensation const& w) { return ((w.lo >> 19) & 0xFFF) | (((w.hi >> 23) & 0xFF) << 12); };
  // The fourth argument is scaled by 16 and 8 is added for rounding. 70000 * 16 exceeds the 20-bit
  // field and stops at 0xFFFFF, -5 gives -72 and stops at 0, and 2 gives 32 + 8 = 40.
  EXPECT_EQ(comp_of(compensate(0, 0, 0, 70000, 1.0f, 1, false)), 0xFFFFFu);
  EXPECT_EQ(comp_of(compensate(0, 0, 0, -5, 1.0f, 1, false)), 0u);
  EXPECT_EQ(comp_of(compensate(0, 0, 0, 2, 1.0f, 1, false)), 40u);
}

template <class W, bool A16>
void check_prepare(std::vector<uint32_t> const& dims, uint32_t g, bool marker, int32_t z) {
  Tensors ts;
  // The output has 64 channels but bias and weight scales cover 40, so the second group is partly
  // filled and channels 40 to 63 must be treated as having no bias.
  const uint32_t G = 2, R = 2, N = 40;
  auto& out = ts.make<Int32Tensor>({1, G, R, 128});
  auto& w = ts.make<W>(dims);
  std::mt19937 rng(g + z);
  for (uint32_t i = 0; i < w.total_storage_bytes(); ++i) static_cast<uint8_t*>(w.raw_data())[i] = static_cast<uint8_t>(rng());
  auto& bias = ts.make<PlainFloatTensor>({1, 1, 1, N});
  auto& rq = ts.make<PlainFloatTensor>({1, 1, 1, 64});
  auto& ws = ts.make<PlainFloatTensor>({1, 1, 1, N});
  for (uint32_t c = 0; c < N; ++c) {
    static_cast<float*>(bias.raw_data())[c] = 0.37f * static_cast<float>(c * c) - 40.0f;
    static_cast<float*>(ws.raw_data())[c] = 0.5f + 0.01f * static_cast<float>(c);
  }
  // Overwrites the first weight scale alone. The others keep values from 0.51 up, so the model's
  // use of 1.0 everywhere shows that the marker replaces the entire vector.
  if (marker) std::memcpy(ws.raw_data(), &conv_opt_scales::kAllOnesMarker, 4);
  // The exponent cycles from -12 to -4 and the mantissa grows to about 1.82, so neighbouring
  // channels need different shifts.
  for (uint32_t c = 0; c < 64; ++c) static_cast<float*>(rq.raw_data())[c] = std::ldexp(1.0f + 0.013f * c, -12 + int(c % 9));
  auto scalar = [&](float v) -> PlainFloatTensor& {
    auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(t.raw_data()) = v;
    return t;
  };
  auto& in_scale = scalar(0.02f);
  auto& zt = scalar(static_cast<float>(z));
  auto& et = scalar(7.0f);
  auto& gt = scalar(static_cast<float>(g));
  ASSERT_EQ((bias_scale_prepare<Int32Tensor, W, A16>(out, w, bias, rq, in_scale, ws, zt, et, gt, gt)), 0);
  // The model: the sums from the layout (planes for a16w16), then the words.
  const int f = (g & 0x1C010) == 0x8010 ? 4 : 1;
  auto const* wb = static_cast<int8_t const*>(w.raw_data());
  const auto d = trisk::ops_int::dims_of(w);
  auto channel_sum = [&](uint32_t wc) {
    int32_t s = 0;
    const uint32_t wg = wc / 32, k = wc % 32;
    auto add = [&](uint64_t vec) {
      for (unsigned b = 0; b < 4; ++b) s += wb[vec * 128 + 4 * k + b] * f;
    };
    // Shuffled weights interleave the output groups tile by tile, so one group's vectors are
    // scattered over the input tiles. In the other layouts a group is one run of n vectors: {3, 3,
    // 32, 128} gives n = 9 * 8 = 72, and group 1 starts at vector 72.
    if (std::is_same_v<typename W::layout, Ldefs::shuffledWeights_8>) {
      for (uint32_t a = 0; a < (d[2] + 31) / 32; ++a)
        for (uint32_t v = 0; v < 8; ++v) add((uint64_t{a} * ((d[3] + 31) / 32) + wg) * 8 + v);
    } else {
      const uint64_t n = uint64_t{d[0]} * d[1] * (d[2] / 4);
      for (uint64_t v = 0; v < n; ++v) add(wg * n + v);
    }
    return s;
  };
  auto const* got = static_cast<uint32_t const*>(out.raw_data());
  for (uint32_t i = 0; i < G; ++i) {
    for (uint32_t k = 0; k < 32; ++k) {
      const uint32_t c = 32 * i + k;
      int32_t S = 0;
      // With 16-bit weights each output channel takes two neighbouring weight channels, the second
      // counting 256 times: channel 33 uses weight channels 66 and 67. This is why those cases
      // have 128 weight channels for 64 outputs.
      if (z != 0) S = A16 ? channel_sum(64 * i + 2 * k) + channel_sum(64 * i + 2 * k + 1) * 256 : channel_sum(c);
      int64_t q = 0;
      if (!(g & 0x80) && c < N) {
        // The bias is divided by the step of the accumulator and cut towards zero. These
        // operations stay in float and in this order, because the comparison is exact and another
        // order could round differently.
        float dd = 0.02f * (marker ? 1.0f : static_cast<float*>(ws.raw_data())[c]);
        dd = dd / static_cast<float>(f);
        if (A16) dd = dd * 256.0f;
        q = static_cast<int64_t>(static_cast<float*>(bias.raw_data())[c] / dd);
      }
      // The words come from compensate itself, whose arithmetic the hand-worked test covers. What
      // is tested here are its inputs and where the results go.
      const auto want = fused_biasscale::compensate(q, S, z, 7, static_cast<float*>(rq.raw_data())[c], f, A16);
      // The words do not depend on the row, so each of the R rows must hold the same 128 words.
      for (uint32_t r = 0; r < R; ++r) {
        uint32_t const* row = got + (i * R + r) * 128;
        uint32_t lo_at, hi_at, b_at;
        if (!A16) {
          // Even channels fill the first half of the unit and odd ones the second, as in mode 1 of
          // the model above: channel 5 has lo at 68, hi at 69 and its bias at 100.
          lo_at = (k % 2 ? 64 : 0) + 2 * (k / 2);
          hi_at = lo_at + 1;
          b_at = lo_at + 32;
        } else {
          // Within each four channels the middle two change places, with lo words in the first
          // vector and hi words 64 further on. Biases keep channel order, 16 to a vector: channel
          // 5 has lo at 6, hi at 70 and its bias at 42, while channel 17 has its bias at 98.
          const uint32_t q4 = k % 4, pos = (k / 4) * 4 + (q4 == 1 ? 2 : q4 == 2 ? 1 : q4);  // 0, 2, 1, 3
          lo_at = pos;
          hi_at = 64 + pos;
          b_at = (k < 16 ? 32 : 96) + 2 * (k % 16);
        }
        EXPECT_EQ(row[lo_at], want.lo) << "group " << i << " channel " << k;
        EXPECT_EQ(row[hi_at], want.hi) << "group " << i << " channel " << k;
        EXPECT_EQ(row[b_at], want.bias) << "group " << i << " channel " << k;
        EXPECT_EQ(row[b_at + 1], 0u);
      }
    }
  }
}

TEST(CompensationPrepare, BothOutputOrdersOverEveryWalk) {
  // One flag value selects the factor 4, one drops the bias and one does neither. The offset 70001
  // does not fit in 16 bits and is passed to compensate uncut.
  for (uint32_t g : {0u, 0x8010u, 0x80u})
    for (bool marker : {false, true})
      for (int32_t z : {0, 5, 70001}) {
        check_prepare<ShflSWeightsTensor, false>({1, 1, 64, 64}, g, marker, z);
        check_prepare<ShflSWeightsTensor, true>({1, 1, 64, 128}, g, marker, z);
        check_prepare<SWeightsTensor, true>({3, 3, 32, 128}, g, marker, z);
        // A depth of 36 is no multiple of 32, which this layout allows since it counts vectors of
        // four depths: 1 * 2 * 9 = 18 per group.
        check_prepare<PkSWeightsTensor, true>({1, 2, 36, 128}, g, marker, z);
      }
}

TEST(CompensationPrepare, ThroughTheExportedInterfaceAndRefusals) {
  trisk::register_builtin_ops();
  OpRunner runner;
  auto nf = [](float v) {
    OpTensor t{"nf", {1, 1, 1, 1}, 0, 1.0f, std::vector<uint8_t>(4), true};
    std::memcpy(t.elements.data(), &v, 4);
    return t;
  };
  std::vector<uint8_t> w(2048, 3);
  std::vector<float> rq(32, 1.0f), ws(32, 1.0f), b(32, 2.0f);
  auto r = runner.run("ConvLayer.bias_scale_prepare_compensation@fi.xsb.t.ff.t.ff.t*4",
                      {OpTensor{"xsb", {1, 1, 64, 32}, 0, 1.0f, w, true}, OpTensor{"ff", {1, 1, 1, 32}, 0, 1.0f, bytes_of(b), true},
                       OpTensor{"ff", {1, 1, 1, 32}, 0, 1.0f, bytes_of(rq), true}, nf(0.5f),
                       OpTensor{"ff", {1, 1, 1, 32}, 0, 1.0f, bytes_of(ws), true}, nf(1.0f), nf(0.0f), nf(0.0f), nf(0.0f)},
                      OpTensor{"fi", {1, 1, 1, 128}, 0, 1.0f, {}, false});
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  std::vector<uint32_t> got(128);
  std::memcpy(got.data(), r.elements.data(), 512);
  // q = trunc(2 / 0.5) = 4; S = 2 tiles x 8 vectors x 4 x 3 = 192, z = 1:
  // Lp = 192 > 4: borrow, bias word = 0 - 0 - 1.
  const auto want = fused_biasscale::compensate(4, 192, 1, 0, 1.0f, 1, false);
  EXPECT_EQ(want.bias, 0xFFFFFFFFu);
  // Channel 0 has its lo, hi and bias words at 0, 1 and 32, the order used for 8-bit weights.
  EXPECT_EQ(got[0], want.lo);
  EXPECT_EQ(got[1], want.hi);
  EXPECT_EQ(got[32], want.bias);
  // Refusals: requantization scales of one group for two, an output of one row for two.
  zp_test::LogCapture log;
  Tensors ts;
  auto& out = ts.make<Int32Tensor>({1, 2, 1, 128});
  auto& wt = ts.make<ShflSWeightsTensor>({1, 1, 32, 64});
  auto& bias = ts.make<PlainFloatTensor>({1, 1, 1, 64});
  auto& rq32 = ts.make<PlainFloatTensor>({1, 1, 1, 32});
  auto& one = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(one.raw_data()) = 1.0f;
  auto const* p = static_cast<uint8_t const*>(out.raw_data());
  // The snapshot takes in the 2 * 128 * 4 = 1,024 output bytes and 64 bytes behind them, so a
  // write past the end would be noticed too.
  const std::vector<uint8_t> before(p, p + 1024 + 64);
  EXPECT_EQ((bias_scale_prepare<Int32Tensor, ShflSWeightsTensor, false>(out, wt, bias, rq32, one, bias, one, one, one,
                                                                        one)),
            255);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 1024 + 64), before);
  EXPECT_TRUE(log.contains("conv_fused_biasscale:"));
}

}  // namespace
}  // namespace conv_fused_biasscale_test
}  // namespace ops_int_test
