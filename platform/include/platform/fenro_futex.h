#pragma once
// RTOS futex calls on 32-bit words (Linux futexes, process-private).
#ifdef __cplusplus
extern "C" {
#endif

// Blocks while *word == expected. Returns 0 when woken (or when the word already
// differed); may return early for no reason, so callers re-check the word.
int fenro_futex_wait(volatile int* word, int expected);
// Wakes at most n threads blocked on the word; returns the number woken.
int fenro_futex_wake(volatile int* word, int n);

#ifdef __cplusplus
}
#endif
