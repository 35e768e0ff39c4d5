#pragma once
// An application handle for tests: a real runtime and stores in a private
// directory, and a record of every event emitted.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "framework/app_handle.hpp"
#include "support/temp_dir.hpp"

namespace hub_test {

// Polls until the condition holds or the generous deadline passes.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class FakeApp final : public device_manager::framework::AppHandle {
public:
    using Json = nlohmann::json;
    explicit FakeApp(unsigned threads = 2)
        : _runtime(threads), _stores(_dir.path() / "data"), _data(_dir.path() / "data") {
        std::filesystem::create_directories(_data);
    }
    ~FakeApp() override { _runtime.stop(); }

    void emit(const std::string& event, const Json& payload) override { record("", event, payload); }
    void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
        record(label, event, payload);
    }
    device_manager::framework::Stores& stores() noexcept override { return _stores; }
    device_manager::framework::Runtime& runtime() noexcept override { return _runtime; }
    device_manager::framework::ManagedState& state() noexcept override { return _state; }
    device_manager::Expected<std::filesystem::path> app_data_dir() const override { return _data; }
    device_manager::Expected<std::filesystem::path> resource_dir() const override { return _dir.path() / "res"; }

    const std::filesystem::path& root() const noexcept { return _dir.path(); }
    const std::filesystem::path& data() const noexcept { return _data; }
    void write_settings(const Json& settings) {
        std::ofstream(_data / "settings.json") << settings.dump();
    }

    struct Emitted {
        std::string label, event;
        Json payload;
    };
    std::vector<Emitted> events(const std::string& name) {
        std::lock_guard lock(_mutex);
        std::vector<Emitted> out;
        for (const auto& e : _events)
            if (e.event == name) out.push_back(e);
        return out;
    }

    // Runs a task on the runtime and waits for it (generous deadline).
    template <class T>
    T run(device_manager::framework::Task<T> task, std::chrono::seconds deadline = std::chrono::seconds(60)) {
        auto done = std::make_shared<std::promise<T>>();
        auto f = done->get_future();
        auto body = [](device_manager::framework::Task<T> t, std::shared_ptr<std::promise<T>> done)
            -> device_manager::framework::Task<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(t);
                    done->set_value();
                } else {
                    done->set_value(co_await std::move(t));
                }
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        };
        boost::asio::co_spawn(_runtime.io(), body(std::move(task), done), boost::asio::detached);
        if (f.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("task did not finish");
        return f.get();
    }

private:
    void record(const std::string& label, const std::string& event, const Json& payload) {
        std::lock_guard lock(_mutex);
        _events.push_back({label, event, payload});
    }
    TempDir _dir;
    device_manager::framework::Runtime _runtime;
    device_manager::framework::Stores _stores;
    device_manager::framework::ManagedState _state;
    std::filesystem::path _data;
    std::mutex _mutex;
    std::vector<Emitted> _events;
};

}  // namespace hub_test
