/*
 * Starts, feeds and stops the worker threads of one VXU, which all take 16-byte messages from a
 * single pipe. The constructor builds the pipe and one block of stacks before it starts any
 * thread, since a worker reads its record and pipe at once. dispatch packs a worker index and
 * group size into each message's tag, and worker_loop unpacks them for the function it calls.
 * Shutdown sends one null-function message per started thread and joins them before the pipe and
 * stacks are freed.
 */
#include "engine/os/workers.h"

#include <cstdio>
#include <cstring>

#include "os_api.h"
#include "zeltodsp_log.h"

namespace {

constexpr const char* kFile = "ormand_nn_env";
// Indexed by WorkerKind, so the order must follow the enum.
constexpr const char* kPrefix[kWorkerKinds] = {"thr_sarn_", "thr_tolm_", "thr_dreb_"};
// Rounding the block up to 32 bytes skips at most 24 when the allocation is 8-byte aligned.
constexpr uint32_t kStackBlockSlack = 24;

}  // namespace

void init_work_pipe(nn_pipe& p, uint8_t* buffer, uint32_t slots) {
  std::memset(buffer, 0, static_cast<size_t>(slots) * sizeof(WorkMessage));
  p = nn_pipe{};
  p.space = slots;
  p.buffer = buffer;
  p.capacity = static_cast<int32_t>(slots);
}

// Gives the smallest size not below the request that leaves m modulo 2048. For 73728 and m = 512:
// 73728 + 1535 rounds down to 73728, and the result is 74240. Both values of m are multiples of
// 32, so stacks laid end to end keep the first one's alignment.
uint32_t worker_stack_bytes(uint32_t size, uint32_t sarn_max, uint32_t dreb_max) {
  const uint32_t m = sarn_max + dreb_max > 4 ? 768 : 512;
  return ((size + (2047 ^ m)) & ~2047u) | m;
}

// The thread keeps the record's address, so the record must not move or go away while the thread
// runs.
bool create_worker_thread(WorkerThreadRecord& r, void (*body)(void*), const char* name) {
  if (!r.stack) {
    const uint32_t bytes = (r.stack_size & ~7u) + 8;
    r.stack_owned.reset(new uint8_t[bytes]());
    r.stack = r.stack_owned.get();
  }
  uint16_t prio = r.priority;
  if (prio == 0) {
    int32_t mine = 0;
    nn_os_get_current_thread_priority(&mine);
    // A creator at 100 gives 101; above 253 the priority is passed on unchanged.
    prio = static_cast<uint16_t>(mine > 253 ? mine : mine + 1);
  }
  fenro_thread_attr attr;
  fenro_thread_attr_init(&attr);
  attr.stack_addr = r.stack;
  attr.stack_size = r.stack_size;
  attr.priority = prio;
  const int rc = nn_os_thread_create(&r.tid, &attr, body, &r, name);
  if (rc != 0) {
    ZLOG_ERROR(kFile, "%s:171::ERROR:Error creating thread: %d\n", rc);
    r.pipe = nullptr;
    // A zero tid tells stop_threads that there is nothing to join.
    r.tid = 0;
    return false;
  }
  return true;
}

void worker_loop(void* record) {
  nn_pipe* pipe = static_cast<WorkerThreadRecord*>(record)->pipe;
  WorkMessage m;
  for (;;) {
    nn_pipe_recv_fastpath(pipe, &m);
    if (!m.fn) break;
    uint32_t value = 1;
    WorkCompletion* done = nullptr;
    // A WorkCompletion is at least 4-byte aligned, so its address never has bit 0 set and cannot
    // be mistaken for a value.
    if (m.tag & 1)
      value = static_cast<uint32_t>(m.tag >> 1);
    else
      done = reinterpret_cast<WorkCompletion*>(m.tag);
    const uint8_t result = m.fn(m.arg0, m.arg1, value, reinterpret_cast<void*>(m.fn));
    if (done) {
      done->result = result;
      // The release order makes the result visible to a waiter that reads busy as 0 with acquire
      // order. The waiter may then reuse the completion, so it is not touched afterwards.
      __atomic_store_n(&done->busy, 0u, __ATOMIC_RELEASE);
    }
  }
}

