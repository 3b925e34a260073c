#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "os_api.h"
#include "platform/test_loader.h"
#include "tests/support/log_capture.h"

namespace os_load_test {
namespace {

std::vector<char> dso_image() {
  std::ifstream f(OS_TEST_DSO, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

int call_answer(void* handle) {
  auto fn = reinterpret_cast<int (*)()>(nn_os_dlsym(handle, "os_test_dso_answer"));
  return fn ? fn() : -1;
}

TEST(OsLoad, OpensAFileAndResolvesItsSymbols) {
  zp_test::LogCapture cap;
  void* h = nn_os_dlopen(OS_TEST_DSO);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(call_answer(h), 42);
  EXPECT_EQ(nn_os_dlsym(h, "no_such_symbol"), nullptr);
  // Lookups go through the platform loader, so a test can make a function absent.
  zp_test_loader_hide_symbol("os_test_dso_answer", 1);
  EXPECT_EQ(nn_os_dlsym(h, "os_test_dso_answer"), nullptr);
  zp_test_loader_restore();
  EXPECT_EQ(nn_os_dlclose(h), 0);
  EXPECT_TRUE(cap.messages().empty());
}

TEST(OsLoad, OpensAnImageInMemory) {
  std::vector<char> img = dso_image();
  ASSERT_FALSE(img.empty());
  void* h = nn_os_dlopenbuf("libos_test_mem.so", img.data(), img.size());
  ASSERT_NE(h, nullptr);
  img.assign(img.size(), 0);  // the loaded object no longer depends on the caller's copy
  EXPECT_EQ(call_answer(h), 42);
  EXPECT_EQ(nn_os_dlclose(h), 0);
}

TEST(OsLoad, AFailureLogsTheNameAndTheLoadersReason) {
  const std::string garbage(4096, 'x');
  struct Case {
    const char* what;
    void* (*open)(const std::string&);
    const char* format;
    const char* prefix;
  } cases[] = {
      {"dlopen", [](const std::string&) { return nn_os_dlopen("/nonexistent/libnope.so"); },
       "%s:1811::ERROR:Error attempting to load dynamic library %s: %s\n",
       "os_fenro:1811::ERROR:Error attempting to load dynamic library /nonexistent/libnope.so: "},
      {"komprad", [](const std::string&) { return nn_os_dlopen_komprad("/nonexistent/libKompraD.so"); },
       "%s:1836::ERROR:Error attempting to load dynamic library %s: %s\n",
       "os_fenro:1836::ERROR:Error attempting to load dynamic library /nonexistent/libKompraD.so: "},
      {"dlopenbuf", [](const std::string& g) { return nn_os_dlopenbuf("libjunk.so", g.data(), g.size()); },
       "%s:1826::ERROR:Error attempting to load dynamic library %s from buffer: %s\n",
       "os_fenro:1826::ERROR:Error attempting to load dynamic library libjunk.so from buffer: "},
      {"empty image", [](const std::string&) { return nn_os_dlopenbuf("libempty.so", nullptr, 0); },
       "%s:1826::ERROR:Error attempting to load dynamic library %s from buffer: %s\n",
       "os_fenro:1826::ERROR:Error attempting to load dynamic library libempty.so from buffer: "},
  };
  for (const Case& c : cases) {
    zp_test::LogCapture cap;
    EXPECT_EQ(c.open(garbage), nullptr) << c.what;
    auto m = cap.messages();
    ASSERT_EQ(m.size(), 1u) << c.what;
    EXPECT_EQ(m[0].level, 0) << c.what;
    EXPECT_EQ(m[0].format, c.format) << c.what;
    const std::string& text = m[0].text;
    ASSERT_EQ(text.compare(0, std::strlen(c.prefix), c.prefix), 0) << text;
    std::string reason = text.substr(std::strlen(c.prefix));
    EXPECT_GT(reason.size(), 1u) << c.what << ": the loader's reason is missing";
    EXPECT_EQ(reason.back(), '\n');
  }
}

TEST(OsLoad, TheLoadersOwnTextFollowsTheName) {
  zp_test::LogCapture cap;
  ASSERT_EQ(nn_os_dlopen("/nonexistent/libnope.so"), nullptr);
  ASSERT_EQ(cap.messages().size(), 1u);
  // What dlerror reports for a missing file names the file and the cause.
  EXPECT_NE(cap.messages()[0].text.find("libnope.so: cannot open shared object file"), std::string::npos)
      << cap.messages()[0].text;
}

}  // namespace
}  // namespace os_load_test
