// Buffer ops: the Part's mode table, every axis against a frame model,
// reset, negative and uneven counts, executions chained output to input,
// the derived signatures and every refused operand with the output untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Checks an op that keeps a sliding window of frames: it joins the newest held frames with new
// ones along a chosen axis and returns the window with its new count. The arguments run output,
// output count, held frames, held count, new frames, then maximum, axis, stride and mode as float
// scalars. A small model names the source of each output frame, and the tests compare real outputs
// with it over modes, axes and fill levels. Others chain executions, feed bad operands and check
// the log lines and registered signatures.
template <class TD, class TC, class TN>
int buffer_impl(TD&, TC&, TD const&, TC const&, TN const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&);
// Takes one more operand, the reset flag, between the new frames and the four scalars.
template <class TD, class TC, class TN, class TR>
int buffer_reset_impl(TD&, TC&, TD const&, TC const&, TN const&, TR const&, Tensor const&, Tensor const&,
                      Tensor const&, Tensor const&);

namespace ops_int_test {
namespace buffer_test {
namespace {

using U8 = QuantUint8Tensor;

// The tensors belong to ts, so references from these helpers stay usable for as long as the
// fixture lives.
struct Fixture {
  Tensors ts;
  PlainFloatTensor& scalar(float v) {
    auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(t.raw_data()) = v;
    return t;
  }
  Int32Tensor& count(int32_t v) {
    auto& t = ts.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<int32_t*>(t.raw_data()) = v;
    return t;
  }
  template <class T>
  T& frames(std::vector<uint32_t> dims, unsigned seed, int32_t offset = 0) {
    auto& t = ts.make<T>(std::move(dims), offset);
    auto* p = static_cast<typename T::element_type*>(t.raw_data());
    const unsigned n = t.dim(0) * t.dim(1) * t.dim(2) * t.dim(3);
    // Seed 10 gives 11, 14, 17 and so on. The step 3 is odd, so 8-bit values repeat only after 256
    // elements, and a frame taken from the wrong place shows up.
    for (unsigned i = 0; i < n; ++i) p[i] = static_cast<typename T::element_type>(seed + 3 * i + 1);
    return t;
  }
};

// The source of every output frame along the axis: -1 the zero offset,
// else {0, r} held frame r or {1, r} new frame r; and the count.
struct Window {
  std::vector<std::pair<int, unsigned>> frame;
  uint32_t count;
};
Window model(uint32_t mode, uint32_t cur, uint32_t max, uint32_t stride, uint32_t f, uint32_t extent) {
  // A full buffer first drops stride frames. With cur = max = 6, stride 2 and f = 2, shift is 2
  // and n = 6 - 2 + 2 = 6. Below the maximum nothing is dropped, so cur = 4 also gives 6.
  const uint32_t shift = cur == max ? stride : 0, n = cur - shift + f;
  // Mode 1 keeps held frames at the front of their buffer, the others at the back, so reading
  // there starts max - cur further on. Mode 2 also aligns the output to the back. The subtraction
  // is unsigned, so n must not exceed extent.
  const uint32_t off = shift + (mode == 1 ? 0 : max - cur), dst0 = mode == 2 ? extent - n : 0;
  Window w{std::vector<std::pair<int, unsigned>>(extent, {-1, 0}), n};
  // The window is built in chunks of f frames, the last being the new ones. With n = 5 and f = 2
  // there are two chunks, so 4 frames are placed although the count says 5.
  const uint32_t k_max = n / f;
  for (uint32_t k = 1; k <= k_max; ++k)
    for (uint32_t j = 0; j < f; ++j)
      w.frame[dst0 + (k - 1) * f + j] = k == k_max ? std::pair{1, j} : std::pair{0, off + (k - 1) * f + j};
  return w;
}

template <class T>
typename T::element_type elem(T& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  return at(t, b, h, w, d);
}

template <class T>
void expect_window(T& out, T& held, T& nf, unsigned axis, Window const& w, std::string const& what) {
  // Frames with no source hold the new frames' zero offset, cut to the element's width, which
  // stands for a real value of zero.
  const auto fill = static_cast<typename T::element_type>(nf.interface_offset());
  for (unsigned b = 0; b < out.dim(0); ++b)
    for (unsigned h = 0; h < out.dim(1); ++h)
      for (unsigned x = 0; x < out.dim(2); ++x)
        for (unsigned d = 0; d < out.dim(3); ++d) {
          unsigned c[4] = {b, h, x, d};
          auto [src, r] = w.frame[c[axis]];
          typename T::element_type want = fill;
          // Swaps the output's position on the axis for the source frame's and leaves the other
          // three coordinates alone. For a frame without a source, r is not used.
          c[axis] = r;
          if (src == 0) want = elem(held, c[0], c[1], c[2], c[3]);
          if (src == 1) want = elem(nf, c[0], c[1], c[2], c[3]);
          ASSERT_EQ(elem(out, b, h, x, d), want) << what << " at " << b << "," << h << "," << x << "," << d;
        }
}

struct ModeCase {
  uint32_t mode, cur, max, stride;
};

TEST(BufferOps, TheModeTableOnEveryAxisAndBothSizes) {
  const std::vector<ModeCase> cases = {
      {1, 0, 6, 2}, {1, 4, 6, 2}, {1, 6, 6, 2}, {2, 2, 6, 2}, {0, 2, 6, 2}, {2, 6, 6, 2}, {0, 0, 6, 1},
      {1, 3, 6, 2},  // N = 5, not a multiple of F: two chunks, the count 5
      {2, 3, 6, 2}, {1, 6, 6, 4}, {1, 6, 6, 0}};
  for (unsigned axis = 0; axis < 4; ++axis)
    for (auto const& c : cases) {
      Fixture fx;
      std::vector<uint32_t> full = {2, 3, 4, 5}, nd = full;
      // The chosen axis gets 6 frames in the buffers and 2 in the new tensor, and the other three
      // sizes stay equal, as the op requires.
      full[axis] = 6;
      nd[axis] = 2;
      if (c.cur == c.max && c.stride < 2) continue;  // the window would pass the output: refused (below)
      auto& held = fx.frames<U8>(full, 10);
      // The offset 7 makes padding frames differ from plain zero bytes, so a fill that ignored the
      // offset would fail.
      auto& nf = fx.frames<U8>(nd, 200, 7);
      auto& out = fx.ts.make<U8>(full);
      auto& cnt = fx.count(0);
      const std::string what = "axis " + std::to_string(axis) + " mode " + std::to_string(c.mode) + " cur " +
                               std::to_string(c.cur) + " stride " + std::to_string(c.stride);
      ASSERT_EQ(buffer_impl(out, cnt, held, fx.count(int32_t(c.cur)), nf, fx.scalar(float(c.max)),
                            fx.scalar(float(axis)), fx.scalar(float(c.stride)), fx.scalar(float(c.mode))),
                0)
          << what;
      const Window w = model(c.mode, c.cur, c.max, c.stride, 2, 6);
      EXPECT_EQ(at(cnt, 0, 0, 0, 0), int32_t(w.count)) << what;
      expect_window(out, held, nf, axis, w, what);
    }
  // The Part's rows, spelled out for axis 1, mode 2, cur 2: rows 4, 5 -> 2, 3.
  const Window w = model(2, 2, 6, 2, 2, 6);
  // Fixed values keep the model itself in check: n = 2 + 2 = 4, so the window starts at frame 6 -
  // 4 = 2 and frames 0 and 1 are padding.
  EXPECT_EQ(w.frame[0].first, -1);
  EXPECT_EQ(w.frame[2], (std::pair{0, 4u}));
  EXPECT_EQ(w.frame[3], (std::pair{0, 5u}));
  EXPECT_EQ(w.frame[4], (std::pair{1, 0u}));
  EXPECT_EQ(w.count, 4u);
}

TEST(BufferOps, SixteenBitFillAndTheLow16BitsOfTheOffset) {
  Fixture fx;
  // The held count is 0, so these values must not appear anywhere: rows 0 and 1 are new frames and
  // rows 2 to 5 are fill.
  auto& held = fx.frames<QuantUint16Tensor>({1, 6, 2, 3}, 1000);
  auto& nf = fx.frames<QuantUint16Tensor>({1, 2, 2, 3}, 3000, 0x12345);
  auto& out = fx.ts.make<QuantUint16Tensor>({1, 6, 2, 3});
  auto& cnt = fx.count(0);
  ASSERT_EQ(buffer_impl(out, cnt, held, fx.count(0), nf, fx.scalar(6), fx.scalar(1), fx.scalar(2), fx.scalar(1)), 0);
  // The offset 0x12345 does not fit in 16 bits, and the fill keeps its low half, 0x2345.
  EXPECT_EQ(at(out, 0, 5, 1, 2), 0x2345);
  EXPECT_EQ(at(out, 0, 1, 1, 2), at(nf, 0, 1, 1, 2));
  EXPECT_EQ(at(cnt, 0, 0, 0, 0), 2);
}

TEST(BufferOps, ResetNegativeCountAndExecutionsChained) {
  Fixture fx;
  auto& held = fx.frames<U8>({1, 6, 2, 3}, 10);
  auto& nf = fx.frames<U8>({1, 2, 2, 3}, 200, 5);
  auto& cnt = fx.count(0);
  // The flag counts by its real value, (q - 9) * step, and anything but zero resets. 9 with step 1
  // is zero and keeps the frames, 10 is one and resets, a NaN step gives NaN and resets, and 200
  // with step 0 is zero and keeps.
  for (auto [q, step, keeps] : {std::tuple{uint8_t(9), 1.0f, true}, {uint8_t(10), 1.0f, false},
                                {uint8_t(9), NAN, false}, {uint8_t(200), 0.0f, true}}) {
    auto& out = fx.ts.make<U8>({1, 6, 2, 3});
    auto& flag = fx.ts.make<U8>({1, 1, 1, 1}, 9, step);
    *static_cast<uint8_t*>(flag.raw_data()) = q;
    ASSERT_EQ(buffer_reset_impl(out, cnt, held, fx.count(4), nf, flag, fx.scalar(6), fx.scalar(1), fx.scalar(2),
                                fx.scalar(1)),
              0);
    // A reset acts as a held count of 0, so the new count is 2. With the 4 frames kept it is 6.
    const Window w = model(1, keeps ? 4 : 0, 6, 2, 2, 6);
    EXPECT_EQ(at(cnt, 0, 0, 0, 0), int32_t(w.count)) << int(q) << " " << step;
    expect_window(out, held, nf, 1, w, "reset " + std::to_string(q));
  }
  // A negative count is taken as 0.
  auto& out = fx.ts.make<U8>({1, 6, 2, 3});
  ASSERT_EQ(buffer_impl(out, cnt, held, fx.count(-3), nf, fx.scalar(6), fx.scalar(1), fx.scalar(2), fx.scalar(1)), 0);
  EXPECT_EQ(at(cnt, 0, 0, 0, 0), 2);
  // Executions chained: each output and count are the next inputs; max 4,
  // stride 2, two new frames an execution, left-aligned.
  auto& a = fx.frames<U8>({1, 4, 1, 1}, 0);
  auto& b = fx.ts.make<U8>({1, 4, 1, 1});
  auto& c0 = fx.count(0);
  auto& c1 = fx.count(0);
  // Two buffers and two counts take turns, since the op refuses to read held frames from the
  // tensor it writes.
  U8* in = &a;
  U8* o = &b;
  Int32Tensor* ci = &c0;
  Int32Tensor* co = &c1;
  std::vector<std::vector<uint8_t>> seen;
  for (unsigned e = 0; e < 4; ++e) {
    auto& two = fx.ts.make<U8>({1, 2, 1, 1});
    at(two, 0, 0, 0, 0) = uint8_t(10 * e + 1), at(two, 0, 1, 0, 0) = uint8_t(10 * e + 2);
    ASSERT_EQ(buffer_impl(*o, *co, *in, *ci, two, fx.scalar(4), fx.scalar(1), fx.scalar(2), fx.scalar(1)), 0);
    // Recorded before the swap, while o still points to the tensor just written.
    seen.push_back({at(*o, 0, 0, 0, 0), at(*o, 0, 1, 0, 0), at(*o, 0, 2, 0, 0), at(*o, 0, 3, 0, 0)});
    std::swap(in, o);
    std::swap(ci, co);
  }
  // The third execution finds the buffer full, 4 of 4, drops the oldest two frames and appends 21
  // and 22. The starting contents of a never show, because the first held count is 0.
  EXPECT_EQ(seen, (std::vector<std::vector<uint8_t>>{{1, 2, 0, 0}, {1, 2, 11, 12}, {11, 12, 21, 22}, {21, 22, 31, 32}}));
  // After the last swap ci points to the count written last.
  EXPECT_EQ(at(*ci, 0, 0, 0, 0), 4);
}

TEST(BufferOps, RefusedOperandsLeaveTheOutput) {
  struct Case {
    char const* what;
    std::vector<uint32_t> nd;
    int32_t cur;
    float max, axis, stride, mode;
    // The shape that fits the output. The last case alone overrides it, with 5 rows instead of 6.
    std::vector<uint32_t> held = {1, 6, 2, 3};
  };
  // Several rows guard the arithmetic: no new frames would divide by zero, a stride of 9 would
  // take 6 held frames below zero, and a maximum of 9 with 2 held would start reading at row 7 of
  // 6. The two windows past the output need 6 - 0 + 2 = 8 and 4 + 4 = 8 frames where 6 fit.
  const std::vector<Case> cases = {
      {"no new frames", {1, 0, 2, 3}, 0, 6, 1, 2, 1},
      {"axis 4", {1, 2, 2, 3}, 0, 6, 4, 2, 1},
      {"cur above max", {1, 2, 2, 3}, 7, 6, 1, 2, 1},
      {"window past the output", {1, 2, 2, 3}, 6, 6, 1, 0, 1},
      {"window past the output, mode 2", {1, 4, 2, 3}, 4, 8, 1, 0, 2},
      {"stride above the count", {1, 2, 2, 3}, 6, 6, 1, 9, 1},
      {"held frames too short", {1, 2, 2, 3}, 2, 9, 1, 2, 0},
      {"new frames of another width", {1, 2, 3, 3}, 0, 6, 1, 2, 1},
      {"held frames of another shape", {1, 2, 2, 3}, 0, 6, 1, 2, 1, {1, 5, 2, 3}},
  };
  for (auto const& c : cases) {
    Fixture fx;
    auto& held = fx.frames<U8>(c.held, 10);
    auto& nf = fx.frames<U8>(c.nd, 200);
    auto& out = fx.ts.make<U8>({1, 6, 2, 3});
    // 77 is no count these cases could produce, so finding it afterwards shows the count was left
    // alone too.
    auto& cnt = fx.count(77);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(buffer_impl(out, cnt, held, fx.count(c.cur), nf, fx.scalar(c.max), fx.scalar(c.axis),
                          fx.scalar(c.stride), fx.scalar(c.mode)),
              -1)
        << c.what;
    EXPECT_TRUE(cap.contains("buffer:")) << c.what;
    auto const* p = static_cast<uint8_t const*>(out.raw_data());
    // All 36 bytes, 6 * 2 * 3, must still be the canary, so the operands have to be checked before
    // the first write.
    for (unsigned i = 0; i < 36; ++i) ASSERT_EQ(p[i], kCanary) << c.what;
    EXPECT_EQ(at(cnt, 0, 0, 0, 0), 77) << c.what;
  }
}

TEST(BufferOps, HeldFramesInTheOutputItselfAreRefused) {
  Fixture fx;
  auto& both = fx.frames<U8>({1, 6, 2, 3}, 10);
  auto& nf = fx.frames<U8>({1, 2, 2, 3}, 200);
  auto& cnt = fx.count(77);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(buffer_impl(both, cnt, both, fx.count(2), nf, fx.scalar(6), fx.scalar(1), fx.scalar(2), fx.scalar(1)), -1);
  // 11 is the first value that seed 10 gives, so the refused call has not moved the frames.
  EXPECT_EQ(at(both, 0, 0, 0, 0), 11);
  // With nothing held to read, the same tensor is fine.
  EXPECT_EQ(buffer_impl(both, cnt, both, fx.count(0), nf, fx.scalar(6), fx.scalar(1), fx.scalar(2), fx.scalar(1)), 0);
  EXPECT_EQ(at(cnt, 0, 0, 0, 0), 2);
}

TEST(BufferOps, DebugLinesAboveLevelTen) {
  Fixture fx;
  auto& held = fx.frames<U8>({1, 6, 2, 3}, 10);
  auto& nf = fx.frames<U8>({1, 2, 2, 3}, 200);
  auto& out = fx.ts.make<U8>({1, 6, 2, 3});
  // Runs the same call on both sides of the threshold, so the lines must be absent at level 10 and
  // present at 11.
  for (int level : {10, 11}) {
    zp_test::LogCapture cap(level);
    ASSERT_EQ(buffer_impl(out, fx.count(0), held, fx.count(2), nf, fx.scalar(6), fx.scalar(1), fx.scalar(2),
                          fx.scalar(2)),
              0);
    const bool on = level > 10;
    EXPECT_EQ(cap.contains("buffer:142:buffer cur frames = 2, max frames = 6, concat dim = 1, in.dim(concat_dim) = 2, "
                           "stride = 2, mode = 2"),
              on);
    EXPECT_EQ(cap.contains("buffer:35:Indims (1, 2, 2, 3) Outdims (1, 6, 2, 3)"), on);
    // Mode 2 with 2 held and 2 new frames fills 4 of 6, which leaves the 2 frames of padding named
    // in this text.
    EXPECT_EQ(cap.contains("buffer:47:mode is NON_BLOCKING_RIGHT, padding is in front, incrementing output ptr by 2 "
                           "frames"),
              on);
    EXPECT_EQ(cap.contains("buffer:123:Buffer active frames copied to output using memcpy"), on);
  }
}

// DERIVED from the implementation functions' operand types.
TEST(BufferOps, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "io/buffer.cpp") continue;
    // A set, so the order of registration does not matter to the comparison below.
    for (uint32_t i = 0; i < rec->n_impls; ++i) got.insert(rec->sigs + rec->impls[i].sig_off);
  }
  // The float16 rows are checked with the float16 buffers (fp16_buffer_test.cpp).
  std::erase_if(got, [](std::string const& s) { return s.find("_fp16@") != std::string::npos; });
  std::set<std::string> want;
  // B and H are the 8-bit and 16-bit element codes. Each width has four plain signatures, pairing
  // either kind of buffer with either kind of new frames, and three with a reset, 14 in all.
  for (std::string e : {"B", "H"}) {
    const std::string a = e == "B" ? "buffer_a8@" : "buffer_a16@", r = e == "B" ? "buffer_reset_a8@" : "buffer_reset_a16@";
    const std::string f = "f" + e, F = "F" + e;
    want.insert(a + f + ".fi." + f + ".fi." + f + ".t*4");
    want.insert(a + F + ".fi." + F + ".fi." + F + ".t*4");
    want.insert(a + F + ".fi." + F + ".fi." + f + ".t*4");
    want.insert(a + f + ".fi." + f + ".fi." + F + ".t*4");
    if (e == "B") {
      // The 8-bit flag has the same type as 8-bit new frames, so the two fold into one *2 entry.
      // With 16-bit frames the types differ and the flag is written out.
      want.insert(r + "fB.fi.fB.fi.fB*2.t*4");
      want.insert(r + "FB.fi.FB.fi.FB*2.t*4");
      want.insert(r + "FB.fi.FB.fi.FB.fB.t*4");
    } else {
      want.insert(r + "fH.fi.fH.fi.fH.fB.t*4");
      want.insert(r + "FH.fi.FH.fi.FH.FB.t*4");
      want.insert(r + "FH.fi.FH.fi.FH.fB.t*4");
    }
  }
  // Compares whole sets, so an unexpected extra signature fails just as a lost one does.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace buffer_test
}  // namespace ops_int_test
