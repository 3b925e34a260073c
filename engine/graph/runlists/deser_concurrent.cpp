/*
 * Loads a segmented graph by reading its segments, applying their fixups and compiling their ops
 * into exec lists, on a pool of threads or inline on the caller. Crate offsets are first shifted
 * to make room for the extra bytes, one block is reserved for all the areas and the shared tables
 * are sized, so jobs write into ranges settled beforehand. The loading thread posts jobs through
 * one pipe, books replies from another and releases later stages as unbroken prefixes of segments
 * complete. Pending preload ops are trimmed last, after the workers are joined. Extra space has to
 * be distributed, and overflow reclaimed, before the offsets are shifted.
 */
#include "engine/graph/runlists/deser_concurrent.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "engine/graph/graph.h"
#include "engine/graph/runlists/chunk_preload.h"
#include "engine/os/workers.h"
#include "engine/serial/deserializer.h"
#include "engine/serial/serial_log.h"
#include "os_api.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "deser_concurrent.cc";
constexpr int kBadExtra = 108;
constexpr int kShortExtra = 109;
// Fits the eight status bits of a reply, so it reaches the scheduler unchanged.
constexpr int kFailed = 255;
// Both extra-space functions count in this unit: one rounds the shares up to it, the other refuses
// a share that is not a multiple of it.
constexpr unsigned kUnit = 64;

// Keeps the low 32 bits, the width of the preload ranges computed at the end of the run.
uint32_t addr32(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

uint32_t crate_used(Crate const* c) {
  if (c == nullptr || c->current_chunk() == nullptr) return 0;
  return c->current_chunk()->used;
}

}  // namespace

// ---- extra space ----

int distribute_extra_crate_size(unsigned kib, Deserializer& d, unsigned& extra) {
  extra = 0;
  if (kib > kMaxExtraSizeKib) {
    SLOG_ERROR("concurrent_deserialize_extra_size_kb (%zu) exceeds maximum (%lu KB)", static_cast<size_t>(kib),
               static_cast<unsigned long>(kMaxExtraSizeKib));
    return kBadExtra;
  }
  const unsigned n = d.seg_count;
  uint64_t predicted = 0;
  for (unsigned s = 0; s < n; ++s) predicted += d.seg_records[s].descriptor[kSegCrateBytes];
  // The table gets n entries even for a zero budget. Later steps compare its size with the segment
  // count, so a table of zeros still lets the offsets be shifted.
  d.seg_extra_bytes.assign(n, 0);
  extra = 0;
  if (kib == 0) return 0;
  if (predicted == 0) {
    // Nothing to spread the budget in proportion to.
    SLOG_ERROR("concurrent_deserialize_extra_size_kb (%zu): no predicted segment sizes to spread it over",
               static_cast<size_t>(kib));
    return kBadExtra;
  }
  const uint64_t budget = uint64_t{kib} * 1024;
  uint64_t total = 0;
  for (unsigned s = 0; s < n; ++s) {
    const uint64_t p = d.seg_records[s].descriptor[kSegCrateBytes];
    // The share is rounded up twice, first to a whole byte and then to 64. With 1 KiB over
    // predictions of 100 and 200 bytes, the shares are 342 and 683 bytes, which become 384 and
    // 704, together 1088 and so more than the 1024 asked for.
    uint64_t e = (p * budget + predicted - 1) / predicted;
    e = (e + kUnit - 1) & ~uint64_t{kUnit - 1};
    d.seg_extra_bytes[s] = static_cast<uint32_t>(e);
    total += e;
    SLOG_INFO("Seg %u: extra allocated %lu bytes", s, static_cast<unsigned long>(e));
  }
  // Checked again in bytes because the rounding adds to the sum: the largest accepted budget is
  // exactly this limit, so a single rounded-up share can pass it.
  if (total > kMaxExtraSizeBytes) {
    SLOG_ERROR("Aligned extra size (%lu) bytes exceeds maximum (%lu) bytes", static_cast<unsigned long>(total),
               kMaxExtraSizeBytes);
    return kBadExtra;
  }
  extra = static_cast<unsigned>(total);
  SLOG_INFO("Applied cd_extra_size_kb: %zu KB budget \u2192 %lu bytes total delta across %u segments",
            static_cast<size_t>(kib), static_cast<unsigned long>(total), n);
  return 0;
}

