// Pass-through ops: the derived registrations, the converters' requantize
// (ties to even, saturation) and layouts (AR4/AR8 against their block
// formulas, round trips with start offsets), the byte copies with canaries,
// the generic Nop through the interfaces, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/layout_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

// Declared at global scope, ahead of the test namespaces, so the direct calls below name these
// templates and not something inside ops_int_test. The output comes first, and the tests expect 0
// for success and -1 for a refusal.
template <class TOut, class TIn>
int nop_impl(TOut& out, TIn const& in);
template <class TOut, class TIn>
int nop_impl_opt(TOut& out, TIn const& in);
template <class TOut, class TIn>
int null_requant_impl(TOut& out, TIn const& in);

namespace ops_int_test {
namespace nop_test {
namespace {

// One registration copied out of a record. The ordering leaves out code, so entries that differ in
// nothing else count as equivalent; the multiset that holds them still keeps both.
struct Registered {
  std::string name, sig, tag;
  uint32_t code;
  bool operator<(Registered const& o) const { return std::tie(name, sig, tag) < std::tie(o.name, o.sig, o.tag); }
};

// Registers the built-in operations, then gathers the entries of the one file whose short path
// equals the argument. Returning a multiset keeps a double registration visible to the caller. A
// path that matches no record gives an empty result, which the table test then reports as a
// mismatch.
std::multiset<Registered> registered(std::string const& file) {
  trisk::register_builtin_ops();
  std::multiset<Registered> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != file) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      auto const& e = rec->impls[i];
      got.insert({rec->names + e.name_off, rec->sigs + e.sig_off, std::string(e.tag, e.tag_len), e.size_align_code});
    }
  }
  return got;
}

// DERIVED from the bodies' operand types; the upper-case twins share bodies.
TEST(NopSignatures, TheDerivedTable) {
  // A multiset, so the final comparison also fails when a form is registered twice. The 20 rows
  // here and the 8 added by the loop below make 28.
  std::multiset<std::pair<std::string, std::string>> want = {
      {"q::Nop", "Nop@t*2"},
      {"q::*Nop", "*Nop@t*2"},
      {"q::*Nop_512b", "*Nop_512b@t*2"},
      {"q::*Nop_Crouton", "*Nop_Crouton@t*2"},
      {"q::*Nop.opt", "*Nop.opt@fi*2"},
      {"q::*Nop.opt", "*Nop.opt@fl*2"},
      {"q::to_AR4", "to_AR4@a;4H.cH"},
      {"q::to_AR8", "to_AR8@a;8H.cH"},
      {"q::from_AR4", "from_AR4@cH.a;4H"},
      {"q::from_AR8", "from_AR8@cH.a;8H"},
      {"q::NullRequant", "NullRequant@fi.fs"},
      {"q::NullRequant", "NullRequant@fs.fi"},
      {"q::NullRequant_updateable", "NullRequant_updateable@fs.fi"},
      {"q::NullRequant", "NullRequant@ff.fs"},
      {"q::crt_to_qu8", "crt_to_qu8@fB.cB"},
      {"q::qu8_to_crt", "qu8_to_crt@cB.fB"},
      {"q::crt_to_qu16", "crt_to_qu16@fH.cH"},
      {"q::qu16_to_crt", "qu16_to_crt@cH.fH"},
      {"q::bf16_to_crt", "bf16_to_crt@cg.fg"},
      {"q::crt_to_bf16", "crt_to_bf16@fg.cg"},
  };
  // These forms take the same operand type on both sides, so the signature can be assembled from
  // the type code: "f5B" yields "NullRequant@f5B*2".
  for (std::string t : {"f5B", "F5B", "f5H", "F5H", "fB", "FB", "fH", "FH"})
    want.insert({"q::NullRequant", "NullRequant@" + t + "*2"});
  std::multiset<std::pair<std::string, std::string>> got;
  for (auto const& r : registered("control/nop.cpp")) {
    got.insert({r.name, r.sig});
    // The mask limits the check to the low byte of the code; higher bits may differ between
    // entries without failing.
    EXPECT_EQ(r.code & 0xFF, 0x42u) << r.sig;
    EXPECT_EQ(r.tag, r.name == "q::*Nop_512b" ? "512b" : "core") << r.sig;
  }
  EXPECT_EQ(got, want);
}

