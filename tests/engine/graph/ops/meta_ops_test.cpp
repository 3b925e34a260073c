// The sync, dummy and block-zap meta ops: their registrations, the sync op's
// place in its list, and block-zap programs in row and lane modes, single
// and paired, against expected bytes with canaries around the blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/ops/sync_blockzap_ops.h"
#include "engine/serial/class_registry.h"
#include "engine/serial/deserz.h"
#include "tests/support/log_capture.h"

namespace meta_ops_test {
namespace {

using trisk::BlockZapResult;

TEST(MetaOps, RegisteredUnderTheirNamesWithTheirCodes) {
  struct Case {
    char const* name;
    uint32_t code;
  } cases[] = {{"@SyncOp", 18}, {"@DummyOp1", 50}, {"@DummyOp2", 82}, {"@DummyOp3", 114}, {"@BlockZap", 34}};
  auto& m = trisk::op_deserializer_map();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = m.find(c.name);
    ASSERT_NE(it, m.end());
    EXPECT_EQ(it->second.fn.code, c.code);
    EXPECT_FALSE(it->second.package_op);
  }
  // This second lookup goes by C++ type, not by name. DummyOp is a template, so each instantiation
  // has a typeid of its own, and <3> is the one tried here.
  for (std::type_info const* ti : {&typeid(trisk::SyncOp), &typeid(trisk::BlockZapOp), &typeid(trisk::DummyOp<3>)}) {
    trisk::op_info_t const* info = trisk::op_info_map_lookup(*ti);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->cost.param, 256.0f);
    EXPECT_EQ(info->cost.fn, &trisk::constant_cost);
    EXPECT_EQ(info->flags, 0u);
    EXPECT_EQ(info->factory, nullptr);
  }
}

TEST(MetaOps, ASyncOpStaysInItsListAndIsNeverRunDirectly) {
  Graph g(7);
  // The op is read from a stream of zero bytes, which holds only while SyncOp takes no payload;
  // the one char merely supplies a valid pointer.
  char none = 0;
  trisk::Deserz d(nullptr, &none, 0, &g);
  trisk::SyncOp op(d);
  trisk::exec_pair p = op.compile(g);
  ASSERT_NE(p.first, nullptr);
  EXPECT_NE(p.first, &trisk::Executable::no_op_function) << "compilation would drop the entry and its checkpoints";
  // The compiled function answers 0 although execute() itself fails with 255 below, so the pair
  // from compile() must not lead back to execute().
  EXPECT_EQ(p.first(p.second, &g, trisk::OsS(0)), 0);
  EXPECT_EQ(op.op_flags(nullptr), 0x20000u);
  zp_test::LogCapture log;
  EXPECT_EQ(op.execute(&g, trisk::OsS(0)), 255);
  EXPECT_TRUE(log.contains("SyncOp::execute function is not supported"));
}

// A VTCM window of `blocks` blocks inside a buffer with canary bytes before
// and after it.
struct Window {
  // A block is eight rows of 256 bytes, and each row is an even vector of 128 bytes followed by an
  // odd one.
  static constexpr uint32_t kBlock = 2048;
  static constexpr uint32_t kBlocks = 4;
  static constexpr uint32_t kSize = kBlocks * kBlock;
  static constexpr uint32_t kCanary = 256;
  static constexpr uint32_t kPad = 0xA5A5A5A5u;

