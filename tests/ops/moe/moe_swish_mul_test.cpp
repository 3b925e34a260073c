// The MoE swish and multiply: the active blocks of gathered tensors, their
// shares among 1 to 12 slices (one after the other and on threads at once),
// blocks past them untouched, the kernel arguments against direct kernel
// calls over the same blocks, the broadcast-flag refusal, the VTCM twins and
// the ops from their signatures.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "kernels/include/elementwise_kernels.h"
#include "kernels/include/quant_activation.h"
#include "ops/moe/moe_token_map.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace moe_swish_mul_test {
namespace {

using trisk::OsS;
using trisk::moe::active_blocks;

TEST(MoeActiveBlocks, WidthAndHeightLayouts) {
  // A block holds 2048 bytes, here 8 rows by 4 columns by 32 channels of 16-bit elements, so it
  // covers 32 positions. 33 positions need two columns of blocks, each three blocks deep for 96
  // channels: 2 * 3 = 6. With a width of 1 the blocks run down the height, 8 positions each, so 9
  // need two.
  EXPECT_EQ(active_blocks(8, 64, 96, 33), 6u);
  EXPECT_EQ(active_blocks(64, 1, 32, 9), 2u);
  EXPECT_EQ(active_blocks(8, 64, 96, 100000), 48u);  // limited to the tensor
  EXPECT_EQ(active_blocks(64, 1, 32, 100000), 8u);
  EXPECT_EQ(active_blocks(8, 64, 96, 0), 0u);
  EXPECT_EQ(active_blocks(8, 64, 96, -3), 0u);
  EXPECT_EQ(active_blocks(16, 8, 32, 1), 2u);  // every row of blocks of the first column
  EXPECT_EQ(active_blocks(8, 64, 96, INT32_MAX), 48u);
  // N = 6 over 4 slices: [0,1), [1,3), [3,4), [4,6).
  const uint32_t want[4][2] = {{0, 1}, {1, 3}, {3, 4}, {4, 6}};
  for (uint32_t i = 0; i < 4; ++i) {
    // The slice word carries the slice count in its low half and the slice index in its high half.
    // The bounds are i * 6 / 4 rounded down, 0, 1, 3, 4, 6, so one share ends where the next
    // starts.
    const trisk::moe::Share s = trisk::moe::slice_share(6, OsS(4 | i << 16));
    EXPECT_EQ(s.start, want[i][0]);
    EXPECT_EQ(s.end, want[i][1]);
  }
}

// The 64 coefficients in the order the op passes them, as listed for it.
TEST(MoeSwish, TheCoefficientTableInItsStatedOrder) {
  const int16_t want[64] = {
      -1125, -58,    -742,   -117,   -1192,  -250,   -1725,  -475,   -2424, -837,  -3266, -1392, -4178,
      -2214, -5006,  -3385,  -5405,  -4987,  -4952,  -7078,  -3158,  -9658, 262,   -12622, 4941, -15726,
      9594,  -18595, 12789,  -20788, 13087,  -21927, -36,    32766,  -390,  32746, -672,  32702, -1115,
      32613, -1760,  32453,  -2667,  32179,  -3894,  31735,  -5465,  31044, -7354, 30007, -9406, 28509,
      -11296, 26426, -12509, 23647,  -12443, 20101,  -10586, 15800,  -6953, 10858, -2101, 5494};
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(kMoeSwishTable[i], want[i]) << i;
  // 64 values of 16 bits fill exactly 128 bytes, so this alignment is what lets a single aligned
  // 128-byte vector load fetch the whole table.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(kMoeSwishTable) % 128, 0u);
}

TEST(MoeSwish, TheTableIsTheKernelsSigmoidTable) {
  // Fixture::want hands the kernel sarn_swish_sigmoid_table, so its expected blocks match the op's
  // coefficients only while the two tables are equal byte for byte.
  EXPECT_EQ(std::memcmp(kMoeSwishTable, sarn_swish_sigmoid_table, sizeof kMoeSwishTable), 0);
}

// Writes through the block table, since the blocks are reached by pointer and need not be
// adjacent. Each byte takes one draw, so equal seeds and shapes give equal contents, which
// shares_case relies on.
template <class T>
void randomize(T& t, std::mt19937& rng) {
  for (uint32_t i = 0; i < t.blocktab_len(); ++i) {
    auto* b = static_cast<uint8_t*>(*t.blocktab_at(i));
    for (unsigned k = 0; k < 2048; ++k) b[k] = static_cast<uint8_t>(rng());
  }
}
// Snapshots whole blocks in table order, padding included, so a stray write to a padding row also
// shows up in a comparison.
template <class T>
std::vector<std::vector<uint8_t>> blocks_of(T& t) {
  std::vector<std::vector<uint8_t>> v;
  for (uint32_t i = 0; i < t.blocktab_len(); ++i) {
    auto* b = static_cast<uint8_t*>(*t.blocktab_at(i));
    v.emplace_back(b, b + 2048);
  }
  return v;
}
template <class T>
void copy_blocks(T& dst, T& src) {
  for (uint32_t i = 0; i < src.blocktab_len(); ++i) std::memcpy(*dst.blocktab_at(i), *src.blocktab_at(i), 2048);
}
Int32Tensor& record(Tensors& ts, std::vector<int32_t> const& w) {
  Int32Tensor& t = ts.make<Int32Tensor>({1, 1, 1, static_cast<uint32_t>(w.size())});
  std::memcpy(t.raw_data(), w.data(), 4 * w.size());
  return t;
}
PlainFloatTensor& scalar(Tensors& ts, float v) {
  PlainFloatTensor& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(t.raw_data()) = v;
  return t;
}

// Swish record words: z, m_in, s_in as words 2, 0, 1; bias, m_out, o as 4, 3, 5.
const std::vector<int32_t> kSwishWords = {0x4000, 3, 32768, 0x2000, 1000, 40000};
// Multiply record: flags in word 0's high half; M, the two weight halves, kc, off.
const std::vector<int32_t> kMulWords = {0, 0, 0x6000, int32_t(0x00300020), -12, 1000};

enum class Kind { swish, mul };

// One op case: the inputs, the op's output, and a second output for the direct kernel call. T is
// the plain or the VTCM tensor type; the tensors live in ts and so last as long as the fixture.
template <class T>
struct Fixture {
  Tensors ts;
  Kind kind;
  std::vector<uint32_t> dims;
  // The op writes out and want() writes ref, so computing the expectation never disturbs the
  // result under test. Only the multiply reads b.
  T *out, *a, *b, *ref;
  Int32Tensor* params;
  std::vector<std::vector<uint8_t>> before;