int reclaim_crate_overflow(Deserializer& d) {
  if (d.seg_count == 0 || d.seg_records == nullptr) return 0;
  const unsigned n = d.seg_count;
  std::vector<uint32_t>& extra = d.seg_extra_bytes;
  if (extra.size() != n) {
    SLOG_ERROR("measure_arr size mismatch: expected %u, got %zu", n, extra.size());
    return kFailed;
  }
  // The 16 bytes are the same gap the run later leaves between the crate's present contents and
  // segment 0.
  const uint64_t used = uint64_t{crate_used(d.dcrate.crate)} + 16;
  const uint32_t seg0 = d.seg_records[0].descriptor[kSegCrateOffset];
  if (used <= seg0) return 0;
  // Rounded up to whole units. With 1000 bytes in the crate and segment 0 at 900, 116 bytes are
  // missing, which makes 2 units.
  const uint64_t need = (used - seg0 + kUnit - 1) / kUnit;
  SLOG_WARN("Graph IO overflow: need reclaim %zu units (%zu bytes)", static_cast<size_t>(need),
            static_cast<size_t>(need * kUnit));
  uint64_t have = 0;
  for (unsigned s = 0; s < n; ++s) {
    if (extra[s] % kUnit != 0) {
      SLOG_ERROR("Segment %u: delta %zu not aligned to %zu", s, static_cast<size_t>(extra[s]),
                 static_cast<size_t>(kUnit));
      return kBadExtra;
    }
    have += extra[s] / kUnit;
  }
  // From here on have is at least 1, because need is at least 1 and not larger than have; the
  // divisions below rely on it.
  if (need > have) {
    SLOG_ERROR("Insufficient delta: need %zu, have %zu", static_cast<size_t>(need), static_cast<size_t>(have));
    return kShortExtra;
  }
  std::vector<uint64_t> take(n, 0);
  struct Rem {
    unsigned s;
    uint64_t rem;
  };
  std::vector<Rem> rems;
  uint64_t given = 0;
  for (unsigned s = 0; s < n; ++s) {
    const uint64_t u = extra[s] / kUnit;
    if (u == 0) continue;
    // Each segment first gives the rounded-down part of its proportional share. For extras of 6
    // and 11 units and a need of 2, the shares are 12/17 and 22/17, so they give 0 and 1 with
    // remainders 12 and 5.
    take[s] = u * need / have;
    given += take[s];
    const uint64_t rem = u * need - take[s] * have;
    if (take[s] < u && rem != 0) rems.push_back({s, rem});
  }
  // Ties keep the segment order.
  std::stable_sort(rems.begin(), rems.end(), [](Rem const& a, Rem const& b) { return a.rem > b.rem; });
  // The units lost to rounding go one apiece to the largest remainders. In the example one unit is
  // left and segment 0 gives it, leaving extras of 320 and 640 bytes. The remainders add up to
  // left times have and each is below have, so the list has enough entries to use up left.
  uint64_t left = need - given;
  for (Rem const& r : rems) {
    if (left == 0) break;
    if (take[r.s] < extra[r.s] / kUnit) {
      ++take[r.s];
      --left;
    }
  }
  for (unsigned s = 0; s < n; ++s) {
    if (take[s] == 0) continue;
    const uint32_t old = extra[s];
    extra[s] -= static_cast<uint32_t>(kUnit * take[s]);
    SLOG_DEBUG("Seg %u: reclaim %zu units, delta %zu -> %lu", s, static_cast<size_t>(take[s]),
               static_cast<size_t>(old), static_cast<unsigned long>(extra[s]));
  }
  SLOG_INFO("Reclaim done: %zu units from %u segments", static_cast<size_t>(need), n);
  return 0;
}

// ---- pool ----

