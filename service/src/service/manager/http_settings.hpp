#pragma once

// The records of the settings routes.

#include <map>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "core/json/raw_json.hpp"
#include "core/json/value.hpp"
#include "net/http.hpp"
#include "service/manager/http_manager.hpp"

namespace korva::service {

struct setting_listing_flags {
    bool hidden = false;
    bool deprecated = false;
    bool advanced = false;
};
BOOST_DESCRIBE_STRUCT(setting_listing_flags, (), (hidden, deprecated, advanced))

// One key of GET /settings. An alias shows its canonical setting's value,
// type, constraint and description, its own flags, and its successor.
struct setting_listing_entry {
    core::json::raw_json value;    // the registry's own text
    bool locked = false;
    std::string type_hint;
    core::json::value constraint;  // null when the setting has none
    std::optional<std::string> description;
    setting_listing_flags flags;
    std::string stage;  // "stable", "preview" or "experimental"
    std::optional<std::string> successor;
};
BOOST_DESCRIBE_STRUCT(setting_listing_entry, (),
                      (value, locked, type_hint, constraint, description, flags, stage, successor))

// Keys in ascending byte order.
using settings_listing = std::map<std::string, setting_listing_entry>;

// GET of an alias key.
struct setting_alias_reply {
    core::json::raw_json value;
    bool deprecated = true;
    std::string successor;
};
BOOST_DESCRIBE_STRUCT(setting_alias_reply, (), (value, deprecated, successor))

// The listing switches of one request: the stored switches widened by its
// "advanced", "deprecated", "preview" and "experimental" parameters.
settings_visibility settings_visibility_from_query(const net::http_request& request);

// The listing the request may see.
settings_listing list_visible_settings(const settings_visibility& visibility);

}  // namespace korva::service
