#include <algorithm>
#include <cstring>

#include "engine/os/sync_atomic.h"
#include "nn_futex.h"
#include "platform/fenro_thread.h"

// Two deliberate differences from a plain load-locked/store-conditional pipe,
// both needed where the machine only has compare-and-swap:
//
// - Receivers claim a slot and copy it out while holding recv_lock (only among
//   receivers, for a few instructions). Copying first and claiming by a
//   compare-and-swap of the (items, read index) pair is an ABA race: the pair
//   can return to the same value after the slot was received and refilled (on a
//   1-slot ring the read index is always 0), delivering a stale item twice. And
//   claiming before copying without the lock lets receivers return space out of
//   slot order, so a sender could refill a claimed slot before it is copied.
//
// - A sender on the slow path holds the writer lock while it takes a chunk's
//   space. Taking space first lets several senders each hold part of a chunk;
//   once their parts add up to the ring they all wait for ever.

using namespace nn_sync;

namespace {

constexpr int kSpinAttempts = 128;
// A receiver that has spun this many attempts lets a ready thread of its
// processor run (then again after as many more): a sender that shares the
// processor gets to send instead of waiting for the spin to end. A sender on
// another processor answers within the first ones.
constexpr int kYieldEvery = 16;
constexpr size_t kItemBytes = 16;

uint64_t* items_pair(nn_pipe* p) { return reinterpret_cast<uint64_t*>(&p->items); }
uint64_t* space_pair(nn_pipe* p) { return reinterpret_cast<uint64_t*>(&p->space); }

// Expected values of the pair updates, read as two words: a mixed pair only
// makes the compare-and-swap fail and retry with the pair it found.
uint64_t nn_pipe_read_items_pair(nn_pipe* p) {
  return pair(nn_word_load(&p->items), nn_word_load(&p->read_idx));
}
uint64_t nn_pipe_read_space_pair(nn_pipe* p) {
  return pair(nn_word_load(&p->space), nn_word_load(&p->writer_lock));
}

char* slot(nn_pipe* p, uint32_t i) { return static_cast<char*>(p->buffer) + kItemBytes * i; }

uint32_t next_index(const nn_pipe* p, uint32_t i) { return i + 1 == static_cast<uint32_t>(p->capacity) ? 0 : i + 1; }

// Copies n items into the ring from the write index; the caller holds the
// writer lock and the space for them. (Kept out of line, like take_slot, so
// that a race checker tells the slot copies from the atomic word updates.)
__attribute__((noinline)) void fill(nn_pipe* p, const char* src, uint32_t n) {
  NN_HAPPENS_AFTER(&p->space);
  uint32_t w = p->write_idx;
  uint32_t cap = static_cast<uint32_t>(p->capacity);
  while (n > 0) {
    uint32_t run = std::min(n, cap - w);
    std::memcpy(slot(p, w), src, run * kItemBytes);
    src += run * kItemBytes;
    n -= run;
    w += run;
    if (w == cap) w = 0;
  }
  p->write_idx = w;
}

// The receive lock is held and one item is ours: copy it out, release.
__attribute__((noinline)) void take_slot(nn_pipe* p, uint32_t r, void* item) {
  NN_HAPPENS_AFTER(&p->items);
  std::memcpy(item, slot(p, r), kItemBytes);
  nn_mutex_unlock_fastpath(&p->recv_lock);
  nn_sem_add_fastpath(&p->space, 1, 0, 0);
}

}  // namespace

extern "C" void nn_pipe_recv_fastpath(nn_pipe* p, void* item) {
  for (int attempt = 0; attempt < kSpinAttempts; ++attempt) {
    if ((nn_word_load(&p->items) & 0xFFFF) == 0 || nn_mutex_trylock_fastpath(&p->recv_lock) != 0) {
      if (attempt % kYieldEvery == kYieldEvery - 1) {
        fenro_thread_yield();
      } else {
        nn_os_cpu_powernap();
      }
      continue;
    }
    // With the receive lock held only we move the read index, and the slot at
    // it stays filled while the count says so.
    uint64_t pr = nn_pipe_read_items_pair(p);
    while (lo(pr) & 0xFFFF) {
      uint32_t r = hi(pr);
      if (nn_word_cas(items_pair(p), pr, pair(lo(pr) - 1, next_index(p, r)))) {
        take_slot(p, r, item);
        return;
      }
    }
    nn_mutex_unlock_fastpath(&p->recv_lock);  // slow receivers reserved what there was
    nn_os_cpu_powernap();
  }
  nn_pipe_recv_slowpath(p, item);
}

extern "C" void nn_pipe_recv_slowpath(nn_pipe* p, void* item) {
  nn_sem_sub_fastpath(&p->items, 1);
  nn_mutex_lock_fastpath(&p->recv_lock);
  uint32_t r = nn_word_load(&p->read_idx);
  nn_word_store(&p->read_idx, next_index(p, r));
  take_slot(p, r, item);
}

extern "C" void nn_pipe_send_multi_fastpath(nn_pipe* p, const void* items, uint32_t n) {
  if (n == 0) return;
  int attempt = 0;
  uint64_t pr = nn_pipe_read_space_pair(p);
  for (;;) {
    if ((lo(pr) & 0xFFFF) >= n && hi(pr) == 0) {
      // Space and the writer lock in one step.
      if (nn_word_cas(space_pair(p), pr, pair(lo(pr) - n, 1))) break;
      continue;
    }
    if (++attempt >= kSpinAttempts) {
      nn_pipe_send_multi_slowpath(p, items, n);
      return;
    }
    pause255();
    pr = nn_pipe_read_space_pair(p);
  }
  NN_HAPPENS_AFTER(&p->writer_lock);
  fill(p, static_cast<const char*>(items), n);
  // Release the writer lock, leaving space as it is by now.
  NN_HAPPENS_BEFORE(&p->writer_lock);
  pr = nn_pipe_read_space_pair(p);
  for (;;) {
    if (hi(pr) != 1) {
      nn_mutex_unlock_slowpath(&p->writer_lock);  // a sender sleeps on the lock
      break;
    }
    if (nn_word_cas(space_pair(p), pr, pair(lo(pr), 0))) break;
  }
  nn_sem_add_fastpath(&p->items, n, 0, 0);
}

extern "C" void nn_pipe_send_multi_slowpath(nn_pipe* p, const void* items, uint32_t n) {
  const char* src = static_cast<const char*>(items);
  // Half a ring at a time, so receivers drain one half while the other fills.
  const uint32_t half = (static_cast<uint32_t>(p->capacity) + 1) / 2;
  while (n > 0) {
    uint32_t chunk = std::min(n, half);
    nn_mutex_lock_fastpath(&p->writer_lock);
    nn_sem_sub_fastpath(&p->space, chunk);
    fill(p, src, chunk);
    nn_mutex_unlock_fastpath(&p->writer_lock);
    nn_sem_add_fastpath(&p->items, chunk, 0, 0);
    src += chunk * kItemBytes;
    n -= chunk;
  }
}
