// Fixed-factor bilinear crouton slices: each row of both kernel tables on its
// kernel, the cases that write nothing, the in-place requantization and its
// skip windows, and the signatures from a serialized graph.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "kernels/include/conversion_kernels.h"
#include "kernels/include/resize_kernels.h"
#include "ops/common/crouton_grid.h"
#include "ops/resize/resize_bilinear_general.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Returns 0 when the slice is accepted, even where no kernel fits its ratio and nothing is
// written, and 1 when the output's extent differs from the slice. Both records hold ten words. The
// tests link against three instantiations: the 8-bit TCM crouton type and the two 16-bit crouton
// types.
template <class T>
int resize_bilinear_slice_special(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params);

namespace resize_bilinear_special_test {
namespace {

using ops_int_test::at;
using trisk::ops_int::CroutonGrid;
using D = CroutonBatchDesc;
using Kernel = std::function<void(D const*, D const*)>;

// One axis of a slice: its count of output positions, then the input step per output position and
// the first input position, both in 32.32 fixed point. A scale of 0x80000000 is half an input
// position per output, so it doubles the axis. w7 and w8 stay 0 except in the half-pixel 128 to
// 513 row.
struct Rec {
  uint32_t out;
  int64_t scale, offset;
  int32_t w7 = 0, w8 = 0;
};
// Word 1 is the output count, words 2 and 3 the scale and 4 and 5 the offset, low half first. The
// split goes through uint64_t so that a negative offset has defined bits: -0x40000000 becomes the
// low word 0xC0000000 and the high word -1.
std::vector<int32_t> words(Rec const& r) {
  const uint64_t s = uint64_t(r.scale), o = uint64_t(r.offset);
  return {0, int32_t(r.out), int32_t(uint32_t(s)), int32_t(uint32_t(s >> 32)), int32_t(uint32_t(o)),
          int32_t(uint32_t(o >> 32)), 0, r.w7, r.w8, 0};
}
uint32_t lo(int64_t v) { return uint32_t(uint64_t(v)); }
// The whole part rounded toward minus infinity, not toward zero: a position of -0.25 gives -1, and
// int64_t(3) << 32 gives 3. The half-pixel rows depend on this, as their kernels receive -1 as the
// first row and column.
int32_t hi(int64_t v) { return int32_t(uint64_t(v) >> 32); }

// Input positions per output position in units of 2^-32, so the reciprocals of the factors in the
// row names: kEighth enlarges by 8, and kTwo, which needs the high word, halves.
constexpr int64_t kHalf = 0x80000000LL, kQuarter = 0x40000000LL, kEighth = 0x20000000LL, kTwo = 0x200000000LL;
// 65 / 513 x 2^32 is about 544196635.95 and 128 / 513 x 2^32 about 1071648760.02; both are rounded
// to the nearest integer. The op has to recognise these exact words, so a constant that is off by
// one would no longer select the kernel.
constexpr int64_t k65 = 544196636LL, k128 = 1071648760LL;
// Half-pixel first positions of x2, x4, x8 (0.5 / n - 0.5).
constexpr int64_t kHp2 = -0x40000000LL, kHp4 = -0x60000000LL, kHp8 = -0x70000000LL;

// H and W are the input extents, while the output extents come from h.out and w.out. The two need
// not differ by the full factor, since a slice may cover part of the enlarged image.
struct Row {
  const char* name;
  unsigned H, W;
  Rec h, w;
  // The kernel the row must reach, with the words the op must pass; empty
  // when nothing is written.
  std::function<void(D const*, D const*, Rec const&, Rec const&)> kernel;
};

// The tests hold references to several tensors at once, so ts has to keep earlier tensors in place
// while it makes later ones.
struct Special : ::testing::Test {
  ops_int_test::Tensors ts;

