// Float16 flat casts: the narrowing against an exact integer model over every
// exponent and every halfway pattern, the reference edge list, the widening
// of every half, the int32 rows, exact byte counts behind canaries, the
// flat-to-crouton cast over many shapes, and every signature through the
// exported interface.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/quant/cast_fp16_flat.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"

namespace ops_int_test {
namespace cast_fp16_flat_test {
namespace {

// Single bits to half bits by exact integer rounding of m x 2^e onto the
// half grid (quantum 2^max(E - 10, -24)), ties to even.
uint16_t model_half(uint32_t x) {
  const uint16_t s = static_cast<uint16_t>((x >> 16) & 0x8000);
  const uint32_t ef = (x >> 23) & 0xFF, mf = x & 0x7FFFFF;
  // A NaN keeps its sign and the upper payload bits and is made quiet by bit 9. 0x7F800001 loses
  // its whole payload and becomes 0x7E00; 0xFFFFE000 becomes 0xFFFF.
  if (ef == 0xFF) return mf ? uint16_t(s | 0x7E00 | ((mf >> 13) & 0x1FF)) : uint16_t(s | 0x7C00);
  // Zero has to leave here, since __builtin_clzll below is undefined for 0.
  if (ef == 0 && mf == 0) return s;
  // A normal single gets its hidden bit back, a subnormal one has none. For 1.0 the result is M =
  // 0x800000 and E = 127 - 150 = -23.
  const uint64_t M = ef ? (mf | 0x800000u) : mf;
  const int E = ef ? int(ef) - 150 : -149;  // value = M x 2^E
  int top = 63 - __builtin_clzll(M) + E;   // floor(log2 value)
  // A normal half keeps ten bits below its leading one, but the spacing never goes finer than
  // 2^-24, the step of the subnormal halves. For 1.0 top is 0, q is -10 and shift is 13.
  const int q = std::max(top - 10, -24);
  const int shift = q - E;
  uint64_t r;
  if (shift <= 0) {
    r = M << -shift;
  } else if (shift > 40) {
    r = 0;
  } else {
    r = M >> shift;
    // Compares the dropped bits with half a step. 0x33000000 is 2^-25, exactly half the smallest
    // half, and goes to the even 0; 0x33000001 lies just above and becomes 0x0001.
    const uint64_t rem = M & ((uint64_t{1} << shift) - 1), half = uint64_t{1} << (shift - 1);
    if (rem > half || (rem == half && (r & 1))) ++r;
  }
  // value r x 2^q
  if (r == 0) return s;
  // Below 1024 there is no leading bit to remove, so r is the subnormal code as it stands. If
  // rounding brings r up to 1024 the normal path takes over and yields 0x0400.
  if (q == -24 && r < 1024) return uint16_t(s | r);
  int ex = q + 10;  // r in [1024, 2048] for this exponent
  // Rounding can carry into a new power of two. 65520 is 2047.5 steps of 32; the tie goes to 2048,
  // which becomes 1024 with ex 16 and so infinity. 65519 stays at 2047 and gives 0x7BFF.
  if (r == 2048) {
    r = 1024;
    ++ex;
  }
  if (ex > 15) return uint16_t(s | 0x7C00);
  return uint16_t(s | ((ex + 15) << 10) | (r - 1024));
}

std::vector<uint16_t> vec_of(std::vector<uint32_t> const& xs) {
  // Sized up front, because the conversion writes through a bare pointer and cannot grow the
  // vector.
  std::vector<uint16_t> y(xs.size());
  trisk::fp16_cast::f32_to_f16_vec(y.data(), xs.data(), xs.size());
  return y;
}

TEST(Fp16FlatCastRules, TheModelHoldsTheListedEdges) {
  struct Row {
    uint32_t x;
    uint16_t h;
  };
  const Row rows[] = {{std::bit_cast<uint32_t>(65519.0f), 0x7BFF}, {std::bit_cast<uint32_t>(65520.0f), 0x7C00},
                      {0x33000000, 0x0000},                         {0x33000001, 0x0001},
                      {0x80000000, 0x8000},                         {0x7F800001, 0x7E00},
                      {0x7FC00000, 0x7E00},                         {0xFFFFE000, 0xFFFF},
                      {std::bit_cast<uint32_t>(1.0f), 0x3C00},       {std::bit_cast<uint32_t>(65504.0f), 0x7BFF},
                      {0x7F800000, 0x7C00},                         {0xFF800000, 0xFC00}};
  // The same rows are put to the model and to the vector routine, so a disagreement in the sweeps
  // below can be traced to one side.
  std::vector<uint32_t> xs;
  for (auto const& r : rows) {
    EXPECT_EQ(model_half(r.x), r.h) << std::hex << r.x;
    xs.push_back(r.x);
  }
  const auto got = vec_of(xs);
  for (size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(got[i], rows[i].h) << std::hex << xs[i];
}

TEST(Fp16FlatCastRules, TheVectorPathEqualsTheModelOnEveryExponentAndHalfwayPattern) {
  std::vector<uint32_t> xs;
  std::mt19937 rng(148);
  for (uint32_t s = 0; s < 2; ++s)
    for (uint32_t e = 0; e < 256; ++e) {
      const uint32_t base = (s << 31) | (e << 23);
      // The bit at which a tie occurs depends on the exponent: bit 12 for normal halves, higher
      // for subnormal ones. Trying each k covers them all without working out which applies.
      for (int k = 0; k < 23; ++k) {
        const uint32_t b = 1u << k;
        // Gives the tie itself, its neighbours one below and one above, and the tie with an odd
        // bit over it. At exponent field 127 and k 12, 0x3F801000 stays at 0x3C00 while 0x3F803000
        // goes up to 0x3C02. The hi values fill only bits above the pattern, so they do not
        // disturb it.
        for (uint32_t m : {b, b - 1, b + 1, b | (b >> 1), (b << 1) | b, (b << 1) | b | 1, (b << 1) | (b - 1)})
          for (uint32_t hi : {0u, 0x7FFFFFu & ~((b << 2) - 1), rng() & 0x7FFFFFu & ~((b << 2) - 1)})
            xs.push_back(base | ((hi | m) & 0x7FFFFF));
      }
      xs.push_back(base | 0x7FFFFF);
      for (int i = 0; i < 64; ++i) xs.push_back(base | (rng() & 0x7FFFFF));
    }
  const auto got = vec_of(xs);
  for (size_t i = 0; i < xs.size(); ++i) ASSERT_EQ(got[i], model_half(xs[i])) << std::hex << xs[i];
  // Every single, when asked for.
  if (std::getenv("ZP_FULL_FP16_SWEEP")) {
    // Works through all 2^32 patterns in pieces of 65536, which keeps the buffers small. It runs
    // only when the environment variable is set.
    std::vector<uint32_t> chunk(1 << 16);
    std::vector<uint16_t> y(chunk.size());
    for (uint64_t hi = 0; hi < (uint64_t{1} << 16); ++hi) {
      for (uint32_t lo = 0; lo < chunk.size(); ++lo) chunk[lo] = uint32_t(hi << 16) | lo;
      trisk::fp16_cast::f32_to_f16_vec(y.data(), chunk.data(), chunk.size());
      for (uint32_t lo = 0; lo < chunk.size(); ++lo) ASSERT_EQ(y[lo], model_half(chunk[lo])) << std::hex << chunk[lo];
    }
  }
}

TEST(Fp16FlatCastRules, EveryHalfWidensExactly) {
  std::vector<uint16_t> h(65536);
  for (uint32_t i = 0; i < 65536; ++i) h[i] = uint16_t(i);
  std::vector<uint32_t> f(65536);
  trisk::fp16_cast::f16_to_f32_vec(f.data(), h.data(), h.size());
  for (uint32_t i = 0; i < 65536; ++i) {
    const uint32_t e = (i >> 10) & 0x1F, m = i & 0x3FF;
    const float sign = (i & 0x8000) ? -1.0f : 1.0f;
    // NaNs and infinities are split off because the ldexp formula further down covers finite
    // halves only.
    if (e == 0x1F) {
      if (m == 0) {
        ASSERT_EQ(f[i], (i & 0x8000 ? 0xFF800000u : 0x7F800000u)) << i;
      } else {
        ASSERT_TRUE(std::isnan(std::bit_cast<float>(f[i]))) << i;
        ASSERT_EQ((f[i] >> 13) & 0x3FF, m | 0x200) << i;  // quiet, payload kept
      }
      continue;
    }
    // Multiplying by the sign keeps negative zero, so 0x8000 must widen to 0x80000000. Each finite
    // half fits a single exactly, hence the narrowing to float below does not round.
    const double v = sign * (e ? std::ldexp(1024.0 + m, int(e) - 25) : std::ldexp(double(m), -24));
    ASSERT_EQ(f[i], std::bit_cast<uint32_t>(float(v))) << i;
  }
}

TEST(Fp16FlatCastRules, Int32RowsFollowTheTruncatedSingle) {
  struct Row {
    int32_t x;
    uint16_t h;
  };
  // Includes the ties between halves above 2048, where the step is 2: 2049 goes down to 2048
  // (0x6800) and 2051 up to 2052 (0x6802). From 65520 on the result is infinity.
  const Row rows[] = {{0, 0x0000},          {1, 0x3C00},          {-2048, 0xE800},     {65504, 0x7BFF},
                      {2147483647, 0x7C00}, {INT32_MIN, 0xFC00},  {65519, 0x7BFF},     {65520, 0x7C00},
                      {-1, 0xBC00},         {2049, 0x6800},       {2051, 0x6802},      {-65504, 0xFBFF}};
  std::vector<int32_t> xs;
  for (auto const& r : rows) xs.push_back(r.x);
  std::vector<uint16_t> y(xs.size());
  trisk::fp16_cast::i32_to_f16_vec(y.data(), xs.data(), xs.size());
  for (size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(y[i], rows[i].h) << xs[i];
  // Every integer of at most 24 significant bits converts as nearest even.
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    // Values run from -100000 to 100000, all exact as singles, so the only rounding is the one to
    // half and the model applies. Those beyond 65519 in magnitude also exercise overflow to
    // infinity.
    const int32_t v = int32_t(rng() % 200001) - 100000;
    int32_t one = v;
    uint16_t got;
    // Converts a single element per call, which covers the shortest input as well.
    trisk::fp16_cast::i32_to_f16_vec(&got, &one, 1);
    ASSERT_EQ(got, model_half(std::bit_cast<uint32_t>(float(v)))) << v;
  }
}

// The output has room for more: only the input's elements are written.
TEST(Fp16FlatCastBodies, ExactlyTheElementBytesAreWritten) {
  trisk::register_builtin_ops();
  for (uint32_t n : {20u, 100u, 64u, 1u, 129u}) {
    Tensors ts;
    auto& in = ts.make<PlainFloatTensor>({1, 1, 1, n});
    auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, 256});
    auto& out_tcm = ts.make<PlainFloat16Tensor_TCM>({1, 1, 1, 256});
    auto& in_i = ts.make<Int32Tensor>({1, 1, 1, n});
    auto& back = ts.make<PlainFloatTensor>({1, 1, 1, 256});
    auto* x = static_cast<float*>(in.raw_data());
    auto* xi = static_cast<int32_t*>(in_i.raw_data());
    for (uint32_t i = 0; i < n; ++i) {
      x[i] = float(i) * 0.37f - 9.0f;
      xi[i] = int32_t(i) * 37 - 900;
    }
    auto check = [&](auto& o, auto fn, auto const& src, unsigned esize, auto want_of) {
      auto* bytes = static_cast<uint8_t*>(o.raw_data());
      // The canary reaches 256 bytes past the tensor's own storage, so the buffer behind an output
      // must have that much writable room.
      const size_t total = o.total_storage_bytes() + 256;
      // The fill is renewed on each call, since out is used by two casts and would otherwise still
      // carry the first result.
      std::memset(bytes, 0x5A, total);
      ASSERT_EQ(fn(o, src), 0) << n;
      // For 20 halves bytes 0 to 39 are the result, and from byte 40 on the fill must be intact. A
      // store rounded up to a whole vector would be caught here.
      for (size_t b = n * esize; b < total; ++b) ASSERT_EQ(bytes[b], 0x5A) << n << " byte " << b;
      for (uint32_t i = 0; i < n; ++i) want_of(bytes, i);
    };
    auto half_at = [&](uint8_t const* b, uint32_t i) {
      uint16_t h;
      std::memcpy(&h, b + 2 * i, 2);
      return h;
    };
    check(out, fp32_to_fp16_ref<PlainFloat16Tensor, PlainFloatTensor>, in, 2,
          [&](uint8_t const* b, uint32_t i) { EXPECT_EQ(half_at(b, i), model_half(std::bit_cast<uint32_t>(x[i]))); });
    check(out_tcm, relaxed_precision_cast<PlainFloat16Tensor_TCM, PlainFloatTensor>, in, 2,
          [&](uint8_t const* b, uint32_t i) { EXPECT_EQ(half_at(b, i), model_half(std::bit_cast<uint32_t>(x[i]))); });
    check(out, cast_int32_to_fp16_sarn<PlainFloat16Tensor, Int32Tensor>, in_i, 2, [&](uint8_t const* b, uint32_t i) {
      EXPECT_EQ(half_at(b, i), model_half(std::bit_cast<uint32_t>(float(xi[i]))));
    });
    // Half back to single: 4 bytes each.
    auto& hin = ts.make<PlainFloat16Tensor>({1, 1, 1, n});
    for (uint32_t i = 0; i < n; ++i) static_cast<uint16_t*>(hin.raw_data())[i] = model_half(std::bit_cast<uint32_t>(x[i]));
    check(back, relaxed_precision_cast<PlainFloatTensor, PlainFloat16Tensor>, hin, 4, [&](uint8_t const* b, uint32_t i) {
      float f;
      std::memcpy(&f, b + 4 * i, 4);
      // Widening is exact, so narrowing the result again with the model must give back the half
      // that went in.
      EXPECT_EQ(model_half(std::bit_cast<uint32_t>(f)), static_cast<uint16_t*>(hin.raw_data())[i]);
    });
  }
}

TEST(Fp16FlatCastBodies, AnOutputTooSmallIsRefusedAndNotWritten) {
  trisk::register_builtin_ops();
  Tensors ts;
  auto& in = ts.make<PlainFloatTensor>({1, 1, 1, 100});
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 1, 20});
  auto* bytes = static_cast<uint8_t*>(out.raw_data());
  std::memset(bytes, 0x5A, out.total_storage_bytes());
  EXPECT_EQ((relaxed_precision_cast<PlainFloat16Tensor, PlainFloatTensor>(out, in)), 255);
  EXPECT_EQ((fp32_to_fp16_ref<PlainFloat16Tensor, PlainFloatTensor>(out, in)), 255);
  for (size_t b = 0; b < out.total_storage_bytes(); ++b) ASSERT_EQ(bytes[b], 0x5A);
  auto& c_in = ts.make<PlainFloatTensor>({1, 2, 3, 40});
  // The crouton output has one channel more than the input and is refused all the same, whereas
  // the flat casts above accept a longer output.
  auto& c_out = ts.make<F16CroutonTensor>({1, 2, 3, 41});
  EXPECT_EQ((flat2crouton_fp32_to_fp16<F16CroutonTensor, PlainFloatTensor>(c_out, c_in)), 255);
}

