// Reshape: the derived registrations, the reference crouton copy
// (requantizing), the storage copies (4-D and 5-D), crouton to flat by the
// kernels with the mismatch lines, the bypass over scattered blocks, batch
// into width with short groups, the height-width paths on several batches,
// and the refusals.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

// Checks that each reshape form keeps the elements in order, or, for the bypass, the blocks, and
// that it refuses bad shapes without touching the output. Tests either call the function templates
// directly on tensors with chosen padding, or run a signature through OpRunner in a serialized
// graph and compare the elements that come back. Direct calls can also look at canary bytes, block
// snapshots and log lines, which is how untouched outputs and the choice of path are seen. In the
// refusal tests the snapshot has to be taken before the call. The templates are declared without
// bodies, so each tensor type used needs an instantiation to link.
template <class T>
int reshape_copy_op(T& out, T const& in);
template <class TOut, class TIn>
int reshape_impl_5D(TOut& out, TIn const& in);
template <class TIn, class TOut>
int reshape_crt2flat_bypass(TOut& out, TIn const& in);
template <class TOut, class TIn>
int crouton_to_flat_reshape_impl(TOut& out, TIn const& in);
template <class T>
int reshape_inplace_alt(T&, T const&);
template <class T>
int crouton_b2w_q8(T& out, T const& in);
template <class T>
int crouton_b2w_q16(T& out, T const& in);
template <class T>
int reshape_hw_crouton(T& out, T const& in);

