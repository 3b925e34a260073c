// The 8-bit table lookups and the table merge: the slot order end to end (a
// table from the builder looked up by every form gives f of each code), the
// flat counts and canaries, the crouton vector path against its tile
// fallback and the reference for the origin cases, unequal dims, short
// tables, merge identities, and every signature through the interface.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/tablegen_lut.h"
#include "ops/unary/tablegen.h"
#include "tests/ops/common/op_flags.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace tablegen_test {
namespace {

// The slot of code v, written out bit by bit: bit 7 stays, bits 0-5 up one,
// bit 6 to bit 0.
unsigned slot(unsigned v) {
  unsigned p = v & 0x80;
  for (unsigned b = 0; b < 6; ++b)
    if (v & (1u << b)) p |= 1u << (b + 1);
  if (v & 0x40) p |= 1;
  return p;
}

TEST(TableSlotOrder, TheExamplesAndTheSegments) {
  const std::pair<unsigned, unsigned> ex[] = {{0, 0},     {1, 2},     {63, 126},  {64, 1},  {65, 3},
                                              {127, 127}, {128, 128}, {192, 129}, {255, 255}};
  for (auto [v, p] : ex) {
    EXPECT_EQ(slot(v), p) << v;
    EXPECT_EQ(trisk::lut_index(v), p) << v;
  }
  // Segment g = (v >> 5) & 3, entry j = v & 31 of each half at 64 (g & 1) + 2 j + (g >> 1).
  for (unsigned v = 0; v < 256; ++v) {
    const unsigned g = (v >> 5) & 3, j = v & 31;
    EXPECT_EQ(trisk::lut_index(v), (v & 0x80) + 64 * (g & 1) + 2 * j + (g >> 1)) << v;
  }
}

// A slot-order table of the given plain map.
std::vector<uint8_t> slotted(std::array<uint8_t, 256> const& plain) {
  std::vector<uint8_t> t(256);
  for (unsigned v = 0; v < 256; ++v) t[slot(v)] = plain[v];
  return t;
}

std::array<uint8_t, 256> identity() {
  std::array<uint8_t, 256> a;
  for (unsigned v = 0; v < 256; ++v) a[v] = static_cast<uint8_t>(v);
  return a;
}

std::array<uint8_t, 256> random_map(uint32_t seed) {
  std::array<uint8_t, 256> a;
  std::mt19937 rng(seed);
  for (auto& x : a) x = static_cast<uint8_t>(rng());
  return a;
}

// The builder's table for f(x) = x^2 / 8 - 3 over input step 0.125, offset
// 100, output step 0.25 and offset 20, and the same map computed here.
float fsq(float x) { return x * x / 8.0f - 3.0f; }
std::array<uint8_t, 256> expected_sq() {
  std::array<uint8_t, 256> a;
  for (unsigned v = 0; v < 256; ++v) {
    const float x = 0.125f * (float(v) - 100.0f);
    const float q = std::fma(fsq(x), 4.0f, 20.0f);
    const float r = std::nearbyint(q);
    a[v] = static_cast<uint8_t>(std::isnan(r) ? 0 : r < 0 ? 0 : r > 255 ? 255 : r);
  }
  return a;
}

QuantUint8Tensor& built_table(Tensors& ts) {
  auto& step = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& off = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  at(step, 0, 0, 0, 0) = 0.125f;
  at(off, 0, 0, 0, 0) = 100.0f;
  auto& t = ts.make<QuantUint8Tensor>({1, 1, 1, 256}, 20, 0.25f);
  trisk::tablegen_build_u8_lut(t, step, off, fsq);
  return t;
}

QuantUint8Tensor& table_of(Tensors& ts, std::vector<uint8_t> const& bytes) {
  auto& t = ts.make<QuantUint8Tensor>({1, 1, 1, uint32_t(bytes.size())});
  std::memcpy(t.raw_data(), bytes.data(), bytes.size());
  return t;
}

// The builder, entry by entry: x = s (v - o) with the difference rounded to
// float first, fn called for v = 0..255 in order, then fma(y, inverse step,
// zero offset) rounded once, to nearest with ties to even, and clamped. The
// y values are picked where rounding the product before the sum would give
// another code; the model rounds the exact double sum once.
TEST(TableBuilder, EachEntryRoundsTheFusedSumOnceAndTheDifferenceFirst) {
  Tensors ts;
  auto& step = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& off = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  const float s = 0.7f, o = 2.3f;
  at(step, 0, 0, 0, 0) = s;
  at(off, 0, 0, 0, 0) = o;
  auto& t = ts.make<QuantUint8Tensor>({1, 1, 1, 256}, -200, 0.3f);
  const double is = t.interface_scale_recip(), zo = t.interface_offset();
  ASSERT_EQ(zo, -200.0);

  auto code = [](double q) {
    const double r = std::nearbyint(q);
    return static_cast<uint8_t>(std::isnan(r) ? 0 : r < 0 ? 0 : r > 255 ? 255 : r);
  };
  auto fused = [&](float y) { return code(static_cast<float>(double{y} * is + zo)); };
  auto two_step = [&](float y) { return code(static_cast<double>(static_cast<float>(double{y} * is)) + zo); };
  std::array<float, 256> ys;
  unsigned found = 0;
  for (float y = 90.0f; found < 32 && y < 130.0f; y = std::nextafter(y, 200.0f))
    if (fused(y) != two_step(y)) ys[found++] = y;
  ASSERT_EQ(found, 32u);
  for (unsigned v = 32; v < 256; ++v) ys[v] = 55.0f + 0.37f * static_cast<float>(v);
  ys[250] = std::numeric_limits<float>::quiet_NaN();
  ys[251] = -1e30f;
  ys[252] = 1e30f;

  std::vector<float> xs;
  trisk::tablegen_build_u8_lut(t, step, off, [&](float x) {
    const float y = ys[xs.size() % 256];
    xs.push_back(x);
    return y;
  });
  ASSERT_EQ(xs.size(), 256u);
  auto const* b = static_cast<uint8_t const*>(t.raw_data());
  for (unsigned v = 0; v < 256; ++v) {
    const float diff = static_cast<float>(double(v) - double{o});
    EXPECT_EQ(xs[v], static_cast<float>(double{diff} * double{s})) << v;
    EXPECT_EQ(b[slot(v)], fused(ys[v])) << v << " y " << ys[v];
  }
  EXPECT_EQ(b[slot(250)], 0);
  EXPECT_EQ(b[slot(251)], 0);
  EXPECT_EQ(b[slot(252)], 255);
}

TEST(TableLookupFlat, ABuiltTableGivesFOfEachCodeForEveryCount) {
  const auto want = expected_sq();
  // The map is not its own slot order: a lookup that ignored it would differ.
  ASSERT_NE(slotted(want), std::vector<uint8_t>(want.begin(), want.end()));
  for (uint32_t n : {1u, 127u, 128u, 129u, 256u, 1000u}) {
    Tensors ts;
    auto& table = built_table(ts);
    auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, n});
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, n});
    auto* s = static_cast<uint8_t*>(in.raw_data());
    for (uint32_t i = 0; i < n; ++i) s[i] = static_cast<uint8_t>(i * 37 + 11);
    ASSERT_EQ(table_lookup_impl_sarn(out, in, table), 0);
    auto const* o = static_cast<uint8_t const*>(out.raw_data());
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(o[i], want[s[i]]) << n << " " << i;
    for (unsigned k = 0; k < 64; ++k) ASSERT_EQ(after_storage(out)[k], kCanary) << n;
    // The reference gives the same bytes.
    auto& ref = ts.make<QuantUint8Tensor>({1, 1, 1, n});
    ASSERT_EQ(table_lookup_impl(ref, in, table), 0);
    EXPECT_EQ(std::memcmp(ref.raw_data(), out.raw_data(), n), 0) << n;
  }
}

