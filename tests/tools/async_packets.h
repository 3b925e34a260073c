#pragma once
// The asynchronous road's 64-byte request and 48-byte response, as a host
// lays them out on its request and response queues.
#include <cstdint>

namespace async_packets {

struct Request {
  uint32_t type = 1, unused0 = 0;
  uint64_t graphRegistryId = 0, inferenceId = 0;
  int32_t priority = 0;
  uint32_t unused1 = 0;
  uint32_t input = 0, inputLen = 0, inout = 0, inoutLen = 0, output = 0, outputLen = 0;
  uint32_t vtcmTimeout = 0;
  uint8_t uidSuffix = 0, flags = 0, unused2[2] = {};
} __attribute__((packed, aligned(8)));
static_assert(sizeof(Request) == 64);

struct Response {
  uint32_t type, reserved0;
  uint64_t graphRegistryId, inferenceId, reserved1;
  int64_t status;
  uint64_t elapsedUs;
} __attribute__((packed, aligned(8)));
static_assert(sizeof(Response) == 48);

}  // namespace async_packets
