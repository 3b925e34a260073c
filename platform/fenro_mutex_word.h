#pragma once
// The stand-in's mutex word, shared by its mutexes and its condition waits.
#include <stdint.h>

#include "platform/fenro_mutex.h"

namespace zp_platform {

// 0 free, 1 held, 2 held with possible sleepers.
inline uint32_t* mutex_word(fenro_mutex* m) { return &m->reserved[0]; }
bool mutex_live(const fenro_mutex* m);
void word_lock(uint32_t* w);
void word_unlock(uint32_t* w);
// Sleeps while *word == value (or returns early); wakes at most n sleepers.
void word_sleep(uint32_t* word, uint32_t value);
void word_wake(uint32_t* word, int n);

}  // namespace zp_platform
