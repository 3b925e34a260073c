// Staging between DDR and VTCM: the registration table (signatures, size
// codes, registry names), whole-storage copies on the DMA stand-in with the
// descriptors they start, the DMA error state, the crouton conversions
// against an element reference and the block and tile copies.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <atomic>
#include <chrono>
#include <tuple>
#include <string>
#include <vector>

#include "engine/graph/ops/graph_handle.h"
#include "engine/graph/graph_registry.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/serial/class_registry.h"
#include "engine/os/ormand_env.h"
#include "tests/support/platform_reset.h"
#include "platform/dma.h"
#include "tests/ops/common/dma_settled.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/ops/common/op_flags.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

template <class OutType, class InType>
int data_prepare(OutType& out, InType const& in, Zunt::gX);
template <class Out, class In, bool Cached>
int data_prepare_dma(Out& out, In const& in, Zunt::gX graph);
template <class Out, class In, bool Wide>
GraphStatus data_prepare_crouton_dma(Out& out, In const& in, Zunt::gX graph);
template <class Out, class In>
int data_prep_flin_crout_totcm(Out& out, In const& in, Zunt::gX);

namespace ops_int_test {
namespace dataprepare_test {
namespace {

TEST(DataPrepareRegistrations, SignaturesSizeCodesAndRegistryNames) {
  trisk::register_builtin_ops();
  // signature -> registry name, op flags of the op the signature makes
  std::map<std::string, std::pair<std::string, uint32_t>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "io/dataprepare.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x42u) << sig;
      EXPECT_TRUE(
          got.emplace(sig, std::pair{std::string(rec->impls[i].tag, rec->impls[i].tag_len), op_flags_of(sig, 1)})
              .second);
    }
  }
  // DERIVED from the bodies' operand types (the graph handle is the empty last code).
  std::map<std::string, std::pair<std::string, uint32_t>> want;
  auto core = [&](std::string s, uint32_t flags = 0x10004) { want[s] = {"core", flags}; };
  for (std::string p : {"fB.FB", "fb.Fb", "fH.FH", "fh.Fh", "ff.Ff", "fi.Fi", "fl.Fl", "f5i.F5i", "fi*2", "xwb.Xwb",
                        "fs.Fs", "fe.Fe", "fg.Fg", "f5B.F5B", "f5b.F5b", "f5H.F5H", "f5f.F5f", "f5e.F5e", "f5g.F5g",
                        "xwe.Xwe", "xwf.Xwf", "xpe.Xpe", "xpf.Xpf"})
    core("flat_from_vtcm@" + p + ".");
  for (std::string p : {"FB.fB", "FH.fH", "Fh.fh", "Fb.fb", "Fs.fs", "Ff.ff", "Fe.fe", "Fg.fg", "Fi.fi", "Fl.fl",
                        "F5i.f5i", "Xwe.xwe", "Xpe.xpe", "Xwf.xwf", "Xpf.xpf", "F5B.f5B", "F5b.f5b", "F5H.f5H",
                        "F5f.f5f", "F5e.f5e", "F5g.f5g"})
    core("flat_to_vtcm@" + p + ".");
  for (std::string p : {"F5B.f5B", "F5H.f5H", "F5e.f5e", "F5g.f5g"}) core("ConvLayer.opt.weights_to_vtcm@" + p + ".");
  core("ConvLayer.opt.activations_to_vtcm@Ff.ff.");
  core("ConvLayer.opt.activations_from_vtcm@ff.Ff.");
  core("ConvLayer.opt.activations_from_vtcm@ff*2.", 0);
  core("flatfloat16_to_weights@fw.fe.", 0);
  core("weights_to_flatfloat16@fe.fw.", 0);
  for (std::string p : {"CB.cB", "Cb.cb", "CH.cH", "Ch.ch", "Ce.ce", "Cg.cg", "Ci.ci"})
    core("ConvLayer.opt.activations_to_vtcm@" + p + ".");
  for (std::string p : {"CB.fB", "Ce.fe", "Cg.fg", "Ci.fi"}) core("ConvLayer.opt.activations_to_vtcm@" + p + ".", 0x4);
  core("ConvLayer.opt.activations_to_vtcm@Cb.fb.", 0);
  want["ConvLayer.opt.activations_to_vtcm@CH.fH."] = {"Qu16_h8w4d32", 0x4};
  want["ConvLayer.opt.activations_to_vtcm@CH.FH."] = {"Qu16_h8w4d32", 0x4};
  want["ConvLayer.opt.activations_to_vtcm@W1H.w1H."] = {"Qu16_h1w32d32", 0x10004};
  for (std::string p : {"cB.CB", "cb.Cb", "cH.CH", "ce.Ce", "cg.Cg", "ci.Ci"})
    core("ConvLayer.opt.activations_from_vtcm@" + p + ".");
  want["ConvLayer.opt.activations_from_vtcm@w1H.W1H."] = {"Qu16_h1w32d32", 0x10004};
  // DMA staging.
  for (std::string p : {"Xwb.xwb", "Xpb.xpb", "Xsb.xsb", "Fw.fw", "Xwe.xwe", "Xpe.xpe", "Xwf.xwf", "Xpf.xpf", "Fb.fb",
                        "FB.fB", "FH.fH", "Fe.fe", "Fg.fg", "Fi.fi", "Fs.fs", "Ff.ff", "Fh.fh"})
    core("ConvLayer.opt.weights_to_vtcm@" + p + ".", 0x10022);
  for (std::string p : {"Fe.fe", "Fg.fg", "Fi.fi", "Fs.fs", "Ff.ff"})
    core("ConvLayer.opt.bias_to_vtcm@" + p + ".", 0x10022);
  for (std::string p : {"Xwb.xwb", "Xpb.xpb", "Xsb.xsb"}) core("flat_to_vtcm@" + p + ".", 0x10022);
  for (std::string p : {"xsb.Xsb", "xpb.Xpb"}) core("flat_from_vtcm@" + p + ".", 0x10022);
  for (std::string p : {"CH.cH", "CB.cB", "Ce.ce", "Cg.cg"})
    core("ConvLayer.opt.activations_to_vtcm_dma@" + p + ".", 0x10022);
  want["ConvLayer.opt.activations_to_vtcm_dma@W1H.w1H."] = {"Qu16_h1w32d32", 0};
  EXPECT_EQ(want.size(), 107u);
  EXPECT_EQ(got, want);
  // The tags whose registrars the rows carry.
  for (char const* tag : {"Xwf", "F5e", "xwe", "xwf", "fw"})
    EXPECT_EQ(trisk::tensor_deserializer_map().count(tag), 1u) << tag;
}

// Every registered row from its signature through the exported interface:
// the output holds the input's elements (conversions at equal quantization).
TEST(DataPrepareRegistrations, EveryRowRunsFromItsSignature) {
  trisk::register_builtin_ops();
  OpRunner runner;
  unsigned n = 0;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "io/dataprepare.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      std::string tags = sig.substr(sig.find('@') + 1);
      tags.pop_back();
      std::string out_tag, in_tag;
      if (const size_t star = tags.find("*2"); star != std::string::npos) {
        out_tag = in_tag = tags.substr(0, star);
      } else {
        out_tag = tags.substr(0, tags.find('.'));
        in_tag = tags.substr(tags.find('.') + 1);
      }
      const bool five = in_tag.size() > 1 && in_tag[1] == '5';
      const std::vector<uint32_t> dims =
          five ? std::vector<uint32_t>{1, 2, 3, 8, 40} : std::vector<uint32_t>{1, 8, 8, 64};
      const bool weights = in_tag.size() == 3 && (in_tag[0] == 'x' || in_tag[0] == 'X');
      OpTensor in;
      std::vector<uint8_t> elements;
      if (weights) {
        // Weight layouts hold their elements at the layout's addresses.
        in = OpTensor{in_tag, {1, 2, 32, 64}, 0, 1.0f, {}, true};
        elements.resize(in.count() * element_bytes(in_tag));
        std::mt19937 rng(i + 1);
        for (auto& b : elements) b = uint8_t(rng());
        in.elements = weight_storage(in_tag, in.dims, elements);
      } else {
        in = tensor_of(in_tag, dims, i + 1);
        elements = in.elements;
      }
      // Graph inputs are flat; other layouts are constants of the graph.
      const bool flat = in_tag[0] == 'f' || in_tag[0] == 'F';
      in.constant = !flat || std::islower(static_cast<unsigned char>(in_tag[0])) != 0;
      auto r = runner.run(sig, {in}, like(in, out_tag));
      EXPECT_EQ(r.load, 0) << sig;
      EXPECT_EQ(r.status, 0) << sig;
      EXPECT_EQ(r.elements, elements) << sig;
      ++n;
    }
  }
  EXPECT_EQ(n, 107u);
}

