// Concurrent segmented reading: the extra crate space of the segments, the
// reclaim of what the crate already holds, the job scheduler, the worker pool
// and the trimming of pending preload ops.
#include "engine/graph/runlists/deser_concurrent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/runlists/chunk_preload.h"
#include "engine/serial/deserializer.h"
#include "tests/support/log_capture.h"
#include "tests/support/watchdog.h"

namespace deser_concurrent_test {
namespace {

using trisk::DeserJobMsg;
using trisk::DeserJobState;
using trisk::DeserReplyMsg;

// A deserializer with n segments whose descriptors predict `predicted` bytes each.
struct Segments {
  // words and g are declared before d because d is constructed from both. Tests set the segment
  // table directly, so the four zero words serve just to give the reader a buffer.
  explicit Segments(std::vector<uint32_t> const& predicted, uint32_t seg0_offset = 0)
      : g(3), d(reinterpret_cast<char const*>(words), sizeof words, &g) {
    const unsigned n = static_cast<unsigned>(predicted.size());
    // One record more than there are segments, all zeroed, so that record 0 exists for the offset
    // below even when the list is empty.
    d.seg_records.reset(new trisk::runlist_auxdata_seg_desc[n + 1]());
    d.seg_count = n;
    for (unsigned s = 0; s < n; ++s) d.seg_records[s].descriptor[trisk::kSegCrateBytes] = predicted[s];
    d.seg_records[0].descriptor[trisk::kSegCrateOffset] = seg0_offset;
  }
  uint32_t words[4] = {};
  Graph g;
  trisk::Deserializer d;
};

// A segment's share is the requested size times its prediction over the sum of predictions,
// rounded up to 64 bytes. With 1 KiB and predictions 3 and 1 the shares are 768 and 256. Three
// equal predictions give 341.3 each, rounded to 384, so the total of 1152 exceeds the request.
TEST(ExtraCrateSize, SpreadInProportionTo64ByteMultiples) {
  struct Case {
    unsigned kib;
    std::vector<uint32_t> predicted;
    int result;
    std::vector<uint32_t> extra;
    unsigned total;
    const char* line;
  };
  // The limit is checked twice: on the request, and again after rounding. 102400 KiB is exactly
  // the limit, but a third of it rounds up to 34952576 and three of those make 104857728, which is
  // refused. In that case the per-segment table stays filled while the total is 0. The two
  // 0xFFFFFFFF predictions add up to more than 32 bits hold and must still split evenly.
  const Case cases[] = {
      {1, {3, 1, 0, 0, 0, 0, 0, 0}, 0, {768, 256, 0, 0, 0, 0, 0, 0}, 1024, nullptr},
      {1, {1, 1, 1, 0, 0, 0, 0, 0}, 0, {384, 384, 384, 0, 0, 0, 0, 0}, 1152, nullptr},  // 341.3 up to 384
      {0, {5, 5, 5, 5, 5, 5, 5, 5}, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, nullptr},
      {102401, {1, 1, 1, 1, 1, 1, 1, 1}, 108, {}, 0, "concurrent_deserialize_extra_size_kb (102401) exceeds maximum (102400 KB)"},
      {102400, {1, 1, 1}, 108, {34952576, 34952576, 34952576}, 0, "Aligned extra size (104857728) bytes exceeds maximum (104857600) bytes"},
      {102400, {1, 1, 2}, 0, {26214400, 26214400, 52428800}, 104857600, nullptr},
      {4, {0, 0, 0, 0, 0, 0, 0, 0}, 108, {0, 0, 0, 0, 0, 0, 0, 0}, 0, "no predicted segment sizes"},
      {1, {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0, 0, 0, 0}, 0, {512, 512, 0, 0, 0, 0, 0, 0}, 1024, nullptr},
  };
  for (Case const& c : cases) {
    Segments s(c.predicted);
    zp_test::LogCapture log(4);
    // Starts at a value no case expects, so a total of 0 after a failure is known to have been
    // written by the call.
    unsigned extra = 77;
    EXPECT_EQ(trisk::distribute_extra_crate_size(c.kib, s.d, extra), c.result) << c.kib;
    EXPECT_EQ(s.d.seg_extra_bytes, c.extra) << c.kib;
    EXPECT_EQ(extra, c.total) << c.kib;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line)) << c.kib;
    }
  }
}

