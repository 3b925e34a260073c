// Spill and fill programs on the graph's DMA ring and the DMA stand-in: copy
// groups from the spill/fill pool and from pool k, far addresses advancing by
// lengths rounded up to 64, progress and wait records, the descriptor forms,
// and the checks that keep a program inside its block, the run's VTCM, its
// pools and the mailbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/runlists/dma_meta_ops.h"
#include "engine/serial/class_registry.h"
#include "engine/serial/deserz.h"
#include "platform/dma.h"
#include "platform/test_dma.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/support/error_text.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace spill_fill_test {
namespace {

using trisk::SpillFillContext;

constexpr uint32_t kVtcm = 8192;
constexpr uint32_t kPool = 4096;
constexpr uint32_t kCanary = 64;

uint32_t addr(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A byte region with canaries on both sides.
struct Region {
  explicit Region(uint32_t size, uint8_t seed) : bytes(size + 2 * kCanary + 128) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + 13 * i + i / 251);
    uintptr_t a = (reinterpret_cast<uintptr_t>(bytes.data()) + kCanary + 127) & ~uintptr_t{127};
    base = reinterpret_cast<uint8_t*>(a);
    expect = bytes;
  }
  uint8_t* want(uint32_t off) { return expect.data() + (base - bytes.data()) + off; }
  bool unchanged() const { return bytes == expect; }
  // Nothing written outside [base, base + size).
  bool outside_intact(uint32_t size) const {
    const size_t lo = static_cast<size_t>(base - bytes.data()), hi = lo + size;
    return std::equal(bytes.begin(), bytes.begin() + lo, expect.begin()) &&
           std::equal(bytes.begin() + hi, bytes.end(), expect.begin() + hi);
  }
  std::vector<uint8_t> bytes, expect;
  uint8_t* base;
};

// A program block: the tag slot, the record count, the records.
struct Program {
  explicit Program(uint32_t slot = 0) : words{slot, 0} {}
  Program& group(uint32_t pool, uint32_t g, std::vector<std::pair<uint32_t, uint32_t>> const& entries) {
    words.push_back((pool << 16) | static_cast<uint32_t>(entries.size()));
    words.push_back(g);
    for (auto [a, b] : entries) {
      words.push_back(a);
      words.push_back(b);
    }
    ++words[1];
    return *this;
  }
  Program& progress(uint32_t index, uint32_t value) {
    words.push_back(0x81000000u | index);
    words.push_back(value);
    ++words[1];
    return *this;
  }
  // Each wait {index, minimum}; one word each unless two_words.
  Program& wait(std::vector<std::pair<uint32_t, uint32_t>> const& waits, bool two_words) {
    const uint32_t m = static_cast<uint32_t>(waits.size()) * (two_words ? 2 : 1);
    words.push_back(0x80000000u | (two_words ? 0x10000u : 0) | m);
    for (auto [i, v] : waits) {
      if (two_words) {
        words.push_back(i);
        words.push_back(v);
      } else {
        words.push_back((i << 24) | v);
      }
    }
    ++words[1];
    return *this;
  }
  uint32_t bytes() const { return static_cast<uint32_t>(4 * words.size()); }
  std::vector<uint32_t> words;
};

class SpillFill : public ::testing::Test {
 protected:
  SpillFill() : dma(std::make_unique<trisk::DMA_Manager>(nullptr)), vtcm(kVtcm, 1), spill(kPool, 2), ddr(kPool, 3) {
    zp_test_dma_reset();
    pools[0].address = addr(ddr.base) - 4096;  // pool 1: a VTCM pool is never a far region
    pools[0].memclass = 1;
    pools[0].size = kPool;
    pools[1].address = addr(ddr.base);
    pools[1].size = kPool;
    pools[1].memclass = 0;
    pools[2].address = addr(spill.base);
    pools[2].size = kPool;
    pools[2].memclass = 2;
    c.dma = dma.get();
    c.vtcm_base = vtcm.base;
    c.vtcm_size = kVtcm;
    c.spill_address = addr(spill.base);
    c.spill_size = kPool;
    c.pools = pools;
    c.pool_count = 3;
    std::memset(doorbells, 0, sizeof doorbells);
    std::memset(mailbox, 0, sizeof mailbox);
    mc.set_l2tcm(doorbells, sizeof doorbells);
    mc.set_mcid_ptr(0, addr(mailbox), sizeof mailbox);
    c.mc = &mc;
    c.stop_word = &stop;
  }
  ~SpillFill() override {
    dma->wait_all();
    zp_test_dma_reset();
  }
  GraphStatus run(Program const& p, bool fill, trisk::dma_id_t* tag = nullptr) {
    trisk::dma_id_t last = 0xDEAD;
    GraphStatus s = trisk::run_spill_fill_program(c, p.words.data() + 0, p.bytes(), fill, last);
    if (tag) *tag = last;
    EXPECT_EQ(dma->wait_all(), 0);
    return s;
  }

