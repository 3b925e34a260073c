// The generic concat over tensors of one stored form (type, layout,
// quantization) copies bytes by runs or blocks; the model is the element
// walk (concat_va_reference) on a twin output with the same starting bytes.
// Every byte of the output's storage is compared, canaries and padding
// included, and the inputs must stay as they were. Seed and iteration count:
// ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/layout/concat.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace concat_generic_runs_test {
namespace {

using ops_int_test::PaddedCroutons;
using ops_int_test::Tensors;

Vector<Tensor const*> rest_of(std::vector<Tensor const*> const& v) {
  return Vector<Tensor const*>(v.data() + 1, v.size() - 1);
}

// A 16-bit float code without NaN (a NaN becomes the infinity of its sign).
uint16_t no_nan16(uint16_t x, bool bf16) {
  const uint16_t exp = bf16 ? 0x7F80 : 0x7C00, frac = bf16 ? 0x7F : 0x3FF;
  return (x & exp) == exp && (x & frac) != 0 ? uint16_t((x & 0x8000) | exp) : x;
}

// Element values the walk keeps: finite or infinite floats, no NaN; integers
// exact in single precision; any code of an 8/16-bit quantized type.
template <class E>
E walk_safe(std::mt19937& rng) {
  const uint32_t r = rng();
  if constexpr (std::is_same_v<E, float>) {
    static constexpr uint32_t edge[] = {0, 0x80000000u, 0x7F800000u, 0xFF800000u, 1, 0x7F7FFFFFu, 0x00800000u};
    uint32_t bits = r % 8 == 0 ? edge[(r >> 3) % 7] : rng();
    if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu) != 0) bits &= 0xFF800000u;
    return std::bit_cast<float>(bits);
  } else if constexpr (std::is_same_v<E, int32_t>) {
    static constexpr int32_t edge[] = {0, 1, -1, 1 << 24, -(1 << 24), INT32_MIN, 1 << 30};
    return r % 8 == 0 ? edge[(r >> 3) % 7] : int32_t(r % (1u << 25)) - (1 << 24);
  } else if constexpr (std::is_same_v<E, Float16> || std::is_same_v<E, BFloat16>) {
    return E::from_bits(no_nan16(uint16_t(r), std::is_same_v<E, BFloat16>));
  } else {
    return static_cast<E>(r);
  }
}

template <class A, class B>
void one_flat_case(std::mt19937& rng, std::string const& what) {
  using E = typename A::element_type;
  Tensors ts;
  auto& axis_t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  const unsigned axis = rng() % 4, n = 1 + rng() % 4;
  std::array<uint32_t, 4> base = {1 + rng() % 3, 1 + rng() % 9, 1 + rng() % 11, 1 + rng() % 37};
  *static_cast<float*>(axis_t.raw_data()) = float(axis);
  const int32_t off = int32_t(rng() % 256);
  const float step = rng() % 2 ? 0.5f : 0.0123f;
  std::vector<Tensor const*> ins;
  std::vector<std::vector<uint8_t>> before;
  std::array<uint32_t, 4> od = base;
  od[axis] = 0;
  for (unsigned i = 0; i < n; ++i) {
    std::array<uint32_t, 4> d = base;
    d[axis] = rng() % 5 == 0 ? 0 : 1 + rng() % 13;  // an empty input now and then
    od[axis] += d[axis];
    Tensor* t;
    if (rng() % 2) {
      t = &ts.make<A>({d[0], d[1], d[2], d[3]}, off, step);
    } else {
      t = &ts.make<B>({d[0], d[1], d[2], d[3]}, off, step);
    }
    auto* p = static_cast<E*>(t->raw_data());
    const uint64_t cnt = uint64_t{d[0]} * d[1] * d[2] * d[3];
    for (uint64_t k = 0; k < cnt; ++k) p[k] = walk_safe<E>(rng);
    before.emplace_back(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + cnt * sizeof(E));
    ins.push_back(t);
  }
  if (od[axis] == 0) return;
  auto& out = ts.make<A>({od[0], od[1], od[2], od[3]}, off, step);
  auto& model = ts.make<B>({od[0], od[1], od[2], od[3]}, off, step);
  const size_t bytes = out.total_storage_bytes() + 256;
  {
    zp_test::LogCapture cap(1);
    ASSERT_EQ(concat_va_impl<Tensor>(out, axis_t, *ins[0], rest_of(ins)), 0) << what;
    EXPECT_FALSE(cap.contains("Concat using reference")) << what;  // no case takes the walk
  }
  ASSERT_EQ(concat_va_reference<Tensor>(model, axis, *ins[0], rest_of(ins)), 0) << what;
  auto const* a = static_cast<uint8_t const*>(out.raw_data());
  auto const* b = static_cast<uint8_t const*>(model.raw_data());
  for (size_t k = 0; k < bytes; ++k) ASSERT_EQ(a[k], b[k]) << what << " byte " << k << " axis " << axis;
  for (unsigned i = 0; i < n; ++i) {
    if (before[i].empty()) continue;  // an empty input has nothing to compare (and no data pointer)
    EXPECT_EQ(std::memcmp(const_cast<Tensor*>(ins[i])->raw_data(), before[i].data(), before[i].size()), 0) << what;
  }
}

