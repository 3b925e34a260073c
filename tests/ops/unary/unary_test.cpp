// The unary elementwise functions: the edge values of each function in the
// reference, tiled and typed forms, the tile walk's coverage, the typed
// quantized loops against the reference and a model over every code, the
// refusals, and every registered signature run as a graph.
#include "ops/unary/unary.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace unary_test {
namespace {

using Fn = std::function<float(float)>;

// Results are compared as bit patterns because float equality cannot tell -0 from +0 and is false
// for every NaN.
uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }
float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// The functions as written down for the ops, computed here on their own.
const std::map<std::string, Fn>& models() {
  // Abs and Neg work on the sign bit alone, so a NaN keeps its payload: Neg turns 0x7FC00123 into
  // 0xFFC00123. Log sends both zeros and all negatives to -inf, while NaN fails the comparison and
  // passes through std::log. Round_te relies on the default rounding mode, in which nearbyint
  // takes ties to even.
  static const std::map<std::string, Fn> m = {
      {"Exp", [](float x) { return std::exp(x); }},
      {"Abs", [](float x) { return from_bits(bits(x) & 0x7FFFFFFFu); }},
      {"Neg", [](float x) { return from_bits(bits(x) ^ 0x80000000u); }},
      {"LogicalNot", [](float x) { return (x == 0.0f) ? 1.0f : 0.0f; }},
      {"Sqrt", [](float x) { return std::sqrt(x); }},
      {"Ceil", [](float x) { return std::ceil(x); }},
      {"Floor", [](float x) { return std::floor(x); }},
      {"Round_afz", [](float x) { return std::round(x); }},
      {"Round_te", [](float x) { return std::nearbyint(x); }},
      {"Tanh", [](float x) { return std::tanh(x); }},
      {"Sigmoid",
       [](float x) {
         // The exponent is never positive, so e stays within 0 to 1 and cannot overflow. With
         // exp(x) / (1 + exp(x)) an input of +inf would give inf / inf, a NaN; here e is 0 and the
         // result is exactly 1. A NaN input takes the second branch and stays NaN.
         const float e = std::exp(-std::fabs(x));
         return x < 0 ? e / (1.0f + e) : 1.0f / (1.0f + e);
       }},
      {"Reciprocal", [](float x) { return 1.0f / x; }},
      {"RSqrt", [](float x) { return 1.0f / std::sqrt(x); }},
      {"HardSwish",
       [](float x) {
         float c = x + 3.0f;
         c = c < 0.0f ? 0.0f : c;
         c = c > 6.0f ? 6.0f : c;
         // Multiplying before dividing fixes the rounding, which counts because results are
         // compared bit for bit. For x = 1, c is 4 and the result 4/6. For x = -5, c is clamped to
         // 0 and -5 * 0 gives -0, not +0.
         return (x * c) / 6.0f;
       }},
      {"Log", [](float x) { return x <= 0.0f ? -INFINITY : std::log(x); }},
      {"Sin", [](float x) { return std::sin(x); }},
      {"Cos", [](float x) { return std::cos(x); }},
  };
  return m;
}

// The registered rows: name, tags of the tiled float form, of the typed loops.
struct Row {
  // In a two-character tag the first character selects the storage, with upper case for the VTCM
  // twin, and the second the element type: f for float, B for 8-bit and H for 16-bit codes.
  std::string name;
  std::vector<std::string> tiled, typed;
};
// The expected signatures, bodies and graph runs are all derived from this table, so a newly
// registered signature needs an entry here and new totals in the count test. Each name must also
// be a key of models(), which is read with at().
const std::vector<Row>& rows() {
  static const std::vector<std::string> both = {"ff", "Ff"}, q16 = {"fH", "FH", "cH", "CH"};
  static const std::vector<Row> r = {
      {"Exp", {}, {"ff", "fB", "cB"}},
      {"Abs", both, {}},
      {"Neg", both, {}},
      {"LogicalNot", both, {}},
      {"Sqrt", {"ff"}, {}},
      {"Ceil", both, {}},
      {"Floor", both, {}},
      {"Round_afz", both, {}},
      {"Round_te", both, {}},
      {"Tanh", both, q16},
      {"Sigmoid", both, q16},
      {"Reciprocal", both, {}},
      {"RSqrt", both, {}},
      {"HardSwish", both, {}},
      {"Log", both, {}},
      {"Sin", both, q16},
      {"Cos", both, q16},
  };
  return r;
}

