// Any event name and properties give a compact record with ascending keys at
// every level, valid UTF-8, and the common properties over the caller's.
#include <cstdlib>
#include <memory>
#include <string>

#include "telemetry/collector.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace tm = device_manager::telemetry;
    using Json = device_manager::ordered_json;
    static const auto collector = std::make_shared<tm::collector::Collector>(nullptr, "install-\xff");
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = std::min<std::size_t>(data[0], bytes.size());
    const std::string name = bytes.substr(0, cut);
    auto props = Json::parse(bytes.substr(cut), nullptr, false);
    const bool read = !props.is_discarded();  // its keys are then valid UTF-8
    if (!read) props = Json{{bytes.substr(cut), name}};
    if (!props.is_object()) return 0;

    const auto text = tm::payload_text(collector->build_record(name, props));
    const auto parsed = Json::parse(text);  // throws on invalid UTF-8
    if (parsed.dump() != text) std::abort();  // compact, keys ascending everywhere
    if (parsed.size() != 4) std::abort();
    const auto& p = parsed["properties"];
    if (p["os"] != "linux" || p["arch"] != std::string(tm::build_arch()) || p["channel"] != "stable" ||
        p["app_version"] != "1.7.0" || p["schema_version"] != 2 || p["event_id"].get<std::string>().size() != 36)
        std::abort();
    if (read)
        for (const auto& item : props.items())
            if (!p.contains(item.key())) std::abort();
    return 0;
}