TEST(ConcatGenericRuns, FlatOfOneStoredFormEqualsTheElementWalk) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x117D, 300);
  std::mt19937 rng(plan.seed);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    const std::string what = "seed " + std::to_string(plan.seed) + " iteration " + std::to_string(it);
    switch (it % 6) {
      case 0: one_flat_case<QuantUint8Tensor, QuantUint8Tensor_TCM>(rng, what + " u8"); break;
      case 1: one_flat_case<QuantInt8Tensor, QuantInt8Tensor>(rng, what + " i8"); break;
      case 2: one_flat_case<QuantUint16Tensor, QuantUint16Tensor_TCM>(rng, what + " u16"); break;
      case 3: one_flat_case<PlainFloat16Tensor, PlainFloat16Tensor_TCM>(rng, what + " f16"); break;
      case 4: one_flat_case<PlainFloatTensor, PlainFloatTensor_TCM>(rng, what + " f32"); break;
      default: one_flat_case<Int32Tensor, Int32Tensor_TCM>(rng, what + " i32"); break;
    }
    if (HasFatalFailure()) return;
  }
}

template <class T>
void one_crouton_case(std::mt19937& rng, std::string const& what, bool& walked) {
  using E = typename T::element_type;
  constexpr bool f16 = std::is_same_v<E, Float16>, bf16 = std::is_same_v<E, BFloat16>;
  PaddedCroutons pc;
  Tensors ts;
  auto& axis_t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  const unsigned axis = rng() % 8 == 0 ? 0 : 1 + rng() % 3, n = 1 + rng() % 3;
  *static_cast<float*>(axis_t.raw_data()) = float(axis);
  std::array<uint32_t, 4> base = {1 + rng() % 2, 1 + rng() % 12, 1 + rng() % 12, 1 + rng() % 70};
  // Mostly an output of whole blocks (the block path), else tails (the walk).
  constexpr uint32_t cols = sizeof(E) == 1 ? 8 : 4;
  const uint32_t grain[4] = {1, 8, cols, 32};
  const bool whole = rng() % 3 != 0;
  if (whole)
    for (unsigned k = 1; k < 4; ++k) base[k] = grain[k] * (1 + rng() % 2);
  const int32_t off = int32_t(rng() % 256);
  std::vector<Tensor const*> ins;
  std::vector<std::vector<uint8_t>> before;
  std::array<uint32_t, 4> od = base;
  od[axis] = 0;
  for (unsigned i = 0; i < n; ++i) {
    std::array<uint32_t, 4> d = base;
    d[axis] = 1 + rng() % (axis == 3 ? 45 : 11);
    // The last input fills the output's last block.
    if (whole && i + 1 == n) d[axis] += (grain[axis] - (od[axis] + d[axis]) % grain[axis]) % grain[axis];
    od[axis] += d[axis];
    // Pads inside a block, whole blocks, or none.
    std::array<uint8_t, 4> pad = {0, 0, 0, 0};
    if (rng() % 3 != 0) {
      pad[1] = uint8_t(rng() % 12);
      pad[2] = uint8_t(rng() % 12);
      const unsigned k = rng() % 4;
      pad[3] = uint8_t(k == 0 ? 0 : k == 1 ? 32 : rng() % 41);
    }
    T& t = pc.make<T>(d, pad, off, 0.25f);
    if constexpr (f16 || bf16) {
      for (unsigned b = 0; b < d[0]; ++b)
        for (unsigned h = 0; h < d[1]; ++h)
          for (unsigned w = 0; w < d[2]; ++w)
            for (unsigned c = 0; c < d[3]; ++c) {
              E& e = ops_int_test::at(t, b, h, w, c);
              e = E::from_bits(no_nan16(e.bits(), bf16));
            }
    }
    for (unsigned k = 0; k < t.blocktab_len(); ++k) {
      auto const* blk = static_cast<uint8_t const*>(t.blocktab_ptr()[k]);
      before.emplace_back(blk, blk + 2048);
    }
    ins.push_back(&t);
  }
  // Now and then an output pad (the walk for both).
  std::array<uint8_t, 4> opad = {0, 0, 0, 0};
  if (rng() % 8 == 0) opad[2] = 1;
  T& out = pc.make<T>(od, opad, off, 0.25f);
  T& model = pc.make<T>(od, opad, off, 0.25f);
  ASSERT_EQ(out.blocktab_len(), model.blocktab_len());
  for (unsigned k = 0; k < out.blocktab_len(); ++k) std::memcpy(model.blocktab_ptr()[k], out.blocktab_ptr()[k], 2048);
  {
    zp_test::LogCapture cap(1);
    ASSERT_EQ(concat_va_impl<Tensor>(out, axis_t, *ins[0], rest_of(ins)), 0) << what;
    walked = walked || cap.contains("Concat using reference");
    const bool expect_walk = axis == 0 || opad[2] != 0 || od[1] % 8 != 0 || od[2] % cols != 0 || od[3] % 32 != 0;
    EXPECT_EQ(cap.contains("Concat using reference"), expect_walk) << what;
  }
  ASSERT_EQ(concat_va_reference<Tensor>(model, axis, *ins[0], rest_of(ins)), 0) << what;
  for (unsigned k = 0; k < out.blocktab_len(); ++k) {
    auto const* a = static_cast<uint8_t const*>(out.blocktab_ptr()[k]);
    auto const* b = static_cast<uint8_t const*>(model.blocktab_ptr()[k]);
    for (unsigned j = 0; j < 2048; ++j)
      ASSERT_EQ(a[j], b[j]) << what << " block " << k << " byte " << j << " axis " << axis << " n " << n;
  }
  size_t q = 0;
  for (auto const* t : ins) {
    auto const& c = static_cast<T const&>(*t);
    for (unsigned k = 0; k < c.blocktab_len(); ++k, ++q)
      EXPECT_EQ(std::memcmp(c.blocktab_ptr()[k], before[q].data(), 2048), 0) << what;
  }
}