// Whatever the crate already holds beyond the predicted start of segment 0 is taken back from the
// extra space in 64-byte units. Each segment gives up the whole part of its proportional share,
// and the units still missing go to the largest remainders, earlier segments first on a tie.
TEST(ReclaimCrateOverflow, LargestRemainderSplit) {
  struct Case {
    const char* what;
    uint32_t used;       // bytes of the crate's last chunk
    uint32_t seg0;       // where segment 0's area was predicted to begin
    std::vector<uint32_t> extra_units;
    bool mismatch;
    int result;
    std::vector<uint32_t> after_units;
    const char* line;
  };
  // In the remainders case the overshoot is 5 * 64 - 16 = 304 bytes, which rounds up to 5 units.
  // Shares of 5, 3 and 2 out of 10 are 2.5, 1.5 and 1; the whole parts make 4, and the fifth unit
  // comes from segment 0, leaving 2, 2 and 1. A failing case must leave the table as it was.
  const Case cases[] = {
      {"fits", 1000, 1016, {1, 1}, false, 0, {1, 1}, nullptr},
      {"three over three", 1000 + 3 * 64 - 16, 1000, {2, 2, 2, 0, 0}, false, 0, {1, 1, 1, 0, 0},
       "Graph IO overflow: need reclaim 3 units (192 bytes)"},
      {"remainders", 1000 + 5 * 64 - 16, 1000, {5, 3, 2}, false, 0, {2, 2, 1}, "Reclaim done: 5 units from 3 segments"},
      {"ties in order", 1000 + 2 * 64 - 16, 1000, {1, 1, 1, 1}, false, 0, {0, 0, 1, 1}, nullptr},
      {"all of it", 1000 + 4 * 64 - 16, 1000, {3, 0, 1}, false, 0, {0, 0, 0}, nullptr},
      {"insufficient", 1000 + 9 * 64 - 16, 1000, {3, 0, 5}, false, 109, {3, 0, 5}, "Insufficient delta: need 9, have 8"},
      {"table of another length", 5000, 1000, {1, 1}, true, 255, {1, 1, 0}, "measure_arr size mismatch: expected 2, got 3"},
  };
  for (Case const& c : cases) {
    std::vector<uint32_t> predicted(c.extra_units.size(), 100);
    Segments s(predicted, c.seg0);
    trisk::Crate crate;
    // Sets the fill level of the raw chunk by hand, as if earlier reads had used that much of it.
    crate.enable_raw_mode(64 * 1024)->used = c.used;
    s.d.dcrate.crate = &crate;
    for (uint32_t u : c.extra_units) s.d.seg_extra_bytes.push_back(64 * u);
    // Makes the table one entry longer than the number of segments.
    if (c.mismatch) s.d.seg_extra_bytes.push_back(0);
    zp_test::LogCapture log(4);
    EXPECT_EQ(trisk::reclaim_crate_overflow(s.d), c.result) << c.what;
    std::vector<uint32_t> units;
    for (uint32_t b : s.d.seg_extra_bytes) units.push_back(b / 64);
    EXPECT_EQ(units, c.after_units) << c.what;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line)) << c.what;
    }
    crate.clear(nullptr);
  }
}

