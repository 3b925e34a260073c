/*
 * Maps function names to addresses, so that callers can ask for a function that may be absent.
 * Registration objects fill the table, lookups probe it by hash and name, and the test calls flip
 * a presence flag in the entry. Entries are neither moved nor freed, so a pointer to one stays
 * valid.
 */
#include "platform/optional.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/test_control.h"

namespace {

using Entry = zp_platform::OptionalEntry;

// Registration happens at load time only; afterwards the table is read-only
// apart from the presence flags, so lookups take no lock.
struct Table {
  static constexpr unsigned kSlots = 512;
  Entry* slots[kSlots] = {};
  std::vector<Entry*> all;
  std::mutex reg_mutex;

  // Linear probing: the entry takes the first empty slot from h % 512 on, so a hash of 1023 starts
  // at slot 511 and goes on at slot 0. The first registration of a name wins and a repeated one is
  // ignored.
  void add(const char* name, void* fn) {
    std::lock_guard<std::mutex> g(reg_mutex);
    uint32_t h = zp_platform::name_hash(name);
    for (unsigned i = 0; i < kSlots; ++i) {
      unsigned s = (h + i) % kSlots;
      if (!slots[s]) {
        auto* e = new Entry{h, name, fn};
        slots[s] = e;
        all.push_back(e);
        return;
      }
      if (std::strcmp(slots[s]->name, name) == 0) return;
    }
  }

  Entry* find(uint32_t h, const char* name) {
    for (unsigned i = 0; i < kSlots; ++i) {
      Entry* e = slots[(h + i) % kSlots];
      // Nothing is ever removed, so an empty slot proves that the name is not further along.
      if (!e) return nullptr;
      if (e->hash == h && std::strcmp(e->name, name) == 0) return e;
    }
    return nullptr;
  }
};

Table& table() {
  static Table* t = new Table;  // never destroyed: lookups may run during exit
  return *t;
}

}  // namespace

zp_platform::OptionalRegistration::OptionalRegistration(const char* name, void* fn) {
  table().add(name, fn);
}

extern "C" void* zp_platform_optional_lookup(uint32_t name_hash, const char* name) {
  Entry* e = table().find(name_hash, name);
  if (!e || !e->present.load(std::memory_order_acquire)) return nullptr;
  return e->fn;
}

// Returns the entry whether or not it is marked present, unlike the lookup above.
extern "C" const zp_platform::OptionalEntry* zp_platform_optional_entry(uint32_t name_hash, const char* name) {
  return table().find(name_hash, name);
}

extern "C" int zp_test_set_optional_present(const char* name, int present) {
  Entry* e = table().find(zp_platform::name_hash(name), name);
  if (!e) return -1;
  e->present.store(present != 0, std::memory_order_release);
  return 0;
}

extern "C" void zp_test_restore_optionals(void) {
  std::lock_guard<std::mutex> g(table().reg_mutex);
  for (Entry* e : table().all) e->present.store(true, std::memory_order_release);
}
