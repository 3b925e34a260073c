#pragma once
// For tests that hold the test DMA engine: the length of the queued chain
// once it stops growing (the same count five polls 10 ms apart).
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/test_dma.h"

inline uint32_t settled_dma_queue() {
  uint32_t n = zp_test_dma_queued();
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint32_t m = zp_test_dma_queued();
    still = m == n ? still + 1 : 0;
    n = m;
  }
  return n;
}
