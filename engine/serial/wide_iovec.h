#pragma once
// A buffer the caller supplies, by 64-bit address and length.
#include "zp/types64.h"

typedef struct ormand_nn_wide_iovec {
  u64_a8 address;
  u64_a8 length;
} ormand_nn_wide_iovec_t;

static_assert(sizeof(ormand_nn_wide_iovec_t) == 16);
