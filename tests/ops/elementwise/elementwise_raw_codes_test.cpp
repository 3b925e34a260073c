// Ops on raw codes: the complement on flat and crouton tensors (exactly n
// codes, every block), the simple 8-bit minimum and maximum (padded extent,
// the first rows of each block, all rows under height padding), the sign by
// value interfaces and by tiles, refused outputs, flags and graphs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/graph/runlists/op_record.h"
#include "engine/serial/class_registry.h"
#include "engine/serial/deserializer.h"
#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/elementwise_raw_codes.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace elementwise_raw_codes_test {
namespace {

TEST(NullRequant, FlatCodesExactlyNAndEveryCroutonBlock) {
  Tensors ts;
  auto& a = ts.make<QuantUint8Tensor>({1, 1, 1, 200});
  auto& o = ts.make<QuantUint8Tensor>({1, 1, 1, 200});
  auto* p = static_cast<uint8_t*>(a.raw_data());
  // 37 is odd, so i * 37 modulo 256 gives 200 different codes. The first three are then replaced
  // by the ends and the middle.
  for (unsigned i = 0; i < 200; ++i) p[i] = uint8_t(i * 37);
  p[0] = 0, p[1] = 128, p[2] = 255;
  ASSERT_EQ(null_requant_negative_b_impl(o, a), 0);
  auto const* q = static_cast<uint8_t const*>(o.raw_data());
  EXPECT_EQ(q[0], 255);
  EXPECT_EQ(q[1], 127);
  EXPECT_EQ(q[2], 0);
  // This compares against the input read again after the call, so an op that changed its input and
  // output together in another way would still fail here.
  for (unsigned i = 0; i < 200; ++i) ASSERT_EQ(q[i], 255 - p[i]);
  // 200 is not a multiple of 128, and an op that stored whole vectors would spill over. The bytes
  // up to 512 must keep the fill.
  for (unsigned i = 200; i < 512; ++i) ASSERT_EQ(q[i], kCanary) << i;
  auto& h = ts.make<QuantUint16Tensor>({1, 1, 3, 33});
  auto& ho = ts.make<QuantUint16Tensor>({1, 1, 3, 33});
  // The largest code is 1000 + 600 * 98 = 59800, so none wraps in 16 bits.
  for (unsigned i = 0; i < 99; ++i) static_cast<uint16_t*>(h.raw_data())[i] = uint16_t(1000 + 600 * i);
  ASSERT_EQ(null_requant_negative_b_impl(ho, h), 0);
  EXPECT_EQ(static_cast<uint16_t const*>(ho.raw_data())[0], 64535);
  for (unsigned i = 0; i < 99; ++i)
    ASSERT_EQ(static_cast<uint16_t const*>(ho.raw_data())[i], 65535 - static_cast<uint16_t const*>(h.raw_data())[i]);
  // 99 codes of two bytes end at byte 197, so byte 198 is the first one that must stay untouched.
  EXPECT_EQ(static_cast<uint8_t const*>(ho.raw_data())[198], kCanary);
  PaddedCroutons pc;
  auto& c8 = pc.make<QUint8CroutonTensor>({1, 5, 9, 40}, {0, 1, 2, 3});
  auto& o8 = pc.make<QUint8CroutonTensor>({1, 5, 9, 40}, {0, 1, 2, 3});
  ASSERT_EQ(null_requant_negative_b_impl(o8, c8), 0);
  // The blocks are read as raw bytes, padding included. The complement is expected everywhere in
  // them and not just at the tensor's own elements.
  const auto bi = PaddedCroutons::blocks_of(c8), bo = PaddedCroutons::blocks_of(o8);
  for (size_t k = 0; k < bi.size(); ++k) ASSERT_EQ(bo[k], 255 - bi[k]) << k;
  auto& c16 = pc.make<QUint16CroutonTensor>({1, 5, 5, 40});
  auto& o16 = pc.make<QUint16CroutonTensor>({1, 5, 5, 40});
  ASSERT_EQ(null_requant_negative_b_impl(o16, c16), 0);
  const auto hi = PaddedCroutons::blocks_of(c16), hb = PaddedCroutons::blocks_of(o16);
  // k counts bytes, so a 16-bit code starts at each second one.
  for (size_t k = 0; k < hi.size(); k += 2) {
    uint16_t x, y;
    std::memcpy(&x, &hi[k], 2);
    std::memcpy(&y, &hb[k], 2);
    ASSERT_EQ(y, 65535 - x) << k;
  }
}

TEST(SimpleMinMax, CroutonRowsOfHeightThreeAndSixteenAndPaddedHeight) {
  struct Case {
    uint32_t H;
    uint8_t pad_h;
    unsigned rows;  // rows of each block that are computed
  };
  // The checks take a block as 2048 bytes, eight rows of 256. Height 3 without padding computes
  // three rows, and padding of 2 makes it all eight. Height 16 fills two blocks of eight rows, and
  // height 1 leaves seven rows alone.
  for (Case c : {Case{3, 0, 3}, Case{16, 0, 8}, Case{3, 2, 8}, Case{8, 0, 8}, Case{1, 0, 1}})
    for (bool is_min : {true, false}) {
      PaddedCroutons pc;
      auto& a = pc.make<QUint8CroutonTensor>({2, c.H, 9, 40}, {0, c.pad_h, 0, 0});
      auto& b = pc.make<QUint8CroutonTensor>({2, c.H, 9, 40}, {0, c.pad_h, 0, 0});
      auto& o = pc.make<QUint8CroutonTensor>({2, c.H, 9, 40}, {0, c.pad_h, 0, 0});
      // The output's bytes are kept from before the call, since rows that are not computed are
      // compared with them and not with a fixed fill value.
      const auto before = PaddedCroutons::blocks_of(o);
      // The second template argument picks the operation: true for the minimum, false for the
      // maximum.
      const int st = is_min ? simple_u8_minmax_op<QUint8CroutonTensor, true>(o, a, b)
                            : simple_u8_minmax_op<QUint8CroutonTensor, false>(o, a, b);
      ASSERT_EQ(st, 0);
      const auto x = PaddedCroutons::blocks_of(a), y = PaddedCroutons::blocks_of(b), z = PaddedCroutons::blocks_of(o);
      for (size_t k = 0; k < z.size(); ++k) {
        // k % 2048 is the position within a block. For three rows the first 768 bytes must hold
        // the result, and the other 1280 must be as they were.
        if (k % 2048 < 256 * c.rows) {
          ASSERT_EQ(z[k], is_min ? std::min(x[k], y[k]) : std::max(x[k], y[k])) << c.H << " " << k;
        } else {
          ASSERT_EQ(z[k], before[k]) << "row left as it was " << c.H << " " << k;
        }
      }
    }
}

TEST(SimpleMinMax, FlatOverThePaddedExtentAndOtherShapesRefused) {
  Tensors ts;
  std::mt19937 rng(3);
  auto& a = ts.make<QuantUint8Tensor>({1, 3, 5, 13});
  auto& b = ts.make<QuantUint8Tensor>({1, 3, 5, 13});
  auto& o = ts.make<QuantUint8Tensor>({1, 3, 5, 13});
  // 3 * 5 * 13 = 195 codes, an odd count that leaves a partial vector at the end.
  for (unsigned i = 0; i < 195; ++i)
    static_cast<uint8_t*>(a.raw_data())[i] = uint8_t(rng()), static_cast<uint8_t*>(b.raw_data())[i] = uint8_t(rng());
  ASSERT_EQ((simple_u8_minmax_op<QuantUint8Tensor, false>(o, a, b)), 0);
  for (unsigned i = 0; i < 195; ++i)
    ASSERT_EQ(static_cast<uint8_t const*>(o.raw_data())[i],
              std::max(static_cast<uint8_t const*>(a.raw_data())[i], static_cast<uint8_t const*>(b.raw_data())[i]));
  // Code 195 is the first past the end, so the partial vector must be stored without its surplus
  // bytes.
  EXPECT_EQ(static_cast<uint8_t const*>(o.raw_data())[195], kCanary);
  zp_test::LogCapture cap;
  auto& small = ts.make<QuantUint8Tensor>({1, 3, 5, 12});
  // The output has depth 12 against 13 in the inputs. The operation returns -1 before it writes,
  // as the first code shows.
  EXPECT_EQ((simple_u8_minmax_op<QuantUint8Tensor, true>(small, a, b)), -1);
  EXPECT_EQ(static_cast<uint8_t const*>(small.raw_data())[0], kCanary);
  PaddedCroutons pc;
  auto& ca = pc.make<QUint8CroutonTensor>({1, 9, 9, 40});
  auto& co = pc.make<QUint8CroutonTensor>({1, 8, 9, 40});
  const auto before = PaddedCroutons::blocks_of(co);
  // Output height 8 against 9 in the inputs is refused as well, and the whole block contents are
  // compared to show that no block was written.
  EXPECT_EQ((simple_u8_minmax_op<QUint8CroutonTensor, true>(co, ca, ca)), -1);
  EXPECT_EQ(PaddedCroutons::blocks_of(co), before);
  // The complement refuses the same pair of shapes.
  EXPECT_EQ(null_requant_negative_b_impl(co, ca), -1);
}

TEST(Sign, OffsetCodesAndAReciprocalThatRoundsToZero) {
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 3}, 128, 0.5f);
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 3}, 128, 0.01f);
  auto* p = static_cast<uint8_t*>(in.raw_data());
  p[0] = 200, p[1] = 128, p[2] = 3;
  ASSERT_EQ(element_wise_sign_tiling(out, in), 0);
  auto const* q = static_cast<uint8_t const*>(out.raw_data());
  // The step up or down is 1 / 0.01 = 100 codes about the offset 128: 200 lies above the input
  // offset and gives 228, 128 gives 128, and 3 gives 28.
  EXPECT_EQ(std::vector<int>(q, q + 3), (std::vector<int>{228, 128, 28}));
  EXPECT_EQ(q[3], kCanary);
  auto& big = ts.make<QuantUint8Tensor>({1, 1, 1, 3}, 77, 4.0f);
  // With an output step of 4, the value 1 is a quarter of a code and rounds to 0, so all three
  // signs fall on the offset 77.
  ASSERT_EQ(element_wise_sign_tiling(big, in), 0);
  q = static_cast<uint8_t const*>(big.raw_data());
  EXPECT_EQ(std::vector<int>(q, q + 3), (std::vector<int>{77, 77, 77}));
  // Saturation at both ends.
  auto& sat = ts.make<QuantUint8Tensor>({1, 1, 1, 3}, 250, 0.001f);
  // The step is 1000 codes here, so 250 + 1000 is held at 255 and 250 - 1000 at 0.
  ASSERT_EQ(element_wise_sign_tiling(sat, in), 0);
  q = static_cast<uint8_t const*>(sat.raw_data());
  EXPECT_EQ(std::vector<int>(q, q + 3), (std::vector<int>{255, 250, 0}));
  // Float tensors: -0.5, 0.0, 2.0 give -1, 0, 1; NaN gives 0.
  auto& f = ts.make<PlainFloatTensor>({1, 1, 1, 4});
  auto& fo = ts.make<PlainFloatTensor>({1, 1, 1, 4});
  const float v[] = {-0.5f, 0.0f, 2.0f, NAN};
  std::memcpy(f.raw_data(), v, 16);
  ASSERT_EQ(elementwise_sign<Tensor>(fo, f), 0);
  auto const* r = static_cast<float const*>(fo.raw_data());
  EXPECT_EQ(std::vector<float>(r, r + 4), (std::vector<float>{-1.0f, 0.0f, 1.0f, 0.0f}));
}

