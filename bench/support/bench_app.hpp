#pragma once

// An application handle for the hub's benchmarks: its own runtime, stores in
// the temp directory, and a count of the events it was given.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"
#include "framework/runtime.hpp"
#include "framework/state.hpp"
#include "framework/store.hpp"

namespace korva::bench {

class BenchApp final : public device_manager::framework::AppHandle {
public:
    explicit BenchApp(unsigned threads = 2) : _runtime(threads), _stores(std::filesystem::temp_directory_path()) {}
    void emit(const std::string&, const device_manager::ordered_json&) override { emitted.fetch_add(1, std::memory_order_relaxed); }
    void emit_to(const std::string&, const std::string&, const device_manager::ordered_json&) override {}
    device_manager::framework::Stores& stores() noexcept override { return _stores; }
    device_manager::framework::Runtime& runtime() noexcept override { return _runtime; }
    device_manager::framework::ManagedState& state() noexcept override { return _state; }
    device_manager::Expected<std::filesystem::path> app_data_dir() const override {
        return std::filesystem::temp_directory_path();
    }
    device_manager::Expected<std::filesystem::path> resource_dir() const override {
        return std::filesystem::temp_directory_path();
    }

    std::atomic<std::uint64_t> emitted{0};

private:
    device_manager::framework::Runtime _runtime;
    device_manager::framework::Stores _stores;
    device_manager::framework::ManagedState _state;
};

}  // namespace korva::bench
