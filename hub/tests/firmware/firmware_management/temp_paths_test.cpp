// Temporary paths of an update: removed with the guard, private while they
// exist, and never written through a planted link.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "firmware/firmware_management/temp_paths.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fm = device_manager::firmware::firmware_management;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct ::stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(TempPathCleanup, RemovesFilesAndWholeTrees) {
    hub_test::TempDir dir;
    const auto tree = dir.path() / "tree";
    fs::create_directories(tree / "a" / "b");
    std::ofstream(tree / "a" / "b" / "f") << "x";
    const auto file = dir.path() / "file";
    std::ofstream(file) << "y";
    const auto link = dir.path() / "link";
    fs::create_symlink(tree, link);
    {
        fm::TempPathCleanup a(tree), b(file), c(link), gone(dir.path() / "never-there");
        fm::TempPathCleanup moved(std::move(c));
    }
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST(PrivateTempDir, IsPrivateAndGoesWithItsFiles) {
    fs::path where, file;
    {
        auto dir = fm::PrivateTempDir::create();
        ASSERT_TRUE(dir) << dir.error();
        where = dir->path();
        EXPECT_EQ(where.filename().string().rfind("korva-firmware-", 0), 0u) << where;
        EXPECT_EQ(mode_of(where), 0700u);
        const std::uint8_t bytes[] = {1, 2, 3};
        auto written = dir->write_file("prep.hex", bytes);
        ASSERT_TRUE(written) << written.error();
        file = *written;
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(fs::file_size(file), 3u);
        // A second file of the name, or one through a link, is refused.
        EXPECT_FALSE(dir->write_file("prep.hex", bytes));
        hub_test::TempDir elsewhere;
        const auto target = elsewhere.path() / "target";
        std::ofstream(target) << "keep";
        fs::create_symlink(target, where / "planted.hex");
        EXPECT_FALSE(dir->write_file("planted.hex", bytes));
        EXPECT_EQ(hub_test::file_text(target), "keep");
        for (const char* bad : {"", ".", "..", "a/b", "../x"}) EXPECT_FALSE(dir->write_file(bad, bytes)) << bad;
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(where));
}

}  // namespace
