// The float16 top-k stages from their signatures through the exported
// interface: one row into a result buffer, two buffers into one, the slice
// of the final results, and the reverse test op; the chain of two rows and
// their merge against the heap top-k; refusals called directly.
#include "ops/reduce/topk_bitonic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/include/float16.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/reduce/topk_models.h"

namespace ops_int_test {
namespace topk_bitonic_test {
namespace {

using namespace topk_test;
using topk_test::out_of;  // hides the same helper of op_operands.h in a unity batch

uint16_t half(double v) { return Float16(static_cast<float>(v)).bits(); }

OpTensor halves(std::string tag, std::vector<uint32_t> dims, std::vector<uint16_t> const& v) {
  return list_of(std::move(tag), std::move(dims), v);
}

OpTensor k_param(float k) {
  OpTensor t;
  t.tag = "ff";
  t.dims = {1, 1, 1, 1};
  t.elements = bytes_of(std::vector<float>{k});
  t.constant = true;
  return t;
}

struct Key {
  uint16_t value, pos;
};

// The best n keys, greatest first: value, then position (values of the
// tests are finite and never zero, so equal values are bitwise equal).
std::vector<Key> best(std::vector<Key> keys, unsigned n) {
  std::stable_sort(keys.begin(), keys.end(), [](Key a, Key b) {
    const float fa = Float16::from_bits(a.value), fb = Float16::from_bits(b.value);
    return fa > fb || (fa == fb && a.pos > b.pos);
  });
  keys.resize(n);
  return keys;
}

std::vector<uint16_t> halfwords(std::vector<uint8_t> const& b) {
  std::vector<uint16_t> r(b.size() / 2);
  if (!r.empty()) std::memcpy(r.data(), b.data(), r.size() * 2);
  return r;
}

// Planes 0 and 2 of a stored buffer of plane size M: the first n keys.
std::vector<Key> results(std::vector<uint8_t> const& buffer, unsigned M, unsigned n) {
  const auto h = halfwords(buffer);
  std::vector<Key> r;
  for (unsigned i = 0; i < n && 2 * M + i < h.size(); ++i) r.push_back({h[i], h[2 * M + i]});
  return r;
}

bool operator==(Key a, Key b) { return a.value == b.value && a.pos == b.pos; }
std::ostream& operator<<(std::ostream& o, Key k) { return o << std::hex << k.value << "@" << std::dec << k.pos; }

std::vector<uint16_t> tied(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const double f[4] = {-1.5, 0.5, 1.0, 2.0};
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = half(f[rng() % 4]);
  return v;
}

TEST(TopKBitonic, OneRowGivesTheBestKpGreatestFirstWithFillBehind) {
  OpRunner runner;
  for (std::string tag : {"fe", "Fe"}) {
    const std::string sig = "topk_bitonic_mk@" + tag + "*2." + (tag == "fe" ? "fH" : "FH") + ".t";
    // Equal values at positions 5 and 9: 9 first.
    std::vector<uint16_t> v(12, half(1.0)), p(12);
    for (unsigned i = 0; i < 12; ++i) p[i] = static_cast<uint16_t>(i);
    v[5] = v[9] = half(3.0);
    // k = 40: kp 64; a working area of 128 in planes of 256.
    auto r = runner.run(
        sig, {halves(tag, {1, 1, 1, 12}, v), halves(tag == "fe" ? "fH" : "FH", {1, 1, 1, 12}, p), k_param(40.7f)},
        out_of(tag, {6, 2, 1, 128}));
    ASSERT_EQ(r.status, 0) << sig;
    const auto got = results(r.elements, 256, 64);
    EXPECT_EQ(got[0], (Key{half(3.0), 9})) << sig;
    EXPECT_EQ(got[1], (Key{half(3.0), 5})) << sig;
    EXPECT_EQ(got[2], (Key{half(1.0), 11})) << sig;
    // The 52 entries after the row's 12: -65504 at position 0.
    for (unsigned i = 12; i < 64; ++i) EXPECT_EQ(got[i], (Key{0xFBFF, 0})) << sig << " entry " << i;
  }
}

TEST(TopKBitonic, TwoRowsAndTheirMergeEqualTheHeapTopK) {
  OpRunner runner;
  for (unsigned k : {33u, 64u, 100u, 256u}) {
    unsigned kp = 64;
    while (kp < k) kp <<= 1;
    const unsigned N = 2 * kp, M = (N + 255) / 256 * 256;
    // A row of 2N, half each into a working area of N, positions of the row.
    const auto v = tied(2 * N, k);
    std::vector<uint16_t> p0(N), p1(N);
    for (unsigned i = 0; i < N; ++i) p0[i] = static_cast<uint16_t>(i), p1[i] = static_cast<uint16_t>(N + i);
    const std::vector<OpTensor> ins = {halves("fe", {1, 1, 1, N}, std::vector<uint16_t>(v.begin(), v.begin() + N)),
                                       halves("fH", {1, 1, 1, N}, p0),
                                       halves("fe", {1, 1, 1, N}, std::vector<uint16_t>(v.begin() + N, v.end())),
                                       halves("fH", {1, 1, 1, N}, p1), k_param(float(k))};
    const OpTensor buffer = out_of("fe", {6, 1, M / N, N});
    const std::vector<ChainOp> ops = {{"topk_bitonic_mk@fe*2.fH.t", {0, 1, 4}, buffer},
                                      {"topk_bitonic_mk@fe*2.fH.t", {2, 3, 4}, buffer},
                                      {"bitonic_topk_2k_to_k@fe*3.t", {output_of(0), output_of(1), 4}, buffer}};
    auto r = runner.run_chain(ins, ops);
    ASSERT_EQ(r.load, 0) << k;
    EXPECT_EQ(r.status, 0) << k;
    // The heap reference over the whole row, kp results.
    const OpTensor whole = halves("fe", {1, 1, 1, 2 * N}, v);
    const std::vector<OpTensor> houts = {out_of("fe", {1, 1, 1, kp}), out_of("fi", {1, 1, 1, kp})};
    const auto hv = halfwords(runner.run("TopK@t.fi.t.fi", {whole, int_scalar(int32_t(kp))}, houts, 0).elements);
    const auto hi = words(runner.run("TopK@t.fi.t.fi", {whole, int_scalar(int32_t(kp))}, houts, 1).elements);
    std::vector<Key> want;
    for (unsigned i = 0; i < kp; ++i) want.push_back({hv[i], static_cast<uint16_t>(hi[i])});
    EXPECT_EQ(results(r.elements, M, kp), want) << "k " << k;
  }
}

// Rows of many lengths and block sizes, full of ties (and ascending, the
// order that moves every key), against the sorted keys; working areas of
// one block and of many, with an unpaired last block.
TEST(TopKBitonic, OneRowEqualsTheSortedKeysForEveryBlockSize) {
  OpRunner runner;
  struct Case {
    float k;
    unsigned N, L;
    bool ascending;
  } cases[] = {{33, 64, 64, false},    {64, 192, 150, false}, {65, 384, 384, false}, {100, 640, 600, false},
               {256, 256, 256, false}, {300, 1536, 1500, false}, {1000, 4096, 4096, true},
               {1000, 3072, 3000, false}, {64, 4096, 4096, true}};
  uint32_t seed = 90;
  for (auto const& c : cases) {
    unsigned kp = 64;
    while (kp < c.k) kp <<= 1;
    std::vector<uint16_t> v = tied(c.L, seed++), p(c.L);
    for (unsigned i = 0; i < c.L; ++i) {
      p[i] = static_cast<uint16_t>(i * 7 % 65536);
      if (c.ascending) v[i] = half(-1000.0 + i * 0.5);
    }
    // Planes of whole rows of N holding N rounded up to 256.
    const unsigned rows = ((c.N + 255) / 256 * 256 + c.N - 1) / c.N, M = rows * c.N;
    auto r = runner.run("topk_bitonic_mk@fe*2.fH.t", {halves("fe", {1, 1, 1, c.L}, v), halves("fH", {1, 1, 1, c.L}, p),
                                                      k_param(c.k)},
                        out_of("fe", {6, 1, rows, c.N}));
    ASSERT_EQ(r.status, 0) << c.k << " " << c.N;
    std::vector<Key> all;
    for (unsigned i = 0; i < c.N; ++i) all.push_back(i < c.L ? Key{v[i], p[i]} : Key{0xFBFF, 0});
    EXPECT_EQ(results(r.elements, M, kp), best(all, kp)) << c.k << " " << c.N;
  }
}

// A NaN is never greater than a value: NaNs of either sign come after the
// row's values and the working fill, their bits kept; -0 and +0 both come
// after 1.0 and before -1.0.
TEST(TopKBitonic, NaNsComeLastWithTheirBits) {
  OpRunner runner;
  std::vector<uint16_t> v = {0x7E00, half(1.0), 0xFE01, 0x8000, half(-1.0), 0x0000, 0x7C01, half(2.0)};
  std::vector<uint16_t> p = {0, 1, 2, 3, 4, 5, 6, 7};
  auto r = runner.run("topk_bitonic_mk@fe*2.fH.t", {halves("fe", {1, 1, 1, 8}, v), halves("fH", {1, 1, 1, 8}, p),
                                                    k_param(64)},
                      out_of("fe", {6, 4, 1, 64}));
  ASSERT_EQ(r.status, 0);
  const auto got = results(r.elements, 256, 64);
  EXPECT_EQ(got[0], (Key{half(2.0), 7}));
  EXPECT_EQ(got[1], (Key{half(1.0), 1}));
  EXPECT_EQ(got[2].value & 0x7FFF, 0);
  EXPECT_EQ(got[3].value & 0x7FFF, 0);
  EXPECT_EQ(got[4], (Key{half(-1.0), 4}));
  for (unsigned i = 5; i < 61; ++i) EXPECT_EQ(got[i], (Key{0xFBFF, 0})) << i;
  std::vector<Key> nans(got.begin() + 61, got.end());
  std::sort(nans.begin(), nans.end(), [](Key a, Key b) { return a.pos < b.pos; });
  EXPECT_EQ(nans, (std::vector<Key>{{0x7E00, 0}, {0xFE01, 2}, {0x7C01, 6}}));
}

TEST(TopKBitonic, TwoBuffersGiveTheBestKpOfBoth) {
  OpRunner runner;
  // Buffers of planes of 256: planes 0 and 2 hold 64 keys each.
  auto buffer = [](std::vector<uint16_t> const& v, std::vector<uint16_t> const& p) {
    std::vector<uint16_t> b(6 * 256, 0x1234);
    std::copy(v.begin(), v.end(), b.begin());
    std::copy(p.begin(), p.end(), b.begin() + 512);
    return halves("fe", {6, 1, 1, 256}, b);
  };
  const auto va = tied(64, 1), vb = tied(64, 2);
  std::vector<uint16_t> pa(64), pb(64);
  for (unsigned i = 0; i < 64; ++i) pa[i] = static_cast<uint16_t>(3 * i), pb[i] = static_cast<uint16_t>(3 * i + 1);
  std::vector<Key> all;
  for (unsigned i = 0; i < 64; ++i) all.push_back({va[i], pa[i]}), all.push_back({vb[i], pb[i]});
  for (std::string tag : {"fe", "Fe"}) {
    OpTensor a = buffer(va, pa), b = buffer(vb, pb);
    a.tag = b.tag = tag;
    auto r = runner.run("bitonic_topk_2k_to_k@" + tag + "*3.t", {a, b, k_param(64)}, out_of(tag, {6, 1, 1, 256}));
    ASSERT_EQ(r.status, 0) << tag;
    EXPECT_EQ(results(r.elements, 256, 64), best(all, 64)) << tag;
  }
}

TEST(TopKBitonic, TheSliceWidensUnsignedPositions) {
  OpRunner runner;
  std::vector<uint16_t> b(6 * 128, 0);
  for (unsigned i = 0; i < 70; ++i) b[i] = half(i * 0.5), b[256 + i] = static_cast<uint16_t>(40000 + i);
  // Every derived text (values, positions, buffer).
  for (std::string mix : {"fe.fi.fe", "Fe.Fi.Fe", "fe.fi.Fe", "fe.Fi.fe", "fe.Fi.Fe", "Fe.fi.fe", "Fe.fi.Fe", "Fe.Fi.fe"}) {
    const std::string sig = "topk_bitonic_mk_slice_int32@" + mix + ".t";
    const std::string tag = mix.substr(0, 2);
    const std::vector<OpTensor> outs = {out_of(tag, {1, 1, 1, 70}), out_of(mix.substr(3, 2), {1, 1, 1, 70})};
    const std::vector<OpTensor> ins = {halves(mix.substr(6, 2), {6, 1, 1, 128}, b), k_param(70)};
    auto v = runner.run(sig, ins, outs, 0);
    auto p = runner.run(sig, ins, outs, 1);
    ASSERT_EQ(v.status, 0) << sig;
    EXPECT_EQ(halfwords(v.elements), std::vector<uint16_t>(b.begin(), b.begin() + 70)) << sig;
    std::vector<int32_t> want(70);
    for (unsigned i = 0; i < 70; ++i) want[i] = static_cast<int32_t>(40000 + i);
    EXPECT_EQ(words(p.elements), want) << sig;
  }
}

TEST(TopKBitonic, TheReverseTestOpReversesWholeVectorsOnly) {
  OpRunner runner;
  std::vector<uint16_t> v(80);
  for (unsigned i = 0; i < 80; ++i) v[i] = static_cast<uint16_t>(i + 1);
  auto r = runner.run("copy_and_reverse_oddkval_test@fe*2.fi", {halves("fe", {1, 1, 1, 80}, v), int_scalar(70)},
                      out_of("fe", {1, 1, 1, 70}));
  ASSERT_EQ(r.status, 0);
  std::vector<uint16_t> want(70);
  for (unsigned i = 0; i < 64; ++i) want[i] = static_cast<uint16_t>(64 - i);
  for (unsigned i = 64; i < 70; ++i) want[i] = static_cast<uint16_t>(i + 1);
  EXPECT_EQ(halfwords(r.elements), want);
}

// ---- refusals ----

using F16 = PlainFloat16Tensor;
using U16 = QuantUint16Tensor;

TEST(TopKBitonic, KOf32AndLessAndAreasOutsideTheBlocksAreRefusedUntouched) {
  Tensors ts;
  F16& vals = ts.make<F16>({1, 1, 1, 20});
  U16& pos = ts.make<U16>({1, 1, 1, 20});
  std::memset(vals.raw_data(), 0x3C, vals.total_storage_bytes());
  std::memset(pos.raw_data(), 1, pos.total_storage_bytes());
  struct Case {
    float k;
    std::vector<uint32_t> out;
  } cases[] = {
      {32, {6, 1, 1, 256}},   // kp below 64: the result planes would stay unwritten
      {1, {6, 1, 1, 256}},    // likewise
      {-3, {6, 1, 1, 256}},   //
      {64, {6, 1, 1, 96}},    // a working area of 96: not whole blocks of 64
      {64, {5, 1, 1, 256}},   // five planes
      {64, {6, 1, 1, 128}},   // planes of 128 for a working area of 128
      {200, {6, 1, 1, 128}},  // kp 256 over a working area of 128
  };
  for (auto const& c : cases) {
    Tensors o;
    F16& out = o.make<F16>(c.out);
    F16& k = o.make<F16>({1, 1, 1, 1});
    *static_cast<uint16_t*>(k.raw_data()) = half(c.k);
    EXPECT_EQ((bitonic_topk_mk<F16, F16, U16>(out, vals, pos, k)), -1) << c.k << " " << c.out[0] << "x" << c.out[3];
    EXPECT_TRUE(untouched(out)) << c.k;
    EXPECT_EQ((bitonic_topk_2k_to_k<F16, F16>(out, out, out, k)), -1) << c.k;
    EXPECT_TRUE(untouched(out)) << c.k;
  }
  // A row longer than the working area.
  F16& out = ts.make<F16>({6, 4, 1, 64});
  F16& k = ts.make<F16>({1, 1, 1, 1});
  *static_cast<uint16_t*>(k.raw_data()) = half(64);
  F16& longer = ts.make<F16>({1, 1, 1, 65});
  EXPECT_EQ((bitonic_topk_mk<F16, F16, U16>(out, longer, pos, k)), -1);
  EXPECT_TRUE(untouched(out));
  // The slice of more results than the outputs or the buffer hold.
  F16& sv = ts.make<F16>({1, 1, 1, 60});
  Int32Tensor& sp = ts.make<Int32Tensor>({1, 1, 1, 60});
  *static_cast<uint16_t*>(k.raw_data()) = half(61);
  EXPECT_EQ((bitonic_topk_mk_slice_int32<F16, Int32Tensor, F16>(sv, sp, out, k)), -1);
  EXPECT_TRUE(untouched(sv) && untouched(sp));
}

}  // namespace
}  // namespace topk_bitonic_test
}  // namespace ops_int_test
