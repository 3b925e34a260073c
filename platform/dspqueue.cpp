/*
 * Carries packets both ways between a host handle and an imported handle inside one process,
 * through bounded in-memory queues. Creating a host handle registers a queue under a fresh id, and
 * importing that id starts a thread that calls back when requests arrive or errors are raised.
 * Both sides go through put and take, which differ per caller only in the direction and in the
 * test for a closed side. The registry's mutex guards the id, import and failure maps, and each
 * queue's mutex its packets. Where both are held, the registry's is taken first.
 */
#include "platform/dspqueue.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dspqueue_host.h"
#include "platform/test_dspqueue.h"

// Packets are stored and handed back as raw copies of this struct, so a layout change stops the
// build here.
static_assert(sizeof(dspqueue_buffer) == 24);
static_assert(offsetof(dspqueue_buffer, address) == 16);

namespace {

constexpr uint32_t kDefaultCapacity = 64;

// Owns copies of the buffer descriptors and the message, so the writer may reuse its arrays once
// put returns. The memory a descriptor refers to is not copied.
struct Packet {
  uint32_t flags;
  std::vector<dspqueue_buffer> buffers;
  std::vector<uint8_t> message;
};

struct Direction {
  std::deque<Packet> packets;
  // Counted in packets, not bytes. Read and changed under the queue's mutex.
  uint32_t capacity = kDefaultCapacity;
};

struct Import;

// One queue; both sides and the queue's thread meet under its mutex.
struct Queue {
  uint64_t id = 0;
  std::mutex mutex;
  std::condition_variable changed;
  Direction toDsp, toHost;
  bool hostGone = false;
  // A plain pointer, because Import already owns the Queue and a shared one would form a cycle.
  // Closing clears it under the mutex.
  Import* imported = nullptr;  // the live import, if any
};

struct Import {
  std::shared_ptr<Queue> queue;
  dspqueue_packet_callback packetCb = nullptr;
  dspqueue_error_callback errorCb = nullptr;
  void* context = nullptr;
  // Under the queue's mutex:
  bool closing = false;
  // Packets written since the last packet callback began. The thread only tests it for non-zero,
  // so several writes may share one callback.
  uint32_t signals = 0;
  std::deque<int> errors;
  std::thread thread;
  std::thread::id threadId;
};

struct Registry {
  std::mutex mutex;
  uint64_t nextId = 0x5100000000000001ull;
  std::map<uint64_t, std::shared_ptr<Queue>> queues;
  // Keyed by the address that serves as the handle, so a handle is looked up before it is ever
  // dereferenced.
  std::map<const Import*, std::shared_ptr<Import>> imports;
  // Call name to the status it returns and how many more times.
  std::map<std::string, std::pair<int, uint32_t>> failures;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: queue threads may outlive static destruction
  return *r;
}

// The status a pending injected failure gives `call`, or 0.
int injected(const char* call) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  auto it = r.failures.find(call);
  if (it == r.failures.end()) return 0;
  int status = it->second.first;
  // Each hit uses up one count: with {status, 2} two calls get the status, then the entry goes and
  // the third runs normally.
  if (--it->second.second == 0) r.failures.erase(it);
  return status;
}

// Returns a counted reference, so a close on another thread cannot free the import while a call
// still uses it. An unknown or closed handle gives null.
std::shared_ptr<Import> findImport(dspqueue_t handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  auto it = r.imports.find(reinterpret_cast<const Import*>(handle));
  return it == r.imports.end() ? nullptr : it->second;
}

