// The DMA engine stand-in on its own: descriptors written by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dma.h"
#include "platform/test_dma.h"
#include "tests/engine/os/dma_test_util.h"

namespace dma_engine_test {
namespace {

using namespace dma_test;

struct alignas(32) Desc {
  uint32_t w[8];
};

Desc one_d(const void* dst, const void* src, uint32_t len) { return Desc{{0, len, a32(src), a32(dst), 0, 0, 0, 0}}; }

Desc two_d(uint32_t dst, uint32_t src, uint32_t mode, uint32_t width, uint32_t rows, uint32_t dst_stride,
           uint32_t src_stride) {
  return Desc{{0, dst_stride | 0x01000000u, src, dst, mode, width | (rows << 24), (src_stride << 8) | (rows >> 8), 0}};
}

// Links each descriptor behind the previous one and waits until the engine settles.
void run_chain(std::vector<Desc*> chain) {
  static Desc head{};
  Desc* tail = &head;
  for (Desc* d : chain) {
    dmlink(tail, d);
    tail = d;
  }
  zp_test_dma_wait_quiet();
}

class DmaEngine : public dma_test::EngineTest {};

TEST_F(DmaEngine, ExecutesOneAndTwoDimensionalDescriptorsInOrderAndMarksThemDone) {
  Guarded src(4096, 7), dst(4096);
  Desc a = one_d(dst.data(), src.data(), 100);
  // 2-D: 5 rows of 9 bytes, source rows 16 apart, destination rows 40 apart.
  Desc b = two_d(dst.addr() + 200, src.addr() + 500, 9, 9, 5, 40, 16);
  // Overwrites part of a's destination: the engine must have run a first.
  Desc c = one_d(dst.data() + 50, src.data() + 3000, 10);
  run_chain({&a, &b, &c});

  std::vector<uint8_t> want(dst.all());
  std::memcpy(want.data() + dma_test::kGuard, src.data(), 100);
  dma_test::model_2d(want, src.data() + 500, 200, 9, 5, 40, 16);
  std::memcpy(want.data() + dma_test::kGuard + 50, src.data() + 3000, 10);
  EXPECT_EQ(dma_test::first_difference(dst.all(), want), "");

  EXPECT_EQ(a.w[1], kDone | 100);
  EXPECT_EQ(b.w[1], kDone | 0x01000000u | 40);
  EXPECT_EQ(c.w[1], kDone | 10);
  // dmlink wrote each descriptor's address into the link word of the one before.
  EXPECT_EQ(a.w[0], a32(&b));
  EXPECT_EQ(b.w[0], a32(&c));
  EXPECT_EQ(c.w[0], 0u);
  EXPECT_EQ(dmpoll() & DM0_STATE_MASK, uint32_t{DM0_STATE_IDLE});
  EXPECT_EQ(zp_test_dma_completed(), 3u);
}

TEST_F(DmaEngine, ReachesFarAddressesThroughRegisteredRegions) {
  Guarded far_mem(8192, 11), dst(8192);
  const uint64_t base = 0x12'3400'0000ull;
  ASSERT_EQ(dma_far_map(base, far_mem.data(), 8192), 0);
  // Far source (high byte 0x12), near destination; 3 rows of 700 bytes.
  uint64_t src = base + 0x100;
  Desc d = two_d(dst.addr(), static_cast<uint32_t>(src), 10 | 0x12 << 8, 700, 3, 1000, 2000);
  // Far destination, near source: back into the far region.
  Guarded src2(64, 3);
  Desc e = two_d(static_cast<uint32_t>(base + 7000), src2.addr(), 10 | 0x12 << 16, 64, 1, 64, 64);
  run_chain({&d, &e});

  std::vector<uint8_t> want(dst.all());
  dma_test::model_2d(want, far_mem.data() + 0x100, 0, 700, 3, 1000, 2000);
  EXPECT_EQ(dma_test::first_difference(dst.all(), want), "");
  EXPECT_EQ(std::memcmp(far_mem.data() + 7000, src2.data(), 64), 0);
  EXPECT_EQ(d.w[1] & kDone, kDone);
  EXPECT_EQ(e.w[1] & kDone, kDone);
}

TEST_F(DmaEngine, RefusesFarRegionsItCannotMap) {
  Guarded mem(256);
  EXPECT_EQ(dma_far_map(0x8000'0000ull, mem.data(), 256), -1);         // a 32-bit address
  EXPECT_EQ(dma_far_map(0x1'0000'0000ull, mem.data(), 0), -1);         // empty
  EXPECT_EQ(dma_far_map(0xFF'FFFF'FF80ull, mem.data(), 256), -1);      // beyond 2^40
  EXPECT_EQ(dma_far_map(0x1'0000'0000ull, nullptr, 256), -1);          // no host memory
  ASSERT_EQ(dma_far_map(0x1'0000'0000ull, mem.data(), 256), 0);
  EXPECT_EQ(dma_far_map(0x1'0000'0080ull, mem.data(), 16), -1);        // overlaps
  EXPECT_EQ(dma_far_map(0x1'0000'0100ull, mem.data(), 16), 0);         // adjacent is fine
  EXPECT_EQ(dma_far_unmap(0x1'0000'0000ull), 0);
  EXPECT_EQ(dma_far_unmap(0x1'0000'0000ull), -1);
}

TEST_F(DmaEngine, DescriptorItCannotExecuteStopsTheEngineInItsErrorState) {
  Guarded src(256, 5), dst(256), far_mem(256);
  ASSERT_EQ(dma_far_map(0x2'0000'0000ull, far_mem.data(), 256), 0);
  struct Case {
    const char* what;
    Desc bad;
    uint32_t cause;
  } cases[] = {
      {"kind 2", Desc{{0, 0x02000010u, src.addr(), dst.addr(), 0, 0, 0, 0}}, DM0_CAUSE_BAD_KIND},
      {"2-D mode 5", two_d(dst.addr(), src.addr(), 5, 16, 1, 16, 16), DM0_CAUSE_BAD_MODE},
      {"unmapped far source", two_d(dst.addr(), 0x1000, 10 | 0x07 << 8, 16, 1, 16, 16), DM0_CAUSE_UNREACHABLE},
      {"past a far region's end", two_d(dst.addr(), 0xF8, 10 | 0x02 << 8, 16, 1, 16, 16), DM0_CAUSE_UNREACHABLE},
      {"last row past a far region's end", two_d(dst.addr(), 0, 10 | 0x02 << 8, 16, 3, 16, 121),
       DM0_CAUSE_UNREACHABLE},
      {"zero page", one_d(dst.data(), reinterpret_cast<void*>(16), 16), DM0_CAUSE_UNREACHABLE},
      {"over the end of the 32-bit space", two_d(dst.addr(), 0xFFFFFFF0u, 9, 32, 1, 32, 32),
       DM0_CAUSE_UNREACHABLE},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    zp_test_dma_reset();
    ASSERT_EQ(dma_far_map(0x2'0000'0000ull, far_mem.data(), 256), 0);
    dst.all().assign(dst.all().size(), kCanary);
    Desc good = one_d(dst.data(), src.data(), 8);
    Desc after = one_d(dst.data() + 100, src.data() + 100, 8);
    run_chain({&good, &c.bad, &after});
    EXPECT_EQ(good.w[1] & kDone, kDone);
    EXPECT_EQ(c.bad.w[1] & kDone, 0u);
    EXPECT_EQ(after.w[1] & kDone, 0u) << "the rest of the chain is dropped";
    EXPECT_EQ(dst.data()[100], kCanary);
    EXPECT_EQ(dmpoll(), DM0_STATE_ERROR | c.cause << DM0_CAUSE_SHIFT);
    EXPECT_EQ(zp_test_dma_error_desc(), &c.bad);
    // Halted: a later link is ignored.
    Desc later = one_d(dst.data() + 200, src.data(), 8);
    dmlink(&after, &later);
    zp_test_dma_wait_quiet();
    EXPECT_EQ(zp_test_dma_queued(), 0u);
    EXPECT_EQ(later.w[1] & kDone, 0u);
  }
  zp_test_dma_reset();
  EXPECT_EQ(dmpoll(), uint32_t{DM0_STATE_IDLE});
  EXPECT_EQ(zp_test_dma_error_desc(), nullptr);
}

TEST_F(DmaEngine, ZeroSizedTransfersCompleteWithoutTouchingMemory) {
  // Addresses the engine could not reach: nothing is read when nothing moves.
  Desc a{{0, 0, 0x10, 0x20, 0, 0, 0, 0}};
  Desc b = two_d(0x10, 0x20, 9, 0, 7, 1, 1);
  Desc c = two_d(0x10, 0x20, 9, 7, 0, 1, 1);
  run_chain({&a, &b, &c});
  EXPECT_EQ(a.w[1], kDone);
  EXPECT_EQ(b.w[1] & kDone, kDone);
  EXPECT_EQ(c.w[1] & kDone, kDone);
}

TEST_F(DmaEngine, PauseStepAndInjectedFaultAreExact) {
  Guarded src(64, 9), dst(64);
  Desc d[4];
  for (int i = 0; i < 4; ++i) d[i] = one_d(dst.data() + 16 * i, src.data() + 16 * i, 16);
  zp_test_dma_pause();
  zp_test_dma_fail_after(2);  // the third to start fails
  run_chain({&d[0], &d[1], &d[2], &d[3]});
  EXPECT_EQ(zp_test_dma_queued(), 4u);
  EXPECT_EQ(dmpoll() & DM0_STATE_MASK, uint32_t{DM0_STATE_RUNNING});
  zp_test_dma_step(1);
  zp_test_dma_wait_quiet();
  EXPECT_EQ(zp_test_dma_completed(), 1u);
  EXPECT_EQ(d[1].w[1] & kDone, 0u);
  zp_test_dma_step(1);
  zp_test_dma_wait_quiet();
  EXPECT_EQ(d[1].w[1] & kDone, kDone);
  zp_test_dma_resume();
  zp_test_dma_wait_quiet();
  EXPECT_EQ(d[2].w[1] & kDone, 0u);
  EXPECT_EQ(d[3].w[1] & kDone, 0u);
  EXPECT_EQ(dmpoll(), DM0_STATE_ERROR | DM0_CAUSE_INJECTED << DM0_CAUSE_SHIFT);
  EXPECT_EQ(zp_test_dma_error_desc(), &d[2]);
  EXPECT_EQ(std::memcmp(dst.data(), src.data(), 32), 0);
  EXPECT_EQ(dst.data()[32], kCanary);
}

TEST_F(DmaEngine, AShortCopyEndsInItsLinkAndNeverOvertakesOneQueuedBeforeIt) {
  // On an idle engine a copy of up to 64 KiB is moved by the linking thread:
  // done (and counted, and in the start record) when dmlink returns.
  Guarded src(1 << 16, 17), dst(1 << 16);
  Desc a = one_d(dst.data(), src.data(), 1 << 16);
  dmlink(nullptr, &a);
  EXPECT_EQ(a.w[1], kDone | (1u << 16));
  Desc b = two_d(dst.addr() + 7, src.addr() + 3, 9, 100, 2, 300, 1000);  // 200 bytes
  dmlink(&a, &b);
  EXPECT_EQ(b.w[1], kDone | k2D | 300);
  EXPECT_EQ(zp_test_dma_completed(), 2u);
  uint32_t started[14];
  ASSERT_EQ(zp_test_dma_started(started, 2), 2u);
  EXPECT_EQ(started[0], 1u << 16);
  EXPECT_EQ(started[7], k2D | 300);
  std::vector<uint8_t> want(dst.all());
  std::memcpy(want.data() + kGuard, src.data(), 1 << 16);
  dma_test::model_2d(want, src.data() + 3, 7, 100, 2, 300, 1000);
  EXPECT_EQ(dma_test::first_difference(dst.all(), want), "");

  // A longer copy goes to the queue; short ones linked behind it run after it
  // (they overwrite the start of its destination), whoever copies them.
  Guarded big_src(4 << 20, 19), big_dst(4 << 20);
  Desc big = one_d(big_dst.data(), big_src.data(), 4 << 20);
  Desc c = one_d(big_dst.data(), src.data(), 64);
  Desc d = one_d(big_dst.data() + 32, src.data() + 1000, 16);
  run_chain({&big, &c, &d});
  EXPECT_EQ(big.w[1] & kDone, kDone);
  EXPECT_EQ(d.w[1] & kDone, kDone);
  std::vector<uint8_t> want_big(big_dst.all());
  std::memcpy(want_big.data() + kGuard, big_src.data(), 4 << 20);
  std::memcpy(want_big.data() + kGuard, src.data(), 64);
  std::memcpy(want_big.data() + kGuard + 32, src.data() + 1000, 16);
  EXPECT_EQ(dma_test::first_difference(big_dst.all(), want_big), "");
  EXPECT_EQ(zp_test_dma_completed(), 5u);
}

TEST_F(DmaEngine, DoneBitIsOrderedWithTheBytesForAnotherThread) {
  // A reader thread that sees the done bit through dmdesc_status must see the bytes.
  Guarded src(1 << 16, 21), dst(1 << 16);
  zp_test_dma_set_delay_us(1000);
  Desc d = one_d(dst.data(), src.data(), 1 << 16);
  bool equal = false;
  std::thread reader([&] {
    while (!(dmdesc_status(&d) & kDone)) dmpoll();
    equal = std::memcmp(dst.data(), src.data(), 1 << 16) == 0;
  });
  dmlink(nullptr, &d);
  reader.join();
  EXPECT_TRUE(equal);
}

// The bytes a chain leaves, for random 1-D and 2-D copies inside one buffer
// (ranges that overlap, that lie apart, that touch) and between two, short
// (moved in the link) and long (queued), beside a byte-by-byte model: each
// row read whole before it is written, rows and descriptors in order.
TEST_F(DmaEngine, RandomCopiesInsideAndAcrossBuffersMatchAByteModel) {
  constexpr uint32_t kSize = 3 << 17;
  Guarded a(kSize, 23), b(kSize, 29);
  std::vector<uint8_t> ma(a.all()), mb(b.all());
  uint32_t x = 0x2468ACE1u;
  auto next = [&x](uint32_t n) {
    x = x * 1664525u + 1013904223u;
    return static_cast<uint32_t>((uint64_t{x} * n) >> 32);
  };
  // The model's rows, each read whole first.
  auto model_row = [](uint8_t* dst, const uint8_t* src, uint32_t n) {
    std::vector<uint8_t> row(src, src + n);
    for (uint32_t k = 0; k < n; ++k) dst[k] = row[k];
  };
  const uint32_t lens[] = {1, 31, 1024, 4097, 65536, 65537, 200000};
  for (int round = 0; round < 60; ++round) {
    std::vector<Desc> chain(4);
    std::vector<Desc*> ptrs;
    for (Desc& d : chain) {
      const bool across = next(3) == 0, two = next(2) == 0;
      Guarded& src = next(2) ? a : b;
      Guarded& dst = across ? (&src == &a ? b : a) : src;
      std::vector<uint8_t>& msrc = &src == &a ? ma : mb;
      std::vector<uint8_t>& mdst = &dst == &a ? ma : mb;
      if (two) {
        const uint32_t width = 1 + next(3000), rows = 1 + next(40);
        const uint32_t ss = width + next(300) - (next(2) ? std::min(width, next(64)) : 0);
        const uint32_t ds = width + next(300);
        const uint32_t so = next(kSize - (rows - 1) * ss - width), dof = next(kSize - (rows - 1) * ds - width);
        d = two_d(dst.addr() + dof, src.addr() + so, 9, width, rows, ds, ss);
        for (uint32_t r = 0; r < rows; ++r)
          model_row(mdst.data() + kGuard + dof + r * ds, msrc.data() + kGuard + so + r * ss, width);
      } else {
        const uint32_t len = lens[next(std::size(lens))];
        const uint32_t so = next(kSize - len + 1);
        // Inside one buffer, often a few bytes either side of the source.
        uint32_t dof = next(kSize - len + 1);
        if (!across && next(2)) dof = std::min(kSize - len, uint32_t(std::max<int64_t>(0, int64_t(so) + next(65) - 32)));
        d = one_d(dst.data() + dof, src.data() + so, len);
        model_row(mdst.data() + kGuard + dof, msrc.data() + kGuard + so, len);
      }
      ptrs.push_back(&d);
    }
    run_chain(ptrs);
    for (Desc const& d : chain) ASSERT_EQ(d.w[1] & kDone, kDone) << round;
    ASSERT_EQ(dma_test::first_difference(a.all(), ma), "") << round;
    ASSERT_EQ(dma_test::first_difference(b.all(), mb), "") << round;
  }
}

// Waits for `d` as the ops do: polling the engine until its done bit is set.
void wait_done(const Desc& d) {
  while (!(dmdesc_status(&d) & kDone)) dmpoll();
}

// The two links a caller has: the library's call and the one compiled in.
using LinkFn = void (*)(void*, void*);
void link_inline(void* tail, void* desc) { dmlink_inline(tail, desc); }

// Fills the engine's start record (the compiled-in link leaves its first
// entries to dmlink), with copies of one byte; the count they leave.
uint64_t fill_start_record() {
  static uint8_t from = 1, to = 0;
  Desc d{};
  for (int i = 0; i < ZP_DMA_START_RECORDS; ++i) {
    d = one_d(&to, &from, 1);
    dmlink(nullptr, &d);
    wait_done(d);
  }
  uint32_t none[7];
  EXPECT_EQ(zp_test_dma_started(none, 0), uint32_t{ZP_DMA_START_RECORDS});
  return zp_test_dma_completed();
}

// One thread's chain: short copies (moved in the link while the engine is
// idle), now and then a long one (queued for the engine), 1-D and 2-D, each
// into its own part of the destination, so that each one's bytes can be
// checked the moment its done bit shows.
struct Chain {
  static constexpr uint32_t kLinks = 600;
  std::vector<Desc> descs = std::vector<Desc>(kLinks);
  std::vector<uint32_t> offset, bytes;  // destination part of each descriptor
  Guarded src, dst;

  Chain(uint32_t seed, uint32_t size) : src(size, seed), dst(size) {
    uint32_t x = seed, at = 0;
    auto next = [&x](uint32_t n) {
      x = x * 1664525u + 1013904223u;
      return static_cast<uint32_t>((uint64_t{x} * n) >> 32);
    };
    for (uint32_t i = 0; i < kLinks; ++i) {
      const bool long_copy = i % 150 == 75, two = next(4) == 0;
      uint32_t n;
      if (two && !long_copy) {
        const uint32_t width = 1 + next(200), rows = 1 + next(8);
        n = width * rows;
        // Rows packed in the destination, spread out in the source.
        descs[i] = two_d(dst.addr() + at, src.addr() + next(size - rows * (width + 17)), 9, width, rows, width,
                         width + 17);
      } else {
        n = long_copy ? (256u << 10) + next(1000) : 1 + next(3000);
        descs[i] = one_d(dst.data() + at, src.data() + next(size - n), n);
      }
      offset.push_back(at);
      bytes.push_back(n);
      at += n;
    }
    EXPECT_LE(at, size);
  }

  // The bytes descriptor i must leave, from its own words.
  bool landed(uint32_t i) const {
    const Desc& d = descs[i];
    const uint8_t* from = reinterpret_cast<const uint8_t*>(uintptr_t{d.w[2]});
    const uint8_t* to = dst.data() + offset[i];
    if (((d.w[1] >> 24) & 3) == 0) return std::memcmp(to, from, bytes[i]) == 0;
    const uint32_t width = d.w[5] & 0xFFFFFF, rows = (d.w[5] >> 24) | ((d.w[6] & 0xFF) << 8), ss = d.w[6] >> 8;
    for (uint32_t r = 0; r < rows; ++r)
      if (std::memcmp(to + r * width, from + r * ss, width) != 0) return false;
    return true;
  }
};

// Four threads link their chains at once with `link`; `base` copies were
// counted before.
void chains_at_once(LinkFn link, uint64_t base) {
  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<Chain>> chains;
  for (int t = 0; t < kThreads; ++t) chains.push_back(std::make_unique<Chain>(101 + 2 * t, 4 << 20));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<int> late(kThreads, -1);  // the first descriptor done before its bytes were there
  for (int t = 0; t < kThreads; ++t) {
    Chain& c = *chains[t];
    threads.emplace_back([&ready, &c, link] {
      ready.fetch_add(1);
      while (ready.load() < 2 * kThreads) std::this_thread::yield();
      Desc* tail = nullptr;
      for (Desc& d : c.descs) {
        link(tail, &d);
        tail = &d;
      }
      wait_done(*tail);
    });
    // A watcher per chain: each done bit it sees must come after the bytes.
    threads.emplace_back([&ready, &c, &late, t] {
      ready.fetch_add(1);
      while (ready.load() < 2 * kThreads) std::this_thread::yield();
      for (uint32_t i = 0; i < Chain::kLinks; ++i) {
        wait_done(c.descs[i]);
        if (late[t] < 0 && !c.landed(i)) late[t] = static_cast<int>(i);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    Chain& c = *chains[t];
    EXPECT_EQ(late[t], -1) << "done bit seen before the bytes";
    for (uint32_t i = 0; i < Chain::kLinks; ++i) {
      ASSERT_TRUE(c.landed(i)) << i;
      ASSERT_EQ(c.descs[i].w[1] & kDone, kDone) << i;
      ASSERT_EQ(c.descs[i].w[0], i + 1 < Chain::kLinks ? a32(&c.descs[i + 1]) : 0u) << i;
    }
    // Nothing written past the chain's parts.
    const uint32_t end = c.offset.back() + c.bytes.back();
    for (uint32_t k = end; k < c.dst.size(); k += 4093) ASSERT_EQ(c.dst.data()[k], kCanary) << k;
  }
  EXPECT_EQ(zp_test_dma_completed(), base + uint64_t{kThreads} * Chain::kLinks) << "every copy counted once";
  EXPECT_EQ(dmpoll(), uint32_t{DM0_STATE_IDLE});
}

TEST_F(DmaEngine, ChainsLinkedFromSeveralThreadsAtOnceLandWholeEachDoneBitAfterItsBytes) { chains_at_once(dmlink, 0); }

TEST_F(DmaEngine, ChainsLinkedInlineFromSeveralThreadsAtOnceLandWholeEachDoneBitAfterItsBytes) {
  const uint64_t base = fill_start_record();
  chains_at_once(link_inline, base);
}

void short_after_long(LinkFn link) {
  // Thread A links a long copy (queued for the engine); once dmlink returned
  // it lets thread B link a short one behind it into the start of the same
  // destination. The short copy's bytes must be the ones left: it may not
  // run while the long one is queued or in execution.
  constexpr uint32_t kLong = 1 << 20, kShort = 256;
  Guarded long_src(kLong, 31), short_src(kShort, 37), dst(kLong);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    dst.all().assign(dst.all().size(), kCanary);
    Desc big = one_d(dst.data(), long_src.data(), kLong);
    // Alternate rounds place the short copy at the start and at the end.
    const uint32_t at = round % 2 ? kLong - kShort : 0;
    Desc small = one_d(dst.data() + at, short_src.data(), kShort);
    std::atomic<bool> warmed{false}, linked{false};
    std::thread b([&] {
      // A first link of its own, so that the one under test is not a thread's first.
      Guarded scratch(kShort);
      Desc warm = one_d(scratch.data(), short_src.data(), kShort);
      link(nullptr, &warm);
      wait_done(warm);
      warmed.store(true, std::memory_order_release);
      while (!linked.load(std::memory_order_acquire)) std::this_thread::yield();
      link(&big, &small);
      wait_done(small);
    });
    while (!warmed.load(std::memory_order_acquire)) std::this_thread::yield();
    dmlink(nullptr, &big);
    linked.store(true, std::memory_order_release);
    b.join();
    const uint32_t big_ctrl = dmdesc_status(&big);
    wait_done(big);  // before the buffers go, whatever the engine did
    ASSERT_EQ(big_ctrl & kDone, kDone) << "done in chain order";
    std::vector<uint8_t> want(dst.all());
    std::memcpy(want.data() + kGuard, long_src.data(), kLong);
    std::memcpy(want.data() + kGuard + at, short_src.data(), kShort);
    ASSERT_EQ(dma_test::first_difference(dst.all(), want), "");
  }
}

TEST_F(DmaEngine, AShortCopyLinkedAfterAnotherThreadsLongOneLandsAfterIt) { short_after_long(dmlink); }

TEST_F(DmaEngine, AShortCopyLinkedInlineAfterAnotherThreadsLongOneLandsAfterIt) {
  fill_start_record();
  short_after_long(link_inline);
}

void counted_across_threads(LinkFn link, uint64_t base) {
  // Many threads link short copies at once (each moved by its linking thread)
  // and end; their lanes go to the next threads. The count stays exact.
  Guarded src(64, 41), dst(64 * 8);
  constexpr int kThreads = 8, kLinks = 3000;
  uint64_t want = base;
  for (int wave = 0; wave < 3; ++wave) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        Desc d[2];
        for (int i = 0; i < kLinks; ++i) {
          Desc& x = d[i % 2];
          x = one_d(dst.data() + 64 * t, src.data(), 64);
          link(nullptr, &x);
          wait_done(x);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    want += uint64_t{kThreads} * kLinks;
    ASSERT_EQ(zp_test_dma_completed(), want) << "wave " << wave;
  }
  // The threads' own counts are cleared by a reset, as the rest is.
  zp_test_dma_reset();
  EXPECT_EQ(zp_test_dma_completed(), 0u);
  Desc one = one_d(dst.data(), src.data(), 64);
  link(nullptr, &one);
  EXPECT_EQ(one.w[1], kDone | 64);
  EXPECT_EQ(zp_test_dma_completed(), 1u);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(std::memcmp(dst.data() + 64 * t, src.data(), 64), 0) << t;
}

TEST_F(DmaEngine, CopiesMovedInTheLinkAreCountedOnceAcrossThreadsThatComeAndGo) {
  counted_across_threads(dmlink, 0);
}

TEST_F(DmaEngine, CopiesMovedInTheInlineLinkAreCountedOnceAcrossThreadsThatComeAndGo) {
  counted_across_threads(link_inline, fill_start_record());
}

// The compiled-in link on one thread (its start record full, not its first
// link): a short copy is done when it returns; a paced, failing or held
// engine, a 2-D, overlapping, unreachable or long copy keep dmlink's rules.
TEST_F(DmaEngine, TheInlineLinkKeepsTheEnginesRulesForWhatItDoesNotMove) {
  uint64_t n = fill_start_record();
  Guarded buf(1 << 17, 43), dst(1 << 17);
  std::vector<uint8_t> want(dst.all()), want_buf(buf.all());
  // A short copy, behind a tail.
  Desc head{};
  Desc a = one_d(dst.data() + 5, buf.data() + 11, 1000);
  link_inline(&head, &a);
  EXPECT_EQ(a.w[1], kDone | 1000);
  EXPECT_EQ(head.w[0], a32(&a));
  EXPECT_EQ(zp_test_dma_completed(), ++n);
  std::memcpy(want.data() + kGuard + 5, buf.data() + 11, 1000);
  // Overlapping ranges: memmove's result.
  Desc o = one_d(buf.data() + 100, buf.data() + 40, 3000);
  link_inline(nullptr, &o);
  wait_done(o);
  std::vector<uint8_t> moved(want_buf.begin() + kGuard + 40, want_buf.begin() + kGuard + 3040);
  std::copy(moved.begin(), moved.end(), want_buf.begin() + kGuard + 100);
  // 2-D: 3 rows of 20.
  Desc t = two_d(dst.addr() + 2000, buf.addr() + 5000, 9, 20, 3, 50, 70);
  link_inline(nullptr, &t);
  wait_done(t);
  dma_test::model_2d(want, buf.data() + 5000, 2000, 20, 3, 50, 70);
  // Longest the inline road takes, and one byte more (the queue's).
  Desc l1 = one_d(dst.data() + 4000, buf.data() + 65536, 0xFFFF);
  Desc l2 = one_d(dst.data(), buf.data(), 0x10001);
  link_inline(nullptr, &l1);
  EXPECT_EQ(l1.w[1], kDone | 0xFFFF);
  std::memcpy(want.data() + kGuard + 4000, buf.data() + 65536, 0xFFFF);
  link_inline(&l1, &l2);
  wait_done(l2);
  std::memcpy(want.data() + kGuard, buf.data(), 0x10001);
  n += 4;
  EXPECT_EQ(zp_test_dma_completed(), n);
  EXPECT_EQ(dma_test::first_difference(dst.all(), want), "");
  EXPECT_EQ(dma_test::first_difference(buf.all(), want_buf), "");

  // Held: the short copy waits behind the held one, in order.
  zp_test_dma_pause();
  Desc h1 = one_d(dst.data() + 300, buf.data() + 7, 64);
  Desc h2 = one_d(dst.data() + 300, buf.data() + 900, 32);
  link_inline(nullptr, &h1);
  link_inline(&h1, &h2);
  EXPECT_EQ(h1.w[1] & kDone, 0u);
  EXPECT_EQ(h2.w[1] & kDone, 0u);
  EXPECT_EQ(zp_test_dma_queued(), 2u);
  zp_test_dma_resume();
  wait_done(h2);
  EXPECT_EQ(h1.w[1] & kDone, kDone);
  EXPECT_EQ(std::memcmp(dst.data() + 300, buf.data() + 900, 32), 0);
  EXPECT_EQ(std::memcmp(dst.data() + 332, buf.data() + 7 + 32, 32), 0);
  // Slowed: still done, by the engine thread.
  zp_test_dma_set_delay_us(100);
  Desc s = one_d(dst.data() + 500, buf.data() + 3, 16);
  link_inline(nullptr, &s);
  wait_done(s);
  EXPECT_EQ(std::memcmp(dst.data() + 500, buf.data() + 3, 16), 0);
  zp_test_dma_set_delay_us(0);
  n += 3;
  EXPECT_EQ(zp_test_dma_completed(), n);

  // An injected fault and an unreachable source stop the engine; later links are ignored.
  struct Case {
    const char* what;
    bool inject;
    const void* from;
    uint32_t cause;
  } cases[] = {{"injected", true, buf.data(), DM0_CAUSE_INJECTED},
               {"zero page", false, reinterpret_cast<void*>(16), DM0_CAUSE_UNREACHABLE},
               {"over 2^32", false, reinterpret_cast<void*>(uintptr_t{0xFFFFFFF0u}), DM0_CAUSE_UNREACHABLE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zp_test_dma_reset();
    fill_start_record();
    if (c.inject) zp_test_dma_fail_after(0);
    dst.all().assign(dst.all().size(), kCanary);
    Desc bad = one_d(dst.data(), c.from, 32);
    link_inline(nullptr, &bad);
    zp_test_dma_wait_quiet();
    EXPECT_EQ(bad.w[1] & kDone, 0u);
    EXPECT_EQ(dmpoll(), DM0_STATE_ERROR | c.cause << DM0_CAUSE_SHIFT);
    EXPECT_EQ(zp_test_dma_error_desc(), &bad);
    Desc later = one_d(dst.data() + 64, buf.data(), 8);
    link_inline(&bad, &later);
    zp_test_dma_wait_quiet();
    EXPECT_EQ(later.w[1] & kDone, 0u);
    EXPECT_EQ(dst.data()[64], kCanary);
  }
}

// The compiled-in link's own copy: every length around its 16-byte vectors
// and 64-byte blocks (and the memcpy it leaves under 64 bytes and above
// 4 KiB), at aligned and unaligned ends, lands whole and writes nothing
// around it; word 1 is done, the tail linked, the copy counted.
TEST_F(DmaEngine, TheInlineLinkMovesEveryLengthAtEveryAlignmentWholeAndNothingAround) {
  uint64_t n = fill_start_record();
  Guarded src(4096 + 8192, 77), dst(64 + 8192);
  const uint32_t lens[] = {1,    2,    15,   16,   17,   31,   32,   48,   63,   64,   65,   79,   80,  100,
                           127,  128,  129,  191,  192,  255,  1000, 1023, 1024, 1025, 1088, 2047, 4031, 4032,
                           4033, 4095, 4096, 4097, 4160, 5000, 8191};
  const uint32_t ends[][2] = {{0, 0}, {1, 3}, {15, 0}, {0, 7}, {33, 17}, {4096, 64}};
  for (uint32_t len : lens) {
    for (auto const& e : ends) {
      SCOPED_TRACE(testing::Message() << len << " bytes from +" << e[0] << " to +" << e[1]);
      dst.all().assign(dst.all().size(), kCanary);
      std::vector<uint8_t> want(dst.all());
      for (uint32_t i = 0; i < len; ++i) want[kGuard + e[1] + i] = src.data()[e[0] + i];
      Desc head{};
      Desc d = one_d(dst.data() + e[1], src.data() + e[0], len);
      link_inline(&head, &d);
      ASSERT_EQ(d.w[1], kDone | len);
      EXPECT_EQ(head.w[0], a32(&d));
      EXPECT_EQ(zp_test_dma_completed(), ++n);
      ASSERT_EQ(dma_test::first_difference(dst.all(), want), "");
    }
  }
}

}  // namespace
}  // namespace dma_engine_test
