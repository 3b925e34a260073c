#include "platform/u2g.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/test_u2g.h"

namespace {

constexpr uint32_t kRequestBytes = 1096;
constexpr uint32_t kRecordBytes = 136;
constexpr uint32_t kRecordOffset = 8;
constexpr uint32_t kMaxRegions = 8;
// The call record keeps the most recent calls only: a log that grew with every
// call would hold heap for the life of the process (every graph load queries
// the driver, refused loads too).
constexpr size_t kCallLog = 4096;

struct Driver {
  std::mutex m;
  zp_platform::ComputeEngineDescription device;
  std::map<int, std::string> clients;
  std::vector<std::string> open_order;
  int next_handle = 3;
  std::map<uint32_t, int> fail_next;  // method -> result
  bool force_open = false;
  int forced_open = 0;
  std::array<zp_platform::U2gCall, kCallLog> calls{};
  size_t n_calls = 0;  // recorded since the last reset
  std::vector<zp_platform::U2gRegion> regions;
  uint32_t next_region_id = 1;
  std::vector<uint8_t> last_request;
  unsigned stats_cleared = 0;
  uint64_t stats[5] = {};  // what methods 260 and 264 report, once set
  bool stats_set = false;
};

Driver& driver() {
  static Driver d;
  return d;
}

uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

int configure(Driver& d, const uint8_t* req, uint32_t* ids) {
  d.last_request.assign(req, req + kRequestBytes);
  uint32_t n;
  std::memcpy(&n, req, 4);
  if (n > kMaxRegions || ids == nullptr) return U2G_ERR_INVALID;
  std::vector<zp_platform::U2gRegion> added;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* r = req + kRecordOffset + i * kRecordBytes;
    uint32_t one;
    std::memcpy(&one, r + 32, 4);
    if (one != 1 || load_u64(r + 40) != load_u64(r + 8) || load_u64(r + 48) != load_u64(r + 16))
      return U2G_ERR_INVALID;
    added.push_back({0, r[0], load_u64(r + 8), load_u64(r + 16), load_u64(r + 24), r[56]});
  }
  for (uint32_t i = 0; i < n; ++i) {
    added[i].id = d.next_region_id++;
    ids[i] = added[i].id;
    d.regions.push_back(added[i]);
  }
  return 0;
}

int invoke(int handle, uint32_t method, unsigned nargs, uintptr_t a, uintptr_t b) {
  Driver& d = driver();
  std::lock_guard<std::mutex> g(d.m);
  d.calls[d.n_calls++ % kCallLog] = {handle, method, nargs, a, b};
  if (d.clients.count(handle) == 0) return U2G_ERR_BAD_HANDLE;
  auto f = d.fail_next.find(method);
  if (f != d.fail_next.end()) {
    int r = f->second;
    d.fail_next.erase(f);
    return r;
  }
  switch (method) {
    case 258:
      for (auto it = d.regions.begin(); it != d.regions.end(); ++it) {
        if (it->id == a) {
          d.regions.erase(it);
          return 0;
        }
      }
      return U2G_ERR_INVALID;
    case 259: {
      if (a == 0) return U2G_ERR_INVALID;
      std::memcpy(reinterpret_cast<void*>(a), d.device.revision, 12);
      return 0;
    }
    case 260:
    case 264:
      if (d.stats_set && a != 0) std::memcpy(reinterpret_cast<void*>(a), d.stats, sizeof d.stats);
      return 0;
    case 261:
      ++d.stats_cleared;
      return 0;
    case 262:
      if (a == 0) return U2G_ERR_INVALID;
      return configure(d, reinterpret_cast<const uint8_t*>(a), reinterpret_cast<uint32_t*>(b));
    case 263: {
      if (b == 0) return U2G_ERR_INVALID;
      auto s = d.device.selectors.find(static_cast<uint32_t>(a));
      const uint32_t v = s == d.device.selectors.end() ? 0 : s->second;
      std::memcpy(reinterpret_cast<void*>(b), &v, 4);
      return 0;
    }
    case 320: {
      if (a == 0) return U2G_ERR_INVALID;
      const uint32_t rec[4] = {0, 0, d.device.version_record, 0};
      std::memcpy(reinterpret_cast<void*>(a), rec, 16);
      return 0;
    }
    default:
      return U2G_ERR_NO_METHOD;
  }
}

}  // namespace

