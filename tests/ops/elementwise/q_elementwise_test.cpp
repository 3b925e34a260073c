// Quantized add, subtract and multiply: the tile walker against a scalar
// model of each arithmetic over random shapes, broadcasts, heights, widths,
// layout mixes and start offsets; every fast path against the walker's bytes;
// the run-time folding's and the multiply's edge cases; the registrations;
// the ops run from their signatures through the exported interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/elementwise.h"
#include "ops/common/op_util.h"
#include "ops/elementwise/q_elementwise.h"
#include "tests/support/graph_fuzz.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace q_elementwise_test {
namespace {

using trisk::ops_int::dims4;

// ---- records ----

struct Record {
  // Starts as 24 zero bytes that the models below fill at fixed offsets; the 16-bit minimum and
  // maximum enlarges it to 32. Fields that a model leaves alone therefore stay zero.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(24, 0);
  // Stores the low 16 bits, low byte first, so a negative value cast to unsigned lands as two's
  // complement: -2 becomes the bytes FE FF.
  void u16(unsigned off, uint32_t v) {
    bytes[off] = uint8_t(v);
    bytes[off + 1] = uint8_t(v >> 8);
  }
  void i32(unsigned off, int32_t v) {
    // Two 16-bit halves, the low one first, which gives the little-endian layout the ops see when
    // the bytes are copied into an Int32Tensor.
    u16(off, uint32_t(v) & 0xFFFF);
    u16(off + 2, uint32_t(v) >> 16);
  }
  uint16_t flags() const { return uint16_t(bytes[2] | bytes[3] << 8); }
};

// 8-bit: Ma, Mb with |Ma| + |Mb| < 16384, their split parts, bias, shift.
struct RecU8 {
  // The element result is (a ma + b mb) / 256, plus the bias, shifted right with rounding and
  // clamped to 8 bits. rec writes what the op reads and operator() computes the same arithmetic as
  // a scalar, so a change to either must be matched in the other.
  int32_t ma, mb, bias, shift;
  Record rec(unsigned flags, bool sub = false) const {
    Record r;
    r.u16(2, flags);
    r.bytes[4] = sub ? 1 : 0;
    r.u16(6, uint32_t(ma));
    r.u16(8, uint32_t(mb));
    r.u16(10, uint32_t(bias));
    r.u16(12, uint32_t(shift));
    // Each multiplier is also stored split: the low 7 bits of both in one word and bits 7 to 14 in
    // the next, the first input's part in the low byte. 3000 splits into 56 and 23, as 23 x 128 +
    // 56 = 3000.
    r.u16(14, uint32_t((ma & 0x7F) + ((mb & 0x7F) << 8)));
    r.u16(16, uint32_t(((ma >> 7) & 0xFF) + (((mb >> 7) & 0xFF) << 8)));
    return r;
  }
  uint8_t operator()(uint8_t a, uint8_t b) const {
    // The low parts are summed in an unsigned 16-bit lane, whose largest value 2 x 255 x 127 =
    // 64,770 fits. With ma = 3000, a = 100 and mb = 0, lo is 5600 and hi is 2300, so t is (2300 +
    // 43) / 2 = 1171, the floor of 300,000 / 256.
    const uint32_t lo = (a * uint32_t(ma & 0x7F) + b * uint32_t(mb & 0x7F)) & 0xFFFF;
    const int32_t hi = int16_t(uint16_t(a * (ma >> 7) + b * (mb >> 7)));
    const int32_t t = int32_t(std::floor((hi + int32_t(lo >> 7)) / 2.0));
    const int32_t u = std::clamp(t + bias, -32768, 32767);
    // Half of the last place is added before the shift, so halves go up. Shift 0 needs its own
    // case, because there is no half to add and a shift by -1 is undefined.
    const int32_t o = (u + (shift ? 1 << (shift - 1) : 0)) >> shift;
    return uint8_t(std::clamp(o, 0, 255));
  }
};

struct RecU16 {
  // Subtraction is an addition of the inverted second code, 65535 - b. That makes the sum larger
  // than a ma - b mb by 65535 mb, so a bias meant for subtraction has to take half of that back
  // out.
  uint32_t ma, mb;
  int32_t bias, shift;
  bool sub;
  Record rec(unsigned flags) const {
    Record r;
    r.u16(2, flags);
    r.bytes[4] = sub ? 1 : 0;
    r.u16(6, ma);
    r.u16(8, mb);
    r.i32(12, bias);
    // The mask that goes with subtraction: inverting all 16 bits of b gives 65535 - b, as the
    // scalar model writes it.
    r.u16(16, sub ? 0xFFFF : 0);
    r.u16(18, uint32_t(shift));
    return r;
  }
  uint16_t operator()(uint16_t a, uint16_t b) const {
    const uint32_t bb = sub ? uint32_t(65535 - b) : b;
    // The unsigned 32-bit sum cannot wrap while both multipliers stay below 32768: 2 x 65535 x
    // 32767 = 4,294,770,690 is just under 2^32. It would not fit a signed word, hence the unsigned
    // type before the shift.
    const uint32_t acc = a * ma + bb * mb;
    const int64_t u = std::clamp<int64_t>(int64_t(acc >> 1) + bias, INT32_MIN, INT32_MAX);
    const int64_t o = (u + (shift ? int64_t(1) << (shift - 1) : 0)) >> shift;
    return uint16_t(std::clamp<int64_t>(o, 0, 65535));
  }
};

// Signed 16-bit: the multiplier of an element by its parity within the vector.
struct RecS16 {
  // Both multipliers are written twice, once for each parity, so an element gets the same factor
  // wherever it falls in the vector and the scalar model needs no position.
  int32_t ma, mb, shift;
  Record rec(unsigned flags) const {
    Record r;
    r.u16(2, flags);
    r.u16(12, uint32_t(shift));
    r.u16(16, uint32_t(ma));
    r.u16(18, uint32_t(ma));
    r.u16(20, uint32_t(mb));
    r.u16(22, uint32_t(mb));
    return r;
  }
  int16_t operator()(int16_t a, int16_t b) const {
    // The sum saturates to 32 bits before the shift, and the shift floors without a rounding term,
    // unlike the two unsigned models. With multipliers of 1 and shift 1, a sum of -3 gives -2.
    const int64_t acc = std::clamp<int64_t>(int64_t(a) * ma + int64_t(b) * mb, INT32_MIN, INT32_MAX);
    return int16_t(std::clamp<int64_t>(acc >> shift, -32768, 32767));
  }
};

// ---- tensors ----

struct World {
  // One arena for flat tensors and one for croutons with start offsets. Tensors made here are
  // references into the arenas, so they are used only while the World is in scope.
  Tensors flat;
  PaddedCroutons crt;
  Int32Tensor& params(Record const& r) {
    // The parameter tensor is sized from the record, four bytes to an element, so 24 bytes give a
    // depth of 6 and the enlarged records a depth of 8.
    Int32Tensor& p = flat.make<Int32Tensor>({1, 1, 1, uint32_t(r.bytes.size() / 4)});
    std::memcpy(p.raw_data(), r.bytes.data(), r.bytes.size());
    return p;
  }
  template <class T>
  T& make(dims4 d, std::mt19937& rng, bool pads) {
    if constexpr (T::layout::is_indirect) {
      // Random start offsets stay inside one block: below 8 rows, below 8 columns (4 for 16-bit
      // elements) and below 32 in depth. Batch has none, and an operand of depth 1 keeps its depth
      // offset at 0. Flat tensors ignore the request.
      const uint8_t cols = T::element_size == 2 ? 4 : 8;
      std::array<uint8_t, 4> pad = {0, 0, 0, 0};
      if (pads) {
        pad[1] = uint8_t(rng() % 8);
        pad[2] = uint8_t(rng() % cols);
        pad[3] = d[3] == 1 ? 0 : uint8_t(rng() % 32);
      }
      return crt.make<T>({d[0], d[1], d[2], d[3]}, pad);
    } else {
      return flat.make<T>({d[0], d[1], d[2], d[3]});
    }
  }
};

template <class T>
void fill(T& t, std::mt19937& rng) {
  const dims4 e = trisk::ops_int::dims_of(t);
  trisk::ops_int::for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    // The cast keeps the low bits of each draw, so all codes of the element type occur. Elements
    // are filled in the order of for_each_element whatever the layout, which makes a seed give the
    // same values in flat and crouton tensors.
    at(t, b, h, w, d) = static_cast<typename T::element_type>(rng());
  });
}

template <class T>
typename T::element_type bget(T& t, dims4 const& e, unsigned b, unsigned h, unsigned w, unsigned d) {
  // Broadcasting as the model sees it: an extent of 1 pins that coordinate to 0, and any other
  // extent is expected to equal the output's.
  return at(t, e[0] == 1 ? 0 : b, e[1] == 1 ? 0 : h, e[2] == 1 ? 0 : w, e[3] == 1 ? 0 : d);
}

// Every data element of out equals f of the inputs' (broadcast) elements.
template <class O, class A, class B, class F>
void expect_model(O& out, A& a, B& b, F const& f, std::string const& what) {
  const dims4 e = trisk::ops_int::dims_of(out), ea = trisk::ops_int::dims_of(a), eb = trisk::ops_int::dims_of(b);
  // At most three mismatches are reported per call, so a wrong kernel does not flood the log. The
  // counter moves on mismatches alone because it stands after the && in the condition.
  unsigned bad = 0;
  trisk::ops_int::for_each_element(e, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    const auto want = f(bget(a, ea, n, h, w, d), bget(b, eb, n, h, w, d));
    if (at(out, n, h, w, d) != want && bad++ < 3)
      ADD_FAILURE() << what << " at " << n << "," << h << "," << w << "," << d << ": " << int(at(out, n, h, w, d))
                    << " want " << int(want);
  });
}

template <class O>
void expect_same(O& x, O& y, std::string const& what) {
  // Comparing by coordinates leaves padding inside the blocks out of it: the two bodies may fill
  // padding differently and still count as equal.
  const dims4 e = trisk::ops_int::dims_of(x);
  unsigned bad = 0;
  trisk::ops_int::for_each_element(e, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    if (at(x, n, h, w, d) != at(y, n, h, w, d) && bad++ < 3)
      ADD_FAILURE() << what << " at " << n << "," << h << "," << w << "," << d << ": " << int(at(x, n, h, w, d))
                    << " vs " << int(at(y, n, h, w, d));
  });
}

// Broadcast kinds of an input against full dims e.
enum Kind { kFull, k1111, k111d, kBhw1 };
// An input has the full shape, or is a scalar, a depth vector, or one value for each batch, row
// and column. For e = 2x5x3x40 these are 2x5x3x40, 1x1x1x1, 1x1x1x40 and 2x5x3x1.
dims4 shape_of(Kind k, dims4 const& e) {
  switch (k) {
    case k1111: return {1, 1, 1, 1};
    case k111d: return {1, 1, 1, e[3]};
    case kBhw1: return {e[0], e[1], e[2], 1};
    default: return e;
  }
}

// Takes the seed alone from the fuzz plan; a test calling this keeps its own fixed number of
// iterations.
uint32_t seed_from_env(uint32_t dflt) { return zp_test::fuzz_plan(dflt, 1).seed; }

// One random walker case of output type O and inputs A, B.
template <class O, class A, class B, class Rec>
void walker_case(std::mt19937& rng, Rec const& model, Record (*make_rec)(Rec const&, unsigned),
                 int (*body)(O&, A const&, B const&, Int32Tensor const&) = &trisk::elementwise_tile_impl<1, O, A, B>) {
  SCOPED_TRACE(__PRETTY_FUNCTION__);
  World wd;
  // The ranges reach past one block in height (9), width (13) and depth (70), so partial blocks
  // and several blocks both come up.
  dims4 e = {1 + rng() % 2, 1 + rng() % 9, 1 + rng() % 13, 1 + rng() % 70};
  const Kind ka = Kind(rng() % 4), kb = Kind(rng() % 4);
  const dims4 da = shape_of(ka, e), db = shape_of(kb, e);
  // The output shape is recomputed from the inputs, since both may be broadcast in the same
  // dimension. A scalar with a depth vector gives 1x1x1xd, whatever batch, height and width were
  // drawn.
  for (unsigned i = 0; i < 4; ++i) e[i] = std::max(da[i], db[i]);
  A& a = wd.make<A>(da, rng, true);
  B& b = wd.make<B>(db, rng, true);
  O& out = wd.make<O>(e, rng, true);
  fill(a, rng);
  fill(b, rng);
  // Bit 0 marks the first input as broadcast and bit 1 the second. The bit follows the kind drawn,
  // so it is set even where the full extents happen to be 1 and nothing is really repeated.
  const unsigned flags = (ka != kFull ? 1u : 0u) | (kb != kFull ? 2u : 0u);
  Int32Tensor& p = wd.params(make_rec(model, flags));
  ASSERT_EQ(body(out, a, b, p), 0);
  expect_model(out, a, b, model,
               "dims " + std::to_string(e[0]) + "x" + std::to_string(e[1]) + "x" + std::to_string(e[2]) + "x" +
                   std::to_string(e[3]) + " kinds " + std::to_string(ka) + "/" + std::to_string(kb));
  // Guard bytes are checked for flat outputs, whose elements lie in one piece of storage. A
  // crouton's elements are reached through its block table, so there is no single end to look
  // behind.
  if constexpr (!O::layout::is_indirect) {
    uint8_t const* tail = after_storage(out);
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(tail[i], kCanary);
  }
}

RecU8 random_u8(std::mt19937& rng) {
  const int32_t ma = int32_t(rng() % 16000) - 8000;
  // The second multiplier is drawn from what the first leaves, which keeps |ma| + |mb| at 16383 or
  // less: ma = -8000 leaves room = 8383 and mb between -8383 and 8383.
  const int32_t room = 16383 - std::abs(ma);
  const int32_t mb = int32_t(rng() % (2 * room + 1)) - room;
  return {ma, mb, int32_t(int16_t(rng())), int32_t(rng() % 8)};
}
RecU16 random_u16(std::mt19937& rng) {
  // Values inside braces are evaluated left to right, so the draws have a fixed order and a seed
  // reproduces the record. Shifting the bias right by 0 to 7 mixes large and small biases.
  return {rng() % 32768, rng() % 32768, int32_t(rng()) >> (rng() % 8), int32_t(rng() % 16), bool(rng() & 1)};
}
RecS16 random_s16(std::mt19937& rng) {
  return {int32_t(int16_t(rng())), int32_t(int16_t(rng())), int32_t(rng() % 20)};
}

template <class R>
Record rec_of(R const& r, unsigned flags) {
  // A free function with exactly the two parameters walker_case wants; the member rec of RecU8 has
  // a third, defaulted one and could not be passed as that function pointer.
  return r.rec(flags);
}

