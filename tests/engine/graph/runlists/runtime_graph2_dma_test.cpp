// The kernel-facing DMA copies: the descriptor words they write into the
// graph's ring, where they hand over to the DMA manager, and what lands in
// memory on the engine stand-in.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "engine/graph/graph.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "platform/dma.h"
#include "platform/test_dma.h"
#include "platform/test_mem.h"
#include "tests/engine/os/dma_test_util.h"
#include "tests/support/log_capture.h"

namespace runtime_graph2_dma_test {
namespace {

using namespace dma_test;
using trisk::dma_id_t;

constexpr uint32_t kFar = 0x30000000u;  // word 1 of a far descriptor
constexpr uint32_t kBig = 0x1000000;    // one more than a 24-bit field holds

class Rg2DmaTest : public EngineTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(m().wait_all(), 0);
    EngineTest::TearDown();
  }
  trisk::DMA_Manager& m() { return g->dma_manager; }

  // Queues with the engine held, checks the chain of new descriptors, runs the
  // engine and waits for the returned id.
  dma_id_t run(const std::function<dma_id_t()>& enqueue, const std::vector<Img>& imgs) {
    const dma_id_t first = m().next;
    zp_test_dma_pause();
    const dma_id_t id = enqueue();
    std::vector<const void*> chain;
    for (dma_id_t k = first; k != m().next; ++k) chain.push_back(m().slot_desc(k));
    expect_chain(chain, imgs);
    EXPECT_EQ(id, m().last);
    zp_test_dma_resume();
    EXPECT_EQ(runtime_graph2::dma_wait_for(g.get(), id), 0);
    return id;
  }

  std::unique_ptr<Graph> g = std::make_unique<Graph>(5);
};

TEST_F(Rg2DmaTest, ConsecutiveIdsSpreadOverTheRing) {
  Guarded src(16, 1), dst(16);
  for (int i = 0; i < 65; ++i) runtime_graph2::dma_memcpy(g.get(), dst.data(), src.data(), 16, 0);
  EXPECT_EQ(runtime_graph2::dma_last_operation_id(g.get()), 64u);
  EXPECT_EQ(m().tail, &m().ring[1]) << "id 64 lives in slot 1";
  EXPECT_EQ(m().ring[0].src, src.addr());
  EXPECT_EQ(m().ring[4].dst, dst.addr()) << "id 1 in slot 4";
  EXPECT_EQ(m().ring[8].ctrl & 0xFFFFFF, 16u) << "id 2 in slot 8";
  EXPECT_EQ(m().wait_all(), 0);
}

