// links: service
// Feeds arbitrary text to the JSON reader through every kind of target, and
// checks that what it accepts is written back as text it reads the same way.
// nlohmann::json stands as an independent judge of free values: what we
// accept (up to the end of the first value) it must accept, and what we write
// it must accept too; text with ill-formed UTF-8 in must come out well formed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "core/json/glm.hpp"
#include "core/json/json.hpp"
#include "devices/safety_config.hpp"
#include "valid_utf8.hpp"

namespace json = korva::core::json;
using korva::fuzz::valid_utf8;

namespace {

enum class mode : std::int32_t { idle, position, angular };
BOOST_DESCRIBE_ENUM(mode, idle, position, angular)

struct group {
    std::optional<bool> enabled;
    std::optional<mode> m;
    std::optional<float> gain;
};
BOOST_DESCRIBE_STRUCT(group, (), (enabled, m, gain))

struct target {
    std::optional<group> g;
    std::vector<group> groups;
    std::vector<int> ints;
    std::array<std::uint8_t, 20> bytes{};
    std::optional<glm::vec3> v;
    glm::quat q{1, 0, 0, 0};
    std::string s;
    std::set<std::string> tags;
    std::map<std::string, std::int64_t> counts;
    double d = 0;
    std::uint32_t u = 0;
    std::int8_t i = 0;
    bool b = false;
    json::value any;
};
BOOST_DESCRIBE_STRUCT(target, (), (g, groups, ints, bytes, v, q, s, tags, counts, d, u, i, b, any))

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Our free value against nlohmann's judgement.
void check_against_nlohmann(std::string_view text) {
    json::reader r(text);
    json::value v;
    r.read(v);
    if (!r.ok()) return;
    const auto first = text.substr(0, r.position());
    const bool well_formed = valid_utf8(first);
    if (well_formed) check(nlohmann::json::accept(first));
    for (const bool pretty : {false, true}) {
        std::string out;
        check((pretty ? json::write_pretty(v, out) : json::write(v, out)).ok());
        check(nlohmann::json::accept(out));
        json::value back;
        check(json::read(out, back).ok());
        // Ill-formed sequences came back as U+FFFD, so only well-formed input
        // reads back the same.
        if (well_formed) check(back == v);
    }
}

template <class T>
std::string text_of(const T& value, bool pretty) {
    std::string out;
    check((pretty ? json::write_pretty(value, out) : json::write(value, out)).ok());
    return out;
}

// Whatever was read, its text must read back (strictly: it has no unknown
// keys) and write the same text again. Strings read from ill-formed UTF-8 are
// written with U+FFFD, so two keys or set members that differed only there
// become one: such a value is stable from its first text on.
template <class T>
void check_stable(const T& value, bool well_formed) {
    for (const bool pretty : {false, true}) {
        auto text = text_of(value, pretty);
        T back{};
        check(json::read(text, back, json::strict).ok());
        if (!well_formed) {
            text = text_of(back, pretty);
            back = T{};
            check(json::read(text, back, json::strict).ok());
        }
        check(text_of(back, pretty) == text);
    }
}

template <class T>
void read_all_ways(std::string_view text) {
    const bool well_formed = valid_utf8(text);
    for (const auto& options : {json::lenient, json::strict}) {
        T value{};
        const auto e = json::read(text, value, options);
        check(e.offset <= text.size());
        check(e.ok() || !text.empty() || e.code == json::error_code::no_read_input);
        check_stable(value, well_formed);
    }
}

// The arm's safety record as a request body fills it: read over the
// defaults, validated, laid out for the wire of each arm type.
void read_safety_config(std::string_view text) {
    namespace d = korva::devices;
    auto config = d::default_safety_config();
    (void)json::read(text, config);
    const auto message = d::validate_safety_config(config);
    const bool presets_valid =
        d::is_valid_safety_preset(config.risk_total_preset) &&
        d::is_valid_safety_preset(config.high_velocity_preset) &&
        d::is_valid_safety_preset(config.held_slip_preset) &&
        d::is_valid_safety_preset(config.held_static_velocity_preset);
    check(message.empty() == (config.schema_version == 1 && presets_valid));
    for (const auto type : {d::device_type::torvik3, d::device_type::torvik3x, d::device_type::pellan}) {
        const auto p = d::build_safety_config_wire_payload(config, type);
        check(p.feature_flags <= 0x0F);
        const float thresholds[] = {p.risk_total_threshold, p.high_velocity_threshold,
                                    p.held_slip_threshold, p.held_static_velocity_threshold};
        for (const float t : thresholds) check(t > 0.f && t < 3.f);
    }
    check_stable(config, valid_utf8(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the input's bytes on the heap, with no terminator after them, so
    // a read past the end is a sanitizer report.
    const auto copy = std::make_unique<char[]>(size);
    if (size != 0) std::memcpy(copy.get(), data, size);
    const std::string_view text(copy.get(), size);

    check_against_nlohmann(text);
    read_all_ways<json::value>(text);
    read_all_ways<target>(text);
    read_all_ways<std::vector<std::string>>(text);
    read_safety_config(text);

    std::map<std::string, json::raw_json> raw;
    if (json::read(text, raw).ok()) {
        // Each captured text is a delimited value of the input.
        for (const auto& [key, value] : raw) check(text.find(value.str) != std::string_view::npos);
    }
    return 0;
}