TEST(AddSubWalker, EqualsTheScalarModelOverShapesBroadcastsAndLayoutMixes) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(97, 12);
  std::mt19937 rng(plan.seed);
  const int iters = int(plan.iterations);
  for (int it = 0; it < iters; ++it) {
    SCOPED_TRACE(it);
    const RecU8 m8 = random_u8(rng);
    using fB = QuantUint8Tensor;
    using FB = QuantUint8Tensor_TCM;
    using cB = QUint8CroutonTensor;
    using CB = QUint8CroutonTensor_TCM;
    walker_case<fB, fB, fB>(rng, m8, rec_of<RecU8>);
    walker_case<cB, cB, fB>(rng, m8, rec_of<RecU8>);
    walker_case<cB, fB, cB>(rng, m8, rec_of<RecU8>);
    walker_case<FB, FB, CB>(rng, m8, rec_of<RecU8>);
    walker_case<FB, CB, FB>(rng, m8, rec_of<RecU8>);
    // The crouton body: its fast paths where they apply, else the walker.
    walker_case<cB, cB, cB>(rng, m8, rec_of<RecU8>, &trisk::elementwise_add_crouton_impl<cB, cB, cB, false>);
    const RecU16 m16 = random_u16(rng);
    using fH = QuantUint16Tensor;
    using FH = QuantUint16Tensor_TCM;
    using cH = QUint16CroutonTensor;
    using CH = QUint16CroutonTensor_TCM;
    walker_case<fH, fH, fH>(rng, m16, rec_of<RecU16>);
    walker_case<CH, CH, FH>(rng, m16, rec_of<RecU16>);
    walker_case<CH, FH, CH>(rng, m16, rec_of<RecU16>);
    // Both values of the last template argument run on the same kinds of random shapes. Inputs
    // that no fast path takes must still come out equal to the model.
    walker_case<cH, cH, cH>(rng, m16, rec_of<RecU16>, &trisk::elementwise_add_crouton_impl<cH, cH, cH, false>);
    walker_case<cH, cH, cH>(rng, m16, rec_of<RecU16>, &trisk::elementwise_add_crouton_impl<cH, cH, cH, true>);
    const RecS16 ms = random_s16(rng);
    walker_case<QuantInt16Tensor, QuantInt16Tensor, QuantInt16Tensor>(rng, ms, rec_of<RecS16>);
  }
}

TEST(AddSubWalker, EveryHeightFromZeroToNine) {
  std::mt19937 rng(5);
  const RecU8 m{3000, -5000, 1234, 3};
  // Height 0 is part of the loop: the op has to succeed without producing an element. Heights 1 to
  // 9 then go through the rows of one block and one row into the next.
  for (unsigned h = 0; h <= 9; ++h) {
    SCOPED_TRACE(h);
    World wd;
    const dims4 e = {1, h, 6, 40};
    auto& a = wd.make<QuantUint8Tensor>(e, rng, false);
    auto& b = wd.make<QuantUint8Tensor>({1, 1, 1, 40}, rng, false);
    auto& out = wd.make<QuantUint8Tensor>(e, rng, false);
    fill(a, rng);
    fill(b, rng);
    // A known fill makes rows that the walker forgot stand out, instead of showing whatever the
    // arena held before.
    std::memset(out.raw_data(), 0x5C, out.total_storage_bytes());
    ASSERT_EQ((trisk::elementwise_tile_impl<1>(out, a, b, wd.params(m.rec(2)))), 0);
    expect_model(out, a, b, m, "height");
    uint8_t const* tail = after_storage(out);
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(tail[i], kCanary);
  }
}

TEST(AddSubWalker, SignedEdges) {
  World wd;
  std::mt19937 rng(1);
  auto& a = wd.make<QuantInt16Tensor>({1, 1, 2, 2}, rng, false);
  auto& b = wd.make<QuantInt16Tensor>({1, 1, 2, 2}, rng, false);
  auto& out = wd.make<QuantInt16Tensor>({1, 1, 2, 2}, rng, false);
  const int16_t av[4] = {-32768, 32767, 100, -7}, bv[4] = {-32768, 32767, 50, 3};
  for (unsigned i = 0; i < 4; ++i) at(a, 0, 0, i / 2, i % 2) = av[i], at(b, 0, 0, i / 2, i % 2) = bv[i];
  // -32768 squared twice saturates the 32-bit sum; shift 0 rounds nothing.
  const RecS16 m{-32768, -32768, 0};
  ASSERT_EQ((trisk::elementwise_tile_impl<1>(out, a, b, wd.params(m.rec(0)))), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 0), 32767);
  // 2 x 32767 x -32768 = -2,147,418,112 still fits 32 bits, so here the final clamp to 16 bits
  // does the work, whereas the element before it already saturates the sum.
  EXPECT_EQ(at(out, 0, 0, 0, 1), -32768);
  const RecS16 plain{1, 1, 0};
  ASSERT_EQ((trisk::elementwise_tile_impl<1>(out, a, b, wd.params(plain.rec(0)))), 0);
  EXPECT_EQ(at(out, 0, 0, 1, 0), 150);
  EXPECT_EQ(at(out, 0, 0, 1, 1), -4);
  // With multipliers of 1 the sum is -65,536, which clamps to -32768; a narrowing without
  // saturation would have given 0.
  EXPECT_EQ(at(out, 0, 0, 0, 0), -32768);
  const RecS16 halves{1, 1, 1};  // -4 >> 1 stays -2; 150 >> 1 is 75: truncation, no rounding
  ASSERT_EQ((trisk::elementwise_tile_impl<1>(out, a, b, wd.params(halves.rec(0)))), 0);
  EXPECT_EQ(at(out, 0, 0, 1, 1), -2);
  EXPECT_EQ(at(out, 0, 0, 1, 0), 75);
}

// ---- fast paths = walker ----

// Runs the fast path and the walker on the same operands into two outputs of
// the output's geometry and compares their data elements.
template <class O, class A, class B, class Fast>
void fast_equals_walker(std::mt19937& rng, dims4 eo, dims4 ea, dims4 eb, Record const& rec, Fast fast,
                        bool pads, std::string const& what) {
  World wd;
  // Start offsets, when asked for, go to the first operand alone. The second is made without them,
  // since it is the small operand wherever pads are requested.
  A& a = wd.make<A>(ea, rng, pads);
  B& b = wd.make<B>(eb, rng, false);
  fill(a, rng);
  fill(b, rng);
  Int32Tensor& p = wd.params(rec);
  // The outputs share the full operand's start offset.
  auto make_out = [&]() -> O& {
    // A crouton output copies the first operand's offsets, so the two lie alike in their blocks.
    // Both outputs get the same geometry, which the block table lengths confirm before the results
    // are compared.
    if constexpr (O::layout::is_indirect && A::layout::is_indirect) {
      Shape<4> const* sa = a.shape_ptr();
      return wd.crt.make<O>({eo[0], eo[1], eo[2], eo[3]},
                            {0, uint8_t(sa->pad[1]), uint8_t(sa->pad[2]), uint8_t(sa->pad[3])});
    } else {
      return wd.make<O>(eo, rng, false);
    }
  };
  O& out1 = make_out();
  O& out2 = make_out();
  ASSERT_EQ(out1.blocktab_len(), out2.blocktab_len());
  ASSERT_EQ(fast(out1, a, b, p), 0);
  if constexpr (std::is_same_v<A, B>) {
    // Mirrored cases hand the fast body the operands the other way round.
    if (what.find("first") != std::string::npos || what.find("mirrored") != std::string::npos) {
      ASSERT_EQ((trisk::elementwise_tile_impl<1>(out2, b, a, p)), 0);
      expect_same(out1, out2, what);
      return;
    }
  }
  ASSERT_EQ((trisk::elementwise_tile_impl<1>(out2, a, b, p)), 0);
  expect_same(out1, out2, what);
}

TEST(AddSubFastPaths, EightBitDepthVectorBothRolesAndFlatVector) {
  std::mt19937 rng(11);
  for (int it = 0; it < 6; ++it) {
    SCOPED_TRACE(it);
    const RecU8 m = random_u8(rng);
    const dims4 e = {1 + rng() % 2, 1 + rng() % 12, 1 + rng() % 20, 1 + rng() % 100};
    // The vector has the output's depth and extents of 1 elsewhere. In the record, 2 and 8 mark it
    // as the second input, 1 and 4 as the first.
    const dims4 v = {1, 1, 1, e[3]};
    using C = QUint8CroutonTensor;
    using CT = QUint8CroutonTensor_TCM;
    // Every other iteration gives the full operand and the outputs a random start offset, so the
    // vector has to be applied from a depth that does not begin at a block's edge.
    const bool pads = it % 2 == 1;
    fast_equals_walker<C, C, C>(rng, e, e, v, m.rec(2 | 8), &trisk::elementwise_add_crouton_impl<C, C, C, false>,
                                pads, "111d second");
    // The per-depth operand first: its roles exchanged, the split words rebuilt.
    fast_equals_walker<C, C, C>(
        rng, e, e, v, m.rec(1 | 4),
        [](C& o, C& full, C& vec, Int32Tensor const& p) {
          return trisk::elementwise_add_crouton_impl<C, C, C, false>(o, vec, full, p);
        },
        pads, "111d first");
    fast_equals_walker<CT, CT, QuantUint8Tensor>(rng, e, e, v, m.rec(2 | 8),
                                                 &trisk::elementwise_addflat_crouton_impl<CT, CT, QuantUint8Tensor>,
                                                 false, "addflat111d");
  }
}

// The walker's operands in the order the fast path's call takes them.
TEST(AddSubFastPaths, SixteenBitSameShapeDepthVectorScalarAndOuterProduct) {
  std::mt19937 rng(12);
  using C = QUint16CroutonTensor;
  for (int it = 0; it < 6; ++it) {
    SCOPED_TRACE(it);
    const RecU16 m = random_u16(rng);
    const dims4 e = {1 + rng() % 2, 1 + rng() % 12, 1 + rng() % 9, 1 + rng() % 100};
    const bool pads = it % 2 == 1;
    fast_equals_walker<C, C, C>(rng, e, e, e, m.rec(0), &trisk::elementwise_add_crouton_impl<C, C, C, false>, false,
                                "same shape");
    fast_equals_walker<C, C, C>(rng, e, e, {1, 1, 1, e[3]}, m.rec(2 | 8),
                                &trisk::elementwise_add_crouton_impl<C, C, C, false>, pads, "111d second");
    fast_equals_walker<C, C, C>(
        rng, e, e, {1, 1, 1, e[3]}, m.rec(1 | 4),
        [](C& o, C& full, C& vec, Int32Tensor const& p) {
          // The lambda puts the vector first, in the order the flags 1 and 4 describe, while the
          // helper still creates the full operand as its first tensor so that the outputs can copy
          // its offsets.
          return trisk::elementwise_add_crouton_impl<C, C, C, true>(o, vec, full, p);
        },
        pads, "111d first");
    fast_equals_walker<C, C, QuantUint16Tensor>(rng, e, e, {1, 1, 1, 1}, m.rec(2 | 8),
                                                &trisk::elementwise_add_crouton_bconst_impl<C, C, QuantUint16Tensor>,
                                                pads, "1111");
    // One is added to height and width so that both are at least 2. The first operand then has
    // several positions but depth 1, and a real outer product with the depth vector is computed in
    // every iteration.
    const dims4 bhw1 = {e[0], e[1] + 1, e[2] + 1, 1};
    const dims4 eo = {e[0], e[1] + 1, e[2] + 1, e[3]};
    fast_equals_walker<C, C, C>(rng, eo, bhw1, {1, 1, 1, e[3]}, m.rec(1 | 2 | 8),
                                &trisk::elementwise_add_crouton_impl<C, C, C, true>, false, "outer product");
    fast_equals_walker<C, C, C>(
        rng, eo, bhw1, {1, 1, 1, e[3]}, m.rec(1 | 2 | 4),
        [](C& o, C& x, C& vec, Int32Tensor const& p) {
          return trisk::elementwise_add_crouton_impl<C, C, C, true>(o, vec, x, p);
        },
        false, "outer product mirrored");
  }
}

// The 8-bit same-shape add over the operands' blocks against the walker:
// multipliers, biases and shifts over their whole 16-bit fields and at their
// ends, heights 1 to 20 with and without start offsets, operands laid out as
// the output or not (those stay with the walker), in place too.
TEST(AddSubFastPaths, EightBitSameShapeGivesTheWalkersBytes) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(113, 80);
  std::mt19937 rng(plan.seed);
  using C = QUint8CroutonTensor;
  // Ends of the 7-bit split, of the 14-bit range and of the signed 16-bit field; field draws one
  // of these a third of the time and an arbitrary 16-bit value otherwise.
  const int32_t kEdges[] = {0, 1, -1, 127, 128, -128, 8191, -8192, 16383, -16384, 32767, -32768};
  auto field = [&]() -> int32_t {
    return rng() % 3 == 0 ? kEdges[rng() % std::size(kEdges)] : int32_t(int16_t(rng()));
  };
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    SCOPED_TRACE(it);
    RecU8 m = random_u8(rng);
    // Odd iterations leave the range the scalar model is meant for, with arbitrary multipliers and
    // shifts. What must hold there is that fast path and walker agree byte for byte, so even odd
    // records keep one meaning.
    if (it % 2 == 1) m = {field(), field(), field(), rng() % 4 == 0 ? field() : int32_t(rng() % 32)};
    const dims4 e = {1 + rng() % 2, rng() % 4 == 0 ? 1 + rng() % 2 : 1 + rng() % 20, 1 + rng() % 20,
                     1 + rng() % 100};
    std::array<uint8_t, 4> pad = {0, 0, 0, 0};
    if (rng() % 2) pad = {0, uint8_t(rng() % 8), uint8_t(rng() % 8), uint8_t(e[3] == 1 ? 0 : rng() % 32)};
    // Now and then the second operand sits elsewhere in its blocks.
    std::array<uint8_t, 4> pad_b = pad;
    // Moving one row on, modulo 8, keeps the offset inside the block yet lays the second operand
    // out differently from the output: 7 goes to 0 and 2 to 3.
    if (rng() % 5 == 0) pad_b[1] = uint8_t((pad[1] + 1) % 8);
    World wd;
    C& a = wd.crt.make<C>({e[0], e[1], e[2], e[3]}, pad);
    C& b = wd.crt.make<C>({e[0], e[1], e[2], e[3]}, pad_b);
    C& out1 = wd.crt.make<C>({e[0], e[1], e[2], e[3]}, pad);
    C& out2 = wd.crt.make<C>({e[0], e[1], e[2], e[3]}, pad);
    fill(a, rng);
    fill(b, rng);
    Int32Tensor& p = wd.params(m.rec(0));
    ASSERT_EQ((trisk::elementwise_add_crouton_impl<C, C, C, false>(out1, a, b, p)), 0);
    ASSERT_EQ((trisk::elementwise_tile_impl<1>(out2, a, b, p)), 0);
    expect_same(out1, out2, "same shape");
    // The model is consulted for shifts 0 to 15 and multipliers within its bound. Outside them the
    // comparison with the walker above is the whole check.
    if (m.shift >= 0 && m.shift < 16 && std::abs(m.ma) + std::abs(m.mb) < 16384) expect_model(out1, a, b, m, "model");
    // This has to stay the last step of the iteration, because it overwrites a, which the walker
    // and the model have read before. out2 still holds the walker's result from the original
    // values.
    if (it % 4 == 0) {
      // In place: the first operand is the output.
      ASSERT_EQ((trisk::elementwise_add_crouton_impl<C, C, C, false>(a, a, b, p)), 0);
      expect_same(a, out2, "in place");
    }
    if (HasFailure()) return;
  }
}

TEST(AddSubFastPaths, TheExamplesOuterProductAndEqualShapeSubtract) {
  std::mt19937 rng(3);
  using C = QUint16CroutonTensor;
  World wd;
  auto& a = wd.make<C>({1, 4, 4, 1}, rng, false);
  auto& b = wd.make<C>({1, 1, 1, 64}, rng, false);
  auto& o1 = wd.make<C>({1, 4, 4, 64}, rng, false);
  auto& o2 = wd.make<C>({1, 4, 4, 64}, rng, false);
  fill(a, rng);
  fill(b, rng);
  // A subtraction, so the plain and the revised body both have to invert the second operand, the
  // depth vector, before multiplying. The flags say that both inputs are broadcast and the second
  // one is the vector.
  const RecU16 m{12000, 9000, -5000, 4, true};
  Int32Tensor& p = wd.params(m.rec(1 | 2 | 8));
  ASSERT_EQ((trisk::elementwise_add_crouton_impl<C, C, C, true>(o1, a, b, p)), 0);
  ASSERT_EQ((trisk::elementwise_add_crouton_impl<C, C, C, false>(o2, a, b, p)), 0);
  expect_same(o1, o2, "revised vs plain");
  expect_model(o1, a, b, m, "outer product");
  // Equal shapes, subtract: the second input inverted before the multiply.
  auto& x = wd.crt.make<C>({1, 9, 5, 40}, {0, 3, 1, 5});
  auto& y = wd.crt.make<C>({1, 9, 5, 40}, {0, 3, 1, 5});
  fill(x, rng);
  fill(y, rng);
  auto& o3 = wd.crt.make<C>({1, 9, 5, 40}, {0, 3, 1, 5});
  ASSERT_EQ((trisk::elementwise_add_crouton_impl<C, C, C, false>(o3, x, y, wd.params(m.rec(0)))), 0);
  expect_model(o3, x, y, m, "same shape subtract");
}

