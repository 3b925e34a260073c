// KV caches: the input slices through the DMA stand-in (the length
// cases, descriptor words and flags, the op returning before the copy lands,
// refusals that queue nothing) and the scatter into a copy of the cache
// (the worked cases, shared storage, the unshared copy, refusals).
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "platform/test_dma.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/ops/common/op_graph.h"
#include "tests/support/log_capture.h"

using S4 = TensorShape<4>;
template <class TOut, class TSrc, char KV, unsigned N>
int Inputslice_kvcache_impl(TOut& out, S4 const& start, S4 const&, S4 const& select, S4 const&, S4 const& src_shape,
                            Tensor const& length, Tensor const& window, Zunt::gX graph);
template <class TOut, class TCache, char KV>
int scatter_conv_weight(TOut& out, TCache const& cache, Tensor const& position, TCache const& update,
                        Tensor const& window);

namespace kv_cache_test {
namespace {

using io_test::Desc;
using io_test::started;
using X = ShflSWeightsTensor_TCM;

uint32_t addr(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// DERIVED from the operand types; the flag words are the op classes'.
TEST(KvSignatures, TheDerivedTable) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "io/scatter_conv_weight.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      got.insert(sig);
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, sig[0] == '*' ? 0xA2u : 0x72u) << sig;
    }
  }
  EXPECT_EQ(got, (std::set<std::string>{"*InputSliceForKVcache_K@Xsb.s4*5.t*2.", "*InputSliceForKVcache_V@Xsb.s4*5.t*2.",
                                        "ScatterConvWeight_K@Xsb*2.t.Xsb.t", "ScatterConvWeight_V@Xsb*2.t.Xsb.t"}));
}

struct Kv : io_test::IoTest {
  ~Kv() override { g->dma_manager.wait_all(); }
  std::vector<uint8_t>& bytes(size_t n, uint8_t seed) {
    auto& v = store.emplace_back(n + 64, 0xEE);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
    return v;
  }
  X& weights(std::vector<uint32_t> dims, std::vector<uint8_t>& data) {
    return make<X>(dims, reinterpret_cast<int8_t*>(data.data()));
  }
  Tensor& values(std::vector<int32_t> v) {
    auto& d = ints.emplace_back(v);
    return make<Int32Tensor>({1, 1, 1, static_cast<uint32_t>(v.size())}, d.data());
  }
  Tensor& fvalues(std::vector<float> v) {
    auto& d = floats.emplace_back(v);
    return make<PlainFloatTensor>({1, 1, 1, static_cast<uint32_t>(v.size())}, d.data());
  }
  template <char KV>
  int slice(X& out, std::vector<uint32_t> start, std::vector<uint32_t> src, uint32_t kind, uint32_t k, Tensor& len,
            Tensor& window) {
    return Inputslice_kvcache_impl<X, ShflSWeightsTensor, KV, 4>(
        out, shape(start[0], start[1], start[2], start[3]), shape(9, 9, 9, 9), sel(kind, k), shape(9, 9, 9, 9),
        shape(src[0], src[1], src[2], src[3]), len, window, Zunt::gX(g.get()));
  }
  std::list<std::vector<uint8_t>> store;
  std::list<std::vector<int32_t>> ints;
  std::list<std::vector<float>> floats;
};

