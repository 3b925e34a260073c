// The continuation loops of the executor.
//
// Wait, signal, stop and shared-cursor words are touched only by atomic loads,
// stores and compare-exchanges: other lists' threads change them while a loop
// runs, and an entry's wait word reading zero must make the awaited list's
// results visible (acquire), as an entry's signal makes its own (release).
#include "exec_continuation.h"
#include "kernels/proc_counters.h"

using namespace sarn;

namespace {

constexpr uint32_t kContext = 1;  // the context word every op function receives here

enum class Wait { kReady, kFailed, kStopped };

// Spins on a non-zero wait word until it reads zero, turns negative or the stop
// word is set. A wait that had to spin ends with the line clean.
Wait wait_until_ready(const int32_t* wait_word, const uint32_t* stop_word, const void* clean_address) {
  for (;;) {
    pause_255();
    const uint32_t stop = load_acquire(stop_word);
    const int32_t w = load_acquire(wait_word);
    if (w < 0) return Wait::kFailed;
    if (stop != 0) return Wait::kStopped;
    if (w == 0) break;
  }
  dcache_clean_line(clean_address);
  return Wait::kReady;
}

// Entries without a prerequisite point at a word that stays zero; a null word
// is taken the same way.
inline bool must_wait(const ExecListEntry& e) { return e.wait_word != nullptr && load_acquire(e.wait_word) != 0; }

// The gate of an entry about to run reads zero.
inline void gate_seen_open(const ExecListEntry& e) {
  if (e.wait_word != nullptr) SARN_HAPPENS_AFTER(e.wait_word);
}

inline const void* bytes_after(const void* p, uint32_t n) {
  return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + n);
}

// The op record's first three lines, the call target and the list ahead.
inline void prefetch_for(const ExecListEntry* e) {
  __builtin_prefetch(reinterpret_cast<const void*>(e->function));
  __builtin_prefetch(e->op);
  __builtin_prefetch(bytes_after(e->op, 64));
  __builtin_prefetch(bytes_after(e->op, 128));
  __builtin_prefetch(bytes_after(e, 512));
}

inline ExecTraceRecord make_record(const ProcCounts& start, const ProcCounts& end, uint32_t tag,
                                   const ExecListEntry* e) {
  return ExecTraceRecord{start.cycles, tag, end.cycles, e, start.packets, end.packets};
}