  Int32Tensor& record(Rec const& r) {
    auto& t = ts.make<Int32Tensor>({1, 1, 1, 10});
    const auto w = words(r);
    for (unsigned i = 0; i < 10; ++i) at(t, 0, 0, 0, i) = w[i];
    return t;
  }
  template <class T>
  T& filled(unsigned B, unsigned H, unsigned W, unsigned D, int32_t off = 0, float step = 1.0f) {
    // The parameter D is the depth and hides the file's descriptor alias D within this method.
    auto& t = ts.make<T>({B, H, W, D}, off, step);
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w)
          for (unsigned d = 0; d < D; ++d) {
            // The h * w % 5 term breaks the linear pattern, so a kernel that blends the wrong
            // neighbours gives other codes. For b, h, w, d = 1, 2, 3, 4 the sum is 97 + 82 + 69 +
            // 28 + 31 = 307, stored as 51 in 8 bits and as 307 x 181 = 55567 in 16 bits.
            const uint32_t v = b * 97 + h * 41 + w * 23 + d * 7 + (h * w % 5) * 31;
            at(t, b, h, w, d) = typename T::element_type(sizeof(typename T::element_type) == 1 ? v % 256 : v * 181 % 65536);
          }
    return t;
  }
  template <class T>
  T& blank(unsigned B, unsigned H, unsigned W, unsigned D, int32_t off = 0, float step = 1.0f) {
    // The constant fill marks elements that no kernel touched. In 16-bit tensors it is 0x003C.
    auto& t = ts.make<T>({B, H, W, D}, off, step);
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        for (unsigned w = 0; w < W; ++w)
          for (unsigned d = 0; d < D; ++d) at(t, b, h, w, d) = 0x3C;
    return t;
  }
  template <class T>
  static auto elements(T& t) {
    // Reads in logical batch, row, column, channel order through at(), so the result doesn't
    // depend on the block layout. Padding outside the tensor's dimensions isn't part of the
    // comparison.
    std::vector<typename T::element_type> r;
    const auto e = t.get_dims_4d();
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned h = 0; h < e[1]; ++h)
        for (unsigned w = 0; w < e[2]; ++w)
          for (unsigned d = 0; d < e[3]; ++d) r.push_back(at(t, b, h, w, d));
    return r;
  }

  // The op against the kernel called here on a twin output, batch by batch.
  template <class T>
  void check(Row const& row) {
    SCOPED_TRACE(row.name);
    // The depth is called Dp because D must still name the descriptor type below. 40 channels take
    // a full group of 32 and a partly filled second one, and two batches show whether the op moves
    // on to the next batch's blocks.
    constexpr unsigned B = 2, Dp = 40;
    auto& in = filled<T>(B, row.H, row.W, Dp);
    auto& out = blank<T>(B, row.h.out, row.w.out, Dp);
    auto& twin = blank<T>(B, row.h.out, row.w.out, Dp);
    zp_test::LogCapture quiet(0);
    // Status 0 is expected for the rows without a kernel too: an unsupported ratio is not reported
    // as an error here.
    ASSERT_EQ(resize_bilinear_slice_special(out, in, record(row.h), record(row.w)), 0);
    if (row.kernel) {
      const CroutonGrid<T> gi(in), go(twin);
      for (unsigned b = 0; b < B; ++b) {
        // desc takes the width before the height, the reverse of the order used to make the
        // tensors. Swapped arguments would still compile and describe another region.
        const D di = gi.desc(b, row.W, row.H, Dp), dout = go.desc(b, row.w.out, row.h.out, Dp);
        row.kernel(&dout, &di, row.h, row.w);
      }
    }
    // Without a kernel the twin is still blank, so this comparison already demands an untouched
    // output; the loop below then checks the fill value itself.
    EXPECT_EQ(elements(out), elements(twin));
    if (!row.kernel) {
      for (auto v : elements(out)) ASSERT_EQ(v, 0x3C);
    }
  }
};

