#pragma once
// The exported op-package and option-setting functions of the graph interface.
#include <stdint.h>

#include "zp/export.h"

#ifdef __cplusplus
class OrmandNNGraph;
extern "C" {
#else
typedef struct OrmandNNGraph OrmandNNGraph;
#endif

// The built-in package's name ("q"): 0, or -1 when it had to be cut to fit.
ZP_EXPORT int ormand_nn_get_default_pkg_name(char* buffer, uint32_t size);
// Initializes and registers the ops of a library the caller opened.
ZP_EXPORT int ormand_nn_register_op_pkg(void* handle);
// Loads an op package from a file: its name (NUL-terminated) and library
// handle. -1 when the load failed, gave not exactly one name, or the name did
// not fit (the package then stays loaded).
ZP_EXPORT int ormand_nn_load_op_pkg_handle_out(char* name, uint32_t size, const char* path, void** handle_out);
ZP_EXPORT int ormand_nn_load_op_pkg(uint64_t env, char* name, uint32_t size, const char* path);
// The same from the bytes of a shared object; a name that does not fit
// unloads the package again.
ZP_EXPORT int ormand_nn_load_op_pkg_buf_handle_out(char* name, uint32_t size, const void* image, uint32_t length,
                                                   void** handle_out);
ZP_EXPORT int ormand_nn_load_op_pkg_buf(uint64_t env, char* name, uint32_t size, const void* image,
                                        uint32_t length);
// Always 0.
ZP_EXPORT int ormand_nn_unload_op_pkg(uint64_t env, const char* name);
ZP_EXPORT int ormand_nn_clear_pkg_ops_in_op_maps(void);

// The package support functions for a caller that resolves them at run time:
// stores, in this order, the functions that join a package and an op name,
// give the built-in package's name, clear the package ops from the op maps,
// record a package name, register a package's ops and clear the package-op
// temporary map. The result carries no meaning (0).
ZP_EXPORT int omv3_load_op_package_functions(void** combine_name, void** default_name, void** clear_ops,
                                             void** record_name, void** register_ops, void** clear_tmp_map);

#ifdef __cplusplus
}
#endif