// The converters' requantize on chosen codes: ties to even after the fused
// multiply-add, saturation at both ends, equal parameters exact.
TEST(NopConverters, RequantizeTiesAndSaturationBothWays) {
  OpRunner runner;
  // A code q stands for (q - zi) * si, and the expected result is that value divided by so,
  // rounded, plus zo, clamped to the code range. In the first row 1, 3, 5 and 7 become 0.5, 1.5,
  // 2.5 and 3.5, which round to 0, 2, 2 and 4. In the last row the factor is 1.5, so 83 gives
  // 124.5 + 10 = 134.5, hence 134, and 200 gives 310, hence 255.
  struct Case {
    int32_t zi;
    float si;
    int32_t zo;
    float so;
    std::vector<uint32_t> codes, want;
  } cases8[] = {
      {0, 1.0f, 0, 2.0f, {1, 3, 5, 7, 255, 0}, {0, 2, 2, 4, 128, 0}},
      {0, 1.0f, 200, 1.0f, {100, 54, 55, 56, 0}, {255, 254, 255, 255, 200}},
      {100, 1.0f, 0, 1.0f, {0, 99, 100, 101, 255}, {0, 0, 0, 1, 155}},
      {7, 0.25f, 7, 0.25f, {0, 1, 128, 254, 255}, {0, 1, 128, 254, 255}},
      {0, 3.0f, 10, 2.0f, {1, 3, 83, 200}, {12, 14, 134, 255}},
  };
  for (auto const& c : cases8) {
    std::vector<uint8_t> e(c.codes.begin(), c.codes.end());
    // The codes lie along the width with depth 1, so the shape follows the length of the list and
    // a case can gain codes without other edits.
    const std::vector<uint32_t> dims = {1, 1, static_cast<uint32_t>(e.size()), 1};
    auto r = runner.run("crt_to_qu8@fB.cB", {tensor("cB", dims, e, c.zi, c.si)}, tensor("fB", dims, {}, c.zo, c.so));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, std::vector<uint8_t>(c.want.begin(), c.want.end())) << c.zi << " " << c.si << " " << c.zo;
    // Not a round trip, despite the variable's name: the opposite converter gets the same input
    // codes and the same parameters, so it must produce the same output as the first.
    auto back = runner.run("qu8_to_crt@cB.fB", {tensor("fB", dims, e, c.zi, c.si)}, tensor("cB", dims, {}, c.zo, c.so));
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(back.elements, r.elements);
  }
  // The same arithmetic at 16 bits. 65535 halved is 32767.5, a tie that goes to the even 32768.
  // With offset 10, 65525 lands exactly on 65535 while 65526 would be 65536 and saturates. With
  // input offset 40000, code 39999 gives -2 and is clamped to 0.
  struct Case16 {
    int32_t zi;
    float si;
    int32_t zo;
    float so;
    std::vector<uint16_t> codes, want;
  } cases16[] = {
      {0, 1.0f, 0, 2.0f, {1, 3, 5, 65535}, {0, 2, 2, 32768}},
      {0, 1.0f, 10, 1.0f, {65525, 65526, 65535}, {65535, 65535, 65535}},
      {40000, 1.0f, 0, 0.5f, {39999, 40000, 40001, 60000}, {0, 0, 2, 40000}},
      {123, 0.125f, 123, 0.125f, {0, 1, 32768, 65535}, {0, 1, 32768, 65535}},
  };
  for (auto const& c : cases16) {
    const std::vector<uint32_t> dims = {1, 1, static_cast<uint32_t>(c.codes.size()), 1};
    // The first element spells out std::tuple so that the list's element type can be deduced; the
    // braces after it convert to that type.
    for (auto [sig, itag, otag] : {std::tuple{"crt_to_qu16@fH.cH", "cH", "fH"}, {"qu16_to_crt@cH.fH", "fH", "cH"}}) {
      auto r = runner.run(sig, {tensor(itag, dims, bytes_of(c.codes), c.zi, c.si)}, tensor(otag, dims, {}, c.zo, c.so));
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(r.elements, bytes_of(c.want)) << sig << " " << c.zi;
    }
  }
}

