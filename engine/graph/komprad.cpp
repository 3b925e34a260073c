/*
 * Loads the KOMPRA-D wrapper library at run time and manages the compressed surfaces of a graph's
 * input and output tensors. KompraDWrapper keeps one process-wide library handle with a table of
 * resolved functions, and each KompraDManager goes through it. For each direction a manager first
 * collects records with setup_surface, then gets handles for them in setup_hardware, and only then
 * can register_frame bind tensor memory to them. setup_surfaces and release_surfaces lock and
 * unlock the registered surfaces. The clock vote and the count of active graphs are shared by the
 * managers of the process, so the surface that carries the vote can outlive the manager that
 * allocated it.
 */
#include "engine/graph/komprad.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "dtype.h"
#include "engine/tensor/tensor.h"
#include "os_api.h"
#include "zeltodsp_log.h"

namespace komprad {
namespace {

constexpr const char* kLoaderFile = "kompra_d_Wrapper_loader";
constexpr const char* kManagerFile = "kompra_d_manager";
constexpr const char* kLibraryName = "libKompraD.so";

// Indexed by format code. Codes 2 to 16 come in threes: the combined YUV code, then its Y plane,
// then its UV plane. The code relies on this order when it derives plane formats by adding 1 or 2
// to a combined code.
const char* const kFormatNames[33] = {
    "KOMPRA_NONE",         "KOMPRA_RGBA8888",     "KOMPRA_NV12_YUV",     "KOMPRA_NV12_Y",       "KOMPRA_NV12_UV",
    "KOMPRA_NV124R_YUV",   "KOMPRA_NV124R_Y",     "KOMPRA_NV124R_UV",    "KOMPRA_TP10_YUV",     "KOMPRA_TP10_Y",
    "KOMPRA_TP10_UV",      "KOMPRA_P010_YUV",     "KOMPRA_P010_Y",       "KOMPRA_P010_UV",      "KOMPRA_P016_YUV",
    "KOMPRA_P016_Y",       "KOMPRA_P016_UV",      "KOMPRA_TBAYER10_1x1", "KOMPRA_TBAYER10_2x2", "KOMPRA_TBAYER10_3x3",
    "KOMPRA_TBAYER10_4x4", "KOMPRA_BAYER10_1x1",  "KOMPRA_BAYER10_2x2",  "KOMPRA_BAYER10_4x4",  "KOMPRA_BAYER12_1x1",
    "KOMPRA_BAYER12_2x2",  "KOMPRA_BAYER12_4x4",  "KOMPRA_BAYER14_1x1",  "KOMPRA_BAYER14_2x2",  "KOMPRA_BAYER14_4x4",
    "KOMPRA_BAYER16_1x1",  "KOMPRA_BAYER16_2x2",  "KOMPRA_BAYER16_4x4"};

// Colour codes for formats 0 to 16. A combined code has the colour of its own Y plane: formats 2
// and 3 both give 1, while format 4 gives 2.
const uint8_t kSurfaceColour[17] = {0, 11, 1, 1, 2, 7, 7, 8, 5, 5, 6, 3, 3, 4, 9, 9, 10};
// The same for size queries. Here a combined code has a colour of its own: format 2 gives 13 while
// its Y plane, format 3, gives 1.
const uint8_t kExpectedColour[17] = {0, 11, 13, 1, 2, 16, 7, 8, 15, 5, 6, 14, 3, 4, 17, 9, 10};

// ---- the library ----

struct Table {
  // Outside the loader's lock the entries are either all resolved or all null, because load()
  // clears the table whenever the firmware check or one symbol fails.
  uint32_t (*fw_version)();
  int (*lock)(const uint32_t*, uint32_t);
  int (*lock_w)(const uint32_t*, uint32_t);
  int (*unlock)(const uint32_t*, uint32_t);
  int (*unlock_w)(const uint32_t*, uint32_t);
  int (*aperture)(kompra_d_surface_desc*);
  int (*free_surface)(uint32_t);
  uint32_t (*framesize)(uint32_t, uint32_t, uint32_t);
  uint32_t (*chroma)(uint32_t, uint32_t, uint32_t);
  int (*vote)(uint32_t, uint32_t, uint64_t, uint32_t);
  int (*alloc)(const kompra_d_alloc_request*, uint32_t*, uint32_t*);
};

// The mutex guards every field. The count follows calls of load(), not successful loads, so it can
// be above zero while handle is null.
struct Loader {
  std::mutex mutex;
  void* handle = nullptr;
  uint32_t count = 0;
  Table fn{};
};

Loader& loader() {
  static Loader* l = new Loader;  // never destroyed: graphs may outlive static destruction
  return *l;
}

// One clock vote for the whole process. handle is the surface the vote is placed on, and clk, bw
// and busutil describe the vote while active is true. Code that needs both locks takes this mutex
// first and the loader's second, since wrapper calls lock the loader; keep that order.
struct Votes {
  std::mutex mutex;
  uint32_t handle = 0;
  bool active = false;
  uint32_t clk = 0;
  uint64_t bw = 0;
  uint32_t busutil = 0;
  int graphs = 0;
  uint32_t clock_level = 0;
};

Votes& votes() {
  static Votes* v = new Votes;
  return *v;
}

// Stores null in out when the symbol is missing, so a failed lookup never leaves an old pointer
// behind.
template <typename F>
bool resolve(void* h, const char* name, F& out) {
  out = reinterpret_cast<F>(nn_os_dlsym(h, name));
  return out != nullptr;
}

// Checks the firmware: 1.1.16 or later.
bool firmware_ok(Loader& l) {
  if (l.fn.fw_version == nullptr && !resolve(l.handle, "nKompra_d_Wrapper_FW_Version_Get", l.fn.fw_version)) {
    ZLOG_ERROR(kLoaderFile, "%s:94::ERROR:No KOMPRA_D Firmware Information. Minimum Version: %u.%u.%u\n", kMinMajor,
               kMinMinor, kMinPatch);
    return false;
  }
  // The version packs major in the top 8 bits, minor in the next 8 and patch in the low 16:
  // 0x01010010 is 1.1.16, the lowest version that passes.
  const uint32_t v = l.fn.fw_version();
  const unsigned major = v >> 24, minor = (v >> 16) & 0xFF, patch = v & 0xFFFF;
  if (major >= 2) return true;
  if (major == 1) {
    if (minor > 1 || (minor == 1 && patch >= 16)) return true;
    ZLOG_ERROR(kLoaderFile,
               "%s:85::ERROR:KOMPRA_D Firmware Version Mismatch. Current Version: %u.%u.%u, Minimum Version: "
               "%u.%u.%u\n",
               1u, minor, patch, kMinMajor, kMinMinor, kMinPatch);
    return false;
  }
  // Only major version 0 gets here, which is why the message prints a literal 0.
  ZLOG_ERROR(kLoaderFile,
             "%s:90::ERROR:KOMPRA_D Firmware Version Mismatch. Current Version: %u.%u.%u, Minimum Version: %u.%u.%u\n",
             0u, minor, patch, kMinMajor, kMinMinor, kMinPatch);
  return false;
}

// Drops the handle and the function pointers together so that no pointer into the closed library
// stays in the table. The load count is left alone. The caller holds the loader's mutex.
void forget(Loader& l) {
  nn_os_dlclose(l.handle);
  l.handle = nullptr;
  l.fn = Table{};
}

// Returns a copy, so the lock is held only for the copy and library calls do not serialize on it.
// The pointers are valid only while the library is loaded, so a caller must keep its load() count
// until its call has returned.
Table table() {
  Loader& l = loader();
  std::lock_guard<std::mutex> g(l.mutex);
  return l.fn;
}

uint32_t tensor_element_size(Tensor* t) { return dtype_info_size(DType_info(t->get_dtype_intfc().dtype)); }

// Height, width of a plane of the tensor.
void plane_dims(Tensor* t, uint32_t format, uint32_t& h, uint32_t& w) {
  const unsigned rank = t->rank();
  h = rank >= 2 ? t->dim(1) : 1;
  w = rank >= 3 ? t->dim(2) : 1;
  if (is_uv_format(format) && rank >= 4 && t->dim(3) == 2) {
    h *= 2;
    w *= 2;
  }
}

}  // namespace

// ---- formats ----

const char* format_name(uint32_t f) { return f <= 32 ? kFormatNames[f] : "UNKNOWN_FORMAT"; }
// Codes 0 to 7 have 1-byte elements, and every higher code, unknown ones included, counts as 2
// bytes. The size is per tensor element, not per pixel, so format 1 also gives 1.
uint32_t format_element_size(uint32_t f) { return f <= 7 ? 1 : 2; }
bool is_combined_yuv(uint32_t f) { return f == 2 || f == 5 || f == 8 || f == 11 || f == 14; }
bool is_uv_format(uint32_t f) { return f == 4 || f == 7 || f == 10 || f == 13 || f == 16; }
bool is_y_format(uint32_t f) { return f == 3 || f == 6 || f == 9 || f == 12 || f == 15; }
// Code 0 and codes above 32 give 34. From 17 on the colour is the code plus one, so 17 gives 18
// and 32 gives 33, clear of the values in the table.
uint32_t surface_colour(uint32_t f) {
  if (f == 0 || f > 32) return 34;
  return f <= 16 ? kSurfaceColour[f] : f + 1;
}
uint32_t expected_size_colour(uint32_t f) {
  if (f == 0 || f > 32) return 34;
  return f <= 16 ? kExpectedColour[f] : f + 1;
}

// ---- loader ----

std::string KompraDWrapper::library_path() {
  // Beside the image that holds the engine, never through the search path or
  // the current directory.
  Dl_info info{};
  // The address of this very function identifies the image that holds it. An empty result means
  // the path could not be found, and load() then fails without trying to open anything.
  if (dladdr(reinterpret_cast<void*>(&KompraDWrapper::library_path), &info) == 0 || info.dli_fname == nullptr)
    return {};
  std::string self(info.dli_fname);
  if (self.empty() || self[0] != '/') {
    // Only the main program is named as it was started: take its real path.
    char exe[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    self.assign(exe, static_cast<size_t>(n));
  }
  const size_t slash = self.rfind('/');
  if (slash == std::string::npos) return {};
  return self.substr(0, slash + 1) + kLibraryName;
}

// Each call needs a matching unload(), even one that returned -1, because the count rises before
// anything can fail. A later call after a failure tries the whole load again.
int KompraDWrapper::load() {
  Loader& l = loader();
  std::lock_guard<std::mutex> g(l.mutex);
  ++l.count;
  if (l.handle != nullptr) return 0;
  const std::string path = library_path();
  l.handle = path.empty() ? nullptr : nn_os_dlopen_komprad(path.c_str());
  if (l.handle == nullptr) {
    ZLOG_DEBUG(kLoaderFile, "%s:106:Unable to open KOMPRA-D Library\n");
    return -1;
  }
  // The version is checked before the other symbols are looked up, so an old library is reported
  // as a version mismatch and not as missing functions.
  if (!firmware_ok(l)) {
    forget(l);
    return -1;
  }
  Table& f = l.fn;
  // The chain stops at the first missing symbol. A partly filled table is never kept: the failure
  // branch clears it and closes the library.
  const bool all = resolve(l.handle, "nKompra_d_Wrapper_MultiSurfaceLock", f.lock) &&
                   resolve(l.handle, "nKompra_d_Wrapper_MultiSurfaceLock_forWrite", f.lock_w) &&
                   resolve(l.handle, "nKompra_d_Wrapper_MultiSurfaceUnlock", f.unlock) &&
                   resolve(l.handle, "nKompra_d_Wrapper_MultiSurfaceUnlock_forWrite", f.unlock_w) &&
                   resolve(l.handle, "nKompra_d_Wrapper_ApertureInfo", f.aperture) &&
                   resolve(l.handle, "nKompraD_Wrapper_FreeSurface", f.free_surface) &&
                   resolve(l.handle, "u32KompraD_Wrapper_GetFramesize", f.framesize) &&
                   resolve(l.handle, "u32KompraD_Wrapper_GetChromaOffset", f.chroma) &&
                   resolve(l.handle, "nKompra_d_Wrapper_VoteforClkBw_3", f.vote) &&
                   resolve(l.handle, "nKompraD_Wrapper_AllocMultiSurfaces", f.alloc);
  if (!all) {
    ZLOG_DEBUG(kLoaderFile, "%s:115:Unable to load KOMPRA-D Library functions\n");
    forget(l);
    return -1;
  }
  return 0;
}

void KompraDWrapper::unload() {
  Loader& l = loader();
  std::lock_guard<std::mutex> g(l.mutex);
  if (l.count == 0) return;
  // The count drops even when no library is open, which balances loads that failed. Only the last
  // unload closes the library.
  if (--l.count != 0 || l.handle == nullptr) return;
  if (nn_os_dlclose(l.handle) != 0) ZLOG_DEBUG(kLoaderFile, "%s:128:Unable to close KOMPRA-D Library\n");
  l.handle = nullptr;
  l.fn = Table{};
}

bool KompraDWrapper::loaded() {
  Loader& l = loader();
  std::lock_guard<std::mutex> g(l.mutex);
  return l.handle != nullptr;
}

uint32_t KompraDWrapper::load_count() {
  Loader& l = loader();
  std::lock_guard<std::mutex> g(l.mutex);
  return l.count;
}

// Takes effect at the next vote_clock(true, ...); a vote already placed is not changed here.
void KompraDWrapper::set_clock_level(uint32_t level) {
  std::lock_guard<std::mutex> g(votes().mutex);
  votes().clock_level = level;
}

uint32_t KompraDWrapper::fw_version_get() {
  const Table f = table();
  return f.fw_version ? f.fw_version() : 0;
}
// Like the other forwarding calls with a status result, this returns -1 while the library is not
// loaded. The calls that return a version, size or offset return 0 instead.
int KompraDWrapper::multi_surface_lock(const uint32_t* h, uint32_t n) {
  const Table f = table();
  return f.lock ? f.lock(h, n) : -1;
}
int KompraDWrapper::multi_surface_lock_for_write(const uint32_t* h, uint32_t n) {
  const Table f = table();
  return f.lock_w ? f.lock_w(h, n) : -1;
}
int KompraDWrapper::multi_surface_unlock(const uint32_t* h, uint32_t n) {
  const Table f = table();
  return f.unlock ? f.unlock(h, n) : -1;
}
int KompraDWrapper::multi_surface_unlock_for_write(const uint32_t* h, uint32_t n) {
  const Table f = table();
  return f.unlock_w ? f.unlock_w(h, n) : -1;
}
int KompraDWrapper::aperture_info(kompra_d_surface_desc* d) {
  const Table f = table();
  return f.aperture ? f.aperture(d) : -1;
}
int KompraDWrapper::free_surface(uint32_t h) {
  const Table f = table();
  return f.free_surface ? f.free_surface(h) : -1;
}
uint32_t KompraDWrapper::get_framesize(uint32_t h, uint32_t w, uint32_t c) {
  const Table f = table();
  return f.framesize ? f.framesize(h, w, c) : 0;
}
uint32_t KompraDWrapper::get_chroma_offset(uint32_t h, uint32_t w, uint32_t c) {
  const Table f = table();
  return f.chroma ? f.chroma(h, w, c) : 0;
}
int KompraDWrapper::vote_clk_bw(uint32_t h, uint32_t clk, uint64_t bw, uint32_t util) {
  const Table f = table();
  return f.vote ? f.vote(h, clk, bw, util) : -1;
}
int KompraDWrapper::alloc_multi_surfaces(const kompra_d_alloc_request* r, uint32_t* h, uint32_t* info) {
  const Table f = table();
  return f.alloc ? f.alloc(r, h, info) : -1;
}

// ---- manager ----

uint32_t KompraDManager::vote_handle() {
  std::lock_guard<std::mutex> g(votes().mutex);
  return votes().handle;
}

int KompraDManager::active_graphs() {
  std::lock_guard<std::mutex> g(votes().mutex);
  return votes().graphs;
}

// Only records what the tensor needs; the handle stays 0 until setup_hardware. A combined YUV
// tensor adds two records, one per plane, both with the same tensor index. Returns 1 on bad input,
// with nothing added.
int KompraDManager::setup_surface(bool is_input, unsigned tensor_index, Tensor* tensor, unsigned format) {
  if (tensor == nullptr) {
    ZLOG_ERROR(kManagerFile, "%s:31::ERROR:Tried to set up KOMPRA Surface for a null tensor\n");
    return 1;
  }
  // This check comes before the one for format 0, so a tensor of 2-byte elements with format 0 is
  // reported as a size mismatch.
  if (tensor_element_size(tensor) != format_element_size(format)) {
    ZLOG_ERROR(kManagerFile, "%s:38::ERROR:Element size %d doesn't match element size of KOMPRA Format %s\n",
               static_cast<int>(format_element_size(format)), format_name(format));
    return 1;
  }
  if (format == 0) {
    ZLOG_ERROR(kManagerFile, "%s:45::ERROR:Tried to set up KOMPRA Surface for uncompressed buffer\n");
    return 1;
  }
  const bool split = is_combined_yuv(format);
  const uint32_t planes = split ? 2 : 1;
  uint32_t& count = is_input ? input_count_ : output_count_;
  // Both planes are counted before either is added, so a split tensor is never left half recorded.
  if (count + planes > kMaxHandles) {
    ZLOG_ERROR(kManagerFile, "%s:59::ERROR:KOMPRA-D surface handle max is %d\n", static_cast<int>(kMaxHandles));
    return 1;
  }
  auto& list = is_input ? inputs_ : outputs_;
  for (uint32_t p = 0; p < planes; ++p) {
    // A combined code expands to the two codes that follow it: format 8 gives plane formats 9 (Y)
    // and 10 (UV).
    const uint32_t plane_format = split ? format + 1 + p : format;
    SurfaceRecord r{};
    uint32_t h, w;
    plane_dims(tensor, plane_format, h, w);
    r.desc.height = static_cast<uint16_t>(h);
    r.desc.width = static_cast<uint16_t>(w);
    r.desc.colour = static_cast<uint16_t>(surface_colour(plane_format));
    r.desc.direction = is_input ? 0 : 1;
    r.desc.frame_size = KompraDWrapper::get_framesize(h, w, r.desc.colour);
    // The first record of a split tensor keeps the combined code.
    r.format = split && p == 0 ? format : plane_format;
    r.tensor_index = tensor_index;
    r.is_second_plane = p == 1 ? 1 : 0;
    list.push_back(r);
    ++count;
  }
  return 0;
}

// Allocates every recorded surface of one direction in a single request and stores the handles in
// the records. An empty list is a success. Outputs are limited to one surface or one matching Y
// and UV pair; a list that breaks this is cleared.
int KompraDManager::setup_hardware(bool is_input) {
  auto& list = is_input ? inputs_ : outputs_;
  if (list.empty()) return 0;
  if (!is_input) {
    if (list.size() > 2) {
      ZLOG_ERROR(kManagerFile,
                 "%s:126::ERROR:KOMPRA-D is only supported for one output surface or output surface pair (Y and "
                 "UV)\n");
      clear_surface_list(false);
      return -1;
    }
    if (list.size() == 2) {
      const SurfaceRecord &a = list[0], &b = list[1];
      // Two output records are accepted either as the two planes of one combined tensor or as
      // separate Y and UV tensors, in either order, of the same family. Formats 6 and 7 pass (both
      // family 2); 6 and 10 do not (2 and 3).
      const bool one_tensor = a.tensor_index == b.tensor_index && is_combined_yuv(a.format) && b.is_second_plane;
      auto family = [](uint32_t f) { return (f + 1) / 3; };  // 3,4 -> 1; 6,7 -> 2; ...
      const bool y_uv = ((is_y_format(a.format) && is_uv_format(b.format)) ||
                         (is_uv_format(a.format) && is_y_format(b.format))) &&
                        family(a.format) == family(b.format);
      if (!one_tensor && !y_uv) {
        ZLOG_ERROR(kManagerFile, "%s:140::ERROR:KOMPRA-D is only supported for One Output Pair of the same type\n");
        clear_surface_list(false);
        return -1;
      }
    }
  }
  kompra_d_alloc_request req{};
  // One request covers all surfaces, so height and width are maximized separately: surfaces of
  // 1080x100 and 50x1920 ask for 1080x1920.
  for (const auto& r : list) {
    req.max_height = std::max<uint32_t>(req.max_height, r.desc.height);
    req.max_width = std::max<uint32_t>(req.max_width, r.desc.width);
  }
  // Inputs are requested with the colour of format 1, which is 11, whatever their own formats are.
  // Outputs use the colour of the first record.
  req.colour = is_input ? surface_colour(1) : surface_colour(list[0].format);
  req.direction = is_input ? 0 : 1;
  req.frame_size = KompraDWrapper::get_framesize(req.max_height, req.max_width, req.colour);
  req.count = static_cast<uint32_t>(list.size());
  uint32_t* handles = is_input ? input_handles_ : output_handles_;
  uint32_t* info = is_input ? input_info_ : output_info_;
  if (KompraDWrapper::alloc_multi_surfaces(&req, handles, info) != 0) {
    ZLOG_ERROR(kManagerFile, "%s:178::ERROR:Failed to allocate KOMPRA-D Multi Surface\n");
    return -1;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].desc.handle = handles[i];
    // Every record gets the same allocation info. Its first word is the address of the function
    // register_frame calls, so frames cannot be registered before this step.
    std::memcpy(list[i].desc.alloc_info, info, sizeof list[i].desc.alloc_info);
    if (handles[i] == 0) {
      ZLOG_ERROR(kManagerFile, "%s:196::ERROR:Failed to allocate KOMPRA-D Multi Surface\n\n");
      return -1;
    }
  }
  std::lock_guard<std::mutex> g(votes().mutex);
  // The first surface allocated while no vote handle exists carries the clock vote for all graphs.
  // The destructor of its manager will not free it with the others.
  if (votes().handle == 0) votes().handle = list[0].desc.handle;
  return 0;
}

// Binds a tensor's memory to the surfaces set up for its index. Needs setup_surface with the same
// index and plane layout, then setup_hardware. Returns 1 for an unsuitable format and -1 for other
// failures; planes handled before a failure stay registered.
int KompraDManager::register_frame(bool is_input, unsigned tensor_index, Tensor* tensor, FrameMapping* mapping,
                                   unsigned format, bool flag) {
  if (tensor == nullptr) return -1;
  if (tensor_element_size(tensor) != format_element_size(format)) {
    ZLOG_ERROR(kManagerFile, "%s:220::ERROR:Element size %d doesn't match element size of KOMPRA Format %s\n",
               static_cast<int>(format_element_size(format)), format_name(format));
    return 1;
  }
  if (format == 0) {
    ZLOG_ERROR(kManagerFile, "%s:227::ERROR:Tried to set up KOMPRA Surface for uncompressed buffer\n");
    return 1;
  }
  auto& list = is_input ? inputs_ : outputs_;
  const bool split = is_combined_yuv(format);
  const uint32_t planes = split ? 2 : 1;
  // Read once before the loop, because the first pass may point the tensor at its mapped address.
  // The second plane's offset must still be added to the unmapped one.
  uint8_t* const data = static_cast<uint8_t*>(tensor->raw_data());
  const uint32_t total = tensor->total_storage_bytes();
  for (uint32_t p = 0; p < planes; ++p) {
    auto it = std::find_if(list.begin(), list.end(), [&](const SurfaceRecord& r) {
      return r.tensor_index == tensor_index && r.is_second_plane == p;
    });
    if (it == list.end()) {
      ZLOG_ERROR(kManagerFile, "%s:256::ERROR:Error finding corresponding KOMPRA Hardware Surface\n");
      return -1;
    }
    SurfaceRecord& r = *it;
    const uint32_t plane_format = split ? format + 1 + p : format;
    uint32_t h, w;
    plane_dims(tensor, plane_format, h, w);
    const uint32_t colour = surface_colour(plane_format);
    // The UV plane of a split tensor starts at the chroma offset of its Y plane.
    uint32_t offset = 0;
    if (split && p == 1) {
      uint32_t yh, yw;
      plane_dims(tensor, format + 1, yh, yw);
      // Clamped to the tensor's storage so that the UV plane cannot start past its end. With 3000
      // bytes in total and a chroma offset of 2000, Y takes bytes 0 to 1999 and UV the remaining
      // 1000.
      offset = std::min(KompraDWrapper::get_chroma_offset(yh, yw, surface_colour(format + 1)), total);
    }
    uint32_t length = total;
    if (split) {
      uint32_t yh, yw;
      plane_dims(tensor, format + 1, yh, yw);
      const uint32_t y_len = std::min(KompraDWrapper::get_chroma_offset(yh, yw, surface_colour(format + 1)), total);
      length = p == 0 ? y_len : total - y_len;
    }
    uint8_t* plane_address = data + offset;
    kompra_d_plane_desc plane{};
    plane.address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(plane_address));
    plane.length = length;
    plane.offset = offset;
    plane.frame_size = KompraDWrapper::get_framesize(h, w, colour);
    plane.height = static_cast<uint16_t>(h);
    plane.width = static_cast<uint16_t>(w);
    plane.colour = static_cast<uint16_t>(colour);
    plane.tiled = flag ? 1 : 0;
    // The allocation info holds the callback's address as a 32-bit word. It is zero when
    // setup_hardware has not filled it in, and the call then fails here.
    auto fn = reinterpret_cast<kompra_d_register_frame_fn>(static_cast<uintptr_t>(r.desc.alloc_info[0]));
    if (fn == nullptr || fn(r.desc.handle, &plane) != 0) {
      ZLOG_ERROR(kManagerFile, "%s:291::ERROR:Failed to register KOMPRA-D Frame\n");
      return -1;
    }
    // Must come before the address and length are written below, since the library is given the
    // whole descriptor and those two fields have to hold the range find_surface compares with.
    if (KompraDWrapper::aperture_info(&r.desc) != 0) {
      ZLOG_ERROR(kManagerFile, "%s:297::ERROR:Failed to acquire KOMPRA-D Surface Aperture Info\n");
      return -1;
    }
    uint8_t* stored = plane_address;
    if (mapping != nullptr) {
      stored = static_cast<uint8_t*>(mapping->map(plane_address, length));
      // The tensor has one data pointer, and it follows the first plane. A second plane's mapped
      // address is kept only in its record.
      if (p == 0) tensor->set_raw_data_despite_danger(stored);
    }
    // The range runs from the plane's page to the plane's end, so that planes
    // sharing one page are still told apart by where they end.
    const uint32_t exact = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stored));
    // For a plane stored at 0x12345680 with 0x2000 bytes, the range starts at 0x12345000 and is
    // 0x2680 long, so it still ends at 0x12347680.
    r.desc.address = exact & ~0xFFFu;
    r.desc.length = length + (exact & 0xFFFu);
  }
  return 0;
}

