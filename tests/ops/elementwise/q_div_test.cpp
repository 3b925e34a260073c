// Div and FloorDiv: the scale words, every 8-bit code pair through the op
// against the kernels with independently folded words, the Parts' cases,
// broadcasting, odd extents, flat = tiled, unequal flat shapes refused, wide
// croutons, registrations and graphs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "division_kernels.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/elementwise/q_div.h"
#include "ops/common/tablegen_lut.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace q_div_test {
namespace {

using trisk::ops_int::dims4;

// The word as the Part defines it, from the float's fields.
uint32_t word_of(float f) {
  // The word holds the exponent in its upper half and a 15-bit significand in its lower half. For
  // 3.0 = 0.75 x 2^2, e is 2 and (0xC00000 + 0x100) >> 9 is 0x6000, giving 0x00026000. The
  // conversion to double is exact, so frexp sees the same value as the bit copy.
  int e;
  std::frexp(double(f), &e);  // f = m 2^e, m in [0.5, 1)
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  // The 24-bit significand rounded at bit 8 (halves up) to 15 bits.
  long q = long(((bits & 0x7FFFFF) | 0x800000) + 0x100) >> 9;
  // Rounding can carry out of 15 bits. The float just below 2 has significand 0xFFFFFF, which
  // rounds to 0x8000; halving it to 0x4000 and raising e from 1 to 2 keeps the value and the range
  // 0x4000 to 0x7FFF.
  if (q >= 0x8000) {
    q >>= 1;
    ++e;
  }
  // Masking keeps a negative exponent as 16-bit two's complement: 0.25 = 0.5 x 2^-1 becomes
  // 0xFFFF4000.
  return (uint32_t(e) & 0xFFFF) << 16 | uint32_t(q);
}

TEST(DivScaleWord, ExamplesAndTheRoundingCarry) {
  EXPECT_EQ(trisk::div_scale_word(1.0f), 0x00014000u);
  EXPECT_EQ(trisk::div_scale_word(0.5f), 0x00004000u);
  EXPECT_EQ(trisk::div_scale_word(3.0f), 0x00026000u);
  EXPECT_EQ(trisk::div_scale_word(std::nextafter(2.0f, 0.0f)), 0x00024000u);  // carries into the exponent
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    // The values lie between 2^-20 and 2^20, so negative, zero and positive exponents all occur.
    const float f = std::ldexp(1.0f + float(rng() % 100000) / 100000.0f, int(rng() % 40) - 20);
    ASSERT_EQ(trisk::div_scale_word(f), word_of(f)) << f;
  }
}

struct Quant {
  int32_t off;
  float step;
};

// The op's result for every code pair against the kernel run with the words
// folded here.
template <bool Floor>
void every_pair(Quant qa, Quant qb, Quant qo) {
  // The first input's code is the row and the second's the column of a 256 x 256 plane, so 65,536
  // elements hold each pair of codes once, zero divisors included.
  Tensors ts;
  auto& a = ts.make<QuantUint8Tensor>({1, 1, 256, 256}, qa.off, qa.step);
  auto& b = ts.make<QuantUint8Tensor>({1, 1, 256, 256}, qb.off, qb.step);
  auto& o = ts.make<QuantUint8Tensor>({1, 1, 256, 256}, qo.off, qo.step);
  auto& fl = ts.make<Int32Tensor>({1, 1, 1, 2});
  // Both flag words are zero because the operands have the output's shape; DivTiles sets the
  // second word to 1 when its second operand is broadcast.
  std::memset(fl.raw_data(), 0, 8);
  auto* pa = static_cast<uint8_t*>(a.raw_data());
  auto* pb = static_cast<uint8_t*>(b.raw_data());
  for (unsigned i = 0; i < 65536; ++i) pa[i] = uint8_t(i >> 8), pb[i] = uint8_t(i);
  ASSERT_EQ((trisk::q_div_opt<QuantUint8Tensor, QuantUint8Tensor, QuantUint8Tensor, Floor>(o, a, b, fl)), 0);
  std::vector<uint8_t> want(65536);
  // The two input offsets share one word, the first input's in the upper half: 128 and 3 pack to
  // 0x00800003. The output offset goes to the kernel separately.
  const uint32_t offsets = (uint32_t(qa.off) & 0xFFFF) << 16 | (uint32_t(qb.off) & 0xFFFF);
  // The reciprocals stored in the tensors are used rather than a fresh division, because a product
  // differing in its last float bit could round to another scale word and change codes.
  const float rb = b.interface_scale_recip(), ro = o.interface_scale_recip();
  // Floor division hands the kernel two scale words, the ratio of the input steps and the output's
  // reciprocal step; plain division folds all three factors into one word. The order of the float
  // multiplications matters for the same reason.
  if (Floor) {
    sarn_floor_divide_u8(want.data(), pa, pb, 65536, offsets, qo.off, word_of(qa.step * rb), word_of(ro));
  } else {
    sarn_divide_u8(want.data(), pa, pb, 65536, offsets, qo.off, word_of(qa.step * rb * ro));
  }
  ASSERT_EQ(std::memcmp(o.raw_data(), want.data(), 65536), 0);
  // The flat form gives the same codes.
  auto& o2 = ts.make<QuantUint8Tensor>({1, 1, 256, 256}, qo.off, qo.step);
  ASSERT_EQ((trisk::q_div_flat<QuantUint8Tensor, QuantUint8Tensor, QuantUint8Tensor, Floor>(o2, a, b, fl)), 0);
  ASSERT_EQ(std::memcmp(o2.raw_data(), want.data(), 65536), 0);
}

