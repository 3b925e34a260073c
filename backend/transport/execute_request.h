#pragma once
// Graph execution requested through the skeleton's DMA-handle method.
#include <cstdint>

// Runs the request; returns the status it also stores through `status`.
int32_t transportExecuteDmaHandleCallback(const uint64_t* words, uint32_t wordCount, int32_t* status);
