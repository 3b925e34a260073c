// The heap top-k forms, built from their signatures into serialized graphs
// and run through the exported interface, against the sort model of
// topk_models.h; their refusals called directly on tensors with canaries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ops/reduce/topk.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/rank_floats.h"
#include "tests/ops/reduce/topk_models.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace topk_test {
namespace {

using namespace topk_test;
using topk_test::out_of;  // hides the same helper of op_operands.h in a unity batch

constexpr int32_t kOffset = 3;
constexpr float kStep = 0.5f;
constexpr char kNoBufferLine[] = "topk:1845::ERROR:Error: Did not proveded valid buffer pointer\n";

enum class Kind { Generic, Dummy, Packed };

struct Form {
  std::string sig;
  std::string in_tag;  // the input's type (and the values output's)
  bool largest;
  Kind kind;
};

std::vector<Form> forms() {
  return {
      {"TopK@t.fi.t.fi", "ff", true, Kind::Generic},
      {"TopK@t.fi.t.fi", "fB", true, Kind::Generic},
      {"TopK@t.fi.t.fi", "fH", true, Kind::Generic},
      {"TopK@fB.fi.fB.fi", "fB", true, Kind::Packed},
      {"TopK@FB.fi.FB.fi", "FB", true, Kind::Packed},
      {"TopK_qu16@fH.fi.fH.fi", "fH", true, Kind::Packed},
      {"TopK_qu16@FH.fi.FH.fi", "FH", true, Kind::Packed},
      {"TopK_qu16@cH.fi.cH.fi", "cH", true, Kind::Packed},
      {"TopK_qu16@CH.fi.CH.fi", "CH", true, Kind::Packed},
      {"TopKDummyOutput@t.fi*2.t.fi", "ff", true, Kind::Dummy},
      {"TopKDummyOutput@t.fi*2.t.fi", "fB", true, Kind::Dummy},
      {"TopKDummyOutput@FB.fi*2.FB.fi", "FB", true, Kind::Dummy},
      {"TopK_smallest@t.fi.t.fi", "ff", false, Kind::Generic},
      {"TopK_smallest@t.fi.t.fi", "fB", false, Kind::Generic},
      {"TopK_smallest@fB.fi.fB.fi", "fB", false, Kind::Packed},
      {"TopK_qu16_smallest@fH.fi.fH.fi", "fH", false, Kind::Packed},
      {"TopKDummyOutput_smallest@t.fi*2.t.fi", "ff", false, Kind::Dummy},
  };
}

std::string name_of(Form const& f) { return f.sig + " over " + f.in_tag; }

// An input of the form's type holding the values (floats, or codes).
OpTensor input_of(Form const& f, std::vector<uint32_t> dims, std::vector<double> const& v,
                  std::vector<uint32_t> pad = {}) {
  OpTensor t;
  t.tag = f.in_tag;
  t.dims = std::move(dims);
  t.offset = kOffset;
  t.step = kStep;
  t.constant = is_crouton(t.tag);
  t.pad = std::move(pad);
  t.pad_fill = 0xFF;  // what lies outside the elements must never be chosen
  const unsigned es = element_bytes(t.tag);
  t.elements.resize(v.size() * es);
  for (size_t i = 0; i < v.size(); ++i) {
    if (t.tag == "ff") {
      const float x = static_cast<float>(v[i]);
      std::memcpy(&t.elements[i * 4], &x, 4);
    } else {
      const uint32_t q = static_cast<uint32_t>(v[i]);
      std::memcpy(&t.elements[i * es], &q, es);
    }
  }
  return t;
}

// The bytes of an empty-heap entry: value 0.0 through the output's write
// (its zero offset for the quantized outputs; -0.0 for smallest floats, the
// sign flipped back), or the raw code 0 (255, 65535 for smallest).
std::vector<uint8_t> empty_bytes(Form const& f) {
  const unsigned es = element_bytes(f.in_tag);
  std::vector<uint8_t> b(es, 0);
  if (f.in_tag == "ff") {
    const float z = f.largest ? 0.0f : -0.0f;
    std::memcpy(b.data(), &z, 4);
  } else if (f.kind == Kind::Packed) {
    if (!f.largest) std::fill(b.begin(), b.end(), 0xFF);
  } else {
    const uint32_t q = kOffset;
    std::memcpy(b.data(), &q, es);
  }
  return b;
}

struct Outcome {
  int status = -1;
  std::vector<uint8_t> values;
  std::vector<int32_t> index;
};

Outcome run_form(OpRunner& runner, Form const& f, OpTensor const& in, int32_t k, unsigned kout,
                 std::vector<uint32_t> out_pad = {}) {
  const std::vector<uint32_t> od = {in.dims[0], in.dims[1], in.dims[2], kout};
  OpTensor values = out_of(f.in_tag, od, kOffset, kStep);
  values.pad = out_pad;
  std::vector<OpTensor> outs = {values, out_of("fi", od)};
  if (f.kind == Kind::Dummy) outs.push_back(out_of("fi", {1, 1, 1, 2 * std::max<uint32_t>(kout, 1)}));
  Outcome o;
  auto r = runner.run(f.sig, {in, int_scalar(k)}, outs, 0);
  EXPECT_EQ(r.load, 0) << name_of(f);
  o.status = r.status;
  o.values = r.elements;
  r = runner.run(f.sig, {in, int_scalar(k)}, outs, 1);
  EXPECT_EQ(r.status, o.status) << name_of(f);
  o.index = words(r.elements);
  return o;
}

// The model's values bytes and positions for every row of the input.
void expected(Form const& f, OpTensor const& in, std::vector<double> const& v, unsigned k, std::vector<uint8_t>* values,
              std::vector<int32_t>* index) {
  const unsigned es = element_bytes(f.in_tag);
  const unsigned rows = in.dims[0] * in.dims[1] * in.dims[2], D = in.dims[3];
  const std::vector<uint8_t> empty = empty_bytes(f);
  for (unsigned r = 0; r < rows; ++r) {
    auto chosen = model_row(D, k, [&](int32_t d) { return f.largest ? v[r * D + d] : -v[r * D + d]; });
    for (Chosen const& c : chosen) {
      if (c.empty) {
        values->insert(values->end(), empty.begin(), empty.end());
      } else {
        auto const* p = &in.elements[(r * D + static_cast<unsigned>(c.pos)) * es];
        values->insert(values->end(), p, p + es);
      }
      index->push_back(c.pos);
    }
  }
}

void check_form(OpRunner& runner, Form const& f, std::vector<uint32_t> dims, std::vector<double> const& v, unsigned k,
                std::string const& what, std::vector<uint32_t> pad = {}) {
  const OpTensor in = input_of(f, dims, v, pad);
  std::vector<uint8_t> want_v;
  std::vector<int32_t> want_i;
  expected(f, in, v, k, &want_v, &want_i);
  const Outcome o = run_form(runner, f, in, static_cast<int32_t>(k), k, pad);
  EXPECT_EQ(o.status, 0) << name_of(f) << " " << what;
  EXPECT_EQ(o.values, want_v) << name_of(f) << " " << what;
  EXPECT_EQ(o.index, want_i) << name_of(f) << " " << what;
}

// Rows of a few levels (full of ties): floats -1.5 .. 1.5, codes over the
// type's whole range.
std::vector<double> tied_levels(Form const& f, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<double> v(n);
  const unsigned es = element_bytes(f.in_tag);
  for (auto& x : v) {
    const unsigned level = rng() % 4;
    x = f.in_tag == "ff" ? level - 1.5 : es == 1 ? level * 85.0 : level * 21845.0;
  }
  return v;
}

TEST(TopKHeap, TheTieExamplesInEveryForm) {
  OpRunner runner;
  for (Form const& f : forms()) {
    const double s = element_bytes(f.in_tag) == 2 && f.in_tag != "ff" ? 1000.0 : 1.0;  // high codes too
    if (f.largest) {
      // [5, 7, 7, 1], k = 2: values 7, 7 at positions 2, 1; k = 1: position 2.
      const std::vector<double> row = {5 * s, 7 * s, 7 * s, 1 * s};
      const OpTensor in = input_of(f, {1, 1, 1, 4}, row);
      Outcome o = run_form(runner, f, in, 2, 2);
      EXPECT_EQ(o.status, 0) << name_of(f);
      EXPECT_EQ(o.index, (std::vector<int32_t>{2, 1})) << name_of(f);
      const unsigned es = element_bytes(f.in_tag);
      std::vector<uint8_t> seven(in.elements.begin() + es, in.elements.begin() + 2 * es);
      std::vector<uint8_t> two_sevens = seven;
      two_sevens.insert(two_sevens.end(), seven.begin(), seven.end());
      EXPECT_EQ(o.values, two_sevens) << name_of(f);
      o = run_form(runner, f, in, 1, 1);
      EXPECT_EQ(o.index, (std::vector<int32_t>{2})) << name_of(f);
      EXPECT_EQ(o.values, seven) << name_of(f);
    } else {
      // [3, 1, 1, 2], k = 2: values 1, 1 at positions 2, 1.
      const std::vector<double> row = {3 * s, 1 * s, 1 * s, 2 * s};
      const OpTensor in = input_of(f, {1, 1, 1, 4}, row);
      const Outcome o = run_form(runner, f, in, 2, 2);
      EXPECT_EQ(o.status, 0) << name_of(f);
      EXPECT_EQ(o.index, (std::vector<int32_t>{2, 1})) << name_of(f);
      const unsigned es = element_bytes(f.in_tag);
      std::vector<uint8_t> ones(in.elements.begin() + es, in.elements.begin() + 3 * es);
      EXPECT_EQ(o.values, ones) << name_of(f);
    }
  }
}

TEST(TopKHeap, EveryFormFollowsTheSortModelOnRowsFullOfTies) {
  OpRunner runner;
  uint32_t seed = 100;
  struct Shape {
    std::vector<uint32_t> dims;
    std::vector<unsigned> ks;
  } shapes[] = {{{2, 3, 2, 7}, {1, 3, 7, 9}}, {{1, 2, 1, 33}, {5, 33}}, {{1, 1, 3, 1}, {1, 4}}};
  for (Form const& f : forms()) {
    for (auto const& s : shapes) {
      const size_t n = s.dims[0] * s.dims[1] * s.dims[2] * s.dims[3];
      const std::vector<double> v = tied_levels(f, n, seed++);
      for (unsigned k : s.ks) {
        check_form(runner, f, s.dims, v, k, "dims ..x" + std::to_string(s.dims[3]) + " k " + std::to_string(k));
      }
    }
  }
}

TEST(TopKHeap, CroutonRowsHonourTheStartOffsetsOfBothTensors) {
  OpRunner runner;
  for (Form const& f : forms()) {
    if (!is_crouton(f.in_tag)) continue;
    const std::vector<uint32_t> dims = {2, 5, 6, 37};
    const std::vector<double> v = tied_levels(f, 2 * 5 * 6 * 37, 7);
    check_form(runner, f, dims, v, 6, "with pads", {0, 3, 2, 5});
  }
}

TEST(TopKHeap, NaNRowsAreOrderedByPositionAlone) {
  OpRunner runner;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (Form const& f : forms()) {
    if (f.in_tag != "ff") continue;
    // Row 0 numbers, row 1 all NaN, row 2 numbers again: the NaNs come out
    // largest position first, unchanged.
    std::vector<double> v = tied_levels(f, 3 * 6, 9);
    for (unsigned d = 0; d < 6; ++d) v[6 + d] = nan;
    check_form(runner, f, {1, 3, 1, 6}, v, 4, "NaN row");
  }
}

// A NaN among numbers compares neither way, so which elements survive and in
// what order follows the heap's own steps (insert, drop against the root,
// sift to the smaller child, remove from the back). Expected rows worked by
// hand through those steps.
TEST(TopKHeap, NaNAmongNumbersFollowsTheHeapSteps) {
  OpRunner runner;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    bool largest;
    std::vector<double> row;
    unsigned k;
    std::vector<double> values;  // NaN where the NaN comes out
    std::vector<int32_t> index;
  };
  const std::vector<Case> cases = {
      // (NaN,0) is the root when (3,2) arrives; 0 < 2 so (3,2) replaces it
      // and the NaN is lost.
      {true, {nan, 5, 3}, 2, {5, 3}, {1, 2}},
      // (5,0) is the root and greater than (3,2): 3 is dropped, the NaN kept.
      {true, {5, nan, 3}, 2, {nan, 5}, {1, 0}},
      // All kept: removal order (3,2), (5,0), (NaN,1), written from the back.
      {true, {5, nan, 3}, 3, {nan, 5, 3}, {1, 0, 2}},
      // Smallest: the NaN root gives way to -3, which sinks below -5.
      {false, {nan, 5, 3}, 2, {3, 5}, {2, 1}},
  };
  for (Form const& f : forms()) {
    if (f.in_tag != "ff") continue;
    for (Case const& c : cases) {
      if (c.largest != f.largest) continue;
      const unsigned D = static_cast<unsigned>(c.row.size());
      const OpTensor in = input_of(f, {1, 1, 1, D}, c.row);
      const Outcome o = run_form(runner, f, in, static_cast<int32_t>(c.k), c.k);
      ASSERT_EQ(o.status, 0) << name_of(f);
      ASSERT_EQ(o.values.size(), 4 * c.k) << name_of(f);
      EXPECT_EQ(o.index, c.index) << name_of(f) << " D " << D << " k " << c.k;
      for (unsigned j = 0; j < c.k; ++j) {
        float got;
        std::memcpy(&got, &o.values[4 * j], 4);
        if (std::isnan(c.values[j]))
          EXPECT_TRUE(std::isnan(got)) << name_of(f) << " j " << j;
        else
          EXPECT_EQ(got, static_cast<float>(c.values[j])) << name_of(f) << " j " << j;
      }
    }
  }
}