// Odd shapes over several blocks each way: equal parameters reproduce every
// code, bf16 is copied bit for bit (NaN patterns included).
TEST(NopConverters, OddShapesRoundTripExactly) {
  OpRunner runner;
  // In the first shape a depth of 33 puts a single element into a second group of 32, and 9 rows
  // and 13 columns are odd as well. The second shape is the smallest possible, and the third has a
  // depth of exactly two groups of 32.
  for (std::vector<uint32_t> dims : std::vector<std::vector<uint32_t>>{{2, 9, 13, 33}, {1, 1, 1, 1}, {3, 8, 4, 64}}) {
    const uint32_t n = dims[0] * dims[1] * dims[2] * dims[3];
    for (auto [to, from, flat, crt] :
         {std::tuple{"qu8_to_crt@cB.fB", "crt_to_qu8@fB.cB", "fB", "cB"}, {"qu16_to_crt@cH.fH", "crt_to_qu16@fH.cH", "fH", "cH"},
          {"bf16_to_crt@cg.fg", "crt_to_bf16@fg.cg", "fg", "cg"}}) {
      // Offset 17 and step 0.5 are used on input and output alike, so requantizing must be the
      // identity and any changed code points to a misplaced element.
      auto in = tensor(flat, dims, noise(n * element_bytes(flat), n), 17, 0.5f);
      // Low byte first, this is the bf16 word 0x7FC1: all exponent bits set and a nonzero
      // fraction. The comma operator keeps both assignments under the if. The results are compared
      // as bytes, since a NaN compares unequal to itself as a float.
      if (std::string(flat) == "fg") in.elements[0] = 0xC1, in.elements[1] = 0x7F;  // a NaN pattern
      auto r = runner.run(to, {in}, tensor(crt, dims, {}, 17, 0.5f));
      ASSERT_EQ(r.status, 0) << to;
      EXPECT_EQ(r.elements, in.elements) << to;
      // Starts from the original elements and not from r, so each direction is judged alone and
      // two errors that cancel out cannot hide.
      auto b = runner.run(from, {tensor(crt, dims, in.elements, 17, 0.5f)}, tensor(flat, dims, {}, 17, 0.5f));
      ASSERT_EQ(b.status, 0) << from;
      EXPECT_EQ(b.elements, in.elements) << from;
    }
  }
}