TEST(ReclaimCrateOverflow, UnalignedExtraAndNoTable) {
  Segments s({1, 1}, 100);
  trisk::Crate crate;
  crate.enable_raw_mode(4096)->used = 500;
  s.d.dcrate.crate = &crate;
  // 65 is no multiple of 64, and the message names the segment that holds it.
  s.d.seg_extra_bytes = {128, 65};
  zp_test::LogCapture log(4);
  EXPECT_EQ(trisk::reclaim_crate_overflow(s.d), 108);
  EXPECT_TRUE(log.contains("Segment 1: delta 65 not aligned to 64"));
  Segments none({});
  // Without segments there is nothing to take back, and that counts as success.
  none.d.seg_count = 0;
  none.d.seg_records.reset();
  EXPECT_EQ(trisk::reclaim_crate_overflow(none.d), 0);
  crate.clear(nullptr);
}

// Plays the part of the pool: hands over the posted jobs as pairs of type and segment and empties
// the queue. The jobs stay counted in in_flight until take_reply is called for them.
std::vector<std::pair<uint32_t, uint32_t>> drain(DeserJobState& st) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (DeserJobMsg const& m : st.unsent) out.push_back({m.type, m.segment});
  st.unsent.clear();
  return out;
}

using Posted = std::vector<std::pair<uint32_t, uint32_t>>;

// Job types here are 2 for a read, 3 for a fixup, 4 for a compile and 1 for a stop. Two workers
// allow 2 + 2 = 4 jobs in flight, hence four reads at first and nothing more until a reply frees a
// place.
TEST(DeserJobScheduling, ReadsFirstThenFixupsAsThePrefixGrows) {
  DeserJobState st(8, nullptr, 2, nullptr);
  EXPECT_TRUE(st.dispatch());
  EXPECT_EQ(drain(st), (Posted{{2, 0}, {2, 1}, {2, 2}, {2, 3}}));
  EXPECT_EQ(st.in_flight, 4u);
  EXPECT_TRUE(st.dispatch());
  EXPECT_TRUE(drain(st).empty()) << "no fifth job before a reply";
  // Segment 1 answers before segment 0. The prefix counts finished reads without a gap from
  // segment 0, so it stays at 0, and the freed place goes to another read.
  st.take_reply({nullptr, 2, 1, 0});
  EXPECT_EQ(st.read_prefix, 0u);
  EXPECT_TRUE(st.dispatch());
  EXPECT_EQ(drain(st), (Posted{{2, 4}}));
  // Closing the gap moves the prefix from 0 to 2 in one step, since segment 1 was done already.
  st.take_reply({nullptr, 2, 0, 0});
  EXPECT_EQ(st.read_prefix, 2u);
  EXPECT_TRUE(st.dispatch());
  EXPECT_EQ(drain(st), (Posted{{3, 0}})) << "the fixup of segment 0 before further reads";
  // The one free place now goes to the compile of segment 0, ahead of the fixup of segment 1 and
  // the read of segment 5.
  st.take_reply({nullptr, 3, 0, 0});
  EXPECT_TRUE(st.dispatch());
  EXPECT_EQ(drain(st), (Posted{{4, 0}}));
}

