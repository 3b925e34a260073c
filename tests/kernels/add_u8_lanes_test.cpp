// The 8-bit depth-vector and same-shape adds in SSE lanes against the former
// per-byte form (kept here as the model): multipliers, shifts and biases over
// their whole ranges and at their ends (both saturations of the 16-bit lane,
// bytes that clamp at 0 and 255, rounding ties), every byte pair, chunk and
// spatial counts with a remainder block, every vector count, in place and
// not. ZP_FUZZ_SEED and ZP_FUZZ_ITERATIONS set the random records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numeric>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "elementwise_kernels.h"
#include "tests/kernels/add_u8_model.h"
#include "tests/support/graph_fuzz.h"

namespace kernels_test {
namespace add_u8_lanes_test {
namespace {

using Model = AddU8Model;  // the per-byte form the kernel had

void model_add111d(std::vector<uint8_t*> const& o, std::vector<const uint8_t*> const& a,
                   std::vector<const uint8_t*> const& b, int32_t nblocks, int32_t nd32, int32_t bias, int32_t s,
                   uint32_t mulLo, uint32_t mulHi, int32_t nvec) {
  if (nd32 <= 0) return;
  const Model f(mulLo, mulHi, s, bias);
  const int32_t nv = nvec <= 0 ? 0 : nvec >= 16 ? 16 : nvec;
  const int32_t nspatial = nblocks / nd32;
  uint8_t bv[128];
  for (int32_t c = 0; c < nd32; ++c) {
    for (unsigned i = 0; i < 128; ++i) bv[i] = b[c][i & 31];
    for (int32_t p = 0; p < nspatial; ++p) {
      const int32_t k = p * nd32 + c;
      for (int32_t v = 0; v < nv; ++v)
        for (unsigned i = 0; i < 128; ++i) o[k][v * 128 + i] = f(a[k][v * 128 + i], bv[i]);
    }
  }
}

const void* const* table_of(std::vector<const uint8_t*> const& v) {
  return reinterpret_cast<const void* const*>(v.data());
}

struct Record {
  uint32_t lo, hi;
  int32_t s, bias;
};

// The kernel and the model on the same inputs and poisoned outputs; with
// in_place the output is the full operand itself.
void expect_same(Record r, int32_t nblocks, int32_t nd32, int32_t nvec, bool in_place, std::vector<uint8_t> const& abytes,
                 std::vector<uint8_t> const& bbytes, std::mt19937& rng) {
  const unsigned na = static_cast<unsigned>(std::max(nblocks, 0)), nb = static_cast<unsigned>(std::max(nd32, 1));
  std::mt19937 order(rng());
  std::mt19937 order2 = order;
  BlockSet a1(na, order), a2(na, order2), b(nb, rng), o1(na, rng);
  a1.bytes.assign(abytes.begin(), abytes.begin() + a1.bytes.size());
  a2.bytes = a1.bytes;
  b.bytes.assign(bbytes.begin(), bbytes.begin() + b.bytes.size());
  const uint8_t poison = static_cast<uint8_t>(rng());
  std::fill(o1.bytes.begin(), o1.bytes.end(), poison);
  BlockSet o2 = o1;
  for (unsigned i = 0; i < na; ++i) o2.ptrs[i] = o2.bytes.data() + (o1.ptrs[i] - o1.bytes.data());
  BlockSet& km = in_place ? a1 : o1;
  BlockSet& mm = in_place ? a2 : o2;
  model_add111d(mm.ptrs, a2.in_rows(), b.in_rows(), nblocks, nd32, r.bias, r.s, r.lo, r.hi, nvec);
  const std::vector<const uint8_t*> ain = a1.in_rows(), bin = b.in_rows();
  elementwise_add111d_crouton_u8(km.table(), table_of(ain), table_of(bin), nblocks, nd32, r.bias, r.s, r.lo, r.hi,
                                 nvec);
  for (size_t i = 0; i < mm.bytes.size(); ++i)
    ASSERT_EQ(km.bytes[i], mm.bytes[i]) << "byte " << i << " lo " << r.lo << " hi " << r.hi << " s " << r.s
                                        << " bias " << r.bias << " nblocks " << nblocks << " nd32 " << nd32
                                        << " nvec " << nvec << " in place " << in_place;
  if (!in_place) {
    EXPECT_EQ(a1.bytes, a2.bytes) << "the full operand is left as it was";
  }
}

const uint32_t kHalfEdges[] = {0x0000, 0x0001, 0x007F, 0x0080, 0x00FF, 0x7F7F, 0x7F80, 0x807F,
                               0x8080, 0xFF00, 0x00FF, 0xFFFF, 0x0100, 0x7FFF, 0x8000,
                               // high bytes of both signs, -128 and 255 beside small ones
                               0x01FF, 0xFF01, 0x0280, 0x8002, 0x7E81, 0xC040};
const int32_t kShiftEdges[] = {0, 1, 2, 7, 8, 14, 15, 16, 17, 30, 31, 32, -1, -32, 0x7FFFFFFF, INT32_MIN};
const int32_t kBiasEdges[] = {0, 1, -1, 127, 128, -128, 255, 256, 32767, -32768, 0x7FFF0123, 0x00018000,
                              INT32_MAX, INT32_MIN, 16128, 16129, -16384, -16385};

Record random_record(std::mt19937& rng) {
  auto half = [&] {
    const uint32_t w = rng();
    return rng() % 4 == 0 ? kHalfEdges[w % std::size(kHalfEdges)] : (w & 0xFFFF);
  };
  // The op sends the same half twice; other upper halves are ignored.
  auto word = [&] {
    const uint32_t h = half();
    return rng() % 2 ? h | h << 16 : h | (rng() & 0xFFFF0000u);
  };
  Record r{word(), word(), 0, 0};
  r.s = rng() % 3 == 0 ? kShiftEdges[rng() % std::size(kShiftEdges)]
                       : rng() % 2 ? static_cast<int32_t>(rng() % 16) : static_cast<int32_t>(rng());
  r.bias = rng() % 3 == 0 ? kBiasEdges[rng() % std::size(kBiasEdges)] : static_cast<int32_t>(rng()) >> (rng() % 20);
  return r;
}

// Eight chunks whose vector bytes are 0..255 and four spatial blocks per
// chunk whose 64 positions of a channel run through 0..255: a record over
// them meets every (a, b) pair.
void depth_vector_every_pair(int32_t nd32, std::vector<uint8_t>& a, std::vector<uint8_t>& b) {
  a.assign(size_t(4 * nd32) * 2048, 0);
  b.assign(size_t(nd32) * 2048, 0);
  for (int32_t p = 0; p < 4; ++p)
    for (int32_t c = 0; c < nd32; ++c)
      for (unsigned i = 0; i < 2048; ++i) a[size_t(p * nd32 + c) * 2048 + i] = static_cast<uint8_t>(p * 64 + i / 32);
  for (int32_t c = 0; c < nd32; ++c)
    for (unsigned i = 0; i < 2048; ++i) b[size_t(c) * 2048 + i] = static_cast<uint8_t>(32 * c + i % 32);
}

// Every record over the pair tensors of depth_vector_every_pair against the
// model, with identity-order block tables (so that the pairs land as laid out).
void expect_records_over_pairs(std::vector<Record> const& records, int32_t nd32, int32_t nblocks,
                               std::vector<uint8_t> const& a, std::vector<uint8_t> const& b) {
  std::vector<uint8_t*> mt, ot;
  std::vector<const uint8_t*> at, bt;
  std::vector<uint8_t> o(a.size()), m(a.size());
  for (int32_t k = 0; k < nblocks; ++k) {
    ot.push_back(o.data() + size_t(k) * 2048);
    mt.push_back(m.data() + size_t(k) * 2048);
    at.push_back(a.data() + size_t(k) * 2048);
  }
  for (int32_t c = 0; c < nd32; ++c) bt.push_back(b.data() + size_t(c) * 2048);
  for (Record r : records) {
    std::fill(o.begin(), o.end(), 0x5A);
    std::fill(m.begin(), m.end(), 0x5A);
    model_add111d(mt, at, bt, nblocks, nd32, r.bias, r.s, r.lo, r.hi, 16);
    elementwise_add111d_crouton_u8(reinterpret_cast<void* const*>(ot.data()), table_of(at), table_of(bt), nblocks,
                                   nd32, r.bias, r.s, r.lo, r.hi, 16);
    for (size_t i = 0; i < o.size(); ++i)
      ASSERT_EQ(o[i], m[i]) << "byte " << i << " a " << int(a[i]) << " lo " << r.lo << " hi " << r.hi << " s "
                            << r.s << " bias " << r.bias;
  }
}

TEST(AddU8Lanes, DepthVectorEveryBytePair) {
  const int32_t nd32 = 8, nblocks = 32;
  std::vector<uint8_t> a, b;
  depth_vector_every_pair(nd32, a, b);
  std::mt19937 rng(zp_test::fuzz_plan(20261231u, 1).seed);
  std::vector<Record> records;
  for (uint32_t lo : kHalfEdges)
    for (uint32_t hi : {0x0000u, 0x0101u, 0x7F7Fu, 0x8080u, 0xFFFFu, 0x7F80u, 0x807Fu})
      records.push_back({lo | lo << 16, hi | hi << 16, kShiftEdges[(lo + hi) % std::size(kShiftEdges)],
                         kBiasEdges[(lo ^ hi) % std::size(kBiasEdges)]});
  for (int32_t s : kShiftEdges)
    for (int32_t bias : kBiasEdges) records.push_back({0x4040u * 0x10001u, 0x2020u * 0x10001u, s, bias});
  const int n = static_cast<int>(zp_test::fuzz_plan(20261231u, 40).iterations);
  for (int i = 0; i < n; ++i) records.push_back(random_record(rng));
  expect_records_over_pairs(records, nd32, nblocks, a, b);
}

TEST(AddU8Lanes, DepthVectorRandomShapes) {
  std::mt19937 rng(zp_test::fuzz_plan(20261231u, 1).seed ^ 0x9E3779B9u);
  const int32_t kNvec[] = {-5, -1, 0, 1, 2, 3, 7, 8, 15, 16, 17, 100, INT32_MAX, INT32_MIN};
  const int iterations = static_cast<int>(zp_test::fuzz_plan(20261231u, 300).iterations);
  for (int it = 0; it < iterations; ++it) {
    const int32_t nd32 = static_cast<int32_t>(rng() % 5);  // 0 writes nothing
    const int32_t nspatial = static_cast<int32_t>(rng() % 4);
    // A remainder of up to nd32 - 1 blocks past the last whole spatial row.
    const int32_t nblocks = nspatial * nd32 + (nd32 > 1 && rng() % 3 == 0 ? static_cast<int32_t>(rng() % nd32) : 0);
    const int32_t nvec = rng() % 2 ? kNvec[rng() % std::size(kNvec)] : static_cast<int32_t>(rng() % 18);
    const Record r = random_record(rng);
    const std::vector<uint8_t> abytes = random_bytes(size_t(std::max(nblocks, 0)) * 2048, rng);
    const std::vector<uint8_t> bbytes = random_bytes(size_t(std::max(nd32, 1)) * 2048, rng);
    expect_same(r, nblocks, nd32, nvec, rng() % 4 == 0, abytes, bbytes, rng);
    if (HasFailure()) return;
  }
}

// 32 blocks of a and b that hold every (a, b) byte pair once, with their
// block tables.
constexpr int32_t kBlocks = 32;
struct EveryPairBlocks {
  std::vector<uint8_t> a, b;
  std::vector<const uint8_t*> at, bt;
  EveryPairBlocks() : a(kBlocks * 2048), b(a.size()) {
    for (uint32_t i = 0; i < a.size(); ++i) {
      a[i] = static_cast<uint8_t>(i >> 8);
      b[i] = static_cast<uint8_t>(i);
    }
    for (int32_t k = 0; k < kBlocks; ++k) {
      at.push_back(a.data() + 2048 * k);
      bt.push_back(b.data() + 2048 * k);
    }
  }
};

TEST(AddU8Lanes, SameShapeEveryBytePair) {
  // 32 blocks that hold every (a, b) pair once; whole multipliers as the
  // walker's records carry them, split as the kernel splits them.
  const EveryPairBlocks pairs;
  const std::vector<uint8_t>&a = pairs.a, &b = pairs.b;
  const std::vector<const uint8_t*>&at = pairs.at, &bt = pairs.bt;
  std::mt19937 rng(zp_test::fuzz_plan(20261231u, 1).seed ^ 0x5BD1E995u);
  const int32_t kWhole[] = {0, 1, -1, 127, 128, -128, 4096, 8191, -8191, 16383, -16384, 32767, -32768, 65535};
  auto whole = [&] { return rng() % 3 == 0 ? kWhole[rng() % std::size(kWhole)] : static_cast<int32_t>(rng()); };
  const int iterations = static_cast<int>(zp_test::fuzz_plan(20261231u, 60).iterations);
  for (int it = 0; it < iterations + static_cast<int>(std::size(kShiftEdges)); ++it) {
    const int32_t A = whole(), B = whole();
    const int32_t sh = it < static_cast<int>(std::size(kShiftEdges)) ? kShiftEdges[it]
                       : rng() % 2                                   ? static_cast<int32_t>(rng() % 16)
                                                                     : static_cast<int32_t>(rng());
    const int32_t bias = rng() % 3 == 0 ? kBiasEdges[rng() % std::size(kBiasEdges)] : static_cast<int32_t>(rng());
    const uint32_t lo = uint32_t(A & 127) | uint32_t(B & 127) << 8;
    const uint32_t hi = uint32_t((A >> 7) & 0xFF) | uint32_t((B >> 7) & 0xFF) << 8;
    const Model f(lo, hi, sh, bias);
    for (int32_t height : {8, 1}) {
      std::vector<uint8_t> o(a.size(), 0xA5);
      std::vector<uint8_t*> ot;
      for (int32_t k = 0; k < kBlocks; ++k) ot.push_back(o.data() + 2048 * k);
      elementwise_add_crouton_u8(reinterpret_cast<void* const*>(ot.data()), table_of(at), table_of(bt), kBlocks, A, B,
                                 sh, bias, height);
      for (uint32_t i = 0; i < o.size(); ++i) {
        const uint8_t want = height == 1 && i % 2048 >= 256 ? 0xA5 : f(a[i], b[i]);
        ASSERT_EQ(o[i], want) << "a " << int(a[i]) << " b " << int(b[i]) << " A " << A << " B " << B << " s " << sh
                              << " bias " << bias << " height " << height;
      }
    }
  }
}

// Biases at the ends of the range where bias + 2^(s-1) lets the rounding
// shift skip the 16-bit saturation, one inside and one past each end.
std::vector<std::pair<int32_t, int32_t>> shift_bias_ends() {
  std::vector<std::pair<int32_t, int32_t>> v;
  for (int32_t s : {0, 1, 2, 7, 8, 9, 14, 15, 16, 17, 31}) {
    const int32_t round = s >= 1 && s <= 15 ? 1 << (s - 1) : 0;
    for (int32_t bias : {16128 - round, 16129 - round, -16384 - round, -16385 - round}) v.push_back({s, bias});
  }
  return v;
}

TEST(AddU8Lanes, SameShapeMultiplierSignsAndShiftEnds) {
  // Every (a, b) pair, for each sign pairing of the high multiplier bytes
  // (their ends -128 and 127 included) and for shift and bias pairs at the
  // ends of the unsaturated range.
  const EveryPairBlocks pairs;
  const std::vector<uint8_t>&a = pairs.a, &b = pairs.b;
  const std::vector<const uint8_t*>&at = pairs.at, &bt = pairs.bt;
  struct Case {
    int32_t A, B, s, bias;
  };
  std::vector<Case> cases;
  const int32_t kHighBytes[] = {0, 1, 127, -1, -127, -128};
  const int32_t kLowPairs[][2] = {{0, 0}, {127, 127}, {1, 64}};
  for (int32_t ha : kHighBytes)
    for (int32_t hb : kHighBytes)
      for (auto const& lo : kLowPairs)
        cases.push_back({lo[0] + ha * 128, lo[1] + hb * 128, static_cast<int32_t>((ha - hb) & 15), (ha * 131 + hb) * 61});
  for (auto [s, bias] : shift_bias_ends())
    for (int32_t ha : {0, -128, 127})
      for (int32_t hb : {0, -1, -128})
        for (int32_t la : {0, 77}) cases.push_back({la + ha * 128, la / 15 + hb * 128, s, bias});
  for (Case c : cases) {
    const uint32_t lo = uint32_t(c.A & 127) | uint32_t(c.B & 127) << 8;
    const uint32_t hi = uint32_t((c.A >> 7) & 0xFF) | uint32_t((c.B >> 7) & 0xFF) << 8;
    const Model f(lo, hi, c.s, c.bias);
    std::vector<uint8_t> o(a.size(), 0xA5);
    std::vector<uint8_t*> ot;
    for (int32_t k = 0; k < kBlocks; ++k) ot.push_back(o.data() + 2048 * k);
    elementwise_add_crouton_u8(reinterpret_cast<void* const*>(ot.data()), table_of(at), table_of(bt), kBlocks, c.A,
                               c.B, c.s, c.bias, 8);
    for (uint32_t i = 0; i < o.size(); ++i)
      ASSERT_EQ(o[i], f(a[i], b[i])) << "a " << int(a[i]) << " b " << int(b[i]) << " A " << c.A << " B " << c.B
                                     << " s " << c.s << " bias " << c.bias;
  }
}

TEST(AddU8Lanes, DepthVectorMultiplierBytesAndShiftEnds) {
  // As DepthVectorEveryBytePair: every (a, b) pair per record, here for
  // multiplier bytes at the signed and unsigned ends and shift and bias
  // pairs at the ends of the unsaturated range.
  const int32_t nd32 = 8, nblocks = 32;
  std::vector<uint8_t> a, b;
  depth_vector_every_pair(nd32, a, b);
  std::vector<Record> records;
  const uint32_t kBytes[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xFF};
  for (uint32_t la : kBytes)
    for (uint32_t ha : kBytes)
      for (uint32_t hb : kBytes) {
        const uint32_t lo = la | (0xFF - la) << 8, hi = ha | hb << 8;
        records.push_back({lo | lo << 16, hi | hi << 16, static_cast<int32_t>((la + ha + hb) % 17),
                           static_cast<int32_t>((la * 7 + ha * 3 + hb) * 97) - 16384});
      }
  // With these, a pair reaches hi = 32767 with lo = 511 (a 129, b 255 for
  // 0xFF03 and 0x80FF) or hi = -32768 with lo = 0 (a 128, b 255 for 0 and
  // 0x80FF): the ends of (hi + lo) >> 1.
  for (auto [s, bias] : shift_bias_ends())
    for (uint32_t lo : {0x0000u, 0xFF03u, 0xFF80u})
      for (uint32_t hi : {0x0000u, 0x80FFu, 0x017Fu}) records.push_back({lo | lo << 16, hi | hi << 16, s, bias});
  // The full operand's high byte 0 and the vector's at its ends: b b_hi +
  // 2 (bias + 2^(s-1)) on both sides of 32256 and of -32768, for shifts on
  // both sides of 5.
  for (int32_t s : {0, 1, 2, 5, 6, 7, 8, 15, 16})
    for (int32_t c : {-16384, -65, -64, -63, 0, 1, 16128})
      for (uint32_t hi : {0x7F00u, 0x8000u, 0x4000u, 0xFF00u, 0x0100u})
        for (uint32_t lo : {0x5040u, 0xFF80u}) {
          const int32_t round = s >= 1 && s <= 15 ? 1 << (s - 1) : 0;
          records.push_back({lo | lo << 16, hi | hi << 16, s, c - round});
        }
  expect_records_over_pairs(records, nd32, nblocks, a, b);
}

// Each record of a depth vector whose 32 channel bytes are all bv, over a
// full operand that holds every byte value in each channel, against the
// model.
void expect_uniform_vector(Record r, uint8_t bv) {
  const int32_t nblocks = 4;
  std::vector<uint8_t> a(size_t(nblocks) * 2048), b(2048, bv), o(a.size(), 0x5A), m(a.size(), 0x5A);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i / 32);
  std::vector<uint8_t*> ot, mt;
  std::vector<const uint8_t*> at, bt{b.data()};
  for (int32_t k = 0; k < nblocks; ++k) {
    ot.push_back(o.data() + size_t(k) * 2048);
    mt.push_back(m.data() + size_t(k) * 2048);
    at.push_back(a.data() + size_t(k) * 2048);
  }
  model_add111d(mt, at, bt, nblocks, 1, r.bias, r.s, r.lo, r.hi, 16);
  elementwise_add111d_crouton_u8(reinterpret_cast<void* const*>(ot.data()), table_of(at), table_of(bt), nblocks, 1,
                                 r.bias, r.s, r.lo, r.hi, 16);
  for (size_t i = 0; i < o.size(); ++i)
    ASSERT_EQ(o[i], m[i]) << "a " << int(a[i]) << " b " << int(bv) << " lo " << r.lo << " hi " << r.hi << " s "
                          << r.s << " bias " << r.bias;
}

Record split_record(int32_t alo, int32_t ahi, int32_t blo, int32_t bhi, int32_t s, int32_t bias) {
  const uint32_t lo = uint32_t(alo) | uint32_t(blo) << 8, hi = uint32_t(ahi & 0xFF) | uint32_t(bhi & 0xFF) << 8;
  return {lo | lo << 16, hi | hi << 16, s, bias};
}

TEST(AddU8Lanes, DepthVectorHighMultiplierBytesEveryBytePair) {
  // Every (a, b) pair per record, the full operand's high multiplier byte
  // not 0: low bytes 0 to 255 (128 and up move a unit into the high part),
  // high bytes of both signs up to 127 and -128, vector multiplier bytes of
  // both signs, shifts 0 to 8, biases at the halfword's ends and between
  // (every rounding tie comes with the pairs).
  const int32_t nd32 = 8, nblocks = 32;
  std::vector<uint8_t> a, b;
  depth_vector_every_pair(nd32, a, b);
  const int32_t kALo[] = {0x00, 0x01, 0x7F, 0x80, 0xBF, 0xC0, 0xC8, 0xFF};
  const int32_t kAHi[] = {1, 2, 64, 126, 127, -1, -2, -64, -127, -128};
  const int32_t kBSide[][2] = {{0, 0}, {2, 0}, {7, 1}, {0xFF, 2}, {3, 7}, {1, 11}, {0x40, 127}, {0x80, -1}, {0x7F, -128}, {0xFF, -2}};
  const int32_t kShift[] = {0, 1, 5, 6, 7, 8};
  const int32_t kBias[] = {0, -491, 8000, -16384, 16128, 32767, -32768, 24000};
  std::vector<Record> records;
  unsigned n = 0;
  for (int32_t alo : kALo)
    for (int32_t ahi : kAHi)
      for (auto const& bs : kBSide) {
        records.push_back(split_record(alo, ahi, bs[0], bs[1], kShift[n % std::size(kShift)], kBias[n % std::size(kBias)]));
        ++n;
      }
  expect_records_over_pairs(records, nd32, nblocks, a, b);
}

TEST(AddU8Lanes, DepthVectorHighMultiplierBytesAtTheirEnds) {
  // A vector of one byte b over every byte a, for records that put a lane
  // exactly on the ends: 255 a_lo + b b_lo at 65535 and 65536, 255 a_hi + b
  // b_hi at 32767 and 32768 and at -32768 and -32769, and, by the bias,
  // b b_hi + (b b_lo >> 7) + 2 (bias + 2^(s-1)) on both sides of 32767 and
  // of 32767 less the largest floor((255 M + r) / 128), M = 128 a_hi + a_lo.
  struct Case {
    int32_t alo, ahi, blo, bhi, b;
  };
  const Case kWraps[] = {{0xFF, 3, 2, 0, 255},   {0xFF, 3, 7, 0, 73},     {0x83, 5, 253, 1, 127},
                         {0x00, 126, 0, 7, 91},  {0x00, 126, 0, 11, 58},  {0x80, -128, 0, -1, 128},
                         {0x80, -128, 0, -1, 129}, {0xC0, 127, 1, 0, 200}, {0xBF, 127, 1, 0, 200}};
  for (Case c : kWraps)
    for (int32_t s : {0, 5, 7})
      for (int32_t bias : {0, -4096, 12000}) {
        expect_uniform_vector(split_record(c.alo, c.ahi, c.blo, c.bhi, s, bias), static_cast<uint8_t>(c.b));
        if (HasFailure()) return;
      }
  for (int32_t alo : {0x00, 0x7F, 0xC0, 0xFF})
    for (int32_t ahi : {127, 1, -1, -128})
      for (auto [blo, bhi] : {std::pair{0, 0}, {0xFF, 2}, {0x7F, -128}, {0x35, 21}})
        for (int32_t s : {0, 5, 6, 7, 8})
          for (int32_t bv : {0, 1, 128, 255}) {
            const int32_t bl = bv * blo, bh = bv * bhi, round = s == 0 ? 0 : 1 << (s - 1);
            const int32_t m = 128 * ahi + alo;
            const int32_t p = (255 * m + (bl & 127)) >> 7;
            for (int32_t target : {32767, 32768, 32767 - (p > 0 ? p : 0), 32768 - (p > 0 ? p : 0)}) {
              const int32_t bias = (target - bh - (bl >> 7)) / 2 - round;
              if (bias < -32768 || bias > 32767) continue;
              expect_uniform_vector(split_record(alo, ahi, blo, bhi, s, bias), static_cast<uint8_t>(bv));
              if (HasFailure()) return;
            }
          }
}

TEST(AddU8Lanes, DepthVectorLowMultiplierOneShiftEnds) {
  // The full operand's high multiplier byte 0, a vector of one byte b over
  // every byte a: 255 a_lo + b b_lo at 65535 and 65536, and shifts 0 to 8
  // with biases that put 255 a_lo + r + 128 E0 on both sides of 65536, for
  // b b_lo = 128 q + r, E = q + b b_hi + 2 (bias + 2^(s-1)) and E0 = E mod
  // 2^(s+1).
  for (auto [alo, blo, bv] : {std::tuple{0xFF, 2, 255}, {0xFF, 7, 73}, {0xFF, 1, 255}, {0x80, 0xFF, 128}})
    for (int32_t s : {0, 3, 7})
      for (int32_t bias : {0, -700, 3000}) {
        expect_uniform_vector(split_record(alo, 0, blo, 0, s, bias), static_cast<uint8_t>(bv));
        if (HasFailure()) return;
      }
  unsigned below = 0, above = 0;
  for (int32_t alo : {0xFF, 0xFE, 0xF1, 0xC3, 0x81})
    for (int32_t blo : {0x00, 0x01, 0x35, 0x7F})
      for (int32_t bhi : {0, 1, -1, 57, -128, 127})
        for (int32_t s = 0; s <= 8; ++s)
          for (int32_t bv : {0, 1, 2, 3, 77, 128, 201, 255}) {
            const int32_t bl = bv * blo, q = bl >> 7, r = bl & 127, m = 1 << (s + 1);
            const int32_t bh = static_cast<int16_t>(static_cast<uint16_t>(bv * bhi));
            const int32_t round = s == 0 ? 0 : 1 << (s - 1);
            const int32_t k = 255 * alo + r;
            // The least E0 that carries the sum past 65535, and the one below.
            const int32_t e0 = (65536 - k + 127) / 128;
            for (int32_t want : {e0 - 1, e0}) {
              if (want < 0 || want >= m) continue;
              for (int32_t t : {-3, 0, 5}) {
                const int32_t twice = want - q - bh + m * t;  // 2 (bias + 2^(s-1))
                if (twice % 2 != 0) continue;
                const int32_t b2 = twice / 2 - round;
                const int32_t E = q + bh + 2 * (b2 + round);
                if (E < -32768 || E > 32256 || ((E % m) + m) % m != want) continue;
                (k + 128 * want > 65535 ? above : below) += 1;
                expect_uniform_vector(split_record(alo, 0, blo, bhi, s, b2), static_cast<uint8_t>(bv));
                if (HasFailure()) return;
              }
            }
          }
  EXPECT_GT(below, 20u);
  EXPECT_GT(above, 20u);
}

// One call whose chunks take different forms: vectors of small bytes beside
// ones whose large bytes wrap a lane's sums (or carry one past the one-shift
// end) and one of a single large byte among small ones, each chunk's blocks
// in shuffled order, every vector count below a block's and the whole.
TEST(AddU8Lanes, DepthVectorChunksOfOneCallInTheirOwnForms) {
  std::mt19937 rng(zp_test::fuzz_plan(20261231u, 1).seed ^ 0x5A17u);
  const Record kRecords[] = {
      split_record(5461 & 127, 5461 >> 7, 16000 & 127, 16000 >> 7, 5, -491),  // b >= 177 wraps hi
      split_record(0x55, 0x2A, 0x2B, 0x15, 5, -491),                          // the 2:1 fields, none wraps
      split_record(0x40, 0, 0xFF, 0, 2, 0),                                   // b >= 193 wraps lo
      split_record(0xFF, 0, 0x7F, 0x40, 6, -300),                             // e past 32256 at s = 6
      split_record(0x81, -128, 0x7F, 0x7F, 7, 1200),
  };
  const int32_t nd32 = 6, nspatial = 3, nblocks = nd32 * nspatial;
  for (Record r : kRecords)
    for (int32_t nvec = 1; nvec <= 16; ++nvec) {
      std::vector<uint8_t> bbytes(size_t(nd32) * 2048);
      for (int32_t c = 0; c < nd32; ++c)
        for (unsigned i = 0; i < 2048; ++i) {
          const uint32_t w = rng();
          const uint8_t small = static_cast<uint8_t>(w % 100), large = static_cast<uint8_t>(200 + w % 56);
          bbytes[size_t(c) * 2048 + i] = c % 3 == 1 ? large : c == 4 && i % 32 == 17 ? 255 : small;
        }
      const std::vector<uint8_t> abytes = random_bytes(size_t(nblocks) * 2048, rng);
      expect_same(r, nblocks, nd32, nvec, nvec % 5 == 0, abytes, bbytes, rng);
      if (HasFailure()) return;
    }
}

// The flat depth vector (32 channel bytes per chunk, read from one array)
// over the rows a block holds: rows 0 to min(height, 8) - 1 with both halves
// for widths above 4, else the first half of each row up to an even count.
// The records take the split form, the one-shift and direct forms and the
// average one, with chunks of small and of large vector bytes side by side.
TEST(AddU8Lanes, FlatDepthVectorInTheChunkForms) {
  std::mt19937 rng(zp_test::fuzz_plan(20261231u, 1).seed ^ 0xF1A7u);
  const Record kRecords[] = {
      split_record(0x20, 0x20, 0x20, 0x20, 4, -300),  // 4128 and 4128
      split_record(5461 & 127, 5461 >> 7, 16000 & 127, 16000 >> 7, 5, -491),
      split_record(0x40, 0, 0xFF, 0, 2, 0),
      split_record(0xFF, 0, 0x7F, 0x40, 6, -300),
      split_record(0x81, -128, 0x7F, 0x7F, 7, 1200),
      split_record(0x55, 0x2A, 0x2B, 0x15, 9, 77),
  };
  for (Record r : kRecords)
    for (int32_t height : {1, 2, 3, 7, 8, 9})
      for (int32_t width : {1, 4, 5, 8}) {
        const int32_t nd32 = 1 + static_cast<int32_t>(rng() % 3), nspatial = 1 + static_cast<int32_t>(rng() % 3);
        const int32_t nblocks = nd32 * nspatial;
        std::vector<uint8_t> vec(32 * size_t(nd32));
        for (size_t i = 0; i < vec.size(); ++i)
          vec[i] = static_cast<uint8_t>((i / 32) % 2 ? 200 + rng() % 56 : rng() % 100);
        const std::vector<uint8_t> abytes = random_bytes(size_t(nblocks) * 2048, rng);
        std::vector<uint8_t> o(abytes.size(), 0x5A), m(abytes.size(), 0x5A);
        std::vector<void*> ot;
        std::vector<const void*> at;
        for (int32_t k = 0; k < nblocks; ++k) {
          ot.push_back(o.data() + size_t(k) * 2048);
          at.push_back(abytes.data() + size_t(k) * 2048);
        }
        const Model f(r.lo, r.hi, r.s, r.bias);
        const unsigned rows = height < 8 ? static_cast<unsigned>(height) : 8u;
        const bool both = width > 4;
        const unsigned nrows = both ? rows : (rows + 1) & ~1u;
        for (int32_t k = 0; k < nblocks; ++k)
          for (unsigned row = 0; row < nrows; ++row)
            for (unsigned v = 2 * row; v < 2 * row + (both ? 2u : 1u); ++v)
              for (unsigned i = 0; i < 128; ++i) {
                const size_t at_byte = size_t(k) * 2048 + v * 128 + i;
                m[at_byte] = f(abytes[at_byte], vec[32 * size_t(k % nd32) + (i & 31)]);
              }
        elementwise_addflat111d_crouton_u8(ot.data(), at.data(), vec.data(), nblocks, nd32, r.bias, r.s, r.lo, r.hi,
                                           height, width);
        for (size_t i = 0; i < o.size(); ++i)
          ASSERT_EQ(o[i], m[i]) << "byte " << i << " lo " << r.lo << " hi " << r.hi << " s " << r.s << " bias "
                                << r.bias << " height " << height << " width " << width << " nd32 " << nd32;
      }
}

}  // namespace
}  // namespace add_u8_lanes_test
}  // namespace kernels_test
