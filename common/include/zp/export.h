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
// What op packages built on the engine's op classes link against: the op
// base classes' out-of-line members, vtables and type infos, the package-op
// storage and its temporary map. Given one by one, so that the library
// exports nothing else of its C++.
#define ZP_PKG_API __attribute__((visibility("default")))
// A member of such a class that no package reaches stays inside the library.
#define ZP_PKG_LOCAL __attribute__((visibility("hidden")))
