#include "firmware/udev_rules.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "framework/runtime.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace ur = device_manager::firmware::udev_rules;
namespace fs = std::filesystem;

namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(UdevRules, SeatUserGetsTheDevicesNotEveryAccount) {
    const auto text = ur::rules_text();
    EXPECT_EQ(count(text, "\n"), 13u);
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(count(text, "0666"), 0u);
    EXPECT_EQ(count(text, R"(MODE:="0660", TAG+="uaccess")"), 11u);
    EXPECT_EQ(count(text, R"(GROUP="plugdev")"), 3u);
    EXPECT_EQ(count(text, "ENV{ID_MM_DEVICE_IGNORE}=\"1\", ENV{ID_MM_PORT_IGNORE}=\"1\""), 1u);
    EXPECT_EQ(count(text, "ENV{MTP_NO_PROBE}=\"1\""), 1u);
    EXPECT_EQ(count(text, R"(RUN:="/bin/stty -F /dev/%k raw -echo")"), 1u);
    // The rules file sorts before the seat's own rules, as uaccess needs.
    EXPECT_EQ(fs::path(ur::default_rules_path).filename(), "00-korva.rules");
}

device_manager::framework::Task<std::string> outcome(device_manager::framework::Task<device_manager::framework::Done> t) {
    const auto done = co_await std::move(t);
    co_return done ? std::string("<success>") : done.error();
}

// pkexec and udevadm stand-ins first on the path: pkexec records its
// arguments and runs them, or exits as a dismissed dialog, or is killed,
// or waits for a release file; udevadm records its calls and may fail.
class UdevInstall : public ::testing::Test {
protected:
    UdevInstall() {
        fs::create_directories(bin);
        fs::create_directories(rules_dir);
        write_tool("pkexec", R"(#!/bin/sh
printf '%s\n--\n' "$@" > "$STANDIN_DIR/pkexec-args"
case "$PKEXEC_MODE" in
  dismiss) exit 126 ;;
  kill) kill -9 $$ ;;
  wait) i=0; while [ ! -e "$STANDIN_DIR/release" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done ;;
esac
exec "$@"
)");
        write_tool("udevadm", R"(#!/bin/sh
echo "$*" >> "$STANDIN_DIR/udevadm-calls"
[ -z "$UDEVADM_FAIL" ] || exit 1
)");
        env.set("PATH", bin.string() + ":/usr/bin:/bin");
        env.set("STANDIN_DIR", dir.path().string());
        env.unset("PKEXEC_MODE");
        env.unset("UDEVADM_FAIL");
    }
    void write_tool(const std::string& name, const std::string& text) {
        std::ofstream(bin / name) << text;
        fs::permissions(bin / name, fs::perms::owner_all);
    }
    // The error text, or "<success>".
    std::string install() { return runtime.block_on(outcome(ur::install_udev_rules(rules_file.string()))); }

    hub_test::TempDir dir;
    hub_test::Env env;
    fs::path bin = dir.path() / "bin";
    fs::path rules_dir = dir.path() / "rules.d";
    fs::path rules_file = rules_dir / "00-korva.rules";
    device_manager::framework::Runtime runtime;
};

TEST_F(UdevInstall, WritesTheRulesThroughPkexecAndReloadsUdev) {
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(install(), "<success>") << "run " << run;
        EXPECT_EQ(hub_test::file_text(rules_file), ur::rules_text());
        EXPECT_EQ(fs::status(rules_file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    EXPECT_EQ(hub_test::file_text(dir.path() / "pkexec-args"),
              "sh\n--\n-c\n--\n" + ur::install_script(rules_file.string()) + "\n--\n");
    EXPECT_EQ(hub_test::file_text(dir.path() / "udevadm-calls"),
              "control --reload-rules\ntrigger\ncontrol --reload-rules\ntrigger\n");
}

TEST_F(UdevInstall, FailuresRejectAndUdevadmFailuresDoNot) {
    env.set("PKEXEC_MODE", "dismiss");
    EXPECT_EQ(install(), "pkexec exited with exit status: 126");
    env.set("PKEXEC_MODE", "kill");
    EXPECT_EQ(install(), "pkexec exited with signal: 9 (SIGKILL)");
    env.unset("PKEXEC_MODE");

    env.set("UDEVADM_FAIL", "1");
    EXPECT_EQ(install(), "<success>");
    env.unset("UDEVADM_FAIL");

    // A rules file that cannot be written is not reported installed.
    fs::remove_all(rules_dir);
    std::ofstream(rules_dir) << "a file where the directory should be";
    EXPECT_EQ(install(), "pkexec exited with exit status: 1");

    env.set("PATH", (dir.path() / "empty").string());
    EXPECT_EQ(install(), "No such file or directory");
}

TEST_F(UdevInstall, WaitingForTheDialogHoldsNoWorker) {
    env.set("PKEXEC_MODE", "wait");
    auto installing = std::async(std::launch::async, [this] { return install(); });
    ASSERT_TRUE(hub_test::eventually([&] { return fs::exists(dir.path() / "pkexec-args"); }));
    // Both workers stay free while pkexec runs.
    const auto other = runtime.block_on([]() -> device_manager::framework::Task<int> { co_return 7; }());
    EXPECT_EQ(other, 7);
    EXPECT_EQ(installing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    std::ofstream(dir.path() / "release") << "";
    ASSERT_EQ(installing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(installing.get(), "<success>");
}

TEST(UdevCommand, RefusesAPathTheScriptCannotCarry) {
    device_manager::framework::Runtime runtime;
    const auto error = runtime.block_on(outcome(ur::install_udev_rules("/tmp/x'; rm -rf /")));
    EXPECT_NE(error.find("unusable rules path"), std::string::npos) << error;
}

}  // namespace
