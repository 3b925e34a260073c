#include "socinfo/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace logger_test {
namespace {

namespace zl = zelto::log;

const char* const kLevelVar = "VARNHOLT_OSTREL_LOG_log_level";
const char* const kOutputVar = "VARNHOLT_OSTREL_LOG_output_location";

// What a user callback saw.
struct Seen {
  int calls = 0;
  uint32_t level = 0;
  std::string text;
};
Seen g_seen;

void recordingCallback(const char* format, uint32_t level, uint64_t, va_list args) {
  char buffer[256];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  ++g_seen.calls;
  g_seen.level = level;
  g_seen.text = buffer;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// How many descriptors of this process refer to `path`.
int openDescriptorsOf(const std::string& path) {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[512];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (path == target) ++count;
  }
  return count;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(kLevelVar);
    unsetenv(kOutputVar);
    zl::closeLogFile();
    zl::setEnvLogConfig(false, zl::kLogDebug);
    g_seen = Seen{};
    char pattern[] = "/tmp/zp_logger_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    unsetenv(kLevelVar);
    unsetenv(kOutputVar);
    zl::closeLogFile();
    zl::setEnvLogConfig(false, zl::kLogDebug);
    std::system(("rm -rf " + dir_).c_str());
  }
  std::shared_ptr<zl::Logger> make(zl::LogCallback cb, int32_t level, bool env, int32_t maxEnv) {
    uint64_t status = 99;
    const uint32_t handle = zl::createLogger(cb, level, &status, env, maxEnv);
    EXPECT_EQ(status, 0u);
    EXPECT_NE(handle, 0u);
    return zl::getLogger(handle);
  }
  std::string dir_;
};

// The level variable's value against the level a logger of level 1 ends with.
TEST_F(LoggerTest, EnvironmentLevelTable) {
  const struct {
    const char* value;  // null: unset
    bool useEnvironment;
    int32_t maxEnv;
    int32_t expected;
  } cases[] = {
      {"4", true, 5, 4},
      {"4", true, 3, 1},
      {"4", false, 5, 1},
      {"0", true, 5, 1},
      {"6", true, 5, 1},
      {"x", true, 5, 1},
      {"", true, 5, 1},
      {nullptr, true, 5, 1},
      {"10", true, 5, 1},
      {"5abc", true, 5, 5},
      {"3", true, 0x7FFFFFFF, 3},
      // An absent or malformed value is the unknown level, which never sets one.
      {nullptr, true, 0x7FFFFFFF, 1},
      {"z", true, 0x7FFFFFFF, 1},
  };
  for (const auto& c : cases) {
    if (c.value) setenv(kLevelVar, c.value, 1); else unsetenv(kLevelVar);
    auto logger = make(recordingCallback, 1, c.useEnvironment, c.maxEnv);
    ASSERT_TRUE(logger);
    EXPECT_EQ(logger->level, c.expected) << (c.value ? c.value : "(unset)") << " max " << c.maxEnv;
    EXPECT_EQ(logger->callback, &recordingCallback);
  }
}

TEST_F(LoggerTest, SetLogLevel) {
  auto logger = make(recordingCallback, 2, false, 5);
  EXPECT_FALSE(logger->setLogLevel(6));
  EXPECT_EQ(logger->level, 2);
  EXPECT_FALSE(logger->setLogLevel(0));
  EXPECT_TRUE(logger->setLogLevel(5));
  EXPECT_EQ(logger->level, 5);
  // With the environment on, the variable is read anew and wins.
  zl::setEnvLogConfig(true, 5);
  setenv(kLevelVar, "3", 1);
  EXPECT_TRUE(logger->setLogLevel(1));
  EXPECT_EQ(logger->level, 3);
  unsetenv(kLevelVar);
  EXPECT_TRUE(logger->setLogLevel(1));
  EXPECT_EQ(logger->level, 1);
}

