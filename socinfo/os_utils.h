#pragma once
// Files, paths, environment options, shared objects and bounded copies: thin
// wrappers over the platform calls with a fixed convention for their results.
// None of them logs, throws on a platform failure or keeps state.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelto {

// ---- files and descriptors

bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);
bool removeFile(const std::string& path);
// Renames `from` to `to`. With `replace`, an existing `to` is replaced; it
// stays as it was when the rename fails.
bool renameFile(const std::string& from, const std::string& to, bool replace);
FILE* openFile(const std::string& path, const std::string& mode);
int openFileDescriptor(const std::string& path, int flags, mode_t mode);
ssize_t readFileDescriptor(int fd, void* buffer, size_t count);
ssize_t writeFileDescriptor(int fd, const void* buffer, size_t count);
int closeFileDescriptor(int fd);
// Size of the open file, or -1; the file position is kept.
int64_t getFileSize(int fd);
std::string getCurrentDirectory();
pid_t getProcessId();
std::string getErrorText(int errnum);
std::string makeString(const char* text);
// A unique temporary file made from `fileNameTemplate` in `directory`. This
// system has no temporary-file service: it creates nothing and yields null.
std::shared_ptr<std::string> createTempFile(const std::string& directory, const std::string& fileNameTemplate,
                                            int flags);

// ---- paths ('/' separated; nothing is resolved)

struct PathParts {
  std::string stem;       // file name without its extension
  std::string extension;  // after the file name's last '.', without the dot
  std::string directory;  // before the path's last '/', without the slash
};

std::string getDirectoryName(const std::string& path);
std::string getFileName(const std::string& path);
bool splitPath(const std::string& path, PathParts& parts);
std::string joinPath(const PathParts& parts);
// directory + "/" + name, without a second separator when the directory ends
// in '/' or '\\', and name alone for an empty directory.
std::string joinPath(const std::string& directory, const std::string& name);
bool hasExtension(const std::string& path);
bool isAbsolutePath(const std::string& path);
std::vector<std::string> splitPathComponents(const std::string& path);

// ---- environment

struct EnvironmentOption {
  uint32_t status;   // 0: the variable has a value; 2: it has none
  const char* text;  // the value (owned by the environment), or a message
};

// The variable named prefix + "_" + key.
EnvironmentOption getEnvironmentOption(const char* prefix, const char* key);

// ---- shared objects

// Open flags of openLibrary.
inline constexpr int kLibraryBindNow = 0x1;
inline constexpr int kLibraryLocal = 0x2;
inline constexpr int kLibraryGlobal = 0x4;
inline constexpr int kLibraryRefused = 0x8;  // an open with this bit is refused
// Handle value that lookupSymbol takes as the default search scope.
inline void* defaultLibraryHandle() { return reinterpret_cast<void*>(4); }

std::string getLibraryFileName(const std::string& name);
void* openLibrary(const std::string& path, int flags);
void* lookupSymbol(void* handle, const char* name);
int closeLibrary(void* handle);
const char* getLibraryError();
// Address of the symbol nearest to `address`, or null.
void* getSymbolAddress(const void* address);
// The file name of the shared object that holds `address`; the dladdr result.
int getLibraryPath(const void* address, std::string& path);

// ---- bounded strings and memory

// Copies at most size - 1 bytes and terminates; returns the length of `source`.
size_t boundedStrcpy(char* destination, const char* source, size_t size);
// Appends within `size` bytes; returns the length it tried to create.
size_t boundedStrcat(char* destination, const char* source, size_t size);
// Moves min(destinationSize, count) bytes (the ranges may overlap); 0 when any argument is 0.
size_t boundedMemcpy(void* destination, size_t destinationSize, const void* source, size_t count);
// A malloc'ed, terminated copy of at most `length` bytes, or null.
char* boundedStrdup(const char* source, size_t length);
char* tokenize(char* text, const char* delimiters, char** savePointer);

// Owns a path and removes the file on destruction when asked to.
struct ScopedFile {
  ScopedFile(std::string path, bool removeOnDestroy) : path(std::move(path)), removeOnDestroy(removeOnDestroy) {}
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  ~ScopedFile();

  std::string path;
  bool removeOnDestroy;
};

}  // namespace zelto
