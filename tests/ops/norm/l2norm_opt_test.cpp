// L2 normalization: the conversions and stores on their boundary values, a
// model of the sets (flat 5-D views, crouton cases) against the graphs run
// through the exported interface in every placement, within a code of the
// exact norm, and the refusals (status 7, an error line, nothing written).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/norm/l2norm_opt.h"
#include "ops/common/op_util.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace l2norm_opt_test {
namespace {

namespace l2 = trisk::l2norm;

// Checks the L2 normalization op on three levels: its registered signatures, the scalar helpers in
// trisk::l2norm, and the op itself, run as a graph or called directly through l2norm_opt_impl. The
// two models form the element sets on their own but borrow the roundings and stores from those
// helpers, which is why graph results can be compared for equality. The flat view test adds a
// second comparison, in double, that uses none of the helpers. Descriptor words 0 to 4 are the
// extents of a flat view and word 5 is the crouton case.
TEST(L2NormSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "norm/l2norm_opt.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      // Name and signature are read as NUL-terminated strings at offsets into the record's pools,
      // while the path and the tag carry their lengths.
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off));
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFFF, 0x62u);  // three inputs, one output
      EXPECT_EQ(std::string(rec->impls[i].tag, rec->impls[i].tag_len), "core");
    }
  }
  // Twelve strings: eight for L2Norm_opt_flat and four for L2Norm_opt, which has 16-bit forms
  // only. If no record matched the path, got would stay empty and the comparison would fail.
  std::set<std::string> want;
  for (std::string t : {"fB", "FB", "cB", "CB", "fH", "FH", "cH", "CH"})
    want.insert("q::L2Norm_opt_flat L2Norm_opt_flat@" + t + "*2.fi.ff");
  for (std::string t : {"fH", "FH", "cH", "CH"}) want.insert("q::L2Norm_opt L2Norm_opt@" + t + "*2.fi.ff");
  EXPECT_EQ(got, want);
}

