#include "support/allocation_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> g_all{0};
std::atomic<std::uint64_t> g_counted{0};
thread_local bool t_counted = false;

}  // namespace

namespace korva::bench {

std::uint64_t allocations() noexcept { return g_all.load(std::memory_order_relaxed); }
std::uint64_t counted_thread_allocations() noexcept {
    return g_counted.load(std::memory_order_relaxed);
}
void count_this_thread(bool counted) noexcept { t_counted = counted; }

}  // namespace korva::bench

// Kept out of line: inlined, gcc pairs the malloc and free with new and delete
// and reports a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
    g_all.fetch_add(1, std::memory_order_relaxed);
    if (t_counted) g_counted.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
