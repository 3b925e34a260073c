#pragma once
// The executor's continuation loops, which walk a compiled graph's exec lists,
// and the two block-table routines of the engine's memory handling.
//
// The graph engine compiles each run list into an array of ExecListEntry and
// ends every list with at least one readable sentinel entry that the count does
// not include. The loops never allocate, lock or log; they poll the wait words
// and the stop word with pauses.
#include <cstddef>
#include <cstdint>

#include "sarn_conventions.h"
#include "zp/export.h"

// An op execute function: (op record, graph, per-thread context word) -> status,
// zero for success. The loops always pass the context word 1.
typedef int (*ExecFunction)(const void* op, void* graph, uint32_t oss);

// One exec-list entry, 16 bytes.
struct ExecListEntry {
  ExecFunction function;
  const void* op;        // passed as the function's first argument
  int32_t* wait_word;    // must read zero before the entry runs; negative: the awaited list failed
  int32_t* signal_word;  // main list: zero or a word set to 0 after the entry ran;
                         // shared background list: a counter decremented after the entry ran
};
static_assert(sizeof(ExecListEntry) == 16);
static_assert(offsetof(ExecListEntry, op) == 4);
static_assert(offsetof(ExecListEntry, wait_word) == 8);
static_assert(offsetof(ExecListEntry, signal_word) == 12);

// One trace record per executed entry, 24 bytes. Counts are the low 32 bits of
// the processor's cycle and packet counters.
struct ExecTraceRecord {
  uint32_t start_cycles;
  uint32_t tag;  // the caller's word: 0x100 for the main list, 0x200/0x300/0x400 + worker for background lists
  uint32_t end_cycles;
  const ExecListEntry* entry;
  uint32_t start_packets;
  uint32_t end_packets;
};
static_assert(sizeof(ExecTraceRecord) == 24);
static_assert(offsetof(ExecTraceRecord, tag) == 4);
static_assert(offsetof(ExecTraceRecord, end_cycles) == 8);
static_assert(offsetof(ExecTraceRecord, entry) == 12);
static_assert(offsetof(ExecTraceRecord, start_packets) == 16);
static_assert(offsetof(ExecTraceRecord, end_packets) == 20);

// A list's trace buffer: {first record, end of the array}. The loops read it and
// never move it.
struct ExecTracePair {
  ExecTraceRecord* first;
  ExecTraceRecord* end;
};
static_assert(sizeof(ExecTracePair) == 8);

// The dual loop's trace argument: a record whose third word holds the address of
// the trace records.
struct ExecDualTrace {
  uint32_t reserved[2];
  ExecTraceRecord* records;
};
static_assert(offsetof(ExecDualTrace, records) == 8);

// Status of a loop that met a negative wait word (an awaited list failed) or a
// background signal counter that was not positive.
constexpr int kExecStatusListFailed = 36;

// Runs the entries of a list that one thread owns, from *cursor on, until the
// list ends, an op fails or the stop word is non-zero at a check. Writes the
// index of the first entry not run to *cursor (a failed entry counts as run)
// and returns the failing status, 36, or 0. Trace records go to the pair's
// buffer from its first record on, while there is room; the cycle counter is
// read around an entry's call only when it gets a record. Cycles spent at wait
// words are added to *wait_cycles. After a wait that had to spin, the
// data-cache line of clean_address is cleaned.
ZP_API int continue_execution_fast(void* graph, const ExecTracePair* trace, const ExecListEntry* list, uint32_t count,
                                   uint32_t* cursor, const uint32_t* stop_word, uint32_t* wait_cycles, uint32_t tag,
                                   const void* clean_address);

// Several threads share one list through *cursor, which each claims atomically
// entry by entry; every entry runs exactly once. Entry i's trace record goes to
// slot i of the buffer when that slot lies inside it. After an entry ran, its
// signal counter is decremented; a counter that was not positive gives 36.
ZP_API int continue_execution_bkgrnd_thread(void* graph, const ExecTracePair* trace, const ExecListEntry* list,
                                            uint32_t count, uint32_t* cursor, const uint32_t* stop_word,
                                            uint32_t tag, const void* clean_address);

// One thread serves two shared lists, taking whichever has a ready entry, until
// both are exhausted or the stop word is set. Op statuses do not stop it; the
// result is the last status's low byte, sign-extended. A null trace argument
// means no tracing.
ZP_API int continue_execution_bkgrnd_thread_dual(void* graph_a, const ExecDualTrace* trace_a,
                                                 const ExecListEntry* list_a, uint32_t count_a, uint32_t* cursor_a,
                                                 void* graph_b, const ExecDualTrace* trace_b,
                                                 const ExecListEntry* list_b, uint32_t count_b, uint32_t* cursor_b,
                                                 const uint32_t* stop_word, uint32_t tag, const void* clean_address);

// Writes table[k] = previous + (k + 1) x step for k < n and returns
// previous + n x step. The allocator fills runs of at most 8 entries itself and
// calls this for longer ones.
ZP_API uint32_t blocktable_run_fill_asm(const void** table, uint32_t n, uint32_t previous, int32_t step);

// Overwrites edge lanes of crouton blocks with a fill pattern. Lane j is selected
// when byte j of select_pattern AND byte (j mod 4) of lane_select is non-zero.
// For each table word b and each of the block's 8 rows r, the fill vector is
// stored under that predicate at b + masked_offset + 256 r, and, when
// full_offset is non-zero, whole at b + full_offset + 256 r. The offsets are
// byte offsets inside the block (0 or 128: left or right half of a row), plus
// the memory base when the table holds offsets.
ZP_API void blockzap_normal_inplace_LR(const uint32_t* table, int32_t n, uint32_t lane_select, uint32_t masked_offset,
                                       uint32_t full_offset, SarnVector select_pattern, SarnVector fill);
