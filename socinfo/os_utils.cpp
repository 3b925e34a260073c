// 64-bit file offsets, so that sizes and stat results of files of 2 GiB and
// more are right in the 32-bit image.
#define _FILE_OFFSET_BITS 64

#include "socinfo/os_utils.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/loader.h"

namespace zelto {

// ---- files and descriptors

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool removeFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

bool renameFile(const std::string& from, const std::string& to, bool replace) {
  // rename replaces a file destination by itself, atomically: the destination
  // is never removed before the rename is known to succeed.
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  if (!replace) return false;
  const int err = errno;
  if (err != EEXIST && err != ENOTEMPTY && err != EISDIR && err != ENOTDIR) return false;
  // The destination is of a kind rename does not replace (an empty directory
  // in the way of a file, a file in the way of a directory): move it aside,
  // and back again when the rename still fails.
  struct stat st;
  if (lstat(to.c_str(), &st) != 0) return false;
  std::string aside;
  for (unsigned n = 0;; ++n) {
    aside = to + ".replaced." + std::to_string(getpid()) + "." + std::to_string(n);
    if (lstat(aside.c_str(), &st) != 0 && errno == ENOENT) break;
    if (n == 100) return false;
  }
  if (std::rename(to.c_str(), aside.c_str()) != 0) return false;
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    std::rename(aside.c_str(), to.c_str());
    return false;
  }
  std::remove(aside.c_str());
  return true;
}

FILE* openFile(const std::string& path, const std::string& mode) { return std::fopen(path.c_str(), mode.c_str()); }

int openFileDescriptor(const std::string& path, int flags, mode_t mode) { return open(path.c_str(), flags, mode); }

ssize_t readFileDescriptor(int fd, void* buffer, size_t count) { return read(fd, buffer, count); }

ssize_t writeFileDescriptor(int fd, const void* buffer, size_t count) { return write(fd, buffer, count); }

int closeFileDescriptor(int fd) { return close(fd); }

int64_t getFileSize(int fd) {
  const off_t current = lseek(fd, 0, SEEK_CUR);
  if (current == -1) return -1;
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end == -1) return -1;
  if (lseek(fd, current, SEEK_SET) == -1) return -1;
  return static_cast<int64_t>(end);
}

std::string getCurrentDirectory() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

pid_t getProcessId() { return getpid(); }

std::string getErrorText(int errnum) { return std::string(std::strerror(errnum)); }

std::string makeString(const char* text) { return std::string(text); }

std::shared_ptr<std::string> createTempFile(const std::string& /*directory*/,
                                            const std::string& /*fileNameTemplate*/, int /*flags*/) {
  return nullptr;
}

// ---- paths

std::string getDirectoryName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string getFileName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool splitPath(const std::string& path, PathParts& parts) {
  parts.stem.clear();
  parts.extension.clear();
  parts.directory.clear();
  std::string name;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    name = path;
  } else {
    parts.directory = path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    parts.stem = name;
  } else {
    parts.stem = name.substr(0, dot);
    parts.extension = name.substr(dot + 1);
  }
  return true;
}

std::string joinPath(const PathParts& parts) {
  std::string path;
  if (!parts.directory.empty()) path += parts.directory + "/";
  if (!parts.stem.empty()) path += parts.stem;
  if (!parts.extension.empty()) path += "." + parts.extension;
  return path;
}

std::string joinPath(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '/' || directory.back() == '\\') return directory + name;
  return directory + "/" + name;
}

bool hasExtension(const std::string& path) {
  PathParts parts;
  splitPath(path, parts);
  return !parts.extension.empty();
}

bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::vector<std::string> splitPathComponents(const std::string& path) {
  std::vector<std::string> pieces;
  std::istringstream stream(path);
  std::string piece;
  while (std::getline(stream, piece, '/')) pieces.push_back(piece);
  return pieces;
}

// ---- environment

EnvironmentOption getEnvironmentOption(const char* prefix, const char* key) {
  char name[512];
  boundedStrcpy(name, prefix, sizeof name);
  boundedStrcat(name, "_", sizeof name);
  boundedStrcat(name, key, sizeof name);
  const char* value = std::getenv(name);
  if (value && value[0] != '\0') return {0, value};
  return {2, "Environment variable does not contain a value"};
}

// ---- shared objects

std::string getLibraryFileName(const std::string& name) { return "lib" + name + ".so"; }

void* openLibrary(const std::string& path, int flags) {
  if (flags & kLibraryRefused) return nullptr;
  int loaderFlags = 0;
  if (flags & kLibraryBindNow) loaderFlags |= ZP_DL_NOW;
  if (flags & kLibraryLocal) loaderFlags |= ZP_DL_LOCAL;
  if (flags & kLibraryGlobal) loaderFlags |= ZP_DL_GLOBAL;
  return zp_dlopen(path.c_str(), loaderFlags);
}

void* lookupSymbol(void* handle, const char* name) {
  return zp_dlsym(handle == defaultLibraryHandle() ? ZP_DL_DEFAULT : handle, name);
}

int closeLibrary(void* handle) { return handle ? dlclose(handle) : 0; }

const char* getLibraryError() { return dlerror(); }

void* getSymbolAddress(const void* address) {
  if (!address) return nullptr;
  Dl_info info;
  if (dladdr(address, &info) == 0) return nullptr;
  return info.dli_saddr;
}

int getLibraryPath(const void* address, std::string& path) {
  path.clear();
  if (!address) return 0;
  Dl_info info;
  int result = dladdr(address, &info);
  if (result != 0 && info.dli_fname) path = info.dli_fname;
  return result;
}

// ---- bounded strings and memory

size_t boundedStrcpy(char* destination, const char* source, size_t size) {
  if (size != 0) {
    size_t i = 0;
    for (; i + 1 < size && source[i] != '\0'; ++i) destination[i] = source[i];
    destination[i] = '\0';
  }
  return std::strlen(source);
}

size_t boundedStrcat(char* destination, const char* source, size_t size) {
  const size_t sourceLength = std::strlen(source);
  size_t d = 0;
  while (d < size && destination[d] != '\0') ++d;
  if (d == size) return size + sourceLength;
  size_t i = 0;
  for (; i < sourceLength && d + i + 1 < size; ++i) destination[d + i] = source[i];
  destination[d + i] = '\0';
  return d + sourceLength;
}

size_t boundedMemcpy(void* destination, size_t destinationSize, const void* source, size_t count) {
  if (!destination || !source || destinationSize == 0 || count == 0) return 0;
  const size_t n = destinationSize < count ? destinationSize : count;
  std::memmove(destination, source, n);
  return n;
}

char* boundedStrdup(const char* source, size_t length) {
  if (length == SIZE_MAX) return nullptr;  // length + 1 bytes cannot be had
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) return nullptr;
  size_t i = 0;
  for (; i < length && source[i] != '\0'; ++i) copy[i] = source[i];
  copy[i] = '\0';
  return copy;
}

char* tokenize(char* text, const char* delimiters, char** savePointer) {
  return strtok_r(text, delimiters, savePointer);
}

ScopedFile::~ScopedFile() {
  if (removeOnDestroy) removeFile(path);
}

}  // namespace zelto
