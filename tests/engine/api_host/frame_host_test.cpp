// Environments through the library's exported symbols.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/engine/api_host/skel_api.h"

namespace frame_host_test {
namespace {

using zp_host::HostLog;
using zp_host::SkelApi;

// Checks the library as a caller sees it, through function pointers that SkelApi resolves once per
// process with dlopen and dlsym. The first test reports a load failure or the first unresolved
// name, and the environment tests assert the same condition before they call, since an unresolved
// pointer stays null. They open an environment, read the captured log through HostLog and close it
// again, while the last test searches the bytes of the library file without calling into it.
TEST(HostFrame, TheInterfaceIsExported) {
  SkelApi& api = SkelApi::get();
  ASSERT_NE(api.lib, nullptr) << dlerror();
  EXPECT_TRUE(api.missing.empty()) << api.missing.front();
}

TEST(HostFrame, OpenAndCloseAnEnvironment) {
  SkelApi& api = SkelApi::get();
  ASSERT_TRUE(api.lib && api.missing.empty());
  HostLog log(3);
  uint64_t env = 0;
  // The option text gives the priority in decimal and the log prints it in hex, so 192 is expected
  // as c0 below.
  ASSERT_EQ(api.ormand_nn_open("&_ormnn_workers=0&ormnn_env_priority=192", &env), 0);
  EXPECT_NE(env, 0u);
  EXPECT_EQ(env >> 32, 0u);
  EXPECT_TRUE(log.contains("Create-threads: 0, Priority: c0, ormnn version: ormnn_ver_v2.51.0.260929181845."));
  int32_t version = 0;
  EXPECT_EQ(api.ormand_nn_version(env, &version), 0);
  EXPECT_EQ(version, 3);
  EXPECT_EQ(api.ormand_nn_version(env, nullptr), -1);
  // The value 77 is a marker: a failing call that still wrote its result would change it.
  uint32_t n = 77;
  EXPECT_EQ(api.ormand_nn_get_thread_count(env, 3, &n), -1);
  EXPECT_EQ(n, 77u);
  EXPECT_EQ(api.ormand_nn_set_thread_count(env, 3, 1), -1);
  EXPECT_EQ(api.ormand_nn_close(env), 0);
  EXPECT_TRUE(log.contains("c_interface:232:Closing environment: "));
}

TEST(HostFrame, TheOptionTextCases) {
  SkelApi& api = SkelApi::get();
  ASSERT_TRUE(api.lib && api.missing.empty());
  struct Case {
    const char* text;
    const char* logged;
  };
  // Create-threads acts as a flag, not a count: 0 workers gives 0 and 5 gives 1. A key without its
  // leading & is ignored, so the default of 1 stays.
  const Case cases[] = {
      {nullptr, "Create-threads: 1, Priority: 0,"},
      {"", "Create-threads: 1, Priority: 0,"},
      {"&ormnn_workers=0", "Create-threads: 0, Priority: 0,"},
      {"&_ormnn_workers=5", "Create-threads: 1, Priority: 0,"},
      {"&ormnn_env_priority=192", "Create-threads: 1, Priority: c0,"},
      {"ormnn_workers=0", "Create-threads: 1, Priority: 0,"},
      {"&ormnn_ei=a,1,2,99999999999&ormnn_workers=0", "Create-threads: 0, Priority: 0,"},
  };
  for (Case const& c : cases) {
    HostLog log(3);
    uint64_t env = 0;
    ASSERT_EQ(api.ormand_nn_open(c.text, &env), 0) << (c.text ? c.text : "(null)");
    EXPECT_TRUE(log.contains(c.logged)) << (c.text ? c.text : "(null)");
    api.ormand_nn_close(env);
  }
  HostLog log;
  uint64_t env = 0;
  // 99999999999 does not fit an int, so std::stoi throws. The open still returns 0 and the problem
  // shows up in the log alone.
  ASSERT_EQ(api.ormand_nn_open("&ormnn_ei=a,1,2,99999999999", &env), 0);
  EXPECT_TRUE(log.contains("c_interface:125::ERROR:Problem with error injection parameters: stoi\n"));
  api.ormand_nn_close(env);
}

}  // namespace
}  // namespace frame_host_test

namespace frame_host_test {
namespace {

// The whole file, in one read: the sanitizer build's library is tens of megabytes.
std::string file_bytes(const char* path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  // The file is opened at its end, so tellg gives its size. A failed open gives an empty string,
  // which the caller asserts against.
  std::string bytes(f ? static_cast<size_t>(f.tellg()) : 0, '\0');
  f.seekg(0);
  f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

TEST(HostFrame, TheLibraryHoldsTheSampleGraphsOps) {
  // Type signatures are in the ops' registration records; the sample graph
  // needs no op outside the library.
  const std::string lib = file_bytes(ZP_SKEL_PATH);
  ASSERT_FALSE(lib.empty());
  for (const char* sig : {"*Input@ff.s4*3.", "*Output@ff.s4*2.", "Add@ff*3", "Mul@ff*3"}) {
    EXPECT_NE(lib.find(sig), std::string::npos) << sig;
  }
  for (const char* gone : {"SampleAdd", "SampleMul", "SampleLoad", "SampleStore"}) {
    EXPECT_EQ(lib.find(gone), std::string::npos) << gone;
  }
}

}  // namespace
}  // namespace frame_host_test
