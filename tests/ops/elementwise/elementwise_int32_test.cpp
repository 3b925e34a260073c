// 32-bit integer ops: every registration from its computed signature in a
// graph, the edge cases against exact integer arithmetic, random operands
// with every tail length behind canaries, and the padded Maximum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/layout_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/elementwise_int32.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace elementwise_int32_test {
namespace {

// Exact models.
int32_t sat(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v); }
// Both operands are widened to 64 bits before the sum, so it is exact and the clamp sees the true
// value: 2147483647 + 1 becomes 2147483648 and then INT32_MAX.
int32_t m_add(int32_t a, int32_t b) { return sat(int64_t{a} + b); }
int32_t m_sub(int32_t a, int32_t b) { return sat(int64_t{a} - b); }
// The largest magnitude, INT32_MIN * INT32_MIN, is 2^62, so the 64-bit product cannot overflow
// ahead of the clamp.
int32_t m_mul(int32_t a, int32_t b) { return sat(int64_t{a} * b); }
// Total over all int32 pairs: the two early returns take the cases where the C++ division below
// would be undefined, so random operands can be passed in unfiltered.
int32_t m_div(int32_t a, int32_t b) {
  if (b == 0) return 0;
  // This quotient wraps back to INT32_MIN here instead of clamping to INT32_MAX, unlike the
  // saturating add, sub and mul models.
  if (a == INT32_MIN && b == -1) return INT32_MIN;
  return a / b;  // C++ truncates toward zero
}
// Floored modulo, whose nonzero result takes the sign of the divisor. For -7 and 3 the C++
// remainder is -1, the signs differ, and adding 3 gives 2; for 7 and -3 it is 1, giving -2.
int32_t m_mod(int32_t a, int32_t b) {
  if (b == 0) return 0;
  // The 64-bit remainder matters for INT32_MIN and -1, which is undefined in 32 bits and gives 0
  // here.
  int64_t r = int64_t{a} % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return static_cast<int32_t>(r);
}
int32_t m_max(int32_t a, int32_t b) { return a > b ? a : b; }
int32_t m_min(int32_t a, int32_t b) { return a < b ? a : b; }
// The full product is divided first and clamped last, so a product outside int32 can still give an
// in-range result. With s = 3, -3 * 5 = -15 gives -1, where an arithmetic right shift would give
// -2.
int32_t m_mulsc(int32_t a, int32_t b, unsigned s) {
  const int64_t p = int64_t{a} * b;
  const int64_t q = p / (int64_t{1} << s);  // toward zero
  return sat(q);
}

// The registrations of the file, computed from the operand types.
TEST(Int32Signatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  unsigned n = 0;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "elementwise/elementwise_int32.cpp") continue;
    // n counts registrations while the set folds equal strings together, so a signature registered
    // twice shows up in n even though got still equals want.
    for (uint32_t i = 0; i < rec->n_impls; ++i, ++n) {
      got.insert(rec->sigs + rec->impls[i].sig_off);
      EXPECT_EQ(rec->impls[i].flag, 0u);
    }
  }
  std::set<std::string> want;
  auto four = [&](std::string op, char t) {
    const std::string d = std::string("f") + t, D = std::string("F") + t;
    for (std::string s : {d + "*3", D + "*3", D + "*2." + d, D + "." + d + "." + D}) want.insert(op + "@" + s);
  };
  // The total of 48 is 4 ops * 2 letters * 4 forms = 32, plus 3 * 4 = 12 from the next loop, plus
  // the 4 scaling and shift signatures written out by hand.
  for (auto op : {"Add", "Sub", "Mul", "Div"}) four(op, 'i'), four(op, 's');
  for (auto op : {"Modulo", "Maximum", "Minimum"}) four(op, 'i');
  want.insert({"Mul_with_scaling@fi*4", "Mul_with_scaling@Fi*3.fi", "Div_shift_by_power_of_2@fi*3",
               "Div_shift_by_power_of_2@Fi*2.fi"});
  EXPECT_EQ(want.size(), 48u);
  EXPECT_EQ(n, 48u);
  EXPECT_EQ(got, want);
}

