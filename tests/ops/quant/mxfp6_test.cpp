// Microscaling fp6: the quantizer's stream byte for byte against a model
// written here (exponents by frexp, codes by nearest-even search over the 32
// E2M3 magnitudes, an independent packer of the stream table), the named
// cases, partial chunks, the dequantizer against exact arithmetic on every
// value, round trips of representable weights, the size checks, and both
// signatures through the exported interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/quant/mxfp6.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_flags.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace mxfp6_test {
namespace {

using namespace fp16_values;
using fp16_values::noise;  // hides op_operands.h's byte noise in a unity batch

// ---- the model ----

double magnitude(uint32_t k) {  // k = e << 3 | m
  const uint32_t e = k >> 3, m = k & 7;
  return e == 0 ? m / 8.0 : std::ldexp(1.0 + m / 8.0, int(e) - 1);
}

int exponent_model(uint16_t h) {
  const double v = value16(h);
  if (std::isnan(v) || std::isinf(v)) return 128;
  if (v == 0) return -24;
  int e;
  std::frexp(v, &e);
  return e - 1;
}

// The 6-bit code of v under scale byte s.
uint8_t code_model(uint16_t h, uint32_t s) {
  const uint8_t sign = (h & 0x8000) ? 0x20 : 0;
  const double v = value16(h);
  if (std::isnan(v) || std::isinf(v)) return sign | 31;
  const double x = std::fabs(v) * std::ldexp(1.0, 127 - int(s));
  uint32_t best = 0;
  for (uint32_t k = 1; k < 32; ++k) {
    const double d = std::fabs(x - magnitude(k)), b = std::fabs(x - magnitude(best));
    if (d < b || (d == b && (k & 1) == 0)) best = k;
  }
  return sign | uint8_t(best);
}

// Offset o of a chunk: its tile's scale byte of block (o mod 64) / 2.
uint32_t block_of(uint32_t o) { return 32 * (o / 1024) + (o % 64) / 2; }

std::vector<uint8_t> stream_model(std::vector<uint16_t> const& v) {
  std::vector<uint8_t> s;
  const uint32_t N = uint32_t(v.size());
  for (uint32_t base = 0; base < N; base += 4096) {
    const uint32_t c = std::min<uint32_t>(4096, N - base);
    std::vector<int> E(128, -24);
    for (uint32_t o = 0; o < c; ++o) E[block_of(o)] = std::max(E[block_of(o)], exponent_model(v[base + o]));
    std::vector<uint8_t> scale(128, 0);
    for (uint32_t j = 0; j < (c + 1023) / 1024 * 32; ++j) scale[j] = uint8_t(std::max(E[j], -22) + 125);
    s.insert(s.end(), scale.begin(), scale.end());
    const uint32_t groups = (c + 511) / 512;
    std::vector<uint8_t> u(groups * 512, 0);
    for (uint32_t o = 0; o < c; ++o) u[o] = code_model(v[base + o], scale[block_of(o)]);
    for (uint32_t g = 0; g < groups; ++g) {
      uint8_t const* q = &u[512 * g];
      uint8_t row[384];
      for (uint32_t k = 0; k < 128; ++k) {
        const uint32_t a = q[k], b = q[128 + k], cc = q[256 + k], d = q[384 + k];
        row[k] = uint8_t((a << 2) | (b & 3));
        row[128 + k] = uint8_t(((b >> 2) << 4) | (cc & 15));
        row[256 + k] = uint8_t(((cc >> 4) << 6) | d);
      }
      s.insert(s.end(), row, row + 384);
    }
  }
  return s;
}

// Value i of a stream of N values, from its code and scale byte.
uint16_t dequant_model(std::vector<uint8_t> const& s, uint32_t i) {
  const uint32_t chunk = i / 4096, o = i % 4096, g = o / 512, x = (o % 512) / 128, k = o % 128;
  uint8_t const* c = &s[3200 * chunk];
  const uint32_t b0 = c[128 + 384 * g + k], b1 = c[128 + 384 * g + 128 + k], b2 = c[128 + 384 * g + 256 + k];
  const uint32_t u[4] = {b0 >> 2, (b0 & 3) | ((b1 >> 4) << 2), (b1 & 15) | ((b2 >> 6) << 4), b2 & 63};
  const uint32_t sb = c[block_of(o)];
  const double scale = sb < 103 ? 0.0 : std::ldexp(1.0, int(sb) - 127);
  const double v = magnitude(u[x] & 31) * scale;
  return round16((u[x] & 32) ? -v : v);
}

// ---- tensors ----

struct Weights {
  Tensors ts;
  PkWeightsF16Tensor* in;
  explicit Weights(std::vector<uint16_t> const& v) {
    in = &ts.make<PkWeightsF16Tensor>({1, 1, 1, uint32_t(v.size())});
    if (!v.empty()) std::memcpy(in->raw_data(), v.data(), 2 * v.size());
  }
};

std::vector<uint8_t> quantize(std::vector<uint16_t> const& v, uint32_t extra = 64) {
  Weights w(v);
  const uint32_t S = uint32_t(trisk::mxfp6::stream_bytes(v.size()));
  auto& out = w.ts.make<QuantUint8Tensor>({1, 1, 1, S + extra});
  EXPECT_EQ(block_quantize_hf_mxfp6_impl(out, *w.in), 0);
  auto const* p = static_cast<uint8_t const*>(out.raw_data());
  for (uint32_t k = S; k < S + extra; ++k) EXPECT_EQ(p[k], kCanary) << k;
  return std::vector<uint8_t>(p, p + S);
}

// Dequantizes into N values; the bytes after them must stay canaries.
std::vector<uint16_t> dequantize(std::vector<uint8_t> const& s, uint32_t N) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, uint32_t(s.size())});
  if (!s.empty()) std::memcpy(in.raw_data(), s.data(), s.size());
  auto& out = ts.make<PkWeightsF16Tensor_TCM>({1, 1, 1, N});
  EXPECT_EQ(block_dequantize_mxfp6_hf_impl(out, in), 0);
  EXPECT_EQ(after_storage(out)[0], kCanary);
  std::vector<uint16_t> r(N);
  if (N) std::memcpy(r.data(), out.raw_data(), 2 * N);
  return r;
}