  std::unique_ptr<trisk::DMA_Manager> dma;
  Region vtcm, spill, ddr;
  fa::PoolDesc pools[3];
  trisk::McData mc;
  uint32_t doorbells[128];
  uint32_t mailbox[128];
  uint32_t stop = 0;
  SpillFillContext c;
};

TEST_F(SpillFill, CopyGroupsPlaceEachEntry64ByteRoundedOnFromTheFarBase) {
  // Pool 0 at 0x100 (bits 6-7 of g are no address bits): entries of 16 and 80
  // bytes, the second 64 bytes on; a group of no entries; pool 2 (the DDR
  // pool, id 2) at 0x300 with the far bits 32-37 clear.
  Program p(3);
  p.group(0, 0x1C0, {{0x40, 0x10}, {0x1000, 0x50}})
      .group(2, 0x77, {})
      .group(2, 0x300, {{0x203 /* Trevo bits ignored without a mask */, 0x100}});
  trisk::dma_id_t tag = 0;
  ASSERT_EQ(run(p, false, &tag), 0);
  std::memcpy(spill.want(0x100), vtcm.base + 0x40, 16);
  std::memcpy(spill.want(0x140), vtcm.base + 0x1000, 80);
  std::memcpy(ddr.want(0x300), vtcm.base + 0x200, 256);
  EXPECT_EQ(spill.bytes, spill.expect);
  EXPECT_EQ(ddr.bytes, ddr.expect);
  EXPECT_TRUE(vtcm.unchanged());
  EXPECT_EQ(tag, dma->last) << "the newest transfer";
  EXPECT_EQ(io_test::started().size(), 3u) << "one descriptor an entry, none for the empty group";

  // The fill brings them back to other VTCM places.
  zp_test_dma_reset();
  Program f(3);
  f.group(0, 0x100, {{0x1800, 0x10}, {0x1900, 0x50}}).group(2, 0x300, {{0x1A00, 0x100}});
  ASSERT_EQ(run(f, true), 0);
  std::memcpy(vtcm.want(0x1800), spill.base + 0x100, 16);
  std::memcpy(vtcm.want(0x1900), spill.base + 0x140, 80);
  std::memcpy(vtcm.want(0x1A00), ddr.base + 0x300, 256);
  EXPECT_EQ(vtcm.bytes, vtcm.expect);
}

TEST_F(SpillFill, AnEmptyProgramOnlyRecordsTheLastTag) {
  uint32_t buf[4];
  dma->enqueue_memcpy(buf, vtcm.base, 16, 0);
  const trisk::dma_id_t before = dma->last;
  dma->wait_all();
  zp_test_dma_reset();
  trisk::dma_id_t tag = 0;
  EXPECT_EQ(run(Program(1), false, &tag), 0);
  EXPECT_EQ(tag, before);
  EXPECT_TRUE(io_test::started().empty());
}

