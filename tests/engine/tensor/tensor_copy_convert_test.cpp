// tensor_copy_4d between flat float, 8-bit and 16-bit code tensors of
// different types or quantizations (the run form) against the element walk
// through the two tensors' value interfaces, written here as the model: every
// pair of the six classes (both memories), quantizations with ties of the
// destination's rounding, saturation at both ends, NaNs, infinities, offsets
// at their ends, reshaping destinations longer than the source, lengths with
// tails; and overlapping storage still gives the walk's result.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "engine/tensor/tensor_copy.h"
#include "engine/tensor/tensor_types.h"
#include "tests/engine/tensor/tensor_fixtures.h"

namespace tensor_copy_convert_test {
namespace {

OutputDef def_of(std::array<uint32_t, 4> sizes, DType dt, int32_t offset, float step) {
  OutputDef d{};
  d.rank = 4;
  d.dtype = dt;
  for (unsigned i = 0; i < 4; ++i) d.max_sizes[i] = sizes[i];
  d.zero_offset = offset;
  d.stepsize = step;
  return d;
}

// The element walk: source elements in storage order through read_float, each
// written at the destination's next element through write_float.
void element_walk(Tensor& dst, Tensor const& src) {
  const auto s = src.get_dims_4d();
  long i[4], o[4] = {0, 0, 0, 0};
  const unsigned dd[4] = {dst.dim(0), dst.dim(1), dst.dim(2), dst.dim(3)};
  for (i[0] = 0; i[0] < long(s[0]); ++i[0])
    for (i[1] = 0; i[1] < long(s[1]); ++i[1])
      for (i[2] = 0; i[2] < long(s[2]); ++i[2])
        for (i[3] = 0; i[3] < long(s[3]); ++i[3]) {
          trisk::InterfaceRef sr{}, dr{};
          void const* from = src.element_addr(4, i, &sr);
          const float v = sr.read_float(from);
          void* to = dst.element_addr(4, o, &dr);
          dr.write_float(to, v);
          for (int k = 3; k >= 0; --k) {
            if (++o[k] < long(dd[k]) || k == 0) break;
            o[k] = 0;
          }
        }
}

struct Quant {
  int32_t offset;
  float step;
};

enum class Kind { f32, u8, u16 };
DType dtype_of(Kind k) { return k == Kind::f32 ? DType::Float32 : k == Kind::u8 ? DType::QUInt8 : DType::QUInt16; }
size_t bytes_of(Kind k) { return k == Kind::f32 ? 4 : k == Kind::u16 ? 2 : 1; }

std::unique_ptr<Tensor> make(Kind k, bool tcm, std::array<uint32_t, 4> dims, Quant q, Graph& g, void* data) {
  const OutputDef d = def_of(dims, dtype_of(k), q.offset, q.step);
  switch (k) {
    case Kind::f32: {
      auto* p = static_cast<float*>(data);
      if (tcm) return std::make_unique<PlainFloatTensor_TCM>(nullptr, d, g, p);
      return std::make_unique<PlainFloatTensor>(nullptr, d, g, p);
    }
    case Kind::u8: {
      auto* p = static_cast<uint8_t*>(data);
      if (tcm) return std::make_unique<QuantUint8Tensor_TCM>(nullptr, d, g, p);
      return std::make_unique<QuantUint8Tensor>(nullptr, d, g, p);
    }
    case Kind::u16: {
      auto* p = static_cast<uint16_t*>(data);
      if (tcm) return std::make_unique<QuantUint16Tensor_TCM>(nullptr, d, g, p);
      return std::make_unique<QuantUint16Tensor>(nullptr, d, g, p);
    }
  }
  return nullptr;
}

// Source contents: for floats the halves of the destination's codes and their
// neighbours, specials and random bits; for codes every code in turn.
std::vector<uint8_t> source_bytes(Kind k, size_t n, Quant dq, std::mt19937& rng) {
  std::vector<uint8_t> b(n * bytes_of(k));
  for (size_t i = 0; i < n; ++i) {
    if (k == Kind::f32) {
      const float specials[] = {0.0f, -0.0f, INFINITY, -INFINITY, std::bit_cast<float>(0x7FC00000u),
                                std::bit_cast<float>(0xFF800001u), 1e30f, -1e30f, 3.0e9f, -3.0e9f};
      float x;
      const uint32_t r = rng();
      if (r % 11 == 0) {
        x = specials[rng() % 10];
      } else if (r % 11 == 1) {
        x = std::bit_cast<float>(rng());
      } else {
        const double code = double(int64_t(rng() % 70000) - 2000) + 0.5;
        x = static_cast<float>((code - dq.offset) * dq.step);
        if (r % 3 == 1) x = std::nextafter(x, INFINITY);
        if (r % 3 == 2) x = std::nextafter(x, -INFINITY);
      }
      std::memcpy(&b[4 * i], &x, 4);
    } else if (k == Kind::u8) {
      b[i] = uint8_t(i * 7 + rng() % 2);
    } else {
      const uint16_t c = uint16_t(i % 3 == 0 ? rng() : i * 257);
      std::memcpy(&b[2 * i], &c, 2);
    }
  }
  return b;
}

TEST(TensorCopyConvert, EveryPairOfFlatClassesEqualsTheElementWalk) {
  Graph g;
  std::mt19937 rng(4117);
  const Quant quants[] = {{0, 1.0f}, {128, 0.5f}, {32768, 0.0625f}, {3, 0.0078125f}, {-5, 3.0f},
                          {65535, 1.0f / 3}, {2147483647, 1.0f}, {-2147483647 - 1, 0.25f}, {17, 0.0f}};
  const std::array<uint32_t, 4> shapes[][2] = {
      {{1, 2, 3, 37}, {1, 2, 3, 37}}, {{1, 1, 1, 1}, {1, 1, 1, 1}}, {{2, 3, 5, 7}, {1, 1, 30, 8}},
      {{1, 4, 4, 300}, {1, 4, 4, 300}}, {{1, 1, 3, 5}, {1, 1, 1, 19}}};
  for (Kind sk : {Kind::f32, Kind::u8, Kind::u16})
    for (Kind dk : {Kind::f32, Kind::u8, Kind::u16})
      for (bool stcm : {false, true})
        for (bool dtcm : {false, true})
          for (auto const& sh : shapes)
            for (size_t qi = 0; qi < std::size(quants); ++qi) {
              if (sk == Kind::f32 && dk == Kind::f32) continue;  // one quantization: the bytes
              const Quant sq = quants[qi], dq = quants[(qi * 5 + 3) % std::size(quants)];
              // One class and quantization copies the bytes (tested beside check_dims).
              if (sk == dk && sq.offset == dq.offset && sq.step == dq.step) continue;
              const size_t ns = size_t{sh[0][0]} * sh[0][1] * sh[0][2] * sh[0][3];
              const size_t nd = size_t{sh[1][0]} * sh[1][1] * sh[1][2] * sh[1][3];
              std::vector<uint8_t> sb = source_bytes(sk, ns, dq, rng);
              std::vector<uint8_t> d1(nd * bytes_of(dk) + 8, 0xA5), d2 = d1;
              auto s = make(sk, stcm, sh[0], sq, g, sb.data());
              auto a = make(dk, dtcm, sh[1], dq, g, d1.data());
              auto b = make(dk, dtcm, sh[1], dq, g, d2.data());
              trisk::tensor_copy_4d(*a, *s);
              element_walk(*b, *s);
              ASSERT_EQ(d1, d2) << "source kind " << int(sk) << " tcm " << stcm << " destination " << int(dk)
                                << " tcm " << dtcm << " elements " << ns << " quant " << qi;
            }
}

// A destination whose storage overlaps the source's: the walk's result.
TEST(TensorCopyConvert, OverlappingStorageKeepsTheWalkOrder) {
  Graph g;
  std::vector<uint8_t> buf(4 * 64), ref;
  for (size_t i = 0; i < 64; ++i) buf[i] = uint8_t(i * 3);
  ref = buf;
  auto s1 = make(Kind::u8, false, {1, 1, 1, 64}, {0, 1.0f}, g, buf.data());
  auto d1 = make(Kind::u16, false, {1, 1, 1, 64}, {5, 1.0f}, g, buf.data() + 16);
  auto s2 = make(Kind::u8, false, {1, 1, 1, 64}, {0, 1.0f}, g, ref.data());
  auto d2 = make(Kind::u16, false, {1, 1, 1, 64}, {5, 1.0f}, g, ref.data() + 16);
  trisk::tensor_copy_4d(*d1, *s1);
  element_walk(*d2, *s2);
  EXPECT_EQ(buf, ref);
}

}  // namespace
}  // namespace tensor_copy_convert_test