TEST(DivCodes, EveryEightBitPairForATableOfScales) {
  const Quant table[][3] = {{{0, 1.0f}, {0, 1.0f}, {0, 1.0f}},
                            {{128, 0.05f}, {3, 0.2f}, {100, 0.01f}},
                            {{255, 1.5f}, {128, 0.003f}, {0, 17.0f}},
                            {{7, 0.0001f}, {250, 2.0f}, {128, 0.5f}}};
  for (auto const& q : table) {
    // The second input's step differs in each row of the table, so it is enough to name the
    // failing row.
    SCOPED_TRACE(q[1].step);
    every_pair<false>(q[0], q[1], q[2]);
    every_pair<true>(q[0], q[1], q[2]);
  }
}

// Divides a short list of code pairs laid along depth and returns the output codes as ints, so
// that one expectation format serves 8-bit and 16-bit tensors. The guard bytes after the output
// are checked on each call as well.
template <class T, bool Floor>
std::vector<int> run_one(std::vector<std::pair<int, int>> const& ab, Quant qa, Quant qb, Quant qo) {
  Tensors ts;
  const uint32_t n = uint32_t(ab.size());
  auto& a = ts.make<T>({1, 1, 1, n}, qa.off, qa.step);
  auto& b = ts.make<T>({1, 1, 1, n}, qb.off, qb.step);
  auto& o = ts.make<T>({1, 1, 1, n}, qo.off, qo.step);
  auto& fl = ts.make<Int32Tensor>({1, 1, 1, 2});
  std::memset(fl.raw_data(), 0, 8);
  for (uint32_t i = 0; i < n; ++i) at(a, 0, 0, 0, i) = ab[i].first, at(b, 0, 0, 0, i) = ab[i].second;
  EXPECT_EQ((trisk::q_div_opt<T, T, T, Floor>(o, a, b, fl)), 0);
  std::vector<int> r;
  for (uint32_t i = 0; i < n; ++i) r.push_back(at(o, 0, 0, 0, i));
  uint8_t const* tail = after_storage(o);
  for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(tail[i], kCanary);
  return r;
}

