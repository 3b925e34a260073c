#include "backend/transport/shared_memory.h"

// No mode is carried out yet: every request fails.
int32_t sharedMemoryMod(int32_t, int32_t, uint64_t, uint64_t, const std::vector<uint64_t*>&, bool) { return 8003; }
