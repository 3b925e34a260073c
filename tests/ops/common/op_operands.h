#pragma once
// Operands of one-op graph tests: random tensors of a tag (finite floats,
// Int32 values a float carries exactly), outputs of a shape and quantization,
// and the element models the rearrangement tests compare against.
#include <cctype>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/ops/common/op_graph.h"

namespace ops_int_test {

// The status byte a failing op leaves in the execution's result.
inline unsigned low_byte(int status) { return static_cast<uint8_t>(status); }

// The VTCM twin's tag ("fB" -> "FB").
inline std::string upper(std::string tag) {
  tag[0] = static_cast<char>(std::toupper(tag[0]));
  return tag;
}

// A tensor of the given element bytes; croutons become constants.
inline OpTensor tensor(std::string tag, std::vector<uint32_t> dims, std::vector<uint8_t> elements, int32_t offset = 0,
                       float step = 1.0f) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.offset = offset;
  t.step = step;
  t.elements = std::move(elements);
  t.constant = is_crouton(tag);
  return t;
}

// The operand tags of a signature ("Op@fB*2.fi" -> fB, fB, fi), runs expanded.
inline std::vector<std::string> signature_tags(std::string const& sig) {
  std::vector<std::string> tags;
  for (size_t at = sig.find('@') + 1; at <= sig.size();) {
    size_t dot = sig.find('.', at);
    if (dot == std::string::npos) dot = sig.size();
    std::string t = sig.substr(at, dot - at);
    const size_t star = t.find('*');
    const int n = star == std::string::npos ? 1 : std::stoi(t.substr(star + 1));
    for (int k = 0; k < n; ++k) tags.push_back(t.substr(0, star));
    at = dot + 1;
  }
  return tags;
}

inline std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

inline OpTensor tensor_of(std::string tag, std::vector<uint32_t> dims, uint32_t seed, int32_t offset = 0,
                          float step = 1.0f) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.offset = offset;
  t.step = step;
  t.constant = is_crouton(tag);
  t.elements.resize(t.count() * element_bytes(tag));
  std::mt19937 rng(seed);
  for (auto& b : t.elements) b = static_cast<uint8_t>(rng());
  if (tag.back() == 'f') {
    for (uint32_t i = 0; i < t.count(); ++i) {
      const float v = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 8.0f;
      std::memcpy(&t.elements[4 * i], &v, 4);
    }
  } else if (tag.back() == 'i') {
    for (uint32_t i = 0; i < t.count(); ++i) {
      t.elements[4 * i + 3] = 0;
      t.elements[4 * i + 2] &= 0x7F;
    }
  }
  return t;
}

inline OpTensor out_of(std::string tag, std::vector<uint32_t> dims, int32_t offset = 0, float step = 1.0f) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.offset = offset;
  t.step = step;
  return t;
}

// An output of the input's shape and quantization (and tag unless given).
inline OpTensor like(OpTensor const& in, std::string tag = "") {
  return out_of(tag.empty() ? in.tag : tag, in.dims, in.offset, in.step);
}

inline uint32_t index_of(std::vector<uint32_t> const& d, uint32_t b, uint32_t h, uint32_t w, uint32_t c) {
  return ((b * d[1] + h) * d[2] + w) * d[3] + c;
}

// Element i of `in` as `out` stores it: requantized (fused multiply-add, ties
// to even, saturated to the element type) for quantized tags, copied otherwise.
inline std::vector<uint8_t> converted(OpTensor const& in, OpTensor const& out, uint32_t i) {
  const unsigned es = element_bytes(in.tag);
  std::vector<uint8_t> r(in.elements.begin() + i * es, in.elements.begin() + (i + 1) * es);
  if (!is_quantized(in.tag)) return r;
  const bool sgn = std::islower(static_cast<unsigned char>(out.tag.back())) != 0;
  int32_t q = 0;
  if (es == 1) q = std::islower(static_cast<unsigned char>(in.tag.back())) ? int8_t(r[0]) : r[0];
  if (es == 2) {
    uint16_t u;
    std::memcpy(&u, r.data(), 2);
    q = std::islower(static_cast<unsigned char>(in.tag.back())) ? int16_t(u) : u;
  }
  const float t = in.step * static_cast<float>(q - in.offset);
  float v = std::nearbyint(std::fmaf(t, 1.0f / out.step, static_cast<float>(out.offset)));
  const unsigned eo = element_bytes(out.tag);
  const float lo = sgn ? -float(1u << (8 * eo - 1)) : 0.0f, hi = sgn ? float((1u << (8 * eo - 1)) - 1) : float((1u << (8 * eo)) - 1);
  v = v < lo ? lo : v > hi ? hi : v;
  const int32_t o = static_cast<int32_t>(v);
  r.resize(eo);
  std::memcpy(r.data(), &o, eo);
  return r;
}

}  // namespace ops_int_test
