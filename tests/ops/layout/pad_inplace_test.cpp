// The in-place pad ops against element models over whole blocks: the height
// and width zap changes exactly the pad positions (1-, 2- and 4-byte
// elements, one block row or column holding both edges), the depth zap
// exactly channels Dv mod 32 to 31 of block Dv / 32; SlicePad_shape_inplace
// crouton, flat and wide bodies over partial blocks in every dimension, and
// the weight block paths equal the element rule.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ops/layout/pad.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace pad_inplace_test {
namespace {

template <class T>
using E = typename T::element_type;

// Owns a graph and the shape tensors built on it. References from make stay valid until this
// object goes, because the vector holds pointers and its growth does not move the tensors.
class Shapes {
 public:
  Shapes() : g_(std::make_unique<Graph>(7)) {}
  ~Shapes() {
    // The tensors were constructed with a reference to the graph, so they are destroyed before it.
    owned_.clear();
    g_.reset();
  }
  TensorShape<4>& make(std::array<uint32_t, 4> v) {
    OutputDef def{};
    def.rank = 4;
    // A shape's four values are carried in the output definition's sizes; there is no data buffer
    // to fill.
    for (unsigned i = 0; i < 4; ++i) def.max_sizes[i] = v[i];
    owned_.push_back(std::make_unique<TensorShape<4>>(nullptr, def, *g_));
    return static_cast<TensorShape<4>&>(*owned_.back());
  }
  Graph& graph() { return *g_; }

