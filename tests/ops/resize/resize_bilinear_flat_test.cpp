// Flat bilinear slices on the flat kernels (the tile path otherwise), and the
// resizes into a window of a graph output or persistent state tensor: only
// the window changes, bad targets give status 10, pack3 from the byte after
// the window's start.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/graph/ops/graph_handle.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/tile_store_window_tensor.h"
#include "ops/common/op_util.h"
#include "kernels/include/conversion_kernels.h"
#include "kernels/include/resize_kernels.h"
#include "ops/resize/resize_bilinear_general.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

template <class T>
int resize_bilinear_slice_flat(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params);
// There is no output tensor among the parameters. The destination is looked up in the graph
// through target_ref, and the window's extent, the expected target extent and the start come in as
// the dims of shape tensors.
template <class T>
int resize_bilinear_output_slice_qu8(T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params,
                                     TensorShape<4> const& window_dims, TensorShape<4> const& target_dims,
                                     TensorShape<4> const& window_start, TensorShape<4> const& target_ref,
                                     Tensor const& ratio, Tensor const& in_zero, Tensor const& out_zero,
                                     Zunt::gX graph);
template <class T>
int resize_bilinear_output_slice_qu16(T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params,
                                      TensorShape<4> const& window_dims, TensorShape<4> const& target_dims,
                                      TensorShape<4> const& window_start, TensorShape<4> const& target_ref,
                                      Tensor const& ratio, Tensor const& in_zero, Tensor const& out_zero,
                                      Zunt::gX graph);
// Same parameter list as the two above, but the three-channel result is written as one packed run
// of bytes, so window_dims does not limit how much is written.
template <class T>
int output_slice_resize_bilinear_flat_pack3(T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params,
                                            TensorShape<4> const& window_dims, TensorShape<4> const& target_dims,
                                            TensorShape<4> const& window_start, TensorShape<4> const& target_ref,
                                            Tensor const& ratio, Tensor const& in_zero, Tensor const& out_zero,
                                            Zunt::gX graph);

// The two tables carry precomputed weights and source positions, and the height record has ten
// words here instead of eight.
template <class T>
int resize_bilinear_general_slice_flat(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params,
                                       Int32Tensor const& h_table, Int32Tensor const& w_table);
// With NON_TCM set, the flat slice body runs on ordinary eight-word records and the tables are not
// read.
template <class T, bool NON_TCM>
int resize_bilinear_general_slice_flat_impl(T& out, T const& in, Int32Tensor const& h_params,
                                            Int32Tensor const& w_params, Int32Tensor const& h_table,
                                            Int32Tensor const& w_table);
template <class T, bool NON_TCM>
int resize_bilinear_general_slice_flat_impl_scratch(T& out, T& scratch, T const& in, Int32Tensor const& h_params,
                                                    Int32Tensor const& w_params, Int32Tensor const& h_table,
                                                    Int32Tensor const& w_table);

namespace resize_bilinear_flat_test {
namespace {

using ops_int_test::at;
using trisk::ops_int::dims_of;

// One axis of a slice: the number of outputs, then scale and offset as signed 32.32 numbers.
struct Rec {
  uint32_t out;
  int64_t scale, offset;
};
// Lays the axis out as the eight-word record: the output count in words 1 and 6, the scale in
// words 2 and 3 and the offset in 4 and 5, low half first. {8, 0.5, -0.25} becomes 0, 8,
// 0x80000000, 0, 0xC0000000, 0xFFFFFFFF, 8, 0.
std::vector<int32_t> words(Rec const& r) {
  const uint64_t s = uint64_t(r.scale), o = uint64_t(r.offset);
  return {0, int32_t(r.out), int32_t(uint32_t(s)), int32_t(uint32_t(s >> 32)), int32_t(uint32_t(o)),
          int32_t(uint32_t(o >> 32)), int32_t(r.out), 0};
}
int64_t fix(double v) { return static_cast<int64_t>(std::llround(v * 4294967296.0)); }
// The high word is the offset rounded down to a whole row: -0.25 gives -1 and 2.75 gives 2. The
// flat kernels take their start row in this form.
int32_t hi(int64_t v) { return int32_t(uint64_t(v) >> 32); }

// One half and one quarter in 32.32.
constexpr int64_t kHalf = 0x80000000LL, kQuarter = 0x40000000LL;

// Sums wrap at 256, and the h * w % 5 term keeps the pattern from being linear in rows and
// columns, so a wrong neighbour or weight is likely to change the result. v8(0, 1, 1, 0) is 37 +
// 19 + 29 = 85.
uint8_t v8(unsigned b, unsigned h, unsigned w, unsigned d) {
  return uint8_t(b * 89 + h * 37 + w * 19 + d * 11 + (h * w % 5) * 29);
}

struct ResizeFlat : ::testing::Test {
  ops_int_test::Tensors ts;
  Int32Tensor& record(Rec const& r) {
    auto& t = ts.make<Int32Tensor>({1, 1, 1, 8});
    const auto w = words(r);
    for (unsigned i = 0; i < 8; ++i) at(t, 0, 0, 0, i) = w[i];
    return t;
  }
  // Elements are written by logical index, so flat and crouton tensors of the same dims hold the
  // same data. For 16-bit types the pattern is multiplied by 211, which still fits: 255 x 211 =
  // 53805.
  template <class T>
  T& filled(std::vector<uint32_t> d, int32_t off = 0, float step = 1.0f) {
    auto& t = ts.make<T>(d, off, step);
    for (unsigned b = 0; b < d[0]; ++b)
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w)
          for (unsigned k = 0; k < d[3]; ++k) at(t, b, h, w, k) = typename T::element_type(v8(b, h, w, k) * (sizeof(typename T::element_type) == 2 ? 211 : 1));
    return t;
  }
  // Reads by logical index in batch, row, column, depth order, so results can be compared whatever
  // layout the tensor has.
  template <class T>
  static auto elements(T& t) {
    std::vector<typename T::element_type> r;
    const auto e = t.get_dims_4d();
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned h = 0; h < e[1]; ++h)
        for (unsigned w = 0; w < e[2]; ++w)
          for (unsigned d = 0; d < e[3]; ++d) r.push_back(at(t, b, h, w, d));
    return r;
  }
};

