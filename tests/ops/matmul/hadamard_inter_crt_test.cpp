// Hadamard inter-block passes: the Part's butterflies, whole tensors against a
// scalar model for one to three passes, slices on threads giving the bytes of
// one slice, and parameters that would reach past the block table refused.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/matmul/hadamard_inter_crt.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace hadamard_inter_crt_test {
namespace {

using Blocks = std::vector<std::vector<uint16_t>>;

// Needed because the model works in 32 bits: two halves of up to 32767 each add to 65534, and the
// difference can reach -65535. The result sticks at the int16 limits instead of wrapping.
int32_t sat16(int32_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

// All passes over all groups, element by element.
void model(Blocks& b, int32_t stages, uint64_t s0, unsigned vectors, bool is_unsigned, uint16_t z) {
  // s is the distance, in blocks, between the four members of a butterfly. One turn covers two
  // stages, so t steps by 2 and s grows fourfold: 3 or 4 stages from s0 = 1 make two passes, at
  // strides 1 and 4.
  uint64_t s = s0;
  for (int32_t t = 0; t < stages; t += 2, s *= 4)
    for (uint64_t base = 0; base < b.size(); base += 4 * s)
      for (uint64_t j = base; j < base + s; ++j)
        for (unsigned e = 0; e < 64 * vectors; ++e) {
          // All four inputs are read before the first store, since the outputs land in the same
          // four blocks.
          int32_t x[4];
          for (unsigned k = 0; k < 4; ++k) {
            uint16_t q = b[j + k * s][e];
            // Only the first pass sees raw unsigned data; later ones read results that are already
            // signed. The subtraction wraps modulo 2^16: 0 less 32845 becomes 32691.
            if (is_unsigned && t == 0) q = static_cast<uint16_t>(q - z);
            x[k] = static_cast<int16_t>(q);
          }
          // The halved sum rounds up and the halved difference rounds down. For 4, 2, 0, 0 this
          // gives a = 7 >> 1 = 3, bb = 1, c = 0 and d = 0, hence 3, 1, 3, 1.
          const int32_t a = (x[0] + x[1] + 1) >> 1, bb = (x[0] - x[1]) >> 1;
          const int32_t c = (x[2] + x[3] + 1) >> 1, d = (x[2] - x[3]) >> 1;
          b[j][e] = static_cast<uint16_t>(sat16(a + c));
          b[j + s][e] = static_cast<uint16_t>(sat16(bb + d));
          b[j + 2 * s][e] = static_cast<uint16_t>(sat16(a - c));
          b[j + 3 * s][e] = static_cast<uint16_t>(sat16(bb - d));
        }
}

template <class T>
Blocks blocks_of(T const& t) {
  // Copies each 2048-byte block out as 1024 words, so the snapshot stays valid when a later call
  // changes the tensor in place.
  Blocks r(t.blocktab_len(), std::vector<uint16_t>(1024));
  for (unsigned i = 0; i < r.size(); ++i) std::memcpy(r[i].data(), *t.blocktab_at(i), 2048);
  return r;
}

template <class T>
void fill(T& t, uint32_t seed) {
  std::mt19937 rng(seed);
  for (unsigned i = 0; i < t.blocktab_len(); ++i) {
    auto* p = static_cast<uint16_t*>(*t.blocktab_at(i));
    for (unsigned e = 0; e < 1024; ++e) p[e] = static_cast<uint16_t>(rng());
  }
}

template <class T>
void set_block(T& t, unsigned i, Blocks const& b) {
  std::memcpy(*t.blocktab_at(i), b[i].data(), 2048);
}

// Word 0 is the stage count and word 1 the stride exponent: the first stride is 2^p1 / 32 blocks,
// so 5 gives 1 and 7 gives 4.
Int32Tensor& params(Tensors& ts, int32_t p0, int32_t p1) {
  auto& p = ts.make<Int32Tensor>({1, 1, 1, 2});
  int32_t w[2] = {p0, p1};
  std::memcpy(p.raw_data(), w, 8);
  return p;
}

// The passes work in place on out, which callers fill first; in is left as made and supplies the
// element type and the offset. oss packs the slice count in its low 16 bits and the slice index
// above them.
template <class TIn>
GraphStatus run(QInt16CroutonTensor& out, TIn const& in, Int32Tensor const& p, uint32_t oss = 1) {
  return fast_walsh_hadamard_transform_mixprec_inter_crt_self_slice_impl(out, in, p, p, trisk::OsS(oss));
}

TEST(HadamardSignatures, TheRegisteredRowsAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "matmul/hadamard_inter_crt.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_STREQ(rec->names + rec->impls[i].name_off, "q::hadamard_inter_crt");
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{"hadamard_inter_crt@Ch.CH.fi*2", "hadamard_inter_crt@Ch*2.fi*2"}));
}

