#pragma once
// Inside the platform stand-ins: the remote-call framework's shared buffers,
// which the DSP access services look up by fd.
#include <cstdint>

namespace zp_platform {

// The host mapping, length and physical address of the shared buffer `fd`;
// false for an fd the framework did not make.
bool shared_buffer_lookup(int fd, void** address, uint32_t* length, uint64_t* physical);

}  // namespace zp_platform