TEST_F(LoggerTest, StatusAndHandles) {
  uint64_t status = 0;
  EXPECT_EQ(zl::createLogger(recordingCallback, 0, &status, false, 5), 0u);
  EXPECT_EQ(status, zl::kLogStatusBadLevel);
  EXPECT_EQ(zl::createLogger(recordingCallback, 6, &status, false, 5), 0u);
  EXPECT_EQ(status, zl::kLogStatusBadLevel);
  // Without a status pointer a level-0 logger is registered and emits nothing.
  const uint32_t quiet = zl::createLogger(recordingCallback, 0, nullptr, false, 5);
  ASSERT_NE(quiet, 0u);
  auto q = zl::getLogger(quiet);
  ASSERT_TRUE(q);
  q->log(1, "", 0, "never");
  EXPECT_EQ(g_seen.calls, 0);

  EXPECT_FALSE(zl::getLogger(0));
  const uint32_t a = zl::createLogger(recordingCallback, 3, nullptr, false, 5);
  const uint32_t b = zl::createLogger(recordingCallback, 3, nullptr, false, 5);
  EXPECT_NE(a, b);
  EXPECT_EQ(zl::getLogger(a).get(), zl::getLogger(a).get());
  EXPECT_FALSE(zl::getLogger(a ^ 0x00010000u));
}

TEST_F(LoggerTest, LogFiltersByLevel) {
  auto logger = make(recordingCallback, 2, false, 5);
  logger->log(3, "", 0, "info %d", 1);
  EXPECT_EQ(g_seen.calls, 0);
  logger->log(2, "", 0, "warn %d", 7);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.level, 2u);
  EXPECT_EQ(g_seen.text, "warn 7");
}

std::string formatted(uint32_t level, uint64_t ns, const char* message) {
  char buffer[128];
  auto call = [&](const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zl::formatLogLine(buffer, sizeof buffer, fmt, level, ns, args);
    va_end(args);
  };
  call("%s", message);
  return buffer;
}

TEST_F(LoggerTest, LinePrefix) {
  EXPECT_EQ(formatted(3, 1500000, "m"), "     1.5ms [  INFO ] m");
  EXPECT_EQ(formatted(1, 0, "m"), "     0.0ms [ ERROR ] m");
  EXPECT_EQ(formatted(2, 0, ""), "     0.0ms [WARNING] ");
  EXPECT_EQ(formatted(4, 0, ""), "     0.0ms [VERBOSE] ");
  EXPECT_EQ(formatted(5, 0, ""), "     0.0ms [ DEBUG ] ");
  EXPECT_EQ(formatted(0x7FFFFFFF, 0, ""), "     0.0ms [UNKNOWN] ");
  EXPECT_EQ(formatted(0, 0, ""), "     0.0ms [       ] ");
  EXPECT_EQ(formatted(6, 123456789012, ""), "123456.8ms [       ] ");
}

TEST_F(LoggerTest, FileIsMadeWithMode0600AndLinesAreAppended) {
  const std::string path = dir_ + "/log.txt";
  setenv(kOutputVar, path.c_str(), 1);
  auto logger = make(recordingCallback, 3, true, 5);
  ASSERT_TRUE(logger);
  // The file replaces even the creator's callback.
  EXPECT_EQ(logger->callback, &zl::fileLogCallback);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  logger->log(3, "", 0, "first %d", 1);
  logger->log(4, "", 0, "filtered");
  logger->log(1, "", 0, "second");
  const std::string text = readFile(path);
  ASSERT_EQ(text.size(), 2 * 21 + 7 + 6) << text;
  EXPECT_EQ(text.substr(8, 13), "ms [  INFO ] ");
  EXPECT_EQ(text.substr(21, 7), "first 1");
  EXPECT_EQ(text.substr(36, 13), "ms [ ERROR ] ");
  EXPECT_EQ(text.substr(49), "second");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(g_seen.calls, 0);

  // A second logger with its own file: the first descriptor is closed, not leaked.
  const std::string path2 = dir_ + "/log2.txt";
  setenv(kOutputVar, path2.c_str(), 1);
  auto second = make(recordingCallback, 3, true, 5);
  EXPECT_EQ(openDescriptorsOf(path), 0);
  EXPECT_EQ(openDescriptorsOf(path2), 1);
  second->log(3, "", 0, "to two");
  EXPECT_NE(readFile(path2).find("to two"), std::string::npos);
  EXPECT_EQ(readFile(path).size(), text.size());
}

