/*
 * Owns the programs in a map from id to unique_ptr and hands out raw pointers, which stay valid
 * until delete_program is called for that id. Creation, deletion and look-ups take one mutex, and
 * both changes to the map store the new count before releasing it. That count lets an address
 * look-up skip the lock while the map is empty. as_program builds on the address look-up to tell
 * program handles from others.
 */
#include "engine/gpe/gpe_registry.h"

#include "engine/gpe/gpe_log.h"

namespace trisk::gpe {

GpeRegistry::GpeRegistry() { GPE_LOGV("In GPE!!"); }

GpeRegistry& GpeRegistry::instance() {
  static GpeRegistry r;
  return r;
}

GPEProgram* GpeRegistry::create_program(uint32_t id) {
  std::lock_guard<std::mutex> l(mutex_);
  if (id == 0) {
    uint32_t candidate = 1;
    // Walks the ordered keys until the first gap: with ids 1, 2 and 4 in use it stops at 3. The
    // lock is held through the insertion below, so no other thread can take the same id.
    for (auto it = programs_.lower_bound(candidate); it != programs_.end() && it->first == candidate; ++it) {
      ++candidate;
    }
    id = candidate;
    GPE_LOGV("Auto-assigned free program ID %u", id);
  }
  auto it = programs_.find(id);
  // An id already in use is no error: the caller gets the same program as its earlier users, not a
  // fresh one.
  if (it != programs_.end() && it->second) {
    GPE_LOGV("Program %u already exists, returning existing program", id);
    return it->second.get();
  }
  GPE_LOGV("Creating GPEProgram with ID %u", id);
  auto p = std::make_unique<GPEProgram>(id);
  GPEProgram* raw = p.get();
  programs_[id] = std::move(p);
  count_.store(programs_.size(), std::memory_order_release);
  return raw;
}

void GpeRegistry::delete_program(uint32_t id) {
  std::unique_ptr<GPEProgram> gone;
  std::lock_guard<std::mutex> l(mutex_);
  auto it = programs_.find(id);
  if (it == programs_.end()) {
    GPE_LOGV("Program %u not found, nothing to delete", id);
    return;
  }
  GPEProgram* p = it->second.get();
  // Index entries hold raw pointers to the program, so they go before it does; otherwise a later
  // container look-up would follow a dangling pointer.
  for (auto b = bin_container_index.begin(); b != bin_container_index.end();) {
    b = b->second == p ? bin_container_index.erase(b) : std::next(b);
  }
  GPE_LOGV("Destroying GPEProgram with ID %u", id);
  gone = std::move(it->second);
  programs_.erase(it);
  count_.store(programs_.size(), std::memory_order_release);
  gone.reset();
  GPE_LOGV("Deleted program %u", id);
}

size_t GpeRegistry::size() const {
  std::lock_guard<std::mutex> l(mutex_);
  return programs_.size();
}

GPEProgram* GpeRegistry::find(uint32_t id) const {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = programs_.find(id);
  return it == programs_.end() ? nullptr : it->second.get();
}

GPEProgram* GpeRegistry::find_by_address(void const* p) const {
  if (!p) return nullptr;
#if !defined(ZP_RACE_CHECK_MARKS)
  // A handle the caller holds was registered before it got it, so its count
  // is seen here. (The race checkers do not take a plain acquire load as
  // ordering: their build looks under the lock.)
  if (count_.load(std::memory_order_acquire) == 0) return nullptr;
#endif
  std::lock_guard<std::mutex> l(mutex_);
  // Compares addresses without reading through p, so a graph handle can be passed in. The cost
  // grows with the number of programs.
  for (auto const& [id, prog] : programs_)
    if (prog.get() == p) return prog.get();
  return nullptr;
}

GPEProgram* as_program(void const* handle) {
  GPEProgram* p = GpeRegistry::instance().find_by_address(handle);
  // The tag is read after the address has matched a live program, so unknown memory is not
  // dereferenced.
  return p && p->tag == kGpeProgramTag ? p : nullptr;
}

}  // namespace trisk::gpe