namespace ops_int_test {
namespace reshape_test {
namespace {

// DERIVED from the bodies' operand types; a row's second entry is its VTCM twin.
TEST(ReshapeSignatures, TheDerivedTable) {
  // These sixteen rows follow no common pattern across element types; the loops below add the
  // regular families.
  std::multiset<std::string> want = {"Reshape_crt2flat_bypass@fB.cB", "Reshape_crt2flat_bypass@FB.CB",
                                     "Reshape@cB*2",   "Reshape@CB*2",   "Reshape@CH*2",  "Reshape@Ce*2",
                                     "Reshape@Cg*2",   "Reshape@Ci*2",   "Reshape@Ff*2",  "Reshape@fB.f5B",
                                     "Reshape@f5B.fB", "Reshape@ff.f5f", "Reshape@FH.W1H", "Reshape@fH.w1H",
                                     "Reshape.hw@cB*2", "Reshape.hw@CB*2"};
  for (std::string e : {"B", "H", "e", "g", "i"}) {
    want.insert("Reshape@f" + e + ".c" + e);
    want.insert("Reshape@F" + e + ".C" + e);
  }
  // The batch-to-width twins carry ".tcm" in the name as well as upper-case tags, whereas plain
  // Reshape marks the twin by its tags alone.
  for (std::string e : {"B", "H", "e", "g"}) {
    want.insert("Reshape_B2W@c" + e + "*2");
    want.insert("Reshape_B2W.tcm@C" + e + "*2");
  }
  // The flat family includes "f", which the crouton family above lacks.
  for (std::string e : {"e", "f", "g", "B", "H"}) {
    want.insert("Reshape_B2W@f" + e + "*2");
    want.insert("Reshape_B2W.tcm@F" + e + "*2");
  }
  trisk::register_builtin_ops();
  std::multiset<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "layout/reshape.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      const std::string sig = rec->sigs + e.sig_off, name = rec->names + e.name_off;
      got.insert(sig);
      EXPECT_EQ(e.size_align_code & 0xFF, 0x42u) << sig;
      // The name is the signature up to '@', so "Reshape_B2W.tcm@CB*2" must be registered as
      // "q::Reshape_B2W.tcm".
      EXPECT_EQ(name, "q::" + sig.substr(0, sig.find('@')));
      // "1H" occurs in just the two wide-layout signatures, w1H and W1H, and these expect their
      // own tag in place of "core".
      EXPECT_EQ(std::string(e.tag, e.tag_len), sig.find("1H") != std::string::npos ? "Qu16_h1w32d32" : "core") << sig;
    }
  }
  // 16 listed rows plus 10, 8 and 10 from the loops. Checking the size first gives a short message
  // when a row is added or lost.
  EXPECT_EQ(got.size(), 44u);
  EXPECT_EQ(got, want);
}

// Crouton to crouton of another shape: row-major order kept, values
// requantized into the output's parameters (ties to even, saturated).
TEST(ReshapeReference, CroutonToCroutonKeepsOrderAndRequantizes) {
  OpRunner runner;
  // Both shapes hold 1920 elements, but 4 x 6 and 6 x 4 planes place them differently in the
  // blocks, so a plain block copy would fail.
  const std::vector<uint32_t> di = {2, 4, 6, 40}, dout = {2, 6, 4, 40};
  const uint32_t n = 2 * 4 * 6 * 40;
  auto codes = noise(n, 3);
  auto r = runner.run("Reshape@cB*2", {tensor("cB", di, codes, 3, 0.5f)}, tensor("cB", dout, {}, 10, 1.0f));
  ASSERT_EQ(r.status, 0);
  for (uint32_t k = 0; k < n; ++k) {
    // The output scale is 1, so no division appears. Code 4 gives 10.5 and rounds to 10, code 6
    // gives 11.5 and rounds to 12. The codes 0 to 255 land between 8 and 136, so the clamps are
    // not reached here.
    const double v = std::nearbyint(0.5 * (int(codes[k]) - 3) + 10);
    ASSERT_EQ(r.elements[k], v < 0 ? 0 : v > 255 ? 255 : v) << k;
  }
  // Equal offset and scale on both sides make requantizing an identity, so these types are
  // compared byte for byte.
  for (std::string tag : {"CB", "CH", "Ce", "Cg", "Ci"}) {
    auto in = tensor(tag, di, noise(n * element_bytes(tag), 5), 7, 0.25f);
    // Odd bytes are the high halves of little-endian 16-bit values. Clearing their top two bits
    // removes the sign and keeps the exponent field below all ones.
    if (tag == "Ce" || tag == "Cg")  // finite halves: NaN patterns do not survive a float round trip
      for (uint32_t k = 1; k < in.elements.size(); k += 2) in.elements[k] &= 0x3F;
    // Every fourth byte is the top one of a 32-bit value; zeroing it leaves at most 24 bits, which
    // a float's significand holds exactly.
    if (tag == "Ci")  // below 2^24: exact through single precision
      for (uint32_t k = 3; k < in.elements.size(); k += 4) in.elements[k] = 0;
    auto o = runner.run("Reshape@" + tag + "*2", {in}, tensor(tag, dout, {}, 7, 0.25f));
    ASSERT_EQ(o.status, 0) << tag;
    EXPECT_EQ(o.elements, in.elements) << tag;
  }
}

TEST(ReshapeReference, WarningAndTraceLinesAndAShortOutputRefused) {
  PaddedCroutons c;
  auto& in = c.make<QUint8CroutonTensor>({1, 2, 3, 4});
  auto& out = c.make<QUint8CroutonTensor>({1, 3, 2, 4});
  {
    // A level high enough for both lines; the trace line would be missing at a low level, and the
    // count below would fail.
    zp_test::LogCapture log(11);
    ASSERT_EQ(reshape_copy_op(out, in), 0);
    auto m = log.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].text, "reshape:48:WARNING:reshape using refrence codes: dims=1x2x3x4 to dims=1x3x2x4\n");
    EXPECT_EQ(m[0].level, 1);
    // The format is compared and not the text, because the printed addresses change from run to
    // run.
    EXPECT_EQ(m[1].format, "%s:49:in=%p out=%p\n");
  }
  zp_test::LogCapture quiet(0);
  // 18 elements for an input of 24, so the copy must refuse.
  auto& small = c.make<QUint8CroutonTensor>({1, 3, 2, 3});
  const auto before = PaddedCroutons::blocks_of(small);
  EXPECT_EQ(reshape_copy_op(small, in), -1);
  EXPECT_EQ(PaddedCroutons::blocks_of(small), before);
  EXPECT_EQ(quiet.messages().size(), 1u) << "the error line only, no warning at level 0";
}

