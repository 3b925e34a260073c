// A host stand-in of the Kompra-D wrapper library: surfaces of real memory,
// locks, votes and frames recorded, a settable firmware version and calls that
// can be made to fail. Tests drive it through the zp_komprad_test_* functions.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/komprad.h"

// C linkage keeps the names unmangled and default visibility keeps them exported even in a build
// that hides symbols, so that each entry can be found by its plain name.
#define KD_API extern "C" __attribute__((visibility("default")))

namespace {

// One allocated surface. The stride and size are worked out once, at allocation, from the maximum
// width, height and colour. The lock counters are signed running sums, so more unlocks than locks
// show as a negative number.
struct Surface {
  uint32_t max_height = 0, max_width = 0, colour = 0, direction = 0, stride = 0, size = 0;
  std::vector<uint8_t> memory;
  uint32_t frames = 0;
  int read_locks = 0, write_locks = 0;
};

// Everything the calls share, with the mutex taken by each function that touches the surfaces or
// the call list. The list holds the calls in the order they were made, which lets a test check
// order as well as presence.
struct State {
  std::mutex mutex;
  uint32_t version = 0x01010010;  // 1.1.16
  std::string failing;            // the name of a call that fails, or ""
  uint32_t next_handle = 0x100;
  std::map<uint32_t, Surface> surfaces;
  std::vector<std::string> calls;  // "lock r <handles>", "vote <clk> <bw> <util>", ...
  uint32_t votes = 0;
  int64_t aperture_stride = -1;  // a test's stride for every aperture; -1: the surface's own
};

// An object of the library, not of the heap: a heap state would outlive the
// library's unloading (the engine closes it when its last graph goes) and
// leak there.
State& st() {
  static State s;
  return s;
}

// Matches the name without the library's prefix, such as "FreeSurface" for
// nKompraD_Wrapper_FreeSurface. The callers hold the mutex already, so taking it here would
// deadlock. A match does not clear the setting: the call goes on failing until a test changes it.
bool fails(const char* name) { return st().failing == name; }

// 1 byte per element for the 8-bit colour codes, 2 for the others.
uint32_t element_size(uint32_t colour) {
  switch (colour) {
    case 1: case 2: case 7: case 8: case 11: case 13: case 16: return 1;
    default: return 2;
  }
}

bool combined(uint32_t colour) { return colour == 13 || colour == 14 || colour == 15 || colour == 16 || colour == 17; }

constexpr uint32_t kStrideAlign = 128;

// Rounds a row of bytes up to the next multiple of 128. A width of 100 gives 128 for colour 1 (100
// bytes a row) and 256 for colour 0 (200 bytes a row); a row of exactly 128 stays 128.
uint32_t stride_of(uint32_t width, uint32_t colour) {
  const uint32_t row = width * element_size(colour);
  return (row + kStrideAlign - 1) / kStrideAlign * kStrideAlign;
}

// A combined colour has a second plane of half the size right behind the first. For 64 rows of
// width 100 in colour 13 the stride is 128, the first plane 8192 bytes and the whole frame 12288.
uint32_t frame_size(uint32_t h, uint32_t w, uint32_t colour) {
  const uint32_t plane = h * stride_of(w, colour);
  return combined(colour) ? plane + plane / 2 : plane;
}

std::string list(const uint32_t* handles, uint32_t n) {
  std::string s;
  for (uint32_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(handles[i]);
  return s;
}

// Has no exported name: nKompra_d_Wrapper_AllocMultiSurfaces gives its address out in info[0]. Of
// the plane description only the length is read, and it goes into the call list.
int register_frame(uint32_t handle, const kompra_d_plane_desc* plane) {
  std::lock_guard<std::mutex> g(st().mutex);
  if (fails("register_frame") || plane == nullptr) return -1;
  auto it = st().surfaces.find(handle);
  if (it == st().surfaces.end()) return -2;
  ++it->second.frames;
  st().calls.push_back("frame " + std::to_string(handle) + " " + std::to_string(plane->length));
  return 0;
}

// Shared body of the four lock and unlock calls: `read` picks the counter, and `delta` is 1 to
// lock and -1 to unlock. The call is recorded only once every handle was found, so a call that
// answers -1 or -2 leaves no line in the list.
int lock_call(const char* name, const char* what, const uint32_t* handles, uint32_t n, int read, int delta) {
  std::lock_guard<std::mutex> g(st().mutex);
  if (fails(name)) return -1;
  for (uint32_t i = 0; i < n; ++i) {
    auto it = st().surfaces.find(handles[i]);
    if (it == st().surfaces.end()) return -2;
    (read ? it->second.read_locks : it->second.write_locks) += delta;
  }
  st().calls.push_back(std::string(what) + " " + list(handles, n));
  return 0;
}

}  // namespace

KD_API uint32_t nKompra_d_Wrapper_FW_Version_Get(void) { return st().version; }

KD_API int nKompra_d_Wrapper_MultiSurfaceLock(const uint32_t* h, uint32_t n) {
  return lock_call("MultiSurfaceLock", "lock r", h, n, 1, 1);
}
KD_API int nKompra_d_Wrapper_MultiSurfaceLock_forWrite(const uint32_t* h, uint32_t n) {
  return lock_call("MultiSurfaceLock_forWrite", "lock w", h, n, 0, 1);
}
KD_API int nKompra_d_Wrapper_MultiSurfaceUnlock(const uint32_t* h, uint32_t n) {
  return lock_call("MultiSurfaceUnlock", "unlock r", h, n, 1, -1);
}
KD_API int nKompra_d_Wrapper_MultiSurfaceUnlock_forWrite(const uint32_t* h, uint32_t n) {
  return lock_call("MultiSurfaceUnlock_forWrite", "unlock w", h, n, 0, -1);
}

// Fills in the aperture part of the caller's description; the handle, width and colour must be set
// before the call.
KD_API int nKompra_d_Wrapper_ApertureInfo(kompra_d_surface_desc* desc) {
  std::lock_guard<std::mutex> g(st().mutex);
  if (fails("ApertureInfo") || desc == nullptr) return -1;
  auto it = st().surfaces.find(desc->handle);
  if (it == st().surfaces.end()) return -2;
  desc->aperture.base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(it->second.memory.data()));
  // The computed stride follows the width and colour in the caller's description, not those the
  // surface was allocated with. A test's stride replaces it for every surface, and 0 counts as
  // such a stride.
  desc->aperture.stride =
      st().aperture_stride >= 0 ? static_cast<uint32_t>(st().aperture_stride) : stride_of(desc->width, desc->colour);
  // The size stays that of the allocation, even when a test has set another stride.
  desc->aperture.size = it->second.size;
  return 0;
}

