#pragma once
// DSP access services: the chip family id of the running chip. The engine
// finds this function by name in the default scope (it may be absent).
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t Sedu_get_chip_family_id(void);

#ifdef __cplusplus
}
#endif
