#pragma once
// Test-only control of the chip identity stand-in. To make
// Sedu_get_chip_family_id absent, hide it with zp_test_loader_hide_symbol.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The chip family id that Sedu_get_chip_family_id answers from now on.
void zp_test_set_chip_family_id(uint32_t id);

#ifdef __cplusplus
}
#endif