TEST(DivCases, ThePartsList) {
  const Quant one{0, 1.0f}, mid{128, 1.0f};
  // With offsets 0 and steps 1 the codes are the values: 7 / 2 = 3.5 becomes 4 in the plain form
  // and 3 in the floor form, while 200 / 8 is exact in both.
  EXPECT_EQ((run_one<QuantUint8Tensor, false>({{200, 8}, {7, 2}}, one, one, one)), (std::vector<int>{25, 4}));
  EXPECT_EQ((run_one<QuantUint8Tensor, true>({{200, 8}, {7, 2}}, one, one, one)), (std::vector<int>{25, 3}));
  // -2.5: a = 128 - 5 over b = 128 + 2 around offsets of 128.
  EXPECT_EQ((run_one<QuantUint8Tensor, false>({{123, 130}}, mid, mid, mid)), (std::vector<int>{126}));
  EXPECT_EQ((run_one<QuantUint8Tensor, true>({{123, 130}}, mid, mid, mid)), (std::vector<int>{125}));
  const Quant mid16{32768, 1.0f};
  // The same -2.5 in 16 bits gives -3, code 32765, in both forms. The 8-bit plain divide above
  // gives -2, code 126, so the two widths do not share a rounding of negative halves.
  EXPECT_EQ((run_one<QuantUint16Tensor, false>({{32763, 32770}}, mid16, mid16, mid16)), (std::vector<int>{32765}));
  EXPECT_EQ((run_one<QuantUint16Tensor, true>({{32763, 32770}}, mid16, mid16, mid16)), (std::vector<int>{32765}));
  // Zero divisors: the largest code when a >= zA (0 / 0 too), 0 below.
  EXPECT_EQ((run_one<QuantUint8Tensor, false>({{130, 128}, {128, 128}, {100, 128}}, mid, mid, mid)),
            (std::vector<int>{255, 255, 0}));
  EXPECT_EQ((run_one<QuantUint8Tensor, true>({{130, 128}, {128, 128}, {100, 128}}, mid, mid, mid)),
            (std::vector<int>{255, 255, 0}));
  EXPECT_EQ((run_one<QuantUint16Tensor, false>({{40000, 32768}, {32768, 32768}, {100, 32768}}, mid16, mid16, mid16)),
            (std::vector<int>{65535, 65535, 0}));
  EXPECT_EQ((run_one<QuantUint16Tensor, true>({{40000, 32768}, {32768, 32768}, {100, 32768}}, mid16, mid16, mid16)),
            (std::vector<int>{65535, 65535, 0}));
}

TEST(DivTiles, BroadcastOddExtentsCroutonsAndWideCroutons) {
  PaddedCroutons pc;
  Tensors ts;
  std::mt19937 rng(9);
  auto& fl = ts.make<Int32Tensor>({1, 1, 1, 2});
  // Height 5 and width 3 leave a block partly filled, and depth 40 runs 8 past the first 32, so
  // partial tiles occur in every direction.
  const dims4 e = {2, 5, 3, 40};
  auto& a = pc.make<QUint8CroutonTensor>({e[0], e[1], e[2], e[3]}, {0, 0, 0, 0}, 10, 0.5f);
  auto& o = pc.make<QUint8CroutonTensor>({e[0], e[1], e[2], e[3]}, {0, 0, 0, 0}, 20, 0.25f);
  auto& v = ts.make<QuantUint8Tensor>({1, 1, 1, 40}, 5, 0.125f);
  trisk::ops_int::for_each_element(e, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    at(a, n, h, w, d) = uint8_t(rng());
  });
  for (unsigned d = 0; d < 40; ++d) at(v, 0, 0, 0, d) = uint8_t(rng());
  // The reference: the same kernel element by element on a flat copy.
  auto& fa = ts.make<QuantUint8Tensor>({e[0], e[1], e[2], e[3]}, 10, 0.5f);
  // The vector is spread out by hand to the full shape because the flat form refuses unequal
  // shapes. It repeats the 40 codes at each position, which is exactly what the broadcast should
  // amount to.
  auto& fv = ts.make<QuantUint8Tensor>({e[0], e[1], e[2], e[3]}, 5, 0.125f);
  auto& fo = ts.make<QuantUint8Tensor>({e[0], e[1], e[2], e[3]}, 20, 0.25f);
  trisk::ops_int::for_each_element(e, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    at(fa, n, h, w, d) = at(a, n, h, w, d);
    at(fv, n, h, w, d) = at(v, 0, 0, 0, d);
  });
  const int32_t on[2] = {0, 1};
  std::memcpy(fl.raw_data(), on, 8);
  ASSERT_EQ((trisk::q_div_opt<QUint8CroutonTensor, QUint8CroutonTensor, QuantUint8Tensor, false>(o, a, v, fl)), 0);
  // The flat reference has no broadcast operand, so the flags are cleared for it; they are set
  // again before the wide-crouton run, which takes the depth vector.
  std::memset(fl.raw_data(), 0, 8);
  ASSERT_EQ((trisk::q_div_flat<QuantUint8Tensor, QuantUint8Tensor, QuantUint8Tensor, false>(fo, fa, fv, fl)), 0);
  trisk::ops_int::for_each_element(e, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    ASSERT_EQ(at(o, n, h, w, d), at(fo, n, h, w, d)) << n << h << w << d;
  });
  // Wide croutons: tiles gathered by element address.
  auto& wa = ts.make<QUint8WideCroutonTensor>({e[0], e[1], e[2], e[3]}, 10, 0.5f);
  auto& wo = ts.make<QUint8WideCroutonTensor>({e[0], e[1], e[2], e[3]}, 20, 0.25f);
  trisk::ops_int::for_each_element(e, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    at(wa, n, h, w, d) = at(a, n, h, w, d);
  });
  std::memcpy(fl.raw_data(), on, 8);
  ASSERT_EQ((trisk::q_div_opt<QUint8WideCroutonTensor, QUint8WideCroutonTensor, QuantUint8Tensor, false>(wo, wa, v,
                                                                                                        fl)),
            0);
  trisk::ops_int::for_each_element(e, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    ASSERT_EQ(at(wo, n, h, w, d), at(fo, n, h, w, d)) << n << h << w << d;
  });
  // Batch 0: nothing touched.
  auto& z = ts.make<QuantUint8Tensor>({0, 5, 3, 40});
  EXPECT_EQ((trisk::q_div_opt<QuantUint8Tensor, QuantUint8Tensor, QuantUint8Tensor, false>(z, z, z, fl)), 0);
  EXPECT_EQ(after_storage(z)[0], kCanary);
}