// Both axes must agree exactly for a flat kernel; else the tile path runs.
TEST_F(ResizeFlat, KernelChoiceOnTheFullRecordValues) {
  enum K { kHpc2, kX4, kTiles };
  struct Case {
    const char* name;
    unsigned H, W;
    Rec h, w;
    K k;
  };
  // 0xC0000000 as a width offset is +0.75, whose low word equals that of -0.25; only the high word
  // tells them apart, so a choice made on low words alone would take the x2 kernel wrongly. Rows
  // may start further down, as 2.75 does in the second case, but columns may not.
  const Case cases[] = {
      {"hpc x2", 4, 5, {8, kHalf, -0x40000000LL}, {10, kHalf, -0x40000000LL}, kHpc2},
      {"hpc x2 slice rows", 8, 5, {6, kHalf, (int64_t(2) << 32) | 0xC0000000LL}, {10, kHalf, -0x40000000LL}, kHpc2},
      {"x4", 3, 4, {12, kQuarter, 0}, {16, kQuarter, 0}, kX4},
      {"x4 of 1x1", 1, 1, {4, kQuarter, 0}, {4, kQuarter, 0}, kX4},
      {"x2 on height only", 4, 5, {8, kHalf, -0x40000000LL}, {5, 0x100000000LL, 0}, kTiles},
      {"width offset -0.25 at column 1", 4, 5, {8, kHalf, -0x40000000LL}, {10, kHalf, 0xC0000000LL}, kTiles},
      {"x4 with a width offset", 3, 4, {12, kQuarter, 0}, {16, kQuarter, int64_t(1) << 32}, kTiles},
      {"x4 asymmetric over half-pixel rows", 3, 4, {12, kQuarter, -0x60000000LL}, {16, kQuarter, 0}, kTiles},
  };
  // The input step is either the output's 1.0, where no requantization is needed, or 0.5, so each
  // choice is checked with and without it.
  for (float step : {1.0f, 0.5f}) {
    for (auto const& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (step == 1.0f ? "" : " requantized"));
      auto& in = filled<QuantUint8Tensor>({2, c.H, c.W, 5}, 3, step);
      auto& out = ts.make<QuantUint8Tensor>({2, c.h.out, c.w.out, 5}, 3, 1.0f);
      auto& twin = ts.make<QuantUint8Tensor>({2, c.h.out, c.w.out, 5}, 3, 1.0f);
      auto& hr = record(c.h);
      auto& wr = record(c.w);
      ASSERT_EQ(resize_bilinear_slice_flat(out, in, hr, wr), 0);
      const auto q = trisk::resize_bilinear::requant_params(3, step, 3, 1.0f);
      auto* t = static_cast<uint8_t*>(twin.raw_data());
      auto const* s = static_cast<uint8_t const*>(in.raw_data());
      const int32_t n = int32_t(2 * c.h.out * c.w.out * 5);
      // The tile path takes the requantization words itself. The flat kernels know nothing of
      // them, so their finished output is requantized in place over all n bytes afterwards.
      if (c.k == kTiles) {
        ASSERT_EQ(resize_bilinear_slice_qu8_impl(twin, in, hr, wr, q.need, q.scale_word, q.offsets_word), 0);
      } else {
        // The kernel receives a start row but no start column, which is why a width offset other
        // than the standard one has to go to the tile path.
        if (c.k == kHpc2) resizebilin_b_hpc_x2_flat(t, s, 2, int32_t(c.h.out), int32_t(c.w.out), int32_t(c.H), int32_t(c.W), 5, hi(c.h.offset));
        else resizebilin_b_x4_flat(t, s, 2, int32_t(c.h.out), int32_t(c.w.out), int32_t(c.H), int32_t(c.W), 5, hi(c.h.offset));
        if (q.need) requantize_flat_u8(t, t, n, q.scale_word, q.offsets_word);
      }
      EXPECT_EQ(elements(out), elements(twin));
      // The byte right after the last element must still hold the canary, so a kernel that writes
      // past the dense output is noticed.
      EXPECT_EQ(static_cast<uint8_t*>(out.raw_data())[n], ops_int_test::kCanary);
    }
  }
}

TEST(ResizeFlatRegistration, TheSignaturesAndTheirCodes) {
  // The map is only complete once registration has run, so this call has to come before the
  // lookups.
  trisk::register_builtin_ops();
  auto& ops = trisk::op_deserializer_map();
  // The code follows the operand list and not the element type: signatures with the same operand
  // counts share one, and the scratch form, with one more tensor, has its own.
  const std::vector<std::pair<std::string, uint32_t>> sigs = {
      {"ResizeBilinear_slice_flat@fB*2.fi*2", 0x62},
      {"ResizeBilinear_slice_flat@FB*2.fi*2", 0x62},
      {"*OutputResizeBilinear_slice@fB.fi*2.s4*4.t*3.", 0xB2},
      {"*OutputResizeBilinear_slice@FB.fi*2.s4*4.t*3.", 0xB2},
      {"*OutputResizeBilinear_slice@cB.fi*2.s4*4.t*3.", 0xB2},
      {"*OutputResizeBilinear_slice@CB.fi*2.s4*4.t*3.", 0xB2},
      {"*OutputResizeBilinear_slice@fH.fi*2.s4*4.t*3.", 0xB2},
      {"*OutputResizeBilinear_slice@FH.fi*2.s4*4.t*3.", 0xB2},
      {"*OutputResizeBilinear_slice@cH.fi*2.s4*4.t*3.", 0xB2},
      {"*OutputResizeBilinear_slice@CH.fi*2.s4*4.t*3.", 0xB2},
      {"*OutputSliceResizeBilinear_flat.pack3@fB.fi*2.s4*4.t*3.", 0xB2},
      {"ResizeBilinear_general_slice_flat@fB*2.fi*4", 0x82},
      {"ResizeBilinear_general_slice_flat@FB*2.fi*4", 0x82},
      {"ResizeBilinear_general_slice_flat_scratch@FB*3.fi*4", 0xA2},
      {"ResizeBilinear_general_slice_flat.non.tcm@fB*2.fi*4", 0x82},
      {"ResizeBilinear_general_slice_flat.non.tcm@FB*2.fi*4", 0x82},
  };
  for (auto const& [sig, code] : sigs) {
    auto it = ops.find(sig);
    ASSERT_NE(it, ops.end()) << sig;
    EXPECT_EQ(it->second.fn.code, code) << sig;
  }
}

// ---- into graph outputs and state tensors ----

