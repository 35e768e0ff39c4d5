// Any text as a firmware location: a URL the client may send, or a refusal;
// plain http is accepted only towards a loopback host.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "firmware/download.hpp"

namespace dl = device_manager::firmware::download;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string location(reinterpret_cast<const char*>(data), size);
    const auto url = dl::firmware_url(location);
    if (!url.starts_with("http://") && !url.starts_with("https://")) std::abort();
    const auto parsed = dl::parse_url(url);
    if (!parsed) return 0;
    if (!parsed->tls && !dl::is_loopback_host(parsed->host)) std::abort();
    if (parsed->host.empty() || parsed->port == 0 || !parsed->target.starts_with('/')) std::abort();
    for (const char c : parsed->target)
        if (c <= 0x20 || c >= 0x7f || c == '#') std::abort();
    if (url.size() > dl::max_location_bytes) std::abort();
    return 0;
}
