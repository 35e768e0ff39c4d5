#pragma once

// The records of the paired_with route.

#include <optional>
#include <string>

#include "core/json/meta.hpp"

namespace korva::service {

// POST body; the key naming the path's own device is ignored.
struct pairing_post_body {
    std::string torvik_id;
    std::string sarn_grip_id;
    bool force_attached = false;
};

// A pair as the route reports it; {"attached":false,"force_attached":false}
// when there is none.
struct pairing_status {
    std::optional<std::string> torvik_id;
    std::optional<std::string> sarn_grip_id;
    bool attached = false;  // as attach tracking has committed it
    bool force_attached = false;
    std::optional<bool> automatic;  // "auto", with the default preview stage only
};

}  // namespace korva::service

template <>
struct korva::core::json::meta<korva::service::pairing_post_body> {
    using T = korva::service::pairing_post_body;
    static constexpr auto fields = json::fields("torvik_id", &T::torvik_id, "sarn_grip_id",
                                                &T::sarn_grip_id, "force_attached",
                                                &T::force_attached);
};

template <>
struct korva::core::json::meta<korva::service::pairing_status> {
    using T = korva::service::pairing_status;
    static constexpr auto fields =
        json::fields("torvik_id", &T::torvik_id, "sarn_grip_id", &T::sarn_grip_id, "attached",
                     &T::attached, "force_attached", &T::force_attached, "auto", &T::automatic);
};
