// The kernels log through a hook they declare; the OS layer installs its log
// sink and level gate there at start-up.
#include "engine/os/kernel_log_link.h"

#include "kernel_log.h"
#include "zeltodsp_log.h"

namespace trisk {

void install_kernel_log_hook() { kernels_set_log_hook({&zeltodsp_log, &GetLogPriorityLevel}); }

namespace {
const bool g_kernel_log_installed = (install_kernel_log_hook(), true);
}  // namespace

}  // namespace trisk
