// The quantized crouton Add and WeightedSum: the fixed-point parameter rules,
// the block arithmetic against its formula, the direct body's paths (block,
// tile, reference) on real crouton tensors with padding, and the compile step
// with its record and recompile registration.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "elementwise_kernels.h"
#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/graph/runlists/op_record.h"
#include "engine/serial/class_registry.h"
#include "engine/serial/deserializer.h"
#include "ops/elementwise/elementwise.h"
#include "ops/elementwise/elementwise_add.h"
#include "ops/elementwise/q_elementwise.h"
#include "tests/ops/common/loaded_op.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace elementwise_add_test {
namespace {

using ops_int_test::AlignedBytes;
using ops_int_test::listed_for_recompile;
using ops_int_test::LoadedOp;
using trisk::AddFixedPoint;

// ---- tensors with leading padding over test-owned blocks ----

class Croutons {
 public:
  Croutons() : g(std::make_unique<Graph>(7)) {}
  // Tensors are constructed against *g, so they are dropped before the graph. The blocks, tables
  // and shapes they point into are members destroyed after this body, so the tensors' pointers
  // stay valid for the tensors' whole life.
  ~Croutons() {
    tensors_.clear();
    g.reset();
  }

  // A crouton tensor of dims b, h, w, d with leading pads (h, w, d), its
  // padded extents whole blocks (plus `extra_d` depth), blocks filled with
  // noise.
  template <class T>
  T& make(std::array<uint32_t, 4> dims, std::array<uint8_t, 3> pad = {0, 0, 0}, int32_t offset = 0,
          float step = 1.0f, uint32_t extra_d = 0) {
    // The constructed tensor supplies type and quantization from this definition. Its shape and
    // block table are then replaced below by test-owned ones, which is how leading padding and
    // extra depth get in.
    OutputDef def{};
    def.rank = 4;
    def.dtype = T::dtype;
    for (unsigned i = 0; i < 4; ++i) def.max_sizes[i] = dims[i];
    def.zero_offset = offset;
    def.stepsize = step;
    auto t = std::make_unique<T>(nullptr, def, *g);
    auto shape = std::make_unique<Shape<4>>();
    // A block is 2048 bytes for both element sizes: 8 x 8 x 32 one-byte elements, or 8 x 4 x 32
    // two-byte elements. The width extent must follow the element size or the block count comes
    // out wrong.
    const uint32_t ext[4] = {1, 8, T::element_size == 2 ? 4u : 8u, 32};
    const uint8_t pads[4] = {0, pad[0], pad[1], pad[2]};
    for (unsigned i = 0; i < 4; ++i) {
      shape->dims[i] = dims[i];
      shape->pad[i] = pads[i];
      // Leading pad plus data is rounded up to whole blocks. For dims {2, 11, 13, 40} and pads {0,
      // 5, 7} in 8 bits, height 11 becomes 16, width 18 becomes 24 and depth 47 becomes 64.
      shape->max_dims[i] = (dims[i] + pads[i] + (i == 3 ? extra_d : 0) + ext[i] - 1) / ext[i] * ext[i];
    }
    // Each division is exact when evaluated left to right, because the extents were just rounded
    // up to block multiples. The 2 x 16 x 24 x 64 example gives 2 x 2 x 3 x 2 = 24 blocks.
    const unsigned n = shape->max_dims[0] * shape->max_dims[1] / 8 * shape->max_dims[2] / ext[2] * shape->max_dims[3] / 32;
    // The tensor keeps a raw pointer to this inner vector's buffer. Later growth of tables_ moves
    // the inner vectors, and a moved vector keeps its buffer, so pointers handed out earlier stay
    // good.
    tables_.push_back(std::vector<void*>(n));
    // A new seed per tensor gives operands different noise while a rerun repeats the same bytes.
    // Several tests use this noise directly as their input, and it also fills the padding, where a
    // stray read would then show up.
    std::mt19937 rng(seed_++);
    for (unsigned i = 0; i < n; ++i) {
      blocks_.push_back(std::make_unique<AlignedBytes>(2048));
      for (unsigned k = 0; k < 2048; ++k) blocks_.back()->data()[k] = static_cast<uint8_t>(rng());
      tables_.back()[i] = blocks_.back()->data();
    }
    // The two pointers are overwritten in place through the layout offsets. The tensor does not
    // own what they refer to: shapes_ and tables_ do, and must outlive it.
    char* obj = reinterpret_cast<char*>(t.get());
    *reinterpret_cast<Shape<4> const**>(obj + trisk::layout_offsets::shape<T>) = shape.get();
    *reinterpret_cast<void***>(obj + trisk::layout_offsets::storage<T>) = tables_.back().data();
    shapes_.push_back(std::move(shape));
    // The reference is taken before the unique_ptr moves into tensors_. The object itself stays
    // where it is, so callers can hold the reference until the fixture is destroyed.
    T& r = *t;
    tensors_.push_back(std::move(t));
    return r;
  }

  // Builds a tensor over one contiguous buffer, without padding. The buffer has 128 bytes more
  // than the tensor needs, so a test can look behind the last element after a run.
  template <class T>
  T& make_flat(std::array<uint32_t, 4> dims, int32_t offset = 0, float step = 1.0f) {
    OutputDef def{};
    def.rank = 4;
    def.dtype = T::dtype;
    for (unsigned i = 0; i < 4; ++i) def.max_sizes[i] = dims[i];
    def.zero_offset = offset;
    def.stepsize = step;
    auto t = std::make_unique<T>(nullptr, def, *g);
    blocks_.push_back(std::make_unique<AlignedBytes>(t->total_storage_bytes() + 128));
    t->set_raw_data_despite_danger(blocks_.back()->data());
    T& r = *t;
    tensors_.push_back(std::move(t));
    return r;
  }

  // Used for the weights of WeightedSum, which arrive as 1x1x1x1 float tensors and not as plain
  // numbers.
  PlainFloatTensor& scalar(float v) {
    auto& t = make_flat<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(t.raw_data()) = v;
    return t;
  }

  // Gives t the quantization of a new tensor with this offset and step.
  template <class T>
  void requantize(T& t, int32_t offset, float step) {
    // The donor tensor is made just for its interface and stays in tensors_. Dims, shape and
    // stored codes of t are untouched, so the same bytes now stand for other real values. A
    // compiled op sees the change at its next compile.
    T& q = make_flat_like<T>(offset, step);
    t.interface_ptr_ref() = q.interface_ptr();
  }

  std::unique_ptr<Graph> g;

 private:
  // No storage is attached, so the result must not be read or written as data. All dims are 1
  // because requantize takes nothing but the interface from it.
  template <class T>
  T& make_flat_like(int32_t offset, float step) {
    OutputDef def{};
    def.rank = 4;
    def.dtype = T::dtype;
    for (unsigned i = 0; i < 4; ++i) def.max_sizes[i] = 1;
    def.zero_offset = offset;
    def.stepsize = step;
    auto t = std::make_unique<T>(nullptr, def, *g);
    T& r = *t;
    tensors_.push_back(std::move(t));
    return r;
  }