TEST(DataPrepare, FlatCopiesEveryDirection) {
  OpRunner runner;
  for (auto [sig, in_tag, out_tag] : {std::tuple<std::string, std::string, std::string>{"flat_to_vtcm@FB.fB.", "fB", "FB"},
                                     {"flat_from_vtcm@fB.FB.", "FB", "fB"},
                                     {"flat_from_vtcm@fi*2.", "fi", "fi"},
                                     {"flat_to_vtcm@Fl.fl.", "fl", "Fl"},
                                     {"ConvLayer.opt.activations_from_vtcm@ff*2.", "ff", "ff"},
                                     {"flat_to_vtcm@Fe.fe.", "fe", "Fe"},
                                     {"flatfloat16_to_weights@fw.fe.", "fe", "fw"},
                                     {"weights_to_flatfloat16@fe.fw.", "fw", "fe"}}) {
    auto in = tensor_of(in_tag, {2, 3, 5, 7}, uint32_t(sig.size()));
    auto r = runner.run(sig, {in}, like(in, out_tag));
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.elements, in.elements) << sig;
  }
}

// Direct calls on DDR tensors: the descriptors the stand-in starts.
template <class T>
struct Pair {
  Tensors ts;
  T* in;
  T* out;
  explicit Pair(std::vector<uint32_t> dims) {
    in = &ts.make<T>(dims);
    out = &ts.make<T>(dims);
    auto* p = static_cast<uint8_t*>(in->raw_data());
    for (size_t i = 0; i < in->total_storage_bytes(); ++i) p[i] = uint8_t(i * 13 + 5);
  }
  int run() { return data_prepare(*out, *in, Zunt::gX(nullptr)); }
  bool same() const { return std::memcmp(out->raw_data(), in->raw_data(), in->total_storage_bytes()) == 0; }
};

TEST(DataPrepare, OneDescriptorUpToTheFieldAndPiecesBeyond) {
  zp_test_dma_reset();
  {
    Pair<QuantUint8Tensor> p({1, 1, 1, 16777215});
    ASSERT_EQ(p.run(), 0);
    EXPECT_TRUE(p.same());
    auto d = io_test::started();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].width(), 16777215u);
  }
  zp_test_dma_reset();
  {
    Pair<QuantUint8Tensor> p({1, 1, 1, 16777216});
    ASSERT_EQ(p.run(), 0);
    EXPECT_TRUE(p.same());
    auto d = io_test::started();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].width(), 16777152u);
    EXPECT_EQ(d[1].width(), 64u);
  }
  zp_test_dma_reset();
  {
    // An empty tensor queues nothing.
    Pair<QuantUint8Tensor> p({1, 0, 4, 4});
    ASSERT_EQ(p.run(), 0);
    EXPECT_TRUE(io_test::started().empty());
  }
}

TEST(DataPrepare, TheSeventeenthPieceWaitsForTheFirst) {
  zp_test_dma_reset();
  Pair<QuantUint8Tensor> p({1, 1, 17, 16777152});  // 17 pieces of the largest size
  // With the engine held, the op's ring of 16 fills and the 17th piece waits
  // until the first is done.
  zp_test_dma_pause();
  std::atomic<int> rc{1};
  std::thread t([&] { rc = p.run(); });
  // The thread polls the held engine for the slot of the first piece.
  EXPECT_EQ(settled_dma_queue(), 16u);
  EXPECT_EQ(rc.load(), 1) << "returned before the copy";
  // The first done, the 17th takes its slot: fifteen and the 17th linked, and
  // the thread polls for the last.
  zp_test_dma_step(1);
  EXPECT_EQ(settled_dma_queue(), 16u);
  EXPECT_EQ(zp_test_dma_completed(), 1u);
  EXPECT_EQ(rc.load(), 1) << "returned before the copy";
  zp_test_dma_resume();
  t.join();
  ASSERT_EQ(rc.load(), 0);
  EXPECT_TRUE(p.same());
  auto d = io_test::started();
  ASSERT_EQ(d.size(), 17u);
  for (auto const& x : d) EXPECT_EQ(x.width(), 16777152u);
}

TEST(DataPrepare, ACopyTheEngineFailsIsReportedAndASmallOutputRefused) {
  zp_test::LogCapture cap;
  zp_test_dma_reset();
  {
    Pair<QuantUint8Tensor> p({1, 1, 2, 100});
    zp_test_dma_fail_after(0);
    EXPECT_EQ(p.run(), -1);
    EXPECT_TRUE(cap.contains("portable_dma:291::ERROR:dma is in error state"));
  }
  zp_test_dma_reset();
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 2, 3, 4});
  auto& out = ts.make<QuantUint8Tensor>({1, 2, 3, 3});
  EXPECT_EQ(data_prepare(out, in, Zunt::gX(nullptr)), -1);
  EXPECT_TRUE(io_test::started().empty());
  EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[0], kCanary);
}

