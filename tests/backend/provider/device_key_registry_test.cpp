#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "backend/provider/pexil_provider_internal.h"
#include "tests/support/ormand_log_capture.h"

namespace device_key_registry_test {
namespace {

using zelto::HandleRegistry;
using zelto::PexilDeviceKey;
using zelto::pexil::DeviceKeyRegistry;
using zelto::pexil::PexilDeviceKeyLess;
using zelto::pexil::object::PexilDevice;

TEST(DeviceKeyRegistry, AddAndRemoveBackendAcrossTheDeviceKeys) {
  HandleRegistry<PexilDevice> devices;
  uint32_t dev = devices.add();
  ASSERT_NE(dev, 0u);
  const PexilDeviceKey k1{0, 0, 1}, k2{0, 1, 1};
  devices.get(dev)->addDeviceKey(k1);
  devices.get(dev)->addDeviceKey(k2);
  DeviceKeyRegistry r;
  EXPECT_EQ(r.addBackend(devices, dev, 7), 0u);
  EXPECT_EQ(r.backendsByKey[k1].count(7), 1u);
  EXPECT_EQ(r.backendsByKey[k2].count(7), 1u);
  EXPECT_FALSE(r.hasNoBackends(k1));
  r.removeBackend(7);
  EXPECT_TRUE(r.hasNoBackends(k1));
  EXPECT_TRUE(r.hasNoBackends(k2));
  EXPECT_EQ(r.backendsByKey.size(), 2u);  // emptied entries stay
}

TEST(DeviceKeyRegistry, UnregisteredDeviceIs14000AndChangesNothing) {
  zp_test::OrmandLogCapture log;
  HandleRegistry<PexilDevice> devices;
  DeviceKeyRegistry r;
  EXPECT_EQ(r.addBackend(devices, 0x1234, 7), 14000u);
  EXPECT_TRUE(log.contains(" <E> Device 4660 not found in registry - cannot add backend\n"));
  EXPECT_TRUE(r.backendsByKey.empty());
}

TEST(DeviceKeyRegistry, UnseenKeyHasNoBackendsAndGetsAnEntry) {
  DeviceKeyRegistry r;
  const PexilDeviceKey k{3, 0, 0};
  EXPECT_TRUE(r.hasNoBackends(k));
  EXPECT_EQ(r.backendsByKey.count(k), 1u);
}

TEST(DeviceKeyRegistry, HandlesAndTheirKeys) {
  DeviceKeyRegistry r;
  const PexilDeviceKey s1{0, 0, 1}, s2{1, 0, 1}, m1{0, 0x10000, 1}, m2{0, 0x10001, 1};
  r.addHandle(5, s1);
  r.addHandle(5, s1);
  r.addHandle(6, s1);
  r.addHandle(5, s2);
  r.addHandle(5, m1);
  EXPECT_EQ(r.handlesByKey[s1], (std::vector<uint32_t>{5, 6}));
  std::vector<PexilDeviceKey> single;
  bool multi = false;
  PexilDeviceKey mk{0, 0, 0};
  r.findKeysOfHandle(5, single, multi, mk);
  EXPECT_EQ(single.size(), 2u);
  EXPECT_TRUE(multi);
  EXPECT_EQ(mk, m1);
  // Not found: isMultiCore is left as it was.
  single.clear();
  r.findKeysOfHandle(6, single, multi, mk);
  EXPECT_EQ(single, std::vector<PexilDeviceKey>{s1});
  EXPECT_TRUE(multi);
  (void)m2;
}

TEST(DeviceKeyRegistry, SnapshotIsOrderedAndHoldsEachKeyOnce) {
  DeviceKeyRegistry r;
  const PexilDeviceKey a{2, 0, 0}, b{0, 5, 0}, c{0, 1, 9}, d{1, 0, 0}, m{0, 0x10000, 0};
  r.addHandle(1, a);
  r.addHandle(1, b);
  r.addHandle(2, c);
  r.multicoreGroups[{b, d}] = m;  // b is in both places
  r.multicoreGroups[{c}] = m;
  std::set<PexilDeviceKey, PexilDeviceKeyLess> out{PexilDeviceKey{9, 9, 9}};
  zelto::pexil::snapshotRegistryKeys(out, r);
  std::vector<PexilDeviceKey> got(out.begin(), out.end());
  EXPECT_EQ(got, (std::vector<PexilDeviceKey>{c, b, d, a}));
}

}  // namespace
}  // namespace device_key_registry_test
