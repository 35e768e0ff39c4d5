#include "hid/io/system_input_driver.hpp"

namespace device_manager::hid::io {

SystemInputDriver::SystemInputDriver(std::unique_ptr<framework::InputSynth> synthesizer,
                                     std::unique_ptr<UinputScroll> uinput_scroll)
    : _synthesizer(std::move(synthesizer)), _uinput_scroll(std::move(uinput_scroll)) {}

// A failed injection is lost, as on a desktop that went away.
void SystemInputDriver::move_mouse(std::int32_t x, std::int32_t y, CoordinateMode mode) {
    if (mode == CoordinateMode::Absolute) _synthesizer->move_absolute(x, y);
    else _synthesizer->move_relative(x, y);
}

void SystemInputDriver::button(MouseButton b, InputDirection d) { _synthesizer->button(b, d); }
void SystemInputDriver::key(KeyCode k, InputDirection d) { _synthesizer->key(k, d); }

void SystemInputDriver::scroll(std::int32_t amount, ScrollAxis axis) {
    if (_uinput_scroll) _uinput_scroll->scroll(amount, axis);
    else _synthesizer->scroll_clicks(amount, axis);
}

std::optional<Position> SystemInputDriver::location() { return _synthesizer->pointer(); }

std::string SystemInputDriver::debug() const {
    return std::string("SystemInputDriver { synthesizer: InputSynth, uinput_scroll: ") +
           (_uinput_scroll ? _uinput_scroll->debug() : "None") + " }";
}

}  // namespace device_manager::hid::io