// K: L = 40 gives E = 64 positions; W = 64, D = 128: two rows of 2,048 bytes,
// pitch 4,096. Then the whole storage (P1 <= E), none (E <= P0), and L = -5.
TEST_F(Kv, InputSliceLengthCasesThroughTheDmaStandIn) {
  auto& src = bytes(1 * 1 * 64 * 128 * 2, 1);
  add_input(&make<QuantUint8Tensor>({1, 2, 64, 128}, src.data()));
  auto& dst = bytes(64 * 128, 0);
  std::fill(dst.begin(), dst.end(), 0xEE);
  auto& out = weights({1, 1, 64, 128}, dst);
  struct Case {
    char kv;
    int32_t L, P0, P1;
    uint32_t descs, rows, width;
  } cases[] = {
      {'K', 40, 0, 128, 1, 2, 2048},       // two rows of 64 x 32 bytes
      {'K', 40, 0, 64, 1, 1, 8192},        // P1 <= E: the whole storage
      {'K', 40, 64, 128, 0, 0, 0},         // E <= P0: nothing
      {'K', -5, 0, 128, 0, 0, 0},          // R32(-5) = 0
      {'V', 40, 0, 128, 1, 1, 128 * 64},   // D x E
      {'V', 40, 0, 64, 1, 1, 8192},
      {'V', 40, 64, 128, 0, 0, 0},
      {'V', -5, -32, 128, 1, 1, 0},        // E = 0 > P0: a transfer of no bytes is not queued
  };
  for (auto const& c : cases) {
    zp_test_dma_reset();
    std::fill(dst.begin(), dst.end(), 0xEE);
    auto& len = values({c.L});
    auto& win = values({c.P0, c.P1});
    const int rc = c.kv == 'K' ? slice<'K'>(out, {0, 1, 0, 0}, {1, 2, 64, 128}, 0, 0, len, win)
                               : slice<'V'>(out, {0, 1, 0, 0}, {1, 2, 64, 128}, 0, 0, len, win);
    ASSERT_EQ(rc, 0) << c.kv << c.L;
    ASSERT_EQ(g->dma_manager.wait_all(), 0);
    auto d = started();
    const uint32_t off = 64 * 128;  // start (0, 1, 0, 0) of a (1, 2, 64, 128) source
    if (c.width == 0) {
      EXPECT_TRUE(d.empty()) << c.kv << c.L;
      EXPECT_EQ(dst[0], 0xEE);
      continue;
    }
    ASSERT_EQ(d.size(), c.descs) << c.kv << c.L << " " << c.P1;
    EXPECT_EQ(d[0].src(), addr(src.data() + off));
    EXPECT_EQ(d[0].dst(), addr(dst.data()));
    EXPECT_EQ(d[0].width(), c.width);
    if (c.rows == 2) {
      EXPECT_EQ(d[0].rows(), 2u);
      EXPECT_EQ(d[0].src_stride(), 4096u);
      EXPECT_EQ(d[0].dst_stride(), 4096u);
      for (uint32_t r = 0; r < 2; ++r) {
        EXPECT_EQ(std::memcmp(dst.data() + 4096 * r, src.data() + off + 4096 * r, 2048), 0) << r;
        EXPECT_EQ(dst[4096 * r + 2048], 0xEE) << "past the row";
      }
    } else {
      EXPECT_EQ(std::memcmp(dst.data(), src.data() + off, c.width), 0);
      EXPECT_EQ(dst[c.width], 0xEE);
    }
  }
}

TEST_F(Kv, FlagWordsAndTheOpReturnsBeforeTheCopyLands) {
  auto& src = bytes(8192, 3);
  add_input(&make<QuantUint8Tensor>({1, 1, 64, 128}, src.data()));
  add_output(&make<QuantUint8Tensor>({1, 1, 64, 128}, bytes(8192, 0).data()));
  add_output(&make<QuantUint8Tensor>({1, 1, 64, 128}, src.data()));  // persistent state 0
  g->persistent_state_count = 1;
  auto& dst = bytes(8192, 0);
  std::fill(dst.begin(), dst.end(), 0xEE);
  auto& out = weights({1, 1, 64, 128}, dst);
  auto& len = values({64});
  auto& win = values({0, 64});
  for (auto [bypass, kind, flags] : {std::tuple{0, 0u, 0u}, {1, 0u, 0x20000000u}, {1, 1u, 0u}}) {
    zp_test_dma_reset();
    g->io_dma_bypass[0] = static_cast<uint8_t>(bypass);
    std::fill(dst.begin(), dst.end(), 0xEE);
    zp_test_dma_pause();
    ASSERT_EQ(slice<'V'>(out, {0, 0, 0, 0}, {1, 1, 64, 128}, kind, 0, len, win), 0);
    zp_test_dma_wait_quiet();
    EXPECT_EQ(zp_test_dma_queued(), 1u) << "queued, not waited for";
    EXPECT_EQ(dst[0], 0xEE);
    zp_test_dma_resume();
    ASSERT_EQ(g->dma_manager.wait_all(), 0);
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), 8192), 0);
    auto d = started();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].flags(), flags) << bypass << " " << kind;
  }
}

