// The start-up passes over any settings object: the renamed-key migration and
// the consent check. A second run changes nothing, and no key outside their
// tables changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "framework/ordered_json.hpp"

#include "main/settings_store.hpp"

#include "fuzz_check.hpp"

namespace st = device_manager::util::store;

namespace {

const std::set<std::string> touched{
    "experiments", "experimentalUiVisible", "advanced", "advancedUiVisible", "developer", "developerUiVisible",
    "secrets", "secretUiVisible", "experimentalGate", "experimentalSettingsVisible", "previewSettings",
    "previewSettingsVisible", "advancedSettings", "advancedSettingsVisible", "crashReports", "telemetry",
    "telemetryInstallId", "privacyConsentVersion"};

void both(device_manager::framework::Store& s) {
    st::migrate_renamed_keys(s);
    st::apply_privacy_consent(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto doc = device_manager::ordered_json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return 0;
    device_manager::framework::Store store("/nonexistent/settings.json");  // never saved
    for (const auto& [k, v] : doc.items()) store.set(k, v);

    both(store);
    const auto once = store.entries();
    both(store);
    check(store.entries() == once);
    check(!st::migrate_renamed_keys(store));

    for (const auto& [k, v] : doc.items())
        if (!touched.contains(k)) check(once.contains(k) && once[k] == v);
    for (const auto& [k, v] : once.items()) check(doc.contains(k) || touched.contains(k));
    // After one run the consent is current, or both consents are off.
    const auto after = st::decide_privacy_consent(once);
    check(after != st::PrivacyConsent::CarryForward);
    if (after != st::PrivacyConsent::Current) check(once["crashReports"] == false && once["telemetry"] == false);
    return 0;
}