// The storage copies: 4-D float through the interface, 5-D both ways directly.
TEST(ReshapeStorage, FlatAndFiveDimensionalCopiesMoveTheWholeStorage) {
  OpRunner runner;
  // 24 floats of four bytes make the 96 bytes of noise.
  auto in = tensor("Ff", {1, 2, 3, 4}, noise(96, 2));
  auto r = runner.run("Reshape@Ff*2", {in}, tensor("Ff", {1, 4, 3, 2}, {}));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, in.elements);

  Graph g(7);
  // Fills rank, step size and sizes and leaves the rest zero. The dtype is set by the caller
  // because it belongs to the tensor class, which the rank alone does not settle.
  auto make = [&](unsigned rank, std::vector<uint32_t> dims) {
    OutputDef def{};
    def.rank = rank;
    def.stepsize = 1.0f;
    for (unsigned i = 0; i < rank; ++i) def.max_sizes[i] = dims[i];
    return def;
  };
  // Both shapes hold 720 bytes: 4 x 5 in five dims is the 20 in four.
  OutputDef d5 = make(5, {2, 3, 4, 5, 6}), d4 = make(4, {2, 3, 20, 6});
  d5.dtype = QuantUint8Tensor_5D::dtype;
  d4.dtype = QuantUint8Tensor::dtype;
  QuantUint8Tensor_5D t5(nullptr, d5, g), o5(nullptr, d5, g);
  QuantUint8Tensor t4(nullptr, d4, g), o4(nullptr, d4, g);
  // Each buffer has 256 bytes beyond the 720 of storage; they should still hold the canary after a
  // copy, which exposes a write past the end.
  AlignedBytes a(720 + 256), b(720 + 256), c(720 + 256), e(720 + 256);
  // 13 is odd, so the byte pattern repeats only after 256 steps, and a shifted or swapped run does
  // not match by accident.
  for (unsigned k = 0; k < 720; ++k) a.data()[k] = static_cast<uint8_t>(k * 13);
  t5.set_raw_data_despite_danger(a.data());
  o4.set_raw_data_despite_danger(b.data());
  // t4 reads the buffer that o4 writes, so the second copy takes the result of the first as its
  // input. The 5-D to 4-D copy must therefore run first.
  t4.set_raw_data_despite_danger(b.data());
  o5.set_raw_data_despite_danger(c.data());
  {
    zp_test::LogCapture log(1);
    ASSERT_EQ(reshape_impl_5D(o4, t5), 0);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), 720), 0);
    ASSERT_EQ(reshape_impl_5D(o5, t4), 0);
    EXPECT_EQ(std::memcmp(a.data(), c.data(), 720), 0);
    auto m = log.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].text, "reshape:85:WARNING:reshape using refrence codes: dims=2x3x4x56 to dims=2x3x20x6\n");
    EXPECT_EQ(m[1].text, "reshape:85:WARNING:reshape using refrence codes: dims=2x3x20x61 to dims=2x3x4x5\n");
  }
  for (unsigned k = 720; k < 720 + 256; ++k) ASSERT_EQ(c.data()[k], kCanary);
  // An output of less storage: refused, untouched.
  OutputDef ds = make(4, {2, 3, 20, 5});
  ds.dtype = QuantUint8Tensor::dtype;
  QuantUint8Tensor small(nullptr, ds, g);
  small.set_raw_data_despite_danger(e.data());
  EXPECT_EQ(reshape_impl_5D(small, t5), -1);
  // The whole buffer is checked and not just the 600 bytes, so neither a partial copy nor an
  // overrun goes unseen.
  for (unsigned k = 0; k < 720 + 256; ++k) ASSERT_EQ(e.data()[k], kCanary);
}

// Crouton to flat by the kernels for every element size, the wide layout,
// and 8-bit 1 x 1 croutons through their own kernel.
TEST(ReshapeToFlat, EveryFormGivesTheRowMajorElements) {
  OpRunner runner;
  // The first shape leaves partly filled blocks in height, width and depth; the second has 1 x 1
  // planes over three batches with a depth beyond two runs of 32 channels; the third fills its
  // blocks completely.
  for (std::vector<uint32_t> dims : std::vector<std::vector<uint32_t>>{{2, 9, 13, 33}, {3, 1, 1, 70}, {1, 8, 64, 32}}) {
    const uint32_t n = dims[0] * dims[1] * dims[2] * dims[3];
    const std::vector<uint32_t> flat = {1, 1, n, 1};
    for (std::string e : {"B", "H", "e", "g", "i"})
      for (bool tcm : {false, true}) {
        const std::string c = (tcm ? "C" : "c") + e, f = (tcm ? "F" : "f") + e;
        // The seed mixes the element count and the type letter, so each type and shape gets its
        // own data while the two memory variants share it.
        auto in = tensor(c, dims, noise(n * element_bytes(c), n + e[0]), 4, 0.5f);
        auto r = runner.run("Reshape@" + f + "." + c, {in}, tensor(f, flat, {}, 4, 0.5f));
        ASSERT_EQ(r.status, 0) << c;
        EXPECT_EQ(r.elements, in.elements) << c << " " << dims[1] << "x" << dims[2];
      }
    // The wide forms get an output with another offset and scale on purpose: the bytes must still
    // come back unchanged, which shows that this path does not requantize.
    for (auto [f, w] : {std::pair{"fH", "w1H"}, {"FH", "W1H"}}) {
      auto in = tensor(w, dims, noise(2 * n, n), 4, 0.5f);
      auto r = runner.run(std::string("Reshape@") + f + "." + w, {in}, tensor(f, flat, {}, 9, 2.0f));
      ASSERT_EQ(r.status, 0) << w;
      EXPECT_EQ(r.elements, in.elements) << w;
    }
  }
}

