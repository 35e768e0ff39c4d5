#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/serialization/serial_options_patch.hpp"

namespace korva::serialization {

// Whether a patch (or a group patch) carries anything: false only when it is
// written as "{}". A knob set to false and a present empty group both count.
template <class Patch>
bool patch_has_value(const Patch& patch) {
    std::string text;
    if (!core::json::write(patch, text).ok()) return false;
    return text.size() > 2;
}

// Deep merge: every knob the patch sets replaces the target's; everything
// else keeps its value. Goes through the JSON forms, so a patch applies to any
// target whose reader shares its keys.
template <class Patch, class Target>
void overlay(const Patch& patch, Target& target) {
    std::string text;
    if (!core::json::write(patch, text).ok()) return;
    // A failed read keeps what was read before the error.
    (void)core::json::read(text, target);
}

struct inert_knob {
    std::string knob;  // dotted path, e.g. "euler.order"
    api_stage stage;   // the stage whose master switch is off

    friend bool operator==(const inert_knob&, const inert_knob&) = default;
};

// The knobs `patch` sets that have no effect under `options` (as they are
// after the patch was applied), in a fixed order.
std::vector<inert_knob> inert_knobs(const serial_options_patch& patch,
                                    const serial_options& options);

}  // namespace korva::serialization
