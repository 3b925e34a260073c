#pragma once
// For tests that hold the test DMA engine: the length of the queued chain
// once the op's thread waits on the held engine for a descriptor that cannot
// move (it polled it twice since the chain last changed), so that what it
// linked before waiting is all it links.
#include <cstdint>

#include "platform/test_dma.h"

inline uint32_t settled_dma_queue() { return zp_test_dma_wait_polled(2); }