TEST(ReshapeToFlat, MismatchesAreReportedAndTheBytesCopiedRaw) {
  PaddedCroutons c;
  Tensors t;
  // Each row gives the output's offset and scale, then whether the scale line and the offset line
  // are expected. A NaN scale must count as a mismatch.
  for (auto [zo, so, scale, offset] : {std::tuple{4, 0.5f, false, false}, {4, 1.0f, true, false},
                                       {5, 0.5f, false, true}, {5, NAN, true, true}}) {
    auto& in = c.make<QUint8CroutonTensor>({2, 3, 5, 40}, {0, 0, 0, 0}, 4, 0.5f);
    auto& out = t.make<QuantUint8Tensor>({2, 3, 5, 40}, zo, so);
    zp_test::LogCapture log;
    // Mismatched parameters are logged but do not fail the call; the status stays 0 and the codes
    // are copied as they are.
    ASSERT_EQ(crouton_to_flat_reshape_impl(out, in), 0);
    EXPECT_EQ(log.contains("reshape:97::ERROR:Scale mismatch in reshape!\n"), scale);
    EXPECT_EQ(log.contains("reshape:98::ERROR:offset mismatch in reshape!\n"), offset);
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned h = 0; h < 3; ++h)
        for (unsigned w = 0; w < 5; ++w)
          for (unsigned d = 0; d < 40; ++d) ASSERT_EQ(at(out, b, h, w, d), at(in, b, h, w, d));
  }
  // Too small an output: refused, untouched.
  auto& in = c.make<QUint8CroutonTensor>({2, 3, 5, 40});
  // One channel fewer gives 1170 elements for an input of 1200.
  auto& small = t.make<QuantUint8Tensor>({2, 3, 5, 39});
  EXPECT_EQ(crouton_to_flat_reshape_impl(small, in), -1);
  for (unsigned k = 0; k < small.total_storage_bytes(); ++k)
    ASSERT_EQ(static_cast<uint8_t*>(small.raw_data())[k], kCanary);
}

// The bypass: the blocks in table order from the first element's byte, each
// block from its own place (the test's blocks are scattered).
TEST(ReshapeBypass, BlocksByteForByteFromScatteredBlocks) {
  // The second padding moves the start to row 2, column 3, so that 2 + 6 and 3 + 5 just fill the 8
  // x 8 plane of a block.
  for (std::array<uint8_t, 4> pad : {std::array<uint8_t, 4>{0, 0, 0, 0}, {0, 2, 3, 0}}) {
    PaddedCroutons c;
    Tensors t;
    auto& in = c.make<QUint8CroutonTensor>({1, 6, 5, 64}, pad);
    const auto blocks = PaddedCroutons::blocks_of(in);
    // Guards the size arithmetic below, which takes the snapshot's length as the tensor's storage
    // size.
    ASSERT_EQ(blocks.size(), in.total_storage_bytes());
    auto& out = t.make<QuantUint8Tensor>({1, 8, 8, 64});
    ASSERT_EQ(reshape_crt2flat_bypass<QUint8CroutonTensor>(out, in), 0);
    // In an 8-bit block a column is 32 bytes and a row is 256, so the padded case starts at 2 *
    // 256 + 3 * 32 = 608.
    const uint32_t first = pad[1] * 256 + pad[2] * 32;
    // Of 4096 bytes the padded case copies 3488; the output gets the storage from the first
    // element onward, with the later padding included.
    const uint32_t n = static_cast<uint32_t>(blocks.size()) - first;
    auto const* o = static_cast<uint8_t const*>(out.raw_data());
    EXPECT_EQ(std::vector<uint8_t>(o, o + n), std::vector<uint8_t>(blocks.begin() + first, blocks.end()));
    // The output's remaining storage and the 256 bytes behind it must keep the canary, so the copy
    // may not round its length up.
    for (uint32_t k = n; k < out.total_storage_bytes() + 256; ++k) ASSERT_EQ(o[k], kCanary) << k;
  }
  OpRunner runner;
  auto in = tensor("cB", {1, 8, 8, 32}, noise(2048, 6));
  auto r = runner.run("Reshape_crt2flat_bypass@fB.cB", {in}, tensor("fB", {1, 8, 8, 32}, {}));
  ASSERT_EQ(r.status, 0);
  // The expected bytes are in block order, as the bypass copies storage and does not sort
  // elements.
  EXPECT_EQ(r.elements, crouton_blocks("cB", {1, 8, 8, 32}, in.elements));
}

