// The vector-quantization encoders against independent models: codebooks of
// every group from a per-group set, indices by lookup, the codebook shuffle,
// and the 4-into-3 packing checked by unpacking it again; the refusals, and
// every signature through the exported interface.
#include "ops/conv_prep/conv_special_encodings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace vq_test {
namespace conv_special_encodings_test {
namespace {

using ops_int_test::kCanary;

// Byte offset of chunk (i0, o0) in a D x O 1x1 layout.
size_t chunk_offset(bool shuffled, uint32_t D, uint32_t O, uint32_t i0, uint32_t o0) {
  // Chunks are 32x32, 1024 bytes. Packed storage runs through D first, shuffled storage through O
  // first: for 64x96 and chunk (32, 32) the packed offset is 32 * 64 + 1024 = 3072, the shuffled
  // one (1 * 3 + 1) * 1024 = 4096.
  const size_t packed = size_t{o0} * D + 32 * i0, shuf = (size_t{i0 / 32} * (O / 32) + o0 / 32) * 1024;
  return shuffled ? shuf : packed;
}

// Weight bytes together with their group sizes. record() nests the groups in the same order as
// chunk_offset() nests the chunks, and every model below finds its codebook through these two, so
// they have to change together.
struct Weights {
  bool shuffled;
  uint32_t D, O, gd, go;
  std::vector<uint8_t> bytes;  // storage order
  // Rounds up so that a partial last group still gets a record: D = 96 with gd = 64 makes two
  // groups, the second covering 32.
  uint32_t n_dg() const { return (D + gd - 1) / gd; }
  uint32_t n_og() const { return (O + go - 1) / go; }
  // With 2 by 3 groups, group (1, 0) is record 3 when shuffled (0 + 1 * 3) and record 1 when
  // packed (1 + 0 * 2).
  uint32_t record(uint32_t gi, uint32_t gx) const { return shuffled ? gx + gi * n_og() : gi + gx * n_dg(); }
};

// Reads the k-th pair after byte offset `at` with the low byte first: bytes 0x34, 0x12 give
// 0x1234.
uint16_t pair(std::vector<uint8_t> const& b, size_t at, unsigned k) {
  return static_cast<uint16_t>(b[at + 2 * k] | b[at + 2 * k + 1] << 8);
}

// Weights whose group (gi, gx) draws its pairs from `distinct` values.
Weights make_weights(bool shuffled, uint32_t D, uint32_t O, uint32_t gd, uint32_t go, unsigned distinct, uint32_t seed) {
  // The engine is seeded per call, so a failing shape fails again with the same bytes.
  std::mt19937 rng(seed);
  Weights w{shuffled, D, O, gd, go, std::vector<uint8_t>(size_t{D} * O)};
  for (uint32_t i0 = 0; i0 < D; i0 += 32)
    for (uint32_t o0 = 0; o0 < O; o0 += 32) {
      const size_t at = chunk_offset(shuffled, D, O, i0, o0);
      const uint32_t g = w.record(i0 / gd, o0 / go);
      for (unsigned k = 0; k < 512; ++k) {
        // The step of 977 keeps the draws distinct, and 63 * 977 = 61551 still fits 16 bits. The
        // term g * 13 stays below 977 for the shapes used here, so two groups share no value and a
        // lookup in the wrong record cannot pass by luck.
        const uint16_t v = static_cast<uint16_t>((rng() % distinct) * 977 + g * 13);
        w.bytes[at + 2 * k] = static_cast<uint8_t>(v);
        w.bytes[at + 2 * k + 1] = static_cast<uint8_t>(v >> 8);
      }
    }
  return w;
}

std::vector<uint16_t> model_codebook(Weights const& w) {
  // A record is 65 values: 64 entries and then the count. Starting from zero fixes what unused
  // entries must hold.
  std::vector<uint16_t> t(size_t{w.n_dg()} * w.n_og() * 65, 0);
  // The set drops duplicates and sorts ascending as unsigned 16-bit values, which is the entry
  // order the encoder has to produce.
  std::vector<std::set<uint16_t>> sets(w.n_dg() * w.n_og());
  // Groups larger than 32 span several chunks, so chunks of one group add to one set wherever they
  // lie in storage.
  for (uint32_t i0 = 0; i0 < w.D; i0 += 32)
    for (uint32_t o0 = 0; o0 < w.O; o0 += 32)
      for (unsigned k = 0; k < 512; ++k)
        sets[w.record(i0 / w.gd, o0 / w.go)].insert(pair(w.bytes, chunk_offset(w.shuffled, w.D, w.O, i0, o0), k));
  for (size_t r = 0; r < sets.size(); ++r) {
    std::vector<uint16_t> v(sets[r].begin(), sets[r].end());
    // Beyond 64 values the smallest 64 are kept, yet the count below is not capped: 65 distinct
    // pairs give a count of 65, which tells an overfull group from a full one.
    for (size_t k = 0; k < v.size() && k < 64; ++k) t[r * 65 + k] = v[k];
    t[r * 65 + 64] = static_cast<uint16_t>(v.size());
  }
  return t;
}

// The operand set of one encoding run. The tensors come from `ts`, so the pointers are meant to be
// used while this object lives. The index and codebook tensors are left as made, which lets the
// tests look for canary bytes in them.
template <class W>
struct Encoded {
  ops_int_test::Tensors ts;
  W* weights;
  W* index;
  QuantUint16Tensor* codebook;
  Int32Tensor* groups;
  // A cb_values of 0 selects the exact size, 65 values per record; the refusal test passes a
  // smaller size instead.
  explicit Encoded(Weights const& w, uint32_t cb_values = 0) {
    weights = &ts.make<W>({1, 1, w.D, w.O});
    std::memcpy(weights->raw_data(), w.bytes.data(), w.bytes.size());
    index = &ts.make<W>({1, 1, w.D, w.O});
    codebook = &ts.make<QuantUint16Tensor>({1, 1, 1, cb_values ? cb_values : w.n_dg() * w.n_og() * 65});
    groups = &ts.make<Int32Tensor>({1, 1, 1, 2});
    // The groups tensor holds go first and gd second, the reverse of the order in Weights.
    static_cast<int32_t*>(groups->raw_data())[0] = static_cast<int32_t>(w.go);
    static_cast<int32_t*>(groups->raw_data())[1] = static_cast<int32_t>(w.gd);
  }
  std::vector<uint16_t> table() const {
    auto const* p = static_cast<uint16_t const*>(codebook->raw_data());
    return {p, p + codebook->total_storage_elements()};
  }
};

// The 512 indices of a packed chunk, unpacked by where each index's bits go.
std::vector<unsigned> unpack(uint8_t const* p) {
  std::vector<unsigned> I(512);
  // The first 384 indices sit in the low six bits of three 128-byte vectors, 64 on even bytes and
  // then 64 on odd ones. Index 200 is in vector 1, slot 8, odd: byte 128 + 16 + 1 = 145.
  for (unsigned n = 0; n < 384; ++n) I[n] = p[128 * (n / 128) + 2 * (n % 64) + (n / 64) % 2] & 63;
  for (unsigned j = 0; j < 64; ++j)
    for (unsigned h = 0; h < 2; ++h) {
      // The last 128 indices are cut into three 2-bit pieces, kept in the top bits of the same
      // byte position of the three vectors. Index 456 (h = 1, j = 8) comes from bytes 17, 145 and
      // 273; a value of 45 (101101) is stored there as 01, 11, 10.
      unsigned v = 0;
      for (unsigned q = 0; q < 3; ++q) v |= ((p[128 * q + 2 * j + h] >> 6) & 3u) << (2 * q);
      I[384 + 64 * h + j] = v;
    }
  return I;
}

// Runs codebook, quantization and packing in that order, each stage feeding the next, and checks
// each against its model first. It suits weights with at most 64 distinct pairs per group, since
// packing must succeed.
template <class W>
void expect_encoding(Weights const& w) {
  SCOPED_TRACE(::testing::Message() << (w.shuffled ? "shuffled " : "packed ") << w.D << "x" << w.O << " groups "
                                    << w.gd << "," << w.go);
  Encoded<W> r(w);
  ASSERT_EQ(gen_codebook_ref(*r.codebook, *r.weights, *r.groups), 0);
  const auto cb = model_codebook(w);
  // The whole table is compared, so the encoder must also write the zeros of unused entries.
  EXPECT_EQ(r.table(), cb);
  ASSERT_EQ(vector_quantize_ref(*r.index, *r.weights, *r.codebook, *r.groups), 0);
  auto const* idx = static_cast<uint8_t const*>(r.index->raw_data());
  for (uint32_t i0 = 0; i0 < w.D; i0 += 32)
    for (uint32_t o0 = 0; o0 < w.O; o0 += 32) {
      const size_t at = chunk_offset(w.shuffled, w.D, w.O, i0, o0);
      uint16_t const* rec = cb.data() + size_t{w.record(i0 / w.gd, o0 / w.go)} * 65;
      for (unsigned k = 0; k < 512; ++k) {
        const uint16_t x = pair(w.bytes, at, k);
        // The search stops before the count, and a missing pair would give 64. A zero pair sorts
        // to entry 0, so the zero padding is never matched ahead of it.
        const unsigned want = static_cast<unsigned>(std::find(rec, rec + 64, x) - rec);
        ASSERT_EQ(idx[at + 2 * k], want);
        // An index takes the place of a 16-bit pair, so its high byte has to be written as 0.
        ASSERT_EQ(idx[at + 2 * k + 1], 0);
      }
    }
  // The bytes behind the tensor must keep their canary, which exposes a vector store running past
  // the end.
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(idx[w.bytes.size() + i], kCanary);
  // Packed indices unpack to the stream's.
  ops_int_test::Tensors ts;
  auto& packed = ts.make<W>({1, 1, w.D, w.O});
  ASSERT_EQ(compress_vector_quant_vals_ref(packed, *r.index), 0);
  auto const* p = static_cast<uint8_t const*>(packed.raw_data());
  // Each 1024-byte chunk has 512 indices of six bits, 3072 bits or 384 bytes. Packing follows
  // storage order, so no layout offset is needed here.
  const size_t chunks = w.bytes.size() / 1024;
  for (size_t c = 0; c < chunks; ++c) {
    const auto I = unpack(p + 384 * c);
    for (unsigned n = 0; n < 512; ++n) ASSERT_EQ(I[n], idx[1024 * c + 2 * n]) << c << " " << n;
  }
  // The output tensor is as large as the input, but writing has to stop after the packed bytes.
  ASSERT_EQ(p[384 * chunks], kCanary);
}

TEST(VectorQuantEncoding, CodebooksIndicesAndPackingOverGroupShapes) {
  struct G {
    uint32_t D, O, gd, go;
    unsigned distinct;
  };
  // The shapes cover a single chunk, one record per chunk, records of two and four chunks, and a D
  // of 96 that leaves a partial group of 32.
  for (G g : {G{32, 32, 32, 32, 64}, G{64, 96, 32, 32, 40}, G{128, 64, 64, 32, 64}, G{96, 64, 64, 64, 20},
              G{64, 64, 64, 64, 7}}) {
    expect_encoding<PkSWeightsTensor>(make_weights(false, g.D, g.O, g.gd, g.go, g.distinct, g.D + g.O));
    expect_encoding<ShflSWeightsTensor>(make_weights(true, g.D, g.O, g.gd, g.go, g.distinct, g.D * g.O));
  }
}

TEST(VectorQuantEncoding, ZeroGroupsFullCodebooksAndTheShuffle) {
  // All zero: entry 0, count 1, every index and packed byte 0.
  Weights z{false, 32, 32, 32, 32, std::vector<uint8_t>(1024, 0)};
  Encoded<PkSWeightsTensor> r(z);
  ASSERT_EQ(gen_codebook_ref(*r.codebook, *r.weights, *r.groups), 0);
  EXPECT_EQ(r.table()[0], 0);
  // The padding is also 0 here, so only the count shows that a single entry is in use.
  EXPECT_EQ(r.table()[64], 1);
  ASSERT_EQ(vector_quantize_ref(*r.index, *r.weights, *r.codebook, *r.groups), 0);
  ops_int_test::Tensors ts;
  auto& packed = ts.make<PkSWeightsTensor>({1, 1, 32, 32});
  ASSERT_EQ(compress_vector_quant_vals_ref(packed, *r.index), 0);
  for (unsigned i = 0; i < 384; ++i) ASSERT_EQ(static_cast<uint8_t const*>(packed.raw_data())[i], 0);

  // 64 distinct pairs: lossless; 65: the largest pair gets 64 and compression refuses.
  for (unsigned distinct : {64u, 65u}) {
    Weights w{true, 32, 32, 32, 32, std::vector<uint8_t>(1024)};
    for (unsigned k = 0; k < 512; ++k) {
      // Values rise with k % distinct, so with 65 of them pair 64 holds 6400, the largest, and
      // falls outside the 64 kept entries.
      const uint16_t v = static_cast<uint16_t>(100 * (k % distinct));
      w.bytes[2 * k] = static_cast<uint8_t>(v);
      w.bytes[2 * k + 1] = static_cast<uint8_t>(v >> 8);
    }
    Encoded<ShflSWeightsTensor> q(w);
    ASSERT_EQ(gen_codebook_ref(*q.codebook, *q.weights, *q.groups), 0);
    EXPECT_EQ(q.table()[64], distinct);
    ASSERT_EQ(vector_quantize_ref(*q.index, *q.weights, *q.codebook, *q.groups), 0);
    auto const* idx = static_cast<uint8_t const*>(q.index->raw_data());
    EXPECT_EQ(idx[2 * 63], 63);
    // With 64 distinct values pair 64 wraps round to value 0 and so to index 0.
    EXPECT_EQ(idx[2 * 64], distinct == 64 ? 0 : 64);
    zp_test::LogCapture log(0);
    ops_int_test::Tensors t2;
    auto& out = t2.make<ShflSWeightsTensor>({1, 1, 32, 32});
    EXPECT_EQ(compress_vector_quant_vals_ref(out, *q.index), distinct == 64 ? 0 : 255);
    if (distinct == 65) {
      // The refusal has to come before any store: the whole output and the 256 bytes behind it
      // stay untouched.
      for (unsigned i = 0; i < 1024 + 256; ++i) ASSERT_EQ(static_cast<uint8_t const*>(out.raw_data())[i], kCanary);
      EXPECT_TRUE(log.contains(":ERROR:chunk 0 holds index 64, which six bits cannot carry\n"));
    }
  }

  // shuffle_codebook on entries 0..63: 0, 32, 1, 33, ... 31, 63, per group.
  ops_int_test::Tensors t3;
  auto& in = t3.make<QuantUint16Tensor>({1, 1, 2, 65});
  auto& out = t3.make<QuantUint16Tensor>({1, 1, 2, 64});
  auto* s = static_cast<uint16_t*>(in.raw_data());
  // Slot 64 of each record gets 100 * g + 64, standing for the count, which must not reach the
  // output.
  for (unsigned g = 0; g < 2; ++g)
    for (unsigned k = 0; k < 65; ++k) s[g * 65 + k] = static_cast<uint16_t>(100 * g + k);
  ASSERT_EQ(shuffle_codebook_ref(out, in), 0);
  auto const* o = static_cast<uint16_t const*>(out.raw_data());
  for (unsigned g = 0; g < 2; ++g)
    for (unsigned k = 0; k < 32; ++k) {
      EXPECT_EQ(o[g * 64 + 2 * k], 100 * g + k);
      EXPECT_EQ(o[g * 64 + 2 * k + 1], 100 * g + 32 + k);
    }
  // Two groups of 64 values take 256 bytes, so this is the first byte past the output.
  EXPECT_EQ(static_cast<uint8_t const*>(out.raw_data())[256], kCanary);
}

TEST(VectorQuantEncoding, UnusableShapesAreRefused) {
  zp_test::LogCapture log(0);
  const Weights w = make_weights(false, 64, 64, 32, 32, 10, 1);
  struct Bad {
    int32_t go, gd;
    uint32_t cb_values;
  };
  // A cb_values of 0 keeps the exact size. The last case is one value short of the 260 that four
  // groups need.
  for (Bad b : {Bad{0, 32, 0}, Bad{32, 0, 0}, Bad{48, 32, 0}, Bad{32, 32, 4 * 65 - 1}}) {
    Encoded<PkSWeightsTensor> r(w, b.cb_values);
    // The bad sizes are written after construction, because Encoded divides by the sizes in `w` to
    // size the codebook.
    static_cast<int32_t*>(r.groups->raw_data())[0] = b.go;
    static_cast<int32_t*>(r.groups->raw_data())[1] = b.gd;
    EXPECT_EQ(gen_codebook_ref(*r.codebook, *r.weights, *r.groups), 255);
    EXPECT_EQ(vector_quantize_ref(*r.index, *r.weights, *r.codebook, *r.groups), 255);
    for (unsigned i = 0; i < r.codebook->total_storage_bytes(); ++i)
      ASSERT_EQ(static_cast<uint8_t const*>(r.codebook->raw_data())[i], kCanary);
    for (unsigned i = 0; i < 4096; ++i) ASSERT_EQ(static_cast<uint8_t const*>(r.index->raw_data())[i], kCanary);
  }
  EXPECT_TRUE(log.contains(":ERROR:group sizes 32, 0 are not multiples of 32\n"));
  EXPECT_TRUE(log.contains(":ERROR:codebook holds 259 values, 260 needed\n"));
  // Depths that are not whole chunks.
  ops_int_test::Tensors ts;
  auto& ragged = ts.make<PkSWeightsTensor>({1, 1, 36, 32});
  // Two records would be enough for a D of 36 rounded up, so the codebook size is not what causes
  // this refusal.
  auto& cb = ts.make<QuantUint16Tensor>({1, 1, 1, 130});
  auto& groups = ts.make<Int32Tensor>({1, 1, 1, 2});
  static_cast<int32_t*>(groups.raw_data())[0] = 32;
  static_cast<int32_t*>(groups.raw_data())[1] = 32;
  EXPECT_EQ(gen_codebook_ref(cb, ragged, groups), 255);
  EXPECT_TRUE(log.contains(":ERROR:weights of depths 36, 32 are not whole 32x32 chunks\n"));
}

TEST(VectorQuantEncodingGraphs, EverySignatureThroughTheInterface) {
  using ops_int_test::OpTensor;
  trisk::register_builtin_ops();
  ops_int_test::OpRunner runner;
  for (bool shuffled : {false, true}) {
    const std::string t = shuffled ? "xsb" : "xpb";
    // The limit of 30 matters: the direct run below reads shuffled bytes with packed addressing,
    // which mixes the chunks of both groups in one record. That gives at most 60 distinct pairs,
    // so the indices still fit six bits.
    const Weights w = make_weights(shuffled, 64, 64, 32, 64, 30, 9);
    const auto cb = model_codebook(w);
    std::vector<uint8_t> groups(8);
    const int32_t gv[2] = {static_cast<int32_t>(w.go), static_cast<int32_t>(w.gd)};
    std::memcpy(groups.data(), gv, 8);
    OpTensor weights{t, {1, 1, 64, 64}, 0, 1.0f, w.bytes, true};
    OpTensor gsz{"fi", {1, 1, 1, 2}, 0, 1.0f, groups, true};
    // The quantize signature is fed the model's codebook, so it does not depend on the generate
    // signature having worked.
    OpTensor cbt{"fH", {1, 1, 1, static_cast<uint32_t>(cb.size())}, 0, 1.0f, ops_int_test::bytes_of(cb), true};
    {
      auto r = runner.run("generate_codebook@fH." + t + ".t", {weights, gsz}, cbt);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.elements, ops_int_test::bytes_of(cb));
    }
    Encoded<PkSWeightsTensor> direct(w);
    ASSERT_EQ(gen_codebook_ref(*direct.codebook, *direct.weights, *direct.groups), 0);
    ASSERT_EQ(vector_quantize_ref(*direct.index, *direct.weights, *direct.codebook, *direct.groups), 0);
    auto const* idx = static_cast<uint8_t const*>(direct.index->raw_data());
    const std::vector<uint8_t> stream(idx, idx + 4096);
    // The store reads (d, o) element order; compare through the layout's offsets.
    auto element_order = [&](std::vector<uint8_t> const& bytes) {
      std::vector<uint8_t> v;
      for (uint32_t d = 0; d < 64; ++d)
        for (uint32_t o = 0; o < 64; ++o) {
          // For (d, o) = (5, 33) the shuffled offset is 1024 + 128 + 4 + 1 = 1157, the packed one
          // (16 + 1) * 128 + 4 + 1 = 2181.
          const size_t at = shuffled ? ((d / 32) * 2 + o / 32) * 1024 + ((d % 32) / 4) * 128 + (o % 32) * 4 + d % 4
                                     : ((o / 32) * 16 + d / 4) * 128 + (o % 32) * 4 + d % 4;
          v.push_back(bytes[at]);
        }
      return v;
    };
    {
      OpTensor out{t, {1, 1, 64, 64}, 0, 1.0f, {}, false};
      auto r = runner.run("vector_quantize@" + t + "*2.fH.t", {weights, cbt, gsz}, out);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      // The direct run used the packed addressing for both; the shuffled stream
      // differs only by chunk placement, which the model below repeats.
      Encoded<ShflSWeightsTensor> ds(w);
      ASSERT_EQ(gen_codebook_ref(*ds.codebook, *ds.weights, *ds.groups), 0);
      ASSERT_EQ(vector_quantize_ref(*ds.index, *ds.weights, *ds.codebook, *ds.groups), 0);
      auto const* sidx = static_cast<uint8_t const*>(ds.index->raw_data());
      EXPECT_EQ(r.elements, element_order(shuffled ? std::vector<uint8_t>(sidx, sidx + 4096) : stream));
    }
    {
      OpTensor in{t, {1, 1, 64, 64}, 0, 1.0f, stream, true};
      OpTensor out{t, {1, 1, 64, 64}, 0, 1.0f, {}, false};
      auto r = runner.run("compress_vector_quant_vals@" + t + "*2", {in}, out);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      // Used only as a pair of buffers: `weights` carries the index stream in and `index` receives
      // the packed bytes.
      Encoded<PkSWeightsTensor> c(w);
      std::memcpy(c.weights->raw_data(), stream.data(), 4096);
      std::memset(c.index->raw_data(), 0, 4096);
      ASSERT_EQ(compress_vector_quant_vals_ref(*c.index, *c.weights), 0);
      // Only the packed bytes (384 per chunk) are written: compare those.
      auto const* pk = static_cast<uint8_t const*>(c.index->raw_data());
      const auto want = element_order(std::vector<uint8_t>(pk, pk + 4096));
      std::vector<uint8_t> marks(4096, 0);
      // Sending a mask through the same reordering marks which elements come from the 1536 written
      // bytes.
      std::fill(marks.begin(), marks.begin() + 4 * 384, 1);
      const auto written = element_order(marks);
      for (size_t i = 0; i < want.size(); ++i)
        if (written[i]) {
          ASSERT_EQ(r.elements[i], want[i]) << i;
        }
    }
  }
  {
    std::vector<uint16_t> rec(2 * 65);
    // All values differ, so a misplaced entry or a leaked count (192 in the first record) shows
    // up.
    for (unsigned k = 0; k < rec.size(); ++k) rec[k] = static_cast<uint16_t>(3 * k);
    OpTensor in{"fH", {1, 1, 2, 65}, 0, 1.0f, ops_int_test::bytes_of(rec), true};
    OpTensor out{"fH", {1, 1, 2, 64}, 0, 1.0f, {}, false};
    auto r = runner.run("shuffle_codebook@fH*2", {in}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    std::vector<uint16_t> want(128);
    for (unsigned g = 0; g < 2; ++g)
      for (unsigned k = 0; k < 32; ++k) {
        want[g * 64 + 2 * k] = rec[g * 65 + k];
        want[g * 64 + 2 * k + 1] = rec[g * 65 + 32 + k];
      }
    EXPECT_EQ(r.elements, ops_int_test::bytes_of(want));
  }
}

}  // namespace
}  // namespace conv_special_encodings_test
}  // namespace vq_test