std::vector<uint16_t> finite_noise(uint32_t n, uint32_t seed) {
  auto v = noise(n, seed);
  std::mt19937 rng(seed);
  // Spread magnitudes so that blocks take many scales.
  for (auto& h : v)
    if ((h & 0x7C00) != 0x7C00 && rng() % 4 == 0) h = uint16_t((h & 0x83FF) | ((rng() % 31) << 10));
  return v;
}

// ---- tests ----

TEST(Mxfp6, RegisteredRowsAndFlags) {
  EXPECT_EQ(registered_rows({"quant/mxfp6.cpp"}),
            (std::set<RegisteredRow>{{"q::mxfp6_quant", "mxfp6_quant@fB.xpe", "core", 0x42},
                                     {"q::mxfp6_dequant", "mxfp6_dequant@Xpe.FB", "core", 0x42}}));
  EXPECT_EQ(op_flags_of("mxfp6_quant@fB.xpe", 1), 0x0u);
  EXPECT_EQ(op_flags_of("mxfp6_dequant@Xpe.FB", 1), 0x6u);
  // The dequantizer's entry carries the registration of its weight type.
  unsigned hooks = 0;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "quant/mxfp6.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      if (rec->impls[i].hook) {
        ++hooks;
        EXPECT_EQ(std::string(rec->names + rec->impls[i].name_off), "q::mxfp6_dequant");
      }
  }
  EXPECT_EQ(hooks, 1u);
}

TEST(Mxfp6, StreamSizes) {
  struct Size {
    uint64_t n, bytes;
  };
  for (auto s : {Size{0, 0}, Size{1, 512}, Size{512, 512}, Size{513, 896}, Size{4096, 3200}, Size{5120, 4096},
                 Size{5000, 3200 + 128 + 2 * 384}, Size{8192, 6400}})
    EXPECT_EQ(trisk::mxfp6::stream_bytes(s.n), s.bytes) << s.n;
}

