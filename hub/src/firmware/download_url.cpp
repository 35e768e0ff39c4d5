#include "firmware/download.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace device_manager::firmware::download {

namespace asio = boost::asio;

std::string firmware_url(std::string_view location) {
    if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
    return "https://" + std::string(location);
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    return !ec && address.is_loopback();
}

namespace {

using UrlResult = Expected<Url>;

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

Expected<Url> parse_url(std::string_view url) {
    if (url.size() > max_location_bytes) return UrlResult::failure("firmware URL longer than 4096 bytes");
    if (!std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
        return UrlResult::failure("firmware URL holds a blank or a character outside printable ASCII");
    Url out;
    if (url.starts_with("https://")) {
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        out.tls = false;
        out.port = 80;
        url.remove_prefix(7);
    } else {
        return UrlResult::failure("firmware URL is neither http nor https");
    }
    const auto end = url.find_first_of("/?#");
    auto authority = url.substr(0, end);
    auto rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (authority.find('@') != std::string_view::npos)
        return UrlResult::failure("firmware URL must not carry user information");
    std::string_view port_text;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return UrlResult::failure("firmware URL has an unclosed IPv6 address");
        out.host = std::string(authority.substr(1, close - 1));
        boost::system::error_code ec;
        asio::ip::make_address_v6(out.host, ec);
        if (ec) return UrlResult::failure("firmware URL has an invalid IPv6 address");
        const auto after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return UrlResult::failure("firmware URL has an invalid host");
        if (!after.empty()) port_text = after.substr(1);
        if (!after.empty() && port_text.empty()) return UrlResult::failure("firmware URL has an empty port");
    } else {
        const auto colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return UrlResult::failure("firmware URL has an empty port");
        }
        if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), host_char))
            return UrlResult::failure("firmware URL has an invalid host");
    }
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (r.ec != std::errc() || r.ptr != port_text.data() + port_text.size() || value == 0 || value > 65535)
            return UrlResult::failure("firmware URL has an invalid port");
        out.port = static_cast<std::uint16_t>(value);
    }
    if (!rest.empty()) out.target = rest.starts_with('/') ? std::string(rest) : std::string("/").append(rest);
    if (!out.tls && !is_loopback_host(out.host)) return UrlResult::failure(std::string(plain_http_refused));
    return out;
}

}  // namespace device_manager::firmware::download
