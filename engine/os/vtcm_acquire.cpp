#include "engine/os/vtcm_acquire.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>

#include "engine/os/ormand_env.h"
#include "platform/fenro_mem.h"
#include "platform/fenro_sarn.h"
#include "platform/optional.h"
#include "zeltodsp_log.h"

namespace {

constexpr const char* kFile = "os_fenro";
constexpr uint32_t kMinTimeoutUs = 200;
constexpr uint32_t kL2tcmBytes = 131072;

// Calls the optional platform function `fn`, or gives `missing` when it is absent.
#define CRM_CALL(missing, fn, ...)                                          \
  ([&] {                                                                    \
    auto f_ = ZP_PLATFORM_OPTIONAL(fn);                                     \
    return f_ ? f_(__VA_ARGS__) : static_cast<decltype(f_(__VA_ARGS__))>(missing); \
  }())

std::atomic<uint32_t> g_hardware_size{0};

uint32_t largest_page(const crm_vtcm_page_layout_t& l) {
  uint32_t m = 0;
  const uint32_t n = std::min<uint32_t>(l.num_entries, CRM_VTCM_MAX_PAGE_ENTRIES);
  for (uint32_t i = 0; i < n; ++i) m = std::max(m, l.entries[i].page_size);
  return m;
}

// The total layout; false when the query is missing or fails.
bool query_vtcm(crm_vtcm_page_layout_t* total) {
  unsigned total_size = 0, avail_size = 0;
  crm_vtcm_page_layout_t avail{};
  *total = {};
  return CRM_CALL(kNnOsUnsupported, compute_resource_query_VTCM, 0, &total_size, total, &avail_size, &avail) == 0;
}

// Fills this core's weight-sharing records from the entries and hands them to
// the request. 0 or -1 (logged).
int set_multicore_params(compute_res_attr_t& attr, McFenroData& d, OrmandNNEnv& env,
                         const trisk::McEntryList& entries) {
  using trisk::MasterEntry;
  using trisk::SlaveEntry;
  const uint32_t core = env.core_id();
  std::map<uint32_t, std::pair<uint32_t, bool>> sizes;  // mcid -> (size, slave flag == 0)
  for (const auto& e : entries) {
    const auto* s = std::get_if<SlaveEntry>(&e);
    if (!s) continue;
    sizes[s->mcid] = {s->size, s->flag == 0};
    if (s->core_id != core) continue;
    crm_mcwgt_slave_t r{};
    r.mcid = s->mcid;
    r.size = s->size;
    r.ms = s->flag == 0 ? 1 : 0;
    r.offset = s->offset;
    d.slaves.push_back(r);
    ZLOG_INFO(kFile, "%s:747:S: id=%u, mcid=%d, sz=%d, ms=%d, of=%d\n", core, static_cast<int>(r.mcid),
              static_cast<int>(r.size), static_cast<int>(r.ms), static_cast<int>(r.offset));
  }
  for (const auto& e : entries) {
    const auto* m = std::get_if<MasterEntry>(&e);
    if (!m || m->core_id != core) continue;
    auto it = sizes.find(m->mcid);
    if (it == sizes.end()) {
      ZLOG_ERROR(kFile, "%s:770::ERROR:Missing size information when processing MCID entry %u\n", m->mcid);
      return -1;
    }
    crm_mcwgt_master_t r{};
    r.mcid = m->mcid;
    r.pm = m->pm;
    r.size = it->second.first;
    r.mt = it->second.second ? 0 : 1;
    d.masters.push_back(r);
    ZLOG_INFO(kFile, "%s:786:M: id=%u, mcid=%d, pm=%x, size=%d, mt=%d\n", core, static_cast<int>(r.mcid), r.pm,
              static_cast<int>(r.size), static_cast<int>(r.mt));
  }
  int r = CRM_CALL(kNnOsUnsupported, crm_set_mcqid, &attr, static_cast<uint64_t>(env.mc_extra()));
  if (r != 0) {
    ZLOG_ERROR(kFile, "%s:795::ERROR:Unable to set multicore queue ID attributes: %d\n", r);
    return -1;
  }
  ZLOG_INFO(kFile, "%s:802:core%u L2TCM size: %d\n", core, static_cast<int>(kL2tcmBytes));
  r = CRM_CALL(kNnOsUnsupported, crm_set_l2tcm, &attr, kL2tcmBytes, 0u, kL2tcmBytes, 0u, kL2tcmBytes);
  if (r != 0) {
    ZLOG_ERROR(kFile, "%s:804::ERROR:Unable to set l2tcm attributes: %d\n", r);
    return -1;
  }
  r = CRM_CALL(kNnOsUnsupported, crm_set_mcwgt_master_params, &attr, static_cast<unsigned>(d.masters.size()),
               d.masters.data());
  if (r != 0) {
    ZLOG_ERROR(kFile, "%s:810::ERROR:Unable to set master-widget attributes: %x\n", r);
    return -1;
  }
  r = CRM_CALL(kNnOsUnsupported, crm_set_mcwgt_slave_params, &attr, static_cast<unsigned>(d.slaves.size()),
               d.slaves.data());
  if (r != 0) {
    ZLOG_ERROR(kFile, "%s:815::ERROR:Unable to set slave-widget attributes: %x\n", r);
    return -1;
  }
  ZLOG_INFO(kFile, "%s:824:Multicore setup complete.\n");
  return 0;
}

// Publishes what the platform assigned to a granted reservation: the L2TCM
// (also the mailbox) and the masters' mcid addresses.
void publish_multicore(compute_res_attr_t& attr, trisk::McData& mc) {
  if (!mc.extra) return;
  auto& d = dynamic_cast<McFenroData&>(*mc.extra);
  void* l2tcm = nullptr;
  unsigned size = 0;
  if (CRM_CALL(kNnOsUnsupported, crm_get_l2tcm_ptr, &attr, &l2tcm, &size) != 0) {
    l2tcm = nullptr;
    size = 0;
  }
  ZLOG_INFO(kFile, "%s:848:L2TCM: %p (%d bytes)\n", l2tcm, static_cast<int>(size));
  mc.set_l2tcm(l2tcm, size);
  for (const auto& m : d.masters) {
    mc.set_mcid_ptr(m.mcid, m.address, m.size);
    ZLOG_INFO(kFile, "%s:855:MCID %d: pm=0x%x, sz=%d, mt=%d, addr=%llx\n", static_cast<int>(m.mcid), m.pm,
              static_cast<int>(m.size), static_cast<int>(m.mt), static_cast<unsigned long long>(m.address));
  }
}

// Makes the request and acquires it; 0 with req filled, or -1 holding nothing.
int acquire_new(VtcmReq& req, trisk::McData& mc, OrmandNNEnv& env, const trisk::McEntryList& entries,
                VtcmReleaseCallback cb, void* cb_arg, const crm_vtcm_page_layout_t& total, uint32_t hw_size) {
  compute_res_attr_t attr{};
  if (CRM_CALL(kNnOsUnsupported, compute_resource_attr_init_v2, &attr, 160u, 768u) != 0)
    CRM_CALL(kNnOsUnsupported, compute_resource_attr_init, &attr);
  CRM_CALL(kNnOsUnsupported, compute_resource_attr_set_cache_mode, &attr, 1u);
  if (req.page_size == 0) req.page_size = largest_page(total);
  ZLOG_INFO(kFile, "%s:918:VTCM Allocation Request Size %zu on page size %zu (total size %zu)\n",
            static_cast<size_t>(req.size), static_cast<size_t>(req.page_size), static_cast<size_t>(hw_size));
  CRM_CALL(kNnOsUnsupported, compute_resource_attr_set_vtcm_param_v2, &attr, req.size, req.page_size, req.size);

  if (!entries.empty()) {
    auto d = std::make_unique<McFenroData>();
    McFenroData& data = *d;
    mc.extra = std::move(d);
    if (set_multicore_params(attr, data, env, entries) != 0) return -1;
  }
  CRM_CALL(kNnOsUnsupported, compute_resource_attr_set_tolm_param, &attr, 1u);
  if (cb) CRM_CALL(kNnOsUnsupported, compute_resource_attr_set_release_callback, &attr, cb, cb_arg);

  req.timeout_us = std::max(req.timeout_us, kMinTimeoutUs);
  ZLOG_INFO(kFile, "%s:958:vtcm req timeout set to %lu\n", static_cast<unsigned long>(req.timeout_us));
  const unsigned ctx = CRM_CALL(0u, compute_resource_acquire, &attr, req.timeout_us);
  if (ctx == 0) {
    ZLOG_ERROR(kFile, "%s:977::ERROR:VTCM compute_res_acquire failed. Timeout was set to %lu us.\n",
               static_cast<unsigned long>(req.timeout_us));
    return -1;
  }
  void* base = nullptr;
  unsigned size = 0;
  if (CRM_CALL(kNnOsUnsupported, compute_resource_attr_get_vtcm_ptr_v2, &attr, &base, &size) != 0) {
    ZLOG_ERROR(kFile, "%s:971::ERROR:VTCM cannot allocate. Clean up and error out\n");
    CRM_CALL(kNnOsUnsupported, compute_resource_release, ctx);
    return -1;
  }
  ZLOG_INFO(kFile, "%s:965:VTCM request: size=%u, ctx=0x%x, ptr=%p\n", size, ctx, base);
  req.vtcm_ptr = base;
  req.ctx = ctx;
  req.size = size;
  // Only a granted reservation has addresses to publish.
  publish_multicore(attr, mc);
  return 0;
}

}  // namespace