TEST_F(SpillFill, DescriptorFormsFollowTheCacheCodeTheOptionsAndTrevo) {
  // Plain and Trevo forms are one-dimensional; the cached form is one row
  // carrying its code in word 4, so that the code never adds to the length.
  struct Case {
    char const* name;
    uint32_t a, b;
    bool fill, all_spills, no_caching;
    uint32_t trevo_mask;
    uint32_t kind;  // word 1 bits 26-30
    int code;       // -1: the plain form
  } cases[] = {
      {"plain spill", 0x0, 0x40, false, false, false, 0, 0x10000000, -1},
      {"plain fill", 0x0, 0x40, true, false, false, 0, 0x20000000, -1},
      {"cached spill", 0x0, 0x43, false, false, false, 0, 0x10000000, 3},
      {"cached fill", 0x0, 0x45, true, false, false, 0, 0x20000000, 5},
      {"all spills cached", 0x0, 0x40, false, true, false, 0, 0x10000000, 1},
      {"caching disabled", 0x0, 0x43, false, false, true, 0, 0x10000000, -1},
      {"Trevo spill", 0x2, 0x43, false, false, false, 0x2, 0x14000000, -1},
      {"Trevo fill", 0x2, 0x40, true, false, false, 0x6, 0x28000000, -1},
      {"Trevo region not set up", 0x2, 0x40, false, false, false, 0x1, 0x10000000, -1},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.name);
    zp_test_dma_reset();
    std::fill(spill.bytes.begin(), spill.bytes.end(), 0xEE);
    std::fill(vtcm.bytes.begin() + (vtcm.base - vtcm.bytes.data()) + 0x200,
              vtcm.bytes.begin() + (vtcm.base - vtcm.bytes.data()) + 0x280, 0xEE);
    c.alloc_all_spills = k.all_spills;
    c.disable_caching = k.no_caching;
    c.trevo_mask = k.trevo_mask;
    Program p;
    p.group(0, 0, {{0x100 | k.a, k.b}});
    ASSERT_EQ(run(p, k.fill), 0);
    auto d = io_test::started();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].two_d(), k.code >= 0);
    EXPECT_EQ(d[0].w[0] & 0x7C000000u, k.kind);
    EXPECT_EQ(d[0].width(), 0x40u);
    if (k.code >= 0) {
      EXPECT_EQ(d[0].w[3], 9u | (static_cast<uint32_t>(k.code) << 24));
      EXPECT_EQ(d[0].rows(), 1u);
    }
    EXPECT_EQ(d[0].src(), k.fill ? addr(spill.base) : addr(vtcm.base + 0x100));
    EXPECT_EQ(d[0].dst(), k.fill ? addr(vtcm.base + 0x100) : addr(spill.base));
    // Exactly 64 bytes moved.
    if (k.fill) {
      EXPECT_EQ(vtcm.base[0x13F], 0xEE);
      EXPECT_EQ(vtcm.base[0x140], vtcm.expect[vtcm.base - vtcm.bytes.data() + 0x140]);
    } else {
      EXPECT_EQ(std::memcmp(spill.base, vtcm.base + 0x100, 0x40), 0);
      EXPECT_EQ(spill.base[0x40], 0xEE);
    }
  }
}

TEST_F(SpillFill, AFarPoolAbove4GiBTakesTheExtendedForm) {
  Region far(kPool, 9);
  const uint64_t base = 0x3400000000ull;
  pools[1].address = base;
  for (uint32_t code : {0u, 2u}) {
    SCOPED_TRACE(code);
    zp_test_dma_reset();
    ASSERT_EQ(dma_far_map(base, far.base, kPool), 0);
    Program p;
    p.group(2, 0x200, {{0x80, 0x100 | code}});
    ASSERT_EQ(run(p, false), 0);
    std::memcpy(far.want(0x200), vtcm.base + 0x80, 0x100);
    EXPECT_EQ(far.bytes, far.expect);
    auto d = io_test::started();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(d[0].two_d());
    EXPECT_EQ(d[0].mode(), 10u);
    EXPECT_EQ((d[0].w[3] >> 16) & 0xFF, 0x34u) << "destination bits 32-39";
    EXPECT_EQ((d[0].w[3] >> 24) & 0xF, code) << "the cache code kept";
  }
}