TEST(UnarySignatures, TheDerivedTableHas67RowsOver44Bodies) {
  // Registration comes first because everything below reads the registry.
  trisk::register_builtin_ops();
  std::set<std::string> want;
  std::set<std::string> bodies;  // a VTCM tag shares its DDR twin's body
  for (auto const& r : rows()) {
    // Each function has a reference row tagged t. The 17 of these, 31 tiled rows and 19 typed rows
    // add up to 67.
    want.insert(r.name + "@t*2");
    bodies.insert(r.name + "@t*2");
    for (auto const& t : r.tiled) {
      want.insert(r.name + "@" + t + "*2");
      // ff and Ff insert the same key, so the tiled form counts as one body per function. That
      // gives 16 tiled bodies, since Exp has none.
      bodies.insert(r.name + "@tile");
    }
    for (auto const& t : r.typed) {
      want.insert(r.name + "@" + t + "*2");
      // Lowering the first character folds FH into fH and CH into cH. Tanh, Sigmoid, Sin and Cos
      // thus have two typed bodies each and Exp three, and 17 + 16 + 11 makes 44.
      bodies.insert(r.name + "@" + std::string(1, char(std::tolower(t[0]))) + t[1]);
    }
  }
  EXPECT_EQ(want.size(), 67u);
  EXPECT_EQ(bodies.size(), 44u);
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path is built from pointer and length, so it need not end in a zero byte.
    if (std::string(rec->short_path, rec->short_path_len) != "unary/unary.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      // Signatures sit in one character block per file and are found by offset; each is read up to
      // its terminating zero.
      got.insert(rec->sigs + rec->impls[i].sig_off);
      // One word, one input, two for the output.
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x42u);
    }
  }
  EXPECT_EQ(got, want);
  // Being listed in the record is not enough: the signature must also be found in the deserializer
  // map.
  for (auto const& s : want) EXPECT_NE(trisk::op_deserializer_map().find(s), trisk::op_deserializer_map().end()) << s;
  // The Dreb unit's ten records list no ops.
  unsigned empty = 0;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (std::string(rec->short_path, rec->short_path_len).rfind("dreb/", 0) != 0) continue;
    EXPECT_EQ(rec->n_impls, 0u);
    EXPECT_EQ(rec->impls, nullptr);
    EXPECT_NE(g.path(), nullptr);
    ++empty;
  }
  EXPECT_EQ(empty, 10u);
}

// ---- Edge values: input bits, expected bits (NaN: any NaN unless exact).
struct Edge {
  // in and out hold float bits, so signed zeros and NaN payloads can be written exactly. exact_nan
  // is set just for Abs and Neg, whose result for a NaN is defined bit by bit.
  std::string fn;
  uint32_t in, out;
  bool exact_nan = false;
};
// In order: +0, -0, +inf, -inf and a quiet NaN.
constexpr uint32_t kPz = 0x00000000, kNz = 0x80000000, kPinf = 0x7F800000, kNinf = 0xFF800000, kQnan = 0x7FC00000;
uint32_t f(float v) { return bits(v); }
// The entries for one function need not be adjacent, since check_edges picks them by name. The two
// roundings are told apart by their ties: 2.5 goes to 3 away from zero but to 2 with ties to even,
// and -0.5 goes to -1 or to -0. The graph test also draws inputs from this list, for functions
// other than the one named.
std::vector<Edge> edges() {
  return {
      {"Log", kPz, kNinf},
      {"Log", kNz, kNinf},
      {"Log", f(-1), kNinf},
      {"Log", kQnan, kQnan},
      {"Log", f(1), kPz},
      {"LogicalNot", kNz, f(1)},
      {"LogicalNot", kPz, f(1)},
      {"LogicalNot", kQnan, kPz},
      {"LogicalNot", f(2.5f), kPz},
      {"LogicalNot", kNinf, kPz},
      {"Abs", kNz, kPz},
      {"Abs", 0xFFC00123, 0x7FC00123, true},
      {"Abs", f(-2.5f), f(2.5f)},
      {"Neg", kPz, kNz},
      {"Neg", 0x7FC00123, 0xFFC00123, true},
      {"Neg", f(1.5f), f(-1.5f)},
      {"Round_afz", f(2.5f), f(3)},
      {"Round_afz", f(-2.5f), f(-3)},
      {"Round_afz", f(-0.5f), f(-1)},
      {"Round_te", f(2.5f), f(2)},
      {"Round_te", f(3.5f), f(4)},
      {"Round_te", f(-2.5f), f(-2)},
      {"Round_te", f(-0.5f), kNz},
      {"Sigmoid", kPz, f(0.5f)},
      {"Sigmoid", kPinf, f(1)},
      {"Sigmoid", kNinf, kPz},
      {"Sigmoid", kQnan, kQnan},
      {"Reciprocal", kPz, kPinf},
      {"Reciprocal", kNz, kNinf},
      {"RSqrt", kPz, kPinf},
      {"RSqrt", kNz, kNinf},
      {"RSqrt", f(-1), kQnan},
      {"Sqrt", f(-1), kQnan},
      {"Sqrt", kNz, kNz},
      {"HardSwish", f(-3), kNz},
      {"HardSwish", f(-5), kNz},
      {"HardSwish", f(3), f(3)},
      {"HardSwish", f(1), f(4.0f / 6.0f)},
      {"Exp", kPz, f(1)},
      {"Exp", kNinf, kPz},
      {"Exp", kPinf, kPinf},
      {"Ceil", f(-0.5f), kNz},
      {"Floor", f(-0.5f), f(-1)},
      {"Ceil", f(1.25f), f(2)},
      {"Tanh", kPinf, f(1)},
      {"Tanh", kNz, kNz},
      {"Sin", kPz, kPz},
      {"Cos", kPz, f(1)},
  };
}

