/*
 * Replaces the C allocator entry points with wrappers that add one to a shared atomic counter and
 * forward to glibc's own __libc_ functions. AllocCount reads that counter, so a caller measures a
 * stretch of work by subtracting two readings. Calls are counted rather than bytes, and free
 * leaves the count alone.
 */
#include "bench/alloc_counter.h"

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
// Initialised at compile time, so allocations made before main already find a valid counter.
std::atomic<uint64_t> allocs{0};
}

extern "C" {
void* malloc(size_t n) {
  allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t al, size_t n) {
  allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(al, n);
}
int posix_memalign(void** out, size_t al, size_t n) {
  allocs.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(al, n);
  return *out ? 0 : 12;
}
void free(void* p) { __libc_free(p); }
}

namespace vb::bench {
uint64_t AllocCount() { return allocs.load(std::memory_order_relaxed); }
}  // namespace vb::bench
