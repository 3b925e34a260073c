// Broadcast: the tile and element paths of the typed forms and the generic
// form through the exported interface, requantization with saturation, the
// 1x1 resize broadcast against a scalar model of the block requantization,
// and inputs that do not broadcast.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/broadcast.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/references.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace broadcast_test {
namespace {

TEST(BroadcastSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  // Registration has to come first, as the loop below reads the records it makes available.
  trisk::register_builtin_ops();
  std::set<std::pair<std::string, std::string>> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "elementwise/broadcast.cpp") continue;
    // Names and signatures are stored as offsets into the record's own character pools, so an
    // entry's text is found by adding its offset to the pool's start.
    for (uint32_t i = 0; i < rec->n_impls; ++i) got.insert({rec->names + rec->impls[i].name_off, rec->sigs + rec->impls[i].sig_off});
  }
  // DERIVED from the implementations' operand types.
  std::set<std::pair<std::string, std::string>> want = {
      {"q::ResizeBilinear.crouton_broadcast", "ResizeBilinear.crouton_broadcast@cB*2.fi"},
      {"q::ResizeBilinear.crouton_broadcast.tcm", "ResizeBilinear.crouton_broadcast.tcm@CB*2.fi"},
      {"q::Broadcast", "Broadcast@t*2"}};
  // Eleven tags, each once as written and once with its layout letter in upper case ("fB" and
  // "FB"), make 22 entries; with the three above that is 25. The set would swallow a duplicate
  // silently, which the size check catches.
  for (std::string t : {"fB", "cB", "fH", "cH", "fs", "ff", "fi", "fe", "ce", "fg", "cg"}) {
    want.insert({"q::Broadcast", "Broadcast@" + t + "*2"});
    t[0] = static_cast<char>(std::toupper(t[0]));
    want.insert({"q::Broadcast", "Broadcast@" + t + "*2"});
  }
  EXPECT_EQ(want.size(), 25u);
  EXPECT_EQ(got, want);
}

// Fills a tensor with random bytes from a fixed seed, so failures repeat. Whatever the element
// type, the bytes are arbitrary bit patterns, and for float tags they may be NaNs; results built
// from them are therefore compared as bytes.
OpTensor q8(std::string tag, std::vector<uint32_t> dims, int32_t off, float step, uint32_t seed) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.offset = off;
  t.step = step;
  t.constant = is_crouton(tag);
  std::mt19937 rng(seed);
  t.elements.resize(t.count() * element_bytes(tag));
  for (auto& b : t.elements) b = static_cast<uint8_t>(rng());
  return t;
}

// Maps a flat output index to the flat input index it must be copied from. With input {1, 5, 1,
// 40} and output {2, 5, 6, 40}, i = 1807 splits into (1, 2, 3, 7); the batch and width coordinates
// drop to 0, giving 2 * 40 + 7 = 87.
uint32_t src_index(OpTensor const& in, std::vector<uint32_t> const& o, uint32_t i) {
  uint32_t c[4], r = i;
  // Depth varies fastest, so the coordinates are peeled off from the last dimension back to the
  // first.
  for (int k = 3; k >= 0; --k) {
    c[k] = r % o[k];
    r /= o[k];
  }
  uint32_t idx = 0;
  // An extent that differs from the output's is taken to be 1 and contributes coordinate 0. The
  // function does not check this, so callers must pass shapes that broadcast.
  for (unsigned k = 0; k < 4; ++k) idx = idx * in.dims[k] + (in.dims[k] == o[k] ? c[k] : 0);
  return idx;
}