TEST(L2NormConversions, SumsToFloatAndTheStores) {
  struct S64 {
    uint64_t s;
    float want;
  };
  // From 2^25 on floats are 4 apart: 33554433 drops to 33554432, while the midpoint 33554434 goes
  // up to 33554436, where ties-to-even would give 33554432. The all-ones sum carries into the
  // exponent and becomes 2^64.
  for (auto c : {S64{0, 0.0f}, S64{1, 1.0f}, S64{0xFFFFFF, 16777215.0f}, S64{0x1000001, 16777218.0f},  // a tie goes up
                 S64{0x1000003, 16777220.0f}, S64{0x2000002, 33554436.0f}, S64{0x2000001, 33554432.0f},
                 S64{~0ull, 0x1p64f}, S64{(1ull << 40) - 1, 0x1p40f}})
    EXPECT_EQ(l2::sum64_to_float(c.s), c.want) << c.s;
  struct S32 {
    uint32_t s;
    float want;
  };
  // Bits below the top 23 are cut, not rounded: 0x1000007 has 25 bits, loses its low two and
  // becomes 16777220. Even 0x800001, which a float could hold exactly, loses its last bit.
  for (auto c : {S32{0, 0.0f}, S32{3, 3.0f}, S32{0x7FFFFF, 8388607.0f}, S32{0x800001, 8388608.0f}, S32{0x1000001, 16777216.0f},  // 23 bits kept
                 S32{0x1000007, 16777220.0f}, S32{0xFFFFFFFF, 4294966784.0f}})
    EXPECT_EQ(l2::sum32_to_float(c.s), c.want) << c.s;
  // A wrapping add would give 0x10 here. The next line reaches the maximum exactly, without
  // overflow, so both ways of arriving at 0xFFFFFFFF are covered.
  EXPECT_EQ(l2::add_sat32(0xFFFFFFF0u, 0x20u), 0xFFFFFFFFu);
  EXPECT_EQ(l2::add_sat32(0x7FFFFFFFu, 0x80000000u), 0xFFFFFFFFu);
  EXPECT_EQ(l2::add_sat32(5, 7), 12u);
  // The bit estimate with two steps, in the stated order.
  for (float x : {1.0f, 2.0f, 65025.0f, 1e-3f, 3.0e9f, 0x1p64f}) {
    // Shifting the bits right halves the exponent, and subtracting from the constant negates it,
    // which gives a first guess at 1/sqrt(x). The loop then applies two Newton steps. The product
    // 0.5f * x * r * r must be formed left to right, since the check below asks for the identical
    // float.
    float r = std::bit_cast<float>(0x5f375a86u - (std::bit_cast<uint32_t>(x) >> 1));
    for (int i = 0; i < 2; ++i) r = r * (1.5f - 0.5f * x * r * r);
    EXPECT_EQ(l2::inv_norm(x), r) << x;
    EXPECT_NEAR(l2::inv_norm(x) * std::sqrt(static_cast<double>(x)), 1.0, 1e-5) << x;
  }
  // One value t before the offset is added, the output offset zo, and the codes expected from the
  // 8-bit flat, 8-bit crouton and 16-bit stores in that order.
  struct St {
    float t;
    int32_t zo;
    int q8f, q8c, q16;
  };
  // Truncation is toward zero and comes before the offset: -2.9 becomes -2, then 8 with offset 10.
  // With t = 40000 and zo = -32700 the flat store gives 32767 - 32700 = 67, while the crouton
  // store gets 7300 and clamps to 255. A NaN counts as zero, leaving just the offset.
  for (auto c : {St{2.9f, 10, 12, 12, 12}, St{-2.9f, 10, 8, 8, 8},
                 St{2047.9f, -1900, 148, 147, 147},  // half precision rounds before the truncation
                 St{-5.5f, 3, 0, 0, 0}, St{70000.0f, 0, 255, 255, 65535}, St{1e10f, 100, 255, 255, 65535},
                 St{-1e10f, 100, 0, 0, 0}, St{40000.0f, -32700, 67, 255, 7300},  // flat: the half caps at 32767
                 St{NAN, 77, 77, 77, 77}, St{0.0f, 255, 255, 255, 255}, St{-70000.0f, 65535, 255, 0, 0}})  // flat: the half caps at -32768
  {
    EXPECT_EQ(l2::store_q8_flat(c.t, c.zo), c.q8f) << c.t << " " << c.zo;
    EXPECT_EQ(l2::store_q8_crouton(c.t, c.zo), c.q8c) << c.t << " " << c.zo;
    EXPECT_EQ(l2::store_q16(c.t, c.zo), c.q16) << c.t << " " << c.zo;
  }
}

// The model: the element indices of each set, its sum as the op forms it,
// then every element stored.
struct Quant {
  // Input offset, output offset and output step. The input step is absent because it cancels: it
  // scales an element and the norm of its set alike.
  int32_t zi, zo;
  float out_step;
};

// The product is formed in 64 bits, because a 16-bit difference of 65535 squares to 4294836225,
// which fits uint32_t but would overflow a signed int.
uint32_t sq(int64_t d) { return static_cast<uint32_t>(d * d); }

