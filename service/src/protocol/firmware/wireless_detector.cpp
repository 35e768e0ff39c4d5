#include "protocol/firmware/wireless_detector.hpp"

#include "core/setting_binding.hpp"

namespace korva::protocol {

namespace {

const bool s_registered = [] {
    using core::settings;
    constexpr std::string_view key = "devices/detection/wireless_max_buffer_overflows";
    core::bind_setting(key, s_max_consecutive_overflows);
    settings::set_constraint(key, std::make_shared<const core::property_range>(1, 100, 0));
    settings::set_flags(key, core::setting_flag::advanced);
    settings::set_description(key,
                              "Consecutive SLIP buffer overflows before passive WSG scan "
                              "gives up on a port (1-100)");
    return true;
}();

}  // namespace

}  // namespace korva::protocol