TEST(BroadcastGraphs, TileAndElementPathsAgreeAndRequantizeWithSaturation) {
  OpRunner runner;
  const std::vector<uint32_t> od = {2, 5, 6, 40};
  // The shapes stretch batch and width together, everything but depth, nothing at all, and
  // everything but width. The last one repeats a single value along the innermost dimension.
  for (auto id : {std::vector<uint32_t>{1, 5, 1, 40}, {1, 1, 1, 40}, {2, 5, 6, 40}, {1, 1, 6, 1}}) {
    for (std::string tag : {"fB", "cB", "FB", "CB", "fH", "cH"}) {
      const unsigned es = element_bytes(tag);
      const OpTensor in = q8(tag, id, 100, 0.5f, 3);
      OpTensor out = in;
      out.elements.clear();
      out.dims = od;
      // Same quantization: the tile path, a raw copy; the generic form agrees.
      auto tile = runner.run("Broadcast@" + tag + "*2", {in}, out);
      ASSERT_EQ(tile.status, 0) << tag;
      auto generic = runner.run("Broadcast@t*2", {in}, out);
      ASSERT_EQ(generic.status, 0) << tag;
      EXPECT_EQ(tile.elements, generic.elements) << tag;
      for (uint32_t i = 0; i < out.count(); ++i)
        ASSERT_EQ(std::memcmp(&tile.elements[es * i], &in.elements[es * src_index(in, od, i)], es), 0) << tag << i;
      // A step differing in the last bit: the element path.
      out.step = std::nextafter(0.5f, 1.0f);
      auto elem = runner.run("Broadcast@" + tag + "*2", {in}, out);
      ASSERT_EQ(elem.status, 0);
      // A wide output range: saturation at both ends.
      OpTensor narrow = out;
      narrow.step = 0.1f;
      // For 8 bits the output covers -12.8 to 12.7 against inputs of -50 to 77.5, so both ends can
      // clamp. For 16 bits it covers -3276.8 to 3276.7 against -50 to 32717.5, so only the top
      // can.
      narrow.offset = es == 1 ? 128 : 32768;
      auto sat = runner.run("Broadcast@" + tag + "*2", {in}, narrow);
      ASSERT_EQ(sat.status, 0);
      int saturated = 0;
      const int64_t hi = es == 1 ? 255 : 65535;
      for (uint32_t i = 0; i < out.count(); ++i) {
        // The variables start at zero because only es bytes are copied into each; the upper bytes
        // must be clear for the low ones to read as the code on a little-endian machine.
        uint32_t q = 0, g = 0, s = 0;
        std::memcpy(&q, &in.elements[es * src_index(in, od, i)], es);
        std::memcpy(&g, &elem.elements[es * i], es);
        std::memcpy(&s, &sat.elements[es * i], es);
        const float x = static_cast<float>(static_cast<int64_t>(q) - in.offset) * in.step;
        ASSERT_EQ(g, fused_quantize(x, 1.0f / out.step, out.offset, 0, hi)) << tag << " element " << i;
        ASSERT_EQ(s, fused_quantize(x, 1.0f / narrow.step, narrow.offset, 0, hi)) << tag << " element " << i;
        saturated += s == 0 || s == hi;
      }
      // Without this check the comparison could pass on data that did not reach either limit.
      EXPECT_GT(saturated, 0) << tag;
    }
  }
}

TEST(BroadcastGraphs, FloatIntoEightBitsThroughTheGenericForm) {
  OpRunner runner;
  // With step 0.25 and offset 10, -3.0 lands at -2 and clamps to 0, while 64.0 lands at 266 and
  // clamps to 255. 1.24 and 1.26 fall at 4.96 and 5.04 steps, either side of a whole one, and NaN
  // must match the reference's answer.
  std::vector<float> v = {-3.0f, 0.0f, 1.24f, 1.26f, 7.5f, 1.0e9f, NAN, 64.0f};
  OpTensor in;
  in.tag = "ff";
  in.dims = {1, 1, 1, 8};
  in.elements = bytes_of(v);
  OpTensor out;
  out.tag = "fB";
  out.dims = {1, 3, 2, 8};
  out.offset = 10;
  out.step = 0.25f;
  auto r = runner.run("Broadcast@t*2", {in}, out);
  ASSERT_EQ(r.status, 0);
  // Height and width are the stretched extents and depth is innermost, so the source element is
  // simply i modulo 8.
  for (uint32_t i = 0; i < out.count(); ++i) ASSERT_EQ(r.elements[i], fused_quantize(v[i % 8], 4.0f, 10, 0, 255)) << i;
  // Float and the other raw types copy by tiles.
  for (std::string tag : {"ff", "Ff", "fi", "fe", "ce", "fg", "cg", "fs"}) {
    OpTensor a = q8(tag, {1, 3, 1, 5}, 0, 1.0f, 9);
    OpTensor o = a;
    o.elements.clear();
    o.dims = {3, 3, 4, 5};
    auto t = runner.run("Broadcast@" + tag + "*2", {a}, o);
    ASSERT_EQ(t.status, 0) << tag;
    const unsigned es = element_bytes(tag);
    for (uint32_t i = 0; i < o.count(); ++i)
      ASSERT_EQ(std::memcmp(&t.elements[es * i], &a.elements[es * src_index(a, o.dims, i)], es), 0) << tag << i;
  }
}

