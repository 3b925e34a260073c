#pragma once
// The process-wide registry of GPE programs, by program id, and the test that
// tells a program handle from a graph handle.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "engine/gpe/gpe_program.h"

namespace trisk::gpe {

class GpeRegistry {
 public:
  // Built on first use ("In GPE!!"); destroys every program left at exit.
  static GpeRegistry& instance();

  // The program of `id`, made when absent; id 0 takes the smallest free id.
  GPEProgram* create_program(uint32_t id);
  // Destroys the program of `id` (its subgraphs are not touched).
  void delete_program(uint32_t id);
  GPEProgram* find(uint32_t id) const;
  // The registered program at this address, or null.
  GPEProgram* find_by_address(void const* p) const;
  size_t size() const;

  std::map<uint32_t, GPEProgram*> bin_container_index;

 private:
  GpeRegistry();
  // Every gpe_* call looks its handle up here, also while another thread
  // loads or deletes a program, so the table has a lock of its own; a
  // program itself is kept to one thread at a time by its callers.
  mutable std::mutex mutex_;
  std::map<uint32_t, std::unique_ptr<GPEProgram>> programs_;
  // The programs' count, written under mutex_: while none is registered a
  // handle's look-up (a plain graph's, on every execute and release) takes
  // no lock.
  std::atomic<size_t> count_{0};
};

// The program a handle names, or null for a graph handle. A handle is a
// program only when it is a registered program's address (and so carries the
// tag): a handle that merely starts with the tag is not followed as one.
GPEProgram* as_program(void const* handle);

}  // namespace trisk::gpe
