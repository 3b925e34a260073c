// Layout conversions, flatten and frame to depth: every registered form from
// its computed signature, round trips between flat and crouton on the tile
// and kernel paths, what the kernel paths read from the block origin, the
// realignments, the typed and generic flatten bodies against an element
// reference here, and the refusals that keep outputs untouched.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Runs layout conversions, flattening and frame folding on small tensors and compares the
// resulting bytes with the input or with values recomputed here. Most cases go through OpRunner,
// which takes a signature string, input descriptions and an output description, and returns load
// code, status and elements in logical order. The bodies declared below are called directly where
// a case needs prefilled storage or operands of the wrong rank; they are templates without
// definitions here, so the types used in such calls must be instantiated where the bodies live.
// Signature strings tie the tests together: the first test pins the registered set, and later ones
// pick their implementation from it.
template <class TOut, class TIn>
int flatten_impl(TOut& out, TIn const& in);
template <class TOut, class TIn>
int flatten_5d_impl(TOut& out, TIn const& in);
template <class TOut, class TIn>
GraphStatus crouton_flatten(TOut& out, TIn const& in);
int unflatten(PlainFloat5DTensor&, Tensor const&);
template <class TOut, class TIn>
GraphStatus flat2crouton(TOut& out, TIn const& in);

namespace ops_int_test {
namespace memory_format_test {
namespace {

// Registration has to run before the walk over the op files. The path is built from pointer and
// length, so it need not end in a null. A multiset keeps duplicates, so a signature registered
// twice fails the comparison; a path that matches no file yields an empty set.
std::multiset<std::string> signatures_of(std::string const& file) {
  trisk::register_builtin_ops();
  std::multiset<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != file) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) got.insert(rec->sigs + rec->impls[i].sig_off);
  }
  return got;
}

// DERIVED: the signatures of the three files as the registration computes
// them from the bodies' operand types (kernel bodies under suffixed names).
TEST(FormatSignatures, TheDerivedTables) {
  std::multiset<std::string> mfc;
  auto pair = [&](std::string name, std::string o, std::string i, bool twin) {
    mfc.insert(name + "@" + o + "." + i);
    if (twin) mfc.insert(name + "@" + upper(o) + "." + upper(i));
  };
  for (std::string e : {"B", "b", "H", "e", "g", "i", "s"}) pair("ForceFormat_Flat", "f" + e, "c" + e, true);
  pair("ForceFormat_Flat", "fh", "ch", false);
  pair("ForceFormat_Flat", "fH", "w1H", true);
  for (std::string e : {"B", "b", "H", "h", "e", "g", "i"}) mfc.insert("ForceFormat_Flat_c2f@F" + e + ".C" + e);
  mfc.insert("ForceFormat_Flat_c2f@fh.ch");
  mfc.insert("ForceFormat_Flat_wc2f@FH.W1H");
  for (std::string e : {"B", "b", "H", "h", "e", "g", "i"}) pair("ForceFormat_Crouton", "c" + e, "f" + e, true);
  pair("ForceFormat_WCrouton", "w1H", "fH", true);
  for (std::string e : {"B", "e", "g"}) mfc.insert("ForceFormat_Crouton_f2c@C" + e + ".F" + e);
  mfc.insert("ForceFormat_Crouton_f2c@cH.fH");
  mfc.insert("ForceFormat_Crouton_f2c@w1H.fH");
  mfc.insert("ForceFormat_Crouton_f2wc@w1H.fH");
  for (std::string p : {"cB.fB", "cH.fH", "w1H.fH", "ce.fe", "cg.fg"}) mfc.insert("ConvLayer.opt.activations_to_vtcm@" + p);
  // "*2" stands for two operands of one tag in a row, here the output and its input, so these rows
  // are the crouton-to-crouton forms exercised by the realignment test.
  for (std::string e : {"B", "b", "H", "e", "g", "i"}) {
    mfc.insert("ForceFormat_Crouton@c" + e + "*2");
    mfc.insert("ForceFormat_Crouton@C" + e + "*2");
  }
  // Checks the expected table itself before it is compared: 17 ForceFormat_Flat rows, 9 with the
  // c2f or wc2f suffix, 16 towards croutons by plain name, 6 by f2c or f2wc, 5 for
  // activations_to_vtcm and 12 same-layout rows make 65. Adding a registration means changing both
  // a loop above and this number.
  EXPECT_EQ(mfc.size(), 65u);
  EXPECT_EQ(signatures_of("layout/memory_format_convert.cpp"), mfc);

  std::multiset<std::string> fl = {"Flatten@t*2", "Flatten5D@t*2", "UnFlatten5D@f5f.t"};
  auto fpair = [&](std::string o, std::string i) {
    fl.insert("Flatten@" + o + "." + i);
    fl.insert("Flatten@" + upper(o) + "." + upper(i));
  };
  for (std::string e : {"B", "b", "H", "h", "e", "g", "i"}) fpair("f" + e, "c" + e);
  fpair("fH", "w1H");
  for (std::string e : {"B", "b", "H", "e", "g"}) fpair("f5" + e, "c" + e);
  for (std::string e : {"B", "b", "H", "h", "e"}) {
    fl.insert("Flatten@f" + e + "*2");
    fl.insert("Flatten@F" + e + "*2");
  }
  for (std::string e : {"B", "H", "e"}) fpair("f" + e, "f5" + e);
  // 3 generic rows, 16 from 4-D croutons to flat, 10 from croutons to 5-D flat, 10 flat to flat
  // and 6 from 5-D flat to 4-D flat.
  EXPECT_EQ(fl.size(), 45u);
  EXPECT_EQ(signatures_of("layout/flatten.cpp"), fl);

  std::multiset<std::string> fd;
  // The output and the data input share a tag, and the trailing "fi" is the Int32 operand with the
  // number of frames. Six tags in two forms give twelve rows.
  for (std::string t : {"fB", "fH", "cB", "cH", "fe", "ce"}) {
    fd.insert("FrameToDepth@" + t + "*2.fi");
    fd.insert("FrameToDepth@" + upper(t) + "*2.fi");
  }
  EXPECT_EQ(signatures_of("layout/frame_to_depth.cpp"), fd);
}