// ---- units ----

int os_vector_acquire() {
  fenro_sarn_lock(1);
  return 0;
}

int os_vector_release() { return fenro_sarn_unlock(); }

int os_eltwise_acquire() {
  ZLOG_ERROR(kFile, "%s:225::ERROR:No support for DREB acquisition\n");
  return -1;
}

int os_eltwise_release() {
  ZLOG_ERROR(kFile, "%s:246::ERROR:No support for DREB acquisition\n");
  return -1;
}

int os_tolm_lock(void*, const uint32_t* context) {
  const uint32_t id = context ? *context : 0;
  ZLOG_INFO(kFile, "%s:369:os_tolm_lock:  Locking TOLM, context 0x%x\n", id);
  const int r = CRM_CALL(kNnOsUnsupported, compute_resource_tolm_lock, id);
  if (r == 0) return 1;
  ZLOG_ERROR(kFile, "%s:372::ERROR:os_tolm_lock: Can't lock TOLM context 0x%x, ret=%d\n", id, r);
  return 0;
}

int os_tolm_unlock(void*, uint32_t id) {
  ZLOG_INFO(kFile, "%s:399:os_tolm_unlock:  Unlocking TOLM, context 0x%x\n", id);
  const int r = CRM_CALL(kNnOsUnsupported, compute_resource_tolm_unlock, id);
  if (r == 0) return 1;
  ZLOG_ERROR(kFile, "%s:404::ERROR:os_tolm_unlock: couldn't unlock TOLM for context 0x%x result %d\n", id, r);
  return 0;
}

