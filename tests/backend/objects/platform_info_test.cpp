#include "backend/objects/platform_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/objects/pexil_device.h"
#include "platform/test_control.h"
#include "tests/support/ormand_log_capture.h"

namespace platform_info_test {
namespace {

using soc::DspInfo;
using soc::SocInfo;
using zelto::pexil::PlatformInfo;

DspInfo dsp(uint32_t deviceType, std::vector<uint32_t> cores, int32_t coreType = 0, uint32_t vtcm = 8,
            int32_t arch = 73) {
  DspInfo d;
  d.DeviceType = deviceType;
  d.NumTeskCores = std::move(cores);
  d.DspCoreType = coreType;
  d.VtcmSizeInMB = vtcm;
  d.DspArch = arch;
  d.SupportsSignedPd = true;
  d.SupportsTrevo = false;
  return d;
}

// SoC records the build looks up instead of the registry's.
class Socs {
 public:
  void add(int32_t model, std::vector<DspInfo> dsps, const std::string& name = "Soc") {
    records_[model] = std::make_unique<SocInfo>(model, std::vector<int32_t>{1}, std::vector<std::string>{},
                                                std::move(dsps), std::vector<soc::CpuInfo>{},
                                                std::vector<soc::GpuInfo>{}, std::vector<soc::PlendInfo>{},
                                                std::vector<soc::LumoInfo>{}, name, soc::SocInfoOnceFlags());
  }
  zelto::pexil::SocInfoLookup lookup() {
    return [this](int32_t m) -> SocInfo& { return *records_.at(m); };
  }