TEST(TopKHeap, ShortRowsEmptyRowsAndNoRows) {
  OpRunner runner;
  for (Form const& f : forms()) {
    // k > D: the k - D empty-heap entries first, then the row in key order.
    check_form(runner, f, {1, 2, 1, 3}, tied_levels(f, 6, 3), 5, "k > D");
    // D = 0: every row is k empty entries.
    check_form(runner, f, {1, 2, 2, 0}, {}, 3, "D = 0");
    // B = 0: success, nothing to write.
    const OpTensor none = input_of(f, {0, 2, 2, 5}, {});
    EXPECT_EQ(run_form(runner, f, none, 2, 2).status, 0) << name_of(f) << " B = 0";
  }
}

TEST(TopKHeap, KBelowOneIsTheMissingBufferInEveryForm) {
  OpRunner runner;
  for (Form const& f : forms()) {
    for (int32_t k : {0, -1, INT32_MIN}) {
      zp_test::LogCapture cap(0);
      const OpTensor in = input_of(f, {1, 1, 2, 4}, tied_levels(f, 8, 1));
      EXPECT_EQ(run_form(runner, f, in, k, 2).status, 22) << name_of(f) << " k " << k;
      EXPECT_TRUE(cap.contains(kNoBufferLine)) << name_of(f) << " k " << k;
    }
  }
}

