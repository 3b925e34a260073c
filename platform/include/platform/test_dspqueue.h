#pragma once
// Test-only control of the DSP-queue stand-in.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The next `count` calls of the function `call` ("dspqueue_import",
// "dspqueue_write", "zp_dspq_host_read", ...) return `status` and do nothing.
void zp_test_dspqueue_fail(const char* call, int status, uint32_t count);
// Clears every failure still pending.
void zp_test_dspqueue_reset(void);
// Room of one direction of queue `id` (to_dsp 1: requests, 0: replies), in
// packets; packets already queued stay. -1 for an unknown id.
int zp_test_dspqueue_set_capacity(uint64_t id, int to_dsp, uint32_t packets);
// Number of queues imported and not closed.
uint32_t zp_test_dspqueue_imported(void);
// Whether queue `id` is imported now.
int zp_test_dspqueue_is_imported(uint64_t id);
// Has the error callback of the importer of `id` called with `status`, on the
// queue's thread. -1 when `id` is not imported.
int zp_test_dspqueue_raise_error(uint64_t id, int status);

#ifdef __cplusplus
}
#endif
