#pragma once
// RTOS mutexes on 16-byte objects that the caller zeroes and then initialises.
// Not recursive. Results: 0, or -1 for an object that was never initialised.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fenro_mutex {
  void* impl;       // the race checkers' build: its host mutex; else null
  uint32_t magic;   // non-zero between init and destroy
  uint32_t reserved[2];  // the stand-in's lock word, and one spare
} __attribute__((aligned(8))) fenro_mutex;

int fenro_mutex_init(fenro_mutex* m);
int fenro_mutex_lock(fenro_mutex* m);
// 0 when the lock was taken, 1 when another holder has it (or the caller itself).
int fenro_mutex_try_lock(fenro_mutex* m);
int fenro_mutex_unlock(fenro_mutex* m);
// Releases what init made; the object may be initialised again.
int fenro_mutex_destroy(fenro_mutex* m);

#ifdef __cplusplus
}
#endif