TEST_F(Special, EachEightBitRowReachesItsKernel) {
  // The order matters where two rows fit the same input. The lambdas pass on the whole part of the
  // offsets: "x2 slice" starts at row 3 and the half-pixel rows at -1. The first three nullptr
  // rows pair a known scale with an offset that no 8-bit kernel takes, such as x2 starting at
  // 0.25, and the last one has a scale with a 16-bit kernel alone.
  const std::vector<Row> rows = {
      {"hpc x2", 4, 6, {8, kHalf, kHp2}, {12, kHalf, kHp2},
       [](D const* o, D const* i, Rec const& h, Rec const& w) { resizebilin_b_hpc_x2(o, i, hi(h.offset), hi(w.offset)); }},
      {"x2", 4, 6, {8, kHalf, 0}, {12, kHalf, 0},
       [](D const* o, D const* i, Rec const& h, Rec const&) { resizebilin_b_x2(o, i, hi(h.offset)); }},
      {"x2 slice", 8, 6, {8, kHalf, int64_t(3) << 32}, {12, kHalf, 0},
       [](D const* o, D const* i, Rec const& h, Rec const&) { resizebilin_b_x2(o, i, hi(h.offset)); }},
      {"xhalf", 8, 12, {4, kTwo, 0}, {6, kTwo, 0},
       [](D const* o, D const* i, Rec const& h, Rec const& w) { resizebilin_b_xhalf(o, i, hi(h.offset), hi(w.offset)); }},
      {"x8", 3, 4, {24, kEighth, 0}, {32, kEighth, 0},
       [](D const* o, D const* i, Rec const& h, Rec const& w) { resizebilin_b_x8(o, i, hi(h.offset), hi(w.offset)); }},
      {"hpc x4", 3, 4, {12, kQuarter, kHp4}, {16, kQuarter, kHp4},
       [](D const* o, D const* i, Rec const& h, Rec const& w) { resizebilin_b_hpc_x4(o, i, hi(h.offset), hi(w.offset)); }},
      {"x4", 3, 4, {12, kQuarter, 0}, {16, kQuarter, 0},
       [](D const* o, D const* i, Rec const& h, Rec const&) { resizebilin_b_x4(o, i, hi(h.offset)); }},
      // The x2 rows come before the 1 x 1 broadcast.
      {"1x1 at x2", 1, 1, {2, kHalf, 0}, {2, kHalf, 0},
       [](D const* o, D const* i, Rec const& h, Rec const&) { resizebilin_b_x2(o, i, hi(h.offset)); }},
      {"1x1", 1, 1, {5, 0x33333333, 0}, {7, 0x33333333, 0},
       [](D const* o, D const* i, Rec const&, Rec const&) { resizebilin_b_1x1toNxM(o, i, 1); }},
      {"65 to 513", 5, 6, {12, k65, 0x12345678}, {20, k65, 0},
       [](D const* o, D const* i, Rec const& h, Rec const&) {
         // This kernel also takes the fraction of the first row, here 0x12345678, and the scale
         // split into two words. The non-zero fraction would reveal an op that dropped or swapped
         // the low word.
         resizebilin_b_65to513(o, i, lo(h.offset), hi(h.offset), lo(h.scale), uint32_t(hi(h.scale)));
       }},
      {"x2 at another offset", 4, 6, {8, kHalf, 0x40000000}, {12, kHalf, 0}, nullptr},
      {"x4 at the x8 offset", 4, 6, {8, kQuarter, kHp8}, {12, kQuarter, 0}, nullptr},
      {"x8 half-pixel", 4, 6, {8, kEighth, kHp8}, {12, kEighth, 0}, nullptr},
      {"128 to 513", 4, 6, {8, k128, 0}, {12, k128, 0}, nullptr},
  };
  // The ASSERT macros inside check return from check alone, so the remaining rows still run after
  // a failed one.
  for (auto const& r : rows) {
    check<QUint8CroutonTensor_TCM>(r);
  }
}