TEST(TopKHeap, KBeyondTheOutputsIsRefused) {
  OpRunner runner;
  for (Form const& f : forms()) {
    zp_test::LogCapture cap(0);
    const OpTensor in = input_of(f, {1, 1, 2, 8}, tied_levels(f, 16, 2));
    const Outcome o = run_form(runner, f, in, 4, 3);
    EXPECT_NE(o.status, 0) << name_of(f);
    EXPECT_NE(o.status, 22) << name_of(f);
    EXPECT_TRUE(cap.contains("cannot hold 4 entries for each of 1x1x2 rows")) << name_of(f);
  }
}

// ---- direct calls: refusals leave the outputs as they were ----

using U8 = QuantUint8Tensor;
using U16 = QuantUint16Tensor;
using I32 = Int32Tensor;

template <class T>
void fill(T& t, uint32_t seed) {
  std::mt19937 rng(seed);
  auto* p = static_cast<typename T::element_type*>(t.raw_data());
  for (unsigned i = 0; i < t.total_storage_elements(); ++i) p[i] = static_cast<typename T::element_type>(rng() % 4);
}

I32& k_of(Tensors& ts, int32_t k) {
  I32& t = ts.make<I32>({1, 1, 1, 1});
  *static_cast<int32_t*>(t.raw_data()) = k;
  return t;
}