 private:
  std::map<int32_t, std::unique_ptr<SocInfo>> records_;
};

struct ExpectedDevice {
  uint32_t type, cores, vtcm, model, signedPd, trevo, arch, coreType;
};

// The block's bytes worked out word by word from the layout: header, device
// records, extensions, then the cores of every device in order.
std::vector<uint8_t> expectedBlock(uint32_t base, const std::vector<ExpectedDevice>& devs) {
  const uint32_t n = uint32_t(devs.size());
  std::vector<uint32_t> w;
  const uint32_t hwAt = base + 12, extAt = hwAt + 24 * n, coreAt = extAt + 20 * n;
  w.insert(w.end(), {1, n, hwAt});
  uint32_t coreOffset = 0;
  for (uint32_t i = 0; i < n; ++i) {
    w.insert(w.end(), {1, i, devs[i].type, devs[i].cores, coreAt + 16 * coreOffset, extAt + 20 * i});
    coreOffset += devs[i].cores;
  }
  for (const auto& d : devs) w.insert(w.end(), {d.type, d.vtcm, d.model, d.signedPd | (d.trevo << 8), d.arch});
  for (const auto& d : devs)
    for (uint32_t c = 0; c < d.cores; ++c) w.insert(w.end(), {1, c, d.coreType, 0});
  std::vector<uint8_t> bytes(w.size() * 4);
  std::memcpy(bytes.data(), w.data(), bytes.size());
  return bytes;
}

void expectBlock(const PlatformInfo& info, const std::vector<ExpectedDevice>& devs, size_t size) {
  ASSERT_EQ(info.size, size);
  const uint32_t base = uint32_t(reinterpret_cast<uintptr_t>(info.bytes.get()));
  auto want = expectedBlock(base, devs);
  ASSERT_EQ(want.size(), size);
  EXPECT_EQ(std::memcmp(info.bytes.get(), want.data(), size), 0);
}

TEST(PlatformInfo, SingleAndPairRules) {
  Socs socs;
  socs.add(30, {dsp(0, {4}, 0, 8, 73)});
  socs.add(39, {dsp(0, {}, 0, 4, 75)});
  auto single = zelto::pexil::buildPlatformInfo({30}, socs.lookup());
  ASSERT_EQ(single.code, 0u);
  expectBlock(single.info, {{0, 1, 8, 30, 1, 0, 73, 0}}, 72);
  auto pair = zelto::pexil::buildPlatformInfo({39}, socs.lookup());
  ASSERT_EQ(pair.code, 0u);
  expectBlock(pair.info, {{0, 1, 4, 39, 1, 0, 75, 0}, {0, 1, 4, 39, 1, 0, 75, 0}}, 132);
}

TEST(PlatformInfo, PerDspCoreLists) {
  Socs socs;
  socs.add(87, {dsp(0, {2}, 0, 8), dsp(2, {}, 1, 4), dsp(0, {4}, 0, 2)});
  auto r = zelto::pexil::buildPlatformInfo({87}, socs.lookup());
  ASSERT_EQ(r.code, 0u);
  expectBlock(r.info, {{0, 2, 8, 87, 1, 0, 73, 0}, {2, 1, 4, 87, 1, 0, 73, 1}, {0, 4, 2, 87, 1, 0, 73, 0}},
              12 + 3 * 44 + 7 * 16);
  // A device copy keeps its own block, with pointers into the copy.
  zelto::pexil::object::PexilDevice dev;
  dev.setPlatformInfo(r.info);
  r.info.bytes.reset();
  EXPECT_EQ(zelto::pexil::object::getPexilDeviceCoreType(dev), 0u);
  const auto* h = dev.getPlatformInfo();
  const auto* hw = reinterpret_cast<const zelto::pexil::PlatformHwDevice*>(uintptr_t(h->hwDevices));
  EXPECT_EQ(hw[1].numCores, 1u);
  EXPECT_EQ(reinterpret_cast<const zelto::pexil::PlatformCore*>(uintptr_t(hw[1].cores))->coreType, 1u);
}

// The undefined model takes the first DSP record only: each entry of its core
// list is one device of that many cores, all described by that record.
TEST(PlatformInfo, DynamicModelMakesADevicePerCoreListEntry) {
  zp_test::OrmandLogCapture log(1);
  constexpr int32_t kDynamic = 0x7fffffff;
  Socs socs;
  socs.add(kDynamic, {dsp(0, {2, 3}, 0, 6, 79), dsp(0, {9}, 1, 1, 68)}, "Dyn");
  auto r = zelto::pexil::buildPlatformInfo({uint32_t(kDynamic)}, socs.lookup());
  ASSERT_EQ(r.code, 0u);
  expectBlock(r.info, {{0, 2, 6, uint32_t(kDynamic), 1, 0, 79, 0}, {0, 3, 6, uint32_t(kDynamic), 1, 0, 79, 0}},
              12 + 2 * 44 + 5 * 16);

  Socs none;
  none.add(kDynamic, {dsp(0, {}), dsp(0, {4})});
  log.clear();
  auto refused = zelto::pexil::buildPlatformInfo({uint32_t(kDynamic)}, none.lookup());
  EXPECT_EQ(refused.code, 1004u);
  EXPECT_EQ(refused.info.bytes, nullptr);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{" <E> No TESK cores detected in DSP Info\n",
                                                    " <E> Dynamic SDM is not supported\n"}));
}

// Only the Tesk records make devices; a record whose discovery failed says so
// and is still used. The plain per-DSP rule uses such a record silently.
TEST(PlatformInfo, PerTeskDspSkipsOtherCoresAndUsesUndiscoveredOnes) {
  zp_test::OrmandLogCapture log(4);
  DspInfo undiscovered = dsp(0, {2}, 0, 8, 73);
  undiscovered.DiscoveryFlag = false;
  Socs socs;
  socs.add(108, {undiscovered, dsp(0, {5}, 1, 2, 79), dsp(0, {}, 0, 4, 75)});
  auto r = zelto::pexil::buildPlatformInfo({108}, socs.lookup());
  ASSERT_EQ(r.code, 0u);
  expectBlock(r.info, {{0, 2, 8, 108, 1, 0, 73, 0}, {0, 1, 4, 108, 1, 0, 75, 0}}, 12 + 2 * 44 + 3 * 16);
  EXPECT_EQ(log.count(" <V> Device Discovery Failed\n"), 1u);

  socs.add(87, {undiscovered});
  log.clear();
  auto plain = zelto::pexil::buildPlatformInfo({87}, socs.lookup());
  ASSERT_EQ(plain.code, 0u);
  expectBlock(plain.info, {{0, 2, 8, 87, 1, 0, 73, 0}}, 12 + 44 + 2 * 16);
  EXPECT_EQ(log.count(" <V> Device Discovery Failed\n"), 0u);
}