namespace {

// Thread entry. The worker blocks on the shared jobs pipe and ends with the first message for
// which run_deser_job returns false, so one stop message ends exactly one worker.
void deser_worker_main(void* arg) {
  auto* w = static_cast<DeserWorkerPool::Worker*>(arg);
  DeserJobMsg m;
  do {
    nn_pipe_recv_fastpath(&w->pool->jobs, &m);
  } while (run_deser_job(m, w->number));
}

}  // namespace

DeserWorkerPool::DeserWorkerPool(unsigned threads)
    : job_buffer_(new uint8_t[kPipeEntries * sizeof(DeserJobMsg)]),
      reply_buffer_(new uint8_t[kPipeEntries * sizeof(DeserReplyMsg)]) {
  static_assert(sizeof(DeserJobMsg) == 16 && sizeof(DeserReplyMsg) == 16);
  // Both pipes must be set up before the first thread is created, since a worker starts receiving
  // as soon as it runs.
  init_work_pipe(jobs, job_buffer_.get(), kPipeEntries);
  init_work_pipe(replies, reply_buffer_.get(), kPipeEntries);
  workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // Allocated on its own because the thread runs on the stack inside it and holds its address;
    // growth of the vector must not move it.
    std::unique_ptr<Worker> w(new Worker);
    w->pool = this;
    w->thread_id = 0;
    w->number = i;
    fenro_thread_attr attr;
    fenro_thread_attr_init(&attr);
    attr.stack_addr = w->stack;
    attr.stack_size = kStackBytes;
    attr.priority = kPriority;
    const std::string name = "thr_deser_" + std::to_string(i);
    if (nn_os_thread_create(&w->thread_id, &attr, &deser_worker_main, w.get(), name.c_str()) != 0) {
      SLOG_ERROR("nn_thread_create failed");
      // Zero marks a worker that did not start. The constructor carries on with the rest, and
      // started() and the destructor skip this one.
      w->thread_id = 0;
    }
    workers.push_back(std::move(w));
  }
}

DeserWorkerPool::~DeserWorkerPool() {
  // The joins come before the members are destroyed, so the stacks and pipe buffers outlive the
  // threads using them.
  for (auto& w : workers)
    if (w->thread_id != 0) fenro_thread_join(w->thread_id, nullptr);
}

unsigned DeserWorkerPool::started() const {
  unsigned k = 0;
  for (auto const& w : workers) k += w->thread_id != 0 ? 1 : 0;
  return k;
}

bool run_deser_job(DeserJobMsg const& m, unsigned worker) {
  const uint32_t type = m.type & 0xFFu;
  if (type == kDeserJobStop) return false;
  int status = kFailed;
  // No exception may leave the job: the scheduler counts one reply for each job it posted and
  // would wait forever for a missing one.
  try {
    switch (type) {
      case kDeserJobRead:
        status = Graph::segmentjob_deserialize_ops(*m.d, m.segment, worker);
        break;
      case kDeserJobFixup:
        // Fixup and compile jobs get worker 0 because those functions use the number only for
        // their range check; reading is passed the real one.
        status = segmentjob_apply_fixups(*m.d, m.segment, 0);
        break;
      case kDeserJobCompile:
        status = segmentjob_fill_exec_lists(*m.d, m.segment, 0);
        break;
      default:
        // Nothing posts other types; such a message ends its worker unanswered.
        std::printf("undefined segment type; threadID: %lu\n", static_cast<unsigned long>(worker));
        return false;
    }
  } catch (std::exception const& e) {
    SLOG_ERROR("segment %u job %u failed: %s", m.segment, type, e.what());
    status = kFailed;
  } catch (...) {
    status = kFailed;
  }
  DeserReplyMsg r{m.d, m.type, m.segment, static_cast<uint32_t>(status) & 0xFFu};
  nn_pipe_send_multi_fastpath(m.reply, &r, 1);
  return true;
}

// ---- jobs ----