 private:
  std::unique_ptr<Graph> g_;
  std::vector<std::unique_ptr<Tensor>> owned_;
};

// ---------------------------------------------------------------- Padzap

struct ZapCase {
  const char* what;
  std::array<uint32_t, 4> dims;
  // Leading pad in each dimension. Trailing pad follows from rounding pad plus extent up to whole
  // blocks.
  std::array<uint8_t, 4> pad;
};

// Every byte of every block: the fill where the padded position lies
// outside the data in height or width, the old byte elsewhere.
template <class T>
std::vector<uint8_t> zap_model(T const& t, std::vector<uint8_t> blocks, E<T> fill) {
  using L = typename T::layout;
  auto const* s = t.shape_ptr();
  // Blocks in height, width and depth, taken from the padded extents. The loops below must visit
  // blocks in storage order, batch outermost and depth innermost, because the running offset
  // relies on it.
  const unsigned wb = L::block_cols, HB = s->max_dims[1] / 8, WB = s->max_dims[2] / wb, DB = s->max_dims[3] / 32;
  size_t at = 0;
  for (unsigned b = 0; b < s->max_dims[0]; ++b)
    for (unsigned rb = 0; rb < HB; ++rb)
      for (unsigned cb = 0; cb < WB; ++cb)
        for (unsigned kb = 0; kb < DB; ++kb, at += 2048)
          for (unsigned r = 0; r < 8; ++r)
            for (unsigned c = 0; c < wb; ++c) {
              // Position in the padded grid, counted from the start of the first block. With top 2
              // and H 3, rows 2 to 4 are data and rows 0, 1, 5, 6 and 7 of the same block are pad.
              const unsigned h = rb * 8 + r, w = cb * wb + c;
              const bool pad = h < s->pad[1] || h >= s->pad[1] + s->dims[1] || w < s->pad[2] ||
                               w >= s->pad[2] + s->dims[2];
              // Depth is not tested: a pad row or column is filled over all 32 channels, while
              // depth pads beside data keep their old bytes. Batches past the data are left as
              // they were.
              if (!pad || b >= s->dims[0]) continue;
              for (unsigned k = 0; k < 32; ++k)
                std::memcpy(&blocks[at + L::offset_in_block(r, c, k) * sizeof(E<T>)], &fill, sizeof fill);
            }
  return blocks;
}

// The leading pad in width also decides whether a case is refused, which depends on the columns of
// a block: left 5 is valid for 8-column blocks but not for 4 or 2, and left 3 is valid for 4 but
// not for 2.
const ZapCase kZapCases[] = {
    {"no pad positions", {1, 8, 8, 64}, {0, 0, 0, 0}},
    {"top 2, H 3: one block row holds both edges", {1, 3, 8, 32}, {0, 2, 0, 0}},
    {"left 1, W 5: one block column holds both edges", {2, 16, 5, 32}, {0, 0, 1, 0}},
    {"left 5", {1, 8, 7, 32}, {0, 0, 5, 0}},
    {"left 1, right 1 on inner rows", {1, 20, 6, 40}, {0, 3, 1, 5}},
    {"every edge, two batches, partial depth", {2, 13, 11, 45}, {0, 6, 3, 7}},
    {"bottom only", {1, 12, 8, 32}, {0, 0, 0, 0}},
    {"one row, one column", {1, 1, 1, 1}, {0, 4, 1, 0}},
    {"no rows", {1, 0, 3, 32}, {0, 2, 0, 0}},
};

template <class T>
void zap_table(E<T> fill, bool placement) {
  for (auto const& c : kZapCases) {
    PaddedCroutons pc;
    auto& t = pc.make<T>(c.dims, c.pad, 128, 1.0f);
    // The leading pads put y's first data element away from the start of its block, so taking the
    // first stored bytes instead of the first element gives another fill.
    auto& y = pc.make<T>({1, 2, 2, 2}, {0, 1, 1, 3});
    if (placement) {
      at(y, 0, 0, 0, 0) = fill;
      // The last element is set to zero as a decoy: the fill has to come from the first element
      // alone.
      at(y, 0, 1, 1, 1) = E<T>{};
    }
    // Input and output are the same tensor, so the old blocks must be copied before the call; the
    // model needs them for the positions that keep their value.
    const auto before = PaddedCroutons::blocks_of(t);
    const auto want = zap_model(t, before, fill);
    const GraphStatus s = placement ? padzap_inplace_impl<T>(t, t, y) : compat_padzap<T>(t, t);
    if (c.pad[2] >= T::layout::block_cols) {
      // A leading offset of a whole block column or more: refused, untouched.
      EXPECT_EQ(s, -1) << c.what;
      EXPECT_EQ(PaddedCroutons::blocks_of(t), before) << c.what;
      continue;
    }
    ASSERT_EQ(s, 0) << c.what;
    const auto got = PaddedCroutons::blocks_of(t);
    // Whole blocks are compared, pads included, so a write outside the expected positions fails as
    // surely as a missing fill. The byte's old value in the message tells a missed position from a
    // wrong one.
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(int(got[i]), int(want[i])) << T::tdef::code << " " << c.what << ": byte " << i << " of block "
                                           << i / 2048 << " (was " << int(before[i]) << ")";
  }
}

// The first five calls take the fill from the tensor itself: its zero offset 128 for the quantized
// types, and 0 for the plain integer and the half float, whatever offset is given. The last four
// take it from y.
TEST(Padzap, ExactlyThePadPositionsTakeTheFill) {
  zap_table<QUint8CroutonTensor>(128, false);  // the zero offset 128
  zap_table<QUint16CroutonTensor>(128, false);
  zap_table<QInt32CroutonTensor>(128, false);
  zap_table<Int32CroutonTensor>(0, false);
  zap_table<F16CroutonTensor>(Float16::from_bits(0), false);
  zap_table<QUint8CroutonTensor>(0x3C, true);  // y's first data element
  zap_table<QUint16CroutonTensor>(0xBEEF, true);
  zap_table<QInt32CroutonTensor>(0x12345678, true);
  // 0xFF80 is negative infinity, a bit pattern that must arrive unchanged.
  zap_table<BFloat16CroutonTensor>(BFloat16::from_bits(0xFF80), true);
}

TEST(Padzap, MaxPoolFillsAndTheFreeVariantLeavesTheTensor) {
  PaddedCroutons pc;
  auto& a = pc.make<QUint8CroutonTensor>({1, 5, 6, 32}, {0, 1, 1, 0}, 128);
  auto const a0 = PaddedCroutons::blocks_of(a);
  EXPECT_EQ(compat_free_padzap(a, a), 0);
  // a0 serves a second time below as the old state for the max-pool model, which holds because
  // this call changed nothing.
  EXPECT_EQ(PaddedCroutons::blocks_of(a), a0);
  EXPECT_EQ(compat_maxpool_padzap(a, a), 0);
  // The fill is 0 and not the offset 128: padding must never win a maximum, so it is the smallest
  // stored value.
  EXPECT_EQ(PaddedCroutons::blocks_of(a), zap_model(a, a0, uint8_t(0)));
  auto& f = pc.make<F16CroutonTensor>({1, 5, 3, 32}, {0, 2, 0, 0});
  auto const f0 = PaddedCroutons::blocks_of(f);
  EXPECT_EQ(compat_maxpool_padzap(f, f), 0);
  // 0xFC00 is negative infinity, the smallest half-float value.
  EXPECT_EQ(PaddedCroutons::blocks_of(f), zap_model(f, f0, Float16::from_bits(0xFC00)));
  auto& h = pc.make<QUint16CroutonTensor>({1, 5, 3, 32}, {0, 2, 1, 0}, 700);
  auto const h0 = PaddedCroutons::blocks_of(h);
  EXPECT_EQ(compat_maxpool_padzap(h, h), 0);
  // Again 0, although the offset is 700.
  EXPECT_EQ(PaddedCroutons::blocks_of(h), zap_model(h, h0, uint16_t(0)));
}

TEST(Padzap, RefusesGridsItsCountsDoNotCover) {
  zp_test::LogCapture log;
  PaddedCroutons pc;
  // Padded extents beyond the smallest whole blocks.
  auto& t = pc.make<QUint8CroutonTensor>({1, 5, 6, 32}, {0, 1, 1, 0}, 0, 1.0f, {0, 8, 0, 0});
  auto const t0 = PaddedCroutons::blocks_of(t);
  // One pad row and five data rows fit one block of 8, but the extra 8 make the grid two blocks
  // high. The op has to refuse this before it writes anything.
  EXPECT_EQ(compat_padzap(t, t), -1);
  EXPECT_EQ(PaddedCroutons::blocks_of(t), t0);
  EXPECT_TRUE(log.contains("::ERROR:Padzap"));
}

TEST(Padzap, TheReferenceCopiesByValueAndWarns) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 2, 3, 4}, 10, 0.5f);
  auto& out = ts.make<QuantUint8Tensor>({1, 2, 3, 4}, 0, 0.25f);
  // Row, column and channel from one counter: i = 17 is row 1, column 1, channel 1. The stored
  // values run from 10 to 33.
  for (unsigned i = 0; i < 24; ++i) at(in, 0, i / 12, i / 4 % 3, i % 4) = uint8_t(10 + i);
  zp_test::LogCapture log(1);
  EXPECT_EQ(compat_padzap_generic(out, in), 0);
  EXPECT_TRUE(log.contains("pad:2334:WARNING:PadZap using reference ..."));
  // Stored 10 + i is the real value i * 0.5, and the output's offset 0 and step 0.25 store that as
  // 2 * i. A byte copy would leave 10 + i.
  for (unsigned i = 0; i < 24; ++i) EXPECT_EQ(at(out, 0, i / 12, i / 4 % 3, i % 4), 2 * i);
  EXPECT_EQ(padzap_generic<Tensor>(out, in, in), 0);
  auto& small = ts.make<QuantUint8Tensor>({1, 2, 3, 3});
  // An output with one channel fewer than the input is refused.
  EXPECT_EQ(compat_padzap_generic(small, in), -1);
}

