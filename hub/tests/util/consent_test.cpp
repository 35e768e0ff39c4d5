#include "util/store/consent.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/log_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace st = device_manager::util::store;
using st::PrivacyConsent;

struct ConsentCase {
    const char* settings;
    PrivacyConsent outcome;
    bool crash_reports;
};

class ConsentTable : public testing::TestWithParam<ConsentCase> {};

TEST_P(ConsentTable, DecidesFromTheThreeKeys) {
    const auto& c = GetParam();
    const auto settings = device_manager::ordered_json::parse(c.settings);
    EXPECT_EQ(st::decide_privacy_consent(settings), c.outcome) << c.settings;
    EXPECT_EQ(st::crash_reports_consented(settings), c.crash_reports) << c.settings;
    EXPECT_EQ(st::crash_reports_consented_text(c.settings), c.crash_reports) << c.settings;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ConsentTable,
    testing::Values(
        ConsentCase{R"({"privacyConsentVersion":2,"crashReports":true})", PrivacyConsent::Current, true},
        ConsentCase{R"({"privacyConsentVersion":3,"crashReports":true,"telemetry":false})", PrivacyConsent::Current, true},
        ConsentCase{R"({"privacyConsentVersion":2,"crashReports":false,"telemetry":true})", PrivacyConsent::Current, false},
        ConsentCase{R"({"privacyConsentVersion":2})", PrivacyConsent::Current, false},
        ConsentCase{R"({"privacyConsentVersion":2,"crashReports":"true"})", PrivacyConsent::Current, false},
        ConsentCase{R"({"privacyConsentVersion":2,"crashReports":1})", PrivacyConsent::Current, false},
        ConsentCase{R"({"privacyConsentVersion":1,"crashReports":true,"telemetry":true})", PrivacyConsent::CarryForward, true},
        ConsentCase{R"({"privacyConsentVersion":1,"crashReports":true})", PrivacyConsent::Reask, false},
        ConsentCase{R"({"privacyConsentVersion":1,"crashReports":true,"telemetry":"true"})", PrivacyConsent::Reask, false},
        ConsentCase{R"({"privacyConsentVersion":1,"crashReports":false,"telemetry":true})", PrivacyConsent::Reask, false},
        ConsentCase{R"({"privacyConsentVersion":0,"crashReports":true,"telemetry":true})", PrivacyConsent::Reset, false},
        ConsentCase{R"({"crashReports":true,"telemetry":true})", PrivacyConsent::Reset, false},
        ConsentCase{R"({"privacyConsentVersion":2.0,"crashReports":true})", PrivacyConsent::Reset, false},
        ConsentCase{R"({"privacyConsentVersion":2.5,"crashReports":true})", PrivacyConsent::Reset, false},
        ConsentCase{R"({"privacyConsentVersion":-1,"crashReports":true})", PrivacyConsent::Reset, false},
        ConsentCase{R"({"privacyConsentVersion":"2","crashReports":true})", PrivacyConsent::Reset, false},
        ConsentCase{R"({"privacyConsentVersion":null,"crashReports":true})", PrivacyConsent::Reset, false},
        ConsentCase{R"({"privacyConsentVersion":18446744073709551615,"crashReports":true})", PrivacyConsent::Current, true},
        ConsentCase{R"([{"privacyConsentVersion":2,"crashReports":true}])", PrivacyConsent::Reset, false},
        ConsentCase{R"("privacyConsentVersion")", PrivacyConsent::Reset, false}));

TEST(PrivacyConsentName, NamesEachOutcome) {
    EXPECT_EQ(st::privacy_consent_name(PrivacyConsent::Current), "Current");
    EXPECT_EQ(st::privacy_consent_name(PrivacyConsent::CarryForward), "CarryForward");
    EXPECT_EQ(st::privacy_consent_name(PrivacyConsent::Reask), "Reask");
    EXPECT_EQ(st::privacy_consent_name(PrivacyConsent::Reset), "Reset");
}

