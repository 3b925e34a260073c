/*
 * Checks three loops that run lists of operations: one that a single thread drives, one whose
 * cursor several workers share, and one that serves two lists at once. The tests build a list,
 * adjust its wait words, signal words and operations, then call a loop with a cursor and a stop
 * word held in local variables. The returned status, the cursor, the run counts and the trace
 * records then show how far the loop got and why it left. Words that must change while a loop
 * waits are written by a helper thread, by an operation or by a fault handler. Helper threads hold
 * pointers to those locals, so they are joined before the test ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "exec_continuation.h"
#include "platform/timer.h"

namespace exec_loops_test {
namespace {

int g_graph;  // stands for the graph the loops pass through
void* const kGraph = &g_graph;

// An exec list of test entries plus one sentinel entry the count leaves out.
// Every op counts its runs, checks the arguments it gets, may act, and returns
// its status.
class TestList {
 public:
  // The back pointer lets the static run_op reach the counters of its list. The status and action
  // are plain members, so set them before any loop starts on the list.
  struct Op {
    TestList* list;
    uint32_t index;
    int status = 0;
    std::function<void()> action;
  };

  // The vectors get their full size here and are not resized later, because the entries hold raw
  // pointers into ops_ and to zero_. Copying a TestList would leave the copy's entries pointing
  // into the source object.
  explicit TestList(uint32_t n) : ops_(n), runs_(n), entries_(n + 1) {
    for (uint32_t i = 0; i < n; ++i) {
      ops_[i].list = this;
      ops_[i].index = i;
      // The shared zero_ as wait word means the entry is ready at once, and the null signal word
      // means it has nothing to signal. Tests override either one per entry.
      entries_[i] = {&run_op, &ops_[i], &zero_, nullptr};
    }
    // This sits at index n, just past the count given to the loops, so a loop that goes one entry
    // too far fails the test instead of reading outside the array.
    entries_[n] = {&sentinel, nullptr, &zero_, nullptr};
  }

  ExecListEntry* entries() { return entries_.data(); }
  ExecListEntry& entry(uint32_t i) { return entries_[i]; }
  Op& op(uint32_t i) { return ops_[i]; }
  uint32_t count() const { return static_cast<uint32_t>(ops_.size()); }
  int runs(uint32_t i) const { return runs_[i].load(); }
  const std::vector<uint32_t>& order() const { return order_; }  // single-threaded loops only
  int completed() const { return completed_.load(); }

  // Makes every op append its index to order() (single-threaded loops only).
  void record_order() {
    // Wraps whatever action is set at the time of the call, and the old action still runs after
    // the index is appended. An action assigned to an op later would replace the wrapper, and that
    // op would no longer be recorded.
    for (auto& o : ops_) {
      auto prev = o.action;
      o.action = [this, &o, prev] {
        order_.push_back(o.index);
        if (prev) prev();
      };
    }
  }

 private:
  // The run is counted before the action and the completion after it, so an entry whose action is
  // still busy shows in runs() but not yet in completed(). The status is returned last and does
  // not affect either count.
  static int run_op(const void* op, void* graph, uint32_t oss) {
    Op* o = const_cast<Op*>(static_cast<const Op*>(op));
    EXPECT_EQ(graph, kGraph);
    EXPECT_EQ(oss, 1u);
    o->list->runs_[o->index].fetch_add(1);
    if (o->action) o->action();
    o->list->completed_.fetch_add(1);
    return o->status;
  }
  static int sentinel(const void*, void*, uint32_t) {
    ADD_FAILURE() << "the sentinel entry ran";
    // A non-zero status also ends a loop that stops on failure, so such a loop does not run on
    // past the sentinel.
    return 255;
  }

  std::vector<Op> ops_;
  // Atomic because workers on different threads bump these counts, while order_ below is a plain
  // vector that has no such protection.
  std::vector<std::atomic<int>> runs_;
  std::vector<ExecListEntry> entries_;
  std::vector<uint32_t> order_;
  std::atomic<int> completed_{0};
  int32_t zero_ = 0;
};

// Sets a word from another thread after a short delay, while a loop spins on it.
std::thread set_later(void* word, int32_t value, uint32_t* stamp = nullptr) {
  return std::thread([word, value, stamp] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Taken before the store, so the stamp is no later than the moment the waiting loop can see
    // the new value.
    if (stamp) *stamp = static_cast<uint32_t>(fenro_pcycles_read());
    __atomic_store_n(static_cast<int32_t*>(word), value, __ATOMIC_RELEASE);
  });
}

// Owns n usable records plus one guard record, and the pair spans just the usable ones. With n = 0
// both pointers are equal and the guard is the first record. The pair points into the vector, so a
// copied Trace would still refer to the source's records.
struct Trace {
  explicit Trace(size_t n) : records(n + 1) {
    pair = {records.data(), records.data() + n};
    records[n].tag = 0xDEADBEEF;  // the record after the buffer's end
  }
  std::vector<ExecTraceRecord> records;
  ExecTracePair pair;
};

// ---- continue_execution_fast ----

TEST(ContinueFast, RunsTheWholeListInOrderAndTraces) {
  TestList list(5);
  list.record_order();
  int32_t signals[5] = {3, 3, 3, 3, 3};
  // Entries 0, 2 and 4 get a signal word; 1 and 3 keep the null one, so the loop must cope with
  // both.
  for (int i = 0; i < 5; i += 2) list.entry(i).signal_word = &signals[i];
  Trace trace(5);
  uint32_t cursor = 0, stop = 0, wait_cycles = 0;
  EXPECT_EQ(continue_execution_fast(kGraph, &trace.pair, list.entries(), 5, &cursor, &stop, &wait_cycles, 0x100, &stop),
            0);
  EXPECT_EQ(cursor, 5u);
  EXPECT_EQ(list.order(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(wait_cycles, 0u);
  for (int i = 0; i < 5; ++i) {
    // The even words go from 3 straight to 0, so this loop clears a signal word, where a decrement
    // would have left 2.
    EXPECT_EQ(signals[i], i % 2 == 0 ? 0 : 3) << i;
    const ExecTraceRecord& r = trace.records[i];
    EXPECT_EQ(r.tag, 0x100u);
    EXPECT_EQ(r.entry, &list.entry(i));
    // The difference is taken unsigned and then read as signed, so the check survives a wrap of
    // the 32-bit counter: a start of 0xFFFFFFF0 and an end of 0x10 give 0x20, which is still
    // positive.
    EXPECT_GE(static_cast<int32_t>(r.end_cycles - r.start_cycles), 0);
    EXPECT_GE(static_cast<int32_t>(r.end_packets - r.start_packets), 0);
    if (i > 0) {
      EXPECT_GE(static_cast<int32_t>(r.start_cycles - trace.records[i - 1].end_cycles), 0);
    }
  }
  EXPECT_EQ(trace.pair.first, trace.records.data());  // the pair itself is not moved
}

TEST(ContinueFast, CursorAtTheCountReturnsAtOnce) {
  TestList list(3);
  uint32_t cursor = 3, stop = 0, wait_cycles = 0;
  // With the cursor equal to the count there is nothing to run, and the result is the same 0 as
  // for a completed list. The null trace pair means no records are wanted.
  EXPECT_EQ(continue_execution_fast(kGraph, nullptr, list.entries(), 3, &cursor, &stop, &wait_cycles, 0x100, &stop), 0);
  EXPECT_EQ(cursor, 3u);
  EXPECT_EQ(list.completed(), 0);
}

TEST(ContinueFast, AFailingThirdEntryStopsWithItsStatus) {
  TestList list(5);
  list.op(2).status = 7;
  int32_t signal = 1;
  list.entry(2).signal_word = &signal;
  uint32_t cursor = 0, stop = 0, wait_cycles = 0;
  EXPECT_EQ(continue_execution_fast(kGraph, nullptr, list.entries(), 5, &cursor, &stop, &wait_cycles, 0x100, &stop), 7);
  EXPECT_EQ(cursor, 3u);  // the failed entry counts as run
  EXPECT_EQ(list.completed(), 3);
  // The signal word is cleared although the op returned 7, so whoever waits on it is released even
  // after a failure.
  EXPECT_EQ(signal, 0);
}

TEST(ContinueFast, AWaitWordTurningNegativeGives36AtTheWaitingEntry) {
  TestList list(4);
  int32_t wait = 1;
  list.entry(2).wait_word = &wait;
  uint32_t cursor = 0, stop = 0, wait_cycles = 0;
  // The loop first finds 1 and waits, then sees -1 and gives up. Entries 0 and 1 have run by then,
  // and the cursor stays on 2 because that entry never started.
  std::thread t = set_later(&wait, -1);
  EXPECT_EQ(continue_execution_fast(kGraph, nullptr, list.entries(), 4, &cursor, &stop, &wait_cycles, 0x100, &stop),
            kExecStatusListFailed);
  t.join();
  EXPECT_EQ(cursor, 2u);
  EXPECT_EQ(list.completed(), 2);
}

TEST(ContinueFast, AFailedListWinsOverAStopRequest) {
  TestList list(2);
  int32_t wait = -1;
  list.entry(0).wait_word = &wait;
  // Both conditions hold before the call, so the result shows which one takes precedence: a stop
  // alone would have given 0.
  uint32_t cursor = 0, stop = 0x2, wait_cycles = 0;
  EXPECT_EQ(continue_execution_fast(kGraph, nullptr, list.entries(), 2, &cursor, &stop, &wait_cycles, 0x100, &stop),
            kExecStatusListFailed);
  EXPECT_EQ(cursor, 0u);
  EXPECT_EQ(list.completed(), 0);
}

TEST(ContinueFast, AStopWhileWaitingLeavesAResumableCursor) {
  TestList list(4);
  list.record_order();
  int32_t wait = 1;
  list.entry(1).wait_word = &wait;
  Trace trace(4);
  uint32_t cursor = 0, stop = 0, wait_cycles = 0;
  std::thread t = set_later(&stop, 0x2);
  EXPECT_EQ(continue_execution_fast(kGraph, &trace.pair, list.entries(), 4, &cursor, &stop, &wait_cycles, 0x100, &stop),
            0);
  t.join();
  // The 0 returned above is also what a finished list gives, so a caller has to compare the cursor
  // with the count to learn whether work is left.
  EXPECT_EQ(cursor, 1u);
  EXPECT_EQ(list.order(), (std::vector<uint32_t>{0}));
  EXPECT_EQ(stop, 0x2u);  // the loop never writes the stop word

  // Resumed after the yield: the waiting entry runs, and the records start again
  // at the buffer's first record.
  stop = 0;
  wait = 0;
  EXPECT_EQ(continue_execution_fast(kGraph, &trace.pair, list.entries(), 4, &cursor, &stop, &wait_cycles, 0x100, &stop),
            0);
  EXPECT_EQ(cursor, 4u);
  EXPECT_EQ(list.order(), (std::vector<uint32_t>{0, 1, 2, 3}));
  // Records 0 to 2 now hold entries 1 to 3, and the first call's record of entry 0 is overwritten.
  // Record 3 stays untouched because the first call wrote one record and the second three.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(trace.records[i].entry, &list.entry(i + 1));
  EXPECT_EQ(trace.records[3].entry, nullptr);
}

TEST(ContinueFast, AReleasedWaitCountsItsCyclesAndStartsTheRecordAfterIt) {
  TestList list(3);
  int32_t wait = 1;
  list.entry(1).wait_word = &wait;
  Trace trace(3);
  // Starting from a large value tells adding from overwriting: a short wait stored on its own
  // would come out below 0x80000000.
  uint32_t cursor = 0, stop = 0, wait_cycles = 0x80000000u;
  uint32_t released = 0;
  std::thread t = set_later(&wait, 0, &released);
  EXPECT_EQ(continue_execution_fast(kGraph, &trace.pair, list.entries(), 3, &cursor, &stop, &wait_cycles, 0x100, &stop),
            0);
  t.join();
  EXPECT_EQ(cursor, 3u);
  EXPECT_GT(wait_cycles, 0x80000000u);  // added to what was there
  EXPECT_GE(static_cast<int32_t>(trace.records[1].start_cycles - released), 0);
}

// A stop word on a page the process may not read yet: the first read of it
// (the wait's first check, after the pause) faults, and the handler opens the
// page and releases the wait word. So the wait surely spins once, on one
// thread, without depending on when anything happens.
struct FaultingStopWord {
  // A signal handler gets no user argument, so it finds its object through this pointer. Hence
  // just one instance may be alive at a time.
  static inline FaultingStopWord* active = nullptr;
  uint32_t* page = nullptr;
  // Must be set before a loop reads the page, because the handler stores through it.
  int32_t* release = nullptr;
  int faults = 0;
  struct sigaction old {};
  FaultingStopWord() {
    const long size = sysconf(_SC_PAGESIZE);
    // Anonymous memory starts zero-filled, so once the page is opened the stop word reads as 0 and
    // does not end the loop.
    void* p = mmap(nullptr, size_t(size), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    page = static_cast<uint32_t*>(p);
    // The page and this pointer are set before the handler is installed, since the handler depends
    // on both.
    active = this;
    struct sigaction sa {};
    sa.sa_sigaction = &on_fault;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &old);
  }
  ~FaultingStopWord() {
    // The previous handler goes back first, so that a later fault elsewhere is not handled by an
    // object that is gone.
    sigaction(SIGSEGV, &old, nullptr);
    munmap(page, size_t(sysconf(_SC_PAGESIZE)));
    active = nullptr;
  }
  static void on_fault(int, siginfo_t* info, void*) {
    FaultingStopWord* f = active;
    // Returning from a fault the handler did not resolve would repeat the same access without end,
    // so a foreign address ends the process with a distinct exit code.
    if (f == nullptr || info->si_addr != f->page) _exit(98);
    ++f->faults;
    __atomic_store_n(f->release, 0, __ATOMIC_RELEASE);
    // When the handler returns, the interrupted read is executed again and now succeeds. The page
    // stays open, so later reads do not fault.
    mprotect(f->page, size_t(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE);
  }
};

TEST(ContinueFast, AReleasedWaitCountsItsCyclesAlsoWithoutATrace) {
  // Covers both ways of having no room for records: no pair at all, and a pair whose buffer is
  // empty.
  for (const bool empty_trace : {false, true}) {
    TestList list(3);
    int32_t wait = 1;
    list.entry(0).wait_word = &wait;
    // Built anew in each pass, so the page is unreadable again and the fault happens in both.
    FaultingStopWord stop;
    stop.release = &wait;
    Trace empty(0);
    uint32_t cursor = 0, wait_cycles = 0x80000000u;
    EXPECT_EQ(continue_execution_fast(kGraph, empty_trace ? &empty.pair : nullptr, list.entries(), 3, &cursor,
                                      stop.page, &wait_cycles, 0x100, &wait),
              0);
    // A single fault shows that the loop really entered the wait and read the stop word there.
    EXPECT_EQ(stop.faults, 1);
    EXPECT_EQ(cursor, 3u);
    EXPECT_EQ(list.completed(), 3);
    // The pause and the two reads lie inside the counted span.
    EXPECT_GT(wait_cycles, 0x80000000u) << "empty trace " << empty_trace;
    EXPECT_EQ(empty.records[0].tag, 0xDEADBEEFu);
  }
}

TEST(ContinueFast, AStopWordIsSeenAfterTheEntryThatRan) {
  TestList list(4);
  uint32_t cursor = 0, stop = 0, wait_cycles = 0;
  // Entry 1 raises the stop from inside its own run. It still completes and is counted, so the
  // cursor ends at 2 and entry 2 is not started.
  list.op(1).action = [&] { stop = 0x4; };
  EXPECT_EQ(continue_execution_fast(kGraph, nullptr, list.entries(), 4, &cursor, &stop, &wait_cycles, 0x100, &stop), 0);
  EXPECT_EQ(cursor, 2u);
  EXPECT_EQ(list.completed(), 2);
}

TEST(ContinueFast, TraceRecordsStopAtTheBufferEnd) {
  TestList list(5);
  uint32_t cursor = 0, stop = 0, wait_cycles = 0;
  Trace empty(0);
  EXPECT_EQ(continue_execution_fast(kGraph, &empty.pair, list.entries(), 5, &cursor, &stop, &wait_cycles, 0x100, &stop),
            0);
  EXPECT_EQ(empty.records[0].tag, 0xDEADBEEFu);
  Trace two(2);
  // Without this reset the cursor would still be 5 and the second call would return at once,
  // writing no records.
  cursor = 0;
  EXPECT_EQ(continue_execution_fast(kGraph, &two.pair, list.entries(), 5, &cursor, &stop, &wait_cycles, 0x300, &stop),
            0);
  EXPECT_EQ(two.records[1].entry, &list.entry(1));
  EXPECT_EQ(two.records[2].tag, 0xDEADBEEFu);
  // Both calls ran all five entries, so a full buffer ends the recording but not the execution.
  EXPECT_EQ(list.completed(), 10);
}

// ---- continue_execution_bkgrnd_thread ----

TEST(ContinueBkgrnd, TwoWorkersRunEveryEntryExactlyOnce) {
  // Each entry gets a signal word here, as in the other tests of this loop. Unlike the
  // single-threaded loop, this one counts the word down by one, which is what lets 200 entries
  // share one checkpoint.
  constexpr uint32_t n = 4000;
  TestList list(n);
  // A checkpoint in the middle: entry 200 waits until entries 0-199 have all
  // finished, which they report by decrementing the checkpoint word.
  int32_t checkpoint = 200;
  int32_t tail = 10000;  // entries after the checkpoint count down a word that never reaches zero
  std::atomic<int> done_before_checkpoint{0};
  for (uint32_t i = 0; i < n; ++i) list.entry(i).signal_word = i < 200 ? &checkpoint : &tail;
  // The count rises inside the op, before the loop signals for it. When the checkpoint word
  // reaches 0, entry 200 must therefore see all 200 increments, whichever worker ran them.
  for (uint32_t i = 0; i < 200; ++i) list.op(i).action = [&] { done_before_checkpoint.fetch_add(1); };
  list.entry(200).wait_word = &checkpoint;
  list.op(200).action = [&] { EXPECT_EQ(done_before_checkpoint.load(), 200); };
  Trace trace(n);
  uint32_t cursor = 0, stop = 0;
  // Starts at -1 so that a worker that stored no result cannot pass for one that returned 0.
  int results[2] = {-1, -1};
  std::atomic<int> ready{0};  // both workers start together, so they contend for every claim
  std::thread workers[2];
  for (int w = 0; w < 2; ++w)
    workers[w] = std::thread([&, w] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      results[w] = continue_execution_bkgrnd_thread(kGraph, &trace.pair, list.entries(), n, &cursor, &stop,
                                                    0x200 + w, &stop);
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  // Both workers race for the last entry, yet the cursor must stop exactly at n and not be pushed
  // past it by the loser.
  EXPECT_EQ(cursor, n);
  EXPECT_EQ(checkpoint, 0);
  // 3800 entries follow the checkpoint group, so the word ends at 6200. It has to stay positive
  // because this loop treats a spent counter as a failed list.
  EXPECT_EQ(tail, 10000 - int32_t(n - 200));
  int not_once = 0, misplaced = 0;
  for (uint32_t i = 0; i < n; ++i) {
    not_once += list.runs(i) != 1;
    // Slot i belongs to entry i.
    misplaced += trace.records[i].entry != &list.entry(i) || (trace.records[i].tag & ~1u) != 0x200;
  }
  EXPECT_EQ(not_once, 0) << "entries not run exactly once";
  EXPECT_EQ(misplaced, 0) << "trace records out of their slots";
}

TEST(ContinueBkgrnd, ANegativeWaitWordGives36WithoutClaiming) {
  TestList list(3);
  int32_t wait = -1;
  list.entry(1).wait_word = &wait;
  int32_t signals = 10;
  for (int i = 0; i < 3; ++i) list.entry(i).signal_word = &signals;
  uint32_t cursor = 0, stop = 0;
  EXPECT_EQ(continue_execution_bkgrnd_thread(kGraph, nullptr, list.entries(), 3, &cursor, &stop, 0x200, &stop),
            kExecStatusListFailed);
  // Entry 0 ran and moved the cursor to 1. The failure was found before entry 1 was claimed, so
  // the cursor still points to it.
  EXPECT_EQ(cursor, 1u);
  EXPECT_EQ(list.completed(), 1);
}

TEST(ContinueBkgrnd, AStopWhileWaitingReturns0WithTheEntryUnclaimed) {
  TestList list(3);
  int32_t wait = 1, signals = 10;
  list.entry(1).wait_word = &wait;
  for (int i = 0; i < 3; ++i) list.entry(i).signal_word = &signals;
  uint32_t cursor = 0, stop = 0;
  std::thread t = set_later(&stop, 0x1);
  EXPECT_EQ(continue_execution_bkgrnd_thread(kGraph, nullptr, list.entries(), 3, &cursor, &stop, 0x200, &stop), 0);
  t.join();
  EXPECT_EQ(cursor, 1u);
  // Because the entry was not claimed, a later call with the same cursor can still pick it up.
  EXPECT_EQ(list.runs(1), 0);
}

TEST(ContinueBkgrnd, AFailingEntryStillSignalsAndStops) {
  TestList list(4);
  list.op(1).status = 9;
  int32_t signals = 10;
  for (int i = 0; i < 4; ++i) list.entry(i).signal_word = &signals;
  uint32_t cursor = 0, stop = 0;
  EXPECT_EQ(continue_execution_bkgrnd_thread(kGraph, nullptr, list.entries(), 4, &cursor, &stop, 0x200, &stop), 9);
  EXPECT_EQ(cursor, 2u);
  // Entries 0 and 1 each took one off the 10, so the failing entry signalled before its status 9
  // ended the loop.
  EXPECT_EQ(signals, 8);
}

TEST(ContinueBkgrnd, ASignalCounterThatIsNotPositiveGives36) {
  TestList list(3);
  int32_t ok = 5, spent = 0;
  for (int i = 0; i < 3; ++i) list.entry(i).signal_word = &ok;
  // The counter is looked at after the op has run, so entry 1 does its work and is then reported
  // as a failure. The word stays at 0 instead of going to -1.
  list.entry(1).signal_word = &spent;
  uint32_t cursor = 0, stop = 0;
  EXPECT_EQ(continue_execution_bkgrnd_thread(kGraph, nullptr, list.entries(), 3, &cursor, &stop, 0x200, &stop),
            kExecStatusListFailed);
  EXPECT_EQ(cursor, 2u);  // the entry ran and the cursor moved past it
  EXPECT_EQ(list.runs(1), 1);
  EXPECT_EQ(spent, 0);
}

TEST(ContinueBkgrnd, SlotsBeyondTheTraceBufferAreNotWritten) {
  TestList list(4);
  int32_t signals = 10;
  for (int i = 0; i < 4; ++i) list.entry(i).signal_word = &signals;
  // Entries 0 and 1 have slots. Entries 2 and 3 run without a record, and the call still returns
  // 0.
  Trace trace(2);
  uint32_t cursor = 0, stop = 0;
  EXPECT_EQ(continue_execution_bkgrnd_thread(kGraph, &trace.pair, list.entries(), 4, &cursor, &stop, 0x300, &stop), 0);
  EXPECT_EQ(trace.records[1].entry, &list.entry(1));
  EXPECT_EQ(trace.records[2].tag, 0xDEADBEEFu);
}

// ---- continue_execution_bkgrnd_thread_dual ----

TEST(ContinueDual, ServesBothListsAndReturnsTheLastStatusSignExtended) {
  TestList a(3), b(4);
  int32_t sig_a = 3, sig_b = 0;  // no sign check: b's counter goes negative
  for (int i = 0; i < 3; ++i) a.entry(i).signal_word = &sig_a;
  for (int i = 0; i < 4; ++i) b.entry(i).signal_word = &sig_b;
  a.op(0).status = 5;  // statuses do not stop the loop
  // As an int this is 511. Its low byte is 0xFF, which sign-extended gives the -1 expected below.
  // It belongs to the last entry of the longer list, so it is the status that remains.
  b.op(3).status = 0x1FF;
  std::vector<ExecTraceRecord> records_a(3);
  ExecDualTrace trace_a{{0, 0}, records_a.data()};
  uint32_t ca = 0, cb = 0, stop = 0;
  EXPECT_EQ(continue_execution_bkgrnd_thread_dual(kGraph, &trace_a, a.entries(), 3, &ca, kGraph, nullptr, b.entries(),
                                                  4, &cb, &stop, 0x200, &stop),
            -1);
  EXPECT_EQ(ca, 3u);
  EXPECT_EQ(cb, 4u);
  EXPECT_EQ(sig_a, 0);
  EXPECT_EQ(sig_b, -4);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(records_a[i].entry, &a.entry(i));
}

TEST(ContinueDual, AWaitingListIsSkippedUntilReleased) {
  TestList a(2), b(3);
  int32_t gate = 1, sig = 100;
  for (int i = 0; i < 2; ++i) a.entry(i).signal_word = &sig;
  for (int i = 0; i < 3; ++i) b.entry(i).signal_word = &sig;
  a.entry(0).wait_word = &gate;
  // The gate is opened by an op on the loop's own thread, so a loop that blocked on the first list
  // instead of moving on to the second would hang here.
  b.op(2).action = [&] { __atomic_store_n(&gate, 0, __ATOMIC_RELEASE); };  // the last of b releases a
  uint32_t ca = 0, cb = 0, stop = 0;
  EXPECT_EQ(continue_execution_bkgrnd_thread_dual(kGraph, nullptr, a.entries(), 2, &ca, kGraph, nullptr, b.entries(),
                                                  3, &cb, &stop, 0x200, &stop),
            0);
  EXPECT_EQ(ca, 2u);
  EXPECT_EQ(cb, 3u);
}

TEST(ContinueDual, AStopWordEndsTheLoop) {
  TestList a(2), b(2);
  int32_t gate = 1;
  // All four entries share one closed gate, so neither list can advance and the stop word is the
  // only way out.
  for (int i = 0; i < 2; ++i) a.entry(i).wait_word = b.entry(i).wait_word = &gate;
  uint32_t ca = 0, cb = 0, stop = 0x4;
  EXPECT_EQ(continue_execution_bkgrnd_thread_dual(kGraph, nullptr, a.entries(), 2, &ca, kGraph, nullptr, b.entries(),
                                                  2, &cb, &stop, 0x200, &stop),
            0);
  EXPECT_EQ(a.completed() + b.completed(), 0);
  // Set while nothing is ready: the loop leaves at its next check.
  stop = 0;
  std::thread t = set_later(&stop, 0x2);
  EXPECT_EQ(continue_execution_bkgrnd_thread_dual(kGraph, nullptr, a.entries(), 2, &ca, kGraph, nullptr, b.entries(),
                                                  2, &cb, &stop, 0x200, &stop),
            0);
  t.join();
  // Neither cursor moved in either call, so no entry was claimed while the gate was closed.
  EXPECT_EQ(ca + cb, 0u);
}

TEST(ContinueDual, TwoThreadsRunEveryEntryOfBothListsOnce) {
  constexpr uint32_t n = 3000;
  TestList a(n), b(n);
  int32_t sig = 0;
  // One word takes the signals of both lists from both threads, so a lost update would show in its
  // final value. It may start at 0 because this loop accepts counters that go negative.
  for (uint32_t i = 0; i < n; ++i) a.entry(i).signal_word = b.entry(i).signal_word = &sig;
  uint32_t ca = 0, cb = 0, stop = 0;
  std::atomic<int> ready{0};
  std::thread workers[2];
  for (auto& w : workers)
    w = std::thread([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      continue_execution_bkgrnd_thread_dual(kGraph, nullptr, a.entries(), n, &ca, kGraph, nullptr, b.entries(), n,
                                            &cb, &stop, 0x200, &stop);
    });
  for (auto& w : workers) w.join();
  int not_once = 0;
  for (uint32_t i = 0; i < n; ++i) not_once += (a.runs(i) != 1) + (b.runs(i) != 1);
  EXPECT_EQ(not_once, 0) << "entries not run exactly once";
  // Two lists of 3000 entries take one off each time, which gives -6000.
  EXPECT_EQ(sig, -2 * static_cast<int32_t>(n));
}

}  // namespace
}  // namespace exec_loops_test