// The forms on flat float tensors.
using Form = std::function<GraphStatus(PlainFloatTensor&, PlainFloatTensor const&)>;
template <class F>
Form ref_form() {
  // Instantiated on the Tensor base, so the same body serves any layout and element type.
  return [](PlainFloatTensor& o, PlainFloatTensor const& i) { return unary_impl<Tensor, F>(o, i); };
}
template <class F>
Form tile_form() {
  return
      [](PlainFloatTensor& o, PlainFloatTensor const& i) { return unary_tile32_operation<PlainFloatTensor, F>(o, i); };
}
template <class F>
Form typed_form() {
  // The same template on the concrete tensor type selects the typed loop.
  return [](PlainFloatTensor& o, PlainFloatTensor const& i) { return unary_impl<PlainFloatTensor, F>(o, i); };
}

// Runs one form over a flat float tensor of `in`.
std::vector<uint32_t> run_form(Form const& form, std::vector<uint32_t> const& in) {
  // Input and output are new for every call, so no form can pass on results left by another.
  Tensors ts;
  const uint32_t n = static_cast<uint32_t>(in.size());
  auto& ti = ts.make<PlainFloatTensor>({1, 1, 1, n});
  auto& to = ts.make<PlainFloatTensor>({1, 1, 1, n});
  // Copying bytes rather than assigning floats keeps the NaN payloads of the edge list intact.
  std::memcpy(ti.raw_data(), in.data(), 4 * n);
  // ASSERT_EQ returns without a value and cannot be used in a function that returns one, so a
  // failing status is recorded and the run goes on.
  EXPECT_EQ(form(to, ti), 0);
  std::vector<uint32_t> r(n);
  std::memcpy(r.data(), to.raw_data(), 4 * n);
  return r;
}

// Puts all edges of one function into a single tensor and runs every form over it, so forms holds
// the same inputs to the same expectations. A failed ASSERT leaves only this function; the caller
// goes on to the next name.
void check_edges(std::string const& name, std::vector<Form> const& forms) {
  std::vector<Edge> es;
  for (auto const& e : edges())
    if (e.fn == name) es.push_back(e);
  // Without this a misspelt name would select no edges, compare nothing and pass.
  ASSERT_FALSE(es.empty()) << name;
  std::vector<uint32_t> in;
  for (auto const& e : es) in.push_back(e.in);
  for (size_t k = 0; k < forms.size(); ++k) {
    const auto got = run_form(forms[k], in);
    for (size_t i = 0; i < es.size(); ++i) {
      const bool want_nan = std::isnan(from_bits(es[i].out));
      // Which NaN an arithmetic function returns is left open, so any will do. Everything else,
      // including the exact NaNs, is compared by bits, which also tells -0 from +0.
      if (want_nan && !es[i].exact_nan)
        EXPECT_TRUE(std::isnan(from_bits(got[i]))) << name << " form " << k << " in " << std::hex << es[i].in;
      else
        EXPECT_EQ(got[i], es[i].out) << name << " form " << k << " in " << std::hex << es[i].in;
    }
  }
}

template <class F>
void edges_ref_tile(std::string const& name) {
  check_edges(name, {ref_form<F>(), tile_form<F>()});
}

