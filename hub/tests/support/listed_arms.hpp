#pragma once
// What a running service says of its arms and its serial access, asked over
// loopback as any client would.

#include <cstdint>
#include <exception>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"

namespace hub_test {

// A route's reply as JSON; null while the service does not answer.
inline nlohmann::json service_reply(std::uint16_t http_port, const char* target) {
    korva::test::http_reply reply;
    try {
        reply = korva::test::http_client(http_port).get(target);
    } catch (const std::exception&) {
        return nullptr;
    }
    auto j = nlohmann::json::parse(reply.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return nullptr;
    return j.contains("data") ? j["data"] : j;
}

// The arms the service lists, as its devices route has them; none while it
// does not answer.
inline nlohmann::json listed_arms(std::uint16_t http_port) {
    const auto d = service_reply(http_port, "/3.1/devices");
    return d.is_object() ? d.value("torvik3", nlohmann::json::array()) : nlohmann::json::array();
}

}  // namespace hub_test