TEST_F(Rg2DmaTest, OneDimensionalCopies) {
  struct Case {
    const char* what;
    uint32_t len, flags;
    std::vector<uint32_t> pieces;  // lengths of the descriptors queued
    uint32_t ctrl_flags;           // what word 1 carries besides the length
  } cases[] = {
      {"one descriptor up to 0xFFFF00", 0xFFFF00, 0x14000000, {0xFFFF00}, 0x14000000},
      {"one byte more goes to the split path", 0xFFFF01, 0x14000000, {0xFFFF00, 1}, 0x14000000},
      {"flags bits 0-3 never reach the length", 100, 0x7C00000F, {100}, 0x7C000000},
      {"nor on the split path", 0xFFFF00 + 3, 0x0000000F, {0xFFFF00, 3}, 0},
      {"bits outside 26-30 are dropped", 64, 0x83FFFFF0, {64}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Guarded src(c.len, 7), dst(c.len);
    std::vector<Img> imgs;
    uint32_t off = 0;
    for (uint32_t p : c.pieces) {
      imgs.push_back(d1(p | c.ctrl_flags, src.addr() + off, dst.addr() + off));
      off += p;
    }
    run([&] { return runtime_graph2::dma_memcpy(g.get(), dst.data(), src.data(), c.len, c.flags); }, imgs);
    std::vector<uint8_t> want = dst.all();
    std::memcpy(want.data() + kGuard, src.data(), c.len);
    EXPECT_EQ(first_difference(dst.all(), want), "");
  }
}

TEST_F(Rg2DmaTest, FarCopiesUseTheTwoDimensionalFormOfOneRow) {
  static uint8_t far_src[4096];
  constexpr uint64_t kFarBase = 0x01'0000'0000ull;  // bits 32-39 hold 1
  ASSERT_EQ(dma_far_map(kFarBase, far_src, sizeof far_src), 0);
  for (size_t i = 0; i < sizeof far_src; ++i) far_src[i] = static_cast<uint8_t>(i * 7 + 1);
  Guarded near_src(4096, 3), dst(4096);

  struct Case {
    const char* what;
    uint64_t src;
    const uint8_t* src_bytes;
    uint32_t len, flags;
    uint32_t ctrl_extra, mode;
  } cases[] = {
      {"near: code 9, the flags' bits 26-30 and 0-3", near_src.addr(), near_src.data(), 300, 0x2800000E, 0x28000000,
       9 | 0xEu << 24},
      {"far source: code 10 with its high byte, bypass bits forced", kFarBase + 16, far_src + 16, 1000, 0x2, kFar,
       10 | 1u << 8 | 2u << 24},
      {"bits 40-63 alone do not make an address far", (1ull << 40) | near_src.addr(), near_src.data(), 64, 0, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(dst.data(), 0, c.len);
    const uint32_t s = static_cast<uint32_t>(c.src);
    run([&] { return runtime_graph2::dma_far_memcpy(g.get(), dst.data(), c.src, c.len, c.flags); },
        {d2(c.len | k2D | c.ctrl_extra, s, dst.addr(), c.mode, c.len | 1u << 24, c.len << 8)});
    EXPECT_EQ(std::memcmp(dst.data(), c.src_bytes, c.len), 0);
  }
  // The far destination overload.
  Guarded back(64, 9);
  run([&] { return runtime_graph2::dma_far_memcpy(g.get(), kFarBase + 128, back.data(), 64, 0); },
      {d2(64 | k2D | kFar, back.addr(), 128, 10 | 1u << 16, 64 | 1u << 24, 64 << 8)});
  EXPECT_EQ(std::memcmp(far_src + 128, back.data(), 64), 0);
  EXPECT_EQ(dma_far_unmap(kFarBase), 0);
}

TEST_F(Rg2DmaTest, FarCopiesAboveOneDescriptorGoToTheManager) {
  struct Case {
    uint32_t len;
    std::vector<uint32_t> pieces;
  } cases[] = {{0xFFFFFF, {0xFFFFFF}},
               {kBig, {0xFFFF00, 0x100}},
               {0xFFFF00 + 0xFFFFFF, {0xFFFF00, 0xFFFFFF}},
               {0x2000000, {0xFFFF00, 0xFFFF00, 0x200}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    Guarded src(c.len, 11), dst(c.len);
    std::vector<Img> imgs;
    uint32_t off = 0;
    for (uint32_t p : c.pieces) {
      imgs.push_back(d2(p | k2D | 0x20000000, src.addr() + off, dst.addr() + off, 9, p | 1u << 24, p << 8));
      off += p;
    }
    run([&] { return runtime_graph2::dma_far_memcpy(g.get(), dst.addr(), src.data(), c.len, 0x20000000); }, imgs);
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), c.len), 0);
  }
}

