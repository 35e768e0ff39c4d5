// The pages' file reads: the hub's directories by name, and listing and
// reading inside them only, however the path is written.

#include <map>

#include <gtest/gtest.h>

#include "main/page_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sh = device_manager::shell;
using Json = device_manager::framework::Json;

class PageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dirs.config = tmp.path() / "config";
        dirs.data = tmp.path() / "data";
        dirs.local_data = dirs.data;
        dirs.cache = tmp.path() / "cache";
        dirs.log = dirs.data / "logs";
        for (const auto& d : {dirs.config, dirs.log, dirs.cache}) fs::create_directories(d);
        std::ofstream(dirs.log / "Korva Hub.log") << "first\nsecond\n";
        std::ofstream(tmp.path() / "secret.txt") << "not the hub's";
        fs::create_symlink(tmp.path() / "secret.txt", dirs.data / "link.txt");
        for (auto& [op, f] : sh::page_file_facilities(dirs)) ops[op] = std::move(f);
    }
    device_manager::framework::Answer call(const std::string& op, const Json& args) { return ops.at(op)(args, "logs"); }

    hub_test::TempDir tmp;
    sh::PageDirs dirs;
    std::map<std::string, sh::PageFacility> ops;
};

TEST_F(PageFiles, TheHubsDirectoriesByNameAndNoOther) {
    EXPECT_EQ(*call("path.resolve_directory", {{"directory", "AppLog"}}), Json(dirs.log.string()));
    EXPECT_EQ(*call("path.resolve_directory", {{"directory", "AppCache"}}), Json(dirs.cache.string()));
    for (const Json& args : {Json{{"directory", "Home"}}, Json{{"directory", 3}}, Json::object()}) {
        const auto r = call("path.resolve_directory", args);
        ASSERT_FALSE(r) << args.dump();
        EXPECT_NE(r.error().find("AppLog"), std::string::npos) << r.error();
    }
}