TEST(SpillFillLong, LengthsAbove24BitsAreSplitInTheirForm) {
  // 0x1000040 bytes in one-row pieces of 0xFFFF00 and the rest, the cached
  // form with its code in word 4.
  constexpr uint32_t kLong = 0x1000040;
  std::vector<uint8_t> src(kLong + 128), dst(kLong + 256);
  uint8_t* v = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(src.data()) + 127) & ~uintptr_t{127});
  for (uint32_t i = 0; i < kLong; ++i) v[i] = static_cast<uint8_t>(i ^ (i >> 9));
  auto dma = std::make_unique<trisk::DMA_Manager>(nullptr);
  SpillFillContext c;
  c.dma = dma.get();
  c.vtcm_base = v;
  c.vtcm_size = kLong;
  c.spill_address = addr(dst.data());
  c.spill_size = kLong + 256;
  struct Case {
    uint32_t code;
    bool two_d;
    uint32_t flags;
  } cases[] = {{2, true, 0x10000000}, {0, true, 0x10000000}};
  for (auto const& k : cases) {
    SCOPED_TRACE(k.code);
    zp_test_dma_reset();
    dma->reset();
    std::fill(dst.begin(), dst.end(), 0xEE);
    Program p;
    p.group(0, 0, {{0, kLong | k.code}});
    trisk::dma_id_t last = 0;
    ASSERT_EQ(trisk::run_spill_fill_program(c, p.words.data(), p.bytes(), false, last), 0);
    ASSERT_EQ(dma->wait_all(), 0);
    EXPECT_EQ(std::memcmp(dst.data(), v, kLong), 0);
    EXPECT_EQ(dst[kLong], 0xEE);
    auto d = io_test::started();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].two_d(), k.two_d);
    EXPECT_EQ(d[0].width(), 0xFFFF00u);
    EXPECT_EQ(d[1].width(), 0x140u);
    EXPECT_EQ(d[0].flags(), k.flags);
    EXPECT_EQ((d[0].w[3] >> 24) & 0xF, k.code) << "the cache code";
  }
  zp_test_dma_reset();
}

TEST_F(SpillFill, ProgressWritesTheMailboxBehindTheCopiesAndWaitsReadTheDoorbells) {
  doorbells[5] = 9;
  doorbells[7] = 2;
  doorbells[8] = 100;
  Program p;
  p.group(0, 0, {{0, 0x40}})
      .progress(6, 0x1234)
      .wait({{5, 9}}, false)
      .wait({{7, 2}, {8, 100}}, true)  // m = 4: two waits
      .progress(127, 77);
  ASSERT_EQ(run(p, false), 0);
  EXPECT_EQ(mailbox[6], 0x1234u);
  EXPECT_EQ(mailbox[127], 77u);
  auto d = io_test::started();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[1].width(), 4u);
  EXPECT_EQ(d[1].dst(), addr(&mailbox[6]));
}

TEST_F(SpillFill, AnAbortEndsAWaitAndTheProgramWithItsTagRecorded) {
  zp_test::LogCapture log(4);
  stop = 0x4;
  Program p;
  p.group(0, 0, {{0, 0x40}}).wait({{3, 1}}, false).group(0, 0x100, {{0x40, 0x40}});
  trisk::dma_id_t tag = 0;
  EXPECT_EQ(run(p, false, &tag), 0) << "the execution loop reports the abort";
  EXPECT_TRUE(log.contains("wait for mb[3] to be >= 1"));
  EXPECT_TRUE(log.contains("wait in spill/fill cancelled due to abort"));
  EXPECT_EQ(io_test::started().size(), 1u) << "nothing after the wait";
  EXPECT_EQ(tag, dma->last);
}

TEST_F(SpillFill, SharedDoorbellsRingEveryOtherCoreByDma) {
  uint32_t cores[3 * 128] = {};
  trisk::McData m;
  m.core_id = 1;
  m.num_cores = 3;
  m.set_l2tcm(cores, sizeof cores);
  c.mc = &m;
  c.shared_doorbells = true;
  Program p;
  p.progress(4, 55);
  trisk::dma_id_t tag = 0;
  ASSERT_EQ(run(p, false, &tag), 0);
  EXPECT_EQ(cores[4], 55u);
  EXPECT_EQ(cores[128 + 4], 0u) << "not its own";
  EXPECT_EQ(cores[256 + 4], 55u);
  EXPECT_EQ(tag, dma->last);
}