// Erasing the surface frees its memory, so an aperture base obtained earlier no longer points at
// anything. The call is recorded before the handle is looked up: freeing an unknown handle also
// leaves a line, then answers -2.
KD_API int nKompraD_Wrapper_FreeSurface(uint32_t handle) {
  std::lock_guard<std::mutex> g(st().mutex);
  if (fails("FreeSurface")) return -1;
  st().calls.push_back("free " + std::to_string(handle));
  return st().surfaces.erase(handle) == 1 ? 0 : -2;
}

// There is no separate error code, so a failure is reported as a size of 0.
KD_API uint32_t u32KompraD_Wrapper_GetFramesize(uint32_t h, uint32_t w, uint32_t colour) {
  std::lock_guard<std::mutex> g(st().mutex);
  return fails("GetFramesize") ? 0 : frame_size(h, w, colour);
}

// The offset is the size of the first plane. The colour is not checked for a second one: for a
// colour without it, the result equals the whole frame size.
KD_API uint32_t u32KompraD_Wrapper_GetChromaOffset(uint32_t h, uint32_t w, uint32_t colour) {
  std::lock_guard<std::mutex> g(st().mutex);
  return fails("GetChromaOffset") ? 0 : h * stride_of(w, colour);
}

// A vote needs the handle of a live surface, though the recorded line holds only the clock,
// bandwidth and utilisation.
KD_API int nKompra_d_Wrapper_VoteforClkBw_3(uint32_t handle, uint32_t clk, uint64_t bw, uint32_t busutil) {
  std::lock_guard<std::mutex> g(st().mutex);
  if (fails("VoteforClkBw_3")) return -1;
  if (st().surfaces.count(handle) == 0) return -2;
  ++st().votes;
  st().calls.push_back("vote " + std::to_string(clk) + " " + std::to_string(bw) + " " + std::to_string(busutil));
  return 0;
}