// The log file opened straight away (not made first by the output option) is
// made for its owner alone too, whatever the process's mask lets through.
TEST_F(LoggerTest, ALogFileOpenedDirectlyIsNotOpenToOthers) {
  const std::string path = dir_ + "/direct.txt";
  const mode_t before = umask(0);
  zl::openLogFile(path);
  umask(before);
  ASSERT_NE(zl::logFileDescriptor(), -1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, FileThatCannotBeMadeKeepsTheCallback) {
  setenv(kOutputVar, (dir_ + "/missing/dir/log.txt").c_str(), 1);
  auto logger = make(recordingCallback, 3, true, 5);
  EXPECT_EQ(logger->callback, &recordingCallback);
  // A file that exists but cannot be opened for appending also keeps it.
  const std::string readOnly = dir_ + "/ro.txt";
  close(open(readOnly.c_str(), O_CREAT | O_WRONLY, 0400));
  setenv(kOutputVar, readOnly.c_str(), 1);
  if (geteuid() != 0) {
    auto second = make(recordingCallback, 3, true, 5);
    EXPECT_EQ(zl::logFileDescriptor(), -1);
    EXPECT_EQ(second->callback, &recordingCallback);
    second->log(3, "", 0, "kept");
    EXPECT_EQ(g_seen.text, "kept");
  }
  // With the environment off the variable is not read.
  setenv(kOutputVar, (dir_ + "/off.txt").c_str(), 1);
  auto third = make(recordingCallback, 3, false, 5);
  EXPECT_EQ(third->callback, &recordingCallback);
  EXPECT_NE(access((dir_ + "/off.txt").c_str(), F_OK), 0);
}

TEST_F(LoggerTest, FileWriterCutsAt511) {
  const std::string path = dir_ + "/long.txt";
  zl::openLogFile(path);
  const std::string message(600, 'x');
  auto call = [](const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zl::fileLogCallback(fmt, 3, 0, args);
    va_end(args);
  };
  call("%s", message.c_str());
  call("%s", "short");
  const std::string text = readFile(path);
  ASSERT_EQ(text.size(), 511u + 21 + 5);
  EXPECT_EQ(text.substr(0, 21), "     0.0ms [  INFO ] ");
  EXPECT_EQ(text.substr(21, 490), std::string(490, 'x'));
  EXPECT_EQ(text.substr(511 + 21), "short");
}

TEST_F(LoggerTest, StdoutWriterCutsAt1023AndEndsTheLine) {
  const std::string message(1100, 'y');
  auto call = [](const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zl::stdoutLogCallback(fmt, 2, 2000000, args);
    va_end(args);
  };
  testing::internal::CaptureStdout();
  call("%s", message.c_str());
  call("%s", "ok");
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(out.size(), 1023u + 1 + 21 + 2 + 1);
  EXPECT_EQ(out.substr(0, 21), "     2.0ms [WARNING] ");
  EXPECT_EQ(out[1023], '\n');
  EXPECT_EQ(out.substr(1024), "     2.0ms [WARNING] ok\n");
}

TEST_F(LoggerTest, ThreadsLogToOneFileWithoutTornWrites) {
  const std::string path = dir_ + "/threads.txt";
  setenv(kOutputVar, path.c_str(), 1);
  auto logger = make(nullptr, 3, true, 5);
  ASSERT_EQ(logger->callback, &zl::fileLogCallback);
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string body(40, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger->log(3, "", 0, "<%s>\n", body.c_str());
    });
  for (auto& th : threads) th.join();
  std::istringstream in(readFile(path));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), 21u + 42) << line;
    const char c = line[22];
    EXPECT_EQ(line.substr(21), "<" + std::string(40, c) + ">") << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace logger_test
