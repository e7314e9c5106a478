// Counts the heap allocations of a benchmark program: replaces the global
// operator new and delete of the program whose one source file includes it
// (include it nowhere else) with versions that count each allocation made on
// a thread that has not called `stop_counting_this_thread()` (a loopback
// server's own thread, say), then use malloc and free.
//
//   const std::uint64_t before = bench::allocation_count();
//   work();
//   std::printf("%llu allocations\n",
//               static_cast<unsigned long long>(bench::allocation_count() - before));
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench {

namespace counting_detail {

inline std::atomic<std::uint64_t> allocations{0};
inline thread_local bool uncounted = false;

inline void count() {
  if (!uncounted) allocations.fetch_add(1, std::memory_order_relaxed);
}

inline void* alloc(std::size_t size) noexcept {
  count();
  return std::malloc(size == 0 ? 1 : size);
}

inline void* alloc_aligned(std::size_t size, std::align_val_t align) noexcept {
  count();
  const auto a = static_cast<std::size_t>(align);
  return std::aligned_alloc(a, (std::max<std::size_t>(size, 1) + a - 1) / a * a);
}

inline void* alloc_or_throw(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace counting_detail

// Allocations counted so far.
inline std::uint64_t allocation_count() { return counting_detail::allocations.load(std::memory_order_relaxed); }

// The calling thread's allocations are no longer counted.
inline void stop_counting_this_thread() { counting_detail::uncounted = true; }

// Whether the calling thread's allocations are counted (for a program that
// counts a C library's allocations beside these, on the same threads).
inline bool counting_this_thread() { return !counting_detail::uncounted; }

}  // namespace bench

void* operator new(std::size_t n) { return bench::counting_detail::alloc_or_throw(bench::counting_detail::alloc(n)); }
void* operator new[](std::size_t n) { return bench::counting_detail::alloc_or_throw(bench::counting_detail::alloc(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return bench::counting_detail::alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return bench::counting_detail::alloc(n); }
void* operator new(std::size_t n, std::align_val_t al) {
  return bench::counting_detail::alloc_or_throw(bench::counting_detail::alloc_aligned(n, al));
}
void* operator new[](std::size_t n, std::align_val_t al) {
  return bench::counting_detail::alloc_or_throw(bench::counting_detail::alloc_aligned(n, al));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
