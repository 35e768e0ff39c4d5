// The serial I/O log through the loaded library: a client arms it, reads the
// simulated arm's traffic and disarms it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/http_client.hpp"
#include "support/serial_io_hex.hpp"
#include "support/service_host.hpp"
#include "support/wait.hpp"

namespace korva::test {
namespace {

TEST(ExpertSerialIo, RecordsTheArmsTrafficBetweenArmingAndDisarming) {
    sim::torvik3 arm;
    service_host host{KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}};
    ASSERT_TRUE(host.wait_for("#0A3F] ready edge detected", 1, std::chrono::seconds(60)))
        << host.log();
    http_client client{host.ports.http};
    const std::string route = "/torvik3/0A3F/expert/serial_io?format=plain";

    const auto armed = client.request("POST", route);
    ASSERT_EQ(armed.status, 200) << armed.body;
    EXPECT_NE(armed.body.find(R"("armed":true,"frames":[])"), std::string::npos) << armed.body;

    // Frames both ways; what went out is what the arm received.
    const std::regex frame(
        R"re(\{"seq":\d+,"dir":"(tx|rx)","t_us":\d+,"code":(\d+),"hex":"([0-9a-f]+)"\})re");
    std::string body;
    std::set<std::string> dirs;
    ASSERT_TRUE(eventually(
        [&] {
            body = client.get(route).body;
            dirs.clear();
            for (std::sregex_iterator it(body.begin(), body.end(), frame), end; it != end; ++it)
                dirs.insert((*it)[1]);
            return dirs.size() == 2;
        },
        std::chrono::seconds(20)))
        << body;
    std::set<std::string> sent;
    for (std::sregex_iterator it(body.begin(), body.end(), frame), end; it != end; ++it) {
        if ((*it)[1] != "tx") continue;
        const std::string hex = (*it)[3];
        EXPECT_EQ(std::stoi((*it)[2]), std::stoi(hex.substr(0, 2), nullptr, 16)) << hex;
        sent.insert(hex);
    }
    // The arm may still be reading the last of them.
    std::set<std::string> received;
    EXPECT_TRUE(eventually([&] {
        received = received_hex(arm.device());
        return std::includes(received.begin(), received.end(), sent.begin(), sent.end());
    })) << body;

    const auto disarmed = client.request("DELETE", route);
    ASSERT_EQ(disarmed.status, 200) << disarmed.body;
    EXPECT_NE(disarmed.body.find(R"("oldest_seq":0,"dropped":false,"armed":false,"frames":[])"),
              std::string::npos)
        << disarmed.body;
    const auto after = client.get(route);
    EXPECT_NE(after.body.find(R"("armed":false,"frames":[])"), std::string::npos) << after.body;
}

}  // namespace
}  // namespace korva::test
