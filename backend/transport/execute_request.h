#pragma once
// Graph execution requested through the skeleton's DMA-handle method. The
// handler lives above the transport and installs itself when the library
// loads; without one every request answers 1000.
#include <cstdint>

using ExecuteHandler = int32_t (*)(const uint64_t* words, uint32_t wordCount, int32_t* status);
void setExecuteHandler(ExecuteHandler handler);

// Runs the request; returns the status it also stores through `status`.
int32_t transportExecuteDmaHandleCallback(const uint64_t* words, uint32_t wordCount, int32_t* status);