// Drives the scheduler to the end for several worker counts without real threads, checking the
// order of each job as it is answered.
TEST(DeserJobScheduling, ARunToTheEndKeepsTheOrderOfEverySegment) {
  for (unsigned threads : {1u, 2u, 5u}) {
    const unsigned n = 9;
    DeserJobState st(n, nullptr, threads, nullptr);
    std::vector<DeserJobMsg> queue;
    std::vector<int> stage(n, 0);  // jobs done per segment
    bool waiting = st.dispatch();
    while (waiting) {
      for (DeserJobMsg const& m : st.unsent) queue.push_back(m);
      st.unsent.clear();
      ASSERT_FALSE(queue.empty());
      ASSERT_LE(st.in_flight, threads + 2);
      // Answer the newest job first: replies out of order.
      DeserJobMsg m = queue.back();
      queue.pop_back();
      const unsigned s = m.segment;
      // Type minus 2 is the number of jobs the segment must have behind it: 0 for a read, 1 for a
      // fixup, 2 for a compile. A skipped or repeated job fails here.
      ASSERT_EQ(stage[s], static_cast<int>(m.type) - 2) << "segment " << s;
      // Order also holds across segments: a fixup needs the reads, and a compile the fixups, of
      // all segments up to its own.
      for (unsigned e = 0; e <= s; ++e) {
        if (m.type == 3) {
          ASSERT_GE(stage[e], 1) << "fixup before the reads of 0.." << s;
        }
        if (m.type == 4) {
          ASSERT_GE(stage[e], 2) << "compile before the fixups of 0.." << s;
        }
      }
      ++stage[s];
      st.take_reply({nullptr, m.type, m.segment, 0});
      waiting = st.dispatch();
    }
    EXPECT_EQ(st.compiled, n);
    EXPECT_EQ(st.abort_status, 0);
    // When the last compile is answered, dispatch returns false and leaves one stop for each
    // worker.
    Posted stops(threads, {1, 0});
    EXPECT_EQ(drain(st), stops);
  }
}

TEST(DeserJobScheduling, AFailureStopsPostingAndSendsTheStops) {
  DeserJobState st(8, nullptr, 2, nullptr);
  st.dispatch();
  drain(st);
  // The first failing status is kept; the 255 that follows does not replace 106. The two reads
  // still unanswered do not hold back the stops.
  st.take_reply({nullptr, 2, 2, 106});
  st.take_reply({nullptr, 2, 0, 255});
  EXPECT_EQ(st.abort_status, 106);
  EXPECT_FALSE(st.dispatch());
  EXPECT_EQ(drain(st), (Posted{{1, 0}, {1, 0}}));
  DeserJobState odd(8, nullptr, 3, nullptr);
  odd.dispatch();
  drain(odd);
  odd.take_reply({nullptr, 9, 0, 255});  // a failing reply of a type the state does not know
  EXPECT_EQ(odd.abort_status, 255);
  EXPECT_FALSE(odd.dispatch());
}

