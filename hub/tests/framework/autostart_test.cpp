#include "framework/autostart.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fw = device_manager::framework;

// Sets an environment variable for the scope, restoring it after.
class Env {
public:
    Env(const char* name, const char* value) : _name(name) {
        if (const char* old = std::getenv(name)) _old = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~Env() {
        if (_old) ::setenv(_name, _old->c_str(), 1);
        else ::unsetenv(_name);
    }

private:
    const char* _name;
    std::optional<std::string> _old;
};

TEST(DesktopExec, QuotesWhatTheFormatReserves) {
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> exec;
    };
    const std::vector<Case> cases{
        {{"/usr/bin/korva-device-manager", "--autostarted"}, "/usr/bin/korva-device-manager --autostarted"},
        {{"/opt/korva hub/hub"}, "\"/opt/korva hub/hub\""},
        {{"/opt/a$b`c\"d/hub"}, "\"/opt/a\\\\$b\\\\`c\\\\\"d/hub\""},
        {{"/opt/back\\slash"}, "\"/opt/back\\\\\\\\slash\""},
        {{"/opt/100%/hub"}, "/opt/100%%/hub"},
        {{""}, "\"\""},
        {{"/opt/line\nbreak"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.front());
        EXPECT_EQ(fw::desktop_exec(c.words), c.exec);
    }
}

TEST(Autostart, EnableWritesOneEntryDisableRemovesIt) {
    hub_test::TempDir dir;
    const fw::Autostart a{"co.korva.device-manager.desktop", "Korva Hub", "/usr/lib/korva/korva-device-manager",
                          {"--autostarted"}};
    for (const bool xdg : {true, false}) {
        SCOPED_TRACE(xdg ? "XDG_CONFIG_HOME" : "HOME");
        Env config("XDG_CONFIG_HOME", xdg ? (dir.path() / "xdg").c_str() : "relative/ignored");
        Env home("HOME", (dir.path() / "home").c_str());
        const auto file = xdg ? dir.path() / "xdg" / "autostart" / a.file_name
                              : dir.path() / "home" / ".config" / "autostart" / a.file_name;
        EXPECT_FALSE(*a.is_enabled());
        ASSERT_TRUE(a.enable());
        ASSERT_TRUE(a.enable()) << "a second enable rewrites the same file";
        EXPECT_TRUE(*a.is_enabled());
        const auto text = hub_test::file_text(file);
        EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nExec=/usr/lib/korva/korva-device-manager --autostarted\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("--autostarted"), text.rfind("--autostarted")) << "exactly one";
        ASSERT_TRUE(a.disable());
        ASSERT_TRUE(a.disable()) << "disabling a missing entry is fine";
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    Env config("XDG_CONFIG_HOME", nullptr);
    Env home("HOME", nullptr);
    EXPECT_FALSE(a.enable());
    EXPECT_FALSE(a.is_enabled());
}

}  // namespace