// ---- folding ----

template <class T>
double real(T& t, typename T::element_type q) {
  // Code to real value: the offset is taken off in double and the rest multiplied by the step.
  // With offset 3 and step 0.5, code 13 stands for 5.
  return (double(q) - t.interface_offset()) * double(t.interface_scale());
}

struct FoldCase {
  char const* what;
  float sa, sb, so;
  bool sub;
  bool warns;
};

TEST(AddSubFolding, EightBitRatiosAtTheEdges) {
  // The ratio sum 35 + 35 = 70 is out of range for the add and has to fall back, while 40 and 30
  // as a subtraction are accepted, because there the larger ratio counts and not the sum.
  const FoldCase cases[] = {{"sum 70: reference", 35.0f, 35.0f, 1.0f, false, true},
                            {"40/30 subtract: shift 0", 40.0f, 30.0f, 1.0f, true, false},
                            {"0.001 each: shift 7", 0.001f, 0.001f, 1.0f, false, false},
                            {"0.3/0.45", 0.3f, 0.45f, 1.0f, true, false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Tensors ts;
    const dims4 e = {1, 3, 5, 200};
    auto& a = ts.make<QuantUint8Tensor>({1, 3, 5, 200}, 3, c.sa);
    auto& b = ts.make<QuantUint8Tensor>({1, 3, 5, 200}, 250, c.sb);
    auto& o = ts.make<QuantUint8Tensor>({1, 3, 5, 200}, 128, c.so);
    std::mt19937 rng(7);
    fill(a, rng);
    fill(b, rng);
    RecU8 dummy{0, 0, 0, 0};
    zp_test::LogCapture log(1);
    World wd;
    // The record carries zero multipliers and nothing but the subtract flag, so correct results
    // show that the flat op folds its own multipliers from the tensors' steps and offsets.
    ASSERT_EQ((trisk::elementwise_flat_impl<1>(o, a, b, wd.params(dummy.rec(0, c.sub)))), 0);
    EXPECT_EQ(log.contains("Oops: scale for add/sub is too large, trying to bail..."), c.warns);
    trisk::ops_int::for_each_element(e, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      const double y = real(a, at(a, n, h, w, d)) + (c.sub ? -1 : 1) * real(b, at(b, n, h, w, d));
      const double q = std::clamp(std::nearbyint(y / c.so + 128), 0.0, 255.0);
      // The reference path has to match the rounded real result exactly; the folded integer path
      // may be one code off.
      ASSERT_NEAR(at(o, n, h, w, d), q, c.warns ? 0.0 : 1.0) << n << h << w << d;
    });
    uint8_t const* tail = after_storage(o);
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(tail[i], kCanary);
  }
}

TEST(AddSubFolding, SixteenBitRangeErrorAndNegativeShift) {
  struct Case {
    char const* what;
    float sa, sb, so;
    bool sub, error;
    double tol;
  } cases[] = {{"10,000x: error line, shift 0", 10000.0f, 1.0f, 1.0f, false, true, 1.0},
               {"plain add", 0.5f, 0.25f, 1.0f, false, false, 1.0},
               {"plain subtract", 0.5f, 0.75f, 0.5f, true, false, 1.0},
               {"ratio 20,000: reference", 20000.0f, 1.0f, 1.0f, true, true, 0.0}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Tensors ts;
    const dims4 e = {1, 2, 3, 70};
    auto& a = ts.make<QuantUint16Tensor>({1, 2, 3, 70}, 30000, c.sa);
    auto& b = ts.make<QuantUint16Tensor>({1, 2, 3, 70}, 100, c.sb);
    auto& o = ts.make<QuantUint16Tensor>({1, 2, 3, 70}, 32768, c.so);
    std::mt19937 rng(9);
    fill(a, rng);
    fill(b, rng);
    // Small differences so that most results stay inside the range.
    trisk::ops_int::for_each_element(e, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      // The first input is squeezed to its offset plus or minus 2. At a ratio of 10,000 one code
      // already moves the output by 10,000, so random codes would nearly all saturate and prove
      // little.
      at(a, n, h, w, d) = uint16_t(30000 + int(at(a, n, h, w, d) % 5) - 2);
    });
    zp_test::LogCapture log(0);
    World wd;
    RecU16 dummy{0, 0, 0, 0, c.sub};
    ASSERT_EQ((trisk::elementwise_flat_impl<1>(o, a, b, wd.params(dummy.rec(0)))), 0);
    // The error line does not by itself mean a fallback: at 10,000 the line is logged and the
    // folding goes on with shift 0 and its tolerance of 1, while 20,000 goes to the reference and
    // must be exact.
    EXPECT_EQ(log.contains("add or sub q16 out of scaling range"), c.error);
    trisk::ops_int::for_each_element(e, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
      const double y = real(a, at(a, n, h, w, d)) + (c.sub ? -1 : 1) * real(b, at(b, n, h, w, d));
      const double q = std::clamp(std::nearbyint(y / c.so + 32768), 0.0, 65535.0);
      ASSERT_NEAR(at(o, n, h, w, d), q, c.tol) << n << h << w << d;
    });
  }
}

TEST(AddSubFolding, ShiftsOfTheEdgeRatios) {
  // What the folding derives, observed through exact codes: with shift 7 a
  // ratio of 0.001 still moves the output by one code per 1,000 input steps.
  Tensors ts;
  auto& a = ts.make<QuantUint8Tensor>({1, 1, 1, 2}, 0, 0.001f);
  auto& b = ts.make<QuantUint8Tensor>({1, 1, 1, 2}, 0, 0.001f);
  auto& o = ts.make<QuantUint8Tensor>({1, 1, 1, 2}, 0, 1.0f);
  at(a, 0, 0, 0, 0) = 255, at(b, 0, 0, 0, 0) = 255;  // 0.51 -> 1
  at(a, 0, 0, 0, 1) = 100, at(b, 0, 0, 0, 1) = 100;  // 0.2 -> 0
  ASSERT_EQ(trisk::q_addsub_flat_u8(o, a, b, false, 1.0f, 1.0f), 0);
  EXPECT_EQ(at(o, 0, 0, 0, 0), 1);
  EXPECT_EQ(at(o, 0, 0, 0, 1), 0);
  // Ratio sum 70 refused by the folding itself, output untouched.
  auto& big = ts.make<QuantUint8Tensor>({1, 1, 1, 2}, 0, 35.0f);
  at(o, 0, 0, 0, 0) = 77;
  // Called directly, the folding answers 1 for a ratio sum it cannot represent and writes nothing,
  // which is what lets a caller turn to another method with the output intact.
  EXPECT_EQ(trisk::q_addsub_flat_u8(o, big, big, false, 1.0f, 1.0f), 1);
  EXPECT_EQ(at(o, 0, 0, 0, 0), 77);
}

// ---- the folding's steps, exact ----

// What the flat folding derives and the kernels then compute, from the steps
// as written: float ratios with the output's stored reciprocal, the exponent
// of R (times 1.0002443 for 8 bits, bits + 0x100 for 16), the shift, the
// multipliers rounded to nearest even, the bias, and the element arithmetic
// (8-bit: split multipliers, 16-bit lanes; 16-bit: 33-bit sums).
uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }
float bitsf(uint32_t u) { return std::bit_cast<float>(u); }
// Integer division in C++ truncates towards zero, so negative numerators are handled apart:
// floor_div(-3, 2) is -((3 + 1) / 2) = -2. The divisor must be positive.
int64_t floor_div(int64_t x, int64_t d) { return x >= 0 ? x / d : -((-x + d - 1) / d); }
// Rounds halves upwards also for negative values: round_shift(-3, 1) is the floor of -2 / 2 = -1,
// where rounding away from zero would give -2. Shift 0 returns x, as there is no half to add.
int64_t round_shift(int64_t x, int s) { return s == 0 ? x : floor_div(x + (int64_t{1} << (s - 1)), int64_t{1} << s); }
int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

struct Fold {
  // The derived multipliers, shift and bias in 64 bits, so that the test's own arithmetic does not
  // overflow; each narrowing done by the kernels is written out as an explicit cast or clamp.
  int64_t ma, mb, s, bias;
};

// 8-bit; false where R reaches 64.
bool fold_u8(float sa, float sb, float recip, int32_t za, int32_t zb, int32_t zo, bool sub, float wa, float wb,
             Fold& f) {
  const float ka = (sa * wa) * recip, kb = (sb * wb) * recip;
  // The factor lifts R slightly before its exponent is read, leaving headroom in the multipliers.
  // Two ratios of 0.9999 sum to 1.9998, the lift takes that past 2, and E becomes 128 instead of
  // 127, so the shift is 4 and not 5.
  const float R = (sub ? std::max(ka, kb) : ka + kb) * bitsf(0x3F800801u);
  const int E = int((fbits(R) >> 23) & 0xFF);
  // An exponent field above 132 means R is 64 or more, which would need a negative shift. f is
  // left unset in that case, so callers must look at the result first.
  if (E > 132) return false;
  // Small ratios would ask for a large shift, but it is capped at 7: for 0.001 + 0.001 the field
  // is 118, and 132 - 118 = 14 becomes 7.
  f.s = std::min(132 - E, 7);
  // The ratio is scaled by 2^(8 + s); the 8 matches the division by 256 in the element step. A
  // ratio of 0.5 with s = 5 gives 4096. nearbyint rounds halves to even under the default rounding
  // mode.
  auto mult = [&](double k) { return clamp64(int64_t(std::nearbyint(std::ldexp(k, 8 + int(f.s)))), -32768, 32767); };
  f.ma = mult(ka);
  f.mb = mult(sub ? -double(kb) : double(kb));
  const int64_t lead = int64_t{zo} * (int64_t{1} << f.s);
  // The offsets' share is subtracted with rounding. For ratios 0.5 and 0.5, offsets 3 and 250 and
  // output offset 128: s is 5, the share is 4048 and the bias 4096 - 4048 = 48. Codes 3 and 250
  // then give 4048 + 48 = 4096, which shifts back to 128.
  f.bias = int32_t(uint32_t(lead - floor_div(f.ma * za + f.mb * zb + 128, 256)));
  return true;
}

uint8_t element_u8(int64_t a, int64_t b, Fold const& f) {
  // Bits 7 to 14 of a multiplier read as a signed byte.
  const int64_t alo = f.ma & 127, blo = f.mb & 127;
  // The case with a negative weight reaches the edge of this byte: its ratios cancel, the shift is
  // capped at 7, and 0.5 x 2^15 = 16384 has 128 in these bits, which reads back as -128.
  const int64_t ahi = int8_t(uint8_t((f.ma >> 7) & 0xFF)), bhi = int8_t(uint8_t((f.mb >> 7) & 0xFF));
  const int64_t lo = ((a * alo + b * blo) & 0xFFFF) >> 7;  // unsigned 16-bit
  const int64_t hi = int16_t(uint16_t(a * ahi + b * bhi));  // signed 16-bit
  const int64_t t = floor_div(hi + lo, 2);
  const int64_t u = clamp64(t + int16_t(uint16_t(f.bias)), -32768, 32767);  // the bias's low half
  return uint8_t(clamp64(round_shift(u, int(f.s)), 0, 255));
}

// 16-bit; false where the shift would be negative.
bool fold_u16(float sa, float sb, float recip, int32_t za, int32_t zb, int32_t zo, bool sub, Fold& f) {
  const float ka = sa * recip, kb = sb * recip;
  // Adding 0x100 to the float's bits carries into the exponent for values within a rounding step
  // of the next power of two: 0x3FFFFFFD, just under 2, becomes 0x400000FD and counts as 2.
  const int E = int(((fbits(std::max(ka, kb)) + 0x100u) >> 23) & 0xFF);
  // e is held at -1 or more, so the shift never exceeds 15. Ratios of 0.5 and 0.25 give e = 0,
  // shift 14 and multipliers 16384 and 8192; at 10,000 e is 14, the shift 0 and the multiplier
  // 20,000.
  const int e = std::max(E - 126, -1);
  if (e > 14) return false;
  f.s = 14 - e;
  auto mult = [&](float k) { return std::min<int64_t>(32767, int64_t(std::nearbyint(std::ldexp(double(k), 15 - e)))); };
  f.ma = mult(ka);
  f.mb = mult(kb);
  // The bias is put together in unsigned words so that overflow wraps in a defined way, and the
  // result is read as signed at the end.
  const uint32_t lead = uint32_t(zo) << f.s;
  if (!sub) {
    const uint32_t sum = uint32_t(f.ma) * uint32_t(za) + uint32_t(f.mb) * uint32_t(zb);
    f.bias = int32_t(lead - (sum >> 1));
  } else {
    // For a subtraction the difference may be negative, so it is read as signed and halved with a
    // floor. The add above halves an unsigned sum, which can pass 2^31 without turning negative.
    const int32_t diff = int32_t(uint32_t(f.ma) * uint32_t(za) - uint32_t(f.mb) * uint32_t(zb));
    f.bias = int32_t(lead - uint32_t(floor_div(diff, 2)));
  }
  return true;
}

uint16_t element_u16(int64_t a, int64_t b, Fold const& f, bool sub) {
  // The add's sum cannot be negative, so a plain shift halves it; the difference goes through
  // floor_div, which matters for odd negative values: -5 becomes -3, not -2.
  const int64_t t = sub ? floor_div(a * f.ma - b * f.mb, 2) : (a * f.ma + b * f.mb) >> 1;
  const int64_t u = clamp64(t + f.bias, INT32_MIN, INT32_MAX);
  return uint16_t(clamp64(round_shift(u, int(f.s)), 0, 65535));
}

