// Float16 frame buffers: the rows registered beside the quantized ones (as
// candidates: the same operand types with float16 frames), the frame table
// in modes 0, 1 and 2 on every axis through the exported interface against
// a frame model written here, the stated all-zero window of a count below
// the new frames', the reset, and the refused counts with nothing written.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

template <class TD, class TC, class TN>
int buffer_impl(TD&, TC&, TD const&, TC const&, TN const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&);

namespace ops_int_test {
namespace fp16_buffer_test {
namespace {

using fp16_values::count;
using fp16_values::decode;
using fp16_values::Dims;
using fp16_values::halves_t;
using fp16_values::tags_of;

// CANDIDATE rows: the float16 frames in the four DDR/VTCM combinations of
// the quantized buffers (buffer and frames), three for the reset; count
// tensors flat int32, the reset flag flat 8-bit, the scalars any tensor.
const std::vector<std::string> kBuffer = {"buffer_fp16@fe.fi.fe.fi.fe.t*4", "buffer_fp16@Fe.fi.Fe.fi.Fe.t*4",
                                          "buffer_fp16@Fe.fi.Fe.fi.fe.t*4", "buffer_fp16@fe.fi.fe.fi.Fe.t*4"};
const std::vector<std::string> kReset = {"buffer_reset_fp16@fe.fi.fe.fi.fe.fB.t*4",
                                         "buffer_reset_fp16@Fe.fi.Fe.fi.Fe.FB.t*4",
                                         "buffer_reset_fp16@Fe.fi.Fe.fi.Fe.fB.t*4"};

TEST(Fp16BufferSignatures, TheFloat16RowsAreRegistered) {
  const auto got = registered_in("io/buffer.cpp");
  for (auto const& s : kBuffer) EXPECT_EQ(got.count("q::buffer_fp16 " + s), 1u) << s;
  for (auto const& s : kReset) EXPECT_EQ(got.count("q::buffer_reset_fp16 " + s), 1u) << s;
  unsigned fp16_rows = 0;
  for (auto const& r : got) fp16_rows += r.find("_fp16 ") != std::string::npos;
  EXPECT_EQ(fp16_rows, kBuffer.size() + kReset.size());
}

OpTensor count_t(int32_t v) {
  OpTensor t;
  t.tag = "fi";
  t.dims = {1, 1, 1, 1};
  t.elements = bytes_of(std::vector<int32_t>{v});
  t.constant = true;
  return t;
}
OpTensor real_t(float v) {
  OpTensor t;
  t.tag = "nf";
  t.dims = {1, 1, 1, 1};
  t.elements = bytes_of(std::vector<float>{v});
  t.constant = true;
  return t;
}

std::vector<uint16_t> frames(Dims const& d, uint16_t base) {
  std::vector<uint16_t> v(count(d));
  for (uint32_t i = 0; i < v.size(); ++i) v[i] = uint16_t(base + i);
  return v;
}

struct Params {
  uint32_t mode, cur, max, stride;
};

// The window by the frame rules: shift, count n, skip, start p0, k chunks;
// chunks 0..k-2 from the held frames from skip on, the last the new frames.
struct Window {
  std::vector<uint16_t> out;
  int32_t n;
};
Window model(Params const& p, unsigned cd, Dims const& od, std::vector<uint16_t> const& held, Dims const& nd,
             std::vector<uint16_t> const& nf) {
  const int64_t L = nd[cd], shift = p.cur == p.max ? p.stride : 0, n = L + p.cur - shift;
  const int64_t skip = shift + (p.mode == 1 ? 0 : int64_t(p.max) - p.cur);
  const int64_t p0 = p.mode == 2 ? int64_t(od[cd]) - n : 0, k = L == 0 ? 0 : n / L;
  Window w{std::vector<uint16_t>(count(od), 0), int32_t(n)};
  uint32_t i = 0;
  for (uint32_t b = 0; b < od[0]; ++b)
    for (uint32_t h = 0; h < od[1]; ++h)
      for (uint32_t x = 0; x < od[2]; ++x)
        for (uint32_t d = 0; d < od[3]; ++d, ++i) {
          uint32_t c[4] = {b, h, x, d};
          const int64_t t = c[cd] - p0;
          if (k == 0 || t < 0 || t >= k * L) continue;
          if (t < (k - 1) * L) {
            c[cd] = uint32_t(skip + t);
            w.out[i] = held[((c[0] * od[1] + c[1]) * od[2] + c[2]) * od[3] + c[3]];
          } else {
            c[cd] = uint32_t(t - (k - 1) * L);
            w.out[i] = nf[((c[0] * nd[1] + c[1]) * nd[2] + c[2]) * nd[3] + c[3]];
          }
        }
  return w;
}

struct Got {
  int status = -1;
  std::vector<uint16_t> out;
  int32_t n = -1;
};

// Both outputs: the frames (stored 0) and the count (stored 1); reset < 0
// runs the plain buffer, else the reset form with that flag byte.
Got run(OpRunner& runner, std::string const& sig, Params const& p, unsigned cd, Dims const& od,
        std::vector<uint16_t> const& held, Dims const& nd, std::vector<uint16_t> const& nf, int reset = -1) {
  const auto tags = tags_of(sig);
  std::vector<OpTensor> in = {halves_t(tags[2], od, held), count_t(int32_t(p.cur)), halves_t(tags[4], nd, nf)};
  if (reset >= 0) in.push_back(OpTensor{tags[5], {1, 1, 1, 1}, 0, 1.0f, {uint8_t(reset)}, true});
  for (float v : {float(p.max), float(cd), float(p.stride), float(p.mode)}) in.push_back(real_t(v));
  OpTensor o0, o1;
  o0.tag = tags[0];
  o0.dims = od;
  o1.tag = tags[1];
  o1.dims = {1, 1, 1, 1};
  Got g;
  const auto r0 = runner.run(sig, in, {o0, o1}, 0);
  EXPECT_EQ(r0.load, 0) << sig;
  g.status = r0.status;
  g.out = decode(r0.elements);
  const auto r1 = runner.run(sig, in, {o0, o1}, 1);
  if (r1.elements.size() == 4) __builtin_memcpy(&g.n, r1.elements.data(), 4);
  return g;
}

TEST(Fp16BufferGraphs, TheFrameTableInEveryModeAndAxis) {
  OpRunner runner;
  // Max frames 4, stride 2, L = 2: mode 1 with cur 0, 2, 4 (n 2, 4, 4;
  // skip 0, 0, 2); mode 0 with cur 2 (skip 2); mode 2 with cur 0 (two
  // leading zero frames) and cur 4; a count below L (cur 4, stride 5: n 1,
  // an all-zero output).
  const std::vector<Params> table = {{1, 0, 4, 2}, {1, 2, 4, 2}, {1, 4, 4, 2}, {0, 2, 4, 2},
                                     {0, 0, 4, 2}, {2, 0, 4, 2}, {2, 4, 4, 2}, {1, 4, 4, 5}};
  for (unsigned cd = 0; cd < 4; ++cd) {
    Dims od = {2, 3, 4, 5}, nd = od;
    od[cd] = 4;
    nd[cd] = 2;
    const auto held = frames(od, 0x3000), nf = frames(nd, 0x4400);
    for (auto const& p : table)
      for (auto const& sig : kBuffer) {
        const Window w = model(p, cd, od, held, nd, nf);
        const Got g = run(runner, sig, p, cd, od, held, nd, nf);
        const std::string what = sig + " axis " + std::to_string(cd) + " mode " + std::to_string(p.mode) + " cur " +
                                 std::to_string(p.cur) + " stride " + std::to_string(p.stride);
        ASSERT_EQ(g.status, 0) << what;
        ASSERT_EQ(g.out, w.out) << what;
        ASSERT_EQ(g.n, w.n) << what;
      }
  }
  // Spelled out on axis 1, mode 1, cur 4: held rows 2, 3, then the new rows.
  const Dims od = {1, 4, 1, 1}, nd = {1, 2, 1, 1};
  const Got g = run(runner, kBuffer[0], {1, 4, 4, 2}, 1, od, {1, 2, 3, 4}, nd, {9, 10});
  EXPECT_EQ(g.out, (std::vector<uint16_t>{3, 4, 9, 10}));
  EXPECT_EQ(g.n, 4);
  // A count below L: all zeros, the count 1.
  const Got z = run(runner, kBuffer[0], {1, 4, 4, 5}, 1, od, {1, 2, 3, 4}, nd, {9, 10});
  EXPECT_EQ(z.out, (std::vector<uint16_t>{0, 0, 0, 0}));
  EXPECT_EQ(z.n, 1);
}

TEST(Fp16BufferGraphs, AResetEmptiesTheHeldFrames) {
  OpRunner runner;
  const Dims od = {1, 4, 2, 3}, nd = {1, 2, 2, 3};
  const auto held = frames(od, 0x3000), nf = frames(nd, 0x4400);
  for (auto const& sig : kReset) {
    // Flag 1.0: cur taken as 0, the new frames alone, the count L.
    const Got g = run(runner, sig, {1, 2, 4, 2}, 1, od, held, nd, nf, 1);
    ASSERT_EQ(g.status, 0) << sig;
    EXPECT_EQ(g.out, model({1, 0, 4, 2}, 1, od, held, nd, nf).out) << sig;
    EXPECT_EQ(g.n, 2) << sig;
    // Flag 0: the held count.
    const Got k = run(runner, sig, {1, 2, 4, 2}, 1, od, held, nd, nf, 0);
    EXPECT_EQ(k.out, model({1, 2, 4, 2}, 1, od, held, nd, nf).out) << sig;
    EXPECT_EQ(k.n, 4) << sig;
  }
}

TEST(Fp16BufferGraphs, RefusedCountsAreStatusTwo) {
  OpRunner runner;
  struct Case {
    char const* what;
    Params p;
    uint32_t out_frames;
  };
  // A count above max frames; a window past the output (n 4 in 3 frames,
  // mode 2 would start before frame 0); held frames short of the chunks
  // (mode 0, max 9, cur 2: skip 7 reads frames 7 and 8 of 4); a stride
  // dropping more than the count and the new frames.
  const std::vector<Case> cases = {{"cur above max", {1, 5, 4, 2}, 4},
                                   {"window past the output", {1, 2, 4, 2}, 3},
                                   {"window past the output, mode 2", {2, 2, 4, 2}, 3},
                                   {"held frames too short", {0, 2, 9, 2}, 4},
                                   {"stride above the count", {1, 4, 4, 7}, 4}};
  zp_test::LogCapture log(0);
  for (auto const& c : cases) {
    const Dims od = {1, c.out_frames, 2, 3}, nd = {1, 2, 2, 3};
    EXPECT_EQ(run(runner, kBuffer[0], c.p, 1, od, frames(od, 1), nd, frames(nd, 2)).status, 2) << c.what;
  }
}

// On test-owned tensors: a refusal leaves the output and the count as they were.
TEST(Fp16Buffer, ARefusalWritesNothing) {
  Tensors ts;
  auto real = [&ts](float v) -> PlainFloatTensor& {
    auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(t.raw_data()) = v;
    return t;
  };
  auto cnt = [&ts](int32_t v) -> Int32Tensor& {
    auto& t = ts.make<Int32Tensor>({1, 1, 1, 1});
    *static_cast<int32_t*>(t.raw_data()) = v;
    return t;
  };
  auto& held = ts.make<PlainFloat16Tensor>({1, 4, 2, 3});
  auto& nf = ts.make<PlainFloat16Tensor>({1, 2, 2, 3});
  auto& out = ts.make<PlainFloat16Tensor>({1, 4, 2, 3});
  auto& co = cnt(77);
  zp_test::LogCapture log(0);
  EXPECT_EQ(buffer_impl(out, co, held, cnt(5), nf, real(4), real(1), real(2), real(1)), 2);
  EXPECT_TRUE(untouched(out));
  EXPECT_EQ(*static_cast<int32_t*>(co.raw_data()), 77);
}

}  // namespace
}  // namespace fp16_buffer_test
}  // namespace ops_int_test
