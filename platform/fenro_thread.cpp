#include "platform/fenro_thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/test_thread.h"

// Host threads stand in for RTOS threads. Two limits of the stand-in: the
// caller's stack memory is recorded but not used (host code needs more stack
// than the device's 8 KiB stacks, above all under the sanitizers), and
// priorities are recorded per thread without changing host scheduling.

static_assert(sizeof(fenro_thread_attr) == 36, "the RTOS attribute record is 36 bytes");
static_assert(offsetof(fenro_thread_attr, stack_addr) == 16);

namespace {

constexpr uint32_t kMinHostStack = 512 * 1024;
constexpr unsigned kMaxPriority = 255;

struct Thread {
  unsigned id = 0;
  bool created_here = false;  // only these can be joined
  bool joining = false;
  pthread_t handle{};
  fenro_thread_entry entry = nullptr;
  void* arg = nullptr;
  int status = 0;
  // Atomic so that a thread reads and sets its own without the registry lock.
  std::atomic<unsigned> priority{FENRO_THREAD_DEFAULT_PRIORITY};
  char name[16] = {};
};

struct Registry {
  std::mutex mutex;
  std::map<unsigned, Thread*> threads;
  unsigned next_id = 1;
  // test control
  fenro_thread_attr last_attr{};
  unsigned create_calls = 0;
  int fail_next = 0;
  unsigned fail_after = 0;  // successful calls still to pass before fail_next applies

  unsigned add(Thread* t) {  // under mutex
    if (next_id == 0) next_id = 1;
    while (threads.count(next_id)) ++next_id;
    t->id = next_id++;
    threads[t->id] = t;
    return t->id;
  }
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may outlive exit
  return *r;
}

thread_local Thread* t_self = nullptr;
void t_self_clear() { t_self = nullptr; }

// Threads not made by fenro_thread_create get a record on first use, removed
// when the thread ends.
struct ForeignThread {
  Thread* t = nullptr;
  ~ForeignThread() {
    if (!t) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    r.threads.erase(t->id);
    delete t;
    t_self_clear();
  }
};
thread_local ForeignThread t_foreign;

Thread* self() {
  if (t_self) return t_self;
  auto* t = new Thread;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    r.add(t);
  }
  t_foreign.t = t;
  t_self = t;
  return t;
}

void* thread_start(void* p) {
  auto* t = static_cast<Thread*>(p);
  t_self = t;
  if (t->name[0]) pthread_setname_np(pthread_self(), t->name);
  t->entry(t->arg);
  return nullptr;
}

Thread* find(unsigned id) {  // under mutex
  auto it = registry().threads.find(id);
  return it == registry().threads.end() ? nullptr : it->second;
}

}  // namespace

extern "C" void fenro_thread_attr_init(fenro_thread_attr* attr) {
  std::memset(attr, 0, sizeof *attr);
  attr->priority = FENRO_THREAD_DEFAULT_PRIORITY;
}

extern "C" int fenro_thread_create(unsigned int* id, const fenro_thread_attr* attr, fenro_thread_entry entry,
                                   void* arg) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> g(r.mutex);
    ++r.create_calls;
    if (attr) r.last_attr = *attr;
    if (r.fail_next && r.fail_after > 0) {
      --r.fail_after;
    } else if (r.fail_next) {
      int res = r.fail_next;
      r.fail_next = 0;
      return res;
    }
  }
  if (!id || !attr || !entry || attr->priority > kMaxPriority) return -1;

  auto* t = new Thread;
  t->created_here = true;
  t->entry = entry;
  t->arg = arg;
  t->priority = attr->priority;
  std::memcpy(t->name, attr->name, sizeof t->name - 1);

  pthread_attr_t pa;
  pthread_attr_init(&pa);
  long page = sysconf(_SC_PAGESIZE);
  size_t stack = std::max<size_t>(attr->stack_size, kMinHostStack);
  stack = (stack + page - 1) / page * page;
  pthread_attr_setstacksize(&pa, stack);

  std::lock_guard<std::mutex> g(r.mutex);
  *id = r.add(t);  // before the thread runs, so it may read its own identifier
  int rc = pthread_create(&t->handle, &pa, thread_start, t);
  pthread_attr_destroy(&pa);
  if (rc != 0) {
    r.threads.erase(t->id);
    delete t;
    *id = 0;
    return rc;
  }
  return 0;
}

extern "C" void fenro_thread_exit(int status) {
  if (t_self && t_self->created_here) t_self->status = status;
  pthread_exit(nullptr);
}

extern "C" int fenro_thread_join(unsigned int id, int* status) {
  Registry& r = registry();
  Thread* t;
  {
    std::lock_guard<std::mutex> g(r.mutex);
    t = find(id);
    if (!t || !t->created_here || t->joining || t == t_self) return FENRO_THREAD_NO_SUCH_THREAD;
    t->joining = true;
  }
  pthread_join(t->handle, nullptr);
  if (status) *status = t->status;
  std::lock_guard<std::mutex> g(r.mutex);
  r.threads.erase(id);
  delete t;
  return 0;
}

extern "C" unsigned int fenro_thread_get_id(void) { return self()->id; }

extern "C" void fenro_thread_yield(void) { sched_yield(); }

extern "C" int fenro_thread_get_priority(unsigned int id) {
  // The caller may be asking about itself for the first time. Its own record
  // lives as long as it does, so it is read without the registry lock.
  if (Thread* me = self(); me->id == id) return static_cast<int>(me->priority.load(std::memory_order_relaxed));
  std::lock_guard<std::mutex> g(registry().mutex);
  Thread* t = find(id);
  return t ? static_cast<int>(t->priority) : -1;
}

extern "C" int fenro_thread_set_priority(unsigned int id, unsigned int priority) {
  Thread* me = self();
  if (priority > kMaxPriority) return -1;
  if (me->id == id) {  // a run sets its own thread's on every execution
    me->priority.store(priority, std::memory_order_relaxed);
    return 0;
  }
  std::lock_guard<std::mutex> g(registry().mutex);
  Thread* t = find(id);
  if (!t) return -1;
  t->priority = priority;
  return 0;
}

namespace zp_platform {

fenro_thread_attr thread_last_attr() {
  std::lock_guard<std::mutex> g(registry().mutex);
  return registry().last_attr;
}

unsigned thread_create_calls() {
  std::lock_guard<std::mutex> g(registry().mutex);
  return registry().create_calls;
}

void thread_fail_next_create(int result) { thread_fail_create_after(0, result); }

void thread_fail_create_after(unsigned n, int result) {
  std::lock_guard<std::mutex> g(registry().mutex);
  registry().fail_next = result;
  registry().fail_after = n;
}

}  // namespace zp_platform