TEST(Padzap, AllocateIsRefusedWithItsLine) {
  Shapes sh;
  zp_test::LogCapture log;
  int none = 0;
  // Allocation always ends in the error status for these two ops. The log text is matched with its
  // number and line end, so changing the message breaks this test.
  EXPECT_EQ((padzap_inplace_alloc<int, QUint8CroutonTensor>(sh.graph(), none)), 255);
  EXPECT_TRUE(log.contains("pad:2515::ERROR:Fatal error in padzap_inplace_alloc function\n"));
  EXPECT_EQ((depth_pad_zap_inplace_alloc<int, QUint16CroutonTensor>(sh.graph(), none)), 255);
  EXPECT_TRUE(log.contains("pad:2659::ERROR:Fatal error in depth_pad_zap_inplace_alloc function\n"));
}

// ---------------------------------------------------------------- DepthPadzap

TEST(DepthPadzap, ChannelsFromDvToTheEndOfItsBlockBecomeZero) {
  struct Case {
    uint32_t d;
    int32_t dv;
  };
  // Dv 40 clears channels 40 to 63, and Dv 20 clears 20 to 31 but leaves the second block. With D
  // 33 and Dv 1, channel 32 survives. Multiples of 32 change nothing.
  const Case cases[] = {{64, 40}, {64, 64}, {64, 20}, {48, 32}, {64, -5}, {48, 47}, {33, 1}};
  for (auto const& c : cases) {
    PaddedCroutons pc;
    Tensors ts;
    auto& t = pc.make<QUint16CroutonTensor>({2, 9, 5, c.d}, {0, 3, 1, 0});
    auto& n = ts.make<Int32Tensor>({1, 1, 1, 1});
    at(n, 0, 0, 0, 0) = c.dv;
    auto want = PaddedCroutons::blocks_of(t);
    // A negative count becomes a very large unsigned one: -5 turns into 4294967291, beyond any
    // depth here, so the guard below leaves the model unchanged.
    const uint32_t dv = uint32_t(c.dv), db = t.shape_ptr()->max_dims[3] / 32;
    // The depth is rounded up to whole blocks, so 48 counts as 64 and Dv 47 also clears the pad
    // channels 48 to 63. From there the loop steps by the depth blocks, visiting the same depth
    // block at each place of the grid, pad rows and columns included.
    if ((c.d + 31) / 32 * 32 > dv && dv % 32 != 0)
      for (size_t blk = dv / 32; blk < want.size() / 2048; blk += db)
        for (unsigned v = 0; v < 16; ++v)
          for (unsigned i = 4 * (dv % 32); i < 128; ++i) want[blk * 2048 + v * 128 + i] = 0;
    ASSERT_EQ(depth_pad_zap_inplace_impl(t, t, n), 0);
    EXPECT_EQ(PaddedCroutons::blocks_of(t), want) << "D " << c.d << " Dv " << c.dv;
  }
}

