#pragma once
#include <string_view>

#include "pexil_build_id.h"

namespace zelto::pexil {

// True unless `id` is exactly the library's build id.
bool isBuildIdMismatch(std::string_view id);

}  // namespace zelto::pexil
