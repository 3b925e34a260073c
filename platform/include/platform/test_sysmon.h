#pragma once
// Test-only control of the system-monitor stand-in: each call is recorded with
// the request as passed and its flag or mode; the next call can be made to fail.
#include <vector>

namespace zp_platform {

struct SysmonCall {
  enum Kind { kProtectedBusCorners, kDdrPerfMode } kind;
  unsigned char request[120];
  int value;  // the flag or the mode
  int result;
};

std::vector<SysmonCall> sysmon_calls();
void sysmon_reset();
void sysmon_fail_next(int result);

}  // namespace zp_platform