TEST(TopKHeap, RefusalsWriteNothing) {
  Tensors ts;
  U8& in = ts.make<U8>({1, 2, 3, 10});
  fill(in, 4);
  struct Case {
    int32_t k;
    unsigned vk, ik;  // the outputs' last dims
    int status;
  } cases[] = {{0, 4, 4, 22}, {-2, 4, 4, 22}, {5, 4, 5, -1}, {5, 5, 4, -1}, {5, 5, 5, 0}};
  for (auto const& c : cases) {
    Tensors o;
    U8& v = o.make<U8>({1, 2, 3, c.vk});
    I32& ix = o.make<I32>({1, 2, 3, c.ik});
    I32& heap = o.make<I32>({1, 1, 1, 2 * c.vk});
    I32& k = k_of(o, c.k);
    const std::string what = "k " + std::to_string(c.k) + " outputs " + std::to_string(c.vk) + "/" + std::to_string(c.ik);
    auto check = [&](int s, char const* form) {
      EXPECT_EQ(s, c.status) << form << " " << what;
      if (c.status != 0) {
        EXPECT_TRUE(untouched(v)) << form << " " << what;
        EXPECT_TRUE(untouched(ix)) << form << " " << what;
      }
      std::memset(v.raw_data(), kCanary, v.total_storage_bytes());
      std::memset(ix.raw_data(), kCanary, ix.total_storage_bytes());
    };
    check(topk_heap_qu8_impl<true, U8, I32>(v, ix, in, k), "qu8");
    check(topk_heap_impl<false, Tensor>(v, ix, in, k), "generic");
    check(topk_heap_dummy_output_impl<true, U8>(v, ix, heap, in, k), "dummy");
    check(topk_heap_dummy_output_impl<true, Tensor>(v, ix, heap, in, k), "generic dummy");
  }
}

