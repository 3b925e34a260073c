#pragma once
// The flat-message dispatcher behind the run method of the skeleton.
#include <cstdint>

// Reads the message's type and hands it to its handler; the result code is
// the run call's status. Every message first has the provider initialized;
// while it is not, the message is refused with 1100.
uint64_t TransportDspCallBack(uint64_t handle, const void* input, uint32_t inputLen, void* inout, uint32_t inoutLen,
                              void* output, uint32_t outputLen);

// The provider's start, which the provider installs when the library loads:
// initializes the provider when it is not yet, and tells whether its Bundle exists.
typedef bool (*ProviderStartFn)();
void setProviderStart(ProviderStartFn fn);
