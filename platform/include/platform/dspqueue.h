#pragma once
// DSP queues: packet queues between a host process and the DSP, created on the
// host and imported on the DSP by their 64-bit id. Each queue carries packets
// in both directions (host to DSP: requests; DSP to host: replies). A packet is
// a message of bytes and up to DSPQUEUE_MAX_BUFFERS buffer descriptors. The
// platform calls the importer's packet callback, on a thread of the queue's
// own, whenever the host has written.
#include <stdint.h>

#include "zp/types64.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dspqueue* dspqueue_t;

// A buffer that travels with a packet: 24 bytes.
typedef struct dspqueue_buffer {
  int32_t fd;
  uint32_t flags;
  uint32_t offset;
  uint32_t size;
  u64_a8 address;
} dspqueue_buffer;

typedef void (*dspqueue_packet_callback)(dspqueue_t queue, int error, void* context);
typedef void (*dspqueue_error_callback)(dspqueue_t queue, int error, void* context);

#define DSPQUEUE_MAX_BUFFERS 64
#define DSPQUEUE_MAX_MESSAGE 65536
// Packet flag: buffer descriptors go with the packet.
#define DSPQUEUE_FLAG_BUFFERS 0x2
// Wait as long as needed.
#define DSPQUEUE_TIMEOUT_NONE 0xFFFFFFFFu

// Results other than 0.
#define DSPQUEUE_ERR_WOULD_BLOCK 0x204     // nothing to read, or no room to write without waiting
#define DSPQUEUE_ERR_TIMEOUT 0x2E          // a wait ran out
#define DSPQUEUE_ERR_CLOSED 0x68           // the queue was closed or the host destroyed it
#define DSPQUEUE_ERR_BAD_PARAMETER 0x8000040Eu
#define DSPQUEUE_ERR_NOT_FOUND 0x80000410u  // no queue of that id, or already imported
#define DSPQUEUE_ERR_TOO_BIG 0x80000448u    // the next packet does not fit the reader's room

// Imports the queue `id`; the callbacks (either may be null) receive `context`.
int dspqueue_import(uint64_t id, dspqueue_packet_callback packet_cb, dspqueue_error_callback error_cb, void* context,
                    dspqueue_t* queue);
// Closes an imported queue; returns once no callback of it runs (at once when
// called from its own callback, which then ends the queue's thread).
int dspqueue_close(dspqueue_t queue);

// Writes a reply packet, waiting up to `timeout_us` for room.
int dspqueue_write(dspqueue_t queue, uint32_t flags, uint32_t num_buffers, const dspqueue_buffer* buffers,
                   uint32_t message_length, const uint8_t* message, uint32_t timeout_us);
int dspqueue_write_noblock(dspqueue_t queue, uint32_t flags, uint32_t num_buffers, const dspqueue_buffer* buffers,
                           uint32_t message_length, const uint8_t* message);
// Reads the next request packet, waiting up to `timeout_us` for one. A packet
// with more descriptors or bytes than given room stays in the queue.
int dspqueue_read(dspqueue_t queue, uint32_t* flags, uint32_t max_buffers, uint32_t* num_buffers,
                  dspqueue_buffer* buffers, uint32_t max_message_length, uint32_t* message_length, uint8_t* message,
                  uint32_t timeout_us);
int dspqueue_read_noblock(dspqueue_t queue, uint32_t* flags, uint32_t max_buffers, uint32_t* num_buffers,
                          dspqueue_buffer* buffers, uint32_t max_message_length, uint32_t* message_length,
                          uint8_t* message);

#ifdef __cplusplus
}
#endif