TEST(TableLookupFlat, TheIdentityLeavesEveryCode) {
  Tensors ts;
  auto& table = table_of(ts, slotted(identity()));
  auto& in = ts.make<QuantUint8Tensor>({1, 2, 3, 50});
  auto& out = ts.make<QuantUint8Tensor>({1, 2, 3, 50});
  std::mt19937 rng(3);
  auto* s = static_cast<uint8_t*>(in.raw_data());
  for (unsigned i = 0; i < 300; ++i) s[i] = static_cast<uint8_t>(rng());
  ASSERT_EQ(table_lookup_impl_sarn(out, in, table), 0);
  EXPECT_EQ(std::memcmp(out.raw_data(), in.raw_data(), 300), 0);
}

// Crouton cases: dims, input and output leading pads.
struct OriginCase {
  std::array<uint32_t, 4> dims;
  std::array<uint8_t, 4> pad_in, pad_out;
  bool vector_path;
};

TEST(TableLookupCrouton, VectorPathTileFallbackAndReferenceAgreeForTheOriginCases) {
  const OriginCase cases[] = {
      {{2, 16, 16, 64}, {0, 0, 0, 0}, {0, 0, 0, 0}, true},   // vector path, whole blocks
      {{1, 11, 13, 40}, {0, 0, 2, 0}, {0, 0, 2, 0}, true},   // equal width origins, partial blocks
      {{1, 13, 9, 32}, {0, 0, 0, 0}, {0, 3, 0, 0}, false},   // output height origin 3
      {{1, 13, 16, 32}, {0, 0, 2, 0}, {0, 0, 0, 0}, false},  // width origins 2 and 0
      {{1, 10, 6, 32}, {0, 5, 2, 0}, {0, 0, 2, 0}, false},   // input height origin 5: through the tiles
      {{1, 13, 8, 32}, {0, 3, 0, 0}, {0, 0, 0, 0}, false},   // height 13: tiles of 8 and 5 rows
  };
  const auto map = random_map(21);
  for (auto const& c : cases) {
    PaddedCroutons pc;
    Tensors ts;
    auto& table = table_of(ts, slotted(map));
    auto& in = pc.make<QUint8CroutonTensor>(c.dims, c.pad_in);
    auto& out = pc.make<QUint8CroutonTensor>(c.dims, c.pad_out);
    auto& ref = pc.make<QUint8CroutonTensor>(c.dims, c.pad_out);
    ASSERT_EQ(table_lookup_impl_sarn(out, in, table), 0);
    ASSERT_EQ(table_lookup_impl(ref, in, table), 0);
    for (unsigned b = 0; b < c.dims[0]; ++b)
      for (unsigned h = 0; h < c.dims[1]; ++h)
        for (unsigned w = 0; w < c.dims[2]; ++w)
          for (unsigned d = 0; d < c.dims[3]; ++d) {
            const uint8_t want = map[at(in, b, h, w, d)];
            ASSERT_EQ(at(out, b, h, w, d), want) << int(c.pad_in[1]) << " " << h << " " << w << " " << d;
            ASSERT_EQ(at(ref, b, h, w, d), want);
          }
    // The tile fallback by itself gives the same elements.
    auto& tiled = pc.make<QUint8CroutonTensor>(c.dims, c.pad_out);
    ASSERT_EQ(table_lookup_tile_impl(tiled, in, table), 0);
    for (unsigned h = 0; h < c.dims[1]; ++h)
      for (unsigned w = 0; w < c.dims[2]; ++w)
        for (unsigned d = 0; d < c.dims[3]; ++d) ASSERT_EQ(at(tiled, 0, h, w, d), at(out, 0, h, w, d));
  }
}