TEST(HadamardPasses, FourBlocksOfFourTwoZeroZeroBecomeThreeOneThreeOne) {
  Tensors ts;
  auto& out = ts.make<QInt16CroutonTensor>({1, 8, 4, 128});  // four blocks along the depth
  auto& in = ts.make<QInt16CroutonTensor>({1, 8, 4, 128});
  const int16_t v[4] = {4, 2, 0, 0};
  for (unsigned i = 0; i < 4; ++i) {
    auto* p = static_cast<int16_t*>(*out.blocktab_at(i));
    for (unsigned e = 0; e < 1024; ++e) p[e] = v[i];
  }
  ASSERT_EQ(run(out, in, params(ts, 1, 5)), 0);  // P[0] = 1: one full pass; S0 = 1
  const int16_t want[4] = {3, 1, 3, 1};
  for (unsigned i = 0; i < 4; ++i) {
    auto const* p = static_cast<int16_t const*>(*out.blocktab_at(i));
    for (unsigned e = 0; e < 1024; ++e) ASSERT_EQ(p[e], want[i]) << i << " " << e;
  }
}

TEST(HadamardPasses, AnUnsignedInputAtItsOffsetEverywhereBecomesZeros) {
  Tensors ts;
  auto& out = ts.make<QInt16CroutonTensor>({1, 16, 16, 64});
  auto& in = ts.make<QUint16CroutonTensor>({1, 16, 16, 64}, 40000);
  for (unsigned i = 0; i < out.blocktab_len(); ++i) {
    auto* p = static_cast<uint16_t*>(*out.blocktab_at(i));
    for (unsigned e = 0; e < 1024; ++e) p[e] = 40000;
  }
  // Two passes: the offset comes off once.
  ASSERT_EQ(run(out, in, params(ts, 4, 5)), 0);
  for (unsigned i = 0; i < out.blocktab_len(); ++i) {
    auto const* p = static_cast<uint16_t const*>(*out.blocktab_at(i));
    for (unsigned e = 0; e < 1024; ++e) ASSERT_EQ(p[e], 0) << i << " " << e;
  }
}

// vectors is how many 64-element vectors at the start of each block the passes may change; 16 is a
// whole block. The comparison covers whole blocks, so a write beyond that count fails the test.
struct ModelCase {
  std::vector<uint32_t> dims;
  int32_t p0, p1;
  unsigned vectors;
};

TEST(HadamardPasses, OneToThreePassesAgreeWithTheScalarModel) {
  const std::vector<ModelCase> cases = {
      {{1, 8, 8, 64}, 1, 5, 16},    {{1, 16, 16, 64}, 2, 6, 16},  {{1, 16, 16, 64}, 4, 5, 16},
      {{2, 16, 16, 128}, 6, 5, 16}, {{1, 3, 16, 128}, 4, 5, 6},   {{4, 1, 16, 64}, 4, 5, 2},
      {{16, 1, 1, 64}, 3, 6, 1},    {{4, 1, 2, 128}, 2, 5, 1},    {{16, 1, 3, 32}, 4, 5, 2},
  };
  for (auto const& c : cases) {
    for (bool is_unsigned : {false, true}) {
      Tensors ts;
      auto& out = ts.make<QInt16CroutonTensor>(c.dims);
      fill(out, c.p0 * 100 + c.p1 + c.dims[1]);
      Blocks want = blocks_of(out);
      auto& p = params(ts, c.p0, c.p1);
      GraphStatus st;
      if (is_unsigned) {
        auto& in = ts.make<QUint16CroutonTensor>(c.dims, 32768 + 77);
        st = run(out, in, p);
      } else {
        auto& in = ts.make<QInt16CroutonTensor>(c.dims);
        st = run(out, in, p);
      }
      ASSERT_EQ(st, 0);
      const unsigned v = c.dims[1] == 1 && c.dims[2] == 1 ? 1 : c.vectors;
      model(want, c.p0, (uint64_t{1} << c.p1) / 32, v, is_unsigned, 32768 + 77);
      EXPECT_EQ(blocks_of(out), want) << c.dims[0] << "x" << c.dims[1] << "x" << c.dims[2] << " P " << c.p0;
    }
  }
}