  uint32_t seed_ = 1;
  std::vector<std::unique_ptr<AlignedBytes>> blocks_;
  std::vector<std::vector<void*>> tables_;
  std::vector<std::unique_ptr<Shape<4>>> shapes_;
  std::vector<std::unique_ptr<Tensor>> tensors_;
};

// Indexes are logical: element_ptr resolves them to the stored position, so tests use the same
// coordinates whatever padding or layout the tensor has.
template <class T>
typename T::element_type& at(T& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  long idx[4] = {long(b), long(h), long(w), long(d)};
  return *t.element_ptr(4, idx);
}

// Visits logical elements with depth varying fastest and leaves padding out. Tests pass one
// operand here and index the others with the same coordinates, so those must have dims at least as
// large or handle broadcasting themselves.
template <class T, class F>
void each(T const& t, F f) {
  for (unsigned b = 0; b < t.dim(0); ++b)
    for (unsigned h = 0; h < t.dim(1); ++h)
      for (unsigned w = 0; w < t.dim(2); ++w)
        for (unsigned d = 0; d < t.dim(3); ++d) f(b, h, w, d);
}

// The float reference of one output element (what the reference path stores).
int32_t reference_code(float x, float y, float recip, int32_t off, int32_t hi) {
  const float r = x + y;
  // fmaf rounds the product and sum once, and nearbyintf sends halves to even in the default
  // rounding mode. A sum of 5 at recip 0.5 is 2.5 and gives 2, whereas the fixed-point paths round
  // halves up and give 3.
  const float q = std::nearbyintf(std::fmaf(r, recip, static_cast<float>(off)));
  // The range check happens in float, so the cast to int32 is reached only by values already
  // between 0 and hi.
  return q < 0 ? 0 : q > float(hi) ? hi : static_cast<int32_t>(q);
}

// ---- parameter rules ----

TEST(CroutonAddParams, EightBitRulesOfTheTable) {
  // rA and rB are the ratios of input step to output step. The expected multipliers are ratio x
  // 2^(8 + s), rounded to nearest: 31.9 x 2^9 = 16332.8 gives 16333, and 0.001 x 2^15 = 32.77
  // gives 33. The shift falls as the ratio sum S grows.
  struct Case {
    float rA, rB;
    int32_t oA, oB, oOut;
    bool ok;
    int32_t s, mA, mB, bias;
  } cases[] = {
      {1.0f, 1.0f, 0, 0, 0, true, 4, 4096, 4096, 0},          // S = 2.0005: e = 128
      {0.25f, 0.25f, 0, 0, 0, true, 6, 4096, 4096, 0},        // S = 0.5: e = 126
      {1.0f, 1.0f, 10, 20, 5, true, 4, 4096, 4096, -400},     // 80 - (122880 + 128) >> 8
      {0.5f, 0.5f, 10, 20, 15, true, 5, 4096, 4096, 0},       // 480 - 480
      {0.001f, 0.002f, 0, 0, 3, true, 7, 33, 66, 384},        // tiny S: the shift caps at 7
      {40.0f, 24.0f, 0, 0, 0, false, 0, 0, 0, 0},             // S >= 64
      {63.0f, 0.99f, 0, 0, 0, false, 0, 0, 0, 0},             // 63.99 x 1.00024 reaches 64
      {31.9f, 0.0f, 0, 0, 0, true, 1, 16333, 0, 0},           // e = 131: s = 1
  };
  for (auto const& c : cases) {
    AddFixedPoint p;
    ASSERT_EQ(trisk::add_params_u8(c.rA, c.rB, c.oA, c.oB, c.oOut, p), c.ok) << c.rA << " + " << c.rB;
    // A refused pair is checked for the refusal alone; the parameter values are not compared, and
    // the zeros in those rows are fillers.
    if (!c.ok) continue;
    EXPECT_EQ(p.shift, c.s) << c.rA;
    EXPECT_EQ(p.mA, c.mA) << c.rA;
    EXPECT_EQ(p.mB, c.mB) << c.rA;
    EXPECT_EQ(p.bias, c.bias) << c.rA;
  }
}

TEST(CroutonAddParams, SixteenBitRulesAndTheTwoRoundings) {
  AddFixedPoint p;
  // The flag picks between the two ways of rounding the ratio up before its exponent is taken.
  // None of the ratios in this loop lies just below a power of two, so both settings must agree.
  for (bool compiled : {false, true}) {
    // In 16 bits the multiplier is ratio x 2^(1 + s), so 10000 at s = 0 gives 20000. The larger
    // ratio sets the shift, not the sum: 1.0 with 1.0 below gives 13, the same as a single ratio
    // just under 2.
    ASSERT_TRUE(trisk::add_params_u16(10000.0f, 10000.0f, 0, 0, 0, compiled, p));
    EXPECT_EQ(p.shift, 0);
    EXPECT_EQ(p.mA, 20000);
    EXPECT_EQ(p.mB, 20000);
    ASSERT_TRUE(trisk::add_params_u16(1.0f, 1.0f, 100, 200, 50, compiled, p));
    EXPECT_EQ(p.shift, 13);
    EXPECT_EQ(p.mA, 16384);
    // The output offset is scaled by the shift and the input offsets by the multipliers, halved
    // like the products: 409600 - 2457600 = -2048000.
    EXPECT_EQ(p.bias, (50 << 13) - (16384 * 300) / 2);
    ASSERT_TRUE(trisk::add_params_u16(0.001f, 0.0f, 0, 0, 0, compiled, p));
    EXPECT_EQ(p.shift, 15) << "k is at least -1";
    EXPECT_EQ(p.mA, 66);
    ASSERT_TRUE(trisk::add_params_u16(-2.0f, 0.5f, 0, 0, 0, compiled, p));
    EXPECT_EQ(p.mA, 0) << "negative multipliers become 0";
    EXPECT_FALSE(trisk::add_params_u16(16384.0f, 1.0f, 0, 0, 0, compiled, p)) << "the shift would be negative";
  }
  // 3.05e-5 below 2: the compile step's product crosses the power of two,
  // the direct body's 256 ulps do not.
  float m;
  // The value is given as bits so that no decimal conversion moves it. It lies 0x200 = 512 ulps
  // below 2.0, so adding 256 ulps still leaves it under 2 and the shift stays 13. Crossing 2 costs
  // one bit of shift.
  const uint32_t bits = 0x3FFFFE00u;
  std::memcpy(&m, &bits, 4);
  ASSERT_TRUE(trisk::add_params_u16(m, 0.0f, 0, 0, 0, false, p));
  EXPECT_EQ(p.shift, 13);
  ASSERT_TRUE(trisk::add_params_u16(m, 0.0f, 0, 0, 0, true, p));
  EXPECT_EQ(p.shift, 12);
}

// ---- block arithmetic against the formula ----

int64_t rsh(int64_t v, int32_t s) { return s == 0 ? v : (v + (int64_t{1} << (s - 1))) >> s; }
// Clamps in 64 bits before narrowing, so 300 becomes 255 in uint8_t instead of wrapping to 44. The
// formulas below use it twice: on the biased sum and on the final code.
template <class T>
T clampv(int64_t v) {
  return static_cast<T>(std::clamp<int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

TEST(CroutonAddArithmetic, EightBitBlocksEqualTheFormulaOverAllCodePairs) {
  // 32 blocks hold all 65536 (a, b) pairs.
  std::vector<AlignedBytes> a_mem, b_mem, o_mem;
  std::vector<void*> at, bt, ot;
  // All blocks are created before the next loop takes their addresses, since growth of these
  // vectors may relocate the AlignedBytes objects.
  for (unsigned i = 0; i < 32; ++i) {
    a_mem.emplace_back(2048), b_mem.emplace_back(2048), o_mem.emplace_back(2048);
  }
  for (unsigned i = 0; i < 32; ++i) {
    for (unsigned k = 0; k < 2048; ++k) {
      // The pair number carries both codes: a in the high byte, b in the low byte. Block 1, byte 5
      // is pair 2053 = 0x0805, so a = 8 and b = 5.
      const unsigned pair = i * 2048 + k;
      a_mem[i].data()[k] = uint8_t(pair >> 8);
      b_mem[i].data()[k] = uint8_t(pair);
    }
    at.push_back(a_mem[i].data()), bt.push_back(b_mem[i].data()), ot.push_back(o_mem[i].data());
  }
  // The largest combination, 31.9 + 31.9 = 63.8, comes close to the limit of 64 for the ratio sum,
  // so the grid reaches the small shifts as well as the capped shift of 7.
  const float ratios[] = {0.004f, 0.07f, 0.3f, 1.0f, 2.5f, 7.9f, 20.0f, 31.9f};
  for (float rA : ratios)
    for (float rB : ratios) {
      AddFixedPoint p;
      if (!trisk::add_params_u8(rA, rB, 37, 201, 128, p)) continue;
      elementwise_add_crouton_u8(ot.data(), const_cast<const void* const*>(at.data()),
                                 const_cast<const void* const*>(bt.data()), 32, p.mA, p.mB, p.shift, p.bias, 8);
      for (unsigned pair = 0; pair < 65536; ++pair) {
        // With both ratios 1, s = 4, both multipliers are 4096 and the bias is 2048 - 3808 =
        // -1760. For a = 100 and b = 200, t = 4800, v = 3040 and (3040 + 8) >> 4 = 190, which is
        // (100 - 37) + (200 - 201) + 128.
        const int64_t a = pair >> 8, b = pair & 0xFF;
        const int64_t t = (a * p.mA + b * p.mB) >> 8;  // exact floor
        // The biased sum saturates at 16 bits before the rounding shift. Leaving this clamp out of
        // the model would hide a block kernel that wraps there.
        const int64_t v = clampv<int16_t>(t + p.bias);
        const uint8_t want = clampv<uint8_t>(rsh(v, p.shift));
        ASSERT_EQ(o_mem[pair / 2048].data()[pair % 2048], want) << "rA=" << rA << " rB=" << rB << " a=" << a << " b=" << b;
      }
    }
}

TEST(CroutonAddArithmetic, SixteenBitBlocksEqualTheFormulaOverACodeGrid) {
  // Codes 0, 257, ..., 65535 and the edges around them, every pair.
  std::vector<uint16_t> codes;
  // 65535 is 255 x 257, so the loop gives 256 codes and ends exactly on the top code. The 255
  // neighbours one below bring the list to 511 codes.
  for (uint32_t c = 0; c <= 65535; c += 257) {
    codes.push_back(uint16_t(c));
    if (c > 0) codes.push_back(uint16_t(c - 1));
  }
  // 511 x 511 = 261121 pairs at 1024 two-byte elements per block fill 256 blocks, with 1023
  // elements left over in the last one.
  const size_t pairs = codes.size() * codes.size(), nb = (pairs + 1023) / 1024;
  std::vector<AlignedBytes> a_mem, b_mem, o_mem;
  std::vector<void*> at, bt, ot;
  for (size_t i = 0; i < nb; ++i) a_mem.emplace_back(2048), b_mem.emplace_back(2048), o_mem.emplace_back(2048);
  for (size_t i = 0; i < nb; ++i) at.push_back(a_mem[i].data()), bt.push_back(b_mem[i].data()), ot.push_back(o_mem[i].data());
  auto put = [&](std::vector<AlignedBytes>& m, size_t i, uint16_t v) { std::memcpy(m[i / 1024].data() + 2 * (i % 1024), &v, 2); };
  // Runs past the last pair to the end of the last block. The kernel processes whole blocks, so
  // the unused tail gets zeros to keep its input defined; the comparison below stops at pairs.
  for (size_t i = 0; i < nb * 1024; ++i) {
    put(a_mem, i, i < pairs ? codes[i / codes.size()] : 0);
    put(b_mem, i, i < pairs ? codes[i % codes.size()] : 0);
  }
  // The top ratio, 8191, stays below 8192 under either rounding, so the parameter step must accept
  // every combination. That is why the result is asserted and not skipped as in the 8-bit test.
  const float ratios[] = {0.0001f, 0.05f, 0.7f, 1.0f, 3.3f, 100.0f, 8191.0f};
  for (float rA : ratios)
    for (float rB : ratios)
      for (bool compiled : {false, true}) {
        AddFixedPoint p;
        ASSERT_TRUE(trisk::add_params_u16(rA, rB, 32768, 1000, 30000, compiled, p));
        elementwise_add_crouton_u16(ot.data(), const_cast<const void* const*>(at.data()),
                                    const_cast<const void* const*>(bt.data()), int32_t(nb), p.mA, p.mB, p.shift, p.bias);
        for (size_t i = 0; i < pairs; ++i) {
          const int64_t a = codes[i / codes.size()], b = codes[i % codes.size()];
          // The products need 64 bits here: 65535 times a multiplier near 32767 already fills 31
          // bits, and two of them are added. The halved, biased sum is then saturated to 32 bits.
          // With both ratios 1, a = 32896 and b = 1028 give 128 + 28 + 30000 = 30156.
          const int64_t t = (a * p.mA + b * p.mB) >> 1;
          const int64_t v = clampv<int32_t>(t + p.bias);
          const uint16_t want = clampv<uint16_t>(rsh(v, p.shift));
          uint16_t got;
          std::memcpy(&got, o_mem[i / 1024].data() + 2 * (i % 1024), 2);
          ASSERT_EQ(got, want) << "rA=" << rA << " rB=" << rB << " a=" << a << " b=" << b;
        }
      }
}

// ---- the direct body ----

TEST(CroutonAdd, EdgeCasesOfTheDirectBody) {
  Croutons c;
  {  // All steps equal: 100 + 27 = 127, 200 + 100 saturates.
    // Omitted arguments give offset 0 and step 1, so both ratios are 1 and the stored codes add
    // directly.
    auto& a = c.make<QUint8CroutonTensor>({1, 8, 8, 32});
    auto& b = c.make<QUint8CroutonTensor>({1, 8, 8, 32});
    auto& o = c.make<QUint8CroutonTensor>({1, 8, 8, 32});
    each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      const bool odd = (h + w + d) & 1;
      at(a, n, h, w, d) = odd ? 200 : 100;
      at(b, n, h, w, d) = odd ? 100 : 27;
    });
    EXPECT_EQ(trisk::sarn_add(o, a, b), 0);
    each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      ASSERT_EQ(at(o, n, h, w, d), ((h + w + d) & 1) ? 255 : 127);
    });
  }
  {  // rA = rB = 0.25: s = 6, (a + b) / 4 rounded.
    auto& a = c.make<QUint8CroutonTensor>({1, 8, 8, 32}, {}, 0, 1.0f);
    auto& b = c.make<QUint8CroutonTensor>({1, 8, 8, 32}, {}, 0, 1.0f);
    auto& o = c.make<QUint8CroutonTensor>({1, 8, 8, 32}, {}, 0, 4.0f);
    EXPECT_EQ(trisk::sarn_add(o, a, b), 0);
    each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      // The inputs are the noise left by make. Halves round up: a sum of 6 is 1.5 and gives 8 / 4
      // = 2, while 5 gives 7 / 4 = 1. The largest sum, 510, gives 128, so nothing saturates.
      const int s = at(a, n, h, w, d) + at(b, n, h, w, d);
      ASSERT_EQ(at(o, n, h, w, d), (s + 2) / 4) << s;
    });
  }
  {  // rA + rB >= 64: warning 248 and the float reference.
    auto& a = c.make<QUint8CroutonTensor>({1, 3, 5, 7}, {}, 1, 40.0f);
    auto& b = c.make<QUint8CroutonTensor>({1, 3, 5, 7}, {}, 0, 40.0f);
    auto& o = c.make<QUint8CroutonTensor>({1, 3, 5, 7}, {}, 2, 1.0f);
    each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      // Small codes keep the results distinguishable. a - 1 lies in 0 to 2 and b in 0 to 3, so the
      // largest result is 2 + 80 + 120 = 202 and no mismatch can hide behind saturation.
      at(a, n, h, w, d) = uint8_t(1 + (h + d) % 3);
      at(b, n, h, w, d) = uint8_t(w % 4);
    });
    zp_test::LogCapture log(1);
    EXPECT_EQ(trisk::sarn_add(o, a, b), 0);
    EXPECT_TRUE(log.contains("elementwise:248:WARNING:Oops: scale for add/sub is too large, trying to bail...\n"));
    each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      const int want = std::min(255, 2 + 40 * (at(a, n, h, w, d) - 1) + 40 * at(b, n, h, w, d));
      ASSERT_EQ(at(o, n, h, w, d), want);
    });
  }
  {  // A ratio of 10000 in 16 bits: error line 277, the op goes on with s = 0.
    auto& a = c.make<QUint16CroutonTensor_TCM>({1, 8, 4, 32}, {}, 0, 10000.0f);
    auto& b = c.make<QUint16CroutonTensor_TCM>({1, 8, 4, 32}, {}, 0, 10000.0f);
    auto& o = c.make<QUint16CroutonTensor_TCM>({1, 8, 4, 32}, {}, 0, 1.0f);
    each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      // With a up to 2 and b up to 1 the largest sum is 30000, which fits 16 bits, so the exact
      // product is checked although the op has logged an error. The status is still 0.
      at(a, n, h, w, d) = uint16_t(d % 3);
      at(b, n, h, w, d) = uint16_t(w % 2);
    });
    zp_test::LogCapture log(0);
    EXPECT_EQ(trisk::sarn_add(o, a, b), 0);
    EXPECT_TRUE(log.contains("elementwise:277::ERROR:add or sub q16 out of scaling range\n"));
    each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      // t = (a + b) 20000 / 2, shift 0.
      ASSERT_EQ(at(o, n, h, w, d), std::min(65535, 10000 * (at(a, n, h, w, d) + at(b, n, h, w, d))));
    });
  }
  {  // A 16-bit ratio of 16384 or more: the reference instead of a negative shift.
    auto& a = c.make<QUint16CroutonTensor_TCM>({1, 2, 3, 5}, {}, 0, 20000.0f);
    auto& b = c.make<QUint16CroutonTensor_TCM>({1, 2, 3, 5}, {}, 0, 1.0f);
    auto& o = c.make<QUint16CroutonTensor_TCM>({1, 2, 3, 5}, {}, 7, 1.0f);
    each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      // a reaches 3 and b reaches 204, so the largest result is 7 + 60000 + 204 = 60211, still
      // below saturation.
      at(a, n, h, w, d) = uint16_t((h + d) % 4);
      at(b, n, h, w, d) = uint16_t(w * 100 + d);
    });
    EXPECT_EQ(trisk::sarn_add(o, a, b), 0);
    each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      ASSERT_EQ(at(o, n, h, w, d), std::min(65535, 7 + 20000 * at(a, n, h, w, d) + at(b, n, h, w, d)));
    });
  }
}

