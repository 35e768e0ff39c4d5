#pragma once
// The hub's own device list as its main page reads it (get_device_extras).
// The hub asks the service afresh at each read and names only what the
// service has read of each device: an arm the service lists before it has
// its configuration is left out, one without its serial is named by its
// type, so a list read once right after the service listed the devices can
// still lack what the case asserts.

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "framework/ordered_json.hpp"

#include "support/page_driver.hpp"

namespace hub_test {

// The list, parsed, once it holds `arms` arms and `grips` grips, each named
// as the Devices panel names it (at most `wait`); else a text saying what it
// held last.
inline PageDriver::Json named_devices(const PageDriver& driver, std::size_t arms, std::size_t grips = 0,
                                      std::chrono::seconds wait = std::chrono::seconds(120)) {
    using Json = PageDriver::Json;
    const auto named = [](const Json& entries, std::size_t n) {
        if (!entries.is_array() || entries.size() != n) return false;
        for (const auto& d : entries) {
            const auto name = d.value("name", std::string()), type = d.value("device_type", std::string());
            if (name.empty() || name == type || type.empty() || type == "Unknown") return false;
        }
        return true;
    };
    Json answer;
    for (const auto end = std::chrono::steady_clock::now() + wait;;) {
        answer = driver.invoke("get_device_extras");
        const auto list = answer.is_string() ? Json::parse(answer.get<std::string>(), nullptr, false) : Json();
        if (list.is_object() && named(list.value("devices", Json()), arms) && named(list.value("grips", Json()), grips))
            return list;
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // between two asks
    }
    return "the hub's list never named " + std::to_string(arms) + " arm(s) and " + std::to_string(grips) +
           " grip(s): " + answer.dump();
}

}  // namespace hub_test
