// Split, UnPack, Duplicate, Sink and Tile_depth_thrice: the registered table
// with its packages, the worked examples, the wrong arities refused at load,
// and the refusals that leave every output unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/graph/ops/variadic_op.h"
#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// The first output is passed by itself and the others as a vector, so three outputs arrive as out0
// plus two entries. These templates are only declared here, so the test links against
// instantiations for Tensor, and the parameter lists have to match them.
template <class T>
int split_va_impl(T& out0, Vector<T*> const& outs, T const& in, T const& axis_t, T const& starts);
template <class T>
int unpack_impl(T& out0, Vector<T*> const& outs, T const& in, T const& axis_t);
// Unlike the two above, this takes its outputs all in one vector, which may be empty.
int duplicate_impl(Vector<Tensor*> const& outs, Tensor const& in);
template <class T>
int tile_16_by_depth_thrice(T& out, T const& in);

namespace ops_int_test {
namespace split_test {
namespace {

TEST(FanOutSignatures, TheRegisteredTableAndPackages) {
  // signature -> (op name, size code, package)
  using Row = std::tuple<std::string, unsigned, std::string>;
  const std::map<std::string, Row> want = {
      {"Split@t.t*.t*3", {"q::Split", 0x52, "core"}},
      {"UnPack@t.t*.t*2", {"q::UnPack", 0x52, "core"}},
      {"Duplicate@t*.t", {"q::Duplicate", 0x52, "core"}},
      {"Sink@t", {"q::Sink", 0x22, "core"}},
      {"SinkRegistryTest_sinkTest@t", {"q::SinkRegistryTest_sinkTest", 0x22, "registryTest"}},
      {"Tile_depth_thrice@fH*2", {"q::Tile_depth_thrice", 0x42, "core"}},
      {"Tile_depth_thrice@FH*2", {"q::Tile_depth_thrice", 0x42, "core"}},
  };
  // Registration comes first because the loop below reads the records of the built-in op files.
  trisk::register_builtin_ops();
  std::map<std::string, Row> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    const std::string file(rec->short_path, rec->short_path_len);
    if (file != "layout/split.cpp" && file != "layout/unpack.cpp" && file != "layout/vararg.cpp" &&
        file != "layout/sink.cpp" && file != "layout/tile.cpp")
      continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      // Signatures and names are found by adding an offset to the record's string pool, while the
      // package tag carries its own length. The mask keeps the low byte of the size code, so the
      // higher bits are not compared.
      got[rec->sigs + e.sig_off] = {rec->names + e.name_off, e.size_align_code & 0xFF, std::string(e.tag, e.tag_len)};
    }
  }
  // Comparing whole maps catches a row too many as well as a missing one, within the five files
  // selected above.
  EXPECT_EQ(got, want);
}

OpTensor scalar(float v) { return nf(v); }
// The values lie along depth, so three starts make a 1 x 1 x 1 x 3 tensor.
OpTensor reals(std::vector<float> v) { return konst("ff", {1, 1, 1, static_cast<uint32_t>(v.size())}, bytes_of(v)); }

// The elements of `in` (b, h, w, d order) in the box [lo, lo + ext).
std::vector<uint8_t> box(OpTensor const& in, std::vector<uint32_t> lo, std::vector<uint32_t> ext) {
  const unsigned es = element_bytes(in.tag);
  std::vector<uint8_t> r;
  for (uint32_t b = 0; b < ext[0]; ++b)
    for (uint32_t h = 0; h < ext[1]; ++h)
      for (uint32_t w = 0; w < ext[2]; ++w)
        for (uint32_t d = 0; d < ext[3]; ++d) {
          // k counts elements, hence the factor es when it becomes a byte position. The box must
          // lie inside `in`, as nothing here clips it.
          const uint32_t k = index_of(in.dims, lo[0] + b, lo[1] + h, lo[2] + w, lo[3] + d);
          r.insert(r.end(), in.elements.begin() + k * es, in.elements.begin() + (k + 1) * es);
        }
  return r;
}

// ---- Split -------------------------------------------------------------------

TEST(Split, StartsZeroTwoFiveAlongTheRows) {
  OpRunner runner;
  runner.variadic = true;
  OpTensor in = tensor_of("fB", {2, 6, 3, 4}, 1, 3, 0.5f);
  // The extents 2, 3 and 1 match the gaps between starts 0, 2, 5 and the end at 6. Offset and
  // scale equal the input's, so the bytes can be compared directly.
  const std::vector<OpTensor> outs = {out_of("fB", {2, 2, 3, 4}, 3, 0.5f), out_of("fB", {2, 3, 3, 4}, 3, 0.5f),
                                      out_of("fB", {2, 1, 3, 4}, 3, 0.5f)};
  const uint32_t starts[] = {0, 2, 5};
  for (unsigned k = 0; k < 3; ++k) {
    // The last argument picks the output whose elements come back, so the op runs once for each k.
    auto r = runner.run("Split@t.t*.t*3", {in, scalar(1.0f), reals({0, 2, 5})}, outs, k);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, box(in, {0, starts[k], 0, 0}, outs[k].dims)) << k;
  }
}

