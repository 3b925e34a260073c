#pragma once
// The flat-message dispatcher behind the run method of the skeleton.
#include <cstdint>

// Reads the message's type and hands it to its handler; the result code is
// the run call's status.
uint64_t TransportDspCallBack(uint64_t handle, const void* input, uint32_t inputLen, void* inout, uint32_t inoutLen,
                              void* output, uint32_t outputLen);
