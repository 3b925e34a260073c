// Weight placement: const-extent tables in the stream and in caller buffers,
// copyless mapping, tags and far tokens, demand-paged and switchable pools,
// combined weight pairs and replaceable pools.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "tests/engine/graph/graph_fixtures.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/log_capture.h"

namespace graph_test {
namespace weights_test {
namespace {

using zp_test::AllocPool;
using zp_test::BlockList;
using zp_test::CeDescriptor;
using zp_test::CeExtent;
using zp_test::CeMempool;
using zp_test::GraphWriter;

// Above 4 GiB, so it does not fit a 32-bit address word. Tests with this address compare addresses
// and tokens and do not read through it.
constexpr uint64_t kFar = 0x1200000000ull;

// Bytes of a weight buffer: the descriptor, then `data` from byte data_off.
std::vector<uint8_t> weight_image(CeDescriptor const& desc, std::vector<uint8_t> const& data, uint32_t data_off) {
  // The descriptor's length depends on its extents, records and name, so it is serialized first
  // and measured. The gap up to data_off is then filled with zeros, and a descriptor that would
  // run into the data is an error in the test itself.
  std::vector<uint32_t> words = zp_test::const_extent_words(desc);
  std::vector<uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  if (bytes.size() > data_off) throw std::invalid_argument("data overlaps the descriptor");
  bytes.resize(data_off, 0);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// 13 is odd, so 256 consecutive bytes take 256 different values. Two patterns with different seeds
// differ at each index, which lets a test tell which buffer was used.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

// A descriptor with one extent at 128 bytes of `units` x 64 bytes, and one
// mempool record per (pool id, offset units, size units).
CeDescriptor descriptor(uint32_t units, std::vector<CeMempool> mempools, uint32_t ext_flags = 0,
                        std::string name = "") {
  CeDescriptor d;
  // The leading 8 puts the extent at byte 128, the same data_off the tests hand to weight_image.
  // The two must change together, or the pools would be filled from the wrong bytes.
  d.extents.push_back(CeExtent{8, ext_flags, 2, units});
  d.mempools = std::move(mempools);
  d.name = std::move(name);
  return d;
}

// The helpers pass their pools through with_tcm, which puts one pool in front. The first pool a
// test lists therefore has id 2 and sits at pools()[1]; mempool records use the id, pools() the
// index.
struct WeightsTest : AllocTest {
  // An allocator section followed by a weight image at its end: the
  // stream's own const-extent table and data.
  int load_with_tail(std::vector<AllocPool> const& pools, std::vector<uint8_t> const& image, LoadArgs args = {}) {
    GraphWriter w;
    w.allocator_section(0, with_tcm(pools), false);
    args.const_extents = true;
    // The position is the word count before the image is appended, so it names the image's first
    // word. Taken after the block call it would point past the table.
    args.const_extent_posn = static_cast<uint32_t>(w.word_count());
    w.block(image.data(), image.size());
    return load(w, args);
  }
  int load_section(std::vector<AllocPool> const& pools, LoadArgs args) {
    GraphWriter w;
    // The last argument is the reverse of const_extents: the section carries the pools' data
    // itself just when no const-extent table supplies it.
    w.allocator_section(0, with_tcm(pools), !args.const_extents);
    return load(w, args);
  }
  // A const-extent load given `image` as the weights argument.
  static LoadArgs weights_arg(std::vector<uint8_t> const& image, size_t len) {
    // The arguments hold the image's address, not a copy. The image must stay alive as long as a
    // test looks at pools that point into it. A len below the image's size cuts the buffer short
    // without touching the bytes.
    LoadArgs args;
    args.const_extents = true;
    args.weights = addr32(image.data());
    args.weights_len = static_cast<unsigned>(len);
    return args;
  }
  // A const-extent load with a caller buffer named `key` and d as its "KS" descriptor.
  static LoadArgs named_arg(CeDescriptor const& d, uint64_t address, uint64_t length, std::string const& key) {
    LoadArgs args;
    args.const_extents = true;
    args.named[key] = {address, length};
    // The descriptor is handed over apart from the buffer, so the address may be one that has no
    // memory behind it. It is validated here, before the load sees it.
    args.descs[key] = trisk::ConstExtentDesc(zp_test::const_extent_words(d));
    EXPECT_TRUE(args.descs[key].validate());
    return args;
  }
  uint8_t const* bytes_of(unsigned pool) {
    // Takes a pool id, which counts from 1, hence the subtraction.
    return reinterpret_cast<uint8_t const*>(static_cast<uintptr_t>(pools()[pool - 1].address));
  }
};

TEST_F(WeightsTest, ConstExtentsInTheStreamAreCopiedIntoThePools) {
  std::vector<uint8_t> data = pattern(512, 3);
  auto image = weight_image(descriptor(8, {{2, 1, 0, 4}, {3, 1, 4, 4}}), data, 128);
  // Record units are 64 bytes: pool 2 takes units 0 to 3, bytes 0 to 255 of the data, and pool 3
  // units 4 to 7, bytes 256 to 511.
  ASSERT_EQ(load_with_tail({{256, 256, kWeights, {}}, {256, 256, kWeights, {}}}, image), 0) << error();
  EXPECT_NE(pools()[1].alloc_size, 0u);
  EXPECT_EQ(std::memcmp(bytes_of(2), data.data(), 256), 0);
  EXPECT_EQ(std::memcmp(bytes_of(3), data.data() + 256, 256), 0);
  // The pool keeps its flags shifted right by 8, so the constant is shifted too. The equality also
  // shows that no other flag is set.
  EXPECT_EQ(pools()[1].flags, fa::kPoolDataLoaded >> 8);
  EXPECT_EQ(pools()[1].tag, 0);
  // The allocator named the stream's weights.
  EXPECT_EQ(reader().named_weight_bufs.count("<default_weights>"), 1u);
  // "<default>" names the weights argument of the load, which this test does not pass.
  EXPECT_EQ(reader().named_weight_bufs.count("<default>"), 0u);
}

TEST_F(WeightsTest, CopylessPoolsPointIntoTheCallerBuffer) {
  std::vector<uint8_t> image = weight_image(descriptor(8, {{2, 1, 0, 4}, {3, 1, 4, 4}}), pattern(512, 9), 128);
  LoadArgs args = weights_arg(image, image.size());
  ASSERT_EQ(load_section({{256, 256, kWeights, {}}, {256, 256, kWeights, {}}}, args), 0) << error();
  // Extent offset plus record offset: 128 + 0 for pool 2 and 128 + 4 x 64 = 384 for pool 3. A zero
  // alloc_size marks a pool that owns no memory of its own.
  EXPECT_EQ(pools()[1].address, addr32(image.data()) + 128u);
  EXPECT_EQ(pools()[2].address, addr32(image.data()) + 384u);
  EXPECT_EQ(pools()[1].alloc_size, 0u);
  // Copyless weights take no big-buffer space.
  EXPECT_EQ(alloc().buffer_infos().back().size, 0u);
  // The weights argument is registered under both names, "<default>" and "<default_weights>".
  EXPECT_EQ(reader().named_weight_bufs.at("<default>").address, addr32(image.data()));
  EXPECT_EQ(reader().named_weight_bufs.at("<default_weights>").length, image.size());
}

TEST_F(WeightsTest, CopylessRecordsMustLieInsideTheBuffer) {
  std::vector<uint8_t> image = weight_image(descriptor(8, {{2, 1, 0, 4}, {3, 1, 4, 4}}), pattern(512, 9), 128);
  // The image is 640 bytes and pool 3 covers bytes 384 to 639, so a length of 639 leaves pool 2
  // valid and pool 3 one byte short.
  LoadArgs args = weights_arg(image, image.size() - 1);  // pool 3's last byte is missing
  zp_test::LogCapture logs;
  EXPECT_NE(load_section({{256, 256, kWeights, {}}, {256, 256, kWeights, {}}}, args), 0);
  EXPECT_TRUE(logs.contains("const extent of pool 3 at offset 384 (256 bytes) lies outside weight buffer <default>"));
  EXPECT_EQ(error(), "failed to deserialize pools");
}

TEST_F(WeightsTest, CallerBufferIsCopiedWhenCopylessIsForced) {
  std::vector<uint8_t> data = pattern(512, 5);
  std::vector<uint8_t> image = weight_image(descriptor(8, {{2, 1, 0, 4}, {3, 1, 4, 4}}), data, 128);
  // Must be set before the load, which decides there whether pools get memory of their own or
  // point into the caller's buffer.
  g->options.deser_force_non_copyless = true;
  LoadArgs args = weights_arg(image, image.size());
  ASSERT_EQ(load_section({{256, 256, kWeights, {}}, {256, 256, kWeights, {}}}, args), 0) << error();
  EXPECT_NE(pools()[2].address, addr32(image.data()) + 384u);
  EXPECT_EQ(std::memcmp(bytes_of(3), data.data() + 256, 256), 0);

  // The same missing byte as in the copyless case, but here it is found by the copy, so the log
  // differs: the copy of pool 3's 256 bytes fails.
  args.weights_len = static_cast<unsigned>(image.size() - 1);
  zp_test::LogCapture logs;
  EXPECT_NE(load_section({{256, 256, kWeights, {}}, {256, 256, kWeights, {}}}, args), 0);
  EXPECT_TRUE(logs.contains("copy of 256 bytes failed"));
}

TEST_F(WeightsTest, StreamDataOutsideTheStreamIsRefused) {
  // The record names bytes beyond the stream's end.
  auto image = weight_image(descriptor(8, {{2, 1, 0, 4}, {3, 1, 4, 4}}), pattern(300, 1), 128);
  zp_test::LogCapture logs;
  // The image ends at 128 + 300 = 428 bytes. Pool 2 ends at 384 and fits; pool 3 would need bytes
  // up to 640.
  EXPECT_NE(load_with_tail({{256, 256, kWeights, {}}, {256, 256, kWeights, {}}}, image), 0);
  EXPECT_TRUE(logs.contains("copy of 256 bytes failed"));
}

TEST_F(WeightsTest, MempoolRecordsNameWeightsPoolsOfTheTable) {
  struct Case {
    std::vector<CeMempool> mempools;
    char const* log;
  } cases[] = {
      {{{0, 1, 0, 4}}, "bad const pool id #0"},
      {{{4, 1, 0, 4}}, "bad const pool id #4"},
      {{{3, 1, 0, 4}}, "bad const pool id #3"},  // a DDR pool
  };
  // The table has pool 1 from with_tcm, weights pool 2 and DDR pool 3. The ids therefore try one
  // below the range, one above it, and one in range whose pool is of the wrong kind.
  for (auto const& c : cases) {
    auto image = weight_image(descriptor(8, c.mempools), pattern(512, 1), 128);
    zp_test::LogCapture logs;
    EXPECT_NE(load_with_tail({{256, 256, kWeights, {}}, {256, 256, kDdr, {}}}, image), 0) << c.log;
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
  }
}

TEST_F(WeightsTest, APoolLargerThanItsRecordIsALengthMismatch) {
  auto image = weight_image(descriptor(8, {{2, 1, 0, 4}}), pattern(512, 1), 128);
  zp_test::LogCapture logs;
  // The pool wants 512 bytes and its record offers 4 x 64 = 256. A short record is refused, as the
  // rest of the pool would stay unset.
  EXPECT_NE(load_with_tail({{512, 256, kWeights, {}}}, image), 0);
  EXPECT_TRUE(logs.contains("length mismatch!"));
  // A record larger than its pool copies the pool's size.
  auto big = weight_image(descriptor(8, {{2, 1, 0, 8}}), pattern(512, 1), 128);
  EXPECT_EQ(load_with_tail({{256, 256, kWeights, {}}}, big), 0);
}

TEST_F(WeightsTest, DescriptorProblemsSkipTheBuffer) {
  // No table at the stream's position and no descriptor of the caller's buffer.
  std::vector<uint8_t> junk(256, 0x11);
  LoadArgs args;
  // No descriptor is passed for this buffer, and its bytes do not form one either. The load meets
  // two unusable buffers, this one and the stream's, and logs and skips both.
  args.named["<other>"] = {addr32(junk.data()), junk.size()};
  zp_test::LogCapture logs(1);
  GraphWriter w;
  w.allocator_section(0, with_tcm({{256, 256, kWeights, {}}}), false);
  args.const_extents = true;
  args.const_extent_posn = 1;  // inside the allocator section
  // Non-copyless: the pool has memory, so the load passes the final check.
  EXPECT_EQ(load(w, args), 0);
  EXPECT_TRUE(logs.contains("could not load const extent descriptor"));
  EXPECT_TRUE(logs.contains("failed to deserialize const extent descriptor for const extent <other>; skipping"));
  EXPECT_TRUE(logs.contains("failed to deserialize const extent descriptor for const extent <default_weights>; skipping"));
}

TEST_F(WeightsTest, AnInvalidTableIsABadDescriptor) {
  // Extent ids of the mempools decrease: the table parses but is not valid.
  CeDescriptor d;
  // The second number of a mempool record is its extent id, counted from 1. Both extents exist, so
  // the falling order 2, 1 is the one thing wrong.
  d.extents = {{8, 0, 2, 4}, {8, 0, 6, 4}};
  d.mempools = {{2, 2, 0, 4}, {2, 1, 0, 4}};
  auto image = weight_image(d, pattern(512, 1), 128);
  zp_test::LogCapture logs(1);
  // The load still succeeds: a bad table means its buffer is skipped, and the pool, not being
  // copyless, already has memory.
  EXPECT_EQ(load_with_tail({{256, 256, kWeights, {}}}, image), 0);
  EXPECT_TRUE(logs.contains("bad const extent descriptor"));
  EXPECT_TRUE(logs.contains("failed to deserialize const extent descriptor for const extent <default_weights>"));
}

TEST_F(WeightsTest, UnfilledCopylessPoolsFailTheFinalCheck) {
  // A copyless load (a "KS" descriptor exists) whose pool no buffer fills.
  CeDescriptor other = descriptor(8, {{3, 1, 0, 4}}, 0, zp_test::const_extent_name("other"));
  LoadArgs args;
  args.const_extents = true;
  // The descriptor is given without a buffer, and its record names pool 3 while the table ends at
  // pool 2. Its presence alone makes the load copyless, so pool 2 gets neither memory nor an
  // address.
  args.descs[other.name] = trisk::ConstExtentDesc(zp_test::const_extent_words(other));
  ASSERT_TRUE(args.descs[other.name].validate());
  zp_test::LogCapture logs;
  EXPECT_NE(load_section({{256, 256, kWeights, {}}}, args), 0);
  // The message counts from 0: mempool # 1 is pool id 2.
  EXPECT_TRUE(logs.contains("g[7] mempool # 1 data never set; check which shared weight buffers were passed"));
}

TEST_F(WeightsTest, ExtentFlagsChooseTheBuffer) {
  // The stream's own weights and one caller buffer with the same descriptor.
  std::vector<uint8_t> stream_data = pattern(256, 40), caller_data = pattern(256, 90);
  struct Case {
    char const* name;
    uint32_t ext_flags;
    uint32_t pool_flags;
    char const* buffer;
    bool from_caller;
  } cases[] = {
      // A buffer sorted before "<default_weights>" is passed over.
      {"default weights only", trisk::kExtentDefaultWeightsOnly, 0, "<a>", false},
      // With the any-buffer flag the first buffer in name order serves.
      {"any buffer", trisk::kExtentDefaultWeightsOnly, fa::kPoolAnyNamedBuffer, "<a>", true},
      {"demand paged", trisk::kExtentDemandPaged, 0, trisk::kDemandPagedWeightsKey, true},
      {"demand paged without its buffer", trisk::kExtentDemandPaged, 0, nullptr, false},
  };
  for (auto const& c : cases) {
    CeDescriptor d = descriptor(4, {{2, 1, 0, 4}}, c.ext_flags);
    auto image = weight_image(d, stream_data, 128);
    auto caller = weight_image(d, caller_data, 128);
    LoadArgs args;
    // A null name passes no caller buffer. The demand-paged extent is then served from the
    // stream's own weights instead of failing the load.
    if (c.buffer) args.named[c.buffer] = {addr32(caller.data()), caller.size()};
    ASSERT_EQ(load_with_tail({{256, 256, kWeights | c.pool_flags, {}}}, image, args), 0) << c.name << error();
    auto const& want = c.from_caller ? caller_data : stream_data;
    EXPECT_EQ(std::memcmp(bytes_of(2), want.data(), 256), 0) << c.name;
  }
}

TEST_F(WeightsTest, NearPairPoolsGetBlockTags) {
  auto image = weight_image(descriptor(8, {{2, 1, 0, 4}, {3, 1, 4, 4}}), pattern(512, 1), 128);
  std::vector<AllocPool> pools_ = {{256, 256, kWeights | fa::kPoolPairFirst, {}},
                                   {256, 256, kWeights | fa::kPoolPairSecond, {}}};
  struct {
    uint32_t compressed;
    uint8_t tag;
  } cases[] = {{0, 1}, {4, 1}, {2, 3}};
  for (auto c : cases) {
    // Set before each load, because the tags are given out while the pools are loaded. Values 0
    // and 4 yield tag 1 and value 2 yields tag 3; the second pool of the pair keeps tag 0.
    g->weights_compressed = c.compressed;
    ASSERT_EQ(load_with_tail(pools_, image), 0);
    EXPECT_EQ(pools()[1].tag, c.tag) << c.compressed;
    EXPECT_EQ(pools()[2].tag, 0);
    uint32_t base = addr32(pools()[1].address);
    // The tag travels in the low bits of the address, under the offset: tag 3 with offset 0x40
    // gives base + 0x43. This works because the pool's base leaves those bits clear.
    EXPECT_EQ(addr32(alloc().map_block_reference(2, 0x40)), base + (c.tag | 0x40));
    // Both offsets count from the start of the selected pool. The second block is at 0x20, not at
    // 0x80 + 0x20.
    auto d = block_reader(BlockList().long_select(2, 0x80).offset(0x20).words());
    void const* out[2] = {};
    alloc().deserialize_blocks(*d, out, 2, 0);
    EXPECT_EQ(addr32(out[0]), base + c.tag + 0x80);
    EXPECT_EQ(addr32(out[1]), base + c.tag + 0x20);
  }
}

TEST_F(WeightsTest, FarPoolsGetTokens) {
  CeDescriptor d = descriptor(8, {{2, 1, 0, 4}, {3, 1, 4, 4}}, 0, zp_test::const_extent_name("far"));
  LoadArgs args = named_arg(d, kFar, 4096, d.name);
  uint32_t far = kWeights | fa::kPoolAnyNamedBuffer | fa::kPoolFarMapped;
  ASSERT_EQ(load_section({{256, 256, far, {}}, {256, 256, far, {}}}, args), 0) << error();
  // The pool keeps the full 64-bit address; the 32-bit references below carry a token in its
  // place.
  EXPECT_EQ(pools()[1].address, kFar + 128);
  // Tokens start at 17, and token 17 + i stands for entry i of the far table: pool 2 gets entry 0
  // and pool 3 entry 1.
  EXPECT_EQ(pools()[1].tag, 17);
  EXPECT_EQ(pools()[2].tag, 18);
  EXPECT_EQ(g->far_address_table.top_tab[0].ptr, kFar + 128);
  EXPECT_EQ(g->far_address_table.top_tab[1].flags, 18u);
  // Coded addresses: the token in the low byte, the offset above it.
  EXPECT_EQ(addr32(alloc().map_block_reference(2, 0)), 17u);
  // The low byte of the offset shares its bits with the token: 18 | 0x80 = 0x92. Offsets must
  // leave the token's bits clear for both to be recovered.
  EXPECT_EQ(addr32(alloc().map_block_reference(3, 0x80)), 18u | 0x80u);
  auto r = block_reader(BlockList().long_select(3, 0xC0).words());
  void const* out[1] = {};
  alloc().deserialize_blocks(*r, out, 1, 0);
  EXPECT_EQ(addr32(out[0]), 18u + 0xC0);
}

TEST_F(WeightsTest, AFullFarTableFailsTheLoad) {
  // add_mapping returns 0 once the table is full. Repeating one address has to use up a new entry
  // on each call, or this loop would not end.
  while (g->far_address_table.add_mapping(kFar) != 0) {
  }
  CeDescriptor d = descriptor(4, {{2, 1, 0, 4}}, 0, zp_test::const_extent_name("far"));
  LoadArgs args = named_arg(d, kFar, 4096, d.name);
  uint32_t far = kWeights | fa::kPoolAnyNamedBuffer | fa::kPoolFarMapped;
  try {
    // This failure comes as an exception, not as a nonzero result, so the test checks the text and
    // treats a normal return as an error.
    load_section({{256, 256, far, {}}}, args);
    ADD_FAILURE() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "far mapping table add failure");
  }
}

struct DemandPagedTest : WeightsTest {
  std::vector<uint8_t> paged = std::vector<uint8_t>(8192);
  std::vector<unsigned long> payload(uint64_t offset, uint64_t size, uint32_t pool) {
    // A blob count of 0, then one 13-word entry with the key (1, 2), the four field words zero and
    // no blob.
    return {0,
            static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32), 1, 2,
            static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32), 0, 0, 0, 0, pool, 0, 0};
  }
  int load_paged(uint64_t buffer_len, uint64_t entry_size) {
    // The table must be on the graph before the section is loaded, since pools are placed during
    // the load. The entry puts pool 2 at 0x1000, while the const extent puts it at byte 128, so
    // the final address shows which of the two was used.
    g->moe_va_table = std::make_unique<MoeVaTableRuntime>();
    EXPECT_EQ(g->moe_va_table->load(payload(0x1000, entry_size, 2)), 0);
    CeDescriptor d = descriptor(8, {{2, 1, 0, 8}}, trisk::kExtentDemandPaged, zp_test::const_extent_name("dp"));
    LoadArgs args = named_arg(d, addr32(paged.data()), buffer_len, trisk::kDemandPagedWeightsKey);
    return load_section({{512, 256, kWeights, {}}, {256, 256, kDdr, {}}}, args);
  }
};

TEST_F(DemandPagedTest, PoolsLieInTheDemandPagedBuffer) {
  // The shortest buffer that works: the entry ends at 0x1000 + 512, exactly the buffer's length.
  ASSERT_EQ(load_paged(0x1000 + 512, 512), 0) << error();
  EXPECT_EQ(pools()[1].address, addr32(paged.data()) + 0x1000u);
  EXPECT_EQ(pools()[1].alloc_size, 0u);
  // The load also writes the address back into the table's entry; in the fallback tests below it
  // stays 0.
  EXPECT_EQ(g->moe_va_table->lookup_pool(2)->address, pools()[1].address);
  // The pool took no big-buffer space: only the DDR pool's 64 units.
  EXPECT_EQ(alloc().buffer_infos().back().size, 64u);
}

TEST_F(DemandPagedTest, AShortBufferMakesThemOrdinaryPools) {
  // One byte less than the table requires. The load does not fail, it ignores the table and uses
  // the const extent.
  ASSERT_EQ(load_paged(0x1000 + 511, 512), 0) << error();
  // The load is copyless: the pool is mapped where its const extent says.
  EXPECT_EQ(pools()[1].address, addr32(paged.data()) + 128u);
  EXPECT_EQ(g->moe_va_table->lookup_pool(2)->address, 0u);
}

TEST_F(DemandPagedTest, AnEntrySmallerThanItsPoolIsNotUsed) {
  // The buffer is long enough, as the table needs 0x1000 + 256 bytes. What rules the entry out is
  // its size: 256 bytes for a pool of 512.
  ASSERT_EQ(load_paged(0x2000, 256), 0) << error();
  EXPECT_EQ(pools()[1].address, addr32(paged.data()) + 128u);
  EXPECT_EQ(g->moe_va_table->lookup_pool(2)->address, 0u);
}

struct SwitchableTest : WeightsTest {
  static constexpr uint32_t kSwitch = kWeights | fa::kPoolSwitchable | fa::kPoolFarMapped;
  std::vector<uint8_t> data = pattern(768, 2);
  int load_switchable(std::vector<unsigned long> const& triples) {
    // The records must arrive before the pools are loaded, because the load reads position and
    // bundle index from them to size the table and give out tokens.
    alloc().deserialize_switchable_pool_info(triples);
    // Twelve units of 64 bytes are the 768 bytes of data, shared out as 256 bytes to each of the
    // three pools.
    auto image = weight_image(descriptor(12, {{2, 1, 0, 4}, {3, 1, 4, 4}, {4, 1, 8, 4}}), data, 128);
    return load_with_tail({{256, 256, kSwitch, {}}, {256, 256, kSwitch, {}}, {256, 256, kSwitch, {}}}, image);
  }
};

TEST_F(SwitchableTest, PoolsOfOneBundleIndexShareAToken) {
  // Pools 2 and 3: bundle index 5 at rows 0 and 1; pool 4: index 7 at (0, 1).
  ASSERT_EQ(load_switchable({2, 0x00000000, 5, 3, 0x00010000, 5, 4, 0x00000001, 7}), 0) << error();
  EXPECT_TRUE(g->has_switchable_pools);
  auto& t = g->switchable_tensor_table;
  EXPECT_EQ(t.rows, 2);
  EXPECT_EQ(t.cols, 2);
  // Tokens follow the order in which new bundle indexes appear, not their values: index 5 comes
  // first and gets 17, index 7 gets 18.
  EXPECT_EQ(pools()[1].tag, 17);
  EXPECT_EQ(pools()[2].tag, 17);
  EXPECT_EQ(pools()[3].tag, 18);
  EXPECT_EQ(pools()[1].bundle_index, 5u);
  EXPECT_EQ(pools()[2].position, 0x10000u);
  // The first argument is the token less 17, and row and column choose among the pools that share
  // it. Slot 0 with offset 0x40 gives pool 2 at (0, 0) and pool 3 at (1, 0).
  auto r = t.lookup(0, 0x40, 0, 0);
  EXPECT_EQ(r.address, pools()[1].address + 0x40);
  EXPECT_EQ(r.flags, 1u);
  EXPECT_EQ(t.lookup(0, 0x40, 1, 0).address, pools()[2].address + 0x40);
  EXPECT_EQ(t.lookup(1, 0, 0, 1).address, pools()[3].address);
  // Outside the table, or an unregistered slot: nothing.
  EXPECT_EQ(t.lookup(0, 0x40, 2, 0).address, 0u);
  EXPECT_EQ(t.lookup(0, 0x40, 0, 2).address, 0u);
  EXPECT_EQ(t.lookup(2, 0x40, 0, 0).address, 0u);
  // Slots run from 0 to 47, so 48 is the first one out of range.
  EXPECT_EQ(t.lookup(48, 0, 0, 0).address, 0u);
  EXPECT_EQ(std::memcmp(bytes_of(3), data.data() + 256, 256), 0);
  // The reference holds token and offset but no row or column, so pools 2 and 3 yield the same
  // reference for the same offset.
  EXPECT_EQ(addr32(alloc().map_block_reference(2, 0xC0)), 17u + 0xC0);
}

TEST_F(SwitchableTest, PoolsWithoutRecordsFailTheLoad) {
  // Pool 4 has no record: its position is all ones, beyond any 16-bit table.
  try {
    // The triples cover pools 2 and 3, yet the section still holds three switchable pools.
    load_switchable({2, 0, 5, 3, 0x10000, 5});
    ADD_FAILURE() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "far mapping table add failure");
  }
  // The failure comes before the bundle table exists, so no half-made table is left on the graph.
  EXPECT_FALSE(g->switchable_tensor_table.initialized);
}