TEST(ConsentText, TextThatIsNotAnObjectGivesNoConsent) {
    for (const char* text : {"", " ", "{", "not json", "[]", "null", "2",
                             R"({"privacyConsentVersion":2,"crashReports":true} trailing)"})
        EXPECT_FALSE(st::crash_reports_consented_text(text)) << text;
}

constexpr const char* identifier = "co.korva.device-manager";
constexpr const char* consented = R"({"privacyConsentVersion":2,"crashReports":true})";

// A home and a data directory of the test's own.
class EarlyRead : public testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", (dir.path() / "home").string());
        env.set("XDG_DATA_HOME", (dir.path() / "xdg").string());
    }
    void write(const std::filesystem::path& base, const std::string& text) {
        std::filesystem::create_directories(base / identifier);
        std::ofstream(base / identifier / "settings.json", std::ios::binary) << text;
    }
    std::filesystem::path home_data() const { return dir.path() / "home" / ".local" / "share"; }
    hub_test::TempDir dir;
    hub_test::Env env;
};

TEST_F(EarlyRead, ReadsTheFileUnderAnAbsoluteDataHome) {
    write(dir.path() / "xdg", consented);
    write(home_data(), "{}");
    EXPECT_TRUE(st::crash_reporting_consented_early(identifier));
    write(dir.path() / "xdg", R"({"privacyConsentVersion":2,"crashReports":false})");
    EXPECT_FALSE(st::crash_reporting_consented_early(identifier)) << "read anew on every call";
}

TEST_F(EarlyRead, AnEmptyOrRelativeDataHomeFallsBackToHome) {
    write(home_data(), consented);
    for (const char* xdg : {"", "relative/data", "."}) {
        env.set("XDG_DATA_HOME", xdg);
        EXPECT_TRUE(st::crash_reporting_consented_early(identifier)) << "XDG_DATA_HOME=" << xdg;
    }
}

TEST_F(EarlyRead, WithoutAHomeOrAFileThereIsNoConsent) {
    EXPECT_FALSE(st::crash_reporting_consented_early(identifier)) << "no file";
    env.unset("XDG_DATA_HOME");
    write(home_data(), consented);
    env.unset("HOME");
    EXPECT_FALSE(st::crash_reporting_consented_early(identifier)) << "HOME unset";
    env.set("HOME", "");
    EXPECT_FALSE(st::crash_reporting_consented_early(identifier)) << "HOME empty";
}

TEST_F(EarlyRead, BadFilesGiveNoConsentQuietlyAndStayUntouched) {
    hub_test::LogFile log;
    const auto path = dir.path() / "xdg" / identifier / "settings.json";
    std::string huge = R"({"privacyConsentVersion":2,"crashReports":true,"pad":")";
    huge.append(10u << 20, 'x');
    for (const std::string& text : {std::string(), std::string("not json"), std::string("[1,2]"),
                                    std::string(R"({"privacyConsentVersion":2.0,"crashReports":true})"),
                                    std::string(R"({"privacyConsentVersion":-1,"crashReports":true})"),
                                    std::string(R"({"privacyConsentVersion":"2","crashReports":true})"),
                                    huge + "\"}x", std::string("{\"crashReports\":\xff}")}) {
        write(dir.path() / "xdg", text);
        EXPECT_FALSE(st::crash_reporting_consented_early(identifier)) << text.substr(0, 80);
        EXPECT_EQ(std::filesystem::file_size(path), text.size());
    }
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_FALSE(st::crash_reporting_consented_early(identifier)) << "a directory";
    EXPECT_EQ(log.text(), "") << "the early read logs nothing";
}

// A suite of its own: a sanitized parse of 10 MiB takes seconds, and each
// suite has CTest's minute.
class EarlyReadOfALargeFile : public EarlyRead {};

TEST_F(EarlyReadOfALargeFile, IsReadWhole) {
    std::string huge = R"({"privacyConsentVersion":2,"crashReports":true,"pad":")";
    huge.append(10u << 20, 'x');
    write(dir.path() / "xdg", huge + "\"}");
    EXPECT_TRUE(st::crash_reporting_consented_early(identifier));
}

}  // namespace
