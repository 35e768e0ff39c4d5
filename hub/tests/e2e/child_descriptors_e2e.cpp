// What a program the running hub starts inherits: with an arm and a stylus
// on the embedded service and the pair running as the pointing device, the
// page installs the udev rules, and the "pkexec" first on the hub's path, a
// stand-in, lists the descriptors it was started with. And what of its own
// the hub leaves inheritable at that moment, read from /proc.
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fd_listing/open_descriptors.hpp"

#include "e2e/program_fixture.hpp"

using namespace hub_program;

namespace {

namespace fs = std::filesystem;

TEST_F(ProgramE2e, AProgramTheHubStartsWithDevicesAttachedGetsOnlyTheStandardDescriptors) {
    const auto bin = home.path() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(KORVA_HUB_FD_LISTING, bin / "pkexec");
    const auto listing = home.path() / "descriptors.txt";
    hub_test::Env env;
    env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    env.set("KORVA_FD_LISTING", listing.string());

    PointingProgram program(home);
    ASSERT_EQ(program.register_pair(), "") << hub_log(home);
    ASSERT_TRUE(logged(home, "Started event stream")) << hub_log(home);
    ASSERT_TRUE(eventually([&] { return program.gesture() != ""; })) << "the pointing device never ran";

    ASSERT_EQ(program.driver.invoke("install_udev_rules"), Json(nullptr));
    const auto held_after = hub_test::open_descriptors(std::to_string(program.hub->pid()));
    // A pipe the hub no longer holds is the sanitizers' runtime's: it probes
    // memory through a pipe it opens without close-on-exec and closes at
    // once, and a program started meanwhile inherits both its ends. What
    // the hub opens it keeps, so it is still held.
    const auto probe = [&](const std::string& target) {
        return target.starts_with("pipe:[") &&
               std::none_of(held_after.begin(), held_after.end(), [&](const auto& d) { return d.target == target; });
    };
    std::istringstream lines(hub_test::file_text(listing));
    std::vector<std::string> inherited;
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        if (line.starts_with("0 ") || line.starts_with("1 ") || line.starts_with("2 ")) continue;
        if (space != std::string::npos && probe(line.substr(space + 1))) continue;
        inherited.push_back(line);
    }
    EXPECT_EQ(inherited, std::vector<std::string>{}) << "all it was started with:\n" << hub_test::file_text(listing);

    // Its own files, its connections to the service and the bridge's port,
    // the devices' ports: each opened close-on-exec. What the toolkit and the
    // web engine open is theirs.
    const std::set<std::string> ports{std::to_string(program.ports.http), std::to_string(program.ports.ws),
                                      std::to_string(program.ports.events), "10002"};
    const auto ours = [&](const hub_test::OpenDescriptor& d) {
        std::istringstream words(d.target);
        std::vector<std::string> w;
        for (std::string s; words >> s;) w.push_back(s);
        // "socket:[42] tcp port 10000 to port 52954"
        const bool service_port = w.size() == 7 && w[1].starts_with("tcp") && (ports.contains(w[3]) || ports.contains(w[6]));
        return d.target.starts_with(home.path().string()) || d.target == program.arm.path() ||
               d.target == program.grip.path() || service_port;
    };
    std::vector<std::string> inheritable;
    for (const auto& d : held_after)
        if (d.number > 2 && !d.close_on_exec && ours(d)) inheritable.push_back(d.line());
    EXPECT_EQ(inheritable, std::vector<std::string>{});
    ASSERT_EQ(program.hub->end(), 0);
}

}  // namespace