TEST(AddSubFolding, EightBitStepsExactOverEveryCodePair) {
  struct Case {
    char const* what;
    float sa, sb, so;
    int32_t za, zb, zo;
    bool sub;
    float wa, wb;
  } cases[] = {
      {"add, offsets", 0.02f, 0.05f, 0.1f, 3, 250, 128, false, 1.0f, 1.0f},
      {"subtract", 0.3f, 0.45f, 1.0f, 100, 7, 60, true, 1.0f, 1.0f},
      {"40/30 subtract: shift 0", 40.0f, 30.0f, 1.0f, 128, 128, 128, true, 1.0f, 1.0f},
      {"0.001 each: shift 7", 0.001f, 0.001f, 1.0f, 0, 255, 17, false, 1.0f, 1.0f},
      // R = 1.9998 is lifted past 2 by the factor: shift 4, not 5.
      {"just under 2", 0.9999f, 0.9999f, 1.0f, 11, 200, 90, false, 1.0f, 1.0f},
      {"ratio sum 31.9", 20.0f, 11.9f, 1.0f, 127, 129, 128, true, 1.0f, 1.0f},
      {"weights", 0.01f, 0.02f, 0.03f, 40, 90, 5, false, 0.5f, 1.5f},
      {"negative weight", 0.25f, 0.25f, 0.5f, 128, 128, 128, false, 1.0f, -1.0f},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Tensors ts;
    auto& a = ts.make<QuantUint8Tensor>({1, 1, 256, 256}, c.za, c.sa);
    auto& b = ts.make<QuantUint8Tensor>({1, 1, 256, 256}, c.zb, c.sb);
    auto& o = ts.make<QuantUint8Tensor>({1, 1, 256, 256}, c.zo, c.so);
    auto* pa = static_cast<uint8_t*>(a.raw_data());
    auto* pb = static_cast<uint8_t*>(b.raw_data());
    // The upper byte of the index is the first code and the lower byte the second, so each of the
    // 65,536 pairs appears once and a failure's index gives both codes.
    for (unsigned i = 0; i < 65536; ++i) pa[i] = uint8_t(i >> 8), pb[i] = uint8_t(i);
    Fold f;
    // The reciprocal is read from the output tensor and not computed from the step, since the
    // folding under test multiplies by that stored value and the comparison below allows no
    // tolerance.
    ASSERT_TRUE(fold_u8(c.sa, c.sb, o.interface_scale_recip(), c.za, c.zb, c.zo, c.sub, c.wa, c.wb, f));
    ASSERT_EQ(trisk::q_addsub_flat_u8(o, a, b, c.sub, c.wa, c.wb), 0);
    auto const* po = static_cast<uint8_t const*>(o.raw_data());
    for (unsigned i = 0; i < 65536; ++i)
      ASSERT_EQ(po[i], element_u8(i >> 8, i & 255, f)) << "a " << (i >> 8) << " b " << (i & 255) << " s " << f.s
                                                       << " ma " << f.ma << " mb " << f.mb << " bias " << f.bias;
  }
  // 63 + 0.99 is lifted to 64 by the factor: refused, the output untouched.
  Tensors ts;
  auto& a = ts.make<QuantUint8Tensor>({1, 1, 1, 8}, 0, 63.0f);
  auto& b = ts.make<QuantUint8Tensor>({1, 1, 1, 8}, 0, 0.99f);
  auto& o = ts.make<QuantUint8Tensor>({1, 1, 1, 8}, 0, 1.0f);
  std::memset(o.raw_data(), 77, 8);
  Fold f;
  // The model and the op have to agree on the refusal too: 63.99 times the lift is about 64.006.
  // The eight bytes preset to 77 then show that nothing was written.
  EXPECT_FALSE(fold_u8(63.0f, 0.99f, o.interface_scale_recip(), 0, 0, 0, false, 1.0f, 1.0f, f));
  EXPECT_EQ(trisk::q_addsub_flat_u8(o, a, b, false, 1.0f, 1.0f), 1);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(static_cast<uint8_t const*>(o.raw_data())[i], 77);
}

TEST(AddSubFolding, SixteenBitStepsExactOverACodeGrid) {
  struct Case {
    char const* what;
    float sa, sb, so;
    int32_t za, zb, zo;
    bool sub;
  } cases[] = {
      {"add", 0.5f, 0.25f, 1.0f, 30000, 100, 32768, false},
      {"subtract", 0.5f, 0.75f, 0.5f, 30000, 100, 32768, true},
      {"10,000x: shift 0", 10000.0f, 1.0f, 1.0f, 1, 2, 3, false},
      {"small ratios: k = -1", 0.0001f, 0.0003f, 1.0f, 65535, 0, 65535, false},
      {"subtract, large offsets", 3.0f, 0.001f, 2.0f, 65535, 65535, 40000, true},
      // Odd multipliers, a negative odd difference: the arithmetic shift floors.
      {"subtract, negative odd sum", 0.3f, 0.45f, 1.0f, 101, 30000, 32768, true},
      // The offset sum passes 2^31: the shift is logical.
      {"add, offset sum past 2^31", 0.99f, 0.98f, 1.0f, 65535, 65535, 65535, false},
      // 2 - 3 ulp: the 0x100 lift crosses the power of two.
      {"just under 2", bitsf(0x3FFFFFFDu), 1.0f, 1.0f, 500, 600, 700, false},
  };
  std::vector<uint16_t> codes;
  // Every 251st code plus nine chosen ones makes 262 + 9 = 271, hence 73,441 pairs. All 2^32 pairs
  // of 16-bit codes would be too many, and the additions put the ends, the middle and some of the
  // offsets on the grid.
  for (uint32_t v = 0; v <= 65535; v += 251) codes.push_back(uint16_t(v));
  for (uint16_t v : {1, 2, 32767, 32768, 65534, 65535, 30000, 100, 700}) codes.push_back(v);
  const uint32_t n = uint32_t(codes.size() * codes.size());
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Tensors ts;
    auto& a = ts.make<QuantUint16Tensor>({1, 1, 1, n}, c.za, c.sa);
    auto& b = ts.make<QuantUint16Tensor>({1, 1, 1, n}, c.zb, c.sb);
    auto& o = ts.make<QuantUint16Tensor>({1, 1, 1, n}, c.zo, c.so);
    auto* pa = static_cast<uint16_t*>(a.raw_data());
    auto* pb = static_cast<uint16_t*>(b.raw_data());
    // The first input changes slowly and the second quickly, so element i pairs codes[i / 271]
    // with codes[i % 271].
    for (uint32_t i = 0; i < n; ++i) pa[i] = codes[i / codes.size()], pb[i] = codes[i % codes.size()];
    Fold f;
    ASSERT_TRUE(fold_u16(c.sa, c.sb, o.interface_scale_recip(), c.za, c.zb, c.zo, c.sub, f));
    ASSERT_EQ(trisk::q_addsub_flat_u16(o, a, b, c.sub, 1.0f, 1.0f), 0);
    auto const* po = static_cast<uint16_t const*>(o.raw_data());
    for (uint32_t i = 0; i < n; ++i)
      ASSERT_EQ(po[i], element_u16(pa[i], pb[i], f, c.sub))
          << "a " << pa[i] << " b " << pb[i] << " s " << f.s << " ma " << f.ma << " mb " << f.mb << " bias " << f.bias;
  }
}

// ---- registrations ----

// Every 16-bit add/subtract signature of three different consecutive kinds.
std::vector<std::string> derived_16bit_candidates() {
  // Four choices for the output and three for each input that must differ from its neighbour give
  // 4 x 3 x 3 = 36 signatures. The output and the second input may be the same kind, as in
  // fH.FH.fH, since just neighbours would be merged with a star.
  std::vector<std::string> v;
  const char* kinds[] = {"fH", "FH", "cH", "CH"};
  for (char const* a : kinds)
    for (char const* b : kinds)
      for (char const* c : kinds)
        if (std::string(a) != b && std::string(b) != c)
          v.push_back(std::string("addsub_op@") + a + "." + b + "." + c + ".fi");
  return v;
}

TEST(AddSubSignatures, TheRegisteredSignaturesSizeCodesAndTwinMarks) {
  trisk::register_builtin_ops();
  std::set<std::tuple<std::string, std::string, int>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "elementwise/q_elementwise.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      // The size code is checked before the name filter, so it covers the other ops registered
      // from the same source file as well.
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x62u);
      const std::string name = rec->names + rec->impls[i].name_off;
      // rfind with position 0 tests for a prefix, so q::addsub_op^010 is kept together with
      // q::addsub_op.
      if (name.rfind("q::addsub_op", 0) != 0) continue;
      got.insert({name, rec->sigs + rec->impls[i].sig_off, rec->impls[i].flag});
    }
  }
  std::set<std::tuple<std::string, std::string, int>> want;
  for (char const* s :
       {"addsub_op@cB*3.fi", "addsub_op@CB*3.fi", "addsub_op@CB*2.cB.fi", "addsub_op@CB.cB.CB.fi",
        "addsub_op@CB*2.fB.fi", "addsub_op@CB*2.FB.fi", "addsub_op_flat@fB*3.fi", "addsub_op_flat@FB*3.fi",
        "addsub_op_flat@FB*2.fB.fi", "addsub_op_flat@FB.fB.FB.fi", "addsub_op_flat@fH*3.fi",
        "addsub_op_flat.tile@FH*3.fi", "addsub_op_flat@FH*3.fi", "addsub_op_flat@FH*2.fH.fi",
        "addsub_op@cH*2.fH.fi", "addsub_op@CH*2.fH.fi", "addsub_op@CH.cH.fH.fi", "addsub_op@fB*3.fi",
        "addsub_op@FB.fB.FB.fi", "addsub_op@FB*2.fB.fi", "addsub_op@FB*2.CB.fi", "addsub_op@FB.CB.FB.fi",
        "addsub_op@cB*2.fB.fi", "addsub_op@cB.fB.cB.fi", "addsub_op@fH*3.fi", "addsub_op@CH*2.FH.fi",
        "addsub_op@CH.FH.CH.fi", "addsub_op@fh*3.fi", "addsub_op@Fh*3.fi", "addsub_op@Fh*2.fh.fi",
        "addsub_op@Fh.fh.Fh.fi"})
    want.insert({"q::addsub_op", s, 0});
  // These three carry the mark 1, and they are exactly the forms that are registered once more
  // under the name with ^010, where the mark is 0.
  for (char const* s : {"addsub_op@cH*3.fi", "addsub_op@CH*3.fi", "addsub_op@CH*2.cH.fi"})
    want.insert({"q::addsub_op", s, 1});
  for (char const* s : {"addsub_op^010@cH*3.fi", "addsub_op^010@CH*3.fi", "addsub_op^010@CH*2.cH.fi"})
    want.insert({"q::addsub_op^010", s, 0});
  // CANDIDATES for the 16-bit signatures whose text the op table lost (four
  // of the walker's, one of the scalar-broadcast form's): each names three
  // different consecutive kinds (else its text would hold a "*"), so every
  // such triple of 16-bit kinds is registered.
  for (std::string const& sig : derived_16bit_candidates()) want.insert({"q::addsub_op", sig, 0});
  EXPECT_EQ(got, want);
}

// A graph naming each derived candidate loads (and runs).
TEST(AddSubSignatures, AGraphNamingEachDerivedCandidateLoads) {
  OpRunner runner;
  // Thirty-two zero bytes make a record of eight words: multipliers, bias and shift are all zero.
  // The test asks whether the graph loads and runs, not what values come out.
  const std::vector<uint8_t> params(32, 0);
  for (std::string const& sig : derived_16bit_candidates()) {
    std::vector<std::string> tags;
    // The tags are cut out at the dots after the @, output first, then two inputs and the
    // parameters. Plain cutting is enough because these signatures contain no star; the loop ends
    // when at passes the end of the text.
    for (size_t at = sig.find('@') + 1; at < sig.size();) {
      const size_t dot = std::min(sig.find('.', at), sig.size());
      tags.push_back(sig.substr(at, dot - at));
      at = dot + 1;
    }
    ASSERT_EQ(tags.size(), 4u) << sig;
    const std::vector<uint32_t> dims = {1, 8, 8, 32};
    // Two bytes for each of the 8 x 8 x 32 elements, all set to 3, so each 16-bit code is 0x0303.
    auto in = [&](std::string const& t) { return OpTensor{t, dims, 0, 1.0f, std::vector<uint8_t>(2 * 8 * 8 * 32, 3), true}; };
    SCOPED_TRACE(sig);
    auto r = runner.run(sig, {in(tags[1]), in(tags[2]), OpTensor{"fi", {1, 1, 1, 8}, 0, 1.0f, params, true}},
                        OpTensor{tags[0], dims, 0, 1.0f, {}, false});
    EXPECT_EQ(r.load, 0) << sig;
    EXPECT_EQ(r.status, 0) << sig;
  }
}

// ---- through the interface ----

OpTensor params_tensor(Record const& r) {
  return OpTensor{"fi", {1, 1, 1, uint32_t(r.bytes.size() / 4)}, 0, 1.0f, r.bytes, true};
}

