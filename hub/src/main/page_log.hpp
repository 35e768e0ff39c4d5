#pragma once

#include "framework/app_handle.hpp"
#include "framework/log.hpp"

namespace device_manager::shell {

// Every kept record reaches the pages as a "log" event {level, target,
// message}; emitting posts to the main thread, so any thread may log.
// Disconnect (an empty sink) before the application goes.
inline void send_log_to_pages(framework::Log& log, framework::AppHandle& app) {
    log.set_page_sink([&app](framework::LogLevel level, std::string_view target, std::string_view message) {
        app.emit("log", device_manager::ordered_json{{"level", std::string(framework::level_word(level))},
                                       {"target", std::string(target)},
                                       {"message", std::string(message)}});
    });
}

}  // namespace device_manager::shell