int segmentjob_apply_fixups(Deserializer& d, unsigned s, unsigned worker) {
  if (worker >= d.worker_count || s >= d.seg_count || d.seg_records == nullptr) {
    SLOG_ERROR("bad params");
    return kFailed;
  }
  runlist_fixup_state& st = d.seg_records[s].fixup;
  // Without a last placeholder the segment has nothing to patch, which counts as success.
  if (st.last_placeholder == nullptr) return 0;
  __builtin_prefetch(st.last_placeholder, 1);
  if (!d.apply_segment_fixups(st)) {
    SLOG_ERROR("failed in apply_segment_fixups, segment %d", static_cast<int>(s));
    return kFailed;
  }
  return 0;
}

int segmentjob_fill_exec_lists(Deserializer& d, unsigned s, unsigned worker) {
  if (worker >= d.worker_count || s >= d.seg_count || d.seg_records == nullptr || d.graph == nullptr) {
    SLOG_ERROR("bad params");
    return kFailed;
  }
  Graph& g = *d.graph;
  GraphData::RunLists& rl = *g.run_lists;
  uint32_t const* a = d.seg_records[s].descriptor;
  // The record after the last segment is an end marker, so s + 1 is valid for it too, and each
  // range is the half-open span between two neighbouring records.
  uint32_t const* b = d.seg_records[s + 1].descriptor;
  uint64_t drops = 0;
  for (unsigned l = 0; l < 4; ++l) {
    const uint32_t o0 = a[kSegListStart + l], o1 = b[kSegListStart + l];
    const uint32_t e0 = a[kSegExecStart + l], e1 = b[kSegExecStart + l];
    // A range without exec entries still has its ops checked: an op that
    // compiles to something would be missing from the list.
    if (o1 <= o0 && e1 <= e0) continue;
    GraphData::RunListSet& set = rl[l];
    // The order matters for unsigned values: o1 > o0 and e1 >= e0 are settled before the
    // differences are taken, which would otherwise wrap. Bounds are checked against the tables as
    // sized before the jobs started.
    if (o1 <= o0 || e1 < e0 || e1 - e0 > o1 - o0 || o1 > set.ops.size() || o1 > set.op_infos.size() ||
        e1 > set.exec_list.size()) {
      SLOG_ERROR("Bad op/execlist sizes, seg %d list %d", static_cast<int>(s), static_cast<int>(l));
      return kFailed;
    }
    // Ops that may compile to nothing. With ops 10 to 20 and exec entries 8 to 15, ten ops share
    // seven entries, so exactly three may be dropped; a fourth dropped op or an eighth real one is
    // an error.
    uint32_t allowed = (o1 - o0) - (e1 - e0);
    uint32_t e = e0;
    for (uint32_t o = o0; o < o1; ++o) {
      Executable* op = set.ops[o];
      if (op == nullptr) {
        SLOG_ERROR("Bad op/execlist sizes, seg %d list %d", static_cast<int>(s), static_cast<int>(l));
        return kFailed;
      }
      // May throw, for instance when a checkpoint wait names a slot beyond the count; the callers
      // turn that into status 255.
      const exec_pair p = op->compile_for_list(g, static_cast<ListType>(l));
      if (p.first == &Executable::no_op_function) {
        if (allowed == 0) {
          SLOG_ERROR("too many ops dropped in segment %d", static_cast<int>(s));
          return kFailed;
        }
        --allowed;
        continue;
      }
      if (e >= e1) {
        SLOG_ERROR("Bad op/execlist sizes, seg %d list %d", static_cast<int>(s), static_cast<int>(l));
        return kFailed;
      }
      GraphData::OpInfo const& info = set.op_infos[o];
      // Written in place into the segment's own range. Appending instead would mix the entries of
      // jobs running at the same time and could move the list under them.
      set.exec_list[e++] = {p.first, p.second, g.checkpoint_word(info.gate), g.checkpoint_word(info.done)};
    }
    drops += allowed;
  }
  if (drops != 0) SLOG_ERROR("Mismatch in dropped ops, segment %d", static_cast<int>(s));
  return 0;
}

// ---- scheduling ----

DeserJobState::DeserJobState(unsigned segments, DeserWorkerPool* p, unsigned t, Deserializer* des)
    : n(segments), threads(t), pool(p), d(des), done_bits(2 * size_t{segments}, false) {}