// Batch into width: output (i, 0, w, d) is input (i Wo + w, 0, 0, d); a
// short last group repeats its first column into the rest of the group.
template <class T, unsigned G>
void check_b2w(unsigned bo, unsigned wo, unsigned depth, std::array<uint8_t, 4> pin, std::array<uint8_t, 4> pout) {
  // G is the number of columns moved as a group: 4 selects the 8-bit kernel and 2 the 16-bit one.
  // Any other value would run the 16-bit kernel.
  PaddedCroutons c;
  auto& in = c.make<T>({bo * wo, 1, 1, depth}, pin);
  // Columns up to groups_end are read below, at most G - 1 beyond wo, so the output needs room
  // after its width; the last argument's 8 in the width slot provides it.
  auto& out = c.make<T>({bo, 1, wo, depth}, pout, 0, 1.0f, {0, 0, 8, 0});
  // An ordinary conditional, so both calls are compiled for each T although one is taken; T must
  // be acceptable to both kernels.
  const int rc = G == 4 ? crouton_b2w_q8(out, in) : crouton_b2w_q16(out, in);
  ASSERT_EQ(rc, 0);
  // The width rounded up to whole groups: wo = 5 with G = 4 gives 8, wo = 3 with G = 2 gives 4.
  const unsigned groups_end = (wo + G - 1) / G * G;
  for (unsigned i = 0; i < bo; ++i)
    for (unsigned w = 0; w < groups_end; ++w)
      for (unsigned d = 0; d < (depth + 31) / 32 * 32; ++d) {
        // A column beyond the width stands for the first column of its group: with wo = 5 and G =
        // 4, columns 5 to 7 map to 4.
        const unsigned col = w < wo ? w : w / G * G;
        if (d < depth && w < wo) {
          ASSERT_EQ(at(out, i, 0, w, d), at(in, i * wo + col, 0, 0, d)) << i << " " << w;
        }
        // Real channels of the repeated columns are left to the loop at the end; from here on just
        // the channels between the depth and the next multiple of 32 are compared, 40 to 63 for
        // depth 40.
        if (d < depth) continue;
        // Channels past the depth: the rest of the source's 32-channel run.
        long io[4] = {long(i), 0, long(w), long(d)}, ii[4] = {long(i * wo + col), 0, 0, long(d)};
        ASSERT_EQ(*out.element_ptr(4, io), *in.element_ptr(4, ii)) << "pad channel " << d;
      }
  // The repeated columns of the short last group.
  for (unsigned w = wo; w < groups_end; ++w)
    for (unsigned d = 0; d < depth; ++d) {
      // The column lies past the output's extent, so the address is taken from element_ptr.
      long io[4] = {long(bo - 1), 0, long(w), long(d)};
      ASSERT_EQ(*out.element_ptr(4, io), at(in, (bo - 1) * wo + wo / G * G, 0, 0, d)) << "column " << w;
    }
}

TEST(ReshapeB2W, ShortGroupsRepeatTheirFirstColumn) {
  // Ten batches become two rows of five columns, so the last group holds column 4 alone and
  // repeats it three times.
  check_b2w<QUint8CroutonTensor, 4>(2, 5, 40, {0, 0, 0, 0}, {0, 0, 0, 0});
  // Whole groups, with different starts on both sides; the output's width start of 4 is a multiple
  // of the group.
  check_b2w<QUint8CroutonTensor, 4>(3, 8, 64, {1, 3, 6, 0}, {1, 2, 4, 0});
  // The smallest case: one batch, whose single column fills a whole group.
  check_b2w<QUint8CroutonTensor, 4>(1, 1, 32, {0, 0, 0, 0}, {0, 0, 0, 0});
  check_b2w<QUint16CroutonTensor, 2>(2, 3, 40, {0, 0, 0, 0}, {0, 0, 0, 0});
  check_b2w<QUint16CroutonTensor, 2>(2, 7, 64, {0, 5, 1, 0}, {0, 1, 2, 0});
  // Both tensors start at a later batch, and depth 33 leaves 31 pad channels in the second run.
  check_b2w<QUint16CroutonTensor, 2>(1, 4, 33, {2, 0, 3, 0}, {1, 0, 0, 0});
}