// ---- VTCM ----

void FenroVxuInfo::AlignedFree::operator()(uint8_t* p) const { std::free(p); }

FenroVxuInfo::FenroVxuInfo(void* vtcm, unsigned dreb_threads) {
  entries.reserve(dreb_threads);
  for (unsigned i = 0; i < dreb_threads; ++i) {
    auto* buf = static_cast<uint8_t*>(std::aligned_alloc(kSaveAlign, kSaveBytes));
    if (!buf) throw std::bad_alloc();
    entries.emplace_back(static_cast<uint8_t*>(vtcm) + i * kVtcmStride, SaveBuffer(buf));
  }
}

uint32_t nn_os_vtcm_get_hardware_size() {
  const uint32_t cached = g_hardware_size.load(std::memory_order_acquire);
  ZLOG_DEBUG(kFile, "%s:413:VTCM size cached %d\n", static_cast<int>(cached));
  if (cached != 0) return cached;
  crm_vtcm_page_layout_t total;
  uint32_t size = 0;
  if (query_vtcm(&total)) {
    size = largest_page(total);
    g_hardware_size.store(size, std::memory_order_release);
  }
  ZLOG_DEBUG(kFile, "%s:435:VTCM size returned %d\n", static_cast<int>(size));
  return size;
}

void nn_os_vtcm_forget_hardware_size() { g_hardware_size.store(0, std::memory_order_release); }

int nn_os_vtcm_tolm_acquire(VtcmReq& req, trisk::McData& mc, OrmandNNEnv& env, VtcmSaveBuffer&,
                            std::unique_ptr<OsVxuInfo>& vxu_info, bool, const trisk::McEntryList& entries,
                            VtcmReleaseCallback cb, void* cb_arg) {
  const uint32_t hw_size = nn_os_vtcm_get_hardware_size();
  if (req.size > hw_size) {
    ZLOG_ERROR(kFile, "%s:874::ERROR:Requested vtcm size (%zu) exceeds hardware size (%zu)\n",
               static_cast<size_t>(req.size), static_cast<size_t>(hw_size));
    return -1;
  }
  if (req.ctx == 0) {
    // Without the query nothing can be acquired: that is a failure, not a
    // success with nothing held.
    crm_vtcm_page_layout_t total;
    if (!query_vtcm(&total)) {
      ZLOG_ERROR(kFile, "%s:881::ERROR:VTCM query failed or is not available; nothing acquired\n");
      return -1;
    }
    if (acquire_new(req, mc, env, entries, cb, cb_arg, total, hw_size) != 0) return -1;
  }
  vxu_info = std::make_unique<FenroVxuInfo>(req.vtcm_ptr, env.dreb_threads());
  return 0;
}