TEST(ConcatGenericRuns, CroutonsOfOneStoredFormEqualTheElementWalk) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x117D2, 120);
  std::mt19937 rng(plan.seed);
  bool walked = false;
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    const std::string what = "seed " + std::to_string(plan.seed) + " iteration " + std::to_string(it);
    switch (it % 5) {
      case 0: one_crouton_case<QUint8CroutonTensor>(rng, what + " u8", walked); break;
      case 1: one_crouton_case<QInt8CroutonTensor_TCM>(rng, what + " i8", walked); break;
      case 2: one_crouton_case<QUint16CroutonTensor>(rng, what + " u16", walked); break;
      case 3: one_crouton_case<F16CroutonTensor>(rng, what + " f16", walked); break;
      default: one_crouton_case<BFloat16CroutonTensor_TCM>(rng, what + " bf16", walked); break;
    }
    if (HasFatalFailure()) return;
  }
}

// The block path only where no input block shares a byte with an output
// block. Two 1x8x8x32 8-bit croutons join on depth into 1x8x8x64 (one block
// each, two for the output), the blocks placed in one arena: output and
// input blocks interleaved but apart (the block path, bytes as the walk's),
// an input block that is an output block, and one that starts inside one
// (the walk, with its warning, for both).
TEST(ConcatGenericRuns, CroutonBlocksSharingBytesWithTheOutputKeepTheWalk) {
  struct Place {
    const char* what;
    size_t out0, out1, a, b;  // arena offsets of the four blocks
    bool walk;
  };
  const Place places[] = {
      {"interleaved, apart", 0, 4096, 2048, 6144, false},
      {"inputs below and above", 2048, 4096, 0, 6144, false},
      {"input block is output block", 0, 2048, 4096, 2048, true},
      {"input block inside an output block", 0, 4096, 6144, 1024, true},
      {"output block inside an input block", 2047, 4096, 6144, 0, true},
  };
  std::mt19937 rng(0x117C);
  for (Place const& pl : places) {
    PaddedCroutons pc;
    Tensors ts;
    auto& axis_t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(axis_t.raw_data()) = 3.0f;
    auto& a = pc.make<QUint8CroutonTensor>({1, 8, 8, 32}, {0, 0, 0, 0}, 3, 0.5f);
    auto& b = pc.make<QUint8CroutonTensor>({1, 8, 8, 32}, {0, 0, 0, 0}, 3, 0.5f);
    auto& out = pc.make<QUint8CroutonTensor>({1, 8, 8, 64}, {0, 0, 0, 0}, 3, 0.5f);
    auto& model = pc.make<QUint8CroutonTensor>({1, 8, 8, 64}, {0, 0, 0, 0}, 3, 0.5f);
    ASSERT_EQ(out.blocktab_len(), 2u);
    std::vector<uint8_t> arena(8192 + 2048);
    for (auto& x : arena) x = uint8_t(rng());
    *a.blocktab_at(0) = arena.data() + pl.a;
    *b.blocktab_at(0) = arena.data() + pl.b;
    *out.blocktab_at(0) = arena.data() + pl.out0;
    *out.blocktab_at(1) = arena.data() + pl.out1;
    std::vector<Tensor const*> v = {&a, &b};
    zp_test::LogCapture cap(1);
    if (!pl.walk) {
      for (unsigned k = 0; k < 2; ++k) std::memcpy(model.blocktab_ptr()[k], out.blocktab_ptr()[k], 2048);
      ASSERT_EQ(concat_va_reference<Tensor>(model, 3, a, rest_of(v)), 0) << pl.what;
      cap.clear();
    }
    ASSERT_EQ(concat_va_impl<Tensor>(out, axis_t, a, rest_of(v)), 0) << pl.what;
    EXPECT_EQ(cap.contains("Concat using reference"), pl.walk) << pl.what;
    if (!pl.walk) {
      for (unsigned k = 0; k < 2; ++k)
        EXPECT_EQ(std::memcmp(out.blocktab_ptr()[k], model.blocktab_ptr()[k], 2048), 0) << pl.what << " block " << k;
    }
  }
}

