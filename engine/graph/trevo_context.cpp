#include "engine/graph/trevo_context.h"

#include <cstring>

#include "zeltodsp_log.h"

namespace {

constexpr float kStatsOff = -1.0f;
constexpr float kStatsOpened = -2.0f;
constexpr uint32_t kExtendedCapability = 4;
constexpr int32_t kWideParamVersion = 39;  // versions above use the wide parameter

}  // namespace

void TrevoContext::open() {
  handle = 0;
  extended = 0;
  hw_version = 0;
  word = 0;
  std::memset(&list, 0, sizeof list);
  std::memset(ids, 0, sizeof ids);
  n_without_param = 0;
  n_with_param = 0;
  stats = TrevoStats{};
  stats.rate = kStatsOpened;
  default_param = 0;
  handle = nn_os_srm_open();
}

void TrevoContext::close() noexcept { nn_os_srm_close(handle); }

void TrevoContext::query(uint32_t w) {
  word = w;
  hw_version = nn_os_trevo_query(handle);
  if (hw_version > kWideParamVersion) default_param = kWideParam;
  uint32_t answer = 0;
  nn_os_trevo_query_selector(handle, kExtendedCapability, &answer);
  if (answer == 1) extended = 1;
}

int TrevoContext::add_region(uint64_t first, uint64_t second, uint64_t third, TrevoRegionDesc d) {
  if (list.count >= kTrevoMaxRegions) return -1;
  TrevoRegion& r = list.regions[list.count];
  r = TrevoRegion{};
  const bool given = (d.param_given & 1) != 0;
  r.kind = d.kind;
  r.param = given ? d.param : default_param;
  r.first = first;
  r.second = second;
  r.third = third;
  r.attr1 = d.attr1;
  r.attr2 = d.attr2;
  ++list.count;
  if (given)
    ++n_with_param;
  else
    ++n_without_param;
  return 0;
}

int TrevoContext::configure() {
  if (list.count == 0) return 0;
  return nn_os_trevo_configure(handle, &list, ids);
}

void TrevoContext::release_regions() {
  for (uint32_t i = 0; i < list.count && i < kTrevoMaxRegions; ++i) {
    if (ids[i] != 0) {
      nn_os_trevo_disable(handle, ids[i]);
      ids[i] = 0;
    }
  }
  list.count = 0;
  n_without_param = 0;
  n_with_param = 0;
}

int TrevoContext::clear_stats() {
  if (stats.rate == kStatsOff || region_counts() == 0) return 0;
  const int r = nn_os_trevo_clear_stats(handle);
  stats.counter0 = 0;
  stats.counter1 = 0;
  stats.rate = kStatsOff;
  return r;
}

uint64_t TrevoContext::bandwidth_stats(unsigned which) {
  // In use: the graph's Trevo set-up configured regions.
  if (stats.rate == kStatsOff && region_counts() != 0) {
    if (handle <= 0 || nn_os_trevo_method264(handle, reinterpret_cast<uintptr_t>(&stats)) != 0) stats = TrevoStats{};
  }
  if (zeltodsp_log_level() > 2) {
    uint64_t rd, wr;
    std::memcpy(&rd, reinterpret_cast<char const*>(&stats) + 24, 8);
    std::memcpy(&wr, reinterpret_cast<char const*>(&stats) + 32, 8);
    zeltodsp_log(ZLOG_LEVEL_INFO, "%s:64:BW total rd bytes = %llu\n", "trevo_context", static_cast<unsigned long long>(rd));
    zeltodsp_log(ZLOG_LEVEL_INFO, "%s:65:BW total wr bytes = %llu\n", "trevo_context", static_cast<unsigned long long>(wr));
  }
  return which == 1 ? stats.counter0 : which == 2 ? stats.counter1 : 0;
}
