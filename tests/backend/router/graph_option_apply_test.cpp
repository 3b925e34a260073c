// Graph options as engine options: deferred into the init-option list,
// immediate on a live core graph, and the constant-tracking setup.
#include "backend/router/graph_option_apply.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "backend/objects/pexil_context.h"
#include "backend/objects/pexil_device.h"
#include "backend/objects/pexil_graph.h"
#include "backend/router/const_tracking.h"
#include "backend/router/router.h"
#include "engine/graph/graph_registry.h"
#include "ormand_nn.h"
#include "socinfo/soc_info_registry.h"
#include "tests/support/ormand_log_capture.h"
#include "tests/support/platform_reset.h"

namespace graph_option_apply_test {
namespace {

using namespace zelto::pexil;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The flat list alternates names and values, so {"O", "3", "x"} gives the one pair O and 3.
// Testing i + 1 keeps an empty list or a trailing name from being read past the end.
Pairs pairsOf(const std::vector<std::string>& names) {
  Pairs out;
  for (size_t i = 0; i + 1 < names.size(); i += 2) out.emplace_back(names[i], names[i + 1]);
  return out;
}

// A fresh graph of a fresh context on a fresh device, as graph creation has them.
struct Fresh {
  // Together these are what applyOption takes, and the value of an option may come from the
  // graph's, the context's or the device's settings.
  RouterOrmand router;
  object::PexilGraph graph{"g", 0, 0};
  object::PexilContext context;
  object::PexilDevice device;
  // Only the graph has its settings initialised here; the context and the device are used as
  // constructed.
  Fresh() { graph.initSettings(); }
  // Environment 0, no core graph and a last argument of 1 select deferred mode: the option's pairs
  // are appended to the graph's init-option list, and no core is needed.
  uint64_t deferred(size_t option) {
    return GraphPexilSettings::applyOption(router, graph, context, device, option, 0, nullptr, 1);
  }
  // The list grows with each applied option, so a test that applies several sees their pairs in
  // the order of the calls.
  Pairs pairs() { return pairsOf(graph.initOptionNames()); }
};

TEST(GraphOptionApply, GraphCreationSequenceOnFreshObjects) {
  Fresh f;
  zp_test::OrmandLogCapture log;
  // Seven options give six pairs: 36 adds nothing for a fresh graph. The order matters, because
  // the expected list is compared position by position.
  for (size_t option : {28, 24, 25, 55, 56, 46, 36}) EXPECT_EQ(f.deferred(option), 0u) << option;
  const Pairs expected = {{"execution_priority", "192"}, {"enable_trevo", "0"},  {"trevo_weight_compression", "0"},
                          {"slc_allocate", "0"},         {"cached_weights", "0"}, {"sarn_threads", "-1"}};
  EXPECT_EQ(f.pairs(), expected);
  // Setting 46 starts with a value that is out of range for a thread count, so even a fresh graph
  // logs the fallback to -1, and exactly once.
  EXPECT_EQ(log.count(" <W> Sanitizing the value for sarn_threads and setting to default\n"), 1u);
}

// One option applied in deferred mode after some writes: its result, its
// pairs and a line it must log.
struct Write {
  char store;  // 'g' graph, 'c' context, 'd' device
  size_t index;
  char type;   // 'b' bool, 'm' unsigned long, 'y' unsigned long long
  // Wide enough for each of the three types; put() narrows it to the one that the type letter
  // names.
  unsigned long long value;
};

// An empty list of pairs means that nothing may be appended, not that the pairs go unchecked. A
// null line, by contrast, means that the log is not looked at.
struct Case {
  const char* what;
  std::vector<Write> writes;
  size_t option;
  uint64_t status;
  Pairs pairs;
  const char* line;
};

void put(Fresh& f, const Write& w) {
  // The lambda is generic so that one body can serve the graph, context and device settings.
  // Because the store's type then depends on a template parameter, the set calls need the template
  // keyword to parse. Each write is marked OVERRIDE, as if a user had set the value.
  auto set = [&](auto& store) {
    if (w.type == 'b') store.template set<bool>(w.index, w.value != 0, OVERRIDE);
    if (w.type == 'm') store.template set<unsigned long>(w.index, (unsigned long)w.value, OVERRIDE);
    if (w.type == 'y') store.template set<unsigned long long>(w.index, w.value, OVERRIDE);
  };
  if (w.store == 'g') set(f.graph.settings());
  if (w.store == 'c') set(f.context.settings());
  if (w.store == 'd') set(f.device.settings());
}

// Each row applies one option and checks status, pairs and log line. A status of 6000 comes with
// an empty list, so a refused option must leave no pair behind. In the device writes, setting 6 is
// the architecture and setting 9 the SoC model.
TEST(GraphOptionApply, DeferredEdgeCases) {
  // Shared by the rows at both ends of the range. 0 and 2147483648 fall back to -1 with this
  // warning, while 2147483647, the largest value an int32_t can hold, is passed on as it is.
  const char* kSanitize = " <W> Sanitizing the value for sarn_threads and setting to default\n";
  // The wrap row guards the width of the VTCM sum: 0x1000 + 0xFFFFF000 is 0x100000000, which in 32
  // bits would be 0 and seem to fit a total of 0x2000. Combinations matter as well: trevo weights
  // with shared weights give 5 on architecture 85 but 1 on 81, and extended UDMA passes on
  // architecture 79 for SoC 72 but not for 73.
  const Case cases[] = {
      {"not an option", {}, 12, 6000, {}, " <E> Unexpected GraphPexilSettings option 12\n"},
      {"option 65 is never found", {}, 65, 0, {}, nullptr},
      {"no value in any store", {}, 57, 0, {}, nullptr},
      {"sarn threads 0", {{'g', 46, 'y', 0}}, 46, 0, {{"sarn_threads", "-1"}}, kSanitize},
      {"sarn threads 2^31", {{'g', 46, 'y', 2147483648ull}}, 46, 0, {{"sarn_threads", "-1"}}, kSanitize},
      {"sarn threads 2^31-1", {{'g', 46, 'y', 2147483647ull}}, 46, 0, {{"sarn_threads", "2147483647"}}, nullptr},
      {"tolm bg threads default", {}, 47, 0, {}, nullptr},
      {"tolm bg threads 2", {{'g', 47, 'y', 2}}, 47, 0, {{"tolm_type", "bg"}, {"tolm_bg_threads", "2"}}, nullptr},
      {"priority 300", {{'g', 28, 'm', 300}}, 28, 0, {{"execution_priority", "182"}}, nullptr},
      {"priority 120 is invalid", {{'g', 28, 'm', 120}}, 28, 0, {{"execution_priority", "192"}}, nullptr},
      {"weight sharing on 68", {{'g', 41, 'b', 1}, {'d', 6, 'm', 68}}, 41, 0, {}, nullptr},
      {"weight sharing on 69", {{'g', 41, 'b', 1}, {'d', 6, 'm', 69}}, 41, 0, {}, nullptr},
      {"weight sharing with trevo weights on 85",
       {{'g', 41, 'b', 1}, {'g', 25, 'b', 1}, {'d', 6, 'm', 85}}, 41, 0, {{"weight_sharing_enabled", "1"}}, nullptr},
      {"weight sharing with trevo weights on 81",
       {{'g', 41, 'b', 1}, {'g', 25, 'b', 1}, {'d', 6, 'm', 81}}, 41, 6000, {},
       " <E> Weight sharing feature with TREVO Weights is not supported. These cannot be set together. Provide one "
       "of the two options during prepare.\n"},
      {"reference weight sharing with trevo weights on 85",
       {{'g', 61, 'b', 1}, {'g', 25, 'b', 1}, {'d', 6, 'm', 85}}, 61, 6000, {}, nullptr},
      {"trevo weights with shared weights on 85", {{'g', 25, 'b', 1}, {'c', 18, 'b', 1}, {'d', 6, 'm', 85}}, 25, 0,
       {{"trevo_weight_compression", "5"}}, " <V> Setting TREVO for weights to 1 and shared weights to 1\n"},
      {"trevo weights with shared weights on 81", {{'g', 25, 'b', 1}, {'c', 18, 'b', 1}, {'d', 6, 'm', 81}}, 25, 0,
       {{"trevo_weight_compression", "1"}}, nullptr},
      {"vtcm 4 MiB, no total, no offset", {}, 38, 0, {{"vtcm_size", "4194304"}}, nullptr},
      {"vtcm 4 MiB at offset 1", {{'g', 39, 'm', 1}}, 38, 6000, {},
       " <E> Violated VTCM constraint that vtcm size + offset <= total size\n"},
      {"vtcm offset + size wraps 32 bits", {{'g', 38, 'm', 0x1000}, {'g', 39, 'm', 0xFFFFF000ul}, {'g', 40, 'm', 0x2000}},
       38, 6000, {}, nullptr},
      {"extended udma, arch 79, soc 72", {{'g', 54, 'b', 1}, {'d', 6, 'm', 79}, {'d', 9, 'm', 72}}, 54, 0,
       {{"extended_udma", "1"}}, nullptr},
      {"extended udma, arch 79, soc 73", {{'g', 54, 'b', 1}, {'d', 6, 'm', 79}, {'d', 9, 'm', 73}}, 54, 6000, {},
       " <E> Failed to enable extended UDMA which is only available for DSP architectures >= 81\n"},
      {"gather/scatter disabled", {{'g', 27, 'b', 1}}, 27, 0, {{"is_gather_scatter_disabled", "1.0"}}, nullptr},
      {"gather/scatter false disables it too", {{'g', 27, 'b', 0}}, 27, 0, {{"is_gather_scatter_disabled", "1.0"}},
       nullptr},
      {"min arch default", {{'g', 26, 'm', 0}}, 26, 0, {}, nullptr},
      {"min arch 73", {{'g', 26, 'm', 73}}, 26, 0, {{"min_arch", "73"}}, nullptr},
      {"optimization level", {{'g', 42, 'm', 3}}, 42, 0, {{"O", "3.000000"}}, nullptr},
      {"num cores", {{'g', 48, 'm', 2}}, 48, 0, {{"num_tesks", "2"}},
       " <V> [NUM_CORES] applyAllGraphSettings: graph=0 num_cores=2 callerIsGraphCreate=true\n"},
      {"precision compensation", {{'g', 60, 'b', 1}}, 60, 0, {{"tolm_extra_8b_acc", "1"}, {"tolm_bias_comp", "1"}},
       nullptr},
      {"share io false", {}, 50, 0, {}, nullptr},
      {"slc allocate 2", {{'g', 55, 'm', 2}}, 55, 0, {{"slc_allocate", "0"}}, nullptr},
      {"cached weights 2", {{'g', 56, 'm', 2}}, 56, 0, {{"cached_weights", "1"}}, nullptr},
      {"disable const reduce", {{'g', 51, 'b', 1}}, 51, 0, {{"disable_const_reduce", "1"}}, nullptr},
      {"ormtimate, unknown soc", {{'g', 29, 'b', 1}}, 29, 6000, {}, " <E> Unknown SoC model for ormtimate enable\n"},
      {"vtcm offset ignored", {{'g', 39, 'm', 5}}, 39, 0, {},
       " <W> VTCM_OFFSET/VTCM_TOTAL_SIZE are no longer supported after PGE removal and will be ignored.\n"},
      {"tolm bounding on a graph clock", {{'g', 53, 'b', 1}}, 53, 0,
       {{"tolm_bounding_enable", "1"},
        {"tolm_bounding_maxtime_us", "50"},
        {"tolm_bounding_is_hard", "1"},
        {"tolm_bounding_tolm_freq_mhz", "0.000000"},
        {"tolm_bounding_cpu_freq_mhz", "0.000000"}},
       " <V> TOLM Op Bounding enabled by graph settings\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New objects for each row, since both the settings and the init-option list would carry over
    // into the next one.
    Fresh f;
    for (const Write& w : c.writes) put(f, w);
    // Started after the writes, so the lines found come from applying the option.
    zp_test::OrmandLogCapture log;
    EXPECT_EQ(f.deferred(c.option), c.status);
    EXPECT_EQ(f.pairs(), c.pairs);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
  }
}

// Applying an option reads the setting without using it up: after the call, 48 still has its value
// 4 and its OVERRIDE status.
TEST(GraphOptionApply, NumCoresIsWrittenEvenWhenNothingElseIs) {
  Fresh f;
  f.graph.settings().set<unsigned long>(48, 4ul, OVERRIDE);
  EXPECT_EQ(f.deferred(48), 0u);
  EXPECT_EQ(f.graph.settings().getStatus(48), uint32_t(OVERRIDE));
  EXPECT_EQ(f.graph.settings().get<unsigned long>(48), 4ul);
}

TEST(GraphOptionApply, TolmBoundingDefaultsFollowTheSoc) {
  // A SoC whose first DSP bounds Tolm ops by default takes its clocks; a
  // device without the flag disables the bounding.
  Fresh off;
  off.graph.settings().set<bool>(53, false, OVERRIDE);
  off.device.settings().set<unsigned long>(9, 0ul, OVERRIDE);
  // The expectation depends on the registry's entry for model 0, so the flag is read instead of
  // assumed; the disabled case is checked only when that entry lacks it.
  const bool flag0 = zelto::SocInfoRegistry::instance().getSocInfo(0).getDspInfo(0).SupportsTolmBounding;
  if (!flag0) {
    EXPECT_EQ(off.deferred(53), 0u);
    EXPECT_EQ(off.pairs(), (Pairs{{"tolm_bounding_enable", "0"}}));
  }
  // Looks for the first model whose DSP has the flag and stops there, as one is enough to show
  // where the clocks come from.
  for (int32_t model = 1; model <= 123; ++model) {
    const auto& dsp = zelto::SocInfoRegistry::instance().getSocInfo(model).getDspInfo(0);
    if (!dsp.SupportsTolmBounding) continue;
    Fresh on;
    // The option is set to false on purpose: the SoC's flag alone must turn the bounding on, with
    // all five pairs.
    on.graph.settings().set<bool>(53, false, OVERRIDE);
    on.device.settings().set<unsigned long>(9, (unsigned long)model, OVERRIDE);
    zp_test::OrmandLogCapture log;
    EXPECT_EQ(on.deferred(53), 0u);
    const Pairs p = on.pairs();
    // Must stop the test on a mismatch, because the next lines index the pairs. Positions 3 and 4
    // are the Tolm clock and the CPU clock.
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[3].second, std::to_string(dsp.DspTolmFreq));
    EXPECT_EQ(p[4].second, std::to_string(dsp.DspCoreFreq));
    EXPECT_TRUE(log.contains(" <V> TOLM Op Bounding enabled by default\n"));
    break;
  }
}

TEST(GraphOptionApply, InitOptionTextsByType) {
  std::vector<std::string> names;
  appendInitOption(names, "b", true);
  appendInitOption(names, "i", int32_t(-7));
  // The largest 64-bit value shows that the number is never passed through a signed or narrower
  // type, which would print -1 or a smaller number.
  appendInitOption(names, "u", uint64_t(18446744073709551615ull));
  appendInitOption(names, "f", 3.0f);
  // A string literal decays to a pointer, and C++ prefers turning a pointer into bool over
  // building a std::string. The expected "text" makes sure it does not end up as "1".
  appendInitOption(names, "s", "text");
  EXPECT_EQ(names, (std::vector<std::string>{"b", "1", "i", "-7", "u", "18446744073709551615", "f", "3.000000", "s",
                                             "text"}));
}

TEST(GraphOptionApply, SetInitOptionsPointsIntoTheStrings) {
  // Starts with three records for two pairs, so the call has to shrink the list and not just
  // overwrite its front.
  std::vector<object::InitOptionView> records(3);
  const std::vector<std::string> names = {"vtcm_size", "4194304", "O", ""};
  ASSERT_EQ(setInitOptions(records, names), 0u);
  ASSERT_EQ(records.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // A record keeps the low 32 bits of the address and copies no text, so the strings must
    // outlive the records and must not be changed meanwhile. The empty value of "O" still makes a
    // record, with length 0.
    EXPECT_EQ(records[i].name, uint32_t(uintptr_t(names[2 * i].data())));
    EXPECT_EQ(records[i].nameLength, names[2 * i].size());
    EXPECT_EQ(records[i].value, uint32_t(uintptr_t(names[2 * i + 1].data())));
    EXPECT_EQ(records[i].valueLength, names[2 * i + 1].size());
  }
  zp_test::OrmandLogCapture log;
  // An odd count has a name without a value. The two records from the call before must be gone
  // afterwards, so that no stale addresses remain in use.
  EXPECT_EQ(setInitOptions(records, {"a", "b", "c"}), 6000u);
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(log.contains(" <E> Invalid initOptionNames size: 3 (must be even)\n"));
  // An empty list is valid and differs from the odd one only in its status.
  EXPECT_EQ(setInitOptions(records, {}), 0u);
  EXPECT_TRUE(records.empty());
}

TEST(GraphOptionApply, PriorityAndSocModelTables) {
  // Larger request values give smaller engine priorities. Values outside the table, such as 120
  // and 0x7fffffff, get 192, the same as 100.
  const std::pair<uint32_t, uint32_t> priorities[] = {{0, 197},   {50, 195},  {100, 192}, {150, 189}, {200, 187},
                                                      {300, 182}, {400, 177}, {500, 172}, {120, 192}, {0x7fffffff, 192}};
  for (auto [p, e] : priorities) EXPECT_EQ(toPexilThreadPriority(p), e) << p;
  // A known model comes back unchanged and any other becomes 0. The list has gaps, such as 14
  // between 13 and 15, so a plain range check would not do; 2147483647 is accepted while its
  // neighbour 2147483646 is not.
  for (uint64_t m : {1ull, 13ull, 15ull, 97ull, 120ull, 123ull, 2147483647ull}) EXPECT_EQ(validateSocModel(m), m);
  for (uint64_t m : {0ull, 14ull, 22ull, 44ull, 98ull, 121ull, 124ull, 2147483646ull, 4294967295ull, 1ull << 32})
    EXPECT_EQ(validateSocModel(m), 0u) << m;
}

// A live core graph: an empty graph of a real environment.
class LiveGraph : public ::testing::Test {
 protected:
  // Graphs that earlier tests left in the registry are removed before the new one is made. The id
  // 9 given here is the one that the log lines name.
  LiveGraph() {
    zp_test::reset_platform();
    trisk::graph_registry_delete_all();
    EXPECT_EQ(ormand_nn_open("&ormnn_workers=0", &env), 0);
    EXPECT_EQ(ormand_nn_init(env, &core, 9, nullptr, 0), 0);
    // Hands the core graph to the graph object as a 32-bit handle, the form in which coreHandle()
    // returns it.
    f.graph.replaceSavingPrevious(uint32_t(uintptr_t(core)));
  }
  // Undoes the setup in reverse: graphs first, then the environment they belong to, and the
  // platform last.
  ~LiveGraph() override {
    trisk::graph_registry_delete_all();
    ormand_nn_close(env);
    zp_test::reset_platform();
  }
  // A real environment and core graph with a last argument of 0 select immediate mode: each pair
  // goes straight to the core, and the init-option list stays empty.
  uint64_t immediate(size_t option) {
    return GraphPexilSettings::applyOption(f.router, f.graph, f.context, f.device, option, env, core, 0);
  }
  // Asks the core, not the settings, so it shows what really arrived. The marker "<absent>" keeps
  // an option that was never set apart from one with an empty text.
  std::string coreOption(const char* name) {
    char text[64] = {};
    if (ormand_nn_get_option(env, core, name, text, sizeof text) != 0) return "<absent>";
    return text;
  }
  uint64_t env = 0;
  OrmandNNGraph* core = nullptr;
  Fresh f;
};

TEST_F(LiveGraph, ImmediateStopsAtTheRefusedPair) {
  // The core takes "tolm_type" but refuses 50000 background Tolm threads:
  // the first pair stays set on the graph and the option fails.
  f.graph.settings().set<unsigned long long>(47, 50000ull, OVERRIDE);
  zp_test::OrmandLogCapture log;
  // Option 47 sends two pairs. When the second is refused the first is not taken back, so a failed
  // option can leave the core graph partly changed.
  EXPECT_EQ(immediate(47), 6000u);
  EXPECT_EQ(coreOption("tolm_type"), "bg");
  EXPECT_FALSE(log.contains(" <E> Failed to set tolm_type for graph"));
  EXPECT_TRUE(log.contains(" <E> Failed to set tolm_bg_threads for graph 9\n"));
  EXPECT_TRUE(f.graph.initOptionNames().empty());
}

TEST_F(LiveGraph, ImmediateRefusalEndsTheOption) {
  // A graph the core does not know refuses the first pair: no later pair is tried.
  f.graph.settings().set<bool>(53, true, OVERRIDE);
  zp_test::OrmandLogCapture log;
  // Null in place of the core graph makes the core refuse at once, and the log names the graph as
  // 0. Option 53 would send five pairs, so a missing second message shows that it stopped after
  // the first.
  EXPECT_EQ(GraphPexilSettings::applyOption(f.router, f.graph, f.context, f.device, 53, env, nullptr, 0), 6000u);
  EXPECT_TRUE(log.contains(" <E> Failed to set tolm_bounding_enable for graph 0\n"));
  EXPECT_FALSE(log.contains("tolm_bounding_maxtime_us for graph"));
}

TEST_F(LiveGraph, ImmediateSetsAcceptedOptions) {
  f.graph.settings().set<bool>(24, true, OVERRIDE);
  f.graph.settings().set<bool>(49, true, OVERRIDE);
  EXPECT_EQ(immediate(24), 0u);
  EXPECT_EQ(immediate(49), 0u);
  EXPECT_EQ(coreOption("enable_trevo"), "1");
  EXPECT_EQ(coreOption("assume_same_quant"), "1");
  // Nothing may be queued as well, or the options would be applied a second time from the list.
  EXPECT_TRUE(f.graph.initOptionNames().empty());
}

TEST_F(LiveGraph, ConstTrackingWithoutAGeneratorOnlyTurnsConstReductionOff) {
  // The router has no generator (4003): the option is set, nothing else changes.
  f.graph.settings().set<bool>(51, true, OVERRIDE);
  // Remembered so that the check below can tell whether the core graph was replaced.
  const uint32_t handle = f.graph.coreHandle();
  EXPECT_EQ(immediate(51), 0u);
  EXPECT_EQ(coreOption("disable_const_reduce"), "1");
  EXPECT_EQ(f.graph.coreHandle(), handle);
  EXPECT_FALSE(f.graph.constTrackingActive);
  EXPECT_TRUE(f.graph.constTrackingFile.empty());
  // A missing generator must leave no trace: setting 15 keeps its default status, and the call
  // still reports success.
  EXPECT_EQ(f.graph.settings().getStatus(15), uint32_t(DEFAULT));
  EXPECT_EQ(f.graph.settings().get<bool>(51), true);
}

TEST_F(LiveGraph, ConstTrackingWarnsWhenTheOptionIsRefused) {
  object::PexilGraph orphan("o", 0, 0);  // no core graph behind it
  zp_test::OrmandLogCapture log;
  // The refusal is only a warning here: the function returns normally, and the graph must not be
  // marked as tracking.
  enableConstTracking(f.router, orphan, env);
  EXPECT_TRUE(log.contains(" <W> Won't be able to get correct node-ids for const tracking!! Proceeding\n"));
  EXPECT_FALSE(orphan.constTrackingActive);
}

TEST(ConstTracking, FileNames) {
  EXPECT_EQ(constTrackingFileName("g", 5, 1234), ".g5_pid_1234binary_section_generator.tmp");
  // The slash becomes an underscore, so a graph's name cannot lead into another directory. Dots
  // are kept: the leading one of the pattern and the two of the name make three.
  EXPECT_EQ(constTrackingFileName("../x", 5, 1234), "..._x5_pid_1234binary_section_generator.tmp");
  // Slash, backslash, space and newline each turn into one underscore; the one before the 0 is the
  // newline.
  EXPECT_EQ(constTrackingFileName("a/b\\c d\n", 0, 1), ".a_b_c_d_0_pid_1binary_section_generator.tmp");
  // Graphs of the same name need separate files, both within one process, by the number after the
  // name, and between processes, by the pid.
  EXPECT_NE(constTrackingFileName("g", 5, 1234), constTrackingFileName("g", 6, 1234));
  EXPECT_NE(constTrackingFileName("g", 5, 1234), constTrackingFileName("g", 5, 1235));
}

}  // namespace
}  // namespace graph_option_apply_test
