#pragma once
// The stand-in device and the RTOS queries of its units. Every stand-in that
// depends on what the device has reads it from one description (see
// test_device.h to change it in a test).
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Number of hardware threads of the DSP.
unsigned int fenro_sysenv_get_max_hw_threads(void);
// Optional: the hardware threads the device offers; 0 on success.
int fenro_sysenv_get_hw_threads(unsigned int* count);
// Sarn unit word: bits 8-15 the number of Sarn units, bits 0-7 the vector
// length in units of 64 bytes (2: 128-byte vectors).
unsigned int fenro_sarn_get_units(void);

#ifdef __cplusplus
}

namespace zp_platform {

struct DeviceDescription {
  unsigned hw_threads = 8;
  unsigned sarn_units = 4;
  unsigned vtcm_bytes = 8u << 20;  // VTCM, one region (see crm.h)
};

// The description in force (a copy; tests may change it between calls).
DeviceDescription device();

}  // namespace zp_platform
#endif