// The same sums on aligned tensors and on tensors whose data start elsewhere.
template <class T>
void expect_tile_path_equals_block_path(std::array<uint32_t, 4> dims, std::array<uint8_t, 3> pad_a,
                                        std::array<uint8_t, 3> pad_b, std::array<uint8_t, 3> pad_o, char const* warning) {
  // The ratios 0.5 and 0.75 add up to 1.25, well inside the fixed-point range, so a warning can
  // come only from the placement of the data and not from the scale.
  Croutons c;
  auto& a0 = c.make<T>(dims, {}, 3, 0.5f);
  auto& b0 = c.make<T>(dims, {}, 9, 0.75f);
  auto& o0 = c.make<T>(dims, {}, 5, 1.0f);
  auto& a1 = c.make<T>(dims, pad_a, 3, 0.5f);
  auto& b1 = c.make<T>(dims, pad_b, 9, 0.75f);
  auto& o1 = c.make<T>(dims, pad_o, 5, 1.0f);
  // Only logical elements are copied. The padding of the second set keeps its own noise, so an
  // offset error on the tile path reads different bytes and breaks the final comparison.
  each(o0, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    at(a1, n, h, w, d) = at(a0, n, h, w, d);
    at(b1, n, h, w, d) = at(b0, n, h, w, d);
  });
  {
    // The scope ends this capture before the next one starts, so messages from the aligned run
    // cannot satisfy or spoil the check on the padded run.
    zp_test::LogCapture log(1);
    EXPECT_EQ(trisk::sarn_add(o0, a0, b0), 0);
    EXPECT_TRUE(log.messages().empty()) << "the block path is quiet";
  }
  zp_test::LogCapture log(1);
  EXPECT_EQ(trisk::sarn_add(o1, a1, b1), 0);
  // A null warning means the padded run is expected to log nothing at all, as in the height-one
  // case, where every operand starts in the same row.
  if (warning != nullptr) {
    EXPECT_TRUE(log.contains(warning));
  } else {
    EXPECT_TRUE(log.messages().empty());
  }
  each(o0, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    ASSERT_EQ(at(o1, n, h, w, d), at(o0, n, h, w, d)) << n << "," << h << "," << w << "," << d;
  });
}