TEST_F(Kv, RefusalsQueueNothing) {
  auto& src = bytes(8192, 3);
  add_input(&make<QuantUint8Tensor>({1, 1, 64, 128}, src.data()));
  auto& dst = bytes(8192, 0);
  auto& out = weights({1, 1, 64, 128}, dst);
  auto& big = bytes(4 * 8192, 0);
  auto& big_out = weights({1, 1, 256, 128}, big);
  auto& len = values({64});
  zp_test::LogCapture log;
  zp_test_dma_reset();
  // A missing input (its line), a start past the source, a window past the
  // rounded length of a larger output reading past the source.
  EXPECT_EQ(slice<'K'>(out, {0, 0, 0, 0}, {1, 1, 64, 128}, 0, 3, len, values({0, 128})), -1);
  EXPECT_TRUE(log.contains("graph.h:1461::ERROR:Graph does not have 4 inputs\n"));
  EXPECT_EQ(slice<'V'>(out, {0, 1, 0, 0}, {1, 1, 64, 128}, 0, 0, len, values({0, 128})), -1);
  EXPECT_EQ(slice<'V'>(big_out, {0, 0, 0, 0}, {1, 1, 64, 128}, 0, 0, len, values({0, 32})), -1);
  EXPECT_EQ(slice<'K'>(big_out, {0, 0, 0, 0}, {1, 1, 64, 128}, 0, 0, values({256}), values({0, 512})), -1);
  // A state tensor that is not there, and an input whose address decodes to 0.
  EXPECT_EQ(slice<'V'>(out, {0, 0, 0, 0}, {1, 1, 64, 128}, 1, 0, len, values({0, 128})), -1);
  EXPECT_EQ(slice<'V'>(out, {0, 0, 0, 0}, {1, 1, 64, 128}, 0, 0, len, values({0})), -1) << "no P1";
  g->inputs.clear();
  add_input(&make<QuantUint8Tensor>({1, 1, 64, 128}, reinterpret_cast<uint8_t*>(0x12)));
  g->farvm_io_tensor_addrs = true;
  EXPECT_EQ(slice<'V'>(out, {0, 0, 0, 0}, {1, 1, 64, 128}, 0, 0, len, values({0, 128})), -1);
  g->farvm_io_tensor_addrs = false;
  ASSERT_EQ(g->dma_manager.wait_all(), 0);
  EXPECT_TRUE(started().empty());
}

// A tagged source address that decodes to no memory: nothing to move when the
// rounded length ends at or before P0 (K: R32(L) - P0 <= 0; V: R32(L) <= P0),
// status 0; a transfer that would read it is refused.
TEST_F(Kv, AnAddressOfNoMemoryMattersOnlyWhenBytesMove) {
  auto& dst = bytes(8192, 0);
  std::fill(dst.begin(), dst.end(), 0xEE);
  auto& out = weights({1, 1, 64, 128}, dst);
  add_input(&make<QuantUint8Tensor>({1, 1, 64, 128}, reinterpret_cast<uint8_t*>(0x12)));
  g->farvm_io_tensor_addrs = true;
  zp_test::LogCapture log;
  zp_test_dma_reset();
  EXPECT_EQ(slice<'K'>(out, {0, 0, 0, 0}, {1, 1, 64, 128}, 0, 0, values({40}), values({64, 128})), 0);
  EXPECT_EQ(slice<'V'>(out, {0, 0, 0, 0}, {1, 1, 64, 128}, 0, 0, values({40}), values({64, 128})), 0);
  EXPECT_EQ(slice<'V'>(out, {0, 0, 0, 0}, {1, 1, 64, 128}, 0, 0, values({-5}), values({0, 128})), 0);
  EXPECT_EQ(slice<'K'>(out, {0, 0, 0, 0}, {1, 1, 64, 128}, 0, 0, values({40}), values({0, 128})), -1);
  EXPECT_EQ(slice<'V'>(out, {0, 0, 0, 0}, {1, 1, 64, 128}, 0, 0, values({40}), values({32, 128})), -1);
  g->farvm_io_tensor_addrs = false;
  ASSERT_EQ(g->dma_manager.wait_all(), 0);
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(dst[0], 0xEE);
}

