// Block references and every form of block list, with their errors.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "engine/tensor/tensor_types.h"
#include "tests/engine/graph/graph_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/tensor_writer.h"

namespace graph_test {
namespace block_list_test {
namespace {

using zp_test::BlockList;

// Fills the table before a decode, so an entry that still holds it was not written. It cannot be
// mistaken for the decoded values expected here: 0, the marker 2, and pool addresses.
constexpr uint32_t kSentinel = 0xDEADBEEFu;

// Loads a four-pool table before each test. Stream references number pools from 1, so pool 2 of a
// reference is pools()[1], and 0 stands for no storage. The sizes set the bounds the tests probe:
// offset 0x2000 is the end of pool 2, 0x100000 of pool 3 and 0x100 of pool 4.
struct BlockListTest : AllocTest {
  void SetUp() override {
    zp_test::GraphWriter w;
    // Pool 1 is the whole VTCM; pool 2 is 8 KiB, pool 3 1 MiB, pool 4 256 bytes.
    w.allocator_section(0, with_tcm({{8192, 256, kDdr, {}}, {0x100000, 4096, kDdr, {}}, {256, 256, kDdr, {}}},
                                    kVtcmSize));
    // A fatal failure in SetUp keeps the test body from running, so no test decodes against a
    // table that did not load.
    ASSERT_EQ(load(w), 0);
  }
  // The expected 32-bit address of an offset in a pool numbered from 1. The offset is not checked,
  // and the pool must be 1 to the table's size: 0 would wrap the index.
  uint32_t P(unsigned pool, uint32_t off) { return addr32(pools()[pool - 1].address) + off; }