// Treats the elements as a five-extent view dd and normalizes over extents 1 and 3, so a set
// shares i0, i2 and i4. The view {2, 3, 5, 7, 1} has 2 * 5 * 1 = 10 sets of 21 elements. Elements
// past the product of the extents keep the value -1.
std::vector<int> model_flat(std::vector<int> const& q, std::vector<int32_t> const& dd, Quant const& p, bool q8) {
  std::vector<int> out(q.size(), -1);
  const float inv = 1.0f / p.out_step;
  const size_t bytes = q8 ? 1 : 2;
  auto at = [&](size_t a, size_t b, size_t c, size_t d, size_t e) {
    return (((a * dd[1] + b) * dd[2] + c) * dd[3] + d) * dd[4] + e;
  };
  for (size_t i0 = 0; i0 < size_t(dd[0]); ++i0)
    for (size_t i2 = 0; i2 < size_t(dd[2]); ++i2)
      for (size_t i4 = 0; i4 < size_t(dd[4]); ++i4) {
        float x;
        // With a last extent of 1 the squares are spread over 32 four-byte lanes of a 128-byte
        // vector, so four 8-bit or two 16-bit neighbours share a lane. At 8 bits j = 130 wraps to
        // byte 2 and lands in lane 0 again. The lane follows j alone, so a new i1 starts back at
        // lane 0.
        if (dd[4] == 1) {
          uint64_t lanes[32] = {};
          for (size_t i1 = 0; i1 < size_t(dd[1]); ++i1)
            for (size_t j = 0; j < size_t(dd[3]); ++j) lanes[(j * bytes) % 128 / 4] += sq(q[at(i0, i1, i2, j, 0)] - p.zi);
          x = l2::lane_tree(lanes);
        } else {
          // With a longer last extent the sum is exact in 64 bits and rounded to float once, at
          // the end.
          uint64_t s = 0;
          for (size_t i1 = 0; i1 < size_t(dd[1]); ++i1)
            for (size_t j = 0; j < size_t(dd[3]); ++j) s += sq(q[at(i0, i1, i2, j, i4)] - p.zi);
          x = l2::sum64_to_float(s);
        }
        // The inverse norm and the inverse step are multiplied first and the element afterwards.
        // Another order could round differently and break the equality with the op.
        const float scale = l2::inv_norm(x) * inv;
        for (size_t i1 = 0; i1 < size_t(dd[1]); ++i1)
          for (size_t j = 0; j < size_t(dd[3]); ++j) {
            const size_t k = at(i0, i1, i2, j, i4);
            const float t = scale * static_cast<float>(q[k] - p.zi);
            // The width decides the store: the 8-bit flat form rounds to half precision first,
            // while the 16-bit store is the one model_crouton uses too.
            out[k] = q8 ? l2::store_q8_flat(t, p.zo) : l2::store_q16(t, p.zo);
          }
      }
  return out;
}

// Bit i of cs says that coordinate i of (batch, height, width, depth) is summed over. Case 8
// normalizes along depth, and case 6 along height and width together.
std::vector<int> model_crouton(std::vector<int> const& q, std::vector<uint32_t> const& e, int cs, Quant const& p,
                               bool q8, float eps) {
  std::vector<int> out(q.size(), -1);
  const float inv = 1.0f / p.out_step;
  auto idx = [&](uint32_t const* c) { return ((size_t(c[0]) * e[1] + c[1]) * e[2] + c[2]) * e[3] + c[3]; };
  // Every set: the elements sharing the kept coordinates.
  std::vector<std::vector<size_t>> sets;
  std::vector<int> set_of(q.size(), -1);
  uint32_t c[4];
  for (c[0] = 0; c[0] < e[0]; ++c[0])
    for (c[1] = 0; c[1] < e[1]; ++c[1])
      for (c[2] = 0; c[2] < e[2]; ++c[2])
        for (c[3] = 0; c[3] < e[3]; ++c[3]) {
          uint32_t k[4];
          // Zeroing the summed coordinates gives the same key to a whole set, namely the index of
          // its first element. With cs = 6 the element (1, 3, 2, 7) maps to (1, 0, 0, 7).
          for (int i = 0; i < 4; ++i) k[i] = (cs >> i) & 1 ? 0 : c[i];
          const size_t key = idx(k);
          // A value of -1 means the key has no set yet. The first element met opens the set and
          // stores its position in sets, and later elements find it there.
          if (set_of[key] < 0) {
            set_of[key] = static_cast<int>(sets.size());
            sets.emplace_back();
          }
          sets[set_of[key]].push_back(idx(c));
        }
  for (auto const& s : sets) {
    float x;
    if (q8) {
      uint32_t sum = 0;  // lanes do not wrap at these sizes; their sum saturates
      // Depth is 45 here and the differences are at most 100, so the sum stays within 450000: it
      // neither saturates nor loses bits in the 23-bit conversion.
      for (size_t k : s) sum = l2::add_sat32(sum, sq(q[k] - p.zi));
      x = std::max(l2::sum32_to_float(sum), eps);
    } else {
      // Differences reach 25000 in the 16-bit cases, so 45 squares along depth can add up to about
      // 2.8e10, more than 32 bits hold.
      uint64_t sum = 0;
      for (size_t k : s) sum += sq(q[k] - p.zi);
      x = l2::sum64_to_float(sum);
    }
    const float scale = l2::inv_norm(x) * inv;
    for (size_t k : s) {
      const float t = scale * static_cast<float>(q[k] - p.zi);
      out[k] = q8 ? l2::store_q8_crouton(t, p.zo) : l2::store_q16(t, p.zo);
    }
  }
  return out;
}