TEST(Int32Edges, TheEdgeList) {
  Tensors ts;
  struct Case {
    std::string op;
    int32_t a, b, want;
  };
  const std::vector<Case> cases = {
      {"add", 2147483647, 1, 2147483647},   {"sub", INT32_MIN, 1, INT32_MIN},     {"mul", 65536, 65536, INT32_MAX},
      {"mul", -65536, 65536, INT32_MIN},    {"mul", 0, -5, 0},                    {"div", 7, -2, -3},
      {"div", -7, 2, -3},                   {"div", 5, 0, 0},                     {"div", INT32_MIN, -1, INT32_MIN},
      {"div", INT32_MIN, 1, INT32_MIN},     {"div", INT32_MAX, INT32_MIN, 0},     {"div", INT32_MIN, INT32_MIN, 1},
      {"mod", 7, 3, 1},                     {"mod", -7, 3, 2},                    {"mod", 7, -3, -2},
      {"mod", -7, -3, -1},                  {"mod", -6, 3, 0},                    {"mod", 5, 0, 0},
      {"mod", INT32_MIN, -1, 0},            {"mod", INT32_MIN, 3, 1},             {"max", -1, -2, -1},
      {"min", -1, -2, -2},
  };
  auto& a = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& b = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& o = ts.make<Int32Tensor>({1, 1, 1, 1});
  for (auto const& c : cases) {
    at(a, 0, 0, 0, 0) = c.a;
    at(b, 0, 0, 0, 0) = c.b;
    // The start value is not 0, so a case whose op string matches no branch fails the status
    // assertion instead of comparing a stale output.
    int st = -9;
    if (c.op == "add") st = add_int32_flat(o, a, b);
    if (c.op == "sub") st = sub_int32_flat(o, a, b);
    if (c.op == "mul") st = mul_int32_flat(o, a, b);
    if (c.op == "div") st = div_int32_flat(o, a, b);
    if (c.op == "mod") st = modulo_int32_flat(o, a, b);
    if (c.op == "max") st = min_max_int32_flat<Int32Tensor, Int32Tensor, Int32Tensor, true>(o, a, b);
    if (c.op == "min") st = min_max_int32_flat<Int32Tensor, Int32Tensor, Int32Tensor, false>(o, a, b);
    ASSERT_EQ(st, 0) << c.op;
    EXPECT_EQ(at(o, 0, 0, 0, 0), c.want) << c.op << " " << c.a << " " << c.b;
  }
  // Scaling by 8 (s = 3) truncates toward zero; shift by 4 rounds toward minus infinity.
  auto& sc = ts.make<Int32Tensor>({1, 1, 1, 1});
  // The scalar tensor holds the divisor itself, a power of two, and not the shift count.
  at(sc, 0, 0, 0, 0) = 8;
  // The last case shows that saturation follows the scaling: INT32_MAX * 16 / 8 is twice INT32_MAX
  // and clamps. The case -1 * 1 / 8 must give 0, where flooring would give -1.
  for (auto [x, y, want] : {std::tuple{-3, 5, -1}, {3, 5, 1}, {-1, 1, 0}, {INT32_MAX, 16, INT32_MAX}}) {
    at(a, 0, 0, 0, 0) = x;
    at(b, 0, 0, 0, 0) = y;
    ASSERT_EQ(mul_int32_flat_with_scaling(o, a, b, sc), 0);
    EXPECT_EQ(at(o, 0, 0, 0, 0), want) << x << "*" << y;
  }
  at(sc, 0, 0, 0, 0) = 4;
  // The negative cases tell the two roundings apart: -7 / 4 is -1.75, which floors to -2 and would
  // truncate to -1.
  for (auto [x, want] : {std::pair{-7, -2}, {7, 1}, {-1, -1}, {INT32_MIN, INT32_MIN / 4}}) {
    at(a, 0, 0, 0, 0) = x;
    ASSERT_EQ(div_int32_flat_scalar_shift(o, a, sc), 0);
    EXPECT_EQ(at(o, 0, 0, 0, 0), want) << x;
  }
}