TEST_F(Rg2DmaTest, FarCopiesKeepOnlyTheModeBitsTheyUse) {
  Guarded src(64, 13), dst(64);
  // Bits 4, 5, 8-25 and 31 of the mode leave no trace; bits 0-3 are the
  // allocation code of word 4, in every piece of a split copy too.
  run([&] { return runtime_graph2::dma_far_memcpy(g.get(), dst.data(), src.addr(), 64, 0x83FFFF32u); },
      {d2(64 | k2D | 0x00000000, src.addr(), dst.addr(), 9 | 2u << 24, 64 | 1u << 24, 64 << 8)});
  EXPECT_EQ(std::memcmp(dst.data(), src.data(), 64), 0);
  Guarded big_src(kBig, 17), big_dst(kBig);
  run([&] { return runtime_graph2::dma_far_memcpy(g.get(), big_dst.addr(), big_src.data(), kBig, 0x10000002); },
      {d2(0xFFFF00 | k2D | 0x10000000, big_src.addr(), big_dst.addr(), 9 | 2u << 24, 0xFFFF00 | 1u << 24, 0xFFFF00u << 8),
       d2(0x100 | k2D | 0x10000000, big_src.addr() + 0xFFFF00, big_dst.addr() + 0xFFFF00, 9 | 2u << 24, 0x100 | 1u << 24,
          0x100 << 8)});
  // A size of 0: one descriptor of nothing, its id returned.
  const dma_id_t before = m().next;
  const dma_id_t id = run([&] { return runtime_graph2::dma_far_memcpy(g.get(), dst.data(), src.addr(), 0, 0); },
                          {d2(k2D, src.addr(), dst.addr(), 9, 1u << 24, 0)});
  EXPECT_EQ(id, before);
}

