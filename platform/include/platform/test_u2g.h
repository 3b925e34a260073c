#pragma once
// Test-only control of the driver-client stand-in (platform/u2g.h).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/u2g.h"

namespace zp_platform {

struct ComputeEngineDescription {
  bool present = false;  // false: no compute engine, no node opens
  bool srm_node = true;  // "/dev/ceng_srm" opens (with present)
  // Values of method 263 by selector; selectors not listed answer 0.
  std::map<uint32_t, uint32_t> selectors = {{1, 40}, {4, 1}};
  uint32_t revision[3] = {0, 5, 8};  // method 259
  uint32_t version_record = 40;      // word 2 of method 320
};

// A device with the compute engine as described.
void u2g_set_compute_engine(const ComputeEngineDescription& d);
// No compute engine, no clients, no regions, no calls recorded, no failures.
void u2g_reset();

// The next call of `method` fails with `result` and does nothing else.
void u2g_fail_next(uint32_t method, int result = U2G_ERR_INJECTED);
// The next u2g_client_open returns `result` and opens nothing.
void u2g_force_next_open(int result);

struct U2gCall {
  int handle;
  uint32_t method;
  unsigned nargs;
  uintptr_t a;
  uintptr_t b;
};
// The calls since the last reset, oldest first: the most recent 4096 of them.
std::vector<U2gCall> u2g_calls();
// Paths of the clients open now, in the order they were opened.
std::vector<std::string> u2g_open_clients();

// A region the driver configured.
struct U2gRegion {
  uint32_t id;
  uint8_t flag;
  uint64_t first, second, third;
  uint8_t mode;
};
std::vector<U2gRegion> u2g_regions();
// The bytes of the last method-262 request (empty before one).
std::vector<uint8_t> u2g_last_request();
// Calls of method 261 that succeeded.
unsigned u2g_stats_cleared();
// The five 64-bit statistics methods 264 and 260 write from now on to the
// record their argument addresses (before: nothing is written).
void u2g_set_stats(const uint64_t values[5]);

}  // namespace zp_platform