TEST(Fp16FlatCastBodies, FlatToCroutonFillsEveryChunkAndZeroesTheOtherChannels) {
  trisk::register_builtin_ops();
  std::vector<uint32_t> depths;
  for (uint32_t d = 1; d <= 33; ++d) depths.push_back(d);
  for (uint32_t d : {64u, 100u}) depths.push_back(d);
  std::mt19937 rng(9);
  for (uint32_t D : depths)
    for (uint32_t H = 1; H <= 9; ++H)
      for (uint32_t W = 1; W <= 13; ++W) {
        if (D > 33 && (H % 4 != 1 || W % 3 != 1)) continue;  // the deep ones on a sample of shapes
        Tensors ts;
        // One shape, depth 5 with height 3, is run with two batches to cover the step from one
        // batch's blocks to the next.
        const uint32_t B = (D == 5 && H == 3) ? 2 : 1;
        auto& in = ts.make<PlainFloatTensor>({B, H, W, D});
        auto& out = ts.make<F16CroutonTensor>({B, H, W, D});
        // Minimal padding: blocks of 8 rows x 4 columns x 32 channels, depth fastest.
        const uint32_t chunks = (D + 31) / 32, cols = (W + 3) / 4, per_batch = (H + 7) / 8 * cols * chunks;
        void* const* table = out.blocktab_ptr();
        // A block is 8 x 4 x 32 halves of 2 bytes, 2048 in all. The fill lets the checks below
        // tell bytes that were zeroed from bytes that were never written.
        for (uint32_t i = 0; i < per_batch * B; ++i) std::memset(table[i], 0xAB, 2048);
        auto* x = static_cast<uint32_t*>(in.raw_data());
        const uint32_t n = B * H * W * D;
        for (uint32_t i = 0; i < n; ++i) x[i] = (rng() & 0x8FFFFFFF) | 0x30000000;  // magnitudes 2^-31 .. 2^32
        ASSERT_EQ((flat2crouton_fp32_to_fp16<F16CroutonTensor, PlainFloatTensor>(out, in)), 0);
        for (uint32_t b = 0; b < B; ++b)
          for (uint32_t h = 0; h < (H + 7) / 8 * 8; ++h)
            for (uint32_t w = 0; w < (W + 3) / 4 * 4; ++w)
              for (uint32_t d = 0; d < chunks * 32; ++d) {
                auto* blk = static_cast<uint8_t*>(table[b * per_batch + (h / 8 * cols + w / 4) * chunks + d / 32]);
                uint16_t v;
                // A row takes 256 bytes and a pair of columns 128; within the pair the two columns
                // alternate for each channel. Row 1, column 3, channel 5 is at 256 + 128 + 20 + 2
                // = 406.
                std::memcpy(&v, blk + 256 * (h % 8) + 128 * ((w % 4) / 2) + 4 * (d % 32) + 2 * (w % 2), 2);
                uint16_t want;
                // The row test comes first: below the height even the spare columns and channels
                // keep the fill, and only within valid rows are they zero.
                if (h >= H)
                  want = 0xABAB;  // rows below the height are not written
                else if (w >= W || d >= D)
                  want = 0;
                else
                  want = model_half(x[((b * H + h) * W + w) * D + d]);
                ASSERT_EQ(v, want) << "D " << D << " H " << H << " W " << W << " at " << b << "," << h << "," << w
                                   << "," << d;
              }
      }
}

