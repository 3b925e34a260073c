#pragma once
// Word-level atomics of the futex primitives, and the race checker's view of them.
//
// The primitives live in plain words that their creators initialise with plain
// stores, so they use the compiler's atomic builtins on those words rather
// than std::atomic objects. Valgrind's race checkers (DRD, Helgrind) do not see
// ordering through atomic instructions; in the valgrind build the
// happens-before marks below tell them about it (elsewhere they are left out:
// they would add a fifth to the cost of an uncontended lock).
#include <stdint.h>

#if defined(ZP_RACE_CHECK_MARKS) && __has_include(<valgrind/helgrind.h>)
#include <valgrind/helgrind.h>
#define NN_HAPPENS_BEFORE(addr) ANNOTATE_HAPPENS_BEFORE(addr)
#define NN_HAPPENS_AFTER(addr) ANNOTATE_HAPPENS_AFTER(addr)
#else
#define NN_HAPPENS_BEFORE(addr) ((void)(addr))
#define NN_HAPPENS_AFTER(addr) ((void)(addr))
#endif

namespace nn_sync {

inline uint32_t nn_word_load(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }

// On failure `expected` holds the value found.
inline bool nn_word_cas(uint32_t* w, uint32_t& expected, uint32_t desired) {
  return __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
inline bool nn_word_cas(uint64_t* w, uint64_t& expected, uint64_t desired) {
  return __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

inline uint32_t nn_word_exchange(uint32_t* w, uint32_t v) { return __atomic_exchange_n(w, v, __ATOMIC_ACQ_REL); }
inline uint32_t nn_word_add_fetch(uint32_t* w, uint32_t v) { return __atomic_add_fetch(w, v, __ATOMIC_ACQ_REL); }
inline void nn_word_store(uint32_t* w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_RELEASE); }
inline uint32_t nn_word_fetch_or(uint32_t* w, uint32_t v) { return __atomic_fetch_or(w, v, __ATOMIC_ACQ_REL); }
inline uint32_t nn_word_fetch_and(uint32_t* w, uint32_t v) { return __atomic_fetch_and(w, v, __ATOMIC_ACQ_REL); }

inline uint32_t lo(uint64_t pair) { return static_cast<uint32_t>(pair); }
inline uint32_t hi(uint64_t pair) { return static_cast<uint32_t>(pair >> 32); }
inline uint64_t pair(uint32_t lo, uint32_t hi) { return (static_cast<uint64_t>(hi) << 32) | lo; }

// One pause of about 255 cycles.
inline void pause255() {
  __builtin_ia32_pause();
  __builtin_ia32_pause();
}

}  // namespace nn_sync