TEST(TileStoreWindowTensor, AWindowOfADenseDestination) {
  ops_int_test::Tensors ts;
  auto& target = ts.make<QuantUint16Tensor>({2, 5, 6, 3}, 11, 0.5f);
  // The window covers 2 rows, 4 columns and 2 channels of batch 1, beginning at row 3, column 1,
  // channel 1. Its indices are relative to that start.
  const uint32_t full[4] = {2, 5, 6, 3}, win[4] = {1, 2, 4, 2}, start[4] = {1, 3, 1, 1};
  auto* base = static_cast<uint8_t*>(target.raw_data());
  tileExt::TileStoreWindowTensor<2> t(target, tileExt::TileStoreWindow<2, 4>::dense(base, full, win, start));
  EXPECT_EQ(t.rank(), 4u);
  EXPECT_EQ(dims_of(t), (trisk::ops_int::dims4{1, 2, 4, 2}));
  const unsigned other[4] = {7, 7, 7, 7};
  // set_dims reports success, yet the extent stays the window's, as the next check shows: the view
  // cannot be resized by an op that sets its output dims.
  EXPECT_TRUE(t.set_dims(other));
  EXPECT_EQ(dims_of(t), (trisk::ops_int::dims4{1, 2, 4, 2}));
  EXPECT_EQ(t.total_storage_elements(), 16u);
  trisk::InterfaceRef ref{};
  // Window index (0, 1, 3, 1) plus start (1, 3, 1, 1) is target element (1, 4, 4, 2).
  long idx[4] = {0, 1, 3, 1};
  EXPECT_EQ(t.element_addr(4, idx, &ref), static_cast<void*>(&at(target, 1, 4, 4, 2)));
  // The interface returned with the address converts with step 0.5 and zero point 11, so 2.0 is
  // stored as 2.0 / 0.5 + 11 = 15.
  ref.write_float(t.element_addr(4, idx, &ref), 2.0f);
  EXPECT_EQ(at(target, 1, 4, 4, 2), 15);  // the target's quantization
  // Bounds are those of the window. Column -1 would land on column 0 of the target, which exists,
  // and still gets no address.
  long past[4] = {0, 2, 0, 0}, below[4] = {0, 0, -1, 0};
  EXPECT_EQ(t.element_addr(4, past, nullptr), nullptr);
  EXPECT_EQ(t.element_addr(4, below, nullptr), nullptr);
  alignas(128) uint8_t buf[2048];
  // The caller's buffer comes back as the result of the tile read, while comparing the view with
  // another tensor throws.
  EXPECT_EQ(t.read_tile(8, buf, 0, 0, 0, 0), buf);
  EXPECT_THROW(t.compare_sametype(&t), FakeTensor_badmethod);
}



// Adds record, scalar and data helpers to the graph fixture, whose graph, outputs, shapes and
// target selectors the tests use directly.
struct ResizeFused : io_test::IoTest {
  ops_int_test::Tensors ts;
  // Each buffer sits behind its own pointer because bytes() hands out references to the vectors.
  // Held by value, they would move when the list grows and leave those references dangling.
  std::vector<std::unique_ptr<std::vector<uint8_t>>> bufs;

  // Adds 256 bytes with the same fill behind the n requested ones. Tests compare complete vectors,
  // so a write just past the tensor shows up.
  std::vector<uint8_t>& bytes(size_t n, uint8_t fill) {
    bufs.push_back(std::make_unique<std::vector<uint8_t>>(n + 256, fill));
    return *bufs.back();
  }
  Int32Tensor& record(Rec const& r) {
    auto& t = ts.make<Int32Tensor>({1, 1, 1, 8});
    const auto w = words(r);
    for (unsigned i = 0; i < 8; ++i) at(t, 0, 0, 0, i) = w[i];
    return t;
  }
  Tensor& scalar(float v) {
    auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    at(t, 0, 0, 0, 0) = v;
    return t;
  }
  template <class T>
  T& filled(std::vector<uint32_t> d, int32_t off = 0, float step = 1.0f) {
    auto& t = ts.make<T>(d, off, step);
    for (unsigned b = 0; b < d[0]; ++b)
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w)
          for (unsigned k = 0; k < d[3]; ++k)
            at(t, b, h, w, k) =
                typename T::element_type(v8(b, h, w, k) * (sizeof(typename T::element_type) == 2 ? 211 : 1));
    return t;
  }
  Zunt::gX gx() { return Zunt::gX(g.get()); }
};

// The window's bytes of `result` (window dims) placed into a copy of `base`.
template <class E>
std::vector<uint8_t> placed(std::vector<uint8_t> base, std::vector<E> const& result, std::vector<uint32_t> const& tdims,
                            std::vector<uint32_t> const& wdims, std::vector<uint32_t> const& start) {
  // The result is dense and read in sequence, while the destination index is worked out in the
  // target's dims. For a target of 2 x 11 x 15 x 40 and start (0, 3, 4, 0) the first element goes
  // to (3 x 15 + 4) x 40 = 1960, which is byte 1960 for 8-bit and 3920 for 16-bit data.
  size_t i = 0;
  for (uint32_t b = 0; b < wdims[0]; ++b)
    for (uint32_t h = 0; h < wdims[1]; ++h)
      for (uint32_t w = 0; w < wdims[2]; ++w)
        for (uint32_t d = 0; d < wdims[3]; ++d, ++i) {
          const size_t at = (((size_t(start[0] + b) * tdims[1] + start[1] + h) * tdims[2] + start[2] + w) * tdims[3] +
                             start[3] + d) * sizeof(E);
          std::memcpy(&base[at], &result[i], sizeof(E));
        }
  return base;
}