// ---------------------------------------------------------------- SlicePad_shape_inplace

struct Window {
  const char* what;
  // Extents of the input, leading pads, leading slices and extents of the output. Output position
  // x reads input position x + q - p.
  std::array<uint32_t, 4> in, p, q, out;
};
// The names give q minus p, so dh -3 pads three rows at the top. The slice reads rows 5 to 13,
// columns 6 to 12 and channels 33 to 62, all inside. In the two misses no output position reaches
// the input, so the whole output is pad.
const Window kWindows[] = {
    {"copy", {1, 9, 10, 40}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 9, 10, 40}},
    {"dh -3", {1, 8, 8, 32}, {0, 3, 0, 0}, {0, 0, 0, 0}, {1, 11, 8, 32}},
    {"dd -5", {1, 4, 5, 32}, {0, 0, 0, 5}, {0, 0, 0, 0}, {1, 4, 5, 37}},
    {"leading partials everywhere", {2, 9, 9, 33}, {1, 3, 5, 7}, {0, 0, 0, 0}, {3, 12, 14, 40}},
    {"trailing partials everywhere", {1, 9, 9, 33}, {0, 0, 0, 0}, {0, 2, 3, 4}, {2, 11, 10, 64}},
    {"small input inside one block", {1, 3, 2, 5}, {0, 2, 1, 3}, {0, 0, 0, 0}, {1, 8, 8, 32}},
    {"slice", {1, 20, 20, 70}, {0, 0, 0, 0}, {0, 5, 6, 33}, {1, 9, 7, 30}},
    {"miss in height", {1, 4, 4, 8}, {0, 0, 0, 0}, {0, 4, 0, 0}, {1, 9, 4, 8}},
    {"miss in depth", {1, 4, 4, 8}, {0, 0, 0, 40}, {0, 0, 0, 0}, {1, 4, 4, 16}},
    {"batch before and after", {1, 3, 3, 3}, {1, 0, 0, 0}, {0, 0, 0, 0}, {3, 3, 3, 3}},
};

// Output element (within its extent): the input's stored element, or for a
// pad position U's first vector byte for byte at the element's byte places.
template <class T>
void expect_inplace(T& out, T const& in, Window const& c, uint8_t const pattern[128], std::string const& what) {
  using L = typename T::layout;
  constexpr unsigned es = sizeof(E<T>);
  unsigned bad = 0;
  for (unsigned b = 0; b < c.out[0]; ++b)
    for (unsigned h = 0; h < c.out[1]; ++h)
      for (unsigned w = 0; w < c.out[2]; ++w)
        for (unsigned d = 0; d < c.out[3]; ++d) {
          // Widened to signed 64 bits before subtracting, so positions ahead of the input come out
          // negative instead of wrapping.
          const int64_t x[4] = {int64_t(b) + c.q[0] - c.p[0], int64_t(h) + c.q[1] - c.p[1],
                                int64_t(w) + c.q[2] - c.p[2], int64_t(d) + c.q[3] - c.p[3]};
          bool inside = true;
          for (int i = 0; i < 4; ++i) inside = inside && x[i] >= 0 && x[i] < int64_t(c.in[i]);
          uint8_t want[4];
          if (inside) {
            // The cast only serves to reach the element accessor; the input is read and not
            // changed.
            std::memcpy(want, &at(const_cast<T&>(in), unsigned(x[0]), unsigned(x[1]), unsigned(x[2]), unsigned(x[3])), es);
          } else {
            // The pattern repeats every 128 bytes through the 2048-byte block, so a pad element
            // depends on where it sits: byte place 300 takes pattern byte 44.
            const unsigned off = L::offset_in_block(h, w, d) * es;
            for (unsigned j = 0; j < es; ++j) want[j] = pattern[(off + j) % 128];
          }
          // Stored bytes are compared, so NaN patterns match themselves. After three reports the
          // remaining mismatches are only counted.
          if (std::memcmp(want, &at(out, b, h, w, d), es) != 0 && bad++ < 3)
            ADD_FAILURE() << what << ": element " << b << "," << h << "," << w << "," << d
                          << (inside ? " (copied)" : " (pad)");
        }
}

