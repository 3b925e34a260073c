#pragma once
// A graph's Trevo context: its client of the compute-engine driver, the
// hardware's capabilities, the compressed regions the graph's Trevo set-up
// collects (at most 8) and the driver's identifiers of the configured ones.
#include <cstddef>
#include <cstdint>

#include "engine/os/trevo_driver.h"
#include "zp/types64.h"

// How a caller describes a region besides its three values.
struct TrevoRegionDesc {
  uint8_t kind;
  uint8_t reserved0;
  uint16_t param;
  uint8_t attr1;
  uint8_t param_given;  // bit 0: param holds the region's parameter
  uint8_t attr2;
  uint8_t reserved1;
};
static_assert(sizeof(TrevoRegionDesc) == 8 && offsetof(TrevoRegionDesc, param) == 2);
static_assert(offsetof(TrevoRegionDesc, attr1) == 4 && offsetof(TrevoRegionDesc, attr2) == 6);

// The driver's statistics record: five 64-bit values, the third's first word
// a float that is -1.0 until the record has been fetched.
struct TrevoStats {
  u64_a8 counter0;
  u64_a8 counter1;
  float rate;  // -1.0 while no statistics are collected
  uint32_t words[5];
};
static_assert(sizeof(TrevoStats) == 40 && offsetof(TrevoStats, rate) == 16);

class TrevoContext {
 public:
  static constexpr uint16_t kWideParam = 512;  // default parameter from hardware version 40 on

  // Clears every field and opens the driver; the handle may be a failure
  // (the driver calls then fail in turn).
  void open();
  void close() noexcept;
  // Stores `word`, reads the hardware version and the extended capability.
  void query(uint32_t word);
  // 0, or -1 with 8 regions present.
  int add_region(uint64_t first, uint64_t second, uint64_t third, TrevoRegionDesc desc);
  // Hands the regions to the driver, which fills the identifiers; its result
  // (0 without regions, when nothing is sent).
  int configure();
  // Gives every configured region back; the list and its counters become empty.
  void release_regions();
  // Clears the driver's statistics when they are collected and a region was
  // counted; the driver's result, else 0.
  int clear_stats();
  // The bandwidth statistics: the record is fetched from the driver once
  // (all zero when that fails or there is no driver), then `which` 1 or 2
  // selects its first or second value; any other gives 0.
  uint64_t bandwidth_stats(unsigned which);

  // Regions without a given parameter in the low word, with one in the high word.
  uint64_t region_counts() const { return (uint64_t{n_with_param} << 32) | n_without_param; }
  uint32_t region_count() const { return list.count; }

  int32_t handle = 0;
  uint8_t extended = 0;  // capability 4 reported as 1
  int32_t hw_version = 0;
  uint32_t word = 0;  // the caller's value at the query
  TrevoRegionList list{};
  uint32_t ids[kTrevoMaxRegions] = {};
  uint32_t n_without_param = 0;
  uint32_t n_with_param = 0;
  TrevoStats stats{};
  uint16_t default_param = 0;
};