// With the engine's start record full, a short copy is moved within the
// op's own link: bytes and counts as on the engine's road, and a held or
// failing engine still makes the op wait or fail.
TEST(DataPrepare, ShortCopiesLinkedWithinTheOpLandAndAreCountedAndAHeldEngineStillWaits) {
  zp_test::LogCapture cap;
  zp_test_dma_reset();
  {
    Pair<QuantUint8Tensor> fill({1, 1, 1, 64});
    for (int i = 0; i < ZP_DMA_START_RECORDS; ++i) ASSERT_EQ(fill.run(), 0) << i;
    EXPECT_TRUE(fill.same());
  }
  ASSERT_EQ(io_test::started().size(), size_t{ZP_DMA_START_RECORDS});
  uint64_t n = ZP_DMA_START_RECORDS;
  ASSERT_EQ(zp_test_dma_completed(), n);
  for (uint32_t len : {1u, 17u, 1024u, 65535u, 65536u, 70000u}) {
    SCOPED_TRACE(len);
    Pair<QuantUint8Tensor> p({1, 1, 1, len});
    ASSERT_EQ(p.run(), 0);
    EXPECT_TRUE(p.same());
    EXPECT_EQ(zp_test_dma_completed(), ++n) << "one descriptor each";
  }
  // Held: the op waits on the queued descriptor until the engine goes on.
  {
    Pair<QuantUint8Tensor> p({1, 1, 4, 256});
    zp_test_dma_pause();
    std::atomic<int> rc{1};
    std::thread t([&] { rc = p.run(); });
    EXPECT_EQ(zp_test_dma_wait_polled(2), 1u);
    EXPECT_EQ(rc.load(), 1) << "returned before the copy";
    EXPECT_FALSE(p.same());
    zp_test_dma_resume();
    t.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_TRUE(p.same());
    EXPECT_EQ(zp_test_dma_completed(), ++n);
  }
  // A pending fault: the copy fails and is reported.
  {
    Pair<QuantUint8Tensor> p({1, 1, 2, 100});
    zp_test_dma_fail_after(0);
    EXPECT_EQ(p.run(), -1);
    EXPECT_TRUE(cap.contains("portable_dma:291::ERROR:dma is in error state"));
    EXPECT_EQ(zp_test_dma_completed(), n);
  }
  zp_test_dma_reset();
}

// The op's copy on the idle road moves 16-byte vectors, four at a time, the
// last four over the ones before when the length is no multiple of 64 (and
// memcpy under 64 bytes and above 4 KiB): every length around those sizes
// lands whole, nothing past the output's storage is written, and each copy is
// counted once.
TEST(DataPrepare, IdleRoadCopiesOfEveryLengthAroundItsBlocksLandWholeAloneAndCountedOnce) {
  zp_test_dma_reset();
  {
    Pair<QuantUint8Tensor> fill({1, 1, 1, 64});
    for (int i = 0; i < ZP_DMA_START_RECORDS; ++i) ASSERT_EQ(fill.run(), 0) << i;
  }
  uint64_t n = ZP_DMA_START_RECORDS;
  ASSERT_EQ(zp_test_dma_completed(), n);
  auto check = [&n](Pair<QuantUint8Tensor>& p, uint32_t bytes) {
    ASSERT_EQ(p.run(), 0);
    EXPECT_TRUE(p.same());
    auto const* o = static_cast<uint8_t const*>(p.out->raw_data());
    uint32_t written = 0;
    for (uint32_t k = bytes; k < bytes + 256; ++k) written += o[k] != kCanary;
    EXPECT_EQ(written, 0u) << "bytes past the storage";
    EXPECT_EQ(zp_test_dma_completed(), ++n) << "one descriptor each";
  };
  for (uint32_t len : {1u, 15u, 16u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u, 1023u, 1024u, 1025u, 4031u, 4032u, 4033u,
                       4095u, 4096u, 4097u, 65535u}) {
    SCOPED_TRACE(len);
    Pair<QuantUint8Tensor> p({1, 1, 1, len});
    check(p, len);
  }
  zp_test_dma_reset();
}

// Crouton activations.

std::vector<uint8_t> requantized(OpTensor const& in, OpTensor const& out) {
  const unsigned es = element_bytes(in.tag);
  const bool sgn = in.tag.back() == 'b' || in.tag.back() == 'h';
  std::vector<uint8_t> r(in.elements.size());
  for (uint32_t i = 0; i < in.count(); ++i) {
    int32_t q = 0;
    if (es == 1) q = sgn ? int8_t(in.elements[i]) : in.elements[i];
    if (es == 2) {
      uint16_t u;
      std::memcpy(&u, &in.elements[2 * i], 2);
      q = sgn ? int16_t(u) : u;
    }
    float v = std::nearbyint(std::fmaf(in.step * float(q - in.offset), 1.0f / out.step, float(out.offset)));
    const float lo = sgn ? -float(1 << (8 * es - 1)) : 0.0f, hi = sgn ? float((1 << (8 * es - 1)) - 1) : float((1 << (8 * es)) - 1);
    v = v < lo ? lo : v > hi ? hi : v;
    const int32_t o = int32_t(v);
    std::memcpy(&r[es * i], &o, es);
  }
  return r;
}

