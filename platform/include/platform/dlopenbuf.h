#pragma once
// Loads a shared object from an image in memory, under the given name, with the
// DSP loader's flags (platform/loader.h). The null handle on failure, with the
// reason in dlerror().
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* dlopenbuf(const char* name, const void* image, size_t size, int flags);

#ifdef __cplusplus
}
#endif