// Relabels the operand and leaves its elements alone. That works because elements are kept in
// logical order whatever the layout, so the same bytes can describe a flat or a crouton tensor. A
// crouton tag also makes the operand a graph constant, a flat one makes it an ordinary input.
OpTensor as(OpTensor t, std::string tag) {
  t.tag = tag;
  t.constant = is_crouton(tag);
  return t;
}

TEST(FormatConvert, RoundTripsOnTheTileAndKernelPathsForOddShapes) {
  OpRunner runner;
  struct Form {
    std::string to_crouton, crouton, to_flat, flat;  // the tags are read from the signatures
  } forms[] = {
      {"ForceFormat_Crouton@cB.fB", "cB", "ForceFormat_Flat@fB.cB", "fB"},
      {"ForceFormat_Crouton_f2c@CB.FB", "CB", "ForceFormat_Flat_c2f@FB.CB", "FB"},
      {"ForceFormat_Crouton@cb.fb", "cb", "ForceFormat_Flat_c2f@Fb.Cb", "Fb"},
      {"ForceFormat_Crouton@cH.fH", "cH", "ForceFormat_Flat@fH.cH", "fH"},
      {"ForceFormat_Crouton_f2c@cH.fH", "cH", "ForceFormat_Flat_c2f@FH.CH", "FH"},
      {"ConvLayer.opt.activations_to_vtcm@cH.fH", "cH", "ForceFormat_Flat_c2f@fh.ch", "fh"},
      {"ForceFormat_Crouton@Ch.Fh", "Ch", "ForceFormat_Flat@fh.ch", "fh"},
      {"ForceFormat_Crouton_f2c@Ce.Fe", "Ce", "ForceFormat_Flat_c2f@Fe.Ce", "Fe"},
      {"ConvLayer.opt.activations_to_vtcm@cg.fg", "cg", "ForceFormat_Flat_c2f@Fg.Cg", "Fg"},
      {"ForceFormat_Crouton@ci.fi", "ci", "ForceFormat_Flat_c2f@Fi.Ci", "Fi"},
      {"ForceFormat_Crouton@Ci.Fi", "Ci", "ForceFormat_Flat@Fi.Ci", "Fi"},
      {"ForceFormat_Crouton_f2c@w1H.fH", "w1H", "ForceFormat_Flat_wc2f@FH.W1H", "FH"},
      {"ForceFormat_Crouton_f2wc@w1H.fH", "w1H", "ForceFormat_Flat@fH.w1H", "fH"},
      {"ConvLayer.opt.activations_to_vtcm@w1H.fH", "w1H", "ForceFormat_Flat@FH.W1H", "FH"},
      {"ForceFormat_WCrouton@W1H.FH", "W1H", "ForceFormat_Flat@fH.w1H", "fH"},
      {"ConvLayer.opt.activations_to_vtcm@cB.fB", "cB", "ForceFormat_Flat@FB.CB", "FB"},
  };
  // The tags of a two-operand signature: output, input.
  auto tags = [](std::string const& sig) {
    const std::string t = sig.substr(sig.find('@') + 1);
    return std::pair{t.substr(0, t.find('.')), t.substr(t.find('.') + 1)};
  };
  for (auto const& f : forms) {
    const auto [crouton_out, flat_in] = tags(f.to_crouton);
    const auto [flat_out, crouton_in] = tags(f.to_flat);
    // The shapes leave partly filled blocks in different directions: depth 33 is one past a
    // 32-deep block, 9 rows are one past an 8-row block, 70 channels at a single position need
    // three depth blocks, and the last shape fills rows and depth exactly but has an odd width.
    for (std::vector<uint32_t> dims : std::vector<std::vector<uint32_t>>{{3, 5, 7, 33}, {1, 9, 13, 3}, {2, 1, 1, 70}, {1, 8, 33, 64}}) {
      auto in = tensor_of(flat_in, dims, dims[2] + dims[3]);
      auto r = runner.run(f.to_crouton, {in}, like(in, crouton_out));
      ASSERT_EQ(r.load, 0) << f.to_crouton;
      ASSERT_EQ(r.status, 0) << f.to_crouton;
      EXPECT_EQ(r.elements, in.elements) << f.to_crouton << " " << dims[1] << "x" << dims[2] << "x" << dims[3];
      // And back: the data as a constant crouton of the other form's input tag.
      auto back = runner.run(f.to_flat, {as(in, crouton_in)}, like(in, flat_out));
      ASSERT_EQ(back.status, 0) << f.to_flat;
      // The way back starts from the original data, not from the first result, so two errors that
      // undo each other cannot pass as a correct round trip.
      EXPECT_EQ(back.elements, in.elements) << f.to_flat << " " << dims[1] << "x" << dims[2] << "x" << dims[3];
    }
  }
  // The 32-bit quantized crouton by tiles.
  auto q = tensor_of("cs", {2, 3, 5, 40}, 4, 7, 0.5f);
  auto r = runner.run("ForceFormat_Flat@fs.cs", {q}, like(q, "fs"));
  EXPECT_EQ(r.elements, q.elements);
}