TEST(DivFlat, UnequalShapesAreRefusedAndNothingIsWritten) {
  Tensors ts;
  auto& a = ts.make<QuantUint8Tensor>({1, 1, 4, 40});
  auto& b = ts.make<QuantUint8Tensor>({1, 1, 1, 40});
  auto& o = ts.make<QuantUint8Tensor>({1, 1, 4, 40});
  auto& fl = ts.make<Int32Tensor>({1, 1, 1, 2});
  // The output is filled with a known byte first, so that a write made before the refusal would
  // show up in any of the 160 elements.
  std::memset(o.raw_data(), 0x33, 160);
  zp_test::LogCapture log(0);
  EXPECT_EQ((trisk::q_div_flat<QuantUint8Tensor, QuantUint8Tensor, QuantUint8Tensor, false>(o, a, b, fl)), 2);
  EXPECT_TRUE(log.contains("dim=2 lhs[dim]=4 rhs[dim=1]"));
  for (unsigned i = 0; i < 160; ++i) ASSERT_EQ(static_cast<uint8_t*>(o.raw_data())[i], 0x33);
  // 200 elements: a whole vector and a staged tail, nothing past the storage.
  auto& x = ts.make<QuantUint8Tensor>({1, 1, 1, 200});
  auto& y = ts.make<QuantUint8Tensor>({1, 1, 1, 200});
  auto& q = ts.make<QuantUint8Tensor>({1, 1, 1, 200});
  // Divisors run from 1 to 7, so no element takes the zero-divisor path, and with steps of 1 and
  // offsets of 0 the C++ integer division is the exact floor to compare with.
  for (unsigned i = 0; i < 200; ++i) at(x, 0, 0, 0, i) = uint8_t(i), at(y, 0, 0, 0, i) = uint8_t(1 + i % 7);
  EXPECT_EQ((trisk::q_div_flat<QuantUint8Tensor, QuantUint8Tensor, QuantUint8Tensor, true>(q, x, y, fl)), 0);
  for (unsigned i = 0; i < 200; ++i) ASSERT_EQ(at(q, 0, 0, 0, i), i / (1 + i % 7)) << i;
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after_storage(q)[i], kCanary);
}