// Runs one fused resize into the second of two graph outputs, then compares both buffers byte for
// byte with what the tile path gives for a tensor of the window's size.
template <class T, class Target>
void into_target(ResizeFused& f, bool state, float ratio, int32_t in_zero, int32_t out_zero) {
  using E = typename T::element_type;
  constexpr bool b8 = sizeof(E) == 1;
  // The window takes rows 3 to 8 and columns 4 to 12 with full batch and depth, so it leaves
  // untouched data on all four sides.
  const std::vector<uint32_t> tdims = {2, 11, 15, 40}, wdims = {2, 6, 9, 40}, start = {0, 3, 4, 0};
  const size_t nbytes = size_t(2) * 11 * 15 * 40 * sizeof(E);
  // The helper runs several times on one graph; outputs of an earlier run would shift the indices
  // used below.
  f.g->outputs.clear();
  auto& other = f.bytes(nbytes, 0x11);
  auto& buf = f.bytes(nbytes, 0xEE);
  const std::vector<uint8_t> before = buf;
  auto& target = f.make<Target>(tdims, buf.data(), 9, 0.25f);
  // The order matters: the untouched output is number 0 and the target number 1. With one
  // persistent state tensor the last output becomes state tensor 0, so the selector below is (1,
  // 0) for state and (0, 1) for a plain output, both naming the same buffer.
  f.add_output(&f.make<Target>(tdims, other.data(), 9, 0.25f));
  f.add_output(&target);
  f.g->persistent_state_count = state ? 1 : 0;
  auto& in = f.filled<T>({2, 3, 5, 40}, in_zero, 1.0f);
  // Rows use scale 0.5 from -0.25 and columns 5 / 9 from 0, so the two axes differ and a swap of
  // the records would change the result.
  const Rec h = {6, fix(0.5), -(int64_t(1) << 30)}, w = {9, fix(5.0 / 9), 0};
  auto& hr = f.record(h);
  auto& wr = f.record(w);
  auto& ref = f.sel(state ? 1 : 0, state ? 0 : 1);
  int status;
  if constexpr (b8)
    status = resize_bilinear_output_slice_qu8(in, hr, wr, f.shape(2, 6, 9, 40), f.shape(2, 11, 15, 40),
                                              f.shape(0, 3, 4, 0), ref, f.scalar(ratio), f.scalar(float(in_zero)),
                                              f.scalar(float(out_zero)), f.gx());
  else
    status = resize_bilinear_output_slice_qu16(in, hr, wr, f.shape(2, 6, 9, 40), f.shape(2, 11, 15, 40),
                                               f.shape(0, 3, 4, 0), ref, f.scalar(ratio), f.scalar(float(in_zero)),
                                               f.scalar(float(out_zero)), f.gx());
  ASSERT_EQ(status, 0);
  // The tile path into an output of the window's extent, same words.
  auto& twin = f.ts.make<T>(wdims, 9, 0.25f);
  // Requantization is left out only when the zero points are equal and the ratio is within 0.005
  // of 1. It follows from the scalars passed to the op, not from the step and zero point of the
  // target tensor.
  const bool need = !(in_zero == out_zero && ratio > 0.995f && ratio < 1.005f);
  // The offsets word has the output zero point in its upper half and the input zero point in the
  // lower: in 4 and out 9 give 0x00090004.
  const uint32_t sw = trisk::resize_bilinear::scale_word(ratio),
                 ow = uint32_t(out_zero & 0xFFFF) << 16 | uint32_t(in_zero & 0xFFFF);
  if constexpr (b8) ASSERT_EQ(resize_bilinear_slice_qu8_impl(twin, in, hr, wr, need, sw, ow), 0);
  else ASSERT_EQ(resize_bilinear_slice_qu16_impl(twin, in, hr, wr, need, sw, ow), 0);
  std::vector<E> result;
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned y = 0; y < 6; ++y)
      for (unsigned x = 0; x < 9; ++x)
        for (unsigned d = 0; d < 40; ++d) result.push_back(at(twin, b, y, x, d));
  // The complete buffer is compared, the 256 bytes behind the tensor included, so both a misplaced
  // window and an overrun fail.
  EXPECT_EQ(buf, placed(before, result, tdims, wdims, start));
  EXPECT_EQ(other, std::vector<uint8_t>(nbytes + 256, 0x11));
}

TEST_F(ResizeFused, IntoAGraphOutputOrAStateTensorOnlyTheWindowChanges) {
  // Each layout is run both ways, and the list mixes ratio 1 with equal zero points, where values
  // are kept, with ratios 0.75 and 1.5, where they are requantized.
  for (bool state : {false, true}) {
    SCOPED_TRACE(state ? "state tensor" : "graph output");
    into_target<QuantUint8Tensor, QuantUint8Tensor>(*this, state, 1.0f, 4, 4);
    into_target<QUint8CroutonTensor, QuantUint8Tensor>(*this, state, 1.0f, 4, 4);
    into_target<QUint8CroutonTensor_TCM, QuantUint8Tensor>(*this, state, 0.75f, 4, 9);
    into_target<QuantUint16Tensor, QuantUint16Tensor>(*this, state, 1.0f, 300, 300);
    into_target<QUint16CroutonTensor, QuantUint16Tensor>(*this, state, 1.5f, 300, 100);
    g->outputs.clear();
  }
}