  Fixture(Kind k, std::vector<uint32_t> d, std::vector<int32_t> const& words, uint32_t seed) : kind(k), dims(d) {
    std::mt19937 rng(seed);
    out = &ts.make<T>(d);
    a = &ts.make<T>(d);
    b = &ts.make<T>(d);
    ref = &ts.make<T>(d);
    randomize(*out, rng);
    randomize(*a, rng);
    randomize(*b, rng);
    // Taken after the random fill and before any run, this is the reference for every block that
    // an op must leave alone.
    before = blocks_of(*out);
    params = &record(ts, words);
  }
  GraphStatus run(float count, OsS oss) { return run(scalar(ts, count), oss); }
  // Slices on threads share one count tensor: making tensors is not thread-safe.
  GraphStatus run(PlainFloatTensor const& count, OsS oss) {
    if (kind == Kind::swish) return MoeSwish_16_impl(*out, *a, *params, count, oss);
    return MoeMul_16_impl(*out, *a, *b, *params, count, oss);
  }
  // The first n blocks by the kernel itself, the rest as they were.
  std::vector<std::vector<uint8_t>> want(uint32_t n) {
    copy_blocks(*ref, *out);
    // Starting from the snapshot and not from the current output makes want() give the same answer
    // before and after run(); the refusal test calls it afterwards.
    for (uint32_t i = 0; i < ref->blocktab_len(); ++i) std::memcpy(*ref->blocktab_at(i), before[i].data(), 2048);
    auto const* w = static_cast<int32_t const*>(params->raw_data());
    if (n == 0) return blocks_of(*ref);
    if (kind == Kind::swish) {
      // The kernel gets 8 here whatever the tensor's height, while the multiply below derives its
      // last count from the real number of rows.
      swish_u16_crouton(reinterpret_cast<uint16_t* const*>(ref->blocktab_ptr()),
                        reinterpret_cast<uint16_t const* const*>(a->blocktab_ptr()), sarn_swish_sigmoid_table,
                        int32_t(n), 8, /*z*/ w[2], /*m_in*/ w[0], /*s_in*/ w[1], /*bias*/ w[4], /*m_out*/ w[3],
                        /*o*/ w[5]);
    } else {
      // The packed weight word is split and each half doubled to fill 32 bits: 0x00300020 gives
      // 0x00200020 and 0x00300030.
      const uint32_t lo = uint32_t(w[3]) & 0xFFFF, hi = uint32_t(w[3]) >> 16;
      // Heights above 8 still have 8 rows in a block. The case of height 4 passes 2 * 4 = 8 to the
      // kernel instead of 16.
      const int32_t rows = int32_t(dims[1] < 8 ? dims[1] : 8);
      elementwise_mul_crouton_u16(ref->blocktab_ptr(), a->blocktab_ptr(), b->blocktab_ptr(), int32_t(n), w[2],
                                  lo | lo << 16, hi | hi << 16, w[4], w[5], 2 * rows, 0);
    }
    return blocks_of(*ref);
  }
};

// Runs the slices in turn and then on threads, and holds both to one direct kernel call over the
// first N blocks.
template <class T>
void shares_case(Kind kind) {
  struct {
    std::vector<uint32_t> dims;
    float count;
  } cases[] = {{{1, 8, 64, 96}, 33}, {{1, 64, 1, 32}, 9}, {{1, 8, 16, 64}, 1e6f}, {{1, 4, 16, 32}, 40}};
  for (auto const& c : cases) {
    // N comes from the helper that the first test pins to literal values: 6 for the first case and
    // 2 for the second. The count of 1e6 in the third is cut down to the tensor.
    const uint32_t N = active_blocks(c.dims[1], c.dims[2], c.dims[3], int32_t(c.count));
    for (uint32_t n : {1u, 2u, 3u, 4u, 10u, 12u}) {
      Fixture<T> seq(kind, c.dims, kind == Kind::swish ? kSwishWords : kMulWords, n);
      const auto want = seq.want(N);
      for (uint32_t i = 0; i < n; ++i) {
        // Taken anew before each slice, so a slice that writes a neighbour's block is caught even
        // if the value it writes there is the right one.
        const auto prev = blocks_of(*seq.out);
        ASSERT_EQ(seq.run(c.count, OsS(n | i << 16)), 0);
        const trisk::moe::Share s = trisk::moe::slice_share(N, OsS(n | i << 16));
        const auto now = blocks_of(*seq.out);
        for (uint32_t k = 0; k < now.size(); ++k) {
          const bool mine = !s.empty() && k >= s.start && k < s.end;
          EXPECT_EQ(now[k], mine ? want[k] : prev[k]) << "block " << k << " slice " << i << " of " << n;
        }
      }
      EXPECT_EQ(blocks_of(*seq.out), want);
      // The seed is n again, so par starts from the same bytes as seq and the expectation computed
      // from seq holds for it too.
      Fixture<T> par(kind, c.dims, kind == Kind::swish ? kSwishWords : kMulWords, n);
      std::vector<std::thread> th;
      PlainFloatTensor const& count = scalar(par.ts, c.count);
      // i is captured by value because the loop changes it while threads run; what is captured by
      // reference outlives the join below.
      for (uint32_t i = 0; i < n; ++i) th.emplace_back([&, i] { EXPECT_EQ(par.run(count, OsS(n | i << 16)), 0); });
      for (auto& t : th) t.join();
      EXPECT_EQ(blocks_of(*par.out), want) << n << " on threads";
    }
  }
  // Counts 0 and -3: nothing written.
  for (float cnt : {0.0f, -3.0f}) {
    Fixture<T> f(kind, {1, 8, 64, 96}, kind == Kind::swish ? kSwishWords : kMulWords, 3);
    ASSERT_EQ(f.run(cnt, OsS(1)), 0);
    EXPECT_EQ(blocks_of(*f.out), f.before);
  }
}

TEST(MoeSwish, ActiveBlocksInSlices) { shares_case<QUint16CroutonTensor>(Kind::swish); }
TEST(MoeSwish, TheVtcmTwin) { shares_case<QUint16CroutonTensor_TCM>(Kind::swish); }
TEST(MoeMul, ActiveBlocksInSlices) { shares_case<QUint16CroutonTensor>(Kind::mul); }
TEST(MoeMul, TheVtcmTwin) { shares_case<QUint16CroutonTensor_TCM>(Kind::mul); }

TEST(MoeMul, BroadcastFlagsAndShortRecordsAreRefused) {
  zp_test::LogCapture log;
  // The broadcast flags are the two low bits of word 0's high half: each alone, then both. The
  // message shows them shifted down, so 0x00020000 reads as 2.
  for (uint32_t w0 : {0x00010000u, 0x00020000u, 0x00030000u}) {
    std::vector<int32_t> words = kMulWords;
    words[0] = int32_t(w0);
    Fixture<QUint16CroutonTensor> f(Kind::mul, {1, 8, 64, 96}, words, 1);
    // Without this, a message from an earlier round could satisfy the check of a later one.
    log.clear();
    EXPECT_EQ(f.run(33, OsS(1)), 255);
    EXPECT_TRUE(log.contains("moe_mul.cpp:69::ERROR:MoeMul_16: unexpected broadcast flags=0x" +
                             std::string(w0 == 0x10000 ? "1" : w0 == 0x20000 ? "2" : "3")));
    EXPECT_EQ(blocks_of(*f.out), f.before);
  }
  // Other flag bits do not broadcast.
  std::vector<int32_t> words = kMulWords;
  words[0] = 0x00040000;
  Fixture<QUint16CroutonTensor> ok(Kind::mul, {1, 8, 64, 96}, words, 2);
  EXPECT_EQ(ok.run(33, OsS(1)), 0);
  EXPECT_EQ(blocks_of(*ok.out), ok.want(6));
  for (Kind k : {Kind::mul, Kind::swish}) {
    // Both ops take values up to word 5, so a record of three words must be refused with 255 and
    // the output left as it was.
    Fixture<QUint16CroutonTensor> s(k, {1, 8, 64, 96}, {0, 0, 0}, 4);
    EXPECT_EQ(s.run(33, OsS(1)), 255);
    EXPECT_EQ(blocks_of(*s.out), s.before);
  }
}

TEST(MoeSwishMul, ThroughTheInterface) {
  OpRunner runner;
  // 8 by 8 positions make two blocks, and the count of 100 passed below exceeds the 64 positions,
  // so the whole tensor is active.
  const std::vector<uint32_t> dims = {1, 8, 8, 32};
  std::mt19937 rng(11);
  std::vector<uint16_t> act(8 * 8 * 32);
  for (auto& v : act) v = static_cast<uint16_t>(rng());
  OpTensor x{"cH", dims, 0, 1.0f, bytes_of(act)};
  x.constant = true;
  auto konst_f = [](float v) {
    OpTensor t{"ff", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<float>{v})};
    t.constant = true;
    return t;
  };
  auto rec = [](std::vector<int32_t> const& w) {
    OpTensor t{"fi", {1, 1, 1, uint32_t(w.size())}, 0, 1.0f, bytes_of(w)};
    t.constant = true;
    return t;
  };
  // The expected blocks by direct calls over the same elements.
  Tensors ts;
  QUint16CroutonTensor& in = ts.make<QUint16CroutonTensor>(dims);
  QUint16CroutonTensor& sw = ts.make<QUint16CroutonTensor>(dims);
  QUint16CroutonTensor& mu = ts.make<QUint16CroutonTensor>(dims);
  // Places the flat values by coordinate, since the tensor's own storage order is by blocks: h =
  // 1, w = 2, d = 3 takes act[(8 + 2) * 32 + 3], element 323.
  for (uint32_t h = 0; h < 8; ++h)
    for (uint32_t w = 0; w < 8; ++w)
      for (uint32_t d = 0; d < 32; ++d) at(in, 0, h, w, d) = act[(h * 8 + w) * 32 + d];
  ASSERT_EQ(MoeSwish_16_impl(sw, in, record(ts, kSwishWords), scalar(ts, 100), OsS(1)), 0);
  ASSERT_EQ(MoeMul_16_impl(mu, in, in, record(ts, kMulWords), scalar(ts, 100), OsS(1)), 0);
  // Reads back in the same flat order, so the bytes can be compared with the runner's elements,
  // whatever the layout.
  auto elements = [&](QUint16CroutonTensor& t) {
    std::vector<uint16_t> v;
    for (uint32_t h = 0; h < 8; ++h)
      for (uint32_t w = 0; w < 8; ++w)
        for (uint32_t d = 0; d < 32; ++d) v.push_back(at(t, 0, h, w, d));
    return bytes_of(v);
  };
  for (std::string tag : {"cH", "CH"}) {
    OpTensor xi = x;
    xi.tag = tag;
    OpTensor out{tag, dims, 0, 1.0f, {}};
    const std::string sfx = tag == "CH" ? ".tcm" : "";
    // The signature lists the output first: *2 covers the output and the activation, fi is the
    // record and t the count. The multiply has one more activation, hence *3. The CH tag goes with
    // the .tcm name.
    OpRunner::Result r = runner.run("MoeSwish_16.qu16" + sfx + "@" + tag + "*2.fi.t", {xi, rec(kSwishWords), konst_f(100)}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, elements(sw)) << tag;
    r = runner.run("MoeMul_16.qu16" + sfx + "@" + tag + "*3.fi.t", {xi, xi, rec(kMulWords), konst_f(100)}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, elements(mu)) << tag;
    std::vector<int32_t> flagged = kMulWords;
    flagged[0] = 0x00010000;
    r = runner.run("MoeMul_16.qu16" + sfx + "@" + tag + "*3.fi.t", {xi, xi, rec(flagged), konst_f(100)}, out);
    // The interface reports the op's 255 as a failed execution.
    EXPECT_EQ(r.status, -1) << tag;
  }
}

}  // namespace
}  // namespace moe_swish_mul_test
}  // namespace ops_int_test