template <class T>
void sixteen_bit_rows(Special& f) {
  // Differs from the 8-bit table in more than its kernels. A 1 x 1 input at x2 with an unsupported
  // offset still reaches the broadcast here, yet one with the 128 to 513 scale and a first column
  // of 5 writes nothing, so that scale is settled before the broadcast is considered.
  const std::vector<Row> rows = {
      {"xhalf", 8, 12, {4, kTwo, 0}, {6, kTwo, 0},
       [](D const* o, D const* i, Rec const& h, Rec const& w) { resizebilin_h_xhalf(o, i, hi(h.offset), hi(w.offset)); }},
      {"hpc x2", 4, 6, {8, kHalf, kHp2}, {12, kHalf, kHp2},
       [](D const* o, D const* i, Rec const& h, Rec const& w) { resizebilin_h_hpc_x2(o, i, hi(h.offset), hi(w.offset)); }},
      {"x2", 4, 6, {8, kHalf, 0}, {12, kHalf, 0},
       [](D const* o, D const* i, Rec const& h, Rec const&) { resizebilin_h_x2(o, i, hi(h.offset)); }},
      {"hpc x4", 3, 4, {12, kQuarter, kHp4}, {16, kQuarter, kHp4},
       [](D const* o, D const* i, Rec const& h, Rec const& w) { resizebilin_h_hpc_x4(o, i, hi(h.offset), hi(w.offset)); }},
      {"x4", 3, 4, {12, kQuarter, 0}, {16, kQuarter, 0},
       [](D const* o, D const* i, Rec const& h, Rec const&) { resizebilin_h_x4(o, i, hi(h.offset)); }},
      {"hpc x8", 2, 3, {16, kEighth, kHp8}, {24, kEighth, kHp8},
       [](D const* o, D const* i, Rec const& h, Rec const& w) { resizebilin_h_hpc_x8(o, i, hi(h.offset), hi(w.offset)); }},
      {"x8", 2, 3, {16, kEighth, 0}, {24, kEighth, 0},
       [](D const* o, D const* i, Rec const& h, Rec const& w) { resizebilin_h_x8(o, i, hi(h.offset), hi(w.offset)); }},
      {"128 to 513 half-pixel", 6, 8, {10, k128, int64_t(0xFFFFFFFF00000000ull) | 0x87654321, 2, 5},
       {20, k128, int64_t(0xFFFFFFFF00000000ull)},
       [](D const* o, D const* i, Rec const& h, Rec const&) {
         // The half-pixel variant gets words 7 and 8 of the row record, 2 and 5 here, instead of
         // the scale. The distinct values show a swap of the two.
         resizebilin_h_128to513_hpc(o, i, lo(h.offset), hi(h.offset), h.w7, h.w8);
       }},
      {"128 to 513", 6, 8, {10, k128, 0x11110000}, {20, k128, 0},
       [](D const* o, D const* i, Rec const& h, Rec const&) {
         // Without half-pixel centres the scale is passed as low and high words, and words 7 and 8
         // are not used.
         resizebilin_h_128to513(o, i, lo(h.offset), hi(h.offset), lo(h.scale), uint32_t(hi(h.scale)));
       }},
      {"1x1", 1, 1, {5, 0x33333333, 0}, {7, 0x33333333, 0},
       [](D const* o, D const* i, Rec const&, Rec const&) { resizebilin_h_1x1toNxM(o, i, 1); }},
      {"1x1 x2 at another offset", 1, 1, {2, kHalf, 0x40000000}, {2, kHalf, 0},
       [](D const* o, D const* i, Rec const&, Rec const&) { resizebilin_h_1x1toNxM(o, i, 1); }},
      {"1x1 128 to 513 at another column", 1, 1, {5, k128, 0}, {7, k128, int64_t(5) << 32}, nullptr},
      {"128 to 513 at another column", 6, 8, {10, k128, 0}, {20, k128, int64_t(5) << 32}, nullptr},
      {"x2 at another offset", 4, 6, {8, kHalf, 0x40000000}, {12, kHalf, 0}, nullptr},
      {"65 to 513", 5, 6, {12, k65, 0}, {20, k65, 0}, nullptr},
  };
  for (auto const& r : rows) f.check<T>(r);
}

TEST_F(Special, EachSixteenBitRowReachesItsKernel) {
  sixteen_bit_rows<QUint16CroutonTensor>(*this);
  sixteen_bit_rows<QUint16CroutonTensor_TCM>(*this);
}

// The input offset is fixed at 6 and the output step at 1.0, so step is the requantization ratio
// itself and out_off differs from 6 only where an offset mismatch is tested.
struct ReqCase {
  bool b8;
  float step;
  int32_t out_off;
  bool need;
};

