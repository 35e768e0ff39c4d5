#include "firmware/flash_error.hpp"

#include <array>

#include "firmware/teensy_wrapper.h"

namespace device_manager::firmware::flash_error {

namespace e = errors;

const char* wire_name(FlashStage stage) noexcept {
    switch (stage) {
        case FlashStage::Download: return "download";
        case FlashStage::Verify: return "verify";
        case FlashStage::StopService: return "stop_service";
        case FlashStage::Bootloader: return "bootloader";
        case FlashStage::Flash: return "flash";
        case FlashStage::Reboot: return "reboot";
    }
    return "unknown";
}

const char* wire_name(Recovery recovery) noexcept {
    switch (recovery) {
        case Recovery::NotNeeded: return "not_needed";
        case Recovery::BootedPreviousFirmware: return "booted_previous_firmware";
        case Recovery::BootFailed: return "boot_failed";
        case Recovery::RetryRequired: return "retry_required";
    }
    return "unknown";
}

namespace {

struct Names {
    const char* variant;
    const char* code;
    const char* cls;
};
// In the variant's order.
constexpr std::array<Names, std::variant_size_v<FirmwareError>> names{{
    {"Cancelled", "cancelled", "cancelled"},
    {"Download", "download", "download"},
    {"Extract", "extract", "artifact"},
    {"HexMissing", "hex_missing", "artifact"},
    {"HexOpen", "hex_open", "hex_file"},
    {"HexParse", "hex_parse", "hex_file"},
    {"ComPort", "com_port", "connection"},
    {"BootloaderTimeout", "bootloader_timeout", "bootloader"},
    {"Write", "write", "flash"},
    {"Loader", "loader", "flash"},
    {"ServiceControl", "service_control", "connection"},
}};

// Each variant's fields as (name, value) pairs, for both renderings.
template <class F>
void fields(const FirmwareError& error, F&& field) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, e::Download>) {
                field("url", v.url);
                field("status", v.status);
                field("detail", v.detail);
            } else if constexpr (std::is_same_v<T, e::HexOpen> || std::is_same_v<T, e::HexParse>) {
                field("path", v.path);
                field("detail", v.detail);
            } else if constexpr (std::is_same_v<T, e::ComPort>) {
                field("port", v.port);
                field("detail", v.detail);
            } else if constexpr (std::is_same_v<T, e::BootloaderTimeout>) {
                field("waited_ms", v.waited_ms);
            } else if constexpr (std::is_same_v<T, e::Write>) {
                field("blocks_written", v.blocks_written);
                field("detail", v.detail);
            } else if constexpr (std::is_same_v<T, e::Loader>) {
                field("exit_code", v.exit_code);
                field("detail", v.detail);
            } else if constexpr (std::is_same_v<T, e::Extract> || std::is_same_v<T, e::ServiceControl>) {
                field("detail", v.detail);
            }
        },
        error);
}

void quoted(std::string_view s, std::string& out) {
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    static constexpr char digits[] = "0123456789abcdef";
                    out += "\\u{";
                    if (u >= 0x10) out += digits[u >> 4];
                    out += digits[u & 15];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

const char* code(const FirmwareError& error) noexcept { return names[error.index()].code; }

const char* failure_class(const FirmwareError& error) noexcept { return names[error.index()].cls; }

device_manager::ordered_json to_json(const FirmwareError& error) {
    device_manager::ordered_json j = {{"code", code(error)}};
    fields(error, [&j](const char* name, const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>)
            j[name] = value ? device_manager::ordered_json(*value) : device_manager::ordered_json(nullptr);
        else
            j[name] = value;
    });
    return j;
}

std::string diagnostic(const FirmwareError& error) {
    std::string out = names[error.index()].variant;
    bool first = true;
    fields(error, [&](const char* name, const auto& value) {
        out += first ? " { " : ", ";
        first = false;
        out += name;
        out += ": ";
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>)
            quoted(value, out);
        else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>)
            out += value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
        else
            out += std::to_string(value);
    });
    if (!first) out += " }";
    return out;
}

device_manager::ordered_json to_json(const FirmwareFailure& failure) {
    return {{"stage", wire_name(failure.stage)}, {"error", to_json(failure.error)}, {"recovery", wire_name(failure.recovery)}};
}

const char* firmware_error_class(std::string_view text) noexcept {
    struct Rule {
        std::string_view needle;
        const char* cls;
    };
    static constexpr std::array<Rule, 12> rules{{
        {"cancel", "cancelled"},
        {"download", "download"},
        {"http", "download"},
        {"request", "download"},
        {"firmware file", "artifact"},
        {"extract", "artifact"},
        {"zip", "artifact"},
        {"dfu", "flash"},
        {"mcuboot", "flash"},
        {"flash", "flash"},
        {"port", "connection"},
        {"serial", "connection"},
    }};
    // Only ASCII capitals are lowered: every other byte stays as it is.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const Rule& rule : rules) {
        if (rule.needle.size() > text.size()) continue;
        for (std::size_t at = 0; at + rule.needle.size() <= text.size(); ++at) {
            std::size_t k = 0;
            while (k < rule.needle.size() && lower(text[at + k]) == rule.needle[k]) ++k;
            if (k == rule.needle.size()) return rule.cls;
        }
    }
    return "unknown";
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = byte(i);
        std::size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // The longest valid start of a sequence is one replacement, as
        // lossy UTF-8 decoders agree.
        std::size_t k = 1;
        if (n > 0) {
            while (k <= n && i + k < s.size()) {
                const unsigned char b = byte(i + k);
                const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
                if (!ok) break;
                ++k;
            }
        }
        if (n > 0 && k == n + 1) {
            out.append(s.substr(i, k));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += k;
    }
    return out;
}

std::string loader_error_detail() { return utf8_lossy(teensy_last_error()); }

}  // namespace device_manager::firmware::flash_error