TEST(Split, NegativeAxesCountFromTheEnd) {
  OpRunner runner;
  runner.variadic = true;
  OpTensor in = tensor_of("fH", {4, 2, 3, 6}, 2);
  // -1 is depth, -4 batch (the message's range leaves -4 out, the check takes it).
  for (auto [axis, ax] : {std::pair{-1.0f, 3u}, {-4.0f, 0u}, {-2.7f, 2u}}) {
    // The two outputs take 1 and 2 positions along the chosen axis, starting at 0 and 1. On depth,
    // which has 6, that leaves positions 3 to 5 unused: the outputs need not cover the input.
    std::vector<uint32_t> d0 = in.dims, d1 = in.dims;
    d0[ax] = 1;
    d1[ax] = 2;
    std::vector<uint32_t> lo = {0, 0, 0, 0};
    lo[ax] = 1;
    // Both operands are truncated toward zero: axis -2.7 becomes -2, then 4 - 2 = 2 (width), and
    // start 1.9 becomes 1.
    auto r = runner.run("Split@t.t*.t*3", {in, scalar(axis), reals({0, 1.9f})}, {out_of("fH", d0), out_of("fH", d1)}, 1);
    ASSERT_EQ(r.status, 0) << axis;
    EXPECT_EQ(r.elements, box(in, lo, d1)) << axis;
  }
}

TEST(Split, ValuesConvertBetweenQuantizations) {
  OpRunner runner;
  runner.variadic = true;
  // Start 4 with an output depth of 4 selects depths 4 to 7, and each 8-bit code must arrive as
  // its real value: code 130 gives (130 - 128) * 0.25 = 0.5.
  OpTensor in = tensor_of("fB", {1, 1, 2, 8}, 4, 128, 0.25f);
  auto r = runner.run("Split@t.t*.t*3", {in, scalar(3.0f), reals({4})}, {out_of("ff", {1, 1, 2, 4})}, 0);
  ASSERT_EQ(r.status, 0);
  for (uint32_t w = 0; w < 2; ++w)
    for (uint32_t d = 0; d < 4; ++d) {
      float v;
      std::memcpy(&v, &r.elements[4 * (w * 4 + d)], 4);
      // For w = 1, d = 2 the output float is read at byte 4 * (1 * 4 + 2) = 24 and the input code
      // at index 1 * 8 + 4 + 2 = 14.
      EXPECT_EQ(v, (int(in.elements[w * 8 + 4 + d]) - 128) * 0.25f);
    }
}