TEST(TopKHeap, TheDummyOutputMustHoldTwoWordsPerEntry) {
  Tensors ts;
  U8& in = ts.make<U8>({1, 1, 1, 9});
  fill(in, 5);
  U8& v = ts.make<U8>({1, 1, 1, 4});
  I32& ix = ts.make<I32>({1, 1, 1, 4});
  I32& heap = ts.make<I32>({1, 1, 1, 7});
  I32& k = k_of(ts, 4);
  zp_test::LogCapture cap(0);
  EXPECT_EQ((topk_heap_dummy_output_impl<true, Tensor>(v, ix, heap, in, k)), 22);
  EXPECT_EQ((topk_heap_dummy_output_impl<true, U8>(v, ix, heap, in, k)), 22);
  EXPECT_TRUE(cap.contains(kNoBufferLine));
  EXPECT_TRUE(untouched(v));
  EXPECT_TRUE(untouched(ix));
  I32& enough = ts.make<I32>({1, 1, 1, 8});
  EXPECT_EQ((topk_heap_dummy_output_impl<true, U8>(v, ix, enough, in, k)), 0);
}

TEST(TopKHeap, RowsBeyondThePositionFieldAreRefusedAndTheLongestFit) {
  Tensors ts;
  I32& k = k_of(ts, 2);
  // 16 bits: 65,536 elements fit, one more does not.
  for (unsigned D : {65536u, 65537u}) {
    Tensors o;
    U16& in = o.make<U16>({1, 1, 1, D});
    std::memset(in.raw_data(), 0, in.total_storage_bytes());
    static_cast<uint16_t*>(in.raw_data())[D - 1] = 9;
    static_cast<uint16_t*>(in.raw_data())[7] = 9;
    U16& v = o.make<U16>({1, 1, 1, 2});
    I32& ix = o.make<I32>({1, 1, 1, 2});
    zp_test::LogCapture cap(0);
    const int s = topk_heap_qu16_impl<true, U16>(v, ix, in, k);
    if (D == 65536) {
      EXPECT_EQ(s, 0);
      EXPECT_EQ(static_cast<int32_t*>(ix.raw_data())[0], 65535);
      EXPECT_EQ(static_cast<int32_t*>(ix.raw_data())[1], 7);
    } else {
      EXPECT_EQ(s, -1);
      EXPECT_TRUE(cap.contains("rows of 65537 elements exceed the 65536 positions of the key"));
      EXPECT_TRUE(untouched(v));
      EXPECT_TRUE(untouched(ix));
    }
  }
  // 24 bits: 2^24 + 1 bytes are refused, 2^24 fit.
  for (unsigned D : {(1u << 24) + 1, 1u << 24}) {
    Tensors o;
    U8& in = o.make<U8>({1, 1, 1, D});
    std::memset(in.raw_data(), 1, in.total_storage_bytes());
    static_cast<uint8_t*>(in.raw_data())[D - 1] = 2;
    U8& v = o.make<U8>({1, 1, 1, 2});
    I32& ix = o.make<I32>({1, 1, 1, 2});
    const int s = topk_heap_qu8_impl<true, U8, I32>(v, ix, in, k);
    if (D == (1u << 24)) {
      EXPECT_EQ(s, 0);
      EXPECT_EQ(static_cast<int32_t*>(ix.raw_data())[0], int32_t(D - 1));
      EXPECT_EQ(static_cast<int32_t*>(ix.raw_data())[1], int32_t(D - 2));
    } else {
      EXPECT_EQ(s, -1);
      EXPECT_TRUE(untouched(ix));
    }
  }
}