// Takes its own reference to the import, which keeps the queue and its mutex alive even when a
// callback closes the handle and the thread is detached.
void threadBody(std::shared_ptr<Import> im) {
  Queue& q = *im->queue;
  std::unique_lock<std::mutex> lock(q.mutex);
  for (;;) {
    // The condition is shared with readers and writers of both directions, so many wakeups are not
    // for this thread; the predicate sorts them out.
    q.changed.wait(lock, [&] { return im->closing || im->signals > 0 || !im->errors.empty(); });
    // Tested before the errors and signals, so whatever is still pending at close is dropped
    // without a callback.
    if (im->closing) return;
    dspqueue_t self = reinterpret_cast<dspqueue_t>(im.get());
    if (!im->errors.empty()) {
      int status = im->errors.front();
      im->errors.pop_front();
      // Callbacks run unlocked because they may read, write or close through the handle, and each
      // of those takes this non-recursive mutex.
      lock.unlock();
      if (im->errorCb) im->errorCb(self, status, im->context);
      lock.lock();
      // Back to the top, as the callback may have closed the import. Errors go out one per
      // callback, ahead of any packet signal.
      continue;
    }
    // Cleared before the callback, not after: a packet written while it runs counts again and
    // brings another callback. Three packets written before this point give one callback, so the
    // callback has to read until the queue is empty.
    im->signals = 0;
    lock.unlock();
    if (im->packetCb) im->packetCb(self, 0, im->context);
    lock.lock();
  }
}

// Waits with the lock released and returns with it held. False means the time ran out with `ready`
// still false; a timeout of 0 tests it without sleeping.
bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint32_t timeout_us,
             const std::function<bool()>& ready) {
  if (timeout_us == DSPQUEUE_TIMEOUT_NONE) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_for(lock, std::chrono::microseconds(timeout_us), ready);
}

// Writes into `d`; `closed` tells whether the writing side may no longer write.
int put(Queue& q, Direction& d, const std::function<bool()>& closed, uint32_t flags, uint32_t num_buffers,
        const dspqueue_buffer* buffers, uint32_t length, const void* message, bool block, uint32_t timeout_us) {
  if (num_buffers > DSPQUEUE_MAX_BUFFERS || length > DSPQUEUE_MAX_MESSAGE || (num_buffers && !buffers) ||
      (length && !message))
    return static_cast<int>(DSPQUEUE_ERR_BAD_PARAMETER);
  // Copied before the lock is taken, so allocation does not hold up the other side.
  Packet p{flags, std::vector<dspqueue_buffer>(buffers, buffers + num_buffers),
           std::vector<uint8_t>(static_cast<const uint8_t*>(message), static_cast<const uint8_t*>(message) + length)};
  std::unique_lock<std::mutex> lock(q.mutex);
  // Closing counts as room so that a blocked writer wakes; the test after the wait then tells the
  // two apart.
  auto room = [&] { return closed() || d.packets.size() < d.capacity; };
  if (!block) {
    if (closed()) return DSPQUEUE_ERR_CLOSED;
    if (!room()) return DSPQUEUE_ERR_WOULD_BLOCK;
  } else if (!waitFor(lock, q.changed, timeout_us, room)) {
    return DSPQUEUE_ERR_TIMEOUT;
  }
  if (closed()) return DSPQUEUE_ERR_CLOSED;
  d.packets.push_back(std::move(p));
  // Only requests towards the DSP side signal the queue's thread. With no import yet the packet
  // just stays queued, and the import raises the signal itself.
  if (&d == &q.toDsp && q.imported) ++q.imported->signals;
  // Readers, writers and the queue's thread all wait on this one condition, so waking a single
  // waiter could pick one that cannot proceed.
  q.changed.notify_all();
  return 0;
}

