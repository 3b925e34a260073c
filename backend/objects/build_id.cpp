/*
 * Holds the build id string, compares other ids with it and keeps an atomic load flag.
 */
#include "backend/objects/build_id.h"

#include <atomic>

namespace {

constexpr char kBuildId[] = "v2.51.0.260929181845";
static_assert(sizeof(kBuildId) - 1 == 20);

std::atomic<uint8_t> g_loaded{0};

}  // namespace

extern "C" const char* getBuildId(void) { return kBuildId; }

// Stores the new state but reports the previous one: a first call with 1 answers false, the next
// true.
extern "C" bool verifySharedObjectLoadStatus(uint32_t status) {
  return g_loaded.exchange(status == 1 ? 1 : 0) != 0;
}

namespace zelto::pexil {

bool isBuildIdMismatch(std::string_view id) { return id != std::string_view(kBuildId, sizeof(kBuildId) - 1); }

}  // namespace zelto::pexil
