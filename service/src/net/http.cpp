#include "net/http.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "core/json/writer.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"

namespace korva::net {

std::string_view http_request::header(std::string_view name) const noexcept {
    for (const auto& h : headers)
        if (equals_ignoring_case(h.name, name)) return h.value;
    return {};
}

bool http_request::has_header(std::string_view name) const noexcept {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const header_field& h) { return equals_ignoring_case(h.name, name); });
}

std::string_view http_request::param(std::string_view name) const noexcept {
    for (const auto& [n, v] : params)
        if (n == name) return v;
    return {};
}

bool http_request::has_param(std::string_view name) const noexcept {
    return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

bool http_context::end() {
    if (_ended.exchange(true, std::memory_order_acq_rel)) return false;
    return _sink && _sink->deliver(shared_from_this());
}

std::string error_body(std::string_view text) {
    std::string out;
    core::json::writer w(out);
    {
        auto o = w.object();
        o.member_verbatim("ok", false);
        o.member_verbatim("error", text);
    }
    return out;
}

std::string_view reason_phrase(int status) noexcept {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 426: return "Upgrade Required";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Unknown";
    }
}

std::uint32_t next_channel_id() noexcept {
    static std::atomic<std::uint32_t> counter{0};
    for (;;) {
        const std::uint32_t id = counter.fetch_add(1, std::memory_order_relaxed) + 1;
        if (id != 0) return id;
    }
}

}  // namespace korva::net