TEST(CroutonAdd, ABadOriginTakesTheTilePathWithTheBlockPathsResult) {
  const char* w8 = "elementwise:265:WARNING:Oops: bad origin, bailing to tile impl...\n";
  const char* w16 = "elementwise:294:WARNING:Oops: bad origin, bailing to tile impl...\n";
  // A depth offset of 16 in the output only.
  expect_tile_path_equals_block_path<QUint8CroutonTensor>({1, 8, 8, 16}, {}, {}, {0, 0, 16}, w8);
  // Three different starts over several blocks. Output column 3 lands at 5 + 3 = 8, the first
  // column of the next block, while the same column of a and b is still inside the first, so a
  // tile has to be gathered across block borders.
  expect_tile_path_equals_block_path<QUint8CroutonTensor>({2, 11, 13, 40}, {3, 0, 0}, {}, {0, 5, 7}, w8);
  expect_tile_path_equals_block_path<QUint8CroutonTensor>({1, 5, 9, 33}, {1, 2, 3}, {1, 2, 3}, {0, 0, 0}, w8);
  expect_tile_path_equals_block_path<QUint16CroutonTensor_TCM>({1, 8, 4, 16}, {}, {}, {0, 0, 16}, w16);
  expect_tile_path_equals_block_path<QUint16CroutonTensor_TCM>({2, 9, 7, 35}, {0, 1, 0}, {2, 3, 1}, {}, w16);
}