// in_pad moves the input's data within its blocks while the output starts at a block edge, so
// input and output blocks need not line up even when the window has no shift.
template <class T, class U>
void crouton_case(Window const& c, std::array<uint8_t, 4> in_pad) {
  PaddedCroutons pc;
  Tensors ts;
  Shapes sh;
  auto& in = pc.make<T>(c.in, in_pad);
  auto& u = pc.make<U>({1, 2, 9, 40});  // noise: a first vector that is not uniform
  auto& out = ts.make<T>({c.out[0], c.out[1], c.out[2], c.out[3]});
  auto& P = sh.make(c.p);
  auto& Q = sh.make(c.q);
  const GraphStatus s = slicepad_shape_va_impl<T, U, TensorShape<4>>(out, in, P, Q, P, u);
  // A fatal assertion leaves just this helper, so after a refusal the output is not compared.
  ASSERT_EQ(s, 0) << c.what;
  uint8_t pattern[128];
  // The first 128 bytes of U's first block as stored, not its first element repeated. The element
  // tests further down use the repeated element instead.
  std::memcpy(pattern, u.blocktab_ptr()[0], 128);
  expect_inplace(out, in, c, pattern, std::string(T::tdef::code) + " " + c.what);
}

// Random windows, shifts and input offsets.
template <class T>
void crouton_random(uint32_t seed, int n) {
  std::mt19937 rng(seed);
  // Stops after the first failing window, so the log shows one case and not the consequences of
  // the same fault many times over.
  for (int i = 0; i < n && !::testing::Test::HasFailure(); ++i) {
    Window c{"random", {}, {}, {}, {}};
    for (int k = 0; k < 4; ++k) {
      c.in[k] = 1 + rng() % (k == 0 ? 2 : k == 3 ? 70 : 19);
      // Pads and slices are drawn independently, so a window may shift either way or miss the
      // input completely; that is a valid result of pad alone.
      c.p[k] = rng() % (k == 3 ? 40 : 11);
      c.q[k] = rng() % (k == 3 ? 40 : 11);
      c.out[k] = 1 + rng() % (k == 0 ? 3 : k == 3 ? 70 : 21);
    }
    // The leading offsets stay below one block in height, width and depth: at most 7 rows,
    // block_cols - 1 columns and 31 channels.
    const std::array<uint8_t, 4> pad = {0, uint8_t(rng() % 8), uint8_t(rng() % T::layout::block_cols),
                                        uint8_t(rng() % 32)};
    crouton_case<T, T>(c, pad);
  }
}

TEST(SlicePadShapeInplace, CroutonBodiesEqualTheElementModelOnRandomWindows) {
  crouton_random<QUint8CroutonTensor>(1, 60);
  crouton_random<QUint16CroutonTensor>(2, 60);
  crouton_random<QInt32CroutonTensor>(3, 40);
  crouton_random<BatchedQUint16CroutonTensor_TCM>(4, 40);
}

template <class T, class U>
void crouton_table(std::array<uint8_t, 4> in_pad) {
  for (auto const& c : kWindows) crouton_case<T, U>(c, in_pad);
}

// Each type runs with the input at a block edge, with the input offset inside its block, or with
// both. The last call also lets U differ from the data in its tensor type.
TEST(SlicePadShapeInplace, CroutonBodiesEqualTheElementModel) {
  crouton_table<QUint8CroutonTensor, QUint8CroutonTensor>({0, 0, 0, 0});
  crouton_table<QUint8CroutonTensor, QUint8CroutonTensor>({0, 2, 3, 5});
  crouton_table<QUint16CroutonTensor, QUint16CroutonTensor>({0, 0, 0, 0});
  crouton_table<QUint16CroutonTensor, QUint16CroutonTensor>({0, 5, 1, 0});
  crouton_table<QInt32CroutonTensor, QInt32CroutonTensor>({0, 1, 1, 9});
  crouton_table<Int32CroutonTensor, Int32CroutonTensor>({0, 0, 0, 0});
  crouton_table<F16CroutonTensor, F16CroutonTensor>({0, 0, 0, 0});
  crouton_table<QInt8CroutonTensor_TCM, QInt8CroutonTensor_TCM>({0, 0, 0, 0});
  crouton_table<BatchedQUint16CroutonTensor_TCM, BatchedQUint16CroutonTensor>({0, 0, 0, 0});
}

