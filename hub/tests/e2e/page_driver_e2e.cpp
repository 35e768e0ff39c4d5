// The tests' page driver in the real program: the program's WebKit children
// inherit the module, and a listener of theirs would take the tests' scripts
// to a process that has no main page.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/embedded_config.hpp"
#include "support/hub_run.hpp"
#include "support/page_driver.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;

// The inodes of the listening sockets bound to `path`, unlinked ones included.
std::set<std::string> listeners_on(const fs::path& path) {
    constexpr unsigned long accepting = 0x10000;  // __SO_ACCEPTCON
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, refs, protocol, flags, type, state, inode, name;
        row >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name;
        if (name == path.string() && (std::stoul(flags, nullptr, 16) & accepting)) inodes.insert(inode);
    }
    return inodes;
}

// The socket inodes among a process's open files.
std::set<std::string> socket_inodes_of(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = fs::read_symlink(fd.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

TEST(PageDriverProgram, OnlyTheProgramItselfListensAndEveryScriptReachesItsMainPage) {
    hub_test::Xvfb xvfb;
    if (!xvfb.ok()) GTEST_SKIP() << "no display: " << xvfb.reason();
    hub_test::TempDir home;
    korva::test::host_ports ports;
    const fs::path data = home.path() / "data" / "co.korva.device-manager";
    fs::create_directories(data);
    std::ofstream(data / "korva-torvik-service-config.json") << hub_test::embedded_service_config(ports, {});
    const fs::path socket = home.path() / "run" / "page-driver.sock";
    hub_test::PageDriver driver{socket};
    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(hub.started());

    // The page is drawn by now, so the web process that draws it has started.
    ASSERT_EQ(driver.run("return 1"), (hub_test::PageDriver::Json{{"ok", 1}}))
        << hub_test::file_text(home.path() / "stderr.log");
    const auto listeners = listeners_on(socket);
    ASSERT_EQ(listeners.size(), 1u) << "listening sockets bound to " << socket;
    EXPECT_TRUE(socket_inodes_of(hub.pid()).count(*listeners.begin())) << "the listener is not the program's";
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(driver.run("return 1", std::chrono::seconds(30)), (hub_test::PageDriver::Json{{"ok", 1}})) << i;
    EXPECT_EQ(hub_test::file_text(home.path() / "stderr.log").find("page driver:"), std::string::npos)
        << hub_test::file_text(home.path() / "stderr.log");
    ASSERT_EQ(hub.end(), 0) << hub_test::file_text(home.path() / "stderr.log");
}

}  // namespace
