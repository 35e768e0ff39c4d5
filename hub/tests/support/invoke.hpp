#pragma once

// A page command dispatched as the main page would, waited for (60 s).

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "framework/ordered_json.hpp"

#include "framework/commands.hpp"

namespace hub_test {

inline device_manager::framework::Answer invoke(device_manager::framework::Commands& commands, const std::string& name,
                                                device_manager::ordered_json args) {
    using device_manager::framework::Answer;
    auto done = std::make_shared<std::promise<Answer>>();
    auto f = done->get_future();
    const bool known = commands.dispatch({name, std::move(args), "main", "main"},
                                         device_manager::framework::Reply([done](Answer a) { done->set_value(std::move(a)); }));
    if (!known) return Answer::failure("unknown command");
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return Answer::failure("no answer");
    return f.get();
}

}  // namespace hub_test