// Operand values that reach the edges of every op.
int32_t draw(std::mt19937& rng) {
  // 46341 is the smallest positive integer whose square exceeds INT32_MAX, so it sits just past
  // the saturation limit of mul, while 65536 squared is already 2^32.
  static const int32_t edges[] = {0, 1, -1, 2, -2, 3, -3, 65536, -65536, 46341, INT32_MAX, INT32_MIN, INT32_MIN + 1};
  // A quarter of the draws are edge values, a quarter lie in -100..100, where quotients and
  // remainders are often nontrivial, and half span the full 32-bit range.
  switch (rng() % 4) {
    case 0: return edges[rng() % (sizeof edges / sizeof edges[0])];
    case 1: return static_cast<int32_t>(rng() % 201) - 100;
    default: return static_cast<int32_t>(rng());
  }
}

// Each op runs at each size on fresh tensors and is compared with its scalar model element by
// element. The seed is fixed, so a failure repeats with the same operands.
TEST(Int32Tails, RandomOperandsEveryTailAndNothingPastTheOutput) {
  std::mt19937 rng(78);
  using Fn = std::function<int(Int32Tensor&, Int32Tensor&, Int32Tensor&, Int32Tensor&)>;
  using Model = std::function<int32_t(int32_t, int32_t, int32_t)>;
  struct Op {
    char const* name;
    Fn fn;
    Model model;
  };
  const std::vector<Op> ops = {
      {"add", [](auto& o, auto& a, auto& b, auto&) { return add_int32_flat(o, a, b); },
       [](int32_t x, int32_t y, int32_t) { return m_add(x, y); }},
      {"sub", [](auto& o, auto& a, auto& b, auto&) { return sub_int32_flat(o, a, b); },
       [](int32_t x, int32_t y, int32_t) { return m_sub(x, y); }},
      {"mul", [](auto& o, auto& a, auto& b, auto&) { return mul_int32_flat(o, a, b); },
       [](int32_t x, int32_t y, int32_t) { return m_mul(x, y); }},
      {"mulsc", [](auto& o, auto& a, auto& b, auto& s) { return mul_int32_flat_with_scaling(o, a, b, s); },
       [](int32_t x, int32_t y, int32_t s) { return m_mulsc(x, y, __builtin_ctz(static_cast<uint32_t>(s))); }},
      {"div", [](auto& o, auto& a, auto& b, auto&) { return div_int32_flat(o, a, b); },
       [](int32_t x, int32_t y, int32_t) { return m_div(x, y); }},
      {"mod", [](auto& o, auto& a, auto& b, auto&) { return modulo_int32_flat(o, a, b); },
       [](int32_t x, int32_t y, int32_t) { return m_mod(x, y); }},
      {"shift", [](auto& o, auto& a, auto&, auto& s) { return div_int32_flat_scalar_shift(o, a, s); },
       [](int32_t x, int32_t, int32_t s) { return x >> __builtin_ctz(static_cast<uint32_t>(s)); }},
      {"max", [](auto& o, auto& a, auto& b, auto&) { return min_max_int32_flat<Int32Tensor, Int32Tensor, Int32Tensor, true>(o, a, b); },
       [](int32_t x, int32_t y, int32_t) { return m_max(x, y); }},
      {"min", [](auto& o, auto& a, auto& b, auto&) { return min_max_int32_flat<Int32Tensor, Int32Tensor, Int32Tensor, false>(o, a, b); },
       [](int32_t x, int32_t y, int32_t) { return m_min(x, y); }},
  };
  std::vector<uint32_t> sizes;
  // A 256-byte block holds 64 words, so 1 to 130 passes through every remainder modulo 64 at least
  // twice, including exact multiples, both below and above one full block.
  for (uint32_t n = 1; n <= 130; ++n) sizes.push_back(n);
  for (uint32_t n : {200u, 257u, 1000u}) sizes.push_back(n);
  for (uint32_t n : sizes) {
    for (auto const& op : ops) {
      Tensors ts;
      auto& a = ts.make<Int32Tensor>({1, 1, 1, n});
      auto& b = ts.make<Int32Tensor>({1, 1, 1, n});
      auto& s = ts.make<Int32Tensor>({1, 1, 1, 1});
      // The output sits in storage of a whole number of vectors, canaries after n.
      auto& o = ts.make<Int32Tensor>({1, 1, 1, n});
      for (uint32_t i = 0; i < n; ++i) at(a, 0, 0, 0, i) = draw(rng), at(b, 0, 0, 0, i) = draw(rng);
      // The shift runs from 0 to 30, which keeps the scalar a positive power of two; the models
      // recover the shift by counting trailing zeros.
      const int32_t sv = int32_t{1} << (rng() % 31);
      at(s, 0, 0, 0, 0) = sv;
      ASSERT_EQ(op.fn(o, a, b, s), 0) << op.name;
      for (uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(at(o, 0, 0, 0, i), op.model(at(a, 0, 0, 0, i), at(b, 0, 0, 0, i), sv))
            << op.name << " n " << n << " i " << i << " a " << at(a, 0, 0, 0, i) << " b " << at(b, 0, 0, 0, i);
      auto const* bytes = static_cast<uint8_t const*>(o.raw_data());
      // Rounds the output up to whole 256-byte blocks and adds one more. For n = 65 the data ends
      // at byte 260 and the check runs to byte 767, so both a full-width store of the tail and a
      // store one block too far are caught.
      const uint32_t cap = (4 * n + 255) / 256 * 256 + 256;
      for (uint32_t k = 4 * n; k < cap; ++k) ASSERT_EQ(bytes[k], kCanary) << op.name << " n " << n << " byte " << k;
    }
  }
}

// A flat Int32 tensor whose padded extents exceed its dims (the shape record
// is the test's own).
struct PaddedFlat {
  Tensors ts;
  std::vector<std::unique_ptr<Shape<4>>> shapes;
  // Storage is allocated for the max extents so the padding is backed by memory. The existing
  // shape record is copied, its dims and max_dims are overwritten, and the tensor's shape pointer
  // is redirected to the copy.
  Int32Tensor& make(std::array<uint32_t, 4> dims, std::array<uint32_t, 4> max) {
    auto& t = ts.make<Int32Tensor>({max[0], max[1], max[2], max[3]});
    auto s = std::make_unique<Shape<4>>(*t.shape_ptr());
    for (unsigned i = 0; i < 4; ++i) s->dims[i] = dims[i], s->max_dims[i] = max[i];
    *reinterpret_cast<Shape<4> const**>(reinterpret_cast<char*>(&t) + trisk::layout_offsets::shape<Int32Tensor>) =
        s.get();
    // The tensor keeps a raw pointer to this record, so the struct must own it for as long as the
    // tensor is used. Moving the unique_ptr, or growing the vector, leaves the record at the same
    // address.
    shapes.push_back(std::move(s));
    return t;
  }
};

TEST(Int32Padded, MaximumAndMinimumComputeThePaddedExtentAddOnlyTheDims) {
  PaddedFlat pf;
  // The dims cover 1 * 2 * 3 * 5 = 30 words and the padded extents 1 * 3 * 4 * 8 = 96, so the two
  // possible lengths are easy to tell apart.
  const std::array<uint32_t, 4> dims = {1, 2, 3, 5}, max = {1, 3, 4, 8};
  auto& a = pf.make(dims, max);
  auto& b = pf.make(dims, max);
  auto& o = pf.make(dims, max);
  const uint32_t n = 3 * 4 * 8;
  auto* pa = static_cast<int32_t*>(a.raw_data());
  auto* pb = static_cast<int32_t*>(b.raw_data());
  auto* po = static_cast<int32_t*>(o.raw_data());
  // One ramp rises and the other falls, meeting at i = 45 where both are 5, so each input supplies
  // the maximum over part of the range.
  for (uint32_t i = 0; i < n; ++i) pa[i] = static_cast<int32_t>(i) - 40, pb[i] = 50 - static_cast<int32_t>(i);
  ASSERT_EQ((min_max_int32_flat<Int32Tensor, Int32Tensor, Int32Tensor, true>(o, a, b)), 0);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(po[i], std::max(pa[i], pb[i])) << i;
  EXPECT_EQ(reinterpret_cast<uint8_t const*>(po)[4 * n], kCanary);
  ASSERT_EQ((min_max_int32_flat<Int32Tensor, Int32Tensor, Int32Tensor, false>(o, a, b)), 0);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(po[i], std::min(pa[i], pb[i])) << i;
  // Overwrites the result of the minimum run, so a word that add leaves alone reads back as
  // 0x5A5A5A5A.
  std::memset(po, 0x5A, 4 * n);
  ASSERT_EQ(add_int32_flat(o, a, b), 0);
  const uint32_t k = 2 * 3 * 5;
  // Every sum is 10. The add works on the first 30 words in storage order, not on the coordinates
  // inside the dims.
  for (uint32_t i = 0; i < k; ++i) ASSERT_EQ(po[i], pa[i] + pb[i]);
  for (uint32_t i = k; i < n; ++i) ASSERT_EQ(po[i], 0x5A5A5A5A);
}

// A word count mismatch must return -1, write nothing to the output and leave a log message. The
// short tensor is the second input in the first call and the first input in the other.
TEST(Int32Bodies, AnInputWithoutTheOutputsWordsIsRefused) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& a = ts.make<Int32Tensor>({1, 1, 1, 8});
  auto& b = ts.make<Int32Tensor>({1, 1, 1, 7});
  auto& o = ts.make<Int32Tensor>({1, 1, 1, 8});
  EXPECT_EQ(add_int32_flat(o, a, b), -1);
  EXPECT_EQ(div_int32_flat(o, b, a), -1);
  auto const* bytes = static_cast<uint8_t const*>(o.raw_data());
  for (unsigned k = 0; k < 32; ++k) ASSERT_EQ(bytes[k], kCanary);
  EXPECT_TRUE(cap.contains("elementwise:"));
}