// Fills a tensor of layout T, runs the tiled sign and compares each element with one of three
// codes. Those codes come from sign_codes itself, so this checks which code lands where; their
// values are checked by the numbers in the test above.
template <class T>
void sign_case(std::array<uint32_t, 4> e, int32_t z_in, int32_t z_out, float s_out) {
  // The seed depends on height and depth, so the shapes used below get different codes and each
  // run repeats them.
  std::mt19937 rng(e[1] * 31 + e[3]);
  Tensors ts;
  auto& in = ts.make<T>({e[0], e[1], e[2], e[3]}, z_in, 1.0f);
  auto& out = ts.make<T>({e[0], e[1], e[2], e[3]}, z_out, s_out);
  const uint32_t max = sizeof(typename T::element_type) == 1 ? 255 : 65535;
  // Plus and minus lie 1 / s_out codes from the offset: offset 30 and step 0.1 give 40, 30 and 20.
  const auto c = trisk::raw_codes::sign_codes(z_out, 1.0f / s_out, max);
  // A quarter of the elements are set to the input offset. Uniform 16-bit codes would hit it about
  // once in 65536 draws, and the zero branch would go almost untested.
  for (uint32_t n = 0; n < e[0]; ++n)
    for (uint32_t h = 0; h < e[1]; ++h)
      for (uint32_t w = 0; w < e[2]; ++w)
        for (uint32_t d = 0; d < e[3]; ++d)
          at(in, n, h, w, d) = static_cast<typename T::element_type>(rng() % 4 == 0 ? uint32_t(z_in) : rng() % (max + 1));
  ASSERT_EQ(element_wise_sign_tiling(out, in), 0);
  // at() finds an element by its coordinates in whichever layout T has, so flat and crouton
  // tensors share this loop.
  for (uint32_t n = 0; n < e[0]; ++n)
    for (uint32_t h = 0; h < e[1]; ++h)
      for (uint32_t w = 0; w < e[2]; ++w)
        for (uint32_t d = 0; d < e[3]; ++d) {
          const uint32_t x = at(in, n, h, w, d);
          ASSERT_EQ(uint32_t(at(out, n, h, w, d)), x > uint32_t(z_in) ? c.plus : x < uint32_t(z_in) ? c.minus : c.zero);
        }
}

