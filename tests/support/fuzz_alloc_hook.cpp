// The fuzzers' allocation limit (fuzz_limits.h), for the program that adds
// this file to its sources. Never part of a library: an archive member that
// defines malloc would be pulled into every program that links the archive.
#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "tests/support/fuzz_limits.h"

#if defined(__SANITIZE_ADDRESS__) && defined(ZP_FUZZ_LIMIT_WHILE_FUZZING)

// The sanitizer runtime's allocation hooks (its allocator interface).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));

// The sanitizer's allocator keeps its own limit (its largest request): a
// request over ours while an input lives is counted as refused, after it.
namespace {

void on_malloc(const volatile void*, size_t n) {
  if (n > zp_test::kFuzzAllocationLimit && zp_test::fuzz_input_alive())
    zp_test::note_fuzz_allocation_failure(n, true);
}
void on_free(const volatile void*) {}

const int g_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

}  // namespace

bool zp_test::fuzz_allocations_hooked() { return g_installed != 0; }

#elif defined(__SANITIZE_ADDRESS__)

// The sanitizer's allocator reports a request over the limit and ends the
// run, as a fuzzing engine's allocation limit does; in a program whose reader
// allocates the sizes its input names, it refuses the request (fuzz_limits.h).
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
#if defined(ZP_FUZZ_HEAP_MAY_REFUSE)
  return "max_allocation_size_mb=256:allocator_may_return_null=1";
#else
  return "max_allocation_size_mb=256:allocator_may_return_null=0";
#endif
}

bool zp_test::fuzz_allocations_hooked() { return false; }

#elif defined(ZP_RACE_CHECK_MARKS)

// The thread checker brings its own heap: no hook.
bool zp_test::fuzz_allocations_hooked() { return false; }

#else

// The heap's entry points, standing in for the C library's: each request
// over the limit is refused (ENOMEM) and counted, each one the heap fails is
// counted; the rest go to the C library's own allocator, whose free() takes
// them back.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

bool admit(uint64_t bytes) {
  if (bytes <= zp_test::kFuzzAllocationLimit) return true;
#if defined(ZP_FUZZ_LIMIT_WHILE_FUZZING)
  if (!zp_test::fuzz_input_alive()) return true;
#endif
  zp_test::note_fuzz_allocation_failure(bytes, true);
  errno = ENOMEM;
  return false;
}

void* checked(void* p, uint64_t bytes) {
  if (p == nullptr && bytes != 0) zp_test::note_fuzz_allocation_failure(bytes, false);
  return p;
}

}  // namespace

bool zp_test::fuzz_allocations_hooked() { return true; }

extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t n) {
  return admit(n) ? checked(__libc_malloc(n), n) : nullptr;
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  const uint64_t n = uint64_t{count} * size;
  return admit(n) ? checked(__libc_calloc(count, size), n) : nullptr;
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t n) {
  return admit(n) ? checked(__libc_realloc(p, n), n) : nullptr;
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t n) {
  return admit(n) ? checked(__libc_memalign(alignment, n), n) : nullptr;
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t n) {
  return memalign(alignment, n);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment, size_t n) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (!admit(n)) return ENOMEM;
  void* p = checked(__libc_memalign(alignment, n), n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

__attribute__((visibility("default"))) void* valloc(size_t n) {
  return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), n);
}

__attribute__((visibility("default"))) void* pvalloc(size_t n) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return memalign(page, (n + page - 1) / page * page);
}

}  // extern "C"

#endif