// Removes the front packet of `d` only when it fits the caller's space. `closed` tells whether the
// reading side should stop waiting.
int take(Queue& q, Direction& d, const std::function<bool()>& closed, uint32_t* flags, uint32_t max_buffers,
         uint32_t* num_buffers, dspqueue_buffer* buffers, uint32_t max_length, uint32_t* length, void* message,
         bool block, uint32_t timeout_us) {
  if ((max_buffers && !buffers) || (max_length && !message)) return static_cast<int>(DSPQUEUE_ERR_BAD_PARAMETER);
  std::unique_lock<std::mutex> lock(q.mutex);
  auto ready = [&] { return closed() || !d.packets.empty(); };
  if (!block) {
    if (closed()) return DSPQUEUE_ERR_CLOSED;
    if (d.packets.empty()) return DSPQUEUE_ERR_WOULD_BLOCK;
  } else if (!waitFor(lock, q.changed, timeout_us, ready)) {
    return DSPQUEUE_ERR_TIMEOUT;
  }
  // After a blocking wait an empty queue can only mean closed. Packets still queued at that point
  // are handed out first, and CLOSED follows once they are gone.
  if (d.packets.empty()) return DSPQUEUE_ERR_CLOSED;
  Packet& p = d.packets.front();
  // The packet stays at the front and no output is written, so the caller can retry with more
  // space.
  if (p.buffers.size() > max_buffers || p.message.size() > max_length) return static_cast<int>(DSPQUEUE_ERR_TOO_BIG);
  if (flags) *flags = p.flags;
  if (num_buffers) *num_buffers = static_cast<uint32_t>(p.buffers.size());
  if (!p.buffers.empty()) std::memcpy(buffers, p.buffers.data(), p.buffers.size() * sizeof(dspqueue_buffer));
  if (length) *length = static_cast<uint32_t>(p.message.size());
  if (!p.message.empty()) std::memcpy(message, p.message.data(), p.message.size());
  d.packets.pop_front();
  q.changed.notify_all();
  return 0;
}

}  // namespace

// Holds a reference to the queue, which therefore lives until the host handle and the imports are
// all gone.
struct zp_dspq_host {
  std::shared_ptr<Queue> queue;
};

// The registry stays locked to the end, so a callback that starts early and uses its handle waits
// in the lookup until the import is registered.
extern "C" int dspqueue_import(uint64_t id, dspqueue_packet_callback packet_cb, dspqueue_error_callback error_cb,
                               void* context, dspqueue_t* queue) {
  if (int s = injected("dspqueue_import")) return s;
  if (!queue) return static_cast<int>(DSPQUEUE_ERR_BAD_PARAMETER);
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  auto it = r.queues.find(id);
  if (it == r.queues.end()) return static_cast<int>(DSPQUEUE_ERR_NOT_FOUND);
  auto im = std::make_shared<Import>();
  im->queue = it->second;
  im->packetCb = packet_cb;
  im->errorCb = error_cb;
  im->context = context;
  Queue& q = *im->queue;
  {
    std::lock_guard<std::mutex> qg(q.mutex);
    // One live import per queue; another can be made after the first is closed.
    if (q.imported) return static_cast<int>(DSPQUEUE_ERR_NOT_FOUND);
    q.imported = im.get();
    im->signals = q.toDsp.packets.empty() ? 0 : 1;  // requests written before the import
    // Started under the queue's mutex, which the thread takes first, so no callback can run before
    // threadId is set.
    im->thread = std::thread(threadBody, im);
    im->threadId = im->thread.get_id();
  }
  r.imports[im.get()] = im;
  *queue = reinterpret_cast<dspqueue_t>(im.get());
  return 0;
}

// Unregisters the handle first, so new calls on it fail as a bad parameter, while calls already
// waiting wake and see `closing`. From another thread it returns only after a running callback has
// finished.
extern "C" int dspqueue_close(dspqueue_t handle) {
  if (int s = injected("dspqueue_close")) return s;
  std::shared_ptr<Import> im;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.imports.find(reinterpret_cast<const Import*>(handle));
    if (it == r.imports.end()) return static_cast<int>(DSPQUEUE_ERR_BAD_PARAMETER);
    im = it->second;
    r.imports.erase(it);
  }
  Queue& q = *im->queue;
  bool self;
  {
    std::lock_guard<std::mutex> g(q.mutex);
    im->closing = true;
    q.imported = nullptr;
    self = im->threadId == std::this_thread::get_id();
    q.changed.notify_all();
  }
  // A thread cannot join itself. The join is made with no lock held, since a running callback may
  // need either mutex to finish.
  if (self)
    im->thread.detach();  // the callback returns into a loop that now ends
  else
    im->thread.join();
  return 0;
}