// The exact result of element k within a code (truncation toward zero, and
// the float steps).
void expect_near_exact(std::vector<int> const& q, std::vector<int> const& got, std::vector<size_t> const& set,
                       Quant const& p, int hi) {
  double s = 0;
  for (size_t k : set) s += double(q[k] - p.zi) * (q[k] - p.zi);
  // A set lying wholly on the input offset has norm 0, so the division below would be 0 / 0. The
  // expected code is the output offset alone.
  if (s == 0) {
    for (size_t k : set) ASSERT_EQ(got[k], std::clamp(p.zo, 0, hi));
    return;
  }
  for (size_t k : set) {
    // Truncation, then offset, then clamp, the same order as in the stores. Truncating after
    // adding the offset would give other codes for negative results.
    const double y = std::trunc((q[k] - p.zi) / std::sqrt(s) / p.out_step) + p.zo;
    ASSERT_LE(std::abs(got[k] - std::clamp(y, 0.0, double(hi))), 1.0) << k;
  }
}

// Missing words are padded with zeros, so a flat test may list its five extents and leave the case
// word 0.
OpTensor descriptor(std::vector<int32_t> w) {
  OpTensor t;
  t.tag = "fi";
  t.dims = {1, 1, 1, 6};
  w.resize(6, 0);
  t.elements = bytes_of(w);
  t.constant = true;
  return t;
}

OpTensor epsilon(float f) {
  OpTensor t;
  t.tag = "ff";
  t.dims = {1, 1, 1, 1};
  t.elements = bytes_of(std::vector<float>{f});
  t.constant = true;
  return t;
}

// Builds the input operand, with 16-bit codes stored low byte first. The models never read the
// step of 0.01, so the op's result must not depend on it.
OpTensor codes(std::string const& tag, std::vector<uint32_t> dims, std::vector<int> const& q, int32_t zi) {
  OpTensor t;
  t.tag = tag;
  t.dims = std::move(dims);
  t.offset = zi;
  t.step = 0.01f;
  const bool q8 = tag[1] == 'B';
  for (int v : q) {
    t.elements.push_back(static_cast<uint8_t>(v));
    if (!q8) t.elements.push_back(static_cast<uint8_t>(v >> 8));
  }
  t.constant = is_crouton(tag);
  return t;
}

// Undoes the byte order of codes(). For 16-bit data the byte count must be even, because two bytes
// are read at a time.
std::vector<int> decode(std::vector<uint8_t> const& b, bool q8) {
  std::vector<int> v;
  for (size_t i = 0; i < b.size(); i += q8 ? 1 : 2) v.push_back(q8 ? b[i] : b[i] | (b[i + 1] << 8));
  return v;
}

// Codes spread evenly over zi - spread to zi + spread, then clamped to the width. The generator's
// sequence is fixed by the C++ standard and is reduced with a plain modulo, so a seed gives the
// same codes with different standard libraries.
std::vector<int> noise_codes(size_t n, bool q8, uint32_t seed, int32_t zi, int spread) {
  std::mt19937 rng(seed);
  std::vector<int> q(n);
  const int hi = q8 ? 255 : 65535;
  for (auto& v : q) v = std::clamp(zi + static_cast<int>(rng() % (2 * spread + 1)) - spread, 0, hi);
  return q;
}

// The dims are the tensor's real shape and desc holds the five view extents, whose product may be
// smaller than the element count.
struct FlatCase {
  const char* what;
  std::vector<uint32_t> dims;
  std::vector<int32_t> desc;
};

