#include "platform/sedu_chip.h"

#include <atomic>

#include "platform/test_chip.h"

namespace {
// The stand-in chip is of the family of the v81 device the engine targets.
std::atomic<uint32_t> g_chip_family_id{160};
}  // namespace

extern "C" uint32_t Sedu_get_chip_family_id(void) { return g_chip_family_id.load(std::memory_order_relaxed); }

extern "C" void zp_test_set_chip_family_id(uint32_t id) { g_chip_family_id.store(id, std::memory_order_relaxed); }
