// The float16 output cast run end to end: an op without outputs in a
// serialized graph of float32 outputs, executed through the exported
// interface, the host reading its own buffers back. Bytes outside the
// piece's window keep the host's canary.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace output_cast_fp16_graph_test {
namespace {

// Builds a graph around the cast for each case, runs it through OpRunner and checks the output
// buffers byte for byte against expectations computed here. A Piece supplies patterned halves,
// operands() appends the four shape inputs in the order the op takes them, and run_to_outputs
// hands back the status together with the buffers, which start out filled with this canary.
// model() redoes the placement with plain index arithmetic, so a stray write, a missed element or
// a wrong widening shows up as a difference. After a refused run the buffers must still be all
// canary.
constexpr uint8_t kCanary = 0xA5;

// A finite half by its fields, and the single-precision bits it widens to.
uint32_t widened(uint16_t h) {
  // A normal half is (1024 + m) * 2^(e - 25), where 25 is the bias 15 plus ten fraction bits:
  // 0x3C00 has e = 15 and m = 0, giving 1024 * 2^-10 = 1.0. With e = 0 there is no hidden bit and
  // the value is m * 2^-24. Exponent 31 would come out as an ordinary number, so the argument has
  // to be finite.
  const int e = (h >> 10) & 0x1F, m = h & 0x3FF;
  const double v = e ? std::ldexp(1024 + m, e - 25) : std::ldexp(m, -24);
  // Returning bits instead of a float keeps -0.0 apart from 0.0 in the comparison: 0x8000 widens
  // to 0x80000000.
  return std::bit_cast<uint32_t>(static_cast<float>(h & 0x8000 ? -v : v));
}
uint16_t half_at(uint32_t i) {
  // The multiplier is odd, so 65,536 consecutive indices give as many different patterns before
  // the mask below. Subnormals are among them: index 0 gives 91, which is 91 * 2^-24.
  uint16_t h = static_cast<uint16_t>(i * 40503u + 91u);
  if ((h & 0x7C00) == 0x7C00) h &= 0xBFFF;  // no infinities or NaNs
  return h;
}

struct Piece {
  std::vector<uint32_t> dims;
  std::vector<uint16_t> halves;
  explicit Piece(std::vector<uint32_t> d) : dims(d) {
    halves.resize(size_t{d[0]} * d[1] * d[2] * d[3]);
    for (uint32_t i = 0; i < halves.size(); ++i) halves[i] = half_at(i);
  }
  uint16_t at(uint32_t b, uint32_t h, uint32_t w, uint32_t d) const {
    return halves[((size_t{b} * dims[1] + h) * dims[2] + w) * dims[3] + d];
  }
  OpTensor tensor(std::string const& tag, std::vector<uint32_t> pad = {}) const {
    OpTensor t;
    t.tag = tag;
    t.dims = dims;
    t.elements = bytes_of(halves);
    // Croutons live in the graph's pool; flat pieces come from the host.
    t.constant = tag[0] == 'c' || tag[0] == 'C';
    t.pad = pad;
    return t;
  }
};

OpTensor float_output(std::vector<uint32_t> dims) {
  OpTensor t;
  t.tag = "ff";
  t.dims = dims;
  return t;
}

// The host buffer the run should leave: canary everywhere but the window of
// the piece placed at `off`.
std::vector<uint8_t> model(std::vector<uint32_t> const& D, Piece const& p, std::vector<uint32_t> const& win,
                           std::vector<uint32_t> const& off) {
  std::vector<uint8_t> m(size_t{D[0]} * D[1] * D[2] * D[3] * 4, kCanary);
  for (uint32_t b = 0; b < win[0]; ++b)
    for (uint32_t h = 0; h < win[1]; ++h)
      for (uint32_t w = 0; w < win[2]; ++w)
        for (uint32_t d = 0; d < win[3]; ++d) {
          // Row-major index in floats, depth fastest. In the first case below, off {0, 1, 4, 0} in
          // dims {1, 3, 10, 8} puts the window's first element at (1 * 10 + 4) * 8 = 112, which is
          // byte 448.
          const size_t k = (((size_t{b} + off[0]) * D[1] + h + off[1]) * D[2] + w + off[2]) * D[3] + d + off[3];
          const uint32_t bits = widened(p.at(b, h, w, d));
          std::memcpy(&m[k * 4], &bits, 4);
        }
  return m;
}

bool all_canary(std::vector<uint8_t> const& v) {
  for (uint8_t x : v)
    if (x != kCanary) return false;
  return true;
}

std::string signature(std::string const& piece_tag) { return "*OutputCast_fp16_to_fp32@" + piece_tag + ".s4*4."; }

std::vector<OpTensor> operands(OpTensor piece, std::vector<uint32_t> win, std::vector<uint32_t> off,
                               std::vector<uint32_t> sel) {
  // The destination-dims operand far larger than any output: the tensor's
  // own dims decide.
  return {piece, shape4(win), shape4({99, 99, 99, 99}), shape4(off), shape4(sel)};
}

TEST(Fp16OutputCastGraph, EachSignatureWritesItsSelectedOutputAndNothingElse) {
  struct Case {
    const char* name;
    std::string tag;
    std::vector<uint32_t> pad, piece, win, off, dest;
    unsigned sel;
  };
  const Case cases[] = {
      {"flat, column offset 4", "fe", {}, {1, 2, 3, 8}, {1, 2, 3, 8}, {0, 1, 4, 0}, {1, 3, 10, 8}, 1},
      {"flat VTCM, depth offset", "Fe", {}, {1, 2, 2, 3}, {1, 2, 2, 3}, {0, 0, 1, 4}, {1, 2, 4, 8}, 0},
      {"crouton block path", "ce", {}, {1, 5, 5, 40}, {1, 5, 5, 40}, {0, 2, 3, 0}, {1, 9, 10, 40}, 2},
      {"crouton width start 2: window", "ce", {0, 0, 2, 0}, {1, 5, 5, 40}, {1, 5, 5, 40}, {0, 1, 3, 0},
       {1, 7, 9, 40}, 1},
      {"crouton VTCM, two batches", "Ce", {}, {2, 4, 6, 24}, {2, 4, 6, 24}, {1, 1, 2, 0}, {3, 6, 9, 24}, 0},
  };
  for (auto const& c : cases) {
    const Piece p(c.piece);
    std::vector<OpTensor> outs = {float_output(c.dest), float_output(c.dest), float_output(c.dest)};
    OpRunner runner;
    const auto r = runner.run_to_outputs(signature(c.tag), operands(p.tensor(c.tag, c.pad), c.win, c.off, {0, 0, 0, c.sel}),
                                         outs, kCanary);
    ASSERT_EQ(r.load, 0) << c.name;
    ASSERT_EQ(r.status, 0) << c.name;
    for (unsigned k = 0; k < 3; ++k) {
      if (k == c.sel)
        EXPECT_EQ(r.outputs[k], model(c.dest, p, c.win, c.off)) << c.name;
      else
        EXPECT_TRUE(all_canary(r.outputs[k])) << c.name << ": output " << k << " written";
    }
  }
}

TEST(Fp16OutputCastGraph, AMissingOutputFailsTheRunWithBothMessages) {
  const Piece p({1, 2, 4, 8});
  std::vector<OpTensor> outs(3, float_output({1, 2, 4, 8}));
  OpRunner runner;
  zp_test::LogCapture cap;
  // Three outputs are numbered 0 to 2, so selector 3 is the first number out of range. The graph
  // still loads; the refusal comes when the op executes.
  const auto r = runner.run_to_outputs(signature("fe"), operands(p.tensor("fe"), {1, 2, 4, 8}, {0, 0, 0, 0}, {0, 0, 0, 3}),
                                       outs, kCanary);
  ASSERT_EQ(r.load, 0);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(cap.contains("Graph does not have 4 outputs"));
  EXPECT_TRUE(cap.contains("Invalid graph output number: 3!"));
  for (auto const& o : r.outputs) EXPECT_TRUE(all_canary(o));
}

TEST(Fp16OutputCastGraph, OffsetsPastTheOutputFailTheRunUnwritten) {
  const std::vector<uint32_t> dest = {1, 4, 8, 40};
  // The first three offsets push one axis past the destination by one, e.g. width 4 + 5 = 9
  // against 8. The last two target the bounds arithmetic: 0xFFFFFFFF + 40 wraps to 39 in 32 bits
  // and would seem to fit in 40, and 0x80000000 is negative if read as signed.
  const std::vector<std::vector<uint32_t>> offs = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 4, 0},
                                                   {0, 0, 0, 0xFFFFFFFFu}, {0, 0x80000000u, 0, 0}};
  for (auto const& off : offs) {
    for (std::string tag : {"fe", "ce"}) {
      const Piece p({1, 4, 5, 40});
      OpRunner runner;
      const auto r = runner.run_to_outputs(signature(tag), operands(p.tensor(tag), {1, 4, 5, 40}, off, {0, 0, 0, 0}),
                                           {float_output(dest)}, kCanary);
      ASSERT_EQ(r.load, 0) << tag;
      EXPECT_NE(r.status, 0) << tag << " offset " << off[0] << "," << off[1] << "," << off[2] << "," << off[3];
      EXPECT_TRUE(all_canary(r.outputs[0])) << tag;
    }
  }
}

}  // namespace
}  // namespace output_cast_fp16_graph_test
}  // namespace ops_int_test