VxuEnv::VxuEnv(int idx, unsigned prio, bool launch_threads) : index(idx) {
  for (unsigned k = 0; k < kWorkerKinds; ++k) counts[k] = max_worker_threads(static_cast<WorkerKind>(k));
  pipe_buffer.reset(new uint8_t[kPipeSlots * sizeof(WorkMessage)]);
  init_work_pipe(pipe, pipe_buffer.get(), kPipeSlots);
  if (!launch_threads) {
    ZLOG_INFO(kFile, "%s:379:Not launching threads.\n");
    return;
  }
  if (prio != 0) {
    // A priority of 100 becomes 101. One outside the range leaves the field at 0, which
    // create_worker_thread resolves from the creator.
    if (prio >= 96 && prio <= 253)
      priority = static_cast<uint16_t>(prio + 1);
    else
      ZLOG_WARN(kFile, "%s:550:WARNING:Specified priority %x is outside the acceptable range. Switching to default priority\n",
                prio);
  }

  num_threads = counts[kWorkerSarn] + counts[kWorkerTolm] + counts[kWorkerDreb];
  threads.reset(new WorkerThreadRecord[num_threads]);
  const uint32_t stack = worker_stack_bytes(WorkerThreadRecord::kDefaultStackBytes, max_worker_threads(kWorkerSarn),
                                            max_worker_threads(kWorkerDreb));
  stacks.reset(new uint8_t[static_cast<size_t>(stack) * num_threads + kStackBlockSlack]);
  const uintptr_t block = reinterpret_cast<uintptr_t>(stacks.get());
  uint8_t* next = stacks.get() + (((block + 31) & ~uintptr_t{31}) - block);
  for (uint32_t i = 0; i < num_threads; ++i) {
    WorkerThreadRecord& r = threads[i];
    r.pipe = &pipe;
    r.vxu = index;
    r.stack = next;
    r.stack_size = stack;
    r.priority = priority;
    next += stack;
  }
  thread_ids.reserve(num_threads);
  ZLOG_INFO(kFile, "%s:406:VXU %d: Num SARN threads: %d, Num TOLM threads: %d, Num DREB threads: %d\n", index,
            static_cast<int>(counts[kWorkerSarn]), static_cast<int>(counts[kWorkerTolm]),
            static_cast<int>(counts[kWorkerDreb]));

  uint32_t rec = 0;
  for (unsigned k = 0; k < kWorkerKinds; ++k) {
    // The kinds differ in thread name and count only; every worker runs the same loop on the same
    // pipe.
    for (uint32_t i = 0; i < counts[k]; ++i, ++rec) {
      char name[16];
      std::snprintf(name, sizeof name, "%s%u", kPrefix[k], static_cast<unsigned>(i));
      if (!create_worker_thread(threads[rec], worker_loop, name)) {
        ZLOG_ERROR(kFile, "%s:419::ERROR:Error creating thread bundle.\n");
        index = -1;
        // Only threads that did start are counted, so this ends and joins exactly those.
        stop_threads();
        return;
      }
      thread_ids.push_back(threads[rec].tid);
      ++threads_started;
      ++started[k];
    }
  }
  sync_slots.resize(threads_started);
}

VxuEnv::~VxuEnv() { stop_threads(); }

void VxuEnv::stop_threads() {
  // One stop message per thread started: each worker takes exactly one.
  if (threads_started != 0) {
    std::vector<WorkMessage> stop(threads_started, WorkMessage{nullptr, nullptr, nullptr, 0});
    nn_pipe_send_multi_fastpath(&pipe, stop.data(), threads_started);
  }
  for (uint32_t i = threads_started; i-- > 0;) {
    WorkerThreadRecord& r = threads[i];
    if (r.tid != 0) fenro_thread_join(r.tid, nullptr);
    r.tid = 0;
    r.stack_owned.reset();
  }
  // With the count at 0, a second call, such as the destructor's after a failed start, sends and
  // joins nothing.
  threads_started = 0;
  for (auto& s : started) s = 0;
  thread_ids.clear();
  sync_slots.clear();
}

// The kind supplies the count for a negative n and does not choose which threads take the
// messages.
uint32_t VxuEnv::dispatch(WorkerKind kind, void* env, nn_worker_fn fn, void* arg, int n) {
  const uint32_t count = n < 0 ? counts[kind] : static_cast<uint32_t>(n);
  if (count == 0 || threads_started == 0) return 0;
  constexpr uint32_t kInline = 32;
  WorkMessage inline_msgs[kInline];
  std::vector<WorkMessage> more;
  WorkMessage* msgs = inline_msgs;
  if (count > kInline) {
    more.resize(count);
    msgs = more.data();
  }
  // Bit 0 marks a value, the next 14 bits hold the count, and the index starts at bit 17. For
  // worker 2 of 4 the tag is 9 + 0x40000 = 0x40009, which the worker shifts to 0x20004.
  const uintptr_t group = ((2u * count) & 0x7FFEu) | 1u;
  for (uint32_t i = 0; i < count; ++i) msgs[i] = WorkMessage{env, fn, arg, group + uintptr_t{i} * 0x20000u};
  nn_pipe_send_multi_fastpath(&pipe, msgs, count);
  dispatched = 1;
  return count;
}
