#pragma once
// The environment's worker threads: per VXU a bundle of Sarn, Tolm and Dreb
// threads that take work messages from one pipe.
#include <cstdint>
#include <memory>
#include <vector>

#include "nn_futex.h"

// What a worker runs: fn(arg0, arg1, value, fn). For work dispatched to a group
// of n workers, value = (worker index << 16) | (n & 0x3FFF).
using nn_worker_fn = uint8_t (*)(void* arg0, void* arg1, uint32_t value, void* fn);

// The unit of every work pipe. With bit 0 of tag set, tag >> 1 is the value
// passed to fn; otherwise tag is the address of a WorkCompletion, or 0, and the
// value is 1. A message with fn null ends the worker that takes it.
struct WorkMessage {
  void* arg0;
  nn_worker_fn fn;
  void* arg1;
  uintptr_t tag;
};
static_assert(sizeof(WorkMessage) == 16);

// Written by the worker when fn returns: result first, then busy = 0.
struct WorkCompletion {
  uint32_t busy;
  uint32_t result;
};

// One thread's record; its address is the thread's argument.
struct WorkerThreadRecord {
  static constexpr uint32_t kDefaultStackBytes = 73728;

  nn_pipe* pipe = nullptr;  // null once a start failed
  int32_t vxu = 0;
  unsigned int tid = 0;
  std::unique_ptr<uint8_t[]> stack_owned;  // when the record had to allocate its stack
  uint8_t* stack = nullptr;
  uint32_t stack_size = kDefaultStackBytes;
  uint16_t priority = 0;  // 0: the creator's priority + 1
};

// Starts `body` on a thread named `name` for the record. A record without stack
// memory allocates its own. false (logged, pipe cleared) when the thread could
// not be started.
bool create_worker_thread(WorkerThreadRecord& r, void (*body)(void*), const char* name);

// Takes messages from the record's pipe and runs them until a stop message.
void worker_loop(void* record);

enum WorkerKind : unsigned { kWorkerSarn = 0, kWorkerTolm = 1, kWorkerDreb = 2, kWorkerKinds = 3 };

// The process-wide maxima of each kind (the device's unit counts).
uint32_t max_worker_threads(WorkerKind kind);

// One VXU's bundle of workers.
class VxuEnv {
 public:
  static constexpr uint32_t kPipeSlots = 128;

  // Starts the workers (all maxima) unless launch_threads is clear. `priority`
  // 96 to 253 gives the threads priority + 1; 0 the creator's priority + 1.
  // A thread that cannot be started sets index to -1 (the others are stopped).
  VxuEnv(int index, unsigned priority, bool launch_threads);
  // Stops and joins every worker.
  ~VxuEnv();
  VxuEnv(const VxuEnv&) = delete;
  VxuEnv& operator=(const VxuEnv&) = delete;

  // n messages of (env, fn, arg) with the group values of workers 0..n-1, sent
  // in one batch; n < 0 takes the count of `kind`. The number sent (0 when n is
  // 0 or no thread runs to take them).
  uint32_t dispatch(WorkerKind kind, void* env, nn_worker_fn fn, void* arg, int n);

  struct SyncSlot {
    uint32_t w[4];
  };

  std::vector<SyncSlot> sync_slots;
  uint8_t dispatched = 0;
  uint32_t word_a = 0;
  uint32_t word_b = 0;
  int32_t index;
  uint16_t priority = 0;
  uint32_t counts[kWorkerKinds];
  uint32_t threads_started = 0;
  uint32_t started[kWorkerKinds] = {};
  nn_pipe pipe{};
  std::unique_ptr<uint8_t[]> pipe_buffer;
  std::unique_ptr<WorkerThreadRecord[]> threads;
  uint32_t num_threads = 0;
  std::unique_ptr<uint8_t[]> stacks;
  std::vector<uint32_t> thread_ids;

 private:
  void stop_threads();
};

// Stack layout of a bundle: each stack of `size` bytes takes
// ((size + (2047 ^ m)) & ~2047) | m bytes, m = 768 when the Sarn and Dreb maxima
// add up to more than 4, else 512.
uint32_t worker_stack_bytes(uint32_t size, uint32_t sarn_max, uint32_t dreb_max);

// Makes an empty pipe of `slots` 16-byte items over `buffer` (slots x 16 bytes).
void init_work_pipe(nn_pipe& p, uint8_t* buffer, uint32_t slots);