// Scatter V: P = 33 rounds to S = 64, U = 1, window [0, 128), W = 128: the
// cache copied, position 64 from the update, 65 ... 127 cleared.
TEST_F(Kv, ScatterWorkedCases) {
  const uint32_t D = 64, W = 128;
  auto& cache = bytes(W * D, 5);
  auto& upd = bytes(1 * D, 100);
  auto& dst = bytes(W * D, 0);
  auto& out = weights({1, 1, W, D}, dst);
  auto& c = weights({1, 1, W, D}, cache);
  auto& u = weights({1, 1, 1, D}, upd);
  ASSERT_EQ((scatter_conv_weight<X, X, 'V'>(out, c, values({33}), u, values({0, 128}))), 0);
  EXPECT_EQ(std::memcmp(dst.data(), cache.data(), 64 * D), 0);
  EXPECT_EQ(std::memcmp(dst.data() + 64 * D, upd.data(), D), 0);
  for (uint32_t k = 65 * D; k < W * D; ++k) ASSERT_EQ(dst[k], 0) << k;
  EXPECT_EQ(dst[W * D], 0xEE);

  // Positions read as real values: 33.7 truncates to 33.
  std::fill(dst.begin(), dst.begin() + W * D, 0xEE);
  ASSERT_EQ((scatter_conv_weight<X, X, 'V'>(out, c, fvalues({33.7f}), u, fvalues({0.0f, 128.0f}))), 0);
  EXPECT_EQ(std::memcmp(dst.data() + 64 * D, upd.data(), D), 0);

  // T <= P0: the whole output zeroed.
  std::fill(dst.begin(), dst.begin() + W * D, 0xEE);
  ASSERT_EQ((scatter_conv_weight<X, X, 'V'>(out, c, values({0}), weights({1, 1, 32, D}, upd), values({32, 160}))), 0);
  for (uint32_t k = 0; k < W * D; ++k) ASSERT_EQ(dst[k], 0) << k;

  // Shared storage: no copy, only the update and the clearing.
  std::vector<uint8_t> before(cache.begin(), cache.end());
  auto& shared = weights({1, 1, W, D}, cache);
  ASSERT_EQ((scatter_conv_weight<X, X, 'V'>(shared, c, values({64}), u, values({0, 128}))), 0);
  EXPECT_EQ(std::memcmp(cache.data(), before.data(), 64 * D), 0);
  EXPECT_EQ(std::memcmp(cache.data() + 64 * D, upd.data(), D), 0);
  for (uint32_t k = 65 * D; k < W * D; ++k) ASSERT_EQ(cache[k], 0);
  std::copy(before.begin(), before.end(), cache.begin());

  // Unshared with S >= P1: no copy of the cache and nothing of the update;
  // the output stays as it was.
  std::fill(dst.begin(), dst.begin() + W * D, 0xEE);
  ASSERT_EQ((scatter_conv_weight<X, X, 'V'>(out, c, values({96}), u, values({0, 64}))), 0);
  for (uint32_t k = 0; k < W * D; ++k) ASSERT_EQ(dst[k], 0xEE) << k;
  // K likewise: S = 96 past P1 = 64.
  ASSERT_EQ((scatter_conv_weight<X, X, 'K'>(out, c, values({96}), weights({1, 1, W, 32}, bytes(W * 32, 3)), values({0, 64}))), 0);
  for (uint32_t k = 0; k < W * D; ++k) ASSERT_EQ(dst[k], 0xEE) << k;
}

