#pragma once
// The build id of the library and whether a host has connected to it before.
#include <stdbool.h>
#include <stdint.h>

#include "zp/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The constant build id text; lives as long as the library.
ZP_EXPORT const char* getBuildId(void);
// Replaces the process-wide load flag by (status == 1), atomically, and
// answers what it held before.
ZP_EXPORT bool verifySharedObjectLoadStatus(uint32_t status);

#ifdef __cplusplus
}
#endif
