// tensor_copy_4d with croutons on either side (whole blocks, depth runs,
// groups of rows) against the element walk through the two tensors' value
// interfaces, written here as the model: every pair of the flat and crouton
// layouts of one element size, one type and quantization (the bytes) and
// float/8-bit/16-bit conversions; pads inside blocks and chunks, partial
// blocks at every edge, tables whose blocks lie out of order. Every byte of
// the destination is compared, padding included (it keeps its contents).
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/tensor/short_runs.h"
#include "engine/tensor/tensor_copy.h"
#include "engine/tensor/tensor_types.h"
#include "tests/engine/tensor/tensor_fixtures.h"

namespace tensor_copy_crouton_test {
namespace tensor_copy_crouton_test {
namespace {

uint32_t env_or(char const* name, uint32_t fallback) {
  char const* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0)) : fallback;
}

struct Quant {
  int32_t offset;
  float step;
};

// A tensor of concrete type T over storage of its own, filled with bytes
// from `fill`: flat storage with 16 canary bytes after it, or blocks in one
// arena, placed in the table in a shuffled order, with the given leading pads.
struct Made {
  std::unique_ptr<Tensor> t;
  std::unique_ptr<Shape<4>> shape;
  std::vector<void*> table;
  std::vector<uint8_t> arena;
  uint8_t* base = nullptr;
  size_t bytes = 0;
  std::vector<uint8_t> storage() const { return {base, base + bytes}; }
};

template <class T, class Fill>
Made make(Graph& g, std::array<uint32_t, 4> dims, std::array<uint32_t, 4> pad, Quant q, std::mt19937& rng,
          Fill&& fill) {
  using L = typename T::layout;
  OutputDef def{};
  def.rank = 4;
  def.dtype = T::dtype;
  for (unsigned i = 0; i < 4; ++i) def.max_sizes[i] = dims[i];
  def.zero_offset = q.offset;
  def.stepsize = q.step;
  Made m;
  if constexpr (!L::is_indirect) {
    m.bytes = size_t{dims[0]} * dims[1] * dims[2] * dims[3] * L::element_bytes + 16;
    m.arena.resize(m.bytes + 64);
    m.base = m.arena.data() + (64 - reinterpret_cast<uintptr_t>(m.arena.data()) % 64) % 64;
    fill(m.base, m.bytes);
    m.t = std::make_unique<T>(nullptr, def, g, reinterpret_cast<typename T::element_type*>(m.base));
  } else {
    m.t = std::make_unique<T>(nullptr, def, g);
    m.shape = std::make_unique<Shape<4>>();
    const uint32_t ext[4] = {1, L::block_rows, L::block_cols, 32};
    for (unsigned i = 0; i < 4; ++i) {
      m.shape->dims[i] = dims[i];
      m.shape->pad[i] = pad[i];
      m.shape->max_dims[i] = (dims[i] + pad[i] + ext[i] - 1) / ext[i] * ext[i];
    }
    const unsigned n = L::blocktab_len(*m.shape), bb = L::blocktab_blocksize_bytes(*m.shape);
    const unsigned align = L::block_align(*m.shape);
    m.bytes = size_t{n} * bb;
    m.arena.resize(m.bytes + align);
    m.base = m.arena.data() + (align - reinterpret_cast<uintptr_t>(m.arena.data()) % align) % align;
    fill(m.base, m.bytes);
    std::vector<unsigned> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    m.table.resize(n);
    for (unsigned i = 0; i < n; ++i) m.table[i] = m.base + size_t{order[i]} * bb;
    char* obj = reinterpret_cast<char*>(m.t.get());
    *reinterpret_cast<Shape<4> const**>(obj + trisk::layout_offsets::shape<T>) = m.shape.get();
    *reinterpret_cast<void***>(obj + trisk::layout_offsets::storage<T>) = m.table.data();
  }
  return m;
}

// The element walk, destination dims equal to the source's.
void element_walk(Tensor& dst, Tensor const& src) {
  const auto s = src.get_dims_4d();
  long i[4];
  for (i[0] = 0; i[0] < long(s[0]); ++i[0])
    for (i[1] = 0; i[1] < long(s[1]); ++i[1])
      for (i[2] = 0; i[2] < long(s[2]); ++i[2])
        for (i[3] = 0; i[3] < long(s[3]); ++i[3]) {
          trisk::InterfaceRef sr{}, dr{};
          void const* from = src.element_addr(4, i, &sr);
          const float v = sr.read_float(from);
          void* to = dst.element_addr(4, i, &dr);
          dr.write_float(to, v);
        }
}

// Random bytes; 32-bit elements kept where a float round trip holds them
// (|code| < 2^24, or a finite float), since the walk goes through floats.
template <class T>
auto filler(std::mt19937& rng) {
  return [&rng](uint8_t* p, size_t n) {
    for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(rng());
    if constexpr (sizeof(typename T::element_type) == 4) {
      for (size_t k = 0; k + 4 <= n; k += 4) {
        uint32_t w;
        std::memcpy(&w, p + k, 4);
        if constexpr (T::dtype == DType::Float32) {
          if ((w & 0x7F800000u) == 0x7F800000u) w &= 0xBFFFFFFFu;  // no NaN or infinity
        } else {
          w = static_cast<uint32_t>(static_cast<int32_t>(w) >> 8);
        }
        std::memcpy(p + k, &w, 4);
      }
    }
  };
}

// Leading pads: inside a block and a chunk, at zero, or past a whole block.
std::array<uint32_t, 4> random_pad(std::mt19937& rng, unsigned bh, unsigned bw) {
  auto pick = [&](unsigned m) {
    const unsigned r = rng() % 6;
    return r == 0 ? 0u : r == 1 ? m + rng() % m : rng() % m;
  };
  return {rng() % 3 == 0 ? 1u : 0u, pick(bh), pick(bw), pick(32)};
}

struct Case {
  std::array<uint32_t, 4> dims;
  std::array<uint32_t, 4> spad, dpad;
};

template <class S, class D>
void check_pair(Graph& g, Case const& c, Quant sq, Quant dq, std::mt19937& rng, std::string const& what) {
  Made s = make<S>(g, c.dims, c.spad, sq, rng, filler<S>(rng));
  const std::vector<uint8_t> before_src = s.storage();
  std::mt19937 r2(rng());
  std::mt19937 r3 = r2;
  Made a = make<D>(g, c.dims, c.dpad, dq, r2, filler<D>(r2));
  Made b = make<D>(g, c.dims, c.dpad, dq, r3, filler<D>(r3));
  ASSERT_EQ(a.storage(), b.storage());
  trisk::tensor_copy_4d(*a.t, *s.t);
  element_walk(*b.t, *s.t);
  // Compare the storage in table order (the two arenas share the block order).
  ASSERT_EQ(a.storage(), b.storage()) << what << " dims " << c.dims[0] << "x" << c.dims[1] << "x" << c.dims[2] << "x"
                                      << c.dims[3] << " src pads " << c.spad[1] << "," << c.spad[2] << ","
                                      << c.spad[3] << " dst pads " << c.dpad[1] << "," << c.dpad[2] << ","
                                      << c.dpad[3];
  ASSERT_EQ(s.storage(), before_src) << what << ": the source is untouched";
}

template <class T>
constexpr unsigned bh_of() {
  if constexpr (T::layout::is_indirect) {
    return T::layout::block_rows;
  } else {
    return 1;
  }
}
template <class T>
constexpr unsigned bw_of() {
  if constexpr (T::layout::is_indirect) {
    return T::layout::block_cols;
  } else {
    return 1;
  }
}

Case random_case(std::mt19937& rng, unsigned bh, unsigned bw, bool share_pads) {
  Case c;
  auto dim = [&](unsigned lim) { return rng() % 5 == 0 ? 1u : 1u + rng() % lim; };
  c.dims = {1u + rng() % 2, dim(19), dim(21), dim(75)};
  c.spad = random_pad(rng, bh, bw);
  c.dpad = share_pads ? c.spad : random_pad(rng, bh, bw);
  if (share_pads && rng() % 2 == 0) {
    // Congruent modulo the blocks, but not equal.
    c.dpad[1] += bh;
    c.dpad[2] += bw;
    c.dpad[3] += 32;
    c.dpad[0] ^= 1;
  }
  return c;
}

template <class... Ts>
struct List {};

template <class S, class D>
void run_pair(unsigned iterations, std::mt19937& rng, std::string const& name, bool same_quant) {
  Graph g;
  const unsigned bh = std::max(bh_of<S>(), bh_of<D>()), bw = std::max(bw_of<S>(), bw_of<D>());
  const Quant same[] = {{0, 1.0f}, {3, 0.25f}, {128, 0.5f}};
  const Quant conv[] = {{0, 1.0f},   {128, 0.5f}, {32768, 0.0625f}, {3, 0.0078125f},
                        {-5, 3.0f},  {65535, 1.0f / 3}, {-70000, 0.25f}};
  for (unsigned it = 0; it < iterations; ++it) {
    const Case c = random_case(rng, bh, bw, it % 2 == 0);
    Quant sq, dq;
    if (same_quant) {
      sq = dq = same[rng() % std::size(same)];
    } else {
      sq = conv[rng() % std::size(conv)];
      dq = conv[rng() % std::size(conv)];
      if (std::is_same_v<S, D> && sq.offset == dq.offset) dq.offset += 1;
    }
    check_pair<S, D>(g, c, sq, dq, rng, name + " iteration " + std::to_string(it));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

template <class S, class... Ds>
void run_row(unsigned iterations, std::mt19937& rng, bool same_quant, List<Ds...>) {
  (run_pair<S, Ds>(iterations, rng, std::string(S::tdef::code) + " -> " + Ds::tdef::code, same_quant), ...);
}
template <class... Ss>
void run_all(unsigned iterations, std::mt19937& rng, bool same_quant, List<Ss...> l) {
  (run_row<Ss>(iterations, rng, same_quant, l), ...);
}
template <class... Ss, class... Ds>
void run_cross(unsigned iterations, std::mt19937& rng, List<Ss...>, List<Ds...> d) {
  (run_row<Ss>(iterations, rng, false, d), ...);
}

using Types8 = List<QuantUint8Tensor, QUint8CroutonTensor, QUint8CroutonTensor_TCM, QUint8Crouton4x1Tensor,
                    QUint8Crouton2x2Tensor, QUint8WideCroutonTensor, QUint8WideCrouton2x2Tensor>;
using Types16 = List<QuantUint16Tensor, QUint16CroutonTensor, QUint16CroutonTensor_TCM, QUint16H1WideCroutonTensor,
                     QUint16CroutonTensor_AR4, QUint16CroutonTensor_AR8>;
using Types32 = List<QuantInt32Tensor, QInt32CroutonTensor, QInt32WideCroutonTensor>;
using TypesF32 = List<PlainFloatTensor, FloatCroutonTensor, FloatCroutonTensor_TCM>;
// The conversion classes: flat and plain croutons of floats, 8-bit and 16-bit codes.
using Convert = List<PlainFloatTensor, FloatCroutonTensor, QuantUint8Tensor, QUint8CroutonTensor,
                     QUint8CroutonTensor_TCM, QuantUint16Tensor, QUint16CroutonTensor, QUint16CroutonTensor_TCM>;

TEST(TensorCopyCrouton, OneTypeEveryLayoutPairEqualsTheElementWalk) {
  const uint32_t seed = env_or("ZP_FUZZ_SEED", 11701), n = env_or("ZP_FUZZ_ITERATIONS", 12);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  std::mt19937 rng(seed);
  run_all(n, rng, true, Types8{});
  run_all(n, rng, true, Types16{});
  run_all(n, rng, true, Types32{});
  run_all(n, rng, true, TypesF32{});
}

TEST(TensorCopyCrouton, ConversionsWithCroutonsEqualTheElementWalk) {
  const uint32_t seed = env_or("ZP_FUZZ_SEED", 11702), n = env_or("ZP_FUZZ_ITERATIONS", 12);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  std::mt19937 rng(seed);
  run_cross(std::max(1u, n / 2), rng, Convert{}, Convert{});
}

// 16-bit croutons into 8-bit croutons of other codes (recoded straight into
// the destination's column order where the chunks and column pairs line up):
// pads in every dim, lined up and not, partial blocks at every edge, and
// quantizations of every lane form of the recode (right shifts with a sum
// added or taken away, left shifts, powers of two past the shifts' limits,
// ratios whose sums lie near halves), ties and both saturations.
TEST(TensorCopyCrouton, U16IntoU8CroutonsEqualTheElementWalk) {
  const uint32_t seed = env_or("ZP_FUZZ_SEED", 11703), n = env_or("ZP_FUZZ_ITERATIONS", 12);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  std::mt19937 rng(seed);
  Graph g;
  const std::pair<Quant, Quant> quants[] = {
      {{100, 0x1p-5f}, {128, 0x1p-4f}},     {{40000, 0x1p-5f}, {3, 0x1p-3f}},   {{0, 0x1p-7f}, {250, 0x1p-1f}},
      {{65535, 0x1p-8f}, {-7, 0x1p-1f}},    {{3, 1.0f}, {0, 1.0f}},             {{32768, 0x1p-8f}, {128, 0x1p-1f}},
      {{-2000000, 0x1p-4f}, {5, 0x1p-3f}},  {{7, 0.1f}, {130, 0.3f}},           {{5, 0.3f}, {17, 0.2f}},
      {{65535, 0.1f}, {30000, 0.2f}},       {{0, 0x1p-12f}, {0, 0x1p-2f}},      {{70000, 0.25f}, {-70000, 0.25f}}};
  for (uint32_t it = 0; it < 4 * n; ++it) {
    Case c;
    auto dim = [&](unsigned lim) { return rng() % 5 == 0 ? 1u : 1u + rng() % lim; };
    c.dims = {1u + rng() % 2, dim(19), dim(21), dim(75)};
    c.spad = random_pad(rng, 8, 8);
    c.dpad = random_pad(rng, 8, 8);
    if (it % 4 != 3) {
      // Chunks that begin at one depth and column pairs that meet.
      c.dpad[3] = c.spad[3] % 32 + 32 * (rng() % 2);
      c.dpad[2] = (c.dpad[2] & ~1u) | (c.spad[2] % 2);
    }
    auto const& q = quants[rng() % std::size(quants)];
    const std::string what = "u16 -> u8 crouton iteration " + std::to_string(it);
    if (it % 3 == 2) {
      check_pair<QUint16CroutonTensor_TCM, QUint8CroutonTensor>(g, c, q.first, q.second, rng, what);
    } else {
      check_pair<QUint16CroutonTensor, QUint8CroutonTensor>(g, c, q.first, q.second, rng, what);
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Flat floats into 8-bit croutons (the codes written straight into the
// destination's depth runs): pads in every dim, partial blocks at every edge,
// steps that are powers of two (the halves are ties) and steps that are not,
// values at the code halves and past both ends, NaNs and infinities.
TEST(TensorCopyCrouton, FloatsIntoU8CroutonsEqualTheElementWalk) {
  const uint32_t seed = env_or("ZP_FUZZ_SEED", 11704), n = env_or("ZP_FUZZ_ITERATIONS", 12);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  std::mt19937 rng(seed);
  Graph g;
  const Quant quants[] = {{128, 0.0625f}, {0, 1.0f}, {255, 0.5f}, {7, 0.75f}, {-3, 0.1f}, {300, 0x1p-10f}, {100, 3.0f}};
  for (uint32_t it = 0; it < 4 * n; ++it) {
    Case c;
    auto dim = [&](unsigned lim) { return rng() % 5 == 0 ? 1u : 1u + rng() % lim; };
    c.dims = {1u + rng() % 2, dim(19), dim(21), dim(75)};
    c.spad = {0, 0, 0, 0};
    c.dpad = random_pad(rng, 8, 8);
    const Quant q = quants[rng() % std::size(quants)];
    auto fill = [&](uint8_t* p, size_t bytes) {
      const float inf = std::numeric_limits<float>::infinity();
      for (size_t k = 0; k + 4 <= bytes; k += 4) {
        float v;
        switch (rng() % 6) {
          case 0:
          case 1: v = (float(int32_t(rng() % 300) - 20) + 0.5f - float(q.offset)) * q.step; break;
          case 2: v = std::nextafter((float(int32_t(rng() % 300)) + 0.5f - float(q.offset)) * q.step, rng() % 2 ? inf : -inf); break;
          case 3: {
            const float odd[] = {inf, -inf, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                                 1e30f, -1e30f, 2147483648.0f, 0.0f, -0.0f};
            v = odd[rng() % std::size(odd)];
            break;
          }
          default: v = float(int32_t(rng() % 2000) - 1000) * 0.37f;
        }
        std::memcpy(p + k, &v, 4);
      }
    };
    Made s = make<PlainFloatTensor>(g, c.dims, c.spad, {0, 1.0f}, rng, fill);
    std::mt19937 r2(rng());
    std::mt19937 r3 = r2;
    Made a = make<QUint8CroutonTensor>(g, c.dims, c.dpad, q, r2, filler<QUint8CroutonTensor>(r2));
    Made b = make<QUint8CroutonTensor>(g, c.dims, c.dpad, q, r3, filler<QUint8CroutonTensor>(r3));
    trisk::tensor_copy_4d(*a.t, *s.t);
    element_walk(*b.t, *s.t);
    ASSERT_EQ(a.storage(), b.storage()) << "iteration " << it << " dims " << c.dims[0] << "x" << c.dims[1] << "x"
                                        << c.dims[2] << "x" << c.dims[3] << " pads " << c.dpad[1] << "," << c.dpad[2]
                                        << "," << c.dpad[3] << " step " << q.step << " offset " << q.offset;
  }
}

// The code a float gets in an 8-bit tensor of (offset, step), by the scalar
// form the copy had: x / step + offset with one rounding (the reciprocal by
// IEEE division), to an integer ties to even (a NaN is -1, beyond 32 bits
// the ends), clamped to the codes.
uint8_t former_u8_code(float x, Quant q) {
  const float t = std::fmaf(x, 1.0f / q.step, float(q.offset));
  int64_t v;
  if (t != t) {
    v = -1;
  } else if (t >= 2147483648.0f) {
    v = INT32_MAX;
  } else if (t <= -2147483648.0f) {
    v = INT32_MIN;
  } else {
    v = int64_t(std::nearbyint(t));
  }
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Flat floats into 8-bit croutons against a model of both written here: each
// element's code by the former scalar form at its place by the crouton's
// formula (block (b, h / 8, w / 8, d / 32) of the padded coordinates in the
// table, h % 8 * 256 + w % 8 * 32 + d % 32 in it), every other byte as it
// was. Depths and widths with tails (and some of whole chunks and blocks),
// pads in every dim, and values from a table of boundaries: the code halves
// and their neighbours (ties for steps that are powers of two), both zeros,
// both saturations and far past them, the 32-bit ends, subnormals,
// infinities and NaNs of both signs and other payloads.
TEST(TensorCopyCrouton, FloatsIntoU8CroutonsEqualTheFormerScalarForm) {
  const uint32_t seed = env_or("ZP_FUZZ_SEED", 11705), n = env_or("ZP_FUZZ_ITERATIONS", 12);
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  std::mt19937 rng(seed);
  Graph g;
  const float inf = std::numeric_limits<float>::infinity();
  const float table[] = {0.0f, -0.0f, inf, -inf, std::bit_cast<float>(0x7FC00000u), std::bit_cast<float>(0xFFC00000u),
                         std::bit_cast<float>(0x7F800001u), std::bit_cast<float>(0xFFBFFFFFu),
                         std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                         std::numeric_limits<float>::min(), 2147483648.0f, -2147483648.0f, 2147483520.0f,
                         -2147483520.0f, 4294967296.0f, 1e30f, -1e30f, 0.5f, -0.5f, 1.5f, 254.5f, 255.5f, 256.0f};
  const Quant quants[] = {{128, 0.0625f}, {0, 1.0f},   {255, 0.5f},  {-1, 0x1p-7f},  {7, 0.75f},  {-3, 0.1f},
                          {300, 0x1p-10f}, {100, 3.0f}, {16777217, 1.0f}, {-70000, 0x1p-8f}, {40, 0x1p20f}};
  for (uint32_t it = 0; it < 4 * n; ++it) {
    std::array<uint32_t, 4> dims, pad;
    auto dim = [&](unsigned lim) { return rng() % 5 == 0 ? 1u : 1u + rng() % lim; };
    dims = {1u + rng() % 2, dim(12), dim(21), dim(100)};
    if (it % 4 == 1) dims[3] = 32 * (1 + rng() % 3);  // whole chunks
    if (it % 4 == 2) dims[2] = 8 * (1 + rng() % 3);   // whole block columns
    pad = random_pad(rng, 8, 8);
    if (it % 8 == 1) pad = {0, 0, 0, 0};
    const Quant q = quants[rng() % std::size(quants)];
    auto fill = [&](uint8_t* p, size_t bytes) {
      for (size_t k = 0; k + 4 <= bytes; k += 4) {
        float v;
        switch (rng() % 8) {
          case 0:
          case 1:
          case 2: {
            // A code's half, or a float beside it, across the codes and past both ends.
            v = (float(int32_t(rng() % 300) - 20) + 0.5f - float(q.offset)) * q.step;
            if (rng() % 3 == 0) v = std::nextafter(v, rng() % 2 ? inf : -inf);
            break;
          }
          case 3:
          case 4: v = table[rng() % std::size(table)]; break;
          case 5: v = std::bit_cast<float>(uint32_t(rng())); break;
          default: v = float(int32_t(rng() % 4000) - 2000) * q.step * 0.37f;
        }
        std::memcpy(p + k, &v, 4);
      }
    };
    Made s = make<PlainFloatTensor>(g, dims, {0, 0, 0, 0}, {0, 1.0f}, rng, fill);
    Made d = make<QUint8CroutonTensor>(g, dims, pad, q, rng, filler<QUint8CroutonTensor>(rng));
    // The expected storage, in the arena's order (the table places block i at d.table[i]).
    std::vector<uint8_t> want = d.storage();
    const uint32_t e1 = d.shape->max_dims[1] / 8, e2 = d.shape->max_dims[2] / 8, e3 = d.shape->max_dims[3] / 32;
    auto const* x = reinterpret_cast<float const*>(s.base);
    for (uint32_t b = 0; b < dims[0]; ++b)
      for (uint32_t h = 0; h < dims[1]; ++h)
        for (uint32_t w = 0; w < dims[2]; ++w)
          for (uint32_t k = 0; k < dims[3]; ++k) {
            const uint32_t pb = b + pad[0], ph = h + pad[1], pw = w + pad[2], pd = k + pad[3];
            const uint32_t block = ((pb * e1 + ph / 8) * e2 + pw / 8) * e3 + pd / 32;
            const size_t at = size_t(static_cast<uint8_t*>(d.table[block]) - d.base) + (ph % 8) * 256 +
                              (pw % 8) * 32 + pd % 32;
            float v;
            std::memcpy(&v, x + ((size_t(b) * dims[1] + h) * dims[2] + w) * dims[3] + k, 4);
            want[at] = former_u8_code(v, q);
          }
    trisk::tensor_copy_4d(*d.t, *s.t);
    ASSERT_EQ(d.storage(), want) << "iteration " << it << " dims " << dims[0] << "x" << dims[1] << "x" << dims[2]
                                 << "x" << dims[3] << " pads " << pad[0] << "," << pad[1] << "," << pad[2] << ","
                                 << pad[3] << " step " << q.step << " offset " << q.offset;
  }
}

// Worked edges: one element, one partial block, a row past 4096 bytes,
// depths of exactly one chunk with and without a pad.
TEST(TensorCopyCrouton, EdgeShapesEqualTheElementWalk) {
  Graph g;
  std::mt19937 rng(117);
  const Case cases[] = {
      {{1, 1, 1, 1}, {0, 0, 0, 0}, {0, 7, 7, 31}},   {{1, 8, 8, 32}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {{1, 8, 8, 32}, {0, 0, 0, 0}, {0, 1, 1, 1}},   {{1, 2, 3, 5000}, {0, 1, 2, 3}, {0, 0, 0, 31}},
      {{2, 9, 9, 33}, {1, 7, 7, 31}, {0, 7, 7, 31}}, {{1, 16, 16, 64}, {0, 8, 8, 32}, {0, 0, 0, 0}},
  };
  for (Case const& c : cases) {
    check_pair<QUint8CroutonTensor, QUint8CroutonTensor>(g, c, {0, 1.0f}, {0, 1.0f}, rng, "u8 crouton");
    check_pair<QuantUint8Tensor, QUint8CroutonTensor>(g, c, {0, 1.0f}, {0, 1.0f}, rng, "u8 flat -> crouton");
    check_pair<QUint16CroutonTensor, QuantUint16Tensor>(g, c, {0, 1.0f}, {0, 1.0f}, rng, "u16 crouton -> flat");
    check_pair<QUint16CroutonTensor, QUint16CroutonTensor>(g, c, {0, 1.0f}, {0, 1.0f}, rng, "u16 crouton");
    check_pair<QUint8CroutonTensor, QUint16CroutonTensor>(g, c, {3, 0.5f}, {40000, 0.125f}, rng, "u8 -> u16");
    check_pair<PlainFloatTensor, QUint8CroutonTensor>(g, c, {0, 1.0f}, {7, 0.75f}, rng, "float -> u8 crouton");
  }
}

// Croutons of one depth-arranged layout whose pads differ modulo the blocks
// (the destination written block by block, each from up to eight source
// blocks): pads forced apart in at least one dim, depth cuts at every offset,
// several block rows and columns, batches of two.
template <class S, class D>
void run_regrid(unsigned iterations, std::mt19937& rng, std::string const& name) {
  Graph g;
  constexpr unsigned bh = bh_of<D>(), bw = bw_of<D>();
  for (unsigned it = 0; it < iterations; ++it) {
    Case c = random_case(rng, bh, bw, false);
    if (rng() % 2 == 0) c.dims = {1u + rng() % 2, 1u + rng() % (3 * bh + 2), 1u + rng() % (3 * bw + 2), 1u + rng() % 100};
    const unsigned ext[4] = {1, bh, bw, 32};
    const unsigned k = 1 + rng() % 3;
    if (c.spad[k] % ext[k] == c.dpad[k] % ext[k]) c.dpad[k] += 1 + rng() % (ext[k] - 1);
    check_pair<S, D>(g, c, {3, 0.25f}, {3, 0.25f}, rng, name + " iteration " + std::to_string(it));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(TensorCopyCrouton, DepthArrangedCroutonsOfOtherPadsEqualTheElementWalk) {
  const uint32_t seed = env_or("ZP_FUZZ_SEED", 11702), n = env_or("ZP_FUZZ_ITERATIONS", 12) * 5;
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  std::mt19937 rng(seed);
  run_regrid<QUint8CroutonTensor, QUint8CroutonTensor>(n, rng, "u8 crouton");
  run_regrid<QUint8CroutonTensor, QUint8CroutonTensor_TCM>(n, rng, "u8 crouton -> TCM");
  run_regrid<QUint8WideCroutonTensor, QUint8WideCroutonTensor>(n, rng, "u8 wide crouton");
  run_regrid<QInt32CroutonTensor, QInt32CroutonTensor>(n, rng, "int32 crouton");
  run_regrid<QInt32WideCroutonTensor, QInt32WideCroutonTensor>(n, rng, "int32 wide crouton");
}

// One type and quantization: the bytes, as for flat tensors (a signalling
// NaN of a float16 crouton and an int32 code past float precision pass).
TEST(TensorCopyCrouton, OneTypeCopiesTheBytesOfEveryElement) {
  Graph g;
  std::mt19937 rng(5);
  auto noise = [&](uint8_t* p, size_t n) {
    for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(rng());
  };
  Made s = make<F16CroutonTensor>(g, {1, 3, 5, 40}, {0, 1, 2, 3}, {0, 1.0f}, rng, noise);
  Made d = make<PlainFloat16Tensor>(g, {1, 3, 5, 40}, {0, 0, 0, 0}, {0, 1.0f}, rng, noise);
  long i0[4] = {0, 2, 4, 39};
  const uint16_t snan = 0x7C01;
  std::memcpy(s.t->element_addr(4, i0, nullptr), &snan, 2);
  trisk::tensor_copy_4d(*d.t, *s.t);
  long i[4] = {0, 0, 0, 0};
  for (i[1] = 0; i[1] < 3; ++i[1])
    for (i[2] = 0; i[2] < 5; ++i[2])
      for (i[3] = 0; i[3] < 40; ++i[3])
        ASSERT_EQ(std::memcmp(d.t->element_addr(4, i, nullptr), s.t->element_addr(4, i, nullptr), 2), 0);
  uint16_t got;
  std::memcpy(&got, d.t->element_addr(4, i0, nullptr), 2);
  EXPECT_EQ(got, 0x7C01) << "not quieted";

  auto ints = [](uint8_t* p, size_t n) {
    for (size_t k = 0; k + 4 <= n; k += 4) {
      const int32_t v = (1 << 30) + 1 + int32_t(k);
      std::memcpy(p + k, &v, 4);
    }
  };
  Made qs = make<QuantInt32Tensor>(g, {1, 2, 3, 9}, {0, 0, 0, 0}, {0, 1.0f}, rng, ints);
  Made qd = make<QInt32CroutonTensor>(g, {1, 2, 3, 9}, {0, 5, 1, 30}, {0, 1.0f}, rng, noise);
  trisk::tensor_copy_4d(*qd.t, *qs.t);
  for (i[1] = 0; i[1] < 2; ++i[1])
    for (i[2] = 0; i[2] < 3; ++i[2])
      for (i[3] = 0; i[3] < 9; ++i[3]) {
        int32_t a, b;
        std::memcpy(&a, qd.t->element_addr(4, i, nullptr), 4);
        std::memcpy(&b, qs.t->element_addr(4, i, nullptr), 4);
        ASSERT_EQ(a, b) << "not rounded through a float";
      }
}

// Storages that overlap keep the walk's result.
TEST(TensorCopyCrouton, OverlappingStorageKeepsTheWalk) {
  Graph g;
  std::mt19937 rng(9);
  Made c = make<QUint8CroutonTensor>(g, {1, 4, 4, 40}, {0, 1, 1, 1}, {0, 1.0f}, rng, filler<QUint8CroutonTensor>(rng));
  Made c2 = make<QUint8CroutonTensor>(g, {1, 4, 4, 40}, {0, 1, 1, 1}, {0, 1.0f}, rng, filler<QUint8CroutonTensor>(rng));
  c2.arena = c.arena;
  c2.base = c2.arena.data() + (c.base - c.arena.data());
  for (size_t k = 0; k < c.table.size(); ++k)
    c2.table[k] = c2.base + (static_cast<uint8_t*>(c.table[k]) - c.base);
  // A flat destination over the crouton's own blocks, shifted by 5 bytes.
  OutputDef def{};
  def.rank = 4;
  def.dtype = DType::QUInt8;
  def.max_sizes[0] = 1, def.max_sizes[1] = 4, def.max_sizes[2] = 4, def.max_sizes[3] = 40;
  def.stepsize = 1.0f;
  QuantUint8Tensor f1(nullptr, def, g, c.base + 5), f2(nullptr, def, g, c2.base + 5);
  trisk::tensor_copy_4d(f1, *c.t);
  element_walk(f2, *c2.t);
  EXPECT_EQ(c.storage(), c2.storage());
}

// The joined depth columns of the regrid at every shift against the byte
// join written here: column bytes k < 16 N - s from a at s + k, the rest
// from b; the bytes between the columns keep their contents.
template <unsigned N>
void check_joined_columns(std::mt19937& rng, unsigned iterations) {
  constexpr unsigned cb = 16 * N;
  for (unsigned it = 0; it < iterations; ++it) {
    const size_t rows = 1 + rng() % 3, cols = 1 + rng() % 4;
    const size_t col = cb + 16 * (rng() % 3), row = cols * col + 16 * (rng() % 2);
    const size_t bytes = rows * row;
    std::vector<uint8_t> a(bytes), b(bytes), to(bytes), want(bytes);
    for (auto& x : a) x = uint8_t(rng());
    for (auto& x : b) x = uint8_t(rng());
    for (auto& x : to) x = uint8_t(rng());
    const unsigned s = it % cb;  // every shift, 0 included
    want = to;
    for (size_t i = 0; i < rows; ++i)
      for (size_t j = 0; j < cols; ++j)
        for (unsigned k = 0; k < cb; ++k) {
          const size_t o = i * row + j * col;
          want[o + k] = s + k < cb ? a[o + s + k] : b[o + s + k - cb];
        }
    trisk::runs::joined_columns<N>(to.data(), a.data(), b.data(), row, col, rows, cols, s);
    ASSERT_EQ(to, want) << "N " << N << " shift " << s << " rows " << rows << " cols " << cols << " iteration " << it;
  }
}

TEST(TensorCopyCrouton, JoinedColumnsEqualTheByteJoinAtEveryShift) {
  const uint32_t seed = env_or("ZP_FUZZ_SEED", 11703), n = env_or("ZP_FUZZ_ITERATIONS", 12) * 40;
  SCOPED_TRACE(::testing::Message() << "ZP_FUZZ_SEED=" << seed);
  std::mt19937 rng(seed);
  check_joined_columns<2>(rng, n);
  check_joined_columns<4>(rng, n);
  check_joined_columns<8>(rng, n);
}

}  // namespace
}  // namespace tensor_copy_crouton_test
}  // namespace tensor_copy_crouton_test
