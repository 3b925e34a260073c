/*
 * Notes two kinds of system monitor call for tests to inspect and otherwise does nothing with
 * them. Both entries pass through record, which stores the request bytes, the argument and the
 * answer given. The answer is 0 unless a test has armed a failure, and one armed failure serves
 * whichever of the two calls comes next.
 */
#include "platform/sysmon.h"

#include <cstring>
#include <mutex>

#include "platform/optional.h"
#include "platform/test_sysmon.h"

namespace {

struct State {
  std::mutex mutex;
  std::vector<zp_platform::SysmonCall> calls;
  int fail = 0;
};

State& state() {
  static State* s = new State;
  return *s;
}

int record(zp_platform::SysmonCall::Kind kind, const Sedu_power_request_t* request, int value) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  zp_platform::SysmonCall call{kind, {}, value, 0};
  // Without a request the stored bytes stay zero.
  if (request) std::memcpy(call.request, request, sizeof call.request);
  call.result = s.fail;
  // Cleared after use, so the following call succeeds again.
  s.fail = 0;
  s.calls.push_back(call);
  return call.result;
}

}  // namespace

extern "C" int sysmon_set_dcvs_v3_protected_bus_corners(Sedu_power_request_t* request, int flag) {
  return record(zp_platform::SysmonCall::kProtectedBusCorners, request, flag);
}

extern "C" int sysmon_set_ddr_perf_mode(Sedu_power_request_t* request, int mode) {
  return record(zp_platform::SysmonCall::kDdrPerfMode, request, mode);
}

ZP_PLATFORM_REGISTER_OPTIONAL(sysmon_set_dcvs_v3_protected_bus_corners);
ZP_PLATFORM_REGISTER_OPTIONAL(sysmon_set_ddr_perf_mode);

namespace zp_platform {

std::vector<SysmonCall> sysmon_calls() {
  std::lock_guard<std::mutex> g(state().mutex);
  return state().calls;
}

void sysmon_reset() {
  std::lock_guard<std::mutex> g(state().mutex);
  state().calls.clear();
  state().fail = 0;
}

void sysmon_fail_next(int result) {
  std::lock_guard<std::mutex> g(state().mutex);
  state().fail = result;
}

}  // namespace zp_platform
