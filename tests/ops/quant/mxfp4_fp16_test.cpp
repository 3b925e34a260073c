// Microscaling fp4 to float16: every code under every scale byte against
// exact arithmetic, the named cases, rows of partial blocks, the row split
// among threads (each thread alone writes exactly its rows; real threads
// give one thread's bytes), the output and input checks, and the signature
// through the exported interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ops/quant/mxfp4_fp16.h"
#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_flags.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace mxfp4_fp16_test {
namespace {

using namespace fp16_values;
using trisk::OsS;

constexpr char kSig[] = "mxfp4_to_fp16@Fe.FB*2.s4";

// The E2M1 values, written out.
const double kCode[16] = {0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0, -0.5, -1, -1.5, -2, -3, -4, -6};

uint16_t expected(uint8_t code, uint8_t s) {
  const double v = kCode[code];
  if (s == 255) return v == 0 ? 0x7E00 : (std::signbit(v) ? 0xFC00 : 0x7C00);
  return round16(s == 0 ? v * 0.0 : std::ldexp(v, int(s) - 127));
}

struct Shape {
  Graph g{7};
  std::unique_ptr<TensorShape<4>> t;
  Shape(uint32_t R, uint32_t L) {
    OutputDef def{};
    def.rank = 4;
    def.max_sizes[0] = def.max_sizes[1] = 1;
    def.max_sizes[2] = R;
    def.max_sizes[3] = L;
    t = std::make_unique<TensorShape<4>>(nullptr, def, g);
  }
};

// Inputs of exactly the bytes they hold (heap, so a read past them is caught
// by the sanitizer build).
struct ExactBytes {
  std::unique_ptr<uint8_t[]> p;
  explicit ExactBytes(std::vector<uint8_t> const& v) : p(new uint8_t[v.size() ? v.size() : 1]) {
    if (!v.empty()) std::memcpy(p.get(), v.data(), v.size());
  }
};

struct Case {
  Tensors ts;
  std::vector<uint8_t> codes, scales;
  ExactBytes cb, sb;
  QuantUint8Tensor_TCM *values, *scl;
  PlainFloat16Tensor_TCM* out;
  Shape shape;
  uint32_t blocks;
  Case(uint32_t R, uint32_t L, uint32_t out_blocks, uint32_t seed)
      : codes(gen(16 * R * ((L + 31) / 32), seed)),
        scales(gen_scales(R * ((L + 31) / 32), seed)),
        cb(codes),
        sb(scales),
        shape(R, L),
        blocks(R * ((L + 31) / 32)) {
    values = &ts.make<QuantUint8Tensor_TCM>({1, 1, 1, uint32_t(codes.size())});
    scl = &ts.make<QuantUint8Tensor_TCM>({1, 1, 1, uint32_t(scales.size())});
    values->set_raw_data_despite_danger(cb.p.get());
    scl->set_raw_data_despite_danger(sb.p.get());
    out = &ts.make<PlainFloat16Tensor_TCM>({1, 1, 1, 32 * out_blocks});
  }
  static std::vector<uint8_t> gen(uint32_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = uint8_t((i * 37u + seed * 101u) ^ (i >> 3));
    return v;
  }
  static std::vector<uint8_t> gen_scales(uint32_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = uint8_t(112 + (i * 7 + seed) % 26);  // 2^-15 .. 2^10
    return v;
  }
  uint16_t half(uint32_t i) const {
    uint16_t h;
    std::memcpy(&h, static_cast<uint8_t const*>(out->raw_data()) + 2 * i, 2);
    return h;
  }
  uint16_t want(uint32_t i) const {
    const uint32_t b = i / 32, v = i % 32;
    const uint8_t byte = codes[16 * b + v / 2];
    return expected(v % 2 ? byte >> 4 : byte & 15, scales[b]);
  }
  GraphStatus run(OsS oss) { return trisk::mxfp4_to_fp16(*out, *values, *scl, *shape.t, oss); }
};

OsS thread_word(uint32_t n, uint32_t k) { return OsS(n | (k << 16)); }

TEST(Mxfp4ToFp16, RegisteredRowAndFlags) {
  EXPECT_EQ(registered_rows({"quant/mxfp4_fp16.cpp"}),
            (std::set<RegisteredRow>{{"q::mxfp4_to_fp16", kSig, "core", 0x62}}));
}

// Every code under every scale byte: the code's value times 2^(s - 127),
// rounded once to half (exact inside the half range), zero for s = 0, the
// infinities and NaN for s = 255.
TEST(Mxfp4ToFp16, EveryCodeUnderEveryScale) {
  Tensors ts;
  std::vector<uint8_t> codes(256 * 16), scales(256);
  for (uint32_t s = 0; s < 256; ++s) {
    scales[s] = uint8_t(s);
    for (uint32_t m = 0; m < 16; ++m) codes[16 * s + m] = uint8_t(((2 * m) % 16) | (((2 * m + 1) % 16) << 4));
  }
  auto& values = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, uint32_t(codes.size())});
  auto& scl = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, 256});
  auto& out = ts.make<PlainFloat16Tensor_TCM>({1, 1, 1, 256 * 32});
  std::memcpy(values.raw_data(), codes.data(), codes.size());
  std::memcpy(scl.raw_data(), scales.data(), 256);
  Shape shape(256, 32);
  ASSERT_EQ(trisk::mxfp4_to_fp16(out, values, scl, *shape.t, OsS(1)), 0);
  auto const* o = static_cast<uint16_t const*>(out.raw_data());
  for (uint32_t s = 0; s < 256; ++s)
    for (uint32_t v = 0; v < 32; ++v) {
      const uint16_t got = o[32 * s + v], want = expected(uint8_t(v % 16), uint8_t(s));
      if (nan16(want))
        ASSERT_TRUE(nan16(got)) << s << " " << v;
      else
        ASSERT_EQ(got, want) << s << " " << v;
    }
  // The named rows.
  const uint16_t at127[16] = {0x0000, 0x3800, 0x3C00, 0x3E00, 0x4000, 0x4200, 0x4400, 0x4600,
                              0x8000, 0xB800, 0xBC00, 0xBE00, 0xC000, 0xC200, 0xC400, 0xC600};
  for (uint32_t v = 0; v < 16; ++v) EXPECT_EQ(o[32 * 127 + v], at127[v]) << v;
  EXPECT_EQ(o[32 * 135 + 7], round16(1536.0));
  for (uint32_t v = 0; v < 32; ++v) EXPECT_EQ(o[v] & 0x7FFF, 0) << v;
  EXPECT_EQ(o[8], 0x8000);
  EXPECT_EQ(o[9], 0x8000);
}