// A job of an unknown type prints its line and ends its worker without an
// answer; a job of a known type is answered and the worker goes on. (The
// worker loop runs jobs until one says it is to end.)
TEST(DeserWorkerPool, AnUnknownJobEndsItsWorkerWithoutAReply) {
  zp_test::LogCapture log(4);
  Segments s({100, 100, 100, 100, 100, 100, 100, 100});
  s.d.worker_count = 1;
  // With no threads, the test runs the jobs itself and can look into the reply pipe without a
  // worker taking part.
  trisk::DeserWorkerPool pool(0);  // its pipes only
  testing::internal::CaptureStdout();
  const bool goes_on = trisk::run_deser_job(DeserJobMsg{&pool.replies, &s.d, 9, 0}, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(goes_on);
  EXPECT_EQ(out, "undefined segment type; threadID: 0\n");
  EXPECT_EQ(pool.replies.write_idx, 0u) << "no answer to the unknown job";

  // Segment 40 is beyond the eight there are. The job fails, but its type is known, so it is
  // answered with 255 and the worker would go on.
  EXPECT_TRUE(trisk::run_deser_job(DeserJobMsg{&pool.replies, &s.d, 3, 40}, 0));
  ASSERT_EQ(pool.replies.write_idx, 1u);
  DeserReplyMsg reply;
  nn_pipe_recv_fastpath(&pool.replies, &reply);
  EXPECT_EQ(reply.type, 3u);
  EXPECT_EQ(reply.status, 255u);
  EXPECT_TRUE(log.contains("bad params"));
}

// Real workers: a failing segment ends the run with its status, and every
// worker is stopped and joined.
TEST(DeserWorkerPool, FailuresEndTheRun) {
  zp_test::LogCapture log(4);
  Segments s({100, 100, 100, 100, 100, 100, 100, 100});
  s.d.worker_count = 2;
  // A worker that missed its stop would block the join for good, so the whole run is under a time
  // limit. The pool lives inside the lambda to have its destruction covered as well.
  const int r = zp_test::run_with_abort_after(
      [&] {
        trisk::DeserWorkerPool pool(2);
        EXPECT_EQ(pool.started(), 2u);
        DeserReplyMsg reply;
        // Sent straight into the pipe ahead of the run: a failed job is answered and leaves the
        // workers available for what follows.
        DeserJobMsg bad{&pool.replies, &s.d, 3, 40};
        nn_pipe_send_multi_fastpath(&pool.jobs, &bad, 1);
        nn_pipe_recv_fastpath(&pool.replies, &reply);
        EXPECT_EQ(reply.status, 255u);
        // The reads fail (no worker cursors): the run ends with 255.
        DeserJobState st(8, &pool, 2, &s.d);
        return static_cast<int>(st.run(pool, s.d));
      },
      [] { ADD_FAILURE() << "the run hung"; }, std::chrono::milliseconds(20000));
  EXPECT_EQ(r, 255);
  EXPECT_TRUE(log.contains("bad params"));
}

// With nobody to take jobs or reply, run has to return its own status, 100, instead of waiting.
TEST(DeserWorkerPool, WithoutWorkersTheRunFailsAtOnce) {
  Segments s({100, 100, 100, 100, 100, 100, 100, 100});
  trisk::DeserWorkerPool pool(0);
  DeserJobState st(8, &pool, 0, &s.d);
  EXPECT_EQ(st.run(pool, s.d), 100);
}

// Segment 0 covers 0x4000 bytes but leaves its last 8192 unused. The range starts 1024 bytes
// before the end, inside that unused part, so its start moves to the next area at y. The 4096
// bytes from there make 8 lines of 512.
TEST(PreloadTrimming, ARangeIntoTheNextAreaMovesThere) {
  Segments s({0x4000, 0x4000});
  alignas(64) static char crate[0x10000];
  char* base = crate;
  s.d.seg_records[0].fixup.placement_start = base;
  s.d.seg_records[0].crate_bytes_used = 0x4000 - 8192;  // 8,192 bytes left unused
  s.d.seg_records[1].fixup.placement_start = base + 0x4000;
  // Ranges hold 32-bit addresses, so the tests compare the low 32 bits of the buffer's address.
  const uint32_t y = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base + 0x4000));
  trisk::ChunkPreloadOp op;
  op.range = {0, 0};
  zp_test::LogCapture log(4);
  trisk::truncate_preload(s.d, &op, y - 1024, y + 4096, 0);
  EXPECT_EQ(op.range.start, y);
  EXPECT_EQ(op.range.lines, 8u);
  // Inside the area, up to its end: trimmed to what the segment used.
  trisk::ChunkPreloadOp inside;
  // This start lies in the used part and stays. Of the 12288 bytes up to y the last 8192 are
  // unused, which leaves 4096, or 8 lines.
  trisk::truncate_preload(s.d, &inside, y - 0x3000, y, 0);
  EXPECT_EQ(inside.range.start, y - 0x3000);
  EXPECT_EQ(inside.range.lines, (0x3000u - 8192 + 511) / 512);
  // Empty or reversed ranges leave the op alone.
  trisk::ChunkPreloadOp untouched;
  // Values none of the calls would produce, so any write to the op shows. The third call also
  // covers a start address of 0, which is left alone though its end is greater.
  untouched.range = {7, 3};
  trisk::truncate_preload(s.d, &untouched, y, y, 0);
  trisk::truncate_preload(s.d, &untouched, y + 8, y, 0);
  trisk::truncate_preload(s.d, &untouched, 0, y, 0);
  EXPECT_EQ(untouched.range.start, 7u);
  EXPECT_EQ(untouched.range.lines, 3u);
}

}  // namespace
}  // namespace deser_concurrent_test
