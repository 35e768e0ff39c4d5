#pragma once

#include <string_view>

#include "core/modules.hpp"
#include "service/modules/torvik_ux/auto_pair.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "service/modules/torvik_ux/sarn_grip_notifier.hpp"

// The arm's user experience: the arm-grip pairing table and the components
// that act on it, ticked in a fixed order on the main loop. Other modules
// reach `pairing_table` through `core::modules::get_by_type<torvik_ux_module>()`,
// which is null while no engine runs one.
class torvik_ux_module : public korva::core::module {
public:
    static constexpr std::string_view k_name = "Torvik_UX";

    torvik_ux_module();
    ~torvik_ux_module() override;
    torvik_ux_module(const torvik_ux_module&) = delete;
    torvik_ux_module& operator=(const torvik_ux_module&) = delete;

    void tick() override;
    std::string_view name() const override { return k_name; }

    korva::service::pairing pairing_table;

    const korva::service::sarn_grip_notifier& attach_tracking() const noexcept {
        return _attach_tracking;
    }

private:
    korva::service::auto_pair _auto_pair;
    korva::service::sarn_grip_notifier _attach_tracking;
};
