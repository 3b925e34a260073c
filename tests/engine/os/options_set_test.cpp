/*
 * Sets options by name and text, then checks the stored value, the text read back and the log.
 * Table-driven tests go through check_cases, which uses a fresh record for each row and compares
 * the full listing, so a setter that touches another option fails. Where the printed text would
 * hide a difference, tests look at the typed field instead. Conversion is lenient: text that is no
 * number becomes 0 and the call still succeeds. In these tests -1 comes back only for unknown
 * names and for values above the bound of a sizing option.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/os/graph_options.h"
#include "tests/support/log_capture.h"
#include "zeltodsp_log.h"

namespace options_set_test {
namespace {

using namespace std::string_literals;

// The value is a std::string so that a row can carry an embedded NUL. The expected text is a C
// string, so a row cannot expect a NUL in the result; TextsAreCopiedWhole checks that case by
// hand.
struct SetCase {
  const char* name;
  std::string value;
  const char* text;  // what the option reads back as
};

// Going through c_str() ends the value at its first NUL, so the expected line for a value of 5,
// NUL, 9 says "to <5>" even where the option stores the whole text.
std::string setting_line(const char* name, const std::string& value) {
  return "options:83:Setting option <"s + name + "> to <" + value.c_str() + ">\n";
}

// Sets one option on a fresh record and checks the result, the one log line,
// the text read back, and that no other option changed.
void check_cases(const std::vector<SetCase>& cases) {
  const std::vector<GraphOptionPair> fresh = GraphOptions().get_all_options();
  for (const SetCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " <- \"" + c.value + "\"");
    GraphOptions opts;
    {
      // The block ends the capture before get_option runs, which at level 11 would add a line of
      // its own.
      zp_test::LogCapture cap(11);
      ASSERT_EQ(opts.set_option(c.name, c.value), 0);
      auto m = cap.messages();
      ASSERT_EQ(m.size(), 1u);
      EXPECT_EQ(m[0].level, ZLOG_LEVEL_DEBUG);
      EXPECT_EQ(m[0].text, setting_line(c.name, c.value));
    }
    std::string out;
    ASSERT_EQ(opts.get_option(c.name, out), 0);
    EXPECT_EQ(out, c.text);
    auto after = opts.get_all_options();
    ASSERT_EQ(after.size(), fresh.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      // The left side is a std::string, so this compares characters and not addresses, although
      // c.name is a pointer.
      if (fresh[i].first == c.name)
        EXPECT_EQ(after[i].second, c.text);
      else
        EXPECT_EQ(after[i], fresh[i]);
    }
  }
}

TEST(GraphOptionsSet, OneLetterOptionLeadsTheListing) {
  GraphOptions opts;
  ASSERT_EQ(opts.set_option("O", "3"), 0);
  EXPECT_EQ(opts.get_all_options().front(), GraphOptionPair("O", "3"));
  ASSERT_EQ(opts.set_option("P", "0x10"), 0);
  EXPECT_EQ(opts.P, 16);
}

// A flag is on when the parsed 64-bit number is not zero. 4294967296 is 2^32, whose low 32 bits
// are all 0, so cutting it to 32 bits first would wrongly turn the flag off. Words are not
// understood: "true" has no leading digits, parses as 0, and so switches off an option that is on
// by default.
TEST(GraphOptionsSet, FlagsTestAll64Bits) {
  // sched_abort_on_mistake defaults to false, seq_sf_svf_en to true.
  check_cases({
      {"sched_abort_on_mistake", "1", "1"},
      {"sched_abort_on_mistake", "5", "1"},
      {"sched_abort_on_mistake", "-1", "1"},
      {"sched_abort_on_mistake", "4294967296", "1"},
      {"sched_abort_on_mistake", "0x100000000", "1"},
      {"sched_abort_on_mistake", "true", "0"},
      {"seq_sf_svf_en", "0", "0"},
      {"seq_sf_svf_en", "", "0"},
      {"seq_sf_svf_en", "true", "0"},
      {"seq_sf_svf_en", "false", "0"},
      {"seq_sf_svf_en", "00", "0"},
  });
  GraphOptions opts;
  ASSERT_EQ(opts.set_option("sched_abort_on_mistake", "77"), 0);
  // Reading the flag as a bool could hide a stored 77, so its byte is inspected. Access through
  // unsigned char is allowed for an object of any type.
  EXPECT_EQ(reinterpret_cast<const unsigned char&>(opts.sched_abort_on_mistake), 1u);  // only 0 or 1
}

// The prefix picks the base: 0x means hexadecimal and a leading 0 octal, so 010 is 8, while 08
// stops before the 8 and gives 0. Parsing ends at the first character that does not fit, which
// makes 1e3 a 1. 2147483648 is 0x80000000, which read as a signed 32-bit number is -2147483648.
TEST(GraphOptionsSet, SignedIntegersTakeTheLow32BitsOfStrtoull) {
  check_cases({
      {"sched_regions", "-1", "-1"},
      {"sched_regions", "0x80000000", "-2147483648"},
      {"sched_regions", "0X7fffffff", "2147483647"},
      {"sched_regions", "2147483648", "-2147483648"},
      {"sched_regions", "010", "8"},
      {"sched_regions", "08", "0"},
      {"sched_regions", "0777", "511"},
      {"sched_regions", "12abc", "12"},
      {"sched_regions", "  7", "7"},
      {"sched_regions", "\t\n 9", "9"},
      {"sched_regions", "+5", "5"},
      {"sched_regions", "-0x10", "-16"},
      {"sched_regions", "99999999999999999999", "-1"},  // saturates at 2^64-1
      {"sched_regions", "4294967296", "0"},
      {"sched_regions", "4294967297", "1"},
      {"sched_regions", "1e3", "1"},
      {"sched_regions", "0x", "0"},
      {"sched_regions", "-", "0"},
      {"sched_regions", "abc", "0"},
      {"sched_regions", "", "0"},
      {"sched_regions", "5\0" "9"s, "5"},  // read up to the first NUL
  });
}

// Options that size an allocation refuse a value above their bound, and the
// record keeps the value it had; 0 and negative values size nothing.
TEST(GraphOptionsSet, SizingOptionsRefuseValuesAboveTheirBound) {
  // The bound applies to the converted number, not to the text: 4294967295 becomes -1 and passes,
  // while 2147483647 stays positive and is refused. 4294983680 is 2^32 + 16384, so it lands
  // exactly on the bound, which is still accepted.
  struct Case {
    const char* value;
    int result;
    int32_t stored;  // the field afterwards (it holds 7 before)
  } cases[] = {
      {"16384", 0, 16384},      {"0x4000", 0, 16384}, {"16385", -1, 7},        {"9999999", -1, 7},
      {"2147483647", -1, 7},    {"0", 0, 0},          {"-1", 0, -1},           {"4294967295", 0, -1},
      {"4294983680", 0, 16384},  // the low 32 bits are the value
  };
  for (const char* name : {"run_trace_size", "yield_stats_size"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " = " + c.value);
      GraphOptions o;
      // No accepted row stores 7, so reading 7 back can only mean that the earlier value was kept.
      ASSERT_EQ(o.set_option(name, "7"), 0);
      zp_test::LogCapture cap;
      EXPECT_EQ(o.set_option(name, c.value), c.result);
      std::string text;
      ASSERT_EQ(o.get_option(name, text), 0);
      EXPECT_EQ(text, std::to_string(c.stored));
      if (c.result != 0) {
        EXPECT_TRUE(cap.contains(std::string("options:94::ERROR:Option ") + name + " value " + c.value +
                                 " is above its bound of 16384; not set\n"));
      }
    }
  }
}

// The conversion is the one used for signed options, with the low half read as unsigned. For
// -4294967295 the negation gives 0xFFFFFFFF00000001, whose low 32 bits are 1.
TEST(GraphOptionsSet, UnsignedIntegers) {
  check_cases({
      {"num_tesks", "-1", "4294967295"},
      {"num_tesks", "4294967295", "4294967295"},
      {"num_tesks", "4294967296", "0"},
      {"num_tesks", "0xFFFFFF00", "4294967040"},
      {"num_tesks", "0777", "511"},
      {"num_tesks", "99999999999999999999", "4294967295"},
      {"num_tesks", "-4294967295", "1"},  // negated modulo 2^64, then the low 32 bits
      {"num_tesks", "x", "0"},
  });
}

// Six decimals hide small values: 1e-9 reads back as 0.000000. Parsing stops at the first
// character that does not fit, so a decimal comma cuts "1,5" down to 1. Hexadecimal floats work,
// with 0x1p-2 being 1 * 2^-2 = 0.25, and a number too large for a double becomes infinity instead
// of an error.
TEST(GraphOptionsSet, Doubles) {
  check_cases({
      {"sched_threshold_ratio", "2.5", "2.500000"},
      {"sched_threshold_ratio", "1e-9", "0.000000"},
      {"sched_threshold_ratio", "-0.75", "-0.750000"},
      {"sched_threshold_ratio", "  3.5xyz", "3.500000"},
      {"sched_threshold_ratio", "1,5", "1.000000"},
      {"sched_threshold_ratio", "0x1p-2", "0.250000"},
      {"sched_threshold_ratio", "1e400", "inf"},
      {"sched_threshold_ratio", "-1e400", "-inf"},
      {"sched_threshold_ratio", "-INFINITY", "-inf"},
      {"sched_threshold_ratio", "abc", "0.000000"},
      {"sched_threshold_ratio", "", "0.000000"},
      {"sched_threshold_ratio", "1e300",
       "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864"
       "0437044438328838781769425232353604305756447921847867069828483872009265758037378302337947880900593689"
       "5323497079994508111903896764088007465274278014249457925878882005684283811566947219638686545940054016"
       "0.000000"},
  });
  GraphOptions opts;
  ASSERT_EQ(opts.set_option("train_core_freq", "0.1"), 0);
  EXPECT_EQ(opts.train_core_freq, 0.1);
  ASSERT_EQ(opts.set_option("train_core_freq", "nan"), 0);
  // NaN is unequal to itself, so EXPECT_EQ could never pass here.
  EXPECT_TRUE(std::isnan(opts.train_core_freq));
}

TEST(GraphOptionsSet, SinglesRoundToTheNearestSingleValue) {
  check_cases({
      {"sim_missing_cost_weight", "0.1", "0.100000"},
      {"sim_missing_cost_weight", "1747.2", "1747.199951"},
      {"sim_missing_cost_weight", "1e40", "inf"},
      {"sim_missing_cost_weight", "-1e40", "-inf"},
      {"sim_missing_cost_weight", "x", "0.000000"},
  });
  GraphOptions opts;
  // Returns the field itself, because 0.1 and 0.1f both print as 0.100000 and the text could not
  // show which one is stored.
  auto single = [&](const char* text) {
    EXPECT_EQ(opts.set_option("sim_default_cost", text), 0);
    return opts.sim_default_cost;
  };
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(single("0.1"), 0.1f);
  EXPECT_EQ(single("1e40"), inf);
  EXPECT_EQ(single("-1e40"), -inf);
  EXPECT_EQ(single("1e400"), inf);
  // Past FLT_MAX but below the halfway point to 2^128: FLT_MAX; from halfway on: infinity.
  EXPECT_EQ(single("3.4028235677e38"), FLT_MAX);
  EXPECT_EQ(single("-3.4028235677e38"), -FLT_MAX);
  // This is the exact midpoint between FLT_MAX, 0x1.fffffep+127, and 2^128. The tie goes to the
  // even neighbour and so to infinity; the value on the next line is just below the midpoint and
  // falls back to FLT_MAX.
  EXPECT_EQ(single("0x1.ffffffp+127"), inf);
  EXPECT_EQ(single("0x1.fffffefffffffp+127"), FLT_MAX);
  // 2^-149 is the smallest positive single value and must survive as a subnormal. 1e-50 is far
  // less than half of it and rounds to 0.
  EXPECT_EQ(single("0x1p-149"), std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(single("1e-50"), 0.0f);
  EXPECT_TRUE(std::isnan(single("nan")));
}

TEST(GraphOptionsSet, TextsAreCopiedWhole) {
  check_cases({
      {"ident", "", ""},
      {"ident", "  two  blanks  ", "  two  blanks  "},
      {"ident", "a,,b", "a,,b"},
      {"seq_sf_op_sort_mode", "", ""},
      {"seq_sf_op_sort_mode", "0x10", "0x10"},
  });
  GraphOptions opts;
  // The s suffix keeps the character after the NUL; a string built from the plain literal would
  // end at "a".
  const std::string with_nul = "a\0b"s;
  ASSERT_EQ(opts.set_option("ident", with_nul), 0);
  // The NUL survives setting and reading, so a text option must not pass through a C string in
  // either direction.
  EXPECT_EQ(opts.ident, with_nul);
  std::string out;
  ASSERT_EQ(opts.get_option("ident", out), 0);
  EXPECT_EQ(out, with_nul);
}

// The text read back is the list joined again, so it is a tidied form of the input: "a,,b" becomes
// "a,b". Both ",,," and empty text read back as empty, although the first stores one empty element
// and the second none; only the checks on the field tell them apart.
TEST(GraphOptionsSet, TextListsSplitAtCommaRuns) {
  check_cases({
      {"op_registry_list", "a,,b", "a,b"},
      {"op_registry_list", ",a", ",a"},
      {"op_registry_list", "a,", "a"},
      {"op_registry_list", ",,,", ""},
      {"op_registry_list", "a, b", "a, b"},
      {"op_registry_list", "", ""},
      {"optimization_registry_list", "only", "only"},
  });
  using V = std::vector<std::string>;
  GraphOptions opts;
  auto list = [&](const std::string& text) {
    EXPECT_EQ(opts.set_option("op_registry_list", text), 0);
    return opts.op_registry_list;
  };
  EXPECT_EQ(list("a,,b"), (V{"a", "b"}));
  EXPECT_EQ(list(",a"), (V{"", "a"}));
  EXPECT_EQ(list("a,"), V{"a"});
  EXPECT_EQ(list(",,,"), V{""});
  EXPECT_EQ(list("a, b"), (V{"a", " b"}));
  EXPECT_EQ(list(""), V{});
  EXPECT_EQ(list("x" + std::string(1000000, ',') + "y"), (V{"x", "y"}));
}

// The text is split at comma runs first, then each piece is converted like an unsigned option. The
// empty piece before a leading comma converts to 0, so ",5" gives 0,5 and ",," gives a single 0.
// In "7,,010," the trailing comma adds nothing and 010 is octal 8.
TEST(GraphOptionsSet, UnsignedListsConvertEachPiece) {
  check_cases({
      {"pmu_sample_evt", "1,0x10,-1", "1,16,4294967295"},
      {"pmu_sample_evt", ",5", "0,5"},
      {"pmu_sample_evt", "abc", "0"},
      {"pmu_sample_evt", ",,", "0"},
      {"pmu_sample_evt", "7,,010,", "7,8"},
      {"pmu_sample_evt", " 3, 4", "3,4"},
      {"sim_tesk_placement", "", ""},
      {"komprad_buffer_input_types", "4294967296,2", "0,2"},
  });
  GraphOptions opts;
  ASSERT_EQ(opts.set_option("pmu_sample_evt", "1,0x10,-1"), 0);
  EXPECT_EQ(opts.pmu_sample_evt, (std::vector<uint32_t>{1, 16, 4294967295u}));
  ASSERT_EQ(opts.set_option("pmu_sample_evt", ""), 0);
  EXPECT_TRUE(opts.pmu_sample_evt.empty());
}

// A value has to equal a table entry in full, length included, so a different case, a leading
// blank or a trailing NUL all miss. A miss still returns 0 and logs just the usual setting line,
// so a caller notices it only by reading the option back.
TEST(GraphOptionsSet, FixedTextsTakeOnlyTableEntries) {
  check_cases({
      {"tolm_type", "bg", "bg"},
      {"tolm_type", "fg", "fg"},
      {"tolm_type", "none", "none"},
      {"tolm_type", "BG", "unknown_option_value"},
      {"tolm_type", " bg", "unknown_option_value"},
      {"tolm_type", "bg\0"s, "unknown_option_value"},
      {"tolm_type", "unknown_option_value", "unknown_option_value"},
      {"serialization_method", "", ""},
      // The default is not in the table, so it cannot be set back by name.
      {"serialization_method", "IN_MEMORY_FILE_OUT", "unknown_option_value"},
  });
  // The option refers to the table's own text, never to the caller's value.
  GraphOptions opts;
  for (unsigned i = 0; i < FIXED_TEXT_COUNT; ++i) {
    // This copy dies at the end of each round, so an option that pointed into it would be left
    // dangling.
    std::string value(fixed_option_texts[i].view());
    ASSERT_EQ(opts.set_option("tolm_type", value), 0);
    EXPECT_EQ(opts.tolm_type.data, fixed_option_texts[i].data) << i;
    EXPECT_EQ(opts.tolm_type.size, fixed_option_texts[i].size) << i;
  }
  ASSERT_EQ(opts.set_option("tolm_type", "whatever"), 0);
  EXPECT_EQ(opts.tolm_type.data, fixed_option_texts[FIXED_TEXT_UNKNOWN].data);
  // Twenty is the length of unknown_option_value without its NUL.
  EXPECT_EQ(opts.tolm_type.size, 20u);
}

TEST(GraphOptionsSet, LastSettingWins) {
  GraphOptions opts;
  ASSERT_EQ(opts.set_option("ident", "first"), 0);
  ASSERT_EQ(opts.set_option("ident", "second"), 0);
  EXPECT_EQ(opts.ident, "second");
  ASSERT_EQ(opts.set_option("op_registry_list", "a,b,c"), 0);
  // A list is replaced and not extended, so one entry takes the place of three.
  ASSERT_EQ(opts.set_option("op_registry_list", "d"), 0);
  EXPECT_EQ(opts.op_registry_list, std::vector<std::string>{"d"});
}

TEST(GraphOptionsSet, UnknownNameIsReportedAndChangesNothing) {
  const std::vector<GraphOptionPair> fresh = GraphOptions().get_all_options();
  // The unnamed_ fields and set_option are members of the record, which shows that being a member
  // does not make a name an option.
  for (const char* name : {"o", "O ", " O", "", "sched_regions ", "SCHED_REGIONS", "sched_region", "sched_regionsx",
                           "unnamed_0", "unnamed_4", "set_option"}) {
    SCOPED_TRACE('"' + std::string(name) + '"');
    GraphOptions opts;
    {
      // An unknown name is an error when setting, so it is logged even at level 0, where the
      // not-found warning of get_option is dropped.
      zp_test::LogCapture cap(0);
      EXPECT_EQ(opts.set_option(name, "3"), -1);
      auto m = cap.messages();
      ASSERT_EQ(m.size(), 1u);
      EXPECT_EQ(m[0].level, ZLOG_LEVEL_ERROR);
      EXPECT_EQ(m[0].text, "options:92::ERROR:Option "s + name + " not found\n");
    }
    {
      zp_test::LogCapture cap(11);  // the setting line comes first, before the lookup
      EXPECT_EQ(opts.set_option(name, "3"), -1);
      auto m = cap.messages();
      ASSERT_EQ(m.size(), 2u);
      EXPECT_EQ(m[0].text, setting_line(name, "3"));
      EXPECT_EQ(m[1].text, "options:92::ERROR:Option "s + name + " not found\n");
    }
    EXPECT_EQ(opts.get_all_options(), fresh);
    EXPECT_EQ(opts.unnamed_0, 0);
    EXPECT_EQ(opts.unnamed_4, 0);
  }
  GraphOptions opts;
  zp_test::LogCapture cap(0);
  // With a null name the lookup has to miss without reading through the pointer, and the message
  // shows (null) in its place.
  EXPECT_EQ(opts.set_option(nullptr, "3"), -1);
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0].text, "options:92::ERROR:Option (null) not found\n");
  EXPECT_EQ(opts.get_all_options(), fresh);
}

TEST(GraphOptionsSet, SettingLineOnlyAboveLevel10) {
  GraphOptions opts;
  zp_test::LogCapture cap(10);
  ASSERT_EQ(opts.set_option("O", "4"), 0);
  EXPECT_TRUE(cap.messages().empty());
}

// Options that name files or directories are stored as the text they were given;
// setting them opens, creates or checks nothing.
TEST(GraphOptionsSet, PathOptionsStayText) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart and remove_all clears leftovers, so the directory can
  // exist at the end only if setting or reading an option created it.
  const fs::path dir = fs::temp_directory_path() / ("zp_options_paths_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string target = (dir / "out" / "graph.bin").string();
  GraphOptions opts;
  for (const char* name : {"serialize_out", "serialize_in", "op_debug_dumpdir", "graphviz_before", "python_out",
                           "sim_cost_file", "ops_files", "const_tracking_outfile", "dump_dehydrated_weights_path"}) {
    ASSERT_EQ(opts.set_option(name, target), 0) << name;
    std::string out;
    ASSERT_EQ(opts.get_option(name, out), 0) << name;
    EXPECT_EQ(out, target) << name;
  }
  // No normalising takes place either: the ".." parts and the blanks must come back unchanged.
  ASSERT_EQ(opts.set_option("serialize_in", "../../../etc/passwd; rm -rf /"), 0);
  EXPECT_EQ(opts.serialize_in, "../../../etc/passwd; rm -rf /");
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace options_set_test
