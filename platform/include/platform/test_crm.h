#pragma once
// Test-only control of the compute resource manager stand-in (platform/crm.h).
// A second client is simply another thread calling the crm.h functions.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/crm.h"

namespace zp_platform {

// Waits until no release callback is pending or running, then ends every
// reservation, frees the multi-core regions and restores the defaults (layout,
// capabilities, no injected failures, counters 0).
void crm_reset();

// The total layout from now on (default: one page of the device's VTCM size).
// At most CRM_VTCM_MAX_PAGE_ENTRIES entries.
void crm_set_total_layout(const std::vector<crm_vtcm_page_t>& pages);
// What crm_query_capability answers (default: CRM_CAP_ORDERED_YIELD, result 0).
void crm_set_capabilities(uint32_t caps, int result = 0);

// The next call of the function `fn` (its crm.h name) fails with `result`
// (compute_resource_acquire returns 0 instead) and does nothing else.
void crm_fail_next(const char* fn, int result = CRM_ERR_INJECTED);
// Calls of `fn` so far (failed ones included).
unsigned crm_calls(const char* fn);

// The request passed to the last compute_resource_acquire call.
compute_res_attr_t crm_last_acquire_attr();
// Timeout passed to the last compute_resource_acquire_cached or yield call.
uint32_t crm_last_cached_timeout();
// Value passed to the last crm_acquire_cached_cancel call.
int crm_last_cancel_value();

unsigned crm_holder();  // context holding VTCM, 0 when none
size_t crm_contexts();  // live reservations
size_t crm_waiters();   // clients waiting for VTCM
bool crm_tolm_locked(unsigned context);
void* crm_vtcm_base();  // the region (allocated on first use)
void* crm_l2tcm_base();
// Release callbacks called so far.
unsigned crm_callbacks_delivered();
// Waits until no release callback is pending or running.
void crm_wait_callbacks_idle();

}  // namespace zp_platform
