#pragma once
// The compute-engine device and the driver methods of its Trevo bandwidth
// compression. The graph engine decides which regions to configure and when;
// these calls only carry the requests to the driver and its answers back.
#include <cstddef>
#include <cstdint>

#include "zp/export.h"
#include "zp/types64.h"

// One region as the caller describes it: kind (sent as the region's flag),
// a parameter, three values and two attributes (the first sent as its mode).
struct TrevoRegion {
  uint8_t kind;
  uint8_t reserved0;
  uint16_t param;
  uint32_t reserved1;
  u64_a8 first;
  u64_a8 second;
  u64_a8 third;
  uint8_t attr1;
  uint8_t attr2;
};
static_assert(sizeof(TrevoRegion) == 40 && alignof(TrevoRegion) == 8);
static_assert(offsetof(TrevoRegion, param) == 2 && offsetof(TrevoRegion, first) == 8);
static_assert(offsetof(TrevoRegion, third) == 24 && offsetof(TrevoRegion, attr1) == 32);
static_assert(offsetof(TrevoRegion, attr2) == 33);

constexpr uint32_t kTrevoMaxRegions = 8;

// The caller's region list: a count word, then the records from offset 8.
struct TrevoRegionList {
  uint32_t count;
  TrevoRegion regions[kTrevoMaxRegions];
};
static_assert(offsetof(TrevoRegionList, regions) == 8);

// The request of driver method 262: the count, then one record per region.
struct TrevoRequestRecord {
  uint8_t flag;
  uint8_t reserved0[7];
  u64_a8 first;
  u64_a8 second;
  u64_a8 third;
  uint32_t one;  // always 1
  uint32_t reserved1;
  u64_a8 first_again;
  u64_a8 second_again;
  uint8_t mode;
  uint8_t reserved2[79];
};
struct TrevoRequest {
  uint32_t count;
  uint32_t reserved;
  TrevoRequestRecord records[kTrevoMaxRegions];
};
static_assert(sizeof(TrevoRequestRecord) == 136 && offsetof(TrevoRequestRecord, one) == 32);
static_assert(offsetof(TrevoRequestRecord, first_again) == 40 && offsetof(TrevoRequestRecord, mode) == 56);
static_assert(sizeof(TrevoRequest) == 1096 && offsetof(TrevoRequest, records) == 8);

// Hardware version reported for a missing or silent driver.
constexpr int kTrevoDefaultVersion = 30;

extern "C" {

// A client of "/dev/ceng_srm" when that node reports the resource-manager
// capability (selector 4), else of "/dev/ceng". The driver client's handle:
// positive, or 0 / negative when nothing opened.
ZP_EXPORT int nn_os_srm_open(void);
ZP_EXPORT int nn_os_srm_close(int handle);
// The Trevo hardware version: the driver's answer when above 10, else 30.
ZP_EXPORT int nn_os_trevo_query(int handle);
// Sends the regions of `list` (method 262); the driver writes one identifier
// per region into ids. A list of more than 8 regions does not fit the request
// and is refused with -1 (logged) without a call. The driver's result.
ZP_EXPORT int nn_os_trevo_configure(int handle, const TrevoRegionList* list, uint32_t* ids);
// Property `selector` into *value (method 263); for the extended capability
// (selector 4) an early firmware revision forces *value to 0. The result of 263.
ZP_EXPORT int nn_os_trevo_query_selector(int handle, uint32_t selector, uint32_t* value);
// Releases one configured region (method 258); the driver's result.
ZP_EXPORT int nn_os_trevo_disable(int handle, uint32_t id);
// Clears the driver's statistics (method 261); a failure is logged at debug level.
ZP_EXPORT int nn_os_trevo_clear_stats(int handle);
// Method 264, or 260 when 264 fails; the result of the last call.
ZP_EXPORT int nn_os_trevo_method264(int handle, uintptr_t arg);

}  // extern "C"