// Uses the colour codes for size queries, so a combined format is sized under its own colour and
// not that of its Y plane. Gives 0 for a null tensor or when the library is not loaded.
uint32_t KompraDManager::get_expected_size(Tensor* tensor, unsigned format) const {
  if (tensor == nullptr) return 0;
  uint32_t h, w;
  plane_dims(tensor, format, h, w);
  return KompraDWrapper::get_framesize(h, w, expected_size_colour(format));
}

// A tensor with a single plane is found by index alone and its address is not checked. For a split
// tensor the address picks the plane. Returns null only when the index has no record; the pointer
// goes stale once the list changes.
const SurfaceRecord* KompraDManager::find_surface(bool is_input, unsigned tensor_index, const void* address) const {
  const auto& list = is_input ? inputs_ : outputs_;
  const SurfaceRecord* first = nullptr;
  const uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
  bool search = false;
  for (const auto& r : list) {
    if (r.tensor_index != tensor_index) continue;
    if (first == nullptr) first = &r;
    if (is_combined_yuv(r.format) || r.is_second_plane) search = true;
  }
  if (first == nullptr || !search) return first;
  const SurfaceRecord* best = nullptr;
  for (const auto& r : list) {
    // The lower bound is tested first so that the unsigned subtraction cannot wrap.
    if (r.tensor_index != tensor_index || a < r.desc.address || a - r.desc.address >= r.desc.length) continue;
    // Ranges start at page boundaries and may overlap; an address inside both goes to the shorter
    // range.
    if (best == nullptr || r.desc.length < best->desc.length) best = &r;
  }
  return best ? best : first;
}

