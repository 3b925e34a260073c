#include "platform/zapcall.h"

#include "platform/shared_buffers.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

static_assert(sizeof(zapcall_arg) == 8, "one argument slot is 8 bytes");

struct zapcall_session {
  void* library;
  zapcall_entry entry;
  const char* uri;
  uint32_t version;
};

namespace {

struct SharedBuffer {
  void* address;
  uint32_t length;
  uint64_t physical;
};

struct SharedTable {
  std::mutex mutex;
  std::map<int32_t, SharedBuffer> buffers;
  uint64_t nextPhysical = 0x880000000ull;  // 16 MiB apart, above 4 GiB
};

SharedTable& shared() {
  static SharedTable* t = new SharedTable;  // never destroyed: buffers may be asked for during exit
  return *t;
}

}  // namespace

extern "C" uint32_t zapcall_load(const char* library, const char* entry_name, zapcall_session** out) {
  if (!library || !entry_name || !out) return ZAPCALL_EBADARG;
  *out = nullptr;
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return ZAPCALL_ELOAD;
  auto entry = reinterpret_cast<zapcall_entry>(dlsym(lib, entry_name));
  if (!entry) return ZAPCALL_ELOAD;
  std::string name(entry_name);
  auto* uri = static_cast<const char*>(dlsym(lib, (name + "_uri").c_str()));
  auto* version = static_cast<const uint32_t*>(dlsym(lib, (name + "_bivok_version").c_str()));
  *out = new zapcall_session{lib, entry, uri, version ? *version : 0};
  return ZAPCALL_OK;
}

extern "C" void zapcall_release(zapcall_session* s) { delete s; }

extern "C" const char* zapcall_uri(const zapcall_session* s) { return s ? s->uri : nullptr; }

extern "C" uint32_t zapcall_version(const zapcall_session* s) { return s ? s->version : 0; }

extern "C" uint32_t zapcall_invoke_raw(zapcall_session* s, uint64_t handle, uint32_t scalars, zapcall_arg* args) {
  if (!s) return ZAPCALL_EBADARG;
  return s->entry(handle, scalars, args);
}

extern "C" uint32_t zapcall_invoke(zapcall_session* s, uint64_t handle, uint32_t method, const zapcall_buffer* in,
                                   uint32_t n_in, const zapcall_buffer* out, uint32_t n_out,
                                   const uint64_t* in_handles, uint32_t n_in_handles, uint64_t* out_handles,
                                   uint32_t n_out_handles) {
  if (!s || method > 31 || n_in > 255 || n_out > 255 || n_in_handles > 15 || n_out_handles > 15)
    return ZAPCALL_EBADARG;
  std::vector<zapcall_arg> args(n_in + n_out + n_in_handles + n_out_handles + 1);
  size_t k = 0;
  for (uint32_t i = 0; i < n_in; ++i, ++k) args[k].buf = {in[i].data, in[i].length};
  for (uint32_t i = 0; i < n_out; ++i, ++k) args[k].buf = {out[i].data, out[i].length};
  for (uint32_t i = 0; i < n_in_handles; ++i, ++k) args[k].h = in_handles[i];
  size_t first_out_handle = k;
  for (uint32_t i = 0; i < n_out_handles; ++i, ++k) args[k].h = out_handles[i];
  uint32_t r = s->entry(handle, ZAPCALL_SCALARS(method, n_in, n_out, n_in_handles, n_out_handles), args.data());
  for (uint32_t i = 0; i < n_out_handles; ++i) out_handles[i] = args[first_out_handle + i].h;
  return r;
}

extern "C" uint32_t zapcall_open(zapcall_session* s, const char* uri, uint64_t* handle) {
  if (!uri || !handle) return ZAPCALL_EBADARG;
  std::string text(uri);
  uint32_t len = static_cast<uint32_t>(text.size() + 1);
  zapcall_buffer in[2] = {{&len, sizeof len}, {text.data(), len}};
  return zapcall_invoke(s, 0, 0, in, 2, nullptr, 0, nullptr, 0, handle, 1);
}

extern "C" uint32_t zapcall_close(zapcall_session* s, uint64_t handle) {
  return zapcall_invoke(s, handle, 1, nullptr, 0, nullptr, 0, &handle, 1, nullptr, 0);
}

extern "C" uint32_t zapcall_shared_alloc(uint32_t length, int32_t* fd, void** address) {
  if (length == 0 || !fd || !address) return ZAPCALL_EBADARG;
  int f = memfd_create("zapcall_shared", MFD_CLOEXEC);
  if (f < 0) return ZAPCALL_ENOMEM;
  if (ftruncate(f, length) != 0) {
    close(f);
    return ZAPCALL_ENOMEM;
  }
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
  if (p == MAP_FAILED) {
    close(f);
    return ZAPCALL_ENOMEM;
  }
  SharedTable& t = shared();
  std::lock_guard<std::mutex> g(t.mutex);
  t.buffers[f] = {p, length, t.nextPhysical};
  t.nextPhysical += 0x1000000;
  *fd = f;
  *address = p;
  return ZAPCALL_OK;
}

extern "C" uint32_t zapcall_shared_free(int32_t fd) {
  SharedBuffer b;
  {
    SharedTable& t = shared();
    std::lock_guard<std::mutex> g(t.mutex);
    auto it = t.buffers.find(fd);
    if (it == t.buffers.end()) return ZAPCALL_EBADARG;
    b = it->second;
    t.buffers.erase(it);
  }
  munmap(b.address, b.length);
  close(fd);
  return ZAPCALL_OK;
}

extern "C" int bralo_mmap_fd_getinfo(int fd, uint32_t* length) {
  SharedTable& t = shared();
  std::lock_guard<std::mutex> g(t.mutex);
  auto it = t.buffers.find(fd);
  if (it == t.buffers.end() || !length) return -1;
  *length = it->second.length;
  return 0;
}

namespace zp_platform {

bool shared_buffer_lookup(int fd, void** address, uint32_t* length, uint64_t* physical) {
  SharedTable& t = shared();
  std::lock_guard<std::mutex> g(t.mutex);
  auto it = t.buffers.find(fd);
  if (it == t.buffers.end()) return false;
  if (address) *address = it->second.address;
  if (length) *length = it->second.length;
  if (physical) *physical = it->second.physical;
  return true;
}

}  // namespace zp_platform