TEST(Sign, TilesOfEveryLayoutAgainstTheCodes) {
  // The first shape is small and uneven, the second has two batches and uneven extents, and the
  // third has a height and depth that are multiples of 8 and 32.
  for (std::array<uint32_t, 4> e : {std::array<uint32_t, 4>{1, 3, 5, 13}, {2, 10, 9, 40}, {1, 16, 3, 64}}) {
    sign_case<QuantUint8Tensor>(e, 100, 30, 0.1f);
    sign_case<QUint8CroutonTensor>(e, 100, 30, 0.1f);
    sign_case<QuantUint16Tensor>(e, 30000, 1000, 0.002f);
    sign_case<QUint16CroutonTensor>(e, 30000, 1000, 0.002f);
  }
}

// Collects the signatures that one source file registered, each with its size_align_code. The map
// puts them in sorted order. The tests below use the keys and take the op flags from flags_of
// instead.
std::map<std::string, uint32_t> registered_flags() {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> r;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "elementwise/elementwise_raw_codes.cpp") continue;
    // The signatures share one character pool, and sig_off is the start of each in it.
    for (uint32_t i = 0; i < rec->n_impls; ++i) r[rec->sigs + rec->impls[i].sig_off] = rec->impls[i].size_align_code;
  }
  return r;
}