template <class T>
void requant_case(Special& f, ReqCase const& c) {
  constexpr bool b8 = sizeof(typename T::element_type) == 1;
  const Rec h = {8, kHalf, 0}, w = {12, kHalf, 0};
  auto& in = f.filled<T>(2, 4, 6, 40, 6, c.step);
  auto& out = f.blank<T>(2, 8, 12, 40, c.out_off, 1.0f);
  auto& twin = f.blank<T>(2, 8, 12, 40, c.out_off, 1.0f);
  ASSERT_EQ(resize_bilinear_slice_special(out, in, f.record(h), f.record(w)), 0);
  const CroutonGrid<T> gi(in), go(twin);
  for (unsigned b = 0; b < 2; ++b) {
    const D di = gi.desc(b, 6, 4, 40), dout = go.desc(b, 12, 8, 40);
    // The kernels are called directly with first row 0, which gives the twin the resized codes
    // before any requantization.
    if constexpr (b8) resizebilin_b_x2(&dout, &di, 0);
    else resizebilin_h_x2(&dout, &di, 0);
  }
  // Taken before the twin is requantized in place; the last check needs the codes from before that
  // step.
  const auto plain = Special::elements(twin);
  if (c.need) {
    const auto q = trisk::resize_bilinear::requant_params(6, c.step, c.out_off, 1.0f);
    // per_batch times the batch count covers the blocks of both batches with their padding.
    // Passing the same table as source and destination makes the step in place, as the op is
    // expected to do it.
    const int32_t n = int32_t(go.per_batch * go.max_dims[0]);
    if constexpr (b8) requantize_crouton_u8(go.table, go.table, n, q.scale_word, q.offsets_word);
    else requantize_crouton_u16(go.table, go.table, n, q.scale_word, q.offsets_word, 1);
  }
  EXPECT_EQ(Special::elements(out), Special::elements(twin));
  // Proves that the case can tell the two outcomes apart: with ratio 1.005 and offset 6, code 206
  // becomes about 200 x 1.005 + 6 = 207. A case that needs requantization but changed no code
  // would fail here.
  EXPECT_EQ(Special::elements(out) != plain, c.need);
}

// The whole padded output is requantized unless offsets agree and the ratio
// lies strictly inside the path's window.
TEST_F(Special, RequantizationOverTheWholeOutputAndItsSkipWindows) {
  // The pairs bracket the window's upper end: between 1.004 and 1.005 for 8 bits, and between
  // 1.00004 and 1.00005 for 16 bits. The ratio 1.004 is thus skipped in one path and applied in
  // the other, and the offset pair 6 and 7 forces the step even at ratio 1.
  const ReqCase cases[] = {{true, 1.004f, 6, false},    {true, 1.005f, 6, true},    {true, 1.0f, 7, true},
                           {false, 1.00004f, 6, false}, {false, 1.00005f, 6, true}, {false, 1.004f, 6, true}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.step);
    if (c.b8) {
      requant_case<QUint8CroutonTensor_TCM>(*this, c);
    } else {
      requant_case<QUint16CroutonTensor>(*this, c);
      requant_case<QUint16CroutonTensor_TCM>(*this, c);
    }
  }
}

// An output of another extent is refused with its line; nothing is written.
TEST_F(Special, AnOutputOfAnotherExtentIsRefused) {
  auto& in = filled<QUint8CroutonTensor_TCM>(1, 4, 6, 32);
  auto& out = blank<QUint8CroutonTensor_TCM>(1, 8, 10, 32);
  zp_test::LogCapture log(1);
  // The width record asks for 12 columns where the output has 10; the other dimensions agree, so
  // the width alone causes the refusal.
  EXPECT_EQ(resize_bilinear_slice_special(out, in, record({8, kHalf, 0}), record({12, kHalf, 0})), 1);
  EXPECT_TRUE(log.contains("::ERROR:resize_bilinear: output 1x8x10x32 is not the slice's 1x8x12x32"));
  for (auto v : elements(out)) ASSERT_EQ(v, 0x3C);
}

// ---- registrations and graphs ----