TEST(L2NormGraphs, FlatViewsMatchTheModelInEveryPlacement) {
  OpRunner runner;
  const std::vector<FlatCase> cases = {
      {"depth off the vector", {2, 3, 5, 130}, {30, 1, 1, 130, 1}},
      {"height and depth, d4 = 1", {2, 3, 5, 7}, {2, 3, 5, 7, 1}},
      {"lanes along d4", {2, 3, 5, 91}, {2, 3, 5, 7, 13}},
      {"lanes past a vector", {1, 2, 3, 150}, {1, 2, 1, 3, 150}},
      {"whole tensor", {1, 4, 4, 33}, {1, 1, 1, 528, 1}},
      {"a prefix of the tensor", {2, 2, 2, 70}, {1, 2, 1, 70, 1}},
  };
  for (bool q8 : {true, false})
    for (auto const& c : cases) {
      // Normalized values lie in [-1, 1], so offset 128 with step 1/128 spans 0 to 256 and reaches
      // the upper clamp at 255. The 16-bit pair does the same around 65535.
      const Quant p{q8 ? 120 : 30000, q8 ? 128 : 32768, q8 ? 1.0f / 128 : 1.0f / 32768};
      uint32_t n = 1;
      for (uint32_t d : c.dims) n *= d;
      std::vector<int> q = noise_codes(n, q8, n + q8, p.zi, q8 ? 120 : 30000);
      const auto want = model_flat(q, c.desc, p, q8);
      for (std::string pl : {"f", "F"}) {
        const std::string tag = pl + (q8 ? "B" : "H");
        OpTensor out;
        out.tag = tag;
        out.dims = c.dims;
        out.offset = p.zo;
        out.step = p.out_step;
        for (std::string op : {"L2Norm_opt_flat", "L2Norm_opt"}) {
          if (q8 && op == "L2Norm_opt") continue;
          // An epsilon of 1e9 shows that the flat forms ignore it. The largest 8-bit sum possible
          // here is 528 * 120 * 120 = 7603200, so an applied floor would change the codes.
          auto r = runner.run(op + "@" + tag + "*2.fi.ff",
                              {codes(tag, c.dims, q, p.zi), descriptor(c.desc), epsilon(1e9f)}, out);
          ASSERT_EQ(r.load, 0) << c.what << " " << tag;
          ASSERT_EQ(r.status, 0) << c.what << " " << tag;
          const auto got = decode(r.elements, q8);
          // Only the elements the view covers are compared. The prefix case covers 140 of 560, and
          // the model holds -1 for the rest.
          uint64_t m = 1;
          for (int32_t d : c.desc) m *= d;
          for (size_t k = 0; k < m; ++k) ASSERT_EQ(got[k], want[k]) << c.what << " " << op << "@" << tag << " " << k;
        }
      }
      // Within a code of the exact norm, one set at a time.
      const auto& dd = c.desc;
      for (size_t i0 = 0; i0 < size_t(dd[0]); ++i0)
        for (size_t i2 = 0; i2 < size_t(dd[2]); ++i2)
          for (size_t i4 = 0; i4 < size_t(dd[4]); ++i4) {
            std::vector<size_t> set;
            for (size_t i1 = 0; i1 < size_t(dd[1]); ++i1)
              for (size_t j = 0; j < size_t(dd[3]); ++j)
                set.push_back((((i0 * dd[1] + i1) * dd[2] + i2) * dd[3] + j) * dd[4] + i4);
            // Passing want is enough, since a mismatch between the op and the model would already
            // have ended the test at the ASSERT above.
            expect_near_exact(q, want, set, p, q8 ? 255 : 65535);
          }
    }
}