// Rows of 40 values take two blocks each; eleven blocks on one thread (a
// group of eight and a tail of three) write 704 bytes and nothing after.
TEST(Mxfp4ToFp16, PartialBlocksAndTheTail) {
  struct Geometry {
    uint32_t R, L, out_blocks;
  };
  for (auto g : {Geometry{3, 40, 8}, Geometry{11, 32, 16}, Geometry{1, 352, 12}, Geometry{0, 64, 2}}) {
    Case c(g.R, g.L, g.out_blocks, g.R + g.L);
    ASSERT_EQ(c.run(OsS(1)), 0);
    for (uint32_t i = 0; i < 32 * c.blocks; ++i) ASSERT_EQ(c.half(i), c.want(i)) << g.R << " " << g.L << " " << i;
    auto const* o = static_cast<uint8_t const*>(c.out->raw_data());
    for (uint32_t k = 64 * c.blocks; k < c.out->total_storage_bytes() + 256; ++k) ASSERT_EQ(o[k], kCanary) << k;
  }
}

// Each thread alone writes exactly its rows: thread k of n takes R / n rows,
// one more when k < R mod n, from row k (R / n) + min(k, R mod n).
TEST(Mxfp4ToFp16, EachThreadWritesItsRows) {
  for (uint32_t n : {1u, 2u, 4u, 5u, 7u})
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t R = 6, L = 64, q = R / n, r = R % n;
      const uint32_t first = k * q + std::min(k, r), rows = q + (k < r ? 1 : 0);
      Case c(R, L, 12, 3);
      ASSERT_EQ(c.run(thread_word(n, k)), 0);
      for (uint32_t i = 0; i < 12 * 32; ++i) {
        const uint32_t row = i / 64;
        if (row >= first && row < first + rows)
          ASSERT_EQ(c.half(i), c.want(i)) << n << " " << k << " " << i;
        else
          ASSERT_EQ(c.half(i), 0xA5A5) << n << " " << k << " " << i;
      }
    }
}