// Crouton tensors of any layout with leading pads over test-owned blocks of
// the layout's block size, blocks filled with noise.
class Croutons {
 public:
  Croutons() : g_(std::make_unique<Graph>(7)) {}
  // The tensors were constructed against the graph, so they go first. The shapes, tables and
  // blocks they point into are members, released after this body has run.
  ~Croutons() {
    tensors_.clear();
    g_.reset();
  }
  // Builds a tensor of exact type T with the given logical extents and leading pads. This object
  // keeps ownership; the reference stays valid until it is destroyed, because growing the vector
  // moves the pointers and not the tensors.
  template <class T>
  T& make(std::array<uint32_t, 4> dims, std::array<uint8_t, 4> pad, int32_t offset = 0, float step = 1.0f) {
    OutputDef def{};
    def.rank = 4;
    def.dtype = T::dtype;
    for (unsigned i = 0; i < 4; ++i) def.max_sizes[i] = dims[i];
    def.zero_offset = offset;
    def.stepsize = step;
    auto t = std::make_unique<T>(nullptr, def, *g_);
    using L = typename T::layout;
    auto shape = std::make_unique<Shape<4>>();
    // Batches have extent 1 and are not rounded up; rows and columns follow the layout, and depth
    // goes in groups of 32.
    const uint32_t ext[4] = {1, L::block_rows, L::block_cols, 32};
    for (unsigned i = 0; i < 4; ++i) {
      shape->dims[i] = dims[i];
      shape->pad[i] = pad[i];
      // Rounds pad plus extent up to a whole number of blocks. A depth of 40 with pad 5 gives (45
      // + 31) / 32 * 32 = 64.
      shape->max_dims[i] = (dims[i] + pad[i] + ext[i] - 1) / ext[i] * ext[i];
    }
    // Both sizes are computed from the shape, so its dims, pads and max_dims have to be filled in
    // before this line.
    const unsigned n = L::blocktab_len(*shape), bytes = L::blocktab_blocksize_bytes(*shape);
    // The tensor will hold a raw pointer to this table's entries. Later growth of tables_ moves
    // the inner vectors but keeps their heap buffers, so the pointer holds as long as the inner
    // vector itself is not resized.
    tables_.push_back(std::vector<void*>(n));
    // A fresh seed for each tensor gives source and destination different noise, so elements a
    // converter failed to write stand out, yet the data repeats from run to run.
    std::mt19937 rng(seed_++);
    for (unsigned i = 0; i < n; ++i) {
      blocks_.push_back(std::make_unique<AlignedBytes>(bytes));
      for (unsigned k = 0; k < bytes; ++k) blocks_.back()->data()[k] = static_cast<uint8_t>(rng());
      tables_.back()[i] = blocks_.back()->data();
    }
    // Shape and block table are written straight into the object at offsets that depend on T,
    // which is why the object must be created as exactly T. The tensor borrows both; the vectors
    // of this class own them.
    char* obj = reinterpret_cast<char*>(t.get());
    *reinterpret_cast<Shape<4> const**>(obj + trisk::layout_offsets::shape<T>) = shape.get();
    *reinterpret_cast<void***>(obj + trisk::layout_offsets::storage<T>) = tables_.back().data();
    shapes_.push_back(std::move(shape));
    // Taken before the move below, which leaves t null.
    T& r = *t;
    tensors_.push_back(std::move(t));
    return r;
  }

 private:
  std::unique_ptr<Graph> g_;
  std::vector<std::unique_ptr<Shape<4>>> shapes_;
  std::vector<std::vector<void*>> tables_;
  std::vector<std::unique_ptr<AlignedBytes>> blocks_;
  std::vector<std::unique_ptr<Tensor>> tensors_;
  uint32_t seed_ = 1;
};

// Element (b, h, w, d) of a deep AR tensor of C columns a block, by the
// block formula: blocks per (row, column group), depth chunks of 128 or 256
// elements, column pairs interleaved.
template <unsigned C, class T>
uint16_t ar_element(T const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  auto const* s = t.shape_ptr();
  // Moves the logical position by the leading pads; all block arithmetic after this works on
  // padded coordinates.
  const unsigned bb = b + s->pad[0], hh = h + s->pad[1], ww = w + s->pad[2], dd = d + s->pad[3];
  // Each padded row has its own run of blocks, one per group of C columns. With C = 4, max_dims[2]
  // = 16 and batch 0, padded row 2 and column 8 give 2 * 4 + 2 = block 10.
  const unsigned blk = (hh + s->max_dims[1] * bb) * (s->max_dims[2] / C) + ww / C;
  // Counts 16-bit elements, not bytes. With C = 4, padded depth 33 and column 3 of the block: one
  // full depth chunk is 128, the second column pair adds 64, depth 1 within the chunk adds 2 and
  // the odd column adds 1, which makes 195.
  const unsigned el = (dd / 32) * (C * 32) + ((ww % C) / 2) * 64 + (dd % 32) * 2 + ww % 2;
  return static_cast<uint16_t const*>(t.blocktab_ptr()[blk])[el];
}

