// The typed row walk of the two-operand reference ops against the value
// interface walk it replaced (kept for generic signatures whose tensors are
// of no single flat class), and the generic form against the walk too: every functor, float and quantized flat types,
// shapes with tails and every broadcast pattern, special values, ties and
// both saturations; the bytes must agree exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/elementwise.h"
#include "tests/ops/common/op_tensors.h"

namespace ops_int_test {
namespace elementwise_typed_rows_test {
namespace {

using Dims = std::vector<uint32_t>;

struct Shapes {
  Dims out, a, b;
};
const Shapes kShapes[] = {
    {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}},     {{1, 2, 3, 37}, {1, 2, 3, 37}, {1, 2, 3, 37}},
    {{2, 3, 5, 7}, {2, 3, 5, 7}, {1, 1, 1, 1}},     {{2, 3, 5, 7}, {1, 1, 1, 1}, {2, 3, 5, 7}},
    {{2, 3, 5, 7}, {2, 3, 5, 1}, {1, 1, 1, 7}},     {{1, 4, 6, 19}, {1, 4, 1, 19}, {1, 1, 6, 19}},
    {{3, 2, 2, 129}, {1, 2, 2, 129}, {3, 1, 1, 1}}, {{2, 1, 3, 5}, {2, 1, 3, 5}, {2, 1, 3, 5}},
};

std::mt19937& rng() {
  static std::mt19937 r(20261230);
  return r;
}

// Floats with the awkward values mixed in: zeros of both signs, infinities,
// NaN, huge and tiny magnitudes, halves (ties once scaled).
float pick_float() {
  static const float special[] = {0.0f,  -0.0f, std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(), std::nanf(""), 3.0e38f, -3.0e38f,
                                  1.0e-40f, 0.5f, -2.5f, 1.0f, 7.0f};
  std::uniform_int_distribution<int> k(0, 3);
  if (k(rng()) == 0) return special[std::uniform_int_distribution<size_t>(0, std::size(special) - 1)(rng())];
  return std::uniform_real_distribution<float>(-100.0f, 100.0f)(rng());
}

template <class T>
void fill(T& t) {
  using E = typename T::element_type;
  auto* p = static_cast<E*>(t.raw_data());
  const size_t n = t.total_storage_bytes() / sizeof(E);
  for (size_t i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<E, float>) {
      p[i] = pick_float();
    } else {
      // Codes across the whole range, the ends included.
      const int64_t hi = std::numeric_limits<E>::max(), lo = std::numeric_limits<E>::min();
      const int64_t v = std::uniform_int_distribution<int64_t>(lo, hi)(rng());
      const int pick = std::uniform_int_distribution<int>(0, 7)(rng());
      p[i] = static_cast<E>(pick == 0 ? lo : pick == 1 ? hi : v);
    }
  }
}

std::vector<uint8_t> bytes_of_tensor(Tensor& t) {
  auto const* p = static_cast<uint8_t const*>(t.raw_data());
  return {p, p + t.total_storage_bytes()};
}

// The typed body and the interface body on the same operands.
template <class Op, class TO, class TA, class TB>
void compare(std::string const& what, int32_t out_offset, float out_step) {
  for (auto const& s : kShapes) {
    Tensors ts;
    auto& a = ts.make<TA>(s.a, 3, 0.37f);
    auto& b = ts.make<TB>(s.b, 11, 1.5f);
    auto& typed = ts.make<TO>(s.out, out_offset, out_step);
    auto& iface = ts.make<TO>(s.out, out_offset, out_step);
    auto& generic = ts.make<TO>(s.out, out_offset, out_step);
    fill(a);
    fill(b);
    ASSERT_EQ((trisk::elementwise_apply<TO, Op, TA, TB>(typed, a, b, Op{})), 0) << what;
    // The generic Tensor form: typed rows when the classes allow, else the walk.
    ASSERT_EQ((trisk::elementwise_apply<Tensor, Op, Tensor, Tensor>(generic, a, b, Op{})), 0) << what;
    trisk::elementwise_detail::interface_walk<Tensor, Op, Tensor, Tensor>(
        iface, a, b, Op{}, trisk::ops_int::dims_of(iface), trisk::ops_int::dims_of(a), trisk::ops_int::dims_of(b));
    EXPECT_EQ(bytes_of_tensor(typed), bytes_of_tensor(iface))
        << what << " out " << s.out[0] << "x" << s.out[1] << "x" << s.out[2] << "x" << s.out[3];
    EXPECT_EQ(bytes_of_tensor(generic), bytes_of_tensor(iface))
        << what << " generic, out " << s.out[0] << "x" << s.out[1] << "x" << s.out[2] << "x" << s.out[3];
  }
}

template <class TO, class TA, class TB>
void every_functor(std::string const& types, int32_t out_offset, float out_step) {
  compare<trisk::add_operation<float>, TO, TA, TB>(types + " add", out_offset, out_step);
  compare<trisk::sub_operation<float>, TO, TA, TB>(types + " sub", out_offset, out_step);
  compare<trisk::mul_operation<float>, TO, TA, TB>(types + " mul", out_offset, out_step);
  compare<trisk::div_operation<float>, TO, TA, TB>(types + " div", out_offset, out_step);
  compare<trisk::floordiv_operation<float>, TO, TA, TB>(types + " floordiv", out_offset, out_step);
  compare<trisk::minimum_operation<float>, TO, TA, TB>(types + " minimum", out_offset, out_step);
  compare<trisk::maximum_operation<float>, TO, TA, TB>(types + " maximum", out_offset, out_step);
  compare<trisk::modulo_operation<float>, TO, TA, TB>(types + " modulo", out_offset, out_step);
  compare<trisk::squared_difference_operation<float>, TO, TA, TB>(types + " squared_difference", out_offset,
                                                                  out_step);
}

TEST(ElementwiseTypedRows, FloatRowsEqualTheInterfaceWalk) {
  every_functor<PlainFloatTensor, PlainFloatTensor, PlainFloatTensor>("float", 0, 1.0f);
}

TEST(ElementwiseTypedRows, QuantizedRowsEqualTheInterfaceWalk) {
  // A fine output step saturates at both ends; a step of 0.5 makes halves ties.
  every_functor<QuantUint16Tensor, QuantUint16Tensor, QuantUint16Tensor>("u16", 30000, 0.01f);
  every_functor<QuantUint8Tensor, QuantUint8Tensor, QuantUint8Tensor>("u8", 128, 0.5f);
  every_functor<QuantUint8Tensor, PlainFloatTensor, QuantUint16Tensor>("u8 from float and u16", 7, 0.25f);
  every_functor<PlainFloatTensor, QuantUint8Tensor, PlainFloatTensor>("float from u8 and float", 0, 1.0f);
}

}  // namespace
}  // namespace elementwise_typed_rows_test
}  // namespace ops_int_test
