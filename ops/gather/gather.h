#pragma once
// Axis gather: the parameter block prepared with the graph and the copy
// routines over raw storage (slab o of E entries of S bytes at o E S).
#include <cstdint>

// Seven words, from the start of the parameter tensor's storage.
struct GatherParams {
  uint32_t num_indices;      // N
  uint32_t slice_bytes;      // S, at least 1
  uint32_t outer_count;      // O
  uint32_t outer_stride;     // E S; E = outer_stride / slice_bytes
  uint32_t reserved;
  uint32_t use_vector_copy;  // whole 128-byte vectors (S >= 128)
  uint32_t single_element;   // a slice is one element
};
static_assert(sizeof(GatherParams) == 28);

bool gather_check_indices(int32_t const* idx, GatherParams const& p);
void gather_out_of_bounds(uint8_t const* in, uint8_t* out, int32_t const* idx, GatherParams const& p);
void gather_in_bounds(uint8_t const* in, uint8_t* out, int32_t const* idx, GatherParams const& p);
void gather_in_bounds_vec(uint8_t const* in, uint8_t* out, int32_t const* idx, GatherParams const& p);
// The vector gather unit's paths; the output 128-byte aligned (and, for
// several slabs, N S a multiple of 128; for single elements O N S >= 128 and
// a first block of one slab).
template <uint32_t S>
void gather_vgather(uint8_t const* in, uint8_t* out, int32_t const* idx, GatherParams const& p);
template <uint32_t ES>
void gather_vgather_elem(uint8_t const* in, uint8_t* out, int32_t const* idx, GatherParams const& p);
