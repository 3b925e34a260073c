#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/test_loader.h"
#include "socinfo/os_utils.h"

namespace os_utils_test {
namespace {

using namespace zelto;

// A fresh directory for one test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/socinfo_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- bounded strings and memory

TEST(BoundedStrings, Strcpy) {
  struct Case {
    size_t size;
    const char* left;
  };
  for (const Case& c : {Case{3, "he"}, Case{6, "hello"}, Case{5, "hell"}, Case{1, ""}}) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(boundedStrcpy(buffer, "hello", c.size), 5u) << c.size;
    EXPECT_STREQ(buffer, c.left) << c.size;
    EXPECT_EQ(buffer[c.size], 'x') << "wrote past the size " << c.size;
  }
  char untouched[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(boundedStrcpy(untouched, "hello", 0), 5u);
  EXPECT_EQ(untouched[0], 'x');
}

TEST(BoundedStrings, Strcat) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  std::strcpy(buffer, "ab");
  EXPECT_EQ(boundedStrcat(buffer, "cde", 4), 5u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(buffer[4], 'x');

  std::strcpy(buffer, "ab");
  EXPECT_EQ(boundedStrcat(buffer, "cd", 8), 4u);
  EXPECT_STREQ(buffer, "abcd");

  char full[4] = {'a', 'b', 'c', 'd'};  // no terminator within the size
  EXPECT_EQ(boundedStrcat(full, "xyz", 4), 7u);
  EXPECT_EQ(std::memcmp(full, "abcd", 4), 0);
  EXPECT_EQ(boundedStrcat(full, "xyz", 0), 3u);
  EXPECT_EQ(std::memcmp(full, "abcd", 4), 0);
}

TEST(BoundedStrings, Memcpy) {
  char source[10] = "012345678";
  char destination[10] = {};
  EXPECT_EQ(boundedMemcpy(destination, 4, source, 10), 4u);
  EXPECT_EQ(std::memcmp(destination, "0123", 4), 0);
  EXPECT_EQ(destination[4], 0);
  EXPECT_EQ(boundedMemcpy(destination, 10, source, 3), 3u);
  EXPECT_EQ(boundedMemcpy(destination, 10, source, 0), 0u);
  EXPECT_EQ(boundedMemcpy(destination, 0, source, 3), 0u);
  EXPECT_EQ(boundedMemcpy(destination, 10, nullptr, 3), 0u);
  EXPECT_EQ(boundedMemcpy(nullptr, 10, source, 3), 0u);
  // Overlapping ranges move like memmove.
  EXPECT_EQ(boundedMemcpy(source + 2, 7, source, 7), 7u);
  EXPECT_EQ(std::memcmp(source, "010123456", 9), 0);
}

TEST(BoundedStrings, Strdup) {
  struct Case {
    const char* source;
    size_t length;
    const char* copy;
  };
  for (const Case& c : {Case{"hello", 3, "hel"}, Case{"hi", 10, "hi"}, Case{"hello", 0, ""}, Case{"", 4, ""}}) {
    char* copy = boundedStrdup(c.source, c.length);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, c.copy);
    std::free(copy);
  }
  EXPECT_EQ(boundedStrdup("x", SIZE_MAX), nullptr);
}

TEST(BoundedStrings, Tokenize) {
  char text[] = "a,b;;c";
  char* save = nullptr;
  std::vector<std::string> tokens;
  for (char* t = tokenize(text, ",;", &save); t; t = tokenize(nullptr, ",;", &save)) tokens.push_back(t);
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
}

// ---- paths

TEST(Paths, DirectoryAndFileNames) {
  const std::pair<const char*, const char*> directories[] = {
      {"a/b/c", "a/b"}, {"/c", ""}, {"c", "c"}, {"a/", "a"}, {"", ""}};
  for (const auto& [path, dir] : directories) EXPECT_EQ(getDirectoryName(path), dir) << path;
  const std::pair<const char*, const char*> files[] = {{"a/b/c", "c"}, {"c", "c"}, {"a/", ""}, {"/", ""}};
  for (const auto& [path, file] : files) EXPECT_EQ(getFileName(path), file) << path;
}

TEST(Paths, SplitAndJoin) {
  struct Case {
    const char* path;
    const char* directory;
    const char* stem;
    const char* extension;
    const char* joined;
  };
  const Case cases[] = {
      {"dir/name.tar.gz", "dir", "name.tar", "gz", "dir/name.tar.gz"},
      {"dir/.profile", "dir", "", "profile", "dir/.profile"},
      {"name.", "", "name", "", "name"},
      {"a.b/c", "a.b", "c", "", "a.b/c"},
      {"/x.y", "", "x", "y", "x.y"},  // a leading '/' without a directory is not restored
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    PathParts parts{"stale", "stale", "stale"};
    EXPECT_TRUE(splitPath(c.path, parts));
    EXPECT_EQ(parts.directory, c.directory) << c.path;
    EXPECT_EQ(parts.stem, c.stem) << c.path;
    EXPECT_EQ(parts.extension, c.extension) << c.path;
    EXPECT_EQ(joinPath(parts), c.joined) << c.path;
    EXPECT_EQ(hasExtension(c.path), c.extension[0] != '\0') << c.path;
  }
}

TEST(Paths, AbsoluteAndComponents) {
  EXPECT_FALSE(isAbsolutePath(""));
  EXPECT_FALSE(isAbsolutePath("a/b"));
  EXPECT_TRUE(isAbsolutePath("/a"));
  EXPECT_EQ(splitPathComponents("/a//b/"), (std::vector<std::string>{"", "a", "", "b"}));
  EXPECT_EQ(splitPathComponents("a/b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitPathComponents("").empty());
}

// ---- files

TEST(Files, ExistRemoveAndDirectories) {
  TempDir dir;
  const std::string f = dir.file("f.txt");
  EXPECT_FALSE(fileExists(f));
  writeText(f, "x");
  EXPECT_TRUE(fileExists(f));
  EXPECT_FALSE(isDirectory(f));
  EXPECT_TRUE(isDirectory(dir.path()));
  EXPECT_TRUE(removeFile(f));
  EXPECT_FALSE(fileExists(f));
  EXPECT_FALSE(removeFile(f));
  EXPECT_FALSE(isDirectory(f));
}

// A socket's mode shares a bit with a directory's; it is no directory.
TEST(Files, SocketIsNoDirectory) {
  TempDir dir;
  const std::string path = dir.file("s");
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(fileExists(path));
  EXPECT_FALSE(isDirectory(path));
  close(s);
}

TEST(Files, RenameReplacesTheDestination) {
  TempDir dir;
  const std::string from = dir.file("from"), to = dir.file("to");
  writeText(from, "new");
  writeText(to, "old");
  EXPECT_TRUE(renameFile(from, to, true));
  EXPECT_FALSE(fileExists(from));
  EXPECT_EQ(readText(to), "new");

  writeText(from, "newer");
  EXPECT_TRUE(renameFile(from, to, false));
  EXPECT_EQ(readText(to), "newer");
}

// A failed rename must not cost the file it was to replace.
TEST(Files, FailedRenameKeepsTheDestination) {
  TempDir dir;
  const std::string to = dir.file("to");
  writeText(to, "precious");
  EXPECT_FALSE(renameFile(dir.file("missing"), to, true));
  EXPECT_EQ(readText(to), "precious");

  // The source cannot be moved out of a read-only directory.
  const std::string sealed = dir.file("sealed");
  ASSERT_EQ(mkdir(sealed.c_str(), 0700), 0);
  writeText(sealed + "/from", "new");
  ASSERT_EQ(chmod(sealed.c_str(), 0500), 0);
  if (geteuid() != 0) {
    EXPECT_FALSE(renameFile(sealed + "/from", to, true));
    EXPECT_EQ(readText(to), "precious");
  }
  chmod(sealed.c_str(), 0700);
}

TEST(Files, RenameReplacesAnEmptyDirectoryInTheWay) {
  TempDir dir;
  const std::string to = dir.file("to");
  ASSERT_EQ(mkdir(to.c_str(), 0700), 0);
  writeText(dir.file("from"), "file");
  EXPECT_FALSE(renameFile(dir.file("from"), to, false));
  EXPECT_TRUE(isDirectory(to));
  EXPECT_TRUE(renameFile(dir.file("from"), to, true));
  EXPECT_EQ(readText(to), "file");
  EXPECT_EQ(std::system(("test $(ls -A '" + dir.path() + "' | wc -l) -eq 1").c_str()), 0) << "left a file behind";
}

TEST(Files, DescriptorsAndSizes) {
  TempDir dir;
  const std::string f = dir.file("data");
  int fd = openFileDescriptor(f, O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writeFileDescriptor(fd, "0123456789", 10), 10);
  ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
  EXPECT_EQ(getFileSize(fd), 10);
  char c;
  EXPECT_EQ(readFileDescriptor(fd, &c, 1), 1);
  EXPECT_EQ(c, '3');  // the position was kept
  EXPECT_EQ(closeFileDescriptor(fd), 0);
  EXPECT_EQ(getFileSize(fd), -1);
  EXPECT_EQ(openFileDescriptor(dir.file("missing"), O_RDONLY, 0777), -1);

  FILE* file = openFile(f, "rb");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_EQ(openFile(dir.file("missing"), "rb"), nullptr);
}

// Files of 4 GiB and more keep their size in the 32-bit image.
TEST(Files, SizeOfALargeSparseFile) {
  TempDir dir;
  const std::string f = dir.file("large");
  int fd = open(f.c_str(), O_RDWR | O_CREAT | O_LARGEFILE, 0600);
  ASSERT_GE(fd, 0);
  const int64_t size = (int64_t{1} << 32) + 5;
  if (ftruncate64(fd, size) != 0) {
    close(fd);
    GTEST_SKIP() << "the file system takes no file of that size";
  }
  EXPECT_EQ(getFileSize(fd), size);
  close(fd);
  EXPECT_TRUE(fileExists(f));
  fd = openFileDescriptor(f, O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST(Files, ProcessDirectoryAndTexts) {
  EXPECT_EQ(getProcessId(), getpid());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(getCurrentDirectory(), cwd);
  EXPECT_EQ(getErrorText(ENOENT), std::strerror(ENOENT));
  EXPECT_EQ(makeString("abc"), "abc");
  EXPECT_EQ(createTempFile("/tmp", "torb_record_x_XXXXXX.tmp", 0), nullptr);
}

TEST(Files, ScopedFileRemovesWhenAsked) {
  TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b");
  writeText(a, "a");
  writeText(b, "b");
  { ScopedFile keep(a, false); }
  { ScopedFile drop(b, true); }
  { ScopedFile missing(dir.file("never"), true); }
  EXPECT_TRUE(fileExists(a));
  EXPECT_FALSE(fileExists(b));
}

// ---- environment

TEST(Environment, Options) {
  setenv("P_log_level", "4", 1);
  EnvironmentOption o = getEnvironmentOption("P", "log_level");
  EXPECT_EQ(o.status, 0u);
  EXPECT_STREQ(o.text, "4");
  for (bool set : {true, false}) {
    if (set)
      setenv("P_log_level", "", 1);
    else
      unsetenv("P_log_level");
    o = getEnvironmentOption("P", "log_level");
    EXPECT_EQ(o.status, 2u);
    EXPECT_STREQ(o.text, "Environment variable does not contain a value");
  }
  // Names longer than 511 bytes are cut there.
  std::string prefix(505, 'Q');
  setenv((prefix + "_abcde").c_str(), "cut", 1);
  o = getEnvironmentOption(prefix.c_str(), "abcdefgh");
  EXPECT_EQ(o.status, 0u);
  EXPECT_STREQ(o.text, "cut");
  unsetenv((prefix + "_abcde").c_str());
}

// ---- shared objects

TEST(Libraries, LoadLookUpAndClose) {
  EXPECT_EQ(getLibraryFileName("foo"), "libfoo.so");
  void* handle = openLibrary(SOCINFO_TEST_PLUGIN, kLibraryBindNow | kLibraryLocal);
  ASSERT_NE(handle, nullptr) << getLibraryError();
  auto answer = reinterpret_cast<int (*)()>(lookupSymbol(handle, "socinfo_test_plugin_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  auto* value = static_cast<int*>(lookupSymbol(handle, "socinfo_test_plugin_value"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 7);
  EXPECT_EQ(lookupSymbol(handle, "no_such_symbol"), nullptr);
  // A local load is not in the default scope.
  EXPECT_EQ(lookupSymbol(defaultLibraryHandle(), "socinfo_test_plugin_answer"), nullptr);

  std::string path = "stale";
  EXPECT_NE(getLibraryPath(reinterpret_cast<void*>(answer), path), 0);
  EXPECT_EQ(path, SOCINFO_TEST_PLUGIN);
  EXPECT_EQ(getSymbolAddress(reinterpret_cast<char*>(value) + 1), value);
  EXPECT_EQ(closeLibrary(handle), 0);
}

TEST(Libraries, GlobalLoadJoinsTheDefaultScope) {
  void* handle = openLibrary(SOCINFO_TEST_PLUGIN, kLibraryGlobal);
  ASSERT_NE(handle, nullptr) << getLibraryError();
  void* viaDefault = lookupSymbol(defaultLibraryHandle(), "socinfo_test_plugin_answer");
  EXPECT_NE(viaDefault, nullptr);
  EXPECT_EQ(viaDefault, lookupSymbol(handle, "socinfo_test_plugin_answer"));
  EXPECT_EQ(closeLibrary(handle), 0);
}

TEST(Libraries, DefaultScopeFindsThePlatform) {
  EXPECT_NE(lookupSymbol(defaultLibraryHandle(), "Sedu_debug"), nullptr);
  zp_test_loader_hide_symbol("Sedu_debug", 1);
  EXPECT_EQ(lookupSymbol(defaultLibraryHandle(), "Sedu_debug"), nullptr);
  zp_test_loader_restore();
  EXPECT_NE(lookupSymbol(defaultLibraryHandle(), "Sedu_debug"), nullptr);
}

TEST(Libraries, Failures) {
  dlerror();  // clear
  EXPECT_EQ(openLibrary(SOCINFO_TEST_PLUGIN, kLibraryRefused | kLibraryBindNow), nullptr);
  EXPECT_EQ(getLibraryError(), nullptr) << "a refused open reached the loader";
  EXPECT_EQ(openLibrary("/no/such/library.so", kLibraryBindNow), nullptr);
  EXPECT_NE(getLibraryError(), nullptr);
  EXPECT_EQ(closeLibrary(nullptr), 0);
  std::string path = "stale";
  EXPECT_EQ(getLibraryPath(nullptr, path), 0);
  EXPECT_EQ(path, "");
  EXPECT_EQ(getSymbolAddress(nullptr), nullptr);
}

}  // namespace
}  // namespace os_utils_test