// Inputs and outputs have separate unlock calls, matching the two lock calls. Results are ignored,
// so this can also run on an error path.
void KompraDManager::unlock_all() {
  if (!inputs_.empty()) KompraDWrapper::multi_surface_unlock(input_handles_, input_count_);
  if (!outputs_.empty()) KompraDWrapper::multi_surface_unlock_for_write(output_handles_, output_count_);
}

int KompraDManager::setup_surfaces(bool is_input) {
  const auto& list = is_input ? inputs_ : outputs_;
  if (list.empty()) return 0;
  const int r = is_input ? KompraDWrapper::multi_surface_lock(input_handles_, input_count_)
                         : KompraDWrapper::multi_surface_lock_for_write(output_handles_, output_count_);
  if (r != 0) {
    if (is_input)
      ZLOG_ERROR(kManagerFile, "%s:556::ERROR:Error Locking Multi Surface For Input\n");
    else
      ZLOG_ERROR(kManagerFile, "%s:565::ERROR:Error Locking Multi Surface For Output\n");
    // A failed lock of one direction releases both, so surfaces of the other direction locked
    // earlier do not stay locked.
    unlock_all();
  }
  return r;
}

int KompraDManager::release_surfaces() {
  unlock_all();
  return 0;
}

// Places or withdraws the vote shared by the whole process. Without a vote handle, or for a
// manager without surfaces, it does nothing and reports success. The mutex is held across the
// library calls so that the stored state matches the vote in force.
int KompraDManager::vote_clock(bool enable, uint64_t bandwidth, unsigned bus_util) {
  Votes& v = votes();
  std::lock_guard<std::mutex> g(v.mutex);
  if (v.handle == 0 || (inputs_.empty() && outputs_.empty())) return 0;
  if (enable) {
    static const uint32_t kLevels[5] = {249600000, 398400000, 523200000, 624000000, 748800000};
    // Levels 1 to 5 select from the table, so level 3 gives 523200000. Level 0, the initial value,
    // and anything above 5 give 796800000.
    const uint32_t clk = v.clock_level >= 1 && v.clock_level <= 5 ? kLevels[v.clock_level - 1] : 796800000;
    // A bandwidth of 1000 is voted as 32000; 0 means the default of 100000, which is not
    // multiplied.
    const uint64_t bw = bandwidth == 0 ? 100000 : 32 * bandwidth;
    const uint32_t util = bus_util == 0 ? 20 : bus_util;
    if (v.active && v.clk == clk && v.bw == bw && v.busutil == util) {
      ZLOG_DEBUG(kManagerFile,
                 "%s:380:KOMPRA-D: Ignoring clock vote - parameters unchanged (clk=%u, bw=%llu, busbwutil=%u)\n", clk,
                 static_cast<unsigned long long>(bw), util);
      return 0;
    }
    if (v.active) {
      ZLOG_DEBUG(kManagerFile,
                 "%s:358:KOMPRA-D: Revoting for clock - disabling old vote (clk=%u, bw=%llu, busbwutil=%u)\n", v.clk,
                 static_cast<unsigned long long>(v.bw), v.busutil);
      // A vote of zeros withdraws the old one. It is marked inactive right away, so if the new
      // vote fails the state does not claim a vote that is gone.
      const int r = KompraDWrapper::vote_clk_bw(v.handle, 0, 0, 0);
      if (r != 0) {
        ZLOG_ERROR(kManagerFile, "%s:361::ERROR:KOMPRA-D Vote For Clock Disable Failed\n");
        return r;
      }
      v.active = false;
    }
    ZLOG_DEBUG(kManagerFile, "%s:366:KOMPRA-D: Clock vote going through (clk=%u, bw=%llu, busbwutil=%u)\n", clk,
               static_cast<unsigned long long>(bw), util);
    const int r = KompraDWrapper::vote_clk_bw(v.handle, clk, bw, util);
    if (r != 0) {
      ZLOG_ERROR(kManagerFile, "%s:369::ERROR:KOMPRA-D Vote For Clock Enable Failed\n");
      // The caller sees a failed start, so the surfaces this manager had locked are released as
      // well.
      unlock_all();
      return r;
    }
    v.active = true;
    v.clk = clk;
    v.bw = bw;
    v.busutil = util;
    return 0;
  }
  if (!v.active) {
    ZLOG_DEBUG(kManagerFile, "%s:398:KOMPRA-D: Ignoring clock disable - no active vote\n");
    return 0;
  }
  ZLOG_DEBUG(kManagerFile, "%s:386:KOMPRA-D: Disabling clock vote (was clk=%u, bw=%llu, busbwutil=%u)\n", v.clk,
             static_cast<unsigned long long>(v.bw), v.busutil);
  const int r = KompraDWrapper::vote_clk_bw(v.handle, 0, 0, 0);
  if (r != 0) {
    ZLOG_ERROR(kManagerFile, "%s:389::ERROR:KOMPRA-D Vote For Clock Disable Failed\n");
    return r;
  }
  v.active = false;
  return 0;
}

