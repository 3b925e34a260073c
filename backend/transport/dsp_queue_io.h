#pragma once
// Thin wrappers over the platform's DSP-queue reads and writes, with the
// transport's status values; buffer descriptors travel in caller lists.
#include <cstdint>
#include <vector>

#include "platform/dspqueue.h"

uint32_t dspQueueWrite(dspqueue_t queue, uint32_t* flags, const std::vector<dspqueue_buffer>& buffers,
                       const uint8_t* message, uint32_t length);
uint32_t dspQueueWriteNoBlock(dspqueue_t queue, uint32_t* flags, const std::vector<dspqueue_buffer>& buffers,
                              const uint8_t* message, uint32_t length);
// `length`: the room in, the received length out; `buffers` emptied, then
// filled with what arrived (at most *maxBuffers).
uint32_t dspQueueRead(dspqueue_t queue, uint32_t* flags, const uint32_t* maxBuffers, uint32_t* received,
                      std::vector<dspqueue_buffer>& buffers, uint8_t* message, uint32_t* length);
uint32_t dspQueueReadNoBlock(dspqueue_t queue, uint32_t* flags, const uint32_t* maxBuffers, uint32_t* received,
                             std::vector<dspqueue_buffer>& buffers, uint8_t* message, uint32_t* length);
uint32_t dspQueueClose(dspqueue_t queue);

// A packet larger than a reader's fixed room would stay at the head of the
// queue for good: take it out whole, keep its first `room` bytes in `message`
// and its full length in `length`. The platform's result.
int dspQueueTakeOversized(dspqueue_t queue, uint8_t* message, uint32_t room, uint32_t* length);
