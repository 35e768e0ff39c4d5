// Any text in "settings.json": the early read answers what the consent table
// gives for that text, and the outcomes agree with each other.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "service/json_text.hpp"
#include "util/store/consent.hpp"

namespace {

namespace st = device_manager::util::store;
using Json = device_manager::ordered_json;
constexpr const char* identifier = "co.korva.device-manager";

// A data directory of this process, set up once.
const std::filesystem::path& settings_file() {
    static const std::filesystem::path file = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "korva-consent-fuzz-XXXXXX").string();
        if (!::mkdtemp(dir.data())) std::abort();
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
        std::filesystem::create_directories(std::filesystem::path(dir) / identifier);
        return std::filesystem::path(dir) / identifier / "settings.json";
    }();
    return file;
}

bool is_true(const Json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && *it == Json(true);
}

// The table, read straight from its rows.
bool table(const Json& v) {
    if (!v.is_object()) return false;
    const auto it = v.find("privacyConsentVersion");
    if (it == v.end() || !(it->is_number_integer() || it->is_number_unsigned())) return false;
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0) return false;
    const auto version = it->get<std::uint64_t>();
    if (version >= 2) return is_true(v, "crashReports");
    if (version == 1) return is_true(v, "crashReports") && is_true(v, "telemetry");
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(settings_file(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    const auto parsed = device_manager::json::parse_value(text);
    const bool expected = parsed && table(*parsed);
    if (st::crash_reporting_consented_early(identifier) != expected) std::abort();
    if (st::crash_reports_consented_text(text) != expected) std::abort();
    if (parsed) {
        const auto outcome = st::decide_privacy_consent(*parsed);
        if (st::crash_reports_consented(*parsed) != expected) std::abort();
        if (outcome == st::PrivacyConsent::CarryForward && !expected) std::abort();
        if ((outcome == st::PrivacyConsent::Reask || outcome == st::PrivacyConsent::Reset) && expected) std::abort();
    }
    return 0;
}
