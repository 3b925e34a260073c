#pragma once
// DSP access services: power requests of a client. Both calls are optional
// symbols. The client context is any address the caller uses as its identity.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Request types: clock and voltage (DCVS V3), the matrix unit (its switch
// form in bytes 8-9, its corner form in bytes 10-18), the compute engine clock.
#define SEDU_POWER_REQUEST_DCVS_V3 12
#define SEDU_POWER_REQUEST_TOLM 14
#define SEDU_POWER_REQUEST_CENG 15

// A power request: 120 bytes, zero but for the fields a request type uses.
typedef struct Sedu_power_request_t {
  uint32_t type;
  uint32_t reserved0;
  uint8_t set_tolm;  // 1: the request switches the matrix unit
  uint8_t tolm_on;   // 1 on, 0 off
  uint8_t reserved[110];
} Sedu_power_request_t;

// Applies a request for the client; 0 on success.
int Sedu_power_set(void* context, Sedu_power_request_t* request);
// Forgets the client's requests; 0 on success.
int Sedu_power_destroy_client(void* context);

#ifdef __cplusplus
}
#endif