TEST(TopKHeap, OutputsAreAddressedWithTheirOwnDims) {
  Tensors ts;
  U16& in = ts.make<U16>({1, 2, 1, 5});
  const uint16_t codes[10] = {4, 9, 9, 1, 0, 7, 7, 7, 2, 8};
  std::memcpy(in.raw_data(), codes, sizeof codes);
  // Outputs of 3 entries per row and a row more than the input has.
  U16& v = ts.make<U16>({1, 3, 1, 3});
  I32& ix = ts.make<I32>({1, 3, 1, 3});
  I32& k = k_of(ts, 2);
  ASSERT_EQ((topk_heap_qu16_impl<true, U16>(v, ix, in, k)), 0);
  auto const* vv = static_cast<uint16_t const*>(v.raw_data());
  auto const* iv = static_cast<int32_t const*>(ix.raw_data());
  // Row 0 at entries 0-1, row 1 at entries 3-4.
  EXPECT_EQ((std::vector<uint16_t>{vv[0], vv[1], vv[3], vv[4]}), (std::vector<uint16_t>{9, 9, 8, 7}));
  EXPECT_EQ((std::vector<int32_t>{iv[0], iv[1], iv[3], iv[4]}), (std::vector<int32_t>{2, 1, 4, 2}));
  // Entry 2 of each row and the third row stay as they were.
  EXPECT_EQ(reinterpret_cast<uint8_t const*>(vv)[4], kCanary);
  EXPECT_EQ(reinterpret_cast<uint8_t const*>(iv)[8], kCanary);
  EXPECT_EQ(reinterpret_cast<uint8_t const*>(iv)[24], kCanary);
}