TEST(Split, ABadAxisFailsWithItsLine) {
  OpRunner runner;
  runner.variadic = true;
  OpTensor in = tensor_of("fB", {2, 6, 3, 4}, 1);
  for (float axis : {4.0f, -5.0f, 1e12f, NAN}) {
    zp_test::LogCapture cap(0);
    auto r = runner.run("Split@t.t*.t*3", {in, scalar(axis), reals({0, 2})},
                        {out_of("fB", {2, 2, 3, 4}), out_of("fB", {2, 4, 3, 4})}, 0);
    EXPECT_EQ(r.status, 2) << axis;
    // The message shows the axis as a saturated integer: 1e12 prints as INT32_MAX and NaN as
    // INT32_MIN. These are picked by hand because converting such floats to int is undefined in
    // C++.
    const int shown = std::isnan(axis) ? INT32_MIN : axis > 0 ? (axis > 1e11f ? INT32_MAX : int(axis)) : int(axis);
    EXPECT_TRUE(cap.contains("nn_axis:12::ERROR:Axis value " + std::to_string(shown) +
                             " is out of range. Must be in the range -4 < axis < 4\n\n"))
        << axis;
  }
}

// Direct calls: outputs of canary storage, the entries the op's record holds.
struct Outs {
  std::vector<trisk::uptr_DWD<Tensor>> entries;
  explicit Outs(std::vector<Tensor*> ts) {
    for (Tensor* t : ts) entries.emplace_back(t, true);
  }
  // Pass 1 when the first output goes in as out0, 0 when the op takes them all as a vector. `skip`
  // must not exceed the entry count, or the unsigned subtraction wraps.
  Vector<Tensor*> view(size_t skip) const { return {entries.data() + skip, entries.size() - skip}; }
  // The tensors are made by a Tensors object, so the wrappers let go of them here instead of
  // disposing of them.
  ~Outs() {
    for (auto& e : entries) e.release();
  }
};

TEST(Split, OutputsPastTheInputAreRefusedWithNothingWritten) {
  zp_test::LogCapture cap(0);
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({2, 6, 3, 4});
  auto& axis = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& starts = ts.make<PlainFloatTensor>({1, 1, 1, 2});
  auto& a = ts.make<QuantUint8Tensor>({2, 2, 3, 4});
  auto& b = ts.make<QuantUint8Tensor>({2, 4, 3, 4});
  Outs outs({&a, &b});
  at(axis, 0, 0, 0, 0) = 1.0f;
  // With start 3, output b needs rows 3 to 6, but the last row is 5. Output a would fit and must
  // stay untouched too, so the ranges of both are checked before the first write.
  for (float s1 : {3.0f, 1e10f}) {  // rows 3..6 of 6; far past the input
    at(starts, 0, 0, 0, 0) = 0;
    at(starts, 0, 0, 0, 1) = s1;
    // Without the clear, the text logged for 3.0 would satisfy the check for 1e10.
    cap.clear();
    EXPECT_EQ(split_va_impl<Tensor>(a, outs.view(1), in, axis, starts), 2) << s1;
    EXPECT_TRUE(untouched(a) && untouched(b)) << s1;
    EXPECT_TRUE(cap.contains("leaves the input")) << s1;
  }
  auto& wide = ts.make<QuantUint8Tensor>({2, 2, 4, 4});  // width 4 of 3
  Outs one({&wide});
  at(starts, 0, 0, 0, 0) = -3.0f;  // a negative start counts as 0
  EXPECT_EQ(split_va_impl<Tensor>(wide, one.view(1), in, axis, starts), 2);
  EXPECT_TRUE(untouched(wide));
  // The first start is still -3 here, so success shows that it counts as 0: a takes rows 0 and 1,
  // b rows 2 to 5. Both are written now, which is why the last case looks at c alone.
  at(starts, 0, 0, 0, 1) = 2.0f;
  EXPECT_EQ(split_va_impl<Tensor>(a, outs.view(1), in, axis, starts), 0);
  // Three outputs and two starts: the third has none.
  auto& c = ts.make<QuantUint8Tensor>({2, 1, 3, 4});
  Outs three({&a, &b, &c});
  EXPECT_EQ(split_va_impl<Tensor>(a, three.view(1), in, axis, starts), 2);
  EXPECT_TRUE(untouched(c));
}

