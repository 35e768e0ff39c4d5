#include "firmware/archive.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace ar = device_manager::firmware::archive;
namespace stdfs = std::filesystem;
using hub_test::ZipEntry;
using hub_test::ZipMethod;

namespace {

TEST(EnclosedName, StaysInsideOrIsRefused) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a.hex", "a.hex"},
        {"a/b/c.hex", "a/b/c.hex"},
        {"a/../b.hex", "b.hex"},
        {"./a//b", "a/b"},
        {"a/..", ""},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"/x", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& [stored, enclosed] : cases) {
        const auto got = ar::enclosed_name(stored);
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, enclosed) << stored;
    }
}

class Unpack : public ::testing::Test {
protected:
    Unpack() { stdfs::create_directories(out); }
    device_manager::Expected<ar::Unpacked> unpack(const std::string& bytes,
                                                  std::uint64_t max = ar::max_unpacked_bytes) {
        std::ofstream(zip, std::ios::binary) << bytes;
        return ar::unpack_zip(zip, out, max);
    }
    std::string error_of(const device_manager::Expected<ar::Unpacked>& r) { return r ? "<unpacked>" : r.error(); }

    hub_test::TempDir dir;
    stdfs::path zip = dir.path() / "a.zip";
    stdfs::path out = dir.path() / "out";
};

TEST_F(Unpack, ReadsEveryMethodInCentralDirectoryOrder) {
    std::string image;
    for (int i = 0; i < 2000; ++i) image += ":10000000" + std::to_string(i % 97) + "\n";
    const ZipMethod methods[] = {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2,
                                 ZipMethod::Lzma,   ZipMethod::Xz,      ZipMethod::Zstd};
    std::vector<ZipEntry> entries;
    for (const auto m : methods) entries.push_back({"m" + std::to_string(static_cast<int>(m)) + ".hex", image, m});
    entries.push_back({"sub/", "", ZipMethod::Stored});
    entries.push_back({"sub/deep.hex", "deep", ZipMethod::Deflate});
    const auto r = unpack(hub_test::zip_archive(entries));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->entries, entries.size());
    EXPECT_EQ(r->bytes, std::size(methods) * image.size() + 4);
    for (const auto m : methods)
        EXPECT_EQ(hub_test::file_text(out / ("m" + std::to_string(static_cast<int>(m)) + ".hex")), image)
            << static_cast<int>(m);
    EXPECT_EQ(hub_test::file_text(out / "sub" / "deep.hex"), "deep");
}

// Sizes, offsets and counts only in the zip64 records, as in an archive past
// 4 GiB or 65,535 entries.
TEST_F(Unpack, ReadsTheZip64Records) {
    const std::string image(70'000, 'h');
    const auto r = unpack(hub_test::zip_archive({{"fw.hex", image, ZipMethod::Stored},
                                                 {"sub/", "", ZipMethod::Stored},
                                                 {"sub/notes.txt", "notes", ZipMethod::Zstd}},
                                                true));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->entries, 3u);
    EXPECT_EQ(r->bytes, image.size() + 5);
    EXPECT_EQ(hub_test::file_text(out / "fw.hex"), image);
    EXPECT_EQ(hub_test::file_text(out / "sub" / "notes.txt"), "notes");
}

TEST_F(Unpack, NamesThatLeaveTheDirectoryAreRefused) {
    for (const std::string name : {"../x", "a/../../x", "/x"}) {
        stdfs::remove_all(out);
        stdfs::create_directories(out);
        EXPECT_EQ(error_of(unpack(hub_test::zip_archive({{"ok.hex", "1"}, {name, "2"}}))), ar::escapes_text) << name;
        EXPECT_FALSE(stdfs::exists(dir.path() / "x")) << name;
    }
    ASSERT_TRUE(unpack(hub_test::zip_archive({{"a/../b.hex", "inside"}})));
    EXPECT_EQ(hub_test::file_text(out / "b.hex"), "inside");
}

TEST_F(Unpack, ALinkIsAPlainFileOfItsTarget) {
    ASSERT_TRUE(unpack(hub_test::zip_archive({{"passwd.hex", "/etc/passwd", ZipMethod::Stored, true}})));
    EXPECT_FALSE(stdfs::is_symlink(out / "passwd.hex"));
    EXPECT_EQ(hub_test::file_text(out / "passwd.hex"), "/etc/passwd");
}

TEST_F(Unpack, BrokenArchivesFail) {
    const auto good = hub_test::zip_archive({{"a.hex", std::string(4096, 'x')}});
    EXPECT_FALSE(unpack("not a zip at all"));
    EXPECT_FALSE(unpack(good.substr(0, good.size() / 2)));
    EXPECT_FALSE(unpack(""));
    EXPECT_FALSE(unpack(hub_test::zip_archive({{"a.hex", "secret", ZipMethod::Stored, false, true}})));
}

TEST_F(Unpack, TheTotalIsBounded) {
    const std::string mib(1 << 20, '\0');
    const auto r = unpack(hub_test::zip_archive({{"a", mib}, {"b", mib}, {"c", mib}}), 2u << 20);
    EXPECT_EQ(error_of(r), "archive unpacks to more than 2 MiB");
    EXPECT_EQ(ar::max_unpacked_bytes, std::uint64_t{512} << 20);
}

}  // namespace
