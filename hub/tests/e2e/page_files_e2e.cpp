// The page's file reads in the running program: its log directory holds a
// link to the root directory, and the page names paths through it, with and
// without a component that does not exist, as a hostile page would.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "framework/ordered_json.hpp"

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
};

TEST_F(PageFilesProgram, ALinkToTheRootInTheLogDirectoryLeadsNowhereHoweverThePathIsWritten) {
    write_service_config();
    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(hub.started());
    const auto dir = call("path.resolve_directory", {{"directory", "AppLog"}});
    ASSERT_TRUE(dir.contains("ok") && dir["ok"].is_string()) << dir << stderr_text();
    const fs::path logs = dir["ok"].get<std::string>();
    std::ofstream(home.path() / "secret.txt") << "not the hub's";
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
                                "' is outside the hub's directories"}}));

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

}  // namespace
