#pragma once
// Records of the exported graph interface that the graph engine reads too.
// Plain C.
#include <stdint.h>

typedef struct ormand_nn_wide_iovec {
  uint64_t address __attribute__((aligned(8)));
  uint64_t length __attribute__((aligned(8)));
} ormand_nn_wide_iovec_t;

#ifdef __cplusplus
static_assert(sizeof(ormand_nn_wide_iovec_t) == 16, "ormand_nn_wide_iovec_t is 16 bytes");
#else
_Static_assert(sizeof(ormand_nn_wide_iovec_t) == 16, "ormand_nn_wide_iovec_t is 16 bytes");
#endif
