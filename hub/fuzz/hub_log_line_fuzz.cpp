// A session number read from a service log line is exactly the digits between the marker and "]".
#include <cstdlib>
#include <string>

#include "service/service_embedded.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace se = device_manager::service::service_embedded;
    const std::string text = se::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto t = se::parse_session_transition(text);
    if (!t) return 0;
    const auto at = text.find("[session #") + 10;
    std::string digits = text.substr(at, text.find(']', at) - at);
    const auto b = digits.find_first_not_of(" \t\n\r\f\v");
    digits = digits.substr(b, digits.find_last_not_of(" \t\n\r\f\v") - b + 1);
    if (digits[0] == '+') digits.erase(0, 1);
    if (std::to_string(t->session) != digits.substr(digits.find_first_not_of('0') == std::string::npos
                                                        ? digits.size() - 1
                                                        : digits.find_first_not_of('0')))
        std::abort();
    if (t->to.find(' ') != std::string::npos) std::abort();
    return 0;
}