TEST(FormatConvert, KernelPathsReadFromTheBlockOriginTheTileCopyHonoursPadding) {
  OpRunner runner;
  auto in = tensor_of("cB", {1, 4, 5, 40}, 9);
  in.pad = {0, 2, 3, 0};
  auto tile = runner.run("ForceFormat_Flat@fB.cB", {in}, like(in, "fB"));
  ASSERT_EQ(tile.status, 0);
  EXPECT_EQ(tile.elements, in.elements);
  // The kernel path reads rows and columns from the origin: element (0, 2,
  // 3, d) of the logical data shows at (0, 0, 0, d) of the padded block.
  auto kern = runner.run("ForceFormat_Flat_c2f@FB.CB", {as(in, "CB")}, like(in, "FB"));
  ASSERT_EQ(kern.status, 0);
  // With 5 columns and depth 40, row 2 column 3 starts at (2 * 5 + 3) * 40 = 520, and from reduces
  // to d: output element 520 + d must equal input element d. The remaining output is not compared,
  // as part of it comes from the padding.
  for (uint32_t d = 0; d < 40; ++d) {
    const uint32_t from = ((2 - 2) * 5 + (3 - 3)) * 40 + d;  // logical (0, 0, 0, d) sits at padded (2, 3)
    EXPECT_EQ(kern.elements[((2 * 5) + 3) * 40 + d], in.elements[from]) << d;
  }
  // 8-bit 1 x 1 croutons: the 1 x 1 kernel and the tile copy agree.
  auto one = tensor_of("CB", {3, 1, 1, 70}, 5);
  auto a = runner.run("ForceFormat_Flat_c2f@FB.CB", {one}, like(one, "FB"));
  auto b = runner.run("ForceFormat_Flat@FB.CB", {one}, like(one, "FB"));
  EXPECT_EQ(a.elements, one.elements);
  EXPECT_EQ(b.elements, one.elements);
  // No batch: nothing to do.
  auto none = tensor_of("fB", {0, 3, 3, 8}, 1);
  EXPECT_EQ(runner.run("ForceFormat_Crouton@cB.fB", {none}, like(none, "cB")).status, 0);
}

