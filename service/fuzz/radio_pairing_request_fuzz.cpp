// links: service
// Reads a pairing request body strictly and checks it against fixed
// candidates. Checks: no crash, and a plan only ever names listed ports.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "core/json/reader.hpp"
#include "service/radio_pairing/radio_pairing_types.hpp"

namespace rpj = korva::service::radio_pairing;
namespace json = korva::core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const korva::service::radio_pairing_ports candidates{
        {"/dev/ttyACM0", "/dev/ttyACM2"}, {"/dev/ttyACM1"}};
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    rpj::post_body body;
    json::reader reader(text, json::strict);
    reader.read(body);
    if (!reader.ok()) return 0;
    const auto checked = rpj::check_request(body, candidates);
    if (const auto* plan = std::get_if<rpj::request_plan>(&checked)) {
        const auto listed = [](const auto& list, const std::string& p) {
            return std::find(list.begin(), list.end(), p) != list.end();
        };
        if (!listed(candidates.transceivers, plan->transceiver_port)) std::abort();
        const bool wireless = plan->options.method == rpj::pairing_method::wireless;
        if (wireless ? !plan->handle_port.empty() : !listed(candidates.handles, plan->handle_port))
            std::abort();
        if (plan->options.channel && *plan->options.channel > 83) std::abort();
    } else if (std::get<rpj::rejection>(checked).text.empty()) {
        std::abort();
    }
    return 0;
}
