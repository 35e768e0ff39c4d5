#pragma once

// The virtual Xbox 360 pad the gamepad demo drives. This platform has no
// virtual game-controller bus, so its pad cannot be created; the runner takes
// a factory, and tests hand in a pad of their own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "demos/gamepad_map.hpp"
#include "framework/expected.hpp"

namespace device_manager::demos::virtual_pad {

// The pad's two motor strengths, written by the pad, read by the runner.
struct RumbleShared {
    std::atomic<std::uint8_t> large{0};
    std::atomic<std::uint8_t> small{0};
};

// One plugged-in pad, owned by the pad thread; destroying it unplugs it.
class VirtualPad {
public:
    virtual ~VirtualPad() = default;
    virtual void present(const gamepad_map::XboxState& state) = 0;
};

using PadFactory = std::function<Expected<std::unique_ptr<VirtualPad>>(std::shared_ptr<RumbleShared> rumble)>;

inline constexpr std::string_view unavailable_text =
    "Xbox controller emulation is only supported on Windows (requires the ViGEmBus driver).";

// This platform's: creation always fails with `unavailable_text`.
PadFactory platform_factory();

}  // namespace device_manager::demos::virtual_pad
