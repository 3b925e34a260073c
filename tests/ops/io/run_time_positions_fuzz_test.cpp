// Run-time positions aimed at the KV-cache ops and the 16-bit scatter:
// lengths, windows, positions, start coordinates, indices and axes drawn from
// boundary values (0, 1, 2^31, 2^32 - 1, 2^62 as floats and words) and small
// numbers, over random shapes: every call returns 0 or -1, nothing is written
// outside an output's storage, and a refused slice queues nothing.
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <algorithm>
#include <list>
#include <random>
#include <vector>

#include "platform/test_dma.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

using S4 = TensorShape<4>;
template <class TOut, class TSrc, char KV, unsigned N>
int Inputslice_kvcache_impl(TOut& out, S4 const& start, S4 const&, S4 const& select, S4 const&, S4 const& src_shape,
                            Tensor const& length, Tensor const& window, Zunt::gX graph);
template <class TOut, class TCache, char KV>
int scatter_conv_weight(TOut& out, TCache const& cache, Tensor const& position, TCache const& update,
                        Tensor const& window);
template <class TOut, class TData, class TUpd, class TIdx, int Wide>
int scatterelements_opt_impl(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                             Int32Tensor const& axis_t, Int32Tensor const&);

namespace run_time_positions_fuzz_test {
namespace {

using X = ShflSWeightsTensor_TCM;
constexpr uint8_t kFence = 0x5C;
constexpr size_t kTail = 4096;

struct PosFuzz : io_test::IoTest {
  ~PosFuzz() override { g->dma_manager.wait_all(); }
  std::mt19937 rng;
  std::list<std::vector<uint8_t>> store;
  std::list<std::vector<float>> floats;

