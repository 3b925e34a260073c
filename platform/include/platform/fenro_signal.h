#pragma once
// RTOS signal objects: a word of 32 event bits that threads set, clear and
// wait on. A wait ends when any bit of its mask is set; it does not clear the
// bits (the waiter clears what it has handled).
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fenro_signal {
  uint32_t bits;   // only the stand-in's calls touch it
  uint32_t magic;  // non-zero between init and destroy
} fenro_signal;

// Status of fenro_signal_wait_timed when the timeout passed first.
#define FENRO_SIGNAL_TIMEOUT 47

void fenro_signal_init(fenro_signal* signal);
void fenro_signal_destroy(fenro_signal* signal);
void fenro_signal_set(fenro_signal* signal, uint32_t mask);
void fenro_signal_clear(fenro_signal* signal, uint32_t mask);
// Waits until a bit of `mask` is set; returns the set bits of the mask.
uint32_t fenro_signal_wait(fenro_signal* signal, uint32_t mask);
// Waits at most `timeout_us` microseconds of the platform clock. 0 with the set
// bits of the mask in *received, or FENRO_SIGNAL_TIMEOUT with *received = 0.
int fenro_signal_wait_timed(fenro_signal* signal, uint32_t mask, uint64_t timeout_us, uint32_t* received);

#ifdef __cplusplus
}
#endif