TEST(DataPrepareCrouton, ConversionsAndTheReference) {
  OpRunner runner;
  zp_test::LogCapture cap(1);
  // The kernels: codes moved into the blocks (depths up to 32, multiples of 64, others).
  for (uint32_t d : {3u, 32u, 64u, 70u}) {
    for (auto [sig, in_tag, out_tag] : {std::tuple<std::string, std::string, std::string>{"ConvLayer.opt.activations_to_vtcm@CB.fB.", "fB", "CB"},
                                       {"ConvLayer.opt.activations_to_vtcm@CH.fH.", "fH", "CH"},
                                       {"ConvLayer.opt.activations_to_vtcm@Ce.fe.", "fe", "Ce"},
                                       {"ConvLayer.opt.activations_to_vtcm@Cg.fg.", "fg", "Cg"}}) {
      auto in = tensor_of(in_tag, {2, 9, 5, d}, d);
      auto r = runner.run(sig, {in}, like(in, out_tag));
      ASSERT_EQ(r.status, 0) << sig << " " << d;
      EXPECT_EQ(r.elements, in.elements) << sig << " " << d;
    }
  }
  // The reference: requantized with ties to even and saturation, line 125 each run.
  auto b = tensor_of("fb", {1, 3, 4, 5}, 4, -3, 0.5f);
  b.elements[0] = 2;   // (2 + 3) 0.5 = 2.5 -> 2 with step 1
  b.elements[1] = 4;   // 3.5 -> 4
  b.elements[2] = 0x80;
  auto out = like(b, "Cb");
  out.offset = 0;
  out.step = 1.0f;
  cap.clear();
  auto r = runner.run("ConvLayer.opt.activations_to_vtcm@Cb.fb.", {b}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, requantized(b, out));
  EXPECT_EQ(int8_t(r.elements[0]), 2);
  EXPECT_EQ(int8_t(r.elements[1]), 4);
  EXPECT_TRUE(cap.contains("dataprepare:125:WARNING:Data Prepare reference code: int data_prepare(OutType &, const InType &, trisk::GHandleX) [OutType = ConcreteTensor<Tdefs::QInt8Crouton_TCM>, InType = ConcreteTensor<Tdefs::QuantInt8>]"));
  auto h = tensor_of("FH", {1, 2, 6, 40}, 5, 100, 2.0f);
  auto oh = like(h, "CH");
  oh.offset = 0;
  oh.step = 1.0f;
  r = runner.run("ConvLayer.opt.activations_to_vtcm@CH.FH.", {h}, oh);
  EXPECT_EQ(r.elements, requantized(h, oh));  // saturating at 65535
  auto i = tensor_of("fi", {2, 3, 3, 5}, 6);
  r = runner.run("ConvLayer.opt.activations_to_vtcm@Ci.fi.", {i}, like(i, "Ci"));
  EXPECT_EQ(r.elements, i.elements);  // negative words bit for bit
}

// The element reference writes element (b, y, x, c) at the stored position
// (b, y, x, c) plus the output's start offsets; the converter kernels put each
// batch's element (0, 0, 0) at the start of the batch's first block, whatever
// the offsets. Places from the block rules: table entry
// ((b (H/8) + y/8) (W/bw) + x/bw) (D/32) + c/32, slot by the element width.
TEST(DataPrepareCrouton, TheReferenceHonoursTheOutputStartOffsetsTheKernelsDoNot) {
  Tensors ts;
  // Int32 into a 32-bit crouton of max dims 2 x 16 x 8 x 64, offsets (0, 2, 1, 3).
  {
    auto& in = ts.make<Int32Tensor>({2, 3, 5, 7});
    auto* src = static_cast<int32_t*>(in.raw_data());
    for (int i = 0; i < 2 * 3 * 5 * 7; ++i) src[i] = (i % 2 ? -1 : 1) * (0x01020304 + 977 * i);
    auto& out = ts.make<Int32CroutonTensor_TCM>({2, 16, 8, 64});
    ASSERT_EQ(out.blocktab_len(), 2u * 2 * 4 * 2);
    auto* sh = const_cast<std::remove_cv_t<std::remove_pointer_t<decltype(out.shape_ptr())>>*>(out.shape_ptr());
    const auto saved = *sh;
    const uint32_t ph = 2, pw = 1, pd = 3;
    // The input's extent after the offsets, within the max dims.
    for (unsigned i = 0; i < 4; ++i) sh->dims[i] = std::vector<uint32_t>{2, 3, 5, 7}[i];
    sh->pad[1] = ph;
    sh->pad[2] = pw;
    sh->pad[3] = pd;
    zp_test::LogCapture cap(1);
    EXPECT_EQ(data_prepare(out, in, Zunt::gX(nullptr)), 0);
    *sh = saved;
    // Every word of every block: the element placed there, or untouched.
    std::map<std::pair<unsigned, unsigned>, int32_t> want;
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned y = 0; y < 3; ++y)
        for (unsigned x = 0; x < 5; ++x)
          for (unsigned c = 0; c < 7; ++c) {
            const unsigned sy = y + ph, sx = x + pw, sc = c + pd;
            const unsigned blk = ((b * (16 / 8) + sy / 8) * (8 / 2) + sx / 2) * (64 / 32) + sc / 32;
            const unsigned slot = (sy % 8) * 64 + (sx % 2) * 32 + sc % 32;
            want[{blk, slot}] = src[((b * 3 + y) * 5 + x) * 7 + c];
          }
    unsigned placed = 0;
    for (unsigned blk = 0; blk < out.blocktab_len(); ++blk) {
      auto const* words = static_cast<int32_t const*>(out.blocktab_ptr()[blk]);
      for (unsigned slot = 0; slot < 512; ++slot) {
        const auto it = want.find({blk, slot});
        if (it != want.end()) {
          EXPECT_EQ(words[slot], it->second) << blk << " " << slot;
          ++placed;
        } else {
          EXPECT_EQ(uint32_t(words[slot]), 0xA5A5A5A5u) << blk << " " << slot;
        }
      }
    }
    EXPECT_EQ(placed, 2u * 3 * 5 * 7);
    EXPECT_TRUE(cap.contains("dataprepare:125:WARNING:Data Prepare reference code: int data_prepare(OutType &, const "
                             "InType &, trisk::GHandleX) [OutType = ConcreteTensor<Tdefs::Int32Crouton_TCM>, InType = "
                             "ConcreteTensor<Tdefs::Int32>]"));
  }
  // 8-bit codes into a crouton of max dims 2 x 8 x 16 x 64, offsets (0, 1, 2, 3):
  // the kernels place them as if there were none.
  {
    auto& in = ts.make<QuantUint8Tensor>({2, 3, 5, 7});
    auto* src = static_cast<uint8_t*>(in.raw_data());
    for (int i = 0; i < 2 * 3 * 5 * 7; ++i) src[i] = uint8_t(i * 7 + 1);
    auto& out = ts.make<QUint8CroutonTensor_TCM>({2, 8, 16, 64});
    ASSERT_EQ(out.blocktab_len(), 2u * 1 * 2 * 2);
    auto* sh = const_cast<std::remove_cv_t<std::remove_pointer_t<decltype(out.shape_ptr())>>*>(out.shape_ptr());
    const auto saved = *sh;
    for (unsigned i = 0; i < 4; ++i) sh->dims[i] = std::vector<uint32_t>{2, 3, 5, 7}[i];
    sh->pad[1] = 1;
    sh->pad[2] = 2;
    sh->pad[3] = 3;
    EXPECT_EQ(data_prep_flin_crout_totcm(out, in, Zunt::gX(nullptr)), 0);
    *sh = saved;
    const unsigned per_batch = (8 / 8) * (16 / 8) * (64 / 32);
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned y = 0; y < 3; ++y)
        for (unsigned x = 0; x < 5; ++x)
          for (unsigned c = 0; c < 7; ++c) {
            const unsigned blk = b * per_batch + ((y / 8) * (16 / 8) + x / 8) * (64 / 32) + c / 32;
            const unsigned slot = (y % 8) * 256 + (x % 8) * 32 + c % 32;
            EXPECT_EQ(static_cast<uint8_t const*>(out.blocktab_ptr()[blk])[slot], src[((b * 3 + y) * 5 + x) * 7 + c])
                << b << " " << y << " " << x << " " << c;
          }
  }
}