TEST(CroutonAdd, HeightOneComputesOnlyTheRowOfTheData) {
  // Aligned: row 0 of each block only; the other rows keep their bytes.
  Croutons c;
  // Width 16 and depth 64 make 2 x 2 = 4 blocks, with height 1 padded to a full 8 rows. Seven of
  // the eight rows in each block hold no data.
  auto& a = c.make<QUint8CroutonTensor>({1, 1, 16, 64});
  auto& b = c.make<QUint8CroutonTensor>({1, 1, 16, 64});
  auto& o = c.make<QUint8CroutonTensor>({1, 1, 16, 64});
  // The snapshot is taken from the raw blocks and not through at, because the rows to be guarded
  // lie outside the logical dims. A row of a block is 8 x 32 = 256 bytes, so rows 1 to 7 start at
  // byte 256.
  std::vector<uint8_t> before(o.blocktab_len() * 2048);
  for (unsigned i = 0; i < o.blocktab_len(); ++i) std::memcpy(&before[i * 2048], o.blocktab_ptr()[i], 2048);
  EXPECT_EQ(trisk::sarn_add(o, a, b), 0);
  for (unsigned i = 0; i < o.blocktab_len(); ++i)
    EXPECT_EQ(std::memcmp(&before[i * 2048 + 256], static_cast<uint8_t*>(o.blocktab_ptr()[i]) + 256, 2048 - 256), 0)
        << "rows 1 to 7 of block " << i;
  each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    ASSERT_EQ(at(o, n, h, w, d), std::min(255, at(a, n, h, w, d) + at(b, n, h, w, d)));
  });
  // Data starting in row 3 of every block: the tile path computes that row, quietly.
  expect_tile_path_equals_block_path<QUint8CroutonTensor>({1, 1, 16, 64}, {3, 0, 0}, {3, 0, 0}, {3, 0, 0}, nullptr);
}

TEST(CroutonAdd, OtherShapesTakeTheBroadcastingReference) {
  Croutons c;
  // b has depth alone and must be repeated over height and width. The output step of 2 makes odd
  // sums fall on halves, so the expected codes depend on the reference's rounding to even.
  auto& a = c.make<QUint8CroutonTensor>({1, 4, 6, 40}, {}, 0, 1.0f);
  auto& b = c.make<QUint8CroutonTensor>({1, 1, 1, 40}, {}, 0, 1.0f);
  auto& o = c.make<QUint8CroutonTensor>({1, 4, 6, 40}, {}, 0, 2.0f);
  EXPECT_EQ(trisk::sarn_add(o, a, b), 0);
  each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    ASSERT_EQ(at(o, n, h, w, d), reference_code(at(a, n, h, w, d), at(b, 0, 0, 0, d), 0.5f, 0, 255));
  });
  // Equal dims, padded depth of another extent: the tile path.
  auto& a2 = c.make<QUint8CroutonTensor>({1, 4, 6, 40}, {}, 0, 1.0f, 32);
  // a2 has a padded depth of 96 against 64 here, so its table holds 3 blocks and the others 2.
  // Block indexes no longer correspond, though the logical dims are equal.
  auto& o2 = c.make<QUint8CroutonTensor>({1, 4, 6, 40}, {}, 0, 2.0f);
  zp_test::LogCapture log(1);
  EXPECT_EQ(trisk::sarn_add(o2, a2, a), 0);
  EXPECT_TRUE(log.contains("elementwise:265:WARNING:"));
  each(o2, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    // Rounding halves up tells this path from the reference: a sum of 5 must give 3 here, where
    // reference_code would give 2.
    const int s = at(a2, n, h, w, d) + at(a, n, h, w, d);
    ASSERT_EQ(at(o2, n, h, w, d), std::min(255, (s + 1) / 2)) << s;
  });
}