TEST(UnaryFunctions, TheEdgeValuesInEveryFloatForm) {
  // Exp has no tiled row in the table, so its typed float loop takes the place of the tile form.
  check_edges("Exp", {ref_form<exp_operation<float>>(), typed_form<exp_operation<float>>()});
  edges_ref_tile<abs_operation<float>>("Abs");
  edges_ref_tile<neg_operation<float>>("Neg");
  edges_ref_tile<logical_not_operation<float>>("LogicalNot");
  edges_ref_tile<sqrt_operation<float>>("Sqrt");
  edges_ref_tile<ceil_operation<float>>("Ceil");
  edges_ref_tile<floor_operation<float>>("Floor");
  edges_ref_tile<round_afz_operation<float>>("Round_afz");
  edges_ref_tile<round_te_operation<float>>("Round_te");
  edges_ref_tile<tanh_operation<float>>("Tanh");
  edges_ref_tile<sigmoid_operation<float>>("Sigmoid");
  edges_ref_tile<recip_operation<float>>("Reciprocal");
  edges_ref_tile<recip_sqrt_operation<float>>("RSqrt");
  edges_ref_tile<hardswish_operation<float>>("HardSwish");
  edges_ref_tile<log_operation<float>>("Log");
  edges_ref_tile<sin_operation<float>>("Sin");
  edges_ref_tile<cos_operation<float>>("Cos");
}

// ---- The tile walk: each element once, tiles of nh 8 then 1, nw 2 then 1,
// nd 32 then 1.
std::vector<std::pair<unsigned, unsigned>> g_calls;
// The kernel is handed over as a plain function and cannot carry state, so it reports through this
// counter and g_calls. Both have to be reset before a walk.
unsigned g_values = 0;
// extent packs the width into the upper 16 bits and the depth into the lower 16: two columns of 32
// arrive as 0x20020.
void counting_kernel(float* dst, float const* src, unsigned rows, unsigned extent) {
  g_calls.push_back({rows, extent});
  const unsigned nd = extent & 0xFFFF, nw = extent >> 16;
  for (unsigned r = 0; r < rows; ++r)
    for (unsigned c = 0; c < nw; ++c)
      for (unsigned k = 0; k < nd; ++k) {
        // Source and destination keep a fixed stride of 64 floats per row and 32 per column,
        // however small the tile is. Row 1, column 1, depth 5 is at 64 + 32 + 5 = 101, so a tail
        // tile leaves gaps in the buffer.
        dst[r * 64 + c * 32 + k] = src[r * 64 + c * 32 + k] + 1.0f;
        ++g_values;
      }
}

TEST(UnaryTiles, A9x3x33TensorIsCoveredOnce) {
  Tensors ts;
  // 9 is 8 + 1, 3 is 2 + 1 and 33 is 32 + 1, so full and tail tiles occur along each axis, and two
  // batches show that the walk starts over.
  auto& in = ts.make<PlainFloatTensor>({2, 9, 3, 33});
  auto& out = ts.make<PlainFloatTensor>({2, 9, 3, 33});
  const unsigned n = 2 * 9 * 3 * 33;
  auto* pi = static_cast<float*>(in.raw_data());
  for (unsigned i = 0; i < n; ++i) pi[i] = float(i);
  g_calls.clear();
  g_values = 0;
  ASSERT_EQ(unary_tile32_loop(out, in, &counting_kernel, "count"), 0);
  // The output check alone would miss an element visited twice, since the second visit stores the
  // same value again. The count exposes it: 9 * 3 * 33 = 891 per batch, 1782 in all.
  EXPECT_EQ(g_values, n);
  auto const* po = static_cast<float const*>(out.raw_data());
  for (unsigned i = 0; i < n; ++i) ASSERT_EQ(po[i], float(i) + 1.0f) << i;
  // The bytes after the storage must keep their fill, or a tail tile was written back at full
  // size.
  for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(after_storage(out)[k], kCanary);
  // Per batch: rows 8 then 1, columns 2 then 1, depth 32 then 1 innermost.
  std::vector<std::pair<unsigned, unsigned>> want;
  // Eight calls per batch, 16 in total, and the order is compared too. The first four have 8 rows,
  // with extents of 2x32, 2x1, 1x32 and 1x1.
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned nh : {8u, 1u})
      for (unsigned nw : {2u, 1u})
        for (unsigned nd : {32u, 1u}) want.push_back({nh, nw << 16 | nd});
  EXPECT_EQ(g_calls, want);
  // The vector bodies: each element transformed once (Neg twice would undo it).
  ASSERT_EQ((unary_tile32_operation<PlainFloatTensor, neg_operation<float>>(out, in)), 0);
  // Element 0 is the telling one: +0 must become -0, which only a bit comparison can see.
  for (unsigned i = 0; i < n; ++i) ASSERT_EQ(bits(po[i]), bits(float(i)) ^ 0x80000000u) << i;
  for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(after_storage(out)[k], kCanary);
}