OpTensor of(std::string const& tag, std::vector<uint32_t> dims, std::vector<uint8_t> elements) {
  OpTensor t;
  t.tag = tag;
  t.dims = std::move(dims);
  t.elements = std::move(elements);
  return t;
}

// Every registration, derived here from the element types of its function
// and the tag table.
struct Sig {
  const char* op;
  const char* codes;
};
const Sig kSigs[] = {{"q::Cast_fp32_to_fp16_plain", "fe.ff"},    {"q::Cast_fp32_to_fp16", "fe.ff"},
                     {"q::Cast_fp32_to_fp16.tcm", "Fe.Ff"},     {"q::Cast_fp32_to_fp16.tcm", "Fe.ff"},
                     {"q::Cast_fp32_to_fp16", "Fe.Ff"},         {"q::Cast_fp32_to_fp16", "fe.Ff"},
                     {"q::Cast_fp16_to_fp32", "ff.fe"},         {"q::Cast_fp16_to_fp32", "Ff.Fe"},
                     {"q::Cast_int32_to_fp16.tcm", "Fe.Fi"},    {"q::Cast_int32_to_fp16", "fe.fi"},
                     {"q::ForceFormat_Crouton_Cast", "ce.ff"},  {"q::ForceFormat_Crouton_Cast", "Ce.ff"}};