TEST(DataPrepareCrouton, BlockCopiesAndTheTileCopyAgree) {
  OpRunner runner;
  zp_test::LogCapture cap(1);
  for (auto [sig, in_tag, out_tag] : {std::tuple<std::string, std::string, std::string>{"ConvLayer.opt.activations_to_vtcm@CB.cB.", "cB", "CB"},
                                     {"ConvLayer.opt.activations_from_vtcm@cB.CB.", "CB", "cB"},
                                     {"ConvLayer.opt.activations_to_vtcm@CH.cH.", "cH", "CH"},
                                     {"ConvLayer.opt.activations_to_vtcm@W1H.w1H.", "w1H", "W1H"},
                                     {"ConvLayer.opt.activations_from_vtcm@w1H.W1H.", "W1H", "w1H"},
                                     {"ConvLayer.opt.activations_to_vtcm@Ci.ci.", "ci", "Ci"},
                                     {"ConvLayer.opt.activations_from_vtcm@ce.Ce.", "Ce", "ce"}}) {
    for (bool padded : {false, true}) {
      auto in = tensor_of(in_tag, {2, 9, 35, 40}, 7);
      if (padded) in.pad = {0, 3, 1, 2};  // another in-block start than the output's: the tile copy
      cap.clear();
      auto r = runner.run(sig, {in}, like(in, out_tag));
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(r.elements, in.elements) << sig << (padded ? " padded" : "");
    }
  }
  // Block counts that differ: the warning, and the tile copy still gives the data.
  auto in = tensor_of("cB", {1, 9, 5, 40}, 8);
  in.pad = {0, 8, 0, 0};
  cap.clear();
  auto r = runner.run("ConvLayer.opt.activations_to_vtcm@CB.cB.", {in}, like(in, "CB"));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, in.elements);
  EXPECT_TRUE(cap.contains("dataprepare:302:WARNING:using activations_from_vtcm for unaligned tensor"));
}

TEST(DataPrepareDma, WeightsAndBiasesStagedByOneCopyEach) {
  OpRunner runner;
  for (auto [sig, in_tag, out_tag] : {std::tuple<std::string, std::string, std::string>{"ConvLayer.opt.weights_to_vtcm@FB.fB.", "fB", "FB"},
                                     {"ConvLayer.opt.bias_to_vtcm@Fi.fi.", "fi", "Fi"},
                                     {"ConvLayer.opt.weights_to_vtcm@Ff.ff.", "ff", "Ff"},
                                     {"ConvLayer.opt.bias_to_vtcm@Fe.fe.", "fe", "Fe"}}) {
    auto in = tensor_of(in_tag, {1, 1, 1, 300}, 3);
    in.constant = true;  // weights live in the graph's weights pool
    zp_test_dma_reset();
    auto r = runner.run(sig, {in}, like(in, out_tag));
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.elements, in.elements) << sig;
    // One copy of the whole storage, no mode bits, among what the run started.
    bool found = false;
    for (auto const& d : io_test::started())
      found |= d.width() == 300 * element_bytes(in_tag) && (d.w[0] & 0x38000000) == 0;
    EXPECT_TRUE(found) << sig;
  }
}

TEST(DataPrepareDma, CroutonsStagedBlockByBlock) {
  OpRunner runner;
  for (auto [sig, in_tag, out_tag, dims, blocks] :
       {std::tuple<std::string, std::string, std::string, std::vector<uint32_t>, unsigned>{"ConvLayer.opt.activations_to_vtcm_dma@CB.cB.", "cB", "CB", {1, 8, 8, 32}, 1},
        {"ConvLayer.opt.activations_to_vtcm_dma@CH.cH.", "cH", "CH", {1, 16, 8, 64}, 8},
        {"ConvLayer.opt.activations_to_vtcm_dma@W1H.w1H.", "w1H", "W1H", {1, 3, 64, 32}, 6},
        {"ConvLayer.opt.activations_to_vtcm_dma@Ce.ce.", "ce", "Ce", {2, 9, 5, 40}, 2 * 2 * 2 * 2}}) {
    auto in = tensor_of(in_tag, dims, 4);
    zp_test_dma_reset();
    auto r = runner.run(sig, {in}, like(in, out_tag));
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.elements, in.elements) << sig;
    unsigned n = 0;
    for (auto const& d : io_test::started()) n += d.w[0] == 0x01000800u;
    EXPECT_EQ(n, blocks) << sig;
  }
}

TEST(DataPrepareCrouton, ConversionsIntoSmallerOutputsAndCopiesPastTheInputAreRefused) {
  OpRunner runner;
  zp_test::LogCapture cap(0);
  using Dims = std::vector<uint32_t>;
  // Conversions (kernels and the reference) into an output of fewer rows
  // than the input; block copies whose tables differ and whose output
  // reaches past the input.
  for (auto [sig, in_tag, out_tag, in_dims, out_dims] :
       {std::tuple<std::string, std::string, std::string, Dims, Dims>{"ConvLayer.opt.activations_to_vtcm@CB.fB.", "fB", "CB", {1, 12, 8, 32}, {1, 4, 8, 32}},
        {"ConvLayer.opt.activations_to_vtcm@CH.fH.", "fH", "CH", {1, 12, 8, 32}, {1, 4, 8, 32}},
        {"ConvLayer.opt.activations_to_vtcm@Cb.fb.", "fb", "Cb", {1, 12, 8, 32}, {1, 4, 8, 32}},
        {"ConvLayer.opt.activations_to_vtcm@Ci.fi.", "fi", "Ci", {1, 12, 8, 32}, {1, 4, 8, 32}},
        {"ConvLayer.opt.activations_to_vtcm@CB.cB.", "cB", "CB", {1, 4, 8, 32}, {1, 12, 8, 32}},
        {"ConvLayer.opt.activations_from_vtcm@cH.CH.", "CH", "cH", {1, 8, 8, 32}, {1, 8, 8, 96}}}) {
    auto in = tensor_of(in_tag, in_dims, 9);
    cap.clear();
    auto r = runner.run(sig, {in}, out_of(out_tag, out_dims));
    EXPECT_EQ(r.load, 0) << sig;
    EXPECT_NE(r.status, 0) << sig;
    bool error = false;
    for (auto const& m : cap.messages())
      error |= m.text.rfind("dataprepare:", 0) == 0 && m.text.find("ERROR") != std::string::npos;
    EXPECT_TRUE(error) << sig;
  }
}

