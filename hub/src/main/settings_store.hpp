#pragma once

// The shell's passes over "settings.json": the translated texts the hub shows
// itself, the renamed-key migration and the privacy-consent check run at
// start-up, and the unlock passphrase check.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "framework/expected.hpp"
#include "framework/store.hpp"
#include "util/store.hpp"
#include "util/store/consent.hpp"

namespace device_manager::util::store {

// The two start-up passes over an open store: true when an old key was
// found; the consent outcome applied (Current changes nothing).
bool migrate_renamed_keys(framework::Store& store);
PrivacyConsent apply_privacy_consent(framework::Store& store);

// Old keys move to their new names; a new key already present wins. Saves
// only when an old key was found.
void migrate_renamed_settings(framework::AppHandle& app);

// Applies the consent decision; a reset also removes the telemetry queue files.
void reset_unconsented_privacy_settings(framework::AppHandle& app);

// The trimmed key's SHA-256 against the build's digest (lowercase hex), in
// constant time; an empty digest unlocks nothing. Fails with "nope".
Expected<std::monostate> unlock_secrets(std::string_view key);
Expected<std::monostate> unlock_secrets(std::string_view key, std::string_view digest_hex);

}  // namespace device_manager::util::store