// Converts crouton to AR and back, then checks each element twice. The round trip alone would pass
// if both converters shared the same wrong layout, so the AR tensor is also read through the
// independent formula. Failed ASSERTs leave just this helper, and the calling loop goes on with
// the next combination.
template <class TAr, unsigned C>
void ar_round_trip(std::array<uint32_t, 4> dims, std::array<uint8_t, 4> pad_c, std::array<uint8_t, 4> pad_ar) {
  Croutons c;
  auto& src = c.make<QUint16CroutonTensor>(dims, pad_c, 9, 0.5f);
  auto& ar = c.make<TAr>(dims, pad_ar, 9, 0.5f);
  auto& back = c.make<QUint16CroutonTensor>(dims, {0, 0, 0, 0}, 9, 0.5f);
  ASSERT_EQ(nop_impl(ar, src), 0);
  ASSERT_EQ(nop_impl(back, ar), 0);
  for (unsigned b = 0; b < dims[0]; ++b)
    for (unsigned h = 0; h < dims[1]; ++h)
      for (unsigned w = 0; w < dims[2]; ++w)
        for (unsigned d = 0; d < dims[3]; ++d) {
          const uint16_t v = at(src, b, h, w, d);
          ASSERT_EQ(ar_element<C>(ar, b, h, w, d), v) << b << " " << h << " " << w << " " << d;
          ASSERT_EQ(at(back, b, h, w, d), v) << b << " " << h << " " << w << " " << d;
        }
}

TEST(NopConverters, Ar4AndAr8RoundTripsWithOddWidthsAndStartOffsets) {
  const std::array<uint32_t, 4> shapes[] = {{1, 3, 5, 40}, {2, 2, 13, 64}, {1, 1, 1, 1}, {2, 5, 9, 33}};
  // In each pair the first pads are for the crouton source and the second for the AR tensor. The
  // last pair gives column pads 2 and 5, so the first column falls on an even slot on one side and
  // an odd slot on the other, which makes the converter regroup its column pairs.
  const std::array<uint8_t, 4> pads[][2] = {{{0, 0, 0, 0}, {0, 0, 0, 0}},
                                            {{0, 3, 1, 0}, {0, 1, 3, 0}},
                                            {{1, 7, 2, 5}, {1, 2, 5, 7}}};
  for (auto const& s : shapes)
    for (auto const& p : pads) {
      // The pad is an 8-bit type that would print as a character, hence the int().
      SCOPED_TRACE(testing::Message() << s[1] << "x" << s[2] << "x" << s[3] << " pads " << int(p[1][2]));
      ar_round_trip<QUint16CroutonTensor_AR4, 4>(s, p[0], p[1]);
      ar_round_trip<QUint16CroutonTensor_AR8, 8>(s, p[0], p[1]);
    }
}

TEST(NopConverters, OtherDimsOrMissingBlocksAreRefusedUntouched) {
  Croutons c;
  auto& src = c.make<QUint16CroutonTensor>({1, 3, 5, 40}, {0, 0, 0, 0});
  // Six columns against the source's five, with all other extents equal: even a larger output is
  // refused, not partly filled.
  auto& ar = c.make<QUint16CroutonTensor_AR4>({1, 3, 6, 40}, {0, 0, 0, 0});
  // Records the first 16-bit word of each block as a sample; the later comparison looks at these
  // words and not at the whole blocks.
  std::vector<uint16_t> before(ar.blocktab_len());
  for (unsigned i = 0; i < ar.blocktab_len(); ++i) before[i] = *static_cast<uint16_t*>(ar.blocktab_ptr()[i]);
  zp_test::LogCapture log;
  EXPECT_EQ(nop_impl(ar, src), -1);
  EXPECT_TRUE(log.contains("cannot hold"));
  for (unsigned i = 0; i < ar.blocktab_len(); ++i) EXPECT_EQ(*static_cast<uint16_t*>(ar.blocktab_ptr()[i]), before[i]);
  // The extents now match the source, so the null table entry set next is the one reason left for
  // a refusal. The block itself stays owned by the Croutons object.
  auto& ar2 = c.make<QUint16CroutonTensor_AR4>({1, 3, 5, 40}, {0, 0, 0, 0});
  *ar2.blocktab_at(1) = nullptr;
  EXPECT_EQ(nop_impl(ar2, src), -1);
}