// Direct calls on a graph of the test's own: the coded words, the far regions
// and the descriptors the stand-in started.
class Staging : public io_test::IoTest {
 public:
  template <class T>
  static void set_bypass(T& t, bool on) {
    auto* sh = const_cast<std::remove_cv_t<std::remove_pointer_t<decltype(t.shape_ptr())>>*>(t.shape_ptr());
    sh->flags = on ? (sh->flags | 1) : (sh->flags & ~1);
  }
  // A flat source whose storage word is its data pointer with `low` in bits 0-7.
  QuantUint8Tensor& source(uint32_t n, uint32_t low, uint8_t seed) {
    auto& t = ts.make<QuantUint8Tensor>({1, 1, 1, n});
    auto* p = static_cast<uint8_t*>(t.raw_data());
    for (uint32_t i = 0; i < n; ++i) p[i] = uint8_t(i * 11 + seed);
    data.assign(p, p + n);
    t.set_raw_data_despite_danger(static_cast<uint8_t*>(io_test::word(uint32_t(reinterpret_cast<uintptr_t>(p)) | low)));
    return t;
  }
  int stage(QuantUint8Tensor_TCM& out, QuantUint8Tensor const& in) {
    const int rc = data_prepare_dma<QuantUint8Tensor_TCM, QuantUint8Tensor, true>(out, in, Zunt::gX(g.get()));
    g->dma_manager.wait_all();
    return rc;
  }
  static uint32_t slc(io_test::Desc const& d) { return (d.w[3] >> 24) & 0xF; }

  Tensors ts;
  std::vector<uint8_t> data;
};

TEST_F(Staging, ModesFromTheBypassFlagAndTheDecodedFlags) {
  struct Case {
    const char* what;
    bool bypass;
    uint32_t low;  // bits 0-7 of the source word: the decoded flags
    bool slc_option;
    uint32_t bits;  // bits 27-29 of word 1
    uint32_t code;  // the SLC allocation code
  };
  for (Case c : {Case{"plain", false, 0, true, 0, 0}, Case{"flags 1, option on", false, 1, true, 0, 2},
                 Case{"flags 1, option off", false, 1, false, 0, 0},
                 Case{"flags 3: compressed, no SLC code", false, 3, true, 0, 0},
                 Case{"bypass", true, 0, false, 0x20000000, 0}, Case{"bypass, flags 1", true, 1, true, 0x20000000, 2},
                 Case{"bypass, compressed", true, 2, false, 0x28000000, 0}}) {
    zp_test_dma_reset();
    g->options.slc_alloc_all_weights = c.slc_option;
    auto& in = source(1024, c.low, 3);
    set_bypass(in, c.bypass);
    auto& out = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 1024});
    ASSERT_EQ(stage(out, in), 0) << c.what;
    auto d = io_test::started();
    ASSERT_EQ(d.size(), 1u) << c.what;
    EXPECT_EQ(d[0].w[0] & 0x38000000u, c.bits) << c.what;
    EXPECT_EQ(slc(d[0]), c.code) << c.what;
    EXPECT_EQ(d[0].width(), 1024u) << c.what;
    EXPECT_EQ(std::memcmp(out.raw_data(), data.data(), 1024), 0) << c.what;
  }
  // The plain flat form never bypasses; the SLC code is both forms'.
  zp_test_dma_reset();
  g->options.slc_alloc_all_weights = true;
  auto& w = ts.make<SWeightsTensor>({1, 1, 32, 32});
  auto& wo = ts.make<SWeightsTensor_TCM>({1, 1, 32, 32});
  w.set_raw_data_despite_danger(static_cast<int8_t*>(io_test::word(uint32_t(reinterpret_cast<uintptr_t>(w.raw_data())) | 3)));
  set_bypass(w, true);
  ASSERT_EQ((data_prepare_dma<SWeightsTensor_TCM, SWeightsTensor, false>(wo, w, Zunt::gX(g.get()))), 0);
  g->dma_manager.wait_all();
  auto d = io_test::started();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].w[0] & 0x38000000u, 0u);
  EXPECT_EQ(slc(d[0]), 0u) << "flags 3";
  EXPECT_EQ(d[0].width(), 1024u);
  g->options.slc_alloc_all_weights = false;
}

TEST_F(Staging, CompressedCountsRoundUpToWholeBlocksOf256) {
  zp_test::LogCapture cap(0);
  for (auto [low, want] : {std::pair{0u, 1000u}, {2u, 1024u}, {3u, 1024u}}) {
    zp_test_dma_reset();
    auto& in = source(1000, low, 5);
    auto& out = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 1024});
    ASSERT_EQ(stage(out, in), 0) << low;
    auto d = io_test::started();
    ASSERT_EQ(d.size(), 1u) << low;
    EXPECT_EQ(d[0].width(), want) << low;
    EXPECT_EQ(std::memcmp(out.raw_data(), data.data(), 1000), 0) << low;
  }
  // The rounded count must fit the output: refused, the output untouched.
  zp_test_dma_reset();
  auto& in = source(1000, 2, 5);
  auto& out = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 1000});
  EXPECT_EQ(stage(out, in), -1);
  EXPECT_TRUE(io_test::started().empty());
  EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[0], kCanary);
  EXPECT_TRUE(cap.contains("passes the end of a tensor's storage"));
}

TEST_F(Staging, StartOffsetsThatMoveTheCopyPastAStorageAreRefused) {
  zp_test::LogCapture cap(0);
  for (bool on_source : {true, false}) {
    zp_test_dma_reset();
    auto& w = ts.make<SWeightsTensor>({1, 2, 32, 32});
    auto& wo = ts.make<SWeightsTensor_TCM>({1, 2, 32, 32});
    SWeightsTensor_TCM& o = wo;
    auto* sh = on_source ? const_cast<std::remove_cv_t<std::remove_pointer_t<decltype(w.shape_ptr())>>*>(w.shape_ptr())
                         : const_cast<std::remove_cv_t<std::remove_pointer_t<decltype(o.shape_ptr())>>*>(o.shape_ptr());
    const auto saved = sh->pad[1];
    sh->pad[1] = 1;  // element (0, 0, 0, 0) one 1,024-byte row in
    EXPECT_EQ((data_prepare_dma<SWeightsTensor_TCM, SWeightsTensor, false>(wo, w, Zunt::gX(g.get()))), -1) << on_source;
    sh->pad[1] = saved;
    EXPECT_TRUE(io_test::started().empty()) << on_source;
    EXPECT_EQ(static_cast<uint8_t const*>(wo.raw_data())[0], kCanary) << on_source;
    // Without the offsets the same pair copies.
    EXPECT_EQ((data_prepare_dma<SWeightsTensor_TCM, SWeightsTensor, false>(wo, w, Zunt::gX(g.get()))), 0);
    g->dma_manager.wait_all();
    EXPECT_EQ(io_test::started().size(), 1u);
    EXPECT_EQ(std::memcmp(wo.raw_data(), w.raw_data(), 2048), 0);
  }
  EXPECT_TRUE(cap.contains("passes the end of a tensor's storage"));
}