TEST(FormatConvert, RealignmentMovesTheDataToTheBlockOrigin) {
  OpRunner runner;
  zp_test::LogCapture cap(1);
  for (std::string tag : {"cB", "CB", "cb", "cH", "CH", "ce", "cg", "Cg"}) {
    auto in = tensor_of(tag, {2, 5, 3, 40}, 3);
    // A 16-bit block is 4 columns wide, so 3 is the largest column lead that stays within the
    // first block; 8-bit blocks are wider and take 5. Three pad rows plus five data rows end
    // exactly at the 8-row edge.
    in.pad = {0, 3, element_bytes(tag) == 1 ? 5u : 3u, 0};
    auto r = runner.run("ForceFormat_Crouton@" + tag + "*2", {in}, like(in, tag));
    ASSERT_EQ(r.status, 0) << tag;
    EXPECT_EQ(r.elements, in.elements) << tag;
  }
  // 32-bit: an element copy through both tensors' padding in all four dimensions.
  for (std::string tag : {"ci", "Ci"}) {
    auto in = tensor_of(tag, {2, 5, 3, 40}, 4);
    in.pad = {1, 2, 1, 7};
    // Cleared before each run, so that the warning found below must come from this tag and not
    // from the one before.
    cap.clear();
    auto r = runner.run("ForceFormat_Crouton@" + tag + "*2", {in}, like(in, tag));
    ASSERT_EQ(r.status, 0) << tag;
    EXPECT_EQ(r.elements, in.elements) << tag;
    EXPECT_TRUE(cap.contains("memory_format_convert:77:WARNING: Using reference version of format_no_translate"));
  }
  cap.clear();
  auto w = tensor_of("w1H", {1, 2, 40, 8}, 2);
  // Run for its log line alone; the data of this signature is compared in the round-trip test.
  runner.run("ForceFormat_Flat@fH.w1H", {w}, like(w, "fH"));
  EXPECT_TRUE(cap.contains("memory_format_convert:103:WARNING: Using reference version of format_translate"));
}

TEST(FormatConvert, KernelBodiesRefuseOutputsThatCannotHoldTheData) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& c = ts.make<QUint8CroutonTensor_TCM>({2, 4, 4, 40});
  auto& small = ts.make<QuantUint8Tensor_TCM>({2, 4, 4, 39});
  EXPECT_EQ(crouton_flatten(small, c), -1);
  auto const* b = static_cast<uint8_t const*>(small.raw_data());
  // All 2 * 4 * 4 * 39 = 1,248 output bytes must still hold the fill value, so the refusal has to
  // come before the first write, not when the data runs out of room.
  for (unsigned k = 0; k < 2 * 4 * 4 * 39; ++k) ASSERT_EQ(b[k], kCanary);
  // Nine rows need a second row of blocks, which an output of eight rows lacks. The same input
  // into a nine-row output succeeds below, which ties the refusal to the capacity and not to the
  // operand types.
  auto& flat = ts.make<QuantUint8Tensor>({2, 9, 4, 8});
  auto& shallow = ts.make<QUint8CroutonTensor>({2, 8, 4, 8});
  EXPECT_EQ(flat2crouton(shallow, flat), -1);
  auto& fits = ts.make<QUint8CroutonTensor>({2, 9, 4, 8});
  EXPECT_EQ(flat2crouton(fits, flat), 0);
}

// Flatten.

std::vector<uint8_t> requantized(OpTensor const& in, int32_t z_out, float s_out) {
  const unsigned es = element_bytes(in.tag);
  // The case of the last letter carries the sign: b and h are signed, B and H unsigned. The case
  // of the first letter plays no part. Element sizes other than 1 and 2 would leave q at 0, so
  // this reference serves 8-bit and 16-bit codes.
  const bool sgn = std::islower(in.tag.back()) != 0;
  std::vector<uint8_t> r(in.elements.size());
  for (uint32_t i = 0; i < in.count(); ++i) {
    int32_t q = 0;
    if (es == 1) q = sgn ? int8_t(in.elements[i]) : in.elements[i];
    if (es == 2) {
      uint16_t u;
      std::memcpy(&u, &in.elements[2 * i], 2);
      q = sgn ? int16_t(u) : u;
    }
    // The scaling and the offset are rounded together by the fused multiply-add, then ties go to
    // even in the default rounding mode. From step 0.5 to 1.0 with offset 20 on both sides, code
    // 25 gives 22.5 and becomes 22, while code 27 gives 23.5 and becomes 24.
    float v = std::nearbyint(std::fmaf(in.step * float(q - in.offset), 1.0f / s_out, float(z_out)));
    // The limits come out as -128 to 127 or 0 to 255 for one byte, and -32768 to 32767 or 0 to
    // 65535 for two. Clamping must precede the copy below, which keeps just the low es bytes: an
    // unclamped 300 would be stored as 44.
    const float lo = sgn ? -float(1 << (8 * es - 1)) : 0.0f, hi = sgn ? float((1 << (8 * es - 1)) - 1) : float((1 << (8 * es)) - 1);
    v = v < lo ? lo : v > hi ? hi : v;
    const int32_t o = int32_t(v);
    std::memcpy(&r[es * i], &o, es);
  }
  return r;
}

