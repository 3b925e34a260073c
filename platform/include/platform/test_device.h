#pragma once
// Test-only: change the stand-in device.
#include "platform/device.h"

namespace zp_platform {

void device_set(const DeviceDescription& d);
// Back to the defaults (8 hardware threads, 4 Sarn units, 8 MiB of VTCM).
void device_reset();

}  // namespace zp_platform