// Bad targets: status 10 and nothing written anywhere.
TEST_F(ResizeFused, BadTargetsGiveStatusTen) {
  struct Case {
    const char* name;
    uint32_t kind, index;
    std::vector<uint32_t> tdims, wdims, start;
    const char* line;
  };
  // Start 0xFFFFFFFF plus 6 rows wraps to 5 in 32 bits and would seem to fit into 8 rows, so it
  // must be refused by a check that does not wrap. In the last case the window would fit, but the
  // 9 rows stated for the target do not match its 8.
  const Case cases[] = {
      {"output 3 of 3", 0, 3, {1, 8, 8, 32}, {1, 6, 9, 32}, {0, 0, 0, 0}, "graph.h:1477::ERROR:Graph does not have 4 outputs"},
      {"state tensor 1 of 1", 1, 1, {1, 8, 8, 32}, {1, 6, 9, 32}, {0, 0, 0, 0}, "Bad index 1 for graph persistent state tensor"},
      {"window past the width", 0, 0, {1, 8, 12, 32}, {1, 6, 9, 32}, {0, 0, 4, 0}, "does not hold the window"},
      {"window past the depth", 0, 0, {1, 8, 12, 32}, {1, 6, 9, 32}, {0, 0, 0, 1}, "does not hold the window"},
      {"start near 2^32", 0, 0, {1, 8, 12, 32}, {1, 6, 9, 32}, {0, 0xFFFFFFFFu, 0, 0}, "does not hold the window"},
      {"target dims not the target's", 0, 0, {1, 9, 12, 32}, {1, 6, 9, 32}, {0, 0, 0, 0}, "does not hold the window"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    g->outputs.clear();
    // All three buffers are kept for checking, since a refused call must not write to some other
    // output either.
    std::vector<std::vector<uint8_t>*> all;
    for (int i = 0; i < 3; ++i) {
      auto& b = bytes(8 * 12 * 32, 0xEE);
      all.push_back(&b);
      add_output(&make<QuantUint8Tensor>({1, 8, 12, 32}, b.data()));
    }
    // The third output now also serves as state tensor 0, so state index 1 is the first one out of
    // range.
    g->persistent_state_count = 1;
    auto& in = filled<QUint8CroutonTensor>({1, 3, 5, 32});
    zp_test::LogCapture log(1);
    const int s = resize_bilinear_output_slice_qu8(
        in, record({6, fix(0.5), 0}), record({9, fix(5.0 / 9), 0}), shape(c.wdims[0], c.wdims[1], c.wdims[2], c.wdims[3]),
        shape(c.tdims[0], c.tdims[1], c.tdims[2], c.tdims[3]), shape(c.start[0], c.start[1], c.start[2], c.start[3]),
        sel(c.kind, c.index), scalar(1.0f), scalar(0), scalar(0), gx());
    EXPECT_EQ(s, 10);
    EXPECT_TRUE(log.contains(c.line));
    for (auto* b : all) EXPECT_EQ(*b, std::vector<uint8_t>(8 * 12 * 32 + 256, 0xEE));
  }
}

// Three channels x4 from the byte after the window's start.
TEST_F(ResizeFused, PackedThreeChannelsLandOneByteAfterTheWindowStart) {
  struct Case {
    uint32_t start;
    float ratio;
    int status;
  };
  // The window's own extent (1 x 1 x 1 x 300) does not bound the bytes written.
  const Case cases[] = {{5, 1.0f, 0}, {0, 1.0f, 0}, {111, 0.8f, 0}, {112, 1.0f, 10}, {0xFFFFFFFFu, 1.0f, 10}};
  // The op writes 8 x 12 x 3 = 288 bytes from start + 1. Start 111 ends exactly at 112 + 288 = 400
  // and fits; 112 would need 401. Start 0xFFFFFFFF plus 1 wraps to 0 in 32 bits and has to be
  // refused all the same.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.start);
    g->outputs.clear();
    auto& buf = bytes(400, 0xEE);
    add_output(&make<QuantUint8Tensor>({1, 1, 1, 400}, buf.data()));
    auto& in = filled<QuantUint8Tensor>({1, 2, 3, 3});
    const Rec h = {8, kQuarter, 0}, w = {12, kQuarter, 0};
    zp_test::LogCapture quiet(0);
    const int s = output_slice_resize_bilinear_flat_pack3(in, record(h), record(w), shape(1, 1, 1, 300),
                                                          shape(1, 1, 1, 400), shape(0, 0, 0, c.start), sel(0, 0),
                                                          scalar(c.ratio), scalar(2), scalar(2), gx());
    EXPECT_EQ(s, c.status);
    std::vector<uint8_t> want(400 + 256, 0xEE);
    if (c.status == 0) {
      // The expected bytes come from the kernel itself, run on a separate buffer at the shifted
      // position, so this test is about placement and requantization rather than interpolation.
      resizebilin_b_x4_flat_pack3(want.data() + c.start + 1, static_cast<uint8_t const*>(in.raw_data()), 1, 8, 12, 2,
                                  3, 3, 0);
      // Both zero points are 2 here, so a ratio of 1 leaves the bytes as they are and only the 0.8
      // case needs this pass.
      if (c.ratio != 1.0f)
        requantize_flat_u8(want.data() + c.start + 1, want.data() + c.start + 1, 288,
                           trisk::resize_bilinear::scale_word(c.ratio), 2u << 16 | 2u);
    }
    EXPECT_EQ(buf, want);
  }
}

// ---- the table-driven path ----

// The tables as the graph preparer would write them for positions
// offset + i x scale: Q15 weights of the next row or column in half 0, the
// row entry (local row - word 5 + word 7) or the column's byte offset in
// half 1. Height words: 5 = 1, 7 = 3, 8 = `first`, 9 = the last local row + 3.
struct GatherTables {
  // The first three go to the op. Each table is two rows of words, two 16-bit entries to a word,
  // with the weights in the first row and the positions in the second.
  std::vector<int32_t> h_record, h_table, w_table;
  std::vector<uint32_t> rows, row_w, cols, col_w;  // the model's view
};
GatherTables gather_tables(uint32_t ih, uint32_t iw, uint32_t oh, uint32_t ow, uint32_t depth, double hs, double ho,
                           double ws, double wo, uint32_t first) {
  GatherTables t;
  // Turns a position into a source index and the Q15 weight of the next one: 1.75 gives index 1
  // and weight 24576. Positions below 0 are moved to 0.
  auto tap = [](double p, uint32_t size, uint32_t& i, uint32_t& w) {
    if (p < 0) p = 0;
    i = uint32_t(std::floor(p));
    w = uint32_t(std::lround((p - i) * 32768.0));
    // A fraction that rounds up to a full 32768 becomes the next index with weight 0. This has to
    // come before the clamp, because the carry can step past the last index.
    if (w == 32768) ++i, w = 0;
    if (i >= size - 1) i = size - 1, w = 0;
  };
  // Entry counts round up to whole words: with first = 3 and 10 rows there are 13 entries, so kh
  // is 7 words and the last half stays unused. The `first` slots at the front are zero and must
  // not be read as rows of the slice.
  const uint32_t kh = (first + oh + 1) / 2, kw = (ow + 1) / 2;
  std::vector<uint16_t> hh(4 * kh, 0), wh(4 * kw, 0);
  for (uint32_t y = 0; y < oh; ++y) {
    uint32_t i, w;
    tap(ho + y * hs, ih, i, w);
    hh[first + y] = uint16_t(w);
    // Stores the row as i + 2, so row 0 is entry 2 and, for 5 input rows, the last one is 6. The
    // record's word 9 is one higher, 7 in that case.
    hh[2 * kh + first + y] = uint16_t(i - 1 + 3);
    t.rows.push_back(i), t.row_w.push_back(w);
  }
  for (uint32_t x = 0; x < ow; ++x) {
    uint32_t i, w;
    tap(wo + x * ws, iw, i, w);
    wh[x] = uint16_t(w);
    // A column is stored as its byte offset within a source row, so column 6 at depth 8 is 48. It
    // has to fit in 16 bits.
    wh[2 * kw + x] = uint16_t(i * depth);
    t.cols.push_back(i), t.col_w.push_back(w);
  }
  t.h_table.resize(2 * kh), t.w_table.resize(2 * kw);
  // Four times kh halves are 8 x kh bytes, exactly the 2 x kh words of the table. The first of two
  // entries ends up in the low half of its word.
  std::memcpy(t.h_table.data(), hh.data(), 8 * kh);
  std::memcpy(t.w_table.data(), wh.data(), 8 * kw);
  t.h_record = {0, int32_t(oh), 0, 0, 0, 1, 0, 3, int32_t(first), int32_t(ih - 1 + 3)};
  return t;
}