TEST(ReshapeB2W, BadShapesAndStartsAreRefusedUntouched) {
  PaddedCroutons c;
  // Ten batches match an output of 2 x 5, so the last two cases below fail on their starts and not
  // on their counts.
  auto& in = c.make<QUint8CroutonTensor>({10, 1, 1, 40});
  struct Case {
    std::array<uint32_t, 4> dims;
    std::array<uint8_t, 4> pad;
  } cases[] = {{{2, 1, 4, 40}, {0, 0, 0, 0}},   // 8 of 10 batches
               {{2, 2, 5, 40}, {0, 0, 0, 0}},   // rows
               {{2, 1, 5, 40}, {0, 0, 2, 0}},   // group not on a vector
               {{2, 1, 5, 40}, {0, 0, 0, 3}}};  // depth start
  // The width start of 2 is refused because groups are four columns wide, while the test above
  // accepts a start of 4.
  for (auto const& k : cases) {
    auto& out = c.make<QUint8CroutonTensor>(k.dims, k.pad);
    const auto before = PaddedCroutons::blocks_of(out);
    zp_test::LogCapture log;
    EXPECT_EQ(crouton_b2w_q8(out, in), -1);
    EXPECT_TRUE(log.contains("batch to width"));
    EXPECT_EQ(PaddedCroutons::blocks_of(out), before);
  }
}

TEST(ReshapeB2W, ThroughTheInterfaceAndTheFlatFormsTouchNothing) {
  OpRunner runner;
  for (std::string e : {"B", "H", "e", "g"})
    for (std::string l : {"c", "C"}) {
      const std::string tag = l + e, sig = (l == "c" ? "Reshape_B2W@" : "Reshape_B2W.tcm@") + tag + "*2";
      // 240 is 6 batches of 40 channels. The output width of 3 also leaves a short group for both
      // group sizes.
      auto in = tensor(tag, {6, 1, 1, 40}, noise(240 * element_bytes(tag), 11));
      auto r = runner.run(sig, {in}, tensor(tag, {2, 1, 3, 40}, {}));
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(r.elements, in.elements) << sig;
    }
  Tensors t;
  auto& a = t.make<QuantUint8Tensor>({4, 1, 1, 8});
  auto& b = t.make<QuantUint8Tensor>({1, 1, 4, 8});
  std::memset(a.raw_data(), 1, 32);
  EXPECT_EQ(reshape_inplace_alt(b, a), 0);
  // The flat form returns 0 without writing: the 32 bytes of output and the 256 behind them still
  // hold the canary.
  for (unsigned k = 0; k < 32 + 256; ++k) ASSERT_EQ(static_cast<uint8_t*>(b.raw_data())[k], kCanary);
  // Since the flat forms leave their output alone, load and status are checked here and the
  // elements are not.
  for (std::string tag : {"fe", "ff", "fg", "fB", "fH", "Fe", "Ff", "Fg", "FB", "FH"}) {
    const std::string sig = (tag[0] == 'f' ? "Reshape_B2W@" : "Reshape_B2W.tcm@") + tag + "*2";
    auto r = runner.run(sig, {tensor(tag, {4, 1, 1, 8}, noise(32 * element_bytes(tag), 1))},
                        tensor(tag, {1, 1, 4, 8}, {}));
    EXPECT_EQ(r.load, 0) << sig;
    EXPECT_EQ(r.status, 0) << sig;
  }
}

// Height-width: output (b, ho, wo, d) = input (b, hi, wi, d) with
// hi Wi + wi = ho Wo + wo, for every batch.
void check_hw(std::array<uint32_t, 4> di, std::array<uint32_t, 4> dout, std::array<uint8_t, 4> pin,
              bool expect_warning) {
  PaddedCroutons c;
  auto& in = c.make<QUint8CroutonTensor>(di, pin);
  auto& out = c.make<QUint8CroutonTensor>(dout);
  // Level 1 lets the reference copy's warning through, and that warning is the sign of which path
  // ran.
  zp_test::LogCapture log(1);
  ASSERT_EQ(reshape_hw_crouton(out, in), 0);
  // The spelling has to match the log text, or the search would never find the line and the cases
  // that expect it would fail.
  EXPECT_EQ(log.contains("refrence"), expect_warning);
  for (unsigned b = 0; b < dout[0]; ++b)
    for (unsigned ho = 0; ho < dout[1]; ++ho)
      for (unsigned wo = 0; wo < dout[2]; ++wo) {
        // k is the row-major position in the plane. For 4 x 16 into 8 x 8, output row 3, column 2
        // is k = 26, which is input row 1, column 10.
        const unsigned k = ho * dout[2] + wo, hi = k / di[2], wi = k % di[2];
        for (unsigned d = 0; d < dout[3]; ++d)
          ASSERT_EQ(at(out, b, ho, wo, d), at(in, b, hi, wi, d)) << b << " " << ho << " " << wo << " " << d;
      }
}