// Croutons whose depth starts inside a 32-channel chunk (or a whole chunk
// in): each element looks up its own input element, through the tile walk
// and through the vector path's entry; an output starting inside a chunk
// keeps, through the tiles, every byte that is not one of its elements.
TEST(TableLookupCrouton, DepthPadsInsideAChunkLookUpTheirOwnElements) {
  struct Case {
    std::array<uint32_t, 4> dims;
    std::array<uint8_t, 4> pad_in, pad_out;
  } cases[] = {
      {{1, 3, 5, 40}, {0, 1, 2, 5}, {0, 0, 1, 9}},    // both inside a chunk, two chunks of depth
      {{1, 9, 6, 20}, {0, 0, 0, 0}, {0, 2, 0, 17}},   // the output only, 9 rows: tiles of 8 and 1
      {{2, 4, 11, 33}, {0, 3, 1, 30}, {0, 0, 0, 0}},  // the input only
      {{1, 2, 2, 7}, {0, 0, 0, 32}, {0, 0, 0, 64}},   // whole-chunk pads
      {{1, 8, 8, 40}, {0, 0, 0, 5}, {0, 0, 0, 5}},    // equal pads, the vector path's origins
  };
  const auto map = random_map(33);
  for (auto const& c : cases)
    for (int form = 0; form < 2; ++form) {
      SCOPED_TRACE(::testing::Message() << "depth " << c.dims[3] << " pads " << int(c.pad_in[3]) << "/"
                                        << int(c.pad_out[3]) << (form == 0 ? " tiles" : " vector entry"));
      PaddedCroutons pc;
      Tensors ts;
      auto& table = table_of(ts, slotted(map));
      auto& in = pc.make<QUint8CroutonTensor>(c.dims, c.pad_in);
      auto& out = pc.make<QUint8CroutonTensor>(c.dims, c.pad_out);
      const std::vector<uint8_t> before = PaddedCroutons::blocks_of(out);
      const std::vector<bool> own = PaddedCroutons::element_bytes(out, c.dims);
      ASSERT_EQ(form == 0 ? table_lookup_tile_impl(out, in, table) : table_lookup_impl_sarn(out, in, table), 0);
      for (unsigned b = 0; b < c.dims[0]; ++b)
        for (unsigned h = 0; h < c.dims[1]; ++h)
          for (unsigned w = 0; w < c.dims[2]; ++w)
            for (unsigned d = 0; d < c.dims[3]; ++d)
              ASSERT_EQ(at(out, b, h, w, d), map[at(in, b, h, w, d)]) << b << "," << h << "," << w << "," << d;
      if (form != 0 || c.pad_out[3] % 32 == 0) continue;
      const std::vector<uint8_t> after = PaddedCroutons::blocks_of(out);
      for (size_t i = 0; i < after.size(); ++i)
        if (!own[i]) {
          ASSERT_EQ(after[i], before[i]) << "byte " << i << " of the output's blocks";
        }
    }
}

