/*
 * Reads options by name from a graph option record and checks the text that comes back, the return
 * code and the log lines. A known name gives 0 and replaces the caller's string; an unknown one
 * gives -1 and leaves the string as it was. The record tests build their own GraphOptions, so a
 * value set in one cannot reach another. The last tests call the joining and splitting helpers
 * directly, without a record. The two are not exact inverses: joining keeps an empty middle
 * element, while splitting swallows a run of commas whole.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/os/graph_options.h"
#include "tests/support/log_capture.h"
#include "zeltodsp_log.h"

namespace options_get_test {
namespace {

// Flags print as 0 or 1, integers in decimal, floating-point values with six decimals, and lists
// joined by commas. A single-precision default such as 1747.2 prints as 1747.199951 because the
// nearest float lies slightly below it.
TEST(GraphOptionsGet, DefaultTextsOfEveryKind) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"O", "2"},
      {"P", "0"},
      {"largest_memory_alloc_size", "4294967040"},
      {"fuse_memgroups", "-4"},
      {"seq_sf_svf_en", "1"},
      {"sched_abort_on_mistake", "0"},
      {"sched_outer_timeout", "3600000"},
      {"tolm_bounding_tolm_freq_mhz", "1747.199951"},
      {"seq_sf_mlh_svf_max_tcm_ratio", "0.970000"},
      {"sim_input_dependent_ops_optimism", "-1.000000"},
      {"sim_missing_cost_weight", "0.040000"},
      {"train_core_freq", "1000000.000000"},
      {"seq_sap_threshold", "-1.000000"},
      {"op_registry_list", "core,test,Qu16_h8w4d32"},
      {"optimization_registry_list", "core,test"},
      {"sim_tesk_placement", "0,1,2,3,4,5,6,7"},
      {"pmu_sample_evt", ""},
      {"serialization_method", "IN_MEMORY_FILE_OUT"},
      {"tolm_type", ""},
      {"seq_sf_svf0_parallelism_cfg", "8tolm+8sarn+1dreb+8others"},
      {"sim_trace_simple", "simple_flow_ormtimate_trace.json"},
  };
  GraphOptions opts;
  for (const auto& c : cases) {
    // The start text matters for rows that expect an empty result: a lookup that returned 0
    // without writing would leave "previous" here and fail.
    std::string out = "previous";
    EXPECT_EQ(opts.get_option(c.name, out), 0) << c.name;
    EXPECT_EQ(out, c.text) << c.name;
  }
}

TEST(GraphOptionsGet, UnknownNamesGiveMinusOneAndLeaveOutAlone) {
  GraphOptions opts;
  // Names must match exactly, with case and blanks counted, so both a shortened and a lengthened
  // sched_regions miss. The unnamed_ fields are members of the record but cannot be reached by
  // name.
  for (const char* name : {"o", "", "sched_regions ", " sched_regions", "sched_region", "sched_regionsx", "Sched_regions",
                           "unnamed_0", "unnamed_2"}) {
    std::string out = "untouched";
    EXPECT_EQ(opts.get_option(name, out), -1) << '"' << name << '"';
    EXPECT_EQ(out, "untouched") << '"' << name << '"';
  }
  std::string out = "untouched";
  EXPECT_EQ(opts.get_option(nullptr, out), -1);
  EXPECT_EQ(out, "untouched");
}

TEST(GraphOptionsGet, LogLinesFollowTheLevel) {
  GraphOptions opts;
  std::string out;
  {
    // A hit logs one line at this level and a miss two, so the two calls give three: m[1] and m[2]
    // both belong to the lookup of "o".
    zp_test::LogCapture cap(11);
    ASSERT_EQ(opts.get_option("O", out), 0);
    ASSERT_EQ(opts.get_option("o", out), -1);
    auto m = cap.messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].level, ZLOG_LEVEL_DEBUG);
    EXPECT_EQ(m[0].text, "options:122:Getting option <O>\n");
    EXPECT_EQ(m[1].text, "options:122:Getting option <o>\n");
    EXPECT_EQ(m[2].level, ZLOG_LEVEL_WARNING);
    EXPECT_EQ(m[2].text, "options:131:WARNING:Option o not found\n");
  }
  {
    zp_test::LogCapture cap(1);  // warnings only: no "Getting option" line
    ASSERT_EQ(opts.get_option("nope", out), -1);
    auto m = cap.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "options:131:WARNING:Option nope not found\n");
  }
  {
    // The debug line appears at level 11 and not at 10, so the threshold lies between the two.
    zp_test::LogCapture cap(10);
    ASSERT_EQ(opts.get_option("O", out), 0);
    EXPECT_TRUE(cap.messages().empty());
  }
  {
    zp_test::LogCapture cap(0);  // the not-found warning is below level 0
    ASSERT_EQ(opts.get_option("nope", out), -1);
    EXPECT_TRUE(cap.messages().empty());
  }
}

TEST(GraphOptionsGet, OutIsReplacedNotAppendedTo) {
  GraphOptions opts;
  std::string out(10000, 'x');
  ASSERT_EQ(opts.get_option("sched_regions", out), 0);
  EXPECT_EQ(out, "200");
  ASSERT_EQ(opts.get_option("sched_regions", out), 0);
  EXPECT_EQ(out, "200");
}

TEST(GraphOptionsGet, ReadsBackWhatWasSet) {
  GraphOptions opts;
  std::string out;
  ASSERT_EQ(opts.set_option("concurrent_deserialize_patch", "12,34"), 0);
  ASSERT_EQ(opts.get_option("concurrent_deserialize_patch", out), 0);
  EXPECT_EQ(out, "12,34");
  // This bypasses set_option, so get_option has to read the live field and not a copy kept by the
  // setter.
  opts.tolm_type = fixed_option_texts[FIXED_TEXT_BG];  // graph code writes fields directly
  ASSERT_EQ(opts.get_option("tolm_type", out), 0);
  EXPECT_EQ(out, "bg");
}

TEST(OptionTextHelpers, Join) {
  const std::vector<std::string> none;
  const std::vector<std::string> one = {"core"};
  const std::vector<std::string> three = {"a", "", "c"};
  // For an empty vector data() may be null, so the helper has to compare the two ends before it
  // reads anything.
  EXPECT_EQ(join_text_list(none.data(), none.data()), "");
  EXPECT_EQ(join_text_list(one.data(), one.data() + 1), "core");
  EXPECT_EQ(join_text_list(three.data(), three.data() + 3), "a,,c");
  const uint32_t values[] = {0, 4294967295u, 16};
  EXPECT_EQ(join_uint_list(values, values), "");
  EXPECT_EQ(join_uint_list(values + 1, values + 2), "4294967295");
  EXPECT_EQ(join_uint_list(values, values + 3), "0,4294967295,16");
}

// A leading run of commas leaves one empty first piece, while a trailing run leaves nothing. Text
// made only of commas therefore keeps a single empty piece, and empty text gives no piece at all.
TEST(OptionTextHelpers, SplitAtCommaRuns) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_comma_runs(""), V{});
  EXPECT_EQ(split_comma_runs("word"), V{"word"});
  EXPECT_EQ(split_comma_runs("a,,b"), (V{"a", "b"}));
  EXPECT_EQ(split_comma_runs(",a"), (V{"", "a"}));
  EXPECT_EQ(split_comma_runs("a,"), V{"a"});
  EXPECT_EQ(split_comma_runs("a,,,"), V{"a"});
  EXPECT_EQ(split_comma_runs(",,,"), V{""});
  EXPECT_EQ(split_comma_runs(" a , b"), (V{" a ", " b"}));
  EXPECT_EQ(split_comma_runs(",,a,b,,c,"), (V{"", "a", "b", "c"}));
}

TEST(OptionTextHelpers, LongCommaRunsAreOneSeparator) {
  // A million commas: a backtracking regex engine would recurse once per comma.
  std::string text = "a" + std::string(1000000, ',') + "b";
  EXPECT_EQ(split_comma_runs(text), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_comma_runs(std::string(1000000, ',')), std::vector<std::string>{""});
}

}  // namespace
}  // namespace options_get_test
