#pragma once
// The host side of the DSP queues: creates a queue, writes requests to the DSP
// and reads its replies. Host programs and tests use it; engine code never does.
#include <stdint.h>

#include "platform/dspqueue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zp_dspq_host zp_dspq_host;

// A new queue holding up to `capacity` packets in each direction (0: 64); its
// id (never 0, upper half not 0) is what the DSP imports.
int zp_dspq_host_create(uint32_t capacity, uint64_t* id, zp_dspq_host** queue);
// Writes a request, waiting up to `timeout_us` for room.
int zp_dspq_host_write(zp_dspq_host* queue, uint32_t flags, uint32_t num_buffers, const dspqueue_buffer* buffers,
                       uint32_t message_length, const void* message, uint32_t timeout_us);
// Reads a reply, waiting up to `timeout_us` for one.
int zp_dspq_host_read(zp_dspq_host* queue, uint32_t* flags, uint32_t max_buffers, uint32_t* num_buffers,
                      dspqueue_buffer* buffers, uint32_t max_message_length, uint32_t* message_length, void* message,
                      uint32_t timeout_us);
// Destroys the queue; a DSP side that still holds it sees DSPQUEUE_ERR_CLOSED.
int zp_dspq_host_destroy(zp_dspq_host* queue);

#ifdef __cplusplus
}
#endif
