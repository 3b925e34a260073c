// The DSP's debug output: the device log, a file when ZP_DEVICE_LOG names one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/sedu_debug.h"

namespace device_log_test {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The log is chosen once per process: the child of a re-executing death test
// starts with none chosen.
TEST(DeviceLog, LinesGoToTheFileTheEnvironmentNamesAndNotToStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One name in parent and child (the child re-runs this body up to the statement).
  const std::string path = testing::TempDir() + "zp_device_log_test.txt";
  {
    std::ofstream seed(path);
    seed << "earlier line\n";
  }
  ASSERT_EQ(setenv("ZP_DEVICE_LOG", path.c_str(), 1), 0);
  EXPECT_EXIT(
      {
        Sedu_debug_v2(2, "a.cpp", 7, "chip family %d", 160);
        Sedu_debug("no newline", 1, "b.cpp", 9);
        std::fputs("child done\n", stderr);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^child done\n$");
  unsetenv("ZP_DEVICE_LOG");
  EXPECT_EQ(slurp(path), "earlier line\nchip family 160\nno newline\n");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace device_log_test