template <class E>
std::vector<E> values_of(std::vector<uint8_t> const& bytes) {
  // The bytes are copied into properly typed elements rather than read through a cast pointer,
  // which avoids alignment and aliasing trouble. A trailing partial element makes the copy longer
  // than v, so callers pass whole elements.
  std::vector<E> v(bytes.size() / sizeof(E));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

TEST(AddSubGraph, OpsRunFromTheirSignatures) {
  OpRunner runner;
  std::mt19937 rng(21);
  // 8-bit walker with a broadcast second input, crouton depth vector, flat folding.
  const RecU8 m8{5000, -3000, 700, 2};
  std::vector<uint8_t> a(2 * 5 * 9 * 40), v(40);
  for (auto& x : a) x = uint8_t(rng());
  for (auto& x : v) x = uint8_t(rng());
  for (char const* sig : {"addsub_op@fB*3.fi", "addsub_op@cB*3.fi", "addsub_op@cB*2.fB.fi"}) {
    SCOPED_TRACE(sig);
    const std::string s(sig);
    // The tensors' kinds are read off the signature text: the output and first input are croutons
    // when the text after the @ starts with cB, and the second input is flat where fB stands just
    // before the parameters.
    const std::string ta = s.find("@cB") != std::string::npos ? "cB" : "fB";
    const std::string tb = s.find("fB.fi") != std::string::npos ? "fB" : ta;
    OpTensor in1{ta, {2, 5, 9, 40}, 0, 1.0f, a, true}, in2{tb, {1, 1, 1, 40}, 0, 1.0f, v, true};
    OpTensor out{ta, {2, 5, 9, 40}, 0, 1.0f, {}};
    auto r = runner.run(sig, {in1, in2, params_tensor(m8.rec(2 | 8))}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.elements.size(), a.size());
    // The runner hands elements back with depth varying fastest for flat and crouton outputs
    // alike, so i % 40 is the depth and selects the vector's value.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(r.elements[i], m8(a[i], v[i % 40])) << i;
  }
  {
    // Flat folding: steps 0.5 and 0.25 into 1.0, subtract.
    std::vector<uint8_t> b(a.size());
    for (auto& x : b) x = uint8_t(rng());
    OpTensor in1{"fB", {2, 5, 9, 40}, 10, 0.5f, a, false}, in2{"fB", {2, 5, 9, 40}, 20, 0.25f, b, false};
    OpTensor out{"fB", {2, 5, 9, 40}, 100, 1.0f, {}};
    const RecU8 none{0, 0, 0, 0};
    auto r = runner.run("addsub_op_flat@fB*3.fi", {in1, in2, params_tensor(none.rec(0, true))}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    for (size_t i = 0; i < a.size(); ++i) {
      // The record holds no multipliers, so this checks the folding through a whole graph: codes
      // 30 and 40 mean 10 and 5, and their difference 5 lands on code 105.
      const double y = (a[i] - 10) * 0.5 - (b[i] - 20) * 0.25 + 100;
      ASSERT_NEAR(r.elements[i], std::clamp(std::nearbyint(y), 0.0, 255.0), 1.0) << i;
    }
  }
  {
    // 16-bit: revised outer product and the plain walker agree; scalar form.
    const RecU16 m{20000, 7000, -9000, 3, false};
    std::vector<uint16_t> x(1 * 4 * 4 * 1), y(64);
    for (auto& q : x) q = uint16_t(rng());
    for (auto& q : y) q = uint16_t(rng());
    OpTensor in1{"cH", {1, 4, 4, 1}, 0, 1.0f, bytes_of(x), true}, in2{"cH", {1, 1, 1, 64}, 0, 1.0f, bytes_of(y), true};
    OpTensor out{"cH", {1, 4, 4, 64}, 0, 1.0f, {}};
    // Both names run on the same operands and record; equality of the raw bytes is checked before
    // each value is compared with the model.
    auto r1 = runner.run("addsub_op^010@cH*3.fi", {in1, in2, params_tensor(m.rec(1 | 2 | 8))}, out);
    auto r2 = runner.run("addsub_op@cH*3.fi", {in1, in2, params_tensor(m.rec(1 | 2 | 8))}, out);
    ASSERT_EQ(r1.load, 0);
    ASSERT_EQ(r1.status, 0);
    ASSERT_EQ(r2.status, 0);
    EXPECT_EQ(r1.elements, r2.elements);
    auto got = values_of<uint16_t>(r1.elements);
    ASSERT_EQ(got.size(), 16u * 64u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], m(x[i / 64], y[i % 64])) << i;
    // Depth 33 leaves a single element in the second block of 32, and height 3 with width 5 leaves
    // partial blocks in the other directions.
    std::vector<uint16_t> c(2 * 3 * 5 * 33);
    for (auto& q : c) q = uint16_t(rng());
    OpTensor full{"cH", {2, 3, 5, 33}, 0, 1.0f, bytes_of(c), true};
    OpTensor scalar{"fH", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<uint16_t>{4321}), true};
    OpTensor out2{"cH", {2, 3, 5, 33}, 0, 1.0f, {}};
    auto r3 = runner.run("addsub_op@cH*2.fH.fi", {full, scalar, params_tensor(m.rec(2 | 8))}, out2);
    ASSERT_EQ(r3.load, 0);
    ASSERT_EQ(r3.status, 0);
    auto got3 = values_of<uint16_t>(r3.elements);
    ASSERT_EQ(got3.size(), c.size());
    for (size_t i = 0; i < c.size(); ++i) ASSERT_EQ(got3[i], m(c[i], 4321)) << i;
  }
  {
    const RecS16 m{-20000, 30000, 5};
    std::vector<int16_t> x(3 * 7 * 4), y(3 * 7 * 4);
    for (auto& q : x) q = int16_t(rng());
    for (auto& q : y) q = int16_t(rng());
    OpTensor in1{"fh", {1, 3, 7, 4}, 0, 1.0f, bytes_of(x), false}, in2{"fh", {1, 3, 7, 4}, 0, 1.0f, bytes_of(y), false};
    OpTensor out{"fh", {1, 3, 7, 4}, 0, 1.0f, {}};
    auto r = runner.run("addsub_op@fh*3.fi", {in1, in2, params_tensor(m.rec(0))}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    auto got = values_of<int16_t>(r.elements);
    ASSERT_EQ(got.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(got[i], m(x[i], y[i])) << i;
  }
}

TEST(AddSubGraph, AShortRecordIsRefused) {
  World wd;
  std::mt19937 rng(2);
  auto& a = wd.make<QuantUint8Tensor>({1, 1, 1, 4}, rng, false);
  auto& o = wd.make<QuantUint8Tensor>({1, 1, 1, 4}, rng, false);
  // Two words are 8 bytes, less than the 20 the add needs, so the op must stop with -1 before
  // reading any multiplier. The record is zeroed, which would otherwise be valid input.
  Int32Tensor& p = wd.flat.make<Int32Tensor>({1, 1, 1, 2});
  std::memset(p.raw_data(), 0, 8);
  zp_test::LogCapture log(0);
  EXPECT_EQ((trisk::elementwise_tile_impl<1>(o, a, a, p)), -1);
  EXPECT_TRUE(log.contains("parameter record of 8 bytes, 20 needed"));
}

// ---- multiply ----

// x = K + a b - a zb - b za modulo 2^16, read as signed; K is za zb (as the
// ops set it) unless own_k.
struct MulU8M {
  // The product of the offset-free codes is expanded so that the record's K stands in for za zb.
  // own_k makes K independent of the zero points, which shows whether an op reads the field or
  // recomputes it.
  int32_t m;
  uint32_t za, zb;
  int32_t bias, shift;
  bool own_k = false;
  int32_t k = 0;
  uint32_t k_word() const { return uint32_t(own_k ? k : int32_t(za * zb)) & 0xFFFF; }
  Record rec(unsigned flags) const {
    Record r;
    r.u16(2, flags);
    r.u16(6, uint32_t(m));
    r.bytes[8] = uint8_t(za);
    r.bytes[9] = uint8_t(zb);
    r.u16(12, k_word());
    r.u16(14, uint32_t(bias));
    r.u16(16, uint32_t(shift));
    return r;
  }
  uint8_t operator()(uint8_t a, uint8_t b) const {
    const int64_t full = int64_t(k_word()) + int64_t(a) * b - int64_t(a) * zb - int64_t(b) * za;
    // Adding 65,536 before the second remainder makes a negative value positive, and the 32,768
    // moves the result into the signed range: 65,025 comes out as -511.
    const int64_t x = ((full % 65536) + 65536 + 32768) % 65536 - 32768;
    int64_t y;
    // The rounding sits in a different place for each branch. With a positive shift the multiply
    // floors and the final shift rounds; with shift 0 or below the multiply itself adds 2^14,
    // because no later step could round.
    if (shift > 0) {
      y = std::clamp<int64_t>(int64_t(std::floor(double(x * m) / 32768.0)), -32768, 32767);
      const int64_t u = std::clamp<int64_t>(y + bias, -32768, 32767);
      return uint8_t(std::clamp<int64_t>((u + (int64_t(1) << (shift - 1))) >> shift, 0, 255));
    }
    y = std::clamp<int64_t>(int64_t(std::floor(double(x * m + 16384) / 32768.0)), -32768, 32767);
    const int64_t u = std::clamp<int64_t>(y + bias, -32768, 32767);
    return uint8_t(std::clamp<int64_t>(u, 0, 255));
  }
};

// x = a b + K - (b za + a zb) modulo 2^32, read as signed; K is za zb (as
// the ops set it) unless own_k.
struct MulU16M {
  int32_t m;
  uint32_t za, zb;
  int32_t bias;
  bool own_k = false;
  int32_t k = 0;
  // The zero points are multiplied as unsigned words and then read as signed, so 65535 x 65535 is
  // held as -131,071. The sums below are taken modulo 2^32, which makes that representation
  // equivalent.
  int32_t k_word() const { return own_k ? k : int32_t(za * zb); }
  Record rec(unsigned flags) const {
    Record r;
    r.u16(2, flags);
    r.i32(8, m);
    r.u16(12, za);
    r.u16(14, zb);
    r.i32(16, k_word());
    r.i32(20, bias);
    return r;
  }
  uint16_t operator()(uint16_t a, uint16_t b) const {
    const int64_t full = int64_t(a) * b + k_word() - int64_t(b) * za - int64_t(a) * zb;
    const int64_t x = ((full % 4294967296) + 4294967296 + 2147483648) % 4294967296 - 2147483648;
    const int64_t p = x * m;  // |x| <= 2^31, |m| <= 2^31: inside 64 bits
    // The multiplier counts in units of 2^-31, so 2^30 halves x. The floor happens here; the
    // rounding is left to the last step.
    const int64_t y = std::clamp<int64_t>(p >> 31, INT32_MIN, INT32_MAX);
    const int64_t u = std::clamp<int64_t>(y + bias, INT32_MIN, INT32_MAX);
    // The value still carries three fraction bits, so adding 4 before the shift by 3 rounds halves
    // up. The bias is in the same eighths: 8000 adds 1000 output codes.
    return uint16_t(std::clamp<int64_t>((u + 4) >> 3, 0, 65535));
  }
};

struct MulS16M {
  int32_t m;
  Record rec(unsigned flags) const {
    Record r;
    r.u16(2, flags);
    r.i32(8, m);
    return r;
  }
  int16_t operator()(int16_t a, int16_t b) const {
    // Signed inputs have no zero points, and the multiply rounds with 2^30 before the shift. The
    // product stays within 2^61, so 64 bits are enough even for -32768 squared.
    const int64_t y = std::clamp<int64_t>((int64_t(a) * b * m + (int64_t(1) << 30)) >> 31, INT32_MIN, INT32_MAX);
    return int16_t(std::clamp<int64_t>(y, -32768, 32767));
  }
};

MulU8M random_mul_u8(std::mt19937& rng) {
  // The shift runs from -1 to 7, so the branch without a final shift is reached both with 0 and
  // with a negative field.
  return {int32_t(int16_t(rng())), rng() % 256, rng() % 256, int32_t(int16_t(rng())) >> (rng() % 12),
          int32_t(rng() % 9) - 1};
}
MulU16M random_mul_u16(std::mt19937& rng) {
  return {int32_t(rng()) >> (rng() % 8), rng() % 65536, rng() % 65536, int32_t(rng()) >> (rng() % 16)};
}

// Fixes the operation number at 3, the multiply, and gives a function of the exact type
// walker_case takes in place of its default, which is operation 1, add and subtract.
template <class Out, class A, class B>
int mul_tile(Out& o, A const& a, B const& b, Int32Tensor const& p) {
  return trisk::elementwise_tile_impl<3>(o, a, b, p);
}

TEST(MulWalker, EqualsTheScalarModelOverShapesBroadcastsAndLayoutMixes) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(197, 10);
  std::mt19937 rng(plan.seed);
  const int iters = int(plan.iterations);
  using fB = QuantUint8Tensor;
  using cB = QUint8CroutonTensor;
  using CB = QUint8CroutonTensor_TCM;
  using fH = QuantUint16Tensor;
  using cH = QUint16CroutonTensor;
  using CH = QUint16CroutonTensor_TCM;
  using FH = QuantUint16Tensor_TCM;
  for (int it = 0; it < iters; ++it) {
    SCOPED_TRACE(it);
    const MulU8M m8 = random_mul_u8(rng);
    walker_case<fB, fB, fB>(rng, m8, rec_of<MulU8M>, &mul_tile<fB, fB, fB>);
    walker_case<cB, cB, cB>(rng, m8, rec_of<MulU8M>, &mul_tile<cB, cB, cB>);
    walker_case<CB, CB, fB>(rng, m8, rec_of<MulU8M>, &mul_tile<CB, CB, fB>);
    walker_case<cB, cB, fB>(rng, m8, rec_of<MulU8M>, &mul_tile<cB, cB, fB>);
    walker_case<fB, fB, fB>(rng, m8, rec_of<MulU8M>, &trisk::elementwise_flat_impl<3, fB, fB, fB, 0>);
    walker_case<cB, cB, cB>(rng, m8, rec_of<MulU8M>, &trisk::elementwise_mul_crouton_impl<cB, cB, cB>);
    const MulU16M m16 = random_mul_u16(rng);
    walker_case<fH, fH, fH>(rng, m16, rec_of<MulU16M>, &mul_tile<fH, fH, fH>);
    walker_case<CH, FH, CH>(rng, m16, rec_of<MulU16M>, &mul_tile<CH, FH, CH>);
    walker_case<cH, cH, cH>(rng, m16, rec_of<MulU16M>, &mul_tile<cH, cH, cH>);
    walker_case<fH, fH, fH>(rng, m16, rec_of<MulU16M>, &trisk::elementwise_flat_impl<3, fH, fH, fH, 1>);
    walker_case<cH, cH, cH>(rng, m16, rec_of<MulU16M>, &trisk::elementwise_mul_crouton_impl<cH, cH, cH>);
    const MulS16M ms{int32_t(rng())};
    walker_case<QuantInt16Tensor, QuantInt16Tensor, QuantInt16Tensor>(
        rng, ms, rec_of<MulS16M>, &mul_tile<QuantInt16Tensor, QuantInt16Tensor, QuantInt16Tensor>);
  }
}

// A fast body and the walker on the same operands (outputs of equal
// geometry); check(fast's output, the walker's, a, b) then judges them.
template <class O, class A, class B, class Fast, class Check>
void mul_fast_and_walker(std::mt19937& rng, dims4 eo, dims4 ea, dims4 eb, Record const& rec, Fast fast,
                         std::string const& what, Check check) {
  World wd;
  A& a = wd.make<A>(ea, rng, false);
  B& b = wd.make<B>(eb, rng, false);
  fill(a, rng);
  fill(b, rng);
  Int32Tensor& p = wd.params(rec);
  O& o1 = wd.make<O>(eo, rng, false);
  O& o2 = wd.make<O>(eo, rng, false);
  // Fast body and walker receive the operands in the same order here, since the callers place a
  // small first operand as the first tensor. No exchange by label is needed, unlike in the add
  // tests.
  ASSERT_EQ(fast(o1, a, b, p), 0) << what;
  ASSERT_EQ((trisk::elementwise_tile_impl<3>(o2, a, b, p)), 0) << what;
  check(o1, o2, a, b);
}

template <class O, class A, class B, class Fast>
void mul_fast_equals_walker(std::mt19937& rng, dims4 eo, dims4 ea, dims4 eb, Record const& rec, Fast fast,
                            std::string const& what) {
  mul_fast_and_walker<O, A, B>(rng, eo, ea, eb, rec, fast, what,
                               [&](O& o1, O& o2, A&, B&) { expect_same(o1, o2, what); });
}

TEST(MulFastPaths, EveryPathGivesTheWalkersBytes) {
  std::mt19937 rng(31);
  using fB = QuantUint8Tensor;
  using FB = QuantUint8Tensor_TCM;
  using cB = QUint8CroutonTensor;
  using fH = QuantUint16Tensor;
  using cH = QUint16CroutonTensor;
  for (int it = 0; it < 5; ++it) {
    SCOPED_TRACE(it);
    const dims4 e = {1 + rng() % 2, 1 + rng() % 12, 1 + rng() % 11, 1 + rng() % 80};
    // The three broadcast shapes for this round: a depth vector, one value per position, and a row
    // plane repeated over batch and height.
    const dims4 v = {1, 1, 1, e[3]}, bhw1 = {e[0], e[1], e[2], 1}, row = {1, 1, e[2], e[3]};
    const MulU8M m8 = random_mul_u8(rng);
    mul_fast_equals_walker<cB, cB, cB>(rng, e, e, e, m8.rec(0), &trisk::elementwise_mul_crouton_impl<cB, cB, cB>,
                                       "u8 same shape");
    mul_fast_equals_walker<cB, cB, cB>(rng, e, e, v, m8.rec(2 | 8), &trisk::elementwise_mul_crouton_impl<cB, cB, cB>,
                                       "u8 111d second");
    mul_fast_equals_walker<cB, cB, cB>(rng, e, v, e, m8.rec(1 | 4), &trisk::elementwise_mul_crouton_impl<cB, cB, cB>,
                                       "u8 111d first");
    mul_fast_equals_walker<cB, cB, cB>(rng, e, e, bhw1, m8.rec(2),
                                       &trisk::elementwise_mul_crouton_impl_special_bhw1<cB, cB, cB>, "special bhw1");
    // Broadcast without a depth-vector flag: the walker, not a stale output.
    mul_fast_equals_walker<cB, cB, cB>(rng, e, e, bhw1, m8.rec(2), &trisk::elementwise_mul_crouton_impl<cB, cB, cB>,
                                       "u8 bit 1 alone");
    mul_fast_equals_walker<fB, fB, fB>(rng, e, e, e, m8.rec(0), &trisk::elementwise_flat_impl<3, fB, fB, fB, 0>,
                                       "u8 flat");
    mul_fast_equals_walker<fB, fB, fB>(rng, e, row, e, m8.rec(1), &trisk::elementwise_flat_impl<3, fB, fB, fB, 0>,
                                       "u8 row runs, first small");
    mul_fast_equals_walker<FB, FB, FB>(rng, e, e, row, m8.rec(2), &trisk::elementwise_flat_impl<3, FB, FB, FB, 0>,
                                       "u8 row runs, second small");
    mul_fast_equals_walker<fB, fB, fB>(rng, e, e, {1, 1, 1, e[3]}, m8.rec(2),
                                       &trisk::elementwise_flat_impl<3, fB, fB, fB, 0>, "u8 DDR second small: walker");
    const MulU16M m16 = random_mul_u16(rng);
    mul_fast_equals_walker<cH, cH, cH>(rng, e, e, e, m16.rec(0), &trisk::elementwise_mul_crouton_impl<cH, cH, cH>,
                                       "u16 same shape");
    mul_fast_equals_walker<cH, cH, cH>(rng, e, e, v, m16.rec(2 | 8), &trisk::elementwise_mul_crouton_impl<cH, cH, cH>,
                                       "u16 111d second");
    mul_fast_equals_walker<cH, cH, cH>(rng, e, v, e, m16.rec(1 | 4), &trisk::elementwise_mul_crouton_impl<cH, cH, cH>,
                                       "u16 111d first");
    mul_fast_equals_walker<cH, cH, cH>(rng, e, e, bhw1, m16.rec(2), &trisk::elementwise_mul_crouton_impl<cH, cH, cH>,
                                       "u16 bcd1");
    mul_fast_equals_walker<cH, cH, fH>(rng, e, e, {1, 1, 1, 1}, m16.rec(2 | 8),
                                       &trisk::elementwise_mul_crouton_bconst_impl<cH, cH, fH>, "u16 scalar");
    mul_fast_equals_walker<cH, cH, fH>(rng, e, e, bhw1, m16.rec(2), &trisk::mul_op_bcast_d_impl<cH, cH, fH>,
                                       "bcast_d");
    mul_fast_equals_walker<fH, fH, fH>(rng, e, e, e, m16.rec(0), &trisk::elementwise_flat_impl<3, fH, fH, fH, 0>,
                                       "u16 flat");
    mul_fast_equals_walker<fH, fH, fH>(rng, e, e, {1, 1, 1, 1}, m16.rec(2 | 8),
                                       &trisk::elementwise_flat_impl<3, fH, fH, fH, 0>, "u16 flat scalar");
    // Whole multiples of 32 in depth, each with the single value per position on either side; the
    // random depths above seldom hit such extents.
    for (uint32_t d : {128u, 96u, 64u}) {
      const dims4 f = {e[0], e[1], e[2], d}, one = {e[0], e[1], e[2], 1};
      mul_fast_equals_walker<fH, fH, fH>(rng, f, f, one, m16.rec(2), &trisk::elementwise_flat_impl<3, fH, fH, fH, 1>,
                                         "per-position scalar second, depth " + std::to_string(d));
      mul_fast_equals_walker<fH, fH, fH>(rng, f, one, f, m16.rec(1), &trisk::elementwise_flat_impl<3, fH, fH, fH, 1>,
                                         "per-position scalar first, depth " + std::to_string(d));
    }
  }
  // bcast_d at height 5 and an odd width: rows past the flat input come from the padded copy.
  mul_fast_equals_walker<cH, cH, fH>(rng, {2, 5, 6, 40}, {2, 5, 6, 40}, {2, 5, 6, 1},
                                     random_mul_u16(rng).rec(2), &trisk::mul_op_bcast_d_impl<cH, cH, fH>,
                                     "bcast_d height 5");
}

TEST(MulEdges, TheWorkedCasesAndTheLaneProduct) {
  World wd;
  std::mt19937 rng(4);
  auto& a = wd.make<QuantUint8Tensor>({1, 1, 1, 3}, rng, false);
  auto& b = wd.make<QuantUint8Tensor>({1, 1, 1, 3}, rng, false);
  auto& o = wd.make<QuantUint8Tensor>({1, 1, 1, 3}, rng, false);
  at(a, 0, 0, 0, 0) = 255, at(b, 0, 0, 0, 0) = 255;
  at(a, 0, 0, 0, 1) = 128, at(b, 0, 0, 0, 1) = 77;
  at(a, 0, 0, 0, 2) = 200, at(b, 0, 0, 0, 2) = 100;
  // A multiplier of 16384 halves and the shift of 1 halves again, so x = 127 x 127 = 16,129 passes
  // through 8064 to 4032, which clamps to 255. In the second pair a sits at its zero point and x
  // is 0.
  const MulU8M half{16384, 128, 128, 0, 1};
  ASSERT_EQ((trisk::elementwise_flat_impl<3>(o, a, b, wd.params(half.rec(0)))), 0);
  EXPECT_EQ(at(o, 0, 0, 0, 0), 255);  // x = 16129, y = 8064
  EXPECT_EQ(at(o, 0, 0, 0, 1), 0);
  // Zero points 0: x = 65025 leaves the 16-bit lane and is held as -511.
  const MulU8M wide{128, 0, 0, 0, 1};
  ASSERT_EQ((trisk::elementwise_flat_impl<3>(o, a, b, wd.params(wide.rec(0)))), 0);
  EXPECT_EQ(at(o, 0, 0, 0, 0), 0);  // floor(-511 128 / 2^15) = -2, (-2 + 1) >> 1 = -1
  // Here the product fits its lane: 20,000 x 128 / 2^15 floors to 78, and (78 + 1) >> 1 is 39.
  EXPECT_EQ(at(o, 0, 0, 0, 2), wide(200, 100));
  // 16-bit: an input at its zero point gives (B + 4) >> 3.
  auto& x = wd.make<QuantUint16Tensor>({1, 1, 1, 2}, rng, false);
  auto& y = wd.make<QuantUint16Tensor>({1, 1, 1, 2}, rng, false);
  auto& z = wd.make<QuantUint16Tensor>({1, 1, 1, 2}, rng, false);
  at(x, 0, 0, 0, 0) = 300, at(y, 0, 0, 0, 0) = 65535;
  at(x, 0, 0, 0, 1) = 65535, at(y, 0, 0, 0, 1) = 65535;
  const MulU16M zp{0x7FFFFFFF, 300, 0, 8000};
  ASSERT_EQ((trisk::elementwise_flat_impl<3>(z, x, y, wd.params(zp.rec(0)))), 0);
  EXPECT_EQ(at(z, 0, 0, 0, 0), (8000 + 4) >> 3);
  // (65235)(65535) = 4,275,175,725 is past 2^31: held as -19,791,571.
  EXPECT_EQ(at(z, 0, 0, 0, 1), 0);
  EXPECT_EQ(zp(65535, 65535), 0);
  // Signed: -32768 squared with M = 2^31 - 1 on the walker and the reference.
  auto& s1 = wd.make<QuantInt16Tensor>({1, 1, 1, 1}, rng, false);
  auto& s2 = wd.make<QuantInt16Tensor>({1, 1, 1, 1}, rng, false);
  at(s1, 0, 0, 0, 0) = -32768;
  const MulS16M mmax{0x7FFFFFFF};
  ASSERT_EQ((trisk::elementwise_tile_impl<3>(s2, s1, s1, wd.params(mmax.rec(0)))), 0);
  EXPECT_EQ(at(s2, 0, 0, 0, 0), 32767);
  // The output is cleared between the two runs, so the walker's 32767 cannot pass for the
  // reference's.
  at(s2, 0, 0, 0, 0) = 0;
  ASSERT_EQ((trisk::elementwise_impl<3>(s2, s1, s1, wd.params(mmax.rec(0)))), 0);
  EXPECT_EQ(at(s2, 0, 0, 0, 0), 32767);
}

// One op path and the walker on the same operands, both against the model.
template <class O, class A, class B, class M, class Fast>
void mul_path_model(std::mt19937& rng, dims4 eo, dims4 ea, dims4 eb, M const& m, unsigned flags, Fast fast,
                    std::string const& what) {
  // Both results are held against the scalar model, not just against each other, so a mistake
  // shared by fast path and walker is noticed.
  mul_fast_and_walker<O, A, B>(rng, eo, ea, eb, m.rec(flags), fast, what, [&](O& o1, O& o2, A& a, B& b) {
    expect_model(o1, a, b, m, what);
    expect_model(o2, a, b, m, what + " (walker)");
  });
}

// Zero points at the ends of the codes (products that leave the lane both
// ways) and records whose K is not za zb, through every multiply path.
TEST(MulEdges, EveryPathWrapsTheProductAndReadsTheRecordsK) {
  std::mt19937 rng(57);
  using fB = QuantUint8Tensor;
  using FB = QuantUint8Tensor_TCM;
  using cB = QUint8CroutonTensor;
  using fH = QuantUint16Tensor;
  using cH = QUint16CroutonTensor;
  // Height 9 passes one block of 8 by a row, and depth 70 is two blocks of 32 and 6 more; width 7
  // stays inside an 8-bit block but needs two of the 4-column 16-bit ones.
  const dims4 e = {2, 9, 7, 70};
  const dims4 v = {1, 1, 1, e[3]}, bhw1 = {e[0], e[1], e[2], 1}, row = {1, 1, e[2], e[3]};
  for (int c = 0; c < 12; ++c) {
    SCOPED_TRACE(c);
    const uint32_t z8[] = {0, 255, 0, 255, 128, 1};
    // The two indices advance at different rates, so different pairs of end values meet: c = 0
    // gives 0 with 255, and c = 3 gives 255 with 0. The shift cycles through -1, 0, 1 and 2.
    MulU8M m8{int32_t(int16_t(rng())), z8[c % 6], z8[(c / 2 + 1) % 6], int32_t(int16_t(rng())) >> (rng() % 12),
              int32_t(c % 4) - 1};
    // The second half of the rounds moves K by up to 10,000 away from za zb. An op that recomputed
    // the product would pass the first six rounds and fail here.
    if (c >= 6) m8.own_k = true, m8.k = int32_t(m8.za * m8.zb) + int32_t(rng() % 20000) - 10000;
    mul_path_model<fB, fB, fB>(rng, e, e, e, m8, 0, &trisk::elementwise_flat_impl<3, fB, fB, fB, 0>, "u8 flat");
    mul_path_model<FB, FB, FB>(rng, e, e, row, m8, 2, &trisk::elementwise_flat_impl<3, FB, FB, FB, 0>,
                               "u8 row runs");
    mul_path_model<cB, cB, cB>(rng, e, e, e, m8, 0, &trisk::elementwise_mul_crouton_impl<cB, cB, cB>,
                               "u8 same shape");
    mul_path_model<cB, cB, cB>(rng, e, e, v, m8, 2 | 8, &trisk::elementwise_mul_crouton_impl<cB, cB, cB>,
                               "u8 111d second");
    mul_path_model<cB, cB, cB>(rng, e, v, e, m8, 1 | 4, &trisk::elementwise_mul_crouton_impl<cB, cB, cB>,
                               "u8 111d first");
    mul_path_model<cB, cB, cB>(rng, e, e, bhw1, m8, 2, &trisk::elementwise_mul_crouton_impl_special_bhw1<cB, cB, cB>,
                               "special bhw1");
    const uint32_t z16[] = {0, 65535, 0, 65535, 32768, 1};
    MulU16M m16{int32_t(rng()) >> (rng() % 8), z16[c % 6], z16[(c / 2 + 1) % 6], int32_t(rng()) >> (rng() % 16)};
    // Computed in unsigned words, so the sum wraps instead of overflowing, and the record then
    // holds it as a signed word.
    if (c >= 6) m16.own_k = true, m16.k = int32_t(m16.za * m16.zb + (rng() % 2000000) - 1000000);
    mul_path_model<fH, fH, fH>(rng, e, e, e, m16, 0, &trisk::elementwise_flat_impl<3, fH, fH, fH, 0>, "u16 flat");
    mul_path_model<fH, fH, fH>(rng, e, e, {1, 1, 1, 1}, m16, 2 | 8, &trisk::elementwise_flat_impl<3, fH, fH, fH, 0>,
                               "u16 flat scalar");
    mul_path_model<fH, fH, fH>(rng, {2, 3, 5, 128}, {2, 3, 5, 128}, {2, 3, 5, 1}, m16, 2,
                               &trisk::elementwise_flat_impl<3, fH, fH, fH, 1>, "u16 per-position scalar");
    mul_path_model<cH, cH, cH>(rng, e, e, e, m16, 0, &trisk::elementwise_mul_crouton_impl<cH, cH, cH>,
                               "u16 same shape");
    mul_path_model<cH, cH, cH>(rng, e, e, v, m16, 2 | 8, &trisk::elementwise_mul_crouton_impl<cH, cH, cH>,
                               "u16 111d second");
    mul_path_model<cH, cH, cH>(rng, e, e, bhw1, m16, 2, &trisk::elementwise_mul_crouton_impl<cH, cH, cH>, "u16 bcd1");
    mul_path_model<cH, cH, fH>(rng, e, e, {1, 1, 1, 1}, m16, 2 | 8,
                               &trisk::elementwise_mul_crouton_bconst_impl<cH, cH, fH>, "u16 scalar");
    mul_path_model<cH, cH, fH>(rng, {2, 8, 7, 70}, {2, 8, 7, 70}, {2, 8, 7, 1}, m16, 2,
                               &trisk::mul_op_bcast_d_impl<cH, cH, fH>, "bcast_d");
  }
}

// A record's K that is not za zb is honoured: 8-bit zero points 128, K =
// 16384 + 7, codes 128 and 128 give x = 7 (M = 2^14, shift 0: y = 4); 16-bit
// zero points 0x8000, K = 2^30 + 64 give x = 64 (M = 2^30: y = 32, out 4).
TEST(MulEdges, TheRecordsKIsHonoured) {
  World wd;
  std::mt19937 rng(8);
  auto& a = wd.make<QuantUint8Tensor>({1, 1, 1, 1}, rng, false);
  auto& o = wd.make<QuantUint8Tensor>({1, 1, 1, 1}, rng, false);
  at(a, 0, 0, 0, 0) = 128;
  MulU8M m8{16384, 128, 128, 0, 0};
  // The centred product is 0, so x = 7 can come from K alone; (7 x 16384 + 16384) >> 15 is 4,
  // where K = za zb would have given 0.
  m8.own_k = true, m8.k = 16384 + 7;
  ASSERT_EQ((trisk::elementwise_flat_impl<3>(o, a, a, wd.params(m8.rec(0)))), 0);
  EXPECT_EQ(at(o, 0, 0, 0, 0), 4);
  auto& x = wd.make<QuantUint16Tensor>({1, 1, 1, 1}, rng, false);
  auto& z = wd.make<QuantUint16Tensor>({1, 1, 1, 1}, rng, false);
  at(x, 0, 0, 0, 0) = 0x8000;
  MulU16M m16{1 << 30, 0x8000, 0x8000, 0};
  m16.own_k = true, m16.k = (1 << 30) + 64;
  ASSERT_EQ((trisk::elementwise_flat_impl<3>(z, x, x, wd.params(m16.rec(0)))), 0);
  EXPECT_EQ(at(z, 0, 0, 0, 0), 4);
}

TEST(MulEdges, TheReferenceFloorsWithAnUnsignedMultiplier) {
  World wd;
  std::mt19937 rng(8);
  auto& a = wd.make<QuantInt16Tensor>({1, 2, 3, 4}, rng, false);
  auto& b = wd.make<QuantInt16Tensor>({1, 1, 3, 1}, rng, false);
  auto& o = wd.make<QuantInt16Tensor>({1, 2, 3, 4}, rng, false);
  fill(a, rng);
  fill(b, rng);
  // The reference reads the multiplier's 32 bits as unsigned, so 0x80000000 means a factor of
  // exactly 1 and not -1: 3 x 5 stays 15. It floors, where the signed walker's model adds 2^30
  // first.
  for (uint32_t m : {0x80000000u, 0xFFFFFFFFu, 12345u, 0x40000000u}) {
    MulS16M rec{int32_t(m)};
    ASSERT_EQ((trisk::elementwise_impl<3>(o, a, b, wd.params(rec.rec(2)))), 0);
    expect_model(o, a, b,
                 [m](int16_t x, int16_t y) {
                   const int64_t q = (int64_t(x) * y * int64_t(m)) >> 31;
                   return int16_t(std::clamp<int64_t>(q, -32768, 32767));
                 },
                 "reference m=" + std::to_string(m));
  }
}

TEST(MulSignatures, TheRegisteredSignaturesSizeCodesAndTwinMarks) {
  trisk::register_builtin_ops();
  std::set<std::tuple<std::string, std::string, int>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "elementwise/q_elementwise.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string name = rec->names + rec->impls[i].name_off;
      // The prefix also lets q::mul_op_bcast_d through. The path check is needed as well, because
      // q_elementwise_mp.cpp registers its ops under the name q::mul_op too.
      if (name.rfind("q::mul_op", 0) != 0) continue;
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x62u);
      got.insert({name, rec->sigs + rec->impls[i].sig_off, rec->impls[i].flag});
    }
  }
  std::set<std::tuple<std::string, std::string, int>> want;
  for (char const* s :
       {"mul_op_flat@fB*3.fi", "mul_op_flat@FB*3.fi", "mul_op_flat@FB*2.fB.fi", "mul_op_flat^010@fH*3.fi",
        "mul_op_flat.tile^010@FH*3.fi", "mul_op_flat^010@FH*3.fi", "mul_op_flat^010@FH*2.fH.fi",
        "mul_op_flat^010@FH.fH.FH.fi", "mul_op_crt@cB*3.fi", "mul_op_crt@CB*3.fi", "mul_op_crt@CB*2.cB.fi",
        "mul_op_special@cB*3.fi", "mul_op_special@CB*3.fi", "mul_op@fB*3.fi", "mul_op@FB*2.fB.fi", "mul_op@FB*3.fi",
        "mul_op@FB.fB.FB.fi", "mul_op@cB*3.fi", "mul_op@CB*3.fi", "mul_op@CB*2.cB.fi", "mul_op@CB.cB.CB.fi",
        "mul_op@cB*2.fB.fi", "mul_op@CB*2.fB.fi", "mul_op@CB*2.FB.fi", "mul_op@cH*2.fH.fi", "mul_op@CH*2.fH.fi",
        "mul_opccf@CH*2.FH.fi", "mul_op_crt@cH*3.fi", "mul_op_crt@CH*3.fi", "mul_op_crt@CH*2.cH.fi",
        "mul_op@fH*3.fi", "mul_op@FH*3.fi", "mul_op@cH*3.fi", "mul_op@CH*2.FH.fi", "mul_op@CH.FH.CH.fi",
        "mul_op@CH*3.fi", "mul_op@CH*2.cH.fi", "mul_op@CH.cH.CH.fi", "mul_op_ref@fh*3.fi", "mul_op@fh*3.fi",
        "mul_op@Fh*3.fi", "mul_op@Fh*2.fh.fi", "mul_op@Fh.fh.Fh.fi",
        // The 8-bit walker's row lists thirteen forms: its last two lost their
        // tags, so the crouton-flat-crouton mixes of the three forms before
        // them stand for them. The 16-bit row lists nine: the one after
        // "mul_op@FH*3.fi" is the flat VTCM-DDR-VTCM mix.
        "mul_op@cB.fB.cB.fi", "mul_op@CB.fB.CB.fi", "mul_op@CB.FB.CB.fi", "mul_op@FH.fH.FH.fi"})
    want.insert({"q::mul_op", s, 0});
  // Five flat 16-bit forms carry the mark 1; each has a counterpart above with ^010 in its
  // signature. Here that suffix is part of the signature while the name stays q::mul_op, unlike in
  // the add's table.
  for (char const* s : {"mul_op_flat@fH*3.fi", "mul_op_flat.tile@FH*3.fi", "mul_op_flat@FH*3.fi",
                        "mul_op_flat@FH*2.fH.fi", "mul_op_flat@FH.fH.FH.fi"})
    want.insert({"q::mul_op", s, 1});
  for (char const* s : {"mul_op_bcast_d@cH*2.fH.fi", "mul_op_bcast_d@CH*2.fH.fi", "mul_op_bcast_d@CH*2.FH.fi"})
    want.insert({"q::mul_op_bcast_d", s, 0});
  EXPECT_EQ(got, want);
}