extern "C" int u2g_client_open(const char* path) {
  Driver& d = driver();
  std::lock_guard<std::mutex> g(d.m);
  if (d.force_open) {
    d.force_open = false;
    return d.forced_open;
  }
  if (path == nullptr || !d.device.present) return U2G_ERR_NO_DEVICE;
  const std::string p(path);
  if (p != "/dev/ceng" && !(p == "/dev/ceng_srm" && d.device.srm_node)) return U2G_ERR_NO_DEVICE;
  const int h = d.next_handle++;
  d.clients[h] = p;
  d.open_order.push_back(p);
  return h;
}

extern "C" int u2g_client_close(int handle) {
  Driver& d = driver();
  std::lock_guard<std::mutex> g(d.m);
  auto it = d.clients.find(handle);
  if (it == d.clients.end()) return U2G_ERR_BAD_HANDLE;
  for (auto o = d.open_order.begin(); o != d.open_order.end(); ++o) {
    if (*o == it->second) {
      d.open_order.erase(o);
      break;
    }
  }
  d.clients.erase(it);
  return 0;
}

extern "C" int fenro_driver_invoke0(int, int handle, uint32_t method) { return invoke(handle, method, 0, 0, 0); }

extern "C" int fenro_driver_invoke1(int, int handle, uint32_t method, uintptr_t a) {
  return invoke(handle, method, 1, a, 0);
}

extern "C" int fenro_driver_invoke2(int, int handle, uint32_t method, uintptr_t a, uintptr_t b) {
  return invoke(handle, method, 2, a, b);
}

namespace zp_platform {

void u2g_set_compute_engine(const ComputeEngineDescription& desc) {
  Driver& d = driver();
  std::lock_guard<std::mutex> g(d.m);
  d.device = desc;
}

void u2g_reset() {
  Driver& d = driver();
  std::lock_guard<std::mutex> g(d.m);
  d.device = ComputeEngineDescription{};
  d.clients.clear();
  d.open_order.clear();
  d.fail_next.clear();
  d.force_open = false;
  d.n_calls = 0;
  d.regions.clear();
  d.next_region_id = 1;
  d.last_request.clear();
  d.stats_cleared = 0;
  std::memset(d.stats, 0, sizeof d.stats);
  d.stats_set = false;
}

void u2g_set_stats(const uint64_t values[5]) {
  Driver& d = driver();
  std::lock_guard<std::mutex> g(d.m);
  std::memcpy(d.stats, values, sizeof d.stats);
  d.stats_set = true;
}

void u2g_fail_next(uint32_t method, int result) {
  Driver& d = driver();
  std::lock_guard<std::mutex> g(d.m);
  d.fail_next[method] = result;
}

void u2g_force_next_open(int result) {
  Driver& d = driver();
  std::lock_guard<std::mutex> g(d.m);
  d.force_open = true;
  d.forced_open = result;
}

std::vector<U2gCall> u2g_calls() {
  Driver& d = driver();
  std::lock_guard<std::mutex> g(d.m);
  const size_t n = d.n_calls < kCallLog ? d.n_calls : kCallLog;
  std::vector<U2gCall> out;
  out.reserve(n);
  for (size_t i = d.n_calls - n; i < d.n_calls; ++i) out.push_back(d.calls[i % kCallLog]);
  return out;
}

std::vector<std::string> u2g_open_clients() {
  Driver& d = driver();
  std::lock_guard<std::mutex> g(d.m);
  return d.open_order;
}

std::vector<U2gRegion> u2g_regions() {
  Driver& d = driver();
  std::lock_guard<std::mutex> g(d.m);
  return d.regions;
}

std::vector<uint8_t> u2g_last_request() {
  Driver& d = driver();
  std::lock_guard<std::mutex> g(d.m);
  return d.last_request;
}

unsigned u2g_stats_cleared() {
  Driver& d = driver();
  std::lock_guard<std::mutex> g(d.m);
  return d.stats_cleared;
}

}  // namespace zp_platform