TEST_F(SwitchableTest, RecordsOutsideTheTranslatorAreRefused) {
  // Each record breaks one limit: a pool id one past 16383, pool id 0 where ids count from 1, and
  // bundle index 48 where 47 is the last.
  struct Case {
    std::vector<unsigned long> triples;
    char const* log;
  } cases[] = {
      {{16384, 0, 1}, "too many switchable pools: max pool id 16384  exceeds limit 16383"},
      {{2, 0, 1, 0, 0, 1}, "bad switchable pool record {pool 0, position 0x0, bundle index 1}"},
      {{2, 0x10002, 48}, "bad switchable pool record {pool 2, position 0x10002, bundle index 48}"},
  };
  for (auto const& c : cases) {
    // A new graph per case, so that a flag or pool spec left by one case cannot hide or cause a
    // result in the next.
    Graph fresh(8);
    zp_test::LogCapture logs;
    // The call throws nothing for a bad record. A caller sees the refusal in the log and in the
    // flag and pool specs, which stay as they were.
    fresh.runtime_allocator()->deserialize_switchable_pool_info(c.triples);
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    EXPECT_FALSE(fresh.has_switchable_pools) << c.log;
    EXPECT_TRUE(fresh.runtime_allocator()->pool_specs().empty()) << c.log;
  }
}

