#pragma once
// Records of the exported graph interface that the graph engine reads too.
// Plain C.
#include <stdint.h>

typedef struct ormand_nn_wide_iovec {
  uint64_t address __attribute__((aligned(8)));
  uint64_t length __attribute__((aligned(8)));
} ormand_nn_wide_iovec_t;

// One creation option of a graph: a name and a value text, each an address
// and a length (the texts need not be terminated).
typedef struct optionpair {
  const char* name;
  uint32_t name_len;
  const char* value;
  uint32_t value_len;
} optionpair;

// The caller's initial data of a persistent op: its key, address and size.
typedef struct ormand_nn_placeholder_init_entry_t {
  uint64_t key __attribute__((aligned(8)));
  uint64_t address __attribute__((aligned(8)));
  uint64_t size __attribute__((aligned(8)));
} ormand_nn_placeholder_init_entry_t;

#ifdef __cplusplus
#define ZP_TYPES_ASSERT static_assert
#else
#define ZP_TYPES_ASSERT _Static_assert
#endif
ZP_TYPES_ASSERT(sizeof(ormand_nn_wide_iovec_t) == 16, "ormand_nn_wide_iovec_t is 16 bytes");
ZP_TYPES_ASSERT(sizeof(ormand_nn_placeholder_init_entry_t) == 24, "a placeholder init entry is 24 bytes");
#if UINTPTR_MAX == 0xFFFFFFFFu
ZP_TYPES_ASSERT(sizeof(optionpair) == 16, "optionpair is four 32-bit words");
#endif
#undef ZP_TYPES_ASSERT