int nn_os_vtcm_tolm_release(VtcmReq& req) {
  const uint32_t ctx = req.ctx;
  const int r = CRM_CALL(kNnOsUnsupported, compute_resource_release, ctx);
  ZLOG_INFO(kFile, "%s:989:VTCM release:  ctx=%x, result=%d\n", ctx, r);
  req.clear();
  return r;
}

int nn_os_vtcm_tolm_cached_acquire(VtcmData& vtcm, OrmandNNEnv&) {
  ZLOG_DEBUG(kFile, "%s:529:VTCM cache request at RV1: %p\n", vtcm.vtcm_ptr);
  uint32_t timeout = vtcm.timeout_us;
  if (timeout != 0 && timeout < kMinTimeoutUs) timeout = kMinTimeoutUs;
  ZLOG_INFO(kFile, "%s:533:VTCM request timeout: %lu\n", static_cast<unsigned long>(timeout));
  const int r = CRM_CALL(kNnOsUnsupported, compute_resource_acquire_cached, vtcm.ctx, timeout);
  vtcm.acquire_word = 0;
  return r;
}

int nn_os_vtcm_tolm_cached_acquire_cancel(VtcmData& vtcm, int value) {
  const int r = CRM_CALL(kNnOsUnsupported, crm_acquire_cached_cancel, vtcm.ctx, value);
  ZLOG_INFO(kFile, "%s:546:VTCM cached acquire cancelled, context id: %u\n", vtcm.ctx);
  return r;
}

int nn_os_vtcm_cached_yield(VtcmData& vtcm) {
  return CRM_CALL(kNnOsUnsupported, compute_resource_yield_cached, vtcm.ctx, vtcm.timeout_us);
}

int nn_os_vtcm_tolm_cached_release(VtcmData& vtcm) {
  return CRM_CALL(kNnOsUnsupported, compute_resource_release_cached, vtcm.ctx);
}

int nn_os_vtcm_tolm_release_status(VtcmData& vtcm) {
  return CRM_CALL(0, compute_resource_check_release_request, vtcm.ctx) == 1 ? 1 : 0;
}

namespace {
// The capability word; the query's result.
int query_caps(unsigned* caps) {
  *caps = 0;
  return CRM_CALL(kNnOsUnsupported, crm_query_capability, CRM_CAPABILITY_QUERY_ID, caps);
}
}  // namespace

int nn_os_has_ordered_yield() {
  unsigned caps;
  return query_caps(&caps) == 0 && (caps & CRM_CAP_ORDERED_YIELD) ? 1 : 0;
}

int nn_os_device_preemption_support(uint8_t* scheme) {
  if (!scheme) return -1;
  *scheme = 0;
  unsigned caps;
  const int r = query_caps(&caps);
  if (r == 0 && (caps & CRM_CAP_ORDERED_YIELD)) *scheme = 3;
  if (r != 0 && r != kNnOsUnsupported) {
    ZLOG_ERROR(kFile, "%s:1376::ERROR:Error fetching preemption scheme from SEDU. result=%d\n", r);
    return -1;
  }
  return 0;
}

int nn_os_get_l2tcm_size(uint32_t* size) {
  if (!size) return -1;
  *size = kL2tcmBytes;
  return 0;
}

int nn_os_add_tid(VtcmData&) { return 0; }
int nn_os_remove_tid(VtcmData&) { return 0; }
int nn_os_get_num_yields() { return 0; }

void check_all_elt_addr(const FenroVxuInfo& info, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    const auto& e = info.entries.at(i);
    ZLOG_INFO(kFile, "%s:187:DREB addr Counter %u\n", i + 200);
    if (fenro_lookup_physaddr_64(reinterpret_cast<uintptr_t>(e.first)) == 0)
      ZLOG_ERROR(kFile, "%s:189::ERROR:VTCM %p is unmapped!\n", static_cast<void*>(e.first));
    if (fenro_lookup_physaddr_64(reinterpret_cast<uintptr_t>(e.second.get())) == 0)
      ZLOG_ERROR(kFile, "%s:192::ERROR:DDR save buffer %p is unmapped!\n", static_cast<void*>(e.second.get()));
  }
}