// Makes `count` surfaces of one shape and writes their handles in order. The arguments are checked
// before the first surface is made, so a refused request changes nothing.
KD_API int nKompraD_Wrapper_AllocMultiSurfaces(const kompra_d_alloc_request* req, uint32_t* handles, uint32_t* info) {
  std::lock_guard<std::mutex> g(st().mutex);
  if (fails("AllocMultiSurfaces") || req == nullptr || handles == nullptr || info == nullptr) return -1;
  if (req->count == 0 || req->count > KOMPRAD_MAX_SURFACES) return -3;
  for (uint32_t i = 0; i < req->count; ++i) {
    Surface s;
    s.max_height = req->max_height;
    s.max_width = req->max_width;
    s.colour = req->colour;
    s.direction = req->direction;
    s.stride = stride_of(req->max_width, req->colour);
    s.size = frame_size(req->max_height, req->max_width, req->colour);
    // At least one byte is held, so that a surface of size 0 still has a real base address. The
    // bytes start as zero.
    s.memory.assign(s.size ? s.size : 1, 0);
    const uint32_t h = st().next_handle++;
    // Moving hands the buffer over without copying it.
    st().surfaces.emplace(h, std::move(s));
    handles[i] = h;
  }
  info[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&register_frame));
  info[1] = req->count;
  info[2] = req->direction;
  info[3] = 0;
  st().calls.push_back("alloc " + std::to_string(req->direction) + " " + std::to_string(req->count));
  return 0;
}

// ---- test control ----

KD_API void zp_komprad_test_reset(void) {
  std::lock_guard<std::mutex> g(st().mutex);
  st().version = 0x01010010;
  st().failing.clear();
  st().surfaces.clear();
  st().calls.clear();
  st().votes = 0;
  st().aperture_stride = -1;
}
// Apertures report this row stride from now on; -1: each surface's own.
KD_API void zp_komprad_test_set_aperture_stride(int64_t stride) {
  std::lock_guard<std::mutex> g(st().mutex);
  st().aperture_stride = stride;
}
KD_API void zp_komprad_test_set_version(uint32_t v) { st().version = v; }
KD_API void zp_komprad_test_fail(const char* name) {
  std::lock_guard<std::mutex> g(st().mutex);
  // Null has to be replaced here, because a std::string cannot be assigned from a null pointer.
  st().failing = name ? name : "";
}
// The recorded calls, one a line, into buffer; the full length.
KD_API uint32_t zp_komprad_test_calls(char* buffer, uint32_t size) {
  std::lock_guard<std::mutex> g(st().mutex);
  std::string all;
  for (const auto& c : st().calls) all += c + "\n";
  if (buffer && size) {
    // One byte is kept for the terminator: 12 characters into a buffer of 8 give 7 characters and
    // a zero, and the result is still 12. A caller can therefore ask with a null buffer first and
    // then pass the length plus one.
    const size_t n = all.size() < size - 1 ? all.size() : size - 1;
    std::memcpy(buffer, all.data(), n);
    buffer[n] = 0;
  }
  return static_cast<uint32_t>(all.size());
}
KD_API uint32_t zp_komprad_test_live_surfaces(void) {
  std::lock_guard<std::mutex> g(st().mutex);
  return static_cast<uint32_t>(st().surfaces.size());
}
// Read locks minus unlocks (or write, with `write`) of a surface; -1000 for no surface.
KD_API int zp_komprad_test_locks(uint32_t handle, int write) {
  std::lock_guard<std::mutex> g(st().mutex);
  auto it = st().surfaces.find(handle);
  if (it == st().surfaces.end()) return -1000;
  return write ? it->second.write_locks : it->second.read_locks;
}
