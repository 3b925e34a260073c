#pragma once
// Test-only control of the power-request stand-in: every request is recorded
// as it arrived, and the next call of each kind can be made to fail.
#include <cstdint>
#include <map>
#include <vector>

namespace zp_platform {

struct PowerRequestRecord {
  void* context;
  unsigned char bytes[120];  // the request as passed
  int result;                // what the call returned
};

// The last accepted vote of one request type of a client.
struct PowerVote {
  unsigned char bytes[120];
};

std::vector<PowerRequestRecord> power_requests();
// A client's standing votes by request type (DCVS V3, matrix-unit corners,
// compute engine); a successful destroy of the client drops them.
std::map<uint32_t, PowerVote> power_votes(void* context);
// Contexts passed to Sedu_power_destroy_client, in call order.
std::vector<void*> power_destroyed_clients();
// True while the matrix unit is switched on.
bool power_tolm_on();
// Forgets the records and switches the unit off.
void power_reset();
void power_fail_next_set(int result);
void power_fail_next_destroy(int result);

}  // namespace zp_platform
