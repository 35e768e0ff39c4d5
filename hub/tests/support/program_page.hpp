#pragma once
// The fixture of the program driven from its main page: a private Xvfb, a
// home of temp XDG folders with the program's data directory, and the
// embedded service's configuration on free ports.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/ordered_json.hpp"

#include "support/embedded_config.hpp"
#include "support/page_driver.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace hub_test {

class ProgramPage : public ::testing::Test {
protected:
    Xvfb xvfb;
    TempDir home;
    korva::test::host_ports ports;
    PageDriver driver{home.path() / "run" / "page-driver.sock"};

    std::filesystem::path data() const { return home.path() / "data" / "co.korva.device-manager"; }
    std::string stderr_text() const { return file_text(home.path() / "stderr.log"); }
    // The program's log files, one after the other.
    std::string log() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(data() / "logs", ec)) all += file_text(e.path());
        return all;
    }
    // The embedded service scans no port of the machine but `devices`.
    void write_service_config(const std::vector<std::string>& devices = {}) const {
        std::ofstream(data() / "korva-torvik-service-config.json") << embedded_service_config(ports, devices);
    }

    // A binding's registration as the trigger manager reports it; all of
    // them (or the failed answer) while it has none for `id`.
    device_manager::ordered_json status_of(const std::string& id) const {
        const auto all = driver.invoke("triggers_registration_status");
        if (all.is_array())
            for (const auto& s : all)
                if (s.value("bindingId", "") == id) return s;
        return all;
    }

    void SetUp() override {
        if (!xvfb.ok()) GTEST_SKIP() << "no display: " << xvfb.reason();
        std::filesystem::create_directories(data());
    }
};

}  // namespace hub_test
