#pragma once
// Marks a function or class as part of the library's exported interface;
// everything else stays hidden in the shared library.
#define ZP_EXPORT __attribute__((visibility("default")))
#ifdef __cplusplus
#define ZP_EXTERN_C extern "C"
#else
#define ZP_EXTERN_C
#endif
#define ZP_API ZP_EXTERN_C ZP_EXPORT
