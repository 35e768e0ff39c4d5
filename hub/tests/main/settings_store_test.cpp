#include "main/settings_store.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "service/json_text.hpp"

#include "support/fake_app.hpp"
#include "support/log_file.hpp"

namespace {

namespace st = device_manager::util::store;
using Json = device_manager::ordered_json;

// By content: the file keeps the order its members were set in.
Json settings_on_disk(hub_test::FakeApp& app) {
    return device_manager::json::key_ordered(Json::parse(hub_test::file_text(app.data() / "settings.json")));
}

void touch_queue_files(hub_test::FakeApp& app) {
    for (const char* f : {"telemetry.sqlite3", "telemetry.sqlite3-wal", "telemetry.sqlite3-shm"})
        std::ofstream(app.data() / f) << "x";
}

struct ConsentCase {
    const char* name;
    Json stored;
    st::PrivacyConsent outcome;
    Json expected;  // the file afterwards
};

TEST(PrivacyConsent, OutcomesAndWhatTheyWrite) {
    const std::vector<ConsentCase> cases{
        {"current keeps everything", {{"privacyConsentVersion", 2}, {"crashReports", true}, {"telemetry", false}},
         st::PrivacyConsent::Current,
         {{"privacyConsentVersion", 2}, {"crashReports", true}, {"telemetry", false}}},
        {"newer is current", {{"privacyConsentVersion", 7}}, st::PrivacyConsent::Current, {{"privacyConsentVersion", 7}}},
        {"both consents carry forward", {{"privacyConsentVersion", 1}, {"crashReports", true}, {"telemetry", true}},
         st::PrivacyConsent::CarryForward,
         {{"privacyConsentVersion", 2}, {"crashReports", true}, {"telemetry", true}}},
        {"one consent asks again", {{"privacyConsentVersion", 1}, {"crashReports", true}},
         st::PrivacyConsent::Reask,
         {{"privacyConsentVersion", 1}, {"crashReports", false}, {"telemetry", false}}},
        {"a string consent is none", {{"privacyConsentVersion", 1}, {"crashReports", "true"}, {"telemetry", true}},
         st::PrivacyConsent::Reask,
         {{"privacyConsentVersion", 1}, {"crashReports", false}, {"telemetry", false}}},
        {"no version resets", {{"crashReports", true}, {"telemetry", true}, {"telemetryInstallId", "abc"}},
         st::PrivacyConsent::Reset, {{"crashReports", false}, {"telemetry", false}}},
        {"version 0 resets", {{"privacyConsentVersion", 0}}, st::PrivacyConsent::Reset,
         {{"privacyConsentVersion", 0}, {"crashReports", false}, {"telemetry", false}}},
        {"a fraction is no version", {{"privacyConsentVersion", 2.0}, {"crashReports", true}}, st::PrivacyConsent::Reset,
         {{"privacyConsentVersion", 2.0}, {"crashReports", false}, {"telemetry", false}}},
        {"a string is no version", {{"privacyConsentVersion", "2"}}, st::PrivacyConsent::Reset,
         {{"privacyConsentVersion", "2"}, {"crashReports", false}, {"telemetry", false}}},
        {"a negative is no version", {{"privacyConsentVersion", -1}}, st::PrivacyConsent::Reset,
         {{"privacyConsentVersion", -1}, {"crashReports", false}, {"telemetry", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub_test::LogFile log;
        hub_test::FakeApp app(1);
        app.write_settings(c.stored);
        touch_queue_files(app);
        EXPECT_EQ(st::decide_privacy_consent(c.stored), c.outcome);
        st::reset_unconsented_privacy_settings(app);
        EXPECT_EQ(settings_on_disk(app), device_manager::json::key_ordered(c.expected));
        const bool reset = c.outcome == st::PrivacyConsent::Reset;
        for (const char* f : {"telemetry.sqlite3", "telemetry.sqlite3-wal", "telemetry.sqlite3-shm"}) {
            EXPECT_EQ(std::filesystem::exists(app.data() / f), !reset) << f;
            EXPECT_EQ(log.has("info [device_manager::util::store] [telemetry] removed unconsented queue file " +
                              (app.data() / f).string()),
                      reset);
        }
        const auto line = "privacy consent: " + std::string(st::privacy_consent_name(c.outcome));
        EXPECT_EQ(log.count(line), c.outcome == st::PrivacyConsent::Current ? 0u : 1u);
    }
}

TEST(PrivacyConsent, AResetWithoutQueueFilesLogsOneLineAndACurrentStoreIsNotSaved) {
    hub_test::LogFile log;
    hub_test::FakeApp app(1);
    st::reset_unconsented_privacy_settings(app);
    EXPECT_EQ(log.count("[device_manager::util::store]"), 1u);
    EXPECT_TRUE(log.has("privacy consent: Reset"));

    // Odd spacing survives only when nothing saves the file.
    const std::string text = "{ \"privacyConsentVersion\" :2 }";
    std::ofstream(app.data() / "settings.json") << text;
    hub_test::FakeApp again(1);
    std::ofstream(again.data() / "settings.json") << text;
    st::reset_unconsented_privacy_settings(again);
    EXPECT_EQ(hub_test::file_text(again.data() / "settings.json"), text);
}

TEST(PrivacyConsent, AStoreThatCannotBeOpenedIsLeftAlone) {
    hub_test::LogFile log;
    hub_test::FakeApp app(1);
    std::ofstream(app.data() / "settings.json") << "not json";
    st::reset_unconsented_privacy_settings(app);
    st::migrate_renamed_settings(app);
    EXPECT_EQ(hub_test::file_text(app.data() / "settings.json"), "not json");
    EXPECT_TRUE(log.has("warning [device_manager::util::store] privacy consent reset skipped: "));
    EXPECT_TRUE(log.has("warning [device_manager::util::store] settings key migration skipped: "));
}

TEST(SettingsMigration, OldKeysMoveAndANewKeyWins) {
    hub_test::FakeApp app(1);
    app.write_settings({{"experiments", true}, {"experimentalUiVisible", false}, {"advanced", 3},
                        {"advancedSettings", "x"}, {"other", 1}});
    st::migrate_renamed_settings(app);
    // Written in key order: compared by content.
    EXPECT_EQ(settings_on_disk(app), device_manager::json::key_ordered(Json{
                                         {"experimentalUiVisible", false}, {"advancedUiVisible", 3}, {"advancedSettingsVisible", "x"}, {"other", 1}}));

    const std::string text = "{\"other\":   1}";
    std::ofstream(app.data() / "settings.json") << text;
    hub_test::FakeApp fresh(1);
    std::ofstream(fresh.data() / "settings.json") << text;
    st::migrate_renamed_settings(fresh);
    EXPECT_EQ(hub_test::file_text(fresh.data() / "settings.json"), text) << "no old key: not saved";
}

TEST(BackendTranslation, FallsBackUnlessANonEmptyString) {
    const Json tr{{"tray", {{"quit", "Beenden"}, {"support", ""}, {"openHub", 5}}}, {"a", {{"", {{"b", "odd"}}}}}};
    EXPECT_EQ(st::translation_in(tr, "tray.quit", "Quit"), "Beenden");
    EXPECT_EQ(st::translation_in(tr, "tray.support", "Support"), "Support");
    EXPECT_EQ(st::translation_in(tr, "tray.openHub", "Open Hub"), "Open Hub");
    EXPECT_EQ(st::translation_in(tr, "tray.startService", "Start service"), "Start service");
    EXPECT_EQ(st::translation_in(tr, "tray", "T"), "T");
    EXPECT_EQ(st::translation_in(tr, "a..b", "F"), "odd") << "empty segments are member names too";
    EXPECT_EQ(st::translation_in(Json{{"tray", "quit"}}, "tray.quit", "Quit"), "Quit");
    EXPECT_EQ(st::translation_in(Json("x"), "tray.quit", "Quit"), "Quit");

    hub_test::FakeApp app(1);
    app.write_settings({{"translations", tr}});
    EXPECT_EQ(st::backend_translation(app, "tray.quit", "Quit"), "Beenden");
}

TEST(UnlockSecrets, TrimmedDigestMatchOnly) {
    // SHA-256 of "Lantern-Fox7", this test's own passphrase.
    const std::string digest = "0a454598b79604f27e0307e2cd0e99a865a67fc46fe499644e82b02304e0af60";
    for (const char* ok : {"Lantern-Fox7", "  Lantern-Fox7 ", "Lantern-Fox7\n", "\tLantern-Fox7\r\n"})
        EXPECT_TRUE(st::unlock_secrets(ok, digest)) << ok;
    for (const char* bad : {"lantern-Fox7", "Lantern-Fox", "Lantern-Fox77", "", "Lantern -Fox7"}) {
        const auto r = st::unlock_secrets(bad, digest);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "nope");
    }
    EXPECT_FALSE(st::unlock_secrets("Lantern-Fox7", "")) << "no digest: nothing unlocks";
    EXPECT_FALSE(st::unlock_secrets("Lantern-Fox7", "zz")) << "a malformed digest unlocks nothing";
    EXPECT_FALSE(st::unlock_secrets("", "")) << "the default build unlocks nothing";
}

}  // namespace