// The op flag word of the op a signature makes.
uint32_t flags_of(std::string const& sig, unsigned n_in) {
  // The op is made the way a loaded graph makes it: input tensor records first, then the op record
  // naming them as 1 and 2, then the output's record. The reading below follows the same order.
  zp_test::GraphWriter w;
  for (unsigned i = 0; i < n_in; ++i) w.tensor_record("zX");
  w.op_record(sig.c_str(), 9).typical_op_inputs(n_in == 2 ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{1});
  w.tensor_record("zX");
  // The deserializer is given a pointer into this vector, so the vector must stay alive and
  // unchanged while d is in use.
  const std::vector<uint8_t> bytes = w.bytes();
  trisk::Crate crate;
  trisk::Deserializer d(reinterpret_cast<char const*>(bytes.data()), unsigned(bytes.size()), nullptr);
  // The crate has to be set before the first record is read.
  d.dcrate.crate = &crate;
  // release() gives up the smart pointer without destroying the tensor, because the op record read
  // next refers to it.
  for (unsigned i = 0; i < n_in; ++i) (void)trisk::deserialize_tensor(d).release();
  trisk::op_record_read rec = trisk::deserialize_op_record(d);
  // When no op came out of the record, the all-ones word matches none of the expected flags, so
  // the comparison fails instead of a null pointer being followed.
  const uint32_t f = rec.op ? rec.op->op_flags(nullptr) : 0xFFFFFFFFu;
  // The op goes before the crate is cleared, and its flags were copied into f before that.
  rec.op.reset();
  crate.clear(nullptr);
  return f;
}