TEST(Fp16FlatCastGraphs, EverySignatureRunsThroughTheInterface) {
  OpRunner runner;
  const std::vector<uint32_t> edge = {std::bit_cast<uint32_t>(65519.0f), std::bit_cast<uint32_t>(65520.0f),
                                      0x33000000, 0x33000001, 0x80000000, 0x7F800001, 0x7FC00000, 0xFFFFE000};
  const std::vector<uint16_t> edge_want = {0x7BFF, 0x7C00, 0x0000, 0x0001, 0x8000, 0x7E00, 0x7E00, 0xFFFF};
  for (auto const& s : kSigs) {
    const std::string op = std::string(s.op).substr(3);
    const std::string codes = s.codes;
    const std::string out_tag = codes.substr(0, 2), in_tag = codes.substr(3, 2);
    const std::string sig = op + "@" + codes;
    std::vector<uint32_t> dims;
    std::vector<uint8_t> in_bytes, want;
    if (in_tag[1] == 'f' && out_tag[1] == 'e') {
      std::vector<uint32_t> x = edge;
      // Adds 92 ordinary values to the 8 edges, making the 100 elements that both the flat shape
      // and the crouton shape 1 x 2 x 5 x 10 require.
      for (int i = 0; i < 92; ++i) x.push_back(std::bit_cast<uint32_t>(float(i) * 1.3f - 50.0f));
      std::vector<uint16_t> y;
      for (uint32_t v : x) y.push_back(model_half(v));
      // Pins the model to the listed results before its output is used as the expectation.
      for (size_t i = 0; i < edge_want.size(); ++i) ASSERT_EQ(y[i], edge_want[i]);
      dims = out_tag[0] == 'c' || out_tag[0] == 'C' ? std::vector<uint32_t>{1, 2, 5, 10} : std::vector<uint32_t>{1, 1, 1, 100};
      in_bytes = bytes_of(x);
      want = bytes_of(y);
    } else if (in_tag[1] == 'e') {
      std::vector<uint16_t> x;
      std::vector<float> y;
      for (int i = 0; i < 100; ++i) {
        // Multiples of 0.75 from -30 to 44.25 are exact as halves, so f itself is what the
        // widening must return.
        const float f = float(i) * 0.75f - 30.0f;
        x.push_back(model_half(std::bit_cast<uint32_t>(f)));
        y.push_back(f);
      }
      dims = {1, 1, 1, 100};
      in_bytes = bytes_of(x);
      want = bytes_of(y);
    } else {
      // The first six results are written by hand, among them the overflow of both integer limits
      // to infinity; the other 94 come from the model and are small enough to be exact as singles.
      std::vector<int32_t> x = {0, 1, -2048, 65504, INT32_MAX, INT32_MIN};
      std::vector<uint16_t> y = {0x0000, 0x3C00, 0xE800, 0x7BFF, 0x7C00, 0xFC00};
      for (int i = 0; i < 94; ++i) {
        x.push_back(i * 97 - 4000);
        y.push_back(model_half(std::bit_cast<uint32_t>(float(i * 97 - 4000))));
      }
      dims = {1, 1, 1, 100};
      in_bytes = bytes_of(x);
      want = bytes_of(y);
    }
    OpTensor out = of(out_tag, dims, {});
    const auto r = runner.run(sig, {of(in_tag, dims, in_bytes)}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    EXPECT_EQ(r.elements, want) << sig;
  }
}

TEST(Fp16FlatCastSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  // Built from the table that drives the interface test, so a registration accepted here has also
  // been run there.
  std::set<std::string> want;
  for (auto const& s : kSigs) want.insert(std::string(s.op) + " " + std::string(s.op).substr(3) + "@" + s.codes);
  EXPECT_EQ(registered_in("quant/cast_fp16_flat.cpp"), want);
}

}  // namespace
}  // namespace cast_fp16_flat_test
}  // namespace ops_int_test
