/*
 * Passes library and symbol lookups on to the host's dlopen and dlsym, and lets a test make chosen
 * symbols look absent. The hidden names sit in one set under g_mutex, which zp_dlsym asks before
 * it turns to the host. Hiding a name affects later lookups only; a pointer already handed out
 * keeps working.
 */
#include "platform/loader.h"

#include <dlfcn.h>

#include <mutex>
#include <set>
#include <string>

#include "platform/test_loader.h"

namespace {

std::mutex g_mutex;
std::set<std::string>& hidden() {
  static auto* names = new std::set<std::string>;  // never destroyed: lookups may run during exit
  return *names;
}

bool is_hidden(const char* name) {
  std::lock_guard<std::mutex> g(g_mutex);
  return !hidden().empty() && hidden().count(name) != 0;
}

}  // namespace

extern "C" void* zp_dlopen(const char* path, int flags) {
  int host = (flags & ZP_DL_NOW) ? RTLD_NOW : RTLD_LAZY;
  if (flags & ZP_DL_GLOBAL) host |= RTLD_GLOBAL;
  if (flags & ZP_DL_LOCAL) host |= RTLD_LOCAL;
  return dlopen(path, host);
}

extern "C" void* zp_dlsym(void* handle, const char* name) {
  if (name && is_hidden(name)) return nullptr;
  return dlsym(handle == ZP_DL_DEFAULT ? RTLD_DEFAULT : handle, name);
}

extern "C" void zp_test_loader_hide_symbol(const char* name, int hidden_now) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (hidden_now)
    hidden().insert(name);
  else
    hidden().erase(name);
}

extern "C" void zp_test_loader_restore(void) {
  std::lock_guard<std::mutex> g(g_mutex);
  hidden().clear();
}
