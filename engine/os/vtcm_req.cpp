#include "engine/os/vtcm_req.h"

#include "engine/os/sync_atomic.h"
#include "engine/os/vtcm_acquire.h"
#include "zeltodsp_log.h"

VtcmReq::~VtcmReq() {
  // A request that never got a context has nothing to give back.
  if (ctx != 0) {
    const uint32_t id = ctx;
    const int r = nn_os_vtcm_tolm_release(*this);
    if (r != 0) ZLOG_ERROR("vtcm_wrapper", "%s:25::ERROR:Failed to release context %u, err = 0x%x\n", id, r);
  }
}

bool VtcmReq::match(unsigned s, unsigned p) const { return s == size && (p == 0 || p == page_size); }

void VtcmReq::clear() {
  size = 0;
  page_size = 0;
  ctx = 0;
  vtcm_ptr = nullptr;
  // The platform's callback may set a bit at this moment: an atomic exchange
  // orders the two, where a plain store would race with it.
  nn_sync::nn_word_exchange(&stop_word, 0);
  cached_mode = 0;
  cached_held = 0;
}

uint32_t VtcmReq::stop_bits() const { return vtcm_stop_bits(&stop_word); }

void VtcmReq::request_yield() { nn_sync::nn_word_fetch_or(&stop_word, kStopYieldRequested); }

void VtcmReq::request_abort() { nn_sync::nn_word_fetch_or(&stop_word, kStopAbort); }

void VtcmReq::clear_stop_bits(uint32_t bits) { nn_sync::nn_word_fetch_and(&stop_word, ~bits); }

uint32_t vtcm_stop_bits(const uint32_t* stop_word) { return stop_word ? nn_sync::nn_word_load(stop_word) : 0; }