TEST(ReshapeHw, EachPathOnEveryBatch) {
  check_hw({1, 1, 64, 32}, {1, 8, 8, 32}, {0, 0, 0, 0}, false);  // path 1, whole rows
  // With a start of 3, the first output row takes stored columns 3 to 10, so it needs the tail of
  // one block and the head of the next.
  check_hw({1, 1, 64, 32}, {1, 8, 8, 32}, {0, 0, 3, 0}, false);  // path 1 across two blocks
  check_hw({2, 1, 64, 32}, {2, 8, 8, 32}, {0, 0, 0, 0}, false);
  // 32 columns make four rows of 8, less than a block's height, with starts in batch, height and
  // width and a partial second run of channels.
  check_hw({3, 1, 32, 40}, {3, 4, 8, 40}, {1, 5, 6, 0}, false);
  check_hw({2, 8, 8, 32}, {2, 1, 64, 32}, {0, 0, 0, 0}, false);  // path 2
  check_hw({2, 3, 16, 64}, {2, 1, 48, 64}, {0, 0, 0, 0}, false);
  check_hw({2, 4, 16, 40}, {2, 8, 8, 40}, {0, 0, 0, 0}, false);  // path 3
  // The height shrinks here, 16 x 8 into 2 x 64, where the case before lets it grow.
  check_hw({2, 16, 8, 32}, {2, 2, 64, 32}, {0, 0, 0, 0}, false);
  // Both planes hold 24 positions, but rows of 12 are not a multiple of 8 columns.
  check_hw({2, 2, 12, 32}, {2, 3, 8, 32}, {0, 0, 0, 0}, true);   // no path: the reference copy
  // An 8 x 8 output from rows of 16, as in path 3, but the input starts at row 3; the copy must
  // still be right, by the slower way.
  check_hw({1, 4, 16, 32}, {1, 8, 8, 32}, {0, 3, 0, 0}, true);   // path 3 with a start offset
}

// Rows times columns that differ: the output untouched and status 0 (the
// graphs' rule for this op); a batch or depth that differs is refused.
TEST(ReshapeHw, UnequalCountsLeaveTheOutputUntouched) {
  PaddedCroutons c;
  // 64 positions in each plane against 128 in the output.
  auto& in = c.make<QUint8CroutonTensor>({1, 4, 16, 32});
  auto& out = c.make<QUint8CroutonTensor>({1, 8, 16, 32});
  const auto before = PaddedCroutons::blocks_of(out);
  zp_test::LogCapture log;
  // A caller cannot tell this case from a finished reshape by the status; the log line is the
  // visible sign.
  EXPECT_EQ(reshape_hw_crouton(out, in), 0);
  EXPECT_TRUE(log.contains("reshape of 1x4x16x32 into 1x8x16x32"));
  EXPECT_EQ(PaddedCroutons::blocks_of(out), before);
  // 8 x 8 equals 4 x 16, so the plane counts agree and the depth of 64 against 32 is the sole
  // reason for the refusal.
  auto& deeper = c.make<QUint8CroutonTensor>({1, 8, 8, 64});
  const auto before_deeper = PaddedCroutons::blocks_of(deeper);
  EXPECT_EQ(reshape_hw_crouton(deeper, in), -1);
  EXPECT_EQ(PaddedCroutons::blocks_of(deeper), before_deeper);
}

TEST(ReshapeHw, ThroughTheInterface) {
  OpRunner runner;
  for (std::string tag : {"cB", "CB"}) {
    // 4096 bytes are 2 x 64 x 32 elements of one byte.
    auto in = tensor(tag, {2, 1, 64, 32}, noise(4096, 12));
    auto r = runner.run("Reshape.hw@" + tag + "*2", {in}, tensor(tag, {2, 8, 8, 32}, {}));
    ASSERT_EQ(r.status, 0) << tag;
    EXPECT_EQ(r.elements, in.elements) << tag;
  }
}