TEST(SpecialRegistration, TheSignaturesAndTheirCodes) {
  // Fills the map that the lookups below read, so it has to come first.
  trisk::register_builtin_ops();
  auto& ops = trisk::op_deserializer_map();
  for (std::string sig : {"ResizeBilinear_slice.tcm_special@CB*2.fi*2", "ResizeBilinear_slice_special@cH*2.fi*2",
                          "ResizeBilinear_slice.tcm_special@CH*2.fi*2"}) {
    auto it = ops.find(sig);
    ASSERT_NE(it, ops.end()) << sig;
    // The same code is expected of the general ResizeBilinear_slice signatures, so the code alone
    // doesn't tell the two ops apart.
    EXPECT_EQ(it->second.fn.code, 0x62u) << sig;
  }
}

ops_int_test::OpTensor record_const(Rec const& r) {
  auto t = ops_int_test::tensor("fi", {1, 1, 1, 10}, ops_int_test::bytes_of(words(r)));
  // The graph has to carry the record as constant data and not as a computed input.
  t.constant = true;
  return t;
}

// x2 of a 1 x 2 x 3 x 32 input: the asymmetric rows and columns.
TEST(SpecialInterface, EverySignatureRunsFromASerializedGraph) {
  ops_int_test::OpRunner runner;
  const std::vector<std::pair<std::string, std::string>> sigs = {
      {"ResizeBilinear_slice.tcm_special@CB*2.fi*2", "CB"},
      {"ResizeBilinear_slice_special@cH*2.fi*2", "cH"},
      {"ResizeBilinear_slice.tcm_special@CH*2.fi*2", "CH"},
  };
  for (auto const& [sig, tag] : sigs) {
    SCOPED_TRACE(sig);
    // The tag's last letter gives the element width: H means two bytes per code, which put writes
    // low byte first.
    const bool b16 = tag.back() == 'H';
    std::vector<uint8_t> in_bytes, want;
    auto put = [&](std::vector<uint8_t>& v, uint32_t x) {
      v.push_back(uint8_t(x));
      if (b16) v.push_back(uint8_t(x >> 8));
    };
    // The largest value is (1 x 3 + 2) x 8 + 6 = 46, so the same numbers serve 8 and 16 bits.
    auto val = [](uint32_t h, uint32_t w, uint32_t d) { return (h * 3 + w) * 8 + d % 4 * 2; };
    for (uint32_t h = 0; h < 2; ++h)
      for (uint32_t w = 0; w < 3; ++w)
        for (uint32_t d = 0; d < 32; ++d) put(in_bytes, val(h, w, d));
    // Even values, linear in rows and columns: every phase lands on a code.
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 6; ++x)
        for (uint32_t d = 0; d < 32; ++d) {
          // The second row and column stop at the last ones, 1 and 2, so the final output row and
          // column repeat the edge.
          const uint32_t r0 = y / 2, r1 = std::min(r0 + 1, 1u), c0 = x / 2, c1 = std::min(c0 + 1, 2u);
          const uint32_t a = y % 2 ? (val(r0, c0, d) + val(r1, c0, d)) / 2 : val(r0, c0, d);
          const uint32_t b = y % 2 ? (val(r0, c1, d) + val(r1, c1, d)) / 2 : val(r0, c1, d);
          // Neighbouring rows differ by 24 and columns by 8, so the halvings leave no remainder
          // and the expectation doesn't depend on a rounding rule. At y = 1, x = 1, d = 0: a = (0
          // + 24) / 2 = 12, b = (8 + 32) / 2 = 20, and the result is 16.
          put(want, x % 2 ? (a + b) / 2 : a);
        }
    auto in = ops_int_test::tensor(tag, {1, 2, 3, 32}, in_bytes, 5, 0.5f);
    auto r = runner.run(sig, {in, record_const({4, kHalf, 0}), record_const({6, kHalf, 0})},
                        ops_int_test::out_of(tag, {1, 4, 6, 32}, 5, 0.5f));
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    // The elements are compared once the graph has loaded and run, so a failed run reports its
    // status without a second, misleading mismatch.
    if (r.load == 0 && r.status == 0) {
      EXPECT_EQ(r.elements, want);
    }
  }
}

}  // namespace
}  // namespace resize_bilinear_special_test