TEST(L2NormGraphs, CroutonCasesMatchTheModelInEveryPlacement) {
  OpRunner runner;
  // Heights of 9 and depths of 45 do not divide into steps of 8 and 32, the extents of the
  // one-block tensors used further down, so partly filled blocks are covered.
  const std::vector<uint32_t> dims = {2, 9, 5, 45};
  const uint32_t n = 2 * 9 * 5 * 45;
  for (bool q8 : {true, false})
    for (int cs : {1, 2, 4, 6, 8}) {
      // Of these cases the 8-bit crouton form accepts only 8. Cases 2 and 6 are among the refusals
      // tested below.
      if (q8 && cs != 8) continue;
      // These steps keep a full-scale result inside the codes: 128 plus or minus 127 gives 1 to
      // 255, and 32768 plus or minus 30000 gives 2768 to 62768. Clamping therefore cannot hide a
      // difference.
      const Quant p{q8 ? 100 : 40000, q8 ? 128 : 32768, q8 ? 1.0f / 127 : 1.0f / 30000};
      std::vector<int> q = noise_codes(n, q8, 77 + cs, p.zi, q8 ? 100 : 25000);
      const auto want = model_crouton(q, dims, cs, p, q8, 2.0f);
      std::vector<int> first;
      for (std::string pl : {"c", "C"}) {
        const std::string tag = pl + (q8 ? "B" : "H");
        OpTensor out;
        out.tag = tag;
        out.dims = dims;
        out.offset = p.zo;
        out.step = p.out_step;
        for (std::string op : {"L2Norm_opt_flat", "L2Norm_opt"}) {
          if (q8 && op == "L2Norm_opt") continue;
          auto r = runner.run(op + "@" + tag + "*2.fi.ff",
                              {codes(tag, dims, q, p.zi), descriptor({0, 0, 0, 0, 0, cs}), epsilon(2.0f)}, out);
          ASSERT_EQ(r.load, 0) << cs << " " << tag;
          ASSERT_EQ(r.status, 0) << cs << " " << tag;
          const auto got = decode(r.elements, q8);
          // The whole tensor is compared, because a crouton case has no view extents that could
          // leave elements out.
          ASSERT_EQ(got, want) << "case " << cs << " " << op << "@" << tag;
        }
      }
    }
}

// Writes q in batch, height, width, depth order through element_ptr, so the same list fills flat
// and crouton tensors alike. The list must hold at least as many values as the tensor has
// elements.
template <class T>
void fill(T& t, std::vector<int> const& q) {
  const auto d = trisk::ops_int::dims_of(t);
  size_t k = 0;
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned c = 0; c < d[3]; ++c) {
          long idx[8] = {long(b), long(h), long(w), long(c)};
          *t.element_ptr(4, idx) = static_cast<typename T::element_type>(q[k++]);
        }
}

// Reads back in the order fill() writes, so results compare as plain lists whatever the layout.
template <class T>
std::vector<int> read(T const& t) {
  const auto d = trisk::ops_int::dims_of(t);
  std::vector<int> v;
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned c = 0; c < d[3]; ++c) {
          long idx[8] = {long(b), long(h), long(w), long(c)};
          v.push_back(*t.element_ptr(4, idx));
        }
  return v;
}

// The words are padded or cut to len, which lets the refusal test hand over a descriptor of five
// words.
Int32Tensor& desc_tensor(Tensors& ts, std::vector<int32_t> w, uint32_t len = 6) {
  auto& t = ts.make<Int32Tensor>({1, 1, 1, len});
  w.resize(len, 0);
  fill(t, std::vector<int>(w.begin(), w.end()));
  return t;
}

PlainFloatTensor& eps_tensor(Tensors& ts, float f) {
  auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  long idx[8] = {};
  *t.element_ptr(4, idx) = f;
  return t;
}