TEST(PlatformInfo, DeviceTypeOneIsFilteredOut) {
  zp_test::OrmandLogCapture log(1);
  Socs socs;
  socs.add(88, {dsp(1, {2}), dsp(0, {1})});
  socs.add(92, {dsp(1, {2})});
  auto kept = zelto::pexil::buildPlatformInfo({88}, socs.lookup());
  ASSERT_EQ(kept.code, 0u);
  expectBlock(kept.info, {{0, 1, 8, 88, 1, 0, 73, 0}}, 72);
  auto none = zelto::pexil::buildPlatformInfo({92}, socs.lookup());
  EXPECT_EQ(none.code, 14001u);
  EXPECT_EQ(none.info.bytes, nullptr);
  EXPECT_TRUE(log.contains(" <E> No devices for this PEXIL library variant after filtering\n"));
}

TEST(PlatformInfo, Refusals) {
  zp_test::OrmandLogCapture log(1);
  Socs socs;
  socs.add(31, {dsp(0, {1})});
  socs.add(108, {dsp(0, {1}, 1)});                      // no Tesk DSP: nothing fills the place
  socs.add(72, {dsp(0, {1})}, "Split");                 // one record where two are needed
  socs.add(114, {dsp(0, {2}), dsp(0, {1, 1}, 1)}, "Sp2");  // no allocation entries
  socs.add(30, {dsp(0, {1}, 3)});                       // unsupported core type
  struct Case { std::vector<uint32_t> models; uint64_t code; const char* line; };
  const Case cases[] = {
      {{}, 14001, " <E> No soc provided, unable to load PlatformInfo\n"},
      {{31}, 1004, " <E> Unsupported CorvaleModel by PEXIL backend\n"},
      {{200}, 1004, " <E> Unsupported CorvaleModel by PEXIL backend\n"},
      {{108}, 14001, " <E> hwDevice accounting mismatch: numHwDevices=1 numCores=0 hwDeviceDspInfo=0\n"},
      {{72}, 14001, " <E> SoC Split supports multiple dsps, but socInfo has 1 dsp info (expected 2)\n"},
      {{114}, 14001, " <E> SoC Sp2 has no DspAllocation entry for hardware device 0\n"},
      {{30}, 14001, " <E> Unsupported core type 3\n"},
  };
  for (const Case& c : cases) {
    log.clear();
    auto r = zelto::pexil::buildPlatformInfo(c.models, socs.lookup());
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.info.bytes, nullptr);
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
}

TEST(PlatformInfo, SplitRuleUsesTheAllocation) {
  Socs socs;
  DspInfo other = dsp(0, {3, 5, 7}, 1, 4, 79);
  other.DspAllocation = {{0, 1}, {1, 2}, {2, 3}};
  socs.add(72, {dsp(0, {2}, 0, 8, 79), other});
  auto r = zelto::pexil::buildPlatformInfo({72}, socs.lookup());
  ASSERT_EQ(r.code, 0u);
  expectBlock(r.info, {{0, 2, 8, 72, 1, 0, 79, 0}, {0, 3, 4, 72, 1, 0, 79, 1}, {0, 7, 4, 72, 1, 0, 79, 1}},
              12 + 3 * 44 + 12 * 16);
}

TEST(PlatformInfo, InitKeepsThePreviousBlockOnFailure) {
  zp_test::OrmandLogCapture log(2);
  Socs socs;
  socs.add(30, {dsp(0, {1})}, "Default");
  socs.add(31, {dsp(0, {1})});
  socs.add(0, {dsp(0, {1})}, "Unknown");
  PlatformInfo current;
  SocInfo unknownRunning(0, {}, {}, {dsp(0, {1})}, {}, {}, {}, {}, std::string("Unknown"), soc::SocInfoOnceFlags());
  ASSERT_EQ(zelto::pexil::initPlatformInfo(current, &unknownRunning, socs.lookup()), 0u);
  EXPECT_TRUE(log.contains(" <W> No Corvale SOC detected, defaulting to Default"));
  ASSERT_EQ(current.size, 72u);
  const uint8_t* before = current.bytes.get();
  SocInfo running31(31, {}, {}, {dsp(0, {1})}, {}, {}, {}, {}, std::string("S31"), soc::SocInfoOnceFlags());
  EXPECT_EQ(zelto::pexil::initPlatformInfo(current, &running31, socs.lookup()), 1004u);
  EXPECT_TRUE(log.contains(" <E> Init support device platform info failed\n"));
  EXPECT_EQ(current.bytes.get(), before);
  EXPECT_EQ(current.size, 72u);
}