TEST(SpillFillBlock, MalformedBlocksAreRefusedWhenRead) {
  fa::PoolDesc pools[3];
  pools[0].memclass = 1;   // pool 1: VTCM
  pools[1].memclass = 0;   // pool 2: DDR
  pools[2].memclass = 15;  // pool 3: weights
  struct Case {
    char const* name;
    std::vector<uint32_t> words;
    char const* error;  // null: sound
  } cases[] = {
      {"sound", {0, 3, 0x00020001, 0, 0, 0x10, 0x81000005, 1, 0x80000001, 0x05000001}, nullptr},
      {"pool 3, weights", {0, 1, 0x00030000, 0}, nullptr},
      {"header only", {0}, "spill/fill block shorter than its header"},
      {"count past the block", {0, 2, 0x00000000, 0}, "spill/fill records run past the block"},
      {"count 2^24 - 1", {0, 0xFFFFFF, 0x00000000, 0}, "spill/fill records run past the block"},
      {"group past the block", {0, 1, 0x00000002, 0, 0, 0x10}, "spill/fill records run past the block"},
      {"group of 65535", {0, 1, 0x0000FFFF, 0}, "spill/fill records run past the block"},
      {"progress without value", {0, 1, 0x81000001}, "spill/fill records run past the block"},
      {"wait past the block", {0, 1, 0x80000003, 0, 0}, "spill/fill records run past the block"},
      {"half a two-word wait", {0, 1, 0x80010001, 0}, "spill/fill wait entries are not whole"},
      {"unknown record", {0, 1, 0xC0000000}, "bad SCFD record"},
      {"pool beyond the table", {0, 1, 0x00040000, 0}, "spill/fill pool 4 is not a DDR pool"},
      {"pool 2^15 - 1", {0, 1, 0x7FFF0000, 0}, "spill/fill pool 32767 is not a DDR pool"},
      {"VTCM pool", {0, 1, 0x00010000, 0}, "spill/fill pool 1 is not a DDR pool"},
      {"progress index 128", {0, 1, 0x81000080, 0}, "spill/fill progress mailbox index 128 beyond the mailbox"},
      {"wait index 255", {0, 1, 0x80000001, 0xFF000001}, "spill/fill wait mailbox index 255 beyond the mailbox"},
      {"two-word wait index 2^31", {0, 1, 0x80010002, 0x80000000, 1},
       "spill/fill wait mailbox index 2147483648 beyond the mailbox"},
      {"tag slot 2^16", {0x10000, 0}, "spill/fill tag slot beyond the tag table"},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.name);
    char const* e = trisk::check_spill_fill_block(k.words.data(), static_cast<uint32_t>(4 * k.words.size()), pools, 3);
    if (k.error == nullptr)
      EXPECT_EQ(e, nullptr) << e;
    else
      EXPECT_STREQ(e, k.error);
  }
}

TEST_F(SpillFill, RunGeometryIsCheckedBeforeAnythingIsQueued) {
  struct Case {
    char const* name;
    Program p;
    char const* log;
  };
  std::vector<Case> cases;
  auto add = [&](char const* name, Program p, char const* log) { cases.push_back({name, std::move(p), log}); };
  // Every case starts with a sound copy that must not be queued either.
  auto sound = [] { return std::move(Program().group(0, 0, {{0, 0x40}})); };
  add("VTCM range past the end", sound().group(0, 0x100, {{kVtcm - 0x30, 0x40}}), "beyond the run's 8192");
  add("VTCM offset 2^32 - 16", sound().group(0, 0x100, {{0xFFFFFFF0u, 0x10}}), "beyond the run's 8192");
  add("far range past the pool", sound().group(2, kPool - 0x100, {{0, 0x40}, {0, 0x100}}),
      "beyond pool 2 (4096 bytes)");
  add("far bits 32-37", sound().group(0, 0x3F, {{0, 0x10}}), "beyond pool 0");
  add("length 2^28 - 16", sound().group(0, 0, {{0, 0xFFFFFFF0u}}), "beyond the run's");
  add("mailbox word of no mailbox", sound().progress(3, 1), "no mailbox word 3");
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    zp_test_dma_reset();
    zp_test::LogCapture log;
    if (std::string(k.name) == "mailbox word of no mailbox") mc.mcid_addrs.clear();
    EXPECT_EQ(run(k.p, false), 255);
    EXPECT_TRUE(log.contains(k.log)) << k.name;
    EXPECT_TRUE(io_test::started().empty());
    EXPECT_TRUE(spill.unchanged());
    EXPECT_TRUE(ddr.unchanged());
  }
  // A spill/fill pool that the graph does not have.
  zp_test::LogCapture log;
  c.spill_address = 0;
  EXPECT_EQ(run(sound(), false), 255);
  EXPECT_TRUE(log.contains("pool 0 has no far memory"));
}

}  // namespace
}  // namespace spill_fill_test