TEST(Flatten, TypedFlatBodiesRequantizeInOrder) {
  OpRunner runner;
  for (std::string tag : {"fB", "FB", "fb", "fH", "Fh", "fh"}) {
    auto in = tensor_of(tag, {2, 3, 4, 5}, 8, 20, 0.5f);
    OpTensor out;
    out.tag = tag;
    out.dims = {1, 1, 1, 120};
    // Same offset as the input but twice its step, so the distance from 20 halves: code 30 becomes
    // 25. The second run restores step 0.5, where the codes must come through unchanged.
    out.offset = 20;
    out.step = 1.0f;
    auto r = runner.run("Flatten@" + tag + "*2", {in}, out);
    ASSERT_EQ(r.status, 0) << tag;
    EXPECT_EQ(r.elements, requantized(in, 20, 1.0f)) << tag;
    out.step = 0.5f;
    r = runner.run("Flatten@" + tag + "*2", {in}, out);
    EXPECT_EQ(r.elements, in.elements) << tag;  // equal quantization: the codes
  }
  // Float16 passes through float32: every value unchanged.
  auto h = tensor_of("fe", {1, 2, 3, 7}, 3);
  // On the high byte, the mask clears the sign and the lowest exponent bit, so the exponent can
  // never be all ones: 0xFC, a negative infinity, turns into 0x78. NaNs are kept out because their
  // bits need not survive a trip through float32.
  for (uint32_t i = 0; i < h.count(); ++i) h.elements[2 * i + 1] &= 0x7B;  // finite
  OpTensor out;
  out.tag = "fe";
  out.dims = {1, 1, 1, 42};
  EXPECT_EQ(runner.run("Flatten@fe*2", {h}, out).elements, h.elements);
}

TEST(Flatten, GenericBodiesShapeTheOutputAndConvertThroughRealValues) {
  OpRunner runner;
  zp_test::LogCapture cap(11);
  auto in = tensor_of("fB", {2, 3, 4, 5}, 8, 20, 0.5f);
  OpTensor out;
  out.tag = "fH";
  out.dims = {1, 1, 1, 120};
  out.offset = 1000;
  out.step = 0.25f;
  auto r = runner.run("Flatten@t*2", {in}, out);
  ASSERT_EQ(r.status, 0);
  for (uint32_t k = 0; k < 120; ++k) {
    uint16_t got;
    std::memcpy(&got, &r.elements[2 * k], 2);
    // The step ratio 0.5 / 0.25 gives the factor 2, and 1000 is the new offset. Codes 0 to 255 map
    // to 960 to 1470, well inside 16 bits, so no clamping enters the expectation.
    EXPECT_EQ(got, uint16_t(1000 + (int(in.elements[k]) - 20) * 2)) << k;
  }
  EXPECT_TRUE(cap.contains("flatten:42:flatten execute... dims=2x3x4x5"));
  EXPECT_TRUE(cap.contains("flatten:44:WARNING:flatten reference execute... dims=2x3x4x5"));
  EXPECT_TRUE(cap.contains("flatten:45:WARNING:in="));
  // Crouton to flat: codes copied, a quantization mismatch only reported.
  cap.clear();
  auto c = tensor_of("cB", {2, 3, 9, 40}, 2, 5, 0.5f);
  OpTensor f = like(c, "fB");
  f.step = 0.25f;
  r = runner.run("Flatten@fB.cB", {c}, f);
  ASSERT_EQ(r.status, 0);
  // Requantizing from step 0.5 to 0.25 around offset 5 would have turned code 7 into 9; equality
  // shows that the code itself was copied.
  EXPECT_EQ(r.elements, c.elements);
  EXPECT_TRUE(cap.contains("flatten:113::ERROR:Scale mismatch in data_prepare!"));
  EXPECT_FALSE(cap.contains("offset mismatch"));
  for (std::string p : {"fH.w1H", "FH.W1H", "fh.ch", "Fi.Ci", "fg.cg"}) {
    const std::string o = p.substr(0, p.find('.')), i = p.substr(p.find('.') + 1);
    auto x = tensor_of(i, {1, 3, 40, 5}, 6);
    auto y = runner.run("Flatten@" + p, {x}, like(x, o));
    ASSERT_EQ(y.status, 0) << p;
    EXPECT_EQ(y.elements, x.elements) << p;
  }
}

