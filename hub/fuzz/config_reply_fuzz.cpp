// Any status and body give a value or an error text, never a crash; texts
// are UTF-8, and a 2xx {"ok":true,"data":X} gives X.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "service/config_replies.hpp"
#include "service/json_text.hpp"

namespace {

namespace cr = device_manager::service::config_replies;

void check_utf8(const std::string& text) {
    if (device_manager::json::valid_utf8(text) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 2) return 0;
    const auto status = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

    const auto envelope = cr::parse_config_envelope(status, body);
    if (!envelope) check_utf8(envelope.error());
    if (const auto safety = cr::parse_safety_config_response(status, body); !safety) check_utf8(safety.error());
    if (const auto latch = cr::parse_motor_driver_status_response(status, body); !latch) check_utf8(latch.error());
    const auto release = cr::parse_motor_driver_release_response(status, body);
    if (const auto* e = std::get_if<cr::MotorDriverReleaseError>(&release)) check_utf8(cr::to_text(*e));
    else check_utf8(cr::to_text(std::get<cr::MotorDriverReleaseData>(release)));

    // The same body as the data of a successful envelope comes back whole.
    if (const auto value = device_manager::json::parse_value(body)) {
        const std::string wrapped = "{\"ok\":true,\"data\":" + std::string(body) + "}";
        const auto unwrapped = cr::parse_config_envelope(200, wrapped);
        // Only the nesting limit may refuse the wrapped text.
        if (device_manager::json::parse_value(wrapped) && (!unwrapped || *unwrapped != *value)) std::abort();
    }
    return 0;
}