// Slices run on threads at once: one pass splits the groups, several passes
// leave the work to slice 0. Either way the bytes are those of one slice.
TEST(HadamardSlices, OneTwoAndFourSlicesOnThreadsGiveTheOneSliceBytes) {
  // Strides are 4, 4, 1 and 2 blocks. Only {4, 5} needs two passes. The count 1 must run first,
  // because its result is the reference for 2 and 4.
  for (auto [p0, p1] : {std::pair{2, 7}, {1, 7}, {4, 5}, {2, 6}}) {
    Blocks one;
    for (unsigned ns : {1u, 2u, 4u}) {
      Tensors ts;
      auto& out = ts.make<QInt16CroutonTensor>({1, 16, 16, 64});  // 16 blocks
      auto& in = ts.make<QUint16CroutonTensor>({1, 16, 16, 64}, 1234);
      fill(out, 5);
      auto& p = params(ts, p0, p1);
      std::vector<std::thread> th;
      // Each thread writes its own element, so no lock is needed. The initial -7 is neither status
      // used here, so a slice that stored nothing is noticed.
      std::vector<GraphStatus> st(ns, -7);
      // k is captured by value because the loop changes it while threads run; the rest is captured
      // by reference and outlives the joins.
      for (unsigned k = 0; k < ns; ++k) th.emplace_back([&, k] { st[k] = run(out, in, p, ns | k << 16); });
      for (auto& t : th) t.join();
      for (unsigned k = 0; k < ns; ++k) ASSERT_EQ(st[k], 0);
      if (ns == 1)
        one = blocks_of(out);
      else
        EXPECT_EQ(blocks_of(out), one) << ns << " slices, P " << p0 << " " << p1;
    }
  }
}

TEST(HadamardPasses, ParametersReachingPastTheBlockTableAreRefusedBeforeAnyWrite) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& out = ts.make<QInt16CroutonTensor>({1, 16, 16, 64});  // 16 blocks
  auto& in = ts.make<QInt16CroutonTensor>({1, 16, 16, 64});
  fill(out, 9);
  const Blocks before = blocks_of(out);
  // Three passes need 64 blocks; a stride of 8 needs 32; exponents past the range.
  for (auto [p0, p1] : {std::pair{6, 5}, {1, 8}, {2, 41}, {2, -1}, {0x7FFFFFFF, 5}}) {
    // {2, 41} and {2, -1} sit just outside the exponent range 0 to 40, and the last pair puts the
    // stage count at INT32_MAX. The unchanged bytes show that the check comes before the first
    // pass, not between passes.
    EXPECT_EQ(run(out, in, params(ts, p0, p1)), -1) << p0 << " " << p1;
    EXPECT_EQ(blocks_of(out), before);
  }
  EXPECT_TRUE(cap.contains("do not tile the 16 blocks"));
  EXPECT_TRUE(cap.contains("stride exponent 41 is outside 0-40"));
  auto& short_p = ts.make<Int32Tensor>({1, 1, 1, 1});
  EXPECT_EQ(run(out, in, short_p), -1);
  EXPECT_TRUE(cap.contains("parameters hold 1 words, 2 are read"));
  // No stage, a stride below one entry, a slice past the count: nothing to do.
  for (auto [p0, p1, oss] : {std::tuple{0, 5, 1u}, {-3, 5, 1u}, {2, 4, 1u}, {2, 7, 2u | 5u << 16}}) {
    // These are successes, unlike the refusals above. Exponent 4 gives 16 / 32 = 0 as the stride,
    // which the scalar model could not step over, and the last entry is slice 5 of 2.
    EXPECT_EQ(run(out, in, params(ts, p0, p1), oss), 0);
    EXPECT_EQ(blocks_of(out), before);
  }
}

// Both rows from their computed signatures through the exported interface.
TEST(HadamardGraphs, BothRowsLoadAndRunAndBadParametersFail) {
  OpRunner runner;
  for (std::string itag : {"CH", "Ch"}) {
    OpTensor in = tensor_of(itag, {1, 16, 16, 64}, 3, itag == "CH" ? 100 : 0);
    // Holds zero stages, which would make any call succeed without work. The failure demanded
    // further down therefore shows that the second parameter operand is the one that counts.
    OpTensor unused = tensor("fi", {1, 1, 1, 2}, bytes_of(std::vector<int32_t>{0, 0}));
    unused.constant = true;
    OpTensor par = tensor("fi", {1, 1, 1, 2}, bytes_of(std::vector<int32_t>{2, 7}));
    par.constant = true;
    OpTensor out;
    out.tag = "Ch";
    out.dims = {1, 16, 16, 64};
    const std::string sig = itag == "CH" ? "hadamard_inter_crt@Ch.CH.fi*2" : "hadamard_inter_crt@Ch*2.fi*2";
    auto r = runner.run(sig, {in, unused, par}, out);
    EXPECT_EQ(r.load, 0) << sig;
    EXPECT_EQ(r.status, 0) << sig;
    // Exponent 9 gives a stride of 16, so one group would span 64 blocks where the tensor has 16.
    // The operator still loads; the refusal comes when it runs. Exponent 7 above fits exactly, 4
    // blocks times 4.
    par.elements = bytes_of(std::vector<int32_t>{2, 9});
    r = runner.run(sig, {in, unused, par}, out);
    EXPECT_EQ(r.load, 0) << sig;
    EXPECT_NE(r.status, 0) << sig;
  }
}

}  // namespace
}  // namespace hadamard_inter_crt_test
}  // namespace ops_int_test