TEST(NopConverters, TraceLinesAboveLevelTen) {
  Croutons c;
  auto& src = c.make<QUint16CroutonTensor>({1, 2, 3, 4}, {0, 0, 0, 0});
  auto& ar = c.make<QUint16CroutonTensor_AR8>({1, 2, 3, 4}, {0, 0, 0, 0});
  {
    // Threshold 11 lets the trace through, and the same call at 10 further down must stay silent.
    // The inner braces end this capture before the second one starts.
    zp_test::LogCapture log(11);
    ASSERT_EQ(nop_impl(ar, src), 0);
    auto m = log.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].text, "nop:28:nop execute... dims=1x2x3x4\n");
    // This line prints addresses that change between runs, so its format string is compared
    // instead of its text.
    EXPECT_EQ(m[1].format, "%s:29:in=%p out=%p\n");
    EXPECT_EQ(m[0].level, 11);
  }
  zp_test::LogCapture quiet(10);
  ASSERT_EQ(nop_impl(ar, src), 0);
  EXPECT_TRUE(quiet.messages().empty());
}

// The byte copies: n elements, nothing past them (canaries), any quantization.
TEST(NopCopies, NElementsCopiedCanariesIntact) {
  Tensors t;
  auto& i32 = t.make<Int32Tensor>({2, 3, 5, 7});
  auto& o32 = t.make<Int32Tensor>({2, 3, 5, 9});  // room beyond n: untouched
  auto& q32 = t.make<QuantInt32Tensor>({2, 3, 5, 7}, 5, 0.25f);
  auto& f32 = t.make<PlainFloatTensor>({2, 3, 5, 7});
  // 210 elements, or 840 bytes, while o32 has room for 270.
  const unsigned n = 2 * 3 * 5 * 7;
  std::mt19937 rng(4);
  for (unsigned k = 0; k < n; ++k) static_cast<uint32_t*>(i32.raw_data())[k] = rng();
  std::memcpy(q32.raw_data(), i32.raw_data(), 4 * n);
  ASSERT_EQ(nop_impl_opt(o32, i32), 0);
  EXPECT_EQ(std::memcmp(o32.raw_data(), i32.raw_data(), 4 * n), 0);
  // Starts at the first byte after the copied words and runs 256 bytes beyond the output's
  // storage, which covers both the unused room in o32 and an overrun of the allocation.
  for (unsigned k = 4 * n; k < o32.total_storage_bytes() + 256; ++k)
    ASSERT_EQ(static_cast<uint8_t*>(o32.raw_data())[k], kCanary) << k;
  ASSERT_EQ(null_requant_impl(f32, q32), 0);
  EXPECT_EQ(std::memcmp(f32.raw_data(), q32.raw_data(), 4 * n), 0) << "the words, not their values";
  for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(after_storage(f32)[k], kCanary);
  auto& o2 = t.make<Int32Tensor>({2, 3, 5, 7});
  ASSERT_EQ(null_requant_impl(o2, q32), 0);
  EXPECT_EQ(std::memcmp(o2.raw_data(), i32.raw_data(), 4 * n), 0);

  // An output of fewer elements: refused, untouched.
  auto& small = t.make<Int32Tensor>({2, 3, 5, 6});
  zp_test::LogCapture log;
  // Only 2 * 3 * 5 * 6 = 180 elements fit. The loop below finds the canary in every byte, so the
  // refusal has to come before any copying and not after a partial copy.
  EXPECT_EQ(nop_impl_opt(small, i32), -1);
  EXPECT_TRUE(log.contains("output holds 180 elements, the input has 210"));
  for (unsigned k = 0; k < small.total_storage_bytes(); ++k)
    ASSERT_EQ(static_cast<uint8_t*>(small.raw_data())[k], kCanary);

  // No elements: nothing written.
  auto& none = t.make<Int32Tensor>({2, 0, 5, 7});
  // An input without elements counts as success, not as a refusal. Reusing small works because the
  // refused copy above left its canaries in place.
  EXPECT_EQ(nop_impl_opt(small, none), 0);
  EXPECT_EQ(static_cast<uint8_t*>(small.raw_data())[0], kCanary);
}

