#pragma once
// Test-only control of the DMA engine stand-in (platform/dma.h): make it slow,
// hold it at a descriptor, make it fail one, and look at what it did.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Waits for the descriptor in execution (not for one a thread is moving
// within dmlink at the same moment), then drops the chain and clears the
// error state, the pause, the delay, a pending fault, the counters and the far
// regions: the engine as at start-up.
void zp_test_dma_reset(void);

// Sleeps this long before executing each descriptor.
void zp_test_dma_set_delay_us(uint32_t us);

// The descriptor the engine starts after `n` more have started fails with
// DM0_CAUSE_INJECTED (once). 0 fails the next one.
void zp_test_dma_fail_after(uint32_t n);

// Holds the engine before it starts its next descriptor.
void zp_test_dma_pause(void);
// Lets `n` more descriptors start, then holds again.
void zp_test_dma_step(uint32_t n);
// Lets the engine run freely again.
void zp_test_dma_resume(void);

// Blocks until no descriptor is in execution and none can start: the chain is
// empty, the engine is held, or it is in its error state. (A short copy linked
// to an idle engine is moved within dmlink: done when dmlink returns.)
void zp_test_dma_wait_quiet(void);

// Blocks until threads polled the held engine (descriptors linked, no step
// left, none in execution) `polls` times since a descriptor was last linked,
// started or completed or the engine last let go; the number linked then.
// One poll may have begun before the poller saw the last completion; a
// second of the same poller says it waits on a descriptor that cannot move.
uint32_t zp_test_dma_wait_polled(uint32_t polls);

// Descriptors completed since start-up or the last reset.
uint64_t zp_test_dma_completed(void);
// Descriptors linked and not yet started.
uint32_t zp_test_dma_queued(void);
// Words 1-7 of the descriptors started since start-up or the last reset (the
// first 4,096), seven words a descriptor into `words`, at most `max`
// descriptors; the number started (as recorded). Short copies that threads
// link at the same moment to an idle engine may share one record.
uint32_t zp_test_dma_started(uint32_t* words, uint32_t max);
// The descriptor that put the engine in its error state; null when not in it.
const void* zp_test_dma_error_desc(void);

#ifdef __cplusplus
}
#endif