// The block requantization as its words state it.
uint8_t requantize_model(uint8_t x, uint32_t scale, uint32_t offset) {
  // The scale word packs a left shift s, a right shift r and a signed 16-bit multiplier m; the
  // offset word packs the output zero point above the input's. With s = 1, r = 3, m = 23040,
  // offsets 7 and 20, x = 100 gives t = 160, u = 113, v = 113 + 56 = 169 and q = 173 >> 3 = 21.
  const int s = scale >> 24, r = (scale >> 16) & 0xFF;
  const int32_t m = static_cast<int16_t>(scale & 0xFFFF);
  const int32_t z_out = static_cast<int16_t>(offset >> 16), z_in = offset & 0xFF;
  auto sat16 = [](int64_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : static_cast<int32_t>(v); };
  // The shifted difference wraps to 16 bits here, whereas the two later steps saturate.
  // Multiplying by a power of two avoids left-shifting a negative number.
  const int32_t t = static_cast<int16_t>(static_cast<uint16_t>((x - z_in) * (1 << s)));
  const int32_t u = sat16((int64_t{t} * m * 2 + 32768) >> 16);
  // The output zero point is scaled up by 2^r so that it can be added before the rounding shift
  // that divides by the same amount.
  const int32_t v = sat16(int64_t{u} + int64_t{z_out} * (1 << r));
  // A zero shift needs its own case, since the rounding term 1 << (r - 1) would then shift by a
  // negative count.
  const int32_t q = r == 0 ? v : (v + (1 << (r - 1))) >> r;
  return static_cast<uint8_t>(q < 0 ? 0 : q > 255 ? 255 : q);
}

TEST(BroadcastResize, EveryBlockOfABatchedOutputIsFilledAndRequantized) {
  const uint32_t scale = (1u << 24) | (3u << 16) | 0x5A00u, offset = (7u << 16) | 20u;  // m and z_out below 2^15: signed or not, one value
  // Flag 0 expects the pixel's bytes unchanged and flag 1 expects them requantized, with the same
  // scale and offset words present both times.
  for (int32_t flag : {0, 1}) {
    Tensors ts;
    auto& in = ts.make<QUint8CroutonTensor>({1, 1, 1, 40});
    auto& out = ts.make<QUint8CroutonTensor>({2, 9, 10, 40});  // 2 x 2 x 2 x 2 blocks
    auto& params = ts.make<Int32Tensor>({1, 1, 1, 3});
    auto* pw = static_cast<int32_t*>(params.raw_data());
    pw[0] = flag;
    pw[1] = static_cast<int32_t>(scale);
    pw[2] = static_cast<int32_t>(offset);
    std::vector<uint8_t> pixel(64);
    // Depth 40 takes two blocks of 32 channels. The pixel is written over all 64 of them, padding
    // included, because the check below reads whole output blocks.
    for (unsigned k = 0; k < 2; ++k) {
      auto* b = static_cast<uint8_t*>(*in.blocktab_at(k));
      // The multiplier is odd, so the 64 bytes are distinct modulo 256 and a channel copied from
      // the wrong place shows up.
      for (unsigned c = 0; c < 32; ++c) b[c] = pixel[32 * k + c] = static_cast<uint8_t>(37 * (32 * k + c) + 11);
    }
    ASSERT_EQ(out.blocktab_len(), 16u);
    ASSERT_EQ(broadcast_1x1x1xd_to_1xnxnxd(out, in, params), 0);
    for (unsigned j = 0; j < 16; ++j) {
      auto const* b = static_cast<uint8_t const*>(*out.blocktab_at(j));
      for (unsigned p = 0; p < 2048; ++p) {
        // Depth is the innermost index of the block table, so even blocks take channels 0 to 31
        // and odd ones 32 to 63; inside a block, the channel is the byte index modulo 32.
        const uint8_t x = pixel[32 * (j % 2) + p % 32];
        ASSERT_EQ(b[p], flag ? requantize_model(x, scale, offset) : x) << "flag " << flag << " block " << j << " byte " << p;
      }
    }
  }
}