// Operand tags of a signature "Op@t*k.u...".
std::vector<std::string> tags_of(std::string const& sig) {
  // Expands the part after '@' into one tag per operand, output first: Mul_with_scaling@Fi*3.fi
  // gives Fi, Fi, Fi, fi.
  std::vector<std::string> r;
  std::string rest = sig.substr(sig.find('@') + 1);
  size_t p = 0;
  while (p < rest.size()) {
    size_t e = rest.find('.', p);
    std::string part = rest.substr(p, e == std::string::npos ? std::string::npos : e - p);
    size_t star = part.find('*');
    // A part without a star stands for one operand; the substr below then takes the whole part,
    // because its length argument is npos.
    unsigned k = star == std::string::npos ? 1 : std::stoul(part.substr(star + 1));
    for (unsigned i = 0; i < k; ++i) r.push_back(part.substr(0, star));
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return r;
}

TEST(Int32Graphs, EveryRowFromItsSignatureThroughTheInterface) {
  OpRunner runner;
  std::mt19937 rng(5);
  const std::vector<uint32_t> dims = {1, 3, 1, 13};
  const uint32_t n = 39;
  std::map<std::string, std::function<int32_t(int32_t, int32_t, int32_t)>> models = {
      {"Add", [](int32_t x, int32_t y, int32_t) { return m_add(x, y); }},
      {"Sub", [](int32_t x, int32_t y, int32_t) { return m_sub(x, y); }},
      {"Mul", [](int32_t x, int32_t y, int32_t) { return m_mul(x, y); }},
      {"Div", [](int32_t x, int32_t y, int32_t) { return m_div(x, y); }},
      {"Modulo", [](int32_t x, int32_t y, int32_t) { return m_mod(x, y); }},
      {"Maximum", [](int32_t x, int32_t y, int32_t) { return m_max(x, y); }},
      {"Minimum", [](int32_t x, int32_t y, int32_t) { return m_min(x, y); }},
      {"Mul_with_scaling", [](int32_t x, int32_t y, int32_t s) { return m_mulsc(x, y, __builtin_ctz(uint32_t(s))); }},
      {"Div_shift_by_power_of_2", [](int32_t x, int32_t, int32_t s) { return x >> __builtin_ctz(uint32_t(s)); }},
  };
  trisk::register_builtin_ops();
  unsigned ran = 0;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "elementwise/elementwise_int32.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      const std::string op = sig.substr(0, sig.find('@'));
      const auto tags = tags_of(sig);
      // Division with an 's' tag has its own model and its own operand range; the other 's' ops
      // share the saturating integer models.
      const bool quant_div = op == "Div" && tags[0][1] == 's';
      std::vector<OpTensor> ins;
      std::vector<std::vector<int32_t>> vals;
      // Tag 0 is the output, so inputs start at 1 and vals[k - 1] belongs to tags[k].
      for (size_t k = 1; k < tags.size(); ++k) {
        // A third input occurs just in Mul_with_scaling, where it is the scale; for the shift op
        // the second input is the scalar.
        const bool scalar_word = k == 3 || (op == "Div_shift_by_power_of_2" && k == 2);
        std::vector<int32_t> v(scalar_word ? 1 : n);
        for (auto& x : v) x = quant_div ? static_cast<int32_t>(rng() % 20001) - 10000 : draw(rng);
        if (scalar_word) v[0] = int32_t{1} << (rng() % 20);
        // The expected value below divides in double and passes the quotient to lround, so a zero
        // divisor would give no defined integer.
        if (quant_div && k == 2)
          for (auto& x : v) x = x == 0 ? 7 : x;
        OpTensor t;
        t.tag = tags[k];
        t.dims = scalar_word ? std::vector<uint32_t>{1, 1, 1, 1} : dims;
        t.elements = bytes_of(v);
        ins.push_back(t);
        vals.push_back(v);
      }
      OpTensor out;
      out.tag = tags[0];
      out.dims = dims;
      auto r = runner.run(sig, ins, out);
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      ASSERT_EQ(r.elements.size(), 4u * n) << sig;
      for (uint32_t e = 0; e < n; ++e) {
        int32_t got;
        std::memcpy(&got, &r.elements[4 * e], 4);
        // The one-word operand of the shift op is read at index 0 for every element.
        const int32_t x = vals[0][e], y = vals.size() > 1 ? vals[1][vals[1].size() == 1 ? 0 : e] : 0;
        // For ops without a scalar this is merely the first word of the second input, which their
        // models ignore.
        const int32_t s = vals.back()[0];
        // The quantized division is the kernel's: rounded, halves away from zero.
        const int32_t want = quant_div ? static_cast<int32_t>(std::lround(double(x) / y)) : models.at(op)(x, y, s);
        ASSERT_EQ(got, want) << sig << " element " << e << " a " << x << " b " << y;
      }
      ++ran;
    }
  }
  // Guards against passing without running anything, as would happen if no record matched the
  // path.
  EXPECT_EQ(ran, 48u);
}

}  // namespace
}  // namespace elementwise_int32_test
}  // namespace ops_int_test