TEST(DivSignatures, TheRegisteredSignatures) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    const std::string path(rec->short_path, rec->short_path_len);
    if (path != "elementwise/q_div.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, 0x62u);
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off));
    }
  }
  // One table op plus thirty forms for each of the two names makes 61 entries. After the @ the
  // output's tag comes first and then the inputs'; a star repeats a tag, so fB*3.fi is an fB
  // output, two fB inputs and an fi.
  std::set<std::string> want = {"q::Div_TableGen_Divisor Div_TableGen_Divisor@fB.t*3"};
  // Thirty per name, in the order of the list a graph producer writes. The
  // crouton and wide-crouton groups each hold one output with two flat inputs
  // ("@cB.fB*2.fi", "@wB.fB*2.fi"), between the same-layout triple and the
  // crouton-crouton-flat form.
  for (std::string w : {"Div", "FloorDiv"}) {
    for (std::string s : {"_flat@fB*3.fi", "_flat@FB*3.fi", "_flat@FB*2.fB.fi", "_flat@FB.fB.FB.fi", "@fB*3.fi",
                          "@fB.cB.fB.fi", "@fB*2.cB.fi", "@cB*3.fi", "@cB.fB*2.fi", "@cB*2.fB.fi", "@cB.fB.cB.fi",
                          "@CB*3.fi", "@CB*2.cB.fi", "@CB*2.fB.fi", "@FB*3.fi", "@FB*2.fB.fi", "@FB.fB.FB.fi",
                          "@fB.wB.fB.fi", "@fB*2.wB.fi", "@wB*3.fi", "@wB.fB*2.fi", "@wB*2.fB.fi", "@wB.fB.wB.fi",
                          "@WB*3.fi", "@fH*3.fi", "@cH*3.fi", "@FH*3.fi", "@CH*3.fi", "@CH*2.fH.fi", "@CH.fH.CH.fi"})
      want.insert("q::" + w + ".exe " + w + ".exe" + s);
  }
  EXPECT_EQ(got, want);
}

TEST(DivGraph, RunsFromItsSignatures) {
  OpRunner runner;
  std::vector<uint8_t> a(1 * 3 * 5 * 40), b(a.size());
  // The first input wraps through the codes in steps of 7, and the divisors run from 1 to 13,
  // which keeps zero divisors out of the comparison with real quotients.
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7), b[i] = uint8_t(1 + i % 13);
  const std::vector<uint8_t> flags = bytes_of(std::vector<int32_t>{0, 0});
  struct Form {
    char const* sig;
    char const* out_tag;
    char const* in_tag;
  };
  // Also a crouton output over two flat inputs.
  for (Form const f : {Form{"Div.exe@cB*3.fi", "cB", "cB"}, Form{"FloorDiv.exe_flat@fB*3.fi", "fB", "fB"},
                       Form{"Div.exe@cB.fB*2.fi", "cB", "fB"}, Form{"FloorDiv.exe@cB.fB*2.fi", "cB", "fB"}}) {
    char const* sig = f.sig;
    SCOPED_TRACE(sig);
    OpTensor in1{f.in_tag, {1, 3, 5, 40}, 0, 1.0f, a, true}, in2{f.in_tag, {1, 3, 5, 40}, 0, 1.0f, b, true};
    OpTensor fl{"fi", {1, 1, 1, 2}, 0, 1.0f, flags, true};
    OpTensor out{f.out_tag, {1, 3, 5, 40}, 0, 1.0f, {}};
    auto r = runner.run(sig, {in1, in2, fl}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    const bool floor = std::string(sig).find("Floor") != std::string::npos;
    for (size_t i = 0; i < a.size(); ++i) {
      const double q = double(a[i]) / b[i];
      // The floor needs no clamp, since a code divided by at least 1 cannot pass 255. The
      // comparison allows one code either way because the scale words hold 15 significant bits;
      // exact codes are settled by the kernel comparison above.
      const int want = floor ? int(std::floor(q)) : std::min(255, int(std::floor(q + 0.5)));
      ASSERT_NEAR(r.elements[i], want, 1) << i;
    }
  }
}


// ---- divisor table ----

