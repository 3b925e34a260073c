#pragma once
// Erasing and clearing entries of the three hand-over maps.
#include <cstddef>

#include "op_package_interface.h"

namespace zelto::pexil {

void erasePkgParamTmpMapEntry(const char* name, size_t length);
void erasePkgParamAxesTmpMapEntry(const char* name, size_t length);
void erasePkgPerChannelOpsTmpMapEntry(const char* name, size_t length);
void clearPkgParamTmpMap();
void clearPkgParamAxesTmpMap();
void clearPkgPerChannelOpsTmpMap();
// All three at once (the clean-up of a failed registration and of unloading).
void clearPkgTmpMaps();

}  // namespace zelto::pexil
