#pragma once
// Concurrent reading of a segmented serialized graph: the extra crate space of
// the segments, the worker pool and its job pipeline (read a segment, apply
// its fixups, fill its exec-list entries), and the trimming of the preload
// ops the segments leave pending.
//
// The loading thread alone owns the job state; it posts jobs to one pipe and
// reads replies from another. Workers share nothing else but the
// deserializer's pre-sized tables, of which each job writes only its own
// segment's entries.
#include <cstdint>
#include <memory>
#include <vector>

#include "nn_futex.h"

class OrmandNNEnv;

namespace trisk {

class Deserializer;
class ChunkPreloadOp;

// Spreads kib KiB of extra crate space over the segments in proportion to
// their predicted crate bytes (d.seg_extra_bytes, 64-byte multiples); extra
// is their sum. 0, or 108 (logged) beyond the limits or when there is no
// prediction to spread a non-zero budget by.
int distribute_extra_crate_size(unsigned kib, Deserializer& d, unsigned& extra);
constexpr unsigned kMaxExtraSizeKib = 102400;
constexpr unsigned long kMaxExtraSizeBytes = 104857600;

// Takes back from the segments' extra space what the crate already holds
// beyond where segment 0's area begins (largest-remainder split in 64-byte
// units). 0; 108 for an extra size that is not a multiple of 64; 109 when the
// extras do not hold enough; 255 when the extra table does not match the
// segment count.
int reclaim_crate_overflow(Deserializer& d);

enum deser_job_type : uint32_t { kDeserJobStop = 1, kDeserJobRead = 2, kDeserJobFixup = 3, kDeserJobCompile = 4 };

struct DeserJobMsg {
  nn_pipe* reply;
  Deserializer* d;
  uint32_t type;  // bits 0-7
  uint32_t segment;
};
struct DeserReplyMsg {
  Deserializer* d;
  uint32_t type;
  uint32_t segment;
  uint32_t status;  // bits 0-7
};

// T workers named "thr_deser_<i>" that take jobs from `jobs` and answer on
// the job's reply pipe. Destroying the pool joins every worker that started
// (they must have been sent their stop messages).
class DeserWorkerPool {
 public:
  static constexpr unsigned kPipeEntries = 1024;
  static constexpr unsigned kStackBytes = 0x12000;
  static constexpr uint16_t kPriority = 254;

  struct Worker {
    DeserWorkerPool* pool;
    unsigned thread_id;  // 0: not created
    unsigned number;
    alignas(8) uint8_t stack[kStackBytes];
  };

  explicit DeserWorkerPool(unsigned threads);
  ~DeserWorkerPool();
  DeserWorkerPool(DeserWorkerPool const&) = delete;
  DeserWorkerPool& operator=(DeserWorkerPool const&) = delete;

  unsigned started() const;

  std::vector<std::unique_ptr<Worker>> workers;
  nn_pipe jobs{};
  nn_pipe replies{};

 private:
  std::unique_ptr<uint8_t[]> job_buffer_;
  std::unique_ptr<uint8_t[]> reply_buffer_;
};

// Runs one job on worker `worker`; false when the worker is to end (a stop
// message, or a message of an unknown type, which gets no answer). Every job
// of types 2 to 4 is answered, an exception of the job as 255.
bool run_deser_job(DeserJobMsg const& m, unsigned worker);

// The jobs of one segment. 0, or 255 (logged).
int segmentjob_apply_fixups(Deserializer& d, unsigned segment, unsigned worker);
int segmentjob_fill_exec_lists(Deserializer& d, unsigned segment, unsigned worker);

// The scheduler: compile before fixup before read, at most T + 2 jobs in
// flight; segment s is fixed up once segments 0..s are read and compiled once
// 0..s are fixed up. Without a pool the jobs it posts collect in `unsent`.
class DeserJobState {
 public:
  enum class Next { job, wait, stop };

  DeserJobState(unsigned n, DeserWorkerPool* pool, unsigned threads, Deserializer* d);

  Next next_job(DeserJobMsg& job);
  // Posts what can be posted; true while replies are awaited.
  bool dispatch();
  // Books one reply.
  void take_reply(DeserReplyMsg const& r);
  // Dispatches and books replies until done; the abort status (0 on success).
  uint8_t run(DeserWorkerPool& pool, Deserializer& d);

  unsigned next_read = 0;
  unsigned next_fixup = 0;
  unsigned next_compile = 0;
  unsigned compiled = 0;
  unsigned n;
  unsigned threads;
  unsigned in_flight = 0;
  unsigned slack = 2;
  DeserWorkerPool* pool;
  Deserializer* d;
  std::vector<bool> done_bits;  // s: read; n + s: fixed up
  unsigned read_prefix = 0;
  unsigned fixed_prefix = 0;
  uint8_t abort_status = 0;
  std::vector<DeserJobMsg> unsent;

 private:
  void post(DeserJobMsg const& m);
};

// Reads the run-list section segment by segment: on "concurrent_deserialize_enable"
// workers, or inline on the calling thread when it is negative. base is the
// offset the descriptors' byte offsets count from. 0; 100 without a segment
// table, when the crate areas cannot be reserved or no worker starts; else
// the failing job's status. On success the reader stands after the last segment.
int deserialize_segments_concurrently(Deserializer& d, unsigned base);
int deserialize_segments_inline(Deserializer& d, unsigned threads);

// Graph construction's segmented path. Whether the table's segments lie in
// the stream when counted from base (the run-list section's start) and start
// after its three header words; a table that does not is logged as bad.
bool segments_fit_stream(Deserializer const& d, unsigned base);
// Reads the run-list section (its header words first) segment by segment:
// the run lists sized to the table's totals, the segments read, fixed up and
// compiled into their exec lists. 0; else the graph's state is set.
int read_runlist_segments(OrmandNNEnv& env, Deserializer& d, unsigned base);

// After a successful run: trims every segment's pending preload op to what
// its area holds and sets the graph's initial preload.
void truncate_segment_preloads(Deserializer& d);
// One op preloading [a, b) at the end of segment s.
void truncate_preload(Deserializer& d, ChunkPreloadOp* op, uint32_t a, uint32_t b, unsigned s);

}  // namespace trisk