// Scatter K: positions are 32-byte units of rows 32 D long.
TEST_F(Kv, ScatterKWritesTheRowsAndClearsToTheWindowEnd) {
  const uint32_t D = 128, W = 64;  // two rows of 4,096 bytes
  auto& cache = bytes(W * D, 9);
  auto& upd = bytes(W * 32, 50);  // U = 32 positions
  auto& dst = bytes(W * D, 0);
  auto& out = weights({1, 1, W, D}, dst);
  auto& c = weights({1, 1, W, D}, cache);
  auto& u = weights({1, 1, W, 32}, upd);
  ASSERT_EQ((scatter_conv_weight<X, X, 'K'>(out, c, values({20}), u, values({0, 96}))), 0);  // S = 32, T = 64
  for (uint32_t r = 0; r < 2; ++r) {
    uint8_t const* row = dst.data() + 4096 * r;
    EXPECT_EQ(std::memcmp(row, cache.data() + 4096 * r, 32 * 32), 0) << r;
    EXPECT_EQ(std::memcmp(row + 32 * 32, upd.data() + 1024 * r, 32 * 32), 0) << r;
    for (uint32_t k = 32 * 64; k < 32 * 96; ++k) ASSERT_EQ(row[k], 0) << r << " " << k;
    EXPECT_EQ(std::memcmp(row + 32 * 96, cache.data() + 4096 * r + 32 * 96, 32 * 32), 0) << "past the window";
  }
}

TEST_F(Kv, ScatterRefusalsWriteNothing) {
  const uint32_t D = 64, W = 128;
  auto& cache = bytes(W * D, 5);
  auto& upd = bytes(4 * D, 100);
  auto& dst = bytes(W * D, 0);
  std::fill(dst.begin(), dst.end(), 0xEE);
  auto& out = weights({1, 1, W, D}, dst);
  auto& c = weights({1, 1, W, D}, cache);
  auto& u = weights({1, 1, 4, D}, upd);
  auto& small = bytes(64 * D, 0);
  auto& small_out = weights({1, 1, 64, D}, small);
  zp_test::LogCapture log;
  EXPECT_EQ((scatter_conv_weight<X, X, 'V'>(out, c, values({64}), u, values({0, 256}))), -1) << "window past W";
  EXPECT_EQ((scatter_conv_weight<X, X, 'V'>(out, c, values({64}), u, values({0}))), -1) << "no P1";
  EXPECT_EQ((scatter_conv_weight<X, X, 'V'>(small_out, c, values({0}), u, values({0, 64}))), -1) << "cache past output";
  // K: an update of fewer rows than the output.
  auto& kc = bytes(64 * 128, 1);
  auto& ku = bytes(32 * 32, 2);
  auto& kdst = bytes(64 * 128, 0);
  std::fill(kdst.begin(), kdst.end(), 0xEE);
  auto& kout = weights({1, 1, 64, 128}, kdst);
  EXPECT_EQ((scatter_conv_weight<X, X, 'K'>(kout, weights({1, 1, 64, 128}, kc), values({0}), weights({1, 1, 32, 32}, ku),
                                            values({0, 128}))),
            -1);
  for (uint32_t k = 0; k < 64 * 128; ++k) ASSERT_EQ(kdst[k], 0xEE) << k;
  for (uint32_t k = 0; k < W * D; ++k) ASSERT_EQ(dst[k], 0xEE) << k;
  for (uint32_t k = 0; k < 64 * D; ++k) ASSERT_EQ(small[k], static_cast<uint8_t>(k * 7)) << k;
}

}  // namespace
}  // namespace kv_cache_test