// A position word sizes the bundle table (rows x cols cells of 48 addresses):
// one far row or column must not have the loader ask the heap for hundreds
// of MiB. Up to 64 MiB the table is made; beyond it the load fails as for a
// table the heap could not give, before any memory is asked for.
TEST_F(SwitchableTest, ABundleTableBeyond64MiBIsRefusedWithoutItsMemory) {
  struct Case {
    uint32_t position;  // pool 2's; rows = (position >> 16) + 1, cols = (position & 0xFFFF) + 1
    uint64_t cells;
    bool made;
  } const cases[] = {
      {0x01A101A1, 418ull * 418, true},    // 67,094,016 bytes
      {0x01A201A1, 419ull * 418, false},   // 67,254,528 bytes
      {0x03FF03FF, 1024ull * 1024, false},  // 402,653,184 bytes
      {0xFFFEFFFE, 65535ull * 65535, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.position);
    // Checks the test's own numbers: a cell is 48 addresses of 8 bytes, so 418 x 418 x 384 =
    // 67,094,016 fits under 67,108,864. The product needs 64 bits, as the last case runs past 32.
    ASSERT_EQ(c.cells * 48 * 8 <= (uint64_t{64} << 20), c.made);
    // The fixture's graph is replaced for each case, so its TCM pool has to be set again before
    // the load.
    g = std::make_unique<Graph>(7);
    alloc().set_tcm_pool(vtcm(), kVtcmSize);
    zp_test::LogCapture logs;
    zp_test::FuzzInput input;
    if (c.made) {
      // Pools 3 and 4 sit at (1, 0) and (0, 1), inside each of these tables, so pool 2's position
      // alone sets the size.
      ASSERT_EQ(load_switchable({2, c.position, 5, 3, 0x10000, 5, 4, 1, 7}), 0) << error();
      auto& t = g->switchable_tensor_table;
      EXPECT_EQ(uint64_t{t.rows} * t.cols, c.cells);
      EXPECT_EQ(t.lookup(0, 0x40, c.position >> 16, c.position & 0xFFFF).address, pools()[1].address + 0x40);
    } else {
      try {
        load_switchable({2, c.position, 5, 3, 0x10000, 5, 4, 1, 7});
        ADD_FAILURE() << "no exception";
      } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "far mapping table add failure");
      }
      EXPECT_FALSE(g->switchable_tensor_table.initialized);
      // The largest case has 65535 rows and columns, which still fit 16 bits. It is therefore
      // refused for its size, with this line in the log, and not for its range.
      const std::string line = "switchable bundle table of " + std::to_string((c.position >> 16) + 1) + " x " +
                               std::to_string((c.position & 0xFFFF) + 1) + " cells could not be allocated";
      EXPECT_TRUE(logs.contains(line)) << line;
    }
    EXPECT_TRUE(input.within("the bundle table"));
  }
}