// R = 6, L = 64 on 2, 4 and 5 real threads: the bytes of one thread, every row written.
TEST(Mxfp4ToFp16, RealThreadsWriteEveryRowOnce) {
  Case one(6, 64, 12, 9);
  ASSERT_EQ(one.run(OsS(1)), 0);
  std::vector<uint16_t> ref(12 * 32);
  for (uint32_t i = 0; i < ref.size(); ++i) {
    ref[i] = one.half(i);
    ASSERT_EQ(ref[i], one.want(i)) << i;
  }
  for (uint32_t n : {2u, 4u, 5u}) {
    Case c(6, 64, 12, 9);
    std::vector<std::thread> th;
    for (uint32_t k = 0; k < n; ++k) th.emplace_back([&, k] { EXPECT_EQ(c.run(thread_word(n, k)), 0); });
    for (auto& t : th) t.join();
    for (uint32_t i = 0; i < ref.size(); ++i) ASSERT_EQ(c.half(i), ref[i]) << n << " " << i;
  }
}

// An output or an input short of the blocks the shape names: status 7, an
// error line, nothing written.
TEST(Mxfp4ToFp16, ShortTensorsAreRefused) {
  struct Short {
    uint32_t out_blocks, code_bytes, scale_bytes;
  };
  for (auto s : {Short{5, 96, 6}, Short{6, 95, 6}, Short{6, 96, 5}, Short{0, 96, 6}}) {
    Tensors ts;
    auto& values = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, s.code_bytes});
    auto& scl = ts.make<QuantUint8Tensor_TCM>({1, 1, 1, s.scale_bytes});
    std::memset(values.raw_data(), 0x11, s.code_bytes);
    std::memset(scl.raw_data(), 127, s.scale_bytes);
    auto& out = ts.make<PlainFloat16Tensor_TCM>({1, 1, 1, 32 * s.out_blocks});
    Shape shape(3, 64);
    zp_test::LogCapture log(0);
    for (uint32_t n : {1u, 2u}) EXPECT_EQ(trisk::mxfp4_to_fp16(out, values, scl, *shape.t, thread_word(n, 0)), 7);
    EXPECT_TRUE(log.contains("mxfp4_to_fp16: 3 rows of 64 values need 6 blocks"));
    EXPECT_TRUE(untouched(out));
  }
}

TEST(Mxfp4ToFp16, RunsAsAGraph) {
  OpRunner runner;
  const uint32_t R = 5, L = 70, per_row = 3, blocks = R * per_row;
  const auto codes = Case::gen(16 * blocks, 4), scales = Case::gen_scales(blocks, 4);
  OpTensor v = out_t("FB", {1, 1, 1, 16 * blocks});
  v.elements = codes;
  v.constant = true;
  OpTensor s = out_t("FB", {1, 1, 1, blocks});
  s.elements = scales;
  s.constant = true;
  OpTensor shape = out_t("s4", {1, 1, R, L});
  shape.constant = true;
  const auto r = runner.run(kSig, {v, s, shape}, out_t("Fe", {1, 1, R, 32 * per_row}));
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  const auto got = decode(r.elements);
  ASSERT_EQ(got.size(), 32u * blocks);
  for (uint32_t i = 0; i < got.size(); ++i) {
    const uint8_t byte = codes[16 * (i / 32) + (i % 32) / 2];
    ASSERT_EQ(got[i], expected(i % 2 ? byte >> 4 : byte & 15, scales[i / 32])) << i;
  }
}

}  // namespace
}  // namespace mxfp4_fp16_test
}  // namespace ops_int_test
