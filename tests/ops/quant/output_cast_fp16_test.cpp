// Float16 pieces into windows of graph outputs and persistent state tensors,
// on a real graph with three float32 outputs (the last its state tensor 0):
// the selection errors, the block and window paths of croutons, flat pieces
// at column offsets, depth offsets, out-of-bounds offsets refused with the
// destination unchanged, and the registered signatures.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

// Calls the cast directly on tensors built in the test and compares whole destination buffers,
// word for word, with a model. Dest owns the graph, its three float buffers and the shape
// arguments, and its run() turns plain vectors into the call. Piece contents depend on the
// coordinates alone: fill() stores value_at() through the tensor's own element access, and
// want_at() gives the float expected for the same coordinates, so the model needs no knowledge of
// crouton layout or padding. A Dest accumulates writes, so cases that compare against the model
// start from a fresh one or look at a buffer not yet written.
template <class TIn>
int cast_fp16_to_fp32_output_slice(TIn const&, TensorShape<4> const&, TensorShape<4> const&, TensorShape<4> const&,
                                   TensorShape<4> const&, Zunt::gX);

namespace ops_int_test {
namespace output_cast_fp16_test {
namespace {

// No widened half can equal this word: widening leaves the low 13 bits zero, and here they are
// 0x0DCD. A word still holding the fill was therefore not written by the cast.
constexpr uint32_t kFill = 0xCDCDCDCD;

// Reads exactly four entries of dims. It serves the float outputs and the Int32 shape arguments
// alike.
OutputDef def_of(std::vector<uint32_t> const& dims, DType dt) {
  OutputDef d{};
  d.rank = 4;
  d.dtype = dt;
  for (size_t i = 0; i < 4; ++i) d.max_sizes[i] = dims[i];
  d.stepsize = 1.0f;
  return d;
}

// The value of a finite half, by its fields.
float half_value(uint16_t h) {
  // Valid for finite halves only, since exponent 31 is not treated specially. 0x3E00 has e = 15
  // and m = 512, so it gives 1536 * 2^-10 = 1.5.
  const int e = (h >> 10) & 0x1F, m = h & 0x3FF;
  const double v = e ? std::ldexp(1024 + m, e - 25) : std::ldexp(m, -24);
  return static_cast<float>(h & 0x8000 ? -v : v);
}
uint16_t half_of(uint32_t i) {
  uint16_t h = static_cast<uint16_t>(i * 40503u + 77u);
  // Clearing bit 14 brings exponent 31 down to 15, which keeps infinities and NaNs out of the
  // pieces.
  if ((h & 0x7C00) == 0x7C00) h &= 0xBFFF;
  return h;
}

// Three outputs of dims D (the last persistent state tensor 0).
struct Dest {
  explicit Dest(std::vector<uint32_t> d) : dims(d) {
    const uint32_t n = d[0] * d[1] * d[2] * d[3];
    for (int i = 0; i < 3; ++i) {
      // Sixteen guard words follow the tensor's n elements, so a write running past the end is
      // seen too. The tensor points into this vector, which must not be resized afterwards.
      area[i].assign(n + 16, kFill);
      t[i] = std::make_unique<PlainFloatTensor>(nullptr, def_of(d, DType::Float32), *g,
                                                reinterpret_cast<float*>(area[i].data()));
      // The graph gets a pointer to a tensor that t[i] goes on owning, which is why the destructor
      // has to empty this list first.
      g->outputs.push_back(trisk::crate_owned<Tensor>(t[i].get()));
    }
    // Makes the last of the three outputs state tensor 0, backed by area[2].
    g->persistent_state_count = 1;
  }
  ~Dest() {
    // The order matters: the graph's list goes first so that it never refers to destroyed tensors,
    // then the shapes and tensors that were built on the graph, and the graph itself last.
    g->outputs.clear();
    for (auto& s : shapes) s.reset();
    for (auto& x : t) x.reset();
    g.reset();
  }
  TensorShape<4> const& shape(std::vector<uint32_t> const& v) {
    // Each shape has its own allocation, so references handed out earlier survive growth of the
    // vector. run() depends on this, as it calls shape() four times within one argument list.
    shapes.push_back(std::make_unique<TensorShape<4>>(nullptr, def_of(v, DType::Int32), *g));
    return *shapes.back();
  }
  template <class T>
  int run(T const& piece, std::vector<uint32_t> window, std::vector<uint32_t> off, std::vector<uint32_t> sel) {
    // The dest parameter deliberately larger than the tensor: the tensor's
    // own dims decide.
    return cast_fp16_to_fp32_output_slice<T>(piece, shape(window), shape({99, 99, 99, 99}), shape(off), shape(sel),
                                             Zunt::gX(g.get()));
  }
  // Model: area with window (b, h, w, d) of values v(b, h, w, d) at off.
  template <class F>
  std::vector<uint32_t> model(std::vector<uint32_t> const& ext, std::vector<uint32_t> const& off, F v) const {
    // Sized like the real buffer, guard words included, so comparing the two vectors also checks
    // the guard.
    std::vector<uint32_t> m(area[0].size(), kFill);
    for (uint32_t b = 0; b < ext[0]; ++b)
      for (uint32_t h = 0; h < ext[1]; ++h)
        for (uint32_t w = 0; w < ext[2]; ++w)
          for (uint32_t d = 0; d < ext[3]; ++d)
            m[(((b + off[0]) * dims[1] + h + off[1]) * dims[2] + w + off[2]) * dims[3] + d + off[3]] =
                std::bit_cast<uint32_t>(v(b, h, w, d));
    return m;
  }
  // Covers the guard words as well as the tensor's elements.
  bool untouched(int i) const {
    for (uint32_t x : area[i])
      if (x != kFill) return false;
    return true;
  }
  std::vector<uint32_t> dims;
  std::unique_ptr<Graph> g = std::make_unique<Graph>(7);
  std::vector<uint32_t> area[3];
  std::unique_ptr<PlainFloatTensor> t[3];
  std::vector<std::unique_ptr<TensorShape<4>>> shapes;
};

// The index differs for all coordinates with h < 31, w < 37 and d < 41, and the filled pieces stay
// within those limits. Swapped axes or a shifted row therefore read from a different index.
uint16_t value_at(uint32_t b, uint32_t h, uint32_t w, uint32_t d) { return half_of(((b * 31 + h) * 37 + w) * 41 + d); }

template <class T>
void fill(T& t, std::vector<uint32_t> const& e) {
  for (uint32_t b = 0; b < e[0]; ++b)
    for (uint32_t h = 0; h < e[1]; ++h)
      for (uint32_t w = 0; w < e[2]; ++w)
        for (uint32_t d = 0; d < e[3]; ++d) {
          const uint16_t v = value_at(b, h, w, d);
          // Copies the raw 16 bits into the element, so no float conversion can alter the pattern.
          std::memcpy(static_cast<void*>(&at(t, b, h, w, d)), &v, 2);
        }
}

float want_at(uint32_t b, uint32_t h, uint32_t w, uint32_t d) { return half_value(value_at(b, h, w, d)); }

TEST(Fp16OutputCast, AMissingOutputIsRefusedWithBothMessages) {
  Dest dst({1, 2, 4, 8});
  Tensors ts;
  auto& piece = ts.make<PlainFloat16Tensor>({1, 2, 4, 8});
  fill(piece, {1, 2, 4, 8});
  zp_test::LogCapture cap;
  EXPECT_EQ(dst.run(piece, {1, 2, 4, 8}, {0, 0, 0, 0}, {0, 0, 0, 3}), 255);
  EXPECT_TRUE(cap.contains("Graph does not have 4 outputs"));
  EXPECT_TRUE(cap.contains("Invalid graph output number: 3!"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(dst.untouched(i));
}

TEST(Fp16OutputCast, CroutonPiecesOnTheBlockAndWindowPaths) {
  struct Case {
    const char* name;
    std::array<uint8_t, 4> pad;
    std::vector<uint32_t> piece, window, off, dest;
  };
  // In the last case the piece has 12 rows, 6 columns and depth 33, but only 10, 5 and 30 of them
  // are copied, counted from the piece's own origin. They land at rows 1 to 10, columns 1 to 5 and
  // depths 2 to 31.
  const Case cases[] = {
      {"block, full depth", {0, 0, 0, 0}, {1, 5, 5, 40}, {1, 5, 5, 40}, {0, 2, 3, 0}, {1, 9, 10, 40}},
      {"block, 17-to-32 kernel", {0, 0, 0, 0}, {2, 4, 6, 24}, {2, 4, 6, 24}, {1, 1, 2, 0}, {3, 6, 9, 24}},
      {"window, width start 2", {0, 0, 2, 0}, {1, 5, 5, 40}, {1, 5, 5, 40}, {0, 1, 3, 0}, {1, 7, 9, 40}},
      {"window, depth offset", {0, 0, 0, 0}, {1, 3, 3, 8}, {1, 3, 3, 8}, {0, 0, 1, 5}, {1, 4, 5, 16}},
      {"window smaller than the piece", {0, 3, 1, 0}, {1, 12, 6, 33}, {1, 10, 5, 30}, {0, 1, 1, 2}, {1, 12, 7, 40}},
  };
  for (auto const& c : cases) {
    // Every case runs with both crouton tensor types, each on a new destination.
    for (int tcm = 0; tcm < 2; ++tcm) {
      Dest dst(c.dest);
      PaddedCroutons pc;
      std::array<uint32_t, 4> pd = {c.piece[0], c.piece[1], c.piece[2], c.piece[3]};
      int r;
      if (tcm) {
        auto& p = pc.make<F16CroutonTensor_TCM>(pd, c.pad);
        fill(p, c.piece);
        r = dst.run(p, c.window, c.off, {0, 0, 0, 1});
      } else {
        auto& p = pc.make<F16CroutonTensor>(pd, c.pad);
        fill(p, c.piece);
        r = dst.run(p, c.window, c.off, {0, 0, 0, 1});
      }
      ASSERT_EQ(r, 0) << c.name;
      EXPECT_TRUE(dst.untouched(0) && dst.untouched(2)) << c.name;
      EXPECT_EQ(dst.area[1], dst.model(c.window, c.off, want_at)) << c.name << " tcm " << tcm;
    }
  }
}

TEST(Fp16OutputCast, FlatPiecesLandAtTheirOffsetsAndNowhereElse) {
  struct Case {
    std::vector<uint32_t> piece, off, dest;
  };
  // The second case moves by a batch only and fills words 160 to 479 of 480. The last one writes a
  // single element at (2 * 10 + 9) * 8 + 7 = 239, the final word before the guard.
  const Case cases[] = {{{1, 2, 3, 8}, {0, 1, 4, 0}, {1, 3, 10, 8}},
                        {{2, 2, 10, 8}, {1, 0, 0, 0}, {3, 2, 10, 8}},
                        {{1, 2, 2, 3}, {0, 0, 1, 4}, {1, 2, 4, 8}},
                        {{1, 1, 1, 1}, {0, 2, 9, 7}, {1, 3, 10, 8}}};
  for (auto const& c : cases) {
    Dest dst(c.dest);
    Tensors ts;
    auto& p = ts.make<PlainFloat16Tensor_TCM>(c.piece);
    fill(p, c.piece);
    ASSERT_EQ(dst.run(p, c.piece, c.off, {0, 0, 0, 0}), 0);
    EXPECT_EQ(dst.area[0], dst.model(c.piece, c.off, want_at)) << c.off[2];
    EXPECT_TRUE(dst.untouched(1) && dst.untouched(2));
  }
}

TEST(Fp16OutputCast, TheStateTensorIsReachedByKindOne) {
  Dest dst({1, 2, 4, 8});
  Tensors ts;
  auto& p = ts.make<PlainFloat16Tensor>({1, 2, 4, 8});
  fill(p, {1, 2, 4, 8});
  // The third selector entry picks the kind and the fourth the number within it, so {1, 0} is
  // state tensor 0, the graph's third output.
  ASSERT_EQ(dst.run(p, {1, 2, 4, 8}, {0, 0, 0, 0}, {0, 0, 1, 0}), 0);
  EXPECT_EQ(dst.area[2], dst.model({1, 2, 4, 8}, {0, 0, 0, 0}, want_at));
  EXPECT_TRUE(dst.untouched(0) && dst.untouched(1));
  // Capturing starts after the successful run, so the message found below belongs to the refused
  // one. Number 1 is out of range because the graph has a single state tensor.
  zp_test::LogCapture cap;
  EXPECT_EQ(dst.run(p, {1, 2, 4, 8}, {0, 0, 0, 0}, {0, 0, 1, 1}), 255);
  EXPECT_TRUE(cap.contains("Invalid graph output number: 1!"));
}

TEST(Fp16OutputCast, AnOffsetOnePastTheDestinationIsRefusedUnwritten) {
  const std::vector<uint32_t> dest = {2, 4, 8, 40};
  // The first four offsets overshoot one axis by exactly one: 2 + 1 against 2, 1 + 4 against 4, 4
  // + 5 against 8 and 1 + 40 against 40. The fifth would wrap to a depth end of 39 in 32-bit
  // arithmetic.
  const std::vector<std::vector<uint32_t>> offs = {{2, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 1},
                                                   {0, 0, 0, 0xFFFFFFFFu}, {0, 0x80000000u, 0, 0}};
  for (auto const& off : offs) {
    Dest dst(dest);
    Tensors ts;
    auto& flat = ts.make<PlainFloat16Tensor>({1, 4, 5, 40});
    EXPECT_EQ(dst.run(flat, {1, 4, 5, 40}, off[3] || off[0] || off[1] ? off : std::vector<uint32_t>{0, 0, 4, 0},
                      {0, 0, 0, 0}),
              255);
    PaddedCroutons pc;
    auto& blk = pc.make<F16CroutonTensor>({1, 4, 5, 40});
    EXPECT_EQ(dst.run(blk, {1, 4, 5, 40}, off, {0, 0, 0, 0}), 255);
    auto& win = pc.make<F16CroutonTensor>({1, 4, 5, 40}, {0, 0, 2, 0});
    EXPECT_EQ(dst.run(win, {1, 4, 5, 40}, off, {0, 0, 0, 0}), 255);
    // Width 6 at offset 0 fits the destination's 8 columns, so the piece's own 5 columns are the
    // limit that refuses it.
    EXPECT_EQ(dst.run(win, {1, 4, 6, 40}, {0, 0, 0, 0}, {0, 0, 0, 0}), 255);  // window beyond the piece
    // The refused runs above share one destination, so this single check covers them all.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(dst.untouched(i));
  }
}

TEST(Fp16OutputCastSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  const std::set<std::string> want = {"q::*OutputCast_fp16_to_fp32 *OutputCast_fp16_to_fp32@ce.s4*4.",
                                      "q::*OutputCast_fp16_to_fp32 *OutputCast_fp16_to_fp32@Ce.s4*4.",
                                      "q::*OutputCast_fp16_to_fp32 *OutputCast_fp16_to_fp32@fe.s4*4.",
                                      "q::*OutputCast_fp16_to_fp32 *OutputCast_fp16_to_fp32@Fe.s4*4."};
  // Comparing whole sets makes an extra registration fail just as a missing one does.
  EXPECT_EQ(registered_in("quant/output_cast_fp16.cpp"), want);
}

}  // namespace
}  // namespace output_cast_fp16_test
}  // namespace ops_int_test
