#include "engine/os/kernel_log_link.h"

#include <gtest/gtest.h>

#include "gentranspose.h"
#include "kernel_log.h"
#include "tests/support/log_capture.h"
#include "zeltodsp_log.h"

namespace kernel_log_link_test {
namespace {

// The OS layer installs its sink and level gate in the kernels' hook at start-up,
// so kernel messages reach the engine's log callback.
TEST(KernelLogLink, KernelMessagesReachTheEngineLog) {
  const KernelLogHook hook = kernels_log_hook();
  EXPECT_EQ(hook.log, &zeltodsp_log);
  EXPECT_EQ(hook.priority_level, &GetLogPriorityLevel);

  zp_test::LogCapture capture(0);
  int32_t plan[21] = {7};
  uint8_t dst[8] = {1, 2, 3, 4, 5, 6, 7, 8}, src[8] = {};
  EXPECT_EQ(gentranspose_run(plan, dst, src), 255);
  EXPECT_TRUE(capture.contains("gentranspose:324::ERROR:Bad strategy code 7 for execute_transpose"));
  EXPECT_EQ(dst[0], 1);
}

TEST(KernelLogLink, ReinstallRestoresTheOsHook) {
  kernels_set_log_hook({nullptr, nullptr});
  trisk::install_kernel_log_hook();
  EXPECT_EQ(kernels_log_hook().log, &zeltodsp_log);
}

}  // namespace
}  // namespace kernel_log_link_test
