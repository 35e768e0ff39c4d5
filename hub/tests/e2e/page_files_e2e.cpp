// The page's file reads in the running program: its log directory holds a
// link to the root directory, and the page names paths through it, with and
// without a component that does not exist, as a hostile page would.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "framework/ordered_json.hpp"

#include "refused_openat2.hpp"
#include "support/hub_run.hpp"
#include "support/program_page.hpp"
#include "support/wait.hpp"

namespace {

using Json = device_manager::ordered_json;
namespace fs = std::filesystem;

class PageFilesProgram : public hub_test::ProgramPage {
protected:
    // {"ok": answer} or {"err": text}, as the page's call settles.
    Json call(const std::string& op, const Json& args) const {
        const auto r = driver.run("try { return {ok: await window.__KORVA__.call(" + Json(op).dump() + ", " + args.dump() +
                                  ")}; } catch (e) { return {err: String(e && e.message || e)}; }");
        return r.contains("ok") && r["ok"].is_object() ? r["ok"] : r;
    }
    void SetUp() override {
        ProgramPage::SetUp();
        if (IsSkipped()) return;
        write_service_config();
        std::ofstream(home.path() / "secret.txt") << "not the hub's";
    }
    // The program's log directory as its page names it; empty where it names none.
    fs::path log_dir() const {
        const auto dir = call("path.resolve_directory", {{"directory", "AppLog"}});
        if (dir.contains("ok") && dir["ok"].is_string()) return dir["ok"].get<std::string>();
        ADD_FAILURE() << dir << stderr_text();
        return {};
    }
};

TEST_F(PageFilesProgram, ALinkToTheRootInTheLogDirectoryLeadsNowhereHoweverThePathIsWritten) {
    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(hub.started());
    const fs::path logs = log_dir();
    ASSERT_FALSE(logs.empty());
    fs::create_symlink("/", logs / "slash");

    const auto through_root = fs::path("slash") / home.path().relative_path();
    const struct {
        const char* op;
        fs::path path;
    } hostile[] = {
        {"fs.read_text_file", logs / through_root / "secret.txt"},
        {"fs.read_text_file", logs / "gone" / ".." / through_root / "secret.txt"},
        {"fs.read_text_file", logs / "gone" / ".." / "slash" / "etc" / "hostname"},
        {"fs.read_dir", logs / "gone" / ".." / through_root},
        {"fs.read_dir", logs / "gone" / ".." / "slash" / "root"},
    };
    for (const auto& h : hostile) {
        const auto r = call(h.op, {{"path", h.path.string()}});
        ASSERT_TRUE(r.contains("err")) << h.op << " " << h.path << " answered " << r;
        const auto text = r["err"].get<std::string>();
        EXPECT_TRUE(text.starts_with(h.op)) << text;
        EXPECT_EQ(text.find("not the hub's"), std::string::npos) << text;
    }
    EXPECT_EQ(call("fs.read_text_file", {{"path", (logs / "gone" / ".." / "slash" / "etc" / "hostname").string()}}),
              (Json{{"err", "fs.read_text_file: '" + (logs / "gone/../slash/etc/hostname").string() +
                                "' climbs with '..': name the file by its own path"}}));
    EXPECT_EQ(call("fs.read_text_file", {{"path", (logs / through_root / "secret.txt").string()}}),
              (Json{{"err", "fs.read_text_file: '" + (logs / through_root / "secret.txt").string() +
                                "' goes through the absolute link 'slash' -> '/', which leads outside " +
                                logs.string()}}));

    // The log window's reads still come back: the directory, and the log in it.
    const auto listed = call("fs.read_dir", {{"path", logs.string()}});
    ASSERT_TRUE(listed.contains("ok") && listed["ok"].is_array()) << listed;
    std::map<std::string, std::pair<bool, bool>> kinds;  // directory, file
    for (const auto& e : listed["ok"]) kinds[e.value("name", "")] = {e.value("isDirectory", true), e.value("isFile", false)};
    EXPECT_EQ(kinds, (std::map<std::string, std::pair<bool, bool>>{{"Korva Hub.log", {false, true}}, {"slash", {false, false}}}))
        << listed;
    Json text;
    EXPECT_TRUE(korva::test::eventually([&] {
        text = call("fs.read_text_file", {{"path", (logs / "Korva Hub.log").string()}});
        return text.contains("ok") && text["ok"].dump().find("Started event stream") != std::string::npos;
    })) << text;
    ASSERT_EQ(hub.end(), 0) << stderr_text();
}

// The log window's reads where openat2 answers as the kernel does, and where
// it is refused (0: not refused; else the error it answers): the program
// and the service it runs, which inherit the refusal, say which way they
// open paths beneath a directory.
class PageFilesWays : public PageFilesProgram, public ::testing::WithParamInterface<int> {};

TEST_P(PageFilesWays, TheLogWindowsReadsAreServedThroughLinksAndANulIsRefusedInWords) {
    using namespace std::string_literals;
    const int refused = GetParam();
    if (refused)
        if (const auto why = descriptors_test::refuse_openat2(refused); !why.empty()) GTEST_SKIP() << why;
    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(hub.started());
    const fs::path logs = log_dir();
    ASSERT_FALSE(logs.empty());
    // As log rotators and users write them.
    fs::create_symlink(logs / "Korva Hub.log", logs / "latest.log");
    fs::create_directory(logs / "archive");
    fs::create_symlink("../Korva Hub.log", logs / "archive" / "relative.log");
    fs::create_symlink(home.path() / "secret.txt", logs / "secret.log");

    const std::string way = refused ? "openat2 is refused here: paths beneath a directory open name by name"
                                    : "paths beneath a directory open through openat2";
    Json text;
    EXPECT_TRUE(korva::test::eventually([&] {
        text = call("fs.read_text_file", {{"path", (logs / "Korva Hub.log").string()}});
        const auto said = text.contains("ok") ? text["ok"].get<std::string>() : std::string();
        return said.find(way) != std::string::npos && said.find("static files: " + way) != std::string::npos;
    }, std::chrono::seconds(60))) << "the program and its service did not both log '" << way << "': " << text;
    for (const char* link : {"latest.log", "archive/relative.log"}) {
        const auto r = call("fs.read_text_file", {{"path", (logs / link).string()}});
        EXPECT_TRUE(r.contains("ok") && r["ok"].get<std::string>().find(way) != std::string::npos) << link << ": " << r;
    }
    const auto listed = call("fs.read_dir", {{"path", logs.string()}});
    ASSERT_TRUE(listed.contains("ok") && listed["ok"].is_array()) << listed;
    std::set<std::string> names;
    for (const auto& e : listed["ok"]) names.insert(e.value("name", ""));
    EXPECT_TRUE(names.contains("Korva Hub.log") && names.contains("latest.log")) << listed;

    const auto nul = (logs / "Korva Hub.log").string() + "\0.secret"s;
    // Printed short: the log the name before the NUL names would fill the screen.
    const auto refused_nul = call("fs.read_text_file", {{"path", nul}});
    EXPECT_TRUE(refused_nul == (Json{{"err", "fs.read_text_file: the path holds a NUL character after '" +
                                                 (logs / "Korva Hub.log").string() + "': no file name holds one"}}))
        << refused_nul.dump().substr(0, 300);
    EXPECT_EQ(call("fs.read_text_file", {{"path", (logs / "secret.log").string()}}),
              (Json{{"err", "fs.read_text_file: '" + (logs / "secret.log").string() +
                                "' goes through the absolute link 'secret.log' -> '" +
                                (home.path() / "secret.txt").string() + "', which leads outside " + logs.string()}}));
    ASSERT_EQ(hub.end(), 0) << stderr_text();
}

INSTANTIATE_TEST_SUITE_P(PageFilesProgram, PageFilesWays, ::testing::Values(0, ENOSYS, EPERM),
                         [](const auto& info) { return descriptors_test::way_name(info.param); });

}  // namespace
