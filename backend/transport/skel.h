#pragma once
// The remote-call skeleton: the one entry point through which every host call
// reaches the DSP side. It checks the framework's scalars word and argument
// array for the ten methods before it touches a buffer, unpacks the packed
// primary input, runs the method's stub and packs the results into the
// primary output. The stubs check the CRC-32 of their inputs and produce the
// CRC-32 of their outputs while that protection is on.
#include <atomic>
#include <cstdint>

#include "platform/zapcall.h"
#include "zp/export.h"

// Results of the entry point itself (the stubs report in the status field).
constexpr uint32_t kSkelBadParameter = 0x8000040Eu;
constexpr uint32_t kSkelUnsupported = 0x80000414u;
// Status of a call whose input CRC did not match, and of one whose output CRC
// could not be made.
constexpr uint32_t kSkelCrcCheckFailed = 12;
constexpr uint32_t kSkelCrcGenerateFailed = 13;

// Transport configuration message types.
enum TransportConfigType : uint32_t { BCS_ENABLEMENT = 1 };

// Whether methods 3 to 9 check and produce CRC words (method 2 always does).
// Read by concurrent calls and switched by method 2, hence atomic.
extern std::atomic<bool> transportCrcEnabled;

ZP_API uint32_t zelto_2_51_0_skel_handle_invoke(uint64_t handle, uint32_t scalars, zapcall_arg* args);
ZP_API const char zelto_2_51_0_skel_handle_invoke_uri[];
ZP_API const uint32_t zelto_2_51_0_skel_handle_invoke_bivok_version;

// The mapping step of methods 5, 6 and 9: sharedMemoryMod with the caller's
// address word as the one slot; 0 or 8003.
int32_t transportSharedMemoryMod(uint8_t mode, int32_t fd, uint64_t offset, uint64_t size, uint64_t* address);
