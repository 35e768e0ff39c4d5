#include "sim/start_settings.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korva::sim {
namespace {

const std::vector<std::string> k_ports{"/dev/pts/7", "/dev/pts/8"};

TEST(StartSettings, TheSimulatorsPortsJoinTheUsersAndRealPortsStayOutUnlessTheySayOtherwise) {
    struct row {
        const char* name;
        std::string user;
        std::string merged;
    };
    const std::vector<row> rows = {
        {"no settings", "",
         R"({"devices/detection/additional_ports":["/dev/pts/7","/dev/pts/8"],)"
         R"("devices/detection/port_name_substring_filter":["/"]})"},
        {"other settings kept as they are",
         R"( {"communication/http/port": 20001, "a/b": [true, 1.5]} )",
         R"({"communication/http/port":20001,"a/b":[true,1.5],)"
         R"("devices/detection/additional_ports":["/dev/pts/7","/dev/pts/8"],)"
         R"("devices/detection/port_name_substring_filter":["/"]})"},
        {"the user's own ports first, under either name, once each",
         R"({"devices/detection/extra_ports":["/dev/ttyS9","/dev/pts/8"],)"
         R"("devices/detection/additional_ports":["/dev/ttyACM3"]})",
         R"({"devices/detection/additional_ports":)"
         R"(["/dev/ttyS9","/dev/pts/8","/dev/ttyACM3","/dev/pts/7"],)"
         R"("devices/detection/port_name_substring_filter":["/"]})"},
        {"the user's port filter wins",
         R"({"devices/detection/port_name_substring_filter":["ttyACM"]})",
         R"({"devices/detection/port_name_substring_filter":["ttyACM"],)"
         R"("devices/detection/additional_ports":["/dev/pts/7","/dev/pts/8"]})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto s = with_simulated_ports(r.user, k_ports);
        EXPECT_EQ(s.error, "");
        EXPECT_EQ(s.text, r.merged);
    }
}

TEST(StartSettings, SettingsThatCannotBeMergedAreRefusedWithTheReason) {
    struct row {
        std::string user;
        std::string error;
    };
    const std::vector<row> rows = {
        {R"({"a": )", "not JSON (unexpected_end at byte 6)"},
        {"[1, 2]", "not a JSON object of settings"},
        {R"({"devices/detection/additional_ports": "/dev/pts/1"})",
         "devices/detection/additional_ports is not a list of port paths"},
        {R"({"devices/detection/extra_ports": [3]})",
         "devices/detection/extra_ports is not a list of port paths"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.user);
        const auto s = with_simulated_ports(r.user, k_ports);
        EXPECT_EQ(s.error, r.error);
        EXPECT_EQ(s.text, "");
    }
}

}  // namespace
}  // namespace korva::sim
