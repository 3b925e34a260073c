// The weight bit rearrangement: decoding of zigzag-encoded regions into TCM,
// plain copies elsewhere, the region flags of coded addresses, and every
// signature through the exported interface.
#include "ops/io/bit_rearrangement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/serial/class_registry.h"
#include "engine/tensor/tensor_registry.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/ops/common/op_graph.h"
#include "tests/support/log_capture.h"

namespace bit_rearrangement_test {
namespace {

using io_test::word;

// Checks an op that fills an output from its first input, either byte for byte or with each byte
// zigzag-decoded, where the coded address of a second, main-memory tensor chooses between the two.
// This function is the decoding model: even x becomes x / 2 and odd x becomes -(x + 1) / 2. The
// fixture runs the op on local buffers with a made-up address word and compares the result with
// the copy or the model. The later tests check the registered signatures and run each from a
// serialized graph, where the expected bytes are reordered by the weight layout.
uint8_t decoded(uint8_t x) { return (x & 1) ? static_cast<uint8_t>(-((x + 1) >> 1)) : static_cast<uint8_t>(x >> 1); }

// src and dst are real storage, while the main tensor's address is just a number. A run succeeds
// only if the op takes the flags from that address and reads its bytes from src.
struct Rearrange : io_test::IoTest {
  alignas(128) uint8_t src[4096];
  alignas(128) uint8_t dst[4096];
  Rearrange() {
    // 37 is odd, so every 256 bytes in a row hold each byte value once, and the two paths give
    // clearly different results: the first byte, 11, decodes to -6.
    for (unsigned i = 0; i < sizeof src; ++i) src[i] = static_cast<uint8_t>(i * 37 + 11);
    std::memset(dst, 0xA5, sizeof dst);
  }
  // Runs the 8-bit weights instance with input 1 at the coded word `main`.
  int run(uint32_t main, std::vector<uint32_t> const& in_dims = {1, 1, 32, 32},
          std::vector<uint32_t> const& out_dims = {1, 1, 32, 32}) {
    auto& out = make<SWeightsTensor_TCM>(out_dims, dst);
    auto& in = make<SWeightsTensor_TCM>(in_dims, src);
    auto& m = make<SWeightsTensor>(in_dims, word(main));
    return bit_rearrangement(out, in, m, Zunt::gX(g.get()));
  }
  bool copied(unsigned n) const { return std::memcmp(dst, src, n) == 0; }
  bool decoded_into_dst(unsigned n) const {
    for (unsigned i = 0; i < n; ++i) {
      if (dst[i] != decoded(src[i])) return false;
    }
    return true;
  }
};

// The low byte of the address word decides. From 1 to 15 it is a tag, and its bit of value 2 means
// decode. From 17 up it is a token that looks up an entry in the graph's address table, and one
// without an entry means copy. 0 and 16 are plain pointers.
TEST_F(Rearrange, RegionFlagsOfTheMainTensorChooseDecodingOrCopying) {
  struct Case {
    const char* what;
    uint32_t main;
    bool decode;
  } const cases[] = {
      {"plain pointer", 0x12340000u, false},
      {"tag 1", 0x12340001u, false},
      {"tag 2", 0x12340002u, true},
      {"tag 3", 0x12340003u, true},
      {"tag 4", 0x12340004u, false},
      {"tag 6", 0x12340006u, true},
      {"tag 7", 0x12340007u, true},
      {"tag 15", 0x1234000Fu, true},
      {"low byte 16: a plain pointer", 0x12340010u, false},
      {"token 17 not in use", 0x12340011u, false},
      {"token 145: beyond the table", 0x12340091u, false},
  };
  for (auto const& c : cases) {
    // Each case starts from a fresh canary. Otherwise the bytes of the case before could satisfy
    // this one.
    std::memset(dst, 0xA5, sizeof dst);
    ASSERT_EQ(run(c.main), 0) << c.what;
    EXPECT_EQ(c.decode ? decoded_into_dst(1024) : copied(1024), true) << c.what;
    EXPECT_EQ(dst[1024], 0xA5) << c.what;
  }
  // Token 17 in use: its entry's flags decide.
  ASSERT_EQ(g->far_address_table.add_mapping(0x41'0000'0000ull), 17u);
  g->far_address_table.top_tab[0].flags = 0;
  std::memset(dst, 0xA5, sizeof dst);
  ASSERT_EQ(run(0x100u | 17u), 0);
  EXPECT_TRUE(copied(1024));
  // The same address word now decodes, so the choice follows the entry's flags at the time of the
  // call.
  g->far_address_table.top_tab[0].flags = 2;
  std::memset(dst, 0xA5, sizeof dst);
  ASSERT_EQ(run(0x100u | 17u), 0);
  EXPECT_TRUE(decoded_into_dst(1024));
}

TEST_F(Rearrange, EveryByteValueAndInPlaceDecoding) {
  alignas(128) uint8_t all[256];
  for (unsigned i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  auto& t = make<QuantInt8Tensor_TCM>({1, 1, 1, 256}, all);
  auto& m = make<QuantInt8Tensor>({1, 1, 1, 256}, word(0x2000u | 2u));
  // Output and input are one tensor, so each byte must be read before it is overwritten.
  ASSERT_EQ(bit_rearrangement(t, t, m, Zunt::gX(g.get())), 0);
  for (unsigned x = 0; x < 256; ++x) {
    // Worked out in plain integers, apart from the model above: 4 gives 2, 5 gives -3, and 255
    // gives -128, the lowest value a signed byte holds.
    const int8_t want = (x & 1) ? static_cast<int8_t>(-static_cast<int>((x + 1) / 2)) : static_cast<int8_t>(x / 2);
    EXPECT_EQ(static_cast<int8_t>(all[x]), want) << x;
  }
  EXPECT_EQ(all[0], 0);
  EXPECT_EQ(all[1], 0xFF);
  EXPECT_EQ(all[2], 1);
  EXPECT_EQ(all[3], 0xFE);
  EXPECT_EQ(all[254], 127);
  EXPECT_EQ(all[255], 0x80);

  // 16-bit data are bytes too.
  alignas(128) uint16_t h[64] = {0x0301};
  auto& a = make<F16WeightsTensor_TCM>({1, 1, 1, 64}, h);
  auto& b = make<F16WeightsTensor>({1, 1, 1, 64}, word(0x4000u | 3u));
  ASSERT_EQ(bit_rearrangement(a, a, b, Zunt::gX(g.get())), 0);
  // The bytes 0x01 and 0x03 decode to 0xFF and 0xFE, which read back as 0xFEFF. Decoding the
  // 16-bit value as a whole would give 0xFE7F.
  EXPECT_EQ(h[0], 0xFEFF);
}

TEST_F(Rearrange, SharedStorageOnAPlainRegionIsLeftAlone) {
  auto& t = make<PkSWeightsTensor_TCM>({1, 1, 4, 32}, src);
  auto& m = make<PkSWeightsTensor>({1, 1, 4, 32}, word(0x10000u));
  uint8_t before[128];
  // The op's input and output are both src, so a snapshot is the sole record of what it held
  // before the call.
  std::memcpy(before, src, sizeof before);
  ASSERT_EQ(bit_rearrangement(t, t, m, Zunt::gX(g.get())), 0);
  EXPECT_EQ(std::memcmp(before, src, sizeof before), 0);
}

TEST_F(Rearrange, ExactlyTheInputsBytesAreWritten) {
  // 129 bytes: a whole vector and one byte; the byte after stays.
  auto& out = make<QuantUint8Tensor_TCM>({1, 1, 1, 256}, dst);
  // The output has room for 256 bytes, so the 129 written must come from the input's size. The odd
  // last byte tests the tail after a 128-byte vector.
  auto& in = make<QuantUint8Tensor_TCM>({1, 1, 1, 129}, src);
  auto& m = make<QuantUint8Tensor>({1, 1, 1, 129}, word(0x100u | 2u));
  ASSERT_EQ(bit_rearrangement(out, in, m, Zunt::gX(g.get())), 0);
  EXPECT_TRUE(decoded_into_dst(129));
  EXPECT_EQ(dst[129], 0xA5);
  std::memset(dst, 0xA5, sizeof dst);
  auto& plain = make<QuantUint8Tensor>({1, 1, 1, 129}, word(0x100u));
  ASSERT_EQ(bit_rearrangement(out, in, plain, Zunt::gX(g.get())), 0);
  EXPECT_TRUE(copied(129));
  EXPECT_EQ(dst[129], 0xA5);

  // No bytes: nothing written on either path.
  std::memset(dst, 0xA5, sizeof dst);
  // The main tensors still describe 129 bytes here, so writing nothing shows that their size plays
  // no part in the count.
  auto& none = make<QuantUint8Tensor_TCM>({1, 1, 1, 0}, src);
  ASSERT_EQ(bit_rearrangement(out, none, m, Zunt::gX(g.get())), 0);
  ASSERT_EQ(bit_rearrangement(out, none, plain, Zunt::gX(g.get())), 0);
  for (uint8_t b : dst) ASSERT_EQ(b, 0xA5);
}

TEST_F(Rearrange, AnOutputWithLessStorageIsRefusedBeforeAnyWrite) {
  zp_test::LogCapture log(0);
  // The input needs 32 * 64 = 2048 bytes and the output has 1024. The decoding path is tried here
  // and the copying path below, and neither may leave part of a result behind.
  EXPECT_EQ(run(0x100u | 2u, {1, 1, 32, 64}, {1, 1, 32, 32}), -1);
  EXPECT_TRUE(log.contains(":ERROR:output holds 1024 bytes, the input has 2048\n"));
  for (uint8_t b : dst) ASSERT_EQ(b, 0xA5);
  EXPECT_EQ(run(0x100u, {1, 1, 32, 64}, {1, 1, 32, 32}), -1);
  for (uint8_t b : dst) ASSERT_EQ(b, 0xA5);
}

// The first tag is that of the output and input 0, the second that of the main-memory tensor. A
// new pair is picked up by both the registration and the graph test.
const std::vector<std::pair<std::string, std::string>> kPairs = {
    {"Xwb", "xwb"}, {"Xpb", "xpb"}, {"Xsb", "xsb"}, {"Fw", "fw"}, {"Xwe", "xwe"}, {"Xpe", "xpe"}, {"Fb", "fb"},
    {"FB", "fB"},   {"FH", "fH"},   {"Fe", "fe"},   {"Fi", "fi"}, {"Fs", "fs"},   {"Ff", "ff"}};

// The first pair gives sarn_bit_rearrangement@Xwb*2.xwb. and the final dot belongs to the key,
// since the lookup is by exact text.
std::string signature_of(std::pair<std::string, std::string> const& p) {
  return "sarn_bit_rearrangement@" + p.first + "*2." + p.second + ".";
}

TEST(BitRearrangementRegistration, ThirteenSignaturesAndTheWeightTags) {
  trisk::register_builtin_ops();
  auto& ops = trisk::op_deserializer_map();
  for (auto const& p : kPairs) {
    auto it = ops.find(signature_of(p));
    ASSERT_NE(it, ops.end()) << signature_of(p);
    EXPECT_EQ(it->second.fn.code, 0x52u) << signature_of(p);
  }
  // Registering the built-in ops must bring in these tensor types too, or a graph that names one
  // of the tags could not be loaded.
  for (char const* tag : {"Xwb", "Xpb", "Xsb", "Fw", "Xwe", "Xpe"}) {
    EXPECT_EQ(trisk::tensor_deserializer_map().count(tag), 1u) << tag;
  }
}

// Reads the storage in index order through the layout L, giving what a reader of elements sees
// when the layout shuffles or packs them.
template <class L>
std::vector<uint8_t> by_placement(std::vector<uint32_t> const& d, std::vector<uint8_t> const& storage) {
  // The maximum sizes equal the sizes, so the placement is computed without padding.
  Shape<4> s{};
  for (unsigned i = 0; i < 4; ++i) s.dims[i] = s.max_dims[i] = d[i];
  std::vector<uint8_t> v;
  for (long h = 0; h < long(d[0]); ++h)
    for (long w = 0; w < long(d[1]); ++w)
      for (long c = 0; c < long(d[2]); ++c)
        for (long k = 0; k < long(d[3]); ++k) {
          long idx[4] = {h, w, c, k};
          // With a null base the returned address is itself the byte offset into storage.
          auto off = reinterpret_cast<uintptr_t>(L::element_addr(s, nullptr, idx));
          for (unsigned b = 0; b < L::element_bytes; ++b) v.push_back(storage[off + b]);
        }
  return v;
}

// Tags without a line here are flat, with storage order already equal to element order. A new
// weight layout needs its own line, or its bytes would be expected unshuffled.
std::vector<uint8_t> in_element_order(std::string const& tag, std::vector<uint32_t> const& d,
                                      std::vector<uint8_t> const& storage) {
  if (tag == "Xwb") return by_placement<Ldefs::Weights_8>(d, storage);
  if (tag == "Xpb") return by_placement<Ldefs::packedWeights_8>(d, storage);
  if (tag == "Xsb") return by_placement<Ldefs::shuffledWeights_8>(d, storage);
  if (tag == "Xwe") return by_placement<Ldefs::Weights_F16>(d, storage);
  if (tag == "Xpe") return by_placement<Ldefs::packedWeights_F16>(d, storage);
  return storage;
}

// Each signature in a serialized graph, through the exported interface: the
// constants sit at plain addresses, so the output is input 0's storage.
TEST(BitRearrangementGraphs, EverySignatureCopiesThroughTheInterface) {
  using ops_int_test::OpTensor;
  // The main-memory weight tags come with the ops that make those tensors;
  // this graph's constants need them.
  trisk::register_tensor_type<SWeightsTensor>();
  // These types must be registered before the runner loads a graph with constants that use them.
  trisk::register_tensor_type<PkSWeightsTensor>();
  trisk::register_tensor_type<ShflSWeightsTensor>();
  trisk::register_tensor_type<F16WeightsTensor>();
  trisk::register_tensor_type<WeightsF16Tensor>();
  trisk::register_tensor_type<PkWeightsF16Tensor>();
  ops_int_test::OpRunner runner;
  for (auto const& p : kPairs) {
    SCOPED_TRACE(signature_of(p));
    const unsigned e = ops_int_test::element_bytes(p.first);
    const std::vector<uint32_t> dims = {1, 1, 32, 32};
    std::vector<uint8_t> bytes(1024u * e);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 29 + 3);
    OpTensor tcm{p.first, dims, 0, 1.0f, bytes, true};
    OpTensor main{p.second, dims, 0, 1.0f, bytes, true};
    // The output has no bytes of its own and is not constant, so the elements compared below come
    // from the run.
    OpTensor out{p.first, dims, 0, 1.0f, {}, false};
    auto r = runner.run(signature_of(p), {tcm, main}, out);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    // The constant's bytes are its storage; the store reads the output's
    // elements in (b, h, w, d) order through the type's placement.
    EXPECT_EQ(r.elements, in_element_order(p.first, dims, bytes));
  }
}

}  // namespace
}  // namespace bit_rearrangement_test