// ---- Typed quantized loops: the model and the reference, every code.
// Code i at (0, i / (32 W), i / 32 % W, i % 32).
template <class T>
void fill_codes(T& t, unsigned n, unsigned W) {
  // Writing through element_ptr gives flat and crouton tensors the same logical content. With W =
  // 64, code 2100 goes to row 1, column 1, depth 20.
  for (unsigned i = 0; i < n; ++i) {
    const long idx[4] = {0, long(i / (W * 32)), long(i / 32 % W), long(i % 32)};
    *t.element_ptr(4, idx) = static_cast<typename T::element_type>(i);
  }
}
// Must use the same index formula as fill_codes, or results would be matched with the wrong input
// code.
template <class T>
unsigned code_at(T& t, unsigned i, unsigned W) {
  const long idx[4] = {0, long(i / (W * 32)), long(i / 32 % W), long(i % 32)};
  return *t.element_ptr(4, idx);
}

// Independent model of a quantized loop: dequantize, apply the function, scale, add the offset,
// round and clamp. With q = zi = 7, exp gives 1; a reciprocal step of 2.5 and offset 0 lead to
// 2.5, which rounds to 2.
uint32_t quant_model(Fn const& fn, unsigned q, int32_t zi, float si, int32_t zo, float inv_o, uint32_t top) {
  // q is cast to signed before the subtraction; in unsigned arithmetic a code below the offset
  // would wrap. Code 0 with offset 128 has to give -128.
  const float x = si * static_cast<float>(static_cast<int32_t>(q) - zi);
  // fmaf rounds scale and offset once. A separate multiply and add would round twice and could tip
  // a value near a tie to the neighbouring code.
  const float r = std::nearbyint(std::fmaf(fn(x), inv_o, static_cast<float>(zo)));
  // NaN has to be caught here: it fails both comparisons below and would reach the integer cast,
  // which is undefined for it.
  if (std::isnan(r)) return 0;
  if (r <= 0.0f) return 0;
  // The clamp precedes the cast because converting a float outside the integer's range is
  // undefined. Infinity ends up here as the top code.
  if (r >= float(top)) return top;
  return static_cast<uint32_t>(r);
}

struct Quant {
  int32_t zi;
  float si;
  int32_t zo;
  float so;
};

// Feeds each possible input code once and requires the typed loop to match both the reference form
// and the model. Agreement with the reference alone would not show an error the two forms share.
template <class T, class F>
void every_code(std::string const& name, unsigned codes, std::vector<Quant> const& qs) {
  // The shape must hold the codes exactly: 65536 codes fill 32 rows of 64 x 32, and 256 codes fill
  // one row of 8 x 32.
  const unsigned W = codes >= 2048 ? 64 : 8, rows = codes / (W * 32);
  for (auto const& q : qs) {
    SCOPED_TRACE(name + " step " + std::to_string(q.si) + " offset " + std::to_string(q.zi));
    Tensors ts;
    auto& in = ts.make<T>({1, rows, W, 32}, q.zi, q.si);
    auto& out = ts.make<T>({1, rows, W, 32}, q.zo, q.so);
    auto& ref = ts.make<T>({1, rows, W, 32}, q.zo, q.so);
    fill_codes(in, codes, W);
    ASSERT_EQ((unary_impl<T, F>(out, in)), 0);
    ASSERT_EQ((unary_impl<Tensor, F>(ref, in)), 0);
    // The reciprocal is read from the output tensor, so the model scales with the very value the
    // tensor reports.
    const float inv = out.interface_scale_recip();
    for (unsigned i = 0; i < codes; ++i) {
      ASSERT_EQ(code_at(out, i, W), code_at(ref, i, W)) << i;
      ASSERT_EQ(code_at(out, i, W), quant_model(models().at(name), i, q.zi, q.si, q.zo, inv, codes - 1)) << i;
    }
  }
}

TEST(UnaryTyped, EightBitExpEqualsTheReferenceAndTheModel) {
  // The sets cover different parts of the range. The third has only inputs up to 0 and still
  // saturates: code 255 gives 1 / 0.004 + 10 = 260. In the last, even the smallest input gives
  // about 880 + 200, so every code must come out as 255.
  const std::vector<Quant> qs = {{128, 0.05f, 0, 0.1f},
                                 {0, 0.02f, 3, 0.03f},
                                 {255, 0.01f, 10, 0.004f},
                                 {100, 0.3f, 0, 1.0f},
                                 {128, 1e-3f, 200, 1e-3f}};
  every_code<QuantUint8Tensor, exp_operation<float>>("Exp", 256, qs);
  every_code<QUint8CroutonTensor, exp_operation<float>>("Exp", 256, qs);
}