namespace kv_cache_test {
namespace {

// The store hands the elements back in (b, h, w, d) order through the weight
// layout's addressing; the op works on the raw bytes.
std::vector<uint8_t> in_store_order(std::vector<uint8_t> const& raw_bytes, uint32_t W, uint32_t D) {
  Graph g(7);
  std::vector<uint8_t> raw(W * D);
  X view(nullptr, io_test::def_of({1, 1, W, D}, X::dtype), g, reinterpret_cast<int8_t*>(raw.data()));
  std::vector<uint8_t> in_order;
  for (uint32_t w = 0; w < W; ++w)
    for (uint32_t d = 0; d < D; ++d) {
      long idx[4] = {0, 0, long(w), long(d)};
      in_order.push_back(raw_bytes[reinterpret_cast<uint8_t const*>(view.element_ptr(4, idx)) - raw.data()]);
    }
  return in_order;
}

// The scatter from its computed signature in a serialized graph.
TEST(KvGraphs, ScatterThroughTheInterface) {
  ops_int_test::OpRunner runner;
  const uint32_t W = 128, D = 32;
  std::vector<uint8_t> cache(W * D), upd(D);
  for (uint32_t k = 0; k < cache.size(); ++k) cache[k] = static_cast<uint8_t>(k * 3 + 1);
  for (uint32_t k = 0; k < D; ++k) upd[k] = static_cast<uint8_t>(200 + k);
  auto i32 = [](std::vector<int32_t> v) {
    return ops_int_test::OpTensor{"fi", {1, 1, 1, static_cast<uint32_t>(v.size())}, 0, 1.0f,
                                  ops_int_test::bytes_of(v), false};
  };
  ops_int_test::OpTensor c{"Xsb", {1, 1, W, D}, 0, 1.0f, cache, true};
  ops_int_test::OpTensor u{"Xsb", {1, 1, 1, D}, 0, 1.0f, upd, true};
  auto r = runner.run("ScatterConvWeight_V@Xsb*2.t.Xsb.t", {c, i32({33}), u, i32({0, 128})},
                      ops_int_test::OpTensor{"Xsb", {1, 1, W, D}, 0, 1.0f, {}, false});
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  std::vector<uint8_t> want(cache.begin(), cache.begin() + 64 * D);
  want.insert(want.end(), upd.begin(), upd.end());
  want.resize(W * D, 0);
  EXPECT_EQ(r.elements, in_store_order(want, W, D));
}

// An update that starts past the window's end (S = 96, window [0, 64)) leaves
// an unshared output as it was: the second scatter writes over the area the
// first one filled and changes nothing there.
TEST(KvGraphs, AnUpdatePastTheWindowLeavesTheOutputAsItWas) {
  ops_int_test::OpRunner runner;
  const uint32_t W = 128, D = 64;
  std::vector<uint8_t> first(W * D), second(W * D), upd(D);
  for (uint32_t k = 0; k < W * D; ++k) {
    first[k] = static_cast<uint8_t>(k * 3 + 1);
    second[k] = static_cast<uint8_t>(k * 5 + 2);
  }
  for (uint32_t k = 0; k < D; ++k) upd[k] = static_cast<uint8_t>(200 + k);
  auto i32 = [](std::vector<int32_t> v) {
    return ops_int_test::OpTensor{"fi", {1, 1, 1, static_cast<uint32_t>(v.size())}, 0, 1.0f,
                                  ops_int_test::bytes_of(v), true};
  };
  const ops_int_test::OpTensor out{"Xsb", {1, 1, W, D}, 0, 1.0f, {}, false};
  const std::string sig = "ScatterConvWeight_V@Xsb*2.t.Xsb.t";
  ops_int_test::ChainOp fill{sig, {0, 3, 2, 4}, out};
  ops_int_test::ChainOp past{sig, {1, 3, 2, 5}, out};
  past.area_of = 0;
  auto r = runner.run_chain({ops_int_test::OpTensor{"Xsb", {1, 1, W, D}, 0, 1.0f, first, true},
                             ops_int_test::OpTensor{"Xsb", {1, 1, W, D}, 0, 1.0f, second, true},
                             ops_int_test::OpTensor{"Xsb", {1, 1, 1, D}, 0, 1.0f, upd, true}, i32({96}), i32({0, 128}),
                             i32({0, 64})},
                            {fill, past});
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  // What the first scatter left: positions 0 ... 95 of its cache, 96 the
  // update, 97 ... 127 cleared.
  std::vector<uint8_t> want(first.begin(), first.begin() + 96 * D);
  want.insert(want.end(), upd.begin(), upd.end());
  want.resize(W * D, 0);
  EXPECT_EQ(r.elements, in_store_order(want, W, D));
}

}  // namespace
}  // namespace kv_cache_test