// Crouton to flat: each quantization mismatch has its own line, on the 4-D
// and the 5-D output alike, and the codes are copied all the same.
TEST(Flatten, CroutonBodiesReportEachMismatchAndCopyTheCodes) {
  struct Case {
    const char* sig;
    const char* out_tag;
    std::vector<uint32_t> out_dims;
    int32_t offset;
    float step;
    // Entries of lines end in a newline where the message must end there, while absent holds bare
    // fragments, so that any wording around them would count as a hit.
    std::vector<std::string> lines, absent;
  };
  // The input is fixed at offset 5 and step 0.5 below, so an offset of 6 or a step of 0.25 in a
  // row causes the respective mismatch. The 5-D shapes put a 1 in front of the 4-D extents and
  // keep the count of 2,160 elements.
  const Case cases[] = {
      {"Flatten@fB.cB", "fB", {2, 3, 9, 40}, 6, 0.5f, {"flatten:114::ERROR:offset mismatch in data_prepare!\n"},
       {"Scale mismatch"}},
      {"Flatten@fH.cH", "fH", {2, 3, 9, 40}, 6, 0.25f,
       {"flatten:113::ERROR:Scale mismatch in data_prepare!\n", "flatten:114::ERROR:offset mismatch in data_prepare!\n"},
       {}},
      {"Flatten@f5B.cB", "f5B", {1, 2, 3, 9, 40}, 5, 0.25f, {"flatten:158::ERROR:Scale mismatch in data_prepare!\n"},
       {"offset mismatch"}},
      {"Flatten@f5H.cH", "f5H", {1, 2, 3, 9, 40}, 6, 0.5f, {"flatten:159::ERROR:offset mismatch in data_prepare!\n"},
       {"Scale mismatch"}},
  };
  OpRunner runner;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.sig);
    const std::string in_tag = std::string(c.sig).substr(std::string(c.sig).find('.') + 1);
    auto in = tensor_of(in_tag, {2, 3, 9, 40}, 4, 5, 0.5f);
    OpTensor out = like(in, c.out_tag);
    out.dims = c.out_dims;
    out.offset = c.offset;
    out.step = c.step;
    // A fresh capture for each case keeps the lines of an earlier one from satisfying this one, or
    // from breaking its absent list.
    zp_test::LogCapture cap(0);
    auto r = runner.run(c.sig, {in}, out);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, in.elements);
    for (auto const& l : c.lines) EXPECT_TRUE(cap.contains(l)) << l;
    for (auto const& l : c.absent) EXPECT_FALSE(cap.contains(l)) << l;
  }
}

// Rank-5 flat tensors over test storage, for the 5-D bodies.
struct Tensors5 {
  Tensors5() : g(std::make_unique<Graph>(9)) {}
  // Builds a tensor of type T whose rank is taken from dims, so dims must have the rank T stands
  // for; the tests use it for rank 4 as well. The returned reference stays valid until the fixture
  // is destroyed, since growing the vectors moves the owning pointers and not the tensors or
  // buffers.
  template <class T>
  T& make(std::vector<uint32_t> dims, int32_t offset = 0, float step = 1.0f) {
    OutputDef def{};
    def.rank = static_cast<uint32_t>(dims.size());
    def.dtype = T::dtype;
    for (unsigned i = 0; i < dims.size(); ++i) def.max_sizes[i] = dims[i];
    def.zero_offset = offset;
    def.stepsize = step;
    auto t = std::make_unique<T>(nullptr, def, *g);
    // The size is known only once the tensor exists, hence construction first, then the buffer
    // with 256 spare bytes, then the attachment.
    store.push_back(std::make_unique<AlignedBytes>(t->total_storage_bytes() + 256));
    t->set_raw_data_despite_danger(store.back()->data());
    T& r = *t;
    tensors.push_back(std::move(t));
    return r;
  }
  // The tensors were constructed against the graph, so they are destroyed before it. The buffers
  // in store outlive both and go with the members afterwards.
  ~Tensors5() {
    tensors.clear();
    g.reset();
  }
  std::unique_ptr<Graph> g;
  std::vector<std::unique_ptr<AlignedBytes>> store;
  std::vector<std::unique_ptr<Tensor>> tensors;
};