TEST(UnaryTyped, SixteenBitFunctionsEqualTheReferenceAndTheModel) {
  // In the first set inputs run from -8 to nearly 8, and tanh close to 1 scales to 65536, one
  // above the top code. In the last, a step of 1e38 overflows to infinity from four codes off the
  // offset, so sin and cos yield NaN there.
  const std::vector<Quant> qs = {{32768, 1.0f / 4096, 32768, 1.0f / 32768},
                                 {0, 1e-4f, 100, 2e-5f},
                                 {40000, 3e-4f, 1000, 1e-5f},
                                 {32768, 1e38f, 32768, 1.0f / 16384}};
  every_code<QuantUint16Tensor, tanh_operation<float>>("Tanh", 65536, qs);
  every_code<QUint16CroutonTensor, sigmoid_operation<float>>("Sigmoid", 65536, qs);
  every_code<QuantUint16Tensor_TCM, sin_operation<float>>("Sin", 65536, qs);
  every_code<QUint16CroutonTensor_TCM, cos_operation<float>>("Cos", 65536, qs);
  every_code<QUint16CroutonTensor, tanh_operation<float>>("Tanh", 65536, {qs[1]});
  every_code<QuantUint16Tensor, sigmoid_operation<float>>("Sigmoid", 65536, {qs[2]});
}

TEST(UnaryTyped, TiesGoToEvenNaNToZeroAndTheRangeSaturates) {
  Tensors ts;
  // exp(0) = 1 lands on 2.5 and 3.5 codes: 2 and 4.
  for (auto [zo, want] : {std::pair{0, 2u}, std::pair{1, 4u}}) {
    auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 4}, 7, 0.5f);
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 4}, zo, 0.4f);
    // The tie exists only if the stored reciprocal is exactly 2.5, so that is established before
    // the results are judged.
    ASSERT_EQ(out.interface_scale_recip(), 2.5f);
    auto* p = static_cast<uint8_t*>(in.raw_data());
    p[0] = 7;    // exp(0)
    p[1] = 255;  // exp(124): beyond the range
    p[2] = 0;    // exp(-3.5) * 2.5 + zo
    p[3] = 8;    // exp(0.5)
    ASSERT_EQ((unary_impl<QuantUint8Tensor, exp_operation<float>>(out, in)), 0);
    auto const* o = static_cast<uint8_t const*>(out.raw_data());
    EXPECT_EQ(o[0], want);
    EXPECT_EQ(o[1], 255);
    // exp(-3.5) is about 0.03, or 0.08 of a code after scaling, so rounding leaves just the
    // offset.
    EXPECT_EQ(o[2], zo);
    EXPECT_EQ(o[3], unsigned(std::nearbyint(std::exp(0.5f) * 2.5f + float(zo))));
  }
  // sin(inf) is NaN: stored as code 0; codes at the offset give sin(0).
  auto& in = ts.make<QuantUint16Tensor>({1, 1, 1, 3}, 100, 1e38f);
  auto& out = ts.make<QuantUint16Tensor>({1, 1, 1, 3}, 5000, 1.0f / 1024);
  auto* p = static_cast<uint16_t*>(in.raw_data());
  // Codes 0 and 65535 lie 100 and 65435 steps from the offset, and times 1e38 both overflow, to
  // -inf and +inf. The 0 expected for them differs from the offset 5000, so a NaN treated as a
  // plain zero value would show.
  p[0] = 0;
  p[1] = 100;
  p[2] = 65535;
  ASSERT_EQ((unary_impl<QuantUint16Tensor, sin_operation<float>>(out, in)), 0);
  auto const* o = static_cast<uint16_t const*>(out.raw_data());
  EXPECT_EQ(o[0], 0);
  EXPECT_EQ(o[1], 5000);
  EXPECT_EQ(o[2], 0);
}