TEST_F(Staging, SourcesInFarMemoryAndWordsThatDecodeToNoAddress) {
  constexpr uint64_t kBase = 0x41'0000'0000ull;
  std::vector<uint8_t> far(0x1000);
  for (size_t i = 0; i < far.size(); ++i) far[i] = uint8_t(i * 5 + 1);
  ASSERT_EQ(dma_far_map(kBase, far.data(), uint32_t(far.size())), 0);
  ASSERT_EQ(g->far_address_table.add_mapping(kBase), 17u);
  g->far_address_table.top_tab[0].flags = 0;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 512});
  auto& out = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 512});
  in.set_raw_data_despite_danger(static_cast<uint8_t*>(io_test::word(0x200u | 17u)));
  ASSERT_EQ(stage(out, in), 0);
  auto d = io_test::started();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].mode(), 10u) << "far mode";
  EXPECT_EQ((d[0].w[3] >> 8) & 0xFF, 0x41u) << "source bits 32-39";
  EXPECT_EQ(std::memcmp(out.raw_data(), far.data() + 0x200, 512), 0);
  // Token 18 has no region, 0xF1 is beyond the table: nothing moves.
  zp_test::LogCapture cap(0);
  for (uint32_t w : {0x200u | 18u, 0x200u | 0xF1u}) {
    zp_test_dma_reset();
    auto& o = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 512});
    in.set_raw_data_despite_danger(static_cast<uint8_t*>(io_test::word(w)));
    EXPECT_EQ(stage(o, in), 0) << w;
    EXPECT_TRUE(io_test::started().empty()) << w;
    EXPECT_EQ(static_cast<uint8_t const*>(o.raw_data())[0], kCanary) << w;
  }
  EXPECT_TRUE(cap.contains("decodes to no address"));  // the stand-in's reset dropped the region
}

TEST_F(Staging, CroutonBlocksWithTheirOwnFlags) {
  zp_test::LogCapture cap(0);
  // Three blocks: a plain one, a compressed one, one whose word decodes to 0.
  auto& in = ts.make<QUint8CroutonTensor>({1, 8, 8, 96});
  ASSERT_EQ(in.blocktab_len(), 3u);
  std::vector<std::vector<uint8_t>> blocks;
  for (unsigned i = 0; i < 3; ++i) {
    auto* p = static_cast<uint8_t*>(in.blocktab_ptr()[i]);
    for (unsigned k = 0; k < 2048; ++k) p[k] = uint8_t(k * 3 + i);
    blocks.emplace_back(p, p + 2048);
  }
  *in.blocktab_at(1) = io_test::word(uint32_t(reinterpret_cast<uintptr_t>(in.blocktab_ptr()[1])) | 2);
  *in.blocktab_at(2) = io_test::word(0x100u | 17u);  // no region
  for (auto [bypass, w0, w1] : {std::tuple{false, 0x01000800u, 0x01000800u}, {true, 0x21000800u, 0x29000800u}}) {
    zp_test_dma_reset();
    set_bypass(in, bypass);
    auto& out = ts.make<QUint8CroutonTensor_TCM>({1, 8, 8, 96});
    ASSERT_EQ((data_prepare_crouton_dma<QUint8CroutonTensor_TCM, QUint8CroutonTensor, false>(out, in, Zunt::gX(g.get()))), 0);
    g->dma_manager.wait_all();
    auto d = io_test::started();
    ASSERT_EQ(d.size(), 2u) << bypass;
    EXPECT_EQ(d[0].w[0], w0) << bypass;
    EXPECT_EQ(d[1].w[0], w1) << bypass;
    EXPECT_EQ(std::memcmp(out.blocktab_ptr()[0], blocks[0].data(), 2048), 0);
    EXPECT_EQ(std::memcmp(out.blocktab_ptr()[1], blocks[1].data(), 2048), 0);
    EXPECT_EQ(static_cast<uint8_t const*>(out.blocktab_ptr()[2])[0], kCanary) << "no transfer from address 0";
  }
  // An output table shorter than the input's: refused before any block.
  zp_test_dma_reset();
  auto& small = ts.make<QUint8CroutonTensor_TCM>({1, 8, 8, 64});
  EXPECT_EQ((data_prepare_crouton_dma<QUint8CroutonTensor_TCM, QUint8CroutonTensor, false>(small, in, Zunt::gX(g.get()))), -1);
  EXPECT_TRUE(io_test::started().empty());
  EXPECT_EQ(static_cast<uint8_t const*>(small.blocktab_ptr()[0])[0], kCanary);
  EXPECT_TRUE(cap.contains("crouton staging of 3 blocks into 2"));
}

TEST_F(Staging, TheBlockAfterAFullRingWaitsForTheFirst) {
  auto& in = ts.make<QUint8CroutonTensor>({1, 8, 8, 32 * 257});
  auto& out = ts.make<QUint8CroutonTensor_TCM>({1, 8, 8, 32 * 257});
  ASSERT_EQ(in.blocktab_len(), 257u);
  for (unsigned i = 0; i < 257; ++i) std::memset(in.blocktab_ptr()[i], int(i), 2048);
  zp_test_dma_pause();
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_EQ((data_prepare_crouton_dma<QUint8CroutonTensor_TCM, QUint8CroutonTensor, false>(out, in, Zunt::gX(g.get()))), 0);
    done = true;
  });
  // The thread polls the held engine, 256 descriptors linked, for the slot of the first.
  EXPECT_EQ(settled_dma_queue(), 256u);
  EXPECT_FALSE(done.load()) << "the 257th block took a busy slot";
  zp_test_dma_step(1);
  t.join();
  EXPECT_TRUE(done.load());
  zp_test_dma_resume();
  g->dma_manager.wait_all();
  for (unsigned i = 0; i < 257; ++i) EXPECT_EQ(static_cast<uint8_t const*>(out.blocktab_ptr()[i])[2047], uint8_t(i)) << i;
}

// The cached-weights bound holds only while a graph runs after a run that
// left its mark: a registered graph of one body, run twice with retention.
class CachedBound : public ::testing::Test {
 public:
  class Body final : public trisk::Executable {
   public:
    explicit Body(std::function<GraphStatus(Graph*)> f) : fn(std::move(f)) {}
    GraphStatus execute(Graph* g, trisk::OsS) const override { return fn(g); }
    std::function<GraphStatus(Graph*)> fn;
  };

