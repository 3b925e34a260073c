#pragma once
// Allocation failure on demand, for the test program whose one source file
// includes this header (it replaces the global allocation functions): with a
// countdown armed on a thread, its allocations of `g_fail_size` bytes
// succeed that many times and the next one fails, as a full heap would (the
// throwing forms throw, the nothrow forms give null).
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zp_test {
inline thread_local int g_fail_countdown = -1;
inline thread_local std::size_t g_fail_size = 0;
inline bool next_allocation_fails(std::size_t n) {
  return g_fail_countdown >= 0 && n == g_fail_size && g_fail_countdown-- == 0;
}
}  // namespace zp_test

// The replacements pair malloc with free, which g++ cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (zp_test::next_allocation_fails(n)) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// Every other plain form too, so that no block of the sanitizers' own
// allocator (a nothrow or array new) reaches the free above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (zp_test::next_allocation_fails(n)) return nullptr;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
