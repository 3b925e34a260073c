// The init worker: deferred graph compiles on one background thread.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/os/graph_os_link.h"
#include "engine/os/ormand_env.h"
#include "os_api.h"
#include "platform/fenro_thread.h"
#include "zeltodsp_log.h"

namespace trisk {
namespace {

constexpr const char* kFile = "ormand_nn_env";
constexpr const char* kThreadName = "thr_init_worker";

// (graph, a, b, c): compile(graph, c, a, b); (0, semaphore): signal it; (0, 0): end.
struct InitMessage {
  Graph* graph;
  uintptr_t a;
  uint32_t b;
  uint32_t c;
};
static_assert(sizeof(InitMessage) == 16);

class OSInitWorkerThreadImpl final : public OSInitWorkerThread {
 public:
  static constexpr uint32_t kPipeSlots = 2048;
  static constexpr uint32_t kMessageEntries = 4096;

  OSInitWorkerThreadImpl() : buffer_(new uint8_t[kPipeSlots * sizeof(InitMessage)]) {
    init_work_pipe(pipe_, buffer_.get(), kPipeSlots);
    record_.pipe = &pipe_;
    record_.owner = this;
  }

  ~OSInitWorkerThreadImpl() override {
    if (record_.tid == 0) return;
    flush();
    send({nullptr, 0, 0, 0});
    fenro_thread_join(record_.tid, nullptr);
  }

  void start() {
    if (!create_worker_thread(record_, loop, kThreadName))
      throw std::runtime_error(std::string("Error initializing thread ") + kThreadName);
  }
  // Whether a later load may take it (its thread runs, it came for a load).
  bool reusable() const { return reusable_ && record_.tid != 0; }
  int32_t creator_priority() const { return creator_priority_; }
  void mark_reusable(int32_t creator_priority) {
    reusable_ = true;
    creator_priority_ = creator_priority;
  }
  // Its thread's priority set as a worker started by a thread of this one
  // would have it (create_worker_thread's rule); false when it cannot be.
  bool set_creator_priority(int32_t creator_priority) {
    const int32_t mine = creator_priority > 253 ? creator_priority : creator_priority + 1;
    if (mine < 0 || fenro_thread_set_priority(record_.tid, static_cast<unsigned>(mine)) != 0) return false;
    creator_priority_ = creator_priority;
    return true;
  }

  // A range that continues the one held for the same graph and list joins it;
  // the held range goes out once it has kMessageEntries entries, before any
  // other range and at sync. A message is several atomic updates of lines the
  // waiting worker polls, and a wake-up when it sleeps: one per report of a
  // hundred entries cost a load on two processors more than the compiles it
  // took off the loading thread. The compiles run in the order reported.
  // A range the worker has not started by the time the next one goes out (its
  // processor busy, or the one the caller runs on) is compiled by the caller,
  // while its entries are still in the cache; the worker then passes it by.
  void enqueue_compile(Graph* graph, int list, int a, int b) override {
    const auto first = static_cast<uintptr_t>(static_cast<uint32_t>(a));
    if (held_.graph != graph || held_.c != static_cast<uint32_t>(list) || held_.b != first) {
      flush();
      held_ = {graph, first, static_cast<uint32_t>(b), static_cast<uint32_t>(list)};
    } else {
      held_.b = static_cast<uint32_t>(b);
    }
    if (held_.b - static_cast<uint32_t>(held_.a) >= kMessageEntries) flush();
  }

  void sync() override {
    flush();
    compile_not_started();
    // The caller's own semaphore. Kept off the stack: a race checker would take
    // a later lock at the same stack address for this semaphore.
    auto done = std::make_unique<nn_sem>(0);
    send({nullptr, reinterpret_cast<uintptr_t>(done.get()), 0, 0});
    nn_sem_sub_fastpath(done.get(), 1);
  }

 private:
  void send(const InitMessage& m) { nn_pipe_send_multi_fastpath(&pipe_, &m, 1); }
  void flush() {
    if (held_.graph == nullptr) return;
    compile_not_started();
    send(held_);
    sent_[sent_count_++ % kKeptRanges] = held_;
    held_ = {nullptr, 0, 0, 0};
  }

  static void compile(const InitMessage& m) {
    graph_compile(*m.graph, static_cast<int>(m.c), static_cast<int>(m.a), static_cast<int>(m.b));
  }

  // The ranges sent that no thread has compiled yet, here, in order; not while
  // the worker compiles one (it is running: it takes the next soon), nor when
  // more are left than the caller keeps.
  void compile_not_started() {
    std::unique_lock<std::mutex> lock(compiling_, std::try_to_lock);
    if (!lock.owns_lock() || sent_count_ - done_ > kKeptRanges) return;
    for (; done_ != sent_count_; ++done_) compile(sent_[done_ % kKeptRanges]);
  }

