#pragma once
// The DSP's dynamic loader. The engine passes the DSP loader's special handle
// and flag values; these calls map them to the host loader's and then behave
// as dlopen and dlsym do. dlclose, dlerror and dladdr need no mapping.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Handle that searches the default scope (every globally loaded object).
#define ZP_DL_DEFAULT ((void*)(intptr_t)-2)

// Open flags of the DSP loader.
#define ZP_DL_NOW 0x2
#define ZP_DL_LOCAL 0x200
#define ZP_DL_GLOBAL 0x100

// dlopen with DSP loader flags; without ZP_DL_NOW symbols bind lazily.
void* zp_dlopen(const char* path, int flags);
// dlsym; ZP_DL_DEFAULT searches the default scope.
void* zp_dlsym(void* handle, const char* name);

#ifdef __cplusplus
}
#endif
