// The index, count and parameter words of the gathers and scatters, through
// loaded one-op graphs: Gather's seven parameter words and its indices (in
// DDR and in VTCM, where the gather unit's paths run), GatherNd's tuples,
// batch and rank words (reference and row copies), GatherElements' and
// ScatterElements' indices, axis and reduction words, the keyed lookup's
// keys and lookups, and OneHot's indices, depth and axis words (reference
// and the vector form's scatter stores in VTCM). Each word is a boundary value (0, 1, 2^31, 2^32 - 1, as
// low or high word), a neighbour of a sensible value or a random word, over
// random small shapes. Every run ends in a status; the sanitizer build checks
// that nothing is read or written outside the tensors, and the memory bound
// and time limit hold for each input.
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/graph_registry.h"
#include "tests/ops/common/fuzz_words.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace index_words_fuzz_test {
namespace {

OpTensor int_words(std::vector<int32_t> const& v, std::vector<uint32_t> dims) {
  OpTensor t;
  t.tag = "fi";
  t.dims = std::move(dims);
  t.elements.resize(v.size() * 4);
  if (!v.empty()) std::memcpy(t.elements.data(), v.data(), t.elements.size());
  t.constant = true;
  return t;
}
OpTensor word(int32_t v) { return int_words({v}, {1, 1, 1, 1}); }

uint32_t count_of(std::vector<uint32_t> const& d) {
  uint32_t n = 1;
  for (uint32_t x : d) n *= x;
  return n;
}

struct Fuzz {
  std::mt19937& rng;
  uint32_t small(uint32_t n) { return 1 + rng() % n; }
  // A sensible value now and then replaced by a boundary word, a neighbour
  // or a random word.
  int32_t w(int32_t sensible) { return rng() % 3 == 0 ? fuzz_word(rng, sensible) : sensible; }
  std::vector<uint32_t> dims(uint32_t n) { return {small(2), small(n), small(n), small(n)}; }
  // n index words, sensible ones below `bound`.
  std::vector<int32_t> indices(uint32_t n, uint32_t bound) {
    std::vector<int32_t> v(n);
    for (int32_t& x : v) x = w(static_cast<int32_t>(rng() % std::max(bound, 1u)));
    return v;
  }
};

TEST(IndexWordsFuzz, GathersAndScattersEndInAStatusAndStayInside) {
  zp_test::LogCapture quiet;
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x16D3, 320);
  std::mt19937 rng(plan.seed);
  Fuzz f{rng};
  OpRunner runner;
  constexpr unsigned kCases = 8;
  unsigned ran[kCases] = {}, refused[kCases] = {};
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << plan.seed << ", iteration " << it);
    // The runner keeps each graph it ran until it goes.
    trisk::graph_registry_delete_all();
    zp_test::FuzzInputScope bound("the op", it);
    const unsigned c = it % kCases;
    OpRunner::Result r;
    switch (c) {
      case 0: {
        // Gather: O slabs of E slices of S bytes; N indices per slab.
        const bool tcm = rng() % 2 == 0;
        const uint32_t O = f.small(3), E = f.small(6), N = f.small(70);
        const uint32_t S = rng() % 2 ? f.small(4) : 8u << (rng() % 5);  // 8 .. 128 bytes: the vector paths
        OpTensor in = tensor_of(tcm ? "FB" : "fB", {1, O, E, S}, uint32_t(rng()));
        const std::vector<int32_t> p = {f.w(int32_t(N)), f.w(int32_t(S)), f.w(int32_t(O)), f.w(int32_t(E * S)), 0,
                                        f.w(int32_t(rng() % 2)), f.w(int32_t(S == 1))};
        r = runner.run(tcm ? "Gather@FB*2.fi*3" : "Gather@fB*2.fi*3",
                       {in, word(1), int_words(f.indices(N, E), {1, 1, 1, N}), int_words(p, {1, 1, 1, 7})},
                       out_of(tcm ? "FB" : "fB", {1, O, N, S}));
        break;
      }
      case 1:
      case 2: {
        // GatherNd: tuples of `depth` coordinates over the leading axes.
        const std::vector<uint32_t> d = f.dims(4);
        const uint32_t n = f.small(4), depth = f.small(3);
        std::vector<int32_t> tuples;
        for (uint32_t k = 0; k < n; ++k)
          for (uint32_t j = 0; j < depth; ++j) tuples.push_back(f.w(int32_t(rng() % d[j])));
        uint32_t rest = 1;
        for (uint32_t a = depth; a < 4; ++a) rest *= d[a];
        const std::vector<uint32_t> od = {1, 1, n, rest};
        OpTensor in = tensor_of("fi", d, uint32_t(rng()));
        OpTensor idx = int_words(tuples, {1, 1, n, depth});
        if (c == 1) {
          r = runner.run("GatherNd@fi*6", {in, idx, word(f.w(0)), word(f.w(4)), word(f.w(3))}, out_of("fi", od));
        } else {
          r = runner.run("GatherNd@t*2.fi*4", {in, idx, word(f.w(0)), word(4), word(3)},
                         out_of("fi", {1, 1, n, rest}));
        }
        break;
      }
      case 3: {
        // GatherElements: an index per output position along the axis.
        const std::vector<uint32_t> d = f.dims(4);
        std::vector<uint32_t> od = d;
        const uint32_t axis = rng() % 4;
        od[axis] = f.small(5);
        r = runner.run("GatherElements@t*2.fi*2",
                       {tensor_of("fi", d, uint32_t(rng())), int_words(f.indices(count_of(od), d[axis]), od),
                        word(f.w(int32_t(axis)))},
                       out_of("fi", od));
        break;
      }
      case 4: {
        // ScatterElements: an index per update along the axis, a reduction word.
        const std::vector<uint32_t> d = f.dims(4);
        std::vector<uint32_t> ud = d;
        const uint32_t axis = rng() % 4;
        ud[axis] = f.small(d[axis]);
        r = runner.run("ScatterElements@fi*6",
                       {tensor_of("fi", d, uint32_t(rng())), int_words(f.indices(count_of(ud), d[axis]), ud),
                        tensor_of("fi", ud, uint32_t(rng())), word(f.w(int32_t(axis))),
                        word(f.w(int32_t(rng() % 5)))},
                       out_of("fi", d));
        break;
      }
      case 5:
      case 6: {
        // OneHot: the depth inserted at the axis position; indices beyond it are off.
        const uint32_t H = f.small(3), W = f.small(3), D = f.small(4), depth = f.small(6), p = rng() % 4;
        std::vector<uint32_t> od = {H, W, D};
        od.insert(od.begin() + p, depth);
        if (rng() % 4 == 0) od[rng() % 4] = f.small(6);  // an output that may not hold the one-hot array
        std::vector<OpTensor> in = {int_words(f.indices(H * W * D, depth + 1), {1, H, W, D}),
                                    word(f.w(int32_t(depth))), word(f.w(int32_t(p + 1)))};
        if (c == 5) {
          in.push_back(word(9));
          in.push_back(word(1));
          r = runner.run("Zelto_OneHot@fi*2.t*4", in, out_of("fi", od));
        } else {
          for (uint16_t code : {uint16_t(9), uint16_t(1)}) {
            OpTensor t = out_of("fH", {1, 1, 1, 1});
            t.elements = {uint8_t(code), 0};
            t.constant = true;
            in.push_back(t);
          }
          r = runner.run("Onehot.opt@FH.fi*3.fH*2", in, out_of("FH", od));
        }
        break;
      }
      default: {
        // The keyed lookup: sorted keys, lookups among and beside them.
        const uint32_t K = f.small(6), n = f.small(6), R = f.small(4);
        std::vector<int32_t> keys(K);
        for (uint32_t k = 0; k < K; ++k) keys[k] = f.w(int32_t(3 * k));
        std::vector<int32_t> lookups(n);
        for (int32_t& x : lookups) x = f.w(int32_t(rng() % (3 * K + 2)));
        const uint32_t outRows = rng() % 4 ? n : f.small(n + 1) - 1;
        std::vector<OpTensor> outs = {out_of("fi", {std::max(outRows, 1u), R, 1, 1}),
                                      out_of("fB", {1, 1, 1, rng() % 4 ? n : f.small(n)}, 0, 1.0f)};
        r = runner.run("Hashtable_lookup@fi.fB.fi*3",
                       {int_words(lookups, {1, 1, 1, n}), int_words(keys, {1, 1, 1, K}),
                        tensor_of("fi", {K, R, 1, 1}, uint32_t(rng()))},
                       outs, 0);
      }
    }
    (r.load == 0 && r.status == 0 ? ran : refused)[c]++;
    quiet.clear();
    if (HasFailure()) break;
  }
  // Both ends are reached in every case (the vector OneHot refuses only an
  // output past 64 KiB: words it cannot place land nowhere).
  if (plan.iterations >= plan.default_iterations) {
    for (unsigned c = 0; c < kCases; ++c) {
      EXPECT_GT(ran[c], 0u) << "case " << c;
      if (c != 6) {
        EXPECT_GT(refused[c], 0u) << "case " << c;
      }
    }
  }
  trisk::graph_registry_delete_all();
}

}  // namespace
}  // namespace index_words_fuzz_test
}  // namespace ops_int_test