// Flat bodies and the wide element loop: the pad element of U repeated.
template <class T, class U, bool Wide = false>
void element_table() {
  std::mt19937 rng(9);
  for (auto const& c : kWindows) {
    Tensors ts;
    PaddedCroutons pc;
    Shapes sh;
    auto& in = ts.make<T>({c.in[0], c.in[1], c.in[2], c.in[3]});
    auto& out = ts.make<T>({c.out[0], c.out[1], c.out[2], c.out[3]});
    auto& u = pc.make<U>({1, 1, 2, 3});
    auto d = in.get_dims_4d();
    for (unsigned b = 0; b < d[0]; ++b)
      for (unsigned h = 0; h < d[1]; ++h)
        for (unsigned w = 0; w < d[2]; ++w)
          for (unsigned k = 0; k < d[3]; ++k) {
            // Random bits go straight into the element's storage, so float types also get NaN and
            // infinity patterns. The op has to move the bits and not pass them through arithmetic.
            const uint32_t r = rng();
            std::memcpy(static_cast<void*>(&at(in, b, h, w, k)), &r, sizeof(E<T>));
          }
    auto& P = sh.make(c.p);
    auto& Q = sh.make(c.q);
    GraphStatus s;
    // The choice is made at compile time; inside this template the branch not taken is discarded
    // and so not instantiated for types it was not made for.
    if constexpr (Wide) {
      s = slicepad_shape_va_wide_impl<T, U, TensorShape<4>>(out, in, P, Q, P, u);
    } else {
      s = slicepad_shape_va_impl<T, U, TensorShape<4>>(out, in, P, Q, P, u);
    }
    ASSERT_EQ(s, 0) << c.what;
    uint8_t e[4], pattern[128];
    std::memcpy(e, &at(u, 0, 0, 0, 0), sizeof(E<U>));
    // Pad elements here are U's first element over and over, independent of position, so comparing
    // from the start of the pattern is right for each pad position.
    for (unsigned i = 0; i < 128; ++i) pattern[i] = e[i % sizeof(E<U>)];
    // A flat output's element order is its own: compare by element.
    unsigned bad = 0;
    for (unsigned b = 0; b < c.out[0]; ++b)
      for (unsigned h = 0; h < c.out[1]; ++h)
        for (unsigned w = 0; w < c.out[2]; ++w)
          for (unsigned k = 0; k < c.out[3]; ++k) {
            const int64_t x[4] = {int64_t(b) + c.q[0] - c.p[0], int64_t(h) + c.q[1] - c.p[1],
                                  int64_t(w) + c.q[2] - c.p[2], int64_t(k) + c.q[3] - c.p[3]};
            bool inside = true;
            for (int i = 0; i < 4; ++i) inside = inside && x[i] >= 0 && x[i] < int64_t(c.in[i]);
            // Points either into the input or at the repeated pad element; the comparison below
            // reads one element's bytes from there.
            void const* want = inside ? static_cast<void const*>(&at(in, unsigned(x[0]), unsigned(x[1]), unsigned(x[2]), unsigned(x[3]))) : pattern;
            if (std::memcmp(want, &at(out, b, h, w, k), sizeof(E<T>)) != 0 && bad++ < 3)
              ADD_FAILURE() << T::tdef::code << " " << c.what << ": " << b << "," << h << "," << w << "," << k;
          }
    // Nothing past the flat output's elements.
    if constexpr (!T::layout::is_indirect) {
      // Only a layout with direct storage has one run of elements whose end can be computed. The
      // 64 bytes after it must still hold the canary, which catches vector writes that run past a
      // partial tail.
      auto const* tail = static_cast<uint8_t const*>(out.raw_data()) +
                         sizeof(E<T>) * c.out[0] * c.out[1] * c.out[2] * c.out[3];
      for (unsigned i = 0; i < 64; ++i) ASSERT_EQ(tail[i], kCanary) << c.what;
    }
  }
}

TEST(SlicePadShapeInplace, FlatAndWideBodiesEqualTheElementModel) {
  element_table<QuantUint8Tensor, QUint8CroutonTensor>();
  element_table<QuantInt8Tensor_TCM, QInt8CroutonTensor>();
  element_table<QuantUint16Tensor, QUint16CroutonTensor>();
  element_table<PlainFloat16Tensor, F16CroutonTensor_TCM>();
  element_table<QuantInt32Tensor, QInt32CroutonTensor>();
  element_table<Int32Tensor, Int32CroutonTensor>();
  element_table<QuantUint16Tensor, QUint16H1WideCroutonTensor, true>();
  element_table<QUint16H1WideCroutonTensor, QUint16H1WideCroutonTensor_TCM, true>();
}

TEST(SlicePadShapeInplace, AFloatOutputTakesTheIntegerPadBits) {
  Tensors ts;
  Shapes sh;
  auto& in = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  // Channel 0 is inside the input and channel 1 is past it, so one call shows both a copied value
  // and a pad value.
  auto& out = ts.make<PlainFloatTensor>({1, 1, 1, 2});
  auto& u = ts.make<Int32CroutonTensor>({1, 1, 1, 1});
  at(u, 0, 0, 0, 0) = 1;
  at(in, 0, 0, 0, 0) = 2.5f;
  auto& z = sh.make({0, 0, 0, 0});
  ASSERT_EQ((slicepad_shape_va_impl<PlainFloatTensor, Int32CroutonTensor, TensorShape<4>>(out, in, z, z, z, u)), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 0), 2.5f);
  EXPECT_EQ(std::bit_cast<uint32_t>(at(out, 0, 0, 0, 1)), 1u);  // the smallest denormal, not 1.0
}

