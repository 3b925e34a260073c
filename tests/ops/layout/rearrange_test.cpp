// Space rearrange: the derived registrations, the index maps of the four
// cases on both bodies, block bodies against the reference (8-bit and
// float16, several batches and depth blocks), the zero fill, requantize with
// NaN, and the shapes that fit no case.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

// Checks that space rearrange folds a column or a row of a tensor into eight-row or F-wide blocks
// and unfolds it again, with no element lost or misplaced. Two functions do the same job here, a
// reference that moves elements and requantizes, and a block body, and the tests run them side by
// side. The small map checkers compare bytes through element addresses, and one checker serves
// both directions because each map is one to one. Direct calls cover layouts, padding and
// refusals, while the last test goes through serialized graphs by signature. Both functions are
// templates declared without a body, so a new tensor type in a test needs a matching instantiation
// to link.
template <class T>
int space_rearrange_impl(T& out, T const& in);
template <class T>
int space_rearrange_sarn_impl(T& out, T const& in);

namespace ops_int_test {
namespace rearrange_test {
namespace {

// DERIVED: each row's second entry is the VTCM twin of the first.
TEST(RearrangeSignatures, TheDerivedTable) {
  // A multiset, so a signature registered twice fails the comparison where a plain set would hide
  // it.
  std::multiset<std::string> want = {"space_rearrange@cB*2",      "space_rearrange@CB*2",
                                     "space_rearrange@cH*2",      "space_rearrange@CH*2",
                                     "space_rearrange@ce*2",      "space_rearrange@Ce*2",
                                     "space_rearrange@t*2",       "space_rearrange.ref@t*2",
                                     "space_rearrange_ref@cB*2",  "space_rearrange_ref@CB*2",
                                     "space_rearrange_ref@ce*2",  "space_rearrange_ref@Ce*2"};
  trisk::register_builtin_ops();
  std::multiset<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from pointer and length. If no record matches, the set stays empty and the
    // final comparison fails, so a renamed source file cannot pass unnoticed.
    if (std::string(rec->short_path, rec->short_path_len) != "layout/rearrange.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      const std::string sig = rec->sigs + e.sig_off;
      got.insert(sig);
      // The prefix holds a dot, so "space_rearrange_ref@cB*2" does not match it and must carry the
      // plain name. The underscore rows therefore share their name with the block bodies and
      // differ in signature.
      EXPECT_EQ(std::string(rec->names + e.name_off),
                sig.starts_with("space_rearrange.ref") ? "q::space_rearrange.ref" : "q::space_rearrange");
      // The mask keeps the low byte; the higher bits of the code are not pinned here.
      EXPECT_EQ(e.size_align_code & 0xFF, 0x42u);
    }
  }
  EXPECT_EQ(got, want);
}

// decltype(auto) keeps the reference that dereferencing a pointer yields. Returning plain auto
// would give a copy, and the callers that take the address of the result for memcmp would no
// longer compile.
template <class T>
decltype(auto) el(T const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  long idx[4] = {long(b), long(h), long(w), long(d)};
  return *t.element_ptr(4, idx);
}

template <class T>
bool same_element(T const& a, std::array<unsigned, 4> pa, T const& b, std::array<unsigned, 4> pb) {
  // Raw bytes are compared, so a float16 NaN equals itself and no tolerance or rounding enters the
  // check.
  return std::memcmp(&el(a, pa[0], pa[1], pa[2], pa[3]), &el(b, pb[0], pb[1], pb[2], pb[3]), T::element_size) == 0;
}

// A column of `rows` folded by F: block (i, j) holds column row F i + j, in
// each of `batches` batches and `depth` channels.
template <class T>
void expect_column_map(T const& blk, T const& col, unsigned rows, unsigned F, bool vec, unsigned batches = 1,
                       unsigned depth = 32) {
  // With F = 8, column row 13 must sit at block row 1, column 5; with F = 4 it sits at row 3,
  // column 1. The check reads both tensors and writes neither, so it holds for a fold and for an
  // unfold.
  for (unsigned b = 0; b < batches; ++b)
    for (unsigned h = 0; h < rows; ++h)
      for (unsigned d = 0; d < depth; ++d)
        ASSERT_TRUE(same_element(blk, {b, h / F, h % F, d}, col, {b, h, 0, d}))
            << vec << " " << b << " " << h << " " << d;
}

// A row of `groups` x 8F columns by F: column 8F g + F k + c at row k,
// column F g + c.
template <class T>
void expect_row_map(T const& blk, T const& row, unsigned groups, unsigned F, bool vec) {
  // With F = 8, g = 1, k = 2 and cc = 3, the row's column 64 + 16 + 3 = 83 must appear at block
  // row 2, column 11.
  for (unsigned g = 0; g < groups; ++g)
    for (unsigned k = 0; k < 8; ++k)
      for (unsigned cc = 0; cc < F; ++cc)
        for (unsigned d = 0; d < 32; ++d)
          ASSERT_TRUE(same_element(blk, {0, k, F * g + cc, d}, row, {0, 0, 8 * F * g + F * k + cc, d}))
              << vec << " " << g << " " << k << " " << cc << " " << d;
}

// The four maps on worked shapes, on both bodies.
TEST(RearrangeMaps, TheFourCasesOnBothBodies) {
  for (bool vec : {false, true}) {
    PaddedCroutons c;
    // One generic lambda picks the body, so the checks below are the same for both and differ in
    // the fold where F depends on vec.
    auto run = [&](auto& out, auto const& in) { return vec ? space_rearrange_sarn_impl(out, in) : space_rearrange_impl(out, in); };
    auto& col = c.make<QUint8CroutonTensor>({1, 64, 1, 32});
    auto& blk = c.make<QUint8CroutonTensor>({1, 8, 8, 32});
    ASSERT_EQ(run(blk, col), 0);
    expect_column_map(blk, col, 64, 8, vec);
    // The way back starts from the block just verified and writes a new tensor, so a fault in the
    // unfold cannot hide behind the original column.
    auto& col2 = c.make<QUint8CroutonTensor>({1, 64, 1, 32});
    ASSERT_EQ(run(col2, blk), 0);
    expect_column_map(blk, col2, 64, 8, vec);

    // 128 columns are two groups of 8 x 8, which gives eight rows of 16 columns.
    auto& row = c.make<QUint8CroutonTensor>({1, 1, 128, 32});
    auto& rb = c.make<QUint8CroutonTensor>({1, 8, 16, 32});
    ASSERT_EQ(run(rb, row), 0);
    expect_row_map(rb, row, 2, 8, vec);
    auto& row2 = c.make<QUint8CroutonTensor>({1, 1, 128, 32});
    ASSERT_EQ(run(row2, rb), 0);
    expect_row_map(rb, row2, 2, 8, vec);

    // Float16 columns: the block body folds by 4, the reference by 8.
    const unsigned F = vec ? 4 : 8;
    // The 32 rows become 8 x 4 for the block body and 4 x 8 for the reference; the output shape
    // has to follow F, since the two bodies disagree on it.
    auto& c16 = c.make<F16CroutonTensor>({1, 32, 1, 32});
    auto& b16 = c.make<F16CroutonTensor>({1, 32 / F, F, 32});
    ASSERT_EQ(run(b16, c16), 0);
    expect_column_map(b16, c16, 32, F, vec);
    auto& back16 = c.make<F16CroutonTensor>({1, 32, 1, 32});
    ASSERT_EQ(run(back16, b16), 0);
    expect_column_map(b16, back16, 32, F, vec);
    // Float16 rows: both by 4.
    auto& r16 = c.make<F16CroutonTensor>({1, 1, 64, 32});
    // With F = 4 a group is 32 columns, so 64 columns make two groups and the block is 8 columns
    // wide.
    auto& rb16 = c.make<F16CroutonTensor>({1, 8, 8, 32});
    ASSERT_EQ(run(rb16, r16), 0);
    expect_row_map(rb16, r16, 2, 4, vec);
  }
  PaddedCroutons c;
  // Quantized 16-bit columns run on the block body alone, where they fold by 4 like float16: 32
  // rows into 8 x 4.
  auto& q16 = c.make<QUint16CroutonTensor>({1, 32, 1, 32});
  auto& o16 = c.make<QUint16CroutonTensor>({1, 8, 4, 32});
  ASSERT_EQ(space_rearrange_sarn_impl(o16, q16), 0);
  expect_column_map(o16, q16, 32, 4, true);
}

// Block bodies and reference agree inside the output's extent.
template <class T>
void same_as_reference(std::array<uint32_t, 4> di, std::array<uint32_t, 4> dout, std::array<uint8_t, 4> pin = {}) {
  PaddedCroutons c;
  // Input and outputs share offset 3 and scale 0.5. For quantized codes the reference's requantize
  // then maps each code to itself, so the two results can be compared byte for byte.
  auto& in = c.make<T>(di, pin, 3, 0.5f);
  auto& a = c.make<T>(dout, {}, 3, 0.5f);
  auto& b = c.make<T>(dout, {}, 3, 0.5f);
  ASSERT_EQ(space_rearrange_sarn_impl(a, in), 0);
  ASSERT_EQ(space_rearrange_impl(b, in), 0);
  for (unsigned n = 0; n < dout[0]; ++n)
    for (unsigned h = 0; h < dout[1]; ++h)
      for (unsigned w = 0; w < dout[2]; ++w)
        for (unsigned d = 0; d < dout[3]; ++d)
          ASSERT_EQ(std::memcmp(&el(a, n, h, w, d), &el(b, n, h, w, d), T::element_size), 0)
              << n << " " << h << " " << w << " " << d;
}

TEST(RearrangeMaps, BlockBodiesAgreeWithTheReference) {
  // Depth 40 needs a second run of 32 channels that is partly filled, and two batches make the
  // block walk cross a batch boundary.
  same_as_reference<QUint8CroutonTensor>({2, 128, 1, 40}, {2, 16, 8, 40});
  same_as_reference<QUint8CroutonTensor>({2, 16, 8, 64}, {2, 128, 1, 64});
  // 192 columns are three groups of 64; depth 33 leaves a single channel in the second run.
  same_as_reference<QUint8CroutonTensor>({3, 1, 192, 33}, {3, 8, 24, 33});
  same_as_reference<QUint8CroutonTensor>({3, 1, 192, 33}, {3, 8, 24, 33}, {0, 5, 0, 0});  // row start inside a block
  same_as_reference<QUint8CroutonTensor>({1, 8, 24, 32}, {1, 1, 192, 32});
  same_as_reference<QUint8CroutonTensor>({1, 64, 1, 32}, {1, 8, 8, 32}, {0, 3, 0, 0});  // other starts: element moves
  // Float16: the row moves only (the reference folds columns by 8, above).
  same_as_reference<F16CroutonTensor>({2, 1, 96, 32}, {2, 8, 12, 32});
  same_as_reference<F16CroutonTensor>({2, 8, 12, 32}, {2, 1, 96, 32});
}

// The float16 reference moves columns by 8 over every batch and depth:
// output (b, h / 8, h % 8, d) = input (b, h, 0, d), and back.
TEST(RearrangeReference, FloatSixteenColumnsFoldByEight) {
  PaddedCroutons c;
  auto& col = c.make<F16CroutonTensor>({2, 64, 1, 40});
  auto& blk = c.make<F16CroutonTensor>({2, 8, 8, 40});
  ASSERT_EQ(space_rearrange_impl(blk, col), 0);
  expect_column_map(blk, col, 64, 8, false, 2, 40);
  // The unfold uses depth 64, two full runs of channels, where the fold above ended in a partial
  // one.
  auto& blk2 = c.make<F16CroutonTensor>({2, 8, 8, 64});
  auto& col2 = c.make<F16CroutonTensor>({2, 64, 1, 64});
  ASSERT_EQ(space_rearrange_impl(col2, blk2), 0);
  expect_column_map(blk2, col2, 64, 8, false, 2, 64);
}

TEST(RearrangeReference, ZeroFillRequantizeAndNaN) {
  PaddedCroutons c;
  // Sixteen input rows fill two output rows of eight, so the third output row shows what the fill
  // alone leaves.
  auto& in = c.make<QUint8CroutonTensor>({1, 16, 1, 32}, {}, 10, 0.5f);
  auto& out = c.make<QUint8CroutonTensor>({1, 3, 8, 32}, {}, 100, 0.25f);  // a row more than the move fills
  zp_test::LogCapture log(1);
  ASSERT_EQ(space_rearrange_impl(out, in), 0);
  EXPECT_TRUE(log.contains(
      "rearrange:25:WARNING:space rearrange using reference codes: dims=1x16x1x32 to dims=1x3x8x32\n"));
  for (unsigned h = 0; h < 3; ++h)
    for (unsigned w = 0; w < 8; ++w)
      for (unsigned d = 0; d < 32; ++d) {
        if (h == 2) {
          ASSERT_EQ(el(out, 0, h, w, d), 100) << "the zero offset";
          continue;
        }
        // The scale ratio is 2: input code 20 gives 0.5 * 10 / 0.25 + 100 = 120, code 0 gives 80,
        // and code 255 gives 590, which saturates to 255. The lower clamp is not reached with
        // these parameters.
        const double v = std::nearbyint(0.5 * (int(el(in, 0, 8 * h + w, 0, d)) - 10) / 0.25 + 100);
        ASSERT_EQ(el(out, 0, h, w, d), v < 0 ? 0 : v > 255 ? 255 : v);
      }
  auto& nan_in = c.make<QUint8CroutonTensor>({1, 16, 1, 32}, {}, 10, NAN);
  ASSERT_EQ(space_rearrange_impl(out, nan_in), 0);
  // A NaN result becomes code 0, not the offset 100. The earlier run left no value below 80 in
  // this row, so a 0 can only come from this call.
  for (unsigned w = 0; w < 8; ++w) EXPECT_EQ(el(out, 0, 1, w, 5), 0);
  // Row 2 receives no element, so it shows the fill and not the NaN conversion.
  EXPECT_EQ(el(out, 0, 2, 0, 5), 100);
}

TEST(RearrangeRefusals, NoCaseAndMapsPastTheOutput) {
  PaddedCroutons c;
  auto& in = c.make<QUint8CroutonTensor>({1, 1, 1, 32}, {}, 7, 1.0f);
  auto& out = c.make<QUint8CroutonTensor>({1, 1, 1, 32}, {}, 9, 1.0f);
  {
    zp_test::LogCapture log;
    // The reference fills the output before it looks for a case, so a refused call still leaves
    // the offset 9 in each element.
    EXPECT_EQ(space_rearrange_impl(out, in), -1);
    EXPECT_TRUE(log.contains("rearrange:71::ERROR:space rearrange: Weird in/out dimension!\n"));
    for (unsigned d = 0; d < 32; ++d) EXPECT_EQ(el(out, 0, 0, 0, d), 9) << "already zero-filled";
  }
  auto& out2 = c.make<QUint8CroutonTensor>({1, 1, 1, 32});
  const auto before = PaddedCroutons::blocks_of(out2);
  {
    zp_test::LogCapture log;
    // The block body refuses before it writes, unlike the reference, so the blocks must equal the
    // snapshot.
    EXPECT_EQ(space_rearrange_sarn_impl(out2, in), -1);
    EXPECT_TRUE(log.contains("rearrange:71::ERROR:space rearrange: Weird in/out dimension!\n"));
    EXPECT_EQ(PaddedCroutons::blocks_of(out2), before);
  }
  // A column of 128 rows into an output of 8 rows: 16 rows needed.
  auto& col = c.make<QUint8CroutonTensor>({1, 128, 1, 32});
  auto& small = c.make<QUint8CroutonTensor>({1, 8, 8, 32});
  const auto b2 = PaddedCroutons::blocks_of(small);
  EXPECT_EQ(space_rearrange_sarn_impl(small, col), -1);
  EXPECT_EQ(PaddedCroutons::blocks_of(small), b2);
  // Just the status is checked for the reference, as its output may already have been filled when
  // it refuses.
  EXPECT_EQ(space_rearrange_impl(small, col), -1);
}

TEST(RearrangeGraphs, EveryFormThroughTheInterface) {
  OpRunner runner;
  for (std::string sig : {"space_rearrange@cB*2", "space_rearrange@CB*2", "space_rearrange_ref@cB*2",
                          "space_rearrange_ref@CB*2", "space_rearrange@t*2", "space_rearrange.ref@t*2"}) {
    // "t" names no layout, so those two signatures run on flat 8-bit tensors. The others take the
    // two letters after '@' as their tag.
    const std::string tag = sig.ends_with("t*2") ? "fB" : sig.substr(sig.find('@') + 1, 2);
    OpTensor in{tag, {1, 64, 1, 32}, 0, 1.0f, {}, is_crouton(tag)};
    in.elements.resize(2048);
    std::mt19937 rng(1);
    for (auto& x : in.elements) x = static_cast<uint8_t>(rng());
    OpTensor out{tag, {1, 8, 8, 32}, 0, 1.0f, {}, false};
    auto r = runner.run(sig, {in}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.elements, in.elements) << sig << ": (0, i, j, c) = (0, 8i + j, 0, c) is row-major order";
  }
  for (std::string sig : {"space_rearrange@cH*2", "space_rearrange@CH*2", "space_rearrange@ce*2",
                          "space_rearrange@Ce*2", "space_rearrange_ref@ce*2", "space_rearrange_ref@Ce*2"}) {
    const std::string tag = sig.substr(sig.find('@') + 1, 2);
    OpTensor in{tag, {2, 32, 1, 32}, 0, 1.0f, {}, true};
    in.elements.resize(4096);
    std::mt19937 rng(2);
    // With each byte at most 0x3F, a float16 has an exponent field of at most 15, so neither
    // infinities nor NaNs occur and the values survive the float path of the reference.
    for (auto& x : in.elements) x = static_cast<uint8_t>(rng() & 0x3F);
    // The float16 reference folds the column by 8, the block bodies by 4.
    const uint32_t F = sig.starts_with("space_rearrange_ref") ? 8 : 4;
    // The output is 4 x 8 for the reference and 8 x 4 for the block bodies; both hold the elements
    // in the input's row-major order.
    auto r = runner.run(sig, {in}, OpTensor{tag, {2, 32 / F, F, 32}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.elements, in.elements) << sig;
  }
}

}  // namespace
}  // namespace rearrange_test
}  // namespace ops_int_test
