#include "framework/store.hpp"

#include <cstdlib>
#include <csignal>
#include <fstream>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace device_manager::framework;
namespace fs = std::filesystem;

TEST(DataDir, XdgWhenAbsoluteElseHome) {
    hub_test::Env env;
    env.set("XDG_DATA_HOME", "/x/data");
    env.set("HOME", "/home/u");
    EXPECT_EQ(data_dir("co.korva.device-manager"), fs::path("/x/data/co.korva.device-manager"));
    env.set("XDG_DATA_HOME", "relative");
    EXPECT_EQ(data_dir("id"), fs::path("/home/u/.local/share/id"));
    env.unset("XDG_DATA_HOME");
    env.unset("HOME");
    EXPECT_FALSE(data_dir("id"));
}

TEST(Stores, OneStorePerNameSavedAndReloaded) {
    hub_test::TempDir dir;
    Stores stores(dir.path());
    auto a = stores.load("settings.json");
    ASSERT_TRUE(a);
    EXPECT_EQ(stores.load("settings.json").value(), *a);
    (*a)->set("autoStart", false);
    (*a)->set("b", {{"x", 1}});
    EXPECT_TRUE((*a)->has("b"));
    EXPECT_EQ((*a)->keys(), (std::vector<std::string>{"autoStart", "b"}));
    ASSERT_TRUE((*a)->save());
    Stores again(dir.path());
    auto b = again.load("settings.json");
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->get("autoStart"), device_manager::ordered_json(false));
    EXPECT_TRUE((*b)->erase("b"));
    EXPECT_EQ((*b)->length(), 1u);
}

TEST(Stores, RefusesBadNamesAndNeverOverwritesAFileThatFailedToOpen) {
    hub_test::TempDir dir;
    Stores stores(dir.path());
    for (const auto* name : {"", "a/b", "..", "../x", "x..y"}) EXPECT_FALSE(stores.load(name)) << name;
    EXPECT_FALSE(stores.load(std::string_view("a\0b", 3)));
    for (const auto* text : {"{\"a\":1", "[1]", "{\"a\":1} x"}) {
        std::ofstream(dir.path() / "bad.json") << text;
        const auto r = stores.load("bad.json");
        ASSERT_FALSE(r) << text;
        std::ifstream in(dir.path() / "bad.json");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    }
}

TEST(Stores, FailedSaveKeepsTheOldFile) {
    hub_test::TempDir dir;
    Stores stores(dir.path());
    auto s = stores.load("s.json").value();
    s->set("v", 1);
    ASSERT_TRUE(s->save());
    s->set("v", std::string(64 * 1024, 'x'));
    // A file-size limit fails the write even for root.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto saved = s->save();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(saved);
    std::ifstream in(dir.path() / "s.json");
    EXPECT_EQ(device_manager::ordered_json::parse(in)["v"], 1);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u);
}

TEST(Stores, AtomicWriteReplacesWholeFile) {
    hub_test::TempDir dir;
    const auto p = dir.path() / "sub" / "settings.json";
    ASSERT_TRUE(write_file_atomically(p, "{\"a\":1}"));
    ASSERT_TRUE(write_file_atomically(p, "{}"));
    std::ifstream in(p);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(p.parent_path())) ++files;
    EXPECT_EQ(files, 1u);
}