TEST(SlicePadShapeInplace, APadTensorWithoutElementsIsRefusedAndNothingWritten) {
  Tensors ts;
  PaddedCroutons pc;
  Shapes sh;
  auto& z = sh.make({0, 0, 0, 0});
  // A depth of 0 leaves U without any element to take the pad from.
  auto& none8 = pc.make<QUint8CroutonTensor>({1, 1, 1, 0});
  auto& fin = ts.make<QuantUint8Tensor>({1, 2, 2, 2});
  auto& fout = ts.make<QuantUint8Tensor>({1, 2, 2, 2});
  auto& cin = pc.make<QUint8CroutonTensor>({1, 2, 2, 2});
  auto& cout = pc.make<QUint8CroutonTensor>({1, 2, 2, 2});
  auto& win = ts.make<ShflSWeightsTensor>({1, 1, 32, 32});
  auto& wout = ts.make<ShflSWeightsTensor>({1, 1, 32, 32});
  const auto c0 = PaddedCroutons::blocks_of(cout);
  zp_test::LogCapture log;
  // The windows are plain copies of equal extents that need no pad at all, and still the calls are
  // refused: U is checked whether or not it would be used.
  EXPECT_EQ((slicepad_shape_va_impl<QuantUint8Tensor, QUint8CroutonTensor, TensorShape<4>>(fout, fin, z, z, z, none8)), -1);
  EXPECT_EQ((slicepad_shape_va_impl<QUint8CroutonTensor, QUint8CroutonTensor, TensorShape<4>>(cout, cin, z, z, z, none8)), -1);
  EXPECT_EQ((slicepad_shfl_weights_impl<ShflSWeightsTensor, QUint8CroutonTensor>(wout, win, z, z, z, none8)), -1);
  // The outputs still hold the canary they were made with: 1 * 2 * 2 * 2 = 8 bytes here and 32 *
  // 32 = 1024 for the weights below. For the crouton output the blocks saved beforehand are
  // compared.
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(static_cast<uint8_t const*>(fout.raw_data())[i], kCanary);
  for (unsigned i = 0; i < 1024; ++i) ASSERT_EQ(static_cast<uint8_t const*>(wout.raw_data())[i], kCanary);
  EXPECT_EQ(PaddedCroutons::blocks_of(cout), c0);
  EXPECT_TRUE(log.contains("::ERROR:SlicePad_shape_inplace: the pad tensor holds no element"));
}

// ---------------------------------------------------------------- weights

struct WeightCase {
  const char* what;
  std::array<uint32_t, 4> in, p, q, out;
};

template <class T, class U>
void weights_case(WeightCase const& c) {
  Tensors ts;
  PaddedCroutons pc;
  Shapes sh;
  auto& in = ts.make<T>({c.in[0], c.in[1], c.in[2], c.in[3]});
  auto& out = ts.make<T>({c.out[0], c.out[1], c.out[2], c.out[3]});
  auto& u = pc.make<U>({1, 1, 1, 1});
  std::mt19937 rng(21);
  auto* ip = static_cast<uint8_t*>(in.raw_data());
  // The raw storage is filled without regard to the layout. The model reads the input through the
  // element accessor, so it needs no knowledge of the order.
  for (unsigned i = 0; i < in.total_storage_bytes(); ++i) ip[i] = uint8_t(rng());
  auto& P = sh.make(c.p);
  auto& Q = sh.make(c.q);
  GraphStatus s;
  if constexpr (std::is_same_v<T, ShflSWeightsTensor>) {
    s = slicepad_shfl_weights_impl<T, U>(out, in, P, Q, P, u);
  } else {
    s = slicepad_deep_weights_impl<T, U>(out, in, P, Q, P, u);
  }
  ASSERT_EQ(s, 0) << c.what;
  uint8_t padb;
  // Copied as a raw byte so that signed and unsigned U types give the same comparison.
  std::memcpy(&padb, &at(u, 0, 0, 0, 0), 1);
  unsigned bad = 0;
  for (unsigned a = 0; a < c.out[0]; ++a)
    for (unsigned b = 0; b < c.out[1]; ++b)
      for (unsigned x = 0; x < c.out[2]; ++x)
        for (unsigned y = 0; y < c.out[3]; ++y) {
          const int64_t v[4] = {int64_t(a) + c.q[0] - c.p[0], int64_t(b) + c.q[1] - c.p[1],
                                int64_t(x) + c.q[2] - c.p[2], int64_t(y) + c.q[3] - c.p[3]};
          bool inside = true;
          for (int i = 0; i < 4; ++i) inside = inside && v[i] >= 0 && v[i] < int64_t(c.in[i]);
          uint8_t want = padb;
          if (inside) std::memcpy(&want, &at(in, unsigned(v[0]), unsigned(v[1]), unsigned(v[2]), unsigned(v[3])), 1);
          uint8_t got;
          std::memcpy(&got, &at(out, a, b, x, y), 1);
          if (got != want && bad++ < 3)
            ADD_FAILURE() << T::tdef::code << " " << c.what << ": " << a << "," << b << "," << x << "," << y;
        }
  // The byte right after the output's storage must keep the canary, so a block written past the
  // end is noticed.
  EXPECT_EQ(after_storage(out)[0], kCanary) << c.what;
}

