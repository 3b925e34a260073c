#pragma once
// Puts the platform stand-ins back to their defaults (resource manager, driver
// client, optional functions, device) and lets the engine read the device's
// VTCM size and unit counts anew: the start of a test that builds graphs.
namespace zp_test {

void reset_platform();

}  // namespace zp_test
