#pragma once
// A service manager over a FakeApp with private directories: the stand-in
// library as the resource directory's stable library, waits recorded instead
// of slept, and the "systemctl" stand-in.

#include <dlfcn.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "service/service_management.hpp"
#include "support/fake_app.hpp"

namespace hub_test {

namespace sm = device_manager::service::service_manager;
namespace mg = device_manager::service::service_management;

// The stand-in library's own controls.
struct FakeLibrary {
    void* handle = ::dlopen(KORVA_FAKE_SERVICE, RTLD_LAZY | RTLD_LOCAL);
    ~FakeLibrary() { ::dlclose(handle); }
    template <class F>
    F* fn(const char* name) {
        return reinterpret_cast<F*>(::dlsym(handle, name));
    }
    void reset(int refusals = 0) { fn<void(int)>("fake_reset")(refusals); }
    std::array<int, 4> counts() {  // creates, starts, stops, destroys
        std::array<int, 4> c{};
        fn<void(int*)>("fake_counts")(c.data());
        return c;
    }
    std::string last_config() {
        char buf[4096];
        fn<void(char*, std::size_t)>("fake_last_config")(buf, sizeof buf);
        return buf;
    }
};

class ServiceRig {
public:
    explicit ServiceRig(bool with_library = true, unsigned threads = 2) : app(threads) {
        for (const auto* d : {"usr_lib", "etc", "res"}) std::filesystem::create_directories(app.root() / d);
        if (with_library)
            std::filesystem::create_symlink(KORVA_FAKE_SERVICE, app.root() / "res" / "libkorva-service-shared.so");
        fake.reset();
        managed = std::make_shared<mg::LockedManager>(app, options());
    }

    sm::Options options() {
        sm::Options o;
        o.system_lib_dir = app.root() / "usr_lib";
        o.external_dir = app.root() / "etc";
        o.resource_dir = app.root() / "res";
        o.systemctl = (app.root() / "no-systemctl").string();
        o.sleep = [this](std::chrono::milliseconds d) -> device_manager::framework::Task<void> {
            std::lock_guard lock(_mutex);
            _waits.push_back(d);
            co_return;
        };
        return o;
    }
    sm::ServiceManager& manager() { return managed->manager; }
    std::vector<std::chrono::milliseconds> waits() {
        std::lock_guard lock(_mutex);
        return _waits;
    }
    void write_external(const std::string& name, const std::string& text) {
        std::ofstream(app.root() / "etc" / name, std::ios::binary) << text;
    }
    void write_embedded_config(const std::string& text) {
        std::ofstream(app.data() / "korva-torvik-service-config.json", std::ios::binary) << text;
    }
    // Loads the library as the preflight would.
    void load() {
        auto r = manager().load_sdk_lib();
        if (!r) throw std::runtime_error(r.error());
    }
    template <class T>
    T run(device_manager::framework::Task<T> t) {
        return app.run(std::move(t));
    }
    // Runs a manager operation with the manager held, as its callers do.
    template <class F>
    auto locked(F f) {
        auto m = managed;
        return app.run([](std::shared_ptr<mg::LockedManager> m, F f) -> decltype(f(m->manager)) {
            auto guard = co_await m->mutex.lock();
            co_return co_await f(m->manager);
        }(m, std::move(f)));
    }

    FakeApp app;
    FakeLibrary fake;
    std::shared_ptr<mg::LockedManager> managed;

private:
    std::mutex _mutex;
    std::vector<std::chrono::milliseconds> _waits;
};

}  // namespace hub_test
