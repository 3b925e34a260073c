#pragma once
// Float16 values for the tests of the float16 ops: the value of a half in
// double precision, the test's own rounding to half, noise over the whole
// range, graph operands of halves, and crouton elements in (b, h, w, d) order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"

// In a namespace of their own: other test headers have functions of these
// names and parameter types (noise of size_t on this 32-bit image).
namespace ops_int_test::fp16_values {

using Dims = std::vector<uint32_t>;
inline uint32_t count(Dims const& d) { return d[0] * d[1] * d[2] * d[3]; }

inline bool nan16(uint16_t h) { return (h & 0x7FFF) > 0x7C00; }

inline double value16(uint16_t h) {
  const int e = (h >> 10) & 0x1F, m = h & 0x3FF;
  const double s = (h & 0x8000) ? -1.0 : 1.0;
  if (e == 0x1F) return m ? NAN : s * INFINITY;
  if (e == 0) return s * std::ldexp(double(m), -24);
  return s * std::ldexp(double(m + 1024), e - 25);
}

// x rounded once to half, nearest even (x is an exact sum of two halves).
inline uint16_t round16(double x) {
  const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  const double a = std::fabs(x);
  if (std::isinf(a)) return sign | 0x7C00;
  if (a < std::ldexp(1.0, -14)) return sign | uint16_t(std::nearbyint(a * std::ldexp(1.0, 24)));
  int e2 = 0;
  std::frexp(a, &e2);
  int e = e2 - 1;  // a in [2^e, 2^(e+1))
  double q = std::nearbyint(a / std::ldexp(1.0, e - 10));
  if (q == 2048) {
    q = 1024;
    ++e;
  }
  if (e > 15) return sign | 0x7C00;
  return sign | uint16_t(((e + 15) << 10) | (uint32_t(q) - 1024));
}

// out(b, h, w, d) = op(a, b), each dim of size 1 broadcast.
template <class F>
std::vector<uint16_t> broadcast_model(Dims const& da, std::vector<uint16_t> const& a, Dims const& db,
                                      std::vector<uint16_t> const& b, F const& op) {
  Dims e(4);
  for (int i = 0; i < 4; ++i) e[i] = std::max(da[i], db[i]);
  auto at = [](Dims const& d, std::vector<uint16_t> const& v, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
    n = d[0] == 1 ? 0 : n;
    h = d[1] == 1 ? 0 : h;
    w = d[2] == 1 ? 0 : w;
    c = d[3] == 1 ? 0 : c;
    return v[((n * d[1] + h) * d[2] + w) * d[3] + c];
  };
  std::vector<uint16_t> r;
  for (uint32_t n = 0; n < e[0]; ++n)
    for (uint32_t h = 0; h < e[1]; ++h)
      for (uint32_t w = 0; w < e[2]; ++w)
        for (uint32_t c = 0; c < e[3]; ++c) r.push_back(op(at(da, a, n, h, w, c), at(db, b, n, h, w, c)));
  return r;
}

// Halves over the whole range: normals, subnormals, zeros, infinities, NaNs.
inline std::vector<uint16_t> noise(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint16_t special[] = {0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0x7C01, 0xFE13, 0x7BFF, 0xFBFF, 0x0001, 0x8001, 0x03FF};
  std::vector<uint16_t> v(n);
  for (auto& h : v) {
    const uint32_t k = rng() % 100;
    if (k < 3)
      h = special[rng() % std::size(special)];
    else if (k < 60)  // near 1 so that sums round
      h = uint16_t(0x3800 + rng() % 0x0C00) | uint16_t((rng() & 1) << 15);
    else
      h = uint16_t(rng() & 0xFFFF);
  }
  return v;
}

inline OpTensor halves_t(std::string const& tag, Dims const& dims, std::vector<uint16_t> const& v,
                  std::vector<uint32_t> pad = {}) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.elements = bytes_of(v);
  t.constant = true;
  t.pad = pad;
  t.pad_fill = 0x5B;
  return t;
}
// An output operand of a tag and dims.
inline OpTensor out_t(std::string tag, Dims d) {
  OpTensor t;
  t.tag = std::move(tag);
  t.dims = std::move(d);
  return t;
}
// A constant single float operand.
inline OpTensor float_t(float v) {
  OpTensor t;
  t.tag = "ff";
  t.dims = {1, 1, 1, 1};
  t.elements = bytes_of(std::vector<float>{v});
  t.constant = true;
  return t;
}
inline OpTensor mask_t(int32_t m) {
  OpTensor t;
  t.tag = "fi";
  t.dims = {1, 1, 1, 1};
  t.elements = bytes_of(std::vector<int32_t>{m});
  t.constant = true;
  return t;
}

