#include "engine/os/trevo_driver.h"

#include <cstring>

#include "platform/u2g.h"
#include "zeltodsp_log.h"

namespace {

constexpr const char* kLogFile = "os_fenro";

enum : uint32_t {
  kMethodDisable = 258,
  kMethodRevision = 259,
  kMethodFallback = 260,
  kMethodClearStats = 261,
  kMethodConfigure = 262,
  kMethodSelector = 263,
  kMethod264 = 264,
  kMethodVersionRecord = 320,
};

constexpr uint32_t kSelectorVersion = 1;
constexpr uint32_t kSelectorExtended = 4;

uintptr_t word(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

extern "C" int nn_os_srm_open(void) {
  const int h = u2g_client_open("/dev/ceng_srm");
  if (h == 0) return 0;
  if (h > 0) {
    uint32_t value = 0;
    const int r = fenro_driver_invoke2(0, h, kMethodSelector, kSelectorExtended, word(&value));
    if (r >= 0 && value != 0) return h;
    u2g_client_close(h);
  }
  return u2g_client_open("/dev/ceng");
}

extern "C" int nn_os_srm_close(int handle) { return u2g_client_close(handle); }

extern "C" int nn_os_trevo_query(int handle) {
  if (handle == 0) return kTrevoDefaultVersion;
  uint32_t value = 0;
  if (fenro_driver_invoke2(0, handle, kMethodSelector, kSelectorVersion, word(&value)) >= 0)
    return value > 10 ? static_cast<int>(value) : kTrevoDefaultVersion;
  uint32_t record[4] = {0, 0, 0, 0};
  if (fenro_driver_invoke1(0, handle, kMethodVersionRecord, word(record)) >= 0 && record[2] > 10)
    return static_cast<int>(record[2]);
  return kTrevoDefaultVersion;
}

extern "C" int nn_os_trevo_configure(int handle, const TrevoRegionList* list, uint32_t* ids) {
  // The request has room for 8 regions; a longer list must be split by the caller.
  if (list->count > kTrevoMaxRegions) {
    ZLOG_ERROR(kLogFile, "%s:1532::ERROR:CENG: %u regions do not fit one request (at most %u)\n", list->count,
               kTrevoMaxRegions);
    return -1;
  }
  TrevoRequest req;
  std::memset(&req, 0, sizeof req);
  req.count = list->count;
  for (uint32_t i = 0; i < list->count; ++i) {
    const TrevoRegion& r = list->regions[i];
    TrevoRequestRecord& q = req.records[i];
    q.flag = r.kind;
    q.first = r.first;
    q.second = r.second;
    q.third = r.third;
    q.one = 1;
    q.first_again = r.first;
    q.second_again = r.second;
    q.mode = r.attr1;
  }
  return fenro_driver_invoke2(0, handle, kMethodConfigure, word(&req), word(ids));
}

extern "C" int nn_os_trevo_query_selector(int handle, uint32_t selector, uint32_t* value) {
  const int r = fenro_driver_invoke2(0, handle, kMethodSelector, selector, word(value));
  if (selector == kSelectorExtended && r >= 0) {
    uint32_t revision[3] = {0, 0, 0};
    fenro_driver_invoke1(0, handle, kMethodRevision, word(revision));
    if (revision[1] > 3 && revision[2] <= 6) *value = 0;
  }
  return r;
}

extern "C" int nn_os_trevo_disable(int handle, uint32_t id) {
  return fenro_driver_invoke1(0, handle, kMethodDisable, id);
}

extern "C" int nn_os_trevo_clear_stats(int handle) {
  const int r = fenro_driver_invoke0(0, handle, kMethodClearStats);
  if (r < 0) ZLOG_DEBUG(kLogFile, "%s:1566:CENG: failed to clear stats\n");
  return r;
}

extern "C" int nn_os_trevo_method264(int handle, uintptr_t arg) {
  const int r = fenro_driver_invoke1(0, handle, kMethod264, arg);
  if (r >= 0) return r;
  return fenro_driver_invoke1(0, handle, kMethodFallback, arg);
}