std::vector<uint8_t> gather_model(GatherTables const& t, uint8_t const* in, uint32_t B, uint32_t ih, uint32_t iw,
                                  uint32_t D) {
  // Both passes are kept as integers and rounded once, halves up: weights of 15 bits twice give 30
  // fraction bits. Pixels 10 and 20 at column weight 0x4000 and row weight 0 make top 491520, and
  // 491520 x 32768 >> 30 is 15.
  std::vector<uint8_t> r;
  for (uint32_t b = 0; b < B; ++b)
    for (size_t y = 0; y < t.rows.size(); ++y)
      for (size_t x = 0; x < t.cols.size(); ++x)
        for (uint32_t d = 0; d < D; ++d) {
          // Pixels are widened to 64 bits because a full-scale product, 255 x 2^30, does not fit
          // in 32.
          auto p = [&](uint32_t h, uint32_t w) { return uint64_t(in[((b * ih + h) * iw + w) * D + d]); };
          // At the last row or column the second neighbour is the first one again, so nothing past
          // the input is read.
          const uint32_t r0 = t.rows[y], r1 = r0 + 1 < ih ? r0 + 1 : r0, c0 = t.cols[x], c1 = c0 + 1 < iw ? c0 + 1 : c0;
          const uint64_t wc = t.col_w[x], wr = t.row_w[y];
          const uint64_t top = p(r0, c0) * (0x8000 - wc) + p(r0, c1) * wc;
          const uint64_t bot = p(r1, c0) * (0x8000 - wc) + p(r1, c1) * wc;
          r.push_back(uint8_t(std::min<uint64_t>((top * (0x8000 - wr) + bot * wr + (1u << 29)) >> 30, 255)));
        }
  return r;
}

struct ResizeGather : ResizeFlat {
  // The words are split evenly over `rows`, so their number must be a multiple of it. table() uses
  // two rows, one for weights and one for positions.
  Int32Tensor& words_tensor(std::vector<int32_t> const& w, uint32_t rows = 1) {
    auto& t = ts.make<Int32Tensor>({1, 1, rows, uint32_t(w.size()) / rows});
    std::memcpy(t.raw_data(), w.data(), 4 * w.size());
    return t;
  }
  Int32Tensor& table(std::vector<int32_t> const& w) { return words_tensor(w, 2); }
};

TEST_F(ResizeGather, PlainAndScratchFormsEqualTheTableModelAndStayNearTheFloatPath) {
  struct Case {
    const char* name;
    uint32_t B, ih, iw, oh, ow, D;
    double hs, ho, ws, wo;
  };
  const Case cases[] = {
      {"x2 half-pixel", 2, 5, 7, 10, 14, 8, 0.5, -0.25, 0.5, -0.25},
      {"3 to 7", 2, 3, 3, 7, 7, 3, 3.0 / 7, 0, 3.0 / 7, 0},
      {"7 to 3", 2, 7, 7, 12, 3, 5, 7.0 / 12, 0, 7.0 / 3, 0},
  };
  for (auto const& c : cases) {
    for (bool scratch : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (scratch ? " scratch" : " plain"));
      auto& in = filled<QuantUint8Tensor_TCM>({c.B, c.ih, c.iw, c.D}, 2, 0.5f);
      auto& out = ts.make<QuantUint8Tensor_TCM>({c.B, c.oh, c.ow, c.D}, 2, 0.5f);
      // The tables begin with three unused entries, so a kernel that ignored the record's
      // first-entry word would read zeros for its first rows.
      const auto t = gather_tables(c.ih, c.iw, c.oh, c.ow, c.D, c.hs, c.ho, c.ws, c.wo, 3);
      auto& hr = words_tensor(t.h_record);
      auto& wr = record({c.ow, fix(c.ws), fix(c.wo)});
      auto& htab = table(t.h_table);
      auto& wtab = table(t.w_table);
      zp_test::LogCapture quiet(0);
      if (scratch) {
        // The work area holds four output rows. The scratch form gets it as a tensor of its own,
        // next to the real output.
        auto& work = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 4 * c.ow * c.D});
        const int s = resize_bilinear_general_slice_flat_impl_scratch<QuantUint8Tensor_TCM, false>(out, work, in, hr,
                                                                                                  wr, htab, wtab);
        ASSERT_EQ(s, 0);
      } else {
        ASSERT_EQ(resize_bilinear_general_slice_flat(out, in, hr, wr, htab, wtab), 0);
      }
      const auto want = gather_model(t, static_cast<uint8_t const*>(in.raw_data()), c.B, c.ih, c.iw, c.D);
      const auto got = elements(out);
      EXPECT_EQ(got, want);
      // Within one code of the float path (batch 0).
      auto& gen = ts.make<QuantUint8Tensor_TCM>({1, c.oh, c.ow, c.D}, 2, 0.5f);
      // The float path is run for a single batch, so only the first third of the check applies to
      // it: the loop below is bounded by g0 and covers batch 0.
      const int32_t batch[8] = {1, 1, 0, 0, 0, 0, 1, 0};
      const Rec h = {c.oh, fix(c.hs), fix(c.ho)}, w = {c.ow, fix(c.ws), fix(c.wo)};
      const auto hw = words(h), ww = words(w);
      ASSERT_EQ(resize_bilinear_general(gen, in, batch, hw.data(), ww.data()), 0);
      const auto g0 = elements(gen);
      // The tables round weights to 1 / 32768 while the other path computes with its own weights,
      // so results close to a rounding border may land on neighbouring codes.
      for (size_t i = 0; i < g0.size(); ++i) ASSERT_LE(std::abs(int(got[i]) - int(g0[i])), 1) << i;
    }
  }
}