// The named blocks: scale bytes and codes read back from the stream by the
// model's own unpacking.
TEST(Mxfp6, NamedBlocks) {
  std::vector<uint16_t> v(1024, 0);
  auto put = [&](uint32_t block, uint32_t pos, uint16_t h) {  // pos < 32 of the block
    v[64 * (pos / 2) + 2 * block + pos % 2] = h;
  };
  // block 0 all zero; block 1 max 1.0; block 2 max 1.96875; block 3 an infinity
  // and a 1.0; block 4 the ties x = 1.0625 and x = 1.1875 under scale 0.25.
  put(1, 0, 0x3C00);
  put(1, 5, 0xBC00);
  put(2, 3, round16(1.96875));
  put(3, 0, 0x7C00);
  put(3, 1, 0x3C00);
  put(3, 2, 0xFC00);
  put(4, 0, 0x3C00);
  put(4, 1, round16(1.0625 / 4));
  put(4, 2, round16(1.1875 / 4));
  const auto s = quantize(v);
  ASSERT_EQ(s, stream_model(v));
  EXPECT_EQ(s[0], 103);
  EXPECT_EQ(s[1], 125);
  EXPECT_EQ(s[2], 125);
  EXPECT_EQ(s[3], 253);
  EXPECT_EQ(s[4], 125);
  auto code = [&](uint32_t block, uint32_t pos) {
    const uint32_t o = 64 * (pos / 2) + 2 * block + pos % 2, g = o / 512, x = (o % 512) / 128, k = o % 128;
    const uint32_t b0 = s[128 + 384 * g + k], b1 = s[256 + 384 * g + k], b2 = s[384 + 384 * g + k];
    const uint32_t u[4] = {b0 >> 2, (b0 & 3) | ((b1 >> 4) << 2), (b1 & 15) | ((b2 >> 6) << 4), b2 & 63};
    return u[x];
  };
  for (uint32_t p = 0; p < 32; ++p) EXPECT_EQ(code(0, p), 0u) << p;
  EXPECT_EQ(code(1, 0), 0x18u);  // 4.0: e = 3, m = 0
  EXPECT_EQ(code(1, 5), 0x38u);
  EXPECT_EQ(code(2, 3), 0x1Fu);  // 7.875 saturates to 7.5
  EXPECT_EQ(code(3, 0), 0x1Fu);
  EXPECT_EQ(code(3, 1), 0x00u);
  EXPECT_EQ(code(3, 2), 0x3Fu);
  EXPECT_EQ(code(4, 1), 0x08u);  // 1.0625 -> 1.0
  EXPECT_EQ(code(4, 2), 0x0Au);  // 1.1875 -> 1.25
  const auto back = dequantize(s, 1024);
  for (uint32_t p = 0; p < 32; ++p) EXPECT_EQ(back[64 * (p / 2) + p % 2], 0) << p;
  EXPECT_EQ(back[2], 0x3C00);
  EXPECT_EQ(back[64 * 2 + 2 + 1], 0xBC00);
  EXPECT_EQ(back[64 + 4 + 1], round16(7.5 / 4));
  EXPECT_EQ(back[8 + 1], round16(1.0 / 4));
  EXPECT_EQ(back[64 + 8], round16(1.25 / 4));
  // Block 3 (scale byte 253, past the float16 scales): its infinities come
  // back as infinities, its ordinary value as 0.
  EXPECT_EQ(back[6], 0x7C00);
  EXPECT_EQ(back[7], 0x0000);
  EXPECT_EQ(back[64 + 6], 0xFC00);
}

// Whole streams byte for byte: one full chunk and a last chunk of 1,024
// values (3,200 + 896 bytes), partial tiles and groups, tiny N.
TEST(Mxfp6, StreamsMatchTheModel) {
  for (uint32_t N : {5120u, 5000u, 4096u, 1u, 63u, 129u, 1500u, 9000u}) {
    const auto v = finite_noise(N, N);
    const auto s = quantize(v);
    ASSERT_EQ(s.size(), trisk::mxfp6::stream_bytes(N));
    ASSERT_EQ(s, stream_model(v)) << N;
  }
  EXPECT_EQ(quantize(finite_noise(5120, 1)).size(), 3200u + 896u);
}

// Weights the format holds exactly (each block's largest magnitude in
// [4, 7.5] times its scale) come back unchanged, all N of them.
TEST(Mxfp6, RepresentableWeightsRoundTrip) {
  for (uint32_t N : {5000u, 5120u, 4097u, 100u}) {
    std::mt19937 rng(N);
    std::vector<uint16_t> v(N);
    for (uint32_t i = 0; i < N; ++i) {
      const uint32_t o = i % 4096, tile = i / 1024, j = (o % 64) / 2;
      const int E0 = int((tile * 7 + j * 3) % 16) - 10;  // block exponent
      const uint32_t k = ((o % 1024) / 64 == 0 && o % 2 == 0) ? 24 + rng() % 8 : rng() % 32;
      const double m = magnitude(k) * std::ldexp(1.0, E0 - 2);
      v[i] = round16((rng() & 1) ? -m : m);
      ASSERT_EQ(value16(v[i]), (v[i] & 0x8000) ? -m : m);
    }
    const auto back = dequantize(quantize(v), N);
    for (uint32_t i = 0; i < N; ++i) ASSERT_EQ(back[i], v[i]) << N << " " << i;
  }
}

