#pragma once
// The host runner as a program: its report and exit status for the
// arguments given, and the context binaries the tests hand it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zp_tools_test {

struct Report {
  int exit = -1;
  std::string out;
  bool has(const std::string& s) const { return out.find(s) != std::string::npos; }
};

inline Report runner(const std::string& args) {
  Report r;
  const std::string cmd = std::string(ZP_RUNNER_PATH) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The files a test program wrote, removed when it ends.
struct WrittenFiles {
  std::vector<std::string> paths;
  ~WrittenFiles() {
    for (const std::string& p : paths) std::remove(p.c_str());
  }
};

// The bytes in a file of the test's temporary directory: its path. The
// process id keeps two suites run at once (two build dirs) off each other's files.
inline std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  static WrittenFiles written;
  const std::string path = testing::TempDir() + "zp_runner_" + std::to_string(getpid()) + "_" + name + ".bin";
  written.paths.push_back(path);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace zp_tools_test
