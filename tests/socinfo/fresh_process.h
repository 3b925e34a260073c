#pragma once
// Runs a check in a new process, for state that a process makes only once (the
// SoC registry, the chip family id, the table override). The test program is
// started again (threadsafe death-test style), so nothing of this process's
// state carries over. The check returns its failures as text; "" passes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace socinfo_test {

// Collects failed expectations of a check that runs in a child process.
class Failures {
 public:
  template <class A, class B>
  void eq(const A& actual, const B& expected, const char* what) {
    if (!(actual == expected)) out_ << what << ": got " << actual << ", expected " << expected << "\n";
  }
  void check(bool ok, const char* what) {
    if (!ok) out_ << what << "\n";
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

class FreshProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace socinfo_test

#define EXPECT_IN_FRESH_PROCESS(check)                                 \
  EXPECT_EXIT(                                                         \
      {                                                                \
        const std::string failures = (check)();                        \
        if (!failures.empty()) std::fputs(failures.c_str(), stderr);   \
        std::_Exit(failures.empty() ? 0 : 1);                          \
      },                                                               \
      ::testing::ExitedWithCode(0), "")