TEST(MulGraph, OpsRunFromTheirSignatures) {
  OpRunner runner;
  std::mt19937 rng(41);
  const MulU8M m8{20000, 100, 30, -50, 3};
  std::vector<uint8_t> a(2 * 3 * 9 * 40), v(40);
  for (auto& x : a) x = uint8_t(rng());
  for (auto& x : v) x = uint8_t(rng());
  for (char const* sig : {"mul_op@fB*3.fi", "mul_op_crt@cB*3.fi", "mul_op@cB*2.fB.fi"}) {
    SCOPED_TRACE(sig);
    const std::string s(sig);
    const std::string ta = s.find("@cB") != std::string::npos ? "cB" : "fB";
    const std::string tb = s.find("fB.fi") != std::string::npos ? "fB" : ta;
    OpTensor in1{ta, {2, 3, 9, 40}, 0, 1.0f, a, true}, in2{tb, {1, 1, 1, 40}, 0, 1.0f, v, true};
    OpTensor out{ta, {2, 3, 9, 40}, 0, 1.0f, {}};
    // The same record and data go through flat, crouton and mixed forms, and one model judges them
    // all: the layout must not change a code.
    auto r = runner.run(sig, {in1, in2, params_tensor(m8.rec(2 | 8))}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.elements.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(r.elements[i], m8(a[i], v[i % 40])) << i;
  }
  const MulU16M m16{0x30000000, 1000, 20000, 777};
  std::vector<uint16_t> x(2 * 2 * 128), y(2 * 2);
  for (auto& q : x) q = uint16_t(rng());
  for (auto& q : y) q = uint16_t(rng());
  OpTensor in1{"fH", {1, 2, 2, 128}, 0, 1.0f, bytes_of(x), false}, in2{"fH", {1, 2, 2, 1}, 0, 1.0f, bytes_of(y), false};
  OpTensor out{"fH", {1, 2, 2, 128}, 0, 1.0f, {}};
  auto r = runner.run("mul_op_flat^010@fH*3.fi", {in1, in2, params_tensor(m16.rec(2))}, out);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  auto got = values_of<uint16_t>(r.elements);
  ASSERT_EQ(got.size(), x.size());
  // Depth 128 with one value per position: i / 128 counts positions, so each value of y scales a
  // whole run along depth.
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(got[i], m16(x[i], y[i / 128])) << i;
  std::vector<uint16_t> c(1 * 5 * 6 * 40), d(1 * 5 * 6);
  for (auto& q : c) q = uint16_t(rng());
  for (auto& q : d) q = uint16_t(rng());
  OpTensor full{"cH", {1, 5, 6, 40}, 0, 1.0f, bytes_of(c), true}, col{"fH", {1, 5, 6, 1}, 0, 1.0f, bytes_of(d), true};
  OpTensor out2{"cH", {1, 5, 6, 40}, 0, 1.0f, {}};
  auto r2 = runner.run("mul_op_bcast_d@cH*2.fH.fi", {full, col, params_tensor(m16.rec(2))}, out2);
  ASSERT_EQ(r2.load, 0);
  ASSERT_EQ(r2.status, 0);
  auto got2 = values_of<uint16_t>(r2.elements);
  ASSERT_EQ(got2.size(), c.size());
  for (size_t i = 0; i < c.size(); ++i) ASSERT_EQ(got2[i], m16(c[i], d[i / 40])) << i;
}

// ---- minimum and maximum ----

struct MinMaxU8M {
  struct Side {
    // How one input is brought to output codes before the comparison: a linear step with m and c,
    // a multiply by mq / 2^15, the bias b, and the final shift s.
    int32_t m, s, c, mq, b;
  } one, two;
  bool minimum;
  Record rec(unsigned flags) const {
    Record r;
    r.bytes.resize(24, 0);
    r.u16(2, flags);
    // A side takes eight bytes, the two sides start at 6 and 14, and the minimum flag follows at
    // 22, so the whole record ends inside its 24 bytes.
    auto put = [&r](unsigned o, Side const& x) {
      r.bytes[o] = uint8_t(int8_t(x.m));
      r.bytes[o + 1] = uint8_t(x.s);
      r.u16(o + 2, uint32_t(x.c));
      r.u16(o + 4, uint32_t(x.mq));
      r.u16(o + 6, uint32_t(x.b));
    };
    put(6, one);
    put(14, two);
    r.bytes[22] = minimum ? 1 : 0;
    return r;
  }
  static int64_t code(Side const& x, uint8_t v) {
    // The linear step wraps in 16 bits. With m = 2, c = -74, mq = 16384, b = 37 and s = 0 the
    // chain is the identity: code 100 gives 126, the rounded half is 63, and 63 + 37 = 100.
    const int64_t t = int16_t(uint16_t(x.c + v * x.m));
    const int64_t y = std::clamp<int64_t>(int64_t(std::floor((t * x.mq + 16384) / 32768.0)), -32768, 32767);
    const int64_t u = std::clamp<int64_t>(y + x.b, -32768, 32767);
    return std::clamp<int64_t>((u + (x.s ? int64_t(1) << (x.s - 1) : 0)) >> x.s, 0, 255);
  }
  uint8_t operator()(uint8_t a, uint8_t b) const {
    // Both codes are requantized first and compared as output codes, so inputs with different
    // steps and offsets can be compared directly.
    const int64_t p = code(one, a), q = code(two, b);
    return uint8_t(minimum ? std::min(p, q) : std::max(p, q));
  }
};

struct MinMaxU16M {
  // Selection and requantization are separate: ka, kb and kc score the inputs, and just the winner
  // goes through its own multiplier and bias. That is the reverse of the 8-bit order.
  int32_t ma, ba, mb, bb, ka, kb, kc;
  Record rec(unsigned flags) const {
    Record r;
    r.bytes.resize(32, 0);
    r.u16(2, flags);
    r.i32(8, ma);
    r.i32(12, ba);
    r.i32(16, mb);
    r.i32(20, bb);
    r.u16(24, uint32_t(ka));
    r.u16(26, uint32_t(kb));
    r.i32(28, kc);
    return r;
  }
  uint16_t operator()(uint16_t a, uint16_t b) const {
    const int64_t x = int64_t(a) - 32768, y = int64_t(b) - 32768;
    const int64_t sa = std::clamp<int64_t>(kc + x * ka, INT32_MIN, INT32_MAX), sb = y * kb;
    // The greater score wins and a tie goes to the second input. Positive ka and kb therefore make
    // a maximum, and negative ones a minimum, with no flag in the record.
    const bool first = sa > sb;
    const int64_t v = std::clamp<int64_t>(int64_t(std::floor(double(int64_t(first ? ma : mb) * (first ? x : y)) / 32768.0)),
                                          INT32_MIN, INT32_MAX);
    const int64_t u = std::clamp<int64_t>(v + (first ? ba : bb), INT32_MIN, INT32_MAX);
    // As in the 16-bit multiply, the value carries three fraction bits up to this point, so both
    // biases are in eighths of an output code.
    return uint16_t(std::clamp<int64_t>((u + 4) >> 3, 0, 65535));
  }
};

MinMaxU8M random_mm_u8(std::mt19937& rng) {
  auto side = [&rng]() {
    return MinMaxU8M::Side{int32_t(int8_t(rng())), int32_t(rng() % 8), int32_t(int16_t(rng())),
                           int32_t(int16_t(rng())), int32_t(int16_t(rng())) >> (rng() % 8)};
  };
  return {side(), side(), bool(rng() & 1)};
}
MinMaxU16M random_mm_u16(std::mt19937& rng) {
  return {int32_t(rng()) >> (rng() % 12), int32_t(rng()) >> (rng() % 12), int32_t(rng()) >> (rng() % 12),
          int32_t(rng()) >> (rng() % 12), int32_t(int16_t(rng())), int32_t(int16_t(rng())), int32_t(rng()) >> (rng() % 8)};
}

// Operation number 4 is the minimum and maximum; the wrapper gives walker_case a plain function to
// call.
template <class Out, class A, class B>
int mm_tile(Out& o, A const& a, B const& b, Int32Tensor const& p) {
  return trisk::elementwise_tile_impl<4>(o, a, b, p);
}

TEST(MinMax, WalkerAndFlatLoopEqualTheScalarModel) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(297, 10);
  std::mt19937 rng(plan.seed);
  const int iters = int(plan.iterations);
  using fB = QuantUint8Tensor;
  using FB = QuantUint8Tensor_TCM;
  using cB = QUint8CroutonTensor;
  using fH = QuantUint16Tensor;
  using cH = QUint16CroutonTensor;
  using CH = QUint16CroutonTensor_TCM;
  for (int it = 0; it < iters; ++it) {
    SCOPED_TRACE(it);
    const MinMaxU8M m8 = random_mm_u8(rng);
    walker_case<fB, fB, fB>(rng, m8, rec_of<MinMaxU8M>, &mm_tile<fB, fB, fB>);
    walker_case<cB, cB, cB>(rng, m8, rec_of<MinMaxU8M>, &mm_tile<cB, cB, cB>);
    walker_case<FB, FB, fB>(rng, m8, rec_of<MinMaxU8M>, &mm_tile<FB, FB, fB>);
    walker_case<fB, fB, fB>(rng, m8, rec_of<MinMaxU8M>, &trisk::elementwise_flat_impl<4, fB, fB, fB, 0>);
    const MinMaxU16M m16 = random_mm_u16(rng);
    walker_case<fH, fH, fH>(rng, m16, rec_of<MinMaxU16M>, &mm_tile<fH, fH, fH>);
    walker_case<cH, cH, cH>(rng, m16, rec_of<MinMaxU16M>, &mm_tile<cH, cH, cH>);
    walker_case<CH, CH, fH>(rng, m16, rec_of<MinMaxU16M>, &mm_tile<CH, CH, fH>);
  }
}