TEST(Flatten, FiveDimensionalBodiesAndTheRankChecks) {
  zp_test::LogCapture cap;
  Tensors5 ts;
  auto& in = ts.make<QuantUint8Tensor_5D>({2, 3, 2, 2, 5}, 10, 0.5f);
  auto* src = static_cast<uint8_t*>(in.raw_data());
  // Multiplying by the odd number 7 modulo 256 gives 120 different codes (i = 37 wraps to 3), so
  // an element copied to the wrong place shows up.
  for (unsigned i = 0; i < 120; ++i) src[i] = static_cast<uint8_t>(i * 7);
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 120}, 10, 1.0f);
  ASSERT_EQ(flatten_5d_impl(out, in), 0);
  auto const* dst = static_cast<uint8_t const*>(out.raw_data());
  for (unsigned i = 0; i < 120; ++i) {
    // Offset 10 on both sides and a doubled step: code 13 gives 11.5 and becomes 12, and code 15
    // gives 12.5 and also becomes 12.
    const float v = std::nearbyint(std::fmaf(0.5f * float(int(src[i]) - 10), 1.0f, 10.0f));
    ASSERT_EQ(dst[i], uint8_t(v < 0 ? 0 : v > 255 ? 255 : v)) << i;
  }
  // Generic: a 5-D input into a 4-D output, shaped 1 x 1 x 1 x N.
  auto& g = ts.make<QuantUint8Tensor>({1, 1, 1, 120}, 10, 0.5f);
  // The explicit <Tensor, Tensor> selects the generic body, where deduction from the arguments
  // would pick a typed one. The extra parentheses keep the macro from splitting at the comma.
  // Equal quantization on both sides makes the result byte-identical.
  ASSERT_EQ((flatten_5d_impl<Tensor, Tensor>(g, in)), 0);
  EXPECT_EQ(std::memcmp(g.raw_data(), src, 120), 0);
  // The generic 4-D body refuses a rank-5 input; the 5-D one a rank-4 input
  // and a rank-5 output.
  EXPECT_EQ((flatten_impl<Tensor, Tensor>(g, in)), -1);
  EXPECT_TRUE(cap.contains("flatten:32::ERROR:Regular flatten wants 4d tensor on input"));
  EXPECT_EQ((flatten_5d_impl<Tensor, Tensor>(g, g)), -1);
  EXPECT_TRUE(cap.contains("flatten:70::ERROR:5d flatten wants 5d tensor on input"));
  auto& o5 = ts.make<QuantUint8Tensor_5D>({1, 1, 1, 1, 120});
  EXPECT_EQ((flatten_5d_impl<Tensor, Tensor>(o5, in)), -1);
  EXPECT_TRUE(cap.contains("flatten:77::ERROR:5d flatten wants 4d tensor on output"));
  EXPECT_EQ((flatten_impl<Tensor, Tensor>(o5, g)), -1);  // a rank-5 output of the 4-D body
  // A typed flat body whose output cannot hold the elements writes nothing.
  auto& short_out = ts.make<QuantUint8Tensor>({1, 1, 1, 119});
  // 120 elements against room for 119: the size check has to precede the loop, or the first byte
  // would already have changed.
  EXPECT_EQ(flatten_5d_impl(short_out, in), -1);
  EXPECT_EQ(static_cast<uint8_t const*>(short_out.raw_data())[0], kCanary);
  // Unflatten is retired: 255 and its line, nothing written.
  auto& f5 = ts.make<PlainFloat5DTensor>({1, 1, 1, 1, 4});
  EXPECT_EQ(unflatten(f5, in), 255);
  EXPECT_TRUE(cap.contains("flatten:202::ERROR:This function is deprecated and should not be used (doesn't do anything)."));
  EXPECT_EQ(static_cast<uint8_t const*>(f5.raw_data())[0], kCanary);
}

// Frame to depth.