TEST(PlatformInfo, SupportedFeatures) {
  zp_test::OrmandLogCapture log(1);
  Socs socs;
  DspInfo a = dsp(0, {}, 0, 4, 75);
  a.SupportsFP16 = true;
  a.SupportsBF16 = true;
  socs.add(30, {a, dsp(0, {3}, 0, 2, 79)});
  socs.add(0, {dsp(0, {1})});
  std::map<uint32_t, zelto::pexil::PexilFeatureRecord> features;
  ASSERT_EQ(zelto::pexil::initSupportedFeatures(features, 30, socs.lookup()), 0u);
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[0].getSocModel(), 30u);
  EXPECT_EQ(features[0].entries[0].value, 75u);
  EXPECT_EQ(features[0].entries[1].value, 4194304u);
  EXPECT_EQ(features[0].entries[2].value, 1u);
  EXPECT_EQ(features[0].entries[8].value, 1u);
  EXPECT_EQ(features[0].entries[6].value, 1u) << "an empty core list counts one core";
  EXPECT_EQ(features[1].entries[6].value, 3u);
  EXPECT_EQ(zelto::pexil::initSupportedFeatures(features, 0, socs.lookup()), 4004u);
  EXPECT_TRUE(log.contains(" <E> Unsupported CorvaleModel = 0 by PEXIL backend\n"));
}

int pages284(unsigned int, unsigned int* total, crm_vtcm_page_layout_t* layout, unsigned int*,
             crm_vtcm_page_layout_t*) {
  // The platform's sizes are bytes.
  *total = 16u << 20;
  layout->num_entries = 3;
  layout->entries[0].page_size = 2u << 20;
  layout->entries[1].page_size = 8u << 20;
  layout->entries[2].page_size = 4u << 20;
  return 0;
}

int refuses(unsigned int, unsigned int*, crm_vtcm_page_layout_t*, unsigned int*, crm_vtcm_page_layout_t*) {
  return 5;
}

TEST(PlatformInfo, VtcmQueryAndProcessDomains) {
  zp_test::OrmandLogCapture log(4);
  uint32_t largest = 77;
  EXPECT_EQ(zelto::pexil::queryVtcmInfo(largest, &pages284), 0u);
  EXPECT_EQ(largest, 8u);
  EXPECT_TRUE(log.contains(" <V> Max single page VTCM size 8 (Mb), total vtcm size 16 (Mb)\n"));
  largest = 77;
  EXPECT_EQ(zelto::pexil::queryVtcmInfo(largest, &refuses), 1003u);
  EXPECT_EQ(largest, 77u);
  ASSERT_EQ(zp_test_set_optional_present("compute_resource_query_VTCM", 0), 0);
  log.clear();
  EXPECT_EQ(zelto::pexil::queryVtcmInfo(largest), 1003u);
  EXPECT_EQ(largest, 77u);
  EXPECT_TRUE(log.contains(" <E> Failed to get VTCM info!\n"));
  zp_test_restore_optionals();
  EXPECT_EQ(zelto::pexil::queryVtcmInfo(largest), 0u) << "the stand-in answers when present";

  std::vector<std::vector<uint32_t>> layout{{1, 2}, {3}};
  zelto::pexil::getProcessDomainLayout(layout);
  EXPECT_EQ(layout, (std::vector<std::vector<uint32_t>>{{0}}));
  EXPECT_TRUE(log.contains(" <V> Router.Ormand does not support multi-PD; using single PD\n"));
}

}  // namespace
}  // namespace platform_info_test
