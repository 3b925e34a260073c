#pragma once
// The compute resource manager: grants VTCM (the DSP's on-chip vector memory)
// with the Tolm matrix unit to one client at a time, asks the holder to give it
// back when another client waits, and sets up the L2TCM and the multi-core
// weight-sharing regions of a reservation. Every function here is optional
// (ZP_PLATFORM_OPTIONAL); callers test for presence before each call.
//
// Model of this stand-in:
// - VTCM is one region of the device's size (device.h), aligned to its largest
//   page. Clients time-share it: a reservation (a context) covers the region's
//   first `size` bytes, and at most one context holds the region at a time.
// - A context made with cache mode 0 holds VTCM when compute_resource_acquire
//   returns. A context made with cache mode 1 is only registered (its address
//   is known at once); it takes VTCM with compute_resource_acquire_cached and
//   gives it back with compute_resource_release_cached, any number of times.
// - A client that waits for VTCM is queued (first come, first served) and the
//   holder is asked to give it back: compute_resource_check_release_request
//   answers 1 for the holder, and its release callback, if it set one, is
//   called once per request from the manager's own thread (a request ends
//   when the holder gives VTCM up or every waiter has given up waiting).
// - A yield (compute_resource_yield_cached) with clients waiting gives VTCM to
//   them and queues the yielding context behind them (ordered yield, capability
//   bit 30); without waiters it keeps VTCM and returns at once.
// - Timeouts are in microseconds; 0 waits without limit.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Results other than 0.
enum {
  CRM_ERR_BAD_ARG = 0x1001,    // null record, unknown context, value out of range
  CRM_ERR_TIMEOUT = 0x1002,    // VTCM was not granted within the timeout
  CRM_ERR_NOT_HELD = 0x1003,   // the context does not hold VTCM
  CRM_ERR_CANCELLED = 0x1004,  // a pending cached acquire was cancelled
  CRM_ERR_NO_TOLM = 0x1005,    // the reservation has no Tolm unit, or it is (not) locked
  CRM_ERR_INJECTED = 0x10FF,   // a failure a test asked for (test_crm.h)
};

// Capability query: id and bits.
#define CRM_CAPABILITY_QUERY_ID 1u
#define CRM_CAP_ORDERED_YIELD (1u << 30)

// A VTCM page layout: entries of page sizes and counts.
#define CRM_VTCM_MAX_PAGE_ENTRIES 14
typedef struct crm_vtcm_page {
  uint32_t page_size;  // bytes
  uint32_t num_pages;
} crm_vtcm_page_t;
typedef struct crm_vtcm_page_layout {
  uint32_t block_size;   // bytes the layout covers
  uint32_t num_entries;  // entries used, at most CRM_VTCM_MAX_PAGE_ENTRIES
  crm_vtcm_page_t entries[CRM_VTCM_MAX_PAGE_ENTRIES];
} crm_vtcm_page_layout_t;

// Multi-core weight sharing: one record per region this core provides (master)
// and per region it uses (slave).
typedef struct crm_mcwgt_master {
  uint32_t mcid;
  uint32_t pm;
  uint32_t size;
  uint32_t mt;
  uint64_t address __attribute__((aligned(8)));  // filled when the reservation is granted
  uint8_t reserved[16];
} crm_mcwgt_master_t;
typedef struct crm_mcwgt_slave {
  uint32_t mcid;
  uint32_t size;
  uint32_t ms;
  uint32_t offset;
  uint8_t reserved[16];
} crm_mcwgt_slave_t;

typedef int (*crm_release_callback_t)(unsigned int context, void* arg);

// A request being built; the caller owns it (usually on its stack). Initialise
// it with compute_resource_attr_init_v2 or compute_resource_attr_init.
typedef struct compute_res_attr {
  uint32_t initialised;  // non-zero after an init call
  uint32_t init_a, init_b;
  uint32_t cache_mode;
  uint32_t vtcm_size, vtcm_page_size, vtcm_min_size;
  uint32_t tolm;
  crm_release_callback_t release_cb;
  void* release_arg;
  uint64_t mcqid __attribute__((aligned(8)));
  uint32_t has_mcqid;
  uint32_t l2tcm[5];
  uint32_t has_l2tcm;
  uint32_t num_masters;
  crm_mcwgt_master_t* masters;
  uint32_t num_slaves;
  crm_mcwgt_slave_t* slaves;
  // Filled by a successful compute_resource_acquire.
  unsigned int granted_context;
  void* granted_vtcm;
  uint32_t granted_vtcm_size;
  void* granted_l2tcm;
  uint32_t granted_l2tcm_size;
} compute_res_attr_t;

