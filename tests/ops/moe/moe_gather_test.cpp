// The MoE token gather against an element model of the slots: headers and
// bare rows, tokens outside the activation, 33 and 37 tokens, K = 48, one to
// twelve slices one after the other and on threads at once, the VTCM twin,
// the refused padded tensors and the op from its signature in a graph.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/moe/moe_token_map.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace moe_gather_test {
namespace {

using trisk::OsS;

// Header word of a row: expert plus one in the high half, the entry count in the low half, all
// bits flipped. hdr(4, 3) is ~0x00050003 = 0xFFFAFFFC, negative, so it differs from a token word,
// and flipping it back gives count 3. The plus one keeps hdr(0, 0) apart from the -1 that pads a
// row.
int32_t hdr(uint32_t expert, uint32_t count) { return static_cast<int32_t>(~((expert + 1) << 16 | count)); }

// Input size H x W x K, output size Ho x Wo x K, the words of the row and the count operand. The
// count is the number of tokens only when the row has no header.
struct Case {
  uint32_t H, W, K, Ho, Wo;
  std::vector<int32_t> row;
  float count;
};

// One gather with its tensors, owned by ts, and a copy of the output blocks taken before the first
// run, from which model() starts. T selects the plain or the VTCM block storage.
template <class T>
struct Gather {
  Tensors ts;
  T* in;
  T* out;
  Int32Tensor* row;
  PlainFloatTensor *expert, *count;
  Case c;
  std::vector<std::vector<uint8_t>> before;

  explicit Gather(Case const& cs, uint32_t seed = 1) : c(cs) {
    in = &ts.make<T>({1, c.H, c.W, c.K});
    out = &ts.make<T>({1, c.Ho, c.Wo, c.K});
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < in->blocktab_len(); ++i) {
      auto* b = static_cast<uint8_t*>(*in->blocktab_at(i));
      // The bytes are random over whole blocks, so the padding channels of a K such as 40 hold
      // nonzero data that must not leak into the comparison.
      for (unsigned k = 0; k < 2048; ++k) b[k] = static_cast<uint8_t>(rng());
    }
    for (uint32_t i = 0; i < out->blocktab_len(); ++i) {
      auto* b = static_cast<uint8_t*>(*out->blocktab_at(i));
      // An odd byte in both halves of a code means that a zero found later was written by the
      // gather and not left over from the fill.
      for (unsigned k = 0; k < 2048; ++k) b[k] = static_cast<uint8_t>(rng() | 1);  // no zero codes
      before.emplace_back(b, b + 2048);
    }
    row = &ts.make<Int32Tensor>({1, 1, 1, static_cast<uint32_t>(c.row.size())});
    if (!c.row.empty()) std::memcpy(row->raw_data(), c.row.data(), 4 * c.row.size());
    // The expert operand is 3 while the headers name other experts. The model does not use it, so
    // the blocks match only if its value leaves the gathered codes alone.
    expert = &ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(expert->raw_data()) = 3;
    count = &ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(count->raw_data()) = c.count;
  }
  GraphStatus run(OsS oss) {
    // The two bodies take different tensor types, so the choice has to be made at compile time:
    // the branch for the other type would not compile.
    if constexpr (std::is_same_v<T, QUint16CroutonTensor>)
      return moe_gather_tokens_v2_crouton_qu16(*out, *in, *row, *expert, *count, oss);
    else
      return moe_gather_tokens_v2_crouton_qu16_tcm(*out, *in, *row, *expert, *count, oss);
  }
  // Copies the bytes, so that a snapshot stays as it was when a later slice writes the same
  // blocks.
  std::vector<std::vector<uint8_t>> blocks() const {
    std::vector<std::vector<uint8_t>> v;
    for (uint32_t i = 0; i < out->blocktab_len(); ++i) {
      auto* b = static_cast<uint8_t*>(*out->blocktab_at(i));
      v.emplace_back(b, b + 2048);
    }
    return v;
  }
  // The output blocks by the slot rules, channel by channel; depth blocks
  // outside [d0, d1) keep their bytes.
  std::vector<std::vector<uint8_t>> model(uint32_t d0 = 0, uint32_t d1 = ~0u) {
    // Starting from the old bytes makes every write outside the gathered slots show up as a
    // difference.
    auto want = before;
    const uint32_t len = static_cast<uint32_t>(c.row.size());
    const int32_t limit = static_cast<int32_t>(c.count);
    if (limit <= 0 || len == 0) return want;
    uint32_t n, first = 0;
    // A row that starts with a token takes its length from the count operand. With a header the
    // count only has to be above zero: kHeader3 has count 1 and still gathers three tokens. Both
    // lengths are cut to the words the row really has.
    if (c.row[0] >= 0) {
      n = std::min<uint32_t>(limit, len);
    } else {
      n = std::min<uint32_t>(~static_cast<uint32_t>(c.row[0]) & 0xFFFF, len - 1);
      first = 1;
    }
    // A tile is 8 rows by 4 columns, 32 slots, and has one block per 32 channels. An 8 x 12 output
    // with K = 48 has 3 tiles of 2 blocks, room for 96 tokens.
    const uint32_t tiles = ((c.Ho + 7) / 8) * ((c.Wo + 3) / 4), Din = (c.K + 31) / 32;
    n = std::min<uint32_t>(n, 32 * tiles);
    for (uint32_t j = 0; j < n; ++j) {
      // Only the low half of a word is the token, so 0x00010002 reads token 2.
      const uint32_t t = static_cast<uint32_t>(c.row[first + j]) & 0xFFFF;
      // Slots fill a tile row by row. Slot 37 gives tile 1, row (37 / 4) % 8 = 1 and column 1.
      const uint32_t tau = j / 32, r = (j / 4) % 8, col = j % 4;
      for (uint32_t k = 0; k < c.K; ++k) {
        const uint32_t db = k / 32;
        if (db < d0 || db >= d1) continue;
        uint16_t v = 0;
        // A token past the activation still takes its slot; v stays 0 and is written, so the old
        // bytes do not survive there.
        if (t < c.H * c.W) v = at(*in, 0, t / c.W, t % c.W, k);
        auto& b = want[tau * Din + db];
        // A row is 256 bytes in two halves of 128, and a half interleaves two columns channel by
        // channel. Slot 37, channel 40 is in block 1 * 2 + 1 = 3 at 256 + 0 + 4 * 8, plus 2 for
        // the odd column: byte 290.
        const uint32_t off = r * 256 + (col / 2) * 128 + 4 * (k % 32);
        std::memcpy(&b[off + 2 * (col % 2)], &v, 2);
        // The partner column of a half written for one slot: zero.
        if (col % 2 == 0 && j + 1 == n) std::memset(&b[off + 2], 0, 2);
      }
    }
    return want;
  }
};