// Counts this manager once however often it is called, to match the single decrement in the
// destructor.
void KompraDManager::add_active_graph() {
  std::lock_guard<std::mutex> g(votes().mutex);
  if (graph_counted_) return;
  ++votes().graphs;
  graph_counted_ = 1;
  ZLOG_DEBUG(kManagerFile, "%s:585:KOMPRA-D: increment graph to %d\n\n", votes().graphs);
}

void KompraDManager::clear_surface_list(bool is_input) { (is_input ? inputs_ : outputs_).clear(); }

// Resets the handle arrays and counts but keeps the records. They hold their own copies of the
// handles, from which the destructor still frees the surfaces.
void KompraDManager::clear() {
  std::memset(input_handles_, 0, sizeof input_handles_);
  std::memset(output_handles_, 0, sizeof output_handles_);
  input_count_ = output_count_ = 0;
}

KompraDManager::~KompraDManager() {
  // Read through the locking getter before the mutex is taken further down; std::mutex is not
  // recursive, so calling it there would deadlock.
  const uint32_t vote = vote_handle();
  for (size_t i = 0; i < inputs_.size(); ++i) {
    const uint32_t h = inputs_[i].desc.handle;
    if (h == 0) continue;
    if (h != vote) {
      ZLOG_DEBUG(kManagerFile, "%s:432:KOMPRA-D: Freeing input surface %zu (handle=%p)\n", i,
                 reinterpret_cast<void*>(static_cast<uintptr_t>(h)));
      KompraDWrapper::free_surface(h);
    } else {
      ZLOG_DEBUG(kManagerFile, "%s:436:KOMPRA-D: Skipping free of input surface %zu - it's the vote handle (handle=%p)\n",
                 i, reinterpret_cast<void*>(static_cast<uintptr_t>(h)));
    }
  }
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const uint32_t h = outputs_[i].desc.handle;
    if (h == 0) continue;
    if (h != vote) {
      ZLOG_DEBUG(kManagerFile, "%s:446:KOMPRA-D: Freeing output surface %zu (handle=%p)\n", i,
                 reinterpret_cast<void*>(static_cast<uintptr_t>(h)));
      KompraDWrapper::free_surface(h);
    } else {
      ZLOG_DEBUG(kManagerFile,
                 "%s:450:KOMPRA-D: Skipping free of output surface %zu - it's the vote handle (handle=%p)\n", i,
                 reinterpret_cast<void*>(static_cast<uintptr_t>(h)));
    }
  }
  // A manager that was never counted must not lower the count, and it leaves the vote handle for
  // the counted graphs.
  if (!graph_counted_) return;
  Votes& v = votes();
  std::lock_guard<std::mutex> g(v.mutex);
  if (v.graphs > 0) {
    --v.graphs;
    ZLOG_DEBUG(kManagerFile, "%s:461:KOMPRA-D: Decremented active graph count to %d\n", v.graphs);
  }
  if (v.graphs == 0) {
    if (v.handle != 0) {
      ZLOG_DEBUG(kManagerFile,
                 "%s:467:KOMPRA-D: Finally freeing vote handle surface (handle=%p) - all graphs deinitialized\n",
                 reinterpret_cast<void*>(static_cast<uintptr_t>(v.handle)));
      // The surface skipped in the loops above, perhaps by another manager, is freed here with the
      // last counted graph. Clearing handle lets the next setup_hardware choose a new one, and
      // clearing active keeps the next vote from being skipped as unchanged.
      KompraDWrapper::free_surface(v.handle);
      v.handle = 0;
      v.active = false;
    }
  } else {
    ZLOG_DEBUG(kManagerFile, "%s:471:KOMPRA-D: Not freeing vote handle yet - %d active graphs remaining\n", v.graphs);
  }
}

}  // namespace komprad