// ---- UnPack ------------------------------------------------------------------

TEST(UnPack, AxisTwoGivesEachColumn) {
  OpRunner runner;
  runner.variadic = true;
  OpTensor in = tensor_of("fH", {1, 4, 3, 8}, 9);
  // Width is dropped and the remaining extents move to the right behind a leading 1, so {1, 4, 3,
  // 8} gives three outputs of {1, 1, 4, 8}.
  const std::vector<OpTensor> outs(3, out_of("fH", {1, 1, 4, 8}));
  for (unsigned i = 0; i < 3; ++i) {
    auto r = runner.run("UnPack@t.t*.t*2", {in, scalar(2.0f)}, outs, i);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    std::vector<uint8_t> want;
    for (uint32_t h = 0; h < 4; ++h)
      for (uint32_t d = 0; d < 8; ++d) {
        const uint32_t k = index_of(in.dims, 0, h, i, d);
        want.insert(want.end(), in.elements.begin() + 2 * k, in.elements.begin() + 2 * k + 2);
      }
    EXPECT_EQ(r.elements, want) << i;
  }
}

TEST(UnPack, EveryAxis) {
  OpRunner runner;
  runner.variadic = true;
  OpTensor in = tensor_of("ff", {2, 3, 4, 5}, 10);
  for (unsigned axis = 0; axis < 4; ++axis) {
    std::vector<uint32_t> rest;
    for (unsigned k = 0; k < 4; ++k)
      if (k != axis) rest.push_back(in.dims[k]);
    // For axis 0 of {2, 3, 4, 5} this is {1, 3, 4, 5} with two outputs. The test reads the last
    // slice, where an error in the step between slices shows.
    const OpTensor o = out_of("ff", {1, rest[0], rest[1], rest[2]});
    const std::vector<OpTensor> outs(in.dims[axis], o);
    const unsigned i = in.dims[axis] - 1;
    auto r = runner.run("UnPack@t.t*.t*2", {in, scalar(float(axis))}, outs, i);
    ASSERT_EQ(r.status, 0) << axis;
    // Setting the axis extent to 1 keeps the element order of the reduced output, so box can serve
    // as the expected result.
    std::vector<uint32_t> lo = {0, 0, 0, 0}, ext = in.dims;
    lo[axis] = i;
    ext[axis] = 1;
    EXPECT_EQ(r.elements, box(in, lo, ext)) << axis;
  }
}

TEST(UnPack, MoreOutputsThanSlicesOrABadAxisAreRefused) {
  zp_test::LogCapture cap(0);
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 4, 3, 8});
  auto& axis = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  std::vector<Tensor*> four;
  for (int k = 0; k < 4; ++k) four.push_back(&ts.make<QuantUint16Tensor>({1, 1, 4, 8}));
  Outs outs(four);
  at(axis, 0, 0, 0, 0) = 2.0f;
  EXPECT_EQ(unpack_impl<Tensor>(*four[0], outs.view(1), in, axis), 2);  // four outputs, three slices
  EXPECT_TRUE(cap.contains("4 outputs for 3 slices"));
  // UnPack refuses -1, whereas Split counts it from the end.
  for (float a : {-1.0f, 4.0f, NAN}) {
    at(axis, 0, 0, 0, 0) = a;
    EXPECT_EQ(unpack_impl<Tensor>(*four[0], outs.view(1), in, axis), 2) << a;
  }
  // An output larger than its slice.
  auto& big = ts.make<QuantUint16Tensor>({1, 1, 5, 8});
  Outs one({&big});
  at(axis, 0, 0, 0, 0) = 2.0f;
  EXPECT_EQ(unpack_impl<Tensor>(big, one.view(1), in, axis), 2);
  // Checked once after the refusals, so a write by any of these calls would be seen here.
  for (Tensor* t : four) EXPECT_TRUE(untouched(static_cast<QuantUint16Tensor&>(*t)));
  EXPECT_TRUE(untouched(big));
}

