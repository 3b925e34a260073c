#pragma once
// The owning pointer of ops and tensors. Objects built from a serialized graph
// live in the graph's crate and are never deleted one by one; the deleter of
// such a pointer is disabled. A pointer whose deleter is enabled owns a heap
// object and deletes it through the deleting function of its type.
//
// This layer knows ops and tensors only by name, so it cannot run their
// deleting destructors itself: the layer that defines a type installs the
// function once at start-up (dwd_delete_fn<T> = ...). An owned object whose
// type has no deleting function is a programming error and stops the program.
#include <cstdint>
#include <memory>

#include "zp/export.h"

namespace trisk {

[[noreturn]] ZP_PKG_API void crate_object_deleted() noexcept;

// Each library its own: the library's objects are deleted by the library.
template <class T>
ZP_PKG_LOCAL inline void (*dwd_delete_fn)(T*) noexcept = nullptr;

template <class T>
class DeleterWithDisable {
 public:
  constexpr DeleterWithDisable() noexcept = default;
  // true: the pointee belongs to a crate or a placement region and is never deleted.
  constexpr DeleterWithDisable(bool disabled) noexcept : flags_(disabled ? 1 : 0) {}  // NOLINT: implicit by design
  template <class U>
  constexpr DeleterWithDisable(std::default_delete<U>) noexcept {}  // NOLINT: from unique_ptr<T>

  void operator()(T* p) const noexcept {
    if (p == nullptr || delete_disabled()) return;
    if (auto fn = dwd_delete_fn<T>) {
      fn(p);
    } else {
      crate_object_deleted();
    }
  }
  constexpr bool delete_disabled() const noexcept { return (flags_ & 1u) != 0; }

 private:
  uint8_t flags_ = 0;
};

template <class T>
using uptr_DWD = std::unique_ptr<T, DeleterWithDisable<T>>;

// A pointer to a crate-owned object.
template <class T>
inline uptr_DWD<T> crate_owned(T* p) noexcept {
  return uptr_DWD<T>(p, DeleterWithDisable<T>(true));
}

}  // namespace trisk
