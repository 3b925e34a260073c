#pragma once
// The Zapcall remote-call framework: how a host process reaches the DSP-side
// library. The library exports an entry point `<name>(handle, scalars, args)`
// and, beside it, `<name>_uri` (the interface's text) and `<name>_bivok_version`
// (a 32-bit word). The stand-in loads the library with dlopen and calls the
// entry in the host process, with buffers the host owns; shared buffers are
// real shared memory behind a file descriptor. Any number of host threads may
// call at once.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One slot of the argument array: a buffer (address, length in bytes), a
// 64-bit handle, or a DMA handle (file descriptor, offset).
typedef union zapcall_arg {
  struct {
    void* pv;
    uint32_t nLen;
  } buf;
  struct {
    int32_t fd;
    uint32_t offset;
  } dma;
  uint64_t h;
} zapcall_arg;

// The scalars word: method in bits 24-28, then the counts of input buffers
// (16-23), output buffers (8-15), input handles (4-7) and output handles (0-3).
#define ZAPCALL_SCALARS(method, in, out, in_h, out_h)                                               \
  ((((uint32_t)(method)&0x1f) << 24) | (((uint32_t)(in)&0xff) << 16) | (((uint32_t)(out)&0xff) << 8) | \
   (((uint32_t)(in_h)&0xf) << 4) | ((uint32_t)(out_h)&0xf))

typedef uint32_t (*zapcall_entry)(uint64_t handle, uint32_t scalars, zapcall_arg* args);

// Results of the framework's own calls.
#define ZAPCALL_OK 0
#define ZAPCALL_ELOAD 0x80000001u   // the library or its entry is missing
#define ZAPCALL_EBADARG 0x80000002u // a count the scalars word cannot hold, a null session
#define ZAPCALL_ENOMEM 0x80000003u  // shared memory could not be made

typedef struct zapcall_session zapcall_session;

// Loads `library` and resolves `entry_name`, its URI and version symbols.
uint32_t zapcall_load(const char* library, const char* entry_name, zapcall_session** out);
// Unloads nothing (the library keeps process-lifetime tables) but frees the session.
void zapcall_release(zapcall_session* s);
// The interface text and version the library exports (null / 0 when absent).
const char* zapcall_uri(const zapcall_session* s);
uint32_t zapcall_version(const zapcall_session* s);

// Calls the entry with a scalars word and argument array as given.
uint32_t zapcall_invoke_raw(zapcall_session* s, uint64_t handle, uint32_t scalars, zapcall_arg* args);

// A buffer of a call.
typedef struct zapcall_buffer {
  void* data;
  uint32_t length;
} zapcall_buffer;

// Calls `method` with the buffers and handles in the framework's slot order
// (input buffers, output buffers, input handles, output handles).
uint32_t zapcall_invoke(zapcall_session* s, uint64_t handle, uint32_t method, const zapcall_buffer* in, uint32_t n_in,
                        const zapcall_buffer* out, uint32_t n_out, const uint64_t* in_handles, uint32_t n_in_handles,
                        uint64_t* out_handles, uint32_t n_out_handles);

// Method 0 with the URI text and its terminating zero; the handle comes back.
uint32_t zapcall_open(zapcall_session* s, const char* uri, uint64_t* handle);
// Method 1 with the handle.
uint32_t zapcall_close(zapcall_session* s, uint64_t handle);

// A shared buffer of `length` bytes (not 0): its file descriptor and the
// host's mapping of it.
uint32_t zapcall_shared_alloc(uint32_t length, int32_t* fd, void** address);
// Unmaps and closes a buffer made by zapcall_shared_alloc; 0, or
// ZAPCALL_EBADARG for an fd it did not make.
uint32_t zapcall_shared_free(int32_t fd);

// For the DSP side: the length of the shared buffer behind `fd`. 0 with
// *length set, or non-zero for an fd that names no shared buffer.
int bralo_mmap_fd_getinfo(int fd, uint32_t* length);

#ifdef __cplusplus
}
#endif
