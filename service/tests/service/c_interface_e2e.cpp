#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korva/service.h"
#include "support/service_host.hpp"

namespace korva::test {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

void record(int32_t severity, const char* message) {
    std::lock_guard lock(g_mutex);
    g_lines.push_back(std::to_string(severity) + " " + message);
}

bool logged(const std::string& text) {
    std::lock_guard lock(g_mutex);
    for (const auto& l : g_lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// The seven exports, bound by name as a host binds them.
struct library {
    void* handle = ::dlopen(KORVA_SERVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    template <class F>
    F get(const char* name) const {
        return reinterpret_cast<F>(::dlsym(handle, name));
    }
    decltype(&korva_service_create) create = get<decltype(create)>("korva_service_create");
    decltype(&korva_service_destroy) destroy = get<decltype(destroy)>("korva_service_destroy");
    decltype(&korva_service_start) start = get<decltype(start)>("korva_service_start");
    decltype(&korva_service_stop) stop = get<decltype(stop)>("korva_service_stop");
    decltype(&korva_service_get_version) version =
        get<decltype(version)>("korva_service_get_version");
    decltype(&korva_register_log_callback) register_log =
        get<decltype(register_log)>("korva_register_log_callback");
    decltype(&korva_service_set_serial_networking) serial =
        get<decltype(serial)>("korva_service_set_serial_networking");
};

std::string settings_of(const host_ports& p) {
    return port_settings(p.http, p.http, p.ws, p.events);
}

TEST(CInterface, NullArgumentsAndVersion) {
    library lib;
    ASSERT_NE(lib.handle, nullptr) << ::dlerror();
    ASSERT_TRUE(lib.create && lib.destroy && lib.start && lib.stop && lib.version &&
                lib.register_log && lib.serial);
    EXPECT_STREQ(lib.version(), "3.5.9|3.5.9");
    lib.destroy(nullptr);
    lib.stop(nullptr);
    lib.serial(nullptr, false);
    EXPECT_FALSE(lib.start(nullptr, "{}"));
    lib.register_log(record);
    KorvaService* service = lib.create();
    ASSERT_NE(service, nullptr);
    EXPECT_FALSE(lib.start(service, nullptr));
    EXPECT_FALSE(logged("[engine] start: begin"));
    lib.destroy(service);
    lib.register_log(nullptr);
}

TEST(CInterface, StartsStopsAndStartsAgainOnOneHandle) {
    library lib;
    lib.register_log(record);
    KorvaService* service = lib.create();
    ASSERT_NE(service, nullptr);
    const auto settings = settings_of({});
    ASSERT_TRUE(lib.start(service, settings.c_str()));
    EXPECT_FALSE(lib.start(service, settings.c_str()));
    EXPECT_TRUE(logged("Korva Service is already running..."));
    lib.serial(service, false);
    EXPECT_TRUE(logged("---> serial networking changed to enable(false)"));
    lib.stop(service);
    EXPECT_TRUE(logged("Korva Service has stopped"));
    EXPECT_TRUE(lib.start(service, settings_of({}).c_str()));
    lib.destroy(service);
    lib.register_log(nullptr);
}

TEST(CInterface, InvalidJsonIsLoggedAndTheStartGoesOn) {
    library lib;
    lib.register_log(record);
    KorvaService* service = lib.create();
    host_ports p;
    // Applied first, so the ports below are not read from it.
    ASSERT_TRUE(lib.start(service, settings_of(p).c_str()));
    lib.stop(service);
    EXPECT_TRUE(lib.start(service, "{not json"));
    EXPECT_TRUE(logged("Could not interpret the engine's bulk settings as valid JSON.."));
    lib.destroy(service);
    lib.register_log(nullptr);
}

}  // namespace
}  // namespace korva::test