// Picks the most advanced stage that is ready, so segments already read are finished before more
// are started. With 4 threads and a slack of 2, up to 6 jobs are out, which leaves some queued for
// a worker that becomes free. An abort comes before everything else, and a normal stop waits until
// all n compile replies are booked.
DeserJobState::Next DeserJobState::next_job(DeserJobMsg& job) {
  if (abort_status != 0) return Next::stop;
  if (in_flight >= threads + slack) return Next::wait;
  nn_pipe* reply = pool != nullptr ? &pool->replies : nullptr;
  if (next_compile < n && next_compile < fixed_prefix) {
    job = {reply, d, kDeserJobCompile, next_compile++};
    return Next::job;
  }
  if (next_fixup < n && next_fixup < read_prefix) {
    job = {reply, d, kDeserJobFixup, next_fixup++};
    return Next::job;
  }
  if (next_read < n) {
    job = {reply, d, kDeserJobRead, next_read++};
    return Next::job;
  }
  return compiled == n ? Next::stop : Next::wait;
}

void DeserJobState::post(DeserJobMsg const& m) {
  if (pool != nullptr) {
    nn_pipe_send_multi_fastpath(&pool->jobs, &m, 1);
  } else {
    unsent.push_back(m);
  }
}

// Posts until the scheduler has to wait or stop. On a stop it sends one message for each requested
// thread, including those that failed to start; surplus messages just stay in the pipe.
bool DeserJobState::dispatch() {
  DeserJobMsg m;
  for (;;) {
    Next next = next_job(m);
    if (next == Next::wait) return true;
    if (next == Next::stop) {
      nn_pipe* reply = pool != nullptr ? &pool->replies : nullptr;
      for (unsigned i = 0; i < threads; ++i) post({reply, d, kDeserJobStop, 0});
      return false;
    }
    ++in_flight;
    post(m);
  }
}

void DeserJobState::take_reply(DeserReplyMsg const& r) {
  const uint8_t status = static_cast<uint8_t>(r.status & 0xFFu);
  // The first failure is kept, and later ones do not replace it. The failed segment is still
  // marked done below, but next_job checks the abort status before it looks at the prefixes.
  if (status != 0 && abort_status == 0) abort_status = status;
  if (in_flight > 0) --in_flight;
  const uint32_t type = r.type & 0xFFu;
  if (r.segment >= n) {
    if (abort_status == 0) abort_status = kFailed;
    return;
  }
  if (type == kDeserJobRead) {
    done_bits[r.segment] = true;
    // Replies arrive in any order, and the prefix moves only when its own segment is done. If
    // segment 1 answers before segment 0, the prefix stays 0; the reply for segment 0 then moves
    // it to 2 at once and releases both fixups.
    if (r.segment == read_prefix)
      while (read_prefix < n && done_bits[read_prefix]) ++read_prefix;
  } else if (type == kDeserJobFixup) {
    done_bits[n + r.segment] = true;
    if (r.segment == fixed_prefix)
      while (fixed_prefix < n && done_bits[n + fixed_prefix]) ++fixed_prefix;
  } else if (type == kDeserJobCompile) {
    ++compiled;
  } else if (abort_status == 0) {
    abort_status = kFailed;
  }
}

uint8_t DeserJobState::run(DeserWorkerPool& p, Deserializer& des) {
  pool = &p;
  d = &des;
  if (p.started() == 0) {
    // Nobody would ever answer.
    abort_status = 100;
    return abort_status;
  }
  bool waiting = dispatch();
  while (waiting) {
    DeserReplyMsg r;
    nn_pipe_recv_fastpath(&p.replies, &r);
    take_reply(r);
    waiting = dispatch();
  }
  // Jobs still in flight after an abort end before their workers read the stop messages.
  return abort_status;
}

// ---- the run ----

namespace {

int fail_run(int status) {
  SLOG_ERROR("Concurrent deserialization failed with status: %d", status);
  return status;
}

}  // namespace