namespace kv_cache_test {
namespace {

using ops_int_test::OpTensor;

OpTensor kv_shape(std::vector<uint32_t> v) { return OpTensor{"s4", std::move(v), 0, 1.0f, {}, true}; }
OpTensor kv_i32(std::vector<int32_t> v) {
  return OpTensor{"fi", {1, 1, 1, static_cast<uint32_t>(v.size())}, 0, 1.0f, ops_int_test::bytes_of(v), true};
}

// The input slices from their computed signatures in serialized graphs: the
// source is graph input 0, which the op finds by its selector and does not
// name; the store reads the slice after the queued copy lands. The length
// cases of the direct test; refusals fail the execution.
TEST(KvGraphs, InputSliceThroughTheInterface) {
  ops_int_test::OpRunner runner;
  const uint32_t W = 64, D = 128;
  std::vector<uint8_t> src(2 * W * D);
  for (uint32_t k = 0; k < src.size(); ++k) src[k] = static_cast<uint8_t>(k * 7 + 1);
  OpTensor source{"fB", {1, 2, W, D}, 0, 1.0f, src, false};
  source.operand = false;
  const uint32_t off = W * D;  // start (0, 1, 0, 0)
  struct Case {
    char kv;
    int32_t L, P0, P1;
    uint32_t rows, width;  // rows of `width` bytes, 4,096 apart (none: 0)
  } cases[] = {
      {'K', 40, 0, 128, 2, 2048}, {'K', 40, 0, 64, 1, 8192}, {'K', 40, 64, 128, 0, 0}, {'K', -5, 0, 128, 0, 0},
      {'K', 20, 0, 128, 2, 1024}, {'V', 40, 0, 128, 1, 8192}, {'V', 20, 0, 128, 1, 4096}, {'V', 40, 64, 128, 0, 0},
  };
  for (auto const& c : cases) {
    const std::string sig = std::string("*InputSliceForKVcache_") + c.kv + "@Xsb.s4*5.t*2.";
    auto r = runner.run(sig,
                        {source, kv_shape({0, 1, 0, 0}), kv_shape({9, 9, 9, 9}), kv_shape({0, 0, 0, 0}),
                         kv_shape({9, 9, 9, 9}), kv_shape({1, 2, W, D}), kv_i32({c.L}), kv_i32({c.P0, c.P1})},
                        OpTensor{"Xsb", {1, 1, W, D}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig << " L " << c.L << " P " << c.P0 << ".." << c.P1;
    // The slice's storage, from the elements the store hands back in order.
    const std::vector<uint8_t> raw = ops_int_test::weight_storage("Xsb", {1, 1, W, D}, r.elements);
    // The copied rows (the rest of the output area is the pool's, whatever it
    // held when the graph was loaded: the direct tests check nothing else moves).
    for (uint32_t row = 0; row < c.rows; ++row) {
      const std::vector<uint8_t> got(raw.begin() + row * 4096, raw.begin() + row * 4096 + c.width);
      const std::vector<uint8_t> want(src.begin() + off + row * 4096, src.begin() + off + row * 4096 + c.width);
      EXPECT_EQ(got, want) << sig << " L " << c.L << " P " << c.P0 << ".." << c.P1 << " row " << row;
    }
  }
  // A selector past the graph's inputs, a source shape past its storage, a
  // start past the source: the op fails.
  struct Refusal {
    std::vector<uint32_t> start, select, src_shape;
  } refusals[] = {{{0, 1, 0, 0}, {0, 0, 0, 1}, {1, 2, W, D}},
                  {{0, 1, 0, 0}, {0, 0, 0, 0}, {1, 2, 2 * W, D}},
                  {{0, 2, 0, 0}, {0, 0, 0, 0}, {1, 2, W, D}}};
  for (char kv : {'K', 'V'})
    for (auto const& f : refusals) {
      const std::string sig = std::string("*InputSliceForKVcache_") + kv + "@Xsb.s4*5.t*2.";
      auto r = runner.run(sig,
                          {source, kv_shape(f.start), kv_shape({9, 9, 9, 9}), kv_shape(f.select), kv_shape({9, 9, 9, 9}),
                           kv_shape(f.src_shape), kv_i32({40}), kv_i32({0, 64})},
                          OpTensor{"Xsb", {1, 1, W, D}, 0, 1.0f, {}, false});
      ASSERT_EQ(r.load, 0) << sig;
      EXPECT_NE(r.status, 0) << sig << " " << f.select[3] << " " << f.src_shape[1] << " " << f.start[1];
    }
}

}  // namespace
}  // namespace kv_cache_test

namespace kv_cache_test {
namespace {

// Scatter K from its computed signature: S = R32(20) = 32, U = 32 positions,
// window [0, 96): per row of 4,096 bytes the cache's first 32 positions, the
// update's 32, positions 64 to 95 cleared, the rest the cache's. T <= P0
// zeroes the whole output; a window past the output's positions fails.
TEST(KvGraphs, ScatterKThroughTheInterface) {
  ops_int_test::OpRunner runner;
  const uint32_t W = 64, D = 128;
  std::vector<uint8_t> cache(W * D), upd(W * 32);
  for (uint32_t k = 0; k < cache.size(); ++k) cache[k] = static_cast<uint8_t>(k * 7 + 9);
  for (uint32_t k = 0; k < upd.size(); ++k) upd[k] = static_cast<uint8_t>(k * 7 + 50);
  OpTensor c{"Xsb", {1, 1, W, D}, 0, 1.0f, cache, true};
  OpTensor u{"Xsb", {1, 1, W, 32}, 0, 1.0f, upd, true};
  const OpTensor out{"Xsb", {1, 1, W, D}, 0, 1.0f, {}, false};
  auto r = runner.run("ScatterConvWeight_K@Xsb*2.t.Xsb.t", {c, kv_i32({20}), u, kv_i32({0, 96})}, out);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  std::vector<uint8_t> want = cache;
  for (uint32_t row = 0; row < 2; ++row) {
    std::memcpy(&want[4096 * row + 32 * 32], &upd[1024 * row], 32 * 32);
    std::fill(want.begin() + 4096 * row + 32 * 64, want.begin() + 4096 * row + 32 * 96, 0);
  }
  EXPECT_EQ(ops_int_test::weight_storage("Xsb", {1, 1, W, D}, r.elements), want);
  // T = 0 + 32 <= P0 = 32: all zero.
  r = runner.run("ScatterConvWeight_K@Xsb*2.t.Xsb.t", {c, kv_i32({0}), u, kv_i32({32, 160})}, out);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, std::vector<uint8_t>(W * D, 0));
  // A window of 160 positions in an output of 128.
  r = runner.run("ScatterConvWeight_K@Xsb*2.t.Xsb.t", {c, kv_i32({20}), u, kv_i32({0, 160})}, out);
  EXPECT_NE(r.status, 0);
}

}  // namespace
}  // namespace kv_cache_test

namespace kv_cache_test {
namespace {

// Graph inputs keep their order whether or not the op names them: the
// selector's second input is the source, the first another tensor.
TEST(KvGraphs, TheSelectorFindsTheSecondGraphInput) {
  ops_int_test::OpRunner runner;
  const uint32_t W = 64, D = 32;
  std::vector<uint8_t> src(W * D), other(W * D, 0x33);
  for (uint32_t k = 0; k < src.size(); ++k) src[k] = static_cast<uint8_t>(k * 5 + 2);
  OpTensor first{"fB", {1, 1, W, D}, 0, 1.0f, other, false};
  first.operand = false;
  OpTensor source{"fB", {1, 1, W, D}, 0, 1.0f, src, false};
  source.operand = false;
  for (uint32_t k : {0u, 1u}) {
    auto r = runner.run("*InputSliceForKVcache_V@Xsb.s4*5.t*2.",
                        {first, source, kv_shape({0, 0, 0, 0}), kv_shape({9, 9, 9, 9}), kv_shape({0, 0, 0, k}),
                         kv_shape({9, 9, 9, 9}), kv_shape({1, 1, W, D}), kv_i32({64}), kv_i32({0, 32})},
                        OpTensor{"Xsb", {1, 1, W, D}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0) << k;
    EXPECT_EQ(ops_int_test::weight_storage("Xsb", {1, 1, W, D}, r.elements), k == 1 ? src : other) << k;
  }
}

}  // namespace
}  // namespace kv_cache_test