TEST(L2NormBodies, OffsetSetsClampsAndEpsilon) {
  Tensors ts;
  // All at the offset: the output offset everywhere, flat and crouton.
  auto& fin = ts.make<QuantUint16Tensor>({1, 2, 3, 70}, 500, 0.1f);
  auto& fout = ts.make<QuantUint16Tensor>({1, 2, 3, 70}, 1234, 0.001f);
  fill(fin, std::vector<int>(420, 500));
  ASSERT_EQ(l2norm_opt_impl(fout, fin, desc_tensor(ts, {6, 1, 1, 70, 1}), eps_tensor(ts, 0.0f)), 0);
  EXPECT_EQ(read(fout), std::vector<int>(420, 1234));
  auto& cin = ts.make<QUint8CroutonTensor>({1, 3, 5, 40}, 17, 0.1f);
  auto& cout = ts.make<QUint8CroutonTensor>({1, 3, 5, 40}, 200, 0.01f);
  fill(cin, std::vector<int>(600, 17));
  ASSERT_EQ(l2norm_opt_impl(cout, cin, desc_tensor(ts, {0, 0, 0, 0, 0, 8}), eps_tensor(ts, 0.0f)), 0);
  EXPECT_EQ(read(cout), std::vector<int>(600, 200));
  // 16-bit flat, d4 = 1: a result below 0 before the offset clamps to 0.
  std::vector<int> q(420, 500);
  // Differences of -500 and +500 give a sum of 500000, so the two results are -1/sqrt(2) and
  // +1/sqrt(2). At a step of 1/60000 the first is about -42426, far below 0 even with the offset
  // of 10.
  q[3] = 0;
  q[4] = 1000;
  fill(fin, q);
  auto& low = ts.make<QuantUint16Tensor>({1, 2, 3, 70}, 10, 1.0f / 60000);
  ASSERT_EQ(l2norm_opt_impl(low, fin, desc_tensor(ts, {6, 1, 1, 70, 1}), eps_tensor(ts, 0.0f)), 0);
  const auto got = read(low);
  EXPECT_EQ(got[3], 0);
  EXPECT_EQ(got[4], 42436);  // trunc(60000 / sqrt 2) + 10, the float steps
  EXPECT_EQ(got[5], 10);
  // Element 70 opens the second of the six sets of 70. Its own sum is 0, so the outliers of the
  // first set must not reach it.
  EXPECT_EQ(got[70], 10);
  // 8-bit crouton: a sum below epsilon takes epsilon's place; the flat and
  // 16-bit forms ignore it.
  std::vector<int> c8(600, 17);
  c8[0] = 18;  // S = 1 in the set of position (0, 0, 0)
  fill(cin, c8);
  ASSERT_EQ(l2norm_opt_impl(cout, cin, desc_tensor(ts, {0, 0, 0, 0, 0, 8}), eps_tensor(ts, 100.0f)), 0);
  EXPECT_EQ(read(cout)[0], 200 + 9);  // 0.1 / 0.01, truncated after the float steps
  // Epsilon 0.5 lies below the sum of 1, so the sum stands. The result is then about 1 / 0.01 =
  // 100, and with the offset of 200 it passes 255 and clamps.
  ASSERT_EQ(l2norm_opt_impl(cout, cin, desc_tensor(ts, {0, 0, 0, 0, 0, 8}), eps_tensor(ts, 0.5f)), 0);
  EXPECT_EQ(read(cout)[0], 255);
  auto& c16in = ts.make<QUint16CroutonTensor>({1, 3, 5, 40}, 17, 0.1f);
  auto& c16out = ts.make<QUint16CroutonTensor>({1, 3, 5, 40}, 200, 0.01f);
  fill(c16in, c8);
  ASSERT_EQ(l2norm_opt_impl(c16out, c16in, desc_tensor(ts, {0, 0, 0, 0, 0, 8}), eps_tensor(ts, 100.0f)), 0);
  EXPECT_EQ(read(c16out)[0], 299);  // 1 / 0.01 truncated: epsilon ignored
}

