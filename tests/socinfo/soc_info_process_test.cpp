// Behaviour that depends on state made once per process: the registry with its
// table and override, and the cached chip family id. Every check runs in a
// new process (see fresh_process.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/test_chip.h"
#include "platform/test_control.h"
#include "platform/test_debug.h"
#include "platform/test_loader.h"
#include "socinfo/soc_info_registry.h"
#include "tests/socinfo/fresh_process.h"

namespace soc_info_process_test {
namespace {

using socinfo_test::Failures;
using zelto::SocInfoRegistry;

using SocInfoProcess = socinfo_test::FreshProcessTest;

// Passed to the loader both to hide the symbol and to bring it back, so the two calls act on the
// same entry.
constexpr const char* kChipFamilyFn = "Sedu_get_chip_family_id";
// The tests below expect this variable to count when its text is exactly "1" and to be read when
// the first table of the process is built.
constexpr const char* kOverrideVariable = "ZELTO_FORCE_DUSKORBIT_SOCID";

// Expected log text, compared as a whole string, so the wording here must change together with the
// logged message. chipLine(160) ends in ": 160".
std::string chipLine(uint32_t id) { return "getChipFamilyId returns cachedChipFamilyId: " + std::to_string(id); }

// Follows one id through the whole chain: family 160 selects model 87, and DSP 0 of that record
// then decides the architecture and float16 answers.
TEST_F(SocInfoProcess, ChipFamily160IsTheV81DeviceOfModel87) {
  EXPECT_IN_FRESH_PROCESS([] {
    Failures f;
    // Must come before the first query, because the first id read is kept for the life of the
    // process.
    zp_test_set_chip_family_id(160);
    auto& registry = SocInfoRegistry::instance();
    // Started after instance() so that the count below covers the queries and nothing logged while
    // the registry was made.
    zp_platform::debug_capture_begin();
    soc::SocInfo& current = registry.getCurrentSocInfo();
    f.eq(current.getSocModel(), 87, "model");
    const soc::DspInfo& dsp = current.getDspInfo(0);
    f.eq(dsp.DspArch, 81, "DspArch");
    f.eq(dsp.VtcmSizeInMB, 8u, "VtcmSizeInMB");
    f.eq(dsp.NumOfSarnThreads, 8u, "NumOfSarnThreads");
    f.check(dsp.SupportsFP16, "SupportsFP16");
    f.check(registry.isCurrentSocModelSupported(), "supported");
    f.check(registry.isCurrentDspArchAboveV67(), "above v67");
    f.check(registry.isCurrentDspFp16Supported(), "fp16");
    // Asked once, logged at every call.
    zp_test_set_chip_family_id(87);
    // The platform would answer 87 by now, so 160 has to come from the cache.
    f.eq(zelto::getChipFamilyId(), 160u, "cached id");
    auto lines = zp_platform::debug_capture_end();
    // The current record, the supported check and the architecture check ask once each, fp16 asks
    // twice and the direct call once: 1 + 1 + 1 + 2 + 1 = 6. A query added above changes this
    // number.
    f.eq(lines.size(), size_t{6}, "one line per chip family query (fp16 asks twice)");
    for (const auto& l : lines) {
      f.eq(l.via, std::string("Sedu_debug_v2"), "debug call");
      f.eq(l.prio, 2, "level");
      // Tied to the place of the logging statement in soc_info_registry.cpp. If that statement
      // moves, this number and the one in OlderDebugCallWhenTheNewOneIsAbsent move with it.
      f.eq(l.line, 181, "line");
      f.eq(l.file, std::string("soc_info_registry.cpp"), "file");
      f.eq(l.text, chipLine(160), "text");
    }
    return f.text();
  });
}

TEST_F(SocInfoProcess, AbsentChipFamilyFunctionGivesTheDefaultModel) {
  EXPECT_IN_FRESH_PROCESS([] {
    Failures f;
    // The second argument 1 hides the symbol and 0 shows it again. Hiding it after the first query
    // would come too late to be seen.
    zp_test_loader_hide_symbol(kChipFamilyFn, 1);
    auto& registry = SocInfoRegistry::instance();
    f.eq(zelto::getChipFamilyId(), 0u, "id");
    // Id 0 means the platform could not tell, and it maps to model 30. Other unmapped ids give
    // model 0 instead.
    f.eq(registry.getCurrentSocModel(), 30, "model");
    f.check(registry.isCurrentSocModelSupported(), "supported");
    // The absence is remembered for the life of the process.
    zp_test_loader_hide_symbol(kChipFamilyFn, 0);
    // A second lookup of the function would now give id 160 and model 87, so the unchanged 0 and
    // 30 show that none took place.
    zp_test_set_chip_family_id(160);
    f.eq(zelto::getChipFamilyId(), 0u, "id after the function came back");
    f.eq(registry.getCurrentSocModel(), 30, "model after the function came back");
    return f.text();
  });
}

TEST_F(SocInfoProcess, ChipFamilyIdsAndTheirDevices) {
  struct Case {
    uint32_t chipFamilyId;
    int32_t model;
    // Not the same as having a record: 169 gives model 115, which is in the table but not in the
    // supported set.
    bool supported;
  };
  // 182 maps to a supported model without a DSP description: refused.
  const Case cases[] = {{105, 30, true}, {104, 0, false}, {106, 0, false}, {183, 0, false},
                        {156, 72, true}, {169, 115, false}, {182, 118, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("chip family id " + std::to_string(c.chipFamilyId));
    // One process per row, since the first id is cached: in a shared process the row for 104 would
    // still see 105.
    EXPECT_IN_FRESH_PROCESS([&c] {
      Failures f;
      zp_test_set_chip_family_id(c.chipFamilyId);
      auto& registry = SocInfoRegistry::instance();
      f.eq(registry.getCurrentSocModel(), c.model, "model");
      f.eq(registry.isCurrentSocModelSupported(), c.supported, "supported");
      return f.text();
    });
  }
}

TEST_F(SocInfoProcess, OlderDebugCallWhenTheNewOneIsAbsent) {
  EXPECT_IN_FRESH_PROCESS([] {
    Failures f;
    zp_test_set_chip_family_id(161);
    // Without the newer call the message is expected through Sedu_debug with the same level, line
    // and text.
    zp_test_set_optional_present("Sedu_debug_v2", 0);
    zp_platform::debug_capture_begin();
    f.eq(zelto::getChipFamilyId(), 161u, "id");
    auto lines = zp_platform::debug_capture_end();
    f.eq(lines.size(), size_t{1}, "lines");
    // Indexing an empty vector is undefined behaviour and could end the process before the
    // collected mismatches are returned.
    if (!lines.empty()) {
      f.eq(lines[0].via, std::string("Sedu_debug"), "debug call");
      f.eq(lines[0].prio, 2, "level");
      f.eq(lines[0].line, 181, "line");
      f.eq(lines[0].text, chipLine(161), "text");
    }
    return f.text();
  });
}

// The steps build on each other: a selection beats the default, a reset clears the selection, and
// a default set after the reset beats the chip family.
TEST_F(SocInfoProcess, SelectedModelOverridesTheChipFamily) {
  EXPECT_IN_FRESH_PROCESS([] {
    Failures f;
    zp_test_set_chip_family_id(160);
    auto& registry = SocInfoRegistry::instance();
    registry.setSocModel(21);
    zp_platform::debug_capture_begin();
    f.eq(registry.getCurrentSocModel(), 21, "selected");
    // A chip family query logs a line, so zero lines shows that a selected model is answered
    // without asking the platform.
    f.eq(zp_platform::debug_capture_end().size(), size_t{0}, "chip family asked");
    registry.setDefaultSocModel();
    f.eq(registry.getCurrentSocModel(), 21, "default does not replace a selection");
    registry.resetSocModel();
    f.eq(registry.getCurrentSocModel(), 87, "after reset");
    registry.setDefaultSocModel();
    // Nothing is selected after the reset, so the default now takes hold and gives 30 instead of
    // the 87 of the chip family.
    f.eq(registry.getCurrentSocModel(), 30, "default");
    registry.setSocModel(9999);
    // 9999 has no record, so the selection ends at the model 0 record and does not fall back to
    // the chip family.
    f.eq(registry.getCurrentSocModel(), 0, "unknown selection");
    return f.text();
  });
}

TEST_F(SocInfoProcess, ArchitectureAndFp16OfTheCurrentDevice) {
  EXPECT_IN_FRESH_PROCESS([] {
    Failures f;
    auto& registry = SocInfoRegistry::instance();
    soc::SocInfo& r = registry.getSocInfo(12);
    r.getDspInfos();  // fill the group before changing it in place
    // A reference into the stored list, so the writes below are what the registry reads for its
    // current device.
    soc::DspInfo& dsp = r.m_dspInfos[0];
    registry.setSocModel(12);
    dsp.SupportsFP16 = true;
    // 66 and 67 must give false and 68 true, so the comparison is strict. SupportsFP16 stays true
    // in this loop, which shows that the flag alone is not enough without the architecture.
    for (int32_t arch : {66, 67, 68}) {
      dsp.DspArch = arch;
      f.eq(registry.isCurrentDspArchAboveV67(), arch > 67, ("above v67 for " + std::to_string(arch)).c_str());
      f.eq(registry.isCurrentDspFp16Supported(), arch > 67, ("fp16 for " + std::to_string(arch)).c_str());
    }
    // DspArch is still 68 from the last round, so the flag alone decides here.
    dsp.SupportsFP16 = false;
    f.check(!registry.isCurrentDspFp16Supported(), "fp16 unset");
    return f.text();
  });
}

TEST_F(SocInfoProcess, OverrideOnlyForExactlyOne) {
  // Near misses of "1": "10" would pass a prefix comparison and "1 " a numeric parse. The null
  // entry stands for an unset variable.
  const char* values[] = {nullptr, "", "0", "10", "1 ", "true"};
  for (const char* value : values) {
    SCOPED_TRACE(value ? std::string("value '") + value + "'" : std::string("unset"));
    EXPECT_IN_FRESH_PROCESS([value] {
      Failures f;
      // Both branches write the environment, so a value inherited from the shell cannot decide the
      // result.
      if (value)
        setenv(kOverrideVariable, value, 1);
      else
        unsetenv(kOverrideVariable);
      f.eq(SocInfoRegistry::instance().getSocInfo(87).getNumDspInfos(), 1u, "DSP descriptions of model 87");
      return f.text();
    });
  }
}

TEST_F(SocInfoProcess, OverrideGivesModel87ASecondDsp) {
  EXPECT_IN_FRESH_PROCESS([] {
    Failures f;
    // Has to precede instance(), which builds the table and reads the variable.
    setenv(kOverrideVariable, "1", 1);
    auto& registry = SocInfoRegistry::instance();
    soc::SocInfo& r87 = registry.getSocInfo(87);
    soc::SocInfo& r122 = registry.getSocInfo(122);
    f.eq(r87.getNumDspInfos(), 2u, "DSP descriptions of model 87");
    // The extra DSP goes to the end, so code that reads index 0 still gets the model's own DSP.
    f.eq(r87.getDspInfo(0).DspArch, 81, "own DSP first");
    f.eq(r122.getNumDspInfos(), 1u, "DSP descriptions of model 122");
    // With a single description getDspInfo(1) would throw, and the mismatches collected so far
    // would not be returned.
    if (r87.getNumDspInfos() == 2) {
      // A copy, so the change of CbsModel below leaves the record of model 122 alone.
      soc::DspInfo expected = r122.getDspInfo(0);
      f.eq(expected.CbsModel, 122, "model 122 keeps its CbsModel");
      f.eq(expected.DspArch, 89, "model 122's DspArch");
      f.check(expected.NumTeskCores == std::vector<uint32_t>{8}, "model 122's Tesk cores");
      // Sole difference expected between the two: the appended copy names model 108, while its
      // source keeps 122.
      expected.CbsModel = 108;
      f.check(r87.getDspInfo(1) == expected, "copy of model 122's DSP naming model 108");
    }
    return f.text();
  });
}

TEST_F(SocInfoProcess, OverrideSetAfterTheTableIsBuiltChangesNothing) {
  EXPECT_IN_FRESH_PROCESS([] {
    Failures f;
    unsetenv(kOverrideVariable);
    auto& registry = SocInfoRegistry::instance();
    // The table already exists at this point, so the variable comes too late for the registry.
    setenv(kOverrideVariable, "1", 1);
    f.eq(registry.getSocInfo(87).getNumDspInfos(), 1u, "registry");
    zelto::SocInfoTable later;  // the variable was read once, at the first build
    f.eq(later.getSocInfo(87).getNumDspInfos(), 1u, "table built later");
    return f.text();
  });
}

}  // namespace
}  // namespace soc_info_process_test