TEST(TableLookupCrouton, ABuiltTableThroughTheVectorPath) {
  const auto want = expected_sq();
  Tensors ts;
  auto& table = built_table(ts);
  auto& in = ts.make<QUint8CroutonTensor>({1, 8, 16, 256});
  auto& out = ts.make<QUint8CroutonTensor>({1, 8, 16, 256});
  // Every code in every block, padding lanes included.
  for (unsigned i = 0; i < in.blocktab_len(); ++i) {
    auto* blk = static_cast<uint8_t*>(*in.blocktab_at(i));
    for (unsigned k = 0; k < 2048; ++k) blk[k] = static_cast<uint8_t>(k + i);
  }
  ASSERT_EQ(table_lookup_impl_sarn(out, in, table), 0);
  for (unsigned i = 0; i < in.blocktab_len(); ++i) {
    auto const* s = static_cast<uint8_t const*>(*in.blocktab_at(i));
    auto const* o = static_cast<uint8_t const*>(*out.blocktab_at(i));
    for (unsigned k = 0; k < 2048; ++k) ASSERT_EQ(o[k], want[s[k]]) << i << " " << k;
  }
}

TEST(TableLookupCrouton, UnequalDimsAreRefusedAndBatchZeroWritesNothing) {
  zp_test::LogCapture quiet(0);
  Tensors ts;
  auto& table = table_of(ts, slotted(identity()));
  const std::array<std::array<uint32_t, 4>, 4> other = {
      {{2, 8, 8, 32}, {1, 16, 8, 32}, {1, 8, 16, 32}, {1, 8, 8, 64}}};
  for (auto const& o : other) {
    auto& in = ts.make<QUint8CroutonTensor>({1, 8, 8, 32});
    auto& out = ts.make<QUint8CroutonTensor>({o[0], o[1], o[2], o[3]});
    EXPECT_EQ(table_lookup_impl_sarn(out, in, table), 255);
    EXPECT_TRUE(blocks_untouched(out));
  }
  auto& in0 = ts.make<QUint8CroutonTensor>({0, 8, 8, 32});
  auto& out0 = ts.make<QUint8CroutonTensor>({0, 8, 8, 32});
  EXPECT_EQ(table_lookup_impl_sarn(out0, in0, table), 0);
  EXPECT_TRUE(blocks_untouched(out0));
}