TEST(L2NormBodies, RefusalsReturnSevenLogAndWriteNothing) {
  struct Case {
    const char* what;
    std::vector<int32_t> desc;
    uint32_t desc_len;
    int which;  // 0 flat 8, 1 flat 16, 2 crouton 8, 3 crouton 16
    const char* line;
  };
  // The unsupported cases come first, then the bad extents: 2 * 3 * 5 * 71 = 2130 elements against
  // 2100, and 2101 at 16 bits, which is one element too many although the tensor has 4200 bytes.
  // 65536 * 65536 would wrap to 0 in 32 bits and look small, and the INT32_MAX row goes beyond 64
  // bits as well.
  const std::vector<Case> cases = {
      {"8-bit crouton case 2", {0, 0, 0, 0, 0, 2}, 6, 2,
       "l2norm_opt:1895::ERROR:L2Norm: L2Norm case 2 in crouton8 layout not yet supported and need to be added!"},
      {"8-bit crouton case 6", {0, 0, 0, 0, 0, 6}, 6, 2, "L2Norm case 6 in crouton8 layout"},
      {"16-bit crouton case 3", {0, 0, 0, 0, 0, 3}, 6, 3,
       "l2norm_opt:1884::ERROR:L2Norm: L2Norm case 3 in crouton16 layout not yet supported and need to be added!"},
      {"16-bit crouton case 16", {0, 0, 0, 0, 0, 16}, 6, 3, "L2Norm case 16 in crouton16"},
      {"16-bit crouton case INT32_MIN", {0, 0, 0, 0, 0, INT32_MIN}, 6, 3, "L2Norm case -2147483648 in crouton16"},
      {"extents past the input", {2, 3, 5, 71, 1}, 6, 0, "l2norm_opt:3806::ERROR:L2Norm: descriptor"},
      {"extents past the input, 16-bit", {1, 1, 1, 2101, 1}, 6, 1, "passes the tensors'"},
      {"a negative extent", {-1, 3, 5, 70, 1}, 6, 0, "passes the tensors'"},
      {"extents whose product wraps", {65536, 65536, 1, 1, 1}, 6, 1, "passes the tensors'"},
      {"huge extents", {INT32_MAX, INT32_MAX, INT32_MAX, 2, 1}, 6, 0, "passes the tensors'"},
      {"a short descriptor", {2, 3, 5, 70, 1}, 5, 1, "fewer than six words"},
  };
  for (auto const& c : cases) {
    // A fresh capture per case keeps one refusal's log line from satisfying the check of the next.
    zp_test::LogCapture cap;
    Tensors ts;
    auto& d = desc_tensor(ts, c.desc, c.desc_len);
    auto& e = eps_tensor(ts, 1.0f);
    // Starts at a value that is neither success nor the expected 7, so only a returned status can
    // pass.
    GraphStatus st = -1;
    void const* raw = nullptr;
    size_t bytes = 0;
    switch (c.which) {
      case 0: {
        auto& in = ts.make<QuantUint8Tensor>({2, 3, 5, 70});
        auto& out = ts.make<QuantUint8Tensor>({2, 3, 5, 70});
        st = l2norm_opt_impl(out, in, d, e);
        raw = out.raw_data();
        bytes = 2100;
        break;
      }
      case 1: {
        auto& in = ts.make<QuantUint16Tensor>({2, 3, 5, 70});
        auto& out = ts.make<QuantUint16Tensor>({2, 3, 5, 70});
        st = l2norm_opt_impl(out, in, d, e);
        raw = out.raw_data();
        bytes = 4200;
        break;
      }
      case 2: {
        auto& in = ts.make<QUint8CroutonTensor>({1, 8, 8, 32});
        auto& out = ts.make<QUint8CroutonTensor>({1, 8, 8, 32});
        st = l2norm_opt_impl(out, in, d, e);
        // The first block-table entry points at the first block. The dims 8 * 8 * 32 come to 2048
        // bytes, the size checked, and the 16-bit tensor below reaches the same size with width 4.
        raw = *out.blocktab_at(0);
        bytes = 2048;
        break;
      }
      default: {
        auto& in = ts.make<QUint16CroutonTensor>({1, 8, 4, 32});
        auto& out = ts.make<QUint16CroutonTensor>({1, 8, 4, 32});
        st = l2norm_opt_impl(out, in, d, e);
        raw = *out.blocktab_at(0);
        bytes = 2048;
        break;
      }
    }
    EXPECT_EQ(st, 7) << c.what;
    EXPECT_TRUE(cap.contains(c.line)) << c.what;
    auto const* b = static_cast<uint8_t const*>(raw);
    // Relies on a new tensor's storage being filled with kCanary, so a single written byte of
    // another value shows up.
    for (size_t k = 0; k < bytes; ++k) ASSERT_EQ(b[k], kCanary) << c.what << " byte " << k;
  }
}

// Case 8 is one the 16-bit crouton form accepts, so the refusal must come from the heights alone:
// 9 in the input and 8 in the output.
TEST(L2NormBodies, ACroutonOutputOfOtherDimsIsRefused) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& in = ts.make<QUint16CroutonTensor>({1, 9, 5, 33});
  auto& out = ts.make<QUint16CroutonTensor>({1, 8, 5, 33});
  EXPECT_EQ(l2norm_opt_impl(out, in, desc_tensor(ts, {0, 0, 0, 0, 0, 8}), eps_tensor(ts, 0.0f)), 7);
  EXPECT_TRUE(cap.contains("do not hold it"));
  auto const* b = static_cast<uint8_t const*>(*out.blocktab_at(0));
  for (size_t k = 0; k < 2048; ++k) ASSERT_EQ(b[k], kCanary) << k;
}

}  // namespace
}  // namespace l2norm_opt_test
}  // namespace ops_int_test