TEST_F(ResizeGather, RequantizesTheWholeOutputAndTheNonVtcmFormRunsTheFlatBody) {
  auto& in = filled<QuantUint8Tensor>({2, 5, 7, 8}, 2, 0.5f);
  auto& out = ts.make<QuantUint8Tensor>({2, 10, 14, 8}, 7, 1.0f);
  // Here the tables start at entry 0, the other case of the first-entry word.
  const auto t = gather_tables(5, 7, 10, 14, 8, 0.5, -0.25, 0.5, -0.25, 0);
  auto& hr = words_tensor(t.h_record);
  auto& wr = record({14, kHalf, -0x40000000LL});
  ASSERT_EQ(resize_bilinear_general_slice_flat(out, in, hr, wr, table(t.h_table), table(t.w_table)), 0);
  const auto q = trisk::resize_bilinear::requant_params(2, 0.5f, 7, 1.0f);
  // The kernel's result is modelled first and then requantized as a whole, both batches in one
  // call, from step 0.5 and zero point 2 to step 1 and zero point 7.
  auto want = gather_model(t, static_cast<uint8_t const*>(in.raw_data()), 2, 5, 7, 8);
  requantize_flat_u8(want.data(), want.data(), int32_t(want.size()), q.scale_word, q.offsets_word);
  EXPECT_EQ(elements(out), want);
  // .non.tcm: the flat slice body on the records, the tables unread.
  auto& hrec = record({10, kHalf, -0x40000000LL});
  auto& a = ts.make<QuantUint8Tensor>({2, 10, 14, 8}, 7, 1.0f);
  auto& b = ts.make<QuantUint8Tensor>({2, 10, 14, 8}, 7, 1.0f);
  // A single word is far too small for either table, which is fine only because this form does not
  // read them.
  auto& empty = ts.make<Int32Tensor>({1, 1, 1, 1});
  ASSERT_EQ((resize_bilinear_general_slice_flat_impl<QuantUint8Tensor, true>(a, in, hrec, wr, empty, empty)), 0);
  ASSERT_EQ(resize_bilinear_slice_flat(b, in, hrec, wr), 0);
  EXPECT_EQ(elements(a), elements(b));
}

// Entries past what the tensors hold, or a work area past the storage: the
// line, 255, nothing written.
TEST_F(ResizeGather, EntriesAndWorkAreasPastTheTensorsAreRefused) {
  struct Case {
    const char* name;
    // Changes one value in an otherwise valid set of tables, so the expected line can be traced to
    // that value.
    std::function<void(GatherTables&)> spoil;
    uint32_t oh, B;
    const char* line;
  };
  // Valid row entries run from 2 to 6 here, so 40 and 0 fall outside; 0x8001 is just above a
  // weight of one. Column offsets must be multiples of 8 up to 48: 56 is one column too far and 3
  // lies inside a pixel. Shifting the first entry to 2 asks for 12 entries where the table holds
  // 10.
  const Case cases[] = {
      {"row entry past the last row", [](GatherTables& t) { t.h_table[t.h_table.size() / 2 + 2] = 40; }, 10, 2,
       "row entry outside the input"},
      {"row entry below the first", [](GatherTables& t) { t.h_table[t.h_table.size() / 2 + 1] = 0; }, 10, 2,
       "row entry outside the input"},
      {"row weight above one", [](GatherTables& t) { t.h_table[1] = 0x8001; }, 10, 2, "row entry outside the input"},
      {"column past the row", [](GatherTables& t) { t.w_table[t.w_table.size() / 2 + 3] = 7 * 8 << 16; }, 10, 2,
       "column entry outside a source row"},
      {"column off the pixel grid", [](GatherTables& t) { t.w_table[t.w_table.size() / 2] = 3; }, 10, 2,
       "column entry outside a source row"},
      {"first entry past the table", [](GatherTables& t) { t.h_record[8] = 2; }, 10, 2,
       "tables hold fewer entries than the slice"},
      {"last row past the input", [](GatherTables& t) { t.h_record[9] = 8; }, 10, 2, "last row outside the input"},
      {"work area past the output", [](GatherTables&) {}, 4, 1, "work area too small"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case needs its own size: one batch of 4 rows is 448 bytes, as much as the four-row
    // work area alone, so the part of the output set aside for it is too small. The others use two
    // batches of 10 rows, where it fits.
    auto& in = filled<QuantUint8Tensor_TCM>({c.B, 5, 7, 8});
    auto& out = ts.make<QuantUint8Tensor_TCM>({c.B, c.oh, 14, 8});
    const uint32_t n = c.B * c.oh * 14 * 8;
    // The output is filled with a known byte first, so the final comparison proves that a refused
    // call wrote nothing.
    std::memset(out.raw_data(), 0x3C, n);
    // The scale follows the output height, which keeps the unspoiled rows inside the input for
    // both 10 and 4 rows.
    auto t = gather_tables(5, 7, c.oh, 14, 8, 5.0 / c.oh, 0, 0.5, 0, 0);
    c.spoil(t);
    zp_test::LogCapture log(1);
    EXPECT_EQ(resize_bilinear_general_slice_flat(out, in, words_tensor(t.h_record), record({14, kHalf, 0}),
                                                 table(t.h_table), table(t.w_table)),
              255);
    EXPECT_TRUE(log.contains(c.line));
    auto const* o = static_cast<uint8_t const*>(out.raw_data());
    EXPECT_EQ(std::vector<uint8_t>(o, o + n), std::vector<uint8_t>(n, 0x3C));
  }
}

}  // namespace
}  // namespace resize_bilinear_flat_test

// ---- from serialized graphs ----