TEST(RawCodeSignatures, TheRegisteredSignaturesAndTheirOpClassFlags) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& [sig, code] : registered_flags()) got.insert(sig);
  std::set<std::string> want;
  // Eight tags with two operations, four 8-bit tags with two more and the any-type sign make 25
  // signatures. Comparing whole sets catches an extra registration as well as a missing one.
  for (std::string t : {"fB", "FB", "cB", "CB", "fH", "FH", "cH", "CH"}) {
    want.insert("NullRequant_negative_b@" + t + "*2");
    want.insert("ElementWiseSign@" + t + "*2");
  }
  for (std::string t : {"fB", "FB", "cB", "CB"}) {
    want.insert("Minimum_u8_simple@" + t + "*3");
    want.insert("Maximum_u8_simple@" + t + "*3");
  }
  want.insert("ElementWiseSign@t*2");
  EXPECT_EQ(got, want);
  // The op class flags, as the op objects made from the signatures carry them.
  for (auto const& [sig, code] : registered_flags()) {
    // The minimum and maximum are the operations here with two inputs, and "simple" in the name
    // marks them. The input count must be right for the op record to be built.
    const bool two = sig.find("simple") != std::string::npos;
    // Three cases: the two-input operations carry 0x400004, the any-type sign carries 0, and the
    // other typed rows carry 0x4.
    const uint32_t want = two ? 0x400004u : sig == "ElementWiseSign@t*2" ? 0u : 0x4u;
    EXPECT_EQ(flags_of(sig, two ? 2 : 1), want) << sig;
  }
}

TEST(RawCodeGraphs, EveryRowFromItsSignatureThroughTheInterface) {
  OpRunner runner;
  for (auto const& [sig, code] : registered_flags()) {
    const std::string op = sig.substr(0, sig.find('@'));
    std::string tag = sig.substr(sig.find('@') + 1, 2);
    if (tag == "t*") tag = "fB";
    // Width 9 and depth 35 each run just past a multiple of 8 and of 32, so crouton rows end in
    // partly used blocks.
    const std::vector<uint32_t> dims = {1, 3, 9, 35};
    const OpTensor a = tensor_of(tag, dims, 5, 100, 1.0f), b = tensor_of(tag, dims, 6, 100, 1.0f);
    // Offset 100 and step 1 on both sides put the sign results at 99, 100 and 101.
    OpTensor out = out_of(tag, dims, 100, 1.0f);
    std::vector<OpTensor> ins = {a};
    // The second operand goes in for the minimum and maximum alone. The other operations take one
    // input, and for them y below is read but not used.
    if (op.find("simple") != std::string::npos) ins.push_back(b);
    auto r = runner.run(sig, ins, out);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    const unsigned eb = element_bytes(tag);
    // The elements are compared in plain order whatever the tag, so one expectation serves flat
    // and crouton rows.
    for (uint32_t i = 0; i < a.count(); ++i) {
      uint32_t x = 0, y = 0, g = 0;
      std::memcpy(&x, &a.elements[eb * i], eb);
      std::memcpy(&y, &b.elements[eb * i], eb);
      std::memcpy(&g, &r.elements[eb * i], eb);
      const uint32_t top = eb == 1 ? 255 : 65535;
      uint32_t want = op == "NullRequant_negative_b" ? top - x
                      : op == "Minimum_u8_simple"    ? std::min(x, y)
                      : op == "Maximum_u8_simple"    ? std::max(x, y)
                                                     : (x > 100 ? 101u : x < 100 ? 99u : 100u);
      ASSERT_EQ(g, want) << sig << " " << i;
    }
  }
}

}  // namespace
}  // namespace elementwise_raw_codes_test
}  // namespace ops_int_test
