// Axis gather: every row from its computed signature through the exported
// interface against the byte formula written here, over tables of O, N, S
// and E; bad indices and their lines; the parameter block checked against
// the tensors; the vector-gather paths against the row copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/vector_gather.h"
#include "ops/gather/gather.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/support/log_capture.h"

// Exercises the gather kernels by signature string through OpRunner, and by direct calls to the
// vector helpers and to the 5D template declared here. One table of rows feeds both the registry
// check and the main sweep, so a row added to it is covered by both. The sweep goes through
// run_case, which turns a case counted in elements into operands and a byte-based parameter block,
// runs the op and compares the result with formula. Random bytes and indices come from fixed
// seeds, so a failing case repeats exactly.
template <class T>
GraphStatus gather_5d_impl(T& out, T const& in, Int32Tensor const& axis, Int32Tensor const& indices);

namespace ops_int_test {
namespace gather_test {
namespace {

// Tags of the operands that vary between rows. The axis and parameter operands are "fi" in every
// row, so signature() writes them in itself.
struct Row {
  std::string op, out, in, idx;
};

// The loops give 2 element kinds x 2 ops x 4 tag patterns = 16 rows, the single row adds 1, and
// the last loop 2 x 5 = 10, which makes the 27 the signature test asserts.
std::vector<Row> rows() {
  std::vector<Row> r;
  for (std::string e : {"B", "H"}) {
    for (std::string op : {"Gather", "Gather.non.tcm"}) {
      r.push_back({op, "f" + e, "f" + e, "fi"});
      r.push_back({op, "F" + e, "F" + e, "fi"});
      r.push_back({op, "F" + e, "f" + e, "Fi"});
      r.push_back({op, "F" + e, "F" + e, "Fi"});
    }
  }
  r.push_back({"Gather.no_tcmIn", "FB", "fB", "fi"});
  for (std::string op : {"Gather", "Gather.non.tcm"}) {
    r.push_back({op, "fi", "fi", "fi"});
    r.push_back({op, "Fi", "Fi", "fi"});
    r.push_back({op, "Fi", "fi", "Fi"});
    r.push_back({op, "Fi", "Fi", "Fi"});
    // This pattern, with only the index operand tagged "Fi", exists for word data alone; the B and
    // H loop has no counterpart.
    r.push_back({op, "fi", "fi", "Fi"});
  }
  return r;
}

std::string signature(Row const& r) { return r.op + "@" + r.out + "." + r.in + ".fi." + r.idx + ".fi"; }

// DERIVED: the computed signature of each row, "*N" folding repeats.
std::string folded(std::string const& sig) {
  const std::string head = sig.substr(0, sig.find('@') + 1);
  std::vector<std::string> t;
  std::string rest = sig.substr(sig.find('@') + 1);
  // The token is pushed before the test for the last dot, so the final tag, which has no dot after
  // it, is kept.
  for (size_t p = 0;;) {
    size_t d = rest.find('.', p);
    t.push_back(rest.substr(p, d == std::string::npos ? std::string::npos : d - p));
    if (d == std::string::npos) break;
    p = d + 1;
  }
  std::string out = head;
  // Only neighbouring equal tags fold, and a run of one gets no suffix: "FB.FB.fi.Fi.fi" becomes
  // "FB*2.fi.Fi.fi", where the two separate "fi" stay apart.
  for (size_t i = 0; i < t.size();) {
    size_t j = i;
    while (j < t.size() && t[j] == t[i]) ++j;
    out += (i ? "." : "") + t[i] + (j - i > 1 ? "*" + std::to_string(j - i) : "");
    i = j;
  }
  return out;
}

// Multisets make the comparison exact in both directions: a signature that is missing, extra or
// registered twice fails it.
TEST(AxisGatherSignatures, TheTwentySevenRows) {
  trisk::register_builtin_ops();
  std::multiset<std::string> got, want;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "gather/gather.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) got.insert(rec->sigs + rec->impls[i].sig_off);
  }
  for (auto const& r : rows()) want.insert(folded(signature(r)));
  // The count is taken before the three signatures below are added, as those do not come from
  // rows().
  EXPECT_EQ(want.size(), 27u);
  want.insert("Gather_FlatDepth@FB*2.fi*2");
  want.insert("Gather_FlatDepth@fB*2.fi*2");
  want.insert("Gather_5D_ref@f5B*2.fi*2");
  EXPECT_EQ(got, want);
  EXPECT_TRUE(want.count("Gather@FB*2.fi.Fi.fi"));
  EXPECT_TRUE(want.count("Gather@fi*5"));
}

// Builds a constant operand of 32-bit words. Without explicit dims it is laid out as {1, 1, 1,
// count}, the shape used here for axis, indices and parameters alike.
OpTensor words(std::string tag, std::vector<int32_t> v, std::vector<uint32_t> dims = {}) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims.empty() ? std::vector<uint32_t>{1, 1, 1, uint32_t(v.size())} : dims;
  t.elements = bytes_of(v);
  t.constant = true;
  return t;
}

// Seven words in the order N, S, O, ES, 0, vec, single. S and ES are byte counts, not element
// counts: ES is the size of one input slab, E * S.
OpTensor params(uint32_t N, uint32_t S, uint32_t O, uint32_t ES, uint32_t vec = 0, uint32_t single = 0) {
  return words("fi", {int32_t(N), int32_t(S), int32_t(O), int32_t(ES), 0, int32_t(vec), int32_t(single)});
}

// out ((o N + k) S + j) = in (o E S + idx[k] S + j); bad indices give zeros.
std::vector<uint8_t> formula(std::vector<uint8_t> const& in, std::vector<int32_t> const& idx, uint32_t O, uint32_t E,
                             uint32_t S) {
  // A bad index still pushes S zeros, so the result is O * N * S bytes whatever the indices hold.
  // With E = 5, S = 3, o = 1 and index 2, the copied slice starts at byte (5 + 2) * 3 = 21.
  std::vector<uint8_t> r;
  for (uint32_t o = 0; o < O; ++o)
    for (int32_t i : idx)
      for (uint32_t j = 0; j < S; ++j) r.push_back(i >= 0 && uint32_t(i) < E ? in[(o * E + uint32_t(i)) * S + j] : 0);
  return r;
}

struct Case {
  uint32_t O, E, s;  // s elements per slice
  std::vector<int32_t> idx;
  uint32_t vec = 0, single = 0;
};

// The expected bytes depend on S = s * element size alone, so one formula serves byte, halfword
// and word rows. The input is filled with raw random bytes whatever its tag, since a gather only
// moves them.
void run_case(OpRunner& runner, Row const& row, Case const& c, uint32_t seed) {
  const unsigned es = element_bytes(row.in);
  const uint32_t S = c.s * es, N = uint32_t(c.idx.size());
  OpTensor in;
  in.tag = row.in;
  in.dims = {1, c.O, c.E, c.s};
  in.offset = 128;
  in.elements.resize(c.O * c.E * S);
  std::mt19937 rng(seed);
  for (auto& b : in.elements) b = uint8_t(rng());
  OpTensor idx = words(row.idx, c.idx);
  OpTensor out;
  out.tag = row.out;
  out.dims = {1, c.O, N, c.s};
  out.offset = 128;
  auto r = runner.run(folded(signature(row)), {in, words("fi", {1}), idx, params(N, S, c.O, c.E * S, c.vec, c.single)}, out);
  ASSERT_EQ(r.load, 0) << signature(row);
  ASSERT_EQ(r.status, 0) << signature(row);
  EXPECT_EQ(r.elements, formula(in.elements, c.idx, c.O, c.E, S))
      << signature(row) << " O " << c.O << " E " << c.E << " S " << S << " N " << N << " vec " << c.vec << " single "
      << c.single;
}

// E must be at least 1, as it is the divisor. With two or more indices the first two are pinned to
// 0 and E - 1, so both ends of the valid range are hit whatever the seed.
std::vector<int32_t> random_indices(uint32_t n, uint32_t E, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> v(n);
  for (auto& x : v) x = int32_t(rng() % E);
  if (n > 1) {
    v[0] = 0;
    v[1] = int32_t(E - 1);
  }
  return v;
}

TEST(AxisGather, EveryRowFollowsTheFormulaOverSlabsEntriesAndSlices) {
  OpRunner runner;
  for (auto const& row : rows()) {
    const unsigned es = element_bytes(row.in);
    std::vector<Case> cases = {
        {1, 7, 3, random_indices(5, 7, 1)},
        {2, 5, 4, random_indices(9, 5, 2)},
        {3, 1, 2, {0, 0, 0}},
        {1, 40, 32 / es, random_indices(33, 40, 3)},  // S = 32
        {1, 40, 16 / es, random_indices(70, 40, 4)},  // S = 16
        {2, 9, 8 / es, random_indices(64, 9, 5)},     // S = 8, N S a multiple of 128
        {1, 6, 200 / es, random_indices(4, 6, 6), 1}, // S = 200 by vectors
        {2, 3, 256 / es, random_indices(5, 3, 7), 1},
    };
    // The single-element path is asked for only with elements narrower than a word, so the "fi"
    // and "Fi" rows skip these cases.
    if (es < 4) {
      cases.push_back({1, 500, 1, random_indices(300, 500, 8), 0, 1});   // single elements, 300
      cases.push_back({3, 200, 1, random_indices(128, 200, 9), 0, 1});   // three slabs of 128
      cases.push_back({2, 50, 1, random_indices(70, 50, 10), 0, 1});
      cases.push_back({1, 9, 1, random_indices(20, 9, 11), 0, 1});       // shorter than a vector: row copy
      cases.push_back({3, 20, 1, random_indices(40, 20, 12), 0, 1});     // several slabs below a block: row copy
    }
    for (size_t i = 0; i < cases.size(); ++i) run_case(runner, row, cases[i], uint32_t(i) + 1);
  }
}

TEST(AxisGather, BadIndicesZeroFillTheirSlicesWithOneLine) {
  OpRunner runner;
  zp_test::LogCapture cap(1);
  Row row{"Gather", "fB", "fB", "fi"};
  // idx = E - 1 gathered; E and -1 zero-filled (code 0 under offset 128).
  run_case(runner, row, {2, 5, 3, {4, 5, 0, -1, 2}}, 1);
  EXPECT_TRUE(cap.contains("gather:548:WARNING:Index 5 is out of range (0, 4). Saving this index to overwrite with 0 later"));
  EXPECT_TRUE(cap.contains("WARNING!!! In gather_out_of_bounds - model has index values out of bounds - gathering 0's for all bad indices!!!"));
  // 70 indices, only the 66th bad: line 548 with its value; bad among the first 64: 538 with step 0.
  auto v = random_indices(70, 30, 2);
  // Valid values run from 0 to 29, so 31 is the only bad one. Position 65 lies past the first
  // block of 64, which selects the message that names the value.
  v[65] = 31;
  cap.clear();
  run_case(runner, row, {1, 30, 2, v}, 2);
  EXPECT_TRUE(cap.contains("gather:548:WARNING:Index 31 is out of range (0, 29)."));
  EXPECT_FALSE(cap.contains(":538:"));
  v[65] = 3;
  // Position 65 is made valid again first, so the one bad index now lies in the first block and
  // exactly one range warning may appear.
  v[10] = -7;
  cap.clear();
  run_case(runner, row, {1, 30, 2, v}, 3);
  EXPECT_TRUE(cap.contains("gather:538:WARNING:Indice in iter 0 is out of range (0, 29)."));
  EXPECT_FALSE(cap.contains(":548:"));
  unsigned warnings = 0;
  for (auto const& m : cap.messages()) warnings += m.text.find("out of range") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
  // Nothing to gather: no line.
  cap.clear();
  OpTensor in;
  in.tag = "fB";
  in.dims = {1, 1, 4, 2};
  in.elements.assign(8, 3);
  OpTensor out;
  out.tag = "fB";
  out.dims = {1, 1, 1, 2};
  // N is 0 although the index tensor holds 9, far outside the 4 entries. Success with an empty log
  // shows that indices beyond N are not examined.
  EXPECT_EQ(runner.run("Gather@fB*2.fi*3", {in, words("fi", {1}), words("fi", {9}), params(0, 2, 1, 8)}, out).status, 0);
  EXPECT_TRUE(cap.messages().empty());
}

TEST(AxisGather, AParameterBlockThatDoesNotFitItsTensorsIsRefused) {
  OpRunner runner;
  zp_test::LogCapture cap;
  OpTensor in;
  in.tag = "fB";
  in.dims = {1, 2, 4, 8};  // O 2, E 4, S 8
  in.elements.assign(64, 7);
  OpTensor out;
  out.tag = "fB";
  out.dims = {1, 2, 3, 8};
  auto idx = words("fi", {0, 1, 2});
  // Each block is paired with the number of output slices to allocate, so that a block can be
  // wrong against the output while still fitting the input. In the fourth, the input's 64 bytes
  // match O * ES = 64, but the output holds 2 * 2 * 8 = 32 bytes and O * N * S is 48. The last
  // block has three words instead of seven.
  struct Bad {
    OpTensor p;
    uint32_t out_slices;
  } bad[] = {{params(4, 8, 2, 32), 3},   // more indices than the tensor
             {params(3, 0, 2, 32), 3},   // zero slice
             {params(3, 8, 3, 32), 3},   // slabs past the input
             {params(3, 16, 1, 64), 2},  // slices past the output
             {words("fi", {3, 8, 2}), 3}};
  for (auto const& b : bad) {
    cap.clear();
    OpTensor o = out;
    o.dims = {1, 2, b.out_slices, 8};
    auto r = runner.run("Gather@fB*2.fi*3", {in, words("fi", {1}), idx, b.p}, o);
    EXPECT_EQ(low_byte(r.status), 255u);
    EXPECT_TRUE(cap.contains("gather:")) << "a line";
  }
  // Vector copy asked for slices below a vector: the row copy.
  Row row{"Gather", "fB", "fB", "fi"};
  run_case(runner, row, {1, 9, 100, random_indices(5, 9, 4), 1}, 5);
}

TEST(AxisGather, NonTcmEqualsGather) {
  OpRunner runner;
  for (uint32_t S : {8u, 16u, 32u, 1u}) {
    OpTensor in;
    in.tag = "FB";
    in.dims = {1, 1, 50, S};
    in.elements.resize(50 * S);
    std::mt19937 rng(S);
    for (auto& b : in.elements) b = uint8_t(rng());
    auto v = random_indices(77, 50, S);
    OpTensor out;
    out.tag = "FB";
    out.dims = {1, 1, 77, S};
    // The single-element flag is set only for S = 1, so the four sizes cover both the slice and
    // the single-element requests.
    auto p = params(77, S, 1, 50 * S, 0, S == 1);
    auto a = runner.run("Gather@FB*2.fi*3", {in, words("fi", {1}), words("fi", v), p}, out);
    auto b = runner.run("Gather.non.tcm@FB*2.fi*3", {in, words("fi", {1}), words("fi", v), p}, out);
    EXPECT_EQ(a.elements, b.elements) << S;
    EXPECT_EQ(a.elements, formula(in.elements, v, 1, 50, S)) << S;
  }
}

// The vector paths directly, against the row copy, with the slab followed by
// bytes a stray fetch would pick up.
struct Aligned {
  // Rounds n up to whole 128-byte vectors and adds one more, as aligned_alloc wants a multiple of
  // the alignment: n = 100 gives 128 + 128 = 256. The object owns the block and is used only in
  // place, not copied.
  explicit Aligned(size_t n) : p(static_cast<uint8_t*>(std::aligned_alloc(128, (n + 127) / 128 * 128 + 128))) {}
  ~Aligned() { std::free(p); }
  uint8_t* p;
};

TEST(AxisGatherVector, SlicePathsEqualTheRowCopy) {
  for (uint32_t S : {8u, 16u, 32u}) {
    for (uint32_t E : {1u, 2u, 40u}) {
      for (uint32_t N : {32u, 33u, 64u, 95u}) {
        GatherParams p{N, S, 1, E * S, 0, 0, 0};
        Aligned in(E * S + 256), a(N * S), b(N * S);
        // The step 7 is odd, so any 256 consecutive bytes are all different and a fetch at a
        // slightly wrong offset shows up. The pattern runs on for 256 bytes past the slab for the
        // same reason.
        for (uint32_t i = 0; i < E * S + 256; ++i) in.p[i] = uint8_t(i * 7 + 3);
        auto idx = random_indices(N, E, S + E + N);
        // The reference copy takes the indices as valid, which random_indices guarantees. N = 33
        // and 95 leave a partial last vector at each slice size.
        gather_in_bounds(in.p, a.p, idx.data(), p);
        // The filler makes bytes that the vector path fails to write differ from the reference,
        // unless the expected byte happens to be 0xEE.
        std::memset(b.p, 0xEE, N * S);
        if (S == 8) gather_vgather<8>(in.p, b.p, idx.data(), p);
        if (S == 16) gather_vgather<16>(in.p, b.p, idx.data(), p);
        if (S == 32) gather_vgather<32>(in.p, b.p, idx.data(), p);
        ASSERT_EQ(std::memcmp(a.p, b.p, N * S), 0) << "S " << S << " E " << E << " N " << N;
      }
    }
  }
}

TEST(AxisGatherVector, TheGatherUnitKeepsMaskedAndOutsideLanes) {
  alignas(128) uint8_t dst[128];
  std::memset(dst, 0xAB, 128);
  uint8_t region[16];
  for (int i = 0; i < 16; ++i) region[i] = uint8_t(i);
  uint32_t off[32] = {};
  off[0] = 4;
  off[1] = 15;  // starts inside: the byte past the region reads 0
  off[2] = 16;  // outside: kept
  off[3] = 8;   // masked off: kept
  // The third argument is the last valid offset, 15 for 16 bytes, not the length. Mask 0x7 enables
  // lanes 0 to 2, and lane k writes the four bytes from dst[4 * k].
  vgather_w32(dst, region, 15, off, 0x7);
  EXPECT_EQ(dst[0], 4);
  EXPECT_EQ(dst[4], 15);
  EXPECT_EQ(dst[5], 0);
  EXPECT_EQ(dst[8], 0xAB);
  EXPECT_EQ(dst[12], 0xAB);
}

// D is the number of indices and Q the number of channels, which is the table length. The 2 x 3 x
// 2 shape gives 12 pixels, each with its own table, while the index list is shared by all.
TEST(DepthGather, EachPixelsRowIsATableForTheIndexBytes) {
  OpRunner runner;
  struct Case {
    uint32_t D, Q;
  } cases[] = {{128, 128}, {256, 256}, {130, 200}, {3, 200}, {64, 5}};
  for (auto const& c : cases) {
    for (std::string tag : {"fB", "FB"}) {
      OpTensor in;
      in.tag = tag;
      in.dims = {2, 3, 2, c.Q};
      in.elements.resize(12 * c.Q);
      std::mt19937 rng(c.D + c.Q);
      for (auto& b : in.elements) b = uint8_t(rng());
      std::vector<int32_t> idx(c.D);
      for (auto& x : idx) x = int32_t(rng() % c.Q);
      // Forces entries above 128 to be looked up at both ends of the list, for a list longer than
      // one vector (130) and a very short one (3).
      if (c.Q == 200) {
        idx[0] = 150;
        idx[c.D - 1] = 199;
      }
      // Read as a plain offset, index 7 in a 5-entry row would fetch entry 2 of the next pixel, so
      // the expected zero tells the two apart.
      if (c.Q == 5) {
        idx[1] = 7;     // past Q: reads 0, not the next row
        idx[2] = -4;    // saturates to entry 0
        idx[3] = 1000;  // saturates to entry 255: 0
      }
      OpTensor out;
      out.tag = tag;
      out.dims = {2, 3, 2, c.D};
      auto r = runner.run("Gather_FlatDepth@" + tag + "*2.fi*2", {in, words("fi", {0}), words("fi", idx)}, out);
      ASSERT_EQ(r.status, 0);
      std::vector<uint8_t> want;
      for (uint32_t p = 0; p < 12; ++p)
        for (uint32_t i = 0; i < c.D; ++i) {
          // Indices are clamped to 0..255 before the comparison with Q, so a negative index yields
          // entry 0 rather than a zero, unlike the axis gather.
          const int32_t v = idx[i] < 0 ? 0 : idx[i] > 255 ? 255 : idx[i];
          want.push_back(uint32_t(v) < c.Q ? in.elements[p * c.Q + uint32_t(v)] : 0);
        }
      EXPECT_EQ(r.elements, want) << tag << " D " << c.D << " Q " << c.Q;
    }
  }
  // Above 256 indices or channels: refused.
  OpTensor in;
  in.tag = "fB";
  // 300 channels with only 4 indices, so the channel limit alone causes the refusal.
  in.dims = {1, 1, 1, 300};
  in.elements.assign(300, 1);
  OpTensor out;
  out.tag = "fB";
  out.dims = {1, 1, 1, 4};
  EXPECT_EQ(low_byte(runner.run("Gather_FlatDepth@fB*2.fi*2", {in, words("fi", {0}), words("fi", {0, 1, 2, 3})}, out).status), 255u);
}

// A slice is 2 * 3 * 1 * 5 = 30 bytes. Input byte i holds i, and 120 bytes stay below 256, so each
// output byte reveals where it came from.
TEST(Gather5D, WholeSlicesAlongTheFirstDimension) {
  zp_test::LogCapture cap;
  auto g = std::make_unique<Graph>(5);
  auto make = [&](std::vector<uint32_t> dims) {
    OutputDef def{};
    def.rank = 5;
    def.dtype = QuantUint8Tensor_5D::dtype;
    for (unsigned i = 0; i < 5; ++i) def.max_sizes[i] = dims[i];
    auto t = std::make_unique<QuantUint8Tensor_5D>(nullptr, def, *g);
    return t;
  };
  auto in = make({4, 2, 3, 1, 5}), out = make({3, 2, 3, 1, 5});
  std::vector<uint8_t> a(4 * 30), b(3 * 30, 0xEE);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i);
  in->set_raw_data_despite_danger(a.data());
  out->set_raw_data_despite_danger(b.data());
  // Takes the vector by reference because the tensor is pointed at its storage; the vector must
  // stay alive and must not be resized while the tensor is in use.
  auto i32 = [&](std::vector<int32_t>& v) {
    OutputDef def{};
    def.rank = 4;
    def.dtype = Int32Tensor::dtype;
    def.max_sizes[0] = def.max_sizes[1] = def.max_sizes[2] = 1;
    def.max_sizes[3] = uint32_t(v.size());
    auto t = std::make_unique<Int32Tensor>(nullptr, def, *g);
    t->set_raw_data_despite_danger(v.data());
    return t;
  };
  // Index 3 appears twice to show that repeats are allowed. In the bad list a valid 1 precedes the
  // 4, so a copy made before all indices were checked would leave a trace in b.
  std::vector<int32_t> ax0{0}, ax1{1}, idx{3, 0, 3}, bad{1, 4, 0};
  auto t_ax0 = i32(ax0), t_ax1 = i32(ax1), t_idx = i32(idx), t_bad = i32(bad);
  ASSERT_EQ(gather_5d_impl(*out, *in, *t_ax0, *t_idx), 0);
  std::vector<uint8_t> want;
  for (int32_t k : idx)
    for (uint32_t j = 0; j < 30; ++j) want.push_back(a[k * 30 + j]);
  EXPECT_EQ(b, want);
  std::fill(b.begin(), b.end(), 0xEE);
  // A wrong axis is logged but not refused: the call returns 0 and still gathers along the first
  // dimension, hence the same expected bytes.
  ASSERT_EQ(gather_5d_impl(*out, *in, *t_ax1, *t_idx), 0);
  EXPECT_TRUE(cap.contains("gather:730::ERROR:Axis is 1, should be 0"));
  EXPECT_EQ(b, want);
  std::fill(b.begin(), b.end(), 0xEE);
  EXPECT_EQ(gather_5d_impl(*out, *in, *t_ax0, *t_bad), -1);
  EXPECT_EQ(b, std::vector<uint8_t>(90, 0xEE));  // refused before any copy
  // in and out were declared before a and b, so without these resets they would be destroyed after
  // the buffers they point at.
  in.reset();
  out.reset();
  t_ax0.reset();
  t_ax1.reset();
  t_idx.reset();
  t_bad.reset();
}

}  // namespace
}  // namespace gather_test
}  // namespace ops_int_test