// The 5-D storage copies from their computed signatures in serialized
// graphs: 5-D graph inputs and constants into 4-D outputs and back, the whole
// storage in order; an output of less storage fails the execution.
TEST(ReshapeStorage, FiveDimensionalCopiesThroughTheInterface) {
  OpRunner runner;
  // The signature names the output tag first, while the fields here list the input first.
  struct Case {
    std::string sig, in_tag, out_tag;
    std::vector<uint32_t> in, out;
    bool constant;
  };
  const std::vector<Case> cases = {
      {"Reshape@fB.f5B", "f5B", "fB", {2, 3, 4, 5, 6}, {2, 3, 20, 6}, false},
      {"Reshape@fB.f5B", "f5B", "fB", {1, 7, 1, 3, 11}, {1, 1, 21, 11}, true},
      {"Reshape@f5B.fB", "fB", "f5B", {2, 3, 20, 6}, {2, 3, 4, 5, 6}, false},
      {"Reshape@f5B.fB", "fB", "f5B", {1, 1, 9, 10}, {3, 3, 1, 2, 5}, true},
      {"Reshape@ff.f5f", "f5f", "ff", {2, 3, 4, 5, 6}, {6, 4, 5, 6}, false},
      {"Reshape@ff.f5f", "f5f", "ff", {1, 1, 2, 3, 4}, {1, 2, 3, 4}, true},
  };
  for (auto const& c : cases) {
    // Starts from the element size, so n counts bytes: the float cases need four per element.
    uint32_t n = element_bytes(c.in_tag);
    for (uint32_t d : c.in) n *= d;
    auto in = tensor(c.in_tag, c.in, noise(n, n + c.in[1]), 3, 0.5f);
    // Overrides what the helper chose, so each signature is run once with a graph input and once
    // with a constant.
    in.constant = c.constant;
    auto r = runner.run(c.sig, {in}, tensor(c.out_tag, c.out, {}, 3, 0.5f));
    ASSERT_EQ(r.load, 0) << c.sig;
    // The second input dimension is printed to tell apart the two cases that share a signature.
    ASSERT_EQ(r.status, 0) << c.sig << " " << c.in[1];
    EXPECT_EQ(r.elements, in.elements) << c.sig << " " << c.in[1];
  }
  // 720 bytes into an output of 600. The graph must still load, as the size is refused when the op
  // runs.
  auto in = tensor("f5B", {2, 3, 4, 5, 6}, noise(720, 5), 3, 0.5f);
  auto r = runner.run("Reshape@fB.f5B", {in}, tensor("fB", {2, 3, 20, 5}, {}, 3, 0.5f));
  ASSERT_EQ(r.load, 0);
  EXPECT_NE(r.status, 0);
  auto in4 = tensor("fB", {2, 3, 20, 6}, noise(720, 6), 3, 0.5f);
  // The same refusal in the other direction: 2 x 3 x 4 x 5 x 5 is again 600 bytes.
  r = runner.run("Reshape@f5B.fB", {in4}, tensor("f5B", {2, 3, 4, 5, 5}, {}, 3, 0.5f));
  ASSERT_EQ(r.load, 0);
  EXPECT_NE(r.status, 0);
}

// A chain through a 5-D intermediate: 4-D into 5-D and back, the storage
// kept byte for byte.
TEST(ReshapeStorage, FiveDimensionalRoundTripInAChain) {
  OpRunner runner;
  auto in = tensor("fB", {2, 3, 20, 6}, noise(720, 8), 3, 0.5f);
  // The first op reads graph input 0 and the second reads the first op's output. The final shape 6
  // x 4 x 5 x 6 differs from the input's but also holds 720 bytes.
  auto r = runner.run_chain({in}, {ChainOp{"Reshape@f5B.fB", {0}, tensor("f5B", {2, 3, 4, 5, 6}, {}, 3, 0.5f)},
                                   ChainOp{"Reshape@fB.f5B", {output_of(0)}, tensor("fB", {6, 4, 5, 6}, {}, 3, 0.5f)}});
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, in.elements);
  // The intermediate stored: the same bytes in five dims.
  r = runner.run_chain({in}, {ChainOp{"Reshape@f5B.fB", {0}, tensor("f5B", {2, 3, 4, 5, 6}, {}, 3, 0.5f)},
                              ChainOp{"Reshape@fB.f5B", {output_of(0)}, tensor("fB", {6, 4, 5, 6}, {}, 3, 0.5f)}},
                       0);
  ASSERT_EQ(r.status, 0);
  // The elements must match the same input as before, so storing the 5-D intermediate may not
  // change the order of the bytes.
  EXPECT_EQ(r.elements, in.elements);
}

}  // namespace
}  // namespace reshape_test
}  // namespace ops_int_test