// Runs the three stages one after another on the calling thread, each over the segments in order,
// and stops at the first failure. The caller must have reserved the areas and set worker_count,
// and both the segment count and threads must be at least 1.
int deserialize_segments_inline(Deserializer& d, unsigned threads) {
  const unsigned n = d.seg_count;
  for (unsigned s = 0; s < n; ++s) {
    // Segments go round the worker numbers as if there were threads: five segments with two
    // threads use 0, 1, 0, 1, 0.
    const unsigned worker = s % threads;
    SLOG_DEBUG("deserialize(iseg=%d, ithread=%d)", static_cast<int>(s), static_cast<int>(worker));
    int r;
    try {
      r = Graph::segmentjob_deserialize_ops(d, s, worker);
    } catch (std::exception const& e) {
      SLOG_ERROR("segment %u read failed: %s", s, e.what());
      r = kFailed;
    }
    if (r != 0) {
      SLOG_ERROR("Error %d deserializing segment %d", r, static_cast<int>(s));
      d.set_error_text("Error deserializing segment");
      return r;
    }
  }
  for (unsigned s = 1; s < n; ++s) {
    if (segmentjob_apply_fixups(d, s, 0) != 0) {
      SLOG_ERROR("Error %d processing fixups, segment %d", kFailed, static_cast<int>(s));
      return kFailed;
    }
  }
  for (unsigned s = 0; s < n; ++s) {
    int r;
    try {
      r = segmentjob_fill_exec_lists(d, s, 0);
    } catch (std::exception const& e) {
      SLOG_ERROR("segment %u compile failed: %s", s, e.what());
      r = kFailed;
    }
    if (r != 0) {
      SLOG_ERROR("Error %d compiling segment %d", r, static_cast<int>(s));
      return r;
    }
  }
  truncate_segment_preloads(d);
  d.skip_to_after_span(d.seg_records[n - 1].span);
  return 0;
}