TEST(TableLookupCrouton, TheErrorAndWarningLines) {
  Tensors ts;
  PaddedCroutons pc;
  auto& table = table_of(ts, slotted(identity()));
  {
    zp_test::LogCapture log(0);
    auto& in = ts.make<QUint8CroutonTensor>({1, 8, 8, 32});
    auto& out = ts.make<QUint8CroutonTensor>({1, 8, 8, 64});
    EXPECT_EQ(table_lookup_impl_sarn(out, in, table), 255);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].level, 0);
    EXPECT_EQ(log.messages()[0].text, "tablegen.cpp:168::ERROR:Oops: bad dims for table lookup\n");
  }
  auto& in = pc.make<QUint8CroutonTensor>({1, 8, 8, 32}, {0, 0, 2, 0});
  auto& out = pc.make<QUint8CroutonTensor>({1, 8, 8, 32});
  {
    // At level 0 the fallback runs without the warning.
    zp_test::LogCapture log(0);
    EXPECT_EQ(table_lookup_impl_sarn(out, in, table), 0);
    EXPECT_TRUE(log.messages().empty());
  }
  zp_test::LogCapture log(1);
  EXPECT_EQ(table_lookup_impl_sarn(out, in, table), 0);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].level, 1);
  EXPECT_EQ(log.messages()[0].text,
            "tablegen.cpp:177:WARNING:Oops: bad origin in tablelookup, bailing to tile impl...\n");
  for (unsigned h = 0; h < 8; ++h)
    for (unsigned w = 0; w < 8; ++w)
      for (unsigned d = 0; d < 32; ++d) ASSERT_EQ(at(out, 0, h, w, d), at(in, 0, h, w, d));
}

TEST(TableLookup, ATableShorterThan256BytesIsRefusedByEveryForm) {
  zp_test::LogCapture log(0);
  Tensors ts;
  auto& table = table_of(ts, std::vector<uint8_t>(255, 7));
  auto& fin = ts.make<QuantUint8Tensor>({1, 1, 1, 64});
  auto& fout = ts.make<QuantUint8Tensor>({1, 1, 1, 64});
  auto& cin = ts.make<QUint8CroutonTensor>({1, 8, 8, 32});
  auto& cout = ts.make<QUint8CroutonTensor>({1, 8, 8, 32});
  EXPECT_EQ(table_lookup_impl_sarn(fout, fin, table), 255);
  EXPECT_EQ(table_lookup_impl(fout, fin, table), 255);
  EXPECT_TRUE(untouched(fout));
  EXPECT_EQ(table_lookup_impl_sarn(cout, cin, table), 255);
  EXPECT_EQ(table_lookup_tile_impl(cout, cin, table), 255);
  EXPECT_EQ(table_lookup_impl(cout, cin, table), 255);
  EXPECT_TRUE(blocks_untouched(cout));
  auto& good = table_of(ts, slotted(identity()));
  auto& merged = ts.make<QuantUint8Tensor>({1, 1, 1, 256});
  EXPECT_EQ(merge_table_impl(merged, table, good), 255);
  EXPECT_EQ(merge_table_impl(merged, good, table), 255);
  EXPECT_TRUE(untouched(merged));
  ASSERT_EQ(log.messages().size(), 7u);
  for (auto const& m : log.messages())
    EXPECT_EQ(m.text, "tablegen.cpp:0::ERROR:table lookup: the table holds 255 bytes, not 256\n");
}

