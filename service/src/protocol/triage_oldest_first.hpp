#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/log.hpp"
#include "core/utils.hpp"

namespace korva::protocol {

// The request queue of a client over its fixed list of outgoing message
// types: per type only whether a request is pending and in which order it
// became so. A repeated request neither adds a message nor loses its place;
// the client keeps the newest payload of each type itself. Order comes from a
// counter rather than a clock, so no clock step can reorder or starve
// requests. Takes no lock: callers serialise every call on one queue.
template <class... Messages>
class triage_oldest_first {
public:
    static_assert(sizeof...(Messages) >= 1);
    static constexpr std::size_t k_size = sizeof...(Messages);

    template <class M>
    static constexpr bool is_registered = (std::is_same_v<M, Messages> || ...);
    template <class M>
    static constexpr std::size_t count_of = (std::size_t{std::is_same_v<M, Messages>} + ...);
    static_assert(((count_of<Messages> == 1) && ...), "a message type is listed twice");

    // Marks M pending; a type already pending keeps its place.
    template <class M>
    void request_send() {
        if constexpr (!is_registered<M>) {
            KORVA_WARNING("request send for unregistered message_t({}): skipping...",
                          core::human_readable_name<M>());
        } else {
            auto& entry = _entries[index_of<M>()];
            if (entry.pending) return;
            entry.pending = true;
            entry.stamp = ++_last_stamp;
        }
    }

    // Hands out the oldest pending type's code bytes and makes it idle again;
    // false with `out` empty when nothing is pending.
    bool send_next(std::vector<std::uint8_t>& out) {
        std::size_t winner = k_size;
        for (std::size_t i = 0; i < k_size; ++i) {
            const auto& e = _entries[i];
            if (e.pending && (winner == k_size || e.stamp < _entries[winner].stamp)) winner = i;
        }
        if (winner == k_size) {
            out.clear();
            return false;
        }
        auto& w = _entries[winner];
        out.assign(w.codes.begin(), w.codes.begin() + w.length);
        w.pending = false;
        w.stamp = 0;
        return true;
    }

    template <class M>
    bool is_pending() const {
        static_assert(is_registered<M>);
        return _entries[index_of<M>()].pending;
    }

private:
    struct entry {
        bool pending = false;
        std::uint8_t length = 0;
        std::array<std::uint8_t, 4> codes{};
        std::uint64_t stamp = 0;  // request order; 0 while idle
    };

    template <class M>
    static constexpr std::size_t index_of() {
        constexpr bool matches[] = {std::is_same_v<M, Messages>...};
        for (std::size_t i = 0; i < k_size; ++i)
            if (matches[i]) return i;
        return k_size;
    }

    template <class M>
    static constexpr entry make_entry() {
        entry e;
        e.length = static_cast<std::uint8_t>(M::k_codes.size());
        for (std::size_t i = 0; i < M::k_codes.size(); ++i) e.codes[i] = M::k_codes[i];
        return e;
    }

    std::array<entry, k_size> _entries{make_entry<Messages>()...};
    std::uint64_t _last_stamp = 0;
};

}  // namespace korva::protocol