extern "C" int dspqueue_write(dspqueue_t handle, uint32_t flags, uint32_t num_buffers, const dspqueue_buffer* buffers,
                              uint32_t message_length, const uint8_t* message, uint32_t timeout_us) {
  if (int s = injected("dspqueue_write")) return s;
  auto im = findImport(handle);
  if (!im) return static_cast<int>(DSPQUEUE_ERR_BAD_PARAMETER);
  Queue& q = *im->queue;
  // The handle's side counts as closed when its own import closes or the host is destroyed.
  return put(q, q.toHost, [&] { return im->closing || q.hostGone; }, flags, num_buffers, buffers, message_length,
             message, true, timeout_us);
}

extern "C" int dspqueue_write_noblock(dspqueue_t handle, uint32_t flags, uint32_t num_buffers,
                                      const dspqueue_buffer* buffers, uint32_t message_length,
                                      const uint8_t* message) {
  if (int s = injected("dspqueue_write_noblock")) return s;
  auto im = findImport(handle);
  if (!im) return static_cast<int>(DSPQUEUE_ERR_BAD_PARAMETER);
  Queue& q = *im->queue;
  return put(q, q.toHost, [&] { return im->closing || q.hostGone; }, flags, num_buffers, buffers, message_length,
             message, false, 0);
}

extern "C" int dspqueue_read(dspqueue_t handle, uint32_t* flags, uint32_t max_buffers, uint32_t* num_buffers,
                             dspqueue_buffer* buffers, uint32_t max_message_length, uint32_t* message_length,
                             uint8_t* message, uint32_t timeout_us) {
  if (int s = injected("dspqueue_read")) return s;
  auto im = findImport(handle);
  if (!im) return static_cast<int>(DSPQUEUE_ERR_BAD_PARAMETER);
  Queue& q = *im->queue;
  return take(q, q.toDsp, [&] { return im->closing || q.hostGone; }, flags, max_buffers, num_buffers, buffers,
              max_message_length, message_length, message, true, timeout_us);
}

extern "C" int dspqueue_read_noblock(dspqueue_t handle, uint32_t* flags, uint32_t max_buffers, uint32_t* num_buffers,
                                     dspqueue_buffer* buffers, uint32_t max_message_length, uint32_t* message_length,
                                     uint8_t* message) {
  if (int s = injected("dspqueue_read_noblock")) return s;
  auto im = findImport(handle);
  if (!im) return static_cast<int>(DSPQUEUE_ERR_BAD_PARAMETER);
  Queue& q = *im->queue;
  return take(q, q.toDsp, [&] { return im->closing || q.hostGone; }, flags, max_buffers, num_buffers, buffers,
              max_message_length, message_length, message, false, 0);
}

// A capacity of 0 selects the default for both directions. Ids count upwards and are not reused,
// so the id of a destroyed queue is simply not found.
extern "C" int zp_dspq_host_create(uint32_t capacity, uint64_t* id, zp_dspq_host** out) {
  if (int s = injected("zp_dspq_host_create")) return s;
  if (!id || !out) return static_cast<int>(DSPQUEUE_ERR_BAD_PARAMETER);
  auto q = std::make_shared<Queue>();
  q->toDsp.capacity = q->toHost.capacity = capacity ? capacity : kDefaultCapacity;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  q->id = r.nextId++;
  r.queues[q->id] = q;
  *id = q->id;
  *out = new zp_dspq_host{q};
  return 0;
}

