#pragma once
// RTOS condition variables on 16-byte caller-zeroed objects, waited on together
// with a locked fenro_mutex. Results: 0, or -1 for an object that was never
// initialised (or a mutex that was not).
#include <stdint.h>

#include "platform/fenro_mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fenro_cond {
  void* impl;
  uint32_t magic;
  uint32_t reserved[2];
} __attribute__((aligned(8))) fenro_cond;

int fenro_cond_init(fenro_cond* c);
// Releases the mutex, waits for a signal or broadcast and locks it again. May
// return without either, as condition waits do: callers re-check their state.
int fenro_cond_wait(fenro_cond* c, fenro_mutex* m);
int fenro_cond_signal(fenro_cond* c);
int fenro_cond_broadcast(fenro_cond* c);
int fenro_cond_destroy(fenro_cond* c);

#ifdef __cplusplus
}
#endif
