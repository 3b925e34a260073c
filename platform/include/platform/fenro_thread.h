#pragma once
// RTOS threads: creation from a 36-byte attribute record, exit, join and
// priorities. Threads are host threads; the RTOS identifiers are small numbers
// handed out by the stand-in (0 is never a valid thread).
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Thread attributes as the RTOS lays them out. Callers fill it (or start from
// fenro_thread_attr_init) and pass it to fenro_thread_create.
typedef struct fenro_thread_attr {
  char name[16];        // NUL-terminated, at most 15 characters
  void* stack_addr;     // caller-supplied stack memory, or null
  uint32_t stack_size;  // bytes
  uint16_t priority;    // 0 highest .. 255 lowest
  uint16_t reserved0;
  uint32_t reserved[2];
} fenro_thread_attr;

#define FENRO_THREAD_DEFAULT_PRIORITY 254
// Result of fenro_thread_join for an identifier that names no thread.
#define FENRO_THREAD_NO_SUCH_THREAD 30

typedef void (*fenro_thread_entry)(void* arg);

// Zeroes the record and sets the default priority.
void fenro_thread_attr_init(fenro_thread_attr* attr);
// Starts entry(arg) on a new thread; 0 and *id set on success, non-zero otherwise.
int fenro_thread_create(unsigned int* id, const fenro_thread_attr* attr, fenro_thread_entry entry, void* arg);
// Ends the calling thread with the given status; does not return.
void fenro_thread_exit(int status) __attribute__((noreturn));
// Waits for the thread to end. 0 (status stored when non-null), or
// FENRO_THREAD_NO_SUCH_THREAD when the identifier names no joinable thread.
int fenro_thread_join(unsigned int id, int* status);
// Identifier of the calling thread (threads not made here get one on first use).
unsigned int fenro_thread_get_id(void);
// Priority of a thread (-1 when the identifier names no thread).
int fenro_thread_get_priority(unsigned int id);
// Sets a thread's priority; 0, or -1 for an unknown thread or a priority above 255.
int fenro_thread_set_priority(unsigned int id, unsigned int priority);
// Lets another ready thread of the calling thread's processor run first;
// returns at once when there is none.
void fenro_thread_yield(void);

#ifdef __cplusplus
}
#endif