namespace spill_fill_test {
namespace {

TEST(DmaCheckpoints, ASetterRecordsTheLastTagAndAWaitReportsAFailedTransfer) {
  zp_test_dma_reset();
  auto g = std::make_unique<Graph>(7);
  uint32_t words[2] = {1, 1};
  trisk::Deserz r(nullptr, reinterpret_cast<char const*>(words), sizeof words, g.get());
  trisk::DmaCheckpointSet set(r);
  trisk::DmaCheckpointWait wait(r);
  EXPECT_EQ(g->dma_tag_slots.load(), 2u) << "the setter's slot 1; the wait raises nothing";
  g->dma_tags.resize(g->dma_tag_slots.load(), 0);
  EXPECT_EQ(set.op_flags(nullptr), 0u);
  EXPECT_EQ(wait.compile(*g).first, &trisk::DmaCheckpointWait::wait);
  EXPECT_EQ(set.compile(*g).first, &trisk::DmaCheckpointSet::set);

  static uint8_t a[256], b[256];
  std::memset(a, 0x5A, sizeof a);
  g->dma_manager.reset();
  zp_test_dma_set_delay_us(20000);
  g->dma_manager.enqueue_memcpy(b, a, sizeof a, 0);
  EXPECT_EQ(set.execute(g.get(), trisk::OsS(0)), 0);
  EXPECT_EQ(g->dma_tags[1], g->dma_manager.last);
  EXPECT_EQ(wait.execute(g.get(), trisk::OsS(0)), 0);
  EXPECT_EQ(b[255], 0x5A) << "the wait returned once the copy was done";

  zp_test_dma_reset();
  zp_test_dma_fail_after(0);
  g->dma_manager.enqueue_memcpy(b, a, sizeof a, 0);
  EXPECT_EQ(set.execute(g.get(), trisk::OsS(0)), 0);
  zp_test::LogCapture log;
  EXPECT_EQ(wait.execute(g.get(), trisk::OsS(0)), 255);
  EXPECT_TRUE(log.contains("the DMA engine failed transfer"));
  zp_test_dma_reset();
  g->dma_manager.reset();
}

}  // namespace
}  // namespace spill_fill_test

namespace spill_fill_test {
namespace {

// Mutated programs: whatever the reader's check lets through runs inside the
// run's VTCM, its pools and the mailbox (an abort keeps waits from blocking).
TEST_F(SpillFill, MutatedProgramsStayInsideTheirRegions) {
  Program sound(1);
  sound.group(0, 0x100, {{0x40, 0x13}, {0x1000, 0x50}})
      .group(2, 0x200, {{0x800, 0x100}})
      .progress(6, 3)
      .wait({{5, 0}}, false)
      .wait({{7, 0}, {8, 0}}, true)
      .group(0, 0, {});
  std::vector<uint8_t> good(sound.words.size() * 4);
  std::memcpy(good.data(), sound.words.data(), good.size());
  std::vector<size_t> fields(sound.words.size());
  for (size_t i = 0; i < fields.size(); ++i) fields[i] = i;
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(5105, 3000);
  std::mt19937 rng(plan.seed);
  stop = 0x4;
  zp_test::LogCapture quiet;
  uint64_t accepted = 0;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    zp_test::FuzzInputScope bound("the program", i);
    std::vector<uint8_t> b = zp_test::mutate_graph(good, fields, rng);
    std::vector<uint32_t> w((b.size() + 3) / 4 + 1, 0);
    std::memcpy(w.data(), b.data(), b.size());
    const auto bytes = static_cast<uint32_t>(b.size());
    if (trisk::check_spill_fill_block(w.data(), bytes, pools, 3) != nullptr) continue;
    ++accepted;
    trisk::dma_id_t last;
    const GraphStatus st = trisk::run_spill_fill_program(c, w.data(), bytes, (i & 1) != 0, last);
    ASSERT_TRUE(st == 0 || st == 255) << "seed " << plan.seed << ", iteration " << i;
    ASSERT_EQ(dma->wait_all(), 0) << "seed " << plan.seed << ", iteration " << i;
    ASSERT_TRUE(vtcm.outside_intact(kVtcm) && spill.outside_intact(kPool) && ddr.outside_intact(kPool))
        << "seed " << plan.seed << ", iteration " << i;
  }
  EXPECT_GT(accepted, plan.scaled(100));
}

}  // namespace
}  // namespace spill_fill_test