struct Table {
  // The arena has to be declared before the output reference, since members are initialised in
  // declaration order and out is made from ts.
  Tensors ts;
  QuantUint8Tensor& out;
  Table(int32_t off, float step) : out(ts.make<QuantUint8Tensor>({1, 1, 1, 256}, off, step)) {}
  PlainFloatTensor& value(float v) {
    auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
    at(t, 0, 0, 0, 0) = v;
    return t;
  }
  // The entry for code i is c / ((i - z) s), quantized with the output's step and offset. With c =
  // 3, s = 0.25, z = 127.5 and i = 127 that is 3 / -0.125 = -24, or -48 steps of 0.5.
  int run(float c, float s, float z) { return trisk::div_tablegen_divisor_impl(out, value(c), value(s), value(z)); }
  // The table is stored interleaved, so code i has to be looked up through lut_index; indexing the
  // bytes with i itself would read another code's entry.
  int code(unsigned i) { return static_cast<uint8_t*>(out.raw_data())[trisk::lut_index(i)]; }
};

TEST(DivTable, ThePartsCases) {
  {
    Table t(0, 1.0f);
    ASSERT_EQ(t.run(2.0f, 1.0f, 0.0f), 0);
    EXPECT_EQ(t.code(1), 2);
    EXPECT_EQ(t.code(2), 1);
    EXPECT_EQ(t.code(3), 1);
    EXPECT_EQ(t.code(4), 0);  // 0.5 to even
    EXPECT_EQ(t.code(5), 0);
    EXPECT_EQ(t.code(0), 255);  // +infinity
  }
  {
    Table t(128, 1.0f);
    ASSERT_EQ(t.run(-2.0f, 1.0f, 0.0f), 0);
    EXPECT_EQ(t.code(1), 126);
    EXPECT_EQ(t.code(2), 127);
    EXPECT_EQ(t.code(4), 128);  // 127.5 to even
    EXPECT_EQ(t.code(0), 0);    // -infinity
  }
  {
    Table t(77, 0.5f);
    ASSERT_EQ(t.run(0.0f, 0.25f, 9.0f), 0);
    // A numerator of 0 gives real zero, hence the offset 77, for each divisor except code 9. There
    // 0 / 0 is NaN, which becomes code 0 and not the offset.
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(t.code(i), i == 9 ? 0 : 77) << i;  // NaN at the zero divisor
  }
  {
    Table t(100, 0.5f);
    ASSERT_EQ(t.run(3.0f, 0.25f, 127.5f), 0);
    EXPECT_EQ(t.code(127), 100 - 48);  // 3 / -0.125 = -24, / 0.5
    EXPECT_EQ(t.code(128), 148);
  }
}

TEST(DivTable, TheInterleavedOrderAndBadOperands) {
  // Within each half of 128 entries the first 64 codes take the even places and the next 64 the
  // odd ones: 63 goes to 126, 64 to 1, and 192 to 128 + 1.
  const std::pair<unsigned, unsigned> where[] = {{0, 0},     {1, 2},     {63, 126}, {64, 1},
                                                 {127, 127}, {128, 128}, {192, 129}, {255, 255}};
  for (auto [code, index] : where) EXPECT_EQ(trisk::lut_index(code), index) << code;
  std::set<unsigned> all;
  for (unsigned i = 0; i < 256; ++i) all.insert(trisk::lut_index(i));
  // 256 distinct indices mean that no two codes share a table entry.
  EXPECT_EQ(all.size(), 256u);
  Tensors ts;
  auto& small = ts.make<QuantUint8Tensor>({1, 1, 1, 100});
  auto& v = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  zp_test::LogCapture log(0);
  EXPECT_EQ(trisk::div_tablegen_divisor_impl(small, v, v, v), -1);
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after_storage(small)[i], kCanary);
  Table t(0, 1.0f);
  // The empty callable is passed on purpose: calling an empty std::function throws
  // bad_function_call, and the builder has to let that reach its caller.
  EXPECT_THROW(trisk::tablegen_build_u8_lut(t.out, v, v, std::function<float(float)>{}), std::bad_function_call);
}

}  // namespace
}  // namespace q_div_test
}  // namespace ops_int_test