TEST(FrameToDepth, FramesFoldIntoDepthInEveryType) {
  OpRunner runner;
  auto frames = [](int32_t n) {
    OpTensor t;
    t.tag = "fi";
    t.dims = {1, 1, 1, 1};
    t.elements = bytes_of(std::vector<int32_t>{n});
    t.constant = true;
    return t;
  };
  for (std::string tag : {"fB", "FB", "fH", "FH", "cB", "CB", "cH", "CH", "fe", "Fe", "ce", "Ce"}) {
    for (uint32_t n : {1u, 2u, 3u}) {
      auto in = tensor_of(tag, {2 * n, 3, 5, 7}, n + 1, 9, 0.5f);
      // Padding in rows, columns and depth makes the crouton bodies address elements through the
      // tensor's own offsets; reading from the block origin would give wrong values.
      if (is_crouton(tag)) in.pad = {0, 1, 2, 3};
      OpTensor out;
      out.tag = tag;
      out.dims = {2, 3, 5, 7 * n};
      // From offset 9 and step 0.5 to offset 4 and step 0.25, a code q becomes 2q - 14: 3 gives -8
      // and is clamped to 0, and in 8 bits 200 gives 386 and is clamped to 255.
      out.offset = 4;
      out.step = 0.25f;
      auto r = runner.run("FrameToDepth@" + tag + "*2.fi", {in, frames(int32_t(n))}, out);
      ASSERT_EQ(r.status, 0) << tag;
      const unsigned es = element_bytes(tag);
      for (uint32_t b = 0; b < 2; ++b)
        for (uint32_t h = 0; h < 3; ++h)
          for (uint32_t w = 0; w < 5; ++w)
            for (uint32_t c = 0; c < 7 * n; ++c) {
              // Output channel c takes frame c / 7 and input channel c % 7, and frame f of batch b
              // lies at input batch 2f + b. With n = 3, b = 1 and c = 16 that is frame 2, channel
              // 2, input batch 5.
              const uint32_t f = c / 7, d = c % 7;
              const uint32_t ii = (((f * 2 + b) * 3 + h) * 5 + w) * 7 + d, oi = ((b * 3 + h) * 5 + w) * 7 * n + c;
              // Both start at zero because the copies fill just the low es bytes.
              uint32_t q = 0, got = 0;
              std::memcpy(&q, &in.elements[ii * es], es);
              std::memcpy(&got, &r.elements[oi * es], es);
              uint32_t want = q;
              // Float16 tags end in 'e' and carry no quantization, so their bits must pass through
              // unchanged.
              if (tag.back() != 'e') {
                const float v = std::nearbyint(std::fmaf(0.5f * float(int(q) - 9), 4.0f, 4.0f));
                const float hi = es == 1 ? 255.0f : 65535.0f;
                want = uint32_t(v < 0 ? 0 : v > hi ? hi : v);
              }
              ASSERT_EQ(got, want) << tag << " n " << n << " at " << b << "," << h << "," << w << "," << c;
            }
    }
  }
  // The checks in order, and no frames.
  zp_test::LogCapture cap;
  auto in = tensor_of("fB", {8, 2, 2, 3}, 1);
  // For the 8 x 2 x 2 x 3 input, two frames call for an output of 4 x 2 x 2 x 6, and the first
  // four rows each break one extent of it. Zero frames make the expected batch 0, so an output
  // batch of 4 is refused there.
  struct Case {
    std::vector<uint32_t> out;
    int32_t n;
    std::string line;
  } cases[] = {
      {{4, 3, 2, 6}, 2, "frame_to_depth:27::ERROR:Expected matching in and out height"},
      {{4, 2, 1, 6}, 2, "frame_to_depth:30::ERROR:Expected matching in and out width"},
      {{3, 2, 2, 6}, 2, "frame_to_depth:33::ERROR:Expected out batch to be 4 got 3"},
      {{4, 2, 2, 5}, 2, "frame_to_depth:36::ERROR:Expected out depth to be 6 got 5"},
      {{4, 2, 2, 6}, 0, "frame_to_depth:33::ERROR:Expected out batch to be 0 got 4"},
  };
  for (auto const& c : cases) {
    cap.clear();
    OpTensor out;
    out.tag = "fB";
    out.dims = c.out;
    auto r = runner.run("FrameToDepth@fB*2.fi", {in, frames(c.n)}, out);
    // Compares the low byte, in which -1 and 255 look the same.
    EXPECT_EQ(low_byte(r.status), 255u) << c.line;
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
  }
}

}  // namespace
}  // namespace memory_format_test
}  // namespace ops_int_test