TEST(WeightedSum, HalfAndHalfIsTheRoundedMeanOnCroutonAndFlatTensors) {
  Croutons c;
  auto& half = c.scalar(0.5f);
  auto& a = c.make<QUint8CroutonTensor>({1, 9, 10, 33}, {}, 10, 1.0f);
  auto& b = c.make<QUint8CroutonTensor>({1, 9, 10, 33}, {}, 20, 1.0f);
  auto& o = c.make<QUint8CroutonTensor>({1, 9, 10, 33}, {}, 15, 1.0f);
  EXPECT_EQ((trisk::sarn_wsum<QUint8CroutonTensor, trisk::add_operation<float>>(o, a, b, half, half)), 0);
  auto mean = [](int x, int y) {
    // Computes floor((x - 10 + y - 20 + 1) / 2). C++ division truncates toward zero, so negative
    // values need their own branch. For x = 10 and y = 17, v = -2 gives -1, and the code is 14:
    // the mean -1.5 rounded up, plus 15.
    const int v = (x - 10) + (y - 20) + 1;
    return std::clamp((v >= 0 ? v / 2 : -((-v + 1) / 2)) + 15, 0, 255);
  };
  each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    ASSERT_EQ(at(o, n, h, w, d), mean(at(a, n, h, w, d), at(b, n, h, w, d)));
  });
  // 3 x 7 x 45 = 945 elements is an odd count, so the run ends in a partial vector. The check
  // after the loop looks for a write beyond the last element.
  auto& fa = c.make_flat<QuantUint8Tensor>({1, 3, 7, 45}, 10, 1.0f);
  auto& fb = c.make_flat<QuantUint8Tensor>({1, 3, 7, 45}, 20, 1.0f);
  auto& fo = c.make_flat<QuantUint8Tensor>({1, 3, 7, 45}, 15, 1.0f);
  std::mt19937 rng(4);
  each(fo, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    at(fa, n, h, w, d) = uint8_t(rng()), at(fb, n, h, w, d) = uint8_t(rng());
  });
  EXPECT_EQ((trisk::sarn_wsum<QuantUint8Tensor, trisk::add_operation<float>>(fo, fa, fb, half, half)), 0);
  each(fo, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    ASSERT_EQ(at(fo, n, h, w, d), mean(at(fa, n, h, w, d), at(fb, n, h, w, d)));
  });
  EXPECT_EQ(ops_int_test::after_storage(fo)[0], ops_int_test::kCanary) << "nothing after the elements";
}

TEST(WeightedSum, AFlatRatioSumOf64OrMoreIsComputedOnTheReference) {
  Croutons c;
  // The weights multiply the step ratios: 30 x 1 = 30 and 2.5 x 16 = 40. Neither reaches 64 alone,
  // but their sum of 70 does.
  auto& wa = c.scalar(30.0f);
  auto& wb = c.scalar(2.5f);
  auto& a = c.make_flat<QuantUint8Tensor>({1, 2, 3, 4}, 0, 1.0f);
  auto& b = c.make_flat<QuantUint8Tensor>({1, 2, 3, 4}, 0, 16.0f);
  auto& o = c.make_flat<QuantUint8Tensor>({1, 2, 3, 4}, 3, 1.0f);
  each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    at(a, n, h, w, d) = uint8_t((h + w + d) % 3), at(b, n, h, w, d) = uint8_t(d % 2);
  });
  zp_test::LogCapture log(1);
  EXPECT_EQ((trisk::sarn_wsum<QuantUint8Tensor, trisk::add_operation<float>>(o, a, b, wa, wb)), 0);
  EXPECT_TRUE(log.contains("q_elementwise:84:WARNING:Oops: scale for add/sub is too large, trying to bail...\n"));
  each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    ASSERT_EQ(at(o, n, h, w, d), std::min(255, 3 + 30 * at(a, n, h, w, d) + 40 * at(b, n, h, w, d)));
  });
}

TEST(WeightedSum, FlatFoldingMatchesTheFixedPointFormula) {
  Croutons c;
  for (auto [sa, sb, so, wa, wb] : std::vector<std::array<float, 5>>{
           {0.1f, 0.2f, 0.15f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 0.7f, -0.2f}, {0.02f, 0.5f, 0.3f, 2.0f, 0.5f}}) {
    auto& a = c.make_flat<QuantUint8Tensor>({1, 1, 5, 70}, 30, sa);
    auto& b = c.make_flat<QuantUint8Tensor>({1, 1, 5, 70}, 128, sb);
    auto& o = c.make_flat<QuantUint8Tensor>({1, 1, 5, 70}, 100, so);
    ASSERT_EQ(trisk::q_addsub_flat_u8(o, a, b, false, wa, wb), 0);
    // The model takes its multipliers from the same parameter function, so this test covers the
    // flat arithmetic and not the parameter rules. The products are formed in the order shown so
    // that float rounding gives the same ratios.
    AddFixedPoint p;
    ASSERT_TRUE(trisk::add_params_u8((sa * wa) * o.interface_scale_recip(), (sb * wb) * o.interface_scale_recip(), 30,
                                     128, 100, p));
    each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      const int64_t t = (int64_t{at(a, n, h, w, d)} * p.mA + int64_t{at(b, n, h, w, d)} * p.mB) >> 8;
      ASSERT_EQ(at(o, n, h, w, d), clampv<uint8_t>(rsh(clampv<int16_t>(t + int16_t(p.bias)), p.shift)));
    });
  }
  // The subtract: max of the ratios, the second multiplier negated.
  auto& a = c.make_flat<QuantUint8Tensor>({1, 1, 1, 200}, 0, 1.0f);
  auto& b = c.make_flat<QuantUint8Tensor>({1, 1, 1, 200}, 0, 1.0f);
  auto& o = c.make_flat<QuantUint8Tensor>({1, 1, 1, 200}, 100, 1.0f);
  // The codes run in opposite directions, so the expected value is 2d - 99. It is held at 0 up to
  // d = 49, is 1 at d = 50 and reaches 255 at d = 177, which covers both saturated ends and the
  // range between.
  each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) { at(a, n, h, w, d) = uint8_t(d), at(b, n, h, w, d) = uint8_t(199 - d); });
  ASSERT_EQ(trisk::q_addsub_flat_u8(o, a, b, true, 1.0f, 1.0f), 0);
  each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    ASSERT_EQ(at(o, n, h, w, d), std::clamp(100 + int(d) - int(199 - d), 0, 255)) << d;
  });
}

// ---- the compile step ----