TEST(NopCopies, FiveDimensionalNullRequantCopiesAllFiveExtents) {
  Graph g(7);
  OutputDef def{};
  def.rank = 5;
  def.dtype = QuantUint8Tensor_5D::dtype;
  const uint32_t dims[5] = {2, 3, 4, 5, 6};
  for (unsigned i = 0; i < 5; ++i) def.max_sizes[i] = dims[i];
  def.stepsize = 1.0f;
  QuantUint8Tensor_5D in(nullptr, def, g), out(nullptr, def, g);
  // The five extents multiply to 720 bytes, and the 256 after them serve as the canary zone.
  // Nothing here fills that zone, so the last check relies on AlignedBytes starting out filled
  // with kCanary.
  AlignedBytes a(720 + 256), b(720 + 256);
  // Multiplying by 7 modulo 256 repeats only after 256 bytes, so data copied to a slightly shifted
  // place does not match.
  for (unsigned k = 0; k < 720; ++k) a.data()[k] = static_cast<uint8_t>(k * 7);
  in.set_raw_data_despite_danger(a.data());
  out.set_raw_data_despite_danger(b.data());
  ASSERT_EQ(null_requant_impl(out, in), 0);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), 720), 0);
  for (unsigned k = 720; k < 720 + 256; ++k) ASSERT_EQ(b.data()[k], kCanary);
}

// Each form from its computed signature in a serialized graph.
TEST(NopGraphs, EveryCopyFormThroughTheInterface) {
  OpRunner runner;
  const std::vector<uint32_t> dims = {1, 3, 5, 7};
  struct Form {
    std::string sig, in, out;
  } forms[] = {
      {"*Nop.opt@fi*2", "fi", "fi"},           {"*Nop.opt@fl*2", "fl", "fl"},
      {"NullRequant@fi.fs", "fs", "fi"},       {"NullRequant@fs.fi", "fi", "fs"},
      {"NullRequant_updateable@fs.fi", "fi", "fs"}, {"NullRequant@ff.fs", "fs", "ff"},
      {"NullRequant@fB*2", "fB", "fB"},        {"NullRequant@FB*2", "FB", "FB"},
      {"NullRequant@fH*2", "fH", "fH"},        {"NullRequant@FH*2", "FH", "FH"},
  };
  for (auto const& f : forms) {
    auto in = tensor(f.in, dims, noise(105 * element_bytes(f.in), 8), 3, 0.5f);
    // The output's offset and step differ on purpose from the input's 3 and 0.5. A form that
    // requantized instead of copying would change the bytes and fail.
    auto r = runner.run(f.sig, {in}, tensor(f.out, dims, {}, 200, 4.0f));
    // Loading is checked before the run status, so a signature that fails to resolve is told apart
    // from an operation that fails when executed.
    ASSERT_EQ(r.load, 0) << f.sig;
    ASSERT_EQ(r.status, 0) << f.sig;
    EXPECT_EQ(r.elements, in.elements) << f.sig << ": bytes, whatever the quantization";
  }
}

