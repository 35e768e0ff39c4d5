#pragma once

// Allocations counted on one thread through the sanitizers' allocation hooks
// (AddressSanitizer's and ThreadSanitizer's runtimes have them); without a
// sanitizer KORVA_SANITIZER_HOOKS is left undefined.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVA_SANITIZER_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVA_SANITIZER_HOOKS 1
#endif
#endif

#ifdef KORVA_SANITIZER_HOOKS

#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

namespace korva::test {

namespace detail {
inline thread_local std::uint64_t* t_allocations = nullptr;
inline void on_malloc(const volatile void*, std::size_t) {
    if (t_allocations) ++*t_allocations;
}
inline void on_free(const volatile void*) {}
}  // namespace detail

// The allocations `work` makes on the calling thread (other threads' are
// not counted).
template <class F>
std::uint64_t allocations_on_this_thread(F&& work) {
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(&detail::on_malloc, &detail::on_free) != 0;
    if (!installed) {
        ADD_FAILURE() << "the sanitizer's runtime took no allocation hooks";
        return 0;
    }
    std::uint64_t made = 0;
    detail::t_allocations = &made;
    work();
    detail::t_allocations = nullptr;
    return made;
}

}  // namespace korva::test

#endif