// Decrements a shared signal counter; false when it was not positive.
inline bool decrement_signal(int32_t* counter) {
  int32_t v = load_acquire(counter);
  for (;;) {
    if (v <= 0) return false;
    if (__atomic_compare_exchange_n(counter, &v, v - 1, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
  }
}

// The dual loop's step for one list: runs the next entry when it is ready and
// this thread wins it. Returns whether the entry was ready.
bool dual_step(void* graph, const ExecDualTrace* trace, const ExecListEntry* list, uint32_t count, uint32_t* cursor,
               uint32_t tag, int* status) {
  const uint32_t i = load_acquire(cursor);
  if (i >= count) return false;
  const ExecListEntry* e = &list[i];
  if (must_wait(*e)) return false;
  if (!compare_exchange(cursor, i, i + 1)) return true;  // the other thread took it
  gate_seen_open(*e);
  if (trace != nullptr && trace->records != nullptr) {
    const ProcCounts start = read_counts();
    *status = e->function(e->op, graph, kContext);
    const ProcCounts end = read_counts();
    trace->records[i] = make_record(start, end, tag, e);
  } else {
    *status = e->function(e->op, graph, kContext);
  }
  if (e->signal_word != nullptr) {
    SARN_HAPPENS_BEFORE(e->signal_word);
    __atomic_fetch_sub(e->signal_word, 1, __ATOMIC_ACQ_REL);
  }
  return true;
}

}  // namespace

ZP_API int continue_execution_fast(void* graph, const ExecTracePair* trace, const ExecListEntry* list, uint32_t count,
                                   uint32_t* cursor, const uint32_t* stop_word, uint32_t* wait_cycles, uint32_t tag,
                                   const void* clean_address) {
  uint32_t i = *cursor;
  if (i >= count) {
    *cursor = i;
    return 0;
  }
  // Records of one call go from the buffer's first record on: a call that resumes
  // a list overwrites them from the beginning.
  ExecTraceRecord* rec = trace ? trace->first : nullptr;
  ExecTraceRecord* const rec_end = trace ? trace->end : nullptr;
  int status = 0;
  for (;;) {
    const ExecListEntry* e = &list[i];
    if (rec != rec_end) {
      // Traced: the counters around the call (and around a wait).
      ProcCounts start = read_counts();
      if (must_wait(*e)) {
        const Wait w = wait_until_ready(e->wait_word, stop_word, clean_address);
        if (w != Wait::kReady) {
          *cursor = i;
          return w == Wait::kFailed ? kExecStatusListFailed : 0;
        }
        const ProcCounts now = read_counts();
        if (wait_cycles) *wait_cycles += now.cycles - start.cycles;
        start = now;
      }
      gate_seen_open(*e);
      prefetch_for(e);
      status = e->function(e->op, graph, kContext);
      const ProcCounts end = read_counts();
      *rec++ = make_record(start, end, tag, e);
    } else {
      // Untraced: the counters are read only around a wait.
      if (must_wait(*e)) {
        const ProcCounts start = read_counts();
        const Wait w = wait_until_ready(e->wait_word, stop_word, clean_address);
        if (w != Wait::kReady) {
          *cursor = i;
          return w == Wait::kFailed ? kExecStatusListFailed : 0;
        }
        if (wait_cycles) *wait_cycles += read_counts().cycles - start.cycles;
      }
      gate_seen_open(*e);
      prefetch_for(e);
      status = e->function(e->op, graph, kContext);
    }
    if (e->signal_word != nullptr) {
      SARN_HAPPENS_BEFORE(e->signal_word);
      store_release(e->signal_word, 0);
    }
    ++i;
    if (i >= count || status != 0 || load_acquire(stop_word) != 0) break;
  }
  *cursor = i;
  return status;
}

ZP_API int continue_execution_bkgrnd_thread(void* graph, const ExecTracePair* trace, const ExecListEntry* list,
                                            uint32_t count, uint32_t* cursor, const uint32_t* stop_word,
                                            uint32_t tag, const void* clean_address) {
  for (;;) {
    const uint32_t i = load_acquire(cursor);
    if (i >= count) return 0;
    const ExecListEntry* e = &list[i];
    // The wait comes before the claim, so no thread holds an entry while it waits.
    if (must_wait(*e)) {
      const Wait w = wait_until_ready(e->wait_word, stop_word, clean_address);
      if (w == Wait::kFailed) return kExecStatusListFailed;
      if (w == Wait::kStopped) return 0;
    }
    if (!compare_exchange(cursor, i, i + 1)) continue;  // another thread claimed an entry
    gate_seen_open(*e);
    prefetch_for(e);
    int status;
    // Each entry has its own slot, so records of several threads never meet.
    if (trace != nullptr && i < static_cast<uint32_t>(trace->end - trace->first)) {
      const ProcCounts start = read_counts();
      status = e->function(e->op, graph, kContext);
      const ProcCounts end = read_counts();
      trace->first[i] = make_record(start, end, tag, e);
    } else {
      status = e->function(e->op, graph, kContext);
    }
    if (e->signal_word != nullptr) {
      SARN_HAPPENS_BEFORE(e->signal_word);
      if (!decrement_signal(e->signal_word)) return kExecStatusListFailed;
    }
    if (status != 0 || load_acquire(stop_word) != 0) return status;
  }
}

ZP_API int continue_execution_bkgrnd_thread_dual(void* graph_a, const ExecDualTrace* trace_a,
                                                 const ExecListEntry* list_a, uint32_t count_a, uint32_t* cursor_a,
                                                 void* graph_b, const ExecDualTrace* trace_b,
                                                 const ExecListEntry* list_b, uint32_t count_b, uint32_t* cursor_b,
                                                 const uint32_t* stop_word, uint32_t tag, const void* clean_address) {
  int status = 0;
  if (load_acquire(stop_word) != 0) return 0;
  do {
    const bool ready_a = dual_step(graph_a, trace_a, list_a, count_a, cursor_a, tag, &status);
    const bool ready_b = dual_step(graph_b, trace_b, list_b, count_b, cursor_b, tag, &status);
    if (load_acquire(cursor_a) >= count_a && load_acquire(cursor_b) >= count_b) break;
    if (!ready_a && !ready_b) {
      dcache_clean_line(clean_address);
      pause_255();
    }
  } while (load_acquire(stop_word) == 0);
  return static_cast<int8_t>(status & 0xFF);
}
