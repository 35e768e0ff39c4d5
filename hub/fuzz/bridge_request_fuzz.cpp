// Any bytes of a browser-bridge read, with the engine active or not: the reply
// is one of the fixed forms (a 200's Content-Length true to its body), a
// stored element stays within its ranges, and version parsing never fails.
#include <cstdlib>
#include <string>

#include "hid/api/bridge_request.hpp"

namespace {

namespace bridge = device_manager::hid::api::browser_url_receiver;

bool known_reply(const std::string& r) {
    if (r == bridge::reply_no_content || r == bridge::reply_forbidden) return true;
    const auto blank = r.find("\r\n\r\n");
    if (blank == std::string::npos) return false;
    const auto body = r.substr(blank + 4);
    return (body == bridge::body_inactive || body == bridge::outdated_body()) && r == bridge::reply_ok(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.size() > bridge::request_buffer_bytes) return 0;
    for (const bool active : {true, false}) {
        const auto out = bridge::judge_request(bytes, active);
        if (!known_reply(out.reply)) std::abort();
        if (out.haptic == bridge::RequestOutcome::Haptic::Set &&
            !(out.element.intensity >= 0.0f && out.element.intensity <= 1.0f && out.element.duration_ms >= 20.0f &&
              out.element.duration_ms <= 500.0f))
            std::abort();
        if (out.url && out.reply == bridge::reply_forbidden) std::abort();
    }
    (void)bridge::VersionIsOk::parse(bytes);
    (void)bridge::version_is_ok(bytes, bridge::min_extension_version);
    return 0;
}