namespace resize_bilinear_flat_test {
namespace {

// Records and tables are marked constant, and `rows` is 2 for tables and 1 for records, as in
// words_tensor.
ops_int_test::OpTensor const_words(std::vector<int32_t> const& w, uint32_t rows = 1) {
  auto t = ops_int_test::tensor("fi", {1, 1, rows, uint32_t(w.size()) / rows}, ops_int_test::bytes_of(w));
  t.constant = true;
  return t;
}
// A shape carries its values in its dims, so there are no elements to set.
ops_int_test::OpTensor const_shape(std::vector<uint32_t> d) {
  ops_int_test::OpTensor t;
  t.tag = "s4";
  t.dims = std::move(d);
  t.constant = true;
  return t;
}
ops_int_test::OpTensor const_scalar(float v) {
  ops_int_test::OpTensor t;
  t.tag = "nf";
  t.dims = {1, 1, 1, 1};
  t.elements = ops_int_test::bytes_of(std::vector<float>{v});
  t.constant = true;
  return t;
}

TEST(ResizeFlatInterface, FlatAndTableSignaturesRunFromASerializedGraph) {
  ops_int_test::OpRunner runner;
  std::vector<uint8_t> in_bytes;
  for (uint32_t h = 0; h < 5; ++h)
    for (uint32_t w = 0; w < 7; ++w)
      for (uint32_t d = 0; d < 8; ++d) in_bytes.push_back(v8(0, h, w, d));
  // Both expectations describe the same x2 half-pixel resize, but one comes from the table
  // arithmetic and one from the flat kernel. Each signature is tied to the path it must run.
  const auto t = gather_tables(5, 7, 10, 14, 8, 0.5, -0.25, 0.5, -0.25, 0);
  const auto table_want = gather_model(t, in_bytes.data(), 1, 5, 7, 8);
  std::vector<uint8_t> flat_want(10 * 14 * 8);
  // The final -1 is the start row, the high word of offset -0.25.
  resizebilin_b_hpc_x2_flat(flat_want.data(), in_bytes.data(), 1, 10, 14, 5, 7, 8, -1);
  const Rec h = {10, kHalf, -0x40000000LL}, w = {14, kHalf, -0x40000000LL};
  // tables adds the two table operands and scratch a second output. want points at one of the two
  // vectors above, which must outlive the list.
  struct Sig {
    std::string sig, tag;
    bool tables, scratch;
    std::vector<uint8_t> const* want;
  };
  const std::vector<Sig> sigs = {
      {"ResizeBilinear_slice_flat@fB*2.fi*2", "fB", false, false, &flat_want},
      {"ResizeBilinear_slice_flat@FB*2.fi*2", "FB", false, false, &flat_want},
      {"ResizeBilinear_general_slice_flat@fB*2.fi*4", "fB", true, false, &table_want},
      {"ResizeBilinear_general_slice_flat@FB*2.fi*4", "FB", true, false, &table_want},
      {"ResizeBilinear_general_slice_flat_scratch@FB*3.fi*4", "FB", true, true, &table_want},
      {"ResizeBilinear_general_slice_flat.non.tcm@fB*2.fi*4", "fB", true, false, &flat_want},
      {"ResizeBilinear_general_slice_flat.non.tcm@FB*2.fi*4", "FB", true, false, &flat_want},
  };
  for (auto const& s : sigs) {
    SCOPED_TRACE(s.sig);
    // The .non.tcm forms take table operands but expect the flat result, and they need the
    // eight-word height record. Only the other table forms get the ten-word one.
    const bool non_tcm = s.sig.find("non.tcm") != std::string::npos;
    std::vector<ops_int_test::OpTensor> ins = {ops_int_test::tensor(s.tag, {1, 5, 7, 8}, in_bytes)};
    if (s.tables && !non_tcm) {
      ins.push_back(const_words(t.h_record));
    } else {
      ins.push_back(const_words(words(h)));
    }
    ins.push_back(const_words(words(w)));
    if (s.tables) {
      ins.push_back(const_words(t.h_table, 2));
      ins.push_back(const_words(t.w_table, 2));
    }
    // The plain table form keeps its work area in the output's lower half.
    std::vector<ops_int_test::OpTensor> outs = {ops_int_test::out_of(s.tag, {1, 10, 14, 8})};
    // Four rows of 14 columns at depth 8, the same work area as in the direct calls.
    if (s.scratch) outs.push_back(ops_int_test::out_of("FB", {1, 1, 1, 4 * 14 * 8}));
    auto r = runner.run(s.sig, ins, outs, 0);
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    // Elements are compared only after a clean load and run, so a signature that fails to load is
    // reported once, without a misleading data mismatch.
    if (r.load == 0 && r.status == 0) {
      EXPECT_EQ(r.elements, *s.want);
    }
  }
}

// The fused ops from a graph: a one-element window into graph output 0 runs;
// output 1 of 1 and a window past the output give status 10.
TEST(ResizeFusedInterface, EverySignatureRunsFromASerializedGraph) {
  ops_int_test::OpRunner runner;
  const std::vector<std::pair<std::string, std::string>> sigs = {
      {"*OutputResizeBilinear_slice@fB.fi*2.s4*4.t*3.", "fB"}, {"*OutputResizeBilinear_slice@FB.fi*2.s4*4.t*3.", "FB"},
      {"*OutputResizeBilinear_slice@cB.fi*2.s4*4.t*3.", "cB"}, {"*OutputResizeBilinear_slice@CB.fi*2.s4*4.t*3.", "CB"},
      {"*OutputResizeBilinear_slice@fH.fi*2.s4*4.t*3.", "fH"}, {"*OutputResizeBilinear_slice@FH.fi*2.s4*4.t*3.", "FH"},
      {"*OutputResizeBilinear_slice@cH.fi*2.s4*4.t*3.", "cH"}, {"*OutputResizeBilinear_slice@CH.fi*2.s4*4.t*3.", "CH"},
      {"*OutputSliceResizeBilinear_flat.pack3@fB.fi*2.s4*4.t*3.", "fB"},
  };
  for (auto const& [sig, tag] : sigs) {
    // The graph output is one byte: the 16-bit ops fit no window in it.
    const bool b16 = tag.back() == 'H';
    // These ops begin one byte after the window's start, so their expected status differs from the
    // other 8-bit signatures even for a window that fits.
    const bool pack3 = sig.find("pack3") != std::string::npos;
    struct Case {
      uint32_t index;
      std::vector<uint32_t> start;
      int status;
      // Text the log must contain, or null for the run that is expected to succeed.
      const char* line;
    };
    // pack3 writes from the byte after the start: a one-byte output has no room.
    const std::vector<Case> cases = {
        {0, {0, 0, 0, 0}, pack3 || b16 ? 10 : 0, pack3 || b16 ? "does not hold the window" : nullptr},
        {1, {0, 0, 0, 0}, 10, "Graph does not have 2 outputs"},
        {0, {0, 0, 1, 0}, 10, "does not hold the window"},
    };
    // The accepted case and the refused ones use the same operands apart from the window's start
    // and the output index, so a status can be traced to those two.
    for (auto const& c : cases) {
      SCOPED_TRACE(sig + " output " + std::to_string(c.index));
      // One output at position 0 with scale 0: the single input pixel is read and nothing else.
      const Rec one = {1, 0, 0};
      zp_test::LogCapture log(1);
      // The operands follow the signature: input, two records, four shapes, three scalars. The
      // result goes to the graph output named by the fourth shape, so the output tensor passed
      // here stays empty. A 16-bit pixel needs two bytes of data.
      auto r = runner.run(sig,
                          {ops_int_test::tensor(tag, {1, 1, 1, 1}, b16 ? std::vector<uint8_t>{9, 0} : std::vector<uint8_t>{9}), const_words(words(one)),
                           const_words(words(one)), const_shape({1, 1, 1, 1}), const_shape({1, 1, 1, 1}),
                           const_shape(c.start), const_shape({0, 0, 0, c.index}), const_scalar(1.0f),
                           const_scalar(0), const_scalar(0)},
                          ops_int_test::OpTensor{});
      EXPECT_EQ(r.load, 0);
      // Only success against failure is compared here; which refusal it was is told by the log
      // line below.
      EXPECT_EQ(r.status != 0, c.status != 0);
      if (c.line) {
        EXPECT_TRUE(log.contains(c.line));
      }
    }
  }
}

}  // namespace
}  // namespace resize_bilinear_flat_test