TEST(SlicePadShapeInplace, WeightBlockPathsEqualTheElementRule) {
  // Shifts by whole multiples of 32 can move blocks, and other shifts or depths go by element. In
  // the second case the output starts at input index 1 of dimension 0, its channels 0 to 31 are
  // pad and channels 32 to 95 read 0 to 63.
  const WeightCase shfl[] = {
      {"d2 +32, the input without its first 32", {1, 2, 96, 64}, {0, 0, 0, 0}, {0, 0, 32, 0}, {1, 2, 64, 64}},
      {"d3 -32 and d0 +1", {3, 1, 32, 64}, {0, 0, 0, 32}, {1, 0, 0, 0}, {2, 1, 32, 96}},
      {"d2 +16: the element path", {2, 1, 64, 32}, {0, 0, 0, 0}, {0, 0, 16, 0}, {2, 1, 32, 32}},
      {"output depth 16: the element path", {1, 1, 32, 32}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 16, 32}},
      {"beyond the input in dimension 0", {2, 1, 32, 32}, {0, 0, 0, 0}, {5, 0, 0, 0}, {1, 1, 32, 32}},
  };
  for (auto const& c : shfl) {
    weights_case<ShflSWeightsTensor, QUint8CroutonTensor>(c);
    weights_case<ShflSWeightsTensor, QInt8CroutonTensor>(c);
  }
  // A shift of 32 is half of a 64-channel block here. In the first case output channels 0 to 31
  // are pad, 32 to 95 are data and 96 to 127 are pad again, so both output blocks mix the two.
  const WeightCase deep[] = {
      {"d3 -32: first halves pad", {1, 2, 32, 64}, {0, 0, 0, 32}, {0, 0, 0, 0}, {1, 2, 32, 128}},
      {"d2 +32, d1 -1", {2, 2, 64, 128}, {0, 1, 0, 0}, {0, 0, 32, 0}, {2, 3, 32, 128}},
      {"d3 +16: the element path", {1, 1, 32, 128}, {0, 0, 0, 0}, {0, 0, 0, 16}, {1, 1, 32, 64}},
      {"beyond the input in dimension 0", {1, 1, 32, 64}, {0, 0, 0, 0}, {3, 0, 0, 0}, {2, 1, 32, 64}},
  };
  for (auto const& c : deep) {
    weights_case<DpSWeightsTensor, QUint8CroutonTensor>(c);
    weights_case<DpSWeightsTensor, QInt8CroutonTensor>(c);
  }
}

TEST(SlicePadShapeInplace, WeightPathsEqualTheElementRuleOnRandomWindows) {
  std::mt19937 rng(77);
  for (int i = 0; i < 40 && !HasFailure(); ++i) {
    const uint32_t g = i % 2 == 0 ? 32 : 64;  // channel blocks of dimension 3: shuffled, deep
    WeightCase c{"random", {}, {}, {}, {}};
    // Values in a braced list are evaluated left to right, so the draws have a fixed order and the
    // seed gives the same windows everywhere. Dimension 3 stays a multiple of the layout's channel
    // block.
    c.in = {1 + rng() % 3, 1 + rng() % 3, 32 * (1 + rng() % 3), g * (1 + rng() % 2)};
    c.out = {1 + rng() % 3, 1 + rng() % 3, 32 * (1 + rng() % 2), g * (1 + rng() % 2)};
    const bool blocks = rng() % 2 == 0;
    for (int k = 0; k < 4; ++k) {
      // Dimensions 0 and 1 shift by single steps. Dimensions 2 and 3 shift by 0, 32 or 64 in block
      // rounds and by 0, 1 or 2 otherwise, so p 64 with q 32 is a block shift and p 2 with q 1 is
      // not.
      const uint32_t unit = k < 2 || !blocks ? 1 : 32;
      c.p[k] = unit * (rng() % 3);
      c.q[k] = unit * (rng() % 3);
    }
    if (g == 32) {
      weights_case<ShflSWeightsTensor, QUint8CroutonTensor>(c);
    } else {
      weights_case<DpSWeightsTensor, QInt8CroutonTensor>(c);
    }
  }
}

}  // namespace
}  // namespace pad_inplace_test
}  // namespace ops_int_test