TEST(CroutonAddCompile, TheRecordHoldsTheNineWordsAndTheOpIsListedOnce) {
  Croutons c;
  auto& a = c.make<QUint8CroutonTensor>({1, 9, 8, 40}, {}, 10, 1.0f);
  auto& b = c.make<QUint8CroutonTensor>({1, 9, 8, 40}, {}, 20, 1.0f);
  auto& o = c.make<QUint8CroutonTensor>({1, 9, 8, 40}, {}, 5, 1.0f);
  LoadedOp l("Add@cB*3", o, {&a, &b});
  auto& op = l.as<trisk::AddCroutonU8Op>();
  Graph& g = *c.g;
  // Starting the cursor at 4 instead of 0 shows that registration uses the list it points to and
  // then advances it to 5.
  g.recompile_rr = 4;
  const trisk::exec_pair e = op.compile(g);
  trisk::eltwiseAdd_params const& p = op.params();
  // A served compile returns run_params with the address of the record's link, not of the op. The
  // link leads back to the op through node.op, and the same link is what the recompile list
  // chains.
  EXPECT_EQ(e.first, &trisk::AddCroutonU8Op::run_params);
  EXPECT_EQ(e.second, static_cast<void const*>(&p.node)) << "the link's address";
  EXPECT_EQ(p.node.op, &op);
  EXPECT_EQ(p.a_blocks, a.blocktab_ptr());
  EXPECT_EQ(p.b_blocks, b.blocktab_ptr());
  EXPECT_EQ(p.out_blocks, o.blocktab_ptr());
  EXPECT_EQ(p.nblocks, o.blocktab_len());
  // Height 9 needs two blocks and depth 40 needs two, with one across the width. The record's
  // height, checked below, is the logical 9 and not the padded 16.
  EXPECT_EQ(p.nblocks, 4u);
  EXPECT_EQ(p.mA, 4096);
  EXPECT_EQ(p.mB, 4096);
  EXPECT_EQ(p.shift, 4);
  EXPECT_EQ(p.bias, -400);
  EXPECT_EQ(p.height, 9u);
  EXPECT_EQ(g.recompile_lists[4].head, &p.node);
  EXPECT_EQ(g.recompile_rr, 5u);
  EXPECT_EQ(listed_for_recompile(g), 1u);
  EXPECT_EQ(op.op_flags(nullptr), 0x4u);

  // The compiled run is the direct body's result.
  auto& o2 = c.make<QUint8CroutonTensor>({1, 9, 8, 40}, {}, 5, 1.0f);
  EXPECT_EQ(trisk::sarn_add(o2, a, b), 0);
  EXPECT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0);
  each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) { ASSERT_EQ(at(o, n, h, w, d), at(o2, n, h, w, d)); });

  // A recompile refreshes the record and lists nothing again.
  c.requantize(a, 10, 0.25f);
  // The record is rewritten in place, which is why the pair e from the first compile can be run
  // again below and must deliver the new quantization.
  g.compile_only_marked_for_recompile();
  EXPECT_FALSE(g.compile_failed);
  EXPECT_EQ(listed_for_recompile(g), 1u);
  EXPECT_EQ(g.recompile_rr, 5u);
  EXPECT_EQ(p.node.next, nullptr);
  EXPECT_EQ(p.mA, 2048) << "0.25 x 2^13 with s = 5 (S = 1.25)";
  EXPECT_EQ(p.shift, 5);
  EXPECT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0);
  EXPECT_EQ(trisk::sarn_add(o2, a, b), 0);
  each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) { ASSERT_EQ(at(o, n, h, w, d), at(o2, n, h, w, d)); });

  // A compile while a recompile runs lists nothing; nor does a second
  // compile of the lists, until they are purged.
  g.recompile_flags[0] = 1;
  op.compile(g);
  g.recompile_flags[0] = 0;
  EXPECT_EQ(listed_for_recompile(g), 1u);
  op.compile(g);
  EXPECT_EQ(listed_for_recompile(g), 1u);
  EXPECT_EQ(g.recompile_rr, 5u);
  // Purging makes the op eligible for listing again. The cursor stayed at 5 through the recompiles
  // above, so the next compile puts the link at the head of list 5.
  g.purge_recompile_list();
  EXPECT_EQ(listed_for_recompile(g), 0u);
  op.compile(g);
  EXPECT_EQ(listed_for_recompile(g), 1u);
  EXPECT_EQ(g.recompile_lists[5].head, &p.node);
}

TEST(CroutonAddCompile, NoRecompileDuringTheDeferredPass) {
  Croutons c;
  auto& a = c.make<QUint16CroutonTensor_TCM>({1, 8, 4, 32}, {}, 0, 1.0f);
  auto& b = c.make<QUint16CroutonTensor_TCM>({1, 8, 4, 32}, {}, 0, 1.0f);
  auto& o = c.make<QUint16CroutonTensor_TCM>({1, 8, 4, 32}, {}, 0, 1.0f);
  LoadedOp l("Add.tcm@CH*3", o, {&a, &b});
  auto& op = l.as<trisk::AddCroutonU16TcmOp>();
  EXPECT_EQ(op.op_flags(nullptr), 0x400004u);
  Graph& g = *c.g;
  op.compile(g);
  const int32_t mA = op.params().mA;
  EXPECT_EQ(mA, 16384);
  EXPECT_TRUE(op.check_constraint_for_recompile(g));
  g.state = GRAPH_STATE_COMPILE_DEFERRED;
  EXPECT_FALSE(op.check_constraint_for_recompile(g));
  // The step changes before the pass runs, so an op wrongly compiled during the pass would show a
  // new multiplier.
  c.requantize(a, 0, 0.5f);
  EXPECT_TRUE(g.run_deferred_compile_pass());
  EXPECT_EQ(op.params().mA, mA) << "not compiled again in the pass";
  EXPECT_EQ(g.state, uint32_t{GRAPH_STATE_PREPARED});
  EXPECT_TRUE(op.check_constraint_for_recompile(g));
  g.compile_only_marked_for_recompile();
  // b's ratio is still 1 and keeps the shift at 13, so a's ratio of 0.5 gives 0.5 x 2^14 = 8192.
  EXPECT_EQ(op.params().mA, 8192);
  EXPECT_EQ(listed_for_recompile(g), 1u);
}

TEST(CroutonAddCompile, ADeclinedRecordRunsTheDirectBodyAndStaysListed) {
  Croutons c;
  auto& a = c.make<QUint8CroutonTensor>({1, 8, 8, 16}, {}, 0, 1.0f);
  auto& b = c.make<QUint8CroutonTensor>({1, 8, 8, 16}, {}, 0, 1.0f);
  auto& o = c.make<QUint8CroutonTensor>({1, 8, 8, 16}, {0, 0, 16}, 0, 1.0f);
  LoadedOp l("Add@cB*3", o, {&a, &b});
  auto& op = l.as<trisk::AddCroutonU8Op>();
  Graph& g = *c.g;
  const trisk::exec_pair e = op.compile(g);
  // The declined compile returns the plain run with the op itself as its argument. The two members
  // of the pair belong together: run takes the op, run_params takes the link.
  EXPECT_EQ(e.first, &trisk::AddCroutonU8Op::run);
  EXPECT_EQ(e.second, static_cast<void const*>(&op));
  EXPECT_EQ(listed_for_recompile(g), 1u) << "registered all the same";
  // The capture starts after the compile, so the warning found below comes from the run.
  zp_test::LogCapture log(1);
  EXPECT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0);
  EXPECT_TRUE(log.contains("elementwise:265:WARNING:"));
  each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    ASSERT_EQ(at(o, n, h, w, d), std::min(255, at(a, n, h, w, d) + at(b, n, h, w, d)));
  });
}