// Inputs of another quantization, type or layout than the output keep the
// walk, which converts their values.
TEST(ConcatGenericRuns, OtherStoredFormsKeepTheWalk) {
  Tensors ts;
  auto& axis_t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(axis_t.raw_data()) = 3.0f;
  auto& a = ts.make<QuantUint8Tensor>({1, 1, 1, 2}, 10, 0.5f);
  auto& b = ts.make<QuantUint8Tensor>({1, 1, 1, 2}, 0, 1.0f);
  auto& f = ts.make<PlainFloatTensor>({1, 1, 1, 2});
  static_cast<uint8_t*>(a.raw_data())[0] = 14;  // (14 - 10) / 2 = 2
  static_cast<uint8_t*>(a.raw_data())[1] = 10;  // 0
  static_cast<uint8_t*>(b.raw_data())[0] = 6;
  static_cast<uint8_t*>(b.raw_data())[1] = 0;
  static_cast<float*>(f.raw_data())[0] = 7.0f;
  static_cast<float*>(f.raw_data())[1] = -1.0f;
  zp_test::LogCapture cap(1);
  {
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 4}, 0, 1.0f);
    std::vector<Tensor const*> v = {&a, &b};
    ASSERT_EQ(concat_va_impl<Tensor>(out, axis_t, a, rest_of(v)), 0);
    auto const* o = static_cast<uint8_t const*>(out.raw_data());
    EXPECT_EQ(std::vector<uint8_t>(o, o + 4), (std::vector<uint8_t>{2, 0, 6, 0}));
    EXPECT_TRUE(cap.contains("Concat using reference"));
  }
  cap.clear();
  {
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 4}, 0, 1.0f);
    std::vector<Tensor const*> v = {&b, &f};
    ASSERT_EQ(concat_va_impl<Tensor>(out, axis_t, b, rest_of(v)), 0);
    auto const* o = static_cast<uint8_t const*>(out.raw_data());
    EXPECT_EQ(std::vector<uint8_t>(o, o + 4), (std::vector<uint8_t>{6, 0, 7, 0}));
    EXPECT_TRUE(cap.contains("Concat using reference"));
  }
}

