#include "engine/os/mc_sync.h"

#include "os_api.h"
#include "zeltodsp_log.h"

namespace trisk {
namespace {

constexpr const char* kFile = "mailbox";

bool block_has_address(uint16_t kind) { return kind == 0 || kind == 2 || kind == 15; }

// The payload's words after its length word.
struct Words {
  const uint32_t* w;
  uint32_t n;
};

Words payload_words(const uint32_t* payload) {
  if (!payload) return {nullptr, 0};
  // The length is in bytes and the factory pads the payload to whole words: a
  // last word that is partly payload is still the payload's.
  return {payload + 1, static_cast<uint32_t>((uint64_t{payload[0]} + 3) / 4)};
}

// Logs what is wrong with a payload; false.
bool bad_payload(const char* what, uint32_t at) {
  ZLOG_ERROR(kFile, "%s:220::ERROR:bad multi-core sync payload: %s at word %u\n", what, at);
  return false;
}

// The same as an op result.
int refuse(const char* what, uint32_t at) {
  bad_payload(what, at);
  return -1;
}

// Checks the cache list starting at word `pos`; with `act`, also maintains it.
bool run_cache_list(Words p, uint32_t pos, const McBlockTable& t, bool act) {
  for (bool first = true;; first = false) {
    if (pos >= p.n) return bad_payload("cache list without end", pos);
    const uint32_t h = p.w[pos++];
    if (h == 0) return true;
    if (first && h == 1) {
      if (act) os_cleang();
      return true;
    }
    const uint32_t block = h & 0xFFFF;
    const uint32_t pairs = (h >> 24) + 1;
    if (block == 0 || block > t.count || !t.blocks) return bad_payload("memory block out of the table", pos - 1);
    if (2ull * pairs > p.n - pos) return bad_payload("cache ranges past the payload", pos);
    const McMemBlock& b = t.blocks[block - 1];
    for (uint32_t i = 0; i < pairs; ++i, pos += 2) {
      const uint32_t off = p.w[pos];
      const uint32_t size = p.w[pos + 1];
      if (uint64_t{off} + size > b.size) return bad_payload("cache range outside its block", pos);
      // A block without an address has no memory of its own to maintain.
      if (act && size != 0 && block_has_address(b.kind) && b.base)
        os_dcache_cleaninv(static_cast<uint8_t*>(b.base) + off, size);
    }
  }
}

}  // namespace

int mc_sync_post(McData& mc, const uint32_t* payload, const McBlockTable& blocks) {
  const Words p = payload_words(payload);
  if (p.n < 2) return refuse("post without value and doorbell", 0);
  const uint32_t value = p.w[0];
  const uint32_t index = p.w[1];
  if (!run_cache_list(p, 2, blocks, false)) return -1;
  uint32_t* target = nullptr;
  if (value != 0 && !(target = mc.make_mbox_addr(0, index))) return -1;
  run_cache_list(p, 2, blocks, true);
  if (target) nn_os_store_u32(target, value);
  return 0;
}

int mc_sync_wait(McData& mc, const uint32_t* payload, const uint32_t* stop_word, const McBlockTable& blocks) {
  const Words p = payload_words(payload);
  uint32_t pos = 0;
  for (;;) {
    if (pos >= p.n) return refuse("doorbell list without end", pos);
    if (p.w[pos] == 0) break;
    if (pos + 1 >= p.n) return refuse("doorbell value without index", pos);
    if (p.w[pos + 1] >= kMcDoorbellsPerCore) return refuse("doorbell index out of range", pos + 1);
    pos += 2;
  }
  const uint32_t list = pos + 1;
  if (!run_cache_list(p, list, blocks, false)) return -1;
  for (uint32_t i = 0; i < pos; i += 2)
    if (mc.wait_doorbell(p.w[i + 1], p.w[i], stop_word) != 0) return -1;  // aborted: not a success
  run_cache_list(p, list, blocks, true);
  return 0;
}

}  // namespace trisk
