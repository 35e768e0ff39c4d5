#include "hid/io/key_state.hpp"

#include <cstring>

#include <xkbcommon/xkbcommon-keysyms.h>

#include "hid/dsl/key_names.hpp"

namespace device_manager::hid::io {

void KeyCell::store(const KeyMap& keys) noexcept {
    const auto s = _sequence.load(std::memory_order_relaxed);
    _sequence.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t w = 0; w < 4; ++w) {
        std::uint64_t word;
        std::memcpy(&word, keys.data() + w * 8, 8);
        _words[w].store(word, std::memory_order_relaxed);
    }
    _sequence.store(s + 2, std::memory_order_release);
}

KeyMap KeyCell::load() const noexcept {
    KeyMap out{};
    for (;;) {
        const auto before = _sequence.load(std::memory_order_acquire);
        if (before & 1) continue;
        std::uint64_t words[4];
        for (std::size_t w = 0; w < 4; ++w) words[w] = _words[w].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (_sequence.load(std::memory_order_relaxed) != before) continue;
        std::memcpy(out.data(), words, sizeof words);
        return out;
    }
}

bool KeyCell::any(const KeycodeSet& codes) const noexcept {
    const auto keys = load();
    for (std::size_t k = 0; k < 256; ++k)
        if (codes[k] && (keys[k / 8] & (1u << (k % 8)))) return true;
    return false;
}

KeyState::KeyState(const char* display, std::chrono::milliseconds period) {
    auto opened = framework::InputSynth::open(display);
    if (!opened) return;
    _reader = std::move(*opened);
    _thread = std::thread([this, period] { run(period); });
}

KeyState::~KeyState() {
    {
        std::lock_guard lock(_stop_mutex);
        _stop = true;
    }
    _stop_cv.notify_all();
    if (_thread.joinable()) _thread.join();
}

void KeyState::run(std::chrono::milliseconds period) {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        std::optional<KeyMap> keys;
        {
            std::lock_guard lock(_reader_mutex);
            keys = _reader->key_map();
        }
        // A lost server holds nothing.
        _cell.store(keys.value_or(KeyMap{}));
        _reads.fetch_add(1, std::memory_order_acq_rel);
        next += period;
        std::unique_lock lock(_stop_mutex);
        if (_stop_cv.wait_until(lock, next, [&] { return _stop; })) return;
    }
}

KeycodeSet KeyState::resolve(std::string_view name) {
    KeycodeSet codes;
    if (!_reader) return codes;
    const auto parsed = dsl::parse_key_name(name);
    const auto* key = std::get_if<dsl::DslKey>(&parsed);
    if (!key || key->kind != dsl::DslKey::Kind::Key) return codes;
    using N = KeyCode::Name;
    std::vector<std::uint32_t> keysyms;
    switch (key->key.name) {
    case N::Shift: keysyms = {XKB_KEY_Shift_L, XKB_KEY_Shift_R}; break;
    case N::Control: keysyms = {XKB_KEY_Control_L, XKB_KEY_Control_R}; break;
    case N::Alt: keysyms = {XKB_KEY_Alt_L, XKB_KEY_Alt_R}; break;
    case N::Meta: keysyms = {XKB_KEY_Super_L, XKB_KEY_Super_R}; break;
    default: keysyms = {framework::keysym_of(key->key)}; break;
    }
    std::lock_guard lock(_reader_mutex);
    for (const auto sym : keysyms)
        for (const auto kc : _reader->keycodes_of(sym)) codes.set(kc);
    return codes;
}

}  // namespace device_manager::hid::io