// One stored form keeps the stored bytes: a float16 signalling NaN and int32
// codes past single precision pass unchanged, as in tensor_copy_4d.
TEST(ConcatGenericRuns, OneStoredFormKeepsTheBytesOfEveryElement) {
  Tensors ts;
  auto& axis_t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(axis_t.raw_data()) = 3.0f;
  auto& h0 = ts.make<PlainFloat16Tensor>({1, 1, 1, 2});
  auto& h1 = ts.make<PlainFloat16Tensor_TCM>({1, 1, 1, 1});
  static_cast<uint16_t*>(h0.raw_data())[0] = 0x7C01;
  static_cast<uint16_t*>(h0.raw_data())[1] = 0xFD55;
  static_cast<uint16_t*>(h1.raw_data())[0] = 0x3C00;
  auto& ho = ts.make<PlainFloat16Tensor>({1, 1, 1, 3});
  std::vector<Tensor const*> hv = {&h0, &h1};
  ASSERT_EQ(concat_va_impl<Tensor>(ho, axis_t, h0, rest_of(hv)), 0);
  auto const* hp = static_cast<uint16_t const*>(ho.raw_data());
  EXPECT_EQ(std::vector<uint16_t>(hp, hp + 3), (std::vector<uint16_t>{0x7C01, 0xFD55, 0x3C00}));

  auto& i0 = ts.make<Int32Tensor>({1, 1, 1, 2});
  static_cast<int32_t*>(i0.raw_data())[0] = (1 << 24) + 1;
  static_cast<int32_t*>(i0.raw_data())[1] = INT32_MAX;
  auto& io = ts.make<Int32Tensor>({1, 1, 1, 4});
  std::vector<Tensor const*> iv = {&i0, &i0};
  ASSERT_EQ(concat_va_impl<Tensor>(io, axis_t, i0, rest_of(iv)), 0);
  auto const* ip = static_cast<int32_t const*>(io.raw_data());
  EXPECT_EQ(std::vector<int32_t>(ip, ip + 4), (std::vector<int32_t>{(1 << 24) + 1, INT32_MAX, (1 << 24) + 1, INT32_MAX}));
}

}  // namespace
}  // namespace concat_generic_runs_test
