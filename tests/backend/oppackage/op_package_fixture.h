#pragma once
// The test op packages (one shared object per variant) and a manager wired to
// the engine core's real package loader.
#include <dlfcn.h>

#include <string>

#include "backend/oppackage/op_package_manager.h"
#include "ormand_nn.h"

namespace zp_test {

inline std::string fixturePath(const std::string& variant) {
  return std::string(OP_PKG_FIXTURE_DIR) + "/op_pkg_fixture_" + variant + ".so";
}

inline constexpr const char* kFixtureProvider = "fixtureInterfaceProvider";

// A counter of a loaded fixture (-1 when the fixture is not loaded).
inline int fixtureCounter(const std::string& variant, const char* which) {
  void* h = dlopen(fixturePath(variant).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return -1;
  auto fn = reinterpret_cast<int (*)(const char*)>(dlsym(h, "fixtureCounter"));
  int v = fn ? fn(which) : -1;
  dlclose(h);
  return v;
}

inline bool fixtureLoaded(const std::string& variant) {
  void* h = dlopen(fixturePath(variant).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

struct ManagerRegistration {
  uint64_t status;
  std::string name;
  OpPackageValidateFn validator;
};

inline ManagerRegistration registerFixture(zelto::pexil::zeltoOpPackageManager& m, const std::string& variant,
                                           const char* provider = kFixtureProvider) {
  char name[256] = {};
  OpPackageValidateFn validator = nullptr;
  const std::string path = fixturePath(variant);
  uint64_t r = m.registerOpPackage(path.c_str(), provider, nullptr, name, &validator, &ormand_nn_get_default_pkg_name,
                                   &ormand_nn_load_op_pkg_handle_out);
  return {r, name, validator};
}

}  // namespace zp_test