  static void loop(void* record) {
    OSInitWorkerThreadImpl* const self = static_cast<Record*>(static_cast<WorkerThreadRecord*>(record))->owner;
    nn_pipe* pipe = self->record_.pipe;
    InitMessage m;
    // The compile messages received: the one just received is range `received`.
    uint32_t received = 0;
    for (;;) {
      nn_pipe_recv_fastpath(pipe, &m);
      if (m.graph) {
        std::lock_guard<std::mutex> lock(self->compiling_);
        // Else the caller compiled it already.
        if (received++ == self->done_) {
          compile(m);
          self->done_ = received;
        }
      } else if (m.a) {
        nn_sem_add_fastpath(reinterpret_cast<nn_sem*>(m.a), 1, 0, 0);
      } else {
        break;
      }
    }
  }

  std::unique_ptr<uint8_t[]> buffer_;
  bool reusable_ = false;
  int32_t creator_priority_ = 0;
  InitMessage held_{nullptr, 0, 0, 0};  // the range not sent yet (graph null: none)
  // Ranges are compiled under compiling_, each once, in the order sent: done_
  // of them so far. The caller's own: the count sent and the last ones.
  static constexpr uint32_t kKeptRanges = 8;
  std::mutex compiling_;
  uint32_t done_ = 0;
  uint32_t sent_count_ = 0;
  InitMessage sent_[kKeptRanges]{};
  nn_pipe pipe_{};
  struct Record : WorkerThreadRecord {
    OSInitWorkerThreadImpl* owner = nullptr;
  } record_;
};

// The same reports compiled at once on the loading thread.
class InlineInitWorker final : public OSInitWorkerThread {
 public:
  void enqueue_compile(Graph* graph, int list, int a, int b) override { graph_compile(*graph, list, a, b); }
  void sync() override {}
};

}  // namespace

OSInitWorkerThread* create_inline_init_worker() {
  if (max_worker_threads(kWorkerSarn) == 0) return nullptr;
  return new InlineInitWorker;
}

OSInitWorkerThread* create_init_worker_thread() {
  if (max_worker_threads(kWorkerSarn) == 0) return nullptr;
  auto* w = new OSInitWorkerThreadImpl;
  try {
    w->start();
  } catch (const std::exception&) {
    ZLOG_ERROR(kFile, "%s:1559::ERROR:OSInitWorkerThreadImpl init failed\n");
    delete w;
    throw;
  }
  return w;
}

namespace {

// The worker a finished load left, idle. Leaked on purpose: a graph may go
// after the library's statics.
struct KeptWorker {
  std::mutex m;
  OSInitWorkerThreadImpl* worker = nullptr;
};

KeptWorker& kept() {
  static auto* k = new KeptWorker;
  return *k;
}

int32_t current_priority() {
  int32_t p = 0;
  nn_os_get_current_thread_priority(&p);
  return p;
}

}  // namespace

OSInitWorkerThread* take_init_worker_thread() {
  if (max_worker_threads(kWorkerSarn) == 0) return nullptr;
  const int32_t prio = current_priority();
  KeptWorker& k = kept();
  OSInitWorkerThreadImpl* idle = nullptr;
  {
    std::lock_guard<std::mutex> l(k.m);
    idle = k.worker;
    k.worker = nullptr;
  }
  // A run leaves its thread at the graph's priority: the idle worker then
  // takes the one a new worker would have (it waits for a message meanwhile).
  if (idle != nullptr && (idle->creator_priority() == prio || idle->set_creator_priority(prio))) return idle;
  delete idle;
  OSInitWorkerThread* w = create_init_worker_thread();
  if (w != nullptr) static_cast<OSInitWorkerThreadImpl*>(w)->mark_reusable(prio);
  return w;
}

void finish_init_worker(OSInitWorkerThread* w) noexcept {
  auto* impl = dynamic_cast<OSInitWorkerThreadImpl*>(w);
  if (impl == nullptr || !impl->reusable()) {
    delete w;
    return;
  }
  try {
    // What its destructor would wait for: every compile queued has run.
    impl->sync();
    KeptWorker& k = kept();
    std::lock_guard<std::mutex> l(k.m);
    if (k.worker == nullptr) {
      k.worker = impl;
      return;
    }
  } catch (...) {
    // No room for the caller's semaphore, or a mutex that cannot be locked.
  }
  delete impl;
}

void release_kept_init_worker() noexcept {
  OSInitWorkerThreadImpl* w = nullptr;
  try {
    KeptWorker& k = kept();
    std::lock_guard<std::mutex> l(k.m);
    w = k.worker;
    k.worker = nullptr;
  } catch (...) {
    return;
  }
  delete w;
}

}  // namespace trisk
