#pragma once
// The Kompra-D wrapper library loader (load counting, the firmware check, the
// function table) and the per-graph manager of its compressed-buffer surfaces.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/komprad.h"

class Tensor;

namespace komprad {

inline constexpr uint32_t kMaxHandles = KOMPRAD_MAX_SURFACES;
inline constexpr uint32_t kMinMajor = 1, kMinMinor = 1, kMinPatch = 16;

// Format codes of the tensors' type lists (0 uncompressed, up to 32).
const char* format_name(uint32_t format);
uint32_t format_element_size(uint32_t format);
bool is_combined_yuv(uint32_t format);
bool is_uv_format(uint32_t format);
bool is_y_format(uint32_t format);
uint32_t surface_colour(uint32_t format);
uint32_t expected_size_colour(uint32_t format);

// The process-wide loader of "libKompraD.so", opened from the directory of
// the engine's own image.
struct KompraDWrapper {
  static int load();
  static void unload();
  static bool loaded();
  static uint32_t load_count();
  // The library file the loader opens.
  static std::string library_path();
  // The process-wide Kompra-D clock level (1 to 5; anything else: the top clock).
  static void set_clock_level(uint32_t level);

  static uint32_t fw_version_get();
  static int multi_surface_lock(const uint32_t* handles, uint32_t n);
  static int multi_surface_lock_for_write(const uint32_t* handles, uint32_t n);
  static int multi_surface_unlock(const uint32_t* handles, uint32_t n);
  static int multi_surface_unlock_for_write(const uint32_t* handles, uint32_t n);
  static int aperture_info(kompra_d_surface_desc* desc);
  static int free_surface(uint32_t handle);
  static uint32_t get_framesize(uint32_t h, uint32_t w, uint32_t colour);
  static uint32_t get_chroma_offset(uint32_t h, uint32_t w, uint32_t colour);
  static int vote_clk_bw(uint32_t handle, uint32_t clk, uint64_t bw, uint32_t busutil);
  static int alloc_multi_surfaces(const kompra_d_alloc_request* req, uint32_t* handles, uint32_t* info);
};

// One surface (80 bytes).
struct SurfaceRecord {
  kompra_d_surface_desc desc;
  uint32_t format;
  uint32_t tensor_index;
  uint8_t is_second_plane;
  uint8_t flags[3];
};
static_assert(sizeof(kompra_d_surface_desc) == 68);
static_assert(sizeof(SurfaceRecord) == 80);

// Moves a tensor's buffer to where its surface wants it; null for none.
struct FrameMapping {
  virtual ~FrameMapping() = default;
  virtual void* map(void* address, uint32_t length) = 0;
};

class KompraDManager {
 public:
  KompraDManager() = default;
  ~KompraDManager();
  KompraDManager(const KompraDManager&) = delete;
  KompraDManager& operator=(const KompraDManager&) = delete;

  int setup_surface(bool is_input, unsigned tensor_index, Tensor* tensor, unsigned format);
  int setup_hardware(bool is_input);
  int register_frame(bool is_input, unsigned tensor_index, Tensor* tensor, FrameMapping* mapping, unsigned format,
                     bool flag);
  uint32_t get_expected_size(Tensor* tensor, unsigned format) const;
  const SurfaceRecord* find_surface(bool is_input, unsigned tensor_index, const void* address) const;
  int setup_surfaces(bool is_input);
  int release_surfaces();
  int vote_clock(bool enable, uint64_t bandwidth, unsigned bus_util);
  void add_active_graph();
  void clear_surface_list(bool is_input);
  void clear();

  const std::vector<SurfaceRecord>& surfaces(bool is_input) const { return is_input ? inputs_ : outputs_; }
  uint32_t handle_count(bool is_input) const { return is_input ? input_count_ : output_count_; }

  // Process-wide: the vote handle (0 for none) and the active graph count.
  static uint32_t vote_handle();
  static int active_graphs();

 private:
  void unlock_all();

  std::vector<SurfaceRecord> inputs_;
  std::vector<SurfaceRecord> outputs_;
  uint32_t input_handles_[kMaxHandles] = {};
  uint32_t input_count_ = 0;
  uint32_t output_handles_[kMaxHandles] = {};
  uint32_t output_count_ = 0;
  uint32_t input_info_[4] = {};
  uint32_t output_info_[4] = {};
  uint8_t graph_counted_ = 0;
};

}  // namespace komprad