TEST(SwitchableTokens, SlotsSkipEveryFifteenthModuloSixteen) {
  Graph g(9);
  fa::RuntimeAllocator& a = *g.runtime_allocator();
  // One cell is enough here: the tokens depend on the bundle index, and all the registrations use
  // position 0.
  ASSERT_TRUE(g.switchable_tensor_table.init_bundle_table(1, 1));
  fa::PoolDesc p;
  p.position = 0;
  std::vector<uint32_t> tokens;
  // The 48 slots lose 15, 31 and 47, whose tokens 32, 48 and 64 are multiples of 16, so 45 remain.
  // The token for index k is 17 + k + k / 15: 31 for k = 14, 33 for k = 15, and 17 + 44 + 2 = 63
  // for k = 44.
  for (uint32_t k = 0; k < 45; ++k) {
    p.bundle_index = k;
    p.address = 0x1000 * (k + 1);
    tokens.push_back(a.register_switchable_pool_token(&p, k + 2, 1));
  }
  EXPECT_EQ(tokens[14], 31u);
  EXPECT_EQ(tokens[15], 33u);
  EXPECT_EQ(tokens[44], 17u + 46);
  for (uint32_t t : tokens) EXPECT_NE(t % 16, 0u);
  // The cell is indexed by the bundle index 44, not by the slot 46 that its token stands for.
  EXPECT_EQ(*g.switchable_tensor_table.cell(0, 0, 44), 0x1000u * 45);
  // A known bundle index keeps its token; a new one finds no slot.
  p.bundle_index = 3;
  EXPECT_EQ(a.register_switchable_pool_token(&p, 60, 1), tokens[3]);
  // Index 45 is below 48 and so valid in itself; it fails because the 45 usable slots are taken.
  p.bundle_index = 45;
  EXPECT_THROW(a.register_switchable_pool_token(&p, 61, 1), std::runtime_error);
  // Outside the bundle table.
  p.bundle_index = 3;
  // Row 1 of a 1 x 1 table. Index 3 already has a token, but that does not spare the position from
  // being checked.
  p.position = 0x10000;
  EXPECT_THROW(a.register_switchable_pool_token(&p, 62, 1), std::runtime_error);
}

