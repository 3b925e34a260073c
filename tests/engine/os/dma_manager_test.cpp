// The graph's DMA ring on the engine stand-in.
#include "engine/os/dma_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/dma.h"
#include "platform/test_dma.h"
#include "tests/engine/os/dma_test_util.h"
#include "tests/support/log_capture.h"

namespace dma_manager_test {
namespace {

using namespace dma_test;
using trisk::dma_id_t;
using trisk::DMA_Manager;
using trisk::PortableDMA2D;

// Goes through dmdesc_status, the read that orders the done bit with the copied bytes, so a thread
// that gets true may look at the destination at once.
bool done(const void* d) { return (dmdesc_status(d) & kDone) != 0; }


// gtest builds a new fixture object for each test, so ids start at 0 and the ring is unused in
// each of them.
class DmaManagerTest : public dma_test::EngineTest {
 protected:
  // The graph pointer is null: these tests drive the ring alone.
  std::unique_ptr<DMA_Manager> m = std::make_unique<DMA_Manager>(nullptr);

  // Queues a copy with the engine held, checks the descriptors' words (links
  // included), lets the engine run, waits for the returned id and compares the
  // whole destination buffer with `want` and the source with what it was.
  void check_copy(const std::function<dma_id_t()>& enqueue, const std::vector<Img>& imgs, Guarded& src,
                  Guarded& dst, const std::vector<uint8_t>& want) {
    // The snapshot takes in the guard bytes too, so a stray write next to the source shows up as
    // well.
    const std::vector<uint8_t> src_before = src.all();
    const dma_id_t first = m->next;
    // The engine has to be held before the enqueue: on an idle engine a short copy finishes inside
    // the link, and the done bit would already be in word 1 when the images are compared. Holding
    // it also limits `enqueue` to 256 descriptors, because one more would wait for a slot that
    // cannot come free.
    zp_test_dma_pause();
    dma_id_t id = enqueue();
    // A copy split into several descriptors returns the id of its last one. The chain runs in
    // order, so waiting for that id covers the earlier pieces.
    EXPECT_EQ(id, m->last);
    std::vector<const void*> chain;
    // Compares with != rather than <, so the walk also works where the 32-bit id wraps to 0.
    for (dma_id_t k = first; k != m->next; ++k) chain.push_back(m->slot_desc(k));
    dma_test::expect_chain(chain, imgs);
    zp_test_dma_resume();
    EXPECT_EQ(m->wait_for(id), 0);
    for (size_t k = 0; k < imgs.size(); ++k) EXPECT_TRUE(done(m->slot_desc(first + k))) << "descriptor " << k;
    EXPECT_EQ(dma_test::first_difference(dst.all(), want), "");
    EXPECT_TRUE(src.all() == src_before) << "the source was written";
    EXPECT_EQ(m->wait_all(), 0);
  }
};

// The slot is the id's low byte rotated left by two bits. For id 65 the byte is 0x41; shifting
// gives 0x104, and the bit pushed out comes back at the bottom: 0x05, slot 5. For 0x12345 the low
// byte 0x45 becomes 0x15, slot 21.
TEST(DmaSlots, IdsMapToTheirLowByteRotatedLeftByTwo) {
  struct {
    dma_id_t id;
    uint32_t slot;
  } cases[] = {{0, 0},     {1, 4},     {2, 8},   {63, 252}, {64, 1},        {65, 5},
               {127, 253}, {128, 2},   {191, 254}, {192, 3}, {255, 255},    {256, 0},
               {257, 4},   {0x12345, 21}, {0xFFFFFFFFu, 255}};
  for (auto c : cases) EXPECT_EQ(DMA_Manager::slot_of(c.id), c.slot) << c.id;
  std::set<uint32_t> slots;
  for (dma_id_t id = 0; id < 256; ++id) {
    slots.insert(DMA_Manager::slot_of(id));
    // Neighbouring ids sit four slots apart except where the top bits wrap round: id 63 has slot
    // 252 and id 64 has slot 1.
    if (id % 64 != 63) {
      EXPECT_EQ(DMA_Manager::slot_of(id + 1), DMA_Manager::slot_of(id) + 4) << id;
    }
  }
  // 256 distinct slots for 256 ids: the mapping is one to one, so two ids share a slot only when
  // they differ by a multiple of 256.
  EXPECT_EQ(slots.size(), 256u);
}

TEST_F(DmaManagerTest, ConstructionResetsTheRing) {
  EXPECT_EQ(m->graph, nullptr);
  EXPECT_EQ(m->next, 0u);
  // `last` is one behind `next` modulo 2^32. Its low byte 0xFF maps to slot 255, which is why the
  // tail starts at ring[255].
  EXPECT_EQ(m->last, 0xFFFFFFFFu);
  EXPECT_EQ(m->pending, 0u);
  EXPECT_EQ(m->tail, &m->ring[255]);
  // A new ring counts as dirty; a successful wait_all is what clears the mark.
  EXPECT_EQ(m->ring_dirty, 1);
  EXPECT_EQ(a32(m->ring) % 128, 0u);
  // Slots start out done, with no length bits. That is what lets the first 256 descriptors be
  // handed out without a wait.
  for (const PortableDMA2D& d : m->ring) EXPECT_EQ(d.ctrl, kDone);
}

// The descriptors are taken but not linked, so the engine has no part in this test; what counts is
// the order of slots and the ids.
TEST_F(DmaManagerTest, FreshRingHandsOutAll256SlotsWithoutWaiting) {
  zp_test::LogCapture cap(11);
  for (dma_id_t id = 0; id < 256; ++id) {
    trisk::PortableDMA* d = m->new_dma_desc();
    ASSERT_EQ(d, &m->ring[DMA_Manager::slot_of(id)]);
    // A descriptor comes back with its link word cleared, so it ends the chain until another is
    // linked behind it.
    EXPECT_EQ(d->next, 0u);
    EXPECT_EQ(m->last, id);
    EXPECT_EQ(m->next, id + 1);
  }
  EXPECT_EQ(m->wait_cycles, 0u);
  auto msgs = cap.messages();
  ASSERT_EQ(msgs.size(), 256u);
  EXPECT_EQ(msgs[0].text, "portable_dma:892:new_dma_desc -> 0 (done flag = 1)\n");
  // The log prints the id in hexadecimal: 255 is FF here, and 256 is 100 in the next test.
  EXPECT_EQ(msgs[255].text, "portable_dma:892:new_dma_desc -> FF (done flag = 1)\n");
  EXPECT_EQ(msgs[0].level, 11);
}

// Id 256 has the low byte 0 and so falls on slot 0, which id 0 still occupies while the engine is
// held.
TEST_F(DmaManagerTest, The257thDescriptorWaitsForTheSlotOfId0) {
  Guarded src(256, 1), dst(256);
  zp_test_dma_pause();
  // One byte per copy, each to its own place, so that the final contents tell which copies ran.
  for (uint32_t i = 0; i < 256; ++i) m->enqueue_memcpy(dst.data() + i, src.data() + i, 1, 0);
  zp_test::LogCapture cap(11);
  std::atomic<bool> returned{false};
  dma_id_t id = 0;
  // The enqueue runs on a second thread because it blocks until the engine frees the slot, and
  // this thread is the one that lets the engine take that step.
  std::thread t([&] {
    id = m->enqueue_memcpy(dst.data(), src.data() + 7, 1, 0);
    returned = true;
  });
  // The pause gives the thread time to reach the wait. On a slow machine it may not have started
  // yet; the check then passes without having shown anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned) << "took a slot whose descriptor was still queued";
  zp_test_dma_step(1);  // id 0 completes, so its slot is free again
  t.join();
  EXPECT_EQ(id, 256u);
  EXPECT_GT(m->wait_cycles, 0u);
  // The flag in the message is the slot's state when the descriptor was asked for, before the
  // wait: 0 here, against 1 for an unused slot.
  EXPECT_TRUE(cap.contains("portable_dma:892:new_dma_desc -> 100 (done flag = 0)\n"));
  zp_test_dma_resume();
  EXPECT_EQ(m->wait_all(), 0);
  // Id 256 runs behind the other 255, so its byte, src[7], replaces the src[0] that id 0 had put
  // there.
  EXPECT_EQ(dst.data()[0], src.data()[7]);
  EXPECT_EQ(std::memcmp(dst.data() + 1, src.data() + 1, 255), 0);
}

// Steps the held engine one descriptor at a time under a waiter for the middle one of three, to
// pin the return to that descriptor and no neighbour.
TEST_F(DmaManagerTest, WaitForReturnsOnlyWhenItsDescriptorIsDone) {
  Guarded src(300, 3), a(100), b(100), c(100);
  zp_test_dma_pause();
  dma_id_t ia = m->enqueue_memcpy(a.data(), src.data(), 100, 0);
  dma_id_t ib = m->enqueue_memcpy(b.data(), src.data() + 100, 100, 0);
  dma_id_t ic = m->enqueue_memcpy(c.data(), src.data() + 200, 100, 0);
  EXPECT_EQ(ia, 0u);
  EXPECT_EQ(ib, 1u);
  EXPECT_EQ(ic, 2u);

  std::atomic<bool> returned{false};
  int rc = 99;
  bool b_copied = false, c_untouched = false;
  std::thread waiter([&] {
    // The results are taken in the waiter straight after wait_for, while the engine is still held,
    // so c cannot run in between and blur the picture.
    rc = m->wait_for(ib);
    b_copied = std::memcmp(b.data(), src.data() + 100, 100) == 0;
    c_untouched = c.data()[0] == kCanary && !done(m->slot_desc(ic));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned);
  zp_test_dma_step(1);  // a, not b
  // Makes sure that a has completed before the check below; otherwise a waiter that wrongly woke
  // on a's done bit might not have had its chance.
  zp_test_dma_wait_quiet();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned) << "returned after an earlier descriptor completed";
  zp_test_dma_step(1);  // b
  waiter.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(b_copied);
  EXPECT_TRUE(c_untouched);
  EXPECT_GT(m->wait_cycles, 0u);

  zp_test_dma_resume();
  EXPECT_EQ(m->wait_all(), 0);
  EXPECT_EQ(std::memcmp(c.data(), src.data() + 200, 100), 0);
}

TEST_F(DmaManagerTest, WaitForLogsAtDebugLevel) {
  Guarded src(8, 1), dst(8);
  dma_id_t id = m->enqueue_memcpy(dst.data(), src.data(), 8, 0);
  // Capturing starts after the enqueue, so new_dma_desc's own message is not among the two counted
  // below.
  zp_test::LogCapture cap(11);
  EXPECT_EQ(m->wait_for(id), 0);
  auto msgs = cap.messages();
  ASSERT_EQ(msgs.size(), 2u);
  // Id 0 is the newest one handed out, which makes its staleness 0.
  EXPECT_EQ(msgs[0].text, "portable_dma:57:wait_for 0; next=1; staleness = 0; pending =0\n");
  EXPECT_EQ(msgs[1].text, "portable_dma:79:wait_for 0 done; next=1; pending =0\n");
  // The same wait seen at level 10 yields no message, so both lines belong to level 11.
  zp_test::LogCapture quiet(10);
  EXPECT_EQ(m->wait_for(id), 0);
  EXPECT_TRUE(quiet.messages().empty());
}

TEST_F(DmaManagerTest, WaitForOldOrUnissuedIdsReturnsAtOnce) {
  // No id has been issued yet, but `last` still names a valid slot, one that the reset left done.
  EXPECT_EQ(m->wait_for(m->last), 0);  // right after reset: the slot of id 0xFFFFFFFF is done
  EXPECT_EQ(m->wait_cycles, 0u);
  Guarded src(16, 1), dst(16);
  // 300 copies on 256 slots: ids 0 to 43 have had their slots taken over by ids 256 to 299.
  for (int i = 0; i < 300; ++i) m->enqueue_memcpy(dst.data(), src.data(), 16, 0);
  EXPECT_EQ(m->wait_all(), 0);
  zp_test_dma_pause();
  dma_id_t busy = m->enqueue_memcpy(dst.data(), src.data(), 16, 0);
  ASSERT_EQ(busy, 300u);
  // The rest of the test relies on this slot being busy: with the engine held, a wait that looked
  // at its done bit would not come back.
  ASSERT_FALSE(done(m->slot_desc(busy)));
  uint64_t cycles = m->wait_cycles;
  // 300 - 256 = 44, and both ids have the low byte 44 and so the same slot. The wait has to tell
  // from the id's age that it is over, since the done bit there now speaks for id 300.
  EXPECT_EQ(m->wait_for(busy - 256), 0) << "its slot now holds id 300";
  EXPECT_EQ(m->wait_for(m->next), 0) << "not handed out yet";
  EXPECT_EQ(m->wait_for(m->next + 1000), 0);
  // An unchanged cycle count shows that the three calls returned without spinning.
  EXPECT_EQ(m->wait_cycles, cycles);
  zp_test_dma_resume();
  EXPECT_EQ(m->wait_all(), 0);
}

// After a successful wait_all the descriptors are known to be done, so a reset can leave their
// words alone; after anything less it has to mark them done again.
TEST_F(DmaManagerTest, ResetRewritesTheRingOnlyWhenDirty) {
  Guarded src(64, 1), dst(64);
  m->enqueue_memcpy(dst.data(), src.data(), 10, 0);
  m->enqueue_memcpy(dst.data(), src.data(), 20, 0);
  EXPECT_EQ(m->wait_all(), 0);
  EXPECT_EQ(m->ring_dirty, 0);
  // slot_desc takes an id, not a slot number: id 1 lives in ring[4].
  auto kept = words_of(m->slot_desc(1), 4);
  EXPECT_EQ(kept.w[1], kDone | 20);
  m->reset();
  // The length 20 still in word 1 proves that the ring was not rewritten; a rewrite would have
  // left the bare done bit.
  EXPECT_EQ(hex(words_of(m->slot_desc(1), 4), 4), hex(kept, 4));
  // The reset itself turns the mark back on, because the execution that follows will use the ring.
  EXPECT_EQ(m->ring_dirty, 1);
  EXPECT_EQ(m->next, 0u);
  EXPECT_EQ(m->last, 0xFFFFFFFFu);
  EXPECT_EQ(m->tail, &m->ring[255]);

  // Waited for by id only: the ring stays dirty and the next reset marks it done.
  dma_id_t id = m->enqueue_memcpy(dst.data(), src.data(), 30, 0);
  EXPECT_EQ(m->wait_for(id), 0);
  m->reset();
  // Id 0's descriptor had finished with length 30 in its control word; finding the done bit alone
  // there shows that the rewrite took place.
  for (const PortableDMA2D& d : m->ring) ASSERT_EQ(d.ctrl, kDone);
}

TEST_F(DmaManagerTest, ZeroSizedCopies) {
  Guarded src(16, 1), dst(16);
  uint64_t s = src.addr(), d = dst.addr();
  // The slow paths return 0 for an empty copy, not `last`, which is 0xFFFFFFFF at this point.
  EXPECT_EQ(m->do_memcpy_slowpath(dst.data(), src.data(), 0, 0), 0u);
  EXPECT_EQ(m->enqueue_far_memcpy(d, s, 0, 0), 0u);
  EXPECT_EQ(m->do_memcpy2d_slowpath(dst.data(), src.data(), 5, 0, 5, 5, 0), 0u);
  // A width, and on the next line a destination stride, of 0x1000000 does not fit in 24 bits and
  // calls for row-by-row copying; with 0 rows there is nothing to queue.
  EXPECT_EQ(m->do_memcpy2d_slowpath(dst.data(), src.data(), 0x1000000, 0, 5, 5, 0), 0u);
  EXPECT_EQ(m->enqueue_memcpy2d(dst.data(), src.data(), 5, 0, 0x1000000, 5, 0), 0u);
  EXPECT_EQ(m->next, 0u) << "slow paths of nothing queue nothing";
  // The inline 1-D copy of 0 bytes still queues one descriptor.
  EXPECT_EQ(m->enqueue_memcpy(dst.data(), src.data(), 0, 0), 0u);
  // The caller gets an id it can wait for like any other; the descriptor completes with length 0
  // and touches no memory.
  EXPECT_EQ(m->next, 1u);
  EXPECT_EQ(m->wait_all(), 0);
  EXPECT_EQ(m->ring[0].ctrl, kDone);
  EXPECT_EQ(dst.data()[0], kCanary);
}

// ---- shapes: descriptor images and the bytes they move ----

TEST_F(DmaManagerTest, OneDimensionalCopies) {
  // `chunks` lists the expected descriptor lengths. A one-dimensional descriptor takes at most
  // 0xFFFF00 bytes: 0x2000000 splits into 0xFFFF00 twice, 0x1FFFE00 together, and the 0x200 left
  // over.
  struct Case {
    const char* what;
    uint32_t len, flags, src_off, dst_off;
    std::vector<uint32_t> chunks;
  } cases[] = {
      {"100 bytes", 100, 0, 5, 3, {100}},
      {"flag bits 26-30 reach word 1, others do not", 64, 0xFC0000F0u, 0, 0, {64}},
      {"0xFFFF00 bytes are one descriptor", 0xFFFF00, 0, 1, 2, {0xFFFF00}},
      {"0xFFFF01 bytes are two", 0xFFFF01, 0x10000000u, 0, 7, {0xFFFF00, 1}},
      {"0x2000000 bytes are three", 0x2000000, 0, 0, 0, {0xFFFF00, 0xFFFF00, 0x200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Guarded src(c.len + c.src_off, 17), dst(c.len + c.dst_off);
    std::vector<uint8_t> want = dst.all();
    std::memcpy(want.data() + kGuard + c.dst_off, src.data() + c.src_off, c.len);
    std::vector<Img> imgs;
    uint32_t off = 0;
    for (uint32_t ch : c.chunks) {
      // The flags that pass are repeated in each piece: 0xFC0000F0 & 0x7C000000 leaves 0x7C000000,
      // so bit 31 and the low bits are dropped. Both addresses advance by the bytes already
      // covered.
      imgs.push_back(d1(ch | (c.flags & 0x7C000000), src.addr() + c.src_off + off, dst.addr() + c.dst_off + off));
      off += ch;
    }
    check_copy([&] { return m->enqueue_memcpy(dst.data() + c.dst_off, src.data() + c.src_off, c.len, c.flags); },
               imgs, src, dst, want);
  }
}

// A cache code (flag bits 0-3) belongs to word 4 of the two-dimensional
// format; in a one-dimensional descriptor those bits are length bits. Every
// code, on the inline and on the split path, copies exactly the bytes asked
// for: the guard bytes on both sides of the destination stay canaries.
TEST_F(DmaManagerTest, CacheCodesNeverLengthenAOneDimensionalCopy) {
  for (uint32_t code = 0; code < 16; ++code) {
    // 37 is 0x25, so code 10 or'ed into it would give 0x2F, a copy of 47 bytes. The last length
    // needs two descriptors, of 0xFFFF00 and 5 bytes, which brings in the split path.
    for (uint32_t len : {1u, 37u, 0xFFFF00u + 5u}) {
      SCOPED_TRACE(testing::Message() << "cache code " << code << ", " << len << " bytes");
      // The 16 spare source bytes matter: without them a copy that ran up to 15 bytes long would
      // move the source's canaries onto the destination's canaries, and the compare would see no
      // change.
      Guarded src(len + 16, 3 + code), dst(len);
      std::vector<uint8_t> want = dst.all();
      std::memcpy(want.data() + kGuard, src.data(), len);
      std::vector<Img> imgs;
      for (uint32_t off = 0; off < len; off += 0xFFFF00) {
        const uint32_t ch = std::min(len - off, 0xFFFF00u);
        imgs.push_back(d1(ch | 0x14000000, src.addr() + off, dst.addr() + off));
      }
      check_copy([&] { return m->enqueue_memcpy(dst.data(), src.data(), len, 0x14000000 | code); }, imgs, src, dst,
                 want);
    }
  }
}

TEST_F(DmaManagerTest, TwoDimensionalCopies) {
  struct Case {
    const char* what;
    uint32_t width, rows, dst_stride, src_stride, flags;
    // descriptor images from the buffers' addresses
    std::function<std::vector<Img>(uint32_t dst, uint32_t src)> imgs;
  } cases[] = {
      {"one descriptor with flags", 13, 7, 29, 17, 0xFC0000C5u,
       [](uint32_t d, uint32_t s) {
         // Flags 0xFC0000C5 land in two places: bits 26-30 beside the stride in word 1, and the
         // low four bits, 5, at bit 24 of word 4. The 0xC0 goes nowhere.
         return std::vector<Img>{d2(29 | 0x7C000000 | k2D, s, d, 9 | 0x05000000, 13 | 7 << 24, 17 << 8)};
       }},
      {"row count over 255 spans words 5 and 6", 260, 300, 300, 270, 0,
       [](uint32_t d, uint32_t s) {
         // 300 rows are 0x12C: the low byte 0x2C sits at the top of word 5 and the 1 at the bottom
         // of word 6, under the source stride.
         return std::vector<Img>{d2(300 | k2D, s, d, 9, 260 | 0x2C << 24, 270 << 8 | 0x01)};
       }},
      {"0x10000 rows are a 0xFFFF-row and a 1-row descriptor", 3, 0x10000, 5, 7, 0,
       [](uint32_t d, uint32_t s) {
         // The row count has 16 bits, so 0xFFFF is the most one descriptor takes. The second one
         // starts 0xFFFF strides further on each side and does the remaining row.
         return std::vector<Img>{d2(5 | k2D, s, d, 9, 3 | 0xFF000000, 0xFF | 7 << 8),
                                 d2(5 | k2D, s + 7 * 0xFFFF, d + 5 * 0xFFFF, 9, 3 | 1 << 24, 7 << 8)};
       }},
      {"a destination stride above 0xFFFFFF goes row by row", 10, 3, 0x1000000, 16, 0x40000000,
       [](uint32_t d, uint32_t s) {
         // The stride field has 24 bits. Beyond that the copy becomes one plain descriptor per
         // row, which holds no stride, with the flags repeated in each.
         std::vector<Img> v;
         for (uint32_t r = 0; r < 3; ++r) v.push_back(d1(10 | 0x40000000, s + 16 * r, d + 0x1000000 * r));
         return v;
       }},
      {"rows wider than 0xFFFF00 are split themselves", 0x1000002, 2, 0x1000010, 0x1000008, 0,
       [](uint32_t d, uint32_t s) {
         // 0x1000002 - 0xFFFF00 = 0x102 bytes are left in each row. Both pieces of row 0 come
         // before row 1, so the chain holds four descriptors.
         std::vector<Img> v;
         for (uint32_t r = 0; r < 2; ++r) {
           v.push_back(d1(0xFFFF00, s + 0x1000008 * r, d + 0x1000010 * r));
           v.push_back(d1(0x102, s + 0x1000008 * r + 0xFFFF00, d + 0x1000010 * r + 0xFFFF00));
         }
         return v;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last row counts with its width and not its stride, so a copy that went a full stride
    // further would run into the guard.
    Guarded src(size_t{c.src_stride} * (c.rows - 1) + c.width, 23);
    Guarded dst(size_t{c.dst_stride} * (c.rows - 1) + c.width);
    std::vector<uint8_t> want = dst.all();
    dma_test::model_2d(want, src.data(), 0, c.width, c.rows, c.dst_stride, c.src_stride);
    check_copy([&] {
                 return m->enqueue_memcpy2d(dst.data(), src.data(), c.width, c.rows, c.dst_stride, c.src_stride,
                                            c.flags);
               },
               c.imgs(dst.addr(), src.addr()), src, dst, want);
  }
}

TEST_F(DmaManagerTest, FarCopies) {
  struct Case {
    const char* what;
    uint64_t far_base;  // a far region holding the source; 0 for a near source
    uint32_t far_size, src_off, len, flags;
    std::function<std::vector<Img>(uint32_t dst, uint64_t src)> imgs;
  } cases[] = {
      {"near addresses, 0xFFFFFF bytes: one near descriptor", 0, 0, 0, 0xFFFFFF, 0,
       [](uint32_t d, uint64_t s) {
         // A far copy is a two-dimensional descriptor of a single row, with the length as width
         // and as both strides. The width field holds 0xFFFFFF, so this one is not cut at 0xFFFF00
         // as a plain copy would be.
         return std::vector<Img>{
             d2(0xFFFFFF | k2D, static_cast<uint32_t>(s), d, 9, 0xFFFFFF | 1 << 24, 0xFFFFFF00u)};
       }},
      {"source above 4 GiB, 0x1000000 bytes: 0xFFFF00 and 0x100", 0x12'3400'0000ull, 0x1000000, 0, 0x1000000,
       0xFC00000Au,
       [](uint32_t d, uint64_t s) {
         // 0x1000000 no longer fits in 24 bits, hence the two pieces. Word 2 holds the low 32 bits
         // of the source, and its high byte 0x12 goes into word 4 at bit 8, with mode 10 in place
         // of 9. The 0x30000000 is already contained in these flags; the next case, with flags 0,
         // shows it by itself.
         uint32_t s32 = static_cast<uint32_t>(s);
         uint32_t ctrl = 0x7C000000 | k2D | 0x30000000, mode = 10 | 0x12 << 8 | 0xA << 24;
         return std::vector<Img>{
             d2(0xFFFF00 | ctrl, s32, d, mode, 0xFFFF00 | 1 << 24, 0xFFFF0000u),
             d2(0x100 | ctrl, s32 + 0xFFFF00, d + 0xFFFF00, mode, 0x100 | 1 << 24, 0x10000)};
       }},
      {"a chunk that runs across a 4 GiB boundary of far memory", 0x12'FF00'0000ull, 0x1000100, 0x80, 0x1000000, 0,
       [](uint32_t d, uint64_t s) {
         // The second piece starts at 0x12'FFFFFF80 and is 0x100 bytes long, so half of it lies
         // past the boundary. The descriptor carries the high byte of its start, 0x12, and the
         // engine has to carry into the next one.
         uint32_t ctrl = k2D | 0x30000000, mode = 10 | 0x12 << 8;
         EXPECT_EQ(s, 0x12'FF00'0080ull);
         return std::vector<Img>{
             d2(0xFFFF00 | ctrl, 0xFF000080u, d, mode, 0xFFFF00 | 1 << 24, 0xFFFF0000u),
             d2(0x100 | ctrl, 0xFFFFFF80u, d + 0xFFFF00, mode, 0x100 | 1 << 24, 0x10000)};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the far region of the case before, whose memory is gone by now. The ring needs no
    // reset: check_copy left its descriptors done.
    zp_test_dma_reset();
    Guarded src(c.far_base ? c.far_size : c.len, 29), dst(c.len);
    uint64_t s = src.addr();
    if (c.far_base) {
      ASSERT_EQ(dma_far_map(c.far_base, src.data(), c.far_size), 0);
      s = c.far_base + c.src_off;
    }
    std::vector<uint8_t> want = dst.all();
    std::memcpy(want.data() + kGuard, src.data() + c.src_off, c.len);
    check_copy([&] { return m->enqueue_far_memcpy(dst.addr(), s, c.len, c.flags); }, c.imgs(dst.addr(), s), src,
               dst, want);
  }
}

TEST_F(DmaManagerTest, FarCopyTurnsFarWhereTheAddressCarriesPast4GiB) {
  // Images only: the engine stand-in cannot reach 32-bit addresses this high.
  zp_test_dma_pause();
  // The first piece starts below 4 GiB. The second starts at 0xFF100000 + 0xFFFF00 = 0x1000FFF00,
  // so the choice between near and far is made for each piece and not once per copy.
  dma_id_t id = m->enqueue_far_memcpy(0x0000'1000ull, 0xFF10'0000ull, 0x1000000, 0);
  ASSERT_EQ(id, 1u);
  auto w0 = words_of(m->slot_desc(0)), w1 = words_of(m->slot_desc(1));
  EXPECT_EQ(w0.w[4], 9u);
  EXPECT_EQ(w0.w[1], 0xFFFF00 | k2D);
  EXPECT_EQ(w1.w[4], 10u | 0x01 << 8);  // the source is now 0x1'000F'FF00
  EXPECT_EQ(w1.w[2], 0x000FFF00u);
  EXPECT_EQ(w1.w[3], 0x1000u + 0xFFFF00);
  EXPECT_EQ(w1.w[1], 0x100 | k2D | 0x30000000);
  EXPECT_EQ(w1.w[5], 0x100 | 1u << 24);
  zp_test_dma_reset();  // drop the chain unexecuted; the next reset marks the ring free
  m->reset();
}

// ---- engine errors ----

TEST_F(DmaManagerTest, DescriptorTheEngineFailsIsReportedToItsWaiterAsAnError) {
  Guarded src(48, 1), a(16), b(16), c(16);
  zp_test::LogCapture cap;
  // One descriptor may start normally and the next one fails: a is copied, b fails, and c is not
  // run because the engine halts.
  zp_test_dma_fail_after(1);
  dma_id_t ia = m->enqueue_memcpy(a.data(), src.data(), 16, 0);
  dma_id_t ib = m->enqueue_memcpy(b.data(), src.data() + 16, 16, 0);
  dma_id_t ic = m->enqueue_memcpy(c.data(), src.data() + 32, 16, 0);
  EXPECT_EQ(m->wait_for(ia), 0);
  EXPECT_EQ(m->wait_for(ib), -1);
  // c's done bit will not come, so the wait has to notice the engine's error state instead of
  // spinning on the descriptor.
  EXPECT_EQ(m->wait_for(ic), -1);
  EXPECT_EQ(m->wait_all(), -1);
  EXPECT_EQ(m->ring_dirty, 1) << "not every descriptor is done";
  EXPECT_EQ(std::memcmp(a.data(), src.data(), 16), 0);
  EXPECT_EQ(b.data()[0], kCanary);
  EXPECT_EQ(c.data()[0], kCanary);
  EXPECT_FALSE(done(m->slot_desc(ib)));

  // The text is built at run time because it contains the descriptor's address. It names b, the
  // one that failed, even though c is unfinished too.
  char want[128];
  std::snprintf(want, sizeof want, "portable_dma:291::ERROR:dma is in error state, dm0 0x42 desc %p\n",
                static_cast<void*>(m->slot_desc(ib)));
  auto msgs = cap.messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0].text, want);
  EXPECT_EQ(msgs[0].level, 0);

  // The execution stays failed: later copies, and ids whose slots were reused, too.
  for (int i = 0; i < 300; ++i) m->enqueue_memcpy(a.data(), src.data(), 16, 0);
  // These 300 copies go round the ring without hanging, although the halted engine completes none
  // of them: once the execution has failed, a busy slot no longer holds up the caller.
  EXPECT_EQ(m->wait_for(m->last), -1);
  // The same id gave 0 earlier, and its slot has since been taken by id 256. The failure now
  // outranks the rule that an old id counts as finished.
  EXPECT_EQ(m->wait_for(ia), -1);

  // Once the engine is restarted, the next execution runs normally.
  zp_test_dma_reset();
  // Restarting the engine is not enough: the ring still has slots that are not done and its own
  // record of the failure. It is dirty, so this reset marks the slots done again.
  m->reset();
  Guarded d(16);
  m->enqueue_memcpy(d.data(), src.data(), 16, 0);
  EXPECT_EQ(m->wait_all(), 0);
  EXPECT_EQ(m->ring_dirty, 0);
  EXPECT_EQ(std::memcmp(d.data(), src.data(), 16), 0);
}

TEST_F(DmaManagerTest, FarCopyToUnmappedMemoryFails) {
  Guarded src(64, 1);
  zp_test::LogCapture cap;
  // No region is registered at this address, so the engine refuses the descriptor when it gets to
  // it. The enqueue still returns an id, and the error surfaces in the wait.
  dma_id_t id = m->enqueue_far_memcpy(0x33'0000'0000ull, src.addr(), 64, 0);
  EXPECT_EQ(m->wait_for(id), -1);
  EXPECT_TRUE(cap.contains("dm0 0x32 "));
}

// A ring handed a buffer refuses, before anything moves, a descriptor that
// touches the buffer and runs out of it; copies that stay inside, or touch
// none of what it was handed, run. The buffers' guards show what moved.
TEST_F(DmaManagerTest, ADescriptorRunningOutOfAHandedBufferIsRefused) {
  constexpr uint32_t N = 256;
  // For the 2-D cases the last byte decides: 4 rows of 64 at stride 64 end at 3 * 64 + 64 = 256,
  // just inside; at stride 65 they end at 3 * 65 + 64 = 259, 3 bytes past.
  struct Case {
    const char* name;
    bool refused;
    const char* log;  // the refused side
    std::function<dma_id_t(DMA_Manager&, Guarded& handed, Guarded& other)> enqueue;
  } cases[] = {
      {"1-D into it, whole", false, "",
       [](DMA_Manager& m, Guarded& h, Guarded& o) { return m.enqueue_memcpy(h.data(), o.data(), N, 0); }},
      {"1-D into it, one byte past", true, "writes",
       [](DMA_Manager& m, Guarded& h, Guarded& o) { return m.enqueue_memcpy(h.data(), o.data(), N + 1, 0); }},
      {"1-D into it from 8 bytes before", true, "writes",
       [](DMA_Manager& m, Guarded& h, Guarded& o) { return m.enqueue_memcpy(h.data() - 8, o.data(), 16, 0); }},
      {"1-D out of it, one byte past", true, "reads",
       [](DMA_Manager& m, Guarded& h, Guarded& o) { return m.enqueue_memcpy(o.data(), h.data() + 1, N, 0); }},
      {"2-D into it, rows reaching its end", false, "",
       [](DMA_Manager& m, Guarded& h, Guarded& o) { return m.enqueue_memcpy2d(h.data(), o.data(), 64, 4, 64, 64, 0); }},
      {"2-D into it, the last row past", true, "writes",
       [](DMA_Manager& m, Guarded& h, Guarded& o) { return m.enqueue_memcpy2d(h.data(), o.data(), 64, 4, 65, 64, 0); }},
      {"far 1-D into it, one byte past", true, "writes",
       [](DMA_Manager& m, Guarded& h, Guarded& o) {
         return m.enqueue_far_memcpy(h.addr(), o.addr(), N + 1, 0);
       }},
      {"1-D elsewhere", false, "",
       [](DMA_Manager& m, Guarded&, Guarded& o) { return m.enqueue_memcpy(o.data() + N / 2, o.data(), N / 2, 0); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    m->reset();
    Guarded handed(N, 7), other(N, 11);
    const std::vector<uint8_t> handed_before = handed.all(), other_before = other.all();
    // The range is half open, and its end is computed in 64 bits so that it cannot wrap for a
    // buffer near the top of the 32-bit space.
    const trisk::DmaBounds range{handed.addr(), uint64_t{handed.addr()} + N};
    // The first argument is the key that remove_bounds takes later; the range's own address serves
    // as one.
    m->add_bounds(&range, &range, 1);
    zp_test::LogCapture cap;
    const dma_id_t id = c.enqueue(*m, handed, other);
    if (c.refused) {
      // A refusal does not show in the enqueue, which returns an id as usual; the caller learns of
      // it from either wait.
      EXPECT_EQ(m->wait_for(id), -1);
      EXPECT_EQ(m->wait_all(), -1);
      EXPECT_TRUE(handed.all() == handed_before) << "nothing moved";
      // `other` is checked as well because it is the destination in the case that reads out of the
      // handed buffer.
      EXPECT_TRUE(other.all() == other_before) << "nothing moved";
      EXPECT_TRUE(cap.contains(std::string(c.log) + " [0x")) << c.log;
      EXPECT_TRUE(cap.contains("out of the buffers it was given: refused"));
    } else {
      EXPECT_EQ(m->wait_for(id), 0);
      EXPECT_EQ(m->wait_all(), 0);
      EXPECT_FALSE(cap.contains("refused"));
    }
    // The next execution's good copy runs.
    m->reset();
    // The range is still registered here; a copy that fills the buffer exactly has to pass it.
    Guarded src(N, 3);
    EXPECT_EQ(m->wait_for(m->enqueue_memcpy(handed.data(), src.data(), N, 0)), 0);
    EXPECT_EQ(std::memcmp(handed.data(), src.data(), N), 0);
    // Ranges outlive a reset, so this one has to go before `handed` is freed, or a later buffer at
    // the same address would be checked against it.
    m->remove_bounds(&range);
  }
}

// Ranges go with their key only; a ring handed nothing checks nothing.
TEST_F(DmaManagerTest, HandedBuffersGoWithTheirKey) {
  constexpr uint32_t N = 128;
  Guarded a(N), b(N), src(2 * N, 5);
  // Both keys hold the same value on purpose of the check: they are told apart by address.
  const int key1 = 0, key2 = 0;
  const trisk::DmaBounds ra{a.addr(), uint64_t{a.addr()} + N}, rb{b.addr(), uint64_t{b.addr()} + N};
  m->add_bounds(&key1, &ra, 1);
  m->add_bounds(&key2, &rb, 1);
  m->remove_bounds(&key1);
  // The 8 bytes too many land in a's guard, which is why running past the end does no harm in this
  // test.
  EXPECT_EQ(m->wait_for(m->enqueue_memcpy(a.data(), src.data(), N + 8, 0)), 0) << "a's range went with key 1";
  EXPECT_EQ(std::memcmp(a.data(), src.data(), N + 8), 0);
  m->reset();
  // The reset before this line did not drop b's range, so ranges last until their key is removed.
  EXPECT_EQ(m->wait_for(m->enqueue_memcpy(b.data(), src.data(), N + 8, 0)), -1) << "b's range stayed with key 2";
  EXPECT_EQ(b.data()[N], kCanary);
  m->remove_bounds(&key2);
  // Clears the failure that the refused copy left behind; without it this wait would return -1
  // even though no range is left.
  m->reset();
  EXPECT_EQ(m->wait_for(m->enqueue_memcpy(b.data(), src.data(), N + 8, 0)), 0);
  EXPECT_EQ(std::memcmp(b.data(), src.data(), N + 8), 0);
}

}  // namespace
}  // namespace dma_manager_test
