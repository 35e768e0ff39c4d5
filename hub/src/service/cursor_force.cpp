#include "service/cursor_force.hpp"

#include <charconv>
#include <cmath>

#include "util/strings.hpp"

namespace device_manager::service::commands {

namespace {

void append_fixed(std::string& out, double v) {
    if (!std::isfinite(v)) v = 0;
    // The longest fixed form of a double: 309 digits, sign, point and six decimals.
    char digits[330];
    const auto r = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, 6);
    out.append(digits, r.ptr);
}

void append_string_body(std::string& out, std::string_view s) {
    constexpr char hex[] = "0123456789abcdef";
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + plain, i - plain);
        plain = i + 1;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(escaped, sizeof escaped);
        }
    }
    out.append(s.data() + plain, s.size() - plain);
}

}  // namespace

WireFormat WireFormat::for_version(std::string_view service_version) noexcept {
    const auto t = util::strings::release_triple(service_version);
    if (t && ((*t)[0] < 3 || ((*t)[0] == 3 && (*t)[1] < 5))) return values();
    return vector();
}

void WireFormat::write_cursor_force(std::string& out, std::string_view device_id, double x, double y, double z) const {
    out.append(R"({"torvik3":[{"device_id":")");
    append_string_body(out, device_id);
    out.append(R"(","commands":{"set_cursor_force":{")");
    out.append(_key);
    out.append(R"(":{"x":)");
    append_fixed(out, x);
    out.append(R"(,"y":)");
    append_fixed(out, y);
    out.append(R"(,"z":)");
    append_fixed(out, z);
    out.append("}}}}]}");
}

}  // namespace device_manager::service::commands