inline OpTensor predicate_t(uint8_t q, int32_t offset, float step) { return OpTensor{"qB", {1, 1, 1, 1}, offset, step, {q}, true}; }
inline std::vector<uint16_t> decode(std::vector<uint8_t> const& b) {
  std::vector<uint16_t> v(b.size() / 2);
  if (!v.empty()) std::memcpy(v.data(), b.data(), b.size());
  return v;
}

// The operand tags of a signature, "*n" expanded.
inline std::vector<std::string> tags_of(std::string const& sig) {
  std::vector<std::string> r;
  std::string rest = sig.substr(sig.find('@') + 1);
  size_t p = 0;
  while (p <= rest.size()) {
    size_t q = rest.find('.', p);
    if (q == std::string::npos) q = rest.size();
    std::string t = rest.substr(p, q - p);
    const size_t star = t.find('*');
    const int n = star == std::string::npos ? 1 : std::stoi(t.substr(star + 1));
    for (int i = 0; i < n; ++i) r.push_back(t.substr(0, star));
    p = q + 1;
  }
  return r;
}

// The signature as a one-op graph: 16-bit inputs of dims d with the
// signature's tags (output first), then the further operands; the output's
// halves. The graph must load and the op return 0.
inline std::vector<uint16_t> run_halves(OpRunner& runner, std::string const& sig, Dims const& d,
                                        std::vector<std::vector<uint16_t>> const& ins,
                                        std::vector<OpTensor> const& more = {}) {
  const auto tags = tags_of(sig);
  std::vector<OpTensor> in;
  for (size_t i = 0; i < ins.size(); ++i) in.push_back(halves_t(tags[1 + i], d, ins[i]));
  in.insert(in.end(), more.begin(), more.end());
  const auto r = runner.run(sig, in, out_t(tags[0], d));
  EXPECT_EQ(r.load, 0) << sig;
  EXPECT_EQ(r.status, 0) << sig;
  return decode(r.elements);
}

template <class T>
inline void fill_blocks(T& t, std::vector<uint16_t> const& v) {
  // Elements in (b, h, w, d) order at their crouton places.
  auto const* s = t.shape_ptr();
  uint32_t i = 0;
  for (uint32_t n = 0; n < s->dims[0]; ++n)
    for (uint32_t h = 0; h < s->dims[1]; ++h)
      for (uint32_t w = 0; w < s->dims[2]; ++w)
        for (uint32_t c = 0; c < s->dims[3]; ++c) at(t, n, h, w, c) = Float16::from_bits(v[i++]);
}
template <class T>
inline std::vector<uint16_t> read_blocks(T& t) {
  auto const* s = t.shape_ptr();
  std::vector<uint16_t> v;
  for (uint32_t n = 0; n < s->dims[0]; ++n)
    for (uint32_t h = 0; h < s->dims[1]; ++h)
      for (uint32_t w = 0; w < s->dims[2]; ++w)
        for (uint32_t c = 0; c < s->dims[3]; ++c) v.push_back(at(t, n, h, w, c).bits());
  return v;
}

}  // namespace ops_int_test::fp16_values
