// The op-local overlapped DMA object on the engine stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "engine/os/dma_manager.h"
#include "platform/dma.h"
#include "platform/test_dma.h"
#include "tests/engine/os/dma_test_util.h"
#include "tests/support/log_capture.h"

namespace dma_overlapped_test {
namespace {

using namespace dma_test;
using trisk::OverlappedDMABase;


class Overlapped : public dma_test::EngineTest {
 protected:
  // Queues on a fresh object with the engine held (16 descriptors at most),
  // checks the images in queue order, then drains and compares the buffers.
  void check_copy(uint32_t flags, const std::function<void(OverlappedDMABase&)>& enqueue,
                  const std::vector<Img>& imgs, Guarded& src, Guarded& dst, const std::vector<uint8_t>& want) {
    const std::vector<uint8_t> src_before = src.all();
    auto o = std::make_unique<OverlappedDMABase>(flags);
    // The engine must be held before anything is queued, so that the chain can be read while it is
    // complete and untouched. This is also why 16 is the limit: a 17th enqueue would block here
    // for ever.
    zp_test_dma_pause();
    enqueue(*o);
    std::vector<const void*> chain;
    // Queue order is not array order, so position k is translated by slot_of; for example the
    // second descriptor queued sits in ring[4].
    for (uint32_t k = 0; k < o->count; ++k) chain.push_back(&o->ring[OverlappedDMABase::slot_of(k)]);
    dma_test::expect_chain(chain, imgs);
    if (!imgs.empty()) {
      // With no images the tail must not have moved; the check for ring[15] after the drain covers
      // that case.
      EXPECT_EQ(o->tail, &o->ring[OverlappedDMABase::slot_of(imgs.size() - 1)]);
    }
    zp_test_dma_resume();
    EXPECT_EQ(o->wait_all(), 0);
    EXPECT_EQ(o->count, 0u);
    EXPECT_EQ(o->tail, &o->ring[15]);
    // The drain resets count and tail but leaves the descriptors in place, so their done bits can
    // still be read here.
    for (size_t k = 0; k < imgs.size(); ++k)
      EXPECT_TRUE(dmdesc_status(&o->ring[OverlappedDMABase::slot_of(k)]) & kDone) << "descriptor " << k;
    // The comparison covers the bytes between rows and the guards around the buffer, so a write
    // outside the rectangle shows up as well.
    EXPECT_EQ(dma_test::first_difference(dst.all(), want), "");
    EXPECT_TRUE(src.all() == src_before) << "the source was written";
  }
};

TEST_F(Overlapped, FreshObject) {
  auto o = std::make_unique<OverlappedDMABase>(0xFFFFFFFFu);
  EXPECT_EQ(o->count, 0u);
  EXPECT_EQ(o->tail, &o->ring[15]);
  // All-ones input shows the mask: bits 4-7 and 28-30 are kept, the rest are dropped.
  EXPECT_EQ(o->flags, 0x700000F0u);
  EXPECT_EQ(a32(o.get()) % 128, 0u);
  // Consecutive descriptors lie four slots apart, then the sequence moves on by one: n = 6 gives 4
  // * (6 % 4) + 6 / 4 = 9. Running n up to 31 checks that the order repeats after 16.
  const uint32_t order[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  for (uint32_t n = 0; n < 32; ++n) EXPECT_EQ(OverlappedDMABase::slot_of(n), order[n % 16]) << n;
}

TEST_F(Overlapped, TwoDimensionalCopies) {
  struct Case {
    const char* what;
    uint32_t flags, width, rows, dst_stride, src_stride;
    std::function<std::vector<Img>(uint32_t dst, uint32_t src)> imgs;
  } cases[] = {
      {"one descriptor; only flag bits 28-30 reach it", 0xFFFFFFFFu, 13, 7, 29, 17,
       [](uint32_t d, uint32_t s) {
         // The destination stride shares the control word with the flags. The row count is split:
         // its low 8 bits sit above the width, its high 8 bits below the source stride.
         return std::vector<Img>{d2(29 | 0x70000000 | k2D, s, d, 9, 13 | 7 << 24, 17 << 8)};
       }},
      {"0x10000 rows", 0, 3, 0x10000, 5, 7,
       [](uint32_t d, uint32_t s) {
         // One descriptor holds at most 0xFFFF rows, so 0x10000 becomes 0xFFFF + 1. The first has
         // 0xFF in both halves of the row count; the second starts 0xFFFF strides further on in
         // each buffer.
         return std::vector<Img>{d2(5 | k2D, s, d, 9, 3 | 0xFF000000, 0xFF | 7 << 8),
                                 d2(5 | k2D, s + 7 * 0xFFFF, d + 5 * 0xFFFF, 9, 3 | 1 << 24, 7 << 8)};
       }},
      {"a width above 0xFFFFFF: rows in pieces of 0xFFFFC0", 0x20000000, 0x1000001, 2, 0x1000010, 0x1000004,
       [](uint32_t d, uint32_t s) {
         std::vector<Img> v;
         // Each row is queued as plain 1D copies: 0x1000001 = 0xFFFFC0 + 0x41, so two rows take
         // four descriptors.
         for (uint32_t r = 0; r < 2; ++r) {
           v.push_back(d1(0xFFFFC0 | 0x20000000, s + 0x1000004 * r, d + 0x1000010 * r));
           v.push_back(d1(0x41 | 0x20000000, s + 0x1000004 * r + 0xFFFFC0, d + 0x1000010 * r + 0xFFFFC0));
         }
         return v;
       }},
      {"a stride above 0xFFFFFF with rows of width 0: nothing", 0, 0, 3, 0x1000000, 4,
       [](uint32_t, uint32_t) { return std::vector<Img>{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last row ends at its width without stride padding: 7 rows of 13 at stride 17 need 17 * 6
    // + 13 = 115 bytes. Zero rows are handled apart because rows - 1 would wrap.
    size_t src_size = c.rows ? size_t{c.src_stride} * (c.rows - 1) + c.width : 0;
    size_t dst_size = c.rows ? size_t{c.dst_stride} * (c.rows - 1) + c.width : 0;
    Guarded src(src_size, 31), dst(dst_size);
    std::vector<uint8_t> want = dst.all();
    dma_test::model_2d(want, src.data(), 0, c.width, c.rows, c.dst_stride, c.src_stride);
    check_copy(
        c.flags,
        [&](OverlappedDMABase& o) {
          o.enqueue_memcpy2d(dst.data(), src.data(), c.width, c.rows, c.dst_stride, c.src_stride);
        },
        c.imgs(dst.addr(), src.addr()), src, dst, want);
  }
}

TEST_F(Overlapped, OneDimensionalCopies) {
  struct Case {
    uint32_t len;
    // Splitting starts above 0xFFFFFF, yet the pieces are then 0xFFFFC0 long, a multiple of 64. So
    // 0xFFFFFF stays whole, while 0x1000000 becomes 0xFFFFC0 + 0x40.
    std::vector<uint32_t> pieces;
  } cases[] = {{0, {}}, {100, {100}}, {0xFFFFFF, {0xFFFFFF}}, {0x1000000, {0xFFFFC0, 0x40}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    Guarded src(c.len, 37), dst(c.len);
    std::vector<uint8_t> want = dst.all();
    std::memcpy(want.data() + kGuard, src.data(), c.len);
    std::vector<Img> imgs;
    uint32_t off = 0;
    for (uint32_t p : c.pieces) {
      // The object is built with 0x1000000F; bit 28 is expected in the descriptor, the low four
      // bits are not.
      imgs.push_back(d1(p | 0x10000000, src.addr() + off, dst.addr() + off));
      off += p;
    }
    check_copy(0x1000000F, [&](OverlappedDMABase& o) { o.enqueue_memcpy(dst.data(), src.data(), c.len); }, imgs,
               src, dst, want);
  }
}

TEST_F(Overlapped, FarOneDimensionalCopyUsesItsOwnFlags) {
  const uint64_t base = 0x21'0000'0000ull;
  Guarded far_mem(0x1000000, 41), dst(0x1000000);
  ASSERT_EQ(dma_far_map(base, far_mem.data(), 0x1000000), 0);
  std::vector<uint8_t> want = dst.all();
  std::memcpy(want.data() + kGuard, far_mem.data(), 0x1000000);
  // Bit 30 comes from the flags passed to the call, since the object's own 0x20000000 lacks it.
  // The mode word carries 0x21, the part of the source address above 32 bits.
  const uint32_t ctrl = 0x40000000 | k2D | 0x30000000, mode = 10 | 0x21 << 8;
  // A far 1D copy is queued as single-row 2D descriptors in pieces of 0xFFFF00: 0x1000000 =
  // 0xFFFF00 + 0x100. Both strides equal the piece length, hence 0xFFFF00 << 8 = 0xFFFF0000 in the
  // last word.
  std::vector<Img> imgs = {d2(0xFFFF00 | ctrl, 0, dst.addr(), mode, 0xFFFF00 | 1 << 24, 0xFFFF0000u),
                           d2(0x100 | ctrl, 0xFFFF00, dst.addr() + 0xFFFF00, mode, 0x100 | 1 << 24, 0x10000)};
  check_copy(0x20000000, [&](OverlappedDMABase& o) { o.enqueue_far_memcpy(dst.addr(), base, 0x1000000, 0xC000000F); },
             imgs, far_mem, dst, want);

  // Near addresses give near descriptors.
  Guarded src(64, 43), dst2(64);
  std::vector<uint8_t> want2 = dst2.all();
  std::memcpy(want2.data() + kGuard, src.data(), 64);
  check_copy(0, [&](OverlappedDMABase& o) { o.enqueue_far_memcpy(dst2.addr(), src.addr(), 64, 0); },
             {d2(64 | k2D, src.addr(), dst2.addr(), 9, 64 | 1 << 24, 64 << 8)}, src, dst2, want2);
}

TEST_F(Overlapped, FarTwoDimensionalCopies) {
  const uint64_t base = 0x05'8000'0000ull;
  struct Case {
    const char* what;
    uint32_t width, rows, dst_stride, src_stride;
    bool far_dst;  // destination in far memory (else the source)
    std::function<std::vector<Img>(uint64_t dst, uint64_t src)> imgs;
  } cases[] = {
      {"one descriptor into far memory", 24, 5, 40, 30, true,
       [](uint64_t d, uint64_t s) {
         return std::vector<Img>{d2(40 | k2D | 0x30000000 | 0x10000000, static_cast<uint32_t>(s),
                                    static_cast<uint32_t>(d), 10 | 0x05 << 16, 24 | 5 << 24, 30 << 8)};
       }},
      {"a source stride above 0xFFFFFF: single-row pieces", 0x20, 2, 0x40, 0x1000000, false,
       [](uint64_t d, uint64_t s) {
         std::vector<Img> v;
         for (uint32_t r = 0; r < 2; ++r)
           v.push_back(d2(0x20 | k2D | 0x30000000 | 0x10000000, static_cast<uint32_t>(s + 0x1000000ull * r),
                          static_cast<uint32_t>(d) + 0x40 * r, 10 | 0x05 << 8, 0x20 | 1 << 24, 0x20 << 8));
         return v;
       }},
      {"0x10001 rows: groups of 0xFFFF rows", 2, 0x10001, 3, 2, true,
       [](uint64_t d, uint64_t s) {
         // 0x10001 rows split into 0xFFFF + 2. The upper address bits, 0x05, go 16 bits up in the
         // mode word for a far destination and 8 bits up for a far source.
         uint32_t ctrl = 3 | k2D | 0x30000000 | 0x10000000, mode = 10 | 0x05 << 16;
         return std::vector<Img>{
             d2(ctrl, static_cast<uint32_t>(s), static_cast<uint32_t>(d), mode, 2 | 0xFF000000, 0xFF | 2 << 8),
             d2(ctrl, static_cast<uint32_t>(s) + 2 * 0xFFFF, static_cast<uint32_t>(d) + 3 * 0xFFFF, mode,
                2 | 2 << 24, 2 << 8)};
       }},
      {"a width above 0xFFFFFF: pieces of 0xFFFFFF", 0x1000005, 1, 0x10, 0x10, false,
       [](uint64_t d, uint64_t s) {
         // 0x1000005 = 0xFFFFFF + 6. Unlike the near path, the pieces are not rounded to 64 bytes,
         // and the given strides stay in the descriptors although each has one row.
         uint32_t ctrl = 0x10 | k2D | 0x30000000 | 0x10000000, mode = 10 | 0x05 << 8;
         return std::vector<Img>{
             d2(ctrl, static_cast<uint32_t>(s), static_cast<uint32_t>(d), mode, 0xFFFFFF | 1 << 24, 0x10 << 8),
             d2(ctrl, static_cast<uint32_t>(s) + 0xFFFFFF, static_cast<uint32_t>(d) + 0xFFFFFF, mode, 6 | 1 << 24,
                0x10 << 8)};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zp_test_dma_reset();
    Guarded src(size_t{c.src_stride} * (c.rows - 1) + c.width, 47);
    Guarded dst(size_t{c.dst_stride} * (c.rows - 1) + c.width);
    Guarded& far = c.far_dst ? dst : src;
    ASSERT_EQ(dma_far_map(base, far.data(), static_cast<uint32_t>(far.size())), 0);
    uint64_t d = c.far_dst ? base : dst.addr(), s = c.far_dst ? src.addr() : base;
    std::vector<uint8_t> want = dst.all();
    dma_test::model_2d(want, src.data(), 0, c.width, c.rows, c.dst_stride, c.src_stride);
    check_copy(
        0x10000000,
        [&](OverlappedDMABase& o) { o.enqueue_far_memcpy2d(d, s, c.width, c.rows, c.dst_stride, c.src_stride); },
        c.imgs(d, s), src, dst, want);
  }
  // Width 0 queues nothing in the splitting cases.
  OverlappedDMABase o;
  // The first call exceeds the stride limit, the second the row limit, so both take a splitting
  // path with no bytes to move.
  o.enqueue_far_memcpy2d(base, base, 0, 3, 0x1000000, 4);
  o.enqueue_far_memcpy2d(base, base, 0, 0x10000, 4, 4);
  EXPECT_EQ(o.count, 0u);
}

TEST_F(Overlapped, ReusesASlotOnlyAfterTheEngineIsDoneWithIt) {
  // A slow engine: when the ring wraps, most of its descriptors are still queued.
  Guarded src(40 * 64, 53), dst(40 * 64);
  std::vector<uint8_t> want = dst.all();
  std::memcpy(want.data() + kGuard, src.data(), 40 * 64);
  zp_test_dma_set_delay_us(200);
  {
    OverlappedDMABase o;
    for (int i = 0; i < 40; ++i) o.enqueue_memcpy(dst.data() + 64 * i, src.data() + 64 * i, 64);
    // count is the total queued since the last drain, not the ring position, so it passes 16
    // without wrapping.
    EXPECT_EQ(o.count, 40u);
    EXPECT_EQ(o.wait_all(), 0);
  }
  EXPECT_EQ(dma_test::first_difference(dst.all(), want), "");
  EXPECT_EQ(zp_test_dma_completed(), 40u);
}

TEST_F(Overlapped, The17thDescriptorWaitsForTheFirstSlot) {
  Guarded src(17 * 8, 59), dst(17 * 8);
  auto o = std::make_unique<OverlappedDMABase>();
  zp_test_dma_pause();
  for (int i = 0; i < 16; ++i) o->enqueue_memcpy(dst.data() + 8 * i, src.data() + 8 * i, 8);
  std::atomic<bool> returned{false};
  // The 17th enqueue needs the slot of the first, which the held engine has not finished. It
  // blocks, so it runs on its own thread.
  std::thread t([&] {
    o->enqueue_memcpy(dst.data() + 128, src.data() + 128, 8);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  zp_test_dma_step(1);
  // The join comes before the resume on purpose: one finished descriptor must be enough to release
  // the caller, and an enqueue that waited for more would hang here.
  t.join();
  zp_test_dma_resume();
  EXPECT_EQ(o->wait_all(), 0);
  EXPECT_EQ(std::memcmp(dst.data(), src.data(), 17 * 8), 0);
}

TEST_F(Overlapped, LeavingTheScopeWaitsAlsoWhenAnExceptionLeavesIt) {
  Guarded src(4096, 61), a(4096), b(4096);
  zp_test_dma_set_delay_us(3000);
  {
    OverlappedDMABase o;
    // There is no wait_all in this scope. The comparison after it passes because the destructor
    // waits out the 3 ms delay.
    o.enqueue_memcpy2d(a.data(), src.data(), 64, 64, 64, 64);
  }
  EXPECT_EQ(std::memcmp(a.data(), src.data(), 4096), 0);
  try {
    OverlappedDMABase o;
    o.enqueue_memcpy(b.data(), src.data(), 4096);
    // Unwinding destroys the object before the handler runs, so the copy must be complete once the
    // handler is left.
    throw std::runtime_error("op failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(std::memcmp(b.data(), src.data(), 4096), 0);
}

TEST_F(Overlapped, ObjectThatQueuedNothingDoesNotWaitOnTheEngine) {
  // The engine is held with work of someone else queued: a wait would never end.
  Guarded src(8, 1), dst(8);
  auto m = std::make_unique<trisk::DMA_Manager>(nullptr);
  zp_test_dma_pause();
  m->enqueue_memcpy(dst.data(), src.data(), 8, 0);
  {
    OverlappedDMABase o;
    // Even when asked directly about a slot, an object with nothing queued must return at once.
    // Leaving the scope then tests the destructor under the same hold.
    EXPECT_EQ(o.wait_inner(o.ring, 16, &o.ring[0]), 0);
    EXPECT_EQ(o.wait_all(), 0);
  }
  zp_test_dma_resume();
  EXPECT_EQ(m->wait_all(), 0);
}

TEST_F(Overlapped, DescriptorTheEngineFailsIsReportedByTheDrain) {
  Guarded src(64, 67), dst(64);
  zp_test::LogCapture cap;
  // The first descriptor completes and the second fails, so bytes 0-15 are copied while those at
  // 16 and 32 keep the canary. The failing drain still resets count and tail.
  zp_test_dma_fail_after(1);
  OverlappedDMABase o;
  for (int i = 0; i < 3; ++i) o.enqueue_memcpy(dst.data() + 16 * i, src.data() + 16 * i, 16);
  EXPECT_EQ(o.wait_all(), -1);
  EXPECT_EQ(o.count, 0u);
  EXPECT_EQ(o.tail, &o.ring[15]);
  EXPECT_TRUE(cap.contains("portable_dma:291::ERROR:dma is in error state, dm0 0x42 desc "));
  EXPECT_EQ(std::memcmp(dst.data(), src.data(), 16), 0);
  EXPECT_EQ(dst.data()[16], kCanary);
  EXPECT_EQ(dst.data()[32], kCanary);

  // A wrapped ring does not hang on slots the halted engine will never finish,
  // and the drain still reports the failure.
  for (int i = 0; i < 20; ++i) o.enqueue_memcpy(dst.data(), src.data(), 16);
  EXPECT_EQ(o.wait_all(), -1);
}

// One object placed at the boundary of a frame whose start `skew` bytes shifted.
__attribute__((noinline)) void copy_placed(size_t skew, Guarded& src, Guarded& dst, uintptr_t* at, int* rc) {
  // The alloca moves the stack by a varying amount; the + 1 keeps its size above zero, and the
  // volatile write keeps it from being optimised away.
  volatile unsigned char* pad = static_cast<unsigned char*>(__builtin_alloca(skew + 1));
  pad[0] = 0;
  trisk::OverlappedDMAOnStack q;
  *at = reinterpret_cast<uintptr_t>(&*q);
  q->enqueue_memcpy(dst.data(), src.data(), 3000);
  q->enqueue_memcpy(dst.data() + 3000, src.data() + 3000, 96);
  *rc = q->wait_all();
}

TEST_F(Overlapped, AnObjectPlacedInTheCallersFrameSitsOnA128ByteBoundaryWhateverTheFrame) {
  Guarded src(3096, 71);
  // Steps of 4 up to 156 cover more than one full 128-byte period of stack offsets.
  for (size_t skew = 0; skew < 160; skew += 4) {
    SCOPED_TRACE(skew);
    Guarded dst(3096);
    // Both outputs start at values that fail the checks, so a result that was never stored is
    // noticed.
    uintptr_t at = 1;
    int rc = 1;
    copy_placed(skew, src, dst, &at, &rc);
    EXPECT_EQ(at % 128, 0u);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), 3096), 0);
    EXPECT_EQ(dst.data()[3096], kCanary);
  }
  // A fresh placed object is a fresh object.
  trisk::OverlappedDMAOnStack q(0xFFFFFFFFu);
  EXPECT_EQ(q->count, 0u);
  EXPECT_EQ(q->tail, &q->ring[15]);
  EXPECT_EQ(q->flags, 0x700000F0u);
  EXPECT_EQ(a32(q->ring) % 128, 0u);
}

}  // namespace
}  // namespace dma_overlapped_test
