#pragma once
// The rank-4 run [1, 1, 1, n] that constant nodes and the scale mux both
// describe their data with.
#include <cstdint>

#include "backend/translate/core_fns.h"

namespace zelto::pexil {

inline OutputDefinition flatOutputDef(uint32_t n, uint32_t elementType, float step = 1.0f) {
  OutputDefinition d{};
  d.rank = 4;
  d.max_sizes[0] = d.max_sizes[1] = d.max_sizes[2] = 1;
  d.max_sizes[3] = n;
  d.elementType = elementType;
  d.zero_offset = 0;
  d.stepsize = step;
  return d;
}

}  // namespace zelto::pexil