TEST_F(PageFiles, ReadsAndListsInsideTheDirectories) {
    EXPECT_EQ(*call("fs.read_text_file", {{"path", (dirs.log / "Korva Hub.log").string()}}), Json("first\nsecond\n"));
    const auto listed = call("fs.read_dir", {{"path", dirs.log.string()}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (Json::array({{{"name", "Korva Hub.log"}, {"isDirectory", false}, {"isFile", true}}})));
}

TEST_F(PageFiles, RefusesEverythingOutsideThemHoweverItIsWritten) {
    // Beyond a component that does not exist, a check on the text alone no
    // longer knows where a link leads.
    fs::create_symlink("/", dirs.log / "slash");
    fs::create_symlink("../..", dirs.log / "up");
    const auto via_slash = fs::path("slash") / tmp.path().relative_path();
    const struct {
        const char* what;
        Json args;
    } cases[] = {
        {"a file beside the directories", {{"path", (tmp.path() / "secret.txt").string()}}},
        {"dot-dot out of the log directory", {{"path", (dirs.log / ".." / ".." / "secret.txt").string()}}},
        {"a link inside that points out", {{"path", (dirs.data / "link.txt").string()}}},
        {"a link to / in the log directory", {{"path", (dirs.log / via_slash / "secret.txt").string()}}},
        {"a missing component, dot-dot, then the link to /",
         {{"path", (dirs.log / "gone" / ".." / via_slash / "secret.txt").string()}}},
        {"the same detour to a directory", {{"path", (dirs.log / "gone" / ".." / via_slash).string()}}},
        {"a relative link that climbs out", {{"path", (dirs.log / "up" / "secret.txt").string()}}},
        {"a missing component, dot-dot, back inside", {{"path", (dirs.log / "gone" / ".." / "Korva Hub.log").string()}}},
        {"a directory that only starts like one", {{"path", (tmp.path() / "cachex" / "f").string()}}},
        {"a relative path", {{"path", "data/logs/Korva Hub.log"}}},
        {"no path", Json::object()},
        {"a path that is not a text", {{"path", 7}}},
    };
    for (const auto& c : cases)
        for (const char* op : {"fs.read_text_file", "fs.read_dir"}) {
            const auto r = call(op, c.args);
            ASSERT_FALSE(r) << op << ": " << c.what;
            EXPECT_EQ(r.error().find("not the hub's"), std::string::npos) << c.what;
            EXPECT_TRUE(r.error().starts_with(op)) << c.what << ": " << r.error();
        }
}

// A NUL ends the name the open sees: the path is refused in words before
// anything is opened, whatever stands before it.
TEST_F(PageFiles, APathHoldingANulIsRefusedInWords) {
    using namespace std::string_literals;
    const struct {
        const char* op;
        std::string path;
    } cases[] = {
        {"fs.read_text_file", (dirs.log / "Korva Hub.log").string() + "\0.secret"s},
        {"fs.read_text_file", (dirs.log / "Korva Hub.log").string() + "\0"s},
        {"fs.read_text_file", "\0"s + (dirs.log / "Korva Hub.log").string()},
        {"fs.read_dir", dirs.log.string() + "\0/elsewhere"s},
    };
    for (const auto& c : cases) {
        const auto r = call(c.op, {{"path", c.path}});
        ASSERT_FALSE(r) << c.op << " " << Json(c.path).dump() << " answered " << r->dump();
        EXPECT_TRUE(r.error().starts_with(std::string(c.op) + ": the path holds a NUL character")) << r.error();
    }
}

// Log rotators write absolute links to the log beside it: such a link is
// followed while it leads beneath the directory the path lies in, by any of
// its names, and refused as absolute where it leads anywhere else.
TEST_F(PageFiles, AnAbsoluteLinkIsFollowedOnlyBeneathTheSameDirectory) {
    fs::create_directories(tmp.path() / "real_logs");
    std::ofstream(tmp.path() / "real_logs" / "kept.log") << "kept\n";
    fs::create_directory_symlink(tmp.path() / "real_logs", dirs.data / "linked_logs");
    std::ofstream(dirs.data / "beside.log") << "in the data directory";
    fs::create_symlink(dirs.log / "Korva Hub.log", dirs.log / "latest.log");
    fs::create_symlink(dirs.log / "." / "Korva Hub.log", dirs.log / "dotted.log");
    fs::create_symlink(dirs.log, dirs.log / "self");
    fs::create_symlink(dirs.data / "beside.log", dirs.log / "beside.log");
    fs::create_symlink(tmp.path() / "secret.txt", dirs.log / "secret.log");
    fs::create_symlink(dirs.log / ".." / ".." / "secret.txt", dirs.log / "climbing.log");
    // The log directory by another name, its real one.
    sh::PageDirs linked = dirs;
    linked.log = dirs.data / "linked_logs";
    fs::create_symlink(tmp.path() / "real_logs" / "kept.log", tmp.path() / "real_logs" / "latest.log");
    std::map<std::string, sh::PageFacility> linked_ops;
    for (auto& [op, f] : sh::page_file_facilities(linked)) linked_ops[op] = std::move(f);

    const struct {
        const std::map<std::string, sh::PageFacility>* ops;
        fs::path path;
        const char* text;  // null: refused as an absolute link
        const char* link = nullptr;
    } cases[] = {
        {&ops, dirs.log / "latest.log", "first\nsecond\n"},
        {&ops, dirs.log / "dotted.log", "first\nsecond\n"},
        {&ops, dirs.log / "self" / "latest.log", "first\nsecond\n"},
        {&linked_ops, linked.log / "latest.log", "kept\n"},
        {&ops, dirs.log / "beside.log", nullptr, "beside.log"},
        {&ops, dirs.log / "secret.log", nullptr, "secret.log"},
        {&ops, dirs.log / "climbing.log", nullptr, "climbing.log"},
    };
    for (const auto& c : cases) {
        const auto r = c.ops->at("fs.read_text_file")({{"path", c.path.string()}}, "logs");
        if (c.text) {
            EXPECT_TRUE(r && *r == Json(c.text)) << c.path << ": " << (r ? r->dump() : r.error());
            continue;
        }
        ASSERT_FALSE(r) << c.path << " answered " << r->dump();
        EXPECT_NE(r.error().find(std::string("the absolute link '") + c.link + "'"), std::string::npos) << r.error();
        EXPECT_EQ(r.error().find("not the hub's"), std::string::npos) << r.error();
    }
}

TEST_F(PageFiles, AFileTooLargeForAPageIsRefusedWhole) {
    std::ofstream(dirs.log / "big.log") << std::string(sh::max_page_read_bytes + 1, 'x');
    const auto r = call("fs.read_text_file", {{"path", (dirs.log / "big.log").string()}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("more than a page reads"), std::string::npos) << r.error();
}

}  // namespace