// ---- Refusals: rank not 4, an output of other dims; nothing written.
TEST(UnaryRefusals, RankThreeAndFiveFailWithTheOutputUntouched) {
  Tensors ts;
  Graph g(7);
  OutputDef def{};
  def.rank = 3;
  def.max_sizes[0] = 2;
  def.max_sizes[1] = 3;
  def.max_sizes[2] = 4;
  TensorShape<3> r3(nullptr, def, g);
  auto& r5 = ts.make<PlainFloat5DTensor>({1, 1, 2, 3, 4});
  // Has 24 elements just like the inputs of rank 3 and 5, so a test of element counts alone would
  // not refuse them.
  auto& out = ts.make<PlainFloatTensor>({1, 2, 3, 4});
  auto& out5 = ts.make<PlainFloat5DTensor>({1, 1, 2, 3, 4});
  zp_test::LogCapture cap(0);
  EXPECT_NE((unary_impl<Tensor, exp_operation<float>>(out, r3)), 0);
  EXPECT_NE((unary_impl<Tensor, log_operation<float>>(out, r5)), 0);
  // Input and output agree in rank and dims here, yet rank 5 is still refused.
  EXPECT_NE((unary_impl<Tensor, log_operation<float>>(out5, r5)), 0);
  // The kernel is null, so the rank has to be rejected before the first tile or the call would go
  // through a null pointer.
  EXPECT_NE((unary_tile32_loop(out, r3, nullptr, "none")), 0);
  EXPECT_TRUE(untouched(out));
  EXPECT_TRUE(untouched(out5));
  EXPECT_TRUE(cap.contains("rank not 4"));
}

TEST(UnaryRefusals, TypedFormsRefuseAnOutputOfOtherDims) {
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 2, 3, 4}, 0, 0.01f);
  // The output is larger than the input, 30 elements against 24, and fout has 32 against 24. The
  // dims have to match; enough room is not sufficient.
  auto& out = ts.make<QuantUint16Tensor>({1, 2, 3, 5}, 0, 0.01f);
  auto& fin = ts.make<PlainFloatTensor>({1, 2, 3, 4});
  auto& fout = ts.make<PlainFloatTensor>({1, 2, 4, 4});
  std::memset(in.raw_data(), 0, in.total_storage_bytes());
  std::memset(fin.raw_data(), 0, fin.total_storage_bytes());
  zp_test::LogCapture cap(0);
  EXPECT_NE((unary_impl<QuantUint16Tensor, tanh_operation<float>>(out, in)), 0);
  EXPECT_NE((unary_impl<PlainFloatTensor, exp_operation<float>>(fout, fin)), 0);
  EXPECT_NE((unary_impl<Tensor, exp_operation<float>>(fout, fin)), 0);
  EXPECT_NE((unary_tile32_operation<PlainFloatTensor, abs_operation<float>>(fout, fin)), 0);
  EXPECT_NE((unary_tile32_operation<PlainFloatTensor, log_operation<float>>(fout, fin)), 0);
  EXPECT_TRUE(untouched(out));
  // fout is the target of four calls above, so this one check covers the reference, typed and both
  // tiled refusals.
  EXPECT_TRUE(untouched(fout));
  EXPECT_TRUE(cap.contains("differ from the input's"));
}

TEST(UnaryTrace, TheDebugLinesNameTheFunction) {
  zp_test::LogCapture cap(11);
  // The input 0 is a bit pattern, here 0.0f. run_form makes a 1x1x1xn tensor, which is where the
  // 1x1x1x1 in the expected line comes from.
  auto got = run_form(ref_form<sigmoid_operation<float>>(), {0});
  EXPECT_EQ(got[0], bits(0.5f));
  // The numbers after "unary:" belong to the logged text and are matched literally, so these
  // strings must be kept in step with what the ops print.
  EXPECT_TRUE(cap.contains("unary:28:sigmoid execute... dims=1x1x1x1 \n"));
  EXPECT_TRUE(cap.contains("unary:30:ins="));
  run_form(tile_form<hardswish_operation<float>>(), {0});
  EXPECT_TRUE(cap.contains("unary:133:hardswish execute... \n"));
}

