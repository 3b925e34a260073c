#pragma once
// Test-only control of the power-request stand-in: every request is recorded
// as it arrived, and the next call of each kind can be made to fail.
#include <cstdint>
#include <vector>

namespace zp_platform {

struct PowerRequestRecord {
  void* context;
  unsigned char bytes[120];  // the request as passed
  int result;                // what the call returned
};

std::vector<PowerRequestRecord> power_requests();
// Contexts passed to Sedu_power_destroy_client, in call order.
std::vector<void*> power_destroyed_clients();
// True while the matrix unit is switched on.
bool power_tolm_on();
// Forgets the records and switches the unit off.
void power_reset();
void power_fail_next_set(int result);
void power_fail_next_destroy(int result);

}  // namespace zp_platform
