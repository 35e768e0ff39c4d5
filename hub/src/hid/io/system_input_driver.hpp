#pragma once

// The desktop's own driver: the X test extension for everything, and the
// virtual wheel for scrolling when one could be created.

#include <memory>

#include "framework/input_synth.hpp"
#include "hid/io/output_driver.hpp"
#include "hid/io/uinput_scroll.hpp"

namespace device_manager::hid::io {

class SystemInputDriver final : public OutputDriver {
public:
    SystemInputDriver(std::unique_ptr<framework::InputSynth> synthesizer, std::unique_ptr<UinputScroll> uinput_scroll);

    void move_mouse(std::int32_t x, std::int32_t y, CoordinateMode mode) override;
    void button(MouseButton button, InputDirection direction) override;
    void key(KeyCode key, InputDirection direction) override;
    void scroll(std::int32_t amount, ScrollAxis axis) override;
    std::optional<Position> location() override;
    std::string debug() const override;

private:
    std::unique_ptr<framework::InputSynth> _synthesizer;
    std::unique_ptr<UinputScroll> _uinput_scroll;
};

}  // namespace device_manager::hid::io