TEST_F(WeightsTest, CombinedPairsPlaceTheSpillFillPool) {
  // Must be on before the load, because the pair's sizes are changed before the pools are placed.
  g->options.combine_weight_spill_fill_trevo_apertures = true;
  std::vector<uint8_t> first = pattern(1024, 4), second = pattern(512, 8);
  ASSERT_EQ(load_section({{1024, 256, kWeights | fa::kPoolPairFirst, first},
                          {512, 256, kWeights | fa::kPoolPairSecond, second},
                          {256, 256, kSpill, {}}},
                         {}),
            0)
      << error();
  // The first pool grows by the spill/fill size, the second by 1/256 of it.
  EXPECT_EQ(pools()[1].size, 1280u);
  EXPECT_EQ(pools()[2].size, 768u);
  ASSERT_EQ(alloc().weight_pairs().size(), 1u);
  auto const& pair = alloc().weight_pairs()[0];
  EXPECT_EQ(pair.first_address, pools()[1].address);
  EXPECT_EQ(pair.first_size, 1280u);
  EXPECT_EQ(pair.second_address, pools()[2].address);
  // The second pool lies beyond the first: spill/fill takes the first pool's tail.
  EXPECT_EQ(pools()[3].address, pools()[1].address + 1280 - 256);
  EXPECT_EQ(alloc().shared_spillfill_address(), pools()[3].address);
  EXPECT_EQ(std::memcmp(bytes_of(2), first.data(), 1024), 0);
}

