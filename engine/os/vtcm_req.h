#pragma once
// A graph's claim on VTCM: the reservation request that the graphs of one
// context group share, and one graph's window inside it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "nn_futex.h"

// Bits of a request's stop word.
constexpr uint32_t kStopYieldRequested = 0x2;  // the platform or the graph asks for a yield
constexpr uint32_t kStopAbort = 0x4;           // the graph's execution is to end

// What a request may own; destroyed with it.
class VtcmOwnedObject {
 public:
  virtual ~VtcmOwnedObject() = default;
};

// The DDR buffer that keeps a graph's VTCM across a yield (its unit and
// deleter belong to the graph's VTCM wrapper).
struct DmaAlignedBuf;
using VtcmSaveBuffer = std::unique_ptr<DmaAlignedBuf[], void (*)(DmaAlignedBuf*)>;

// One reservation request, held by std::shared_ptr and shared by every graph of
// a context group whose size and page size match.
struct VtcmReq {
  uint32_t vxu = 0;        // VXU index of the graph that made it
  uint32_t size = 0;       // bytes; requested, then granted
  uint32_t page_size = 0;  // bytes; 0 lets the acquire choose
  uint32_t ctx = 0;        // the resource manager's context id; 0 while nothing is held
  void* vtcm_ptr = nullptr;
  std::unique_ptr<VtcmOwnedObject> owned_object;
  // The stop word of every graph using the request (kStop* bits). Changed only
  // atomically, through the functions below: the platform's release callback
  // and the graphs' yield and abort requests set bits from any thread.
  uint32_t stop_word = 0;
  VtcmCtxMutex<true> ctx_mutex;  // held from a cached acquire to its cached release
  uint32_t timeout_us = 10000000;
  uint8_t cached_mode = 0;  // bit 0: kept between executions, released lazily
  uint8_t cached_held = 0;  // bit 0: in cached mode, VTCM is held now
  // Held by the one execution that uses the reservation, from its cached
  // acquire to the end of its guard. A grant still held in cached mode spares
  // an execution the platform's acquire, never this lock: the graphs that
  // share the request have windows in the same VTCM.
  std::mutex run_mutex;

  VtcmReq() = default;
  VtcmReq(const VtcmReq&) = delete;
  VtcmReq& operator=(const VtcmReq&) = delete;
  // Releases the reservation when it holds one (a failure is logged).
  ~VtcmReq();

  // size equals the request's size, and page_size is 0 or the request's.
  bool match(unsigned size, unsigned page_size) const;
  // Back to the empty state after a release: zeroes size, page size, context,
  // address, stop word and both cached flags.
  void clear();

  uint32_t stop_bits() const;
  void request_yield();
  void request_abort();
  // Clears the given bits, keeping any other bit set meanwhile.
  void clear_stop_bits(uint32_t bits);
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(VtcmReq, ctx) == 12 && offsetof(VtcmReq, vtcm_ptr) == 16);
static_assert(offsetof(VtcmReq, owned_object) == 20 && offsetof(VtcmReq, stop_word) == 24);
static_assert(offsetof(VtcmReq, ctx_mutex) == 28 && offsetof(VtcmReq, timeout_us) == 32);
static_assert(offsetof(VtcmReq, cached_mode) == 36 && offsetof(VtcmReq, cached_held) == 37);
#pragma GCC diagnostic pop

// One graph's window in a reservation; the cached operations work through it.
struct VtcmData {
  void* vtcm_ptr = nullptr;     // start of the graph's window
  uint32_t acquire_word = 0;    // set to 0 by every cached acquire
  uint32_t size = 0;            // bytes of the window
  uint32_t ctx = 0;             // context id of the reservation
  uint32_t timeout_us = 0;      // the graph's VTCM request timeout
  VtcmCtxMutex<true>* ctx_mutex = nullptr;  // the reservation's lock
};

static_assert(sizeof(VtcmData) == 24 && offsetof(VtcmData, ctx_mutex) == 20);

// The stop word of a request seen through its address (graphs and the
// multi-core waits hold only the address).
uint32_t vtcm_stop_bits(const uint32_t* stop_word);