// The AR converters from their signatures: crouton to AR and back, with a
// requantize on the way out.
TEST(NopGraphs, ArConvertersThroughTheInterface) {
  OpRunner runner;
  for (std::vector<uint32_t> dims : std::vector<std::vector<uint32_t>>{{2, 3, 5, 40}, {1, 2, 13, 64}, {1, 1, 1, 1}})
    for (std::string c : {"4", "8"}) {
      const uint32_t n = dims[0] * dims[1] * dims[2] * dims[3];
      auto in = tensor("cH", dims, noise(2 * n, n), 100, 0.5f);
      const std::string ar = "a;" + c + "H";
      auto r = runner.run("to_AR" + c + "@" + ar + ".cH", {in}, tensor(ar, dims, {}, 100, 0.5f));
      ASSERT_EQ(r.load, 0) << ar;
      ASSERT_EQ(r.status, 0) << ar;
      EXPECT_EQ(r.elements, in.elements) << ar;
      // Fed from the original codes, so it does not depend on the conversion before it. Halving
      // the step from 0.5 to 0.25 doubles each code's distance from the offset 100.
      auto b = runner.run("from_AR" + c + "@cH." + ar, {tensor(ar, dims, in.elements, 100, 0.5f)},
                          tensor("cH", dims, {}, 100, 0.25f));
      ASSERT_EQ(b.status, 0) << ar;
      for (uint32_t k = 0; k < n; ++k) {
        uint16_t q, got;
        std::memcpy(&q, &in.elements[2 * k], 2);
        std::memcpy(&got, &b.elements[2 * k], 2);
        // Signed 64-bit arithmetic keeps values below the offset negative until they are clamped:
        // code 40 gives 100 - 120 = -20, so 0, while 101 gives 102 and 40000 gives 79900, so
        // 65535.
        const int64_t want = std::min<int64_t>(65535, std::max<int64_t>(0, 100 + 2 * (int64_t{q} - 100)));
        ASSERT_EQ(got, want) << ar << " " << k;
      }
    }
}

// The generic Nop: values through both interfaces, into the output's order.
TEST(NopGraphs, GenericNopConvertsThroughTheInterfaces) {
  OpRunner runner;
  const std::vector<uint32_t> dims = {1, 2, 3, 4};
  std::vector<uint8_t> codes(24);
  for (unsigned k = 0; k < 24; ++k) codes[k] = static_cast<uint8_t>(10 * k);
  // Four registered names with the same generic operands; each must give identical values for both
  // conversions below.
  for (std::string sig : {"Nop@t*2", "*Nop@t*2", "*Nop_512b@t*2", "*Nop_Crouton@t*2"}) {
    // 8-bit codes (offset 10, step 0.5) into 16-bit (offset 1000, step 0.25).
    auto r = runner.run(sig, {tensor("fB", dims, codes, 10, 0.5f)}, tensor("fH", dims, {}, 1000, 0.25f));
    ASSERT_EQ(r.status, 0) << sig;
    std::vector<uint16_t> want(24);
    // The steps 0.5 and 0.25 give a factor of 2, so code 0 becomes 980 and code 230 becomes 1440.
    // Nothing saturates or needs rounding.
    for (unsigned k = 0; k < 24; ++k) want[k] = static_cast<uint16_t>(1000 + 2 * (int(codes[k]) - 10));
    EXPECT_EQ(r.elements, bytes_of(want)) << sig;
    // Crouton to flat float.
    auto f = runner.run(sig, {tensor("cB", dims, codes, 10, 0.5f)}, tensor("ff", dims, {}));
    ASSERT_EQ(f.status, 0) << sig;
    std::vector<float> wf(24);
    // The values run from -5.0 to 110.0 in steps of 5, all exact in a float, so comparing bytes is
    // valid here.
    for (unsigned k = 0; k < 24; ++k) wf[k] = 0.5f * (int(codes[k]) - 10);
    EXPECT_EQ(f.elements, bytes_of(wf)) << sig;
  }
}

}  // namespace
}  // namespace nop_test
}  // namespace ops_int_test
