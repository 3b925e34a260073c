// Abs: the 16-bit fixed point with its even/odd rounding and the int32
// wrap, every signature through the exported interface, and the tile places
// shared among threads that write one output at once.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/unary/abs.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"

namespace ops_int_test {
namespace abs_test {
namespace {

using trisk::abs_fixed::abs_element;
using trisk::abs_fixed::abs_params;

// r |q - z_in| + z_out held to 3 fractional bits: M (a - 32768) / 2^15
// rounded half up at even columns and truncated at odd ones, then the bias,
// then rounded once, clamped.
uint16_t ref_abs16(uint16_t q, float s_in, int32_t z_in, float s_out, int32_t z_out, bool even) {
  const float r = s_in * (1.0f / s_out);
  // M is the step ratio with 18 fractional bits, so dividing M (a - 32768) by 2^15 leaves 3. The
  // bias adds back r times 32768, which cancels the subtraction. With r = 0.5, z_out 0 and a = 7,
  // M is 131072, x is -131044 and the bias 131072, so t is 28 eighths, 3.5, and the code is 4.
  const double M = std::nearbyint(static_cast<double>(r * 262144.0f));
  const double bias = std::nearbyint(static_cast<double>((static_cast<float>(z_out) + r * 32768.0f) * 8.0f));
  // Only the low 16 bits of the input offset count, as the mask keeps nothing else.
  const double a = std::fabs(static_cast<double>(q) - (z_in & 0xFFFF));
  const double x = M * (a - 32768.0) / 32768.0;
  const double t = (even ? std::floor(x + 0.5) : std::floor(x)) + bias;
  const double o = std::floor((t + 4.0) / 8.0);
  return static_cast<uint16_t>(o < 0 ? 0 : o > 65535 ? 65535 : o);
}

TEST(AbsRule, ThePartsExamples) {
  // The third argument is the reciprocal of the output step, while ref_abs16 takes the step
  // itself. Code 0 lies 32768 from the offset, so it would give 65536 and is clamped to 65535;
  // code 65535 reaches 65535 exactly.
  auto p = abs_params(1.0f, 32768, 1.0f, 32768);
  EXPECT_EQ(abs_element(p, 0, true), 65535);
  EXPECT_EQ(abs_element(p, 32768, true), 32768);
  EXPECT_EQ(abs_element(p, 65535, true), 65535);
  p = abs_params(0.5f, 0, 2.0f, 0);  // equal steps
  // With a ratio of 1 the product has no fraction to round, so even and odd columns agree and the
  // codes pass through.
  for (uint16_t q : {0, 1, 7, 1000, 65535}) EXPECT_EQ(abs_element(p, q, q % 2 == 0), q);
  p = abs_params(1.0f, 0, 0.5f, 0);  // output step twice the input's
  EXPECT_EQ(abs_element(p, 7, true), 4);
  EXPECT_EQ(abs_element(p, 6, true), 3);
  // The odd positions truncate: the same code one unit lower there.
  p = abs_params(0.37f, 30000, 1.0f / 0.11f, 17);
  int differ = 0;
  for (uint32_t q = 0; q < 65536; ++q) {
    const uint16_t e = abs_element(p, uint16_t(q), true), o = abs_element(p, uint16_t(q), false);
    // The first rounding moves the sum by at most one eighth, so after the second rounding an even
    // column is equal to the odd one or a single unit above it, never below.
    ASSERT_TRUE(e == o || e == o + 1) << q;
    differ += e != o;
  }
  // Without this count, an implementation that ignored the parity flag would still pass the loop.
  EXPECT_GT(differ, 0);
}

TEST(AbsRule, TheParametersSaturate) {
  // The ratio 3e38 times 1e3 overflows a float to infinity, and both fields must stop at the int32
  // limit. Below, an offset near INT32_MIN times 8 falls far under the range and stops at the
  // lower limit.
  const auto p = abs_params(3.0e38f, 0, 1.0e3f, 0);
  EXPECT_EQ(p.M, INT32_MAX);
  EXPECT_EQ(p.bias, INT32_MAX);
  const auto n = abs_params(1.0f, 0, 1.0f, INT32_MIN + 5);
  EXPECT_EQ(n.bias, INT32_MIN);
}

TEST(AbsRule, SharesOfTenPlacesAmongThreeThreads) {
  using trisk::abs_fixed::share_of;
  // The thread word holds the thread count in its low half and the thread's index in its high
  // half. Ten places among three threads split as 4, 3, 3, the remainder going to the first
  // thread; a count of 0 gives the whole range, as a count of 1 does.
  auto s = [](unsigned u, unsigned n, unsigned k) { return share_of(u, trisk::OsS(n | k << 16)); };
  EXPECT_EQ(s(10, 3, 0).first, 0u);
  EXPECT_EQ(s(10, 3, 0).count, 4u);
  EXPECT_EQ(s(10, 3, 1).first, 4u);
  EXPECT_EQ(s(10, 3, 1).count, 3u);
  EXPECT_EQ(s(10, 3, 2).first, 7u);
  EXPECT_EQ(s(10, 3, 2).count, 3u);
  EXPECT_EQ(s(2, 3, 2).count, 0u) << "an empty share";
  EXPECT_EQ(s(10, 1, 0).count, 10u);
  EXPECT_EQ(s(10, 0, 0).count, 10u);
}

TEST(AbsGraphs, EverySignatureMatchesTheReference) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "unary/abs.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) got.insert(rec->sigs + rec->impls[i].sig_off);
  }
  // DERIVED from the implementations' operand types.
  const std::set<std::string> derived = {"Abs@fH*2", "Abs@FH*2", "Abs@cH*2", "Abs@CH*2",
                                         "Abs@fi*2", "Abs@Fi*2", "Abs@ci*2", "Abs@Ci*2"};
  // Comparing the whole sets fails on an extra registration as well as on a lacking one.
  EXPECT_EQ(got, derived);
  OpRunner runner;
  const std::vector<uint32_t> dims = {2, 11, 7, 45};
  const uint32_t n = 2 * 11 * 7 * 45;
  std::mt19937 rng(11);
  for (std::string const& sig : derived) {
    // The tag is the two characters after "Abs@"; its second letter i selects the 32-bit checks.
    const std::string tag = sig.substr(4, 2);
    const bool i32 = tag[1] == 'i';
    OpTensor in;
    in.tag = tag;
    in.dims = dims;
    in.constant = is_crouton(tag);
    in.offset = i32 ? 0 : 30000;
    in.step = 0.01f;
    in.elements.resize(n * (i32 ? 4 : 2));
    for (auto& b : in.elements) b = static_cast<uint8_t>(rng());
    if (i32) {
      // The first five elements are overwritten because random bytes would seldom produce
      // INT32_MIN or zero.
      const int32_t edges[] = {-5, INT32_MIN, INT32_MAX, 0, -1};
      std::memcpy(in.elements.data(), edges, sizeof edges);
    }
    OpTensor out = in;
    out.elements.clear();
    out.offset = i32 ? 0 : 100;
    out.step = 0.013f;
    auto r = runner.run(sig, {in}, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    for (uint32_t i = 0; i < n; ++i) {
      // The elements are row-major with 45 channels and 7 columns, so this is the column whose
      // parity picks the rounding. Element 50 lies in column 1 and truncates.
      const uint32_t w = i / 45 % 7;
      if (i32) {
        int32_t v, g;
        std::memcpy(&v, &in.elements[4 * i], 4);
        std::memcpy(&g, &r.elements[4 * i], 4);
        // std::abs of INT32_MIN is undefined in C++, so the wrapped result is written out instead
        // of computed.
        ASSERT_EQ(g, v == INT32_MIN ? INT32_MIN : std::abs(v)) << sig << " element " << i;
      } else {
        uint16_t q, g;
        std::memcpy(&q, &in.elements[2 * i], 2);
        std::memcpy(&g, &r.elements[2 * i], 2);
        ASSERT_EQ(g, ref_abs16(q, in.step, in.offset, out.step, out.offset, w % 2 == 0)) << sig << " element " << i;
      }
    }
  }
}

// Three threads, each with its share of the 10 tile places (2 tile rows of
// 5), write one output at once; the result is that of one thread, and a
// thread alone writes only its own places.
template <class T>
void check_threads(std::vector<uint32_t> dims) {
  Tensors ts;
  auto& in = ts.make<T>(dims, 1234, 0.02f);
  auto& one = ts.make<T>(dims, 77, 0.03f);
  auto& three = ts.make<T>(dims, 77, 0.03f);
  auto& alone = ts.make<T>(dims, 77, 0.03f);
  std::mt19937 rng(5);
  for (uint32_t b = 0; b < dims[0]; ++b)
    for (uint32_t h = 0; h < dims[1]; ++h)
      for (uint32_t w = 0; w < dims[2]; ++w)
        for (uint32_t d = 0; d < dims[3]; ++d) at(in, b, h, w, d) = static_cast<uint16_t>(rng());
  ASSERT_EQ(abs_16_impl(one, in, trisk::OsS(1)), 0);
  std::vector<std::thread> th;
  // k is captured by value since the loop changes it while earlier threads may still be running;
  // the tensors outlive the joins and are captured by reference.
  for (unsigned k = 0; k < 3; ++k) th.emplace_back([&, k] { EXPECT_EQ(abs_16_impl(three, in, trisk::OsS(3 | k << 16)), 0); });
  for (auto& t : th) t.join();
  ASSERT_EQ(abs_16_impl(alone, in, trisk::OsS(3 | 1u << 16)), 0);  // places 4, 5, 6
  for (uint32_t b = 0; b < dims[0]; ++b)
    for (uint32_t h = 0; h < dims[1]; ++h)
      for (uint32_t w = 0; w < dims[2]; ++w)
        for (uint32_t d = 0; d < dims[3]; ++d) {
          ASSERT_EQ(at(three, b, h, w, d), at(one, b, h, w, d));
          // A place is 8 rows by 4 columns, and batch and channel do not enter. The factor 5 is
          // the number of tile columns, so row 9, column 2 is place 5.
          const unsigned unit = h / 8 * 5 + w / 4;
          if (unit >= 4 && unit < 7) {
            ASSERT_EQ(at(alone, b, h, w, d), at(one, b, h, w, d));
          } else {
            // Places outside the thread's share must keep the 0xA5A5 that the fresh tensor held
            // before the call.
            ASSERT_EQ(at(alone, b, h, w, d), 0xA5A5) << "unit " << unit;
          }
        }
}

TEST(AbsBodies, ThreeThreadsSharingTenPlacesEqualOneThread) {
  // Both shapes must give 2 tile rows of 5, because check_threads has the 5 and the share 4 to 6
  // written in. Here 13 rows and 19 columns leave partial tiles at the edges; the crouton shape
  // fills its rows and columns.
  check_threads<QuantUint16Tensor>({2, 13, 19, 40});
  check_threads<QUint16CroutonTensor>({2, 16, 20, 33});
}

TEST(AbsBodies, Int32FormWrapsTheSmallestValue) {
  Tensors ts;
  auto& in = ts.make<Int32CroutonTensor>({1, 2, 3, 5});
  auto& out = ts.make<Int32CroutonTensor>({1, 2, 3, 5});
  at(in, 0, 0, 0, 0) = -5;
  // The smallest value sits at the last element, so the walk has to reach the end of the shape.
  // Elements other than the three set here are not compared.
  at(in, 0, 1, 2, 4) = INT32_MIN;
  at(in, 0, 1, 1, 1) = 9;
  ASSERT_EQ(abs_32_impl(out, in, trisk::OsS(1)), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 0), 5);
  EXPECT_EQ(at(out, 0, 1, 2, 4), INT32_MIN);
  EXPECT_EQ(at(out, 0, 1, 1, 1), 9);
}

}  // namespace
}  // namespace abs_test
}  // namespace ops_int_test