// ---- Duplicate ---------------------------------------------------------------

TEST(Duplicate, ThreeOutputsEachTakeTheInput) {
  OpRunner runner;
  runner.variadic = true;
  OpTensor in = tensor_of("ff", {2, 3, 4, 5}, 12);
  const std::vector<OpTensor> outs = {like(in), like(in), like(in)};
  for (unsigned k = 0; k < 3; ++k) {
    auto r = runner.run("Duplicate@t*.t", {in}, outs, k);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, in.elements) << k;
  }
}

TEST(Duplicate, NoOutputsDoNothing) {
  OpRunner runner;
  runner.variadic = true;
  zp_test::LogCapture cap(11);
  // The empty OpTensor stands for no outputs. The op still loads, succeeds and logs its count of
  // 0.
  auto r = runner.run("Duplicate@t*.t", {tensor_of("fB", {1, 2, 2, 2}, 3)}, OpTensor{});
  ASSERT_EQ(r.load, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(cap.contains("Vararg test... n variable outputs=0\n"));
  EXPECT_TRUE(cap.contains("vararg:23:Vararg test... out_rest @"));
}

TEST(Duplicate, AnOutputOfOtherExtentsIsRefusedBeforeAnyIsWritten) {
  zp_test::LogCapture cap(0);
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 2, 3, 4});
  std::memset(in.raw_data(), 7, in.total_storage_bytes());
  auto& a = ts.make<QuantUint8Tensor>({1, 2, 3, 4});
  auto& b = ts.make<QuantUint8Tensor>({1, 2, 3, 5});
  Outs outs({&a, &b});
  // Output a matches the input but b has depth 5 instead of 4. Since a stays untouched, the
  // extents of both are compared before copying starts.
  EXPECT_EQ(duplicate_impl(outs.view(0), in), 2);
  EXPECT_TRUE(untouched(a) && untouched(b));
  EXPECT_TRUE(cap.contains("cannot take the input's 1x2x3x4 elements"));
  Outs good({&a});
  EXPECT_EQ(duplicate_impl(good.view(0), in), 0);
  EXPECT_EQ(at(a, 0, 1, 2, 3), 7);
}

// ---- Arity ---------------------------------------------------------------------

TEST(FanOutArity, WrongCountsFailTheLoadWithTheText) {
  OpRunner runner;
  runner.variadic = true;
  OpTensor in = tensor_of("fB", {1, 2, 2, 2}, 3);
  struct C {
    std::string sig;
    std::vector<OpTensor> ins;
  };
  const std::vector<C> cases = {
      {"Split@t.t*.t*3", {in, scalar(1)}},                        // two inputs of three
      {"Split@t.t*.t*3", {in, scalar(1), reals({0}), reals({0})}},  // four
      {"UnPack@t.t*.t*2", {in}},
      {"UnPack@t.t*.t*2", {in, scalar(1), scalar(1)}},
      {"Duplicate@t*.t", {in, in}},
  };
  for (auto const& c : cases) {
    zp_test::LogCapture cap(0);
    // One output is supplied, which suits these ops, so the number of inputs is what fails the
    // load. The op never gets to run, and its status is not looked at.
    auto r = runner.run(c.sig, c.ins, like(in));
    EXPECT_NE(r.load, 0) << c.sig << " " << c.ins.size();
    EXPECT_TRUE(cap.contains("VariadicOp inputs/outputs mismatch")) << c.sig;
  }
  // Split and UnPack need at least one output.
  for (auto const& [sig, ins] : std::vector<std::pair<std::string, std::vector<OpTensor>>>{
           {"Split@t.t*.t*3", {in, scalar(1), reals({0})}}, {"UnPack@t.t*.t*2", {in, scalar(1)}}}) {
    zp_test::LogCapture cap(0);
    // The reverse case: the input counts are right and the output is left out. Duplicate is not
    // listed, as it accepts none.
    auto r = runner.run(sig, ins, OpTensor{});
    EXPECT_NE(r.load, 0) << sig;
    EXPECT_TRUE(cap.contains("VariadicOp inputs/outputs mismatch")) << sig;
  }
}

