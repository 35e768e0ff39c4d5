#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>
#include <utility>

namespace korva::core {

// A small plain value published by one writer at a time (the caller
// serialises the writers) and read whole by any thread without a lock: a
// sequence lock whose reader retries while a write is under way. The words'
// release stores and acquire loads order them against the sequence, so no
// fence is needed. Meant for values of a few words read on hot paths.
template <class T>
class sequence_cell {
    static constexpr std::size_t k_words = (sizeof(T) + 7) / 8;
    using words = std::array<std::uint64_t, k_words>;
    using indices = std::make_index_sequence<k_words>;

public:
    sequence_cell() noexcept {
        // Checked here, where a member type nested in the owner is complete.
        static_assert(std::is_trivially_copyable_v<T>);
        store(T{});
    }

    void store(const T& value) noexcept {
        words w{};
        std::memcpy(w.data(), &value, sizeof(T));
        const auto s = _sequence.load(std::memory_order_relaxed);
        _sequence.store(s + 1, std::memory_order_relaxed);
        store_words(w, indices{});
        _sequence.store(s + 2, std::memory_order_release);
    }

    T load() const noexcept {
        words w;
        while (true) {
            const auto before = _sequence.load(std::memory_order_acquire);
            if (before & 1u) {
                // The writer may have been preempted mid-write: let it finish.
                std::this_thread::yield();
                continue;
            }
            load_words(w, indices{});
            if (_sequence.load(std::memory_order_relaxed) == before) break;
        }
        T value{};
        std::memcpy(static_cast<void*>(&value), w.data(), sizeof(T));
        return value;
    }

private:
    template <std::size_t... I>
    void store_words(const words& w, std::index_sequence<I...>) noexcept {
        (_words[I].store(w[I], std::memory_order_release), ...);
    }
    template <std::size_t... I>
    void load_words(words& w, std::index_sequence<I...>) const noexcept {
        ((w[I] = _words[I].load(std::memory_order_acquire)), ...);
    }

    std::atomic<std::uint32_t> _sequence{0};
    std::array<std::atomic<std::uint64_t>, k_words> _words{};
};

}  // namespace korva::core
