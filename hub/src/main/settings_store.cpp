#include "main/settings_store.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "framework/log.hpp"
#include "framework/store.hpp"

#ifndef KORVA_UNLOCK_DIGEST
#define KORVA_UNLOCK_DIGEST ""
#endif

namespace device_manager::util::store {

namespace {

using framework::LogLevel;
using Json = device_manager::ordered_json;

constexpr const char* target = "device_manager::util::store";
constexpr const char* settings_file = "settings.json";

void log(LogLevel level, const std::string& message) { framework::log_write(level, target, message); }

struct Rename {
    const char* from;
    const char* to;
};
constexpr std::array<Rename, 7> renames{{
    {"experiments", "experimentalUiVisible"},
    {"advanced", "advancedUiVisible"},
    {"developer", "developerUiVisible"},
    {"secrets", "secretUiVisible"},
    {"experimentalGate", "experimentalSettingsVisible"},
    {"previewSettings", "previewSettingsVisible"},
    {"advancedSettings", "advancedSettingsVisible"},
}};

constexpr std::array<const char*, 3> queue_files{"telemetry.sqlite3", "telemetry.sqlite3-wal", "telemetry.sqlite3-shm"};

void remove_queue_files(framework::AppHandle& app) {
    const auto dir = app.app_data_dir();
    if (!dir) return;
    for (const char* name : queue_files) {
        const auto path = *dir / name;
        std::error_code ec;
        if (std::filesystem::remove(path, ec)) {
            log(LogLevel::Info, "[telemetry] removed unconsented queue file " + path.string());
        } else if (ec && ec != std::errc::no_such_file_or_directory) {
            log(LogLevel::Warn, "[telemetry] cannot remove " + path.string() + ": " + ec.message());
        }
    }
}

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::optional<std::array<unsigned char, 32>> from_hex(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    std::array<unsigned char, 32> out{};
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = hex[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) return std::nullopt;
        out[i / 2] = static_cast<unsigned char>(out[i / 2] << 4 | v);
    }
    return out;
}

}  // namespace

bool migrate_renamed_keys(framework::Store& s) {
    bool found = false;
    for (const auto& [from, to] : renames) {
        auto old = s.get(from);
        if (!old) continue;
        found = true;
        if (!s.has(to)) s.set(to, std::move(*old));
        s.erase(from);
    }
    return found;
}

void migrate_renamed_settings(framework::AppHandle& app) {
    auto store = app.stores().load(settings_file);
    if (!store) return log(LogLevel::Warn, "settings key migration skipped: " + store.error());
    if (!migrate_renamed_keys(**store)) return;
    if (auto r = (*store)->save(); !r) log(LogLevel::Warn, "settings key migration save failed: " + r.error());
}

PrivacyConsent apply_privacy_consent(framework::Store& s) {
    const auto outcome = decide_privacy_consent(s.entries());
    switch (outcome) {
    case PrivacyConsent::Current: break;
    case PrivacyConsent::CarryForward: s.set("privacyConsentVersion", current_consent_version); break;
    case PrivacyConsent::Reask:
        s.set("crashReports", false);
        s.set("telemetry", false);
        break;
    case PrivacyConsent::Reset:
        s.set("crashReports", false);
        s.set("telemetry", false);
        s.erase("telemetryInstallId");
        break;
    }
    return outcome;
}

void reset_unconsented_privacy_settings(framework::AppHandle& app) {
    auto store = app.stores().load(settings_file);
    if (!store) return log(LogLevel::Warn, "privacy consent reset skipped: " + store.error());
    const auto outcome = apply_privacy_consent(**store);
    if (outcome == PrivacyConsent::Current) return;
    log(LogLevel::Info, "privacy consent: " + std::string(privacy_consent_name(outcome)));
    if (auto r = (*store)->save(); !r) log(LogLevel::Warn, "privacy consent reset save failed: " + r.error());
    if (outcome == PrivacyConsent::Reset) remove_queue_files(app);
}

Expected<std::monostate> unlock_secrets(std::string_view key, std::string_view digest_hex) {
    using R = Expected<std::monostate>;
    const auto want = from_hex(digest_hex);
    if (!want) return R::failure("nope");
    const auto text = trimmed(key);
    std::array<unsigned char, 32> got{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), got.data(), &size, EVP_sha256(), nullptr) != 1 || size != got.size())
        return R::failure("nope");
    if (CRYPTO_memcmp(got.data(), want->data(), got.size()) != 0) return R::failure("nope");
    return std::monostate{};
}

Expected<std::monostate> unlock_secrets(std::string_view key) { return unlock_secrets(key, KORVA_UNLOCK_DIGEST); }

}  // namespace device_manager::util::store