// ---- Sink ------------------------------------------------------------------------

TEST(Sink, BothNamesRunAndDoNothing) {
  OpRunner runner;
  for (char const* sig : {"Sink@t", "SinkRegistryTest_sinkTest@t"}) {
    for (char const* tag : {"fB", "ff", "cH"}) {
      auto r = runner.run(sig, {tensor_of(tag, {1, 2, 3, 4}, 5)}, OpTensor{});
      ASSERT_EQ(r.load, 0) << sig << tag;
      EXPECT_EQ(r.status, 0) << sig << tag;
    }
  }
}

// ---- Tile_depth_thrice -------------------------------------------------------------

std::vector<uint16_t> u16(std::vector<uint8_t> const& b) {
  // Needs an even number of bytes: v gets half as many elements, while the copy takes the full
  // byte count.
  std::vector<uint16_t> v(b.size() / 2);
  std::memcpy(v.data(), b.data(), b.size());
  return v;
}

TEST(TileDepthThrice, EachElementThreeTimes) {
  OpRunner runner;
  auto r = runner.run("Tile_depth_thrice@fH*2", {tensor("fH", {1, 1, 1, 3}, bytes_of(std::vector<uint16_t>{1, 2, 3}))},
                      out_of("fH", {1, 1, 1, 9}));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(u16(r.elements), (std::vector<uint16_t>{1, 1, 1, 2, 2, 2, 3, 3, 3}));
  // 65 elements: one whole step and a one-element tail; 200 with a longer tail.
  for (auto [tag, dims] : {std::pair<std::string, std::vector<uint32_t>>{"fH", {1, 1, 1, 65}},
                           {"FH", {1, 1, 1, 65}},
                           {"fH", {2, 5, 4, 5}}}) {
    OpTensor in = tensor_of(tag, dims, 8);
    std::vector<uint32_t> od = dims;
    // Only the depth grows, so {2, 5, 4, 5} becomes {2, 5, 4, 15}. Depth is the innermost axis, so
    // input element i lands at 3i, 3i + 1 and 3i + 2 across the whole tensor.
    od[3] *= 3;
    auto t = runner.run("Tile_depth_thrice@" + tag + "*2", {in}, out_of(tag, od));
    ASSERT_EQ(t.status, 0) << tag;
    const auto v = u16(in.elements), o = u16(t.elements);
    // This must hold before the loop, which indexes o up to 3 * v.size() - 1.
    ASSERT_EQ(o.size(), 3 * v.size());
    for (size_t i = 0; i < v.size(); ++i)
      for (size_t k = 0; k < 3; ++k) ASSERT_EQ(o[3 * i + k], v[i]) << tag << " " << i;
  }
}

TEST(TileDepthThrice, AnOutputSmallerThanThreeTimesIsRefused) {
  zp_test::LogCapture cap(0);
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 1, 1, 65});
  // 3 x 65 = 195, so the output is one element short, the closest size that must still be refused.
  auto& out = ts.make<QuantUint16Tensor>({1, 1, 1, 194});
  EXPECT_NE(tile_16_by_depth_thrice(out, in), 0);
  EXPECT_TRUE(untouched(out));
  EXPECT_TRUE(cap.contains("fewer than 3 x 65 elements"));
}

}  // namespace
}  // namespace split_test
}  // namespace ops_int_test