  CachedBound() {
    zp_test::reset_platform();
    trisk::graph_registry_delete_all();
    env = std::make_unique<OrmandEnvImpl>(true, 0);
  }
  ~CachedBound() override {
    trisk::graph_registry_delete_all();
    env.reset();
    op.reset();
    zp_test::reset_platform();
  }
  // Runs `f` in the second of two runs of a graph whose first `cached` bytes
  // of VTCM are cached weights; f sees the VTCM base.
  void run_with_bound(uint32_t cached, std::function<void(Graph*, uint8_t*)> f) {
    bool second = false;
    op = std::make_unique<Body>([&](Graph* gr) {
      if (second) f(gr, static_cast<uint8_t*>(gr->vtcm_wrapper.vtcm.vtcm_ptr));
      return GraphStatus(0);
    });
    Graph* g = trisk::graph_registry_create_graph(*env, 0, nullptr, 0);
    ASSERT_NE(g, nullptr);
    const ormand_nn_wide_iovec_t no_backup{0, 0};
    ASSERT_TRUE(g->setup_vtcm(*env, 256 * 1024, MultiVxuInfo{}, {}, no_backup, nullptr));
    g->checkpoint_table.starting_values = {0, 0};
    g->checkpoint_table.live.assign(2, 0);
    GraphData::RunLists& rl = *g->run_lists;
    rl.lists[0].ops.push_back(op.get());
    rl.lists[0].op_infos.push_back(GraphData::OpInfo{0x1000, 0xFFFFFFFFu, 0xFFFFFFFFu, "TestOp", 0, 0});
    g->options.tolm_type = FixedOptionText::of("fg");
    ASSERT_EQ(g->compile(*env, rl), 0);
    g->state = GRAPH_STATE_PREPARED;
    g->cached_weights.size = cached;
    g->cached_weights.graph_id = g->graph_id;
    g->set_retention_mode(true);
    ASSERT_EQ(g->execute(*env), 0);
    second = true;
    EXPECT_EQ(g->execute(*env), 0);
    // The retained VTCM goes with the graph.
    trisk::graph_registry_delete_all();
  }

  std::unique_ptr<OrmandEnvImpl> env;
  std::unique_ptr<Body> op;
  Tensors ts;
};

TEST_F(CachedBound, WeightsBelowTheBoundAreLeftOutByTheConvolutionFormsOnly) {
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 1024});
  std::memset(in.raw_data(), 0x3C, 1024);
  auto& out = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 1024});
  auto& w = ts.make<SWeightsTensor>({1, 1, 32, 32});
  std::memset(w.raw_data(), 0x4D, 1024);
  auto& wo = ts.make<SWeightsTensor_TCM>({1, 1, 32, 32});
  for (uint32_t at : {1024u, 8192u}) {  // below the bound of 4096, above it
    uint32_t started_cached = 0, started_flat = 0;
    run_with_bound(4096, [&](Graph* gr, uint8_t* vtcm) {
      ASSERT_NE(vtcm, nullptr);
      std::memset(vtcm + at, 0, 2048);
      out.set_raw_data_despite_danger(vtcm + at);
      zp_test_dma_reset();
      EXPECT_EQ((data_prepare_dma<QuantUint8Tensor_TCM, QuantUint8Tensor, true>(out, in, Zunt::gX(gr))), 0);
      gr->dma_manager.wait_all();
      started_cached = uint32_t(io_test::started().size());
      wo.set_raw_data_despite_danger(reinterpret_cast<int8_t*>(vtcm + at + 1024));
      EXPECT_EQ((data_prepare_dma<SWeightsTensor_TCM, SWeightsTensor, false>(wo, w, Zunt::gX(gr))), 0);
      gr->dma_manager.wait_all();
      started_flat = uint32_t(io_test::started().size()) - started_cached;
      EXPECT_EQ(vtcm[at + 1024], 0x4D) << at;
      EXPECT_EQ(vtcm[at], at < 4096 ? 0 : 0x3C) << at;
    });
    EXPECT_EQ(started_cached, at < 4096 ? 0u : 1u) << at;
    EXPECT_EQ(started_flat, 1u) << at << ": the flat form always copies";
  }
}

TEST_F(CachedBound, CroutonStagingStopsAtTheFirstBlockBelowTheBound) {
  auto& in = ts.make<QUint8CroutonTensor>({1, 8, 8, 32 * 6});
  auto& out = ts.make<QUint8CroutonTensor_TCM>({1, 8, 8, 32 * 6});
  for (unsigned i = 0; i < 6; ++i) std::memset(in.blocktab_ptr()[i], int(i + 1), 2048);
  auto& wide_in = ts.make<QUint16H1WideCroutonTensor>({1, 3, 64, 32});
  auto& wide_out = ts.make<QUint16H1WideCroutonTensor_TCM>({1, 3, 64, 32});
  ASSERT_EQ(wide_in.blocktab_len(), 6u);
  // Output blocks above the bound (4096) except the fifth: four copies; the
  // first below it: none; the wide form copies all six even below it.
  for (auto [below, want] : {std::pair{4u, 4u}, {0u, 0u}}) {
    unsigned n = 0, wide = 0;
    run_with_bound(4096, [&](Graph* gr, uint8_t* vtcm) {
      for (unsigned i = 0; i < 6; ++i) *out.blocktab_at(i) = vtcm + (i == below ? 2048 : 8192 + 2048 * i);
      zp_test_dma_reset();
      EXPECT_EQ((data_prepare_crouton_dma<QUint8CroutonTensor_TCM, QUint8CroutonTensor, false>(out, in, Zunt::gX(gr))), 0);
      gr->dma_manager.wait_all();
      n = uint32_t(io_test::started().size());
      for (unsigned i = 0; i < n; ++i) EXPECT_EQ(static_cast<uint8_t const*>(out.blocktab_ptr()[i])[100], i + 1) << i;
      for (unsigned i = 0; i < 6; ++i) *wide_out.blocktab_at(i) = vtcm + (i == 0 ? 2048 : 32768 + 2048 * i);
      zp_test_dma_reset();
      EXPECT_EQ((data_prepare_crouton_dma<QUint16H1WideCroutonTensor_TCM, QUint16H1WideCroutonTensor, true>(
                    wide_out, wide_in, Zunt::gX(gr))),
                0);
      gr->dma_manager.wait_all();
      wide = uint32_t(io_test::started().size());
    });
    EXPECT_EQ(n, want) << below;
    EXPECT_EQ(wide, 6u) << below;
  }
}

}  // namespace
}  // namespace dataprepare_test
}  // namespace ops_int_test