// With W = 5 the tokens 5, 2 and 9 are positions (1, 0), (0, 2) and (1, 4). The two -1 words lie
// past the header's count and are not read.
const Case kHeader3 = {2, 5, 32, 8, 4, {hdr(4, 3), 5, 0x00010002, 9, -1, -1}, 1};

TEST(MoeGather, HeaderRowBareRowAndZeroSlots) {
  const Case cases[] = {
      kHeader3,
      {1, 8, 32, 8, 4, {4, 7, -1}, 2},                  // no header: the count limits
      {1, 8, 32, 8, 4, {4, 7, -1}, 0},                  // nothing
      {1, 8, 32, 8, 4, {hdr(0, 2), 3, 8}, 5},           // token 8 >= H W: zeros
      {3, 3, 40, 8, 4, {hdr(1, 4), 8, 0, 4, 70000}, 1}, // W not a power of two; 70000 wraps to 4464
      {1, 1, 32, 8, 4, {hdr(0, 0), 0}, 3},              // no entries
  };
  for (auto const& c : cases) {
    Gather<QUint16CroutonTensor> g(c);
    ASSERT_EQ(g.run(OsS(1)), 0);
    EXPECT_EQ(g.blocks(), g.model()) << c.H << "x" << c.W << " count " << c.count;
  }
  // Slots 0..2 hold tokens 5, 2, 9; slot 3 (partner of slot 2) is zero.
  Gather<QUint16CroutonTensor> g(kHeader3);
  ASSERT_EQ(g.run(OsS(1)), 0);
  EXPECT_EQ(at(*g.out, 0, 0, 0, 7), at(*g.in, 0, 1, 0, 7));
  EXPECT_EQ(at(*g.out, 0, 0, 1, 7), at(*g.in, 0, 0, 2, 7));
  EXPECT_EQ(at(*g.out, 0, 0, 2, 7), at(*g.in, 0, 1, 4, 7));
  EXPECT_EQ(at(*g.out, 0, 0, 3, 7), 0);
}