  // What one decode left behind, copied out of the reader so that it can be examined after the
  // reader is gone.
  struct Decoded {
    std::vector<uint32_t> out;  // n entries plus two guard entries
    // Empty when the reader has no error text, which lets the good cases compare with "".
    std::string error;
    unsigned consumed;  // words read
  };
  // Decodes one list of n entries with a fresh reader. With block_bytes 0 an entry only has to
  // start inside its pool: offset 0x1FFE of the 0x2000-byte pool 2 is taken, 0x2000 is refused. A
  // nonzero value requires the whole block of that size to fit as well.
  Decoded decode(std::vector<uint32_t> const& words, unsigned n, unsigned block_bytes = 0) {
    auto d = block_reader(words);
    // Two entries more than the decoder is told of, so a run that writes past n lands in the
    // vector and shows up as a changed sentinel instead of corrupting memory.
    std::vector<void const*> out(n + 2, reinterpret_cast<void const*>(kSentinel));
    char const* end = alloc().deserialize_blocks(*d, out.data(), n, block_bytes);
    Decoded r;
    for (void const* p : out) r.out.push_back(addr32(p));
    r.error = d->error_text ? d->error_text : "";
    // The decoder returns its read position in bytes from the start of the stream; a word is 4
    // bytes.
    r.consumed = static_cast<unsigned>(end - d->buffer_start()) / 4;
    return r;
  }
};

// Each case checks the addresses, the entry after the table and the number of words read, because
// a form that gives the right addresses but reads a word too many would misplace whatever follows
// it in a stream.
TEST_F(BlockListTest, EveryFormDecodesToItsAddresses) {
  struct Case {
    char const* name;
    BlockList list;
    std::function<std::vector<uint32_t>()> want;
  };
  // Each field is a block number in pool 1, in units of 2048 bytes. Field 31 is the last block of
  // the 64 KiB VTCM: 31 * 2048 = 63488, and 2048 more is 65536.
  std::vector<uint32_t> ten_fields{0, 1, 2, 3, 4, 5, 6, 7, 30, 31};
  // 4095 & 31 is 31, so this list has the last VTCM block in its middle, not at its end.
  std::vector<uint32_t> seven_fields{9, 8, 4095 & 31, 1, 2, 3, 17};
  Case cases[] = {
      {"short select", BlockList().short_select(2, 0x200), [&] { return std::vector<uint32_t>{P(2, 0x200)}; }},
      {"short select of the VTCM base", BlockList().short_select(1, 0),
       [&] { return std::vector<uint32_t>{addr32(vtcm())}; }},
      {"long select", BlockList().long_select(3, 0x12340), [&] { return std::vector<uint32_t>{P(3, 0x12340)}; }},
      {"offsets in the current pool", BlockList().short_select(2, 0x100).offset(0x40).offset(0x1FFE),
       [&] { return std::vector<uint32_t>{P(2, 0x100), P(2, 0x40), P(2, 0x1FFE)}; }},
      {"word 1 is a null entry", BlockList().word(1), [&] { return std::vector<uint32_t>{0}; }},
      {"word 5 is one marker", BlockList().word(5), [&] { return std::vector<uint32_t>{2}; }},
      {"marker run", BlockList().markers(3).short_select(4, 0), [&] { return std::vector<uint32_t>{2, 2, 2, P(4, 0)}; }},
      {"long marker run", BlockList().markers(12), [&] { return std::vector<uint32_t>(12, 2); }},
      {"stride run", BlockList().short_select(2, 0).stride_run(4, 256),
       [&] { return std::vector<uint32_t>{P(2, 0), P(2, 256), P(2, 512), P(2, 768), P(2, 1024)}; }},
      {"long stride run downwards", BlockList().long_select(3, 0x10000).stride_run(10, -64),
       [&] {
         std::vector<uint32_t> v;
         // A run of 10 adds ten entries after the one it starts from, hence eleven in all; the
         // last is at 0x10000 - 640 = 0xFD80.
         for (int i = 0; i <= 10; ++i) v.push_back(P(3, 0x10000 - 64 * i));
         return v;
       }},
      {"scaled stride run", BlockList().long_select(3, 0).stride_run(3, 64 * 1000, true),
       [&] { return std::vector<uint32_t>{P(3, 0), P(3, 64000), P(3, 128000), P(3, 192000)}; }},
      {"stride run from an offset word", BlockList().short_select(2, 0).offset(0x400).stride_run(3, 512),
       [&] { return std::vector<uint32_t>{P(2, 0), P(2, 0x400), P(2, 0x600), P(2, 0x800), P(2, 0xA00)}; }},
      {"VTCM list of two", BlockList().vtcm_list({1, 3}),
       [&] { return std::vector<uint32_t>{P(1, 2048), P(1, 3 * 2048)}; }},
      {"VTCM list of ten", BlockList().vtcm_list(ten_fields),
       [&] {
         std::vector<uint32_t> v;
         for (uint32_t f : ten_fields) v.push_back(P(1, f * 2048));
         return v;
       }},
      {"VTCM list of seven", BlockList().vtcm_list(seven_fields),
       [&] {
         std::vector<uint32_t> v;
         for (uint32_t f : seven_fields) v.push_back(P(1, f * 2048));
         return v;
       }},
      {"VTCM list then offsets in pool 1", BlockList().vtcm_list({0, 1, 2, 3}).offset(0x8000),
       [&] { return std::vector<uint32_t>{P(1, 0), P(1, 2048), P(1, 4096), P(1, 6144), P(1, 0x8000)}; }},
      {"halfword group without a pool uses pool 1", BlockList().halfword_group(1, {1, 2, 3}),
       [&] { return std::vector<uint32_t>{P(1, 64), P(1, 128), P(1, 192)}; }},
      {"halfword group in the current pool", BlockList().long_select(3, 0).halfword_group(3, {0x10, 0x20, 0x30, 0x40, 0x50}),
       [&] {
         // Code 3 shifts each field left by 8, so 0x10 becomes 0x1000. Across the cases the shift
         // is the code plus 5: code 1 gives 64-byte steps, code 2 gives 128. The select's own
         // entry comes first.
         return std::vector<uint32_t>{P(3, 0), P(3, 0x1000), P(3, 0x2000), P(3, 0x3000), P(3, 0x4000), P(3, 0x5000)};
       }},
      {"halfword group with a reference word", BlockList().long_select(3, 0).halfword_group(2, {1, 2, 3}, true, 0x1000),
       [&] { return std::vector<uint32_t>{P(3, 0), P(3, 0x1080), P(3, 0x1100), P(3, 0x1180)}; }},
      // The same forms typed by hand, independent of the writer.
      {"hand-typed select, stride and offset", BlockList().word(0x00800009).word(3).word(0x00030040).word(0x10),
       [&] { return std::vector<uint32_t>{P(2, 512), P(2, 576), P(2, 640), P(2, 704), P(2, 0x10)}; }},
      {"hand-typed VTCM list", BlockList().word(0x00301007), [&] {
         // The low byte 07 marks the form; bits 8 to 19 hold the first field, 0x010, and bits 20
         // to 31 the second, 0x003.
         return std::vector<uint32_t>{P(1, 0x10 * 2048), P(1, 3 * 2048)};
       }},
      // Code 0: the reference word gives offset 0x100 and code 3 (shift 8).
      {"hand-typed halfword group", BlockList().word(0x0005020F).word(0x00000103).word(0x00060002), [&] {
         // Data words give their low half first, and the header's upper half comes last:
         // 0x00060002 yields 2 then 6, and 0x0005020F yields 5.
         return std::vector<uint32_t>{P(1, 0x100 + (2 << 8)), P(1, 0x100 + (6 << 8)), P(1, 0x100 + (5 << 8))};
       }},
      {"stride run after a halfword group",
       BlockList().short_select(2, 0).halfword_group(1, {1, 2, 3}).stride_run(3, 64),
       [&] { return std::vector<uint32_t>{P(2, 0), P(2, 64), P(2, 128), P(2, 192), P(2, 256), P(2, 320), P(2, 384)}; }},
  };
  for (auto& c : cases) {
    std::vector<uint32_t> want = c.want();
    // The table length comes from the expected entries, so every list has to fill its table
    // exactly.
    unsigned n = static_cast<unsigned>(want.size());
    Decoded r = decode(c.list.words(), n);
    EXPECT_EQ(r.error, "") << c.name;
    std::vector<uint32_t> got(r.out.begin(), r.out.begin() + n);
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(r.out[n], kSentinel) << c.name;
    EXPECT_EQ(r.consumed, c.list.words().size()) << c.name;
  }
}

// The reader's text and the log line are checked separately because they differ for several forms:
// the text is "bad_encoding" where the log says "bad encoding".
TEST_F(BlockListTest, ErrorsStopDecodingWithTheirTexts) {
  struct Case {
    char const* name;
    BlockList list;
    // Table length given to the decoder. In the "beyond the table" cases it is smaller than what
    // the list would produce.
    unsigned n;
    char const* text;
    char const* log;
    unsigned written;  // entries before the error
  };
  Case cases[] = {
      {"offset without a pool", BlockList().offset(0x40), 1, "bad encoding", "bad encoding", 0},
      {"offset at the pool end", BlockList().short_select(2, 0).offset(8192), 2, "bad encoding", "bad encoding", 1},
      {"markers end the current pool", BlockList().short_select(2, 0).markers(1).offset(0), 3, "bad encoding",
       "bad encoding", 2},
      {"marker run beyond the table", BlockList().markers(3), 2, "bad_encoding", "bad encoding", 0},
      {"marker run above 255", BlockList().markers(256), 300, "bad_encoding", "bad encoding", 0},
      {"stride run of 2", BlockList().short_select(2, 0).stride_run(2, 64), 3, "bad_encoding", "bad encoding", 1},
      {"stride not a multiple of 64", BlockList().short_select(2, 0).stride_run(3, 100), 4, "bad_encoding",
       "bad encoding", 1},
      {"stride run without a pool", BlockList().stride_run(3, 64), 3, "bad_encoding", "bad encoding", 0},
      {"stride run beyond the table", BlockList().short_select(2, 0).stride_run(3, 64), 3, "bad_encoding",
       "bad encoding", 1},
      {"stride run above 255", BlockList().short_select(2, 0).stride_run(256, 0), 300, "bad_encoding",
       "bad encoding", 1},
      {"stride run leaving the pool", BlockList().short_select(2, 0x1F00).stride_run(3, 256), 4, "bad format-4",
       "bad format-4", 1},
      {"stride run below the pool", BlockList().short_select(2, 0x100).stride_run(3, -256), 4, "bad format-4",
       "bad format-4", 1},
      {"short select outside the pool", BlockList().short_select(2, 8192), 1, "bad offset", "bad offset", 0},
      {"long select outside the pool", BlockList().long_select(4, 256), 1, "bad offset", "bad offset", 0},
      {"VTCM list beyond the table", BlockList().vtcm_list({1, 2, 3, 4}), 3, "bad_encoding", "bad encoding", 0},
      {"halfword group with bit 4", BlockList().word(0x1F | (1 << 6)).word(0), 3, "bad_encoding", "bad encoding", 0},
      {"halfword group with bit 5", BlockList().word(0x2F | (1 << 6)).word(0), 3, "bad_encoding", "bad encoding", 0},
      {"halfword group with an empty header", BlockList().word(0xF).word(0), 1, "bad_encoding", "bad encoding", 0},
      {"halfword group beyond the table", BlockList().halfword_group(1, {1, 2, 3, 4, 5}), 4, "bad_encoding",
       "bad encoding", 0},
      {"halfword group outside the pool", BlockList().short_select(2, 0).halfword_group(7, {1, 2, 3}), 4, "bad offset",
       "bad offset", 1},
      {"halfword reference outside the pool", BlockList().short_select(4, 0).halfword_group(1, {0, 0, 0}, true, 256), 4,
       "bad offset", "bad offset", 1},
  };
  for (auto& c : cases) {
    zp_test::LogCapture logs;
    Decoded r = decode(c.list.words(), c.n);
    EXPECT_EQ(r.error, c.text) << c.name;
    EXPECT_TRUE(logs.contains(c.log)) << c.name;
    // A failing run or group leaves none of its entries behind, even those that would fit. The run
    // of -256 from 0x100 could place one entry at offset 0 before leaving pool 2, yet only the
    // select's entry is written. The two guard entries are covered too.
    for (unsigned i = c.written; i < c.n + 2; ++i) EXPECT_EQ(r.out[i], kSentinel) << c.name << " entry " << i;
  }
}

TEST_F(BlockListTest, VtcmListsStayInsideTheVtcmPool) {
  // A pickle whose VTCM pool is 16 KiB: block 8 starts at its end.
  zp_test::GraphWriter w;
  // Replaces the fixture's table. The VTCM itself is still 64 KiB, so block 8 is real memory; the
  // limit tested is the pool's recorded size, 16384 / 2048 = 8 blocks.
  w.allocator_section(0, with_tcm({}, 16384));
  ASSERT_EQ(load(w), 0);
  EXPECT_EQ(decode(BlockList().vtcm_list({0, 7}).words(), 2).error, "");
  zp_test::LogCapture logs;
  Decoded r = decode(BlockList().vtcm_list({0, 8}).words(), 2);
  EXPECT_EQ(r.error, "bad offset");
  // Block 0 is valid, but the list is refused as a whole and its entry stays unwritten.
  EXPECT_EQ(r.out[0], kSentinel);
  // The largest 12-bit field, placed first, so that a bad field is caught wherever it stands in
  // the list.
  EXPECT_EQ(decode(BlockList().vtcm_list({4095, 0}).words(), 2).error, "bad offset");
}

// The table ends at pool 4, so 5 is the first bad id. Unlike a bad offset, which sets the reader's
// error text or gives null, a bad pool id throws, and callers have to expect both.
TEST_F(BlockListTest, PoolIdsBeyondTheTableThrow) {
  EXPECT_THROW(decode(BlockList().short_select(5, 0).words(), 1), std::out_of_range);
  EXPECT_THROW(decode(BlockList().long_select(100000, 0).words(), 1), std::out_of_range);
  EXPECT_THROW(alloc().map_block_reference(5, 0), std::out_of_range);
}

TEST_F(BlockListTest, TheFirstErrorWins) {
  auto d = block_reader(BlockList().offset(4).words());
  // Set before the decode, whose own failure (an offset word with no current pool) would otherwise
  // report "bad encoding".
  d->set_error_text("earlier");
  zp_test::LogCapture logs;
  void const* out[1];
  alloc().deserialize_blocks(*d, out, 1, 0);
  EXPECT_STREQ(d->error_text, "earlier");
}

// Decoding stops once n entries are filled and leaves the reader at the next word, so lists can
// stand back to back without a length or a separator.
TEST_F(BlockListTest, ListsFollowOneAnother) {
  BlockList both = BlockList().short_select(2, 0x100).stride_run(3, 64);
  both.long_select(3, 0x40).offset(0x80);
  auto d = block_reader(both.words());
  void const* a[4];
  void const* b[2];
  alloc().deserialize_blocks(*d, a, 4, 0);
  // Starts where the first call stopped: the select and the run of 3 filled its four entries.
  // Reaching the buffer's end shows that neither call read too much or too little.
  char const* end = alloc().deserialize_blocks(*d, b, 2, 0);
  EXPECT_EQ(addr32(a[3]), P(2, 0x100 + 192));
  EXPECT_EQ(addr32(b[0]), P(3, 0x40));
  EXPECT_EQ(addr32(b[1]), P(3, 0x80));
  EXPECT_EQ(end, d->buffer_end());
}

TEST_F(BlockListTest, SingleReferences) {
  // Pool 0 means no storage, so the offset beside it is ignored.
  EXPECT_EQ(alloc().map_block_reference(0, 12345), nullptr);
  EXPECT_EQ(addr32(alloc().map_block_reference(2, 0x1000)), P(2, 0x1000));
  EXPECT_EQ(addr32(alloc().map_block_reference(1, 0)), addr32(vtcm()));
  zp_test::LogCapture logs;
  // Pool 4 is 256 bytes, so this offset is its end. A single reference reports that with null and
  // a log line, not with an exception.
  EXPECT_EQ(alloc().map_block_reference(4, 256), nullptr);
  EXPECT_TRUE(logs.contains("bad offset"));
}

// A tensor's storage block must end inside its pool: a reference near a
// pool's end is taken only for as many bytes as remain.
TEST_F(BlockListTest, AStorageBlockMustEndInsideItsPool) {
  struct Case {
    unsigned pool;
    uint32_t offset;
    // 64 bits wide so that 1 << 32 does not become 0. The sum with the offset must not wrap
    // either: 0x40 + 0xFFFFFFFF is 0x3F in 32 bits and would seem to fit.
    uint64_t bytes;
    bool fits;
  };
  const Case cases[] = {
      {2, 0, 8192, true},         {2, 0x1F00, 256, true},        {2, 0x1F00, 257, false},
      {2, 0x1F00, 0x1000, false}, {4, 0, 256, true},             {4, 0, 257, false},
      {3, 0x40, 0xFFFC0, true},   {3, 0x40, 0xFFFFFFFFu, false}, {2, 0x100, uint64_t{1} << 32, false},
      {0, 0, 1u << 20, true},  // no storage
      {5, 0, 1, false},        // no such pool
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "pool " << c.pool << " offset " << c.offset << " bytes " << c.bytes);
    EXPECT_EQ(alloc().block_span_fits(c.pool, c.offset, c.bytes), c.fits);
    // These have no pool whose address P could give.
    if (c.pool == 0 || c.pool > 4) continue;
    // The same through the stream's two-word reference.
    auto d = block_reader({(c.pool << 3) | 2u, c.offset, 0});
    // deserialize_block_pointer is handed only the reader, so it has to find the pools through it.
    d->allocator = &alloc();
    if (c.fits) {
      EXPECT_EQ(addr32(Tensor::deserialize_block_pointer(*d, c.bytes)), P(c.pool, c.offset));
    } else {
      // block_span_fits answers false for a block that is too long; reading the same reference
      // from a stream throws.
      EXPECT_THROW(Tensor::deserialize_block_pointer(*d, c.bytes), trisk::deser_error);
    }
  }
}

// Given the block size, every entry's whole block must lie inside its pool:
// in each encoding a block ending at the pool's end is taken, one that ends a
// step further is refused.
TEST_F(BlockListTest, EveryBlockOfAListEndsInsideItsPool) {
  struct Case {
    char const* name;
    // The same form twice: at_end's furthest block stops exactly at the pool's end, past_end's
    // goes beyond it. For the short select, 0x1800 + 2048 is 0x2000, the size of pool 2, while
    // 0x1900 + 2048 is 0x2100.
    BlockList at_end, past_end;
    unsigned n, block_bytes;
    char const* text;
  };
  Case cases[] = {
      {"short select", BlockList().short_select(2, 0x1800), BlockList().short_select(2, 0x1900), 1, 2048,
       "bad offset"},
      {"long select", BlockList().long_select(4, 0x40), BlockList().long_select(4, 0x42), 1, 0xC0, "bad offset"},
      {"offset in the current pool", BlockList().short_select(3, 0).offset(0xFF800),
       BlockList().short_select(3, 0).offset(0xFF802), 2, 2048, "bad offset"},
      {"stride run", BlockList().short_select(2, 0).stride_run(3, 2048),
       BlockList().short_select(2, 0x100).stride_run(3, 2048), 4, 2048, "bad format-4"},
      {"scaled stride run", BlockList().long_select(3, 0).stride_run(3, 0x40000, true),
       BlockList().long_select(3, 0x40).stride_run(3, 0x40000, true), 4, 0x40000, "bad format-4"},
      {"VTCM list", BlockList().vtcm_list({0, 30}), BlockList().vtcm_list({0, 31}), 2, 4096, "bad offset"},
      {"halfword group, a data field", BlockList().long_select(3, 0).halfword_group(6, {1, 510, 2}),
       BlockList().long_select(3, 0).halfword_group(6, {1, 511, 2}), 4, 4096, "bad offset"},
      {"halfword group, the header's field", BlockList().long_select(3, 0).halfword_group(6, {1, 2, 510}),
       BlockList().long_select(3, 0).halfword_group(6, {1, 2, 511}), 4, 4096, "bad offset"},
      {"halfword group with a reference word", BlockList().long_select(3, 0).halfword_group(6, {0, 0, 0}, true, 0xFF000),
       BlockList().long_select(3, 0).halfword_group(6, {0, 1, 0}, true, 0xFF000), 4, 4096, "bad offset"},
      {"halfword group in pool 1", BlockList().halfword_group(6, {1, 2, 30}), BlockList().halfword_group(6, {1, 2, 31}),
       3, 4096, "bad offset"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    zp_test::LogCapture logs;
    Decoded ok = decode(c.at_end.words(), c.n, c.block_bytes);
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.out[c.n], kSentinel);
    EXPECT_EQ(ok.consumed, c.at_end.words().size());
    Decoded past = decode(c.past_end.words(), c.n, c.block_bytes);
    // Each past_end list starts all its blocks inside the pool, so only the block size makes it
    // fail. For an offset word the text tells the two apart: "bad encoding" when the start is
    // outside, "bad offset" when just the end is.
    EXPECT_EQ(past.error, c.text);
    EXPECT_TRUE(logs.contains(c.text));
  }
}

// Copies a writer's words into the vector that block_reader takes.
std::vector<uint32_t> words_of(zp_test::GraphWriter const& w) {
  std::vector<uint32_t> v;
  for (size_t i = 0; i < w.word_count(); ++i) v.push_back(w.word_at(i));
  return v;
}

// A crouton tensor's 2048-byte blocks, read from a stream: the last one must
// end inside its pool.
TEST_F(BlockListTest, ACroutonTensorsLastBlockEndsInsideItsPool) {
  struct Case {
    BlockList table;
    char const* error;
  };
  Case cases[] = {
      {BlockList().short_select(2, 0x1000).offset(0x1800), ""},
      {BlockList().short_select(2, 0x1000).offset(0x1900), "bad offset"},
      {BlockList().short_select(2, 0x1900).offset(0x1000), "bad offset"},
  };
  for (auto& c : cases) {
    zp_test::GraphWriter w;
    zp_test::write_interface(w, 0, 1.0f);
    zp_test::write_shape(w, {{1}, {8}, {8}, {64}});  // two blocks
    // The 0 word after the table belongs to the tensor's record: the constructor must consume it
    // for bytes_left to be 0 below.
    w.words(c.table.words()).word(0);
    auto d = block_reader(words_of(w));
    d->allocator = &alloc();
    zp_test::LogCapture logs;
    // A bad table does not make this constructor throw; the failure is only in the reader's error
    // text, so the table is examined just in the good case.
    QUint8CroutonTensor t(*d);
    EXPECT_EQ(std::string(d->error_text != nullptr ? d->error_text : ""), c.error);
    if (*c.error == 0) {
      EXPECT_EQ(d->bytes_left(), 0u);
      ASSERT_EQ(t.blocktab_len(), 2u);
      EXPECT_EQ(addr32(*t.blocktab_at(1)), P(2, 0x1800));
    }
  }
}

// Tensors sharing a linked table view it for blocks no larger than those of
// the tensor that read it, whose entries were checked for that size.
TEST_F(BlockListTest, ALinkedTableIsNotViewedWithLargerBlocks) {
  zp_test::GraphWriter w;
  // Writes a tensor whose block table is linked. A count above 0 announces that many entries,
  // which follow in the stream; a count of 0 reuses the table already in the slot, starting at
  // entry k.
  auto deep_tensor = [&](uint32_t width, uint32_t depth, uint32_t count, uint32_t k) {
    zp_test::write_interface(w, 0, 1.0f);
    zp_test::write_shape(w, {{1}, {1}, {width}, {depth}});
    w.word(0x40000000u | (count << 14)).word(k);  // linked to slot 0, k entries in
  };
  deep_tensor(8, 256, 2, 0);  // two blocks of 4 x 256 16-bit elements, 2 KiB
  w.words(BlockList().short_select(2, 0x1000).offset(0x1800).words());
  deep_tensor(4, 256, 0, 1);  // a view of the second block, 2 KiB
  // 4 x 512 elements of 2 bytes are 4096 bytes; from 0x1800 the block would end at 0x2800, beyond
  // the 0x2000 bytes of pool 2.
  deep_tensor(4, 512, 0, 1);  // a view of the second block as 4 KiB: past the pool's end
  auto d = block_reader(words_of(w));
  d->allocator = &alloc();
  d->class_index_flag = 1;
  // The link words name slot 0, so the list needs one slot before the first tensor is read.
  d->blocktable_list.resize(1);
  // Construction follows the stream order: the owner reads the table into the slot, and only then
  // can a view find it there.
  QUint16CroutonTensor_AR4 owner(*d);
  QUint16CroutonTensor_AR4 view(*d);
  EXPECT_EQ(d->error_text, nullptr);
  // The view points into the owner's table and holds no copy, so entry 1 of the owner is entry 0
  // of the view.
  EXPECT_EQ(view.blocktab_ptr(), owner.blocktab_ptr() + 1);
  EXPECT_EQ(addr32(*view.blocktab_at(0)), P(2, 0x1800));
  EXPECT_EQ(zp_test::runtime_error_text([&] { QUint16CroutonTensor_AR4 larger(*d); }),
            "linked block table viewed with larger blocks than it was read for");
}

}  // namespace
}  // namespace block_list_test
}  // namespace graph_test
