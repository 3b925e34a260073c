/*
 * Checks the listing of all options as name and text pairs: its length, its order, its default
 * texts, and that it is a copy of the record at the time of the call. The expected pairs come from
 * an included golden table, used once for a fresh record and once for a record that was changed
 * and then reset by init_defaults. The last test reads the typed fields directly, since a field
 * could print the right text and still hold a slightly different value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/os/graph_options.h"
#include "tests/support/log_capture.h"

namespace options_listing_test {
namespace {

// The table is built on the first call and then shared. The included text lands inside the braces
// of the initializer, so it must consist of pair initializers alone.
const std::vector<GraphOptionPair>& golden() {
  static const std::vector<GraphOptionPair> g = {
#include "tests/engine/os/options_golden_listing.inc"
  };
  return g;
}

// Whole-listing comparison that names the first few differing positions.
void expect_listing(const std::vector<GraphOptionPair>& got, const std::vector<GraphOptionPair>& want) {
  // A size mismatch leaves this function only, which keeps got[i] in range below; the calling test
  // carries on.
  ASSERT_EQ(got.size(), want.size());
  int shown = 0;
  for (std::size_t i = 0; i < want.size() && shown < 10; ++i) {
    if (got[i] != want[i]) {
      // Positions are reported from 1, so index 255 in OrderLandmarks would show up here as
      // position 256.
      ADD_FAILURE() << "position " << i + 1 << ": got (" << got[i].first << ", " << got[i].second << "), want ("
                    << want[i].first << ", " << want[i].second << ")";
      ++shown;
    }
  }
  // The loop stops after ten differences, so the verdict is taken from a comparison of the whole
  // lists.
  EXPECT_TRUE(got == want);
}

TEST(GraphOptionsListing, FreshRecordListsAll524DefaultsInDeclaredOrder) {
  ASSERT_EQ(golden().size(), 524u);
  GraphOptions opts;
  opts.init_defaults();
  expect_listing(opts.get_all_options(), golden());
}

TEST(GraphOptionsListing, OrderLandmarks) {
  GraphOptions opts;
  auto list = opts.get_all_options();
  ASSERT_EQ(list.size(), 524u);
  EXPECT_EQ(list.front(), GraphOptionPair("O", "2"));
  // These three entries pin P in the middle of the listing. The order is neither alphabetical nor
  // by length of name, so code that relies on it must follow the declaration.
  EXPECT_EQ(list[254].first, "persistent_state_defer_alloc");
  EXPECT_EQ(list[255], GraphOptionPair("P", "0"));
  EXPECT_EQ(list[256].first, "num_prepare_threads");
  EXPECT_EQ(list.back(), GraphOptionPair("sim_db_write_mc_factor", "1.000000"));
}

TEST(GraphOptionsListing, ListingIsASnapshotAndRepeatsForAnUnchangedRecord) {
  GraphOptions opts;
  auto first = opts.get_all_options();
  EXPECT_EQ(opts.get_all_options(), first);

  ASSERT_EQ(opts.set_option("O", "3"), 0);
  EXPECT_EQ(first.front(), GraphOptionPair("O", "2"));  // taken before the change
  auto after = opts.get_all_options();
  EXPECT_EQ(after.front(), GraphOptionPair("O", "3"));
  // Undoing the one expected change in the copy makes the lists equal only if the other 523 pairs
  // stayed the same.
  after.front().second = "2";
  EXPECT_EQ(after, first);  // nothing else moved
}

TEST(GraphOptionsListing, ListingLogsNothing) {
  // Capturing starts before the record is built, so construction has to be silent too.
  zp_test::LogCapture cap(11);
  GraphOptions opts;
  (void)opts.get_all_options();
  EXPECT_TRUE(cap.messages().empty());
}

TEST(GraphOptionsListing, InitDefaultsRestoresEveryKind) {
  GraphOptions opts;
  // Lists change in both directions: sim_tesk_placement goes from eight entries to none and
  // pmu_sample_evt from none to two, so the reset must refill one and clear the other.
  const char* const changes[][2] = {
      {"O", "9"},
      {"seq_sf_svf_en", "0"},
      {"num_tesks", "7"},
      {"tolm_bounding_tolm_freq_mhz", "1"},
      {"seq_sap_threshold", "3"},
      {"seq_sf_op_sort_mode", "x"},
      {"op_registry_list", "a,b"},
      {"sim_tesk_placement", ""},
      {"pmu_sample_evt", "1,2"},
      {"tolm_type", "bg"},
      {"serialization_method", "none"},
  };
  for (const auto& c : changes) ASSERT_EQ(opts.set_option(c[0], c[1]), 0) << c[0];
  // The unnamed fields are written and read directly, so their reset is checked apart from the
  // listing.
  opts.unnamed_1 = 5;
  opts.unnamed_3 = 5;
  opts.init_defaults();
  expect_listing(opts.get_all_options(), golden());
  EXPECT_EQ(opts.unnamed_1, 0);
  EXPECT_EQ(opts.unnamed_3, 0u);
}

// The typed fields graph code reads directly hold the kind's representation.
TEST(GraphOptionsListing, TypedFieldsHoldTheirDefaults) {
  GraphOptions opts;
  EXPECT_EQ(opts.O, 2);
  EXPECT_EQ(opts.vtcm_total_kb, -1);
  EXPECT_EQ(opts.largest_memory_alloc_size, 0xFFFFFF00u);
  EXPECT_TRUE(opts.perf_hysteresis);
  EXPECT_FALSE(opts.skip_pmus);
  // Widened single-precision defaults, exactly.
  EXPECT_EQ(opts.seq_sf_mlh_svf_max_tcm_ratio, 0.9700000286102295);
  // The literal is the single-precision neighbour of 0.85 written out as a double. Comparing with
  // 0.85 itself would fail, although both print as 0.850000.
  EXPECT_EQ(opts.seq_cbs_tcm_threshold, 0.8500000238418579);
  EXPECT_EQ(opts.seq_weight_caching_pct, 0.800000011920929);
  EXPECT_EQ(opts.tolm_bounding_tolm_freq_mhz, 1747.2f);
  EXPECT_EQ(opts.op_registry_list, (std::vector<std::string>{"core", "test", "Qu16_h8w4d32"}));
  EXPECT_EQ(opts.sim_tesk_placement, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(opts.komprad_buffer_input_types.empty());
  // Fixed texts are NUL-terminated and their length counts the characters before the NUL.
  EXPECT_EQ(opts.serialization_method.size, 18u);
  EXPECT_EQ(std::strlen(opts.serialization_method.data), 18u);
  EXPECT_EQ(opts.serialization_method.view(), "IN_MEMORY_FILE_OUT");
  EXPECT_EQ(opts.tolm_type.size, 0u);
  EXPECT_EQ(opts.tolm_type.data[0], '\0');
  EXPECT_EQ(opts.unnamed_0, 0);
  EXPECT_EQ(opts.unnamed_2, 0u);
  EXPECT_EQ(opts.unnamed_4, 0);
}

}  // namespace
}  // namespace options_listing_test
