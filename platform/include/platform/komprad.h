#pragma once
// The interface of the Kompra-D wrapper library ("libKompraD.so"), which the
// engine loads at run time and resolves by name. Records are laid out for the
// 32-bit DSP image.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOMPRAD_MAX_SURFACES 16

// Aperture of a surface: where its frame lies and how its rows are strided.
typedef struct kompra_d_aperture {
  uint32_t base;
  uint32_t stride;
  uint32_t size;
  uint32_t reserved[4];
} kompra_d_aperture;

// A plane's frame handed to the frame-registration function.
typedef struct kompra_d_plane_desc {
  uint32_t address;
  uint32_t length;
  uint32_t offset;  // of this plane from the buffer's start
  uint32_t frame_size;
  uint16_t height;
  uint16_t width;
  uint16_t colour;
  uint16_t tiled;
} kompra_d_plane_desc;

typedef int (*kompra_d_register_frame_fn)(uint32_t handle, const kompra_d_plane_desc* plane);

// One surface as the engine keeps it (68 bytes).
typedef struct kompra_d_surface_desc {
  uint32_t handle;
  uint32_t alloc_info[4];  // word 0: the surface's frame-registration function
  kompra_d_aperture aperture;
  uint32_t frame_size;
  uint16_t height;
  uint16_t width;
  uint16_t colour;
  uint16_t direction;  // 0 input, 1 output
  uint32_t address;
  uint32_t length;
} kompra_d_surface_desc;

typedef struct kompra_d_alloc_request {
  uint32_t max_height;
  uint32_t max_width;
  uint32_t colour;
  uint32_t direction;
  uint32_t frame_size;
  uint32_t count;  // surfaces to allocate
} kompra_d_alloc_request;

#ifdef __cplusplus
}
#endif
