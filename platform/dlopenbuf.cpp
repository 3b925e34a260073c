#include "platform/dlopenbuf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/loader.h"

// The image is copied into a sealed memory file, so it cannot change between the
// loader's checks and its mappings, and loaded from there.

namespace {

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

extern "C" void* dlopenbuf(const char* name, const void* image, size_t size, int flags) {
  char memfd_name[200];
  std::snprintf(memfd_name, sizeof memfd_name, "%s", name && *name ? name : "dlopenbuf");
  int fd = memfd_create(memfd_name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  void* handle = nullptr;
  // An empty or null image still goes to the loader, which reports why it refuses it.
  if ((size == 0 || image == nullptr || write_all(fd, static_cast<const char*>(image), size)) &&
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    handle = zp_dlopen(path, flags);
  }
  close(fd);
  return handle;
}
