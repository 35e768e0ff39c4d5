// Any bytes of a browser-bridge read, with the engine active or not: the reply
// is one of the fixed forms (a 200's Content-Length true to its body), a
// stored element stays within its ranges, and version parsing never fails.
#include <cstdlib>
#include <string>

#include "hid/api/bridge_request.hpp"

namespace {

namespace b = device_manager::hid::api::browser_url_receiver;

bool known_reply(const std::string& r) {
    if (r == b::reply_no_content || r == b::reply_forbidden) return true;
    const auto blank = r.find("\r\n\r\n");
    if (blank == std::string::npos) return false;
    const auto body = r.substr(blank + 4);
    return (body == b::body_inactive || body == b::outdated_body()) && r == b::reply_ok(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.size() > b::request_buffer_bytes) return 0;
    for (const bool active : {true, false}) {
        const auto out = b::judge_request(bytes, active);
        if (!known_reply(out.reply)) std::abort();
        if (out.haptic == b::RequestOutcome::Haptic::Set &&
            !(out.element.intensity >= 0.0f && out.element.intensity <= 1.0f && out.element.duration_ms >= 20.0f &&
              out.element.duration_ms <= 500.0f))
            std::abort();
        if (out.url && out.reply == b::reply_forbidden) std::abort();
    }
    (void)b::VersionIsOk::parse(bytes);
    (void)b::version_is_ok(bytes, b::min_extension_version);
    return 0;
}