TEST_F(Rg2DmaTest, FarCopiesCleanTheSourceAndInvalidateTheDestinationWhenAsked) {
  Guarded src(256, 5), dst(256);
  struct Case {
    uint32_t flags;
    unsigned calls;
    const uint8_t* last;
  } cases[] = {{0, 0, nullptr}, {0x80, 1, src.data()}, {0x40, 1, dst.data()}, {0xC0, 2, dst.data()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    zp_platform::cache_stats_reset();
    dma_id_t id = runtime_graph2::dma_far_memcpy(g.get(), dst.data(), src.addr(), 256, c.flags);
    EXPECT_EQ(runtime_graph2::dma_wait_for(g.get(), id), 0);
    auto st = zp_platform::cache_stats();
    EXPECT_EQ(st.calls, c.calls);
    if (c.last) {
      EXPECT_EQ(st.last.addr, reinterpret_cast<uintptr_t>(c.last));
      EXPECT_EQ(st.last.size, 256u);
    }
  }
  zp_platform::cache_stats_reset();
  runtime_graph2::dma_wait_for(g.get(), runtime_graph2::dma_memcpy(g.get(), dst.data(), src.data(), 256, 0xC0));
  EXPECT_EQ(zp_platform::cache_stats().calls, 0u) << "near copies do no cache maintenance";
}

TEST_F(Rg2DmaTest, TwoDimensionalCopiesTakeOneDescriptorWithinTheFields) {
  constexpr uint32_t rows = 0xFFFF;
  Guarded src(rows * 2, 13), dst(rows * 3);
  run([&] { return runtime_graph2::dma_memcpy2d(g.get(), dst.data(), src.data(), 1, rows, 3, 2, 0x2800000Bu); },
      {d2(3 | k2D | 0x28000000, src.addr(), dst.addr(), 9 | 0xBu << 24, 1 | (rows & 0xFF) << 24, 2 << 8 | rows >> 8)});
  std::vector<uint8_t> want = dst.all();
  std::fill(want.begin(), want.end(), kCanary);
  model_2d(want, src.data(), 0, 1, rows, 3, 2);
  EXPECT_EQ(first_difference(dst.all(), want), "");
}

TEST_F(Rg2DmaTest, TwoDimensionalCopiesBeyondTheFieldsAreNeverCutTo24Bits) {
  struct Case {
    const char* what;
    uint32_t width, rows, dst_stride, src_stride;
    size_t descriptors;
  } cases[] = {
      {"0x10000 rows: two groups of rows", 2, 0x10000, 2, 2, 2},
      {"a destination stride of 0x1000000", 16, 2, kBig, 16, 2},
      {"a source stride of 0x1000000", 16, 2, 16, kBig, 2},
      {"a width of 0x1000000", kBig, 1, kBig, kBig, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t src_bytes = size_t{c.src_stride} * (c.rows - 1) + c.width;
    const size_t dst_bytes = size_t{c.dst_stride} * (c.rows - 1) + c.width;
    Guarded src(src_bytes, 17), dst(dst_bytes);
    const dma_id_t first = m().next;
    dma_id_t id =
        runtime_graph2::dma_memcpy2d(g.get(), dst.data(), src.data(), c.width, c.rows, c.dst_stride, c.src_stride, 0xF);
    EXPECT_EQ(id - first + 1, c.descriptors);
    for (dma_id_t k = first; k != m().next; ++k) {
      const uint32_t ctrl = m().slot_desc(k)->ctrl;
      if ((ctrl & k2D) == 0) {
        EXPECT_LT(ctrl & 0xFFFFFF, 0xFFFF01u) << "a one-dimensional piece carries its length";
      }
    }
    EXPECT_EQ(runtime_graph2::dma_wait_for(g.get(), id), 0);
    std::vector<uint8_t> want(dst.all().size(), kCanary);
    model_2d(want, src.data(), 0, c.width, c.rows, c.dst_stride, c.src_stride);
    EXPECT_EQ(first_difference(dst.all(), want), "");
  }
}

TEST_F(Rg2DmaTest, OverlappedCopiesCompleteBeforeReturningAndLeaveTheRingAlone) {
  Guarded src(64 * 40, 19), dst(64 * 50);
  const dma_id_t next = m().next;
  EXPECT_EQ(runtime_graph2::dma_memcpy2d_overlapped(g.get(), dst.data(), src.data(), 40, 64, 50, 40, 0x1000000F), 0);
  std::vector<uint8_t> want(dst.all().size(), kCanary);
  model_2d(want, src.data(), 0, 40, 64, 50, 40);
  EXPECT_EQ(first_difference(dst.all(), want), "");
  EXPECT_EQ(m().next, next);
  // Beyond one descriptor.
  Guarded big_src(2 * 0x10001, 23), big_dst(2 * 0x10001);
  EXPECT_EQ(runtime_graph2::dma_memcpy2d_overlapped(g.get(), big_dst.data(), big_src.data(), 2, 0x10001, 2, 2, 0), 0);
  EXPECT_EQ(std::memcmp(big_dst.data(), big_src.data(), 2 * 0x10001), 0);
}

TEST_F(Rg2DmaTest, FarTwoDimensionalCopies) {
  static uint8_t far_mem[64 * 1024];
  constexpr uint64_t kFarBase = 0x22'0000'0000ull;
  ASSERT_EQ(dma_far_map(kFarBase, far_mem, sizeof far_mem), 0);
  Guarded src(4096, 29), dst(8192);

  // Near addresses: no flags, no cache maintenance.
  zp_platform::cache_stats_reset();
  run([&] { return runtime_graph2::dma_far_memcpy2d(g.get(), dst.addr(), src.addr(), 32, 4, 64, 32, 0x280000CF); },
      {d2(64 | k2D, src.addr(), dst.addr(), 9, 32 | 4u << 24, 32 << 8)});
  EXPECT_EQ(zp_platform::cache_stats().calls, 0u);

  // A far destination: one descriptor with the high byte, the cache work done.
  zp_platform::cache_stats_reset();
  run([&] { return runtime_graph2::dma_far_memcpy2d(g.get(), kFarBase + 256, src.addr(), 32, 4, 128, 32, 0x80); },
      {d2(128 | k2D | kFar, src.addr(), 256, 10 | 0x22u << 16, 32 | 4u << 24, 32 << 8)});
  EXPECT_EQ(zp_platform::cache_stats().calls, 1u) << "source rows are contiguous: one call";
  for (int r = 0; r < 4; ++r) EXPECT_EQ(std::memcmp(far_mem + 256 + 128 * r, src.data() + 32 * r, 32), 0) << r;

  // Strided source rows: one cache call per row.
  zp_platform::cache_stats_reset();
  runtime_graph2::dma_wait_for(g.get(),
                               runtime_graph2::dma_far_memcpy2d(g.get(), kFarBase, src.addr(), 16, 3, 16, 64, 0x80));
  EXPECT_EQ(zp_platform::cache_stats().calls, 3u);

  // 0x10001 rows: split into groups with the flags in every piece.
  Guarded tall(0x10001, 31);
  const dma_id_t first = m().next;
  zp_test_dma_pause();  // the engine writes the done bit of word 1
  dma_id_t id = runtime_graph2::dma_far_memcpy2d(g.get(), kFarBase, tall.addr(), 1, 0x10001, 0, 1, 0x08000003);
  EXPECT_EQ(id, first + 1);
  EXPECT_EQ(m().slot_desc(first)->ctrl, 0 | k2D | kFar | 0x08000000);
  EXPECT_EQ(m().slot_desc(first)->mode, 10u | 0x22u << 16 | 3u << 24);
  EXPECT_EQ(m().slot_desc(id)->roi, 1u | 2u << 24) << "0xFFFF rows, then 2";
  zp_test_dma_resume();
  EXPECT_EQ(runtime_graph2::dma_wait_for(g.get(), id), 0);
  EXPECT_EQ(far_mem[0], tall.data()[0x10000]) << "every row wrote byte 0; the last one stays";

  // A stride above 24 bits goes row by row as far one-dimensional copies.
  Guarded wide(kBig + 8, 37);
  const dma_id_t before = m().next;
  id = runtime_graph2::dma_far_memcpy2d(g.get(), kFarBase, wide.addr(), 8, 2, 1024, kBig, 0);
  EXPECT_EQ(id - before + 1, 2u);
  EXPECT_EQ(m().slot_desc(before)->roi, 8u | 1u << 24);
  EXPECT_EQ(m().slot_desc(id)->src, wide.addr() + kBig);
  EXPECT_EQ(runtime_graph2::dma_far_memcpy2d(g.get(), kFarBase, wide.addr(), 8, 0, 1024, kBig, 0), 0u)
      << "no rows: nothing queued";
  EXPECT_EQ(runtime_graph2::dma_wait_for(g.get(), id), 0);
  EXPECT_EQ(std::memcmp(far_mem + 1024, wide.data() + kBig, 8), 0);
  EXPECT_EQ(dma_far_unmap(kFarBase), 0);
}

TEST_F(Rg2DmaTest, FarCopiesRowByRowCleanEachSourceRowOnce) {
  static uint8_t far_mem[2048];
  constexpr uint64_t kFarBase = 0x23'0000'0000ull;
  ASSERT_EQ(dma_far_map(kFarBase, far_mem, sizeof far_mem), 0);
  Guarded wide(kBig + 8, 41);
  zp_platform::cache_stats_reset();
  const dma_id_t id = runtime_graph2::dma_far_memcpy2d(g.get(), kFarBase, wide.addr(), 8, 2, 1024, kBig, 0x80);
  EXPECT_EQ(runtime_graph2::dma_wait_for(g.get(), id), 0);
  const auto st = zp_platform::cache_stats();
  EXPECT_EQ(st.calls, 2u) << "one clean per source row, none repeated for its row copy";
  EXPECT_EQ(st.last.addr, reinterpret_cast<uintptr_t>(wide.data()) + kBig);
  EXPECT_EQ(st.last.size, 8u);
  EXPECT_EQ(std::memcmp(far_mem + 1024, wide.data() + kBig, 8), 0);
  EXPECT_EQ(dma_far_unmap(kFarBase), 0);
}

TEST_F(Rg2DmaTest, WaitsReportAFailedCopy) {
  Guarded src(64, 1), dst(64);
  zp_test::LogCapture quiet(0);
  zp_test_dma_fail_after(0);
  dma_id_t id = runtime_graph2::dma_memcpy(g.get(), dst.data(), src.data(), 64, 0);
  EXPECT_EQ(runtime_graph2::dma_wait_for(g.get(), id), -1);
  EXPECT_EQ(runtime_graph2::dma_memcpy2d_overlapped(g.get(), dst.data(), src.data(), 8, 2, 8, 8, 0), -1);
  zp_test_dma_reset();
  m().reset();
}

}  // namespace
}  // namespace runtime_graph2_dma_test