// ---- Every signature as a one-op graph through the exported interface.
TEST(UnaryGraphs, EverySignatureRuns) {
  OpRunner runner;
  // Width 3 and depth 35 each need full and tail tiles, while height 3 stays below 8 and is walked
  // in single rows.
  const std::vector<uint32_t> dims = {1, 3, 3, 35};
  const uint32_t n = 3 * 3 * 35;
  for (auto const& r : rows()) {
    std::vector<std::string> tags = {"t"};
    for (auto const& t : r.tiled) tags.push_back(t);
    for (auto const& t : r.typed) tags.push_back(t);
    for (auto const& tag : tags) {
      const std::string sig = r.name + "@" + tag + "*2";
      SCOPED_TRACE(sig);
      // The tag t names no concrete type, so the reference signature is run on flat float
      // operands.
      const std::string t = tag == "t" ? "ff" : tag;
      const bool quant = is_quantized(t);
      OpTensor in = tensor_of(t, dims, 11, quant ? (t.back() == 'B' ? 120 : 30000) : 0, quant ? 0.02f : 1.0f);
      if (!quant) {
        // Values around the functions' interesting points, and the edges.
        for (uint32_t i = 0; i < n; ++i) {
          // Steps of 0.25 from -5 to 5, which hits zero, the rounding ties and the HardSwish
          // limits at -3 and 3.
          float v = static_cast<float>(static_cast<int>(i % 41) - 20) / 4.0f;
          // Replaces nine of the 315 values, starting at indices 5, 42 and 79. The edges are taken
          // whatever function they were listed for, so the expected value comes from the model and
          // not from Edge::out.
          if (i % 37 == 5) v = from_bits(edges()[i % edges().size()].in);
          std::memcpy(&in.elements[4 * i], &v, 4);
        }
      }
      if (t[0] == 'F') in.constant = true;
      // With offset 7 and step 1/8192, a tanh near -1 lands at about -8185 and must clamp to 0, so
      // the lower limit is exercised as well.
      const OpTensor out = out_of(t, dims, quant ? 7 : 0, quant ? (t.back() == 'B' ? 1.0f : 1.0f / 8192) : 1.0f);
      auto res = runner.run(sig, {in}, out);
      ASSERT_EQ(res.load, 0);
      ASSERT_EQ(res.status, 0);
      // The loops below index the result by element, so its size has to be settled first.
      ASSERT_EQ(res.elements.size(), n * element_bytes(t));
      for (uint32_t i = 0; i < n; ++i) {
        if (!quant) {
          float x, y;
          std::memcpy(&x, &in.elements[4 * i], 4);
          std::memcpy(&y, &res.elements[4 * i], 4);
          const float want = models().at(r.name)(x);
          if (std::isnan(want))
            ASSERT_TRUE(std::isnan(y)) << i;
          else
            ASSERT_EQ(bits(y), bits(want)) << i << " x " << x;
        } else {
          const unsigned es = element_bytes(t);
          // Both start at zero because only one or two bytes are copied in; this leaves the upper
          // bytes clear and relies on little-endian order.
          unsigned q = 0, got = 0;
          std::memcpy(&q, &in.elements[es * i], es);
          std::memcpy(&got, &res.elements[es * i], es);
          ASSERT_EQ(got, quant_model(models().at(r.name), q, in.offset, in.step, out.offset, 1.0f / out.step,
                                     es == 1 ? 255 : 65535))
              << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace unary_test
}  // namespace ops_int_test

namespace ops_int_test {
namespace unary_test {
namespace {

// The reference form takes any types: 16-bit codes in, floats out, and
// floats in, 8-bit crouton codes out.
TEST(UnaryGraphs, TheReferenceConvertsBetweenTypes) {
  OpRunner runner;
  const std::vector<uint32_t> dims = {1, 2, 5, 9};
  const uint32_t n = 2 * 5 * 9;
  // Codes spread around offset 30000 with step 0.001 cover inputs from -30 to about 35.5.
  const OpTensor q = tensor_of("fH", dims, 5, 30000, 0.001f);
  auto r = runner.run("Sigmoid@t*2", {q}, out_of("ff", dims));
  ASSERT_EQ(r.status, 0);
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t c;
    float y;
    std::memcpy(&c, &q.elements[2 * i], 2);
    std::memcpy(&y, &r.elements[4 * i], 4);
    // The float output is not quantized, so there is no rounding to codes and the result must
    // equal the model bit for bit.
    ASSERT_EQ(bits(y), bits(models().at("Sigmoid")(0.001f * float(int(c) - 30000)))) << i;
  }
  const OpTensor f = tensor_of("ff", dims, 6);
  // tanh stays within -1 to 1, and the reciprocal step is 20, so the codes fall between 108 and
  // 148 and the clamps below are not reached.
  const OpTensor o = out_of("cB", dims, 128, 0.05f);
  auto s = runner.run("Tanh@t*2", {f}, o);
  ASSERT_EQ(s.status, 0);
  for (uint32_t i = 0; i < n; ++i) {
    float x;
    std::memcpy(&x, &f.elements[4 * i], 4);
    const float v = std::nearbyint(std::fmaf(std::tanh(x), 1.0f / 0.05f, 128.0f));
    // Input and output are indexed by the same i although the output is a crouton tensor, so the
    // runner's elements are taken in logical order and not in storage order.
    ASSERT_EQ(s.elements[i], v < 0 ? 0u : v > 255 ? 255u : unsigned(v)) << i;
  }
}

}  // namespace
}  // namespace unary_test
}  // namespace ops_int_test