int deserialize_segments_concurrently(Deserializer& d, unsigned base) {
  if (d.seg_count == 0 || d.seg_records == nullptr || d.graph == nullptr) return 100;
  Graph& g = *d.graph;
  const unsigned n = d.seg_count;
  runlist_auxdata_seg_desc* rec = d.seg_records.get();
  const int c = g.options.concurrent_deserialize_enable;
  unsigned threads;
  if (c > 1) {
    threads = static_cast<unsigned>(c);
  } else if (c < 0) {
    // A negative value gives its magnitude as the thread count and selects the inline run further
    // down. Widening to 64 bits first keeps the smallest int from overflowing when negated. Values
    // 0 and 1 choose the count from the units reported.
    threads = static_cast<unsigned>(-static_cast<int64_t>(c));
  } else {
    const uint32_t units = get_sarn_units();
    threads = units == 0 ? 1 : units + 2;
  }
  threads = std::min(threads, n);
  SLOG_INFO("Running concurrent deserialization with %d threads", static_cast<int>(threads));

  // Crate areas: segment 0 starts 16 bytes past what the crate already holds.
  Crate* crate = d.dcrate.crate;
  // Adds the 16-byte gap and rounds up to 8: 1001 bytes used give 1024.
  const uint32_t a = (crate_used(crate) + 23u) & ~7u;
  const uint32_t old0 = rec[0].descriptor[kSegCrateOffset];
  rec[0].descriptor[kSegCrateOffset] = a;
  if (d.seg_extra_bytes.size() == n) {
    // Later offsets move by segment 0's shift plus the extras of the segments before them. With a
    // at 1024, old offsets 1000, 5000 and 9000 and extras 384 and 704, the new offsets are 1024,
    // 5408 and 10112. Recomputing the sizes afterwards gives 4384 and 4704, the old 4000 plus each
    // extra.
    uint64_t shift = uint64_t{a} - old0;  // wraps back when a < old0
    for (unsigned s = 1; s <= n; ++s) {
      shift += d.seg_extra_bytes[s - 1];
      const uint64_t moved = (uint64_t{rec[s].descriptor[kSegCrateOffset]} + shift) & 0xFFFFFFFFu;
      rec[s].descriptor[kSegCrateOffset] = static_cast<uint32_t>(moved);
    }
    for (unsigned s = 0; s < n; ++s) {
      const uint32_t lo = rec[s].descriptor[kSegCrateOffset], hi = rec[s + 1].descriptor[kSegCrateOffset];
      if (hi < lo) return fail_run(100);
      rec[s].descriptor[kSegCrateBytes] = hi - lo;
    }
  }
  // Areas must ascend from segment 0's start, or a worker would write into another's.
  for (unsigned s = 0; s < n; ++s) {
    if (rec[s].descriptor[kSegCrateOffset] < a ||
        uint64_t{rec[s].descriptor[kSegCrateOffset]} + rec[s].descriptor[kSegCrateBytes] >
            rec[s + 1].descriptor[kSegCrateOffset]) {
      SLOG_ERROR("could not allocate [0x%zx .. 0x%zx) within crate", static_cast<size_t>(a),
                 static_cast<size_t>(rec[n].descriptor[kSegCrateOffset]));
      return 100;
    }
  }
  // One reservation covers all the areas, and the pointer returned stands for offset a, which is
  // why placement starts subtract a.
  char* reserved = crate != nullptr ? static_cast<char*>(crate->allocate_bulk(a, rec[n].descriptor[kSegCrateOffset]))
                                    : nullptr;
  if (reserved == nullptr) {
    SLOG_ERROR("could not allocate [0x%zx .. 0x%zx) within crate", static_cast<size_t>(a),
               static_cast<size_t>(rec[n].descriptor[kSegCrateOffset]));
    return 100;
  }
  try {
    // Runs to n inclusive, because the end marker also needs its first indices; the placement, the
    // span and the record pointer exist for real segments only. Each state points into its own
    // record, so the record array must not be moved after this.
    for (unsigned s = 0; s <= n; ++s) {
      runlist_fixup_state& st = rec[s].fixup;
      st.supplemental = &rec[s].supplemental;
      st.first_tensor = rec[s].descriptor[kSegFirstTensor];
      st.first_blocktable = rec[s].descriptor[kSegFirstBlockTable];
      st.first_object = rec[s].descriptor[kSegFirstObject];
      st.seg_index = s;
      if (s < n) {
        st.seg_record = &rec[s];
        st.placement_start = reserved + (rec[s].descriptor[kSegCrateOffset] - a);
        rec[s].span = d.get_forward_span(base, rec[s].descriptor[kSegByteOffset], rec[s + 1].descriptor[kSegByteOffset]);
      }
      if (s >= 1 && s < n && rec[s].supplemental.spill().capacity() < kSegSpillReserveWords)
        rec[s].supplemental.spill().reserve(kSegSpillReserveWords);
    }
  } catch (std::runtime_error const& e) {
    SLOG_ERROR("segment spans: %s", e.what());
    return fail_run(100);
  }
  Crate::chunkhdr* last = crate->current_chunk();
  // Start and end are widened outward to 32-byte boundaries, down for the chunk header and up for
  // the last area; the preload trimming reads both.
  d.seg_crate_chunk_start =
      last != nullptr ? reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(last) & ~uintptr_t{31}) : nullptr;
  d.seg_crate_areas_end = reinterpret_cast<char*>(
      (reinterpret_cast<uintptr_t>(rec[n - 1].fixup.placement_start) + rec[n - 1].descriptor[kSegCrateBytes] + 31) &
      ~uintptr_t{31});
  // Sized from the end marker's totals before any worker runs, because the jobs index these tables
  // and must not grow them.
  d.resize_object_tables(rec[n]);
  // Exec lists sized for the compile jobs, which write their own ranges.
  GraphData::RunLists& rl = *g.run_lists;
  for (unsigned l = 0; l < 4; ++l) {
    rl[l].exec_list.assign(rec[n].descriptor[kSegExecStart + l], {});
    rl.shared_gate_runs[l].clear();
  }

  Deserz const& self = d;
  // Every worker gets its own copy of the reader's Deserz part, so that read positions are not
  // shared; owner leads back to the common deserializer.
  d.worker_cursors.resize(threads, self);
  for (Deserz& w : d.worker_cursors) w.owner = &d;
  d.worker_count = threads;

  if (c < 0) {
    SLOG_WARN("Running concurrent deserialization in debug mode with %d threads", static_cast<int>(threads));
    const int r = deserialize_segments_inline(d, threads);
    return r == 0 ? 0 : fail_run(r);
  }
  int status;
  {
    // The pool lives in this block so that its destructor joins the workers before the preloads
    // are trimmed, which reads what the read jobs recorded. The job state is a local too, hence
    // the pointer to it is cleared here.
    DeserWorkerPool pool(threads);
    DeserJobState state(n, &pool, threads, &d);
    d.seg_job_state = &state;
    status = state.run(pool, d);
    d.seg_job_state = nullptr;
  }
  if (status != 0) return fail_run(status);
  truncate_segment_preloads(d);
  d.skip_to_after_span(rec[n - 1].span);
  return 0;
}