TEST(MinMax, ThePartsCases) {
  World wd;
  std::mt19937 rng(6);
  // Shared quantization, minimum: q1 = a, q2 = b.
  const int32_t off = 37;
  // Both sides map a code to itself, so the result has to be the plain smaller code. The doubling
  // by m and the halving by 16384 / 2^15 cancel, and the bias puts back the offset that c = -74
  // removed.
  const MinMaxU8M same{{2, 0, -2 * off, 16384, off}, {2, 0, -2 * off, 16384, off}, true};
  auto& a = wd.make<QuantUint8Tensor>({1, 1, 1, 200}, rng, false);
  auto& b = wd.make<QuantUint8Tensor>({1, 1, 1, 200}, rng, false);
  auto& o = wd.make<QuantUint8Tensor>({1, 1, 1, 200}, rng, false);
  fill(a, rng);
  fill(b, rng);
  ASSERT_EQ((trisk::elementwise_flat_impl<4>(o, a, b, wd.params(same.rec(0)))), 0);
  for (unsigned i = 0; i < 200; ++i) ASSERT_EQ(at(o, 0, 0, 0, i), std::min(at(a, 0, 0, 0, i), at(b, 0, 0, 0, i))) << i;
  uint8_t const* tail = after_storage(o);
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(tail[i], kCanary);
  // Maximum with the second input broadcast: the walker.
  auto& v = wd.make<QuantUint8Tensor>({1, 1, 1, 1}, rng, false);
  at(v, 0, 0, 0, 0) = 100;
  MinMaxU8M mx = same;
  mx.minimum = false;
  ASSERT_EQ((trisk::elementwise_flat_impl<4>(o, a, v, wd.params(mx.rec(2)))), 0);
  for (unsigned i = 0; i < 200; ++i) ASSERT_EQ(at(o, 0, 0, 0, i), std::max<int>(at(a, 0, 0, 0, i), 100)) << i;
  // 16-bit: Ka = Kb = 1 takes the larger, -1 the smaller, a tie the second.
  auto& x = wd.make<QuantUint16Tensor>({1, 1, 1, 3}, rng, false);
  auto& y = wd.make<QuantUint16Tensor>({1, 1, 1, 3}, rng, false);
  auto& z = wd.make<QuantUint16Tensor>({1, 1, 1, 3}, rng, false);
  const uint16_t xs[3] = {40000, 1000, 5000}, ys[3] = {30000, 2000, 5000};
  for (unsigned i = 0; i < 3; ++i) at(x, 0, 0, 0, i) = xs[i], at(y, 0, 0, 0, i) = ys[i];
  // Ma requantizes a' = a - 32768 to a' / 8 + 100, Mb to b' / 8 + 200 (first and second told apart).
  const MinMaxU16M larger{32768, 800, 32768, 1600, 1, 1, 0};
  ASSERT_EQ((trisk::elementwise_tile_impl<4>(z, x, y, wd.params(larger.rec(0)))), 0);
  EXPECT_EQ(at(z, 0, 0, 0, 0), (40000 - 32768 + 800 + 4) >> 3);
  EXPECT_EQ(at(z, 0, 0, 0, 1), 0);  // the second wins: (2000 - 32768 + 1600) / 8 < 0
  EXPECT_EQ(at(z, 0, 0, 0, 2), (5000 - 32768 + 1600 + 4) >> 3 < 0 ? 0 : (5000 - 32768 + 1600 + 4) >> 3);
  // The 8 x 40000 in the biases lifts the results into range, which makes the tie visible: 5000
  // from the first input would give 36,629 and from the second gives 36,729. In the case before,
  // the tie clamps to 0 either way.
  const MinMaxU16M smaller{32768, 800 + 8 * 40000, 32768, 1600 + 8 * 40000, -1, -1, 0};
  ASSERT_EQ((trisk::elementwise_tile_impl<4>(z, x, y, wd.params(smaller.rec(0)))), 0);
  EXPECT_EQ(at(z, 0, 0, 0, 0), smaller(40000, 30000));
  EXPECT_EQ(at(z, 0, 0, 0, 0), (30000 - 32768 + 1600 + 8 * 40000 + 4) >> 3);  // the smaller: second
  EXPECT_EQ(at(z, 0, 0, 0, 1), (1000 - 32768 + 800 + 8 * 40000 + 4) >> 3);   // the smaller: first
  EXPECT_EQ(at(z, 0, 0, 0, 2), (5000 - 32768 + 1600 + 8 * 40000 + 4) >> 3);  // tie: second
}