  // Rounding up to 128 moves the base by at most 127 bytes, which the extra 128 in the size pays
  // for. At least kCanary bytes therefore remain on both sides of the window. The base points into
  // storage, so storage must not be resized and a Window must not be copied.
  Window() : storage(kSize + 2 * kCanary + 128) {
    uintptr_t a = (reinterpret_cast<uintptr_t>(storage.data()) + kCanary + 127) & ~uintptr_t{127};
    base = reinterpret_cast<uint8_t*>(a);
    for (size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<uint8_t>(0x3C ^ i);
    // i * 7 repeats every 256 bytes, so without the added i / 2048 all blocks would hold the same
    // bytes and a copy from the wrong block would go unnoticed. With it, block 1 starts with 1 and
    // block 2 with 2.
    for (uint32_t i = 0; i < kSize; ++i) base[i] = static_cast<uint8_t>(i * 7 + i / 2048);
    // The snapshot has to follow both fills: tests edit it through want() and then compare it with
    // the whole of storage, canaries and untouched blocks included.
    expect = storage;
  }
  // The window's offset is measured in storage and applied to expect, whose own allocation may be
  // aligned differently. want(2, 5) is 4101 bytes past that offset.
  uint8_t& want(uint32_t block, uint32_t byte) { return expect[base - storage.data() + block * kBlock + byte]; }
  uint8_t at(uint32_t block, uint32_t byte) const { return base[block * kBlock + byte]; }
  // Appends the 0 word that ends a program. The vector is taken by value, so the caller's list
  // stays as it was.
  BlockZapResult run(std::vector<uint32_t> words) {
    words.push_back(0);
    return trisk::run_blockzap_program(words.data(), static_cast<uint32_t>(words.size()), base, kSize);
  }
  // Pads the given lanes of the vectors of one half (0 even, 128 odd) of a block.
  void pad_lanes(uint32_t block, uint32_t half, bool (*lane)(uint32_t)) {
    // Row r starts at 256 * r, so r = 1 with half = 128 covers bytes 384 to 511 of the block.
    for (uint32_t r = 0; r < 8; ++r)
      for (uint32_t j = 0; j < 128; ++j)
        if (lane(j)) want(block, 256 * r + half + j) = 0xA5;
  }
  // Block dst of the expectation becomes what block src holds now.
  void copy_block(uint32_t src, uint32_t dst) { std::memcpy(&want(dst, 0), base + src * kBlock, kBlock); }

  std::vector<uint8_t> storage;
  std::vector<uint8_t> expect;
  uint8_t* base;
};

constexpr uint32_t kBlock = Window::kBlock;
constexpr uint32_t kSize = Window::kSize;
constexpr uint32_t kPad = Window::kPad;

class BlockZapWindow : public ::testing::Test, public Window {};

bool all_lanes(uint32_t) { return true; }
bool first_quarter(uint32_t j) { return j < 32; }
bool last_quarter(uint32_t j) { return j >= 96; }
bool bit1_clear(uint32_t j) { return (j & 2u) == 0; }

// In a command word the low 15 bits count the blocks or pairs, bit 15 asks for pairs, bits 16 and
// up hold the unit count m, bit 22 counts from the end and bit 23 selects row mode. 0x00C20001 is
// thus one block, m = 2, from the end. Byte offsets follow the command.
TEST_F(BlockZapWindow, RowModeZapsTheFirstOrLastUnits) {
  // Two blocks, first 3 units; one block, last 2 units; m = 0 writes nothing.
  ASSERT_EQ(run({kPad, 0x00830002u, 0, 2 * kBlock, 0x00C20001u, 3 * kBlock, 0x00800001u, kBlock}),
            BlockZapResult::done);
  // A unit is one row of 256 bytes, so m = 3 pads bytes 0 to 767 of the two blocks listed, 0 and
  // 2.
  for (uint32_t i = 0; i < 3 * 256; ++i) want(0, i) = want(2, i) = 0xA5;
  // The last two of eight units begin at 6 * 256 = 1536. Block 1, named with m = 0, gets no
  // expectation and must keep its bytes.
  for (uint32_t i = 6 * 256; i < kBlock; ++i) want(3, i) = 0xA5;
  EXPECT_EQ(storage, expect);
}

TEST_F(BlockZapWindow, RowModePairsCopyTheRestAndZapTheDestination) {
  // m = 8 with a pair: only pad; m = 2 from the end after a new pad value.
  copy_block(1, 3);
  // The pair's operands are source, then destination. With m = 8 no row is left to copy, so
  // nothing of block 0 shows up in block 2.
  for (uint32_t i = 0; i < kBlock; ++i) want(2, i) = 0xA5;
  // The command word 1 replaces the pad value by the word after it, so this later pair pads with
  // 0x11 while block 2 keeps 0xA5. Rows 0 to 5 of block 3 come from block 1.
  for (uint32_t i = 6 * 256; i < kBlock; ++i) want(3, i) = 0x11;
  ASSERT_EQ(run({kPad, 0x00888001u, 0, 2 * kBlock, 1, 0x11111111u, 0x00C28001u, kBlock, 3 * kBlock}),
            BlockZapResult::done);
  EXPECT_EQ(storage, expect);
}

TEST_F(BlockZapWindow, LaneModeSingleBlocks) {
  struct Case {
    char const* name;
    uint32_t w;
    uint32_t half;
    bool (*lanes)(uint32_t);
    // Asks for the half opposite to `half` to be padded whole. For c = 12 `half` is 128, so the
    // even vectors at 0 are the ones filled.
    bool other_full;
  } cases[] = {
      {"c = 8: nothing", 0x00080001u, 0, nullptr, false},
      {"c = 9: the first 32 bytes of the even vectors", 0x00090001u, 0, first_quarter, false},
      {"c = 12: the even half whole", 0x000C0001u, 128, nullptr, true},
      {"c = 9 inverted: the last 32 bytes of the odd vectors", 0x00490001u, 128, last_quarter, false},
      {"c = 25: lanes with bit 1 clear", 0x00190001u, 0, bit1_clear, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new window, because padding left by an earlier case would hide a missing
    // write in the next.
    Window fresh;
    if (c.lanes) fresh.pad_lanes(1, c.half, c.lanes);
    if (c.other_full) fresh.pad_lanes(1, 128 - c.half, all_lanes);
    // Block 1 has neighbours on both sides inside the window, so a write that strays either way
    // breaks the comparison.
    ASSERT_EQ(fresh.run({kPad, c.w, kBlock}), BlockZapResult::done);
    EXPECT_EQ(fresh.storage, fresh.expect);
  }
}

TEST_F(BlockZapWindow, LaneModePairs) {
  struct Case {
    char const* name;
    uint32_t w;
    uint32_t half;
    bool (*lanes)(uint32_t);
    bool other_full;
  } cases[] = {
      {"c = 8: a plain copy", 0x00088001u, 0, nullptr, false},
      {"c = 9", 0x00098001u, 0, first_quarter, false},
      {"c = 12: the other half padded", 0x000C8001u, 128, nullptr, true},
      {"c = 9 inverted", 0x00498001u, 128, last_quarter, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Window f;
    // The copy must come before the padding, since it overwrites all of block 2 in the
    // expectation.
    f.copy_block(0, 2);
    if (c.lanes) f.pad_lanes(2, c.half, c.lanes);
    if (c.other_full) f.pad_lanes(2, 128 - c.half, all_lanes);
    ASSERT_EQ(f.run({kPad, c.w, 0, 2 * kBlock}), BlockZapResult::done);
    EXPECT_EQ(f.storage, f.expect);
  }
}

// Every lane code and both senses, single blocks and pairs, against the lane
// rule written out: c' = c or ~c, s = c or -c, low two bits; the masked half
// by bit 2 of c', the pattern 0x10 or 1 << s, the table and its complement.
TEST(BlockZapLanes, EveryLaneCodeInBothSensesEqualsTheLaneRule) {
  // 8 to 47 is the accepted range; 7 and 48 are refused in BadProgramsWriteNothing. The rule below
  // looks at bits 0, 1, 2 and 4 of c, so codes such as 9 and 33 expect the same lanes.
  for (uint32_t c = 8; c <= 47; ++c)
    for (uint32_t inv = 0; inv < 2; ++inv)
      for (uint32_t pairs = 0; pairs < 2; ++pairs) {
        SCOPED_TRACE(testing::Message() << "c " << c << " inv " << inv << " pairs " << pairs);
        // For c = 9 inverted, ~9 ends in 0110 and -9 in 0111. Bit 2 of cc then picks the odd half
        // and s is 3, whereas plain c = 9 gives the even half and s = 1.
        const uint32_t cc = inv ? ~c : c, s = (inv ? 0u - c : c) & 3u;
        const uint32_t masked = (cc & 4u) != 0 ? 128u : 0u;
        // Bit 4 takes precedence over s. Without it, s = 0 yields an empty pattern, so no lane is
        // masked, as for c = 8 and c = 12.
        const uint32_t p = (c & 16u) != 0 ? 16u : (s == 0 ? 0u : 1u << s);
        // This tests c and not cc: inversion swaps the half that is masked but does not change
        // whether the other one is filled.
        const bool full = (c & 4u) != 0;
        bool lane[128];
        for (uint32_t j = 0; j < 128; ++j) {
          // The quarters of a vector get 14, 12, 8 and 0 in the low bits. Pattern 2 therefore
          // matches the first 32 lanes, 4 the first 64 and 8 the first 96; inverted, 8 matches
          // just the last 32.
          uint32_t t = ((j & 2u) == 0 ? 16u : 0u) | ((14u << (j / 32)) & 14u);
          if (inv) t = ~t & 0xFFu;
          lane[j] = (t & p) != 0;
        }
        Window f;
        const uint32_t src = pairs ? 0 : 1, dst = pairs ? 2 : 1;
        if (pairs) f.copy_block(0, 2);
        for (uint32_t r = 0; r < 8; ++r)
          for (uint32_t j = 0; j < 128; ++j) {
            if (lane[j]) f.want(dst, 256 * r + masked + j) = 0xA5;
            if (full) f.want(dst, 256 * r + (128 - masked) + j) = 0xA5;
          }
        // Bit 23 stays clear, which makes this a lane command, and the count is one block or one
        // pair.
        const uint32_t w = (inv << 22) | (c << 16) | (pairs << 15) | 1u;
        std::vector<uint32_t> prog{kPad, w};
        if (pairs) prog.push_back(src * kBlock);
        prog.push_back(dst * kBlock);
        ASSERT_EQ(f.run(prog), BlockZapResult::done);
        EXPECT_EQ(f.storage, f.expect);
      }
}

TEST_F(BlockZapWindow, APadValueAloneEndsAtOnce) {
  EXPECT_EQ(run({kPad}), BlockZapResult::done);
  EXPECT_EQ(storage, expect);
}

// Two of the programs put a sound row command for block 0 before the bad one. Its padding must not
// appear either, so the whole program has to be checked before the first write.
TEST_F(BlockZapWindow, BadProgramsWriteNothing) {
  struct Case {
    char const* name;
    std::vector<uint32_t> words;
    // The offset 0xFFFFF800 plus 2048 is exactly 2^32 and wraps to 0 in 32 bits, so the bounds
    // check must not rest on such a sum. The count 0x7FFF claims 32767 blocks but one offset
    // follows, and nine units exceed the eight of a block.
    BlockZapResult result;
  } cases[] = {
      {"lane code 7", {kPad, 0x00830001u, 0, 0x00070001u, kBlock}, BlockZapResult::bad_lane_code},
      {"lane code 48", {kPad, 0x00300001u, kBlock}, BlockZapResult::bad_lane_code},
      {"a block reaching past the window", {kPad, 0x00830001u, 0, 0x00830001u, kSize - kBlock + 128},
       BlockZapResult::block_outside_vtcm},
      {"an offset near 2^32", {kPad, 0x00888001u, 0, 0xFFFFF800u}, BlockZapResult::block_outside_vtcm},
      {"operands past the payload", {kPad, 0x00837FFFu, 0}, BlockZapResult::bad_program},
      {"a pad command without its value", {kPad, 1}, BlockZapResult::bad_program},
      {"nine units", {kPad, 0x00890001u, 0, 0}, BlockZapResult::bad_program},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the interpreter directly because run() would append a 0, and that word could stand in
    // for the missing operand or pad value.
    std::vector<uint32_t> w = c.words;
    // No terminating 0 for the truncated cases.
    BlockZapResult r = trisk::run_blockzap_program(w.data(), static_cast<uint32_t>(w.size()), base, kSize);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(storage, expect);
  }
}

TEST(BlockZapOp, ReadsItsBlockAndFailsWithoutVtcm) {
  Graph g(7);
  // B = 10: the pad value, one row command and half a word.
  std::vector<uint32_t> stream = {10, 0xA5A5A5A5u, 0x00810001u, 0x1234u};
  trisk::Deserz d(nullptr, reinterpret_cast<char const*>(stream.data()), 16, &g);
  // The op places its parameter block in the crate's memory, given here as a small local region;
  // it must outlive the op, whose params point to it.
  alignas(8) char region[64];
  d.dcrate.next = region;
  d.dcrate.end = region + sizeof(region);
  trisk::BlockZapOp op(d);
  ASSERT_NE(op.params, nullptr);
  // The stored size is 4 more than the 10 payload bytes.
  EXPECT_EQ(op.params[0], 14u);
  EXPECT_EQ(op.params[1], 0xA5A5A5A5u);
  EXPECT_EQ(op.params[2], 0x00810001u);
  // The trailing half word 0x1234 is dropped, and the 0 in its place is the word that ends a
  // program.
  EXPECT_EQ(op.params[3], 0u) << "the word after the payload's whole words";
  EXPECT_EQ(op.op_flags(nullptr), 0x400004u);
  zp_test::LogCapture log;
  EXPECT_EQ(op.execute(&g, trisk::OsS(0)), 255) << "outside a run there is no VTCM";
  EXPECT_EQ(op.allocate(g), 255);
  EXPECT_TRUE(log.contains("Memory layout optimization is unavailable"));
}

TEST(BlockZapOp, APayloadLongerThanTheStreamIsRefused) {
  Graph g(7);
  // The length claims almost 4 GiB while four bytes follow it. Adding as little as 16 to it wraps
  // to 0 in 32 bits, so a check on a rounded or enlarged length could pass by mistake.
  std::vector<uint32_t> stream = {0xFFFFFFF0u, 0};
  trisk::Deserz d(nullptr, reinterpret_cast<char const*>(stream.data()), 8, &g);
  alignas(8) char region[64];
  d.dcrate.next = region;
  d.dcrate.end = region + sizeof(region);
  EXPECT_THROW(trisk::BlockZapOp op(d), trisk::deser_error);
}

}  // namespace
}  // namespace meta_ops_test