// Random tokens below npos with 0 to 3 in the high half. Bit 31 stays clear, so the first word is
// not taken for a header, and the gather has to mask the high half away.
std::vector<int32_t> bare_tokens(uint32_t n, uint32_t npos, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> r(n);
  for (auto& v : r) v = static_cast<int32_t>(rng() % npos | (rng() % 4) << 16);
  return r;
}

TEST(MoeGather, TilesSlotsAndDepthBlocks) {
  // 33 tokens: tile 0 full, slot 0 of tile 1; slot 37: tile 1 row 1 column 1.
  for (uint32_t n : {32u, 33u, 37u, 64u, 70u}) {
    // 64 positions into three tiles; n = 70 is the one length that reaches the third.
    Case c{4, 16, 48, 8, 12, bare_tokens(n, 64, n), float(n)};
    Gather<QUint16CroutonTensor> g(c, n);
    ASSERT_EQ(g.run(OsS(1)), 0);
    EXPECT_EQ(g.blocks(), g.model()) << n;
    if (n == 70) {
      // Slot 37: tile 1, row 1, column 1 of its block.
      const uint32_t t = c.row[37] & 0xFFFF;
      // The same slot through the tensor's own indexing: tile 1 starts at column 4, so column 1 of
      // the tile is column 5. It checks the model's byte offsets independently.
      EXPECT_EQ(at(*g.out, 0, 1, 5, 40), at(*g.in, 0, t / 16, t % 16, 40));
    }
  }
  // K = 48: depth block 1 writes the first 64 bytes of each half only.
  Case c{1, 8, 48, 8, 4, {hdr(0, 4), 0, 1, 2, 3}, 1};
  Gather<QUint16CroutonTensor> g(c);
  ASSERT_EQ(g.run(OsS(1)), 0);
  const auto after = g.blocks();
  EXPECT_EQ(std::vector<uint8_t>(after[1].begin() + 64, after[1].begin() + 128),
            std::vector<uint8_t>(g.before[1].begin() + 64, g.before[1].begin() + 128));
  EXPECT_EQ(after, g.model());
  // Tokens past the output's tiles are not gathered.
  Case over{1, 64, 32, 8, 4, bare_tokens(40, 64, 9), 40};
  Gather<QUint16CroutonTensor> go(over);
  ASSERT_EQ(go.run(OsS(1)), 0);
  EXPECT_EQ(go.blocks(), go.model());
}

template <class T>
void slices_case() {
  for (uint32_t K : {32u, 96u, 160u}) {
    const uint32_t D = K / 32;
    Case c{8, 8, K, 8, 8, bare_tokens(45, 64, K), 45};
    // K gives 1, 3 or 5 depth blocks, so with 10 or 12 slices some have an empty share and must
    // return 0 without writing.
    for (uint32_t n : {1u, 2u, 3u, 10u, 12u}) {
      Gather<T> g(c, K + n);
      for (uint32_t i = 0; i < n; ++i) {
        const auto prev = g.blocks();
        // The low half of the operand is the number of slices, the high half the index of this
        // one.
        ASSERT_EQ(g.run(OsS(n | i << 16)), 0);
        const trisk::moe::Share s = trisk::moe::slice_share(D, OsS(n | i << 16));
        // Only this slice's depth blocks changed.
        const auto now = g.blocks();
        for (uint32_t b = 0; b < now.size(); ++b) {
          // Tiles follow each other with D blocks each, so b % D is the depth block within its
          // tile. A slice writes its depth range in both tiles.
          const bool mine = !s.empty() && b % D >= s.start && b % D < s.end;
          if (!mine) {
            EXPECT_EQ(now[b], prev[b]) << "block " << b;
          }
        }
      }
      EXPECT_EQ(g.blocks(), g.model()) << K << " over " << n;
      // The same seed gives the same tensors, now with the slices running at once on one output.
      // The threads are joined before the blocks are read.
      Gather<T> p(c, K + n);
      std::vector<std::thread> th;
      for (uint32_t i = 0; i < n; ++i) th.emplace_back([&, i] { EXPECT_EQ(p.run(OsS(n | i << 16)), 0); });
      for (auto& t : th) t.join();
      EXPECT_EQ(p.blocks(), p.model()) << K << " over " << n << " on threads";
    }
  }
  // Two slices over three depth blocks, one tile.
  Case one{1, 4, 96, 8, 4, {hdr(0, 3), 1, 2, 3}, 1};
  Gather<T> g(one);
  ASSERT_EQ(g.run(OsS(2)), 0);
  // Slice 0 of 2 takes one depth block of the three, slice 1 the other two.
  EXPECT_EQ(g.blocks(), g.model(0, 1));
  ASSERT_EQ(g.run(OsS(2 | 1 << 16)), 0);
  EXPECT_EQ(g.blocks(), g.model());
}

