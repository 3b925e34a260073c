#include "engine/graph/ops/package_names.h"

#include <mutex>
#include <string_view>
#include <unordered_set>

namespace trisk {
namespace {

struct PackageNames {
  PackageNames() { names.max_load_factor(1.0f); }
  std::mutex m;
  std::unordered_set<std::string> names;
};

PackageNames& package_names() {
  static PackageNames p;
  return p;
}

}  // namespace

std::pair<std::string const*, bool> record_package_name(char const* name, size_t length) {
  PackageNames& p = package_names();
  std::lock_guard<std::mutex> g(p.m);
  auto r = p.names.emplace(name, length);
  return {&*r.first, r.second};
}

bool is_package_name_recorded(char const* name, size_t length) {
  PackageNames& p = package_names();
  std::lock_guard<std::mutex> g(p.m);
  return p.names.count(std::string(name, length)) != 0;
}

void forget_package_name(char const* name, size_t length) {
  PackageNames& p = package_names();
  std::lock_guard<std::mutex> g(p.m);
  p.names.erase(std::string(name, length));
}

void clear_package_names() {
  PackageNames& p = package_names();
  std::lock_guard<std::mutex> g(p.m);
  p.names.clear();
}

}  // namespace trisk