// The dequantizer on arbitrary streams: every value against exact
// arithmetic, the last N mod 128 values included.
TEST(Mxfp6, DequantizeEveryValue) {
  for (uint32_t N : {5000u, 4096u, 8200u, 7u, 600u}) {
    std::mt19937 rng(N + 1);
    std::vector<uint8_t> s(trisk::mxfp6::stream_bytes(N));
    for (auto& b : s) b = uint8_t(rng());
    for (uint32_t c = 0; c * 3200 < s.size(); ++c)
      for (uint32_t j = 0; j < 128; ++j) s[3200 * c + j] = uint8_t(90 + rng() % 165);  // 90 .. 254
    const auto got = dequantize(s, N);
    for (uint32_t i = 0; i < N; ++i) ASSERT_EQ(got[i], dequant_model(s, i)) << N << " " << i;
  }
}

// Dequantizers on four threads at once (the code table is shared) each give
// the model's values.
TEST(Mxfp6, ConcurrentDequantizers) {
  const uint32_t N = 4096 + 700;
  const auto s = quantize(finite_noise(N, 5));
  std::vector<std::vector<uint16_t>> got(4);
  std::vector<std::thread> th;
  for (int t = 0; t < 4; ++t) th.emplace_back([&, t] { got[t] = dequantize(s, N); });
  for (auto& t : th) t.join();
  for (int t = 0; t < 4; ++t)
    for (uint32_t i = 0; i < N; ++i) ASSERT_EQ(got[t][i], dequant_model(s, i)) << t << " " << i;
}

// A stream short of the bytes N values take: status 7, an error line, nothing written.
TEST(Mxfp6, ShortTensorsAreRefused) {
  zp_test::LogCapture log(0);
  {
    Weights w(finite_noise(5120, 2));
    Tensors ts;
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 4095});
    EXPECT_EQ(block_quantize_hf_mxfp6_impl(out, *w.in), 7);
    EXPECT_TRUE(untouched(out));
    EXPECT_TRUE(log.contains("mxfp6_quant: 5120 weights need 4096 stream bytes, the output holds 4095"));
  }
  {
    Tensors ts;
    auto& in = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 3200 + 128 + 2 * 384 - 1});
    auto& out = ts.make<PkWeightsF16Tensor_TCM>({1, 1, 1, 5000});
    EXPECT_EQ(block_dequantize_mxfp6_hf_impl(out, in), 7);
    EXPECT_TRUE(untouched(out));
    EXPECT_TRUE(log.contains("mxfp6_dequant: 5000 weights need 4096 stream bytes, the stream holds 4095"));
  }
}

// Element (h, w, c, k) of a packed 16-bit weight tensor of dims (H, W, C, K)
// sits at this storage index.
uint32_t packed_index(std::vector<uint32_t> const& d, uint32_t h, uint32_t w, uint32_t c, uint32_t k) {
  return ((((k / 32) * d[0] + h) * d[1] + w) * (d[2] / 2) + c / 2) * 64 + (k % 32) * 2 + c % 2;
}

TEST(Mxfp6, BothRunAsGraphs) {
  const std::vector<uint32_t> d = {1, 1, 64, 96};
  const uint32_t N = 64 * 96;
  const auto stored = finite_noise(N, 77);  // in storage order
  std::vector<uint16_t> by_coord;           // in (h, w, c, k) order
  for (uint32_t c = 0; c < 64; ++c)
    for (uint32_t k = 0; k < 96; ++k) by_coord.push_back(stored[packed_index(d, 0, 0, c, k)]);
  const auto model = stream_model(stored);
  OpRunner runner;
  OpTensor w = out_t("xpe", d);
  w.elements = weight_storage("xpe", d, bytes_of(by_coord));
  w.constant = true;
  const auto q = runner.run("mxfp6_quant@fB.xpe", {w}, out_t("fB", {1, 1, 1, uint32_t(model.size())}));
  ASSERT_EQ(q.load, 0);
  ASSERT_EQ(q.status, 0);
  EXPECT_EQ(q.elements, model);

  OpTensor s = out_t("FB", {1, 1, 1, uint32_t(model.size())});
  s.elements = model;
  s.constant = true;
  const auto r = runner.run("mxfp6_dequant@Xpe.FB", {s}, out_t("Xpe", d));
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  const auto got = decode(r.elements);
  ASSERT_EQ(got.size(), N);
  for (uint32_t c = 0, i = 0; c < 64; ++c)
    for (uint32_t k = 0; k < 96; ++k, ++i) ASSERT_EQ(got[i], dequant_model(model, packed_index(d, 0, 0, c, k))) << i;
}

}  // namespace
}  // namespace mxfp6_test
}  // namespace ops_int_test