// VTCM sizes and layouts of the whole region (total) and of what is free now
// (avail: the whole region while nobody holds it, nothing otherwise). 0.
int compute_resource_query_VTCM(unsigned int application_id, unsigned int* total_size,
                                crm_vtcm_page_layout_t* total_layout, unsigned int* avail_size,
                                crm_vtcm_page_layout_t* avail_layout);

int compute_resource_attr_init_v2(compute_res_attr_t* attr, unsigned int a, unsigned int b);
int compute_resource_attr_init(compute_res_attr_t* attr);
// 0 plain, 1 cached (see above).
int compute_resource_attr_set_cache_mode(compute_res_attr_t* attr, unsigned int mode);
// size bytes (1 to the region's size) on pages of page_size bytes (a page size
// of the total layout); min_size is recorded.
int compute_resource_attr_set_vtcm_param_v2(compute_res_attr_t* attr, unsigned int size, unsigned int page_size,
                                            unsigned int min_size);
// Non-zero: the Tolm unit comes with the reservation.
int compute_resource_attr_set_tolm_param(compute_res_attr_t* attr, unsigned int tolm);
int compute_resource_attr_set_release_callback(compute_res_attr_t* attr, crm_release_callback_t cb, void* arg);

// Multi-core queue of the reservation: the weight-sharing regions of one queue
// are shared by the cores that name it.
int crm_set_mcqid(compute_res_attr_t* attr, uint64_t queue_id);
// L2TCM of the reservation: the first value is the bytes wanted (at most the
// stand-in's 128 KiB); the others are recorded.
int crm_set_l2tcm(compute_res_attr_t* attr, unsigned int size, unsigned int a, unsigned int b, unsigned int c,
                  unsigned int d);
// The records stay the caller's; the master records' addresses are written
// when the reservation is granted. n may be 0.
int crm_set_mcwgt_master_params(compute_res_attr_t* attr, unsigned int n, crm_mcwgt_master_t* records);
int crm_set_mcwgt_slave_params(compute_res_attr_t* attr, unsigned int n, crm_mcwgt_slave_t* records);

// Makes a reservation; its context id (non-zero), or 0 when refused or when
// VTCM was not granted within the timeout (cache mode 0).
unsigned int compute_resource_acquire(compute_res_attr_t* attr, unsigned int timeout_us);
// The reservation's VTCM: 0, or CRM_ERR_BAD_ARG when attr was not granted.
int compute_resource_attr_get_vtcm_ptr_v2(compute_res_attr_t* attr, void** base, unsigned int* size);
// The reservation's L2TCM (null and 0 when it asked for none): 0, or CRM_ERR_BAD_ARG.
int crm_get_l2tcm_ptr(compute_res_attr_t* attr, void** ptr, unsigned int* size);
// Ends a reservation (giving VTCM back when it holds it). 0 or CRM_ERR_BAD_ARG.
// Once it has returned, the reservation's release callback is not called again.
int compute_resource_release(unsigned int context);

// Cached mode. Acquire: 0 once the context holds VTCM (at once when it holds it
// already). Yield: see above. Release: 0, or CRM_ERR_NOT_HELD.
int compute_resource_acquire_cached(unsigned int context, unsigned int timeout_us);
// Ends a cached acquire of the context pending on another thread, which then
// returns CRM_ERR_CANCELLED. 0 (also when none is pending), or CRM_ERR_BAD_ARG.
int crm_acquire_cached_cancel(unsigned int context, int value);
int compute_resource_yield_cached(unsigned int context, unsigned int timeout_us);
int compute_resource_release_cached(unsigned int context);
// 1 when the context holds VTCM and another client waits for it, else 0.
int compute_resource_check_release_request(unsigned int context);

// Capability bits of query id 1 (CRM_CAP_*). 0, or CRM_ERR_BAD_ARG for other ids.
int crm_query_capability(unsigned int id, unsigned int* caps);

// Tolm lock of a context that holds VTCM with the Tolm unit. 0, CRM_ERR_BAD_ARG,
// CRM_ERR_NOT_HELD, or CRM_ERR_NO_TOLM (no Tolm unit; locked twice; unlocked
// while not locked). Giving VTCM back unlocks it.
int compute_resource_tolm_lock(unsigned int context);
int compute_resource_tolm_unlock(unsigned int context);

#ifdef __cplusplus
}
#endif