TEST(MergeTableGen, ComposesInOrderAndKeepsTheIdentities) {
  const auto a = random_map(5), b = random_map(6);
  std::array<uint8_t, 256> ab;
  for (unsigned v = 0; v < 256; ++v) ab[v] = b[a[v]];
  const std::tuple<std::array<uint8_t, 256>, std::array<uint8_t, 256>, std::array<uint8_t, 256>> cases[] = {
      {a, identity(), a}, {identity(), b, b}, {a, b, ab}};
  for (auto const& [first, second, want] : cases) {
    Tensors ts;
    auto& out = ts.make<QuantUint8Tensor>({1, 1, 1, 256});
    ASSERT_EQ(merge_table_impl(out, table_of(ts, slotted(first)), table_of(ts, slotted(second))), 0);
    auto const* o = static_cast<uint8_t const*>(out.raw_data());
    EXPECT_EQ(std::vector<uint8_t>(o, o + 256), slotted(want));
  }
}

TEST(TableLookupSignatures, TheRegisteredSignaturesPackagesAndOpFlags) {
  using Row = RegisteredRow;
  const std::set<Row> got = registered_rows({"unary/tablegen.cpp"});
  const std::set<Row> want = {{"q::TableLookup", "TableLookup@fB*3", "core", 0x52},
                              {"q::TableLookup", "TableLookup@FB*2.fB", "core", 0x52},
                              {"q::TableLookup", "TableLookup_aligned@cB*2.fB", "core", 0x52},
                              {"q::TableLookup", "TableLookup_aligned@CB*2.fB", "core", 0x52},
                              {"q::Merge_TableGen", "Merge_TableGen@fB*3", "core", 0x52},
                              {"q::TableLookup", "TableLookup_ref@fB*3", "core", 0x52},
                              {"q::TableLookup", "TableLookup_ref@cB*2.fB", "core", 0x52}};
  EXPECT_EQ(got, want);
  for (auto const& r : want) EXPECT_EQ(op_flags_of(std::get<1>(r), 2), 0x4u) << std::get<1>(r);
}

OpTensor table_operand(std::vector<uint8_t> bytes) {
  OpTensor t = tensor("fB", {1, 1, 1, 256}, std::move(bytes));
  t.constant = true;
  return t;
}

TEST(TableLookupGraphs, EverySignatureFromItsSignatureThroughTheInterface) {
  OpRunner runner;
  const auto map = random_map(9);
  for (std::string sig : {"TableLookup@fB*3", "TableLookup@FB*2.fB", "TableLookup_aligned@cB*2.fB",
                          "TableLookup_aligned@CB*2.fB", "TableLookup_ref@fB*3", "TableLookup_ref@cB*2.fB"}) {
    const std::string tag = sig.substr(sig.find('@') + 1, 2);
    for (auto const& dims : std::vector<std::vector<uint32_t>>{{1, 3, 5, 70}, {2, 9, 10, 33}}) {
      OpTensor in = tensor_of(tag, dims, 4);
      auto r = runner.run(sig, {in, table_operand(slotted(map))}, like(in));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      ASSERT_EQ(r.elements.size(), in.elements.size()) << sig;
      for (uint32_t k = 0; k < in.count(); ++k) ASSERT_EQ(r.elements[k], map[in.elements[k]]) << sig << " " << k;
    }
  }
  const auto a = random_map(10), b = random_map(11);
  OpTensor first = tensor("fB", {1, 1, 1, 256}, slotted(a));
  auto r = runner.run("Merge_TableGen@fB*3", {first, table_operand(slotted(b))}, like(first));
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  std::array<uint8_t, 256> ab;
  for (unsigned v = 0; v < 256; ++v) ab[v] = b[a[v]];
  EXPECT_EQ(r.elements, slotted(ab));
}

}  // namespace
}  // namespace tablegen_test
}  // namespace ops_int_test