// Does not need an import: with the default capacity 64 packets queue up and the 65th write waits
// for room or its timeout.
extern "C" int zp_dspq_host_write(zp_dspq_host* h, uint32_t flags, uint32_t num_buffers,
                                  const dspqueue_buffer* buffers, uint32_t message_length, const void* message,
                                  uint32_t timeout_us) {
  if (int s = injected("zp_dspq_host_write")) return s;
  if (!h) return static_cast<int>(DSPQUEUE_ERR_BAD_PARAMETER);
  Queue& q = *h->queue;
  return put(q, q.toDsp, [&] { return q.hostGone; }, flags, num_buffers, buffers, message_length, message, true,
             timeout_us);
}

// Only destroying the host handle closes this side. Once the import is closed, packets it wrote
// remain readable, and a read on an empty queue waits for its timeout.
extern "C" int zp_dspq_host_read(zp_dspq_host* h, uint32_t* flags, uint32_t max_buffers, uint32_t* num_buffers,
                                 dspqueue_buffer* buffers, uint32_t max_message_length, uint32_t* message_length,
                                 void* message, uint32_t timeout_us) {
  if (int s = injected("zp_dspq_host_read")) return s;
  if (!h) return static_cast<int>(DSPQUEUE_ERR_BAD_PARAMETER);
  Queue& q = *h->queue;
  return take(q, q.toHost, [&] { return q.hostGone; }, flags, max_buffers, num_buffers, buffers, max_message_length,
              message_length, message, true, timeout_us);
}

// No other host call may be using `h`, since those calls borrow the queue through it without a
// reference of their own. Blocked calls on the imported side wake up.
extern "C" int zp_dspq_host_destroy(zp_dspq_host* h) {
  if (!h) return static_cast<int>(DSPQUEUE_ERR_BAD_PARAMETER);
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    // Removed before hostGone is set, so no new import can find a queue whose host is going.
    r.queues.erase(h->queue->id);
  }
  {
    std::lock_guard<std::mutex> g(h->queue->mutex);
    h->queue->hostGone = true;
    h->queue->changed.notify_all();
  }
  // Comes after the lock's scope, because this may drop the last reference and destroy the queue
  // with its mutex.
  delete h;
  return 0;
}

// Makes the next `count` calls of that name return `status`. It replaces an earlier setting for
// the name, and a count of 0 cancels it.
extern "C" void zp_test_dspqueue_fail(const char* call, int status, uint32_t count) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  if (count == 0)
    r.failures.erase(call);
  else
    r.failures[call] = {status, count};
}

// Forgets the injected failures only; queues and imports stay as they are.
extern "C" void zp_test_dspqueue_reset(void) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  r.failures.clear();
}

// Queued packets are kept when the limit drops: with 5 queued and a limit of 2, writes wait until
// four have been read. A limit of 0 leaves no room at all, unlike at creation.
extern "C" int zp_test_dspqueue_set_capacity(uint64_t id, int to_dsp, uint32_t packets) {
  std::shared_ptr<Queue> q;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.queues.find(id);
    if (it == r.queues.end()) return -1;
    q = it->second;
  }
  std::lock_guard<std::mutex> g(q->mutex);
  (to_dsp ? q->toDsp : q->toHost).capacity = packets;
  // Writers blocked on a full queue must test the new limit.
  q->changed.notify_all();
  return 0;
}

extern "C" uint32_t zp_test_dspqueue_imported(void) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  return static_cast<uint32_t>(r.imports.size());
}

// Needs no queue mutex, as the id is set before the queue is registered and does not change after.
extern "C" int zp_test_dspqueue_is_imported(uint64_t id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  for (auto& [key, im] : r.imports)
    if (im->queue->id == id) return 1;
  return 0;
}

// Returns once the error is queued, possibly before the callback has run, and gives -1 when the
// queue has no live import.
extern "C" int zp_test_dspqueue_raise_error(uint64_t id, int status) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  for (auto& [key, im] : r.imports) {
    if (im->queue->id != id) continue;
    std::lock_guard<std::mutex> qg(im->queue->mutex);
    im->errors.push_back(status);
    im->queue->changed.notify_all();
    return 0;
  }
  return -1;
}