TEST(CroutonAddCompile, ARecompileThatCannotServeHandsTheRunBackToTheDirectBody) {
  Croutons c;
  auto& a = c.make<QUint8CroutonTensor>({1, 8, 8, 32}, {}, 0, 1.0f);
  auto& b = c.make<QUint8CroutonTensor>({1, 8, 8, 32}, {}, 0, 1.0f);
  auto& o = c.make<QUint8CroutonTensor>({1, 8, 8, 32}, {}, 0, 1.0f);
  each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    at(a, n, h, w, d) = uint8_t(d % 3), at(b, n, h, w, d) = uint8_t(w % 2);
  });
  LoadedOp l("Add@cB*3", o, {&a, &b});
  auto& op = l.as<trisk::AddCroutonU8Op>();
  Graph& g = *c.g;
  const trisk::exec_pair e = op.compile(g);
  ASSERT_EQ(e.first, &trisk::AddCroutonU8Op::run_params);
  // The new ratios add up to 80, beyond the limit of 64, so the record that served before can no
  // longer be filled.
  c.requantize(a, 0, 50.0f);
  c.requantize(b, 0, 30.0f);
  g.compile_only_marked_for_recompile();
  // A null a_blocks marks the record as declined. The caller still holds run_params from the first
  // compile, so that function has to notice the mark and go to the direct body.
  EXPECT_EQ(op.params().a_blocks, nullptr);
  zp_test::LogCapture log(1);
  EXPECT_EQ(e.first(e.second, &g, trisk::OsS(1)), 0) << "the exec entry of the first compile";
  EXPECT_TRUE(log.contains("elementwise:248:WARNING:"));
  each(o, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    ASSERT_EQ(at(o, n, h, w, d), std::min(255, 50 * at(a, n, h, w, d) + 30 * at(b, n, h, w, d)));
  });
}

TEST(CroutonAddCompile, CompilesOnSeveralThreadsListEveryOpOnce) {
  Croutons c;
  constexpr unsigned kThreads = 4, kPerThread = 6;
  auto& a = c.make<QUint8CroutonTensor>({1, 8, 8, 32});
  auto& b = c.make<QUint8CroutonTensor>({1, 8, 8, 32});
  std::vector<std::unique_ptr<LoadedOp>> ops;
  // All tensors and ops are created on this thread, as the fixture's vectors take no lock. The
  // workers then compile disjoint slices: thread 1 handles ops 6 to 11. They share just the graph
  // and its recompile lists.
  for (unsigned i = 0; i < kThreads * kPerThread; ++i)
    ops.push_back(std::make_unique<LoadedOp>("Add@cB*3", c.make<QUint8CroutonTensor>({1, 8, 8, 32}), std::vector<Tensor const*>{&a, &b}));
  Graph& g = *c.g;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < kPerThread; ++i) ops[t * kPerThread + i]->as<trisk::AddCroutonU8Op>().compile(g);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(listed_for_recompile(g), kThreads * kPerThread);
  // The order inside a list depends on thread timing, so lengths are compared: 24 ops over 6 lists
  // make 4 in each, and the cursor is back at 0 after 24 steps.
  for (auto const& l : g.recompile_lists) {
    unsigned n = 0;
    for (auto const* p = l.head; p != nullptr; p = p->next) ++n;
    EXPECT_EQ(n, kThreads * kPerThread / 6) << "round robin";
  }
  EXPECT_EQ(g.recompile_rr, 0u);
  g.compile_only_marked_for_recompile();
  EXPECT_EQ(listed_for_recompile(g), kThreads * kPerThread);
}

// ---- registrations ----

TEST(CroutonAddRegistration, TheSignaturesSizeCodesAndFlagsOfTheFile) {
  using Entry = std::tuple<std::string, std::string, uint32_t>;
  std::set<Entry> got;
  for (auto const& f : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = f.record();
    // The path is built with its explicit length, so the comparison does not depend on a
    // terminator. Names and signatures are offsets into the record's own string pools.
    if (std::string(rec->short_path, rec->short_path_len) != "elementwise/elementwise_add.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      got.insert({rec->names + e.name_off, rec->sigs + e.sig_off, e.size_align_code});
    }
  }
  // The compiled Add: 16 words (operands, the link, the nine-word record).
  const std::set<Entry> want = {{"q::Add", "Add@cB*3", 0x102},
                                {"q::Add.tcm", "Add.tcm@CB*3", 0x102},
                                {"q::Add.tcm", "Add.tcm@CH*3", 0x102},
                                {"q::WeightedSum", "WeightedSum@fB*3.t*2", 0x72},
                                {"q::WeightedSum", "WeightedSum@FB*3.t*2", 0x72},
                                {"q::WeightedSum", "WeightedSum@cB*3.t*2", 0x72},
                                {"q::WeightedSum", "WeightedSum@CB*3.t*2", 0x72}};
  // Comparing whole sets fails on a missing row as well as on an extra one.
  EXPECT_EQ(got, want);
  EXPECT_EQ(sizeof(trisk::AddCroutonU8Op), 64u);
  EXPECT_EQ(trisk::AddCroutonU8Op::flags, 0x4u);
  EXPECT_EQ(trisk::AddCroutonU8TcmOp::flags, 0x4u);
  EXPECT_EQ(trisk::AddCroutonU16TcmOp::flags, 0x400004u);
}

// ---- through the interface ----

TEST(CroutonAddGraph, AddAndWeightedSumLoadAndRunByTheirSignatures) {
  ops_int_test::OpRunner runner;
  std::vector<uint8_t> a(1 * 5 * 9 * 40), b(a.size());
  // The conversions wrap modulo 256, so the 1800 elements pass through many code pairs; at i = 86,
  // b is 255 - 258 = -3, stored as 253.
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7), b[i] = uint8_t(255 - i * 3);
  for (char const* tag : {"cB", "fB"}) {
    ops_int_test::OpTensor ta{tag, {1, 5, 9, 40}, 0, 1.0f, a, true}, tb{tag, {1, 5, 9, 40}, 0, 1.0f, b, true};
    ops_int_test::OpTensor out{tag, {1, 5, 9, 40}, 0, 2.0f, {}};
    // The plain Add is registered for croutons but not for flat tensors, so the fB round runs
    // WeightedSum alone.
    if (std::string(tag) == "cB") {
      auto r = runner.run("Add@cB*3", {ta, tb}, out);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      ASSERT_EQ(r.elements.size(), a.size());
      // No clamp is needed: the largest sum, 510, gives 511 / 2 = 255.
      for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(r.elements[i], (a[i] + b[i] + 1) / 2) << i;
    }
    float one = 1.0f, three = 3.0f;
    ops_int_test::OpTensor wa{"ff", {1, 1, 1, 1}, 0, 1.0f, ops_int_test::bytes_of(std::vector<float>{one}), true};
    ops_int_test::OpTensor wb{"ff", {1, 1, 1, 1}, 0, 1.0f, ops_int_test::bytes_of(std::vector<float>{three}), true};
    auto r = runner.run(std::string("WeightedSum@") + tag + "*3.t*2", {ta, tb, wa, wb}, out);
    ASSERT_EQ(r.load, 0) << tag;
    ASSERT_EQ(r.status, 0) << tag;
    // The weights 1 and 3 over an output step of 2 give ratios 0.5 and 1.5. At i = 80, a = 48 and
    // b = 15 give (48 + 45 + 1) / 2 = 47; at i = 0, b = 255 drives the result past 255 and it
    // saturates.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(r.elements[i], std::min(255, (a[i] + 3 * b[i] + 1) / 2)) << tag << i;
  }
}

}  // namespace
}  // namespace elementwise_add_test