// ---- preload trimming ----

void truncate_preload(Deserializer& d, ChunkPreloadOp* op, uint32_t a, uint32_t b, unsigned s) {
  if (op == nullptr || b < a || a == 0 || b == 0 || s >= d.seg_count) return;
  runlist_auxdata_seg_desc const& rec = d.seg_records[s];
  // x is where the segment's contents really end and y is where the next area begins; the space
  // between them was reserved but not used. The sum is made in 64 bits so that it cannot wrap.
  const uint64_t x = uint64_t{addr32(rec.fixup.placement_start)} + rec.crate_bytes_used;
  const uint64_t y = addr32(d.seg_records[s + 1].fixup.placement_start);
  uint64_t from = a, bytes = uint64_t{b} - a;
  // The range crosses into the next area. With x and a at 1000, y at 3000 and b at 3500, the 500
  // bytes beyond y are fewer than the 2000 unused ones, so the op covers just those 500, one line.
  // With b at 6000 it keeps all 5000 bytes, ten lines.
  if (a < y && y < b) {
    const uint64_t garbage = x < y ? y - x : 0;
    const uint64_t beyond = b - y;
    if (beyond < garbage) {
      SLOG_INFO("Seg %u: truncate preload, garbage=%zu > prefetch=%zu, saved=%zu bytes", s,
                static_cast<size_t>(garbage), static_cast<size_t>(beyond), static_cast<size_t>(garbage));
      from = y;
      bytes = beyond;
    }
  } else if (a < y && x < y && x < b) {
    SLOG_INFO("Seg %u: truncate to actual_end, saved=%zu bytes", s, static_cast<size_t>(b - x));
    bytes = x > a ? x - a : 0;
  }
  const uint64_t lines = (bytes + 511) / 512;
  // With nothing left to preload, the op keeps the range it already had.
  if (lines == 0) return;
  op->range = {static_cast<uint32_t>(from), static_cast<uint32_t>(lines)};
}

void truncate_segment_preloads(Deserializer& d) {
  if (d.seg_count == 0 || d.seg_records == nullptr) return;
  // Walks backwards, because an op's range ends where a later segment says. The last op reaches to
  // the end of the areas. After an op has used the carry, a segment without an op can supply a new
  // one through its preload_end, and the next earlier op ends there; with no carry, an op falls
  // back on its own segment's preload_end.
  uint32_t carry = addr32(d.seg_crate_areas_end);
  for (unsigned s = d.seg_count; s-- > 0;) {
    runlist_auxdata_seg_desc& rec = d.seg_records[s];
    if (rec.pending_preload != nullptr) {
      truncate_preload(d, static_cast<ChunkPreloadOp*>(rec.pending_preload), rec.preload_start,
                       carry != 0 ? carry : rec.preload_end, s);
      carry = 0;
    } else if (rec.preload_end != 0) {
      carry = rec.preload_end;
    }
  }
  // What remains in front of the first op becomes the graph's initial preload, from the chunk
  // start in 512-byte lines rounded up.
  const uint32_t e = d.seg_records[0].preload_end != 0 ? d.seg_records[0].preload_end : carry;
  const uint32_t c = addr32(d.seg_crate_chunk_start);
  if (e != 0 && c != 0 && c < e && d.graph != nullptr) d.graph->initial_preload = {c, (e - c + 511) / 512};
}

}  // namespace trisk