TEST(BroadcastResize, ThroughTheInterface) {
  OpRunner runner;
  OpTensor in = q8("cB", {1, 1, 1, 45}, 0, 1.0f, 4);
  OpTensor params;
  params.tag = "fi";
  params.dims = {1, 1, 1, 3};
  // These words mean no left shift, r = 2, m = 28672 and offsets 5 and 3. For x = 103, t = 100, u
  // = 88, v = 88 + 20 = 108 and the result is 110 >> 2 = 27.
  const uint32_t scale = (0u << 24) | (2u << 16) | 0x7000u, offset = (5u << 16) | 3u;
  params.elements = bytes_of(std::vector<int32_t>{1, static_cast<int32_t>(scale), static_cast<int32_t>(offset)});
  params.constant = true;
  OpTensor out;
  out.tag = "cB";
  out.dims = {2, 3, 9, 45};
  for (std::string sig : {"ResizeBilinear.crouton_broadcast@cB*2.fi", "ResizeBilinear.crouton_broadcast.tcm@CB*2.fi"}) {
    OpTensor i2 = in, o2 = out;
    // The second signature names the upper-case layout, so both tensors must be retagged to match
    // it; the parameters keep their tag.
    if (sig.find(".tcm") != std::string::npos) i2.tag = o2.tag = "CB";
    auto r = runner.run(sig, {i2, params}, o2);
    ASSERT_EQ(r.load, 0) << sig;
    ASSERT_EQ(r.status, 0) << sig;
    for (uint32_t i = 0; i < out.count(); ++i)
      ASSERT_EQ(r.elements[i], requantize_model(in.elements[i % 45], scale, offset)) << sig << " " << i;
  }
}

TEST(BroadcastBodies, AnInputExtentNeitherOneNorTheOutputsIsRefused) {
  zp_test::LogCapture cap;
  Tensors ts;
  // Height 2 against 3 is the only mismatch; the widths and depths would broadcast.
  auto& in = ts.make<QuantUint8Tensor>({1, 2, 1, 8});
  auto& out = ts.make<QuantUint8Tensor>({1, 3, 4, 8});
  EXPECT_EQ(broadcast_tile_impl(out, in), -1);
  EXPECT_EQ(broadcast_impl(static_cast<Tensor&>(out), static_cast<Tensor const&>(in)), -1);
  auto& fin = ts.make<PlainFloatTensor>({1, 2, 1, 8});
  auto& fout = ts.make<PlainFloatTensor>({1, 3, 4, 8});
  EXPECT_EQ(broadcast_tile_impl(fout, fin), -1);
  for (unsigned k = 0; k < 96; ++k) ASSERT_EQ(static_cast<uint8_t*>(out.raw_data())[k], kCanary);
  EXPECT_TRUE(cap.contains("does not broadcast"));
  auto& cin = ts.make<QUint8CroutonTensor>({1, 2, 1, 8});
  auto& cout = ts.make<QUint8CroutonTensor>({1, 2, 1, 8});
  auto& params = ts.make<Int32Tensor>({1, 1, 1, 3});
  // Equal shapes are accepted by the general forms, as the {2, 5, 6, 40} case shows, but this call
  // is expected to return -1 for an input of height 2.
  EXPECT_EQ(broadcast_1x1x1xd_to_1xnxnxd(cout, cin, params), -1);
  // An empty batch writes nothing and succeeds.
  auto& empty = ts.make<QuantUint8Tensor>({0, 3, 4, 8});
  auto& one = ts.make<QuantUint8Tensor>({1, 1, 1, 8}, 5, 0.3f);
  EXPECT_EQ(broadcast_tile_impl(empty, one), 0);
  EXPECT_EQ(broadcast_impl(static_cast<Tensor&>(empty), static_cast<Tensor const&>(one)), 0);
}

TEST(BroadcastBodies, TheTraceLineNamesTheInstance) {
  zp_test::LogCapture cap(11);
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 1, 8});
  auto& out = ts.make<QuantUint8Tensor>({1, 3, 4, 8});
  ASSERT_EQ(broadcast_tile_impl(out, in), 0);
  // The text includes the source position 54 and the full function signature with its template
  // argument, so moving the log statement or changing that signature changes what is expected
  // here.
  EXPECT_TRUE(cap.contains("broadcast:54:Broadcast.... in: (1, 1, 1 8) out: (1, 3, 4 8) int broadcast_tile_impl(TType "
                           "&, const TType &) [TType = ConcreteTensor<Tdefs::QuantUint8>] \n"))
      << (cap.messages().empty() ? "" : cap.messages().back().text);
  for (unsigned k = 0; k < 96; ++k) ASSERT_EQ(static_cast<uint8_t*>(out.raw_data())[k], static_cast<uint8_t*>(in.raw_data())[k % 8]);
}

}  // namespace
}  // namespace broadcast_test
}  // namespace ops_int_test
