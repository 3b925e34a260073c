/*
 * Acts as the power service: checks each request, applies it to a small model and keeps a copy for
 * tests. Sedu_power_set either flips one shared switch or stores a vote under the client's
 * context, and Sedu_power_destroy_client drops that client's votes. A test can arm one failure for
 * each of the two calls. A single mutex guards the model, the records and the armed failures.
 */
#include "platform/sedu_power.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/optional.h"
#include "platform/test_power.h"

static_assert(sizeof(Sedu_power_request_t) == 120);
static_assert(offsetof(Sedu_power_request_t, set_tolm) == 8);
static_assert(offsetof(Sedu_power_request_t, tolm_on) == 9);

namespace {

constexpr int kBadRequest = static_cast<int>(0x80000406u);

// Votes are kept by context and then by request type, so a client's newer request replaces its
// older one of the same type and leaves other clients alone.
struct State {
  std::mutex mutex;
  std::vector<zp_platform::PowerRequestRecord> requests;
  std::vector<void*> destroyed;
  std::map<void*, std::map<uint32_t, zp_platform::PowerVote>> votes;
  bool tolm_on = false;
  int fail_set = 0;
  int fail_destroy = 0;
};

State& state() {
  static State* s = new State;  // never destroyed: power may be switched during exit
  return *s;
}

// Byte 10 of a matrix-unit request is 1 in its corner form; its switch form
// leaves it 0 and carries 0 or 1 in byte 9.
bool acceptable(const Sedu_power_request_t* request) {
  if (!request) return false;
  switch (request->type) {
    case SEDU_POWER_REQUEST_DCVS_V3:
    case SEDU_POWER_REQUEST_CENG:
      return true;
    case SEDU_POWER_REQUEST_TOLM:
      // The two forms exclude each other: a corner request must leave both switch bytes 0.
      if (request->reserved[0] == 1) return request->set_tolm == 0 && request->tolm_on == 0;
      return request->reserved[0] == 0 && request->tolm_on <= 1;
    default:
      return false;
  }
}

}  // namespace

extern "C" int Sedu_power_set(void* context, Sedu_power_request_t* request) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  zp_platform::PowerRequestRecord rec{context, {}, 0};
  // A null request is recorded as zero bytes and then refused with kBadRequest, unless an armed
  // failure answers first.
  if (request) std::memcpy(rec.bytes, request, sizeof rec.bytes);
  // The armed failure comes before the check, so even a valid request changes neither switch nor
  // votes. It is spent after one call.
  if (s.fail_set) {
    rec.result = s.fail_set;
    s.fail_set = 0;
  } else if (!acceptable(request)) {
    rec.result = kBadRequest;
  } else if (request->type == SEDU_POWER_REQUEST_TOLM && request->reserved[0] != 1) {
    // With set_tolm at 0 the request is accepted but the switch stays as it was.
    if (request->set_tolm) s.tolm_on = request->tolm_on == 1;
  } else {
    zp_platform::PowerVote& v = s.votes[context][request->type];
    std::memcpy(v.bytes, rec.bytes, sizeof v.bytes);
  }
  // Refused and failed requests are recorded as well, with the result they got.
  s.requests.push_back(rec);
  return rec.result;
}

extern "C" int Sedu_power_destroy_client(void* context) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  s.destroyed.push_back(context);
  int r = s.fail_destroy;
  s.fail_destroy = 0;
  // After an armed failure the votes stay, though the attempt is already listed as a destroyed
  // client.
  if (r == 0) s.votes.erase(context);
  return r;
}

ZP_PLATFORM_REGISTER_OPTIONAL(Sedu_power_set);
ZP_PLATFORM_REGISTER_OPTIONAL(Sedu_power_destroy_client);

namespace zp_platform {

std::vector<PowerRequestRecord> power_requests() {
  std::lock_guard<std::mutex> g(state().mutex);
  return state().requests;
}

std::vector<void*> power_destroyed_clients() {
  std::lock_guard<std::mutex> g(state().mutex);
  return state().destroyed;
}

bool power_tolm_on() {
  std::lock_guard<std::mutex> g(state().mutex);
  return state().tolm_on;
}

// A copy, and an empty map for a context without votes; looking one up creates no entry.
std::map<uint32_t, PowerVote> power_votes(void* context) {
  std::lock_guard<std::mutex> g(state().mutex);
  auto it = state().votes.find(context);
  return it == state().votes.end() ? std::map<uint32_t, PowerVote>{} : it->second;
}

void power_reset() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  s.requests.clear();
  s.destroyed.clear();
  s.votes.clear();
  s.tolm_on = false;
  s.fail_set = 0;
  s.fail_destroy = 0;
}

// Arms one failure; 0 disarms it.
void power_fail_next_set(int result) {
  std::lock_guard<std::mutex> g(state().mutex);
  state().fail_set = result;
}

void power_fail_next_destroy(int result) {
  std::lock_guard<std::mutex> g(state().mutex);
  state().fail_destroy = result;
}

}  // namespace zp_platform
