#pragma once

// What handlers and background tasks may use of the application from any
// thread: events to pages (posted to the main thread), stores, runtime,
// managed state and the two directories.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/expected.hpp"
#include "framework/runtime.hpp"
#include "framework/state.hpp"
#include "framework/store.hpp"

namespace device_manager::framework {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Any thread; the pages get the event in posting order.
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
    virtual void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) = 0;

    virtual Stores& stores() noexcept = 0;
    virtual Runtime& runtime() noexcept = 0;
    virtual ManagedState& state() noexcept = 0;
    virtual Expected<std::filesystem::path> app_data_dir() const = 0;
    // The directory of the program's own files (the service library beside it).
    virtual Expected<std::filesystem::path> resource_dir() const = 0;
};

// The directory of the running executable.
Expected<std::filesystem::path> executable_dir();

}  // namespace device_manager::framework
