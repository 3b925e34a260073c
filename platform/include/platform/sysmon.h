#pragma once
// System monitor services over a DCVS V3 power request. Both calls are
// optional symbols; 0 on success.
#include "platform/sedu_power.h"

#ifdef __cplusplus
extern "C" {
#endif

// Marks the bus corners of the request as protected (flag 1) or not (0).
int sysmon_set_dcvs_v3_protected_bus_corners(Sedu_power_request_t* request, int flag);
// Sets the DDR performance mode (0 or 1) for the request's client.
int sysmon_set_ddr_perf_mode(Sedu_power_request_t* request, int mode);

#ifdef __cplusplus
}
#endif