TEST(MoeGather, SlicesWriteTheirDepthBlocksOnly) { slices_case<QUint16CroutonTensor>(); }
TEST(MoeGather, TheVtcmTwinGathersAlike) { slices_case<QUint16CroutonTensor_TCM>(); }

TEST(MoeGather, PaddedOrMismatchedTensorsAreRefusedUntouched) {
  zp_test::LogCapture log;
  Tensors ts;
  {
    // An output of other depth blocks than the input.
    Gather<QUint16CroutonTensor> g(kHeader3);
    // 64 channels make two depth blocks where the input has one.
    QUint16CroutonTensor& narrow = g.ts.make<QUint16CroutonTensor>({1, 8, 4, 64});
    auto* p = &narrow;
    std::swap(g.out, p);
    // The old snapshot belongs to the output just swapped out, so it is taken again from the new
    // one before the run.
    g.before.clear();
    for (uint32_t i = 0; i < g.out->blocktab_len(); ++i) {
      auto* b = static_cast<uint8_t*>(*g.out->blocktab_at(i));
      g.before.emplace_back(b, b + 2048);
    }
    EXPECT_EQ(g.run(OsS(1)), 7);
    EXPECT_TRUE(log.contains("moe_gather.cpp:0::ERROR:MoeGatherTokens.v2"));
    EXPECT_EQ(g.blocks(), g.before);
  }
}

TEST(MoeGather, ThroughTheInterface) {
  OpRunner runner;
  const uint32_t H = 2, W = 4, K = 32;
  std::vector<uint16_t> act(H * W * K);
  // Each code occurs once in the activation, so a value from a wrong token or channel cannot match
  // by chance.
  for (uint32_t i = 0; i < act.size(); ++i) act[i] = static_cast<uint16_t>(1000 + i);
  OpTensor in{"cH", {1, H, W, K}, 0, 1.0f, bytes_of(act)};
  in.constant = true;
  const std::vector<int32_t> row = {hdr(1, 3), 6, 0x00010001, 3};
  OpTensor r{"fi", {1, 1, 1, 4}, 0, 1.0f, bytes_of(row)};
  auto konst_f = [](float v) {
    OpTensor t{"ff", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<float>{v})};
    t.constant = true;
    return t;
  };
  for (std::string sig : {"MoeGatherTokens.v2.qu16@cH*2.t*3", "MoeGatherTokens.v2.qu16.tcm@CH*2.t*3"}) {
    OpTensor i2 = in;
    // The tag of the activation and the output has to agree with the one in the signature.
    if (sig.find("tcm") != std::string::npos) i2.tag = "CH";
    OpTensor out{i2.tag, {1, 8, 4, K}, 0, 1.0f, {}};
    const OpRunner::Result res = runner.run(sig, {i2, r, konst_f(1), konst_f(1)}, out);
    ASSERT_EQ(res.load, 0) << sig;
    ASSERT_EQ(res.status, 0) << sig;
    ASSERT_EQ(res.elements.size(), 8u * 4 * K * 2);
    // Reads a code from the flat result, ordered by height, width and channel at two bytes each,
    // with no blocks involved.
    auto el = [&](uint32_t h, uint32_t w, uint32_t d) {
      uint16_t v;
      std::memcpy(&v, &res.elements[2 * ((h * 4 + w) * K + d)], 2);
      return v;
    };
    for (uint32_t d = 0; d < K; ++d) {
      EXPECT_EQ(el(0, 0, d), act[(1 * W + 2) * K + d]);
      EXPECT_EQ(el(0, 1, d), act[(0 * W + 1) * K + d]);
      EXPECT_EQ(el(0, 2, d), act[(0 * W + 3) * K + d]);
      EXPECT_EQ(el(0, 3, d), 0);
    }
    // An activation with leading pads would be read at the wrong tokens.
    OpTensor padded = i2;
    padded.pad = {0, 1, 1, 0};
    EXPECT_EQ(runner.run(sig, {padded, r, konst_f(1), konst_f(1)}, out).status, 7) << sig;
  }
}

}  // namespace
}  // namespace moe_gather_test
}  // namespace ops_int_test