TEST(TopKHeap, TheQuantizedDummyFormRequantizesTiesToEven) {
  Tensors ts;
  // Input step 1, offset 0; output step 2, offset 0: code q becomes q / 2
  // rounded to even (3 -> 2, 5 -> 2, 7 -> 4), 255 saturates at 128.
  U8& in = ts.make<U8>({1, 1, 1, 5}, 0, 1.0f);
  const uint8_t codes[5] = {3, 5, 7, 255, 1};
  std::memcpy(in.raw_data(), codes, sizeof codes);
  U8& v = ts.make<U8>({1, 1, 1, 5}, 0, 2.0f);
  I32& ix = ts.make<I32>({1, 1, 1, 5});
  I32& heap = ts.make<I32>({1, 1, 1, 10});
  I32& k = k_of(ts, 5);
  ASSERT_EQ((topk_heap_dummy_output_impl<true, U8>(v, ix, heap, in, k)), 0);
  auto const* vv = static_cast<uint8_t const*>(v.raw_data());
  EXPECT_EQ(std::vector<uint8_t>(vv, vv + 5), (std::vector<uint8_t>{128, 4, 2, 2, 0}));
  auto const* iv = static_cast<int32_t const*>(ix.raw_data());
  EXPECT_EQ(std::vector<int32_t>(iv, iv + 5), (std::vector<int32_t>{3, 2, 1, 0, 4}));
}

TEST(TopKHeap, LowerRanksHaveRowsOfOneElement) {
  Tensors ts;
  // Rank 2 [2, 3]: six rows of one element each.
  RankFloats in({2, 3}, {5, -1, 2, 0.5f, 8, 8});
  RankFloats v({2, 3}, {0, 0, 0, 0, 0, 0});
  I32& ix = ts.make<I32>({2, 3, 1, 1});
  I32& one = k_of(ts, 1);
  ASSERT_EQ((topk_heap_impl<true, Tensor>(v, ix, in, one)), 0);
  float const* out = static_cast<float const*>(v.raw_data());
  EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{5, -1, 2, 0.5f, 8, 8}));
  auto const* iv = static_cast<int32_t const*>(ix.raw_data());
  EXPECT_EQ(std::vector<int32_t>(iv, iv + 6), std::vector<int32_t>(6, 0));
  // k = 2 exceeds the last dim of 1.
  I32& two = k_of(ts, 2);
  EXPECT_EQ((topk_heap_impl<true, Tensor>(v, ix, in, two)), -1);
  // Rank 0: one row of one element.
  RankFloats s({}, {4.5f}), sv({}, {0});
  ASSERT_EQ((topk_heap_impl<false, Tensor>(sv, ix, s, one)), 0);
  EXPECT_EQ(static_cast<float const*>(sv.raw_data())[0], 4.5f);
  // Rank 5 is outside the row model.
  RankFloats five({1, 1, 1, 1, 2}, {1, 2});
  zp_test::LogCapture cap(0);
  EXPECT_EQ((topk_heap_impl<true, Tensor>(v, ix, five, one)), -1);
  EXPECT_TRUE(cap.contains("TopK of a rank-5 tensor"));
}

}  // namespace
}  // namespace topk_test
}  // namespace ops_int_test