TEST(MinMax, EightBitFinalShiftsAreWholeWordsUpTo255) {
  // q = (u + 2^(s-1)) >> s on the exact value: any s from 17 up leaves 0
  // of a 16-bit u. Side one passes a through (u = a) with shift s; side two
  // gives 0 everywhere, so the maximum is q1 and the minimum 0.
  World wd;
  std::mt19937 rng(24);
  auto& a = wd.make<QuantUint8Tensor>({1, 1, 1, 256}, rng, false);
  auto& b = wd.make<QuantUint8Tensor>({1, 1, 1, 256}, rng, false);
  auto& o = wd.make<QuantUint8Tensor>({1, 1, 1, 256}, rng, false);
  auto& oc = wd.make<QUint8CroutonTensor>({1, 1, 1, 256}, rng, false);
  auto& ac = wd.make<QUint8CroutonTensor>({1, 1, 1, 256}, rng, false);
  auto& bc = wd.make<QUint8CroutonTensor>({1, 1, 1, 256}, rng, false);
  for (unsigned i = 0; i < 256; ++i) {
    at(a, 0, 0, 0, i) = at(ac, 0, 0, 0, i) = uint8_t(i);
    at(b, 0, 0, 0, i) = at(bc, 0, 0, 0, i) = uint8_t(255 - i);
  }
  // The shifts sit on both sides of 16, 32 and 64 and go up to the byte's maximum, where an
  // implementation using a few low bits of the count would start again from small shifts: 33 would
  // act as 1.
  for (int32_t s : {0, 1, 7, 16, 17, 31, 32, 33, 40, 64, 255}) {
    for (bool minimum : {false, true}) {
      // The second side is all zeros and yields code 0, so one input is enough to know both
      // answers: the maximum is the first side's code and the minimum is 0.
      const MinMaxU8M m{{1, s, 0, 32767, 0}, {0, 0, 0, 0, 0}, minimum};
      ASSERT_EQ((trisk::elementwise_flat_impl<4>(o, a, b, wd.params(m.rec(0)))), 0);
      ASSERT_EQ((trisk::elementwise_tile_impl<4>(oc, ac, bc, wd.params(m.rec(0)))), 0);
      for (unsigned i = 0; i < 256; ++i) {
        // u1 = floor((i 32767 + 2^14) / 2^15): i, less one from 2^14 up.
        const int64_t u = (int64_t(i) * 32767 + 16384) >> 15;
        // The expected code is worked out here instead of with the model's operator, as shifting a
        // 64-bit word by 64 or more is undefined. From 17 up the answer is 0, since half of 2^17
        // plus any 16-bit u stays below 2^17.
        const int64_t q1 = s == 0 ? u : s >= 17 ? 0 : std::min<int64_t>(255, (u + (int64_t{1} << (s - 1))) >> s);
        const int64_t want = minimum ? 0 : q1;
        ASSERT_EQ(at(o, 0, 0, 0, i), want) << "s " << s << " a " << i << " flat";
        ASSERT_EQ(at(oc, 0, 0, 0, i), want) << "s " << s << " a " << i << " tiles";
      }
    }
  }
}

TEST(MinMax, TheRegisteredSignatures) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "elementwise/q_elementwise.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      if (std::string(rec->names + rec->impls[i].name_off) != "q::minimax_op") continue;
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x62u);
      // None of the minimum and maximum forms carries the mark that some 16-bit add and multiply
      // forms have.
      EXPECT_EQ(rec->impls[i].flag, 0);
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{"minimax_op@fB*3.fi", "minimax_op@FB*3.fi", "minimax_op_tile@fB*3.fi",
                                        "minimax_op_tile@FB*3.fi", "minimax_op@cB*3.fi", "minimax_op@CB*3.fi",
                                        "minimax_op@FB*2.fB.fi", "minimax_op@FB.fB.FB.fi", "minimax_op@fH*3.fi",
                                        "minimax_op@FH*3.fi", "minimax_op@FH*2.fH.fi", "minimax_op@cH*3.fi",
                                        "minimax_op@CH*3.fi", "minimax_op@CH*2.fH.fi"}));
}

TEST(MinMax, RunsFromItsSignature) {
  OpRunner runner;
  std::mt19937 rng(51);
  std::mt19937 r2(52);
  // The record comes from its own generator, so changing the amount of input data does not change
  // which parameters are tried.
  const MinMaxU8M m = random_mm_u8(r2);
  std::vector<uint8_t> a(1 * 3 * 10 * 33), b(a.size());
  for (auto& q : a) q = uint8_t(rng());
  for (auto& q : b) q = uint8_t(rng());
  for (char const* sig : {"minimax_op@fB*3.fi", "minimax_op@cB*3.fi"}) {
    SCOPED_TRACE(sig);
    const std::string tag = std::string(sig).find("@cB") != std::string::npos ? "cB" : "fB";
    OpTensor in1{tag, {1, 3, 10, 33}, 0, 1.0f, a, true}, in2{tag, {1, 3, 10, 33}, 0, 1.0f, b, true};
    OpTensor out{tag, {1, 3, 10, 33}, 0, 1.0f, {}};
    auto r = runner.run(sig, {in1, in2, params_tensor(m.rec(0))}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.elements.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(r.elements[i], m(a[i], b[i])) << i;
  }
}

// ---- mixed-precision multiply ----

struct MulMPM {
  uint32_t m, za, zb;
  int32_t bias, shift;
  Record rec(unsigned flags) const {
    Record r;
    r.u16(2, flags);
    r.u16(6, m);
    r.bytes[8] = uint8_t(za);
    r.bytes[9] = uint8_t(zb);
    // K is cut to 16 bits, which loses nothing because the product is taken modulo 2^16 anyway.
    // Bias and shift are full words in this record, unlike in the 8-bit multiply.
    r.u16(12, (za * zb) & 0xFFFF);
    r.i32(16, bias);
    r.i32(20, shift);
    return r;
  }
  // x = K + a b - a zb - b za modulo 2^16 read as signed (K = za zb modulo
  // 2^16 as the record holds it): (a - za)(b - zb) wrapped into 16 bits.
  uint16_t operator()(uint8_t a, uint8_t b) const {
    const int64_t exact = (int64_t(a) - za) * (int64_t(b) - zb);
    const int64_t x = ((exact % 65536) + 65536 + 32768) % 65536 - 32768;
    // The multiplier is unsigned here, and the bias goes in before the halving, so its lowest bit
    // takes part in the floor: x = 0 with bias -70,000 gives -35,000. Products below 2^32 are
    // exact in double.
    const int64_t z = int64_t(std::floor((double(x) * m + bias) / 2.0));
    const int64_t q = shift ? (z + (int64_t(1) << (shift - 1))) >> shift : z;
    return uint16_t(std::clamp<int64_t>(q, 0, 65535));
  }
};

MulMPM random_mp(std::mt19937& rng) {
  return {rng() % 65536, rng() % 256, rng() % 256, int32_t(rng()) >> (rng() % 8), int32_t(rng() % 12)};
}

TEST(MulMixed, WalkerAndCroutonLoopEqualTheScalarModel) {
  std::mt19937 rng(seed_from_env(397));
  using cH = QUint16CroutonTensor;
  using cB = QUint8CroutonTensor;
  for (int it = 0; it < 10; ++it) {
    SCOPED_TRACE(it);
    const MulMPM m = random_mp(rng);
    // The walker gets random shapes, broadcasts and start offsets; the block loop below is run
    // with equal shapes and no offsets.
    walker_case<cH, cB, cB>(rng, m, rec_of<MulMPM>, &trisk::elementwise_tile_impl<3, cH, cB, cB>);
    // Same shapes without pads: the block loop.
    World wd;
    const dims4 e = {1 + rng() % 2, 1 + rng() % 12, 1 + rng() % 13, 1 + rng() % 70};
    auto& a = wd.make<cB>(e, rng, false);
    auto& b = wd.make<cB>(e, rng, false);
    auto& o = wd.make<cH>(e, rng, false);
    fill(a, rng);
    fill(b, rng);
    ASSERT_EQ((trisk::elementwise_mul_mp_crouton_impl<cH, cB, cB>(o, a, b, wd.params(m.rec(0)))), 0);
    expect_model(o, a, b, m, "crouton loop");
  }
}

TEST(MulMixed, WidthSixHeightFiveAndAScalarBroadcast) {
  World wd;
  std::mt19937 rng(12);
  using cH = QUint16CroutonTensor;
  using cB = QUint8CroutonTensor;
  const MulMPM m{40000, 3, 250, -70000, 3};
  auto& a = wd.make<cB>({1, 5, 6, 40}, rng, false);
  auto& b = wd.make<cB>({1, 5, 6, 40}, rng, false);
  auto& o1 = wd.make<cH>({1, 5, 6, 40}, rng, false);
  auto& o2 = wd.make<cH>({1, 5, 6, 40}, rng, false);
  fill(a, rng);
  fill(b, rng);
  // One element of a is put at its zero point, so its product is 0 whatever b holds and the bias
  // alone decides the output there.
  at(a, 0, 2, 5, 7) = 3;  // a = za: x = 0
  ASSERT_EQ((trisk::elementwise_mul_mp_crouton_impl<cH, cB, cB>(o1, a, b, wd.params(m.rec(0)))), 0);
  ASSERT_EQ((trisk::elementwise_tile_impl<3>(o2, a, b, wd.params(m.rec(0)))), 0);
  expect_same(o1, o2, "loop vs walker");
  expect_model(o1, a, b, m, "width 6 height 5");
  EXPECT_EQ(at(o1, 0, 2, 5, 7), 0);  // floor(-70000 / 2) rounded and shifted saturates at 0
  auto& s = wd.make<cB>({1, 1, 1, 1}, rng, false);
  at(s, 0, 0, 0, 0) = 77;
  // The scalar is marked with bit 1 alone, without the 8 that the add tests set for such an
  // operand. The same output tensor is reused, and every element is overwritten with new
  // expectations.
  ASSERT_EQ((trisk::elementwise_tile_impl<3>(o2, a, s, wd.params(m.rec(2)))), 0);
  expect_model(o2, a, s, m, "scalar second");
}

// The product wraps in its 16-bit lane: za = 255, a = 0, b = 255 (zb = 0)
// is -65,025, which the lane holds as +511; 255 x 255 (offsets 0) is 65,025,
// held as -511.
TEST(MulMixed, TheProductWrapsInItsSixteenBitLane) {
  World wd;
  std::mt19937 rng(13);
  using cH = QUint16CroutonTensor;
  using cB = QUint8CroutonTensor;
  struct Case {
    uint32_t za, zb;
    uint8_t a, b;
    uint16_t want;  // M = 2, B = 0, shift 0: out = x when x >= 0, else 0
  } cases[] = {{255, 0, 0, 255, 511},      // -65,025 held as 511
               {0, 0, 255, 255, 0},        // 65,025 held as -511
               {0, 0, 100, 200, 20000},    // fits
               {0, 0, 181, 181, 32761},    // fits
               {128, 128, 0, 255, 0},      // -16,256 fits
               {200, 0, 0, 200, 25536}};   // -40,000 held as 25,536
  for (auto const& c : cases) {
    // With M = 2, bias 0 and shift 0 the doubling and the halving cancel, so the output is the
    // wrapped x itself and a lane error can be read off directly.
    const MulMPM m{2, c.za, c.zb, 0, 0};
    auto& a = wd.make<cB>({1, 1, 1, 32}, rng, false);
    auto& b = wd.make<cB>({1, 1, 1, 32}, rng, false);
    auto& o1 = wd.make<cH>({1, 1, 1, 32}, rng, false);
    auto& o2 = wd.make<cH>({1, 1, 1, 32}, rng, false);
    // The other 31 elements are random, while the pair under test is written afterwards into
    // element 0; that element is the one judged.
    fill(a, rng);
    fill(b, rng);
    at(a, 0, 0, 0, 0) = c.a;
    at(b, 0, 0, 0, 0) = c.b;
    ASSERT_EQ((trisk::elementwise_mul_mp_crouton_impl<cH, cB, cB>(o1, a, b, wd.params(m.rec(0)))), 0);
    ASSERT_EQ((trisk::elementwise_tile_impl<3>(o2, a, b, wd.params(m.rec(0)))), 0);
    EXPECT_EQ(at(o1, 0, 0, 0, 0), c.want) << c.za << " " << int(c.a) << " " << int(c.b);
    EXPECT_EQ(at(o2, 0, 0, 0, 0), c.want) << c.za << " " << int(c.a) << " " << int(c.b);
  }
}

TEST(MulMixed, TheRegisteredSignatures) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "elementwise/q_elementwise_mp.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      // The mixed forms share the name of the equal-precision multiply and are told apart by their
      // signatures, whose output is 16-bit and whose inputs are 8-bit.
      EXPECT_STREQ(rec->names + rec->impls[i].name_off, "q::mul_op");
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x62u);
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{"mul_op@cH.cB*2.fi", "mul_op@CH.CB*2.fi", "mul_op_crt@cH.cB*2.fi",
                                        "mul_op_crt@CH.CB*2.fi"}));
}

TEST(MulMixed, RunsFromItsSignatures) {
  OpRunner runner;
  std::mt19937 rng(61);
  const MulMPM m{30000, 10, 20, 5000, 4};
  std::vector<uint8_t> a(1 * 5 * 6 * 40), b(a.size());
  for (auto& q : a) q = uint8_t(rng());
  for (auto& q : b) q = uint8_t(rng());
  for (char const* sig : {"mul_op@cH.cB*2.fi", "mul_op_crt@cH.cB*2.fi"}) {
    SCOPED_TRACE(sig);
    OpTensor in1{"cB", {1, 5, 6, 40}, 0, 1.0f, a, true}, in2{"cB", {1, 5, 6, 40}, 0, 1.0f, b, true};
    OpTensor out{"cH", {1, 5, 6, 40}, 0, 1.0f, {}};
    auto r = runner.run(sig, {in1, in2, params_tensor(m.rec(0))}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    // The output elements are two bytes each, so the raw bytes are regrouped before they are
    // compared; their count must equal the number of 8-bit inputs.
    auto got = values_of<uint16_t>(r.elements);
    ASSERT_EQ(got.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(got[i], m(a[i], b[i])) << i;
  }
}

}  // namespace
}  // namespace q_elementwise_test
}  // namespace ops_int_test
