#pragma once
// An application's settings as the program takes them from its context.

#include "framework/application.hpp"
#include "main/context.hpp"

namespace hub_test {

// Its name, version and identifier, its windows, assets and permissions.
inline device_manager::framework::AppSettings settings_of(const device_manager::context::AppContext& ctx) {
    device_manager::framework::AppSettings s;
    s.info = {ctx.config.product_name, ctx.config.version, ctx.config.identifier};
    s.windows = ctx.config.windows;
    s.assets = ctx.assets;
    s.permissions = ctx.permissions;
    return s;
}

}  // namespace hub_test
