#include "protocol/utils.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using korva::protocol::list_serial_ports;
using korva::protocol::port_set;

// A device directory of files, a directory and a symlink named like ports,
// created in an order the listing need not keep.
class SerialPorts : public ::testing::Test {
protected:
    void SetUp() override {
        _dir = fs::temp_directory_path() /
               ("korva-ports-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(_dir);
        fs::create_directories(_dir / "ttyACM1");
        for (const char* name : {"ttyUSB0", "ttyACM10", "ttyACM2", "rfcomm0", "console", "ttyS0"})
            std::ofstream(_dir / name).put('x');
        fs::create_symlink(_dir / "ttyUSB0", _dir / "ttyUSB_link");
    }
    void TearDown() override { fs::remove_all(_dir); }

    std::string path(const char* name) const { return (_dir / name).string(); }
    port_set list(const std::vector<std::string>& filters) const {
        return list_serial_ports(filters, _dir.string());
    }

    fs::path _dir;
};

TEST_F(SerialPorts, KeepsMatchingEntriesOfEveryKindInPathOrder) {
    const port_set expected{path("rfcomm0"), path("ttyACM1"), path("ttyACM10"), path("ttyACM2"),
                            path("ttyUSB0"), path("ttyUSB_link")};
    EXPECT_EQ(list({"ttyACM", "ttyUSB", "rfcomm"}), expected);
    EXPECT_EQ(std::vector<std::string>(expected.begin(), expected.end())[2], path("ttyACM10"));
}

TEST_F(SerialPorts, FiltersMatchAnywhereCaseSensitivelyAndOnce) {
    EXPECT_EQ(list({"USB"}), (port_set{path("ttyUSB0"), path("ttyUSB_link")}));
    EXPECT_TRUE(list({"TTYACM"}).empty());
    EXPECT_EQ(list({"ttyACM2", "ACM2"}), port_set{path("ttyACM2")});
}

TEST_F(SerialPorts, EmptyListOrEmptyFilterKeepsEverything) {
    EXPECT_EQ(list({}).size(), 8u);
    EXPECT_EQ(list({""}).size(), 8u);
}

TEST_F(SerialPorts, MissingDirectoryWarnsAndGivesNothing) {
    korva::test::log_capture log;
    const auto missing = (_dir / "absent").string();
    std::error_code ec;
    EXPECT_TRUE(list_serial_ports({}, missing, &ec).empty());
    EXPECT_FALSE(ec);
    EXPECT_EQ(log.count("folder(" + missing + ") does not exits"), 1u);
}

TEST_F(SerialPorts, UnlistableDirectoryReportsTheError) {
    std::error_code ec;
    EXPECT_TRUE(list_serial_ports({}, path("ttyUSB0"), &ec).empty());
    EXPECT_TRUE(ec);
}

TEST(SerialPortDescriptions, AreEmptyOnLinux) {
    EXPECT_TRUE(korva::protocol::reported_device_description(
                    {"Korva USB Transceiver", "Korva Handle", "Korva torvik3x"})
                    .empty());
}

}  // namespace
