#include <dlfcn.h>

#include "os_api.h"
#include "platform/dlopenbuf.h"
#include "platform/loader.h"
#include "zeltodsp_log.h"

namespace {

constexpr const char* kFile = "os_fenro";
constexpr int kFlags = ZP_DL_NOW | ZP_DL_GLOBAL;  // the DSP loader's 0x102: bind now, global
static_assert(kFlags == 0x102);

const char* shown(const char* name) { return name ? name : "(null)"; }

const char* loader_error() {
  const char* e = dlerror();
  return e ? e : "unknown loader error";
}

}  // namespace

extern "C" void* nn_os_dlopen(const char* name) {
  void* h = zp_dlopen(name, kFlags);
  if (!h) ZLOG_ERROR(kFile, "%s:1811::ERROR:Error attempting to load dynamic library %s: %s\n", shown(name), loader_error());
  return h;
}

extern "C" void* nn_os_dlopenbuf(const char* name, const void* buffer, size_t size) {
  void* h = dlopenbuf(name, buffer, size, kFlags);
  if (!h)
    ZLOG_ERROR(kFile, "%s:1826::ERROR:Error attempting to load dynamic library %s from buffer: %s\n", shown(name),
               loader_error());
  return h;
}

extern "C" void* nn_os_dlopen_komprad(const char* name) {
  void* h = zp_dlopen(name, kFlags);
  if (!h) ZLOG_ERROR(kFile, "%s:1836::ERROR:Error attempting to load dynamic library %s: %s\n", shown(name), loader_error());
  return h;
}

extern "C" int nn_os_dlclose(void* handle) { return dlclose(handle); }

extern "C" void* nn_os_dlsym(void* handle, const char* symbol) { return zp_dlsym(handle, symbol); }