TEST_F(WeightsTest, CombiningNeedsASecondPairPool) {
  g->options.combine_weight_spill_fill_trevo_apertures = true;
  ASSERT_EQ(load_section({{1024, 256, kWeights | fa::kPoolPairFirst, {}}, {256, 256, kSpill, {}}}, {}), 0);
  // Without a second pair pool the load clears the option itself and still succeeds. The first
  // pool keeps its 1024 bytes, as no room for spill/fill is added.
  EXPECT_FALSE(g->options.combine_weight_spill_fill_trevo_apertures);
  EXPECT_EQ(pools()[1].size, 1024u);
}

TEST_F(WeightsTest, ReplaceablePoolsAreFoundAndOverwritten) {
  std::vector<uint8_t> a = pattern(2048, 1), b = pattern(256, 2), c = pattern(4096, 3);
  ASSERT_EQ(load_section({{2048, 256, kWeights | fa::kPoolReplaceable, a},
                          {256, 256, kWeights, b},
                          {4096, 256, kWeights | fa::kPoolReplaceable, c}},
                         {}),
            0);
  fa::PoolDesc out;
  // The index counts replaceable pools from 1 and the result is a pool id. Pool 3 lacks the flag
  // and is passed over, so index 2 yields pool 4. A result of 0 means not found, as for indexes 0
  // and 3.
  EXPECT_EQ(alloc().find_replaceable_mempool(1, out), 2u);
  EXPECT_EQ(out.address, pools()[1].address);
  EXPECT_EQ(alloc().find_replaceable_mempool(2, out), 4u);
  EXPECT_EQ(alloc().find_replaceable_mempool(3, out), 0u);
  EXPECT_EQ(alloc().find_replaceable_mempool(0, out), 0u);

  // A short update keeps the tail.
  std::vector<char> small(100, 'x');
  EXPECT_EQ(alloc().update_replaceable_mempool({small.data(), small.size()}, 1), 0);
  EXPECT_EQ(bytes_of(2)[99], 'x');
  // Byte 100 is the first one past the update and must still be the old weight.
  EXPECT_EQ(bytes_of(2)[100], a[100]);
  // Above 1024 bytes the copy goes by DMA.
  std::vector<char> big(3000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 3);
  EXPECT_EQ(alloc().update_replaceable_mempool({big.data(), big.size()}, 2), 0);
  EXPECT_EQ(std::memcmp(bytes_of(4), big.data(), big.size()), 0);
  // The copy must stop at the 3000 bytes given, although the pool holds 4096.
  EXPECT_EQ(bytes_of(4)[3000], c[3000]);

  zp_test::LogCapture logs;
  EXPECT_EQ(alloc().update_replaceable_mempool({small.data(), small.size()}, 3), -1);
  EXPECT_TRUE(logs.contains("Could not find replaceable mempool 3"));
  // One byte more than the pool's 2048. An update may be shorter than its pool but not longer.
  std::vector<char> too_long(2049);
  EXPECT_EQ(alloc().update_replaceable_mempool({too_long.data(), too_long.size()}, 1), -1);
  EXPECT_TRUE(logs.contains("Bad replaceable mempool size, got 2049 expected 2048"));
}

}  // namespace
}  // namespace weights_test
}  // namespace graph_test