  template <class V, size_t N>
  V pick(V const (&v)[N]) {
    return v[rng() % N];
  }
  float position() {
    static const float v[] = {0.0f,   1.0f,   2.0f,  31.0f, 32.0f, 33.0f,  64.0f, 100.0f, 127.0f, 128.0f, 256.0f,
                              -1.0f,  -5.0f,  -33.0f, 2147483648.0f, 4294967295.0f, 4611686018427387904.0f,
                              -2147483648.0f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity()};
    return pick(v);
  }
  uint32_t extent() {
    static const uint32_t v[] = {0, 1, 2, 32, 33, 64, 96, 128};
    return pick(v);
  }
  uint32_t coord() {
    static const uint32_t v[] = {0, 1, 2, 3, 31, 0x80000000u, 0xFFFFFFFFu};
    return pick(v);
  }
  // A buffer of n bytes of noise with a fence of kTail bytes behind it.
  std::vector<uint8_t>& buffer(size_t n) {
    auto& v = store.emplace_back(n + kTail, kFence);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(rng());
    return v;
  }
  static void fence_intact(std::vector<uint8_t> const& v, size_t n) {
    for (size_t i = n; i < v.size(); ++i) ASSERT_EQ(v[i], kFence) << "byte " << i << " past " << n;
  }
  X& weights(std::vector<uint32_t> dims, std::vector<uint8_t>& data) {
    return make<X>(dims, reinterpret_cast<int8_t*>(data.data()));
  }
  Tensor& values(unsigned n) {
    auto& d = floats.emplace_back(n);
    for (auto& f : d) f = position();
    return make<PlainFloatTensor>({1, 1, 1, n}, d.data());
  }
};

TEST_F(PosFuzz, KvSlicesAndScattersStayInsideTheirStorage) {
  const auto plan = zp_test::fuzz_plan(2029, 3000);
  rng.seed(plan.seed);
  SCOPED_TRACE(testing::Message() << "ZP_FUZZ_SEED=" << plan.seed);
  zp_test::LogCapture quiet;
  uint64_t done = 0;
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    const uint32_t W = extent(), D = extent(), Wu = extent(), Du = extent();
    const size_t n = size_t{W} * D;
    auto& src = buffer(64 * 128);
    g->inputs.clear();
    add_input(&make<QuantUint8Tensor>({1, 1, 64, 128}, src.data()));
    auto& dst = buffer(n);
    auto& out = weights({1, 1, W, D}, dst);
    auto& cache = buffer(n);
    auto& c = weights({1, 1, W, D}, cache);
    auto& upd = buffer(size_t{Wu} * Du);
    auto& u = weights({1, 1, Wu, Du}, upd);
    int rc = 0;
    zp_test_dma_reset();
    switch (rng() % 4) {
      case 0:
      case 1: {
        auto& len = values(rng() % 2 + 1);
        auto& win = values(rng() % 3 + 1);
        S4& start = shape(coord(), coord(), coord(), coord());
        S4& sh = shape(1, rng() % 3, extent(), extent());
        rc = rng() % 2 ? Inputslice_kvcache_impl<X, ShflSWeightsTensor, 'K', 4>(
                             out, start, shape(0, 0, 0, 0), sel(rng() % 3, rng() % 2), shape(0, 0, 0, 0), sh, len, win,
                             Zunt::gX(g.get()))
                       : Inputslice_kvcache_impl<X, ShflSWeightsTensor, 'V', 4>(
                             out, start, shape(0, 0, 0, 0), sel(rng() % 3, rng() % 2), shape(0, 0, 0, 0), sh, len, win,
                             Zunt::gX(g.get()));
        ASSERT_EQ(g->dma_manager.wait_all(), 0);
        if (rc != 0) {
          uint32_t words[7];
          ASSERT_EQ(zp_test_dma_started(words, 1), 0u) << "a refusal queued a transfer";
        }
        break;
      }
      case 2:
        rc = scatter_conv_weight<X, X, 'K'>(rng() % 4 ? out : weights({1, 1, W, D}, cache), c, values(1), u,
                                            values(rng() % 3 + 1));
        break;
      default:
        rc = scatter_conv_weight<X, X, 'V'>(rng() % 4 ? out : weights({1, 1, W, D}, cache), c, values(1), u,
                                            values(rng() % 3 + 1));
        break;
    }
    ASSERT_TRUE(rc == 0 || rc == -1) << rc << " at iteration " << it;
    done += rc == 0;
    fence_intact(dst, n);
    fence_intact(cache, n);
    g->inputs.clear();
    store.clear();
    floats.clear();
    owned.clear();
  }
  EXPECT_GT(done, plan.iterations / 10) << "the draws reach the copies";
}

TEST_F(PosFuzz, ScatterIndicesStayInsideTheOutput) {
  const auto plan = zp_test::fuzz_plan(2030, 3000);
  rng.seed(plan.seed);
  SCOPED_TRACE(testing::Message() << "ZP_FUZZ_SEED=" << plan.seed);
  zp_test::LogCapture quiet;
  uint64_t done = 0;
  static const int32_t iv[] = {-1, 0, 1, 2, 7, 255, 256, -2, INT32_MIN, INT32_MAX, static_cast<int32_t>(0x80000000u)};
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    static const uint32_t e[] = {0, 1, 2, 3, 5, 8};
    std::vector<uint32_t> od = {pick(e), pick(e), pick(e), pick(e)}, id = {pick(e), pick(e), pick(e), pick(e)};
    const size_t no = size_t{od[0]} * od[1] * od[2] * od[3], ni = size_t{id[0]} * id[1] * id[2] * id[3];
    auto& dbytes = buffer(2 * no);
    auto& obytes = buffer(2 * no);
    auto& ibytes = buffer(4 * ni);
    for (size_t k = 0; k < ni; ++k) {
      const int32_t v = pick(iv);
      std::memcpy(ibytes.data() + 4 * k, &v, 4);
    }
    auto& ubytes = buffer(2 * std::max(ni, no));
    auto& abytes = buffer(8);
    const int32_t axes[] = {0, 1, 2, 3, -1, 4, INT32_MIN};
    const int32_t a = pick(axes);
    std::memcpy(abytes.data(), &a, 4);
    auto& data = make<QuantUint16Tensor>(od, reinterpret_cast<uint16_t*>(dbytes.data()));
    auto& out = rng() % 4 ? make<QuantUint16Tensor>(od, reinterpret_cast<uint16_t*>(obytes.data())) : data;
    auto& idx = make<Int32Tensor>(id, reinterpret_cast<int32_t*>(ibytes.data()));
    auto& upd = make<QuantUint16Tensor>(rng() % 4 ? id : od, reinterpret_cast<uint16_t*>(ubytes.data()));
    auto& ax = make<Int32Tensor>({1, 1, 1, 1}, reinterpret_cast<int32_t*>(abytes.data()));
    const int rc =
        rng() % 2
            ? scatterelements_opt_impl<QuantUint16Tensor, QuantUint16Tensor, QuantUint16Tensor, Int32Tensor, 1>(
                  out, data, idx, upd, ax, ax)
            : scatterelements_opt_impl<QuantUint16Tensor, QuantUint16Tensor, QuantUint16Tensor, Int32Tensor, 0>(
                  out, data, idx, upd, ax, ax);
    ASSERT_TRUE(rc == 0 || rc == -1) << rc;
    done += rc == 0;
    fence_intact(obytes, 2 * no);
    fence_intact(dbytes, 2 * no);
    store.clear();
    owned.clear();
  }
  EXPECT_GT(done, plan.iterations / 10) << "the draws reach the scatter";
}

}  // namespace
}  // namespace run_time_positions_fuzz_test
