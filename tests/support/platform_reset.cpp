#include "tests/support/platform_reset.h"

#include "engine/os/ormand_env.h"
#include "engine/os/vtcm_acquire.h"
#include "platform/test_control.h"
#include "platform/test_crm.h"
#include "platform/test_device.h"
#include "platform/test_u2g.h"

namespace zp_test {

void reset_platform() {
  zp_platform::crm_reset();
  zp_platform::u2g_reset();
  zp_test_restore_optionals();
  zp_platform::device_reset();
  nn_os_vtcm_forget_hardware_size();
  nn_env_load_unit_counts();
}

}  // namespace zp_test
